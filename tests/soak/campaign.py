#!/usr/bin/env python3
"""A fault campaign against the real watchdog: P independent pairs, each a
watchdog under an executable name of its own watching the campaign's fixture
(soak_fixture.cpp) under a process name of its own, with its own control
file, for N minutes, while faults come at random, overlap and repeat. The
program's file bears yet another name: each instance takes the watched name
as its first act, as a program that names itself does, so that a watchdog
sees it by that name only once it has taken it (the cycle right after a
launch would otherwise see the name that the exec gave).

    campaign.py --wdog <binary> --fixture <binary> [--minutes N] [--pairs P]
                [--seed S]

scripts/soak builds a Release configuration and runs this; CTest runs a short
campaign with the test build (see tests/soak/CMakeLists.txt). Standard
library only. Prints the seed first: the same seed gives the same schedule
(the same fates in the same order for each pair, the same faults of the
surroundings at the same moments); the names differ from run to run.

What is injected
----------------
Each start of the watched program takes its fate from the pair's queue:
  crash    abort, a segfault or a plain exit, 3 to 12 s after its start
  hang     stays but stops beating
  stop     stops beating and stops itself with SIGSTOP
  crowd    forks 2 or 3 more processes of its name (not beating), then
           crashes or hangs: the restart must leave exactly one instance
  family   forks a child of its name, which would fork one more (a worker)
           as soon as the program has been killed, then hangs: the restart
           stops the whole family before its first kill, so no worker may
           be born, and nothing of the family may survive the relaunch
  pair     forks a partner of its name, each of the two forking a new
           partner the moment the other dies, then hangs: one at a time the
           pair would never end; nothing of it may survive the relaunch
  foreign  asks the campaign for a process of its name that the watchdog
           may not signal (started as root beside a pair run as "nobody"),
           then crashes: that process must neither keep the program seen
           nor be killed. Only when the campaign runs as root: then pair 0's
           watchdog and program run as "nobody", and only pair 0 meets the
           fate; otherwise it is skipped, and the campaign says so. The
           watchdog and the fixture are copied for that user into the
           campaign's directory when their own place is out of its reach (a
           checkout inside a directory of mode 0700, root's home say); the
           fate is skipped, with a word, when even the copies are
  ahead    sets the control file's time stamps ten minutes ahead of the
           clock, then hangs: the stamp counts as one beat, not as long as it
           stays ahead
  restart  writes "restart", then leaves at once, leaves 2 to 40 s later
           (it must be relaunched after it left, not killed), or stays (it
           must be killed after the 50 s wait), or stays and writes "die"
           2 to 40 s later (its watchdog must leave within the wait, without
           killing or relaunching it; the campaign then starts a watchdog
           again, and the program leaves 8 s after the "die")
  mainthread  its main thread ends while a second thread beats on for 25 to
           35 s, then crashes: /proc shows it in state Z as it shows a
           zombie, with two threads, and it must not be relaunched while it
           runs; its crash is answered as any other
  slow     has its next instance start slowly (for its first 10 s that one
           bears another name, as a wrapper that waits for a dependency
           before it starts the program does), then writes "restart" and
           stays (it is killed after the 50 s wait), or hangs: the slow
           starter must be launched once, and nothing else launched while it
           bears another name; 2 s after it took the name it is the one
           process of the name
  log      beats by appending a line to the control file instead of touching
           it, as a program whose log is the control file does, then hangs:
           after the restart every byte it wrote is still there
and the surroundings:
  the control file removed (the program recreates it with its next beat) or
  replaced by a 1 MiB sparse file; the watchdog killed with SIGKILL and
  started again 0.2 to 3 s later (it must take over the lock the killed one
  left); the watchdog sent SIGHUP, as when the terminal that started it goes;
  the lock file removed (as a login manager's clean-up of /dev/shm does) and
  the watchdog started again 0.2 to 3 s later, as the program's next start
  would.
Beside each pair three bystanders wait: the watched name with its last byte
changed, with one byte more, and without its last byte.

The bounds, from the watchdog's rules
-------------------------------------
A cycle takes its time `now` on the monotonic clock at its start, then stats
the control file and looks for the name; it sleeps 1 s unless it restarts.
Each sign of life is dated by the cycle that sees it: a sighting at that
cycle's `now`, and a beat (the file's two whole-second stamps differ from
those the cycle before saw) likewise, whatever the stamps say; only a
watchdog's first cycle reckons the file's own age, by the wall clock in whole
seconds (so within a second of the true age either way). A restart comes at
the 5th unhealthy cycle in a row. An asked one ("restart" on the first line,
at once) first waits up to 50 s for the program to leave, looking for it
every 5 s and for "die" and the lock every second, then empties the file; one
after unhealthy cycles leaves the file as it is and only creates an absent
one. Then it stops every process of the name it may signal, kills each
through a pidfd and awaits it by poll (milliseconds in all), pauses 5 s, in
1 s steps each followed by a look for "die" and the lock, only when a kill
was delivered, looks once more, and launches. The new instance's grace, 15 s
to be seen and 60 s to beat, counts from the launch. Hence:

  crash, nothing of the name left: 16 to 30 s after the death. The last
      sighting is the cycle before the death (up to a second before it), the
      first unhealthy cycle has now >= that sighting + 16, four more cycles
      follow, nothing is killed and nothing paused: about 19 to 21 s. 30
      allows for a loaded machine.
  hang, stop, or a crash that leaves processes of the name: 61 to 80 s after
      the last change of the control file. The beat is dated by the cycle
      after it (up to a second later), the first stale cycle has now >= that
      + 61 (61 to 63 s after the change), the fifth 65 to 67 s, the kill takes
      milliseconds however many processes (a family, a pair or a crowd of up
      to four), the pause 5 s: 70 to 72 s. A family and a pair are stopped
      before the first kill, so the family's worker is never born and
      neither partner forks again. A stamp set ahead is one beat, dated by
      the cycle that first sees it, so the count is from the setting, as
      from a last beat. A log control file is a hang like any other: lines
      appended are beats.
  die during a restart's wait: the watchdog leaves within 6 s of the "die";
      by the rules within about a second: each second of the wait ends with
      a look at the first line.
  restart, then die: the program leaves 8 s after the "die"; the watchdog
      started again after the first one left finds it gone as after a crash:
      16 to 30 s after the later of its leaving and that watchdog's start.
  restart, the program left: 0 to 10 s after it left. It is relaunched at
      the first lookup after it left: at once when it left before the cycle
      that reads the command (at most a cycle after the request), otherwise
      at the end of the 5 s wait in which it left; nothing is killed, so
      nothing is paused (0 to 5 s by the rules).
  restart, the program stays: 55 to 70 s after the request, and killed no
      earlier than 50 s after it: ten 5 s waits from the cycle that read the
      request, a kill of milliseconds and the 5 s pause (55 to 57 s by the
      rules).
  a slow starter: the relaunch before it is judged as its fault's, and the
      starter's 15 s to be seen count from its launch, so that it is seen
      at its 10th second and no cycle has a reason to launch again.
  main thread ended: never while the beating thread runs (a watchdog that
      took it for gone would relaunch it some 20 s after the main thread
      ended, and again every 20 s); its crash then as a crash.

When faults overlap, the bound counts from what the answering watchdog (the
relaunched program's parent) could know:
  - a crash counts from the later of the death and that watchdog's start: a
    watchdog that never saw the program counts its absence from its start;
  - a stale beat counts from the last change of the control file that the
    watchdog did not make itself in the answering restart: the program's
    last beat, the campaign's sparse replacement (any change is a beat), or
    the creation of the absent file by an earlier watchdog. A restart for
    unhealthy cycles changes an existing file no more, so a watchdog
    started after an earlier one was killed within its restart finds the
    program's last beat as stale as it is. A watchdog started after the
    change takes the file's age at its first cycle, so the count is from the
    later of the change and 61 s before its start (a file older than that
    is stale at its first cycle: the restart comes at its fifth); when the
    file was absent at its start, from its start (its own start time stands
    in for a file it cannot see), and likewise when the file's last change
    is a stamp set ahead of the clock (a beat at its first cycle);
  - when both apply (a crash), the relaunch falls in whichever window ends
    first;
  - once the answering watchdog's restart is seen under way, later changes
    of the file, and the deaths of the processes it then kills, no longer
    bear on it. It is seen under way at the first change the watchdog makes
    to the file (the creation of an absent one, or the emptying of an asked
    restart), or at the first end of a process of the program's since the
    watchdog's start that the program did not bring about (a crash is its
    own; every other end is the restart's kill, which stops and kills the
    whole generation within milliseconds). The campaign looks at the
    processes once more right before it removes or replaces the file, so
    that a kill since its last look is not taken for one after the change.
The campaign never touches a pair while a "restart" request is in play (from
2 s before it until the relaunch): whether a removed or replaced request had
been read, or whether a killed watchdog had consumed it, is a race with no
right answer. For the same reason it removes no control file in the 2 s
before a program stops beating, nor within 2.5 s of the last change once it
has stopped: the watchdog, a cycle a second, might not have seen that change.

What is checked (each broken rule is one violation)
---------------------------------------------------
  - every fault is answered by exactly one relaunch within its bound; no
    relaunch without a fault; a program asked to restart that left is not
    killed, one that stays is killed no earlier than 50 s after asking;
  - a watchdog told "die" during a restart's wait ends with status 0 within
    its bound, and the program is neither killed nor relaunched by it;
  - 2 s after each relaunch exactly one process of the name runs (a foreign
    one aside); for a slow starter, 2 s after it took the name, and no
    instance is launched while it bears another name;
  - after the restart of a program whose log is the control file, the file
    begins with every byte it held when the program stopped writing (the
    campaign neither removes nor replaces that file meanwhile);
  - no bystander is ever signalled (the same pid is alive at the end);
  - no watchdog ends unless the campaign ended it; one started after a
    SIGKILL holds the lock within 3 s; one sent SIGHUP is alive 3 s later;
  - after the lock file's removal and the second start, one of the two
    leaves by itself, with status 0, within 16 s of the second start, and
    the other holds the lock (the older one takes the file again at its
    next look, so the campaign gives it 2.5 s): the older one looks at the
    lock at the end of each cycle, after each second of a restart's waits
    and before each launch (a kill takes milliseconds), so by the rules one
    of the two
    leaves within a second or two; the bound, set when a restart looked only
    at its end (after kills of 1 or 2 s each and the 5 s pause: 13 s, and
    3 s more for a loaded machine), is kept;
  - nothing creeps: each watchdog's descriptors at rest (counted while it
    sleeps, as /proc/<pid>/wchan shows, when the kernel tells; the fewest
    seen between two samples 5 s apart) stay as they were once it took its
    lock;
    its VmRSS at its end is within 256 KiB of its value after its first
    minute (not judged when the machine's process count moved by more than
    200 meanwhile, see rss_change); its CPU per cycle, over a span of at
    least a minute from 10 s after its start (see measures), stays within
    CPU_PER_CYCLE_LIMIT times a table read made beside it (a process of the fixture that reads the table
    once a second). A cycle sleeps once, so CPU per cycle is CPU time over
    voluntary context switches, for the watchdog and the reader alike. The
    same measure over the 20 s after each sparse replacement is that fault's
    answer;
  - at the end "die" ends every watchdog within 5 s, and no process, lock
    file or temporary file of the campaign is left.

The last line is "N passed, N failed": each fault answered (in bound, with
every rule of its answer kept) is one passed check, each violation one
failed; the exit status is 1 on any violation.
"""

