// The supervision's World over the simulated machine: every call the
// product's loop makes is served by the machine and told to the invariants.
#ifndef WDOG_TESTS_SIM_WORLD_H
#define WDOG_TESTS_SIM_WORLD_H

#include <wx/string.h>

#include <cstdint>
#include <set>
#include <string>

#include "app/supervision.h"
#include "proc/generation_kill.h"
#include "proc/kept_process.h"
#include "proc/process_table.h"
#include "tests/sim/invariants.h"
#include "tests/sim/machine.h"

namespace sim {

// A directory laid out like /proc for the processes the kept lookup reads:
// <root>/<pid>/stat, written from the machine only when the lookup is about
// to read it, and removed with everything in it when this goes.
class StatDirectory {
public:
    StatDirectory();
    StatDirectory(const StatDirectory&) = delete;
    StatDirectory& operator=(const StatDirectory&) = delete;
    ~StatDirectory();

    [[nodiscard]] const char* Root() const
    {
        return m_root.c_str();
    }
    // Writes the stat line of the process pid as the machine has it now, or
    // removes it when no process has that pid.
    void Show(Machine& machine, std::int64_t pid);

private:
    std::string m_root;
    std::set<std::int64_t> m_made;  // pids whose directory was made
};

class SimWorld final : public World {
public:
    // Supervision is asked to stop once the clock reaches endMs, or at the
    // first violation.
    SimWorld(Machine& machine, SimProcesses& processes, Invariants& invariants,
             StatDirectory& statDirectory, std::int64_t endMs);
    ~SimWorld() override;
    SimWorld(const SimWorld&) = delete;
    SimWorld& operator=(const SimWorld&) = delete;

    bool stopRequested = false;

    std::int64_t WallSeconds() override;
    std::int64_t MonotonicMs() override;
    void SleepMs(unsigned long milliseconds) override;
    FileTimes ControlFileTimes() override;
    wxString ControlFileFirstLine() override;
    bool TruncateControlFile() override;
    void CreateControlFileIfAbsent() override;
    Sighting SeeWatched() override;
    int KillGeneration() override;
    bool AwaitGenerationEnd(unsigned long milliseconds) override;
    void LaunchWatched() override;
    LockState KeepLock() override;
    void ReleaseLock() override {}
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
    Invariants& m_invariants;
    StatDirectory& m_statDirectory;
    std::int64_t m_endMs;
    // The cycle's lookup, the product's own over the stat directory. It is
    // made again only when something it reads has changed: the kept
    // process, or (when it last read the whole table) any process.
    struct KeptFacts {
        std::uint64_t serial = 0;
        const char* name = nullptr;
        char state = '\0';
        bool zombie = false;
        bool maySignal = false;
        bool operator==(const KeptFacts& other) const
        {
            return serial == other.serial && name == other.name && state == other.state &&
                   zombie == other.zombie && maySignal == other.maySignal;
        }
    };
    KeptProcess m_kept;
    bool m_lookedUp = false;
    bool m_lastReadAll = false;
    bool m_readAll = false;
    KeptFacts m_lastKeptFacts;
    std::uint64_t m_lastLookupVersion = 0;
    std::int64_t m_lastFound = 0;
    [[nodiscard]] KeptFacts FactsOf(std::int64_t pid);
    std::int64_t ReadAll();
    static int FullRead(const char* root, const char* name, std::int64_t& found);
    static bool MaySignal(const char* root, std::int64_t pid);
    // The lookup's table, read again only when the machine's processes have
    // changed: a cycle of a quiet program costs next to nothing.
    ProcessTable m_table;
    std::uint64_t m_tableVersion = 0;
    bool m_tableRead = false;
    // The last call read the clock: a look at the file now opens a cycle,
    // whose time is the one read.
    bool m_clockJustRead = false;
    std::int64_t m_clockReadMs = 0;
    std::int64_t m_self = 0;
    // The first lines the file can hold, made once.
    const wxString m_log = "GET /index.html 200";
    const wxString m_restart = "restart";
    const wxString m_die = "die";
    const wxString m_empty;

    void AfterStep();
    // Whether the control file answers this call, as the live world's
    // thread for the file gives it: the first call the file does not answer
    // waits the answer limit, later ones while that answer is still out are
    // refused at once.
    bool FileAnswers();
    bool m_fileSilent = false;
    // The time the watchdog's next step takes, passed before it acts.
    void Work();
};

}  // namespace sim

#endif
