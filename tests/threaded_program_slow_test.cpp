// The real watchdog over a program whose main thread has ended while another
// thread of it works on and beats: /proc shows the program's process as 'Z',
// as it shows a zombie, but the program runs and must be left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/process_helpers.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::IsAlive;
using testing_support::SupervisedScene;
using testing_support::ThreadedLeader;
using testing_support::Touch;
using testing_support::WaitFor;

// A program taken for gone is launched again about 20 seconds later, and
// again every 20 seconds after that: twice the first delay shows that none
// came.
constexpr double kWatchSeconds = 40;

TEST(ThreadedProgramSlow, WhoseMainThreadEndedIsNeitherRelaunchedNorKilled)
{
    SupervisedScene scene;
    const std::string control = scene.control();
    const ThreadedLeader program(scene.name(), [control] {
        for (;;) {
            Touch(control);
            sleep(1);
        }
    });
    ASSERT_EQ(ThreadedLeader::StateAndThreads(program.pid()), "Z 2");
    scene.Start("");
    ASSERT_TRUE(scene.WaitSupervising(10));

    const bool relaunched = WaitFor(kWatchSeconds, [&] { return !scene.Starts().empty(); });

    EXPECT_FALSE(relaunched) << "launched beside the running program";
    EXPECT_TRUE(IsAlive(program.pid())) << "killed";
    EXPECT_EQ(ThreadedLeader::StateAndThreads(program.pid()), "Z 2");
}

}  // namespace
