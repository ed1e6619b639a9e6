// The kill over a machine of the test's: what is taken, stopped, killed and
// awaited, in which order, when the machine changes under it.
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

#include "proc/generation_kill.h"

namespace {

constexpr std::int64_t kSelf = 100;

// A machine of processes that live until killed. Every call is noted in the
// log ("read", "take 7", "stop 7", "kill 7", "await 3 1000", "release 7"),
// hooks let a test change the machine at a read or a take, and the waits
// advance a clock of its own.
class FakeSystem : public ProcessSystem {
public:
    struct Process {
        std::string name;
        std::int64_t ppid = 1;
        std::uint64_t startTime = 1;
        bool signalable = true;
        char state = 'S';
        // Never ends, even on SIGKILL (in an uninterruptible sleep).
        bool stuck = false;
    };

    std::map<std::int64_t, Process> processes;
    std::vector<std::string> log;
    // 0, or the errno value every read fails with.
    int readError = 0;
    // Milliseconds spent in waits.
    std::int64_t clockMs = 0;
    // Run before each read (with its number, from 1) and before each take.
    std::function<void(int)> beforeRead = [](int) {};
    std::function<void(std::int64_t)> beforeTake = [](std::int64_t) {};

    std::int64_t SelfPid() override
    {
        return kSelf;
    }

    int Read(const char* name, ProcessTable& table) override
    {
        beforeRead(++reads_);
        log.emplace_back("read");
        table.clear();
        if (readError != 0) {
            return readError;
        }
        for (const auto& [pid, process] : processes) {
            ProcessEntry& entry = table[pid];
            entry.pid = pid;
            std::strncpy(entry.name, process.name.c_str(), sizeof entry.name - 1);
            entry.state = process.state;
            entry.threads = 1;
            entry.ppid = process.ppid;
            entry.startTime = process.startTime;
            entry.signalable = process.name == name && process.signalable;
        }
        return 0;
    }

