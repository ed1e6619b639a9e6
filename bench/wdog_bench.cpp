// Side-by-side timings: a table read against the least work any table read
// must do, one supervision cycle's work against one table read and against
// the comm floor (the least work that learns every process's name), and,
// with the caches emptied before each call, against the comm floor and the
// cycle floor (the least work any cycle must do); the same cycle over a
// huge control file against one over an empty file, and `wdog ps` against
// the everyday tools that list or search processes.
//
// Own flags, after Google Benchmark's:
//   --watched=<name>  a running process the cycle looks for (default: a
//                     name that nothing bears, which costs the same scan)
//   --absent=<name>   the name pgrep is asked for (default: made up here)
//   --paced=<count>   runs no benchmark: <count> seconds, each one a sleep
//                     and then, in turns, a lookup of the watched name (its
//                     table read), a cycle's work, the comm floor or the
//                     cycle floor, as a supervising watchdog does its
//                     cycle, and prints the CPU time each took; beside a
//                     live watchdog, these run under the same conditions
//                     (cold caches after each sleep, the same neighbours on
//                     the machine)
//   --paced-scale=<count>
//                     runs no benchmark: <count> seconds, each one a sleep and
//                     then, in turns, a healthy cycle's work (the watched
//                     process checked through the process it kept), the comm
//                     floor or a full lookup of the watched name, and prints
//                     the CPU time each took; beside a live watchdog at each
//                     process count of the scale run
//   --sleeper         runs no benchmark: sleeps a second at a time until it
//                     is killed, as a supervising watchdog does between its
//                     cycles; its CPU time is what the sleep and the wake-up
//                     cost alone
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/init.h>
#include <wx/string.h>
#include <wx/utils.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "app/system_world.h"
#include "proc/process_table.h"

namespace {

struct Settings {
    long pacedReads = 0;
    long pacedScale = 0;
    bool sleeper = false;
    std::string watchedName;
    std::string absentName;
    std::string workDir;
    std::string controlFile;
    std::string hugeControlFile;
};

// A control file that also serves as a log grows without bound; the watchdog
// reads only its start.
constexpr long long kHugeControlBytes = 1LL << 30;

// Written over before each call of the cold benchmark, so that every call
// finds the caches cold, and all of them alike.
constexpr std::size_t kEvictionBytes = std::size_t{64} << 20;

// The least any table read must do: open, read and close every
// /proc/<pid>/stat once, with no parsing and no table. Returns how many
// files gave bytes.
std::size_t ReadEveryStatFile()
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    static constexpr char kPrefix[] = "/proc/";
    static constexpr char kSuffix[] = "/stat";
    char path[64] = "/proc/";
    std::size_t files = 0;
    while (const dirent* item = readdir(proc)) {
        if (item->d_name[0] < '0' || item->d_name[0] > '9') {
            continue;
        }
        const std::size_t length = std::strlen(item->d_name);
        if (sizeof kPrefix - 1 + length + sizeof kSuffix > sizeof path) {
            continue;
        }
        std::memcpy(path + sizeof kPrefix - 1, item->d_name, length);
        std::memcpy(path + sizeof kPrefix - 1 + length, kSuffix, sizeof kSuffix);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        char line[1024];
        if (read(fd, line, sizeof line) > 0) {
            ++files;
        }
        close(fd);
    }
    closedir(proc);
    return files;
}

// One openat, read and close; the bytes read, or -1.
ssize_t ReadWhole(int dirFd, const char* path, char* buffer, std::size_t size)
{
    const int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const ssize_t got = read(fd, buffer, size);
    close(fd);
    return got;
}

