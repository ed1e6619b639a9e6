#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
using testing_support::UniqueName;
using testing_support::WaitFor;
using testing_support::WriteFile;

namespace {

// What RunInChild's body reports when the machine does not let it set up.
const char kUnsupported[] = "unsupported";

// "self=<own|pid> [pid:name:state ...] <selfName>", for comparing in one go.
std::string Describe(std::int64_t self, const ProcessTable& table, const char* selfName)
{
    std::string text = "self=" + (self == getpid() ? std::string("own") : std::to_string(self));
    text += " [";
    for (const auto& [pid, entry] : table) {
        text += std::to_string(pid) + ":" + entry.name + ":" + entry.state + " ";
    }
    return text + "] " + selfName + "\n";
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
    const std::vector<Case> cases = {
        {base, base},        {base + " x", base}, {" " + base, base},
        {base + ")x", base}, {")" + base, ""},    {"", ""},
    };
    std::vector<std::unique_ptr<NamedProcess>> processes(cases.size());
    std::transform(cases.begin(), cases.end(), processes.begin(),
                   [](const Case& item) { return std::make_unique<NamedProcess>(item.given); });

    ProcessTable table;
    ReadProcessTable(table, nullptr, 0);

    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE("given name '" + cases[index].given + "'");
        const pid_t pid = processes[index]->pid();
        ASSERT_EQ(table.count(pid), 1U);
        EXPECT_EQ(table.at(pid).pid, pid);
        EXPECT_STREQ(table.at(pid).name, cases[index].stored.c_str());
    }
}

// "wdog ps" shows everything /proc holds; only lookup and kill pass over
// zombies.
TEST(ReadProcessTable, ListsZombiesAndTellsThemFromRunningProcesses)
{
    const std::string name = UniqueName("zomb");
    const ForeignProcesses zombie(name, 1, ForeignProcesses::Fate::zombie);
    const NamedProcess live(name);
    ASSERT_TRUE(WaitFor(10, [&] { return !IsAlive(zombie.pids()[0]); }));

    ProcessTable table;
    ReadProcessTable(table, nullptr, 0);

    ASSERT_EQ(table.count(zombie.pids()[0]), 1U);
    EXPECT_STREQ(table.at(zombie.pids()[0]).name, name.c_str());
    EXPECT_EQ(table.at(zombie.pids()[0]).state, 'Z');
    EXPECT_FALSE(table.at(zombie.pids()[0]).IsRunning());
    ASSERT_EQ(table.count(live.pid()), 1U);
    EXPECT_TRUE(table.at(live.pid()).IsRunning());
}

TEST(ReadProcessTable, ReturnsTheOwnPidAndListsProcessesNotThreads)
{
    const std::string name = UniqueName("self");
    const OwnName own(name);

    ProcessTable table;
    EXPECT_EQ(ReadProcessTable(table, nullptr, 0), getpid());
    ASSERT_EQ(table.count(getpid()), 1U);
    EXPECT_STREQ(table.at(getpid()).name, name.c_str());
    EXPECT_EQ(table.count(1), 1U);

    // From a second thread, /proc/thread-self/stat would report the thread's
    // id: only the numeric entries of /proc, the processes, belong here.
    pid_t thread = 0;
    std::int64_t returned = 0;
    ProcessTable fromThread;
    std::thread([&] {
        thread = gettid();
        returned = ReadProcessTable(fromThread, nullptr, 0);
    }).join();
    EXPECT_EQ(returned, getpid());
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

TEST(ReadProcessTable, ReapsOneExitedChildPerCall)
{
    std::vector<pid_t> children;
    for (int index = 0; index < 3; ++index) {
        const pid_t child = fork();
        if (child == 0) {
            _exit(0);
        }
        children.push_back(child);
    }
    const auto waiting = [&] {
        return std::count_if(children.begin(), children.end(), AwaitsReaping);
    };
    ASSERT_TRUE(WaitFor(10, [&] { return waiting() == 3; }));

    for (int expected = 2; expected >= 0; --expected) {
        ProcessTable table;
        ReadProcessTable(table, nullptr, 0);
        EXPECT_EQ(waiting(), expected);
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

TEST(ReadProcessTable, ReadsOnlyNumericEntriesWithAProcessLine)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a private /proc needs root";
    }
    const ChildOutcome outcome = RunInChild([] {
        if (!MountPrivateProc("mode=0755")) {
            return std::string(kUnsupported);
        }
        // Neither read below finds the own entry, so the name buffer must
        // keep what it held.
        char selfName[16] = "untouched";
        ProcessTable table;
        table[7] = ProcessEntry{};  // stale content, to be replaced
        std::string report =
            Describe(ReadProcessTable(table, selfName, sizeof selfName), table, selfName);

        AddProcEntry("4242", "4242 (fake) S 1 1 1");
        // The state follows the last parenthesis, whatever the name holds.
        AddProcEntry("4444", "4444 (a) Z b) R 1 1 1");
        AddProcEntry("x4343", "4343 (hidden) S 1 1 1");  // not a process directory
        AddProcEntry("4545", "garbage");
        AddProcEntry("4646", "4646 (");
        mkdir("/proc/4747", 0755);  // no stat file
        report += Describe(ReadProcessTable(table, selfName, sizeof selfName), table, selfName);
        return report;
    });
    if (outcome.text == kUnsupported) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.text,
              "self=own [] untouched\n"
              "self=own [4242:fake:S 4444:a:R ] untouched\n");
}

TEST(ReadProcessTable, EndsTheProcessWhenProcCannotBeOpened)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a private /proc needs root";
    }
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const ChildOutcome outcome = RunInChild([uid, gid] {
        // A /proc that only root may read, read by someone else.
        if (!MountPrivateProc("mode=0700") || setgid(gid) != 0 || setuid(uid) != 0) {
            return std::string(kUnsupported);
        }
        ProcessTable table;
        ReadProcessTable(table, nullptr, 0);
        return std::string("returned");
    });
    if (outcome.text == kUnsupported) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.text, "[Watchdog]: Fatal error: Could not open /proc!\n");
}
