// Start and stop cost of single timers while n timers are already running
// (n = 0, 1,000, 10,000 and 100,000): 10,000 probe timers are started at
// random lengths among the running ones' (100 to 1,000 s, so none is due),
// then stopped again; the mean cost per start and per stop is reported.
// Each figure is the median of 5 passes (1 for POSIX, whose timer_delete
// is slow). The library's costs stay flat as n grows (each start and stop is two
// tracked blocks and one O(log n) step of the adapter's timer heap).
// Beside it the same on boost::asio::steady_timer (one io_context thread)
// and on POSIX timer_create with SIGEV_THREAD (the kernel's limit on pending
// signals, RLIMIT_SIGPENDING, may stop it short of 100,000 timers). Timer
// groups are shown too: members of one group of 110,000, started and
// stopped by index while n members run.
//
// Run with standard output sent to /dev/null.
#include <signal.h>
#include <time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bench_timer_common.h"

namespace {

constexpr int kProbes = 10000;
const int kRunning[] = {0, 1000, 10000, 100000};

uint32_t FarMs(std::mt19937 &rng) { return 100000U + rng() % 900000U; }

struct Cost {
    double startNs = -1;
    double stopNs = -1;
};

// Each measurement is repeated; the median of the per-operation means is
// reported, so that one disturbed pass does not decide the figure.
constexpr int kRepeats = 5;

class Samples {
public:
    void Add(uint64_t t0, uint64_t t1, uint64_t t2)
    {
        start_.push_back(static_cast<double>(t1 - t0) / kProbes);
        stop_.push_back(static_cast<double>(t2 - t1) / kProbes);
    }
    Cost Median()
    {
        Cost c;
        c.startNs = bt::Quantile(start_, 0.5);
        c.stopNs = bt::Quantile(stop_, 0.5);
        return c;
    }

private:
    std::vector<double> start_;
    std::vector<double> stop_;
};

// ---- library, single timers ---------------------------------------------------

Cost Library(int n)
{
    std::mt19937 rng(static_cast<unsigned>(n) + 7);
    std::vector<RelTimer *> bg(static_cast<size_t>(n), nullptr);
    for (auto &h : bg) {
        if (KOR_StartRelTimer(&h, 0, FarMs(rng), 0, 0, 0) != 0) return {};
    }
    std::vector<RelTimer *> p(kProbes, nullptr);
    std::vector<uint32_t> len(kProbes);
    for (auto &l : len) l = FarMs(rng);
    Samples s;
    for (int r = 0; r < kRepeats; r++) {
        uint64_t t0 = bt::NowNs();
        for (int i = 0; i < kProbes; i++) (void)KOR_StartRelTimer(&p[i], 0, len[i], 0, 0, 0);
        uint64_t t1 = bt::NowNs();
        for (int i = 0; i < kProbes; i++) (void)KOR_StopRelTimer(&p[i]);
        uint64_t t2 = bt::NowNs();
        s.Add(t0, t1, t2);
    }
    for (auto &h : bg) (void)KOR_StopRelTimer(&h);
    return s.Median();
}

// ---- library, members of one group ------------------------------------------------

void NoCallback(uint32_t, uint32_t) {}

Cost Group(int n)
{
    std::mt19937 rng(static_cast<unsigned>(n) + 9);
    RelTimerGrp *g = nullptr;
    const uint32_t count = static_cast<uint32_t>(n + kProbes);
    if (KOR_InitReltimerGrp(&g, 0, count, NoCallback) != 0) return {};
    for (int i = 0; i < n; i++) {
        if (KOR_StartRelTimerofGrp(g, static_cast<uint32_t>(kProbes + i), FarMs(rng), 0, 0) != 0) {
            (void)KOR_FreeRelTimerGrp(g);
            return {};
        }
    }
    std::vector<uint32_t> len(kProbes);
    for (auto &l : len) l = FarMs(rng);
    Samples s;
    for (int r = 0; r < kRepeats; r++) {
        uint64_t t0 = bt::NowNs();
        for (int i = 0; i < kProbes; i++) {
            (void)KOR_StartRelTimerofGrp(g, static_cast<uint32_t>(i), len[i], 0, 0);
        }
        uint64_t t1 = bt::NowNs();
        for (int i = 0; i < kProbes; i++) (void)KOR_StopRelTimerofGrp(g, static_cast<uint32_t>(i));
        uint64_t t2 = bt::NowNs();
        s.Add(t0, t1, t2);
    }
    (void)KOR_FreeRelTimerGrp(g);
    return s.Median();
}

// ---- boost::asio --------------------------------------------------------------------

Cost Asio(int n)
{
    namespace asio = boost::asio;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread th([&] { io.run(); });
    std::mt19937 rng(static_cast<unsigned>(n) + 7);
    auto arm = [&](std::unique_ptr<asio::steady_timer> &t, uint32_t ms) {
        t = std::make_unique<asio::steady_timer>(io);
        t->expires_after(std::chrono::milliseconds(ms));
        t->async_wait([](const boost::system::error_code &) {});
    };
    std::vector<std::unique_ptr<asio::steady_timer>> bg(static_cast<size_t>(n));
    for (auto &t : bg) arm(t, FarMs(rng));
    std::vector<std::unique_ptr<asio::steady_timer>> p(kProbes);
    std::vector<uint32_t> len(kProbes);
    for (auto &l : len) l = FarMs(rng);
    Samples s;
    for (int r = 0; r < kRepeats; r++) {
        uint64_t t0 = bt::NowNs();
        for (int i = 0; i < kProbes; i++) arm(p[i], len[i]);
        uint64_t t1 = bt::NowNs();
        for (int i = 0; i < kProbes; i++) {
            p[i]->cancel();
            p[i].reset();
        }
        uint64_t t2 = bt::NowNs();
        s.Add(t0, t1, t2);
    }
    const Cost c = s.Median();
    for (auto &t : bg) {
        t->cancel();
        t.reset();
    }
    work.reset();
    th.join();
    return c;
}

// ---- POSIX ------------------------------------------------------------------------------

void PosixNop(union sigval) {}

bool PosixArm(timer_t *id, uint32_t ms)
{
    struct sigevent sev;
    std::memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_notify_function = PosixNop;
    if (timer_create(CLOCK_MONOTONIC, &sev, id) != 0) return false;
    struct itimerspec its;
    std::memset(&its, 0, sizeof its);
    its.it_value.tv_sec = ms / 1000;
    its.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    if (timer_settime(*id, 0, &its, nullptr) != 0) {
        timer_delete(*id);
        return false;
    }
    return true;
}

Cost Posix(int n)
{
    std::mt19937 rng(static_cast<unsigned>(n) + 7);
    std::vector<timer_t> bg;
    bg.reserve(static_cast<size_t>(n));
    Cost c;
    for (int i = 0; i < n; i++) {
        timer_t id;
        if (!PosixArm(&id, FarMs(rng))) break;
        bg.push_back(id);
    }
    if (static_cast<int>(bg.size()) == n) {
        std::vector<timer_t> p(kProbes);
        std::vector<uint32_t> len(kProbes);
        for (auto &l : len) l = FarMs(rng);
        int made = 0;
        uint64_t t0 = bt::NowNs();
        for (int i = 0; i < kProbes; i++) made += PosixArm(&p[i], len[i]) ? 1 : 0;
        uint64_t t1 = bt::NowNs();
        for (int i = 0; i < made; i++) timer_delete(p[i]);
        uint64_t t2 = bt::NowNs();
        if (made == kProbes) {
            c.startNs = static_cast<double>(t1 - t0) / kProbes;
            c.stopNs = static_cast<double>(t2 - t1) / kProbes;
        }
    }
    for (timer_t id : bg) timer_delete(id);
    return c;
}

void Cell(double v)
{
    if (v < 0) {
        std::fprintf(stderr, " %9s", "n/a");
    } else {
        std::fprintf(stderr, " %9.0f", v);
    }
}

}  // namespace

