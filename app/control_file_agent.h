// The control file's system calls, made on a thread of their own that is
// given an answer limit: a file system that stops answering (a hung network
// or FUSE mount) then holds that thread in the kernel, and supervision goes
// on without the file until it answers again.
#ifndef WDOG_APP_CONTROL_FILE_AGENT_H
#define WDOG_APP_CONTROL_FILE_AGENT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/first_line_reader.h"
#include "app/supervision.h"

// How long a look at the control file waits for its answer: long enough for
// any file system that works, short enough that one that hangs costs
// supervision about a second once (the tasks asked while that answer is
// still out are refused at once).
constexpr std::int64_t kControlFileAnswerLimitMs = 1000;

// What the agent is asked to do with the control file.
enum class ControlFileTask {
    stamps,        // stat it
    start,         // read its start, for the first line
    empty,         // empty it, creating it when absent
    createAbsent,  // create it when absent
};

// A task's outcome, in plain values made by system calls alone.
struct ControlFileAnswer {
    // False when no answer came within the limit, or an earlier task has not
    // been answered yet: nothing is known of the file then, and an emptying
    // or a creation may or may not be done, now or later.
    bool answered = false;
    FileTimes stamps;        // stamps: both 0 when the file cannot be examined
    bool emptied = false;    // empty: the file was emptied, or created empty
    ControlFileStart start;  // start
};

// Carries out a task and answers it; runs on the agent's thread, so it must
// touch nothing but the system calls and its own values.
using ControlFileWork = std::function<ControlFileAnswer(ControlFileTask)>;

// The control file's system calls for the file at path (a narrow path), by
// the rules of the first-line reader and the trusted-link emptier.
ControlFileWork ControlFileSystemCalls(std::string path);

// One thread, started here, that carries out one task at a time. The caller
// waits for the answer at most the answer limit; a task not answered by then
// is left to the thread, and every task asked while it is still unanswered
// is answered "no answer" at once, so that nothing piles up behind it.
class ControlFileAgent {
public:
    ControlFileAgent(ControlFileWork work, std::int64_t answerLimitMs);
    ControlFileAgent(const ControlFileAgent&) = delete;
    ControlFileAgent& operator=(const ControlFileAgent&) = delete;
    // Joins the thread when it is idle. One held in the kernel by a task is
    // not waited for: it is detached, and ends by itself once its system
    // call returns, or with the process.
    ~ControlFileAgent();

    ControlFileAnswer Ask(ControlFileTask task);

private:
    struct Shared;
    // The thread's loop: takes each task given, carries it out, answers.
    static void Serve(Shared& shared);

    // Shared with the thread, which may outlive this object when detached.
    std::shared_ptr<Shared> m_shared;
    std::int64_t m_answerLimitMs;
    std::thread m_thread;
};

#endif
