#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "app/narrow.h"
#include "app/standard_streams.h"

// How the framework's checker works, and what the code below is built on
// (tests/instance_lock_test.cpp pins it): it creates the file with O_EXCL,
// then takes a POSIX write lock on the whole file, then writes its pid and a
// NUL, and holds the lock until it goes. On a file that already exists it
// reads the pid and calls any live process the other instance; on a file
// whose pid is dead it removes the file and creates it anew, which is racy
// among several starters (one may remove another's fresh file); on a file
// without a pid it takes no lock yet says no other instance runs. So the
// checker is only let at the file when it is absent or held by the process
// it names, and its answer is confirmed afterwards.

namespace {

// Rounds of looking at the lock file, and the pause after a round that found
// it in passing: about two seconds in all, longer than kFreshSeconds.
constexpr int kAttempts = 100;
constexpr unsigned long kPauseMs = 20;
// A creator's file is empty and unlocked between its creation and its lock.
// An empty unlocked file younger than this may be such a creator's; an older
// one was left behind.
constexpr double kFreshSeconds = 1.0;

// The lock file as seen from outside.
enum class FileState {
    absent,
    heldByWatchdog,  // locked by the very process whose pid it holds
    inPassing,       // being created, cleared or taken over: look again shortly
    cleared,         // it was stale, and has been removed
    unusable,        // it cannot serve as the lock
};

struct Finding {
    FileState state;
    std::string reason;  // for inPassing and unusable
};

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

bool SameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Why a file cannot be the lock whatever its content; "" when it can. These
// are the checker's own conditions: it refuses such a file too.
std::string ShapeRefusal(const struct stat& info)
{
    if (!S_ISREG(info.st_mode)) {
        return "it is not a regular file";
    }
    if (info.st_uid != getuid()) {
        return "it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    }
    const unsigned permissions = info.st_mode & 07777U;
    if (permissions != 0600U) {
        char text[64];
        std::snprintf(text, sizeof text, "its permissions are %04o, not 0600", permissions);
        return text;
    }
    return "";
}

// The pid the file names, as the checker writes it ("<pid>\0"); 0 when it
// names none.
pid_t NamedPid(int fd)
{
    char text[32] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) {
        return 0;
    }
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// The whole file, as the checker locks it.
struct flock WholeFileWriteLock()
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return lock;
}

bool IsFresh(const struct stat& info)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const double age = static_cast<double>(now.tv_sec - info.st_mtim.tv_sec) +
                       static_cast<double>(now.tv_nsec - info.st_mtim.tv_nsec) / 1e9;
    // A clock set back makes a file seem to come from the future: a moment
    // either way counts.
    return age < kFreshSeconds && age > -kFreshSeconds;
}

// Removes a file that nobody holds. Only the starter that wins the file's
// lock may remove it; every other one then sees it locked by a process that
// it does not name, and waits. A starter that opened the file before it was
// removed may win its lock later, so the file is removed only while the path
// still names it.
Finding ClearStale(int fd, const std::string& path, const struct stat& info)
{
    struct flock claim = WholeFileWriteLock();
    if (fcntl(fd, F_SETLK, &claim) != 0) {
        return {FileState::inPassing, "it is being taken over"};
    }
    struct stat named {};
    if (lstat(path.c_str(), &named) == 0 && SameFile(named, info) && unlink(path.c_str()) != 0) {
        return {FileState::unusable, "it is stale but cannot be removed: " + ErrnoText(errno)};
    }
    return {FileState::cleared, ""};
}

// Judges an open lock file by who holds it and what it holds.
Finding JudgeOpenFile(int fd, const std::string& path, const struct stat& info)
{
    struct flock holder = WholeFileWriteLock();
    if (fcntl(fd, F_GETLK, &holder) != 0) {
        return {FileState::unusable, ErrnoText(errno)};
    }
    if (holder.l_type != F_UNLCK) {
        // A watchdog names itself once it holds the lock; until then, or
        // while another starter clears a stale file, holder and name differ.
        const pid_t named = NamedPid(fd);
        if (named != 0 && named == holder.l_pid) {
            return {FileState::heldByWatchdog, ""};
        }
        return {FileState::inPassing, "process " + std::to_string(holder.l_pid) +
                                          " holds it without naming itself in it"};
    }
    if (info.st_size == 0 && IsFresh(info)) {
        return {FileState::inPassing, "it is being created"};
    }
    // Nobody holds it: whatever pid it names, no watchdog runs on it.
    return ClearStale(fd, path, info);
}

