#include "app/standard_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// A pipe, a FIFO or a terminal: the streams on which a write can wait.
bool CanMakeAWriterWait(int fd)
{
    struct stat info {};
    return fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode));
}

// Opening the pipe or terminal again through /proc gives a description of
// our own, whose non-blocking flag no other process shares. -1 when it
// cannot be had (a pipe with no reader left, which does not block anyway).
int OpenNonBlockingCopy(int fd)
{
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

void OpenClosedStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (IsOpen(fd)) {
            continue;
        }
        // The lowest free number is the closed one.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            close(null);
        }
    }
}

void WriteErrorLine(const std::string& text)
{
    const std::string line = text + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

NonBlockingStandardError::NonBlockingStandardError()
{
    if (!CanMakeAWriterWait(STDERR_FILENO)) {
        return;
    }
    const int own = OpenNonBlockingCopy(STDERR_FILENO);
    if (own < 0) {
        return;
    }
    given_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (given_ >= 0 && dup2(own, STDERR_FILENO) < 0) {
        close(given_);
        given_ = -1;
    }
    close(own);
}

NonBlockingStandardError::~NonBlockingStandardError()
{
    if (given_ >= 0) {
        dup2(given_, STDERR_FILENO);
        close(given_);
    }
}
