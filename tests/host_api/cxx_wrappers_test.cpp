// dozudovur.hpp: the owners release what they own, a send always takes the
// block, durations become the milliseconds the C calls expect, results
// print their text.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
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
    // The receiver as PidMsg's template argument gives it, so it tells which PID's function ran
    // without relying on the header.
    uint32_t pid;
    MsgBlock header;
    // Stays 0 for a time-out and for a message with a null body.
    uint64_t body;
    bool timeOut;
    uint32_t name;
    uint32_t param;
    // Compared as an address with Timer::Handle() and not followed, since the record may be
    // released by the time a test looks.
    const RelTimer *timer;
    TimeOutMsg timeOutCopy;  // the whole time-out, when it is one
};
// Guards g_inbox, which the message functions fill from the framework's threads while a test waits
// on g_cv or copies it.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Arrival> g_inbox;
// What FidInit returns in each phase. A test sets it before it builds a Framework, and any value
// but 0 makes that start-up fail.
uint32_t g_fidInitResult = 0;

uint32_t PidInit(uint32_t) noexcept { return 0; }
// One function per PID, so the recorded pid is fixed at compile time. The time-out test comes
// first: only a message that is no time-out has its body read as plain data.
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
        // Reads a whole uint64_t, so whatever is sent to these two PIDs must carry at least eight
        // bytes; the tests on kMap send bodies of that size.
        a.body = dz::BodyAs<uint64_t>(*m);
    }
    std::lock_guard<std::mutex> lk(g_mu);
    g_inbox.push_back(a);
    g_cv.notify_all();
    return 0;
}
uint32_t FidInit(uint32_t phase) noexcept
{
    // Start-up calls the init once per phase, and the registrations belong to phase 0 alone. Their
    // results are dropped; what the phase reports is g_fidInitResult.
    if (phase == 0) {
        (void)KOR_RegisterPIDInfo(0, PidInit, PidMsg<0>);
        (void)KOR_RegisterPIDInfo(1, PidInit, PidMsg<1>);
    }
    return g_fidInitResult;
}

const PidToFid kMap[] = {{0, 0}, {1, 1}};
// Only the first FID has an init function, and it registers both PIDs, including PID 1, which kMap
// places on FID 1.
FidConfig kFids[] = {{{0, 0, 0}, FidInit, 0, 0}, {{0, 0, 0}, nullptr, 0, 0}};

// Polls once a millisecond, for conditions nobody signals. The predicate is tried before the clock
// is read, so it runs at least once whatever the limit. No lock is held around it: it must read
// atomics or do its own locking.
template <typename P> bool WaitUntil(P pred, std::chrono::milliseconds limit = 10000ms)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits until at least n messages are in the inbox. More may have arrived, and with a periodic
// timer usually will have, so callers must not count on exactly n.
bool WaitFor(size_t n, std::chrono::milliseconds limit = 5000ms)
{
    std::unique_lock<std::mutex> lk(g_mu);
    // The predicate is checked before the first sleep and after each wake-up, so messages that
    // came before the call and spurious wake-ups are both handled.
    return g_cv.wait_for(lk, limit, [n] { return g_inbox.size() >= n; });
}
// Returns a copy made under the lock, so a test can loop over it while message functions keep
// appending.
std::vector<Arrival> Inbox()
{
    std::lock_guard<std::mutex> lk(g_mu);
    return g_inbox;
}

class CxxWrappers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared without the lock: each test's Framework is a local of its body, so no message
        // function runs between tests.
        g_inbox.clear();
        g_fidInitResult = 0;
        // A baseline, not an expected zero: blocks that were live before the test do not count
        // against it.
        base_ = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    }
    // Runs after the test body's locals are destroyed, so the frameworks, queues, timers and
    // handles of the body must have given back their blocks by then. This turns each test below
    // into a leak check too.
    void TearDown() override { EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr), base_) << "a block leaked"; }
    uint32_t base_ = 0;
};

