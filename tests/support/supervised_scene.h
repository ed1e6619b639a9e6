// A real watchdog supervising the watched fixture, for the end-to-end tests:
// both under unique names in a directory of their own, a control file next to
// them, and everything they started ended by pid when the scene goes.
#ifndef WDOG_TESTS_SUPERVISED_SCENE_H
#define WDOG_TESTS_SUPERVISED_SCENE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process_helpers.h"
#include "support/test_support.h"

namespace testing_support {

// One start of the watched fixture, as it recorded itself in its log.
struct FixtureStart {
    pid_t pid = -1;
    std::string sigIgn;  // hexadecimal masks from /proc/<pid>/status
    std::string sigBlk;
    std::string fds;  // open descriptors, comma-separated
};

inline std::vector<FixtureStart> ReadFixtureStarts(const std::string& logPath)
{
    std::vector<FixtureStart> starts;
    std::istringstream lines(ReadFile(logPath));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        FixtureStart start;
        std::string sigIgn;
        std::string sigBlk;
        std::string fds;
        words >> start.pid >> sigIgn >> sigBlk >> fds;
        start.sigIgn = sigIgn.substr(sigIgn.find('=') + 1);
        start.sigBlk = sigBlk.substr(sigBlk.find('=') + 1);
        start.fds = fds.substr(fds.find('=') + 1);
        starts.push_back(start);
    }
    return starts;
}

// The kernel's name of a process, "" when it is gone.
inline std::string ProcessComm(pid_t pid)
{
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    return comm;
}

// The processes that bear a name and have not ended, in ascending pid order.
inline std::vector<pid_t> RunningProcessesNamed(const std::string& name)
{
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string file = entry.path().filename().string();
        if (file.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stol(file));
        if (ProcessComm(pid) == name && IsAlive(pid)) {
            pids.push_back(pid);
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// A field of /proc/<pid>/status without its label, "" when absent.
inline std::string ProcessStatusField(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
        }
    }
    return "";
}

// Whether a signal's bit is set in a hexadecimal mask of /proc/<pid>/status.
inline bool MaskHasSignal(const std::string& hexMask, int signal)
{
    const unsigned long long mask = std::strtoull(hexMask.c_str(), nullptr, 16);
    return ((mask >> (signal - 1)) & 1ULL) != 0;
}

// True when a SigIgn mask holds no signal but the C library's two reserved
// real-time signals (32 and 33): its spawn sets them to ignored in every
// child it starts, and they cannot be asked for.
inline bool IgnoresOnlyTheLibrarysOwnSignals(const std::string& hexMask)
{
    const unsigned long long reserved = (1ULL << 31) | (1ULL << 32);
    return (std::strtoull(hexMask.c_str(), nullptr, 16) & ~reserved) == 0;
}

// SIGKILLs the process and waits until it has gone, but only while it still
// bears the expected name: a pid taken over by another process is left alone.
inline void KillIfNamed(pid_t pid, const std::string& name)
{
    if (pid > 0 && ProcessComm(pid) == name) {
        kill(pid, SIGKILL);
        WaitFor(10, [pid] { return !IsAlive(pid); });
    }
}

