// The children a process launched, each held by a pidfd until it is reaped,
// so that their ends can be awaited and collected the moment they come.
// Plain C++ and POSIX; nothing here depends on the application framework.
#ifndef WDOG_PROC_LAUNCHED_CHILDREN_H
#define WDOG_PROC_LAUNCHED_CHILDREN_H

#include <cstdint>
#include <vector>

// How a launched child ended.
struct ChildEnd {
    std::int64_t pid = 0;
    int status = 0;  // as waitpid gives it
};

class LaunchedChildren {
public:
    // usePidfds false holds every child by its pid alone, as where the
    // kernel has no pidfds.
    explicit LaunchedChildren(bool usePidfds = true) : m_usePidfds(usePidfds) {}
    LaunchedChildren(const LaunchedChildren&) = delete;
    LaunchedChildren& operator=(const LaunchedChildren&) = delete;
    ~LaunchedChildren();

    // Holds the child pid from now on. Its pid cannot change hands before
    // it is reaped, so the pidfd opened here is its own; where none can be
    // opened (no pidfds, no descriptor left) it is held by its pid alone.
    void Add(std::int64_t pid);

    // Waits at most timeoutMs, and less when a held child ends meanwhile;
    // true when one has ended (it is then to be reaped). Without a pidfd a
    // child's end is looked for every 100 ms.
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
    struct Held {
        std::int64_t pid = 0;
        int pidfd = -1;
    };
    bool m_usePidfds;
    std::vector<Held> m_held;
};

#endif
