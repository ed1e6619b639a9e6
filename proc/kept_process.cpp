#include "proc/kept_process.h"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill is POSIX, not in <csignal>
#include <unistd.h>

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

// Reads the stat line of <root>/<pid>/stat. False when the process has
// gone (or its line is not one).
bool ReadStatFacts(const char* root, std::int64_t pid, const char* name, StatFacts& facts)
{
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%lld/stat", root, static_cast<long long>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A pid, " (", a name of at most 64 bytes and 50 numbers fit well within this.
    char line[1024];
    const ssize_t got = read(fd, line, sizeof line - 1);
    close(fd);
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

// Keeps the process pid of name that a full read found, when it is still a
// sighting when its stat line is read again: in between it may have ended.
void Keep(const kept_process_detail::KeptLookup& lookup, std::int64_t pid, const char* name,
          KeptProcess& kept)
{
    std::uint64_t startTime = 0;
    if (kept_process_detail::IsSighting(lookup, pid, name, startTime)) {
        kept.pid = pid;
        kept.startTime = startTime;
    }
}

std::int64_t FullReadLive(const char* /*root*/, const char* name)
{
    return FindProcess(name, FindMode::find);
}

}  // namespace

bool kept_process_detail::MaySignalLive(const char* /*root*/, std::int64_t pid)
{
    return kill(static_cast<pid_t>(pid), 0) == 0;
}

bool kept_process_detail::IsSighting(const KeptLookup& lookup, std::int64_t pid, const char* name,
                                     std::uint64_t& startTime)
{
    StatFacts facts;
    if (!ReadStatFacts(lookup.root, pid, name, facts) || !facts.bearsName || !facts.running) {
        return false;
    }
    startTime = facts.startTime;
    return lookup.maySignal(lookup.root, pid);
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
        // A pid reused by a later process of the same name shows another
        // start time. The signal check after the read races with such a
        // reuse exactly as the full read's kill(pid, 0) does.
        if (IsSighting(lookup, kept.pid, name, startTime) && startTime == kept.startTime) {
            return kept.pid;
        }
        kept = KeptProcess{};
    }
    // The full read's answer stands; what it found is only kept. Its pid is
    // the lowest of the name and not the caller's, so as long as it runs the
    // caller cannot become the lowest one: only the caller's own threads
    // could give it the name.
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
