// Wake-ups of the timer thread, counted as the growth of its context
// switches (/proc/self/task/<tid>/status) over two seconds:
//  - Idle: no timer armed (one was armed, fired and released before, so the
//    thread has run). Expected: 0 wake-ups.
//  - FarTimer: one timer armed an hour ahead. Expected: 0 wake-ups.
//  - Periodic10ms: a timer every 10 ms, for comparison: about 200.
#include "neb_os_adapter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bench_timer_util.h"

namespace {

void Count(void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); }

constexpr int kSeconds = 2;

void Measure(benchmark::State &state, uint32_t armLength, uint32_t kind, bool arm)
{
    RAXO_PTHREAD_T handle = 0;
    if (RAXO_StartTimerTask(&handle, nullptr) != 0) {
        state.SkipWithError("no timer task");
        return;
    }
    std::atomic<int> calls{0};
    {  // let the thread run once
        RAXO_TIMER_T warm = RAXO_CreateRelTimerM(Count, RAXO_TIMER_ONESHOT, __LINE__, __FILE__);
        (void)RAXO_StartRelTimer(warm, 0, &calls);
        while (calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (void)RAXO_FreeRelTimer(warm);
        calls.store(0);
    }
    const std::string tid = bench_timers::TimerThreadTid();
    if (tid.empty() || bench_timers::ContextSwitches(tid) < 0) {
        state.SkipWithError("timer thread not visible in /proc");
        return;
    }
    RAXO_TIMER_T t = RAXO_CreateRelTimerM(Count, kind, __LINE__, __FILE__);
    long long wakeups = 0;
    for (auto _ : state) {
        if (arm) (void)RAXO_StartRelTimer(t, armLength, &calls);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // settle
        const long long before = bench_timers::ContextSwitches(tid);
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        wakeups = bench_timers::ContextSwitches(tid) - before;
        (void)RAXO_StopRelTimer_Safe(t, nullptr, nullptr);
    }
    (void)RAXO_FreeRelTimer(t);
    state.counters["wakeups"] = static_cast<double>(wakeups);
    state.counters["wakeups_per_s"] = static_cast<double>(wakeups) / kSeconds;
    state.counters["expiries"] = calls.load();
}

void BM_Idle(benchmark::State &state) { Measure(state, 0, RAXO_TIMER_ONESHOT, false); }
void BM_FarTimer(benchmark::State &state) { Measure(state, 3600000, RAXO_TIMER_ONESHOT, true); }
void BM_Periodic10ms(benchmark::State &state) { Measure(state, 10, RAXO_TIMER_PERIODIC, true); }

BENCHMARK(BM_Idle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FarTimer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Periodic10ms)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
