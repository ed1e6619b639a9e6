#include "app/record.h"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): SIGRTMIN is POSIX
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>

#include "app/standard_streams.h"
#include "app/trusted_link_emptier.h"

static_assert(kRecordLineLimit == kLineLimit, "a record line is a line of standard error");

namespace {

// The length of the well-formed UTF-8 character at text[at], or 0 when the
// bytes there are none (a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF, a character cut short).
std::size_t Utf8CharacterLength(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t index) {
        return index < text.size() ? static_cast<unsigned char>(text[index]) : 0U;
    };
    const unsigned lead = byte(at);
    std::size_t length = 0;
    unsigned low = 0x80;   // the range of the second byte, which rules out
    unsigned high = 0xBF;  // overlong forms, surrogates and too high points
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (std::size_t index = at + 2; index < at + length; ++index) {
        if (byte(index) < 0x80 || byte(index) > 0xBF) {
            return 0;
        }
    }
    return length;
}

bool NeedsQuotes(const std::string& value)
{
    return value.empty() || value.find_first_of(" \t\"\\=") != std::string::npos;
}

std::string HexEscape(unsigned char byte)
{
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02X", byte);
    return escape;
}

// Whether the well-formed character of length bytes at text[at] is one that
// a terminal or a reader acts on rather than shows: a control character of
// C0, DEL, C1 (U+0080 to U+009F, which a terminal may take for CSI and the
// like, and U+0085 for a line's end), or the line or paragraph separator
// (U+2028, U+2029), at which a reader splitting lines the Unicode way
// splits.
bool IsControl(const std::string& text, std::size_t at, std::size_t length)
{
    const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    switch (length) {
        case 1:
            return byte(at) < 0x20 || byte(at) == 0x7F;
        case 2:
            return byte(at) == 0xC2 && byte(at + 1) <= 0x9F;
        case 3:
            return byte(at) == 0xE2 && byte(at + 1) == 0x80 &&
                   (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9);
        default:
            return false;
    }
}

// Appends the escaped form of the character at text[at] (see Escaped), with
// \" when inQuotes; returns how many bytes of text it took.
std::size_t AppendEscapedCharacter(const std::string& text, std::size_t at, bool inQuotes,
                                   std::string& out)
{
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = Utf8CharacterLength(text, at);
    if (length == 0) {
        out += HexEscape(byte);
        return 1;
    }
    if (IsControl(text, at, length)) {
        for (std::size_t index = at; index < at + length; ++index) {
            out += HexEscape(static_cast<unsigned char>(text[index]));
        }
        return length;
    }
    if (byte == '\\' || (inQuotes && byte == '"')) {
        out += '\\';
    }
    out.append(text, at, length);
    return length;
}

// The value as RecordValue writes it in at most limit bytes, quotes included,
// cut after the last whole character that fits.
std::string RecordValueWithin(const std::string& value, std::size_t limit)
{
    const bool quoted = NeedsQuotes(value);
    const std::size_t room = quoted && limit >= 2 ? limit - 2 : limit;
    std::string written;
    std::string character;
    for (std::size_t at = 0; at < value.size();) {
        character.clear();
        const std::size_t took = AppendEscapedCharacter(value, at, quoted, character);
        if (written.size() + character.size() > room) {
            break;
        }
        written += character;
        at += took;
    }
    return quoted ? "\"" + written + "\"" : written;
}

// The signal's name as kill -l gives it, with "SIG" in front.
std::string SignalName(int signal)
{
    if (const char* name = sigabbrev_np(signal)) {
        return std::string("SIG") + name;
    }
    if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
        return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
    }
    return "SIG" + std::to_string(signal);
}

}  // namespace

std::vector<RecordField> ExitFields(int waitStatus)
{
    if (WIFEXITED(waitStatus)) {
        return {{"status", std::to_string(WEXITSTATUS(waitStatus))}};
    }
    std::vector<RecordField> fields{{"signal", SignalName(WTERMSIG(waitStatus))}};
    if (WCOREDUMP(waitStatus)) {
        fields.push_back({"core", "yes"});
    }
    return fields;
}

std::string Escaped(const std::string& text)
{
    std::string written;
    for (std::size_t at = 0; at < text.size();) {
        at += AppendEscapedCharacter(text, at, false, written);
    }
    return written;
}

std::string RecordValue(const std::string& value)
{
    return RecordValueWithin(value, std::string::npos);
}

std::string RecordTime(const timespec& moment)
{
    struct tm utc {};
    gmtime_r(&moment.tv_sec, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long>(moment.tv_nsec / 1'000'000));
    return text;
}

RecordFile OpenRecordFile(const std::string& path)
{
    const PathEnd end = WalkTrustedPath(path);
    if (!end.directory.IsOpen()) {
        return RecordFile{-1, end.reason};
    }
    // O_NONBLOCK: a FIFO planted at the name must not hold the start up (an
    // open without a reader fails at once); O_NOFOLLOW: a link put at the
    // name since the walk looked at it is not followed.
    const int fd = openat(
        end.directory.Get(), end.name.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        return RecordFile{-1, error == ELOOP ? "it is a symbolic link" : std::strerror(error)};
    }
    struct stat info {};
    std::string reason;
    if (fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        reason = "not a regular file";
    } else if (info.st_uid != geteuid()) {
        reason = "it belongs to another user";
    } else if (info.st_nlink != 1) {
        reason = "it has " + std::to_string(info.st_nlink) + " hard links";
    }
    if (!reason.empty()) {
        close(fd);
        return RecordFile{-1, reason};
    }
    return RecordFile{fd, ""};
}

