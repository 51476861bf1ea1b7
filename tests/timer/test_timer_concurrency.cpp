// Concurrency and lifetime of timers and groups: the
// deadlock a stop under the timer mutex would cause with a callback that
// takes it, concurrent stops of one member, a group released while its
// callbacks re-arm members, and single timers started, expiring and stopped
// from several threads. Meant to run under ThreadSanitizer and ASan too.
// A watchdog ends a case that hangs with a message instead of a time-out.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "timer_fixture.h"

using dzt::TheInbox;
using dzt::TimerTest;
using dzt::Watchdog;

namespace {

int Rounds(int n) { return dzt::kSlow ? n / 5 + 1 : n; }

// ---- A stop of member A from a thread vs. A's callback taking the mutex ----

RelTimerGrp *g_grpA = nullptr;
std::atomic<int> g_cbA{0};
std::atomic<uint32_t> g_cbErr{0};

// Member 0's callback starts and stops member 1: both take the timer mutex.
void MutexTakingCallback(uint32_t ulParam, uint32_t)
{
    if (ulParam != 0) {
        return;
    }
    g_cbA++;
    // Linger first, so that the other thread's stop finds the callback
    // running and waits for it before the callback asks for the mutex.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    uint32_t rc = KOR_StartRelTimerofGrp(g_grpA, 1, 60000, 1, 0);
    if (rc != 0) g_cbErr = rc;
    rc = KOR_StopRelTimerofGrp(g_grpA, 1);
    if (rc != 0 && rc != KOR_ERR_GRP_STOP_IDLE) g_cbErr = rc;
}

}  // namespace

TEST_F(TimerTest, StopFromAThreadDoesNotDeadlockWithACallbackThatTakesTheTimerMutex)
{
    Watchdog dog(120, "stop vs. callback taking the timer mutex");
    ASSERT_EQ(KOR_InitReltimerGrp(&g_grpA, 0, 2, MutexTakingCallback), 0U);
    std::mt19937 rng(12345);
    const int rounds = Rounds(300);
    for (int i = 0; i < rounds; ++i) {
        ASSERT_EQ(KOR_StartRelTimerofGrp(g_grpA, 0, 1, 0, 1), 0U);  // periodic, 1 ms
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        const uint32_t rc = KOR_StopRelTimerofGrp(g_grpA, 0);
        ASSERT_EQ(rc, 0U) << "round " << i;
        const int seen = g_cbA.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(g_cbA.load(), seen) << "callback after its stop returned, round " << i;
    }
    EXPECT_GT(g_cbA.load(), 0);
    EXPECT_EQ(g_cbErr.load(), 0U);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g_grpA), 0U);
}

// ---- Concurrent stops of one member ----------------------------------------

namespace {
RelTimerGrp *g_grpB = nullptr;
std::atomic<int> g_cbB{0};
void CountingCallback(uint32_t, uint32_t) { g_cbB++; }
}  // namespace

TEST_F(TimerTest, ConcurrentStopsOfOneMemberSucceedExactlyOnce)
{
    Watchdog dog(120, "concurrent stops");
    ASSERT_EQ(KOR_InitReltimerGrp(&g_grpB, 1, 1, CountingCallback), 0U);
    const int rounds = Rounds(300);
    for (int i = 0; i < rounds; ++i) {
        ASSERT_EQ(KOR_StartRelTimerofGrp(g_grpB, 0, 1, 0, 1), 0U);
        std::this_thread::sleep_for(std::chrono::microseconds(500 + (i % 7) * 100));
        std::atomic<int> go{0};
        uint32_t rc[3] = {};
        std::vector<std::thread> ts;
        for (int t = 0; t < 3; ++t) {
            ts.emplace_back([&, t] {
                while (go.load() == 0) {}
                rc[t] = KOR_StopRelTimerofGrp(g_grpB, 0);
            });
        }
        go = 1;
        for (auto &t : ts) t.join();
        int ok = 0;
        for (uint32_t r : rc) {
            if (r == 0) {
                ++ok;
            } else {
                EXPECT_EQ(r, KOR_ERR_GRP_STOP_IDLE);
            }
        }
        ASSERT_EQ(ok, 1) << "round " << i;
        ASSERT_EQ(g_grpB->pstTimers[0].ulRunning, 0U);
        ASSERT_EQ(g_grpB->pstTimers[0].hTimer, nullptr);
    }
    EXPECT_EQ(KOR_FreeRelTimerGrp(g_grpB), 0U);
}

// ---- Start and stop of one member racing from several threads ---------------

TEST_F(TimerTest, StartsAndStopsOfOneMemberFromSeveralThreadsStayConsistent)
{
    Watchdog dog(120, "start/stop race");
    ASSERT_EQ(KOR_InitReltimerGrp(&g_grpB, 1, 2, CountingCallback), 0U);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            while (!stop.load()) {
                const uint32_t idx = rng() % 2;
                uint32_t rc;
                if (rng() % 2) {
                    rc = KOR_StartRelTimerofGrp(g_grpB, idx, rng() % 3, idx, static_cast<uint8_t>(rng() % 2));
                    if (rc != 0) bad = rc;
                } else {
                    rc = KOR_StopRelTimerofGrp(g_grpB, idx);
                    if (rc != 0 && rc != KOR_ERR_GRP_STOP_IDLE) bad = rc;
                }
            }
        });
    }
    dzt::SleepMs(dzt::kSlow ? 300 : 1000);
    stop = true;
    for (auto &t : ts) t.join();
    EXPECT_EQ(bad.load(), 0U);
    for (uint32_t i = 0; i < 2; ++i) {
        const RelTimer &m = g_grpB->pstTimers[i];
        EXPECT_EQ(m.ulRunning != 0, m.hTimer != nullptr) << "member " << i << " left mid-stop";
    }
    EXPECT_EQ(KOR_FreeRelTimerGrp(g_grpB), 0U);
    const int n = g_cbB.load();
    dzt::SleepMs(20);
    EXPECT_EQ(g_cbB.load(), n) << "callback after the release";
}

