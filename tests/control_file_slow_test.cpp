// The real watchdog, in real time, on control files that used to stall or
// swamp it: a FIFO that nobody writes, and a huge sparse file whose first
// line is no command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::ProcessStatusField;
using testing_support::SecondsSince;
using testing_support::SupervisedScene;
using testing_support::WaitFor;

constexpr double kStartSeconds = 10;

bool IsFifo(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// A FIFO that nobody writes neither blocks the reading nor the emptying of
// the control file: the cycles go on, and a missing program is launched by
// the health rule (its fifth unhealthy cycle, 20 seconds in).
TEST(ControlFileSlow, AFifoDoesNotStallSupervision)
{
    SupervisedScene scene;
    ASSERT_EQ(mkfifo(scene.control().c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    scene.Launch();
    ASSERT_TRUE(scene.WaitStarts(45, 1));
    const double delay = SecondsSince(started);
    std::printf("[ measured ] launched %.2f s after the start\n", delay);
    EXPECT_GE(delay, 16);
    EXPECT_LE(delay, 40);
    EXPECT_EQ(scene.run().WaitExit(0), -1);
    EXPECT_TRUE(IsFifo(scene.control()));
    EXPECT_EQ(scene.ErrorOutput(), "");
}

// On-CPU nanoseconds of a process, from the scheduler's statistics.
std::int64_t CpuNanoseconds(pid_t pid)
{
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    std::int64_t nanoseconds = -1;
    schedstat >> nanoseconds;
    return nanoseconds;
}

// The peak resident set of a process, in KiB.
long PeakRssKib(pid_t pid)
{
    return std::stol(ProcessStatusField(pid, "VmHWM"));
}

off_t FileSize(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// Two watchdogs side by side, one on an empty control file and one on a
// 256 MiB sparse file whose first line is no command: over the same cycles
// the second costs no more CPU and memory than the first. Then a "restart"
// written over that first line, the file as long as before, is obeyed.
TEST(ControlFileSlow, AHugeFileCostsNoMoreThanAnEmptyOne)
{
    constexpr off_t kHuge = off_t{256} << 20U;
    constexpr double kWindowSeconds = 8;
    SupervisedScene empty;
    SupervisedScene huge;
    testing_support::WriteFile(huge.control(), "a log line, no command\n");
    ASSERT_EQ(truncate(huge.control().c_str(), kHuge), 0);
    empty.Start("");
    huge.Launch();
    ASSERT_TRUE(empty.WaitSupervising(kStartSeconds));
    ASSERT_TRUE(huge.WaitSupervising(kStartSeconds));
    // Past start-up; the measure ends well before the health rule, which
    // misses the absent program from 16 seconds on.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const pid_t emptyPid = empty.run().pid();
    const pid_t hugePid = huge.run().pid();
    const std::int64_t emptyBefore = CpuNanoseconds(emptyPid);
    const std::int64_t hugeBefore = CpuNanoseconds(hugePid);
    std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
    const double emptyMs = static_cast<double>(CpuNanoseconds(emptyPid) - emptyBefore) / 1e6;
    const double hugeMs = static_cast<double>(CpuNanoseconds(hugePid) - hugeBefore) / 1e6;
    const long emptyPeak = PeakRssKib(emptyPid);
    const long hugePeak = PeakRssKib(hugePid);
    std::printf(
        "[ measured ] over %.0f s: CPU %.2f ms (empty) and %.2f ms (256 MiB); "
        "peak RSS %ld KiB and %ld KiB\n",
        kWindowSeconds, emptyMs, hugeMs, emptyPeak, hugePeak);
    EXPECT_LE(hugeMs, emptyMs * 1.5 + 2);
    // The tables that the lookups build follow the machine's process count,
    // which moves by some tens of KiB worth of entries while other work runs.
    EXPECT_LE(hugePeak, emptyPeak + 512);

    const int fd = open(huge.control().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "restart\n", 8, 0), 8);
    close(fd);
    ASSERT_EQ(FileSize(huge.control()), kHuge);
    ASSERT_TRUE(huge.WaitStarts(kStartSeconds, 1));
    EXPECT_TRUE(WaitFor(kStartSeconds, [&] { return FileSize(huge.control()) == 0; }));
}

}  // namespace
