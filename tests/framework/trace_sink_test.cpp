// The host's trace sink (KOR_SetTraceSink): what it receives, where the
// lines go without it, and changing it while other threads send.
#include <cstring>
#include <memory>
#include <mutex>

#include "common/case_name.h"
#include "common/flavour.h"
#include "common/watchdog.h"
#include "fw_helpers.h"

namespace {

using namespace dzt;

constexpr uint32_t kSendsPerThread = dzt::kSlowTarget ? 300 : 3000;

// What a recording sink saw.
struct Record {
    std::mutex mu;
    std::string bytes;  // every call's bytes, appended
    uint32_t calls = 0;
    bool nulTerminated = true;
    bool onSender = true;  // every call came on the thread that set `sender`
    pthread_t sender{};
};

void Recording(const char *pcLines, uint32_t ulLen, void *pArg)
{
    auto *r = static_cast<Record *>(pArg);
    std::lock_guard<std::mutex> g(r->mu);
    r->bytes.append(pcLines, ulLen);
    r->calls += 1;
    r->nulTerminated = r->nulTerminated && pcLines[ulLen] == '\0' && std::strlen(pcLines) == ulLen;
    r->onSender = r->onSender && pthread_equal(pthread_self(), r->sender) != 0;
}

// Runs fn(phase) before start-up (0), while host runs (1) and after its
// shut-down (2).
template <typename F> void InEveryPhase(HookedHost &host, F fn)
{
    for (int phase = 0; phase < 3; ++phase) {
        if (phase == 1) {
            ASSERT_EQ(host.Start(), 0u);
        } else if (phase == 2) {
            ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
        }
        fn(phase);
    }
}

class TraceSink : public FrameworkTest {
protected:
    void TearDown() override
    {
        (void)KOR_SetTraceSink(nullptr, nullptr);
        FrameworkTest::TearDown();
    }
};

// One send of each kind, the first time to stdout, the second time to the
// sink: the sink gets exactly what stdout got, in one call on the sending
// thread, and stdout gets nothing. Then a null sink prints again.
TEST_F(TraceSink, GetsExactlyTheBytesStdoutGetsForEverySendResult)
{
    RegisterAllFromFid0(7);
    HookedHost host({0, 0, 1, 1, 2, 2, 2, 9}, 3);  // PID 7 maps to FID 9, which does not exist
    struct Case {
        const char *name;
        uint64_t sender;
        uint32_t receiver;  // kNoBlock: send a null block
        uint32_t result;
        uint32_t lines;
    };
    constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
    const Case cases[] = {
        {"null block", 0xAB, kNoBlock, KOR_ERR_MSG_NULL, 1},
        {"sender out of range", 8, 2, KOR_ERR_MSG_RANGE, 1},
        {"sender all ones", 0xFFFFFFFFFFFFFFFFULL, 2, KOR_ERR_MSG_RANGE, 1},
        {"receiver out of range", 1, 0xABCDEF01u, KOR_ERR_MSG_RANGE, 2},
        {"receiver's FID out of range", 6, 7, KOR_ERR_MSG_RANGE, 3},
        {"accepted", 7, 2, 0, 3},
    };
    auto send = [](const Case &c) {
        MsgBlock *m = c.receiver == kNoBlock ? nullptr : NewMsg(0, c.receiver);
        return KOR_SendMsg(c.sender, m);
    };
    InEveryPhase(host, [&](int phase) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", phase " + std::to_string(phase));
            ::testing::internal::CaptureStdout();
            const uint32_t printedResult = send(c);
            const std::string printed = ::testing::internal::GetCapturedStdout();
            if (phase == 1) {
                EXPECT_EQ(printedResult, c.result);
                size_t lines = 0;
                for (char ch : printed) lines += ch == '\n' ? 1U : 0U;
                EXPECT_EQ(lines, c.lines) << printed;
            }

            Record rec;
            rec.sender = pthread_self();
            ASSERT_EQ(KOR_SetTraceSink(Recording, &rec), 0u);
            ::testing::internal::CaptureStdout();
            EXPECT_EQ(send(c), printedResult);
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
            ASSERT_EQ(KOR_SetTraceSink(nullptr, &rec), 0u);  // the argument goes with a null sink
            EXPECT_EQ(rec.calls, 1u);
            EXPECT_EQ(rec.bytes, printed);
            EXPECT_TRUE(rec.nulTerminated);
            EXPECT_TRUE(rec.onSender);

            ::testing::internal::CaptureStdout();
            (void)send(c);
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), printed);
            EXPECT_EQ(rec.calls, 1u);
        }
    });
    EXPECT_EQ(LiveBlocks(), base_);
}

