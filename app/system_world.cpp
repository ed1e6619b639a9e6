#include "app/system_world.h"

#include <sys/wait.h>

#include <wx/utils.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <utility>

#include "app/launch.h"
#include "app/monotonic_clock.h"
#include "app/narrow.h"
#include "app/standard_streams.h"

namespace {

// A duration as the record gives it: seconds with three decimals.
std::string SecondsText(std::int64_t milliseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

}  // namespace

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

ControlFileAnswer SystemWorld::AskAgent(ControlFileTask task)
{
    const std::int64_t askedMs = MonotonicMs();
    ControlFileAnswer answer = m_agent.Ask(task);
    TellAnswering(answer.answered, askedMs);
    return answer;
}

void SystemWorld::TellAnswering(bool answered, std::int64_t askedMs)
{
    if (!answered && !m_silentSinceMs) {
        m_silentSinceMs = askedMs;
        WriteErrorLine(Escaped(m_launch.self) + ": the control file " + Escaped(m_controlPath) +
                       " does not answer: its beats and commands go unseen until it does");
        m_record.Write("control-file", {{"state", "not-answering"}});
    } else if (answered && m_silentSinceMs) {
        const std::string seconds = SecondsText(MonotonicMs() - *m_silentSinceMs);
        m_silentSinceMs.reset();
        WriteErrorLine(Escaped(m_launch.self) + ": the control file " + Escaped(m_controlPath) +
                       " answers again after " + seconds + " s");
        m_record.Write("control-file", {{"state", "answering"}, {"seconds", seconds}});
    }
}

// A file that does not answer is one that cannot be examined: no beat.
FileTimes SystemWorld::ControlFileTimes()
{
    return AskAgent(ControlFileTask::stamps).stamps;
}

// No answer is no command. The bytes are decoded, and a failure to open or
// read the file reported, here on the calling thread, where the framework's
// log writes at once.
wxString SystemWorld::ControlFileFirstLine()
{
    const ControlFileAnswer answer = AskAgent(ControlFileTask::start);
    return answer.answered ? FirstLineOf(answer.start, m_controlFile) : wxString();
}

void SystemWorld::TruncateControlFile()
{
    AskAgent(ControlFileTask::empty);
}

void SystemWorld::CreateControlFileIfAbsent()
{
    AskAgent(ControlFileTask::createAbsent);
}

Sighting SystemWorld::SeeWatched()
{
    // Every lookup first collects an instance of ours that ended, also when
    // the kept process spares it the table read that would reap too.
    Reap();
    return Sighting{true, FindWatchedKept(m_watchedName.c_str(), m_kept)};
}

int SystemWorld::KillGeneration()
{
    Reap();
    // Whatever was kept is killed now, or was found to be gone.
    m_kept = KeptProcess{};
    const std::int64_t start = MonotonicMs();
    std::vector<std::int64_t> signalled;
    // The kill leaves the children it ended to Reap, which records how,
    // after the kill's own line.
    process_table_detail::KillProcesses(m_watchedName.c_str(), &signalled, false);
    if (!signalled.empty()) {
        RecordKill(signalled, MonotonicMs() - start);
    }
    m_killed.assign(signalled.begin(), signalled.end());
    Reap();
    return static_cast<int>(signalled.size());
}

bool SystemWorld::AwaitGenerationEnd(unsigned long /*milliseconds*/)
{
    return true;
}

void SystemWorld::RecordKill(const std::vector<std::int64_t>& signalled, std::int64_t tookMs)
{
    std::string pids;
    for (const std::int64_t pid : signalled) {
        pids += (pids.empty() ? "" : ",") + std::to_string(pid);
    }
    m_record.Write("killed", {{"pids", pids}, {"seconds", SecondsText(tookMs)}});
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
            const bool killed =
                std::find(m_killed.begin(), m_killed.end(), reaped) != m_killed.end();
            m_record.Write(ExitedEvent(reaped, status, killed));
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
        WriteErrorLine(Escaped(m_launch.self) + ": cannot launch " + Escaped(path) + ": " +
                       Escaped(reason));
        m_record.Write("launch-failed", {{"error", reason}});
        return;
    }
    m_launched.push_back(result.pid);
    m_record.Write("launched", {{"pid", std::to_string(result.pid)}});
    RecordHungUpStreams(result.hungUpStreams);
}

