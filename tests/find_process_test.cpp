#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proc/generation_kill.h"
#include "proc/process_system.h"
#include "proc/process_table.h"
#include "support/process_helpers.h"
#include "support/test_support.h"

using testing_support::ChildOutcome;
using testing_support::FileExists;
using testing_support::ForeignProcesses;
using testing_support::ForkingFamily;
using testing_support::IsAlive;
using testing_support::NamedProcess;
using testing_support::OwnName;
using testing_support::RunInChild;
using testing_support::SecondsSince;
using testing_support::ThreadedLeader;
using testing_support::UniqueName;
using testing_support::WaitFor;

namespace {

using Clock = std::chrono::steady_clock;

// A call that slept anywhere (the fallback's wait sleeps a whole second) is
// slower than this.
constexpr double kNoSleep = 1.0;

// True when /proc still has an entry for pid (alive or a zombie).
bool InProc(pid_t pid)
{
    return FileExists("/proc/" + std::to_string(pid));
}

// FindProcess's sighting; the read itself must succeed.
std::int64_t Found(const char* name)
{
    std::int64_t found = -1;
    EXPECT_EQ(FindProcess(name, found), 0);
    return found;
}

// The pids as text, "7 12 30", for a report from a forked child.
std::string Listed(const std::vector<std::int64_t>& pids)
{
    std::string text;
    for (const std::int64_t pid : pids) {
        text += (text.empty() ? "" : " ") + std::to_string(pid);
    }
    return text;
}

template <typename Pids>
std::string ListedSorted(Pids pids)
{
    std::vector<std::int64_t> sorted(pids.begin(), pids.end());
    std::sort(sorted.begin(), sorted.end());
    return Listed(sorted);
}

// Kills name's generation from a forked child of the test process, so that
// the caller's descendants are the child's alone, and awaits it; returns the
// killed pids, then "ended" or "left", and the time the wait took.
ChildOutcome KillFromChild(
    const std::string& name, const std::function<void()>& prepare = [] {})
{
    return RunInChild([&] {
        prepare();
        LiveProcessSystem system;
        GenerationKill kill(system);
        const int error = kill.Kill(name.c_str());
        const auto start = Clock::now();
        const bool ended = kill.AwaitEnd(5000);
        return (error != 0 ? std::string("error ") + std::strerror(error) + " " : "") +
               Listed(kill.Killed()) + (ended ? " ended" : " left") +
               (SecondsSince(start) < kNoSleep ? "" : " slowly");
    });
}

}  // namespace

TEST(FindProcessFind, ReturnsTheLowestMatchAndSignalsNothing)
{
    const std::string name = UniqueName("find");
    NamedProcess first(name);
    const ForeignProcesses foreign(name, 1, ForeignProcesses::Fate::live);
    NamedProcess last(name);
    NamedProcess similar(name + "x");
    const std::vector<pid_t> matching = {first.pid(), foreign.pids()[0], last.pid()};
    const pid_t lowest = *std::min_element(matching.begin(), matching.end());

    EXPECT_EQ(Found(name.c_str()), lowest);
    for (const pid_t pid : matching) {
        EXPECT_TRUE(IsAlive(pid)) << pid;
    }
}

TEST(FindProcess, ReturnsZeroAtOnceAndSignalsNothingWhenNothingMatches)
{
    const std::string name = UniqueName("none");
    // Neither a longer name nor one that merely starts the same matches.
    NamedProcess longer(name + "x");
    NamedProcess shorter(name.substr(0, name.size() - 1));

    const auto start = Clock::now();
    EXPECT_EQ(Found(name.c_str()), 0);
    EXPECT_EQ(KillFromChild(name).text, " ended");
    EXPECT_LT(SecondsSince(start), kNoSleep);
    EXPECT_TRUE(IsAlive(longer.pid()));
    EXPECT_TRUE(IsAlive(shorter.pid()));
}

TEST(FindProcessFind, ReturnsZeroWhenTheLowestMatchIsTheCaller)
{
    const std::string name = UniqueName("self");
    const OwnName own(name);
    NamedProcess other(name);
    NamedProcess another(name);
    ASSERT_LT(getpid(), std::min(other.pid(), another.pid())) << "pids wrapped around";

    EXPECT_EQ(Found(name.c_str()), 0);
    EXPECT_EQ(Found(nullptr), 0);
}

