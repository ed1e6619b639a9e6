#include "app/standard_streams.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>

namespace {

// Writes to standard error. A socket (a journal's stream, say) gets what it
// takes at once, and the rest is dropped: it cannot be opened anew with a
// non-blocking flag of our own, and the flag set on the socket itself would
// hold for every process that shares it, the launched program among them, so
// each send asks instead. Anything else is written to as it stands.
void WriteWithoutWaiting(const char* bytes, std::size_t size)
{
    if (send(STDERR_FILENO, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno != ENOTSOCK) {
        return;
    }
    (void)!write(STDERR_FILENO, bytes, size);
}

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
// cannot be had: a pipe with no reader left (which does not block anyway),
// or one of another user's (the open checks the permissions of the pipe or
// terminal, which the descriptor we were given does not).
int OpenNonBlockingCopy(int fd)
{
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

// The framework's standard error target, whose messages it formats and
// encodes as ever, written without waiting: the target's own write goes
// through the C library's stream, which waits on a full socket.
class NonBlockingLog final : public wxLogStderr {
protected:
    void DoLogText(const wxString& message) override
    {
        const wxCharBuffer text = PrepareForOutput(message);
        WriteWithoutWaiting(text.data(), text.length());
    }
};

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
    WriteWithoutWaiting(line.data(), line.size());
}

NonBlockingStandardError::NonBlockingStandardError()
    : log_(std::make_unique<NonBlockingLog>()), previousLog_(wxLog::SetActiveTarget(log_.get()))
{
    if (!CanMakeAWriterWait(STDERR_FILENO)) {
        return;
    }
    // When no description of our own can be had (the open fails with EACCES
    // on another user's pipe or terminal), descriptor 2 goes to /dev/null:
    // every message is dropped rather than written where it could wait.
    int own = OpenNonBlockingCopy(STDERR_FILENO);
    if (own < 0) {
        own = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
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
    wxLog::SetActiveTarget(previousLog_);
    if (given_ >= 0) {
        dup2(given_, STDERR_FILENO);
        close(given_);
    }
}
