// The kill and the lookup over a simulated machine: what is taken, stopped,
// killed and awaited, in which order, when the machine changes under them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "proc/process_table.h"

using process_table_detail::FirstSighting;
using process_table_detail::KillAllOf;
using process_table_detail::ProcessSystem;

namespace {

constexpr std::int64_t kSelf = 100;

// A machine of processes that live until killed. Every call is noted in the
// log ("read", "take 7", "stop 7", "kill 7", "await 7 30000", "release 7"),
// and hooks let a test change the machine at a read or a take.
class FakeSystem : public ProcessSystem {
public:
    struct Process {
        std::string name;
        bool signalable = true;
        char state = 'S';
        // Never ends, even on SIGKILL (stuck in the kernel).
        bool stuck = false;
    };

    std::map<std::int64_t, Process> processes;
    std::vector<std::string> log;
    // Run before each read (with its number, from 1) and before each take.
    std::function<void(int)> beforeRead = [](int) {};
    std::function<void(std::int64_t)> beforeTake = [](std::int64_t) {};

    std::int64_t Read(const char* name, ProcessTable& table) override
    {
        beforeRead(++reads_);
        log.emplace_back("read");
        table.clear();
        for (const auto& [pid, process] : processes) {
            ProcessEntry& entry = table[pid];
            entry.pid = pid;
            std::strncpy(entry.name, process.name.c_str(), sizeof entry.name - 1);
            if (process.name == name) {
                entry.state = process.state;
                entry.threads = 1;
                entry.signalable = process.signalable;
            }
        }
        return kSelf;
    }

    int Take(std::int64_t pid, const char* name) override
    {
        beforeTake(pid);
        const auto found = processes.find(pid);
        if (found == processes.end() || found->second.name != name || found->second.state == 'Z') {
            return -1;
        }
        log.push_back("take " + std::to_string(pid));
        handles_.push_back(pid);
        return static_cast<int>(handles_.size() - 1);
    }

    int Signal(int handle, int signal) override
    {
        const std::int64_t pid = handles_.at(static_cast<std::size_t>(handle));
        const auto found = processes.find(pid);
        if (found == processes.end()) {
            return ESRCH;
        }
        if (!found->second.signalable) {
            return EPERM;
        }
        log.push_back((signal == SIGSTOP ? "stop " : "kill ") + std::to_string(pid));
        if (signal == SIGKILL && !found->second.stuck) {
            processes.erase(found);
        }
        return 0;
    }

    bool AwaitEnd(int handle, int timeoutMs) override
    {
        const std::int64_t pid = handles_.at(static_cast<std::size_t>(handle));
        log.push_back("await " + std::to_string(pid) + " " + std::to_string(timeoutMs));
        return processes.count(pid) == 0;
    }

    void Release(int handle) override
    {
        log.push_back("release " + std::to_string(handles_.at(static_cast<std::size_t>(handle))));
    }

    // What follows the word in the log's entries of one kind, in order.
    std::vector<std::string> Entries(const std::string& kind) const
    {
        std::vector<std::string> entries;
        for (const std::string& entry : log) {
            if (entry.rfind(kind + " ", 0) == 0) {
                entries.push_back(entry.substr(kind.size() + 1));
            }
        }
        return entries;
    }

private:
    int reads_ = 0;
    std::vector<std::int64_t> handles_;
};

const char* const kName = "prog";

}  // namespace

TEST(KillAllOf, StopsEveryProcessOfTheNameBeforeTheFirstKillThenKillsAndAwaitsEachInTurn)
{
    FakeSystem system;
    system.processes = {{7, {kName}}, {9, {"other"}}, {12, {kName}}, {30, {kName}}};
    std::vector<std::int64_t> signalled;

    EXPECT_EQ(KillAllOf(system, kName, &signalled), 30);

    EXPECT_EQ(signalled, (std::vector<std::int64_t>{7, 12, 30}));
    // A second read finds nothing new, and the kill ends there.
    EXPECT_EQ(system.log,
              (std::vector<std::string>{"read", "take 7", "stop 7", "take 12", "stop 12", "take 30",
                                        "stop 30", "kill 7", "await 7 30000", "release 7",
                                        "kill 12", "await 12 30000", "release 12", "kill 30",
                                        "await 30 30000", "release 30", "read"}));
    EXPECT_EQ(system.processes.count(9), 1U);
}

