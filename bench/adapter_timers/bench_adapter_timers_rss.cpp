// Resident memory per running timer: 100,000 periodic timers are created and
// armed (far deadlines, so they stay armed), without any caller record; the
// growth of the process's resident size (VmRSS) and of its peak (VmHWM),
// divided by the count, is what one running timer costs: the timer object,
// the tracked allocator's header and malloc's overhead, and the heap slot.
// The budget is 96 bytes per timer.
#include "neb_os_adapter.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_timer_util.h"

namespace {

void Nop(void *) {}

constexpr int kTimers = 100000;
constexpr double kBudget = 96.0;

void BM_BytesPerRunningTimer(benchmark::State &state)
{
    RAXO_PTHREAD_T handle = 0;
    if (RAXO_StartTimerTask(&handle, nullptr) != 0) {
        state.SkipWithError("no timer task");
        return;
    }
    // The handles' own array is the caller's, not the adapter's: reserve it
    // and touch it before the first reading.
    std::vector<RAXO_TIMER_T> timers(kTimers, nullptr);
    double perTimer = 0;
    double peakPerTimer = 0;
    for (auto _ : state) {
        const long long rss0 = bench_timers::RssBytes();
        const long long peak0 = bench_timers::PeakRssBytes();
        for (int i = 0; i < kTimers; i++) {
            timers[i] = RAXO_CreateRelTimerM(Nop, RAXO_TIMER_PERIODIC, __LINE__, __FILE__);
            if (timers[i] == nullptr ||
                RAXO_StartRelTimer(timers[i], 2000000000U + static_cast<uint32_t>(i), nullptr) != 0) {
                state.SkipWithError("could not arm the timers");
                return;
            }
        }
        const long long rss1 = bench_timers::RssBytes();
        const long long peak1 = bench_timers::PeakRssBytes();
        perTimer = static_cast<double>(rss1 - rss0) / kTimers;
        peakPerTimer = static_cast<double>(peak1 - peak0) / kTimers;
        state.PauseTiming();
        for (RAXO_TIMER_T t : timers) (void)RAXO_FreeRelTimer(t);
        state.ResumeTiming();
    }
    state.counters["timers"] = kTimers;
    state.counters["rss_bytes_per_timer"] = perTimer;
    state.counters["peak_bytes_per_timer"] = peakPerTimer;
    state.counters["budget_bytes"] = kBudget;
    state.SetLabel(peakPerTimer <= kBudget && perTimer <= kBudget ? "within budget" : "OVER BUDGET");
}

// One iteration in a fresh process: the resident size is ours alone.
BENCHMARK(BM_BytesPerRunningTimer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
