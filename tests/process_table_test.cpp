#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proc/process_system.h"
#include "proc/process_table.h"
#include "support/process_helpers.h"
#include "support/test_support.h"

using testing_support::AddProcEntry;
using testing_support::ChildOutcome;
using testing_support::FileExists;
using testing_support::ForeignProcesses;
using testing_support::IsAlive;
using testing_support::MountPrivateProc;
using testing_support::NamedProcess;
using testing_support::OwnName;
using testing_support::RunInChild;
using testing_support::TempDir;
using testing_support::ThreadedLeader;
using testing_support::UniqueName;
using testing_support::WaitFor;
using testing_support::WriteFile;

namespace {

// What RunInChild's body reports when the machine does not let it set up.
const char kUnsupported[] = "unsupported";

// The table read the plain way, to hold the real read against: a stat() and
// an open of each <root>/<entry>/stat by its full path for every entry that
// starts with a digit, "%ld (%511s" cut at the first ')', and the state and
// thread count scanned after the line's last ')', for every process. The
// kernel's own threads (kthreadd and its children) go into kernelThreads too.
ProcessTable ReadStatLines(const std::string& root, std::set<std::int64_t>* kernelThreads = nullptr)
{
    ProcessTable table;
    DIR* directory = opendir(root.c_str());
    if (directory == nullptr) {
        return table;
    }
    while (const dirent* item = readdir(directory)) {
        if (item->d_name[0] < '0' || item->d_name[0] > '9') {
            continue;
        }
        const std::string path = root + "/" + item->d_name + "/stat";
        struct stat info {};
        std::FILE* file = stat(path.c_str(), &info) == 0 ? std::fopen(path.c_str(), "r") : nullptr;
        if (file == nullptr) {
            continue;
        }
        char line[1024] = {};
        const std::size_t got = std::fread(line, 1, sizeof line - 1, file);
        std::fclose(file);
        long pid = 0;
        ProcessEntry entry;
        // NOLINTNEXTLINE(cert-err34-c): the kernel writes the pid
        if (got == 0 || std::sscanf(line, "%ld (%511s", &pid, entry.name) != 2) {
            continue;
        }
        if (char* paren = std::strchr(entry.name, ')')) {
            *paren = '\0';
        }
        entry.pid = pid;
        const char* close = std::strrchr(line, ')');
        long parent = 0;
        long threads = 0;
        std::sscanf(close != nullptr ? close + 1 : "",
                    " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %ld",
                    &entry.state, &parent, &threads);
        entry.threads = threads;
        table.emplace(pid, entry);
        if (kernelThreads != nullptr && (pid == 2 || parent == 2)) {
            kernelThreads->insert(pid);
        }
    }
    closedir(directory);
    return table;
}

// "pid name" for every entry, with the state and thread count for the
// processes of the looked-up name: what the table read must get right.
std::vector<std::string> Lines(const ProcessTable& table, const std::string& lookedUp)
{
    std::vector<std::string> lines;
    for (const auto& [pid, entry] : table) {
        std::string line = std::to_string(pid) + " " + entry.name;
        if (entry.name == lookedUp) {
            line += std::string(" ") + entry.state + " " + std::to_string(entry.threads) +
                    (entry.IsRunning() ? " running" : " ended");
        }
        lines.push_back(line);
    }
    return lines;
}

// The tail of a stat line after the name: the state, then fields 4 to 19 as
// a sleeping process shows them, the thread count and a few more.
std::string StatTail(char state, int threads)
{
    return std::string(1, state) + " 1 7 7 0 -1 4194560 90 0 0 0 0 0 0 0 20 0 " +
           std::to_string(threads) + " 0 5317 8712192 224\n";
}

// Where a table read made between two reads of the stat lines disagrees
// with them, one "<pid> <name>" each: a process the stat lines showed under
// one name both times that the table lacks or names otherwise, and one the
// table names as neither did. Processes that came or went between the reads
// may be in the table or not, and kernel threads are passed over.
std::vector<std::string> Disagreements(const ProcessTable& before, const ProcessTable& table,
                                       const ProcessTable& after,
                                       const std::set<std::int64_t>& kernelThreads)
{
    const auto shows = [](const ProcessTable& lines, std::int64_t pid, const char* entryName) {
        const auto found = lines.find(pid);
        return found != lines.end() && std::strcmp(found->second.name, entryName) == 0;
    };
    std::vector<std::string> found;
    for (const auto& [pid, entry] : before) {
        if (kernelThreads.count(pid) == 0 && shows(after, pid, entry.name) &&
            !shows(table, pid, entry.name)) {
            found.push_back(std::to_string(pid) + " " + entry.name + " missing");
        }
    }
    for (const auto& [pid, entry] : table) {
        if (kernelThreads.count(pid) == 0 && (before.count(pid) != 0 || after.count(pid) != 0) &&
            !shows(before, pid, entry.name) && !shows(after, pid, entry.name)) {
            found.push_back(std::to_string(pid) + " " + entry.name);
        }
    }
    return found;
}

// True while pid is an exited child of ours that nobody has reaped yet.
bool AwaitsReaping(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// A process that belongs to a user other than this process's, 0 when none
// is visible.
pid_t ProcessOfAnotherUser()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string file = entry.path().filename().string();
        struct stat info {};
        if (file.find_first_not_of("0123456789") == std::string::npos &&
            stat(entry.path().c_str(), &info) == 0 && info.st_uid != geteuid()) {
            return static_cast<pid_t>(std::stol(file));
        }
    }
    return 0;
}

}  // namespace

