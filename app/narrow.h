// Conversion between the application's strings and the bytes the system
// calls take.
#ifndef WDOG_APP_NARROW_H
#define WDOG_APP_NARROW_H

#include <wx/strconv.h>
#include <wx/string.h>

#include <string>

// UTF-8 that maps each byte of an invalid sequence to a private character of
// its own, and such a character back to that byte: every byte string comes
// back from the round trip unchanged, valid UTF-8 or not.
wxMBConvUTF8 ByteConverter();

// The command line is decoded with ByteConverter at the process entry (see
// main.cpp), so this gives back the very bytes the caller passed, whatever
// the environment's locale.
std::string Narrow(const wxString& text);

#endif
