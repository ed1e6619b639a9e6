/*
 * Simulates one machine on which watchdogs start, wait for each other, take a lock, supervise and
 * leave, on a clock that jumps from one moment of interest to the next. Each watchdog runs the
 * product's own TakeLockAtStart and Supervise on a real thread, but just one thread has the turn
 * at a time, so the model's state needs no lock of its own. SimLockSystem, SimStarter and
 * SimLockWorld turn the product's calls into reads and changes of Model's sockets, inodes and
 * command, and Wait is where a watchdog gives up the turn. NextTurn then checks the rules, moves
 * the clock, runs random acts and faults, and picks who goes on. The first violation ends the run,
 * after which Run kills what is left and SelfCheck looks for leaked kernel objects.
 */
#include "tests/sim/watchdogs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "app/instance_lock.h"
#include "app/lock_start.h"
#include "app/supervision.h"
#include "tests/sim/machine.h"

namespace sim {
namespace {

constexpr std::int64_t kUid = 1000;
constexpr const char* kLockPath = "/dev/shm/wdogsimalice";
constexpr const char* kLockName = "wdog-lock/1000/wdogsim";
const Supervised kProgram = {"/opt/app/bin/app", "/run/user/1000/app.control", "app"};
constexpr std::int64_t kProgramPid = 4242;
constexpr std::int64_t kWallEpochS = 1'800'000'000;
// Watchdog pids count up from here, above kProgramPid, so a watchdog's pid can't be taken for the
// program's.
constexpr std::int64_t kFirstWatchdogPid = 10'000;
constexpr dev_t kShmDevice = 64;

// Bounds of the rules, each the product's own timing plus nothing but the
// time in which a watchdog was held: a starter asks a holder between its
// bind and its listen for up to 3 s, and waits for a holder told "die" up to
// that holder's next cycle; 5 s leaves room for both.
constexpr std::int64_t kStartBoundMs = 5000;
constexpr std::int64_t kCycleMs = 1000;
// A starter that waits for a holder told "die" says so after 5 s, at the end
// of one of its 50 ms waits.
constexpr std::int64_t kWaitNoticeMs = 5050;

// How often each act of the user and each fault of the machine comes, on
// average.
constexpr double kStartMeanMs = 40'000;
// Both this event and dieThenStart write "die", so together the command comes about every 56 s: 1
// / (1/150 + 1/90).
constexpr double kDieMeanMs = 150'000;
constexpr double kDieThenStartMeanMs = 90'000;
constexpr double kCleanUpMeanMs = 30'000;
constexpr double kStopMeanMs = 40'000;
constexpr double kKillMeanMs = 600'000;

// A watchdog is starting until TakeLockAtStart returns, and leaving from the moment it gives up
// its claim, which may be before its thread ends. Death is not a phase: killed and finished say
// that, and Check skips both.
enum class Phase : std::uint8_t { starting, supervising, leaving };
// What last happened to the wish for a running watchdog. Check demands that somebody supervises
// only while this is start; after die or kill an empty machine is allowed.
enum class Act : std::uint8_t { none, start, die, kill };
// Each kind but startAfterDie renews itself through ScheduleNext. startAfterDie comes once for
// each dieThenStart.
enum class Kind : std::uint8_t { start, die, dieThenStart, startAfterDie, cleanUp, stop, kill };

struct Interval {
    std::int64_t fromMs = 0;
    std::int64_t toMs = 0;
};

// The kind decides what closing does: a file descriptor drops the process's record lock, a path
// descriptor drops nothing, a socket hangs up its peers or leaves a backlog.
enum class FdKind : std::uint8_t { file, path, socket };
struct Fd {
    FdKind kind = FdKind::file;
    // An index into the model's inodes for file and path, into its sockets for socket. Neither
    // vector ever shrinks, so an index stays good for the whole run.
    std::size_t object = 0;
};

// One simulated process together with the thread that plays it. Model owns it through a
// unique_ptr, so its address holds while the list of watchdogs grows and shrinks, and the thread
// and the adapters can keep references to it.
struct Watchdog {
    int id = 0;
    std::int64_t pid = 0;
    std::int64_t startedMs = 0;
    Phase phase = Phase::starting;
    // Set from outside, by Kill or by the end of the run, while the thread is in Wait. The thread
    // still has to run to its end, so each call that can change the model looks at this flag or at
    // its descriptors after giving up the turn.
    bool killed = false;
    bool stopRequested = false;
    bool finished = false;
    std::condition_variable turn;  // exactly one thread has the turn
    // True from the start, so that a new watchdog is already Runnable before its thread has
    // reached AwaitTurn.
    bool waiting = true;
    std::int64_t wakeAtMs = 0;
    // An early end to the wait. It is called by whichever thread runs the scheduler, not by the
    // one that waits, so it may only read the model's state.
    std::function<bool()> ready;
    // Outranks both wakeAtMs and ready: a stopped process does not run even when what it waits for
    // has come.
    std::int64_t stoppedUntilMs = 0;
    std::vector<Interval> held;  // stopped, or in a slow call
    // When the first cycle ended in a sleep. Only a watchdog past that point is timed for obeying
    // "die".
    std::int64_t firstSleepMs = kNever;
    // "die" written after its first cycle: when, to be obeyed within a cycle.
    std::int64_t dieWrittenMs = kNever;
    bool waitedForHolder = false;
    // When a starter began to wait for a holder told "die", and whether it
    // said so.
    std::int64_t waitBeganMs = kNever;
    bool saidWaiting = false;
    std::map<int, Fd> fds;
    int nextFd = 3;
    std::thread thread;
};

// Outlives its name: a file that was unlinked or cleaned up keeps its entry here, so descriptors
// and the lock on it go on working while a new file takes the path.
struct Inode {
    std::int64_t uid = kUid;
    mode_t mode = 0600;
    nlink_t links = 1;
    std::string content;
    // The pid that has the record lock on the whole file, 0 when nobody has it.
    std::int64_t lockOwner = 0;
};

// Either a listener or one end of a connection; the fields of the other role keep their defaults.
// Closing clears open but leaves the entry in place, so that indexes held elsewhere stay valid.
struct Socket {
    std::int64_t ownerPid = 0;
    bool open = true;
    bool listener = false;
    bool listening = false;
    std::string name;
    std::vector<std::size_t> backlog;  // a listener's pending connections
    std::size_t listenerOf = 0;        // a connection's listener
    LockHolderId peer;                 // a connection's: the listener's owner
    bool hungUp = false;               // a connection's: closed at the other end
};

struct Event {
    std::int64_t atMs = 0;
    std::uint64_t order = 0;
    Kind kind = Kind::start;
    bool operator>(const Event& other) const
    {
        // With std::greater the priority queue puts the earliest event on top, and of two in the
        // same millisecond the one scheduled first. Without the second key their order would be
        // left to the heap.
        return atMs != other.atMs ? atMs > other.atMs : order > other.order;
    }
};

class Model {
public:
    Model(std::uint64_t seed, bool trace) : m_rng(seed), m_trace(trace) {}
    WatchdogsResult Run(std::int64_t hours);

