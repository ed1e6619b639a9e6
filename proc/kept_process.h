// The process a lookup found, kept so that the next lookup of the same name
// can check that one process through its own /proc entry instead of reading
// the whole of /proc: a healthy cycle then costs the same on a machine of
// seventy processes and on one of twenty thousand.
// Plain C++ and POSIX; nothing here depends on the application framework.
#ifndef WDOG_PROC_KEPT_PROCESS_H
#define WDOG_PROC_KEPT_PROCESS_H

#include <cstdint>

// The process a find-mode lookup of one name saw last, owned by whoever
// makes the lookups of that name; none while pid is 0. No descriptor is held
// between lookups: the watchdog's open descriptors stay the same whether a
// process is kept or not, and the start time tells the process from a later
// one under the same pid.
struct KeptProcess {
    std::int64_t pid = 0;
    // When it started, in clock ticks after boot (field 22 of the stat line).
    std::uint64_t startTime = 0;
};

// Looks for a process of name as FindProcess does: while the kept process
// is still the process that was kept (StillThisProcess), bears the name and
// may be signalled, it is the sighting and nothing else of /proc is read.
// Otherwise the whole table is read, and the process found there (if any)
// is kept for the next call. found is a pid of the name that counts as a
// sighting, 0 when there is none. 0, or the errno value of a table read
// that could not be made: then nothing is known and found is 0.
// A null name (the caller's own) is looked up in full and never kept.
int FindWatchedKept(const char* name, KeptProcess& kept, std::int64_t& found);

// The machinery behind FindWatchedKept, for it and for the tests.
namespace kept_process_detail {

// Whether the caller may send a signal to the process pid, whose directory
// is <root>/<pid>.
using MaySignal = bool (*)(const char* root, std::int64_t pid);

// The full read's conclusion for name over the process directory at root,
// as FindProcess gives it.
using FullRead = int (*)(const char* root, const char* name, std::int64_t& found);

// What a lookup runs over: /proc and the live checks, or a directory laid
// out like /proc with checks of the test's.
struct KeptLookup {
    const char* root;
    FullRead fullRead;
    MaySignal maySignal;
};

// The live signal check, as the full read makes it: kill(pid, 0) succeeds.
bool MaySignalLive(const char* root, std::int64_t pid);

// FindWatchedKept over lookup.
int FindKeptAt(const KeptLookup& lookup, const char* name, KeptProcess& kept, std::int64_t& found);

}  // namespace kept_process_detail

#endif