namespace {

// Cuts the longest of the values (as RecordValue wrote them) until they
// take room bytes at most together; which ones it cut. The shortest values
// are kept whole as long as each of the rest can have as much room; the rest
// share what is left equally.
std::vector<bool> CutToFit(const std::vector<RecordField>& fields, std::vector<std::string>& values,
                           std::size_t room)
{
    std::vector<std::size_t> order(values.size());
    for (std::size_t index = 0; index < order.size(); ++index) {
        order[index] = index;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return values[a].size() < values[b].size();
    });
    std::vector<bool> cut(values.size(), false);
    for (std::size_t rank = 0; rank < order.size(); ++rank) {
        const std::size_t index = order[rank];
        const std::size_t share = room / (order.size() - rank);
        if (values[index].size() > share) {
            values[index] = RecordValueWithin(fields[index].value, share);
            cut[index] = true;
        }
        room -= std::min(room, values[index].size());
    }
    return cut;
}

std::string JoinedKeys(const std::vector<RecordField>& fields, const std::vector<bool>& chosen)
{
    std::string keys;
    for (std::size_t index = 0; index < fields.size(); ++index) {
        if (chosen[index]) {
            keys += std::string(keys.empty() ? "" : ",") + fields[index].key;
        }
    }
    return keys;
}

}  // namespace

std::string RecordLine(const std::string& time, const RecordEvent& event)
{
    const std::vector<RecordField>& fields = event.fields;
    std::vector<std::string> values;
    std::size_t fixed = time.size() + 1 + std::strlen(event.event) + 1;  // and the newline
    std::size_t length = fixed;
    for (const RecordField& field : fields) {
        values.push_back(RecordValue(field.value));
        fixed += 2 + std::strlen(field.key);
        length += 2 + std::strlen(field.key) + values.back().size();
    }
    std::string cutMark;
    if (length > kRecordLineLimit) {
        // Room for the values once the rest, and a mark that could name
        // every key, is counted.
        fixed += std::strlen(" cut=") +
                 JoinedKeys(fields, std::vector<bool>(fields.size(), true)).size();
        const std::vector<bool> cut =
            CutToFit(fields, values, kRecordLineLimit > fixed ? kRecordLineLimit - fixed : 0);
        cutMark = " cut=" + JoinedKeys(fields, cut);
    }
    std::string line = time + " " + event.event;
    for (std::size_t index = 0; index < fields.size(); ++index) {
        line += std::string(" ") + fields[index].key + "=" + values[index];
    }
    return line + cutMark + "\n";
}

RecordEvent ExitedEvent(std::int64_t pid, int waitStatus, bool killedByWatchdog)
{
    RecordEvent event{"exited", {{"pid", std::to_string(pid)}}};
    const std::vector<RecordField> how = ExitFields(waitStatus);
    event.fields.insert(event.fields.end(), how.begin(), how.end());
    if (killedByWatchdog) {
        event.fields.push_back({"killed", "yes"});
    }
    return event;
}

RecordEvent SeenEvent(std::int64_t pid, const std::string& name)
{
    return RecordEvent{"seen", {{"pid", std::to_string(pid)}, {"name", name}}};
}

RecordEvent RestartEvent(const char* reason, std::optional<std::int64_t> sinceSeenS,
                         std::int64_t sinceBeatS)
{
    return RecordEvent{"restart",
                       {{"reason", reason},
                        {"seen", sinceSeenS ? std::to_string(*sinceSeenS) : "never"},
                        {"beat", std::to_string(sinceBeatS)}}};
}

RecordEvent NotConsumedEvent(const std::string& command)
{
    return RecordEvent{"not-consumed", {{"command", command}}};
}

RecordEvent UnseenEvent(const std::string& name, std::optional<std::int64_t> launchedPid,
                        const std::string& bears)
{
    RecordEvent event{"unseen", {{"name", name}}};
    if (launchedPid) {
        event.fields.push_back({"pid", std::to_string(*launchedPid)});
        event.fields.push_back({"bears", bears});
    }
    return event;
}

RecordEvent CannotLaunchEvent(const std::string& reason, const std::vector<RecordField>& details)
{
    RecordEvent event{"cannot-launch", {{"reason", reason}}};
    event.fields.insert(event.fields.end(), details.begin(), details.end());
    return event;
}

Record::Record(const std::string& destination, const std::string& self)
{
    if (destination.empty()) {
        return;
    }
    if (destination == "-") {
        target_ = Target::standardError;
        return;
    }
    const RecordFile file = OpenRecordFile(destination);
    if (file.fd < 0) {
        WriteErrorLine(Escaped(self) + ": cannot open the record " + Escaped(destination) + ": " +
                       file.reason);
        return;
    }
    target_ = Target::file;
    fd_ = file.fd;
}

Record::~Record()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

void Record::Write(const RecordEvent& event) const
{
    if (target_ == Target::none) {
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // One write, so that lines of several writers appending to one file
    // never interleave (O_APPEND), and a pipe takes the line whole or not at
    // all; a full disk costs the line, never supervision.
    WriteWholeLine(target_ == Target::file ? fd_ : STDERR_FILENO,
                   RecordLine(RecordTime(now), event));
}