// Sets both time stamps of a file to now, as a watched program's heartbeat.
inline void Touch(const std::string& path)
{
    utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

// Runs a program like Run, with standard output and error captured, but ends
// it with SIGKILL when it has not ended within seconds (status -2 then).
// prepare runs in the child just before the program replaces it.
inline RunResult RunWithin(
    double seconds, const std::string& program, const std::vector<std::string>& argv,
    const std::function<void()>& prepare = [] {})
{
    TempDir dir;
    const std::string outPath = dir.File("out");
    const std::string errPath = dir.File("err");
    std::vector<std::string> args = argv;
    std::vector<char*> pointers(args.size() + 1, nullptr);
    std::transform(args.begin(), args.end(), pointers.begin(),
                   [](std::string& arg) { return arg.data(); });
    const pid_t child = fork();
    if (child == 0) {
        const StandardStreams streams{
            open("/dev/null", O_RDONLY | O_CLOEXEC),
            open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
            open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        ExecWithStreams(program, pointers.data(), environ, streams, prepare);
    }
    RunResult result;
    int status = 0;
    const bool ended = WaitFor(seconds, [&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        result.status = -2;
    } else {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

class SupervisedScene {
public:
    // The fixture goes into dir/subdir (made when not empty) under a unique
    // name with the given prefix; that name is its process name.
    explicit SupervisedScene(const std::string& subdir = "", const std::string& prefix = "fx")
    {
        std::string home = dir_.path();
        if (!subdir.empty()) {
            home += "/" + subdir;
            mkdir(home.c_str(), 0700);
        }
        name_ = UniqueName(prefix);
        executable_ = home + "/" + name_;
        if (symlink(WatchedFixturePath().c_str(), executable_.c_str()) != 0) {
            std::abort();
        }
        command_ = executable_;
        control_ = dir_.File("control");
        stderr_ = dir_.File("stderr");
    }
    SupervisedScene(const SupervisedScene&) = delete;
    SupervisedScene& operator=(const SupervisedScene&) = delete;

    // The watchdog first, so that it launches nothing more, then every start
    // of the fixture, then the lock file a killed watchdog leaves behind.
    ~SupervisedScene()
    {
        run_.reset();
        for (const FixtureStart& start : Starts()) {
            KillIfNamed(start.pid, name_);
        }
        unlink(wdog_.LockFile().c_str());
    }

    // Writes the control file, then starts the watchdog on the scene;
    // prepare runs in its process just before the exec.
    void Start(
        const std::string& control, const std::function<void()>& prepare = [] {})
    {
        WriteFile(control_, control);
        Launch(prepare);
    }

    // Has the watchdog launch this program instead of the fixture itself (a
    // wrapper that execs the fixture, say); set before the start.
    void UseCommand(const std::string& command)
    {
        command_ = command;
    }

    // Starts the watchdog on the scene with whatever is at the control path.
    void Launch(const std::function<void()>& prepare = [] {})
    {
        run_ = std::make_unique<BackgroundRun>(wdog_.path(), Arguments(), stderr_, prepare);
    }

    // Starts the watchdog with these standard streams and no control file.
    void StartWithStreams(StandardStreams streams)
    {
        run_ = std::make_unique<BackgroundRun>(wdog_.path(), Arguments(), streams);
    }

    // Waits until the watchdog holds its lock, that is until it supervises.
    // A lock file alone may be a stale one.
    [[nodiscard]] bool WaitSupervising(double seconds) const
    {
        return WaitFor(seconds, [this] { return LockHolder(wdog_.LockFile()) == run_->pid(); });
    }

    // Waits until the fixture has been started count times in all.
    [[nodiscard]] bool WaitStarts(double seconds, std::size_t count) const
    {
        return WaitFor(seconds, [this, count] { return Starts().size() >= count; });
    }

    [[nodiscard]] std::vector<FixtureStart> Starts() const
    {
        return ReadFixtureStarts(executable_ + ".log");
    }

    [[nodiscard]] const WdogCopy& wdog() const
    {
        return wdog_;
    }
    BackgroundRun& run()
    {
        return *run_;
    }
    [[nodiscard]] const std::string& name() const
    {
        return name_;
    }
    [[nodiscard]] const std::string& executable() const
    {
        return executable_;
    }
    [[nodiscard]] const std::string& control() const
    {
        return control_;
    }
    // What the watchdog wrote to its standard error so far.
    [[nodiscard]] std::string ErrorOutput() const
    {
        return ReadFile(stderr_);
    }
    // The scene's own directory, where the control file lies.
    [[nodiscard]] std::string File(const std::string& name) const
    {
        return dir_.File(name);
    }

private:
    [[nodiscard]] std::vector<std::string> Arguments() const
    {
        return {wdog_.path(), command_, control_, name_};
    }

    TempDir dir_;
    WdogCopy wdog_;
    std::string name_;
    std::string executable_;
    std::string command_;
    std::string control_;
    std::string stderr_;
    std::unique_ptr<BackgroundRun> run_;
};

}  // namespace testing_support

#endif