// openat, read and close of <pid>/comm relative to one descriptor of /proc,
// for every entry that starts with a digit, with no parsing and no table;
// and, when statOf is not null, of <pid>/stat too for each process of that
// name. Returns how many names it read.
std::size_t ReadCommFiles(const char* statOf)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    const int procFd = dirfd(proc);
    const std::size_t statOfLength = statOf != nullptr ? std::strlen(statOf) : 0;
    static constexpr char kComm[] = "/comm";
    static constexpr char kStat[] = "/stat";
    char path[64];
    std::size_t files = 0;
    while (const dirent* item = readdir(proc)) {
        if (item->d_name[0] < '0' || item->d_name[0] > '9') {
            continue;
        }
        const std::size_t length = std::strlen(item->d_name);
        if (length + sizeof kComm > sizeof path) {
            continue;
        }
        std::memcpy(path, item->d_name, length);
        std::memcpy(path + length, kComm, sizeof kComm);
        char name[512];
        const ssize_t got = ReadWhole(procFd, path, name, sizeof name);
        files += got > 0 ? 1 : 0;
        // comm ends the name with a newline.
        if (statOf != nullptr && got == static_cast<ssize_t>(statOfLength + 1) &&
            std::memcmp(name, statOf, statOfLength) == 0) {
            std::memcpy(path + length, kStat, sizeof kStat);
            char line[1024];
            benchmark::DoNotOptimize(ReadWhole(procFd, path, line, sizeof line));
        }
    }
    closedir(proc);
    return files;
}

// The least work that learns the name of every process.
std::size_t ReadEveryCommFile()
{
    return ReadCommFiles(nullptr);
}

// The least work a healthy cycle must do, as a bare C loop: the comm floor,
// and what the cycle cannot do without besides the names: the reap of one
// child and the own pid, the stat line of each process that bears the
// watched name (the zombie rule needs its state and threads), and the
// control file's stamps and first bytes (stat, then open, fstat, read and
// close, opened as the watchdog opens it). No parsing, no table, no
// decoding. Returns how many names it read.
std::size_t ReadCycleFloor(const char* controlFile, const char* watchedName)
{
    waitpid(-1, nullptr, WNOHANG);
    benchmark::DoNotOptimize(getpid());
    struct stat stamps {};
    benchmark::DoNotOptimize(stat(controlFile, &stamps));
    const std::size_t files = ReadCommFiles(watchedName);
    const int fd = open(controlFile, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        fstat(fd, &stamps);
        char start[4097];
        benchmark::DoNotOptimize(read(fd, start, sizeof start));
        close(fd);
    }
    return files;
}

void Floor(benchmark::State& state)
{
    std::size_t files = 0;
    while (state.KeepRunning()) {
        files = ReadEveryStatFile();
        benchmark::DoNotOptimize(files);
    }
    state.counters["processes"] = static_cast<double>(files);
}

// As every lookup makes it: a fresh local table, filled and freed.
void TableRead(benchmark::State& state)
{
    std::size_t processes = 0;
    while (state.KeepRunning()) {
        ProcessTable table;
        benchmark::DoNotOptimize(ReadProcessTable(table, nullptr, 0));
        processes = table.size();
    }
    state.counters["processes"] = static_cast<double>(processes);
}

// Everything a healthy cycle does apart from its one-second sleep; the pid
// the lookup found.
std::int64_t OneCycle(World& world)
{
    benchmark::DoNotOptimize(world.WallSeconds());
    benchmark::DoNotOptimize(world.ControlFileTimes());
    const std::int64_t found = world.SeeWatched().pid;
    const wxString firstLine = world.ControlFileFirstLine();
    benchmark::DoNotOptimize(firstLine.length());
    return found;
}

// The real World the watchdog uses, over the given control file. Never
// launches: a healthy cycle does not restart. Its lock is never taken: a
// cycle's work does not look at it. It keeps no record, as by default.
class BenchWorld {
public:
    BenchWorld(const Settings& settings, const std::string& control)
        : m_command(wxString::FromUTF8("/nonexistent")),
          m_controlFile(wxString::FromUTF8(control)),
          m_processName(wxString::FromUTF8(settings.watchedName)),
          m_lock(""),
          m_record("", "wdog_bench"),
          m_world(m_command, m_controlFile, m_processName, LaunchContext{"wdog_bench", 2}, m_lock,
                  m_record)
    {
    }
    World& world()
    {
        return m_world;
    }

private:
    const wxString m_command;
    const wxString m_controlFile;
    const wxString m_processName;
    InstanceLock m_lock;
    Record m_record;
    SystemWorld m_world;
};

void CycleWork(benchmark::State& state, const Settings& settings, const std::string& control)
{
    BenchWorld bench(settings, control);
    std::int64_t found = 0;
    while (state.KeepRunning()) {
        found = OneCycle(bench.world());
    }
    state.counters["found"] = found != 0 ? 1 : 0;
}

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double TimedCycle(World& world)
{
    const double start = ThreadCpuSeconds();
    OneCycle(world);
    return ThreadCpuSeconds() - start;
}

