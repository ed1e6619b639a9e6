// Emptying the control file after a command, or creating an absent one, by a walk along its path
// that follows no other user's symbolic link and opens nothing that could block.
#ifndef WDOG_APP_TRUSTED_LINK_EMPTIER_H
#define WDOG_APP_TRUSTED_LINK_EMPTIER_H

#include <string>

// Empties the control file when it is a regular file, and creates it (mode
// 0666 less the umask) when it is absent; leaves anything else alone. No open
// blocks, and a symbolic link on the way is followed only when it belongs to
// the watchdog's user or to root. Failures are ignored.
void EmptyControlFile(const std::string& path);

// Creates the control file, empty, when it is absent, under the same rules;
// a file that exists is left as it is, whatever it holds.
void CreateAbsentControlFile(const std::string& path);

#endif