void SystemWorld::RecordHungUpStreams(unsigned streams)
{
    // Said once: from then on every launch gets /dev/null there.
    if (streams == 0 || m_hungUpStreamsTold) {
        return;
    }
    m_hungUpStreamsTold = true;
    std::string list;
    for (unsigned fd = 0; fd <= 2; ++fd) {
        if ((streams & (1U << fd)) != 0) {
            list += (list.empty() ? "" : ",") + std::to_string(fd);
        }
    }
    m_record.Write("terminal-hung-up", {{"streams", list}, {"given", "/dev/null"}});
}

LockState SystemWorld::KeepLock()
{
    switch (m_lock.Keep()) {
        case LockOutcome::anotherRuns:
            return LockState::anotherWatchdog;
        case LockOutcome::acquired:
        case LockOutcome::cannotTake:
            // A lock that cannot be taken again at the path cannot be taken
            // there by any other watchdog either: supervision goes on.
            break;
    }
    return LockState::held;
}

namespace {

// The name the process bears, as /proc/<pid>/comm gives it, or "".
std::string NameBorneBy(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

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
    return reason == StopReason::die ? "die" : "another-watchdog";
}

// What a leave means, for the line on standard error.
const char* LeaveMessage(StopReason reason)
{
    return reason == StopReason::die ? "stops: \"die\" was written to the control file"
                                     : "stops: another watchdog holds the lock";
}

}  // namespace

void SystemWorld::Seen(std::int64_t pid)
{
    m_record.Write(SeenEvent(pid, m_watchedName));
}

void SystemWorld::NotSeenInTime()
{
    // The last instance launched that still runs, and the name it bears: a
    // script run by its interpreter bears the interpreter's name.
    std::optional<pid_t> launched;
    std::string bears;
    for (auto child = m_launched.rbegin(); child != m_launched.rend() && !launched; ++child) {
        bears = NameBorneBy(*child);
        if (!bears.empty()) {
            launched = *child;
        }
    }
    m_record.Write(UnseenEvent(m_watchedName, launched, bears));
    // An instance that runs under another name is the commonest mistake of
    // integration (a script run by its interpreter bears the interpreter's
    // name): said once on standard error, and in the record at every
    // relaunch. One that ended unseen may only have crashed early.
    if (!launched || std::exchange(m_unseenTold, true)) {
        return;
    }
    WriteErrorLine(Escaped(m_launch.self) + ": no process named \"" + Escaped(m_watchedName) +
                   "\" was seen within 16 s; the instance launched as pid " +
                   std::to_string(*launched) + " bears the name \"" + Escaped(bears) +
                   "\": give the watchdog the name that \"" + Escaped(m_launch.self) +
                   " ps\" lists for the program (a script without \"#!\" runs as sh)");
}

void SystemWorld::CommandNotConsumed(const wxString& command)
{
    const std::string text = Narrow(command);
    WriteErrorLine(Escaped(m_launch.self) + ": cannot empty the control file " +
                   Escaped(m_controlPath) + ": \"" + Escaped(text) +
                   "\" stays in it and is not obeyed again until the file changes");
    m_record.Write(NotConsumedEvent(text));
}

void SystemWorld::RestartBegins(RestartReason reason, std::optional<std::int64_t> sinceSeenS,
                                std::int64_t sinceBeatS)
{
    m_record.Write(RestartEvent(ReasonWord(reason), sinceSeenS, sinceBeatS));
}

void SystemWorld::Stopped(StopReason reason)
{
    // An instance that ended during the last cycle is told before the end.
    Reap();
    WriteErrorLine(Escaped(m_launch.self) + ": " + LeaveMessage(reason));
    m_record.Write("stopped", {{"reason", ReasonWord(reason)}});
}
