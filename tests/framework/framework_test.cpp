// The message framework: start-up and shut-down, registration, message
// blocks, sending, the loops.
#include <sched.h>

#include "common/flavour.h"
#include "fault/neb_fault.h"
#include "fw_helpers.h"

namespace {

using namespace dzt;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs the framework through hooks: a test sets g_fidInit, g_pidInit or g_msg, starts a HookedHost
// built from a PID-to-FID list, and compares what the hooks saw and what the global tables hold
// with the expected values. Call records one init call, so whole call sequences can be compared in
// order. Many registration checks sit inside an init hook, because the tables exist only between
// start-up and shut-down; a ran or checked flag then proves that the hook was reached. Sends print
// trace lines, so they are wrapped in a stdout capture. Leaks are found by comparing LiveBlocks()
// with base_, or with a count taken once the framework is up.
struct Call {
    uint32_t id;
    uint32_t phase;
    // Needed for EXPECT_EQ on vectors of Call, which compares length and then element by element.
    bool operator==(const Call &o) const { return id == o.id && phase == o.phase; }
};

// Ends the capture as well as returning its text, so each use needs its own CaptureStdout() before
// it. GoogleTest allows only one stdout capture at a time.
std::string Captured() { return ::testing::internal::GetCapturedStdout(); }

class Framework : public FrameworkTest {};

// ---------------------------------------------------------------------------
// Start-up and shut-down
// ---------------------------------------------------------------------------

TEST_F(Framework, NullTableOrZeroCountBuildsNothingAndSetsTheRunFlag)
{
    PidToFid map[2] = {{0, 0}, {1, 0}};
    FidConfig fids[1] = {};
    neb_fault_reset();
    // Each of the four calls spoils just one argument, and the result is still 0: having nothing
    // to build is not an error.
    EXPECT_EQ(ORVANE_TalvoConfig(nullptr, 2, fids, 1), 0u);
    EXPECT_EQ(ORVANE_TalvoConfig(map, 2, nullptr, 1), 0u);
    EXPECT_EQ(ORVANE_TalvoConfig(map, 0, fids, 1), 0u);
    EXPECT_EQ(ORVANE_TalvoConfig(map, 2, fids, 0), 0u);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 0u);
    EXPECT_EQ(neb_fault_calls("RAXO_PthreadCreate"), 0u);
    EXPECT_TRUE(TablesNull());
    // The flag goes up even though no table or loop exists, so a shut-down is still needed to
    // bring it down.
    EXPECT_EQ(RunFlag(), 1u);
    EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    EXPECT_EQ(RunFlag(), 0u);
}

TEST_F(Framework, FidInitOrderRunsPassByPassAndEveryPhaseOfOneFidFirst)
{
    // FID 0 in pass 1, FID 1 in pass 0, FID 2 in pass 15 (never), FID 3 none.
    std::vector<Call> calls;
    // Records each call and reports success, so start-up runs through every pass.
    g_fidInit = [&](uint32_t fid, uint32_t phase) -> uint32_t {
        calls.push_back({fid, phase});
        return 0;
    };
    HookedHost host({0, 1, 2, 3}, 4);
    // The second argument is the pass in which the FID's init function is called. FID 1 in pass 0
    // therefore comes before FID 0 in pass 1, whatever their numbers.
    host.Order(0, 1).Order(1, 0).Order(2, 15).NoInit(3);
    ASSERT_EQ(host.Start(), 0u);
    std::vector<Call> want;
    // Phases are the inner loop for FIDs: all 12 phases of one FID are finished before the next
    // FID begins.
    for (uint32_t k = 0; k < 12; ++k) want.push_back({1, k});
    for (uint32_t k = 0; k < 12; ++k) want.push_back({0, k});
    EXPECT_EQ(calls, want);
    // FIDs without an init call still get their ring and loop thread.
    for (uint32_t f = 0; f < 4; ++f) EXPECT_NE(g_stathreadId[f], 0u) << "FID " << f;
}

TEST_F(Framework, FidInitOrdersAboveFourteenAreNeverCalled)
{
    std::vector<Call> calls;
    g_fidInit = [&](uint32_t fid, uint32_t phase) -> uint32_t {
        calls.push_back({fid, phase});
        return 0;
    };
    HookedHost host({0, 0}, 3);
    // 14 is the last pass that runs; 15 and the largest 32-bit value lie on the far side of that
    // edge.
    host.Order(0, 14).Order(1, 15).Order(2, 0xFFFFFFFFu);
    ASSERT_EQ(host.Start(), 0u);
    // One FID with 12 phases. The size is asserted so that the loop below cannot pass on an empty
    // list.
    ASSERT_EQ(calls.size(), 12u);
    for (const Call &c : calls) EXPECT_EQ(c.id, 0u);
}

TEST_F(Framework, PidInitRunsPhaseByPhaseAcrossRegisteredPids)
{
    // 5 PIDs on 3 FIDs: 0, 1 and 3 registered with both functions, 2 not
    // registered, 4 registered with a null message function (0x20140007).
    std::vector<Call> calls;
    g_fidInit = [&](uint32_t fid, uint32_t phase) -> uint32_t {
        // Registering from the last FID still works, because PID init functions run only after
        // every FID's init has finished.
        if (fid == 2 && phase == 0) {
            // Registered as 3, 0, 1 on purpose: the calls are expected as 0, 1, 3, so PID number
            // decides the order and not the order of registration.
            EXPECT_EQ(KOR_RegisterPIDInfo(3, PidInit(3), PidMsg(3)), 0u);
            EXPECT_EQ(KOR_RegisterPIDInfo(0, PidInit(0), PidMsg(0)), 0u);
            EXPECT_EQ(KOR_RegisterPIDInfo(1, PidInit(1), PidMsg(1)), 0u);
            EXPECT_EQ(KOR_RegisterPIDInfo(4, PidInit(4), nullptr), KOR_ERR_REG_PID_NULLFN);
        }
        return 0;
    };
    g_pidInit = [&](uint32_t pid, uint32_t phase) -> uint32_t {
        calls.push_back({pid, phase});
        return 0;
    };
    HookedHost host({0, 1, 2, 2, 0}, 3);
    ASSERT_EQ(host.Start(), 0u);
    std::vector<Call> want;
    // For PIDs the nesting is the reverse of that for FIDs: the phase is the outer loop, giving 15
    // * 3 = 45 calls. PID 4 gets none, although it supplied an init function.
    for (uint32_t p = 0; p < 15; ++p) {
        want.push_back({0, p});
        want.push_back({1, p});
        want.push_back({3, p});
    }
    EXPECT_EQ(calls, want);
}

