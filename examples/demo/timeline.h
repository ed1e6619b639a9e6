// What the demo's runner and its watched program share: the environment the
// runner hands down (through the watchdog, which passes its own on to every
// program it launches) and the format of one line of the timeline.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace demo {

// Path of the watchdog, a link under a name of the demo's own.
constexpr const char* kWatchdogVariable = "WDOG_DEMO_WATCHDOG";
// The demo's state directory: control file, instance count.
constexpr const char* kStateVariable = "WDOG_DEMO_STATE";
// Wall-clock milliseconds at the demo's start, so that every process counts
// its times from the same moment.
constexpr const char* kEpochVariable = "WDOG_DEMO_EPOCH_MS";

inline std::int64_t NowMs()
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Writes text in a single write: the runner, the watchdog's children and the
// runner's children all share one output, and whole lines must not mix.
inline void Say(const std::string& text)
{
    const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
    static_cast<void>(written);
}

// Prints "<elapsed s>  <event>  pid <pid>"; without a pid the last column is
// left out.
inline void PrintEvent(std::int64_t epochMs, const std::string& event, long pid = 0)
{
    char line[256];
    const double elapsed = static_cast<double>(NowMs() - epochMs) / 1000.0;
    const int length =
        pid != 0 ? std::snprintf(line, sizeof line, "%6.1f  %-40s pid %ld\n", elapsed,
                                 event.c_str(), pid)
                 : std::snprintf(line, sizeof line, "%6.1f  %s\n", elapsed, event.c_str());
    if (length > 0) {
        Say(std::string(line, std::min(static_cast<std::size_t>(length), sizeof line - 1)));
    }
}

}  // namespace demo
