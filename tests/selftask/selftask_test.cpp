// Self tasks and their start at configuration: codes in check order, the
// slot bookkeeping (also after deletions and failed starts), adapter
// failures, and nothing leaked.
#include <cstring>
#include <algorithm>
#include <set>

#include "common/case_name.h"
#include "common/optional_ops.h"
#include "fault/neb_fault.h"
#include "framework/fw_helpers.h"

namespace {

using namespace dzt;
using std::chrono::milliseconds;

// One run of an entry as the entry itself saw it: its template number, the four arguments it got
// and the handle of the thread it ran on. JoinAll uses the handle to reach threads that the table
// no longer lists.
struct EntryCall {
    int id;
    uint32_t a, b, c, d;
    RAXO_PTHREAD_T thread;
};

// Guards g_calls, which entries append to from their own threads while the test thread reads it.
// Code that touches g_calls must hold it, also when only reading the size.
std::mutex g_mu;
std::vector<EntryCall> g_calls;
std::atomic<bool> g_block{false};  // entries loop in a cancellation point while set

// Each N gives a separate function with its own address, so a test can tell from a slot's pointer
// or from a logged id which entry was used. The call is logged before the loop on g_block, so
// CallCount reaches its target while the tasks are still alive and blocked.
template <int N> uint32_t Entry(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        // Written inside its own scope so that the lock is released before the loop below. A task
        // cancelled in its sleep while holding g_mu would block every later reader.
        g_calls.push_back({N, a, b, c, d, SelfHandle()});
    }
    while (g_block.load()) (void)RAXO_SleepMs(2);
    // A value that is neither zero nor null, so the thread body tests can show that an entry's
    // result does not become the thread's result.
    return 77;
}

// Expands the integer sequence into an array of function addresses, so that index n holds
// Entry<n>. This turns a run-time number into a template instance.
template <int... N> constexpr std::array<SelfTaskEntry, sizeof...(N)> Entries(std::integer_sequence<int, N...>)
{
    return {&Entry<N>...};
}

// Returns the same pointer for the same n on each call, which the comparisons with apfnEntry rely
// on. Valid numbers are 0 to 23; at() throws beyond that, so a test needing more entries must
// raise the 24.
SelfTaskEntry E(int n)
{
    static const auto table = Entries(std::make_integer_sequence<int, 24>{});
    return table.at(n);
}

// Returns a copy in the order the threads got the lock, which need not be the order in which they
// were started. Tests with several tasks therefore sort it before comparing.
std::vector<int> CalledIds()
{
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<int> ids;
    for (const EntryCall &c : g_calls) ids.push_back(c.id);
    return ids;
}

size_t CallCount()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_calls.size();
}

class SelfTask : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        g_block = false;
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_calls.clear();
        }
        neb_fault_reset();
    }
    void TearDown() override
    {
        g_block = false;
        JoinAll();
        neb_fault_reset();
        FrameworkTest::TearDown();
    }
    // Joins every started task's thread (the library never does), so that
    // no finished thread is left unjoined; deleted ones (in cancelled_) the
    // library has detached: they are never joined.
    void JoinAll()
    {
        if (g_staFidSelfTask != nullptr) {
            for (uint32_t f = 0; f < g_ulFidNum; ++f) {
                for (uint32_t s = 0; s < DOZUDOVUR_SELF_TASKS; ++s) {
                    RAXO_PTHREAD_T &h = g_staFidSelfTask[f].aThreadId[s];
                    if (g_staFidSelfTask[f].ulaCreated[s] == 1 && h != 0 && joined_.insert(h).second) {
                        EXPECT_EQ(RAXO_PthreadJoin(h, nullptr), 0);
                    }
                }
            }
        }
        for (RAXO_PTHREAD_T h : cancelled_) joined_.insert(h);
        cancelled_.clear();
        // Tasks whose slot went with the table (a failed start-up).
        std::vector<RAXO_PTHREAD_T> ran;
        {
            std::lock_guard<std::mutex> g(g_mu);
            for (const EntryCall &c : g_calls) ran.push_back(c.thread);
        }
        for (RAXO_PTHREAD_T h : ran) {
            if (joined_.insert(h).second) (void)RAXO_PthreadJoin(h, nullptr);
        }
    }
    // Starts 3 FIDs (FID 0 registers PID 0) and runs init(phase 0) from
    // FID 0's init function.
    uint32_t StartWith(std::function<void()> init)
    {
        g_fidInit = [init](uint32_t fid, uint32_t phase) -> uint32_t {
            if (fid == 0 && phase == 0) {
                RegisterPids(0, 0);
                if (init) init();
            }
            return 0;
        };
        HookedHost host({0}, 3);
        return host.Start();
    }
    std::set<RAXO_PTHREAD_T> joined_;
    std::vector<RAXO_PTHREAD_T> cancelled_;
};

// Why a test of a waiting deletion skips over an adapter without cleanup
// records.
constexpr const char *kWaitNeedsCleanup =
    "KOR_DeleteSelfTaskWait cannot see the task's end, so it cancels without waiting (0x2014004C), "
    "and a task ended inside a wait runs no done function";

TEST_F(SelfTask, BeforeConfigurationEveryCallFailsItsFidCheck)
{
    EXPECT_EQ(KOR_RegisterSelfTask(0, E(0), 0), KOR_SELF_ERR_FID);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(0, E(0), 0), KOR_SELFC_ERR_FID);
    EXPECT_EQ(KOR_DeleteSelfTask(0, 1), KOR_ERR_DEL_TASK_FID);
    EXPECT_EQ(g_staFidSelfTask, nullptr);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 0u);
    EXPECT_EQ(CallCount(), 0u);
}