TEST_F(CxxWrappers, FailedStartUpThrowsANamedErrorOrReportsItAndLeavesNothing)
{
    // Must be set before the constructor runs, because FidInit is called from inside it.
    g_fidInitResult = 1;
    try {
        dz::Framework fw(kMap, kFids);
        ADD_FAILURE() << "a failing FID init did not throw";
    } catch (const dz::Error &e) {
        EXPECT_EQ(e.result().code(), ORVANE_CFG_ERR_FID_INIT);
        // Compares the whole text: the name of the failed call, the code in hex and the meaning of
        // the code.
        EXPECT_STREQ(e.what(), "ORVANE_TalvoConfig failed: 0x5 (start-up: a FID init function failed (a count "
                               "of 5 from the self-task registrations or the queue calls))");
    }
    // The global table pointer is the visible sign of a running framework: null after a failed
    // start, set while one runs, null again after the destructor.
    EXPECT_EQ(g_staPidToFid, nullptr);
    {
        // The std::nothrow form keeps the same failure in the object, and its destructor must cope
        // with a framework that never started.
        dz::Framework fw(std::nothrow, kMap, kFids);
        EXPECT_FALSE(fw.ok());
        EXPECT_EQ(fw.result(), ORVANE_CFG_ERR_FID_INIT);
    }
    g_fidInitResult = 0;
    {
        // Starts with the very tables that failed twice, which works only if the failed starts
        // left nothing behind.
        dz::Framework fw(std::nothrow, kMap, kFids);
        ASSERT_TRUE(fw.ok()) << fw.result();
        EXPECT_NE(g_staPidToFid, nullptr);
    }
    EXPECT_EQ(g_staPidToFid, nullptr) << "the destructor did not shut down";
}

// No Framework is built here, so each send is refused. The block must be freed all the same, and
// the fixture's count shows whether it was.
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
    // An empty handle gives the same code as the refused block above, so the code alone does not
    // tell the two cases apart.
    EXPECT_EQ(dz::Send(0, dz::MsgPtr{}), KOR_ERR_MSG_NULL);
    EXPECT_EQ(dz::SendBody(0, 1, uint64_t{7}), KOR_ERR_MSG_NULL);
}

