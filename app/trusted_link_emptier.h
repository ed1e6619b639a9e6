// A walk along a path that follows no other user's symbolic link and opens
// nothing that could block, and the emptying of the control file by it.
#ifndef WDOG_APP_TRUSTED_LINK_EMPTIER_H
#define WDOG_APP_TRUSTED_LINK_EMPTIER_H

#include <unistd.h>

#include <string>
#include <utility>

// A descriptor, closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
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

// Where a walk along a path ended: the directory that holds the path's last
// name (opened O_PATH) and that name, which is absent or anything but a
// symbolic link when it was looked at; or, with the directory closed, why
// the walk could not get there.
struct PathEnd {
    Descriptor directory;
    std::string name;
    std::string reason;
};

// Walks the path one name at a time, so that every symbolic link on it, at
// its end, in the middle or inside another link's target, is seen before it
// is followed, and follows a link only when it belongs to this process's
// user or to root: another user's link anywhere on the path would let that
// user choose the file the caller opens with its rights. Nothing is opened
// but names (O_PATH), so no FIFO blocks and no device wakes.
PathEnd WalkTrustedPath(const std::string& path);

// Empties the control file when it is a regular file, and creates it (mode
// 0666 less the umask) when it is absent; leaves anything else alone. The
// path is walked by WalkTrustedPath. Whether it did either: false leaves a
// command in the file, to be said and not obeyed again.
bool EmptyControlFile(const std::string& path);

// Creates the control file, empty, when it is absent, under the same rules;
// a file that exists is left as it is, whatever it holds.
void CreateAbsentControlFile(const std::string& path);

#endif
