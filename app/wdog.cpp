#include "app/wdog.h"

#include <unistd.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/control_file_agent.h"
#include "app/first_line_reader.h"
#include "app/instance_lock.h"
#include "app/launch.h"
#include "app/lock_start.h"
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
// The exit status when the lock is held by a watchdog that supervises another
// program: for this program that is a failure, not success.
constexpr int kAnotherProgramStatus = 3;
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
        WriteErrorLine(Escaped(self) + ": cannot write the listing: " + std::strerror(errno));
        std::exit(1);
    }
    std::exit(table.empty() ? 1 : 0);
}

// The forms of the command line, each on a line of its own, as --help shows
// them; self names the program as it was invoked.
std::string Usage(const std::string& self)
{
    const std::string name = self.empty() ? "wdog" : self;
    return "Usage: " + name + " <executable> <control-file> <process-name>\n" +
           std::string(name.size() + 7, ' ') + name + " ps | --help | --version\n";
}

// Writes text whole to standard output and ends the process: status 0, or
// 1 with the reason when it could not be written (a full disk, a closed
// standard output), which would otherwise pass for success.
[[noreturn]] void PrintAndExit(const std::string& self, const std::string& text)
{
    if (!WriteAll(text)) {
        WriteErrorLine(Escaped(self) +
                       ": cannot write to standard output: " + std::strerror(errno));
        std::exit(1);
    }
    std::exit(0);
}

[[noreturn]] void PrintHelp(const std::string& self)
{
    PrintAndExit(self,
                 Usage(self) +
                     "\n"
                     "Keeps one program running: about once a second it checks that a process\n"
                     "of the name runs and that the control file's time stamps changed within\n"
                     "60 seconds; when not (or when the file's first line is \"restart\"), it\n"
                     "kills every process of the name and all that it launched, and launches\n"
                     "the executable again. A first line \"die\" ends it. The program usually\n"
                     "starts its own watchdog.\n"
                     "\n"
                     "  <executable>    the program to launch again, without arguments (a bare\n"
                     "                  name is looked up in PATH)\n"
                     "  <control-file>  the heartbeat: its time stamps, and commands on its\n"
                     "                  first line\n"
                     "  <process-name>  the program's name as the ps form lists it (at most\n"
                     "                  15 bytes)\n"
                     "  ps              lists the processes as the watchdog sees them\n"
                     "  -h, --help      prints this help\n"
                     "  -V, --version   prints the version\n"
                     "\n"
                     "One watchdog runs per user and executable name: start it under a name of\n"
                     "the program's own (a symbolic link). A second one for the same program\n"
                     "ends with status 0, one for another program with status 3.\n"
                     "WDOG_LOG=<file> (or -, standard error) keeps a record of what it did and\n"
                     "why. See wdog(1).\n");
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
    WriteErrorLine(Escaped(self) + ": the process name \"" + Escaped(name) +
                   "\" can never match a process: " + Escaped(why) + "; \"" + Escaped(self) +
                   " ps\" lists the names as the watchdog sees them.");
    return false;
}

// Whatever ends the watched program's session must not end or stop its
// watchdog: SIGTERM to the session, the hangup of its terminal, a reader of
// standard error that went away, and the SIGTTOU (SIGTTIN) that a terminal
// with "tostop" sends a background job for a write (a read), which would stop
// the watchdog for good. Nor may its own words: a record (or standard
// error) on a file at the file size limit (RLIMIT_FSIZE) would end it with
// SIGXFSZ; ignored, the write fails with EFBIG like any other. Set before
// anything else: the session may end in the very milliseconds after the
// program started its watchdog, while the name check still reads the process
// table. The launched program gets every signal at its default again.
void IgnoreEndingSignals()
{
    for (const int signal : {SIGTERM, SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN, SIGXFSZ}) {
        std::signal(signal, SIG_IGN);
    }
}

// A program that cannot be launched as it stands is said when supervision
// starts, not at its first relaunch, which may come days later. Supervision
// goes on all the same: the program may appear later (a mount, an install).
void ReportIfUnlaunchable(const std::string& self, const std::string& command, const Record& record)
{
    const std::string reason = WhyCannotLaunch(command.c_str());
    if (reason.empty()) {
        return;
    }
    WriteErrorLine(Escaped(self) + ": cannot launch " + Escaped(command) + ": " + Escaped(reason) +
                   " (supervision goes on)");
    record.Write("cannot-launch", {{"reason", reason}});
}

// Where the record goes, from WDOG_LOG: empty (unset or empty) for none.
std::string RecordDestination()
{
    const char* const destination = std::getenv("WDOG_LOG");
    return destination != nullptr ? destination : "";
}

// The arguments of a process from /proc/<pid>/cmdline, its own name first;
// none when they cannot be read (it has gone, or it lives in another pid
// namespace: pid 0).
std::vector<std::string> ProcessArguments(std::int64_t pid)
{
    std::vector<std::string> arguments;
    if (pid <= 0) {
        return arguments;
    }
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string argument;
    while (std::getline(file, argument, '\0')) {
        arguments.push_back(argument);
    }
    return arguments;
}

HolderView HolderFromArguments(std::int64_t pid)
{
    HolderView view;
    const std::vector<std::string> arguments = ProcessArguments(pid);
    if (arguments.empty()) {
        view.gone = pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        return view;
    }
    view.readable = true;
    view.supervises = arguments.size() >= 4;
    if (view.supervises) {
        view.program = {arguments[1], arguments[2], arguments[3]};
    }
    return view;
}