TEST_F(CxxWrappers, TypedSendsArriveWithSenderReceiverAndBody)
{
    dz::Framework fw(kMap, kFids);
    // SendBody takes sender, receiver, then value: PID 0 sends to PID 1. The message after it goes
    // the other way and is built by hand, to check the two routes against each other.
    EXPECT_EQ(dz::SendBody(0, 1, uint64_t{0x1122334455667788ULL}), KOR_OK);
    dz::MsgPtr m = dz::AllocMsg(sizeof(uint64_t));
    ASSERT_TRUE(m);
    m->ulSenderPid = 1;
    m->ulReceiverPid = 0;
    const uint64_t v = 42;
    std::memcpy(m->pBody, &v, sizeof v);
    EXPECT_EQ(dz::Send(1, std::move(m)), KOR_OK);
    ASSERT_TRUE(WaitFor(2)) << "the two messages did not arrive";
    // The two PIDs sit on different FIDs, so the order of arrival is not fixed. Each message is
    // told apart by its receiver, not by its index.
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

TEST_F(CxxWrappers, DurationsBecomeWholeMillisecondsRoundedUpAndClampWithoutOverflow)
{
    using std::chrono::duration;
    // The rows cover rounding up and clamping. A third of a second is 333.33 ms and gives 334;
    // INT32_MAX nanoseconds are 2147.48 ms and give 2148; 4294968 s would be 4294968000 ms, above
    // 4294967295, and is clamped. ToMs maps 0 to 0, while ToWaitMs raises it to 1.
    struct Row {
        const char *name;
        uint32_t got;
        uint32_t want;
    } rows[] = {
        {"zero", dz::detail::ToMs(0ms), 0U},
        {"negative", dz::detail::ToMs(-5ms), 0U},
        {"one nanosecond", dz::detail::ToMs(1ns), 1U},
        {"1.5 ms", dz::detail::ToMs(1500us), 2U},
        {"whole milliseconds in nanoseconds", dz::detail::ToMs(3000000ns), 3U},
        {"seconds", dz::detail::ToMs(5s), 5000U},
        {"the longest the C calls take", dz::detail::ToMs(4294967295ms), 0xFFFFFFFFU},
        {"just below it, plus a nanosecond", dz::detail::ToMs(4294967294ms + 1ns), 0xFFFFFFFFU},
        {"just below it", dz::detail::ToMs(4294967294ms), 0xFFFFFFFEU},
        {"beyond 32 bits", dz::detail::ToMs(std::chrono::hours(2000)), 0xFFFFFFFFU},
        {"the most whole seconds that fit", dz::detail::ToMs(std::chrono::seconds(4294967)), 4294967000U},
        {"one second more", dz::detail::ToMs(std::chrono::seconds(4294968)), 0xFFFFFFFFU},
        {"thirds of a second", dz::detail::ToMs(duration<int, std::ratio<1, 3>>(1)), 334U},
        {"three thirds", dz::detail::ToMs(duration<int, std::ratio<1, 3>>(3)), 1000U},
        {"seconds::max()", dz::detail::ToMs(std::chrono::seconds::max()), 0xFFFFFFFFU},
        {"hours::max()", dz::detail::ToMs(std::chrono::hours::max()), 0xFFFFFFFFU},
        {"nanoseconds::max()", dz::detail::ToMs(std::chrono::nanoseconds::max()), 0xFFFFFFFFU},
        {"milliseconds::min()", dz::detail::ToMs(std::chrono::milliseconds::min()), 0U},
        {"32-bit nanoseconds", dz::detail::ToMs(duration<int32_t, std::nano>(INT32_MAX)), 2148U},
        {"unsigned 64-bit days", dz::detail::ToMs(duration<uint64_t, std::ratio<86400>>(UINT64_MAX)), 0xFFFFFFFFU},
        {"a fraction of a second", dz::detail::ToMs(duration<double>(0.25)), 250U},
        {"infinity", dz::detail::ToMs(duration<double>(HUGE_VAL)), 0xFFFFFFFFU},
        {"not a number", dz::detail::ToMs(duration<double>(NAN)), 0U},
        {"a zero wait is the shortest wait, not no limit", dz::detail::ToWaitMs(0ms), 1U},
        {"a sub-millisecond wait", dz::detail::ToWaitMs(10us), 1U},
        {"an endless wait is the longest one", dz::detail::ToWaitMs(std::chrono::minutes::max()), 0xFFFFFFFFU},
    };
    for (const Row &r : rows) EXPECT_EQ(r.got, r.want) << r.name;
    // Evaluated by the compiler, where signed overflow is an error: a conversion that multiplied
    // before checking the range would not build.
    static_assert(dz::detail::ToMs(std::chrono::seconds::max()) == 0xFFFFFFFFU, "usable in constant expressions");
}

TEST_F(CxxWrappers, QueueMovesValuesTimesOutAndIsDeletedByItsOwner)
{
    // Declared outside the block because the last check needs the ID after the owner is gone.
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
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.bytes(), sizeof got);
        EXPECT_FALSE(r.timed_out() || r.gone());
        EXPECT_EQ(got, 0xABCDU);
        // An empty queue and a limit of 0: a short wait, never one without limit.
        auto pending = std::async(std::launch::async, [&q] {
            uint8_t b[4];
            return q.Read(b, sizeof b, 0ms).result;
        });
        // Without this way out, a read that never ends would hang the test in pending.get().
        // Deleting the queue ends the read, so the failure is reported instead.
        if (pending.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "a read with a zero limit did not return within 5 s";
            (void)q.Delete();  // wakes the reader
        }
        // Also makes sure the reader has finished before q is moved from, since the lambda holds q
        // by reference.
        EXPECT_EQ(pending.get(), KOR_ERR_QUE_READ_TIMEOUT);
        dz::Queue moved = std::move(q);
        EXPECT_EQ(moved.id(), id);
        EXPECT_EQ(q.id(), 0U);  // NOLINT(bugprone-use-after-move)
        // nullopt means there is no queue to count and 0 means an empty queue, so callers must not
        // treat the two alike.
        EXPECT_EQ(q.Count(), std::nullopt) << "a moved-from queue has no count";
        EXPECT_EQ(moved.Count(), std::optional<uint32_t>(0U)) << "an empty queue is not a gone one";
    }
    // Asks the C call by ID, because no owner is left to ask.
    EXPECT_EQ(KOR_QueueGetMsgNum(id), KOR_ERR_QUE_NUM_NOTFOUND) << "the queue outlived its owner";
}

TEST_F(CxxWrappers, AReadSaysWhetherItTimedOutOrTheQueueIsGone)
{
    // The flags follow from the code alone: two codes count as timed out, one as gone, and a null
    // buffer as neither, so a caller that tests only those two flags misses the last case.
    struct Row {
        const char *name;
        uint32_t code;
        bool timedOut, gone;
    } rows[] = {
        {"the wait for a message ran out", KOR_ERR_QUE_READ_TIMEOUT, true, false},
        {"time used up after a fruitless wake-up", KOR_ERR_QUE_READ_EXPIRED, true, false},
        {"no such queue, or deleted while waiting", KOR_ERR_QUE_READ_NOTFOUND, false, true},
        {"a null buffer", KOR_ERR_QUE_READ_NULL, false, false},
    };
    for (const Row &r : rows) {
        const dz::Queue::ReadResult rr{r.code, 0};
        EXPECT_EQ(rr.timed_out(), r.timedOut) << r.name;
        EXPECT_EQ(rr.gone(), r.gone) << r.name;
        EXPECT_FALSE(rr.ok()) << r.name;
    }
    // And from real calls: a deletion while a read waits, a read of a
    // deleted queue, its count.
    dz::Queue q("gone", 1, 8);
    ASSERT_TRUE(q.ok());
    // The queue is deleted through the C call with this ID, behind the owner's back, so q still
    // believes it has a queue.
    const uint32_t id = q.id();
    auto waiting = std::async(std::launch::async, [&q] {
        uint8_t b[8];
        // Longer than the 2 s poll and the 5 s wait below together, so a read that returns in time
        // was ended by the deletion and not by its own limit.
        return q.Read(b, sizeof b, 10s);
    });
    // Deleted while it waits, once the health text shows it waiting (either
    // way the read finds the queue gone).
    char line[64];
    (void)std::snprintf(line, sizeof line, "%5u %11s %7u %7u  \"gone\"", id, "0/1", 1U, 0U);
    (void)WaitUntil([&] { return dz::FormatHealth().find(line) != std::string::npos; }, 2000ms);
    EXPECT_EQ(KOR_QueueDelete(id), KOR_OK);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the waiting read did not return";
    EXPECT_TRUE(waiting.get().gone());
    uint8_t b[8];
    // The same answer for a read that starts after the deletion as for one that was waiting during
    // it.
    EXPECT_TRUE(q.Read(b, sizeof b, 1ms).gone());
    EXPECT_FALSE(q.Count().has_value()) << "a deleted queue counted as empty";
}

