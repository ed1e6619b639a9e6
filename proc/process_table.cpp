#include "proc/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill is POSIX, not in <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

namespace {

// A killed process that never leaves /proc (one stuck in an uninterruptible
// sleep in the kernel) must not stop supervision for good.
constexpr int kAwaitAfterKillMs = 30000;

// A kill pass works from the table read at its start, so a process born
// between that read and the stop of its parent escapes it; each further
// pass, over a fresh table, takes what is new. Bounded, so that a
// program that keeps forking cannot hold the restart up for ever.
constexpr int kMaxKillPasses = 5;

// The longest run of digits taken for a pid; real ones have at most seven.
constexpr std::size_t kMaxPidDigits = 18;

// The thread count is the 20th field of a stat line, the state the 3rd.
constexpr int kStateField = 3;
constexpr int kThreadsField = 20;
// The start time, in clock ticks after boot, is the 22nd.
constexpr int kStartTimeField = 22;

// White space as the C locale knows it: a name is cut where a word of the
// stat line would end.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The stored form of a name that starts at text: its first word, cut at its
// first ')'. Leading white space is passed over. Returns where the stored
// name begins, and its length through length.
const char* StoredName(const char* text, const char* end, std::size_t& length)
{
    while (text < end && IsBlank(*text)) {
        ++text;
    }
    const char* stop = text;
    while (stop < end && !IsBlank(*stop) && *stop != ')') {
        ++stop;
    }
    length = static_cast<std::size_t>(stop - text);
    return text;
}

// The pid a directory entry of /proc stands for, 0 for every other entry
// ("self", "sys", ...); digits gives the length of its name.
std::int64_t PidOf(const char* entryName, std::size_t& digits)
{
    std::int64_t pid = 0;
    digits = 0;
    for (; entryName[digits] >= '0' && entryName[digits] <= '9'; ++digits) {
        if (digits == kMaxPidDigits) {
            return 0;
        }
        pid = pid * 10 + (entryName[digits] - '0');
    }
    return entryName[digits] == '\0' ? pid : 0;
}

// Whether the entry may be a process directory. The type comes with the
// entry itself, which spares a stat of each one; a file system that does not
// tell leaves the question to the open below it.
bool MayBeDirectory(const dirent& item)
{
    return item.d_type == DT_DIR || item.d_type == DT_UNKNOWN;
}

// Reads a file of a process directory, relative to the open /proc, into
// buffer (NUL-terminated). Returns the bytes read, 0 when there is nothing
// to read: the process has gone since its entry was listed, or it was never
// readable.
std::size_t ReadProcessFile(int procFd, const char* path, char* buffer, std::size_t size)
{
    const int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const ssize_t got = read(fd, buffer, size - 1);
    close(fd);
    if (got <= 0) {
        return 0;
    }
    buffer[got] = '\0';
    return static_cast<std::size_t>(got);
}

// Reads the name of the process behind a /proc entry from <pid>/comm into
// entry.name. The kernel writes the name there exactly as it does between
// the parentheses of the stat line (no escapes, a newline after it), and it
// costs the kernel less to make: the stat line formats some fifty fields.
bool ReadName(int procFd, const char* entryName, std::size_t digits, ProcessEntry& entry)
{
    static constexpr char kComm[] = "/comm";
    char path[kMaxPidDigits + sizeof kComm];
    std::memcpy(path, entryName, digits);
    std::memcpy(path + digits, kComm, sizeof kComm);
    char text[sizeof entry.name];
    const std::size_t got = ReadProcessFile(procFd, path, text, sizeof text);
    if (got == 0) {
        return false;
    }
    std::size_t length = 0;
    const char* name = StoredName(text, text + got, length);
    std::memcpy(entry.name, name, length);
    entry.name[length] = '\0';
    return true;
}

// The field after `fields` more blanks, or null when the line ends first.
const char* SkipFields(const char* field, int fields)
{
    for (; field != nullptr && fields > 0; --fields) {
        field = std::strchr(field, ' ');
        if (field != nullptr) {
            ++field;
        }
    }
    return field;
}

std::int64_t LeadingNumber(const char* text)
{
    std::int64_t number = 0;
    for (std::size_t at = 0; at < kMaxPidDigits && text[at] >= '0' && text[at] <= '9'; ++at) {
        number = number * 10 + (text[at] - '0');
    }
    return number;
}

// Reads the name, state and thread count of entry.pid from one stat line,
// so that the three belong together even when the pid has changed hands
// since its name was read. The name may itself hold ") ", so the fields
// after it start behind the last ')' of the line. False when the process
// has gone.
bool ReadStatLine(int procFd, ProcessEntry& entry)
{
    char path[32];
    std::snprintf(path, sizeof path, "%lld/stat", static_cast<long long>(entry.pid));
    // A pid, " (", a name of at most 64 bytes and 50 numbers fit well within this.
    char line[1024];
    std::int64_t startTime = 0;
    return ReadProcessFile(procFd, path, line, sizeof line) != 0 &&
           process_table_detail::ParseStatLine(line, entry, startTime);
}

// Reads state and thread count for the processes of one name, the only ones
// a lookup looks at; one that has gone meanwhile leaves the table.
void ReadStatesOf(int procFd, const char* name, ProcessTable& table)
{
    for (auto at = table.begin(); at != table.end();) {
        if (std::strcmp(at->second.name, name) != 0 || ReadStatLine(procFd, at->second)) {
            ++at;
        } else {
            at = table.erase(at);
        }
    }
}

// True when the table shows pid running under exactly this name; a killed
// process that lingers as a zombie has gone as far as we are concerned.
bool Bears(const ProcessTable& table, std::int64_t pid, const char* name)
{
    const auto found = table.find(pid);
    return found != table.end() && found->second.IsRunning() &&
           std::strcmp(found->second.name, name) == 0;
}

// True when /proc shows pid running under exactly this name now, from one
// read of its stat line.
bool StillBears(std::int64_t pid, const char* name)
{
    const int procFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) {
        return false;
    }
    ProcessEntry entry;
    entry.pid = pid;
    const bool read = ReadStatLine(procFd, entry);
    close(procFd);
    return read && entry.IsRunning() && std::strcmp(entry.name, name) == 0;
}

