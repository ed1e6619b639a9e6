#include "tests/sim/machine.h"

#include <signal.h>  // NOLINT(modernize-deprecated-headers): SIGSTOP is POSIX

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "tests/sim/invariants.h"

namespace sim {

namespace {

constexpr const char* kWrapperName = "simwrap";
// Names one byte away from the watched one: never to be signalled.
constexpr const char* kBystanderNames[] = {"simpro", "simprogx"};

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

constexpr std::size_t kRecordsKept = 64;

// How long a fork takes: a SIGSTOP that comes within it does not keep the
// child from being born.
constexpr std::int64_t kForkMs = 20;

}  // namespace

std::int64_t Rng::Exponential(double meanMs)
{
    const double uniform = (static_cast<double>(Next() >> 11) + 1.0) * 0x1.0p-53;
    return static_cast<std::int64_t>(-std::log(uniform) * meanMs) + 1;
}

Machine::Machine(std::uint64_t seed, Invariants& invariants)
    : m_rng(seed),
      m_invariants(invariants),
      m_nowMs(1000 * kSecond),
      m_wallOffsetMs(1'700'000'000'000),
      m_fileSystemLagMs(0),
      m_root(false),
      m_records(kRecordsKept)
{
    invariants.Attach(*this);
    m_root = m_rng.Chance(0.1);
    if (m_rng.Chance(0.4)) {
        static constexpr std::int64_t kLags[] = {-5 * kSecond, -45 * kSecond, -120 * kSecond,
                                                 -kHour,       30 * kSecond,  10 * kMinute};
        m_fileSystemLagMs = kLags[m_rng.Between(0, 5)];
    }
    m_selfPid = Spawn(Role::self, -1, "wdog-sim").pid;
    if (m_rng.Chance(0.3)) {
        // Below the program's pids: the first a lookup meets.
        Spawn(Role::foreign, -1, kWatchedName, true);
    }
    for (const char* name : kBystanderNames) {
        Spawn(Role::bystander, -1, name);
    }
    // The program runs before its watchdog starts, launched by its user.
    DrawGeneration(0);
    Spawn(Role::leader, 0, kWatchedName);
    m_generation.leaderPid = m_processes.back().pid;
    StartFamily();
    Write(FileTimes{FileSystemSeconds(), FileSystemSeconds()});
    ScheduleWorldEvents();
    Changed();
}

std::int64_t Machine::WallSeconds() const
{
    const std::int64_t wallMs = m_nowMs + m_wallOffsetMs;
    return wallMs >= 0 ? wallMs / 1000 : (wallMs - 999) / 1000;
}

std::int64_t Machine::FileSystemSeconds() const
{
    const std::int64_t ms = m_nowMs + m_wallOffsetMs + m_fileSystemLagMs;
    return ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
}

void Machine::AdvanceTo(std::int64_t atMs)
{
    m_invariants.TimeMoves(m_nowMs, atMs);
    while (!m_events.empty() && m_events.top().atMs <= atMs) {
        const Event event = m_events.top();
        m_events.pop();
        m_nowMs = std::max(m_nowMs, event.atMs);
        Run(event);
    }
    m_nowMs = std::max(m_nowMs, atMs);
}

void Machine::Schedule(std::int64_t atMs, EventKind kind, std::int64_t target)
{
    if (atMs != kNever) {
        m_events.push(Event{atMs, m_nextOrder++, kind, target});
    }
}

void Machine::Note(const char* what, std::int64_t a, std::int64_t b)
{
    m_records[m_nextRecord % kRecordsKept] = Record{m_nowMs, what, a, b};
    ++m_nextRecord;
    if (m_trace) {
        std::printf("%s", LastRecords(1).c_str());
    }
}

std::string Machine::LastRecords(std::size_t count) const
{
    std::string text;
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

Process& Machine::Spawn(Role role, int generation, const char* name, bool foreign)
{
    Process process;
    process.foreign = foreign;
    process.pid = m_nextPid++;
    process.serial = m_nextSerial++;
    process.role = role;
    process.generation = generation;
    process.name = name;
    m_processes.push_back(process);
    Changed();
    return m_processes.back();
}

Process* Machine::Find(std::int64_t pid)
{
    const auto at = std::lower_bound(
        m_processes.begin(), m_processes.end(), pid,
        [](const Process& process, std::int64_t wanted) { return process.pid < wanted; });
    return at != m_processes.end() && at->pid == pid ? &*at : nullptr;
}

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

void Machine::Changed()
{
    ++m_version;
    int running = 0;
    for (const Process& process : m_processes) {
        if (process.Running() && std::strcmp(process.name, kWatchedName) == 0 &&
            MaySignal(process) && process.role != Role::self) {
            ++running;
        }
    }
    m_invariants.PresenceChanges(running);
}

// A process ends: a child of the watchdog stays as a zombie until a table
// read reaps it; any other is reaped by its own parent at once. Its pair
// mate forks a new partner unless the mate is stopped first.
void Machine::End(Process& process)
{
    const std::int64_t pid = process.pid;
    const std::int64_t partner = process.partner;
    if (process.childOfWatchdog || m_rng.Chance(0.2)) {
        // A child of the watchdog waits for a table read to reap it; any
        // other now and then for a parent busy elsewhere.
        process.zombie = true;
        process.mainThreadEnded = false;
        process.readsSinceEnd = 0;
        if (!process.childOfWatchdog) {
            Schedule(m_nowMs + m_rng.Between(1, 3000), EventKind::reapedByParent,
                     static_cast<std::int64_t>(process.serial));
        }
    } else {
        m_processes.erase(m_processes.begin() + (&process - m_processes.data()));
    }
    if (partner != 0) {
        if (Process* mate = Find(partner); mate != nullptr && mate->Running()) {
            // Half of them wait on the partner's end and fork the moment it
            // comes, before anyone else can act; the others notice later.
            const std::int64_t reactsMs = m_rng.Chance(0.5) ? 0 : m_rng.Between(1, kSecond);
            Schedule(m_nowMs + reactsMs, EventKind::respawn, mate->pid);
            Note("respawn planned by", mate->pid, pid);
        }
    }
    Changed();
}

void Machine::ReapOne()
{
    bool reaped = false;
    for (auto at = m_processes.begin(); at != m_processes.end();) {
        if (!at->zombie || !at->childOfWatchdog) {
            ++at;
            continue;
        }
        if (!reaped) {
            at = m_processes.erase(at);
            reaped = true;
            continue;
        }
        if (++at->readsSinceEnd > 2) {
            m_invariants.Unreaped(*at);
        }
        ++at;
    }
    if (reaped) {
        Changed();
    }
}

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
        if (m_rng.Chance(0.1)) {
            delayMs = m_rng.Chance(0.9) ? m_rng.Between(50, 2000) : m_rng.Between(2000, 10'000);
        }
        process.endsAtMs = m_nowMs + delayMs;
        Schedule(process.endsAtMs, EventKind::end, static_cast<std::int64_t>(process.serial));
    }
    return true;
}

bool Machine::ForkUnderWay(const Process& process, std::int64_t beganMs)
{
    return process.endsAtMs == kNever && (!process.stopped || process.stoppedAtMs > beganMs);
}

void Machine::Fork(Process& forker, std::int64_t plannedAtMs)
{
    const std::int64_t periodMs = forker.forkPeriodMs;
    const std::int64_t pid = forker.pid;
    const int generation = forker.generation;
    // A fork under way when the SIGSTOP came is completed by the kernel.
    if (!ForkUnderWay(forker, plannedAtMs - kForkMs)) {
        return;
    }
    const bool stopped = forker.stopped;
    Process& worker = Spawn(Role::worker, generation, kWatchedName);
    Note("fork: worker of", pid, worker.pid);
    Schedule(m_nowMs + m_rng.Between(100, 3 * periodMs), EventKind::workerLeaves, worker.pid);
    if (!stopped) {
        Schedule(m_nowMs + periodMs, EventKind::fork, pid);
    }
}

void Machine::Respawn(Process& mate, std::int64_t plannedAtMs)
{
    if (!ForkUnderWay(mate, plannedAtMs)) {
        return;
    }
    const std::int64_t matePid = mate.pid;
    const int generation = mate.generation;
    Process& partner = Spawn(Role::pairMate, generation, kWatchedName);
    partner.partner = matePid;
    const std::int64_t partnerPid = partner.pid;
    Find(matePid)->partner = partnerPid;
    Note("respawn: new mate of", matePid, partnerPid);
}

// --- the watched program ---

void Machine::DrawGeneration(int number)
{
    Generation generation;
    generation.number = number;
    generation.launchedMs = m_nowMs;
    const int band = static_cast<int>(m_rng.Between(0, 3));
    generation.beatPeriodMs = band == 0   ? m_rng.Between(200, 1000)
                              : band == 3 ? m_rng.Between(20 * kSecond, 55 * kSecond)
                                          : m_rng.Between(kSecond, 20 * kSecond);
    generation.appendsLog = m_rng.Chance(0.3);
    generation.setsStampAhead = m_rng.Chance(0.05);
    m_generation = generation;
}

// The launched program takes its name and starts its family: members, some
// forking workers, perhaps a pair that respawns each other; then it beats,
// and meets its fate.
void Machine::StartFamily()
{
    const int number = m_generation.number;
    const double size = m_rng.Between(0, 9);
    const int family = size < 5   ? 1
                       : size < 8 ? static_cast<int>(m_rng.Between(2, 8))
                                  : static_cast<int>(m_rng.Between(9, 60));
    const bool pair = family >= 3 && m_rng.Chance(0.3);
    for (int member = 1; member < family; ++member) {
        if (pair && member <= 2) {
            Process& mate = Spawn(Role::pairMate, number, kWatchedName);
            if (member == 2) {
                const std::int64_t first = m_processes[m_processes.size() - 2].pid;
                mate.partner = first;
                Find(first)->partner = mate.pid;
            }
            continue;
        }
        if (m_rng.Chance(0.15)) {
            Process& forker = Spawn(Role::forker, number, kWatchedName);
            forker.forkPeriodMs = m_rng.Between(kSecond, 20 * kSecond);
            Schedule(m_nowMs + m_rng.Between(0, forker.forkPeriodMs), EventKind::fork, forker.pid);
            continue;
        }
        Spawn(Role::member, number, kWatchedName);
    }
    // The first beat comes in time for the grace, but now and then not.
    const std::int64_t sinceLaunch = m_nowMs - m_generation.launchedMs;
    const std::int64_t latest = m_rng.Chance(0.9)
                                    ? std::max<std::int64_t>(0, 59 * kSecond - sinceLaunch)
                                    : m_generation.beatPeriodMs;
    Schedule(m_nowMs + m_rng.Between(0, std::min(latest, m_generation.beatPeriodMs)),
             EventKind::beat, number);
    // Its fate.
    const std::int64_t lifeMs = m_rng.Exponential(20.0 * kMinute);
    const int fate = static_cast<int>(m_rng.Between(0, 9));
    const EventKind kinds[] = {
        EventKind::crash,          EventKind::crash,       EventKind::crash, EventKind::crash,
        EventKind::hang,           EventKind::hang,        EventKind::hang,  EventKind::selfStop,
        EventKind::mainThreadEnds, EventKind::writeRestart};
    Schedule(m_nowMs + lifeMs, kinds[fate], number);
    Note("program appears, family of", number, family);
}

void Machine::Launch()
{
    DrawGeneration(m_generation.number + 1);
    Process& leader = Spawn(Role::leader, m_generation.number, kWrapperName);
    leader.childOfWatchdog = true;
    m_generation.leaderPid = leader.pid;
    Note("launch: generation, pid", m_generation.number, leader.pid);
    // A start that fails now and then: the program never shows up.
    if (m_rng.Chance(0.03)) {
        Note("launch fails", m_generation.number);
        return;
    }
    const std::int64_t delayMs = m_rng.Chance(0.4) ? 0 : m_rng.Between(0, 15 * kSecond);
    Schedule(m_nowMs + delayMs, EventKind::appear, m_generation.number);
}

void Machine::Beat()
{
    if (m_generation.setsStampAhead && m_rng.Chance(0.3)) {
        static constexpr std::int64_t kAhead[] = {std::numeric_limits<std::int64_t>::max(),
                                                  std::numeric_limits<std::int64_t>::min(),
                                                  4'000'000'000'000LL, -86'400};
        Write(FileTimes{kAhead[m_rng.Between(0, 3)], FileSystemSeconds()});
    } else {
        Write(FileTimes{FileSystemSeconds(), FileSystemSeconds()});
    }
    if (m_generation.appendsLog && m_file.first == Content::empty) {
        m_file.first = Content::log;
    }
}

void Machine::Write(FileTimes times)
{
    if (m_trace) {
        Note("write: stamps", times.modified, times.changed);
    }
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
    if (m_file.first == command || (command == Content::restart && m_file.first == Content::die)) {
        return;
    }
    Write(FileTimes{FileSystemSeconds(), FileSystemSeconds()});
    m_file.first = command;
    Note(command == Content::die ? "write die" : "write restart");
    m_invariants.CommandWritten(command);
    if (command == Content::restart) {
        // The program asked to restart leaves by itself, at once, later, or
        // not at all.
        const int how = static_cast<int>(m_rng.Between(0, 9));
        if (how < 3) {
            Schedule(m_nowMs + m_rng.Between(0, kSecond), EventKind::leave, m_generation.number);
        } else if (how < 6) {
            Schedule(m_nowMs + m_rng.Between(2 * kSecond, 40 * kSecond), EventKind::leave,
                     m_generation.number);
        }
    }
}

void Machine::TruncateFile()
{
    const FileTimes before = m_file.exists ? m_file.times : FileTimes{};
    m_file.exists = true;
    m_file.first = Content::empty;
    m_file.times = FileTimes{FileSystemSeconds(), FileSystemSeconds()};
    m_invariants.FileChanges(before, m_file.times, false);
}

void Machine::CreateFileIfAbsent()
{
    if (!m_file.exists) {
        TruncateFile();
    }
}

// Ends every process of the current generation at once: none is left to
// respawn another.
void Machine::Leave()
{
    const int number = m_generation.number;
    for (Process& process : m_processes) {
        if (process.generation == number) {
            process.partner = 0;
        }
    }
    for (std::size_t at = m_processes.size(); at > 0; --at) {
        Process& process = m_processes[at - 1];
        // A stopped process does nothing, leaving included.
        if (process.generation == number && process.Running() && !process.stopped &&
            process.role != Role::worker) {
            End(process);
        }
    }
    m_generation.beating = false;
}

void Machine::Crash(bool wholeFamily)
{
    if (wholeFamily) {
        Note("crash with the family", m_generation.number);
        Leave();
        return;
    }
    Note("crash of the leader alone", m_generation.number);
    m_generation.beating = false;
    if (Process* leader = Find(m_generation.leaderPid); leader != nullptr && leader->Running()) {
        End(*leader);
    }
}

void Machine::WatchdogStarts()
{
    m_lockLost = false;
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

void Machine::WatchdogEnds()
{
    for (auto at = m_processes.begin(); at != m_processes.end();) {
        const bool reapedByInit = at->zombie && at->childOfWatchdog;
        at->childOfWatchdog = false;
        at = reapedByInit ? m_processes.erase(at) : at + 1;
    }
    Changed();
}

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

void Machine::ScheduleWorldEvents()
{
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
    const int number = static_cast<int>(event.target);
    const bool current = number == m_generation.number;
    Process* leader = current ? Find(m_generation.leaderPid) : nullptr;
    // A stopped leader does nothing until it is killed.
    const bool leaderRuns = leader != nullptr && leader->Running() && !leader->stopped;
    switch (event.kind) {
        case EventKind::appear:
            if (current && leaderRuns) {
                leader->name = kWatchedName;
                Changed();
                StartFamily();
            }
            break;
        case EventKind::beat:
            if (current && m_generation.beating && leaderRuns && !leader->stopped &&
                leader->endsAtMs == kNever) {
                Beat();
            }
            if (current && m_generation.beating) {
                Schedule(m_nowMs + m_generation.beatPeriodMs, EventKind::beat, number);
            }
            break;
        case EventKind::crash:
            if (current && leaderRuns) {
                Crash(m_rng.Chance(0.6));
            }
            break;
        case EventKind::hang:
            if (current && leaderRuns) {
                Note("hang", number);
                m_generation.beating = false;
            }
            break;
        case EventKind::selfStop:
            if (current && leaderRuns) {
                Note("program stops itself", number);
                Deliver(*leader, SIGSTOP);
            }
            break;
        case EventKind::mainThreadEnds:
            if (current && leaderRuns) {
                Note("main thread ends, second thread beats on", number);
                leader->mainThreadEnded = true;
                Changed();
                Schedule(m_nowMs + m_rng.Between(5 * kSecond, 40 * kSecond), EventKind::crash,
                         number);
            }
            break;
        case EventKind::fork:
            if (Process* forker = Find(event.target); forker != nullptr && forker->Running()) {
                Fork(*forker, event.atMs);
            }
            break;
        case EventKind::workerLeaves:
            if (Process* worker = Find(event.target);
                worker != nullptr && worker->Running() && !worker->stopped) {
                End(*worker);
            }
            break;
        case EventKind::respawn:
            if (Process* mate = Find(event.target); mate != nullptr && mate->Running()) {
                Respawn(*mate, event.atMs);
            }
            break;
        case EventKind::end:
            if (Process* killed = FindSerial(static_cast<std::uint64_t>(event.target));
                killed != nullptr && killed->Running()) {
                End(*killed);
            }
            break;
        case EventKind::reapedByParent:
            if (Process* ended = FindSerial(static_cast<std::uint64_t>(event.target));
                ended != nullptr && ended->zombie) {
                m_processes.erase(m_processes.begin() + (ended - m_processes.data()));
                Changed();
            }
            break;
        case EventKind::leave:
            if (current && leaderRuns) {
                Note("program leaves by itself", number);
                Leave();
            }
            break;
        case EventKind::writeRestart:
            // A generation asks for its own restart only while it runs.
            if (event.target < 0 || (current && leaderRuns)) {
                WriteCommand(Content::restart);
            }
            if (event.target == -1) {
                Schedule(m_nowMs + m_rng.Exponential(90.0 * kMinute), EventKind::writeRestart, -1);
            }
            break;
        case EventKind::writeDie:
            WriteCommand(Content::die);
            if (event.target == 1) {
                Schedule(m_nowMs + m_rng.Exponential(3.0 * kHour), EventKind::writeDie, 1);
            }
            break;
        case EventKind::removeFile:
            RemoveFile();
            Schedule(m_nowMs + m_rng.Exponential(4.0 * kHour), EventKind::removeFile, 1);
            break;
        case EventKind::stepWallClock: {
            const std::int64_t stepMs = m_rng.Between(2 * kMinute, 366 * kDay);
            m_wallOffsetMs += m_rng.Chance(0.5) ? stepMs : -stepMs;
            Note("wall clock steps to", WallSeconds());
            Schedule(m_nowMs + m_rng.Exponential(6.0 * kHour), EventKind::stepWallClock, 1);
            break;
        }
        case EventKind::loseLock:
            if (!m_lockLost) {
                m_lockLost = true;
                Note("a newer watchdog takes the lock");
                m_invariants.LockLost();
            }
            Schedule(m_nowMs + m_rng.Exponential(8.0 * kHour), EventKind::loseLock, 1);
            break;
        case EventKind::foreignStarts: {
            Process& other = Spawn(Role::foreign, -1, kWatchedName, true);
            Note("another user starts a process of the name", other.pid);
            Schedule(m_nowMs + m_rng.Exponential(30.0 * kMinute), EventKind::foreignEnds,
                     other.pid);
            Schedule(m_nowMs + m_rng.Exponential(1.0 * kHour), EventKind::foreignStarts, 1);
            break;
        }
        case EventKind::foreignEnds:
            if (Process* other = Find(event.target); other != nullptr) {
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
    for (const Process& process : m_machine.Processes()) {
        while (at != table.end() && at->first < process.pid) {
            at = table.erase(at);
        }
        if (at == table.end() || at->first != process.pid) {
            at = table.emplace_hint(at, process.pid, ProcessEntry{});
        }
        ProcessEntry& entry = at->second;
        entry.pid = process.pid;
        std::strncpy(entry.name, process.name, sizeof entry.name - 1);
        entry.state = process.zombie            ? 'Z'
                      : process.mainThreadEnded ? 'Z'
                      : process.stopped         ? 'T'
                                                : 'S';
        entry.threads = process.mainThreadEnded ? 2 : 1;
        entry.ppid = process.childOfWatchdog ? m_machine.SelfPid() : 1;
        entry.startTime = process.serial;
        entry.signalable =
            name != nullptr && std::strcmp(process.name, name) == 0 && m_machine.MaySignal(process);
        ++at;
    }
    table.erase(at, table.end());
    return 0;
}

int SimProcesses::Take(const ProcessEntry& seen)
{
    const Process* process = m_machine.Find(seen.pid);
    if (process == nullptr || !process->Running() || process->serial != seen.startTime) {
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

void SimProcesses::Release(int handle)
{
    m_handles.at(static_cast<std::size_t>(handle)) = 0;
}

int SimProcesses::HandlesHeld() const
{
    return static_cast<int>(
        std::count_if(m_handles.begin(), m_handles.end(), [](std::uint64_t s) { return s != 0; }));
}

}  // namespace sim
