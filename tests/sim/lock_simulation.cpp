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
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/watchdogs.h"

namespace {

constexpr std::int64_t kHourMs = 3'600'000;

struct Options {
    std::int64_t hours = 24;
    std::int64_t hoursPerSeed = 1;
    std::uint64_t base = 0;
    bool baseGiven = false;
    int threads = 2;
    bool stopAtFirst = false;
    bool replay = false;
    std::uint64_t replaySeed = 0;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int at = 1; at < argc; ++at) {
        const std::string arg = argv[at];
        const bool hasValue = at + 1 < argc;
        if (arg == "--hours" && hasValue) {
            options.hours = std::strtoll(argv[++at], nullptr, 10);
        } else if (arg == "--hours-per-seed" && hasValue) {
            options.hoursPerSeed = std::strtoll(argv[++at], nullptr, 10);
        } else if (arg == "--base" && hasValue) {
            options.base = std::strtoull(argv[++at], nullptr, 10);
            options.baseGiven = true;
        } else if (arg == "--threads" && hasValue) {
            options.threads = std::atoi(argv[++at]);
        } else if (arg == "--stop-at-first") {
            options.stopAtFirst = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--hours N] [--hours-per-seed H] [--base B] [--threads T] "
                         "[--stop-at-first]\n",
                         argv[0]);
            return false;
        }
    }
    if (const char* seed = std::getenv("WDOG_SIM_SEED"); seed != nullptr && *seed != '\0') {
        options.replay = true;
        options.replaySeed = std::strtoull(seed, nullptr, 10);
    }
    if (!options.baseGiven) {
        options.base = static_cast<std::uint64_t>(std::time(nullptr)) * 100'000;
    }
    return options.hours > 0 && options.hoursPerSeed > 0 && options.threads > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return 2;
    }
    std::vector<sim::WatchdogsResult> results;
    if (options.replay) {
        results.push_back(sim::RunWatchdogs(options.replaySeed, options.hoursPerSeed,
                                            std::getenv("WDOG_SIM_TRACE") != nullptr));
    } else {
        const std::int64_t seeds =
            (options.hours + options.hoursPerSeed - 1) / options.hoursPerSeed;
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
                sim::WatchdogsResult& result = results[static_cast<std::size_t>(index)];
                result = sim::RunWatchdogs(options.base + static_cast<std::uint64_t>(index),
                                           options.hoursPerSeed, false);
                if (result.violations > 0 || result.selfChecks > 0) {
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
