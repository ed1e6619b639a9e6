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
    // The control file's time stamps as stat would report them at a second.
    std::function<FileTimes(std::int64_t)> times = [](std::int64_t now) { return Both(now); };
    // The first line of the control file; consumed by a truncation.
    wxString firstLine;
    // Lines the watched program writes just before the given cycle begins,
    // once the clock has reached the given millisecond (since the start), and
    // right after the given reading of the first line (counted from 1).
    std::map<int, wxString> writesBeforeCycle;
    std::map<std::int64_t, wxString> writesAtMs;
    std::map<int, wxString> writesAfterRead;
    // Seconds the clock is set forward (or back) just before the given cycle.
    std::map<int, std::int64_t> clockStepBeforeCycle;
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

    // Both stamps at the same second, as any write leaves them.
    static FileTimes Both(std::int64_t second)
    {
        return FileTimes{second, second};
    }

    // --- World ---
    std::int64_t MonotonicMs() override
    {
        return clockMs_;
    }

    void CreateControlFileIfAbsent() override
    {
        Record("create");
    }

    void RestartBegins(RestartReason /*reason*/, std::int64_t /*sinceSeenS*/,
                       std::int64_t /*sinceBeatS*/) override
    {
    }

    void Stopped(StopReason /*reason*/) override {}

    std::int64_t WallSeconds() override
    {
        const auto step = clockStepBeforeCycle.find(Cycles() + 1);
        if (step != clockStepBeforeCycle.end()) {
            clockMs_ += step->second * 1000;
        }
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

    FileTimes ControlFileTimes() override
    {
        return times(Seconds());
    }

    wxString ControlFileFirstLine() override
    {
        for (auto write = writesAtMs.begin();
             write != writesAtMs.end() && write->first <= ElapsedMs();) {
            firstLine = write->second;
            write = writesAtMs.erase(write);
        }
        const wxString line = firstLine;
        const auto write = writesAfterRead.find(++reads_);
        if (write != writesAfterRead.end()) {
            firstLine = write->second;
        }
        return line;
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

    LockState KeepLock() override
    {
        if (Cycles() < lockLostInCycle) {
            return LockState::held;
        }
        Record("lock lost");
        return LockState::anotherWatchdog;
    }

private:
    std::int64_t clockMs_ = kStart * 1000;
    int reads_ = 0;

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

TEST(Supervise, StopRequestedBeforeTheStartRunsNoCycle)
{
    FakeWorld world;
    world.stopRequested = true;
    EXPECT_EQ(world.Run(), 0);
    EXPECT_EQ(world.Cycles(), 0);
    EXPECT_TRUE(world.log.empty());
}

using Times = std::function<FileTimes(std::int64_t)>;

// Both stamps at the second that `second` gives for the cycle's second.
Times BothAt(std::function<std::int64_t(std::int64_t)> second)
{
    return [second = std::move(second)](std::int64_t now) { return FakeWorld::Both(second(now)); };
}

// The fifth unhealthy cycle in a row restarts; the table gives the second
// (after the start) at which that cycle begins, or -1 for no restart.
struct HealthCase {
    const char* name;
    Times times;
    bool running;
    std::int64_t leavesAt;
    std::int64_t restartSecond;
};

TEST(Supervise, RestartsOnTheFifthUnhealthyCycleInARow)
{
    const Times fresh = BothAt([](std::int64_t now) { return now; });
    const std::vector<HealthCase> cases = {
        {"all well", fresh, true, kNever, -1},
        {"beat 60 s old at every cycle", BothAt([](std::int64_t now) { return now - 60; }), true,
         kNever, -1},
        // Unhealthy from the second cycle (61 s old) on: cycles 2..6.
        {"beat stopped 60 s before the start", BothAt([](std::int64_t) { return kStart - 60; }),
         true, kNever, 5},
        // Older than the start: the first cycle is already unhealthy.
        {"beat stopped 61 s before the start", BothAt([](std::int64_t) { return kStart - 61; }),
         true, kNever, 4},
        {"beat stopped at the start", BothAt([](std::int64_t) { return kStart; }), true, kNever,
         65},
        // No change time at all: the start time stays the last beat.
        {"change time 0", BothAt([](std::int64_t) { return std::int64_t{0}; }), true, kNever, 65},
        // Every beat moves the stamps, each time to an hour ahead.
        {"each beat an hour ahead", BothAt([](std::int64_t now) { return now + 3600; }), true,
         kNever, -1},
        {"each beat's modification time 10 min ahead",
         [](std::int64_t now) {
             return FileTimes{now + 600, now};
         },
         true, kNever, -1},
        // A stamp ahead counts once, as a beat when it is first seen.
        {"set 10 min ahead at 30 s, no beat since",
         [](std::int64_t now) {
             return now < kStart + 30 ? FakeWorld::Both(now) : FileTimes{kStart + 630, kStart + 30};
         },
         true, kNever, 95},
        {"10 min ahead since before the start",
         [](std::int64_t) {
             return FileTimes{kStart + 600, kStart - 10};
         },
         true, kNever, 65},
        // Last seen at the start: unhealthy from 16 s on, the fifth at 20 s.
        {"process never there", fresh, false, kNever, 20},
        // Last seen at 9 s: unhealthy from 25 s on.
        {"process leaves at 10 s", fresh, true, kStart + 10, 29},
    };
    for (const HealthCase& test : cases) {
        SCOPED_TRACE(test.name);
        FakeWorld world;
        world.times = test.times;
        world.running = test.running;
        world.leavesAt = test.leavesAt;
        world.stopInCycle = 120;
        world.Run();
        const int restart = world.FirstCycleWith("launch");
        EXPECT_EQ(restart == 0 ? -1 : world.StartOf(restart), test.restartSecond);
    }
}

// The clock set back or forward (a virtual machine resumed, a manual
// correction) while the program beats, or stays silent, or is gone. The
// table gives the cycle that restarts, 0 for none.
struct ClockStepCase {
    const char* name;
    std::map<int, std::int64_t> steps;  // seconds, before the given cycle
    bool beats;                         // the stamps follow the clock
    bool running;
    int restartCycle;
};

TEST(Supervise, AClockSetBackDelaysDetectionByNoMoreThanTheLimits)
{
    constexpr std::int64_t kHour = 3600;
    const std::vector<ClockStepCase> cases = {
        // The last beat, the start, lies an hour ahead of the clock after
        // the step: it counts as made at the step (cycle 11), so the cycle
        // 61 s later is the first unhealthy one.
        {"back, silent", {{11, -kHour}}, false, true, 11 + 61 + 4},
        // Likewise the last sighting: unhealthy 16 s after the step.
        {"back, gone", {{11, -kHour}}, true, false, 11 + 16 + 4},
        {"back, beating", {{11, -kHour}}, true, true, 0},
        {"back and forward again, beating", {{11, -kHour}, {41, kHour}}, true, true, 0},
        {"forward, beating", {{11, kHour}}, true, true, 0},
        // Forward, the last beat is an hour old at once.
        {"forward, silent", {{11, kHour}}, false, true, 11 + 4},
    };
    for (const ClockStepCase& test : cases) {
        SCOPED_TRACE(test.name);
        FakeWorld world;
        world.clockStepBeforeCycle = test.steps;
        if (!test.beats) {
            world.times = BothAt([](std::int64_t) { return kStart; });
        }
        world.running = test.running;
        world.stopInCycle = 100;
        world.Run();
        EXPECT_EQ(world.FirstCycleWith("launch"), test.restartCycle);
    }
}

TEST(Supervise, AHealthyCycleStartsTheUnhealthyCountAfresh)
{
    FakeWorld world;
    // Stale at the first four cycles (seconds 0..3), fresh at the fifth,
    // stale from then on.
    world.times = BothAt([](std::int64_t now) { return now == kStart + 4 ? now : now - 61; });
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
    world.times = BothAt([](std::int64_t now) { return now - 100; });
    // The fifth unhealthy cycle would restart.
    world.writesBeforeCycle[5] = "die";
    EXPECT_EQ(world.Run(), 0);
    EXPECT_EQ(world.Cycles(), 5);
    EXPECT_EQ(world.EventsOf(5), (Events{"find none", "truncate"}));
    EXPECT_EQ(world.FirstCycleWith("launch"), 0);
}

// "die" written while a restart waits for the program to leave is found at
// the next look, after the five-second step under way, and obeyed there: the
// file is emptied, and the program is neither killed nor launched again.
TEST(Supervise, DieDuringTheWaitForAVoluntaryExitIsObeyedAtTheNextLook)
{
    // When "die" is written and when the watchdog leaves, in ms since the
    // "restart" was read; the looks come every 5 s, the last at 50 s.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
        {1, 5'000},       {4'999, 5'000},   {5'000, 5'000},   {5'001, 10'000},
        {27'500, 30'000}, {49'999, 50'000}, {50'000, 50'000},
    };
    for (const auto& [writtenMs, leftMs] : cases) {
        SCOPED_TRACE(writtenMs);
        FakeWorld world;
        world.firstLine = "restart";
        world.writesAtMs[writtenMs] = "die";
        EXPECT_EQ(world.Run(), 0);
        EXPECT_EQ(world.Cycles(), 1);
        EXPECT_EQ(world.ElapsedMs(), leftMs);
        EXPECT_EQ(world.FirstCycleWith("kill"), 0);
        EXPECT_EQ(world.FirstCycleWith("launch"), 0);
        EXPECT_EQ(world.log.back().what, "truncate");
        EXPECT_EQ(world.firstLine, "");
    }
}

// The restart empties the file only after a last look for "die", so that it
// never erases one; a "die" written after that stays for the next cycle.
TEST(Supervise, DieIsNeverEmptiedAwayByARestart)
{
    {
        SCOPED_TRACE("written right after the fifth unhealthy cycle read the file");
        FakeWorld world;
        world.times = BothAt([](std::int64_t now) { return now - 61; });
        world.writesAfterRead[5] = "die";
        EXPECT_EQ(world.Run(), 0);
        EXPECT_EQ(world.Cycles(), 5);
        EXPECT_EQ(world.EventsOf(5), (Events{"find", "truncate"}));
        EXPECT_EQ(world.firstLine, "");
    }
    {
        SCOPED_TRACE("written while the program is killed");
        FakeWorld world;
        world.firstLine = "restart";
        world.killWaitMs = 2'000;
        world.writesAtMs[51'000] = "die";
        EXPECT_EQ(world.Run(), 0);
        EXPECT_EQ(world.FirstCycleWith("launch"), 1);
        EXPECT_EQ(world.Cycles(), 2);
        EXPECT_EQ(world.EventsOf(2), (Events{"find", "truncate"}));
        EXPECT_EQ(world.firstLine, "");
    }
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
        world.times = BothAt([](std::int64_t now) { return now - 61; });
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
    world.times = BothAt([](std::int64_t now) { return now - 30; });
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
    world.times = BothAt([](std::int64_t now) { return now - 61; });
    world.stopInCycle = 15;
    world.Run();
    EXPECT_EQ(LaunchCycles(world), (std::vector<int>{5, 10, 15}));
}

// Another watchdog took the lock (this one's file was removed, and the
// program started again): this one leaves at the end of the cycle, and a
// restart under way launches nothing and leaves there, since the other one
// supervises now.
TEST(Supervise, LeavesWithoutLaunchingOnceAnotherWatchdogHoldsTheLock)
{
    const struct {
        const char* name;
        wxString command;
        Events lastCycle;
    } cases[] = {
        {"a healthy cycle", "", {"find", "sleep 1000", "lock lost"}},
        {"a restart", "restart", {"find none", "find none", "truncate", "kill none", "lock lost"}},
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
