// The kept process against the full read: over a directory laid out like
// /proc and over the live /proc, step by step through what may become of a
// watched process, the lookup that checks the kept process alone concludes
// exactly what a read of the whole table concludes, and it reads the whole
// table only when the kept process no longer answers for the name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "proc/kept_process.h"
#include "proc/process_table.h"
#include "support/acting_process.h"
#include "support/process_helpers.h"
#include "support/test_support.h"

using kept_process_detail::FindKeptAt;
using kept_process_detail::KeptLookup;
using kept_process_detail::MaySignalLive;
using testing_support::ActingProcess;
using testing_support::AddProcEntry;
using testing_support::TempDir;
using testing_support::ThreadedLeader;
using testing_support::UniqueName;
using testing_support::WaitFor;
using testing_support::WatchedFixturePath;
using testing_support::WriteFile;

namespace {

// Full reads the lookup under test asked for; its callbacks are plain
// function pointers, so the count lives here.
int fullReads = 0;

// A stat line's fields after the name, with the state, thread count and
// start time (field 22) of the test's choice.
std::string StatTail(char state, int threads, int startTime)
{
    return std::string(1, state) + " 1 7 7 0 -1 4194560 90 0 0 0 0 0 0 0 20 0 " +
           std::to_string(threads) + " 0 " + std::to_string(startTime) + " 8712192 224\n";
}

// In the fixture, a process the caller may not signal (another user's)
// holds a file "foreign" in its directory.
bool FixtureMaySignal(const char* root, std::int64_t pid)
{
    const std::string foreign = std::string(root) + "/" + std::to_string(pid) + "/foreign";
    return access(foreign.c_str(), F_OK) != 0;
}

// The full read over the fixture, as the live lookup makes it over /proc:
// the lowest pid of the name that runs and may be signalled, 0 when there
// is none or it is the caller.
int FixtureFullRead(const char* root, const char* name, std::int64_t& found)
{
    found = 0;
    ProcessTable table;
    const int error = ReadTableAt(root, StatLines{false, name}, table, nullptr, 0);
    for (const auto& [pid, entry] : table) {
        if (std::strcmp(entry.name, name) == 0 && entry.IsRunning() &&
            FixtureMaySignal(root, pid)) {
            found = pid != getpid() ? pid : 0;
            break;
        }
    }
    return error;
}

int CountedFixtureFullRead(const char* root, const char* name, std::int64_t& found)
{
    ++fullReads;
    return FixtureFullRead(root, name, found);
}

int CountedLiveFullRead(const char* /*root*/, const char* name, std::int64_t& found)
{
    ++fullReads;
    return FindProcess(name, found);
}

// The full read's conclusion alone.
using Conclusion = std::int64_t (*)(const char* root, const char* name);

std::int64_t FixtureConclusion(const char* root, const char* name)
{
    std::int64_t found = 0;
    FixtureFullRead(root, name, found);
    return found;
}

std::int64_t LiveConclusion(const char* /*root*/, const char* name)
{
    std::int64_t found = 0;
    FindProcess(name, found);
    return found;
}

// One step of a story: what changes, then whether the lookup had to read
// the whole table to conclude.
struct Step {
    const char* what;
    std::function<void()> change;
    bool fullRead;
};

// Runs the steps and, after each change, holds the lookup with the kept
// process against a full read.
void ExpectAgreement(const KeptLookup& lookup, Conclusion fullRead, const std::string& name,
                     const std::vector<Step>& steps)
{
    KeptProcess kept;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const int readsBefore = fullReads;
        std::int64_t withKept = 0;
        EXPECT_EQ(FindKeptAt(lookup, name.c_str(), kept, withKept), 0);
        const bool didRead = fullReads != readsBefore;
        const std::int64_t full = fullRead(lookup.root, name.c_str());
        EXPECT_EQ(withKept != 0, full != 0) << "kept lookup " << withKept << ", full read " << full;
        EXPECT_EQ(didRead, step.fullRead);
        // What is kept is always a sighting of the moment.
        if (kept.pid != 0) {
            EXPECT_EQ(withKept, kept.pid);
        }
    }
}