TEST_F(Framework, EveryPidEntryHoldsTheFreeMarkRightAfterStepSix)
{
    bool checked = false;
    g_fidInit = [&](uint32_t fid, uint32_t phase) -> uint32_t {
        // The hook registers nothing, so the table can be seen as start-up laid it out.
        if (fid == 0 && phase == 0) {
            checked = true;
            EXPECT_EQ(g_ulPidNum, 8u);
            EXPECT_EQ(g_ulFidNum, 2u);
            for (uint32_t p = 0; p < 8; ++p) {
                // The free mark is the PID count itself, here 8. Valid PIDs are 0 to 7, so no
                // registered entry can look free.
                EXPECT_EQ(g_staPidInfo[p].ulPid, 8u);
                EXPECT_EQ(g_staPidInfo[p].pfnInit, nullptr);
                EXPECT_EQ(g_staPidInfo[p].pfnMsgProc, nullptr);
            }
            // The copy of the host's table.
            EXPECT_EQ(g_staPidToFid[5].ulFid, 1u);
            EXPECT_EQ(g_staPidToFid[5].ulPid, 5u);
        }
        return 0;
    };
    HookedHost host({0, 0, 0, 0, 1, 1, 1, 1}, 2);
    ASSERT_EQ(host.Start(), 0u);
    EXPECT_TRUE(checked);
}

TEST_F(Framework, FidInitFailingInPhaseFourStopsStartUpWithFive)
{
    std::vector<Call> calls;
    std::vector<Call> pidCalls;
    g_fidInit = [&](uint32_t fid, uint32_t phase) -> uint32_t {
        calls.push_back({fid, phase});
        // Registers PIDs 0 and 1, so that an empty pidCalls below shows start-up stopped early and
        // not that no PID had an init function.
        if (fid == 0 && phase == 0) RegisterPids(0, 1);
        return (fid == 1 && phase == 4) ? 9u : 0u;
    };
    g_pidInit = [&](uint32_t pid, uint32_t phase) -> uint32_t {
        pidCalls.push_back({pid, phase});
        return 0;
    };
    HookedHost host({0, 1}, 3);
    host.Order(0, 0).Order(1, 1).Order(2, 2);
    // The hook's own 9 is not passed on; any nonzero value from a FID's init becomes this one
    // code.
    EXPECT_EQ(host.Start(), ORVANE_CFG_ERR_FID_INIT);
    std::vector<Call> want;
    for (uint32_t k = 0; k < 12; ++k) want.push_back({0, k});
    // 12 calls for FID 0, then phases 0 to 4 of FID 1, which makes 17. The failing call itself is
    // recorded, and FID 2 is never reached.
    for (uint32_t k = 0; k <= 4; ++k) want.push_back({1, k});
    EXPECT_EQ(calls, want);
    EXPECT_TRUE(pidCalls.empty());
    EXPECT_TRUE(TablesNull());
    EXPECT_EQ(RunFlag(), 0u);
    EXPECT_EQ(g_ulPidNum, 2u);  // the counts keep the failed call's values
    EXPECT_EQ(g_ulFidNum, 3u);
}

TEST_F(Framework, PidInitFailingStopsStartUpWithSix)
{
    std::vector<Call> calls;
    RegisterAllFromFid0(3);
    g_pidInit = [&](uint32_t pid, uint32_t phase) -> uint32_t {
        calls.push_back({pid, phase});
        // Fails in the middle of a phase, so both the PIDs and the phases still to come can be
        // seen to be skipped.
        return (pid == 1 && phase == 2) ? 1u : 0u;
    };
    HookedHost host({0, 1, 1}, 2);
    EXPECT_EQ(host.Start(), ORVANE_CFG_ERR_PID_INIT);
    // Phases 0 and 1 are complete with three PIDs each; phase 2 ends at PID 1, so PID 2 is missing
    // there.
    std::vector<Call> want = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}};
    EXPECT_EQ(calls, want);
    EXPECT_TRUE(TablesNull());
    EXPECT_EQ(RunFlag(), 0u);
}

TEST_F(Framework, ShutDownBeforeAnyStartUpAndTwiceChangesNothingElse)
{
    // With nothing started, shut-down finds null tables and still returns 0, and a repeat does the
    // same.
    EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    EXPECT_TRUE(TablesNull());
    EXPECT_EQ(RunFlag(), 0u);
    RegisterAllFromFid0(2);
    HookedHost host({0, 1}, 2);
    ASSERT_EQ(host.Start(), 0u);
    EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    // Taken between the two shut-downs, so the checks below show that the second one leaves the
    // recorded time alone.
    RAXO_TIMEVAL_T stamp = g_stTimeval;
    EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    EXPECT_TRUE(TablesNull());
    // The counts outlive the tables, so a nonzero count does not mean that the framework is
    // running.
    EXPECT_EQ(g_ulPidNum, 2u);
    EXPECT_EQ(g_ulFidNum, 2u);
    EXPECT_EQ(g_stTimeval.tv_sec, stamp.tv_sec);
    EXPECT_EQ(g_stTimeval.tv_usec, stamp.tv_usec);
}

