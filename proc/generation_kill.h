// The kill of a generation of the watched program: every process of its name
// and every descendant of the caller, frozen first, then killed at once, and
// awaited together under the caller's deadline.
// Plain C++ and POSIX; nothing here depends on the application framework.
#ifndef WDOG_PROC_GENERATION_KILL_H
#define WDOG_PROC_GENERATION_KILL_H

#include <cstdint>
#include <vector>

#include "proc/process_system.h"

// The processes one kill reached, held (by pidfd on the live system) until
// each is seen to end or the object goes; a new Kill lets go of what the
// last one still held.
class GenerationKill {
public:
    explicit GenerationKill(ProcessSystem& system) : m_system(system) {}
    GenerationKill(const GenerationKill&) = delete;
    GenerationKill& operator=(const GenerationKill&) = delete;
    ~GenerationKill();

    // Freezes (SIGSTOP) every running process that bears name and that the
    // caller may signal, and every descendant of the caller whatever its
    // name (by the parent pids of the stat lines; a child subreaper's
    // descendants include what its children forked and left behind), but
    // never the caller itself; a null name kills the descendants alone.
    // Then reads again for what was born meanwhile (children of the frozen,
    // new processes of the name), up to five reads in all, and sends SIGKILL
    // to all of them at once. Returns at once: 0, or the errno value of a
    // first read that could not be made (then nothing is known and nothing
    // was signalled).
    int Kill(const char* name);

    // The pids a kill was delivered to by the last Kill, ascending.
    [[nodiscard]] const std::vector<std::int64_t>& Killed() const
    {
        return m_killed;
    }

    // Waits at most timeoutMs for every process the last Kill reached to
    // end, all together; true when none is left. Meant to be called in
    // short steps under a deadline of the caller's, who looks at other
    // things between the steps: a process that SIGKILL does not end (one
    // in an uninterruptible sleep) holds no more than that deadline.
    bool AwaitEnd(int timeoutMs);

private:
    void ReleaseAll();

    ProcessSystem& m_system;
    std::vector<std::int64_t> m_killed;
    // Of the processes killed, those not yet seen to end.
    std::vector<int> m_awaited;
};

#endif
