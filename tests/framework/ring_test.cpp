// A FID's ring: what a host reading FidQue sees of the blocks waiting in
// it, and the wake-up of a sleeping FID loop.
//
// The wake-up: a loop that finds its ring empty
// sleeps on its message semaphore, and a sender posts it only when it sees
// the loop asleep; a wake-up lost between the two would still be covered by
// the loop's 1000 ms time-out. Here that time-out is taken away: the loop's
// wait on a ring's message semaphore is interposed (RAXO_SemWaitWatched, or
// RAXO_SemWaitTimeOut for a loop that raises the flag itself) and waits on
// in slices of 2 s. A slice that ends with the same block in the next slot
// as the slice before (for the watched wait, which looks at the slot before
// it sleeps: a slice that ends with a block there) is a lost wake-up:
// counted, and the wait returns so that the case goes on. Each case makes
// the loop go to sleep as often as it can while senders store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/case_name.h"
#include "common/flavour.h"
#include "common/interpose.h"
#include "common/watchdog.h"
#include "fw_helpers.h"

namespace {

std::atomic<bool> g_waitForever{false};
std::atomic<uint64_t> g_foreverWaits{0};
std::atomic<uint64_t> g_lostWakeUps{0};

// The ring whose message semaphore this is, or null.
FidQue *RingOf(const RAXO_SEM_T *pstSem)
{
    FidQue *pstQue = g_staQue;
    if (pstQue == nullptr) return nullptr;
    for (uint32_t f = 0; f < __atomic_load_n(&g_ulFidNum, __ATOMIC_ACQUIRE); ++f) {
        if (pstSem == &pstQue[f].stMsgSem) return &pstQue[f];
    }
    return nullptr;
}

}  // namespace

DZ_INTERPOSE(int32_t, RAXO_SemWaitTimeOut, (RAXO_SEM_T * pstSem, uint32_t ulTimeoutMs))
{
    FidQue *pstQue = (ulTimeoutMs != 0 && g_waitForever.load()) ? RingOf(pstSem) : nullptr;
    if (pstQue == nullptr) return DZ_REAL(RAXO_SemWaitTimeOut)(pstSem, ulTimeoutMs);
    g_foreverWaits.fetch_add(1);
    // On the loop's own thread: its read index is its own.
    const MsgBlock *pLast = nullptr;
    while (DZ_REAL(RAXO_SemWaitTimeOut)(pstSem, 2000) != 0) {
        const MsgBlock *pNext = __atomic_load_n(&pstQue->apMsg[pstQue->lReadIdx], __ATOMIC_SEQ_CST);
        if (pNext != nullptr && pNext == pLast) {
            g_lostWakeUps.fetch_add(1);
            break;
        }
        pLast = pNext;
    }
    return 0;
}

// Left out where the test runs over an adapter without the watched wait
// (DZ_RING_TEST_UNWATCHED): defined here, it would be the library's.
#if !defined(DZ_RING_TEST_UNWATCHED)
DZ_INTERPOSE(int32_t, RAXO_SemWaitWatched,
             (RAXO_SEM_T * pstSem, uint32_t ulTimeoutMs, void *const *ppWatch, uint32_t *pulAsleep))
{
    FidQue *pstQue = (ulTimeoutMs != 0 && g_waitForever.load()) ? RingOf(pstSem) : nullptr;
    if (pstQue == nullptr) return DZ_REAL(RAXO_SemWaitWatched)(pstSem, ulTimeoutMs, ppWatch, pulAsleep);
    g_foreverWaits.fetch_add(1);
    int32_t lResult;
    while ((lResult = DZ_REAL(RAXO_SemWaitWatched)(pstSem, 2000, ppWatch, pulAsleep)) < 0) {
        if (__atomic_load_n(ppWatch, __ATOMIC_SEQ_CST) != nullptr) {
            g_lostWakeUps.fetch_add(1);
            return RAXO_SEM_WATCH_SEEN;
        }
    }
    return lResult;
}
#endif

