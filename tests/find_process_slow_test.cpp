#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc/generation_kill.h"
#include "proc/process_system.h"
#include "proc/process_table.h"
#include "support/blocking_fs.h"
#include "support/process_helpers.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

using testing_support::AddProcEntry;
using testing_support::BlockingFileSystem;
using testing_support::ChildOutcome;
using testing_support::IsAlive;
using testing_support::KillIfNamed;
using testing_support::MountPrivateProc;
using testing_support::NamedProcess;
using testing_support::ProcessComm;
using testing_support::RunInChild;
using testing_support::SecondsSince;
using testing_support::TempDir;
using testing_support::ThreadedLeader;
using testing_support::UniqueName;
using testing_support::WaitFor;

namespace {

// The kill of name's generation from a forked child of the test process, so
// that the caller's descendants are the child's alone: the killed pids in
// order, then how the wait went.
struct KillReport {
    std::vector<std::int64_t> killed;
    bool ended = false;
    double killSeconds = 0;
    double awaitSeconds = 0;
};

// Runs the kill in a child and awaits the end in steps of stepMs under a
// deadline of deadlineMs, as supervision does.
KillReport KillInChild(const std::string& name, int stepMs = 1000, int deadlineMs = 30000,
                       bool usePidfds = true)
{
    const ChildOutcome outcome = RunInChild([&] {
        LiveProcessSystem system(usePidfds);
        GenerationKill kill(system);
        const auto start = std::chrono::steady_clock::now();
        kill.Kill(name.c_str());
        const double killSeconds = SecondsSince(start);
        const auto waitStart = std::chrono::steady_clock::now();
        bool ended = false;
        for (int waited = 0; !ended && waited < deadlineMs; waited += stepMs) {
            ended = kill.AwaitEnd(stepMs);
        }
        std::string text = std::to_string(ended) + " " + std::to_string(killSeconds) + " " +
                           std::to_string(SecondsSince(waitStart));
        for (const std::int64_t pid : kill.Killed()) {
            text += " " + std::to_string(pid);
        }
        return text;
    });
    KillReport report;
    std::istringstream fields(outcome.text);
    fields >> report.ended >> report.killSeconds >> report.awaitSeconds;
    std::int64_t pid = 0;
    while (fields >> pid) {
        report.killed.push_back(pid);
    }
    return report;
}

}  // namespace

// A killed process that never leaves /proc (in real life one stuck in the
// kernel) holds the caller no longer than the caller's own deadline; where
// there are no pidfds, the wait looks at its stat line every few
// milliseconds. A private /proc whose entry for a real process stays after
// that process was killed plays the part (with a pidfd the kernel itself
// tells that it has gone).
TEST(GenerationKillSlow, WithoutPidfdsAwaitsAProcessThatNeverLeavesOnlyUntilTheCallersDeadline)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a private /proc needs root";
    }
    const std::string name = UniqueName("stuck");
    NamedProcess victim(name);
    const std::string pid = std::to_string(victim.pid());

    const ChildOutcome outcome = RunInChild([&] {
        if (!MountPrivateProc("mode=0755")) {
            return std::string("unsupported");
        }
        AddProcEntry("/proc", pid, name, "S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 1\n");
        LiveProcessSystem withoutPidfds(false);
        GenerationKill kill(withoutPidfds);
        kill.Kill(name.c_str());
        const auto start = std::chrono::steady_clock::now();
        const bool ended = kill.AwaitEnd(3000);
        char took[32];
        std::snprintf(took, sizeof took, "%.1f", SecondsSince(start));
        return std::to_string(kill.Killed().size()) + (ended ? " ended" : " left") + " after " +
               took + " s";
    });
    if (outcome.text == "unsupported") {
        GTEST_SKIP() << "no private mount namespace here";
    }

    EXPECT_TRUE(WaitFor(5, [&] { return !IsAlive(victim.pid()); })) << "it was not killed";
    EXPECT_EQ(outcome.text, "1 left after 3.0 s");
}

