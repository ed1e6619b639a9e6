// The real binary's single-instance lock in /dev/shm: a lock file that nobody
// holds is taken over, also by many watchdogs starting at once and by a
// starter held up between opening the file and locking it (from another
// network namespace, where only the file keeps watchdogs apart); a lock file
// removed under a supervising watchdog leaves that watchdog supervising; the
// framework's checker and the watchdog keep each other away; a lock that
// cannot be taken ends the watchdog with status 2 and says why; users without
// a name get locks of their own. (A second watchdog beside a running one is
// in watchdog_test.cpp; stalls, clean-ups and squatters of the lock's name
// in watchdog_lock_slow_test.cpp.)
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/defs.h>  // the feature switches the next header tests
#include <wx/log.h>
#include <wx/snglinst.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/process_helpers.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::BackgroundRun;
using testing_support::ChildOutcome;
using testing_support::FileExists;
using testing_support::LockHolder;
using testing_support::NamedProcess;
using testing_support::PlantLockFile;
using testing_support::ReadFile;
using testing_support::RunInChild;
using testing_support::RunWithin;
using testing_support::SecondsSince;
using testing_support::SupervisedScene;
using testing_support::TempDir;
using testing_support::UniqueName;
using testing_support::WaitFor;
using testing_support::WdogCopy;
using testing_support::WithoutLeaveLines;
using testing_support::WriteFile;

// Generous: the machine is shared and may be loaded.
constexpr double kStartSeconds = 10;
constexpr int kLockNotTakenStatus = 2;
constexpr int kAnotherProgramStatus = 3;
// What a child's preparation ends with when the machine does not allow it.
constexpr int kUnsupported = 77;

std::string NamingContent(pid_t pid)
{
    return std::to_string(pid) + '\0';
}

mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_mode & 07777U;
}

// Removes whatever a test left at a path in /dev/shm when it ends: the lock
// file of a killed watchdog, or a planted obstacle.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(std::string path) : path_(std::move(path)) {}
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    ~RemovedAtEnd()
    {
        std::remove(path_.c_str());
    }

private:
    std::string path_;
};

// Arguments for a watchdog whose supervision the test never gets to.
std::vector<std::string> IdleArguments(const WdogCopy& wdog)
{
    return {wdog.path(), "/nonexistent/program", "/nonexistent/control", UniqueName("fx")};
}

// The same with a control file in dir, for "die"; a launch of the program
// would show as a failure on standard error.
std::vector<std::string> ControlledArguments(const WdogCopy& wdog, const TempDir& dir)
{
    WriteFile(dir.File("control"), "");
    return {wdog.path(), "/nonexistent/program", dir.File("control"), UniqueName("fx")};
}

// Standard error without the start-up check's word on /nonexistent/program,
// which every watchdog of these arguments that supervises says first: what
// is left would be a launch, or a word on the lock.
std::string BesidesStartUpCheck(const std::string& err)
{
    std::istringstream lines(err);
    std::string rest;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(": cannot launch /nonexistent/program: ") == std::string::npos ||
            line.find(" (supervision goes on)") == std::string::npos) {
            rest += line + "\n";
        }
    }
    return rest;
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
    return status == 0;
}

// Lets another user run the watchdog copy: its directory is private.
void OpenToAll(const WdogCopy& wdog)
{
    const std::string& path = wdog.path();
    chmod(path.substr(0, path.rfind('/')).c_str(), 0755);
}

// For a forked child before it runs the watchdog: become this user, or end.
void BecomeOrEnd(uid_t uid, gid_t gid)
{
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        _exit(kUnsupported);
    }
}

