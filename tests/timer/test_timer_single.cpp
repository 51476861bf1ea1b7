// Single relative timers and time-out delivery: result codes in check
// order, the time-out message field by field, the kind flag per mode, the
// handle rules, every adapter failure that can reach a timer, and the leak check
// of the fixture after every case.
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "timer_fixture.h"

using dzt::Received;
using dzt::RecordedCalls;
using dzt::TheInbox;
using dzt::TimerTest;

namespace {

constexpr uint32_t kLong = 60000;  // ms: a timer that never fires during a test

// The fault layer records arguments and results as 64-bit integers, so a pointer has to be turned
// into the same form before it can be compared with a recorded value.
uint64_t Addr(const void *p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
// Function pointers need their own helper because C++ does not convert them implicitly to const
// void *, which Addr takes.
uint64_t FuncAddr(void (*f)(void *)) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(f)); }

}  // namespace

// ---------------------------------------------------------------------------
// The time-out message's layout: what a host module reads without casts.
// ---------------------------------------------------------------------------

TEST(TimeOutMsgLayout, NameAndParameterStandWhereTheBodyPointerStands)
{
    // A handler receives a MsgBlock pointer and casts it to TimeOutMsg, so the shared header
    // fields must sit at equal offsets; a shift in either struct would make it read the wrong
    // field.
    EXPECT_EQ(offsetof(TimeOutMsg, ulSenderReserved), offsetof(MsgBlock, ulSenderReserved));
    EXPECT_EQ(offsetof(TimeOutMsg, ulSenderPid), offsetof(MsgBlock, ulSenderPid));
    EXPECT_EQ(offsetof(TimeOutMsg, ulReceiverReserved), offsetof(MsgBlock, ulReceiverReserved));
    EXPECT_EQ(offsetof(TimeOutMsg, ulReceiverPid), offsetof(MsgBlock, ulReceiverPid));
    EXPECT_EQ(offsetof(TimeOutMsg, ulReserved), offsetof(MsgBlock, ulReserved));
    EXPECT_EQ(offsetof(TimeOutMsg, ucReserved), offsetof(MsgBlock, ucReserved));
    // The two 32-bit values share the eight bytes of the body pointer: the name takes the first
    // four and the parameter the next four, at pBody + 4.
    EXPECT_EQ(offsetof(TimeOutMsg, ulName), offsetof(MsgBlock, pBody));
    EXPECT_EQ(offsetof(TimeOutMsg, ulParam), offsetof(MsgBlock, pBody) + 4);
    EXPECT_EQ(offsetof(TimeOutMsg, pstTimer), sizeof(MsgBlock));
    EXPECT_EQ(offsetof(TimeOutMsg, aulReserved), sizeof(MsgBlock) + sizeof(void *));
    EXPECT_EQ(sizeof(TimeOutMsg), sizeof(MsgBlock) + sizeof(void *) + 16);
    // The fixed size ties the layout to 8-byte pointers. With the line above it makes MsgBlock 56
    // - 8 - 16 = 32 bytes, so pstTimer starts at 32 and aulReserved at 40.
    EXPECT_EQ(sizeof(TimeOutMsg), 56U);
}

// ---------------------------------------------------------------------------
// Before configuration (g_ulPidNum 0) every start is out of range.
// ---------------------------------------------------------------------------

TEST(TimerBeforeConfig, EveryStartReturnsTheArgumentCode)
{
    neb_fault_reset();
    // The case uses plain TEST, so no fixture configures the framework for it. g_ulPidNum keeps
    // its value after a shut-down, so this must run before any case that configures PIDs in the
    // same process; the assertion ends it at once otherwise.
    ASSERT_EQ(g_ulPidNum, 0U);
    RelTimer *h = nullptr;
    // With a count of 0 even PID 0 is not below the limit, so both modes are refused before a
    // record or an adapter timer is made.
    EXPECT_EQ(KOR_StartRelTimer(&h, 0, 10, 1, 2, 0), KOR_ERR_TMR_ARG);
    EXPECT_EQ(KOR_StartRelTimer(&h, 0, 10, 1, 2, 1), KOR_ERR_TMR_ARG);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 0U);
    EXPECT_EQ(neb_fault_calls("RAXO_CreateRelTimerM"), 0U);
    EXPECT_EQ(KOR_StopRelTimer(&h), KOR_ERR_TMR_STOP_ARG);
}

// ---------------------------------------------------------------------------
// Result codes in check order
// ---------------------------------------------------------------------------

struct StartCase {
    // Label for SCOPED_TRACE, so that a failing row can be told from the others.
    const char *what;
    // Passes null as phTimer itself, as opposed to the address of a null handle.
    bool nullHandleAddr;
    // The handle already points at a record before the call, as it does while a timer is held.
    bool handleSet;
    // Kept at 64 bits so that values above UINT32_MAX reach the function whole. Cut to 32 bits,
    // 2^32 + 1 would become 1 and look like a valid PID.
    uint64_t pid;
    uint8_t mode;
    uint32_t expected;
};

