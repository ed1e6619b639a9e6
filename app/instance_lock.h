// The watchdog's single-instance lock: one per user and executable name. It
// speaks the protocol of the framework's single-instance checker, so that a
// watchdog of either kind keeps the other away: a file of mode 0600 in
// /dev/shm that holds the holder's pid and a NUL, and a POSIX write lock on
// all of it for as long as the holder runs. The lock is taken here directly,
// since the checker removes lock files by name without holding their lock,
// which no care taken around it can make safe among several starters.
#ifndef WDOG_APP_INSTANCE_LOCK_H
#define WDOG_APP_INSTANCE_LOCK_H

#include <sys/stat.h>
#include <wx/string.h>

#include <cstdint>
#include <string>
#include <utility>

// What came of taking the lock.
enum class LockOutcome {
    acquired,     // this process holds it
    anotherRuns,  // another watchdog holds it
    cannotTake,   // it cannot be taken; InstanceLock::failure() says why
    lost,         // its file went while this process did not look: it is to leave
};

// The longest pause between two looks at a held lock after which a file found
// gone or replaced is taken for lost rather than taken again. A longer pause
// means the holder did not run (stopped by SIGSTOP or a debugger), and in
// that time a newer watchdog may have taken the lock at the path and left
// again on "die", removing its file: taking the lock again would bring back
// a watchdog that was meant to be ended. A supervising watchdog looks about
// once a second (a second's sleep and a cycle's work, which a loaded machine
// may stretch by a second more), so three seconds are never reached while it
// runs, and a file removed by a clean-up of /dev/shm is taken again as
// before. A newer watchdog needs more than a second to come and go (it never
// obeys "die" in its first cycle), so only a stop of one to three seconds
// could hide one. The pause is measured on CLOCK_MONOTONIC, which stands
// still while the machine sleeps: no other process runs then either.
constexpr std::int64_t kLookGapMs = 3000;

// The lock file's path: /dev/shm/ and the application name followed by the
// user's login name, or by the numeric user id when the user has no name.
std::string InstanceLockPath(const wxString& appName);

// The lock file at a path; held from a successful Take until the object
// goes, which removes the file if the path still names it.
class InstanceLock {
public:
    explicit InstanceLock(std::string path, std::int64_t lookGapMs = kLookGapMs)
        : m_path(std::move(path)), m_lookGapMs(lookGapMs)
    {
    }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    LockOutcome Take();
    // Whether this process still holds the lock at the path, taking it again
    // when its file was removed or replaced since a look less than lookGapMs
    // ago; after a longer pause such a file is lost. Whatever keeps it from
    // taking it again (cannotTake) keeps every other watchdog from taking it
    // too, so the lock on the old file is kept meanwhile.
    LockOutcome Keep();

    [[nodiscard]] const std::string& path() const
    {
        return m_path;
    }
    // Why the lock could not be taken, for the message.
    [[nodiscard]] const std::string& failure() const
    {
        return m_failure;
    }

private:
    // Opens the file at the path into fd and opened when it can be the lock.
    bool OpenCandidate(int& fd, struct stat& opened);
    void Release();

    std::string m_path;
    std::int64_t m_lookGapMs;
    std::int64_t m_lastLookMs = 0;  // CLOCK_MONOTONIC, at the last Take or Keep
    std::string m_failure;
    int m_fd = -1;          // the file this process holds the lock of
    struct stat m_held {};  // its device and inode
};

// Says on standard error, as self, that the lock could not be taken and why.
void ReportLockNotTaken(const std::string& self, const InstanceLock& lock);

#endif
