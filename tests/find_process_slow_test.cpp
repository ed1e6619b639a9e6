#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "proc/process_table.h"
#include "support/process_helpers.h"
#include "support/test_support.h"

using testing_support::FileExists;
using testing_support::ForeignProcesses;
using testing_support::IsAlive;
using testing_support::NamedProcess;
using testing_support::SecondsSince;
using testing_support::UniqueName;
using testing_support::WaitFor;

// A zombie whose parent never reaps it stays in /proc under its name however
// often it is killed: the wait for it gives up after 30 one-second checks, and
// the walk goes on to the next process of the name.
TEST(FindProcessKillSlow, GivesUpOnAZombieItCannotReapAfterThirtyChecks)
{
    const std::string name = UniqueName("zomb");
    const ForeignProcesses zombie(name, 1, ForeignProcesses::Fate::zombie);
    const pid_t zombiePid = zombie.pids()[0];
    const std::string zombieEntry = "/proc/" + std::to_string(zombiePid);
    ASSERT_TRUE(WaitFor(10, [&] { return !IsAlive(zombiePid) && FileExists(zombieEntry); }));
    NamedProcess live(name);

    const auto start = std::chrono::steady_clock::now();
    const std::int64_t result = FindProcess(name.c_str(), FindMode::kill);
    const double elapsed = SecondsSince(start);

    EXPECT_EQ(result, std::max(zombiePid, live.pid()));
    // 30 checks a second apart for the zombie, at least one for the other.
    EXPECT_GE(elapsed, 31.0);
    EXPECT_LT(elapsed, 55.0);
    EXPECT_TRUE(FileExists(zombieEntry));
    EXPECT_FALSE(IsAlive(live.pid()));
}