TEST_F(TimerTest, StartCodesInCheckOrder)
{
    const StartCase cases[] = {
        {"null phTimer", true, false, 0, 0, KOR_ERR_TMR_ARG},
        {"null phTimer before a bad mode", true, false, 0, 2, KOR_ERR_TMR_ARG},
        {"null phTimer before a bad PID", true, false, dzt::kPidNum, 2, KOR_ERR_TMR_ARG},
        {"PID equal to g_ulPidNum", false, false, dzt::kPidNum, 0, KOR_ERR_TMR_ARG},
        {"PID 2^32 + 1 (low bits in range)", false, false, (1ULL << 32) + 1, 0, KOR_ERR_TMR_ARG},
        {"PID UINT64_MAX", false, false, ~0ULL, 1, KOR_ERR_TMR_ARG},
        {"bad PID before a bad mode", false, false, dzt::kPidNum, 2, KOR_ERR_TMR_ARG},
        {"bad PID before a set handle", false, true, dzt::kPidNum, 0, KOR_ERR_TMR_ARG},
        {"mode 2", false, false, 0, 2, KOR_ERR_TMR_MODE},
        {"mode 255", false, false, 4, 255, KOR_ERR_TMR_MODE},
        {"bad mode before a set handle", false, true, 0, 2, KOR_ERR_TMR_MODE},
        {"set handle, mode 0", false, true, 0, 0, 0},
        {"set handle, mode 1", false, true, 4, 1, 0},
    };
    RelTimer sentinel{};
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.what);
        neb_fault_reset();
        RelTimer *h = c.handleSet ? &sentinel : nullptr;
        const uint32_t rc = KOR_StartRelTimer(c.nullHandleAddr ? nullptr : &h, c.pid, 10, 7, 8, c.mode);
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(h, c.handleSet ? &sentinel : nullptr) << "handle changed";
        EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 0U) << "allocated";
        EXPECT_EQ(neb_fault_calls("RAXO_CreateRelTimerM"), 0U) << "created an adapter timer";
    }
    RelTimer zero{};
    EXPECT_EQ(std::memcmp(&sentinel, &zero, sizeof zero), 0) << "a set handle's record was touched";
}

TEST_F(TimerTest, StopCodesInCheckOrder)
{
    EXPECT_EQ(KOR_StopRelTimer(nullptr), KOR_ERR_TMR_STOP_ARG);
    RelTimer *h = nullptr;
    // A null address and a null handle give the same code, and both are refused before the adapter
    // is called.
    EXPECT_EQ(KOR_StopRelTimer(&h), KOR_ERR_TMR_STOP_ARG);
    EXPECT_EQ(neb_fault_calls("RAXO_StopRelTimer_Safe"), 0U);
    EXPECT_EQ(neb_fault_calls("RAXO_FreeRelTimerArg_safe"), 0U);
}

TEST_F(TimerTest, LastPidIsAccepted)
{
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, dzt::kPidNum - 1, kLong, 0, 0, 0), 0U);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);
}

// ---------------------------------------------------------------------------
// The record and the time-out message
// ---------------------------------------------------------------------------

TEST_F(TimerTest, StartFillsTheRecord)
{
    RelTimer *h = nullptr;
    // Name and parameter have different values in every byte, so swapped or cut fields would be
    // noticed.
    ASSERT_EQ(KOR_StartRelTimer(&h, 2, kLong, 0xA1A2A3A4U, 0xB1B2B3B4U, 1), 0U);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->ulPid, 2U);
    EXPECT_EQ(h->ulName, 0xA1A2A3A4U);
    EXPECT_EQ(h->ulParam, 0xB1B2B3B4U);
    EXPECT_EQ(h->ulMode, 1U);
    EXPECT_EQ(h->ulLength, kLong);
    // A null callback is what makes the expiry function send a message; with a callback set it
    // calls that instead and sends nothing.
    EXPECT_EQ(h->pfnCallback, nullptr);
    EXPECT_NE(h->hTimer, nullptr);
    EXPECT_EQ(h->ulRunning, 1U);
    // The record is read before this point because the stop releases it and sets the handle to
    // null.
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);
    EXPECT_EQ(h, nullptr);
}