    // --- what a watchdog's thread calls ---
    [[nodiscard]] std::int64_t NowMs() const
    {
        return m_nowMs;
    }
    // Gives the turn back until wakeAtMs, or until ready holds, and the
    // watchdog is not stopped.
    void Wait(Watchdog& watchdog, std::int64_t wakeAtMs, std::function<bool()> ready = {});
    // A system call's own time: mostly none, now and then some, now and then
    // a slow moment of a loaded machine.
    void Cost(Watchdog& watchdog);
    void SetPhase(Watchdog& watchdog, Phase phase, const char* why);
    void Note(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Violation(const char* format, ...) __attribute__((format(printf, 2, 3)));
    Watchdog* Find(std::int64_t pid);
    WatchdogsResult& Result()
    {
        return m_result;
    }

    // --- the kernel ---
    std::string& Command()
    {
        return m_command;
    }
    int NewFd(Watchdog& watchdog, FdKind kind, std::size_t object);
    const Fd* FdOf(Watchdog& watchdog, int fd, FdKind kind);
    std::map<std::string, std::size_t>& Names()
    {
        return m_names;
    }
    std::map<std::string, std::size_t>& Directory()
    {
        return m_directory;
    }
    std::vector<Socket>& Sockets()
    {
        return m_sockets;
    }
    std::vector<Inode>& Inodes()
    {
        return m_inodes;
    }
    void Close(Watchdog& watchdog, int fd);
    void CloseAll(Watchdog& watchdog);

private:
    Rng m_rng;
    bool m_trace;
    std::int64_t m_nowMs = 0;
    std::int64_t m_endMs = 0;
    // Guards m_turn alone. Everything else is touched only by the thread that has the turn, and
    // passing the turn through this mutex makes one thread's changes visible to the next.
    std::mutex m_mutex;
    // Who runs: a watchdog, or the main thread (nullptr).
    Watchdog* m_turn = nullptr;
    std::condition_variable m_mainTurn;
    // Once set, NextTurn gives nullptr at once, so every thread that ends hands the turn to the
    // main thread and not to another watchdog.
    bool m_over = false;
    std::vector<std::unique_ptr<Watchdog>> m_watchdogs;
    std::int64_t m_nextPid = kFirstWatchdogPid;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> m_events;
    std::uint64_t m_nextOrder = 0;
    // The control file's first line, shared by all watchdogs; empty when no command is pending.
    std::string m_command;
    Act m_lastAct = Act::none;
    // Since when no watchdog supervises although the last act was a start; kNever while that is
    // not so.
    std::int64_t m_uncoveredSinceMs = kNever;
    std::vector<Interval> m_heldAny;  // every watchdog's, also of those ended
    // Socket name to the index of the listener bound to it. An entry appears at bind and goes when
    // that listener is closed.
    std::map<std::string, std::size_t> m_names;
    // Path to inode index. Erasing an entry takes away the name only, not the file.
    std::map<std::string, std::size_t> m_directory;
    std::vector<Socket> m_sockets;
    std::vector<Inode> m_inodes;
    std::vector<std::string> m_records;  // a ring
    std::size_t m_nextRecord = 0;
    WatchdogsResult m_result;

    void Schedule(std::int64_t atMs, Kind kind);
    void ScheduleNext(Kind kind);
    void RunEvent(const Event& event);
    void StartWatchdog();
    void Body(Watchdog& watchdog);
    void RunWatchdog(Watchdog& watchdog);
    // Runs the clock and the events until a watchdog may run (self, when
    // it may go on); nullptr when the run is over.
    Watchdog* NextTurn(const Watchdog* self);
    void HandOver(Watchdog* to);
    void AwaitTurn(Watchdog* self);
    [[nodiscard]] bool Runnable(const Watchdog& watchdog) const;
    [[nodiscard]] std::int64_t NextWakeMs(const Watchdog& watchdog) const;
    void Stop(Watchdog& watchdog, std::int64_t forMs);
    void Kill(Watchdog& watchdog);
    std::vector<Watchdog*> Alive();
    void Check();
    void SelfCheck();
    void JoinFinished(const Watchdog* self);
    // How long, since fromMs, the given intervals held a watchdog.
    [[nodiscard]] std::int64_t HeldWithin(const std::vector<Interval>& held,
                                          std::int64_t fromMs) const;
    // How long, since fromMs, any watchdog was held.
    [[nodiscard]] std::int64_t HeldWithinAny(std::int64_t fromMs) const;
    void Hold(Watchdog& watchdog, Interval interval);
    void ForgetOldHolds();
    [[nodiscard]] std::string LastRecords() const;
};

// --- the system calls of one watchdog ---

class SimLockSystem final : public LockSystem {
public:
    SimLockSystem(Model& model, Watchdog& watchdog) : m_model(model), m_self(watchdog) {}

    std::int64_t OwnPid() override
    {
        return m_self.pid;
    }
    std::int64_t OwnUid() override
    {
        return kUid;
    }
    void Pause(unsigned long milliseconds) override
    {
        m_model.Wait(m_self, m_model.NowMs() + static_cast<std::int64_t>(milliseconds));
    }

    // Results are errno values, 0 for success, as in the other calls of this class. The name is
    // looked up and taken with no wait in between, so two watchdogs can't both bind it.
    int Listen(const std::string& name, int& fd) override
    {
        m_model.Cost(m_self);
        if (m_self.killed) {
            return EBADF;
        }
        if (m_model.Names().count(name) != 0) {
            return EADDRINUSE;
        }
        std::vector<Socket>& sockets = m_model.Sockets();
        const std::size_t index = sockets.size();
        Socket bound;
        bound.ownerPid = m_self.pid;
        bound.listener = true;
        bound.name = name;
        sockets.push_back(bound);
        // From here the name is in use for others that bind, while Connect is still refused until
        // listening is set.
        m_model.Names()[name] = index;
        // The descriptor is entered before the next Cost, so that a kill during that wait finds
        // the half-made listener in fds and closes it.
        fd = m_model.NewFd(m_self, FdKind::socket, index);
        // bind, then listen: a starter may come in between.
        m_model.Cost(m_self);
        if (m_self.killed) {
            return EBADF;
        }
        // Indexed afresh: another watchdog may have added sockets during the wait and moved the
        // vector's elements.
        sockets[index].listening = true;
        return 0;
    }