TEST_F(SelfTask, CodesInCheckOrder)
{
    ASSERT_EQ(StartWith(nullptr), 0u);
    // FID, at 64 bits, before the entry and the priority.
    EXPECT_EQ(KOR_RegisterSelfTask(3, nullptr, 99), KOR_SELF_ERR_FID);
    // The low 32 bits of this FID are 1, which would be valid among the three FIDs 0 to 2. The
    // error shows that the value is not cut to 32 bits before the check.
    EXPECT_EQ(KOR_RegisterSelfTask((1ULL << 32) + 1, E(0), 0), KOR_SELF_ERR_FID);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(3, nullptr, 99), KOR_SELFC_ERR_FID);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask((1ULL << 32) + 1, E(0), 0), KOR_SELFC_ERR_FID);
    // Entry before the priority.
    EXPECT_EQ(KOR_RegisterSelfTask(0, nullptr, 99), KOR_SELF_ERR_ENTRY);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(0, nullptr, 99), KOR_SELFC_ERR_ENTRY);
    // Priority: 13 accepted, 14 refused.
    EXPECT_EQ(KOR_RegisterSelfTask(0, E(0), 14), KOR_SELF_ERR_PRIO);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(0, E(0), 14), KOR_SELFC_ERR_PRIO);
    // Nothing so far made the array.
    EXPECT_EQ(g_staFidSelfTask, nullptr);
    EXPECT_EQ(KOR_RegisterSelfTask(1, E(0), 13), 1u);
    // Returns 2 because both registration calls share the FID's slots and its count.
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(1, E(1), 13), 2u);
    EXPECT_EQ(g_staFidSelfTask[1].ulaPrio[0], 13u);
    EXPECT_EQ(g_staFidSelfTask[1].ulaPrio[1], 13u);
    // Delete: FID, then task number.
    EXPECT_EQ(KOR_DeleteSelfTask(3, 0), KOR_ERR_DEL_TASK_FID);
    // Cut to 32 bits this would be FID 0 with the valid task number 1, so again only a full-width
    // check gives the FID code.
    EXPECT_EQ(KOR_DeleteSelfTask((1ULL << 32), 1), KOR_ERR_DEL_TASK_FID);
    // Task numbers count from 1, so number n means slot n - 1. 0 and 11 are the nearest values
    // outside the ten slots.
    EXPECT_EQ(KOR_DeleteSelfTask(0, 0), KOR_ERR_DEL_TASK_NO);
    EXPECT_EQ(KOR_DeleteSelfTask(0, 11), KOR_ERR_DEL_TASK_NO);
    EXPECT_EQ(KOR_DeleteSelfTask(0, 255), KOR_ERR_DEL_TASK_NO);
}

TEST_F(SelfTask, TheFirstRegistrationMakesTheArrayAndMarksItsFid)
{
    ASSERT_EQ(StartWith(nullptr), 0u);
    neb_fault_reset();
    neb_fault_record(1);
    EXPECT_EQ(KOR_RegisterSelfTask(2, E(0), 5), 1u);
    neb_fault_record(0);
    ASSERT_NE(g_staFidSelfTask, nullptr);
    neb_fault_call_t rec[8];
    size_t n = neb_fault_recorded(rec, 8);
    // A plain registration makes one recorded adapter call, the allocation, and starts no thread.
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(rec[0].op, "RAXO_MemTypeMallocD");
    // One block holds the records of all three configured FIDs, whichever FID registers first.
    EXPECT_EQ(rec[0].args[0], 3 * sizeof(FidSelfTask));
    EXPECT_EQ(rec[0].args[1], 0u);
    EXPECT_EQ(g_staFidSelfTask[0].ulFid, 0u);
    // ulFid is filled in by a FID's own first registration, so FID 1, which has none, still shows
    // the zero of the fresh array.
    EXPECT_EQ(g_staFidSelfTask[1].ulFid, 0u);
    EXPECT_EQ(g_staFidSelfTask[2].ulFid, 2u);
    EXPECT_EQ(g_staFidSelfTask[0].ucTaskNum, 0u);
    EXPECT_EQ(g_staFidSelfTask[2].ucTaskNum, 1u);
    EXPECT_EQ(g_staFidSelfTask[2].apfnEntry[0], E(0));
    EXPECT_EQ(g_staFidSelfTask[2].ulaPrio[0], 5u);
    EXPECT_EQ(g_staFidSelfTask[2].ulaCreated[0], 0u);
    EXPECT_EQ(g_staFidSelfTask[2].aThreadId[0], 0u);
    // Later registrations reuse it.
    EXPECT_EQ(KOR_RegisterSelfTask(0, E(1), 5), 1u);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 1u);
}

TEST_F(SelfTask, AllocationFailureReturns0x23AndTheNextRegistrationTriesAgain)
{
    ASSERT_EQ(StartWith(nullptr), 0u);
    // Clears the thread creations of start-up from the counters; otherwise the zero expected for
    // RAXO_PthreadCreate below would not hold.
    neb_fault_reset();
    neb_fault_fail_nth("RAXO_MemTypeMallocD", 1, 0);
    EXPECT_EQ(KOR_RegisterSelfTask(0, E(0), 0), KOR_SELF_ERR_RESOURCE);
    EXPECT_EQ(g_staFidSelfTask, nullptr);
    // The count of 1 runs from this arming, not from the start of the test, so it is the next
    // allocation that fails.
    neb_fault_fail_nth("RAXO_MemTypeMallocD", 1, 0);
    // An allocation failure gives KOR_SELF_ERR_RESOURCE from the creating call as well, unlike its
    // FID, entry, priority and full errors, which have KOR_SELFC_ codes.
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(0, E(0), 0), KOR_SELF_ERR_RESOURCE);
    EXPECT_EQ(g_staFidSelfTask, nullptr);
    EXPECT_EQ(neb_fault_calls("RAXO_PthreadCreate"), 0u);
    EXPECT_EQ(KOR_RegisterSelfTask(0, E(0), 0), 1u);
    EXPECT_NE(g_staFidSelfTask, nullptr);
}

TEST_F(SelfTask, AnArrayWhoseSizeDoesNotFit32BitsIsAnAllocationFailure)
{
    // calls starts at 99 so that the zero expected later can only come from the init function
    // having run.
    uint32_t r1 = 0, r2 = 0, calls = 99;
    ASSERT_EQ(StartWith([&] {
                  // Poke the count the way only a huge configuration could
                  // set it (no such configuration gets this far: its ring
                  // table would not fit either).
                  const uint32_t saved = g_ulFidNum;
                  // The smallest count whose array size passes 32 bits. With a record of 100
                  // bytes, say, the count would be 42949673 and the size 4294967300, which cut to
                  // 32 bits is 4: an unchecked product would ask for a tiny block.
                  g_ulFidNum = static_cast<uint32_t>(0xFFFFFFFFull / sizeof(FidSelfTask) + 1);
                  neb_fault_reset();
                  r1 = KOR_RegisterSelfTask(0, E(0), 0);
                  r2 = KOR_RegisterAndCreateSelfTask(0, E(0), 0);
                  calls = neb_fault_calls("RAXO_MemTypeMallocD");
                  // Restored before init returns, because the rest of start-up and JoinAll walk
                  // the tables by this count.
                  g_ulFidNum = saved;
              }),
              0u);
    EXPECT_EQ(r1, KOR_SELF_ERR_RESOURCE);
    EXPECT_EQ(r2, KOR_SELF_ERR_RESOURCE);
    // The size is refused before the allocator is asked at all.
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(g_staFidSelfTask, nullptr);
}

