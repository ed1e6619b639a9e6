#include "tests/sim/invariants.h"

#include <signal.h>  // NOLINT(modernize-deprecated-headers): SIGKILL is POSIX

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

namespace {

constexpr std::int64_t kCycleMs = 1000;
// The watched program is alive while it changed the file at most this long
// ago, by the watchdog's dating...
constexpr std::int64_t kBeatToleranceMs = 60'000;
// ...a cycle is unhealthy once the dated beat is this old...
constexpr std::int64_t kBeatLimitMs = 61'000;
// ...or the last sighting this old; a new instance has this long to show up.
constexpr std::int64_t kSightingLimitMs = 16'000;
constexpr std::int64_t kShowUpMs = 15'000;
// The fifth unhealthy cycle in a row restarts: four cycles after the first.
constexpr std::int64_t kFurtherUnhealthyCyclesMs = 4 * kCycleMs;
constexpr std::int64_t kVoluntaryExitWaitMs = 50'000;
constexpr std::int64_t kPauseAfterKillMs = 5'000;
// The longest step of any wait: "die" and the lock are looked at after each.
constexpr unsigned long kLongestStepMs = 1000;
constexpr int kUnhealthyCyclesToRestart = 5;

// The file's age as the first cycle reckons it: wall clock - the later
// stamp, never below 0, in whole seconds, bounded far from overflow.
std::int64_t FirstCycleAgeS(std::int64_t wallSeconds, std::int64_t later)
{
    if (later >= wallSeconds) {
        return 0;
    }
    const std::uint64_t age =
        static_cast<std::uint64_t>(wallSeconds) - static_cast<std::uint64_t>(later);
    return static_cast<std::int64_t>(std::min<std::uint64_t>(age, 100ULL * 366 * 24 * 3600));
}

const char* ReasonName(RestartReason reason)
{
    switch (reason) {
        case RestartReason::asked:
            return "restart begins: asked";
        case RestartReason::gone:
            return "restart begins: gone";
        case RestartReason::hang:
            return "restart begins: hang";
    }
    return "restart begins";
}

}  // namespace

void Invariants::Violation(const std::string& what)
{
    if (!Failed()) {
        m_firstViolation = what;
        m_firstViolationMs = m_machine->NowMs();
    }
    ++m_counts.violations;
    m_machine->Note("VIOLATION");
}

void Invariants::SelfCheckFails(const std::string& what)
{
    if (!Failed()) {
        m_firstViolation = "self-check of the model: " + what;
        m_firstViolationMs = m_machine->NowMs();
    }
    ++m_counts.selfChecks;
    m_machine->Note("SELF-CHECK FAILED");
}

bool Invariants::Unconsumed(Content content) const
{
    const ControlFile& file = m_machine->File();
    return content != Content::empty && m_unconsumed == content && file.exists &&
           file.first == content && file.times == m_unconsumedAt;
}

void Invariants::NewEpoch(std::int64_t atMs)
{
    m_epochMs = atMs;
    m_firstPresenceMs = m_present ? atMs : kNever;
    m_presenceBroken = false;
    m_lastBeatMs = atMs;
    m_beatsBroken = false;
    m_datedBoundMs = atMs;
}

void Invariants::WatchdogStarts()
{
    m_running = true;
    m_firstCycle = true;
    m_firstLookDone = false;
    m_anyServed = false;
    m_lastAnswered = FileTimes{};
    m_inRestart = false;
    m_killing = false;
    m_expectLaunch = false;
    m_diePending = false;
    m_lockLost = false;
    m_stoppedCalled = false;
    m_lastLaunchMs = -1;
    m_unconsumed = Content::empty;
    NewEpoch(m_machine->NowMs());
    // A file that does not answer at the start can be dated only once it
    // answers, and then as a beat: only the first cycle dates a file by its
    // own age, and an absent file and a silent one look the same to it.
    if (m_machine->File().exists && !m_machine->FileAnswers()) {
        m_datedBoundMs = m_machine->FileAnswersAtMs() + kCycleMs;
    }
    m_dating = Dating{};
    m_dating.earliestBeatMs = m_machine->NowMs();
    m_dating.latestBeatMs = m_dating.earliestBeatMs;
    m_dating.seenMs = m_dating.earliestBeatMs;
}

