// Stops, releases and shut-down while a timer's expiry waits on a full FID
// ring: a stop wins over a time-out (or a group callback's send) that has not
// reached the ring, and nothing waits for the expiry of another timer. Each
// case hung for good when a stop waited for the blocked send (or for any
// running expiry); a watchdog turns a hang into a failure that names the
// call, and every case ends with the fixture's leak check.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "common/case_name.h"
#include "timer_fixture.h"

using dzt::TheInbox;
using dzt::TimerTest;
using dzt::Watchdog;

namespace {

constexpr uint32_t kRingSlots = 100;
// The fixture's PIDs by role: FID 0 serves 0, 1, 2 and 4, FID 1 serves 3.
constexpr uint32_t kTimeOutPid = 0;   // receives the time-outs that block
constexpr uint32_t kCallbackPid = 1;  // receives the group callbacks' sends
constexpr uint32_t kHoldPid = 2;      // its message function holds FID 0's loop
constexpr uint32_t kProbePid = 3;     // the other FID: a periodic timer's time-outs
constexpr uint32_t kFillerPid = 4;    // fills FID 0's ring
constexpr uint32_t kFarMs = 600000;   // a timer that never fires during a test

// Sends a zeroed block to pid from the calling thread; the send's result.
// Its body leaves room for the fixture's copy of a TimeOutMsg.
uint32_t SendPlain(uint32_t pid)
{
    constexpr uint32_t kBody = 32;
    MsgBlock *m = KOR_AllocMsg(pid, kBody);
    if (m == nullptr) {
        return 0xFFFFFFFFU;
    }
    void *body = m->pBody;
    std::memset(m, 0, sizeof(MsgBlock) + kBody);
    m->pBody = body;
    m->ulSenderPid = pid;
    m->ulReceiverPid = pid;
    return KOR_SendMsg(pid, m);
}

// Polls until count() has not changed for 100 ms (scaled), for at most
// limitMs; true when it settled.
bool Settles(const std::function<size_t()> &count, unsigned limitMs = 10000)
{
    const uint64_t end = dzt::NowNs() + static_cast<uint64_t>(limitMs) * dzt::kScale * 1000000ULL;
    while (dzt::NowNs() < end) {
        const size_t before = count();
        dzt::SleepMs(100 * dzt::kScale);
        if (count() == before) {
            return true;
        }
    }
    return false;
}

// The framework of the timer tests, a periodic 5 ms timer of PID 3 (FID 1)
// whose time-outs show whether the timer thread is free, and PID 2's message
// function that holds FID 0's loop until Release() and then runs an action
// there: a message function of another PID on the FID whose ring is full.
class FullRingTest : public TimerTest {
protected:
    void SetUp() override
    {
        // Over the whole case: a hang in the tear-down (a loop that never
        // ends) fails it too.
        dog_ = std::make_unique<Watchdog>(60, "a full-ring case, its set-up or its tear-down");
        TimerTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        dzt::SetMsgHook([this](uint32_t pid, MsgBlock *msg) { OnMessage(pid, msg); });
        ASSERT_EQ(KOR_StartRelTimer(&probe_, kProbePid, 5, 0, 0, 1), 0U);
    }

    void TearDown() override
    {
        release_.store(true);  // a case that failed early must not keep FID 0 held
        (void)dzt::WaitFor([this] { return !held_.load() || actionDone_.load(); });
        if (probe_ != nullptr) {
            EXPECT_EQ(KOR_StopRelTimer(&probe_), 0U);
        }
        TimerTest::TearDown();
        dog_.reset();
    }

    virtual void OnTimeOut(MsgBlock *) {}

    void OnMessage(uint32_t pid, MsgBlock *msg)
    {
        if (pid == kTimeOutPid) {
            OnTimeOut(msg);
        } else if (pid == kHoldPid) {
            held_.store(true);
            // Bounded by the cases' watchdogs; TearDown releases it anyway.
            while (!release_.load()) {
                dzt::SleepMs(1);
            }
            std::function<void()> action;
            {
                std::lock_guard<std::mutex> lock(actionMu_);
                action = action_;
            }
            if (action) {
                action();
            }
            actionDone_.store(true);
        }
    }

