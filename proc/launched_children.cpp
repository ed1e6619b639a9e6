#include "proc/launched_children.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "proc/monotonic_clock.h"

namespace {

// Without a pidfd, how often a wait looks for a held child's end.
constexpr int kLookWithoutPidfdMs = 100;

// Whether the child has ended (it waits to be reaped), without reaping it.
bool HasEnded(std::int64_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
}

}  // namespace

LaunchedChildren::~LaunchedChildren()
{
    for (const Held& held : m_held) {
        if (held.pidfd >= 0) {
            close(held.pidfd);
        }
    }
}

void LaunchedChildren::Add(std::int64_t pid)
{
    // pidfd_open by its system call, as the kill opens its own.
    const int pidfd =
        m_usePidfds ? static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U)) : -1;
    m_held.push_back(Held{pid, pidfd});
}

bool LaunchedChildren::AwaitAnyEnd(int timeoutMs) const
{
    std::vector<pollfd> pidfds;
    bool withoutPidfd = false;
    for (const Held& held : m_held) {
        if (held.pidfd >= 0) {
            pidfds.push_back(pollfd{held.pidfd, POLLIN, 0});
        } else {
            withoutPidfd = true;
        }
    }
    const std::int64_t deadline = MonotonicNowMs() + std::max(timeoutMs, 0);
    for (;;) {
        if (std::any_of(m_held.begin(), m_held.end(),
                        [](const Held& held) { return held.pidfd < 0 && HasEnded(held.pid); })) {
            return true;
        }
        const std::int64_t left = deadline - MonotonicNowMs();
        if (left <= 0) {
            return false;
        }
        const int step = static_cast<int>(
            withoutPidfd ? std::min<std::int64_t>(left, kLookWithoutPidfdMs) : left);
        // A pidfd becomes readable the moment its process has ended; with
        // none to watch, poll is a sleep that a signal may cut short.
        const int ready = poll(pidfds.data(), pidfds.size(), step);
        if (ready > 0) {
            return true;
        }
    }
}

std::vector<ChildEnd> LaunchedChildren::Reap()
{
    std::vector<ChildEnd> ends;
    for (;;) {
        // Which child has ended, without collecting it yet: a held one is
        // collected with its status, any other silently.
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
            break;
        }
        int status = 0;
        const pid_t reaped = waitpid(info.si_pid, &status, WNOHANG);
        if (reaped <= 0) {
            break;
        }
        const auto held = std::find_if(m_held.begin(), m_held.end(),
                                       [reaped](const Held& item) { return item.pid == reaped; });
        if (held != m_held.end()) {
            ends.push_back(ChildEnd{reaped, status});
            if (held->pidfd >= 0) {
                close(held->pidfd);
            }
            m_held.erase(held);
        }
    }
    return ends;
}

std::vector<std::int64_t> LaunchedChildren::Pids() const
{
    std::vector<std::int64_t> pids(m_held.size());
    std::transform(m_held.begin(), m_held.end(), pids.begin(),
                   [](const Held& held) { return held.pid; });
    return pids;
}
