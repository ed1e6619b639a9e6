// Reading the control file's first line from a bounded start, against the
// framework's text file class as the oracle; emptying it without blocking and
// without following another user's links; and the real watchdog on control
// files that are links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/convauto.h>
#include <wx/file.h>
#include <wx/log.h>
#include <wx/textfile.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/first_line_reader.h"
#include "app/trusted_link_emptier.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

// Read by the address sanitizer's run-time, in the builds that have it. The
// text file class, the oracle below, asks for as much memory as a
// directory's end of file, 2^63 bytes on ext4, and reports the failed read
// when the allocation is refused; the sanitizer's allocator must refuse it as
// the C library's does instead of ending the test.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

using testing_support::FileExists;
using testing_support::Occurrences;
using testing_support::ReadFile;
using testing_support::SupervisedScene;
using testing_support::TempDir;
using testing_support::Touch;
using testing_support::WaitFor;
using testing_support::WriteFile;

constexpr double kStartSeconds = 10;

// What the watchdog did before: the whole file through the text file class.
wxString OracleFirstLine(const std::string& path)
{
    const wxLogNull quiet;
    wxTextFile file;
    if (!file.Open(wxString::FromUTF8(path), wxConvAuto())) {
        return {};
    }
    return file.GetLineCount() > 0 ? file.GetFirstLine() : wxString();
}

wxString CommandOf(const wxString& line)
{
    return line == "die" || line == "restart" ? line : wxString();
}

// Code units of an encoding, for writing text in it.
struct Encoding {
    const char* label;
    std::string mark;
    std::size_t width;
    bool bigEndian;

    std::string Encode(const std::u32string& text) const
    {
        if (width == 1) {
            return wxString(std::wstring(text.begin(), text.end())).utf8_string();
        }
        std::string bytes;
        for (const char32_t character : text) {
            std::vector<char32_t> units{character};
            if (width == 2 && character > 0xFFFF) {
                units = {0xD800 + ((character - 0x10000) >> 10U),
                         0xDC00 + ((character - 0x10000) & 0x3FFU)};
            }
            for (const char32_t unit : units) {
                for (std::size_t i = 0; i < width; ++i) {
                    const std::size_t shift = 8 * (bigEndian ? width - 1 - i : i);
                    bytes += static_cast<char>((unit >> shift) & 0xFFU);
                }
            }
        }
        return bytes;
    }
};

const std::vector<Encoding>& MarkedEncodings()
{
    static const std::vector<Encoding> encodings = {
        {"UTF-8", "\xEF\xBB\xBF", 1, false},
        {"UTF-16LE", "\xFF\xFE", 2, false},
        {"UTF-16BE", "\xFE\xFF", 2, true},
        {"UTF-32LE", std::string("\xFF\xFE\0\0", 4), 4, false},
        {"UTF-32BE", std::string("\0\0\xFE\xFF", 4), 4, true},
    };
    return encodings;
}

struct FileCase {
    std::string label;
    std::string bytes;
    // Appended to make the file longer than the look-ahead without making it
    // malformed: one character in the file's own encoding.
    std::string filler;
    wxString command;
};

