// A simulated machine for the supervision logic: one virtual clock in
// milliseconds, a wall clock that may step, a control file on a file system
// whose clock may lag, a process table and the watched program's generations,
// whose crashes, hangs, forks, respawns and commands are drawn from a seed.
// Time passes only in AdvanceTo, which the world's sleeps and the kill's
// waits call; everything the programs do between two instants runs there.
#ifndef WDOG_TESTS_SIM_MACHINE_H
#define WDOG_TESTS_SIM_MACHINE_H

#include <cstdint>
#include <limits>
#include <queue>
#include <string>
#include <vector>

#include "app/supervision.h"
#include "proc/process_system.h"
#include "proc/process_table.h"

namespace sim {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr const char* kWatchedName = "simprog";

class Invariants;

// splitmix64: small, fast and the same on every platform, so that a seed
// replays exactly.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t Next()
    {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // A whole number in [low, high].
    std::int64_t Between(std::int64_t low, std::int64_t high)
    {
        return low + static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(high - low + 1));
    }
    bool Chance(double p)
    {
        return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p;
    }
    // An exponentially distributed span with the given mean, in ms.
    std::int64_t Exponential(double meanMs);

private:
    std::uint64_t m_state;
};

enum class Role : std::uint8_t {
    leader,     // the launched program itself: it beats
    member,     // a process of its family that only lives
    forker,     // forks a short-lived worker every so often
    worker,     // forked by a forker, leaves after a while
    pairMate,   // one of two that fork a new partner when the other dies
    bystander,  // a process of a similar name: never to be touched
    foreign,    // a process of the watched name run by another user
    self,       // the watchdog
};

struct Process {
    std::int64_t pid = 0;
    std::uint64_t serial = 0;  // never reused, unlike a pid
    const char* name = kWatchedName;
    Role role = Role::member;
    int generation = -1;  // -1: not a generation of the watched program
    bool foreign = false;
    bool childOfWatchdog = false;
    bool stopped = false;
    std::int64_t stoppedAtMs = 0;
    bool mainThreadEnded = false;  // state Z with its second thread running
    bool zombie = false;           // ended, not yet reaped by the watchdog
    int readsSinceEnd = 0;
    std::int64_t endsAtMs = kNever;  // a SIGKILL was delivered: it ends then
    std::int64_t partner = 0;        // the pair mate's pid
    std::int64_t forkPeriodMs = 0;   // a forker's

    [[nodiscard]] bool Running() const
    {
        return !zombie;
    }
};

// What a generation of the watched program does, drawn at its launch.
struct Generation {
    int number = 0;
    std::int64_t launchedMs = 0;
    std::int64_t leaderPid = 0;
    std::int64_t beatPeriodMs = 1000;
    bool beating = true;  // false once it hangs or leaves
    bool appendsLog = false;
    bool setsStampAhead = false;
    bool left = false;  // it left by itself after "restart"
};

enum class Content : std::uint8_t { empty, log, restart, die };

struct ControlFile {
    bool exists = true;
    FileTimes times;
    Content first = Content::empty;
};

enum class EventKind : std::uint8_t {
    appear,          // a launched generation takes the watched name
    beat,            // its leader touches the control file
    crash,           // its leader dies, with or without its family
    hang,            // its leader stops beating
    selfStop,        // its leader stops itself (SIGSTOP)
    mainThreadEnds,  // its leader's main thread ends, a second one beats on
    fork,            // a forker forks a worker
    workerLeaves,    // a worker ends by itself
    respawn,         // a pair mate forks a new partner
    end,             // a killed process ends
    reapedByParent,  // a zombie not the watchdog's child is reaped by its parent
    leave,           // a generation asked to restart leaves by itself
    writeRestart,    // "restart" is written to the control file
    writeDie,        // "die" is written
    removeFile,      // the control file is removed
    stepWallClock,   // the wall clock is set forward or back
    loseLock,        // a newer watchdog takes the lock
    foreignStarts,   // another user starts a process of the name
    foreignEnds,     // and it ends
};

struct Event {
    std::int64_t atMs = 0;
    std::uint64_t order = 0;  // ties keep the order of scheduling
    EventKind kind = EventKind::beat;
    std::int64_t target = 0;  // a pid, a generation, or a value
    bool operator>(const Event& other) const
    {
        return atMs != other.atMs ? atMs > other.atMs : order > other.order;
    }
};

// One line of the record kept for a report: what happened (a literal) and
// up to two numbers about it. Formatted only when a report is printed.
struct Record {
    std::int64_t atMs = 0;
    const char* what = "";
    std::int64_t a = 0;
    std::int64_t b = 0;
};

class Machine {
public:
    Machine(std::uint64_t seed, Invariants& invariants);

