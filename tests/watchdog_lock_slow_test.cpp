// The real watchdog's lock over time: a watchdog stopped (SIGSTOP) for any
// time while its lock file was removed supervises on, in a cycle, in a
// restart's wait and in the pause after a kill, and stays the only one; a
// newer watchdog started meanwhile leaves at once, so "die" ends every
// watchdog, while one in another network namespace takes over through the
// lock file; a watchdog started while "die" is pending waits as long as the
// old one lives, and says so; a watchdog of the same name for another
// program says so and ends with status 3, while per-program names supervise
// both; another user's socket at the lock's name keeps the watchdog out
// with status 2.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process_helpers.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::BackgroundRun;
using testing_support::FileExists;
using testing_support::ForeignProcesses;
using testing_support::IsAlive;
using testing_support::LockHolder;
using testing_support::NamedProcess;
using testing_support::ReadFile;
using testing_support::RunningProcessesNamed;
using testing_support::RunWithin;
using testing_support::ScopedEnvironment;
using testing_support::SecondsSince;
using testing_support::SupervisedScene;
using testing_support::UniqueName;
using testing_support::WaitFor;
using testing_support::WriteFile;

using Clock = std::chrono::steady_clock;

constexpr double kStartSeconds = 10;
// A look at the lock at the end of the cycle under way (a second's sleep)
// or at the next second of a restart's wait; the rest is room for load.
constexpr double kNextLookSeconds = 3;
// An asked restart of a program that stays: 50 s of waiting for it to leave,
// then the kill; the rest is room for load.
constexpr double kAskedKillSeconds = 60;
// The pause after a kill (5 s) and the launch, with room for load.
constexpr double kPauseAndLaunchSeconds = 8;
// After this long a starter waiting for a holder told "die" says so.
constexpr double kDieWaitNoticeSeconds = 5;
constexpr int kLockNotTakenStatus = 2;
constexpr int kAnotherProgramStatus = 3;

// A second watchdog for the same program, as the program's next start makes.
std::vector<std::string> ArgumentsOf(const SupervisedScene& scene)
{
    return {scene.wdog().path(), scene.executable(), scene.control(), scene.name()};
}

// Says "die" until the watchdog has ended; whether it ended with status 0.
// A watchdog in its first cycle only consumes it, so it is said again, once
// a cycle has passed: said again at once, it could meet the watchdog's own
// look after emptying the file, which would take it for a "die" it could not
// empty.
bool EndsOnDie(BackgroundRun& run, const std::string& control)
{
    constexpr double kCycleSeconds = 1.5;
    auto said = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    int status = -1;
    WaitFor(kStartSeconds, [&] {
        if (ReadFile(control).empty() && SecondsSince(said) >= kCycleSeconds) {
            WriteFile(control, "die\n");
            said = std::chrono::steady_clock::now();
        }
        status = run.WaitExit(0);
        return status != -1;
    });
    // One said again as the watchdog ended is taken back: it would end the
    // next watchdog that reads the file.
    WriteFile(control, "");
    return status == 0;
}

// What a supervising watchdog says on standard error when it leaves.
std::string Died(const testing_support::WdogCopy& wdog)
{
    return wdog.path() + ": stops: \"die\" was written to the control file\n";
}

void SleepSeconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The lines of a text, without their terminators.
std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A watched program that stays alive and its watchdog, supervising it
// healthy, past its first cycle (which would only consume a "die").
struct Supervised {
    SupervisedScene scene;
    ForeignProcesses program{scene.name(), 1, ForeignProcesses::Fate::live};

    bool Begin()
    {
        scene.Start("");
        if (!scene.WaitSupervising(kStartSeconds)) {
            return false;
        }
        SleepSeconds(1);
        return true;
    }
    // Asks for a restart that the program does not obey, so that the
    // watchdog waits up to 50 s for it to leave before it kills it.
    bool InRestartWait()
    {
        WriteFile(scene.control(), "restart\n");
        SleepSeconds(1.5);
        return ReadFile(scene.control()) == "restart\n";
    }
    // Nothing of the scene supervises, the program was neither killed nor
    // launched again, and no lock file is left.
    void ExpectAllEnded()
    {
        EXPECT_EQ(RunningProcessesNamed(scene.wdog().name()), std::vector<pid_t>{});
        EXPECT_FALSE(FileExists(scene.wdog().LockFile())) << "the lock was taken again";
        EXPECT_TRUE(IsAlive(program.pids()[0])) << "the program was killed";
        EXPECT_TRUE(scene.Starts().empty()) << "the program was launched";
    }
};