TEST_F(SelfTask, CountsRunFromOneToTenThenTheFidIsFull)
{
    ASSERT_EQ(StartWith(nullptr), 0u);
    neb_fault_reset();
    for (uint32_t i = 1; i <= 10; ++i) EXPECT_EQ(KOR_RegisterSelfTask(0, E(i), 0), i);
    EXPECT_EQ(KOR_RegisterSelfTask(0, E(11), 0), KOR_SELF_ERR_FULL);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(0, E(11), 0), KOR_SELFC_ERR_FULL);
    EXPECT_EQ(g_staFidSelfTask[0].ucTaskNum, 10u);
    for (uint32_t s = 0; s < 10; ++s) EXPECT_EQ(g_staFidSelfTask[0].apfnEntry[s], E(s + 1));
    // Registered after start-up: never started.
    EXPECT_EQ(neb_fault_calls("RAXO_PthreadCreate"), 0u);

    // These entries return at once, so some threads may be over before the eleventh call. The FID
    // is full all the same: a slot is held until it is deleted, not until its thread ends.
    for (uint32_t i = 1; i <= 10; ++i) EXPECT_EQ(KOR_RegisterAndCreateSelfTask(1, E(i), 3), i);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(1, E(11), 3), KOR_SELFC_ERR_FULL);
    EXPECT_EQ(KOR_RegisterSelfTask(1, E(11), 3), KOR_SELF_ERR_FULL);
    EXPECT_EQ(g_staFidSelfTask[1].ucTaskNum, 10u);
    EXPECT_TRUE(WaitFor([] { return CallCount() == 10u; }));
    std::vector<int> ids = CalledIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(SelfTask, EntriesAreCalledWithFourZeros)
{
    // One task goes through start-up and one through the immediate start, so the arguments are
    // checked on both paths.
    ASSERT_EQ(StartWith([] { EXPECT_EQ(KOR_RegisterSelfTask(1, E(1), 0), 1u); }), 0u);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(2, E(2), 0), 1u);
    EXPECT_TRUE(WaitFor([] { return CallCount() == 2u; }));
    std::lock_guard<std::mutex> g(g_mu);
    for (const EntryCall &c : g_calls) {
        EXPECT_EQ(c.a, 0u);
        EXPECT_EQ(c.b, 0u);
        EXPECT_EQ(c.c, 0u);
        EXPECT_EQ(c.d, 0u);
    }
}

TEST_F(SelfTask, TheThreadBodyEndsAtOnceOnANullArgument)
{
    EXPECT_EQ(ORVANE_DOZUDOVUR_SelfTask(nullptr), nullptr);
    // The thread argument is the entry pointer itself, not a pointer to a slot. Called directly,
    // the body runs the entry on the test's own thread, and its 77 is dropped in favour of a null
    // result.
    EXPECT_EQ(ORVANE_DOZUDOVUR_SelfTask(reinterpret_cast<void *>(E(4))), nullptr);
    ASSERT_EQ(CallCount(), 1u);
    EXPECT_EQ(CalledIds()[0], 4);
    // As a thread.
    RAXO_PTHREAD_T h = 0;
    ASSERT_EQ(RAXO_PthreadCreate(&h, nullptr, ORVANE_DOZUDOVUR_SelfTask, nullptr), 0);
    // Preset to a non-null value so that the null seen after the join must have come from the
    // thread.
    void *result = reinterpret_cast<void *>(1);
    EXPECT_EQ(RAXO_PthreadJoin(h, &result), 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(CallCount(), 1u);
}

TEST_F(SelfTask, StartUpStartsEveryPendingTaskOfEveryFid)
{
    ASSERT_EQ(StartWith([] {
                  EXPECT_EQ(KOR_RegisterSelfTask(2, E(20), 1), 1u);
                  EXPECT_EQ(KOR_RegisterSelfTask(2, E(21), 2), 2u);
                  EXPECT_EQ(KOR_RegisterSelfTask(2, E(22), 3), 3u);
                  EXPECT_EQ(KOR_RegisterSelfTask(0, E(1), 0), 1u);
                  EXPECT_EQ(KOR_RegisterSelfTask(0, E(2), 0), 2u);
              }),
              0u);
    EXPECT_TRUE(WaitFor([] { return CallCount() == 5u; }));
    std::vector<int> ids = CalledIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 20, 21, 22}));
    // Each handle lands in its own FID's record at the task's slot.
    for (uint32_t s = 0; s < 3; ++s) {
        EXPECT_EQ(g_staFidSelfTask[2].ulaCreated[s], 1u);
        EXPECT_NE(g_staFidSelfTask[2].aThreadId[s], 0u);
    }
    for (uint32_t s = 0; s < 2; ++s) {
        EXPECT_EQ(g_staFidSelfTask[0].ulaCreated[s], 1u);
        EXPECT_NE(g_staFidSelfTask[0].aThreadId[s], 0u);
    }
    EXPECT_EQ(g_staFidSelfTask[2].aThreadId[3], 0u);
    EXPECT_EQ(g_staFidSelfTask[1].ucTaskNum, 0u);
    EXPECT_EQ(g_staFidSelfTask[2].ucTaskNum, 3u);
    // 3 loops, then the 5 tasks in FID order and slot order, default attributes.
    EXPECT_EQ(neb_fault_calls("RAXO_PthreadCreate"), 8u);
}

