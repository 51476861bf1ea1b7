// Timer groups: result codes in check order, the member records, the kind
// flag per mode, the callback's arguments and thread, the release of a group
// with running members, every adapter failure in start, stop and release,
// the behaviour without the timer mutex, and member arrays too large for
// 32 bits.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "timer_fixture.h"

using dzt::RecordedCalls;
using dzt::TheInbox;
using dzt::TimerTest;

namespace {

// Length for members that must still be pending when a test ends. Tests that wait for an expiry
// use 5 or less instead.
constexpr uint32_t kLong = 60000;

// The recorder keeps arguments as 64-bit integers, so pointers are widened the same way before
// they are compared with a recorded argument.
uint64_t Addr(const void *p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// What the callbacks of a test saw.
struct Call {
    // The member's index, set by the library when the member is started.
    uint32_t param;
    // The name given to KOR_StartRelTimerofGrp. The tests give each start its own name to tell
    // which one led to a call.
    uint32_t name;
    // The thread the callback ran on, compared with pthread_equal because pthread_t has no
    // portable == operator.
    pthread_t thread;
};
// Guards g_calls, which the timer thread appends to while the test thread reads it.
std::mutex g_callMu;
std::vector<Call> g_calls;

// Runs on the timer thread, so it only stores what it was given. The tests do their checks later
// on their own thread.
void RecordingCallback(uint32_t ulParam, uint32_t ulName)
{
    std::lock_guard<std::mutex> lock(g_callMu);
    g_calls.push_back({ulParam, ulName, pthread_self()});
}

// Takes the lock on each call, so it can serve as the polled condition of dzt::WaitFor while the
// timer thread is still appending.
size_t CallCount()
{
    std::lock_guard<std::mutex> lock(g_callMu);
    return g_calls.size();
}

// Returns a copy made under the lock. A reference would let a test walk the vector while a
// periodic member's push_back moves its storage.
std::vector<Call> Calls()
{
    std::lock_guard<std::mutex> lock(g_callMu);
    return g_calls;
}

// Records nothing, so in a test with two groups each entry of g_calls must come from the group
// that uses RecordingCallback.
void OtherCallback(uint32_t, uint32_t) {}

class GroupTest : public TimerTest {
protected:
    void SetUp() override
    {
        {
            // g_calls outlives a single test, so it is emptied here. Otherwise a wait for
            // CallCount() == 1 could be met or spoilt by an earlier test's calls. The inner block
            // drops the lock before the base fixture does its own set-up.
            std::lock_guard<std::mutex> lock(g_callMu);
            g_calls.clear();
        }
        TimerTest::SetUp();
    }

    // A group of count members of PID 1 with the recording callback.
    RelTimerGrp *Make(uint32_t count)
    {
        RelTimerGrp *g = nullptr;
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_EQ(KOR_InitReltimerGrp(&g, 1, count, RecordingCallback), 0U);
        return g;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// KOR_InitReltimerGrp
// ---------------------------------------------------------------------------

TEST(TimerGroupBeforeConfig, CreationIsOutOfRangeAndStartStopFindNoMutex)
{
    // This is a plain TEST without the fixture, so no set-up has configured the library and the
    // call counters must be cleared by hand.
    neb_fault_reset();
    RelTimerGrp *g = nullptr;
    // PID 0 is refused here only because nothing is configured. GroupOfZeroMembersAcceptsNoIndex
    // creates a group for the same PID after the fixture's set-up.
    EXPECT_EQ(KOR_InitReltimerGrp(&g, 0, 1, RecordingCallback), KOR_ERR_GRP_PID);
    EXPECT_EQ(g, nullptr);
    // A group record made by hand (no configuration, so no timer mutex):
    // start and stop pass their checks and then refuse, locking nothing.
    RelTimer member{};
    RelTimerGrp grp{};
    // A count of 1 makes index 0 the one accepted index, and ulValid of 1 marks the record as
    // live. Both are needed to get past the argument checks to the missing mutex.
    grp.ulCount = 1;
    grp.ulValid = 1;
    grp.pfnCallback = RecordingCallback;
    grp.pstTimers = &member;
    EXPECT_EQ(KOR_StartRelTimerofGrp(&grp, 0, 10, 1, 0), KOR_ERR_GRP_START_ADAPTER);
    EXPECT_EQ(KOR_StopRelTimerofGrp(&grp, 0), KOR_ERR_GRP_STOP_ADAPTER);
    EXPECT_EQ(neb_fault_calls("RAXO_MutexLock"), 0U);
    EXPECT_EQ(neb_fault_calls("RAXO_CreateRelTimerM"), 0U);
    // Comparing the whole member with a zeroed one covers all its fields at once: a refused start
    // must not leave a name, length or handle behind.
    RelTimer zero{};
    EXPECT_EQ(std::memcmp(&member, &zero, sizeof zero), 0);
    // The argument checks still come first.
    EXPECT_EQ(KOR_StartRelTimerofGrp(&grp, 1, 10, 1, 0), KOR_ERR_GRP_START_INDEX);
    EXPECT_EQ(KOR_StartRelTimerofGrp(&grp, 0, 10, 1, 2), KOR_ERR_GRP_START_MODE);
    EXPECT_EQ(KOR_StopRelTimerofGrp(&grp, 1), KOR_ERR_GRP_STOP_INDEX);
}

// One row of the creation checks. A row with several bad arguments shows which check comes first,
// since only that check's code may come back.
struct InitCase {
    const char *what;
    bool nullOut;
    bool nullCallback;
    uint64_t pid;
    uint32_t count;
    uint32_t expected;
};

TEST_F(GroupTest, InitCodesInCheckOrder)
{
    // floor(0xFFFFFFFF / sizeof(RelTimer)) members fit in 32 bits, one more does not.
    const uint32_t firstTooMany = static_cast<uint32_t>(0xFFFFFFFFULL / sizeof(RelTimer) + 1);
    // The order is out pointer, callback, PID, count. PID 2^32 would become the valid PID 0 if it
    // were cut to 32 bits before the check. For firstTooMany, take a member of 48 bytes as an
    // example: 89478485 members fit, and one more needs 4294967328 bytes, which cut to 32 bits
    // would be a request for only 32.
    const InitCase cases[] = {
        {"null out, null callback, bad PID", true, true, dzt::kPidNum, 1, KOR_ERR_GRP_NULL_OUT},
        {"null out", true, false, 0, 1, KOR_ERR_GRP_NULL_OUT},
        {"null callback, bad PID", false, true, dzt::kPidNum, 1, KOR_ERR_GRP_NULL_CB},
        {"null callback", false, true, 0, 1, KOR_ERR_GRP_NULL_CB},
        {"PID equal to g_ulPidNum", false, false, dzt::kPidNum, 1, KOR_ERR_GRP_PID},
        {"PID 2^32 (low bits 0)", false, false, 1ULL << 32, 1, KOR_ERR_GRP_PID},
        {"bad PID before a count that does not fit", false, false, dzt::kPidNum, 0xFFFFFFFFU, KOR_ERR_GRP_PID},
        {"count 0xFFFFFFFF does not fit in 32 bits", false, false, 0, 0xFFFFFFFFU, KOR_ERR_GRP_NOMEM},
        {"first count that does not fit", false, false, 4, firstTooMany, KOR_ERR_GRP_NOMEM},
    };
    for (const InitCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each row, so that the allocation count below belongs to this row alone.
        neb_fault_reset();
        RelTimerGrp *g = nullptr;
        const uint32_t rc =
            KOR_InitReltimerGrp(c.nullOut ? nullptr : &g, c.pid, c.count, c.nullCallback ? nullptr : RecordingCallback);
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(g, nullptr);
        // This holds for the two KOR_ERR_GRP_NOMEM rows as well: the size is refused by
        // arithmetic, before the allocator is asked.
        EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 0U) << "allocated";
    }
}

TEST_F(GroupTest, InitBuildsTheGroupAndItsIdleMembers)
{
    // Recording is switched on just around the creation, so the lists read below do not contain
    // the allocations of the set-up or the release at the end.
    neb_fault_record(1);
    RelTimerGrp *g = nullptr;
    ASSERT_EQ(KOR_InitReltimerGrp(&g, 4, 3, RecordingCallback), 0U);
    neb_fault_record(0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->ulCount, 3U);
    EXPECT_EQ(g->ulValid, 1U);
    EXPECT_EQ(g->ulPid, 4U);
    EXPECT_EQ(g->pfnCallback, RecordingCallback);
    ASSERT_NE(g->pstTimers, nullptr);
    // An idle member already carries the group's PID and callback. Name, parameter, mode, length
    // and handle stay zero until a start fills them in.
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const RelTimer &m = g->pstTimers[i];
        EXPECT_EQ(m.ulPid, 4U);
        EXPECT_EQ(m.pfnCallback, RecordingCallback);
        EXPECT_EQ(m.ulName, 0U);
        EXPECT_EQ(m.ulParam, 0U);
        EXPECT_EQ(m.ulMode, 0U);
        EXPECT_EQ(m.ulLength, 0U);
        EXPECT_EQ(m.hTimer, nullptr);
        EXPECT_EQ(m.ulRunning, 0U);
    }
    const auto allocs = RecordedCalls("RAXO_MemTypeMallocD");
    // Exactly two allocations, the group record first and the member array second. The failure
    // tests below rely on this order when they make the first or the second allocation fail.
    ASSERT_EQ(allocs.size(), 2U);
    EXPECT_EQ(allocs[0].args[0], sizeof(RelTimerGrp));
    EXPECT_EQ(static_cast<uint64_t>(allocs[0].result), Addr(g));
    // The members are one contiguous array, so three members are one request of three times the
    // member size.
    EXPECT_EQ(allocs[1].args[0], 3 * sizeof(RelTimer));
    EXPECT_EQ(static_cast<uint64_t>(allocs[1].result), Addr(g->pstTimers));
    for (const auto &a : allocs) {
        EXPECT_EQ(a.args[1], 0U) << "memory type";
        // The fourth argument is the source file name given to the allocator. It was recorded as
        // an integer and is turned back into a C string here.
        EXPECT_STREQ(reinterpret_cast<const char *>(a.args[3]), "timer.cpp");
    }
    EXPECT_EQ(neb_fault_calls("RAXO_MutexLock"), 0U) << "creation takes no lock";
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

TEST_F(GroupTest, InitRecordAllocationFailure)
{
    // The arguments are the operation, which call of it fails, and the result that call gives.
    // Here the first allocation returns 0, a null pointer.
    neb_fault_fail_nth("RAXO_MemTypeMallocD", 1, 0);
    RelTimerGrp *g = nullptr;
    EXPECT_EQ(KOR_InitReltimerGrp(&g, 0, 2, RecordingCallback), KOR_ERR_GRP_NOMEM);
    EXPECT_EQ(g, nullptr);
    // One call only: after the record is refused, the array is not asked for.
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 1U);
}

TEST_F(GroupTest, InitArrayAllocationFailureReleasesTheRecord)
{
    neb_fault_record(1);
    // The record is allocated and the array is refused, so creation has to undo its own first
    // step.
    neb_fault_fail_nth("RAXO_MemTypeMallocD", 2, 0);
    RelTimerGrp *g = nullptr;
    // Taken before the call. The refused allocation adds no live block, so the count is the same
    // afterwards only if the record was given back.
    const uint32_t live = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    EXPECT_EQ(KOR_InitReltimerGrp(&g, 0, 2, RecordingCallback), KOR_ERR_GRP_NOMEM);
    neb_fault_record(0);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr), live);
    const auto allocs = RecordedCalls("RAXO_MemTypeMallocD");
    const auto frees = RecordedCalls("RAXO_MemTypeFreeD");
    ASSERT_EQ(allocs.size(), 2U);
    ASSERT_EQ(frees.size(), 1U);
    // The one block released is the result of the first allocation, which is the record.
    EXPECT_EQ(frees[0].args[0], static_cast<uint64_t>(allocs[0].result));
}

