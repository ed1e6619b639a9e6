// Processes in shapes the process-table tests need beyond NamedProcess: the
// test process under a name of its own, named processes that are not its
// children, a family that forks when it is killed, a named child that acts on
// its own, a body run in a forked child, a watch that notes the order in which
// processes die, a private /proc and process directories laid out like those
// of /proc, and a program whose main thread has ended while another runs on.
#ifndef WDOG_TESTS_PROCESS_HELPERS_H
#define WDOG_TESTS_PROCESS_HELPERS_H

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace testing_support {

// Seconds of the steady clock since start.
inline double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sets an environment variable, or unsets it when value is null, for the
// lifetime of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name)
    {
        const char* previous = std::getenv(name);
        hadValue_ = previous != nullptr;
        previous_ = hadValue_ ? previous : "";
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ScopedEnvironment(const char* name, const std::string& value)
        : ScopedEnvironment(name, value.c_str())
    {
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment()
    {
        if (hadValue_) {
            setenv(name_, previous_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    bool hadValue_ = false;
    std::string previous_;
};

// Gives the test process (its main thread, whose name /proc shows) another
// name for the guard's lifetime.
class OwnName {
public:
    explicit OwnName(const std::string& name)
    {
        prctl(PR_GET_NAME, saved_, 0, 0, 0);
        prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    }
    OwnName(const OwnName&) = delete;
    OwnName& operator=(const OwnName&) = delete;
    ~OwnName()
    {
        prctl(PR_SET_NAME, saved_, 0, 0, 0);
    }

private:
    char saved_[16] = {};
};

// The name /proc shows for this process.
inline std::string CurrentOwnName()
{
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

// Processes of one name that are grandchildren of the test process: a helper
// child forks them, so the test process cannot reap them.
class ForeignProcesses {
public:
    enum class Fate {
        // They wait to be killed; the helper reaps each one as it dies.
        live,
        // They exit at once and the helper never reaps them: zombies that
        // keep their name in /proc until the helper goes.
        zombie,
        // They wait to be killed, and the helper never reaps them: each one
        // killed stays a zombie until the helper goes.
        unreaped,
    };

    ForeignProcesses(const std::string& name, int count, Fate fate)
    {
        // Orphans of the helper come back to this process, which reaps them
        // on destruction, rather than to an init that may never do so.
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        int channel[2];
        if (pipe(channel) != 0) {
            std::abort();
        }
        helper_ = fork();
        if (helper_ == 0) {
            close(channel[0]);
            RunHelper(name, count, fate, channel[1]);
        }
        close(channel[1]);
        for (int index = 0; index < count; ++index) {
            pid_t pid = 0;
            if (read(channel[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) {
                std::abort();
            }
            pids_.push_back(pid);
        }
        close(channel[0]);
        std::sort(pids_.begin(), pids_.end());
    }
    ForeignProcesses(const ForeignProcesses&) = delete;
    ForeignProcesses& operator=(const ForeignProcesses&) = delete;
    ~ForeignProcesses()
    {
        // Its children die with it (parent-death signal) and come to us.
        kill(helper_, SIGKILL);
        waitpid(helper_, nullptr, 0);
        for (const pid_t pid : pids_) {
            waitpid(pid, nullptr, 0);
        }
    }
    // Ascending.
    [[nodiscard]] const std::vector<pid_t>& pids() const
    {
        return pids_;
    }

private:
    [[noreturn]] static void RunHelper(const std::string& name, int count, Fate fate, int channel)
    {
        prctl(PR_SET_NAME, UniqueName("helper").c_str(), 0, 0, 0);
        for (int index = 0; index < count; ++index) {
            if (fork() == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
                prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
                const pid_t self = getpid();
                (void)!write(channel, &self, sizeof self);
                close(channel);
                if (fate == Fate::zombie) {
                    _exit(0);
                }
                for (;;) {
                    pause();
                }
            }
        }
        close(channel);
        if (fate == Fate::live) {
            while (wait(nullptr) > 0 || errno == EINTR) {
            }
        }
        for (;;) {
            pause();
        }
    }

    pid_t helper_ = -1;
    std::vector<pid_t> pids_;
};

// A program of two processes of one name, a parent and its child, whose
// child forks one more process of the name (a worker) as soon as its parent
// has died, as a program that keeps a worker running does. Whoever kills the
// parent and then the child from one snapshot leaves the worker running.
// Orphans of the family come to this process, which ends them all by pid.
class ForkingFamily {
public:
    explicit ForkingFamily(const std::string& name) : name_(name)
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        int channel[2];
        if (pipe(channel) != 0) {
            std::abort();
        }
        parent_ = fork();
        if (parent_ == 0) {
            close(channel[0]);
            prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
            RunParent(channel[1]);
        }
        close(channel[1]);
        reports_ = channel[0];
        if (read(reports_, &child_, sizeof child_) != static_cast<ssize_t>(sizeof child_)) {
            std::abort();
        }
        fcntl(reports_, F_SETFL, O_NONBLOCK);
    }
    ForkingFamily(const ForkingFamily&) = delete;
    ForkingFamily& operator=(const ForkingFamily&) = delete;
    ~ForkingFamily()
    {
        // The child first: while its parent lives, it forks nothing. A table
        // read of ours may have reaped any of them already, so only a pid
        // that still bears the name is signalled.
        EndIfNamed(child_);
        EndIfNamed(parent_);
        waitpid(parent_, nullptr, 0);
        // The child is ours now, and then its worker.
        waitpid(child_, nullptr, 0);
        const pid_t worker = WaitWorker(0);
        if (worker > 0) {
            EndIfNamed(worker);
            waitpid(worker, nullptr, 0);
        }
        close(reports_);
    }
    [[nodiscard]] pid_t parent() const
    {
        return parent_;
    }
    [[nodiscard]] pid_t child() const
    {
        return child_;
    }
    // The worker, once it has reported itself within seconds; 0 while none has.
    pid_t WaitWorker(double seconds)
    {
        WaitFor(seconds, [this] {
            if (worker_ == 0 &&
                read(reports_, &worker_, sizeof worker_) != static_cast<ssize_t>(sizeof worker_)) {
                worker_ = 0;
            }
            return worker_ != 0;
        });
        return worker_;
    }

private:
    void EndIfNamed(pid_t pid) const
    {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == name_) {
            kill(pid, SIGKILL);
        }
    }

    [[noreturn]] static void RunParent(int reports)
    {
        const pid_t parent = getpid();
        if (fork() == 0) {
            const pid_t child = getpid();
            (void)!write(reports, &child, sizeof child);
            while (getppid() == parent) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // The worker reports itself, so that it is known even when the
            // child is killed right after forking it.
            if (fork() == 0) {
                const pid_t worker = getpid();
                (void)!write(reports, &worker, sizeof worker);
            }
        }
        close(reports);
        for (;;) {
            pause();
        }
    }

    std::string name_;
    pid_t parent_ = -1;
    pid_t child_ = -1;
    pid_t worker_ = 0;
    int reports_ = -1;
};

// Puts an empty file system over /proc in a mount namespace of the calling
// (forked) process alone, so that the real /proc stays as it is for all else.
// Needs root.
inline bool MountPrivateProc(const char* options)
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("wdogt", "/proc", "tmpfs", 0, options) == 0;
}

// A process directory <root>/<entry> as the kernel shows one: "comm" holds
// the name and a newline, "stat" the line "<entry> (<name>) <rest>". root is
// /proc made by MountPrivateProc, or any directory that stands in for it.
inline void AddProcEntry(const std::string& root, const std::string& entry, const std::string& name,
                         const std::string& rest)
{
    const std::string dir = root + "/" + entry;
    mkdir(dir.c_str(), 0755);
    WriteFile(dir + "/comm", name + "\n");
    WriteFile(dir + "/stat", entry + " (" + name + ") " + rest);
}

// A named child whose main thread ends while a second thread runs work (and
// then waits to be killed): /proc shows it as 'Z' with two threads, a
// program that is alive all the same.
class ThreadedLeader : public NamedProcess {
public:
    explicit ThreadedLeader(
        const std::string& name, const std::function<void()>& work = [] {})
        : NamedProcess(name, [work] {
              std::thread([work] {
                  work();
                  for (;;) {
                      pause();
                  }
              }).detach();
              // The main thread alone ends, as with pthread_exit, but
              // without unwinding through the test framework's frames that
              // the fork copied.
              syscall(SYS_exit, 0);
          })
    {
        // Ready once the main thread has gone and the other one runs.
        if (!WaitFor(10, [this] { return StateAndThreads(pid()) == "Z 2"; })) {
            std::abort();
        }
    }

    // "<state> <threads>" from /proc/<pid>/stat, "" when it is gone.
    static std::string StateAndThreads(pid_t pid)
    {
        std::string line;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), line);
        const auto close = line.rfind(") ");
        if (close == std::string::npos) {
            return "";
        }
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        std::string state;
        for (int number = 3; number <= 20 && fields >> field; ++number) {
            if (number == 3) {
                state = field;
            }
            if (number == 20) {
                return state + " " + field;
            }
        }
        return "";
    }
};

// What a body run in a forked child produced.
struct ChildOutcome {
    int status = -1;   // exit status, or -1 when killed by a signal
    std::string text;  // what the body returned, after anything it wrote to stderr
};

// Runs body in a forked child (so that it may change its user, namespaces or
// name freely) and waits for it. The child's stderr goes into the text.
inline ChildOutcome RunInChild(const std::function<std::string()>& body)
{
    int channel[2];
    if (pipe(channel) != 0) {
        std::abort();
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        dup2(channel[1], STDERR_FILENO);
        const std::string text = body();
        (void)!write(channel[1], text.data(), text.size());
        _exit(0);
    }
    close(channel[1]);
    ChildOutcome outcome;
    char chunk[512];
    ssize_t got = 0;
    while ((got = read(channel[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            outcome.text.append(chunk, static_cast<std::size_t>(got));
        }
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// Polls processes from a thread of its own every few milliseconds and groups
// them by the poll at which each was first seen dead (gone or a zombie).
// Processes killed one by one with a wait in between land in groups of one.
class DeathWatch {
public:
    explicit DeathWatch(std::vector<pid_t> pids)
        : watching_(std::move(pids)), thread_([this] { Watch(); })
    {
    }
    DeathWatch(const DeathWatch&) = delete;
    DeathWatch& operator=(const DeathWatch&) = delete;
    ~DeathWatch()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Waits until all have died or seconds passed; the groups seen so far.
    std::vector<std::vector<pid_t>> Groups(double seconds)
    {
        WaitFor(seconds, [this] { return done_.load(); });
        stop_ = true;
        thread_.join();
        return groups_;
    }

private:
    void Watch()
    {
        std::vector<pid_t> alive = watching_;
        while (!alive.empty() && !stop_) {
            std::vector<pid_t> died;
            std::copy_if(alive.begin(), alive.end(), std::back_inserter(died),
                         [](pid_t pid) { return !IsAlive(pid); });
            if (!died.empty()) {
                groups_.push_back(died);
                for (const pid_t pid : died) {
                    alive.erase(std::find(alive.begin(), alive.end(), pid));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        done_ = true;
    }

    std::vector<pid_t> watching_;
    std::vector<std::vector<pid_t>> groups_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace testing_support

#endif
