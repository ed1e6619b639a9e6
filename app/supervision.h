// The supervision cycle and the restart procedure, apart from the clock and
// the system they act on, so that their timing can be driven by a script.
#ifndef WDOG_APP_SUPERVISION_H
#define WDOG_APP_SUPERVISION_H

#include <wx/string.h>

#include <cstdint>
#include <optional>

// A file's two time stamps in whole seconds, as stat reports them; both 0
// when the file cannot be examined.
struct FileTimes {
    std::int64_t modified = 0;  // st_mtime: moved by writing, or set to any date
    std::int64_t changed = 0;   // st_ctime: moved to the clock's time by any change

    bool operator==(const FileTimes& other) const
    {
        return modified == other.modified && changed == other.changed;
    }
    bool operator!=(const FileTimes& other) const
    {
        return !(*this == other);
    }
};

// Why a restart begins, for the record: "restart" was written, or no
// process of the name was seen for the sighting limit, or else the control
// file stayed unchanged for the beat limit.
enum class RestartReason { asked, gone, hang };

// Why supervision ends.
enum class StopReason {
    die,              // "die" was written
    anotherWatchdog,  // another watchdog holds the lock
};

// What a look at the single-instance lock found.
enum class LockState {
    held,             // this watchdog holds it (perhaps taken again)
    anotherWatchdog,  // another watchdog holds it: this one is to leave
};

// What a look for the watched program found.
struct Sighting {
    // False when the processes could not be looked at (/proc could not be
    // read): then nothing is known, neither a sighting nor an absence.
    bool looked = true;
    // A process of the watched name that counts as the program; 0 for none.
    std::int64_t pid = 0;
};

// Everything a supervision cycle reads from or does to the outside world.
class World {
public:
    World() = default;
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    virtual ~World() = default;

    // Wall-clock seconds (time()). Only the control file's age at the first
    // cycle is reckoned on this clock, which may step either way.
    virtual std::int64_t WallSeconds() = 0;
    // Milliseconds on a clock that never steps and stands still while the
    // machine sleeps (CLOCK_MONOTONIC): every sign of life is dated by it.
    virtual std::int64_t MonotonicMs() = 0;
    // Sleeps; a launched instance that ends meanwhile is collected when it
    // ends.
    virtual void SleepMs(unsigned long milliseconds) = 0;
    // The control file's two time stamps; both 0 when it cannot be examined.
    virtual FileTimes ControlFileTimes() = 0;
    // The control file's first line without its terminator; empty when the
    // file is empty, cannot be read or is not a regular file, and when the
    // line does not end within the first few KiB of a longer file.
    virtual wxString ControlFileFirstLine() = 0;
    // Empties the control file, creating it when absent. Whether it did: not
    // when the file may not be written, is not a regular file, or did not
    // answer.
    // A file that is not regular, or that is reached through another user's
    // symbolic link, is left alone.
    virtual bool TruncateControlFile() = 0;
    // Creates the control file, empty, when it is absent; an existing one
    // (a log, say) is left as it is. Same rules as TruncateControlFile.
    virtual void CreateControlFileIfAbsent() = 0;
    // Looks for the watched program: a running process of the watched name
    // that the watchdog may signal.
    virtual Sighting SeeWatched() = 0;
    // Freezes (SIGSTOP) every process of the watched name that the watchdog
    // may signal and every process it launched or that descends from one,
    // whatever name it bears, then kills (SIGKILL) them all. Returns at once,
    // with how many processes a kill was delivered to.
    virtual int KillGeneration() = 0;
    // Waits at most the given time for every process the last KillGeneration
    // reached to end; true when none is left.
    virtual bool AwaitGenerationEnd(unsigned long milliseconds) = 0;
    // Starts the watched program again; does not wait for it.
    virtual void LaunchWatched() = 0;
    // Looks at the single-instance lock, taking it again when its file was
    // removed or replaced and nobody else holds it.
    virtual LockState KeepLock() = 0;
    // Lets the lock go, for a watchdog that leaves on "die": before "die" is
    // emptied from the file, so that a watchdog started once it is gone
    // finds the lock free and supervises.
    virtual void ReleaseLock() = 0;

    // --- what supervision tells, for the record and the user ---
    // The program is seen for the first time since the start or the last
    // launch.
    virtual void Seen(std::int64_t pid) = 0;
    // The sighting limit ran out since the start or the last launch with
    // nothing of the watched name seen.
    virtual void NotSeenInTime() = 0;
    // A command that the watchdog emptied is still the control file's first
    // line: it is not obeyed again until the file's stamps change.
    virtual void CommandNotConsumed(const wxString& command) = 0;
    // A restart begins, with the whole seconds since the last sighting (none
    // when nothing was seen since the start or the last launch) and since
    // the last beat.
    virtual void RestartBegins(RestartReason reason, std::optional<std::int64_t> sinceSeenS,
                               std::int64_t sinceBeatS) = 0;
    // Told once, when supervision ends for a reason of its own (not when
    // stopRequested was found set).
    virtual void Stopped(StopReason reason) = 0;
};

// The application's record of the watched program's last signs of life.
// Both are World::MonotonicMs() values.
struct Sightings {
    std::int64_t& lastBeat;  // when the last change of the control file was seen
    std::int64_t& lastSeen;  // when a process of the name was last found
};

// Runs supervision cycles until "die" (after the first cycle, or during a
// restart), until stopRequested is found set, before the first cycle or at
// the end of one, or until another watchdog holds the lock. Returns the exit
// status.
int Supervise(World& world, Sightings sightings, const bool& stopRequested);

#endif
