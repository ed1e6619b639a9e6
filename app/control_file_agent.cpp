#include "app/control_file_agent.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/trusted_link_emptier.h"

namespace {

// Both stamps, since any change counts: writing moves the modification time,
// while chmod, link count changes or a touch with an old date move only the
// status-change time.
FileTimes StampsOf(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return FileTimes{};
    }
    return FileTimes{static_cast<std::int64_t>(info.st_mtime),
                     static_cast<std::int64_t>(info.st_ctime)};
}

ControlFileAnswer CarryOut(const std::string& path, ControlFileTask task)
{
    ControlFileAnswer answer;
    answer.answered = true;
    switch (task) {
        case ControlFileTask::stamps:
            answer.stamps = StampsOf(path);
            break;
        case ControlFileTask::start:
            answer.start = ReadControlFileStart(path);
            break;
        case ControlFileTask::empty:
            answer.emptied = EmptyControlFile(path);
            break;
        case ControlFileTask::createAbsent:
            CreateAbsentControlFile(path);
            break;
    }
    return answer;
}

}  // namespace

ControlFileWork ControlFileSystemCalls(std::string path)
{
    return [path = std::move(path)](ControlFileTask task) { return CarryOut(path, task); };
}

// What the caller and the thread share, under the one mutex. A task is given
// only when the thread is idle and no other task waits, so the answer slot
// belongs to the one task given last.
struct ControlFileAgent::Shared {
    explicit Shared(ControlFileWork carryOut) : work(std::move(carryOut)) {}

    const ControlFileWork work;
    std::mutex mutex;
    std::condition_variable given;     // a task, or the stop, for the thread
    std::condition_variable answered;  // an answer, for the caller
    bool stop = false;
    bool pending = false;  // a task is given and not taken yet
    bool busy = false;     // the thread is carrying a task out
    ControlFileTask task = ControlFileTask::stamps;
    std::uint64_t givenSerial = 0;
    std::uint64_t answeredSerial = 0;
    ControlFileAnswer answer;
};

ControlFileAgent::ControlFileAgent(ControlFileWork work, std::int64_t answerLimitMs)
    : m_shared(std::make_shared<Shared>(std::move(work))), m_answerLimitMs(answerLimitMs)
{
    // Every signal blocked in the thread from its first instruction (it
    // inherits the mask of the thread that creates it), so that a signal for
    // the process reaches the main thread as it always did, and none
    // interrupts a system call of the thread's.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        m_thread = std::thread([shared = m_shared] { Serve(*shared); });
    } catch (const std::system_error&) {
        // No thread to be had (the user's process limit, say): the tasks are
        // carried out on the caller's thread, unguarded, as they were before
        // the agent, rather than no supervision at all.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ControlFileAgent::~ControlFileAgent()
{
    if (!m_thread.joinable()) {
        return;
    }
    bool held = false;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stop = true;
        m_shared->pending = false;
        held = m_shared->busy;
    }
    m_shared->given.notify_one();
    if (held) {
        // Held in the kernel by a file system that does not answer: waiting
        // would hold the watchdog's exit as long. The thread keeps the shared
        // state alive, finds the stop once its call returns, and ends;
        // should the process end first, it ends with it (as soon as the
        // kernel lets the call go: a FUSE request the server has taken waits
        // for its answer or for the server's end).
        m_thread.detach();
        return;
    }
    m_thread.join();
}

ControlFileAnswer ControlFileAgent::Ask(ControlFileTask task)
{
    if (!m_thread.joinable()) {
        return m_shared->work(task);
    }
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    if (m_shared->busy || m_shared->pending) {
        return ControlFileAnswer{};
    }
    m_shared->task = task;
    m_shared->pending = true;
    const std::uint64_t serial = ++m_shared->givenSerial;
    m_shared->given.notify_one();
    // The limit on the steady clock, which is CLOCK_MONOTONIC here: the
    // wait is made with pthread_cond_clockwait on that clock, so a step of
    // the wall clock neither shortens nor stretches it.
    const bool inTime =
        m_shared->answered.wait_for(lock, std::chrono::milliseconds(m_answerLimitMs),
                                    [&] { return m_shared->answeredSerial == serial; });
    if (!inTime) {
        return ControlFileAnswer{};
    }
    return std::move(m_shared->answer);
}

void ControlFileAgent::Serve(Shared& shared)
{
    std::unique_lock<std::mutex> lock(shared.mutex);
    for (;;) {
        shared.given.wait(lock, [&] { return shared.stop || shared.pending; });
        if (shared.stop) {
            return;
        }
        const ControlFileTask task = shared.task;
        const std::uint64_t serial = shared.givenSerial;
        shared.pending = false;
        shared.busy = true;
        lock.unlock();
        // May hold this thread in the kernel for as long as the file system
        // does not answer; nothing else waits for it meanwhile.
        ControlFileAnswer answer = shared.work(task);
        lock.lock();
        shared.busy = false;
        shared.answer = std::move(answer);
        shared.answeredSerial = serial;
        shared.answered.notify_one();
    }
}
