#include "app/lock_start.h"

namespace {

// A starter that waits for a holder told "die" says after this long what it
// waits for.
constexpr std::int64_t kDieWaitNoticeMs = 5000;
constexpr unsigned long kDieWaitPollMs = 50;
// How often a holder found gone when its arguments were read is taken for
// one that left just then, and the lock tried again.
constexpr int kHolderGoneTries = 3;

// Takes the lock; after anotherRuns, a holder that has ended since it
// answered (its arguments could not be read for that) is taken for one that
// left just then, and the lock is tried again.
LockOutcome TakeFromLiveHolder(InstanceLock& lock, StarterSystem& system, HolderView& holder)
{
    LockOutcome outcome = LockOutcome::anotherRuns;
    for (int tries = 0; tries < kHolderGoneTries; ++tries) {
        outcome = lock.Take();
        if (outcome != LockOutcome::anotherRuns) {
            return outcome;
        }
        holder = system.LookAtHolder(lock.holder().pid);
        if (!holder.gone) {
            break;
        }
    }
    return outcome;
}

// Takes the lock once its holder, told "die", has left. The holder leaves on
// "die" at its next look at the control file, however late that comes (it
// may be stopped, or the machine loaded): the starter waits as long as the
// holder lives, and says after a few seconds what it waits for. Only a
// holder in its first cycle consumes "die" and stays: the holder looks at the
// lock (and closes every pending connection) at the end of each cycle, so a
// connection made once "die" was gone and then closed by a holder that still
// runs says that it stays, and the starter leaves it to supervise. Another
// watchdog that takes the lock meanwhile supervises too.
LockOutcome TakeWhenHolderLeaves(InstanceLock& lock, StarterSystem& system)
{
    const std::int64_t holderPid = lock.holder().pid;
    const std::int64_t noticeAt = system.MonotonicMs() + kDieWaitNoticeMs;
    bool noticed = false;
    for (;;) {
        // Read before the connection is made: a look of the holder's that
        // closes it comes after this.
        const bool dieGone = !system.DiePending();
        // A holder of the file alone (one of the checker's kind, or in
        // another network namespace) cannot be watched: it is asked again
        // at each step.
        const bool watched = lock.WatchHolder() == 0;
        for (bool looked = false; !looked;) {
            looked = lock.AwaitHolderLook(kDieWaitPollMs) || !watched;
            if (!noticed && system.MonotonicMs() >= noticeAt) {
                system.SayWaitingForHolder(holderPid);
                noticed = true;
            }
        }
        const LockOutcome outcome = lock.Take();
        if (outcome != LockOutcome::anotherRuns || dieGone || lock.holder().pid != holderPid) {
            return outcome;
        }
    }
}

}  // namespace

StartDecision TakeLockAtStart(InstanceLock& lock, StarterSystem& system, const Supervised& own)
{
    // "die" is read before the lock is tried: a holder that obeys it lets
    // the lock go and then empties the file, which a look after a failed try
    // could find empty once the holder had gone.
    const bool diePending = system.DiePending();
    StartDecision decision;
    decision.outcome = TakeFromLiveHolder(lock, system, decision.holder);
    decision.sameProgram = decision.holder.supervises && decision.holder.program == own;
    if (decision.outcome == LockOutcome::anotherRuns && decision.sameProgram && diePending) {
        // A program that stops its watchdog with "die" and starts again at
        // once (it restarts itself, or was upgraded) starts a new watchdog
        // while the old one still holds the lock: the new one waits for the
        // old one to leave rather than leave itself, which would leave none.
        decision.outcome = TakeWhenHolderLeaves(lock, system);
    }
    return decision;
}

LockState KeepLockState(InstanceLock& lock)
{
    switch (lock.Keep()) {
        case LockOutcome::anotherRuns:
            return LockState::anotherWatchdog;
        case LockOutcome::acquired:
        case LockOutcome::cannotTake:
            // A lock that cannot be taken again at the path cannot be taken
            // there by any other watchdog either: supervision goes on.
            break;
    }
    return LockState::held;
}