    int Connect(const std::string& name, int& fd) override
    {
        m_model.Cost(m_self);
        if (m_self.killed) {
            return EBADF;
        }
        const auto bound = m_model.Names().find(name);
        std::vector<Socket>& sockets = m_model.Sockets();
        // A name that is bound but not yet listening refuses just like one that nobody has bound,
        // which is the gap a starter can fall into.
        if (bound == m_model.Names().end() || !sockets[bound->second].listening) {
            return ECONNREFUSED;
        }
        Socket connection;
        connection.ownerPid = m_self.pid;
        connection.listenerOf = bound->second;
        // Taken at the moment of connecting, so the starter still learns whom it reached if that
        // holder ends afterwards.
        connection.peer = {sockets[bound->second].ownerPid, kUid};
        const std::size_t index = sockets.size();
        sockets.push_back(connection);
        // The connection waits here until the listener accepts or closes, and either of these sets
        // its hungUp.
        sockets[bound->second].backlog.push_back(index);
        fd = m_model.NewFd(m_self, FdKind::socket, index);
        return 0;
    }

    int Peer(int fd, LockHolderId& peer) override
    {
        const Fd* entry = m_model.FdOf(m_self, fd, FdKind::socket);
        if (entry == nullptr) {
            return EBADF;
        }
        peer = m_model.Sockets()[entry->object].peer;
        return 0;
    }

    void AcceptPending(int fd) override
    {
        m_model.Cost(m_self);
        // Looked up after Cost, not before: a kill during the wait closes the descriptor, and
        // nothing may be accepted then.
        const Fd* entry = m_model.FdOf(m_self, fd, FdKind::socket);
        if (entry == nullptr) {
            return;
        }
        std::vector<Socket>& sockets = m_model.Sockets();
        for (const std::size_t connection : sockets[entry->object].backlog) {
            // Accepting closes the holder's end straight away. That is the signal on which a
            // starter in AwaitHangUp wakes.
            sockets[connection].hungUp = true;
        }
        sockets[entry->object].backlog.clear();
    }

    bool AwaitHangUp(int fd, unsigned long milliseconds) override
    {
        const Fd* entry = m_model.FdOf(m_self, fd, FdKind::socket);
        if (entry == nullptr) {
            // A killed watchdog has no descriptors left, so its wait counts as over and the thread
            // can go on to its end.
            return true;
        }
        const std::size_t connection = entry->object;
        std::vector<Socket>& sockets = m_model.Sockets();
        // Only the first wait of a start sets the time. Later rounds keep it, so Check measures
        // the whole silence and not just the latest wait.
        if (m_self.phase == Phase::starting && !m_self.waitedForHolder) {
            m_self.waitedForHolder = true;
            m_self.waitBeganMs = m_model.NowMs();
        }
        if (!sockets[connection].hungUp) {
            m_model.Wait(m_self, m_model.NowMs() + static_cast<std::int64_t>(milliseconds),
                         [&sockets, connection] { return sockets[connection].hungUp; });
        }
        return sockets[connection].hungUp || m_self.killed;
    }

    int Open(const std::string& path, int& fd) override
    {
        m_model.Cost(m_self);
        if (m_self.killed) {
            return EBADF;
        }
        const auto named = m_model.Directory().find(path);
        std::size_t inode = 0;
        if (named == m_model.Directory().end()) {
            // As with O_CREAT, a missing file is made on the spot. After a clean-up this gives a
            // new inode, which can be locked although the old one still is.
            inode = m_model.Inodes().size();
            m_model.Inodes().push_back(Inode{});
            m_model.Directory()[path] = inode;
        } else {
            inode = named->second;
            const Inode& file = m_model.Inodes()[inode];
            // Both owner bits are needed: mode 0400 gives 0400 & 0600 = 0400, which is not 0600,
            // so the open is refused.
            if (file.uid != kUid || (file.mode & 0600) != 0600) {
                return EACCES;
            }
        }
        fd = m_model.NewFd(m_self, FdKind::file, inode);
        return 0;
    }

    int Pin(const std::string& path, int& fd) override
    {
        m_model.Cost(m_self);
        const auto named = m_model.Directory().find(path);
        if (m_self.killed || named == m_model.Directory().end()) {
            return ENOENT;
        }
        // No check of owner or mode here, unlike Open, so a file that Open refuses can still be
        // pinned and have its mode changed.
        fd = m_model.NewFd(m_self, FdKind::path, named->second);
        return 0;
    }

    int ChangePinnedMode(int fd, mode_t mode) override
    {
        const Fd* entry = m_model.FdOf(m_self, fd, FdKind::path);
        if (entry == nullptr) {
            return EBADF;
        }
        m_model.Inodes()[entry->object].mode = mode;
        return 0;
    }

    int Stat(int fd, struct stat& info) override
    {
        const Fd* entry = m_model.FdOf(m_self, fd, FdKind::file);
        // Either kind of descriptor will do, as fstat also works on one opened with O_PATH.
        if (entry == nullptr) {
            entry = m_model.FdOf(m_self, fd, FdKind::path);
        }
        if (entry == nullptr) {
            return EBADF;
        }
        Describe(entry->object, info);
        return 0;
    }

    int StatPath(const std::string& path, struct stat& info) override
    {
        m_model.Cost(m_self);
        const auto named = m_model.Directory().find(path);
        if (m_self.killed || named == m_model.Directory().end()) {
            return ENOENT;
        }
        Describe(named->second, info);
        return 0;
    }

    int LockWhole(int fd) override
    {
        m_model.Cost(m_self);
        const Fd* entry = m_model.FdOf(m_self, fd, FdKind::file);
        if (entry == nullptr) {
            return EBADF;
        }
        Inode& file = m_model.Inodes()[entry->object];
        // Does not wait: another owner gives EAGAIN. The lock belongs to the process, so taking it
        // again under the same pid succeeds.
        if (file.lockOwner != 0 && file.lockOwner != m_self.pid) {
            return EAGAIN;
        }
        file.lockOwner = m_self.pid;
        return 0;
    }

