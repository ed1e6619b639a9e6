// The rules the supervision must keep, checked after every step of a
// simulated run. Each bound below is derived from the timing rules, not
// fitted to a run:
// - a beat (a change of the control file's two stamps) is dated by the
//   watchdog when a cycle sees it, at most one cycle (1 s) after the write,
//   or after the file answers again when it stopped answering unseen;
//   only the first cycle dates the file by its own age (wall clock - stamp);
// - a cycle is unhealthy once the dated beat is 61 s old or the last
//   sighting 16 s old; the fifth unhealthy cycle in a row begins a restart;
// - a launch dates both signs at its own time (the new instance's grace);
// - an asked restart waits at most 50 s for the program to leave; the pause
//   after a kill lasts 5 s and comes only after a delivered kill;
// - "die" and a newer watchdog are looked for each second of every wait and
//   right before the launch.
// The bounds hold both ways: a restart comes neither later nor earlier than
// the rules say, and a wait lasts neither longer nor shorter. For that the
// checks keep their own account of what the watchdog can have dated, from
// what each look was served: the earliest and the latest beat it may have
// dated (its own emptying of the file counted or not) and the last sighting.
//
// Two kinds of failure are told apart: a violation is the product breaking a
// rule; a failed self-check is the model or the harness contradicting
// itself (a signal to a process the kill never took, the lock answered lost
// while the model holds it, the launched pid never reaped, the clock run
// back), which says nothing about the product.
#ifndef WDOG_TESTS_SIM_INVARIANTS_H
#define WDOG_TESTS_SIM_INVARIANTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "app/supervision.h"
#include "tests/sim/machine.h"

namespace sim {

struct Counts {
    std::int64_t restarts = 0;
    std::int64_t kills = 0;
    std::int64_t launches = 0;
    std::int64_t violations = 0;
    std::int64_t selfChecks = 0;  // failed self-checks of the model
    std::int64_t secondGenerations = 0;
};

// Rules that a product may not keep: each is checked only when a run asks
// for it (or by default, once the product keeps it), and turns on the parts
// of the model it needs.
enum Rule : unsigned {
    // At every moment at most one generation of the program bears its name,
    // a process killed and on its way out not counted, nor a generation that
    // took the name only after the watchdog that launched it had ended: its
    // launcher was, to every later watchdog, a process like any other, and
    // the next restart kills it with the rest of the name. Turns on launched
    // instances that take the name after a later launch.
    kOneGenerationAlways = 1U << 0,
    // At a launch nothing this watchdog launched before still runs,
    // whatever name it bears.
    kOwnsLaunched = 1U << 1,
    // "die" and a newer watchdog are obeyed within a second of time, the
    // kill's waits included.
    kDieInTime = 1U << 2,
    // A command is obeyed once: one that cannot be emptied is not obeyed
    // again until the file changes, and two restarts are at least the
    // cycle's second apart. Turns on control files that cannot be emptied.
    kObeyedOnce = 1U << 3,
    // The first cycle dates the file by a wall clock read at the cycle's
    // own instant: a stop between its reading of the monotonic clock and of
    // the wall clock does not age the file. Turns on such stops, and more of
    // them.
    kFirstLookOneInstant = 1U << 4,
    // A process born during a kill under a pid the kill took already (the
    // pid freed and handed out again at once) is killed too. Turns on such
    // reuse.
    kReusedPidKilled = 1U << 5,
    // Supervision keeps every rule while the control file's file system
    // stops answering now and then (1 to 90 s): no answer is no beat and no
    // command, and a command is still obeyed once. Turns on such files.
    kSilentFile = 1U << 6,
};

// The rules the product keeps, checked unless --no-rule drops one.
constexpr unsigned kDefaultRules = kObeyedOnce | kOwnsLaunched | kReusedPidKilled |
                                   kOneGenerationAlways | kDieInTime | kFirstLookOneInstant;

struct RuleName {
    Rule rule;
    const char* name;
};
constexpr RuleName kRuleNames[] = {
    {kOneGenerationAlways, "one-generation"},
    {kOwnsLaunched, "owns-launched"},
    {kDieInTime, "die-in-time"},
    {kObeyedOnce, "obeyed-once"},
    {kFirstLookOneInstant, "first-look"},
    {kReusedPidKilled, "reused-pid"},
    {kSilentFile, "silent-file"},
};

class Invariants {
public:
    explicit Invariants(unsigned rules = 0) : m_rules(rules) {}
    [[nodiscard]] bool Checks(Rule rule) const
    {
        return (m_rules & rule) != 0;
    }
    void Attach(Machine& machine)
    {
        m_machine = &machine;
    }
    [[nodiscard]] bool Failed() const
    {
        return m_counts.violations > 0 || m_counts.selfChecks > 0;
    }
    [[nodiscard]] const std::string& FirstViolation() const
    {
        return m_firstViolation;
    }
    [[nodiscard]] std::int64_t FirstViolationMs() const
    {
        return m_firstViolationMs;
    }
    [[nodiscard]] const Counts& Totals() const
    {
        return m_counts;
    }

