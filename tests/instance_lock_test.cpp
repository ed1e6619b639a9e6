// The single-instance lock within this process: what the framework's checker
// does with its lock file, which the lock module is built on, and how the
// module judges the lock files it meets. Lock files here live in a temporary
// directory; the real binary's lock in /dev/shm is tested in
// watchdog_lock_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/defs.h>
#include <wx/log.h>
#include <wx/snglinst.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The file's content with its NUL bytes shown as \0.
std::string Shown(const std::string& content)
{
    std::string shown;
    for (const char byte : content) {
        shown += byte == '\0' ? std::string("\\0") : std::string(1, byte);
    }
    return shown;
}

// Who holds a lock on the file and what it holds, as another process sees
// them: looking from here would drop a lock that this process holds.
std::string SeenFromOutside(const std::string& path)
{
    const ChildOutcome seen = RunInChild([&path] {
        return "held by " + std::to_string(LockHolder(path)) + ", holds " + Shown(ReadFile(path));
    });
    return seen.text;
}

// The device and inode of the file as /proc/locks writes them.
std::string FileId(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return "";
    }
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    return id;
}

// This process's lock on the file as /proc/locks shows it, the words after
// the leading number joined by single blanks; "" when there is none.
std::string OwnLockLine(const std::string& path)
{
    const std::string self = std::to_string(getpid());
    const std::string file = FileId(path);
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string word;
        std::vector<std::string> kept;
        words >> word;
        while (words >> word) {
            kept.push_back(word);
        }
        if (kept.size() == 7 && kept[3] == self && kept[4] == file) {
            std::string joined = kept[0];
            for (std::size_t i = 1; i < kept.size(); ++i) {
                joined += " " + kept[i];
            }
            return joined;
        }
    }
    return "";
}

TEST(FrameworkChecker, CreatesItsFileThenHoldsAWriteLockOnAllOfItAndNamesItself)
{
    const TempDir dir;
    const std::string path = dir.File("pinned");
    const std::string self = std::to_string(getpid());
    {
        wxSingleInstanceChecker checker;
        ASSERT_TRUE(checker.Create("pinned", dir.path()));
        EXPECT_FALSE(checker.IsAnotherRunning());
        // A record lock of the process (POSIX, not one of the descriptor)
        // on the whole file, which others see held by the pid it names.
        EXPECT_EQ(OwnLockLine(path),
                  "POSIX ADVISORY WRITE " + self + " " + FileId(path) + " 0 EOF");
        EXPECT_EQ(SeenFromOutside(path), "held by " + self + ", holds " + self + "\\0");
    }
    EXPECT_FALSE(FileExists(path)) << "the file outlived the checker";
}

