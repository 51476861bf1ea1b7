// dozudovur.hpp: the owners release what they own, a send always takes the
// block, durations become the milliseconds the C calls expect, results
// print their text.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dozudovur.hpp"

namespace {

using namespace std::chrono_literals;
namespace dz = dozudovur;

// PID 0 on FID 0, PID 1 on FID 1. Message functions record what arrives.
struct Arrival {
    uint32_t pid;
    MsgBlock header;
    uint64_t body;
    bool timeOut;
    uint32_t name;
    uint32_t param;
    const RelTimer *timer;
    TimeOutMsg timeOutCopy;  // the whole time-out, when it is one
};
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Arrival> g_inbox;
uint32_t g_fidInitResult = 0;

uint32_t PidInit(uint32_t) noexcept { return 0; }
template <uint32_t P> uint32_t PidMsg(MsgBlock *m) noexcept
{
    Arrival a{P, *m, 0, false, 0, 0, nullptr, TimeOutMsg{}};
    if (const TimeOutMsg *t = dz::AsTimeOut(m)) {
        a.timeOut = true;
        a.name = t->ulName;
        a.param = t->ulParam;
        a.timer = t->pstTimer;
        a.timeOutCopy = *t;
    } else if (m->pBody != nullptr) {
        a.body = dz::BodyAs<uint64_t>(*m);
    }
    std::lock_guard<std::mutex> lk(g_mu);
    g_inbox.push_back(a);
    g_cv.notify_all();
    return 0;
}
uint32_t FidInit(uint32_t phase) noexcept
{
    if (phase == 0) {
        (void)KOR_RegisterPIDInfo(0, PidInit, PidMsg<0>);
        (void)KOR_RegisterPIDInfo(1, PidInit, PidMsg<1>);
    }
    return g_fidInitResult;
}

const PidToFid kMap[] = {{0, 0}, {1, 1}};
FidConfig kFids[] = {{{0, 0, 0}, FidInit, 0, 0}, {{0, 0, 0}, nullptr, 0, 0}};

bool WaitFor(size_t n, std::chrono::milliseconds limit = 5000ms)
{
    std::unique_lock<std::mutex> lk(g_mu);
    return g_cv.wait_for(lk, limit, [n] { return g_inbox.size() >= n; });
}
std::vector<Arrival> Inbox()
{
    std::lock_guard<std::mutex> lk(g_mu);
    return g_inbox;
}

class CxxWrappers : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_inbox.clear();
        g_fidInitResult = 0;
        base_ = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    }
    void TearDown() override { EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr), base_) << "a block leaked"; }
    uint32_t base_ = 0;
};

TEST_F(CxxWrappers, FailedStartUpThrowsANamedErrorOrReportsItAndLeavesNothing)
{
    g_fidInitResult = 1;
    try {
        dz::Framework fw(kMap, kFids);
        ADD_FAILURE() << "a failing FID init did not throw";
    } catch (const dz::Error &e) {
        EXPECT_EQ(e.result().code(), ORVANE_CFG_ERR_FID_INIT);
        EXPECT_STREQ(e.what(), "ORVANE_TalvoConfig failed: 0x5 (start-up: a FID init function failed (a count "
                               "of 5 from the self-task registrations or the queue calls))");
    }
    EXPECT_EQ(g_staPidToFid, nullptr);
    {
        dz::Framework fw(std::nothrow, kMap, kFids);
        EXPECT_FALSE(fw.ok());
        EXPECT_EQ(fw.result(), ORVANE_CFG_ERR_FID_INIT);
    }
    g_fidInitResult = 0;
    {
        dz::Framework fw(std::nothrow, kMap, kFids);
        ASSERT_TRUE(fw.ok()) << fw.result();
        EXPECT_NE(g_staPidToFid, nullptr);
    }
    EXPECT_EQ(g_staPidToFid, nullptr) << "the destructor did not shut down";
}

