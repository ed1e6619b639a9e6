// A program that keeps itself running under wdog.
//
// Every start of it, the first and each relaunch, starts a watchdog beside
// it; while one already supervises, the new one ends at once. The program
// then beats its control file once a second. SIGUSR1 asks the watchdog for a
// restart; SIGTERM stops the program and its watchdog for good.
//
// The watchdog relaunches it without arguments, so it finds everything from
// its own name: the control file is <private directory>/<name>.control, and
// the watchdog is looked up through PATH, or taken from $WDOG when that is set.
// One watchdog runs per user and executable name, so it runs under a name of
// this program's own: wdog-<name>, a symbolic link to it made beside the
// control file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// $XDG_RUNTIME_DIR, or else a directory of our own under ${TMPDIR:-/tmp}; ""
// when that is not ours. In a directory that others can write to, another
// user could have put the control file there first: a symbolic link to a
// file of ours, which the watchdog would empty, or a file of theirs, to write
// commands into.
std::string PrivateDirectory()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        return runtime;
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/wdog-" +
                            std::to_string(geteuid());
    // It may be there already, ours from an earlier start or someone else's:
    // checked either way. lstat does not follow a symbolic link, so a link
    // fails the check.
    mkdir(dir.c_str(), 0700);
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 07777) != 0700) {
        return "";
    }
    return dir;
}

// The watchdog's file as an absolute path: $WDOG or "wdog", looked up
// through PATH when it names no directory; "" when there is none.
std::string FindWatchdog()
{
    const char* wanted = std::getenv("WDOG");
    const std::string name = wanted != nullptr && *wanted != '\0' ? wanted : "wdog";
    std::string found = name;
    if (name.find('/') == std::string::npos) {
        found.clear();
        const char* path = std::getenv("PATH");
        std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
        for (std::string directory; found.empty() && std::getline(directories, directory, ':');) {
            const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) {
                found = candidate;
            }
        }
    }
    char* const absolute = found.empty() ? nullptr : realpath(found.c_str(), nullptr);
    const std::string result = absolute != nullptr ? absolute : "";
    std::free(absolute);
    return result;
}

// wdog-<name> in dir, a symbolic link to the watchdog; "" without one. Under
// the plain name "wdog" the watchdog of another program of the user would
// hold the lock, and ours would end at once.
std::string WatchdogLink(const std::string& dir, const std::string& name)
{
    const std::string target = FindWatchdog();
    if (target.empty()) {
        return "";
    }
    const std::string link = dir + "/wdog-" + name;
    char current[PATH_MAX] = {};
    const ssize_t length = readlink(link.c_str(), current, sizeof current - 1);
    if (length < 0 || target != std::string(current, static_cast<std::size_t>(length))) {
        // Made beside it and renamed over it: a start beside ours sees the
        // old link or the new one, never none.
        const std::string temporary = link + "." + std::to_string(getpid());
        if (symlink(target.c_str(), temporary.c_str()) != 0 ||
            std::rename(temporary.c_str(), link.c_str()) != 0) {
            return "";
        }
    }
    return link;
}

// Starts "<watchdog> <executable> <control-file> <process-name>" and does
// not wait.
pid_t StartWatchdog(const std::string& watchdog, const char* executable, const std::string& control,
                    const std::string& name)
{
    // posix_spawn reads the argument vector and never writes it.
    char* const argv[] = {const_cast<char*>(watchdog.c_str()), const_cast<char*>(executable),
                          const_cast<char*>(control.c_str()), const_cast<char*>(name.c_str()),
                          nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, watchdog.c_str(), nullptr, nullptr, argv, environ) != 0) {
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
    const std::string dir = PrivateDirectory();
    if (dir.empty()) {
        std::fprintf(stderr, "%s: no private directory for the control file\n", name.c_str());
        return 1;
    }
    const std::string control = dir + "/" + name + ".control";
    Heartbeat(control);
    // argv[0] is the path this instance was started by, so the watchdog
    // starts the next instance the same way.
    const std::string link = WatchdogLink(dir, name);
    const pid_t watchdog = link.empty() ? -1 : StartWatchdog(link, argv[0], control, name);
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
