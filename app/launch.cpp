#include "app/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t and sigaddset are POSIX
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>  // environ

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// An ignored signal survives exec. The watchdog ignores SIGTERM, SIGHUP,
// SIGPIPE, SIGTTOU and SIGTTIN itself, and may have inherited more (a shell
// ignores SIGINT and SIGQUIT for a background job, nohup SIGHUP): the
// program starts with every signal at its default, as from a service
// manager, and an empty mask. The C library's spawn leaves its own two
// reserved real-time signals ignored in the child, whatever is asked; no
// other signal number can be asked for them. Returns 0 or an errno value,
// like the calls it makes.
int RestoreChildSignals(posix_spawnattr_t& attributes)
{
    sigset_t defaults;
    sigset_t emptyMask;
    sigfillset(&defaults);
    sigemptyset(&emptyMask);
    const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    int error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0) {
        error = posix_spawnattr_setsigmask(&attributes, &emptyMask);
    }
    return error != 0 ? error : posix_spawnattr_setflags(&attributes, flags);
}

// Whether fd leads to a terminal that has hung up: the session that owned
// it ended (vhangup), or the master side of a pseudo-terminal was closed (a
// terminal window, an ssh connection). poll() with a timeout of 0 reports
// POLLHUP on such a terminal at once (a hung-up file's own poll, or the
// line discipline's for a pseudo-terminal whose other side closed); isatty()
// would fail on it with EIO. Only character devices are asked: a pipe whose
// writer left also reports POLLHUP, and a program may still read what is in
// it.
bool LeadsToHungUpTerminal(int fd)
{
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
        return false;
    }
    pollfd stream{fd, 0, 0};
    return poll(&stream, 1, 0) == 1 && (stream.revents & POLLHUP) != 0;
}

// The program gets the standard streams and nothing else of ours (the lock
// file's descriptor among them): it has no business with our files, and a
// descriptor it inherits stays open for as long as it runs. Its standard
// error is the one the watchdog was given, not the watchdog's own handle.
// A stream on a terminal that has hung up is /dev/null instead; hungUp gets
// a bit for each. Returns 0 or an errno value.
int ArrangeDescriptors(posix_spawn_file_actions_t& actions, int standardError, unsigned& hungUp)
{
    const int given[] = {STDIN_FILENO, STDOUT_FILENO, standardError};
    hungUp = 0;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        int error = 0;
        if (LeadsToHungUpTerminal(given[fd])) {
            hungUp |= 1U << static_cast<unsigned>(fd);
            // The open closes what the program would have had at fd first.
            error = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
        } else if (given[fd] != fd) {
            error = posix_spawn_file_actions_adddup2(&actions, given[fd], fd);
        }
        if (error != 0) {
            return error;
        }
    }
    return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

// The shell that runs a file of no format the kernel knows, as execvp and
// the shells run it: a script without a "#!" line.
constexpr const char* kShell = "/bin/sh";

// The directories a bare name is looked up in when PATH is not set, as the C
// library's exec functions have them.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

struct SpawnSetting {
    const posix_spawn_file_actions_t& actions;
    const posix_spawnattr_t& attributes;
};

LaunchResult Spawn(const char* file, char* const argv[], const SpawnSetting& setting)
{
    LaunchResult result;
    // The spawn waits for the exec and returns its failure, if any.
    result.error =
        posix_spawn(&result.pid, file, &setting.actions, &setting.attributes, argv, environ);
    if (result.error != 0) {
        result.pid = -1;
    }
    return result;
}

// Starts one file, its argument vector holding the name it was asked for;
// one whose format the kernel does not know is handed to the shell, with the
// same signals and descriptors.
LaunchResult SpawnFile(const std::string& file, const char* name, const SpawnSetting& setting)
{
    // The argument vectors are read, never written, by the spawn.
    char* const argv[] = {const_cast<char*>(name), nullptr};
    const LaunchResult result = Spawn(file.c_str(), argv, setting);
    if (result.error != ENOEXEC) {
        return result;
    }
    char* const shellArgv[] = {const_cast<char*>(kShell), const_cast<char*>(file.c_str()), nullptr};
    return Spawn(kShell, shellArgv, setting);
}

// Looks a bare name up as execvp does. The spawn's own lookup would not do:
// at a script without "#!" it gives up with ENOEXEC, where execvp runs the
// shell on the very file it found. The first file that starts, or fails for
// another reason than its absence or a denied access, ends the search; an
// empty entry in PATH is the working directory.
LaunchResult SearchPath(const char* name, const SpawnSetting& setting)
{
    const char* const variable = std::getenv("PATH");
    const std::string path = variable != nullptr ? variable : kDefaultPath;
    LaunchResult result;
    result.error = ENOENT;
    bool denied = false;
    for (std::size_t begin = 0; begin <= path.size();) {
        const std::size_t end = std::min(path.find(':', begin), path.size());
        const std::string directory = path.substr(begin, end - begin);
        begin = end + 1;
        result = SpawnFile(directory.empty() ? name : directory + "/" + name, name, setting);
        switch (result.error) {
            case EACCES:
                denied = true;
                break;
            case ENOENT:
            case ENOTDIR:
            case ESTALE:
            case ENODEV:
            case ETIMEDOUT:
                break;
            default:
                return result;
        }
    }
    if (denied) {
        result.error = EACCES;
    }
    return result;
}

