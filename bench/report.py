#!/usr/bin/env python3
"""Turns one run of scripts/bench into a table with ratios and target verdicts.

    report.py <work-dir> <markdown-out>

<work-dir> holds machine.txt, gb-{own,crowd}.json (Google Benchmark) and
wd-{own,crowd,huge}.txt (the live watchdog, with the table reads, cycles,
comm floors and cycle floors made in turns beside it, and a process that only
sleeps; huge: at the machine's own process count, over a 1 GiB sparse control
file). The table goes to standard output
as text and to <markdown-out> as Markdown.
"""
import json
import sys
from pathlib import Path

ROUNDS = ("own", "crowd")
UNIT_TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def read_pairs(path):
    pairs = {}
    for line in Path(path).read_text().splitlines():
        key, _, value = line.partition("=")
        pairs[key] = value
    return pairs


def read_benchmarks(path):
    """{run name: {aggregate: {"real", "cpu" (ms), counters...}}}."""
    runs = {}
    for entry in json.loads(Path(path).read_text())["benchmarks"]:
        if entry.get("run_type") != "aggregate":
            continue
        name = entry["run_name"].replace("/real_time", "")
        scale = 1.0 if entry["aggregate_unit"] == "percentage" else UNIT_TO_MS[entry["time_unit"]]
        values = {"real": entry["real_time"] * scale, "cpu": entry["cpu_time"] * scale}
        for counter in ("processes", "found", "child_cpu_ms", "huge_over_empty", "cycle_ms",
                        "floor_ms", "cycle_over_floor", "cycle_floor_ms",
                        "cycle_floor_over_floor", "cycle_over_cycle_floor"):
            if counter in entry:
                values[counter] = entry[counter]
        runs.setdefault(name, {})[entry["aggregate_name"]] = values
    return runs


def verdict(ratio, limit):
    return "met" if ratio <= limit else "MISSED"


class Round:
    """One round's benchmarks, and a live watchdog run whose cycle is the
    named benchmark plus a one-second sleep."""

    def __init__(self, work, label, live=None, cycle="cycle_work"):
        self.bench = read_benchmarks(work / f"gb-{label}.json")
        self.watchdog = read_pairs(work / f"wd-{live or label}.txt")
        self.cycle = cycle

    def median(self, name, kind):
        return self.bench[name]["median"][kind]

    def spread(self, name, kind):
        return self.bench[name]["cv"][kind] * 100.0

    def timed(self, name, kind):
        """'<median> ms ±<cv>%'."""
        return f"{fmt_ms(self.median(name, kind))} ±{self.spread(name, kind):.0f}%"

    def ratio(self, top, bottom, kind):
        return self.median(top, kind) / self.median(bottom, kind)

    def cycles(self):
        # One cycle is a one-second sleep plus the cycle's work.
        period = 1.0 + self.median(self.cycle, "real") / 1e3
        return float(self.watchdog["wall"]) / period

    def cycle_cpu_ms(self):
        """In-situ CPU per cycle: scheduler nanoseconds, else utime+stime."""
        nanoseconds = int(self.watchdog["ns"])
        if nanoseconds > 0:
            return nanoseconds / 1e6 / self.cycles()
        return self.cycle_ticks_ms()

    def sleeper_ms(self):
        """CPU per second of a process that only sleeps a second at a time."""
        return int(self.watchdog["sleeper_ns"]) / 1e6 / float(self.watchdog["wall"])

    def paced_read_ms(self):
        return int(self.watchdog["paced_cpu_ns"]) / 1e6 / int(self.watchdog["paced_reads"])

    def paced_cycle_ms(self):
        return int(self.watchdog["paced_cycle_cpu_ns"]) / 1e6 / int(self.watchdog["paced_cycles"])

    def paced_floor_ms(self):
        return int(self.watchdog["paced_floor_cpu_ns"]) / 1e6 / int(self.watchdog["paced_floors"])

    def paced_cycle_floor_ms(self):
        return (int(self.watchdog["paced_cycle_floor_cpu_ns"]) / 1e6 /
                int(self.watchdog["paced_cycle_floors"]))

    def cycle_ticks_ms(self):
        ticks = int(self.watchdog["ticks"]) / int(self.watchdog["clk_tck"])
        return ticks * 1e3 / self.cycles()


