// One producer to one FID (64-byte bodies), sent through the C calls and
// through dozudovur.hpp's SendBody, in interleaved rounds; the medians and
// their ratio show what the wrapper costs on the hot path (nothing is the
// aim: it is inline code over the same calls).
//
//   bench_cxx_wrappers [--rounds N] [--messages N]
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dozudovur.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Body {
    uint64_t seq;
    uint8_t pad[56];
};
static_assert(sizeof(Body) == 64, "a 64-byte body");

std::atomic<uint64_t> g_got{0};
uint64_t g_target = 0;
sem_t g_done;

uint32_t PidInit(uint32_t) noexcept { return 0; }
uint32_t PidMsg(MsgBlock *) noexcept
{
    // Relaxed: only the count matters; the semaphore orders the rest.
    if (g_got.fetch_add(1, std::memory_order_relaxed) + 1 == g_target) sem_post(&g_done);
    return 0;
}
uint32_t FidInit(uint32_t phase) noexcept { return phase == 0 ? KOR_RegisterPIDInfo(0, PidInit, PidMsg) : 0; }

void SendC(uint64_t i)
{
    MsgBlock *m = KOR_AllocMsg(0, sizeof(Body));
    m->ulSenderPid = 0;
    m->ulReceiverPid = 0;
    Body b{};
    b.seq = i;
    std::memcpy(m->pBody, &b, sizeof b);
    (void)KOR_SendMsg(0, m);
}

void SendCxx(uint64_t i)
{
    Body b{};
    b.seq = i;
    (void)dozudovur::SendBody(0, 0, b);
}

template <typename F> double Round(uint64_t n, F send)
{
    g_got = 0;
    g_target = n;
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < n; ++i) send(i);
    while (sem_wait(&g_done) != 0) {
    }
    return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 9;
    uint64_t n = 200000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc) {
            n = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--messages N]\n", argv[0]);
            return 2;
        }
    }
    sem_init(&g_done, 0, 0);
    static const PidToFid map[] = {{0, 0}};
    static const FidConfig fids[] = {{{0, 0, 0}, FidInit, 0, 0}};
    dozudovur::Framework fw(std::nothrow, map, fids);
    if (!fw.ok()) {
        std::fprintf(stderr, "start-up failed: %s\n", fw.result().text());
        return 1;
    }
    std::vector<double> c, cxx;
    (void)Round(n / 10, SendC);  // warm-up
    // Each round runs both, in turns first, so neither always follows the other.
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            c.push_back(Round(n, SendC));
            cxx.push_back(Round(n, SendCxx));
        } else {
            cxx.push_back(Round(n, SendCxx));
            c.push_back(Round(n, SendC));
        }
    }
    fw.Shutdown();
    sem_destroy(&g_done);
    const double mc = Median(c), mx = Median(cxx);
    std::fprintf(stderr, "bench_cxx_wrappers: 1 producer -> 1 FID, %llu messages, median of %d interleaved rounds\n",
                 static_cast<unsigned long long>(n), rounds);
    std::fprintf(stderr, "  C calls         %10.3g msg/s\n", mc);
    std::fprintf(stderr, "  dozudovur.hpp   %10.3g msg/s   %.2fx the C calls\n", mx, mx / mc);
    return 0;
}
