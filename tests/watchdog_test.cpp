// The real watchdog binary supervising the watched fixture: the per-user
// lock, the "die" and "restart" commands, the signals it ignores from its
// start, and what the relaunched program (a script without "#!" too)
// inherits. Each test runs its own copy of the watchdog under a unique name.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process_helpers.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::BackgroundRun;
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
using testing_support::WdogCopy;
using testing_support::WriteFile;

// Generous bounds: the machine is shared and may be loaded.
constexpr double kStartSeconds = 10;
// The health rule would relaunch a vanished program only after 16 seconds;
// a relaunch well before that came from the "restart" command.
constexpr double kPromptRelaunchSeconds = 12;

// What ends the watched program's session or stops it with its terminal.
constexpr int kSessionSignals[] = {SIGTERM, SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN};

bool ControlEmptied(const SupervisedScene& scene)
{
    return WaitFor(kStartSeconds, [&] { return ReadFile(scene.control()).empty(); });
}

bool IsStopped(pid_t pid)
{
    return ProcessStatusField(pid, "State").rfind('T', 0) == 0;
}

// Run in a child just before its exec: the exec stops it for this process
// to trace.
void AskToBeTraced()
{
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
}

// The path that a traced process passes to the openat it is stopped at.
std::string OpenedPath(pid_t pid, const __ptrace_syscall_info& info)
{
    char path[256] = {};
    iovec local{path, sizeof path - 1};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the traced process
    iovec remote{reinterpret_cast<void*>(info.entry.args[1]), sizeof path - 1};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) > 0 ? path : "";
}

void* PtraceData(long value)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes its data as a pointer
    return reinterpret_cast<void*>(value);
}

// Follows a child that asked to be traced from its exec to its first opening
// of /proc (a read of the process table) or of a file in /dev/shm (the
// lock), runs atStop there and lets it go on untraced. False when it ended
// before or could not be followed.
bool AtFirstTableReadOrLock(pid_t pid, const std::function<void()>& atStop)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        return false;
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PtraceData(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    long deliver = 0;  // the exec's SIGTRAP is not passed on
    while (ptrace(PTRACE_SYSCALL, pid, nullptr, PtraceData(deliver)) == 0 &&
           waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        const bool atSyscall = WSTOPSIG(status) == (SIGTRAP | 0x80);
        deliver = atSyscall ? 0 : WSTOPSIG(status);
        __ptrace_syscall_info info{};
        if (!atSyscall ||
            ptrace(PTRACE_GET_SYSCALL_INFO, pid, PtraceData(sizeof info), &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_openat) {
            continue;
        }
        const std::string path = OpenedPath(pid, info);
        if (path == "/proc" || path.rfind("/dev/shm/", 0) == 0) {
            atStop();
            return ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0;
        }
    }
    return false;
}

TEST(Watchdog, SecondOfSameNameEndsAtOnceSilentlyWhileFirstGoesOn)
{
    SupervisedScene first;
    first.Start("");
    ASSERT_TRUE(first.WaitSupervising(kStartSeconds));

    // The lock is per executable name, whatever the arguments say; one for
    // another program says so and ends with status 3 (see
    // watchdog_lock_slow_test.cpp).
    const std::string self = first.wdog().path();
    const struct {
        std::vector<std::string> arguments;
        int status;
    } seconds[] = {
        {{self, first.executable(), first.control(), first.name()}, 0},
        {{self, "/nonexistent/other", first.control() + "-other", "othername", "extra"}, 3},
    };
    for (const auto& each : seconds) {
        SCOPED_TRACE(each.arguments[1]);
        const auto second = RunWithin(kStartSeconds, self, each.arguments);
        EXPECT_EQ(second.status, each.status);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err.empty(), each.status == 0);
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
// watchdog, nor a terminal's stop signals for a background job stop it: it
// supervises on, and still obeys "die" afterwards.
TEST(Watchdog, IgnoresTheSessionsSignalsAndSupervisesOn)
{
    SupervisedScene scene;
    scene.Start("");
    ASSERT_TRUE(scene.WaitSupervising(kStartSeconds));
    const pid_t watchdog = scene.run().pid();

    for (const int signal : kSessionSignals) {
        kill(watchdog, signal);
    }
    EXPECT_EQ(scene.run().WaitExit(2), -1);
    EXPECT_FALSE(IsStopped(watchdog));

    WriteFile(scene.control(), "die\n");
    EXPECT_EQ(scene.run().WaitExit(kStartSeconds), 0);
}

// The session may end in the very milliseconds after the program started its
// watchdog: signals that arrive as the watchdog first reads the process table
// (for its name check, before its lock) are ignored already. The "ps"
// listing keeps every signal as it found it.
TEST(Watchdog, IgnoresTheSessionsSignalsFromBeforeItsFirstTableRead)
{
    SupervisedScene scene;
    scene.Start("", AskToBeTraced);
    const pid_t watchdog = scene.run().pid();
    ASSERT_TRUE(AtFirstTableReadOrLock(watchdog, [watchdog] {
        for (const int signal : kSessionSignals) {
            kill(watchdog, signal);
        }
    })) << "tracing the watchdog failed";
    EXPECT_TRUE(scene.WaitSupervising(kStartSeconds));
    EXPECT_FALSE(IsStopped(watchdog));

    const WdogCopy wdog;
    BackgroundRun listing(wdog.path(), {wdog.path(), "ps"}, "/dev/null", AskToBeTraced);
    std::string ignored;
    ASSERT_TRUE(AtFirstTableReadOrLock(listing.pid(), [&] {
        ignored = ProcessStatusField(listing.pid(), "SigIgn");
    })) << "tracing the listing failed";
    const std::string ownIgnored = ProcessStatusField(getpid(), "SigIgn");
    for (const int signal : kSessionSignals) {
        EXPECT_EQ(MaskHasSignal(ignored, signal), MaskHasSignal(ownIgnored, signal)) << signal;
    }
    EXPECT_EQ(listing.WaitExit(kStartSeconds), 0);
}

// A script without a "#!" line is run by /bin/sh, as a shell or execvp runs
// it, rather than failing with "Exec format error" at every launch.
TEST(Watchdog, RestartRunsAScriptWithoutAnInterpreterLine)
{
    SupervisedScene scene;
    const std::string ran = scene.File("ran");
    ASSERT_EQ(unlink(scene.executable().c_str()), 0);
    WriteFile(scene.executable(), "echo ran >> '" + ran + "'\n");
    ASSERT_EQ(chmod(scene.executable().c_str(), 0755), 0);

    scene.Start("restart\n");
    EXPECT_TRUE(WaitFor(kPromptRelaunchSeconds, [&] { return ReadFile(ran) == "ran\n"; }));
    EXPECT_EQ(scene.ErrorOutput(), "");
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
    for (const int signal :
         {SIGTERM, SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN, SIGINT, SIGQUIT, SIGUSR1}) {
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