TEST_F(GroupTest, GroupOfZeroMembersAcceptsNoIndex)
{
    RelTimerGrp *g = nullptr;
    // A count of 0 is not an error. It gives a live group in which even index 0 fails the test
    // against ulCount, and which still has to be released.
    ASSERT_EQ(KOR_InitReltimerGrp(&g, 0, 0, RecordingCallback), 0U);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->ulCount, 0U);
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 0, 10, 0, 0), KOR_ERR_GRP_START_INDEX);
    EXPECT_EQ(KOR_StopRelTimerofGrp(g, 0), KOR_ERR_GRP_STOP_INDEX);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

// ---------------------------------------------------------------------------
// Start, stop and release codes in check order
// ---------------------------------------------------------------------------

TEST_F(GroupTest, StartCodesInCheckOrder)
{
    RelTimerGrp *g = Make(3);
    // Its ulCount is 0 too, so index 0 would also be out of range. Getting the group code shows
    // that ulValid is looked at before the index.
    RelTimerGrp zeroed{};
    // A copy of a good record in which only ulValid differs, so nothing else can explain the
    // refusal. It shares the member array with g and must not be released itself.
    RelTimerGrp releasing = *g;
    releasing.ulValid = 2;
    // The order is group, index, mode. Index 3 with mode 2, for example, breaks two rules and must
    // give the index code. Start has a single code for a null group and for one that is not valid.
    struct Case {
        const char *what;
        RelTimerGrp *grp;
        uint32_t index;
        uint8_t mode;
        uint32_t expected;
    } const cases[] = {
        {"null group", nullptr, 0, 0, KOR_ERR_GRP_START_GRP},
        {"null group, bad index and mode", nullptr, 9, 2, KOR_ERR_GRP_START_GRP},
        {"zero-filled record", &zeroed, 0, 0, KOR_ERR_GRP_START_GRP},
        {"ulValid 2", &releasing, 0, 0, KOR_ERR_GRP_START_GRP},
        {"index equal to ulCount", g, 3, 0, KOR_ERR_GRP_START_INDEX},
        {"bad index before a bad mode", g, 3, 2, KOR_ERR_GRP_START_INDEX},
        {"index UINT32_MAX", g, 0xFFFFFFFFU, 1, KOR_ERR_GRP_START_INDEX},
        {"mode 2", g, 2, 2, KOR_ERR_GRP_START_MODE},
        {"mode 255", g, 0, 255, KOR_ERR_GRP_START_MODE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        neb_fault_reset();
        EXPECT_EQ(KOR_StartRelTimerofGrp(c.grp, c.index, 10, 5, c.mode), c.expected);
        // The arguments are checked before the mutex is taken, so a bad call costs no lock.
        EXPECT_EQ(neb_fault_calls("RAXO_MutexLock"), 0U) << "locked before the checks";
        EXPECT_EQ(neb_fault_calls("RAXO_CreateRelTimerM"), 0U);
    }
    // The refused calls named real members in some rows, for instance member 2 with mode 2, and
    // must not have marked them as running.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g->pstTimers[i].ulRunning, 0U);
    }
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 2, kLong, 5, 0), 0U) << "ulCount - 1 is accepted";
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

