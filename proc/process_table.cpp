#include "proc/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill is POSIX, not in <csignal>
#include <sys/stat.h>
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

// The state letter follows the name's closing parenthesis and a blank. The
// name may itself hold ") ", so the last parenthesis of the line is the one
// that closes it. '\0' when the line is cut short.
char StateAfterName(const char* line)
{
    const char* close = std::strrchr(line, ')');
    return close != nullptr && close[1] == ' ' ? close[2] : '\0';
}

// Reads "<pid> (<name>" and the state from one stat file into entry. The
// name is read as one blank-delimited word and cut at its first ')', which
// removes the closing parenthesis that follows a name without blanks.
bool ReadStatFile(const char* path, ProcessEntry& entry)
{
    struct stat info {};
    if (stat(path, &info) != 0) {
        return false;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A pid, " (", a 511-byte word and the state fit well within this.
    char line[1024];
    const ssize_t got = read(fd, line, sizeof line - 1);
    close(fd);
    if (got <= 0) {
        return false;
    }
    line[got] = '\0';

    long pid = 0;
    char name[sizeof entry.name] = {};
    // The kernel writes the pid, well within a long; a line that does not
    // yield both fields is skipped.
    // NOLINTNEXTLINE(cert-err34-c)
    if (std::sscanf(line, "%ld (%511s", &pid, name) != 2) {
        return false;
    }
    char* paren = std::strchr(name, ')');
    if (paren != nullptr) {
        *paren = '\0';
    }
    entry.pid = pid;
    std::memcpy(entry.name, name, sizeof entry.name);
    entry.state = StateAfterName(line);
    return true;
}

// True when the table shows pid running under exactly this name; a killed
// process that lingers as a zombie has gone as far as we are concerned.
bool Bears(const ProcessTable& table, std::int64_t pid, const char* name)
{
    const auto found = table.find(pid);
    return found != table.end() && found->second.IsRunning() &&
           std::strcmp(found->second.name, name) == 0;
}

// Waits until pid has left /proc, is a zombie or carries another name, one
// check a second, at most kMaxChecksAfterKill checks. Each read reaps one
// exited child, so a killed child of ours does not linger as a zombie.
void AwaitGone(std::int64_t pid, const char* name)
{
    for (int check = 0; check < kMaxChecksAfterKill; ++check) {
        ProcessTable now;
        ReadProcessTable(now, nullptr, 0);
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
    ReadProcessTable(now, nullptr, 0);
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
        ReadProcessTable(table, nullptr, 0);
    }
}

}  // namespace

std::int64_t ReadProcessTable(ProcessTable& table, char* selfName, std::size_t selfNameSize)
{
    // Collect one exited child (a program we launched) so that it does not
    // stay in /proc as a zombie under the watched name.
    waitpid(-1, nullptr, WNOHANG);

    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        std::fputs("[Watchdog]: Fatal error: Could not open /proc!\n", stderr);
        std::exit(1);
    }
    const std::int64_t self = getpid();
    table.clear();

    while (const dirent* item = readdir(proc)) {
        if (item->d_name[0] < '0' || item->d_name[0] > '9') {
            continue;
        }
        char path[512];
        std::snprintf(path, sizeof path, "/proc/%s/stat", item->d_name);
        ProcessEntry entry;
        if (!ReadStatFile(path, entry)) {
            continue;
        }
        table.emplace(entry.pid, entry);
        if (entry.pid == self && selfName != nullptr && selfNameSize > 0) {
            std::strncpy(selfName, entry.name, selfNameSize - 1);
        }
    }
    closedir(proc);
    return self;
}

std::int64_t FindProcess(const char* name, FindMode mode)
{
    char ownName[64] = {};
    ProcessTable table;
    const std::int64_t self = ReadProcessTable(table, ownName, sizeof ownName);
    const char* target = name != nullptr ? name : ownName;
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
