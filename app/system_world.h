// The real clock, control file, process table and launch behind supervision.
#ifndef WDOG_APP_SYSTEM_WORLD_H
#define WDOG_APP_SYSTEM_WORLD_H

#include <wx/string.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/control_file_agent.h"
#include "app/instance_lock.h"
#include "app/narrow.h"
#include "app/record.h"
#include "app/supervision.h"
#include "proc/kept_process.h"
#include "proc/process_table.h"

// What a launch needs besides the program's path.
struct LaunchContext {
    std::string self;   // the watchdog's name, to sign a failure report with
    int standardError;  // the descriptor the program gets as its standard error
};

class SystemWorld final : public World {
public:
    SystemWorld(const wxString& command, const wxString& controlFile, const wxString& processName,
                LaunchContext launch, InstanceLock& lock, const Record& record)
        : m_command(command),
          m_controlFile(controlFile),
          m_controlPath(Narrow(controlFile)),
          m_agent(ControlFileSystemCalls(m_controlPath), kControlFileAnswerLimitMs),
          m_watchedName(Narrow(processName)),
          m_launch(std::move(launch)),
          m_lock(lock),
          m_record(record)
    {
    }

    std::int64_t WallSeconds() override;
    std::int64_t MonotonicMs() override;
    void SleepMs(unsigned long milliseconds) override;
    FileTimes ControlFileTimes() override;
    wxString ControlFileFirstLine() override;
    void TruncateControlFile() override;
    void CreateControlFileIfAbsent() override;
    Sighting SeeWatched() override;
    int KillGeneration() override;
    bool AwaitGenerationEnd(unsigned long milliseconds) override;
    void LaunchWatched() override;
    LockState KeepLock() override;
    void Seen(std::int64_t pid) override;
    void NotSeenInTime() override;
    void CommandNotConsumed(const wxString& command) override;
    void RestartBegins(RestartReason reason, std::optional<std::int64_t> sinceSeenS,
                       std::int64_t sinceBeatS) override;
    void Stopped(StopReason reason) override;

private:
    // How long a cycle waits for the control file's answer: long enough for
    // any file system that works, short enough that one that hangs costs
    // supervision about a second once (the tasks asked while that answer is
    // still out are refused at once).
    static constexpr std::int64_t kControlFileAnswerLimitMs = 1000;

    ControlFileAnswer AskAgent(ControlFileTask task);
    // Tells, on standard error and in the record, when the file stops
    // answering (the first task asked at askedMs that got no answer) and
    // when it answers again.
    void TellAnswering(bool answered, std::int64_t askedMs);
    // Collects each launched program that has ended, without waiting, and
    // records how it ended: before every lookup, so that an instance of
    // ours that ended is reaped here, with its status, rather than by the
    // table read, and does not linger as a zombie under the watched name.
    void Reap();
    void RecordKill(const std::vector<std::int64_t>& signalled, std::int64_t tookMs);
    // The standard streams (bit n for descriptor n) that a launch found on a
    // terminal that had hung up, and gave as /dev/null.
    void RecordHungUpStreams(unsigned streams);

    const wxString& m_command;
    const wxString& m_controlFile;
    // The control file's path for the system calls, converted once: a
    // conversion costs more than the stat it serves.
    const std::string m_controlPath;
    // The control file's system calls, on a thread of their own.
    ControlFileAgent m_agent;
    // Since when (MonotonicMs) the control file has not answered, if it has
    // not.
    std::optional<std::int64_t> m_silentSinceMs;
    // The name as the process table compares it, converted once: it never
    // changes while the watchdog runs.
    const std::string m_watchedName;
    const LaunchContext m_launch;
    InstanceLock& m_lock;
    const Record& m_record;
    std::vector<pid_t> m_launched;  // launched and not reaped yet
    bool m_hungUpStreamsTold = false;
    std::vector<pid_t> m_killed;  // what the last kill signalled
    bool m_unseenTold = false;    // the absence was said on standard error
    // The watched process the last find saw, checked alone by the next one.
    KeptProcess m_kept;
};

#endif