TEST(WatchdogLock, TakesOverALockFileThatNobodyHolds)
{
    const NamedProcess live(UniqueName("live"));
    const struct {
        const char* label;
        std::string content;
        mode_t mode;
        bool leftByKilledWatchdog;  // instead of the content planted
    } cases[] = {
        // Once the dead watchdog's pid belongs to any other process of the
        // user, the pid alone says nothing.
        {"the pid of a live process of the same user", NamingContent(live.pid()), 0600, false},
        {"the pid of a watchdog killed with SIGKILL", "", 0600, true},
        {"not a pid", "garbage", 0600, false},
        {"nothing", "", 0600, false},
        {"a line written with the usual umask", "a line\n", 0644, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        SupervisedScene scene;
        const std::string lockFile = scene.wdog().LockFile();
        if (each.leftByKilledWatchdog) {
            scene.Start("");
            ASSERT_TRUE(scene.WaitSupervising(kStartSeconds));
            kill(scene.run().pid(), SIGKILL);
            scene.run().WaitExit(kStartSeconds);
        } else {
            PlantLockFile(lockFile, each.content, 3600);
            chmod(lockFile.c_str(), each.mode);
        }
        ASSERT_TRUE(FileExists(lockFile));
        scene.Start("");
        EXPECT_TRUE(scene.WaitSupervising(kStartSeconds));
        EXPECT_EQ(ReadFile(lockFile), NamingContent(scene.run().pid()));
        EXPECT_EQ(ModeOf(lockFile), 0600U);
        EXPECT_EQ(scene.ErrorOutput(), "");
    }
}

// Holds children back until all of them are started, then lets them go at
// once.
class StartGate {
public:
    StartGate()
    {
        if (pipe2(ends_, O_CLOEXEC) != 0) {
            std::abort();
        }
    }
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;
    ~StartGate()
    {
        Open();
        close(ends_[0]);
    }
    // In a child: waits until the parent opens the gate.
    void Wait() const
    {
        close(ends_[1]);
        char byte = 0;
        (void)!read(ends_[0], &byte, 1);
    }
    void Open()
    {
        if (ends_[1] >= 0) {
            close(ends_[1]);
            ends_[1] = -1;
        }
    }

private:
    int ends_[2] = {-1, -1};
};

// Twenty-five watchdogs of one name released at the same instant, round
// after round, over each kind of file in turn: none, the one left by the
// round before's watchdog (killed with SIGKILL), an empty one and one with
// garbage. Exactly one of them supervises; the others leave at once,
// silently, with status 0.
TEST(WatchdogLock, TwentyFiveStartedTogetherLeaveExactlyOneSupervising)
{
    constexpr int kWatchdogs = 25;
    constexpr int kRounds = 8;
    const char* const kinds[] = {"none", "left by SIGKILL", "empty", "garbage"};
    const WdogCopy wdog;
    const TempDir dir;
    const std::string lockFile = wdog.LockFile();
    const RemovedAtEnd removed(lockFile);
    const std::vector<std::string> arguments = IdleArguments(wdog);
    for (int round = 0; round < kRounds; ++round) {
        const std::string kind = kinds[round % 4];
        SCOPED_TRACE("round " + std::to_string(round) + ": " + kind);
        if (kind == "none") {
            unlink(lockFile.c_str());
        } else if (kind == "empty") {
            PlantLockFile(lockFile, "", 3600);
        } else if (kind == "garbage") {
            PlantLockFile(lockFile, "garbage", 0);
        }

        StartGate gate;
        std::vector<std::unique_ptr<BackgroundRun>> runs;
        for (int index = 0; index < kWatchdogs; ++index) {
            runs.push_back(std::make_unique<BackgroundRun>(wdog.path(), arguments,
                                                           dir.File("err" + std::to_string(index)),
                                                           [&gate] { gate.Wait(); }));
        }
        gate.Open();
        const auto endedCount = [&runs] {
            int ended = 0;
            for (const auto& run : runs) {
                ended += run->WaitExit(0) != -1 ? 1 : 0;
            }
            return ended;
        };
        // Each start reads the whole process table once: on a loaded
        // machine twenty-five of them together take longer than one.
        WaitFor(3 * kStartSeconds, [&] { return endedCount() >= kWatchdogs - 1; });

        std::vector<pid_t> supervising;
        for (int index = 0; index < kWatchdogs; ++index) {
            const int status = runs[index]->WaitExit(0);
            if (status == -1) {
                supervising.push_back(runs[index]->pid());
                continue;
            }
            EXPECT_EQ(status, 0);
            EXPECT_EQ(BesidesStartUpCheck(ReadFile(dir.File("err" + std::to_string(index)))), "");
        }
        ASSERT_EQ(supervising.size(), 1U);
        EXPECT_EQ(LockHolder(lockFile), supervising[0]);
        EXPECT_EQ(ReadFile(lockFile), NamingContent(supervising[0]));
        runs.clear();  // SIGKILL: the lock file stays behind, stale
    }
}

// The lock file removed while a watchdog supervises (a login manager that
// removes the user's files in /dev/shm at logout, a clean-up), then the
// program started again with its watchdog: the first one supervises on,
// whether it was looking or stopped meanwhile, and takes its file again; the
// second finds the first one's name and leaves, silently, with status 0,
// without touching the file.
TEST(WatchdogLock, TheLockFileRemovedUnderASupervisingWatchdogLeavesOneWatchdog)
{
    for (const bool firstStopped : {false, true}) {
        SCOPED_TRACE(firstStopped ? "the first one stopped meanwhile" : "the first one looking");
        const WdogCopy wdog;
        const TempDir dir;
        const std::string lockFile = wdog.LockFile();
        const RemovedAtEnd removed(lockFile);
        const std::vector<std::string> arguments = ControlledArguments(wdog, dir);
        BackgroundRun first(wdog.path(), arguments, dir.File("err1"));
        ASSERT_TRUE(WaitFor(kStartSeconds, [&] { return LockHolder(lockFile) == first.pid(); }));
        if (firstStopped) {
            kill(first.pid(), SIGSTOP);
        }
        unlink(lockFile.c_str());
        BackgroundRun second(wdog.path(), arguments, dir.File("err2"));
        EXPECT_EQ(second.WaitExit(kStartSeconds), 0);
        if (firstStopped) {
            EXPECT_FALSE(FileExists(lockFile)) << "the second one took the file";
            kill(first.pid(), SIGCONT);
        }

        EXPECT_TRUE(WaitFor(kStartSeconds, [&] { return LockHolder(lockFile) == first.pid(); }));
        EXPECT_EQ(ReadFile(lockFile), NamingContent(first.pid()));
        EXPECT_TRUE(EndsOnDie(first, dir.File("control")));
        EXPECT_FALSE(FileExists(lockFile)) << "the lock was not released";
        // The supervising watchdog says why it left; the starter that found
        // the lock held left silently.
        EXPECT_EQ(BesidesStartUpCheck(ReadFile(dir.File("err1")) + ReadFile(dir.File("err2"))),
                  wdog.path() + ": stops: \"die\" was written to the control file\n");
    }
}

// A watchdog run with this process as its tracer and held at the entry of
// its first fcntl(F_SETLK): between opening its lock file and locking it,
// where a loaded machine, a stopped job or a debugger may keep a starter for
// any time.
class StalledStarter {
public:
    StalledStarter(const std::string& program, const std::vector<std::string>& argv,
                   const std::string& stderrFile)
        : run_(program, argv, stderrFile, [] { ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); })
    {
        int status = 0;
        // It stops first at its exec.
        stalled_ = waitpid(run_.pid(), &status, 0) == run_.pid() && WIFSTOPPED(status) &&
                   ptrace(PTRACE_SETOPTIONS, run_.pid(), nullptr,
                          Data(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) == 0 &&
                   HoldAt([](const auto& call) {
                       return call.nr == SYS_fcntl && call.args[1] == F_SETLK;
                   });
    }
    [[nodiscard]] bool stalled() const
    {
        return stalled_;
    }
    // Lets it go on until its first sleep, the end of its first cycle.
    bool HoldAtFirstSleep()
    {
        return HoldAt([](const auto& call) {
            return call.nr == SYS_clock_nanosleep || call.nr == SYS_nanosleep;
        });
    }
    // Lets it go on as an ordinary background run.
    BackgroundRun& Release()
    {
        ptrace(PTRACE_DETACH, run_.pid(), nullptr, nullptr);
        return run_;
    }

private:
    static void* Data(std::intptr_t value)
    {
        return reinterpret_cast<void*>(value);  // NOLINT: the ptrace calling convention
    }

    // Lets it run until the entry of a system call that the predicate picks.
    template <typename Predicate>
    bool HoldAt(Predicate picked)
    {
        const pid_t pid = run_.pid();
        int signal = 0;
        for (;;) {
            int status = 0;
            if (ptrace(PTRACE_SYSCALL, pid, nullptr, Data(signal)) != 0 ||
                waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
                return false;
            }
            // A signal for it is passed on; a system call's stop is marked.
            signal = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
            __ptrace_syscall_info call{};
            if (signal == 0 && ptrace(PTRACE_GET_SYSCALL_INFO, pid, Data(sizeof call), &call) > 0 &&
                call.op == PTRACE_SYSCALL_INFO_ENTRY && picked(call.entry)) {
                return true;
            }
        }
    }

    BackgroundRun run_;
    bool stalled_ = false;
};

// Enters a network namespace of its own, where abstract names are apart from
// this one's, or ends (for a forked child before it runs the watchdog).
void OwnNetworkOrEnd()
{
    if (unshare(CLONE_NEWNET) != 0) {
        _exit(kUnsupported);
    }
}

// Watchdogs in two network namespaces share /dev/shm but not the lock's
// abstract name: the file alone keeps them apart. The other starter, in a
// namespace of its own, takes the file meanwhile: the held one, let go, finds
// it locked and leaves; or, when the other one has left and removed the file
// by then, finds that the file it locked is gone, and takes the lock at the
// path anew before it supervises.
TEST(WatchdogLock, AStarterHeldBetweenOpeningAndLockingNeverMakesASecondHolder)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    for (const bool otherLeftFirst : {false, true}) {
        SCOPED_TRACE(otherLeftFirst ? "the other one left first" : "the other one supervises");
        const WdogCopy wdog;
        const TempDir dir;
        const std::string lockFile = wdog.LockFile();
        const RemovedAtEnd removed(lockFile);
        const std::vector<std::string> arguments = ControlledArguments(wdog, dir);
        StalledStarter held(wdog.path(), arguments, dir.File("err1"));
        if (!held.stalled()) {
            GTEST_SKIP() << "no tracing here";
        }
        ASSERT_TRUE(FileExists(lockFile)) << "held before it opened its file";
        BackgroundRun other(wdog.path(), arguments, dir.File("err2"), OwnNetworkOrEnd);
        ASSERT_TRUE(WaitFor(kStartSeconds, [&] {
            return LockHolder(lockFile) == other.pid() || other.WaitExit(0) != -1;
        }));
        ASSERT_NE(other.WaitExit(0), kUnsupported) << "no network namespace here";
        if (otherLeftFirst) {
            ASSERT_TRUE(EndsOnDie(other, dir.File("control")));
            ASSERT_FALSE(FileExists(lockFile));
        }

        if (otherLeftFirst) {
            ASSERT_TRUE(held.HoldAtFirstSleep());
        }
        BackgroundRun& released = held.Release();
        const pid_t holder = otherLeftFirst ? released.pid() : other.pid();
        if (!otherLeftFirst) {
            EXPECT_EQ(released.WaitExit(kStartSeconds), 0);
        }
        EXPECT_EQ(LockHolder(lockFile), holder);
        EXPECT_EQ(ReadFile(lockFile), NamingContent(holder));
        EXPECT_EQ(BesidesStartUpCheck(
                      WithoutLeaveLines(ReadFile(dir.File("err1")) + ReadFile(dir.File("err2")))),
                  "");
    }
}