// What the look saw and what the take finds differ: the kill acts on the take.
TEST(KillAllOf, SignalsNothingWhenThePidBearsAnotherNameOrHasGoneAtTheTake)
{
    struct Row {
        const char* what;
        std::function<void(FakeSystem&)> change;
    };
    const std::vector<Row> rows = {
        {"reused by another program", [](FakeSystem& s) { s.processes[7].name = "other"; }},
        {"gone", [](FakeSystem& s) { s.processes.erase(7); }},
        {"ended, a zombie", [](FakeSystem& s) { s.processes[7].state = 'Z'; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeSystem system;
        system.processes = {{7, {kName}}};
        system.beforeTake = [&](std::int64_t) { row.change(system); };
        std::vector<std::int64_t> signalled;

        EXPECT_EQ(KillAllOf(system, kName, &signalled), 0);
        EXPECT_TRUE(signalled.empty());
        EXPECT_TRUE(system.Entries("stop").empty());
        EXPECT_TRUE(system.Entries("kill").empty());
    }
}

// Born between the read and the stop (forked by a process not yet stopped),
// a process is not in the pass's table; the next pass's read takes it.
TEST(KillAllOf, TakesARespawnerBornDuringAPassInTheNext)
{
    FakeSystem system;
    system.processes = {{7, {kName}}, {8, {kName}}};
    system.beforeTake = [&](std::int64_t pid) {
        if (pid == 8 && system.processes.count(40) == 0) {
            system.processes[40] = {kName};
        }
    };
    std::vector<std::int64_t> signalled;

    EXPECT_EQ(KillAllOf(system, kName, &signalled), 40);
    EXPECT_EQ(signalled, (std::vector<std::int64_t>{7, 8, 40}));
    EXPECT_EQ(system.Entries("stop"), (std::vector<std::string>{"7", "8", "40"}));
    EXPECT_TRUE(system.processes.empty());
}

// One born at every read would hold the restart up for ever.
TEST(KillAllOf, GivesUpAfterFivePasses)
{
    FakeSystem system;
    system.beforeRead = [&](int read) { system.processes[read * 10] = {kName}; };
    std::vector<std::int64_t> signalled;

    EXPECT_EQ(KillAllOf(system, kName, &signalled), 50);
    EXPECT_EQ(signalled, (std::vector<std::int64_t>{10, 20, 30, 40, 50}));
    EXPECT_EQ(std::count(system.log.begin(), system.log.end(), "read"), 5);
}

TEST(KillAllOf, LeavesAloneWhatItMayNotSignalTheCallerAndZombies)
{
    FakeSystem system;
    system.processes = {{kSelf, {kName}}, {7, {kName}}, {8, {kName}}};
    system.processes[7].signalable = false;
    system.processes[8].state = 'Z';
    std::vector<std::int64_t> signalled;

    EXPECT_EQ(KillAllOf(system, kName, &signalled), 0);
    EXPECT_TRUE(signalled.empty());
    EXPECT_EQ(system.log, (std::vector<std::string>{"read"}));
    EXPECT_EQ(KillAllOf(system, nullptr, nullptr), 0);
}

// A process that does not end within its wait is given up; the others are
// killed all the same, and it is not tried again in a later pass.
TEST(KillAllOf, MovesOnFromAProcessThatNeverEndsAndDoesNotTryItAgain)
{
    FakeSystem system;
    system.processes = {{7, {kName}}, {8, {kName}}};
    system.processes[7].stuck = true;
    std::vector<std::int64_t> signalled;

    EXPECT_EQ(KillAllOf(system, kName, &signalled), 8);
    EXPECT_EQ(signalled, (std::vector<std::int64_t>{7, 8}));
    EXPECT_EQ(system.Entries("kill"), (std::vector<std::string>{"7", "8"}));
    EXPECT_EQ(system.Entries("await"), (std::vector<std::string>{"7 30000", "8 30000"}));
    // Every handle taken was released.
    EXPECT_EQ(system.Entries("take"), system.Entries("release"));
}

TEST(FirstSighting, IsTheLowestRunningProcessOfTheNameThatMayBeSignalled)
{
    struct Row {
        const char* what;
        std::vector<std::int64_t> pids;  // all of kName
        std::int64_t notSignalable;      // 0 for none
        std::int64_t zombie;             // 0 for none
        std::int64_t expected;
    };
    const std::vector<Row> rows = {
        {"none", {}, 0, 0, 0},
        {"the lowest", {7, 12}, 0, 0, 7},
        {"another user's is no sighting", {7, 12}, 7, 0, 12},
        {"only another user's", {7}, 7, 0, 0},
        {"a zombie is none", {7, 12}, 0, 7, 12},
        {"the caller first", {kSelf, 120}, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ProcessTable table;
        for (const std::int64_t pid : row.pids) {
            ProcessEntry& entry = table[pid];
            entry.pid = pid;
            std::strcpy(entry.name, kName);
            entry.state = pid == row.zombie ? 'Z' : 'S';
            entry.threads = 1;
            entry.signalable = pid != row.notSignalable;
        }
        ProcessEntry& other = table[3];
        other.pid = 3;
        std::strcpy(other.name, "other");
        EXPECT_EQ(FirstSighting(table, kName, kSelf), row.expected);
    }
}