TEST_F(SelfTask, StartUpPassesTheSlotsHandlePlaceAndTheEntry)
{
    // Recording is on before the start because the creations of interest happen inside it.
    neb_fault_record(1);
    ASSERT_EQ(StartWith([] { EXPECT_EQ(KOR_RegisterSelfTask(1, E(3), 9), 1u); }), 0u);
    neb_fault_record(0);
    // The first call, with no buffer, only asks for the number of records; the second one fills
    // the vector.
    std::vector<neb_fault_call_t> rec(neb_fault_recorded(nullptr, 0));
    rec.resize(neb_fault_recorded(rec.data(), rec.size()));
    std::vector<neb_fault_call_t> creates;
    for (const auto &c : rec) {
        if (std::strcmp(c.op, "RAXO_PthreadCreate") == 0) creates.push_back(c);
    }
    // Three loop threads come first and the one task last, hence index 3 below.
    ASSERT_EQ(creates.size(), 4u);
    const neb_fault_call_t &c = creates[3];
    // The thread's handle is written straight into the table, so the array must stay where it is
    // while a creation is under way.
    EXPECT_EQ(c.args[0], reinterpret_cast<uintptr_t>(&g_staFidSelfTask[1].aThreadId[0]));
    EXPECT_EQ(c.args[1], 0u);  // default attributes: the priority is not applied
    EXPECT_EQ(c.args[2], reinterpret_cast<uintptr_t>(&ORVANE_DOZUDOVUR_SelfTask));
    EXPECT_EQ(c.args[3], reinterpret_cast<uintptr_t>(E(3)));
}

TEST_F(SelfTask, StartUpFailingToCreateATaskReturnsFour)
{
    // Threads 1 to 3 are the loops, 4 and 5 the tasks: the 5th fails.
    neb_fault_fail_nth("RAXO_PthreadCreate", 5, 11);
    std::vector<RAXO_PTHREAD_T> handles;
    EXPECT_EQ(StartWith([] {
                  EXPECT_EQ(KOR_RegisterSelfTask(0, E(1), 0), 1u);
                  EXPECT_EQ(KOR_RegisterSelfTask(1, E(2), 0), 1u);
              }),
              ORVANE_CFG_ERR_THREAD);
    // A failed start drops the task table as well, so JoinAll can reach the first task only
    // through the handle its entry logged in g_calls.
    EXPECT_TRUE(TablesNull());
    EXPECT_EQ(RunFlag(), 0u);
    // The task started already keeps running (its handle went with the table).
    EXPECT_TRUE(WaitFor([] { return CallCount() == 1u; }));
    EXPECT_EQ(CalledIds()[0], 1);
}

TEST_F(SelfTask, DeletingAStartedTaskCancelsItAndEmptiesTheSlot)
{
    g_block = true;
    ASSERT_EQ(StartWith(nullptr), 0u);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(1, E(1), 0), 1u);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(1, E(2), 4), 2u);
    EXPECT_TRUE(WaitFor([] { return CallCount() == 2u; }));
    FidSelfTask &rec = g_staFidSelfTask[1];
    EXPECT_EQ(rec.ulFid, 1u);
    const RAXO_PTHREAD_T h = rec.aThreadId[0];
    ASSERT_NE(h, 0u);
    neb_fault_reset();
    neb_fault_record(1);
    EXPECT_EQ(KOR_DeleteSelfTask(1, 1), 0u);
    neb_fault_record(0);
    cancelled_.push_back(h);
    // This thread's calls only: the two blocked tasks sleep in RAXO_SleepMs
    // meanwhile, and on a slow target some of their calls fall in the window.
    std::vector<neb_fault_call_t> all(neb_fault_recorded(nullptr, 0)), calls;
    all.resize(std::min(all.size(), neb_fault_recorded(all.data(), all.size())));
    for (const auto &c : all) {
        if (c.thread == static_cast<uint64_t>(pthread_self())) calls.push_back(c);
    }
    // Without the adapter's detach the thread is cancelled only.
    const bool detaches = dzt::AdapterHas("RAXO_PthreadDetach");
    ASSERT_EQ(calls.size(), detaches ? 2u : 1u);
    EXPECT_STREQ(calls[0].op, "RAXO_PthreadCancel");
    EXPECT_EQ(calls[0].args[0], h);
    if (detaches) {
        EXPECT_STREQ(calls[1].op, "RAXO_PthreadDetach");
        EXPECT_EQ(calls[1].args[0], h);
    }
    EXPECT_EQ(rec.aThreadId[0], 0u);
    EXPECT_EQ(rec.ulaCreated[0], 0u);
    EXPECT_EQ(rec.apfnEntry[0], nullptr);
    EXPECT_EQ(rec.ulaPrio[0], 0u);  // kept
    EXPECT_EQ(rec.ucTaskNum, 1u);
    EXPECT_EQ(rec.ulFid, 3u);  // g_ulFidNum
    // The slot is empty now: deleting it again changes nothing.
    neb_fault_reset();
    EXPECT_EQ(KOR_DeleteSelfTask(1, 1), 0u);
    EXPECT_EQ(neb_fault_calls("RAXO_PthreadCancel"), 0u);
    EXPECT_EQ(rec.ucTaskNum, 1u);
    // The other task is still there; let it end.
    EXPECT_EQ(rec.ulaCreated[1], 1u);
    g_block = false;
}

TEST_F(SelfTask, DeletingARegisteredTaskThatHasNotStartedChangesNothing)
{
    ASSERT_EQ(StartWith(nullptr), 0u);
    EXPECT_EQ(KOR_DeleteSelfTask(0, 1), 0u);  // no array yet
    EXPECT_EQ(g_staFidSelfTask, nullptr);
    EXPECT_EQ(KOR_RegisterSelfTask(0, E(1), 6), 1u);
    // A byte copy of the whole record, so that memcmp catches a change in any field, not just
    // those a test would think to list.
    FidSelfTask before;
    std::memcpy(&before, &g_staFidSelfTask[0], sizeof before);
    EXPECT_EQ(KOR_DeleteSelfTask(0, 1), 0u);
    // The number is within 1 to 10, so an empty slot is not an error: the call returns 0 and
    // leaves the record as it was.
    EXPECT_EQ(KOR_DeleteSelfTask(0, 10), 0u);  // an empty slot
    EXPECT_EQ(std::memcmp(&before, &g_staFidSelfTask[0], sizeof before), 0);
    EXPECT_EQ(neb_fault_calls("RAXO_PthreadCancel"), 0u);
}

