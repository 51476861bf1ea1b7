// CPU time of 64 idle FIDs with the watchdog off and on, in turns.
//
//   bench_health_idle [--seconds S] [--rounds N] [--threshold MS]
//
// Each round measures the process's CPU time over S seconds (default 5)
// with the watchdog off, then the same with it on (threshold 100 ms: a
// check of every FID every 50 ms), and prints both as a share of one core.
// Standard output (the library prints nothing here) goes to /dev/null as
// for the other framework benchmarks; the figures go to standard error.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "talvo_adapt.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

uint32_t IdleFidInit(uint32_t) { return 0; }

void Report(uint32_t, uint32_t, uint32_t, uint32_t, void *) {}

// Percent of one core used over `seconds`.
double IdleShare(int seconds)
{
    const double c0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double c1 = CpuSeconds();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return 100.0 * (c1 - c0) / wall;
}

}  // namespace

int main(int argc, char **argv)
{
    int seconds = 5, rounds = 3;
    uint32_t threshold = 100;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--threshold") == 0 && i + 1 < argc) {
            threshold = static_cast<uint32_t>(std::max(1, std::atoi(argv[++i])));
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--rounds N] [--threshold MS]\n", argv[0]);
            return 2;
        }
    }
    std::vector<PidToFid> map(64);
    std::vector<FidConfig> fids(64);
    for (uint32_t i = 0; i < 64; ++i) {
        map[i] = PidToFid{i, i};
        fids[i] = FidConfig{};
        fids[i].pfnInit = IdleFidInit;
    }
    if (ORVANE_TalvoConfig(map.data(), 64, fids.data(), 64) != 0) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::fprintf(stderr, "bench_health_idle: 64 idle FIDs, %d s per figure, watchdog threshold %u ms\n", seconds,
                 threshold);
    for (int r = 0; r < rounds; ++r) {
        const double off = IdleShare(seconds);
        if (KOR_SetWatchdog(threshold, Report, nullptr) != 0) return 1;
        const double on = IdleShare(seconds);
        (void)KOR_SetWatchdog(0, nullptr, nullptr);
        std::fprintf(stderr, "round %d: watchdog off %.4f%% of one core, on %.4f%%\n", r + 1, off, on);
    }
    (void)ORVANE_TalvoAdaptDeInit();
    return 0;
}
