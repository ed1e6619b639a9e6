#include "app/trusted_link_emptier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <utility>

namespace {

// As many links as the kernel follows in one path before it gives up.
constexpr int kMaxLinksFollowed = 40;

bool IsRegularFile(int fd)
{
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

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
    // Whether a regular file found at the end is emptied or left alone.
    bool emptyExisting = true;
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
// trusted link, or at the last name creates the file or (when the walk is
// to) empties it. False when the walk ends here.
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
        if (walk.emptyExisting && S_ISREG(info.st_mode)) {
            TruncateRegularFile(walk.directory.Get(), name);
        }
        return false;
    }
    walk.directory = std::move(node);
    return true;
}

// The path is walked one name at a time, so that every link on it, whether
// at its end, in the middle or inside another link's target, is seen and
// checked before it is followed: a link of another user anywhere would let
// that user choose the file that is emptied.
void WalkToControlFile(const std::string& path, bool emptyExisting)
{
    Walk walk{OpenDirectoryOf(path), PathNames(path), emptyExisting};
    while (walk.directory.IsOpen() && !walk.names.empty() && Step(walk)) {
    }
}

}  // namespace

void EmptyControlFile(const std::string& path)
{
    WalkToControlFile(path, true);
}

void CreateAbsentControlFile(const std::string& path)
{
    WalkToControlFile(path, false);
}
