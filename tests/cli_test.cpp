// The real binary's start-up modes: the refusal of a direct start, the "ps"
// listing and the start of supervision, with plain and non-ASCII arguments
// in a session without a locale and in a UTF-8 one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace {

using testing_support::BackgroundRun;
using testing_support::FileExists;
using testing_support::NamedProcess;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::UniqueName;
using testing_support::WaitFor;
using testing_support::WdogCopy;
using testing_support::WriteFile;

constexpr int kRefusedStatus = 255;
constexpr const char* kEnvProgram = "/usr/bin/env";

// The two ways a watched program's session may have its locale set: not at
// all (the C locale, where non-ASCII bytes mean nothing), or to UTF-8.
struct Locale {
    const char* name;
    std::vector<std::string> environment;
};

std::vector<Locale> Locales()
{
    return {{"no locale", {"PATH=/usr/bin:/bin"}},
            {"LC_ALL=C.UTF-8", {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}}};
}

std::string Refusal(const std::string& self)
{
    return "Error: " + self + " should not be run directly.\n";
}

std::vector<std::string> Concat(std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Removes the lock file that a watchdog ended by SIGKILL leaves behind; runs
// after the watchdog it guards is gone, so declare it before that.
class LockFileGuard {
public:
    explicit LockFileGuard(const WdogCopy& wdog) : path_(wdog.LockFile()) {}
    LockFileGuard(const LockFileGuard&) = delete;
    LockFileGuard& operator=(const LockFileGuard&) = delete;
    ~LockFileGuard()
    {
        std::remove(path_.c_str());
    }

private:
    std::string path_;
};

// Like Run, but a program still running after `seconds` (a watchdog that took
// its arguments for supervision) is killed and reported with status -2.
RunResult RunBounded(double seconds, const std::string& program,
                     const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment, const TempDir& dir)
{
    const std::string errPath = dir.File("bounded.err");
    std::vector<std::string> envArgv = Concat({"env", "-i"}, environment);
    envArgv.push_back(program);
    envArgv.insert(envArgv.end(), argv.begin() + 1, argv.end());
    BackgroundRun run(kEnvProgram, envArgv, errPath);
    RunResult result;
    result.status = run.WaitExit(seconds);
    if (result.status == -1 && testing_support::IsAlive(run.pid())) {
        result.status = -2;
    }
    result.err = ReadFile(errPath);
    return result;
}

TEST(StartUp, RefusesEveryCommandLineThatIsNeitherSupervisionNorPs)
{
    const WdogCopy wdog;
    const std::vector<std::vector<std::string>> argumentLists = {
        {}, {"ps", "x"}, {"a", "b"}, {"x"}, {"PS"}, {"ps "}, {"--help"}, {""},
    };
    for (const Locale& locale : Locales()) {
        for (const std::vector<std::string>& arguments : argumentLists) {
            SCOPED_TRACE(std::string(locale.name) + ": " + std::to_string(arguments.size()) +
                         " arguments" + (arguments.empty() ? "" : ", first " + arguments[0]));
            const RunResult result = testing_support::Run(
                wdog.path(), Concat({wdog.path()}, arguments), locale.environment);
            EXPECT_EQ(result.status, kRefusedStatus);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, Refusal(wdog.path()));
        }
    }
}

TEST(StartUp, RefusalNamesTheProgramByItsFirstWordByteForByte)
{
    const WdogCopy wdog;
    const std::vector<std::vector<std::string>> commandLines = {
        {"another-name"},
        {"/opt/wdög/bïn ü", "x"},
        {"wdög"},
        // No words at all: there is no name to give.
        {},
    };
    for (const Locale& locale : Locales()) {
        for (const std::vector<std::string>& argv : commandLines) {
            const std::string self = argv.empty() ? "" : argv[0];
            SCOPED_TRACE(std::string(locale.name) + ": " + self);
            const RunResult result = testing_support::Run(wdog.path(), argv, locale.environment);
            EXPECT_EQ(result.status, kRefusedStatus);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, Refusal(self));
        }
    }
}

// A word that is not valid UTF-8 must neither be dropped (shifting the words
// after it into other roles) nor altered: the start is refused.
TEST(StartUp, RefusesAnyWordThatIsNotValidUtf8)
{
    const WdogCopy wdog;
    const LockFileGuard lockGuard(wdog);
    const TempDir dir;
    const std::string control = dir.File("ctl");
    const std::string name = UniqueName("bad");
    const std::string bad = "\xff";
    const std::vector<std::vector<std::string>> argumentLists = {
        {bad},
        {bad, "/nonexistent/cmd", control, name},
        {"/nonexistent/cmd", bad, control, name},
        {"/nonexistent/cmd", control, bad, name},
        {"/nonexistent/cmd", control, name, bad},
        {"/nonexistent/cmd", control, name, "extra", bad},
        {"ps\xff"},
    };
    for (const Locale& locale : Locales()) {
        for (const std::vector<std::string>& arguments : argumentLists) {
            SCOPED_TRACE(std::string(locale.name) + ": " + std::to_string(arguments.size()) +
                         " arguments");
            const RunResult result = RunBounded(20, wdog.path(), Concat({wdog.path()}, arguments),
                                                locale.environment, dir);
            EXPECT_EQ(result.status, kRefusedStatus);
            EXPECT_EQ(result.err, Refusal(wdog.path()));
        }
    }
}

