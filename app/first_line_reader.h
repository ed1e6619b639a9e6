// The control file's first line, as the watchdog reads it: a look at no more
// than its first few KiB, decoded by its byte-order mark, through an open
// that never blocks, whatever kind of file the path names.
#ifndef WDOG_APP_FIRST_LINE_READER_H
#define WDOG_APP_FIRST_LINE_READER_H

#include <wx/string.h>

#include <cstddef>
#include <string>

// How much of the control file's start is looked at for its first line. The
// file is a natural place for a log (any change is a heartbeat), so it may be
// huge; only a first line that ends within these bytes, or a file no longer
// than this, can hold a command.
constexpr std::size_t kControlFileLookahead = 4096;

// The first line of a file, decoded as the framework's text file class with
// its automatic converter decodes a whole file (byte-order mark, else UTF-8,
// else the fallback encoding) and cut at its first "\n", "\r\n" or "\r".
// `start` is the file's beginning; `wholeFile` says that it is all of the
// file. When it is not, only a line that ends within the first
// kControlFileLookahead bytes is taken (else the result is empty), and it is
// decoded on its own: a file whose later bytes are malformed would have
// failed to decode as a whole, and a first line with characters beyond ASCII
// may come out in the other of UTF-8 and the fallback. Neither can be a
// command.
wxString FirstLineOfStart(const std::string& start, bool wholeFile);

// What a look at the control file's start found, in plain values: made by
// system calls alone, it may be taken on any thread, and turned into the
// first line (and its messages) on the main one.
struct ControlFileStart {
    enum class Outcome {
        read,        // bytes holds the file's start
        openFailed,  // openError says why
        readFailed,  // it opened but could not be read (a directory)
        notRead,     // neither a regular file nor a directory: not read
    };
    Outcome outcome = Outcome::notRead;
    int openError = 0;
    // At most kControlFileLookahead + 1 bytes (the one more tells whether
    // the file ends within the look-ahead).
    std::string bytes;
};

// Looks at the start of the file at path (a narrow path, as the system calls
// take it). Only a regular file is read; a directory is opened, for its read
// to fail as in the framework's text file class; anything else (a FIFO, a
// device) could make a read wait or never end, and is not read. No open
// blocks.
ControlFileStart ReadControlFileStart(const std::string& path);

// The first line that the look found, as FirstLineOfStart gives it; empty
// when nothing was read. An open that failed, and a read that failed, are
// reported on the log just as the framework's text file class reports them,
// with path as given.
wxString FirstLineOf(const ControlFileStart& start, const wxString& path);

// Both of the above, on the calling thread.
wxString ReadControlFileFirstLine(const wxString& path);

#endif