// The cycle over the huge control file against the one over the empty file,
// taken in turns within one run (in both orders), so that whatever else the
// machine does falls on both alike: on a shared machine two separate
// benchmarks of the same work differ by more than the control file costs.
void CycleWorkHugeOverEmpty(benchmark::State& state, const Settings& settings)
{
    BenchWorld empty(settings, settings.controlFile);
    BenchWorld huge(settings, settings.hugeControlFile);
    double emptySeconds = 0;
    double hugeSeconds = 0;
    bool emptyFirst = true;
    while (state.KeepRunning()) {
        if (emptyFirst) {
            emptySeconds += TimedCycle(empty.world());
        }
        hugeSeconds += TimedCycle(huge.world());
        if (!emptyFirst) {
            emptySeconds += TimedCycle(empty.world());
        }
        emptyFirst = !emptyFirst;
    }
    state.counters["huge_over_empty"] = hugeSeconds / emptySeconds;
}

double TimedCommFloor()
{
    const double start = ThreadCpuSeconds();
    benchmark::DoNotOptimize(ReadEveryCommFile());
    return ThreadCpuSeconds() - start;
}

double TimedCycleFloor(const Settings& settings)
{
    const double start = ThreadCpuSeconds();
    benchmark::DoNotOptimize(
        ReadCycleFloor(settings.controlFile.c_str(), settings.watchedName.c_str()));
    return ThreadCpuSeconds() - start;
}

// The table read that a cycle's lookup makes: every process's name, and the
// state of those of the watched name.
double TimedLookup(const std::string& name)
{
    const double start = ThreadCpuSeconds();
    std::int64_t found = 0;
    benchmark::DoNotOptimize(FindProcess(name.c_str(), found));
    return ThreadCpuSeconds() - start;
}

