// The control file on a file system whose clock lags 90 s behind the
// machine's (as a network file server's may): a heartbeat is dated when the
// watchdog sees the change, so a program that beats is never restarted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "support/fuse_file_system.h"
#include "support/process_helpers.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::ForeignProcesses;
using testing_support::FuseFileSystem;
using testing_support::IsAlive;
using testing_support::SupervisedScene;
using testing_support::Touch;
using testing_support::WriteFile;

constexpr int kLagSeconds = 90;

// The scene's control path is a link (the test's own, so followed) to the
// file on the lagging file system. The program beats every second for 45 s;
// its stamps are 90 s old at every look, and it is never restarted.
TEST(LaggingFileSystemSlow, AProgramBeatingEverySecondIsNeverRestarted)
{
    const FuseFileSystem files(kLagSeconds);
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
