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
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/supervision.h"
#include "tests/sim/invariants.h"
#include "tests/sim/machine.h"
#include "tests/sim/world.h"

namespace {

constexpr std::int64_t kHourMs = 3'600'000;

struct Options {
    std::int64_t days = 365;
    std::int64_t hoursPerSeed = 24;
    std::uint64_t base = 0;
    bool baseGiven = false;
    int threads = 2;
    bool stopAtFirst = false;
    bool replay = false;
    unsigned rules = sim::kDefaultRules;
    std::uint64_t replaySeed = 0;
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
        const std::string arg = argv[at];
        const bool hasValue = at + 1 < argc;
        if (arg == "--days" && hasValue) {
            options.days = std::strtoll(argv[++at], nullptr, 10);
        } else if (arg == "--hours-per-seed" && hasValue) {
            options.hoursPerSeed = std::strtoll(argv[++at], nullptr, 10);
        } else if (arg == "--base" && hasValue) {
            options.base = std::strtoull(argv[++at], nullptr, 10);
            options.baseGiven = true;
        } else if (arg == "--threads" && hasValue) {
            options.threads = std::atoi(argv[++at]);
        } else if (arg == "--stop-at-first") {
            options.stopAtFirst = true;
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
    if (const char* seed = std::getenv("WDOG_SIM_SEED"); seed != nullptr && *seed != '\0') {
        options.replay = true;
        options.replaySeed = std::strtoull(seed, nullptr, 10);
    }
    if (!options.baseGiven) {
        // A fresh part of the seed space each run; each failing seed is
        // printed, and replays alone.
        options.base = static_cast<std::uint64_t>(std::time(nullptr)) * 100'000;
    }
    return options.days > 0 && options.hoursPerSeed > 0 && options.threads > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return 2;
    }
    std::vector<SeedResult> results;
    if (options.replay) {
        results.push_back(RunSeed(options.replaySeed, options.hoursPerSeed, options.rules,
                                  std::getenv("WDOG_SIM_TRACE") != nullptr));
    } else {
        const std::int64_t seeds =
            (options.days * 24 + options.hoursPerSeed - 1) / options.hoursPerSeed;
        std::printf("seeds %" PRIu64 " to %" PRIu64 ", %" PRId64 " h each, %d threads\n",
                    options.base, options.base + static_cast<std::uint64_t>(seeds) - 1,
                    options.hoursPerSeed, options.threads);
        std::fflush(stdout);
        results.resize(static_cast<std::size_t>(seeds));
        std::atomic<std::int64_t> next{0};
        std::atomic<bool> failed{false};
        auto work = [&] {
            for (;;) {
                const std::int64_t index = next++;
                if (index >= seeds || (options.stopAtFirst && failed)) {
                    return;
                }
                SeedResult& result = results[static_cast<std::size_t>(index)];
                result = RunSeed(options.base + static_cast<std::uint64_t>(index),
                                 options.hoursPerSeed, options.rules, false);
                if (result.counts.violations > 0 || result.counts.selfChecks > 0) {
                    failed = true;
                }
            }
        };
        std::vector<std::thread> threads;
        for (int thread = 0; thread < options.threads; ++thread) {
            threads.emplace_back(work);
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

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
