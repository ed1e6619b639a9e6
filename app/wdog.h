// The watchdog application: start-up and modes, then supervision until told
// to stop.
#ifndef WDOG_APP_WDOG_H
#define WDOG_APP_WDOG_H

#include <wx/app.h>
#include <wx/string.h>

#include <cstdint>

class wdog : public wxAppConsole {
public:
    wdog() = default;
    ~wdog() override = default;

    // Chooses the mode from the command line: supervision (three or more
    // arguments), the "ps" listing, the help or the version (these three
    // never return) or the refusal.
    bool OnInit() override;
    // Holds the per-user lock and supervises; the process exit status.
    int OnRun() override;
    int OnExit() override;

private:
    bool m_stopRequested = false;
    std::int64_t m_lastBeat = 0;
    std::int64_t m_lastSeen = 0;
    wxString m_command;
    wxString m_controlFile;
    wxString m_processName;
};

#endif