// On a file it finds, the checker goes by the pid written in it, not by who
// holds the file: a live process of any kind means another instance runs,
// and no pid means neither another instance nor a lock of its own. The lock
// module is there for both.
TEST(FrameworkChecker, GoesByThePidInAFileItFinds)
{
    const NamedProcess live(UniqueName("live"));
    const struct {
        const char* label;
        std::string content;
        bool anotherRunning;
    } cases[] = {
        {"a live pid", std::to_string(live.pid()) + std::string(1, '\0'), true},
        {"no pid", "", false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        const TempDir dir;
        const std::string path = dir.File("found");
        PlantLockFile(path, each.content, 0);
        const wxLogNull quiet;
        wxSingleInstanceChecker checker;
        checker.Create("found", dir.path());
        EXPECT_EQ(checker.IsAnotherRunning(), each.anotherRunning);
        EXPECT_EQ(OwnLockLine(path), "") << "it took a lock after all";
    }
}

// Takes a write lock on the whole file, as a watchdog holds its lock file.
void LockWhole(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    fcntl(fd, F_SETLK, &lock);
}

// Holds the file in a child process the way a running watchdog does, naming
// itself in it or not; waits until the lock is in place.
class ChildHolder {
public:
    ChildHolder(const std::string& path, bool namesItself)
        : child_(UniqueName("holder"), [path, namesItself] {
              const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
              LockWhole(fd);
              if (namesItself) {
                  const std::string self = std::to_string(getpid()) + std::string(1, '\0');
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

struct Taken {
    LockOutcome outcome;
    std::string failure;
    std::string seen;  // what another process saw while the lock was held
};

Taken TakeIn(const TempDir& dir, const std::string& name)
{
    InstanceLock lock(name, dir.path());
    Taken taken;
    taken.outcome = lock.Take();
    taken.failure = lock.failure();
    taken.seen = SeenFromOutside(dir.File(name));
    return taken;
}

TEST(InstanceLock, TakesOverAFileThatNobodyHolds)
{
    const NamedProcess live(UniqueName("live"));
    const std::string self = std::to_string(getpid());
    const struct {
        const char* label;
        std::string content;
        int ageSeconds;  // negative: nothing planted
    } cases[] = {
        {"none yet", "", -1},
        {"the pid of a live process of the same user", std::to_string(live.pid()) + '\0', 0},
        {"not a pid", "garbage", 0},
        {"nothing, left long ago", "", 3600},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        const TempDir dir;
        if (each.ageSeconds >= 0) {
            PlantLockFile(dir.File("taken"), each.content, each.ageSeconds);
        }
        const Taken taken = TakeIn(dir, "taken");
        EXPECT_EQ(taken.outcome, LockOutcome::acquired) << taken.failure;
        EXPECT_EQ(taken.seen, "held by " + self + ", holds " + self + "\\0");
        EXPECT_FALSE(FileExists(dir.File("taken"))) << "not released";
    }
}

TEST(InstanceLock, LeavesAFileHeldByTheProcessItNames)
{
    const TempDir dir;
    const ChildHolder holder(dir.File("held"), true);
    const Taken taken = TakeIn(dir, "held");
    EXPECT_EQ(taken.outcome, LockOutcome::anotherRuns) << taken.failure;
    const std::string other = std::to_string(holder.pid());
    EXPECT_EQ(taken.seen, "held by " + other + ", holds " + other + "\\0");
}

// A file created a moment ago and not yet locked may be a starting
// watchdog's, caught between its creation and its lock: it must be given
// that moment, not taken for stale.
TEST(InstanceLock, GivesAFreshEmptyFileToItsCreator)
{
    const TempDir dir;
    const std::string path = dir.File("fresh");
    PlantLockFile(path, "", 0);
    // The creator has the file open from the start and locks it late.
    int fd = -1;
    const NamedProcess creator(
        UniqueName("late"),
        [&fd] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            LockWhole(fd);
            const std::string self = std::to_string(getpid()) + '\0';
            (void)!write(fd, self.data(), self.size());
        },
        [&fd, &path] { fd = open(path.c_str(), O_RDWR); });
    const Taken taken = TakeIn(dir, "fresh");
    EXPECT_EQ(taken.outcome, LockOutcome::anotherRuns) << taken.failure;
    const std::string other = std::to_string(creator.pid());
    EXPECT_EQ(taken.seen, "held by " + other + ", holds " + other + "\\0");
}

// Another starter in the midst of clearing a stale file: a child that holds
// the file's lock for holdMs and then removes the file, unless the path names
// another one by then. It ends with status 0 when it removed its own file.
pid_t StartClearer(const std::string& path, int holdMs)
{
    int ready[2];
    if (pipe(ready) != 0) {
        std::abort();
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        LockWhole(fd);
        (void)!write(ready[1], "", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        struct stat held {};
        struct stat named {};
        const bool own = fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
                         named.st_ino == held.st_ino;
        if (own) {
            unlink(path.c_str());
        }
        _exit(own ? 0 : 1);
    }
    close(ready[1]);
    char byte = 0;
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    return child;
}

// The pid of a process that has ended and been reaped.
pid_t GonePid()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return child;
}

// Only the starter that wins a stale file's lock removes it; the others
// wait, even though the pid the file names is gone, and then take the lock.
TEST(InstanceLock, WaitsForAnotherStarterThatClearsAStaleFile)
{
    const TempDir dir;
    const std::string path = dir.File("clearing");
    PlantLockFile(path, std::to_string(GonePid()) + '\0', 3600);
    const pid_t clearer = StartClearer(path, 300);
    const Taken taken = TakeIn(dir, "clearing");
    int status = -1;
    waitpid(clearer, &status, 0);
    EXPECT_EQ(taken.outcome, LockOutcome::acquired) << taken.failure;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the file was removed or replaced under the starter that cleared it";
}

// Held, but by a process that does not name itself: no watchdog, so no
// reason to leave quietly, and no stale file either. After a bounded wait
// the lock cannot be taken.
TEST(InstanceLock, CannotTakeAFileHeldByAProcessThatDoesNotNameItself)
{
    const TempDir dir;
    const ChildHolder holder(dir.File("odd"), false);
    const auto started = std::chrono::steady_clock::now();
    const Taken taken = TakeIn(dir, "odd");
    EXPECT_EQ(taken.outcome, LockOutcome::cannotTake);
    EXPECT_EQ(taken.failure,
              "process " + std::to_string(holder.pid()) + " holds it without naming itself in it");
    EXPECT_LT(testing_support::SecondsSince(started), 10.0);
}

TEST(InstanceLock, RefusesAFileThatCannotBeTheLock)
{
    const uid_t other = getuid() + 1;
    const struct {
        const char* label;
        std::function<void(const std::string&)> plant;
        std::string failure;
        bool needsRoot;  // to give a file away
    } cases[] = {
        {"a symbolic link",
         [](const std::string& path) { ASSERT_EQ(symlink("/dev/null", path.c_str()), 0); },
         "it is not a regular file", false},
        {"a directory", [](const std::string& path) { mkdir(path.c_str(), 0700); },
         "it is not a regular file", false},
        {"other permissions",
         [](const std::string& path) {
             PlantLockFile(path, "", 3600);
             chmod(path.c_str(), 0644);
         },
         "its permissions are 0644, not 0600", false},
        {"another owner",
         [other](const std::string& path) {
             PlantLockFile(path, "", 3600);
             (void)!chown(path.c_str(), other, static_cast<gid_t>(-1));
         },
         "it belongs to another user (uid " + std::to_string(other) + ")", true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        if (each.needsRoot && geteuid() != 0) {
            continue;
        }
        const TempDir dir;
        const std::string path = dir.File("refused");
        each.plant(path);
        struct stat before {};
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        InstanceLock lock("refused", dir.path());
        EXPECT_EQ(lock.Take(), LockOutcome::cannotTake);
        EXPECT_EQ(lock.failure(), each.failure);
        struct stat after {};
        EXPECT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    }
}

}  // namespace
