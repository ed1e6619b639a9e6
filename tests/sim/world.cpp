#include "tests/sim/world.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// The world whose lookup runs now, for the lookup's callbacks, which get no
// context of their own.
thread_local SimWorld* t_lookingUp = nullptr;

char StateOf(const Process& process)
{
    return process.zombie || process.mainThreadEnded ? 'Z' : process.stopped ? 'T' : 'S';
}

}  // namespace

StatDirectory::StatDirectory()
{
    // Memory, not a disk: the lookup reads a line here every cycle after
    // something changed.
    const char* base = std::getenv("WDOG_SIM_PROC_DIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/dev/shm") + "/wdog-sim-proc-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
        m_root = pattern;
    }
}

StatDirectory::~StatDirectory()
{
    for (const std::int64_t pid : m_made) {
        const std::string directory = m_root + "/" + std::to_string(pid);
        unlink((directory + "/stat").c_str());
        rmdir(directory.c_str());
    }
    if (!m_root.empty()) {
        rmdir(m_root.c_str());
    }
}

void StatDirectory::Show(Machine& machine, std::int64_t pid)
{
    const std::string directory = m_root + "/" + std::to_string(pid);
    const std::string path = directory + "/stat";
    const Process* process = machine.Find(pid);
    if (process == nullptr) {
        unlink(path.c_str());
        return;
    }
    if (m_made.insert(pid).second) {
        mkdir(directory.c_str(), 0700);
    }
    // Fields 1 to 22 as the kernel writes them: pid, name, state, parent,
    // and at 20 the threads, at 22 the start time in clock ticks.
    char line[256];
    const int length = std::snprintf(
        line, sizeof line,
        "%" PRId64 " (%s) %c %" PRId64 " 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 %d 0 %" PRIu64 " 0 0\n",
        process->pid, process->name, StateOf(*process), process->parent,
        process->mainThreadEnded ? 2 : 1, process->startTicks);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!write(fd, line, static_cast<std::size_t>(length));
        close(fd);
    }
}

SimWorld::SimWorld(Machine& machine, SimProcesses& processes, Invariants& invariants,
                   StatDirectory& statDirectory, std::int64_t endMs)
    : m_machine(machine),
      m_processes(processes),
      m_invariants(invariants),
      m_statDirectory(statDirectory),
      m_endMs(endMs)
{
}

SimWorld::~SimWorld() = default;

void SimWorld::AfterStep()
{
    if (m_machine.NowMs() >= m_endMs || m_invariants.Failed()) {
        stopRequested = true;
    }
}

void SimWorld::Work()
{
    m_clockJustRead = false;
    if (!m_invariants.MayHold()) {
        return;
    }
    if (const std::int64_t stepMs = m_machine.WatchdogStepMs(); stepMs > 0) {
        m_invariants.Overhead(stepMs);
        m_machine.AdvanceTo(m_machine.NowMs() + stepMs);
    }
}

bool SimWorld::FileAnswers()
{
    if (m_machine.FileAnswers()) {
        m_fileSilent = false;
        return true;
    }
    m_invariants.FileSilent();
    if (!m_fileSilent) {
        m_fileSilent = true;
        constexpr std::int64_t kAnswerLimitMs = 1000;
        m_invariants.Overhead(kAnswerLimitMs);
        m_machine.AdvanceTo(m_machine.NowMs() + kAnswerLimitMs);
        // The file may have answered within the limit.
        if (m_machine.FileAnswers()) {
            m_fileSilent = false;
            return true;
        }
    }
    return false;
}

std::int64_t SimWorld::WallSeconds()
{
    const std::int64_t seconds = m_machine.WallSeconds();
    m_invariants.WallRead(seconds);
    return seconds;
}

std::int64_t SimWorld::MonotonicMs()
{
    m_clockJustRead = true;
    m_clockReadMs = m_machine.NowMs();
    return m_clockReadMs;
}

void SimWorld::SleepMs(unsigned long milliseconds)
{
    m_clockJustRead = false;
    m_invariants.SleepBegins(milliseconds);
    m_machine.AdvanceTo(m_machine.NowMs() + static_cast<std::int64_t>(milliseconds));
    AfterStep();
}

FileTimes SimWorld::ControlFileTimes()
{
    const bool cycle = m_clockJustRead;
    Work();
    const ControlFile& file = m_machine.File();
    const FileTimes times = file.exists && FileAnswers() ? file.times : FileTimes{};
    m_invariants.Look(times, cycle, m_clockReadMs);
    return times;
}

wxString SimWorld::ControlFileFirstLine()
{
    Work();
    const ControlFile& file = m_machine.File();
    const Content content = file.exists && FileAnswers() ? file.first : Content::empty;
    m_invariants.FirstLineRead(content);
    switch (content) {
        case Content::log:
            return m_log;
        case Content::restart:
            return m_restart;
        case Content::die:
            return m_die;
        case Content::empty:
            break;
    }
    return m_empty;
}

bool SimWorld::TruncateControlFile()
{
    Work();
    const ControlFile before = m_machine.File();
    const bool emptied = FileAnswers() && m_machine.TruncateFile();
    m_invariants.Truncate(before, emptied);
    m_invariants.OwnAct();
    return emptied;
}

