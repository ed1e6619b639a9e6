// The watchdog's standard streams: valid from the start, and its own
// messages never a reason for supervision to wait.
#ifndef WDOG_APP_STANDARD_STREAMS_H
#define WDOG_APP_STANDARD_STREAMS_H

#include <cstddef>
#include <memory>
#include <string>

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, as
// daemons do: else the next file opened (the lock) would take that number,
// and the program launched later would get it as a standard stream.
void OpenClosedStandardStreams();

// Writes text and a newline to standard error in one write; a message that
// cannot be written is dropped. A socket never makes it wait: what it does
// not take at once is dropped (see NonBlockingStandardError for the rest).
// What the text quotes is the caller's to escape (Escaped, app/record.h); a
// text longer than a line may be (kLineLimit) is cut, and ends in "[cut]".
void WriteErrorLine(const std::string& text);

// The longest line written, its newline included: a pipe takes a write of at
// most PIPE_BUF bytes whole or not at all.
constexpr std::size_t kLineLimit = 4096;

// Writes line (its newline included, at most kLineLimit bytes) to fd, or to
// standard error when fd is 2, in one write that is whole or undone: of a
// regular file (a full disk, a quota) what a short write put there is cut
// off again, so that the next line starts a line; a pipe takes it whole or
// not at all.
void WriteWholeLine(int fd, const std::string& line);

class NonBlockingLog;
class wxLog;

// For its lifetime, nothing written to standard error waits; a message that
// would have to wait for a reader is dropped instead (the framework's as well
// as ours). On a pipe or terminal, descriptor 2 is a description of the
// watchdog's own on it, opened non-blocking; the stream as it was given stays
// open for the launched program, which must not find its standard error
// non-blocking. When no such description can be had (another user's pipe
// or terminal, which we may not open), descriptor 2 is /dev/null instead:
// every message is dropped, none can make us wait. A socket cannot be opened
// anew: it is written to with a non-blocking send, the framework's log
// messages included. Regular files never make a writer wait.
class NonBlockingStandardError {
public:
    NonBlockingStandardError();
    NonBlockingStandardError(const NonBlockingStandardError&) = delete;
    NonBlockingStandardError& operator=(const NonBlockingStandardError&) = delete;
    ~NonBlockingStandardError();

    // The descriptor the launched program is to get as its standard error.
    [[nodiscard]] int ForProgram() const
    {
        return given_ >= 0 ? given_ : 2;
    }

private:
    int given_ = -1;  // a copy of descriptor 2 as it was, while replaced
    std::unique_ptr<NonBlockingLog> log_;
    wxLog* previousLog_ = nullptr;
};

#endif
