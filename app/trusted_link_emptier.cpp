#include "app/trusted_link_emptier.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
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

// The names along a path, in order. A path that ends in '/' names a
// directory; a final "." keeps that, so such a path never names a file.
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
// still to take in it and below it, how many links it followed, and why it
// stopped, once it has.
struct Walk {
    Descriptor directory;
    std::deque<std::string> names;
    int linksFollowed = 0;
    std::string reason;
};

// With the kernel's protection of links in sticky directories off (its own
// default), another user can plant a link to any file at the path (in /tmp,
// say) and have the watchdog open that file with the watchdog's rights. Our
// own links and root's are as trustworthy as the path itself.
bool IsTrustedLink(const struct stat& link)
{
    return link.st_uid == geteuid() || link.st_uid == 0;
}

// Puts the link's target in front of the names still to take; false, with
// the reason, when the link must not or cannot be followed. The link is read
// through the descriptor whose owner was checked, so it cannot be swapped in
// between.
bool FollowLink(int link, const struct stat& info, bool last, Walk& walk)
{
    if (!IsTrustedLink(info)) {
        walk.reason = last ? "it is a symbolic link of another user"
                           : "its path goes through a symbolic link of another user";
        return false;
    }
    if (++walk.linksFollowed > kMaxLinksFollowed) {
        walk.reason = std::strerror(ELOOP);
        return false;
    }
    char target[PATH_MAX];
    const ssize_t length = readlinkat(link, "", target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        walk.reason = std::strerror(length < 0 ? errno : ENAMETOOLONG);
        return false;
    }
    const std::string text(target, static_cast<std::size_t>(length));
    if (text.front() == '/') {
        walk.directory = OpenDirectoryOf(text);
        if (!walk.directory.IsOpen()) {
            walk.reason = std::strerror(errno);
            return false;
        }
    }
    const std::deque<std::string> names = PathNames(text);
    walk.names.insert(walk.names.begin(), names.begin(), names.end());
    return true;
}

// Takes the next name of the walk: descends into a directory or follows a
// trusted link. False when the walk ends here: at the last name, when it is
// no link (it is left to the caller, unopened), or on the way, with the
// reason.
bool Step(Walk& walk, std::string& lastName)
{
    const std::string name = walk.names.front();
    walk.names.pop_front();
    const bool last = walk.names.empty();
    // O_PATH opens nothing but the name: no FIFO blocks and no device wakes.
    Descriptor node(openat(walk.directory.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    const int error = errno;
    struct stat info {};
    if (!node.IsOpen() && last && error == ENOENT) {
        lastName = name;
        return false;
    }
    if (!node.IsOpen() || fstat(node.Get(), &info) != 0) {
        walk.reason = std::strerror(node.IsOpen() ? errno : error);
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        return FollowLink(node.Get(), info, last, walk);
    }
    if (last) {
        lastName = name;
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        walk.reason = std::strerror(ENOTDIR);
        return false;
    }
    walk.directory = std::move(node);
    return true;
}

// O_EXCL: whatever appears at the name in the meantime, a link above all, is
// left alone rather than followed. Whether the file was created.
bool CreateEmptyFile(int directory, const std::string& name)
{
    const int fd = openat(directory, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// The name is opened again, to write this time, and may have been replaced
// since it was looked at: O_NOFOLLOW keeps a link from being followed and
// O_NONBLOCK a FIFO from blocking, and only what turns out to be a regular
// file is truncated. Whether it was.
bool TruncateRegularFile(int directory, const std::string& name)
{
    const Descriptor file(
        openat(directory, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
    return file.IsOpen() && IsRegularFile(file.Get()) && ftruncate(file.Get(), 0) == 0;
}

// Whether the walk left an empty file at the end: created, or (when the walk
// is to) emptied.
bool WalkToControlFile(const std::string& path, bool emptyExisting)
{
    const PathEnd end = WalkTrustedPath(path);
    if (!end.directory.IsOpen()) {
        return false;
    }
    struct stat info {};
    if (fstatat(end.directory.Get(), end.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT && CreateEmptyFile(end.directory.Get(), end.name);
    }
    return emptyExisting && S_ISREG(info.st_mode) &&
           TruncateRegularFile(end.directory.Get(), end.name);
}

}  // namespace

PathEnd WalkTrustedPath(const std::string& path)
{
    Walk walk{OpenDirectoryOf(path), PathNames(path), 0, ""};
    if (!walk.directory.IsOpen()) {
        return PathEnd{Descriptor(), "", std::strerror(errno)};
    }
    if (walk.names.empty()) {
        return PathEnd{Descriptor(), "", std::strerror(path.empty() ? ENOENT : EISDIR)};
    }
    std::string lastName;
    while (!walk.names.empty() && Step(walk, lastName)) {
    }
    if (lastName.empty()) {
        // A link whose target is "/" leaves no name to take.
        return PathEnd{Descriptor(), "", walk.reason.empty() ? std::strerror(EISDIR) : walk.reason};
    }
    return PathEnd{std::move(walk.directory), lastName, ""};
}

bool EmptyControlFile(const std::string& path)
{
    return WalkToControlFile(path, true);
}

void CreateAbsentControlFile(const std::string& path)
{
    WalkToControlFile(path, false);
}
