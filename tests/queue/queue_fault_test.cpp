// Named message queues with adapter operations failed or forced through
// neb_fault (linked first): every allocation and initialisation failure of
// a creation and a write leaves things as they were; the run time going
// back (or wrapping) ends a timed wait; the adapter calls that the queue
// prescribe (and those they forbid) are made or not.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fault/neb_fault.h"
#include "queue_test_util.h"

using namespace dzt;

namespace {

constexpr uint32_t kSentinel = 0xDEADBEEFu;

// The value that makes an operation fail: null for the allocator, -1 for
// the initialisations.
int64_t FailValue(const char *op) { return std::strcmp(op, "RAXO_MemTypeMallocD") == 0 ? 0 : -1; }

const char *const kCreateOps[] = {"RAXO_MemTypeMallocD", "RAXO_MutexInit", "RAXO_SemInit"};

// What a creation that fails at call k of op gives, and the blocks it
// leaves: on the first creation (the registry is made), call 1 of the
// allocator and of RAXO_MutexInit belong to the registry.
struct Expect {
    uint32_t code;
    uint32_t live;  // blocks afterwards: 0 (no registry) or 1 (the anchor)
};

Expect ExpectedFirstCreation(const char *op, uint32_t k)
{
    const bool alloc = std::strcmp(op, "RAXO_MemTypeMallocD") == 0;
    const bool mutex = std::strcmp(op, "RAXO_MutexInit") == 0;
    if ((alloc || mutex) && k == 1) return {alloc ? KOR_ERR_QUE_NOMEM : KOR_ERR_QUE_SYNC, 0};
    return {alloc ? KOR_ERR_QUE_NOMEM : KOR_ERR_QUE_SYNC, 1};
}

TEST(QueueFault, FirstCreationSweep)
{
    neb_fault_reset();
    uint32_t id = 0;
    ASSERT_EQ(KOR_QueueCreate("sweep", 4, &id, 0, 16), 0u);
    uint32_t counts[3];
    for (size_t i = 0; i < 3; ++i) counts[i] = neb_fault_calls(kCreateOps[i]);
    EXPECT_EQ(counts[0], 2u);  // anchor, record
    EXPECT_EQ(counts[1], 2u);  // list mutex, queue mutex
    EXPECT_EQ(counts[2], 2u);  // message and room semaphores
    ASSERT_EQ(KOR_QueueDelete(id), 0u);
    ASSERT_EQ(LiveBlocks(), 0u);
    uint32_t nextId = 2;
    for (size_t i = 0; i < 3; ++i) {
        for (uint32_t k = 1; k <= counts[i]; ++k) {
            neb_fault_reset();
            neb_fault_fail_nth(kCreateOps[i], k, FailValue(kCreateOps[i]));
            uint32_t got = kSentinel;
            const uint32_t rc = KOR_QueueCreate("sweep", 4, &got, 0, 16);
            ASSERT_EQ(neb_fault_failures(kCreateOps[i]), 1u) << kCreateOps[i] << " #" << k;
            const Expect e = ExpectedFirstCreation(kCreateOps[i], k);
            EXPECT_EQ(rc, e.code) << kCreateOps[i] << " #" << k;
            EXPECT_EQ(got, kSentinel) << kCreateOps[i] << " #" << k;
            EXPECT_EQ(LiveBlocks(), e.live) << kCreateOps[i] << " #" << k;
            // Whatever was initialised for the queue was destroyed again.
            const uint32_t inits = neb_fault_calls("RAXO_MutexInit") + neb_fault_calls("RAXO_SemInit") -
                                   neb_fault_failures("RAXO_MutexInit") - neb_fault_failures("RAXO_SemInit");
            const uint32_t registryMutex = e.live;  // made and kept with the anchor
            EXPECT_EQ(neb_fault_calls("RAXO_MutexDestroy") + neb_fault_calls("RAXO_SemDestroy"), inits - registryMutex)
                << kCreateOps[i] << " #" << k;
            // No ID was consumed, and the next creation works.
            neb_fault_reset();
            ASSERT_EQ(KOR_QueueCreate("sweep", 4, &got, 0, 16), 0u);
            EXPECT_EQ(got, nextId) << kCreateOps[i] << " #" << k;
            ++nextId;
            ASSERT_EQ(KOR_QueueDelete(got), 0u);
            EXPECT_EQ(LiveBlocks(), 0u);
        }
    }
}

TEST(QueueFault, LaterCreationSweep)
{
    const uint32_t keep = MakeQueue(2, 2);
    ASSERT_EQ(WriteStr(keep, "k"), 0u);
    const uint32_t live = LiveBlocks();  // anchor, record, the message's block
    EXPECT_EQ(live, 3u);
    neb_fault_reset();
    uint32_t id = 0;
    ASSERT_EQ(KOR_QueueCreate("n", 4, &id, 1, 16), 0u);
    uint32_t counts[3];
    for (size_t i = 0; i < 3; ++i) counts[i] = neb_fault_calls(kCreateOps[i]);
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(counts[1], 1u);
    EXPECT_EQ(counts[2], 2u);
    ASSERT_EQ(KOR_QueueDelete(id), 0u);
    uint32_t nextId = id + 1;
    for (size_t i = 0; i < 3; ++i) {
        for (uint32_t k = 1; k <= counts[i]; ++k) {
            neb_fault_reset();
            neb_fault_fail_nth(kCreateOps[i], k, FailValue(kCreateOps[i]));
            uint32_t got = kSentinel;
            const uint32_t rc = KOR_QueueCreate("n", 4, &got, 1, 16);
            ASSERT_EQ(neb_fault_failures(kCreateOps[i]), 1u);
            EXPECT_EQ(rc, i == 0 ? KOR_ERR_QUE_NOMEM : KOR_ERR_QUE_SYNC) << kCreateOps[i] << " #" << k;
            EXPECT_EQ(got, kSentinel);
            EXPECT_EQ(LiveBlocks(), live) << kCreateOps[i] << " #" << k;
            neb_fault_reset();
            ASSERT_EQ(KOR_QueueCreate("n", 4, &got, 1, 16), 0u);
            EXPECT_EQ(got, nextId++);
            ASSERT_EQ(KOR_QueueDelete(got), 0u);
        }
    }
    // The queue that was there all along is untouched.
    EXPECT_EQ(KOR_QueueGetMsgNum(keep), 1u);
    uint32_t rc;
    EXPECT_EQ(ReadStr(keep, 2, 0, &rc), "k");
}

TEST(QueueFault, FailedCreationAfterBuildingTheRegistryLeavesItEmpty)
{
    neb_fault_reset();
    neb_fault_fail_nth("RAXO_MemTypeMallocD", 2, 0);  // the record
    uint32_t id = kSentinel;
    EXPECT_EQ(KOR_QueueCreate("x", 1, &id, 0, 1), KOR_ERR_QUE_NOMEM);
    EXPECT_EQ(id, kSentinel);
    EXPECT_EQ(LiveBlocks(), 1u);  // the anchor stays
    EXPECT_EQ(TALVO_ADAPT_OpenQueSameID(1), nullptr);
    EXPECT_EQ(KOR_QueueDelete(1), KOR_ERR_QUE_DEL_NOTFOUND);
    EXPECT_EQ(KOR_QueueGetMsgNum(1), KOR_ERR_QUE_NUM_NOTFOUND);
    EXPECT_EQ(TALVO_ADAPT_DelQueue(nullptr), KOR_ERR_FAIL);
    EXPECT_EQ(LiveBlocks(), 1u);
    neb_fault_reset();
    QueueRecord fake{};
    EXPECT_EQ(TALVO_ADAPT_DelQueue(&fake), 0u);  // empty chain: torn down
    EXPECT_EQ(LiveBlocks(), 0u);
    EXPECT_EQ(neb_fault_calls("RAXO_MutexDestroy"), 1u);  // the list mutex
    EXPECT_EQ(MakeQueue(1, 1), 1u);
}

TEST(QueueFault, InitQueListFailures)
{
    neb_fault_reset();
    neb_fault_fail_nth("RAXO_MemTypeMallocD", 1, 0);
    EXPECT_EQ(TALVO_ADAPT_InitQueList(), KOR_ERR_QUE_NOMEM);
    EXPECT_EQ(LiveBlocks(), 0u);
    neb_fault_reset();
    neb_fault_fail_nth("RAXO_MutexInit", 1, -1);
    EXPECT_EQ(TALVO_ADAPT_InitQueList(), KOR_ERR_QUE_SYNC);
    EXPECT_EQ(LiveBlocks(), 0u);
    EXPECT_EQ(TALVO_ADAPT_OpenQueSameID(1), nullptr);
    neb_fault_reset();
    EXPECT_EQ(TALVO_ADAPT_InitQueList(), 0u);
    EXPECT_EQ(LiveBlocks(), 1u);
}

// State of a queue that a failed write must leave alone.
struct Snapshot {
    uint32_t num, live;
    int msgTokens, roomTokens;
    QueueNode *head, *tail;
};

Snapshot Take(QueueRecord *q)
{
    return {q->ulMsgNum, LiveBlocks(), SemValue(&q->stMsgSem), SemValue(&q->stRoomSem), q->pstHead, q->pstTail};
}

void ExpectSame(const Snapshot &a, const Snapshot &b, const std::string &what)
{
    EXPECT_EQ(a.num, b.num) << what;
    EXPECT_EQ(a.live, b.live) << what;
    EXPECT_EQ(a.msgTokens, b.msgTokens) << what;
    EXPECT_EQ(a.roomTokens, b.roomTokens) << what;
    EXPECT_EQ(a.head, b.head) << what;
    EXPECT_EQ(a.tail, b.tail) << what;
}

TEST(QueueFault, WriteAllocationFailuresLeaveTheQueueAsItWas)
{
    const uint32_t id = MakeQueue(8, 16);
    QueueRecord *q = Record(id);
    for (int filled = 0; filled <= 2; ++filled) {
        {
            const uint32_t k = 1;  // the one block: the node with its copy
            const Snapshot before = Take(q);
            neb_fault_reset();
            neb_fault_fail_nth("RAXO_MemTypeMallocD", k, 0);
            EXPECT_EQ(WriteStr(id, "lost", 0), KOR_ERR_QUE_NOMEM);
            EXPECT_EQ(neb_fault_failures("RAXO_MemTypeMallocD"), 1u);
            EXPECT_EQ(neb_fault_calls("RAXO_SemPost"), 0u);
            ExpectSame(before, Take(q), "filled " + std::to_string(filled) + " alloc #" + std::to_string(k));
            // The mutex was released: the next write goes through.
            EXPECT_EQ(WriteStr(id, "f" + std::to_string(filled) + std::to_string(k), 0), 0u);
        }
    }
    neb_fault_reset();
    // Only the good messages, in order.
    uint32_t rc;
    for (int filled = 0; filled <= 2; ++filled) {
        {
            EXPECT_EQ(ReadStr(id, 16, 0, &rc), "f" + std::to_string(filled) + "1");
        }
    }
    EXPECT_EQ(KOR_QueueGetMsgNum(id), 0u);
    EXPECT_EQ(KOR_QueueDelete(id), 0u);
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(QueueFault, AllocationFailureAfterWaitingForRoomKeepsTheToken)
{
    for (uint32_t timeout : {0u, kSlow ? 30000u : 10000u}) {
        {
            const uint32_t k = 1;
            const uint32_t id = MakeQueue(1, 4);
            QueueRecord *q = Record(id);
            ASSERT_EQ(WriteStr(id, "a"), 0u);
            neb_fault_reset();
            // The writer waits for room (no allocation yet); the read
            // allocates nothing; so this is the writer's node with its copy.
            neb_fault_fail_nth("RAXO_MemTypeMallocD", k, 0);
            std::atomic<uint32_t> wrc{kSentinel};
            std::thread writer([id, timeout, &wrc] { wrc = WriteStr(id, "b", timeout); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            uint32_t rc;
            EXPECT_EQ(ReadStr(id, 4, 0, &rc), "a");
            writer.join();
            EXPECT_EQ(wrc.load(), KOR_ERR_QUE_NOMEM) << "timeout " << timeout << " #" << k;
            EXPECT_EQ(q->ulMsgNum, 0u);
            EXPECT_EQ(q->pstHead, nullptr);
            EXPECT_EQ(SemValue(&q->stMsgSem), 0);
            EXPECT_EQ(SemValue(&q->stRoomSem), 0);  // the token taken is not given back
            EXPECT_EQ(LiveBlocks(), 2u);            // the anchor and the record
            neb_fault_reset();
            ASSERT_EQ(KOR_QueueDelete(id), 0u);
        }
    }
    EXPECT_EQ(LiveBlocks(), 0u);
}

/* ---------------------------------------------------------------------
 * The run time going back
 * --------------------------------------------------------------------- */

// A full queue of capacity 1 with a room token left behind: a writer that
// finds it full wakes at once and has a fruitless pass.
uint32_t FullQueueWithStaleRoomToken()
{
    const uint32_t id = MakeQueue(1, 4);
    EXPECT_EQ(WriteStr(id, "a"), 0u);
    uint32_t rc;
    EXPECT_EQ(ReadStr(id, 4, 0, &rc), "a");
    EXPECT_EQ(WriteStr(id, "b"), 0u);
    EXPECT_EQ(SemValue(&Record(id)->stRoomSem), 1);
    return id;
}

struct RunTimes {
    int64_t t0, t1;
};

TEST(QueueFault, RunTimeGoingBackEndsATimedWrite)
{
    const RunTimes cases[] = {{5000, 4000}, {0xFFFFFFF0LL, 0x10}, {1, 0}};
    for (const RunTimes &c : cases) {
        const uint32_t id = FullQueueWithStaleRoomToken();
        neb_fault_reset();
        neb_fault_fail_nth("RAXO_GetSysRunTime", 1, c.t0);
        neb_fault_fail_nth("RAXO_GetSysRunTime", 2, c.t1);
        const int64_t start = NowMs();
        EXPECT_EQ(WriteStr(id, "c", 100000), KOR_ERR_QUE_WRITE_TIMEOUT) << c.t0;
        EXPECT_LT(NowMs() - start, kSlackMs);
        EXPECT_EQ(neb_fault_calls("RAXO_GetSysRunTime"), 2u);
        EXPECT_EQ(neb_fault_calls("RAXO_SleepMs"), 1u);  // one fruitless pass
        EXPECT_EQ(neb_fault_calls("RAXO_SemTimedWait"), 1u);
        EXPECT_EQ(KOR_QueueGetMsgNum(id), 1u);
        neb_fault_reset();
        EXPECT_EQ(KOR_QueueDelete(id), 0u);
    }
}

TEST(QueueFault, RunTimeGoingBackEndsATimedRead)
{
    const RunTimes cases[] = {{5000, 4000}, {0xFFFFFFF0LL, 0x10}, {1, 0}};
    for (const RunTimes &c : cases) {
        const uint32_t id = MakeQueue(2, 4);
        QueueRecord *q = Record(id);
        ASSERT_EQ(RAXO_SemPost(&q->stMsgSem), 0);  // a token without a message
        neb_fault_reset();
        neb_fault_fail_nth("RAXO_GetSysRunTime", 1, c.t0);
        neb_fault_fail_nth("RAXO_GetSysRunTime", 2, c.t1);
        const int64_t start = NowMs();
        uint32_t rc;
        (void)ReadStr(id, 4, 100000, &rc);
        EXPECT_EQ(rc, KOR_ERR_QUE_READ_EXPIRED) << c.t0;
        EXPECT_LT(NowMs() - start, kSlackMs);
        EXPECT_EQ(neb_fault_calls("RAXO_GetSysRunTime"), 2u);
        EXPECT_EQ(neb_fault_calls("RAXO_SleepMs"), 1u);
        neb_fault_reset();
        EXPECT_EQ(KOR_QueueDelete(id), 0u);
    }
}

TEST(QueueFault, ElapsedTimeComesOffTheTimeLeft)
{
    // Run times forced so that each fruitless pass "takes" 30 ms of a 100 ms
    // time-out: passes 1 to 3 leave 70, 40, 10; pass 4 uses the rest up.
    const uint32_t id = FullQueueWithStaleRoomToken();
    neb_fault_reset();
    for (uint32_t pass = 0; pass < 4; ++pass) {
        neb_fault_fail_nth("RAXO_GetSysRunTime", 2 * pass + 1, 1000 + 100 * pass);
        neb_fault_fail_nth("RAXO_GetSysRunTime", 2 * pass + 2, 1000 + 100 * pass + 30);
    }
    EXPECT_EQ(WriteStr(id, "c", 100), KOR_ERR_QUE_WRITE_TIMEOUT);
    // Four passes: had the elapsed time not come off the time left, the
    // loop would have gone on (the fifth pass would read real run times).
    EXPECT_EQ(neb_fault_calls("RAXO_GetSysRunTime"), 8u);
    EXPECT_EQ(neb_fault_calls("RAXO_SleepMs"), 4u);
    EXPECT_EQ(neb_fault_calls("RAXO_SemTimedWait"), 4u);
    neb_fault_reset();
    EXPECT_EQ(KOR_QueueDelete(id), 0u);
}

TEST(QueueFault, EachTimedPassBuildsAFreshDeadline)
{
    // Each pass reads the time of day (with a scratch zone record) for its
    // deadline before its timed wait, and waits on the queue's semaphore.
    const uint32_t id = MakeQueue(2, 4);
    QueueRecord *q = Record(id);
    ASSERT_EQ(RAXO_SemPost(&q->stMsgSem), 0);
    neb_fault_reset();
    neb_fault_record(1);
    uint32_t rc;
    (void)ReadStr(id, 4, 20, &rc);
    neb_fault_record(0);
    EXPECT_EQ(rc, KOR_ERR_QUE_READ_EXPIRED);
    std::vector<neb_fault_call_t> calls(neb_fault_recorded(nullptr, 0));
    calls.resize(neb_fault_recorded(calls.data(), calls.size()));
    uint32_t passes = 0;
    bool sawTime = false;
    for (const auto &call : calls) {
        if (std::strcmp(call.op, "RAXO_GetTimeOfDay") == 0) {
            sawTime = true;
            EXPECT_NE(call.args[1], 0u);  // a scratch zone record
        }
        if (std::strcmp(call.op, "RAXO_SemTimedWait") == 0) {
            EXPECT_TRUE(sawTime) << "a timed wait without a fresh time of day";
            EXPECT_EQ(call.args[0], reinterpret_cast<uint64_t>(&q->stMsgSem));
            sawTime = false;
            ++passes;
        }
    }
    EXPECT_GE(passes, 2u);
    EXPECT_EQ(neb_fault_calls("RAXO_SleepMs"), passes);
    neb_fault_reset();
    EXPECT_EQ(KOR_QueueDelete(id), 0u);
}

/* ---------------------------------------------------------------------
 * Calls prescribed and forbidden
 * --------------------------------------------------------------------- */

TEST(QueueFault, WriteWithRoomTouchesNoRoomToken)
{
    const uint32_t id = MakeQueue(4, 4);
    neb_fault_reset();
    ASSERT_EQ(WriteStr(id, "a", 50), 0u);
    ASSERT_EQ(WriteStr(id, "b", 0), 0u);
    EXPECT_EQ(neb_fault_calls("RAXO_SemWait"), 0u);
    EXPECT_EQ(neb_fault_calls("RAXO_SemTimedWait"), 0u);
    EXPECT_EQ(neb_fault_calls("RAXO_SemPost"), 2u);         // one message token each
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 2u);  // one block per message
    EXPECT_EQ(neb_fault_calls("RAXO_SleepMs"), 0u);
    neb_fault_reset();
    uint32_t rc;
    (void)ReadStr(id, 4, 0, &rc);
    EXPECT_EQ(neb_fault_calls("RAXO_SemWait"), 1u);
    EXPECT_EQ(neb_fault_calls("RAXO_SemPost"), 0u);  // not full: no room token
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeFreeD"), 1u);
}

TEST(QueueFault, UntimedWriteToCapacityZeroDoesNotWait)
{
    const uint32_t id = MakeQueue(0, 4);
    neb_fault_reset();
    EXPECT_EQ(WriteStr(id, "a", 0), KOR_ERR_QUE_WRITE_TIMEOUT);
    EXPECT_EQ(neb_fault_calls("RAXO_SemWait"), 0u);
    EXPECT_EQ(neb_fault_calls("RAXO_SemTimedWait"), 0u);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 0u);
}

TEST(QueueFault, RoomTokenRetriesEveryMillisecond)
{
    const uint32_t id = FullQueueWithStaleRoomToken();
    neb_fault_reset();
    EXPECT_EQ(WriteStr(id, "c", 60), KOR_ERR_QUE_WRITE_TIMEOUT);
    const uint32_t sleeps = neb_fault_calls("RAXO_SleepMs");
    EXPECT_GE(sleeps, 2u);   // several passes ...  (fewer on a loaded machine)
    EXPECT_LE(sleeps, 60u);  // ... of at least 1 ms each
    EXPECT_EQ(neb_fault_calls("RAXO_SemTimedWait"), sleeps);
    // Each pass handed the token back: the posts equal the passes.
    EXPECT_EQ(neb_fault_calls("RAXO_SemPost"), sleeps);
}

TEST(QueueFault, DeletionReleasesEverything)
{
    const uint32_t id = MakeQueue(8, 8);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(WriteStr(id, "m"), 0u);
    neb_fault_reset();
    EXPECT_EQ(KOR_QueueDelete(id), 0u);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeFreeD"), 5u + 2u);  // messages, record, anchor
    EXPECT_EQ(neb_fault_calls("RAXO_SemDestroy"), 2u);
    EXPECT_EQ(neb_fault_calls("RAXO_MutexDestroy"), 2u);  // the queue's and the list's
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(QueueFault, ExhaustedIdsReleaseTheNewRecord)
{
    for (uint32_t i = 1; i <= 0xFFFEu; ++i) ASSERT_EQ(TALVO_ADAPT_PrdcQueueID(), i);
    neb_fault_reset();
    uint32_t id = kSentinel;
    EXPECT_EQ(KOR_QueueCreate("x", 1, &id, 0, 1), KOR_ERR_QUE_ID_PTR);
    EXPECT_EQ(id, kSentinel);
    EXPECT_EQ(neb_fault_calls("RAXO_MutexDestroy"), 1u);
    EXPECT_EQ(neb_fault_calls("RAXO_SemDestroy"), 2u);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeFreeD"), 1u);
    EXPECT_EQ(LiveBlocks(), 1u);  // the registry stays
}

}  // namespace
