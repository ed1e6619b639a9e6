// The real watchdog's health rule and restart in real time: a heartbeat gone
// stale, time stamps set into the past or the future, a watched program that
// died, one that forks while it is killed, and "die" written while a restart
// waits. Each test supervises its own fixture with its own copy of the
// watchdog, so the tests can run side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "support/process_helpers.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::FileExists;
using testing_support::FixtureStart;
using testing_support::ForeignProcesses;
using testing_support::ForkingFamily;
using testing_support::IsAlive;
using testing_support::KillIfNamed;
using testing_support::ProcessComm;
using testing_support::ReadFile;
using testing_support::RunningProcessesNamed;
using testing_support::SecondsSince;
using testing_support::SupervisedScene;
using testing_support::Touch;
using testing_support::WaitFor;
using testing_support::WriteFile;

constexpr double kStartSeconds = 10;

// The fixture as launched by a "restart" in the watchdog's first cycle, so
// that it is the watchdog's child and is reaped by it once killed.
FixtureStart LaunchThroughRestart(SupervisedScene& scene)
{
    scene.Start("restart\n");
    if (!scene.WaitStarts(kStartSeconds, 1)) {
        ADD_FAILURE() << "the first-cycle restart launched nothing";
        return FixtureStart{};
    }
    return scene.Starts()[0];
}

// The later of modification and status-change time, with its fraction.
double ChangeTime(const std::string& path)
{
    struct stat info {};
    stat(path.c_str(), &info);
    const auto seconds = [](const timespec& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
    };
    const double modified = seconds(info.st_mtim);
    const double changed = seconds(info.st_ctim);
    return modified > changed ? modified : changed;
}

double WallClock()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sets both the access and the modification time of a file; the kernel sets
// its status-change time to now.
bool SetTimeStamp(const std::string& path, std::time_t stamp)
{
    const timespec both[2] = {{stamp, 0}, {stamp, 0}};
    return utimensat(AT_FDCWD, path.c_str(), both, 0) == 0;
}

// With the program gone and the heartbeat kept fresh, the watchdog misses
// the program from 16 seconds after its last sighting on and relaunches it at
// the fifth unhealthy cycle. Waits until the fixture has been started
// `starts` times in all, and checks when that came, counted from the end of
// the program.
bool ExpectRelaunchedAboutTwentySecondsAfter(SupervisedScene& scene, std::size_t starts,
                                             std::chrono::steady_clock::time_point ended)
{
    const bool relaunched = WaitFor(45, [&] {
        Touch(scene.control());
        return scene.Starts().size() >= starts;
    });
    if (!relaunched) {
        ADD_FAILURE() << "not relaunched within 45 s";
        return false;
    }
    const double relaunchDelay = SecondsSince(ended);
    std::printf("[ measured ] relaunched %.2f s after the program ended\n", relaunchDelay);
    EXPECT_GE(relaunchDelay, 16);
    EXPECT_LE(relaunchDelay, 40);
    return true;
}

// Nobody touches the control file after the restart emptied it: 61 seconds
// after that change was seen the heartbeat counts as stale although the
// process is there, the fifth unhealthy cycle kills it, and five seconds
// after it has gone the program is launched again.
TEST(WatchdogSlow, StaleHeartbeatKillsThePresentProcessAndRelaunches)
{
    SupervisedScene scene;
    const FixtureStart first = LaunchThroughRestart(scene);
    ASSERT_GT(first.pid, 0);
    const double lastChange = ChangeTime(scene.control());

    std::this_thread::sleep_for(std::chrono::duration<double>(lastChange + 60 - WallClock()));
    ASSERT_TRUE(IsAlive(first.pid)) << "killed while the heartbeat was fresh";

    ASSERT_TRUE(WaitFor(40, [&] { return !IsAlive(first.pid); }));
    const auto killed = std::chrono::steady_clock::now();
    const double staleFor = WallClock() - lastChange;
    ASSERT_TRUE(scene.WaitStarts(30, 2));
    const double relaunchDelay = SecondsSince(killed);
    std::printf("[ measured ] killed %.2f s after the last heartbeat, relaunched %.2f s later\n",
                staleFor, relaunchDelay);

    EXPECT_GE(relaunchDelay, 4.9);
    EXPECT_LE(relaunchDelay, 15);
    EXPECT_EQ(ProcessComm(scene.Starts()[1].pid), scene.name());
}

// The change time is the later of the modification and status-change times:
// setting the modification time into the past moves the status-change time
// to now, and one in the future gives a negative age. Both count as fresh.
class TimeStampSetTo : public ::testing::TestWithParam<int> {};

TEST_P(TimeStampSetTo, CountsAsFresh)
{
    SupervisedScene scene;
    const FixtureStart first = LaunchThroughRestart(scene);
    ASSERT_GT(first.pid, 0);

    ASSERT_TRUE(SetTimeStamp(scene.control(), std::time(nullptr) + GetParam()));

    // A misjudged heartbeat restarts after five cycles; give it four times as
    // long.
    const bool restarted =
        WaitFor(20, [&] { return !IsAlive(first.pid) || scene.Starts().size() > 1; });
    EXPECT_FALSE(restarted);
}

INSTANTIATE_TEST_SUITE_P(Offsets, TimeStampSetTo, ::testing::Values(-3600, 3600),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param < 0 ? std::string("HourAgo")
                                                   : std::string("HourAhead");
                         });