Finding ExamineLockFile(const std::string& path)
{
    struct stat seen {};
    if (lstat(path.c_str(), &seen) != 0) {
        const int error = errno;
        return error == ENOENT ? Finding{FileState::absent, ""}
                               : Finding{FileState::unusable, ErrnoText(error)};
    }
    std::string refusal = ShapeRefusal(seen);
    if (!refusal.empty()) {
        return {FileState::unusable, std::move(refusal)};
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return error == ENOENT ? Finding{FileState::inPassing, "it keeps changing"}
                               : Finding{FileState::unusable, ErrnoText(error)};
    }
    struct stat opened {};
    Finding finding = fstat(fd, &opened) == 0 && SameFile(opened, seen)
                          ? JudgeOpenFile(fd, path, opened)
                          : Finding{FileState::inPassing, "it keeps changing"};
    close(fd);
    return finding;
}

// Whether this process holds a write lock on the whole of the file that the
// path names. /proc/locks tells without opening the file: opening and
// closing it here would drop the lock, which belongs to the process, not to
// the checker's descriptor.
bool HoldsLockOn(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return false;
    }
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: POSIX  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF";
        // a process waiting for a lock has "->" before its type.
        std::istringstream words(line);
        std::string number;
        std::string type;
        std::string kind;
        std::string access;
        long pid = 0;
        std::string where;
        std::string start;
        std::string end;
        words >> number >> type >> kind >> access >> pid >> where >> start >> end;
        if (type == "POSIX" && access == "WRITE" && pid == getpid() && where == file &&
            start == "0" && end == "EOF") {
            return true;
        }
    }
    return false;
}

// Why no file can be created in the directory, "" when one can: an unnamed
// file tells without leaving anything behind.
std::string DirectoryRefusal(const std::string& directory)
{
    const int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return "";
    }
    const int error = errno;
    // A file system without unnamed files says nothing about named ones.
    return error == EOPNOTSUPP || error == EISDIR ? "" : ErrnoText(error);
}

// The path the checker makes of its directory and name.
std::string LockPath(const wxString& directory, const wxString& name)
{
    std::string path = Narrow(directory);
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path + Narrow(name);
}

}  // namespace

wxString InstanceLockName(const wxString& appName)
{
    // Users without a name in the password database (containers under an
    // arbitrary uid) would otherwise all share one lock.
    wxString user = wxGetUserId();
    if (user.empty()) {
        user << static_cast<unsigned long>(getuid());
    }
    return appName + user;
}

InstanceLock::InstanceLock(const wxString& name, const wxString& directory)
    : m_name(name), m_directory(directory), m_path(LockPath(directory, name))
{
}

LockOutcome InstanceLock::Take()
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (const std::optional<LockOutcome> outcome = Attempt()) {
            return *outcome;
        }
    }
    // m_failure holds what the last round found.
    return LockOutcome::cannotTake;
}

std::optional<LockOutcome> InstanceLock::Attempt()
{
    const Finding before = ExamineLockFile(m_path);
    switch (before.state) {
        case FileState::unusable:
            m_failure = before.reason;
            return LockOutcome::cannotTake;
        case FileState::inPassing:
            m_failure = before.reason;
            wxMilliSleep(kPauseMs);
            return std::nullopt;
        case FileState::cleared:
            m_failure = "stale lock files keep coming back";
            return std::nullopt;
        case FileState::absent:
        case FileState::heldByWatchdog:
            break;
    }
    // The checker's complaints would come before ours and say less; and a
    // file caught in passing is no error, only a reason to look again.
    const wxLogNull quiet;
    m_checker.emplace();
    m_checker->Create(m_name, m_directory);
    if (m_checker->IsAnotherRunning()) {
        // It holds nothing then, so looking at the file cannot drop a lock
        // of ours.
        m_checker.reset();
        if (ExamineLockFile(m_path).state == FileState::heldByWatchdog) {
            return LockOutcome::anotherRuns;
        }
        m_failure = "it keeps changing";
        return std::nullopt;
    }
    if (HoldsLockOn(m_path)) {
        return LockOutcome::acquired;
    }
    m_checker.reset();
    return ExplainNoLock();
}

std::optional<LockOutcome> InstanceLock::ExplainNoLock()
{
    const Finding after = ExamineLockFile(m_path);
    if (after.state == FileState::unusable) {
        m_failure = after.reason;
        return LockOutcome::cannotTake;
    }
    if (after.state == FileState::absent) {
        const std::string refusal = DirectoryRefusal(Narrow(m_directory));
        if (!refusal.empty()) {
            m_failure = refusal;
            return LockOutcome::cannotTake;
        }
    }
    m_failure = after.state == FileState::inPassing ? after.reason
                                                    : "the lock taken does not show in /proc/locks";
    wxMilliSleep(kPauseMs);
    return std::nullopt;
}

void ReportLockNotTaken(const std::string& self, const InstanceLock& lock)
{
    WriteErrorLine(self + ": cannot take the lock " + lock.path() + ": " + lock.failure());
}
