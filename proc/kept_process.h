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

// Find mode for name, as FindProcess(name, FindMode::find) concludes it:
// while the kept process still bears the name, runs (a zombie with one
// thread has ended), started at the same time and may be signalled, it is
// the sighting and nothing else of /proc is read. Otherwise the whole table
// is read, and the process found there (if any) is kept for the next call.
// Returns a pid of the name that counts as a sighting, 0 when there is none.
// A null name (the caller's own) is looked up in full and never kept.
std::int64_t FindWatchedKept(const char* name, KeptProcess& kept);

// The machinery behind FindWatchedKept, for it and for the tests.
namespace kept_process_detail {

// Whether the caller may send a signal to the process pid, whose directory
// is <root>/<pid>.
using MaySignal = bool (*)(const char* root, std::int64_t pid);

// The full read's conclusion for name over the process directory at root.
using FullRead = std::int64_t (*)(const char* root, const char* name);

// What a lookup runs over: /proc and the live checks, or a directory laid
// out like /proc with checks of the test's.
struct KeptLookup {
    const char* root;
    FullRead fullRead;
    MaySignal maySignal;
};

// The live signal check, as the full read makes it: kill(pid, 0) succeeds.
bool MaySignalLive(const char* root, std::int64_t pid);

// Whether the process pid under root is a sighting of name: its stat line
// shows the name in stored form and a running state, and it may be
// signalled. Its start time goes to startTime.
bool IsSighting(const KeptLookup& lookup, std::int64_t pid, const char* name,
                std::uint64_t& startTime);

// FindWatchedKept over lookup.
std::int64_t FindKeptAt(const KeptLookup& lookup, const char* name, KeptProcess& kept);

}  // namespace kept_process_detail

#endif
