// Runs the demo: wdog_demo_run <wdog> <wdog_demo>
//
// Sets up a state directory holding links to the watchdog and the demo
// program under names of their own (so the demo never meets another wdog or
// program of the same name), starts the first instance and then watches the
// process table as the watchdog sees it, adding to the instances' own lines
// what only an onlooker sees: each relaunch and the watchdog's leaving. At
// the end it kills whatever is left (by pid), removes the state directory and
// a stale lock file, and checks that nothing of the demo stayed behind.
// Exit status 0 when the demo went through all its scenes and left nothing.
#include <pwd.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "proc/process_table.h"
#include "timeline.h"

namespace {

// The demo takes about 40 seconds; it is cut short well within two minutes.
constexpr std::int64_t kDeadlineMs = 100000;
constexpr long kPollNs = 100000000;
constexpr int kKillRounds = 50;

struct Demo {
    std::string state;     // the state directory
    std::string program;   // the demo program's unique name (and link)
    std::string watchdog;  // the watchdog's unique name (and link)
    std::string lockFile;  // where the watchdog keeps its single-instance lock
    std::int64_t epochMs = 0;
};

// What the onlooker saw, and whether the demo went all the way.
struct Sightings {
    std::set<std::int64_t> instances;
    std::int64_t firstInstance = 0;
    std::int64_t watchdog = 0;
    bool watchdogGone = false;
};

std::string RealPath(const char* path)
{
    char resolved[PATH_MAX];
    return realpath(path, resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string UserName()
{
    const passwd* user = getpwuid(getuid());
    return user != nullptr ? std::string(user->pw_name) : std::string();
}

// Makes the state directory and the two links; false when that fails.
bool SetUp(const std::string& wdog, const std::string& program, Demo& demo)
{
    std::string pattern = "/tmp/wdog-demo-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return false;
    }
    demo.state = pattern;
    const std::string tag = demo.state.substr(demo.state.size() - 6);
    demo.program = "demo-" + tag;
    demo.watchdog = "wdog-" + tag;
    // The watchdog's lock is named by its executable name and the user.
    demo.lockFile = "/dev/shm/" + demo.watchdog + UserName();
    return symlink(wdog.c_str(), (demo.state + "/" + demo.watchdog).c_str()) == 0 &&
           symlink(program.c_str(), (demo.state + "/" + demo.program).c_str()) == 0;
}

// The instances, and through them the watchdog, inherit this environment.
void Export(Demo& demo)
{
    demo.epochMs = demo::NowMs();
    setenv(demo::kWatchdogVariable, (demo.state + "/" + demo.watchdog).c_str(), 1);
    setenv(demo::kStateVariable, demo.state.c_str(), 1);
    setenv(demo::kEpochVariable, std::to_string(demo.epochMs).c_str(), 1);
}

// Starts the first instance with a clear signal mask: ours blocks the
// signals that end the demo early, and that must not be passed down.
pid_t StartFirstInstance(const Demo& demo)
{
    const std::string path = demo.state + "/" + demo.program;
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    posix_spawnattr_setsigmask(&attributes, &emptyMask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    if (posix_spawn(&child, path.c_str(), nullptr, &attributes, argv, environ) != 0) {
        child = 0;
    }
    posix_spawnattr_destroy(&attributes);
    return child;
}

// Collects every ended child: the first instance, and the watchdog and the
// last instance, which come to us as orphans. A zombie would still show in
// the process table under its name.
void ReapChildren()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

std::vector<std::int64_t> PidsNamed(const ProcessTable& table, const std::string& name)
{
    std::vector<std::int64_t> pids;
    for (const auto& [pid, entry] : table) {
        if (name == entry.name) {
            pids.push_back(pid);
        }
    }
    return pids;
}

// The parent of a process, from its stat line; 0 when it is gone.
std::int64_t ParentOf(std::int64_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(line.substr(close + 1));
    char state = 0;
    std::int64_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// A relaunch is a child of the watchdog. Anything else that briefly bears
// the program's name is not: the leak checker of a sanitizer build, for one,
// clones a tracer process under that name while an instance exits.
bool IsRelaunch(std::int64_t pid, const Sightings& seen)
{
    return pid != seen.firstInstance && seen.watchdog != 0 && ParentOf(pid) == seen.watchdog;
}

// One look at the process table; prints relaunches and the watchdog's end.
// Returns whether anything of the demo still runs.
bool Look(const Demo& demo, Sightings& seen)
{
    ReapChildren();
    ProcessTable table;
    ReadProcessTable(table, nullptr, 0);
    const std::vector<std::int64_t> watchdogs = PidsNamed(table, demo.watchdog);
    if (seen.watchdog == 0 && !watchdogs.empty()) {
        seen.watchdog = watchdogs.front();
    }
    const std::vector<std::int64_t> instances = PidsNamed(table, demo.program);
    for (const std::int64_t pid : instances) {
        if (IsRelaunch(pid, seen) && seen.instances.insert(pid).second) {
            demo::PrintEvent(demo.epochMs, "relaunch seen", static_cast<long>(pid));
        }
    }
    if (seen.watchdog != 0 && watchdogs.empty() && !seen.watchdogGone) {
        seen.watchdogGone = true;
        demo::PrintEvent(demo.epochMs, "watchdog gone", static_cast<long>(seen.watchdog));
    }
    return !instances.empty() || !watchdogs.empty();
}

// Waits a poll interval; false when the user asked us to stop.
bool PauseUnlessStopped(const sigset_t& stopSignals)
{
    const timespec interval{0, kPollNs};
    return sigtimedwait(&stopSignals, nullptr, &interval) < 0;
}

// Watches until nothing of the demo runs any more, the deadline passes or
// the user stops us. Returns whether the demo ended by itself.
bool Watch(const Demo& demo, const sigset_t& stopSignals, Sightings& seen)
{
    while (Look(demo, seen)) {
        if (demo::NowMs() - demo.epochMs > kDeadlineMs) {
            demo::PrintEvent(demo.epochMs, "taking too long, stopping the demo");
            return false;
        }
        if (!PauseUnlessStopped(stopSignals)) {
            demo::PrintEvent(demo.epochMs, "interrupted, stopping the demo");
            return false;
        }
    }
    return true;
}

// Kills every process that still bears one of the demo's names, by pid, and
// waits until each has gone. Returns whether none is left.
bool KillLeftovers(const Demo& demo)
{
    for (int round = 0; round < kKillRounds; ++round) {
        ReapChildren();
        ProcessTable table;
        ReadProcessTable(table, nullptr, 0);
        std::vector<std::int64_t> left = PidsNamed(table, demo.program);
        const std::vector<std::int64_t> watchdogs = PidsNamed(table, demo.watchdog);
        left.insert(left.end(), watchdogs.begin(), watchdogs.end());
        if (left.empty()) {
            return true;
        }
        for (const std::int64_t pid : left) {
            if (round == 0) {
                demo::PrintEvent(demo.epochMs, "left behind, killing it", static_cast<long>(pid));
            }
            kill(static_cast<pid_t>(pid), SIGKILL);
        }
        const timespec pause{0, kPollNs};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// Removes the state directory and a lock file that a killed watchdog could
// not remove itself; returns whether both are gone.
bool RemoveFiles(const Demo& demo)
{
    if (unlink(demo.lockFile.c_str()) == 0) {
        demo::PrintEvent(demo.epochMs, "removed the watchdog's stale lock file");
    }
    std::error_code ignored;
    std::filesystem::remove_all(demo.state, ignored);
    struct stat info {};
    return stat(demo.state.c_str(), &info) != 0 && stat(demo.lockFile.c_str(), &info) != 0;
}

// The demo went all the way: two relaunches (after the crash and on
// "restart") and a watchdog that left.
bool WentThrough(const Sightings& seen)
{
    return seen.instances.size() >= 2 && seen.watchdogGone;
}

int Run(const Demo& demo)
{
    // SIGINT and SIGTERM are taken in the watch loop, so that an early stop
    // still cleans up.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    Sightings seen;
    seen.firstInstance = StartFirstInstance(demo);
    const bool ended = seen.firstInstance != 0 && Watch(demo, stopSignals, seen);
    const bool clean = KillLeftovers(demo) && RemoveFiles(demo);
    if (!clean) {
        demo::PrintEvent(demo.epochMs, "something of the demo is left behind");
        return 1;
    }
    demo::PrintEvent(demo.epochMs, ended ? "demo over, nothing left behind"
                                         : "demo stopped, nothing left behind");
    return ended && WentThrough(seen) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        demo::Say("usage: wdog_demo_run <wdog> <wdog_demo>\n");
        return 2;
    }
    const std::string wdog = RealPath(argv[1]);
    const std::string program = RealPath(argv[2]);
    if (wdog.empty() || program.empty()) {
        demo::Say("wdog_demo_run: cannot find the watchdog or the demo program\n");
        return 2;
    }
    // The watchdog outlives the first instance, its parent, and the last
    // instance outlives the watchdog: as orphans they come to us, and we
    // collect them when they end, whatever the machine's init does.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    Demo demo;
    if (!SetUp(wdog, program, demo)) {
        demo::Say("wdog_demo_run: cannot set up a state directory under /tmp\n");
        if (!demo.state.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(demo.state, ignored);
        }
        return 2;
    }
    Export(demo);
    demo::Say(demo.program + " is watched by " + demo.watchdog + "; state in " + demo.state +
              "\n\n  time  event                                    pid\n");
    return Run(demo);
}
