#include "tests/sim/world.h"

namespace sim {

SimWorld::SimWorld(Machine& machine, SimProcesses& processes, Invariants& invariants,
                   std::int64_t endMs)
    : m_machine(machine), m_processes(processes), m_invariants(invariants), m_endMs(endMs)
{
}

void SimWorld::AfterStep()
{
    if (m_machine.NowMs() >= m_endMs || m_invariants.Failed()) {
        stopRequested = true;
    }
}

std::int64_t SimWorld::WallSeconds()
{
    return m_machine.WallSeconds();
}

std::int64_t SimWorld::MonotonicMs()
{
    return m_machine.NowMs();
}

// A kill is over for the invariants when all it reached has ended, or at
// the world's next call outside the wait's steps (its deadline ran out).
void SimWorld::KillOver()
{
    if (!m_killOpen) {
        return;
    }
    m_killOpen = false;
    m_invariants.KillEnds(!m_kill.Killed().empty());
}

void SimWorld::SleepMs(unsigned long milliseconds)
{
    KillOver();
    m_invariants.SleepBegins(milliseconds);
    m_machine.AdvanceTo(m_machine.NowMs() + static_cast<std::int64_t>(milliseconds));
    AfterStep();
}

FileTimes SimWorld::ControlFileTimes()
{
    const ControlFile& file = m_machine.File();
    const FileTimes times = file.exists ? file.times : FileTimes{};
    m_invariants.Look(times);
    return times;
}

wxString SimWorld::ControlFileFirstLine()
{
    const ControlFile& file = m_machine.File();
    const Content content = file.exists ? file.first : Content::empty;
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

void SimWorld::TruncateControlFile()
{
    m_invariants.Truncate();
    m_machine.TruncateFile();
}

void SimWorld::CreateControlFileIfAbsent()
{
    m_machine.CreateFileIfAbsent();
}

Sighting SimWorld::SeeWatched()
{
    KillOver();
    // The world collects its ended children before a lookup, as the live
    // one does.
    m_machine.ReapOne();
    if (!m_tableRead || m_tableVersion != m_machine.Version() || m_machine.ZombiePending()) {
        m_processes.Read(kWatchedName, m_table);
        m_self = m_processes.SelfPid();
        m_tableVersion = m_machine.Version();
        m_tableRead = true;
    }
    return Sighting{true, FirstSighting(m_table, kWatchedName, m_self)};
}

int SimWorld::KillGeneration()
{
    KillOver();
    m_invariants.KillBegins();
    m_machine.ReapOne();
    m_kill.Kill(kWatchedName);
    m_killOpen = true;
    const int killed = static_cast<int>(m_kill.Killed().size());
    if (killed == 0) {
        m_invariants.HandlesLeft(m_processes.HandlesHeld());
        KillOver();
    }
    AfterStep();
    return killed;
}

bool SimWorld::AwaitGenerationEnd(unsigned long milliseconds)
{
    const bool ended = m_kill.AwaitEnd(static_cast<int>(milliseconds));
    m_machine.ReapOne();
    if (ended) {
        // Every handle is let go once what it held has ended.
        m_invariants.HandlesLeft(m_processes.HandlesHeld());
        KillOver();
    }
    AfterStep();
    return ended;
}

void SimWorld::LaunchWatched()
{
    KillOver();
    m_invariants.Launch();
    m_machine.Launch();
}

LockState SimWorld::KeepLock()
{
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
    KillOver();
    m_invariants.Stopped(reason);
}

}  // namespace sim
