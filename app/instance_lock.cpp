#include "app/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/utils.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "app/narrow.h"
#include "app/record.h"
#include "app/standard_streams.h"
#include "proc/monotonic_clock.h"

// Whoever wins the lock owns the file, and a lock dies with its holder: a
// file left by a killed watchdog is simply taken, whatever it holds, and no
// guess about its age or its pid is needed. A file is removed only by the
// holder of its lock, so that it is never taken from under a live watchdog.
// Only a file that is the lock file and nothing else is ever written: one
// that is the user's own, regular, and has no other name.
//
// The name is taken first and let go last: while a watchdog holds it, no
// other watchdog that shares it touches the file, so a file that a clean-up
// removed can be taken again however long its holder did not look.

namespace {

// The checker refuses a lock file of any other mode.
constexpr mode_t kLockMode = 0600;
// The longest abstract name: sun_path without its leading NUL byte.
constexpr std::size_t kLongestName = sizeof(sockaddr_un::sun_path) - 1;
// How long a starter keeps asking a name's holder that does not answer: one
// between its bind and its listen answers within microseconds, and one whose
// backlog is full accepts every pending connection at its next look, about a
// second away.
constexpr int kNameTries = 60;
constexpr unsigned long kNameTryPauseMs = 50;
// The most pending connections accepted at one look: a peer that connects
// without pause cannot keep the holder there.
constexpr int kAcceptsPerLook = 4096;

bool SameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Why a file cannot be the lock whatever it holds; "" when it can. Any user
// may create files in /dev/shm: a file of another's would let that user
// hold the lock, or read and write what the holder writes.
std::string Refusal(const struct stat& info, std::int64_t ownUid)
{
    if (!S_ISREG(info.st_mode)) {
        return "it is not a regular file";
    }
    if (static_cast<std::int64_t>(info.st_uid) != ownUid) {
        return "it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    }
    // A hard link planted at the path makes it some other file of the
    // user's, which taking it would overwrite and make private. (No link at
    // all means it was removed after the open: the caller finds that out and
    // tries again.)
    if (info.st_nlink > 1) {
        return "it has " + std::to_string(info.st_nlink) +
               " hard links, so it is also a file elsewhere";
    }
    return "";
}

// The address of an abstract name: a NUL byte, then the name, unterminated.
socklen_t AbstractAddress(const std::string& name, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// 64-bit FNV-1a, to shorten a name that does not fit.
std::uint64_t Fnv1a(const std::string& bytes)
{
    return std::accumulate(bytes.begin(), bytes.end(), 14695981039346656037ULL,
                           [](std::uint64_t hash, char byte) {
                               return (hash ^ static_cast<unsigned char>(byte)) * 1099511628211ULL;
                           });
}

class LiveLockSystem final : public LockSystem {
public:
    std::int64_t OwnPid() override
    {
        return getpid();
    }
    std::int64_t OwnUid() override
    {
        return geteuid();
    }
    void Pause(unsigned long milliseconds) override
    {
        wxMilliSleep(milliseconds);
    }

    int Listen(const std::string& name, int& fd) override
    {
        // Non-blocking, so that accepting the pending connections stops at
        // the last; close-on-exec, so that the launched program never holds
        // the name.
        return Socket(name, fd, [](int socket, const sockaddr_un& address, socklen_t size) {
            return bind(socket, reinterpret_cast<const sockaddr*>(&address), size) == 0 &&
                           listen(socket, SOMAXCONN) == 0
                       ? 0
                       : errno;
        });
    }
    int Connect(const std::string& name, int& fd) override
    {
        // A unix stream connection completes in the kernel, queued on the
        // listener's backlog, whether or not the holder runs (a stopped
        // holder answers all the same); a full backlog is EAGAIN, not a wait.
        return Socket(name, fd, [](int socket, const sockaddr_un& address, socklen_t size) {
            return connect(socket, reinterpret_cast<const sockaddr*>(&address), size) == 0 ? 0
                                                                                           : errno;
        });
    }
    int Peer(int fd, LockHolderId& peer) override
    {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
            return errno;
        }
        peer.pid = credentials.pid;
        peer.uid = credentials.uid;
        return 0;
    }
    void AcceptPending(int fd) override
    {
        for (int accepted = 0; accepted < kAcceptsPerLook; ++accepted) {
            const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                close(connection);
            } else if (errno != EINTR && errno != ECONNABORTED) {
                return;  // EAGAIN: none left
            }
        }
    }
    bool AwaitHangUp(int fd, unsigned long milliseconds) override
    {
        // The holder never writes: readable means the end of the stream.
        pollfd watched{fd, POLLIN | POLLRDHUP, 0};
        return poll(&watched, 1, static_cast<int>(milliseconds)) > 0 && watched.revents != 0;
    }

    int Open(const std::string& path, int& fd) override
    {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockMode);
        return fd < 0 ? errno : 0;
    }
    int Pin(const std::string& path, int& fd) override
    {
        fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        return fd < 0 ? errno : 0;
    }
    int ChangePinnedMode(int fd, mode_t mode) override
    {
        // fchmod refuses an O_PATH descriptor; its entry in /proc/self/fd
        // leads to that very file whatever the path names now.
        return chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode) == 0 ? 0 : errno;
    }
    int Stat(int fd, struct stat& info) override
    {
        return fstat(fd, &info) == 0 ? 0 : errno;
    }
    int StatPath(const std::string& path, struct stat& info) override
    {
        return lstat(path.c_str(), &info) == 0 ? 0 : errno;
    }
    int LockWhole(int fd) override
    {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        return fcntl(fd, F_SETLK, &whole) == 0 ? 0 : errno;
    }
    std::int64_t LockOwner(int fd) override
    {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &whole) != 0 || whole.l_type == F_UNLCK) {
            return 0;
        }
        return whole.l_pid;
    }
    int Write(int fd, const std::string& content) override
    {
        if (fchmod(fd, kLockMode) != 0) {
            return errno;
        }
        const ssize_t wrote = pwrite(fd, content.data(), content.size(), 0);
        if (wrote != static_cast<ssize_t>(content.size())) {
            return wrote < 0 ? errno : EIO;
        }
        return ftruncate(fd, static_cast<off_t>(content.size())) == 0 ? 0 : errno;
    }
    int Unlink(const std::string& path) override
    {
        return unlink(path.c_str()) == 0 ? 0 : errno;
    }
    void Close(int fd) override
    {
        close(fd);
    }

