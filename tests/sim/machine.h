// A simulated machine for the supervision logic: one virtual clock in
// milliseconds, a wall clock that may step, a control file on a file system
// whose clock may lag, a process table whose pids are reused, and the watched
// program's generations, whose late starts, crashes, hangs, forks, respawns
// and commands are drawn from a seed. A generation launched earlier lives on
// beside a later one for as long as nothing ends it.
// Time passes only in AdvanceTo, which the world's sleeps and the kill's
// waits call; everything the programs do between two instants runs there.
#ifndef WDOG_TESTS_SIM_MACHINE_H
#define WDOG_TESTS_SIM_MACHINE_H

#include <cmath>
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
    // An exponentially distributed span with the given mean, in ms: at
    // least 1.
    std::int64_t Exponential(double meanMs)
    {
        const double uniform = (static_cast<double>(Next() >> 11) + 1.0) * 0x1.0p-53;
        return static_cast<std::int64_t>(-std::log(uniform) * meanMs) + 1;
    }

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
    std::int64_t parent = 1;   // the parent's pid; 1 once its parent ended
    // When it started, in clock ticks (100 a second) after the machine's
    // boot: with the pid, it tells the process from a later one.
    std::uint64_t startTicks = 0;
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
    std::uint64_t partner = 0;       // the pair mate's serial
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
    // The process that takes the name and beats; launched by the watchdog,
    // or forked by what it launched (the launcher).
    std::uint64_t leaderSerial = 0;
    // A launcher that forked the leader and waits for it; 0 for none.
    std::uint64_t launcherSerial = 0;
    std::int64_t beatPeriodMs = 1000;
    bool beating = true;  // false once it hangs or leaves
    bool appendsLog = false;
    bool setsStampAhead = false;
    bool left = false;                 // it left by itself after "restart"
    std::int64_t appearedMs = kNever;  // when it took the name
    // When the watchdog that launched it ended ("die", the lock taken by a
    // newer one); kNever while it runs.
    std::int64_t ownerEndedMs = kNever;
};

enum class Content : std::uint8_t { empty, log, restart, die };

struct ControlFile {
    bool exists = true;
    FileTimes times;
    Content first = Content::empty;
    // Another user's file (root's, say): the watchdog cannot empty it and
    // the program cannot write it; only its owner puts a command in it.
    bool unemptiable = false;
};

enum class EventKind : std::uint8_t {
    appear,          // a launched generation takes the watched name
    launcherEnds,    // a launcher that waited for its child ends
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
    watchdogStops,   // the watchdog is stopped (SIGSTOP, a debugger) for a while
    fileHangs,       // the control file's file system stops answering for a while
};

struct Event {
    std::int64_t atMs = 0;
    std::uint64_t order = 0;  // ties keep the order of scheduling
    EventKind kind = EventKind::beat;
    std::int64_t target = 0;  // a serial, a generation, or a value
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

// Parts of the model that only a product which copes with them can meet: a
// run turns them on together with the rules they test.
struct Features {
    // Control files that the watchdog cannot empty.
    bool unemptiableFiles = false;
    // A launched instance that takes the name only after a later one was
    // launched does so; without this, only the current generation does.
    bool lateStartersOutlive = false;
    // The watchdog is now and then stopped right in its first cycle.
    bool stopsInFirstCycle = false;
    // A pid freed during a kill comes round again at once, within it.
    bool reuseWithinKill = false;
    // The control file's file system stops answering now and then.
    bool silentFiles = false;
};

class Machine {
public:
    Machine(std::uint64_t seed, Invariants& invariants, Features features = {});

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
    // False when the file cannot be emptied (it is left as it was).
    bool TruncateFile();
    void CreateFileIfAbsent();