TEST(FindProcessFind, TakesTheCallersOwnNameForANullName)
{
    const std::string name = UniqueName("null");
    NamedProcess earlier(name);
    // The caller is forked after it, so it holds the higher pid.
    const ChildOutcome outcome = RunInChild([&name] {
        prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
        std::int64_t found = 0;
        FindProcess(nullptr, found);
        return std::to_string(found);
    });
    EXPECT_EQ(outcome.text, std::to_string(earlier.pid()));
}

// A program that crashed under a parent that does not reap it stays in /proc
// as a zombie under its name: no sign of life, and nothing to kill.
TEST(FindProcessZombies, AreNeitherFoundNorKilledNorAwaited)
{
    const std::string name = UniqueName("zomb");
    const ForeignProcesses zombie(name, 1, ForeignProcesses::Fate::zombie);
    const pid_t zombiePid = zombie.pids()[0];
    ASSERT_TRUE(WaitFor(10, [&] { return !IsAlive(zombiePid) && InProc(zombiePid); }));

    EXPECT_EQ(Found(name.c_str()), 0);
    EXPECT_EQ(KillFromChild(name).text, " ended");

    // Beside a live process of the name, the live one is the answer, even
    // though the zombie has the lower pid.
    NamedProcess live(name);
    ASSERT_LT(zombiePid, live.pid()) << "pids wrapped around";
    EXPECT_EQ(Found(name.c_str()), live.pid());
    EXPECT_EQ(KillFromChild(name).text, std::to_string(live.pid()) + " ended");
    EXPECT_FALSE(IsAlive(live.pid()));
    EXPECT_TRUE(InProc(zombiePid));
}

// A program whose main thread has ended while another thread works on shows
// 'Z' in /proc as a zombie does, but it runs: it is found, and a kill ends it
// and waits for it as for any other.
TEST(FindProcessZombies, AProgramWhoseMainThreadEndedIsFoundAndKilled)
{
    const std::string name = UniqueName("thrd");
    const ThreadedLeader program(name);

    EXPECT_EQ(Found(name.c_str()), program.pid());
    // Awaited until its last thread had gone, not merely its main thread.
    EXPECT_EQ(KillFromChild(name).text, std::to_string(program.pid()) + " ended");
    EXPECT_FALSE(IsAlive(program.pid()));
}

TEST(FindProcessFind, MatchesAnEmptyNameOnlyWithEmptyNames)
{
    NamedProcess blank("");
    const std::int64_t found = Found("");
    ASSERT_NE(found, 0);
    EXPECT_LE(found, blank.pid());
    ProcessTable table;
    ReadProcessTable(table, nullptr, 0);
    ASSERT_EQ(table.count(found), 1U);
    EXPECT_STREQ(table.at(found).name, "");
}

