// The real watchdog's health rule in real time: a heartbeat gone stale, time
// stamps set into the past or the future, and a watched program that died.
// Each test supervises its own fixture with its own copy of the watchdog, so
// the tests can run side by side.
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

using testing_support::FixtureStart;
using testing_support::ForeignProcesses;
using testing_support::IsAlive;
using testing_support::KillIfNamed;
using testing_support::ProcessComm;
using testing_support::SecondsSince;
using testing_support::SupervisedScene;
using testing_support::Touch;
using testing_support::WaitFor;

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

// Nobody touches the control file after the restart emptied it: 61 seconds
// later the heartbeat counts as stale although the process is there, the
// fifth unhealthy cycle kills it, and five seconds after it has gone the
// program is launched again.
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

    const timespec stamp{std::time(nullptr) + GetParam(), 0};
    const timespec both[2] = {stamp, stamp};
    ASSERT_EQ(utimensat(AT_FDCWD, scene.control().c_str(), both, 0), 0);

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

// The test keeps the heartbeat fresh and kills the program: the watchdog
// misses it from 16 seconds after its last sighting on, relaunches it at the
// fifth unhealthy cycle, and then leaves the new instance alone.
TEST(WatchdogSlow, KilledProgramIsRelaunchedOnceAboutTwentySecondsLater)
{
    SupervisedScene scene;
    const FixtureStart first = LaunchThroughRestart(scene);
    ASSERT_GT(first.pid, 0);

    Touch(scene.control());
    KillIfNamed(first.pid, scene.name());
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor(45, [&] {
        Touch(scene.control());
        return scene.Starts().size() >= 2;
    }));
    const double relaunchDelay = SecondsSince(killed);
    std::printf("[ measured ] relaunched %.2f s after the kill\n", relaunchDelay);
    EXPECT_GE(relaunchDelay, 16);
    EXPECT_LE(relaunchDelay, 40);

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
    const auto crashed = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor(45, [&] {
        Touch(scene.control());
        return !scene.Starts().empty();
    }));
    const double relaunchDelay = SecondsSince(crashed);
    std::printf("[ measured ] relaunched %.2f s after the crash\n", relaunchDelay);
    EXPECT_GE(relaunchDelay, 16);
    EXPECT_LE(relaunchDelay, 40);
    EXPECT_EQ(ProcessComm(pid), scene.name()) << "the zombie should still be there";
}

}  // namespace
