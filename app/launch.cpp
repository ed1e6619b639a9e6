#include "app/launch.h"

#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t and sigaddset are POSIX
#include <spawn.h>
#include <unistd.h>  // environ

namespace {

// An ignored signal survives exec. The watchdog ignores SIGTERM, SIGHUP,
// SIGPIPE, SIGTTOU and SIGTTIN itself, and may have inherited more (a shell
// ignores SIGINT and SIGQUIT for a background job, nohup SIGHUP): the
// program starts with every signal at its default, as from a service
// manager, and an empty mask. The
// C library's spawn leaves its own two reserved real-time signals ignored in
// the child, whatever is asked; no other signal number can be asked for them.
// Returns 0 or an errno value, like the calls it makes.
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

// The program gets the standard streams and nothing else of ours (the lock
// file's descriptor among them): it has no business with our files, and a
// descriptor it inherits stays open for as long as it runs. Its standard
// error is the one the watchdog was given, not the watchdog's own handle.
// Returns 0 or an errno value.
int ArrangeDescriptors(posix_spawn_file_actions_t& actions, int standardError)
{
    const int error = posix_spawn_file_actions_adddup2(&actions, standardError, STDERR_FILENO);
    return error != 0 ? error
                      : posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

LaunchResult Spawn(const char* path, const posix_spawn_file_actions_t& actions,
                   const posix_spawnattr_t& attributes)
{
    // The argument vector is read, never written, by the spawn.
    char* const argv[] = {const_cast<char*>(path), nullptr};
    LaunchResult result;
    // The spawn waits for the exec and returns its failure, if any.
    result.error = posix_spawnp(&result.pid, path, &actions, &attributes, argv, environ);
    if (result.error != 0) {
        result.pid = -1;
    }
    return result;
}

}  // namespace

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
    if (result.error == 0) {
        result.error = ArrangeDescriptors(actions, standardError);
    }
    if (result.error == 0) {
        result = Spawn(path, actions, attributes);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return result;
}
