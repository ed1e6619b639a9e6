// The process table: a snapshot of /proc, one reader of its stat lines, and
// the lookup of a process by name.
// Plain C++ and POSIX; nothing here depends on the application framework.
#ifndef WDOG_PROC_PROCESS_TABLE_H
#define WDOG_PROC_PROCESS_TABLE_H

#include <cstddef>
#include <cstdint>
#include <map>

// One process as /proc reports it.
struct ProcessEntry {
    std::int64_t pid = 0;
    // The name as the kernel shows it in parentheses in /proc/<pid>/stat,
    // cut at the first white space or ')' ("my tool" is stored as "my");
    // NUL-terminated.
    char name[512] = {};
    // The rest comes from the stat line, which a read takes only for the
    // processes it was asked about (see StatLines): for every other entry
    // they stay '\0' and 0.
    // The state letter that follows the name ('R', 'S', 'Z', ...).
    char state = '\0';
    // The thread count (field 20).
    std::int64_t threads = 0;
    // The parent's pid (field 4).
    std::int64_t ppid = 0;
    // When it started, in clock ticks after boot (field 22): with the pid it
    // tells the process from any later one under the same pid.
    std::uint64_t startTime = 0;
    // Whether the caller may send it a signal (kill(pid, 0) succeeds); set
    // by MarkSignalable for the processes of a name, false for every other.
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

// Reads one stat line ("<pid> (<name>) <state> <ppid> ...") into entry: its
// pid, name (in its stored form), state, thread count, parent and start
// time. The name may itself hold ") ", so the fields after it start behind
// the last ')' of the line. False when the line is no stat line.
bool ParseStatLine(const char* line, ProcessEntry& entry);

// Reads the stat line of the process pid from the process directory at root
// ("/proc", or a directory laid out like it) into entry. 0, or an errno
// value: ENOENT (or ESRCH) when the process has gone.
int ReadStatOf(const char* root, std::int64_t pid, ProcessEntry& entry);

// Whether now, a later read of the stat line of then's pid, still shows the
// process then was: the same start time (a pid reused by a later process
// shows another) and still running (a zombie has ended). The one test of
// "still this process" for the kept lookup and the kill alike; a change of
// name alone leaves the process what it was.
bool StillThisProcess(const ProcessEntry& then, const ProcessEntry& now);

// Which processes a table read reads the whole stat line of; every other
// entry gets its pid and name only, from the cheaper <pid>/comm.
struct StatLines {
    // Every process: the kill needs every parent pid.
    bool all = false;
    // Only those whose stored name equals this one (none when null).
    const char* ofName = nullptr;
};

// Replaces the table's content with every process readable under /proc, its
// pid and name. When selfName is not null, the caller's own name is copied
// into it (at most selfNameSize - 1 bytes); hand it in zero-filled. No child
// is reaped: how a child ended belongs to whoever launched it.
// 0, or the errno value of the open of /proc, which then cannot be read at
// all (no descriptor or no memory left): the table is left empty.
int ReadProcessTable(ProcessTable& table, char* selfName, std::size_t selfNameSize);

// The same over the process directory at root, with the stat lines asked for.
int ReadTableAt(const char* root, StatLines stat, ProcessTable& table, char* selfName,
                std::size_t selfNameSize);

// Notes for each process of the name in the table whether the caller may
// signal it (kill(pid, 0) succeeds): root may signal every process, any
// other user only its own. One that has gone meanwhile leaves the table.
void MarkSignalable(const char* name, ProcessTable& table);

// The lowest pid of the name whose process runs and may be signalled, or 0
// when there is none or when it is self: a zombie has ended, and a process
// the caller may not signal is another user's, and neither is a sign of life.
// The table must hold the stat lines of the name, marked (MarkSignalable).
std::int64_t FirstSighting(const ProcessTable& table, const char* name, std::int64_t self);

// Looks for a process of name (the caller's own name when null) in a fresh
// read of /proc: found is its FirstSighting. 0, or the read's errno value,
// when nothing is known and found is 0.
int FindProcess(const char* name, std::int64_t& found);

// Makes the caller the child subreaper (prctl PR_SET_CHILD_SUBREAPER): every
// process that a child of its forked, and that outlives its own parent, is
// handed to the caller rather than to init, so that all a launched program
// started stays among the caller's descendants. 0 or an errno value.
int BecomeChildSubreaper();

#endif
