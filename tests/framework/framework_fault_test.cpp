// Start-up when the adapter fails: results 3 to 8, every table pointer null
// afterwards, nothing leaked; the order of start-up's adapter calls.
#include <cstring>

#include "fault/neb_fault.h"
#include "fw_helpers.h"

namespace {

using namespace dzt;

// Makes chosen adapter calls fail through neb_fault rules while start-up runs, then checks the
// result code, the number of adapter calls and the state left behind. The fixtures share Start(),
// so the expected counts all rest on the same layout of 5 PIDs on 3 FIDs. A rule or a recording
// has to be set before the start-up it is meant for, and the call counts run from the last reset.
// Leaks show up as a difference between LiveBlocks() and base_. The parameterised suites walk the
// failing call through the tables, semaphores, mutexes and loop threads one by one.
class StartupFault : public FrameworkTest {
protected:
    void SetUp() override
    {
        // The base goes first, so adapter calls made by its set-up are wiped from the counts by
        // the reset.
        FrameworkTest::SetUp();
        neb_fault_reset();
    }
    void TearDown() override
    {
        // Rules are dropped before the base cleans up; one still armed could otherwise fail a call
        // made during tear-down.
        neb_fault_reset();
        FrameworkTest::TearDown();
    }
    // 5 PIDs on 3 FIDs, registered by FID 0's init function.
    uint32_t Start()
    {
        RegisterAllFromFid0(5);
        // The index is the PID and the value its FID: PIDs 0 and 4 on FID 0, 1 and 3 on FID 1, 2
        // on FID 2.
        HookedHost host({0, 1, 2, 1, 0}, 3);
        return host.Start();
    }
};

// Asks twice: a null buffer of size 0 yields the count, then a buffer of that size is filled. With
// nothing recorded the second call is skipped and the vector stays empty.
std::vector<neb_fault_call_t> Recorded()
{
    size_t n = neb_fault_recorded(nullptr, 0);
    std::vector<neb_fault_call_t> calls(n);
    if (n != 0) calls.resize(neb_fault_recorded(calls.data(), n));
    return calls;
}

// A missing op gives calls.size(), not an error, so a caller must compare the result with the size
// before trusting it as an index.
size_t FirstIndex(const std::vector<neb_fault_call_t> &calls, const char *op)
{
    for (size_t i = 0; i < calls.size(); ++i) {
        if (std::strcmp(calls[i].op, op) == 0) return i;
    }
    return calls.size();
}

TEST_F(StartupFault, TimerTaskFailureReturnsEightHavingDoneNothing)
{
    neb_fault_fail_nth("RAXO_StartTimerTask", 1, -1);
    EXPECT_EQ(Start(), ORVANE_CFG_ERR_TIMER_TASK);
    // The timer task is the first adapter call of start-up, so its failure comes before the run
    // flag, the counts and the tables are touched.
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 0u);
    EXPECT_EQ(RunFlag(), 0u);  // not set
    EXPECT_EQ(g_ulPidNum, 0u);
    EXPECT_TRUE(TablesNull());
}

TEST_F(StartupFault, FirstTableAllocationFailureReturnsThreeWithNothingToUndo)
{
    // The last argument is what the failing call returns; for the allocator 0 means a null
    // pointer.
    neb_fault_fail_nth("RAXO_MemTypeMallocD", 1, 0);
    EXPECT_EQ(Start(), ORVANE_CFG_ERR_ALLOC);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 1u);
    EXPECT_EQ(RunFlag(), 1u);  // set before the tables, and shut-down did not run
    // The counts are stored only after the first table exists, unlike in TableAllocFault below,
    // where they read 5 and 3.
    EXPECT_EQ(g_ulPidNum, 0u);
    EXPECT_TRUE(TablesNull());
    EXPECT_EQ(LiveBlocks(), base_);
}

class TableAllocFault : public StartupFault, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TableAllocFault, ReturnsThreeAfterShutDown)
{
    // Allocations 2 to 5 are the PID, ring, thread and health tables.
    neb_fault_fail_nth("RAXO_MemTypeMallocD", GetParam(), 0);
    EXPECT_EQ(Start(), ORVANE_CFG_ERR_ALLOC);
    EXPECT_EQ(neb_fault_failures("RAXO_MemTypeMallocD"), 1u);
    // All tables are allocated before the first loop is started, so there is no thread to join on
    // this path.
    EXPECT_EQ(neb_fault_calls("RAXO_PthreadCreate"), 0u);
    EXPECT_TRUE(TablesNull());
    // From the second table on, start-up undoes its work through shut-down, which clears the run
    // flag but leaves the two counts standing.
    EXPECT_EQ(RunFlag(), 0u);
    EXPECT_EQ(g_ulPidNum, 5u);
    EXPECT_EQ(g_ulFidNum, 3u);
    EXPECT_EQ(LiveBlocks(), base_);
}

