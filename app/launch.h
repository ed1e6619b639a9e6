// Starting the watched program as a clean child of the watchdog.
#ifndef WDOG_APP_LAUNCH_H
#define WDOG_APP_LAUNCH_H

#include <sys/types.h>

#include <string>

// What a launch came to.
struct LaunchResult {
    pid_t pid = -1;  // the child, or -1 when the program could not be started
    int error = 0;   // why not, as an errno value, when pid is -1
    // Bit n set: descriptor n led to a terminal that had hung up, and the
    // program got /dev/null there instead.
    unsigned hungUpStreams = 0;
};

// Starts the program at path (a bare name is looked up through PATH) with no
// arguments, the watchdog's environment, every signal at its default
// disposition, an empty signal mask and only descriptors 0, 1 and 2, where 2
// is standardError. A standard stream that leads to a terminal which has hung
// up (its session ended, its window was closed) is given as /dev/null: a
// program that writes to it would die of the hangup, or of the write's error,
// at every launch. A file of no format the kernel knows (a script without a
// "#!" line) is run by /bin/sh, as execvp runs it. Does not wait for it
// beyond its exec; a program that cannot be executed is reported, not
// started.
LaunchResult LaunchProgram(const char* path, int standardError);

// Why the program at path cannot be launched, as far as the files tell
// without launching it: the file (or, for a bare name, every candidate in
// PATH) missing, not a regular file or not executable, or the interpreter its
// "#!" line names missing or not executable; empty when nothing is found
// wrong. A script without "#!" (run by /bin/sh) and a binary the kernel
// refuses for its content cannot be told from here.
std::string WhyCannotLaunch(const char* path);

// Why the program at path could not be started, in words, from the error
// of its launch. The system says "No such file or directory" also for a
// script that exists when the interpreter its "#!" line names does not: then
// "its interpreter <interpreter> is missing".
std::string LaunchFailureReason(const char* path, int error);

#endif
