// Processes that SIGKILL does not end: readers of a file on a file system
// that takes their reads and never answers (tests/fixtures/blocking_fs.py).
// Once a signal has reached such a reader it waits in the kernel (state D)
// until the file system goes away, as with a hung network file system.
// Needs root (to mount) and the test's WDOG_BLOCKING_FS definition.
#ifndef WDOG_TESTS_BLOCKING_FS_H
#define WDOG_TESTS_BLOCKING_FS_H

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace testing_support {

class BlockingFileSystem {
public:
    BlockingFileSystem()
    {
        mkdir(mountPoint_.c_str(), 0755);
        const std::string script = WDOG_BLOCKING_FS;
        server_ = fork();
        if (server_ == 0) {
            // Its output would mix with the test's.
            const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(quiet, STDOUT_FILENO);
            dup2(quiet, STDERR_FILENO);
            execl(script.c_str(), script.c_str(), mountPoint_.c_str(), report_.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        mounted_ = WaitFor(10, [this] { return FileExists(mountPoint_ + "/block"); });
    }
    BlockingFileSystem(const BlockingFileSystem&) = delete;
    BlockingFileSystem& operator=(const BlockingFileSystem&) = delete;
    ~BlockingFileSystem()
    {
        // The server's end aborts the connection: every blocked read fails,
        // and a reader with SIGKILL pending dies.
        kill(server_, SIGKILL);
        waitpid(server_, nullptr, 0);
        umount2(mountPoint_.c_str(), MNT_DETACH);
        for (const pid_t reader : readers_) {
            kill(reader, SIGKILL);
            waitpid(reader, nullptr, 0);
        }
    }
    // False when the file system could not be mounted here.
    [[nodiscard]] bool Mounted() const
    {
        return mounted_;
    }

    // The file whose reads never end.
    [[nodiscard]] std::string File() const
    {
        return mountPoint_ + "/block";
    }

    // A child of this process under name, reading the file; returns once the
    // file system has taken its read.
    pid_t StartReader(const std::string& name)
    {
        const std::string file = File();
        const pid_t reader = fork();
        if (reader == 0) {
            prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
            const int fd = open(file.c_str(), O_RDONLY);
            char byte = 0;
            (void)!read(fd, &byte, 1);
            _exit(0);
        }
        readers_.push_back(reader);
        const std::size_t expected = readers_.size();
        WaitFor(10, [this, expected] { return ReadsTaken() == expected; });
        return reader;
    }

private:
    [[nodiscard]] std::size_t ReadsTaken() const
    {
        const std::string taken = ReadFile(report_);
        std::size_t lines = 0;
        for (const char c : taken) {
            lines += c == '\n' ? 1 : 0;
        }
        return lines;
    }

    TempDir dir_;
    std::string mountPoint_ = dir_.File("mnt");
    std::string report_ = dir_.File("reads");
    pid_t server_ = -1;
    bool mounted_ = false;
    std::vector<pid_t> readers_;
};

}  // namespace testing_support

#endif
