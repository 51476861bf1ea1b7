// Bad input for every exported operation: null pointers, zero and maximal
// lengths, IDs 0, 0xFFFE, 0xFFFF and 2^32 + 1 (and the count itself and the
// largest 64-bit value where IDs are 64-bit), modes 2 and 255, and handles
// that were never valid or have been released, where the type allows.
//
// Each table row is one call with its documented result. Every row is also
// checked for what it must not do: unless it is marked as making something,
// it allocates no tracked block and creates no semaphore, mutex, thread or
// timer (a refusal comes before any of that); and whatever it makes it
// releases again, unless the row says how many blocks it keeps or frees.
// 2^32 + 1 is in range once cut to 32 bits, so it catches a comparison made
// at the wrong width.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/host.h"
#include "fault/neb_fault.h"
#include "talvo_adapt.h"

namespace {

// Cut to 32 bits this is 1, a valid PID and a valid FID in the host table below, so code that
// narrows before comparing would accept it instead of returning the range error.
constexpr uint64_t k2p32p1 = (1ULL << 32) + 1;
// What a row returns when the call wrote through an output it must leave alone.
constexpr int64_t kOutputTouched = 0x0BADBADBADLL;

// The cast matches %llx on platforms where uint64_t is unsigned long. The longest result, 0x and
// 16 digits plus the terminator, takes 19 of the 32 bytes, so the value is not cut short.
std::string Hex(uint64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Counts tracked blocks of all types in the whole process, not those of one test. Callers
// therefore compare it with a value taken earlier rather than with 0.
uint32_t Live() { return RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr); }

// Reads the library's loop flag with an acquire load, because the plain global can be shared with
// loop threads. The tests expect 0 when start-up was refused or has been undone.
uint32_t RunFlag() { return __atomic_load_n(&g_ulMsgLoopFalse, __ATOMIC_ACQUIRE); }

using dzt::TablesNull;

// Operations whose calls show that something was made.
const char *const kMakers[] = {"RAXO_MemTypeMallocD", "RAXO_CreateRelTimerM", "RAXO_PthreadCreate", "RAXO_SemInit",
                               "RAXO_MutexInit"};

// One call with its expected result and its permitted side effects. The setters return the row
// itself, so they chain onto the reference that emplace_back returns and change the element inside
// the vector. That reference has to be used before the next emplace_back, which may move the
// elements.
struct Row {
    // Results are widened to int64_t, so a uint32_t error code stays positive while an int32_t -1
    // stays -1. A wrapper that returned 0xFFFFFFFF unsigned would thus not match a row that wants
    // -1.
    Row(std::string n, int64_t w, std::function<int64_t()> c) : name(std::move(n)), want(w), call(std::move(c)) {}
    // The row allocates or creates (and releases again unless Keeps says).
    Row &Makes()
    {
        makes = true;
        return *this;
    }
    // Tracked blocks the row leaves live on purpose (negative: releases).
    Row &Keeps(int n)
    {
        // A positive count implies an allocation, so it also lifts the ban on maker calls. A
        // negative one only releases: unless Makes is given too, such a row must still leave the
        // maker counters alone.
        makes = makes || n > 0;
        liveDelta = n;
        return *this;
    }
    // Frees of untracked memory that the adapter reports (and survives).
    Row &BadFrees(uint64_t n)
    {
        // An exact number, not an upper limit: a bad free that goes unreported fails the row just
        // as an extra one does.
        badFrees = n;
        return *this;
    }
    // A loop thread frees what the row sent: wait for it.
    Row &Async()
    {
        // Changes only how long RunRows waits for the block count to settle. The result and the
        // maker counters are still checked once, right after the call.
        async = true;
        return *this;
    }

    std::string name;
    int64_t want;
    std::function<int64_t()> call;
    bool makes = false;
    int liveDelta = 0;
    uint64_t badFrees = 0;
    bool async = false;
};

using Rows = std::vector<Row>;

// SetUp clears it and RunRows adds to it, so a test that runs two tables, such as Queues, reports
// their sum.
size_t g_rowsRun = 0;  // of the current test, for its report

// Runs the rows in the order listed, and several tables rely on that order. The counters are read
// afresh before each row, so a leak is charged to the row that caused it. Expectations are
// non-fatal, so the rows after a failed one still run.
void RunRows(const Rows &rows)
{
    g_rowsRun += rows.size();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const uint32_t live = Live();
        const uint64_t bad = RAXO_MemBadFreeCount();
        // Snapshot of the call counter of each maker. Comparing differences keeps calls made by
        // earlier rows out of the result.
        uint32_t made[sizeof kMakers / sizeof kMakers[0]];
        for (size_t i = 0; i < sizeof kMakers / sizeof kMakers[0]; ++i) made[i] = neb_fault_calls(kMakers[i]);
        const int64_t got = r.call();
        EXPECT_EQ(got, r.want) << r.name << ": got " << Hex(static_cast<uint64_t>(got)) << ", want "
                               << Hex(static_cast<uint64_t>(r.want));
        // A refusal that allocates first and cleans up afterwards would leave the block count
        // unchanged. Comparing the maker counters catches it.
        if (!r.makes) {
            for (size_t i = 0; i < sizeof kMakers / sizeof kMakers[0]; ++i) {
                EXPECT_EQ(neb_fault_calls(kMakers[i]), made[i]) << r.name << ": " << kMakers[i];
            }
        }
        // The sum is signed so that a negative delta subtracts: 10 live blocks and a delta of -2
        // give 8.
        const uint32_t want = static_cast<uint32_t>(static_cast<int64_t>(live) + r.liveDelta);
        uint32_t after = Live();
        if (r.async) {
            // Polls every millisecond and stops as soon as the count matches, so the five seconds
            // are spent only on failure. A time-out is not reported here; the comparison below
            // then fails.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (after != want && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                after = Live();
            }
        }
        // List the live blocks only on a mismatch, before the failure is recorded, so that the
        // output shows what is still held.
        if (after != want) (void)RAXO_MemReportLeaks(2);
        EXPECT_EQ(after, want) << r.name << ": tracked blocks";
        EXPECT_EQ(RAXO_MemBadFreeCount(), bad + r.badFrees) << r.name << ": bad frees";
    }
}

// ---------------------------------------------------------------------------
// Host side: 5 PIDs on 3 FIDs, PID 4 mapped to FID 3, which does not exist.
// FID 0's init function runs a hook in phase 0.
// ---------------------------------------------------------------------------

constexpr uint32_t kPids = 5;
constexpr uint32_t kFids = 3;
// PIDs 0 and 1 share FID 0, PID 2 is on FID 1 and PID 3 on FID 2. PID 4 passes a check against the
// PID count, as 4 is below 5, but its FID 3 fails the check against the FID count.
const PidToFid kMap[kPids] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, kFids}};

// Lets a test run code inside start-up. The function may hold references to locals of the test
// body, so tests clear it once start-up has returned, and TearDown clears it again in case a
// failed assertion left the test early.
std::function<void()> g_duringInit;
// The hook runs in phase 0 only, so calls for other phases do not repeat its rows. It returns 0
// whatever the hook found, because mismatches are reported through gtest and not through the
// start-up result.
uint32_t Fid0Init(uint32_t phase)
{
    if (phase == 0 && g_duringInit) g_duringInit();
    return 0;
}
uint32_t PidInitOk(uint32_t) { return 0; }

// Atomic because the message function adds to it while the test thread polls it.
std::atomic<uint32_t> g_timeOuts{0};
// Counts only messages carrying this mark, so ordinary blocks sent to PID 0 or 1 do not disturb
// the row that waits for a timer to fire.
uint32_t CountTimeOuts(MsgBlock *msg)
{
    if (msg->ulSenderReserved == 0xFFFFFFFEU) g_timeOuts.fetch_add(1);
    return 0;
}

// Self tasks detach themselves: the library never joins them.
std::atomic<uint32_t> g_tasksBegun{0};
// Compared with g_tasksBegun in TearDown: while the two differ, a task is still between its first
// and its last step.
std::atomic<uint32_t> g_tasksEnded{0};
// The order matters: begun is raised first and ended last, so the two counters are unequal for as
// long as the body is doing its work. The thread detaches itself in between.
uint32_t SelfTaskBody(uint32_t, uint32_t, uint32_t, uint32_t)
{
    g_tasksBegun.fetch_add(1);
    (void)pthread_detach(pthread_self());
    g_tasksEnded.fetch_add(1);
    return 0;
}

// A callback that does nothing but is not null. KOR_InitReltimerGrp refuses a null callback before
// it looks at the PID, so rows that aim at the PID or the member count need a real function here.
void NoCallback(uint32_t, uint32_t) {}

// Starts the framework with the table above and returns the start-up result. Code placed in
// g_duringInit runs before this returns.
uint32_t StartUp() { return dzt::Host(kMap, kPids, kFids).Init(0, Fid0Init).Start(); }

// PIDs 0 and 1 complete, PID 2 without a message function, PID 3 without an
// init function, PID 4 unregistered; ten tasks for FID 2, which fills it.
void RegisterHost()
{
    // Meant to run as g_duringInit. The registrations of PIDs 2 and 3 report an error but still
    // take the PIDs, and the sends to them in FrameworkRunning depend on that.
    EXPECT_EQ(KOR_RegisterPIDInfo(0, PidInitOk, CountTimeOuts), 0u);
    EXPECT_EQ(KOR_RegisterPIDInfo(1, PidInitOk, CountTimeOuts), 0u);
    EXPECT_EQ(KOR_RegisterPIDInfo(2, PidInitOk, nullptr), KOR_ERR_REG_PID_NULLFN);
    EXPECT_EQ(KOR_RegisterPIDInfo(3, nullptr, CountTimeOuts), KOR_ERR_REG_PID_NULLFN);
    // A registration returns the task's number, counted from 1, so the loop expects 1 to 10. An
    // eleventh is what the rows for a full FID try.
    for (uint32_t n = 1; n <= 10; ++n) EXPECT_EQ(KOR_RegisterSelfTask(2, SelfTaskBody, 0), n);
}

// A message block from PID 0 to the given receiver.
MsgBlock *Block(uint32_t receiver)
{
    // The caller hands the block to KOR_SendMsg, which takes it over even when it refuses the
    // send. The rows rely on this: they never free the block, yet expect the live count to return
    // to where it was.
    MsgBlock *m = KOR_AllocMsg(0, 8);
    if (m != nullptr) {
        m->ulSenderPid = 0;
        m->ulReceiverPid = receiver;
    }
    return m;
}

// The first entry is the smallest ID past the end, 5 for PIDs and 3 for FIDs, which catches a
// comparison that lets the count itself through. The others are far out of range or out of range
// only at 64 bits.
std::vector<uint64_t> BadIdsOf(uint64_t count) { return {count, 0xFFFE, 0xFFFF, k2p32p1, UINT64_MAX}; }