TEST_F(GroupTest, StopCodesInCheckOrder)
{
    RelTimerGrp *g = Make(2);
    RelTimerGrp zeroed{};
    RelTimerGrp releasing = *g;
    releasing.ulValid = 2;
    // Unlike start, stop has separate codes for a null group and for one that is not valid. The
    // locks field tells whether the answer needs the timer mutex.
    struct Case {
        const char *what;
        RelTimerGrp *grp;
        uint32_t index;
        uint32_t expected;
        bool locks;
    } const cases[] = {
        {"null group", nullptr, 0, KOR_ERR_GRP_STOP_NULL, false},
        {"zero-filled record", &zeroed, 0, KOR_ERR_GRP_STOP_INVALID, false},
        {"zero-filled record, bad index", &zeroed, 5, KOR_ERR_GRP_STOP_INVALID, false},
        {"ulValid 2", &releasing, 0, KOR_ERR_GRP_STOP_INVALID, false},
        {"index equal to ulCount", g, 2, KOR_ERR_GRP_STOP_INDEX, false},
        {"idle member", g, 1, KOR_ERR_GRP_STOP_IDLE, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        neb_fault_reset();
        EXPECT_EQ(KOR_StopRelTimerofGrp(c.grp, c.index), c.expected);
        // Only the idle row locks: whether a member is running is bookkeeping under the mutex,
        // while the other answers follow from the arguments and the group record.
        EXPECT_EQ(neb_fault_calls("RAXO_MutexLock") != 0, c.locks);
        EXPECT_EQ(neb_fault_calls("RAXO_StopRelTimer_Safe"), 0U);
    }
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

TEST_F(GroupTest, FreeCodesInCheckOrder)
{
    // This record lives on the stack, so a release that got past the check would hand stack memory
    // to the adapter. The counts at the end show that it did not.
    RelTimerGrp zeroed{};
    neb_fault_reset();
    EXPECT_EQ(KOR_FreeRelTimerGrp(nullptr), KOR_ERR_GRP_FREE_NULL);
    EXPECT_EQ(KOR_FreeRelTimerGrp(&zeroed), KOR_ERR_GRP_FREE_INVALID);
    // Only the value 1 counts as valid, so 2 is refused just like 0.
    zeroed.ulValid = 2;
    EXPECT_EQ(KOR_FreeRelTimerGrp(&zeroed), KOR_ERR_GRP_FREE_INVALID);
    EXPECT_EQ(neb_fault_calls("RAXO_FreeRelTimerArg_safe"), 0U);
    EXPECT_EQ(neb_fault_calls("RAXO_MutexLock"), 0U);
}

// ---------------------------------------------------------------------------
// Members: start, the kind flag, the callback
// ---------------------------------------------------------------------------

TEST_F(GroupTest, StartFillsTheMemberAndPassesTheKindFlagPerMode)
{
    RelTimerGrp *g = Make(3);
    neb_fault_record(1);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, kLong, 0x70, 0), 0U);
    // Members 0 and 2 get different names, lengths and modes, and member 1 between them stays
    // idle, so a start that writes to the wrong member shows up.
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 2, kLong + 2, 0x72, 1), 0U);
    neb_fault_record(0);
    // These references point into the group's array and are good only until the release at the end
    // of the test.
    const RelTimer &m0 = g->pstTimers[0];
    const RelTimer &m2 = g->pstTimers[2];
    EXPECT_EQ(m0.ulName, 0x70U);
    EXPECT_EQ(m0.ulParam, 0U);
    EXPECT_EQ(m0.ulMode, 0U);
    EXPECT_EQ(m0.ulLength, kLong);
    EXPECT_EQ(m0.pfnCallback, RecordingCallback);
    EXPECT_NE(m0.hTimer, nullptr);
    EXPECT_EQ(m0.ulRunning, 1U);
    EXPECT_EQ(m2.ulParam, 2U) << "a member's parameter is its index";
    EXPECT_EQ(m2.ulMode, 1U);
    EXPECT_EQ(g->pstTimers[1].ulRunning, 0U);

    const auto creates = RecordedCalls("RAXO_CreateRelTimerM");
    ASSERT_EQ(creates.size(), 2U);
    // The adapter is given the library's own timeout function, not the group's callback. With the
    // member as the timer's argument, that function can find the callback, the index and the name.
    EXPECT_EQ(creates[0].args[0], Addr(reinterpret_cast<const void *>(ORVANE_DOZUDOVUR_TimeoutFunc)));
    EXPECT_EQ(creates[0].args[1], 1U) << "mode 0: one-shot kind flag 1";
    // The flag runs opposite to ulMode: mode 0 passes 1 and mode 1 passes 0. Handing the mode
    // straight through would swap one-shot and periodic timers.
    EXPECT_EQ(creates[1].args[1], 0U) << "mode 1: periodic kind flag 0";
    EXPECT_STREQ(reinterpret_cast<const char *>(creates[0].args[3]), "timer.cpp");
    const auto starts = RecordedCalls("RAXO_StartRelTimer");
    ASSERT_EQ(starts.size(), 2U);
    EXPECT_EQ(starts[0].args[0], Addr(m0.hTimer));
    EXPECT_EQ(starts[0].args[1], kLong);
    EXPECT_EQ(starts[0].args[2], Addr(&m0)) << "the member is the timer's argument";
    EXPECT_EQ(starts[1].args[2], Addr(&m2));
    // Start holds the timer mutex: one lock and one unlock each.
    EXPECT_EQ(RecordedCalls("RAXO_MutexLock").size(), 2U);
    EXPECT_EQ(RecordedCalls("RAXO_MutexUnLock").size(), 2U);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