void Invariants::WatchdogEnds(bool stopRequested)
{
    m_running = false;
    if (!stopRequested && !m_stoppedCalled) {
        Violation("supervision ended without a reason");
    }
}

void Invariants::Overhead(std::int64_t milliseconds)
{
    // Dated by its end: a hold that ends within a bound's count delays all
    // that the count waits for.
    m_overheadHistory.push_back(OverheadMark{m_machine->NowMs() + milliseconds, m_overheadMs});
    m_overheadMs += milliseconds;
}

std::int64_t Invariants::OverheadSince(std::int64_t fromMs) const
{
    const auto at = std::lower_bound(
        m_overheadHistory.begin(), m_overheadHistory.end(), fromMs,
        [](const OverheadMark& mark, std::int64_t wanted) { return mark.atMs < wanted; });
    return at == m_overheadHistory.end() ? 0 : m_overheadMs - at->totalBeforeMs;
}

void Invariants::WallRead(std::int64_t seconds)
{
    Dating& dating = m_dating;
    if (dating.wallPending) {
        dating.wallPending = false;
        dating.earliestBeatMs =
            dating.cycleMs - FirstCycleAgeS(seconds, dating.firstStampS) * kCycleMs;
        dating.latestBeatMs = dating.earliestBeatMs;
        return;
    }
    dating.wallReadValid = true;
    dating.wallReadS = seconds;
}

void Invariants::Look(const FileTimes& times, bool cycle, std::int64_t cycleMs)
{
    const std::int64_t now = m_machine->NowMs();
    // The instant a first look dates the file at, and the wall clock then:
    // the cycle's own, as the rules have it, however long the watchdog was
    // held between the cycle's reading of the clock and this look. A stamp
    // ahead of the clock is a beat at that instant, not at the look's.
    const std::int64_t firstLookMs = cycle ? cycleMs : now;
    const std::int64_t firstLookWallS = cycle && m_dating.wallReadValid
                                            ? m_dating.wallReadS
                                            : m_machine->WallSeconds() - (now - firstLookMs) / 1000;
    if (cycle) {
        // Dated as the watchdog dates it: the first cycle by the file's own
        // age, later cycles by a change of the stamps seen; a change that is
        // the watchdog's own emptying may or may not be a beat to it.
        Dating& dating = m_dating;
        dating.cycleOpen = true;
        dating.cycleFound = false;
        dating.cycleMs = cycleMs;
        dating.wallPending = false;
        if (times != FileTimes{}) {
            if (dating.firstLook) {
                dating.firstStampS = std::max(times.modified, times.changed);
                dating.wallPending = true;
                if (dating.wallReadValid) {
                    WallRead(dating.wallReadS);
                }
            } else if (times != dating.seen) {
                dating.latestBeatMs = cycleMs;
                if (!dating.ownValid || times != dating.own) {
                    dating.earliestBeatMs = cycleMs;
                }
            }
            dating.seen = times;
            if (dating.ownValid && times != dating.own) {
                dating.ownValid = false;
            }
        }
        dating.firstLook = false;
        dating.wallReadValid = false;
    }
    // Only the first cycle dates the file by its own age; a file absent then
    // is dated, once it appears, when a cycle sees it.
    if (!m_firstLookDone) {
        m_firstLookDone = true;
        const std::int64_t later = std::max(times.modified, times.changed);
        if (later != 0) {
            const std::int64_t dated =
                firstLookMs - FirstCycleAgeS(firstLookWallS, later) * kCycleMs;
            m_datedBoundMs = dated;
            m_lastBeatMs = dated;
        }
    }
    m_lastServed = times;
    if (times != FileTimes{}) {
        m_lastAnswered = times;
    }
    m_anyServed = true;
    m_unseenWrite = false;
    if (m_machine->Tracing()) {
        m_machine->Note("look: stamps", times.modified, times.changed);
    }
}

