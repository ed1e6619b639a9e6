#include "app/system_world.h"

#include <sys/stat.h>

#include <wx/utils.h>

#include <ctime>

#include "app/control_file.h"
#include "app/launch.h"
#include "app/narrow.h"

std::int64_t SystemWorld::Now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

void SystemWorld::SleepMs(unsigned long milliseconds)
{
    wxMilliSleep(milliseconds);
}

std::int64_t SystemWorld::ControlFileChangeTime()
{
    struct stat info {};
    if (stat(Narrow(m_controlFile).c_str(), &info) != 0) {
        return 0;
    }
    // Any change counts: writing moves the modification time, while chmod,
    // link count changes or a touch with an old date move only the other.
    return info.st_ctime > info.st_mtime ? info.st_ctime : info.st_mtime;
}

wxString SystemWorld::ControlFileFirstLine()
{
    return ReadControlFileFirstLine(m_controlFile);
}

void SystemWorld::TruncateControlFile()
{
    EmptyControlFile(Narrow(m_controlFile));
}

std::int64_t SystemWorld::FindWatched(FindMode mode)
{
    return FindProcess(Narrow(m_processName).c_str(), mode);
}

void SystemWorld::LaunchWatched()
{
    // A failed launch is not reported here: the next cycles miss the
    // program and the health rule restarts it again.
    LaunchProgram(Narrow(m_command).c_str());
}
