#include "proc/kept_process.h"

#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill is POSIX, not in <csignal>

#include <cstring>

#include "proc/process_table.h"

namespace {

// Whether the process pid under root is, by one read of its stat line, a
// sighting of name: it bears the name in stored form, runs, and may be
// signalled. What the line shows goes to now.
bool IsSighting(const kept_process_detail::KeptLookup& lookup, std::int64_t pid, const char* name,
                ProcessEntry& now)
{
    return ReadStatOf(lookup.root, pid, now) == 0 && now.IsRunning() &&
           std::strcmp(now.name, name) == 0 && lookup.maySignal(lookup.root, pid);
}

// Keeps the process pid of name that a full read found, when it is still a
// sighting when its stat line is read again: in between it may have ended.
void Keep(const kept_process_detail::KeptLookup& lookup, std::int64_t pid, const char* name,
          KeptProcess& kept)
{
    ProcessEntry now;
    if (IsSighting(lookup, pid, name, now)) {
        kept.pid = pid;
        kept.startTime = now.startTime;
    }
}

int FullReadLive(const char* /*root*/, const char* name, std::int64_t& found)
{
    return FindProcess(name, found);
}

}  // namespace

bool kept_process_detail::MaySignalLive(const char* /*root*/, std::int64_t pid)
{
    return kill(static_cast<pid_t>(pid), 0) == 0;
}

int kept_process_detail::FindKeptAt(const KeptLookup& lookup, const char* name, KeptProcess& kept,
                                    std::int64_t& found)
{
    found = 0;
    if (name == nullptr) {
        // The caller's own name: nothing to keep.
        return lookup.fullRead(lookup.root, name, found);
    }
    if (kept.pid != 0) {
        ProcessEntry then;
        then.pid = kept.pid;
        then.startTime = kept.startTime;
        ProcessEntry now;
        // A pid reused by a later process of the same name shows another
        // start time. The signal check after the read races with such a
        // reuse exactly as the full read's kill(pid, 0) does.
        if (IsSighting(lookup, kept.pid, name, now) && StillThisProcess(then, now)) {
            found = kept.pid;
            return 0;
        }
        kept = KeptProcess{};
    }
    // The full read's answer stands; what it found is only kept. Its pid is
    // the lowest of the name and not the caller's, so as long as it runs the
    // caller cannot become the lowest one: only the caller's own threads
    // could give it the name.
    const int error = lookup.fullRead(lookup.root, name, found);
    if (error == 0 && found != 0) {
        Keep(lookup, found, name, kept);
    }
    return error;
}

int FindWatchedKept(const char* name, KeptProcess& kept, std::int64_t& found)
{
    const kept_process_detail::KeptLookup live{"/proc", FullReadLive,
                                               kept_process_detail::MaySignalLive};
    return kept_process_detail::FindKeptAt(live, name, kept, found);
}
