// The children a process launched, held until they are reaped, so that their
// ends can be awaited and collected the moment they come.
// Plain C++ and POSIX; nothing here depends on the application framework.
#ifndef WDOG_PROC_LAUNCHED_CHILDREN_H
#define WDOG_PROC_LAUNCHED_CHILDREN_H

#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t is POSIX

#include <cstdint>
#include <vector>

// How a launched child ended.
struct ChildEnd {
    std::int64_t pid = 0;
    int status = 0;  // as waitpid gives it
};

// A child is held by its pid, which cannot change hands before the child is
// reaped. Ends are awaited through one signalfd for SIGCHLD, made once, so
// that the descriptors the caller holds stay the same however many children
// come and go. SIGCHLD is blocked in the thread that makes the object (the
// only one that may receive it: any other thread must block it too) for the
// object's lifetime; a child started with an empty signal mask is not
// affected.
class LaunchedChildren {
public:
    // useSignalfd false waits as where no signalfd can be made: it looks for
    // a held child's end every 100 ms.
    explicit LaunchedChildren(bool useSignalfd = true);
    LaunchedChildren(const LaunchedChildren&) = delete;
    LaunchedChildren& operator=(const LaunchedChildren&) = delete;
    ~LaunchedChildren();

    // Holds the child pid from now on.
    void Add(std::int64_t pid);

    // Waits at most timeoutMs, and less when a child ends (or stops)
    // meanwhile: true then, and the child is to be reaped. Any child of
    // the caller counts, held or not.
    [[nodiscard]] bool AwaitAnyEnd(int timeoutMs) const;

    // Collects every child of the caller that has ended, without waiting:
    // the held ones, and any other (what a child subreaper adopted). Returns
    // how each held one ended; the others go silently.
    std::vector<ChildEnd> Reap();

    // Whether no child is held.
    [[nodiscard]] bool Empty() const
    {
        return m_held.empty();
    }

    // The pids held, in the order of their launch.
    [[nodiscard]] std::vector<std::int64_t> Pids() const;

private:
    [[nodiscard]] bool AnyHeldEnded() const;

    // -1 when none could be made.
    int m_signalfd = -1;
    sigset_t m_previousMask{};
    std::vector<std::int64_t> m_held;
};

#endif