TEST(KeptProcess, AgreesWithTheFullReadOverAFixture)
{
    TempDir dir;
    const std::string root = dir.path();
    const std::string name = UniqueName("kept");
    const auto add = [&root](int pid, const std::string& processName, const std::string& tail) {
        AddProcEntry(root, std::to_string(pid), processName, tail);
    };
    const auto remove = [&root](int pid) {
        std::filesystem::remove_all(root + "/" + std::to_string(pid));
    };
    const auto foreign = [&root](int pid, bool is) {
        const std::string marker = root + "/" + std::to_string(pid) + "/foreign";
        if (is) {
            WriteFile(marker, "");
        } else {
            unlink(marker.c_str());
        }
    };

    // Odd names, a zombie, another user's process, names whose stored form
    // is the watched name, and entries that are no processes or vanished.
    add(100, "my tool", StatTail('S', 1, 10));
    add(101, "a)b", StatTail('S', 1, 10));
    add(110, name, StatTail('Z', 1, 10));
    add(120, name, StatTail('S', 1, 10));
    foreign(120, true);
    add(130, name, StatTail('S', 1, 5317));
    add(900, name + ") Z 1 1", StatTail('R', 1, 10));
    add(901, name + " ) R 1 1", StatTail('Z', 1, 10));
    add(902, name + " two words", StatTail('Z', 1, 10));
    WriteFile(root + "/4444", "");
    mkdir((root + "/4545").c_str(), 0755);
    add(4646, name, StatTail('S', 1, 10));
    unlink((root + "/4646/stat").c_str());

    const KeptLookup lookup{root.c_str(), CountedFixtureFullRead, FixtureMaySignal};
    ExpectAgreement(
        lookup, FixtureConclusion, name,
        {
            {"first lookup: the lowest sighting is kept", [] {}, true},
            {"nothing changed", [] {}, false},
            {"a lower process of the name appears", [&] { add(125, name, StatTail('S', 1, 20)); },
             false},
            {"the kept main thread ends while another runs",
             [&] { add(130, name, StatTail('Z', 2, 5317)); }, false},
            {"the kept process becomes a zombie", [&] { add(130, name, StatTail('Z', 1, 5317)); },
             true},
            {"the newly kept one is renamed", [&] { add(125, "renamed", StatTail('S', 1, 20)); },
             true},
            {"the odd name kept turns into another user's", [&] { foreign(900, true); }, true},
            {"no sighting: every lookup reads the whole table", [] {}, true},
            {"another user's process becomes ours", [&] { foreign(120, false); }, true},
            {"it exec's into another name", [&] { add(120, "execd", StatTail('S', 1, 10)); }, true},
            {"a new process of the name", [&] { add(140, name, StatTail('S', 1, 5317)); }, true},
            {"its pid shows another start time", [&] { add(140, name, StatTail('S', 1, 9999)); },
             true},
            {"it is kept again", [] {}, false},
            {"it exits and its pid is reused under the name",
             [&] {
                 remove(140);
                 add(140, name, StatTail('R', 1, 7777));
             },
             true},
            {"the reused pid is kept", [] {}, false},
            {"its entry vanishes", [&] { remove(140); }, true},
            {"one vanishes between the read and the keeping's open",
             [&] { add(150, name, StatTail('S', 1, 5)); }, true},
        });
}

// The keeping reads the stat line again after the full read: a process gone
// in between is not kept, yet the full read's answer stands.
int FullReadThenVanish(const char* root, const char* name, std::int64_t& found)
{
    const int error = FixtureFullRead(root, name, found);
    std::filesystem::remove_all(std::string(root) + "/" + std::to_string(found));
    return error;
}

TEST(KeptProcess, AProcessGoneBeforeItIsKeptIsNotKept)
{
    TempDir dir;
    const std::string name = UniqueName("kept");
    AddProcEntry(dir.path(), "130", name, StatTail('S', 1, 5317));
    const KeptLookup lookup{dir.path().c_str(), FullReadThenVanish, FixtureMaySignal};
    KeptProcess kept;
    std::int64_t found = 0;
    EXPECT_EQ(FindKeptAt(lookup, name.c_str(), kept, found), 0);
    EXPECT_EQ(found, 130);
    EXPECT_EQ(kept.pid, 0);
}

TEST(KeptProcess, AgreesWithTheFullReadOverTheLiveProc)
{
    TempDir dir;
    const std::string name = UniqueName("kplv");
    const std::string renamed = UniqueName("kprn");
    const std::string execName = UniqueName("kpex");
    const std::string execPath = dir.File(execName);
    ASSERT_EQ(symlink(WatchedFixturePath().c_str(), execPath.c_str()), 0);

    ActingProcess first(name, renamed, execPath);
    std::unique_ptr<ActingProcess> second;
    std::unique_ptr<ThreadedLeader> leader;
    const KeptLookup lookup{"/proc", CountedLiveFullRead, MaySignalLive};
    ExpectAgreement(
        lookup, LiveConclusion, name,
        {
            {"first lookup", [] {}, true},
            {"nothing changed", [] {}, false},
            {"it renames itself", [&] { first.Rename(); }, true},
            {"and back", [&] { first.RenameBack(); }, true},
            {"its main thread ends while another runs",
             [&] { leader = std::make_unique<ThreadedLeader>(name); }, false},
            {"it exits, a zombie: the threaded one is found and kept", [&] { first.Exit(); }, true},
            {"the zombie is reaped; the threaded one, kept meanwhile, runs on",
             [&] { first.Reap(); }, false},
            {"it is killed", [&] { leader.reset(); }, true},
            {"a new one",
             [&] { second = std::make_unique<ActingProcess>(name, renamed, execPath); }, true},
            {"it exec's into another name", [&] { second->Exec(execName); }, true},
        });
}

}  // namespace

// A table that cannot be read tells nothing: the lookup says so, and keeps
// nothing, rather than report the program gone.
TEST(KeptProcess, PassesOnAReadThatCannotBeMade)
{
    TempDir dir;
    const std::string root = dir.File("gone");
    const KeptLookup lookup{root.c_str(), CountedFixtureFullRead, FixtureMaySignal};
    KeptProcess kept{130, 5317};
    std::int64_t found = -1;
    EXPECT_EQ(FindKeptAt(lookup, "x", kept, found), ENOENT);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(kept.pid, 0);
}
