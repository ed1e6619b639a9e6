// The control file on a file system that stops answering (a hung network or
// FUSE server): a stat of it waits in the kernel for as long as the server
// does. Supervision goes on without the file meanwhile: a crash is answered
// in the usual time, the record says when the file stopped and started
// answering, and once it answers its beats and commands count again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fuse_file_system.h"
#include "support/process_helpers.h"
#include "support/record_lines.h"
#include "support/supervised_scene.h"
#include "support/test_support.h"

namespace {

using testing_support::ForeignProcesses;
using testing_support::FuseFileSystem;
using testing_support::ReadRecordLines;
using testing_support::RecordEvents;
using testing_support::RecordLine;
using testing_support::ScopedEnvironment;
using testing_support::SecondsSince;
using testing_support::SupervisedScene;
using testing_support::WaitFor;
using testing_support::WriteFile;

constexpr double kStartSeconds = 10;
// The file is found silent at the first look after it stopped answering (a
// cycle comes every second) once that look has waited its second for the
// answer; and found answering again at the first look after it does.
constexpr double kNoticeSeconds = 2.5;
// A crash is answered 16 s after the program was last seen, four cycles
// later, by a launch with nothing left to kill: about 20 s. The file's
// silence costs nothing more once it has been noticed.
constexpr double kRelaunchSeconds = 22;

// The first line of the record with this event whose field key has this
// value, if any yet; an empty key stands for any line of the event.
bool FindLine(const std::string& record, const std::string& event, const std::string& key,
              const std::string& value, RecordLine* found = nullptr)
{
    for (const RecordLine& line : ReadRecordLines(record)) {
        if (line.event == event && line.Field(key) == value) {
            if (found != nullptr) {
                *found = line;
            }
            return true;
        }
    }
    return false;
}

TEST(SilentControlFileSlow, ACrashIsAnsweredInTheUsualTimeWhileTheFileDoesNotAnswer)
{
    SupervisedScene scene;
    // Declared after the scene, so that it answers again and goes before the
    // watchdog is ended: a process held in the kernel by the file system
    // cannot end until the file system lets it go.
    const FuseFileSystem files(0);
    if (!files.why().empty()) {
        GTEST_SKIP() << files.why();
    }
    const std::string record = scene.File("record");
    const ScopedEnvironment log("WDOG_LOG", record);
    WriteFile(files.File("control"), "");
    ASSERT_EQ(symlink(files.File("control").c_str(), scene.control().c_str()), 0);
    const ForeignProcesses program(scene.name(), 1, ForeignProcesses::Fate::live);
    scene.Launch();
    ASSERT_TRUE(scene.WaitSupervising(kStartSeconds));

    files.StopAnswering();
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitFor(kNoticeSeconds + 5, [&] {
        return FindLine(record, "control-file", "state", "not-answering");
    })) << RecordEvents(ReadRecordLines(record));
    const double noticed = SecondsSince(stopped);
    std::printf("[ measured ] the silence was recorded %.2f s after it began\n", noticed);
    EXPECT_LE(noticed, kNoticeSeconds);

    // The crash, while the file stays silent.
    kill(program.pids()[0], SIGKILL);
    const auto crashed = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor(kRelaunchSeconds + 8, [&] { return FindLine(record, "launched", "", ""); }))
        << "not relaunched in " << kRelaunchSeconds + 8
        << " s after the crash: " << RecordEvents(ReadRecordLines(record));
    const double relaunched = SecondsSince(crashed);
    std::printf("[ measured ] relaunched %.2f s after the crash, the control file silent\n",
                relaunched);
    EXPECT_LE(relaunched, kRelaunchSeconds);
    EXPECT_TRUE(FindLine(record, "restart", "reason", "gone"))
        << RecordEvents(ReadRecordLines(record));

    files.Answer();
    const auto answering = std::chrono::steady_clock::now();
    RecordLine again;
    ASSERT_TRUE(WaitFor(kNoticeSeconds + 5, [&] {
        return FindLine(record, "control-file", "state", "answering", &again);
    })) << RecordEvents(ReadRecordLines(record));
    EXPECT_LE(SecondsSince(answering), kNoticeSeconds);
    EXPECT_GE(std::stod(again.Field("seconds")), relaunched);
    const std::string said = scene.ErrorOutput();
    EXPECT_NE(said.find("the control file " + scene.control() + " does not answer"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("the control file " + scene.control() + " answers again after "),
              std::string::npos)
        << said;

    // Its stamps count again: a "restart" written 5 s after the file answers
    // again comes with the beat its writing made, 0 s before, where the
    // launch's grace alone would give 5 s or more.
    WaitFor(5 - SecondsSince(answering), [] { return false; });
    WriteFile(files.BackingFile("control"), "restart\n");
    RecordLine asked;
    ASSERT_TRUE(WaitFor(3, [&] { return FindLine(record, "restart", "reason", "asked", &asked); }))
        << RecordEvents(ReadRecordLines(record));
    EXPECT_LE(std::stol(asked.Field("beat")), 1);
    // And so do its commands.
    WriteFile(files.BackingFile("control"), "die\n");
    EXPECT_EQ(scene.run().WaitExit(5), 0);
    std::vector<RecordLine> told;
    for (const RecordLine& line : ReadRecordLines(record)) {
        if (line.event == "control-file" || line.event == "restart" || line.event == "launched" ||
            line.event == "stopped") {
            told.push_back(line);
        }
    }
    EXPECT_EQ(RecordEvents(told),
              "control-file:not-answering restart launched control-file:answering restart "
              "stopped");
}

// A watchdog started while its control file does not answer supervises all
// the same: its look for a "die" left in the file, before it takes the lock,
// waits no longer than a cycle's look does.
TEST(SilentControlFileSlow, AWatchdogStartedWhileTheFileDoesNotAnswerSupervises)
{
    SupervisedScene scene;
    const FuseFileSystem files(0);
    if (!files.why().empty()) {
        GTEST_SKIP() << files.why();
    }
    WriteFile(files.File("control"), "");
    ASSERT_EQ(symlink(files.File("control").c_str(), scene.control().c_str()), 0);
    files.StopAnswering();
    const auto started = std::chrono::steady_clock::now();
    scene.Launch();
    EXPECT_TRUE(scene.WaitSupervising(kStartSeconds)) << scene.ErrorOutput();
    const double took = SecondsSince(started);
    std::printf("[ measured ] supervising %.2f s after its start, the control file silent\n", took);
    // One answer limit of a second, and the start itself.
    EXPECT_LE(took, 2.0);
    files.Answer();
}

}  // namespace