// Processes that SIGKILL does not end (reads that a hung file system never
// answers) are awaited all together: three of them hold the caller for its
// one deadline (here 3 s in 1-s steps), not three times over, and the kill
// itself returns at once.
TEST(GenerationKillSlow, ProcessesThatSigkillDoesNotEndCostTheDeadlineOnceInAll)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a file system in user space needs root here";
    }
    BlockingFileSystem fs;
    if (!fs.Mounted()) {
        GTEST_SKIP() << "no file system in user space here";
    }
    const std::string name = UniqueName("dstate");
    std::vector<std::int64_t> readers;
    for (int index = 0; index < 3; ++index) {
        readers.push_back(fs.StartReader(name));
    }

    const KillReport report = KillInChild(name, 1000, 3000);
    std::printf("[ measured ] kill %.3f s, wait %.3f s for %zu stuck processes\n",
                report.killSeconds, report.awaitSeconds, report.killed.size());

    EXPECT_EQ(report.killed, readers);
    EXPECT_FALSE(report.ended);
    EXPECT_LT(report.killSeconds, 0.5);
    EXPECT_GE(report.awaitSeconds, 3.0);
    EXPECT_LT(report.awaitSeconds, 3.5);
    for (const std::int64_t reader : readers) {
        EXPECT_EQ(ThreadedLeader::StateAndThreads(static_cast<pid_t>(reader)), "D 1");
    }
}

// A program that forks a new process of its name as soon as the last one
// died, for ever, from a keeper under another name that no kill reaches:
// the kill stops the one there is, finds nothing new, and kills it; the
// keeper's next one comes after the kill, which does not hold the restart
// up waiting for it.
TEST(GenerationKillSlow, EndsAtOnceOverAProgramThatKeepsForking)
{
    const std::string name = UniqueName("hydra");
    // Orphans of the keeper come to this process, to be reaped here.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    std::vector<pid_t> heads;
    {
        // Under a name of its own, it keeps one process of the name running.
        const NamedProcess keeper(UniqueName("keeper"), [&name, &channel] {
            for (;;) {
                const pid_t head = fork();
                if (head == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
                    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
                    const pid_t self = getpid();
                    (void)!write(channel[1], &self, sizeof self);
                    for (;;) {
                        pause();
                    }
                }
                waitpid(head, nullptr, 0);
            }
        });
        close(channel[1]);
        pid_t head = 0;
        ASSERT_EQ(read(channel[0], &head, sizeof head), static_cast<ssize_t>(sizeof head));
        heads.push_back(head);

        const auto start = std::chrono::steady_clock::now();
        const KillReport report = KillInChild(name);
        const std::vector<std::int64_t>& signalled = report.killed;
        const double elapsed = SecondsSince(start);
        std::printf("[ measured ] %zu killed in %.3f s\n", signalled.size(), elapsed);

        // The keeper has forked one more head after the last kill.
        while (heads.size() < signalled.size() + 1 &&
               read(channel[0], &head, sizeof head) == static_cast<ssize_t>(sizeof head)) {
            heads.push_back(head);
        }
        ASSERT_GE(signalled.size(), 1U);
        EXPECT_LE(signalled.size(), 5U);
        EXPECT_EQ(std::vector<std::int64_t>(heads.begin(), heads.end() - 1), signalled);
        // Each kill ends as the head dies: no second-long sleeps.
        EXPECT_LT(elapsed, 2.0);
        for (std::size_t index = 0; index + 1 < heads.size(); ++index) {
            EXPECT_FALSE(IsAlive(heads[index])) << index;
        }
        EXPECT_TRUE(IsAlive(heads.back()));
    }
    close(channel[0]);
    // The keeper has gone, and its last head with it (parent-death signal);
    // that head came to this process, which reaps it.
    KillIfNamed(heads.back(), name);
    waitpid(heads.back(), nullptr, 0);
}