// A starter that finds "die" pending waits for the holder to obey; a holder
// in its first cycle only consumes it and stays. The starter learns so at
// the holder's next look and leaves it to supervise, silently, with status
// 0, rather than wait as long as it lives (and take over after a later
// "die" meant to end supervision).
TEST(WatchdogLock, AStarterWithDiePendingLeavesAHolderInItsFirstCycleToSupervise)
{
    const WdogCopy wdog;
    const TempDir dir;
    const std::string lockFile = wdog.LockFile();
    const RemovedAtEnd removed(lockFile);
    const std::vector<std::string> arguments = ControlledArguments(wdog, dir);
    WriteFile(dir.File("control"), "die\n");
    // Held with its name bound, before its file and its first cycle.
    StalledStarter holder(wdog.path(), arguments, dir.File("err1"));
    if (!holder.stalled()) {
        GTEST_SKIP() << "no tracing here";
    }
    BackgroundRun starter(wdog.path(), arguments, dir.File("err2"));
    EXPECT_EQ(starter.WaitExit(0.5), -1) << "it did not wait";
    BackgroundRun& released = holder.Release();

    EXPECT_EQ(starter.WaitExit(kStartSeconds), 0);
    EXPECT_EQ(released.WaitExit(0), -1) << "the holder has ended";
    EXPECT_EQ(LockHolder(lockFile), released.pid());
    EXPECT_EQ(ReadFile(dir.File("control")), "");
    EXPECT_TRUE(EndsOnDie(released, dir.File("control")));
    EXPECT_EQ(BesidesStartUpCheck(ReadFile(dir.File("err1")) + ReadFile(dir.File("err2"))),
              wdog.path() + ": stops: \"die\" was written to the control file\n");
}

