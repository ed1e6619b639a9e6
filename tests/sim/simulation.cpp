// Runs the product's supervision loop, lookup and kill against simulated
// machines, one seed after another on every core, and checks the rules after
// every step. Prints one summary line last:
//   simulated <N> days: <R> restarts, <K> kills, <L> launches, <V> violations,
//   <S> failed self-checks, <G> second generations
// and, for each violation, its seed and the events before it. A failed
// self-check is the model contradicting itself, not a fault of the product.
//
//   simulation [--days N] [--hours-per-seed H] [--base B] [--threads T]
//              [--stop-at-first] [--rule NAME]... [--no-rule NAME]... [--all-rules]
//
// --rule checks a rule that is not checked by default, because the product
// does not keep it yet (see Rule in invariants.h), and turns on the parts of
// the model it needs; --no-rule drops one of the default rules (see
// kDefaultRules), for a product that does not keep it; --all-rules checks
// every one.
//   WDOG_SIM_SEED=S simulation        replays seed S alone, for the same hours
//   WDOG_SIM_TRACE=1                  and prints every event as it comes
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/supervision.h"
#include "tests/sim/invariants.h"
#include "tests/sim/machine.h"
#include "tests/sim/seeds.h"
#include "tests/sim/world.h"

namespace {

constexpr std::int64_t kHourMs = 3'600'000;

struct Options {
    std::int64_t days = 365;
    unsigned rules = sim::kDefaultRules;
    sim::SeedRun seeds{24};
};

struct SeedResult {
    std::uint64_t seed = 0;
    std::int64_t simulatedMs = 0;
    sim::Counts counts;
    std::string violation;  // the first, with the events before it
    std::int64_t violationAfterMs = 0;
};

// One machine, supervised from its start to endMs by one watchdog after
// another: each leaves on "die" or to a newer watchdog, and the program
// starts the next one a little later, as a real program would.
SeedResult RunSeed(std::uint64_t seed, std::int64_t hours, unsigned rules, bool trace)
{
    sim::Invariants invariants(rules);
    sim::Features features;
    features.unemptiableFiles = invariants.Checks(sim::kObeyedOnce);
    features.lateStartersOutlive = invariants.Checks(sim::kOneGenerationAlways);
    features.stopsInFirstCycle = invariants.Checks(sim::kFirstLookOneInstant);
    features.reuseWithinKill = invariants.Checks(sim::kReusedPidKilled);
    features.silentFiles = invariants.Checks(sim::kSilentFile);
    sim::Machine machine(seed, invariants, features);
    if (trace) {
        machine.Trace();
    }
    sim::SimProcesses processes(machine, invariants);
    sim::StatDirectory statDirectory;
    const std::int64_t startMs = machine.NowMs();
    const std::int64_t endMs = startMs + hours * kHourMs;
    while (machine.NowMs() < endMs && !invariants.Failed()) {
        sim::SimWorld world(machine, processes, invariants, statDirectory, endMs);
        machine.WatchdogStarts();
        // As the live world, the watchdog adopts the orphans of what it
        // launched from its start on.
        machine.BecomeSubreaper();
        invariants.WatchdogStarts();
        std::int64_t lastBeat = machine.NowMs();
        std::int64_t lastSeen = lastBeat;
        Supervise(world, Sightings{lastBeat, lastSeen}, world.stopRequested);
        invariants.WatchdogEnds(world.stopRequested);
        machine.WatchdogEnds();
        if (!invariants.Failed()) {
            machine.AdvanceTo(machine.NowMs() + machine.Random().Between(200, 30'000));
        }
    }
    SeedResult result;
    result.seed = seed;
    result.simulatedMs = machine.NowMs() - startMs;
    result.counts = invariants.Totals();
    if (invariants.Failed()) {
        result.violationAfterMs = invariants.FirstViolationMs() - startMs;
        char head[200];
        std::snprintf(head, sizeof head, "violation: seed %" PRIu64 " after %.3f s: ", seed,
                      static_cast<double>(result.violationAfterMs) / 1000.0);
        result.violation =
            head + invariants.FirstViolation() + "\nlast events:\n" + machine.LastRecords(40);
    }
    return result;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int at = 1; at < argc; ++at) {
        if (sim::TakeSeedOption(argc, argv, at, options.seeds)) {
            continue;
        }
        const std::string arg = argv[at];
        const bool hasValue = at + 1 < argc;
        if (arg == "--days" && hasValue) {
            options.days = std::strtoll(argv[++at], nullptr, 10);
        } else if (arg == "--all-rules") {
            for (const sim::RuleName& rule : sim::kRuleNames) {
                options.rules |= rule.rule;
            }
        } else if ((arg == "--rule" || arg == "--no-rule") && hasValue) {
            const std::string name = argv[++at];
            bool known = false;
            for (const sim::RuleName& rule : sim::kRuleNames) {
                if (name == rule.name) {
                    options.rules = arg == "--rule"
                                        ? options.rules | rule.rule
                                        : options.rules & ~static_cast<unsigned>(rule.rule);
                    known = true;
                }
            }
            if (!known) {
                std::fprintf(stderr, "%s: no rule %s\n", argv[0], name.c_str());
                return false;
            }
        } else {
            std::fprintf(stderr,
                         "usage: %s [--days N] [--hours-per-seed H] [--base B] "
                         "[--threads T] [--stop-at-first] [--rule NAME]... [--no-rule NAME]... "
                         "[--all-rules]\n",
                         argv[0]);
            return false;
        }
    }
    return sim::FinishSeedRun(options.seeds) && options.days > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return 2;
    }
    const sim::SeedRun& run = options.seeds;
    const std::int64_t seeds = (options.days * 24 + run.hoursPerSeed - 1) / run.hoursPerSeed;
    const std::vector<SeedResult> results = sim::RunSeeds<SeedResult>(
        run, seeds,
        [&](std::uint64_t seed, bool trace) {
            return RunSeed(seed, run.hoursPerSeed, options.rules, trace);
        },
        [](const SeedResult& result) {
            return result.counts.violations > 0 || result.counts.selfChecks > 0;
        });

    sim::Counts total;
    std::int64_t simulatedMs = 0;
    std::int64_t firstFoundAfterMs = -1;
    for (const SeedResult& result : results) {
        simulatedMs += result.simulatedMs;
        total.restarts += result.counts.restarts;
        total.kills += result.counts.kills;
        total.launches += result.counts.launches;
        total.violations += result.counts.violations;
        total.selfChecks += result.counts.selfChecks;
        total.secondGenerations += result.counts.secondGenerations;
        if (!result.violation.empty()) {
            std::printf("%s", result.violation.c_str());
            if (firstFoundAfterMs < 0) {
                firstFoundAfterMs = simulatedMs - result.simulatedMs + result.violationAfterMs;
                std::printf("first violation after %.3f simulated days (%.1f h)\n",
                            static_cast<double>(firstFoundAfterMs) / (24.0 * kHourMs),
                            static_cast<double>(firstFoundAfterMs) / kHourMs);
            }
        }
    }
    std::printf("simulated %" PRId64 " days: %" PRId64 " restarts, %" PRId64 " kills, %" PRId64
                " launches, %" PRId64 " violations, %" PRId64 " failed self-checks, %" PRId64
                " second generations\n",
                simulatedMs / (24 * kHourMs), total.restarts, total.kills, total.launches,
                total.violations, total.selfChecks, total.secondGenerations);
    return total.violations == 0 && total.selfChecks == 0 ? 0 : 1;
}
