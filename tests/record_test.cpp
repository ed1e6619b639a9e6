// The record's parts: how a value and a time are written, how a child's end
// is told, and which files the record may be appended to.
#include "app/record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/standard_streams.h"
#include "support/test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(RecordValue, QuotesAndEscapesOnlyWhatAReaderCouldMistake)
{
    const struct {
        std::string value;
        std::string written;
    } cases[] = {
        {"1234", "1234"},
        {"/opt/app/bin/server", "/opt/app/bin/server"},
        {"", "\"\""},
        {"my server", "\"my server\""},
        {"tab\there", "\"tab\\x09here\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir", "\"C:\\\\dir\""},
        // UTF-8 stays as it is; bytes that are not UTF-8 are escaped.
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x90\xB6", "\xF0\x9F\x90\xB6"},
        {"caf\xE9", "caf\\xE9"},
        {"\xC3", "\\xC3"},                             // cut short
        {"\xC0\xAF", "\\xC0\\xAF"},                    // overlong '/'
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
        // A newline would end the line.
        {"two\nlines", "two\\x0Alines"},
        {"bad \xFF", "\"bad \\xFF\""},
        // C1 controls (NEL, CSI) and the line and paragraph separators end
        // a line, or start a command, for some readers.
        {"a\xC2\x85"
         "b",
         "a\\xC2\\x85b"},
        {"\xC2\x9B"
         "31m",
         "\\xC2\\x9B31m"},
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9"},
        {"\x1B[2J", "\\x1B[2J"},
        // Their neighbours are shown: no-break space, the dagger.
        {"\xC2\xA0\xE2\x80\xA0", "\xC2\xA0\xE2\x80\xA0"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.value);
        EXPECT_EQ(RecordValue(each.value), each.written);
    }
}

// Messages show what they quote as the record does, quotes aside: a
// backslash is doubled so that \x always begins an escape.
TEST(Escaped, WritesWhatCouldEndALineOrCommandATerminalAsBytes)
{
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"/opt/my app/bin", "/opt/my app/bin"},
        {"/tmp/rA\n2026-12-17T00:00:00.000Z stopped reason=die",
         "/tmp/rA\\x0A2026-12-17T00:00:00.000Z stopped reason=die"},
        {"#!/usr/bin/\x1B]0;owned\x07", "#!/usr/bin/\\x1B]0;owned\\x07"},
        {"tab\tcr\r", "tab\\x09cr\\x0D"},
        {"C:\\dir \"q\"", "C:\\\\dir \"q\""},
        {"l\xE9gacy \xC2\x85 \xE2\x80\xA9 w\xC3\xB6rd",
         "l\\xE9gacy \\xC2\\x85 \\xE2\\x80\\xA9 w\xC3\xB6rd"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.text);
        EXPECT_EQ(Escaped(each.text), each.shown);
    }
}