def fmt_ms(value):
    if value >= 10:
        return f"{value:.1f} ms"
    if value >= 1:
        return f"{value:.2f} ms"
    return f"{value * 1e3:.0f} µs"


def mib(kib):
    return int(kib) / 1024


def build_rows(own, crowd, huge, extra):
    both = (own, crowd)
    rows = []

    def add(what, cells, target=""):
        rows.append([what, *cells, target])

    def ratio_cells(top, bottom, kind, limit, rounds=both):
        cells = []
        for current in both:
            value = current.ratio(top, bottom, kind)
            cells.append(f"{value:.2f} {verdict(value, limit)}" if current in rounds else f"{value:.2f}")
        return cells

    add("table read: ReadProcessTable (CPU)", [r.timed("table_read", "cpu") for r in both])
    add("floor: open+read+close every stat (CPU)",
        [r.timed("floor_open_read_close", "cpu") for r in both])
    add("**table read / floor**", ratio_cells("table_read", "floor_open_read_close", "cpu", 1.5),
        "≤ 1.5")
    add("cycle's work: Now+ControlFileTimes+FindWatched+ControlFileFirstLine (CPU)",
        [r.timed("cycle_work", "cpu") for r in both])
    add("**cycle's work / table read**", ratio_cells("cycle_work", "table_read", "cpu", 1.2),
        "≤ 1.2")
    add("comm floor: openat+read+close of every <pid>/comm, in turns with the cycle's work (CPU)",
        [fmt_ms(r.median("cycle_work_over_comm_floor", "floor_ms")) for r in both])
    add("cycle's work, in turns with the comm floor (CPU)",
        [fmt_ms(r.median("cycle_work_over_comm_floor", "cycle_ms")) for r in both])
    cells = []
    for current in both:
        value = current.median("cycle_work_over_comm_floor", "cycle_over_floor")
        spread = current.spread("cycle_work_over_comm_floor", "cycle_over_floor")
        text = f"{value:.2f} ±{spread:.0f}%"
        cells.append(f"{text} {verdict(value, 1.25)}" if current is crowd else text)
    add("**cycle's work / comm floor (taken in turns)**", cells, f"≤ 1.25 with +{extra}")
    cold = "cold_cycle_over_floors"
    add("caches emptied before each call, in turns: comm floor; cycle floor; cycle's work (CPU)",
        [f"{fmt_ms(r.median(cold, 'floor_ms'))}; {fmt_ms(r.median(cold, 'cycle_floor_ms'))}; "
         f"{fmt_ms(r.median(cold, 'cycle_ms'))}" for r in both])
    for counter, label in (("cycle_floor_over_floor", "cycle floor / comm floor"),
                           ("cycle_over_cycle_floor", "cycle's work / cycle floor"),
                           ("cycle_over_floor", "cycle's work / comm floor")):
        add(f"cold: {label}",
            [f"{r.median(cold, counter):.2f} ±{r.spread(cold, counter):.1f}%" for r in both])
    add("cycle's work over a 1 GiB sparse control file (CPU)",
        [r.timed("cycle_work_huge_control", "cpu") for r in both])
    add("cycle's work: 1 GiB sparse / empty control file (separate benchmarks)",
        ratio_cells("cycle_work_huge_control", "cycle_work", "cpu", 1e9, ()))
    paired = [r.median("cycle_work_huge_over_empty", "huge_over_empty") for r in both]
    add("**cycle's work: 1 GiB sparse / empty control file (taken in turns)**",
        [f"{value:.2f} {verdict(value, 1.1)}" for value in paired], "≤ 1.1")
    add("live watchdog: CPU per cycle (schedstat; utime+stime)",
        [f"{fmt_ms(r.cycle_cpu_ms())}; {fmt_ms(r.cycle_ticks_ms())}" for r in both])
    add("lookups (the table read of a cycle) 1 s apart beside it: CPU per read",
        [fmt_ms(r.paced_read_ms()) for r in both])
    cells = []
    for current in both:
        value = current.cycle_cpu_ms() / current.paced_read_ms()
        cells.append(f"{value:.2f} {verdict(value, 1.2)}")
    add("**live cycle CPU / paced lookup**", cells, "≤ 1.2")
    add("in turns beside it, each after a 1 s sleep: cycle's work; comm floor (CPU)",
        [f"{fmt_ms(r.paced_cycle_ms())}; {fmt_ms(r.paced_floor_ms())}" for r in both])
    cells = []
    for current in both:
        value = current.paced_cycle_ms() / current.paced_floor_ms()
        cells.append(f"{value:.2f} {verdict(value, 1.1)}" if current is own else f"{value:.2f}")
    add("**paced cycle's work / paced comm floor**", cells, "≤ 1.1, own")
    add("cycle floor (the comm floor and what a cycle cannot do without), in the same turns (CPU)",
        [fmt_ms(r.paced_cycle_floor_ms()) for r in both])
    add("paced cycle floor / paced comm floor",
        [f"{r.paced_cycle_floor_ms() / r.paced_floor_ms():.2f}" for r in both])
    add("paced cycle's work / paced cycle floor",
        [f"{r.paced_cycle_ms() / r.paced_cycle_floor_ms():.2f}" for r in both])
    add("paced lookup / paced comm floor",
        [f"{r.paced_read_ms() / r.paced_floor_ms():.2f}" for r in both])
    add("live cycle CPU / paced comm floor",
        [f"{r.cycle_cpu_ms() / r.paced_floor_ms():.2f}" for r in both])
    add("beside it, a process that only sleeps a second at a time: CPU per second (schedstat)",
        [fmt_ms(r.sleeper_ms()) for r in both])
    add("live cycle CPU less that sleep's / paced cycle's work",
        [f"{(r.cycle_cpu_ms() - r.sleeper_ms()) / r.paced_cycle_ms():.2f}" for r in both])
    add("`wdog ps` (wall; own CPU)",
        [f"{r.timed('cmd_wdog_ps', 'real')}; {fmt_ms(r.median('cmd_wdog_ps', 'child_cpu_ms'))}"
         for r in both])
    add("`ps -eo pid=,comm=` (wall; own CPU)",
        [f"{r.timed('cmd_ps', 'real')}; {fmt_ms(r.median('cmd_ps', 'child_cpu_ms'))}" for r in both])
    add("`pgrep -x <absent>` (wall; own CPU)",
        [f"{r.timed('cmd_pgrep', 'real')}; {fmt_ms(r.median('cmd_pgrep', 'child_cpu_ms'))}"
         for r in both])
    add("**`wdog ps` / `ps`** (wall)", ratio_cells("cmd_wdog_ps", "cmd_ps", "real", 0.5, (crowd,)),
        f"≤ 0.5 with +{extra}")
    add("`wdog ps` / `ps` (own CPU)",
        ratio_cells("cmd_wdog_ps", "cmd_ps", "child_cpu_ms", 0.5, (crowd,)))
    add("`wdog ps` / `pgrep` (wall)", ratio_cells("cmd_wdog_ps", "cmd_pgrep", "real", 1e9, ()))
    rss = [int(r.watchdog["vmrss_kib"]) / 1024 for r in both]
    anon = [int(r.watchdog["rssanon_kib"]) / 1024 for r in both]
    add("**live watchdog VmRSS**",
        [f"{rss[0]:.2f} MiB {'met' if rss[0] < 8 else 'MISSED'}", f"{rss[1]:.2f} MiB"], "< 8 MiB, own")
    add("**live watchdog RssAnon**",
        [f"{anon[0]:.2f} MiB {'met' if anon[0] < 1 else 'MISSED'}", f"{anon[1]:.2f} MiB"],
        "< 1 MiB, own")
    add("live watchdog peak RSS (VmHWM)", [f"{mib(r.watchdog['vmhwm_kib']):.2f} MiB" for r in both])
    add("live watchdog over a 1 GiB sparse control file: CPU per cycle (schedstat; utime+stime)",
        [f"{fmt_ms(huge.cycle_cpu_ms())}; {fmt_ms(huge.cycle_ticks_ms())}", ""])
    grown = mib(huge.watchdog["vmhwm_kib"]) - mib(own.watchdog["vmhwm_kib"])
    add("**live watchdog over a 1 GiB sparse control file: peak RSS (VmHWM)**",
        [f"{mib(huge.watchdog['vmhwm_kib']):.2f} MiB ({grown:+.2f}) "
         f"{'met' if grown <= 0.25 else 'MISSED'}", ""],
        "unchanged (± 0.25 MiB), own")
    return rows