std::vector<FileCase> FileCases()
{
    const std::string nul(1, '\0');
    std::vector<FileCase> cases = {
        {"empty", "", "x", ""},
        {"no line end", "die", "x", "die"},  // the filler lengthens the line itself
        {"die LF", "die\n", "x", "die"},
        {"die CRLF", "die\r\n", "x", "die"},
        {"restart CR", "restart\r", "x", "restart"},
        {"CR CR LF", "restart\r\r\nx", "x", "restart"},
        {"trailing blank", "die \n", "x", ""},
        {"other case", "Die\n", "x", ""},
        {"empty first line", "\nrestart\n", "x", ""},
        {"command on the second line", "note\ndie\n", "x", ""},
        {"invalid UTF-8 after the first line", "die\n\xFF\xFE\xC3", "x", "die"},
        {"UTF-8 first line, invalid after it", "d\xC3\xA9\n\xFF", "x", ""},
        {"Latin-1 first line", "d\xE9\n", "x", ""},
        {"overlong form", "\xC1\xA4ie\n", "x", ""},
        {"NUL in the first line", "di" + nul + "e\n", "x", ""},
        {"NUL after the first line", "restart\n" + nul + nul, "x", "restart"},
        {"only NULs", std::string(64, '\0'), nul, ""},
        {"half a mark", "\xFE", "x", ""},
        {"half a mark and a line end", "\xFE\n", "x", ""},
    };
    for (const Encoding& encoding : MarkedEncodings()) {
        const std::string name = encoding.label;
        const std::string filler = encoding.Encode(U"x");
        cases.push_back({name + " die", encoding.mark + encoding.Encode(U"die\n"), filler, "die"});
        cases.push_back({name + " restart CRLF", encoding.mark + encoding.Encode(U"restart\r\n"),
                         filler, "restart"});
        cases.push_back({name + " mark only", encoding.mark, filler, ""});
        cases.push_back({name + " beyond the BMP",
                         encoding.mark + encoding.Encode(U"d\U0001F600\nx"), filler, ""});
    }
    // Malformed as a whole: the text file class gives no line at all.
    cases.push_back(
        {"UTF-16LE odd length", "\xFF\xFE" + MarkedEncodings()[1].Encode(U"die\n") + "x", "", ""});
    cases.push_back({"UTF-8 mark, invalid after the first line",
                     "\xEF\xBB\xBF"
                     "die\n\xFF",
                     "", ""});
    return cases;
}

// Files of at most the look-ahead are read whole, so every line comes out
// exactly as the text file class gives it. Made longer than the look-ahead
// (by a filler that lengthens the file, or the first line when it has no
// end), each still gives the command that the text file class finds.
TEST(ControlFileFirstLine, IsTheTextFileClassesOnEveryFileWithinTheBound)
{
    TempDir dir;
    const std::string path = dir.File("control");
    const wxString name = wxString::FromUTF8(path);
    for (const FileCase& file : FileCases()) {
        SCOPED_TRACE(file.label);
        WriteFile(path, file.bytes);
        const wxString oracle = OracleFirstLine(path);
        EXPECT_EQ(ReadControlFileFirstLine(name), oracle);
        EXPECT_EQ(CommandOf(oracle), file.command);
        if (file.filler.empty()) {
            continue;
        }
        std::string longer = file.bytes;
        while (longer.size() <= 2 * kControlFileLookahead) {
            longer += file.filler;
        }
        WriteFile(path, longer);
        EXPECT_EQ(CommandOf(ReadControlFileFirstLine(name)), CommandOf(OracleFirstLine(path)))
            << "longer file";
    }
}

// The bound itself: a line counts when its end lies within the look-ahead,
// or when the file ends there.
TEST(ControlFileFirstLine, CountsOnlyALineThatEndsWithinTheLookahead)
{
    const std::size_t bound = kControlFileLookahead;
    const std::string after = "\nmore\n";
    struct BoundCase {
        const char* label;
        std::string bytes;
        std::string line;
    };
    const std::vector<BoundCase> cases = {
        {"end in the last byte", std::string(bound - 1, 'a') + after, std::string(bound - 1, 'a')},
        {"end just past it", std::string(bound, 'a') + after, ""},
        {"file of exactly the bound", std::string(bound, 'a'), std::string(bound, 'a')},
        {"file one byte longer", std::string(bound + 1, 'a'), ""},
        {"UTF-16 end in the last unit",
         "\xFF\xFE" + MarkedEncodings()[1].Encode(std::u32string(bound / 2 - 2, U'a') + U"\nxx"),
         std::string(bound / 2 - 2, 'a')},
    };
    TempDir dir;
    for (const BoundCase& file : cases) {
        SCOPED_TRACE(file.label);
        WriteFile(dir.File("control"), file.bytes);
        EXPECT_EQ(ReadControlFileFirstLine(wxString::FromUTF8(dir.File("control"))).utf8_string(),
                  file.line);
    }
}