TEST_F(CxxWrappers, TimersDeliverRecognisableTimeOutsAndStopWithTheirOwner)
{
    dz::Framework fw(kMap, kFids);
    {
        // In an inner block, so the timer is stopped and released while the framework still runs.
        dz::Timer t;
        ASSERT_EQ(t.Start(0, 5ms, 0x77, 0x88, dz::TimerMode::Periodic), KOR_OK);
        // Three rather than one, to show that the timer repeats.
        ASSERT_TRUE(WaitFor(3)) << "three periodic time-outs did not arrive";
        // The handle stays the same over the periodic run, so each time-out recorded so far must
        // carry this address.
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
    }                               // stopped and released here
    // Stopping a timer that was never started counts as success.
    EXPECT_EQ(dz::Timer().Stop(), KOR_OK);
}

TEST_F(CxxWrappers, TimerOwnsOnlyTheTimeOutsOfItsCurrentStart)
{
    dz::Framework fw(kMap, kFids);
    dz::Timer t;
    ASSERT_EQ(t.Start(0, 1ms, 0x91, 1), KOR_OK);
    ASSERT_TRUE(WaitFor(1)) << "the first start's time-out did not arrive";
    // A full copy, because the test needs the first time-out after Stop has released the timer's
    // record.
    const TimeOutMsg first = Inbox()[0].timeOutCopy;
    EXPECT_TRUE(t.Owns(first));
    // A restart may get the released record's address: the first start's
    // time-out is still not the new start's.
    ASSERT_EQ(t.Stop(), KOR_OK);
    EXPECT_FALSE(t.Owns(first)) << "owned while stopped";
    ASSERT_EQ(t.Start(0, 1ms, 0x92, 2), KOR_OK);
    ASSERT_TRUE(WaitFor(2)) << "the second start's time-out did not arrive";
    // Index 1 is the second start's time-out only because a start in the default mode delivers
    // once; a periodic first start could have filled that place.
    const TimeOutMsg second = Inbox()[1].timeOutCopy;
    EXPECT_FALSE(t.Owns(first)) << "a stale time-out passed for the new start's";
    // Checked along with the stale one, so an Owns that simply refused everything after a restart
    // would fail too.
    EXPECT_TRUE(t.Owns(second));
}

// Atomic because the callback runs on a framework thread while the test polls the count.
std::atomic<uint32_t> g_groupCalls{0};
void GroupCallback(uint32_t, uint32_t) noexcept { g_groupCalls.fetch_add(1); }

TEST_F(CxxWrappers, TimerGroupCallsItsCallbackAndIsReleasedByItsOwner)
{
    dz::Framework fw(kMap, kFids);
    // The counter is global and would keep its value if the test were repeated in one process.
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
        // Only member 1 was started, so member 0 is idle and the stop says so.
        EXPECT_EQ(g.Stop(0), KOR_ERR_GRP_STOP_IDLE);
        dz::TimerGroup moved = std::move(g);
        EXPECT_FALSE(g.ok());  // NOLINT(bugprone-use-after-move)
        // A moved-from group owns nothing, and releasing it is a harmless success.
        EXPECT_EQ(g.Release(), KOR_OK);
        ASSERT_TRUE(moved.ok());
        // Taken after the move, so a higher count later proves that the callback still fires under
        // the new owner.
        const uint32_t calls = g_groupCalls.load();
        EXPECT_TRUE(WaitUntil([&] { return g_groupCalls.load() > calls; })) << "the moved group stopped firing";
        dz::TimerGroup other(0, 1, GroupCallback);
        other = std::move(moved);  // releases other's group, takes this one
        // The group that other was built with has a single member, 0. Stopping member 1 succeeds
        // only if the assignment really took over the moved group.
        EXPECT_EQ(other.Stop(1), KOR_OK);
    }  // released with no member running
}