TEST(StartUp, RefusesAProgramNameThatIsNotValidUtf8)
{
    const WdogCopy wdog;
    const TempDir dir;
    const std::string self = dir.File("wdog\xff");
    ASSERT_EQ(symlink(wdog.path().c_str(), self.c_str()), 0);
    for (const Locale& locale : Locales()) {
        SCOPED_TRACE(locale.name);
        const RunResult result = RunBounded(20, self, {self, "ps"}, locale.environment, dir);
        EXPECT_EQ(result.status, kRefusedStatus);
        EXPECT_EQ(result.err, Refusal(""));
    }
}

struct Listing {
    std::vector<long> pids;
    std::vector<std::string> names;
    bool wellFormed = true;
};

// Splits "%ld\t%s\n" lines; any other line makes it ill-formed.
Listing ParseListing(const std::string& text)
{
    Listing listing;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos || tab == 0 || line.find_first_not_of("0123456789") != tab) {
            listing.wellFormed = false;
            continue;
        }
        listing.pids.push_back(std::stol(line.substr(0, tab)));
        listing.names.push_back(line.substr(tab + 1));
    }
    listing.wellFormed = listing.wellFormed && !text.empty() && text.back() == '\n';
    return listing;
}

TEST(PsListing, ListsEveryProcessInAscendingOrderItselfIncluded)
{
    const WdogCopy wdog;
    // The kernel keeps a process name as bytes; the listing must too.
    const std::string name = UniqueName("jösé");
    const NamedProcess named(name);
    for (const Locale& locale : Locales()) {
        SCOPED_TRACE(locale.name);
        const RunResult result =
            testing_support::Run(wdog.path(), {wdog.path(), "ps"}, locale.environment);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        const Listing listing = ParseListing(result.out);
        EXPECT_TRUE(listing.wellFormed) << result.out;
        for (std::size_t i = 1; i < listing.pids.size(); ++i) {
            EXPECT_LT(listing.pids[i - 1], listing.pids[i]);
        }
        // The kernel names the listing process after the file name it was
        // started by, the copy's unique name; its pid is unknown beforehand.
        EXPECT_EQ(std::count(listing.names.begin(), listing.names.end(), wdog.name()), 1);
        EXPECT_NE(result.out.find("\n" + std::to_string(named.pid()) + "\t" + name + "\n"),
                  std::string::npos);
    }
}

// A watchdog supervising in the background, with the given environment only.
class SupervisingRun {
public:
    SupervisingRun(const WdogCopy& wdog, const std::vector<std::string>& arguments,
                   const Locale& locale, const std::string& stderrFile)
        : run_(kEnvProgram,
               Concat(Concat(Concat({"env", "-i"}, locale.environment), {wdog.path()}), arguments),
               stderrFile)
    {
    }
    [[nodiscard]] pid_t pid() const
    {
        return run_.pid();
    }
    int WaitExit(double seconds)
    {
        return run_.WaitExit(seconds);
    }

private:
    BackgroundRun run_;
};

// Ends a watchdog the way its program does: the "die" that was in the file
// at the start is consumed unobeyed in the first cycle, so the emptied file
// shows that this cycle ran on this control file; a second "die" ends it.
void ExpectConsumesFirstDieAndObeysTheSecond(SupervisingRun& run, const std::string& control)
{
    ASSERT_TRUE(WaitFor(20, [&] { return ReadFile(control).empty(); }));
    EXPECT_TRUE(testing_support::IsAlive(run.pid()));
    WriteFile(control, "die");
    EXPECT_EQ(run.WaitExit(20), 0);
    EXPECT_EQ(ReadFile(control), "");
}

