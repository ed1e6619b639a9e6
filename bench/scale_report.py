#!/usr/bin/env python3
"""Turns the scale run of scripts/bench into a table with ratios and verdicts.

    scale_report.py <work-dir> <markdown-out>

<work-dir> holds machine.txt, scale-<step>.txt for each process count in the
order they were taken (one watchdog throughout; beside it, in turns, a
cycle's work, the comm floor and a full lookup) and scale-end.txt. The table
goes to standard output as text and to <markdown-out> as Markdown.
"""
import sys
from pathlib import Path


def read_pairs(path):
    pairs = {}
    for line in Path(path).read_text().splitlines():
        key, _, value = line.partition("=")
        pairs[key] = value
    return pairs


def fmt_ms(value):
    if value >= 10:
        return f"{value:.1f} ms"
    if value >= 1:
        return f"{value:.2f} ms"
    return f"{value * 1e3:.1f} µs"


def verdict(ratio, limit):
    return "met" if ratio <= limit else "MISSED"


class Step:
    """One process count: the live watchdog's CPU and the paced turns."""

    def __init__(self, pairs):
        self.pairs = pairs
        self.extra = int(pairs["extra"])

    def per_call_ms(self, kind):
        return int(self.pairs[f"paced_{kind}_cpu_ns"]) / 1e6 / int(self.pairs[f"paced_{kind}s"])

    def cycles(self):
        # One cycle is a one-second sleep plus the cycle's work.
        return float(self.pairs["wall"]) / (1.0 + self.per_call_ms("cycle") / 1e3)

    def cycle_ms(self):
        return int(self.pairs["ns"]) / 1e6 / self.cycles()

    def sleeper_ms(self):
        return int(self.pairs["sleeper_ns"]) / 1e6 / float(self.pairs["wall"])


def mean(values):
    return sum(values) / len(values)


def main():
    work, markdown_out = Path(sys.argv[1]), Path(sys.argv[2])
    machine = read_pairs(work / "machine.txt")
    steps = []
    index = 0
    while (work / f"scale-{index}.txt").exists():
        steps.append(Step(read_pairs(work / f"scale-{index}.txt")))
        index += 1
    end = read_pairs(work / "scale-end.txt")

    own = [s for s in steps if s.extra == 0]
    base_cycle = mean([s.cycle_ms() for s in own])
    base_floor = mean([s.per_call_ms("floor") for s in own])

    rows = []

    def add(what, cells, target=""):
        rows.append([what, *cells, target])

    add("processes", [s.pairs["processes"] for s in steps])
    add("load (1, 5, 15 min) at the end", [s.pairs["load"] for s in steps])
    add("**live watchdog: CPU per cycle (schedstat)**", [fmt_ms(s.cycle_ms()) for s in steps])
    add("beside it, a process that only sleeps a second at a time: CPU per second",
        [fmt_ms(s.sleeper_ms()) for s in steps])
    add("live cycle less that sleep's", [fmt_ms(s.cycle_ms() - s.sleeper_ms()) for s in steps])
    add("in turns beside it, after a 1 s sleep: a cycle's work (CPU)",
        [fmt_ms(s.per_call_ms("cycle")) for s in steps])
    add("the same turns: comm floor (CPU)", [fmt_ms(s.per_call_ms("floor")) for s in steps])
    add("the same turns: full lookup of the watched name (CPU)",
        [fmt_ms(s.per_call_ms("read")) for s in steps])
    cells = []
    for s in steps:
        value = s.cycle_ms() / base_cycle
        cells.append(f"{value:.2f} {verdict(value, 1.3)}" if s.extra == 5000 else f"{value:.2f}")
    add("**live cycle / live cycle at +0 (mean of the +0 counts)**", cells, "≤ 1.3 at +5,000")
    cells = []
    for s in steps:
        value = s.cycle_ms() / s.per_call_ms("floor")
        cells.append(f"{value:.3f} {verdict(value, 0.2)}" if s.extra == 0 else f"{value:.4f}")
    add("**live cycle / comm floor at the same count**", cells, "≤ 0.2 at +0")
    add("live cycle less the sleep's / comm floor",
        [f"{(s.cycle_ms() - s.sleeper_ms()) / s.per_call_ms('floor'):.4f}" for s in steps])
    add("paced cycle's work / comm floor",
        [f"{s.per_call_ms('cycle') / s.per_call_ms('floor'):.4f}" for s in steps])

    description = (f"{machine['cpu']}, {machine['cores']} cores, {machine['kernel']}, "
                   f"{machine['memory']}; load {machine['load']} at start; {machine['date']}")
    header = ["measure (one watchdog throughout)", *[f"+{s.extra:,}" for s in steps], "target"]
    notes = [
        f"watchdog {steps[0].pairs['name']}: {sum(float(s.pairs['wall']) for s in steps):.0f} s "
        f"measured over {len(steps)} counts, ended by {end['ended']}, lock file left: "
        f"{end['lock_left']}, bytes on its standard error (a restart would write some): "
        f"{end['stderr_bytes']}, watched process alive at every count: "
        f"{'yes' if all(s.pairs['watched_alive'] == 'yes' for s in steps) else 'NO'}",
        *[f"at +0 (count {index + 1}, {s.pairs['processes']} processes): cycle "
          f"{fmt_ms(s.cycle_ms())} / comm floor {fmt_ms(s.per_call_ms('floor'))} = "
          f"{s.cycle_ms() / s.per_call_ms('floor'):.3f} "
          f"{verdict(s.cycle_ms() / s.per_call_ms('floor'), 0.2)} (≤ 0.2)"
          for index, s in enumerate(steps) if s.extra == 0],
        f"cycle(+0), the mean of the +0 counts, {fmt_ms(base_cycle)}; comm floor the same way "
        f"{fmt_ms(base_floor)}",
    ]
    widths = [max(len(str(row[i])) for row in [header, *rows]) for i in range(len(header))]
    text = [description, ""]
    for row in [header, *rows]:
        text.append("  ".join(str(cell).replace("**", "").ljust(widths[i])
                              for i, cell in enumerate(row)).rstrip())
    print("\n".join(text + [""] + notes))
    markdown = [description, "", "| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    markdown += ["| " + " | ".join(row) + " |" for row in rows]
    markdown_out.write_text("\n".join(markdown + [""] + [f"- {n}" for n in notes]) + "\n")


if __name__ == "__main__":
    main()
