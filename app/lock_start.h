// How a starting watchdog comes to hold the lock, or leaves the program to
// the watchdog that holds it, and how a supervising one keeps it. Apart from
// the system, so that a simulation can run several watchdogs through it.
#ifndef WDOG_APP_LOCK_START_H
#define WDOG_APP_LOCK_START_H

#include <array>
#include <cstdint>
#include <string>

#include "app/instance_lock.h"
#include "app/supervision.h"

// What a watchdog supervises: its three arguments, as bytes.
using Supervised = std::array<std::string, 3>;

// The lock's holder as a starter sees it.
struct HolderView {
    bool gone = false;        // it ended since it answered
    bool readable = false;    // its arguments could be read
    bool supervises = false;  // it has three arguments or more
    Supervised program;       // its three arguments, when it does
};

// What a starter reads and says while it takes the lock.
class StarterSystem {
public:
    StarterSystem() = default;
    StarterSystem(const StarterSystem&) = delete;
    StarterSystem& operator=(const StarterSystem&) = delete;
    virtual ~StarterSystem() = default;

    // Whether the control file's first line is "die".
    virtual bool DiePending() = 0;
    // The process that holds the lock, from its arguments.
    virtual HolderView LookAtHolder(std::int64_t pid) = 0;
    virtual std::int64_t MonotonicMs() = 0;
    // Says, once, that this starter waits for the holder to obey "die".
    virtual void SayWaitingForHolder(std::int64_t holderPid) = 0;
};

// What came of a start.
struct StartDecision {
    LockOutcome outcome = LockOutcome::cannotTake;
    // After anotherRuns: what the holder supervises.
    HolderView holder;
    // The holder supervises this very program: nothing to do, and nothing
    // to say.
    bool sameProgram = false;
};

// Takes the lock for a watchdog of the program own. A holder of the same
// program that was told "die" is waited for as long as it lives.
StartDecision TakeLockAtStart(InstanceLock& lock, StarterSystem& system, const Supervised& own);

// A supervising watchdog's look at its lock (World::KeepLock).
LockState KeepLockState(InstanceLock& lock);

#endif