TEST_F(GroupTest, CallbackGetsIndexAndNameOnTheTimerThreadAndNoMessageIsSent)
{
    // Index 4 and name 7 differ from each other and from 0, so swapped or unfilled callback
    // arguments would be seen.
    RelTimerGrp *g = Make(6);
    dzt::StdoutCapture capture;
    capture.Begin();
    // Cleared after the group is built, so an allocation counted below can only come from the
    // start or the expiry.
    neb_fault_reset();
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 4, 5, 7, 0), 0U);
    const bool called = dzt::WaitFor([] { return CallCount() >= 1; });
    // Gives a second, unwanted call time to arrive before the calls are counted.
    dzt::SleepMs(40);
    // The capture ends before the first ASSERT, which may leave the function, so that standard
    // output is back in place when a failure is printed.
    const std::string out = capture.End();
    ASSERT_TRUE(called);
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 1U) << "a one-shot member fires once";
    EXPECT_EQ(calls[0].param, 4U);
    EXPECT_EQ(calls[0].name, 7U);
    EXPECT_TRUE(pthread_equal(calls[0].thread, dzt::TimerThread()));
    EXPECT_EQ(TheInbox().Count(), 0U) << "a message was delivered";
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 0U) << "a message was built";
    EXPECT_EQ(out.find("PID is"), std::string::npos) << "KOR_SendMsg was called: " << out;
    // Expiry does not touch the bookkeeping. A one-shot member that has fired must still be
    // stopped before it can be started again.
    EXPECT_EQ(g->pstTimers[4].ulRunning, 1U) << "an expired member stays running";
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

TEST_F(GroupTest, PeriodicMemberCallsRepeatedly)
{
    RelTimerGrp *g = Make(2);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 1, 5, 0x55, 1), 0U);
    // Four calls from a single start show that the member repeats without being started again.
    ASSERT_TRUE(dzt::WaitFor([] { return CallCount() >= 4; }));
    ASSERT_EQ(KOR_StopRelTimerofGrp(g, 1), 0U);
    // Read after the stop has returned, so calls made before or during the stop are included and
    // only a later one changes the count.
    const size_t n = CallCount();
    dzt::SleepMs(40);
    EXPECT_EQ(CallCount(), n) << "called after the stop returned";
    for (const Call &c : Calls()) {
        EXPECT_EQ(c.param, 1U);
        EXPECT_EQ(c.name, 0x55U);
    }
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

TEST_F(GroupTest, StartingARunningMemberGivesZeroAndNoSecondTimer)
{
    RelTimerGrp *g = Make(2);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, kLong, 1, 0), 0U);
    RAXO_TIMER_T const h = g->pstTimers[0].hTimer;
    neb_fault_reset();
    // Length, name and mode all differ from the first start, and none of them is taken over. A
    // result of 0 therefore does not mean the new values are in force: to change a running member,
    // stop it first.
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 0, 5, 2, 1), 0U);
    EXPECT_EQ(neb_fault_calls("RAXO_CreateRelTimerM"), 0U);
    EXPECT_EQ(neb_fault_calls("RAXO_StartRelTimer"), 0U);
    EXPECT_EQ(g->pstTimers[0].hTimer, h);
    EXPECT_EQ(g->pstTimers[0].ulName, 1U);
    EXPECT_EQ(g->pstTimers[0].ulLength, kLong);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

