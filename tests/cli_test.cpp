// The real binary's start-up modes: the refusal of a direct start, the "ps"
// listing and the start of supervision, with plain and non-ASCII arguments
// in a session without a locale and in a UTF-8 one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    explicit LockFileGuard(std::string path) : path_(std::move(path)) {}
    LockFileGuard(const LockFileGuard&) = delete;
    LockFileGuard& operator=(const LockFileGuard&) = delete;
    ~LockFileGuard()
    {
        std::remove(path_.c_str());
    }
    [[nodiscard]] const std::string& path() const
    {
        return path_;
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
        {}, {"ps", "x"}, {"a", "b"}, {"x"}, {"PS"}, {"ps "}, {"ps\xff"}, {"--help"}, {""},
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
        // Not UTF-8: a name cut in the middle of a character, Latin-1.
        {"wd\xc3", "x"},
        {"/opt/l\xe9gacy/wd\xff"},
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

// A name that no process can bear would never be seen, so its program would
// be launched again every 20 seconds beside the old instances: the start is
// refused like wrong arguments, before anything else happens, and says why.
TEST(StartUp, RefusesAProcessNameThatNoProcessCanBear)
{
    const WdogCopy wdog;
    const LockFileGuard lockGuard(wdog);
    const TempDir dir;
    const std::string control = dir.File("ctl");
    // The watched fixture: it would log its start next to itself.
    const std::string command = dir.File(UniqueName("never"));
    ASSERT_EQ(symlink(testing_support::WatchedFixturePath().c_str(), command.c_str()), 0);
    WriteFile(control, "restart\n");
    struct Case {
        std::string name;
        std::string shown;  // in the message
        std::string why;
    };
    const std::string base = UniqueName("ab");
    const std::string blank = "matched only up to its first white space";
    const std::vector<Case> cases = {
        {"abcdefghijklmnop", "abcdefghijklmnop",
         "the kernel keeps only the first 15 bytes of a name (\"abcdefghijklmno\")"},
        {base + " x", base + " x", blank},
        {base + "\tx", base + "\\tx", blank},
        {base + "\nx", base + "\\nx", blank},
        {base + "\vx", base + "\\vx", blank},
        {base + "\fx", base + "\\fx", blank},
        {base + "\rx", base + "\\rx", blank},
        {base + ")", base + ")", "matched only up to its first ')'"},
        {"", "", "it is empty"},
        {wdog.name(), wdog.name(), "it is the watchdog's own name"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE("name \"" + item.shown + "\"");
        const RunResult result =
            RunBounded(20, wdog.path(), {wdog.path(), command, control, item.name},
                       Locales().front().environment, dir);
        EXPECT_EQ(result.status, kRefusedStatus);
        EXPECT_EQ(result.err.rfind(wdog.path() + ": the process name \"" + item.shown +
                                       "\" can never match a process: ",
                                   0),
                  0U)
            << result.err;
        EXPECT_NE(result.err.find(item.why), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("\"" + wdog.path() + " ps\""), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_FALSE(FileExists(wdog.LockFile()));
    }
    EXPECT_FALSE(FileExists(command + ".log")) << "something was launched";
    EXPECT_EQ(ReadFile(control), "restart\n");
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

// A listing that could not be written whole must not pass for a complete
// one: status 1 and the reason, as other listing commands do.
TEST(PsListing, FailsWithTheReasonWhenTheListingCannotBeWritten)
{
    const WdogCopy wdog;
    const TempDir dir;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    struct Case {
        const char* label;
        int out;
        int error;
    };
    const std::vector<Case> cases = {
        {"full device", full, ENOSPC},
        {"closed", -1, EBADF},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.label);
        const std::string errPath = dir.File(std::string(item.label) + ".err");
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        BackgroundRun run(wdog.path(), {wdog.path(), "ps"},
                          testing_support::StandardStreams{null, item.out, err});
        close(err);
        EXPECT_EQ(run.WaitExit(20), 1);
        EXPECT_EQ(ReadFile(errPath),
                  wdog.path() + ": cannot write the listing: " + std::strerror(item.error) + "\n");
    }
    close(full);
    close(null);
}

// A reader that leaves early ("| head -1") ends the listing the usual way,
// by SIGPIPE, not with a message.
TEST(PsListing, EndsByBrokenPipeWhenItsReaderHasLeft)
{
    const WdogCopy wdog;
    const TempDir dir;
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    close(pipeEnds[0]);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const std::string errPath = dir.File("err");
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    BackgroundRun run(wdog.path(), {wdog.path(), "ps"},
                      testing_support::StandardStreams{null, pipeEnds[1], err});
    close(err);
    close(null);
    close(pipeEnds[1]);
    EXPECT_EQ(run.WaitExit(20), -1) << "not ended by a signal";
    EXPECT_EQ(ReadFile(errPath), "");
}

// A watchdog supervising in the background, with the given environment only.
class SupervisingRun {
public:
    SupervisingRun(const WdogCopy& wdog, const std::vector<std::string>& arguments,
                   const Locale& locale, const std::string& stderrFile)
        : SupervisingRun(wdog.path(), arguments, locale, stderrFile)
    {
    }
    SupervisingRun(const std::string& wdog, const std::vector<std::string>& arguments,
                   const Locale& locale, const std::string& stderrFile)
        : run_(kEnvProgram,
               Concat(Concat(Concat({"env", "-i"}, locale.environment), {wdog}), arguments),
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
        EXPECT_EQ(ReadFile(dir.File("err")),
                  wdog.path() + ": stops: \"die\" was written to the control file\n");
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

// How a supervising start is spelt: the watchdog's own file name, the
// directory of the program and of its control file, the program's file name
// and the process name the kernel makes of it.
struct Spelling {
    const char* label;
    std::string wdogName;
    std::string dirName;
    std::string fileName;
    std::string processName;
};

std::vector<Spelling> Spellings()
{
    // A 14-byte stem: with the two bytes of "é" after it, the kernel keeps
    // 15 bytes, the name cut in the middle of that character.
    std::string stem = UniqueName("hbcdefgh");
    stem.resize(14, 'x');
    const std::string utf8 = UniqueName("jösé");
    return {
        {"UTF-8", UniqueName("wdög"), "josé ü", utf8, utf8},
        {"not UTF-8", UniqueName("wd\xff"), "l\xe9gacy \xff", stem + "\xc3\xa9", stem + "\xc3"},
    };
}

// Name, control-file path, command path and the watchdog's own name reach
// the system byte for byte, valid UTF-8 or not, and a name of the full 15
// bytes is found. A "restart" makes the watchdog wait while a process of the
// name stays (so it sees it), then truncate the control file and launch the
// command once that process has gone; the lock bears the watchdog's name.
TEST(StartUp, SupervisesNamesAndPathsByteForByte)
{
    for (const Locale& locale : Locales()) {
        for (const Spelling& spelling : Spellings()) {
            SCOPED_TRACE(std::string(locale.name) + ", " + spelling.label);
            const TempDir base;
            const WdogCopy wdog;
            const std::string self = base.File(spelling.wdogName);
            ASSERT_EQ(symlink(wdog.path().c_str(), self.c_str()), 0);
            const LockFileGuard lockGuard(WdogCopy::LockFileOf(spelling.wdogName));
            const std::string dir = base.File(spelling.dirName);
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            const std::string control = dir + "/ctl\xff";
            const std::string& name = spelling.processName;
            ASSERT_LE(name.size(), 15U);
            // The watched program: the fixture under the file name, which it
            // logs its pid to "<command>.log" at every start.
            const std::string command = dir + "/" + spelling.fileName;
            const std::string log = command + ".log";
            ASSERT_EQ(symlink(testing_support::WatchedFixturePath().c_str(), command.c_str()), 0);
            const LoggedProcessesGuard launchedGuard(log, name);
            BackgroundRun watched(command, {command}, dir + "/watched.err");
            ASSERT_TRUE(WaitFor(20, [&] { return LogLines(log) == 1; }));
            ASSERT_EQ(ProcessName(watched.pid()), name);

            WriteFile(control, "restart");
            SupervisingRun run(self, {command, control, name}, locale, base.File("err"));
            ASSERT_TRUE(WaitFor(20, [&] { return FileExists(lockGuard.path()); }));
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
            EXPECT_FALSE(FileExists(lockGuard.path()));
            // Nothing but the one line that says why it left.
            const std::string err = ReadFile(base.File("err"));
            EXPECT_EQ(testing_support::Occurrences(err, "\n"), 1U) << err;
            EXPECT_EQ(testing_support::Occurrences(err, ": stops: \"die\" was written"), 1U) << err;
        }
    }
}

}  // namespace
