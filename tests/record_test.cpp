// The record's parts: how a value and a time are written, how a child's end
// is told, and which files the record may be appended to.
#include "app/record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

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
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.value);
        EXPECT_EQ(RecordValue(each.value), each.written);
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

    WriteFile(dir.File("old"), "line one\n");
    const RecordFile appended = OpenRecordFile(dir.File("old"));
    ASSERT_GE(appended.fd, 0) << appended.reason;
    ASSERT_EQ(write(appended.fd, "line two\n", 9), 9);
    close(appended.fd);
    EXPECT_EQ(ReadFile(dir.File("old")), "line one\nline two\n");
}

// None of these opens waits, and none touches what is there.
TEST(OpenRecordFile, RefusesWhatIsNotARegularFileOfTheUsersOwn)
{
    TempDir dir;
    WriteFile(dir.File("target"), "keep\n");
    ASSERT_EQ(symlink(dir.File("target").c_str(), dir.File("link").c_str()), 0);
    ASSERT_EQ(mkdir(dir.File("directory").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.File("link"), "it is a symbolic link"},
        {dir.File("directory"), std::strerror(EISDIR)},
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

}  // namespace
