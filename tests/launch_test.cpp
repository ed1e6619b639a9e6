// LaunchProgram starting the watched fixture from this test process, which
// deliberately carries what a watchdog carries: signals ignored, a blocked
// signal and an inheritable descriptor.
#include "app/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::FixtureStart;
using testing_support::IgnoresOnlyTheLibrarysOwnSignals;
using testing_support::MaskHasSignal;
using testing_support::ReadFixtureStarts;
using testing_support::ScopedEnvironment;
using testing_support::TempDir;
using testing_support::UniqueName;
using testing_support::WaitFor;
using testing_support::WriteFile;

constexpr double kStartSeconds = 10;

// SIGTERM, SIGHUP and SIGINT ignored, SIGUSR1 blocked and /dev/null open
// without close-on-exec in this process, each undone when the object goes.
class WatchdogLikeProcess {
public:
    WatchdogLikeProcess()
        : previousTerm_(signal(SIGTERM, SIG_IGN)),
          previousHangup_(signal(SIGHUP, SIG_IGN)),
          previousInterrupt_(signal(SIGINT, SIG_IGN)),
          extra_(open("/dev/null", O_RDONLY))
    {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        sigprocmask(SIG_BLOCK, &blocked, &previousMask_);
    }
    WatchdogLikeProcess(const WatchdogLikeProcess&) = delete;
    WatchdogLikeProcess& operator=(const WatchdogLikeProcess&) = delete;
    ~WatchdogLikeProcess()
    {
        sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
        close(extra_);
        signal(SIGINT, previousInterrupt_);
        signal(SIGHUP, previousHangup_);
        signal(SIGTERM, previousTerm_);
    }
    [[nodiscard]] int extraDescriptor() const
    {
        return extra_;
    }

private:
    sighandler_t previousTerm_;
    sighandler_t previousHangup_;
    sighandler_t previousInterrupt_;
    int extra_;
    sigset_t previousMask_{};
};

// Changes this process's working directory for the lifetime of the object.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string& path)
    {
        char current[PATH_MAX] = {};
        if (getcwd(current, sizeof current) != nullptr) {
            previous_ = current;
        }
        (void)!chdir(path.c_str());
    }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
    ~ScopedWorkingDirectory()
    {
        (void)!chdir(previous_.c_str());
    }

private:
    std::string previous_;
};