import argparse
import calendar
import ctypes
import os
import pwd
import random
import re
import shutil
import signal
import statistics
import sys
import tempfile
import time

CRASH_BOUND = (16.0, 30.0)
STALE_BOUND = (61.0, 80.0)
LEFT_BOUND = (0.0, 10.0)
STAY_BOUND = (55.0, 70.0)
STAY_KILLED_AFTER = 50.0
DIE_IN_WAIT_BOUND = (0.0, 6.0)
# How long a slow starter bears another name before the watched one (the
# fixture's kSlowStartSeconds).
SLOW_START = 10.0
# How long a program that wrote "die" during its restart's wait stays.
DIE_LINGER = 8.0
# A cycle is one table read plus a stat and a read of a small file. During a
# restart's kill waits a sleep comes with two reads, and the machine is
# shared: 1.5 leaves room for both, while a cycle that reads a 1 MiB control
# file whole costs some forty table reads.
CPU_PER_CYCLE_LIMIT = 1.5
RSS_CREEP_KIB = 256
ONE_INSTANCE_AFTER = 2.0
TAKEOVER_WITHIN = 3.0
ONE_WATCHDOG_WITHIN = 16.0
DIE_WITHIN = 5.0
SPARSE_BYTES = 1 << 20
# The span after a sparse replacement over which its cycles are weighed.
# Under the load of a parallel test run, ten cycles of a watchdog over such a
# file came to 0.77 to 1.38 table reads read beside it (median 1.02), and
# twenty cycles to 0.84 to 1.21: ten are too few to tell a cost of the file
# from the machine's noise, and a file read whole costs some thirty.
SPARSE_MEASURE = (1.0, 21.0)
# The shortest span over which a watchdog's CPU per cycle is judged.
CPU_SPAN = 60.0

TICK = 0.1
SAMPLE_EVERY = 5.0
END_MARGIN = 6.0  # between the last answer and "die"
ENV_FIRST = 15.0
ENV_LAST_BEFORE_END = 20.0
ENV_MEAN_GAP = 50.0
# Faults kept back while a restart request was in play are let go one at a
# time, this far apart; any kept back longer than ENV_STALE is dropped, save
# the first of each kind, so that a short campaign meets every kind.
ENV_MIN_GAP = 5.0
ENV_STALE = 30.0
FIRST_CYCLES = 3.0  # a watchdog that young is left alone (a first-cycle "die" is only consumed)

KINDS = ["crash", "hang", "stop", "crowd-crash", "crowd-hang", "family", "pair", "ahead",
         "restart-now", "restart-later", "restart-stay", "restart-die", "mainthread",
         "slow-restart", "slow-hang", "log"]
# Met only by pair 0, and only when the campaign runs as root.
FOREIGN = "foreign"
# The user pair 0 runs as when the campaign runs as root, so that a process
# of root's is one its watchdog may not signal.
FOREIGN_PAIR_USER = "nobody"
# Typical seconds from the fault to its answer, to share the first round of
# kinds out evenly among the pairs.
NOMINAL = {"crash": 20, "hang": 66, "stop": 66, "crowd-crash": 76, "crowd-hang": 78,
           "family": 75, "pair": 70, "foreign": 20, "ahead": 68, "restart-now": 1, "restart-later": 21,
           "restart-stay": 58, "restart-die": 50, "mainthread": 50, "slow-restart": 68,
           "slow-hang": 82, "log": 72}
ENV_KINDS = ["remove", "sparse", "kill", "hangup", "lock"]
CRASHES = ["abort", "segv", "exit"]

FAULT_ROWS = [
    ("crash: abort", "16-30 s after the death"),
    ("crash: segv", "16-30 s after the death"),
    ("crash: exit", "16-30 s after the death"),
    ("hang", "61-80 s after the last beat"),
    ("stop", "61-80 s after the last beat"),
    ("crowd, then crash", "61-80 s after the last beat"),
    ("crowd, then hang", "61-80 s after the last beat"),
    ("family forking during the kill", "61-80 s after the last beat"),
    ("respawning pair", "61-80 s after the last beat"),
    ("foreign process of the name, then crash", "16-30 s after the death"),
    ("stamp set ahead, hang", "61-80 s after the setting"),
    ("restart, leaves at once", "0-10 s after it left"),
    ("restart, leaves later", "0-10 s after it left"),
    ("restart, stays", "55-70 s after the request"),
    ("restart, then die", "16-30 s after it left"),
    ("restart, stays, then a slow start", "55-70 s after the request; launched once"),
    ("hang, then a slow start", "61-80 s after the last beat; launched once"),
    ("log control file, hang", "61-80 s after the last beat; every line kept"),
    ("die in a restart's wait", "watchdog gone 0-6 s after the die"),
    ("main thread ended, then crash", "none while it ran; 16-30 s after the death"),
    ("control file removed", "back (no bound)"),
    ("control file made sparse", f"cycle <= {CPU_PER_CYCLE_LIMIT} table reads"),
    ("watchdog SIGKILLed", f"lock taken within {TAKEOVER_WITHIN:.0f} s"),
    ("watchdog sent SIGHUP", f"alive {TAKEOVER_WITHIN:.0f} s later"),
    ("lock file removed, watchdog started again",
     f"one left within {ONE_WATCHDOG_WITHIN:.0f} s"),
]