private:
    // A socket for an abstract name, handed to act; act's errno value, with
    // the socket in fd when it is 0.
    template <typename Act>
    static int Socket(const std::string& name, int& fd, Act act)
    {
        fd = -1;
        if (name.size() > kLongestName) {
            return ENAMETOOLONG;
        }
        const int made = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (made < 0) {
            return errno;
        }
        sockaddr_un address{};
        const socklen_t size = AbstractAddress(name, address);
        const int error = act(made, address, size);
        if (error != 0) {
            close(made);
            return error;
        }
        fd = made;
        return 0;
    }
};

}  // namespace

std::unique_ptr<LockSystem> MakeLiveLockSystem()
{
    return std::make_unique<LiveLockSystem>();
}

std::string InstanceLockPath(const wxString& appName)
{
    // Users without a name in the password database (containers under an
    // arbitrary uid) would otherwise all share one lock.
    wxString user = wxGetUserId();
    if (user.empty()) {
        user << static_cast<unsigned long>(getuid());
    }
    return "/dev/shm/" + Narrow(appName + user);
}

std::string InstanceLockName(const wxString& appName)
{
    const std::string app = Narrow(appName);
    std::string name = "wdog-lock/" + std::to_string(getuid()) + "/" + app;
    if (name.size() <= kLongestName) {
        return name;
    }
    // A longer executable name keeps as much of itself as fits and a hash
    // of the whole, so that two long names differing at the end stay apart.
    char hash[24];
    std::snprintf(hash, sizeof hash, "#%016llx", static_cast<unsigned long long>(Fnv1a(app)));
    return name.substr(0, kLongestName - std::strlen(hash)) + hash;
}

std::string ShownName(const std::string& name)
{
    return "@" + name;
}

InstanceLock::InstanceLock(std::string path, std::string name, LockSystem* system)
    : m_ownSystem(system == nullptr ? MakeLiveLockSystem() : nullptr),
      m_system(system == nullptr ? *m_ownSystem : *system),
      m_path(std::move(path)),
      m_name(std::move(name))
{
}

InstanceLock::~InstanceLock()
{
    Release();
}

void InstanceLock::Release()
{
    CloseWatch();
    // The file before the name, so that a starter that gets the name finds
    // the file free.
    ReleaseFile();
    if (m_listening >= 0) {
        m_system.Close(m_listening);
        m_listening = -1;
    }
}