    // Runs action on FID 0's loop, from PID 2's message function, once that
    // holds the loop.
    void RunOnFid0(std::function<void()> action)
    {
        {
            std::lock_guard<std::mutex> lock(actionMu_);
            action_ = std::move(action);
        }
        release_.store(true);
    }

    // FID 0's ring full: PID 2's message function holds the loop (its block
    // keeps one slot), 99 blocks for PID 4 take the others.
    void HoldAndFillFid0()
    {
        ASSERT_EQ(SendPlain(kHoldPid), 0U);
        ASSERT_TRUE(dzt::WaitFor([this] { return held_.load(); })) << "PID 2's message function never ran";
        for (uint32_t i = 0; i + 1 < kRingSlots; ++i) {
            ASSERT_EQ(SendPlain(kFillerPid), 0U) << "filler " << i;
        }
    }

    // The timer thread is held (in a send to the full ring): PID 3's
    // periodic timer has stopped firing.
    static bool TimerThreadHeld()
    {
        return Settles([] { return TheInbox().CountFor(kProbePid); });
    }

    static bool ProbeFiresAgain()
    {
        const size_t before = TheInbox().CountFor(kProbePid);
        return dzt::WaitFor([before] { return TheInbox().CountFor(kProbePid) > before + 2; });
    }

    RelTimer *probe_ = nullptr;
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    std::atomic<bool> actionDone_{false};
    std::mutex actionMu_;
    std::function<void()> action_;
    std::unique_ptr<Watchdog> dog_;
};

// A call that does not return leaves the library stuck: the case cannot go
// on (nor tear down), so it ends the process with the call's name.
void MustReturn(const std::function<bool()> &returned, const char *what)
{
    if (!dzt::WaitFor(returned, 10000)) {
        std::fprintf(stderr, "%s did not return\n", what);
        std::fflush(stderr);
        std::abort();
    }
}

// ---- A slow handler stops its own periodic timer ------------------------------

// A 2 ms periodic timer whose message function takes 3 ms: the time-outs pile
// up until the ring is full and the timer thread waits in the send; then the
// handler stops the timer. It stops it only once it has seen the timer
// thread held (the other FID's timer silent for 100 ms while it handled
// one time-out), so the stop surely meets the time-out waiting on the ring.
class SlowHandlerTest : public FullRingTest {
protected:
    void OnTimeOut(MsgBlock *msg) override
    {
        if (reinterpret_cast<TimeOutMsg *>(msg)->pstTimer != record_.load()) {
            return;
        }
        if (!stopNow_.load() || stopped_.load()) {
            dzt::SleepMs(3);
            return;
        }
        const size_t probeBefore = TheInbox().CountFor(kProbePid);
        dzt::SleepMs(100 * dzt::kScale);
        if (TheInbox().CountFor(kProbePid) == probeBefore) {
            stopRc_ = KOR_StopRelTimer(&timer_);
            handleAfterStop_ = timer_;
            deliveredAtStop_ = TheInbox().CountFor(kTimeOutPid);  // this one included
            stopped_.store(true);
        }
    }

