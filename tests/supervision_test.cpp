// The supervision cycle and the restart procedure against a scripted world:
// a monotonic clock that moves only when the loop sleeps (or a kill waits), a
// wall clock that follows it but can be set back or forward, a control file
// and a watched process whose behaviour each test writes down, and a log of
// what the loop did, cycle by cycle.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/supervision.h"
#include "app/system_world.h"
#include "support/test_support.h"

namespace {

// Wall-clock second at which the watchdog started (its OnInit time).
constexpr std::int64_t kStart = 1'700'000'000;
// The monotonic clock at that moment: any value, unrelated to the wall's.
constexpr std::int64_t kMonotonicStartMs = 7'654'321;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kWatchedPid = 4242;
constexpr std::int64_t kYear = 365LL * 24 * 3600;

class FakeWorld final : public World {
public:
    // --- the script ---
    // The control file's time stamps as stat would report them at a wall
    // second.
    std::function<FileTimes(std::int64_t)> times = [](std::int64_t wall) { return Both(wall); };
    // The first line of the control file; consumed by a truncation.
    wxString firstLine;
    // Lines the watched program writes just before the given cycle begins,
    // once the clock has reached the given millisecond (since the start), and
    // right after the given reading of the first line (counted from 1).
    std::map<int, wxString> writesBeforeCycle;
    std::map<std::int64_t, wxString> writesAtMs;
    std::map<int, wxString> writesAfterRead;
    // Seconds the wall clock is set forward (or back) just before the given
    // cycle; the monotonic clock runs on.
    std::map<int, std::int64_t> wallStepBeforeCycle;
    // Whether a process of the watched name runs, and when (ms since the
    // start) it leaves by itself.
    bool running = true;
    std::int64_t leavesAtMs = kNever;
    // Whether a launched program shows up in the process table, and how long
    // after its launch.
    bool launchShowsUp = true;
    std::int64_t showsUpAfterMs = 0;
    // Whether the kill can signal the program (it may belong to another user).
    bool killDelivered = true;
    // How long the killed program takes to end (kNever: SIGKILL does not end
    // it).
    std::int64_t killWaitMs = 0;
    // Whether the processes can be looked at (/proc can be read).
    bool canLook = true;
    // Whether emptying the file works (it may be another user's), and whether
    // the watchdog's own change of the file moves its stamps to that moment.
    bool truncateWorks = true;
    bool ownChangeMovesStamps = false;
    // How long the file stops answering (no stamps, no line) after the
    // watchdog emptied it.
    std::int64_t silentAfterTruncateMs = 0;
    // How long the first cycle's lookup holds the watchdog (stopped there).
    std::int64_t firstLookupStallMs = 0;
    // The loop is asked to stop during this cycle.
    int stopInCycle = 200;
    // From this cycle, or from this millisecond, on the lock is no longer
    // this watchdog's.
    int lockLostInCycle = 1000;
    std::int64_t lockLostAtMs = kNever;
    bool stopRequested = false;

    // --- the application's record, as OnInit sets it ---
    std::int64_t lastBeat = kMonotonicStartMs;
    std::int64_t lastSeen = kMonotonicStartMs;

    // --- what the loop did ---
    struct Event {
        int cycle;
        std::string what;
    };
    std::vector<Event> log;
    std::vector<std::int64_t> cycleStartMs;  // since the start; index 0 is cycle 1
    std::vector<std::int64_t> launchMs;      // since the start
    std::vector<std::tuple<RestartReason, std::optional<std::int64_t>, std::int64_t>> restarts;
    std::vector<StopReason> stops;
    std::vector<std::string> told;  // Seen, NotSeenInTime, CommandNotConsumed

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
        return cycleStartMs.at(static_cast<std::size_t>(cycle - 1)) / 1000;
    }

    [[nodiscard]] std::int64_t ElapsedMs() const
    {
        return elapsedMs_;
    }

    // Both stamps at the same second, as any write leaves them.
    static FileTimes Both(std::int64_t second)
    {
        return FileTimes{second, second};
    }

    // --- World ---
    std::int64_t WallSeconds() override
    {
        return kStart + elapsedMs_ / 1000 + wallStepS_;
    }

    std::int64_t MonotonicMs() override
    {
        clockJustRead_ = true;
        return kMonotonicStartMs + elapsedMs_;
    }

    void SleepMs(unsigned long milliseconds) override
    {
        clockJustRead_ = false;
        Record("sleep " + std::to_string(milliseconds));
        elapsedMs_ += static_cast<std::int64_t>(milliseconds);
    }

