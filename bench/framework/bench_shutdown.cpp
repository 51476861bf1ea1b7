// Shut-down latency under load: ORVANE_TalvoAdaptDeInit timed from call to
// return with six idle FIDs, a seventh whose ring is full with two senders
// blocked on it (its message function takes 0.2 ms a message), a thread
// blocked in a queue read, and a periodic 1 ms timer running.
//
//   bench_shutdown [--rounds N]     (default 20; the median is the figure)
//
// Each round starts the framework, sets the load up, waits until both
// senders are blocked, and shuts down. Standard output (the trace lines)
// goes to /dev/null as for the other framework benchmarks; the figures go
// to standard error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "../bench_count_option.h"
#include "talvo_adapt.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kIdleFids = 6;
constexpr uint32_t kSlowPid = kIdleFids;  // on FID kIdleFids, alone
constexpr uint32_t kFids = kIdleFids + 1;

uint32_t Idle(MsgBlock *) { return 0; }
uint32_t Slow(MsgBlock *)
{
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 0;
}
uint32_t NoPidInit(uint32_t) { return 0; }

uint32_t RegisterPids(uint32_t ulPhase)
{
    if (ulPhase != 0) return 0;
    for (uint32_t p = 0; p < kFids; ++p) {
        if (KOR_RegisterPIDInfo(p, NoPidInit, p == kSlowPid ? Slow : Idle) != 0) return 1;
    }
    return 0;
}
uint32_t NoFidInit(uint32_t) { return 0; }

MsgBlock *Block(uint32_t ulReceiver)
{
    MsgBlock *m = KOR_AllocMsg(0, 8);
    if (m != nullptr) m->ulReceiverPid = ulReceiver;
    return m;
}

bool WaitUntil(bool (*fnDone)(), int limitMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (!fnDone()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool TwoSendersBlocked()
{
    KOR_FID_HEALTH h{};
    return KOR_GetFidHealth(kIdleFids, &h) == 0 && h.ulBlockedSenders == 2;
}

// One round: the shut-down's latency in microseconds, or a negative figure
// when the load could not be set up.
double Round()
{
    std::vector<PidToFid> map(kFids);
    std::vector<FidConfig> fids(kFids);
    for (uint32_t i = 0; i < kFids; ++i) {
        map[i] = PidToFid{i, i};
        fids[i] = FidConfig{};
        fids[i].pfnInit = i == 0 ? RegisterPids : NoFidInit;
    }
    if (ORVANE_TalvoConfig(map.data(), kFids, fids.data(), kFids) != 0) return -1;
    uint32_t queue = 0;
    if (KOR_QueueCreate("bench", 4, &queue, 0, 16) != 0) return -1;
    std::thread reader([queue] {
        char buf[16];
        (void)KOR_QueueRead(queue, 0, buf, sizeof buf);
    });
    RelTimer *timer = nullptr;
    if (KOR_StartRelTimer(&timer, 0, 1, 1, 0, 1) != 0) return -1;
    std::vector<std::thread> senders;
    for (int s = 0; s < 2; ++s) {
        senders.emplace_back([] {
            while (KOR_SendMsg(0, Block(kSlowPid)) == 0) {
            }
        });
    }
    const bool blocked = WaitUntil(TwoSendersBlocked, 10000);
    const auto t0 = Clock::now();
    (void)ORVANE_TalvoAdaptDeInit();
    const auto t1 = Clock::now();
    for (auto &t : senders) t.join();
    (void)KOR_StopRelTimer(&timer);
    (void)KOR_QueueWrite(queue, "go", 2, 0);
    reader.join();
    (void)KOR_QueueDelete(queue);
    if (!blocked) return -1;
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

}  // namespace

int main(int argc, char **argv)
{
    const int rounds = CountOption(argc, argv, "--rounds", 20);
    if (rounds < 0) return 2;
    std::vector<double> us;
    for (int r = 0; r < rounds; ++r) {
        const double one = Round();
        if (one < 0) {
            std::fprintf(stderr, "bench_shutdown: round %d: the load could not be set up\n", r + 1);
            return 1;
        }
        us.push_back(one);
    }
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    std::fprintf(stderr,
                 "bench_shutdown: %u idle FIDs, 2 blocked senders, a blocked queue reader, a 1 ms periodic timer: "
                 "shut-down median %.0f us of %d rounds (min %.0f, max %.0f)\n",
                 kIdleFids, sorted[sorted.size() / 2], rounds, sorted.front(), sorted.back());
    return 0;
}
