// The watchdog's record as the tests read it back: one Line for each line of
// the file, in order.
#ifndef WDOG_TESTS_RECORD_LINES_H
#define WDOG_TESTS_RECORD_LINES_H

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace testing_support {

// One line of the record: "<time> <event> <key>=<value> ...".
struct RecordLine {
    std::string time;
    std::string event;
    std::map<std::string, std::string> fields;

    // The field's value, "" when absent.
    [[nodiscard]] std::string Field(const std::string& key) const
    {
        const auto found = fields.find(key);
        return found == fields.end() ? "" : found->second;
    }
};

// The lines of a record; a line that does not have the shape comes back as
// the event "malformed", with the line as its time.
inline std::vector<RecordLine> ReadRecordLines(const std::string& path)
{
    static const std::regex shape(
        R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) ([a-z]+(?:-[a-z]+)*)((?: [a-z]+=(?:"(?:[^"\\]|\\.)*"|[^ "]+))*)$)");
    static const std::regex field(R"( ([a-z]+)=("(?:[^"\\]|\\.)*"|[^ "]+))");
    std::vector<RecordLine> lines;
    std::istringstream text(ReadFile(path));
    std::string raw;
    while (std::getline(text, raw)) {
        std::smatch parts;
        if (!std::regex_match(raw, parts, shape)) {
            lines.push_back(RecordLine{raw, "malformed", {}});
            continue;
        }
        RecordLine line{parts[1], parts[2], {}};
        const std::string fields = parts[3];
        for (std::sregex_iterator each(fields.begin(), fields.end(), field), end; each != end;
             ++each) {
            line.fields[(*each)[1]] = (*each)[2];
        }
        lines.push_back(line);
    }
    return lines;
}

// The events in order, one word each (with its state, when it has one), for
// a readable failure.
inline std::string RecordEvents(const std::vector<RecordLine>& lines)
{
    std::string events;
    for (const RecordLine& line : lines) {
        const std::string state = line.Field("state");
        events += (events.empty() ? "" : " ") + line.event + (state.empty() ? "" : ":" + state);
    }
    return events;
}

}  // namespace testing_support

#endif
