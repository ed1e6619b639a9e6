// The watchdog's single-instance lock: one per user and executable name.
//
// Its identity is a unix socket bound, and listening, in Linux's abstract
// namespace under a name made of the user id and the executable name. Nobody
// can remove such a name: it is the holder's exactly as long as the holder's
// socket is open, that is as long as the holder lives, and a starter that
// finds it bound connects and reads the holder's pid and user from the
// connection (SO_PEERCRED). So no watchdog ever has to guess from a gap in
// its looks whether another one held the lock meanwhile.
//
// Beside it the lock keeps the protocol of the framework's single-instance
// checker, so that a watchdog of either kind keeps the other away: a file of
// mode 0600 in /dev/shm that holds the holder's pid and a NUL, and a POSIX
// write lock on all of it for as long as the holder runs. The file also
// keeps watchdogs apart that share /dev/shm but not the network namespace
// (abstract names are per network namespace). A clean-up of /dev/shm may
// remove the file at any time: its holder simply takes it again.
#ifndef WDOG_APP_INSTANCE_LOCK_H
#define WDOG_APP_INSTANCE_LOCK_H

#include <sys/stat.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <string>

// What came of taking the lock.
enum class LockOutcome {
    acquired,     // this process holds it
    anotherRuns,  // another watchdog of this user holds it; holder() says which
    cannotTake,   // it cannot be taken; InstanceLock::failure() says why
};

// A process as the lock sees it.
struct LockHolderId {
    std::int64_t pid = 0;  // 0: not known (a process of another pid namespace)
    std::int64_t uid = -1;
};

// The system calls the lock makes, so that a simulation can drive several
// watchdogs' locks over one simulated system. Each call that can fail
// returns 0 or an errno value. Names are abstract socket names without their
// leading NUL byte.
class LockSystem {
public:
    LockSystem() = default;
    LockSystem(const LockSystem&) = delete;
    LockSystem& operator=(const LockSystem&) = delete;
    virtual ~LockSystem() = default;

    virtual std::int64_t OwnPid() = 0;
    virtual std::int64_t OwnUid() = 0;  // effective
    // A pause between two tries, for a holder between its bind and listen.
    virtual void Pause(unsigned long milliseconds) = 0;

    // socket, bind and listen; the listening socket does not block.
    virtual int Listen(const std::string& name, int& fd) = 0;
    // Connects without waiting (EAGAIN: the holder's backlog is full).
    virtual int Connect(const std::string& name, int& fd) = 0;
    // The process at the other end of a connection, as of its listen.
    virtual int Peer(int fd, LockHolderId& peer) = 0;
    // Accepts and closes every pending connection of a listening socket.
    virtual void AcceptPending(int fd) = 0;
    // Waits up to milliseconds for the other end to close a connection;
    // whether it did.
    virtual bool AwaitHangUp(int fd, unsigned long milliseconds) = 0;

    // Opens the lock file, creating it 0600, without following a link and
    // without waiting for a FIFO.
    virtual int Open(const std::string& path, int& fd) = 0;
    // Opens the file at path as O_PATH, without following a link.
    virtual int Pin(const std::string& path, int& fd) = 0;
    // Changes the mode of a file pinned by Pin.
    virtual int ChangePinnedMode(int fd, mode_t mode) = 0;
    virtual int Stat(int fd, struct stat& info) = 0;
    virtual int StatPath(const std::string& path, struct stat& info) = 0;  // lstat
    // A write lock on the whole file without waiting (EAGAIN or EACCES:
    // another process holds one).
    virtual int LockWhole(int fd) = 0;
    // The pid of the process that holds a lock on the file; 0 when none.
    virtual std::int64_t LockOwner(int fd) = 0;
    // Gives the file mode 0600 and makes content its whole content.
    virtual int Write(int fd, const std::string& content) = 0;
    virtual int Unlink(const std::string& path) = 0;
    virtual void Close(int fd) = 0;
};

// The live system; what an InstanceLock uses unless it is given another.
std::unique_ptr<LockSystem> MakeLiveLockSystem();

// The lock file's path: /dev/shm/ and the application name followed by the
// user's login name, or by the numeric user id when the user has no name.
std::string InstanceLockPath(const wxString& appName);

// The lock's abstract socket name for the application name and this user.
std::string InstanceLockName(const wxString& appName);

// How a name is shown to the user: "@" and the name, as ss(8) shows them.
std::string ShownName(const std::string& name);

// The lock, at a file path and an abstract name (none when empty: the file
// alone); held from a successful Take until the object goes, which removes
// the file if the path still names it and frees the name.
class InstanceLock {
public:
    explicit InstanceLock(std::string path, std::string name = "", LockSystem* system = nullptr);
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    LockOutcome Take();
    // Whether this process still holds the lock, taking its file again when
    // it was removed or replaced, however long ago: while this process holds
    // the name, no watchdog that shares it can have held the file. Pending
    // connections to the name are accepted and closed, so that its backlog
    // never fills. Whatever keeps the file from being taken again
    // (cannotTake) keeps every other watchdog from taking it too, so the
    // lock on the old file is kept meanwhile. anotherRuns: a watchdog that
    // does not share the name (one of the checker's kind, or one in another
    // network namespace) took the file.
    LockOutcome Keep();
    // Lets the lock go before the object does: removes the file if the path
    // still names it and frees the name.
    void Release();

    // For a starter that waits for the holder to leave: opens a connection
    // to the name's holder, which the holder closes at its next look or when
    // it ends; 0, or why not.
    int WatchHolder();
    // Waits up to milliseconds for the holder to close the watched
    // connection; whether it did (then the connection is done with).
    bool AwaitHolderLook(unsigned long milliseconds);

    [[nodiscard]] const std::string& path() const
    {
        return m_path;
    }
    [[nodiscard]] const std::string& name() const
    {
        return m_name;
    }
    // Why the lock could not be taken, for the message.
    [[nodiscard]] const std::string& failure() const
    {
        return m_failure;
    }
    // Who holds it, after anotherRuns.
    [[nodiscard]] const LockHolderId& holder() const
    {
        return m_holder;
    }

private:
    LockOutcome TakeName();
    // Asks the process bound to the name who it is. again: the name may be
    // free again, or its holder may answer later (then m_failure says why
    // it did not answer now).
    LockOutcome AskNameHolder(bool& again);
    LockOutcome TakeFile();
    // Opens the file at the path into fd and opened when it can be the lock.
    bool OpenCandidate(int& fd, struct stat& opened);
    bool MakeLeftoverOpenable();
    std::string OpenFailure(int error);
    void ReleaseFile();
    void CloseWatch();

    std::unique_ptr<LockSystem> m_ownSystem;
    LockSystem& m_system;
    std::string m_path;
    std::string m_name;
    std::string m_failure;
    LockHolderId m_holder;
    int m_listening = -1;   // the bound name, while held
    int m_fd = -1;          // the file this process holds the lock of
    struct stat m_held {};  // its device and inode
    int m_watch = -1;       // a starter's connection to the holder
};

// Says on standard error, as self, that the lock could not be taken and why.
void ReportLockNotTaken(const std::string& self, const InstanceLock& lock);

#endif