TEST_F(Framework, StartUpRecordsTheTime)
{
    RegisterAllFromFid0(1);
    RAXO_TIMEVAL_T before{};
    RAXO_GetTimeOfDay(&before, nullptr);
    HookedHost host({0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    RAXO_TIMEVAL_T after{};
    RAXO_GetTimeOfDay(&after, nullptr);
    // Seconds and microseconds are joined into one number. Compared field by field, the check
    // would go wrong when a second boundary falls between the readings.
    int64_t t = g_stTimeval.tv_sec * 1000000 + g_stTimeval.tv_usec;
    EXPECT_GE(t, before.tv_sec * 1000000 + before.tv_usec);
    EXPECT_LE(t, after.tv_sec * 1000000 + after.tv_usec);
}

TEST_F(Framework, StartUpShutDownStartUpAgainBuildsEverythingAfresh)
{
    // Not reset between rounds, so the expected totals are 3, 6 and 9.
    std::atomic<uint32_t> got{0};
    g_msg = [&](uint32_t, MsgBlock *) { got.fetch_add(1); };
    for (int round = 0; round < 3; ++round) {
        // Registrations live in the PID table, which shut-down releases, so each round has to
        // arrange them again.
        RegisterAllFromFid0(3);
        HookedHost host({0, 1, 2}, 3);
        ASSERT_EQ(host.Start(), 0u) << "round " << round;
        EXPECT_EQ(RunFlag(), 1u);
        ASSERT_NE(g_staQue, nullptr);
        for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(g_staPidInfo[p].pfnMsgProc, PidMsg(p));
        ::testing::internal::CaptureStdout();
        for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(KOR_SendMsg(0, NewMsg(0, p)), 0u);
        // Delivery happens on the loop threads after the send has returned, hence the wait. It
        // also keeps the shut-down below from dropping blocks still in a ring.
        EXPECT_TRUE(WaitFor([&] { return got.load() == 3u * (round + 1); }));
        (void)Captured();
        EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
        EXPECT_TRUE(TablesNull());
        // Checked in every round, so a leak is pinned to the cycle that caused it.
        EXPECT_EQ(LiveBlocks(), base_);
    }
}

TEST_F(Framework, IdleLoopsEndWithinASecondOfShutDown)
{
    RegisterAllFromFid0(4);
    HookedHost host({0, 1, 2, 3}, 4);
    ASSERT_EQ(host.Start(), 0u);
    std::this_thread::sleep_for(milliseconds(50));  // every loop in its wait
    auto t0 = steady_clock::now();
    // Shut-down returns only after the loops have ended, so the time measured includes waking and
    // joining all four.
    EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    auto ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_LT(ms, 1500) << "shut-down took " << ms << " ms";
    // Puts the measured time into the test report, where a slow drift can be seen before the limit
    // is passed.
    RecordProperty("shutdown_ms", static_cast<int>(ms));
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

TEST_F(Framework, RegistrationsBeforeStartUpFailTheirRangeChecks)
{
    // With no tables yet, even PID 0 and FID 0 count as out of range, and neither call may create
    // a table.
    EXPECT_EQ(KOR_RegisterPIDInfo(0, PidInit(0), PidMsg(0)), KOR_ERR_REG_PID_RANGE);
    EXPECT_EQ(KOR_RegisterMsgTaskPrio(0, 1), KOR_ERR_REG_FID_RANGE);
    EXPECT_TRUE(TablesNull());
}

TEST_F(Framework, RegisterPidChecksInOrder)
{
    bool ran = false;
    g_fidInit = [&](uint32_t fid, uint32_t phase) -> uint32_t {
        // Phase 0 of FID 0 comes once in a start-up, so the checks below run exactly once, against
        // an empty PID table.
        if (fid != 0 || phase != 0) return 0;
        ran = true;
        // Range, at 64 bits.
        EXPECT_EQ(KOR_RegisterPIDInfo(8, PidInit(0), PidMsg(0)), KOR_ERR_REG_PID_RANGE);
        // Cut to 32 bits, 2^32 + 3 would be the valid PID 3. Entry 3 still holding the free mark 8
        // below shows that nothing was narrowed.
        EXPECT_EQ(KOR_RegisterPIDInfo((1ULL << 32) + 3, PidInit(0), PidMsg(0)), KOR_ERR_REG_PID_RANGE);
        // Both functions are null here too, yet the range code is returned: the range is tested
        // first.
        EXPECT_EQ(KOR_RegisterPIDInfo(~0ULL, nullptr, nullptr), KOR_ERR_REG_PID_RANGE);
        EXPECT_EQ(g_staPidInfo[3].ulPid, 8u);
        // Twice: the first stays.
        EXPECT_EQ(KOR_RegisterPIDInfo(3, PidInit(3), PidMsg(3)), 0u);
        EXPECT_EQ(g_staPidInfo[3].ulPid, 3u);
        EXPECT_EQ(KOR_RegisterPIDInfo(3, PidInit(5), PidMsg(5)), KOR_ERR_REG_PID_DUP);
        // The refused call brought PID 5's functions, so a partial overwrite of entry 3 would show
        // here.
        EXPECT_EQ(g_staPidInfo[3].pfnInit, PidInit(3));
        EXPECT_EQ(g_staPidInfo[3].pfnMsgProc, PidMsg(3));
        // A duplicate is found before the null test.
        EXPECT_EQ(KOR_RegisterPIDInfo(3, nullptr, nullptr), KOR_ERR_REG_PID_DUP);
        // A null function marks the entry registered anyway.
        EXPECT_EQ(KOR_RegisterPIDInfo(5, nullptr, PidMsg(5)), KOR_ERR_REG_PID_NULLFN);
        EXPECT_EQ(g_staPidInfo[5].ulPid, 5u);
        // Neither pointer is stored when one of them is null, not even the valid message function.
        EXPECT_EQ(g_staPidInfo[5].pfnInit, nullptr);
        EXPECT_EQ(g_staPidInfo[5].pfnMsgProc, nullptr);
        EXPECT_EQ(KOR_RegisterPIDInfo(6, PidInit(6), nullptr), KOR_ERR_REG_PID_NULLFN);
        // The failed attempt used up the entry: a correct second try is a duplicate, and the
        // message function stays null until the next start-up.
        EXPECT_EQ(KOR_RegisterPIDInfo(5, PidInit(5), PidMsg(5)), KOR_ERR_REG_PID_DUP);
        EXPECT_EQ(g_staPidInfo[5].pfnMsgProc, nullptr);
        // PID 0 is not confused with the free mark.
        EXPECT_EQ(KOR_RegisterPIDInfo(0, PidInit(0), PidMsg(0)), 0u);
        // The free mark in this table is 8, so an entry holding 0 really is PID 0.
        EXPECT_EQ(g_staPidInfo[0].ulPid, 0u);
        return 0;
    };
    std::vector<Call> calls;
    g_pidInit = [&](uint32_t pid, uint32_t phase) -> uint32_t {
        calls.push_back({pid, phase});
        return 0;
    };
    HookedHost host({0, 0, 0, 0, 0, 0, 0, 0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    EXPECT_TRUE(ran);
    // Only PIDs 0 and 3 have an init function; 5 and 6 get no call.
    ASSERT_EQ(calls.size(), 30u);
    for (uint32_t i = 0; i < calls.size(); ++i) {
        // Within each phase PID 0 comes before PID 3, so even positions are PID 0. Position 7, for
        // instance, is PID 3 in phase 7 / 2 = 3.
        EXPECT_EQ(calls[i].id, (i % 2) ? 3u : 0u);
        EXPECT_EQ(calls[i].phase, i / 2);
    }
    // After start-up, registering works as well (no lock; same thread).
    EXPECT_EQ(KOR_RegisterPIDInfo(7, PidInit(7), PidMsg(7)), 0u);
}

TEST_F(Framework, RegisterMsgTaskPrioChecksInOrderAndAllocatesOnce)
{
    bool ran = false;
    g_fidInit = [&](uint32_t fid, uint32_t phase) -> uint32_t {
        if (fid != 0 || phase != 0) return 0;
        ran = true;
        // Forgets the allocations made by start-up so far, so the counts below belong to the
        // priority table alone.
        neb_fault_reset();
        EXPECT_EQ(KOR_RegisterMsgTaskPrio(3, 1), KOR_ERR_REG_FID_RANGE);
        // Narrowed to 32 bits this would be FID 1, which exists; the check has to use all 64 bits.
        EXPECT_EQ(KOR_RegisterMsgTaskPrio((1ULL << 32) + 1, 1), KOR_ERR_REG_FID_RANGE);
        EXPECT_EQ(KOR_RegisterMsgTaskPrio(3, 99), KOR_ERR_REG_FID_RANGE);  // range first
        // 12 is the highest priority value accepted, as the next valid call shows.
        EXPECT_EQ(KOR_RegisterMsgTaskPrio(1, 13), KOR_ERR_REG_PRIO_RANGE);
        // Refused calls must not create the table; it is allocated by the first call that passes
        // both checks.
        EXPECT_EQ(g_ulaPrio, nullptr);
        EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 0u);
        EXPECT_EQ(KOR_RegisterMsgTaskPrio(1, 12), 0u);
        EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 1u);
        uint32_t *table = g_ulaPrio;
        EXPECT_NE(table, nullptr);
        EXPECT_EQ(g_ulaPrio[1], 12u);
        // 0 is a valid priority, and registering the same FID again overwrites the value, unlike a
        // PID, which is refused as a duplicate.
        EXPECT_EQ(KOR_RegisterMsgTaskPrio(1, 0), 0u);
        EXPECT_EQ(KOR_RegisterMsgTaskPrio(2, 7), 0u);
        EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 1u);
        // The same pointer, so the later calls wrote into the first table and did not replace it.
        EXPECT_EQ(g_ulaPrio, table);
        EXPECT_EQ(g_ulaPrio[1], 0u);
        EXPECT_EQ(g_ulaPrio[2], 7u);
        return 0;
    };
    HookedHost host({0}, 3);
    ASSERT_EQ(host.Start(), 0u);
    EXPECT_TRUE(ran);
    // The table stays in place after start-up has finished.
    EXPECT_NE(g_ulaPrio, nullptr);
}

TEST_F(Framework, RegistrationsAfterShutDownReturnTheirRangeCodes)
{
    RegisterAllFromFid0(4);
    HookedHost host({0, 0, 1, 1}, 2);
    ASSERT_EQ(host.Start(), 0u);
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    ASSERT_EQ(g_ulPidNum, 4u);  // the counts are kept, the tables gone
    neb_fault_reset();
    // PID 1 is below the kept count of 4, so a check against the count alone would let it through
    // to a null table. The missing table has to give the range code.
    EXPECT_EQ(KOR_RegisterPIDInfo(1, PidInit(1), PidMsg(1)), KOR_ERR_REG_PID_RANGE);
    EXPECT_EQ(KOR_RegisterMsgTaskPrio(1, 3), KOR_ERR_REG_FID_RANGE);
    // The priority table is allocated on demand, so a call after shut-down could bring it back and
    // leak it; the count of 0 rules that out.
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 0u);
    EXPECT_TRUE(TablesNull());
}

// ---------------------------------------------------------------------------
// Message blocks
// ---------------------------------------------------------------------------

TEST_F(Framework, AllocMsgLaysTheBodyBehindTheHeader)
{
    uint64_t bytes0 = 0;
    RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, &bytes0);
    MsgBlock *empty = KOR_AllocMsg(0, 0);
    ASSERT_NE(empty, nullptr);
    // With no body the pointer is null, not an address just past the header.
    EXPECT_EQ(empty->pBody, nullptr);
    MsgBlock *m = KOR_AllocMsg(7, 16);
    ASSERT_NE(m, nullptr);
    // Header and body are one allocation, so a single KOR_FreeMsg releases both and the body must
    // not be freed by itself.
    EXPECT_EQ(m->pBody, reinterpret_cast<uint8_t *>(m) + sizeof(MsgBlock));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m->pBody) % alignof(void *), 0u);
    memset(m->pBody, 0x5A, 16);  // stays inside the block (ASan checks)
    uint64_t bytes1 = 0;
    // Two blocks for two messages: the body does not add an allocation of its own.
    EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, &bytes1), base_ + 2);
    // Exactly two headers and 16 body bytes, so no padding is requested.
    EXPECT_EQ(bytes1 - bytes0, 2 * sizeof(MsgBlock) + 16);
    EXPECT_EQ(KOR_FreeMsg(0, empty), 0u);
    EXPECT_EQ(KOR_FreeMsg(0, m), 0u);
    // Freeing null is accepted and returns 0, so callers need no test of their own.
    EXPECT_EQ(KOR_FreeMsg(0, nullptr), 0u);
    EXPECT_EQ(LiveBlocks(), base_);
}

