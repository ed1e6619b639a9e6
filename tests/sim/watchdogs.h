// Several watchdogs of one user and executable name over the single-instance
// lock: the product's own InstanceLock, start-up decision (TakeLockAtStart)
// and Supervise, each watchdog on a thread of its own, driven one at a time
// on one virtual clock over a simulated kernel (abstract socket names,
// /dev/shm, POSIX record locks, descriptors). The user starts watchdogs (as
// each start of the program does), writes "die", writes "die" and starts a
// new one at once (a program that restarts itself), kills one; the machine
// cleans /dev/shm up and stops watchdogs for up to 20 s, and every system
// call may take time, so that any two watchdogs' steps interleave.
//
// The rules, checked after every step:
// - never two supervising watchdogs;
// - whenever the user's last act was a start, a watchdog supervises, or one
//   is starting and supervises within 5 s of time in which no watchdog was
//   held (stopped, or in a slow call);
// - "die" written after a watchdog's first cycle ends it within one cycle
//   of time in which it was not held;
// - a starter supervises or leaves within 5 s of unheld time; one that
//   waits for a holder told "die" says so within 5 s of its own time;
// - a watchdog that leaves by itself leaves no descriptor of its lock open.
// Self-checks of the model: at the end no name is bound, no socket open and
// no lock held.
#ifndef WDOG_TESTS_SIM_WATCHDOGS_H
#define WDOG_TESTS_SIM_WATCHDOGS_H

#include <cstdint>
#include <string>

namespace sim {

struct WatchdogsResult {
    std::uint64_t seed = 0;
    std::int64_t simulatedMs = 0;
    std::int64_t starts = 0;      // watchdogs started by the user
    std::int64_t dies = 0;        // "die" written
    std::int64_t cleanUps = 0;    // /dev/shm cleaned up with the lock file there
    std::int64_t stops = 0;       // watchdogs stopped for a while
    std::int64_t kills = 0;       // watchdogs killed by the user
    std::int64_t takeOvers = 0;   // starters that supervised after waiting for a holder
    std::int64_t retakes = 0;     // lock files taken again by their holder
    std::int64_t violations = 0;  // the first ends the seed
    std::int64_t selfChecks = 0;
    std::string violation;  // the first, with the events before it
    std::int64_t violationAfterMs = 0;
};

// Runs one seed for the given simulated hours.
WatchdogsResult RunWatchdogs(std::uint64_t seed, std::int64_t hours, bool trace);

}  // namespace sim

#endif