def log(campaign, text):
    print(f"{time.time() - campaign.t0:7.1f} {text}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- schedule

def make_fate(rng, kind):
    """One line of a fates file: <kind> <delay> <worst> [arguments]."""
    delay = round(rng.uniform(3.0, 12.0), 1)
    if kind == "crash":
        how = rng.choice(CRASHES)
        return f"crash {delay} {delay + CRASH_BOUND[1] + 2:.1f} {how}"
    if kind in ("hang", "stop"):
        return f"{kind} {delay} {delay + STALE_BOUND[1] + 2:.1f}"
    if kind.startswith("crowd"):
        then = "hang" if kind == "crowd-hang" else rng.choice(CRASHES)
        return f"crowd {delay} {delay + STALE_BOUND[1] + 2:.1f} {rng.choice([2, 3])} {then}"
    if kind in ("family", "pair", "ahead", "log"):
        return f"{kind} {delay} {delay + STALE_BOUND[1] + 2:.1f}"
    if kind == "slow-restart":
        worst = delay + STAY_BOUND[1] + SLOW_START + ONE_INSTANCE_AFTER + 2
        return f"slow {delay} {worst:.1f} restart"
    if kind == "slow-hang":
        worst = delay + STALE_BOUND[1] + SLOW_START + ONE_INSTANCE_AFTER + 2
        return f"slow {delay} {worst:.1f} hang"
    if kind == FOREIGN:
        return f"foreign {delay} {delay + 1 + CRASH_BOUND[1] + 2:.1f} {rng.choice(CRASHES)}"
    if kind == "restart-die":
        after = round(rng.uniform(2.0, 40.0), 1)
        worst = delay + after + DIE_LINGER + CRASH_BOUND[1] + 2
        return f"restart {delay} {worst:.1f} die {after} {DIE_LINGER:g}"
    if kind == "restart-now":
        return f"restart {delay} {delay + LEFT_BOUND[1] + 2:.1f} 0"
    if kind == "mainthread":
        runs = round(rng.uniform(25.0, 35.0), 1)
        return (f"mainthread {delay} {delay + runs + CRASH_BOUND[1] + 2:.1f} {runs} "
                f"{rng.choice(CRASHES)}")
    if kind == "restart-later":
        after = round(rng.uniform(2.0, 40.0), 1)
        return f"restart {delay} {delay + after + LEFT_BOUND[1] + 2:.1f} {after}"
    return f"restart {delay} {delay + STAY_BOUND[1] + 2:.1f} stay"


def first_round(rng, pairs):
    """Every kind once, shared out so that each pair's load is even (longest
    first, each to the least loaded pair): a short campaign then still meets
    every kind."""
    kinds = KINDS[:]
    rng.shuffle(kinds)
    kinds.sort(key=lambda kind: -NOMINAL[kind])
    loads = [(0, pair) for pair in range(pairs)]
    rounds = [[] for _ in range(pairs)]
    for kind in kinds:
        loads.sort()
        load, pair = loads[0]
        rounds[pair].append(kind)
        loads[0] = (load + NOMINAL[kind], pair)
    for kinds_of_pair in rounds:
        rng.shuffle(kinds_of_pair)
    return rounds


def make_schedule(rng, pairs, seconds, foreign):
    """foreign: whether pair 0 meets the foreign fate too (first, in the
    first round, so that a short campaign meets it)."""
    fates = []
    for index, kinds in enumerate(first_round(rng, pairs)):
        more = int(seconds / 15) + 4
        choices = KINDS + [FOREIGN] if foreign and index == 0 else KINDS
        kinds = ([FOREIGN] if foreign and index == 0 else []) + kinds
        kinds = kinds + [rng.choice(choices) for _ in range(more)]
        fates.append([make_fate(rng, kind) for kind in kinds])
    env = [[] for _ in range(pairs)]
    last = seconds - ENV_LAST_BEFORE_END
    kinds = ENV_KINDS[:]
    rng.shuffle(kinds)
    for i, kind in enumerate(kinds):
        env[i % pairs].append((rng.uniform(ENV_FIRST, max(ENV_FIRST, 0.55 * seconds)), kind,
                               rng.uniform(0.2, 3.0), True))
    for pair in range(pairs):
        moment = ENV_FIRST
        while True:
            moment += rng.expovariate(1.0 / ENV_MEAN_GAP)
            if moment > last:
                break
            env[pair].append((moment, rng.choice(ENV_KINDS), rng.uniform(0.2, 3.0), False))
        env[pair].sort()
    return fates, env


# ---------------------------------------------------------------- /proc

def proc_stat(pid):
    """(name, state, ppid, starttime, threads) of a process, None when it is
    gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            text = stat.read().decode("utf-8", "replace")
    except OSError:
        return None
    name = text[text.find("(") + 1:text.rfind(")")]
    fields = text[text.rfind(")") + 2:].split()
    return name, fields[0], int(fields[1]), fields[19], int(fields[17])


def ended(info):
    """Whether a process of proc_stat has ended: gone, on its way out, or a
    zombie. A process whose main thread has ended shows state Z too, but
    with its other threads counted: it runs."""
    return info is None or info[1] == "X" or (info[1] == "Z" and info[4] <= 1)


def all_processes():
    """{pid: (name, running, ppid)} of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            info = proc_stat(entry)
            if info is not None:
                table[int(entry)] = (info[0], not ended(info), info[2])
    return table


def descendants(table, ancestor):
    """Pids of every process of all_processes() below ancestor."""
    below = []
    parents = {ancestor}
    while parents:
        parents = {pid for pid, (_, _, ppid) in table.items() if ppid in parents}
        below += parents
    return below


def running(table, name):
    """Pids of the processes of a name that have not ended (zombies aside)."""
    return sorted(pid for pid, (comm, alive, _) in table.items() if comm == name and alive)


def status_fields(pid):
    fields = {}
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                fields[key] = value.split()[0] if value.split() else ""
    except OSError:
        return None
    return fields


def descriptor_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def descriptors(pid):
    """What a process holds open, for the report of a change."""
    try:
        return sorted(f"{fd}:{os.readlink(f'/proc/{pid}/fd/{fd}')}"
                      for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return []


def asleep(pid):
    """Whether a watchdog sleeps its cycle's sleep, or a step of a restart's
    wait: in nanosleep, or in poll while it holds a launched child (it
    sleeps on the signalfd that tells the child's end). A process on the
    processor shows the wait channel "0" too: running is no sleep. None when
    the kernel does not tell (a wait channel hidden as "0" while it sleeps)
    or the process is gone."""
    try:
        with open(f"/proc/{pid}/wchan") as wchan:
            where = wchan.read().strip()
        with open(f"/proc/{pid}/stat") as stat:
            state = stat.read().rpartition(")")[2].split()[0]
    except (OSError, IndexError):
        return None
    if state == "R":
        return False
    if where in ("", "0"):
        return None
    return "nanosleep" in where or "poll_schedule_timeout" in where


def process_count():
    return sum(1 for entry in os.listdir("/proc") if entry.isdigit())


def sample(pid, fds=None):
    """(time, cpu ns, sleeps, VmRSS KiB, descriptors, processes on the
    machine) or None."""
    try:
        with open(f"/proc/{pid}/schedstat") as schedstat:
            cpu = int(schedstat.read().split()[0])
    except OSError:
        return None
    fields = status_fields(pid)
    if fields is None or "VmRSS" not in fields:
        return None
    return (time.time(), cpu, int(fields["voluntary_ctxt_switches"]), int(fields["VmRSS"]),
            fds, process_count())


def cpu_per_cycle(first, last):
    """CPU seconds per sleep between two samples, None when too few."""
    if first is None or last is None or last[2] - first[2] < 5:
        return None
    return (last[1] - first[1]) / 1e9 / (last[2] - first[2])


def read_cost(first, last):
    """The reader's CPU per table read between two paired samples."""
    if first is None or last is None:
        return None
    return cpu_per_cycle((0, first[6], first[7]), (0, last[6], last[7]))


def change_time(path):
    """When the file last changed, None when absent."""
    return file_state(path)[0]


def file_state(path):
    """(when the file last changed, size), (None, None) when absent. Every
    change moves the status-change time to the clock's now, and no change
    moves the modification time past it, except a stamp set ahead of the
    clock: so the status-change time is the moment of the last change, and
    the later of the two stamps would date a stamp set ahead in the
    future."""
    try:
        info = os.stat(path)
    except OSError:
        return None, None
    return info.st_ctime_ns / 1e9, info.st_size


# ---------------------------------------------------------------- processes

class Reaper:
    """Reaps every child at once (the campaign is the subreaper of all it
    starts, so orphans come here too) and keeps what it reaped."""

    def __init__(self):
        self.reaped = []
        signal.signal(signal.SIGCHLD, self._on_child)

    def _on_child(self, _signum, _frame):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            self.reaped.append((pid, status, time.time()))

    def take(self):
        taken, self.reaped = self.reaped, []
        return taken


def spawn(argv, cwd, stderr_path=None, user=None, env=None):
    """Starts argv in a process group of its own, with the signals at their
    defaults (Python ignores SIGPIPE and SIGXFSZ, and ignored signals
    survive exec), the standard streams only and stdin from /dev/null; as
    user (a pwd entry) when it is not the caller's; with env added to the
    environment."""
    read_end, write_end = os.pipe2(os.O_CLOEXEC)
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            for number in range(1, signal.NSIG):
                try:
                    signal.signal(number, signal.SIG_DFL)
                except (OSError, ValueError, RuntimeError):
                    pass
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            os.setpgid(0, 0)
            null = os.open("/dev/null", os.O_RDWR)
            err = null
            if stderr_path:
                err = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            os.dup2(null, 0)
            os.dup2(null, 1)
            os.dup2(err, 2)
            os.closerange(3, write_end)
            os.closerange(write_end + 1, 1 << 16)
            os.chdir(cwd)
            if user is not None and user.pw_uid != os.getuid():
                os.setgroups([])
                os.setresgid(user.pw_gid, user.pw_gid, user.pw_gid)
                os.setresuid(user.pw_uid, user.pw_uid, user.pw_uid)
            os.execve(argv[0], argv, {**os.environ, **(env or {})})
        except BaseException as error:  # pylint: disable=broad-except
            os.write(write_end, repr(error).encode())
        os._exit(127)
    os.close(write_end)
    failure = os.read(read_end, 4096)
    os.close(read_end)
    if failure:
        raise RuntimeError(f"cannot start {argv[0]}: {failure.decode()}")
    return pid


def can_execute_as(user, paths):
    """Whether user (a pwd entry) may execute every one of paths: asked by a
    child that has taken the user's identity, so that every directory on the
    way counts as it would for the pair's own processes."""
    # SIGCHLD stays blocked until the child is reaped here: the campaign's
    # handler would otherwise reap it first, with its answer.
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGCHLD])
    try:
        pid = os.fork()
        if pid == 0:
            try:
                os.setgroups([])
                os.setresgid(user.pw_gid, user.pw_gid, user.pw_gid)
                os.setresuid(user.pw_uid, user.pw_uid, user.pw_uid)
                os._exit(0 if all(os.access(path, os.X_OK) for path in paths) else 1)
            except BaseException:  # pylint: disable=broad-except
                os._exit(2)
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status) == 0
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


# ---------------------------------------------------------------- records

class Fault:
    """One injected fault and what became of it."""

    def __init__(self, pair, kind, injected):
        self.pair = pair
        self.kind = kind
        self.injected = injected
        self.answered = False
        self.latency = None
        self.measure = None
        self.shifted = False  # answered by a watchdog started after it
        self.violations = []
        self.done = False


class Watchdog:
    def __init__(self, pid, start, err):
        self.pid = pid
        self.start = start
        self.end = None
        self.status = None
        self.err = err
        self.record = None  # the file of its record (WDOG_LOG)
        self.expected_end = None  # "kill" or "die" once the campaign ends it
        self.samples = []
        self.lock_taken = None
        self.hup_fault = None
        self.takeover_fault = None
        self.die_fault = None  # "die" written during its restart's wait
        self.lock_fault = None  # its lock file removed, and the second start
        self.descriptors = []
        # Open descriptors at rest: the least seen since the last sample,
        # counted while it sleeps. A cycle holds /proc, a stat file or the
        # control file open for a moment (a good part of a second, or more,
        # with thousands of processes on a busy machine), but every cycle
        # also sleeps a second with none.
        self.fds_at_rest = None


class Instance:
    def __init__(self, pid, start, ppid, fate):
        self.pid = pid
        self.start = start
        self.ppid = ppid
        words = fate.split()
        self.kind = words[0] if words else "healthy"
        self.delay = float(words[1]) if len(words) > 1 else 0.0
        self.arguments = words[3:]
        # What it does after writing "restart" ("stay", "die" or the seconds
        # until it leaves), None when it writes none.
        self.leave = None
        if self.kind == "restart":
            self.leave = self.arguments[0]
        elif self.kind == "slow" and self.arguments[0] == "restart":
            self.leave = "stay"
        self.start_moments(start)
        # A slow starter: when it took the watched name (its fate counts
        # from then), None before; and when its predecessor left the mark
        # that made it slow.
        self.appeared = None
        self.slow_mark = None
        self.fault = None
        self.label = self._label()
        self.last_beat = None
        self.died = None  # from its own "dying"
        self.asked = None
        self.left = None
        self.crowd = []
        self.gone = {}  # pid -> time it was seen gone (or died)
        self.starttimes = {}
        self.changes = []  # (time, source) of control-file changes after its fault
        self.relaunched = None
        self.one_check_done = False
        self.overdue = False
        # A log as the control file: its content when the program stopped
        # writing it, every byte of which must survive the restart.
        self.log = None
        self.slow_next = None  # when it left the mark for a slow start

    def start_moments(self, start):
        """The fate's moments, counted from start."""
        self.moment = start + self.delay
        # When it stops beating: at its fate's moment, save for a program
        # whose beating thread outlives its main thread.
        self.beats_until = self.moment
        if self.kind == "mainthread":
            self.beats_until = self.moment + float(self.arguments[0])

    @property
    def slow(self):
        """Whether it was launched as a slow starter."""
        return self.slow_mark is not None

    def _label(self):
        if self.kind == "crash":
            return f"crash: {self.arguments[0]}"
        if self.kind == "crowd":
            return "crowd, then hang" if self.arguments[1] == "hang" else "crowd, then crash"
        if self.kind == "restart":
            leave = self.arguments[0]
            if leave == "stay":
                return "restart, stays"
            if leave == "die":
                return "restart, then die"
            return "restart, leaves at once" if float(leave) == 0 else "restart, leaves later"
        if self.kind == "family":
            return "family forking during the kill"
        if self.kind == "pair":
            return "respawning pair"
        if self.kind == "foreign":
            return "foreign process of the name, then crash"
        if self.kind == "slow":
            return ("restart, stays, then a slow start" if self.leave == "stay"
                    else "hang, then a slow start")
        if self.kind == "log":
            return "log control file, hang"
        if self.kind == "ahead":
            return "stamp set ahead, hang"
        if self.kind == "mainthread":
            return "main thread ended, then crash"
        return self.kind

    def processes(self):
        return [self.pid] + self.crowd

    def all_gone(self):
        """When the last of its processes ended, None while one runs."""
        if any(pid not in self.gone for pid in self.processes()):
            return None
        return max(self.gone.values())

    def beating(self, now):
        """Whether it still beats (restart requests beat on after asking)."""
        if self.kind == "healthy" or self.leave is not None:
            return True
        return now < self.beats_until