TEST(ReadProcessTable, StoresEachNameAsItsFirstWordCutAtTheFirstParenthesis)
{
    const std::string base = UniqueName("nm");
    struct Case {
        std::string given;
        std::string stored;
    };
    // Set with prctl, so each keeps at most 15 bytes; whatever the kernel
    // keeps, the name is stored as the stat line shows it, cut at the first
    // white space or ')'. No escapes: a backslash and bytes that are no
    // ASCII stay as they are.
    const std::vector<Case> cases = {
        {base, base},
        {base + " x", base},
        {" " + base, base},
        {base + ")x", base},
        {")" + base, ""},
        {"", ""},
        {"a\nb" + base, "a"},
        {"a\tb", "a"},
        {"a\\b" + base, "a\\b" + base},
        {"\xc3\xa9t\xc3\xa9" + base, ("\xc3\xa9t\xc3\xa9" + base).substr(0, 15)},
        {"\xff\xfe", "\xff\xfe"},
        {base + "0123456789abcdef", (base + "0123456789abcdef").substr(0, 15)},
    };
    std::vector<std::unique_ptr<NamedProcess>> processes(cases.size());
    std::transform(cases.begin(), cases.end(), processes.begin(),
                   [](const Case& item) { return std::make_unique<NamedProcess>(item.given); });

    ProcessTable table;
    ReadProcessTable(table, nullptr, 0);
    const ProcessTable statLines = ReadStatLines("/proc");

    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE("given name '" + cases[index].given + "'");
        const pid_t pid = processes[index]->pid();
        ASSERT_EQ(table.count(pid), 1U);
        EXPECT_EQ(table.at(pid).pid, pid);
        EXPECT_STREQ(table.at(pid).name, cases[index].stored.c_str());
        ASSERT_EQ(statLines.count(pid), 1U);
        EXPECT_STREQ(table.at(pid).name, statLines.at(pid).name);
    }
}

// "wdog ps" shows everything /proc holds; only lookup and kill pass over
// zombies, so the state is read for the processes of the looked-up name. A
// program whose main thread has ended shows 'Z' too, with its other threads
// counted beside it.
TEST(ReadProcessTable, ListsZombiesAndTellsThemFromRunningProgramsWhenLookingUpTheirName)
{
    const std::string name = UniqueName("zomb");
    const ForeignProcesses zombie(name, 1, ForeignProcesses::Fate::zombie);
    const NamedProcess live(name);
    const ThreadedLeader threaded(name);
    const NamedProcess other(UniqueName("zomb"));
    ASSERT_TRUE(WaitFor(10, [&] { return !IsAlive(zombie.pids()[0]); }));

    ProcessTable listed;
    ReadProcessTable(listed, nullptr, 0);
    for (const pid_t pid : {zombie.pids()[0], live.pid(), threaded.pid()}) {
        ASSERT_EQ(listed.count(pid), 1U);
        EXPECT_STREQ(listed.at(pid).name, name.c_str());
        EXPECT_EQ(listed.at(pid).state, '\0') << "read although nothing was looked up";
    }

    ProcessTable table;
    EXPECT_EQ(ReadTableAt("/proc", StatLines{false, name.c_str()}, table, nullptr, 0), 0);
    const auto describe = [&table](pid_t pid) {
        const ProcessEntry& entry = table.at(pid);
        return std::string(1, entry.state) + " " + std::to_string(entry.threads) +
               (entry.IsRunning() ? " running" : " ended");
    };
    EXPECT_EQ(describe(zombie.pids()[0]), "Z 1 ended");
    EXPECT_EQ(describe(live.pid()), "S 1 running");
    EXPECT_EQ(describe(threaded.pid()), "Z 2 running");
    ASSERT_EQ(table.count(other.pid()), 1U);
    EXPECT_EQ(table.at(other.pid()).state, '\0');
}