TEST(GenerationKillLive, KillsEveryProcessOfTheNameAndAwaitsThemTogether)
{
    const std::string name = UniqueName("kill");
    NamedProcess child(name);
    const ForeignProcesses foreign(name, 2, ForeignProcesses::Fate::live);
    NamedProcess bystander(name + "x");
    std::vector<std::int64_t> matching = {child.pid(), foreign.pids()[0], foreign.pids()[1]};

    // Each awaited through its pidfd: gone on return, with no sleep.
    EXPECT_EQ(KillFromChild(name).text, ListedSorted(matching) + " ended");
    for (const std::int64_t pid : matching) {
        EXPECT_FALSE(IsAlive(static_cast<pid_t>(pid))) << pid;
    }
    EXPECT_TRUE(IsAlive(bystander.pid()));
    // The killed child is left to its parent, who reaps it with its status.
    int status = 0;
    EXPECT_EQ(waitpid(child.pid(), &status, WNOHANG), child.pid());
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

namespace {

// In the caller, as its child subreaper: a starter under a name of its own
// that has not taken the watched name yet, a shell it forked, and an orphan
// whose parent left (handed to the caller). Their pids go to pids.
void StartDescendants(const std::string& name, std::vector<std::int64_t>& pids)
{
    BecomeChildSubreaper();
    int channel[2];
    if (pipe(channel) != 0) {
        std::abort();
    }
    const pid_t starter = fork();
    if (starter == 0) {
        prctl(PR_SET_NAME, (name + "s").c_str(), 0, 0, 0);
        if (fork() == 0) {
            prctl(PR_SET_NAME, "sh", 0, 0, 0);
            for (;;) {
                pause();
            }
        }
        if (fork() == 0) {
            // Forks the orphan and leaves at once.
            if (fork() == 0) {
                prctl(PR_SET_NAME, (name + "o").c_str(), 0, 0, 0);
                const pid_t self = getpid();
                (void)!write(channel[1], &self, sizeof self);
                for (;;) {
                    pause();
                }
            }
            _exit(0);
        }
        for (;;) {
            pause();
        }
    }
    pid_t orphan = 0;
    if (read(channel[0], &orphan, sizeof orphan) != static_cast<ssize_t>(sizeof orphan)) {
        std::abort();
    }
    close(channel[0]);
    close(channel[1]);
    // Its parent has left (a zombie of the starter's, which reaps nothing),
    // and the orphan comes to the caller.
    WaitFor(10, [orphan] {
        std::ifstream stat("/proc/" + std::to_string(orphan) + "/stat");
        std::string line;
        std::getline(stat, line);
        return line.find(") S " + std::to_string(getpid()) + " ") != std::string::npos;
    });
    pids = {starter, orphan};
}

}  // namespace

// What the caller launched descends from it, under whatever name, and so
// does all that it forked, orphans included (the caller is the child
// subreaper). Processes of other names that do not descend from it live on.
TEST(GenerationKillLive, KillsEveryDescendantOfTheCallerWhateverItsName)
{
    const std::string name = UniqueName("desc");
    NamedProcess bystander(name + "b");
    const ChildOutcome outcome = RunInChild([&name] {
        std::vector<std::int64_t> started;
        StartDescendants(name, started);
        LiveProcessSystem system;
        GenerationKill kill(system);
        kill.Kill(name.c_str());
        const bool ended = kill.AwaitEnd(5000);
        // The starter, its shell and the left parent (a zombie now, not
        // killed), and the orphan: the killed ones are the starter, the
        // shell and the orphan.
        std::string report = std::to_string(kill.Killed().size()) + (ended ? " ended" : " left");
        for (const std::int64_t pid : started) {
            report +=
                std::find(kill.Killed().begin(), kill.Killed().end(), pid) != kill.Killed().end()
                    ? " killed"
                    : " missed";
        }
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        return report;
    });
    EXPECT_EQ(outcome.text, "3 ended killed killed");
    EXPECT_TRUE(IsAlive(bystander.pid()));
}

// The family's child forks a worker when its parent dies; stopped before the
// parent is killed, it never learns of that death and forks nothing.
TEST(GenerationKillLive, FreezesAFamilySoThatItForksNoWorkerWhenItsParentDies)
{
    const std::string name = UniqueName("family");
    ForkingFamily family(name);
    ASSERT_LT(family.parent(), family.child()) << "pids wrapped around";

    EXPECT_EQ(KillFromChild(name).text,
              std::to_string(family.parent()) + " " + std::to_string(family.child()) + " ended");
    EXPECT_FALSE(IsAlive(family.parent()));
    EXPECT_FALSE(IsAlive(family.child()));
    EXPECT_EQ(family.WaitWorker(1), 0) << "the child forked a worker";
}

TEST(GenerationKillLive, SparesTheCaller)
{
    const std::string name = UniqueName("spare");
    NamedProcess other(name);

    EXPECT_EQ(KillFromChild(name, [&name] { prctl(PR_SET_NAME, name.c_str(), 0, 0, 0); }).text,
              std::to_string(other.pid()) + " ended");
    EXPECT_FALSE(IsAlive(other.pid()));
}

// Without pidfds the kill works all the same, and its reads reap nothing:
// the killed child's status is its parent's to collect.
TEST(GenerationKillLive, WithoutPidfdsKillsAwaitsAndLeavesTheStatusToTheParent)
{
    const std::string name = UniqueName("nopfd");
    const ChildOutcome outcome = RunInChild([&name] {
        NamedProcess ours(name);
        LiveProcessSystem withoutPidfds(false);
        GenerationKill kill(withoutPidfds);
        kill.Kill(name.c_str());
        const bool ended = kill.AwaitEnd(5000);
        int status = 0;
        const bool reaped = waitpid(ours.pid(), &status, WNOHANG) == ours.pid();
        return Listed(kill.Killed()) + (ended ? " ended" : " left") +
               (reaped && WIFSIGNALED(status) ? " signal " + std::to_string(WTERMSIG(status))
                                              : " lost");
    });
    ASSERT_EQ(outcome.text.rfind(' '), outcome.text.size() - 2) << outcome.text;
    EXPECT_EQ(outcome.text.substr(outcome.text.find(' ')), " ended signal 9");
}

// The take checks, after it has opened its handle, that the pid is still
// the process that was read, on the pidfd path and on the fallback alike: a
// pid that shows another start time (reused), a zombie and a pid that has
// gone are not taken. A change of name alone leaves the process taken.
TEST(LiveProcessSystem, TakesOnlyTheProcessThatWasRead)
{
    const std::string name = UniqueName("take");
    NamedProcess live(name);
    const ForeignProcesses zombie(name, 1, ForeignProcesses::Fate::zombie);
    ASSERT_TRUE(WaitFor(10, [&] { return !IsAlive(zombie.pids()[0]); }));
    ProcessEntry gone;
    {
        NamedProcess brief(name);
        ASSERT_EQ(ReadStatOf("/proc", brief.pid(), gone), 0);
    }
    ProcessEntry seen;
    ASSERT_EQ(ReadStatOf("/proc", live.pid(), seen), 0);
    ProcessEntry reused = seen;
    reused.startTime += 1;
    ProcessEntry renamed = seen;
    std::strcpy(renamed.name, "other");
    ProcessEntry zombieSeen;
    ASSERT_EQ(ReadStatOf("/proc", zombie.pids()[0], zombieSeen), 0);

    for (const bool pidfds : {true, false}) {
        SCOPED_TRACE(pidfds ? "pidfd" : "fallback");
        LiveProcessSystem system(pidfds);
        EXPECT_LT(system.Take(reused), 0);
        EXPECT_LT(system.Take(zombieSeen), 0);
        EXPECT_LT(system.Take(gone), 0);

        for (const ProcessEntry& entry : {seen, renamed}) {
            const int handle = system.Take(entry);
            ASSERT_GE(handle, 0);
            EXPECT_EQ(system.Signal(handle, 0), 0);
            EXPECT_TRUE(system.AwaitEnds({handle}, 0).empty());
            system.Release(handle);
        }
        EXPECT_TRUE(IsAlive(live.pid()));
    }
}

// A process is taken as it was read; the handle keeps to that process, so
// once it has gone nothing else is signalled through it.
TEST(LiveProcessSystem, SignalsNothingThroughTheHandleOfAProcessThatHasGone)
{
    const std::string name = UniqueName("hndl");
    for (const bool pidfds : {true, false}) {
        SCOPED_TRACE(pidfds ? "pidfd" : "fallback");
        auto victim = std::make_unique<NamedProcess>(name);
        ProcessEntry seen;
        ASSERT_EQ(ReadStatOf("/proc", victim->pid(), seen), 0);
        LiveProcessSystem system(pidfds);
        const int handle = system.Take(seen);
        ASSERT_GE(handle, 0);
        victim.reset();  // killed and reaped: its pid is free for the next program

        EXPECT_EQ(system.Signal(handle, SIGKILL), ESRCH);
        EXPECT_EQ(system.AwaitEnds({handle}, 1000), std::vector<int>{handle});
        system.Release(handle);
    }
}

// Another user's process of the name is no sign of life and no target: the
// caller may not signal it. Only a root caller counts every process.
TEST(GenerationKillLive, NeitherSeesNorSignalsAProcessItMayNotSignal)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to own a process that another user may not signal";
    }
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const std::string name = UniqueName("root");
    NamedProcess rootOwned(name);

    const ChildOutcome seen = RunInChild([&name, uid, gid] {
        if (setgid(gid) != 0 || setuid(uid) != 0) {
            return std::string("could not become nobody");
        }
        std::int64_t found = -1;
        FindProcess(name.c_str(), found);
        return std::to_string(found);
    });
    EXPECT_EQ(seen.text, "0");
    EXPECT_EQ(KillFromChild(name,
                            [uid, gid] {
                                if (setgid(gid) != 0 || setuid(uid) != 0) {
                                    _exit(1);
                                }
                            })
                  .text,
              " ended");
    EXPECT_TRUE(IsAlive(rootOwned.pid()));
    // Root sees it.
    EXPECT_EQ(Found(name.c_str()), rootOwned.pid());
}
