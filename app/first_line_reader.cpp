#include "app/first_line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/convauto.h>
#include <wx/log.h>
#include <wx/translation.h>

#include <algorithm>
#include <cerrno>

#include "app/narrow.h"

namespace {

// The layout of the encoding a byte-order mark names: the mark's length, the
// width of a code unit and its byte order.
struct CodeUnits {
    std::size_t markLength;
    std::size_t width;
    bool bigEndian;
};

CodeUnits CodeUnitsOf(wxBOM mark)
{
    switch (mark) {
        case wxBOM_UTF32BE:
            return {4, 4, true};
        case wxBOM_UTF32LE:
            return {4, 4, false};
        case wxBOM_UTF16BE:
            return {2, 2, true};
        case wxBOM_UTF16LE:
            return {2, 2, false};
        case wxBOM_UTF8:
            return {3, 1, false};
        default:  // UTF-8 without a mark, or the single-byte fallback
            return {0, 1, false};
    }
}

unsigned long CodeUnitAt(const std::string& bytes, std::size_t at, const CodeUnits& units)
{
    unsigned long value = 0;
    for (std::size_t i = 0; i < units.width; ++i) {
        const std::size_t byte = units.bigEndian ? at + i : at + units.width - 1 - i;
        value = (value << 8U) | static_cast<unsigned char>(bytes[byte]);
    }
    return value;
}

// The file's start through the end of its first line, byte-order mark
// included; empty when no line end lies within the look-ahead. Line ends are
// sought in whole code units, so that the line is cut between characters:
// no code unit of another character equals a line end in UTF-16 or UTF-32,
// and in UTF-8 and the single-byte fallback the bytes '\n' and '\r' are
// always characters of their own.
std::string ThroughFirstLineEnd(const std::string& start)
{
    const std::size_t limit = std::min(start.size(), kControlFileLookahead);
    const CodeUnits units = CodeUnitsOf(wxConvAuto::DetectBOM(start.data(), limit));
    for (std::size_t at = units.markLength; at + units.width <= limit; at += units.width) {
        const unsigned long unit = CodeUnitAt(start, at, units);
        if (unit == '\n' || unit == '\r') {
            return start.substr(0, at + units.width);
        }
    }
    return {};
}

// Opens without blocking: a FIFO that nobody writes would otherwise hold the
// watchdog in this open for ever, and no cycle would run again. Returns the
// descriptor, or -1 with the open's errno in error.
int OpenToRead(const std::string& path, int& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
    return fd;
}

// A regular file is read. So is a directory, only for its read to fail as in
// the framework's text file class and be reported alike.
bool IsToBeRead(int fd)
{
    struct stat info {};
    return fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
}

// Up to limit bytes from the file's start, fewer only at its end; false on a
// read error.
bool ReadStart(int fd, std::size_t limit, std::string& start)
{
    start.assign(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t count = read(fd, &start[got], limit - got);
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        got += static_cast<std::size_t>(count);
    }
    start.resize(got);
    return true;
}

}  // namespace

wxString FirstLineOfStart(const std::string& start, bool wholeFile)
{
    const std::string text = wholeFile ? start : ThroughFirstLineEnd(start);
    // A fresh converter, as the text file class takes one per file: it
    // settles on its encoding at its first use.
    const wxString decoded(text.data(), wxConvAuto(), text.size());
    return decoded.substr(0, decoded.find_first_of(wxS("\r\n")));
}

ControlFileStart ReadControlFileStart(const std::string& path)
{
    ControlFileStart start;
    const int fd = OpenToRead(path, start.openError);
    if (fd < 0) {
        start.outcome = ControlFileStart::Outcome::openFailed;
        return start;
    }
    if (IsToBeRead(fd)) {
        start.outcome = ReadStart(fd, kControlFileLookahead + 1, start.bytes)
                            ? ControlFileStart::Outcome::read
                            : ControlFileStart::Outcome::readFailed;
    }
    close(fd);
    return start;
}

wxString FirstLineOf(const ControlFileStart& start, const wxString& path)
{
    switch (start.outcome) {
        case ControlFileStart::Outcome::read:
            return FirstLineOfStart(start.bytes, start.bytes.size() <= kControlFileLookahead);
        case ControlFileStart::Outcome::openFailed:
            // The very line that the framework's file class logs when its
            // open fails: what the watchdog has always said about a control
            // file it cannot open.
            wxLogSysError(start.openError, _("can't open file '%s'"), path);
            break;
        case ControlFileStart::Outcome::readFailed:
            // The line that the framework's file class logs when it cannot
            // read a file it opened: what the watchdog has always said, once
            // a cycle, about a control file that is a directory.
            wxLogError(_("Failed to read text file \"%s\"."), path);
            break;
        case ControlFileStart::Outcome::notRead:
            break;
    }
    return {};
}

wxString ReadControlFileFirstLine(const wxString& path)
{
    return FirstLineOf(ReadControlFileStart(Narrow(path)), path);
}