TEST_F(TimerTest, TimeOutMessageForPid3CarriesEveryFieldAndIsSentBy3)
{
    dzt::StdoutCapture capture;
    capture.Begin();
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, 3, 10, 0xCAFE0001U, 0x12345678U, 0), 0U);
    const bool got = TheInbox().WaitCount(1);
    const std::string out = capture.End();
    ASSERT_TRUE(got) << "no time-out arrived";

    const std::vector<Received> rx = TheInbox().Snapshot();
    ASSERT_EQ(rx.size(), 1U);
    const Received &r = rx[0];
    EXPECT_EQ(r.pid, 3U) << "delivered to the wrong PID's message function";
    EXPECT_EQ(r.msg.ulSenderReserved, 0xFFFFFFFEU);
    EXPECT_EQ(r.msg.ulSenderPid, 1U);
    EXPECT_EQ(r.msg.ulReceiverReserved, 0xFFFFFFFEU);
    EXPECT_TRUE(KOR_IS_TIMEOUT_MSG(&r.msg));
    EXPECT_EQ(r.msg.ulSenderPid, KOR_TIMEOUT_SENDER_PID);
    EXPECT_EQ(r.msg.ulReceiverPid, 3U);
    EXPECT_EQ(r.msg.ulReserved, 0U);
    EXPECT_EQ(r.msg.ucReserved, 0U);
    EXPECT_EQ(r.msg.ulName, 0xCAFE0001U);
    EXPECT_EQ(r.msg.ulParam, 0x12345678U);
    EXPECT_EQ(r.msg.pstTimer, h);
    EXPECT_NE(r.msg.aulReserved[0], 0U) << "no serial of the start";
    EXPECT_EQ(r.msg.aulReserved[1], 0U);
    EXPECT_EQ(KOR_IsTimeOutOf(reinterpret_cast<const MsgBlock *>(&r.msg), h), 1U);
    // Handled on PID 3's FID thread (FID 1), not on the timer thread.
    EXPECT_TRUE(pthread_equal(r.thread, (pthread_t)g_stathreadId[dzt::kPid3Fid]));
    EXPECT_FALSE(pthread_equal(r.thread, dzt::TimerThread()));
    // KOR_SendMsg traced 3 as the sending PID, then the receiver and its FID.
    EXPECT_NE(out.find("PID is 3\r\nulpid is 3\r\nulfid is 1\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("PID is 1\r\n"), std::string::npos) << out;

    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);
}

TEST_F(TimerTest, TimeOutBlockIsOneTrackedAllocationOfTheMessageSize)
{
    neb_fault_record(1);
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, 0, 5, 1, 2, 0), 0U);
    ASSERT_TRUE(TheInbox().WaitCount(1));
    ASSERT_TRUE(dzt::WaitFor([] { return neb_fault_calls("RAXO_MemTypeFreeD") >= 1; }));
    neb_fault_record(0);
    const pthread_t timerThread = dzt::TimerThread();
    int onTimerThread = 0;
    for (const neb_fault_call_t &c : RecordedCalls("RAXO_MemTypeMallocD")) {
        if (pthread_equal((pthread_t)c.thread, timerThread)) {
            ++onTimerThread;
            EXPECT_EQ(c.args[0], sizeof(TimeOutMsg));
            EXPECT_EQ(c.args[1], 0U) << "memory type";
            EXPECT_STREQ(reinterpret_cast<const char *>(c.args[3]), "timer.cpp");
        } else {
            EXPECT_EQ(c.args[0], sizeof(RelTimer) + sizeof(uint64_t)) << "the record and its start's serial";
            EXPECT_EQ(c.args[1], 0U) << "memory type";
        }
    }
    EXPECT_EQ(onTimerThread, 1);
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);
}

TEST_F(TimerTest, DirectSendTimeOutMsgDeliversTheRecordsAddress)
{
    RelTimer rec{};
    rec.ulPid = 3;
    rec.ulName = 11;
    rec.ulParam = 22;
    ORVANE_DOZUDOVUR_SendTimeOutMsg(&rec);
    ASSERT_TRUE(TheInbox().WaitCount(1));
    const Received r = TheInbox().Snapshot()[0];
    EXPECT_EQ(r.pid, 3U);
    EXPECT_EQ(r.msg.ulReceiverPid, 3U);
    EXPECT_EQ(r.msg.ulName, 11U);
    EXPECT_EQ(r.msg.ulParam, 22U);
    EXPECT_EQ(r.msg.pstTimer, &rec);
    EXPECT_EQ(r.msg.aulReserved[0], 0U) << "a direct send names no start";
    EXPECT_EQ(KOR_IsTimeOutOf(reinterpret_cast<const MsgBlock *>(&r.msg), &rec), 0U);

    neb_fault_reset();
    ORVANE_DOZUDOVUR_SendTimeOutMsg(nullptr);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 0U);
}

namespace {
// A plain function pointer carries no context, so the callback reports its arguments and call
// count through globals.
std::atomic<int> g_directCalls{0};
std::atomic<uint32_t> g_directArgs[2];
void DirectCallback(uint32_t a, uint32_t b)
{
    g_directArgs[0] = a;
    g_directArgs[1] = b;
    g_directCalls++;
}
}  // namespace

