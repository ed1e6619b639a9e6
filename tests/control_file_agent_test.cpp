// The control file's agent: a task answered in time, a task that the file
// system holds (the answer limit, the tasks refused meanwhile, the recovery),
// and an agent that goes while its thread is held.
#include "app/control_file_agent.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "support/process_helpers.h"
#include "support/test_support.h"

namespace {

using testing_support::SecondsSince;
using testing_support::WaitFor;

constexpr std::int64_t kLimitMs = 300;

// A file system that answers at once, or holds every call until let go.
// Shared with the agent's work, which may outlive the test's own frame.
class Server {
public:
    void Hold()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = true;
    }
    void LetGo()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_holding = false;
        }
        m_released.notify_all();
    }

    // What the agent's thread does for a task: the n-th call answers with n
    // as its stamps, so that an answer tells which call made it.
    ControlFileAnswer Serve(ControlFileTask /*task*/)
    {
        const int call = ++m_calls;
        sigset_t blocked;
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        m_allBlocked = sigismember(&blocked, SIGTERM) == 1 && sigismember(&blocked, SIGINT) == 1 &&
                       sigismember(&blocked, SIGCHLD) == 1;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_released.wait(lock, [this] { return !m_holding; });
        ++m_finished;
        ControlFileAnswer answer;
        answer.answered = true;
        answer.stamps = FileTimes{call, call};
        return answer;
    }

    [[nodiscard]] int calls() const
    {
        return m_calls;
    }
    [[nodiscard]] int finished() const
    {
        return m_finished;
    }
    [[nodiscard]] bool allBlocked() const
    {
        return m_allBlocked;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_holding = false;
    std::atomic<int> m_calls{0};
    std::atomic<int> m_finished{0};
    std::atomic<bool> m_allBlocked{false};
};

ControlFileWork WorkOf(const std::shared_ptr<Server>& server)
{
    return [server](ControlFileTask task) { return server->Serve(task); };
}

// Asks and measures how long the answer took.
ControlFileAnswer TimedAsk(ControlFileAgent& agent, double& seconds)
{
    const auto start = std::chrono::steady_clock::now();
    ControlFileAnswer answer = agent.Ask(ControlFileTask::stamps);
    seconds = SecondsSince(start);
    return answer;
}

TEST(ControlFileAgent, AnswersOnAThreadWithEverySignalBlocked)
{
    const auto server = std::make_shared<Server>();
    ControlFileAgent agent(WorkOf(server), kLimitMs);
    for (int call = 1; call <= 3; ++call) {
        const ControlFileAnswer answer = agent.Ask(ControlFileTask::start);
        EXPECT_TRUE(answer.answered);
        EXPECT_EQ(answer.stamps, (FileTimes{call, call}));
    }
    // A signal for the process reaches the main thread, and interrupts no
    // call of the agent's.
    EXPECT_TRUE(server->allBlocked());
}

// Held: the first task waits the limit and gets no answer; every task asked
// while it is still held is refused at once and never reaches the file
// system; once it is let go, the next task is carried out and answered with
// its own answer, not the held one's.
TEST(ControlFileAgent, AHeldTaskCostsTheLimitOnceAndTheAgentRecovers)
{
    const auto server = std::make_shared<Server>();
    ControlFileAgent agent(WorkOf(server), kLimitMs);
    server->Hold();
    double seconds = 0;
    EXPECT_FALSE(TimedAsk(agent, seconds).answered);
    EXPECT_GE(seconds, kLimitMs / 1000.0);
    EXPECT_LT(seconds, kLimitMs / 1000.0 + 0.2);
    for (int refused = 0; refused < 5; ++refused) {
        EXPECT_FALSE(TimedAsk(agent, seconds).answered);
        EXPECT_LT(seconds, 0.05);
    }
    EXPECT_EQ(server->calls(), 1);

    server->LetGo();
    ASSERT_TRUE(WaitFor(5, [&] { return server->finished() == 1; }));
    const ControlFileAnswer answer = TimedAsk(agent, seconds);
    EXPECT_TRUE(answer.answered);
    EXPECT_EQ(answer.stamps, (FileTimes{2, 2}));
    EXPECT_LT(seconds, kLimitMs / 1000.0);
}

// An agent whose thread is held goes at once; the thread ends by itself once
// let go, on state that outlived the agent.
TEST(ControlFileAgent, GoesWithoutWaitingForAHeldThread)
{
    const auto server = std::make_shared<Server>();
    server->Hold();
    const auto start = std::chrono::steady_clock::now();
    {
        ControlFileAgent agent(WorkOf(server), kLimitMs);
        EXPECT_FALSE(agent.Ask(ControlFileTask::empty).answered);
    }
    EXPECT_LT(SecondsSince(start), kLimitMs / 1000.0 + 0.2);
    server->LetGo();
    EXPECT_TRUE(WaitFor(5, [&] { return server->finished() == 1; }));
    // The thread's own copy of the work is the last other owner of the
    // server: it has gone once the thread has.
    EXPECT_TRUE(WaitFor(5, [&] { return server.use_count() == 1; }));
}

}  // namespace