TEST_F(SelfTask, DeletingTheLastTaskThenRegisteringReusesItsSlot)
{
    ASSERT_EQ(StartWith(nullptr), 0u);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(0, E(1), 0), 1u);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(0, E(2), 0), 2u);
    EXPECT_TRUE(WaitFor([] { return CallCount() == 2u; }));
    // Must come before the delete, which zeroes the handle in the slot.
    cancelled_.push_back(g_staFidSelfTask[0].aThreadId[1]);
    EXPECT_EQ(KOR_DeleteSelfTask(0, 2), 0u);
    // The delete brought the count from 2 to 1, so this registration returns 2 and lands in slot
    // 1.
    EXPECT_EQ(KOR_RegisterSelfTask(0, E(3), 0), 2u);
    EXPECT_EQ(g_staFidSelfTask[0].apfnEntry[1], E(3));
    EXPECT_EQ(g_staFidSelfTask[0].ulaCreated[1], 0u);
}

TEST_F(SelfTask, CreateRecordsItsThreadInTheSlotItWroteNotInALowerPendingOne)
{
    // A task registered for start-up in slot 0, then one
    // registered and started at once in slot 1, both from an init function.
    RAXO_PTHREAD_T slot1 = 0;
    // 9 is neither of the two states, so a copy that was never made cannot pass for one.
    uint32_t created0 = 9, created1 = 9;
    ASSERT_EQ(StartWith([&] {
                  EXPECT_EQ(KOR_RegisterSelfTask(0, E(1), 0), 1u);
                  EXPECT_EQ(KOR_RegisterAndCreateSelfTask(0, E(2), 5), 2u);
                  // Read inside init because start-up changes slot 0 later: the flag must be 0 at
                  // this point and 1 once StartWith has returned.
                  created0 = g_staFidSelfTask[0].ulaCreated[0];
                  created1 = g_staFidSelfTask[0].ulaCreated[1];
                  slot1 = g_staFidSelfTask[0].aThreadId[1];
                  EXPECT_EQ(g_staFidSelfTask[0].aThreadId[0], 0u);
              }),
              0u);
    EXPECT_EQ(created0, 0u);
    EXPECT_EQ(created1, 1u);
    EXPECT_NE(slot1, 0u);
    // Start-up started the pending task in slot 0; the other kept its thread.
    EXPECT_EQ(g_staFidSelfTask[0].ulaCreated[0], 1u);
    EXPECT_NE(g_staFidSelfTask[0].aThreadId[0], 0u);
    EXPECT_EQ(g_staFidSelfTask[0].aThreadId[1], slot1);
    EXPECT_TRUE(WaitFor([] { return CallCount() == 2u; }));
    // WaitFor stops as soon as two calls are seen. The pause gives a wrongly repeated start the
    // time to show up as a third.
    std::this_thread::sleep_for(milliseconds(50));
    std::vector<int> ids = CalledIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{1, 2}));  // each entry exactly once
}

TEST_F(SelfTask, RegistrationAfterDeletingAnEarlierTaskNeverOverwritesARunningOne)
{
    // Delete the first of three started tasks, register again:
    // the new task takes the freed slot 0, not slot 2 (ucTaskNum), which
    // still holds the third task's running thread.
    g_block = true;
    ASSERT_EQ(StartWith(nullptr), 0u);
    for (uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(KOR_RegisterAndCreateSelfTask(0, E(i), 0), i);
    EXPECT_TRUE(WaitFor([] { return CallCount() == 3u; }));
    FidSelfTask &rec = g_staFidSelfTask[0];
    const RAXO_PTHREAD_T third = rec.aThreadId[2];
    cancelled_.push_back(rec.aThreadId[0]);
    EXPECT_EQ(KOR_DeleteSelfTask(0, 1), 0u);
    EXPECT_EQ(rec.ucTaskNum, 2u);
    // The result is the new count, not the slot. The task sits in slot 0, so deleting it would
    // take task number 1, not the 3 returned here. The two agree only when no lower slot was free.
    EXPECT_EQ(KOR_RegisterSelfTask(0, E(4), 1), 3u);
    EXPECT_EQ(rec.apfnEntry[0], E(4));
    EXPECT_EQ(rec.ulaCreated[0], 0u);
    EXPECT_EQ(rec.aThreadId[0], 0u);
    EXPECT_EQ(rec.apfnEntry[2], E(3));
    EXPECT_EQ(rec.ulaCreated[2], 1u);
    // The third task's handle must survive; if it were overwritten, nothing could cancel or join
    // that thread through the table any more.
    EXPECT_EQ(rec.aThreadId[2], third);
    // And with the immediate start: delete task 2, create: slot 1.
    cancelled_.push_back(rec.aThreadId[1]);
    EXPECT_EQ(KOR_DeleteSelfTask(0, 2), 0u);
    // Slot 1 is free again and the count is 2, so the call returns 3 while the thread goes into
    // slot 1.
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(0, E(5), 1), 3u);
    EXPECT_EQ(rec.apfnEntry[1], E(5));
    EXPECT_EQ(rec.ulaCreated[1], 1u);
    EXPECT_NE(rec.aThreadId[1], 0u);
    EXPECT_EQ(rec.aThreadId[2], third);
    // The next registration fills slot 3.
    EXPECT_EQ(KOR_RegisterSelfTask(0, E(6), 1), 4u);
    EXPECT_EQ(rec.apfnEntry[3], E(6));
    g_block = false;
}

// One adapter call to fail and the value given to the fault injector for it.
struct CreateFault {
    const char *op;
    int64_t value;
};

// A fault case's name: its operation without "RAXO_".
std::string OpName(const ::testing::TestParamInfo<CreateFault> &info) { return std::string(info.param.op + 5); }

class SelfTaskCreateFault : public SelfTask, public ::testing::WithParamInterface<CreateFault> {};