// Notes for each process of the name whether we may signal it: kill() with
// signal 0 checks the permission and sends nothing. Root may signal every
// process, any other user only its own. A process that has gone since its
// entry was read (ESRCH) leaves the table.
void MarkSignalable(const char* name, ProcessTable& table)
{
    for (auto at = table.begin(); at != table.end();) {
        ProcessEntry& entry = at->second;
        if (std::strcmp(entry.name, name) == 0) {
            const int error = kill(static_cast<pid_t>(entry.pid), 0) == 0 ? 0 : errno;
            if (error == ESRCH) {
                at = table.erase(at);
                continue;
            }
            entry.signalable = error == 0;
        }
        ++at;
    }
}

// Reads the caller's own name, in its stored form, into name (size bytes,
// zero-filled by the caller).
void ReadOwnName(char* name, std::size_t size)
{
    char text[512];
    const std::size_t got = ReadProcessFile(AT_FDCWD, "/proc/self/comm", text, sizeof text);
    std::size_t length = 0;
    const char* stored = StoredName(text, text + got, length);
    std::memcpy(name, stored, std::min(length, size - 1));
}

// Waits until pid has left /proc, is a zombie or carries another name, one
// check a second, at most `checks` checks. Each read reaps one exited child,
// so a killed child of ours does not linger as a zombie. True when it went.
bool AwaitGoneFromTable(std::int64_t pid, const char* name, int checks)
{
    for (int check = 0; check < checks; ++check) {
        ProcessTable now;
        process_table_detail::ReadTableAt("/proc", name, now, nullptr, 0);
        sleep(1);
        if (!Bears(now, pid, name)) {
            return true;
        }
    }
    return false;
}