class Pair:
    def __init__(self, index, directory, names, fates, env, user):
        self.index = index
        self.user = user  # a pwd entry: the user its watchdog runs as
        self.watched, self.wdname, self.bystander_names, self.program = names
        # The program's file bears a name of its own: an instance takes the
        # watched name first of all (from SOAK_NAME), a slow starter only
        # after its first seconds.
        self.exe = os.path.join(directory, self.program)
        self.wdlink = os.path.join(directory, self.wdname)
        self.control = self.exe + ".control"
        self.events = self.exe + ".events"
        self.fates = fates
        self.env = env  # [(seconds, kind, gap, first round)], taken from the front
        self.events_offset = 0
        self.partial = b""
        self.watchdogs = []
        self.instances = []
        self.bystanders = []  # (pid, name, starttime)
        self.last_change = None
        self.presence = []  # (time, present)
        self.driver_changes = set()
        self.restart_due = None  # (time, fault) of a watchdog to start again
        self.second_due = None  # (time, fault, first) of a second start after the lock's removal
        self.last_env = 0.0
        self.sparse = []  # [from, until] while the control file was the sparse one

    @property
    def watchdog(self):
        return self.watchdogs[-1] if self.watchdogs and self.watchdogs[-1].end is None else None

    @property
    def current(self):
        return self.instances[-1] if self.instances else None

    def watchdog_at(self, moment):
        for dog in self.watchdogs:
            if dog.start <= moment and (dog.end is None or moment <= dog.end):
                return dog
        return None

    def present_at(self, moment):
        present = True
        for when, state in self.presence:
            if when <= moment:
                present = state
        return present


# ---------------------------------------------------------------- campaign