    std::int64_t LockOwner(int fd) override
    {
        const Fd* entry = m_model.FdOf(m_self, fd, FdKind::file);
        if (entry == nullptr) {
            return 0;
        }
        const std::int64_t owner = m_model.Inodes()[entry->object].lockOwner;
        // A process is not told of its own lock, as with F_GETLK, so 0 means free or held by the
        // caller.
        return owner != m_self.pid ? owner : 0;
    }

    int Write(int fd, const std::string& content) override
    {
        m_model.Cost(m_self);
        const Fd* entry = m_model.FdOf(m_self, fd, FdKind::file);
        if (entry == nullptr) {
            return EBADF;
        }
        Inode& file = m_model.Inodes()[entry->object];
        file.mode = 0600;
        file.content = content;
        // The write made while taking the lock at start comes before SetPhase(supervising), so
        // only later writes count as retakes.
        if (m_self.phase == Phase::supervising) {
            ++m_model.Result().retakes;
            m_model.Note("%" PRId64 " takes the lock file again", m_self.pid);
        }
        return 0;
    }

    int Unlink(const std::string& path) override
    {
        m_model.Cost(m_self);
        const auto named = m_model.Directory().find(path);
        if (m_self.killed || named == m_model.Directory().end()) {
            return ENOENT;
        }
        // The inode stays, with one link fewer, for whoever still has it open; a lock on it stays
        // too.
        --m_model.Inodes()[named->second].links;
        m_model.Directory().erase(named);
        return 0;
    }

    void Close(int fd) override
    {
        m_model.Close(m_self, fd);
    }

private:
    Model& m_model;
    Watchdog& m_self;

