// The watched program of the fault campaign (campaign.py beside it), and the
// campaign's two helpers, by how it is started:
//
//   <dir>/<file>              (no arguments, as the watchdog launches it)
//       One instance of the watched program. It takes the watched name from
//       SOAK_NAME first of all (the file bears another, so that the name
//       comes with the program, not with the exec, as with a program that
//       names itself or one started by a wrapper), takes its fate, the next
//       line of <dir>/<file>.fates, beats <dir>/<file>.control once a
//       second, and at the fate's moment plays it. What it does it reports,
//       with the wall clock's exact time, as lines of <dir>/<file>.events,
//       so that the campaign measures each relaunch from the fault itself.
//   <dir>/<file> bystander    Only waits: under a name close to a watched
//                             one, or under SOAK_NAME when that is set.
//   <dir>/<name> reader       Looks itself up in the process table once a
//                             second, as a watchdog's cycle looks up its
//                             program, so that the campaign can weigh a
//                             cycle's CPU against a table read.
//
// An instance launched while <dir>/<file>.slow exists (a slow fate of the
// instance before left it) takes it and starts slowly: it keeps the file's
// name for its first ten seconds, as a wrapper that waits for a dependency
// before it starts the program does, and only then takes the watched name;
// its fate's delay counts from then.
//
// <file>.fates holds "deadline <epoch seconds>" and then one fate a line:
//   <kind> <delay s> <worst s> [argument...]
//   crash <abort|segv|exit>   dies that way
//   hang                      stays but stops beating
//   stop                      stops beating and stops itself with SIGSTOP
//   crowd <n> <abort|segv|exit|hang>
//                             forks n processes of its name that never beat,
//                             then dies or hangs
//   family                    forks a child of its name that, once the
//                             instance has died, forks one more (a worker);
//                             then hangs
//   pair                      with a partner of its name, each of which
//                             forks a new partner the moment the other dies;
//                             hangs
//   foreign <abort|segv|exit> asks the campaign for a process of its name
//                             that the watchdog may not signal, then dies
//   slow <restart|hang>       has the next instance start slowly, then writes
//                             "restart" and stays (beating), or hangs
//   log                       beats by appending a line to the control file,
//                             as a program whose log is the control file
//                             does, instead of touching it; then hangs
//   ahead                     sets the control file's time stamps ten minutes
//                             ahead of the clock, then hangs
//   restart <0|seconds|stay>  writes "restart", then leaves at once, leaves
//                             after that many seconds, or stays (beating)
//   restart die <s> <linger>  writes "restart", s seconds later "die", and
//                             leaves linger seconds after that (beating)
//   mainthread <seconds> <abort|segv|exit>
//                             its main thread ends while a second thread
//                             beats on for that many seconds, then dies
// A fate whose worst answer would come after the deadline is not started:
// the instance beats until the end instead, and the fate waits for the next
// run. <file>.next, under an exclusive lock, counts the fates taken.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc/process_table.h"

