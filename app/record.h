// The record: one line for every action of the watchdog, on the file the
// user names in WDOG_LOG, so that one can tell afterwards when, why and how
// often the program was killed and launched. Without WDOG_LOG nothing is
// written.
#ifndef WDOG_APP_RECORD_H
#define WDOG_APP_RECORD_H

#include <ctime>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Text as the watchdog shows it, in the record and in every message on
// standard error: valid UTF-8 as it is, but each byte of what a terminal or
// a reader could take for the end of a line or a command written \xHH: a
// control character (C0, DEL and C1, U+0080 to U+009F), the line and
// paragraph separators U+2028 and U+2029, and a byte that is not part of a
// well-formed UTF-8 character. A backslash is written \\, so that \x always
// begins an escape.
std::string Escaped(const std::string& text);

// A value as the record writes it: escaped as above; in double quotes, with
// \" inside, when it is empty or holds a blank, a double quote, a backslash
// or an equals sign. A backslash outside quotes always begins an escape.
std::string RecordValue(const std::string& value);

// A moment of the wall clock as RFC 3339 in UTC with milliseconds:
// 2026-12-17T08:01:02.345Z.
std::string RecordTime(const timespec& moment);

// What an opening of the record file came to.
struct RecordFile {
    int fd = -1;         // open for appending, or -1
    std::string reason;  // why not, when fd is -1
};

// Opens path for appending without waiting, creating it 0600 when absent.
// The path is walked as the control file's is: a symbolic link of another
// user anywhere on it is not followed. Refuses anything but a regular file
// of this process's user with one link (another name of it would let the
// record be written where that name leads).
RecordFile OpenRecordFile(const std::string& path);

struct RecordField {
    const char* key;
    std::string value;
};

// One line of the record before its time: the event and its fields.
struct RecordEvent {
    const char* event;
    std::vector<RecordField> fields;
};

// The longest line, its newline included: a pipe takes a write of at most
// PIPE_BUF bytes whole or not at all.
constexpr std::size_t kRecordLineLimit = 4096;

// "<time> <event> <key>=<value> ...\n", at most kRecordLineLimit bytes. When
// the values are too long for that, the longest are cut (at a character,
// never inside an escape or a quote) until the line fits, and a last field
// cut=<key>,... names them.
std::string RecordLine(const std::string& time, const RecordEvent& event);

// How a child ended, from its wait status, as record fields:
// status=<n>, or signal=<SIGNAME> with core=yes when a core was dumped.
std::vector<RecordField> ExitFields(int waitStatus);

// The events of supervision, as the world writes them.
//
// "exited pid=<pid> status=<n>" or "exited pid=<pid> signal=<SIGNAME>
// [core=yes] [killed=yes]": an instance the watchdog launched ended;
// killed=yes when it ended by the watchdog's own kill, which a reader looking
// for crashes leaves out.
RecordEvent ExitedEvent(std::int64_t pid, int waitStatus, bool killedByWatchdog);
// "seen pid=<pid> name=<name>": the program was seen for the first time
// since the start or the last launch, which confirms the name.
RecordEvent SeenEvent(std::int64_t pid, const std::string& name);
// "restart reason=<reason> seen=<s>|never beat=<s>": seen=never when nothing
// of the name was seen since the start or the last launch.
RecordEvent RestartEvent(const char* reason, std::optional<std::int64_t> sinceSeenS,
                         std::int64_t sinceBeatS);
// "not-consumed command=<command>": a command the watchdog emptied is still
// the control file's first line (the file could not be emptied); it is not
// obeyed again until the file changes.
RecordEvent NotConsumedEvent(const std::string& command);
// "unseen name=<name> [pid=<pid> bears=<other>]": the sighting limit ran out
// and nothing of the name was seen; pid and bears when an instance the
// watchdog launched still runs, under the name it bears (a script run by its
// interpreter bears the interpreter's: sh, python3).
RecordEvent UnseenEvent(const std::string& name, std::optional<std::int64_t> launchedPid,
                        const std::string& bears);
// "cannot-launch reason=<reason> [<key>=<value> ...]": a check before the
// first launch found that the program cannot run as given.
RecordEvent CannotLaunchEvent(const std::string& reason,
                              const std::vector<RecordField>& details = {});

class Record {
public:
    // destination as WDOG_LOG gives it: empty for no record, "-" for
    // standard error, else a file, which is opened here. One that cannot be
    // opened is reported once on standard error, signed with self, and the
    // record stays off.
    Record(const std::string& destination, const std::string& self);
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record();

    // Writes the event's line, dated now, in one write that never waits: a
    // line is written whole or not at all, and the next line starts a line.
    void Write(const RecordEvent& event) const;
    void Write(const char* event, const std::vector<RecordField>& fields) const
    {
        Write(RecordEvent{event, fields});
    }

private:
    enum class Target { none, standardError, file };
    Target target_ = Target::none;
    int fd_ = -1;
};

#endif
