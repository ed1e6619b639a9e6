#include "app/launch.h"

#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t and sigaddset are POSIX
#include <spawn.h>
#include <unistd.h>  // environ

namespace {

// The watchdog ignores SIGTERM and an ignored signal survives exec: without
// this the relaunched program could no longer be stopped the ordinary way.
// The mask is emptied so that nothing blocked here stays blocked there.
bool RestoreChildSignals(posix_spawnattr_t& attributes)
{
    sigset_t defaults;
    sigset_t emptyMask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigemptyset(&emptyMask);
    const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    return posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
           posix_spawnattr_setsigmask(&attributes, &emptyMask) == 0 &&
           posix_spawnattr_setflags(&attributes, flags) == 0;
}

// The program gets the standard streams and nothing else of ours (the lock
// file's descriptor among them): it has no business with our files, and a
// descriptor it inherits stays open for as long as it runs.
bool CloseInheritedDescriptors(posix_spawn_file_actions_t& actions)
{
    return posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
}

pid_t Spawn(const char* path, const posix_spawn_file_actions_t& actions,
            const posix_spawnattr_t& attributes)
{
    // The argument vector is read, never written, by the spawn.
    char* const argv[] = {const_cast<char*>(path), nullptr};
    pid_t child = -1;
    if (posix_spawnp(&child, path, &actions, &attributes, argv, environ) != 0) {
        return -1;
    }
    return child;
}

}  // namespace

pid_t LaunchProgram(const char* path)
{
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attributes);
        return -1;
    }
    pid_t child = -1;
    if (RestoreChildSignals(attributes) && CloseInheritedDescriptors(actions)) {
        child = Spawn(path, actions, attributes);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return child;
}