// Beyond the look-ahead only the first line is decoded: where a malformed
// byte further on spoilt the whole file for the text file class, and with it
// the command, the command now holds.
TEST(ControlFileFirstLine, DecodesOnlyTheFirstLineOfALongerFile)
{
    TempDir dir;
    const std::string path = dir.File("control");
    const Encoding& utf16 = MarkedEncodings()[1];
    std::string bytes = utf16.mark + utf16.Encode(U"die\n");
    bytes += utf16.Encode(std::u32string(kControlFileLookahead, U'x'));
    bytes += std::string("\x00\xD8", 2);  // a lone surrogate
    WriteFile(path, bytes);
    EXPECT_EQ(OracleFirstLine(path), "");
    EXPECT_EQ(ReadControlFileFirstLine(wxString::FromUTF8(path)), "die");
}

// Collects what is logged, without time stamps, for the life of the object.
class CapturedLog : public wxLog {
public:
    CapturedLog() : previous_(wxLog::SetActiveTarget(this)), timestamp_(wxLog::GetTimestamp())
    {
        wxLog::DisableTimestamp();
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    ~CapturedLog() override
    {
        wxLog::SetActiveTarget(previous_);
        wxLog::SetTimestamp(timestamp_);
    }
    // Everything logged since the last call.
    std::string Take()
    {
        return std::exchange(text_, std::string());
    }

protected:
    void DoLogText(const wxString& message) override
    {
        text_ += message.utf8_string() + "\n";
    }

private:
    wxLog* previous_;
    wxString timestamp_;
    std::string text_;
};

// The framework's own report of a failed open, as the text file class gave it.
std::string FrameworkOpenFailure(CapturedLog& log, const std::string& path)
{
    wxFile file;
    EXPECT_FALSE(file.Open(wxString::FromUTF8(path)));
    return log.Take();
}

TEST(ControlFileFirstLine, ReportsAFailedOpenInTheFrameworksVeryWords)
{
    TempDir dir;
    WriteFile(dir.File("regular"), "die\n");
    ASSERT_EQ(symlink("loop", dir.File("loop").c_str()), 0);
    const std::vector<std::string> paths = {
        dir.File("missing"),                          // ENOENT
        dir.File("regular/below"),                    // ENOTDIR
        dir.File("loop"),                             // ELOOP
        dir.File(std::string(300, 'n')),              // ENAMETOOLONG
        dir.File("with 'quote' and \xC3\xA9 blank"),  // the name as given
    };
    CapturedLog log;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::string expected = FrameworkOpenFailure(log, path);
        EXPECT_NE(expected, "");
        EXPECT_EQ(ReadControlFileFirstLine(wxString::FromUTF8(path)), "");
        EXPECT_EQ(log.Take(), expected);
    }
}

// What the framework's text file class logs last when it cannot open or read
// the file: the one line that stands for the failure. A directory's read
// fails in its file class first, in words that vary with the file system.
std::string FrameworkTextFileFailure(CapturedLog& log, const std::string& path)
{
    wxTextFile file;
    EXPECT_FALSE(file.Open(wxString::FromUTF8(path), wxConvAuto()));
    const std::string text = log.Take();
    const std::size_t lineStart = text.size() < 2 ? 0 : text.rfind('\n', text.size() - 2) + 1;
    return text.substr(lineStart);
}

// A directory opens but cannot be read: reported once, in the line that the
// text file class ends its report with, and the name as given.
TEST(ControlFileFirstLine, ReportsAFailedReadInTheFrameworksVeryWords)
{
    TempDir dir;
    CapturedLog log;
    for (const std::string& path :
         {dir.path(), dir.File("with 'quote' and \xC3\xA9 blank"), dir.path() + "/."}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(mkdir(path.c_str(), 0700) == 0 || errno == EEXIST);
        const std::string expected = FrameworkTextFileFailure(log, path);
        EXPECT_NE(expected.find(path), std::string::npos) << expected;
        EXPECT_EQ(ReadControlFileFirstLine(wxString::FromUTF8(path)), "");
        EXPECT_EQ(log.Take(), expected);
    }
}

