// Memory of 100,000 running single timers, in a process of its own so that
// the resident sizes are this workload's alone. Built three times:
//  bench_timer_memory        the library: KOR_StartRelTimer. Reports the
//                            tracked bytes per timer (the RelTimer record
//                            plus the adapter's timer object, as the tracked
//                            allocator counts them), the growth of the
//                            resident size per timer (also the allocator's
//                            block headers and the adapter's heap slot), and
//                            the peak resident size (VmHWM) with all running.
//  bench_timer_memory_asio   boost::asio::steady_timer, each waited on.
//  bench_timer_memory_posix  timer_create with SIGEV_THREAD: the timers live
//                            in the kernel, so the resident growth is small
//                            and the kernel's share is not shown.
//
// Run with standard output sent to /dev/null.
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bench_timer_common.h"

#if defined(BENCH_ASIO)
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#endif

namespace {

constexpr int kN = 100000;

uint32_t FarMs(std::mt19937 &rng) { return 100000U + rng() % 900000U; }

void Report(const char *name, int running, long long rssBefore, long long rssAfter,
            long long hwm, double trackedPerTimer, double blocksPerTimer)
{
    std::fprintf(stderr, "%s: %d running timers\n", name, running);
    if (trackedPerTimer >= 0) {
        std::fprintf(stderr, "  tracked bytes per timer    %8.1f  (%.1f tracked blocks each)\n",
                     trackedPerTimer, blocksPerTimer);
    }
    std::fprintf(stderr, "  resident growth per timer  %8.1f bytes\n",
                 running > 0 ? static_cast<double>(rssAfter - rssBefore) / running : 0.0);
    std::fprintf(stderr, "  resident before / after    %8.1f / %.1f MiB\n", rssBefore / 1048576.0,
                 rssAfter / 1048576.0);
    std::fprintf(stderr, "  peak resident (VmHWM)      %8.1f MiB\n", hwm / 1048576.0);
}

}  // namespace

int main()
{
    std::mt19937 rng(42);
#if defined(BENCH_ASIO)
    namespace asio = boost::asio;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread th([&] { io.run(); });
    std::vector<std::unique_ptr<asio::steady_timer>> t(kN);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long long before = bt::StatusBytes("VmRSS");
    for (auto &x : t) {
        x = std::make_unique<asio::steady_timer>(io);
        x->expires_after(std::chrono::milliseconds(FarMs(rng)));
        x->async_wait([](const boost::system::error_code &) {});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long long after = bt::StatusBytes("VmRSS");
    Report("asio steady_timer", kN, before, after, bt::StatusBytes("VmHWM"), -1, 0);
    for (auto &x : t) {
        x->cancel();
        x.reset();
    }
    work.reset();
    th.join();
    return 0;
#elif defined(BENCH_POSIX)
    std::vector<timer_t> ids;
    ids.reserve(kN);
    const long long before = bt::StatusBytes("VmRSS");
    for (int i = 0; i < kN; i++) {
        struct sigevent sev;
        std::memset(&sev, 0, sizeof sev);
        sev.sigev_notify = SIGEV_THREAD;
        sev.sigev_notify_function = [](union sigval) {};
        timer_t id;
        if (timer_create(CLOCK_MONOTONIC, &sev, &id) != 0) break;
        struct itimerspec its;
        std::memset(&its, 0, sizeof its);
        its.it_value.tv_sec = FarMs(rng) / 1000;
        (void)timer_settime(id, 0, &its, nullptr);
        ids.push_back(id);
    }
    const long long after = bt::StatusBytes("VmRSS");
    Report("POSIX SIGEV_THREAD", static_cast<int>(ids.size()), before, after,
           bt::StatusBytes("VmHWM"), -1, 0);
    if (static_cast<int>(ids.size()) < kN) {
        std::fprintf(stderr, "  timer_create refused timer %zu (RLIMIT_SIGPENDING)\n", ids.size() + 1);
    }
    for (timer_t id : ids) timer_delete(id);
    return 0;
#else
    if (bt::StartFramework() != 0) {
        std::fprintf(stderr, "bench_timer_memory: framework did not start\n");
        return 1;
    }
    std::vector<RelTimer *> h(kN, nullptr);
    uint64_t bytesBefore = 0;
    uint64_t bytesAfter = 0;
    const uint32_t blocksBefore = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, &bytesBefore);
    const long long before = bt::StatusBytes("VmRSS");
    int running = 0;
    for (auto &x : h) {
        if (KOR_StartRelTimer(&x, 0, FarMs(rng), 0, 0, 0) != 0) break;
        running++;
    }
    const long long after = bt::StatusBytes("VmRSS");
    const uint32_t blocksAfter = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, &bytesAfter);
    Report("libneb_dozudovur single timer", running, before, after, bt::StatusBytes("VmHWM"),
           running > 0 ? static_cast<double>(bytesAfter - bytesBefore) / running : 0.0,
           running > 0 ? static_cast<double>(blocksAfter - blocksBefore) / running : 0.0);
    std::fprintf(stderr, "  sizeof(RelTimer)           %8zu bytes\n", sizeof(RelTimer));
    for (auto &x : h) (void)KOR_StopRelTimer(&x);
    const uint32_t blocksEnd = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    bt::StopFramework();
    if (blocksEnd != blocksBefore) {
        std::fprintf(stderr, "  %u tracked blocks left after stopping every timer\n",
                     blocksEnd - blocksBefore);
        return 1;
    }
    return running == kN ? 0 : 1;
#endif
}