// The framework's checker speaks the same protocol, so a watchdog built on
// it (an older one, or another program of the same name) and this one keep
// each other away, whichever starts first. A process that holds the file
// and supervises nothing leaves this program unsupervised: the watchdog
// says so and ends with a status of its own.
TEST(WatchdogLock, TheFrameworksCheckerAndTheWatchdogExcludeEachOther)
{
    const WdogCopy wdog;
    const TempDir dir;
    const std::string lockFile = wdog.LockFile();
    const RemovedAtEnd removed(lockFile);
    const wxString name = lockFile.substr(lockFile.rfind('/') + 1);
    {
        SCOPED_TRACE("the checker first");
        const NamedProcess checker(
            UniqueName("chk"), [] {},
            [&name] {
                // Held until the process is killed.
                (void)new wxSingleInstanceChecker(name, "/dev/shm");
            });
        ASSERT_EQ(LockHolder(lockFile), checker.pid());
        const auto watchdog = RunWithin(kStartSeconds, wdog.path(), IdleArguments(wdog));
        EXPECT_EQ(watchdog.status, kAnotherProgramStatus);
        EXPECT_NE(
            watchdog.err.find("(pid " + std::to_string(checker.pid()) + ") supervises no program"),
            std::string::npos)
            << watchdog.err;
        EXPECT_EQ(LockHolder(lockFile), checker.pid());
        EXPECT_EQ(ReadFile(lockFile), NamingContent(checker.pid()));
    }
    {
        SCOPED_TRACE("the watchdog first, over the file the killed checker left");
        BackgroundRun watchdog(wdog.path(), IdleArguments(wdog), dir.File("err"));
        ASSERT_TRUE(WaitFor(kStartSeconds, [&] { return LockHolder(lockFile) == watchdog.pid(); }));
        const ChildOutcome checked = RunInChild([&name] {
            const wxLogNull quiet;
            wxSingleInstanceChecker checker(name, "/dev/shm");
            return std::string(checker.IsAnotherRunning() ? "another runs" : "none runs");
        });
        EXPECT_EQ(checked.text, "another runs");
        EXPECT_EQ(LockHolder(lockFile), watchdog.pid());
        EXPECT_EQ(ReadFile(lockFile), NamingContent(watchdog.pid()));
    }
}

