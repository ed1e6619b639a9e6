#include "tests/sim/world.h"

namespace sim {

namespace {

// The live world's wait for a generation killed, as supervision gives it.
constexpr int kAwaitAfterKillMs = 30000;

}  // namespace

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

void SimWorld::SleepMs(unsigned long milliseconds)
{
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

std::int64_t SimWorld::FindWatched(FindMode mode)
{
    if (mode == FindMode::kill) {
        m_invariants.KillBegins();
        // The world reaps its children before a lookup, as the live one does.
        m_machine.ReapOne();
        m_kill.Kill(kWatchedName);
        const bool allEnded = m_kill.AwaitEnd(kAwaitAfterKillMs);
        m_machine.ReapOne();
        const std::vector<std::int64_t>& signalled = m_kill.Killed();
        // What has not ended stays held until the next kill.
        m_invariants.HandlesLeft(allEnded ? m_processes.HandlesHeld() : 0);
        m_invariants.KillEnds(!signalled.empty());
        AfterStep();
        return signalled.empty() ? 0 : signalled.back();
    }
    m_machine.ReapOne();
    if (!m_tableRead || m_tableVersion != m_machine.Version() || m_machine.ZombiePending()) {
        m_processes.Read(kWatchedName, m_table);
        m_self = m_processes.SelfPid();
        m_tableVersion = m_machine.Version();
        m_tableRead = true;
    }
    return FirstSighting(m_table, kWatchedName, m_self);
}

void SimWorld::LaunchWatched()
{
    m_invariants.Launch();
    m_machine.Launch();
}

LockState SimWorld::KeepLock()
{
    const LockState state = !m_machine.LockLost()            ? LockState::held
                            : m_machine.Random().Chance(0.8) ? LockState::anotherWatchdog
                                                             : LockState::lost;
    m_invariants.LockAnswer(state);
    return state;
}

void SimWorld::RestartBegins(RestartReason reason, std::int64_t /*sinceSeenS*/,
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