std::string ReadLink(const std::string& path)
{
    char target[PATH_MAX] = {};
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// The fixture linked into dir under a unique name; returns that name.
std::string PlaceFixture(const TempDir& dir)
{
    std::string name = UniqueName("lnch");
    EXPECT_EQ(symlink(testing_support::WatchedFixturePath().c_str(), dir.File(name).c_str()), 0);
    return name;
}

// What the launched fixture recorded about itself; ends and reaps it.
FixtureStart AwaitAndEnd(pid_t child, const std::string& logPath)
{
    FixtureStart start;
    if (WaitFor(kStartSeconds, [&] { return !ReadFixtureStarts(logPath).empty(); })) {
        start = ReadFixtureStarts(logPath)[0];
    } else {
        ADD_FAILURE() << "nothing was logged to " << logPath;
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return start;
}

TEST(LaunchProgram, ChildGetsDefaultSignalsEmptyMaskAndTheGivenStandardStreamsOnly)
{
    TempDir dir;
    const std::string path = dir.File(PlaceFixture(dir));
    const std::string errPath = dir.File("stderr");
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GT(err, 2);
    LaunchResult launched;
    {
        WatchdogLikeProcess watchdogLike;
        ASSERT_GT(watchdogLike.extraDescriptor(), 2);
        launched = LaunchProgram(path.c_str(), err);
    }
    ASSERT_GT(launched.pid, 0);
    const std::string childErr =
        ReadLink("/proc/" + std::to_string(launched.pid) + "/fd/" + std::to_string(2));
    close(err);

    const FixtureStart start = AwaitAndEnd(launched.pid, path + ".log");
    EXPECT_EQ(start.pid, launched.pid);
    EXPECT_TRUE(IgnoresOnlyTheLibrarysOwnSignals(start.sigIgn)) << "SigIgn=" << start.sigIgn;
    EXPECT_EQ(start.sigBlk, "0000000000000000");
    EXPECT_EQ(start.fds, "0,1,2");
    EXPECT_EQ(childErr, errPath);
}

TEST(LaunchProgram, FindsABareNameThroughPath)
{
    TempDir bin;
    TempDir work;
    const std::string name = PlaceFixture(bin);
    LaunchResult launched;
    {
        // The working directory is not on PATH, so only the PATH search can
        // find the program; the fixture logs next to its argv[0], that is in
        // the working directory.
        ScopedEnvironment path("PATH", bin.path());
        ScopedWorkingDirectory cwd(work.path());
        launched = LaunchProgram(name.c_str(), STDERR_FILENO);
    }
    ASSERT_GT(launched.pid, 0);
    EXPECT_EQ(launched.error, 0);
    EXPECT_EQ(AwaitAndEnd(launched.pid, work.File(name) + ".log").pid, launched.pid);
}

// A script without a "#!" line, whether named by its path or found through
// PATH, is run by /bin/sh on the very file, as execvp runs it, and the shell
// starts as clean as any program: here it replaces itself with the fixture,
// which records what it was given.
TEST(LaunchProgram, RunsAScriptWithoutAnInterpreterLineWithTheShell)
{
    TempDir bin;
    const std::string fixture = bin.File(PlaceFixture(bin));
    const std::string script = UniqueName("plain");
    WriteFile(bin.File(script), "exec '" + fixture + "'\n");
    ASSERT_EQ(chmod(bin.File(script).c_str(), 0755), 0);
    // Entries that do not hold it come first, and are passed over.
    const ScopedEnvironment path("PATH", bin.File("absent") + ":" + fixture + ":" + bin.path());

    for (const std::string& asked : {bin.File(script), script}) {
        SCOPED_TRACE(asked);
        unlink((fixture + ".log").c_str());
        LaunchResult launched;
        {
            WatchdogLikeProcess watchdogLike;
            launched = LaunchProgram(asked.c_str(), STDERR_FILENO);
        }
        ASSERT_GT(launched.pid, 0) << std::strerror(launched.error);
        const FixtureStart start = AwaitAndEnd(launched.pid, fixture + ".log");
        EXPECT_EQ(start.pid, launched.pid);
        EXPECT_TRUE(IgnoresOnlyTheLibrarysOwnSignals(start.sigIgn)) << "SigIgn=" << start.sigIgn;
        EXPECT_EQ(start.sigBlk, "0000000000000000");
        EXPECT_EQ(start.fds, "0,1,2");
    }
}

TEST(LaunchProgram, TellsWhyAProgramCannotBeStarted)
{
    TempDir dir;
    // A bare name is looked up through PATH only.
    const ScopedEnvironment path("PATH", dir.path());
    for (const testing_support::Unstartable& item : testing_support::UnstartablePrograms(dir)) {
        SCOPED_TRACE(item.path);
        const LaunchResult launched = LaunchProgram(item.path.c_str(), STDERR_FILENO);
        EXPECT_EQ(launched.pid, -1);
        EXPECT_EQ(launched.error, item.error) << std::strerror(launched.error);
    }
}

// Each thing that keeps a program from being launched is found from its
// files alone, and what can be launched passes.
TEST(WhyCannotLaunch, NamesWhatStandsInTheWayAndPassesWhatCanRun)
{
    TempDir dir;
    TempDir bin;
    const std::string missing = dir.File("no-such-shell");
    const auto make = [](const std::string& path, const std::string& content, mode_t mode) {
        WriteFile(path, content);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    };
    const std::string binary = testing_support::WatchedFixturePath();
    const std::string plain = make(dir.File("plain"), "not a program\n", 0644);
    const std::string lost = make(dir.File("lost"), "#!" + missing + " -e\necho hi\n", 0755);
    const std::string unrunnable =
        make(dir.File("unrunnable"), "#! " + plain + "\necho hi\n", 0755);
    const std::string script = make(dir.File("script"), "#!/bin/sh\necho hi\n", 0755);
    const std::string noLine = make(dir.File("noline"), "echo hi\n", 0755);
    // Found through PATH: bin holds one that cannot run, then one that can.
    make(bin.File("onpath"), "#!" + missing + "\n", 0755);
    make(bin.File("denied"), "", 0644);
    const ScopedEnvironment path("PATH", dir.File("absent") + ":" + bin.path() + ":/bin");
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.File("absent"), std::strerror(ENOENT)},
        {dir.File("absent") + "/x", std::strerror(ENOENT)},
        {plain + "/x", std::strerror(ENOTDIR)},
        {"", std::strerror(ENOENT)},
        {dir.path(), "it is a directory"},
        {"/dev/null", "it is not a regular file"},
        {plain, "it is not executable"},
        {lost, "its interpreter " + missing + " is missing"},
        {unrunnable, "its interpreter " + plain + " is not executable"},
        {"onpath", bin.File("onpath") + ": its interpreter " + missing + " is missing"},
        {"denied", bin.File("denied") + " is not an executable file"},
        {UniqueName("absent"),
         "not found in PATH (" + dir.File("absent") + ":" + bin.path() + ":/bin)"},
        // What can be launched, as far as its files tell.
        {binary, ""},
        {script, ""},
        {noLine, ""},
        {"sh", ""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.path);
        EXPECT_EQ(WhyCannotLaunch(each.path.c_str()), each.reason);
    }
}

