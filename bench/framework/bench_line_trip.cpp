// How long one cache line takes to go from one CPU to another and back, for
// every pair of CPUs this process may use: two threads, each pinned to one
// CPU of the pair, hand a flag to and fro. A message between a producer and
// its FID's loop costs a few such trips (the slot, the block, the free-slot
// semaphore), so the matrix says which pairs of CPUs a producer/loop pair
// runs fast on. On a virtual machine the host may move the CPUs meanwhile.
//
//   bench_line_trip [--trips N]     (default 50,000 round trips per pair)
//
// A pair whose second thread cannot be pinned, or that does not finish its
// trips within 10 s (a CPU taken by something else), prints "-".
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "../bench_count_option.h"

namespace {

using Clock = std::chrono::steady_clock;

bool PinTo(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

struct alignas(64) Flag {
    std::atomic<int> value{0};
};

// Round trip in ns, or a negative figure when the pair could not run.
double RoundTripNs(int a, int b, int trips)
{
    Flag flag;
    std::atomic<bool> give_up{false};
    std::atomic<int> pinned{0};  // 1: pinned, -1: could not pin
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::thread other([&] {
        pinned.store(PinTo(b) ? 1 : -1);
        for (int i = 0; i < trips && !give_up.load(std::memory_order_relaxed); ++i) {
            while (flag.value.load(std::memory_order_acquire) != 1) {
                if (give_up.load(std::memory_order_relaxed)) return;
            }
            flag.value.store(0, std::memory_order_release);
        }
    });
    bool ok = PinTo(a);
    while (pinned.load() == 0) std::this_thread::yield();
    ok = ok && pinned.load() == 1;
    const auto t0 = Clock::now();
    for (int i = 0; ok && i < trips; ++i) {
        flag.value.store(1, std::memory_order_release);
        // The deadline is looked at once in 4096 spins: a clock read per
        // spin would be most of a short trip.
        for (uint32_t spins = 0; flag.value.load(std::memory_order_acquire) != 0; ++spins) {
            if ((spins & 4095U) == 4095U && Clock::now() > deadline) {
                ok = false;
                break;
            }
        }
    }
    const auto t1 = Clock::now();
    give_up.store(true);
    other.join();
    if (!ok) return -1;
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / trips;
}

}  // namespace

int main(int argc, char **argv)
{
    const int trips = CountOption(argc, argv, "--trips", 50000);
    if (trips < 0) return 2;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::perror("sched_getaffinity");
        return 1;
    }
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
    std::fprintf(stderr,
                 "bench_line_trip: round trip of one cache line, ns, %d trips per pair (row: the first "
                 "thread's CPU)\n     ",
                 trips);
    for (int b : cpus) std::fprintf(stderr, " %4d", b);
    std::fprintf(stderr, "\n");
    for (int a : cpus) {
        std::fprintf(stderr, "%4d:", a);
        for (int b : cpus) {
            const double ns = a == b ? -1 : RoundTripNs(a, b, trips);
            if (ns < 0) {
                std::fprintf(stderr, "    -");
            } else {
                std::fprintf(stderr, " %4.0f", ns);
            }
        }
        std::fprintf(stderr, "\n");
    }
    return 0;
}
