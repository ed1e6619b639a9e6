#include "app/instance_lock.h"

#include <fcntl.h>
#include <unistd.h>
#include <wx/utils.h>

#include <cerrno>
#include <cstring>

#include "app/narrow.h"
#include "app/standard_streams.h"
#include "proc/monotonic_clock.h"

// Whoever wins the lock owns the file, and a lock dies with its holder: a
// file left by a killed watchdog is simply taken, whatever it holds, and no
// guess about its age or its pid is needed. A file is removed only by the
// holder of its lock, so that it is never taken from under a live watchdog.
// Only a file that is the lock file and nothing else is ever written: one
// that is the user's own, regular, and has no other name.

namespace {

// The checker refuses a lock file of any other mode.
constexpr mode_t kLockMode = 0600;

bool SameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Why a file cannot be the lock whatever it holds; "" when it can. Any user
// may create files in /dev/shm: a file of another's would let that user
// hold the lock, or read and write what the holder writes.
std::string Refusal(const struct stat& info)
{
    if (!S_ISREG(info.st_mode)) {
        return "it is not a regular file";
    }
    if (info.st_uid != geteuid()) {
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

// Opens the file at path as a lock file, creating it when absent; the
// descriptor, or -1 with errno set. No link is followed: another user's link
// would lead to a file of that user's choosing. A FIFO does not make the open
// wait.
int OpenLockFile(const std::string& path)
{
    return open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockMode);
}

// Gives a leftover lock file that its owner may not open for reading and
// writing (mode 0400, 0000 or 0200, which only root opens all the same) the
// lock file's mode, as its owner always may; whether it did. Only a file that
// could be the lock file is changed, and one that lacks no right of the
// lock's mode: a held lock file has that mode already, and a lock does not
// depend on the mode anyway. The file is pinned by an O_PATH descriptor, so
// that the checks and the change concern one and the same file; a chmod by
// path, even fchmodat with AT_SYMLINK_NOFOLLOW, could meet a file put there
// after the checks (a hard link to another file of the user's). fchmod
// refuses an O_PATH descriptor, so the change goes through its entry in
// /proc/self/fd, which leads to that very file whatever the path names now.
bool MakeLeftoverOpenable(const std::string& path)
{
    const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    const bool leftover =
        fstat(fd, &info) == 0 && Refusal(info).empty() && (info.st_mode & kLockMode) != kLockMode;
    const bool changed =
        leftover && chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), kLockMode) == 0;
    close(fd);
    return changed;
}

// Why the file at path could not be opened: what lies there when that
// refuses it (a link or another user's file may be what kept it closed),
// else the system's reason.
std::string OpenFailure(const std::string& path, int error)
{
    struct stat seen {};
    if (lstat(path.c_str(), &seen) == 0) {
        std::string refusal = Refusal(seen);
        if (!refusal.empty()) {
            return refusal;
        }
    }
    return std::strerror(error);
}

// Takes the checker's lock, a write lock on the whole file, without waiting;
// 0, or why not.
int LockWhole(int fd)
{
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &whole) == 0 ? 0 : errno;
}

// Makes the held file what the checker expects of a running instance. The
// pid is written over the old content before the rest is cut off, not into
// an emptied file: a checker that reads a file without a pid takes it for
// no instance at all.
bool Claim(int fd)
{
    const std::string content = std::to_string(getpid()) + '\0';
    return fchmod(fd, kLockMode) == 0 &&
           pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()) &&
           ftruncate(fd, static_cast<off_t>(content.size())) == 0;
}

}  // namespace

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

InstanceLock::~InstanceLock()
{
    Release();
}

bool InstanceLock::OpenCandidate(int& fd, struct stat& opened)
{
    fd = OpenLockFile(m_path);
    int error = fd < 0 ? errno : 0;
    if (error == EACCES && MakeLeftoverOpenable(m_path)) {
        fd = OpenLockFile(m_path);
        error = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
        m_failure = OpenFailure(m_path, error);
        return false;
    }
    m_failure = fstat(fd, &opened) == 0 ? Refusal(opened) : std::strerror(errno);
    if (!m_failure.empty()) {
        close(fd);
        return false;
    }
    return true;
}

LockOutcome InstanceLock::Take()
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
            close(m_fd);
            m_fd = -1;
            m_held = {};
        }
        if (const int error = LockWhole(fd); error != 0) {
            close(fd);
            if (error == EAGAIN || error == EACCES) {
                return LockOutcome::anotherRuns;
            }
            m_failure = std::strerror(error);
            return LockOutcome::cannotTake;
        }
        // Its last holder may have removed it between the open and the lock:
        // then it is no lock file any more, and the one now at the path, if
        // any, is to be taken.
        struct stat named {};
        if (lstat(m_path.c_str(), &named) != 0 || !SameFile(named, opened)) {
            close(fd);
            continue;
        }
        if (!Claim(fd)) {
            // As its holder this process may remove it, and leaves no empty
            // file behind; a lock held before stays.
            m_failure = std::strerror(errno);
            unlink(m_path.c_str());
            close(fd);
            return LockOutcome::cannotTake;
        }
        if (m_fd >= 0) {
            close(m_fd);  // the file held before, no longer at the path
        }
        m_fd = fd;
        m_held = opened;
        m_lastLookMs = MonotonicNowMs();
        return LockOutcome::acquired;
    }
}

LockOutcome InstanceLock::Keep()
{
    const std::int64_t now = MonotonicNowMs();
    const bool paused = now - m_lastLookMs > m_lookGapMs;
    m_lastLookMs = now;
    struct stat named {};
    if (m_fd >= 0 && lstat(m_path.c_str(), &named) == 0 && SameFile(named, m_held)) {
        return LockOutcome::acquired;
    }
    // Whether another watchdog held the lock meanwhile cannot be known: its
    // file is gone with it when it left.
    if (paused) {
        return LockOutcome::lost;
    }
    return Take();
}

void InstanceLock::Release()
{
    if (m_fd < 0) {
        return;
    }
    // A file at the path that is not the held one belongs to a watchdog that
    // took over. The file goes before the lock does: a starter that opened
    // it meanwhile then finds, once it wins the lock, that it was removed.
    struct stat named {};
    if (lstat(m_path.c_str(), &named) == 0 && SameFile(named, m_held)) {
        unlink(m_path.c_str());
    }
    close(m_fd);
    m_fd = -1;
}

void ReportLockNotTaken(const std::string& self, const InstanceLock& lock)
{
    WriteErrorLine(self + ": cannot take the lock " + lock.path() + ": " + lock.failure());
}