TEST_F(TimerTest, TimeoutFuncCallsACallbackWithParameterThenNameAndSendsNothing)
{
    RelTimer rec{};
    rec.ulPid = 0;
    rec.ulName = 77;
    rec.ulParam = 4;
    rec.pfnCallback = DirectCallback;
    neb_fault_reset();
    ORVANE_DOZUDOVUR_TimeoutFunc(&rec);
    EXPECT_EQ(g_directCalls.load(), 1);
    EXPECT_EQ(g_directArgs[0].load(), 4U);
    EXPECT_EQ(g_directArgs[1].load(), 77U);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 0U) << "a message was built";
    EXPECT_EQ(rec.ulRunning, 0U) << "the record was changed";
    ORVANE_DOZUDOVUR_TimeoutFunc(nullptr);  // ignored
    dzt::SleepMs(30);
    EXPECT_EQ(TheInbox().Count(), 0U);
}

// ---------------------------------------------------------------------------
// Kind flag per mode, and what the adapter is given
// ---------------------------------------------------------------------------

TEST_F(TimerTest, ModeZeroPassesKindFlagOneAndModeOnePassesZero)
{
    neb_fault_record(1);
    RelTimer *h0 = nullptr;
    RelTimer *h1 = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h0, 1, kLong, 0, 0, 0), 0U);
    // One millisecond more than the first timer, so that the two recorded starts cannot be
    // mistaken for each other.
    ASSERT_EQ(KOR_StartRelTimer(&h1, 1, kLong + 1, 0, 0, 1), 0U);
    neb_fault_record(0);

    // Calls are recorded in the order they were made, so index 0 belongs to h0 and index 1 to h1.
    // The flag is the inverse of the mode: 0 becomes 1 and 1 becomes 0.
    const auto creates = RecordedCalls("RAXO_CreateRelTimerM");
    ASSERT_EQ(creates.size(), 2U);
    EXPECT_EQ(creates[0].args[0], FuncAddr(ORVANE_DOZUDOVUR_TimeoutFunc));
    EXPECT_EQ(creates[0].args[1], 1U) << "mode 0 must be a one-shot adapter timer";
    EXPECT_EQ(creates[1].args[0], FuncAddr(ORVANE_DOZUDOVUR_TimeoutFunc));
    EXPECT_EQ(creates[1].args[1], 0U) << "mode 1 must be a periodic adapter timer";
    EXPECT_STREQ(reinterpret_cast<const char *>(creates[0].args[3]), "timer.cpp");
    EXPECT_GT(creates[0].args[2], 0U) << "source line";

    const auto starts = RecordedCalls("RAXO_StartRelTimer");
    ASSERT_EQ(starts.size(), 2U);
    EXPECT_EQ(starts[0].args[0], Addr(h0->hTimer));
    EXPECT_EQ(starts[0].args[1], kLong);
    EXPECT_EQ(starts[0].args[2], Addr(h0)) << "the record is the timer's argument";
    // Each start must pair its own adapter timer with its own record; crossed pairs would send
    // time-outs carrying the other timer's handle.
    EXPECT_EQ(starts[1].args[0], Addr(h1->hTimer));
    EXPECT_EQ(starts[1].args[1], kLong + 1);
    EXPECT_EQ(starts[1].args[2], Addr(h1));
    EXPECT_EQ(static_cast<uint64_t>(creates[0].result), Addr(h0->hTimer));
    // The record keeps the mode as the caller gave it, not the inverted flag handed to the
    // adapter.
    EXPECT_EQ(h0->ulMode, 0U);
    EXPECT_EQ(h1->ulMode, 1U);

    EXPECT_EQ(KOR_StopRelTimer(&h0), 0U);
    EXPECT_EQ(KOR_StopRelTimer(&h1), 0U);
}

TEST_F(TimerTest, ModeZeroFiresOnce)
{
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, 0, 5, 9, 9, 0), 0U);
    ASSERT_TRUE(TheInbox().WaitCount(1));
    dzt::SleepMs(100);
    EXPECT_EQ(TheInbox().Count(), 1U);
    EXPECT_EQ(h->ulRunning, 1U) << "an expired timer stays running until stopped";
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);
}

TEST_F(TimerTest, ModeOneFiresPeriodicallyUntilStopped)
{
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, 4, 10, 5, 6, 1), 0U);
    ASSERT_TRUE(TheInbox().WaitCount(3)) << "a periodic timer fired fewer than 3 times";
    RelTimer *const rec = h;
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);
    dzt::SleepMs(30);
    const size_t n = TheInbox().Count();
    dzt::SleepMs(60);
    EXPECT_EQ(TheInbox().Count(), n) << "time-outs after the stop";
    for (const Received &r : TheInbox().Snapshot()) {
        EXPECT_EQ(r.pid, 4U);
        EXPECT_EQ(r.msg.pstTimer, rec);
        EXPECT_EQ(r.msg.ulName, 5U);
        EXPECT_EQ(r.msg.ulParam, 6U);
    }
}

TEST_F(TimerTest, LengthZeroIsPassedToTheAdapterUnchanged)
{
    neb_fault_record(1);
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, 0, 0, 0, 0, 0), 0U);
    neb_fault_record(0);
    const auto starts = RecordedCalls("RAXO_StartRelTimer");
    ASSERT_EQ(starts.size(), 1U);
    // Zero is neither refused nor raised to a minimum by the start, and the expiry still arrives
    // below.
    EXPECT_EQ(starts[0].args[1], 0U);
    EXPECT_EQ(h->ulLength, 0U);
    EXPECT_TRUE(TheInbox().WaitCount(1));
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);
}