// Replaces this process's descriptor fd by another for the lifetime of the
// object: a launch takes standard input and output from the launcher.
class ScopedDescriptor {
public:
    ScopedDescriptor(int fd, int replacement) : fd_(fd), saved_(fcntl(fd, F_DUPFD_CLOEXEC, 10))
    {
        dup2(replacement, fd_);
    }
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
    ~ScopedDescriptor()
    {
        dup2(saved_, fd_);
        close(saved_);
    }

private:
    int fd_;
    int saved_;
};

// A terminal whose other side was closed (a terminal window, an ssh
// connection) is not handed on: the program would die of the hangup, or of
// the write's error, at each launch. A terminal that is still there is.
TEST(LaunchProgram, GivesDevNullForStandardStreamsOnATerminalThatHungUp)
{
    for (const bool hangUp : {true, false}) {
        SCOPED_TRACE(hangUp ? "hung up" : "still there");
        TempDir dir;
        const std::string path = dir.File(PlaceFixture(dir));
        int master = -1;
        int terminal = -1;
        ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(terminal, F_SETFD, FD_CLOEXEC);
        const std::string terminalPath = ReadLink("/proc/self/fd/" + std::to_string(terminal));
        if (hangUp) {
            close(master);
        }
        LaunchResult launched;
        {
            const ScopedDescriptor input(STDIN_FILENO, terminal);
            const ScopedDescriptor output(STDOUT_FILENO, terminal);
            launched = LaunchProgram(path.c_str(), terminal);
        }
        ASSERT_GT(launched.pid, 0);
        std::string streams[3];
        for (int fd = 0; fd <= 2; ++fd) {
            streams[fd] =
                ReadLink("/proc/" + std::to_string(launched.pid) + "/fd/" + std::to_string(fd));
        }
        AwaitAndEnd(launched.pid, path + ".log");
        close(terminal);
        if (!hangUp) {
            close(master);
        }
        const std::string expected = hangUp ? "/dev/null" : terminalPath;
        for (int fd = 0; fd <= 2; ++fd) {
            EXPECT_EQ(streams[fd], expected) << "descriptor " << fd;
        }
        EXPECT_EQ(launched.hungUpStreams, hangUp ? 7U : 0U);
    }
}

// The system answers "No such file or directory" for a script that exists
// when its interpreter does not; the reason says which file is missing.
TEST(LaunchFailureReason, NamesAMissingInterpreter)
{
    TempDir dir;
    const std::string missing = dir.File("no-such-shell");
    const struct {
        const char* label;
        std::string path;
        std::string content;
        std::string reason;
    } cases[] = {
        {"missing interpreter", dir.File("script"), "#!" + missing + " -e\necho hi\n",
         "its interpreter " + missing + " is missing"},
        {"blank after #!", dir.File("spaced"), "#! " + missing + "\n",
         "its interpreter " + missing + " is missing"},
        {"interpreter present", dir.File("fine"), "#!/bin/sh\n", std::strerror(ENOENT)},
        {"no #! line", dir.File("plain"), "echo hi\n", std::strerror(ENOENT)},
        {"missing path", dir.File("absent"), "", std::strerror(ENOENT)},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        if (!each.content.empty()) {
            WriteFile(each.path, each.content);
            chmod(each.path.c_str(), 0755);
        }
        EXPECT_EQ(LaunchFailureReason(each.path.c_str(), ENOENT), each.reason);
    }
    // The launch itself fails so, and other errors keep their words.
    EXPECT_EQ(LaunchProgram(dir.File("script").c_str(), STDERR_FILENO).error, ENOENT);
    EXPECT_EQ(LaunchFailureReason(dir.File("script").c_str(), EACCES), std::strerror(EACCES));
}

}  // namespace
