// Conversion of the application's strings to the bytes the system calls take.
#ifndef WDOG_APP_NARROW_H
#define WDOG_APP_NARROW_H

#include <wx/string.h>

#include <string>

// The command line is decoded as UTF-8 at the process entry (see main.cpp),
// so encoding back to UTF-8 gives the very bytes the caller passed, whatever
// the environment's locale. A string that cannot be encoded gives "".
std::string Narrow(const wxString& text);

#endif