    // Whether the control file's file system answers now; while it does
    // not, every call on the file hangs, the program's writes included.
    [[nodiscard]] bool FileAnswers() const
    {
        return m_nowMs >= m_fileHungUntilMs;
    }
    // When it answers again, while it does not.
    [[nodiscard]] std::int64_t FileAnswersAtMs() const
    {
        return m_fileHungUntilMs;
    }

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
    // Collects every ended child of the watchdog, as its world does before
    // each lookup, in each wait and in its sleeps.
    void ReapAll();
    // SIGSTOP, SIGCONT or SIGKILL to a process; false when it has ended.
    bool Deliver(Process& process, int signal);
    // Whether the process is of a generation that took the name only after
    // the watchdog that launched it had ended: an orphaned launcher is, to
    // every later watchdog, a process like any other until it bears the
    // name, so none of them can keep it from standing beside a generation
    // of its own. The next restart kills it with the rest of the name.
    [[nodiscard]] bool TookNameUnwatched(const Process& process) const
    {
        if (process.generation < 0) {
            return false;
        }
        const Generation& generation = m_generations[static_cast<std::size_t>(process.generation)];
        return generation.appearedMs != kNever && generation.appearedMs > generation.ownerEndedMs;
    }
    // Whether the process is of a generation an earlier watchdog launched
    // that took the name only after the given moment.
    [[nodiscard]] bool LateFromEarlierWatchdog(const Process& process, std::int64_t sinceMs) const
    {
        return process.generation >= 0 && process.generation < m_firstGenerationOfWatchdog &&
               m_generations[static_cast<std::size_t>(process.generation)].appearedMs >= sinceMs;
    }
    // Whether the process is of a generation this watchdog launched: the
    // launched instance, whatever its name, and everything it forked.
    [[nodiscard]] bool LaunchedByThisWatchdog(const Process& process) const
    {
        return process.generation >= m_firstGenerationOfWatchdog && process.role != Role::self;
    }
    // How long the watchdog's next step takes: nothing mostly, now and then
    // a slow moment of a loaded machine, and all of a stop that holds it.
    std::int64_t WatchdogStepMs();
    // A kill of the watchdog's runs from now until KillEnds.
    void KillBegins()
    {
        m_killing = true;
    }
    void KillEnds()
    {
        m_killing = false;
    }
    // Orphans pass to the watchdog (as PR_SET_CHILD_SUBREAPER makes them)
    // instead of init.
    void BecomeSubreaper()
    {
        m_subreaper = true;
    }

    // --- the watched program ---
    void Launch();
    // When a generation took the name; kNever before it does.
    [[nodiscard]] std::int64_t AppearedMs(int generation) const
    {
        return generation >= 0 && generation < static_cast<int>(m_generations.size())
                   ? m_generations[static_cast<std::size_t>(generation)].appearedMs
                   : kNever;
    }
    [[nodiscard]] int CurrentGeneration() const
    {
        return m_generations.back().number;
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
    Features m_features;
    std::int64_t m_nowMs;
    std::int64_t m_wallOffsetMs;
    std::int64_t m_fileSystemLagMs;
    bool m_root;
    ControlFile m_file;
    std::vector<Process> m_processes;  // in ascending pid order
    std::uint64_t m_version = 0;
    std::int64_t m_firstPid = 300;
    std::int64_t m_pidMax = 32768;  // pids run up to this, then wrap around
    std::int64_t m_lastFreedPid = 0;
    bool m_killing = false;
    std::int64_t m_nextPid = 300;
    std::uint64_t m_nextSerial = 1;
    std::int64_t m_selfPid = 0;
    bool m_subreaper = false;
    // Every generation so far, by number; the last is the current one.
    std::vector<Generation> m_generations;
    int m_firstGenerationOfWatchdog = 1;
    std::int64_t m_watchdogStartedMs = 0;
    bool m_lockLost = false;
    std::int64_t m_watchdogStoppedUntilMs = 0;
    std::int64_t m_fileHungUntilMs = 0;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> m_events;
    std::uint64_t m_nextOrder = 0;
    std::vector<Record> m_records;  // a ring
    std::size_t m_nextRecord = 0;
    bool m_trace = false;

    void Schedule(std::int64_t atMs, EventKind kind, std::int64_t target);
    void Run(const Event& event);
    std::int64_t FreePid();
    // Removes an ended process from the table.
    void Free(Process& process);
    Process& Spawn(Role role, int generation, const char* name, std::int64_t parent,
                   bool foreign = false);
    void End(Process& process);
    void Changed();
    Generation& DrawGeneration(int number);
    Generation* GenerationOf(std::int64_t number);
    Process* LeaderOf(const Generation& generation);
    void StartFamily(Generation& generation);
    void Beat(const Generation& generation);
    void Crash(Generation& generation, bool wholeFamily);
    void Leave(Generation& generation);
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