std::string Named(const ::testing::TestParamInfo<uint32_t> &info, std::vector<std::string> names)
{
    // info.index is the position in the value list, not the value: allocation 2 has index 0 and is
    // named PidInfo. at() throws if a value is added without a name.
    return names.at(info.index);
}

INSTANTIATE_TEST_SUITE_P(Tables, TableAllocFault, ::testing::Values(2u, 3u, 4u, 5u), [](const auto &info) {
    return Named(info, {"PidInfo", "Rings", "ThreadHandles", "Health"});
});

TEST_F(StartupFault, TableSizeBeyond32BitsIsAnAllocationFailure)
{
    // 2^29 PID-to-FID entries of 8 bytes: 2^32 bytes, one too many. Nothing
    // is allocated (and the host's table is never read).
    PidToFid map[1] = {{0, 0}};
    FidConfig fids[1] = {};
    // 0x20000000 * 8 is 0x100000000, which cut to 32 bits would be 0; the size must be checked
    // before it is narrowed.
    EXPECT_EQ(ORVANE_TalvoConfig(map, 0x20000000u, fids, 1), ORVANE_CFG_ERR_ALLOC);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 0u);
    EXPECT_TRUE(TablesNull());
    EXPECT_EQ(RunFlag(), 1u);
    // 2^29 FIDs: the ring table cannot fit, start-up undoes the two tables
    // it made.
    EXPECT_EQ(ORVANE_TalvoConfig(map, 1, fids, 0x20000000u), ORVANE_CFG_ERR_ALLOC);
    // The count runs from the reset in SetUp, and the first call added nothing to it, so both
    // allocations belong to this second call.
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 2u);
    EXPECT_TRUE(TablesNull());
    EXPECT_EQ(RunFlag(), 0u);
    EXPECT_EQ(LiveBlocks(), base_);
    // A later start-up works.
    EXPECT_EQ(Start(), 0u);
}

class ThreadFault : public StartupFault, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ThreadFault, LoopThreadFailureReturnsFourAndJoinsTheLoopsAlreadyRunning)
{
    const uint32_t nth = GetParam();
    neb_fault_fail_nth("RAXO_PthreadCreate", nth, 11);
    EXPECT_EQ(Start(), ORVANE_CFG_ERR_THREAD);
    // Start-up stops at the first failure. With nth = 2, FID 0's loop runs, FID 1's create fails
    // and FID 2 is not tried: 2 creates, 1 join.
    EXPECT_EQ(neb_fault_calls("RAXO_PthreadCreate"), nth);
    EXPECT_EQ(neb_fault_calls("RAXO_PthreadJoin"), nth - 1);
    // Every ring's objects are released: the running loops' by themselves,
    // the rest (made, no loop) by shut-down.
    EXPECT_EQ(neb_fault_calls("RAXO_SemDestroy"), neb_fault_calls("RAXO_SemInit"));
    EXPECT_EQ(neb_fault_calls("RAXO_MutexDestroy"), neb_fault_calls("RAXO_MutexInit"));
    EXPECT_TRUE(TablesNull());
    EXPECT_EQ(RunFlag(), 0u);
    EXPECT_EQ(LiveBlocks(), base_);
}

INSTANTIATE_TEST_SUITE_P(Loops, ThreadFault, ::testing::Values(1u, 2u, 3u), [](const auto &info) {
    return Named(info, {"Fid0", "Fid1", "Fid2"});
});

class SemFault : public StartupFault, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SemFault, RingSemaphoreFailureReturnsSeven)
{
    neb_fault_fail_nth("RAXO_SemInit", GetParam(), -1);
    EXPECT_EQ(Start(), ORVANE_CFG_ERR_SYNC);
    EXPECT_EQ(neb_fault_failures("RAXO_SemInit"), 1u);
    // Two semaphores per FID: FIDs before the failing one got their loops.
    EXPECT_EQ(neb_fault_calls("RAXO_PthreadCreate"), (GetParam() - 1) / 2);
    EXPECT_EQ(neb_fault_calls("RAXO_SemDestroy"), GetParam() - 1);
    EXPECT_EQ(neb_fault_calls("RAXO_MutexDestroy"), neb_fault_calls("RAXO_MutexInit"));
    EXPECT_TRUE(TablesNull());
    EXPECT_EQ(RunFlag(), 0u);
    EXPECT_EQ(LiveBlocks(), base_);
}

