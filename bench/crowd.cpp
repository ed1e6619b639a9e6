// A crowd of idle processes, so that the process table can be timed at a
// scale the machine does not have by itself.
//
//   wdog_crowd <count> <ready-file>
//
// Becomes the leader of a new session and so of a new process group, forks
// <count> children that only pause, then writes the group id to <ready-file>
// and pauses too. Every member bears this program's file name as its process
// name, so run it under a unique one. Ending the group ends the whole crowd:
//   kill -KILL -- -<group id>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void PauseForever()
{
    for (;;) {
        pause();
    }
}

// A crowd that could not be completed takes itself down rather than leave
// part of itself behind.
[[noreturn]] void EndWholeGroup(const char* what)
{
    std::perror(what);
    kill(0, SIGKILL);
    std::_Exit(1);
}

// Publishes the group id in one step, so that a reader never sees half of it.
bool AnnounceReady(const std::string& readyFile)
{
    const std::string partial = readyFile + ".part";
    std::FILE* file = std::fopen(partial.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fprintf(file, "%ld\n", static_cast<long>(getpgrp())) > 0;
    return std::fclose(file) == 0 && written &&
           std::rename(partial.c_str(), readyFile.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <count> <ready-file>\n", argc > 0 ? argv[0] : "wdog_crowd");
        return 2;
    }
    char* end = nullptr;
    errno = 0;
    const long count = std::strtol(argv[1], &end, 10);
    if (errno != 0 || *end != '\0' || count < 0) {
        std::fprintf(stderr, "%s: not a count: %s\n", argv[0], argv[1]);
        return 2;
    }
    if (setsid() < 0) {
        std::perror("setsid");
        return 1;
    }
    for (long made = 0; made < count; ++made) {
        const pid_t child = fork();
        if (child == 0) {
            PauseForever();
        }
        if (child < 0) {
            EndWholeGroup("fork");
        }
    }
    if (!AnnounceReady(argv[2])) {
        EndWholeGroup(argv[2]);
    }
    PauseForever();
}