// Brackets each test with a block count that must come back to its starting value. TearDown shuts
// the framework down even if the body stopped at a failed assertion, so one test does not leave
// loop threads or tables behind for the next.
class BadInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        neb_fault_reset();
        g_rowsRun = 0;
        // The baseline is whatever is live now, not 0, so blocks held from before this test are
        // not counted as its leaks.
        live0_ = Live();
        bad0_ = RAXO_MemBadFreeCount();
    }
    void TearDown() override
    {
        // Cleared before anything else, since the locals it may refer to went out of scope when
        // the test body ended.
        g_duringInit = nullptr;
        // Expected to give 0 even when the body has already shut down or never started anything:
        // repeated calls are allowed.
        EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Detached tasks cannot be joined, so wait until each one that has begun has also ended
        // before blocks are counted. After ten seconds the wait gives up and the count is taken
        // anyway.
        while (g_tasksBegun.load() != g_tasksEnded.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        neb_fault_reset();
        if (Live() != live0_) (void)RAXO_MemReportLeaks(2);
        EXPECT_EQ(Live(), live0_);
        const char *name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::fprintf(stderr, "[bad input] %s: %zu rows\n", name, g_rowsRun);
        // Also stored in gtest's report. RecordProperty takes an int or a string, hence the cast.
        RecordProperty("rows", static_cast<int>(g_rowsRun));
    }
    uint32_t live0_ = 0;
    uint64_t bad0_ = 0;
};

// Group operations that need no group of the caller's: null and zero-filled.
void AddNeverValidGroupRows(Rows &rows)
{
    // Used both before start-up and while the framework runs, so these refusals must not depend on
    // its state. The rows capture nothing from the test, so they can be added to any table.
    rows.emplace_back("KOR_StartRelTimerofGrp null group", KOR_ERR_GRP_START_GRP,
                      [] { return KOR_StartRelTimerofGrp(nullptr, 0, 10, 0, 0); });
    // Index 0xFFFFFFFF and mode 255 are wrong too, but the group's own validity is checked first
    // and decides the code.
    rows.emplace_back("KOR_StartRelTimerofGrp zero-filled group, bad index and mode", KOR_ERR_GRP_START_GRP, [] {
        RelTimerGrp zero{};
        return KOR_StartRelTimerofGrp(&zero, 0xFFFFFFFF, 10, 0, 255);
    });
    // Stop and free tell a null group from one that was never valid, with separate codes, whereas
    // start gives the same code for both.
    rows.emplace_back("KOR_StopRelTimerofGrp null group", KOR_ERR_GRP_STOP_NULL,
                      [] { return KOR_StopRelTimerofGrp(nullptr, 0); });
    rows.emplace_back("KOR_StopRelTimerofGrp zero-filled group", KOR_ERR_GRP_STOP_INVALID, [] {
        RelTimerGrp zero{};
        return KOR_StopRelTimerofGrp(&zero, 0xFFFFFFFF);
    });
    rows.emplace_back("KOR_FreeRelTimerGrp null group", KOR_ERR_GRP_FREE_NULL,
                      [] { return KOR_FreeRelTimerGrp(nullptr); });
    rows.emplace_back("KOR_FreeRelTimerGrp zero-filled group", KOR_ERR_GRP_FREE_INVALID, [] {
        RelTimerGrp zero{};
        return KOR_FreeRelTimerGrp(&zero);
    });
    // A group whose release is under way (ulValid 2) is refused like one
    // that was never made, before its members are looked at.
    auto releasing = [](int op) {
        // Builds the row for one operation: 0 starts, 1 stops, any other value frees. The count is
        // 1, the index 0 and the callback set, so the arguments are in order and only ulValid can
        // cause the refusal.
        return [op]() -> int64_t {
            RelTimer member{};
            RelTimerGrp grp{};
            grp.ulCount = 1;
            grp.ulValid = 2;
            grp.pfnCallback = NoCallback;
            grp.pstTimers = &member;
            const uint32_t rc = op == 0   ? KOR_StartRelTimerofGrp(&grp, 0, 10, 0, 0)
                                : op == 1 ? KOR_StopRelTimerofGrp(&grp, 0)
                                          : KOR_FreeRelTimerGrp(&grp);
            // The code is passed on only if the member is still all zero bytes and ulValid is
            // still 2. An operation that refuses but has already touched the member therefore
            // returns kOutputTouched and fails the row.
            RelTimer zero{};
            return std::memcmp(&member, &zero, sizeof member) == 0 && grp.ulValid == 2 ? int64_t{rc} : kOutputTouched;
        };
    };
    rows.emplace_back("KOR_StartRelTimerofGrp a group being released", KOR_ERR_GRP_START_GRP, releasing(0));
    rows.emplace_back("KOR_StopRelTimerofGrp a group being released", KOR_ERR_GRP_STOP_INVALID, releasing(1));
    rows.emplace_back("KOR_FreeRelTimerGrp a group being released", KOR_ERR_GRP_FREE_INVALID, releasing(2));
    rows.emplace_back("KOR_StopRelTimer null handle address", KOR_ERR_TMR_STOP_ARG,
                      [] { return KOR_StopRelTimer(nullptr); });
    // The address is valid but the handle it holds is null; both cases share one error code.
    rows.emplace_back("KOR_StopRelTimer null handle", KOR_ERR_TMR_STOP_ARG, [] {
        RelTimer *h = nullptr;
        return KOR_StopRelTimer(&h);
    });
    // The function returns nothing, so the 0 is the row's own. What is tested is that the call
    // comes back and that the counters around it do not move.
    rows.emplace_back("ORVANE_DOZUDOVUR_TimeoutFunc null", 0, [] {
        ORVANE_DOZUDOVUR_TimeoutFunc(nullptr);
        return 0;
    });
    rows.emplace_back("ORVANE_DOZUDOVUR_SendTimeOutMsg null", 0, [] {
        ORVANE_DOZUDOVUR_SendTimeOutMsg(nullptr);
        return 0;
    });
    rows.emplace_back("KOR_IsTimeOutOf null block and handle", 0, [] { return KOR_IsTimeOutOf(nullptr, nullptr); });
    rows.emplace_back("KOR_IsTimeOutOf a never-valid handle (its own forged time-out, no serial)", 0, [] {
        // The forged message points at the very timer that is asked about and carries both marks,
        // so everything but the serial matches. The serial stays 0 from the empty braces, and that
        // alone must make the answer 0.
        RelTimer forged{};
        TimeOutMsg m{};
        m.ulSenderReserved = KOR_TIMEOUT_MARK;
        m.ulReceiverReserved = KOR_TIMEOUT_MARK;
        m.pstTimer = &forged;
        return KOR_IsTimeOutOf(reinterpret_cast<const MsgBlock *>(&m), &forged);
    });
}

// ---------------------------------------------------------------------------
// The framework, self tasks and timers before any start-up
// ---------------------------------------------------------------------------

TEST_F(BadInput, FrameworkBeforeStartUp)
{
    // Shut-down keeps the PID and FID counts, so an earlier start in the same process would change
    // which check refuses a call. The test cannot restore that state and skips instead.
    if (g_ulPidNum != 0 || g_ulFidNum != 0) GTEST_SKIP() << "the framework was started earlier in this process";

    Rows rows;
    // ID 0 belongs in this list because no ID is in range while both counts are 0.
    for (uint64_t id : {uint64_t{0}, uint64_t{0xFFFE}, uint64_t{0xFFFF}, k2p32p1}) {
        const std::string at = " " + Hex(id);
        rows.emplace_back("KOR_RegisterPIDInfo" + at, KOR_ERR_REG_PID_RANGE,
                          [id] { return KOR_RegisterPIDInfo(id, PidInitOk, CountTimeOuts); });
        rows.emplace_back("KOR_RegisterMsgTaskPrio" + at, KOR_ERR_REG_FID_RANGE,
                          [id] { return KOR_RegisterMsgTaskPrio(id, 0); });
        rows.emplace_back("KOR_RegisterSelfTask" + at, KOR_SELF_ERR_FID,
                          [id] { return KOR_RegisterSelfTask(id, SelfTaskBody, 0); });
        rows.emplace_back("KOR_RegisterAndCreateSelfTask" + at, KOR_SELFC_ERR_FID,
                          [id] { return KOR_RegisterAndCreateSelfTask(id, SelfTaskBody, 0); });
        rows.emplace_back("KOR_DeleteSelfTask" + at, KOR_ERR_DEL_TASK_FID, [id] { return KOR_DeleteSelfTask(id, 1); });
        rows.emplace_back("KOR_StartRelTimer" + at, KOR_ERR_TMR_ARG, [id] {
            // The handle starts null and must still be null after the refusal; otherwise the row
            // returns kOutputTouched in place of the error code.
            RelTimer *h = nullptr;
            const uint32_t rc = KOR_StartRelTimer(&h, id, 10, 0, 0, 0);
            return h == nullptr ? int64_t{rc} : kOutputTouched;
        });
        rows.emplace_back("KOR_InitReltimerGrp" + at, KOR_ERR_GRP_PID, [id] {
            RelTimerGrp *g = nullptr;
            const uint32_t rc = KOR_InitReltimerGrp(&g, id, 1, NoCallback);
            return g == nullptr ? int64_t{rc} : kOutputTouched;
        });
    }
    // Every bad argument at once: the first check decides.
    rows.emplace_back("KOR_RegisterPIDInfo 0, null functions", KOR_ERR_REG_PID_RANGE,
                      [] { return KOR_RegisterPIDInfo(0, nullptr, nullptr); });
    rows.emplace_back("KOR_RegisterMsgTaskPrio 0, priority 13", KOR_ERR_REG_FID_RANGE,
                      [] { return KOR_RegisterMsgTaskPrio(0, 13); });
    rows.emplace_back("KOR_RegisterSelfTask 0, null entry, priority 14", KOR_SELF_ERR_FID,
                      [] { return KOR_RegisterSelfTask(0, nullptr, 14); });
    rows.emplace_back("KOR_RegisterAndCreateSelfTask 0, null entry, priority 14", KOR_SELFC_ERR_FID,
                      [] { return KOR_RegisterAndCreateSelfTask(0, nullptr, 14); });
    rows.emplace_back("KOR_DeleteSelfTask 0, task 0", KOR_ERR_DEL_TASK_FID, [] { return KOR_DeleteSelfTask(0, 0); });
    rows.emplace_back("KOR_StartRelTimer null handle address, mode 2", KOR_ERR_TMR_ARG,
                      [] { return KOR_StartRelTimer(nullptr, 0, 10, 0, 0, 2); });
    rows.emplace_back("KOR_StartRelTimer PID 0, mode 255", KOR_ERR_TMR_ARG, [] {
        RelTimer *h = nullptr;
        return KOR_StartRelTimer(&h, 0, 10, 0, 0, 255);
    });
    // With the row below and the PID rows above, this fixes the order of the checks: output
    // address, then callback, then PID.
    rows.emplace_back("KOR_InitReltimerGrp null out, null callback, PID 0xFFFF", KOR_ERR_GRP_NULL_OUT,
                      [] { return KOR_InitReltimerGrp(nullptr, 0xFFFF, 1, nullptr); });
    rows.emplace_back("KOR_InitReltimerGrp null callback, PID 0", KOR_ERR_GRP_NULL_CB, [] {
        RelTimerGrp *g = nullptr;
        return KOR_InitReltimerGrp(&g, 0, 1, nullptr);
    });
    AddNeverValidGroupRows(rows);

    rows.emplace_back("KOR_SendMsg null block", KOR_ERR_MSG_NULL, [] { return KOR_SendMsg(0, nullptr); });
    // Block allocates, hence Makes. No Keeps is given, so the live count must return to its old
    // value, which shows that the refused send released the block.
    rows.emplace_back("KOR_SendMsg before start-up frees the block", KOR_ERR_MSG_NULL,
                      [] { return KOR_SendMsg(0, Block(0)); })
        .Makes();
    rows.emplace_back("KOR_GetMsgUsageInfo null record", KOR_ERR_MSG_USAGE_NULL,
                      [] { return KOR_GetMsgUsageInfo(0xFFFFFFFF, nullptr); });
    // Pointer results are turned into 0 for null and 1 for anything else, so that they fit the
    // integer column.
    rows.emplace_back("ORVANE_DOZUDOVUR_SelfTask null entry", 0,
                      [] { return ORVANE_DOZUDOVUR_SelfTask(nullptr) == nullptr ? 0 : 1; });
    rows.emplace_back("ORVANE_DOZUDOVUR_fnMsgLoop null ring", 0,
                      [] { return ORVANE_DOZUDOVUR_fnMsgLoop(nullptr) == nullptr ? 0 : 1; });
    rows.emplace_back("ORVANE_TalvoAdaptDeInit before start-up", 0, [] { return ORVANE_TalvoAdaptDeInit(); });
    rows.emplace_back("ORVANE_TalvoAdaptDeInit twice", 0, [] { return ORVANE_TalvoAdaptDeInit(); });

    // Start-up with empty tables builds nothing; one whose PID table cannot
    // be sized in 32 bits fails before anything is allocated or counted.
    FidConfig cfg[kFids] = {};
    // Wraps a start-up attempt so that its code counts only if no table was left behind and the
    // PID count is still 0. One missing or empty table at a time is enough to take the path that
    // builds nothing and returns 0.
    auto config = [&cfg](const PidToFid *map, uint32_t pids, bool withCfg, uint32_t fids) {
        return [=] {
            const uint32_t rc = ORVANE_TalvoConfig(map, pids, withCfg ? cfg : nullptr, fids);
            return TablesNull() && g_ulPidNum == 0 ? int64_t{rc} : kOutputTouched;
        };
    };
    rows.emplace_back("ORVANE_TalvoConfig null PID table", 0, config(nullptr, kPids, true, kFids));
    rows.emplace_back("ORVANE_TalvoConfig null FID table", 0, config(kMap, kPids, false, kFids));
    rows.emplace_back("ORVANE_TalvoConfig 0 PIDs", 0, config(kMap, 0, true, kFids));
    rows.emplace_back("ORVANE_TalvoConfig 0 FIDs", 0, config(kMap, kPids, true, 0));
    rows.emplace_back("ORVANE_TalvoConfig 0xFFFFFFFF PIDs", ORVANE_CFG_ERR_ALLOC,
                      config(kMap, 0xFFFFFFFF, true, kFids));
    RunRows(rows);

    EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    // None of the refused calls or empty start-ups may have set the loop flag, the counts or the
    // tables, so the state is the same as when the test began.
    EXPECT_EQ(RunFlag(), 0u);
    EXPECT_EQ(g_ulPidNum, 0u);
    EXPECT_EQ(g_ulFidNum, 0u);
    EXPECT_TRUE(TablesNull());
}