void SimWorld::CreateControlFileIfAbsent()
{
    Work();
    if (FileAnswers()) {
        m_machine.CreateFileIfAbsent();
    }
    m_invariants.OwnAct();
}

Sighting SimWorld::SeeWatched()
{
    Work();
    // The live world collects its ended children before every lookup, also
    // when the kept process spares the lookup the table read.
    m_machine.ReapAll();
    const KeptFacts facts = FactsOf(m_kept.pid);
    std::int64_t found = m_lastFound;
    if (!m_lookedUp || !(facts == m_lastKeptFacts) ||
        (m_lastReadAll && m_lastLookupVersion != m_machine.Version())) {
        if (m_kept.pid != 0) {
            m_statDirectory.Show(m_machine, m_kept.pid);
        }
        m_readAll = false;
        t_lookingUp = this;
        const kept_process_detail::KeptLookup lookup{m_statDirectory.Root(), FullRead, MaySignal};
        kept_process_detail::FindKeptAt(lookup, kWatchedName, m_kept, found);
        t_lookingUp = nullptr;
        m_lookedUp = true;
        m_lastReadAll = m_readAll;
        m_lastKeptFacts = FactsOf(m_kept.pid);
        m_lastLookupVersion = m_machine.Version();
        m_lastFound = found;
    }
    m_invariants.Sighting(found != 0);
    return Sighting{true, found};
}

// The kill acts at once (freeze, then kill) and takes its time after, in
// the waits the loop makes: what comes meanwhile ("die", say) comes after the
// act, as it would.
int SimWorld::KillGeneration()
{
    m_invariants.KillBegins();
    m_machine.KillBegins();
    // The world collects its ended children first, as the live one does.
    m_machine.ReapAll();
    m_kill.Kill(kWatchedName);
    const int killed = static_cast<int>(m_kill.Killed().size());
    m_invariants.KillEnds(killed > 0);
    m_machine.KillEnds();
    if (killed == 0) {
        m_invariants.HandlesLeft(m_processes.HandlesHeld());
    }
    // Whatever was kept is killed now, or was found to be gone.
    m_kept = KeptProcess{};
    Work();
    AfterStep();
    return killed;
}

bool SimWorld::AwaitGenerationEnd(unsigned long milliseconds)
{
    const std::int64_t before = m_machine.NowMs();
    const bool ended = m_kill.AwaitEnd(static_cast<int>(milliseconds));
    m_invariants.KillAwaited(m_machine.NowMs() - before);
    m_machine.ReapAll();
    if (ended) {
        // Every handle is let go once what it held has ended.
        m_invariants.HandlesLeft(m_processes.HandlesHeld());
    }
    AfterStep();
    return ended;
}

SimWorld::KeptFacts SimWorld::FactsOf(std::int64_t pid)
{
    KeptFacts facts;
    if (const Process* process = pid != 0 ? m_machine.Find(pid) : nullptr; process != nullptr) {
        facts.serial = process->serial;
        facts.name = process->name;
        facts.state = StateOf(*process);
        facts.zombie = process->zombie;
        facts.maySignal = m_machine.MaySignal(*process);
    }
    return facts;
}

// The full read, as the live lookup makes it: the table, and its lowest
// process of the name; the stat line of what it found is shown for the
// lookup to keep.
std::int64_t SimWorld::ReadAll()
{
    m_readAll = true;
    if (!m_tableRead || m_tableVersion != m_machine.Version() || m_machine.ZombiePending()) {
        m_processes.Read(kWatchedName, m_table);
        m_self = m_processes.SelfPid();
        m_tableVersion = m_machine.Version();
        m_tableRead = true;
    }
    const std::int64_t found = FirstSighting(m_table, kWatchedName, m_self);
    if (found != 0) {
        m_statDirectory.Show(m_machine, found);
    }
    return found;
}

int SimWorld::FullRead(const char* /*root*/, const char* /*name*/, std::int64_t& found)
{
    found = t_lookingUp->ReadAll();
    return 0;
}

bool SimWorld::MaySignal(const char* /*root*/, std::int64_t pid)
{
    const Process* process = t_lookingUp->m_machine.Find(pid);
    return process != nullptr && t_lookingUp->m_machine.MaySignal(*process);
}

// The launch acts at once and takes its time after.
void SimWorld::LaunchWatched()
{
    m_invariants.Launch();
    m_machine.Launch();
    Work();
    m_invariants.LaunchEnds();
}

LockState SimWorld::KeepLock()
{
    Work();
    const LockState state = m_machine.LockLost() ? LockState::anotherWatchdog : LockState::held;
    m_invariants.LockAnswer(state);
    return state;
}

void SimWorld::Seen(std::int64_t /*pid*/) {}

void SimWorld::NotSeenInTime() {}

void SimWorld::CommandNotConsumed(const wxString& /*command*/) {}

void SimWorld::RestartBegins(RestartReason reason, std::optional<std::int64_t> /*sinceSeenS*/,
                             std::int64_t /*sinceBeatS*/)
{
    m_invariants.RestartBegins(reason);
    m_machine.RestartBegins();
}

void SimWorld::Stopped(StopReason reason)
{
    m_invariants.Stopped(reason);
}

}  // namespace sim
