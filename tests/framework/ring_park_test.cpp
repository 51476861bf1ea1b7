// Senders that find a FID's ring full and park until the loop gives a slot
// back: each slot given back lets a parked sender on before the loop's next
// message function runs (so a message function may wait for a parked
// sender), no free-slot token is lost or added on the way (the ring's
// stFreeSem counts 100 again once the ring is empty), and each producer's
// blocks arrive in the order sent, and a producer that waits for a slot
// takes the last free one while its loop waits for it, also once its waits
// have stopped watching a loop that gives nothing back. Each case also runs with the semaphore
// the senders park on refused by the adapter (neb_fault fails RAXO_SemInit):
// the senders then wait on stFreeSem itself.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/case_name.h"
#include "common/flavour.h"
#include "common/watchdog.h"
#include "fault/neb_fault.h"
#include "fw_helpers.h"
#include "talvo_adapt_health.h"

namespace {

using namespace dzt;
using std::chrono::milliseconds;

void NoSink(const char *, uint32_t, void *) {}

constexpr uint32_t kHold = 0xFFFFFFFFU;

// The free-slot tokens of FID f's ring as a host reads them.
int FreeSlots(uint32_t f)
{
    int value = -1;
    (void)sem_getvalue(&g_staQue[f].stFreeSem.stSem, &value);
    return value;
}

uint32_t BlockedSenders(uint32_t f)
{
    KOR_FID_HEALTH h{};
    return KOR_GetFidHealth(f, &h) == 0 ? h.ulBlockedSenders : 0xFFFFFFFFU;
}

// The trace lines go to a sink that drops them; every adapter rule is
// cleared before shut-down.
class RingPark : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        ASSERT_EQ(KOR_SetTraceSink(NoSink, nullptr), 0u);
    }
    void TearDown() override
    {
        neb_fault_reset();
        FrameworkTest::TearDown();
        (void)KOR_SetTraceSink(nullptr, nullptr);
    }
    // From now on the adapter refuses to make a semaphore.
    static void RefuseParkSemaphore() { neb_fault_fail_from("RAXO_SemInit", 1, -1); }
};

struct ParkCase {
    const char *name;
    uint32_t parked;  // host threads parked on the full ring
    bool parkSem;     // false: the park semaphore cannot be made
};

class ParkedSenders : public RingPark, public ::testing::WithParamInterface<ParkCase> {};

// The loop is held on one block while 99 more fill the ring; then `parked`
// senders park. Once released, the k-th block the loop delivers waits for
// k parked sends to have returned: the k slots given back before it must
// each have let one parked sender on.
TEST_P(ParkedSenders, EachSlotGivenBackLetsOneOnBeforeTheNextDelivery)
{
    const ParkCase &c = GetParam();
    Latch entered, release;
    std::atomic<uint32_t> returned{0};
    std::atomic<uint32_t> delivered{0};
    std::atomic<uint32_t> notLetOn{0};
    g_msg = [&](uint32_t, MsgBlock *m) {
        if (SeqOf(m) == kHold) {
            entered.Open();
            EXPECT_TRUE(release.Wait(milliseconds(20000)));
        } else {
            const uint32_t k = delivered.load();  // slots given back so far, the held block's included
            if (k <= c.parked && !WaitFor([&] { return returned.load() >= k; })) notLetOn.fetch_add(1);
        }
        delivered.fetch_add(1);
    };
    RegisterAllFromFid0(2);
    ASSERT_EQ(HookedHost({0, 0}, 1).Start(), 0u);
    const Watchdog dog(60, c.name);
    ASSERT_EQ(KOR_SendMsg(1, NewMsg(1, 0, kHold)), 0u);
    ASSERT_TRUE(entered.Wait());
    for (uint32_t i = 1; i < DOZUDOVUR_RING_SLOTS; ++i) ASSERT_EQ(KOR_SendMsg(1, NewMsg(1, 0, i)), 0u);
    EXPECT_EQ(FreeSlots(0), 0);
    if (!c.parkSem) RefuseParkSemaphore();

    std::vector<uint32_t> results(c.parked, 0xDEADU);
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < c.parked; ++t) {
        senders.emplace_back([&, t] {
            results[t] = KOR_SendMsg(1, NewMsg(1, 0, 1000U + t));
            returned.fetch_add(1);
        });
    }
    EXPECT_TRUE(WaitFor([&] { return BlockedSenders(0) == c.parked; })) << "the senders never waited";
    std::this_thread::sleep_for(milliseconds(50));  // past any spin: they sleep now
    EXPECT_EQ(returned.load(), 0u);

    release.Open();
    for (std::thread &th : senders) th.join();
    EXPECT_TRUE(WaitFor([&] { return delivered.load() == DOZUDOVUR_RING_SLOTS + c.parked; }));
    EXPECT_EQ(notLetOn.load(), 0u) << "a delivery ran while a parked sender still waited for the slot before it";
    for (uint32_t t = 0; t < c.parked; ++t) EXPECT_EQ(results[t], 0u) << "sender " << t;
    EXPECT_TRUE(WaitFor([] { return FreeSlots(0) == static_cast<int>(DOZUDOVUR_RING_SLOTS); }))
        << "free-slot tokens once the ring is empty: " << FreeSlots(0);
    EXPECT_EQ(BlockedSenders(0), 0u);
    if (!c.parkSem) {
        EXPECT_GT(neb_fault_failures("RAXO_SemInit"), 0u) << "the park semaphore was not asked for";
    }
}