// Ends the test process when a call blocks, instead of leaving it hanging.
class Deadline {
public:
    explicit Deadline(unsigned seconds)
    {
        alarm(seconds);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline()
    {
        alarm(0);
    }
};

// Neither is read, neither blocks the open, and neither is worth a message.
TEST(ControlFileFirstLine, ReadsNoFifoAndNoDevice)
{
    TempDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    CapturedLog log;
    const Deadline deadline(10);
    for (const std::string& path : {fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ReadControlFileFirstLine(wxString::FromUTF8(path)), "");
    }
    // Not even what a writer has put into the FIFO.
    const int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_EQ(write(writer, "die\n", 4), 4);
    EXPECT_EQ(ReadControlFileFirstLine(wxString::FromUTF8(fifo)), "");
    close(writer);
    EXPECT_EQ(log.Take(), "");
}

// ---- Emptying ----

struct User {
    uid_t uid;
    gid_t gid;
};

User Nobody()
{
    const passwd* entry = getpwnam("nobody");
    return entry != nullptr ? User{entry->pw_uid, entry->pw_gid} : User{65534, 65534};
}

// A symbolic link at dir/name, owned by the given user.
void Link(const TempDir& dir, const std::string& name, const std::string& target, uid_t owner)
{
    ASSERT_EQ(symlink(target.c_str(), dir.File(name).c_str()), 0);
    ASSERT_EQ(lchown(dir.File(name).c_str(), owner, static_cast<gid_t>(-1)), 0);
}

const std::string kSecret = "restart\nroot-only content\n";

struct EmptyingCase {
    const char* label;
    std::function<void(const TempDir&)> setUp;
    const char* path;     // what is emptied, below the directory
    const char* checked;  // what is looked at afterwards
    const char* content;  // what it holds then; nullptr: it must not exist
    // What it holds after CreateAbsentControlFile instead, which creates an
    // absent file under the same rules and leaves an existing one as it is.
    const char* created;
};

// Only links are judged by their owner: a link of another user, anywhere on
// the way, stops the emptying, while our own and root's lead on; a file that
// another user owns is still emptied.
TEST(EmptyControlFile, FollowsNoOtherUsersLinkAnywhereOnThePath)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give links to another user";
    }
    const uid_t self = geteuid();
    const uid_t other = Nobody().uid;
    const std::vector<EmptyingCase> cases = {
        {"regular file", [](const TempDir& d) { WriteFile(d.File("control"), "die\n"); }, "control",
         "control", "", "die\n"},
        {"another user's regular file",
         [other](const TempDir& d) {
             WriteFile(d.File("control"), "die\n");
             ASSERT_EQ(chown(d.File("control").c_str(), other, static_cast<gid_t>(-1)), 0);
         },
         "control", "control", "", "die\n"},
        {"absent file", [](const TempDir&) {}, "control", "control", "", ""},
        {"own link", [self](const TempDir& d) { Link(d, "control", "secret", self); }, "control",
         "secret", "", kSecret.c_str()},
        {"own dangling link", [self](const TempDir& d) { Link(d, "control", "made", self); },
         "control", "made", "", ""},
        {"own link, then '..' from its target",
         [self](const TempDir& d) {
             mkdir(d.File("real").c_str(), 0700);
             mkdir(d.File("real/inner").c_str(), 0700);
             WriteFile(d.File("real/control"), "die\n");
             WriteFile(d.File("control"), "die\n");
             Link(d, "sub", "real/inner", self);
         },
         "sub/../control", "real/control", "", "die\n"},
        {"another user's link", [other](const TempDir& d) { Link(d, "control", "secret", other); },
         "control", "secret", kSecret.c_str(), kSecret.c_str()},
        {"another user's dangling link",
         [other](const TempDir& d) { Link(d, "control", "made", other); }, "control", "made",
         nullptr, nullptr},
        {"another user's link to a directory on the way",
         [other](const TempDir& d) {
             mkdir(d.File("real").c_str(), 0700);
             WriteFile(d.File("real/control"), "die\n");
             Link(d, "sub", "real", other);
         },
         "sub/control", "real/control", "die\n", "die\n"},
        {"own link to another user's link",
         [self, other](const TempDir& d) {
             Link(d, "hop", "secret", other);
             Link(d, "control", "hop", self);
         },
         "control", "secret", kSecret.c_str(), kSecret.c_str()},
        {"a path that ends in '/'", [](const TempDir& d) { WriteFile(d.File("control"), "die\n"); },
         "control/", "control", "die\n", "die\n"},
    };
    for (const EmptyingCase& item : cases) {
        SCOPED_TRACE(item.label);
        for (const bool creating : {false, true}) {
            SCOPED_TRACE(creating ? "creating an absent file" : "emptying");
            TempDir dir;
            WriteFile(dir.File("secret"), kSecret);
            item.setUp(dir);
            const char* const expected = creating ? item.created : item.content;
            if (creating) {
                CreateAbsentControlFile(dir.File(item.path));
            } else {
                EmptyControlFile(dir.File(item.path));
            }
            if (expected == nullptr) {
                EXPECT_FALSE(FileExists(dir.File(item.checked)));
            } else {
                EXPECT_TRUE(FileExists(dir.File(item.checked)));
                EXPECT_EQ(ReadFile(dir.File(item.checked)), expected);
            }
        }
    }
}