// ---------------------------------------------------------------------------
// Handle rules
// ---------------------------------------------------------------------------

TEST_F(TimerTest, HandleAlreadySetGivesZeroAndNoSecondTimer)
{
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, 0, kLong, 1, 1, 0), 0U);
    RelTimer *const first = h;
    const uint32_t creates = neb_fault_calls("RAXO_CreateRelTimerM");
    const uint32_t allocs = neb_fault_calls("RAXO_MemTypeMallocD");
    EXPECT_EQ(KOR_StartRelTimer(&h, 1, 5, 2, 2, 1), 0U);
    EXPECT_EQ(h, first);
    EXPECT_EQ(neb_fault_calls("RAXO_CreateRelTimerM"), creates);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), allocs);
    EXPECT_EQ(neb_fault_calls("RAXO_StartRelTimer"), 1U);
    EXPECT_EQ(h->ulPid, 0U);
    EXPECT_EQ(h->ulName, 1U);
    EXPECT_EQ(h->ulLength, kLong);
    dzt::SleepMs(30);
    EXPECT_EQ(TheInbox().Count(), 0U);
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);
}

TEST_F(TimerTest, ExpiredTimerIsStartedAgainOnlyAfterAStop)
{
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, 0, 5, 1, 1, 0), 0U);
    ASSERT_TRUE(TheInbox().WaitCount(1));
    EXPECT_EQ(KOR_StartRelTimer(&h, 0, 5, 1, 1, 0), 0U);  // held: nothing happens
    dzt::SleepMs(60);
    EXPECT_EQ(TheInbox().Count(), 1U);
    ASSERT_EQ(KOR_StopRelTimer(&h), 0U);
    ASSERT_EQ(KOR_StartRelTimer(&h, 0, 5, 2, 2, 0), 0U);
    ASSERT_TRUE(TheInbox().WaitCount(2));
    EXPECT_EQ(TheInbox().Snapshot()[1].msg.ulName, 2U);
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);
}

TEST_F(TimerTest, StopAfterExpiryThenSecondStopGivesStopArgCode)
{
    neb_fault_record(1);
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, 1, 5, 3, 4, 0), 0U);
    ASSERT_TRUE(TheInbox().WaitCount(1));
    RelTimer *const rec = h;
    // Copied while the record is alive; after the stop there is no handle left to read it from.
    RAXO_TIMER_T const adapterTimer = h->hTimer;
    EXPECT_EQ(h->ulRunning, 1U);
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(KOR_StopRelTimer(&h), KOR_ERR_TMR_STOP_ARG);
    neb_fault_record(0);

    const auto stops = RecordedCalls("RAXO_StopRelTimer_Safe");
    // There were two stops but one adapter call: the second stop found a null handle and returned
    // before reaching the adapter.
    ASSERT_EQ(stops.size(), 1U);
    EXPECT_EQ(stops[0].args[0], Addr(adapterTimer));
    EXPECT_EQ(stops[0].args[1], 0U);
    EXPECT_EQ(stops[0].args[2], 0U);
    const auto frees = RecordedCalls("RAXO_FreeRelTimer");
    ASSERT_EQ(frees.size(), 1U);
    EXPECT_EQ(frees[0].args[0], Addr(adapterTimer));
    const auto argFrees = RecordedCalls("RAXO_FreeRelTimerArg_safe");
    ASSERT_EQ(argFrees.size(), 1U);
    EXPECT_EQ(argFrees[0].args[0], Addr(rec)) << "the record goes back through the safe release";
}

// ---------------------------------------------------------------------------
// Adapter failures (neb_fault)
// ---------------------------------------------------------------------------

TEST_F(TimerTest, RecordAllocationFailureReturnsPlainOne)
{
    // Fails the first allocation of the start, which is the record's; the 0 acts as the null
    // pointer. The start answers this with a bare 1 rather than one of its KOR_ERR_TMR codes.
    neb_fault_fail_nth("RAXO_MemTypeMallocD", 1, 0);
    RelTimer *h = nullptr;
    EXPECT_EQ(KOR_StartRelTimer(&h, 0, 10, 0, 0, 0), 1U);
    EXPECT_EQ(neb_fault_failures("RAXO_MemTypeMallocD"), 1U);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(neb_fault_calls("RAXO_CreateRelTimerM"), 0U);
}