LockOutcome InstanceLock::Take()
{
    if (!m_name.empty() && m_listening < 0) {
        const LockOutcome named = TakeName();
        if (named != LockOutcome::acquired) {
            return named;
        }
    }
    const LockOutcome filed = TakeFile();
    if (filed != LockOutcome::acquired && m_fd < 0 && m_listening >= 0) {
        // Not held after all: the name must not keep others away.
        m_system.Close(m_listening);
        m_listening = -1;
    }
    return filed;
}

LockOutcome InstanceLock::TakeName()
{
    for (int tries = 0; tries < kNameTries; ++tries) {
        int fd = -1;
        const int error = m_system.Listen(m_name, fd);
        if (error == 0) {
            m_listening = fd;
            return LockOutcome::acquired;
        }
        if (error != EADDRINUSE) {
            m_failure = "cannot bind its name " + ShownName(m_name) + ": " + std::strerror(error);
            return LockOutcome::cannotTake;
        }
        bool again = false;
        const LockOutcome asked = AskNameHolder(again);
        if (!again) {
            return asked;
        }
        m_system.Pause(kNameTryPauseMs);
    }
    return LockOutcome::cannotTake;
}

LockOutcome InstanceLock::AskNameHolder(bool& again)
{
    int fd = -1;
    const int error = m_system.Connect(m_name, fd);
    // Refused: the holder left since the bind (the name is free again), or
    // it has bound and not yet listened, or a socket holds the name that
    // never listens. EAGAIN: the holder's backlog is full until its next look.
    if (error == ECONNREFUSED || error == EAGAIN) {
        again = true;
        m_failure = "its name " + ShownName(m_name) +
                    (error == EAGAIN ? " is held by a socket that takes no more connections"
                                     : " is held by a socket that takes no connection");
        return LockOutcome::cannotTake;
    }
    if (error != 0) {
        m_failure = "cannot reach the holder of its name " + ShownName(m_name) + ": " +
                    std::strerror(error);
        return LockOutcome::cannotTake;
    }
    LockHolderId peer;
    const int asked = m_system.Peer(fd, peer);
    m_system.Close(fd);
    if (asked != 0) {
        m_failure =
            "cannot tell who holds its name " + ShownName(m_name) + ": " + std::strerror(asked);
        return LockOutcome::cannotTake;
    }
    // Anyone may bind any abstract name: another user's socket there keeps
    // this user's watchdog out as a planted lock file does.
    if (peer.uid != m_system.OwnUid()) {
        m_failure = "its name " + ShownName(m_name) + " is held by another user (uid " +
                    std::to_string(peer.uid) + ", pid " + std::to_string(peer.pid) + ")";
        return LockOutcome::cannotTake;
    }
    m_holder = peer;
    return LockOutcome::anotherRuns;
}

bool InstanceLock::MakeLeftoverOpenable()
{
    // Gives a leftover lock file that its owner may not open for reading and
    // writing (mode 0400, 0000 or 0200, which only root opens all the same)
    // the lock file's mode, as its owner always may. Only a file that could
    // be the lock file is changed, and one that lacks a right of the lock's
    // mode: a held lock file has that mode already. The file is pinned, so
    // that the checks and the change concern one and the same file; a chmod
    // by path, even fchmodat with AT_SYMLINK_NOFOLLOW, could meet a file put
    // there after the checks (a hard link to another file of the user's).
    int fd = -1;
    if (m_system.Pin(m_path, fd) != 0) {
        return false;
    }
    struct stat info {};
    const bool leftover = m_system.Stat(fd, info) == 0 &&
                          Refusal(info, m_system.OwnUid()).empty() &&
                          (info.st_mode & kLockMode) != kLockMode;
    const bool changed = leftover && m_system.ChangePinnedMode(fd, kLockMode) == 0;
    m_system.Close(fd);
    return changed;
}

std::string InstanceLock::OpenFailure(int error)
{
    // What lies there when that refuses it (a link or another user's file may
    // be what kept it closed), else the system's reason.
    struct stat seen {};
    if (m_system.StatPath(m_path, seen) == 0) {
        std::string refusal = Refusal(seen, m_system.OwnUid());
        if (!refusal.empty()) {
            return refusal;
        }
    }
    return std::strerror(error);
}

