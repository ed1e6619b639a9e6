#include "app/system_world.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <wx/utils.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "app/first_line_reader.h"
#include "app/launch.h"
#include "app/narrow.h"
#include "app/standard_streams.h"
#include "app/trusted_link_emptier.h"
#include "proc/monotonic_clock.h"

std::int64_t SystemWorld::WallSeconds()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::int64_t SystemWorld::MonotonicMs()
{
    return MonotonicNowMs();
}

void SystemWorld::SleepMs(unsigned long milliseconds)
{
    wxMilliSleep(milliseconds);
}

FileTimes SystemWorld::ControlFileTimes()
{
    // Both stamps, since any change counts: writing moves the modification
    // time, while chmod, link count changes or a touch with an old date move
    // only the status-change time.
    struct stat info {};
    if (stat(m_controlPath.c_str(), &info) != 0) {
        return FileTimes{};
    }
    return FileTimes{static_cast<std::int64_t>(info.st_mtime),
                     static_cast<std::int64_t>(info.st_ctime)};
}

wxString SystemWorld::ControlFileFirstLine()
{
    return ReadControlFileFirstLine(m_controlFile);
}

void SystemWorld::TruncateControlFile()
{
    EmptyControlFile(m_controlPath);
}

void SystemWorld::CreateControlFileIfAbsent()
{
    CreateAbsentControlFile(m_controlPath);
}

std::int64_t SystemWorld::FindWatched(FindMode mode)
{
    // Every lookup first collects an instance of ours that ended, also when
    // the kept process spares it the table read.
    Reap();
    if (mode != FindMode::kill) {
        std::int64_t found = 0;
        FindWatchedKept(m_watchedName.c_str(), m_kept, found);
        return found;
    }
    // Whatever was kept is killed now, or was found to be gone.
    m_kept = KeptProcess{};
    return KillWatched();
}

std::int64_t SystemWorld::KillWatched()
{
    // A killed process that never ends (one stuck in the kernel) must not
    // stop supervision for good.
    constexpr int kAwaitAfterKillMs = 30000;
    const std::int64_t start = MonotonicMs();
    m_kill.Kill(m_watchedName.c_str());
    m_kill.AwaitEnd(kAwaitAfterKillMs);
    const std::vector<std::int64_t>& signalled = m_kill.Killed();
    if (!signalled.empty()) {
        RecordKill(signalled, MonotonicMs() - start);
    }
    Reap();
    return signalled.empty() ? 0 : signalled.back();
}

void SystemWorld::RecordKill(const std::vector<std::int64_t>& signalled, std::int64_t tookMs)
{
    std::string pids;
    for (const std::int64_t pid : signalled) {
        pids += (pids.empty() ? "" : ",") + std::to_string(pid);
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(tookMs) / 1000.0);
    m_record.Write("killed", {{"pids", pids}, {"seconds", seconds}});
}

void SystemWorld::Reap()
{
    for (auto child = m_launched.begin(); child != m_launched.end();) {
        int status = 0;
        const pid_t reaped = waitpid(*child, &status, WNOHANG);
        if (reaped == 0 || (reaped < 0 && errno == EINTR)) {
            ++child;
            continue;
        }
        // -1 (ECHILD): the table read's own reap of any exited child took it
        // first, and its status with it; nothing true is left to record.
        if (reaped == *child) {
            std::vector<RecordField> fields{{"pid", std::to_string(reaped)}};
            const std::vector<RecordField> how = ExitFields(status);
            fields.insert(fields.end(), how.begin(), how.end());
            m_record.Write("exited", fields);
        }
        child = m_launched.erase(child);
    }
}

void SystemWorld::LaunchWatched()
{
    // The next cycles miss a program that could not be started, and the
    // health rule tries again about 20 s later; each failure says why, since
    // nothing else would tell the user that the program never comes back.
    const std::string path = Narrow(m_command);
    const LaunchResult result = LaunchProgram(path.c_str(), m_launch.standardError);
    if (result.pid < 0) {
        const std::string reason = LaunchFailureReason(path.c_str(), result.error);
        WriteErrorLine(m_launch.self + ": cannot launch " + path + ": " + reason);
        m_record.Write("launch-failed", {{"error", reason}});
        return;
    }
    m_launched.push_back(result.pid);
    m_record.Write("launched", {{"pid", std::to_string(result.pid)}});
}

LockState SystemWorld::KeepLock()
{
    switch (m_lock.Keep()) {
        case LockOutcome::anotherRuns:
            return LockState::anotherWatchdog;
        case LockOutcome::lost:
            return LockState::lost;
        case LockOutcome::acquired:
        case LockOutcome::cannotTake:
            // A lock that cannot be taken again at the path cannot be taken
            // there by any other watchdog either: supervision goes on.
            break;
    }
    return LockState::held;
}

namespace {

const char* ReasonWord(RestartReason reason)
{
    switch (reason) {
        case RestartReason::asked:
            return "asked";
        case RestartReason::gone:
            return "gone";
        case RestartReason::hang:
            break;
    }
    return "hang";
}

const char* ReasonWord(StopReason reason)
{
    switch (reason) {
        case StopReason::die:
            return "die";
        case StopReason::anotherWatchdog:
            return "another-watchdog";
        case StopReason::lockLost:
            break;
    }
    return "lock-lost";
}

}  // namespace

void SystemWorld::RestartBegins(RestartReason reason, std::int64_t sinceSeenS,
                                std::int64_t sinceBeatS)
{
    m_record.Write("restart", {{"reason", ReasonWord(reason)},
                               {"seen", std::to_string(sinceSeenS)},
                               {"beat", std::to_string(sinceBeatS)}});
}

void SystemWorld::Stopped(StopReason reason)
{
    // An instance that ended during the last cycle is told before the end.
    Reap();
    m_record.Write("stopped", {{"reason", ReasonWord(reason)}});
}