TEST_F(TimerTest, CreateFailureReleasesTheRecord)
{
    neb_fault_record(1);
    neb_fault_fail_nth("RAXO_CreateRelTimerM", 1, 0);
    RelTimer *h = nullptr;
    // Baseline of live adapter memory. Equality after the failed start shows that nothing stayed
    // behind, whatever was allocated before.
    const uint32_t live = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    EXPECT_EQ(KOR_StartRelTimer(&h, 0, 10, 0, 0, 1), KOR_ERR_TMR_ADAPTER);
    neb_fault_record(0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr), live);
    const auto allocs = RecordedCalls("RAXO_MemTypeMallocD");
    const auto frees = RecordedCalls("RAXO_MemTypeFreeD");
    ASSERT_EQ(allocs.size(), 1U);
    ASSERT_EQ(frees.size(), 1U);
    // Here the record goes back through the ordinary free, not the safe release used by a stop: no
    // adapter timer has been given it, so no expiry can be using it.
    EXPECT_EQ(frees[0].args[0], static_cast<uint64_t>(allocs[0].result));
    EXPECT_EQ(frees[0].args[1], 0U) << "memory type";
    EXPECT_EQ(neb_fault_calls("RAXO_StartRelTimer"), 0U);
}

TEST_F(TimerTest, StartFailureReleasesTheRecordAndTheAdapterTimer)
{
    neb_fault_record(1);
    neb_fault_fail_nth("RAXO_StartRelTimer", 1, -1);
    RelTimer *h = nullptr;
    const uint32_t live = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    EXPECT_EQ(KOR_StartRelTimer(&h, 0, 10, 0, 0, 0), KOR_ERR_TMR_ADAPTER);
    neb_fault_record(0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr), live) << "record or adapter timer leaked";
    const auto creates = RecordedCalls("RAXO_CreateRelTimerM");
    const auto frees = RecordedCalls("RAXO_FreeRelTimer");
    ASSERT_EQ(creates.size(), 1U);
    ASSERT_EQ(frees.size(), 1U) << "the created adapter timer must be released (documented choice)";
    EXPECT_EQ(frees[0].args[0], static_cast<uint64_t>(creates[0].result));
    const auto allocs = RecordedCalls("RAXO_MemTypeMallocD");
    const auto memFrees = RecordedCalls("RAXO_MemTypeFreeD");
    ASSERT_EQ(memFrees.size(), 1U);
    EXPECT_EQ(memFrees[0].args[0], static_cast<uint64_t>(allocs[0].result));
    dzt::SleepMs(40);
    EXPECT_EQ(TheInbox().Count(), 0U);
}

TEST_F(TimerTest, AdapterStopFailureLeavesRecordAndHandle)
{
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, 0, kLong, 0, 0, 1), 0U);
    RelTimer *const rec = h;
    RAXO_TIMER_T const adapterTimer = h->hTimer;
    // Drops the calls made by the start, so that the counts below cover the failing stop alone.
    neb_fault_reset();
    neb_fault_fail_nth("RAXO_StopRelTimer_Safe", 1, -1);
    EXPECT_EQ(KOR_StopRelTimer(&h), KOR_ERR_TMR_STOP_ADAPTER);
    // Nothing may be released while the adapter timer might still expire with this record as its
    // argument. Keeping the handle also lets the caller try again.
    EXPECT_EQ(h, rec);
    EXPECT_EQ(h->hTimer, adapterTimer);
    EXPECT_EQ(h->ulRunning, 1U);
    EXPECT_EQ(neb_fault_calls("RAXO_FreeRelTimer"), 0U);
    EXPECT_EQ(neb_fault_calls("RAXO_FreeRelTimerArg_safe"), 0U);
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U) << "the stop can be repeated";
    EXPECT_EQ(h, nullptr);
}

TEST_F(TimerTest, AdapterReleaseFailureLeavesRecordAndHandle)
{
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, 0, kLong, 0, 0, 0), 0U);
    RelTimer *const rec = h;
    neb_fault_reset();
    // The adapter's stop succeeds and the release after it fails, so the failure falls between the
    // two steps. The record is kept because its hTimer is still needed to release the adapter
    // timer later.
    neb_fault_fail_nth("RAXO_FreeRelTimer", 1, -1);
    EXPECT_EQ(KOR_StopRelTimer(&h), KOR_ERR_TMR_STOP_ADAPTER);
    EXPECT_EQ(h, rec);
    EXPECT_NE(h->hTimer, nullptr);
    EXPECT_EQ(neb_fault_calls("RAXO_FreeRelTimerArg_safe"), 0U);
    // The repeated stop begins with an adapter timer that has already been stopped, and it must
    // still finish the release.
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);
    EXPECT_EQ(h, nullptr);
}

TEST_F(TimerTest, TimeOutAllocationFailureLosesTheExpirySilently)
{
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, 0, 30, 0, 0, 0), 0U);
    neb_fault_fail_nth("RAXO_MemTypeMallocD", 1, 0);  // the time-out block
    ASSERT_TRUE(dzt::WaitFor([] { return neb_fault_failures("RAXO_MemTypeMallocD") == 1; }));
    dzt::SleepMs(50);
    EXPECT_EQ(TheInbox().Count(), 0U);
    EXPECT_EQ(h->ulRunning, 1U);
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);
}

