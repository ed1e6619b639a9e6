#include "app/record.h"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): SIGRTMIN is POSIX
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/standard_streams.h"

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

std::string RecordValue(const std::string& value)
{
    const bool quoted = NeedsQuotes(value);
    std::string written = quoted ? "\"" : "";
    for (std::size_t at = 0; at < value.size();) {
        const auto byte = static_cast<unsigned char>(value[at]);
        const std::size_t length = Utf8CharacterLength(value, at);
        if (length == 0 || byte < 0x20 || byte == 0x7F) {
            written += HexEscape(byte);
            ++at;
            continue;
        }
        if (byte == '"' || byte == '\\') {
            written += '\\';
        }
        written.append(value, at, length);
        at += length;
    }
    return quoted ? written + "\"" : written;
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
    // O_NONBLOCK: a FIFO planted at the path must not hold the start up (an
    // open without a reader fails at once); O_NOFOLLOW: a link planted at
    // the path must not make us append to a file it points to.
    const int fd = open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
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
    }
    if (!reason.empty()) {
        close(fd);
        return RecordFile{-1, reason};
    }
    return RecordFile{fd, ""};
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
        WriteErrorLine(self + ": cannot open the record " + destination + ": " + file.reason);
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

void Record::Write(const char* event, const std::vector<RecordField>& fields) const
{
    if (target_ == Target::none) {
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::string line = RecordTime(now) + " " + event;
    for (const RecordField& field : fields) {
        line += std::string(" ") + field.key + "=" + RecordValue(field.value);
    }
    if (target_ == Target::standardError) {
        WriteErrorLine(line);
        return;
    }
    // One write, so that lines of several writers appending to one file
    // never interleave (O_APPEND); a full disk costs the line, never
    // supervision.
    line += "\n";
    (void)!write(fd_, line.data(), line.size());
}
