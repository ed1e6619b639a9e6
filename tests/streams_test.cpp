// The real watchdog's standard streams: closed ones at its start, a standard
// error that nobody reads (a pipe or a socket), and the one line it writes
// when a launch fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::BackgroundRun;
using testing_support::FileExists;
using testing_support::FixtureStart;
using testing_support::ReadFile;
using testing_support::StandardStreams;
using testing_support::SupervisedScene;
using testing_support::TempDir;
using testing_support::UniqueName;
using testing_support::WaitFor;
using testing_support::WdogCopy;
using testing_support::WriteFile;

constexpr double kStartSeconds = 10;

std::string ReadLink(const std::string& path)
{
    char target[PATH_MAX] = {};
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

std::string Descriptor(pid_t pid, int fd)
{
    return ReadLink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
}

// The open flags of a process's descriptor, from /proc/<pid>/fdinfo.
int DescriptorFlags(pid_t pid, int fd)
{
    const std::string info =
        ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    const auto at = info.find("flags:");
    return at == std::string::npos
               ? -1
               : static_cast<int>(std::strtol(info.c_str() + at + 6, nullptr, 8));
}

// Started with all three standard streams closed, the watchdog opens them on
// /dev/null before anything else, so that neither its lock file nor any other
// file of its lands on 0, 1 or 2 and is passed on to the program.
TEST(StandardStreams, ClosedOnesAreOpenedOnDevNullAndTheLockIsNotPassedOn)
{
    SupervisedScene scene;
    WriteFile(scene.control(), "restart\n");
    scene.StartWithStreams(StandardStreams{});
    ASSERT_TRUE(scene.WaitStarts(kStartSeconds, 1));
    const pid_t watchdog = scene.run().pid();
    const FixtureStart start = scene.Starts()[0];

    EXPECT_EQ(start.fds, "0,1,2");
    for (int fd = 0; fd <= 2; ++fd) {
        SCOPED_TRACE("descriptor " + std::to_string(fd));
        EXPECT_EQ(Descriptor(start.pid, fd), "/dev/null");
        EXPECT_EQ(Descriptor(watchdog, fd), "/dev/null");
    }

    WriteFile(scene.control(), "die\n");
    EXPECT_EQ(scene.run().WaitExit(kStartSeconds), 0);
    EXPECT_FALSE(FileExists(scene.wdog().LockFile()));
}

// A standard error that nobody reads, of each kind that can make a writer
// wait.
enum class FullStream { pipe, socket };

const char* Label(FullStream kind)
{
    return kind == FullStream::pipe ? "Pipe" : "Socket";
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(FullStream kind, std::ostream* out)
{
    *out << Label(kind);
}

// Both ends of a pipe, or of a stream socket pair (the kind of a journal's
// stream), whose write end (ends[1]) is already full.
bool MakeFullStream(FullStream kind, int ends[2])
{
    if (kind == FullStream::socket) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return false;
        }
        const std::string chunk(4096, 'x');
        while (send(ends[1], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
        }
        return errno == EAGAIN;
    }
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    // Filled through a description of its own, so that the watchdog inherits
    // the write end blocking.
    const int filler =
        open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), O_WRONLY | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (write(filler, chunk.data(), chunk.size()) > 0) {
    }
    const bool full = errno == EAGAIN;
    close(filler);
    return full;
}

class FullStandardError : public ::testing::TestWithParam<FullStream> {};