// A PID mapped to a FID that does not exist: KOR_SendMsg refuses the
// time-out and frees the block itself; nothing is delivered or leaked.
class TimerRefusedSend : public TimerTest {
protected:
    uint32_t Configure() override
    {
        static const PidToFid kMap[2] = {{0, 0}, {1, 9}};
        return dzt::StartFrameworkMapped(kMap, 2);
    }
};

TEST_F(TimerRefusedSend, RefusedTimeOutIsFreedAndNotDelivered)
{
    dzt::StdoutCapture capture;
    capture.Begin();
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, 1, 5, 0, 0, 0), 0U);
    const bool freed = dzt::WaitFor([] { return neb_fault_calls("RAXO_MemTypeFreeD") >= 1; });
    const std::string out = capture.End();
    EXPECT_TRUE(freed);
    EXPECT_NE(out.find("PID is 1\r\nulpid is 1\r\nulfid is 9\r\n"), std::string::npos) << out;
    dzt::SleepMs(30);
    EXPECT_EQ(TheInbox().Count(), 0U);
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);
}

// After shut-down the single timers still start and stop (they take no lock
// and need no table), and a time-out is refused by KOR_SendMsg and freed.
TEST_F(TimerTest, SingleTimerAfterShutDownIsRefusedAtSendAndStops)
{
    ShutDownNow();
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, 0, 5, 0, 0, 0), 0U) << "g_ulPidNum keeps its value";
    EXPECT_TRUE(dzt::WaitFor([] { return neb_fault_calls("RAXO_MemTypeFreeD") >= 1; }));
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);
    EXPECT_EQ(TheInbox().Count(), 0U);
}

// ---------------------------------------------------------------------------
// Stop from the owner's message function
// ---------------------------------------------------------------------------

TEST_F(TimerTest, StopFromTheOwnersMessageFunction)
{
    static std::mutex mu;
    static RelTimer *h = nullptr;
    static std::atomic<int> stops{0};
    static std::atomic<uint32_t> lastRc{0xFFFFFFFFU};
    dzt::SetMsgHook([](uint32_t, MsgBlock *msg) {
        std::lock_guard<std::mutex> lock(mu);
        if (KOR_IsTimeOutOf(msg, h) != 0) {
            lastRc = KOR_StopRelTimer(&h);
            stops++;
        }
    });
    const int rounds = dzt::kSlow ? 20 : 100;
    for (int i = 0; i < rounds; ++i) {
        {
            std::lock_guard<std::mutex> lock(mu);
            ASSERT_EQ(KOR_StartRelTimer(&h, static_cast<uint64_t>(i % 2 ? 3 : 0), 1, 0, 0, 1), 0U);
        }
        ASSERT_TRUE(dzt::WaitFor([&] { return stops.load() == i + 1; })) << "round " << i;
        EXPECT_EQ(lastRc.load(), 0U);
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(h, nullptr);
    }
}

// ---------------------------------------------------------------------------
// Which start a time-out belongs to (KOR_IsTimeOutOf)
// ---------------------------------------------------------------------------

namespace {

// A plain block for PID pid with a body large enough for the fixture's copy
// of a whole TimeOutMsg.
MsgBlock *PlainBlock(uint32_t pid)
{
    constexpr uint32_t kBody = 32;
    MsgBlock *m = KOR_AllocMsg(pid, kBody);
    if (m != nullptr) {
        std::memset(m->pBody, 0, kBody);
        m->ulSenderPid = pid;
        m->ulReceiverPid = pid;
    }
    return m;
}

const MsgBlock *AsBlock(const TimeOutMsg &m) { return reinterpret_cast<const MsgBlock *>(&m); }

}  // namespace