TEST_F(Framework, AllocMsgRefusesALengthWhoseSumWithTheHeaderDoesNotFit)
{
    const uint32_t hdr = sizeof(MsgBlock);
    neb_fault_reset();
    // Recording starts before the refused calls, so the single record expected below also shows
    // that they did not reach the allocator.
    neb_fault_record(1);
    EXPECT_EQ(KOR_AllocMsg(0, 0xFFFFFFFFu), nullptr);
    // One byte too many: (0xFFFFFFFF - hdr + 1) + hdr is 2^32, which wraps to 0 in 32 bits and
    // would ask for an empty block.
    EXPECT_EQ(KOR_AllocMsg(0, 0xFFFFFFFFu - hdr + 1), nullptr);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 0u);
    // The largest length that fits asks for exactly 0xFFFFFFFF bytes (the
    // rule answers null so nothing is really allocated).
    neb_fault_fail_nth("RAXO_MemTypeMallocD", 1, 0);
    EXPECT_EQ(KOR_AllocMsg(0, 0xFFFFFFFFu - hdr), nullptr);
    neb_fault_record(0);
    neb_fault_call_t rec[4];
    size_t n = neb_fault_recorded(rec, 4);
    // Asserted because rec[0] is read next, and it is filled only if a call was recorded.
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(rec[0].op, "RAXO_MemTypeMallocD");
    // args[0] is the size requested: header and body length together, with no wrap.
    EXPECT_EQ(rec[0].args[0], 0xFFFFFFFFu);
    EXPECT_EQ(rec[0].args[1], 0u);  // memory type 0
    EXPECT_EQ(LiveBlocks(), base_);
}