INSTANTIATE_TEST_SUITE_P(Rings, SemFault, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u), [](const auto &info) {
    return Named(info,
                 {"Fid0FreeSlots", "Fid0Messages", "Fid1FreeSlots", "Fid1Messages", "Fid2FreeSlots", "Fid2Messages"});
});

class MutexFault : public StartupFault, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(MutexFault, TimerOrRingMutexFailureReturnsSeven)
{
    // The 1st mutex is the timer mutex (made before the rings), then one per FID.
    neb_fault_fail_nth("RAXO_MutexInit", GetParam(), -1);
    EXPECT_EQ(Start(), ORVANE_CFG_ERR_SYNC);
    EXPECT_EQ(neb_fault_failures("RAXO_MutexInit"), 1u);
    // The test for 2 keeps the unsigned subtraction from wrapping when the timer mutex fails.
    // Parameter 2 is FID 0's mutex, still 0 loops; parameter 4 is FID 2's, after 2 loops.
    const uint32_t loops = GetParam() >= 2 ? GetParam() - 2 : 0;
    EXPECT_EQ(neb_fault_calls("RAXO_PthreadCreate"), loops);
    EXPECT_EQ(neb_fault_calls("RAXO_MutexDestroy"), GetParam() - 1);
    // A ring's semaphores come before its mutex, so the ring whose mutex failed has two semaphores
    // to give back as well.
    EXPECT_EQ(neb_fault_calls("RAXO_SemDestroy"), neb_fault_calls("RAXO_SemInit"));
    EXPECT_TRUE(TablesNull());
    EXPECT_EQ(RunFlag(), 0u);
    EXPECT_EQ(LiveBlocks(), base_);
    // The timer mutex is made again by the next start-up.
    neb_fault_reset();
    EXPECT_EQ(Start(), 0u);
    // The reset zeroed the counts, so these 4 are the second start-up's alone: the timer mutex and
    // one for each of 3 rings.
    EXPECT_EQ(neb_fault_calls("RAXO_MutexInit"), 4u);
}

INSTANTIATE_TEST_SUITE_P(Mutexes, MutexFault, ::testing::Values(1u, 2u, 3u, 4u), [](const auto &info) {
    return Named(info, {"TimerMutex", "Fid0", "Fid1", "Fid2"});
});

TEST_F(StartupFault, NonMinusOneFailureOfAnInitCountsAsFailureToo)
{
    // 5 is neither -1 nor negative, so start-up has to treat every nonzero result as failure to
    // pass this test.
    neb_fault_fail_nth("RAXO_SemInit", 2, 5);
    EXPECT_EQ(Start(), ORVANE_CFG_ERR_SYNC);
    EXPECT_TRUE(TablesNull());
    EXPECT_EQ(LiveBlocks(), base_);
}