class Campaign:
    def __init__(self, args):
        self.args = args
        self.seconds = args.minutes * 60.0
        self.t0 = time.time()
        self.user = pwd.getpwuid(os.getuid()).pw_name
        # Pair 0's user when the campaign runs as root (see FOREIGN).
        self.foreign_user = None
        if os.geteuid() == 0:
            try:
                self.foreign_user = pwd.getpwnam(FOREIGN_PAIR_USER)
            except KeyError:
                pass
        self.dir = tempfile.mkdtemp(prefix="wdog-soak.")
        self.reaper = Reaper()
        self.faults = []
        self.violations = []  # (time, pair or None, text)
        self.reader = None
        self.reader_samples = []
        self.pairs = []
        self.spurious = 0
        self.bystander_count = 0
        self.next_sample = 0.0
        self.ending = False
        self.machine = ""
        self.process_counts = []
        self.records = {}  # pair index -> [(seconds, watchdog pid, line)]

    # ----- bookkeeping

    def violation(self, pair, text, fault=None):
        index = pair.index if pair is not None else None
        self.violations.append((time.time() - self.t0, index, text))
        if fault is not None:
            fault.violations.append(text)
        where = f"pair {index}: " if pair is not None else ""
        log(self, f"VIOLATION {where}{text}")

    def new_fault(self, pair, kind, when):
        fault = Fault(pair.index, kind, when)
        self.faults.append(fault)
        return fault

    # ----- set-up

    def unique_names(self, count):
        taken = {name for name, _, _ in all_processes().values()}
        names = []
        while len(names) < count:
            tag = os.urandom(4).hex()[:7]
            watched, wdname, program = "sw" + tag, "sd" + tag, "sp" + tag
            close = [watched[:-1] + ("0" if watched[-1] != "0" else "1"), watched + "x",
                     watched[:-1]]
            if not ({watched, wdname, program, *close} & taken):
                names.append((watched, wdname, close, program))
                taken |= {watched, wdname, program, *close}
        return names

    def set_up(self, seed):
        rng = random.Random(seed)
        foreign = self.foreign_user is not None
        if not foreign:
            log(self, f"fate {FOREIGN} skipped: it needs a campaign run as root, with a user "
                      f"{FOREIGN_PAIR_USER}")
        binaries = {}
        if foreign:
            binaries = self.binaries_for(self.foreign_user)
            if binaries is None:
                foreign = False
                log(self, f"fate {FOREIGN} skipped: user {FOREIGN_PAIR_USER} cannot reach the "
                          f"watchdog and the fixture, nor copies of them in {self.dir}")
        fates, env = make_schedule(rng, self.args.pairs, self.seconds, foreign)
        deadline = self.t0 + self.seconds - END_MARGIN
        me = pwd.getpwuid(os.getuid())
        for index, names in enumerate(self.unique_names(self.args.pairs)):
            user = self.foreign_user if foreign and index == 0 else me
            directory = self.pair_directory(names[0], user)
            pair = Pair(index, directory, names, fates[index], env[index], user)
            self.pairs.append(pair)
            wdog, fixture = binaries if user is self.foreign_user and foreign else (
                self.args.wdog, self.args.fixture)
            os.symlink(fixture, pair.exe)
            os.symlink(wdog, pair.wdlink)
            with open(pair.exe + ".fates", "w") as out:
                out.write(f"deadline {deadline:.3f}\n")
                out.write("\n".join(pair.fates) + "\n")
            for name in pair.bystander_names:
                link = os.path.join(self.dir, name)
                os.symlink(self.args.fixture, link)
                pid = spawn([link, "bystander"], self.dir)
                pair.bystanders.append((pid, name, None))
                self.bystander_count += 1
            # The first instance comes from the watchdog's first cycle, so
            # that it is the watchdog's child like every later one.
            self.write_control(pair, "restart\n")
            self.start_watchdog(pair)
        reader = os.path.join(self.dir, "sr" + os.urandom(4).hex()[:7])
        os.symlink(self.args.fixture, reader)
        self.reader = spawn([reader, "reader"], self.dir)
        time.sleep(0.2)
        for pair in self.pairs:
            pair.bystanders = [(pid, name, (proc_stat(pid) or (None,) * 4)[3])
                               for pid, name, _ in pair.bystanders]
            for pid, name, started in pair.bystanders:
                info = proc_stat(pid)
                if info is None or info[0] != name:
                    raise RuntimeError(f"bystander {name} did not start")

    def binaries_for(self, user):
        """The watchdog and the fixture where user can run them: where they
        are, when user can reach them there; else copies in the campaign's
        directory (a checkout inside a private directory, root's home say,
        is out of the reach of "nobody"). None when even the copies are."""
        originals = (self.args.wdog, self.args.fixture)
        if can_execute_as(user, originals):
            return originals
        shared = os.path.join(self.dir, "bin")
        os.mkdir(shared, 0o755)
        os.chmod(self.dir, 0o711)
        copies = []
        for original in originals:
            copy = os.path.join(shared, os.path.basename(original))
            shutil.copyfile(original, copy)
            os.chmod(copy, 0o755)
            copies.append(copy)
        log(self, f"user {user.pw_name} cannot reach {os.path.dirname(originals[0])}: "
                  f"pair 0 runs copies in {shared}")
        return tuple(copies) if can_execute_as(user, copies) else None

    def pair_directory(self, watched, user):
        """The campaign's directory, or for a pair of another user one of
        that user's in it (the program writes its events and control file
        there, and the watchdog takes only its own user's control file)."""
        if user.pw_uid == os.getuid():
            return self.dir
        os.chmod(self.dir, 0o711)
        directory = os.path.join(self.dir, watched + ".d")
        os.mkdir(directory, 0o755)
        os.chown(directory, user.pw_uid, user.pw_gid)
        return directory

    def give(self, pair, path):
        """Makes a file the campaign wrote for a pair the pair's user's."""
        if pair.user.pw_uid != os.getuid():
            os.chown(path, pair.user.pw_uid, pair.user.pw_gid)

    def write_control(self, pair, text):
        with open(pair.control, "w") as control:
            control.write(text)
        self.give(pair, pair.control)

    def start_watchdog(self, pair):
        err = os.path.join(self.dir, f"{pair.wdname}.{len(pair.watchdogs)}.err")
        # Its record of every action, in a directory its user may write:
        # shown for a pair with a violation, as the watchdog's own account.
        record = os.path.join(os.path.dirname(pair.exe),
                              f"{pair.wdname}.{len(pair.watchdogs)}.record")
        pid = spawn([pair.wdlink, pair.exe, pair.control, pair.watched], self.dir, err, pair.user,
                    {"WDOG_LOG": record, "SOAK_NAME": pair.watched})
        dog = Watchdog(pid, time.time(), err)
        dog.record = record
        pair.watchdogs.append(dog)
        return dog

    def lock_file(self, pair):
        return f"/dev/shm/{pair.wdname}{pair.user.pw_name}"

    def lock_holder(self, pair):
        try:
            with open(self.lock_file(pair), "rb") as lock:
                text = lock.read().split(b"\0")[0].strip()
            return int(text) if text.isdigit() else None
        except OSError:
            return None

    # ----- reaping

    def handle_reaped(self):
        for pid, status, when in self.reaper.take():
            for pair in self.pairs:
                for dog in pair.watchdogs:
                    if dog.pid == pid and dog.end is None:
                        dog.end, dog.status = when, status
                        self.watchdog_ended(pair, dog)

    def watchdog_ended(self, pair, dog):
        # A "die" its program wrote may not have been read yet.
        self.read_events(pair)
        self.catch_changes(pair)
        if dog.die_fault is not None and not dog.die_fault.done:
            self.judge_die(pair, dog)
            return
        if dog.expected_end == "kill":
            return
        if dog.expected_end == "die":
            if not (os.WIFEXITED(dog.status) and os.WEXITSTATUS(dog.status) == 0):
                self.violation(pair, f"watchdog {dog.pid} ended by die with status {dog.status}")
            return
        how = (f"status {os.WEXITSTATUS(dog.status)}" if os.WIFEXITED(dog.status)
               else f"signal {os.WTERMSIG(dog.status)}")
        text = f"watchdog {dog.pid} ended by itself ({how}) {dog.end - dog.start:.1f} s after its start"
        if self.left_for_the_other(pair, dog):
            return
        fault = dog.hup_fault or dog.takeover_fault or dog.lock_fault
        if fault is not None and not fault.done:
            fault.done = True
            text += " (the fault it was answering)"
        self.violation(pair, text, fault)
        if not self.ending:
            pair.restart_due = (time.time() + 0.5, None)

    def left_for_the_other(self, pair, dog):
        """Whether the watchdog that ended is one of the two after a lock
        file's removal, leaving the other to supervise as it should: with
        status 0, the other one alive and holding the lock. The other one
        then comes last in the pair's list, as the pair's watchdog."""
        fault = dog.lock_fault
        if fault is None or fault.done or \
                not (os.WIFEXITED(dog.status) and os.WEXITSTATUS(dog.status) == 0):
            return False
        first, second = fault.measure["first"], fault.measure["second"]
        other = second if dog is first else first
        fault.done = True
        fault.latency = dog.end - second.start
        which = "first" if dog is first else "second"
        # The second one leaves at once: the first one's identity tells it
        # that a watchdog runs. The first one takes the removed file again at
        # its next look, at the end of its cycle: a second or two away.
        deadline = time.time() + 2.5
        while other.end is None and self.lock_holder(pair) is None and time.time() < deadline:
            time.sleep(0.05)
        if other.end is not None or self.lock_holder(pair) != other.pid:
            self.violation(pair, f"the {which} watchdog {dog.pid} left after the lock file's "
                                 f"removal, but the lock is held by {self.lock_holder(pair)}, "
                                 f"not by {other.pid}", fault)
        else:
            fault.answered = True
        pair.watchdogs.remove(dog)
        pair.watchdogs.insert(pair.watchdogs.index(other), dog)
        log(self, f"pair {pair.index}: the {which} watchdog {dog.pid} left "
                  f"{fault.latency:.1f} s after the second start")
        return True

    # ----- events of the instances

    def read_events(self, pair):
        try:
            with open(pair.events, "rb") as events:
                events.seek(pair.events_offset)
                data = events.read()
        except OSError:
            return
        pair.events_offset += len(data)
        data = pair.partial + data
        lines = data.split(b"\n")
        pair.partial = lines.pop()
        for line in lines:
            words = line.decode().split()
            if len(words) >= 3:
                self.on_event(pair, float(words[0]), int(words[1]), words[2], words[3:])

    def on_event(self, pair, when, pid, event, rest):
        if event == "start":
            ppid = int(rest[0].split("=")[1])
            self.on_start(pair, Instance(pid, when, ppid, " ".join(rest[2:])))
            return
        inst = next((i for i in reversed(pair.instances) if i.pid == pid), None)
        if inst is None:
            return
        if event == "last-beat":
            inst.last_beat = float(rest[0])
            if inst.kind == "log":
                inst.log = self.read_control(pair)
            self.inject(pair, inst, when)
        elif event == "ask":
            inst.asked = when
            self.inject(pair, inst, when)
        elif event == "main-thread-ends":
            self.inject(pair, inst, when)
        elif event == "dying":
            inst.died = when
            inst.gone[inst.pid] = when
        elif event == "leaving":
            inst.left = when
        elif event == "crowd":
            inst.crowd = [int(p) for p in rest[0].split(",")]
        elif event == "worker":
            inst.crowd.append(int(rest[0]))
        elif event == "die":
            self.on_die(pair, inst, when)
        elif event == "foreign-wanted":
            self.start_foreign(pair)
        elif event == "slow-next":
            inst.slow_next = when
        elif event == "appears":
            inst.appeared = when
            inst.start_moments(when)
            log(self, f"pair {pair.index}: slow starter {inst.pid} appears "
                      f"{when - inst.start:.1f} s after its launch")

    def start_foreign(self, pair):
        """A process of the watched name that the pair's watchdog may not
        signal: the campaign's own, beside a pair of another user. It waits
        among the bystanders: it must never be signalled."""
        pid = spawn([pair.exe, "bystander"], self.dir, env={"SOAK_NAME": pair.watched})
        time.sleep(0.05)
        pair.bystanders.append((pid, pair.watched, (proc_stat(pid) or (None,) * 4)[3]))
        log(self, f"pair {pair.index}: foreign process {pid} of the name started")

    def on_die(self, pair, inst, when):
        """The program wrote "die" while its watchdog waits for it to leave."""
        fault = self.new_fault(pair, "die in a restart's wait", when)
        dog = pair.watchdog_at(when)
        log(self, f"pair {pair.index}: die written during the wait (pid {inst.pid})")
        if dog is None:
            fault.done = True
            return
        dog.expected_end = "die"
        dog.die_fault = fault

    def judge_die(self, pair, dog):
        """The watchdog told "die" in its restart's wait has ended; the
        campaign starts one again, as the program's next start would."""
        fault = dog.die_fault
        fault.done = True
        fault.latency = dog.end - fault.injected
        bound = f"{DIE_IN_WAIT_BOUND[0]:.0f}-{DIE_IN_WAIT_BOUND[1]:.0f} s"
        if not (os.WIFEXITED(dog.status) and os.WEXITSTATUS(dog.status) == 0):
            self.violation(pair, f"watchdog {dog.pid} ended on a die in its restart's wait with "
                                 f"status {dog.status}", fault)
        elif fault.latency > DIE_IN_WAIT_BOUND[1] + TICK:
            self.violation(pair, f"watchdog {dog.pid} left {fault.latency:.1f} s after a die in "
                                 f"its restart's wait, after its bound ({bound})", fault)
        else:
            fault.answered = True
        log(self, f"pair {pair.index}: watchdog {dog.pid} left {fault.latency:.1f} s after the "
                  f"die ({bound})")
        if not self.ending:
            pair.restart_due = (time.time() + 0.5, None)

    def inject(self, pair, inst, when):
        if inst.fault is None:
            inst.fault = self.new_fault(pair, inst.label, when)
            log(self, f"pair {pair.index}: {inst.label} (pid {inst.pid})")

    def on_start(self, pair, inst):
        previous = pair.current
        pair.instances.append(inst)
        inst.starttimes[inst.pid] = (proc_stat(inst.pid) or (None,) * 4)[3]
        if previous is None:
            log(self, f"pair {pair.index}: first instance {inst.pid} ({inst.label})")
            return
        previous.relaunched = inst
        if previous.slow_next is not None:
            inst.slow_mark = previous.slow_next
            inst.start_moments(inst.start + SLOW_START)
        fault = previous.fault
        if fault is None:
            self.spurious += 1
            if previous.slow and (previous.appeared is None or
                                  inst.start < previous.appeared + ONE_INSTANCE_AFTER):
                self.violation(pair, f"launched again while the slow starter {previous.pid} "
                                     f"started: {inst.pid} {inst.start - previous.start:.1f} s "
                                     f"after its launch")
                return
            self.violation(pair, f"relaunch without a fault: {inst.pid} replaced {previous.pid} "
                                 f"({previous.label}, {inst.start - previous.start:.1f} s after its start)")
            return
        self.judge(pair, previous, inst)

    # ----- the expected answer

    @staticmethod
    def restart_began(inst, dog):
        """When the answering watchdog's restart was first seen under way,
        None before: the first change it made to the control file (it
        creates an absent one, and an asked restart empties it), or the
        first end of a process of the program's since its start that the
        program did not bring about itself (only a crash is its own; any
        other end is the restart's kill, which stops the whole generation
        and kills it within milliseconds). What happens to the file after
        that, or to the processes it then kills, no longer bears on that
        restart."""
        own = [when for when, source in inst.changes if source == ("watchdog", dog.pid)]
        killed = [when for pid, when in inst.gone.items()
                  if when >= dog.start and not (pid == inst.pid and inst.died is not None)]
        marks = own + killed
        return min(marks) if marks else None

    def beat_reference(self, pair, inst, dog):
        """The last change of the control file that the answering watchdog
        goes by, shifted to its own start when it started later."""
        began = self.restart_began(inst, dog)
        changes = [when for when, source in inst.changes
                   if source != ("watchdog", dog.pid) and (began is None or when < began)]
        base = max([inst.last_beat or inst.moment] + changes)
        if dog.start > base:
            if not pair.present_at(dog.start):
                return dog.start, True
            # The stamp set ahead, still the file's last change, is still
            # ahead of the clock: a beat at its first cycle.
            if inst.kind == "ahead" and base == inst.last_beat:
                return dog.start, True
            if dog.start - STALE_BOUND[0] > base:
                return dog.start - STALE_BOUND[0], True
        return base, False

    def window(self, pair, inst, dog):
        """(low, high, reference, what) for the relaunch answering inst."""
        if inst.leave is not None:
            leave = inst.leave
            if leave == "stay":
                return (inst.asked + STAY_BOUND[0], inst.asked + STAY_BOUND[1], inst.asked,
                        "the request")
            if leave == "die":
                # Its watchdog left on the die; the one started after it
                # finds the program gone, as after a crash.
                left = inst.left if inst.left is not None else \
                    inst.asked + float(inst.arguments[1]) + float(inst.arguments[2])
                begin = max(left, dog.start)
                return (begin + CRASH_BOUND[0], begin + CRASH_BOUND[1], begin,
                        "it left" if begin == left else "the watchdog's start")
            left = inst.left if inst.left is not None else inst.asked + float(leave)
            return left + LEFT_BOUND[0], left + LEFT_BOUND[1], left, "it left"
        options = []
        gone = inst.all_gone()
        began = self.restart_began(inst, dog)
        if gone is not None and (began is None or gone < began):
            begin = max(gone, dog.start)
            options.append((begin + CRASH_BOUND[0], begin + CRASH_BOUND[1], begin,
                            "the death" if begin == gone else "the watchdog's start"))
        beat, shifted = self.beat_reference(pair, inst, dog)
        options.append((beat + STALE_BOUND[0], beat + STALE_BOUND[1],
                        dog.start if shifted else beat,
                        "the watchdog's start" if shifted else "the last beat"))
        governing = min(options, key=lambda option: option[1])
        return min(o[0] for o in options), governing[1], governing[2], governing[3]

    def judge(self, pair, inst, new):
        fault = inst.fault
        dog = next((d for d in pair.watchdogs if d.pid == new.ppid), None)
        if dog is None:
            # A watchdog killed right after its launch leaves its program to
            # the campaign before the program could ask for its parent.
            dog = pair.watchdog_at(new.start)
            if new.ppid != os.getpid():
                self.violation(pair, f"instance {new.pid} was started by {new.ppid}, "
                                     f"not a watchdog", fault)
            if dog is None:
                fault.done = True
                return
        if inst.kind == "mainthread" and (inst.died is None or new.start < inst.died):
            fault.done = True
            self.violation(pair, f"{inst.label}: relaunched {new.start - inst.moment:.1f} s after "
                                 f"its main thread ended, while it ran", fault)
            return
        low, high, reference, what = self.window(pair, inst, dog)
        fault.latency = new.start - reference
        fault.shifted = what == "the watchdog's start"
        fault.done = True
        bound = f"{low - reference:.0f}-{high - reference:.0f} s after {what}"
        verdict = "in bound"
        if new.start < low:
            verdict = "EARLY"
            self.violation(pair, f"{inst.label}: relaunched {fault.latency:.1f} s after {what}, "
                                 f"before its bound ({bound})", fault)
        elif new.start > high + TICK and not inst.overdue:
            verdict = "LATE"
            self.violation(pair, f"{inst.label}: relaunched {fault.latency:.1f} s after {what}, "
                                 f"after its bound ({bound})", fault)
        if inst.leave is not None:
            self.judge_restart(pair, inst, new, fault)
        if inst.kind == "log":
            self.judge_log(pair, inst, fault)
        log(self, f"pair {pair.index}: {inst.label} answered {fault.latency:.1f} s after {what} "
                  f"({bound}) {verdict}")
        fault.answered = True

    def judge_log(self, pair, inst, fault):
        """A restart after a hang leaves the control file as it is: every
        line the program wrote is still there when its next instance runs
        (which only touches the file)."""
        now = self.read_control(pair)
        if inst.log is None or now is None or not now.startswith(inst.log):
            kept = now.count(b"\n") if now is not None else 0
            written = inst.log.count(b"\n") if inst.log is not None else 0
            self.violation(pair, f"{inst.label}: the control file held {written} lines when the "
                                 f"program stopped writing it, {kept} after its restart, not "
                                 f"beginning with them", fault)

    @staticmethod
    def read_control(pair):
        try:
            with open(pair.control, "rb") as control:
                return control.read()
        except OSError:
            return None

    def judge_restart(self, pair, inst, new, fault):
        if inst.leave == "stay":
            killed = inst.gone.get(inst.pid)
            if killed is not None and killed < inst.asked + STAY_KILLED_AFTER:
                self.violation(pair, f"{inst.label}: killed {killed - inst.asked:.1f} s after "
                                     f"asking, before the {STAY_KILLED_AFTER:.0f} s wait", fault)
        elif inst.left is None or inst.left > new.start:
            self.violation(pair, f"{inst.label}: relaunched before it left (killed?)", fault)

    def check_overdue(self, pair, inst, now):
        fault = inst.fault
        dog = pair.watchdog
        if fault is None or fault.done or inst.overdue or dog is None:
            return
        if inst.leave is not None and inst.asked is None:
            return
        _, high, reference, what = self.window(pair, inst, dog)
        if now > high + 2 * TICK:
            inst.overdue = True
            self.violation(pair, f"{inst.label}: not answered {high - reference:.0f} s after "
                                 f"{what}", fault)

    # ----- polling

    def poll_instances(self, pair, now):
        for inst in pair.instances[-2:]:
            for pid in inst.processes():
                if pid in inst.gone:
                    continue
                info = proc_stat(pid)
                started = inst.starttimes.setdefault(pid, info[3] if info else None)
                if ended(info) or info[3] != started:
                    inst.gone[pid] = now
            if inst.relaunched is None and inst is pair.current:
                self.check_overdue(pair, inst, now)
        for inst in pair.instances[-2:]:
            new = inst.relaunched or (inst if len(pair.instances) == 1 else None)
            if new is None or new.one_check_done:
                continue
            previous = inst if new is not inst else None
            if new.slow:
                self.check_slow_start(pair, previous, new, now)
            elif now >= new.start + ONE_INSTANCE_AFTER:
                new.one_check_done = True
                self.check_one_instance(pair, previous, new)

    def check_slow_start(self, pair, previous, new, now):
        """A slow starter is the one process of the name once it has taken
        the name: nothing of the old generation runs, and no second
        instance was launched while it bore another name."""
        fault = previous.fault if previous is not None else None
        if new.appeared is not None and now >= new.appeared + ONE_INSTANCE_AFTER:
            new.one_check_done = True
            self.check_one_instance(pair, previous, new)
        elif new.appeared is None and now > new.start + SLOW_START + ONE_INSTANCE_AFTER + 3:
            new.one_check_done = True
            self.violation(pair, f"the slow starter {new.pid} did not appear within "
                                 f"{now - new.start:.0f} s of its launch", fault)

    def check_one_instance(self, pair, previous, new):
        foreign = {pid for pid, _, _ in pair.bystanders}
        pids = [pid for pid in running(all_processes(), pair.watched) if pid not in foreign]
        if pids != [new.pid]:
            fault = previous.fault if previous is not None else None
            self.violation(pair, f"{ONE_INSTANCE_AFTER:.0f} s after the relaunch of {new.pid} "
                                 f"the processes of the name are {pids}", fault)

    def catch_changes(self, pair):
        """Takes note of a change of the control file: a beat while the
        program beats, otherwise the campaign's own or a watchdog's
        (emptying it in a restart)."""
        changed, size = file_state(pair.control)
        now = time.time()
        sparse = size == SPARSE_BYTES
        if sparse != bool(pair.sparse and pair.sparse[-1][1] is None):
            if sparse:
                pair.sparse.append([now, None])
            else:
                pair.sparse[-1][1] = now
        present = changed is not None
        was_present = pair.presence[-1][1] if pair.presence else True
        if present != was_present:
            # Only the campaign removes it (and notes that itself); a file
            # that comes back was created at its change time.
            pair.presence.append((changed if present else now, present))
        if not present:
            return
        if pair.last_change is not None and changed <= pair.last_change:
            return
        pair.last_change = changed
        inst = pair.current
        if inst is None or inst.beating(now) or inst.relaunched is not None:
            return
        if changed in pair.driver_changes:
            source = ("campaign", 0)
        elif inst.last_beat is not None and abs(changed - inst.last_beat) < 1e-6:
            return
        else:
            dog = pair.watchdog_at(changed)
            source = ("watchdog", dog.pid if dog else 0)
        inst.changes.append((changed, source))

    def check_bystanders(self, pair):
        still = []
        for pid, name, started in pair.bystanders:
            info = proc_stat(pid)
            if ended(info) or info[0] != name or info[3] != started:
                self.violation(pair, f"bystander {name} ({pid}) is gone")
            else:
                still.append((pid, name, started))
        pair.bystanders = still

    # ----- faults of the surroundings

    def quiet(self, pair, now):
        """Whether the pair may be touched: no restart request in play, a
        watchdog past its first cycles holding its lock."""
        dog = pair.watchdog
        inst = pair.current
        if dog is None or now < dog.start + FIRST_CYCLES or dog.lock_taken is None:
            return False
        if inst is None:
            return False
        if inst.leave is not None and now >= inst.moment - 2.0 and inst.relaunched is None:
            return False
        return True

    def may_remove(self, pair, now):
        inst = pair.current
        if inst.kind == "healthy" or inst.leave is not None or now < inst.beats_until - 2.0:
            return True
        last = pair.last_change or 0
        return now >= inst.beats_until + 2.5 and now >= last + 2.5

    def due_env(self, pair, now):
        if not pair.env or now - self.t0 < pair.env[0][0]:
            return
        moment, kind, gap, first = pair.env[0]
        if now - self.t0 > self.seconds - ENV_LAST_BEFORE_END:
            pair.env.clear()
            return
        if now - self.t0 > moment + ENV_STALE and not first:
            pair.env.pop(0)
            return
        if now < pair.last_env + ENV_MIN_GAP:
            return
        if not self.quiet(pair, now) or kind == "remove" and not self.may_remove(pair, now):
            return
        if kind in ("remove", "sparse"):
            # A program whose log is the control file keeps it until the
            # check of its lines after its restart.
            if pair.current.kind == "log":
                return
            # The kill that marks a restart under way may have come since
            # this tick's look: looked for again, so that it is not taken
            # for one after this change of the file.
            self.poll_instances(pair, time.time())
        pair.env.pop(0)
        pair.last_env = now
        getattr(self, f"env_{kind}")(pair, now, gap)

    def env_remove(self, pair, now, _gap):
        self.catch_changes(pair)
        fault = self.new_fault(pair, "control file removed", now)
        try:
            os.unlink(pair.control)
            pair.presence.append((time.time(), False))
        except FileNotFoundError:
            pass
        fault.measure = "removed"
        log(self, f"pair {pair.index}: control file removed")

    def env_sparse(self, pair, now, _gap):
        self.catch_changes(pair)
        fault = self.new_fault(pair, "control file made sparse", now)
        scratch = pair.control + ".sparse"
        with open(scratch, "wb") as sparse:
            sparse.truncate(SPARSE_BYTES)
        self.give(pair, scratch)
        os.rename(scratch, pair.control)
        changed = change_time(pair.control)
        pair.driver_changes.add(changed)
        pair.presence.append((changed, True))
        self.catch_changes(pair)
        fault.measure = {"dog": pair.watchdog, "instance": pair.current, "first": None}
        log(self, f"pair {pair.index}: control file replaced by a sparse file")

    def env_kill(self, pair, now, gap):
        dog = pair.watchdog
        fault = self.new_fault(pair, "watchdog SIGKILLed", now)
        self.final_sample(dog)
        dog.expected_end = "kill"
        os.kill(dog.pid, signal.SIGKILL)
        time.sleep(0.02)
        self.catch_changes(pair)
        pair.restart_due = (now + gap, fault)
        log(self, f"pair {pair.index}: watchdog {dog.pid} SIGKILLed, again in {gap:.1f} s")

    def env_lock(self, pair, now, gap):
        fault = self.new_fault(pair, "lock file removed, watchdog started again", now)
        try:
            os.unlink(self.lock_file(pair))
        except FileNotFoundError:
            pass
        pair.second_due = (now + gap, fault, pair.watchdog)
        log(self, f"pair {pair.index}: lock file removed, the watchdog again in {gap:.1f} s")

    def env_hangup(self, pair, now, _gap):
        dog = pair.watchdog
        fault = self.new_fault(pair, "watchdog sent SIGHUP", now)
        dog.hup_fault = fault
        os.kill(dog.pid, signal.SIGHUP)
        log(self, f"pair {pair.index}: watchdog {dog.pid} sent SIGHUP")

    def follow_env_faults(self, pair, now):
        if pair.restart_due is not None and now >= pair.restart_due[0] and pair.watchdog is None:
            fault = pair.restart_due[1]
            pair.restart_due = None
            dog = self.start_watchdog(pair)
            dog.takeover_fault = fault
            log(self, f"pair {pair.index}: watchdog {dog.pid} started")
        if pair.second_due is not None and now >= pair.second_due[0]:
            _, fault, first = pair.second_due
            pair.second_due = None
            second = self.start_watchdog(pair)
            fault.measure = {"first": first, "second": second}
            first.lock_fault = second.lock_fault = fault
            log(self, f"pair {pair.index}: watchdog {second.pid} started beside {first.pid}")
        for fault in self.faults:
            if fault.pair == pair.index and fault.kind.startswith("lock file") and not fault.done \
                    and fault.measure is not None \
                    and now > fault.measure["second"].start + ONE_WATCHDOG_WITHIN:
                fault.done = True
                self.violation(pair, f"both watchdogs {fault.measure['first'].pid} and "
                                     f"{fault.measure['second'].pid} still run "
                                     f"{ONE_WATCHDOG_WITHIN:.0f} s after the second start", fault)
        for dog in pair.watchdogs[-1:]:
            if dog.end is None and dog.lock_taken is None and self.lock_holder(pair) == dog.pid:
                dog.lock_taken = now
                fault = dog.takeover_fault
                if fault is not None and not fault.done:
                    fault.latency, fault.answered, fault.done = now - dog.start, True, True
            fault = dog.takeover_fault
            if fault is not None and not fault.done and now > dog.start + TAKEOVER_WITHIN:
                fault.done = True
                self.violation(pair, f"watchdog {dog.pid} did not take the lock within "
                                     f"{TAKEOVER_WITHIN:.0f} s (held by {self.lock_holder(pair)})",
                               fault)
            fault = dog.die_fault
            if fault is not None and not fault.done and \
                    now > fault.injected + DIE_IN_WAIT_BOUND[1] + 2 * TICK:
                fault.done = True
                self.violation(pair, f"watchdog {dog.pid} still runs {DIE_IN_WAIT_BOUND[1]:.0f} s "
                                     f"after a die in its restart's wait", fault)
            fault = dog.hup_fault
            if fault is not None and not fault.done and now > fault.injected + TAKEOVER_WITHIN:
                fault.done = True
                if dog.end is None:
                    fault.answered = True
        for fault in self.faults:
            if fault.pair == pair.index and fault.kind == "control file removed" and not fault.done:
                if change_time(pair.control) is not None:
                    fault.latency, fault.answered, fault.done = now - fault.injected, True, True
            if fault.pair == pair.index and fault.kind == "control file made sparse" \
                    and not fault.done:
                self.measure_sparse(pair, fault, now)

    def measure_sparse(self, pair, fault, now):
        """The watchdog's CPU per cycle while the sparse file is in place."""
        measure = fault.measure
        dog, inst = measure["dog"], measure["instance"]
        intact = (pair.watchdog is dog and pair.current is inst and inst.relaunched is None
                  and os.path.exists(pair.control)
                  and os.path.getsize(pair.control) == SPARSE_BYTES)
        if not intact:
            fault.done = True
            fault.measure = None
            return
        if measure["first"] is None and now >= fault.injected + SPARSE_MEASURE[0]:
            measure["first"] = self.paired_sample(dog.pid)
        elif measure["first"] is not None and now >= fault.injected + SPARSE_MEASURE[1]:
            last = self.paired_sample(dog.pid)
            per_cycle = cpu_per_cycle(measure["first"], last)
            read = read_cost(measure["first"], last)
            fault.done = True
            if per_cycle is None or read is None:
                fault.measure = None
                return
            fault.measure = per_cycle / read
            fault.latency = None
            if fault.measure > CPU_PER_CYCLE_LIMIT:
                self.violation(pair, f"with a sparse control file a cycle cost "
                                     f"{per_cycle * 1e3:.2f} ms, {fault.measure:.1f} table reads",
                               fault)
            else:
                fault.answered = True

    def read_cost(self):
        """The reader's CPU per table read over the whole run."""
        if len(self.reader_samples) < 3:
            return None
        return cpu_per_cycle(self.reader_samples[1], self.reader_samples[-1])

    def paired_sample(self, pid, fds=None):
        """A sample of a watchdog with the reader's CPU and sleeps at the same
        moment: a table read costs what the machine's process count makes
        it, and that count can change a hundredfold within seconds (another
        program starting thousands of processes), so the two are compared
        over exactly the same span."""
        taken = sample(pid, fds)
        reader = sample(self.reader)
        if taken is None or reader is None:
            return None
        return taken + (reader[1], reader[2])

    # ----- sampling

    def take_samples(self, now):
        if now < self.next_sample:
            return
        self.next_sample = now + SAMPLE_EVERY
        for pair in self.pairs:
            dog = pair.watchdog
            if dog is not None and now >= dog.start + 2.0:
                self.final_sample(dog)
            self.check_bystanders(pair)
        taken = sample(self.reader)
        if taken is not None:
            self.reader_samples.append(taken)
            self.process_counts.append(taken[5])

    def final_sample(self, dog):
        """A sample of a live watchdog; the latest one is its end's."""
        self.watch_descriptors(dog)
        taken = self.paired_sample(dog.pid, dog.fds_at_rest)
        dog.fds_at_rest = None
        if taken is not None:
            dog.samples.append(taken)
            first = next((s[4] for s in dog.samples if s[4] is not None), None)
            if None not in (taken[4], first) and taken[4] != first:
                dog.descriptors = descriptors(dog.pid)

    @staticmethod
    def watch_descriptors(dog):
        # From a second after it took its lock: taking over a stale lock
        # file opens it beside the old one for a moment.
        if dog.lock_taken is None or time.time() < dog.lock_taken + 1.0:
            return
        # Counted only while it sleeps, when a cycle holds nothing of its
        # own open: on a machine so loaded that a cycle's table read takes
        # most of each second, a count taken at any moment would mostly
        # catch a read under way.
        if asleep(dog.pid) is False:
            return
        count = descriptor_count(dog.pid)
        if asleep(dog.pid) is False:
            return
        if count is not None:
            dog.fds_at_rest = count if dog.fds_at_rest is None else min(dog.fds_at_rest, count)

    # ----- the run

    def tick(self):
        now = time.time()
        self.handle_reaped()
        for pair in self.pairs:
            self.read_events(pair)
            self.catch_changes(pair)
            self.poll_instances(pair, now)
            self.follow_env_faults(pair, now)
            if pair.watchdog is not None:
                self.watch_descriptors(pair.watchdog)
            if not self.ending:
                self.due_env(pair, now)
        self.take_samples(now)

    def pending(self, now):
        for pair in self.pairs:
            inst = pair.current
            if inst is None or pair.restart_due is not None or pair.second_due is not None:
                return True
            if inst.fault is not None and not inst.fault.done and not inst.overdue:
                return True
            if inst.kind != "healthy" and inst.fault is None and now < inst.moment + 1:
                return True
            if inst.slow and not inst.one_check_done:
                return True
            if pair.watchdog is None or now < pair.watchdog.start + FIRST_CYCLES:
                return True
            for fault in self.faults:
                # A removed control file comes back with the answer to the
                # fault it overlaps; that answer is waited for above.
                if fault.pair == pair.index and not fault.done and \
                        fault.kind != "control file removed":
                    return True
        return False

    def run(self):
        end = self.t0 + self.seconds - END_MARGIN
        while time.time() < end:
            self.tick()
            time.sleep(TICK)
        self.ending = True
        settle_until = time.time() + STALE_BOUND[1] + 60
        while self.pending(time.time()) and time.time() < settle_until:
            self.tick()
            time.sleep(TICK)
        for pair in self.pairs:
            for inst in pair.instances:
                fault = inst.fault
                if fault is not None and not fault.done and not inst.overdue:
                    self.violation(pair, f"{inst.label}: still unanswered at the end", fault)
        self.tick()
        self.say_die()

    def say_die(self):
        for pair in self.pairs:
            dog = pair.watchdog
            if dog is not None:
                self.final_sample(dog)
                dog.expected_end = "die"
            self.write_control(pair, "die\n")
        said = time.time()
        while time.time() < said + 60:
            self.handle_reaped()
            alive = [pair for pair in self.pairs if pair.watchdog is not None]
            if not alive:
                break
            for pair in alive:
                first_line = b""
                try:
                    with open(pair.control, "rb") as control:
                        first_line = control.read(8)
                except OSError:
                    pass
                if not first_line.startswith(b"die"):
                    self.write_control(pair, "die\n")
            time.sleep(TICK)
        for pair in self.pairs:
            dog = pair.watchdogs[-1]
            if dog.end is None:
                self.violation(pair, f"watchdog {dog.pid} did not end on die")
                dog.expected_end = "kill"
                os.kill(dog.pid, signal.SIGKILL)
            elif dog.end > said + DIE_WITHIN:
                self.violation(pair, f"watchdog {dog.pid} ended {dog.end - said:.1f} s after die")

    # ----- the end

    def end_everything(self):
        """Ends by pid every process the campaign started or inherited (it is
        the subreaper of them all), with all their descendants, and waits
        until none is left. Each round stops them all before it kills any:
        a respawning pair that a watchdog failed to end, killed one at a
        time, would fork anew for ever."""
        me = os.getpid()
        for dog in (d for p in self.pairs for d in p.watchdogs if d.end is None):
            dog.expected_end = dog.expected_end or "kill"
        for _ in range(100):
            table = all_processes()
            family = descendants(table, me)
            if not family:
                break
            for number in (signal.SIGSTOP, signal.SIGKILL):
                for pid in family:
                    try:
                        os.kill(pid, number)
                    except ProcessLookupError:
                        pass
            time.sleep(0.05)
            self.handle_reaped()
        self.handle_reaped()

    def check_leftovers(self):
        names = set()
        for pair in self.pairs:
            names |= {pair.watched, pair.wdname, pair.program, *pair.bystander_names}
        left = sorted(f"{pid} {name}" for pid, (name, _, _) in all_processes().items()
                      if name in names)
        if left:
            self.violation(None, f"processes of the campaign left: {', '.join(left)}")
        for pair in self.pairs:
            lock = self.lock_file(pair)
            if os.path.exists(lock):
                self.violation(pair, f"lock file {lock} left after die")
                os.unlink(lock)

    def keep_records(self):
        """The records of the watchdogs of each pair with a violation, each
        line dated in seconds since the campaign's start, as its log is."""
        troubled = {pair for _, pair, _ in self.violations if pair is not None}
        for pair in self.pairs:
            if pair.index not in troubled:
                continue
            lines = []
            for dog in pair.watchdogs:
                try:
                    with open(dog.record) as record:
                        for line in record:
                            moment, _, rest = line.strip().partition(" ")
                            lines.append((record_seconds(moment) - self.t0, dog.pid, rest))
                except (OSError, TypeError):
                    pass
            self.records[pair.index] = sorted(lines)

    def clean_up(self):
        self.end_everything()
        errors = {}
        for pair in self.pairs:
            for dog in pair.watchdogs:
                try:
                    with open(dog.err) as err:
                        for line in err:
                            # "hh:mm:ss: " from the framework's log
                            text = line.strip().replace(pair.watched, "<name>")
                            text = text.replace(pair.program, "<file>")
                            text = re.sub(r"^\d\d:\d\d:\d\d: ", "", text)
                            text = text.replace(self.dir, "<dir>")
                            errors[text] = errors.get(text, 0) + 1
                except OSError:
                    pass
        self.keep_records()
        shutil.rmtree(self.dir, ignore_errors=True)
        if os.path.exists(self.dir):
            self.violation(None, f"temporary directory {self.dir} left")
        return errors


