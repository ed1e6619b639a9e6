// The single-instance lock within this process, in a temporary directory:
// which files it takes, and how it keeps its lock, takes it again or gives
// way when its file is removed or replaced. The real binary's lock in
// /dev/shm is tested in watchdog_lock_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/instance_lock.h"
#include "support/process_helpers.h"
#include "support/test_support.h"

namespace {

using testing_support::ChildOutcome;
using testing_support::FileExists;
using testing_support::LockHolder;
using testing_support::NamedProcess;
using testing_support::PlantLockFile;
using testing_support::ReadFile;
using testing_support::RunInChild;
using testing_support::TempDir;
using testing_support::UniqueName;
using testing_support::WaitFor;
using testing_support::WriteFile;

// The file's content with its NUL bytes shown as \0.
std::string Shown(const std::string& content)
{
    std::string shown;
    for (const char byte : content) {
        shown += byte == '\0' ? std::string("\\0") : std::string(1, byte);
    }
    return shown;
}

// Who holds a lock on the file, what it holds and its mode, as another
// process sees them: looking from here would drop a lock that this process
// holds.
std::string SeenFromOutside(const std::string& path)
{
    const ChildOutcome seen = RunInChild([&path] {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) {
            return std::string("nothing there");
        }
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777U);
        return "held by " + std::to_string(LockHolder(path)) + ", holds " + Shown(ReadFile(path)) +
               ", mode " + mode;
    });
    return seen.text;
}

std::string HeldBy(pid_t pid)
{
    return "held by " + std::to_string(pid) + ", holds " + std::to_string(pid) + "\\0, mode 0600";
}

// Holds the file at path in a child process as a running watchdog of either
// kind does, naming itself in it or not (a starter between its lock and its
// write); waits until the lock is in place.
class ChildHolder {
public:
    ChildHolder(const std::string& path, bool namesItself)
        : child_(UniqueName("holder"), [path, namesItself] {
              const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
              struct flock whole {};
              whole.l_type = F_WRLCK;
              whole.l_whence = SEEK_SET;
              fcntl(fd, F_SETLK, &whole);
              if (namesItself) {
                  const std::string self = std::to_string(getpid()) + '\0';
                  (void)!write(fd, self.data(), self.size());
              }
          })
    {
        WaitFor(10, [&] { return LockHolder(path) == child_.pid(); });
    }
    [[nodiscard]] pid_t pid() const
    {
        return child_.pid();
    }

private:
    NamedProcess child_;
};

// Whatever a lock file of the user's own holds and whatever its mode, nobody
// holds its lock: a watchdog killed with SIGKILL, a program that wrote it
// with the usual umask. It is taken, made the lock file of the checker's
// kind, and removed when the lock goes.
TEST(InstanceLock, TakesAnyRegularFileOfItsOwnThatNobodyHolds)
{
    const NamedProcess live(UniqueName("live"));
    const struct {
        const char* label;
        std::optional<std::string> content;  // nothing planted when absent
        mode_t mode;
    } cases[] = {
        {"none yet", std::nullopt, 0},
        {"empty", "", 0600},
        {"not a pid", "garbage", 0600},
        {"the pid of a live process", std::to_string(live.pid()) + '\0', 0600},
        {"a longer line with the usual umask", "written by some program\n", 0644},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        const TempDir dir;
        const std::string path = dir.File("lock");
        if (each.content) {
            PlantLockFile(path, *each.content, 3600);
            chmod(path.c_str(), each.mode);
        }
        {
            InstanceLock lock(path);
            EXPECT_EQ(lock.Take(), LockOutcome::acquired) << lock.failure();
            EXPECT_EQ(SeenFromOutside(path), HeldBy(getpid()));
        }
        EXPECT_FALSE(FileExists(path)) << "not removed with the lock";
    }
}

// Any holder is another watchdog, also one that has not yet written its pid:
// its file is left exactly as it is, then and when the lock object goes.
TEST(InstanceLock, LeavesAFileThatAnotherProcessHoldsAsItIs)
{
    for (const bool namesItself : {true, false}) {
        SCOPED_TRACE(namesItself ? "named in it" : "not named in it");
        const TempDir dir;
        const std::string path = dir.File("lock");
        const ChildHolder holder(path, namesItself);
        const std::string before = SeenFromOutside(path);
        {
            InstanceLock lock(path);
            EXPECT_EQ(lock.Take(), LockOutcome::anotherRuns) << lock.failure();
        }
        EXPECT_EQ(SeenFromOutside(path), before);
    }
}