int main()
{
    if (bt::StartFramework() != 0) {
        std::fprintf(stderr, "bench_timer_scaling: framework did not start\n");
        return 1;
    }
    std::fprintf(stderr,
                 "bench_timer_scaling: mean ns per start / per stop of %d probe timers while n\n"
                 "timers run (n/a: the implementation could not hold that many timers).\n",
                 kProbes);
    bt::PrintRule();
    std::fprintf(stderr, "%-26s", "n running");
    for (int n : kRunning) std::fprintf(stderr, " %9d %9s", n, "");
    std::fprintf(stderr, "\n%-26s", "");
    for (size_t i = 0; i < sizeof kRunning / sizeof kRunning[0]; i++) std::fprintf(stderr, " %9s %9s", "start", "stop");
    std::fprintf(stderr, "\n");
    struct Row {
        const char *name;
        Cost (*fn)(int);
    } const rows[] = {
        {"library single timer", Library},
        {"library group member", Group},
        {"asio steady_timer", Asio},
        {"POSIX SIGEV_THREAD", Posix},
    };
    for (const Row &row : rows) {
        std::fprintf(stderr, "%-26s", row.name);
        for (int n : kRunning) {
            const Cost c = row.fn(n);
            Cell(c.startNs);
            Cell(c.stopNs);
        }
        std::fprintf(stderr, "\n");
    }
    bt::PrintRule();
    bt::StopFramework();
    return 0;
}
