#include "app/system_world.h"

#include <wx/utils.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <utility>

#include "app/launch.h"
#include "app/lock_start.h"
#include "app/narrow.h"
#include "app/standard_streams.h"
#include "proc/monotonic_clock.h"
#include "proc/process_table.h"

SystemWorld::SystemWorld(const wxString& command, const wxString& controlFile,
                         const wxString& processName, LaunchContext launch, InstanceLock& lock,
                         const Record& record)
    : m_command(command),
      m_controlFile(controlFile),
      m_controlPath(Narrow(controlFile)),
      m_agent(ControlFileSystemCalls(m_controlPath), kControlFileAnswerLimitMs),
      m_watchedName(Narrow(processName)),
      m_launch(std::move(launch)),
      m_lock(lock),
      m_record(record)
{
    // Whatever a launched instance forks and leaves behind comes to the
    // watchdog rather than to init, so that the next kill finds it among the
    // watchdog's descendants. Without it (a kernel older than 3.4) only the
    // processes of the name and what still hangs below a launched instance
    // are found.
    const int error = BecomeChildSubreaper();
    if (error != 0) {
        m_record.Write("no-subreaper", {{"error", std::strerror(error)}});
    }
}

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

// Sleeps in a wait for the launched children's ends, so that one that ends
// meanwhile is collected, and its end recorded, the moment it comes; with
// none held, a plain sleep.
void SystemWorld::SleepMs(unsigned long milliseconds)
{
    if (m_launched.Empty()) {
        wxMilliSleep(milliseconds);
        return;
    }
    const auto whole = static_cast<std::int64_t>(milliseconds);
    const std::int64_t deadline = MonotonicNowMs() + whole;
    for (std::int64_t left = whole; left > 0; left = deadline - MonotonicNowMs()) {
        if (m_launched.AwaitAnyEnd(static_cast<int>(left))) {
            Reap();
        }
    }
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

bool SystemWorld::TruncateControlFile()
{
    const ControlFileAnswer answer = AskAgent(ControlFileTask::empty);
    return answer.answered && answer.emptied;
}

void SystemWorld::CreateControlFileIfAbsent()
{
    AskAgent(ControlFileTask::createAbsent);
}

Sighting SystemWorld::SeeWatched()
{
    // An instance of ours that ended is collected with its status, also
    // when the kept process spares the lookup the table read.
    Reap();
    std::int64_t found = 0;
    // A table that cannot be read (no descriptor or no memory left) tells
    // nothing: neither a sighting nor an absence.
    const int error = FindWatchedKept(m_watchedName.c_str(), m_kept, found);
    return Sighting{error == 0, found};
}

int SystemWorld::KillGeneration()
{
    Reap();
    // Whatever was kept is killed now, or was found to be gone.
    m_kept = KeptProcess{};
    const std::int64_t start = MonotonicMs();
    const int error = m_kill.Kill(m_watchedName.c_str());
    if (error != 0) {
        m_record.Write("kill-failed", {{"error", std::strerror(error)}});
        return 0;
    }
    // The killed children's ends are recorded as they are collected, after
    // the kill's own line.
    const std::vector<std::int64_t>& killed = m_kill.Killed();
    if (!killed.empty()) {
        RecordKill(killed, MonotonicMs() - start);
    }
    m_killed = killed;
    return static_cast<int>(killed.size());
}

bool SystemWorld::AwaitGenerationEnd(unsigned long milliseconds)
{
    const bool ended = m_kill.AwaitEnd(static_cast<int>(milliseconds));
    Reap();
    return ended;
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
    for (const ChildEnd& end : m_launched.Reap()) {
        const bool killed = std::find(m_killed.begin(), m_killed.end(), end.pid) != m_killed.end();
        m_record.Write(ExitedEvent(end.pid, end.status, killed));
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
    m_launched.Add(result.pid);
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
    return KeepLockState(m_lock);
}

void SystemWorld::ReleaseLock()
{
    m_lock.Release();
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
    const std::vector<std::int64_t> held = m_launched.Pids();
    for (auto child = held.rbegin(); child != held.rend() && !launched; ++child) {
        bears = NameBorneBy(static_cast<pid_t>(*child));
        if (!bears.empty()) {
            launched = static_cast<pid_t>(*child);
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
                   R"( ps" lists for the program (a script without "#!" runs as sh))");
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