TEST_F(GroupTest, StopIdleMemberGivesNotRunning)
{
    RelTimerGrp *g = Make(2);
    // A member that was never started and one that has been stopped give the same code, so a
    // second stop is reported and not silently accepted.
    EXPECT_EQ(KOR_StopRelTimerofGrp(g, 0), KOR_ERR_GRP_STOP_IDLE);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, kLong, 1, 0), 0U);
    EXPECT_EQ(KOR_StopRelTimerofGrp(g, 0), 0U);
    EXPECT_EQ(g->pstTimers[0].ulRunning, 0U);
    EXPECT_EQ(g->pstTimers[0].hTimer, nullptr);
    EXPECT_EQ(KOR_StopRelTimerofGrp(g, 0), KOR_ERR_GRP_STOP_IDLE);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

TEST_F(GroupTest, StartStopStartCreatesANewAdapterTimer)
{
    RelTimerGrp *g = Make(1);
    neb_fault_record(1);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, kLong, 1, 0), 0U);
    // Saved now because the stop sets the member's handle to null.
    RAXO_TIMER_T const first = g->pstTimers[0].hTimer;
    ASSERT_EQ(KOR_StopRelTimerofGrp(g, 0), 0U);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, 5, 2, 0), 0U);
    neb_fault_record(0);
    EXPECT_EQ(RecordedCalls("RAXO_CreateRelTimerM").size(), 2U);
    const auto stops = RecordedCalls("RAXO_StopRelTimer_Safe");
    const auto frees = RecordedCalls("RAXO_FreeRelTimer");
    ASSERT_EQ(stops.size(), 1U);
    ASSERT_EQ(frees.size(), 1U);
    // A stop is two adapter calls on the same handle, a stop and then a release. No adapter timer
    // is kept for the next start, which creates its own.
    EXPECT_EQ(stops[0].args[0], Addr(first));
    EXPECT_EQ(stops[0].args[1], 0U);
    EXPECT_EQ(stops[0].args[2], 0U);
    EXPECT_EQ(frees[0].args[0], Addr(first));
    // The first start used the long length, so the one call expected here must come from the
    // second start, and its name 2 confirms it.
    ASSERT_TRUE(dzt::WaitFor([] { return CallCount() == 1; }));
    EXPECT_EQ(Calls()[0].name, 2U);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

TEST_F(GroupTest, ExpiredMemberIsStoppedLikeARunningOneAndCanStartAgain)
{
    RelTimerGrp *g = Make(1);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, 5, 1, 0), 0U);
    ASSERT_TRUE(dzt::WaitFor([] { return CallCount() == 1; }));
    EXPECT_EQ(g->pstTimers[0].ulRunning, 1U);
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 0, 5, 2, 0), 0U);  // still running: nothing
    dzt::SleepMs(40);
    EXPECT_EQ(CallCount(), 1U);
    // The adapter's timer has already fired, yet the stop succeeds, because it goes by ulRunning
    // and not by whether the timer is still pending.
    EXPECT_EQ(KOR_StopRelTimerofGrp(g, 0), 0U);
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 0, 5, 3, 0), 0U);
    ASSERT_TRUE(dzt::WaitFor([] { return CallCount() == 2; }));
    // The names seen are 1 and then 3. Name 2 belongs to the start that did nothing.
    EXPECT_EQ(Calls()[1].name, 3U);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

// ---------------------------------------------------------------------------
// Release
// ---------------------------------------------------------------------------

TEST_F(GroupTest, ReleasingAGroupWithRunningMembersStopsAndReleasesEachOnce)
{
    // Members 0, 2 and 4 are started and 1 and 3 stay idle, so the three stops and releases
    // expected below also show that idle members are skipped.
    RelTimerGrp *g = Make(5);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, kLong, 0, 0), 0U);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 2, kLong, 2, 1), 0U);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 4, 5, 4, 0), 0U);  // expires before the release
    ASSERT_TRUE(dzt::WaitFor([] { return CallCount() == 1; }));
    // Kept as plain numbers, since the group and its members may not be read after the release.
    const uint64_t handles[3] = {Addr(g->pstTimers[0].hTimer), Addr(g->pstTimers[2].hTimer),
                                 Addr(g->pstTimers[4].hTimer)};
    const uint64_t array = Addr(g->pstTimers);
    const uint64_t record = Addr(g);
    neb_fault_reset();
    neb_fault_record(1);
    ASSERT_EQ(KOR_FreeRelTimerGrp(g), 0U);
    neb_fault_record(0);

    const auto stops = RecordedCalls("RAXO_StopRelTimer_Safe");
    const auto frees = RecordedCalls("RAXO_FreeRelTimer");
    ASSERT_EQ(stops.size(), 3U);
    ASSERT_EQ(frees.size(), 3U);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(stops[i].args[0], handles[i]) << "index order";
        EXPECT_EQ(stops[i].args[1], 0U);
        EXPECT_EQ(stops[i].args[2], 0U);
        EXPECT_EQ(frees[i].args[0], handles[i]);
    }
    const auto argFrees = RecordedCalls("RAXO_FreeRelTimerArg_safe");
    // The array and the record are given back through the adapter's release for timer arguments
    // and not through the plain memory release, which the check below expects to be unused. The
    // array goes first because its address is kept in the record.
    ASSERT_EQ(argFrees.size(), 2U);
    EXPECT_EQ(argFrees[0].args[0], array) << "the member array first";
    EXPECT_EQ(argFrees[1].args[0], record) << "then the group record";
    EXPECT_EQ(RecordedCalls("RAXO_MemTypeFreeD").size(), 0U);
    // Order: every member's timer before the array.
    const auto all = RecordedCalls();
    size_t lastFree = 0;
    // Starts past the end so that std::min can lower it to the first match. If the last timer
    // release comes before the first argument release, then all of them do.
    size_t firstArg = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (std::strcmp(all[i].op, "RAXO_FreeRelTimer") == 0) lastFree = i;
        if (std::strcmp(all[i].op, "RAXO_FreeRelTimerArg_safe") == 0) firstArg = std::min(firstArg, i);
    }
    EXPECT_LT(lastFree, firstArg);
    dzt::SleepMs(30);
    // Still the single call of member 4, which expired before the release.
    EXPECT_EQ(CallCount(), 1U);
}

