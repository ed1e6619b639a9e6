// The real watchdog binary supervising the watched fixture: the per-user
// lock, the "die" and "restart" commands, and what the relaunched program
// inherits. Each test runs its own copy of the watchdog under a unique name.
#include <gtest/gtest.h>
#include <pthread.h>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/process_helpers.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::FileExists;
using testing_support::ForeignProcesses;
using testing_support::IgnoresOnlyTheLibrarysOwnSignals;
using testing_support::IsAlive;
using testing_support::KillIfNamed;
using testing_support::MaskHasSignal;
using testing_support::ProcessComm;
using testing_support::ProcessStatusField;
using testing_support::ReadFile;
using testing_support::RunWithin;
using testing_support::SecondsSince;
using testing_support::SupervisedScene;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Generous bounds: the machine is shared and may be loaded.
constexpr double kStartSeconds = 10;
// The health rule would relaunch a vanished program only after 16 seconds;
// a relaunch well before that came from the "restart" command.
constexpr double kPromptRelaunchSeconds = 12;

bool ControlEmptied(const SupervisedScene& scene)
{
    return WaitFor(kStartSeconds, [&] { return ReadFile(scene.control()).empty(); });
}

TEST(Watchdog, SecondOfSameNameEndsAtOnceSilentlyWhileFirstGoesOn)
{
    SupervisedScene first;
    first.Start("");
    ASSERT_TRUE(first.WaitSupervising(kStartSeconds));

    // The lock is per executable name, whatever the arguments say.
    const std::string self = first.wdog().path();
    const std::vector<std::vector<std::string>> secondArguments = {
        {self, first.executable(), first.control(), first.name()},
        {self, "/nonexistent/other", first.control() + "-other", "othername", "extra"},
    };
    for (const std::vector<std::string>& arguments : secondArguments) {
        SCOPED_TRACE(arguments[1]);
        const auto second = RunWithin(kStartSeconds, self, arguments);
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, "");
    }
    EXPECT_EQ(first.run().WaitExit(0), -1) << "the first watchdog has ended";
    EXPECT_TRUE(FileExists(first.wdog().LockFile()));

    SupervisedScene other;
    other.Start("");
    ASSERT_TRUE(other.WaitSupervising(kStartSeconds));
    EXPECT_EQ(other.run().WaitExit(2.5), -1) << "another executable name was blocked";
    EXPECT_EQ(first.run().WaitExit(0), -1);
}

TEST(Watchdog, DieIsNotObeyedInFirstCycleButEndsALaterOne)
{
    SupervisedScene scene;
    scene.Start("die\n");
    ASSERT_TRUE(ControlEmptied(scene));
    EXPECT_EQ(scene.run().WaitExit(2.5), -1) << "left on the \"die\" of its first cycle";
    ASSERT_TRUE(FileExists(scene.wdog().LockFile()));

    WriteFile(scene.control(), "die\n");
    EXPECT_EQ(scene.run().WaitExit(kStartSeconds), 0);
    EXPECT_EQ(ReadFile(scene.control()), "");
    EXPECT_FALSE(FileExists(scene.wdog().LockFile())) << "the lock was not released";
}

TEST(Watchdog, RestartOfAVanishedProgramRelaunchesAtOnce)
{
    SupervisedScene scene;
    const auto started = std::chrono::steady_clock::now();
    scene.Start("restart\n");
    ASSERT_TRUE(scene.WaitStarts(kPromptRelaunchSeconds, 1));
    std::printf("[ measured ] first-cycle restart launched after %.2f s\n", SecondsSince(started));
    EXPECT_TRUE(ControlEmptied(scene));
    const pid_t firstPid = scene.Starts()[0].pid;
    EXPECT_EQ(ProcessComm(firstPid), scene.name());

    // Later cycles obey it as well, without waiting for the health rule.
    KillIfNamed(firstPid, scene.name());
    const auto asked = std::chrono::steady_clock::now();
    WriteFile(scene.control(), "restart\n");
    ASSERT_TRUE(scene.WaitStarts(kPromptRelaunchSeconds, 2));
    std::printf("[ measured ] later restart launched after %.2f s\n", SecondsSince(asked));
    EXPECT_TRUE(ControlEmptied(scene));
    const pid_t secondPid = scene.Starts()[1].pid;
    EXPECT_NE(secondPid, firstPid);
    EXPECT_EQ(ProcessComm(secondPid), scene.name());
}

// Only a zombie of the program is left: it has gone, so a "restart" neither
// waits for it to leave nor kills it, and launches at once.
TEST(Watchdog, RestartWithOnlyAZombieOfTheProgramLeftRelaunchesAtOnce)
{
    SupervisedScene scene;
    const ForeignProcesses zombie(scene.name(), 1, ForeignProcesses::Fate::zombie);
    ASSERT_TRUE(WaitFor(kStartSeconds, [&] { return !IsAlive(zombie.pids()[0]); }));
    const auto started = std::chrono::steady_clock::now();
    scene.Start("restart\n");
    // The wait for a voluntary exit or the pause after a kill would take 5 s.
    ASSERT_TRUE(scene.WaitStarts(4.5, 1));
    std::printf("[ measured ] launched after %.2f s\n", SecondsSince(started));
    EXPECT_EQ(ProcessComm(zombie.pids()[0]), scene.name()) << "the zombie should still be there";
}

