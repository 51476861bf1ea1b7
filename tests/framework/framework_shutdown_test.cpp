// Shut-down while senders and time-outs are under way: every send returns 0
// or 0x20040010, no blocked sender is left behind, no table is touched once
// released (ASan/TSan builds check), nothing leaks.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/flavour.h"
#include "common/quiet_stdout.h"
#include "common/watchdog.h"
#include "fault/neb_fault.h"
#include "fw_helpers.h"

namespace {

using namespace dzt;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class Shutdown : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        quiet_.Capture();  // the trace lines of many sends
    }
    void TearDown() override
    {
        quiet_.Release();
        FrameworkTest::TearDown();
    }

private:
    QuietStdout quiet_;
};

long ElapsedMs(steady_clock::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count());
}

TEST_F(Shutdown, SendersRacingShutDownGetZeroOrNotConfigured)
{
    constexpr int kCycles = dzt::kSlowTarget ? 5 : 25;
    constexpr uint32_t kFids = 4, kSenders = 6;
    std::atomic<uint64_t> delivered{0};
    g_msg = [&](uint32_t, MsgBlock *) { delivered.fetch_add(1, std::memory_order_relaxed); };
    uint64_t accepted = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        RegisterAllFromFid0(kFids);
        HookedHost host({0, 1, 2, 3}, kFids);
        ASSERT_EQ(host.Start(), 0u);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> ok{0}, refused{0}, other{0};
        std::vector<std::thread> threads;
        for (uint32_t s = 0; s < kSenders; ++s) {
            threads.emplace_back([&, s] {
                uint32_t i = 0;
                // Keep sending past the shut-down: those sends are refused.
                while (!stop.load()) {
                    uint32_t r = KOR_SendMsg(s % kFids, NewMsg(s % kFids, (s + i++) % kFids));
                    if (r == 0)
                        ok.fetch_add(1);
                    else if (r == KOR_ERR_MSG_NULL)
                        refused.fetch_add(1);
                    else
                        other.fetch_add(1);
                    if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
            });
        }
        std::this_thread::sleep_for(milliseconds(5 + cycle % 7));
        Watchdog dog("the shut-down and the racing senders' sends after it", milliseconds(30000));
        ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
        // Until a sender has met the shut-down: on a busy machine none may
        // run within any fixed time after it.
        const bool metShutDown = WaitFor([&] { return refused.load() > 0; });
        stop = true;
        for (auto &t : threads) t.join();
        EXPECT_EQ(other.load(), 0u);
        EXPECT_TRUE(metShutDown) << "no send was refused within 10 s of the shut-down";
        accepted += ok.load();
        EXPECT_EQ(LiveBlocks(), base_) << "cycle " << cycle;
        EXPECT_TRUE(TablesNull());
    }
    // Accepted blocks were delivered or freed undelivered by an ending loop.
    EXPECT_LE(delivered.load(), accepted);
    EXPECT_GT(delivered.load(), 0u);
}