TEST_F(GroupTest, ReleaseFailureReturnsAtOnceWithTheGroupStillValid)
{
    RelTimerGrp *g = Make(3);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(KOR_StartRelTimerofGrp(g, i, kLong, i, 1), 0U);
    }
    RAXO_TIMER_T const h1 = g->pstTimers[1].hTimer;
    RAXO_TIMER_T const h2 = g->pstTimers[2].hTimer;
    neb_fault_reset();
    // Members are released in index order, so the second adapter release is member 1's.
    neb_fault_fail_nth("RAXO_FreeRelTimer", 2, -1);  // member 1's
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), KOR_ERR_GRP_FREE_ADAPTER);
    EXPECT_EQ(neb_fault_calls("RAXO_FreeRelTimer"), 2U) << "returned at once";
    EXPECT_EQ(neb_fault_calls("RAXO_FreeRelTimerArg_safe"), 0U);
    EXPECT_EQ(g->ulValid, 1U);
    // The release leaves a mixed state: member 0 is already idle with no handle, while members 1
    // and 2 keep their handles and stay running. Because the finished member was cleared, a
    // repeated release does not hand its old handle to the adapter again.
    EXPECT_EQ(g->pstTimers[0].hTimer, nullptr);
    EXPECT_EQ(g->pstTimers[0].ulRunning, 0U);
    EXPECT_EQ(g->pstTimers[1].hTimer, h1);
    EXPECT_EQ(g->pstTimers[1].ulRunning, 1U);
    EXPECT_EQ(g->pstTimers[2].hTimer, h2);
    EXPECT_EQ(g->pstTimers[2].ulRunning, 1U);
    // Still a usable group, and the release can be repeated.
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 0, kLong, 0, 0), 0U);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

TEST_F(GroupTest, ReleaseIgnoresAFailedStopButNotAFailedRelease)
{
    RelTimerGrp *g = Make(1);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, kLong, 0, 0), 0U);
    neb_fault_reset();
    // KOR_StopRelTimerofGrp gives up when this adapter call fails. The group release carries on to
    // RAXO_FreeRelTimer, and only a failure there ends it.
    neb_fault_fail_nth("RAXO_StopRelTimer_Safe", 1, -1);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
    EXPECT_EQ(neb_fault_calls("RAXO_FreeRelTimer"), 1U);
}

// ---------------------------------------------------------------------------
// Adapter failures in start and stop
// ---------------------------------------------------------------------------

TEST_F(GroupTest, CreateFailureLeavesTheMemberIdle)
{
    RelTimerGrp *g = Make(2);
    // The forced result 0 is a null handle, which is how the adapter reports that it could not
    // create a timer.
    neb_fault_fail_nth("RAXO_CreateRelTimerM", 1, 0);
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 1, 5, 1, 0), KOR_ERR_GRP_START_ADAPTER);
    EXPECT_EQ(g->pstTimers[1].ulRunning, 0U);
    EXPECT_EQ(g->pstTimers[1].hTimer, nullptr);
    EXPECT_EQ(neb_fault_calls("RAXO_StartRelTimer"), 0U);
    EXPECT_EQ(KOR_StopRelTimerofGrp(g, 1), KOR_ERR_GRP_STOP_IDLE);
    // The fault applied to the first creation only, so the same member can now be started with no
    // clean-up in between.
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 1, 5, 2, 0), 0U);
    ASSERT_TRUE(dzt::WaitFor([] { return CallCount() == 1; }));
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

TEST_F(GroupTest, ArmFailureKeepsTheAdapterTimerForTheRelease)
{
    RelTimerGrp *g = Make(2);
    neb_fault_record(1);
    neb_fault_fail_nth("RAXO_StartRelTimer", 1, -1);
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 0, 5, 1, 0), KOR_ERR_GRP_START_ADAPTER);
    const auto creates = RecordedCalls("RAXO_CreateRelTimerM");
    ASSERT_EQ(creates.size(), 1U);
    // After a refused arm the member is idle but still owns an adapter timer. A null handle
    // therefore means that there is nothing to release, while ulRunning of 0 alone does not.
    EXPECT_EQ(Addr(g->pstTimers[0].hTimer), static_cast<uint64_t>(creates[0].result));
    EXPECT_EQ(g->pstTimers[0].ulRunning, 0U);
    EXPECT_EQ(neb_fault_calls("RAXO_FreeRelTimer"), 0U);
    // Stop looks at ulRunning, so it answers idle and leaves the kept timer alone. The group's
    // release or the next start has to give it back.
    EXPECT_EQ(KOR_StopRelTimerofGrp(g, 0), KOR_ERR_GRP_STOP_IDLE);
    neb_fault_reset();
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
    neb_fault_record(0);
    const auto frees = RecordedCalls("RAXO_FreeRelTimer");
    // The release must go by the handle and not by ulRunning, or this timer would leak.
    ASSERT_EQ(frees.size(), 1U);
    EXPECT_EQ(frees[0].args[0], static_cast<uint64_t>(creates[0].result));
    EXPECT_EQ(CallCount(), 0U);
}