# ---------------------------------------------------------------- report

def record_seconds(moment):
    """Epoch seconds of a record's time stamp (2026-12-17T08:01:02.345Z)."""
    try:
        whole, _, fraction = moment.rstrip("Z").partition(".")
        stamp = calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S"))
        return stamp + float("0." + (fraction or "0"))
    except ValueError:
        return float("nan")


def spread(values, unit="s", digits=1):
    if not values:
        return "-"
    values = sorted(values)
    return (f"{values[0]:.{digits}f} / {statistics.median(values):.{digits}f} / "
            f"{values[-1]:.{digits}f} {unit}")


def fault_table(campaign):
    lines = ["| fault | injected | answered | min / median / max | bound | violations |",
             "|---|---:|---:|---|---|---:|"]
    for kind, bound in FAULT_ROWS:
        faults = [f for f in campaign.faults if f.kind == kind]
        if kind == "control file made sparse":
            values = [f.measure for f in faults if isinstance(f.measure, float)]
            shown = spread(values, "reads", 2)
        else:
            shown = spread([f.latency for f in faults if f.latency is not None and not f.shifted])
        violations = sum(len(f.violations) for f in faults)
        answered = str(sum(f.answered for f in faults))
        if kind == "control file made sparse":
            # Emptied by a restart, or its watchdog or program replaced,
            # before its twenty seconds were over: nothing to measure.
            unmeasured = sum(1 for f in faults if f.done and f.measure is None and not f.violations)
            answered += f" (+{unmeasured} cut short)" if unmeasured else ""
        lines.append(f"| {kind} | {len(faults)} | {answered} | {shown} "
                     f"| {bound} | {violations} |")
    later = [f for f in campaign.faults if f.shifted]
    lines.append(f"| of these, answered by a watchdog started after the fault | {len(later)} "
                 f"| {sum(f.answered for f in later)} "
                 f"| {spread([f.latency for f in later])} "
                 f"| from its start, by the same rules | {sum(len(f.violations) for f in later)} |")
    attributed = sum(len(f.violations) for f in campaign.faults)
    lines.append(f"| relaunch without a fault | | | | never | {campaign.spurious} |")
    bystanders = sum(1 for _, pair, text in campaign.violations if "bystander" in text)
    lines.append(f"| bystanders ({campaign.bystander_count}) | | | | never signalled "
                 f"| {bystanders} |")
    other = len(campaign.violations) - attributed - campaign.spurious - bystanders
    lines.append(f"| watchdogs' resources, die, leftovers | | | | | {other} |")
    return lines