// What Keep finds after something happened at the path while the lock was
// held: the file removed or replaced is taken again, unless another process
// holds the one now there; then that file is left to it. After a pause in the
// looks longer than the lock allows, a file removed or replaced is lost
// instead, and whatever is at the path is left as it is.
TEST(InstanceLock, KeepsItsLockAtThePathWhateverBecameOfItsFile)
{
    constexpr std::int64_t kGapMs = 200;
    using Change = std::function<void(const std::string& path, std::unique_ptr<ChildHolder>&)>;
    const Change leftAlone = [](const std::string&, std::unique_ptr<ChildHolder>&) {};
    const Change removed = [](const std::string& path, std::unique_ptr<ChildHolder>&) {
        unlink(path.c_str());
    };
    const Change replacedUnheld = [](const std::string& path, std::unique_ptr<ChildHolder>&) {
        PlantLockFile(path, "garbage", 0);
    };
    const Change replacedHeld = [](const std::string& path, std::unique_ptr<ChildHolder>& other) {
        unlink(path.c_str());
        other = std::make_unique<ChildHolder>(path, true);
    };
    const std::string unheldGarbage = "held by 0, holds garbage, mode 0600";
    const struct {
        const char* label;
        bool paused;  // longer than kGapMs since the last look
        Change change;
        LockOutcome outcome;
        std::optional<std::string> left;  // what the path shows afterwards,
                                          // when it is not the lock held
    } cases[] = {
        {"left alone", false, leftAlone, LockOutcome::acquired, std::nullopt},
        {"removed", false, removed, LockOutcome::acquired, std::nullopt},
        {"replaced by a file that nobody holds", false, replacedUnheld, LockOutcome::acquired,
         std::nullopt},
        {"replaced by a file that another process holds", false, replacedHeld,
         LockOutcome::anotherRuns, std::nullopt},
        {"left alone, after a pause", true, leftAlone, LockOutcome::acquired, std::nullopt},
        {"removed, after a pause", true, removed, LockOutcome::lost, "nothing there"},
        {"replaced by a file that nobody holds, after a pause", true, replacedUnheld,
         LockOutcome::lost, unheldGarbage},
        {"replaced by a file that another process holds, after a pause", true, replacedHeld,
         LockOutcome::lost, std::nullopt},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        const TempDir dir;
        const std::string path = dir.File("lock");
        std::unique_ptr<ChildHolder> other;
        {
            InstanceLock lock(path, kGapMs);
            ASSERT_EQ(lock.Take(), LockOutcome::acquired) << lock.failure();
            each.change(path, other);
            if (each.paused) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2 * kGapMs));
            }
            EXPECT_EQ(lock.Keep(), each.outcome) << lock.failure();
            EXPECT_EQ(SeenFromOutside(path),
                      each.left.value_or(HeldBy(other ? other->pid() : getpid())));
        }
        const bool leftThere = other != nullptr || each.left == unheldGarbage;
        EXPECT_EQ(FileExists(path), leftThere) << "removed, or not, with the lock";
    }
}

// A hard link at the path makes the file some other file of the user's as
// well: it is left exactly as it is, whatever its mode.
TEST(InstanceLock, RefusesAFileWithMoreThanOneLink)
{
    for (const mode_t mode : {0666U, 0600U, 0400U}) {
        SCOPED_TRACE(mode);
        const TempDir dir;
        const std::string data = dir.File("data");
        const std::string path = dir.File("lock");
        WriteFile(data, "the user's own data\n");
        chmod(data.c_str(), mode);
        ASSERT_EQ(link(data.c_str(), path.c_str()), 0);
        {
            InstanceLock lock(path);
            EXPECT_EQ(lock.Take(), LockOutcome::cannotTake);
            EXPECT_EQ(lock.failure(), "it has 2 hard links, so it is also a file elsewhere");
        }
        struct stat after {};
        ASSERT_EQ(lstat(data.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777U, mode);
        EXPECT_EQ(after.st_nlink, 2U);
        EXPECT_EQ(ReadFile(data), "the user's own data\n");
    }
}

// Opening the held file once more and closing that descriptor would drop
// the lock, which belongs to the process and not to a descriptor.
TEST(InstanceLock, TakingItsOwnFileAgainKeepsTheLock)
{
    const TempDir dir;
    const std::string path = dir.File("lock");
    InstanceLock lock(path);
    ASSERT_EQ(lock.Take(), LockOutcome::acquired) << lock.failure();
    EXPECT_EQ(lock.Take(), LockOutcome::acquired) << lock.failure();
    EXPECT_EQ(SeenFromOutside(path), HeldBy(getpid()));
}

// Whatever keeps the lock from being taken again at the path keeps every
// other starter away too: the lock of the removed file is kept meanwhile,
// and the path is taken once it can be.
TEST(InstanceLock, KeepsTheRemovedFileLockedWhileNoneCanBeTakenAtThePath)
{
    const TempDir dir;
    const std::string path = dir.File("lock");
    const std::string old = dir.File("old");  // a second name of the first file
    InstanceLock lock(path);
    ASSERT_EQ(lock.Take(), LockOutcome::acquired) << lock.failure();
    ASSERT_EQ(link(path.c_str(), old.c_str()), 0);
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);

    EXPECT_EQ(lock.Keep(), LockOutcome::cannotTake);
    EXPECT_EQ(lock.failure(), "it is not a regular file");
    EXPECT_EQ(SeenFromOutside(old), HeldBy(getpid()));

    rmdir(path.c_str());
    EXPECT_EQ(lock.Keep(), LockOutcome::acquired) << lock.failure();
    EXPECT_EQ(SeenFromOutside(path), HeldBy(getpid()));
    EXPECT_EQ(SeenFromOutside(old),
              "held by 0, holds " + std::to_string(getpid()) + "\\0, mode 0600");
}

}  // namespace
