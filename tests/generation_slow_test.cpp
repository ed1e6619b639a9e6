// The real watchdog replaces one generation of its program by the next: what
// it launched is killed in a restart whatever name it bears by then, and
// processes that SIGKILL does not end hold a restart for one deadline in all,
// during which "die" is obeyed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/blocking_fs.h"
#include "support/process_helpers.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::BlockingFileSystem;
using testing_support::ReadFile;
using testing_support::RunningProcessesNamed;
using testing_support::ScopedEnvironment;
using testing_support::SecondsSince;
using testing_support::SupervisedScene;
using testing_support::WaitFor;
using testing_support::WriteFile;

using Clock = std::chrono::steady_clock;

// The parent pid and state of a process, from its stat line; 0 and '\0'
// when it has gone.
std::pair<pid_t, char> ParentAndState(pid_t pid)
{
    std::string line;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), line);
    const auto close = line.rfind(") ");
    if (close == std::string::npos) {
        return {0, '\0'};
    }
    std::istringstream fields(line.substr(close + 2));
    char state = '\0';
    pid_t parent = 0;
    fields >> state >> parent;
    return {parent, state};
}

// The processes whose parent is pid and that have not ended.
std::vector<pid_t> RunningChildrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return children;
    }
    while (const dirent* item = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(item->d_name));
        if (pid <= 0) {
            continue;
        }
        const auto [ppid, state] = ParentAndState(pid);
        if (ppid == parent && state != 'Z' && state != 'X') {
            children.push_back(pid);
        }
    }
    closedir(proc);
    return children;
}

// Makes the test process the child subreaper for its lifetime, so that what
// a watchdog it killed leaves behind comes to it; at the end it kills every
// child left (they are its own, unreaped, so their pids are theirs) and
// reaps them, round after round, until none is left.
class Adopter {
public:
    Adopter()
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    }
    Adopter(const Adopter&) = delete;
    Adopter& operator=(const Adopter&) = delete;
    ~Adopter()
    {
        for (int round = 0; round < 50; ++round) {
            const std::vector<pid_t> left = RunningChildrenOf(getpid());
            for (const pid_t pid : left) {
                kill(pid, SIGKILL);
            }
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            if (left.empty()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }
};

// How many lines of the record bear the event.
std::size_t Events(const std::string& record, const std::string& event)
{
    std::istringstream lines(ReadFile(record));
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string time;
        std::string word;
        words >> time >> word;
        count += word == event ? 1 : 0;
    }
    return count;
}

// How many pids the first "killed" line of the record lists.
std::size_t PidsOfTheFirstKill(const std::string& record)
{
    std::istringstream lines(ReadFile(record));
    std::string line;
    while (std::getline(lines, line)) {
        static const std::string kField = " killed pids=";
        const auto at = line.find(kField);
        if (at != std::string::npos) {
            const auto start = at + kField.size();
            const std::string pids = line.substr(start, line.find(' ', start) - start);
            return static_cast<std::size_t>(std::count(pids.begin(), pids.end(), ',')) + 1;
        }
    }
    return 0;
}

// The first line of the record that bears the event, "" when none does.
std::string FirstLine(const std::string& record, const std::string& event)
{
    std::istringstream lines(ReadFile(record));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string time;
        std::string word;
        words >> time >> word;
        if (word == event) {
            return line;
        }
    }
    return "";
}

// Seconds since the epoch of a record line's time, "2026-12-18T02:03:11.123Z".
double LineTime(const std::string& line)
{
    std::tm parts{};
    int milliseconds = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec,
                    &milliseconds) != 7) {
        return 0;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<double>(timegm(&parts)) + milliseconds / 1000.0;
}

// Writes an executable script.
void WriteScript(const std::string& path, const std::string& text)
{
    WriteFile(path, text);
    chmod(path.c_str(), 0755);
}

}  // namespace

