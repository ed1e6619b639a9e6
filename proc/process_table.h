// The process table: a snapshot of /proc, and lookup and termination by name.
// Plain C++ and POSIX; nothing here depends on the application framework.
#ifndef WDOG_PROC_PROCESS_TABLE_H
#define WDOG_PROC_PROCESS_TABLE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// One process as /proc reports it.
struct ProcessEntry {
    std::int64_t pid = 0;
    // The name as the kernel shows it in parentheses in /proc/<pid>/stat,
    // cut at the first white space or ')' ("my tool" is stored as "my");
    // NUL-terminated.
    char name[512] = {};
    // The state letter that follows the name ('R', 'S', 'Z', ...) and the
    // thread count of the same stat line. Only a lookup needs them, so they
    // are read for the processes of the looked-up name alone: '\0' and 0
    // for every other entry.
    char state = '\0';
    std::int64_t threads = 0;
    // Whether the caller may send it a signal (kill(pid, 0) succeeds); only
    // such a process is a sign of life or a target of a kill. Read with the
    // state, and false for every other entry.
    bool signalable = false;

    // False for a process that has ended but is still in /proc: a zombie
    // whose parent has not reaped it (yet), or one on its way out. Such a
    // process is no sign of life, and killing it does nothing. A process
    // whose main thread has ended shows 'Z' as well while its other threads
    // run on; that program is alive, and only its thread count tells.
    [[nodiscard]] bool IsRunning() const
    {
        return state != 'X' && !(state == 'Z' && threads < 2);
    }
};

// Processes keyed by pid; iteration runs in ascending pid order.
using ProcessTable = std::map<std::int64_t, ProcessEntry>;

// What FindProcess does with the processes it matches. Only kill selects
// termination; any other value behaves as find.
enum class FindMode : int { find = 0, kill = 1 };

// Replaces the table's content with every process readable under /proc, its
// pid and name, and returns the caller's own pid. Reaps at most one exited
// child on the way. When selfName is not null, the caller's own name is
// copied into it (at most selfNameSize - 1 bytes); hand it in zero-filled.
// Ends the process with status 1 when /proc cannot be opened.
std::int64_t ReadProcessTable(ProcessTable& table, char* selfName, std::size_t selfNameSize);

// Only running processes that the caller may signal count: zombies, and for
// a caller other than root the processes of other users, are neither found
// nor killed. A root caller counts every process.
// Find mode: the lowest pid whose name equals `name`, or 0 when there is none
// or when that lowest match is the caller itself.
// Kill mode: stops (SIGSTOP) every other process of that name, so that none
// forks or replaces another meanwhile, then sends SIGKILL to each in
// ascending pid order, awaiting each one (at most 30 s) before the next; then
// looks again and does the same with any process of the name that was not
// there before (one forked between the look and the stop), up to five
// passes in all. Each process is taken by a pidfd and its name checked after,
// so a pid reused by another program is never signalled. Returns the highest
// pid a kill was delivered to (0 when none was).
// A null name means the caller's own name.
std::int64_t FindProcess(const char* name, FindMode mode);

// The machinery behind both, for them and for the tests.
namespace process_table_detail {

// ReadProcessTable over the process directory at root ("/proc" for
// ReadProcessTable itself; a directory laid out like it for the tests), and
// with the state and thread count of each process whose stored name equals
// stateOf (of none when it is null). stateOf may be selfName: it is compared
// only once the own name has been copied.
std::int64_t ReadTableAt(const char* root, const char* stateOf, ProcessTable& table, char* selfName,
                         std::size_t selfNameSize);

// Reads one stat line ("<pid> (<name>) <state> ...") into entry's name (in
// its stored form), state and thread count, and its start time (clock ticks
// after boot), which tells a process from a later one under the same pid.
// False when the line is no stat line.
bool ParseStatLine(const char* line, ProcessEntry& entry, std::int64_t& startTime);

// What the lookup and the kill need of the processes of a machine: the live
// one (/proc, pidfds) or a simulated one. Every call returns at once but
// AwaitEnd.
class ProcessSystem {
public:
    ProcessSystem() = default;
    ProcessSystem(const ProcessSystem&) = delete;
    ProcessSystem& operator=(const ProcessSystem&) = delete;
    virtual ~ProcessSystem() = default;

    // Fills table with every process, and for those whose stored name
    // equals name their state, thread count and whether the caller may
    // signal them; reaps at most one exited child. Returns the caller's pid.
    virtual std::int64_t Read(const char* name, ProcessTable& table) = 0;
    // A handle on the process pid for as long as it is held, checked after
    // it was taken to still bear name and run: a pid reused in between by
    // another program is never taken. -1 when it has gone, bears another
    // name or is a zombie.
    virtual int Take(std::int64_t pid, const char* name) = 0;
    // Sends signal through a handle; 0 or an errno value.
    virtual int Signal(int handle, int signal) = 0;
    // Waits at most timeoutMs for the process to end; true when it has.
    virtual bool AwaitEnd(int handle, int timeoutMs) = 0;
    virtual void Release(int handle) = 0;
};

// The machine this process runs on: /proc for the tables, and a pidfd for
// each process taken, so that a signal reaches the process that was checked
// and the wait ends the moment it has gone. Where the kernel has no pidfds
// (ENOSYS), or none can be opened, a handle stands for the bare pid, each
// signal goes out by kill() only while a fresh table still shows the process
// under its name, and the wait checks a table once a second.
class LiveProcessSystem final : public ProcessSystem {
public:
    // usePidfds false takes the fallback path from the start. reap false
    // leaves every exited child to the caller: a kill needs no reap, since a
    // zombie is neither taken nor awaited, and a caller that launched the
    // program may want to collect how it ended.
    explicit LiveProcessSystem(bool usePidfds = true, bool reap = true)
        : m_usePidfds(usePidfds), m_reap(reap)
    {
    }
    ~LiveProcessSystem() override;

    std::int64_t Read(const char* name, ProcessTable& table) override;
    int Take(std::int64_t pid, const char* name) override;
    int Signal(int handle, int signal) override;
    bool AwaitEnd(int handle, int timeoutMs) override;
    void Release(int handle) override;

private:
    // A process taken: its pidfd (-1 on the fallback path), pid and name.
    struct Taken {
        int pidfd = -1;
        std::int64_t pid = 0;
        char name[512] = {};
        bool inUse = false;
    };
    bool m_usePidfds;
    bool m_reap;
    // Handles are indices into this list.
    std::vector<Taken> m_taken;
};

// Kill mode over a system: freezes every process of the name that may be
// signalled (SIGSTOP), then kills and awaits each, pass after pass over a
// fresh read for what was born meanwhile. Appends every pid a kill was
// delivered to, in order, to signalled when it is not null. Returns the
// highest of them, 0 when none. name must not be null (nothing is done).
std::int64_t KillAllOf(ProcessSystem& system, const char* name,
                       std::vector<std::int64_t>* signalled);

// Kill mode over the live system, as FindProcess(name, FindMode::kill) runs
// it, with the pids a kill was delivered to, in order, when signalled is not
// null. With reap false no exited child is collected on the way.
std::int64_t KillProcesses(const char* name, std::vector<std::int64_t>* signalled,
                           bool reap = true);

// Find mode over a read table: the lowest pid of the name that runs and may
// be signalled, or 0 when there is none or when it is self.
std::int64_t FirstSighting(const ProcessTable& table, const char* name, std::int64_t self);

}  // namespace process_table_detail

#endif
