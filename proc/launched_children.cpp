#include "proc/launched_children.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "proc/monotonic_clock.h"

namespace {

// Without a signalfd, how often a wait looks for a held child's end.
constexpr int kLookWithoutSignalfdMs = 100;

// Whether the child has ended (it waits to be reaped), without reaping it.
bool HasEnded(std::int64_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
}

// Reads every SIGCHLD queued on the signalfd, so that the next poll waits
// for a new one.
void Drain(int signalfd)
{
    signalfd_siginfo info{};
    while (read(signalfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
}

}  // namespace

LaunchedChildren::LaunchedChildren(bool useSignalfd)
{
    if (!useSignalfd) {
        return;
    }
    // SIGCHLD blocked, so that it stays pending for the signalfd instead of
    // being discarded (its default is to be ignored).
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    if (pthread_sigmask(SIG_BLOCK, &childSignal, &m_previousMask) != 0) {
        return;
    }
    m_signalfd = signalfd(-1, &childSignal, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_signalfd < 0) {
        pthread_sigmask(SIG_SETMASK, &m_previousMask, nullptr);
    }
}

LaunchedChildren::~LaunchedChildren()
{
    if (m_signalfd >= 0) {
        close(m_signalfd);
        pthread_sigmask(SIG_SETMASK, &m_previousMask, nullptr);
    }
}

void LaunchedChildren::Add(std::int64_t pid)
{
    m_held.push_back(pid);
}

bool LaunchedChildren::AnyHeldEnded() const
{
    return std::any_of(m_held.begin(), m_held.end(), HasEnded);
}

bool LaunchedChildren::AwaitAnyEnd(int timeoutMs) const
{
    const std::int64_t deadline = MonotonicNowMs() + std::max(timeoutMs, 0);
    for (;;) {
        // A child that ended before the wait began is found here; one that
        // ends during it, by its SIGCHLD.
        if (AnyHeldEnded()) {
            return true;
        }
        const std::int64_t left = deadline - MonotonicNowMs();
        if (left <= 0) {
            return false;
        }
        if (m_signalfd < 0) {
            usleep(static_cast<useconds_t>(std::min<std::int64_t>(left, kLookWithoutSignalfdMs)) *
                   1000U);
            continue;
        }
        pollfd ready{m_signalfd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) > 0) {
            Drain(m_signalfd);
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
        const auto held = std::find(m_held.begin(), m_held.end(), reaped);
        if (held != m_held.end()) {
            ends.push_back(ChildEnd{reaped, status});
            m_held.erase(held);
        }
    }
    return ends;
}

std::vector<std::int64_t> LaunchedChildren::Pids() const
{
    return m_held;
}