LaunchResult Launch(const char* path, const SpawnSetting& setting)
{
    if (*path == '\0') {
        return LaunchResult{-1, ENOENT};
    }
    if (std::strchr(path, '/') != nullptr) {
        return SpawnFile(path, path, setting);
    }
    return SearchPath(path, setting);
}

// As much of a file's start as the kernel reads to find a "#!" line.
constexpr std::size_t kInterpreterLineBytes = 256;

// The interpreter a "#!" line at the start of the file names, as the kernel
// reads it (up to the first blank); empty when there is none, or when the
// file cannot be read.
std::string InterpreterOf(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    std::string head(kInterpreterLineBytes, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(file.gcount()));
    const std::string line = head.substr(0, head.find('\n'));
    if (line.rfind("#!", 0) != 0) {
        return "";
    }
    const std::size_t begin = line.find_first_not_of(" \t", 2);
    if (begin == std::string::npos) {
        return "";
    }
    return line.substr(begin, line.find_first_of(" \t\r", begin) - begin);
}

bool Exists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Why one file cannot be executed, as far as its kind, its modes and its
// "#!" line tell; empty when nothing is found wrong. access(X_OK) answers
// for this process's user, and also for a file system mounted noexec.
std::string WhyFileCannotRun(const std::string& file)
{
    struct stat info {};
    if (stat(file.c_str(), &info) != 0) {
        return std::strerror(errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return "it is a directory";
    }
    if (!S_ISREG(info.st_mode)) {
        return "it is not a regular file";
    }
    if (access(file.c_str(), X_OK) != 0) {
        return errno == EACCES ? "it is not executable" : std::strerror(errno);
    }
    const std::string interpreter = InterpreterOf(file.c_str());
    if (interpreter.empty()) {
        return "";
    }
    if (!Exists(interpreter)) {
        return "its interpreter " + interpreter + " is missing";
    }
    if (access(interpreter.c_str(), X_OK) != 0) {
        return "its interpreter " + interpreter + " is not executable";
    }
    return "";
}

// A bare name looked up through PATH as the launch looks it up: the first
// candidate that exists and may be executed is the one launched, and is
// checked in full; "" when it passes.
std::string WhyNameCannotRun(const char* name)
{
    const char* const variable = std::getenv("PATH");
    const std::string path = variable != nullptr ? variable : kDefaultPath;
    std::string denied;
    for (std::size_t begin = 0; begin <= path.size();) {
        const std::size_t end = std::min(path.find(':', begin), path.size());
        const std::string directory = path.substr(begin, end - begin);
        begin = end + 1;
        const std::string candidate = directory.empty() ? name : directory + "/" + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            const std::string why = WhyFileCannotRun(candidate);
            if (why.empty()) {
                return "";
            }
            std::string reason = candidate;
            reason += ": ";
            reason += why;
            return reason;
        }
        if (denied.empty()) {
            denied = candidate;
        }
    }
    if (!denied.empty()) {
        return denied + " is not an executable file";
    }
    return "not found in PATH (" + path + ")";
}

}  // namespace

std::string WhyCannotLaunch(const char* path)
{
    if (*path == '\0') {
        return std::strerror(ENOENT);
    }
    if (std::strchr(path, '/') != nullptr) {
        return WhyFileCannotRun(path);
    }
    return WhyNameCannotRun(path);
}

std::string LaunchFailureReason(const char* path, int error)
{
    // A bare name was looked up through PATH: no one file stands for it.
    if (error == ENOENT && std::strchr(path, '/') != nullptr && Exists(path)) {
        const std::string interpreter = InterpreterOf(path);
        if (!interpreter.empty() && !Exists(interpreter)) {
            return "its interpreter " + interpreter + " is missing";
        }
    }
    return std::strerror(error);
}

LaunchResult LaunchProgram(const char* path, int standardError)
{
    posix_spawnattr_t attributes;
    LaunchResult result;
    result.error = posix_spawnattr_init(&attributes);
    if (result.error != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    result.error = posix_spawn_file_actions_init(&actions);
    if (result.error != 0) {
        posix_spawnattr_destroy(&attributes);
        return result;
    }
    result.error = RestoreChildSignals(attributes);
    unsigned hungUp = 0;
    if (result.error == 0) {
        result.error = ArrangeDescriptors(actions, standardError, hungUp);
    }
    if (result.error == 0) {
        result = Launch(path, SpawnSetting{actions, attributes});
        result.hungUpStreams = hungUp;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return result;
}