TEST(StartUp, SupervisesWithThreeOrMoreArguments)
{
    const std::vector<std::vector<std::string>> commandsAndExtraWords = {
        // "ps" followed by two arguments is no listing: "ps" is the command.
        {"ps"},
        {"/nonexistent/cmd", "extra"},
        {"/nonexistent/cmd", "one", "two", "ps"},
    };
    const Locale locale = Locales().front();
    for (const std::vector<std::string>& words : commandsAndExtraWords) {
        SCOPED_TRACE(words[0] + " with " + std::to_string(words.size() - 1) + " extra words");
        const WdogCopy wdog;
        const LockFileGuard lockGuard(wdog);
        const TempDir dir;
        const std::string control = dir.File("ctl");
        WriteFile(control, "die");
        std::vector<std::string> arguments = {words[0], control, UniqueName("ghost")};
        arguments.insert(arguments.end(), words.begin() + 1, words.end());
        SupervisingRun run(wdog, arguments, locale, dir.File("err"));
        ASSERT_TRUE(WaitFor(20, [&] { return FileExists(wdog.LockFile()); }));
        ExpectConsumesFirstDieAndObeysTheSecond(run, control);
        EXPECT_FALSE(FileExists(wdog.LockFile()));
        EXPECT_EQ(ReadFile(dir.File("err")), "");
    }
}

// The pid that begins a line of the watched fixture's log, or 0.
pid_t LeadingPid(const std::string& line)
{
    return static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10));
}

// The pid in the last line of the watched fixture's log, or 0.
pid_t LastLoggedPid(const std::string& log)
{
    std::istringstream lines(ReadFile(log));
    std::string line;
    pid_t pid = 0;
    while (std::getline(lines, line)) {
        pid = LeadingPid(line);
    }
    return pid;
}

std::size_t LogLines(const std::string& log)
{
    const std::string text = ReadFile(log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The process name as the kernel shows it, or "" when the pid is gone.
std::string ProcessName(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Kills a process we did not start ourselves (so cannot reap) by pid, after
// making sure the pid still carries the name we expect.
void KillOrphan(pid_t pid, const std::string& name)
{
    if (pid > 0 && ProcessName(pid) == name) {
        kill(pid, SIGKILL);
        EXPECT_TRUE(WaitFor(20, [&] { return !testing_support::IsAlive(pid); }));
    }
}

// Kills, when it goes out of scope, whatever the watchdog launched and left
// behind: every process logged by the fixture that still bears the name.
class LoggedProcessesGuard {
public:
    LoggedProcessesGuard(std::string log, std::string name)
        : log_(std::move(log)), name_(std::move(name))
    {
    }
    LoggedProcessesGuard(const LoggedProcessesGuard&) = delete;
    LoggedProcessesGuard& operator=(const LoggedProcessesGuard&) = delete;
    ~LoggedProcessesGuard()
    {
        std::istringstream lines(ReadFile(log_));
        std::string line;
        while (std::getline(lines, line)) {
            KillOrphan(LeadingPid(line), name_);
        }
    }

private:
    std::string log_;
    std::string name_;
};

// Non-ASCII process name, control-file path and command path reach the
// system byte for byte. A "restart" makes the watchdog wait while a process
// of the name stays (so it sees it), then truncate the control file and
// launch the command once that process has gone.
TEST(StartUp, SupervisesNonAsciiNameAndPathsByteForByte)
{
    for (const Locale& locale : Locales()) {
        SCOPED_TRACE(locale.name);
        const WdogCopy wdog;
        const LockFileGuard lockGuard(wdog);
        const TempDir base;
        const std::string dir = base.File("josé ü");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        const std::string control = dir + "/ctl";
        const std::string name = UniqueName("jösé");
        ASSERT_LE(name.size(), 15U);
        // The watched program: the fixture under the name, which it logs
        // its pid to "<command>.log" at every start.
        const std::string command = std::string(dir).append("/").append(name);
        const std::string log = command + ".log";
        ASSERT_EQ(symlink(testing_support::WatchedFixturePath().c_str(), command.c_str()), 0);
        const LoggedProcessesGuard launchedGuard(log, name);
        BackgroundRun watched(command, {command}, dir + "/watched.err");
        ASSERT_TRUE(WaitFor(20, [&] { return LogLines(log) == 1; }));
        ASSERT_EQ(ProcessName(watched.pid()), name);

        WriteFile(control, "restart");
        SupervisingRun run(wdog, {command, control, name}, locale, base.File("err"));
        ASSERT_TRUE(WaitFor(20, [&] { return FileExists(wdog.LockFile()); }));
        // It waits for the program it sees to leave by itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(ReadFile(control), "restart");
        EXPECT_EQ(LogLines(log), 1U);

        kill(watched.pid(), SIGKILL);
        watched.WaitExit(20);
        // Within a wait step of five seconds: truncated, launched anew.
        EXPECT_TRUE(WaitFor(30, [&] { return LogLines(log) == 2; }));
        EXPECT_EQ(ReadFile(control), "");
        const pid_t relaunched = LastLoggedPid(log);
        EXPECT_NE(relaunched, watched.pid());
        EXPECT_EQ(ProcessName(relaunched), name);

        WriteFile(control, "die");
        EXPECT_EQ(run.WaitExit(20), 0);
        EXPECT_FALSE(FileExists(wdog.LockFile()));
        EXPECT_EQ(ReadFile(base.File("err")), "");
    }
}

}  // namespace