// The table read holds, entry for entry, what the stat lines say, on a
// machine where processes come and go all the time: every process that the
// stat lines showed before and after it under one name is in the table under
// that name, and the table holds nothing they did not show. The kernel's
// workqueue threads are left out: they rename themselves after the work at
// hand, many times a second on a busy machine.
TEST(ReadProcessTable, AgreesWithTheStatLinesOverTheLiveProc)
{
    const std::string name = UniqueName("diff");
    const ForeignProcesses zombie(name, 1, ForeignProcesses::Fate::zombie);
    const NamedProcess live(name);
    const ThreadedLeader threaded(name);
    ASSERT_TRUE(WaitFor(10, [&] { return !IsAlive(zombie.pids()[0]); }));

    // A process of another program that renames itself twice within the
    // reads (a fork that names itself, then runs a program) is the only
    // other disagreement there can be: a fault of the read shows in every
    // try.
    std::vector<std::string> disagreements;
    ProcessTable before;
    ProcessTable table;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::set<std::int64_t> kernelThreads;
        before = ReadStatLines("/proc", &kernelThreads);
        ReadTableAt("/proc", StatLines{false, name.c_str()}, table, nullptr, 0);
        const ProcessTable after = ReadStatLines("/proc", &kernelThreads);
        disagreements = Disagreements(before, table, after, kernelThreads);
        if (disagreements.empty()) {
            break;
        }
    }
    EXPECT_EQ(disagreements, std::vector<std::string>{});
    // Those of the looked-up name stay as they are throughout.
    ProcessTable stable;
    for (const pid_t pid : {zombie.pids()[0], live.pid(), threaded.pid()}) {
        stable.emplace(pid, before.at(pid));
    }
    ProcessTable looked;
    std::copy_if(table.begin(), table.end(), std::inserter(looked, looked.end()),
                 [&name](const auto& item) { return item.second.name == name; });
    EXPECT_EQ(Lines(looked, name), Lines(stable, name));
}

TEST(ReadProcessTable, ListsTheCallerAndProcessesNotThreads)
{
    const std::string name = UniqueName("self");
    const OwnName own(name);

    ProcessTable table;
    EXPECT_EQ(ReadProcessTable(table, nullptr, 0), 0);
    ASSERT_EQ(table.count(getpid()), 1U);
    EXPECT_STREQ(table.at(getpid()).name, name.c_str());
    EXPECT_EQ(table.count(1), 1U);

    // From a second thread, /proc/thread-self/stat would report the thread's
    // id: only the numeric entries of /proc, the processes, belong here.
    pid_t thread = 0;
    int returned = -1;
    ProcessTable fromThread;
    std::thread([&] {
        thread = gettid();
        returned = ReadProcessTable(fromThread, nullptr, 0);
    }).join();
    EXPECT_EQ(returned, 0);
    EXPECT_EQ(fromThread.count(getpid()), 1U);
    EXPECT_EQ(fromThread.count(thread), 0U);
}

TEST(ReadProcessTable, CopiesTheOwnNameWithinTheBufferSize)
{
    const std::string name = UniqueName("own");
    const OwnName own(name);

    for (const std::size_t size :
         {std::size_t{1}, std::size_t{4}, name.size(), name.size() + 1, std::size_t{64}}) {
        SCOPED_TRACE("buffer of " + std::to_string(size));
        // Zero-filled as callers hand it in, with a guard band behind it.
        char buffer[80];
        std::memset(buffer, 0, size);
        std::memset(buffer + size, '#', sizeof buffer - size);

        ProcessTable table;
        ReadProcessTable(table, buffer, size);

        ASSERT_LT(strnlen(buffer, size), size) << "not terminated";
        EXPECT_EQ(std::string(buffer), name.substr(0, size - 1));
        EXPECT_EQ(std::string(buffer + size, sizeof buffer - size),
                  std::string(sizeof buffer - size, '#'));
    }
}