// The ready sink that turns the lines off: before start-up, while running
// and after shut-down, every kind of send prints nothing and returns what
// it returns with the lines on; the sink set after it gets whole lines.
TEST_F(TraceSink, DiscardSinkPrintsNothingForEverySendResult)
{
    RegisterAllFromFid0(3);
    HookedHost host({0, 0, 1}, 2);
    struct Case {
        const char *name;
        uint64_t sender;
        bool block;
        uint32_t result;  // while running
    };
    const Case cases[] = {
        {"null block", 1, false, KOR_ERR_MSG_NULL},
        {"sender out of range", 3, true, KOR_ERR_MSG_RANGE},
        {"accepted", 1, true, 0},
    };
    ASSERT_EQ(KOR_SetTraceSink(KOR_TraceDiscard, nullptr), 0u);
    InEveryPhase(host, [&](int phase) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", phase " + std::to_string(phase));
            ::testing::internal::CaptureStdout();
            const uint32_t result = KOR_SendMsg(c.sender, c.block ? NewMsg(0, 2) : nullptr);
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
            if (phase == 1) {
                EXPECT_EQ(result, c.result);
            } else if (c.block) {
                EXPECT_EQ(result, KOR_ERR_MSG_NULL);
            }
        }
    });
    Record rec;
    rec.sender = pthread_self();
    ASSERT_EQ(KOR_SetTraceSink(Recording, &rec), 0u);
    EXPECT_EQ(KOR_SendMsg(0xAB, nullptr), KOR_ERR_MSG_NULL);
    ASSERT_EQ(KOR_SetTraceSink(nullptr, nullptr), 0u);
    EXPECT_EQ(rec.bytes, "PID is ab\r\n");
    KOR_TraceDiscard("x", 1, nullptr);  // callable like any sink
    EXPECT_EQ(LiveBlocks(), base_);
}

// Two sinks, each with an argument of its own, swapped by one thread as
// fast as it can while eight threads send: every call pairs a sink with
// its own argument. Once a third sink is set, every send that starts
// afterwards reaches it and no other.
struct Tagged {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> torn{0};
};
Tagged g_a, g_b, g_c;

void SinkA(const char *, uint32_t, void *pArg)
{
    g_a.calls.fetch_add(1, std::memory_order_relaxed);
    if (pArg != &g_a) g_a.torn.fetch_add(1, std::memory_order_relaxed);
}
void SinkB(const char *, uint32_t, void *pArg)
{
    g_b.calls.fetch_add(1, std::memory_order_relaxed);
    if (pArg != &g_b) g_b.torn.fetch_add(1, std::memory_order_relaxed);
}
void SinkC(const char *, uint32_t, void *pArg)
{
    g_c.calls.fetch_add(1, std::memory_order_relaxed);
    if (pArg != &g_c) g_c.torn.fetch_add(1, std::memory_order_relaxed);
}