void Invariants::FileSilent()
{
    if (m_diePending) {
        m_sleepsSinceDie = 0;
        m_dieWrittenMs = m_machine->NowMs();
    }
}

void Invariants::OwnAct()
{
    // The watchdog may take the stamps its act leaves (also a program's
    // write just before, which they then hold) as seen, and no beat.
    const ControlFile& file = m_machine->File();
    if (file.exists) {
        m_dating.own = file.times;
        m_dating.ownValid = true;
    }
}

void Invariants::Sighting(bool found)
{
    m_presentAtLastLook = m_present;
    // The first look for the program after the cycle's look is the cycle's.
    if (m_dating.cycleOpen && !m_dating.cycleFound) {
        m_dating.cycleFound = found;
    }
}

// The cycle's verdict as the watchdog must reach it, at the earliest and at
// the latest dating: it may be unhealthy once either sign is as old as its
// limit by the earliest dating, and must be by the latest.
void Invariants::CloseCycle()
{
    Dating& dating = m_dating;
    dating.cycleOpen = false;
    dating.wallPending = false;
    const std::int64_t now = dating.cycleMs;
    if (dating.cycleFound) {
        dating.seenMs = now;
    }
    const bool unseen = now - dating.seenMs >= kSightingLimitMs;
    const bool mayBe = unseen || now - dating.earliestBeatMs >= kBeatLimitMs;
    const bool mustBe = unseen || now - dating.latestBeatMs >= kBeatLimitMs;
    dating.mayBeUnhealthy = mayBe ? dating.mayBeUnhealthy + 1 : 0;
    dating.mustBeUnhealthy = mustBe ? dating.mustBeUnhealthy + 1 : 0;
}

void Invariants::FirstLineRead(Content content)
{
    if (m_diePending && content == Content::die) {
        m_dieRead = true;
    }
    m_lastFirstLine = content;
    m_firstCycle = false;
    if (m_dating.cycleOpen) {
        CloseCycle();
    }
}

void Invariants::SleepBegins(unsigned long milliseconds)
{
    const std::int64_t now = m_machine->NowMs();
    if (m_dating.cycleOpen) {
        SelfCheckFails("a cycle slept between its look at the file and its first line");
    }
    if (m_diePending && (++m_sleepsSinceDie > 1 || milliseconds > kLongestStepMs)) {
        Violation("\"die\" not obeyed within one step of a wait");
    }
    if (m_lockLost && (++m_sleepsSinceLockLost > 1 || milliseconds > kLongestStepMs)) {
        Violation("a newer watchdog holds the lock, and this one sleeps on");
    }
    if (m_inRestart) {
        if (milliseconds > kLongestStepMs) {
            Violation("a restart waits longer than a second without looking for \"die\"");
        }
        if (m_killDone) {
            m_sleptAfterKillMs += static_cast<std::int64_t>(milliseconds);
        } else {
            m_sleptBeforeKillMs += static_cast<std::int64_t>(milliseconds);
        }
        return;
    }
    // A cycle that sleeps has read the first line just now, but for the
    // second that follows a restart: that cycle read it before the restart.
    const bool readJustNow = !std::exchange(m_sleepAfterRestart, false);
    const Content read = m_lastFirstLine;
    if (readJustNow && (read == Content::restart || read == Content::die) && !Unconsumed(read)) {
        Violation(read == Content::die ? "a cycle read \"die\" and went on"
                                       : "a cycle read \"restart\" and went on");
    }
    if (m_dating.mustBeUnhealthy >= kUnhealthyCyclesToRestart) {
        Violation("no restart at the fifth cycle in a row that must be unhealthy (" +
                  std::to_string(m_dating.mustBeUnhealthy) + ")");
    }
    // The restart may come later by as long as the watchdog was held since
    // the unhealthy time began (or since a beat before it, which it may
    // have dated late).
    const std::int64_t absentFrom = m_present ? kNever : std::max(m_absentSinceMs, m_epochMs);
    const std::int64_t heldMs =
        OverheadSince(std::max(std::min(m_datedBoundMs - kCycleMs, absentFrom), m_epochMs));
    if (now >= RestartDueMs() + heldMs) {
        Violation("no restart by " + std::to_string(RestartDueMs()) + " ms and " +
                  std::to_string(heldMs) + " ms the watchdog was held (bounded recovery)");
    }
}