def rss_change(dog):
    """(after the first minute, at the end, judged) in KiB, None when the
    watchdog did not outlive its first minute. Each lookup builds a table of
    every process, and the allocator keeps or returns its pages as the
    tables grow or shrink, so VmRSS follows the machine's process count,
    including the count before the first minute's sample: when that count
    moved by more than 200 processes (some 100 KiB of table) in the
    watchdog's life, the comparison says nothing of a leak and is not
    judged."""
    minute = [s for s in dog.samples if s[0] >= dog.start + 60]
    if len(minute) < 2:
        return None
    counts = [s[5] for s in dog.samples]
    return minute[0][3], minute[-1][3], max(counts) - min(counts) <= 200


def measures(campaign, dog):
    """(CPU per cycle, per cycle / table read over the same span) of a
    watchdog from 10 s after its start, (None, None) when that span is
    shorter than CPU_SPAN. A cycle is one table read and a sleep, but a
    restart reads the table several times between two sleeps (the cycle
    that starts it, a read before each kill, and the next cycle follows
    without a sleep): over a span of a few cycles, one or two restarts
    outweigh everything else, while creep shows only over the long run."""
    settled = [s for s in dog.samples if s[0] >= dog.start + 10]
    if len(settled) < 2 or settled[-1][0] - settled[0][0] < CPU_SPAN:
        return None, None
    cost = cpu_per_cycle(settled[0], settled[-1])
    read = read_cost(settled[0], settled[-1])
    return cost, (cost / read if cost is not None and read else None)