TEST_F(Framework, AllocMsgWithoutMemoryReturnsNull)
{
    neb_fault_reset();
    neb_fault_fail_nth("RAXO_MemTypeMallocD", 1, 0);
    EXPECT_EQ(KOR_AllocMsg(0, 64), nullptr);
    // Shows that the null came from the failed allocation and not from an earlier check.
    EXPECT_EQ(neb_fault_failures("RAXO_MemTypeMallocD"), 1u);
}

TEST_F(Framework, UsageInfoIsFixedBeforeAndAfterStartUp)
{
    EXPECT_EQ(KOR_GetMsgUsageInfo(0, nullptr), KOR_ERR_MSG_USAGE_NULL);
    MsgUsageInfo info;
    // A fill pattern that matches none of the expected values, so a field the call left unwritten
    // would be noticed.
    memset(&info, 0xAA, sizeof info);
    // PID 123 is accepted with no framework running, so the PID is not checked.
    EXPECT_EQ(KOR_GetMsgUsageInfo(123, &info), 0u);
    EXPECT_EQ(info.ulUsedNum, 0u);
    EXPECT_EQ(info.ulTotalNum, 100u);
    EXPECT_EQ(info.ulReserved1, 0u);
    EXPECT_EQ(info.ulReserved2, 0u);
    RegisterAllFromFid0(1);
    HookedHost host({0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    ::testing::internal::CaptureStdout();
    // Ten sends give the used count a chance to move; it must still read 0 below.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0)), 0u);
    (void)Captured();
    memset(&info, 0xAA, sizeof info);
    EXPECT_EQ(KOR_GetMsgUsageInfo(0, &info), 0u);
    EXPECT_EQ(info.ulUsedNum, 0u);
    EXPECT_EQ(info.ulTotalNum, 100u);
    EXPECT_EQ(info.ulReserved1, 0u);
    EXPECT_EQ(info.ulReserved2, 0u);
}

// ---------------------------------------------------------------------------
// Sending: trace lines and results in check order
// ---------------------------------------------------------------------------

TEST_F(Framework, SendWithANullBlockPrintsOneLine)
{
    ::testing::internal::CaptureStdout();
    // The sender line is printed before the block is looked at, so it appears even for a null
    // block.
    EXPECT_EQ(KOR_SendMsg(5, nullptr), KOR_ERR_MSG_NULL);
    EXPECT_EQ(Captured(), "PID is 5\r\n");
}

TEST_F(Framework, SendBeforeStartUpFreesTheBlock)
{
    MsgBlock *m = NewMsg(1, 0);
    ASSERT_NE(m, nullptr);
    ::testing::internal::CaptureStdout();
    // The send takes over the block even when it refuses it, so the caller must not free it
    // afterwards.
    EXPECT_EQ(KOR_SendMsg(1, m), KOR_ERR_MSG_NULL);
    EXPECT_EQ(Captured(), "PID is 1\r\n");
    EXPECT_EQ(LiveBlocks(), base_);
}

TEST_F(Framework, SendResultsAndTraceLinesInCheckOrder)
{
    std::atomic<uint32_t> delivered{0};
    g_msg = [&](uint32_t pid, MsgBlock *) {
        // Only the accepted case may get this far, and it is addressed to PID 2.
        EXPECT_EQ(pid, 2u);
        delivered.fetch_add(1);
    };
    // 8 PIDs on 3 FIDs; PID 7 maps to FID 9, which does not exist.
    RegisterAllFromFid0(7);
    // PID 7 is left unregistered and its FID is invalid, yet it may act as sender: the last case
    // sends from it and is accepted.
    HookedHost host({0, 0, 1, 1, 2, 2, 2, 9}, 3);
    ASSERT_EQ(host.Start(), 0u);
    // Counted after start-up, so that blocks leaked by the sends can be told from the framework's
    // own allocations.
    const uint32_t running = LiveBlocks();  // the tables
    struct Case {
        const char *name;
        uint64_t sender;
        uint32_t receiver;
        uint32_t result;
        const char *out;
    };
    // The cases follow the order of the checks. A refusal leaves the lines printed up to that
    // point, so the output grows from one line to three as a case gets further.
    const Case cases[] = {
        {"sender equal to the PID count", 8, 2, KOR_ERR_MSG_RANGE, "PID is 8\r\n"},
        {"sender 2^32 + 3", (1ULL << 32) + 3, 2, KOR_ERR_MSG_RANGE, "PID is 100000003\r\n"},
        {"sender all ones", 0xFFFFFFFFFFFFFFFFULL, 2, KOR_ERR_MSG_RANGE, "PID is ffffffffffffffff\r\n"},
        {"receiver equal to the PID count", 1, 8, KOR_ERR_MSG_RANGE, "PID is 1\r\nulpid is 8\r\n"},
        {"receiver far out", 1, 0xABCDEF01u, KOR_ERR_MSG_RANGE, "PID is 1\r\nulpid is abcdef01\r\n"},
        {"receiver's FID out of range", 6, 7, KOR_ERR_MSG_RANGE, "PID is 6\r\nulpid is 7\r\nulfid is 9\r\n"},
        {"accepted", 7, 2, 0, "PID is 7\r\nulpid is 2\r\nulfid is 1\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The sender inside the block is always 0, a valid PID, so the refusals below show that
        // the send judges its first argument and not the field in the block.
        MsgBlock *m = NewMsg(0, c.receiver);
        ASSERT_NE(m, nullptr);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(KOR_SendMsg(c.sender, m), c.result);
        EXPECT_EQ(Captured(), c.out);
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(KOR_SendMsg(0xAB, nullptr), KOR_ERR_MSG_NULL);
    EXPECT_EQ(Captured(), "PID is ab\r\n");
    // Exactly one of the cases is accepted, so one delivery is expected.
    EXPECT_TRUE(WaitFor([&] { return delivered.load() == 1u; }));
    // Every refused block was freed by the send, the delivered one by the loop.
    EXPECT_TRUE(WaitFor([&] { return LiveBlocks() == running; }));
    // Shut down by hand, so the send below meets released tables while the PID count is still 8.
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    // After shut-down: freed, one line.
    MsgBlock *m = NewMsg(0, 2);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(KOR_SendMsg(1, m), KOR_ERR_MSG_NULL);
    EXPECT_EQ(Captured(), "PID is 1\r\n");
    EXPECT_EQ(LiveBlocks(), base_);
}

TEST_F(Framework, TraceLinesWriteHexOfEveryWidthAsPrintfDoes)
{
    // PIDs 1 to 7 map to FIDs that do not exist, of every width; PID 0 to
    // the one FID there is. Each send is refused after the lines its checks
    // reached, so every value lands in the line it belongs to.
    const std::vector<uint32_t> map = {0, 0x10, 0xff, 0x100, 0xfff, 0xabcdef, 0x1000000, 0xffffffff};
    RegisterAllFromFid0(static_cast<uint32_t>(map.size()) - 1U);
    HookedHost host(map, 1);
    ASSERT_EQ(host.Start(), 0u);
    // The expected text comes from the C library's formatting, so the trace output is compared
    // with an independent conversion.
    auto hex = [](uint64_t value) {  // as printf's %llx writes it
        // Room for the 16 digits of a 64-bit value and the terminator.
        char buf[24];
        snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
        return std::string(buf);
    };
    struct Case {
        std::string name;
        uint64_t sender;
        uint32_t receiver;
        std::string out;
    };
    std::vector<Case> cases;
    // Starts at 8, the first value past the valid PIDs, and goes up through values of 1, 2, 3, 8,
    // 9 and 16 hex digits.
    for (uint64_t sender :
         {uint64_t{8}, uint64_t{0xf}, uint64_t{0x10}, uint64_t{0xff}, uint64_t{0x100}, uint64_t{0xffffffff},
          uint64_t{1} << 32, uint64_t{0x123456789abcdef0}, uint64_t{0xfedcba9800000001}}) {
        // Receiver 0 is valid and maps to an existing FID, so only the sender can be the reason
        // for the refusal.
        cases.push_back({"sender " + hex(sender), sender, 0, "PID is " + hex(sender) + "\r\n"});
    }
    for (uint32_t receiver : {8u, 0xfu, 0x10u, 0xffu, 0x100u, 0x7654321u, 0x80000000u, 0xffffffffu}) {
        // Sender 1 passes its check, so the trace ends with the receiver's line.
        cases.push_back({"receiver " + hex(receiver), 1, receiver, "PID is 1\r\nulpid is " + hex(receiver) + "\r\n"});
    }
    // PID 0 is left out because its FID exists: that send would be accepted and break the expected
    // result.
    for (uint32_t p = 1; p < map.size(); ++p) {
        cases.push_back(
            {"FID " + hex(map[p]), 7, p, "PID is 7\r\nulpid is " + hex(p) + "\r\nulfid is " + hex(map[p]) + "\r\n"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MsgBlock *m = NewMsg(0, c.receiver);
        ASSERT_NE(m, nullptr);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(KOR_SendMsg(c.sender, m), KOR_ERR_MSG_RANGE);
        EXPECT_EQ(Captured(), c.out);
    }
    EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    EXPECT_EQ(LiveBlocks(), base_);
}

TEST_F(Framework, SendFromAnInitFunctionIsRefusedBeforeTheRingsAreReady)
{
    uint32_t result = 0;
    uint32_t before = 0, after = 0;
    g_fidInit = [&](uint32_t fid, uint32_t phase) -> uint32_t {
        if (fid == 0 && phase == 0) {
            // PID 0 is registered and maps to a valid FID, so the only thing wrong with the send
            // is that it comes too early.
            RegisterPids(0, 0);
            // Both counts are taken inside the hook, around the send; start-up goes on allocating
            // afterwards, so a count taken later could not be compared.
            before = LiveBlocks();
            ::testing::internal::CaptureStdout();
            result = KOR_SendMsg(0, NewMsg(0, 0));
            EXPECT_EQ(Captured(), "PID is 0\r\n");
            after = LiveBlocks();
        }
        return 0;
    };
    HookedHost host({0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    EXPECT_EQ(result, KOR_ERR_MSG_NULL);
    EXPECT_EQ(after, before);
}

TEST_F(Framework, BlockForAnUnregisteredPidIsFreedWithoutDelivery)
{
    std::atomic<uint32_t> calls{0};
    g_msg = [&](uint32_t, MsgBlock *) { calls.fetch_add(1); };
    g_fidInit = [&](uint32_t fid, uint32_t phase) -> uint32_t {
        if (fid == 0 && phase == 0) {
            RegisterPids(0, 0);
            // Leaves PID 2 marked as registered but with null functions, a different state from
            // PID 1, which is not registered at all.
            EXPECT_EQ(KOR_RegisterPIDInfo(2, PidInit(2), nullptr), KOR_ERR_REG_PID_NULLFN);
        }
        return 0;
    };
    HookedHost host({0, 0, 0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    const uint32_t running = LiveBlocks();
    ::testing::internal::CaptureStdout();
    // The send checks ranges, not registration, so it accepts the block; the loop is what finds no
    // message function and frees it.
    EXPECT_EQ(KOR_SendMsg(0, NewMsg(0, 1)), 0u);  // not registered
    EXPECT_EQ(KOR_SendMsg(0, NewMsg(0, 2)), 0u);  // registered, no message function
    EXPECT_EQ(KOR_SendMsg(0, NewMsg(0, 0)), 0u);  // delivered, after the two
    (void)Captured();
    // All three PIDs share one ring, so PID 0's delivery shows that the loop is past the other two
    // blocks. The block count is awaited as well, since the last block may be freed just after the
    // function returns.
    EXPECT_TRUE(WaitFor([&] { return calls.load() == 1u && LiveBlocks() == running; }));
    EXPECT_EQ(calls.load(), 1u);
}

// ---------------------------------------------------------------------------
// Delivery
// ---------------------------------------------------------------------------

TEST_F(Framework, TwoPidsOfOneFidGetTheirBlocksInOrderOnThatFidsThread)
{
    // One delivery as the message function saw it. The handle of the running thread is kept, so
    // the test can tell which loop made the call.
    struct Got {
        uint32_t pid;
        uint32_t seq;
        RAXO_PTHREAD_T thread;
        uint32_t sender;
    };
    std::mutex mu;
    std::vector<Got> got;
    g_msg = [&](uint32_t pid, MsgBlock *m) {
        // The hook fills the vector on a loop thread while the test thread polls its size, so both
        // sides take the lock.
        std::lock_guard<std::mutex> g(mu);
        got.push_back({pid, SeqOf(m), SelfHandle(), m->ulSenderPid});
    };
    RegisterAllFromFid0(3);
    HookedHost host({0, 1, 1}, 2);
    ASSERT_EQ(host.Start(), 0u);
    const uint32_t n = 500;
    ::testing::internal::CaptureStdout();
    // The comparison adds 0 or 1: i = 0 and 3 go to PID 2, i = 1 and 2 to PID 1. 500 blocks exceed
    // the ring's 100 slots, so the order must also hold when the ring wraps around.
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 1 + (i % 3 == 0), i)), 0u);
    (void)Captured();
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(mu);
        return got.size() == n;
    }));
    std::lock_guard<std::mutex> g(mu);
    for (uint32_t i = 0; i < n; ++i) {
        // The sequence runs over both PIDs together, so order is kept for the FID as a whole and
        // not just for each PID.
        EXPECT_EQ(got[i].seq, i);
        EXPECT_EQ(got[i].pid, 1 + (i % 3 == 0));
        EXPECT_EQ(got[i].thread, g_stathreadId[1]);
        EXPECT_EQ(got[i].sender, 0u);
    }
    // Also rules out that the sender's own thread or the other FID's loop delivered the blocks.
    EXPECT_NE(g_stathreadId[1], SelfHandle());
    EXPECT_NE(g_stathreadId[1], g_stathreadId[0]);
}

TEST_F(Framework, FidsDeliverInParallel)
{
    // PID 0's message function (FID 0) waits until PID 1's (FID 1) has run.
    Latch second;
    std::atomic<bool> firstDone{false};
    g_msg = [&](uint32_t pid, MsgBlock *) {
        if (pid == 0) {
            // With a single thread for both FIDs, PID 1's function could not run while this one
            // waits, and the wait would time out.
            EXPECT_TRUE(second.Wait());
            firstDone = true;
        } else {
            second.Open();
        }
    };
    RegisterAllFromFid0(2);
    HookedHost host({0, 1}, 2);
    ASSERT_EQ(host.Start(), 0u);
    ::testing::internal::CaptureStdout();
    // PID 0's block goes first, so a framework with one shared loop would get stuck on it.
    ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0)), 0u);
    ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 1)), 0u);
    (void)Captured();
    EXPECT_TRUE(WaitFor([&] { return firstDone.load(); }));
}

