#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "proc/process_table.h"
#include "support/process_helpers.h"
#include "support/test_support.h"

using testing_support::AddProcEntry;
using testing_support::ChildOutcome;
using testing_support::IsAlive;
using testing_support::MountPrivateProc;
using testing_support::NamedProcess;
using testing_support::RunInChild;
using testing_support::SecondsSince;
using testing_support::UniqueName;
using testing_support::WaitFor;

// A killed process that never leaves /proc (in real life one stuck in the
// kernel) must not hold the walk for ever: its wait gives up after 30
// one-second checks. A private /proc whose entry for a real process stays
// after that process was killed plays the part.
TEST(FindProcessKillSlow, GivesUpOnAProcessThatNeverLeavesAfterThirtyChecks)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a private /proc needs root";
    }
    const std::string name = UniqueName("stuck");
    NamedProcess victim(name);
    const std::string pid = std::to_string(victim.pid());

    const ChildOutcome outcome = RunInChild([&] {
        if (!MountPrivateProc("mode=0755")) {
            return std::string("unsupported");
        }
        AddProcEntry("/proc", pid, name, "S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 1\n");
        const auto start = std::chrono::steady_clock::now();
        const std::int64_t result = FindProcess(name.c_str(), FindMode::kill);
        return std::to_string(result) + " after " +
               std::to_string(static_cast<int>(SecondsSince(start))) + " s";
    });
    if (outcome.text == "unsupported") {
        GTEST_SKIP() << "no private mount namespace here";
    }

    EXPECT_TRUE(WaitFor(5, [&] { return !IsAlive(victim.pid()); })) << "it was not killed";
    // 30 checks a second apart, and not much more.
    const std::string prefix = pid + " after ";
    ASSERT_EQ(outcome.text.rfind(prefix, 0), 0U) << outcome.text;
    const int seconds = std::stoi(outcome.text.substr(prefix.size()));
    EXPECT_GE(seconds, 30);
    EXPECT_LT(seconds, 45);
}