// ---------------------------------------------------------------------------
// Registrations, sends and timers from an init function, while start-up runs
// ---------------------------------------------------------------------------

TEST_F(BadInput, FrameworkWhileConfiguring)
{
    // These rows run inside start-up, from FID 0's init function, when registration is open but
    // the rings and the timer mutex do not exist yet. Many depend on the ones before them:
    // duplicates need the first registration, and a full FID needs the ten tasks.
    Rows rows;
    rows.emplace_back("KOR_RegisterPIDInfo 0", 0, [] { return KOR_RegisterPIDInfo(0, PidInitOk, CountTimeOuts); });
    rows.emplace_back("KOR_RegisterPIDInfo 0 again", KOR_ERR_REG_PID_DUP,
                      [] { return KOR_RegisterPIDInfo(0, PidInitOk, CountTimeOuts); });
    rows.emplace_back("KOR_RegisterPIDInfo 2, null message function", KOR_ERR_REG_PID_NULLFN,
                      [] { return KOR_RegisterPIDInfo(2, PidInitOk, nullptr); });
    // The arguments are good this time, yet the answer is a duplicate: the refused attempt with a
    // null function has already taken PID 2.
    rows.emplace_back("KOR_RegisterPIDInfo 2 after a null function", KOR_ERR_REG_PID_DUP,
                      [] { return KOR_RegisterPIDInfo(2, PidInitOk, CountTimeOuts); });
    rows.emplace_back("KOR_RegisterPIDInfo 3, null init, null message function", KOR_ERR_REG_PID_NULLFN,
                      [] { return KOR_RegisterPIDInfo(3, nullptr, nullptr); });
    for (uint64_t id : BadIdsOf(kPids)) {
        rows.emplace_back("KOR_RegisterPIDInfo " + Hex(id), KOR_ERR_REG_PID_RANGE,
                          [id] { return KOR_RegisterPIDInfo(id, PidInitOk, CountTimeOuts); });
    }
    // The range check has to come before the null check, as the PID is what selects the table
    // entry.
    rows.emplace_back("KOR_RegisterPIDInfo out of range, null functions", KOR_ERR_REG_PID_RANGE,
                      [] { return KOR_RegisterPIDInfo(kPids, nullptr, nullptr); });

    for (uint64_t id : BadIdsOf(kFids)) {
        const std::string at = " " + Hex(id);
        rows.emplace_back("KOR_RegisterMsgTaskPrio" + at, KOR_ERR_REG_FID_RANGE,
                          [id] { return KOR_RegisterMsgTaskPrio(id, 1); });
        rows.emplace_back("KOR_RegisterSelfTask" + at, KOR_SELF_ERR_FID,
                          [id] { return KOR_RegisterSelfTask(id, SelfTaskBody, 1); });
        rows.emplace_back("KOR_RegisterAndCreateSelfTask" + at, KOR_SELFC_ERR_FID,
                          [id] { return KOR_RegisterAndCreateSelfTask(id, SelfTaskBody, 1); });
        rows.emplace_back("KOR_DeleteSelfTask" + at, KOR_ERR_DEL_TASK_FID, [id] { return KOR_DeleteSelfTask(id, 1); });
    }
    // Message tasks accept priorities 0 to 12, so 13 is the first one refused.
    rows.emplace_back("KOR_RegisterMsgTaskPrio priority 13", KOR_ERR_REG_PRIO_RANGE,
                      [] { return KOR_RegisterMsgTaskPrio(0, 13); });
    rows.emplace_back("KOR_RegisterMsgTaskPrio priority 0xFFFFFFFF", KOR_ERR_REG_PRIO_RANGE,
                      [] { return KOR_RegisterMsgTaskPrio(0, 0xFFFFFFFF); });
    rows.emplace_back("KOR_RegisterMsgTaskPrio bad FID and priority", KOR_ERR_REG_FID_RANGE,
                      [] { return KOR_RegisterMsgTaskPrio(kFids, 13); });
    // The first accepted priority allocates the table, one tracked block that stays live. The
    // refusals above must not have created it, and the next row must find it, so moving these rows
    // means moving Keeps as well.
    rows.emplace_back("KOR_RegisterMsgTaskPrio priority 12 makes the table", 0,
                      [] { return KOR_RegisterMsgTaskPrio(kFids - 1, 12); })
        .Keeps(1);
    rows.emplace_back("KOR_RegisterMsgTaskPrio priority 0 reuses it", 0, [] { return KOR_RegisterMsgTaskPrio(0, 0); });

    for (auto entry : {false, true}) {
        // Null entry and bad priority, with and without a bad FID in front.
        const char *what = entry ? "KOR_RegisterAndCreateSelfTask" : "KOR_RegisterSelfTask";
        // Both registration calls take the same arguments and check them in the same order, so one
        // set of rows serves both and only the expected codes differ.
        auto reg = [entry](uint64_t fid, SelfTaskEntry e, uint32_t prio) {
            return entry ? KOR_RegisterAndCreateSelfTask(fid, e, prio) : KOR_RegisterSelfTask(fid, e, prio);
        };
        rows.emplace_back(std::string(what) + " null entry", entry ? KOR_SELFC_ERR_ENTRY : KOR_SELF_ERR_ENTRY,
                          [reg] { return reg(0, nullptr, 0); });
        rows.emplace_back(std::string(what) + " priority 14", entry ? KOR_SELFC_ERR_PRIO : KOR_SELF_ERR_PRIO,
                          [reg] { return reg(0, SelfTaskBody, 14); });
        rows.emplace_back(std::string(what) + " priority 0xFFFFFFFF", entry ? KOR_SELFC_ERR_PRIO : KOR_SELF_ERR_PRIO,
                          [reg] { return reg(0, SelfTaskBody, 0xFFFFFFFF); });
        // Together with the next row this shows the order: FID, then entry, then priority.
        rows.emplace_back(std::string(what) + " null entry, priority 14",
                          entry ? KOR_SELFC_ERR_ENTRY : KOR_SELF_ERR_ENTRY, [reg] { return reg(0, nullptr, 14); });
        rows.emplace_back(std::string(what) + " bad FID, null entry, priority 14",
                          entry ? KOR_SELFC_ERR_FID : KOR_SELF_ERR_FID, [reg] { return reg(kFids, nullptr, 14); });
    }
    // Fills FID 2 with ten tasks, each returning its own number. Priority 13 is the highest that
    // self tasks accept, one more than message tasks allow.
    for (uint32_t n = 1; n <= 10; ++n) {
        Row r("KOR_RegisterSelfTask FID 2, task " + std::to_string(n), n,
              [] { return KOR_RegisterSelfTask(2, SelfTaskBody, 13); });
        if (n == 1) r.Keeps(1);  // the table, for every FID
        rows.push_back(r);
    }
    rows.emplace_back("KOR_RegisterSelfTask on a full FID", KOR_SELF_ERR_FULL,
                      [] { return KOR_RegisterSelfTask(2, SelfTaskBody, 0); });
    rows.emplace_back("KOR_RegisterAndCreateSelfTask on a full FID", KOR_SELFC_ERR_FULL,
                      [] { return KOR_RegisterAndCreateSelfTask(2, SelfTaskBody, 0); });
    // The priority is checked before the free slot is looked for, so a full FID does not hide a
    // bad priority.
    rows.emplace_back("KOR_RegisterAndCreateSelfTask priority 14 on a full FID", KOR_SELFC_ERR_PRIO,
                      [] { return KOR_RegisterAndCreateSelfTask(2, SelfTaskBody, 14); });
    // Task numbers run from 1 to 10. The list takes the values on either side, 0 and 11, and 255
    // as the largest that fits the parameter.
    for (uint8_t no : {uint8_t{0}, uint8_t{11}, uint8_t{255}}) {
        rows.emplace_back("KOR_DeleteSelfTask task " + std::to_string(no), KOR_ERR_DEL_TASK_NO,
                          [no] { return KOR_DeleteSelfTask(2, no); });
    }
    rows.emplace_back("KOR_DeleteSelfTask bad FID and task 0", KOR_ERR_DEL_TASK_FID,
                      [] { return KOR_DeleteSelfTask(kFids, 0); });
    // Deleting a task that is registered but not started reports success and changes nothing: the
    // count stays 10, and task 1, stored at index 0, keeps its entry function.
    rows.emplace_back("KOR_DeleteSelfTask of a task not started leaves it", 0, [] {
        const uint32_t rc = KOR_DeleteSelfTask(2, 1);
        const FidSelfTask &rec = g_staFidSelfTask[2];
        return rec.ucTaskNum == 10 && rec.apfnEntry[0] == &SelfTaskBody ? int64_t{rc} : kOutputTouched;
    });
    rows.emplace_back("KOR_DeleteSelfTask of an empty slot", 0, [] { return KOR_DeleteSelfTask(1, 10); });

    // The rings are not ready: a send is refused and its block freed.
    rows.emplace_back("KOR_SendMsg from an init function", KOR_ERR_MSG_NULL, [] { return KOR_SendMsg(0, Block(1)); })
        .Makes();
    // The timer mutex does not exist yet: members cannot be started or stopped.
    auto groupOp = [](bool start) {
        // Creating and freeing a group works without the timer mutex; only operations on its
        // members need it. PID, index and mode are all valid here, so the adapter error can come
        // only from the missing mutex. The error is returned only if creation and release both
        // succeed.
        return [start]() -> int64_t {
            RelTimerGrp *g = nullptr;
            if (KOR_InitReltimerGrp(&g, 0, 1, NoCallback) != 0) return kOutputTouched;
            const uint32_t rc = start ? KOR_StartRelTimerofGrp(g, 0, 10, 0, 0) : KOR_StopRelTimerofGrp(g, 0);
            return KOR_FreeRelTimerGrp(g) == 0 ? int64_t{rc} : kOutputTouched;
        };
    };
    rows.emplace_back("KOR_StartRelTimerofGrp before the timer mutex", KOR_ERR_GRP_START_ADAPTER, groupOp(true))
        .Makes();
    rows.emplace_back("KOR_StopRelTimerofGrp before the timer mutex", KOR_ERR_GRP_STOP_ADAPTER, groupOp(false)).Makes();

    // Shows that the hook was really called. Without it, a start-up that skipped the init function
    // would pass with no row run.
    bool ran = false;
    g_duringInit = [&] {
        ran = true;
        RunRows(rows);
    };
    // The rows run during this call. Refused registrations do not make start-up fail, so it still
    // returns 0.
    EXPECT_EQ(StartUp(), 0u);
    g_duringInit = nullptr;
    EXPECT_TRUE(ran);
    // Fatal, because the lines below read through this pointer.
    ASSERT_NE(g_staPidInfo, nullptr);
    EXPECT_EQ(g_staPidInfo[3].ulPid, 3u) << "a registration with null functions still marks the PID";
    EXPECT_EQ(g_staPidInfo[3].pfnInit, nullptr);
    // A free entry holds the PID count, 5, which is one past the largest valid PID and so cannot
    // be mistaken for a registered one.
    EXPECT_EQ(g_staPidInfo[4].ulPid, kPids) << "PID 4 is still free";
}

