#include "app/supervision.h"

#include <algorithm>
#include <optional>

namespace {

// The watched program is alive while the last change of the control file was
// seen less than this long ago...
constexpr std::int64_t kBeatLimitMs = 61'000;
// ...and a process of its name was seen less than this long ago.
constexpr std::int64_t kSightingLimitMs = 16'000;
// Unhealthy cycles in a row that make a restart.
constexpr std::uint16_t kUnhealthyCyclesToRestart = 5;
constexpr unsigned long kCycleSleepMs = 1000;
// The restart waits in steps this long, so that a "die" or a newer watchdog
// is seen within a second whatever the restart is waiting for.
constexpr unsigned long kWaitStepMs = 1000;
// A program asked to restart is looked for every this many steps...
constexpr int kVoluntaryExitLookSteps = 5;
// ...this many times after the first look (50 s in all) before it is killed.
constexpr int kVoluntaryExitLooks = 10;
// The pause after a kill, for whatever the killed program left behind
// (sockets, a lock of its own) to be released before the launch.
constexpr int kPauseAfterKillSteps = 5;
// A file older than this is as stale as one of any greater age; the bound
// keeps the age, in milliseconds, far from the ends of the type.
constexpr std::uint64_t kLongestFileAgeS = 100ULL * 366 * 24 * 3600;

constexpr const char* kDie = "die";
constexpr const char* kRestart = "restart";

bool DieWritten(World& world)
{
    return world.ControlFileFirstLine() == kDie;
}

// A lock not held is one that a newer watchdog holds.
StopReason StopReasonOf(LockState /*lock*/)
{
    return StopReason::anotherWatchdog;
}

// Why this watchdog must leave now, if it must: a newer watchdog holds the
// lock (the file is left as it is, so that a "die" in it reaches that one),
// or "die" was written (consumed here, as in a cycle). Looked at wherever the
// restart waits and right before the launch.
std::optional<StopReason> ReasonToLeave(World& world)
{
    const LockState lock = world.KeepLock();
    if (lock != LockState::held) {
        return StopReasonOf(lock);
    }
    if (DieWritten(world)) {
        world.TruncateControlFile();
        return StopReason::die;
    }
    return std::nullopt;
}

// Waits the given number of steps, looking after each one whether to leave.
std::optional<StopReason> WaitSteps(World& world, int steps)
{
    for (int step = 0; step < steps; ++step) {
        world.SleepMs(kWaitStepMs);
        if (const auto reason = ReasonToLeave(world)) {
            return reason;
        }
    }
    return std::nullopt;
}

// A program asked to restart gets up to 50 s to leave by itself; it is looked
// for every 5 s.
std::optional<StopReason> AwaitVoluntaryExit(World& world)
{
    for (int looks = 0; world.FindWatched(FindMode::find) != 0 && looks < kVoluntaryExitLooks;
         ++looks) {
        if (const auto reason = WaitSteps(world, kVoluntaryExitLookSteps)) {
            return reason;
        }
    }
    return std::nullopt;
}

// Makes way for the new instance: an asked restart empties the file, so that
// the command is not obeyed twice; a restart for a program found unhealthy
// leaves an existing file (a log, perhaps, the very record of the hang) as
// it is, and creates an absent one for the new instance to touch. A "die"
// written meanwhile is looked for first, so that it is never emptied away
// and nothing is killed for it.
std::optional<StopReason> ClearTheWay(World& world, bool asked)
{
    if (asked) {
        if (const auto reason = AwaitVoluntaryExit(world)) {
            return reason;
        }
    }
    if (DieWritten(world)) {
        world.TruncateControlFile();
        return StopReason::die;
    }
    if (asked) {
        world.TruncateControlFile();
    } else {
        world.CreateControlFileIfAbsent();
    }
    // A program that was not there, or could not be signalled, left nothing
    // behind to wait for.
    if (world.FindWatched(FindMode::kill) != 0) {
        return WaitSteps(world, kPauseAfterKillSteps);
    }
    return std::nullopt;
}

// Brings the watched program back and gives the new instance the grace of a
// fresh start, counted from its launch however long the restart took.
// Returns the reason to leave, with nothing launched, when this watchdog is
// to leave instead.
std::optional<StopReason> Restart(World& world, bool asked, Sightings& sightings)
{
    if (const auto reason = ClearTheWay(world, asked)) {
        return reason;
    }
    // The kill and the pause take seconds, in which a newer watchdog may have
    // taken the lock or "die" may have been written: either one means no
    // launch, or a second instance would run beside that watchdog's, or
    // beyond the user's wish.
    if (const auto reason = ReasonToLeave(world)) {
        return reason;
    }
    world.LaunchWatched();
    sightings.lastBeat = world.MonotonicMs();
    sightings.lastSeen = sightings.lastBeat;
    return std::nullopt;
}

// Whole seconds from one monotonic time to a later one.
std::int64_t WholeSecondsBetween(std::int64_t earlierMs, std::int64_t laterMs)
{
    return (laterMs - earlierMs) / 1000;
}

// Why a restart begins, for the record.
RestartReason ReasonForRestart(bool asked, std::int64_t nowMs, const Sightings& sightings)
{
    if (asked) {
        return RestartReason::asked;
    }
    return nowMs - sightings.lastSeen >= kSightingLimitMs ? RestartReason::gone
                                                          : RestartReason::hang;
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
struct Heartbeat {
    bool firstLook = true;
    FileTimes seen;  // the stamps the last look that found the file saw
};

// Dates this cycle's signs of life and tells whether the program is healthy.
// Every sign is dated on the watchdog's own clock when the watchdog sees it:
// a change of the control file's two stamps since they were last seen is a
// beat now, whatever the stamps say. A stamp ahead or behind (a file system
// whose clock lags, a wall clock set back or forward) therefore neither
// fakes nor hides a beat, and a suspended machine does not age the program.
// Only at the first look does the file's own age count, so that a file left
// stale before the start is found stale at once.
bool CheckHealth(World& world, std::int64_t nowMs, Sightings& sightings, Heartbeat& heartbeat)
{
    const FileTimes times = world.ControlFileTimes();
    if (world.FindWatched(FindMode::find) != 0) {
        sightings.lastSeen = nowMs;
    }
    // Both stamps 0: the file cannot be examined; what was seen stays, so
    // that a passing failure of stat is no beat when it ends.
    if (times != FileTimes{}) {
        if (heartbeat.firstLook) {
            const std::int64_t later = std::max(times.modified, times.changed);
            sightings.lastBeat = nowMs - FileAgeS(world.WallSeconds(), later) * 1000;
        } else if (times != heartbeat.seen) {
            sightings.lastBeat = nowMs;
        }
        heartbeat.seen = times;
    }
    // Only the first cycle may date a beat by the file's own age: a file
    // that appears later was written since, on whatever clock its file
    // system keeps, and is a beat when it is seen.
    heartbeat.firstLook = false;
    return nowMs - sightings.lastBeat < kBeatLimitMs &&
           nowMs - sightings.lastSeen < kSightingLimitMs;
}

}  // namespace

int Supervise(World& world, Sightings sightings, const bool& stopRequested)
{
    bool firstCycle = true;
    std::uint16_t unhealthy = 0;
    Heartbeat heartbeat;
    while (!stopRequested) {
        const std::int64_t nowMs = world.MonotonicMs();
        if (CheckHealth(world, nowMs, sightings, heartbeat)) {
            unhealthy = 0;
        } else {
            ++unhealthy;
        }

        const wxString command = world.ControlFileFirstLine();
        if (command == kDie) {
            world.TruncateControlFile();
            // The file may still hold the "die" that ended the previous
            // watchdog; a new one consumes it and stays.
            if (!firstCycle) {
                world.Stopped(StopReason::die);
                break;
            }
        }
        const bool asked = command == kRestart;
        if (asked || unhealthy == kUnhealthyCyclesToRestart) {
            world.RestartBegins(ReasonForRestart(asked, nowMs, sightings),
                                WholeSecondsBetween(sightings.lastSeen, nowMs),
                                WholeSecondsBetween(sightings.lastBeat, nowMs));
            if (const auto reason = Restart(world, asked, sightings)) {
                world.Stopped(*reason);
                break;
            }
            unhealthy = 0;
        } else {
            world.SleepMs(kCycleSleepMs);
        }
        firstCycle = false;
        // A newer watchdog took the lock meanwhile: it supervises now. A
        // watchdog that is to stop anyway need not look.
        const LockState lock = stopRequested ? LockState::held : world.KeepLock();
        if (lock != LockState::held) {
            world.Stopped(StopReasonOf(lock));
            break;
        }
    }
    return 0;
}
