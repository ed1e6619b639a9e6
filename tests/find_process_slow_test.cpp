#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proc/process_table.h"
#include "support/process_helpers.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

using process_table_detail::KillAllOf;
using process_table_detail::KillProcesses;
using process_table_detail::LiveProcessSystem;
using testing_support::AddProcEntry;
using testing_support::ChildOutcome;
using testing_support::IsAlive;
using testing_support::KillIfNamed;
using testing_support::MountPrivateProc;
using testing_support::NamedProcess;
using testing_support::ProcessComm;
using testing_support::RunInChild;
using testing_support::SecondsSince;
using testing_support::TempDir;
using testing_support::UniqueName;
using testing_support::WaitFor;

// A killed process that never leaves /proc (in real life one stuck in the
// kernel) must not hold the kill for ever. Where there are no pidfds, its
// wait gives up after 30 one-second checks of /proc. A private /proc whose
// entry for a real process stays after that process was killed plays the
// part (with a pidfd the kernel itself tells that it has gone).
TEST(FindProcessKillSlow, WithoutPidfdsGivesUpOnAProcessThatNeverLeavesAfterThirtyChecks)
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
        const auto start = std::chrono::steady_clock::now();
        LiveProcessSystem withoutPidfds(false);
        const std::int64_t result = KillAllOf(withoutPidfds, name.c_str(), nullptr);
        return std::to_string(result) + " after " +
               std::to_string(static_cast<int>(SecondsSince(start))) + " s";
    });
    if (outcome.text == "unsupported") {
        GTEST_SKIP() << "no private mount namespace here";
    }

    EXPECT_TRUE(WaitFor(5, [&] { return !IsAlive(victim.pid()); })) << "it was not killed";
    // 30 checks a second apart, and not much more.
    const std::string prefix = pid + " after ";
    ASSERT_EQ(outcome.text.rfind(prefix, 0), 0U) << outcome.text;
    const int seconds = std::stoi(outcome.text.substr(prefix.size()));
    EXPECT_GE(seconds, 30);
    EXPECT_LT(seconds, 45);
}

// A program that forks a new process of its name as soon as the last one
// died, for ever, from a keeper under another name that no kill reaches:
// each pass over a fresh table may find one more, and the kill gives up
// after five passes rather than hold the restart up for ever. (A pass may
// also end sooner, when its read comes before the new one bears the name.)
TEST(FindProcessKillSlow, EndsWithinFivePassesOverAProgramThatKeepsForking)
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

        std::vector<std::int64_t> signalled;
        const auto start = std::chrono::steady_clock::now();
        KillProcesses(name.c_str(), &signalled);
        const double elapsed = SecondsSince(start);
        std::printf("[ measured ] %zu passes took %.3f s\n", signalled.size(), elapsed);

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

TEST(FindProcessKillSlow, EndsARespawningPairForGood)
{
    const std::string name = UniqueName("pair");
    const RespawningPair pair(name);
    const std::vector<pid_t> before = ProcessesNamed(name);
    ASSERT_EQ(before.size(), 2U);

    std::vector<std::int64_t> signalled;
    EXPECT_EQ(KillProcesses(name.c_str(), &signalled), before.back());
    EXPECT_EQ(signalled, std::vector<std::int64_t>(before.begin(), before.end()));
    // Nothing of the name is left, and nothing comes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const pid_t pid : ProcessesNamed(name)) {
        EXPECT_FALSE(IsAlive(pid)) << pid;
    }
}

// Each dies within microseconds of its SIGKILL, and the wait sees it at once.
TEST(FindProcessKillSlow, KillsEightIdleProcessesWellUnderASecondEach)
{
    const std::string name = UniqueName("eight");
    std::vector<std::unique_ptr<NamedProcess>> idle;
    for (int index = 0; index < 8; ++index) {
        idle.push_back(std::make_unique<NamedProcess>(name));
    }

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::int64_t> signalled;
    KillProcesses(name.c_str(), &signalled);
    const double elapsed = SecondsSince(start);
    std::printf("[ measured ] eight killed in %.3f s\n", elapsed);

    EXPECT_EQ(signalled.size(), 8U);
    EXPECT_LT(elapsed, 4.0);
    for (const auto& process : idle) {
        EXPECT_FALSE(IsAlive(process->pid())) << process->pid();
    }
}

// A watchdog not run by root counts only its own user's processes: another
// user's process of the name, lower in pid, is neither a sighting nor a
// target, while the caller's own is both.
TEST(FindProcessKillSlow, CountsOnlyTheProcessesOfTheCallersUser)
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
        const std::int64_t found = FindProcess(name.c_str(), FindMode::find);
        const std::int64_t killed = FindProcess(name.c_str(), FindMode::kill);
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
