// 10,000 single timers started with lengths spread uniformly over 10 to
// 1,000 ms, their time-outs received by one PID, beside the same workload on
// boost::asio::steady_timer (one io_context thread) and on POSIX timer_create
// with SIGEV_THREAD. Reported per implementation:
//  - start cost per timer (each start timed on the starting thread),
//  - lateness of each expiry where it is handled (the PID's message function
//    on its FID thread; asio's completion handler on the io_context thread;
//    the SIGEV_THREAD function): arrival minus (start time + length), as
//    p50, p99 and max,
//  - stop cost per timer for 10,000 timers still running (lengths of 100 to
//    1,000 s), and for the 10,000 expired ones (a library timer stays held
//    until stopped; an expired POSIX timer must still be deleted).
// Each implementation first starts and stops 10,000 timers untimed (first
// touch of fresh memory). The library's time-out passes through KOR_SendMsg and the FID ring, so its
// lateness includes that hand-over; the other two call the handler directly.
//
// Run with standard output sent to /dev/null (the library's trace lines).
#include <signal.h>
#include <time.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bench_timer_common.h"

namespace {

constexpr int kN = 10000;

struct Result {
    const char *name;
    std::vector<double> startNs;
    std::vector<double> latenessMs;
    std::vector<double> stopRunningNs;
    std::vector<double> stopExpiredNs;
    int received = 0;
    const char *note = "";
};

std::vector<uint32_t> Lengths(uint32_t lo, uint32_t hi, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> d(lo, hi);
    std::vector<uint32_t> v(kN);
    for (auto &x : v) x = d(rng);
    return v;
}

const std::vector<uint32_t> kShort = Lengths(10, 1000, 1);
const std::vector<uint32_t> kLong = Lengths(100000, 1000000, 2);

// Arrival times, written by the handling thread, read after all arrived.
std::vector<uint64_t> g_arrival(kN);
std::vector<uint64_t> g_startAt(kN);
std::atomic<int> g_got{0};

void Arrive(uint32_t i, uint64_t now)
{
    if (i < static_cast<uint32_t>(kN)) g_arrival[i] = now;
    g_got.fetch_add(1, std::memory_order_release);
}

bool WaitAll(int n, unsigned seconds)
{
    const uint64_t end = bt::NowNs() + seconds * 1000000000ULL;
    while (g_got.load(std::memory_order_acquire) < n) {
        if (bt::NowNs() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void CollectLateness(Result &r, const std::vector<uint32_t> &lengths)
{
    r.received = g_got.load(std::memory_order_acquire);
    for (int i = 0; i < kN; i++) {
        if (g_arrival[i] == 0) continue;
        const double due = static_cast<double>(g_startAt[i]) + lengths[i] * 1e6;
        r.latenessMs.push_back((static_cast<double>(g_arrival[i]) - due) / 1e6);
    }
}

void Reset()
{
    std::fill(g_arrival.begin(), g_arrival.end(), 0);
    g_got.store(0);
}

// ---- the library --------------------------------------------------------------

void LibSink(const TimeOutMsg *m, uint64_t now) { Arrive(m->ulParam, now); }

Result RunLibrary()
{
    Result r;
    r.name = "libneb_dozudovur";
    if (bt::StartFramework() != 0) {
        r.note = "framework did not start";
        return r;
    }
    bt::SetSink(LibSink);
    std::vector<RelTimer *> h(kN, nullptr);
    // Warm-up: one untimed start and stop of every timer, so that the
    // measured pass does not pay for the first touch of fresh memory.
    for (int i = 0; i < kN; i++) (void)KOR_StartRelTimer(&h[i], 0, kLong[i], 0, 0, 0);
    for (int i = 0; i < kN; i++) (void)KOR_StopRelTimer(&h[i]);
    Reset();
    for (int i = 0; i < kN; i++) {
        const uint64_t t0 = bt::NowNs();
        g_startAt[i] = t0;
        const uint32_t rc = KOR_StartRelTimer(&h[i], 0, kShort[i], 0, static_cast<uint32_t>(i), 0);
        r.startNs.push_back(static_cast<double>(bt::NowNs() - t0));
        if (rc != 0) r.note = "a start failed";
    }
    if (!WaitAll(kN, 10)) r.note = "not every time-out arrived";
    CollectLateness(r, kShort);
    for (int i = 0; i < kN; i++) {
        const uint64_t t0 = bt::NowNs();
        (void)KOR_StopRelTimer(&h[i]);
        r.stopExpiredNs.push_back(static_cast<double>(bt::NowNs() - t0));
    }
    for (int i = 0; i < kN; i++) (void)KOR_StartRelTimer(&h[i], 0, kLong[i], 0, 0, 0);
    for (int i = 0; i < kN; i++) {
        const uint64_t t0 = bt::NowNs();
        (void)KOR_StopRelTimer(&h[i]);
        r.stopRunningNs.push_back(static_cast<double>(bt::NowNs() - t0));
    }
    bt::SetSink(nullptr);
    bt::StopFramework();
    return r;
}

// ---- boost::asio ----------------------------------------------------------------

Result RunAsio()
{
    namespace asio = boost::asio;
    Result r;
    r.name = "asio steady_timer";
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread th([&] { io.run(); });
    std::vector<std::unique_ptr<asio::steady_timer>> t(kN);
    for (int i = 0; i < kN; i++) {  // warm-up, as for the library
        t[i] = std::make_unique<asio::steady_timer>(io);
        t[i]->expires_after(std::chrono::milliseconds(kLong[i]));
        t[i]->async_wait([](const boost::system::error_code &) {});
    }
    for (int i = 0; i < kN; i++) {
        t[i]->cancel();
        t[i].reset();
    }
    Reset();
    for (int i = 0; i < kN; i++) {
        const uint64_t t0 = bt::NowNs();
        g_startAt[i] = t0;
        t[i] = std::make_unique<asio::steady_timer>(io);
        t[i]->expires_after(std::chrono::milliseconds(kShort[i]));
        t[i]->async_wait([i](const boost::system::error_code &ec) {
            if (!ec) Arrive(static_cast<uint32_t>(i), bt::NowNs());
        });
        r.startNs.push_back(static_cast<double>(bt::NowNs() - t0));
    }
    if (!WaitAll(kN, 10)) r.note = "not every handler ran";
    CollectLateness(r, kShort);
    for (int i = 0; i < kN; i++) {
        const uint64_t t0 = bt::NowNs();
        t[i].reset();
        r.stopExpiredNs.push_back(static_cast<double>(bt::NowNs() - t0));
    }
    for (int i = 0; i < kN; i++) {
        t[i] = std::make_unique<asio::steady_timer>(io);
        t[i]->expires_after(std::chrono::milliseconds(kLong[i]));
        t[i]->async_wait([](const boost::system::error_code &) {});
    }
    for (int i = 0; i < kN; i++) {
        const uint64_t t0 = bt::NowNs();
        t[i]->cancel();
        t[i].reset();
        r.stopRunningNs.push_back(static_cast<double>(bt::NowNs() - t0));
    }
    work.reset();
    th.join();
    return r;
}

// ---- POSIX timer_create with SIGEV_THREAD ------------------------------------------

void PosixExpiry(union sigval v) { Arrive(static_cast<uint32_t>(v.sival_int), bt::NowNs()); }

bool PosixStart(timer_t *id, int index, uint32_t ms)
{
    struct sigevent sev;
    std::memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_notify_function = PosixExpiry;
    sev.sigev_value.sival_int = index;
    if (timer_create(CLOCK_MONOTONIC, &sev, id) != 0) return false;
    struct itimerspec its;
    std::memset(&its, 0, sizeof its);
    its.it_value.tv_sec = ms / 1000;
    its.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return timer_settime(*id, 0, &its, nullptr) == 0;
}

Result RunPosix()
{
    Result r;
    r.name = "POSIX SIGEV_THREAD";
    std::vector<timer_t> id(kN);
    std::vector<bool> made(kN, false);
    for (int i = 0; i < kN; i++) made[i] = PosixStart(&id[i], -1, kLong[i]);  // warm-up
    for (int i = 0; i < kN; i++) {
        if (made[i]) timer_delete(id[i]);
    }
    Reset();
    for (int i = 0; i < kN; i++) {
        const uint64_t t0 = bt::NowNs();
        g_startAt[i] = t0;
        made[i] = PosixStart(&id[i], i, kShort[i]);
        r.startNs.push_back(static_cast<double>(bt::NowNs() - t0));
        if (!made[i]) r.note = "timer_create failed (RLIMIT_SIGPENDING?)";
    }
    int expected = 0;
    for (bool m : made) expected += m ? 1 : 0;
    if (!WaitAll(expected, 20)) r.note = "not every expiry ran";
    CollectLateness(r, kShort);
    for (int i = 0; i < kN; i++) {
        if (!made[i]) continue;
        const uint64_t t0 = bt::NowNs();
        timer_delete(id[i]);
        r.stopExpiredNs.push_back(static_cast<double>(bt::NowNs() - t0));
    }
    for (int i = 0; i < kN; i++) made[i] = PosixStart(&id[i], -1, kLong[i]);
    for (int i = 0; i < kN; i++) {
        if (!made[i]) continue;
        const uint64_t t0 = bt::NowNs();
        timer_delete(id[i]);
        r.stopRunningNs.push_back(static_cast<double>(bt::NowNs() - t0));
    }
    return r;
}

void Print(Result &r)
{
    std::fprintf(stderr, "%-20s start ns/timer: mean %7.0f  p50 %7.0f  p99 %8.0f\n", r.name,
                 bt::Mean(r.startNs), bt::Quantile(r.startNs, 0.50), bt::Quantile(r.startNs, 0.99));
    std::fprintf(stderr, "%-20s lateness ms:     p50 %7.3f  p99 %7.3f  max %8.3f   (%d of %d arrived)\n",
                 "", bt::Quantile(r.latenessMs, 0.50), bt::Quantile(r.latenessMs, 0.99),
                 bt::Quantile(r.latenessMs, 1.0), r.received, kN);
    std::fprintf(stderr, "%-20s stop ns/timer, running: mean %7.0f  p50 %7.0f  p99 %8.0f\n", "",
                 bt::Mean(r.stopRunningNs), bt::Quantile(r.stopRunningNs, 0.50),
                 bt::Quantile(r.stopRunningNs, 0.99));
    std::fprintf(stderr, "%-20s stop ns/timer, expired: mean %7.0f  p50 %7.0f  p99 %8.0f\n", "",
                 bt::Mean(r.stopExpiredNs), bt::Quantile(r.stopExpiredNs, 0.50),
                 bt::Quantile(r.stopExpiredNs, 0.99));
    if (r.note[0] != '\0') std::fprintf(stderr, "%-20s note: %s\n", "", r.note);
}

}  // namespace

int main()
{
    std::fprintf(stderr,
                 "bench_timer_workload: %d single timers, lengths uniform over 10..1000 ms,\n"
                 "time-outs handled by one receiver; stop of %d running (100..1000 s) and of\n"
                 "the %d expired ones. %u cores.\n",
                 kN, kN, kN, std::thread::hardware_concurrency());
    bt::PrintRule();
    Result lib = RunLibrary();
    Print(lib);
    bt::PrintRule();
    Result asio = RunAsio();
    Print(asio);
    bt::PrintRule();
    Result posix = RunPosix();
    Print(posix);
    bt::PrintRule();
    const bool ok = lib.received == kN && lib.note[0] == '\0';
    return ok ? 0 : 1;
}