TEST_P(SelfTaskCreateFault, FailureReturns0x23AndLeavesTheSlotEmpty)
{
    ASSERT_EQ(StartWith(nullptr), 0u);
    // With the array in place the create cannot fail on allocation, so the injected fault is what
    // it meets. It also fills slot 0, which puts the failing task in slot 1.
    EXPECT_EQ(KOR_RegisterSelfTask(0, E(1), 0), 1u);  // makes the array
    neb_fault_fail_nth(GetParam().op, 1, GetParam().value);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(0, E(2), 7), KOR_SELF_ERR_RESOURCE);
    // Shows that the fault was really hit; without it the test could pass on some other failure
    // with the same code.
    EXPECT_EQ(neb_fault_failures(GetParam().op), 1u);
    FidSelfTask &rec = g_staFidSelfTask[0];
    // The failed task is taken out of the count again, and its entry must go too, or a later
    // start-up pass would find it pending.
    EXPECT_EQ(rec.ucTaskNum, 1u);
    EXPECT_EQ(rec.apfnEntry[1], nullptr);
    EXPECT_EQ(rec.ulaCreated[1], 0u);
    EXPECT_EQ(rec.aThreadId[1], 0u);
    // The next registration takes that slot.
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(0, E(3), 7), 2u);
    EXPECT_EQ(rec.apfnEntry[1], E(3));
    EXPECT_EQ(rec.ulaCreated[1], 1u);
    EXPECT_TRUE(WaitFor([] { return CallCount() == 1u; }));
    // Only entry 3 ran: the failed attempt with entry 2 left no thread behind.
    EXPECT_EQ(CalledIds()[0], 3);
}

INSTANTIATE_TEST_SUITE_P(Adapter, SelfTaskCreateFault,
                         ::testing::Values(CreateFault{"RAXO_PthreadAttrInit", -1},
                                           CreateFault{"RAXO_PthreadAttrSetSchedpolicy", 22},
                                           CreateFault{"RAXO_PthreadAttrSetSchedparam", 22},
                                           CreateFault{"RAXO_PthreadCreate", 11}),
                         OpName);

TEST_F(SelfTask, AFailedCreateDuringInitIsNeverStartedByStartUp)
{
    ASSERT_EQ(StartWith([] {
                  // Armed inside init, right before the call, so that the creation that fails is
                  // this task's and not that of a loop thread.
                  neb_fault_fail_nth("RAXO_PthreadCreate", 1, 11);
                  EXPECT_EQ(KOR_RegisterAndCreateSelfTask(0, E(1), 0), KOR_SELF_ERR_RESOURCE);
              }),
              0u);
    // There is no event to wait for when nothing should happen, so the test allows time for a
    // wrong start to be logged.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(CallCount(), 0u);
    EXPECT_EQ(g_staFidSelfTask[0].ulaCreated[0], 0u);
}

TEST_F(SelfTask, CreateAsksForPolicyOneAtThePriorityGiven)
{
    ASSERT_EQ(StartWith(nullptr), 0u);
    EXPECT_EQ(KOR_RegisterSelfTask(0, E(0), 0), 1u);
    neb_fault_reset();
    neb_fault_record(1);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(0, E(1), 9), 2u);
    neb_fault_record(0);
    std::vector<neb_fault_call_t> rec(neb_fault_recorded(nullptr, 0));
    rec.resize(neb_fault_recorded(rec.data(), rec.size()));
    std::vector<std::string> ops;
    for (const auto &c : rec) ops.push_back(c.op);
    std::vector<std::string> want{"RAXO_PthreadAttrInit", "RAXO_PthreadAttrSetSchedpolicy",
                                  "RAXO_PthreadAttrSetSchedparam", "RAXO_PthreadCreate"};
    if (dzt::AdapterHas("RAXO_PthreadSetName")) want.push_back("RAXO_PthreadSetName");  // else unnamed
    EXPECT_EQ(ops, want);
    ASSERT_EQ(rec.size(), want.size());
    EXPECT_EQ(rec[1].args[1], 1u);              // policy 1
    EXPECT_EQ(rec[2].args[0], rec[0].args[0]);  // the same attributes
    EXPECT_EQ(rec[3].args[1], rec[0].args[0]);
    EXPECT_EQ(rec[3].args[0], reinterpret_cast<uintptr_t>(&g_staFidSelfTask[0].aThreadId[1]));
    EXPECT_EQ(rec[3].args[3], reinterpret_cast<uintptr_t>(E(1)));
    EXPECT_TRUE(WaitFor([] { return CallCount() == 1u; }));
}

TEST_F(SelfTask, AfterShutDownRegistrationsFailTheirFidCheckAndDeleteIsANoOp)
{
    ASSERT_EQ(StartWith([] { EXPECT_EQ(KOR_RegisterSelfTask(1, E(1), 0), 1u); }), 0u);
    EXPECT_TRUE(WaitFor([] { return CallCount() == 1u; }));
    // Has to come before the shut-down, which drops the table with the handles. TearDown calls
    // JoinAll again, and joined_ keeps it from joining the same thread twice.
    JoinAll();
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    EXPECT_EQ(g_staFidSelfTask, nullptr);
    neb_fault_reset();
    EXPECT_EQ(KOR_RegisterSelfTask(1, E(2), 0), KOR_SELF_ERR_FID);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(1, E(2), 0), KOR_SELFC_ERR_FID);
    // Returns 0, where the same kind of call before the first configuration gives
    // KOR_ERR_DEL_TASK_FID, so callers cannot use it to tell whether the framework is up.
    EXPECT_EQ(KOR_DeleteSelfTask(1, 1), 0u);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 0u);
    EXPECT_EQ(g_staFidSelfTask, nullptr);
    // The number of live tracked blocks is back at the fixture's base value, so the task array was
    // freed and the refused calls allocated nothing that stayed.
    EXPECT_EQ(LiveBlocks(), base_);
}

/* ---- Tasks of a function and an argument, and the waiting deletion ---- */

// What one task of KOR_CreateSelfTask saw: its argument, and whether its
// done function has run (and on which thread).
struct ArgTask {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};  // lets a busy task's function return
    std::atomic<bool> done{false};
    std::atomic<RAXO_PTHREAD_T> thread{0};
    std::atomic<RAXO_PTHREAD_T> doneThread{0};
};

// Waits in an adapter sleep until released: a deletion ends it there.
void SleepingTask(void *p)
{
    auto *t = static_cast<ArgTask *>(p);
    t->thread = SelfHandle();
    t->started = true;
    while (!t->release.load()) (void)RAXO_SleepMs(2);
}