// pidfd_open and pidfd_send_signal by their system calls: the C library's
// header for them (glibc 2.36) declares them without C linkage for C++, and
// an older library lacks them; a kernel without them answers ENOSYS.
int OpenPidfd(std::int64_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
}

int SendThroughPidfd(int pidfd, int signal)
{
    return syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U) == 0 ? 0 : errno;
}

std::int64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits at most timeoutMs for the pidfd to become readable, which it does
// the moment its process has ended (for a process whose main thread ended
// early, when its last thread has).
bool AwaitPidfd(int pidfd, int timeoutMs)
{
    const std::int64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        pollfd ready{pidfd, POLLIN, 0};
        const std::int64_t left = std::max<std::int64_t>(deadline - MonotonicMs(), 0);
        const int result = poll(&ready, 1, static_cast<int>(left));
        if (result > 0) {
            return true;
        }
        if (result == 0 || errno != EINTR) {
            return false;
        }
    }
}

// The processes of the name in table that a kill pass takes, in ascending
// pid order: those that run, that we may signal, that are not the caller and
// that no earlier pass has tried. Each is noted in tried and never tried
// again: killed and awaited, it has had its wait (one that never leaves
// would only be awaited once more).
std::vector<std::int64_t> NewTargets(const ProcessTable& table, const char* name, std::int64_t self,
                                     std::set<std::int64_t>& tried)
{
    std::vector<std::int64_t> targets;
    for (const auto& [pid, entry] : table) {
        if (pid != self && entry.IsRunning() && entry.signalable &&
            std::strcmp(entry.name, name) == 0 && tried.insert(pid).second) {
            targets.push_back(pid);
        }
    }
    return targets;
}

// Takes every target and stops it (SIGSTOP), so that none of them forks or
// replaces another while the others are killed; then SIGKILL to each in
// turn, which ends a stopped process too, awaiting each before the next.
// Notes each pid a kill was delivered to in signalled (when not null);
// returns the highest, 0 when none.
std::int64_t KillPass(process_table_detail::ProcessSystem& system, const char* name,
                      const std::vector<std::int64_t>& targets,
                      std::vector<std::int64_t>* signalled)
{
    std::vector<std::pair<std::int64_t, int>> stopped;
    for (const std::int64_t pid : targets) {
        const int handle = system.Take(pid, name);
        if (handle < 0) {
            continue;
        }
        if (system.Signal(handle, SIGSTOP) == 0) {
            stopped.emplace_back(pid, handle);
        } else {
            system.Release(handle);
        }
    }
    std::int64_t highest = 0;
    for (const auto& [pid, handle] : stopped) {
        if (system.Signal(handle, SIGKILL) == 0) {
            highest = pid;
            if (signalled != nullptr) {
                signalled->push_back(pid);
            }
            system.AwaitEnd(handle, kAwaitAfterKillMs);
        }
        system.Release(handle);
    }
    return highest;
}

}  // namespace

namespace {

// The table read itself; exited children are left alone.
std::int64_t ReadTableWithoutReap(const char* root, const char* stateOf, ProcessTable& table,
                                  char* selfName, std::size_t selfNameSize)
{
    // One descriptor for the whole read: every file below is opened relative
    // to it, which spares the kernel the walk from / to /proc each time.
    DIR* proc = opendir(root);
    if (proc == nullptr) {
        std::fputs("[Watchdog]: Fatal error: Could not open /proc!\n", stderr);
        std::exit(1);
    }
    const int procFd = dirfd(proc);
    const std::int64_t self = getpid();
    table.clear();

    while (const dirent* item = readdir(proc)) {
        std::size_t digits = 0;
        const std::int64_t pid = PidOf(item->d_name, digits);
        if (pid == 0 || !MayBeDirectory(*item)) {
            continue;
        }
        // /proc lists processes in ascending pid order, so each one goes in
        // at the end without a search; an entry already there stays as it is.
        const std::size_t before = table.size();
        const auto spot = table.try_emplace(table.end(), pid);
        if (table.size() == before) {
            continue;
        }
        ProcessEntry& entry = spot->second;
        entry.pid = pid;
        if (!ReadName(procFd, item->d_name, digits, entry)) {
            table.erase(spot);
            continue;
        }
        if (pid == self && selfName != nullptr && selfNameSize > 0) {
            std::strncpy(selfName, entry.name, selfNameSize - 1);
        }
        // At once after its name, so that both come from nearly the same
        // moment, and while the process's data is still in the caches.
        if (stateOf != nullptr && stateOf != selfName && std::strcmp(entry.name, stateOf) == 0 &&
            !ReadStatLine(procFd, entry)) {
            table.erase(spot);
        }
    }
    // The own name is known only once the walk has met the caller's entry.
    if (stateOf != nullptr && stateOf == selfName) {
        ReadStatesOf(procFd, stateOf, table);
    }
    closedir(proc);
    return self;
}

}  // namespace

