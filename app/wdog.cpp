#include "app/wdog.h"

#include <unistd.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/first_line_reader.h"
#include "app/instance_lock.h"
#include "app/narrow.h"
#include "app/process_name.h"
#include "app/record.h"
#include "app/standard_streams.h"
#include "app/supervision.h"
#include "app/system_world.h"
#include "proc/monotonic_clock.h"
#include "proc/process_table.h"

namespace {

// The exit status when the single-instance lock cannot be taken.
constexpr int kLockNotTakenStatus = 2;
// How long a starter waits for a holder of the lock that was told "die" to
// leave: the holder obeys at its next cycle, about a second away, or at the
// next one-second step of a restart's wait; the rest is room for a loaded
// machine. A holder that stays (it was in its first cycle, which only
// consumes a "die") is left to supervise.
constexpr std::int64_t kDieWaitMs = 5000;
constexpr unsigned long kDieWaitPollMs = 50;

// Writes all of text to standard output; false, with errno set, when any of
// it could not be written.
bool WriteAll(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// /proc cannot be read at all (no descriptor or no memory left): nothing the
// watchdog does can work, and nothing is held yet.
[[noreturn]] void ProcUnreadable()
{
    std::fputs("[Watchdog]: Fatal error: Could not open /proc!\n", stderr);
    std::exit(1);
}

// Prints the table as the watchdog sees it; status 1 when it is empty, or
// when the listing could not be written whole (a full disk, a closed
// standard output), which would otherwise pass for a complete one.
[[noreturn]] void ListProcesses(const std::string& self)
{
    ProcessTable table;
    if (ReadProcessTable(table, nullptr, 0) != 0) {
        ProcUnreadable();
    }
    std::string listing;
    for (const auto& [pid, entry] : table) {
        listing += std::to_string(pid) + "\t" + entry.name + "\n";
    }
    if (!WriteAll(listing)) {
        WriteErrorLine(self + ": cannot write the listing: " + std::strerror(errno));
        std::exit(1);
    }
    std::exit(table.empty() ? 1 : 0);
}

// The watchdog's own name as the process table holds it.
std::string OwnStoredName()
{
    char name[64] = {};
    ProcessTable table;
    if (ReadProcessTable(table, name, sizeof name) != 0) {
        ProcUnreadable();
    }
    return name;
}

// Refuses, with the reason, a process name that no program can ever bear:
// its program would be launched again and again beside the old instances.
bool CheckProcessName(const std::string& self, const std::string& name)
{
    const std::string why = WhyNameCannotMatch(name, OwnStoredName());
    if (why.empty()) {
        return true;
    }
    WriteErrorLine(self + ": the process name \"" + Printable(name) +
                   "\" can never match a process: " + why + "; \"" + self +
                   " ps\" lists the names as the watchdog sees them.");
    return false;
}

// Whatever ends the watched program's session must not end or stop its
// watchdog: SIGTERM to the session, the hangup of its terminal, a reader of
// standard error that went away, and the SIGTTOU (SIGTTIN) that a terminal
// with "tostop" sends a background job for a write (a read), which would stop
// the watchdog for good. Set before anything else: the session may end in
// the very milliseconds after the program started its watchdog, while the
// name check still reads the process table. The launched program gets every
// signal at its default again.
void IgnoreSessionSignals()
{
    for (const int signal : {SIGTERM, SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN}) {
        std::signal(signal, SIG_IGN);
    }
}

// Where the record goes, from WDOG_LOG: empty (unset or empty) for none.
std::string RecordDestination()
{
    const char* const destination = std::getenv("WDOG_LOG");
    return destination != nullptr ? destination : "";
}

// Whether the control file's first line is "die", read without a word on
// standard error: a file that cannot be read is reported by the cycles.
bool DiePending(const wxString& controlFile)
{
    const wxLogNull quiet;
    return ReadControlFileFirstLine(controlFile) == "die";
}

// Takes the lock once the watchdog holding it has left, or gives up after
// kDieWaitMs; what came of the last try.
LockOutcome TakeWhenHolderLeaves(InstanceLock& lock)
{
    const std::int64_t deadline = MonotonicNowMs() + kDieWaitMs;
    for (;;) {
        wxMilliSleep(kDieWaitPollMs);
        const LockOutcome outcome = lock.Take();
        if (outcome != LockOutcome::anotherRuns || MonotonicNowMs() >= deadline) {
            return outcome;
        }
    }
}

// Takes the lock. A program that stops its watchdog with "die" and starts
// again at once (it restarts itself, or was upgraded) starts a new watchdog
// while the old one still holds the lock: the new one waits for the old one
// to leave rather than leave itself, which would leave none. "die" is read
// before the lock is tried: the holder empties the file a moment before it
// lets the lock go, and a look after a failed try could miss it.
LockOutcome TakeLock(InstanceLock& lock, const wxString& controlFile)
{
    const bool diePending = DiePending(controlFile);
    const LockOutcome outcome = lock.Take();
    if (outcome == LockOutcome::anotherRuns && diePending) {
        return TakeWhenHolderLeaves(lock);
    }
    return outcome;
}

}  // namespace

bool wdog::OnInit()
{
    // The framework's own start-up (its command-line options) is skipped on
    // purpose: the arguments are taken word for word.
    m_stopRequested = false;
    // The grace of a first start, on the clock every sign of life is dated by.
    m_lastBeat = MonotonicNowMs();
    m_lastSeen = m_lastBeat;
    const std::string self = argc > 0 ? Narrow(argv[0]) : std::string();

    if (argc >= 4) {
        IgnoreSessionSignals();
        OpenClosedStandardStreams();
        m_command = argv[1];
        m_controlFile = argv[2];
        m_processName = argv[3];
        return CheckProcessName(self, Narrow(m_processName));
    }
    if (argc == 2 && argv[1] == "ps") {
        ListProcesses(self);
    }
    std::fprintf(stderr, "Error: %s should not be run directly.\n", self.c_str());
    return false;
}

int wdog::OnRun()
{
    // From here on nothing the watchdog writes may hold supervision up.
    const NonBlockingStandardError standardError;
    const std::string self = Narrow(argv[0]);
    // One watchdog per user and executable name; the lock is released when
    // it goes out of scope.
    InstanceLock lock(InstanceLockPath(GetAppName()));
    switch (TakeLock(lock, m_controlFile)) {
        case LockOutcome::acquired:
            break;
        case LockOutcome::anotherRuns:
        case LockOutcome::lost:
            return 0;
        case LockOutcome::cannotTake:
            // Supervising without the lock would let watchdogs pile up, one more
            // at every start of the program.
            ReportLockNotTaken(self, lock);
            return kLockNotTakenStatus;
    }
    const Record record(RecordDestination(), self);
    record.Write("started", {{"pid", std::to_string(getpid())},
                             {"program", Narrow(m_command)},
                             {"control", Narrow(m_controlFile)},
                             {"name", Narrow(m_processName)}});
    SystemWorld world(m_command, m_controlFile, m_processName,
                      LaunchContext{self, standardError.ForProgram()}, lock, record);
    return Supervise(world, Sightings{m_lastBeat, m_lastSeen}, m_stopRequested);
}

int wdog::OnExit()
{
    m_stopRequested = true;
    return wxAppConsole::OnExit();
}
