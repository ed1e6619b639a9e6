// The supervision cycle and the restart procedure against a scripted world:
// a clock that moves only when the loop sleeps (or a kill waits), a control
// file and a watched process whose behaviour each test writes down, and a log
// of what the loop did, cycle by cycle.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "app/supervision.h"
#include "app/system_world.h"
#include "support/test_support.h"

namespace {

// Wall-clock second at which the watchdog started (its OnInit time).
constexpr std::int64_t kStart = 1'700'000'000;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kWatchedPid = 4242;

class FakeWorld final : public World {
public:
    // --- the script ---
    // The control file's change time as stat would report it at a second.
    std::function<std::int64_t(std::int64_t)> changeTime = [](std::int64_t now) { return now; };
    // The first line of the control file; consumed by a truncation.
    wxString firstLine;
    // Lines the watched program writes just before the given cycle begins.
    std::map<int, wxString> writesBeforeCycle;
    // Whether a process of the watched name runs, and when it leaves by itself.
    bool running = true;
    std::int64_t leavesAt = kNever;
    // Whether a launched program shows up in the process table.
    bool launchShowsUp = true;
    // How long a kill waits for its victim to vanish.
    std::int64_t killWaitMs = 0;
    // The loop is asked to stop during this cycle.
    int stopInCycle = 200;
    // From this cycle on another watchdog holds the lock.
    int lockLostInCycle = 1000;
    bool stopRequested = false;

    // --- the application's record, as OnInit sets it ---
    std::int64_t lastBeat = kStart;
    std::int64_t lastSeen = kStart;

    // --- what the loop did ---
    struct Event {
        int cycle;
        std::string what;
    };
    std::vector<Event> log;
    std::vector<std::int64_t> cycleStartMs;  // index 0 is cycle 1

    int Run()
    {
        return Supervise(*this, Sightings{lastBeat, lastSeen}, stopRequested);
    }

    [[nodiscard]] int Cycles() const
    {
        return static_cast<int>(cycleStartMs.size());
    }

    // What happened in a cycle (counted from 1), in order.
    [[nodiscard]] std::vector<std::string> EventsOf(int cycle) const
    {
        std::vector<std::string> events;
        for (const Event& event : log) {
            if (event.cycle == cycle) {
                events.push_back(event.what);
            }
        }
        return events;
    }

    // The first cycle in which an event happened, or 0.
    [[nodiscard]] int FirstCycleWith(const std::string& what) const
    {
        for (const Event& event : log) {
            if (event.what == what) {
                return event.cycle;
            }
        }
        return 0;
    }

    // Seconds since the watchdog's start at which a cycle began.
    [[nodiscard]] std::int64_t StartOf(int cycle) const
    {
        return (cycleStartMs.at(static_cast<std::size_t>(cycle - 1)) - kStart * 1000) / 1000;
    }

    [[nodiscard]] std::int64_t ElapsedMs() const
    {
        return clockMs_ - kStart * 1000;
    }

    // --- World ---
    std::int64_t Now() override
    {
        cycleStartMs.push_back(clockMs_);
        const auto write = writesBeforeCycle.find(Cycles());
        if (write != writesBeforeCycle.end()) {
            firstLine = write->second;
        }
        if (Cycles() >= stopInCycle) {
            stopRequested = true;
        }
        return Seconds();
    }

    void SleepMs(unsigned long milliseconds) override
    {
        Record("sleep " + std::to_string(milliseconds));
        clockMs_ += static_cast<std::int64_t>(milliseconds);
    }

    std::int64_t ControlFileChangeTime() override
    {
        return changeTime(Seconds());
    }

    wxString ControlFileFirstLine() override
    {
        return firstLine;
    }

    void TruncateControlFile() override
    {
        Record("truncate");
        firstLine.clear();
    }

    std::int64_t FindWatched(FindMode mode) override
    {
        const bool present = running && Seconds() < leavesAt;
        if (mode == FindMode::find) {
            Record(present ? "find" : "find none");
            return present ? kWatchedPid : 0;
        }
        Record(present ? "kill" : "kill none");
        running = false;
        if (!present) {
            return 0;
        }
        clockMs_ += killWaitMs;
        return kWatchedPid;
    }