TEST_F(CxxWrappers, ResultsConvertToTheCodeAndPrintTheirText)
{
    const dz::Result r = KOR_ERR_QUE_READ_TIMEOUT;
    const uint32_t code = r;
    EXPECT_EQ(code, 0x20050018U);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(dz::Result().ok());
    std::ostringstream os;
    // The 10 after the result is the probe: it would print as "a" if the operator left the stream
    // in hex.
    os << r << ' ' << 10;
    EXPECT_EQ(os.str(), "0x20050018 (queue read: time-out while waiting for a message) 10")
        << "the hex flag leaked into the stream or the text is wrong";
}

/* ---- A whole host through dozudovur.hpp ---- */

// Counts its own copies: the owners must destroy every copy they made.
struct Tracked {
    static inline std::atomic<int> alive{0};
    Tracked() { ++alive; }
    Tracked(const Tracked &) { ++alive; }
    // Counts up like a copy, because a moved-from object is still destroyed. The counter is thus
    // the number of objects in existence.
    Tracked(Tracked &&) noexcept { ++alive; }
    ~Tracked() { --alive; }
};

TEST_F(CxxWrappers, AHostOfCallablesRegistersItsPidsInitsThemAndDeliversToThem)
{
    // Two FIDs, three PIDs: a client, a doubling server, a PID whose
    // function takes a pointer; inits recorded per PID with their phases.
    std::mutex mu;
    std::vector<std::pair<uint32_t, uint32_t>> inits;  // (pid, phase)
    std::vector<uint32_t> fidPhases;
    std::promise<uint64_t> answer;
    std::atomic<uint32_t> pointerCalls{0};
    Tracked tracked;
    // Declared after everything its callables capture by reference, so it is destroyed before
    // them.
    dz::HostConfig host;
    const dz::Fid front = host.AddFid();
    // The 3 is the FID's init order, as the table check below confirms. It shortens the run of the
    // FID's own init to 12 phases.
    const dz::Fid back = host.AddFid(3, [&](uint32_t phase) {
        std::lock_guard<std::mutex> lk(mu);
        fidPhases.push_back(phase);
    });
    const auto initOf = [&](uint32_t pid) {
        // pid is captured by value because it is a parameter that ends when initOf returns; mu and
        // inits outlive the host.
        return [&, pid](uint32_t phase) -> uint32_t {
            std::lock_guard<std::mutex> lk(mu);
            inits.emplace_back(pid, phase);
            return 0;
        };
    };
    // Takes tracked by copy, which is the one copy the last check allows the host. The promise can
    // be set only once, so the client must get a single message.
    const dz::Pid client =
        host.AddPid(front, initOf(0), [&, tracked](MsgBlock &m) { answer.set_value(dz::BodyAs<uint64_t>(m)); });
    // The server answers as PID 1, written as a number because the variable server has no value
    // until AddPid returns. The reply goes to whoever sent the request.
    const dz::Pid server = host.AddPid(
        back, initOf(1), [&](MsgBlock &m) { (void)dz::SendBody(1, m.ulSenderPid, dz::BodyAs<uint64_t>(m) * 2); });
    // The other accepted shape: a pointer parameter and a uint32_t result. No init is given, so
    // this PID never appears in inits.
    const dz::Pid pointer = host.AddPid(back, [&](MsgBlock *m) -> uint32_t {
        EXPECT_NE(m, nullptr);
        return ++pointerCalls;
    });
    ASSERT_TRUE(host.ok()) << host.result();
    EXPECT_EQ(client.value, 0U);
    EXPECT_EQ(pointer.value, 2U);
    EXPECT_EQ(host.PidTable()[2].ulFid, back.value);
    EXPECT_EQ(host.FidTable()[1].ulInitOrder, 3U);
    {
        dz::Framework fw(std::nothrow, host);
        ASSERT_TRUE(fw.ok()) << fw.result();
        {
            // Refused while the first one runs, and the sends that follow show that the refusal
            // and this object's destructor left the first one working.
            dz::Framework second(std::nothrow, host);
            EXPECT_FALSE(second.ok()) << "a second framework started while the first runs";
        }
        // 21 goes from PID 0 to PID 1, is doubled there and comes back as 42.
        ASSERT_EQ(dz::SendBody(client, server, uint64_t{21}), KOR_OK);
        auto f = answer.get_future();
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "no response came";
        EXPECT_EQ(f.get(), 42U);
        ASSERT_EQ(dz::SendBody(client, pointer, uint8_t{1}), KOR_OK);
        EXPECT_TRUE(WaitUntil([&] { return pointerCalls.load() == 1U; }));
    }
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::pair<uint32_t, uint32_t>> want;
    // 15 phases with PIDs 0 and 1 in each make 30 entries. The order matters: (0,0), (1,0), (0,1)
    // and so on.
    for (uint32_t phase = 0; phase < 15; ++phase) {
        for (uint32_t pid : {0U, 1U}) want.emplace_back(pid, phase);
    }
    EXPECT_EQ(inits, want) << "each PID's own init, phase by phase, PIDs ascending";
    EXPECT_EQ(fidPhases.size(), 12U) << "the FID's own init ran in its phases 0 to 11";
    EXPECT_EQ(Tracked::alive.load(), 2) << "the host holds one copy of the callable and the test one";
}