TEST(RecordTime, IsRfc3339InUtcWithMilliseconds)
{
    const struct {
        timespec moment;
        const char* written;
    } cases[] = {
        {{1797494462, 345'999'999}, "2026-12-17T08:01:02.345Z"},
        {{0, 0}, "1970-01-01T00:00:00.000Z"},
        {{951868799, 999'000'000}, "2000-02-29T23:59:59.999Z"},
        {{951868800, 1'000'000}, "2000-03-01T00:00:00.001Z"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(RecordTime(each.moment), each.written);
    }
}

// The wait status of a real child that ended in the way end() makes it.
template <typename End>
int StatusOfChildThat(End end)
{
    const pid_t child = fork();
    if (child == 0) {
        end();
        _exit(99);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

std::string Fields(const std::vector<RecordField>& fields)
{
    std::string text;
    for (const RecordField& field : fields) {
        text += std::string(text.empty() ? "" : " ") + field.key + "=" + field.value;
    }
    return text;
}

TEST(ExitFields, TellAStatusOrASignalByItsName)
{
    EXPECT_EQ(Fields(ExitFields(StatusOfChildThat([] { _exit(0); }))), "status=0");
    EXPECT_EQ(Fields(ExitFields(StatusOfChildThat([] { _exit(3); }))), "status=3");
    EXPECT_EQ(Fields(ExitFields(StatusOfChildThat([] { raise(SIGKILL); }))), "signal=SIGKILL");
    EXPECT_EQ(Fields(ExitFields(StatusOfChildThat([] { raise(SIGRTMIN + 2); }))),
              "signal=SIGRTMIN+2");
    // The core file, if any, lands in a directory that goes with the test.
    const TempDir dir;
    const int dumped = StatusOfChildThat([&dir] {
        if (chdir(dir.path().c_str()) != 0) {
            _exit(98);
        }
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &unlimited);
        raise(SIGSEGV);
    });
    if (!WCOREDUMP(dumped)) {
        GTEST_SKIP() << "no core dumps here (core_pattern or limits)";
    }
    EXPECT_EQ(Fields(ExitFields(dumped)), "signal=SIGSEGV core=yes");
}

TEST(OpenRecordFile, CreatesOrAppendsToARegularFileOfTheUsersOwn)
{
    TempDir dir;
    const mode_t previous = umask(0);
    const RecordFile created = OpenRecordFile(dir.File("new"));
    umask(previous);
    ASSERT_GE(created.fd, 0) << created.reason;
    struct stat info {};
    ASSERT_EQ(fstat(created.fd, &info), 0);
    EXPECT_EQ(info.st_mode & 07777U, 0600U);
    EXPECT_NE(fcntl(created.fd, F_GETFD) & FD_CLOEXEC, 0);
    close(created.fd);

    // The user's own links are followed, at the end of the path and in its
    // middle, as the path itself would be.
    WriteFile(dir.File("old"), "line one\n");
    ASSERT_EQ(symlink("old", dir.File("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.path().c_str(), dir.File("here").c_str()), 0);
    const std::string lines[] = {"line two\n", "line three\n", "line four\n"};
    const std::string paths[] = {dir.File("old"), dir.File("link"), dir.File("here/link")};
    for (std::size_t index = 0; index < 3; ++index) {
        const RecordFile appended = OpenRecordFile(paths[index]);
        ASSERT_GE(appended.fd, 0) << paths[index] << ": " << appended.reason;
        ASSERT_EQ(write(appended.fd, lines[index].data(), lines[index].size()),
                  static_cast<ssize_t>(lines[index].size()));
        close(appended.fd);
    }
    EXPECT_EQ(ReadFile(dir.File("old")), "line one\nline two\nline three\nline four\n");
}

// None of these opens waits, and none touches what is there.
TEST(OpenRecordFile, RefusesWhatIsNotARegularFileOfTheUsersOwn)
{
    TempDir dir;
    WriteFile(dir.File("target"), "keep\n");
    ASSERT_EQ(link(dir.File("target").c_str(), dir.File("hard").c_str()), 0);
    ASSERT_EQ(mkdir(dir.File("directory").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        // Another name of a file would let the record go wherever it leads.
        {dir.File("hard"), "it has 2 hard links"},
        {dir.File("directory"), std::strerror(EISDIR)},
        {dir.File("target/record"), std::strerror(ENOTDIR)},
        {dir.File("fifo"), std::strerror(ENXIO)},  // no reader: the open fails at once
        {dir.File("missing/record"), std::strerror(ENOENT)},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const auto& each : cases) {
        SCOPED_TRACE(each.path);
        const RecordFile file = OpenRecordFile(each.path);
        EXPECT_EQ(file.fd, -1);
        EXPECT_EQ(file.reason, each.reason);
    }
    // A FIFO with a reader opens, and is refused all the same.
    const int reader = open(dir.File("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const RecordFile fifo = OpenRecordFile(dir.File("fifo"));
    close(reader);
    EXPECT_EQ(fifo.fd, -1);
    EXPECT_EQ(fifo.reason, "not a regular file");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1);
    EXPECT_EQ(ReadFile(dir.File("target")), "keep\n");
}

TEST(OpenRecordFile, RefusesAnotherUsersFile)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to own a file of another user";
    }
    TempDir dir;
    WriteFile(dir.File("theirs"), "");
    ASSERT_EQ(chown(dir.File("theirs").c_str(), 65534, 65534), 0);
    const RecordFile file = OpenRecordFile(dir.File("theirs"));
    EXPECT_EQ(file.fd, -1);
    EXPECT_EQ(file.reason, "it belongs to another user");
}

// A root watchdog's record named through a link of another user, at the end
// of the path or in its middle, would let that user point it at any file,
// or have root create one anywhere: such a link is not followed, and the
// refusal says why. Root's own links are followed.
TEST(OpenRecordFile, FollowsNoSymbolicLinkOfAnotherUser)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to own a link of another user";
    }
    constexpr uid_t kNobody = 65534;
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string secret = dir.File("secret");
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    WriteFile(secret + "/w.log", "keep\n");
    ASSERT_EQ(mkdir(dir.File("svc").c_str(), 0755), 0);
    const auto plant = [&](const std::string& target, const std::string& at, uid_t owner) {
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
        ASSERT_EQ(lchown(at.c_str(), owner, owner), 0);
    };
    plant(secret, dir.File("svc/logs"), kNobody);
    plant("../secret/w.log", dir.File("svc/w.log"), kNobody);
    plant("svc/logs", dir.File("mine"), 0);  // root's, to nobody's
    plant("secret", dir.File("roots"), 0);
    const std::string through = "its path goes through a symbolic link of another user";
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.File("svc/logs/w.log"), through},
        {dir.File("svc/logs/new.log"), through},
        {dir.File("mine/w.log"), through},
        {dir.File("svc/w.log"), "it is a symbolic link of another user"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.path);
        const RecordFile file = OpenRecordFile(each.path);
        EXPECT_EQ(file.fd, -1);
        EXPECT_EQ(file.reason, each.reason);
    }
    EXPECT_EQ(ReadFile(secret + "/w.log"), "keep\n");
    EXPECT_FALSE(testing_support::FileExists(secret + "/new.log"));

    const RecordFile roots = OpenRecordFile(dir.File("roots/w.log"));
    ASSERT_GE(roots.fd, 0) << roots.reason;
    close(roots.fd);
}

// The date of a line is 24 bytes: 2026-12-17T08:01:02.345Z.
constexpr std::size_t kTimeBytes = 24;

// The line an event makes, after its date.
std::string AfterTime(const RecordEvent& event)
{
    return RecordLine(std::string(kTimeBytes, '0'), event).substr(kTimeBytes);
}

TEST(RecordLine, SaysEachEventWithItsFields)
{
    const struct {
        RecordEvent event;
        std::string line;
    } cases[] = {
        {SeenEvent(812, "my prog"), " seen pid=812 name=\"my prog\"\n"},
        {RestartEvent("gone", std::nullopt, 23), " restart reason=gone seen=never beat=23\n"},
        {RestartEvent("hang", 0, 65), " restart reason=hang seen=0 beat=65\n"},
        {NotConsumedEvent("restart"), " not-consumed command=restart\n"},
        {UnseenEvent("myprog", 1311, "sh"), " unseen name=myprog pid=1311 bears=sh\n"},
        {UnseenEvent("myprog", std::nullopt, ""), " unseen name=myprog\n"},
        {CannotLaunchEvent("not-executable", {{"program", "/opt/p"}}),
         " cannot-launch reason=not-executable program=/opt/p\n"},
        {ExitedEvent(9, 9, true), " exited pid=9 signal=SIGKILL killed=yes\n"},
        {ExitedEvent(9, 9, false), " exited pid=9 signal=SIGKILL\n"},
        {ExitedEvent(9, 3 << 8, false), " exited pid=9 status=3\n"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(AfterTime(each.event), each.line);
    }
}

// A line of at most PIPE_BUF bytes reaches a pipe whole or not at all: a
// longer value is cut at a whole character or escape, the short ones stay
// whole, and a last field names what was cut.
TEST(RecordLine, CutsTheLongestValuesToALineOfAtMost4096Bytes)
{
    const std::string controls(1500, '\x01');  // 6000 bytes escaped
    const std::string blanks(5000, ' ');
    const std::string letters = std::string(3000, 'a');
    std::string accents;
    for (int count = 0; count < 3000; ++count) {
        accents += "\xC3\xA9";
    }
    const struct {
        std::vector<RecordField> fields;
        std::string cut;
    } cases[] = {
        {{{"pid", "7"}, {"program", controls}, {"name", "x"}}, "program"},
        {{{"program", blanks}, {"control", letters}, {"name", "x"}}, "program,control"},
        {{{"program", accents}, {"control", "/c"}}, "program"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.cut);
        const std::string line = RecordLine("2026-12-17T08:01:02.345Z", {"started", each.fields});
        EXPECT_LE(line.size(), 4096U);
        EXPECT_GT(line.size(), 4000U);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        EXPECT_EQ(line.back(), '\n');
        const std::string mark = " cut=" + each.cut + "\n";
        ASSERT_GE(line.size(), mark.size());
        EXPECT_EQ(line.substr(line.size() - mark.size()), mark);
        // Every field is there, each value a beginning of the whole one,
        // ending where a character or an escape ends.
        for (const RecordField& field : each.fields) {
            const std::string whole = RecordValue(field.value);
            const std::string key = std::string(" ") + field.key + "=";
            const std::size_t at = line.find(key);
            ASSERT_NE(at, std::string::npos) << key;
            const std::size_t begin = at + key.size();
            std::string value = line.substr(begin, line.find(' ', begin) - begin);
            if (whole.front() == '"') {
                value = line.substr(begin, line.find('"', begin + 1) + 1 - begin);
                ASSERT_EQ(value.back(), '"');
                value.pop_back();
            }
            EXPECT_EQ(whole.compare(0, value.size(), value), 0) << key;
            if (value.size() < whole.size()) {
                EXPECT_NE(value.back(), '\\');
                EXPECT_TRUE(whole[value.size()] == '\\' || whole[value.size()] == ' ' ||
                            (static_cast<unsigned char>(whole[value.size()]) & 0xC0U) != 0x80U)
                    << key;
            }
        }
    }
}

// Each line of text is a record line, dated, of one of the events written,
// whole; the number of such lines.
std::size_t CountWholeLines(const std::string& text, const std::vector<RecordEvent>& written)
{
    std::size_t count = 0;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find('\n', begin);
        EXPECT_NE(end, std::string::npos) << "a line without its end: " << text.substr(begin);
        if (end == std::string::npos) {
            break;
        }
        const std::string line = text.substr(begin, end + 1 - begin);
        bool known = false;
        for (const RecordEvent& event : written) {
            known = known || (line.size() > kTimeBytes && line[kTimeBytes - 1] == 'Z' &&
                              line.substr(kTimeBytes) == AfterTime(event));
        }
        EXPECT_TRUE(known) << "not a whole line: " << line;
        count += known ? 1 : 0;
        begin = end + 1;
    }
    return count;
}

// A tmpfs of 12 KiB mounted for the test, and unmounted with all it holds.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& path) : path_(path)
    {
        mkdir(path.c_str(), 0700);
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=12k,mode=0700") == 0;
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    ~SmallFileSystem()
    {
        if (mounted_) {
            umount2(path_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const
    {
        return mounted_;
    }

private:
    std::string path_;
    bool mounted_ = false;
};

// Fills the file until the file system takes no more.
void FillUp(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(512, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
}

// On a full file system, a line that fits only in part is taken back: the
// record holds only whole lines, and the line written once there is room
// again starts a line of its own (awk finds the "stopped").
TEST(RecordWrite, LeavesOnlyWholeLinesOnAFullFileSystem)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small file system";
    }
    const TempDir dir;
    const SmallFileSystem small(dir.File("fs"));
    if (!small.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    const std::string path = dir.File("fs/w.log");
    std::vector<RecordEvent> written;
    {
        const Record record(path, "wdog");
        written.push_back({"started", {{"pid", "1"}, {"program", "/opt/p"}}});
        record.Write(written.back());
        FillUp(dir.File("fs/filler"));
        // Lines of several lengths, so that one of them meets the end of
        // the room at any byte.
        for (int index = 0; index < 40; ++index) {
            written.push_back(
                {"launched",
                 {{"pid", std::to_string(index)},
                  {"note", std::string(100 + 37 * static_cast<std::size_t>(index), 'n')}}});
            record.Write(written.back());
        }
        ASSERT_EQ(unlink(dir.File("fs/filler").c_str()), 0);
        written.push_back({"stopped", {{"reason", "die"}}});
        record.Write(written.back());
    }
    const std::string text = ReadFile(path);
    const std::size_t lines = CountWholeLines(text, written);
    EXPECT_GE(lines, 3U) << "the test filled the file system too early";
    EXPECT_LT(lines, written.size()) << "the file system never ran full";
    const std::string last = "stopped reason=die\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

// Standard error as a pipe with room for one more page: the record's line
// of 6 KB escaped goes in cut to one page, whole, and the next one, for
// which there is no room, not at all; nothing is left half written.
TEST(RecordWrite, LeavesOnlyWholeLinesOnANearlyFullPipe)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string filler(4095, 'x');
    std::size_t filled = 0;
    for (ssize_t wrote = 0; (wrote = write(ends[1], (filler + "\n").data(), 4096)) > 0;) {
        filled += static_cast<std::size_t>(wrote);
    }
    char page[4096];
    ASSERT_EQ(read(ends[0], page, sizeof page), 4096);
    filled -= 4096;

    const std::vector<RecordEvent> written = {
        {"started", {{"pid", "1"}, {"program", std::string(1500, '\x1B')}}},
        {"stopped", {{"reason", "die"}}},
    };
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
    {
        const Record record("-", "wdog");
        for (const RecordEvent& event : written) {
            record.Write(event);
        }
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(ends[1]);

    std::string text;
    for (ssize_t got = 0; (got = read(ends[0], page, sizeof page)) > 0;) {
        text.append(page, static_cast<std::size_t>(got));
    }
    close(ends[0]);
    ASSERT_GE(text.size(), filled);
    const std::string after = text.substr(filled);
    EXPECT_EQ(CountWholeLines(after, written), 1U);
    EXPECT_EQ(after.rfind(" started pid=1 ", kTimeBytes), kTimeBytes) << after;
}

// A message too long for one line that a pipe takes whole is cut, at a
// character, and says so.
TEST(WriteErrorLine, CutsAMessageToOneLineOfAtMost4096Bytes)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
    std::string accents;
    for (int count = 0; count < 3000; ++count) {
        accents += "\xC3\xA9";
    }
    WriteErrorLine("wdog: cannot launch /" + accents);
    WriteErrorLine("wdog: next");
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(ends[1]);
    std::string text;
    char page[4096];
    for (ssize_t got = 0; (got = read(ends[0], page, sizeof page)) > 0;) {
        text.append(page, static_cast<std::size_t>(got));
    }
    close(ends[0]);
    const std::size_t first = text.find('\n') + 1;
    EXPECT_LE(first, 4096U);
    EXPECT_GT(first, 4090U);
    EXPECT_EQ(text.substr(0, first),
              ("wdog: cannot launch /" + accents).substr(0, first - 6) + "[cut]\n");
    EXPECT_EQ(text.substr(first), "wdog: next\n");
}

}  // namespace