void Invariants::Truncate(const ControlFile& file, bool emptied)
{
    // A command emptied is consumed: the cycle that read it has dealt with it.
    if (emptied) {
        m_lastFirstLine = Content::empty;
    }
    if (file.exists && file.first == Content::log) {
        Violation("the control file was emptied while it held no command (a log)");
    }
    if (file.exists && file.first == Content::restart && m_inRestart && m_asked) {
        m_expectLaunch = true;
    }
    // A command that stayed is not to be obeyed again until the file's
    // stamps change from those the watchdog can know: the file's own when it
    // answers, else the last it was served (a write it never saw, before the
    // file stopped answering, is a change to it).
    if (!emptied && file.exists && file.first != Content::empty) {
        m_unconsumed = file.first;
        m_unconsumedAt = m_machine->FileAnswers() ? file.times : m_lastAnswered;
    }
    m_machine->Note(emptied ? "truncate" : "truncate fails");
}

void Invariants::RestartBegins(RestartReason reason)
{
    const std::int64_t now = m_machine->NowMs();
    m_machine->Note(ReasonName(reason));
    if (m_expectLaunch || m_inRestart) {
        Violation("a restart began inside another");
    }
    ++m_counts.restarts;
    m_inRestart = true;
    m_lockLookedInRestart = false;
    m_asked = reason == RestartReason::asked;
    m_restartBeganMs = now;
    m_sleptBeforeKillMs = 0;
    m_killTimeMs = 0;
    m_killDone = false;
    m_delivered = false;
    m_sleptAfterKillMs = 0;
    const bool restartWritten =
        m_lastFirstLine == Content::restart && !Unconsumed(Content::restart);
    if (Checks(kObeyedOnce) && m_asked && Unconsumed(Content::restart)) {
        Violation("a \"restart\" that could not be emptied obeyed again, the file unchanged");
    } else if (m_asked != restartWritten) {
        Violation(m_asked ? "an asked restart with no \"restart\" in the file"
                          : "\"restart\" read, and the restart not asked");
    }
    if (!m_asked && HealthyByTheRules(now)) {
        Violation("false restart: the program is present and beats, and showed up in time");
    }
    if (!m_asked && m_dating.mayBeUnhealthy < kUnhealthyCyclesToRestart) {
        Violation("a restart after only " + std::to_string(m_dating.mayBeUnhealthy) +
                  " cycles in a row that may be unhealthy, not five");
    }
    if (Checks(kObeyedOnce) && m_lastLaunchMs >= 0 && now - m_lastLaunchMs < kCycleMs) {
        Violation("a restart " + std::to_string(now - m_lastLaunchMs) +
                  " ms after the last launch, within the cycle's second");
    }
    m_dating.mayBeUnhealthy = 0;
    m_dating.mustBeUnhealthy = 0;
}

