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

void SimWorld::Work()
{
    m_clockJustRead = false;
    if (const std::int64_t stepMs = m_machine.WatchdogStepMs(); stepMs > 0) {
        m_invariants.Overhead(stepMs);
        m_machine.AdvanceTo(m_machine.NowMs() + stepMs);
    }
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
    const FileTimes times = file.exists ? file.times : FileTimes{};
    m_invariants.Look(times, cycle, m_clockReadMs);
    return times;
}

wxString SimWorld::ControlFileFirstLine()
{
    Work();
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
    Work();
    const ControlFile before = m_machine.File();
    const bool emptied = m_machine.TruncateFile();
    m_invariants.Truncate(before, emptied);
}

void SimWorld::CreateControlFileIfAbsent()
{
    Work();
    m_machine.CreateFileIfAbsent();
}

std::int64_t SimWorld::FindWatched(FindMode mode)
{
    Work();
    if (mode == FindMode::kill) {
        m_invariants.KillBegins();
        std::vector<std::int64_t> signalled;
        const std::int64_t highest =
            process_table_detail::KillAllOf(m_processes, kWatchedName, &signalled);
        m_invariants.HandlesLeft(m_processes.HandlesHeld());
        m_invariants.KillEnds(!signalled.empty());
        AfterStep();
        return highest;
    }
    if (!m_tableRead || m_tableVersion != m_machine.Version() || m_machine.ZombiePending()) {
        m_self = m_processes.Read(kWatchedName, m_table);
        m_tableVersion = m_machine.Version();
        m_tableRead = true;
    }
    const std::int64_t found = process_table_detail::FirstSighting(m_table, kWatchedName, m_self);
    m_invariants.Sighting(found != 0);
    return found;
}

void SimWorld::LaunchWatched()
{
    Work();
    m_invariants.Launch();
    m_machine.Launch();
}

LockState SimWorld::KeepLock()
{
    Work();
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