TEST_F(CxxWrappers, ASendTakesTheBlockWhateverItsResultAndADroppedHandleFreesIt)
{
    {
        dz::MsgPtr kept = dz::AllocMsg(8);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->ulSenderReserved, 0U);
    }  // freed here: the fixture checks the count
    dz::MsgPtr refused = dz::AllocMsg(8);
    ASSERT_TRUE(refused);
    // Not started: the send refuses and frees the block.
    EXPECT_EQ(dz::Send(0, std::move(refused)), KOR_ERR_MSG_NULL);
    EXPECT_FALSE(refused);  // NOLINT(bugprone-use-after-move): the point of the check
    EXPECT_EQ(dz::Send(0, dz::MsgPtr{}), KOR_ERR_MSG_NULL);
    EXPECT_EQ(dz::SendBody(0, 1, uint64_t{7}), KOR_ERR_MSG_NULL);
}

TEST_F(CxxWrappers, TypedSendsArriveWithSenderReceiverAndBody)
{
    dz::Framework fw(kMap, kFids);
    EXPECT_EQ(dz::SendBody(0, 1, uint64_t{0x1122334455667788ULL}), KOR_OK);
    dz::MsgPtr m = dz::AllocMsg(sizeof(uint64_t));
    ASSERT_TRUE(m);
    m->ulSenderPid = 1;
    m->ulReceiverPid = 0;
    const uint64_t v = 42;
    std::memcpy(m->pBody, &v, sizeof v);
    EXPECT_EQ(dz::Send(1, std::move(m)), KOR_OK);
    ASSERT_TRUE(WaitFor(2)) << "the two messages did not arrive";
    for (const Arrival &a : Inbox()) {
        EXPECT_FALSE(a.timeOut);
        if (a.pid == 1) {
            EXPECT_EQ(a.header.ulSenderPid, 0U);
            EXPECT_EQ(a.body, 0x1122334455667788ULL);
        } else {
            EXPECT_EQ(a.header.ulSenderPid, 1U);
            EXPECT_EQ(a.body, 42U);
        }
    }
}

