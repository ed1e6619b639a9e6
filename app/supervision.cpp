#include "app/supervision.h"

#include <algorithm>

namespace {

// The watched program is alive while the last change of the control file was
// seen less than this long ago...
constexpr std::int64_t kBeatLimitMs = 61'000;
// ...and a process of its name was seen less than this long ago.
constexpr std::int64_t kSightingLimitMs = 16'000;
// Unhealthy cycles in a row that make a restart.
constexpr std::uint16_t kUnhealthyCyclesToRestart = 5;
constexpr unsigned long kCycleSleepMs = 1000;
// The restart waits in steps this long, so that a "die" or another watchdog
// is seen within a second whatever the restart is waiting for.
constexpr unsigned long kWaitStepMs = 1000;
// A program asked to restart is looked for every this many steps...
constexpr int kVoluntaryExitLookSteps = 5;
// ...this many times after the first look (50 s in all) before it is killed.
constexpr int kVoluntaryExitLooks = 10;
// How long the killed generation is awaited in all. A process that SIGKILL
// does not end (one stuck in the kernel on a hung file system) must not hold
// supervision up: it costs this once per restart, however many there are.
constexpr std::int64_t kKillDeadlineMs = 30'000;
// The pause after a kill, for whatever the killed program left behind
// (sockets, a lock of its own) to be released before the launch.
constexpr int kPauseAfterKillSteps = 5;
// A file older than this is as stale as one of any greater age; the bound
// keeps the age, in milliseconds, far from the ends of the type.
constexpr std::uint64_t kLongestFileAgeS = 100ULL * 366 * 24 * 3600;

enum class Command { none, die, restart };

Command CommandOf(const wxString& line)
{
    if (line == "die") {
        return Command::die;
    }
    return line == "restart" ? Command::restart : Command::none;
}

wxString TextOf(Command command)
{
    return command == Command::die ? "die" : "restart";
}

// Whole seconds from one monotonic time to a later one.
std::int64_t WholeSecondsBetween(std::int64_t earlierMs, std::int64_t laterMs)
{
    return (laterMs - earlierMs) / 1000;
}

// The file's own age by the wall clock, in whole seconds: never below 0 (a
// stamp ahead of the clock is a fresh beat) and bounded above. The stamps
// come from whatever file system holds the file and may hold any value:
// the difference is taken in unsigned arithmetic, which cannot overflow.
std::int64_t FileAgeS(std::int64_t wallNow, std::int64_t later)
{
    if (later >= wallNow) {
        return 0;
    }
    const std::uint64_t age =
        static_cast<std::uint64_t>(wallNow) - static_cast<std::uint64_t>(later);
    return static_cast<std::int64_t>(std::min(age, kLongestFileAgeS));
}

// What the cycles remember of the control file between them.
struct ControlFileState {
    bool firstLook = true;
    FileTimes seen;  // the stamps the last look that found the file saw
    // A command the watchdog emptied that stayed (a file it may not write,
    // a read-only mount), and the stamps the file had then: it was obeyed
    // once and is not obeyed again until they change.
    Command unconsumed = Command::none;
    FileTimes unconsumedAt;
};

// What the cycles know of the program since the start or the last launch.
struct Epoch {
    bool seen = false;        // a process of the name was seen
    bool unseenTold = false;  // the sighting limit ran out unseen, and that was told
};

class Supervision {
public:
    Supervision(World& world, Sightings sightings) : m_world(world), m_sightings(sightings) {}

    // One cycle: the program's health, the command, a restart when due, and
    // the cycle's second. The reason to leave, when there is one.
    std::optional<StopReason> RunCycle(bool firstCycle);

private:
    World& m_world;
    Sightings m_sightings;
    ControlFileState m_file;
    Epoch m_epoch;
    std::uint16_t m_unhealthy = 0;