    void LaunchWatched() override
    {
        Record("launch");
        running = launchShowsUp;
        leavesAt = kNever;
    }

    bool KeepLock() override
    {
        if (Cycles() < lockLostInCycle) {
            return true;
        }
        Record("lock lost");
        return false;
    }

private:
    std::int64_t clockMs_ = kStart * 1000;

    [[nodiscard]] std::int64_t Seconds() const
    {
        return clockMs_ / 1000;
    }

    void Record(const std::string& what)
    {
        log.push_back(Event{Cycles(), what});
    }
};

using Events = std::vector<std::string>;

std::vector<int> LaunchCycles(const FakeWorld& world)
{
    std::vector<int> cycles;
    for (const FakeWorld::Event& event : world.log) {
        if (event.what == "launch") {
            cycles.push_back(event.cycle);
        }
    }
    return cycles;
}

TEST(Supervise, HealthyCyclesEachSleepOneSecondUntilStopRequested)
{
    FakeWorld world;
    world.stopInCycle = 4;
    EXPECT_EQ(world.Run(), 0);
    ASSERT_EQ(world.Cycles(), 4);
    for (int cycle = 1; cycle <= 4; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_EQ(world.StartOf(cycle), cycle - 1);
        EXPECT_EQ(world.EventsOf(cycle), (Events{"find", "sleep 1000"}));
    }
}

TEST(Supervise, StopRequestedBeforeTheStartStillRunsOneCycle)
{
    FakeWorld world;
    world.stopRequested = true;
    EXPECT_EQ(world.Run(), 0);
    EXPECT_EQ(world.Cycles(), 1);
}

// The fifth unhealthy cycle in a row restarts; the table gives the second
// (after the start) at which that cycle begins, or -1 for no restart.
struct HealthCase {
    const char* name;
    std::function<std::int64_t(std::int64_t)> changeTime;
    bool running;
    std::int64_t leavesAt;
    std::int64_t restartSecond;
};

TEST(Supervise, RestartsOnTheFifthUnhealthyCycleInARow)
{
    const auto fresh = [](std::int64_t now) { return now; };
    const std::vector<HealthCase> cases = {
        {"all well", fresh, true, kNever, -1},
        {"beat 60 s old at every cycle", [](std::int64_t now) { return now - 60; }, true, kNever,
         -1},
        // Unhealthy from the second cycle (61 s old) on: cycles 2..6.
        {"beat stopped 60 s before the start", [](std::int64_t) { return kStart - 60; }, true,
         kNever, 5},
        // Older than the start: the first cycle is already unhealthy.
        {"beat stopped 61 s before the start", [](std::int64_t) { return kStart - 61; }, true,
         kNever, 4},
        {"beat stopped at the start", [](std::int64_t) { return kStart; }, true, kNever, 65},
        // No change time at all: the start time stays the last beat.
        {"change time 0", [](std::int64_t) { return std::int64_t{0}; }, true, kNever, 65},
        {"change time in the future", [](std::int64_t now) { return now + 3600; }, true, kNever,
         -1},
        // Last seen at the start: unhealthy from 16 s on, the fifth at 20 s.
        {"process never there", fresh, false, kNever, 20},
        // Last seen at 9 s: unhealthy from 25 s on.
        {"process leaves at 10 s", fresh, true, kStart + 10, 29},
    };
    for (const HealthCase& test : cases) {
        SCOPED_TRACE(test.name);
        FakeWorld world;
        world.changeTime = test.changeTime;
        world.running = test.running;
        world.leavesAt = test.leavesAt;
        world.stopInCycle = 80;
        world.Run();
        const int restart = world.FirstCycleWith("launch");
        EXPECT_EQ(restart == 0 ? -1 : world.StartOf(restart), test.restartSecond);
    }
}

TEST(Supervise, AHealthyCycleStartsTheUnhealthyCountAfresh)
{
    FakeWorld world;
    // Stale at the first four cycles (seconds 0..3), fresh at the fifth,
    // stale from then on.
    world.changeTime = [](std::int64_t now) { return now == kStart + 4 ? now : now - 61; };
    world.stopInCycle = 12;
    world.Run();
    EXPECT_EQ(world.FirstCycleWith("launch"), 10);
}

TEST(Supervise, DieIsConsumedButNotObeyedInTheFirstCycle)
{
    FakeWorld world;
    world.firstLine = "die";
    world.stopInCycle = 3;
    EXPECT_EQ(world.Run(), 0);
    EXPECT_EQ(world.Cycles(), 3);
    EXPECT_EQ(world.EventsOf(1), (Events{"find", "truncate", "sleep 1000"}));
    EXPECT_EQ(world.EventsOf(2), (Events{"find", "sleep 1000"}));
}

TEST(Supervise, DieInALaterCycleEndsAtOnceEvenWhenARestartIsDue)
{
    FakeWorld world;
    world.running = false;
    world.changeTime = [](std::int64_t now) { return now - 100; };
    // The fifth unhealthy cycle would restart.
    world.writesBeforeCycle[5] = "die";
    EXPECT_EQ(world.Run(), 0);
    EXPECT_EQ(world.Cycles(), 5);
    EXPECT_EQ(world.EventsOf(5), (Events{"find none", "truncate"}));
    EXPECT_EQ(world.FirstCycleWith("launch"), 0);
}

TEST(Supervise, LinesThatOnlyResembleACommandAreIgnored)
{
    for (const char* line : {"Die", "die ", " die", "DIE", "Restart", "restart ", "restar"}) {
        SCOPED_TRACE(line);
        FakeWorld world;
        world.writesBeforeCycle[2] = line;
        world.stopInCycle = 3;
        world.Run();
        EXPECT_EQ(world.Cycles(), 3);
        EXPECT_EQ(world.EventsOf(2), (Events{"find", "sleep 1000"}));
    }
}

// A restart cycle's events after its own lookup, and when the next cycle
// begins.
struct RestartCase {
    const char* name;
    bool running;
    std::int64_t leavesAt;
    Events restart;
    std::int64_t nextCycleMs;
};

TEST(Supervise, RestartCommandObeyedInTheFirstCycle)
{
    const Events tenWaits = [] {
        Events events;
        for (int step = 0; step < 10; ++step) {
            events.insert(events.end(), {"find", "sleep 5000"});
        }
        return events;
    }();
    Events stays = tenWaits;
    stays.insert(stays.end(), {"find", "truncate", "kill", "sleep 5000", "launch"});

    const std::vector<RestartCase> cases = {
        {"already gone", false, kNever, {"find none", "truncate", "kill none", "launch"}, 0},
        {"leaves after two waits",
         true,
         kStart + 10,
         {"find", "sleep 5000", "find", "sleep 5000", "find none", "truncate", "kill none",
          "launch"},
         10'000},
        {"stays", true, kNever, stays, 55'000 + 2'000},
    };
    for (const RestartCase& test : cases) {
        SCOPED_TRACE(test.name);
        FakeWorld world;
        world.firstLine = "restart";
        world.running = test.running;
        world.leavesAt = test.leavesAt;
        world.killWaitMs = 2'000;
        world.stopInCycle = 2;
        world.Run();
        Events expected = {test.running ? "find" : "find none"};
        expected.insert(expected.end(), test.restart.begin(), test.restart.end());
        EXPECT_EQ(world.EventsOf(1), expected);
        EXPECT_EQ(world.cycleStartMs.at(1) - kStart * 1000, test.nextCycleMs);
        EXPECT_EQ(world.firstLine, "");
    }
}

TEST(Supervise, RestartAfterUnhealthyCyclesDoesNotWaitForAVoluntaryExit)
{
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "still running" : "gone");
        FakeWorld world;
        world.running = running;
        world.changeTime = [](std::int64_t now) { return now - 61; };
        world.stopInCycle = 5;
        world.Run();
        const Events expected = running ? Events{"find", "truncate", "kill", "sleep 5000", "launch"}
                                        : Events{"find none", "truncate", "kill none", "launch"};
        EXPECT_EQ(world.EventsOf(5), expected);
    }
}

