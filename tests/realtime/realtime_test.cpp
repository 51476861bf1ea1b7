// One CPU, a SCHED_FIFO self task and a normal-priority thread: every wait
// of the task for the other thread must block, so that the other thread
// runs and lets it go. A wait that spins or yields instead keeps the CPU
// from the thread it waits for until the kernel's real-time throttling
// steps in, and 20 repetitions then take many seconds.
//
// Each case: the task repeats its operation 20 times while the other
// thread keeps the other side busy; the 20 must end within 10 s (a version
// that blocks needs well under a second). The time is printed.
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <string>

#include "common/case_name.h"
#include "common/flavour.h"
#include "framework/fw_helpers.h"

namespace {

using namespace dzt;
using std::chrono::milliseconds;

constexpr uint32_t kRepeats = 20;
constexpr milliseconds kBound{10000};
constexpr uint32_t kTaskPrio = 5;

// Whether this process may make SCHED_FIFO threads: tried on a thread of
// its own, the answer as a reason to skip (empty when it may).
std::string WhyNoFifo()
{
    std::string why;
    std::thread probe([&why] {
        sched_param param{};
        param.sched_priority = static_cast<int>(kTaskPrio);
        const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        if (err != 0) why = std::string("the process may not use SCHED_FIFO: ") + std::strerror(err);
    });
    probe.join();
    return why;
}

/* What the task and the busy thread share with the test. */
std::atomic<bool> g_stop{false};
std::atomic<uint32_t> g_done{0};       // repetitions the task has finished
std::atomic<int> g_taskPolicy{-1};     // the policy the task found itself under
std::atomic<uint64_t> g_elapsedUs{0};  // the task's 20 repetitions
std::atomic<uint32_t> g_failures{0};
uint32_t g_busyQueue = 0;
void (*g_operation)() = nullptr;

uint32_t RepeatOperation(uint32_t, uint32_t, uint32_t, uint32_t)
{
    int policy = -1;
    sched_param param{};
    (void)pthread_getschedparam(pthread_self(), &policy, &param);
    g_taskPolicy = policy;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kRepeats && !g_stop.load(); ++i) {
        g_operation();
        g_done.fetch_add(1);
        (void)KOR_TaskDelay(7);
    }
    g_elapsedUs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    for (;;) (void)KOR_TaskDelay(60000);
}

void CreateAndDeleteAQueue()
{
    uint32_t id = 0;
    if (KOR_QueueCreate("rt", 4, &id, 0, 8) != 0) g_failures.fetch_add(1);
    if (KOR_QueueDelete(id) != 0) g_failures.fetch_add(1);
}

void BusyOnAQueue()
{
    char buf[8] = {};
    while (!g_stop.load()) {
        if (KOR_QueueWrite(g_busyQueue, "12345678", 8, 0) != 0) g_failures.fetch_add(1);
        (void)KOR_QueueRead(g_busyQueue, 0, buf, sizeof buf);
    }
}

std::atomic<uint64_t> g_sinkCalls{0};
void CountingSink(const char *, uint32_t, void *) { g_sinkCalls.fetch_add(1, std::memory_order_relaxed); }
void OtherCountingSink(const char *, uint32_t, void *) { g_sinkCalls.fetch_add(1, std::memory_order_relaxed); }

void SwapTheSink()
{
    static bool other = false;
    other = !other;
    (void)KOR_SetTraceSink(other ? OtherCountingSink : CountingSink, nullptr);
}

void BusySending()
{
    while (!g_stop.load()) (void)KOR_SendMsg(0, NewMsg(0, 0));
}

void QuietReport(uint32_t, uint32_t, uint32_t, uint32_t, void *) {}

void WatchdogOffAndOn()
{
    if (KOR_SetWatchdog(0, nullptr, nullptr) != 0) g_failures.fetch_add(1);
    if (KOR_SetWatchdog(2, QuietReport, nullptr) != 0) g_failures.fetch_add(1);
}