    bool CheckHealth(std::int64_t nowMs, std::int64_t wallS, const FileTimes& times);
    void NoteSighting(std::int64_t nowMs);
    void DateBeat(std::int64_t nowMs, std::int64_t wallS, const FileTimes& times);
    void TellIfUnseen(std::int64_t nowMs);
    Command PendingCommand(const FileTimes& times);
    bool DieWritten();
    void Consume(Command command);
    void AbsorbOwnChange();
    StopReason ObeyDie();
    std::optional<StopReason> ReasonToLeave();
    std::optional<StopReason> WaitSteps(int steps);
    std::optional<StopReason> AwaitVoluntaryExit();
    std::optional<StopReason> AwaitKilled();
    std::optional<StopReason> ClearTheWay(bool asked);
    std::optional<StopReason> Restart(bool asked);
    void BeginRestart(bool asked, std::int64_t nowMs);
};

// Dates this cycle's signs of life and tells whether the program is healthy.
bool Supervision::CheckHealth(std::int64_t nowMs, std::int64_t wallS, const FileTimes& times)
{
    NoteSighting(nowMs);
    DateBeat(nowMs, wallS, times);
    TellIfUnseen(nowMs);
    return nowMs - m_sightings.lastBeat < kBeatLimitMs &&
           nowMs - m_sightings.lastSeen < kSightingLimitMs;
}

void Supervision::NoteSighting(std::int64_t nowMs)
{
    const Sighting sighting = m_world.SeeWatched();
    // A look that could not be made tells nothing: the program is not aged
    // by it, since a restart then could neither find nor kill what runs.
    if (!sighting.looked) {
        m_sightings.lastSeen = nowMs;
        return;
    }
    if (sighting.pid == 0) {
        return;
    }
    m_sightings.lastSeen = nowMs;
    if (!m_epoch.seen) {
        m_epoch.seen = true;
        m_world.Seen(sighting.pid);
    }
}

// Every sign is dated on the watchdog's own clock when the watchdog sees it:
// a change of the control file's two stamps since they were last seen is a
// beat now, whatever the stamps say. A stamp ahead or behind (a file system
// whose clock lags, a wall clock set back or forward) therefore neither
// fakes nor hides a beat, and a suspended machine does not age the program.
// Only at the first look does the file's own age count, so that a file left
// stale before the start is found stale at once.
void Supervision::DateBeat(std::int64_t nowMs, std::int64_t wallS, const FileTimes& times)
{
    // Both stamps 0: the file cannot be examined; what was seen stays, so
    // that a passing failure of stat is no beat when it ends.
    if (times != FileTimes{}) {
        if (m_file.firstLook) {
            const std::int64_t later = std::max(times.modified, times.changed);
            m_sightings.lastBeat = nowMs - FileAgeS(wallS, later) * 1000;
        } else if (times != m_file.seen) {
            m_sightings.lastBeat = nowMs;
        }
        m_file.seen = times;
    }
    // Only the first cycle may date a beat by the file's own age: a file
    // that appears later was written since, on whatever clock its file
    // system keeps, and is a beat when it is seen.
    m_file.firstLook = false;
}

// Nothing of the name seen for the sighting limit since the start or the
// launch is the commonest mistake of all (a wrong name, a script that runs as
// its interpreter): said once, before the restart it leads to.
void Supervision::TellIfUnseen(std::int64_t nowMs)
{
    if (!m_epoch.seen && !m_epoch.unseenTold && nowMs - m_sightings.lastSeen >= kSightingLimitMs) {
        m_epoch.unseenTold = true;
        m_world.NotSeenInTime();
    }
}

// The command on the control file's first line, but for one the watchdog
// could not consume while the file's stamps are those it had then.
Command Supervision::PendingCommand(const FileTimes& times)
{
    const Command command = CommandOf(m_world.ControlFileFirstLine());
    if (command != Command::none && command == m_file.unconsumed && times == m_file.unconsumedAt) {
        return Command::none;
    }
    return command;
}

// Whether "die" is pending, looked for while a restart waits.
bool Supervision::DieWritten()
{
    if (CommandOf(m_world.ControlFileFirstLine()) != Command::die) {
        return false;
    }
    return m_file.unconsumed != Command::die || m_world.ControlFileTimes() != m_file.unconsumedAt;
}

// Empties the file, so that the command is obeyed once. A command that stays
// (a file of another user, a read-only mount) is remembered with the file's
// stamps and said. A file that does not answer may or may not
// have been emptied: the command is remembered with the stamps last seen, so
// that it is not obeyed again when the file answers unchanged. The result of
// the emptying itself decides, not a second look at the file, which a
// program writing the command again at once would fool.
void Supervision::Consume(Command command)
{
    if (m_world.TruncateControlFile()) {
        m_file.unconsumed = Command::none;
        AbsorbOwnChange();
        return;
    }
    const FileTimes times = m_world.ControlFileTimes();
    m_file.unconsumed = command;
    if (times == FileTimes{}) {
        m_file.unconsumedAt = m_file.seen;
        return;
    }
    m_file.unconsumedAt = times;
    // The stamps the command left are no sign of life, emptied or not: seen
    // first after a launch, they would pass for the new instance's beat.
    m_file.seen = times;
    m_world.CommandNotConsumed(TextOf(command));
}

// The watchdog's own change of the file (emptied, or created) is no sign of
// the program's life: its stamps are taken as seen.
void Supervision::AbsorbOwnChange()
{
    const FileTimes times = m_world.ControlFileTimes();
    if (times != FileTimes{}) {
        m_file.seen = times;
    }
}

// Leaves on "die". The lock goes first: a program that writes "die" and
// starts a new watchdog at once may start it just after the file was
// emptied, and a new watchdog that found the file empty and the lock still
// held would leave the program to this one, which is leaving too.
StopReason Supervision::ObeyDie()
{
    m_world.ReleaseLock();
    Consume(Command::die);
    return StopReason::die;
}

// Why this watchdog must leave now, if it must: another watchdog holds the
// lock (the file is left as it is, so that a "die" in it reaches that one),
// or "die" was written (consumed here, as in a cycle). Looked at wherever the
// restart waits and right before the launch.
std::optional<StopReason> Supervision::ReasonToLeave()
{
    if (m_world.KeepLock() != LockState::held) {
        return StopReason::anotherWatchdog;
    }
    if (DieWritten()) {
        return ObeyDie();
    }
    return std::nullopt;
}

// Waits the given number of steps, looking after each one whether to leave.
std::optional<StopReason> Supervision::WaitSteps(int steps)
{
    for (int step = 0; step < steps; ++step) {
        m_world.SleepMs(kWaitStepMs);
        if (const auto reason = ReasonToLeave()) {
            return reason;
        }
    }
    return std::nullopt;
}

// A program asked to restart gets up to 50 s to leave by itself; it is looked
// for every 5 s.
std::optional<StopReason> Supervision::AwaitVoluntaryExit()
{
    for (int looks = 0; m_world.SeeWatched().pid != 0 && looks < kVoluntaryExitLooks; ++looks) {
        if (const auto reason = WaitSteps(kVoluntaryExitLookSteps)) {
            return reason;
        }
    }
    return std::nullopt;
}

// Awaits the killed generation under one deadline, in steps of at most a
// second after each of which "die" and the lock are looked at, the step in
// which the generation ended too: the pause's first second follows, and a
// "die" written in that step would otherwise wait up to two seconds. What
// outlives the deadline (a process SIGKILL does not end) is left to the
// kernel.
std::optional<StopReason> Supervision::AwaitKilled()
{
    const std::int64_t deadline = m_world.MonotonicMs() + kKillDeadlineMs;
    for (;;) {
        const std::int64_t left = deadline - m_world.MonotonicMs();
        if (left <= 0) {
            return std::nullopt;
        }
        const auto step = static_cast<unsigned long>(std::min<std::int64_t>(left, kWaitStepMs));
        const bool ended = m_world.AwaitGenerationEnd(step);
        if (const auto reason = ReasonToLeave()) {
            return reason;
        }
        if (ended) {
            return std::nullopt;
        }
    }
}

// Makes way for the new instance: an asked restart empties the file, so that
// the command is obeyed once; a restart for a program found unhealthy
// leaves an existing file (a log, perhaps, the very record of the hang) as
// it is, and creates an absent one for the new instance to touch. A "die"
// written meanwhile, and a newer watchdog, are looked for first, so that
// neither a "die" nor a command meant for that watchdog is emptied away and
// nothing is killed that is no longer this watchdog's to kill (the last look
// at the lock may be a stop of the watchdog ago). Then the whole generation
// is killed and awaited, and after a delivered kill the pause follows.
std::optional<StopReason> Supervision::ClearTheWay(bool asked)
{
    if (asked) {
        if (const auto reason = AwaitVoluntaryExit()) {
            return reason;
        }
    }
    if (const auto reason = ReasonToLeave()) {
        return reason;
    }
    if (asked) {
        Consume(Command::restart);
    } else {
        m_world.CreateControlFileIfAbsent();
        AbsorbOwnChange();
    }
    // A program that was not there, or could not be signalled, left nothing
    // behind to wait for.
    if (m_world.KillGeneration() == 0) {
        return std::nullopt;
    }
    if (const auto reason = AwaitKilled()) {
        return reason;
    }
    return WaitSteps(kPauseAfterKillSteps);
}

// Brings the watched program back and gives the new instance the grace of a
// fresh start, counted from its launch however long the restart took.
// Returns the reason to leave, with nothing launched, when this watchdog is
// to leave instead.
std::optional<StopReason> Supervision::Restart(bool asked)
{
    if (const auto reason = ClearTheWay(asked)) {
        return reason;
    }
    // The kill and the pause take seconds, in which another watchdog may have
    // taken the lock or "die" may have been written: either one means no
    // launch, or a second instance would run beside that watchdog's, or
    // beyond the user's wish.
    if (const auto reason = ReasonToLeave()) {
        return reason;
    }
    m_world.LaunchWatched();
    m_sightings.lastBeat = m_world.MonotonicMs();
    m_sightings.lastSeen = m_sightings.lastBeat;
    m_epoch = Epoch{};
    return std::nullopt;
}

// Tells why the restart begins: "restart" was written, or nothing of the
// name was seen for the sighting limit, or else the file stayed unchanged.
void Supervision::BeginRestart(bool asked, std::int64_t nowMs)
{
    RestartReason reason = RestartReason::hang;
    if (asked) {
        reason = RestartReason::asked;
    } else if (nowMs - m_sightings.lastSeen >= kSightingLimitMs) {
        reason = RestartReason::gone;
    }
    const std::optional<std::int64_t> sinceSeen =
        m_epoch.seen ? std::optional(WholeSecondsBetween(m_sightings.lastSeen, nowMs))
                     : std::nullopt;
    m_world.RestartBegins(reason, sinceSeen, WholeSecondsBetween(m_sightings.lastBeat, nowMs));
}

std::optional<StopReason> Supervision::RunCycle(bool firstCycle)
{
    const std::int64_t nowMs = m_world.MonotonicMs();
    // The file's age at the first look is reckoned on the wall clock at the
    // same instant as the cycle's own time: read later (after the lookup), a
    // stop of the watchdog in between would age the file by the stop.
    const std::int64_t wallS = m_file.firstLook ? m_world.WallSeconds() : 0;
    const FileTimes times = m_world.ControlFileTimes();
    if (CheckHealth(nowMs, wallS, times)) {
        m_unhealthy = 0;
    } else {
        ++m_unhealthy;
    }

    const Command command = PendingCommand(times);
    if (command == Command::die) {
        if (!firstCycle) {
            return ObeyDie();
        }
        // The file may still hold the "die" that ended the previous
        // watchdog; a new one consumes it and stays.
        Consume(Command::die);
    }
    const bool asked = command == Command::restart;
    if (asked || m_unhealthy == kUnhealthyCyclesToRestart) {
        BeginRestart(asked, nowMs);
        if (const auto reason = Restart(asked)) {
            return reason;
        }
        m_unhealthy = 0;
    }
    // Every cycle takes its second, the one after a restart too: nothing the
    // file holds can make restarts follow each other without a pause.
    m_world.SleepMs(kCycleSleepMs);
    return std::nullopt;
}

}  // namespace

int Supervise(World& world, Sightings sightings, const bool& stopRequested)
{
    Supervision supervision(world, sightings);
    bool firstCycle = true;
    while (!stopRequested) {
        if (const auto reason = supervision.RunCycle(firstCycle)) {
            world.Stopped(*reason);
            break;
        }
        firstCycle = false;
        // Another watchdog took the lock meanwhile: it supervises now. A
        // watchdog that is to stop anyway need not look.
        if (!stopRequested && world.KeepLock() != LockState::held) {
            world.Stopped(StopReason::anotherWatchdog);
            break;
        }
    }
    return 0;
}
