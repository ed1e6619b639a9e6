// Emptying the control file after a command, by a walk along its path that
// follows no other user's symbolic link and opens nothing that could block.
#ifndef WDOG_APP_TRUSTED_LINK_EMPTIER_H
#define WDOG_APP_TRUSTED_LINK_EMPTIER_H

#include <string>

// Empties the control file when it is a regular file, and creates it (mode
// 0666 less the umask) when it is absent; leaves anything else alone. No open
// blocks, and a symbolic link on the way is followed only when it belongs to
// the watchdog's user or to root. Failures are ignored.
void EmptyControlFile(const std::string& path);

#endif
