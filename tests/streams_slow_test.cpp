// The real watchdog on a terminal, in real time: started as a background job
// of an interactive session whose terminal has "tostop" set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::ExecWithStreams;
using testing_support::IsAlive;
using testing_support::ProcessStatusField;
using testing_support::StandardStreams;
using testing_support::TempDir;
using testing_support::UniqueName;
using testing_support::WaitFor;
using testing_support::WdogCopy;

constexpr double kEndSeconds = 10;

// A session of its own on a new pseudo-terminal with "tostop" set, as an
// interactive shell's: its leader stays in the foreground and runs the
// program in a process group of its own, in the background. Both are ended,
// by pid, when the object goes.
class BackgroundJobOnTerminal {
public:
    BackgroundJobOnTerminal(const std::string& program, std::vector<std::string> argv)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            return;
        }
        const std::string terminal = ptsname(master_);
        std::vector<char*> pointers;
        for (std::string& word : argv) {
            pointers.push_back(word.data());
        }
        pointers.push_back(nullptr);
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            return;
        }
        leader_ = fork();
        if (leader_ == 0) {
            RunSession(terminal, program, pointers.data(), report[1]);
        }
        close(report[1]);
        if (read(report[0], &job_, sizeof job_) != sizeof job_) {
            job_ = -1;
        }
        close(report[0]);
    }
    BackgroundJobOnTerminal(const BackgroundJobOnTerminal&) = delete;
    BackgroundJobOnTerminal& operator=(const BackgroundJobOnTerminal&) = delete;
    ~BackgroundJobOnTerminal()
    {
        // The job is the leader's child: it is reaped once the leader has
        // gone, by whoever inherits it.
        if (job_ > 0) {
            kill(job_, SIGKILL);
            WaitFor(kEndSeconds, [this] { return !IsAlive(job_); });
        }
        if (leader_ > 0) {
            kill(leader_, SIGKILL);
            waitpid(leader_, nullptr, 0);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }

    [[nodiscard]] pid_t job() const
    {
        return job_;
    }

    // What the terminal shows, read for the given time.
    [[nodiscard]] std::string ReadFor(double seconds) const
    {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            pollfd ready{master_, POLLIN, 0};
            if (poll(&ready, 1, 50) == 1 && (ready.revents & POLLIN) != 0) {
                char chunk[4096];
                const ssize_t got = read(master_, chunk, sizeof chunk);
                if (got > 0) {
                    text.append(chunk, static_cast<std::size_t>(got));
                }
            }
        }
        return text;
    }

private:
    // In the leader: takes the terminal as its controlling terminal, sets
    // "tostop", starts the job and reports its pid.
    [[noreturn]] static void RunSession(const std::string& terminal, const std::string& program,
                                        char* const argv[], int report)
    {
        setsid();
        const int fd = open(terminal.c_str(), O_RDWR | O_CLOEXEC);
        termios settings{};
        if (fd < 0 || tcgetattr(fd, &settings) != 0) {
            _exit(127);
        }
        settings.c_lflag |= TOSTOP;
        tcsetattr(fd, TCSANOW, &settings);
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            ExecWithStreams(program, argv, environ, StandardStreams{fd, fd, fd}, [] {});
        }
        // Set on both sides, so that it holds whichever runs first.
        setpgid(job, job);
        (void)!write(report, &job, sizeof job);
        for (;;) {
            pause();
        }
    }

    int master_ = -1;
    pid_t leader_ = -1;
    pid_t job_ = -1;
};

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The watchdog writes a message every cycle (the framework's report of a
// control file in a directory that does not exist). On a terminal with
// "tostop" the first one from the background would stop it with SIGTTOU, for
// good; it goes on cycling instead, and its messages reach the terminal.
TEST(TerminalSlow, BackgroundWatchdogWithTostopGoesOnCycling)
{
    const TempDir dir;
    const WdogCopy wdog;
    const std::string control = dir.File("missing/control");
    const std::string report = "can't open file '" + control + "'";
    {
        const BackgroundJobOnTerminal job(
            wdog.path(), {wdog.path(), dir.File("absent"), control, UniqueName("fx")});
        ASSERT_GT(job.job(), 0);

        const std::size_t first = Count(job.ReadFor(8), report);
        EXPECT_GE(first, 4U) << "it stopped cycling";
        EXPECT_GE(Count(job.ReadFor(2.5), report), 1U) << "it stopped cycling after 8 s";
        EXPECT_NE(ProcessStatusField(job.job(), "State").substr(0, 1), "T");
    }
    unlink(wdog.LockFile().c_str());
}

}  // namespace