TEST_F(Shutdown, SendersBlockedOnAFullRingAreWokenAndFreeTheirBlocks)
{
    Latch entered, release;
    g_msg = [&](uint32_t, MsgBlock *m) {
        if (SeqOf(m) == 0) {
            entered.Open();
            EXPECT_TRUE(release.Wait(milliseconds(20000)));
        }
    };
    RegisterAllFromFid0(2);
    HookedHost host({0, 1}, 2);
    ASSERT_EQ(host.Start(), 0u);
    ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0, 0)), 0u);
    ASSERT_TRUE(entered.Wait());
    for (uint32_t i = 1; i <= 99; ++i) ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0, i)), 0u);
    constexpr int kBlocked = 3;
    std::atomic<uint32_t> results[kBlocked];
    std::atomic<int> returned{0};
    std::vector<std::thread> blocked;
    for (int b = 0; b < kBlocked; ++b) {
        results[b] = 0xDEAD;
        blocked.emplace_back([&, b] {
            results[b] = KOR_SendMsg(1, NewMsg(1, 0, 100 + b));
            returned.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_EQ(returned.load(), 0);
    std::atomic<bool> shutDown{false};
    std::thread closer([&] {
        EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
        shutDown = true;
    });
    // Shut-down wakes every blocked sender at once, while the message
    // function still holds the loop (so shut-down itself waits).
    EXPECT_TRUE(WaitFor([&] { return returned.load() == kBlocked; }, milliseconds(5000)));
    for (int b = 0; b < kBlocked; ++b) EXPECT_EQ(results[b].load(), KOR_ERR_MSG_NULL) << "sender " << b;
    EXPECT_FALSE(shutDown.load());
    release.Open();
    closer.join();
    for (auto &t : blocked) t.join();
    EXPECT_TRUE(shutDown.load());
    EXPECT_TRUE(TablesNull());
    EXPECT_EQ(LiveBlocks(), base_);
}

// The adapter's timer thread calling KOR_SendMsg, as a single timer's
// time-out does: a periodic timer the host never stops keeps firing through
// shut-down, the stopped state and the next start-up.
struct TimerSender {
    std::atomic<uint64_t> ok{0}, refused{0}, other{0};
};

void TimerSend(void *arg)
{
    auto *ts = static_cast<TimerSender *>(arg);
    uint32_t r = KOR_SendMsg(1, NewMsg(1, 0));
    if (r == 0)
        ts->ok.fetch_add(1);
    else if (r == KOR_ERR_MSG_NULL)
        ts->refused.fetch_add(1);
    else
        ts->other.fetch_add(1);
}

TEST_F(Shutdown, TimeOutsFiringThroughShutDownAreDeliveredOrDropped)
{
    constexpr int kCycles = dzt::kSlowTarget ? 10 : 60;
    std::atomic<uint64_t> delivered{0};
    g_msg = [&](uint32_t, MsgBlock *) { delivered.fetch_add(1); };
    TimerSender ts;
    RAXO_TIMER_T timers[4];
    for (auto &t : timers) {
        t = RAXO_CreateRelTimerM(TimerSend, RAXO_TIMER_PERIODIC, __LINE__, __FILE__);
        ASSERT_NE(t, nullptr);
    }
    for (auto &t : timers) ASSERT_EQ(RAXO_StartRelTimer(t, 1, &ts), 0);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        RegisterAllFromFid0(2);
        HookedHost host({0, 0}, 2);
        ASSERT_EQ(host.Start(), 0u);
        std::this_thread::sleep_for(milliseconds(3 + cycle % 5));
        ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
        std::this_thread::sleep_for(milliseconds(cycle % 3));
    }
    for (auto &t : timers) ASSERT_EQ(RAXO_FreeRelTimer(t), 0);
    EXPECT_EQ(ts.other.load(), 0u);
    EXPECT_GT(ts.ok.load(), 0u);
    EXPECT_GT(ts.refused.load(), 0u);
    EXPECT_LE(delivered.load(), ts.ok.load());
    EXPECT_EQ(LiveBlocks(), base_);
}

TEST_F(Shutdown, ShutDownWithBusyLoopsAndBlockedSendersEnds)
{
    // Busy loops end after the block they hold; idle ones at once.
    std::atomic<bool> stop{false};
    g_msg = [&](uint32_t, MsgBlock *) { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    RegisterAllFromFid0(8);
    HookedHost host({0, 1, 2, 3, 4, 5, 6, 7}, 8);
    ASSERT_EQ(host.Start(), 0u);
    std::vector<std::thread> threads;
    for (uint32_t s = 0; s < 4; ++s) {
        threads.emplace_back([&, s] {
            while (!stop.load()) (void)KOR_SendMsg(s, NewMsg(s, s));
        });
    }
    std::this_thread::sleep_for(milliseconds(50));
    auto t0 = steady_clock::now();
    EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    long ms = ElapsedMs(t0);
    stop = true;
    for (auto &t : threads) t.join();
    EXPECT_LT(ms, 3000) << "shut-down took " << ms << " ms";
    EXPECT_EQ(LiveBlocks(), base_);
}

// Six idle FIDs, a seventh whose ring is full with two senders blocked on
// it, a thread blocked in a queue read and a periodic timer: shut-down
// returns (a bounded wait says so if it does not), the senders are refused,
// and the queue and the timer work on.
TEST_F(Shutdown, ReturnsWithIdleFidsBlockedSendersAQueueReaderAndAPeriodicTimer)
{
    constexpr uint32_t kSlowPid = 6;
    g_msg = [](uint32_t pid, MsgBlock *) {
        if (pid == kSlowPid) std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    RegisterAllFromFid0(7);
    HookedHost host({0, 1, 2, 3, 4, 5, 6}, 7);
    ASSERT_EQ(host.Start(), 0u);
    uint32_t queue = 0;
    ASSERT_EQ(KOR_QueueCreate("down", 4, &queue, 0, 16), 0u);
    std::atomic<uint32_t> readResult{0};
    std::thread reader([&] {
        char buf[16];
        readResult = KOR_QueueRead(queue, 0, buf, sizeof buf) + 1U;
    });
    RelTimer *timer = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&timer, 0, 1, 1, 0, 1), 0u);
    std::atomic<uint32_t> refused{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i) {
        senders.emplace_back([&] {
            while (KOR_SendMsg(0, NewMsg(0, kSlowPid)) == 0) {}
            refused.fetch_add(1);
        });
    }
    ASSERT_TRUE(WaitFor([] {
        KOR_FID_HEALTH h{};
        return KOR_GetFidHealth(kSlowPid, &h) == 0 && h.ulBlockedSenders == 2;
    })) << "the two senders never blocked on the full ring";
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread down([done] {
        EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
        done->store(true);
    });
    if (!WaitFor([&] { return done->load(); })) {
        std::fprintf(stderr, "FATAL: ORVANE_TalvoAdaptDeInit did not return\n");
        std::_Exit(1);
    }
    down.join();
    for (auto &t : senders) t.join();
    EXPECT_EQ(refused.load(), 2u);
    EXPECT_EQ(KOR_StopRelTimer(&timer), 0u);
    EXPECT_EQ(readResult.load(), 0u) << "the queue read ended with the framework";
    EXPECT_EQ(KOR_QueueWrite(queue, "go", 2, 0), 0u);
    if (!WaitFor([&] { return readResult.load() != 0; })) {
        std::fprintf(stderr, "FATAL: the queue read did not return after a write\n");
        std::_Exit(1);
    }
    reader.join();
    EXPECT_EQ(readResult.load(), 3u);
    EXPECT_EQ(KOR_QueueDelete(queue), 0u);
    EXPECT_EQ(LiveBlocks(), base_);
}

}  // namespace
