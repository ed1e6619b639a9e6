// The real watchdog with a watched program that stops bearing its name
// while it runs on: one that renames itself, one that replaces itself with
// another program. The watchdog checks the process it saw last through its
// own /proc entry; it must miss it from then on exactly as a read of the
// whole table would, and relaunch within the usual bounds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/acting_process.h"
#include "support/process_helpers.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::ActingProcess;
using testing_support::IsAlive;
using testing_support::SecondsSince;
using testing_support::SupervisedScene;
using testing_support::Touch;
using testing_support::UniqueName;
using testing_support::WaitFor;
using testing_support::WatchedFixturePath;

enum class Change { rename, exec };

class NameLost : public ::testing::TestWithParam<Change> {};

TEST_P(NameLost, IsMissedAndTheProgramRelaunchedAboutTwentySecondsLater)
{
    SupervisedScene scene;
    const std::string execName = UniqueName("kpex");
    const std::string execPath = scene.File(execName);
    ASSERT_EQ(symlink(WatchedFixturePath().c_str(), execPath.c_str()), 0);
    // Not the watchdog's child: a program it adopted.
    ActingProcess watched(scene.name(), UniqueName("kprn"), execPath);

    scene.Start("");
    ASSERT_TRUE(scene.WaitSupervising(10));
    // A few healthy cycles, each seeing the process it kept; none relaunches.
    const auto began = std::chrono::steady_clock::now();
    WaitFor(4, [&] {
        Touch(scene.control());
        return false;
    });
    ASSERT_TRUE(scene.Starts().empty());

    if (GetParam() == Change::rename) {
        watched.Rename();
    } else {
        watched.Exec(execName);
    }
    const auto lost = std::chrono::steady_clock::now();
    const bool relaunched = WaitFor(45, [&] {
        Touch(scene.control());
        return !scene.Starts().empty();
    });
    ASSERT_TRUE(relaunched) << "not relaunched within 45 s";
    const double delay = SecondsSince(lost);
    std::printf("[ measured ] relaunched %.2f s after the name was lost (%.2f s supervised)\n",
                delay, SecondsSince(began));
    // Missed from 16 s after the last sighting on, relaunched at the fifth
    // unhealthy cycle: as when the program ends.
    EXPECT_GE(delay, 16);
    EXPECT_LE(delay, 40);
    // Under its new name it is no longer the watched program: left alone.
    EXPECT_TRUE(IsAlive(watched.pid()));
    EXPECT_EQ(scene.Starts().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Changes, NameLost, ::testing::Values(Change::rename, Change::exec),
                         [](const ::testing::TestParamInfo<Change>& info) {
                             return info.param == Change::rename ? "RenamesItself"
                                                                 : "ExecsIntoAnotherName";
                         });

}  // namespace