// Whatever ends the program's session (SIGTERM to it, a hangup of its
// terminal, a reader of its standard error that went away) must not end its
// watchdog, nor stop its cycles: it still obeys "die" afterwards.
TEST(Watchdog, IgnoresTermHangupAndBrokenPipeAndSupervisesOn)
{
    SupervisedScene scene;
    scene.Start("");
    ASSERT_TRUE(scene.WaitSupervising(kStartSeconds));
    const pid_t watchdog = scene.run().pid();

    for (const int signal : {SIGTERM, SIGHUP, SIGPIPE}) {
        kill(watchdog, signal);
    }
    EXPECT_EQ(scene.run().WaitExit(2), -1);

    WriteFile(scene.control(), "die\n");
    EXPECT_EQ(scene.run().WaitExit(kStartSeconds), 0);
}

// Where the watched fixture lies: the directory below the scene's and the
// prefix of its file name (its process name).
struct PathShape {
    const char* label;
    const char* subdir;
    const char* prefix;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PathShape& shape, std::ostream* out)
{
    *out << shape.label;
}

class RelaunchedProgram : public ::testing::TestWithParam<PathShape> {};

// Blocks a signal in this process for the lifetime of the object, so that a
// child started meanwhile inherits the blocked signal.
class ScopedBlockedSignal {
public:
    explicit ScopedBlockedSignal(int signal)
    {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, signal);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ScopedBlockedSignal(const ScopedBlockedSignal&) = delete;
    ScopedBlockedSignal& operator=(const ScopedBlockedSignal&) = delete;
    ~ScopedBlockedSignal()
    {
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

private:
    sigset_t previous_{};
};

// Ignores a signal in this process for the lifetime of the object, as a
// shell does for a job it starts in the background (SIGINT, SIGQUIT) or
// nohup does (SIGHUP).
class ScopedIgnoredSignal {
public:
    explicit ScopedIgnoredSignal(int signal) : signal_(signal)
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(signal, &ignore, &previous_);
    }
    ScopedIgnoredSignal(const ScopedIgnoredSignal&) = delete;
    ScopedIgnoredSignal& operator=(const ScopedIgnoredSignal&) = delete;
    ~ScopedIgnoredSignal()
    {
        sigaction(signal_, &previous_, nullptr);
    }

private:
    int signal_;
    struct sigaction previous_ {};
};

// The watchdog ignores what it ignores itself and what it inherited, runs
// with whatever mask it was started with and holds its lock file and
// inherited descriptors open; the program it launches gets none of that
// (every signal at its default, an empty mask, descriptors 0-2), and runs
// exactly the file named.
TEST_P(RelaunchedProgram, StartsCleanFromExactlyThatFile)
{
    SupervisedScene scene(GetParam().subdir, GetParam().prefix);
    {
        ScopedIgnoredSignal interrupt(SIGINT);
        ScopedIgnoredSignal quit(SIGQUIT);
        ScopedIgnoredSignal user(SIGUSR1);
        ScopedBlockedSignal blocked(SIGUSR2);
        ScopedBlockedSignal alsoBlocked(SIGHUP);
        scene.Start("restart\n");
    }
    ASSERT_TRUE(scene.WaitStarts(kPromptRelaunchSeconds, 1));
    const pid_t watchdog = scene.run().pid();
    const std::string ignored = ProcessStatusField(watchdog, "SigIgn");
    for (const int signal : {SIGTERM, SIGHUP, SIGPIPE, SIGINT, SIGQUIT, SIGUSR1}) {
        ASSERT_TRUE(MaskHasSignal(ignored, signal)) << signal << " in SigIgn=" << ignored;
    }
    ASSERT_TRUE(MaskHasSignal(ProcessStatusField(watchdog, "SigBlk"), SIGUSR2));

    const testing_support::FixtureStart start = scene.Starts()[0];
    EXPECT_EQ(ProcessComm(start.pid), scene.name());
    EXPECT_EQ(ProcessStatusField(start.pid, "PPid"), std::to_string(watchdog));
    EXPECT_TRUE(IgnoresOnlyTheLibrarysOwnSignals(start.sigIgn)) << "SigIgn=" << start.sigIgn;
    EXPECT_EQ(start.sigBlk, "0000000000000000");
    EXPECT_EQ(start.fds, "0,1,2");
}

INSTANTIATE_TEST_SUITE_P(PathShapes, RelaunchedProgram,
                         ::testing::Values(PathShape{"Plain", "", "fx"},
                                           PathShape{"Blank", "with blank", "fx"},
                                           PathShape{"QuoteAndBackslash", "q\"uo\\te", "f\"\\"}),
                         [](const ::testing::TestParamInfo<PathShape>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