TEST_F(TraceSink, ChangingTheSinkWhileEightThreadsSendNeverTearsThePair)
{
    constexpr uint32_t kSenders = 8;
    RegisterAllFromFid0(4);
    HookedHost host({0, 1, 2, 3}, 4);
    std::atomic<uint64_t> delivered{0};
    g_msg = [&](uint32_t, MsgBlock *) { delivered.fetch_add(1, std::memory_order_relaxed); };
    ASSERT_EQ(KOR_SetTraceSink(SinkA, &g_a), 0u);
    ASSERT_EQ(host.Start(), 0u);
    // A swap or a send that does not return ends the program naming it.
    const dzt::Watchdog watchdog(60, "the sends and sink swaps of eight threads");

    std::atomic<uint32_t> finished{0};
    std::atomic<bool> lastRound{false};
    std::atomic<uint32_t> lastSent{0};
    // Half-way through, each sender waits for two swaps, so that the swaps
    // surely fall among the sends however fast the senders run.
    std::atomic<uint64_t> swapsMade{0};
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            for (uint32_t i = 0; i < kSendsPerThread; ++i) {
                if (i == kSendsPerThread / 2) {
                    while (swapsMade.load() < 2) std::this_thread::yield();
                }
                EXPECT_EQ(KOR_SendMsg(t % 4, NewMsg(t % 4, (t + i) % 4)), 0u);
            }
            finished.fetch_add(1);
            while (!lastRound.load()) std::this_thread::yield();
            EXPECT_EQ(KOR_SendMsg(t % 4, NewMsg(t % 4, t % 4)), 0u);
            lastSent.fetch_add(1);
        });
    }
    uint64_t swaps = 0;
    while (finished.load() < kSenders) {
        const bool a = (swaps++ & 1U) != 0;
        ASSERT_EQ(KOR_SetTraceSink(a ? SinkA : SinkB, a ? static_cast<void *>(&g_a) : &g_b), 0u);
        swapsMade.store(swaps);
    }
    ASSERT_EQ(KOR_SetTraceSink(SinkC, &g_c), 0u);
    const uint64_t aBefore = g_a.calls.load(), bBefore = g_b.calls.load();
    lastRound.store(true);
    for (auto &th : senders) th.join();

    EXPECT_EQ(g_a.torn.load() + g_b.torn.load() + g_c.torn.load(), 0u);
    EXPECT_EQ(g_a.calls.load() + g_b.calls.load(), uint64_t{kSenders} * kSendsPerThread);
    EXPECT_EQ(g_c.calls.load(), kSenders);  // the sends after the change, and only they
    EXPECT_EQ(g_a.calls.load(), aBefore);
    EXPECT_EQ(g_b.calls.load(), bBefore);
    EXPECT_GT(swaps, 1u);
    EXPECT_TRUE(WaitFor([&] { return delivered.load() == uint64_t{kSenders} * (kSendsPerThread + 1); }));
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    EXPECT_EQ(LiveBlocks(), base_);
}

// A swap that never returns fails in seconds.
constexpr std::chrono::milliseconds kSwapLimit{20000};

// A sink's state, as a host would keep it: freed by the host as soon as
// KOR_SetTraceSink has put another sink in its place.
struct SinkState {
    static constexpr uint32_t kAlive = 0x5151A11EU;
    std::atomic<uint32_t> magic{kAlive};
    std::atomic<uint64_t> calls{0};
};
std::atomic<uint64_t> g_deadStateSeen{0};
std::atomic<bool> g_slowSink{false};
std::atomic<uint32_t> g_inSlowSink{0};

