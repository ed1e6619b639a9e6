// Real processes, files and runs of the real binary for the tests. Every
// helper ends what it started, by pid, and only that.
#ifndef WDOG_TESTS_TEST_SUPPORT_H
#define WDOG_TESTS_TEST_SUPPORT_H

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A name of at most 15 bytes that nothing else on the machine bears:
// prefix (at most 6 bytes), the test process's pid and a counter.
std::string UniqueName(const std::string& prefix);

// A forked child of this process that runs prepare(), sets its own name,
// runs then() and waits to be killed. The name is in place when the
// constructor returns.
class NamedProcess {
public:
    explicit NamedProcess(
        const std::string& name, const std::function<void()>& then = [] {},
        const std::function<void()>& prepare = [] {});
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;
    ~NamedProcess();  // SIGKILL and reap, if still ours
    pid_t pid() const
    {
        return pid_;
    }

private:
    pid_t pid_ = -1;
};

// A fresh directory under the system's temporary directory, removed with all
// it holds.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const
    {
        return path_;
    }
    std::string File(const std::string& name) const
    {
        return path_ + "/" + name;
    }

private:
    std::string path_;
};

// Writes text to a file, replacing what it held.
void WriteFile(const std::string& path, const std::string& text);
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// How often what stands in text, counted without overlaps.
std::size_t Occurrences(const std::string& text, const std::string& what);
// Standard error without the lines by which a supervising watchdog says why
// it leaves ("<self>: stops: ...").
std::string WithoutLeaveLines(const std::string& text);

// Creates a lock file as a watchdog would, mode 0600, replacing any file of
// that name, with this content and last changed secondsAgo ago.
void PlantLockFile(const std::string& path, const std::string& content, int secondsAgo);

// Polls every 50 ms until predicate() holds or seconds pass; its last answer.
template <typename Predicate>
bool WaitFor(double seconds, Predicate predicate);

// True while a process with this pid exists and is not a zombie (a process
// whose main thread has ended while others run is no zombie).
bool IsAlive(pid_t pid);

// The outcome of a finished run of a program.
struct RunResult {
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string out;
    std::string err;
};

// Runs program with the given argument vector (argv[0] included) and
// environment, waits for it and captures its output.
RunResult Run(const std::string& program, const std::vector<std::string>& argv,
              const std::vector<std::string>& environment);

// The environment of this process as "NAME=value" strings.
std::vector<std::string> CurrentEnvironment();

// The built watchdog, symlinked under a unique name into its own directory,
// so that its lock (per user and executable name) is its own.
class WdogCopy {
public:
    WdogCopy();
    const std::string& path() const
    {
        return path_;
    }
    const std::string& name() const
    {
        return name_;
    }
    // Where its lock file lives while it supervises, for this process's
    // user or another: the login name after the executable name, or the
    // numeric user id for a user without one.
    std::string LockFile() const;
    std::string LockFile(uid_t user) const;
    // The same for a watchdog started under another file name.
    static std::string LockFileOf(const std::string& name, uid_t user = getuid());

private:
    TempDir dir_;
    std::string name_;
    std::string path_;
};

// The standard streams a program is started with: a descriptor of the
// test's for each of 0, 1 and 2, or -1 to start it with that one closed.
struct StandardStreams {
    int in = -1;
    int out = -1;
    int err = -1;
};

// In a forked child: puts the given descriptors on 0, 1 and 2 (closing each
// one given as -1), runs prepare, and replaces the child with the program;
// exits 127 when it cannot. argv and envp end with a null pointer.
[[noreturn]] void ExecWithStreams(const std::string& program, char* const argv[],
                                  char* const envp[], StandardStreams streams,
                                  const std::function<void()>& prepare);

// A watchdog started in the background; SIGKILLed and reaped on destruction
// unless it has already ended. prepare runs in the child, with the standard
// streams in place, just before the program replaces it (to change its user,
// for instance).
class BackgroundRun {
public:
    // Standard input and output on /dev/null, standard error into the file.
    BackgroundRun(
        const std::string& program, const std::vector<std::string>& argv,
        const std::string& stderrFile, const std::function<void()>& prepare = [] {});
    BackgroundRun(
        const std::string& program, const std::vector<std::string>& argv, StandardStreams streams,
        const std::function<void()>& prepare = [] {});
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;
    ~BackgroundRun();
    pid_t pid() const
    {
        return pid_;
    }
    // Waits up to seconds for it to end; its exit status, or -1 when it is
    // still running or was killed by a signal.
    int WaitExit(double seconds);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int waitStatus_ = 0;
};

// A path under which no program can be started, and why (an errno value).
struct Unstartable {
    std::string path;
    int error;
};

// One of each kind, made in dir: a path that does not exist, a directory, a
// file that is not executable, and a bare name that no PATH holds.
std::vector<Unstartable> UnstartablePrograms(const TempDir& dir);

// The process that holds a POSIX lock on the file, as another process sees
// it; 0 when nobody does or the file cannot be opened. Never ask about a
// lock this very process holds: closing the file would drop it.
pid_t LockHolder(const std::string& path);

// The path of the built test fixture that records each of its starts.
std::string WatchedFixturePath();

}  // namespace testing_support

#include "support/test_support_inl.h"

#endif