// A stamp ten minutes ahead of the clock, on the control file of a program
// that never beats, is one beat, seen at the first cycle: the cycle 61 s
// later is the first unhealthy one, and the fifth kills the program, about
// 65 s after supervision began.
TEST(WatchdogSlow, AStampAheadOfTheClockCountsAsOneBeatOnly)
{
    SupervisedScene scene;
    const ForeignProcesses program(scene.name(), 1, ForeignProcesses::Fate::live);
    const pid_t pid = program.pids()[0];
    WriteFile(scene.control(), "");
    ASSERT_TRUE(SetTimeStamp(scene.control(), std::time(nullptr) + 600));
    scene.Launch();
    ASSERT_TRUE(scene.WaitSupervising(kStartSeconds));
    const auto began = std::chrono::steady_clock::now();

    ASSERT_TRUE(WaitFor(90, [&] { return !IsAlive(pid); })) << "not killed within 90 s";
    const double killedAfter = SecondsSince(began);
    std::printf("[ measured ] killed %.2f s after supervision began\n", killedAfter);
    EXPECT_GE(killedAfter, 62);
    EXPECT_LE(killedAfter, 72);
}

// The test keeps the heartbeat fresh and kills the program; once relaunched,
// the new instance is left alone.
TEST(WatchdogSlow, KilledProgramIsRelaunchedOnceAboutTwentySecondsLater)
{
    SupervisedScene scene;
    const FixtureStart first = LaunchThroughRestart(scene);
    ASSERT_GT(first.pid, 0);

    Touch(scene.control());
    KillIfNamed(first.pid, scene.name());
    ASSERT_TRUE(
        ExpectRelaunchedAboutTwentySecondsAfter(scene, 2, std::chrono::steady_clock::now()));

    const pid_t second = scene.Starts()[1].pid;
    EXPECT_EQ(ProcessComm(second), scene.name());
    const bool restartedAgain = WaitFor(6, [&] {
        Touch(scene.control());
        return !IsAlive(second) || scene.Starts().size() > 2;
    });
    EXPECT_FALSE(restartedAgain);
}

// A program whose parent never reaps it stays in /proc as a zombie under its
// name after a crash. The zombie is no sign of life: the program is missed
// and relaunched as if it had gone.
TEST(WatchdogSlow, CrashedProgramLeftAZombieIsRelaunchedAboutTwentySecondsLater)
{
    SupervisedScene scene;
    const ForeignProcesses program(scene.name(), 1, ForeignProcesses::Fate::unreaped);
    const pid_t pid = program.pids()[0];
    scene.Start("");
    ASSERT_TRUE(scene.WaitSupervising(kStartSeconds));
    std::this_thread::sleep_for(std::chrono::seconds(3));

    Touch(scene.control());
    kill(pid, SIGKILL);
    ASSERT_TRUE(WaitFor(10, [&] { return !IsAlive(pid); }));
    ASSERT_TRUE(
        ExpectRelaunchedAboutTwentySecondsAfter(scene, 1, std::chrono::steady_clock::now()));
    EXPECT_EQ(ProcessComm(pid), scene.name()) << "the zombie should still be there";
}

// A program of two processes whose child forks one more worker of the name
// when its parent is killed. The restart stops both before it kills either,
// so the child never sees its parent die and forks nothing; nothing of the
// old generation runs beside the new one.
TEST(WatchdogSlow, NothingOfTheOldGenerationSurvivesIntoTheRelaunch)
{
    SupervisedScene scene;
    ForkingFamily family(scene.name());
    // The family stays: ten 5 s steps of waiting for it to leave, the kills
    // (milliseconds) and 5 s.
    scene.Start("restart\n");
    ASSERT_TRUE(scene.WaitStarts(80, 1)) << "not relaunched";

    EXPECT_EQ(family.WaitWorker(0), 0) << "a worker was born during the kill";
    EXPECT_EQ(RunningProcessesNamed(scene.name()), std::vector<pid_t>{scene.Starts()[0].pid});
}

// "die" written ten seconds into the wait for a program that was asked to
// restart and stays: the watchdog leaves at the end of the wait's current
// second, and the program is neither killed nor launched again.
TEST(WatchdogSlow, DieDuringARestartsWaitEndsTheWatchdogAndSparesTheProgram)
{
    SupervisedScene scene;
    const ForeignProcesses program(scene.name(), 1, ForeignProcesses::Fate::live);
    scene.Start("");
    ASSERT_TRUE(scene.WaitSupervising(kStartSeconds));

    WriteFile(scene.control(), "restart\n");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // Still waiting: the restart has not emptied the file yet.
    ASSERT_EQ(ReadFile(scene.control()), "restart\n");
    WriteFile(scene.control(), "die\n");
    const auto written = std::chrono::steady_clock::now();

    // A step of 1 s and the look after it; the rest is room for a loaded
    // machine.
    EXPECT_EQ(scene.run().WaitExit(3), 0);
    std::printf("[ measured ] left %.2f s after \"die\" was written\n", SecondsSince(written));
    EXPECT_TRUE(IsAlive(program.pids()[0])) << "the program was killed";
    EXPECT_TRUE(scene.Starts().empty()) << "the program was launched";
    EXPECT_EQ(ReadFile(scene.control()), "");
    EXPECT_FALSE(FileExists(scene.wdog().LockFile()));
}

}  // namespace