// How a child ended belongs to whoever launched it: no read of the table,
// the lookup's or the kill's, collects it.
TEST(ReadProcessTable, ReapsNoChild)
{
    std::vector<pid_t> children;
    for (int index = 0; index < 3; ++index) {
        const pid_t child = fork();
        if (child == 0) {
            _exit(7);
        }
        children.push_back(child);
    }
    const auto waiting = [&] {
        return std::count_if(children.begin(), children.end(), AwaitsReaping);
    };
    ASSERT_TRUE(WaitFor(10, [&] { return waiting() == 3; }));

    ProcessTable table;
    ReadProcessTable(table, nullptr, 0);
    std::int64_t found = 0;
    FindProcess(nullptr, found);
    LiveProcessSystem(false).Read("x", table);
    EXPECT_EQ(waiting(), 3);
    for (const pid_t child : children) {
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(WEXITSTATUS(status), 7);
    }
}

TEST(ReadProcessTable, ListsProcessesOfOtherUsers)
{
    ProcessTable table;
    if (geteuid() != 0) {
        // Without root no process of another user can be made; any that
        // runs will do.
        const pid_t other = ProcessOfAnotherUser();
        if (other == 0) {
            GTEST_SKIP() << "no process of another user is visible here";
        }
        ReadProcessTable(table, nullptr, 0);
        // Unless it ended in the meantime.
        EXPECT_TRUE(table.count(other) == 1 || !FileExists("/proc/" + std::to_string(other)));
        return;
    }
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const std::string name = UniqueName("nobody");
    const NamedProcess other(
        name, [] {},
        [uid, gid] {
            if (setgid(gid) != 0 || setuid(uid) != 0) {
                _exit(1);
            }
        });

    ReadProcessTable(table, nullptr, 0);
    ASSERT_EQ(table.count(other.pid()), 1U);
    EXPECT_STREQ(table.at(other.pid()).name, name.c_str());
}