// What keeps a watchdog from taking its lock, as set up before it starts.
struct Obstacle {
    const char* label;
    bool asNobody;  // the watchdog runs as "nobody", else as root
    // Put at the lock file's path in the real /dev/shm; none when empty.
    std::function<void(const std::string& lockFile)> plant;
    const char* shmOptions;  // a private, empty /dev/shm with these tmpfs options
    unsigned long shmFlags;  //   and mount flags; none when null
    bool fillShm;            //   filled up before the start
    std::string reason;
};

// Puts an empty file system over /dev/shm in a mount namespace of the
// calling (forked) process alone, so that the real one stays as it is.
bool MountPrivateShm(const char* options, unsigned long flags, bool fill)
{
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("wdogt", "/dev/shm", "tmpfs", flags, options) != 0) {
        return false;
    }
    if (fill) {
        const std::string page(4096, 'x');
        WriteFile("/dev/shm/filler", page);
    }
    return true;
}

TEST(WatchdogLock, ALockThatCannotBeTakenEndsWithStatusTwoAndSaysWhy)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: other users and mounts";
    }
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t nobodyUid = nobody->pw_uid;
    const gid_t nobodyGid = nobody->pw_gid;
    const TempDir dir;
    const std::string target = dir.File("target");
    const auto plantOwnedBy = [](uid_t owner) {
        return [owner](const std::string& lockFile) {
            PlantLockFile(lockFile, "", 0);
            (void)!chown(lockFile.c_str(), owner, 0);
        };
    };
    const std::vector<Obstacle> obstacles = {
        {"a lock file of root's, for nobody", true, plantOwnedBy(0), nullptr, 0, false,
         "it belongs to another user (uid 0)"},
        {"a lock file of nobody's, for root", false, plantOwnedBy(nobodyUid), nullptr, 0, false,
         "it belongs to another user (uid " + std::to_string(nobodyUid) + ")"},
        {"a directory", false, [](const std::string& path) { mkdir(path.c_str(), 0700); }, nullptr,
         0, false, "it is not a regular file"},
        {"a FIFO", false, [](const std::string& path) { mkfifo(path.c_str(), 0600); }, nullptr, 0,
         false, "it is not a regular file"},
        {"a symbolic link to a file of root's", false,
         [&target](const std::string& path) {
             WriteFile(target, "kept");
             ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
         },
         nullptr, 0, false, "it is not a regular file"},
        {"a read-only /dev/shm", false, nullptr, "", MS_RDONLY, false, "Read-only file system"},
        {"a /dev/shm that only root may write", true, nullptr, "mode=0755", 0, false,
         "Permission denied"},
        {"a full /dev/shm", false, nullptr, "size=4k", 0, true, "No space left on device"},
    };
    for (const Obstacle& obstacle : obstacles) {
        SCOPED_TRACE(obstacle.label);
        const WdogCopy wdog;
        OpenToAll(wdog);
        const uid_t runAs = obstacle.asNobody ? nobodyUid : 0;
        const std::string lockFile = wdog.LockFile(runAs);
        const RemovedAtEnd removed(lockFile);
        struct stat planted {};
        if (obstacle.plant) {
            obstacle.plant(lockFile);
            ASSERT_EQ(lstat(lockFile.c_str(), &planted), 0);
        }
        const auto outcome = RunWithin(
            kStartSeconds, wdog.path(), IdleArguments(wdog), [&obstacle, runAs, nobodyGid] {
                if (obstacle.shmOptions != nullptr &&
                    !MountPrivateShm(obstacle.shmOptions, obstacle.shmFlags, obstacle.fillShm)) {
                    _exit(kUnsupported);
                }
                if (runAs != 0) {
                    BecomeOrEnd(runAs, nobodyGid);
                }
            });
        if (outcome.status == kUnsupported) {
            GTEST_SKIP() << "no private mount namespace or other user here";
        }
        EXPECT_EQ(outcome.status, kLockNotTakenStatus);
        EXPECT_EQ(outcome.err, wdog.path() + ": cannot take the lock " + lockFile + ": " +
                                   obstacle.reason + "\n");
        EXPECT_EQ(outcome.out, "");
        if (obstacle.plant) {
            struct stat after {};
            EXPECT_EQ(lstat(lockFile.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, planted.st_ino) << "the file was replaced";
            EXPECT_EQ(after.st_mode, planted.st_mode) << "the file was changed";
        }
    }
    EXPECT_EQ(ReadFile(target), "kept") << "the link was followed";
}

