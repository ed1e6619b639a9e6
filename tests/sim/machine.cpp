/*
 * Plays a whole computer in simulated time: a process table, a control file, the clocks and the
 * lock that a watchdog works against. Whatever happens by itself is an event in a queue; time
 * moves only in AdvanceTo, which runs the events that fall due, and their handlers draw from the
 * seeded random numbers and plan what follows. The process table is a vector sorted by pid, so
 * adding or removing a process moves others, and code keeps serials rather than references across
 * such calls. Process table changes end in Changed, which reports to the invariants. At the end,
 * SimProcesses shows the same table to the watchdog as a process system with handles.
 */
#include "tests/sim/machine.h"

#include <signal.h>  // NOLINT(modernize-deprecated-headers): SIGSTOP is POSIX

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "tests/sim/invariants.h"

namespace sim {

namespace {

// A launched process bears this name until its appear event gives it the watched one. Until then
// Changed does not count it and Read does not mark it signalable for the watched name.
constexpr const char* kWrapperName = "simwrap";
// Names one byte away from the watched one: never to be signalled.
constexpr const char* kBystanderNames[] = {"simpro", "simprogx"};

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// Size of the ring Note writes into: the 65th record overwrites the first.
constexpr std::size_t kRecordsKept = 64;

// A pid space of exactly this size counts as roomy: FreePid hands a just freed pid out again only
// when m_pidMax differs from it.
constexpr std::int64_t kDefaultPidMax = 32768;

// How long a fork takes: a SIGSTOP that comes within it does not keep the
// child from being born.
constexpr std::int64_t kForkMs = 20;

}  // namespace

// Sets up one run from its seed. The order of the draws is part of what a seed means: a draw
// added, dropped or moved here changes everything that follows in a replay. The pid space must be
// settled before the first Spawn, which takes its pid from it.
Machine::Machine(std::uint64_t seed, Invariants& invariants, Features features)
    : m_rng(seed),
      m_invariants(invariants),
      m_features(features),
      m_nowMs(1000 * kSecond),
      m_wallOffsetMs(1'700'000'000'000),
      m_fileSystemLagMs(0),
      m_root(false),
      m_records(kRecordsKept)
{
    // Comes first because each Spawn below already reports to the invariants through Changed.
    invariants.Attach(*this);
    m_root = m_rng.Chance(0.1);
    if (m_rng.Chance(0.4)) {
        // The file system's clock may disagree with the wall clock. With a lag of -45 s a file
        // written just now looks 45 s old to a reader who subtracts its stamp from the wall clock;
        // with -120 s it looks older than the 61 s a beat may last; with a positive lag its stamp
        // lies in the future.
        static constexpr std::int64_t kLags[] = {-5 * kSecond, -45 * kSecond, -120 * kSecond,
                                                 -kHour,       30 * kSecond,  10 * kMinute};
        m_fileSystemLagMs = kLags[m_rng.Between(0, 5)];
    }
    // A small pid space now and then, so that pids come round again within
    // a day: a pid seen once may be another process's at the next look.
    if (m_rng.Chance(0.3)) {
        // FreePid searches until it meets an unused pid, so the space must stay larger than the
        // number of processes that can exist at once, zombies included.
        m_pidMax = m_firstPid + m_rng.Between(400, 2000);
    }
    m_file.unemptiable = m_features.unemptiableFiles && m_rng.Chance(0.1);
    m_selfPid = Spawn(Role::self, -1, "wdog-sim", 1).pid;
    if (m_rng.Chance(0.3)) {
        // Below the program's pids: the first a lookup meets.
        Spawn(Role::foreign, -1, kWatchedName, 1, true);
    }
    for (const char* name : kBystanderNames) {
        Spawn(Role::bystander, -1, name, 1);
    }
    // The program runs before its watchdog starts, launched by its user.
    Generation& first = DrawGeneration(0);
    // Generation 0 has no launch before it, so its leader bears the watched name from birth. The
    // leader's serial must be set before StartFamily, which looks the leader up by it.
    first.appearedMs = m_nowMs;
    first.leaderSerial = Spawn(Role::leader, 0, kWatchedName, 1).serial;
    StartFamily(first);
    Write(FileTimes{FileSystemSeconds(), FileSystemSeconds()});
    ScheduleWorldEvents();
    Changed();
}

// Rounds down, also before 1970, where C++ division would round towards zero: -1 ms gives (-1 -
// 999) / 1000 = -1, not 0. Repeated steps of the wall clock can carry it that far back.
std::int64_t Machine::WallSeconds() const
{
    const std::int64_t wallMs = m_nowMs + m_wallOffsetMs;
    return wallMs >= 0 ? wallMs / 1000 : (wallMs - 999) / 1000;
}

// The time the file system stamps on a write, rounded down as in WallSeconds. It follows the steps
// of the wall clock and keeps its own lag on top.
std::int64_t Machine::FileSystemSeconds() const
{
    const std::int64_t ms = m_nowMs + m_wallOffsetMs + m_fileSystemLagMs;
    return ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
}

// Runs every event due up to atMs, each at its own time, then sets the clock to atMs. The loop
// looks at the queue afresh each round, so an event planned by a handler within the span still
// runs in this call. The clock never goes back: an event dated before now runs now.
void Machine::AdvanceTo(std::int64_t atMs)
{
    m_invariants.TimeMoves(m_nowMs, atMs);
    while (!m_events.empty() && m_events.top().atMs <= atMs) {
        // Copied and popped before it runs, as its handler may push new events into the queue.
        const Event event = m_events.top();
        m_events.pop();
        m_nowMs = std::max(m_nowMs, event.atMs);
        Run(event);
    }
    m_nowMs = std::max(m_nowMs, atMs);
}

void Machine::Schedule(std::int64_t atMs, EventKind kind, std::int64_t target)
{
    // kNever stands for no event at all. The running number records the order of planning, which
    // tells apart two events of the same millisecond.
    if (atMs != kNever) {
        m_events.push(Event{atMs, m_nextOrder++, kind, target});
    }
}

void Machine::Note(const char* what, std::int64_t a, std::int64_t b)
{
    // Only the pointer to the text is kept, so callers must pass a string that lives as long as
    // the machine, such as a literal.
    m_records[m_nextRecord % kRecordsKept] = Record{m_nowMs, what, a, b};
    ++m_nextRecord;
    if (m_trace) {
        std::printf("%s", LastRecords(1).c_str());
    }
}

std::string Machine::LastRecords(std::size_t count) const
{
    std::string text;
    // Asks for no more records than the ring holds or were ever noted. After 100 notes, a count of
    // 3 reads records 97, 98 and 99 from slots 33, 34 and 35, oldest first.
    const std::size_t kept = std::min({count, kRecordsKept, m_nextRecord});
    for (std::size_t back = kept; back > 0; --back) {
        const Record& record = m_records[(m_nextRecord - back) % kRecordsKept];
        char line[160];
        std::snprintf(line, sizeof line, "  %10.3f s  %s %lld %lld\n",
                      static_cast<double>(record.atMs) / 1000.0, record.what,
                      static_cast<long long>(record.a), static_cast<long long>(record.b));
        text += line;
    }
    return text;
}

// --- processes ---

// The next free pid after the last one given, wrapping around at the pid
// space's end, as the kernel hands them out.
void Machine::Free(Process& process)
{
    m_lastFreedPid = process.pid;
    // The difference of the two addresses is the index in the vector, so the process must be an
    // element of it, not a copy. After the erase the reference names another process or none,
    // which is why the pid is saved first.
    m_processes.erase(m_processes.begin() + (&process - m_processes.data()));
}

// Gives a pid no process holds, zombies included. Mostly it walks upwards from the last one given;
// in a small pid space it may first hand out the pid freed last, much more often during a kill,
// and during a kill only if the run asks for that.
std::int64_t Machine::FreePid()
{
    // In a crowded pid space the pid just freed is often the only one
    // near: it comes round again at once.
    if (m_pidMax != kDefaultPidMax && m_lastFreedPid != 0 &&
        (m_features.reuseWithinKill || !m_killing) && m_rng.Chance(m_killing ? 0.9 : 0.3) &&
        Find(m_lastFreedPid) == nullptr) {
        const std::int64_t pid = m_lastFreedPid;
        // Forgotten once given, so that one freed pid comes back by this short way only once.
        m_lastFreedPid = 0;
        return pid;
    }
    for (;;) {
        const std::int64_t pid = m_nextPid;
        // Wraps before m_pidMax is reached: pids lie from m_firstPid up to m_pidMax - 1.
        m_nextPid = m_nextPid + 1 >= m_pidMax ? m_firstPid : m_nextPid + 1;
        if (Find(pid) == nullptr) {
            return pid;
        }
    }
}

// Adds a process in pid order, which Find and SimProcesses::Read rely on. The insertion may move
// every other process, so a caller must copy what it needs from a Process reference before it
// spawns another. Changed runs in here, so a field set on the returned process, such as
// childOfWatchdog, comes after that report; foreign is a parameter so that the report knows it.
Process& Machine::Spawn(Role role, int generation, const char* name, std::int64_t parent,
                        bool foreign)
{
    Process process;
    process.foreign = foreign;
    process.pid = FreePid();
    process.serial = m_nextSerial++;
    process.parent = parent;
    // Ticks of 10 ms, so the run's start at 1,000,000 ms is tick 100,000. Processes born within
    // the same 10 ms share a value.
    process.startTicks = static_cast<std::uint64_t>(m_nowMs / 10);
    process.role = role;
    process.generation = generation;
    process.name = name;
    const auto at = std::lower_bound(
        m_processes.begin(), m_processes.end(), process.pid,
        [](const Process& other, std::int64_t wanted) { return other.pid < wanted; });
    Process& spawned = *m_processes.insert(at, process);
    const std::uint64_t serial = spawned.serial;
    Changed();
    return *FindSerial(serial);
}

// Binary search by pid. A zombie is found too, as it holds its pid until it is reaped.
Process* Machine::Find(std::int64_t pid)
{
    const auto at = std::lower_bound(
        m_processes.begin(), m_processes.end(), pid,
        [](const Process& process, std::int64_t wanted) { return process.pid < wanted; });
    return at != m_processes.end() && at->pid == pid ? &*at : nullptr;
}

// Serials only count up and are not given twice. An event or handle that outlives its process
// therefore finds nothing here, where a pid might lead it to a stranger.
Process* Machine::FindSerial(std::uint64_t serial)
{
    for (Process& process : m_processes) {
        if (process.serial == serial) {
            return &process;
        }
    }
    return nullptr;
}

bool Machine::ZombiePending() const
{
    for (const Process& process : m_processes) {
        if (process.zombie && process.childOfWatchdog) {
            return true;
        }
    }
    return false;
}

// Must follow every change to who runs, under what name, or who is being killed. It reports two
// different counts: with three processes of generation 1 killed but not yet ended and the leader
// of generation 2 alive, four are running, yet generation 2 is both oldest and newest. Processes
// outside any generation, numbered -1, enter only the first count.
void Machine::Changed()
{
    ++m_version;
    int running = 0;
    int oldest = -1;
    int newest = -1;
    for (const Process& process : m_processes) {
        if (!process.Running() || std::strcmp(process.name, kWatchedName) != 0 ||
            !MaySignal(process) || process.role == Role::self) {
            continue;
        }
        ++running;
        // A process killed and on its way out is no longer a generation; one
        // that took the name after its own watchdog ended was never a later
        // watchdog's to know.
        if (process.generation >= 0 && process.endsAtMs == kNever && !TookNameUnwatched(process)) {
            oldest = oldest < 0 ? process.generation : std::min(oldest, process.generation);
            newest = std::max(newest, process.generation);
        }
    }
    m_invariants.PresenceChanges(running);
    m_invariants.GenerationsRunning(oldest, newest);
}

// A process ends: a child of the watchdog stays as a zombie until a table
// read reaps it; any other is reaped by its own parent at once. Its children
// pass to init, or to the watchdog when it is their subreaper. Its pair mate
// forks a new partner unless the mate is stopped first.
void Machine::End(Process& process)
{
    // Copied first, because the process may be erased below while its children and its mate still
    // have to be found.
    const std::int64_t pid = process.pid;
    const std::uint64_t serial = process.serial;
    const std::uint64_t partner = process.partner;
    for (const Generation& generation : m_generations) {
        // A launcher that stayed to wait for the program it forked ends up to 50 ms after it.
        if (generation.leaderSerial == serial && generation.launcherSerial != 0) {
            Schedule(m_nowMs + m_rng.Between(0, 50), EventKind::launcherEnds,
                     static_cast<std::int64_t>(generation.launcherSerial));
        }
    }
    if (process.childOfWatchdog || m_rng.Chance(0.2)) {
        // A child of the watchdog waits for a table read to reap it; any
        // other now and then for a parent busy elsewhere.
        process.zombie = true;
        // Cleared so that Read shows one thread: state Z with two threads means a process that
        // still runs, Z with one a process that has ended.
        process.mainThreadEnded = false;
        process.readsSinceEnd = 0;
        if (!process.childOfWatchdog) {
            Schedule(m_nowMs + m_rng.Between(1, 3000), EventKind::reapedByParent,
                     static_cast<std::int64_t>(process.serial));
        }
    } else {
        Free(process);
    }
    // Children name their parent by pid, so they are handed over now, before that pid can go to a
    // new process that would seem to be their parent.
    for (Process& child : m_processes) {
        if (child.parent == pid && child.serial != serial) {
            child.parent = m_subreaper ? m_selfPid : 1;
            child.childOfWatchdog = m_subreaper;
        }
    }
    if (partner != 0) {
        // Only plans the fork. Whether it happens is settled in Respawn by the mate's state then,
        // so a mate stopped or killed in the meantime brings no partner.
        if (Process* mate = FindSerial(partner); mate != nullptr && mate->Running()) {
            // Half of them wait on the partner's end and fork the moment it
            // comes, before anyone else can act; the others notice later.
            const std::int64_t reactsMs = m_rng.Chance(0.5) ? 0 : m_rng.Between(1, kSecond);
            Schedule(m_nowMs + reactsMs, EventKind::respawn,
                     static_cast<std::int64_t>(mate->serial));
            Note("respawn planned by", mate->pid, pid);
        }
    }
    Changed();
}

// Removes all ended children of the watchdog, as a wait for each of them would. Until then their
// pids stay taken; from here on FreePid may give them out again.
void Machine::ReapAll()
{
    bool reaped = false;
    for (auto at = m_processes.begin(); at != m_processes.end();) {
        if (at->zombie && at->childOfWatchdog) {
            m_lastFreedPid = at->pid;
            at = m_processes.erase(at);
            reaped = true;
            continue;
        }
        ++at;
    }
    if (reaped) {
        Changed();
    }
}

// Returns false only for a process that has ended. A signal that changes nothing, such as a second
// SIGKILL or a SIGSTOP to a stopped process, still counts as delivered. The first SIGKILL fixes
// the time of the end, and a later one does not bring it nearer.
bool Machine::Deliver(Process& process, int signal)
{
    if (!process.Running()) {
        return false;
    }
    if (signal == SIGSTOP && !process.stopped) {
        process.stopped = true;
        process.stoppedAtMs = m_nowMs;
        Changed();
    } else if (signal == SIGCONT && process.stopped) {
        process.stopped = false;
        Changed();
    } else if (signal == SIGKILL && process.endsAtMs == kNever) {
        // Most die at once; one that flushes or sits in the kernel takes
        // longer.
        std::int64_t delayMs = m_rng.Between(0, 50);
        // One kill in ten takes longer than 50 ms and about one in a hundred takes 2 to 10 s,
        // unless the rarer wait below replaces the delay.
        if (m_rng.Chance(0.1)) {
            delayMs = m_rng.Chance(0.9) ? m_rng.Between(50, 2000) : m_rng.Between(2000, 10'000);
        }
        if (m_rng.Chance(0.002)) {
            // Asleep in the kernel on a file system that no longer answers
            // (state D): the signal waits until it does.
            delayMs = m_rng.Between(30 * kSecond, 10 * kMinute);
            Note("SIGKILL waits on the kernel: pid, ms", process.pid, delayMs);
        }
        // Set before Changed, which then stops counting the process as part of a generation
        // although it runs on until its end event.
        process.endsAtMs = m_nowMs + delayMs;
        Schedule(process.endsAtMs, EventKind::end, static_cast<std::int64_t>(process.serial));
        Changed();
    }
    return true;
}

// Whether a fork begun at beganMs still completes. For a fork planned at 5,000 ms, begun at 4,980,
// a SIGSTOP at 4,990 comes too late and the child is born; one at 4,980 or before prevents it. A
// process already killed does not fork.
bool Machine::ForkUnderWay(const Process& process, std::int64_t beganMs)
{
    return process.endsAtMs == kNever && (!process.stopped || process.stoppedAtMs > beganMs);
}

void Machine::Fork(Process& forker, std::int64_t plannedAtMs)
{
    // Copied before Spawn, which may move the forker within the table.
    const std::int64_t periodMs = forker.forkPeriodMs;
    const std::int64_t pid = forker.pid;
    const std::uint64_t serial = forker.serial;
    const int generation = forker.generation;
    // A fork under way when the SIGSTOP came is completed by the kernel.
    if (!ForkUnderWay(forker, plannedAtMs - kForkMs)) {
        return;
    }
    const bool stopped = forker.stopped;
    Process& worker = Spawn(Role::worker, generation, kWatchedName, pid);
    Note("fork: worker of", pid, worker.pid);
    Schedule(m_nowMs + m_rng.Between(100, 3 * periodMs), EventKind::workerLeaves,
             static_cast<std::int64_t>(worker.serial));
    // Each fork plans the next one, so the chain ends at the first fork that finds its process
    // stopped or killed.
    if (!stopped) {
        Schedule(m_nowMs + periodMs, EventKind::fork, static_cast<std::int64_t>(serial));
    }
}

// The mate forks a new partner and the two are linked both ways, so that the end of either again
// calls for the other. No time is allowed for the fork as in Fork: a stop in the planned
// millisecond or earlier prevents it.
void Machine::Respawn(Process& mate, std::int64_t plannedAtMs)
{
    if (!ForkUnderWay(mate, plannedAtMs)) {
        return;
    }
    const std::int64_t matePid = mate.pid;
    const std::uint64_t mateSerial = mate.serial;
    const int generation = mate.generation;
    Process& partner = Spawn(Role::pairMate, generation, kWatchedName, matePid);
    partner.partner = mateSerial;
    const std::int64_t partnerPid = partner.pid;
    const std::uint64_t partnerSerial = partner.serial;
    // Looked up again, as Spawn may have moved the mate.
    FindSerial(mateSerial)->partner = partnerSerial;
    Note("respawn: new mate of", matePid, partnerPid);
}

// --- the watched program ---

Generation& Machine::DrawGeneration(int number)
{
    // The number must be the next index in m_generations, since GenerationOf uses it as one.
    Generation generation;
    generation.number = number;
    generation.launchedMs = m_nowMs;
    const int band = static_cast<int>(m_rng.Between(0, 3));
    // Four bands, equally likely. The slowest period, 55 s, stays below the 61 s at which a beat
    // is too old, even when the watchdog sees the write a second late, so a program that keeps
    // beating is not restarted for its pace alone.
    generation.beatPeriodMs = band == 0   ? m_rng.Between(200, 1000)
                              : band == 3 ? m_rng.Between(20 * kSecond, 55 * kSecond)
                                          : m_rng.Between(kSecond, 20 * kSecond);
    generation.appendsLog = m_rng.Chance(0.3);
    generation.setsStampAhead = m_rng.Chance(0.05);
    m_generations.push_back(generation);
    return m_generations.back();
}

Generation* Machine::GenerationOf(std::int64_t number)
{
    return number >= 0 && number < static_cast<std::int64_t>(m_generations.size())
               ? &m_generations[static_cast<std::size_t>(number)]
               : nullptr;
}

// Null once the leader has ended and been reaped; callers must check, except right after it was
// spawned.
Process* Machine::LeaderOf(const Generation& generation)
{
    return FindSerial(generation.leaderSerial);
}

// The launched program takes its name and starts its family: members, some
// forking workers, perhaps a pair that respawns each other; then it beats,
// and meets its fate.
void Machine::StartFamily(Generation& generation)
{
    // Needs a living leader under the watched name. Its pid is copied because each Spawn below may
    // move it.
    const int number = generation.number;
    const std::int64_t leaderPid = LeaderOf(generation)->pid;
    // Half the families are the leader alone, three in ten have 2 to 8 processes and two in ten 9
    // to 60, the leader counted.
    const double size = m_rng.Between(0, 9);
    const int family = size < 5   ? 1
                       : size < 8 ? static_cast<int>(m_rng.Between(2, 8))
                                  : static_cast<int>(m_rng.Between(9, 60));
    const bool pair = family >= 3 && m_rng.Chance(0.3);
    std::uint64_t firstMate = 0;
    for (int member = 1; member < family; ++member) {
        if (pair && member <= 2) {
            Process& mate = Spawn(Role::pairMate, number, kWatchedName, leaderPid);
            if (member == 1) {
                // The first mate waits without a partner until the second exists; only then can
                // both links be set.
                firstMate = mate.serial;
            } else {
                mate.partner = firstMate;
                const std::uint64_t second = mate.serial;
                FindSerial(firstMate)->partner = second;
            }
            continue;
        }
        if (m_rng.Chance(0.15)) {
            Process& forker = Spawn(Role::forker, number, kWatchedName, leaderPid);
            forker.forkPeriodMs = m_rng.Between(kSecond, 20 * kSecond);
            Schedule(m_nowMs + m_rng.Between(0, forker.forkPeriodMs), EventKind::fork,
                     static_cast<std::int64_t>(forker.serial));
            continue;
        }
        Spawn(Role::member, number, kWatchedName, leaderPid);
    }
    // The first beat comes in time for the grace, but now and then not.
    const std::int64_t sinceLaunch = m_nowMs - generation.launchedMs;
    // A program that took its name 40 s after the launch has 59 - 40 = 19 s left, so its first
    // beat comes within 59 s of the launch, inside the 61 s of grace. In one case of ten only its
    // period limits it: a period of 55 s can then put the first beat 95 s after the launch.
    const std::int64_t latest = m_rng.Chance(0.9)
                                    ? std::max<std::int64_t>(0, 59 * kSecond - sinceLaunch)
                                    : generation.beatPeriodMs;
    Schedule(m_nowMs + m_rng.Between(0, std::min(latest, generation.beatPeriodMs)), EventKind::beat,
             number);
    // Its fate.
    const std::int64_t lifeMs = m_rng.Exponential(20.0 * kMinute);
    // One fate per generation: of ten draws four crash, three hang, and one each stops itself,
    // loses its main thread or asks for a restart.
    const int fate = static_cast<int>(m_rng.Between(0, 9));
    const EventKind kinds[] = {
        EventKind::crash,          EventKind::crash,       EventKind::crash, EventKind::crash,
        EventKind::hang,           EventKind::hang,        EventKind::hang,  EventKind::selfStop,
        EventKind::mainThreadEnds, EventKind::writeRestart};
    Schedule(m_nowMs + lifeMs, kinds[fate], number);
    Note("program appears, family of", number, family);
}

// The watchdog starts the program: what it runs is a launcher, which takes
// the watched name only later (a shell script that execs it, say, after
// 0 to 60 s); some fork the program and wait for it or leave at once, and
// some never take the name at all.
void Machine::Launch()
{
    // Reference fields of the launched process are changed before the next Spawn and its pid and
    // serial copied, since that Spawn may move it. The number follows the current generation, as
    // DrawGeneration requires.
    Generation& generation = DrawGeneration(CurrentGeneration() + 1);
    const int number = generation.number;
    Process& launched = Spawn(Role::leader, number, kWrapperName, m_selfPid);
    launched.childOfWatchdog = true;
    const std::uint64_t launchedSerial = launched.serial;
    const std::int64_t launchedPid = launched.pid;
    generation.leaderSerial = launchedSerial;
    Note("launch: generation, pid", number, launchedPid);
    if (m_rng.Chance(0.03)) {
        // The start fails: the launcher leaves soon, or hangs before it
        // ever takes the name.
        Note("launch fails", number);
        if (m_rng.Chance(0.5)) {
            // No appear event is planned on this path, so the process keeps the wrapper's name.
            // Half of these leave within 2 s; the other half stay until something ends them.
            launched.role = Role::member;
            Schedule(m_nowMs + m_rng.Between(0, 2 * kSecond), EventKind::launcherEnds,
                     static_cast<std::int64_t>(launchedSerial));
        }
        return;
    }
    if (m_rng.Chance(0.3)) {
        // The launcher forks the program, then waits for it or leaves at
        // once, its child passing to init (or to the watchdog).
        launched.role = Role::member;
        Process& child = Spawn(Role::leader, number, kWrapperName, launchedPid);
        // The forked child is now the one that will take the name and beat, so the generation's
        // leader is moved from the launcher to it.
        generation.leaderSerial = child.serial;
        Note("launcher forks the program", launchedPid, child.pid);
        if (m_rng.Chance(0.5)) {
            End(*FindSerial(launchedSerial));
        } else {
            // Tells End to let this launcher leave once the leader has ended.
            generation.launcherSerial = launchedSerial;
        }
    }
    const int band = static_cast<int>(m_rng.Between(0, 9));
    const std::int64_t delayMs = band < 4   ? 0
                                 : band < 8 ? m_rng.Between(0, 15 * kSecond)
                                            : m_rng.Between(15 * kSecond, 60 * kSecond);
    // Even a delay of 0 goes through the queue: the program does not bear its name yet when Launch
    // returns, only once AdvanceTo runs the event.
    Schedule(m_nowMs + delayMs, EventKind::appear, number);
}

void Machine::Beat(const Generation& generation)
{
    if (!FileAnswers()) {
        return;
    }
    // The program may not write such a file, so its beats are lost and its stamps stand still. A
    // file that does not exist can still be created.
    if (m_file.exists && m_file.unemptiable) {
        return;
    }
    if (generation.setsStampAhead && m_rng.Chance(0.3)) {
        // Three stamps far from any real time and one a day before 1970. The two extremes overflow
        // a plain subtraction from the clock. Only the modified stamp is set this way; the changed
        // stamp stays the file system's own time.
        static constexpr std::int64_t kAhead[] = {std::numeric_limits<std::int64_t>::max(),
                                                  std::numeric_limits<std::int64_t>::min(),
                                                  4'000'000'000'000LL, -86'400};
        Write(FileTimes{kAhead[m_rng.Between(0, 3)], FileSystemSeconds()});
    } else {
        Write(FileTimes{FileSystemSeconds(), FileSystemSeconds()});
    }
    // Only an empty first line becomes a log line, so a command waiting there is not overwritten.
    // It comes after Write, which empties the first line of a newly created file.
    if (generation.appendsLog && m_file.first == Content::empty) {
        m_file.first = Content::log;
    }
}

void Machine::Write(FileTimes times)
{
    if (m_trace) {
        Note("write: stamps", times.modified, times.changed);
    }
    // A file that did not exist is reported with empty stamps as its former ones. A beat on an
    // existing file leaves its first line alone, so a waiting command survives it.
    const FileTimes before = m_file.exists ? m_file.times : FileTimes{};
    if (!m_file.exists) {
        m_file.exists = true;
        m_file.first = Content::empty;
    }
    m_file.times = times;
    m_invariants.FileChanges(before, times, true);
}

void Machine::WriteCommand(Content command)
{
    // Writing the command already there changes nothing, not even the stamps. A restart does not
    // replace a waiting "die", while a "die" does replace a waiting restart.
    if (m_file.first == command || (command == Content::restart && m_file.first == Content::die)) {
        return;
    }
    // The stamps come first: Write empties the first line of a new file and would wipe out a
    // command set before it.
    Write(FileTimes{FileSystemSeconds(), FileSystemSeconds()});
    m_file.first = command;
    Note(command == Content::die ? "write die" : "write restart");
    m_invariants.CommandWritten(command);
    if (command == Content::restart) {
        // The program asked to restart leaves by itself, at once, later, or
        // not at all.
        const int how = static_cast<int>(m_rng.Between(0, 9));
        // Three in ten leave within a second, three after 2 to 40 s, and four stay until they are
        // killed. The event names the generation running now, so it cannot strike one launched
        // later.
        if (how < 3) {
            Schedule(m_nowMs + m_rng.Between(0, kSecond), EventKind::leave, CurrentGeneration());
        } else if (how < 6) {
            Schedule(m_nowMs + m_rng.Between(2 * kSecond, 40 * kSecond), EventKind::leave,
                     CurrentGeneration());
        }
    }
}

// The watchdog's own emptying, which also creates a missing file. It gives the file new stamps
// just as a beat does, so it is reported as not made by the program. On failure the file stays
// exactly as it was.
bool Machine::TruncateFile()
{
    if (m_file.exists && m_file.unemptiable) {
        Note("the control file cannot be emptied");
        return false;
    }
    const FileTimes before = m_file.exists ? m_file.times : FileTimes{};
    m_file.exists = true;
    m_file.first = Content::empty;
    m_file.times = FileTimes{FileSystemSeconds(), FileSystemSeconds()};
    m_invariants.FileChanges(before, m_file.times, false);
    return true;
}

void Machine::CreateFileIfAbsent()
{
    if (!m_file.exists) {
        // The answer can be dropped: only a file that exists can refuse to be emptied.
        TruncateFile();
    }
}

// Ends every process of a generation at once: none is left to respawn
// another.
void Machine::Leave(Generation& generation)
{
    const int number = generation.number;
    // All links between mates are cut before the first process ends, or End would plan a respawn
    // for a mate that is about to leave as well.
    for (Process& process : m_processes) {
        if (process.generation == number) {
            process.partner = 0;
        }
    }
    // Serials are gathered first because End may erase from the table being walked. Workers are
    // left out; they go with their own workerLeaves events.
    std::vector<std::uint64_t> leaving;
    for (const Process& process : m_processes) {
        // A stopped process does nothing, leaving included.
        if (process.generation == number && process.Running() && !process.stopped &&
            process.role != Role::worker) {
            leaving.push_back(process.serial);
        }
    }
    for (const std::uint64_t serial : leaving) {
        if (Process* process = FindSerial(serial); process != nullptr && process->Running()) {
            End(*process);
        }
    }
    generation.beating = false;
}

void Machine::Crash(Generation& generation, bool wholeFamily)
{
    if (wholeFamily) {
        Note("crash with the family", generation.number);
        Leave(generation);
        return;
    }
    // The rest of the family runs on under the watched name, so a look for the program still finds
    // it although no beat comes any more.
    Note("crash of the leader alone", generation.number);
    generation.beating = false;
    if (Process* leader = LeaderOf(generation); leader != nullptr && leader->Running()) {
        End(*leader);
    }
}

void Machine::WatchdogStarts()
{
    m_lockLost = false;
    m_subreaper = false;
    // Generations from this number on are this watchdog's own launches; WatchdogEnds marks only
    // those with the time their launcher ended.
    m_firstGenerationOfWatchdog = CurrentGeneration() + 1;
    m_watchdogStartedMs = m_nowMs;
    if (m_features.stopsInFirstCycle && m_rng.Chance(0.05)) {
        m_watchdogStoppedUntilMs = m_nowMs + m_rng.Between(1, 20 * kSecond);
        Note("the watchdog is stopped in its first cycle until", m_watchdogStoppedUntilMs);
    }
    Note("watchdog starts");
    // Now and then the program starts its watchdog before it writes the
    // control file, or something removed the file meanwhile.
    if (m_rng.Chance(0.05)) {
        RemoveFile();
    }
}

void Machine::RemoveFile()
{
    // The program writes it anew with its next beat. A command in it stays.
    if (m_file.exists && m_file.first != Content::die && m_file.first != Content::restart) {
        Note("control file removed");
        m_file.exists = false;
        m_invariants.FileRemoved();
    }
}

// What the watchdog leaves behind passes to init: its zombies are reaped at once, freeing their
// pids, and its living children get parent 1. Whether a process is such a zombie must be read
// before childOfWatchdog is cleared.
void Machine::WatchdogEnds()
{
    for (Generation& generation : m_generations) {
        if (generation.number >= m_firstGenerationOfWatchdog) {
            generation.ownerEndedMs = m_nowMs;
        }
    }
    for (auto at = m_processes.begin(); at != m_processes.end();) {
        const bool reapedByInit = at->zombie && at->childOfWatchdog;
        at->childOfWatchdog = false;
        if (at->parent == m_selfPid) {
            at->parent = 1;
        }
        if (reapedByInit) {
            m_lastFreedPid = at->pid;
        }
        at = reapedByInit ? m_processes.erase(at) : at + 1;
    }
    m_subreaper = false;
    Changed();
}

// The targets 0 and -2 mark commands written once. Targets 1 for "die" and -1 for a restart belong
// to the chains that plan their own successor in Run, so using them here would start a second
// endless chain.
void Machine::RestartBegins()
{
    // Commands written during the restart's waits, the kill and the pause.
    if (m_rng.Chance(0.15)) {
        Schedule(m_nowMs + m_rng.Between(0, kMinute), EventKind::writeDie, 0);
    }
    if (m_rng.Chance(0.15)) {
        Schedule(m_nowMs + m_rng.Between(0, kMinute), EventKind::writeRestart, -2);
    }
}

// How long the watchdog is held now, beyond its own waits. A stop is handed out once: stopped
// until 1,012,000 ms and asked at 1,005,000, it answers 7,000 and forgets the stop, so the caller
// must let that time pass itself. Apart from stops, one call in a thousand adds up to 300 ms.
std::int64_t Machine::WatchdogStepMs()
{
    std::int64_t stepMs = 0;
    if (m_watchdogStoppedUntilMs > m_nowMs) {
        stepMs = m_watchdogStoppedUntilMs - m_nowMs;
        m_watchdogStoppedUntilMs = 0;
    }
    if (m_rng.Chance(0.001)) {
        stepMs += m_rng.Between(1, 300);
    }
    return stepMs;
}

// Plants the first event of each kind that befalls the run from outside. Each handler in Run plans
// the next of its kind, so one of each is enough; planting a kind twice would double its rate.
void Machine::ScheduleWorldEvents()
{
    if (m_features.silentFiles) {
        Schedule(m_nowMs + m_rng.Exponential(12.0 * kHour), EventKind::fileHangs, 1);
    }
    Schedule(m_nowMs + m_rng.Exponential(6.0 * kHour), EventKind::watchdogStops, 1);
    Schedule(m_nowMs + m_rng.Exponential(90.0 * kMinute), EventKind::writeRestart, -1);
    Schedule(m_nowMs + m_rng.Exponential(3.0 * kHour), EventKind::writeDie, 1);
    Schedule(m_nowMs + m_rng.Exponential(4.0 * kHour), EventKind::removeFile, 1);
    Schedule(m_nowMs + m_rng.Exponential(8.0 * kHour), EventKind::loseLock, 1);
    if (m_rng.Chance(0.3)) {
        Schedule(m_nowMs + m_rng.Exponential(6.0 * kHour), EventKind::stepWallClock, 1);
    }
    if (!m_root && m_rng.Chance(0.3)) {
        Schedule(m_nowMs + m_rng.Exponential(1.0 * kHour), EventKind::foreignStarts, 1);
    }
}

void Machine::Run(const Event& event)
{
    // The target means different things by kind: a generation's number, a process's serial or a
    // small mark. A serial may happen to equal a generation's number, so generation and leader may
    // be used only in cases whose target is a generation.
    Generation* generation = GenerationOf(event.target);
    Process* leader = generation != nullptr ? LeaderOf(*generation) : nullptr;
    // A stopped leader does nothing until it is killed; one killed does
    // nothing more either.
    const bool leaderRuns =
        leader != nullptr && leader->Running() && !leader->stopped && leader->endsAtMs == kNever;
    // The fates below test this. A fate that comes while the leader is stopped, killed or not yet
    // named is dropped, not put off.
    const bool named = leaderRuns && std::strcmp(leader->name, kWatchedName) == 0;
    const auto serial = static_cast<std::uint64_t>(event.target);
    switch (event.kind) {
        case EventKind::appear:
            // Unless the run asks for late starters, a launcher overtaken by a newer launch does
            // not take the name any more.
            if (leaderRuns && !named &&
                (m_features.lateStartersOutlive || event.target == CurrentGeneration())) {
                generation->appearedMs = m_nowMs;
                leader->name = kWatchedName;
                Changed();
                StartFamily(*generation);
            }
            break;
        case EventKind::launcherEnds:
            if (Process* launcher = FindSerial(serial);
                launcher != nullptr && launcher->Running() && !launcher->stopped) {
                End(*launcher);
            }
            break;
        case EventKind::beat:
            // Beats go on while the leader lives (stopped, it skips them).
            if (generation != nullptr && generation->beating && leader != nullptr &&
                leader->Running() && leader->endsAtMs == kNever) {
                if (named) {
                    Beat(*generation);
                }
                Schedule(m_nowMs + generation->beatPeriodMs, EventKind::beat, event.target);
            }
            break;
        case EventKind::crash:
            if (named) {
                Crash(*generation, m_rng.Chance(0.6));
            }
            break;
        case EventKind::hang:
            if (named) {
                Note("hang", event.target);
                generation->beating = false;
            }
            break;
        case EventKind::selfStop:
            if (named) {
                Note("program stops itself", event.target);
                Deliver(*leader, SIGSTOP);
            }
            break;
        case EventKind::mainThreadEnds:
            if (named) {
                Note("main thread ends, second thread beats on", event.target);
                // The process still runs and beats, but Read now shows it in state Z with two
                // threads, so the state alone would make it look dead.
                leader->mainThreadEnded = true;
                Changed();
                Schedule(m_nowMs + m_rng.Between(5 * kSecond, 40 * kSecond), EventKind::crash,
                         event.target);
            }
            break;
        case EventKind::fork:
            if (Process* forker = FindSerial(serial); forker != nullptr && forker->Running()) {
                Fork(*forker, event.atMs);
            }
            break;
        case EventKind::workerLeaves:
            if (Process* worker = FindSerial(serial);
                worker != nullptr && worker->Running() && !worker->stopped) {
                End(*worker);
            }
            break;
        case EventKind::respawn:
            if (Process* mate = FindSerial(serial); mate != nullptr && mate->Running()) {
                Respawn(*mate, event.atMs);
            }
            break;
        case EventKind::end:
            if (Process* killed = FindSerial(serial); killed != nullptr && killed->Running()) {
                End(*killed);
            }
            break;
        case EventKind::reapedByParent:
            if (Process* ended = FindSerial(serial); ended != nullptr && ended->zombie) {
                Free(*ended);
                Changed();
            }
            break;
        case EventKind::leave:
            if (named) {
                Note("program leaves by itself", event.target);
                Leave(*generation);
            }
            break;
        case EventKind::writeRestart:
        case EventKind::writeDie:
            // A write to a file that does not answer waits until it does.
            if (!FileAnswers()) {
                // Tried again a millisecond after the file is due to answer, and put off once more
                // if it has been silenced for longer by then.
                Schedule(m_fileHungUntilMs + 1, event.kind, event.target);
                break;
            }
            if (event.kind == EventKind::writeDie) {
                WriteCommand(Content::die);
                if (event.target == 1) {
                    Schedule(m_nowMs + m_rng.Exponential(3.0 * kHour), EventKind::writeDie, 1);
                }
                break;
            }
            // A generation asks for its own restart only while it runs, and
            // only where it may write.
            if (event.target < 0 || (named && !(m_file.exists && m_file.unemptiable))) {
                // A negative target is a user's command and needs no running program.
                WriteCommand(Content::restart);
            }
            if (event.target == -1) {
                Schedule(m_nowMs + m_rng.Exponential(90.0 * kMinute), EventKind::writeRestart, -1);
            }
            break;
        case EventKind::removeFile:
            if (FileAnswers()) {
                RemoveFile();
            }
            Schedule(m_nowMs + m_rng.Exponential(4.0 * kHour), EventKind::removeFile, 1);
            break;
        case EventKind::stepWallClock: {
            // Every step is longer than the 61 s a beat may last, forwards or backwards, so beats
            // timed by the wall clock would be misjudged. m_nowMs does not move, and neither do
            // the start times of processes.
            const std::int64_t stepMs = m_rng.Between(2 * kMinute, 366 * kDay);
            m_wallOffsetMs += m_rng.Chance(0.5) ? stepMs : -stepMs;
            Note("wall clock steps to", WallSeconds());
            Schedule(m_nowMs + m_rng.Exponential(6.0 * kHour), EventKind::stepWallClock, 1);
            break;
        }
        case EventKind::loseLock:
            // Once lost, the lock stays lost until WatchdogStarts clears it. Meanwhile this event
            // only plans its successor.
            if (!m_lockLost) {
                m_lockLost = true;
                Note("a newer watchdog takes the lock");
                m_invariants.LockLost();
            }
            Schedule(m_nowMs + m_rng.Exponential(8.0 * kHour), EventKind::loseLock, 1);
            break;
        case EventKind::foreignStarts: {
            Process& other = Spawn(Role::foreign, -1, kWatchedName, 1, true);
            Note("another user starts a process of the name", other.pid);
            Schedule(m_nowMs + m_rng.Exponential(30.0 * kMinute), EventKind::foreignEnds,
                     static_cast<std::int64_t>(other.serial));
            Schedule(m_nowMs + m_rng.Exponential(1.0 * kHour), EventKind::foreignStarts, 1);
            break;
        }
        case EventKind::fileHangs: {
            const std::int64_t forMs = m_rng.Between(kSecond, 90 * kSecond);
            m_fileHungUntilMs = std::max(m_fileHungUntilMs, m_nowMs + forMs);
            Note("the control file stops answering for ms", forMs);
            // The file is not removed here: the report serves because a write not yet seen is lost
            // to the watchdog in both cases. The next call tells until when.
            m_invariants.FileRemoved();
            m_invariants.FileSilentUntil(m_fileHungUntilMs);
            Schedule(m_nowMs + m_rng.Exponential(12.0 * kHour), EventKind::fileHangs, 1);
            break;
        }
        case EventKind::watchdogStops: {
            const std::int64_t forMs = m_rng.Between(0, 20 * kSecond);
            // No time passes here. WatchdogStepMs hands the stop to the watchdog at its next step,
            // and if it has run out by then it costs nothing.
            m_watchdogStoppedUntilMs = std::max(m_watchdogStoppedUntilMs, m_nowMs + forMs);
            Note("the watchdog is stopped for ms", forMs);
            Schedule(m_nowMs + m_rng.Exponential(6.0 * kHour), EventKind::watchdogStops, 1);
            break;
        }
        case EventKind::foreignEnds:
            if (Process* other = FindSerial(serial); other != nullptr && other->Running()) {
                End(*other);
            }
            break;
    }
}

// --- the process system ---

std::int64_t SimProcesses::SelfPid()
{
    return m_machine.SelfPid();
}

// The serial stands for the start time, and a child of the watchdog has the
// watchdog for its parent; the parents of the others are not modelled.
int SimProcesses::Read(const char* name, ProcessTable& table)
{
    // Updated in place: a table that already holds these pids keeps its
    // entries, as a fresh read would fill them.
    auto at = table.begin();
    // Table and processes are both in pid order and are walked together. With entries 5, 7, 9 and
    // processes 5, 8, 9, entry 5 is kept, 7 erased, 8 put in before 9, and 9 kept; entries beyond
    // the last process go at the end.
    for (const Process& process : m_machine.Processes()) {
        while (at != table.end() && at->first < process.pid) {
            at = table.erase(at);
        }
        if (at == table.end() || at->first != process.pid) {
            at = table.emplace_hint(at, process.pid, ProcessEntry{});
        }
        // Every field is written anew, since a kept entry may now stand for another process that
        // was given the same pid.
        ProcessEntry& entry = at->second;
        entry.pid = process.pid;
        std::strncpy(entry.name, process.name, sizeof entry.name - 1);
        entry.state = process.zombie            ? 'Z'
                      : process.mainThreadEnded ? 'Z'
                      : process.stopped         ? 'T'
                                                : 'S';
        entry.threads = process.mainThreadEnded ? 2 : 1;
        entry.ppid = process.parent;
        entry.startTime = process.startTicks;
        // Without a name nothing is marked signalable.
        entry.signalable =
            name != nullptr && std::strcmp(process.name, name) == 0 && m_machine.MaySignal(process);
        ++at;
    }
    table.erase(at, table.end());
    return 0;
}

// Turns a table entry into a handle on the process itself, or -1 if it has ended or its pid now
// belongs to a process with another start time. The handle is the lowest free slot. Slot value 0
// means free, so no process may have the serial 0.
int SimProcesses::Take(const ProcessEntry& seen)
{
    const Process* process = m_machine.Find(seen.pid);
    if (process == nullptr || !process->Running() || process->startTicks != seen.startTime) {
        return -1;
    }
    std::size_t slot = 0;
    while (slot < m_handles.size() && m_handles[slot] != 0) {
        ++slot;
    }
    if (slot == m_handles.size()) {
        m_handles.push_back(0);
    }
    m_handles[slot] = process->serial;
    return static_cast<int>(slot);
}

// An ended process, or a released handle, gives ESRCH; one the watchdog may not signal gives
// EPERM, and neither is reported. The invariants are told before delivery, so they see the process
// as it was when the signal was sent.
int SimProcesses::Signal(int handle, int signal)
{
    Process* process = m_machine.FindSerial(m_handles.at(static_cast<std::size_t>(handle)));
    if (process == nullptr || !process->Running()) {
        return ESRCH;
    }
    if (!m_machine.MaySignal(*process)) {
        return EPERM;
    }
    m_invariants.Signal(*process, signal);
    m_machine.Deliver(*process, signal);
    return 0;
}

// Jumps the clock to the last of the awaited ends or to the timeout, whichever comes first, and
// returns the handles whose processes have ended. With ends due in 30 and 400 ms, a timeout of
// 1,000 ms takes 400 ms and returns both; one of 100 ms takes all 100 and returns the first alone.
// If all have ended already, no time passes.
std::vector<int> SimProcesses::AwaitEnds(const std::vector<int>& handles, int timeoutMs)
{
    const auto ended = [this](int handle) {
        const Process* process =
            m_machine.FindSerial(m_handles.at(static_cast<std::size_t>(handle)));
        return process == nullptr || !process->Running();
    };
    std::int64_t lastEnd = 0;
    for (const int handle : handles) {
        if (!ended(handle)) {
            lastEnd = std::max(
                lastEnd,
                m_machine.FindSerial(m_handles.at(static_cast<std::size_t>(handle)))->endsAtMs);
        }
    }
    if (lastEnd != 0) {
        m_machine.AdvanceTo(std::min(lastEnd, m_machine.NowMs() + timeoutMs));
    }
    std::vector<int> done;
    std::copy_if(handles.begin(), handles.end(), std::back_inserter(done), ended);
    return done;
}

// Frees the slot, whose number Take may then give to another process, so the handle must not be
// used after this.
void SimProcesses::Release(int handle)
{
    m_handles.at(static_cast<std::size_t>(handle)) = 0;
}

// Handles taken and not yet released; anything above 0 once the watchdog is done means it left
// some open.
int SimProcesses::HandlesHeld() const
{
    return static_cast<int>(
        std::count_if(m_handles.begin(), m_handles.end(), [](std::uint64_t s) { return s != 0; }));
}

}  // namespace sim