    // --- the watchdog, as the world sees it ---
    void WatchdogStarts();
    void WatchdogEnds(bool stopRequested);
    // A look at the control file's stamps; cycle: the one that opens a
    // cycle (right after the cycle read the clock).
    void Look(const FileTimes& times, bool cycle, std::int64_t cycleMs);
    // The wall clock read, as the first cycle dates the file by it.
    void WallRead(std::int64_t seconds);
    // The watchdog was held this long outside its own waits: a slow step
    // of a loaded machine, or a stop. The bounds of time allow for it.
    void Overhead(std::int64_t milliseconds);
    // Whether the watchdog may be held now: not between the first cycle's
    // reading of the clock and of the wall clock, unless that is checked.
    [[nodiscard]] bool MayHold() const
    {
        return Checks(kFirstLookOneInstant) || !(m_dating.firstLook || m_dating.wallPending);
    }
    // The watchdog emptied the file or created it, or tried to.
    void OwnAct();
    // A call on the control file got no answer: a command in it cannot be
    // read until it answers again.
    void FileSilent();
    // A look for the program; found: it saw a process of the name.
    void Sighting(bool found);
    void FirstLineRead(Content content);
    void SleepBegins(unsigned long milliseconds);
    // An attempt to empty the file as it was; emptied false when it could
    // not be.
    void Truncate(const ControlFile& file, bool emptied);
    void RestartBegins(RestartReason reason);
    void KillBegins();
    void KillEnds(bool delivered);
    // Time spent awaiting the killed generation's end after KillEnds (the
    // world's AwaitGenerationEnd): part of the kill's own time.
    void KillAwaited(std::int64_t milliseconds);
    void Signal(const Process& process, int signal);
    void Launch();
    // The launch's own step is over: the watchdog dates the new instance's
    // signs by the clock it reads after it, a slow step later at most.
    void LaunchEnds();
    void LockAnswer(LockState state);
    void Stopped(StopReason reason);

    // --- the machine ---
    void TimeMoves(std::int64_t fromMs, std::int64_t toMs);
    void PresenceChanges(int running);
    // The oldest and newest generation with a live process of the name (-1
    // for none), after every change of the process table.
    void GenerationsRunning(int oldest, int newest);
    void FileChanges(const FileTimes& before, const FileTimes& after, bool byProgram);
    void CommandWritten(Content command);
    // The file was removed, or stopped answering: a write the watchdog has
    // not seen yet is lost to it.
    void FileRemoved();
    // The file stopped answering until then: a change the watchdog has not
    // seen yet can be seen, and dated, only once it answers.
    void FileSilentUntil(std::int64_t untilMs);
    void LockLost();
    void Unreaped(const Process& process);
    void HandlesLeft(int handles);

private:
    unsigned m_rules = 0;
    Machine* m_machine = nullptr;
    Counts m_counts;
    std::string m_firstViolation;
    std::int64_t m_firstViolationMs = 0;

    // The watchdog.
    bool m_running = false;
    bool m_firstCycle = false;  // its first cycle has not read the first line yet
    bool m_firstLookDone = false;
    FileTimes m_lastServed;
    FileTimes m_lastAnswered;  // the last stamps a look was served, the file answering
    bool m_anyServed = false;
    bool m_unseenWrite = false;  // the program wrote since the last look

