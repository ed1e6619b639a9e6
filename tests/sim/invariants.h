// The rules the supervision must keep, checked after every step of a
// simulated run. Each bound below is derived from the timing rules, not
// fitted to a run:
// - a beat (a change of the control file's two stamps) is dated by the
//   watchdog when a cycle sees it, at most one cycle (1 s) after the write;
//   only the first cycle dates the file by its own age (wall clock - stamp);
// - a cycle is unhealthy once the dated beat is 61 s old or the last
//   sighting 16 s old; the fifth unhealthy cycle in a row begins a restart;
// - a launch dates both signs at its own time (the new instance's grace);
// - an asked restart waits at most 50 s for the program to leave; the pause
//   after a kill lasts 5 s and comes only after a delivered kill;
// - "die" and a newer watchdog are looked for each second of every wait and
//   right before the launch.
#ifndef WDOG_TESTS_SIM_INVARIANTS_H
#define WDOG_TESTS_SIM_INVARIANTS_H

#include <cstdint>
#include <string>

#include "app/supervision.h"
#include "tests/sim/machine.h"

namespace sim {

struct Counts {
    std::int64_t restarts = 0;
    std::int64_t kills = 0;
    std::int64_t launches = 0;
    std::int64_t violations = 0;
};

class Invariants {
public:
    void Attach(Machine& machine)
    {
        m_machine = &machine;
    }
    [[nodiscard]] bool Failed() const
    {
        return m_counts.violations > 0;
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
    void Look(const FileTimes& times);
    void FirstLineRead(Content content);
    void SleepBegins(unsigned long milliseconds);
    void Truncate();
    void RestartBegins(RestartReason reason);
    void KillBegins();
    void KillEnds(bool delivered);
    void Signal(const Process& process, int signal);
    void Launch();
    void LockAnswer(LockState state);
    void Stopped(StopReason reason);

    // --- the machine ---
    void TimeMoves(std::int64_t fromMs, std::int64_t toMs);
    void PresenceChanges(int running);
    void FileChanges(const FileTimes& before, const FileTimes& after, bool byProgram);
    void CommandWritten(Content command);
    void FileRemoved();
    void LockLost();
    void Unreaped(const Process& process);
    void HandlesLeft(int handles);

private:
    Machine* m_machine = nullptr;
    Counts m_counts;
    std::string m_firstViolation;
    std::int64_t m_firstViolationMs = 0;

    // The watchdog.
    bool m_running = false;
    bool m_firstCycle = false;  // its first cycle has not read the first line yet
    bool m_firstLookDone = false;
    FileTimes m_lastServed;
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

    // A restart under way.
    bool m_inRestart = false;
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

    // Commands and the lock.
    bool m_diePending = false;  // written after the first cycle's read
    bool m_dieLeftover = false;
    int m_sleepsSinceDie = 0;
    bool m_lockLost = false;
    int m_sleepsSinceLockLost = 0;
    bool m_stoppedCalled = false;

    void Violation(const std::string& what);
    void NewEpoch(std::int64_t atMs);
    [[nodiscard]] bool HealthyByTheRules(std::int64_t nowMs) const;
    [[nodiscard]] std::int64_t RestartDueMs() const;
    void CheckOneGeneration();
};

}  // namespace sim

#endif