TEST_F(CxxWrappers, AHostRefusesWhatTheTablesCannotHoldAndDoesNotStart)
{
    struct Row {
        const char *name;
        std::function<void(dz::HostConfig &)> build;
        uint32_t code;
    } rows[] = {
        {"a PID on a FID never added", [](dz::HostConfig &h) { (void)h.AddPid(dz::Fid{0}, [](MsgBlock &) {}); },
         KOR_ERR_REG_FID_RANGE},
        {"an init order above 14", [](dz::HostConfig &h) { (void)h.AddFid(15); }, KOR_ERR_REG_FID_RANGE},
        {"more FIDs than the tables hold",
         [](dz::HostConfig &h) {
             // The <= is deliberate: it adds one FID more than the tables hold.
             for (uint32_t i = 0; i <= dz::HostConfig::kMaxFids; ++i) (void)h.AddFid();
         },
         KOR_ERR_REG_FID_RANGE},
        {"more PIDs than the tables hold",
         [](dz::HostConfig &h) {
             const dz::Fid f = h.AddFid();
             for (uint32_t i = 0; i <= dz::HostConfig::kMaxPids; ++i) (void)h.AddPid(f, [](MsgBlock &) {});
         },
         KOR_ERR_REG_PID_RANGE},
        {"a PID init that fails",
         [](dz::HostConfig &h) {
             (void)h.AddPid(
                 h.AddFid(), [](uint32_t phase) { return phase == 2 ? 9U : 0U; }, [](MsgBlock &) {});
         },
         ORVANE_CFG_ERR_PID_INIT},
    };
    // A fresh host for each row, since a refused addition spoils the host it was made on.
    for (const Row &r : rows) {
        dz::HostConfig host;
        r.build(host);
        dz::Framework fw(std::nothrow, host);
        // AddPid and AddFid results are dropped in the rows: the host remembers the refusal and
        // the framework reports it at start-up. The failing PID init is the exception, as it shows
        // only once the start-up reaches phase 2.
        EXPECT_EQ(fw.result(), r.code) << r.name;
        EXPECT_EQ(g_staPidInfo, nullptr) << r.name << ": the framework started";
    }
#if defined(DOZUDOVUR_HPP_EXCEPTIONS)
    dz::HostConfig host;
    (void)host.AddFid(99);
    EXPECT_THROW(dz::Framework fw(host), dz::Error);
#endif
}