TEST_F(CxxWrappers, DurationsBecomeWholeMillisecondsRoundedUp)
{
    struct Row {
        const char *name;
        uint32_t got;
        uint32_t want;
    } rows[] = {
        {"zero", dz::detail::ToMs(0ms), 0U},
        {"negative", dz::detail::ToMs(-5ms), 0U},
        {"one nanosecond", dz::detail::ToMs(1ns), 1U},
        {"1.5 ms", dz::detail::ToMs(1500us), 2U},
        {"seconds", dz::detail::ToMs(5s), 5000U},
        {"beyond 32 bits", dz::detail::ToMs(std::chrono::hours(2000)), 0xFFFFFFFFU},
        {"a zero wait is the shortest wait, not no limit", dz::detail::ToWaitMs(0ms), 1U},
        {"a sub-millisecond wait", dz::detail::ToWaitMs(10us), 1U},
    };
    for (const Row &r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

TEST_F(CxxWrappers, QueueMovesValuesTimesOutAndIsDeletedByItsOwner)
{
    uint32_t id = 0;
    {
        dz::Queue q("cxx", 4, 16);
        ASSERT_TRUE(q.ok()) << q.result();
        id = q.id();
        EXPECT_EQ(q.WriteValue(uint32_t{0xABCD}), KOR_OK);
        EXPECT_EQ(q.Count(), 1U);
        uint32_t got = 0;
        auto r = q.Read(&got, sizeof got, 1s);
        EXPECT_EQ(r.result, KOR_OK);
        EXPECT_EQ(r.ulBytes, sizeof got);
        EXPECT_EQ(got, 0xABCDU);
        // An empty queue and a limit of 0: a short wait, never one without limit.
        auto pending = std::async(std::launch::async, [&q] {
            uint8_t b[4];
            return q.Read(b, sizeof b, 0ms).result;
        });
        if (pending.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "a read with a zero limit did not return within 5 s";
            (void)q.Delete();  // wakes the reader
        }
        EXPECT_EQ(pending.get(), KOR_ERR_QUE_READ_TIMEOUT);
        dz::Queue moved = std::move(q);
        EXPECT_EQ(moved.id(), id);
        EXPECT_EQ(q.id(), 0U);  // NOLINT(bugprone-use-after-move)
    }
    EXPECT_EQ(KOR_QueueGetMsgNum(id), KOR_ERR_QUE_NUM_NOTFOUND) << "the queue outlived its owner";
}

TEST_F(CxxWrappers, TimersDeliverRecognisableTimeOutsAndStopWithTheirOwner)
{
    dz::Framework fw(kMap, kFids);
    {
        dz::Timer t;
        ASSERT_EQ(t.Start(0, 5ms, 0x77, 0x88, dz::TimerMode::Periodic), KOR_OK);
        ASSERT_TRUE(WaitFor(3)) << "three periodic time-outs did not arrive";
        const RelTimer *h = t.Handle();
        for (const Arrival &a : Inbox()) {
            EXPECT_EQ(a.pid, 0U);
            EXPECT_TRUE(a.timeOut);
            EXPECT_EQ(a.name, 0x77U);
            EXPECT_EQ(a.param, 0x88U);
            EXPECT_EQ(a.timer, h);
            EXPECT_EQ(a.header.ulSenderPid, KOR_TIMEOUT_SENDER_PID);
        }
        dz::Timer moved = std::move(t);
        EXPECT_TRUE(moved.Running());
        EXPECT_FALSE(t.Running());  // NOLINT(bugprone-use-after-move)
    }  // stopped and released here
    EXPECT_EQ(dz::Timer().Stop(), KOR_OK);
}

TEST_F(CxxWrappers, TimerOwnsOnlyTheTimeOutsOfItsCurrentStart)
{
    dz::Framework fw(kMap, kFids);
    dz::Timer t;
    ASSERT_EQ(t.Start(0, 1ms, 0x91, 1), KOR_OK);
    ASSERT_TRUE(WaitFor(1)) << "the first start's time-out did not arrive";
    const TimeOutMsg first = Inbox()[0].timeOutCopy;
    EXPECT_TRUE(t.Owns(first));
    // A restart may get the released record's address: the first start's
    // time-out is still not the new start's.
    ASSERT_EQ(t.Stop(), KOR_OK);
    EXPECT_FALSE(t.Owns(first)) << "owned while stopped";
    ASSERT_EQ(t.Start(0, 1ms, 0x92, 2), KOR_OK);
    ASSERT_TRUE(WaitFor(2)) << "the second start's time-out did not arrive";
    const TimeOutMsg second = Inbox()[1].timeOutCopy;
    EXPECT_FALSE(t.Owns(first)) << "a stale time-out passed for the new start's";
    EXPECT_TRUE(t.Owns(second));
}

std::atomic<uint32_t> g_groupCalls{0};
void GroupCallback(uint32_t, uint32_t) noexcept { g_groupCalls.fetch_add(1); }

TEST_F(CxxWrappers, TimerGroupCallsItsCallbackAndIsReleasedByItsOwner)
{
    dz::Framework fw(kMap, kFids);
    g_groupCalls = 0;
    {
        dz::TimerGroup g(0, 2, GroupCallback);
        ASSERT_TRUE(g.ok()) << g.result();
        ASSERT_EQ(g.Start(1, 2ms, 9, dz::TimerMode::Periodic), KOR_OK);
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (g_groupCalls.load() < 3 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_GE(g_groupCalls.load(), 3U) << "the group's callback was not called three times";
        EXPECT_EQ(g.Stop(0), KOR_ERR_GRP_STOP_IDLE);
    }  // released with member 1 still running
}

TEST_F(CxxWrappers, ResultsConvertToTheCodeAndPrintTheirText)
{
    const dz::Result r = KOR_ERR_QUE_READ_TIMEOUT;
    const uint32_t code = r;
    EXPECT_EQ(code, 0x20050018U);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(dz::Result().ok());
    std::ostringstream os;
    os << r << ' ' << 10;
    EXPECT_EQ(os.str(), "0x20050018 (queue read: time-out while waiting for a message) 10")
        << "the hex flag leaked into the stream or the text is wrong";
}

}  // namespace
