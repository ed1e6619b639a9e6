// The real watchdog's record (WDOG_LOG) across real crashes, hangs and
// restarts, its silence without one, and a standard error it may not open
// anew.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_helpers.h"
#include "support/record_lines.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::BackgroundRun;
using testing_support::LockHolder;
using testing_support::ReadFile;
using testing_support::ScopedEnvironment;
using testing_support::SecondsSince;
using testing_support::StandardStreams;
using testing_support::SupervisedScene;
using testing_support::TempDir;
using testing_support::UniqueName;
using testing_support::WaitFor;
using testing_support::WdogCopy;
using testing_support::WithoutLeaveLines;
using testing_support::WriteFile;

constexpr double kStartSeconds = 10;
// A crashed program is relaunched 16 to 30 s after it was last seen.
constexpr double kGoneRestartSeconds = 30;
// A hung program is killed 61 s after its last beat and four cycles more.
constexpr double kHangRestartSeconds = 75;

using Line = testing_support::RecordLine;

std::vector<Line> ReadRecord(const std::string& path)
{
    return testing_support::ReadRecordLines(path);
}

std::size_t CountEvents(const std::vector<Line>& lines, const std::string& event)
{
    std::size_t count = 0;
    for (const Line& line : lines) {
        count += line.event == event ? 1 : 0;
    }
    return count;
}

// The events in order, one word each, for a readable failure.
std::string Events(const std::vector<Line>& lines)
{
    std::string events;
    for (const Line& line : lines) {
        events += (events.empty() ? "" : " ") + line.event;
    }
    return events;
}

long Number(const Line& line, const std::string& key)
{
    const auto found = line.fields.find(key);
    return found == line.fields.end() ? -1 : std::stol(found->second);
}