    int Take(const ProcessEntry& seen) override
    {
        beforeTake(seen.pid);
        const auto found = processes.find(seen.pid);
        if (found == processes.end() || found->second.startTime != seen.startTime ||
            found->second.state == 'Z') {
            return -1;
        }
        log.push_back("take " + std::to_string(seen.pid));
        handles_.push_back(seen.pid);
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

    std::vector<int> AwaitEnds(const std::vector<int>& handles, int timeoutMs) override
    {
        log.push_back("await " + std::to_string(handles.size()) + " " + std::to_string(timeoutMs));
        std::vector<int> ended;
        for (const int handle : handles) {
            if (processes.count(handles_.at(static_cast<std::size_t>(handle))) == 0) {
                ended.push_back(handle);
            }
        }
        if (ended.size() < handles.size()) {
            clockMs += timeoutMs;
        }
        return ended;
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

    // Whether every stop in the log comes before the first kill.
    bool FrozenBeforeTheFirstKill() const
    {
        const auto firstKill = std::find_if(log.begin(), log.end(), [](const std::string& entry) {
            return entry.rfind("kill ", 0) == 0;
        });
        return std::none_of(firstKill, log.end(),
                            [](const std::string& entry) { return entry.rfind("stop ", 0) == 0; });
    }

private:
    int reads_ = 0;
    std::vector<std::int64_t> handles_;
};

const char* const kName = "prog";

using Pids = std::vector<std::int64_t>;

}  // namespace

TEST(GenerationKill, FreezesEveryTargetThenKillsThemAllAtOnceAndAwaitsThemTogether)
{
    FakeSystem system;
    system.processes = {{7, {kName}}, {9, {"other"}}, {12, {kName}}, {30, {kName}}};
    GenerationKill kill(system);

    EXPECT_EQ(kill.Kill(kName), 0);
    EXPECT_EQ(kill.Killed(), (Pids{7, 12, 30}));
    // A second read finds nothing new; no wait comes between the kills.
    EXPECT_EQ(system.log,
              (std::vector<std::string>{"read", "take 7", "take 12", "take 30", "stop 7", "stop 12",
                                        "stop 30", "read", "kill 7", "kill 12", "kill 30"}));
    EXPECT_TRUE(kill.AwaitEnd(1000));
    EXPECT_EQ(system.Entries("await"), (std::vector<std::string>{"3 1000"}));
    EXPECT_EQ(system.Entries("release"), (std::vector<std::string>{"7", "12", "30"}));
    EXPECT_EQ(system.processes.count(9), 1U);
}

// The caller is the child subreaper: what it launched, what those forked,
// and what they left behind as orphans all descend from it, under any name.
// Processes of other names that do not descend from it are left alone, and
// so are their children.
TEST(GenerationKill, TakesEveryDescendantOfTheCallerWhateverItsName)
{
    FakeSystem system;
    system.processes = {
        {200, {"starter", kSelf}},  // launched, has not taken the name yet
        {201, {"shell", 200}},      // forked by it
        {202, {kName, 201}},        // and one that took the name
        {300, {"orphan", kSelf}},   // its parent left; handed to the caller
        {400, {"other", 1}},        // someone else's
        {401, {"helper", 400}},     // and its child
        {500, {kName, 400}},        // a process of the name started elsewhere
    };
    GenerationKill kill(system);

    EXPECT_EQ(kill.Kill(kName), 0);
    EXPECT_EQ(kill.Killed(), (Pids{200, 201, 202, 300, 500}));
    EXPECT_TRUE(system.FrozenBeforeTheFirstKill());
    EXPECT_EQ(system.processes.count(400), 1U);
    EXPECT_EQ(system.processes.count(401), 1U);
}

// What is born between a read and the stops (forked by a process not yet
// stopped, or one whose fork was under way) is not in that read; the next
// read takes it, before any kill: children of the frozen under any name,
// and new processes of the name. What other processes fork meanwhile under
// other names is left alone.
TEST(GenerationKill, FreezesWhatIsBornMeanwhileBeforeTheFirstKill)
{
    FakeSystem system;
    system.processes = {{7, {kName}}, {8, {kName}}, {400, {"other"}}};
    system.beforeTake = [&](std::int64_t pid) {
        if (pid == 8 && system.processes.count(40) == 0) {
            system.processes[40] = {kName, 1};          // a new one of the name
            system.processes[41] = {"exec'd", 7};       // a child of the frozen 7
            system.processes[42] = {"unrelated", 400};  // another program's
        }
    };
    GenerationKill kill(system);

    EXPECT_EQ(kill.Kill(kName), 0);
    EXPECT_EQ(kill.Killed(), (Pids{7, 8, 40, 41}));
    EXPECT_EQ(system.Entries("stop"), (std::vector<std::string>{"7", "8", "40", "41"}));
    EXPECT_TRUE(system.FrozenBeforeTheFirstKill());
    EXPECT_EQ(system.processes.count(42), 1U);
}

// A process of another name that was there at the first read, child of a
// process of the name not launched by the caller, is not one born meanwhile.
TEST(GenerationKill, LeavesAloneAnOlderChildOfAnotherNameOfAProcessOfTheName)
{
    FakeSystem system;
    system.processes = {{7, {kName}}, {8, {"editor", 7}}};
    system.beforeRead = [&](int read) {
        if (read == 2) {
            system.processes[40] = {kName};  // keeps a second read going
        }
    };
    GenerationKill kill(system);

    EXPECT_EQ(kill.Kill(kName), 0);
    EXPECT_EQ(kill.Killed(), (Pids{7, 40}));
    EXPECT_EQ(system.processes.count(8), 1U);
}

// One born at every read would hold the restart up for ever.
TEST(GenerationKill, GivesUpAfterFiveReads)
{
    FakeSystem system;
    system.beforeRead = [&](int read) { system.processes[read * 10] = {kName}; };
    GenerationKill kill(system);

    EXPECT_EQ(kill.Kill(kName), 0);
    EXPECT_EQ(kill.Killed(), (Pids{10, 20, 30, 40, 50}));
    EXPECT_EQ(std::count(system.log.begin(), system.log.end(), "read"), 5);
    EXPECT_TRUE(system.FrozenBeforeTheFirstKill());
}

// What the read saw and what the take finds differ: the kill acts on the
// take, and a pid that changed hands in between is never signalled, even
// when the new process bears the name or descends from the caller.
TEST(GenerationKill, SignalsNothingThatIsNoLongerTheProcessThatWasRead)
{
    struct Row {
        const char* what;
        FakeSystem::Process before;
        std::function<void(FakeSystem&)> change;
    };
    const std::vector<Row> rows = {
        {"reused under the name",
         {kName},
         [](FakeSystem& s) {
             s.processes[7] = {kName, 1, 99};
         }},
        {"reused by a child of the caller",
         {"starter", kSelf},
         [](FakeSystem& s) {
             s.processes[7] = {"starter", kSelf, 99};
         }},
        {"gone", {kName}, [](FakeSystem& s) { s.processes.erase(7); }},
        {"ended, a zombie", {kName}, [](FakeSystem& s) { s.processes[7].state = 'Z'; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeSystem system;
        system.processes = {{7, row.before}};
        system.beforeTake = [&](std::int64_t) { row.change(system); };
        GenerationKill kill(system);

        EXPECT_EQ(kill.Kill(kName), 0);
        EXPECT_TRUE(kill.Killed().empty());
        EXPECT_TRUE(system.Entries("stop").empty());
        EXPECT_TRUE(system.Entries("kill").empty());
    }
}

TEST(GenerationKill, LeavesAloneWhatItMayNotSignalTheCallerAndZombies)
{
    FakeSystem system;
    system.processes = {{kSelf, {kName}}, {7, {kName}}, {8, {kName}}, {9, {"child", kSelf}}};
    system.processes[7].signalable = false;
    system.processes[8].state = 'Z';
    system.processes[9].state = 'Z';
    GenerationKill kill(system);

    EXPECT_EQ(kill.Kill(kName), 0);
    EXPECT_TRUE(kill.Killed().empty());
    EXPECT_EQ(system.log, (std::vector<std::string>{"read"}));
    EXPECT_TRUE(kill.AwaitEnd(1000));
    EXPECT_TRUE(system.Entries("await").empty());
}

// A table that cannot be read: nothing is known, nothing is signalled, and
// the caller learns why.
TEST(GenerationKill, ReturnsTheErrorOfAFirstReadThatCannotBeMade)
{
    FakeSystem system;
    system.processes = {{7, {kName}}};
    system.readError = EMFILE;
    GenerationKill kill(system);

    EXPECT_EQ(kill.Kill(kName), EMFILE);
    EXPECT_TRUE(kill.Killed().empty());
    EXPECT_TRUE(system.Entries("stop").empty());
}

// Processes that SIGKILL does not end (stuck in the kernel) are awaited all
// together in the caller's steps: three of them cost the caller's deadline
// once, not three times, and a process that ends meanwhile is let go at
// once. The next kill (the next restart) gives up the old handles and takes
// the stuck ones anew.
TEST(GenerationKill, AwaitsProcessesThatNeverEndTogetherWithinTheCallersDeadline)
{
    FakeSystem system;
    system.processes = {{7, {kName}}, {8, {kName}}, {9, {kName}}, {10, {kName}}};
    for (const std::int64_t pid : {7, 8, 9}) {
        system.processes[pid].stuck = true;
    }
    GenerationKill kill(system);
    ASSERT_EQ(kill.Kill(kName), 0);
    EXPECT_EQ(kill.Killed(), (Pids{7, 8, 9, 10}));

    // The caller's deadline of 30 s in steps of 1 s, looking at other
    // things in between.
    int steps = 0;
    while (system.clockMs < 30000 && !kill.AwaitEnd(1000)) {
        ++steps;
    }
    EXPECT_EQ(steps, 30);
    EXPECT_EQ(system.clockMs, 30000);
    EXPECT_EQ(system.Entries("await").front(), "4 1000");
    EXPECT_EQ(system.Entries("await").back(), "3 1000");
    EXPECT_EQ(system.Entries("release"), (std::vector<std::string>{"10"}));

    system.log.clear();
    ASSERT_EQ(kill.Kill(kName), 0);
    EXPECT_EQ(system.Entries("release").size(), 3U);
    EXPECT_EQ(kill.Killed(), (Pids{7, 8, 9}));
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
