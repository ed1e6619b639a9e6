// A named child of the test process that changes on command as a watched
// program may: it renames itself, replaces itself with another program, or
// exits (and stays a zombie until the test reaps it).
#ifndef WDOG_TESTS_ACTING_PROCESS_H
#define WDOG_TESTS_ACTING_PROCESS_H

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace testing_support {

class ActingProcess {
public:
    // Starts as name. Rename() makes it renamed and RenameBack() name again;
    // Exec() replaces it with the program at path (whose file name then
    // becomes its name).
    ActingProcess(const std::string& name, const std::string& renamed, const std::string& path)
    {
        int channel[2];
        if (pipe(channel) != 0) {
            std::abort();
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(channel[1]);
            prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
            Obey(channel[0], name, renamed, path);
        }
        close(channel[0]);
        orders_ = channel[1];
        name_ = name;
        renamed_ = renamed;
        if (!WaitFor(10, [this, name] { return Comm() == name; })) {
            std::abort();
        }
    }
    ActingProcess(const ActingProcess&) = delete;
    ActingProcess& operator=(const ActingProcess&) = delete;
    ~ActingProcess()
    {
        close(orders_);
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    [[nodiscard]] pid_t pid() const
    {
        return pid_;
    }
    // Each returns once /proc shows the change.
    void Rename()
    {
        Order('r');
        WaitFor(10, [this] { return Comm() == renamed_; });
    }
    void RenameBack()
    {
        Order('n');
        WaitFor(10, [this] { return Comm() == name_; });
    }
    void Exec(const std::string& execName)
    {
        Order('e');
        WaitFor(10, [this, execName] { return Comm() == execName; });
    }
    // Exits; a zombie until Reap.
    void Exit()
    {
        Order('x');
        WaitFor(10, [this] { return !IsAlive(pid_); });
    }
    void Reap()
    {
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }

private:
    [[noreturn]] static void Obey(int orders, const std::string& name, const std::string& renamed,
                                  const std::string& path)
    {
        char order = 0;
        while (read(orders, &order, 1) == 1) {
            if (order == 'r' || order == 'n') {
                prctl(PR_SET_NAME, (order == 'r' ? renamed : name).c_str(), 0, 0, 0);
            } else if (order == 'e') {
                close(orders);
                execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            } else if (order == 'x') {
                _exit(0);
            }
        }
        _exit(0);
    }

    void Order(char order) const
    {
        (void)!write(orders_, &order, 1);
    }

    [[nodiscard]] std::string Comm() const
    {
        std::string comm = ReadFile("/proc/" + std::to_string(pid_) + "/comm");
        if (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        return comm;
    }

    std::string name_;
    std::string renamed_;
    pid_t pid_ = -1;
    int orders_ = -1;
    bool reaped_ = false;
};

}  // namespace testing_support

#endif
