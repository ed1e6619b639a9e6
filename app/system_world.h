// The real clock, control file, process table and launch behind supervision.
#ifndef WDOG_APP_SYSTEM_WORLD_H
#define WDOG_APP_SYSTEM_WORLD_H

#include <wx/string.h>

#include "app/supervision.h"

class SystemWorld final : public World {
public:
    SystemWorld(const wxString& command, const wxString& controlFile, const wxString& processName)
        : m_command(command), m_controlFile(controlFile), m_processName(processName)
    {
    }

    std::int64_t Now() override;
    void SleepMs(unsigned long milliseconds) override;
    std::int64_t ControlFileChangeTime() override;
    wxString ControlFileFirstLine() override;
    void TruncateControlFile() override;
    std::int64_t FindWatched(FindMode mode) override;
    void LaunchWatched() override;

private:
    const wxString& m_command;
    const wxString& m_controlFile;
    const wxString& m_processName;
};

#endif