// Never enters an adapter wait until released: a cancel cannot end it.
void BusyTask(void *p)
{
    auto *t = static_cast<ArgTask *>(p);
    t->started = true;
    while (!t->release.load()) std::this_thread::yield();
}

// Slow on purpose, so a deletion that did not wait for it returns first.
void SlowDone(void *p)
{
    auto *t = static_cast<ArgTask *>(p);
    std::this_thread::sleep_for(milliseconds(100));
    t->doneThread = SelfHandle();
    t->done = true;
}

// Starts framework and a created task of fid, and waits until it runs: its number.
class ArgSelfTask : public SelfTask {
protected:
    uint8_t Started(uint64_t fid, KOR_SELF_TASK_FN fn, ArgTask &t)
    {
        uint8_t no = 0;
        EXPECT_EQ(KOR_CreateSelfTask(fid, fn, &t, SlowDone, 0, &no), 0u);
        EXPECT_TRUE(WaitFor([&] { return t.started.load(); })) << "the task never ran";
        return no;
    }
};

TEST_F(SelfTask, CreateChecksInOrderAndHandsBackTheNumberOfTheSlotItTook)
{
    DZ_SKIP_WITHOUT(RAXO_CleanupPush, kWaitNeedsCleanup);
    ArgTask t;
    uint8_t no = 0;
    EXPECT_EQ(KOR_CreateSelfTask(0, SleepingTask, &t, nullptr, 0, &no), KOR_SELFC_ERR_FID);  // not started
    ASSERT_EQ(StartWith(nullptr), 0u);
    struct Row {
        const char *name;
        uint64_t fid;
        KOR_SELF_TASK_FN fn;
        uint8_t *pNo;
        uint32_t prio;
        uint32_t code;
    } rows[] = {
        {"FID out of range, at 64 bits", (1ULL << 32), nullptr, nullptr, 99, KOR_SELFC_ERR_FID},
        {"null function", 0, nullptr, nullptr, 99, KOR_SELFC_ERR_ENTRY},
        {"null number address", 0, SleepingTask, nullptr, 99, KOR_SELFC_ERR_TASKNO},
        {"priority above 13", 0, SleepingTask, &no, 14, KOR_SELFC_ERR_PRIO},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(KOR_CreateSelfTask(r.fid, r.fn, &t, nullptr, r.prio, r.pNo), r.code) << r.name;
    }
    EXPECT_EQ(g_staFidSelfTask, nullptr) << "a refused call made the table";

    // Three tasks, the first deleted: the next one takes slot 0, number 1,
    // where the register functions' count would say 3.
    ArgTask a[4];
    uint8_t nos[4] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(KOR_CreateSelfTask(1, SleepingTask, &a[i], nullptr, 13, &nos[i]), 0u);
        EXPECT_EQ(nos[i], i + 1);
    }
    EXPECT_TRUE(WaitFor([&] { return a[0].started && a[1].started && a[2].started; }));
    EXPECT_EQ(KOR_DeleteSelfTaskWait(1, nos[0], 10000), 0u);
    ASSERT_EQ(KOR_CreateSelfTask(1, SleepingTask, &a[3], nullptr, 0, &nos[3]), 0u);
    EXPECT_EQ(nos[3], 1u);
    EXPECT_EQ(g_staFidSelfTask[1].ucTaskNum, 3u);
    EXPECT_NE(g_staFidSelfTask[1].apfnEntry[0], nullptr);  // the slot counts as taken
    EXPECT_TRUE(WaitFor([&] { return a[3].started.load(); }));
    EXPECT_EQ(a[3].thread.load(), g_staFidSelfTask[1].aThreadId[0]);
    // Every tenth one fills the FID; an eleventh is refused.
    for (uint8_t n = 4; n <= 10; ++n) {
        uint8_t got = 0;
        EXPECT_EQ(KOR_CreateSelfTask(1, SleepingTask, &a[3], nullptr, 0, &got), 0u);
        EXPECT_EQ(got, n);
    }
    uint8_t untouched = 0xAB;
    EXPECT_EQ(KOR_CreateSelfTask(1, SleepingTask, &t, nullptr, 0, &untouched), KOR_SELFC_ERR_FULL);
    EXPECT_EQ(untouched, 0xABu);
    for (uint8_t n = 1; n <= 10; ++n) EXPECT_EQ(KOR_DeleteSelfTaskWait(1, n, 10000), 0u) << int(n);
    EXPECT_EQ(g_staFidSelfTask[1].ucTaskNum, 0u);
}

TEST_F(ArgSelfTask, WaitingDeletionReturnsOnlyOnceTheTaskHasEndedAndItsDoneFunctionRan)
{
    DZ_SKIP_WITHOUT(RAXO_CleanupPush, kWaitNeedsCleanup);
    ASSERT_EQ(StartWith(nullptr), 0u);
    ArgTask t;
    const uint8_t no = Started(2, SleepingTask, t);
    const RAXO_PTHREAD_T h = g_staFidSelfTask[2].aThreadId[no - 1];
    EXPECT_EQ(KOR_DeleteSelfTaskWait(2, no, 10000), 0u);
    // The done function ran on the task's own thread before the return.
    EXPECT_TRUE(t.done.load());
    EXPECT_EQ(t.doneThread.load(), h);
    EXPECT_EQ(g_staFidSelfTask[2].aThreadId[no - 1], 0u);
    EXPECT_EQ(g_staFidSelfTask[2].ucTaskNum, 0u);
}

TEST_F(ArgSelfTask, WaitingDeletionOfAReturnedTaskIsAtOnceAndLimitsItsWaitForABusyOne)
{
    DZ_SKIP_WITHOUT(RAXO_CleanupPush, kWaitNeedsCleanup);
    ASSERT_EQ(StartWith(nullptr), 0u);
    ArgTask returned, busy;
    returned.release = true;
    const uint8_t noReturned = Started(0, SleepingTask, returned);
    EXPECT_TRUE(WaitFor([&] { return returned.done.load(); }));
    EXPECT_EQ(KOR_DeleteSelfTaskWait(0, noReturned, 1), 0u);  // ended already: no wait needed

    const uint32_t live = LiveBlocks();
    const uint8_t noBusy = Started(0, BusyTask, busy);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KOR_DeleteSelfTaskWait(0, noBusy, 50), KOR_ERR_DEL_TASK_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(40));
    EXPECT_EQ(g_staFidSelfTask[0].ucTaskNum, 0u);  // the slot is empty all the same
    EXPECT_FALSE(busy.done.load());
    // Released, the function returns; its thread still finishes the task.
    busy.release = true;
    EXPECT_TRUE(WaitFor([&] { return busy.done.load(); })) << "the done function of a task given up on never ran";
    EXPECT_TRUE(WaitFor([&] { return LiveBlocks() == live; })) << "the thread did not free the task's record";
}