TEST_F(CxxWrappers, ASelfTaskOwnerWaitsForItsThreadAndDestroysTheCallable)
{
    dz::HostConfig host;
    const dz::Fid fid = host.AddFid();
    (void)host.AddPid(fid, [](MsgBlock &) {});
    dz::Framework fw(std::nothrow, host);
    ASSERT_TRUE(fw.ok()) << fw.result();
    // Declared before the task that writes to it, so the task's owner goes first and the task
    // never uses a destroyed queue.
    dz::Queue q("feed", 4, 4);
    ASSERT_TRUE(q.ok());
    const int before = Tracked::alive.load();
    std::atomic<bool> ended{false};
    {
        // A worker that waits in the queue until its owner goes; the end of
        // its frame is seen only if the deletion unwound it.
        dz::SelfTask task(std::nothrow, fid, [&, t = Tracked()] {
            // Its destructor is the witness: the loop below returns only if a write fails, so the
            // flag is otherwise set only when the deletion unwinds the frame.
            struct SetOnExit {
                std::atomic<bool> &flag;
                ~SetOnExit() { flag = true; }
            } onExit{ended};
            for (uint32_t i = 1;; ++i) {
                // Nobody reads the queue. Four writes fill it and the fifth waits, which is where
                // the deletion finds the task.
                if (!q.WriteValue(i, 5s).ok()) return;
            }
        });
        ASSERT_TRUE(task.ok()) << task.result();
        EXPECT_EQ(task.Number(), 1U);
        EXPECT_TRUE(WaitUntil([&] { return q.Count() == std::optional<uint32_t>(4U); })) << "the task wrote nothing";
        dz::SelfTask moved = std::move(task);
        EXPECT_FALSE(task.ok());  // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(moved.Number(), 1U);
        // One more than before: the move passed the callable on without leaving a second copy.
        EXPECT_EQ(Tracked::alive.load(), before + 1);
    }  // deleted in its write, waited for
    EXPECT_EQ(Tracked::alive.load(), before) << "the owner returned before the callable was destroyed";
#if defined(__GLIBC__) && defined(DOZUDOVUR_HPP_EXCEPTIONS)
    // Checked only with glibc and exceptions, where ending a thread unwinds its stack; elsewhere
    // the callable's destruction is the only promise tested.
    EXPECT_TRUE(ended.load()) << "the deletion did not unwind the task's frame";
#endif
    // Number 1 is free again; a busy task given up on by Stop(limit) is
    // ended by its own return, which destroys the callable.
    std::atomic<bool> release{false};
    // Taken while the framework and queue exist but no task does, so the last check sees just the
    // records of the tasks below.
    const uint32_t live = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    dz::SelfTask busy(std::nothrow, fid, [&release, t = Tracked()] {
        while (!release.load()) std::this_thread::yield();
    });
    ASSERT_TRUE(busy.ok());
    EXPECT_EQ(busy.Number(), 1U);
    // The callable only yields until release is set, so the limit runs out. The owner gives up,
    // but the callable stays alive with its thread.
    EXPECT_EQ(busy.Stop(20ms), KOR_ERR_DEL_TASK_TIMEOUT);
    EXPECT_EQ(Tracked::alive.load(), before + 1);
    release = true;
    // Also keeps release in scope until the thread has stopped reading it.
    EXPECT_TRUE(WaitUntil([&] { return Tracked::alive.load() == before; })) << "the callable was never destroyed";
    EXPECT_EQ(busy.Stop(), KOR_OK) << "a stopped owner stops again";
    // Refused at once: the callable goes with the refusal.
    dz::SelfTask refused(std::nothrow, dz::Fid{7}, [t = Tracked()] {});
    // FID 7 was never added, so no task starts.
    EXPECT_EQ(refused.result(), KOR_SELFC_ERR_FID);
    EXPECT_EQ(Tracked::alive.load(), before);
    // The busy task's thread frees its record as it ends.
    EXPECT_TRUE(WaitUntil([&] { return RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr) == live; }));
}

TEST_F(CxxWrappers, TraceSinksTakeAnyCallableAndTheNewestOwnerDecides)
{
    dz::HostConfig host;
    (void)host.AddPid(host.AddFid(), [](MsgBlock &) {});
    dz::Framework fw(std::nothrow, host);
    ASSERT_TRUE(fw.ok());
    std::mutex mu;
    std::vector<std::string> first, second;
    const int before = Tracked::alive.load();
    {
        // Carries a Tracked, so the test can see when this sink's callable is destroyed.
        dz::TraceSink a([&, t = Tracked()](std::string_view lines) {
            std::lock_guard<std::mutex> lk(mu);
            first.emplace_back(lines);
        });
        ASSERT_TRUE(a.ok());
        ASSERT_EQ(dz::SendBody(0, 0, uint8_t{1}), KOR_OK);
        {
            dz::TraceSink b([&](std::string_view lines) {
                std::lock_guard<std::mutex> lk(mu);
                second.emplace_back(lines);
            });
            ASSERT_EQ(dz::SendBody(0, 0, uint8_t{2}), KOR_OK);
            // The older sink is moved and reset while b is in force. Its callable must go at once,
            // yet b must still get the next send.
            dz::TraceSink moved = std::move(a);  // not the newest: nothing changes
            moved.Reset();
            EXPECT_EQ(Tracked::alive.load(), before) << "the older sink's callable outlived its owner";
            ASSERT_EQ(dz::SendBody(0, 0, uint8_t{3}), KOR_OK);
        }  // b was the newest: the default is back
        dz::TraceSink silent = dz::TraceSink::Silent();
        // Goes to neither list, because the silent sink is now the newest.
        ASSERT_EQ(dz::SendBody(0, 0, uint8_t{4}), KOR_OK);
    }
    // Nothing is waited for: the checks rely on a send handing over its trace before it returns.
    std::lock_guard<std::mutex> lk(mu);
    // One entry holding all three lines: a sink gets the text of a send in one call, not line by
    // line.
    EXPECT_EQ(first, (std::vector<std::string>{"PID is 0\r\nulpid is 0\r\nulfid is 0\r\n"}));
    // Sends 2 and 3. Send 1 came before b existed and send 4 after it was gone.
    EXPECT_EQ(second.size(), 2U) << "the newest sink did not get the sends after it";
}

