#include "app/supervision.h"

#include <algorithm>

namespace {

// The watched program is alive while it changed the control file less than
// this many seconds ago...
constexpr std::int64_t kBeatLimit = 61;
// ...and a process of its name was seen less than this many seconds ago.
constexpr std::int64_t kSightingLimit = 16;
// Unhealthy cycles in a row that make a restart.
constexpr std::uint16_t kUnhealthyCyclesToRestart = 5;
constexpr unsigned long kCycleSleepMs = 1000;
// One step of the wait for a voluntary exit, and the pause after a kill.
constexpr unsigned long kRestartStepMs = 5000;
constexpr int kVoluntaryExitSteps = 10;

constexpr const char* kDie = "die";
constexpr const char* kRestart = "restart";

bool DieWritten(World& world)
{
    return world.ControlFileFirstLine() == kDie;
}

// A program asked to restart gets up to ten steps to leave by itself.
// Returns false as soon as "die" is found: the user may stop the watchdog
// during the wait as in any cycle. The last look comes after the last
// lookup, right before the restart would empty the file and with it the
// command.
bool AwaitVoluntaryExit(World& world)
{
    for (int tries = 0;; ++tries) {
        const bool gone = world.FindWatched(FindMode::find) == 0;
        if (DieWritten(world)) {
            return false;
        }
        if (gone || tries == kVoluntaryExitSteps) {
            return true;
        }
        world.SleepMs(kRestartStepMs);
    }
}

// Brings the watched program back and gives the new instance the grace
// period of a fresh start, counted from the start of this cycle. Returns
// false, with nothing launched, when this watchdog is to leave: "die" was
// written before the restart could empty the file (then the file is emptied
// and nothing is killed either), or another watchdog took the lock.
bool Restart(World& world, bool asked, std::int64_t now, Sightings& sightings,
             std::uint16_t& unhealthy)
{
    const bool goOn = asked ? AwaitVoluntaryExit(world) : !DieWritten(world);
    world.TruncateControlFile();
    if (!goOn) {
        return false;
    }
    if (world.FindWatched(FindMode::kill) > 0) {
        world.SleepMs(kRestartStepMs);
    }
    // The waits above take seconds, in which another watchdog may have taken
    // the lock (its file was removed): that one supervises, and launches.
    if (world.KeepLock() != LockState::held) {
        return false;
    }
    world.LaunchWatched();
    sightings.lastBeat = now;
    sightings.lastSeen = now;
    unhealthy = 0;
    return true;
}

// Takes this cycle's signs of life and tells whether the program is healthy.
// A heartbeat is a change of the control file's two time stamps since the
// cycle before: a stamp that merely stays ahead of the clock (set so, or
// left so when the clock went back) is no sign of life beyond the cycle that
// first saw it.
bool CheckHealth(World& world, std::int64_t now, Sightings& sightings, FileTimes& seen)
{
    const FileTimes times = world.ControlFileTimes();
    if (world.FindWatched(FindMode::find) != 0) {
        sightings.lastSeen = now;
    }
    const std::int64_t later = std::max(times.modified, times.changed);
    if (later != 0 && times != seen) {
        // A stamp older than the last beat still counts, so that a file left
        // stale before the start is found stale at the first cycle.
        sightings.lastBeat = std::min(later, now);
    }
    seen = times;
    // After the clock went back, signs of life dated later than now would
    // keep the program healthy for as long as the step was.
    sightings.lastBeat = std::min(sightings.lastBeat, now);
    sightings.lastSeen = std::min(sightings.lastSeen, now);
    return now - sightings.lastBeat < kBeatLimit && now - sightings.lastSeen < kSightingLimit;
}

}  // namespace

int Supervise(World& world, Sightings sightings, const bool& stopRequested)
{
    bool firstCycle = true;
    std::uint16_t unhealthy = 0;
    // None yet: the first cycle takes whatever the file shows as a beat.
    FileTimes seen;
    while (!stopRequested) {
        const std::int64_t now = world.WallSeconds();
        if (CheckHealth(world, now, sightings, seen)) {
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
                break;
            }
        }
        if (command == kRestart || unhealthy == kUnhealthyCyclesToRestart) {
            if (!Restart(world, command == kRestart, now, sightings, unhealthy)) {
                break;
            }
        } else {
            world.SleepMs(kCycleSleepMs);
        }
        firstCycle = false;
        // Another watchdog took the lock meanwhile: it supervises now.
        if (!stopRequested && world.KeepLock() != LockState::held) {
            break;
        }
    }
    return 0;
}
