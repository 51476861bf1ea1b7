// Speed of the adapter's tracked allocator against plain malloc/free, from 1
// and 8 threads: one 64-byte block allocated and freed at a time, and
// batches of 64 live blocks per thread (blocks freed in another order than
// allocated). The tracked allocator must not put all threads behind one lock:
// its 8-thread rows should scale like malloc's, not collapse.
#include "neb_os_adapter.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

constexpr uint32_t kSize = 64;
constexpr int kBatch = 64;

void BM_Tracked_AllocFree(benchmark::State &state) {
    for (auto _ : state) {
        void *p = RAXO_MemTypeMallocD(kSize, 0, __LINE__, __FILE__);
        benchmark::DoNotOptimize(p);
        RAXO_MemTypeFreeD(p, 0, __LINE__, __FILE__);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Malloc_AllocFree(benchmark::State &state) {
    for (auto _ : state) {
        void *p = std::malloc(kSize);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Tracked_Batch(benchmark::State &state) {
    void *v[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) v[i] = RAXO_MemTypeMallocD(kSize, 0, __LINE__, __FILE__);
        benchmark::DoNotOptimize(v);
        for (int i = 0; i < kBatch; i += 2) RAXO_MemTypeFreeD(v[i], 0, __LINE__, __FILE__);
        for (int i = 1; i < kBatch; i += 2) RAXO_MemTypeFreeD(v[i], 0, __LINE__, __FILE__);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Malloc_Batch(benchmark::State &state) {
    void *v[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) v[i] = std::malloc(kSize);
        benchmark::DoNotOptimize(v);
        for (int i = 0; i < kBatch; i += 2) std::free(v[i]);
        for (int i = 1; i < kBatch; i += 2) std::free(v[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_Malloc_AllocFree)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Tracked_AllocFree)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Malloc_Batch)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Tracked_Batch)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