// Where in supervision the watchdog is stopped.
enum class Moment { cycle, restartWait, pauseAfterKill };

struct StallCase {
    Moment moment;
    double stopSeconds;
};

std::string Label(const StallCase& stall)
{
    const char* const moments[] = {"a normal cycle", "an asked restart's wait",
                                   "the pause after a kill"};
    char label[96];
    std::snprintf(label, sizeof label, "stopped %.1f s in %s", stall.stopSeconds,
                  moments[static_cast<int>(stall.moment)]);
    return label;
}

// One case of the stall test, run on a thread of its own: the scene is made
// and begun beforehand, on the test's main thread, where processes are forked.
void StallWithTheFileRemoved(const StallCase& stall, Supervised& watched)
{
    SCOPED_TRACE(Label(stall));
    BackgroundRun& run = watched.scene.run();
    const std::string lockFile = watched.scene.wdog().LockFile();
    if (stall.moment == Moment::pauseAfterKill) {
        // The restart's wait ends, the program is killed, and the pause
        // begins.
        ASSERT_TRUE(
            WaitFor(kAskedKillSeconds, [&] { return !IsAlive(watched.program.pids()[0]); }));
    }
    kill(run.pid(), SIGSTOP);
    const auto stopped = Clock::now();
    unlink(lockFile.c_str());
    SleepSeconds(stall.stopSeconds);
    kill(run.pid(), SIGCONT);
    const auto resumed = Clock::now();

    EXPECT_TRUE(WaitFor(kNextLookSeconds, [&] { return LockHolder(lockFile) == run.pid(); }))
        << "the file was not taken again";
    std::printf("[ measured ] %s: stopped %.2f s, the file taken again %.2f s after SIGCONT\n",
                Label(stall).c_str(), std::chrono::duration<double>(resumed - stopped).count(),
                SecondsSince(resumed));
    EXPECT_EQ(run.WaitExit(0), -1) << "supervision ended";
    EXPECT_EQ(RunningProcessesNamed(watched.scene.wdog().name()), std::vector<pid_t>{run.pid()});
    if (stall.moment == Moment::pauseAfterKill) {
        EXPECT_TRUE(watched.scene.WaitStarts(kPauseAndLaunchSeconds, 1)) << "not launched";
        EXPECT_EQ(watched.scene.Starts().size(), 1U);
    } else {
        EXPECT_TRUE(IsAlive(watched.program.pids()[0])) << "the program was killed";
        EXPECT_TRUE(watched.scene.Starts().empty()) << "the program was launched";
    }
    if (stall.moment == Moment::restartWait) {
        // The restart still waits for the program to leave.
        EXPECT_EQ(ReadFile(watched.scene.control()), "restart\n");
        WriteFile(watched.scene.control(), "die\n");
    }
    EXPECT_TRUE(EndsOnDie(run, watched.scene.control()));
    EXPECT_FALSE(FileExists(lockFile)) << "the lock was not released";
    EXPECT_EQ(watched.scene.ErrorOutput(), Died(watched.scene.wdog()));
}