void Invariants::KillBegins()
{
    m_machine->Note("kill begins");
    if (!m_inRestart) {
        Violation("a kill outside a restart");
    }
    // The kill comes right after a look for "die": one written between that
    // look and the kill, while the watchdog was held a moment, cannot have
    // been seen; one it read, or written before it was held, must have.
    const std::int64_t dieAgeMs = m_machine->NowMs() - m_dieWrittenMs;
    if (m_diePending && (m_dieRead || dieAgeMs > OverheadSince(m_dieWrittenMs))) {
        Violation("a kill after \"die\"");
    }
    // The restart looks at the lock before it kills: a lock taken before the
    // restart began, or within it before that look, must have been seen.
    if (m_lockLost && (!m_lockLookedInRestart || LockLostBeforeLastLook())) {
        Violation("a kill after a newer watchdog took the lock");
    }
    m_killing = true;
    m_killBeganMs = m_machine->NowMs();
    // The asked wait ends early only when a look found the program gone.
    const std::int64_t waitedMs = m_sleptBeforeKillMs;
    if (m_asked && waitedMs < kVoluntaryExitWaitMs && m_presentAtLastLook) {
        Violation("an asked restart waited " + std::to_string(waitedMs) +
                  " ms, not 50 s, while the program ran");
    }
}

void Invariants::KillEnds(bool delivered)
{
    m_machine->Note("kill ends, delivered", delivered ? 1 : 0);
    m_killing = false;
    m_killDone = true;
    m_killTimeMs += m_machine->NowMs() - m_killBeganMs;
    m_delivered = delivered;
}

void Invariants::KillAwaited(std::int64_t milliseconds)
{
    m_killTimeMs += milliseconds;
}

void Invariants::Signal(const Process& process, int signal)
{
    m_machine->Note(signal == SIGKILL ? "SIGKILL to pid, generation" : "SIGSTOP to pid, generation",
                    process.pid, process.generation);
    if (std::strcmp(process.name, kWatchedName) != 0 &&
        !m_machine->LaunchedByThisWatchdog(process)) {
        SelfCheckFails("a process of another name, not launched by the watchdog, was signalled");
    }
    if (!m_killing) {
        Violation("a signal outside the kill");
    }
    if (signal == SIGKILL) {
        ++m_counts.kills;
    }
}

void Invariants::Launch()
{
    const std::int64_t now = m_machine->NowMs();
    if (!m_inRestart) {
        Violation("a launch without a restart");
    }
    if (m_diePending) {
        Violation("a launch after \"die\"");
    }
    if (LockLostBeforeLastLook()) {
        Violation("a launch after a newer watchdog took the lock");
    }
    if (m_asked && !m_expectLaunch) {
        Violation("an asked restart launched before it emptied the command");
    }
    CheckOneGeneration();
    if (Checks(kOwnsLaunched)) {
        for (const Process& process : m_machine->Processes()) {
            if (process.Running() && process.endsAtMs == kNever &&
                m_machine->LaunchedByThisWatchdog(process)) {
                Violation("an instance launched before runs on at the launch: pid " +
                          std::to_string(process.pid) + " (" + process.name + ") of generation " +
                          std::to_string(process.generation));
                break;
            }
        }
    }
    if (m_delivered && m_sleptAfterKillMs != kPauseAfterKillMs) {
        Violation("the pause after a delivered kill slept " + std::to_string(m_sleptAfterKillMs) +
                  " ms, not 5 s");
    }
    const std::int64_t allowed =
        (m_asked ? kVoluntaryExitWaitMs : 0) + (m_delivered ? kPauseAfterKillMs : 0);
    if (now - m_restartBeganMs - m_killTimeMs - OverheadSince(m_restartBeganMs) > allowed) {
        Violation("the restart took " + std::to_string(now - m_restartBeganMs) +
                  " ms, of which the kill " + std::to_string(m_killTimeMs) + " ms");
    }
    if (!m_delivered && m_sleptAfterKillMs > 0) {
        Violation("a pause after a kill that delivered nothing");
    }
    ++m_counts.launches;
    m_inRestart = false;
    m_sleepAfterRestart = true;
    m_expectLaunch = false;
    m_lastLaunchMs = now;
    NewEpoch(now);
    LaunchEnds();
}

