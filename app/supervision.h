// The supervision cycle and the restart procedure, apart from the clock and
// the system they act on, so that their timing can be driven by a script.
#ifndef WDOG_APP_SUPERVISION_H
#define WDOG_APP_SUPERVISION_H

#include <wx/string.h>

#include <cstdint>

#include "proc/process_table.h"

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

// Everything a supervision cycle reads from or does to the outside world.
class World {
public:
    World() = default;
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    virtual ~World() = default;

    // Wall-clock seconds.
    virtual std::int64_t Now() = 0;
    virtual void SleepMs(unsigned long milliseconds) = 0;
    // The control file's two time stamps; both 0 when it cannot be examined.
    virtual FileTimes ControlFileTimes() = 0;
    // The control file's first line without its terminator; empty when the
    // file is empty, cannot be read or is not a regular file, and when the
    // line does not end within the first few KiB of a longer file.
    virtual wxString ControlFileFirstLine() = 0;
    // Empties the control file, creating it when absent; failure is ignored.
    // A file that is not regular, or that is reached through another user's
    // symbolic link, is left alone.
    virtual void TruncateControlFile() = 0;
    // FindProcess for the watched process name.
    virtual std::int64_t FindWatched(FindMode mode) = 0;
    // Starts the watched program again; does not wait for it.
    virtual void LaunchWatched() = 0;
    // Whether this watchdog still holds the single-instance lock, taken
    // again when its file was removed or replaced; false when another
    // watchdog took it meanwhile and supervises now.
    virtual bool KeepLock() = 0;
};

// The application's record of the watched program's last signs of life.
struct Sightings {
    std::int64_t& lastBeat;  // last change time of the control file seen
    std::int64_t& lastSeen;  // last time a process of the name was found
};

// Runs supervision cycles until "die" (after the first cycle, or during a
// restart's wait), until stopRequested is found set, before the first cycle
// or at the end of one, or until another watchdog holds the lock. Returns the
// exit status.
int Supervise(World& world, Sightings sightings, const bool& stopRequested);

#endif
