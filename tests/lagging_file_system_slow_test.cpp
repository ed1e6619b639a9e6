// The control file on a file system whose clock lags 90 s behind the
// machine's (as a network file server's may): a heartbeat is dated when the
// watchdog sees the change, so a program that beats is never restarted.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "support/process_helpers.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::BackgroundRun;
using testing_support::ForeignProcesses;
using testing_support::IsAlive;
using testing_support::ReadFile;
using testing_support::SupervisedScene;
using testing_support::TempDir;
using testing_support::Touch;
using testing_support::WaitFor;
using testing_support::WriteFile;

constexpr int kLagSeconds = 90;

bool Mounted(const std::string& mountPoint, const std::string& parent)
{
    struct stat point {};
    struct stat above {};
    return stat(mountPoint.c_str(), &point) == 0 && stat(parent.c_str(), &above) == 0 &&
           point.st_dev != above.st_dev;
}

// The lagging file system over a directory of its own, mounted for as long as
// the object lives; `why` says what kept it from being mounted.
class LaggingFileSystem {
public:
    LaggingFileSystem()
    {
        mkdir(Backing().c_str(), 0700);
        mkdir(MountPoint().c_str(), 0700);
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "/dev/fuse cannot be opened here";
            return;
        }
        if (access(kPython, X_OK) != 0) {
            why_ = std::string(kPython) + " is missing (scripts/setup installs python3-fusepy)";
            return;
        }
        server_ = std::make_unique<BackgroundRun>(
            kPython,
            std::vector<std::string>{kPython, WDOG_LAGGING_FS, Backing(), MountPoint(),
                                     std::to_string(kLagSeconds)},
            dir_.File("server.err"));
        if (!WaitFor(10, [this] { return Mounted(MountPoint(), dir_.path()); })) {
            why_ =
                "the FUSE file system could not be mounted: " + ReadFile(dir_.File("server.err"));
        }
    }
    LaggingFileSystem(const LaggingFileSystem&) = delete;
    LaggingFileSystem& operator=(const LaggingFileSystem&) = delete;
    // Unmounted first, so that the server ends by itself and leaves no dead
    // mount behind; killed only when it does not.
    ~LaggingFileSystem()
    {
        if (Mounted(MountPoint(), dir_.path())) {
            umount2(MountPoint().c_str(), MNT_DETACH);
        }
        if (server_) {
            server_->WaitExit(10);
        }
    }

    [[nodiscard]] const std::string& why() const
    {
        return why_;
    }
    [[nodiscard]] std::string File(const std::string& name) const
    {
        return MountPoint() + "/" + name;
    }

private:
    static constexpr const char* kPython = "/usr/bin/python3";

    [[nodiscard]] std::string Backing() const
    {
        return dir_.File("backing");
    }
    [[nodiscard]] std::string MountPoint() const
    {
        return dir_.File("mount");
    }

    TempDir dir_;
    std::unique_ptr<BackgroundRun> server_;
    std::string why_;
};

// The scene's control path is a link (the test's own, so followed) to the
// file on the lagging file system. The program beats every second for 45 s;
// its stamps are 90 s old at every look, and it is never restarted.
TEST(LaggingFileSystemSlow, AProgramBeatingEverySecondIsNeverRestarted)
{
    const LaggingFileSystem files;
    if (!files.why().empty()) {
        GTEST_SKIP() << files.why();
    }
    WriteFile(files.File("control"), "");
    SupervisedScene scene;
    ASSERT_EQ(symlink(files.File("control").c_str(), scene.control().c_str()), 0);
    const ForeignProcesses program(scene.name(), 1, ForeignProcesses::Fate::live);
    scene.Launch();
    ASSERT_TRUE(scene.WaitSupervising(10));

    struct stat info {};
    ASSERT_EQ(stat(scene.control().c_str(), &info), 0);
    EXPECT_LE(info.st_mtime, std::time(nullptr) - kLagSeconds + 5) << "the stamps do not lag";

    bool restarted = false;
    for (int second = 0; second < 45 && !restarted; ++second) {
        Touch(scene.control());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        restarted = !IsAlive(program.pids()[0]) || !scene.Starts().empty();
    }
    EXPECT_FALSE(restarted);
    EXPECT_TRUE(IsAlive(program.pids()[0]));
}

}  // namespace