bool process_table_detail::ParseStatLine(const char* line, ProcessEntry& entry,
                                         std::int64_t& startTime)
{
    // The name may itself hold ") ", so the fields after it start behind the
    // last ')' of the line.
    const char* open = std::strchr(line, '(');
    const char* close = std::strrchr(line, ')');
    if (open == nullptr || close == nullptr || close < open) {
        return false;
    }
    std::size_t length = 0;
    const char* name = StoredName(open + 1, close + 1, length);
    // The kernel's names are short, but the line is read from a file.
    length = std::min(length, sizeof entry.name - 1);
    std::memcpy(entry.name, name, length);
    entry.name[length] = '\0';

    const char* state = close[1] == ' ' ? close + 2 : nullptr;
    entry.state = state != nullptr ? *state : '\0';
    const char* threads = SkipFields(state, kThreadsField - kStateField);
    entry.threads = threads != nullptr ? LeadingNumber(threads) : 0;
    const char* started = SkipFields(state, kStartTimeField - kStateField);
    startTime = started != nullptr ? LeadingNumber(started) : 0;
    return true;
}

std::int64_t process_table_detail::ReadTableAt(const char* root, const char* stateOf,
                                               ProcessTable& table, char* selfName,
                                               std::size_t selfNameSize)
{
    // Collect one exited child (a program we launched) so that it does not
    // stay in /proc as a zombie under the watched name.
    waitpid(-1, nullptr, WNOHANG);
    return ReadTableWithoutReap(root, stateOf, table, selfName, selfNameSize);
}

std::int64_t ReadProcessTable(ProcessTable& table, char* selfName, std::size_t selfNameSize)
{
    return process_table_detail::ReadTableAt("/proc", nullptr, table, selfName, selfNameSize);
}

process_table_detail::LiveProcessSystem::~LiveProcessSystem()
{
    for (const Taken& taken : m_taken) {
        if (taken.inUse && taken.pidfd >= 0) {
            close(taken.pidfd);
        }
    }
}

std::int64_t process_table_detail::LiveProcessSystem::Read(const char* name, ProcessTable& table)
{
    const std::int64_t self = m_reap ? ReadTableAt("/proc", name, table, nullptr, 0)
                                     : ReadTableWithoutReap("/proc", name, table, nullptr, 0);
    if (name != nullptr) {
        MarkSignalable(name, table);
    }
    return self;
}

