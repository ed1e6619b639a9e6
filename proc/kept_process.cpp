#include "proc/kept_process.h"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill is POSIX, not in <csignal>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "proc/process_table.h"

namespace {

// Fields of the stat line, counted from 1: the state follows the name, the
// thread count is the 20th, the start time the 22nd.
constexpr int kStateField = 3;
constexpr int kThreadsField = 20;
constexpr int kStartTimeField = 22;

// The most digits taken for a number of the stat line.
constexpr std::size_t kMaxDigits = 20;

// White space as the C locale knows it: a name is cut where a word of the
// stat line would end, as the table stores it.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether the name between the parentheses of a stat line (text to end)
// equals name in the form the table stores names: its first word, cut at
// its first ')'.
bool StoredNameEquals(const char* text, const char* end, const char* name)
{
    while (text < end && IsBlank(*text)) {
        ++text;
    }
    const char* stop = text;
    while (stop < end && !IsBlank(*stop) && *stop != ')') {
        ++stop;
    }
    const auto length = static_cast<std::size_t>(stop - text);
    return std::strlen(name) == length && std::memcmp(text, name, length) == 0;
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

std::uint64_t LeadingNumber(const char* text)
{
    std::uint64_t number = 0;
    for (std::size_t at = 0;
         text != nullptr && at < kMaxDigits && text[at] >= '0' && text[at] <= '9'; ++at) {
        number = number * 10 + static_cast<std::uint64_t>(text[at] - '0');
    }
    return number;
}

// What one stat line shows of a process.
struct StatFacts {
    bool bearsName = false;
    bool running = false;
    std::uint64_t startTime = 0;
};

// Reads the stat line from the start of an open stat file; the kernel makes
// it afresh for each read from offset 0. False when the process has gone:
// the kernel then refuses the read (ESRCH), even once its pid is reused.
bool ReadStatFacts(int stat, const char* name, StatFacts& facts)
{
    // A pid, " (", a name of at most 64 bytes and 50 numbers fit well within this.
    char line[1024];
    const ssize_t got = pread(stat, line, sizeof line - 1, 0);
    if (got <= 0) {
        return false;
    }
    line[got] = '\0';
    // The name may itself hold ") ", so the fields after it start behind
    // the last ')' of the line.
    const char* open = std::strchr(line, '(');
    const char* close = std::strrchr(line, ')');
    if (open == nullptr || close == nullptr || close < open) {
        return false;
    }
    facts.bearsName = StoredNameEquals(open + 1, close + 1, name);

    // The zombie rule is the table's own, so that both reads judge alike.
    ProcessEntry probe;
    const char* state = close[1] == ' ' ? close + 2 : nullptr;
    probe.state = state != nullptr ? *state : '\0';
    probe.threads =
        static_cast<std::int64_t>(LeadingNumber(SkipFields(state, kThreadsField - kStateField)));
    facts.running = probe.IsRunning();
    facts.startTime = LeadingNumber(SkipFields(state, kStartTimeField - kStateField));
    return true;
}

// Opens <root>/<pid> as a directory; -1 when the process has gone.
int OpenProcessDirectory(const char* root, std::int64_t pid)
{
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%lld", root, static_cast<long long>(pid));
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Keeps the process pid of name that a full read found, when it is still a
// sighting once its directory is open: between the read and the open it
// may have ended, or its pid been reused.
void Keep(const kept_process_detail::KeptLookup& lookup, std::int64_t pid, const char* name,
          KeptProcess& kept)
{
    KeptProcess opened;
    opened.pid = pid;
    opened.directory = OpenProcessDirectory(lookup.root, pid);
    if (opened.directory >= 0) {
        opened.stat = openat(opened.directory, "stat", O_RDONLY | O_CLOEXEC);
    }
    std::uint64_t startTime = 0;
    if (opened.stat < 0 ||
        !kept_process_detail::IsSighting(opened, name, lookup.maySignal, startTime)) {
        ForgetKept(opened);
        return;
    }
    opened.startTime = startTime;
    kept = opened;
}

std::int64_t FullReadLive(const char* /*root*/, const char* name)
{
    return FindProcess(name, FindMode::find);
}

}  // namespace

bool kept_process_detail::MaySignalLive(int directory, std::int64_t pid)
{
    if (syscall(SYS_pidfd_send_signal, directory, 0, nullptr, 0) == 0) {
        return true;
    }
    // Kernels before 5.1 lack the call. The stat line just read through the
    // directory showed the process, so its pid is still its own.
    return errno == ENOSYS && kill(static_cast<pid_t>(pid), 0) == 0;
}

bool kept_process_detail::IsSighting(const KeptProcess& kept, const char* name, MaySignal maySignal,
                                     std::uint64_t& startTime)
{
    StatFacts facts;
    if (!ReadStatFacts(kept.stat, name, facts) || !facts.bearsName || !facts.running) {
        return false;
    }
    startTime = facts.startTime;
    return maySignal(kept.directory, kept.pid);
}

std::int64_t kept_process_detail::FindKeptAt(const KeptLookup& lookup, const char* name,
                                             KeptProcess& kept)
{
    if (name == nullptr) {
        // The caller's own name: nothing to keep.
        return lookup.fullRead(lookup.root, name);
    }
    if (kept.pid != 0) {
        std::uint64_t startTime = 0;
        // The start time tells a process from a later one under the same
        // pid, should the directory ever show one.
        if (IsSighting(kept, name, lookup.maySignal, startTime) && startTime == kept.startTime) {
            return kept.pid;
        }
        ForgetKept(kept);
    }
    // The full read's answer stands; what it found is only kept. Its pid is
    // the lowest of the name and not the caller's, so as long as it runs the
    // caller (whose name never changes) cannot become the lowest one.
    const std::int64_t found = lookup.fullRead(lookup.root, name);
    if (found != 0) {
        Keep(lookup, found, name, kept);
    }
    return found;
}

std::int64_t FindWatchedKept(const char* name, KeptProcess& kept)
{
    const kept_process_detail::KeptLookup live{"/proc", FullReadLive,
                                               kept_process_detail::MaySignalLive};
    return kept_process_detail::FindKeptAt(live, name, kept);
}

void ForgetKept(KeptProcess& kept)
{
    if (kept.stat >= 0) {
        close(kept.stat);
    }
    if (kept.directory >= 0) {
        close(kept.directory);
    }
    kept = KeptProcess{};
}