// Every message the watchdog has would wait for ever on it: the framework's
// report of a control file it cannot open (once a cycle), and the watchdog's
// own of a program it cannot launch. They are dropped, and supervision goes
// on: the program is launched once its executable appears. The program gets
// the stream as it was given, blocking.
TEST_P(FullStandardError, NeverHoldsSupervisionUp)
{
    int ends[2];
    ASSERT_TRUE(MakeFullStream(GetParam(), ends));
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);

    SupervisedScene scene;  // no control file yet: a message every cycle
    ASSERT_EQ(unlink(scene.executable().c_str()), 0);
    scene.StartWithStreams(StandardStreams{null, null, ends[1]});
    EXPECT_TRUE(scene.WaitSupervising(kStartSeconds));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // A launch that fails, and says so.
    WriteFile(scene.control(), "restart\n");
    EXPECT_TRUE(WaitFor(kStartSeconds, [&] { return ReadFile(scene.control()).empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    ASSERT_EQ(symlink(testing_support::WatchedFixturePath().c_str(), scene.executable().c_str()),
              0);
    WriteFile(scene.control(), "restart\n");
    EXPECT_TRUE(scene.WaitStarts(kStartSeconds, 1)) << "the watchdog stalled";

    if (!scene.Starts().empty()) {
        const pid_t program = scene.Starts()[0].pid;
        EXPECT_EQ(Descriptor(program, 2), Descriptor(getpid(), ends[1]));
        EXPECT_EQ(DescriptorFlags(program, 2) & O_NONBLOCK, 0);
    }
    WriteFile(scene.control(), "die\n");
    EXPECT_EQ(scene.run().WaitExit(kStartSeconds), 0);
    close(null);
    close(ends[0]);
    close(ends[1]);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FullStandardError,
                         ::testing::Values(FullStream::pipe, FullStream::socket),
                         [](const ::testing::TestParamInfo<FullStream>& info) {
                             return std::string(Label(info.param));
                         });

// Nothing would tell the user why the program never comes back: each launch
// that fails says so on one line, with the path and the system's reason.
TEST(LaunchFailure, IsReportedWithThePathAndTheReason)
{
    const TempDir dir;
    for (const testing_support::Unstartable& item : testing_support::UnstartablePrograms(dir)) {
        SCOPED_TRACE(item.path);
        const WdogCopy wdog;
        const std::string control = dir.File("ctl");
        const std::string err = dir.File(wdog.name() + ".err");
        WriteFile(control, "restart\n");
        {
            BackgroundRun run(wdog.path(), {wdog.path(), item.path, control, UniqueName("nope")},
                              err);
            // The start-up check has its say first, in words of its own;
            // then the launch fails, with the system's reason.
            const std::string said = wdog.path() + ": cannot launch " + item.path + ": ";
            const std::string launch = said + std::strerror(item.error) + "\n";
            EXPECT_TRUE(WaitFor(kStartSeconds, [&] {
                const std::string text = ReadFile(err);
                return text.size() >= launch.size() &&
                       text.compare(text.size() - launch.size(), launch.size(), launch) == 0;
            })) << ReadFile(err);
            const std::string text = ReadFile(err);
            EXPECT_EQ(text.rfind(said, 0), 0U) << text;
            EXPECT_NE(text.find(" (supervision goes on)\n"), std::string::npos) << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
        }
        unlink(wdog.LockFile().c_str());
    }
}

// What a message quotes cannot forge a line of the record that shares
// standard error with it (WDOG_LOG=-), nor give the terminal a command: a
// program path holding a newline and an escape, and a script whose "#!" line
// names a missing interpreter with an escape in it, are shown escaped, each
// message on one line.
TEST(LaunchFailure, QuotesThePathAndTheInterpreterEscaped)
{
    const TempDir dir;
    const std::string forged = "2026-12-17T00:00:00.000Z stopped reason=die";
    const std::string script = dir.File("script");
    WriteFile(script,
              "#!/nowhere/\x1b]0;owned\x07"
              "sh\n");
    chmod(script.c_str(), 0755);
    const struct {
        std::string path;
        std::string shown;
        std::string reason;
    } cases[] = {
        {dir.File("rA\n" + forged + "\x1b[2J"), dir.File("rA\\x0A" + forged + "\\x1B[2J"),
         std::strerror(ENOENT)},
        {script, script, "its interpreter /nowhere/\\x1B]0;owned\\x07sh is missing"},
    };
    const testing_support::ScopedEnvironment log("WDOG_LOG", "-");
    for (const auto& item : cases) {
        SCOPED_TRACE(item.shown);
        const WdogCopy wdog;
        const std::string control = dir.File("ctl");
        const std::string err = dir.File(wdog.name() + ".err");
        WriteFile(control, "restart\n");
        {
            BackgroundRun run(wdog.path(), {wdog.path(), item.path, control, UniqueName("nope")},
                              err);
            // The start-up check says it first; the launch's own word comes
            // with the record's launch-failed.
            EXPECT_TRUE(WaitFor(kStartSeconds, [&] {
                return ReadFile(err).find(" launch-failed ") != std::string::npos;
            }));
        }
        unlink(wdog.LockFile().c_str());
        const std::string text = ReadFile(err);
        EXPECT_NE(text.find("\n" + wdog.path() + ": cannot launch " + item.shown + ": " +
                            item.reason + "\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
        // Every line that has a record line's date is one of the record's.
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.size() > 24 && line[10] == 'T' && line[23] == 'Z') {
                const std::string event = line.substr(25, line.find(' ', 25) - 25);
                EXPECT_TRUE(event == "started" || event == "cannot-launch" || event == "restart" ||
                            event == "launch-failed")
                    << line;
            }
        }
    }
}

}  // namespace