namespace {

// The processes of /proc that bear name, alive or not.
std::vector<pid_t> ProcessesNamed(const std::string& name)
{
    std::vector<pid_t> found;
    ProcessTable table;
    ReadProcessTable(table, nullptr, 0);
    for (const auto& [pid, entry] : table) {
        if (name == entry.name) {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    return found;
}

// Two processes of one name, each of which forks a new partner the moment
// the other dies, as keep-alive pairs do: the child learns of its parent's
// death by the end of a pipe, the parent of its child's by waitpid. Killed
// one at a time, the survivor always forks anew. Orphans come to this
// process; the destructor ends whatever of the name is left, by pid.
class RespawningPair {
public:
    explicit RespawningPair(const std::string& name) : name_(name)
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        first_ = fork();
        if (first_ == 0) {
            prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
            Member(-1);
        }
        WaitFor(10, [this] { return ProcessesNamed(name_).size() == 2; });
    }
    RespawningPair(const RespawningPair&) = delete;
    RespawningPair& operator=(const RespawningPair&) = delete;
    ~RespawningPair()
    {
        // Stopped first, so that none of them forks while the rest are killed.
        const std::vector<pid_t> left = ProcessesNamed(name_);
        for (const pid_t pid : left) {
            if (ProcessComm(pid) == name_) {
                kill(pid, SIGSTOP);
            }
        }
        for (const pid_t pid : left) {
            KillIfNamed(pid, name_);
        }
        waitpid(first_, nullptr, 0);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

private:
    // Waits for the end of the parent (when there is one), then keeps one
    // child running, forking the next the moment the last has died.
    [[noreturn]] static void Member(int parentLink)
    {
        if (parentLink >= 0) {
            char byte = 0;
            while (read(parentLink, &byte, 1) != 0) {
            }
            close(parentLink);
        }
        for (;;) {
            int link[2];
            if (pipe(link) != 0) {
                _exit(1);
            }
            const pid_t partner = fork();
            if (partner == 0) {
                close(link[1]);
                Member(link[0]);
            }
            close(link[0]);
            waitpid(partner, nullptr, 0);
            close(link[1]);
        }
    }

    std::string name_;
    pid_t first_ = -1;
};

}  // namespace

TEST(GenerationKillSlow, EndsARespawningPairForGood)
{
    const std::string name = UniqueName("pair");
    const RespawningPair pair(name);
    const std::vector<pid_t> before = ProcessesNamed(name);
    ASSERT_EQ(before.size(), 2U);

    const KillReport report = KillInChild(name);
    EXPECT_TRUE(report.ended);
    EXPECT_EQ(report.killed, std::vector<std::int64_t>(before.begin(), before.end()));
    // Nothing of the name is left, and nothing comes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const pid_t pid : ProcessesNamed(name)) {
        EXPECT_FALSE(IsAlive(pid)) << pid;
    }
}

namespace {

// A system that notes when the first SIGSTOP and the last SIGKILL went out.
class TimedSystem final : public ProcessSystem {
public:
    std::int64_t SelfPid() override
    {
        return live_.SelfPid();
    }
    int Read(const char* name, ProcessTable& table) override
    {
        ++reads;
        return live_.Read(name, table);
    }
    int Take(const ProcessEntry& seen) override
    {
        return live_.Take(seen);
    }
    int Signal(int handle, int signal) override
    {
        const int error = live_.Signal(handle, signal);
        const auto now = std::chrono::steady_clock::now();
        if (signal == SIGSTOP && !stopped_) {
            firstStop = now;
            stopped_ = true;
        }
        if (signal == SIGKILL) {
            lastKill = now;
        }
        return error;
    }
    std::vector<int> AwaitEnds(const std::vector<int>& handles, int timeoutMs) override
    {
        return live_.AwaitEnds(handles, timeoutMs);
    }
    void Release(int handle) override
    {
        live_.Release(handle);
    }