    RelTimer *timer_ = nullptr;
    std::atomic<RelTimer *> record_{nullptr};
    std::atomic<bool> stopNow_{false};
    std::atomic<bool> stopped_{false};
    uint32_t stopRc_ = 0xFFFFFFFFU;
    RelTimer *handleAfterStop_ = reinterpret_cast<RelTimer *>(1);
    size_t deliveredAtStop_ = 0;
};

TEST_F(SlowHandlerTest, ItsStopReturnsAndOnlyTheQueuedTimeOutsFollow)
{
    ASSERT_EQ(KOR_StartRelTimer(&timer_, kTimeOutPid, 2, 7, 8, 1), 0U);
    record_ = timer_;
    dzt::SleepMs(600);  // about when the ring is full
    stopNow_.store(true);
    MustReturn([this] { return stopped_.load(); }, "KOR_StopRelTimer from the slow handler");
    EXPECT_EQ(stopRc_, 0U);
    EXPECT_EQ(handleAfterStop_, nullptr);

    // The ring held 99 time-outs beside the one being handled; the one that
    // waited for a slot was given up, not delivered once the ring had room.
    ASSERT_TRUE(Settles([] { return TheInbox().CountFor(kTimeOutPid); })) << "time-outs kept coming";
    const size_t afterStop = TheInbox().CountFor(kTimeOutPid) - deliveredAtStop_;
    EXPECT_LE(afterStop, kRingSlots - 1) << "a time-out that had not reached the ring was delivered after the stop";
    EXPECT_TRUE(ProbeFiresAgain()) << "the other FID's periodic timer did not fire again";
}

// ---- Any stop on the FID whose ring is full ---------------------------------------

// The send that waits on FID 0's full ring: a group callback's.
std::atomic<uint32_t> g_callbackSendRc{0xFFFFFFFFU};
std::atomic<bool> g_callbackSent{false};

void SendingCallback(uint32_t, uint32_t)
{
    g_callbackSendRc = SendPlain(kCallbackPid);
    g_callbackSent = true;
}

enum class Form {
    kIdleSingleStopped,     // an unrelated idle single timer is stopped
    kIdleGroupReleased,     // an unrelated idle group is released
    kBlockedSingleStopped,  // the single timer whose time-out waits is stopped
    kBlockedMemberStopped,  // the member whose callback's send waits is stopped
    kBlockedGroupReleased,  // that member's group is released
};

struct FormRow {
    const char *name;
    Form form;
};

void PrintTo(const FormRow &row, std::ostream *os) { *os << row.name; }

class StopOnFullRingFid : public FullRingTest, public ::testing::WithParamInterface<FormRow> {
protected:
    void SetUp() override
    {
        FullRingTest::SetUp();
        g_callbackSendRc = 0xFFFFFFFFU;
        g_callbackSent = false;
    }
};

TEST_P(StopOnFullRingFid, ReturnsAndTheWaitingSendEndsAsItShould)
{
    const FormRow &row = GetParam();
    const bool memberWaits = row.form == Form::kBlockedMemberStopped || row.form == Form::kBlockedGroupReleased;

    RelTimer *idle = nullptr;
    RelTimerGrp *idleGroup = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&idle, kCallbackPid, kFarMs, 0, 0, 0), 0U);
    ASSERT_EQ(KOR_InitReltimerGrp(&idleGroup, kCallbackPid, 2, SendingCallback), 0U);
    ASSERT_EQ(KOR_StartRelTimerofGrp(idleGroup, 1, kFarMs, 0, 0), 0U);

    HoldAndFillFid0();
    RelTimer *waiting = nullptr;
    RelTimerGrp *group = nullptr;
    if (memberWaits) {
        ASSERT_EQ(KOR_InitReltimerGrp(&group, kCallbackPid, 1, SendingCallback), 0U);
        ASSERT_EQ(KOR_StartRelTimerofGrp(group, 0, 1, 0, 0), 0U);
    } else {
        ASSERT_EQ(KOR_StartRelTimer(&waiting, kTimeOutPid, 1, 0, 0, 0), 0U);
    }
    ASSERT_TRUE(TimerThreadHeld()) << "the timer thread never waited on the full ring";

    std::atomic<uint32_t> rc{0xFFFFFFFFU};
    RunOnFid0([&] {
        switch (row.form) {
            case Form::kIdleSingleStopped: rc = KOR_StopRelTimer(&idle); break;
            case Form::kIdleGroupReleased:
                rc = KOR_FreeRelTimerGrp(idleGroup);
                idleGroup = nullptr;
                break;
            case Form::kBlockedSingleStopped: rc = KOR_StopRelTimer(&waiting); break;
            case Form::kBlockedMemberStopped: rc = KOR_StopRelTimerofGrp(group, 0); break;
            case Form::kBlockedGroupReleased:
                rc = KOR_FreeRelTimerGrp(group);
                group = nullptr;
                break;
        }
    });
    MustReturn([this] { return actionDone_.load(); }, row.name);
    EXPECT_EQ(rc.load(), 0U);

    ASSERT_TRUE(dzt::WaitFor([] { return TheInbox().CountFor(kFillerPid) == kRingSlots - 1; }))
        << "FID 0's ring did not drain";
    EXPECT_TRUE(ProbeFiresAgain()) << "the timer thread stayed held";
    switch (row.form) {
        case Form::kIdleSingleStopped:
        case Form::kIdleGroupReleased:
            // Nothing stopped the waiting timer: its time-out arrives.
            EXPECT_TRUE(dzt::WaitFor([] { return TheInbox().CountFor(kTimeOutPid) == 1; }))
                << "the waiting time-out was lost";
            break;
        case Form::kBlockedSingleStopped:
            dzt::SleepMs(50);
            EXPECT_EQ(TheInbox().CountFor(kTimeOutPid), 0U) << "the stopped timer's time-out was delivered";
            EXPECT_EQ(waiting, nullptr);
            break;
        case Form::kBlockedMemberStopped:
        case Form::kBlockedGroupReleased:
            ASSERT_TRUE(dzt::WaitFor([] { return g_callbackSent.load(); })) << "the callback's send did not return";
            EXPECT_EQ(g_callbackSendRc.load(), KOR_ERR_MSG_NULL) << "the send was not given up";
            dzt::SleepMs(50);
            EXPECT_EQ(TheInbox().CountFor(kCallbackPid), 0U) << "the given-up block was delivered";
            break;
    }

    if (waiting != nullptr) {
        EXPECT_EQ(KOR_StopRelTimer(&waiting), 0U);
    }
    if (idle != nullptr) {
        EXPECT_EQ(KOR_StopRelTimer(&idle), 0U);
    }
    if (group != nullptr) {
        EXPECT_EQ(KOR_FreeRelTimerGrp(group), 0U);
    }
    if (idleGroup != nullptr) {
        EXPECT_EQ(KOR_FreeRelTimerGrp(idleGroup), 0U);
    }
}