// Who runs the watchdog where the owner's own rights are the point: this
// user, or "nobody" when the tests run as root, whom no mode keeps out.
struct OrdinaryUser {
    bool found = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // For a forked child before it runs the watchdog.
    [[nodiscard]] std::function<void()> Become() const
    {
        return [uid = uid, gid = gid] {
            if (uid != geteuid()) {
                BecomeOrEnd(uid, gid);
            }
        };
    }
};

OrdinaryUser PickOrdinaryUser()
{
    if (geteuid() != 0) {
        return {true, geteuid(), getegid()};
    }
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        return {};
    }
    return {true, nobody->pw_uid, nobody->pw_gid};
}

// A file of the user's own, planted at a path with content and mode.
void PlantOwnFile(const std::string& path, const std::string& content, mode_t mode,
                  const OrdinaryUser& user)
{
    PlantLockFile(path, content, 3600);
    (void)!chown(path.c_str(), user.uid, user.gid);
    chmod(path.c_str(), mode);
}

// A lock file of the user's own that nobody holds and that its owner may
// not open for writing (or reading) is taken over all the same: its owner
// may always change its mode. One held by a watchdog stays held by it, as it
// is: a starter that finds the lock's name held never touches the file.
TEST(WatchdogLock, TakesOverAnOwnLeftoverWhateverItsMode)
{
    const OrdinaryUser user = PickOrdinaryUser();
    if (!user.found) {
        GTEST_SKIP() << "no user \"nobody\" to run as without root's rights";
    }
    for (const mode_t mode : {0400U, 0000U, 0200U}) {
        for (const bool held : {false, true}) {
            SCOPED_TRACE(std::to_string(mode) + (held ? ", held" : ", left over"));
            const WdogCopy wdog;
            OpenToAll(wdog);
            const TempDir dir;
            chmod(dir.path().c_str(), 0755);
            const std::string lockFile = wdog.LockFile(user.uid);
            const RemovedAtEnd removed(lockFile);
            const std::vector<std::string> arguments = ControlledArguments(wdog, dir);
            std::unique_ptr<BackgroundRun> holder;
            if (held) {
                holder = std::make_unique<BackgroundRun>(wdog.path(), arguments, dir.File("err0"),
                                                         user.Become());
                ASSERT_TRUE(
                    WaitFor(kStartSeconds, [&] { return LockHolder(lockFile) == holder->pid(); }));
                chmod(lockFile.c_str(), mode);
            } else {
                PlantOwnFile(lockFile, "garbage", mode, user);
            }
            BackgroundRun starter(wdog.path(), arguments, dir.File("err"), user.Become());
            if (held) {
                EXPECT_EQ(starter.WaitExit(kStartSeconds), 0);
            } else if (!WaitFor(kStartSeconds,
                                [&] { return LockHolder(lockFile) == starter.pid(); })) {
                ASSERT_NE(starter.WaitExit(0), kUnsupported) << "cannot run as uid " << user.uid;
                ADD_FAILURE() << "not taken: " << ReadFile(dir.File("err"));
            }
            const pid_t owner = held ? holder->pid() : starter.pid();
            EXPECT_EQ(LockHolder(lockFile), owner);
            EXPECT_EQ(ReadFile(lockFile), NamingContent(owner));
            EXPECT_EQ(ModeOf(lockFile), held ? mode : 0600U);
            EXPECT_EQ(BesidesStartUpCheck(ReadFile(dir.File("err"))), "");
        }
    }
}