const ParkCase kParkCases[] = {
    {"OneSender", 1, true},
    {"FiveSenders", 5, true},
    {"OneSenderWithoutParkSemaphore", 1, false},
    {"FiveSendersWithoutParkSemaphore", 5, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParkedSenders, ::testing::ValuesIn(kParkCases), dzt::CaseName());

struct StreamCase {
    const char *name;
    uint32_t producers;
    uint32_t blocksEach;
    uint32_t pauseEvery;  // the loop sleeps 1 ms every this many blocks (0: never)
    bool parkSem;
    uint32_t waitEvery = 0;  // every this many blocks of producer 0 the message function
                             // waits until that producer has sent as far as the ring
                             // allows (the last free slot taken while the loop waits)
    uint32_t busyNs = 0;     // the message function's own time per block (a slower loop)
};

class ParkedStreams : public RingPark, public ::testing::WithParamInterface<StreamCase> {};

// Producers faster than their loop (which pauses now and then, so that
// they park over and over): every block arrives, each producer's in its
// order, and the ring ends with all 100 tokens.
TEST_P(ParkedStreams, ProducersFasterThanTheLoopKeepOrderAndEveryToken)
{
    const StreamCase &c = GetParam();
    const uint32_t blocks = c.blocksEach / (kSlowTarget ? 10U : (kTsan ? 4U : 1U));
    std::vector<uint32_t> next(c.producers, 0);
    std::atomic<uint32_t> delivered{0};
    std::atomic<uint32_t> outOfOrder{0};
    std::atomic<uint32_t> sentBy0{0};
    std::atomic<uint32_t> notSentWhileWaited{0};
    g_msg = [&](uint32_t, MsgBlock *m) {
        const uint32_t seq = SeqOf(m);
        const uint32_t p = seq >> 20, i = seq & 0xFFFFFU;
        if (p >= c.producers || next[p] != i) {
            outOfOrder.fetch_add(1);
        } else {
            ++next[p];
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(c.busyNs);
        while (std::chrono::steady_clock::now() < until) {}
        if (c.waitEvery != 0 && p == 0 && i % c.waitEvery == 0) {
            // This block's slot and the 98 behind it leave one slot free.
            const uint32_t want = std::min(i + DOZUDOVUR_RING_SLOTS, blocks);
            if (!WaitFor([&] { return sentBy0.load() >= want; })) notSentWhileWaited.fetch_add(1);
        }
        const uint32_t n = delivered.fetch_add(1) + 1U;
        if (c.pauseEvery != 0 && n % c.pauseEvery == 0) std::this_thread::sleep_for(milliseconds(1));
    };
    RegisterAllFromFid0(2);
    ASSERT_EQ(HookedHost({0, 0}, 1).Start(), 0u);
    if (!c.parkSem) RefuseParkSemaphore();
    {
        const Watchdog dog(120, c.name);
        std::vector<std::thread> producers;
        for (uint32_t p = 0; p < c.producers; ++p) {
            producers.emplace_back([&, p] {
                for (uint32_t i = 0; i < blocks; ++i) {
                    if (KOR_SendMsg(1, NewMsg(1, 0, (p << 20) | i)) != 0) ADD_FAILURE() << "send of " << p;
                    if (p == 0) sentBy0.fetch_add(1);
                }
            });
        }
        for (std::thread &th : producers) th.join();
        EXPECT_TRUE(WaitFor([&] { return delivered.load() == c.producers * blocks; }));
    }
    EXPECT_EQ(outOfOrder.load(), 0u);
    EXPECT_EQ(notSentWhileWaited.load(), 0u) << "a producer left the last free slot alone while its loop waited";
    EXPECT_TRUE(WaitFor([] { return FreeSlots(0) == static_cast<int>(DOZUDOVUR_RING_SLOTS); }))
        << "free-slot tokens once the ring is empty: " << FreeSlots(0);
    EXPECT_EQ(BlockedSenders(0), 0u);
}

const StreamCase kStreamCases[] = {
    {"OneProducer", 1, 40000, 500, true},
    {"FourProducers", 4, 10000, 500, true},
    {"FourProducersLoopNeverPauses", 4, 20000, 0, true},
    {"FourProducersWithoutParkSemaphore", 4, 10000, 500, false},
    {"OneProducerWhoseLoopWaitsForIt", 1, 20000, 0, true, 997, 2000},
    {"OneProducerWhoseLoopWaitsForItWithoutParkSemaphore", 1, 20000, 0, false, 997, 2000},
    // A loop that stalls once per ring turn: the senders' watches see it
    // give nothing back, so their waits then park at once without a watch
    // (and watch again later), also while the loop waits for producer 0.
    {"FourProducersWhoseLoopStallsEveryTurn", 4, 5000, 100, true},
    {"OneProducerWhoseLoopStallsAndWaitsForIt", 1, 20000, 100, true, 997},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParkedStreams, ::testing::ValuesIn(kStreamCases), dzt::CaseName());

}  // namespace
