// What the kill needs of the processes of a machine: the live one (/proc and
// pidfds) or a simulated one.
// Plain C++ and POSIX; nothing here depends on the application framework.
#ifndef WDOG_PROC_PROCESS_SYSTEM_H
#define WDOG_PROC_PROCESS_SYSTEM_H

#include <cstdint>
#include <vector>

#include "proc/process_table.h"

// Every call returns at once but AwaitEnds, which waits at most the time it
// is given.
class ProcessSystem {
public:
    ProcessSystem() = default;
    ProcessSystem(const ProcessSystem&) = delete;
    ProcessSystem& operator=(const ProcessSystem&) = delete;
    virtual ~ProcessSystem() = default;

    // The caller's own pid: never a target, and the root of its descendants.
    virtual std::int64_t SelfPid() = 0;
    // Fills table with every process and its whole stat line, and for those
    // whose stored name equals name whether the caller may signal them.
    // Reaps nothing. 0 or an errno value (the table is then empty).
    virtual int Read(const char* name, ProcessTable& table) = 0;
    // A handle on the process seen in a read, for as long as it is held,
    // checked after it was taken to be still that process (StillThisProcess):
    // a pid reused in between by another process is never taken. -1 when
    // the process has ended or gone.
    virtual int Take(const ProcessEntry& seen) = 0;
    // Sends signal through a handle; 0 or an errno value.
    virtual int Signal(int handle, int signal) = 0;
    // Waits at most timeoutMs for every process behind handles to end, all
    // together, and returns the handles whose processes have ended by then.
    virtual std::vector<int> AwaitEnds(const std::vector<int>& handles, int timeoutMs) = 0;
    virtual void Release(int handle) = 0;
};

// The machine this process runs on: /proc for the tables, and a pidfd for
// each process taken, so that a signal reaches the process that was checked
// and a wait ends the moment it has gone. Where the kernel has no pidfds
// (ENOSYS), a handle stands for the process as read (pid and start time),
// each signal goes out by kill() only while its stat line still shows that
// process, and a wait looks at the stat lines every few milliseconds. No
// call reaps a child: a zombie has ended, and how it ended belongs to
// whoever launched it.
class LiveProcessSystem final : public ProcessSystem {
public:
    // usePidfds false takes the fallback path from the start.
    explicit LiveProcessSystem(bool usePidfds = true) : m_usePidfds(usePidfds) {}
    ~LiveProcessSystem() override;

    std::int64_t SelfPid() override;
    int Read(const char* name, ProcessTable& table) override;
    int Take(const ProcessEntry& seen) override;
    int Signal(int handle, int signal) override;
    std::vector<int> AwaitEnds(const std::vector<int>& handles, int timeoutMs) override;
    void Release(int handle) override;

private:
    // A process taken: its pidfd (-1 on the fallback path) and the process
    // as it was read.
    struct Taken {
        int pidfd = -1;
        ProcessEntry seen;
        bool inUse = false;
    };
    [[nodiscard]] static bool Ended(const Taken& taken);
    [[nodiscard]] std::vector<int> EndedAmong(const std::vector<int>& handles) const;

    bool m_usePidfds;
    // Handles are indices into this list.
    std::vector<Taken> m_taken;
};

#endif