// The cycle's work against the comm floor, taken in turns within one run
// (in both orders), so that whatever else the machine does falls on both
// alike.
void CycleWorkOverCommFloor(benchmark::State& state, const Settings& settings)
{
    BenchWorld bench(settings, settings.controlFile);
    double cycleSeconds = 0;
    double floorSeconds = 0;
    bool cycleFirst = true;
    while (state.KeepRunning()) {
        if (cycleFirst) {
            cycleSeconds += TimedCycle(bench.world());
        }
        floorSeconds += TimedCommFloor();
        if (!cycleFirst) {
            cycleSeconds += TimedCycle(bench.world());
        }
        cycleFirst = !cycleFirst;
    }
    state.counters["cycle_ms"] =
        benchmark::Counter(cycleSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["floor_ms"] =
        benchmark::Counter(floorSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["cycle_over_floor"] = cycleSeconds / floorSeconds;
}

// Writes one byte of every cache line of the buffer.
void Evict(std::vector<char>& buffer, char value)
{
    for (std::size_t at = 0; at < buffer.size(); at += 64) {
        buffer[at] = value;
    }
    benchmark::ClobberMemory();
}

// The comm floor, the cycle floor and the cycle's work in turns, each one
// after the caches were emptied: the same cold start for all three, which
// a sleep on a shared machine does not give. Sharper than the paced turns,
// and it parts the cycle's cost above the comm floor into what any cycle
// must do and what this one adds.
void ColdCycleOverFloors(benchmark::State& state, const Settings& settings)
{
    BenchWorld bench(settings, settings.controlFile);
    std::vector<char> evictor(kEvictionBytes);
    double seconds[3] = {};
    unsigned round = 0;
    while (state.KeepRunning()) {
        for (unsigned turn = 0; turn < 3; ++turn) {
            const unsigned which = (turn + round) % 3;
            Evict(evictor, static_cast<char>(round));
            seconds[which] += which == 0   ? TimedCommFloor()
                              : which == 1 ? TimedCycleFloor(settings)
                                           : TimedCycle(bench.world());
        }
        ++round;
    }
    state.counters["floor_ms"] =
        benchmark::Counter(seconds[0] * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["cycle_floor_ms"] =
        benchmark::Counter(seconds[1] * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["cycle_ms"] =
        benchmark::Counter(seconds[2] * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["cycle_floor_over_floor"] = seconds[1] / seconds[0];
    state.counters["cycle_over_floor"] = seconds[2] / seconds[0];
    state.counters["cycle_over_cycle_floor"] = seconds[2] / seconds[1];
}

// The outcome of one run of a command.
struct Outcome {
    int status = -1;          // exit status, -1 when not started or not exited
    double cpuSeconds = 0.0;  // user and system time of the command itself
};

double Seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Runs argv to completion with its output thrown away.
Outcome RunQuietly(const std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    std::transform(argv.begin(), argv.end(), std::back_inserter(pointers),
                   [](const std::string& word) { return const_cast<char*>(word.c_str()); });
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    if (failed != 0) {
        return outcome;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            return outcome;
        }
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.cpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    return outcome;
}

// Wall time of a whole run, start-up included: that is what a user waits
// for. The command's own CPU time goes beside it, since on a busy machine it
// varies less.
void Command(benchmark::State& state, const std::vector<std::string>& argv, int expectedStatus)
{
    double cpuSeconds = 0.0;
    while (state.KeepRunning()) {
        const Outcome outcome = RunQuietly(argv);
        if (outcome.status != expectedStatus) {
            state.SkipWithError(("unexpected outcome of " + argv[0]).c_str());
            break;
        }
        cpuSeconds += outcome.cpuSeconds;
    }
    state.counters["child_cpu_ms"] =
        benchmark::Counter(cpuSeconds * 1e3, benchmark::Counter::kAvgIterations);
}

// A lookup, a cycle's work, the comm floor and the cycle floor in turns,
// each one after a one-second sleep as a supervising watchdog's cycle comes
// (see --paced above), so that each finds the caches as cold as the others
// do.
void RunPacedTurns(const Settings& settings, long seconds)
{
    BenchWorld bench(settings, settings.controlFile);
    constexpr long kTurns = 4;
    double used[kTurns] = {};
    long done[kTurns] = {};
    for (long second = 0; second < seconds; ++second) {
        wxMilliSleep(1000);
        const long turn = second % kTurns;
        used[turn] += turn == 0   ? TimedLookup(settings.watchedName)
                      : turn == 1 ? TimedCycle(bench.world())
                      : turn == 2 ? TimedCommFloor()
                                  : TimedCycleFloor(settings);
        ++done[turn];
    }
    std::printf("reads=%ld\ncpu_ns=%.0f\n", done[0], used[0] * 1e9);
    std::printf("cycles=%ld\ncycle_cpu_ns=%.0f\n", done[1], used[1] * 1e9);
    std::printf("floors=%ld\nfloor_cpu_ns=%.0f\n", done[2], used[2] * 1e9);
    std::printf("cycle_floors=%ld\ncycle_floor_cpu_ns=%.0f\n", done[3], used[3] * 1e9);
}

// A healthy cycle's work, the comm floor and a full lookup in turns, each
// one after a one-second sleep, beside a live watchdog: the cycle, which
// checks the process it kept, against what reading every name costs at the
// same moment and process count.
void RunScaleTurns(const Settings& settings, long seconds)
{
    BenchWorld bench(settings, settings.controlFile);
    // Its first lookup reads the whole table and keeps the watched process.
    OneCycle(bench.world());
    constexpr long kTurns = 3;
    double used[kTurns] = {};
    long done[kTurns] = {};
    for (long second = 0; second < seconds; ++second) {
        wxMilliSleep(1000);
        const long turn = second % kTurns;
        used[turn] += turn == 0   ? TimedCycle(bench.world())
                      : turn == 1 ? TimedCommFloor()
                                  : TimedLookup(settings.watchedName);
        ++done[turn];
    }
    std::printf("cycles=%ld\ncycle_cpu_ns=%.0f\n", done[0], used[0] * 1e9);
    std::printf("floors=%ld\nfloor_cpu_ns=%.0f\n", done[1], used[1] * 1e9);
    std::printf("reads=%ld\nread_cpu_ns=%.0f\n", done[2], used[2] * 1e9);
}

// Takes --watched=, --absent=, --paced= and --paced-scale= out of the arguments Google Benchmark
// left.
bool ParseOwnFlags(int argc, char** argv, Settings& settings)
{
    static constexpr char kWatched[] = "--watched=";
    static constexpr char kAbsent[] = "--absent=";
    static constexpr char kPaced[] = "--paced=";
    static constexpr char kPacedScale[] = "--paced-scale=";
    static constexpr char kSleeper[] = "--sleeper";
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.rfind(kWatched, 0) == 0) {
            settings.watchedName = word.substr(sizeof kWatched - 1);
        } else if (word.rfind(kAbsent, 0) == 0) {
            settings.absentName = word.substr(sizeof kAbsent - 1);
        } else if (word.rfind(kPaced, 0) == 0) {
            settings.pacedReads = std::strtol(word.c_str() + sizeof kPaced - 1, nullptr, 10);
        } else if (word.rfind(kPacedScale, 0) == 0) {
            settings.pacedScale = std::strtol(word.c_str() + sizeof kPacedScale - 1, nullptr, 10);
        } else if (word == kSleeper) {
            settings.sleeper = true;
        } else {
            std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
            return false;
        }
    }
    return true;
}

// A name of at most 15 bytes that nothing else bears.
std::string MadeUpName(const char* prefix)
{
    char name[16];
    std::snprintf(name, sizeof name, "%s%lx", prefix, static_cast<unsigned long>(getpid()));
    return name;
}

// Two control files: an empty one, as a program that only touches it leaves
// it, and a huge sparse one whose first line is no command, as a log is.
bool MakeControlFiles(Settings& settings)
{
    char dir[] = "/tmp/wdog-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return false;
    }
    settings.workDir = dir;
    settings.controlFile = settings.workDir + "/control";
    settings.hugeControlFile = settings.workDir + "/huge-control";
    std::FILE* file = std::fopen(settings.controlFile.c_str(), "w");
    if (file == nullptr || std::fclose(file) != 0) {
        return false;
    }
    file = std::fopen(settings.hugeControlFile.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fputs("a log line, no command\n", file) >= 0;
    return std::fclose(file) == 0 && written &&
           truncate(settings.hugeControlFile.c_str(), kHugeControlBytes) == 0;
}

void RemoveControlFiles(const Settings& settings)
{
    std::remove(settings.controlFile.c_str());
    std::remove(settings.hugeControlFile.c_str());
    rmdir(settings.workDir.c_str());
}

void RegisterAll(const Settings& settings)
{
    benchmark::RegisterBenchmark("floor_open_read_close", Floor)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("table_read", TableRead)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("cycle_work", CycleWork, settings, settings.controlFile)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("cycle_work_huge_control", CycleWork, settings,
                                 settings.hugeControlFile)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("cycle_work_huge_over_empty", CycleWorkHugeOverEmpty, settings)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("cycle_work_over_comm_floor", CycleWorkOverCommFloor, settings)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("cold_cycle_over_floors", ColdCycleOverFloors, settings)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("cmd_wdog_ps", Command,
                                 std::vector<std::string>{WDOG_BINARY, "ps"}, 0)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("cmd_ps", Command,
                                 std::vector<std::string>{"ps", "-eo", "pid=,comm="}, 0)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("cmd_pgrep", Command,
                                 std::vector<std::string>{"pgrep", "-x", settings.absentName}, 1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv)
{
    // wxString's conversions and wxTextFile outside an application object.
    const wxInitializer framework;
    benchmark::Initialize(&argc, argv);
    Settings settings;
    if (!ParseOwnFlags(argc, argv, settings)) {
        return 2;
    }
    if (settings.sleeper) {
        for (;;) {
            wxMilliSleep(1000);
        }
    }
    if (settings.watchedName.empty()) {
        settings.watchedName = MadeUpName("wdbx");
    }
    if (settings.absentName.empty()) {
        settings.absentName = MadeUpName("wdbn");
    }
    if (!framework.IsOk() || !MakeControlFiles(settings)) {
        std::fputs("wdog_bench: could not set up\n", stderr);
        return 1;
    }
    if (settings.pacedReads > 0) {
        RunPacedTurns(settings, settings.pacedReads);
    } else if (settings.pacedScale > 0) {
        RunScaleTurns(settings, settings.pacedScale);
    } else {
        RegisterAll(settings);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    RemoveControlFiles(settings);
    return 0;
}
