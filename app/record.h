// The record: one line for every action of the watchdog, on the file the
// user names in WDOG_LOG, so that one can tell afterwards when, why and how
// often the program was killed and launched. Without WDOG_LOG nothing is
// written.
#ifndef WDOG_APP_RECORD_H
#define WDOG_APP_RECORD_H

#include <ctime>

#include <string>
#include <vector>

// A value as the record writes it: as it is when it is a plain word of
// UTF-8; in double quotes, with \" and \\, when it is empty or holds a blank,
// a double quote, a backslash or an equals sign. A byte that is not part of a
// well-formed UTF-8 character, and a control character (a newline would end
// the line), is written \xHH: a backslash is written \\ only in quotes, so
// a backslash outside quotes always begins such an escape.
std::string RecordValue(const std::string& value);

// A moment of the wall clock as RFC 3339 in UTC with milliseconds:
// 2026-12-17T08:01:02.345Z.
std::string RecordTime(const timespec& moment);

// What an opening of the record file came to.
struct RecordFile {
    int fd = -1;         // open for appending, or -1
    std::string reason;  // why not, when fd is -1
};

// Opens path for appending without waiting and without following a
// symbolic link at its last component, creating it 0600 when absent; refuses
// anything but a regular file of this process's user.
RecordFile OpenRecordFile(const std::string& path);

struct RecordField {
    const char* key;
    std::string value;
};

// How a child ended, from its wait status, as record fields:
// status=<n>, or signal=<SIGNAME> with core=yes when a core was dumped.
std::vector<RecordField> ExitFields(int waitStatus);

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

    // Writes "<time> <event> <key>=<value> ..." in one write that never
    // waits; a line that cannot be written whole is dropped.
    void Write(const char* event, const std::vector<RecordField>& fields) const;

private:
    enum class Target { none, standardError, file };
    Target target_ = Target::none;
    int fd_ = -1;
};

#endif
