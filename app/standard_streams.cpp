#include "app/standard_streams.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>

#include "app/record.h"

namespace {

// Writes to standard error. A socket (a journal's stream, say) gets what it
// takes at once, and the rest is dropped: it cannot be opened anew with a
// non-blocking flag of our own, and the flag set on the socket itself would
// hold for every process that shares it, the launched program among them, so
// each send asks instead. Anything else is written to as it stands.
// The number of bytes written, or -1.
ssize_t WriteWithoutWaiting(const char* bytes, std::size_t size)
{
    const ssize_t sent = send(STDERR_FILENO, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0 || errno != ENOTSOCK) {
        return sent;
    }
    return write(STDERR_FILENO, bytes, size);
}

// A write to a regular file that took only part of a line (the disk or the
// quota ran full) put that part at the file's end, where the offset now
// stands: cutting the file back to where the part began leaves the last
// line whole. Should another writer have appended behind the part since,
// its line went behind a fragment and goes with it, whole. When the file
// cannot be cut, a newline ends the fragment, so that the next line at
// least starts a line of its own.
void UndoShortWrite(int fd, std::size_t written)
{
    struct stat info {};
    if (written == 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return;
    }
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(written) &&
        ftruncate(fd, end - static_cast<off_t>(written)) == 0) {
        return;
    }
    (void)!write(fd, "\n", 1);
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
        // What the framework quotes (a path, say) is escaped like the rest
        // of what the watchdog says: the message is escaped whole, its own
        // words having nothing to escape.
        const wxCharBuffer prepared = PrepareForOutput(message);
        std::string text(prepared.data(), prepared.length());
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        WriteErrorLine(Escaped(text));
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

void WriteWholeLine(int fd, const std::string& line)
{
    const ssize_t wrote = fd == STDERR_FILENO ? WriteWithoutWaiting(line.data(), line.size())
                                              : write(fd, line.data(), line.size());
    if (wrote > 0 && static_cast<std::size_t>(wrote) < line.size()) {
        UndoShortWrite(fd, static_cast<std::size_t>(wrote));
    }
}

void WriteErrorLine(const std::string& text)
{
    static const std::string mark = "[cut]";
    if (text.size() < kLineLimit) {
        WriteWholeLine(STDERR_FILENO, text + "\n");
        return;
    }
    // Cut at the start of a character, never inside one.
    std::size_t end = kLineLimit - 1 - mark.size();
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
        --end;
    }
    WriteWholeLine(STDERR_FILENO, text.substr(0, end) + mark + "\n");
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