// No core file of a crash the test causes lands anywhere.
void NoCoreFiles()
{
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// The record tells a crash, the end of the launched instance and its
// relaunch; a hang, its kill and the relaunch; an asked restart that the
// program answers by leaving; and the "die" that ends it, each line in
// the one shape and in order of time.
TEST(RecordSlow, TellsEveryActionInOrderAndInShape)
{
    SupervisedScene scene;
    const std::string record = scene.File("record");
    const ScopedEnvironment log("WDOG_LOG", record);
    const auto starts = [&] { return CountEvents(ReadRecord(record), "launched"); };

    // An asked restart with nothing running: launched at once.
    scene.Start("restart\n", NoCoreFiles);
    ASSERT_TRUE(scene.WaitStarts(kStartSeconds, 1));
    const pid_t first = scene.Starts()[0].pid;
    const auto seen = [&] { return CountEvents(ReadRecord(record), "seen"); };
    ASSERT_TRUE(WaitFor(kStartSeconds, [&] { return seen() == 1; }));
    // A crash: relaunched once it has been missed long enough.
    kill(first, SIGSEGV);
    ASSERT_TRUE(WaitFor(kGoneRestartSeconds, [&] { return starts() == 2; }))
        << Events(ReadRecord(record));
    ASSERT_TRUE(scene.WaitStarts(kStartSeconds, 2));
    const pid_t second = scene.Starts()[1].pid;
    // A hang: nobody touches the control file.
    ASSERT_TRUE(WaitFor(kHangRestartSeconds, [&] { return starts() == 3; }))
        << Events(ReadRecord(record));
    ASSERT_TRUE(scene.WaitStarts(kStartSeconds, 3));
    const pid_t third = scene.Starts()[2].pid;
    // Asked to restart, the program leaves by itself.
    WriteFile(scene.control(), "restart\n");
    ASSERT_TRUE(
        WaitFor(kStartSeconds, [&] { return CountEvents(ReadRecord(record), "restart") == 4; }));
    kill(third, SIGTERM);
    ASSERT_TRUE(WaitFor(kStartSeconds, [&] { return starts() == 4; }))
        << Events(ReadRecord(record));
    ASSERT_TRUE(WaitFor(kStartSeconds, [&] { return seen() == 4; }));
    WriteFile(scene.control(), "die\n");
    ASSERT_EQ(scene.run().WaitExit(kStartSeconds), 0);

    const std::vector<Line> lines = ReadRecord(record);
    ASSERT_EQ(Events(lines),
              "started restart launched seen exited restart launched seen restart killed exited "
              "launched seen restart exited launched seen stopped");
    // Each instance is seen under the watched name.
    std::vector<Line> actions;
    std::size_t sightings = 0;
    for (const Line& line : lines) {
        if (line.event != "seen") {
            actions.push_back(line);
            continue;
        }
        EXPECT_EQ(line.fields.at("pid"), std::to_string(scene.Starts().at(sightings++).pid));
        EXPECT_EQ(line.fields.at("name"), scene.name());
    }
    for (std::size_t index = 1; index < lines.size(); ++index) {
        EXPECT_LE(lines[index - 1].time, lines[index].time);
    }
    const auto fields = [](const Line& line) {
        std::string text;
        for (const auto& [key, value] : line.fields) {
            text += (text.empty() ? "" : " ") + key + "=" + value;
        }
        return text;
    };
    const std::string watchdog = std::to_string(scene.run().pid());
    EXPECT_EQ(fields(actions[0]), "control=" + scene.control() + " name=" + scene.name() +
                                      " pid=" + watchdog + " program=" + scene.executable());
    EXPECT_EQ(actions[1].fields.at("reason"), "asked");
    EXPECT_EQ(fields(actions[2]), "pid=" + std::to_string(first));
    EXPECT_EQ(fields(actions[3]), "pid=" + std::to_string(first) + " signal=SIGSEGV");

    EXPECT_EQ(actions[4].fields.at("reason"), "gone");
    EXPECT_GE(Number(actions[4], "seen"), 16);
    EXPECT_LE(Number(actions[4], "seen"), 30);
    EXPECT_EQ(fields(actions[5]), "pid=" + std::to_string(second));

    EXPECT_EQ(actions[6].fields.at("reason"), "hang");
    EXPECT_LE(Number(actions[6], "seen"), 1);
    EXPECT_GE(Number(actions[6], "beat"), 61);
    EXPECT_EQ(actions[7].fields.at("pids"), std::to_string(second));
    EXPECT_TRUE(std::regex_match(actions[7].fields.at("seconds"), std::regex(R"(\d+\.\d{3})")));
    // The kill leaves its victim to the watchdog's own reap, which tells how
    // it ended, and that the watchdog ended it: no crash.
    EXPECT_EQ(fields(actions[8]), "killed=yes pid=" + std::to_string(second) + " signal=SIGKILL");
    EXPECT_EQ(fields(actions[9]), "pid=" + std::to_string(third));

    EXPECT_EQ(actions[10].fields.at("reason"), "asked");
    EXPECT_LE(Number(actions[10], "seen"), 1);
    // A signal from anyone else is no kill of the watchdog's.
    EXPECT_EQ(fields(actions[11]), "pid=" + std::to_string(third) + " signal=SIGTERM");
    EXPECT_EQ(fields(actions[12]), "pid=" + std::to_string(scene.Starts()[3].pid));
    EXPECT_EQ(fields(actions[13]), "reason=die");
    // The record is the watchdog's user's alone.
    struct stat info {};
    ASSERT_EQ(stat(record.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777U, 0600U);
    EXPECT_EQ(WithoutLeaveLines(scene.ErrorOutput()), "");
}

// The commonest mistake of integration: a script without a "#!" line is run
// by sh and bears sh's name, never the one the watchdog was given. The
// record says so at the sighting limit, with the name the instance bears,
// and the restart that follows says that nothing was ever seen.
TEST(RecordSlow, SaysWhichNameALaunchedScriptBearsWhenItIsNeverSeen)
{
    SupervisedScene scene;
    const std::string record = scene.File("record");
    const std::string never = scene.File("never");
    ASSERT_EQ(mkfifo(never.c_str(), 0600), 0);
    const std::string script = scene.File("script");
    // Waits, without a process of its own, for a writer that never comes.
    WriteFile(script, "read line < " + never + "\n");
    chmod(script.c_str(), 0755);
    scene.UseCommand(script);
    const ScopedEnvironment log("WDOG_LOG", record);
    scene.Start("restart\n");
    ASSERT_TRUE(WaitFor(kGoneRestartSeconds, [&] {
        return CountEvents(ReadRecord(record), "restart") == 2;
    })) << Events(ReadRecord(record));
    WriteFile(scene.control(), "die\n");
    EXPECT_EQ(scene.run().WaitExit(kStartSeconds), 0);
    const std::vector<Line> lines = ReadRecord(record);
    std::vector<pid_t> launched;
    for (const Line& line : lines) {
        if (line.event == "launched") {
            launched.push_back(static_cast<pid_t>(Number(line, "pid")));
        }
    }
    // The instances, each waiting on the FIFO as sh, end with the test.
    for (const pid_t pid : launched) {
        if (ReadFile("/proc/" + std::to_string(pid) + "/comm") == "sh\n") {
            kill(pid, SIGKILL);
        }
    }
    ASSERT_GE(lines.size(), 6U) << Events(lines);
    // The restart kills the instance that never took the name, with the
    // rest of the generation: one generation at a time.
    EXPECT_EQ(Events(lines).rfind("started restart launched unseen restart killed", 0), 0U)
        << Events(lines);
    EXPECT_EQ(lines[1].fields.at("seen"), "never");
    EXPECT_EQ(lines[3].fields.at("name"), scene.name());
    EXPECT_EQ(lines[3].fields.at("pid"), lines[2].fields.at("pid"));
    EXPECT_EQ(lines[3].fields.at("bears"), "sh");
    EXPECT_EQ(lines[4].fields.at("reason"), "gone");
    EXPECT_EQ(lines[4].fields.at("seen"), "never");
    EXPECT_EQ(lines[5].fields.at("pids"), lines[2].fields.at("pid"));
    // Standard error says it once, with the pointer to the name.
    EXPECT_EQ(testing_support::Occurrences(scene.ErrorOutput(),
                                           " bears the name \"sh\": give the watchdog the name"),
              1U)
        << scene.ErrorOutput();
}

// A "restart" that the watchdog cannot empty (the control file is reached
// through another user's link, which a root watchdog reads but does not
// follow to write) is obeyed once, and the record says that it stays.
TEST(RecordSlow, SaysThatACommandCouldNotBeConsumed)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a link to another user";
    }
    SupervisedScene scene;
    const std::string record = scene.File("record");
    const std::string target = scene.File("root-only");
    WriteFile(target, "restart\n");
    ASSERT_EQ(symlink(target.c_str(), scene.control().c_str()), 0);
    ASSERT_EQ(lchown(scene.control().c_str(), 65534, static_cast<gid_t>(-1)), 0);
    const ScopedEnvironment log("WDOG_LOG", record);
    scene.Launch();
    ASSERT_TRUE(WaitFor(kStartSeconds, [&] {
        return CountEvents(ReadRecord(record), "not-consumed") == 1;
    })) << Events(ReadRecord(record));
    // A few cycles, none of which obeys it again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    WriteFile(target, "die\n");
    EXPECT_EQ(scene.run().WaitExit(kStartSeconds), 0);
    const std::vector<Line> lines = ReadRecord(record);
    EXPECT_EQ(CountEvents(lines, "restart"), 1U) << Events(lines);
    EXPECT_EQ(CountEvents(lines, "launched"), 1U) << Events(lines);
    // The first says the restart; the "die" that ends it stays too.
    for (const Line& line : lines) {
        if (line.event == "not-consumed") {
            EXPECT_EQ(line.fields.at("command"), "restart");
            break;
        }
    }
}