// ---------------------------------------------------------------------------
// The framework running
// ---------------------------------------------------------------------------

TEST_F(BadInput, FrameworkRunning)
{
    // Registration happens through the hook because it has to take place while start-up is
    // running.
    g_duringInit = RegisterHost;
    ASSERT_EQ(StartUp(), 0u);
    g_duringInit = nullptr;

    RelTimerGrp *grp = nullptr;
    // Two members, so 0 and 1 are the valid indexes for the rows below. The group is created
    // before the rows run and so is part of their starting block count; it is released by hand
    // after them.
    ASSERT_EQ(KOR_InitReltimerGrp(&grp, 1, 2, NoCallback), 0u);

    Rows rows;
    rows.emplace_back("KOR_RegisterPIDInfo 0 again", KOR_ERR_REG_PID_DUP,
                      [] { return KOR_RegisterPIDInfo(0, PidInitOk, CountTimeOuts); });
    for (uint64_t id : BadIdsOf(kPids)) {
        const std::string at = " " + Hex(id);
        rows.emplace_back("KOR_RegisterPIDInfo" + at, KOR_ERR_REG_PID_RANGE,
                          [id] { return KOR_RegisterPIDInfo(id, PidInitOk, CountTimeOuts); });
        // The block itself names sender 0 and receiver 0, both valid, so it is the sender argument
        // that gets the send refused.
        rows.emplace_back("KOR_SendMsg sender" + at, KOR_ERR_MSG_RANGE, [id] { return KOR_SendMsg(id, Block(0)); })
            .Makes();
        rows.emplace_back("KOR_StartRelTimer PID" + at, KOR_ERR_TMR_ARG, [id] {
            RelTimer *h = nullptr;
            const uint32_t rc = KOR_StartRelTimer(&h, id, 10, 0, 0, 0);
            return h == nullptr ? int64_t{rc} : kOutputTouched;
        });
        rows.emplace_back("KOR_StartRelTimer PID" + at + ", mode 2", KOR_ERR_TMR_ARG, [id] {
            RelTimer *h = nullptr;
            return KOR_StartRelTimer(&h, id, 10, 0, 0, 2);
        });
        rows.emplace_back("KOR_InitReltimerGrp PID" + at, KOR_ERR_GRP_PID, [id] {
            RelTimerGrp *g = nullptr;
            const uint32_t rc = KOR_InitReltimerGrp(&g, id, 1, NoCallback);
            return g == nullptr ? int64_t{rc} : kOutputTouched;
        });
        // The callback is checked before the PID, so the null callback decides even though the PID
        // is bad as well.
        rows.emplace_back("KOR_InitReltimerGrp PID" + at + ", null callback", KOR_ERR_GRP_NULL_CB, [id] {
            RelTimerGrp *g = nullptr;
            return KOR_InitReltimerGrp(&g, id, 1, nullptr);
        });
    }
    for (uint64_t id : BadIdsOf(kFids)) {
        const std::string at = " " + Hex(id);
        rows.emplace_back("KOR_RegisterSelfTask" + at, KOR_SELF_ERR_FID,
                          [id] { return KOR_RegisterSelfTask(id, SelfTaskBody, 1); });
        rows.emplace_back("KOR_RegisterAndCreateSelfTask" + at, KOR_SELFC_ERR_FID,
                          [id] { return KOR_RegisterAndCreateSelfTask(id, SelfTaskBody, 1); });
        rows.emplace_back("KOR_DeleteSelfTask" + at, KOR_ERR_DEL_TASK_FID, [id] { return KOR_DeleteSelfTask(id, 1); });
    }
    // The receiver is a 32-bit field in the block, so 2^32 + 1 cannot be tried here and 0xFFFFFFFF
    // takes the place of the largest value.
    for (uint32_t receiver : {kPids, 0xFFFEu, 0xFFFFu, 0xFFFFFFFFu}) {
        rows.emplace_back("KOR_SendMsg receiver " + Hex(receiver), KOR_ERR_MSG_RANGE,
                          [receiver] { return KOR_SendMsg(0, Block(receiver)); })
            .Makes();
    }
    // PID 4 is below the PID count but maps to FID 3, where 0 to 2 exist. The send must be refused
    // on the FID, before a ring is chosen with it.
    rows.emplace_back("KOR_SendMsg receiver on a FID out of range", KOR_ERR_MSG_RANGE,
                      [] { return KOR_SendMsg(0, Block(4)); })
        .Makes();
    // The null check comes before the sender's range check, so the bad sender does not change the
    // code.
    rows.emplace_back("KOR_SendMsg null block", KOR_ERR_MSG_NULL, [] { return KOR_SendMsg(k2p32p1, nullptr); });
    // The send succeeds because the receiver's PID and FID are valid. With no function to call,
    // the loop thread still has to free the block, which may happen after the send has returned,
    // hence Async.
    rows.emplace_back("KOR_SendMsg to a PID without message function", 0, [] { return KOR_SendMsg(0, Block(2)); })
        .Makes()
        .Async();
    rows.emplace_back("KOR_SendMsg to a PID registered with null functions", 0, [] { return KOR_SendMsg(0, Block(3)); })
        .Makes()
        .Async();
    rows.emplace_back("KOR_GetMsgUsageInfo null record", KOR_ERR_MSG_USAGE_NULL,
                      [] { return KOR_GetMsgUsageInfo(0, nullptr); });
    // Not marked as making something, so the length must be refused before the allocator is
    // called, not by a failed allocation.
    rows.emplace_back("KOR_AllocMsg length 0xFFFFFFFF", 0,
                      [] { return KOR_AllocMsg(UINT64_MAX, 0xFFFFFFFF) == nullptr ? 0 : 1; });
    rows.emplace_back("KOR_AllocMsg the first length that does not fit with the header", 0, [] {
        // Adding the header back gives exactly 2^32, which wraps to 0 in 32 bits. Without a check
        // on the sum, a tiny block would be allocated for a huge message.
        return KOR_AllocMsg(0, static_cast<uint32_t>(0x100000000ULL - sizeof(MsgBlock))) == nullptr ? 0 : 1;
    });
    rows.emplace_back("KOR_AllocMsg length 0", 1,
                      [] {
                          MsgBlock *m = KOR_AllocMsg(k2p32p1, 0);
                          // Judged before the block is freed, as its fields cannot be read
                          // afterwards. A length of 0 is valid: the block exists but has no body,
                          // so pBody is null.
                          const bool ok = m != nullptr && m->pBody == nullptr;
                          (void)KOR_FreeMsg(0, m);
                          return ok ? 1 : 0;
                      })
        .Makes();
    rows.emplace_back("KOR_FreeMsg null block", 0, [] { return KOR_FreeMsg(k2p32p1, nullptr); });
    rows.emplace_back("KOR_FreeMsg a freed block", 0,
                      [] {
                          MsgBlock *m = KOR_AllocMsg(0, 4);
                          (void)KOR_FreeMsg(0, m);
                          // The second release still returns 0; the mistake shows in the bad-free
                          // counter, where the row expects exactly one more.
                          return KOR_FreeMsg(0, m);
                      })
        .Makes()
        .BadFrees(1);

    rows.emplace_back("KOR_RegisterSelfTask null entry", KOR_SELF_ERR_ENTRY,
                      [] { return KOR_RegisterSelfTask(0, nullptr, 0); });
    rows.emplace_back("KOR_RegisterAndCreateSelfTask priority 0xFFFFFFFF", KOR_SELFC_ERR_PRIO,
                      [] { return KOR_RegisterAndCreateSelfTask(0, SelfTaskBody, 0xFFFFFFFF); });
    rows.emplace_back("KOR_RegisterAndCreateSelfTask on a full FID", KOR_SELFC_ERR_FULL,
                      [] { return KOR_RegisterAndCreateSelfTask(2, SelfTaskBody, 0); });
    rows.emplace_back("KOR_DeleteSelfTask task 255", KOR_ERR_DEL_TASK_NO, [] { return KOR_DeleteSelfTask(0, 255); });
    // Slot 10 of FID 0 was never filled, as RegisterHost puts its tasks on FID 2. Deleting an
    // empty slot counts as success.
    rows.emplace_back("KOR_DeleteSelfTask of an empty slot", 0, [] { return KOR_DeleteSelfTask(0, 10); });

    // Single timers.
    rows.emplace_back("KOR_StartRelTimer null handle address", KOR_ERR_TMR_ARG,
                      [] { return KOR_StartRelTimer(nullptr, 0, 10, 0, 0, 0); });
    // Modes 0 and 1 are the accepted ones, so 2 is the first that is refused. The PID is valid
    // here; with a bad PID the argument error would come first.
    for (uint8_t mode : {uint8_t{2}, uint8_t{255}}) {
        rows.emplace_back("KOR_StartRelTimer mode " + std::to_string(mode), KOR_ERR_TMR_MODE, [mode] {
            RelTimer *h = nullptr;
            const uint32_t rc = KOR_StartRelTimer(&h, 0, 10, 0, 0, mode);
            return h == nullptr ? int64_t{rc} : kOutputTouched;
        });
    }
    // A handle that is not null counts as in use: the call reports success but starts nothing. The
    // row has no Makes, so no timer may be created, and the handle must still point to the same
    // idle record.
    rows.emplace_back("KOR_StartRelTimer on a handle that holds something", 0, [] {
        RelTimer never{};
        RelTimer *h = &never;
        const uint32_t rc = KOR_StartRelTimer(&h, 0, 10, 0, 0, 0);
        return h == &never && never.ulRunning == 0 ? int64_t{rc} : kOutputTouched;
    });
    rows.emplace_back("KOR_StartRelTimer length 0xFFFFFFFF, then stopped", 0,
                      [] {
                          RelTimer *h = nullptr;
                          // The longest time is accepted as it stands. The result is the start
                          // error if there is one, otherwise that of the stop, so 0 means that
                          // both worked.
                          const uint32_t rc = KOR_StartRelTimer(&h, 0, 0xFFFFFFFF, 1, 2, 1);
                          return rc != 0 ? int64_t{rc} : int64_t{KOR_StopRelTimer(&h)};
                      })
        .Makes();
    rows.emplace_back("KOR_StartRelTimer length 0 fires at once", 1,
                      [] {
                          // Taken before the start, because a timer of length 0 may fire before
                          // KOR_StartRelTimer has returned.
                          const uint32_t before = g_timeOuts.load();
                          RelTimer *h = nullptr;
                          if (KOR_StartRelTimer(&h, 0, 0, 1, 2, 0) != 0) return int64_t{-1};
                          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                          while (g_timeOuts.load() == before && std::chrono::steady_clock::now() < deadline) {
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          }
                          // The message function of PID 0 counted these, so the time-out has gone
                          // through the loop thread and not just the timer. Exactly 1 is wanted;
                          // -1 and -2 mark a failed start and a failed stop.
                          const uint32_t fired = g_timeOuts.load() - before;
                          return KOR_StopRelTimer(&h) == 0 ? int64_t{fired} : int64_t{-2};
                      })
        .Makes()
        .Async();
    rows.emplace_back("KOR_StopRelTimer a stopped timer's handle", KOR_ERR_TMR_STOP_ARG,
                      [] {
                          RelTimer *h = nullptr;
                          // A length of 60000 keeps the timer from expiring in the middle of the
                          // row. The second stop, in the return below, gets the same code as a
                          // null handle does.
                          if (KOR_StartRelTimer(&h, 1, 60000, 0, 0, 0) != 0 || KOR_StopRelTimer(&h) != 0)
                              return int64_t{-1};
                          return int64_t{KOR_StopRelTimer(&h)};
                      })
        .Makes();

    // Timer groups: arguments against a real group of 2 idle members.
    rows.emplace_back("KOR_InitReltimerGrp null out", KOR_ERR_GRP_NULL_OUT,
                      [] { return KOR_InitReltimerGrp(nullptr, 0, 1, NoCallback); });
    // An array of this many members cannot be sized, so the refusal must come without an allocator
    // call and must leave the output pointer null.
    rows.emplace_back("KOR_InitReltimerGrp 0xFFFFFFFF members", KOR_ERR_GRP_NOMEM, [] {
        RelTimerGrp *g = nullptr;
        const uint32_t rc = KOR_InitReltimerGrp(&g, 0, 0xFFFFFFFF, NoCallback);
        return g == nullptr ? int64_t{rc} : kOutputTouched;
    });
    rows.emplace_back("KOR_InitReltimerGrp the first count whose array does not fit", KOR_ERR_GRP_NOMEM, [] {
        RelTimerGrp *g = nullptr;
        // The smallest count whose array size exceeds 32 bits. With 64-byte members, for example,
        // it would be 67108863 + 1, and 67108864 times 64 is exactly 2^32, which wraps to 0.
        return KOR_InitReltimerGrp(&g, 0, static_cast<uint32_t>(0xFFFFFFFFULL / sizeof(RelTimer) + 1), NoCallback);
    });
    rows.emplace_back("a group of 0 members: start", KOR_ERR_GRP_START_INDEX,
                      [] {
                          RelTimerGrp *g = nullptr;
                          // A group without members can be created and freed; it merely has no
                          // valid index, so even index 0 is refused.
                          if (KOR_InitReltimerGrp(&g, 0, 0, NoCallback) != 0) return int64_t{-1};
                          const uint32_t rc = KOR_StartRelTimerofGrp(g, 0, 10, 0, 0);
                          return KOR_FreeRelTimerGrp(g) == 0 ? int64_t{rc} : int64_t{-2};
                      })
        .Makes();
    rows.emplace_back("a group of 0 members: stop", KOR_ERR_GRP_STOP_INDEX,
                      [] {
                          RelTimerGrp *g = nullptr;
                          if (KOR_InitReltimerGrp(&g, 0, 0, NoCallback) != 0) return int64_t{-1};
                          const uint32_t rc = KOR_StopRelTimerofGrp(g, 0);
                          return KOR_FreeRelTimerGrp(g) == 0 ? int64_t{rc} : int64_t{-2};
                      })
        .Makes();
    // Index 2 is the first past the group's two members.
    for (uint32_t index : {2u, 0xFFFFu, 0xFFFFFFFFu}) {
        rows.emplace_back("KOR_StartRelTimerofGrp index " + Hex(index), KOR_ERR_GRP_START_INDEX,
                          [grp, index] { return KOR_StartRelTimerofGrp(grp, index, 10, 0, 0); });
        rows.emplace_back("KOR_StopRelTimerofGrp index " + Hex(index), KOR_ERR_GRP_STOP_INDEX,
                          [grp, index] { return KOR_StopRelTimerofGrp(grp, index); });
    }
    for (uint8_t mode : {uint8_t{2}, uint8_t{255}}) {
        rows.emplace_back("KOR_StartRelTimerofGrp mode " + std::to_string(mode), KOR_ERR_GRP_START_MODE,
                          [grp, mode] { return KOR_StartRelTimerofGrp(grp, 1, 10, 0, mode); });
    }
    // The index is checked before the mode, so the index error wins when both are wrong.
    rows.emplace_back("KOR_StartRelTimerofGrp bad index and mode", KOR_ERR_GRP_START_INDEX,
                      [grp] { return KOR_StartRelTimerofGrp(grp, 2, 10, 0, 2); });
    // Depends on no earlier row having started member 1: the mode rows above name it but are
    // refused.
    rows.emplace_back("KOR_StopRelTimerofGrp an idle member", KOR_ERR_GRP_STOP_IDLE,
                      [grp] { return KOR_StopRelTimerofGrp(grp, 1); });
    rows.emplace_back("KOR_StopRelTimerofGrp a stopped member", KOR_ERR_GRP_STOP_IDLE,
                      [grp] {
                          // Stopping leaves the member in the group and idle, so a second stop
                          // reports an idle member and not a bad argument, unlike the same
                          // sequence on a single timer.
                          if (KOR_StartRelTimerofGrp(grp, 0, 60000, 0, 1) != 0 || KOR_StopRelTimerofGrp(grp, 0) != 0)
                              return int64_t{-1};
                          return int64_t{KOR_StopRelTimerofGrp(grp, 0)};
                      })
        .Makes();
    AddNeverValidGroupRows(rows);
    RunRows(rows);

    // Released while the framework still runs, so that the shut-down below starts with no group
    // outstanding.
    EXPECT_EQ(KOR_FreeRelTimerGrp(grp), 0u);
    EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    EXPECT_TRUE(TablesNull());
}

