// The real binary's single-instance lock in /dev/shm: a lock file that nobody
// holds is taken over, also by several watchdogs starting at once; a lock
// that cannot be taken ends the watchdog with status 2 and says why; users
// without a name get locks of their own. (A second watchdog beside a running
// one is in watchdog_test.cpp.)
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::BackgroundRun;
using testing_support::FileExists;
using testing_support::LockHolder;
using testing_support::NamedProcess;
using testing_support::PlantLockFile;
using testing_support::ReadFile;
using testing_support::RunWithin;
using testing_support::SupervisedScene;
using testing_support::TempDir;
using testing_support::UniqueName;
using testing_support::WaitFor;
using testing_support::WdogCopy;

// Generous: the machine is shared and may be loaded.
constexpr double kStartSeconds = 10;
constexpr int kLockNotTakenStatus = 2;
// What a child's preparation ends with when the machine does not allow it.
constexpr int kUnsupported = 77;

std::string NamingContent(pid_t pid)
{
    return std::to_string(pid) + '\0';
}

// Removes a lock file left in /dev/shm when the test ends.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(std::string path) : path_(std::move(path)) {}
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    ~RemovedAtEnd()
    {
        unlink(path_.c_str());
    }

private:
    std::string path_;
};

// Arguments for a watchdog whose supervision the test never gets to.
std::vector<std::string> IdleArguments(const WdogCopy& wdog)
{
    return {wdog.path(), "/nonexistent/program", "/nonexistent/control", UniqueName("fx")};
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
        int secondsAgo;
        bool leftByKilledWatchdog;  // instead of the content planted
    } cases[] = {
        // Once the dead watchdog's pid belongs to any other process of the
        // user, the pid alone says nothing.
        {"the pid of a live process of the same user", NamingContent(live.pid()), 0, false},
        {"the pid of a watchdog killed with SIGKILL", "", 0, true},
        {"not a pid", "garbage", 0, false},
        {"no pid, long ago", "", 3600, false},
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
            PlantLockFile(lockFile, each.content, each.secondsAgo);
        }
        ASSERT_TRUE(FileExists(lockFile));
        scene.Start("");
        EXPECT_TRUE(scene.WaitSupervising(kStartSeconds));
        EXPECT_EQ(ReadFile(lockFile), NamingContent(scene.run().pid()));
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

// Six watchdogs of one name released at the same instant over a lock file
// that nobody holds, round after round (and once over none): exactly one of
// them supervises, the others leave at once, silently, with status 0.
TEST(WatchdogLock, SixStartedTogetherOverAStaleLockLeaveExactlyOneSupervising)
{
    constexpr int kWatchdogs = 6;
    constexpr int kRounds = 10;
    const WdogCopy wdog;
    const TempDir dir;
    const std::string lockFile = wdog.LockFile();
    const RemovedAtEnd removed(lockFile);
    const NamedProcess live(UniqueName("live"));
    const std::vector<std::string> arguments = IdleArguments(wdog);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The other rounds find the file of the watchdog killed at the end
        // of the round before; the last one finds none.
        if (round % 3 == 0) {
            PlantLockFile(lockFile, NamingContent(live.pid()), 0);
        } else if (round % 3 == 2) {
            PlantLockFile(lockFile, "", 3600);
        }
        if (round == kRounds - 1) {
            unlink(lockFile.c_str());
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
        WaitFor(kStartSeconds, [&] { return endedCount() >= kWatchdogs - 1; });

        std::vector<pid_t> supervising;
        for (int index = 0; index < kWatchdogs; ++index) {
            const int status = runs[index]->WaitExit(0);
            if (status == -1) {
                supervising.push_back(runs[index]->pid());
                continue;
            }
            EXPECT_EQ(status, 0);
            EXPECT_EQ(ReadFile(dir.File("err" + std::to_string(index))), "");
        }
        ASSERT_EQ(supervising.size(), 1U);
        EXPECT_EQ(LockHolder(lockFile), supervising[0]);
        EXPECT_EQ(ReadFile(lockFile), NamingContent(supervising[0]));
        runs.clear();  // SIGKILL: the lock file stays behind, stale
    }
}

// What keeps a watchdog from taking its lock, as set up in the child that
// becomes the watchdog.
struct Obstacle {
    const char* label;
    bool asNobody;            // the watchdog runs as "nobody", else as root
    const char* shmOptions;   // a private, empty /dev/shm with these tmpfs options
    unsigned long shmFlags;   //   and mount flags; none when null
    bool plantedByOtherUser;  // the lock file, made first by the other of the two
    std::string reason;
};

// Puts an empty file system over /dev/shm in a mount namespace of the
// calling (forked) process alone, so that the real one stays as it is.
bool MountPrivateShm(const char* options, unsigned long flags)
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("wdogt", "/dev/shm", "tmpfs", flags, options) == 0;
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
    const std::vector<Obstacle> obstacles = {
        {"a lock file of root's, for nobody", true, nullptr, 0, true,
         "it belongs to another user (uid 0)"},
        {"a lock file of nobody's, for root", false, nullptr, 0, true,
         "it belongs to another user (uid " + std::to_string(nobodyUid) + ")"},
        {"a read-only /dev/shm", false, "", MS_RDONLY, false, "Read-only file system"},
        {"a /dev/shm that only root may write", true, "mode=0755", 0, false, "Permission denied"},
    };
    for (const Obstacle& obstacle : obstacles) {
        SCOPED_TRACE(obstacle.label);
        const WdogCopy wdog;
        OpenToAll(wdog);
        const uid_t runAs = obstacle.asNobody ? nobodyUid : 0;
        const std::string lockFile = wdog.LockFile(runAs);
        const RemovedAtEnd removed(lockFile);
        struct stat planted {};
        if (obstacle.plantedByOtherUser) {
            PlantLockFile(lockFile, "", 0);
            ASSERT_EQ(chown(lockFile.c_str(), obstacle.asNobody ? 0 : nobodyUid, 0), 0);
            ASSERT_EQ(lstat(lockFile.c_str(), &planted), 0);
        }
        const auto outcome = RunWithin(
            kStartSeconds, wdog.path(), IdleArguments(wdog), [&obstacle, runAs, nobodyGid] {
                if (obstacle.shmOptions != nullptr &&
                    !MountPrivateShm(obstacle.shmOptions, obstacle.shmFlags)) {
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
        if (obstacle.plantedByOtherUser) {
            struct stat after {};
            EXPECT_EQ(lstat(lockFile.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, planted.st_ino) << "another user's file was replaced";
        }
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