    void Describe(std::size_t inode, struct stat& info)
    {
        const Inode& file = m_model.Inodes()[inode];
        info = {};
        info.st_dev = kShmDevice;
        // One more than the index, so no file has inode number 0. Inodes are not reused, so a file
        // made anew at the same path shows a different number.
        info.st_ino = inode + 1;
        info.st_mode = S_IFREG | file.mode;
        info.st_uid = static_cast<uid_t>(file.uid);
        info.st_nlink = file.links;
    }
};

// What a starting watchdog reads: the control file and the holder's
// arguments. Every watchdog here supervises the same program.
class SimStarter final : public StarterSystem {
public:
    SimStarter(Model& model, Watchdog& watchdog) : m_model(model), m_self(watchdog) {}
    bool DiePending() override
    {
        m_model.Cost(m_self);
        return m_model.Command() == "die";
    }
    HolderView LookAtHolder(std::int64_t pid) override
    {
        m_model.Cost(m_self);
        HolderView view;
        // Looked up after Cost, so the view is of the present moment. Find passes over killed and
        // finished watchdogs, and these are reported as gone.
        const Watchdog* holder = m_model.Find(pid);
        if (holder == nullptr) {
            view.gone = true;
            return view;
        }
        view.readable = true;
        view.supervises = true;
        view.program = kProgram;
        return view;
    }
    std::int64_t MonotonicMs() override
    {
        return m_model.NowMs();
    }
    void SayWaitingForHolder(std::int64_t holderPid) override
    {
        // Lifts the rule in Check that a starter must not wait longer than kWaitNoticeMs in
        // silence.
        m_self.saidWaiting = true;
        m_model.Note("%" PRId64 " says it waits for %" PRId64 " to obey die", m_self.pid,
                     holderPid);
    }

private:
    Model& m_model;
    Watchdog& m_self;
};

// A supervising watchdog's world: a program that stays healthy (it beats
// every second and bears its name), so that only "die" and the lock end
// supervision.
class SimLockWorld final : public World {
public:
    SimLockWorld(Model& model, Watchdog& watchdog, InstanceLock& lock)
        : m_model(model), m_self(watchdog), m_lock(lock)
    {
    }
    std::int64_t WallSeconds() override
    {
        // The wall clock follows the simulated one: at 2,500 ms it shows 1,800,000,002.
        return kWallEpochS + m_model.NowMs() / 1000;
    }
    std::int64_t MonotonicMs() override
    {
        return m_model.NowMs();
    }
    void SleepMs(unsigned long milliseconds) override
    {
        // Noted before the first wait only, as that is when the first cycle ends.
        if (m_self.firstSleepMs == kNever) {
            m_self.firstSleepMs = m_model.NowMs();
        }
        m_model.Wait(m_self, m_model.NowMs() + static_cast<std::int64_t>(milliseconds));
    }
    FileTimes ControlFileTimes() override
    {
        m_model.Cost(m_self);
        // Stamped with the present second at each look, so the program's beat is always fresh.
        const std::int64_t stamp = WallSeconds();
        return {stamp, stamp};
    }
    wxString ControlFileFirstLine() override
    {
        m_model.Cost(m_self);
        return m_model.Command();
    }
    bool TruncateControlFile() override
    {
        m_model.Cost(m_self);
        if (m_self.killed) {
            return false;
        }
        // Noted after Cost, so the record names the command that is really cleared, also when it
        // was written during the wait.
        if (!m_model.Command().empty()) {
            m_model.Note("%" PRId64 " consumes %s", m_self.pid, m_model.Command().c_str());
        }
        m_model.Command().clear();
        return true;
    }
    void CreateControlFileIfAbsent() override {}
    Sighting SeeWatched() override
    {
        m_model.Cost(m_self);
        return {true, kProgramPid};
    }
    int KillGeneration() override
    {
        return 0;
    }
    bool AwaitGenerationEnd(unsigned long /*milliseconds*/) override
    {
        return true;
    }
    void LaunchWatched() override {}
    LockState KeepLock() override
    {
        // A killed watchdog has lost its descriptors to CloseAll. Asking the real lock would look
        // like losing it to somebody else, so it is told that all is as before.
        return m_self.killed ? LockState::held : KeepLockState(m_lock);
    }
    void ReleaseLock() override
    {
        if (!m_self.killed) {
            // The phase changes before the release, because releasing makes calls that can give
            // the turn away. Another watchdog could then take the lock and supervise, and Check
            // would count two at once if this one were still supervising.
            m_model.SetPhase(m_self, Phase::leaving, "lets the lock go on die");
            m_lock.Release();
        }
    }
    void Seen(std::int64_t /*pid*/) override {}
    void NotSeenInTime() override {}
    void CommandNotConsumed(const wxString& /*command*/) override {}
    void RestartBegins(RestartReason /*reason*/, std::optional<std::int64_t> /*sinceSeenS*/,
                       std::int64_t /*sinceBeatS*/) override
    {
        if (!m_self.killed) {
            // The world shows a fresh beat and a living program at every look, so any restart is
            // wrong here, whatever its reason.
            m_model.Violation("%" PRId64 " restarts a program that stayed healthy", m_self.pid);
        }
    }
    void Stopped(StopReason reason) override
    {
        if (!m_self.killed) {
            m_model.SetPhase(
                m_self, Phase::leaving,
                reason == StopReason::die ? "leaves on die" : "leaves to another watchdog");
        }
    }

private:
    Model& m_model;
    Watchdog& m_self;
    InstanceLock& m_lock;
};

// --- the scheduler ---
//
// Whoever holds the turn, a watchdog's thread or the main one, runs the
// scheduler itself when it gives the turn up: it moves the clock, runs the
// events and picks the next watchdog to run. A watchdog that is next again
// (the only one awake, as mostly) goes on without a switch of threads.

void Model::Wait(Watchdog& watchdog, std::int64_t wakeAtMs, std::function<bool()> ready)
{
    // A killed watchdog's thread runs to its end without time passing: none
    // of its calls has an effect any more.
    if (watchdog.killed) {
        return;
    }
    watchdog.wakeAtMs = wakeAtMs;
    watchdog.ready = std::move(ready);
    // Set before NextTurn, which may pick this same watchdog; Runnable passes over one that isn't
    // waiting.
    watchdog.waiting = true;
    // Runs on this thread, which still has the turn, and may start or kill watchdogs, this one
    // included. Callers must therefore look at killed or at their descriptor again once Wait
    // returns.
    Watchdog* const next = NextTurn(&watchdog);
    if (next != &watchdog) {
        HandOver(next);
        AwaitTurn(&watchdog);
    }
    watchdog.waiting = false;
    watchdog.ready = nullptr;
}

// Each watchdog has its own condition variable, so one notification wakes just the right thread. A
// thread that isn't waiting yet misses nothing, because AwaitTurn tests m_turn before it sleeps.
void Model::HandOver(Watchdog* to)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_turn = to;
    (to != nullptr ? to->turn : m_mainTurn).notify_one();
}

void Model::AwaitTurn(Watchdog* self)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    (self != nullptr ? self->turn : m_mainTurn).wait(lock, [this, self] { return m_turn == self; });
}

// The thread starts as soon as it is created, while its creator still has the turn, so it must
// wait for its own before it touches the model.
void Model::Body(Watchdog& watchdog)
{
    AwaitTurn(&watchdog);
    watchdog.waiting = false;
    RunWatchdog(watchdog);
    // The process ends: the kernel closes what it still holds.
    CloseAll(watchdog);
    // Set after CloseAll, so the lock and the name are free by the time the watchdog counts as
    // ended, and before NextTurn, so it isn't picked again.
    watchdog.finished = true;
    HandOver(NextTurn(&watchdog));
}

// Must be called by the thread that has the turn. Time stands still as long as any watchdog can
// run, and moves only when all of them wait.
Watchdog* Model::NextTurn(const Watchdog* self)
{
    for (;;) {
        // The end of the run kills every watchdog left: no rule holds then.
        if (m_over) {
            return nullptr;
        }
        // Judges what the last watchdog did before anybody else can act on it.
        Check();
        if (m_result.violations > 0) {
            m_over = true;
            return nullptr;
        }
        JoinFinished(self);
        // In order of starting, so of several that can run at the same moment the oldest goes
        // first, the same way in each replay.
        for (const auto& watchdog : m_watchdogs) {
            if (Runnable(*watchdog)) {
                return watchdog.get();
            }
        }
        std::int64_t atMs = m_events.empty() ? kNever : m_events.top().atMs;
        for (const auto& watchdog : m_watchdogs) {
            // After the loop above nobody can run, so each wake time lies ahead and the clock
            // can't go back.
            atMs = std::min(atMs, NextWakeMs(*watchdog));
        }
        if (atMs >= m_endMs) {
            m_over = true;
            return nullptr;
        }
        m_nowMs = atMs;
        // The bounds are tested at the new time before its events run, so that an event which
        // resets a rule can't hide a bound that has just passed.
        Check();
        while (m_result.violations == 0 && !m_events.empty() && m_events.top().atMs <= m_nowMs) {
            const Event event = m_events.top();
            m_events.pop();
            RunEvent(event);
            Check();
        }
    }
}

void Model::RunWatchdog(Watchdog& watchdog)
{
    {
        SimLockSystem system(*this, watchdog);
        SimStarter starter(*this, watchdog);
        InstanceLock lock(kLockPath, kLockName, &system);
        const StartDecision decision = TakeLockAtStart(lock, starter, kProgram);
        // The decision means nothing after a kill, since the calls it rests on failed or had no
        // effect.
        if (watchdog.killed) {
            return;
        }
        if (decision.outcome != LockOutcome::acquired) {
            SetPhase(watchdog, Phase::leaving,
                     decision.outcome == LockOutcome::anotherRuns ? "leaves it to the holder"
                                                                  : "cannot take the lock");
            return;
        }
        SetPhase(watchdog, Phase::supervising, "supervises");
        SimLockWorld world(*this, watchdog, lock);
        // Beat and sighting both begin at the present, so the program isn't taken for silent or
        // missing in the first cycle.
        std::int64_t lastBeat = NowMs();
        std::int64_t lastSeen = lastBeat;
        Supervise(world, Sightings{lastBeat, lastSeen}, watchdog.stopRequested);
    }
    if (!watchdog.killed && !watchdog.fds.empty()) {
        Violation("%" PRId64 " leaves %zu descriptors of its lock open", watchdog.pid,
                  watchdog.fds.size());
    }
}

void Model::Cost(Watchdog& watchdog)
{
    if (watchdog.killed) {
        return;
    }
    // Of 1000 draws, 0 to 969 cost nothing (97 %), 970 to 994 cost 1 to 5 ms (2.5 %) and 995 to
    // 999 cost 5 to 300 ms (0.5 %).
    const std::uint64_t draw = m_rng.Next() % 1000;
    if (draw < 970) {
        return;
    }
    const std::int64_t costMs = draw < 995 ? m_rng.Between(1, 5) : m_rng.Between(5, 300);
    // Entered before the wait, so that the rules already allow for this delay when they are
    // checked during it.
    Hold(watchdog, {m_nowMs, m_nowMs + costMs});
    Wait(watchdog, m_nowMs + costMs);
}

bool Model::Runnable(const Watchdog& watchdog) const
{
    if (watchdog.finished || !watchdog.waiting) {
        return false;
    }
    // A kill overrides a stop and any wait: the thread is run at once so that it can end.
    if (watchdog.killed) {
        return true;
    }
    return m_nowMs >= watchdog.stoppedUntilMs &&
           (m_nowMs >= watchdog.wakeAtMs || (watchdog.ready && watchdog.ready()));
}

std::int64_t Model::NextWakeMs(const Watchdog& watchdog) const
{
    if (watchdog.finished || !watchdog.waiting) {
        return kNever;
    }
    if (watchdog.ready && watchdog.ready()) {
        return std::max(m_nowMs, watchdog.stoppedUntilMs);
    }
    // The later of the two: with a wait until 4,000 ms and a stop until 9,000 ms it wakes at
    // 9,000.
    return std::max(watchdog.wakeAtMs, watchdog.stoppedUntilMs);
}

WatchdogsResult Model::Run(std::int64_t hours)
{
    m_endMs = hours * 3'600'000;
    StartWatchdog();
    m_lastAct = Act::start;
    // One event of each kind is kept pending from here on. startAfterDie is left out, as only a
    // dieThenStart brings it.
    for (const Kind kind :
         {Kind::start, Kind::die, Kind::dieThenStart, Kind::cleanUp, Kind::stop, Kind::kill}) {
        ScheduleNext(kind);
    }
    Watchdog* const first = NextTurn(nullptr);
    if (first != nullptr) {
        HandOver(first);
        // The main thread sleeps here for the whole run, until a NextTurn that finds it over gives
        // nullptr.
        AwaitTurn(nullptr);
    }
    // The end of the run, not an act of the user: every watchdog left is
    // killed and its thread run to its end.
    for (const auto& watchdog : m_watchdogs) {
        if (!watchdog->finished) {
            watchdog->killed = true;
            watchdog->stopRequested = true;
            CloseAll(*watchdog);
            HandOver(watchdog.get());
            AwaitTurn(nullptr);
        }
    }
    JoinFinished(nullptr);
    // Only now has every watchdog closed its descriptors, so whatever is left over is an error of
    // the model.
    SelfCheck();
    m_result.simulatedMs = m_result.violations > 0 ? m_nowMs : m_endMs;
    return m_result;
}

void Model::JoinFinished(const Watchdog* self)
{
    for (auto it = m_watchdogs.begin(); it != m_watchdogs.end();) {
        // A thread can't join itself. One that has just ended is left for a later holder of the
        // turn, or for Run at the end.
        if ((*it)->finished && it->get() != self) {
            (*it)->thread.join();
            it = m_watchdogs.erase(it);
        } else {
            ++it;
        }
    }
}

// --- the acts of the user and the faults of the machine ---

void Model::Schedule(std::int64_t atMs, Kind kind)
{
    m_events.push(Event{atMs, m_nextOrder++, kind});
}

void Model::ScheduleNext(Kind kind)
{
    double meanMs = 0;
    switch (kind) {
        case Kind::start:
            meanMs = kStartMeanMs;
            break;
        case Kind::die:
            meanMs = kDieMeanMs;
            break;
        case Kind::dieThenStart:
            meanMs = kDieThenStartMeanMs;
            break;
        case Kind::cleanUp:
            meanMs = kCleanUpMeanMs;
            break;
        case Kind::stop:
            meanMs = kStopMeanMs;
            break;
        case Kind::kill:
            meanMs = kKillMeanMs;
            break;
        case Kind::startAfterDie:
            return;
    }
    // Exponentially distributed: the acts come independently.
    Schedule(m_nowMs + m_rng.Exponential(meanMs), kind);
}

std::vector<Watchdog*> Model::Alive()
{
    std::vector<Watchdog*> alive;
    for (const auto& watchdog : m_watchdogs) {
        if (!watchdog->finished && !watchdog->killed) {
            alive.push_back(watchdog.get());
        }
    }
    return alive;
}

void Model::RunEvent(const Event& event)
{
    // The next event of this kind is drawn first, so the acts keep coming even when this one finds
    // nobody to stop or kill.
    ScheduleNext(event.kind);
    switch (event.kind) {
        case Kind::start:
        case Kind::startAfterDie:
            m_lastAct = Act::start;
            StartWatchdog();
            break;
        case Kind::dieThenStart:
        case Kind::die:
            ++m_result.dies;
            m_lastAct = Act::die;
            m_command = "die";
            Note("die written");
            for (Watchdog* watchdog : Alive()) {
                // Only those past their first cycle are timed, and a second "die" does not move
                // the time of one not yet obeyed.
                if (watchdog->phase == Phase::supervising && watchdog->firstSleepMs < m_nowMs &&
                    watchdog->dieWrittenMs == kNever) {
                    watchdog->dieWrittenMs = m_nowMs;
                }
            }
            if (event.kind == Kind::dieThenStart) {
                // The wait of 0 to 1.5 s spans the holder's cycle of 1 s, so the new watchdog may
                // come before the holder has obeyed or after it.
                Schedule(m_nowMs + m_rng.Between(0, 1500), Kind::startAfterDie);
            }
            break;
        case Kind::cleanUp:
            // Takes only the name away. The holder keeps its inode and its lock while the next
            // Open makes a new file, which is the case a retake has to deal with.
            if (m_directory.erase(kLockPath) != 0) {
                ++m_result.cleanUps;
                Note("/dev/shm cleaned up");
            }
            break;
        case Kind::stop: {
            const std::vector<Watchdog*> alive = Alive();
            if (!alive.empty()) {
                Watchdog& watchdog = *alive[static_cast<std::size_t>(
                    m_rng.Between(0, static_cast<std::int64_t>(alive.size()) - 1))];
                Stop(watchdog,
                     m_rng.Chance(0.6) ? m_rng.Between(1, 3000) : m_rng.Between(3000, 20'000));
            }
            break;
        }
        case Kind::kill: {
            const std::vector<Watchdog*> alive = Alive();
            if (!alive.empty()) {
                // Set only when somebody is really killed. It lifts the demand for a supervising
                // watchdog until the next start.
                m_lastAct = Act::kill;
                Kill(*alive[static_cast<std::size_t>(
                    m_rng.Between(0, static_cast<std::int64_t>(alive.size()) - 1))]);
            }
            break;
        }
    }
}

void Model::StartWatchdog()
{
    ++m_result.starts;
    auto watchdog = std::make_unique<Watchdog>();
    watchdog->id = static_cast<int>(m_result.starts);
    watchdog->pid = m_nextPid++;
    watchdog->startedMs = m_nowMs;
    watchdog->wakeAtMs = m_nowMs;
    Note("%" PRId64 " starts", watchdog->pid);
    // Taken before the move, after which the unique_ptr is empty; the object itself stays where it
    // is.
    Watchdog& started = *watchdog;
    m_watchdogs.push_back(std::move(watchdog));
    started.thread = std::thread(&Model::Body, this, std::ref(started));
}

void Model::Stop(Watchdog& watchdog, std::int64_t forMs)
{
    ++m_result.stops;
    // A second stop can lengthen the first but not cut it short: stopped until 10,000 ms, a stop
    // at 8,000 for 500 ms still ends at 10,000.
    const std::int64_t untilMs = std::max(watchdog.stoppedUntilMs, m_nowMs + forMs);
    Hold(watchdog, {m_nowMs, untilMs});
    watchdog.stoppedUntilMs = untilMs;
    Note("%" PRId64 " stopped for %" PRId64 " ms", watchdog.pid, forMs);
}

void Model::Kill(Watchdog& watchdog)
{
    ++m_result.kills;
    watchdog.killed = true;
    watchdog.stopRequested = true;
    // The kernel frees a dead process's lock and socket name at once, so others can take them
    // before the killed thread has had its last turn.
    CloseAll(watchdog);
    Note("%" PRId64 " killed", watchdog.pid);
}

void Model::SetPhase(Watchdog& watchdog, Phase phase, const char* why)
{
    if (phase == Phase::supervising && watchdog.waitedForHolder) {
        ++m_result.takeOvers;
    }
    watchdog.phase = phase;
    Note("%" PRId64 " %s", watchdog.pid, why);
    // Checked at once, as a second supervising watchdog might leave again before the next turn is
    // given.
    Check();
}

Watchdog* Model::Find(std::int64_t pid)
{
    for (const auto& watchdog : m_watchdogs) {
        if (watchdog->pid == pid && !watchdog->finished && !watchdog->killed) {
            return watchdog.get();
        }
    }
    return nullptr;
}

// --- the rules ---

std::int64_t Model::HeldWithin(const std::vector<Interval>& held, std::int64_t fromMs) const
{
    // The union of the held intervals, cut to [fromMs, now].
    std::vector<Interval> cut;
    for (const Interval& interval : held) {
        const std::int64_t from = std::max(interval.fromMs, fromMs);
        // Hold enters an interval with its planned end, which may still lie ahead; only the part
        // up to now has delayed anybody.
        const std::int64_t to = std::min(interval.toMs, m_nowMs);
        if (from < to) {
            cut.push_back({from, to});
        }
    }
    std::sort(cut.begin(), cut.end(),
              [](const Interval& a, const Interval& b) { return a.fromMs < b.fromMs; });
    std::int64_t total = 0;
    std::int64_t reached = fromMs;
    for (const Interval& interval : cut) {
        // Overlaps count once. From 1,000 with now at 5,000, the intervals 500 to 2,000 and 1,500
        // to 3,000 give 1,000 + 1,000 = 2,000 ms.
        const std::int64_t from = std::max(interval.fromMs, reached);
        if (interval.toMs > from) {
            total += interval.toMs - from;
            reached = interval.toMs;
        }
    }
    return total;
}

std::int64_t Model::HeldWithinAny(std::int64_t fromMs) const
{
    return HeldWithin(m_heldAny, fromMs);
}

void Model::Hold(Watchdog& watchdog, Interval interval)
{
    // Kept twice: a watchdog's own holds excuse its own lateness, while a starter also depends on
    // the holder it waits for and is excused by anybody's.
    watchdog.held.push_back(interval);
    m_heldAny.push_back(interval);
}

// Held intervals that ended before every bound still open began are done
// with; every bound is far shorter than ten minutes.
void Model::ForgetOldHolds()
{
    constexpr std::size_t kFew = 256;
    // Pruning waits until there are enough entries to be worth it, since this runs at each Check.
    if (m_heldAny.size() < kFew) {
        return;
    }
    const std::int64_t keepFrom = m_nowMs - 600'000;
    auto old = [keepFrom](const Interval& interval) { return interval.toMs < keepFrom; };
    m_heldAny.erase(std::remove_if(m_heldAny.begin(), m_heldAny.end(), old), m_heldAny.end());
    for (const auto& watchdog : m_watchdogs) {
        watchdog->held.erase(std::remove_if(watchdog->held.begin(), watchdog->held.end(), old),
                             watchdog->held.end());
    }
}

void Model::Check()
{
    int supervising = 0;
    int starting = 0;
    for (const auto& watchdog : m_watchdogs) {
        if (watchdog->finished || watchdog->killed) {
            continue;
        }
        supervising += watchdog->phase == Phase::supervising ? 1 : 0;
        starting += watchdog->phase == Phase::starting ? 1 : 0;
        // Held time is added to the bound: if the holder is stopped for 12 s meanwhile, a starter
        // has 17 s.
        if (watchdog->phase == Phase::starting &&
            m_nowMs - watchdog->startedMs > kStartBoundMs + HeldWithinAny(watchdog->startedMs)) {
            Violation("%" PRId64 " neither supervises nor leaves %" PRId64 " ms after its start",
                      watchdog->pid, m_nowMs - watchdog->startedMs);
        }
        if (watchdog->phase == Phase::starting && watchdog->waitBeganMs != kNever &&
            !watchdog->saidWaiting &&
            m_nowMs - watchdog->waitBeganMs >
                kWaitNoticeMs + HeldWithin(watchdog->held, watchdog->waitBeganMs)) {
            Violation("%" PRId64 " has waited %" PRId64 " ms for a holder told die in silence",
                      watchdog->pid, m_nowMs - watchdog->waitBeganMs);
        }
        // Only this watchdog's own holds count. With "die" at 60,000 ms and a stop from 60,200 to
        // 63,200, it has 1,000 + 3,000 ms, so until 64,000.
        if (watchdog->phase == Phase::supervising && watchdog->dieWrittenMs != kNever &&
            m_nowMs - watchdog->dieWrittenMs >
                kCycleMs + HeldWithin(watchdog->held, watchdog->dieWrittenMs)) {
            Violation("%" PRId64 " has not obeyed die %" PRId64 " ms after it was written",
                      watchdog->pid, m_nowMs - watchdog->dieWrittenMs);
        }
    }
    ForgetOldHolds();
    if (supervising > 1) {
        Violation("%d watchdogs supervise at once", supervising);
    }
    // Either nobody has to supervise or somebody does, so the time without cover starts afresh.
    if (m_lastAct != Act::start || supervising > 0) {
        m_uncoveredSinceMs = kNever;
        return;
    }
    if (m_uncoveredSinceMs == kNever) {
        m_uncoveredSinceMs = m_nowMs;
    }
    // With nobody even starting, waiting can't help, so this fails at once; a watchdog that is
    // leaving does not count.
    if (starting == 0) {
        Violation("no watchdog supervises or starts, though the user's last act was a start");
    } else if (m_nowMs - m_uncoveredSinceMs > kStartBoundMs + HeldWithinAny(m_uncoveredSinceMs)) {
        Violation("no watchdog supervises %" PRId64 " ms after the user's last start",
                  m_nowMs - m_uncoveredSinceMs);
    }
}

void Model::SelfCheck()
{
    std::size_t open = 0;
    for (const Socket& socket : m_sockets) {
        open += socket.open ? 1 : 0;
    }
    std::size_t locked = 0;
    for (const Inode& inode : m_inodes) {
        locked += inode.lockOwner != 0 ? 1 : 0;
    }
    if (!m_names.empty() || open != 0 || locked != 0) {
        ++m_result.selfChecks;
        // The text of a broken rule comes first and isn't overwritten; the failed self-check is
        // counted all the same.
        if (m_result.violation.empty()) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "self-check: after every watchdog ended, %zu names bound, %zu sockets "
                          "open, %zu locks held",
                          m_names.size(), open, locked);
            m_result.violation = text;
        }
    }
}

// --- the kernel's descriptors ---

int Model::NewFd(Watchdog& watchdog, FdKind kind, std::size_t object)
{
    // Numbers only go up, so a number that was closed can't come to mean another object.
    const int fd = watchdog.nextFd++;
    watchdog.fds[fd] = Fd{kind, object};
    return fd;
}

const Fd* Model::FdOf(Watchdog& watchdog, int fd, FdKind kind)
{
    const auto entry = watchdog.fds.find(fd);
    // A missing number and one of the wrong kind look the same to the caller, and most calls
    // answer both with EBADF.
    return entry != watchdog.fds.end() && entry->second.kind == kind ? &entry->second : nullptr;
}

void Model::Close(Watchdog& watchdog, int fd)
{
    const auto entry = watchdog.fds.find(fd);
    if (entry == watchdog.fds.end()) {
        // Closing an unknown number does nothing, so a killed watchdog's thread can still close
        // what CloseAll has already closed.
        return;
    }
    // Copied before the erase, which destroys the entry.
    const Fd closed = entry->second;
    watchdog.fds.erase(entry);
    if (closed.kind == FdKind::file) {
        // A process's record locks on a file go with the first of its
        // descriptors of that file that it closes (close(2)); an O_PATH
        // descriptor holds none.
        Inode& inode = m_inodes[closed.object];
        if (inode.lockOwner == watchdog.pid) {
            inode.lockOwner = 0;
        }
        return;
    }
    if (closed.kind != FdKind::socket) {
        return;
    }
    Socket& socket = m_sockets[closed.object];
    socket.open = false;
    if (socket.listener) {
        const auto bound = m_names.find(socket.name);
        if (bound != m_names.end() && bound->second == closed.object) {
            m_names.erase(bound);
        }
        for (const std::size_t connection : socket.backlog) {
            // Starters that were not yet accepted see the hang-up through their ready test and
            // wake, as when a listening socket closes.
            m_sockets[connection].hungUp = true;
        }
        socket.backlog.clear();
        return;
    }
    std::vector<std::size_t>& backlog = m_sockets[socket.listenerOf].backlog;
    // A connection given up by its starter must leave the backlog. One already accepted isn't in
    // it, and then nothing is removed.
    backlog.erase(std::remove(backlog.begin(), backlog.end(), closed.object), backlog.end());
}

void Model::CloseAll(Watchdog& watchdog)
{
    while (!watchdog.fds.empty()) {
        Close(watchdog, watchdog.fds.begin()->first);
    }
}

// --- the record ---

void Model::Note(const char* format, ...)
{
    char text[240];
    const int written =
        std::snprintf(text, sizeof text, "%10.3f ", static_cast<double>(m_nowMs) / 1000.0);
    va_list arguments;
    va_start(arguments, format);
    // Appends after the time stamp and cuts what does not fit in the 240 characters.
    std::vsnprintf(text + written, sizeof text - static_cast<std::size_t>(written), format,
                   arguments);
    va_end(arguments);
    if (m_trace) {
        std::printf("%s\n", text);
    }
    constexpr std::size_t kKept = 40;
    if (m_records.size() < kKept) {
        m_records.emplace_back(text);
    } else {
        m_records[m_nextRecord] = text;
    }
    // Once the ring is full this points to the oldest record, the next to be overwritten.
    m_nextRecord = (m_nextRecord + 1) % kKept;
}

void Model::Violation(const char* format, ...)
{
    ++m_result.violations;
    // Every violation is counted, but only the first is described, as later ones may just follow
    // from it.
    if (m_result.violations > 1) {
        return;
    }
    char text[240];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // Noted before LastRecords is read, so the violation itself is the last line of its own
    // record.
    Note("VIOLATION %s", text);
    m_result.violationAfterMs = m_nowMs;
    m_result.violation = std::string(text) + "\nlast events:\n" + LastRecords();
}

std::string Model::LastRecords() const
{
    std::string lines;
    for (std::size_t at = 0; at < m_records.size(); ++at) {
        // Starts at the oldest. With 5 records so far m_nextRecord is 5, and 5 % 5 = 0 gives the
        // first; with a full ring it is the slot to be overwritten next.
        lines += m_records[(m_nextRecord + at) % m_records.size()] + "\n";
    }
    return lines;
}

}  // namespace

WatchdogsResult RunWatchdogs(std::uint64_t seed, std::int64_t hours, bool trace)
{
    // A fresh model for each seed, with no state shared between runs, so several seeds can run on
    // different threads.
    Model model(seed, trace);
    WatchdogsResult result = model.Run(hours);
    result.seed = seed;
    return result;
}

}  // namespace sim
