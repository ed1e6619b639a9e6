// Runs several watchdogs over the single-instance lock (see watchdogs.h),
// one seed after another on every core, and checks the rules after every
// step. Prints one summary line last:
//   simulated <N> hours: <S> starts, <D> dies, <C> clean-ups, <T> stops,
//   <K> kills, <O> take-overs, <R> retakes, <V> violations, <F> failed self-checks
// and, for each violation, its seed and the events before it.
//
//   lock_simulation [--hours N] [--hours-per-seed H] [--base B] [--threads T]
//                   [--stop-at-first]
//   WDOG_SIM_SEED=S lock_simulation    replays seed S alone
//   WDOG_SIM_TRACE=1                   and prints every event as it comes
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/sim/seeds.h"
#include "tests/sim/watchdogs.h"

namespace {

constexpr std::int64_t kHourMs = 3'600'000;

struct Options {
    std::int64_t hours = 24;
    sim::SeedRun seeds{1};
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int at = 1; at < argc; ++at) {
        const std::string arg = argv[at];
        if (arg == "--hours" && at + 1 < argc) {
            options.hours = std::strtoll(argv[++at], nullptr, 10);
        } else if (!sim::TakeSeedOption(argc, argv, at, options.seeds)) {
            std::fprintf(stderr,
                         "usage: %s [--hours N] [--hours-per-seed H] [--base B] [--threads T] "
                         "[--stop-at-first]\n",
                         argv[0]);
            return false;
        }
    }
    return sim::FinishSeedRun(options.seeds) && options.hours > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return 2;
    }
    const sim::SeedRun& run = options.seeds;
    const std::int64_t seeds = (options.hours + run.hoursPerSeed - 1) / run.hoursPerSeed;
    const std::vector<sim::WatchdogsResult> results = sim::RunSeeds<sim::WatchdogsResult>(
        run, seeds,
        [&](std::uint64_t seed, bool trace) {
            return sim::RunWatchdogs(seed, run.hoursPerSeed, trace);
        },
        [](const sim::WatchdogsResult& result) {
            return result.violations > 0 || result.selfChecks > 0;
        });

    sim::WatchdogsResult total;
    std::int64_t firstFoundAfterMs = -1;
    for (const sim::WatchdogsResult& result : results) {
        total.simulatedMs += result.simulatedMs;
        total.starts += result.starts;
        total.dies += result.dies;
        total.cleanUps += result.cleanUps;
        total.stops += result.stops;
        total.kills += result.kills;
        total.takeOvers += result.takeOvers;
        total.retakes += result.retakes;
        total.violations += result.violations > 0 ? 1 : 0;
        total.selfChecks += result.selfChecks;
        if (!result.violation.empty()) {
            std::printf("violation: seed %" PRIu64 " after %.3f s: %s", result.seed,
                        static_cast<double>(result.violationAfterMs) / 1000.0,
                        result.violation.c_str());
            if (firstFoundAfterMs < 0) {
                firstFoundAfterMs =
                    total.simulatedMs - result.simulatedMs + result.violationAfterMs;
                std::printf("first violation after %.2f simulated hours\n",
                            static_cast<double>(firstFoundAfterMs) / kHourMs);
            }
        }
    }
    std::printf("simulated %" PRId64 " hours: %" PRId64 " starts, %" PRId64 " dies, %" PRId64
                " clean-ups, %" PRId64 " stops, %" PRId64 " kills, %" PRId64 " take-overs, %" PRId64
                " retakes, %" PRId64 " violations, %" PRId64 " failed self-checks\n",
                total.simulatedMs / kHourMs, total.starts, total.dies, total.cleanUps, total.stops,
                total.kills, total.takeOvers, total.retakes, total.violations, total.selfChecks);
    return total.violations == 0 && total.selfChecks == 0 ? 0 : 1;
}
