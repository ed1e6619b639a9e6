#include "app/control_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/convauto.h>
#include <wx/log.h>
#include <wx/translation.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <utility>

#include "app/narrow.h"

namespace {

// ---- Reading ----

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
// watchdog in this open for ever, and no cycle would run again.
int OpenToRead(const wxString& path)
{
    const std::string name = Narrow(path);
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const long error = errno;
        // The very line that the framework's file class logs when its open
        // fails: what the watchdog has always said about a control file it
        // cannot open.
        wxLogSysError(error, _("can't open file '%s'"), path);
    }
    return fd;
}

bool IsRegularFile(int fd)
{
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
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

// ---- Emptying ----

// As many links as the kernel follows in one path before it gives up.
constexpr int kMaxLinksFollowed = 40;

// A descriptor, closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    // The other one closes what this one held.
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Descriptor()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    [[nodiscard]] int Get() const
    {
        return m_fd;
    }
    [[nodiscard]] bool IsOpen() const
    {
        return m_fd >= 0;
    }

private:
    int m_fd;
};

// The names along a path, in order. A path that ends in '/' names a
// directory; a final "." keeps that, so such a path is never emptied.
std::deque<std::string> PathNames(const std::string& path)
{
    std::deque<std::string> names;
    std::size_t begin = 0;
    while (begin < path.size()) {
        const std::size_t end = std::min(path.find('/', begin), path.size());
        if (end > begin) {
            names.push_back(path.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    if (!path.empty() && path.back() == '/') {
        names.emplace_back(".");
    }
    return names;
}

Descriptor OpenDirectoryOf(const std::string& path)
{
    const bool absolute = !path.empty() && path.front() == '/';
    return Descriptor(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Where a walk along the path stands: the directory reached so far, the names
// still to take in it and below it, and how many links it followed.
struct Walk {
    Descriptor directory;
    std::deque<std::string> names;
    int linksFollowed = 0;
};

// With the kernel's protection of links in sticky directories off, another
// user can plant a link to any file at the path (in /tmp, say) and have the
// watchdog empty that file with the watchdog's rights. Our own links and
// root's are as trustworthy as the path itself.
bool IsTrustedLink(const struct stat& link)
{
    return link.st_uid == geteuid() || link.st_uid == 0;
}

// Puts the link's target in front of the names still to take; false when the
// link must not or cannot be followed. The link is read through the
// descriptor whose owner was checked, so it cannot be swapped in between.
bool FollowLink(int link, const struct stat& info, Walk& walk)
{
    if (!IsTrustedLink(info) || ++walk.linksFollowed > kMaxLinksFollowed) {
        return false;
    }
    char target[PATH_MAX];
    const ssize_t length = readlinkat(link, "", target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        return false;
    }
    const std::string text(target, static_cast<std::size_t>(length));
    if (text.front() == '/') {
        walk.directory = OpenDirectoryOf(text);
    }
    const std::deque<std::string> names = PathNames(text);
    walk.names.insert(walk.names.begin(), names.begin(), names.end());
    return walk.directory.IsOpen();
}

// O_EXCL: whatever appears at the name in the meantime, a link above all, is
// left alone rather than followed.
void CreateEmptyFile(int directory, const std::string& name)
{
    const int fd = openat(directory, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        close(fd);
    }
}

// The name is opened again, to write this time, and may have been replaced
// since it was looked at: O_NOFOLLOW keeps a link from being followed and
// O_NONBLOCK a FIFO from blocking, and only what turns out to be a regular
// file is truncated.
void TruncateRegularFile(int directory, const std::string& name)
{
    const Descriptor file(
        openat(directory, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
    if (file.IsOpen() && IsRegularFile(file.Get())) {
        // A failure leaves the command in place, to be seen again.
        (void)!ftruncate(file.Get(), 0);
    }
}

// Takes the next name of the walk: descends into a directory, follows a
// trusted link, or at the last name empties or creates the file. False when
// the walk ends here.
bool Step(Walk& walk)
{
    const std::string name = walk.names.front();
    walk.names.pop_front();
    const bool last = walk.names.empty();
    // O_PATH opens nothing but the name: no FIFO blocks and no device wakes.
    const int fd = openat(walk.directory.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    Descriptor node(fd);
    struct stat info {};
    if (!node.IsOpen()) {
        if (last && error == ENOENT) {
            CreateEmptyFile(walk.directory.Get(), name);
        }
        return false;
    }
    if (fstat(node.Get(), &info) != 0) {
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        return FollowLink(node.Get(), info, walk);
    }
    if (last) {
        if (S_ISREG(info.st_mode)) {
            TruncateRegularFile(walk.directory.Get(), name);
        }
        return false;
    }
    walk.directory = std::move(node);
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

wxString ReadControlFileFirstLine(const wxString& path)
{
    const int fd = OpenToRead(path);
    if (fd < 0) {
        return {};
    }
    std::string start;
    const bool read = IsRegularFile(fd) && ReadStart(fd, kControlFileLookahead + 1, start);
    close(fd);
    if (!read) {
        return {};
    }
    return FirstLineOfStart(start, start.size() <= kControlFileLookahead);
}

// The path is walked one name at a time, so that every link on it, whether
// at its end, in the middle or inside another link's target, is seen and
// checked before it is followed: a link of another user anywhere would let
// that user choose the file that is emptied.
void EmptyControlFile(const std::string& path)
{
    Walk walk{OpenDirectoryOf(path), PathNames(path)};
    while (walk.directory.IsOpen() && !walk.names.empty() && Step(walk)) {
    }
}
