/*
 * Starts real processes by fork and makes or inspects the files and locks they leave behind. Runs
 * of a program build their argument pointers before the fork, and the child goes through
 * ExecWithStreams, which never returns. Run then blocks until the program has ended, while
 * BackgroundRun keeps the pid for WaitExit to poll through WaitFor. The destructors of
 * NamedProcess and BackgroundRun kill and reap what is left, so an object must live as long as its
 * process is needed.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testing_support {

namespace {

// The result points into the strings' own buffers, so they must outlive it unchanged. Two strings
// give three entries, the last null, which is where execve stops reading.
std::vector<char*> PointerVector(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::string TempFile(const char* tag)
{
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/wdogt-" + tag + "-XXXXXX";
    // mkstemp replaces the X's in place and creates the file, which is why Run's child can open it
    // without O_CREAT.
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) {
        close(fd);
    }
    return pattern;
}

}  // namespace

std::string UniqueName(const std::string& prefix)
{
    static unsigned counter = 0;
    char suffix[32];
    // Pid 4660 and counter 0 give "123400", so prefix "wdog" becomes "wdog123400". The counter
    // wraps after 256 names. The final cut keeps to the 15 bytes that the kernel stores of a
    // process name.
    std::snprintf(suffix, sizeof suffix, "%x%02x", static_cast<unsigned>(getpid()),
                  counter++ & 0xffU);
    return (prefix.substr(0, 6) + suffix).substr(0, 15);
}

NamedProcess::NamedProcess(const std::string& name, const std::function<void()>& then,
                           const std::function<void()>& prepare)
{
    int ready[2];
    if (pipe(ready) != 0) {
        std::abort();
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        prepare();
        prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
        // This byte releases the constructor's read, so it must follow prctl. then() runs after it
        // and may still be under way when the constructor returns.
        const char byte = 1;
        (void)!write(ready[1], &byte, 1);
        close(ready[1]);
        then();
        // The child must not return from the constructor, or it would run the rest of the test a
        // second time.
        for (;;) {
            pause();
        }
    }
    // With the parent's write end closed, a child that dies in prepare() gives end of file here
    // instead of a read that blocks forever.
    close(ready[1]);
    char byte = 0;
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
}

NamedProcess::~NamedProcess()
{
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
    // signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // It may already have been reaped by a process-table read of ours.
        waitpid(pid_, nullptr, 0);
    }
}

TempDir::TempDir()
{
    std::string pattern = std::filesystem::temp_directory_path().string() + "/wdogt-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the test process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t Occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    // The search goes on behind each match, so "aa" stands twice in "aaaa", not three times. what
    // must not be empty, as the search would then never advance.
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

std::string WithoutLeaveLines(const std::string& text)
{
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(": stops: ") == std::string::npos) {
            kept += line + "\n";
        }
    }
    return kept;
}

void PlantLockFile(const std::string& path, const std::string& content, int secondsAgo)
{
    // Removing the name first lets O_EXCL succeed and gives a new inode: a process that has the
    // old file open keeps that one.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::abort();
    }
    (void)!write(fd, content.data(), content.size());
    // The time is set after the write, which would otherwise move it back to now.
    if (secondsAgo > 0) {
        const timespec then = {time(nullptr) - secondsAgo, 0};
        const timespec times[2] = {then, then};
        futimens(fd, times);
    }
    close(fd);
}

bool FileExists(const std::string& path)
{
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

bool IsAlive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    // The name may itself hold spaces and parentheses, so only the last ')' ends it: in "42 (a) b)
    // S 1" the state is the S two places on.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) {
        return false;
    }
    if (line[close + 2] != 'Z') {
        return true;
    }
    // A process whose main thread has ended shows 'Z' while its other
    // threads run on; the thread count is the 18th field after the name.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // The cut text begins with the state, field 3 of the line, so the loop leaves field 20 in
    // field.
    for (int number = 3; number <= 20; ++number) {
        if (!(fields >> field)) {
            return false;
        }
    }
    return std::stol(field) > 1;
}

std::vector<std::string> CurrentEnvironment()
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    return environment;
}

void ExecWithStreams(const std::string& program, char* const argv[], char* const envp[],
                     StandardStreams streams, const std::function<void()>& prepare)
{
    // Out of the way first, so that placing one cannot overwrite another.
    const int sources[3] = {streams.in, streams.out, streams.err};
    int moved[3] = {-1, -1, -1};
    for (int fd = 0; fd < 3; ++fd) {
        if (sources[fd] >= 0) {
            // F_DUPFD takes the lowest free descriptor from 10 up. With out = 2 and err = 1,
            // direct placing would overwrite one of them; moved to 10 and 11 first, both arrive
            // intact.
            moved[fd] = fcntl(sources[fd], F_DUPFD, 10);
        }
    }
    for (int fd = 0; fd < 3; ++fd) {
        if (moved[fd] >= 0) {
            // dup2 leaves close-on-exec off on the new descriptor, so 0, 1 and 2 survive execve
            // even when the source was opened with O_CLOEXEC.
            dup2(moved[fd], fd);
            close(moved[fd]);
        } else {
            close(fd);
        }
    }
    prepare();
    execve(program.c_str(), argv, envp);
    // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
    // would run and flush a second time.
    _exit(127);
}

RunResult Run(const std::string& program, const std::vector<std::string>& argv,
              const std::vector<std::string>& environment)
{
    // Files rather than pipes: a program that prints a lot cannot block on a full pipe while the
    // parent sits in waitpid.
    const std::string outPath = TempFile("out");
    const std::string errPath = TempFile("err");
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment;
    std::vector<char*> argPointers = PointerVector(args);
    std::vector<char*> envPointers = PointerVector(env);

    const pid_t child = fork();
    if (child == 0) {
        const StandardStreams streams{open("/dev/null", O_RDONLY | O_CLOEXEC),
                                      open(outPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC),
                                      open(errPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)};
        ExecWithStreams(program, argPointers.data(), envPointers.data(), streams, [] {});
    }
    int status = 0;
    waitpid(child, &status, 0);
    RunResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return result;
}

WdogCopy::WdogCopy() : name_(UniqueName("wdog"))
{
    path_ = dir_.File(name_);
    if (symlink(WDOG_BINARY, path_.c_str()) != 0) {
        std::abort();
    }
}

std::string WdogCopy::LockFile() const
{
    return LockFileOf(name_);
}

std::string WdogCopy::LockFile(uid_t user) const
{
    return LockFileOf(name_, user);
}

std::string WdogCopy::LockFileOf(const std::string& name, uid_t user)
{
    const passwd* entry = getpwuid(user);
    // Nothing separates the two parts: "wdog1" for the user nobody gives "/dev/shm/wdog1nobody".
    return "/dev/shm/" + name + (entry != nullptr ? entry->pw_name : std::to_string(user));
}

BackgroundRun::BackgroundRun(const std::string& program, const std::vector<std::string>& argv,
                             const std::string& stderrFile, const std::function<void()>& prepare)
{
    std::vector<std::string> args = argv;
    std::vector<char*> argPointers = PointerVector(args);
    pid_ = fork();
    if (pid_ == 0) {
        const StandardStreams streams{
            open("/dev/null", O_RDONLY | O_CLOEXEC), open("/dev/null", O_WRONLY | O_CLOEXEC),
            open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        // The program gets the environment as it was at the fork, so a variable set just around
        // the construction reaches it.
        ExecWithStreams(program, argPointers.data(), environ, streams, prepare);
    }
}

// The parent's copies of the descriptors stay open and belong to the caller. The reader of a pipe
// sees no end of file until the caller closes its write end too.
BackgroundRun::BackgroundRun(const std::string& program, const std::vector<std::string>& argv,
                             StandardStreams streams, const std::function<void()>& prepare)
{
    std::vector<std::string> args = argv;
    std::vector<char*> argPointers = PointerVector(args);
    pid_ = fork();
    if (pid_ == 0) {
        ExecWithStreams(program, argPointers.data(), environ, streams, prepare);
    }
}

BackgroundRun::~BackgroundRun()
{
    // Once reaped, the pid may have passed to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int BackgroundRun::WaitExit(double seconds)
{
    const bool ended = WaitFor(seconds, [this] {
        // A child can be reaped only once, so the result is kept and later calls answer from
        // waitStatus_.
        if (!reaped_ && waitpid(pid_, &waitStatus_, WNOHANG) == pid_) {
            reaped_ = true;
        }
        return reaped_;
    });
    if (!ended || !WIFEXITED(waitStatus_)) {
        return -1;
    }
    return WEXITSTATUS(waitStatus_);
}

pid_t LockHolder(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    struct flock query {};
    // A write lock conflicts with read and write locks alike, so asking for one finds either kind.
    // The zeroed start and length cover the whole file, and the kernel sets l_type to F_UNLCK when
    // nothing conflicts.
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    const bool asked = fcntl(fd, F_GETLK, &query) == 0;
    close(fd);
    return asked && query.l_type != F_UNLCK ? query.l_pid : 0;
}

std::vector<Unstartable> UnstartablePrograms(const TempDir& dir)
{
    const std::string plain = dir.File("plain");
    WriteFile(plain, "not a program\n");
    // Without any execute bit execve fails with EACCES even for root.
    chmod(plain.c_str(), 0644);
    return {
        {dir.File("absent"), ENOENT},
        {dir.path(), EACCES},
        {plain, EACCES},
        {UniqueName("absent"), ENOENT},
    };
}

std::string WatchedFixturePath()
{
    return WDOG_WATCHED_FIXTURE;
}

}  // namespace testing_support