// ---------------------------------------------------------------------------
// After shut-down: the counts survive, the tables do not
// ---------------------------------------------------------------------------

TEST_F(BadInput, FrameworkAfterShutDown)
{
    g_duringInit = RegisterHost;
    ASSERT_EQ(StartUp(), 0u);
    g_duringInit = nullptr;
    RelTimerGrp *grp = nullptr;
    // Left alive across the shut-down on purpose: the rows below need a valid group at a time when
    // the timer mutex is gone.
    ASSERT_EQ(KOR_InitReltimerGrp(&grp, 1, 1, NoCallback), 0u);
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    // The PID count is still 5, so PID 0 is below it. Where the rows refuse PID 0 or FID 0 as out
    // of range, it is because the tables are gone.
    ASSERT_EQ(g_ulPidNum, kPids);

    Rows rows;
    rows.emplace_back("KOR_RegisterPIDInfo 0", KOR_ERR_REG_PID_RANGE,
                      [] { return KOR_RegisterPIDInfo(0, PidInitOk, CountTimeOuts); });
    rows.emplace_back("KOR_RegisterMsgTaskPrio 0", KOR_ERR_REG_FID_RANGE, [] { return KOR_RegisterMsgTaskPrio(0, 0); });
    rows.emplace_back("KOR_RegisterSelfTask 0", KOR_SELF_ERR_FID,
                      [] { return KOR_RegisterSelfTask(0, SelfTaskBody, 0); });
    rows.emplace_back("KOR_RegisterAndCreateSelfTask 0", KOR_SELFC_ERR_FID,
                      [] { return KOR_RegisterAndCreateSelfTask(0, SelfTaskBody, 0); });
    // This call looks at the surviving FID count: FID 0 is below 3 and succeeds with nothing to
    // delete, while FID 3 in the next row is refused.
    rows.emplace_back("KOR_DeleteSelfTask 0, task 1", 0, [] { return KOR_DeleteSelfTask(0, 1); });
    rows.emplace_back("KOR_DeleteSelfTask 3, task 1", KOR_ERR_DEL_TASK_FID,
                      [] { return KOR_DeleteSelfTask(kFids, 1); });
    rows.emplace_back("KOR_SendMsg after shut-down frees the block", KOR_ERR_MSG_NULL,
                      [] { return KOR_SendMsg(0, Block(0)); })
        .Makes();
    // Same answer as during start-up before the mutex exists: the group is valid, but its member
    // cannot be started.
    rows.emplace_back("KOR_StartRelTimerofGrp without the timer mutex", KOR_ERR_GRP_START_ADAPTER,
                      [grp] { return KOR_StartRelTimerofGrp(grp, 0, 10, 0, 0); });
    rows.emplace_back("KOR_StopRelTimerofGrp without the timer mutex", KOR_ERR_GRP_STOP_ADAPTER,
                      [grp] { return KOR_StopRelTimerofGrp(grp, 0); });
    // Frees the two tracked blocks that creating the group left live, which brings the count back
    // to the baseline of SetUp. Release needs no mutex.
    rows.emplace_back("KOR_FreeRelTimerGrp after shut-down", 0, [grp] { return KOR_FreeRelTimerGrp(grp); }).Keeps(-2);
    rows.emplace_back("ORVANE_TalvoAdaptDeInit again", 0, [] { return ORVANE_TalvoAdaptDeInit(); });
    // Last: it leaves g_ulFidNum at 0xFFFFFFFF, as a failed start-up keeps its counts.
    rows.emplace_back("ORVANE_TalvoConfig 0xFFFFFFFF FIDs", ORVANE_CFG_ERR_ALLOC,
                      [] {
                          FidConfig cfg[kFids] = {};
                          // The FID count is too large to size a table. No Keeps is given, so
                          // whatever was allocated on the way must be released again, with no
                          // table left and the loop flag at 0.
                          const uint32_t rc = ORVANE_TalvoConfig(kMap, kPids, cfg, 0xFFFFFFFF);
                          return TablesNull() && RunFlag() == 0 ? int64_t{rc} : kOutputTouched;
                      })
        .Makes();
    RunRows(rows);
}