TEST_F(GroupTest, RestartAfterArmFailureReleasesTheRefusedTimerFirst)
{
    RelTimerGrp *g = Make(1);
    neb_fault_fail_nth("RAXO_StartRelTimer", 1, -1);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, 5, 1, 0), KOR_ERR_GRP_START_ADAPTER);
    RAXO_TIMER_T const refused = g->pstTimers[0].hTimer;
    ASSERT_NE(refused, nullptr);
    neb_fault_reset();
    neb_fault_record(1);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, 5, 2, 0), 0U);
    neb_fault_record(0);
    const auto all = RecordedCalls();
    // -1 stands for not seen. The two checks after the loop require that the old timer was
    // released and that this came before the new one was created.
    int freeAt = -1;
    int createAt = -1;
    for (size_t i = 0; i < all.size(); ++i) {
        if (std::strcmp(all[i].op, "RAXO_FreeRelTimer") == 0) {
            EXPECT_EQ(all[i].args[0], Addr(refused));
            freeAt = static_cast<int>(i);
        }
        if (std::strcmp(all[i].op, "RAXO_CreateRelTimerM") == 0) createAt = static_cast<int>(i);
    }
    EXPECT_GE(freeAt, 0) << "the refused adapter timer leaked";
    EXPECT_LT(freeAt, createAt);
    ASSERT_TRUE(dzt::WaitFor([] { return CallCount() == 1; }));
    EXPECT_EQ(Calls()[0].name, 2U);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

TEST_F(GroupTest, RestartWhoseStaleReleaseFailsChangesNothing)
{
    RelTimerGrp *g = Make(1);
    neb_fault_fail_nth("RAXO_StartRelTimer", 1, -1);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, 5, 1, 0), KOR_ERR_GRP_START_ADAPTER);
    RAXO_TIMER_T const refused = g->pstTimers[0].hTimer;
    neb_fault_reset();
    // The arm failure left an old timer in the member, and the next start must release it first.
    // This makes that release fail.
    neb_fault_fail_nth("RAXO_FreeRelTimer", 1, -1);
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 0, 5, 2, 0), KOR_ERR_GRP_START_ADAPTER);
    EXPECT_EQ(neb_fault_calls("RAXO_CreateRelTimerM"), 0U);
    EXPECT_EQ(g->pstTimers[0].hTimer, refused);
    EXPECT_EQ(g->pstTimers[0].ulRunning, 0U);
    // The name is still that of the first start: the new values are written only once the old
    // timer is gone, so the member keeps describing the timer it owns.
    EXPECT_EQ(g->pstTimers[0].ulName, 1U);
    // The fault is used up, so the refused timer is given back here after all.
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

TEST_F(GroupTest, AdapterStopFailureLeavesTheMemberRunning)
{
    RelTimerGrp *g = Make(2);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 1, kLong, 1, 1), 0U);
    RAXO_TIMER_T const h = g->pstTimers[1].hTimer;
    neb_fault_reset();
    neb_fault_fail_nth("RAXO_StopRelTimer_Safe", 1, -1);
    EXPECT_EQ(KOR_StopRelTimerofGrp(g, 1), KOR_ERR_GRP_STOP_ADAPTER);
    // When the adapter's stop fails, its release is not tried, so the handle remains good for
    // another attempt.
    EXPECT_EQ(neb_fault_calls("RAXO_FreeRelTimer"), 0U);
    EXPECT_EQ(g->pstTimers[1].ulRunning, 1U);
    EXPECT_EQ(g->pstTimers[1].hTimer, h);
    // Running still: a start changes nothing, a second stop works.
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 1, 5, 9, 0), 0U);
    EXPECT_EQ(g->pstTimers[1].hTimer, h);
    EXPECT_EQ(KOR_StopRelTimerofGrp(g, 1), 0U);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

TEST_F(GroupTest, AdapterReleaseFailureLeavesTheMemberRunning)
{
    RelTimerGrp *g = Make(2);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, kLong, 1, 0), 0U);
    RAXO_TIMER_T const h = g->pstTimers[0].hTimer;
    neb_fault_reset();
    neb_fault_fail_nth("RAXO_FreeRelTimer", 1, -1);
    EXPECT_EQ(KOR_StopRelTimerofGrp(g, 0), KOR_ERR_GRP_STOP_ADAPTER);
    EXPECT_EQ(neb_fault_calls("RAXO_StopRelTimer_Safe"), 1U);
    // The adapter has stopped the timer, but the member stays marked as running because it still
    // owns the handle. That lets the second stop below go through both steps again instead of
    // answering idle.
    EXPECT_EQ(g->pstTimers[0].ulRunning, 1U);
    EXPECT_EQ(g->pstTimers[0].hTimer, h);
    EXPECT_EQ(KOR_StopRelTimerofGrp(g, 0), 0U);
    EXPECT_EQ(g->pstTimers[0].hTimer, nullptr);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

// The timer mutex is held only for bookkeeping: the adapter's stop and
// release run with it released (they may wait for a running callback).
TEST_F(GroupTest, StopCallsTheAdapterWithoutHoldingTheTimerMutex)
{
    RelTimerGrp *g = Make(1);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, kLong, 1, 0), 0U);
    neb_fault_reset();
    neb_fault_record(1);
    ASSERT_EQ(KOR_StopRelTimerofGrp(g, 0), 0U);
    neb_fault_record(0);
    // Replays the recorded calls in order, adding one for each lock and taking one off for each
    // unlock, so the value at any call is the number of locks held at that moment.
    int depth = 0;
    for (const neb_fault_call_t &c : RecordedCalls()) {
        if (std::strcmp(c.op, "RAXO_MutexLock") == 0) ++depth;
        if (std::strcmp(c.op, "RAXO_MutexUnLock") == 0) --depth;
        if (std::strcmp(c.op, "RAXO_StopRelTimer_Safe") == 0 || std::strcmp(c.op, "RAXO_FreeRelTimer") == 0) {
            EXPECT_EQ(depth, 0) << c.op << " called under the timer mutex";
        }
    }
    // Each lock was matched by an unlock, so no path through the stop leaves the mutex held.
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

// ---------------------------------------------------------------------------
// Without the timer mutex (after shut-down)
// ---------------------------------------------------------------------------