// A program whose starter takes 40 s before it execs into the watched name:
// the watchdog never sees it within the sighting limit, so about every 26 s
// it kills what it launched (the starter and its sleep, which bear other
// names) and launches anew. At no moment do two generations run: at most one
// process of the name, and at most one running child of the watchdog.
TEST(GenerationSlow, ALateStarterLeavesOneGenerationAtEveryMoment)
{
    const Adopter adopter;
    SupervisedScene scene;
    const std::string starter = scene.File("starter");
    WriteScript(starter, "#!/bin/sh\nsleep 40\nexec " + scene.executable() + "\n");
    scene.UseCommand(starter);
    const std::string record = scene.File("record");
    const ScopedEnvironment log("WDOG_LOG", record);
    scene.Start("");
    ASSERT_TRUE(scene.WaitSupervising(10));
    const pid_t watchdog = scene.run().pid();

    std::size_t mostOfTheName = 0;
    std::size_t mostChildren = 0;
    const auto start = Clock::now();
    while (SecondsSince(start) < 120) {
        mostOfTheName = std::max(mostOfTheName, RunningProcessesNamed(scene.name()).size());
        mostChildren = std::max(mostChildren, RunningChildrenOf(watchdog).size());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::size_t launches = Events(record, "launched");
    const std::size_t kills = Events(record, "killed");
    std::printf(
        "[ measured ] in 120 s: %zu launches, %zu kills, at most %zu of the name and %zu "
        "children at once\n",
        launches, kills, mostOfTheName, mostChildren);

    EXPECT_LE(mostOfTheName, 1U);
    EXPECT_LE(mostChildren, 1U);
    // Nothing runs at first: a launch about 20 s after the start, then one
    // about every 26 s (the sighting rule's 20 s, the kill, and the pause of
    // 5 s after it), each after the last instance was killed.
    EXPECT_GE(launches, 4U);
    EXPECT_LE(launches, 6U);
    EXPECT_GE(kills, launches - 1);
}

// A program whose instances start readers that hang in the kernel (reads
// that a file system never answers; SIGKILL does not end them): each
// restart kills them all, and their wait holds it for one deadline (30 s),
// not one per process; a "die" written during that wait is obeyed within
// about a second, as the wait looks at the control file between its steps.
TEST(GenerationSlow, ProcessesThatSigkillDoesNotEndCostOneDeadlineAndDieIsObeyedMeanwhile)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a file system in user space needs root here";
    }
    const Adopter adopter;
    BlockingFileSystem fs;
    if (!fs.Mounted()) {
        GTEST_SKIP() << "no file system in user space here";
    }
    SupervisedScene scene;
    // It never takes the watched name: the watchdog restarts it about every
    // 20 s, and each restart finds three stuck readers (and more from the
    // instances before, handed to the watchdog when their shell was killed).
    const std::string program = scene.File("readers");
    const std::string file = fs.File();
    WriteScript(program,
                "#!/bin/sh\ncat " + file + " & cat " + file + " & cat " + file + " &\nwait\n");
    scene.UseCommand(program);
    const std::string record = scene.File("record");
    const ScopedEnvironment log("WDOG_LOG", record);
    scene.Start("");
    ASSERT_TRUE(scene.WaitSupervising(10));

    // Nothing runs at first: the first restart (at about 20 s) launches,
    // the second (about 20 s later) kills, then its wait runs out, then the
    // pause, then the launch.
    ASSERT_TRUE(WaitFor(60, [&] { return Events(record, "killed") == 1; }));
    const auto killed = Clock::now();
    ASSERT_TRUE(WaitFor(60, [&] { return Events(record, "launched") == 2; }));
    const double held = SecondsSince(killed);

    // The second restart: "die" three seconds into its wait.
    ASSERT_TRUE(WaitFor(40, [&] { return Events(record, "killed") == 2; }));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto told = Clock::now();
    WriteFile(scene.control(), "die\n");
    const int status = scene.run().WaitExit(10);
    const double obeyed = SecondsSince(told);
    std::printf(
        "[ measured ] the first restart held %.1f s after its kill; \"die\" obeyed %.2f s "
        "after it was written\n",
        held, obeyed);

    // The shell and its three readers; one deadline of 30 s (and the pause
    // of 5 s that follows a kill), not one for each.
    EXPECT_EQ(PidsOfTheFirstKill(record), 4U);
    EXPECT_GE(held, 30.0);
    EXPECT_LT(held, 40.0);
    EXPECT_EQ(status, 0);
    EXPECT_LT(obeyed, 2.0);
    EXPECT_EQ(Events(record, "launched"), 2U);
}

// An instance that ends while the watchdog sleeps is collected at once: its
// "exited" line is dated when it ended, with its status, not at the next
// look of the cycle.
TEST(GenerationSlow, AnInstanceThatEndsIsRecordedWhenItEnds)
{
    const Adopter adopter;
    SupervisedScene scene;
    const std::string program = scene.File("brief");
    const std::string ended = scene.File("ended");
    WriteScript(program, "#!/bin/sh\nsleep 1.3\ndate +%s.%N > " + ended + "\nexit 7\n");
    scene.UseCommand(program);
    const std::string record = scene.File("record");
    const ScopedEnvironment log("WDOG_LOG", record);
    scene.Start("");
    ASSERT_TRUE(scene.WaitSupervising(10));

    // Nothing runs at first: the launch comes about 20 s after the start.
    ASSERT_TRUE(WaitFor(40, [&] { return !FirstLine(record, "exited").empty(); }));
    const std::string line = FirstLine(record, "exited");
    const double late = LineTime(line) - std::stod(ReadFile(ended));
    std::printf("[ measured ] \"exited\" dated %.3f s after the end\n", late);

    EXPECT_NE(line.find(" status=7"), std::string::npos) << line;
    EXPECT_GE(late, -0.01);
    EXPECT_LT(late, 0.2);
}