TEST(EmptyControlFile, CreatesAnAbsentFileAsFopenWould)
{
    TempDir dir;
    const mode_t previous = umask(027);
    EmptyControlFile(dir.File("control"));
    umask(previous);
    struct stat info {};
    ASSERT_EQ(lstat(dir.File("control").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777U, 0640U);
    EXPECT_EQ(info.st_size, 0);
}

// For a watchdog of another user, root's links are as good as its own.
TEST(EmptyControlFile, TrustsRootsLinksForAnyUser)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as another user";
    }
    const User nobody = Nobody();
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    for (const char* name : {"theirs", "stranger's"}) {
        WriteFile(dir.File(name), "die\n");
        ASSERT_EQ(chown(dir.File(name).c_str(), nobody.uid, nobody.gid), 0);
    }
    Link(dir, "root-link", "theirs", 0);
    Link(dir, "stranger-link", "stranger's", nobody.uid + 1);
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0) {
            _exit(1);
        }
        EmptyControlFile(dir.File("root-link"));
        EmptyControlFile(dir.File("stranger-link"));
        _exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(dir.File("theirs")), "");
    EXPECT_EQ(ReadFile(dir.File("stranger's")), "die\n");
}

// None of these opens blocks, and all are left as they were.
TEST(EmptyControlFile, LeavesWhatIsNotARegularFileAlone)
{
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.File("directory").c_str(), 0700), 0);
    ASSERT_EQ(symlink("loop-b", dir.File("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", dir.File("loop-b").c_str()), 0);
    const Deadline deadline(10);
    for (const char* name : {"fifo", "directory", "loop-a"}) {
        SCOPED_TRACE(name);
        struct stat before {};
        ASSERT_EQ(lstat(dir.File(name).c_str(), &before), 0);
        EmptyControlFile(dir.File(name));
        struct stat after {};
        ASSERT_EQ(lstat(dir.File(name).c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    // A FIFO with a reader is no different.
    const int reader = open(dir.File("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    EmptyControlFile(dir.File("fifo"));
    close(reader);
}

// ---- The real watchdog ----

bool IsSymlink(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The control file is another user's link to a root-only file that says
// "die": the watchdog does not empty the file it leads to. It says that the
// command stays, does not obey it while the file stays as it is (its first
// cycle only consumes a "die"), and obeys it once the file changes.
TEST(WatchdogControlFile, AnotherUsersLinkIsReadButNotEmptied)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a link to another user";
    }
    SupervisedScene scene;
    const std::string target = scene.File("root-only");
    const std::string content = "die\nroot-only, 27 bytes...\n";
    WriteFile(target, content);
    chmod(target.c_str(), 0600);
    ASSERT_EQ(symlink(target.c_str(), scene.control().c_str()), 0);
    ASSERT_EQ(lchown(scene.control().c_str(), Nobody().uid, static_cast<gid_t>(-1)), 0);
    scene.Launch();
    const auto said = [&] { return Occurrences(scene.ErrorOutput(), "\"die\" stays in it"); };
    ASSERT_TRUE(WaitFor(kStartSeconds, [&] { return said() == 1; }));
    EXPECT_EQ(scene.run().WaitExit(3), -1) << "obeyed while the file stayed as it was";
    Touch(target);
    EXPECT_EQ(scene.run().WaitExit(kStartSeconds), 0);
    EXPECT_EQ(said(), 2);
    EXPECT_EQ(ReadFile(target), content);
    EXPECT_TRUE(IsSymlink(scene.control()));
}

TEST(WatchdogControlFile, OwnLinkIsFollowedToEmpty)
{
    SupervisedScene scene;
    const std::string target = scene.File("target");
    WriteFile(target, "die\n");
    ASSERT_EQ(symlink(target.c_str(), scene.control().c_str()), 0);
    scene.Launch();
    EXPECT_TRUE(WaitFor(kStartSeconds, [&] { return ReadFile(target).empty(); }));
    EXPECT_EQ(scene.run().WaitExit(2.5), -1) << "left on the \"die\" of its first cycle";
    EXPECT_TRUE(IsSymlink(scene.control()));
}

// A log line without its leading "HH:MM:SS: "; empty when it has none.
std::string WithoutTimeStamp(const std::string& line)
{
    const std::string shape = "00:00:00: ";
    if (line.size() <= shape.size()) {
        return {};
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) {
            return {};
        }
    }
    return line.substr(shape.size());
}

// Starts the watchdog on the scene and expects nothing on its standard error
// but the expected line behind a time stamp, once a cycle: cycles are more
// than a second apart, so no two lines share a time stamp.
void ExpectReportedEveryCycle(SupervisedScene& scene, const std::string& expected)
{
    scene.Launch();
    ASSERT_TRUE(scene.WaitSupervising(kStartSeconds));
    ASSERT_TRUE(WaitFor(kStartSeconds, [&] {
        const std::string text = scene.ErrorOutput();
        return std::count(text.begin(), text.end(), '\n') >= 3;
    }));
    std::istringstream lines(scene.ErrorOutput());
    std::string line;
    std::set<std::string> stamps;
    while (std::getline(lines, line)) {
        EXPECT_EQ(WithoutTimeStamp(line) + "\n", expected) << line;
        EXPECT_TRUE(stamps.insert(line.substr(0, 8)).second) << "twice in a cycle: " << line;
    }
}

// A control file that cannot be opened, or is a directory, gets the same line
// on standard error as ever, once a cycle: the framework's report, behind its
// time stamp.
TEST(WatchdogControlFile, ReportsAFailedOpenOrReadAsBefore)
{
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "a directory" : "in a missing directory");
        SupervisedScene scene;
        std::string expected;
        {
            CapturedLog log;
            if (directory) {
                ASSERT_EQ(mkdir(scene.control().c_str(), 0700), 0);
                expected = FrameworkTextFileFailure(log, scene.control());
            } else {
                ASSERT_EQ(symlink("missing/control", scene.control().c_str()), 0);
                expected = FrameworkOpenFailure(log, scene.control());
            }
        }
        ExpectReportedEveryCycle(scene, expected);
        EXPECT_FALSE(FileExists(scene.File("missing")));
    }
}

}  // namespace
