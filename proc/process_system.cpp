#include "proc/process_system.h"

#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill is POSIX, not in <csignal>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "proc/monotonic_clock.h"

namespace {

// Without pidfds, how often a wait looks at the stat lines of what it awaits.
constexpr int kFallbackLookMs = 20;

// pidfd_open and pidfd_send_signal by their system calls: the C library's
// header for them (glibc 2.36) declares them without C linkage for C++, and
// an older library lacks them; a kernel without them answers ENOSYS.
int OpenPidfd(std::int64_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
}

int SendThroughPidfd(int pidfd, int signal)
{
    return syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U) == 0 ? 0 : errno;
}

// Whether /proc still shows the process seen: see StillThisProcess.
bool StillThere(const ProcessEntry& seen)
{
    ProcessEntry now;
    return ReadStatOf("/proc", seen.pid, now) == 0 && StillThisProcess(seen, now);
}

}  // namespace

LiveProcessSystem::~LiveProcessSystem()
{
    for (const Taken& taken : m_taken) {
        if (taken.inUse && taken.pidfd >= 0) {
            close(taken.pidfd);
        }
    }
}

std::int64_t LiveProcessSystem::SelfPid()
{
    return getpid();
}

int LiveProcessSystem::Read(const char* name, ProcessTable& table)
{
    const int error = ReadTableAt("/proc", StatLines{true, nullptr}, table, nullptr, 0);
    if (error == 0 && name != nullptr) {
        MarkSignalable(name, table);
    }
    return error;
}

int LiveProcessSystem::Take(const ProcessEntry& seen)
{
    int pidfd = -1;
    if (m_usePidfds) {
        pidfd = OpenPidfd(seen.pid);
        if (pidfd < 0 && errno == ESRCH) {
            return -1;
        }
        // A kernel without pidfds takes the fallback path from here on; any
        // other failure (no descriptor left) for this process alone.
        if (pidfd < 0 && errno == ENOSYS) {
            m_usePidfds = false;
        }
    }
    // pidfd_open: the descriptor holds whatever process had the pid at the
    // moment of the call. Checked afterwards, a pid reused meanwhile shows
    // another start time (or nothing), and is left alone; a check before the
    // open would not catch that.
    if (!StillThere(seen)) {
        if (pidfd >= 0) {
            close(pidfd);
        }
        return -1;
    }
    std::size_t slot = 0;
    while (slot < m_taken.size() && m_taken[slot].inUse) {
        ++slot;
    }
    if (slot == m_taken.size()) {
        m_taken.emplace_back();
    }
    Taken& taken = m_taken[slot];
    taken.pidfd = pidfd;
    taken.seen = seen;
    taken.inUse = true;
    return static_cast<int>(slot);
}

int LiveProcessSystem::Signal(int handle, int signal)
{
    const Taken& taken = m_taken.at(static_cast<std::size_t>(handle));
    if (taken.pidfd >= 0) {
        return SendThroughPidfd(taken.pidfd, signal);
    }
    // Without a pidfd the pid may have changed hands since it was taken:
    // signal it only while /proc still shows the same process.
    if (!StillThere(taken.seen)) {
        return ESRCH;
    }
    return kill(static_cast<pid_t>(taken.seen.pid), signal) == 0 ? 0 : errno;
}

bool LiveProcessSystem::Ended(const Taken& taken)
{
    if (taken.pidfd < 0) {
        return !StillThere(taken.seen);
    }
    // A pidfd becomes readable the moment its process has ended (for a
    // process whose main thread ended early, when its last thread has).
    pollfd ready{taken.pidfd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}

std::vector<int> LiveProcessSystem::EndedAmong(const std::vector<int>& handles) const
{
    std::vector<int> ended;
    for (const int handle : handles) {
        if (Ended(m_taken.at(static_cast<std::size_t>(handle)))) {
            ended.push_back(handle);
        }
    }
    return ended;
}

std::vector<int> LiveProcessSystem::AwaitEnds(const std::vector<int>& handles, int timeoutMs)
{
    const std::int64_t deadline = MonotonicNowMs() + std::max(timeoutMs, 0);
    for (;;) {
        std::vector<int> ended = EndedAmong(handles);
        const std::int64_t left = deadline - MonotonicNowMs();
        if (ended.size() == handles.size() || left <= 0) {
            return ended;
        }
        // poll on the pidfds of all that still run at once: it returns when
        // the first of them ends. Without a pidfd a process is looked at
        // again every few milliseconds instead.
        std::vector<pollfd> running;
        bool fallback = false;
        for (const int handle : handles) {
            const Taken& taken = m_taken.at(static_cast<std::size_t>(handle));
            if (std::find(ended.begin(), ended.end(), handle) != ended.end()) {
                continue;
            }
            if (taken.pidfd >= 0) {
                running.push_back(pollfd{taken.pidfd, POLLIN, 0});
            } else {
                fallback = true;
            }
        }
        const int step =
            static_cast<int>(fallback ? std::min<std::int64_t>(left, kFallbackLookMs) : left);
        // A poll that fails outright (no memory for its table) waits as the
        // fallback does, rather than return before the time is out.
        if (poll(running.data(), running.size(), step) < 0 && errno != EINTR) {
            usleep(static_cast<useconds_t>(std::min(step, kFallbackLookMs)) * 1000U);
        }
    }
}

void LiveProcessSystem::Release(int handle)
{
    Taken& taken = m_taken.at(static_cast<std::size_t>(handle));
    if (taken.pidfd >= 0) {
        close(taken.pidfd);
    }
    taken = Taken{};
}