void Invariants::LaunchEnds()
{
    const std::int64_t now = m_machine->NowMs();
    m_dating.earliestBeatMs = now;
    m_dating.latestBeatMs = now;
    m_dating.seenMs = now;
}

void Invariants::CheckOneGeneration()
{
    for (const Process& process : m_machine->Processes()) {
        // A process killed and still on its way out (asleep in the kernel)
        // runs nothing more of the program.
        if (process.role != Role::self && process.Running() && process.endsAtMs == kNever &&
            m_machine->MaySignal(process) && std::strcmp(process.name, kWatchedName) == 0) {
            // An instance this watchdog launched that took the name only
            // after the kill began is one the watchdog had to own by its
            // launch, not by its name.
            if (!Checks(kOwnsLaunched) && m_machine->LaunchedByThisWatchdog(process) &&
                m_machine->AppearedMs(process.generation) >= m_killBeganMs) {
                continue;
            }
            // One an earlier watchdog launched that took the name only
            // after this kill began was not there for it to find.
            if (m_machine->LateFromEarlierWatchdog(process, m_killBeganMs)) {
                continue;
            }
            m_machine->Note("left running: pid, generation", process.pid, process.generation);
            Violation(
                "a process of the name that the watchdog may signal runs at the launch: pid " +
                std::to_string(process.pid) + " of generation " +
                std::to_string(process.generation) + (process.stopped ? " (stopped)" : ""));
            return;
        }
    }
}

// The kill and the launch come right after a look at the lock: a newer
// watchdog that took it after that look, while the watchdog was held a
// moment, cannot have been seen; one that took it before must have.
bool Invariants::LockLostBeforeLastLook() const
{
    return m_lockLost && m_machine->NowMs() - m_lockLostMs > OverheadSince(m_lockLostMs);
}

void Invariants::LockAnswer(LockState state)
{
    if (m_inRestart) {
        m_lockLookedInRestart = true;
    }
    if (state != LockState::held && !m_lockLost) {
        SelfCheckFails("the lock was reported lost while held");
    }
}

void Invariants::Stopped(StopReason reason)
{
    m_machine->Note(reason == StopReason::die ? "stopped: die" : "stopped: lock");
    m_stoppedCalled = true;
    if (reason == StopReason::die && !m_diePending) {
        Violation("stopped for a \"die\" left from before the start");
    }
    if (reason != StopReason::die && !m_lockLost) {
        Violation("stopped for the lock while it was held");
    }
    m_inRestart = false;
    m_expectLaunch = false;
    m_diePending = false;
    m_lockLost = false;
}

void Invariants::TimeMoves(std::int64_t fromMs, std::int64_t toMs)
{
    if (toMs < fromMs) {
        SelfCheckFails("the monotonic clock ran backwards");
    }
    if (Checks(kDieInTime) && m_running) {
        const auto held = [&](std::int64_t sinceMs) {
            return toMs - sinceMs - OverheadSince(sinceMs) >
                   static_cast<std::int64_t>(kLongestStepMs);
        };
        if (m_diePending && held(m_dieWrittenMs)) {
            Violation("\"die\" not obeyed within a second: the watchdog is held to " +
                      std::to_string(toMs - m_dieWrittenMs) + " ms after it");
        }
        if (m_lockLost && held(m_lockLostMs)) {
            Violation("a newer watchdog holds the lock, and this one is held " +
                      std::to_string(toMs - m_lockLostMs) + " ms after");
        }
    }
}

void Invariants::PresenceChanges(int running)
{
    const bool present = running > 0;
    if (present == m_present) {
        return;
    }
    const std::int64_t now = m_machine->NowMs();
    m_present = present;
    if (!present) {
        m_absentSinceMs = now;
        if (m_firstPresenceMs != kNever) {
            m_presenceBroken = true;
        }
    } else if (m_firstPresenceMs == kNever) {
        m_firstPresenceMs = now;
        if (now - m_epochMs > kShowUpMs) {
            m_presenceBroken = true;
        }
    }
}

