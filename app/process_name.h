// Whether a process name given to the watchdog can ever be matched.
#ifndef WDOG_APP_PROCESS_NAME_H
#define WDOG_APP_PROCESS_NAME_H

#include <string>

// Why no running program can ever be found under this name, or "" when one
// can. The table holds a name as the kernel keeps it (at most 15 bytes), cut
// at its first white space and its first ')', so a name that is longer, holds
// either or is empty is never seen and never killed. The watchdog's own name
// (ownName, as the table holds it) would find the watchdog itself, which a
// lookup treats as no program. What the reason quotes is not escaped.
std::string WhyNameCannotMatch(const std::string& name, const std::string& ownName);

#endif
