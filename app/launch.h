// Starting the watched program as a clean child of the watchdog.
#ifndef WDOG_APP_LAUNCH_H
#define WDOG_APP_LAUNCH_H

#include <sys/types.h>

// Starts the program at path (a bare name is looked up through PATH) with no
// arguments, the watchdog's environment, SIGTERM at its default disposition,
// an empty signal mask and only descriptors 0, 1 and 2. Does not wait for
// it. Returns the child's pid, or -1 when it could not be started.
pid_t LaunchProgram(const char* path);

#endif
