// The real binary's start-up modes: the refusal of a direct start, the "ps"
// listing and the start of supervision, with plain and non-ASCII arguments
// in a session without a locale and in a UTF-8 one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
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

// The refusal's message, which callers may rely on, then the usage, which
// names the program as invoked too (the project's name when there is none).
std::string Refusal(const std::string& self)
{
    return "Error: " + self +
           " should not be run directly.\nUsage: " + (self.empty() ? "wdog" : self) +
           " <executable> <control-file> <process-name>\n";
}

void ExpectRefusal(const RunResult& result, const std::string& self)
{
    EXPECT_EQ(result.status, kRefusedStatus);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.substr(0, Refusal(self).size()), Refusal(self));
    EXPECT_NE(result.err.find(" ps | --help | --version\n"), std::string::npos) << result.err;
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
        {},         {"ps", "x"},     {"a", "b"},  {"x"},      {"PS"},    {"ps "},
        {"ps\xff"}, {"--help", "x"}, {"-V", "x"}, {"--HELP"}, {"-help"}, {"--ver"},
        {""},
    };
    for (const Locale& locale : Locales()) {
        for (const std::vector<std::string>& arguments : argumentLists) {
            SCOPED_TRACE(std::string(locale.name) + ": " + std::to_string(arguments.size()) +
                         " arguments" + (arguments.empty() ? "" : ", first " + arguments[0]));
            const RunResult result = testing_support::Run(
                wdog.path(), Concat({wdog.path()}, arguments), locale.environment);
            ExpectRefusal(result, wdog.path());
        }
    }
}

// The name is shown as it is when it is UTF-8, and escaped as the record
// escapes it (\xHH) where a byte is not UTF-8 or is a control character,
// which would end the line or give the terminal a command.
TEST(StartUp, RefusalNamesTheProgramByItsFirstWordEscaped)
{
    const WdogCopy wdog;
    const struct {
        std::vector<std::string> argv;
        std::string shown;
    } commandLines[] = {
        {{"another-name"}, "another-name"},
        {{"/opt/wdög/bïn ü", "x"}, "/opt/wdög/bïn ü"},
        {{"wdög"}, "wdög"},
        // Not UTF-8: a name cut in the middle of a character, Latin-1.
        {{"wd\xc3", "x"}, "wd\\xC3"},
        {{"/opt/l\xe9gacy/wd\xff"}, "/opt/l\\xE9gacy/wd\\xFF"},
        {{"wd\n2026-12-17T00:00:00.000Z stopped\x1b[2J"},
         "wd\\x0A2026-12-17T00:00:00.000Z stopped\\x1B[2J"},
        // No words at all: there is no name to give.
        {{}, ""},
    };
    for (const Locale& locale : Locales()) {
        for (const auto& each : commandLines) {
            SCOPED_TRACE(std::string(locale.name) + ": " + each.shown);
            const RunResult result =
                testing_support::Run(wdog.path(), each.argv, locale.environment);
            ExpectRefusal(result, each.shown);
        }
    }
}

// A name that no process can bear would never be seen, so its program would
// be launched again every 20 seconds beside the old instances: the start is
// refused like wrong arguments, before anything else happens, and says why.
// A single option is answered on standard output with status 0, as Unix
// tools answer it, and nothing is supervised.
TEST(StartUp, AnswersHelpAndVersionOnStandardOutput)
{
    const WdogCopy wdog;
    const std::string usage =
        "Usage: " + wdog.path() + " <executable> <control-file> <process-name>\n";
    for (const Locale& locale : Locales()) {
        for (const char* option : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(locale.name) + ": " + option);
            const RunResult result =
                testing_support::Run(wdog.path(), {wdog.path(), option}, locale.environment);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.out.substr(0, usage.size()), usage);
            EXPECT_NE(result.out.find("--version"), std::string::npos);
            EXPECT_NE(result.out.find("WDOG_LOG"), std::string::npos);
        }
        for (const char* option : {"--version", "-V"}) {
            SCOPED_TRACE(std::string(locale.name) + ": " + option);
            const RunResult result =
                testing_support::Run(wdog.path(), {wdog.path(), option}, locale.environment);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.out, std::string("wdog ") + WDOG_VERSION + "\n");
        }
    }
    EXPECT_FALSE(FileExists(wdog.LockFile())) << "an option took the lock";
}

