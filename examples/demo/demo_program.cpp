// The demo's watched program. Every instance touches its control file every
// two seconds, as a watched program must, and acts out one scene, chosen by
// how many instances came before it:
//   1. starts the watchdog on itself, then crashes after eight seconds;
//   2. (brought back by the watchdog) asks for "restart" and leaves;
//   3. (brought back again) sends the watchdog away with "die", waits until
//      it has gone, and ends.
// The watchdog launches the program again with no arguments, so an instance
// finds all it needs in the environment the runner set up (the watchdog
// passes it on) and in the demo's state directory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "timeline.h"

namespace {

constexpr unsigned kBeatSeconds = 2;
constexpr unsigned kFirstLifeSeconds = 8;
constexpr unsigned kSceneDelaySeconds = 4;
// How long the last instance waits for the watchdog to leave.
constexpr unsigned kFarewellSeconds = 15;

struct Instance {
    std::string self;      // our path, as the watchdog is to launch it again
    std::string name;      // our process name as the kernel shows it
    std::string watchdog;  // the watchdog's path
    std::string control;   // the control file
    std::string state;     // the demo's state directory
    std::int64_t epochMs = 0;
    long pid = 0;
    int number = 0;  // 1 for the first instance, 2 for the next...
};

// The watchdog finds us by the path it is given; a relative one would only
// work from the directory we happen to run in.
std::string AbsolutePath(const std::string& path)
{
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char* cwd = getcwd(nullptr, 0);
    std::string absolute = std::string(cwd != nullptr ? cwd : ".") + "/" + path;
    std::free(cwd);
    return absolute;
}

// The name under which the kernel lists us: the first 15 bytes of the file
// name we were started by (the demo's link, not the file it points to).
std::string OwnProcessName()
{
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Counts this instance in the state directory and returns its number.
int CountInstance(const std::string& state)
{
    const std::string path = state + "/instances";
    int before = 0;
    std::ifstream(path) >> before;
    std::ofstream(path) << before + 1 << '\n';
    return before + 1;
}

bool LoadInstance(const char* argv0, Instance& instance)
{
    const char* watchdog = std::getenv(demo::kWatchdogVariable);
    const char* state = std::getenv(demo::kStateVariable);
    const char* epoch = std::getenv(demo::kEpochVariable);
    if (watchdog == nullptr || state == nullptr || epoch == nullptr || argv0 == nullptr) {
        return false;
    }
    instance.self = AbsolutePath(argv0);
    instance.name = OwnProcessName();
    instance.watchdog = watchdog;
    instance.state = state;
    instance.control = instance.state + "/control";
    instance.epochMs = std::strtoll(epoch, nullptr, 10);
    instance.pid = static_cast<long>(getpid());
    instance.number = CountInstance(instance.state);
    return true;
}

void Print(const Instance& instance, const std::string& event)
{
    demo::PrintEvent(instance.epochMs, event, instance.pid);
}

// The heartbeat: any change of the control file's times counts. Opening
// without truncation leaves a command in it untouched.
void Touch(const std::string& control)
{
    const int fd = open(control.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        futimens(fd, nullptr);
        close(fd);
    }
}

void WriteCommand(const std::string& control, const char* command)
{
    std::ofstream(control) << command << '\n';
}

// Keeps the heartbeat going for about the given time.
void LiveFor(const Instance& instance, unsigned seconds)
{
    for (unsigned slept = 0; slept < seconds; slept += kBeatSeconds) {
        Touch(instance.control);
        sleep(kBeatSeconds);
    }
}

// The watchdog runs as a process of its own beside us, with our path, the
// control file and our process name.
pid_t StartWatchdog(const Instance& instance)
{
    const std::string& path = instance.watchdog;
    // The argument vector is only read by the spawn.
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(instance.self.c_str()),
                          const_cast<char*>(instance.control.c_str()),
                          const_cast<char*>(instance.name.c_str()), nullptr};
    pid_t watchdog = 0;
    if (posix_spawn(&watchdog, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return 0;
    }
    return watchdog;
}

[[noreturn]] void Crash(const Instance& instance)
{
    Print(instance, "instance 1 crashes (abort)");
    // No core file: the crash is part of the show.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    std::abort();
}

int FirstScene(const Instance& instance)
{
    Touch(instance.control);
    Print(instance, "heartbeat (control file, every 2 s)");
    const pid_t watchdog = StartWatchdog(instance);
    if (watchdog == 0) {
        Print(instance, "could not start the watchdog");
        return 1;
    }
    demo::PrintEvent(instance.epochMs, "watchdog started", static_cast<long>(watchdog));
    LiveFor(instance, kFirstLifeSeconds);
    Crash(instance);
}

int SecondScene(const Instance& instance)
{
    LiveFor(instance, kSceneDelaySeconds);
    WriteCommand(instance.control, "restart");
    Print(instance, "instance 2 asks for \"restart\", exits");
    return 0;
}

int ThirdScene(const Instance& instance)
{
    // We were launched by the watchdog: it is our parent until it leaves,
    // and then the runner takes us over.
    const pid_t watchdog = getppid();
    LiveFor(instance, kSceneDelaySeconds);
    WriteCommand(instance.control, "die");
    Print(instance, "instance 3 tells the watchdog \"die\"");
    for (unsigned waited = 0; getppid() == watchdog && waited < kFarewellSeconds; ++waited) {
        sleep(1);
    }
    // A beat more, so that the onlooker reports the watchdog gone first.
    LiveFor(instance, kBeatSeconds);
    Print(instance, "instance 3 exits");
    return 0;
}

}  // namespace

int main(int /*argc*/, char** argv)
{
    Instance instance;
    if (!LoadInstance(argv[0], instance)) {
        demo::Say("wdog_demo: start the demo with wdog_demo_run (or scripts/demo)\n");
        return 2;
    }
    Print(instance, "instance " + std::to_string(instance.number) + " started");
    switch (instance.number) {
        case 1:
            return FirstScene(instance);
        case 2:
            return SecondScene(instance);
        case 3:
            return ThirdScene(instance);
        default:
            Print(instance, "nothing left to show, leaves");
            return 0;
    }
}
