// The supervision's World over the simulated machine: every call the
// product's loop makes is served by the machine and told to the invariants.
#ifndef WDOG_TESTS_SIM_WORLD_H
#define WDOG_TESTS_SIM_WORLD_H

#include <wx/string.h>

#include <cstdint>

#include "app/supervision.h"
#include "proc/generation_kill.h"
#include "proc/process_table.h"
#include "tests/sim/invariants.h"
#include "tests/sim/machine.h"

namespace sim {

class SimWorld final : public World {
public:
    // Supervision is asked to stop once the clock reaches endMs, or at the
    // first violation.
    SimWorld(Machine& machine, SimProcesses& processes, Invariants& invariants, std::int64_t endMs);

    bool stopRequested = false;

    std::int64_t WallSeconds() override;
    std::int64_t MonotonicMs() override;
    void SleepMs(unsigned long milliseconds) override;
    FileTimes ControlFileTimes() override;
    wxString ControlFileFirstLine() override;
    void TruncateControlFile() override;
    void CreateControlFileIfAbsent() override;
    Sighting SeeWatched() override;
    int KillGeneration() override;
    bool AwaitGenerationEnd(unsigned long milliseconds) override;
    void LaunchWatched() override;
    LockState KeepLock() override;
    void Seen(std::int64_t pid) override;
    void NotSeenInTime() override;
    void CommandNotConsumed(const wxString& command) override;
    void RestartBegins(RestartReason reason, std::optional<std::int64_t> sinceSeenS,
                       std::int64_t sinceBeatS) override;
    void Stopped(StopReason reason) override;

private:
    Machine& m_machine;
    SimProcesses& m_processes;
    GenerationKill m_kill{m_processes};
    // A kill whose end the invariants have not been told yet.
    bool m_killOpen = false;
    Invariants& m_invariants;
    std::int64_t m_endMs;
    // The lookup's table, read again only when the machine's processes have
    // changed: a cycle of a quiet program costs next to nothing.
    ProcessTable m_table;
    std::uint64_t m_tableVersion = 0;
    bool m_tableRead = false;
    std::int64_t m_self = 0;
    // The first lines the file can hold, made once.
    const wxString m_log = "GET /index.html 200";
    const wxString m_restart = "restart";
    const wxString m_die = "die";
    const wxString m_empty;

    void AfterStep();
    void KillOver();
};

}  // namespace sim

#endif
