// The single-instance lock within this process, in a temporary directory and
// under unique abstract names: which files it takes, and how it keeps its
// lock, takes it again or gives way when its file is removed or replaced;
// how its name keeps other starters away, tells them who holds it and keeps
// its backlog empty; and, over a scripted system, what a starter makes of a
// name's holder that does not answer or is another user's. The real
// binary's lock is tested in watchdog_lock_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
// held: the file removed or replaced is taken again, however long ago that
// was, unless another process holds the one now there (a watchdog that does
// not share the name); then that file is left to it.
TEST(InstanceLock, KeepsItsLockAtThePathWhateverBecameOfItsFile)
{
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
    const struct {
        const char* label;
        Change change;
        LockOutcome outcome;
    } cases[] = {
        {"left alone", leftAlone, LockOutcome::acquired},
        {"removed", removed, LockOutcome::acquired},
        {"replaced by a file that nobody holds", replacedUnheld, LockOutcome::acquired},
        {"replaced by a file that another process holds", replacedHeld, LockOutcome::anotherRuns},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        const TempDir dir;
        const std::string path = dir.File("lock");
        std::unique_ptr<ChildHolder> other;
        {
            InstanceLock lock(path, UniqueName("lk"));
            ASSERT_EQ(lock.Take(), LockOutcome::acquired) << lock.failure();
            each.change(path, other);
            EXPECT_EQ(lock.Keep(), each.outcome) << lock.failure();
            EXPECT_EQ(SeenFromOutside(path), HeldBy(other ? other->pid() : getpid()));
            if (other) {
                EXPECT_EQ(lock.holder().pid, other->pid());
            }
        }
        EXPECT_EQ(FileExists(path), other != nullptr) << "removed, or not, with the lock";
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

// Another starter of the same name, in a child process as a real one would
// be: what its Take comes to, the holder it names and why it failed.
std::string StarterSees(const std::string& path, const std::string& name)
{
    return RunInChild([&] {
               InstanceLock lock(path, name);
               const LockOutcome outcome = lock.Take();
               return outcome == LockOutcome::acquired ? std::string("acquired")
                      : outcome == LockOutcome::anotherRuns
                          ? "held by " + std::to_string(lock.holder().pid)
                          : "cannot: " + lock.failure();
           })
        .text;
}

// While the name is held, a starter learns the holder from it and never
// touches the file, whatever became of it: so a file removed (a clean-up of
// /dev/shm) can be taken again by its holder however late it looks. Once the
// holder goes, the name and the file are free.
TEST(InstanceLockName, KeepsEveryOtherStarterAwayWhileItsHolderLives)
{
    const TempDir dir;
    const std::string path = dir.File("lock");
    const std::string name = UniqueName("lk");
    {
        InstanceLock lock(path, name);
        ASSERT_EQ(lock.Take(), LockOutcome::acquired) << lock.failure();
        unlink(path.c_str());
        EXPECT_EQ(StarterSees(path, name), "held by " + std::to_string(getpid()));
        EXPECT_FALSE(FileExists(path)) << "the starter took the file";
        EXPECT_EQ(lock.Keep(), LockOutcome::acquired) << lock.failure();
        EXPECT_EQ(SeenFromOutside(path), HeldBy(getpid()));
    }
    EXPECT_EQ(StarterSees(path, name), "acquired");
    EXPECT_FALSE(FileExists(path));
}

// A starter that cannot have the file does not keep the name either: a
// watchdog that holds the file alone (of the checker's kind, or in another
// network namespace) is the holder, and the next starter asks it again.
TEST(InstanceLockName, IsLetGoWhenTheFileIsHeldByAnother)
{
    const TempDir dir;
    const std::string path = dir.File("lock");
    const std::string name = UniqueName("lk");
    const ChildHolder other(path, true);
    InstanceLock lock(path, name);
    EXPECT_EQ(lock.Take(), LockOutcome::anotherRuns);
    EXPECT_EQ(lock.holder().pid, other.pid());
    EXPECT_EQ(StarterSees(path, name), "held by " + std::to_string(other.pid()));
}

// Every look of the holder's closes the connections made to it since the
// last one: its backlog never fills, and a starter that waits for it learns
// that it looked (it still runs) or that it ended.
TEST(InstanceLockName, ItsHolderClosesEveryPendingConnectionAtEachLook)
{
    const TempDir dir;
    const std::string path = dir.File("lock");
    const std::string name = UniqueName("lk");
    auto holder = std::make_unique<InstanceLock>(path, name);
    ASSERT_EQ(holder->Take(), LockOutcome::acquired);
    std::vector<std::unique_ptr<InstanceLock>> starters;
    for (int index = 0; index < 3; ++index) {
        starters.push_back(std::make_unique<InstanceLock>(path, name));
        ASSERT_EQ(starters.back()->WatchHolder(), 0);
        EXPECT_FALSE(starters.back()->AwaitHolderLook(0));
    }
    EXPECT_EQ(holder->Keep(), LockOutcome::acquired);
    for (const auto& starter : starters) {
        EXPECT_TRUE(starter->AwaitHolderLook(1000)) << "not closed at the look";
        ASSERT_EQ(starter->WatchHolder(), 0);
    }
    holder.reset();
    for (const auto& starter : starters) {
        EXPECT_TRUE(starter->AwaitHolderLook(1000)) << "not closed when the holder went";
    }
    EXPECT_EQ(starters[0]->Take(), LockOutcome::acquired);
}

// A system whose socket calls follow a script and whose other calls are the
// live ones: for holders of the name that a test process cannot easily make.
class ScriptedSystem final : public LockSystem {
public:
    std::vector<int> listenResults;   // in turn; the live call once used up
    std::vector<int> connectResults;  // in turn; then 0, with the peer below
    LockHolderId peer;
    int pauses = 0;

    std::int64_t OwnPid() override
    {
        return m_live->OwnPid();
    }
    std::int64_t OwnUid() override
    {
        return m_live->OwnUid();
    }
    void Pause(unsigned long) override
    {
        ++pauses;
    }
    int Listen(const std::string& name, int& fd) override
    {
        if (m_listens < listenResults.size()) {
            fd = -1;
            return listenResults[m_listens++];
        }
        return m_live->Listen(name, fd);
    }
    int Connect(const std::string&, int& fd) override
    {
        fd = -1;
        if (m_connects < connectResults.size()) {
            return connectResults[m_connects++];
        }
        fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        return 0;
    }
    int Peer(int, LockHolderId& answer) override
    {
        answer = peer;
        return 0;
    }
    void AcceptPending(int fd) override
    {
        m_live->AcceptPending(fd);
    }
    bool AwaitHangUp(int fd, unsigned long milliseconds) override
    {
        return m_live->AwaitHangUp(fd, milliseconds);
    }
    int Open(const std::string& path, int& fd) override
    {
        return m_live->Open(path, fd);
    }
    int Pin(const std::string& path, int& fd) override
    {
        return m_live->Pin(path, fd);
    }
    int ChangePinnedMode(int fd, mode_t mode) override
    {
        return m_live->ChangePinnedMode(fd, mode);
    }
    int Stat(int fd, struct stat& info) override
    {
        return m_live->Stat(fd, info);
    }
    int StatPath(const std::string& path, struct stat& info) override
    {
        return m_live->StatPath(path, info);
    }
    int LockWhole(int fd) override
    {
        return m_live->LockWhole(fd);
    }
    std::int64_t LockOwner(int fd) override
    {
        return m_live->LockOwner(fd);
    }
    int Write(int fd, const std::string& content) override
    {
        return m_live->Write(fd, content);
    }
    int Unlink(const std::string& path) override
    {
        return m_live->Unlink(path);
    }
    void Close(int fd) override
    {
        m_live->Close(fd);
    }

private:
    std::unique_ptr<LockSystem> m_live = MakeLiveLockSystem();
    std::size_t m_listens = 0;
    std::size_t m_connects = 0;
};

// What a starter makes of a bound name: the holder's answer decides, a
// holder that left since the bind frees it, and one that does not answer
// is asked again for a few seconds (between its bind and its listen, or
// with a backlog full until its next look) before the lock counts as
// planted. The file is never touched unless the name was had.
TEST(InstanceLockName, AStarterGoesByWhatTheNamesHolderAnswers)
{
    const std::int64_t ownUid = geteuid();
    const std::string name = "wdog-lock/x";
    const struct {
        const char* label;
        std::vector<int> listens;
        std::vector<int> connects;
        std::int64_t peerUid;
        LockOutcome outcome;
        std::string failure;
        int pauses;
    } cases[] = {
        {"a watchdog of this user", {EADDRINUSE}, {}, ownUid, LockOutcome::anotherRuns, "", 0},
        {"a socket of another user's",
         {EADDRINUSE},
         {},
         ownUid + 1,
         LockOutcome::cannotTake,
         "its name @wdog-lock/x is held by another user (uid " + std::to_string(ownUid + 1) +
             ", pid 4242)",
         0},
        {"a holder that left since the bind",
         {EADDRINUSE},
         {ECONNREFUSED},
         ownUid,
         LockOutcome::acquired,
         "",
         1},
        {"a holder between its bind and its listen",
         {EADDRINUSE, EADDRINUSE},
         {ECONNREFUSED},
         ownUid,
         LockOutcome::anotherRuns,
         "",
         1},
        {"a backlog full until the holder's next look", std::vector<int>(5, EADDRINUSE),
         std::vector<int>(4, EAGAIN), ownUid, LockOutcome::anotherRuns, "", 4},
        {"a socket that never listens", std::vector<int>(60, EADDRINUSE),
         std::vector<int>(60, ECONNREFUSED), ownUid, LockOutcome::cannotTake,
         "its name @wdog-lock/x is held by a socket that takes no connection", 60},
        {"no socket to be had",
         {EMFILE},
         {},
         ownUid,
         LockOutcome::cannotTake,
         "cannot bind its name @wdog-lock/x: Too many open files",
         0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        const TempDir dir;
        const std::string path = dir.File("lock");
        ScriptedSystem system;
        system.listenResults = each.listens;
        system.connectResults = each.connects;
        system.peer = {4242, each.peerUid};
        InstanceLock lock(path, name + UniqueName("-"), &system);
        const std::string shown = ShownName(lock.name());
        EXPECT_EQ(lock.Take(), each.outcome);
        std::string failure = lock.failure();
        if (const auto at = failure.find(shown); at != std::string::npos) {
            failure.replace(at, shown.size(), "@wdog-lock/x");
        }
        if (each.outcome == LockOutcome::cannotTake) {
            EXPECT_EQ(failure, each.failure);
        }
        if (each.outcome == LockOutcome::anotherRuns) {
            EXPECT_EQ(lock.holder().pid, 4242);
        }
        EXPECT_EQ(system.pauses, each.pauses);
        EXPECT_EQ(FileExists(path), each.outcome == LockOutcome::acquired);
    }
}

// Names are made of the user id and the executable name, and always fit an
// abstract address: a long executable name keeps a hash of the whole.
TEST(InstanceLockName, FitsAnyExecutableName)
{
    const std::string uid = std::to_string(getuid());
    EXPECT_EQ(InstanceLockName("wdog"), "wdog-lock/" + uid + "/wdog");
    const std::string longer(200, 'a');
    const std::string one = InstanceLockName(longer + "b");
    const std::string other = InstanceLockName(longer + "c");
    EXPECT_EQ(one.size(), 107U);
    EXPECT_EQ(other.size(), 107U);
    EXPECT_NE(one, other);
    EXPECT_EQ(one.rfind("wdog-lock/" + uid + "/aaaa", 0), 0U);
}

}  // namespace