const FormRow kForms[] = {
    {"IdleSingleTimerStopped", Form::kIdleSingleStopped},         {"IdleGroupReleased", Form::kIdleGroupReleased},
    {"WaitingSingleTimerStopped", Form::kBlockedSingleStopped},   {"WaitingMemberStopped", Form::kBlockedMemberStopped},
    {"WaitingMembersGroupReleased", Form::kBlockedGroupReleased},
};

INSTANTIATE_TEST_SUITE_P(Forms, StopOnFullRingFid, ::testing::ValuesIn(kForms), dzt::CaseName());

// ---- A member's callback releases its group while a thread stops that member ----

std::atomic<RelTimerGrp *> g_ownGroup{nullptr};
std::atomic<RelTimerGrp *> g_scratchGroup{nullptr};  // one idle member
std::atomic<bool> g_duringShutDown{false};
std::atomic<uint32_t> g_stopsAtStart{0};
std::atomic<bool> g_sawStopInFlight{false};
std::atomic<bool> g_sawGateClosed{false};
std::atomic<uint32_t> g_ownReleaseRc{0xFFFFFFFFU};
std::atomic<bool> g_callbackEntered{false};

void ReleaseOwnGroupCallback(uint32_t, uint32_t)
{
    g_callbackEntered = true;
    // Once the other thread is inside the adapter's stop of this member, its
    // stop is in flight and waits for this very callback.
    g_sawStopInFlight = dzt::WaitFor([] { return neb_fault_calls("RAXO_StopRelTimer_Safe") > g_stopsAtStart; });
    dzt::SleepMs(20);
    if (g_duringShutDown) {
        // Shut-down refuses group stops from here on and waits for the stop
        // in flight: the idle member's stop says 0x20060043 instead of 0x20060044.
        g_sawGateClosed =
            dzt::WaitFor([] { return KOR_StopRelTimerofGrp(g_scratchGroup.load(), 0) == KOR_ERR_GRP_STOP_ADAPTER; });
    }
    g_ownReleaseRc = KOR_FreeRelTimerGrp(g_ownGroup.load());
}

