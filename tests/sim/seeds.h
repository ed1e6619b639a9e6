// How a simulation runs its seeds: a run of consecutive seeds from a base,
// one seed after another on every thread, or one seed replayed alone.
#ifndef WDOG_TESTS_SIM_SEEDS_H
#define WDOG_TESTS_SIM_SEEDS_H

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct SeedRun {
    std::int64_t hoursPerSeed = 0;
    std::uint64_t base = 0;
    bool baseGiven = false;
    int threads = 2;
    bool stopAtFirst = false;
    // WDOG_SIM_SEED=S replays seed S alone; WDOG_SIM_TRACE prints its events.
    bool replay = false;
    std::uint64_t replaySeed = 0;
    bool trace = false;
};

// Takes the option at argv[at] when it is one every simulation has
// (--hours-per-seed H, --base B, --threads T, --stop-at-first), moving at
// past its value; false when it is none of them.
inline bool TakeSeedOption(int argc, char** argv, int& at, SeedRun& run)
{
    const std::string arg = argv[at];
    const bool hasValue = at + 1 < argc;
    if (arg == "--hours-per-seed" && hasValue) {
        run.hoursPerSeed = std::strtoll(argv[++at], nullptr, 10);
    } else if (arg == "--base" && hasValue) {
        run.base = std::strtoull(argv[++at], nullptr, 10);
        run.baseGiven = true;
    } else if (arg == "--threads" && hasValue) {
        run.threads = std::atoi(argv[++at]);
    } else if (arg == "--stop-at-first") {
        run.stopAtFirst = true;
    } else {
        return false;
    }
    return true;
}

// Reads the replay from the environment and draws a base when none was
// given; whether the run's options are sound.
inline bool FinishSeedRun(SeedRun& run)
{
    if (const char* seed = std::getenv("WDOG_SIM_SEED"); seed != nullptr && *seed != '\0') {
        run.replay = true;
        run.replaySeed = std::strtoull(seed, nullptr, 10);
        run.trace = std::getenv("WDOG_SIM_TRACE") != nullptr;
    }
    if (!run.baseGiven) {
        // A fresh part of the seed space each run; each failing seed is
        // printed, and replays alone.
        run.base = static_cast<std::uint64_t>(std::time(nullptr)) * 100'000;
    }
    return run.hoursPerSeed > 0 && run.threads > 0;
}

// The results of runSeed(seed, trace) for count seeds from the base, said
// first on standard output, or for the replayed seed alone. With stopAtFirst, no seed is begun once
// one has failed(result); those not run keep a default result.
template <typename Result, typename RunSeed, typename Failed>
std::vector<Result> RunSeeds(const SeedRun& run, std::int64_t count, RunSeed runSeed, Failed failed)
{
    if (run.replay) {
        return {runSeed(run.replaySeed, run.trace)};
    }
    std::printf("seeds %" PRIu64 " to %" PRIu64 ", %" PRId64 " h each, %d threads\n", run.base,
                run.base + static_cast<std::uint64_t>(count) - 1, run.hoursPerSeed, run.threads);
    std::fflush(stdout);
    std::vector<Result> results(static_cast<std::size_t>(count));
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> anyFailed{false};
    auto work = [&] {
        for (;;) {
            const std::int64_t index = next++;
            if (index >= count || (run.stopAtFirst && anyFailed)) {
                return;
            }
            Result& result = results[static_cast<std::size_t>(index)];
            result = runSeed(run.base + static_cast<std::uint64_t>(index), false);
            if (failed(result)) {
                anyFailed = true;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int thread = 0; thread < run.threads; ++thread) {
        threads.emplace_back(work);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return results;
}

}  // namespace sim

#endif
