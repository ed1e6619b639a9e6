// The launched children: their ends awaited and collected the moment they
// come, with how they ended, while every other child of the caller (an
// orphan it adopted as child subreaper) is collected silently.
// Each case runs in a forked child, whose children are its own alone.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "proc/launched_children.h"
#include "proc/process_table.h"
#include "support/process_helpers.h"

using testing_support::ChildOutcome;
using testing_support::RunInChild;
using testing_support::SecondsSince;

namespace {

// A child that exits with status after ms.
pid_t ExitLater(int ms, int status)
{
    const pid_t child = fork();
    if (child == 0) {
        usleep(static_cast<useconds_t>(ms) * 1000U);
        _exit(status);
    }
    return child;
}

// A grandchild whose parent leaves at once: the caller, as child subreaper,
// adopts it; it ends after ms.
void OrphanEndingLater(int ms)
{
    if (fork() == 0) {
        ExitLater(ms, 0);
        _exit(0);
    }
}

}  // namespace

TEST(LaunchedChildren, AwaitsTheFirstEndAndCollectsHowEachHeldChildEnded)
{
    for (const bool signalfd : {true, false}) {
        SCOPED_TRACE(signalfd ? "signalfd" : "without a signalfd");
        const ChildOutcome outcome = RunInChild([signalfd] {
            BecomeChildSubreaper();
            LaunchedChildren children(signalfd);
            const pid_t early = ExitLater(300, 3);
            const pid_t late = ExitLater(5000, 4);
            children.Add(early);
            children.Add(late);
            OrphanEndingLater(0);

            // As the cycle's sleep waits: any child's end wakes it, and a
            // collection follows; the orphan's parent wakes it first.
            const auto start = std::chrono::steady_clock::now();
            std::vector<ChildEnd> ends;
            bool ended = false;
            while (ends.empty() && SecondsSince(start) < 3) {
                if (children.AwaitAnyEnd(3000)) {
                    ended = true;
                    ends = children.Reap();
                }
            }
            const double waited = SecondsSince(start);
            // The orphan went with the collections; only the late one is left.
            siginfo_t info{};
            const bool othersLeft =
                waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
            char text[160];
            std::snprintf(
                text, sizeof text, "%d %s %zu %s %s %s", ended,
                waited >= 0.25 && waited < 0.6 ? "at its end" : "off", ends.size(),
                ends.size() == 1 && ends[0].pid == early && WEXITSTATUS(ends[0].status) == 3
                    ? "status 3"
                    : "wrong",
                children.Pids() == std::vector<std::int64_t>{late} ? "late held" : "wrong held",
                othersLeft ? "others left" : "none left");
            kill(late, SIGKILL);
            waitpid(late, nullptr, 0);
            return std::string(text);
        });
        EXPECT_EQ(outcome.text, "1 at its end 1 status 3 late held none left");
    }
}

// With nothing held, or nothing ending, the wait is a sleep of the time.
TEST(LaunchedChildren, SleepsTheWholeTimeWhenNothingEnds)
{
    const ChildOutcome outcome = RunInChild([] {
        LaunchedChildren children;
        auto start = std::chrono::steady_clock::now();
        const bool none = children.AwaitAnyEnd(200);
        const double emptyWait = SecondsSince(start);
        const pid_t late = ExitLater(5000, 0);
        children.Add(late);
        start = std::chrono::steady_clock::now();
        const bool running = children.AwaitAnyEnd(200);
        const double heldWait = SecondsSince(start);
        kill(late, SIGKILL);
        waitpid(late, nullptr, 0);
        const auto inRange = [](double seconds) { return seconds >= 0.19 && seconds < 0.4; };
        return std::to_string(none) + std::to_string(running) + " " +
               (inRange(emptyWait) && inRange(heldWait) ? "slept" : "off");
    });
    EXPECT_EQ(outcome.text, "00 slept");
}
