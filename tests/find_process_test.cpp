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
#include <memory>
#include <string>
#include <vector>

#include "proc/process_table.h"
#include "support/process_helpers.h"
#include "support/test_support.h"

using process_table_detail::KillProcesses;
using process_table_detail::LiveProcessSystem;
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

    EXPECT_EQ(FindProcess(name.c_str(), FindMode::find), lowest);
    // Only kill (1) selects termination; any other value looks up.
    EXPECT_EQ(FindProcess(name.c_str(), static_cast<FindMode>(2)), lowest);
    EXPECT_EQ(FindProcess(name.c_str(), static_cast<FindMode>(-1)), lowest);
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

    for (const FindMode mode : {FindMode::find, FindMode::kill}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const auto start = Clock::now();
        EXPECT_EQ(FindProcess(name.c_str(), mode), 0);
        EXPECT_LT(SecondsSince(start), kNoSleep);
        EXPECT_TRUE(IsAlive(longer.pid()));
        EXPECT_TRUE(IsAlive(shorter.pid()));
    }
}

TEST(FindProcessFind, ReturnsZeroWhenTheLowestMatchIsTheCaller)
{
    const std::string name = UniqueName("self");
    const OwnName own(name);
    NamedProcess other(name);
    NamedProcess another(name);
    ASSERT_LT(getpid(), std::min(other.pid(), another.pid())) << "pids wrapped around";

    EXPECT_EQ(FindProcess(name.c_str(), FindMode::find), 0);
    EXPECT_EQ(FindProcess(nullptr, FindMode::find), 0);
}