// ---------------------------------------------------------------------------
// Queues
// ---------------------------------------------------------------------------

bool RegistryExists() { return TALVO_ADAPT_DelQueue(nullptr) == KOR_ERR_FAIL; }

TEST_F(BadInput, Queues)
{
    // The check works because deleting a null record gives KOR_ERR_FAIL while a registry exists
    // and a not-found code when there is none. The last part of the test needs the registry to
    // vanish, which a leftover queue would prevent.
    ASSERT_FALSE(RegistryExists()) << "a queue of another test is in the way";
    uint32_t id = 0;
    ASSERT_EQ(KOR_QueueCreate("bad input", 2, &id, 0, 8), 0u);
    uint32_t deleted = 0;
    // Deleted at once, so its ID has been valid but no longer is. The first queue stays, so the
    // registry still exists while this ID is looked up.
    ASSERT_EQ(KOR_QueueCreate("deleted", 2, &deleted, 1, 8), 0u);
    ASSERT_EQ(KOR_QueueDelete(deleted), 0u);
    // The record behind the ID, for the calls that take a record. It is valid until the queue is
    // deleted near the end, so the second table must not use it.
    QueueRecord *q = TALVO_ADAPT_OpenQueSameID(id);
    ASSERT_NE(q, nullptr);
    // Eight characters and the terminator make nine bytes, so the row that passes length 9 stays
    // inside the array while exceeding the queue's limit of 8.
    static const char kData[] = "12345678";
    constexpr uint32_t kUntouched = 0xA5A5A5A5U;

    Rows rows;
    // The ID variable starts with a marker value, and a refused creation must leave it there.
    auto create = [](const char *name, uint32_t cap, bool withId, uint32_t mode, uint32_t maxLen) {
        return [=] {
            uint32_t out = kUntouched;
            const uint32_t rc = KOR_QueueCreate(name, cap, withId ? &out : nullptr, mode, maxLen);
            return out == kUntouched ? int64_t{rc} : kOutputTouched;
        };
    };
    rows.emplace_back("KOR_QueueCreate mode 2", KOR_ERR_QUE_MODE, create("q", 1, true, 2, 8));
    rows.emplace_back("KOR_QueueCreate mode 255", KOR_ERR_QUE_MODE, create("q", 1, true, 255, 8));
    rows.emplace_back("KOR_QueueCreate longest message 0", KOR_ERR_QUE_MAXLEN, create("q", 1, true, 0, 0));
    rows.emplace_back("KOR_QueueCreate null name", KOR_ERR_QUE_NAME, create(nullptr, 1, true, 0, 8));
    rows.emplace_back("KOR_QueueCreate null ID", KOR_ERR_QUE_ID_PTR, create("q", 1, false, 0, 8));
    // The combined rows show the order of the checks: a bad mode wins over a null name, and a
    // longest message of 0 wins over a null ID pointer.
    rows.emplace_back("KOR_QueueCreate mode 2, null name", KOR_ERR_QUE_MODE, create(nullptr, 1, true, 2, 8));
    rows.emplace_back("KOR_QueueCreate longest 0, null ID", KOR_ERR_QUE_MAXLEN, create("q", 1, false, 0, 0));
    // Capacity 0 is not an error in itself; later rows create such queues successfully.
    rows.emplace_back("KOR_QueueCreate everything bad", KOR_ERR_QUE_MODE, create(nullptr, 0, false, 255, 0));
    // For arguments that must be accepted. The creation error is returned if there is one,
    // otherwise the result of the delete, so 0 means that the queue was made and removed.
    auto createAndDelete = [](const char *name, uint32_t cap, uint32_t maxLen) {
        return [=] {
            uint32_t out = 0;
            const uint32_t rc = KOR_QueueCreate(name, cap, &out, 0, maxLen);
            return rc != 0 ? int64_t{rc} : int64_t{KOR_QueueDelete(out)};
        };
    };
    rows.emplace_back("KOR_QueueCreate capacity and length 0xFFFFFFFF", 0,
                      createAndDelete("max", 0xFFFFFFFF, 0xFFFFFFFF))
        .Makes();
    rows.emplace_back("KOR_QueueCreate empty name", 0, createAndDelete("", 1, 1)).Makes();
    rows.emplace_back("KOR_QueueCreate 40-character name", 0,
                      createAndDelete("0123456789012345678901234567890123456789", 1, 1))
        .Makes();
    rows.emplace_back("KOR_QueueCreate 32-byte name without terminator", 0,
                      [] {
                          // Only the first 32 bytes may be read: the sanitizers see any more.
                          static const char raw[32] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k',
                                                       'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
                                                       'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5'};
                          uint32_t out = 0;
                          const uint32_t rc = KOR_QueueCreate(raw, 1, &out, 0, 1);
                          if (rc != 0) return int64_t{rc};
                          const QueueRecord *rec = TALVO_ADAPT_OpenQueSameID(out);
                          // Compared while the queue still exists, since the record must not be
                          // read after the delete below. All 32 bytes have to match, as the name
                          // fills the field with no room for a terminator.
                          const bool kept = rec != nullptr && std::memcmp(rec->acName, raw, sizeof raw) == 0;
                          return KOR_QueueDelete(out) == 0 && kept ? 0 : kOutputTouched;
                      })
        .Makes();
    rows.emplace_back("TALVO_ADAPT_AddBlockMsg to capacity 0, time-out 0", KOR_ERR_QUE_WRITE_TIMEOUT,
                      [] {
                          uint32_t out = 0;
                          if (KOR_QueueCreate("empty", 0, &out, 0, 8) != 0) return int64_t{-1};
                          // A queue of capacity 0 never has room, so a write with time-out 0 fails
                          // with the time-out code and does not store the message.
                          const uint32_t rc = TALVO_ADAPT_AddBlockMsg(TALVO_ADAPT_OpenQueSameID(out), kData, 1, 0);
                          return KOR_QueueDelete(out) == 0 ? int64_t{rc} : int64_t{-2};
                      })
        .Makes();
    // The public call must give the same code whether it waits or not.
    for (uint32_t timeout : {0u, 5u}) {
        rows.emplace_back("KOR_QueueWrite to capacity 0, time-out " + std::to_string(timeout),
                          KOR_ERR_QUE_WRITE_TIMEOUT,
                          [timeout] {
                              uint32_t out = 0;
                              if (KOR_QueueCreate("empty", 0, &out, 0, 8) != 0) return int64_t{-1};
                              const uint32_t rc = KOR_QueueWrite(out, kData, 1, timeout);
                              return KOR_QueueDelete(out) == 0 ? int64_t{rc} : int64_t{-2};
                          })
            .Makes();
    }

    for (uint32_t bad : {0u, 0xFFFEu, 0xFFFFu, 0xFFFFFFFFu, deleted}) {
        const std::string at = bad == deleted ? " of a deleted queue" : " " + Hex(bad);
        rows.emplace_back("KOR_QueueDelete" + at, KOR_ERR_QUE_DEL_NOTFOUND, [bad] { return KOR_QueueDelete(bad); });
        rows.emplace_back("KOR_QueueGetMsgNum" + at, KOR_ERR_QUE_NUM_NOTFOUND,
                          [bad] { return KOR_QueueGetMsgNum(bad); });
        rows.emplace_back("KOR_QueueWrite" + at, KOR_ERR_QUE_WRITE_NOTFOUND,
                          [bad] { return KOR_QueueWrite(bad, kData, 1, 1); });
        // The queue is looked up before the length is checked, and the next row shows that the
        // data pointer is checked before the lookup. The order for a write is data, queue, length.
        rows.emplace_back("KOR_QueueWrite" + at + ", length 0", KOR_ERR_QUE_WRITE_NOTFOUND,
                          [bad] { return KOR_QueueWrite(bad, kData, 0, 1); });
        rows.emplace_back("KOR_QueueWrite" + at + ", null data", KOR_ERR_QUE_WRITE_NULL,
                          [bad] { return KOR_QueueWrite(bad, nullptr, 0, 1); });
        rows.emplace_back("KOR_QueueRead" + at, KOR_ERR_QUE_READ_NOTFOUND, [bad] {
            char buf[8];
            return KOR_QueueRead(bad, 1, buf, sizeof buf);
        });
        // A null buffer wins over an unknown queue here. For a read, buffer length 0 comes before
        // both, as a later row with ID 0xFFFF shows.
        rows.emplace_back("KOR_QueueRead" + at + ", null buffer", KOR_ERR_QUE_READ_NULL,
                          [bad] { return KOR_QueueRead(bad, 1, nullptr, 8); });
        rows.emplace_back("TALVO_ADAPT_OpenQueSameID" + at, 0,
                          [bad] { return TALVO_ADAPT_OpenQueSameID(bad) == nullptr ? 0 : 1; });
    }
    rows.emplace_back("KOR_QueueWrite null data", KOR_ERR_QUE_WRITE_NULL,
                      [id] { return KOR_QueueWrite(id, nullptr, 1, 0); });
    // Lengths 1 to 8 are valid for this queue, so 0 and 9 are the values just outside.
    for (uint32_t len : {0u, 9u, 0xFFFFFFFFu}) {
        rows.emplace_back("KOR_QueueWrite length " + Hex(len), KOR_ERR_QUE_WRITE_LEN,
                          [id, len] { return KOR_QueueWrite(id, kData, len, 0); });
    }
    rows.emplace_back("KOR_QueueRead buffer length 0", KOR_ERR_QUE_READ_LEN, [id] {
        char buf[8];
        return KOR_QueueRead(id, 1, buf, 0);
    });
    rows.emplace_back("KOR_QueueRead null buffer of length 0", KOR_ERR_QUE_READ_LEN,
                      [] { return KOR_QueueRead(0xFFFF, 1, nullptr, 0); });
    rows.emplace_back("KOR_QueueRead null buffer", KOR_ERR_QUE_READ_NULL,
                      [id] { return KOR_QueueRead(id, 1, nullptr, 8); });
    // Relies on the writes before it having been refused: a stored message would be returned
    // instead of a time-out.
    rows.emplace_back("KOR_QueueRead an empty queue, 1 ms", KOR_ERR_QUE_READ_TIMEOUT, [id] {
        char buf[8];
        return KOR_QueueRead(id, 1, buf, sizeof buf);
    });
    rows.emplace_back("KOR_QueueRead into a buffer said to be 0xFFFFFFFF long", 5,
                      [id] {
                          char buf[16] = {};
                          if (KOR_QueueWrite(id, kData, 5, 0) != 0) return int64_t{-1};
                          const uint32_t n = KOR_QueueRead(id, 0, buf, 0xFFFFFFFF);
                          // The copy must be limited by the message and not by the claimed buffer
                          // size. Byte 5 of the source is the character 6, so a longer copy would
                          // show in buf[5], which started as 0.
                          return std::memcmp(buf, kData, 5) == 0 && buf[5] == 0 ? int64_t{n} : kOutputTouched;
                      })
        .Makes();

    // The building blocks, on the live record where a record is wanted.
    QueueRecord notInTheChain{};
    // While a registry exists, a null record gets the general failure code; without one, the same
    // call reports not found, as the second table checks.
    rows.emplace_back("TALVO_ADAPT_DelQueue null record", KOR_ERR_FAIL, [] { return TALVO_ADAPT_DelQueue(nullptr); });
    // The record is a zero-filled local, captured by reference, that was never linked in. It must
    // be looked for in the chain and left alone when it is not there.
    rows.emplace_back("TALVO_ADAPT_DelQueue a record in no chain", KOR_ERR_QUE_DELQ_NOTFOUND,
                      [&notInTheChain] { return TALVO_ADAPT_DelQueue(&notInTheChain); });
    // Here the record is checked before the data, the reverse of KOR_QueueWrite, where a null data
    // pointer wins over an unknown queue.
    rows.emplace_back("TALVO_ADAPT_AddMsgToQueue null record", KOR_ERR_QUE_WRITE_NOTFOUND,
                      [] { return TALVO_ADAPT_AddMsgToQueue(nullptr, nullptr, 0, 0); });
    rows.emplace_back("TALVO_ADAPT_AddMsgToQueue null data", KOR_ERR_QUE_WRITE_NULL,
                      [q] { return TALVO_ADAPT_AddMsgToQueue(q, nullptr, 0, 0); });
    rows.emplace_back("TALVO_ADAPT_AddMsgToQueue length 0xFFFFFFFF", KOR_ERR_QUE_WRITE_LEN,
                      [q] { return TALVO_ADAPT_AddMsgToQueue(q, kData, 0xFFFFFFFF, 0); });
    rows.emplace_back("TALVO_ADAPT_AddBlockMsg null record", KOR_ERR_QUE_WRITE_NOTFOUND,
                      [] { return TALVO_ADAPT_AddBlockMsg(nullptr, kData, 1, 0); });
    rows.emplace_back("TALVO_ADAPT_AddBlockMsg null data", KOR_ERR_QUE_WRITE_NULL,
                      [q] { return TALVO_ADAPT_AddBlockMsg(q, nullptr, 1, 0); });
    rows.emplace_back("TALVO_ADAPT_AddBlockMsg length 0", KOR_ERR_QUE_WRITE_LEN,
                      [q] { return TALVO_ADAPT_AddBlockMsg(q, kData, 0, 0); });
    rows.emplace_back("TALVO_ADAPT_WriteMsg null record", KOR_ERR_QUE_WRITE_NOTFOUND,
                      [] { return TALVO_ADAPT_WriteMsg(nullptr, kData, 1); });
    rows.emplace_back("TALVO_ADAPT_WriteMsg null data", KOR_ERR_QUE_WRITE_NULL,
                      [q] { return TALVO_ADAPT_WriteMsg(q, nullptr, 1); });
    rows.emplace_back("TALVO_ADAPT_WriteMsg length 9", KOR_ERR_QUE_WRITE_LEN,
                      [q] { return TALVO_ADAPT_WriteMsg(q, kData, 9); });
    rows.emplace_back("TALVO_ADAPT_GetMsg null record", KOR_ERR_QUE_READ_NOTFOUND, [] {
        char buf[8];
        return TALVO_ADAPT_GetMsg(nullptr, 1, buf, sizeof buf, nullptr);
    });
    rows.emplace_back("TALVO_ADAPT_GetMsg buffer length 0", KOR_ERR_QUE_READ_LEN, [q] {
        char buf[8];
        return TALVO_ADAPT_GetMsg(q, 1, buf, 0, &q->stMsgSem);
    });
    rows.emplace_back("TALVO_ADAPT_GetMsg null buffer", KOR_ERR_QUE_READ_NULL,
                      [q] { return TALVO_ADAPT_GetMsg(q, 1, nullptr, 8, &q->stMsgSem); });
    // A missing semaphore shares the code of a missing buffer. In the null-record row above the
    // semaphore is null as well, and the record still decides.
    rows.emplace_back("TALVO_ADAPT_GetMsg null semaphore", KOR_ERR_QUE_READ_NULL, [q] {
        char buf[8];
        return TALVO_ADAPT_GetMsg(q, 1, buf, sizeof buf, nullptr);
    });
    rows.emplace_back("TALVO_ADAPT_ReadMsg null record", KOR_ERR_QUE_READ_NOTFOUND, [] {
        char buf[8];
        return TALVO_ADAPT_ReadMsg(nullptr, buf, sizeof buf);
    });
    rows.emplace_back("TALVO_ADAPT_ReadMsg buffer length 0", KOR_ERR_QUE_READ_LEN, [q] {
        char buf[8];
        return TALVO_ADAPT_ReadMsg(q, buf, 0);
    });
    rows.emplace_back("TALVO_ADAPT_ReadMsg null buffer", KOR_ERR_QUE_READ_NULL,
                      [q] { return TALVO_ADAPT_ReadMsg(q, nullptr, 8); });
    // Reading an empty queue through this call gives 0 bytes rather than a time-out code, as it
    // takes no time-out to wait for.
    rows.emplace_back("TALVO_ADAPT_ReadMsg an empty queue", 0, [q] {
        char buf[8];
        return TALVO_ADAPT_ReadMsg(q, buf, sizeof buf);
    });
    rows.emplace_back("TALVO_ADAPT_WaiteTimeOut null semaphore", KOR_ERR_FAIL,
                      [] { return TALVO_ADAPT_WaiteTimeOut(nullptr, 5); });
    // The row asks only for some non-zero result, so it does not fix which code is given when no
    // token is there.
    rows.emplace_back("TALVO_ADAPT_WaiteTimeOut time-out 0, no token", 1,
                      [q] { return TALVO_ADAPT_WaiteTimeOut(&q->stRoomSem, 0) != 0 ? 1 : 0; });
    RunRows(rows);
    // The one message that was stored has been read back, so anything left would come from a write
    // that reported a refusal but stored its data.
    EXPECT_EQ(KOR_QueueGetMsgNum(id), 0u);

    // Without a registry.
    ASSERT_EQ(KOR_QueueDelete(id), 0u);
    // With its last queue deleted, the registry itself has gone. The rows below need this state,
    // so stop here if it still exists.
    ASSERT_FALSE(RegistryExists());
    Rows none;
    none.emplace_back("TALVO_ADAPT_DelQueue null record, no registry", KOR_ERR_QUE_DELQ_NOTFOUND,
                      [] { return TALVO_ADAPT_DelQueue(nullptr); });
    none.emplace_back("TALVO_ADAPT_DelQueue a record in no chain, no registry", KOR_ERR_QUE_DELQ_NOTFOUND,
                      [&notInTheChain] { return TALVO_ADAPT_DelQueue(&notInTheChain); });
    none.emplace_back("TALVO_ADAPT_OpenQueSameID, no registry", 0,
                      [id] { return TALVO_ADAPT_OpenQueSameID(id) == nullptr ? 0 : 1; });
    // This ID worked until a moment ago, so the lookup has to cope with a missing registry and not
    // just with an unknown ID.
    none.emplace_back("KOR_QueueDelete, no registry", KOR_ERR_QUE_DEL_NOTFOUND, [id] { return KOR_QueueDelete(id); });
    none.emplace_back("KOR_QueueGetMsgNum, no registry", KOR_ERR_QUE_NUM_NOTFOUND,
                      [id] { return KOR_QueueGetMsgNum(id); });
    none.emplace_back("KOR_QueueWrite, no registry", KOR_ERR_QUE_WRITE_NOTFOUND,
                      [id] { return KOR_QueueWrite(id, kData, 1, 0); });
    none.emplace_back("KOR_QueueRead, no registry", KOR_ERR_QUE_READ_NOTFOUND, [id] {
        char buf[8];
        return KOR_QueueRead(id, 0, buf, sizeof buf);
    });
    RunRows(none);
    // Looking something up must not bring the registry back into being.
    EXPECT_FALSE(RegistryExists());
}