// The starter's view of the live system.
class LiveStarterSystem final : public StarterSystem {
public:
    LiveStarterSystem(const wxString& controlFile, std::string self)
        : m_controlFile(controlFile),
          m_self(std::move(self)),
          m_agent(ControlFileSystemCalls(Narrow(controlFile)), kControlFileAnswerLimitMs)
    {
    }
    // Asked of a thread with the cycles' answer limit: a file system that
    // does not answer holds no start up, and no answer is no "die". Said
    // nowhere: a file that cannot be read is reported by the cycles.
    bool DiePending() override
    {
        const ControlFileAnswer answer = m_agent.Ask(ControlFileTask::start);
        const wxLogNull quiet;
        return answer.answered && FirstLineOf(answer.start, m_controlFile) == "die";
    }
    HolderView LookAtHolder(std::int64_t pid) override
    {
        return HolderFromArguments(pid);
    }
    std::int64_t MonotonicMs() override
    {
        return MonotonicNowMs();
    }
    void SayWaitingForHolder(std::int64_t holderPid) override
    {
        WriteErrorLine(Escaped(m_self) + ": waiting for the watchdog that holds the lock (pid " +
                       std::to_string(holderPid) +
                       ") to obey \"die\" and leave; this one supervises then");
    }

private:
    wxString m_controlFile;
    std::string m_self;
    ControlFileAgent m_agent;
};

// Tells the user, on standard error and in the record, that the lock is held
// by a watchdog that supervises another program, and how to start one for
// this program.
void ReportAnotherProgram(const std::string& self, const std::string& appName,
                          const Supervised& own, std::int64_t holderPid, const HolderView& holder)
{
    const std::string supervises =
        holder.supervises ? holder.program[0] + " (control file " + holder.program[1] +
                                ", process name " + holder.program[2] + ")"
        : holder.readable ? "no program (it is not a supervising watchdog)"
                          : "a program that cannot be read";
    char exe[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string binary =
        length > 0 ? std::string(exe, static_cast<std::size_t>(length)) : self;
    const std::string hint =
        "start this program's watchdog under an executable name of its own, "
        "for instance through a symbolic link: ln -s " +
        binary + " " + appName + "-" + own[2];
    WriteErrorLine(Escaped(self) + ": the watchdog that holds the lock of \"" + Escaped(appName) +
                   "\" for this user (pid " + std::to_string(holderPid) + ") supervises " +
                   Escaped(supervises) + ", not " + Escaped(own[0]) + "; " + Escaped(hint));
    const Record record(RecordDestination(), self);
    std::vector<RecordField> fields{{"reason", "another-program"},
                                    {"holder", std::to_string(holderPid)}};
    if (holder.supervises) {
        fields.push_back({"holder-program", holder.program[0]});
        fields.push_back({"holder-control", holder.program[1]});
        fields.push_back({"holder-name", holder.program[2]});
    }
    fields.push_back({"program", own[0]});
    fields.push_back({"hint", hint});
    record.Write("not-started", fields);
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
        IgnoreEndingSignals();
        OpenClosedStandardStreams();
        m_command = argv[1];
        m_controlFile = argv[2];
        m_processName = argv[3];
        return CheckProcessName(self, Narrow(m_processName));
    }
    // Only a command line of exactly one argument holds an option: with two
    // more, "ps" or "--help" is the path of a program to supervise.
    if (argc == 2) {
        const wxString& option = argv[1];
        if (option == "ps") {
            ListProcesses(self);
        }
        if (option == "--help" || option == "-h") {
            PrintHelp(self);
        }
        if (option == "--version" || option == "-V") {
            PrintAndExit(self, std::string("wdog ") + WDOG_VERSION + "\n");
        }
    }
    // Callers may rely on the message and on the failure status the
    // framework gives a refused start; the usage comes after them.
    const std::string name = Escaped(self);
    std::fprintf(stderr, "Error: %s should not be run directly.\n%s", name.c_str(),
                 Usage(name).c_str());
    return false;
}

int wdog::OnRun()
{
    // From here on nothing the watchdog writes may hold supervision up.
    const NonBlockingStandardError standardError;
    const std::string self = Narrow(argv[0]);
    const Supervised own = {Narrow(m_command), Narrow(m_controlFile), Narrow(m_processName)};
    // One watchdog per user and executable name; the lock is released when
    // it goes out of scope.
    const wxString appName = GetAppName();
    InstanceLock lock(InstanceLockPath(appName), InstanceLockName(appName));
    StartDecision decision;
    {
        // Its thread for the control file goes with it, once the lock is
        // decided.
        LiveStarterSystem starter(m_controlFile, self);
        decision = TakeLockAtStart(lock, starter, own);
    }
    const HolderView& holder = decision.holder;
    switch (decision.outcome) {
        case LockOutcome::acquired:
            break;
        case LockOutcome::anotherRuns:
            if (decision.sameProgram || holder.gone) {
                return 0;
            }
            // This program would be left unsupervised.
            ReportAnotherProgram(self, Narrow(appName), own, lock.holder().pid, holder);
            return kAnotherProgramStatus;
        case LockOutcome::cannotTake:
            // Supervising without the lock would let watchdogs pile up, one more
            // at every start of the program.
            ReportLockNotTaken(self, lock);
            return kLockNotTakenStatus;
    }
    const Record record(RecordDestination(), self);
    record.Write("started", {{"pid", std::to_string(getpid())},
                             {"program", own[0]},
                             {"control", own[1]},
                             {"name", own[2]}});
    ReportIfUnlaunchable(self, own[0], record);
    SystemWorld world(m_command, m_controlFile, m_processName,
                      LaunchContext{self, standardError.ForProgram()}, lock, record);
    return Supervise(world, Sightings{m_lastBeat, m_lastSeen}, m_stopRequested);
}

int wdog::OnExit()
{
    m_stopRequested = true;
    return wxAppConsole::OnExit();
}
