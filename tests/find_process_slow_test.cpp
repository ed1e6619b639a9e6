#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "proc/process_table.h"
#include "support/process_helpers.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

using testing_support::AddProcEntry;
using testing_support::ChildOutcome;
using testing_support::IsAlive;
using testing_support::KillIfNamed;
using testing_support::MountPrivateProc;
using testing_support::NamedProcess;
using testing_support::RunInChild;
using testing_support::SecondsSince;
using testing_support::UniqueName;
using testing_support::WaitFor;

// A killed process that never leaves /proc (in real life one stuck in the
// kernel) must not hold the walk for ever: its wait gives up after 30
// one-second checks. A private /proc whose entry for a real process stays
// after that process was killed plays the part.
TEST(FindProcessKillSlow, GivesUpOnAProcessThatNeverLeavesAfterThirtyChecks)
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
        const std::int64_t result = FindProcess(name.c_str(), FindMode::kill);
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
// died, for ever: each pass over a fresh table finds one more, and the kill
// gives up after five passes rather than hold the restart up for ever.
TEST(FindProcessKillSlow, GivesUpOnAProgramThatKeepsForkingAfterFivePasses)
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
        FindProcess(name.c_str(), FindMode::kill);
        const double elapsed = SecondsSince(start);
        std::printf("[ measured ] five passes took %.2f s\n", elapsed);

        fcntl(channel[0], F_SETFL, O_NONBLOCK);
        while (read(channel[0], &head, sizeof head) == static_cast<ssize_t>(sizeof head)) {
            heads.push_back(head);
        }
        // One to two seconds for each kill, and nothing more.
        EXPECT_GE(elapsed, 5.0);
        EXPECT_LT(elapsed, 15.0);
        // Five killed, the sixth left running.
        EXPECT_EQ(heads.size(), 6U);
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
