// How late a timed semaphore wait returns when nothing posts it, while
// other threads keep the CPUs busy handing tokens to each other: the
// adapter's RAXO_SemWaitTimeOut beside glibc's sem_timedwait in the same
// process, in interleaved rounds.
//
// The process pins itself to CPUs 0 and 1 before its first adapter call
// (the adapter counts the CPUs once), unless given --all-cpus. Four poster
// threads bounce tokens in two pairs through adapter semaphores (so they
// spin as the library's loops do); one waiter thread times out, again and
// again, on a semaphore nobody posts, kWaitMs each time, alternating the
// two waits in rounds of kPerRound.
//   bench_sem_lateness [--rounds N] [--all-cpus]
// NEB_ADAPTER_SPIN=off|unbounded in the environment changes the adapter's
// spinning, for a comparison.
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "neb_os_adapter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kWaitMs = 5;
constexpr int kPerRound = 40;

double Quantile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Lateness in ms of one wait of kWaitMs that times out.
double AdapterWait(RAXO_SEM_T *s)
{
    const auto t0 = Clock::now();
    const int32_t r = RAXO_SemWaitTimeOut(s, kWaitMs);
    const auto t1 = Clock::now();
    if (r == 0) std::fprintf(stderr, "bench_sem_lateness: a token nobody posted\n");
    return std::chrono::duration<double, std::milli>(t1 - t0).count() - kWaitMs;
}

double GlibcWait(sem_t *s)
{
    const auto t0 = Clock::now();
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += static_cast<long>(kWaitMs) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    int r;
    while ((r = sem_timedwait(s, &ts)) != 0 && errno == EINTR) {
    }
    const auto t1 = Clock::now();
    if (r == 0) std::fprintf(stderr, "bench_sem_lateness: a token nobody posted\n");
    return std::chrono::duration<double, std::milli>(t1 - t0).count() - kWaitMs;
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 10;
    bool pin = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--all-cpus") {
            pin = false;
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--all-cpus]\n", argv[0]);
            return 2;
        }
    }
    if (pin) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        CPU_SET(1, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) std::fprintf(stderr, "bench_sem_lateness: not pinned\n");
    }

    // Two pairs of posters, each pair bouncing a token between two
    // semaphores.
    std::atomic<bool> stop{false};
    RAXO_SEM_T sems[4];
    std::memset(sems, 0, sizeof sems);
    for (auto &s : sems) (void)RAXO_SemInit(&s, 0, 0);
    std::vector<std::thread> posters;
    for (int p = 0; p < 2; ++p) {
        RAXO_SEM_T *a = &sems[2 * p], *b = &sems[2 * p + 1];
        posters.emplace_back([&stop, a, b] {
            while (!stop.load(std::memory_order_relaxed)) {
                (void)RAXO_SemPost(b);
                (void)RAXO_SemWaitTimeOut(a, 100);
            }
            (void)RAXO_SemPost(b);
        });
        posters.emplace_back([&stop, a, b] {
            while (!stop.load(std::memory_order_relaxed)) {
                (void)RAXO_SemWaitTimeOut(b, 100);
                (void)RAXO_SemPost(a);
            }
            (void)RAXO_SemPost(a);
        });
    }

    RAXO_SEM_T never;
    std::memset(&never, 0, sizeof never);
    (void)RAXO_SemInit(&never, 0, 0);
    sem_t glibcNever;
    sem_init(&glibcNever, 0, 0);
    std::vector<double> adapter, glibc;
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < kPerRound; ++i) adapter.push_back(AdapterWait(&never));
        for (int i = 0; i < kPerRound; ++i) glibc.push_back(GlibcWait(&glibcNever));
    }
    stop.store(true);
    for (auto &t : posters) t.join();
    for (auto &s : sems) (void)RAXO_SemDestroy(&s);
    (void)RAXO_SemDestroy(&never);
    sem_destroy(&glibcNever);

    const char *spin = std::getenv("NEB_ADAPTER_SPIN");
    std::fprintf(stderr, "bench_sem_lateness: %s, 4 busy posters, %d waits of %u ms each, spin policy %s\n",
                 pin ? "pinned to CPUs 0,1" : "all CPUs", rounds * kPerRound, kWaitMs, spin ? spin : "default");
    std::fprintf(stderr, "%-22s %8s %8s %8s\n", "late by (ms)", "p50", "p99", "max");
    std::fprintf(stderr, "%-22s %8.3f %8.3f %8.3f\n", "RAXO_SemWaitTimeOut", Quantile(adapter, 0.5),
                 Quantile(adapter, 0.99), Quantile(adapter, 1.0));
    std::fprintf(stderr, "%-22s %8.3f %8.3f %8.3f\n", "glibc sem_timedwait", Quantile(glibc, 0.5),
                 Quantile(glibc, 0.99), Quantile(glibc, 1.0));
    std::fprintf(stderr, "aim: worst lateness within 2 ms of glibc's: %+.3f ms\n",
                 Quantile(adapter, 1.0) - Quantile(glibc, 1.0));
    return 0;
}