TEST_F(TimerTest, CallbackReleasesItsGroupWhileAnotherThreadStopsItsMember)
{
    Watchdog dog(60, "KOR_FreeRelTimerGrp from a member's callback against KOR_StopRelTimerofGrp of that member");
    RelTimerGrp *scratch = nullptr;
    ASSERT_EQ(KOR_InitReltimerGrp(&scratch, kCallbackPid, 1, ReleaseOwnGroupCallback), 0U);
    g_scratchGroup = scratch;
    for (const bool duringShutDown : {false, true}) {
        SCOPED_TRACE(duringShutDown ? "while shut-down waits for the stop" : "while started up");
        g_duringShutDown = duringShutDown;
        g_ownReleaseRc = 0xFFFFFFFFU;
        g_sawStopInFlight = false;
        g_sawGateClosed = false;
        g_callbackEntered = false;
        RelTimerGrp *g = nullptr;
        ASSERT_EQ(KOR_InitReltimerGrp(&g, kCallbackPid, 3, ReleaseOwnGroupCallback), 0U);
        g_ownGroup = g;
        g_stopsAtStart = neb_fault_calls("RAXO_StopRelTimer_Safe");
        ASSERT_EQ(KOR_StartRelTimerofGrp(g, 2, kFarMs, 0, 0), 0U);  // a member the release stops
        ASSERT_EQ(KOR_StartRelTimerofGrp(g, 1, 1, 0, 0), 0U);
        ASSERT_TRUE(dzt::WaitFor([] { return g_callbackEntered.load(); })) << "the callback never ran";

        std::atomic<uint32_t> stopRc{0xFFFFFFFFU};
        std::thread stopper([&] { stopRc = KOR_StopRelTimerofGrp(g, 1); });
        std::atomic<uint32_t> shutDownRc{0xFFFFFFFFU};
        std::thread shutDown;
        if (duringShutDown) {
            ASSERT_TRUE(dzt::WaitFor([] { return g_sawStopInFlight.load(); })) << "the stop never reached the adapter";
            shutDown = std::thread([&] { shutDownRc = ORVANE_TalvoAdaptDeInit(); });
        }
        MustReturn([&] { return stopRc.load() != 0xFFFFFFFFU; }, "KOR_StopRelTimerofGrp from a host thread");
        MustReturn([] { return g_ownReleaseRc.load() != 0xFFFFFFFFU; },
                   "KOR_FreeRelTimerGrp from the member's callback");
        stopper.join();
        EXPECT_TRUE(g_sawStopInFlight.load()) << "the stop never reached the adapter";
        EXPECT_EQ(stopRc.load(), 0U);
        EXPECT_EQ(g_ownReleaseRc.load(), 0U);
        if (duringShutDown) {
            MustReturn([&] { return shutDownRc.load() != 0xFFFFFFFFU; }, "ORVANE_TalvoAdaptDeInit");
            shutDown.join();
            EXPECT_TRUE(g_sawGateClosed.load()) << "shut-down never refused a group stop";
            EXPECT_EQ(shutDownRc.load(), 0U);
            frameworkUp_ = false;
        }
    }
    EXPECT_EQ(KOR_FreeRelTimerGrp(scratch), 0U);
    // Each group's records go with the later of the two calls; the leak check
    // of the fixture sees them gone.
}

