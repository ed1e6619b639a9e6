// A restart in real time with the real binary: a program that takes seconds
// before it bears its name is launched once, and a log used as the control
// file keeps every line through a restart for a hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_helpers.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::ForeignProcesses;
using testing_support::IsAlive;
using testing_support::KillIfNamed;
using testing_support::ProcessComm;
using testing_support::ReadFile;
using testing_support::RunningProcessesNamed;
using testing_support::SecondsSince;
using testing_support::SupervisedScene;
using testing_support::Touch;
using testing_support::WaitFor;
using testing_support::WriteFile;

constexpr double kStartSeconds = 10;

// A `#!/bin/sh` starter that waits 10 s (for a dependency, heavy imports)
// before the program bears its name: it records its pid, sleeps, and execs
// the fixture. Its own process is named after the script, not the program.
class SlowStarter {
public:
    static constexpr const char* kScriptName = "slowstart";

    explicit SlowStarter(SupervisedScene& scene)
        : m_path(scene.File(kScriptName)), m_pids(scene.File("starter.pids")), m_scene(scene)
    {
        WriteFile(m_path, "#!/bin/sh\necho $$ >> '" + m_pids + "'\nsleep 10\nexec '" +
                              scene.executable() + "'\n");
        chmod(m_path.c_str(), 0755);
        scene.UseCommand(m_path);
    }
    SlowStarter(const SlowStarter&) = delete;
    SlowStarter& operator=(const SlowStarter&) = delete;

    // The watchdog first, so that it starts nothing more, then every starter
    // still waiting; one that has become the program is the scene's to end.
    ~SlowStarter()
    {
        kill(m_scene.run().pid(), SIGKILL);
        m_scene.run().WaitExit(10);
        for (const pid_t pid : Pids()) {
            KillIfNamed(pid, kScriptName);
        }
    }

    // Every starter launched so far.
    [[nodiscard]] std::vector<pid_t> Pids() const
    {
        std::vector<pid_t> pids;
        std::ifstream lines(m_pids);
        pid_t pid = 0;
        while (lines >> pid) {
            pids.push_back(pid);
        }
        return pids;
    }

private:
    std::string m_path;
    std::string m_pids;
    SupervisedScene& m_scene;
};

// Beats once a second for the given time.
void BeatFor(const std::string& control, double seconds)
{
    WaitFor(seconds, [&] {
        Touch(control);
        return false;
    });
}

// "restart" for a program that beats and leaves only 12 s later: the starter
// is launched at the next look, about 15 s after the request, and bears the
// program's name 10 s after that. Its 15 s to show up count from its launch,
// so it is launched once; counted from the request they would run out before
// it shows up and a second starter would follow about 20 s after "restart".
TEST(RestartSlow, ASlowStarterIsLaunchedOnceAfterAnAskedRestart)
{
    SupervisedScene scene;
    const ForeignProcesses old(scene.name(), 1, ForeignProcesses::Fate::live);
    const SlowStarter starter(scene);
    scene.Start("");
    ASSERT_TRUE(scene.WaitSupervising(kStartSeconds));

    WriteFile(scene.control(), "restart\n");
    const auto asked = std::chrono::steady_clock::now();
    BeatFor(scene.control(), 12);
    KillIfNamed(old.pids()[0], scene.name());

    ASSERT_TRUE(WaitFor(30, [&] {
        Touch(scene.control());
        return !scene.Starts().empty();
    })) << "the starter never became the program";
    std::printf("[ measured ] the new instance showed up %.2f s after \"restart\"\n",
                SecondsSince(asked));
    // Past the moment a grace counted from the request would have run out,
    // and past a second starter's 10 s.
    BeatFor(scene.control(), 45 - SecondsSince(asked));

    EXPECT_EQ(starter.Pids().size(), 1U) << "more than one starter was launched";
    ASSERT_EQ(scene.Starts().size(), 1U);
    EXPECT_EQ(RunningProcessesNamed(scene.name()), std::vector<pid_t>{scene.Starts()[0].pid});
}

// The program's log is its control file. The program hangs (its process
// stays, the log stops growing): the fifth unhealthy cycle, about 65 s after
// the start, kills and relaunches it, and every line of the log is still
// there afterwards, the very record of what went wrong.
TEST(RestartSlow, AHangRestartKeepsEveryByteOfALogControlFile)
{
    SupervisedScene scene;
    const ForeignProcesses hung(scene.name(), 1, ForeignProcesses::Fate::live);
    std::string log;
    for (int line = 1; line <= 40; ++line) {
        log += "12:00:" + std::to_string(line) + " request " + std::to_string(line) + " served\n";
    }
    scene.Start(log);
    ASSERT_TRUE(scene.WaitSupervising(kStartSeconds));
    const auto began = std::chrono::steady_clock::now();

    ASSERT_TRUE(WaitFor(80, [&] { return !IsAlive(hung.pids()[0]); })) << "not killed in 80 s";
    std::printf("[ measured ] killed %.2f s after supervision began\n", SecondsSince(began));
    ASSERT_TRUE(scene.WaitStarts(15, 1)) << "not relaunched";
    EXPECT_EQ(ProcessComm(scene.Starts()[0].pid), scene.name());
    EXPECT_EQ(ReadFile(scene.control()), log);
}

}  // namespace
