// Start/stop cost of one timer while 1, 1,000 or 100,000 timers are armed.
// The armed timers are an indexed binary min-heap, so the cost grows with
// log n at most:
//  - Random: the probe's deadline falls at a random place among the armed
//    ones (the common case): a start sifts up a little, a stop moves the
//    heap's last timer into the hole and sifts it down (about log n steps).
//  - Earliest: the probe becomes the earliest deadline, so a start sifts up
//    the whole height (log n) and the stop removes the heap's root (log n
//    down). The timer thread is woken only by the first start (later ones
//    are not earlier than the deadline it sleeps until).
//  - Restart: an armed probe re-armed at a random deadline.
// Every operation includes the adapter's lock and a monotonic clock read.
#include "neb_os_adapter.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

void Nop(void *) {}

void EnsureTask()
{
    static RAXO_PTHREAD_T handle = 0;
    static const int32_t rc = RAXO_StartTimerTask(&handle, nullptr);
    (void)rc;
}

// Lengths far beyond any run: armed, never due.
constexpr uint32_t kFar = 2000000000U;  // about 23 days
constexpr uint32_t kSpread = 1000000000U;

// count periodic timers armed at random far deadlines; released at the end.
class Armed {
public:
    explicit Armed(int64_t count)
    {
        std::mt19937 rng(12345);
        timers_.reserve(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; i++) {
            RAXO_TIMER_T t = RAXO_CreateRelTimerM(Nop, RAXO_TIMER_PERIODIC, __LINE__, __FILE__);
            if (t == nullptr || RAXO_StartRelTimer(t, kFar + rng() % kSpread, nullptr) != 0) break;
            timers_.push_back(t);
        }
    }
    ~Armed()
    {
        for (RAXO_TIMER_T t : timers_) (void)RAXO_FreeRelTimer(t);
    }
    bool ok(int64_t count) const { return static_cast<int64_t>(timers_.size()) == count; }

private:
    std::vector<RAXO_TIMER_T> timers_;
};

std::vector<uint32_t> RandomLengths()
{
    std::mt19937 rng(777);
    std::vector<uint32_t> lengths(4096);
    for (auto &l : lengths) l = kFar + rng() % kSpread;
    return lengths;
}

// range(0): the number of armed timers while the probe is armed (probe included).
void Run(benchmark::State &state, int mode)
{
    EnsureTask();
    const int64_t n = state.range(0);
    Armed others(n - 1);
    if (!others.ok(n - 1)) {
        state.SkipWithError("could not arm the timers");
        return;
    }
    RAXO_TIMER_T probe = RAXO_CreateRelTimerM(Nop, RAXO_TIMER_PERIODIC, __LINE__, __FILE__);
    const std::vector<uint32_t> lengths = RandomLengths();
    size_t i = 0;
    if (mode == 2) (void)RAXO_StartRelTimer(probe, lengths[0], nullptr);
    for (auto _ : state) {
        const uint32_t len = mode == 1 ? kFar / 2 : lengths[i++ & 4095];
        benchmark::DoNotOptimize(RAXO_StartRelTimer(probe, len, nullptr));
        if (mode != 2) benchmark::DoNotOptimize(RAXO_StopRelTimer_Safe(probe, nullptr, nullptr));
    }
    (void)RAXO_FreeRelTimer(probe);
    state.SetComplexityN(n);
    state.SetLabel(mode == 2 ? "restart of an armed timer" : "start + stop");
}

void BM_StartStop_Random(benchmark::State &state) { Run(state, 0); }
void BM_StartStop_Earliest(benchmark::State &state) { Run(state, 1); }
void BM_Restart_Random(benchmark::State &state) { Run(state, 2); }

BENCHMARK(BM_StartStop_Random)->Arg(1)->Arg(1000)->Arg(100000)->Complexity();
BENCHMARK(BM_StartStop_Earliest)->Arg(1)->Arg(1000)->Arg(100000)->Complexity();
BENCHMARK(BM_Restart_Random)->Arg(1)->Arg(1000)->Arg(100000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