    std::chrono::steady_clock::time_point firstStop;
    std::chrono::steady_clock::time_point lastKill;
    int reads = 0;

private:
    LiveProcessSystem live_;
    bool stopped_ = false;
};

}  // namespace

// A launched program with a family of 50 (itself and 49 children, of its
// name or not): from the first SIGSTOP to the last SIGKILL only the calls
// themselves pass, one read for what was born meanwhile among them.
// The window is the calls themselves; on a loaded machine the scheduler can
// only add to it (the dying processes take the CPU from the killer), so the
// best of three runs is judged. An instrumented build's timing is not the
// product's: it is measured and not judged there.
TEST(GenerationKillSlow, FreezesAndKillsAFamilyOfFiftyWithinMilliseconds)
{
    double bestWindowMs = 1e9;
    for (int run = 0; run < 3 && bestWindowMs >= 50.0; ++run) {
        const std::string name = UniqueName("fifty");
        const ChildOutcome outcome = RunInChild([&name] {
            BecomeChildSubreaper();
            const pid_t launched = fork();
            if (launched == 0) {
                prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
                for (int index = 1; index < 50; ++index) {
                    if (fork() == 0) {
                        if (index % 2 == 0) {
                            prctl(PR_SET_NAME, "worker", 0, 0, 0);
                        }
                        for (;;) {
                            pause();
                        }
                    }
                }
                for (;;) {
                    pause();
                }
            }
            WaitFor(10, [launched] {
                ProcessTable table;
                ReadTableAt("/proc", StatLines{true, nullptr}, table, nullptr, 0);
                return std::count_if(table.begin(), table.end(), [launched](const auto& item) {
                           return item.second.ppid == launched;
                       }) == 49;
            });
            TimedSystem system;
            GenerationKill kill(system);
            const auto start = std::chrono::steady_clock::now();
            kill.Kill(name.c_str());
            const double killMs = SecondsSince(start) * 1000;
            const bool ended = kill.AwaitEnd(5000);
            const double windowMs =
                std::chrono::duration<double, std::milli>(system.lastKill - system.firstStop)
                    .count();
            while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
            }
            char text[128];
            std::snprintf(text, sizeof text, "%zu %d %d %.3f %.3f", kill.Killed().size(), ended,
                          system.reads, windowMs, killMs);
            return std::string(text);
        });
        std::istringstream fields(outcome.text);
        std::size_t killed = 0;
        int ended = 0;
        int reads = 0;
        double windowMs = 0;
        double killMs = 0;
        fields >> killed >> ended >> reads >> windowMs >> killMs;
        std::printf("[ measured ] first stop to last kill %.3f ms, whole kill %.3f ms, %d reads\n",
                    windowMs, killMs, reads);
        EXPECT_EQ(killed, 50U) << outcome.text;
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(reads, 2);
        bestWindowMs = std::min(bestWindowMs, windowMs);
    }
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(bestWindowMs, 50.0);
#endif
}

// A watchdog not run by root counts only its own user's processes: another
// user's process of the name, lower in pid, is neither a sighting nor a
// target, while the caller's own is both.
TEST(GenerationKillSlow, CountsOnlyTheProcessesOfTheCallersUser)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run processes under two other users";
    }
    constexpr uid_t kForeignUser = 65534;
    constexpr uid_t kCallerUser = 65533;
    const std::string name = UniqueName("uid");
    const TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string program = dir.File(name);
    {
        std::ifstream from("/bin/sleep", std::ios::binary);
        std::ofstream to(program, std::ios::binary);
        to << from.rdbuf();
    }
    chmod(program.c_str(), 0755);

    const pid_t foreign = fork();
    if (foreign == 0) {
        if (setresgid(kForeignUser, kForeignUser, kForeignUser) == 0 &&
            setresuid(kForeignUser, kForeignUser, kForeignUser) == 0) {
            execl(program.c_str(), name.c_str(), "600", static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    ASSERT_TRUE(WaitFor(10, [&] { return ProcessesNamed(name).size() == 1; }));

    const ChildOutcome outcome = RunInChild([&name] {
        if (setresgid(kCallerUser, kCallerUser, kCallerUser) != 0 ||
            setresuid(kCallerUser, kCallerUser, kCallerUser) != 0) {
            return std::string("could not change user");
        }
        NamedProcess ours(name);
        std::int64_t found = 0;
        FindProcess(name.c_str(), found);
        LiveProcessSystem system;
        GenerationKill kill(system);
        kill.Kill(name.c_str());
        kill.AwaitEnd(5000);
        const std::int64_t killed = kill.Killed().size() == 1 ? kill.Killed()[0] : 0;
        const bool oursFound = found == ours.pid() && killed == ours.pid();
        return std::string(oursFound ? "ours"
                                     : "not ours: " + std::to_string(found) + " " +
                                           std::to_string(killed)) +
               (IsAlive(ours.pid()) ? ", alive" : ", killed");
    });

    EXPECT_EQ(outcome.text, "ours, killed");
    EXPECT_TRUE(IsAlive(foreign));
    kill(foreign, SIGKILL);
    waitpid(foreign, nullptr, 0);
}