// ---- A group released while its callbacks re-arm members ---------------------

namespace {
std::atomic<RelTimerGrp *> g_grpC{nullptr};
std::atomic<int> g_cbC{0};
std::atomic<uint32_t> g_cbCErr{0};

// Every member is a one-shot that re-arms itself and a neighbour from its
// callback; during the release these calls are refused.
void RearmCallback(uint32_t ulParam, uint32_t ulName)
{
    g_cbC++;
    RelTimerGrp *g = g_grpC.load();
    uint32_t rc = KOR_StopRelTimerofGrp(g, ulParam);
    if (rc != 0 && rc != KOR_ERR_GRP_STOP_INVALID && rc != KOR_ERR_GRP_STOP_IDLE) g_cbCErr = rc;
    rc = KOR_StartRelTimerofGrp(g, ulParam, 1 + ulName % 2, ulName, 0);
    if (rc != 0 && rc != KOR_ERR_GRP_START_GRP) g_cbCErr = rc;
    rc = KOR_StartRelTimerofGrp(g, (ulParam + 1) % g->ulCount, 1, ulName + 1, 0);
    if (rc != 0 && rc != KOR_ERR_GRP_START_GRP) g_cbCErr = rc;
}
}  // namespace

TEST_F(TimerTest, GroupReleasedWhileItsCallbacksRearmMembers)
{
    Watchdog dog(120, "release while re-arming");
    const int rounds = Rounds(60);
    for (int i = 0; i < rounds; ++i) {
        RelTimerGrp *g = nullptr;
        ASSERT_EQ(KOR_InitReltimerGrp(&g, 2, 4, RearmCallback), 0U);
        g_grpC = g;
        for (uint32_t m = 0; m < 4; ++m) {
            ASSERT_EQ(KOR_StartRelTimerofGrp(g, m, 1, m, 0), 0U);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i % 10) * 500));
        const int before = g_cbC.load();
        ASSERT_EQ(KOR_FreeRelTimerGrp(g), 0U) << "round " << i;
        const int after = g_cbC.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ASSERT_EQ(g_cbC.load(), after) << "a callback ran after the release returned";
        (void)before;
    }
    EXPECT_GT(g_cbC.load(), rounds);
    EXPECT_EQ(g_cbCErr.load(), 0U);
}

// ---- Single timers from several threads --------------------------------------

TEST_F(TimerTest, SingleTimersFromSeveralThreadsWithExpiriesAndStops)
{
    Watchdog dog(120, "single timers from several threads");
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    std::atomic<uint32_t> bad{0};
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) + 100);
            RelTimer *hs[8] = {};
            while (!stop.load()) {
                RelTimer *&h = hs[rng() % 8];
                if (h == nullptr) {
                    const uint32_t rc = KOR_StartRelTimer(&h, rng() % dzt::kPidNum, rng() % 4, static_cast<uint32_t>(t),
                                                          0, static_cast<uint8_t>(rng() % 2));
                    if (rc != 0) bad = rc;
                } else {
                    const uint32_t rc = KOR_StopRelTimer(&h);
                    if (rc != 0) bad = rc;
                }
            }
            for (RelTimer *&h : hs) {
                if (h != nullptr && KOR_StopRelTimer(&h) != 0) bad = 1;
            }
        });
    }
    dzt::SleepMs(dzt::kSlow ? 300 : 1000);
    stop = true;
    for (auto &t : ts) t.join();
    EXPECT_EQ(bad.load(), 0U);
    EXPECT_GT(TheInbox().Count(), 0U);
    // Let queued time-outs drain (they name released records; nobody follows them).
    dzt::SleepMs(50);
}

// ---- A callback that releases its own group ------------------------------------

namespace {
std::atomic<RelTimerGrp *> g_grpD{nullptr};
std::atomic<uint32_t> g_freeRc{0xFFFFFFFFU};
std::atomic<int> g_cbD{0};

void ReleasingCallback(uint32_t ulParam, uint32_t)
{
    g_cbD++;
    if (ulParam == 1) {
        g_freeRc = KOR_FreeRelTimerGrp(g_grpD.exchange(nullptr));
    }
}
}  // namespace

TEST_F(TimerTest, CallbackMayReleaseItsOwnGroup)
{
    Watchdog dog(60, "release from a callback");
    RelTimerGrp *g = nullptr;
    ASSERT_EQ(KOR_InitReltimerGrp(&g, 0, 3, ReleasingCallback), 0U);
    g_grpD = g;
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, 1, 0, 1), 0U);  // periodic, still running then
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 2, 60000, 0, 0), 0U);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 1, 20, 0, 1), 0U);  // its callback releases the group
    ASSERT_TRUE(dzt::WaitFor([] { return g_freeRc.load() != 0xFFFFFFFFU; }));
    EXPECT_EQ(g_freeRc.load(), 0U);
    dzt::SleepMs(10);
    const int n = g_cbD.load();
    dzt::SleepMs(30);
    EXPECT_EQ(g_cbD.load(), n) << "a member fired after its group was released";
}