TEST_F(StartupFault, TimeAndTimerMutexComeBeforeTheLoopThreads)
{
    neb_fault_record(1);
    ASSERT_EQ(Start(), 0u);
    neb_fault_record(0);
    std::vector<neb_fault_call_t> calls = Recorded();
    size_t timer = FirstIndex(calls, "RAXO_StartTimerTask");
    size_t time = FirstIndex(calls, "RAXO_GetTimeOfDay");
    size_t mutex = FirstIndex(calls, "RAXO_MutexInit");
    size_t sem = FirstIndex(calls, "RAXO_SemInit");
    size_t thread = FirstIndex(calls, "RAXO_PthreadCreate");
    // Once the thread index is known to be real, the chain of less-than checks below proves that
    // the other calls were recorded too.
    ASSERT_LT(thread, calls.size());
    EXPECT_EQ(timer, 0u);
    EXPECT_LT(time, mutex);
    EXPECT_LT(mutex, sem);
    EXPECT_LT(sem, thread);
    // Ring by ring: free-slot semaphore (100), message semaphore (0), mutex,
    // loop thread with null attributes and the ring as argument.
    std::vector<std::string> ops;
    // Starting at the first semaphore leaves out the timer mutex, which would otherwise be an
    // extra RAXO_MutexInit ahead of the ring pattern.
    for (size_t i = sem; i < calls.size(); ++i) {
        std::string op = calls[i].op;
        if (op == "RAXO_SemInit" || op == "RAXO_MutexInit" || op == "RAXO_PthreadCreate") ops.push_back(op);
    }
    std::vector<std::string> want;
    for (int f = 0; f < 3; ++f) {
        want.insert(want.end(), {"RAXO_SemInit", "RAXO_SemInit", "RAXO_MutexInit", "RAXO_PthreadCreate"});
    }
    EXPECT_EQ(ops, want);
    // f is the ring being built. It moves on at each thread creation, the last step of a ring, so
    // semaphores seen before that belong to ring f.
    uint32_t f = 0;
    for (size_t i = sem; i < calls.size(); ++i) {
        const neb_fault_call_t &c = calls[i];
        if (std::strcmp(c.op, "RAXO_SemInit") == 0) {
            // The recorded address tells the two semaphores apart, which needs the tables to be
            // still standing here.
            const bool free = (c.args[0] == reinterpret_cast<uintptr_t>(&g_staQue[f].stFreeSem));
            const bool msg = (c.args[0] == reinterpret_cast<uintptr_t>(&g_staQue[f].stMsgSem));
            EXPECT_TRUE(free || msg);
            EXPECT_EQ(c.args[1], 0u);
            EXPECT_EQ(c.args[2], free ? 100u : 0u);
        } else if (std::strcmp(c.op, "RAXO_PthreadCreate") == 0) {
            EXPECT_EQ(c.args[0], reinterpret_cast<uintptr_t>(&g_stathreadId[f]));
            EXPECT_EQ(c.args[1], 0u);
            EXPECT_EQ(c.args[2], reinterpret_cast<uintptr_t>(&ORVANE_DOZUDOVUR_fnMsgLoop));
            EXPECT_EQ(c.args[3], reinterpret_cast<uintptr_t>(&g_staQue[f]));
            ++f;
        }
    }
    EXPECT_EQ(f, 3u);
}

TEST_F(StartupFault, ShutDownDestroysTheTimerMutexAndStartUpMakesItAgain)
{
    ASSERT_EQ(Start(), 0u);
    EXPECT_EQ(neb_fault_calls("RAXO_MutexInit"), 4u);
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    // The timer mutex and 3 ring mutexes, matching the 4 made; the 6 semaphores are 2 for each
    // ring.
    EXPECT_EQ(neb_fault_calls("RAXO_MutexDestroy"), 4u);
    EXPECT_EQ(neb_fault_calls("RAXO_SemDestroy"), 6u);
    EXPECT_EQ(neb_fault_calls("RAXO_PthreadJoin"), 3u);
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);  // nothing more to destroy
    EXPECT_EQ(neb_fault_calls("RAXO_MutexDestroy"), 4u);
    neb_fault_reset();
    ASSERT_EQ(Start(), 0u);
    EXPECT_EQ(neb_fault_calls("RAXO_StartTimerTask"), 1u);
    EXPECT_EQ(neb_fault_calls("RAXO_MutexInit"), 4u);
}

TEST_F(StartupFault, PriorityTableAllocationFailureReturnsAllOnesAndIsTriedAgain)
{
    bool ran = false;
    g_fidInit = [&](uint32_t fid, uint32_t phase) -> uint32_t {
        if (fid == 0 && phase == 0) {
            ran = true;
            // Armed inside the init function, after the tables are allocated, so the 1st
            // allocation from here on is the priority table.
            neb_fault_fail_nth("RAXO_MemTypeMallocD", 1, 0);
            EXPECT_EQ(KOR_RegisterMsgTaskPrio(1, 4), KOR_ERR_FAIL);
            EXPECT_EQ(g_ulaPrio, nullptr);
            // The rule fires once and the failed call left the pointer null, so this call
            // allocates again and succeeds.
            EXPECT_EQ(KOR_RegisterMsgTaskPrio(1, 4), 0u);
            EXPECT_NE(g_ulaPrio, nullptr);
        }
        return 0;
    };
    // One PID but two FIDs, so that FID 1 passes the range check.
    HookedHost host({0}, 2);
    ASSERT_EQ(host.Start(), 0u);
    EXPECT_TRUE(ran);
}

}  // namespace