// A hard link at the lock path, to a file of the user's elsewhere in
// /dev/shm (where fs.protected_hardlinks does not stop another user who may
// read and write it), is never taken for the lock: the file is left exactly
// as it is, whatever its mode, and the watchdog says why.
TEST(WatchdogLock, AFileWithMoreThanOneLinkIsNeverTheLock)
{
    const OrdinaryUser user = PickOrdinaryUser();
    if (!user.found) {
        GTEST_SKIP() << "no user \"nobody\" to run as without root's rights";
    }
    for (const mode_t mode : {0666U, 0400U}) {
        SCOPED_TRACE(mode);
        const WdogCopy wdog;
        OpenToAll(wdog);
        const std::string lockFile = wdog.LockFile(user.uid);
        const std::string data = "/dev/shm/" + UniqueName("data");
        const RemovedAtEnd removedLink(lockFile);
        const RemovedAtEnd removedData(data);
        PlantOwnFile(data, std::string(63, 'd'), mode, user);
        ASSERT_EQ(link(data.c_str(), lockFile.c_str()), 0);

        const auto outcome =
            RunWithin(kStartSeconds, wdog.path(), IdleArguments(wdog), user.Become());
        if (outcome.status == kUnsupported) {
            GTEST_SKIP() << "cannot run as uid " << user.uid;
        }
        EXPECT_EQ(outcome.status, kLockNotTakenStatus);
        EXPECT_EQ(outcome.err, wdog.path() + ": cannot take the lock " + lockFile +
                                   ": it has 2 hard links, so it is also a file elsewhere\n");
        EXPECT_EQ(ReadFile(data), std::string(63, 'd'));
        EXPECT_EQ(ModeOf(data), mode);
    }
}