// ---- Shut-down from a group callback while a message function stops a timer ----

std::atomic<bool> g_shutDownBegun{false};
std::atomic<uint32_t> g_shutDownRc{0xFFFFFFFFU};
std::atomic<bool> *g_fid0Held = nullptr;

void ShuttingDownCallback(uint32_t, uint32_t)
{
    if (!dzt::WaitFor([] { return g_fid0Held->load(); })) {
        return;  // the test reports it
    }
    g_shutDownBegun = true;
    g_shutDownRc = ORVANE_TalvoAdaptDeInit();
}

TEST_F(FullRingTest, CallbackShutsDownWhileAMessageFunctionStopsAnIdleTimer)
{
    g_shutDownBegun = false;
    g_shutDownRc = 0xFFFFFFFFU;
    g_fid0Held = &held_;
    RelTimer *idle = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&idle, kCallbackPid, kFarMs, 0, 0, 0), 0U);
    RelTimerGrp *g = nullptr;
    ASSERT_EQ(KOR_InitReltimerGrp(&g, kProbePid, 1, ShuttingDownCallback), 0U);

    std::atomic<uint32_t> stopRc{0xFFFFFFFFU};
    RunOnFid0([&] {
        (void)dzt::WaitFor([] { return g_shutDownBegun.load(); });
        dzt::SleepMs(20);  // shut-down is waiting for this loop now
        stopRc = KOR_StopRelTimer(&idle);
    });
    ASSERT_EQ(SendPlain(kHoldPid), 0U);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, 1, 0, 0), 0U);

    MustReturn([&] { return stopRc.load() != 0xFFFFFFFFU; }, "KOR_StopRelTimer in FID 0's message function");
    MustReturn([] { return g_shutDownRc.load() != 0xFFFFFFFFU; }, "ORVANE_TalvoAdaptDeInit from the group callback");
    EXPECT_EQ(stopRc.load(), 0U);
    EXPECT_EQ(idle, nullptr);
    EXPECT_EQ(g_shutDownRc.load(), 0U);
    frameworkUp_ = false;  // shut down by the callback

    // A group is released after shut-down too (without the timer mutex).
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

}  // namespace

namespace {

// ---- A callback's own stop does not give up its later send --------------------

std::atomic<RelTimerGrp *> g_selfStopGroup{nullptr};
std::atomic<uint32_t> g_selfStopRc{0xFFFFFFFFU};

void StopSelfThenSendCallback(uint32_t ulIndex, uint32_t)
{
    g_selfStopRc = KOR_StopRelTimerofGrp(g_selfStopGroup.load(), ulIndex);
    SendingCallback(ulIndex, 0);
}

TEST_F(FullRingTest, ACallbacksSendAfterItsOwnStopWaitsForTheRing)
{
    g_callbackSendRc = 0xFFFFFFFFU;
    g_callbackSent = false;
    RelTimerGrp *g = nullptr;
    ASSERT_EQ(KOR_InitReltimerGrp(&g, kCallbackPid, 1, StopSelfThenSendCallback), 0U);
    g_selfStopGroup = g;
    HoldAndFillFid0();
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, 1, 0, 0), 0U);
    ASSERT_TRUE(TimerThreadHeld()) << "the callback's send never waited on the full ring";
    EXPECT_EQ(g_selfStopRc.load(), 0U);
    EXPECT_FALSE(g_callbackSent.load());

    RunOnFid0(nullptr);  // the ring drains
    MustReturn([] { return g_callbackSent.load(); }, "the callback's send once the ring drained");
    EXPECT_EQ(g_callbackSendRc.load(), 0U) << "the send was given up by the callback's own stop";
    EXPECT_TRUE(dzt::WaitFor([] { return TheInbox().CountFor(kCallbackPid) == 1; }));
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

}  // namespace