TEST_F(CxxWrappers, HealthAndTheWatchdogSpeakInDurations)
{
    std::promise<void> leave;
    std::shared_future<void> left = leave.get_future().share();
    dz::HostConfig host;
    const dz::Fid fid = host.AddFid();
    // Keeps the PID busy until leave is set. The limit of 10 s lets the message function end by
    // itself if a failed ASSERT leaves the test early.
    const dz::Pid slow = host.AddPid(fid, [left](MsgBlock &) { (void)left.wait_for(10s); });
    dz::Framework fw(std::nothrow, host);
    ASSERT_TRUE(fw.ok());
    std::promise<dz::WatchdogReport> reported;
    std::atomic<bool> once{false};
    dz::Watchdog wd(20ms, [&](const dz::WatchdogReport &r) {
        // The report may come again while the PID stays busy, and setting a promise twice throws,
        // so only the first one is passed on.
        if (!once.exchange(true)) reported.set_value(r);
    });
    ASSERT_TRUE(wd.ok()) << wd.result();
    ASSERT_EQ(dz::SendBody(slow, slow, uint8_t{0}), KOR_OK);
    auto f = reported.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "the watchdog never reported the busy PID";
    const dz::WatchdogReport r = f.get();
    EXPECT_TRUE(r.Busy());
    EXPECT_EQ(r.fid.value, fid.value);
    EXPECT_EQ(r.pid.value, slow.value);
    EXPECT_GE(r.elapsed, 20ms);
    const dz::FidHealth h = dz::Health(fid);
    ASSERT_TRUE(h.ok()) << h.result;
    EXPECT_EQ(h.BusyPid(), std::optional<uint32_t>(slow.value));
    EXPECT_GE(h.BusyFor(), 20ms);
    // The host has a single FID, so FID 5 does not exist and its health carries an error code.
    EXPECT_EQ(dz::Health(dz::Fid{5}).result, KOR_ERR_HEALTH_FID);
    const std::string text = dz::FormatHealth();
    EXPECT_NE(text.find("queue IDs left: "), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n') << "the text lost its end";
    wd.Off();
    // Nothing moves while the message function holds its block.
    uint64_t bytes = 0;
    // Compared while the message function is still blocked, so the two readings, taken one after
    // the other, see the same blocks.
    const uint32_t blocks = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, &bytes);
    EXPECT_EQ(dz::Live().blocks, blocks);
    EXPECT_EQ(dz::Live().bytes, bytes);
    leave.set_value();
}

TEST_F(CxxWrappers, ATraceSinkOwnerFreesTheOldCallableWhileSendsGoOn)
{
    // Senders keep sending while the owner is replaced again and again; each
    // callable's state is freed with it. A send still calling an old sink
    // after the swap returned would touch freed state: ASan reports it, and
    // a release build sees the state's mark gone.
    dz::HostConfig host;
    (void)host.AddPid(host.AddFid(), [](MsgBlock &) {});
    dz::Framework fw(std::nothrow, host);
    ASSERT_TRUE(fw.ok());
    // An arbitrary mark that the destructor overwrites with 0.
    constexpr uint64_t kAlive = 0xA11CEA11CEULL;
    struct State {
        uint64_t mark = kAlive;
        std::atomic<uint64_t> calls{0};
        ~State() { mark = 0; }
    };
    std::atomic<uint64_t> late{0};
    const auto sinkOf = [&late](std::unique_ptr<State> st) {
        // The shared_ptr makes the lambda copyable, which it would not be with the unique_ptr
        // itself. The state still dies with the last copy of the callable.
        return dz::TraceSink([&late, st = std::shared_ptr<State>(std::move(st))](std::string_view) {
            if (st->mark != kAlive) ++late;
            ++st->calls;
        });
    };
    dz::TraceSink sink = sinkOf(std::make_unique<State>());
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        // From here to the joins no ASSERT may leave the test: destroying a std::thread that was
        // not joined ends the process.
        senders.emplace_back([&stop] {
            while (!stop.load()) (void)dz::SendBody(0, 0, uint8_t{0});
        });
    }
    // The right side is built first, so the new sink is in force before the assignment lets go of
    // the old one. That release must wait for any send still inside the old callable.
    for (int i = 0; i < 2000; ++i) sink = sinkOf(std::make_unique<State>());
    stop = true;
    // The joins come before late is read, so each send has finished counting.
    for (std::thread &t : senders) t.join();
    EXPECT_EQ(late.load(), 0U) << "a send called a sink whose callable was destroyed";
}

}  // namespace