// PID 3's message function is held by a plain block while a 2 ms periodic
// timer queues time-outs behind it; the timer is stopped and a one-shot
// started, which gets the released record back from the allocator. Every
// queued time-out then names the new handle's address, and only the new
// start's time-out may pass.
TEST_F(TimerTest, StaleTimeOutsAreRefusedWhenTheNextStartGetsTheReleasedRecord)
{
    constexpr uint32_t kStale = 15;
    struct Seen {
        const RelTimer *timer;
        uint64_t serial;
        uint32_t ofCurrent;  // KOR_IsTimeOutOf with the handle held at that moment
    };
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> held{false};
    RelTimer *current = nullptr;  // the handle the message function compares with (under mu)
    std::vector<Seen> seen;
    dzt::SetMsgHook([&](uint32_t pid, MsgBlock *msg) {
        if (pid != 3) return;
        std::unique_lock<std::mutex> lock(mu);
        if (!KOR_IS_TIMEOUT_MSG(msg)) {
            held = true;
            EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; }))
                << "the test never released PID 3";
            return;
        }
        const auto *t = reinterpret_cast<const TimeOutMsg *>(msg);
        seen.push_back(Seen{t->pstTimer, t->aulReserved[0], KOR_IsTimeOutOf(msg, current)});
    });

    dzt::StdoutCapture quiet;
    quiet.Begin();
    ASSERT_EQ(KOR_SendMsg(3, PlainBlock(3)), 0U);
    ASSERT_TRUE(dzt::WaitFor([&] { return held.load(); })) << "PID 3's message function never ran";
    RelTimer *h = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&h, 3, 2, 0x51, 1, 1), 0U);
    ASSERT_TRUE(dzt::WaitFor([] {
        KOR_FID_HEALTH f{};
        return KOR_GetFidHealth(dzt::kPid3Fid, &f) == 0 && f.ulRingDepth >= kStale + 1;
    })) << "the time-outs did not pile up behind the held message function";
    const RelTimer *old = h;
    ASSERT_EQ(KOR_StopRelTimer(&h), 0U);
    ASSERT_EQ(KOR_StartRelTimer(&h, 3, 1, 0x52, 2, 0), 0U);
    const bool reused = h == old;
    if (!dzt::kAsan) {
        EXPECT_TRUE(reused) << "the allocator did not hand the released record back: the fault is not shown";
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        current = h;
        release = true;
    }
    cv.notify_all();
    const bool arrived = dzt::WaitFor([&] {
        std::lock_guard<std::mutex> lock(mu);
        return !seen.empty() && seen.back().timer == h && seen.back().ofCurrent == 1;
    });
    (void)quiet.End();
    if (!reused) {
        std::printf("[   NOTE   ] the new start got another address than the released record (as under "
                    "AddressSanitizer): only the serials tell the time-outs apart here\n");
    }
    EXPECT_TRUE(arrived) << "the new start's time-out was not accepted";
    EXPECT_EQ(KOR_StopRelTimer(&h), 0U);

    std::lock_guard<std::mutex> lock(mu);
    ASSERT_GE(seen.size(), kStale + 1);
    const uint64_t staleSerial = seen.front().serial;
    const Seen &fresh = seen.back();
    EXPECT_NE(staleSerial, 0U);
    EXPECT_NE(fresh.serial, 0U);
    EXPECT_NE(fresh.serial, staleSerial) << "two starts share a serial";
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i].timer, old) << "time-out " << i;
        EXPECT_EQ(seen[i].serial, staleSerial) << "time-out " << i;
        EXPECT_EQ(seen[i].ofCurrent, 0U) << "stale time-out " << i << " passed for the new start's";
    }
    if (reused) {
        EXPECT_EQ(seen.front().timer, fresh.timer) << "the stale time-outs name the new handle's address";
    }
}

namespace {
void NoCallback(uint32_t, uint32_t) {}
}  // namespace

TEST_F(TimerTest, IsTimeOutOfAcceptsOnlyTheHeldStartsOwnTimeOuts)
{
    RelTimer *mine = nullptr, *other = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&mine, 3, 1, 0x61, 1, 0), 0U);
    ASSERT_EQ(KOR_StartRelTimer(&other, 3, kLong, 0x62, 2, 0), 0U);
    ASSERT_TRUE(TheInbox().WaitCount(1)) << "no time-out arrived";
    const TimeOutMsg timeOut = TheInbox().Snapshot()[0].msg;  // mine, expired and still held
    TimeOutMsg otherSerial = timeOut;
    otherSerial.aulReserved[0] += 1;
    TimeOutMsg noSerial = timeOut;
    noSerial.aulReserved[0] = 0;
    RelTimerGrp *grp = nullptr;
    ASSERT_EQ(KOR_InitReltimerGrp(&grp, 3, 1, NoCallback), 0U);
    TimeOutMsg ofMember = timeOut;
    ofMember.pstTimer = &grp->pstTimers[0];
    MsgBlock *plain = PlainBlock(3);
    ASSERT_NE(plain, nullptr);

    const struct Row {
        const char *name;
        const MsgBlock *msg;
        const RelTimer *timer;
        uint32_t expected;
    } rows[] = {
        {"its own start's time-out, expired", AsBlock(timeOut), mine, 1},
        {"another running timer", AsBlock(timeOut), other, 0},
        {"same record, another start's serial", AsBlock(otherSerial), mine, 0},
        {"same record, no serial (a direct send)", AsBlock(noSerial), mine, 0},
        {"a group member's record", AsBlock(ofMember), &grp->pstTimers[0], 0},
        {"a plain block", plain, mine, 0},
        {"null block", nullptr, mine, 0},
        {"null timer", AsBlock(timeOut), nullptr, 0},
        {"both null", nullptr, nullptr, 0},
    };
    for (const Row &r : rows) EXPECT_EQ(KOR_IsTimeOutOf(r.msg, r.timer), r.expected) << r.name;

    EXPECT_EQ(KOR_FreeMsg(3, plain), 0U);
    EXPECT_EQ(KOR_FreeRelTimerGrp(grp), 0U);
    EXPECT_EQ(KOR_StopRelTimer(&mine), 0U);
    EXPECT_EQ(KOR_StopRelTimer(&other), 0U);
}
