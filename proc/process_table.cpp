#include "proc/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill is POSIX, not in <csignal>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The longest run of digits taken for a pid; real ones have at most seven.
constexpr std::size_t kMaxPidDigits = 18;

// The fields of a stat line that are read, by their numbers: the state is
// the 3rd, the parent's pid the 4th, the thread count the 20th, the start
// time (clock ticks after boot) the 22nd.
constexpr int kStateField = 3;
constexpr int kParentField = 4;
constexpr int kThreadsField = 20;
constexpr int kStartTimeField = 22;

// A pid, " (", a name of at most 64 bytes and 50 numbers fit well within this.
constexpr std::size_t kStatLineBytes = 1024;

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

// Reads a file, relative to dirFd, into buffer (NUL-terminated). Returns the
// bytes read; 0 when there was nothing to read, with the errno value in
// error: the process has gone since its entry was listed, or its file was
// never readable (an empty file counts as gone, ENOENT).
std::size_t ReadSmallFile(int dirFd, const char* path, char* buffer, std::size_t size, int& error)
{
    buffer[0] = '\0';
    const int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return 0;
    }
    const ssize_t got = read(fd, buffer, size - 1);
    error = got < 0 ? errno : ENOENT;
    close(fd);
    if (got <= 0) {
        return 0;
    }
    buffer[got] = '\0';
    error = 0;
    return static_cast<std::size_t>(got);
}

// Copies the stored form of the name that text (got bytes) begins with.
void StoreName(const char* text, std::size_t got, ProcessEntry& entry)
{
    std::size_t length = 0;
    const char* name = StoredName(text, text + got, length);
    // The kernel's names are short, but the text is read from a file.
    length = std::min(length, sizeof entry.name - 1);
    std::memcpy(entry.name, name, length);
    entry.name[length] = '\0';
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
    int error = 0;
    const std::size_t got = ReadSmallFile(procFd, path, text, sizeof text, error);
    if (got == 0) {
        return false;
    }
    StoreName(text, got, entry);
    return true;
}

// Reads the whole stat line of the process behind a /proc entry into entry,
// so that name, state, parent and start time belong together even when the
// pid has changed hands since the entry was listed.
bool ReadWholeStat(int procFd, const char* entryName, std::size_t digits, ProcessEntry& entry)
{
    static constexpr char kStat[] = "/stat";
    char path[kMaxPidDigits + sizeof kStat];
    std::memcpy(path, entryName, digits);
    std::memcpy(path + digits, kStat, sizeof kStat);
    char line[kStatLineBytes];
    int error = 0;
    return ReadSmallFile(procFd, path, line, sizeof line, error) != 0 && ParseStatLine(line, entry);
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

// The number in the field of that number, counted from the state field;
// 0 when the line ends first.
std::int64_t FieldAfterState(const char* state, int field)
{
    const char* at = SkipFields(state, field - kStateField);
    return at != nullptr ? LeadingNumber(at) : 0;
}

// Reads the caller's own name, in its stored form, into name (size bytes,
// zero-filled by the caller).
void ReadOwnName(char* name, std::size_t size)
{
    char text[512];
    int error = 0;
    const std::size_t got = ReadSmallFile(AT_FDCWD, "/proc/self/comm", text, sizeof text, error);
    std::size_t length = 0;
    const char* stored = StoredName(text, text + got, length);
    std::memcpy(name, stored, std::min(length, size - 1));
}

// Reads one /proc entry into a new element of the table as stat asks;
// false when it is no process or has gone.
bool ReadEntry(int procFd, const char* entryName, std::size_t digits, StatLines stat,
               ProcessEntry& entry)
{
    if (stat.all) {
        return ReadWholeStat(procFd, entryName, digits, entry);
    }
    if (!ReadName(procFd, entryName, digits, entry)) {
        return false;
    }
    // At once after its name, so that both come from nearly the same
    // moment, and while the process's data is still in the caches.
    return stat.ofName == nullptr || std::strcmp(entry.name, stat.ofName) != 0 ||
           ReadWholeStat(procFd, entryName, digits, entry);
}

}  // namespace

bool ParseStatLine(const char* line, ProcessEntry& entry)
{
    // The name may itself hold ") ", so the fields after it start behind the
    // last ')' of the line.
    const char* open = std::strchr(line, '(');
    const char* close = std::strrchr(line, ')');
    if (open == nullptr || close == nullptr || close < open) {
        return false;
    }
    entry.pid = LeadingNumber(line);
    std::size_t length = 0;
    const char* name = StoredName(open + 1, close + 1, length);
    length = std::min(length, sizeof entry.name - 1);
    std::memcpy(entry.name, name, length);
    entry.name[length] = '\0';

    const char* state = close[1] == ' ' ? close + 2 : nullptr;
    entry.state = state != nullptr ? *state : '\0';
    entry.ppid = FieldAfterState(state, kParentField);
    entry.threads = FieldAfterState(state, kThreadsField);
    entry.startTime = static_cast<std::uint64_t>(FieldAfterState(state, kStartTimeField));
    return true;
}

int ReadStatOf(const char* root, std::int64_t pid, ProcessEntry& entry)
{
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%lld/stat", root, static_cast<long long>(pid));
    char line[kStatLineBytes];
    int error = 0;
    if (ReadSmallFile(AT_FDCWD, path, line, sizeof line, error) == 0) {
        return error;
    }
    return ParseStatLine(line, entry) ? 0 : ENOENT;
}

bool StillThisProcess(const ProcessEntry& then, const ProcessEntry& now)
{
    return now.pid == then.pid && now.startTime == then.startTime && now.IsRunning();
}

int ReadTableAt(const char* root, StatLines stat, ProcessTable& table, char* selfName,
                std::size_t selfNameSize)
{
    table.clear();
    // One descriptor for the whole read: every file below is opened relative
    // to it, which spares the kernel the walk from / to /proc each time.
    DIR* proc = opendir(root);
    if (proc == nullptr) {
        return errno;
    }
    const int procFd = dirfd(proc);
    const std::int64_t self = getpid();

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
        if (!ReadEntry(procFd, item->d_name, digits, stat, entry)) {
            table.erase(spot);
            continue;
        }
        // The directory's name is the pid, whatever a line of a stand-in says.
        entry.pid = pid;
        if (pid == self && selfName != nullptr && selfNameSize > 0) {
            std::strncpy(selfName, entry.name, selfNameSize - 1);
        }
    }
    closedir(proc);
    return 0;
}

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

int ReadProcessTable(ProcessTable& table, char* selfName, std::size_t selfNameSize)
{
    return ReadTableAt("/proc", StatLines{}, table, selfName, selfNameSize);
}

std::int64_t FirstSighting(const ProcessTable& table, const char* name, std::int64_t self)
{
    for (const auto& [pid, entry] : table) {
        if (entry.IsRunning() && entry.signalable && std::strcmp(entry.name, name) == 0) {
            return pid != self ? pid : 0;
        }
    }
    return 0;
}

int FindProcess(const char* name, std::int64_t& found)
{
    found = 0;
    char ownName[64] = {};
    if (name == nullptr) {
        ReadOwnName(ownName, sizeof ownName);
    }
    const char* target = name != nullptr ? name : ownName;
    ProcessTable table;
    const int error = ReadTableAt("/proc", StatLines{false, target}, table, nullptr, 0);
    if (error == 0) {
        MarkSignalable(target, table);
        found = FirstSighting(table, target, getpid());
    }
    return error;
}

int BecomeChildSubreaper()
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) == 0 ? 0 : errno;
}