bool InstanceLock::OpenCandidate(int& fd, struct stat& opened)
{
    int error = m_system.Open(m_path, fd);
    if (error == EACCES && MakeLeftoverOpenable()) {
        error = m_system.Open(m_path, fd);
    }
    if (error != 0) {
        m_failure = OpenFailure(error);
        return false;
    }
    const int statError = m_system.Stat(fd, opened);
    m_failure = statError == 0 ? Refusal(opened, m_system.OwnUid()) : std::strerror(statError);
    if (!m_failure.empty()) {
        m_system.Close(fd);
        return false;
    }
    return true;
}

LockOutcome InstanceLock::TakeFile()
{
    for (;;) {
        int fd = -1;
        struct stat opened {};
        if (!OpenCandidate(fd, opened)) {
            return LockOutcome::cannotTake;
        }
        if (m_fd >= 0 && SameFile(opened, m_held)) {
            // The held file itself, back at the path: closing either
            // descriptor would drop the lock, which belongs to the process,
            // so it is competed for afresh.
            m_system.Close(m_fd);
            m_fd = -1;
            m_held = {};
        }
        if (const int error = m_system.LockWhole(fd); error != 0) {
            if (error == EAGAIN || error == EACCES) {
                m_holder = {m_system.LockOwner(fd), static_cast<std::int64_t>(opened.st_uid)};
                m_system.Close(fd);
                return LockOutcome::anotherRuns;
            }
            m_system.Close(fd);
            m_failure = std::strerror(error);
            return LockOutcome::cannotTake;
        }
        // Its last holder may have removed it between the open and the lock:
        // then it is no lock file any more, and the one now at the path, if
        // any, is to be taken.
        struct stat named {};
        if (m_system.StatPath(m_path, named) != 0 || !SameFile(named, opened)) {
            m_system.Close(fd);
            continue;
        }
        // The pid is written over the old content before the rest is cut
        // off, not into an emptied file: a checker that reads a file without
        // a pid takes it for no instance at all.
        if (const int error = m_system.Write(fd, std::to_string(m_system.OwnPid()) + '\0');
            error != 0) {
            // As its holder this process may remove it, and leaves no empty
            // file behind; a lock held before stays.
            m_failure = std::strerror(error);
            m_system.Unlink(m_path);
            m_system.Close(fd);
            return LockOutcome::cannotTake;
        }
        if (m_fd >= 0) {
            m_system.Close(m_fd);  // the file held before, no longer at the path
        }
        m_fd = fd;
        m_held = opened;
        return LockOutcome::acquired;
    }
}

LockOutcome InstanceLock::Keep()
{
    if (m_listening >= 0) {
        m_system.AcceptPending(m_listening);
    }
    struct stat named {};
    if (m_fd >= 0 && m_system.StatPath(m_path, named) == 0 && SameFile(named, m_held)) {
        return LockOutcome::acquired;
    }
    return TakeFile();
}

int InstanceLock::WatchHolder()
{
    CloseWatch();
    if (m_name.empty()) {
        return ENOTSUP;
    }
    const int error = m_system.Connect(m_name, m_watch);
    if (error != 0) {
        m_watch = -1;
    }
    return error;
}

bool InstanceLock::AwaitHolderLook(unsigned long milliseconds)
{
    if (m_watch < 0) {
        m_system.Pause(milliseconds);
        return false;
    }
    if (!m_system.AwaitHangUp(m_watch, milliseconds)) {
        return false;
    }
    CloseWatch();
    return true;
}

void InstanceLock::CloseWatch()
{
    if (m_watch >= 0) {
        m_system.Close(m_watch);
        m_watch = -1;
    }
}

void InstanceLock::ReleaseFile()
{
    if (m_fd < 0) {
        return;
    }
    // A file at the path that is not the held one belongs to a watchdog that
    // took over. The file goes before the lock does: a starter that opened
    // it meanwhile then finds, once it wins the lock, that it was removed.
    struct stat named {};
    if (m_system.StatPath(m_path, named) == 0 && SameFile(named, m_held)) {
        m_system.Unlink(m_path);
    }
    m_system.Close(m_fd);
    m_fd = -1;
}

void ReportLockNotTaken(const std::string& self, const InstanceLock& lock)
{
    WriteErrorLine(Escaped(self) + ": cannot take the lock " + Escaped(lock.path()) + ": " +
                   Escaped(lock.failure()));
}