// Without WDOG_LOG the watchdog says nothing at all about a crash and the
// relaunch: the record is opt-in, and changes nothing else.
TEST(RecordSlow, WithoutOneNothingIsWrittenAcrossACrashAndARelaunch)
{
    const ScopedEnvironment none("WDOG_LOG", nullptr);
    SupervisedScene scene;
    scene.Start("restart\n", NoCoreFiles);
    ASSERT_TRUE(scene.WaitStarts(kStartSeconds, 1));
    kill(scene.Starts()[0].pid, SIGSEGV);
    ASSERT_TRUE(scene.WaitStarts(kGoneRestartSeconds, 2));
    WriteFile(scene.control(), "die\n");
    ASSERT_EQ(scene.run().WaitExit(kStartSeconds), 0);
    EXPECT_EQ(WithoutLeaveLines(scene.ErrorOutput()), "");
}

// A record at the file size limit (ulimit -f; one kept from a time without
// it, say) is a write that fails, not a signal that ends the watchdog:
// supervision goes on, "die" is obeyed, and the record is left as it was.
// (A line that would cross the limit is written in part and cut back.)
TEST(RecordSlow, TheFileSizeLimitEndsNothing)
{
    SupervisedScene scene;
    const std::string record = scene.File("record");
    constexpr rlim_t kLimit = 4096;
    const std::string kept = std::string(kLimit - 1, 'x') + "\n";
    WriteFile(record, kept);
    const ScopedEnvironment log("WDOG_LOG", record);
    scene.Start("restart\n", [] {
        const rlimit limit{kLimit, kLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    ASSERT_TRUE(scene.WaitStarts(kStartSeconds, 1)) << scene.ErrorOutput();
    kill(scene.Starts()[0].pid, SIGKILL);
    ASSERT_TRUE(scene.WaitStarts(kGoneRestartSeconds, 2)) << scene.ErrorOutput();
    WriteFile(scene.control(), "die\n");
    EXPECT_EQ(scene.run().WaitExit(kStartSeconds), 0);
    EXPECT_EQ(ReadFile(record), kept);
}

// A record that cannot be opened is said once, and supervision goes on
// without it: the program is launched, "die" is obeyed, the file that
// another name of the record leads to is left alone.
TEST(RecordSlow, OneThatCannotBeOpenedIsReportedOnceAndCostsNothing)
{
    SupervisedScene scene;
    const std::string target = scene.File("elsewhere");
    const std::string record = scene.File("record");
    WriteFile(target, "");
    ASSERT_EQ(link(target.c_str(), record.c_str()), 0);
    const ScopedEnvironment log("WDOG_LOG", record);
    scene.Start("restart\n");
    ASSERT_TRUE(scene.WaitStarts(kStartSeconds, 1));
    // A few cycles, each of which could say it again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    WriteFile(scene.control(), "die\n");
    ASSERT_EQ(scene.run().WaitExit(kStartSeconds), 0);
    EXPECT_EQ(
        WithoutLeaveLines(scene.ErrorOutput()),
        scene.wdog().path() + ": cannot open the record " + record + ": it has 2 hard links\n");
    EXPECT_EQ(ReadFile(target), "");
}

// A root watchdog whose record is named through a directory link of another
// user, which leads to a directory only root may write to: the link is not
// followed, the refusal says why, and nothing there is written or created;
// supervision goes on.
TEST(RecordSlow, FollowsNoDirectoryLinkOfAnotherUserUnderRoot)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to own a link of another user";
    }
    constexpr uid_t kNobody = 65534;
    const TempDir other;
    chmod(other.path().c_str(), 0755);
    const std::string secret = other.File("secret");
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    WriteFile(secret + "/w.log", "keep\n");
    ASSERT_EQ(mkdir(other.File("svc").c_str(), 0755), 0);
    const std::string logs = other.File("svc/logs");
    ASSERT_EQ(symlink(secret.c_str(), logs.c_str()), 0);
    ASSERT_EQ(lchown(logs.c_str(), kNobody, kNobody), 0);
    for (const std::string name : {"w.log", "new.log"}) {
        SCOPED_TRACE(name);
        SupervisedScene scene;
        const std::string record = logs + "/" + name;
        const ScopedEnvironment log("WDOG_LOG", record);
        scene.Start("restart\n");
        ASSERT_TRUE(scene.WaitStarts(kStartSeconds, 1));
        WriteFile(scene.control(), "die\n");
        ASSERT_EQ(scene.run().WaitExit(kStartSeconds), 0);
        EXPECT_EQ(WithoutLeaveLines(scene.ErrorOutput()),
                  scene.wdog().path() + ": cannot open the record " + record +
                      ": its path goes through a symbolic link of another user\n");
    }
    EXPECT_EQ(ReadFile(secret + "/w.log"), "keep\n");
    EXPECT_FALSE(testing_support::FileExists(secret + "/new.log"));
}

// A pipe of root's that nobody reads, as standard error of a watchdog of
// another user: it may not open the pipe anew, non-blocking, so its report
// of the failed launch would wait for ever. It is dropped, and "die" is
// obeyed at once.
TEST(StandardErrorSlow, AFullPipeOfAnotherUserNeverStallsTheWatchdog)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the watchdog as another user";
    }
    constexpr uid_t kNobody = 65534;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const int filler =
        open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), O_WRONLY | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (write(filler, chunk.data(), chunk.size()) > 0) {
    }
    close(filler);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);

    const WdogCopy wdog;
    const std::string& path = wdog.path();
    chmod(path.substr(0, path.rfind('/')).c_str(), 0755);
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    const std::string control = dir.File("control");
    WriteFile(control, "");
    ASSERT_EQ(chown(control.c_str(), kNobody, kNobody), 0);
    const std::string lockFile = wdog.LockFile(kNobody);
    {
        const auto asNobody = [] {
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                _exit(127);
            }
        };
        const std::vector<std::string> argv = {path, dir.File("missing"), control,
                                               UniqueName("gone")};
        BackgroundRun run(path, argv, StandardStreams{null, null, ends[1]}, asNobody);
        ASSERT_TRUE(WaitFor(kStartSeconds, [&] { return LockHolder(lockFile) == run.pid(); }));
        WriteFile(control, "restart\n");
        ASSERT_TRUE(WaitFor(kStartSeconds, [&] { return ReadFile(control).empty(); }));
        const auto start = std::chrono::steady_clock::now();
        int status = -1;
        WaitFor(kStartSeconds, [&] {
            if (ReadFile(control).empty()) {
                WriteFile(control, "die\n");
            }
            status = run.WaitExit(0);
            return status != -1;
        });
        EXPECT_EQ(status, 0) << "the watchdog stalled";
        EXPECT_LT(SecondsSince(start), 3);
    }
    unlink(lockFile.c_str());
    close(null);
    close(ends[0]);
    close(ends[1]);
}

}  // namespace