void StatefulSink(const char *, uint32_t, void *pArg)
{
    auto *st = static_cast<SinkState *>(pArg);
    if (g_slowSink.load()) {
        g_inSlowSink = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (st->magic.load() != SinkState::kAlive) g_deadStateSeen.fetch_add(1);
    st->calls.fetch_add(1, std::memory_order_relaxed);
}

// Frees the state the way a host does, marking it first so that a call
// still using it is seen even without AddressSanitizer.
void Retire(SinkState *st)
{
    st->magic.store(0);
    delete st;
}

// A send is inside the old sink (which sleeps) when the swap is made: the
// swap returns only after that call has, so the old state can go at once.
TEST_F(TraceSink, ASwapReturnsOnlyOnceTheOldSinksCallInFlightHasReturned)
{
    RegisterAllFromFid0(1);
    HookedHost host({0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    auto *st = new SinkState;
    g_deadStateSeen = 0;
    g_inSlowSink = 0;
    g_slowSink = true;
    ASSERT_EQ(KOR_SetTraceSink(StatefulSink, st), 0u);
    std::thread sender([] { EXPECT_EQ(KOR_SendMsg(0, NewMsg(0, 0)), 0u); });
    ASSERT_TRUE(WaitFor([] { return g_inSlowSink.load() == 1; }));
    const dzt::Watchdog watchdog("the swap while a call of the old sink was in flight", kSwapLimit);
    ASSERT_EQ(KOR_SetTraceSink(nullptr, nullptr), 0u);
    EXPECT_EQ(st->calls.load(), 1u) << "the swap returned while the old sink's call was still in flight";
    Retire(st);
    sender.join();
    g_slowSink = false;
    EXPECT_EQ(g_deadStateSeen.load(), 0u);
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    EXPECT_EQ(LiveBlocks(), base_);
}

// A send blocked on a full ring has made its sink call already: a swap
// returns without waiting for the ring to drain, and the old state can go.
TEST_F(TraceSink, ASwapDoesNotWaitForASendBlockedOnAFullRing)
{
    Latch release;
    g_msg = [&release](uint32_t, MsgBlock *) { (void)release.Wait(kSwapLimit); };
    RegisterAllFromFid0(1);
    HookedHost host({0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    g_deadStateSeen = 0;
    g_slowSink = false;
    auto *st = new SinkState;
    ASSERT_EQ(KOR_SetTraceSink(StatefulSink, st), 0u);
    // The loop holds the first block; the ring fills; the last send blocks.
    std::thread sender([] {
        for (uint32_t i = 0; i < DOZUDOVUR_RING_SLOTS + 2; ++i) EXPECT_EQ(KOR_SendMsg(0, NewMsg(0, 0, i)), 0u);
    });
    ASSERT_TRUE(WaitFor([] {
        KOR_FID_HEALTH h{};
        return KOR_GetFidHealth(0, &h) == 0 && h.ulBlockedSenders == 1;
    })) << "the sender never blocked on the full ring";
    {
        const dzt::Watchdog watchdog("a swap while a send is blocked on a full ring", kSwapLimit);
        ASSERT_EQ(KOR_SetTraceSink(nullptr, nullptr), 0u);
    }
    Retire(st);
    release.Open();
    sender.join();
    EXPECT_EQ(g_deadStateSeen.load(), 0u);
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    EXPECT_EQ(LiveBlocks(), base_);
}

// Runs `senders` threads, each calling send(t, i) for i = 0, 1, ... until it
// has made `sends` calls and at least minSwaps swaps have happened while they
// send, however the threads are scheduled. Meanwhile this thread swaps in a
// new state again and again and frees the old one right after each swap (as
// a host does): no sink call may ever see a freed state (AddressSanitizer
// reports the use, the mark shows it without).
template <typename F>
void SwapWhileSending(const char *what, uint32_t senders, uint32_t sends, uint64_t minSwaps, F send)
{
    g_deadStateSeen = 0;
    g_slowSink = false;
    SinkState *st = new SinkState;
    ASSERT_EQ(KOR_SetTraceSink(StatefulSink, st), 0u);
    std::atomic<uint32_t> finished{0};
    std::atomic<uint64_t> swaps{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < sends || swaps.load() < minSwaps; ++i) send(t, i);
            finished.fetch_add(1);
        });
    }
    {
        const dzt::Watchdog watchdog(what, kSwapLimit);
        while (finished.load() < senders) {
            auto *next = new SinkState;
            ASSERT_EQ(KOR_SetTraceSink(StatefulSink, next), 0u);
            Retire(st);
            st = next;
            swaps.fetch_add(1);
        }
        for (auto &th : threads) th.join();
    }
    ASSERT_EQ(KOR_SetTraceSink(nullptr, nullptr), 0u);
    Retire(st);
    EXPECT_EQ(g_deadStateSeen.load(), 0u);
    EXPECT_GE(swaps.load(), minSwaps);
}

// Four threads send while the host swaps the sink's state.
TEST_F(TraceSink, FreeingTheOldStateRightAfterEachSwapWhileFourThreadsSend)
{
    RegisterAllFromFid0(2);
    HookedHost host({0, 1}, 2);
    ASSERT_EQ(host.Start(), 0u);
    SwapWhileSending("the swaps while four threads send", 4, kSendsPerThread, 8,
                     [](uint32_t t, uint32_t i) { EXPECT_EQ(KOR_SendMsg(t % 2, NewMsg(t % 2, i % 2)), 0u); });
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    EXPECT_EQ(LiveBlocks(), base_);
}

// Many threads (more than the send gate has words, so they share them)
// send while the host swaps the sink's state. The sends are of every kind
// a sink call is made on: one that goes through to a slow FID (its ring
// fills, so the sender blocks for a slot after its sink call), one of no
// block (refused before the gate), one to an unknown PID (refused inside
// it); and, before start-up, sends that the closed gate refuses.
struct RaceCase {
    const char *name;
    bool started;
};

void PrintTo(const RaceCase &c, std::ostream *os) { *os << c.name; }

class SwapRacingManySenders : public TraceSink, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(SwapRacingManySenders, NeverCallsAFreedState)
{
    constexpr uint32_t kUnknownPid = 7;
    const bool started = GetParam().started;
    RegisterAllFromFid0(2);
    HookedHost host({0, 1}, 2);
    g_msg = [](uint32_t, MsgBlock *) { std::this_thread::sleep_for(std::chrono::microseconds(20)); };
    if (started) {
        ASSERT_EQ(host.Start(), 0u);
    }
    const uint32_t refused = started ? KOR_ERR_MSG_RANGE : KOR_ERR_MSG_NULL;
    SwapWhileSending("the swaps while many threads send", 24, dzt::kSlowTarget ? 60 : 600, dzt::kSlowTarget ? 10 : 50,
                     [started, refused](uint32_t t, uint32_t i) {
                         const uint32_t pid = t % 2;
                         switch ((i + t) % 3) {
                             case 0:
                                 EXPECT_EQ(KOR_SendMsg(pid, NewMsg(pid, pid)), started ? 0u : KOR_ERR_MSG_NULL);
                                 break;
                             case 1: EXPECT_EQ(KOR_SendMsg(pid, nullptr), KOR_ERR_MSG_NULL); break;
                             default: EXPECT_EQ(KOR_SendMsg(pid, NewMsg(pid, kUnknownPid)), refused); break;
                         }
                     });
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    EXPECT_EQ(LiveBlocks(), base_);
}

INSTANTIATE_TEST_SUITE_P(Sends, SwapRacingManySenders,
                         ::testing::Values(RaceCase{"ofEveryKindWhileStarted", true},
                                           RaceCase{"refusedByTheClosedGateBeforeStartUp", false}),
                         dzt::CaseName());

// A sink that swaps the sink from inside its own call: the swap returns at
// once (it does not wait for the call it is made from), and later sends
// reach the new sink. Also when the sink first sends a block of its own
// (whose lines come to the sink again, one level down).
std::atomic<uint64_t> g_afterSwap{0};
void SinkAfterSwap(const char *, uint32_t, void *) { g_afterSwap.fetch_add(1); }
void SwappingSink(const char *, uint32_t, void *) { (void)KOR_SetTraceSink(SinkAfterSwap, nullptr); }

thread_local int t_sinkDepth = 0;

void SendingThenSwappingSink(const char *, uint32_t, void *)
{
    if (t_sinkDepth != 0) return;
    ++t_sinkDepth;
    (void)KOR_SendMsg(0, NewMsg(0, 0));
    (void)KOR_SetTraceSink(SinkAfterSwap, nullptr);
    --t_sinkDepth;
}

struct SwapCase {
    const char *name;
    KOR_TRACE_SINK sink;
};

void PrintTo(const SwapCase &c, std::ostream *os) { *os << c.name; }

class SwapFromInsideASink : public TraceSink, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SwapFromInsideASink, ReturnsAtOnce)
{
    RegisterAllFromFid0(1);
    HookedHost host({0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    g_afterSwap = 0;
    ASSERT_EQ(KOR_SetTraceSink(GetParam().sink, nullptr), 0u);
    {
        const dzt::Watchdog watchdog("a send whose sink swaps the sink", kSwapLimit);
        EXPECT_EQ(KOR_SendMsg(0, NewMsg(0, 0)), 0u);
        EXPECT_EQ(KOR_SendMsg(0, NewMsg(0, 0)), 0u);
    }
    EXPECT_EQ(g_afterSwap.load(), 1u);
    ASSERT_EQ(KOR_SetTraceSink(nullptr, nullptr), 0u);
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    EXPECT_EQ(LiveBlocks(), base_);
}

INSTANTIATE_TEST_SUITE_P(Sinks, SwapFromInsideASink,
                         ::testing::Values(SwapCase{"swapsAtOnce", SwappingSink},
                                           SwapCase{"sendsThenSwaps", SendingThenSwappingSink}),
                         dzt::CaseName());

}  // namespace