    // The epoch: since the last launch, or the watchdog's start.
    std::int64_t m_epochMs = 0;
    // Presence: a process of the name that runs and may be signalled.
    bool m_present = false;
    std::int64_t m_absentSinceMs = 0;
    std::int64_t m_firstPresenceMs = kNever;  // in this epoch
    bool m_presenceBroken = false;            // gone in this epoch after showing
    // The program's own beats in this epoch, as a user would judge them.
    std::int64_t m_lastBeatMs = 0;
    bool m_beatsBroken = false;
    // The latest the watchdog can have dated the last beat.
    std::int64_t m_datedBoundMs = 0;

    // What the watchdog can have dated, and its count of unhealthy cycles,
    // at the earliest and at the latest.
    struct Dating {
        bool firstLook = true;
        FileTimes seen;  // the stamps the last cycle look found
        FileTimes own;   // the stamps the watchdog's own change left
        bool ownValid = false;
        std::int64_t earliestBeatMs = 0;  // its own changes not counted
        std::int64_t latestBeatMs = 0;    // its own changes counted as beats
        std::int64_t seenMs = 0;
        bool cycleOpen = false;  // a cycle looked at the file, not yet at its first line
        bool cycleFound = false;
        std::int64_t cycleMs = 0;
        // The first cycle dates the file by the wall clock it read with the
        // cycle's clock, or (an older order) by the one it reads next.
        bool wallPending = false;
        bool wallReadValid = false;
        std::int64_t wallReadS = 0;
        std::int64_t firstStampS = 0;
        int mayBeUnhealthy = 0;   // cycles in a row that may be unhealthy
        int mustBeUnhealthy = 0;  // cycles in a row that must be
    } m_dating;

    // A restart under way.
    bool m_inRestart = false;
    bool m_lockLookedInRestart = false;
    bool m_asked = false;
    std::int64_t m_restartBeganMs = 0;
    std::int64_t m_killBeganMs = 0;
    std::int64_t m_killTimeMs = 0;
    bool m_killing = false;
    bool m_killDone = false;
    bool m_delivered = false;
    std::int64_t m_sleptAfterKillMs = 0;
    bool m_expectLaunch = false;       // an asked restart consumed its command
    bool m_sleepAfterRestart = false;  // the cycle's second after a launch comes next
    std::int64_t m_lastLaunchMs = -1;
    std::int64_t m_sleptBeforeKillMs = 0;
    bool m_presentAtLastLook = false;  // at the last look for the program
    // Overhead in all, and when each part of it came with the total before.
    struct OverheadMark {
        std::int64_t atMs;
        std::int64_t totalBeforeMs;
    };
    std::int64_t m_overheadMs = 0;
    std::vector<OverheadMark> m_overheadHistory;
    // A command the watchdog could not empty, and the stamps it left: not
    // to be obeyed again while they stay.
    Content m_unconsumed = Content::empty;
    FileTimes m_unconsumedAt;

    // Commands and the lock.
    bool m_diePending = false;  // written after the first cycle's read
    bool m_dieLeftover = false;
    int m_sleepsSinceDie = 0;
    bool m_dieRead = false;  // a read of the first line found the pending "die"
    std::int64_t m_dieWrittenMs = 0;
    bool m_lockLost = false;
    int m_sleepsSinceLockLost = 0;
    std::int64_t m_lockLostMs = 0;
    bool m_stoppedCalled = false;
    bool m_twoGenerations = false;
    Content m_lastFirstLine = Content::empty;  // as the watchdog last read it

    void Violation(const std::string& what);
    void SelfCheckFails(const std::string& what);
    [[nodiscard]] bool Unconsumed(Content content) const;
    void CloseCycle();
    [[nodiscard]] std::int64_t OverheadSince(std::int64_t fromMs) const;
    void NewEpoch(std::int64_t atMs);
    [[nodiscard]] bool HealthyByTheRules(std::int64_t nowMs) const;
    [[nodiscard]] std::int64_t RestartDueMs() const;
    void CheckOneGeneration();
    [[nodiscard]] bool LockLostBeforeLastLook() const;
};

}  // namespace sim

#endif
