// The real clock, control file, process table and launch behind supervision.
#ifndef WDOG_APP_SYSTEM_WORLD_H
#define WDOG_APP_SYSTEM_WORLD_H

#include <wx/string.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/control_file_agent.h"
#include "app/instance_lock.h"
#include "app/narrow.h"
#include "app/record.h"
#include "app/supervision.h"
#include "proc/generation_kill.h"
#include "proc/kept_process.h"
#include "proc/launched_children.h"
#include "proc/process_system.h"

// What a launch needs besides the program's path.
struct LaunchContext {
    std::string self;   // the watchdog's name, to sign a failure report with
    int standardError;  // the descriptor the program gets as its standard error
};

// The world owns what it launches: every child is held until it is reaped
// here (its end recorded the moment it comes), the watchdog is the child
// subreaper, so that what those children fork stays among its descendants,
// and each kill takes them all.
class SystemWorld final : public World {
public:
    // Makes the watchdog the child subreaper.
    SystemWorld(const wxString& command, const wxString& controlFile, const wxString& processName,
                LaunchContext launch, InstanceLock& lock, const Record& record);

    std::int64_t WallSeconds() override;
    std::int64_t MonotonicMs() override;
    void SleepMs(unsigned long milliseconds) override;
    FileTimes ControlFileTimes() override;
    wxString ControlFileFirstLine() override;
    bool TruncateControlFile() override;
    void CreateControlFileIfAbsent() override;
    Sighting SeeWatched() override;
    int KillGeneration() override;
    bool AwaitGenerationEnd(unsigned long milliseconds) override;
    void LaunchWatched() override;
    LockState KeepLock() override;
    void ReleaseLock() override;
    void Seen(std::int64_t pid) override;
    void NotSeenInTime() override;
    void CommandNotConsumed(const wxString& command) override;
    void RestartBegins(RestartReason reason, std::optional<std::int64_t> sinceSeenS,
                       std::int64_t sinceBeatS) override;
    void Stopped(StopReason reason) override;

private:
    ControlFileAnswer AskAgent(ControlFileTask task);
    // Tells, on standard error and in the record, when the file stops
    // answering (the first task asked at askedMs that got no answer) and
    // when it answers again.
    void TellAnswering(bool answered, std::int64_t askedMs);
    // Collects every child that has ended, without waiting, and records how
    // each launched one ended; an orphan the watchdog adopted goes silently.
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
    LaunchedChildren m_launched;  // launched and not reaped yet
    bool m_hungUpStreamsTold = false;
    std::vector<std::int64_t> m_killed;  // what the last kill signalled
    bool m_unseenTold = false;           // the absence was said on standard error
    // The watched process the last find saw, checked alone by the next one.
    KeptProcess m_kept;
    LiveProcessSystem m_processes;
    // The last kill, and what it has not seen end yet.
    GenerationKill m_kill{m_processes};
};

#endif
