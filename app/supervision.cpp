#include "app/supervision.h"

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

// A program asked to restart gets up to ten steps to leave by itself.
void AwaitVoluntaryExit(World& world)
{
    for (int tries = 0; world.FindWatched(FindMode::find) != 0 && tries < kVoluntaryExitSteps;
         ++tries) {
        world.SleepMs(kRestartStepMs);
    }
}

// Brings the watched program back and gives the new instance the grace
// period of a fresh start, counted from the start of this cycle.
void Restart(World& world, bool asked, std::int64_t now, Sightings& sightings,
             std::uint16_t& unhealthy)
{
    if (asked) {
        AwaitVoluntaryExit(world);
    }
    world.TruncateControlFile();
    if (world.FindWatched(FindMode::kill) > 0) {
        world.SleepMs(kRestartStepMs);
    }
    // The waits above take seconds, in which another watchdog may have taken
    // the lock (its file was removed): that one supervises, and launches.
    if (!world.KeepLock()) {
        return;
    }
    world.LaunchWatched();
    sightings.lastBeat = now;
    sightings.lastSeen = now;
    unhealthy = 0;
}

// Takes this cycle's signs of life and tells whether the program is healthy.
bool CheckHealth(World& world, std::int64_t now, Sightings& sightings)
{
    std::int64_t changeTime = world.ControlFileChangeTime();
    if (world.FindWatched(FindMode::find) != 0) {
        sightings.lastSeen = now;
    }
    if (changeTime != 0) {
        sightings.lastBeat = changeTime;
    } else {
        changeTime = sightings.lastBeat;
    }
    // Signed differences: a time stamp in the future counts as fresh.
    return now - changeTime < kBeatLimit && now - sightings.lastSeen < kSightingLimit;
}

}  // namespace

int Supervise(World& world, Sightings sightings, const bool& stopRequested)
{
    bool firstCycle = true;
    std::uint16_t unhealthy = 0;
    for (;;) {
        const std::int64_t now = world.Now();
        if (CheckHealth(world, now, sightings)) {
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
            Restart(world, command == kRestart, now, sightings, unhealthy);
        } else {
            world.SleepMs(kCycleSleepMs);
        }

        firstCycle = false;
        if (stopRequested || !world.KeepLock()) {
            break;
        }
    }
    return 0;
}
