#include "proc/kept_process.h"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill is POSIX, not in <csignal>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "proc/process_table.h"

namespace {

// What one stat line shows of a process.
struct StatFacts {
    bool bearsName = false;
    bool running = false;
    std::uint64_t startTime = 0;
};

// Reads the stat line of <root>/<pid>/stat. False when the process has
// gone (or its line is not one).
bool ReadStatFacts(const char* root, std::int64_t pid, const char* name, StatFacts& facts)
{
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%lld/stat", root, static_cast<long long>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A pid, " (", a name of at most 64 bytes and 50 numbers fit well within this.
    char line[1024];
    const ssize_t got = read(fd, line, sizeof line - 1);
    close(fd);
    if (got <= 0) {
        return false;
    }
    line[got] = '\0';
    // The stored name and the zombie rule are the table's own, so that both
    // reads judge alike.
    ProcessEntry entry;
    std::int64_t startTime = 0;
    if (!process_table_detail::ParseStatLine(line, entry, startTime)) {
        return false;
    }
    facts.bearsName = std::strcmp(entry.name, name) == 0;
    facts.running = entry.IsRunning();
    facts.startTime = static_cast<std::uint64_t>(startTime);
    return true;
}

// Keeps the process pid of name that a full read found, when it is still a
// sighting when its stat line is read again: in between it may have ended.
void Keep(const kept_process_detail::KeptLookup& lookup, std::int64_t pid, const char* name,
          KeptProcess& kept)
{
    std::uint64_t startTime = 0;
    if (kept_process_detail::IsSighting(lookup, pid, name, startTime)) {
        kept.pid = pid;
        kept.startTime = startTime;
    }
}

std::int64_t FullReadLive(const char* /*root*/, const char* name)
{
    return FindProcess(name, FindMode::find);
}

}  // namespace

bool kept_process_detail::MaySignalLive(const char* /*root*/, std::int64_t pid)
{
    return kill(static_cast<pid_t>(pid), 0) == 0;
}

bool kept_process_detail::IsSighting(const KeptLookup& lookup, std::int64_t pid, const char* name,
                                     std::uint64_t& startTime)
{
    StatFacts facts;
    if (!ReadStatFacts(lookup.root, pid, name, facts) || !facts.bearsName || !facts.running) {
        return false;
    }
    startTime = facts.startTime;
    return lookup.maySignal(lookup.root, pid);
}

std::int64_t kept_process_detail::FindKeptAt(const KeptLookup& lookup, const char* name,
                                             KeptProcess& kept)
{
    if (name == nullptr) {
        // The caller's own name: nothing to keep.
        return lookup.fullRead(lookup.root, name);
    }
    if (kept.pid != 0) {
        std::uint64_t startTime = 0;
        // A pid reused by a later process of the same name shows another
        // start time. The signal check after the read races with such a
        // reuse exactly as the full read's kill(pid, 0) does.
        if (IsSighting(lookup, kept.pid, name, startTime) && startTime == kept.startTime) {
            return kept.pid;
        }
        kept = KeptProcess{};
    }
    // The full read's answer stands; what it found is only kept. Its pid is
    // the lowest of the name and not the caller's, so as long as it runs the
    // caller cannot become the lowest one: only the caller's own threads
    // could give it the name.
    const std::int64_t found = lookup.fullRead(lookup.root, name);
    if (found != 0) {
        Keep(lookup, found, name, kept);
    }
    return found;
}

std::int64_t FindWatchedKept(const char* name, KeptProcess& kept)
{
    const kept_process_detail::KeptLookup live{"/proc", FullReadLive,
                                               kept_process_detail::MaySignalLive};
    return kept_process_detail::FindKeptAt(live, name, kept);
}