// A directory laid out like /proc with the names and states that a real one
// shows only now and then. The read must agree, entry for entry, with the
// stat lines, and tell a zombie only by state Z with a single thread.
TEST(ReadProcessTable, AgreesWithTheStatLinesOverAFixtureProc)
{
    const TempDir proc;
    const std::string root = proc.path();
    const std::string watched = "watched";
    // One process a row, listed under its pid.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"my tool", StatTail('S', 1)},
        {"a)b", StatTail('S', 1)},
        {") x", StatTail('S', 1)},
        {"", StatTail('S', 1)},
        {" lead", StatTail('S', 1)},
        {"new\nline", StatTail('S', 1)},
        {"back\\slash", StatTail('S', 1)},
        {"\xc3\xa9t\xc3\xa9 \xff", StatTail('S', 1)},
        {"fifteen-bytes15", StatTail('S', 1)},
        {"kworker/u8:2-events_unbound", StatTail('I', 1)},
        // The looked-up name, in every state that matters.
        {watched, StatTail('R', 1)},
        {watched, StatTail('S', 3)},
        {watched, StatTail('D', 1)},
        {watched, StatTail('Z', 1)},
        {watched, StatTail('Z', 2)},
        {watched, StatTail('X', 1)},
        {watched, "Z 1 7 7"},  // cut short before the thread count
        // Names that hold ") " themselves: the state follows the last ')'.
        {watched + ") Z 1 1", StatTail('R', 1)},
        {watched + ") R 1 1", StatTail('Z', 1)},
    };
    for (std::size_t row = 0; row < rows.size(); ++row) {
        AddProcEntry(root, std::to_string(100 + row), rows[row].first, rows[row].second);
    }
    // No processes: other entries of /proc, a numeric one that is no
    // directory, and processes that vanished after /proc listed them, before
    // their name or, for the looked-up name, before their state was read.
    AddProcEntry(root, "self", "hidden", StatTail('S', 1));
    AddProcEntry(root, "x4343", "hidden", StatTail('S', 1));
    WriteFile(root + "/4444", "");
    mkdir((root + "/4545").c_str(), 0755);
    AddProcEntry(root, "4646", watched, StatTail('S', 1));
    unlink((root + "/4646/stat").c_str());

    ProcessTable table;
    table[7] = ProcessEntry{};  // stale content, to be replaced
    char selfName[16] = "untouched";
    EXPECT_EQ(ReadTableAt(root.c_str(), StatLines{false, watched.c_str()}, table, selfName,
                          sizeof selfName),
              0);

    EXPECT_EQ(Lines(table, watched), Lines(ReadStatLines(root), watched));
    EXPECT_EQ(Lines(table, watched), (std::vector<std::string>{
                                         "100 my",
                                         "101 a",
                                         "102 ",
                                         "103 ",
                                         "104 lead",
                                         "105 new",
                                         "106 back\\slash",
                                         "107 \xc3\xa9t\xc3\xa9",
                                         "108 fifteen-bytes15",
                                         "109 kworker/u8:2-events_unbound",
                                         "110 watched R 1 running",
                                         "111 watched S 3 running",
                                         "112 watched D 1 running",
                                         "113 watched Z 1 ended",
                                         "114 watched Z 2 running",
                                         "115 watched X 1 ended",
                                         "116 watched Z 0 ended",
                                         "117 watched R 1 running",
                                         "118 watched Z 1 ended",
                                     }));
    // The own entry was not among them.
    EXPECT_STREQ(selfName, "untouched");

    // Nothing is looked up: names only.
    ReadTableAt(root.c_str(), StatLines{}, table, nullptr, 0);
    EXPECT_EQ(table.size(), rows.size() + 1);
    EXPECT_EQ(table.at(113).state, '\0');

    // Every stat line, as the kill reads them: the same names and states,
    // with each parent and start time; the entry without a stat line is
    // not listed then.
    ReadTableAt(root.c_str(), StatLines{true, nullptr}, table, nullptr, 0);
    EXPECT_EQ(table.size(), rows.size());
    ProcessTable looked;
    ReadTableAt(root.c_str(), StatLines{false, watched.c_str()}, looked, nullptr, 0);
    for (const auto& [pid, entry] : table) {
        SCOPED_TRACE(pid);
        EXPECT_STREQ(entry.name, looked.at(pid).name);
        EXPECT_EQ(entry.ppid, 1);
        EXPECT_EQ(entry.startTime, pid == 116 ? 0U : 5317U);
        if (entry.name == watched) {
            EXPECT_EQ(entry.state, looked.at(pid).state);
            EXPECT_EQ(entry.threads, looked.at(pid).threads);
        }
    }
}

// /proc that cannot be opened (no descriptor or no memory left, or, as here,
// a /proc that only root may read) is an error the caller handles: the read
// returns its errno value with an empty table, and the lookup knows nothing.
// Only "ps", which has nothing else to do, ends with the message and status 1.
TEST(ReadProcessTable, ReturnsTheErrorWhenProcCannotBeOpened)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a private /proc needs root";
    }
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const testing_support::WdogCopy wdog;
    chmod(std::filesystem::path(wdog.path()).parent_path().c_str(), 0755);
    // The sanitizers' own runtime reads /proc as a program ends: a watchdog
    // built with them cannot say its word without /proc, so only the read
    // itself is tried there.
#if defined(__SANITIZE_ADDRESS__)
    const std::vector<bool> modes = {false};
#else
    const std::vector<bool> modes = {false, true};
#endif
    for (const bool ps : modes) {
        SCOPED_TRACE(ps ? "wdog ps" : "the read");
        const ChildOutcome outcome = RunInChild([uid, gid, ps, &wdog] {
            if (!MountPrivateProc("mode=0700") || setgid(gid) != 0 || setuid(uid) != 0) {
                return std::string(kUnsupported);
            }
            if (ps) {
                execl(wdog.path().c_str(), wdog.path().c_str(), "ps", static_cast<char*>(nullptr));
                _exit(127);
            }
            ProcessTable table;
            table[7] = ProcessEntry{};
            const int error = ReadProcessTable(table, nullptr, 0);
            std::int64_t found = -1;
            const int findError = FindProcess("x", found);
            return std::string(std::strerror(error)) + " " + std::to_string(table.size()) + ", " +
                   std::strerror(findError) + " " + std::to_string(found);
        });
        if (outcome.text == kUnsupported) {
            GTEST_SKIP() << "no private mount namespace here";
        }
        if (ps) {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.text, "[Watchdog]: Fatal error: Could not open /proc!\n");
        } else {
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(outcome.text, "Permission denied 0, Permission denied 0");
        }
    }
}
