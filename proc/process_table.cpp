#include "proc/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill is POSIX, not in <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

// A killed process that never leaves /proc (one stuck in an uninterruptible
// sleep in the kernel) must not stop supervision for good.
constexpr int kMaxChecksAfterKill = 30;

// A kill pass works from the table read at its start, so a process born
// during it (a worker forked when its parent was killed) escapes it; each
// further pass, over a fresh table, takes what is new. Bounded, so that a
// program that keeps forking cannot hold the restart up for ever.
constexpr int kMaxKillPasses = 5;

// The longest run of digits taken for a pid; real ones have at most seven.
constexpr std::size_t kMaxPidDigits = 18;

// The thread count is the 20th field of a stat line, the state the 3rd.
constexpr int kStateField = 3;
constexpr int kThreadsField = 20;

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
    const std::size_t got = ReadProcessFile(procFd, path, line, sizeof line);
    if (got == 0) {
        return false;
    }
    const char* open = std::strchr(line, '(');
    const char* close = std::strrchr(line, ')');
    if (open == nullptr || close == nullptr || close < open) {
        return false;
    }
    std::size_t length = 0;
    const char* name = StoredName(open + 1, close + 1, length);
    std::memcpy(entry.name, name, length);
    entry.name[length] = '\0';

    const char* state = close[1] == ' ' ? close + 2 : nullptr;
    entry.state = state != nullptr ? *state : '\0';
    const char* threads = SkipFields(state, kThreadsField - kStateField);
    entry.threads = threads != nullptr ? LeadingNumber(threads) : 0;
    return true;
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

// A fresh snapshot of /proc with the states of name read.
void ReadTableFor(const char* name, ProcessTable& table)
{
    process_table_detail::ReadTableAt("/proc", name, table, nullptr, 0);
}

// Waits until pid has left /proc, is a zombie or carries another name, one
// check a second, at most kMaxChecksAfterKill checks. Each read reaps one
// exited child, so a killed child of ours does not linger as a zombie.
void AwaitGone(std::int64_t pid, const char* name)
{
    for (int check = 0; check < kMaxChecksAfterKill; ++check) {
        ProcessTable now;
        ReadTableFor(name, now);
        sleep(1);
        if (!Bears(now, pid, name)) {
            return;
        }
    }
}

// Kills pid only while a fresh snapshot still shows it under name: a pid
// that was recycled by another program in the meantime is left alone.
// Returns whether the signal went out.
bool KillIfStillNamed(std::int64_t pid, const char* name)
{
    ProcessTable now;
    ReadTableFor(name, now);
    if (!Bears(now, pid, name)) {
        return false;
    }
    return kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

// One kill pass over table: SIGKILL to every running process of the name,
// other than the caller, that no earlier pass has tried, in ascending pid
// order, each awaited before the next. Each one is noted in `tried` and never
// tried again: killed and awaited, it has had its wait (one that never leaves
// would only be awaited once more), and one we may not signal stays so.
// Returns the highest pid it matched, 0 when nothing new matched.
std::int64_t KillPass(const ProcessTable& table, const char* name, std::int64_t self,
                      std::set<std::int64_t>& tried)
{
    std::int64_t highest = 0;
    for (const auto& [pid, entry] : table) {
        if (pid == self || !entry.IsRunning() || std::strcmp(entry.name, name) != 0 ||
            !tried.insert(pid).second) {
            continue;
        }
        highest = pid;
        if (KillIfStillNamed(pid, name)) {
            AwaitGone(pid, name);
        }
    }
    return highest;
}

// Kill passes, the first over table, until a fresh table shows no process of
// the name that has not been tried, at most kMaxKillPasses of them. Returns
// the highest pid matched in any pass, 0 when none.
std::int64_t KillAll(ProcessTable& table, const char* name, std::int64_t self)
{
    std::set<std::int64_t> tried;
    std::int64_t result = 0;
    for (int pass = 1;; ++pass) {
        const std::int64_t highest = KillPass(table, name, self, tried);
        result = std::max(result, highest);
        if (highest == 0 || pass == kMaxKillPasses) {
            return result;
        }
        ReadTableFor(name, table);
    }
}

}  // namespace

std::int64_t process_table_detail::ReadTableAt(const char* root, const char* stateOf,
                                               ProcessTable& table, char* selfName,
                                               std::size_t selfNameSize)
{
    // Collect one exited child (a program we launched) so that it does not
    // stay in /proc as a zombie under the watched name.
    waitpid(-1, nullptr, WNOHANG);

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

std::int64_t ReadProcessTable(ProcessTable& table, char* selfName, std::size_t selfNameSize)
{
    return process_table_detail::ReadTableAt("/proc", nullptr, table, selfName, selfNameSize);
}

std::int64_t FindProcess(const char* name, FindMode mode)
{
    char ownName[64] = {};
    const char* target = name != nullptr ? name : ownName;
    ProcessTable table;
    const std::int64_t self =
        process_table_detail::ReadTableAt("/proc", target, table, ownName, sizeof ownName);
    if (mode == FindMode::kill) {
        return KillAll(table, target, self);
    }

    for (const auto& [pid, entry] : table) {
        // A zombie is a program that has ended: it is no sign of life.
        if (entry.IsRunning() && std::strcmp(entry.name, target) == 0) {
            return pid != self ? pid : 0;
        }
    }
    return 0;
}