TEST(FindProcessFind, TakesTheCallersOwnNameForANullName)
{
    const std::string name = UniqueName("null");
    NamedProcess earlier(name);
    // The caller is forked after it, so it holds the higher pid.
    const ChildOutcome outcome = RunInChild([&name] {
        prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
        return std::to_string(FindProcess(nullptr, FindMode::find));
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

    auto start = Clock::now();
    EXPECT_EQ(FindProcess(name.c_str(), FindMode::find), 0);
    EXPECT_EQ(FindProcess(name.c_str(), FindMode::kill), 0);
    EXPECT_LT(SecondsSince(start), kNoSleep);

    // Beside a live process of the name, the live one is the answer, even
    // though the zombie has the lower pid.
    NamedProcess live(name);
    ASSERT_LT(zombiePid, live.pid()) << "pids wrapped around";
    EXPECT_EQ(FindProcess(name.c_str(), FindMode::find), live.pid());
    start = Clock::now();
    EXPECT_EQ(FindProcess(name.c_str(), FindMode::kill), live.pid());
    // One wait of a second or two for the live one, none for the zombie.
    EXPECT_LT(SecondsSince(start), 5.0);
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

    EXPECT_EQ(FindProcess(name.c_str(), FindMode::find), program.pid());
    EXPECT_EQ(FindProcess(name.c_str(), FindMode::kill), program.pid());
    // Awaited until its last thread had gone, not merely its main thread.
    EXPECT_FALSE(IsAlive(program.pid()));
}

TEST(FindProcessFind, MatchesAnEmptyNameOnlyWithEmptyNames)
{
    NamedProcess blank("");
    const std::int64_t found = FindProcess("", FindMode::find);
    ASSERT_NE(found, 0);
    EXPECT_LE(found, blank.pid());
    ProcessTable table;
    ReadProcessTable(table, nullptr, 0);
    ASSERT_EQ(table.count(found), 1U);
    EXPECT_STREQ(table.at(found).name, "");
}

TEST(FindProcessKill, KillsEachMatchInAscendingOrderAndAwaitsItsEnd)
{
    const std::string name = UniqueName("kill");
    NamedProcess child(name);
    const ForeignProcesses foreign(name, 2, ForeignProcesses::Fate::live);
    NamedProcess bystander(name + "x");
    std::vector<std::int64_t> matching = {child.pid(), foreign.pids()[0], foreign.pids()[1]};
    std::sort(matching.begin(), matching.end());

    std::vector<std::int64_t> signalled;
    const auto start = Clock::now();
    const std::int64_t result = KillProcesses(name.c_str(), &signalled);
    const double elapsed = SecondsSince(start);

    EXPECT_EQ(result, matching.back());
    EXPECT_EQ(signalled, matching);
    // Each awaited through its pidfd: gone on return, with no sleep between.
    for (const std::int64_t pid : matching) {
        EXPECT_FALSE(IsAlive(static_cast<pid_t>(pid))) << pid;
    }
    EXPECT_LT(elapsed, kNoSleep);
    EXPECT_TRUE(IsAlive(bystander.pid()));
    // The killed child of the caller was reaped on the way, not left a zombie.
    EXPECT_FALSE(InProc(child.pid()));
    EXPECT_EQ(waitpid(child.pid(), nullptr, WNOHANG), -1);
}

// The family's child forks a worker when its parent dies; stopped before the
// parent is killed, it never learns of that death and forks nothing.
TEST(FindProcessKill, FreezesAFamilySoThatItForksNoWorkerWhenItsParentDies)
{
    const std::string name = UniqueName("family");
    ForkingFamily family(name);
    ASSERT_LT(family.parent(), family.child()) << "pids wrapped around";

    std::vector<std::int64_t> signalled;
    EXPECT_EQ(KillProcesses(name.c_str(), &signalled), family.child());
    EXPECT_EQ(signalled, (std::vector<std::int64_t>{family.parent(), family.child()}));
    EXPECT_FALSE(IsAlive(family.parent()));
    EXPECT_FALSE(IsAlive(family.child()));
    EXPECT_EQ(family.WaitWorker(1), 0) << "the child forked a worker";
}

TEST(FindProcessKill, SparesTheCallerAndNeverReportsIt)
{
    const std::string name = UniqueName("spare");
    const OwnName own(name);
    NamedProcess other(name);
    NamedProcess another(name);

    // A null name is the caller's own name, so the caller matches too.
    EXPECT_EQ(FindProcess(nullptr, FindMode::kill), std::max(other.pid(), another.pid()));
    EXPECT_FALSE(IsAlive(other.pid()));
    EXPECT_FALSE(IsAlive(another.pid()));

    // Left as the only process of the name, the caller is neither killed
    // nor reported, and nothing is awaited.
    const auto start = Clock::now();
    EXPECT_EQ(FindProcess(nullptr, FindMode::kill), 0);
    EXPECT_LT(SecondsSince(start), kNoSleep);
}

// The take checks the name and the state after it has opened its handle, on
// the pidfd path and on the fallback alike: a pid that bears another name,
// a zombie and a pid that has gone are not taken.
TEST(LiveProcessSystem, TakesOnlyARunningProcessThatStillBearsTheName)
{
    const std::string name = UniqueName("take");
    NamedProcess live(name);
    const ForeignProcesses zombie(name, 1, ForeignProcesses::Fate::zombie);
    ASSERT_TRUE(WaitFor(10, [&] { return !IsAlive(zombie.pids()[0]); }));
    pid_t gone = 0;
    {
        NamedProcess brief(name);
        gone = brief.pid();
    }

    for (const bool pidfds : {true, false}) {
        SCOPED_TRACE(pidfds ? "pidfd" : "fallback");
        LiveProcessSystem system(pidfds);
        EXPECT_LT(system.Take(live.pid(), (name + "x").c_str()), 0);
        EXPECT_LT(system.Take(zombie.pids()[0], name.c_str()), 0);
        EXPECT_LT(system.Take(gone, name.c_str()), 0);

        const int handle = system.Take(live.pid(), name.c_str());
        ASSERT_GE(handle, 0);
        EXPECT_EQ(system.Signal(handle, 0), 0);
        EXPECT_FALSE(system.AwaitEnd(handle, 0));
        system.Release(handle);
        EXPECT_TRUE(IsAlive(live.pid()));
    }
}

// A process is taken by the pid it had in the table read; the handle keeps
// to that process, so once it has gone nothing else is signalled through it.
TEST(LiveProcessSystem, SignalsNothingThroughTheHandleOfAProcessThatHasGone)
{
    const std::string name = UniqueName("hndl");
    auto victim = std::make_unique<NamedProcess>(name);
    LiveProcessSystem system;
    const int handle = system.Take(victim->pid(), name.c_str());
    ASSERT_GE(handle, 0);
    victim.reset();  // killed and reaped: its pid is free for the next program

    EXPECT_EQ(system.Signal(handle, SIGKILL), ESRCH);
    EXPECT_TRUE(system.AwaitEnd(handle, 1000));
    system.Release(handle);
}

// Another user's process of the name is no sign of life and no target: the
// caller may not signal it. Only a root caller counts every process.
TEST(FindProcessKill, NeitherSeesNorSignalsAProcessItMayNotSignal)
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

    const ChildOutcome outcome = RunInChild([&name, uid, gid] {
        if (setgid(gid) != 0 || setuid(uid) != 0) {
            return std::string("could not become nobody");
        }
        const std::int64_t found = FindProcess(name.c_str(), FindMode::find);
        const auto start = Clock::now();
        const std::int64_t killed = FindProcess(name.c_str(), FindMode::kill);
        return std::to_string(found) + " " + std::to_string(killed) +
               (SecondsSince(start) < kNoSleep ? " at once" : " waited");
    });

    EXPECT_EQ(outcome.text, "0 0 at once");
    EXPECT_TRUE(IsAlive(rootOwned.pid()));
    // Root sees it.
    EXPECT_EQ(FindProcess(name.c_str(), FindMode::find), rootOwned.pid());
}