void BusyWatchdog()
{
    // The watchdog thread itself is the other side: it checks every
    // millisecond; this thread only keeps a FID's figures moving.
    while (!g_stop.load()) {
        (void)KOR_SendMsg(0, NewMsg(0, 0));
        std::this_thread::sleep_for(milliseconds(1));
    }
}

struct RtCase {
    const char *name;
    void (*operation)();
    void (*busy)();
};

void PrintTo(const RtCase &c, std::ostream *os) { *os << c.name; }

class RealTimeOnOneCpu : public FrameworkTest, public ::testing::WithParamInterface<RtCase> {
protected:
    void SetUp() override
    {
        if (dzt::kSlowTarget) GTEST_SKIP() << "under an emulator, real-time priorities mean nothing";
        const std::string why = WhyNoFifo();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
        // The first CPU this process may use, for this thread and every
        // thread made from here on (they inherit it).
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved_)) ++cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        pinned_ = true;
        FrameworkTest::SetUp();
        g_stop = false;
        g_done = 0;
        g_taskPolicy = -1;
        g_elapsedUs = 0;
        g_failures = 0;
        RegisterAllFromFid0(2);
        HookedHost host({0, 1}, 2);
        ASSERT_EQ(host.Start(), 0u);
        ASSERT_EQ(KOR_QueueCreate("busy", 4, &g_busyQueue, 0, 8), 0u);
    }
    void TearDown() override
    {
        if (IsSkipped()) return;
        g_stop = true;
        if (busy_.joinable()) busy_.join();
        (void)KOR_SetWatchdog(0, nullptr, nullptr);
        (void)KOR_SetTraceSink(nullptr, nullptr);
        if (g_busyQueue != 0) {
            EXPECT_EQ(KOR_QueueDelete(g_busyQueue), 0u);
        }
        g_busyQueue = 0;
        FrameworkTest::TearDown();
        if (pinned_) (void)sched_setaffinity(0, sizeof saved_, &saved_);
    }
    cpu_set_t saved_{};
    bool pinned_ = false;
    std::thread busy_;
};

TEST_P(RealTimeOnOneCpu, TwentyRepetitionsEndWellWithinTheBound)
{
    const RtCase &c = GetParam();
    g_operation = c.operation;
    if (c.operation == WatchdogOffAndOn) {
        ASSERT_EQ(KOR_SetWatchdog(2, QuietReport, nullptr), 0u);
    }
    if (c.operation == SwapTheSink) {
        ASSERT_EQ(KOR_SetTraceSink(CountingSink, nullptr), 0u);
    }
    busy_ = std::thread(c.busy);
    std::this_thread::sleep_for(milliseconds(20));  // the other side is busy
    const uint32_t task = KOR_RegisterAndCreateSelfTask(1, RepeatOperation, kTaskPrio);
    ASSERT_GE(task, 1u);
    const bool ended = WaitFor([] { return g_done.load() == kRepeats && g_elapsedUs.load() != 0; }, kBound);
    g_stop = true;
    EXPECT_TRUE(ended) << c.name << ": " << g_done.load() << " of " << kRepeats << " repetitions in " << kBound.count()
                       << " ms";
    EXPECT_EQ(g_taskPolicy.load(), SCHED_FIFO) << "the self task did not run under SCHED_FIFO";
    EXPECT_EQ(g_failures.load(), 0u);
    std::fprintf(stderr, "realtime: %s: %u repetitions in %.1f ms\n", c.name, g_done.load(),
                 static_cast<double>(g_elapsedUs.load()) / 1000.0);
    RecordProperty("elapsed_us", std::to_string(g_elapsedUs.load()));
    EXPECT_TRUE(WaitFor([] { return KOR_DeleteSelfTask(1, 1) == 0; }, kBound));
}

INSTANTIATE_TEST_SUITE_P(Waits, RealTimeOnOneCpu,
                         ::testing::Values(RtCase{"queueCreateDelete", CreateAndDeleteAQueue, BusyOnAQueue},
                                           RtCase{"sinkSwap", SwapTheSink, BusySending},
                                           RtCase{"watchdogOffAndOn", WatchdogOffAndOn, BusyWatchdog}),
                         dzt::CaseName());

}  // namespace