TEST_F(SelfTask, WaitingDeletionOfARegisteredTaskCancelsWithoutWaiting)
{
    g_block = true;
    ASSERT_EQ(StartWith(nullptr), 0u);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(1, E(1), 0), 1u);
    EXPECT_TRUE(WaitFor([] { return CallCount() == 1u; }));
    cancelled_.push_back(g_staFidSelfTask[1].aThreadId[0]);
    EXPECT_EQ(KOR_DeleteSelfTaskWait(1, 1, 10000), KOR_ERR_DEL_TASK_NOWAIT);
    EXPECT_EQ(g_staFidSelfTask[1].ucTaskNum, 0u);
    EXPECT_EQ(KOR_DeleteSelfTaskWait(1, 1, 10000), 0u);  // empty now
    EXPECT_EQ(KOR_DeleteSelfTaskWait(3, 1, 0), KOR_ERR_DEL_TASK_FID);
    EXPECT_EQ(KOR_DeleteSelfTaskWait(1, 11, 0), KOR_ERR_DEL_TASK_NO);
}

TEST_F(ArgSelfTask, ACreatedTaskOutlivingShutDownFreesItsOwnRecord)
{
    ASSERT_EQ(StartWith(nullptr), 0u);
    ArgTask t;
    (void)Started(0, SleepingTask, t);
    const RAXO_PTHREAD_T h = t.thread.load();
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    t.release = true;
    EXPECT_EQ(RAXO_PthreadJoin(h, nullptr), 0);
    EXPECT_TRUE(t.done.load());
    EXPECT_EQ(LiveBlocks(), base_);
}

// A task ended inside a wait by either deletion: by the end of shut-down
// nothing of it is live, over an adapter with cleanup records (the thread
// finishes for itself) and without them (nothing finishes for it then).
struct DeletionCase {
    const char *name;
    bool wait;  // KOR_DeleteSelfTaskWait, else KOR_DeleteSelfTask
};

class DeletedInAWait : public ArgSelfTask, public ::testing::WithParamInterface<DeletionCase> {};

TEST_P(DeletedInAWait, LeavesNoBlockLiveAfterShutDown)
{
    const bool cleanup = dzt::AdapterHas("RAXO_CleanupPush");
    ASSERT_EQ(StartWith(nullptr), 0u);
    ArgTask t;
    const uint8_t no = Started(1, SleepingTask, t);
    const RAXO_PTHREAD_T h = t.thread.load();
    if (GetParam().wait) {
        EXPECT_EQ(KOR_DeleteSelfTaskWait(1, no, 10000), cleanup ? 0u : KOR_ERR_DEL_TASK_NOWAIT);
    } else {
        EXPECT_EQ(KOR_DeleteSelfTask(1, no), 0u);
    }
    if (cleanup) {
        // The thread finishes for itself: its done function runs (and is
        // the last to touch t).
        EXPECT_TRUE(WaitFor([&] { return t.done.load(); })) << "the done function never ran";
    } else if (!dzt::AdapterHas("RAXO_PthreadDetach")) {
        // Neither detached nor joined by the deletion: once joined here the
        // thread has ended in its sleep, and nothing ran for it.
        EXPECT_EQ(RAXO_PthreadJoin(h, nullptr), 0);
        EXPECT_FALSE(t.done.load());
    }
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    // A detached thread may still be giving its record back.
    EXPECT_TRUE(WaitFor([&] { return LiveBlocks() == base_; })) << "the deleted task's record is still live";
}

INSTANTIATE_TEST_SUITE_P(Deletions, DeletedInAWait,
                         ::testing::Values(DeletionCase{"Waiting", true}, DeletionCase{"NotWaiting", false}),
                         dzt::CaseName());

class ArgSelfTaskFault : public ArgSelfTask, public ::testing::WithParamInterface<CreateFault> {};

TEST_P(ArgSelfTaskFault, FailureReturns0x23LeavesTheSlotEmptyAndCallsNoDoneFunction)
{
    DZ_SKIP_WITHOUT(RAXO_CleanupPush, kWaitNeedsCleanup);
    ASSERT_EQ(StartWith(nullptr), 0u);
    ArgTask first, refused;
    const uint8_t no = Started(0, SleepingTask, first);  // makes the tables
    const uint32_t live = LiveBlocks();
    neb_fault_fail_nth(GetParam().op, 1, GetParam().value);
    uint8_t untouched = 0xAB;
    EXPECT_EQ(KOR_CreateSelfTask(0, SleepingTask, &refused, SlowDone, 0, &untouched), KOR_SELF_ERR_RESOURCE);
    EXPECT_EQ(neb_fault_failures(GetParam().op), 1u);
    EXPECT_EQ(untouched, 0xABu);
    FidSelfTask &rec = g_staFidSelfTask[0];
    EXPECT_EQ(rec.ucTaskNum, 1u);
    EXPECT_EQ(rec.apfnEntry[1], nullptr);
    EXPECT_EQ(rec.aThreadId[1], 0u);
    EXPECT_EQ(LiveBlocks(), live) << "the refused task's record stayed";
    EXPECT_FALSE(refused.started.load() || refused.done.load());
    EXPECT_EQ(KOR_DeleteSelfTaskWait(0, no, 10000), 0u);
}

INSTANTIATE_TEST_SUITE_P(Adapter, ArgSelfTaskFault,
                         ::testing::Values(CreateFault{"RAXO_MemTypeMallocD", 0}, CreateFault{"RAXO_SemInit", -1},
                                           CreateFault{"RAXO_PthreadAttrSetSchedpolicy", 22},
                                           CreateFault{"RAXO_PthreadCreate", 11}),
                         OpName);

}  // namespace