namespace {

constexpr double kBeatSeconds = 1.0;
// How long a slow starter bears another name before the watched one.
constexpr double kSlowStartSeconds = 10.0;

double Now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void SleepUntil(double when)
{
    timespec until{};
    until.tv_sec = static_cast<time_t>(when);
    until.tv_nsec = static_cast<long>((when - static_cast<double>(until.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

[[noreturn]] void WaitForever()
{
    for (;;) {
        pause();
    }
}

struct Fate {
    std::string line = "healthy 0 0";  // as taken from the fates file
    std::string kind = "healthy";
    double delay = 0;
    std::vector<std::string> arguments;
    long index = -1;  // -1: no fate taken
};

Fate ParseFate(const std::string& line, long index)
{
    Fate fate;
    std::istringstream words(line);
    double worst = 0;
    words >> fate.kind >> fate.delay >> worst;
    std::string argument;
    while (words >> argument) {
        fate.arguments.push_back(argument);
    }
    fate.line = line;
    fate.index = index;
    return fate;
}

// Takes the next fate when its worst answer still comes before the
// deadline; otherwise leaves it for a later run and stays healthy.
Fate TakeFate(const std::string& base, double start)
{
    std::ifstream fates(base + ".fates");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(fates, line)) {
        lines.push_back(line);
    }
    if (lines.empty()) {
        return Fate{};
    }
    const double deadline = std::strtod(lines[0].c_str() + lines[0].find(' '), nullptr);

    const int fd = open((base + ".next").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return Fate{};
    }
    flock(fd, LOCK_EX);
    char text[32] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    const long index = got > 0 ? std::strtol(text, nullptr, 10) : 0;
    Fate fate;
    if (index + 1 < static_cast<long>(lines.size())) {
        const Fate next = ParseFate(lines[static_cast<std::size_t>(index) + 1], index);
        std::istringstream words(next.line);
        std::string kind;
        double delay = 0;
        double worst = 0;
        words >> kind >> delay >> worst;
        if (start + worst <= deadline) {
            fate = next;
            const std::string counted = std::to_string(index + 1) + "\n";
            if (ftruncate(fd, 0) != 0 || pwrite(fd, counted.data(), counted.size(), 0) !=
                                             static_cast<ssize_t>(counted.size())) {
                fate = Fate{};
            }
        }
    }
    flock(fd, LOCK_UN);
    close(fd);
    return fate;
}

// One line "<time> <pid> <event> <details>" in a single write, so that lines
// of instances and crowd members never interleave. The pid is the instance's
// the line is about: the reporting process's own unless given.
void Report(const std::string& base, double when, const std::string& event, pid_t about = getpid())
{
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%.6f %ld ", when, static_cast<long>(about));
    const std::string line = stamp + event + "\n";
    const int fd =
        open((base + ".events").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line.data(), line.size()) < 0) {
            std::perror("soak fixture: events");
        }
        close(fd);
    }
}

double ChangeTime(const struct stat& info)
{
    const auto seconds = [](const timespec& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
    };
    const double modified = seconds(info.st_mtim);
    const double changed = seconds(info.st_ctim);
    return modified > changed ? modified : changed;
}

// Like touch(1): creates the file when it is absent (the campaign removes it
// now and then) and leaves its content alone. Returns the file's change time
// afterwards, 0 when the beat failed.
double Beat(const std::string& control)
{
    const int fd = open(control.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return 0;
    }
    struct stat info {};
    const bool done = futimens(fd, nullptr) == 0 && fstat(fd, &info) == 0;
    close(fd);
    return done ? ChangeTime(info) : 0;
}

// A beat of a program whose log is the control file: one line appended in
// a single write. Returns the file's change time afterwards, 0 when the beat
// failed.
double AppendLogLine(const std::string& control, long number)
{
    const int fd = open(control.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return 0;
    }
    char line[96];
    const int length = std::snprintf(line, sizeof line, "log %ld line %ld at %.6f\n",
                                     static_cast<long>(getpid()), number, Now());
    struct stat info {};
    const bool done =
        write(fd, line, static_cast<std::size_t>(length)) == length && fstat(fd, &info) == 0;
    close(fd);
    return done ? ChangeTime(info) : 0;
}

// Sets the control file's time stamps ten minutes ahead of the clock, as a
// touch with a date in the future does. Returns the moment of the setting,
// its status-change time (the kernel dates it by the clock), 0 on failure.
double SetStampAhead(const std::string& control)
{
    const int fd = open(control.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return 0;
    }
    const timespec ahead{std::time(nullptr) + 600, 0};
    const timespec both[2] = {ahead, ahead};
    struct stat info {};
    const bool done = futimens(fd, both) == 0 && fstat(fd, &info) == 0;
    close(fd);
    return done ? static_cast<double>(info.st_ctim.tv_sec) +
                      static_cast<double>(info.st_ctim.tv_nsec) * 1e-9
                : 0;
}

// The whole first line, in one write after the truncation.
void Tell(const std::string& control, const char* command)
{
    const int fd = open(control.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const std::string line = std::string(command) + "\n";
        if (write(fd, line.data(), line.size()) < 0) {
            std::perror("soak fixture: control file");
        }
        close(fd);
    }
}

[[noreturn]] void Crash(const std::string& how)
{
    if (how == "abort") {
        std::abort();
    }
    if (how == "segv") {
        // A real invalid access, not a raised signal.
        static volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
    std::exit(3);
}

class Instance {
public:
    Instance(std::string base, Fate fate, double start)
        : base_(std::move(base)),
          control_(base_ + ".control"),
          fate_(std::move(fate)),
          start_(start),
          logs_(fate_.kind == "log")
    {
        Report(base_, start_,
               "start ppid=" + std::to_string(getppid()) + " fate=" + std::to_string(fate_.index) +
                   " " + fate_.line);
    }

    // A slow starter took the watched name: its fate counts from now.
    void Appear()
    {
        start_ = Now();
        Report(base_, start_, "appears");
    }

    void Run()
    {
        lastBeat_ = BeatOnce();
        if (fate_.kind == "healthy") {
            BeatUntil(-1);
        }
        BeatUntil(start_ + fate_.delay);
        if (fate_.kind == "slow") {
            LeaveSlowStart();
            if (Argument(0) == "restart") {
                AskForRestart("stay");
            }
        }
        if (fate_.kind == "restart") {
            AskForRestart(Argument(0));
        }
        if (fate_.kind == "mainthread") {
            EndMainThread();
        }
        if (fate_.kind == "ahead") {
            lastBeat_ = SetStampAhead(control_);
        }
        Report(base_, Now(), "last-beat " + std::to_string(lastBeat_));
        if (fate_.kind == "crash") {
            Die(Argument(0));
        }
        if (fate_.kind == "family") {
            Family();
        }
        if (fate_.kind == "pair") {
            RespawningPair();
        }
        if (fate_.kind == "foreign") {
            AskForForeign();
            Die(Argument(0));
        }
        if (fate_.kind == "hang" || fate_.kind == "ahead" || fate_.kind == "family" ||
            fate_.kind == "slow" || fate_.kind == "log") {
            Report(base_, Now(), "hang");
            WaitForever();
        }
        if (fate_.kind == "stop") {
            Report(base_, Now(), "stop");
            raise(SIGSTOP);
            WaitForever();
        }
        if (fate_.kind == "crowd") {
            Crowd(std::atoi(Argument(0).c_str()));
            if (Argument(1) == "hang") {
                Report(base_, Now(), "hang");
                WaitForever();
            }
            Die(Argument(1));
        }
        Report(base_, Now(), "unknown-fate");
        BeatUntil(-1);
    }

private:
    std::string Argument(std::size_t i) const
    {
        return i < fate_.arguments.size() ? fate_.arguments[i] : std::string();
    }

    // A touch of the control file, or a line appended to it.
    double BeatOnce()
    {
        return logs_ ? AppendLogLine(control_, ++logLines_) : Beat(control_);
    }

    // Beats once a second until `until` (for ever when negative); the last
    // beat comes less than a second before it.
    void BeatUntil(double until)
    {
        for (double next = Now() + kBeatSeconds; until < 0 || next < until; next += kBeatSeconds) {
            SleepUntil(next);
            lastBeat_ = BeatOnce();
        }
        if (until >= 0) {
            SleepUntil(until);
        }
    }

    // The main thread ends while a second thread beats on and then dies as
    // a crash does. Meanwhile /proc shows the process in state Z, as it
    // shows a zombie, with the beating thread counted: the program runs.
    // The thread takes copies of all it needs, since the main thread's
    // objects go with it.
    [[noreturn]] void EndMainThread()
    {
        const double until = Now() + std::strtod(Argument(0).c_str(), nullptr);
        std::thread([base = base_, control = control_, how = Argument(1), until,
                     lastBeat = lastBeat_]() mutable {
            for (double next = Now() + kBeatSeconds; next < until; next += kBeatSeconds) {
                SleepUntil(next);
                lastBeat = Beat(control);
            }
            SleepUntil(until);
            Report(base, Now(), "last-beat " + std::to_string(lastBeat));
            Report(base, Now(), "dying " + how);
            Crash(how);
        }).detach();
        Report(base_, Now(), "main-thread-ends");
        pthread_exit(nullptr);
    }

    [[noreturn]] void Die(const std::string& how)
    {
        Report(base_, Now(), "dying " + how);
        Crash(how);
    }

    // Processes of the same name that never beat: forks, so they bear the
    // name without being instances (they take no fate and report nothing).
    void Crowd(int count)
    {
        std::string pids;
        for (int i = 0; i < count; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                WaitForever();
            }
            pids += (pids.empty() ? "" : ",") + std::to_string(child);
        }
        Report(base_, Now(), "crowd " + pids);
    }

    // A child of the instance's name that, once the instance has died,
    // forks one more process of the name, as a program that keeps a worker
    // running does. Killed one by one from one table, the family leaves
    // that worker behind. Both are reported as the instance's.
    void Family()
    {
        const pid_t instance = getpid();
        const pid_t child = fork();
        if (child == 0) {
            while (getppid() == instance) {
                usleep(10'000);
            }
            const pid_t worker = fork();
            if (worker == 0) {
                WaitForever();
            }
            Report(base_, Now(), "worker " + std::to_string(worker), instance);
            WaitForever();
        }
        Report(base_, Now(), "crowd " + std::to_string(child));
    }

    // Two processes of the instance's name, each of which forks a new
    // partner the moment the other dies, as keep-alive pairs do: a child
    // learns of its parent's end by the end of a pipe, a parent of its
    // child's by waitpid. Killed one at a time, the survivor always forks
    // anew. Every process born is reported as the instance's.
    [[noreturn]] void RespawningPair()
    {
        const pid_t instance = getpid();
        bool first = true;
        for (;;) {
            int link[2];
            if (pipe(link) != 0) {
                WaitForever();
            }
            const pid_t partner = fork();
            if (partner == 0) {
                close(link[1]);
                char byte = 0;
                while (read(link[0], &byte, 1) != 0) {
                }
                close(link[0]);
                // The parent has gone: this one is the parent of the next.
                first = false;
                continue;
            }
            close(link[0]);
            Report(base_, Now(), (first ? "crowd " : "worker ") + std::to_string(partner),
                   instance);
            if (first) {
                Report(base_, Now(), "hang");
                first = false;
            }
            waitpid(partner, nullptr, 0);
            close(link[1]);
        }
    }

    // The next instance takes the mark at its launch and starts slowly.
    void LeaveSlowStart()
    {
        const int fd = open((base_ + ".slow").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
        }
        Report(base_, Now(), "slow-next");
    }

    // The campaign starts the foreign process when it reads this; a second
    // leaves it time to, so that it runs before the instance dies.
    void AskForForeign()
    {
        Report(base_, Now(), "foreign-wanted");
        SleepUntil(Now() + 1.0);
    }

    // leave: "stay", "die" or the seconds until it leaves.
    [[noreturn]] void AskForRestart(const std::string& leave)
    {
        Tell(control_, "restart");
        const double asked = Now();
        Report(base_, asked, "ask");
        if (leave == "stay") {
            BeatUntil(-1);
        }
        if (leave == "die") {
            // Stops the watchdog while it waits for us to leave; reported
            // first, so that the campaign knows before the watchdog can act.
            BeatUntil(asked + std::strtod(Argument(1).c_str(), nullptr));
            Report(base_, Now(), "die");
            Tell(control_, "die");
            BeatUntil(Now() + std::strtod(Argument(2).c_str(), nullptr));
        } else {
            BeatUntil(asked + std::strtod(leave.c_str(), nullptr));
        }
        Report(base_, Now(), "leaving");
        std::exit(0);
    }

    std::string base_;
    std::string control_;
    Fate fate_;
    double start_;
    bool logs_;
    long logLines_ = 0;
    double lastBeat_ = 0;
};

// Whether this instance is to start slowly: it takes the mark the instance
// before left, so that only the one launched next starts slowly.
bool TakeSlowStart(const std::string& base)
{
    const std::string mark = base + ".slow";
    const std::string taken = mark + "." + std::to_string(getpid());
    if (rename(mark.c_str(), taken.c_str()) != 0) {
        return false;
    }
    unlink(taken.c_str());
    return true;
}

// Takes the watched name, given by SOAK_NAME; the file's name stays when it
// is not given.
void TakeWatchedName()
{
    const char* const name = std::getenv("SOAK_NAME");
    if (name != nullptr) {
        prctl(PR_SET_NAME, name, 0, 0, 0);
    }
}

// One lookup of its own name, then a one-second sleep: a watchdog's cycle
// without the control file. The lookup reads the table as the watchdog's
// does, the state of its one process of the name included.
[[noreturn]] void ReadTables()
{
    for (;;) {
        std::int64_t found = 0;
        FindProcess(nullptr, found);
        sleep(1);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "bystander") {
        TakeWatchedName();
        WaitForever();
    }
    if (mode == "reader") {
        ReadTables();
    }
    const double start = Now();
    // A crash leaves no core file behind in the working directory.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    const std::string base = argv[0];
    if (TakeSlowStart(base)) {
        Instance instance(base, TakeFate(base, start + kSlowStartSeconds), start);
        SleepUntil(start + kSlowStartSeconds);
        TakeWatchedName();
        instance.Appear();
        instance.Run();
        return 0;
    }
    TakeWatchedName();
    Instance instance(base, TakeFate(base, start), start);
    instance.Run();
    return 0;
}