    // A cycle reads the clock and then the stamps, first thing: the fake's
    // mark of a new cycle. The stamps are read at other times too (after the
    // watchdog's own change of the file), never right after the clock.
    FileTimes ControlFileTimes() override
    {
        if (!std::exchange(clockJustRead_, false)) {
            if (elapsedMs_ < silentUntilMs_) {
                return FileTimes{};
            }
            return ownStamps_ ? *ownStamps_ : times(WallSeconds());
        }
        cycleStartMs.push_back(elapsedMs_);
        const auto step = wallStepBeforeCycle.find(Cycles());
        if (step != wallStepBeforeCycle.end()) {
            wallStepS_ += step->second;
        }
        const auto write = writesBeforeCycle.find(Cycles());
        if (write != writesBeforeCycle.end()) {
            firstLine = write->second;
        }
        if (Cycles() >= stopInCycle) {
            stopRequested = true;
        }
        if (elapsedMs_ < silentUntilMs_) {
            return FileTimes{};
        }
        return ownStamps_ ? *ownStamps_ : times(WallSeconds());
    }

    wxString ControlFileFirstLine() override
    {
        clockJustRead_ = false;
        for (auto write = writesAtMs.begin();
             write != writesAtMs.end() && write->first <= elapsedMs_;) {
            firstLine = write->second;
            write = writesAtMs.erase(write);
        }
        const wxString line = elapsedMs_ < silentUntilMs_ ? wxString() : firstLine;
        const auto write = writesAfterRead.find(++reads_);
        if (write != writesAfterRead.end()) {
            firstLine = write->second;
        }
        return line;
    }

    bool TruncateControlFile() override
    {
        clockJustRead_ = false;
        Record("truncate");
        silentUntilMs_ = elapsedMs_ + silentAfterTruncateMs;
        if (!truncateWorks) {
            return false;
        }
        firstLine.clear();
        OwnChange();
        return true;
    }

    void CreateControlFileIfAbsent() override
    {
        clockJustRead_ = false;
        Record("create");
    }

    Sighting SeeWatched() override
    {
        clockJustRead_ = false;
        if (!canLook) {
            Record("find failed");
            return Sighting{false, 0};
        }
        const bool present = Present();
        Record(present ? "find" : "find none");
        if (Cycles() == 1) {
            elapsedMs_ += std::exchange(firstLookupStallMs, 0);
        }
        return Sighting{true, present ? kWatchedPid : 0};
    }

    int KillGeneration() override
    {
        clockJustRead_ = false;
        const bool present = Present();
        if (!present || !killDelivered) {
            Record(present ? "kill refused" : "kill none");
            return 0;
        }
        Record("kill");
        running = false;
        killEndsAtMs_ = killWaitMs == kNever ? kNever : elapsedMs_ + killWaitMs;
        return 1;
    }

    // The wait is no event of its own: it only takes time.
    bool AwaitGenerationEnd(unsigned long milliseconds) override
    {
        clockJustRead_ = false;
        const std::int64_t until = elapsedMs_ + static_cast<std::int64_t>(milliseconds);
        if (killEndsAtMs_ <= until) {
            elapsedMs_ = std::max(elapsedMs_, killEndsAtMs_);
            return true;
        }
        elapsedMs_ = until;
        return false;
    }

    void LaunchWatched() override
    {
        clockJustRead_ = false;
        Record("launch");
        launchMs.push_back(elapsedMs_);
        running = launchShowsUp;
        appearsAtMs_ = elapsedMs_ + showsUpAfterMs;
        leavesAtMs = kNever;
    }

    LockState KeepLock() override
    {
        clockJustRead_ = false;
        if (Cycles() < lockLostInCycle && elapsedMs_ < lockLostAtMs) {
            return LockState::held;
        }
        Record("lock lost");
        return LockState::anotherWatchdog;
    }

    void ReleaseLock() override
    {
        clockJustRead_ = false;
        Record("release");
    }

    void Seen(std::int64_t pid) override
    {
        told.push_back("seen " + std::to_string(pid) + " at " + std::to_string(elapsedMs_));
    }

    void NotSeenInTime() override
    {
        told.push_back("unseen at " + std::to_string(elapsedMs_));
    }

    void CommandNotConsumed(const wxString& command) override
    {
        told.push_back("not consumed " + command.utf8_string() + " at " +
                       std::to_string(elapsedMs_));
    }

    void RestartBegins(RestartReason reason, std::optional<std::int64_t> sinceSeenS,
                       std::int64_t sinceBeatS) override
    {
        clockJustRead_ = false;
        restarts.emplace_back(reason, sinceSeenS, sinceBeatS);
    }

    void Stopped(StopReason reason) override
    {
        stops.push_back(reason);
    }

private:
    std::int64_t elapsedMs_ = 0;
    std::int64_t silentUntilMs_ = 0;
    bool clockJustRead_ = false;
    std::int64_t killEndsAtMs_ = 0;
    // The stamps the watchdog's own last change of the file left, when it
    // moves them.
    std::optional<FileTimes> ownStamps_;
    std::int64_t wallStepS_ = 0;
    std::int64_t appearsAtMs_ = 0;
    int reads_ = 0;

    [[nodiscard]] bool Present() const
    {
        return running && elapsedMs_ >= appearsAtMs_ && elapsedMs_ < leavesAtMs;
    }

    void Record(const std::string& what)
    {
        log.push_back(Event{Cycles(), what});
    }

    void OwnChange()
    {
        if (ownChangeMovesStamps) {
            ownStamps_ = Both(WallSeconds());
        }
    }
};

