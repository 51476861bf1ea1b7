// This executable interposes two adapter operations, each forwarding to the
// next definition (neb_fault's wrapper, then the adapter) found with
// dlsym(RTLD_NEXT):
//  - RAXO_MemTypeMallocD hands out blocks filled with 0xA5, so that the
//    zero fills of the timer record, the group, its members and the
//    time-out message are seen doing their work;
//  - RAXO_SemPost, when called on the adapter's timer thread while a test
//    arms it, returns only some milliseconds after the real post. The post
//    of KOR_SendMsg makes the time-out visible to the FID loop, so the
//    owner's message function then runs while the time-out is still being
//    sent: a KOR_StopRelTimer from it must wait for the timer thread to
//    leave the expiry function, and must not release the record under it.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/interpose.h"
#include "timer_fixture.h"

using dzt::TheInbox;
using dzt::TimerTest;

namespace {
std::atomic<bool> g_dirty{false};
std::atomic<bool> g_delayArmed{false};
std::atomic<uint64_t> g_timerThreadId{0};
std::atomic<uint64_t> g_sendLeftNs{0};  // when the delayed post returned
constexpr unsigned kDelayMs = 30 * dzt::kScale;
}  // namespace

DZ_INTERPOSE(void *, RAXO_MemTypeMallocD, (uint32_t ulSize, uint32_t ulMemType, uint32_t ulLine, const char *pcFile))
{
    void *block = DZ_REAL(RAXO_MemTypeMallocD)(ulSize, ulMemType, ulLine, pcFile);
    if (block != nullptr && g_dirty.load()) {
        memset(block, 0xA5, ulSize);
    }
    return block;
}

DZ_INTERPOSE(int32_t, RAXO_SemPost, (RAXO_SEM_T * pstSem))
{
    const int32_t rc = DZ_REAL(RAXO_SemPost)(pstSem);
    if (g_delayArmed.load() && static_cast<uint64_t>(pthread_self()) == g_timerThreadId.load()) {
        g_delayArmed = false;
        dzt::SleepMs(kDelayMs);
        g_sendLeftNs = dzt::NowNs();
    }
    return rc;
}

TEST_F(TimerTest, StopFromTheMessageFunctionWaitsWhileTheTimeOutIsStillBeingSent)
{
    static std::mutex mu;
    static RelTimer *h = nullptr;
    static std::atomic<uint32_t> rc{0xFFFFFFFFU};
    static std::atomic<uint64_t> stopStartNs{0};
    static std::atomic<uint64_t> stopEndNs{0};
    g_timerThreadId = static_cast<uint64_t>(dzt::TimerThread());
    dzt::SetMsgHook([](uint32_t, MsgBlock *msg) {
        std::lock_guard<std::mutex> lock(mu);
        if (h != nullptr && reinterpret_cast<TimeOutMsg *>(msg)->pstTimer == h) {
            stopStartNs = dzt::NowNs();
            rc = KOR_StopRelTimer(&h);
            stopEndNs = dzt::NowNs();
        }
    });
    const int rounds = dzt::kSlow ? 4 : 10;
    int delayed = 0;  // rounds whose send posted the loop's wake-up (and was delayed there)
    int met = 0;      // rounds in which the stop began while the send was still going on
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        stopEndNs = 0;
        g_sendLeftNs = 0;
        // A send posts the loop's wake-up only when the loop sleeps, and the
        // loop spins a moment before it does: give it time to fall asleep.
        dzt::SleepMs(20);
        g_delayArmed = true;
        {
            std::lock_guard<std::mutex> lock(mu);
            ASSERT_EQ(KOR_StartRelTimer(&h, i % 2 ? 3 : 1, 2, 0, 0, static_cast<uint8_t>(i % 2)), 0U);
        }
        ASSERT_TRUE(dzt::WaitFor([] { return stopEndNs.load() != 0; }));
        EXPECT_EQ(rc.load(), 0U);
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(h, nullptr);
        if (g_sendLeftNs.load() == 0) continue;  // the loop was awake: no post to delay
        ++delayed;
        if (stopStartNs.load() < g_sendLeftNs.load()) {
            ++met;
        }
        EXPECT_GE(stopEndNs.load(), g_sendLeftNs.load()) << "the stop returned while the time-out was still being sent";
    }
    // The FID thread normally wakes well within the delay, and is asleep
    // when the time-out comes; on a loaded machine some rounds may miss
    // either, not all of them.
    EXPECT_GT(delayed, 0) << "no send posted the loop's wake-up on the timer thread";
    EXPECT_GT(met, 0) << "no stop ever met a time-out that was still being sent";
}

TEST_F(TimerTest, RecordsAndTheTimeOutMessageAreZeroFilled)
{
    g_dirty = true;
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, 3, 2, 5, 6, 0), 0U);
    ASSERT_TRUE(TheInbox().WaitCount(1));
    const TimeOutMsg m = TheInbox().Snapshot()[0].msg;
    EXPECT_EQ(m.ulReserved, 0U);
    EXPECT_EQ(m.ucReserved, 0U);
    EXPECT_NE(m.aulReserved[0], 0U) << "the start's serial";
    EXPECT_EQ(m.aulReserved[1], 0U);
    EXPECT_EQ(m.ulSenderPid, 1U);
    EXPECT_EQ(m.ulName, 5U);
    EXPECT_EQ(m.ulParam, 6U);
    // Bytes between ucReserved and ulName (padding) are zero too.
    unsigned char raw[sizeof(TimeOutMsg)];
    std::memcpy(raw, &m, sizeof raw);
    for (size_t i = offsetof(TimeOutMsg, ucReserved) + 1; i < offsetof(TimeOutMsg, ulName); ++i) {
        EXPECT_EQ(raw[i], 0U) << "byte " << i;
    }
    EXPECT_EQ(h->pfnCallback, nullptr);
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);

    RelTimerGrp *g = nullptr;
    ASSERT_EQ(KOR_InitReltimerGrp(&g, 0, 3, [](uint32_t, uint32_t) {}), 0U);
    g_dirty = false;
    for (uint32_t i = 0; i < 3; ++i) {
        const RelTimer &mem = g->pstTimers[i];
        EXPECT_EQ(mem.ulName, 0U);
        EXPECT_EQ(mem.ulParam, 0U);
        EXPECT_EQ(mem.ulMode, 0U);
        EXPECT_EQ(mem.ulLength, 0U);
        EXPECT_EQ(mem.hTimer, nullptr);
        EXPECT_EQ(mem.ulRunning, 0U);
        EXPECT_EQ(mem.ulPid, 0U);
    }
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}