def checks(own, crowd, huge):
    """Facts that make a round valid; printed, never hidden."""
    notes = []
    for label, current in (("own", own), ("+crowd", crowd)):
        found = current.median("cycle_work", "found")
        wd = current.watchdog
        notes.append(
            f"{label}: watched process found by the cycle benchmark: {'yes' if found else 'NO'}; "
            f"watchdog {wd['name']} over {float(wd['wall']):.1f} s (≈{current.cycles():.0f} cycles), "
            f"ended by {wd['ended']}, lock file left: {wd['lock_left']}, "
            f"watched process still alive: {wd['watched_alive']}")
    wd = huge.watchdog
    notes.append(
        f"1 GiB control file: watchdog {wd['name']} over {float(wd['wall']):.1f} s "
        f"(≈{huge.cycles():.0f} cycles), control file {int(wd['control_bytes']):,} bytes at the end, "
        f"ended by {wd['ended']}, lock file left: {wd['lock_left']}")
    return notes


def render_text(machine, header, rows, notes):
    widths = [max(len(str(row[i])) for row in [header, *rows]) for i in range(len(header))]
    lines = [machine, ""]
    for row in [header, *rows]:
        lines.append("  ".join(str(cell).replace("**", "").ljust(widths[i])
                               for i, cell in enumerate(row)).rstrip())
    return "\n".join(lines + [""] + notes)


def render_markdown(machine, header, rows, notes):
    lines = [machine, "", "| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines + [""] + [f"- {note}" for note in notes]) + "\n"


def main():
    work, markdown_out = Path(sys.argv[1]), Path(sys.argv[2])
    machine = read_pairs(work / "machine.txt")
    own, crowd = Round(work, "own"), Round(work, "crowd")
    huge = Round(work, "own", live="huge", cycle="cycle_work_huge_control")
    extra = f"{int(machine['crowd']):,}"
    description = (f"{machine['cpu']}, {machine['cores']} cores, {machine['kernel']}, "
                   f"{machine['memory']}; {machine['processes']} processes "
                   f"({machine['processes_crowd']} with {extra} extra idle ones); "
                   f"load {machine['load']} at start; {machine['date']}")
    header = ["measure (median ±cv of repetitions)",
              f"own ({machine['processes']} processes)",
              f"+{extra} idle ({machine['processes_crowd']})", "target"]
    rows = build_rows(own, crowd, huge, extra)
    notes = checks(own, crowd, huge)
    print(render_text(description, header, rows, notes))
    markdown_out.write_text(render_markdown(description, header, rows, notes))


if __name__ == "__main__":
    main()