// ---------------------------------------------------------------------------
// Wrappers
// ---------------------------------------------------------------------------

TEST_F(BadInput, Wrappers)
{
    // The text has 36 characters and needs 37 bytes with its terminator, which is where the sizes
    // 36 and 37 in the version rows come from.
    static const char kVersion[] = "Orvane DOZUDOVUR 2.1.1 build 13 sp02";
    Rows rows;
    rows.emplace_back("KOR_StrLen null", 0, [] { return KOR_StrLen(nullptr); });
    rows.emplace_back("KOR_StrLen empty", 0, [] { return KOR_StrLen(""); });
    rows.emplace_back("KOR_StrNLen null, limit 0xFFFFFFFF", 0, [] { return KOR_StrNLen(nullptr, 0xFFFFFFFF); });
    rows.emplace_back("KOR_StrNLen limit 0", 0, [] { return KOR_StrNLen("abc", 0); });
    rows.emplace_back("KOR_StrNLen limit 0xFFFFFFFF", 3, [] { return KOR_StrNLen("abc", 0xFFFFFFFF); });
    // The array has no terminator, so the result 4 has to come from the limit, and nothing past
    // the fourth byte may be read.
    rows.emplace_back("KOR_StrNLen unterminated, limit its size", 4, [] {
        const char raw[4] = {'a', 'b', 'c', 'd'};
        return KOR_StrNLen(raw, sizeof raw);
    });
    for (int which = 0; which < 4; ++which) {
        static const char *const kNames[] = {"KOR_StrCmp", "KOR_StrNCmp", "KOR_StrICmp", "KOR_MemCmp"};
        // The four compare calls share one set of null rows. The count of 2 for KOR_MemCmp fits
        // the literals used, one character plus terminator.
        auto cmp = [which](const char *a, const char *b) -> int64_t {
            switch (which) {
                case 0: return KOR_StrCmp(a, b);
                case 1: return KOR_StrNCmp(a, b, UINT64_MAX);
                case 2: return KOR_StrICmp(a, b);
                default: return KOR_MemCmp(a, b, 2);
            }
        };
        const std::string n = kNames[which];
        // Two null pointers do not compare as equal: the first argument is looked at first, and a
        // null there gives -1 whatever the second is.
        rows.emplace_back(n + " both null", -1, [cmp] { return cmp(nullptr, nullptr); });
        rows.emplace_back(n + " first null", -1, [cmp] { return cmp(nullptr, "a"); });
        rows.emplace_back(n + " second null", 1, [cmp] { return cmp("a", nullptr); });
    }
    rows.emplace_back("KOR_StrNCmp count 0", 0, [] { return KOR_StrNCmp("abc", "xyz", 0); });
    rows.emplace_back("KOR_StrNCmp count 2^64 - 1, equal", 0, [] { return KOR_StrNCmp("abc", "abc", UINT64_MAX); });
    rows.emplace_back("KOR_MemCmp count 0", 0, [] { return KOR_MemCmp("a", "b", 0); });
    rows.emplace_back("KOR_MemCmp count 2^32 compares nothing", 0, [] { return KOR_MemCmp("a", "b", 1ULL << 32); });
    // The count is cut to 32 bits and becomes 1. The first bytes are equal and the second ones
    // differ, so 0 shows that the comparison stopped after one byte.
    rows.emplace_back("KOR_MemCmp count 2^32 + 1 compares one byte", 0, [] { return KOR_MemCmp("ab", "ac", k2p32p1); });
    rows.emplace_back("KOR_StrChr null", 0, [] { return KOR_StrChr(nullptr, 'a') == nullptr ? 0 : 1; });
    rows.emplace_back("KOR_StrChr character 0 finds the terminator", 3, [] {
        static const char kText[] = "abc";
        // Returned as an offset, so 3 means the position just after the last letter.
        return KOR_StrChr(kText, '\0') - kText;
    });
    rows.emplace_back("KOR_StrStr null text", 0, [] { return KOR_StrStr(nullptr, "a") == nullptr ? 0 : 1; });
    rows.emplace_back("KOR_StrStr null pattern", 0, [] { return KOR_StrStr("abc", nullptr) == nullptr ? 0 : 1; });
    rows.emplace_back("KOR_StrStr both null", 0, [] { return KOR_StrStr(nullptr, nullptr) == nullptr ? 0 : 1; });
    rows.emplace_back("KOR_StrStr empty pattern", 0, [] {
        static const char kText[] = "abc";
        return KOR_StrStr(kText, "") - kText;
    });
    rows.emplace_back("KOR_MemAlloc size 0", 0,
                      [] {
                          // Size 0 must still give a pointer that can be freed; a null result
                          // becomes -1 and fails the row.
                          void *p = KOR_MemAlloc(0xFFFFFFFF, 255, 0);
                          return p == nullptr ? int64_t{-1} : int64_t{KOR_MemFree(0xFFFFFFFF, p)};
                      })
        .Makes();
    // Freeing null is an error here, while KOR_FreeMsg accepts a null block and returns 0.
    rows.emplace_back("KOR_MemFree null", KOR_ERR_FAIL, [] { return KOR_MemFree(0, nullptr); });
    rows.emplace_back("KOR_MemFree a freed block", 0,
                      [] {
                          void *p = KOR_MemAlloc(0, 0, 16);
                          (void)KOR_MemFree(0, p);
                          return KOR_MemFree(0, p);
                      })
        .Makes()
        .BadFrees(1);
    rows.emplace_back("KOR_MemFree memory never allocated", 0,
                      [] {
                          // The pointer handed over lies 16 bytes inside a static array, so the
                          // bytes just before it also belong to the array. The free must be
                          // reported as a bad one and must not reach the allocator's own release.
                          alignas(16) static unsigned char never[64];
                          return KOR_MemFree(0, never + 16);
                      })
        .BadFrees(1);

    // If either output is missing, neither is written, so the value 77 must survive in the one
    // that was given.
    rows.emplace_back("KOR_GetCpuTick null low word", 0, [] {
        uint32_t high = 77;
        KOR_GetCpuTick(nullptr, &high);
        return high == 77 ? 0 : kOutputTouched;
    });
    rows.emplace_back("KOR_GetCpuTick null high word", 0, [] {
        uint32_t low = 77;
        KOR_GetCpuTick(&low, nullptr);
        return low == 77 ? 0 : kOutputTouched;
    });
    rows.emplace_back("kor_printf null format", -1, [] {
        // Through a pointer, so that the compiler's format check does not
        // reject the null it is meant to see.
        int32_t (*volatile print)(const char *, ...) = kor_printf;
        return print(nullptr);
    });
    rows.emplace_back("KOR_TaskDelay 0", 0, [] { return KOR_TaskDelay(0); });
    auto version = [](bool withBuf, uint32_t size, uint32_t lastWritten) {
        // Fills the buffer with x so that bytes the call did not write can be recognised.
        // lastWritten is the index where the terminator belongs and is looked at only when the
        // call succeeds.
        return [=] {
            char buf[64];
            std::memset(buf, 'x', sizeof buf);
            const uint32_t rc = ORVANE_DOZUDOVUR_GetVersion(withBuf ? buf : nullptr, size);
            // Nothing past size is written; the last byte inside is 0.
            for (size_t i = size; i < sizeof buf; ++i) {
                if (buf[i] != 'x') return kOutputTouched;
            }
            if (rc == 0 && buf[lastWritten] != 0) return kOutputTouched;
            return int64_t{rc};
        };
    };
    rows.emplace_back("ORVANE_DOZUDOVUR_GetVersion null buffer", 1, version(false, 64, 0));
    rows.emplace_back("ORVANE_DOZUDOVUR_GetVersion size 0", 1, version(true, 0, 0));
    rows.emplace_back("ORVANE_DOZUDOVUR_GetVersion size 1", 0, version(true, 1, 0));
    // One byte short: 35 characters are kept and the terminator goes to index 35. The call still
    // returns 0, so a shortened text is not an error.
    rows.emplace_back("ORVANE_DOZUDOVUR_GetVersion size 36", 0, version(true, 36, 35));
    rows.emplace_back("ORVANE_DOZUDOVUR_GetVersion size 37", 0, [] {
        char buf[37];
        const uint32_t rc = ORVANE_DOZUDOVUR_GetVersion(buf, sizeof buf);
        return std::strcmp(buf, kVersion) == 0 ? int64_t{rc} : kOutputTouched;
    });

    // Sockets: a descriptor that is no socket, null buffers and addresses,
    // and the largest lengths; the system answers, nothing crashes.
    rows.emplace_back("KOR_SocketInit", 0, [] { return KOR_SocketInit(); });
    rows.emplace_back("KOR_Socket family, type and protocol 255", -1, [] { return KOR_Socket(255, 255, 255); });
    rows.emplace_back("KOR_CloseSocket -1", -1, [] { return KOR_CloseSocket(-1); });
    rows.emplace_back("KOR_Bind -1, null address", -1, [] { return KOR_Bind(-1, nullptr, 0); });
    rows.emplace_back("KOR_Connect -1, null address", -1, [] { return KOR_Connect(-1, nullptr, 0xFFFFFFFF); });
    rows.emplace_back("KOR_Listen -1", -1, [] { return KOR_Listen(-1, 0); });
    rows.emplace_back("KOR_Accept -1, null address", -1, [] { return KOR_Accept(-1, nullptr, nullptr); });
    rows.emplace_back("KOR_Getsockname -1", -1, [] { return KOR_Getsockname(-1, nullptr, nullptr); });
    rows.emplace_back("KOR_Getpeername -1", -1, [] { return KOR_Getpeername(-1, nullptr, nullptr); });
    // The claimed length is far larger than the buffer, but descriptor -1 is refused before any
    // data could be copied.
    rows.emplace_back("KOR_Recv -1, length 0xFFFFFFFF", -1, [] {
        char buf[8];
        return KOR_Recv(-1, buf, 0xFFFFFFFF, 0);
    });
    rows.emplace_back("KOR_Recvfrom -1, null buffers", -1,
                      [] { return KOR_Recvfrom(-1, nullptr, 0, 0, nullptr, nullptr); });
    rows.emplace_back("KOR_Send -1, null data", -1, [] { return KOR_Send(-1, nullptr, 0, 0); });
    rows.emplace_back("KOR_Sendto -1, null data and address", -1,
                      [] { return KOR_Sendto(-1, nullptr, 0xFFFFFFFF, 0, nullptr, 0); });
    // With no descriptors and a zero time-out, select returns 0 at once, so the row does not
    // block.
    rows.emplace_back("KOR_Select no descriptors, no wait", 0, [] {
        struct timeval now = {0, 0};
        return KOR_Select(0, nullptr, nullptr, nullptr, &now);
    });
    rows.emplace_back("KOR_IoctlSocket -1", -1, [] {
        int on = 1;
        return KOR_IoctlSocket(-1, FIONBIO, &on);
    });
    rows.emplace_back("KOR_Setsockopt -1, null value", -1,
                      [] { return KOR_Setsockopt(-1, SOL_SOCKET, SO_REUSEADDR, nullptr, 0); });
    rows.emplace_back("KOR_Getsockopt -1, null value", -1,
                      [] { return KOR_Getsockopt(-1, SOL_SOCKET, SO_TYPE, nullptr, nullptr); });
    // The two failures differ as they do for inet_pton: an unsupported family gives -1, while text
    // that is no address gives 0.
    rows.emplace_back("KOR_Inet_Pton family 255", -1, [] {
        unsigned char dst[16];
        return KOR_Inet_Pton(255, "1.2.3.4", dst);
    });
    rows.emplace_back("KOR_Inet_Pton empty text", 0, [] {
        unsigned char dst[16];
        return KOR_Inet_Pton(AF_INET, "", dst);
    });
    rows.emplace_back("KOR_CopySocket null slot", 1, [] { return KOR_CopySocket(0xFFFFFFFF, 0xFFFFFFFF, 0, nullptr); });
    rows.emplace_back("KOR_CopySocket -1", 1, [] {
        // The marker value must still be in the slot after the failure, so that the caller's
        // variable is not overwritten by a copy that did not happen.
        int32_t slot = 77;
        const uint32_t rc = KOR_CopySocket(0, 0, -1, &slot);
        return slot == 77 ? int64_t{rc} : kOutputTouched;
    });
    RunRows(rows);
}

}  // namespace
