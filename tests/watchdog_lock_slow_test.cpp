// The real watchdog's lock over time: a watchdog that could not look at its
// lock while a newer one took it and left on "die" (it was stopped, or it
// waited in a restart) never supervises again; a lock file removed with no
// newer watchdog is taken again unless its holder could not look for longer
// than the lock allows; and a watchdog started while "die" is pending waits
// for the old one to leave instead of leaving none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/process_helpers.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::BackgroundRun;
using testing_support::FileExists;
using testing_support::ForeignProcesses;
using testing_support::IsAlive;
using testing_support::LockHolder;
using testing_support::ReadFile;
using testing_support::RunningProcessesNamed;
using testing_support::SecondsSince;
using testing_support::SupervisedScene;
using testing_support::WaitFor;
using testing_support::WithoutLeaveLines;
using testing_support::WriteFile;

using Clock = std::chrono::steady_clock;

constexpr double kStartSeconds = 10;
// Longer than the pause in its looks after which a watchdog takes a file
// found gone for lost, with room for the look before the stop.
constexpr double kLongStopSeconds = 4.5;
// A look at the lock at the end of the cycle under way (a second's sleep)
// or at the next second of a restart's wait; the rest is room for load.
constexpr double kNextLookSeconds = 3;

// A second watchdog for the same program, as the program's next start makes.
std::vector<std::string> ArgumentsOf(const SupervisedScene& scene)
{
    return {scene.wdog().path(), scene.executable(), scene.control(), scene.name()};
}

// Says "die" until the watchdog has ended; whether it ended with status 0.
// A watchdog in its first cycle only consumes it, so it is said again. One
// said again after the watchdog emptied the file, as it ended, is taken back:
// it would end the next watchdog that reads the file.
bool EndsOnDie(BackgroundRun& run, const std::string& control)
{
    int status = -1;
    WaitFor(kStartSeconds, [&] {
        if (ReadFile(control).empty()) {
            WriteFile(control, "die\n");
        }
        status = run.WaitExit(0);
        return status != -1;
    });
    WriteFile(control, "");
    return status == 0;
}

void SleepSeconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void SleepUntilSecondsAfter(Clock::time_point start, double seconds)
{
    SleepSeconds(seconds - SecondsSince(start));
}

// A watched program that stays alive and its watchdog, supervising it
// healthy, past its first cycle (which would only consume a "die").
struct Supervised {
    SupervisedScene scene;
    ForeignProcesses program{scene.name(), 1, ForeignProcesses::Fate::live};

    bool Begin()
    {
        scene.Start("");
        if (!scene.WaitSupervising(kStartSeconds)) {
            return false;
        }
        SleepSeconds(1);
        return true;
    }
    // Asks for a restart that the program does not obey, so that the
    // watchdog waits up to 50 s for it to leave.
    bool InRestartWait()
    {
        WriteFile(scene.control(), "restart\n");
        SleepSeconds(1.5);
        return ReadFile(scene.control()) == "restart\n";
    }
    // Nothing of the scene supervises, the program was neither killed nor
    // launched again, and no lock file is left.
    void ExpectAllEnded()
    {
        EXPECT_EQ(RunningProcessesNamed(scene.wdog().name()), std::vector<pid_t>{});
        EXPECT_FALSE(FileExists(scene.wdog().LockFile())) << "the lock was taken again";
        EXPECT_TRUE(IsAlive(program.pids()[0])) << "the program was killed";
        EXPECT_TRUE(scene.Starts().empty()) << "the program was launched";
    }
};

// Stopped (SIGSTOP) while its lock file was removed, a newer watchdog took
// the lock and left on "die": the older one, let go, finds its file gone
// after a long pause in its looks and leaves with status 0 at once, rather
// than take the lock again and supervise on.
TEST(WatchdogLockSlow, AWatchdogStoppedWhileANewerOneCameAndWentNeverSupervisesAgain)
{
    Supervised older;
    ASSERT_TRUE(older.Begin());
    BackgroundRun& run = older.scene.run();
    const std::string lockFile = older.scene.wdog().LockFile();
    kill(run.pid(), SIGSTOP);
    const auto stopped = Clock::now();
    unlink(lockFile.c_str());

    BackgroundRun newer(older.scene.wdog().path(), ArgumentsOf(older.scene),
                        older.scene.File("err2"));
    ASSERT_TRUE(WaitFor(kStartSeconds, [&] { return LockHolder(lockFile) == newer.pid(); }));
    ASSERT_TRUE(EndsOnDie(newer, older.scene.control()));
    ASSERT_FALSE(FileExists(lockFile));

    SleepUntilSecondsAfter(stopped, kLongStopSeconds);
    kill(run.pid(), SIGCONT);
    const auto resumed = Clock::now();
    EXPECT_EQ(run.WaitExit(kNextLookSeconds), 0);
    std::printf("[ measured ] stopped %.2f s; left %.2f s after SIGCONT\n",
                std::chrono::duration<double>(resumed - stopped).count(), SecondsSince(resumed));
    older.ExpectAllEnded();
    EXPECT_EQ(WithoutLeaveLines(older.scene.ErrorOutput() + ReadFile(older.scene.File("err2"))),
              "");
}