void Invariants::FileChanges(const FileTimes& before, const FileTimes& after, bool byProgram)
{
    if (after == before || !m_running) {
        return;
    }
    const std::int64_t now = m_machine->NowMs();
    // Seen, and dated, by the next cycle at the latest.
    m_datedBoundMs = std::max(m_datedBoundMs, now + kCycleMs);
    if (!byProgram) {
        return;
    }
    if (m_anyServed && after == m_lastServed && before != m_lastServed) {
        // Back to the stamps the last cycle saw: the change before this one
        // is lost to the watchdog, which cannot be blamed for missing it.
        m_beatsBroken = true;
        return;
    }
    if (now - m_lastBeatMs > kBeatToleranceMs) {
        m_beatsBroken = true;
    }
    m_lastBeatMs = std::max(m_lastBeatMs, now);
    m_unseenWrite = true;
}

void Invariants::FileRemoved()
{
    // A beat written since the last look went with the file, unseen.
    if (m_unseenWrite) {
        m_beatsBroken = true;
    }
}

void Invariants::FileSilentUntil(std::int64_t untilMs)
{
    const ControlFile& file = m_machine->File();
    if (m_running && file.exists && file.times != m_lastAnswered) {
        m_datedBoundMs = std::max(m_datedBoundMs, untilMs + kCycleMs);
    }
}

void Invariants::CommandWritten(Content command)
{
    if (!m_running || m_firstCycle || command != Content::die || m_diePending) {
        return;
    }
    m_diePending = true;
    m_dieRead = false;
    m_sleepsSinceDie = 0;
    m_dieWrittenMs = m_machine->NowMs();
}

void Invariants::LockLost()
{
    if (m_running) {
        m_lockLost = true;
        m_sleepsSinceLockLost = 0;
        m_lockLostMs = m_machine->NowMs();
    }
}

void Invariants::Unreaped(const Process& process)
{
    SelfCheckFails("launched pid " + std::to_string(process.pid) + " ended and was not reaped");
}

void Invariants::HandlesLeft(int handles)
{
    if (handles > 0) {
        Violation(std::to_string(handles) + " process handles left after a kill");
    }
}

void Invariants::GenerationsRunning(int oldest, int newest)
{
    const bool two = oldest != newest;
    if (two && !m_twoGenerations) {
        ++m_counts.secondGenerations;
    }
    m_twoGenerations = two;
    if (two) {
        if (Checks(kOneGenerationAlways)) {
            m_machine->Note("generations of the name running: oldest, newest", oldest, newest);
            Violation("two generations bear the name at once: " + std::to_string(oldest) + " and " +
                      std::to_string(newest));
        }
    }
}

bool Invariants::HealthyByTheRules(std::int64_t nowMs) const
{
    const bool shows = m_present && !m_presenceBroken && m_firstPresenceMs != kNever;
    const bool beats = !m_beatsBroken && nowMs - m_lastBeatMs <= kBeatToleranceMs;
    return shows && beats;
}

// The latest moment at which the fifth unhealthy cycle in a row comes, from
// what has happened so far: the first unhealthy cycle comes once the dated
// beat is 61 s old or, with no process of the name, the last sighting (at
// the latest the moment the last one went) 16 s old; never before the epoch.
std::int64_t Invariants::RestartDueMs() const
{
    const std::int64_t hangFrom = m_datedBoundMs + kBeatLimitMs;
    const std::int64_t goneFrom =
        m_present ? kNever : std::max(m_absentSinceMs, m_epochMs) + kSightingLimitMs;
    return std::max(std::min(hangFrom, goneFrom), m_epochMs) + kFurtherUnhealthyCyclesMs;
}

}  // namespace sim