namespace {

using namespace dzt;

void NoSink(const char *, uint32_t, void *) {}

constexpr uint32_t kLoadDivisor = dzt::kSlowTarget ? 20U : (dzt::kTsan ? 10U : 1U);

// Every message is answered by a post of the semaphore its body names
// (a host thread's), or forwarded to the other PID until its count runs out.
struct Body {
    RAXO_SEM_T *pstReply;
    uint32_t ulHopsLeft;
};

MsgBlock *NewBody(uint32_t sender, uint32_t receiver, const Body &b)
{
    MsgBlock *m = KOR_AllocMsg(sender, sizeof(Body));
    if (m == nullptr) return nullptr;
    m->ulSenderPid = sender;
    m->ulReceiverPid = receiver;
    *static_cast<Body *>(m->pBody) = b;
    return m;
}

struct WakeCase {
    const char *name;
    uint32_t pids;  // PID p on FID p % fids
    uint32_t fids;
    uint32_t senders;  // host threads; 0: one chain of hops between PIDs 0 and 1
    uint32_t burst;    // blocks a host thread sends before it waits for their replies
    uint32_t rounds;   // per host thread, or hops of the chain
};

// The framework fixture with the trace lines going to a sink that drops
// them; after shut-down the interposed wait is the adapter's again.
class QuietRingTest : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        ASSERT_EQ(KOR_SetTraceSink(NoSink, nullptr), 0u);
    }
    void TearDown() override
    {
        FrameworkTest::TearDown();
        g_waitForever = false;
        (void)KOR_SetTraceSink(nullptr, nullptr);
    }
};

class RingWake : public QuietRingTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(RingWake, EveryBlockIsDeliveredWithoutTheLoopsTimeOut)
{
    const WakeCase &c = GetParam();
    const uint32_t rounds = c.rounds / kLoadDivisor;
    RegisterAllFromFid0(c.pids);
    g_msg = [&c](uint32_t pid, MsgBlock *msg) {
        Body b = *static_cast<const Body *>(msg->pBody);
        if (b.ulHopsLeft == 0) {
            (void)RAXO_SemPost(b.pstReply);
            return;
        }
        --b.ulHopsLeft;
        const uint32_t next = (pid + 1U) % c.pids;
        MsgBlock *m = NewBody(pid, next, b);
        if (m == nullptr || KOR_SendMsg(pid, m) != 0) ADD_FAILURE() << "forward from PID " << pid;
    };
    g_foreverWaits = 0;
    g_lostWakeUps = 0;
    g_waitForever = true;
    ASSERT_EQ(HookedHost(RoundRobin(c.pids, c.fids), c.fids).Start(), 0u);

    {
        const dzt::Watchdog dog(60, c.name);
        if (c.senders == 0) {
            RAXO_SEM_T done;
            ASSERT_EQ(RAXO_SemInit(&done, 0, 0), 0);
            MsgBlock *m = NewBody(0, 0, Body{&done, rounds});
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(KOR_SendMsg(0, m), 0u);
            EXPECT_EQ(RAXO_SemWait(&done), 0);
            EXPECT_EQ(RAXO_SemDestroy(&done), 0);
        } else {
            std::vector<std::thread> threads;
            for (uint32_t t = 0; t < c.senders; ++t) {
                threads.emplace_back([&c, t, rounds] {
                    RAXO_SEM_T reply;
                    if (RAXO_SemInit(&reply, 0, 0) != 0) {
                        ADD_FAILURE() << "semaphore of sender " << t;
                        return;
                    }
                    const uint32_t receiver = t % c.pids;
                    for (uint32_t r = 0; r < rounds; ++r) {
                        for (uint32_t k = 0; k < c.burst; ++k) {
                            MsgBlock *m = NewBody(receiver, receiver, Body{&reply, 0});
                            if (m == nullptr || KOR_SendMsg(receiver, m) != 0) ADD_FAILURE() << "send of " << t;
                        }
                        for (uint32_t k = 0; k < c.burst; ++k) (void)RAXO_SemWait(&reply);
                    }
                    (void)RAXO_SemDestroy(&reply);
                });
            }
            for (std::thread &th : threads) th.join();
        }
    }
    // The interposed wait was taken: the loops did go to sleep.
    EXPECT_GT(g_foreverWaits.load(), 0u);
    EXPECT_EQ(g_lostWakeUps.load(), 0u) << "blocks left waiting in a ring while its loop slept";
}