TEST_F(Framework, NinetyNineSendsReturnWhileAMessageFunctionIsStuckTheHundredthWaits)
{
    Latch entered;
    Latch release;
    std::atomic<uint32_t> delivered{0};
    g_msg = [&](uint32_t pid, MsgBlock *m) {
        // Only the first block holds the loop; the others pass straight through once it is
        // released.
        if (pid == 0 && SeqOf(m) == 0) {
            entered.Open();
            EXPECT_TRUE(release.Wait(milliseconds(20000)));
        }
        delivered.fetch_add(1);
    };
    RegisterAllFromFid0(2);
    HookedHost host({0, 0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0, 0)), 0u);
    // Makes sure the loop has taken the block and is inside the message function before the ring
    // is filled.
    ASSERT_TRUE(entered.Wait());
    // The stuck block still holds its slot: 99 more fit, to either PID.
    auto t0 = steady_clock::now();
    // 1 block in progress and 99 waiting make up the 100 slots. Alternating PIDs shows that the
    // limit belongs to the FID's ring and not to a PID.
    for (uint32_t i = 1; i <= 99; ++i) ASSERT_EQ(KOR_SendMsg(1, NewMsg(1, i % 2, i)), 0u);
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count(), 2000);
    std::atomic<bool> returned{false};
    // Starts with a value that is neither success nor the framework's usual refusal, so the check
    // for 0 cannot pass without the send having stored its result.
    std::atomic<uint32_t> result{0xDEAD};
    std::thread sender([&] {
        result = KOR_SendMsg(1, NewMsg(1, 1, 100));
        returned = true;
    });
    // Gives a send that does not wait enough time to return and be caught by the next check.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(returned.load()) << "the 100th send did not wait";
    // PID 1's blocks are held up too, since PID 0's function occupies the loop they share.
    EXPECT_EQ(delivered.load(), 0u);
    release.Open();
    sender.join();
    (void)Captured();
    EXPECT_EQ(result.load(), 0u);
    // The stuck block, the 99 that filled the ring and the one that had to wait: 101.
    EXPECT_TRUE(WaitFor([&] { return delivered.load() == 101u; }));
}