int process_table_detail::LiveProcessSystem::Take(std::int64_t pid, const char* name)
{
    int pidfd = -1;
    if (m_usePidfds) {
        pidfd = OpenPidfd(pid);
        if (pidfd < 0 && errno == ESRCH) {
            return -1;
        }
        // A kernel without pidfds takes the fallback path from here on; any
        // other failure (no descriptor left) for this process alone.
        if (pidfd < 0 && errno == ENOSYS) {
            m_usePidfds = false;
        }
    }
    // pidfd_open: the descriptor holds whatever process had the pid at the
    // moment of the call. Checked afterwards, a pid reused meanwhile by
    // another program shows that program's name (or none), and is left
    // alone; a check before the open would not catch that.
    if (!StillBears(pid, name)) {
        if (pidfd >= 0) {
            close(pidfd);
        }
        return -1;
    }
    std::size_t slot = 0;
    while (slot < m_taken.size() && m_taken[slot].inUse) {
        ++slot;
    }
    if (slot == m_taken.size()) {
        m_taken.emplace_back();
    }
    Taken& taken = m_taken[slot];
    taken.pidfd = pidfd;
    taken.pid = pid;
    std::strncpy(taken.name, name, sizeof taken.name - 1);
    taken.inUse = true;
    return static_cast<int>(slot);
}

int process_table_detail::LiveProcessSystem::Signal(int handle, int signal)
{
    const Taken& taken = m_taken.at(static_cast<std::size_t>(handle));
    if (taken.pidfd >= 0) {
        return SendThroughPidfd(taken.pidfd, signal);
    }
    // Without a pidfd the pid may have changed hands since it was taken:
    // signal it only while /proc still shows it under the name.
    if (!StillBears(taken.pid, taken.name)) {
        return ESRCH;
    }
    return kill(static_cast<pid_t>(taken.pid), signal) == 0 ? 0 : errno;
}

bool process_table_detail::LiveProcessSystem::AwaitEnd(int handle, int timeoutMs)
{
    const Taken& taken = m_taken.at(static_cast<std::size_t>(handle));
    if (taken.pidfd >= 0) {
        return AwaitPidfd(taken.pidfd, timeoutMs);
    }
    return AwaitGoneFromTable(taken.pid, taken.name, timeoutMs / 1000);
}

void process_table_detail::LiveProcessSystem::Release(int handle)
{
    Taken& taken = m_taken.at(static_cast<std::size_t>(handle));
    if (taken.pidfd >= 0) {
        close(taken.pidfd);
    }
    taken = Taken{};
}

std::int64_t process_table_detail::KillAllOf(ProcessSystem& system, const char* name,
                                             std::vector<std::int64_t>* signalled)
{
    if (name == nullptr) {
        return 0;
    }
    std::set<std::int64_t> tried;
    std::int64_t highest = 0;
    for (int pass = 0; pass < kMaxKillPasses; ++pass) {
        ProcessTable table;
        const std::int64_t self = system.Read(name, table);
        const std::vector<std::int64_t> targets = NewTargets(table, name, self, tried);
        if (targets.empty()) {
            break;
        }
        highest = std::max(highest, KillPass(system, name, targets, signalled));
    }
    return highest;
}

std::int64_t process_table_detail::KillProcesses(const char* name,
                                                 std::vector<std::int64_t>* signalled, bool reap)
{
    char ownName[64] = {};
    if (name == nullptr) {
        ReadOwnName(ownName, sizeof ownName);
    }
    LiveProcessSystem system(true, reap);
    return KillAllOf(system, name != nullptr ? name : ownName, signalled);
}

std::int64_t process_table_detail::FirstSighting(const ProcessTable& table, const char* name,
                                                 std::int64_t self)
{
    for (const auto& [pid, entry] : table) {
        // A zombie is a program that has ended, and a process we may not
        // signal belongs to someone else: neither is a sign of life.
        if (entry.IsRunning() && entry.signalable && std::strcmp(entry.name, name) == 0) {
            return pid != self ? pid : 0;
        }
    }
    return 0;
}

std::int64_t FindProcess(const char* name, FindMode mode)
{
    if (mode == FindMode::kill) {
        return process_table_detail::KillProcesses(name, nullptr);
    }
    char ownName[64] = {};
    if (name == nullptr) {
        ReadOwnName(ownName, sizeof ownName);
    }
    const char* target = name != nullptr ? name : ownName;
    process_table_detail::LiveProcessSystem system;
    ProcessTable table;
    const std::int64_t self = system.Read(target, table);
    return process_table_detail::FirstSighting(table, target, self);
}