// Help that could not be written is no success.
TEST(StartUp, FailsWithTheReasonWhenTheHelpCannotBeWritten)
{
    const WdogCopy wdog;
    const TempDir dir;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    const std::string errPath = dir.File("err");
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    BackgroundRun run(wdog.path(), {wdog.path(), "--help"},
                      testing_support::StandardStreams{null, full, err});
    close(err);
    close(full);
    close(null);
    EXPECT_EQ(run.WaitExit(20), 1);
    EXPECT_EQ(ReadFile(errPath),
              wdog.path() + ": cannot write to standard output: " + std::strerror(ENOSPC) + "\n");
}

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
        {base + "\tx", base + "\\x09x", blank},
        {base + "\nx", base + "\\x0Ax", blank},
        {base + "\vx", base + "\\x0Bx", blank},
        {base + "\fx", base + "\\x0Cx", blank},
        {base + "\rx", base + "\\x0Dx", blank},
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
        // The start-up check's word on a program that cannot be launched is
        // all it says (a machine without ps in PATH says it of "ps" too).
        const std::string said = ReadFile(dir.File("err"));
        EXPECT_EQ(testing_support::Occurrences(said, ": stops: \"die\" was written"), 1U) << said;
        const std::string err = testing_support::WithoutLeaveLines(said);
        const std::string cannot = wdog.path() + ": cannot launch " + words[0] + ": ";
        EXPECT_TRUE(err.empty() || err.rfind(cannot, 0) == 0) << err;
        if (words[0][0] == '/') {
            EXPECT_EQ(err, cannot + std::strerror(ENOENT) + " (supervision goes on)\n");
        }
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

// The environment of a supervising run that keeps its record in record.
Locale Recording(const std::string& record)
{
    return {"recording", {"PATH=/usr/bin:/bin", "WDOG_LOG=" + record}};
}

// A program that cannot be launched as given is said on standard error and
// in the record within a second of the start, not at its first relaunch;
// supervision goes on, since it may appear later.
TEST(StartUp, SaysAtOnceWhyTheProgramCannotBeLaunched)
{
    const TempDir files;
    const std::string plain = files.File("plain");
    WriteFile(plain, "#!/bin/sh\n");
    ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
    const std::string missing = files.File("no-such-interpreter");
    const std::string script = files.File("script");
    WriteFile(script, "#!" + missing + "\nprint('hi')\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const std::string absentName = UniqueName("absent");
    const struct {
        std::string command;
        std::string reason;
    } cases[] = {
        {files.File("absent"), std::strerror(ENOENT)},
        {plain, "it is not executable"},
        {script, "its interpreter " + missing + " is missing"},
        {absentName, "not found in PATH (/usr/bin:/bin)"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.command);
        const WdogCopy wdog;
        const LockFileGuard lockGuard(wdog);
        const TempDir dir;
        const std::string control = dir.File("ctl");
        WriteFile(control, "");
        const std::string record = dir.File("record");
        const auto start = std::chrono::steady_clock::now();
        SupervisingRun run(wdog, {each.command, control, UniqueName("ghost")}, Recording(record),
                           dir.File("err"));
        const bool said = WaitFor(1.0, [&] {
            return ReadFile(dir.File("err")).find('\n') != std::string::npos &&
                   ReadFile(record).find(" cannot-launch ") != std::string::npos;
        });
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(said) << "after " << seconds << " s";
        EXPECT_EQ(ReadFile(dir.File("err")), wdog.path() + ": cannot launch " + each.command +
                                                 ": " + each.reason + " (supervision goes on)\n");
        EXPECT_NE(ReadFile(record).find(" cannot-launch reason=\"" + each.reason + "\"\n"),
                  std::string::npos)
            << ReadFile(record);
        EXPECT_TRUE(testing_support::IsAlive(run.pid()));
    }
}

// The terminal the watchdog was started from is closed (a terminal window,
// an ssh connection): a program launched after that gets /dev/null on every
// standard stream that led there, instead of dying of the hangup at each
// launch, and the record says so once.
TEST(Launch, GivesDevNullAfterTheTerminalHungUpAndSaysSoOnce)
{
    const WdogCopy wdog;
    const LockFileGuard lockGuard(wdog);
    const TempDir dir;
    const std::string name = UniqueName("hung");
    const std::string command = dir.File(name);
    const std::string log = command + ".log";
    ASSERT_EQ(symlink(testing_support::WatchedFixturePath().c_str(), command.c_str()), 0);
    const LoggedProcessesGuard launchedGuard(log, name);
    const std::string control = dir.File("ctl");
    WriteFile(control, "");
    const std::string record = dir.File("record");
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv = Concat({"env", "-i"}, Recording(record).environment);
    argv = Concat(argv, {wdog.path(), command, control, name});
    BackgroundRun run(kEnvProgram, argv,
                      testing_support::StandardStreams{terminal, terminal, terminal});
    close(terminal);
    ASSERT_TRUE(WaitFor(20, [&] { return FileExists(lockGuard.path()); }));
    close(master);

    for (std::size_t launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch));
        WriteFile(control, "restart");
        ASSERT_TRUE(WaitFor(20, [&] { return LogLines(log) == launch; }));
        const pid_t launched = LastLoggedPid(log);
        for (int fd = 0; fd <= 2; ++fd) {
            char target[64] = {};
            const std::string link =
                "/proc/" + std::to_string(launched) + "/fd/" + std::to_string(fd);
            EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
            EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
        }
        KillOrphan(launched, name);
    }
    const std::string text = ReadFile(record);
    const std::string told = " terminal-hung-up streams=0,1,2 given=/dev/null\n";
    const std::size_t first = text.find(told);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(told, first + 1), std::string::npos) << text;
    EXPECT_TRUE(testing_support::IsAlive(run.pid()));
}

}  // namespace