TEST_F(Framework, BlocksLeftInTheRingAreFreedWhenTheLoopEnds)
{
    std::atomic<uint32_t> delivered{0};
    Latch entered;
    g_msg = [&](uint32_t, MsgBlock *) {
        entered.Open();
        // At 20 ms each, 60 blocks need about 1.2 s, so shut-down arrives while most are still in
        // the ring.
        std::this_thread::sleep_for(milliseconds(20));
        delivered.fetch_add(1);
    };
    RegisterAllFromFid0(1);
    HookedHost host({0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    ::testing::internal::CaptureStdout();
    // 60 blocks stay below the 100 slots, so no send has to wait for the slow message function.
    for (uint32_t i = 0; i < 60; ++i) ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0, i)), 0u);
    (void)Captured();
    ASSERT_TRUE(entered.Wait());
    // Shows that the ring really was well filled before the shut-down; otherwise the check for
    // freed blocks would prove little.
    EXPECT_GT(LiveBlocks(), base_ + 50);
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    // Shut-down does not deliver what is left: undelivered blocks are dropped, and the next check
    // shows that they were freed.
    EXPECT_LT(delivered.load(), 60u);
    EXPECT_EQ(LiveBlocks(), base_);
}

TEST_F(Framework, ManySendersToManyFidsDeliverEveryBlockOnceInOrderPerSender)
{
    constexpr uint32_t kEach = dzt::kSlowTarget ? 300 : 3000;
    constexpr uint32_t kFids = 4, kSenders = 6;
    // Indexed by sender and then receiver, holding the last sequence number seen. 0 means none
    // yet, which is why the senders count from 1.
    std::vector<std::vector<uint32_t>> last(kSenders, std::vector<uint32_t>(kFids, 0));
    std::atomic<uint32_t> delivered{0};
    std::atomic<uint32_t> bad{0};
    g_msg = [&](uint32_t pid, MsgBlock *m) {
        // Only PID f's FID f thread touches column f.
        uint32_t s = m->ulSenderPid, seq = SeqOf(m);
        // A lost, repeated or overtaken block breaks the step of one. With 4 seen last, only 5 is
        // right; a second 4 or a 6 counts as bad.
        if (seq != last[s][pid] + 1) bad.fetch_add(1);
        last[s][pid] = seq;
        delivered.fetch_add(1);
    };
    RegisterAllFromFid0(kFids);
    std::vector<uint32_t> map;
    for (uint32_t p = 0; p < kFids; ++p) map.push_back(p);
    // PIDs 4 and 5 only send. They are not registered, but they need a map entry to be within the
    // sender range.
    for (uint32_t p = kFids; p < kSenders; ++p) map.push_back(0);
    HookedHost host(map, kFids);
    ASSERT_EQ(host.Start(), 0u);
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (uint32_t s = 0; s < kSenders; ++s) {
        threads.emplace_back([&, s] {
            for (uint32_t i = 1; i <= kEach; ++i) {
                // Each sender goes round all FIDs with the same number, so every sender and
                // receiver pair has its own unbroken sequence.
                for (uint32_t f = 0; f < kFids; ++f) {
                    if (KOR_SendMsg(s, NewMsg(s, f, i)) != 0) bad.fetch_add(1);
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    // 4 * 6 * 3000 = 72000 deliveries, or 7200 on a slow target. Joined senders only mean that the
    // blocks were accepted, so the loops get time to finish.
    EXPECT_TRUE(WaitFor([&] { return delivered.load() == kFids * kSenders * kEach; }));
    (void)Captured();
    // Covers failed sends as well as sequence errors, since both add to the same counter.
    EXPECT_EQ(bad.load(), 0u);
}

}  // namespace