using Events = std::vector<std::string>;
using Stops = std::vector<StopReason>;

// The events of n one-second steps of a restart's wait.
Events Seconds(int n)
{
    return Events(static_cast<std::size_t>(n), "sleep 1000");
}

Events Joined(std::initializer_list<Events> parts)
{
    Events all;
    for (const Events& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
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
    EXPECT_TRUE(world.stops.empty());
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

// Both stamps at the second that `second` gives for the wall clock's second.
Times BothAt(std::function<std::int64_t(std::int64_t)> second)
{
    return
        [second = std::move(second)](std::int64_t wall) { return FakeWorld::Both(second(wall)); };
}

Times Fixed(FileTimes times)
{
    return [times](std::int64_t) { return times; };
}

// The fifth unhealthy cycle in a row restarts; the table gives the second
// (after the start) at which that cycle begins, or -1 for no restart.
struct HealthCase {
    const char* name;
    Times times;
    bool running;
    std::int64_t leavesAtMs;
    std::int64_t restartSecond;
};

TEST(Supervise, RestartsOnTheFifthUnhealthyCycleInARow)
{
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
    const Times fresh = BothAt([](std::int64_t wall) { return wall; });
    const std::vector<HealthCase> cases = {
        {"all well", fresh, true, kNever, -1},
        // A change is a beat when the watchdog sees it, whatever the stamps
        // say: a file system whose clock lags, or runs ahead, is harmless.
        {"each beat stamped 60 s behind", BothAt([](std::int64_t wall) { return wall - 60; }), true,
         kNever, -1},
        {"each beat stamped 120 s behind", BothAt([](std::int64_t wall) { return wall - 120; }),
         true, kNever, -1},
        {"each beat stamped an hour ahead", BothAt([](std::int64_t wall) { return wall + 3600; }),
         true, kNever, -1},
        {"each beat's modification time 10 min ahead",
         [](std::int64_t wall) {
             return FileTimes{wall + 600, wall};
         },
         true, kNever, -1},
        {"each beat alternating between the lowest and highest stamps",
         [](std::int64_t wall) {
             return wall % 2 == 0 ? FakeWorld::Both(kLowest) : FakeWorld::Both(kHighest);
         },
         true, kNever, -1},
        // At the first cycle the file's own age counts: unhealthy from the
        // second cycle (61 s old) on, cycles 2..6.
        {"beat stopped 60 s before the start", Fixed(FakeWorld::Both(kStart - 60)), true, kNever,
         5},
        // Older than the start: the first cycle is already unhealthy.
        {"beat stopped 61 s before the start", Fixed(FakeWorld::Both(kStart - 61)), true, kNever,
         4},
        {"beat stopped a year before the start", Fixed(FakeWorld::Both(kStart - kYear)), true,
         kNever, 4},
        {"stamps at the lowest value", Fixed(FakeWorld::Both(kLowest)), true, kNever, 4},
        {"modification time lowest, status-change time 0", Fixed(FileTimes{kLowest, 0}), true,
         kNever, 4},
        // A stamp ahead of the clock is one fresh beat, at the first cycle.
        {"stamps at the highest value", Fixed(FakeWorld::Both(kHighest)), true, kNever, 65},
        {"10 min ahead since before the start", Fixed(FileTimes{kStart + 600, kStart - 10}), true,
         kNever, 65},
        {"a year ahead since before the start", Fixed(FakeWorld::Both(kStart + kYear)), true,
         kNever, 65},
        {"beat stopped at the start", Fixed(FakeWorld::Both(kStart)), true, kNever, 65},
        // A file that cannot be examined: the start stays the last beat.
        {"no stamps", Fixed(FileTimes{}), true, kNever, 65},
        // Absent at the first cycle, then written every 10 s from 3 s on, on
        // a file system whose clock lags two minutes: its first appearance
        // is a beat when seen, not a file two minutes old.
        {"absent at the start, then a beat every 10 s stamped 120 s behind",
         [](std::int64_t wall) {
             const std::int64_t since = wall - kStart - 3;
             return since < 0 ? FileTimes{} : FakeWorld::Both(kStart + 3 + since / 10 * 10 - 120);
         },
         true, kNever, -1},
        // A stamp set ahead later is one beat, when it is seen.
        {"set 10 min ahead at 30 s, no beat since",
         [](std::int64_t wall) {
             return wall < kStart + 30 ? FakeWorld::Both(wall)
                                       : FileTimes{kStart + 630, kStart + 30};
         },
         true, kNever, 95},
        // Last seen at the start: unhealthy from 16 s on, the fifth at 20 s.
        {"process never there", fresh, false, kNever, 20},
        // Last seen at 9 s: unhealthy from 25 s on.
        {"process leaves at 10 s", fresh, true, 10'000, 29},
    };
    for (const HealthCase& test : cases) {
        SCOPED_TRACE(test.name);
        FakeWorld world;
        world.times = test.times;
        world.running = test.running;
        world.leavesAtMs = test.leavesAtMs;
        world.stopInCycle = 120;
        world.Run();
        const int restart = world.FirstCycleWith("launch");
        EXPECT_EQ(restart == 0 ? -1 : world.StartOf(restart), test.restartSecond);
    }
}

// The wall clock set back or forward (a manual correction, a virtual machine
// or laptop resumed) while the monotonic clock runs on: the program beats,
// or stays silent, or is gone. The table gives the cycle that restarts, 0
// for none: the same as without the step.
struct WallStepCase {
    const char* name;
    std::map<int, std::int64_t> steps;  // seconds, before the given cycle
    bool beats;                         // the stamps follow the wall clock
    bool running;
    int restartCycle;
};

TEST(Supervise, AWallClockSetBackOrForwardChangesNothing)
{
    const std::vector<WallStepCase> cases = {
        {"back a year, beating", {{11, -kYear}}, true, true, 0},
        {"back a year and forward again, beating", {{11, -kYear}, {41, kYear}}, true, true, 0},
        {"forward a year, beating", {{11, kYear}}, true, true, 0},
        {"back a year before the first cycle, beating", {{1, -kYear}}, true, true, 0},
        // Silent since the start: unhealthy from 61 s on, the fifth at 65 s.
        {"back a year, silent", {{11, -kYear}}, false, true, 66},
        {"forward a year, silent", {{11, kYear}}, false, true, 66},
        {"back a year before the first cycle, silent", {{1, -kYear}}, false, true, 66},
        // Gone since the start: unhealthy from 16 s on, the fifth at 20 s.
        {"back a year, gone", {{11, -kYear}}, true, false, 21},
        {"forward a year, gone", {{11, kYear}}, true, false, 21},
    };
    for (const WallStepCase& test : cases) {
        SCOPED_TRACE(test.name);
        FakeWorld world;
        world.wallStepBeforeCycle = test.steps;
        if (!test.beats) {
            world.times = Fixed(FakeWorld::Both(kStart));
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
    // Beats until 10 s, then once more at 74 s: the cycles at 71, 72 and 73 s
    // are unhealthy, the one at 74 s healthy, and the count starts again at
    // 135 s.
    world.times = BothAt([](std::int64_t wall) {
        return wall < kStart + 10 ? wall : (wall < kStart + 74 ? kStart + 10 : kStart + 74);
    });
    world.stopInCycle = 150;
    world.Run();
    ASSERT_NE(world.FirstCycleWith("launch"), 0);
    EXPECT_EQ(world.StartOf(world.FirstCycleWith("launch")), 139);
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
    EXPECT_TRUE(world.stops.empty());
}

TEST(Supervise, DieInALaterCycleEndsAtOnceEvenWhenARestartIsDue)
{
    FakeWorld world;
    world.running = false;
    world.times = Fixed(FakeWorld::Both(kStart - 100));
    // The fifth unhealthy cycle would restart.
    world.writesBeforeCycle[5] = "die";
    EXPECT_EQ(world.Run(), 0);
    EXPECT_EQ(world.Cycles(), 5);
    // The lock goes before "die" is emptied: a watchdog started once the
    // file is empty finds it free.
    EXPECT_EQ(world.EventsOf(5), (Events{"find none", "release", "truncate"}));
    EXPECT_EQ(world.FirstCycleWith("launch"), 0);
    EXPECT_EQ(world.stops, Stops{StopReason::die});
}

// "die" written while a restart waits for the program to leave is found
// within a second and obeyed there: the file is emptied, and the program is
// neither killed nor launched again.
TEST(Supervise, DieDuringTheWaitForAVoluntaryExitIsObeyedWithinASecond)
{
    // When "die" is written and when the watchdog leaves, in ms since the
    // "restart" was read.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
        {1, 1'000},       {999, 1'000},     {1'000, 1'000},   {1'001, 2'000},
        {27'500, 28'000}, {49'999, 50'000}, {50'000, 50'000},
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
        EXPECT_EQ(world.stops, Stops{StopReason::die});
    }
}

// "die" written at any point from the cycle's read to the launch: the
// watchdog empties the file and leaves without launching; a "die" found
// before the kill also spares the program.
TEST(Supervise, DieWrittenDuringARestartIsObeyedBeforeTheLaunch)
{
    // A hang restart: the fifth unhealthy cycle begins at 4 s; the killed
    // program takes 2 s to end (4 to 6 s, awaited in one-second steps, the
    // file looked at after each, the step in which it ended too), the pause
    // 5 s (6 to 11 s). When "die" is written, in ms since the start (0:
    // right after the fifth cycle read the file), whether the program is
    // killed, and when the watchdog leaves.
    const struct {
        std::int64_t writtenMs;
        bool killed;
        std::int64_t leftMs;
    } cases[] = {
        {0, false, 4'000},     {4'001, true, 5'000},   {5'999, true, 6'000},
        {6'000, true, 6'000},  {6'001, true, 7'000},   {7'001, true, 8'000},
        {9'500, true, 10'000}, {10'999, true, 11'000}, {11'000, true, 11'000},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.writtenMs);
        FakeWorld world;
        world.times = Fixed(FakeWorld::Both(kStart - 61));
        world.killWaitMs = 2'000;
        if (test.writtenMs == 0) {
            world.writesAfterRead[5] = "die";
        } else {
            world.writesAtMs[test.writtenMs] = "die";
        }
        EXPECT_EQ(world.Run(), 0);
        EXPECT_EQ(world.Cycles(), 5);
        EXPECT_EQ(world.FirstCycleWith("kill") != 0, test.killed);
        EXPECT_EQ(world.FirstCycleWith("launch"), 0);
        EXPECT_EQ(world.ElapsedMs(), test.leftMs);
        EXPECT_EQ(world.log.back().what, "truncate");
        EXPECT_EQ(world.firstLine, "");
        EXPECT_EQ(world.stops, Stops{StopReason::die});
    }
    {
        SCOPED_TRACE("during a kill with no pause after it");
        FakeWorld world;
        world.times = Fixed(FakeWorld::Both(kStart - 61));
        world.killDelivered = false;
        world.writesAfterRead[6] = "die";
        EXPECT_EQ(world.Run(), 0);
        EXPECT_EQ(world.EventsOf(5),
                  (Events{"find", "create", "kill refused", "release", "truncate"}));
        EXPECT_EQ(world.stops, Stops{StopReason::die});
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
    std::int64_t leavesAtMs;
    Events restart;
    std::int64_t nextCycleMs;
};

TEST(Supervise, RestartCommandObeyedInTheFirstCycle)
{
    Events stays;
    for (int look = 0; look < 10; ++look) {
        stays = Joined({stays, {"find"}, Seconds(5)});
    }
    stays = Joined({stays, {"find", "truncate", "kill"}, Seconds(5), {"launch", "sleep 1000"}});

    // The cycle's second follows the launch, as after any cycle.
    const std::vector<RestartCase> cases = {
        {"already gone",
         false,
         kNever,
         {"find none", "truncate", "kill none", "launch", "sleep 1000"},
         1'000},
        {"leaves after two looks", true, 10'000,
         Joined({{"find"},
                 Seconds(5),
                 {"find"},
                 Seconds(5),
                 {"find none", "truncate", "kill none", "launch", "sleep 1000"}}),
         11'000},
        {"stays", true, kNever, stays, 50'000 + 2'000 + 5'000 + 1'000},
    };
    for (const RestartCase& test : cases) {
        SCOPED_TRACE(test.name);
        FakeWorld world;
        world.firstLine = "restart";
        world.running = test.running;
        world.leavesAtMs = test.leavesAtMs;
        world.killWaitMs = 2'000;
        world.stopInCycle = 2;
        world.Run();
        Events expected = {test.running ? "find" : "find none"};
        expected.insert(expected.end(), test.restart.begin(), test.restart.end());
        EXPECT_EQ(world.EventsOf(1), expected);
        EXPECT_EQ(world.cycleStartMs.at(1), test.nextCycleMs);
        EXPECT_EQ(world.firstLine, "");
    }
}

// A restart for a program found unhealthy does not wait for it to leave,
// and leaves the control file as it is (creating it only when absent); the
// pause follows only a kill that was delivered.
TEST(Supervise, RestartAfterUnhealthyCyclesKeepsTheFileAndPausesOnlyAfterAKill)
{
    const struct {
        const char* name;
        bool running;
        bool killDelivered;
        Events restart;
    } cases[] = {
        {"still running", true, true,
         Joined({{"find", "create", "kill"}, Seconds(5), {"launch", "sleep 1000"}})},
        {"gone", false, true, {"find none", "create", "kill none", "launch", "sleep 1000"}},
        {"running, but not to be signalled",
         true,
         false,
         {"find", "create", "kill refused", "launch", "sleep 1000"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeWorld world;
        world.running = test.running;
        world.killDelivered = test.killDelivered;
        world.times = Fixed(FakeWorld::Both(kStart - 61));
        world.firstLine = "a log line";
        world.stopInCycle = 5;
        world.Run();
        EXPECT_EQ(world.EventsOf(5), test.restart);
        EXPECT_EQ(world.firstLine, "a log line");
    }
}

// Every restart is told with its reason and the whole seconds since the
// last sighting (none when nothing was seen since the start) and the last
// beat, as the cycle that began it saw them.
TEST(Supervise, ARestartIsToldWhyItBegins)
{
    using Told = std::tuple<RestartReason, std::optional<std::int64_t>, std::int64_t>;
    {
        SCOPED_TRACE("asked");
        FakeWorld world;
        world.times = Fixed(FakeWorld::Both(kStart - 30));
        world.writesBeforeCycle[4] = "restart";
        world.running = false;
        world.stopInCycle = 4;
        world.Run();
        EXPECT_EQ(world.restarts, std::vector<Told>{Told(RestartReason::asked, std::nullopt, 33)});
    }
    {
        SCOPED_TRACE("gone, never seen");
        FakeWorld world;
        world.running = false;
        world.stopInCycle = 21;
        world.Run();
        EXPECT_EQ(world.restarts, std::vector<Told>{Told(RestartReason::gone, std::nullopt, 0)});
    }
    {
        SCOPED_TRACE("gone, last seen at 9 s");
        FakeWorld world;
        world.leavesAtMs = 10'000;
        world.stopInCycle = 30;
        world.Run();
        EXPECT_EQ(world.restarts, std::vector<Told>{Told(RestartReason::gone, 20, 0)});
    }
    {
        SCOPED_TRACE("hang");
        FakeWorld world;
        world.times = Fixed(FakeWorld::Both(kStart - 100));
        world.stopInCycle = 5;
        world.Run();
        EXPECT_EQ(world.restarts, std::vector<Told>{Told(RestartReason::hang, 0, 104)});
    }
}

// However long the restart took (here 60 s: the wait for a voluntary exit,
// a kill of 5 s and the pause), the new instance gets its full 15 s to show
// up and 60 s to beat, counted from its launch.
TEST(Supervise, ANewInstanceHasItsGraceFromItsLaunch)
{
    const struct {
        const char* name;
        bool showsUp;
        std::vector<std::int64_t> launchMs;
    } cases[] = {
        // Found 10 s after its launch: one launch.
        {"shows up 10 s after its launch", true, {60'000}},
        // Never found: the next launch 20 s after the first (the fifth
        // unhealthy cycle, 16 s + 4 cycles after it), nothing to kill.
        {"never shows up", false, {60'000, 80'000}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeWorld world;
        world.firstLine = "restart";
        world.killWaitMs = 5'000;
        world.launchShowsUp = test.showsUp;
        world.showsUpAfterMs = 10'000;
        world.stopInCycle = 40;
        world.Run();
        EXPECT_EQ(world.launchMs, test.launchMs);
    }
    {
        SCOPED_TRACE("the program never beats");
        FakeWorld world;
        world.firstLine = "restart";
        world.killWaitMs = 5'000;
        world.times = Fixed(FakeWorld::Both(kStart));
        world.stopInCycle = 70;
        world.Run();
        ASSERT_EQ(world.launchMs.size(), 2U);
        // The cycle 61 s after the launch is the first unhealthy one.
        EXPECT_EQ(world.launchMs[1] - world.launchMs[0], 61'000 + 4'000 + 5'000 + 5'000);
    }
    {
        // The command stays in a file of another user, whose owner touched it
        // again during the wait: a change made before the launch is no sign
        // of the new instance's life.
        SCOPED_TRACE("the file changed before the launch, the command not emptied");
        FakeWorld world;
        world.firstLine = "restart";
        world.truncateWorks = false;
        world.times = [](std::int64_t wall) {
            return FakeWorld::Both(wall < kStart + 20 ? kStart : kStart + 20);
        };
        world.stopInCycle = 130;
        world.Run();
        // The asked wait (50 s) and the pause; then 61 s + 4 cycles + the
        // pause from the launch.
        EXPECT_EQ(world.launchMs, (std::vector<std::int64_t>{55'000, 125'000}));
    }
}

TEST(Supervise, ALaunchThatShowsNothingIsRetriedTwentySecondsAfterIt)
{
    FakeWorld world;
    world.running = false;
    world.launchShowsUp = false;
    world.stopInCycle = 70;
    world.Run();
    EXPECT_EQ(world.launchMs, (std::vector<std::int64_t>{20'000, 40'000, 60'000}));
}

TEST(Supervise, AProgramThatNeverBeatsIsRestartedSixtyFiveSecondsAfterEachLaunch)
{
    FakeWorld world;
    world.times = Fixed(FakeWorld::Both(kStart - 61));
    world.stopInCycle = 150;
    world.Run();
    // The first at the fifth cycle (4 s), after the kill's pause; then each
    // 61 s + 4 cycles + the pause after the launch before it.
    EXPECT_EQ(world.launchMs, (std::vector<std::int64_t>{9'000, 79'000, 149'000}));
}

// A newer watchdog took the lock (this one's file was removed, and the
// program started again), or the lock was lost while this one could not
// look: this one leaves at once, within a second wherever it waits, launches
// nothing and leaves the control file to the other one.
TEST(Supervise, LeavesWithoutLaunchingOnceTheLockIsNoLongerItsOwn)
{
    const struct {
        const char* name;
        wxString command;
        Events lastCycle;
    } cases[] = {
        {"a healthy cycle", "", {"find", "sleep 1000", "lock lost"}},
        // Looked at before anything is emptied or killed: the command is
        // left to the watchdog that holds the lock.
        {"a restart", "restart", {"find none", "find none", "lock lost"}},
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
        EXPECT_EQ(world.firstLine, test.command);
        EXPECT_EQ(world.stops, Stops{StopReason::anotherWatchdog});
    }
    {
        // Lost while the watchdog was held between its last look at the lock
        // and the fifth unhealthy cycle: the program is not killed.
        SCOPED_TRACE("a hang restart");
        FakeWorld world;
        world.times = Fixed(FakeWorld::Both(kStart - 61));
        world.lockLostInCycle = 5;
        EXPECT_EQ(world.Run(), 0);
        EXPECT_EQ(world.EventsOf(5), (Events{"find", "lock lost"}));
        EXPECT_EQ(world.stops, Stops{StopReason::anotherWatchdog});
    }
}

TEST(Supervise, LeavesWithinASecondWhenTheLockGoesDuringARestartsWait)
{
    // An asked restart of a program that stays: the wait for it to leave
    // (0 to 50 s), the kill (the program ends from 50 to 52 s) and the pause
    // (52 to 57 s). When the lock goes (ms since the start), and when the
    // watchdog leaves.
    const struct {
        std::int64_t lostMs;
        std::int64_t leftMs;
        bool killed;
    } cases[] = {
        {1, 1'000, false},       {4'500, 5'000, false},  {5'000, 5'000, false},
        {49'999, 50'000, false}, {50'001, 51'000, true}, {53'500, 54'000, true},
        {56'999, 57'000, true},  {57'000, 57'000, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.lostMs);
        FakeWorld world;
        world.firstLine = "restart";
        world.killWaitMs = 2'000;
        world.lockLostAtMs = test.lostMs;
        EXPECT_EQ(world.Run(), 0);
        EXPECT_EQ(world.Cycles(), 1);
        EXPECT_EQ(world.ElapsedMs(), test.leftMs);
        EXPECT_EQ(world.FirstCycleWith("kill") != 0, test.killed);
        EXPECT_EQ(world.FirstCycleWith("launch"), 0);
        // Before the kill the command is still there, for the other one.
        EXPECT_EQ(world.firstLine, test.killed ? "" : "restart");
        EXPECT_EQ(world.stops, Stops{StopReason::anotherWatchdog});
    }
}

// A "die" written while the lock is no longer this watchdog's is left for
// the one that holds it now.
TEST(Supervise, DieIsLeftToTheWatchdogThatHoldsTheLock)
{
    FakeWorld world;
    world.firstLine = "restart";
    world.writesAtMs[2'500] = "die";
    world.lockLostAtMs = 2'500;
    EXPECT_EQ(world.Run(), 0);
    EXPECT_EQ(world.ElapsedMs(), 3'000);
    EXPECT_EQ(world.ControlFileFirstLine(), "die");
    EXPECT_EQ(world.stops, Stops{StopReason::anotherWatchdog});
}

// A command that stays in the file after the watchdog emptied it (the file
// is another user's, or on a read-only mount) is obeyed once and said once,
// and obeyed again only once the file's stamps change: never in a loop.
TEST(Supervise, ACommandThatCannotBeEmptiedIsObeyedOnceUntilTheFileChanges)
{
    {
        SCOPED_TRACE("a leftover die, the file written again at 30 s");
        FakeWorld world;
        world.truncateWorks = false;
        world.firstLine = "die";
        world.times = [](std::int64_t wall) {
            return FakeWorld::Both(wall < kStart + 30 ? kStart : kStart + 30);
        };
        EXPECT_EQ(world.Run(), 0);
        EXPECT_EQ(world.StartOf(world.Cycles()), 30);
        EXPECT_EQ(world.stops, Stops{StopReason::die});
        EXPECT_EQ(world.told, (std::vector<std::string>{"seen 4242 at 0", "not consumed die at 0",
                                                        "not consumed die at 30000"}));
    }
    {
        SCOPED_TRACE("restart, the file never written again");
        FakeWorld world;
        world.truncateWorks = false;
        world.firstLine = "restart";
        world.running = false;
        world.launchShowsUp = false;
        world.times = Fixed(FakeWorld::Both(kStart));
        world.stopInCycle = 30;
        world.Run();
        // One launch for the command, then one for the program that never
        // showed up, 20 s later; a cycle a second throughout.
        EXPECT_EQ(world.launchMs, (std::vector<std::int64_t>{0, 20'000}));
        EXPECT_EQ(world.StartOf(30), 29);
        EXPECT_EQ(world.told,
                  (std::vector<std::string>{"not consumed restart at 0", "unseen at 16000"}));
    }
}

// A "restart" emptied while the file stopped answering may or may not be
// gone: found again, unchanged, once the file answers, it is not obeyed again.
TEST(Supervise, ACommandEmptiedWhileTheFileDidNotAnswerIsNotObeyedAgainUnchanged)
{
    FakeWorld world;
    world.firstLine = "restart";
    world.truncateWorks = false;
    world.silentAfterTruncateMs = 10'000;
    world.running = false;
    world.times = Fixed(FakeWorld::Both(kStart));
    world.stopInCycle = 40;
    world.Run();
    EXPECT_EQ(world.launchMs, (std::vector<std::int64_t>{0}));
}

// The file's age at the first look is reckoned at the cycle's own instant: a
// watchdog stopped during that cycle's lookup (20 s here) does not age a file
// that was 30 s old, which would make the program unhealthy 20 s early.
TEST(Supervise, AStopDuringTheFirstLookAgesNoFile)
{
    FakeWorld world;
    world.times = Fixed(FakeWorld::Both(kStart - 30));
    world.firstLookupStallMs = 20'000;
    world.stopInCycle = 30;
    world.Run();
    // Unhealthy from 31 s after the first cycle's start; the fifth at 35 s.
    ASSERT_NE(world.FirstCycleWith("launch"), 0);
    EXPECT_EQ(world.StartOf(world.FirstCycleWith("launch")), 35);
}

// The watchdog's own emptying of the file moves its stamps: that is no sign
// of the program's life.
TEST(Supervise, EmptyingALeftoverDieIsNoBeat)
{
    FakeWorld world;
    world.firstLine = "die";
    world.ownChangeMovesStamps = true;
    world.times = Fixed(FakeWorld::Both(kStart - 100));
    world.stopInCycle = 10;
    world.Run();
    // Stale since before the start: the fifth cycle restarts, as without it.
    ASSERT_NE(world.FirstCycleWith("launch"), 0);
    EXPECT_EQ(world.StartOf(world.FirstCycleWith("launch")), 4);
}

// A killed program that does not end (stuck in the kernel) is awaited once,
// for 30 s, in steps between which "die" is looked for; then the restart
// goes on.
TEST(Supervise, AKillThatDoesNotEndCostsOneDeadline)
{
    const struct {
        std::int64_t dieAtMs;
        std::vector<std::int64_t> launchMs;
        std::int64_t leftMs;
    } cases[] = {
        // The fifth unhealthy cycle at 4 s; 30 s; the pause; the launch.
        {kNever, {39'000}, kNever},
        {19'500, {}, 20'000},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.dieAtMs);
        FakeWorld world;
        world.times = Fixed(FakeWorld::Both(kStart - 61));
        world.killWaitMs = kNever;
        world.stopInCycle = 6;
        if (test.dieAtMs != kNever) {
            world.writesAtMs[test.dieAtMs] = "die";
        }
        world.Run();
        EXPECT_EQ(world.launchMs, test.launchMs);
        if (test.leftMs != kNever) {
            EXPECT_EQ(world.ElapsedMs(), test.leftMs);
            EXPECT_EQ(world.stops, Stops{StopReason::die});
        }
    }
}

// What a user looks for first: the program seen after the start and after
// each launch (its name is right), and nothing seen for the sighting limit.
TEST(Supervise, TellsTheFirstSightingAfterEachLaunchAndAnAbsenceOnce)
{
    FakeWorld world;
    world.running = false;
    world.showsUpAfterMs = 3'000;
    world.stopInCycle = 30;
    world.Run();
    // Unseen from the start: said at 16 s, restarted at 20 s, seen 3 s later.
    EXPECT_EQ(world.launchMs, (std::vector<std::int64_t>{20'000}));
    EXPECT_EQ(world.told, (std::vector<std::string>{"unseen at 16000", "seen 4242 at 23000"}));
}

// Processes that cannot be looked at (/proc cannot be read) are neither a
// sighting nor an absence: nothing is restarted for it.
TEST(Supervise, ALookThatCannotBeMadeAgesNothing)
{
    FakeWorld world;
    world.canLook = false;
    world.running = false;
    world.stopInCycle = 40;
    world.Run();
    EXPECT_EQ(world.FirstCycleWith("launch"), 0);
    EXPECT_TRUE(world.told.empty());
}

// The first line as the real world reads it from the file, and the two ways
// a restart makes way in it.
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
    const Record noRecord("", "wdog");
    SystemWorld world(command, path, name, LaunchContext{"wdog", 2}, lock, noRecord);
    for (const auto& [content, line] : cases) {
        SCOPED_TRACE(content);
        testing_support::WriteFile(dir.File("ctl"), content);
        EXPECT_EQ(world.ControlFileFirstLine().utf8_string(), line);
    }
    EXPECT_TRUE(world.TruncateControlFile());
    EXPECT_EQ(testing_support::ReadFile(dir.File("ctl")), "");
}

TEST(SystemWorldControlFile, CreatingAnAbsentFileLeavesAnExistingOneAsItIs)
{
    testing_support::TempDir dir;
    const wxString command = "unused";
    const wxString path = wxString::FromUTF8(dir.File("ctl"));
    const wxString name = "unused";
    InstanceLock lock(dir.File("lock"));
    const Record noRecord("", "wdog");
    SystemWorld world(command, path, name, LaunchContext{"wdog", 2}, lock, noRecord);
    world.CreateControlFileIfAbsent();
    ASSERT_TRUE(testing_support::FileExists(dir.File("ctl")));
    EXPECT_EQ(testing_support::ReadFile(dir.File("ctl")), "");
    testing_support::WriteFile(dir.File("ctl"), "line 1\nline 2\n");
    world.CreateControlFileIfAbsent();
    EXPECT_EQ(testing_support::ReadFile(dir.File("ctl")), "line 1\nline 2\n");
}

}  // namespace
