// The watchdog's single-instance lock: one per user and executable name. The
// framework's checker creates the lock file and holds it with a POSIX record
// lock; this module makes sure that a lock file nobody holds any more does not
// keep supervision away, that the checker's answer is true, and that a lock
// that cannot be taken is said so instead of being ignored.
#ifndef WDOG_APP_INSTANCE_LOCK_H
#define WDOG_APP_INSTANCE_LOCK_H

#include <wx/defs.h>  // the feature switches the next header tests
#include <wx/snglinst.h>
#include <wx/string.h>

#include <optional>
#include <string>

// What came of taking the lock.
enum class LockOutcome {
    acquired,     // this process holds it
    anotherRuns,  // a running watchdog holds it
    cannotTake,   // it cannot be taken; InstanceLock::failure() says why
};

// The lock's name: the application name followed by the user's login name,
// or by the numeric user id when the user has no name.
wxString InstanceLockName(const wxString& appName);

// The lock file named name in directory; held from a successful Take until
// the object goes.
class InstanceLock {
public:
    InstanceLock(const wxString& name, const wxString& directory);

    LockOutcome Take();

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
    // One round: clears a stale file, lets the checker answer and confirms
    // it; nothing when the file was in passing and the round must be tried
    // again.
    std::optional<LockOutcome> Attempt();
    // After the checker took no lock: whether that is for good.
    std::optional<LockOutcome> ExplainNoLock();

    wxString m_name;
    wxString m_directory;
    std::string m_path;
    std::string m_failure;
    std::optional<wxSingleInstanceChecker> m_checker;
};

// Says on standard error, as self, that the lock could not be taken and why.
void ReportLockNotTaken(const std::string& self, const InstanceLock& lock);

#endif
