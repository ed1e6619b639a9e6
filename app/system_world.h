// The real clock, control file, process table and launch behind supervision.
#ifndef WDOG_APP_SYSTEM_WORLD_H
#define WDOG_APP_SYSTEM_WORLD_H

#include <wx/string.h>

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "app/instance_lock.h"
#include "app/narrow.h"
#include "app/record.h"
#include "app/supervision.h"
#include "proc/generation_kill.h"
#include "proc/kept_process.h"
#include "proc/process_system.h"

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
    std::int64_t FindWatched(FindMode mode) override;
    void LaunchWatched() override;
    LockState KeepLock() override;
    void RestartBegins(RestartReason reason, std::int64_t sinceSeenS,
                       std::int64_t sinceBeatS) override;
    void Stopped(StopReason reason) override;

private:
    // Collects each launched program that has ended, without waiting, and
    // records how it ended: before every lookup, so that an instance of
    // ours that ended is reaped here, with its status, rather than by the
    // table read, and does not linger as a zombie under the watched name.
    void Reap();
    std::int64_t KillWatched();
    void RecordKill(const std::vector<std::int64_t>& signalled, std::int64_t tookMs);

    const wxString& m_command;
    const wxString& m_controlFile;
    // The control file's path for the system calls, converted once: a
    // conversion costs more than the stat it serves.
    const std::string m_controlPath;
    // The name as the process table compares it, converted once: it never
    // changes while the watchdog runs.
    const std::string m_watchedName;
    const LaunchContext m_launch;
    InstanceLock& m_lock;
    const Record& m_record;
    std::vector<pid_t> m_launched;  // launched and not reaped yet
    // The watched process the last find saw, checked alone by the next one.
    KeptProcess m_kept;
    LiveProcessSystem m_processes;
    GenerationKill m_kill{m_processes};
};

#endif