    // --- time ---
    [[nodiscard]] std::int64_t NowMs() const
    {
        return m_nowMs;
    }
    [[nodiscard]] std::int64_t WallSeconds() const;
    // Runs every event up to atMs, then sets the clock there.
    void AdvanceTo(std::int64_t atMs);

    // --- the control file ---
    [[nodiscard]] const ControlFile& File() const
    {
        return m_file;
    }
    void TruncateFile();
    void CreateFileIfAbsent();

    // --- the processes ---
    [[nodiscard]] const std::vector<Process>& Processes() const
    {
        return m_processes;
    }
    // Bumped by every change a table read would show.
    [[nodiscard]] std::uint64_t Version() const
    {
        return m_version;
    }
    [[nodiscard]] std::int64_t SelfPid() const
    {
        return m_selfPid;
    }
    [[nodiscard]] bool Root() const
    {
        return m_root;
    }
    // Whether the watchdog may signal this process.
    [[nodiscard]] bool MaySignal(const Process& process) const
    {
        return m_root || !process.foreign;
    }
    Process* Find(std::int64_t pid);
    Process* FindSerial(std::uint64_t serial);
    // Reaps one ended child of the watchdog, as a table read does.
    void ReapOne();
    // SIGSTOP, SIGCONT or SIGKILL to a process; false when it has ended.
    bool Deliver(Process& process, int signal);

    // --- the watched program ---
    void Launch();
    [[nodiscard]] int CurrentGeneration() const
    {
        return m_generation.number;
    }
    [[nodiscard]] bool LockLost() const
    {
        return m_lockLost;
    }
    // A new watchdog starts: it holds the lock.
    void WatchdogStarts();
    // The watchdog has ended: its children pass to init, which reaps them.
    void WatchdogEnds();
    // Called when a restart begins, so that commands fall into its waits.
    void RestartBegins();

    Rng& Random()
    {
        return m_rng;
    }
    void Note(const char* what, std::int64_t a = 0, std::int64_t b = 0);
    // Prints every record as it is made, beats and looks included.
    void Trace()
    {
        m_trace = true;
    }
    [[nodiscard]] bool Tracing() const
    {
        return m_trace;
    }
    // The last records, oldest first, one per line.
    [[nodiscard]] std::string LastRecords(std::size_t count) const;
    [[nodiscard]] bool ZombiePending() const;

private:
    Rng m_rng;
    Invariants& m_invariants;
    std::int64_t m_nowMs;
    std::int64_t m_wallOffsetMs;
    std::int64_t m_fileSystemLagMs;
    bool m_root;
    ControlFile m_file;
    std::vector<Process> m_processes;  // in ascending pid order
    std::uint64_t m_version = 0;
    std::int64_t m_nextPid = 300;
    std::uint64_t m_nextSerial = 1;
    std::int64_t m_selfPid = 0;
    Generation m_generation;
    bool m_lockLost = false;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> m_events;
    std::uint64_t m_nextOrder = 0;
    std::vector<Record> m_records;  // a ring
    std::size_t m_nextRecord = 0;
    bool m_trace = false;

    void Schedule(std::int64_t atMs, EventKind kind, std::int64_t target);
    void Run(const Event& event);
    Process& Spawn(Role role, int generation, const char* name, bool foreign = false);
    void End(Process& process);
    void Changed();
    void DrawGeneration(int number);
    void StartFamily();
    void Beat();
    void Crash(bool wholeFamily);
    void Leave();
    void Fork(Process& forker, std::int64_t plannedAtMs);
    void Respawn(Process& mate, std::int64_t plannedAtMs);
    void WriteCommand(Content command);
    void RemoveFile();
    void Write(FileTimes times);
    [[nodiscard]] std::int64_t FileSystemSeconds() const;
    // Whether a process stopped at some point was already inside a fork
    // that began at beganMs: the kernel completes a fork under way.
    static bool ForkUnderWay(const Process& process, std::int64_t beganMs);
    void ScheduleWorldEvents();
};

// The process table of the machine, as the kill and the lookup see it.
class SimProcesses final : public ProcessSystem {
public:
    explicit SimProcesses(Machine& machine, Invariants& invariants)
        : m_machine(machine), m_invariants(invariants)
    {
    }
    std::int64_t SelfPid() override;
    int Read(const char* name, ProcessTable& table) override;
    int Take(const ProcessEntry& seen) override;
    int Signal(int handle, int signal) override;
    std::vector<int> AwaitEnds(const std::vector<int>& handles, int timeoutMs) override;
    void Release(int handle) override;
    [[nodiscard]] int HandlesHeld() const;

private:
    Machine& m_machine;
    Invariants& m_invariants;
    std::vector<std::uint64_t> m_handles;  // serials; 0 when free
};

}  // namespace sim

#endif