TEST(Supervise, RestartDatesBothSignsOfLifeToTheStartOfItsCycle)
{
    FakeWorld world;
    world.writesBeforeCycle[3] = "restart";
    world.changeTime = [](std::int64_t now) { return now - 30; };
    world.killWaitMs = 3'000;
    world.stopInCycle = 3;
    world.Run();
    ASSERT_EQ(world.FirstCycleWith("launch"), 3);
    EXPECT_GE(world.ElapsedMs(), 60'000);
    EXPECT_EQ(world.lastBeat, kStart + world.StartOf(3));
    EXPECT_EQ(world.lastSeen, kStart + world.StartOf(3));
}

TEST(Supervise, ARestartLongerThanTheSightingLimitNeedsTheNewProcessAtOnce)
{
    for (const bool showsUp : {true, false}) {
        SCOPED_TRACE(showsUp ? "new process found" : "new process missing");
        FakeWorld world;
        world.firstLine = "restart";
        world.launchShowsUp = showsUp;
        world.stopInCycle = 8;
        world.Run();
        // The restart took 55 s: the new process is already 55 s unseen in
        // the cycles that follow unless it is found there.
        const std::vector<int> expected = showsUp ? std::vector<int>{1} : std::vector<int>{1, 6};
        EXPECT_EQ(LaunchCycles(world), expected);
    }
}

TEST(Supervise, AFailedLaunchIsRetriedTwentySecondsAfterTheRestartBegan)
{
    FakeWorld world;
    world.running = false;
    world.launchShowsUp = false;
    world.stopInCycle = 70;
    world.Run();
    std::vector<std::int64_t> seconds;
    for (const int cycle : LaunchCycles(world)) {
        seconds.push_back(world.StartOf(cycle));
    }
    EXPECT_EQ(seconds, (std::vector<std::int64_t>{20, 40, 60}));
}

TEST(Supervise, AFileThatStaysStaleRestartsEveryFifthCycle)
{
    FakeWorld world;
    world.changeTime = [](std::int64_t now) { return now - 61; };
    world.stopInCycle = 15;
    world.Run();
    EXPECT_EQ(LaunchCycles(world), (std::vector<int>{5, 10, 15}));
}

// Another watchdog took the lock (this one's file was removed, and the
// program started again): this one leaves at the end of the cycle, and a
// restart under way launches nothing, since the other one supervises now.
TEST(Supervise, LeavesWithoutLaunchingOnceAnotherWatchdogHoldsTheLock)
{
    const struct {
        const char* name;
        wxString command;
        Events lastCycle;
    } cases[] = {
        {"a healthy cycle", "", {"find", "sleep 1000", "lock lost"}},
        {"a restart",
         "restart",
         {"find none", "find none", "truncate", "kill none", "lock lost", "lock lost"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeWorld world;
        world.running = test.command.empty();
        world.writesBeforeCycle[3] = test.command;
        world.lockLostInCycle = 3;
        EXPECT_EQ(world.Run(), 0);
        EXPECT_EQ(world.Cycles(), 3);
        EXPECT_EQ(world.EventsOf(3), test.lastCycle);
    }
}

// The first line as the real world reads it from the file.
TEST(SystemWorldControlFile, FirstLineIsTheCommandWithoutItsTerminator)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"die\n", "die"},    {"die", "die"}, {"restart\r\n", "restart"}, {"note\ndie\n", "note"},
        {"\nrestart\n", ""}, {"", ""},       {"die \n", "die "},
    };
    testing_support::TempDir dir;
    const wxString command = "unused";
    const wxString path = wxString::FromUTF8(dir.File("ctl"));
    const wxString name = "unused";
    InstanceLock lock(dir.File("lock"));
    SystemWorld world(command, path, name, LaunchContext{"wdog", 2}, lock);
    for (const auto& [content, line] : cases) {
        SCOPED_TRACE(content);
        testing_support::WriteFile(dir.File("ctl"), content);
        EXPECT_EQ(world.ControlFileFirstLine().utf8_string(), line);
    }
    world.TruncateControlFile();
    EXPECT_EQ(testing_support::ReadFile(dir.File("ctl")), "");
}

}  // namespace