// The lock file removed with no newer watchdog about (a clean-up of
// /dev/shm): a watchdog that kept looking, also one stopped for less than the
// pause the lock allows, takes the lock again and supervises on; one stopped
// for longer cannot tell this from a newer watchdog come and gone, and
// leaves.
TEST(WatchdogLockSlow, ALockFileRemovedWithNoNewerWatchdogIsTakenAgainUnlessItsHolderWasStopped)
{
    const struct {
        const char* label;
        double stopSeconds;  // 0: not stopped
        bool takenAgain;
    } cases[] = {
        {"running", 0, true},
        {"stopped for a second", 1, true},
        {"stopped for longer than the lock allows", kLongStopSeconds, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        Supervised watched;
        ASSERT_TRUE(watched.Begin());
        BackgroundRun& run = watched.scene.run();
        const std::string lockFile = watched.scene.wdog().LockFile();
        if (each.stopSeconds > 0) {
            kill(run.pid(), SIGSTOP);
        }
        unlink(lockFile.c_str());
        if (each.stopSeconds > 0) {
            SleepSeconds(each.stopSeconds);
            kill(run.pid(), SIGCONT);
        }
        if (each.takenAgain) {
            EXPECT_TRUE(
                WaitFor(kNextLookSeconds, [&] { return LockHolder(lockFile) == run.pid(); }));
            EXPECT_EQ(ReadFile(lockFile), std::to_string(run.pid()) + '\0');
            EXPECT_TRUE(EndsOnDie(run, watched.scene.control()));
        } else {
            EXPECT_EQ(run.WaitExit(kNextLookSeconds), 0);
        }
        watched.ExpectAllEnded();
        EXPECT_EQ(WithoutLeaveLines(watched.scene.ErrorOutput()), "");
    }
}

// The watchdog waits in a restart for a program that does not leave; its
// lock file is removed and the program's next start brings a newer watchdog,
// which takes the lock and, seeing the pending "restart", waits too; then
// "die" is written. Whichever of the two looks first, no watchdog supervises
// afterwards and the program is neither killed nor launched again: the older
// one, stopped until the newer one has left on "die", finds its file lost;
// or, with the newer one stopped while "die" is pending, it leaves on seeing
// the newer one's lock and leaves the "die" to it.
TEST(WatchdogLockSlow, AnOlderWatchdogInARestartsWaitNeverOutlivesANewerOne)
{
    for (const bool newerLooksFirst : {true, false}) {
        SCOPED_TRACE(newerLooksFirst ? "the newer one looks first" : "the older one looks first");
        Supervised older;
        ASSERT_TRUE(older.Begin());
        ASSERT_TRUE(older.InRestartWait());
        BackgroundRun& run = older.scene.run();
        const std::string lockFile = older.scene.wdog().LockFile();
        const auto stopped = Clock::now();
        if (newerLooksFirst) {
            kill(run.pid(), SIGSTOP);
        }
        unlink(lockFile.c_str());
        BackgroundRun newer(older.scene.wdog().path(), ArgumentsOf(older.scene),
                            older.scene.File("err2"));
        ASSERT_TRUE(WaitFor(kStartSeconds, [&] { return LockHolder(lockFile) == newer.pid(); }));
        // Its first cycle has read the "restart" and waits.
        SleepSeconds(0.5);
        if (!newerLooksFirst) {
            kill(newer.pid(), SIGSTOP);
        }
        WriteFile(older.scene.control(), "die\n");

        if (newerLooksFirst) {
            EXPECT_EQ(newer.WaitExit(kNextLookSeconds), 0);
            SleepUntilSecondsAfter(stopped, kLongStopSeconds);
            kill(run.pid(), SIGCONT);
            EXPECT_EQ(run.WaitExit(kNextLookSeconds), 0);
        } else {
            EXPECT_EQ(run.WaitExit(kNextLookSeconds), 0);
            kill(newer.pid(), SIGCONT);
            EXPECT_EQ(newer.WaitExit(kNextLookSeconds), 0);
        }
        older.ExpectAllEnded();
        EXPECT_EQ(ReadFile(older.scene.control()), "");
    }
}

// "die" written, and the program started again within the next half second
// (it restarts itself, or was upgraded), which starts a new watchdog while
// the old one still holds the lock: the new one waits for the old one to
// leave and supervises, so that exactly one watchdog runs afterwards.
TEST(WatchdogLockSlow, AWatchdogStartedWhileDieIsPendingTakesOverFromTheOldOne)
{
    for (const double delay : {0.0, 0.15, 0.3, 0.45}) {
        SCOPED_TRACE("started " + std::to_string(delay) + " s after \"die\"");
        Supervised old;
        ASSERT_TRUE(old.Begin());
        const std::string lockFile = old.scene.wdog().LockFile();
        WriteFile(old.scene.control(), "die\n");
        const auto written = Clock::now();
        SleepSeconds(delay);
        BackgroundRun next(old.scene.wdog().path(), ArgumentsOf(old.scene), old.scene.File("err2"));

        EXPECT_EQ(old.scene.run().WaitExit(kNextLookSeconds), 0);
        EXPECT_TRUE(WaitFor(kStartSeconds, [&] { return LockHolder(lockFile) == next.pid(); }));
        std::printf("[ measured ] %.2f s: the new one holds the lock %.2f s after \"die\"\n", delay,
                    SecondsSince(written));
        // Past its first cycle and one more.
        SleepSeconds(2);
        EXPECT_EQ(RunningProcessesNamed(old.scene.wdog().name()), std::vector<pid_t>{next.pid()});
        EXPECT_EQ(LockHolder(lockFile), next.pid());
        EXPECT_TRUE(EndsOnDie(next, old.scene.control()));
        old.ExpectAllEnded();
        EXPECT_EQ(WithoutLeaveLines(old.scene.ErrorOutput() + ReadFile(old.scene.File("err2"))),
                  "");
    }
}

}  // namespace
