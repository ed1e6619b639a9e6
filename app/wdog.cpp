#include "app/wdog.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/instance_lock.h"
#include "app/narrow.h"
#include "app/supervision.h"
#include "app/system_world.h"
#include "proc/process_table.h"

namespace {

// The exit status when the single-instance lock cannot be taken.
constexpr int kLockNotTakenStatus = 2;

// Prints the table as the watchdog sees it; status 1 when it is empty.
[[noreturn]] void ListProcesses()
{
    ProcessTable table;
    ReadProcessTable(table, nullptr, 0);
    for (const auto& [pid, entry] : table) {
        std::printf("%ld\t%s\n", static_cast<long>(pid), entry.name);
    }
    std::exit(table.empty() ? 1 : 0);
}

}  // namespace

bool wdog::OnInit()
{
    // The framework's own start-up (its command-line options) is skipped on
    // purpose: the arguments are taken word for word.
    m_stopRequested = false;
    m_lastBeat = static_cast<std::int64_t>(std::time(nullptr));
    m_lastSeen = static_cast<std::int64_t>(std::time(nullptr));

    if (argc >= 4) {
        m_command = argv[1];
        m_controlFile = argv[2];
        m_processName = argv[3];
        // Whoever stops the watched program's session with SIGTERM must not
        // take its watchdog down with it.
        std::signal(SIGTERM, SIG_IGN);
        return true;
    }
    if (argc == 2 && argv[1] == "ps") {
        ListProcesses();
    }
    const std::string self = argc > 0 ? Narrow(argv[0]) : std::string();
    std::fprintf(stderr, "Error: %s should not be run directly.\n", self.c_str());
    return false;
}

int wdog::OnRun()
{
    // One watchdog per user and executable name; the lock is released when
    // it goes out of scope.
    InstanceLock lock(InstanceLockName(GetAppName()), "/dev/shm");
    switch (lock.Take()) {
        case LockOutcome::acquired:
            break;
        case LockOutcome::anotherRuns:
            return 0;
        case LockOutcome::cannotTake:
            // Supervising without the lock would let watchdogs pile up, one more
            // at every start of the program.
            ReportLockNotTaken(argc > 0 ? Narrow(argv[0]) : std::string(), lock);
            return kLockNotTakenStatus;
    }
    if (m_stopRequested) {
        return 0;
    }
    SystemWorld world(m_command, m_controlFile, m_processName);
    return Supervise(world, Sightings{m_lastBeat, m_lastSeen}, m_stopRequested);
}

int wdog::OnExit()
{
    m_stopRequested = true;
    return wxAppConsole::OnExit();
}
