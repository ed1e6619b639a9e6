// The clock the watchdog measures its own time on: signs of life, the gaps
// between its looks at the lock, its waits, the kill's deadline.
#ifndef WDOG_PROC_MONOTONIC_CLOCK_H
#define WDOG_PROC_MONOTONIC_CLOCK_H

#include <cstdint>
#include <ctime>

// Milliseconds on CLOCK_MONOTONIC, which never steps with the wall clock and
// stands still while the machine sleeps.
inline std::int64_t MonotonicNowMs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

#endif