TEST_F(GroupTest, AfterShutDownStartAndStopFailWithTheAdapterCodesAndReleaseWorks)
{
    RelTimerGrp *g = Make(2);
    // Member 0 is running when the library shuts down, so afterwards there is one member with an
    // adapter timer and one without.
    ASSERT_EQ(KOR_StartRelTimerofGrp(g, 0, kLong, 1, 1), 0U);
    ShutDownNow();
    neb_fault_reset();
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 1, 5, 1, 0), KOR_ERR_GRP_START_ADAPTER);
    // The member is running, but without the mutex its state is not looked at, so the answer is
    // the adapter code and the member stays marked as running.
    EXPECT_EQ(KOR_StopRelTimerofGrp(g, 0), KOR_ERR_GRP_STOP_ADAPTER);
    EXPECT_EQ(neb_fault_calls("RAXO_MutexLock"), 0U) << "a destroyed mutex was locked";
    EXPECT_EQ(neb_fault_calls("RAXO_CreateRelTimerM"), 0U);
    EXPECT_EQ(neb_fault_calls("RAXO_StopRelTimer_Safe"), 0U);
    EXPECT_EQ(g->pstTimers[0].ulRunning, 1U);
    EXPECT_EQ(g->pstTimers[1].ulRunning, 0U);
    // The argument checks come first, as always.
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 2, 5, 1, 0), KOR_ERR_GRP_START_INDEX);
    EXPECT_EQ(KOR_StopRelTimerofGrp(g, 2), KOR_ERR_GRP_STOP_INDEX);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
    EXPECT_EQ(neb_fault_calls("RAXO_MutexLock"), 0U);
    // Only member 0 owned an adapter timer. The release does without the mutex and still gives
    // that timer back.
    EXPECT_EQ(neb_fault_calls("RAXO_FreeRelTimer"), 1U);
}

// ---------------------------------------------------------------------------
// The callback holds no library lock: it may start and stop its own members
// ---------------------------------------------------------------------------

namespace {
// The callback receives only an index and a name, so it reaches its group through this pointer,
// which must be set before member 0 is started.
RelTimerGrp *g_selfGroup = nullptr;
// Counts the calls for member 0. It is atomic because the timer thread raises it while the test
// thread polls it.
std::atomic<int> g_rearms{0};
// Holds the last code other than 0. A later success does not clear it, so one failed step is
// enough to fail the test.
std::atomic<uint32_t> g_rearmErrors{0};
constexpr int kRearms = 20;

// A one-shot member 0 that re-arms itself (stop, then start) kRearms times,
// and toggles member 1 on the way.
void RearmingCallback(uint32_t ulParam, uint32_t ulName)
{
    // Recorded before g_rearms is raised, so when the test sees the counter above kRearms the
    // matching entries are already in g_calls.
    RecordingCallback(ulParam, ulName);
    if (ulParam != 0) {
        return;
    }
    // n runs from 1. Calls 1 to 20 each re-arm member 0, and call 21 returns without doing so,
    // which ends the chain at 21 calls.
    const int n = ++g_rearms;
    if (n > kRearms) {
        return;
    }
    // The expired member still counts as running, so without this stop the start below would
    // return 0 and do nothing. It is made from within the member's own callback: a stop that
    // waited for that callback to finish would never return.
    uint32_t rc = KOR_StopRelTimerofGrp(g_selfGroup, 0);
    if (rc != 0) g_rearmErrors = rc;
    rc = KOR_StartRelTimerofGrp(g_selfGroup, 1, kLong, 1, 0);
    if (rc != 0) g_rearmErrors = rc;
    rc = KOR_StopRelTimerofGrp(g_selfGroup, 1);
    if (rc != 0) g_rearmErrors = rc;
    // The first start used name 0 and re-arm n uses name n, so the names count up in step with the
    // calls.
    rc = KOR_StartRelTimerofGrp(g_selfGroup, 0, 1, static_cast<uint32_t>(n), 0);
    if (rc != 0) g_rearmErrors = rc;
}
}  // namespace

TEST_F(GroupTest, CallbackStartsAndStopsMembersOfItsOwnGroup)
{
    // Creation stores the pointer straight into g_selfGroup, so it is in place before the first
    // expiry can use it.
    ASSERT_EQ(KOR_InitReltimerGrp(&g_selfGroup, 2, 2, RearmingCallback), 0U);
    ASSERT_EQ(KOR_StartRelTimerofGrp(g_selfGroup, 0, 1, 0, 0), 0U);
    ASSERT_TRUE(dzt::WaitFor([] { return g_rearms.load() > kRearms; })) << "re-armed " << g_rearms.load() << " times";
    EXPECT_EQ(g_rearmErrors.load(), 0U);
    const auto calls = Calls();
    // 21 entries are expected: the first expiry and the twenty re-arms.
    ASSERT_GE(calls.size(), static_cast<size_t>(kRearms + 1));
    for (size_t i = 0; i < calls.size(); ++i) {
        // Member 1 is started with the long length and stopped at once, so a call with index 1
        // would mean that its stop had no effect.
        EXPECT_EQ(calls[i].param, 0U);
        EXPECT_EQ(calls[i].name, static_cast<uint32_t>(i)) << "each re-arm's own name";
    }
    EXPECT_EQ(KOR_FreeRelTimerGrp(g_selfGroup), 0U);
}

TEST_F(GroupTest, TwoGroupsShareNothingButTheMutex)
{
    RelTimerGrp *a = Make(2);
    RelTimerGrp *b = nullptr;
    // Same member count and, below, the same index and length as the first group, but a different
    // PID and callback, so any mix-up between the groups would change what is recorded.
    ASSERT_EQ(KOR_InitReltimerGrp(&b, 3, 2, OtherCallback), 0U);
    ASSERT_EQ(KOR_StartRelTimerofGrp(a, 1, 5, 0xA, 0), 0U);
    ASSERT_EQ(KOR_StartRelTimerofGrp(b, 1, 5, 0xB, 0), 0U);
    ASSERT_TRUE(dzt::WaitFor([] { return CallCount() == 1; }));
    // Leaves time for the other group's member to expire too. If it ran the first group's
    // callback, the count would rise to 2.
    dzt::SleepMs(30);
    EXPECT_EQ(CallCount(), 1U);
    EXPECT_EQ(Calls()[0].name, 0xAU);
    EXPECT_EQ(KOR_FreeRelTimerGrp(b), 0U);
    EXPECT_EQ(KOR_FreeRelTimerGrp(a), 0U);
}