def resource_table(campaign):
    """Per pair, over every watchdog process it had: CPU per cycle against a
    table read, VmRSS after the first minute and at the end, descriptors."""
    lines = ["| pair | watchdogs | CPU per cycle: median (max) | / table read: median (max) "
             "| VmRSS after 1 min → end (largest change) | descriptors |",
             "|---:|---:|---|---|---|---|"]
    for pair in campaign.pairs:
        costs, ratios, rss, fds = [], [], [], set()
        for dog in pair.watchdogs:
            fds |= {s[4] for s in dog.samples if s[4] is not None}
            cost, ratio = measures(campaign, dog)
            costs += [cost] if cost is not None else []
            ratios += [ratio] if ratio is not None else []
            change = rss_change(dog)
            rss += [change] if change is not None else []
        cost_text = (f"{statistics.median(costs) * 1e3:.2f} ms ({max(costs) * 1e3:.2f} ms)"
                     if costs else "-")
        ratio_text = f"{statistics.median(ratios):.2f} ({max(ratios):.2f})" if ratios else "-"
        if rss:
            worst = max(rss, key=lambda r: (r[2], abs(r[1] - r[0])))
            rss_text = (f"{worst[0] / 1024:.2f} → {worst[1] / 1024:.2f} MiB "
                        f"({worst[1] - worst[0]:+d} KiB{'' if worst[2] else ', not judged'})")
        else:
            rss_text = "-"
        fd_text = " / ".join(str(n) for n in sorted(fds)) or "-"
        lines.append(f"| {pair.index} | {len(pair.watchdogs)} ({len(costs)} judged) "
                     f"| {cost_text} | {ratio_text} "
                     f"| {rss_text} | {fd_text} |")
    read = campaign.read_cost()
    lines.append("")
    lines.append(f"A table read beside them (the fixture's reader, once a second): "
                 f"{read * 1e3:.2f} ms of CPU a read, on average over the run." if read
                 else "No table read was measured.")
    return lines


def sparse_note(pair, dog):
    """How long the sparse control file was in place in a watchdog's life."""
    end = dog.end or time.time()
    inside = sum(max(0.0, min(end, until or end) - max(dog.start, since))
                 for since, until in pair.sparse)
    if inside <= 0:
        return ""
    return f" (the sparse control file was in place {inside:.0f} s of its {end - dog.start:.0f} s)"


def check_resources(campaign):
    for pair in campaign.pairs:
        for dog in pair.watchdogs:
            counts = [s[4] for s in dog.samples if s[4] is not None]
            if len(set(counts)) > 1:
                campaign.violation(pair, f"watchdog {dog.pid}: descriptors at rest went from "
                                         f"{counts[0]} to {sorted(set(counts) - {counts[0]})}; "
                                         f"last seen {dog.descriptors}")
            cost, ratio = measures(campaign, dog)
            if ratio is not None and ratio > CPU_PER_CYCLE_LIMIT:
                campaign.violation(pair, f"watchdog {dog.pid}: {cost * 1e3:.2f} ms per cycle, "
                                         f"{ratio:.2f} table reads{sparse_note(pair, dog)}")
            change = rss_change(dog)
            if change is not None and change[2] and abs(change[1] - change[0]) > RSS_CREEP_KIB:
                campaign.violation(pair, f"watchdog {dog.pid}: VmRSS {change[0]} KiB after "
                                         f"its first minute, {change[1]} KiB at its end"
                                         f"{sparse_note(pair, dog)}")


def machine():
    cpu = "?"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/loadavg") as load:
        loadavg = " ".join(load.read().split()[:3])
    return (f"{cpu}, {os.cpu_count()} cores, Linux {os.uname().release}; "
            f"load {loadavg} at the start")


def report(campaign, args, seed, errors, started):
    passed = sum(1 for f in campaign.faults if f.answered and not f.violations)
    failed = len(campaign.violations)
    print()
    counts = campaign.process_counts or [0]
    print(f"Seed {seed}; {args.pairs} pairs for {args.minutes:g} minutes; "
          f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started))}; {campaign.machine}; "
          f"{min(counts)} to {max(counts)} processes on the machine")
    print()
    print("\n".join(fault_table(campaign)))
    print()
    print("\n".join(resource_table(campaign)))
    if errors:
        print()
        print("The watchdogs' standard error (lines, with the time stamp taken off):")
        for text, count in sorted(errors.items(), key=lambda item: -item[1])[:10]:
            print(f"  {count:5d} x {text}")
    if campaign.violations:
        print()
        print("Violations:")
        for when, pair, text in campaign.violations:
            where = f"pair {pair}" if pair is not None else "campaign"
            print(f"  {when:7.1f} s  {where}: {text}")
    for pair, lines in sorted(campaign.records.items()):
        print()
        print(f"The record of pair {pair}'s watchdogs (s since the start, watchdog, event):")
        for when, pid, text in lines[-60:]:
            print(f"  {when:7.1f} {pid} {text}")
    print()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wdog", required=True, help="the watchdog binary")
    parser.add_argument("--fixture", required=True, help="the built soak_fixture")
    parser.add_argument("--minutes", type=float, default=3.0)
    parser.add_argument("--pairs", type=int, default=4)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    args.wdog = os.path.realpath(args.wdog)
    args.fixture = os.path.realpath(args.fixture)
    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(4), "big")
    print(f"soak: seed {seed}, {args.pairs} pairs, {args.minutes:g} minutes, wdog {args.wdog}",
          flush=True)

    # Every process the campaign starts, and every orphan of theirs, ends up
    # as its child: crowds of a crashed program are reaped here at once, and
    # the end can find and end all of them by pid.
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_child_subreaper = 36
    libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0)

    campaign = Campaign(args)
    campaign.machine = machine()
    started = time.time()
    stop = {"signal": None}

    def on_signal(number, _frame):
        stop["signal"] = number
        raise KeyboardInterrupt

    # Installed even where the caller ignores them (a background job of a
    # script ignores SIGINT): an interrupted campaign still ends all it
    # started.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)
    errors = {}
    status = 1
    try:
        campaign.set_up(seed)
        campaign.run()
        campaign.end_everything()
        campaign.check_leftovers()
        check_resources(campaign)
    except KeyboardInterrupt:
        print("soak: interrupted; ending everything it started", file=sys.stderr)
        status = 130
    finally:
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        errors = campaign.clean_up()
        for pair in campaign.pairs:
            lock = campaign.lock_file(pair)
            if os.path.exists(lock) and status == 130:
                os.unlink(lock)
    if status == 130:
        return status
    return report(campaign, args, seed, errors, started)


if __name__ == "__main__":
    sys.exit(main())
