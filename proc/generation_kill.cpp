#include "proc/generation_kill.h"

#include <signal.h>  // NOLINT(modernize-deprecated-headers): SIGSTOP and SIGKILL are POSIX

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>

namespace {

// The freeze works from a table read, so a process born between that read
// and the stop of its parent escapes it; each further read takes what is
// new. Bounded, so that a program that keeps forking (from a process of
// another name, which no read reaches) cannot hold the restart up for ever.
constexpr int kMaxReads = 5;

// A process as the freeze knows it: its pid and start time.
using Identity = std::pair<std::int64_t, std::uint64_t>;

Identity IdentityOf(const ProcessEntry& entry)
{
    return {entry.pid, entry.startTime};
}

// Whether entry descends from self, by the parent pids of the table. The
// walk ends at a process the table lacks, and after as many steps as the
// table has entries (a loop, from pids that changed hands during the read).
bool DescendsFrom(const ProcessTable& table, const ProcessEntry& entry, std::int64_t self)
{
    std::int64_t parent = entry.ppid;
    for (std::size_t step = 0; step < table.size() && parent > 0; ++step) {
        if (parent == self) {
            return true;
        }
        const auto found = table.find(parent);
        if (found == table.end()) {
            return false;
        }
        parent = found->second.ppid;
    }
    return false;
}

// What one freeze has done so far.
struct Freeze {
    std::int64_t self = 0;
    // Every process any read showed, so that a later read tells what was
    // born meanwhile.
    std::set<Identity> seen;
    // The processes stopped, with their handles, by pid.
    std::map<std::int64_t, int> stopped;
};

// Whether a read shows entry as one to freeze: a running process, not the
// caller, not stopped already, that bears the name and may be signalled, or
// descends from the caller, or (after the first read) was born meanwhile
// to a process already stopped.
bool IsTarget(const ProcessTable& table, const ProcessEntry& entry, const char* name,
              const Freeze& freeze, bool firstRead)
{
    if (entry.pid == freeze.self || !entry.IsRunning() || freeze.stopped.count(entry.pid) != 0) {
        return false;
    }
    if (name != nullptr && entry.signalable && std::strcmp(entry.name, name) == 0) {
        return true;
    }
    if (DescendsFrom(table, entry, freeze.self)) {
        return true;
    }
    return !firstRead && freeze.stopped.count(entry.ppid) != 0 &&
           freeze.seen.count(IdentityOf(entry)) == 0;
}

// Takes each target of the table, then stops them all (SIGSTOP), so that
// none of them forks, or replaces another, while the rest are killed; the
// takes come first, so that the time from the first stop to the kills holds
// no more than the stops and the reads. Returns how many were stopped.
int StopTargets(ProcessSystem& system, const ProcessTable& table, const char* name, Freeze& freeze,
                bool firstRead)
{
    std::vector<std::pair<std::int64_t, int>> taken;
    for (const auto& [pid, entry] : table) {
        if (IsTarget(table, entry, name, freeze, firstRead)) {
            const int handle = system.Take(entry);
            if (handle >= 0) {
                taken.emplace_back(pid, handle);
            }
        }
    }
    for (const auto& [pid, entry] : table) {
        freeze.seen.insert(IdentityOf(entry));
    }
    int stopped = 0;
    for (const auto& [pid, handle] : taken) {
        if (system.Signal(handle, SIGSTOP) == 0) {
            freeze.stopped.emplace(pid, handle);
            ++stopped;
        } else {
            system.Release(handle);
        }
    }
    return stopped;
}

}  // namespace

GenerationKill::~GenerationKill()
{
    ReleaseAll();
}

void GenerationKill::ReleaseAll()
{
    for (const int handle : m_awaited) {
        m_system.Release(handle);
    }
    m_awaited.clear();
}

int GenerationKill::Kill(const char* name)
{
    // What the last kill could not see end is given up: it has had its wait.
    ReleaseAll();
    m_killed.clear();
    Freeze freeze;
    freeze.self = m_system.SelfPid();
    for (int read = 0; read < kMaxReads; ++read) {
        ProcessTable table;
        const int error = m_system.Read(name, table);
        if (error != 0 && read == 0) {
            return error;
        }
        if (error != 0 || StopTargets(m_system, table, name, freeze, read == 0) == 0) {
            break;
        }
    }
    // All at once, with nothing between the kills: a stopped process is
    // killed as well as a running one, and the time from the first stop to
    // the last kill is that of the calls alone.
    for (const auto& [pid, handle] : freeze.stopped) {
        if (m_system.Signal(handle, SIGKILL) == 0) {
            m_killed.push_back(pid);
            m_awaited.push_back(handle);
        } else {
            m_system.Release(handle);
        }
    }
    return 0;
}

bool GenerationKill::AwaitEnd(int timeoutMs)
{
    if (m_awaited.empty()) {
        return true;
    }
    for (const int handle : m_system.AwaitEnds(m_awaited, timeoutMs)) {
        m_system.Release(handle);
        m_awaited.erase(std::find(m_awaited.begin(), m_awaited.end(), handle));
    }
    return m_awaited.empty();
}