// A user id that has no entry in the password database, from first upwards.
uid_t UnnamedUid(uid_t first)
{
    uid_t uid = first;
    while (getpwuid(uid) != nullptr) {
        ++uid;
    }
    return uid;
}

// Users without a name once all shared one lock, so that the second one to
// start supervised without any.
TEST(WatchdogLock, UsersWithoutANameHoldLocksOfTheirOwn)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as other users";
    }
    const WdogCopy wdog;
    OpenToAll(wdog);
    const uid_t first = UnnamedUid(54321);
    const std::vector<uid_t> users = {first, UnnamedUid(first + 1)};
    std::vector<std::unique_ptr<RemovedAtEnd>> removed;
    std::vector<std::unique_ptr<BackgroundRun>> runs;
    const TempDir dir;
    for (const uid_t uid : users) {
        const std::string lockFile = wdog.LockFile(uid);
        ASSERT_EQ(lockFile, "/dev/shm/" + wdog.name() + std::to_string(uid));
        removed.push_back(std::make_unique<RemovedAtEnd>(lockFile));
        runs.push_back(std::make_unique<BackgroundRun>(wdog.path(), IdleArguments(wdog),
                                                       dir.File("err" + std::to_string(uid)),
                                                       [uid] { BecomeOrEnd(uid, uid); }));
    }
    for (std::size_t index = 0; index < users.size(); ++index) {
        SCOPED_TRACE("uid " + std::to_string(users[index]));
        const std::string lockFile = wdog.LockFile(users[index]);
        EXPECT_TRUE(
            WaitFor(kStartSeconds, [&] { return LockHolder(lockFile) == runs[index]->pid(); }));
        EXPECT_EQ(runs[index]->WaitExit(0), -1) << "it did not stay";
    }
}

}  // namespace
