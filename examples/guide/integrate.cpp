// A program that keeps itself running under wdog.
//
// Every start of it, the first and each relaunch, starts a watchdog beside
// it; while one already supervises, the new one ends at once. The program
// then beats its control file once a second. SIGUSR1 asks the watchdog for a
// restart; SIGTERM stops the program and its watchdog for good.
//
// The watchdog relaunches it without arguments, so it finds everything from
// its own name: the control file is ${TMPDIR:-/tmp}/<name>.control, and the
// watchdog is looked up through PATH, or taken from $WDOG when that is set.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

extern char** environ;

namespace {

// The name the watchdog knows this program by, as `wdog ps` shows it: what
// the kernel keeps (at most 15 bytes), up to the first blank.
std::string OwnProcessName()
{
    std::ifstream comm("/proc/self/comm");
    std::string name;
    comm >> name;
    return name;
}

std::string ControlFilePath(const std::string& name)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + name + ".control";
}

// Starts "wdog <executable> <control-file> <process-name>" and does not wait.
pid_t StartWatchdog(const char* executable, const std::string& control, const std::string& name)
{
    const char* wdog = std::getenv("WDOG");
    if (wdog == nullptr) {
        wdog = "wdog";
    }
    // posix_spawnp reads the argument vector and never writes it.
    char* const argv[] = {const_cast<char*>(wdog), const_cast<char*>(executable),
                          const_cast<char*>(control.c_str()), const_cast<char*>(name.c_str()),
                          nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, wdog, nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    return pid;
}

// Any change of the file's time stamps is a heartbeat. Like touch(1): the
// file is created when absent, and its content is left alone.
void Heartbeat(const std::string& control)
{
    const int fd = open(control.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        futimens(fd, nullptr);
        close(fd);
    }
}

// "restart" or "die", as the whole first line.
void Tell(const std::string& control, const char* command)
{
    std::ofstream(control) << command << '\n';
}

}  // namespace

int main(int /*argc*/, char** argv)
{
    const std::string name = OwnProcessName();
    const std::string control = ControlFilePath(name);
    Heartbeat(control);
    // argv[0] is the path this instance was started by, so the watchdog
    // starts the next instance the same way.
    const pid_t watchdog = StartWatchdog(argv[0], control, name);
    if (watchdog < 0) {
        std::fprintf(stderr, "%s: could not start the watchdog\n", name.c_str());
    }

    // The signals are taken synchronously, one second of waiting per beat.
    sigset_t requests;
    sigemptyset(&requests);
    sigaddset(&requests, SIGUSR1);
    sigaddset(&requests, SIGTERM);
    sigprocmask(SIG_BLOCK, &requests, nullptr);
    const timespec beat{1, 0};
    for (;;) {
        Heartbeat(control);
        // Collects our watchdog once it has ended: at once when another one
        // already supervises us, which is the case after every relaunch.
        if (watchdog > 0) {
            waitpid(watchdog, nullptr, WNOHANG);
        }
        const int request = sigtimedwait(&requests, nullptr, &beat);
        if (request == SIGUSR1) {
            // Leaving at once spares the watchdog's wait for a voluntary exit.
            Tell(control, "restart");
            return 0;
        }
        if (request == SIGTERM) {
            Tell(control, "die");
            return 0;
        }
    }
}