const WakeCase kWakeCases[] = {
    {"OneHostThreadPingsOneFid", 1, 1, 1, 1, 20000},           {"FourHostThreadsPingOneFid", 4, 1, 4, 1, 10000},
    {"EightHostThreadsSendBurstsToTwoFids", 4, 2, 8, 7, 3000}, {"ChainOfHopsBetweenTwoFids", 2, 2, 0, 0, 40000},
    {"ChainOfHopsAroundFourFids", 4, 4, 0, 0, 40000},
};

INSTANTIATE_TEST_SUITE_P(Cases, RingWake, ::testing::ValuesIn(kWakeCases), dzt::CaseName());

// A host that reads the ring while its loop is held in a message function
// sees the waiting blocks in the slots from lReadIdx on, in the order they
// were sent, and lWriteIdx just past the last; also where the indexes wrap
// past slot 99. Each case first lets `before` blocks through (to place the
// indexes), then holds the loop on one block and sends `waiting` more.
struct FieldsCase {
    const char *name;
    uint32_t before;
    uint32_t waiting;
};

class RingFields : public QuietRingTest, public ::testing::WithParamInterface<FieldsCase> {};

TEST_P(RingFields, WaitingBlocksSitFromTheReadIndexInSendOrder)
{
    const FieldsCase &c = GetParam();
    constexpr uint32_t kHold = 0xFFFFFFFFU;
    Latch entered;
    Latch release;
    std::atomic<uint32_t> delivered{0};
    g_msg = [&](uint32_t, MsgBlock *m) {
        if (SeqOf(m) == kHold) {
            entered.Open();
            EXPECT_TRUE(release.Wait(std::chrono::milliseconds(20000)));
        }
        delivered.fetch_add(1);
    };
    RegisterAllFromFid0(2);
    ASSERT_EQ(HookedHost({0, 0}, 1).Start(), 0u);
    for (uint32_t i = 0; i < c.before; ++i) ASSERT_EQ(KOR_SendMsg(1, NewMsg(1, 0, i)), 0u);
    ASSERT_TRUE(WaitFor([&] { return delivered.load() == c.before; }));
    ASSERT_EQ(KOR_SendMsg(1, NewMsg(1, 0, kHold)), 0u);
    ASSERT_TRUE(entered.Wait());

    std::vector<MsgBlock *> sent;
    for (uint32_t i = 0; i < c.waiting; ++i) {
        MsgBlock *m = NewMsg(1, i % 2, i);
        ASSERT_NE(m, nullptr);
        sent.push_back(m);
        ASSERT_EQ(KOR_SendMsg(1, m), 0u);
    }
    const FidQue &q = g_staQue[0];
    const uint32_t read = static_cast<uint32_t>(q.lReadIdx);
    EXPECT_EQ(read, (c.before + 1U) % DOZUDOVUR_RING_SLOTS) << "the held block's slot was taken";
    EXPECT_EQ(static_cast<uint32_t>(__atomic_load_n(&q.lWriteIdx, __ATOMIC_RELAXED)),
              (read + c.waiting) % DOZUDOVUR_RING_SLOTS);
    for (uint32_t i = 0; i < c.waiting; ++i) {
        EXPECT_EQ(q.apMsg[(read + i) % DOZUDOVUR_RING_SLOTS], sent[i]) << "block " << i;
    }
    EXPECT_EQ(q.apMsg[(read + DOZUDOVUR_RING_SLOTS - 1U) % DOZUDOVUR_RING_SLOTS], nullptr)
        << "the held block's slot is not cleared";
    release.Open();
    EXPECT_TRUE(WaitFor([&] { return delivered.load() == c.before + 1U + c.waiting; }));
}

const FieldsCase kFieldsCases[] = {
    {"FromTheFirstSlot", 0, 5},
    {"AcrossTheWrap", 96, 7},
    {"NinetyNineBehindTheHeldOne", 41, 99},
};

INSTANTIATE_TEST_SUITE_P(Cases, RingFields, ::testing::ValuesIn(kFieldsCases), dzt::CaseName());

}  // namespace