// A watchdog cannot look at its lock while it is stopped; a clean-up of
// /dev/shm removes its file meanwhile. However long the stop, and wherever
// it falls, the watchdog takes its file again at its next look and
// supervises on, the only watchdog of its name, until "die". The cases run
// side by side: those in the pause after a kill wait 50 s for it.
TEST(WatchdogLockSlow, AStallOfAnyLengthWithTheLockFileRemovedNeverEndsSupervision)
{
    std::vector<StallCase> cases;
    for (const Moment moment : {Moment::cycle, Moment::restartWait, Moment::pauseAfterKill}) {
        for (const double seconds : {2.5, 4.0, 10.0}) {
            cases.push_back({moment, seconds});
        }
    }
    std::vector<std::unique_ptr<Supervised>> scenes;
    for (const StallCase& stall : cases) {
        scenes.push_back(std::make_unique<Supervised>());
        ASSERT_TRUE(scenes.back()->Begin()) << Label(stall);
        if (stall.moment != Moment::cycle) {
            ASSERT_TRUE(scenes.back()->InRestartWait()) << Label(stall);
        }
    }
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        threads.emplace_back(StallWithTheFileRemoved, cases[index], std::ref(*scenes[index]));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// Stopped while its lock file was removed, the watchdog's program started
// again with a newer watchdog, and "die" written: the newer one finds the
// older one's name and leaves at once, silently, with status 0, so the
// "die" reaches the older one once it runs again, and none supervises
// afterwards; nothing is killed or launched. Likewise when the older one
// waits in a restart, stopped or not.
TEST(WatchdogLockSlow, ANewerWatchdogNeverOverlapsAnOlderOneSoDieEndsThemAll)
{
    const struct {
        const char* label;
        bool inRestartWait;
        bool stopped;
    } cases[] = {
        {"in a cycle, stopped", false, true},
        {"in a restart's wait, stopped", true, true},
        {"in a restart's wait, running", true, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        Supervised older;
        ASSERT_TRUE(older.Begin());
        if (each.inRestartWait) {
            ASSERT_TRUE(older.InRestartWait());
        }
        BackgroundRun& run = older.scene.run();
        const std::string lockFile = older.scene.wdog().LockFile();
        if (each.stopped) {
            kill(run.pid(), SIGSTOP);
        }
        unlink(lockFile.c_str());
        BackgroundRun newer(older.scene.wdog().path(), ArgumentsOf(older.scene),
                            older.scene.File("err2"));
        EXPECT_EQ(newer.WaitExit(kStartSeconds), 0);
        WriteFile(older.scene.control(), "die\n");
        if (each.stopped) {
            SleepSeconds(4);
            kill(run.pid(), SIGCONT);
        }
        EXPECT_EQ(run.WaitExit(kNextLookSeconds), 0);
        older.ExpectAllEnded();
        EXPECT_EQ(ReadFile(older.scene.control()), "");
        EXPECT_EQ(older.scene.ErrorOutput(), Died(older.scene.wdog()));
        EXPECT_EQ(ReadFile(older.scene.File("err2")), "");
    }
}

// Abstract names belong to a network namespace; the lock file is all that
// keeps apart watchdogs that share /dev/shm but not that. A watchdog stopped
// while its file was removed and a newer one, in a network namespace of its
// own, took the file: once it runs again it leaves supervision to that one,
// with status 0 and "another-watchdog" in its record, so that one watchdog
// supervises.
TEST(WatchdogLockSlow, AcrossNetworkNamespacesTheFileKeepsOneWatchdog)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    Supervised older;
    const std::string record = older.scene.File("record");
    {
        const ScopedEnvironment log("WDOG_LOG", record);
        ASSERT_TRUE(older.Begin());
    }
    BackgroundRun& run = older.scene.run();
    const std::string lockFile = older.scene.wdog().LockFile();
    kill(run.pid(), SIGSTOP);
    unlink(lockFile.c_str());
    BackgroundRun newer(older.scene.wdog().path(), ArgumentsOf(older.scene),
                        older.scene.File("err2"), [] {
                            if (unshare(CLONE_NEWNET) != 0) {
                                _exit(77);
                            }
                        });
    ASSERT_TRUE(WaitFor(kStartSeconds, [&] {
        return LockHolder(lockFile) == newer.pid() || newer.WaitExit(0) != -1;
    }));
    ASSERT_NE(newer.WaitExit(0), 77) << "no network namespace here";
    kill(run.pid(), SIGCONT);

    EXPECT_EQ(run.WaitExit(kNextLookSeconds), 0);
    const std::vector<std::string> recorded = LinesOf(ReadFile(record));
    ASSERT_FALSE(recorded.empty());
    EXPECT_NE(recorded.back().find(" stopped reason=another-watchdog"), std::string::npos)
        << recorded.back();
    SleepSeconds(1);
    EXPECT_EQ(RunningProcessesNamed(older.scene.wdog().name()), std::vector<pid_t>{newer.pid()});
    EXPECT_EQ(LockHolder(lockFile), newer.pid());
    EXPECT_TRUE(EndsOnDie(newer, older.scene.control()));
    older.ExpectAllEnded();
    EXPECT_EQ(older.scene.ErrorOutput(),
              older.scene.wdog().path() + ": stops: another watchdog holds the lock\n");
}

// "die" written, and the program started again within the next half second
// (it restarts itself, or was upgraded), which starts a new watchdog while
// the old one still holds the lock: the new one waits for the old one to
// leave and supervises, so that exactly one watchdog runs afterwards.
TEST(WatchdogLockSlow, AWatchdogStartedWhileDieIsPendingTakesOverFromTheOldOne)
{
    for (const double delay : {0.0, 0.15, 0.3, 0.45}) {
        SCOPED_TRACE("started " + std::to_string(delay) + " s after \"die\"");
        Supervised old;
        ASSERT_TRUE(old.Begin());
        const std::string lockFile = old.scene.wdog().LockFile();
        WriteFile(old.scene.control(), "die\n");
        const auto written = Clock::now();
        SleepSeconds(delay);
        BackgroundRun next(old.scene.wdog().path(), ArgumentsOf(old.scene), old.scene.File("err2"));

        EXPECT_EQ(old.scene.run().WaitExit(kNextLookSeconds), 0);
        EXPECT_TRUE(WaitFor(kStartSeconds, [&] { return LockHolder(lockFile) == next.pid(); }));
        std::printf("[ measured ] %.2f s: the new one holds the lock %.2f s after \"die\"\n", delay,
                    SecondsSince(written));
        // Past its first cycle and one more.
        SleepSeconds(2);
        EXPECT_EQ(RunningProcessesNamed(old.scene.wdog().name()), std::vector<pid_t>{next.pid()});
        EXPECT_EQ(LockHolder(lockFile), next.pid());
        EXPECT_TRUE(EndsOnDie(next, old.scene.control()));
        old.ExpectAllEnded();
        EXPECT_EQ(old.scene.ErrorOutput(), Died(old.scene.wdog()));
        EXPECT_EQ(ReadFile(old.scene.File("err2")), Died(old.scene.wdog()));
    }
}

// The same with the old watchdog stopped for 8 s when "die" was written: the
// new one waits as long as that takes, says after 5 s, in one line, what it
// waits for, and supervises once the old one has obeyed.
TEST(WatchdogLockSlow, AWatchdogStartedWhileDieIsPendingWaitsAsLongAsTheHolderLives)
{
    Supervised old;
    ASSERT_TRUE(old.Begin());
    BackgroundRun& holder = old.scene.run();
    const std::string lockFile = old.scene.wdog().LockFile();
    kill(holder.pid(), SIGSTOP);
    const auto stopped = Clock::now();
    WriteFile(old.scene.control(), "die\n");
    BackgroundRun next(old.scene.wdog().path(), ArgumentsOf(old.scene), old.scene.File("err2"));
    SleepSeconds(kDieWaitNoticeSeconds - 1);
    EXPECT_EQ(ReadFile(old.scene.File("err2")), "") << "said before 5 s";
    SleepSeconds(8 - SecondsSince(stopped));
    EXPECT_EQ(next.WaitExit(0), -1) << "the new one gave up";
    const std::vector<std::string> said = LinesOf(ReadFile(old.scene.File("err2")));
    ASSERT_EQ(said.size(), 1U);
    EXPECT_EQ(said[0], old.scene.wdog().path() +
                           ": waiting for the watchdog that holds the lock (pid " +
                           std::to_string(holder.pid()) +
                           ") to obey \"die\" and leave; this one supervises then");
    kill(holder.pid(), SIGCONT);

    EXPECT_EQ(holder.WaitExit(kNextLookSeconds), 0);
    EXPECT_TRUE(WaitFor(kNextLookSeconds, [&] { return LockHolder(lockFile) == next.pid(); }));
    std::printf("[ measured ] the new one holds the lock %.2f s after the old one was stopped\n",
                SecondsSince(stopped));
    SleepSeconds(2);
    EXPECT_EQ(RunningProcessesNamed(old.scene.wdog().name()), std::vector<pid_t>{next.pid()});
    EXPECT_TRUE(EndsOnDie(next, old.scene.control()));
    old.ExpectAllEnded();
    EXPECT_EQ(ReadFile(old.scene.File("err2")), said[0] + "\n" + Died(old.scene.wdog()));
}

// Two programs of one user whose watchdogs are started under the same name
// (plain "wdog" from PATH): the second watchdog says on standard error and
// in its record which watchdog holds the lock, what it supervises and how to
// start one of its own, and ends with status 3; the first supervises on.
// Under a name of each program's own (a symbolic link), both are supervised.
TEST(WatchdogLockSlow, TwoProgramsNeedWatchdogsOfTheirOwnNames)
{
    Supervised first;
    ASSERT_TRUE(first.Begin());
    SupervisedScene second;
    const ForeignProcesses secondProgram(second.name(), 1, ForeignProcesses::Fate::live);
    WriteFile(second.control(), "");
    const std::string record = second.File("record");
    {
        SCOPED_TRACE("under the first one's name");
        const ScopedEnvironment log("WDOG_LOG", record);
        const auto outcome = RunWithin(
            kStartSeconds, first.scene.wdog().path(),
            {first.scene.wdog().path(), second.executable(), second.control(), second.name()});
        EXPECT_EQ(outcome.status, kAnotherProgramStatus);
        const std::vector<std::string> said = LinesOf(outcome.err);
        ASSERT_EQ(said.size(), 1U) << outcome.err;
        const std::string holder = "(pid " + std::to_string(first.scene.run().pid()) + ")";
        for (const std::string& part :
             {holder,
              " supervises " + first.scene.executable() + " (control file " +
                  first.scene.control() + ", process name " + first.scene.name() + "), not " +
                  second.executable() + ";",
              std::string("ln -s ")}) {
            EXPECT_NE(said[0].find(part), std::string::npos) << part;
        }
        const std::vector<std::string> recorded = LinesOf(ReadFile(record));
        ASSERT_EQ(recorded.size(), 1U);
        for (const std::string& part :
             {" not-started reason=another-program holder=" +
                  std::to_string(first.scene.run().pid()) +
                  " holder-program=" + first.scene.executable(),
              " program=" + second.executable() + " ", std::string(" hint=\"")}) {
            EXPECT_NE(recorded[0].find(part), std::string::npos) << part;
        }
        EXPECT_EQ(first.scene.run().WaitExit(0), -1) << "the first one has ended";
    }
    {
        SCOPED_TRACE("under a name of its own");
        second.Start("");
        EXPECT_TRUE(second.WaitSupervising(kStartSeconds));
        SleepSeconds(2);
        EXPECT_EQ(second.run().WaitExit(0), -1);
        EXPECT_EQ(first.scene.run().WaitExit(0), -1);
        EXPECT_EQ(LockHolder(first.scene.wdog().LockFile()), first.scene.run().pid());
        EXPECT_TRUE(EndsOnDie(second.run(), second.control()));
        EXPECT_TRUE(EndsOnDie(first.scene.run(), first.scene.control()));
        EXPECT_TRUE(IsAlive(secondProgram.pids()[0]));
        first.ExpectAllEnded();
        EXPECT_EQ(second.ErrorOutput(), Died(second.wdog()));
        EXPECT_EQ(first.scene.ErrorOutput(), Died(first.scene.wdog()));
    }
}

// The address of an abstract name.
socklen_t AbstractAddress(const std::string& name, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// The uid of the process listening at an abstract name; -1 when none does.
long ListenerUid(const std::string& name)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    const socklen_t size = AbstractAddress(name, address);
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    const bool asked = connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 &&
                       getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0;
    close(fd);
    return asked ? static_cast<long>(peer.uid) : -1;
}

// Another user's socket at the lock's abstract name keeps the watchdog out
// as a planted lock file does: status 2 and the reason, whether it listens
// (its user is told) or not (after a few seconds of asking).
TEST(WatchdogLockSlow, AnotherUsersSocketAtTheLocksNameEndsWithStatusTwo)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to bind as another user";
    }
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t nobodyUid = nobody->pw_uid;
    const gid_t nobodyGid = nobody->pw_gid;
    for (const bool listens : {true, false}) {
        SCOPED_TRACE(listens ? "listening" : "bound only");
        SupervisedScene scene;
        const std::string name =
            "wdog-lock/" + std::to_string(getuid()) + "/" + scene.wdog().name();
        const NamedProcess squatter(UniqueName("squat"), [&name, listens, nobodyUid, nobodyGid] {
            if (setgid(nobodyGid) != 0 || setuid(nobodyUid) != 0) {
                return;
            }
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            const socklen_t size = AbstractAddress(name, address);
            if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 && listens) {
                listen(fd, 8);
            }
        });
        ASSERT_TRUE(WaitFor(kStartSeconds, [&] {
            return ReadFile("/proc/net/unix").find(" @" + name + "\n") != std::string::npos;
        }));
        if (listens) {
            ASSERT_EQ(ListenerUid(name), static_cast<long>(nobodyUid));
        }
        WriteFile(scene.control(), "");
        const auto outcome = RunWithin(kStartSeconds, scene.wdog().path(), ArgumentsOf(scene));
        EXPECT_EQ(outcome.status, kLockNotTakenStatus);
        const std::string reason = listens ? "is held by another user (uid " +
                                                 std::to_string(nobodyUid) + ", pid " +
                                                 std::to_string(squatter.pid()) + ")"
                                           : "is held by a socket that takes no connection";
        EXPECT_EQ(outcome.err, scene.wdog().path() + ": cannot take the lock " +
                                   scene.wdog().LockFile() + ": its name @" + name + " " + reason +
                                   "\n");
        EXPECT_FALSE(FileExists(scene.wdog().LockFile()));
        EXPECT_TRUE(scene.Starts().empty());
    }
}

}  // namespace
