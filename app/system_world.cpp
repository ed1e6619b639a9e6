#include "app/system_world.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <wx/utils.h>

#include <cstring>
#include <ctime>
#include <string>

#include "app/first_line_reader.h"
#include "app/launch.h"
#include "app/narrow.h"
#include "app/standard_streams.h"
#include "app/trusted_link_emptier.h"

std::int64_t SystemWorld::WallSeconds()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::int64_t SystemWorld::MonotonicMs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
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
    if (stat(Narrow(m_controlFile).c_str(), &info) != 0) {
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
    EmptyControlFile(Narrow(m_controlFile));
}

void SystemWorld::CreateControlFileIfAbsent()
{
    EmptyControlFile(Narrow(m_controlFile));
}

std::int64_t SystemWorld::FindWatched(FindMode mode)
{
    // Every lookup collects an exited child (a program we launched), also
    // when the kept process spares it the table read that would reap too.
    Reap();
    if (mode != FindMode::kill) {
        return FindWatchedKept(m_watchedName.c_str(), m_kept);
    }
    const std::int64_t killed = FindProcess(m_watchedName.c_str(), mode);
    // Whatever was kept has been killed, or was found to be gone.
    m_kept = KeptProcess{};
    return killed;
}

void SystemWorld::Reap()
{
    waitpid(-1, nullptr, WNOHANG);
}

void SystemWorld::LaunchWatched()
{
    // The next cycles miss a program that could not be started, and the
    // health rule tries again about 20 s later; each failure says why, since
    // nothing else would tell the user that the program never comes back.
    const std::string path = Narrow(m_command);
    const LaunchResult result = LaunchProgram(path.c_str(), m_launch.standardError);
    if (result.pid < 0) {
        WriteErrorLine(m_launch.self + ": cannot launch " + path + ": " +
                       std::strerror(result.error));
    }
}

LockState SystemWorld::KeepLock()
{
    // A lock that cannot be taken again at the path cannot be taken there by
    // any other watchdog either: supervision goes on meanwhile.
    return m_lock.Keep() != LockOutcome::anotherRuns ? LockState::held : LockState::anotherWatchdog;
}

void SystemWorld::RestartBegins(RestartReason /*reason*/, std::int64_t /*sinceSeenS*/,
                                std::int64_t /*sinceBeatS*/)
{
}

void SystemWorld::Stopped(StopReason /*reason*/) {}
