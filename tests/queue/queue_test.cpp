// Named message queues against the real adapter: codes
// in check order, IDs, names, capacity 0, truncation, FIFO order, counting,
// the timed paths, deletion and the registry's life, the building blocks.
// Every case runs in its own process (one CTest test per case), so each
// starts with no registry and IDs from 1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "queue_test_util.h"

using namespace dzt;

namespace {

// Preset for ID variables before a creation that must fail. IDs end at 0xFFFE, so this value can't
// be mistaken for one handed out, and finding it unchanged proves the call wrote nothing through
// the pointer.
constexpr uint32_t kSentinel = 0xDEADBEEFu;

/* ---------------------------------------------------------------------
 * Codes in check order
 * --------------------------------------------------------------------- */

struct CreateCase {
    // Printed when a row fails, since all rows share the same assertion lines.
    const char *what;
    uint32_t mode;
    uint32_t maxLen;
    // True replaces only the pointer with null; the other arguments keep the values the row gives.
    bool nullName;
    bool nullId;
    uint32_t expected;
};

TEST(QueueCodes, CreateChecksInOrder)
{
    const CreateCase cases[] = {
        {"mode 2", 2, 8, false, false, KOR_ERR_QUE_MODE},
        {"mode 255", 255, 8, false, false, KOR_ERR_QUE_MODE},
        {"mode 0xFFFFFFFF", 0xFFFFFFFFu, 8, false, false, KOR_ERR_QUE_MODE},
        {"max length 0", 0, 0, false, false, KOR_ERR_QUE_MAXLEN},
        {"null name", 1, 8, true, false, KOR_ERR_QUE_NAME},
        {"null ID pointer", 0, 8, false, true, KOR_ERR_QUE_ID_PTR},
        // Two (or more) bad arguments at once: the first check decides.
        {"mode 2 + null name", 2, 8, true, false, KOR_ERR_QUE_MODE},
        {"mode 2 + max length 0", 2, 0, false, false, KOR_ERR_QUE_MODE},
        {"max length 0 + null ID pointer", 0, 0, false, true, KOR_ERR_QUE_MAXLEN},
        {"max length 0 + null name", 1, 0, true, false, KOR_ERR_QUE_MAXLEN},
        {"null name + null ID pointer", 0, 8, true, true, KOR_ERR_QUE_NAME},
        {"everything bad", 7, 0, true, true, KOR_ERR_QUE_MODE},
    };
    for (const CreateCase &c : cases) {
        uint32_t id = kSentinel;
        const uint32_t rc =
            KOR_QueueCreate(c.nullName ? nullptr : "name", 4, c.nullId ? nullptr : &id, c.mode, c.maxLen);
        EXPECT_EQ(rc, c.expected) << c.what << std::hex << " got 0x" << rc;
        EXPECT_EQ(id, kSentinel) << c.what;
        // Nothing is allocated before the argument tests pass: no registry.
        EXPECT_EQ(LiveBlocks(), 0u) << c.what;
    }
    // No ID was consumed by any of them.
    EXPECT_EQ(MakeQueue(1, 1), 1u);
}

// The order is data pointer, ID, length. Rows run one after another on the same queue, and the two
// accepted writes come last, so the count after the loop also shows that the ten rejected rows
// queued nothing.
TEST(QueueCodes, WriteChecksInOrder)
{
    const uint32_t id = MakeQueue(4, 8);
    // Holds 15 characters and a terminator, so the row with length 9 stays inside the array and is
    // refused only because the queue's limit is 8.
    const char data[16] = "0123456789abcde";
    struct {
        const char *what;
        uint32_t id;
        const void *data;
        uint32_t len;
        uint32_t expected;
    } cases[] = {
        {"null data, bad ID, length 0", 999, nullptr, 0, KOR_ERR_QUE_WRITE_NULL},
        {"null data, good ID, good length", id, nullptr, 4, KOR_ERR_QUE_WRITE_NULL},
        {"bad ID, length 0", 999, data, 0, KOR_ERR_QUE_WRITE_NOTFOUND},
        {"bad ID, length too long", 999, data, 9, KOR_ERR_QUE_WRITE_NOTFOUND},
        {"ID 0", 0, data, 4, KOR_ERR_QUE_WRITE_NOTFOUND},
        {"ID 0xFFFF", 0xFFFF, data, 4, KOR_ERR_QUE_WRITE_NOTFOUND},
        {"ID 0xFFFFFFFF", 0xFFFFFFFFu, data, 4, KOR_ERR_QUE_WRITE_NOTFOUND},
        {"length 0", id, data, 0, KOR_ERR_QUE_WRITE_LEN},
        {"length max + 1", id, data, 9, KOR_ERR_QUE_WRITE_LEN},
        {"length 0xFFFFFFFF", id, data, 0xFFFFFFFFu, KOR_ERR_QUE_WRITE_LEN},
        {"length max", id, data, 8, 0},
        {"length 1", id, data, 1, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(KOR_QueueWrite(c.id, c.data, c.len, 0), c.expected) << c.what;
    }
    EXPECT_EQ(KOR_QueueGetMsgNum(id), 2u);
    char buf[16] = {};
    // The 8-byte write was accepted before the 1-byte one, so it comes out first. The result is
    // the message's length, not the buffer's 16.
    EXPECT_EQ(KOR_QueueRead(id, 0, buf, sizeof buf), 8u);
    EXPECT_EQ(std::memcmp(buf, data, 8), 0);
}

// The order differs from writing: length first, then buffer, then ID. That is why a zero length
// with a bad ID gives the length code here, while a write gives the not-found code.
TEST(QueueCodes, ReadChecksInOrder)
{
    const uint32_t id = MakeQueue(4, 8);
    char buf[8];
    struct {
        const char *what;
        uint32_t id;
        void *buf;
        uint32_t len;
        uint32_t expected;
    } cases[] = {
        {"length 0, null buffer, bad ID", 999, nullptr, 0, KOR_ERR_QUE_READ_LEN},
        {"length 0, null buffer", id, nullptr, 0, KOR_ERR_QUE_READ_LEN},
        {"length 0, bad ID", 999, buf, 0, KOR_ERR_QUE_READ_LEN},
        {"null buffer, bad ID", 999, nullptr, 8, KOR_ERR_QUE_READ_NULL},
        {"null buffer", id, nullptr, 8, KOR_ERR_QUE_READ_NULL},
        {"bad ID", 999, buf, 8, KOR_ERR_QUE_READ_NOTFOUND},
        {"ID 0", 0, buf, 8, KOR_ERR_QUE_READ_NOTFOUND},
        {"ID 0xFFFF", 0xFFFF, buf, 8, KOR_ERR_QUE_READ_NOTFOUND},
        {"ID 2^32 - 1", 0xFFFFFFFFu, buf, 8, KOR_ERR_QUE_READ_NOTFOUND},
    };
    for (const auto &c : cases) {
        // The time-out of 5 matters if a check were lost: the queue is empty, and a read with
        // time-out 0 would wait without limit instead of failing the row.
        EXPECT_EQ(KOR_QueueRead(c.id, 5, c.buf, c.len), c.expected) << c.what;
    }
}

// With no registry every lookup ends in the not-found code of its own operation, and none of these
// calls may build the registry as a side effect, hence zero live blocks at the end.
TEST(QueueCodes, NothingExistsBeforeTheFirstCreation)
{
    EXPECT_EQ(KOR_QueueDelete(1), KOR_ERR_QUE_DEL_NOTFOUND);
    EXPECT_EQ(KOR_QueueDelete(0), KOR_ERR_QUE_DEL_NOTFOUND);
    EXPECT_EQ(KOR_QueueGetMsgNum(1), KOR_ERR_QUE_NUM_NOTFOUND);
    EXPECT_EQ(KOR_QueueWrite(1, "x", 1, 0), KOR_ERR_QUE_WRITE_NOTFOUND);
    char c;
    EXPECT_EQ(KOR_QueueRead(1, 0, &c, 1), KOR_ERR_QUE_READ_NOTFOUND);
    EXPECT_EQ(TALVO_ADAPT_OpenQueSameID(1), nullptr);
    // The missing registry is noticed before the null pointer. Once a registry exists, the same
    // call gives KOR_ERR_FAIL instead.
    EXPECT_EQ(TALVO_ADAPT_DelQueue(nullptr), KOR_ERR_QUE_DELQ_NOTFOUND);
    QueueRecord fake{};
    EXPECT_EQ(TALVO_ADAPT_DelQueue(&fake), KOR_ERR_QUE_DELQ_NOTFOUND);
    EXPECT_EQ(LiveBlocks(), 0u);
}

/* ---------------------------------------------------------------------
 * IDs
 * --------------------------------------------------------------------- */

TEST(QueueIds, SequentialAndNeverReused)
{
    EXPECT_EQ(MakeQueue(1, 1), 1u);
    EXPECT_EQ(MakeQueue(1, 1), 2u);
    EXPECT_EQ(KOR_QueueDelete(2), 0u);
    // ID 2 is free again at this point, yet the creation must move on to 3. A holder of the old ID
    // 2 therefore gets not-found rather than somebody else's queue.
    EXPECT_EQ(MakeQueue(1, 1), 3u);
    EXPECT_EQ(KOR_QueueDelete(2), KOR_ERR_QUE_DEL_NOTFOUND);
    EXPECT_EQ(KOR_QueueGetMsgNum(2), KOR_ERR_QUE_NUM_NOTFOUND);
    // Queues 1 and 3 are the last two, so deleting them empties the chain and takes the registry
    // with it.
    EXPECT_EQ(KOR_QueueDelete(1), 0u);
    EXPECT_EQ(KOR_QueueDelete(3), 0u);
    // The registry was torn down; the next creation builds it anew and the
    // IDs go on.
    EXPECT_EQ(LiveBlocks(), 0u);
    // The ID counter has to live outside the registry: if it were freed and rebuilt with it, this
    // creation would return 1.
    EXPECT_EQ(MakeQueue(1, 1), 4u);
    EXPECT_NE(TALVO_ADAPT_OpenQueSameID(4), nullptr);
    EXPECT_EQ(TALVO_ADAPT_OpenQueSameID(4)->ulQueueId, 4u);
    EXPECT_EQ(KOR_QueueDelete(4), 0u);
    EXPECT_EQ(LiveBlocks(), 0u);
}

// Valid IDs run from 1 to 0xFFFE, and each can be handed out once per process. The case uses up
// the range, then checks that neither deletions nor a rebuilt registry make it start again.
TEST(QueueIds, ExhaustionAfter65534Creations)
{
    constexpr uint32_t kAll = 0xFFFEu;
    for (uint32_t i = 1; i <= kAll; ++i) {
        uint32_t id = 0;
        // The mode alternates between 0 and 1 through i & 1, so queues of both modes draw on the
        // same ID range.
        const uint32_t rc = KOR_QueueCreate("", 0, &id, i & 1u, 1);
        // ASSERT rather than EXPECT, so the first failure ends the case instead of repeating up to
        // 65,534 times.
        ASSERT_EQ(rc, 0u) << i;
        ASSERT_EQ(id, i);
    }
    const uint32_t live = LiveBlocks();  // the anchor and 65,534 records
    EXPECT_EQ(live, kAll + 1u);
    uint32_t id = kSentinel;
    // Running out of IDs is reported with the same code as a null ID pointer, so a caller can't
    // tell the two apart by the code alone.
    EXPECT_EQ(KOR_QueueCreate("late", 4, &id, 0, 8), KOR_ERR_QUE_ID_PTR);
    EXPECT_EQ(id, kSentinel);
    EXPECT_EQ(LiveBlocks(), live);  // no record left behind
    // The building block signals exhaustion with 0, which is never a valid ID.
    EXPECT_EQ(TALVO_ADAPT_PrdcQueueID(), 0u);
    // After deletions the range stays used up.
    for (uint32_t i = 1; i <= 100; ++i) ASSERT_EQ(KOR_QueueDelete(i), 0u);
    EXPECT_EQ(KOR_QueueCreate("late", 4, &id, 0, 8), KOR_ERR_QUE_ID_PTR);
    EXPECT_EQ(id, kSentinel);
    // 100 records fewer than before: the failed creation in between must not have kept one.
    EXPECT_EQ(LiveBlocks(), live - 100u);
    for (uint32_t i = 101; i <= kAll; ++i) ASSERT_EQ(KOR_QueueDelete(i), 0u);
    EXPECT_EQ(LiveBlocks(), 0u);  // registry torn down
    // Also with a fresh registry: the creation builds it, then finds no ID
    // and leaves the (empty) registry in place.
    EXPECT_EQ(KOR_QueueCreate("late", 4, &id, 0, 8), KOR_ERR_QUE_ID_PTR);
    EXPECT_EQ(id, kSentinel);
    EXPECT_EQ(LiveBlocks(), 1u);
    EXPECT_EQ(KOR_QueueDelete(1), KOR_ERR_QUE_DEL_NOTFOUND);
    EXPECT_EQ(TALVO_ADAPT_DelQueue(nullptr), KOR_ERR_FAIL);  // a registry exists
    QueueRecord fake{};
    EXPECT_EQ(TALVO_ADAPT_DelQueue(&fake), 0u);  // empty chain: torn down
    EXPECT_EQ(LiveBlocks(), 0u);
}

// Drawing an ID uses it up even if no queue is ever made with it, so the first real queue here
// gets 3.
TEST(QueueIds, BuildingBlockHandsOutIdsOnce)
{
    EXPECT_EQ(TALVO_ADAPT_PrdcQueueID(), 1u);
    EXPECT_EQ(TALVO_ADAPT_PrdcQueueID(), 2u);
    EXPECT_EQ(MakeQueue(1, 1), 3u);  // those two are consumed
    // Concurrent callers never get the same ID.
    std::vector<std::thread> threads;
    // One vector per thread, created before the threads start. Each thread appends only to its
    // own, so the vectors need no lock and the ID counter is the only thing the threads compete
    // for.
    std::vector<std::vector<uint32_t>> got(4);
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop variable changes while the thread runs.
        threads.emplace_back([&got, t] {
            for (int i = 0; i < 1000; ++i) got[t].push_back(TALVO_ADAPT_PrdcQueueID());
        });
    }
    for (auto &th : threads) th.join();
    // One flag per 16-bit value, indexed by ID. The range checks below come first, so the index
    // stays inside the vector.
    std::vector<bool> seen(0x10000, false);
    for (const auto &v : got) {
        for (uint32_t x : v) {
            // 4 threads draw 1,000 IDs each after 1, 2 and 3 are gone, which gives 4 to 4003. With
            // 4,000 distinct values in a range of 4,000, there can be no gaps either.
            ASSERT_GE(x, 4u);
            ASSERT_LE(x, 4003u);
            ASSERT_FALSE(seen[x]) << x;
            seen[x] = true;
        }
    }
    EXPECT_EQ(MakeQueue(1, 1), 4004u);
}

/* ---------------------------------------------------------------------
 * Names, capacity 0, lengths
 * --------------------------------------------------------------------- */

TEST(QueueNames, FortyZeroAndDuplicate)
{
    // 26 letters, 10 digits and 4 more letters make 40, which is 8 more than the record's name
    // field holds.
    const char forty[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
    ASSERT_EQ(std::strlen(forty), 40u);
    const uint32_t a = MakeQueue(2, 4, 0, forty);
    QueueRecord *ra = Record(a);
    ASSERT_NE(ra, nullptr);
    EXPECT_EQ(std::memcmp(ra->acName, forty, 32), 0);  // 32 bytes, no terminator
    const uint32_t b = MakeQueue(2, 4, 1, "");
    QueueRecord *rb = Record(b);
    ASSERT_NE(rb, nullptr);
    const char zeros[32] = {};
    // An empty name must leave all 32 bytes zero, not just the first one.
    EXPECT_EQ(std::memcmp(rb->acName, zeros, 32), 0);
    EXPECT_EQ(rb->ulQueueMode, 1u);
    // Names need not be unique: the same name twice gives two separate queues, so only the ID
    // identifies a queue.
    const uint32_t c = MakeQueue(2, 4, 0, "same");
    const uint32_t d = MakeQueue(2, 4, 0, "same");
    EXPECT_NE(c, d);
    // The remaining 28 elements are zero by initialisation, so the comparisons also require that a
    // short name is padded with zeros to the end of the field.
    char expect[32] = {'s', 'a', 'm', 'e'};
    EXPECT_EQ(std::memcmp(Record(c)->acName, expect, 32), 0);
    EXPECT_EQ(std::memcmp(Record(d)->acName, expect, 32), 0);
    // A name of exactly 32 characters.
    const uint32_t e = MakeQueue(2, 4, 0, "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(std::memcmp(Record(e)->acName, "0123456789ABCDEF0123456789ABCDEF", 32), 0);
    // The record's fields as created.
    EXPECT_EQ(ra->ulMaxMsgNum, 2u);
    EXPECT_EQ(ra->ulMaxMsgLen, 4u);
    EXPECT_EQ(ra->ulMsgNum, 0u);
    EXPECT_EQ(ra->pstHead, nullptr);
    EXPECT_EQ(ra->pstTail, nullptr);
}

// Capacity 0 is accepted at creation, but no read can ever make room in such a queue.
TEST(QueueCapacity, ZeroTakesNoMessage)
{
    const uint32_t id = MakeQueue(0, 8);
    // Time-out 0 fails at once: it could never succeed.
    int64_t t0 = NowMs();
    // On a full queue with real capacity, time-out 0 waits without limit. Here that would hang for
    // good, so the write must report a time-out immediately.
    EXPECT_EQ(WriteStr(id, "abc", 0), KOR_ERR_QUE_WRITE_TIMEOUT);
    EXPECT_LT(NowMs() - t0, kSlackMs);
    // A timed write waits its time-out, then fails the same way.
    t0 = NowMs();
    EXPECT_EQ(WriteStr(id, "abc", 40), KOR_ERR_QUE_WRITE_TIMEOUT);
    const int64_t took = NowMs() - t0;
    // The lower bound is 2 ms under the requested 40, to tolerate clock rounding; the upper bound
    // allows kSlackMs for scheduling delays.
    EXPECT_GE(took, 38);
    EXPECT_LT(took, 40 + kSlackMs);
    EXPECT_EQ(KOR_QueueGetMsgNum(id), 0u);
    uint32_t rc;
    (void)ReadStr(id, 8, 20, &rc);
    EXPECT_EQ(rc, KOR_ERR_QUE_READ_TIMEOUT);
    EXPECT_EQ(KOR_QueueDelete(id), 0u);
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(QueueData, ReadTruncation)
{
    const uint32_t id = MakeQueue(8, 16);
    ASSERT_EQ(WriteStr(id, "ABCDE"), 0u);
    uint32_t rc;
    EXPECT_EQ(ReadStr(id, 100, 0, &rc), "ABCDE");
    EXPECT_EQ(rc, 5u);
    ASSERT_EQ(WriteStr(id, "ABCDE"), 0u);
    ASSERT_EQ(WriteStr(id, "FGHIJ"), 0u);
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(KOR_QueueRead(id, 0, buf, 3), 3u);
    EXPECT_EQ(std::memcmp(buf, "ABC###", 6), 0);  // nothing written past 3 bytes
    EXPECT_EQ(KOR_QueueGetMsgNum(id), 1u);        // the rest of ABCDE is gone
    EXPECT_EQ(ReadStr(id, 100, 0, &rc), "FGHIJ");
    EXPECT_EQ(LiveBlocks(), 2u);  // anchor and record: the message blocks are freed
}

TEST(QueueData, CallerMayReuseItsBufferAtOnce)
{
    const uint32_t id = MakeQueue(4, 4);
    char data[4] = {'w', 'x', 'y', 'z'};
    ASSERT_EQ(KOR_QueueWrite(id, data, 4, 0), 0u);
    // Wiping the array while the message still waits shows that the queue holds a copy and not the
    // caller's pointer.
    std::memset(data, 0, sizeof data);
    uint32_t rc;
    EXPECT_EQ(ReadStr(id, 4, 0, &rc), "wxyz");
}

std::string Msg(uint32_t mode, uint32_t i)
{
    return std::to_string(mode) + ":" + std::to_string(i) + std::string(i % 40, static_cast<char>('a' + i % 26));
}

TEST(QueueData, FifoOrderInBothModes)
{
    for (uint32_t mode = 0; mode <= 1; ++mode) {
        // The queue never fills: it holds at most 1,000 messages against a capacity of 2,000. This
        // matters because everything runs in one thread, and a write with time-out 0 to a full
        // queue would block forever.
        const uint32_t id = MakeQueue(2000, 64, mode);
        std::vector<std::string> expected;
        for (uint32_t i = 0; i < 1000; ++i) {
            expected.push_back(Msg(mode, i));
            ASSERT_EQ(WriteStr(id, expected.back()), 0u) << i;
        }
        EXPECT_EQ(KOR_QueueGetMsgNum(id), 1000u);
        // Index of the next message due. It runs separately from i because expected keeps growing
        // during the loop.
        size_t next = 0;
        for (uint32_t i = 0; i < 1000; ++i) {
            uint32_t rc;
            ASSERT_EQ(ReadStr(id, 64, 0, &rc), expected[next]) << next;
            ++next;
            // True for 143 values of i (0, 7, up to 994), so 1,143 messages pass through in total.
            if (i % 7 == 0) {  // writes in between: head and tail move past each other
                expected.push_back("t" + std::to_string(i));
                ASSERT_EQ(WriteStr(id, expected.back()), 0u);
            }
        }
        // Fetches the 143 messages that the writes in between left behind.
        while (next < expected.size()) {
            uint32_t rc;
            ASSERT_EQ(ReadStr(id, 64, 0, &rc), expected[next]) << next;
            ++next;
        }
        EXPECT_EQ(KOR_QueueGetMsgNum(id), 0u);
        QueueRecord *q = Record(id);
        // Both ends must be cleared when the last message goes; a tail left set would point at a
        // freed block.
        EXPECT_EQ(q->pstHead, nullptr);
        EXPECT_EQ(q->pstTail, nullptr);
        EXPECT_EQ(KOR_QueueDelete(id), 0u);
    }
    EXPECT_EQ(LiveBlocks(), 0u);
}

// Each message is the 4 bytes of a running number, so the reader notices a lost, repeated or
// swapped message as soon as v differs from i.
TEST(QueueData, FifoOrderBetweenThreadsThroughASmallQueue)
{
    for (uint32_t mode = 0; mode <= 1; ++mode) {
        const uint32_t id = MakeQueue(3, 8, mode);
        // A small capacity makes both sides wait often; the writer also meets
        // room tokens left behind and retries every 1 ms, which
        // bounds the rate, so the count stays modest.
        constexpr uint32_t n = kSlow ? 500 : 3000;
        // n is a compile-time constant, so the lambda can use it without capturing it.
        std::thread writer([id] {
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_EQ(KOR_QueueWrite(id, &i, sizeof i, 0), 0u);
            }
        });
        for (uint32_t i = 0; i < n; ++i) {
            // Preset to a number the writer never sends, so a read that copies nothing can't pass
            // as a correct one.
            uint32_t v = 0xFFFFFFFFu;
            ASSERT_EQ(KOR_QueueRead(id, 0, &v, sizeof v), 4u);
            ASSERT_EQ(v, i);
        }
        // The writer must have left its last call before the queue is deleted below.
        writer.join();
        EXPECT_EQ(KOR_QueueGetMsgNum(id), 0u);
        EXPECT_EQ(KOR_QueueDelete(id), 0u);
    }
}

TEST(QueueCount, CountsWaitingMessages)
{
    const uint32_t id = MakeQueue(8, 4);
    EXPECT_EQ(KOR_QueueGetMsgNum(id), 0u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(WriteStr(id, "m"), 0u);
    EXPECT_EQ(KOR_QueueGetMsgNum(id), 3u);
    uint32_t rc;
    (void)ReadStr(id, 4, 0, &rc);
    EXPECT_EQ(KOR_QueueGetMsgNum(id), 2u);
    // id + 1 was never handed out. The count and the error share one return value, so a caller has
    // to compare with the code before using the number.
    EXPECT_EQ(KOR_QueueGetMsgNum(id + 1), KOR_ERR_QUE_NUM_NOTFOUND);
}

/* ---------------------------------------------------------------------
 * Timed paths and the room token
 * --------------------------------------------------------------------- */

TEST(QueueTimed, WriteToFullQueueTimesOut)
{
    const uint32_t id = MakeQueue(2, 4);
    ASSERT_EQ(WriteStr(id, "a"), 0u);
    ASSERT_EQ(WriteStr(id, "b"), 0u);
    const int64_t t0 = NowMs();
    EXPECT_EQ(WriteStr(id, "c", 50), KOR_ERR_QUE_WRITE_TIMEOUT);
    const int64_t took = NowMs() - t0;
    EXPECT_GE(took, 48);
    EXPECT_LT(took, 50 + kSlackMs);
    // The timed-out message must not have been queued after all.
    EXPECT_EQ(KOR_QueueGetMsgNum(id), 2u);
}

TEST(QueueTimed, WriteToFullQueueSucceedsWhenAReaderMakesRoom)
{
    const uint32_t id = MakeQueue(2, 4);
    ASSERT_EQ(WriteStr(id, "a"), 0u);
    ASSERT_EQ(WriteStr(id, "b"), 0u);
    std::thread reader = ReadLater(id, 15, "a");
    EXPECT_EQ(WriteStr(id, "c", kSlow ? 20000 : 5000), 0u);
    reader.join();
    uint32_t rc;
    EXPECT_EQ(ReadStr(id, 4, 0, &rc), "b");
    EXPECT_EQ(ReadStr(id, 4, 0, &rc), "c");
}

// With time-out 0 a write to a full queue waits without limit, provided the capacity is not 0.
TEST(QueueTimed, UntimedWriteToFullQueueSucceedsOnceAReadMakesRoom)
{
    const uint32_t id = MakeQueue(1, 4);
    ASSERT_EQ(WriteStr(id, "a"), 0u);
    // Atomic because the writer thread sets it while this thread reads it.
    std::atomic<bool> done{false};
    std::thread writer([id, &done] {
        EXPECT_EQ(WriteStr(id, "b", 0), 0u);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // After 30 ms the write must still be waiting, neither failed nor accepted beyond the capacity
    // of 1.
    EXPECT_FALSE(done.load());
    uint32_t rc;
    EXPECT_EQ(ReadStr(id, 4, 0, &rc), "a");
    // Joining first makes sure that "b" is queued before it is read.
    writer.join();
    EXPECT_EQ(ReadStr(id, 4, 0, &rc), "b");
}

TEST(QueueTimed, ReadOfEmptyQueueTimesOut)
{
    const uint32_t id = MakeQueue(2, 4);
    const int64_t t0 = NowMs();
    uint32_t rc;
    (void)ReadStr(id, 4, 30, &rc);
    EXPECT_EQ(rc, KOR_ERR_QUE_READ_TIMEOUT);
    const int64_t took = NowMs() - t0;
    EXPECT_GE(took, 28);
    EXPECT_LT(took, 30 + kSlackMs);
}

TEST(QueueTimed, UntimedReadWaitsForAMessage)
{
    const uint32_t id = MakeQueue(2, 8);
    std::thread writer([id] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(WriteStr(id, "late"), 0u);
    });
    const int64_t t0 = NowMs();
    uint32_t rc;
    EXPECT_EQ(ReadStr(id, 8, 0, &rc), "late");
    // The bound is below the writer's 50 ms because its sleep may already have begun when t0 is
    // taken.
    EXPECT_GE(NowMs() - t0, 45);
    writer.join();
}

TEST(QueueTimed, TimedReadGetsAMessageWrittenMeanwhile)
{
    const uint32_t id = MakeQueue(2, 8);
    std::thread writer([id] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(WriteStr(id, "soon"), 0u);
    });
    uint32_t rc;
    EXPECT_EQ(ReadStr(id, 8, kSlow ? 20000 : 5000, &rc), "soon");
    writer.join();
}

TEST(QueueTimed, FruitlessWakeUpOfAReadEndsWithExpired)
{
    // A token on stMsgSem without a message: the reader wakes, finds
    // nothing, hands the token back and retries every 1 ms until its time
    // is used up: 0xFFFFFFFF, not 0x20050018.
    const uint32_t id = MakeQueue(2, 8);
    QueueRecord *q = Record(id);
    ASSERT_NE(q, nullptr);
    // The semaphore normally gains one token per queued message. Posting by hand breaks that match
    // and leaves one token with no message behind it.
    ASSERT_EQ(RAXO_SemPost(&q->stMsgSem), 0);
    const int64_t t0 = NowMs();
    uint32_t rc;
    (void)ReadStr(id, 8, 40, &rc);
    EXPECT_EQ(rc, KOR_ERR_QUE_READ_EXPIRED);
    const int64_t took = NowMs() - t0;
    EXPECT_GE(took, 38);
    EXPECT_LT(took, 40 + kSlackMs);
    EXPECT_EQ(SemValue(&q->stMsgSem), 1);  // the token was handed back
}

TEST(QueueTimed, RoomTokenLeftBehindMakesALaterWriterRetry)
{
    const uint32_t id = MakeQueue(1, 4);
    QueueRecord *q = Record(id);
    ASSERT_EQ(WriteStr(id, "a"), 0u);
    EXPECT_EQ(SemValue(&q->stRoomSem), 0);
    uint32_t rc;
    EXPECT_EQ(ReadStr(id, 4, 0, &rc), "a");  // from a full queue, no writer waits
    EXPECT_EQ(SemValue(&q->stRoomSem), 1);   // one token left behind
    ASSERT_EQ(WriteStr(id, "b", 0), 0u);     // room: takes no token
    EXPECT_EQ(SemValue(&q->stRoomSem), 1);
    // Full again: a timed writer takes the stale token at once, finds no
    // room, hands it back, retries every 1 ms until its time is used up.
    const int64_t t0 = NowMs();
    EXPECT_EQ(WriteStr(id, "c", 40), KOR_ERR_QUE_WRITE_TIMEOUT);
    EXPECT_GE(NowMs() - t0, 38);
    EXPECT_EQ(SemValue(&q->stRoomSem), 1);
    // ... or until there is room.
    std::thread reader = ReadLater(id, 20, "b");
    EXPECT_EQ(WriteStr(id, "d", kSlow ? 20000 : 5000), 0u);
    reader.join();
    EXPECT_EQ(ReadStr(id, 4, 0, &rc), "d");
}

// A writer that keeps a queue full without ever waiting, against a reader:
// each read is from a full queue. One spare token is left behind, not one
// per read: a pile would overflow the semaphore's count in time, and every
// writer that later found the queue full would retry each millisecond on
// it instead of sleeping until a read makes room.
TEST(QueueTimed, ReadsFromAFullQueueLeaveOneSpareRoomToken)
{
    const uint32_t id = MakeQueue(1, 4);
    QueueRecord *q = Record(id);
    uint32_t rc;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(WriteStr(id, "a", 0), 0u);
        ASSERT_EQ(ReadStr(id, 4, 0, &rc), "a");
    }
    EXPECT_EQ(SemValue(&q->stRoomSem), 1);
    // A writer that waited and found room takes the spare with it: the next
    // full queue has none left.
    ASSERT_EQ(WriteStr(id, "b", 0), 0u);
    std::thread reader = ReadLater(id, 20, "b");
    EXPECT_EQ(WriteStr(id, "c", kSlow ? 20000 : 5000), 0u);
    reader.join();
    EXPECT_LE(SemValue(&q->stRoomSem), 1);
    EXPECT_EQ(ReadStr(id, 4, 0, &rc), "c");
}

TEST(QueueTimed, WriteWithRoomNeverWaits)
{
    const uint32_t id = MakeQueue(3, 4);
    QueueRecord *q = Record(id);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(WriteStr(id, "m", 1), 0u);
    // Three writes leave three message tokens, one per message, while the room semaphore stays
    // untouched because no write had to wait.
    EXPECT_EQ(SemValue(&q->stMsgSem), 3);
    EXPECT_EQ(SemValue(&q->stRoomSem), 0);
}

/* ---------------------------------------------------------------------
 * Deletion and the registry's life
 * --------------------------------------------------------------------- */

TEST(QueueDelete, FreesWaitingMessages)
{
    const uint32_t keep = MakeQueue(4, 4);
    const uint32_t id = MakeQueue(16, 100);
    // Three blocks at this point: the anchor and two records.
    const uint32_t before = LiveBlocks();
    const uint64_t bytesBefore = LiveBytes();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(WriteStr(id, std::string(10 + i, 'z')), 0u);
    EXPECT_EQ(LiveBlocks(), before + 10u);  // one block each: node and copy
    // The texts are 10 to 19 bytes long, 10 * 10 + 45 = 145 in total. The test is "at least"
    // because each block also holds its node.
    EXPECT_GE(LiveBytes(), bytesBefore + 10 * 10 + 45);
    EXPECT_EQ(KOR_QueueDelete(id), 0u);
    // Ten messages and one record are gone, while the anchor and the other queue remain.
    EXPECT_EQ(LiveBlocks(), before - 1u);  // messages and record freed
    EXPECT_EQ(KOR_QueueDelete(id), KOR_ERR_QUE_DEL_NOTFOUND);
    EXPECT_EQ(KOR_QueueGetMsgNum(id), KOR_ERR_QUE_NUM_NOTFOUND);
    EXPECT_EQ(WriteStr(id, "x"), KOR_ERR_QUE_WRITE_NOTFOUND);
    uint32_t rc;
    (void)ReadStr(id, 4, 1, &rc);
    EXPECT_EQ(rc, KOR_ERR_QUE_READ_NOTFOUND);
    EXPECT_EQ(TALVO_ADAPT_OpenQueSameID(id), nullptr);
    EXPECT_EQ(KOR_QueueDelete(keep), 0u);
    EXPECT_EQ(LiveBlocks(), 0u);
}

// New records go in at the front, so the chain reads c, b, a. Deleting from the middle, the front
// and the end covers each way a record can be unlinked; the pointers of deleted records are not
// used again.
TEST(QueueDelete, ChainKeepsNewestFirst)
{
    const uint32_t a = MakeQueue(1, 1);
    const uint32_t b = MakeQueue(1, 1);
    const uint32_t c = MakeQueue(1, 1);
    QueueRecord *ra = Record(a), *rb = Record(b), *rc = Record(c);
    EXPECT_EQ(rc->pNext, rb);
    EXPECT_EQ(rb->pNext, ra);
    EXPECT_EQ(ra->pNext, nullptr);
    EXPECT_EQ(KOR_QueueDelete(b), 0u);  // from the middle
    EXPECT_EQ(rc->pNext, ra);
    const uint32_t d = MakeQueue(1, 1);
    EXPECT_EQ(Record(d)->pNext, rc);
    EXPECT_EQ(KOR_QueueDelete(d), 0u);  // the newest
    EXPECT_EQ(rc->pNext, ra);
    EXPECT_EQ(KOR_QueueDelete(a), 0u);  // the oldest
    EXPECT_EQ(rc->pNext, nullptr);
    // The surviving record is still found and has not moved while its neighbours were removed.
    EXPECT_EQ(Record(c), rc);
    EXPECT_EQ(KOR_QueueDelete(c), 0u);
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(QueueDelete, BuildingBlockDelQueue)
{
    const uint32_t a = MakeQueue(2, 4);
    const uint32_t b = MakeQueue(2, 4);
    ASSERT_EQ(WriteStr(a, "msg"), 0u);
    EXPECT_EQ(TALVO_ADAPT_DelQueue(nullptr), KOR_ERR_FAIL);
    // A record that was never linked into the chain, so the search for it must fail without
    // touching the queues that exist.
    QueueRecord fake{};
    EXPECT_EQ(TALVO_ADAPT_DelQueue(&fake), KOR_ERR_QUE_DELQ_NOTFOUND);  // others remain
    EXPECT_EQ(TALVO_ADAPT_DelQueue(Record(a)), 0u);
    EXPECT_EQ(KOR_QueueGetMsgNum(a), KOR_ERR_QUE_NUM_NOTFOUND);
    // Four blocks before the call: anchor, two records and the waiting message. Deleting a takes
    // its message along.
    EXPECT_EQ(LiveBlocks(), 2u);  // anchor and b
    // Not in the chain, and the chain empty afterwards: torn down, 0.
    EXPECT_EQ(TALVO_ADAPT_DelQueue(Record(b)), 0u);
    EXPECT_EQ(LiveBlocks(), 0u);
    EXPECT_EQ(TALVO_ADAPT_DelQueue(&fake), KOR_ERR_QUE_DELQ_NOTFOUND);  // no registry
    EXPECT_EQ(MakeQueue(1, 1), 3u);
}

TEST(QueueRegistry, InitQueListBuildingBlock)
{
    EXPECT_EQ(TALVO_ADAPT_InitQueList(), 0u);
    EXPECT_EQ(LiveBlocks(), 1u);  // the anchor
    // Initialising twice succeeds and keeps the existing anchor; a second allocation would show as
    // two blocks.
    EXPECT_EQ(TALVO_ADAPT_InitQueList(), 0u);
    EXPECT_EQ(LiveBlocks(), 1u);
    EXPECT_EQ(KOR_QueueDelete(1), KOR_ERR_QUE_DEL_NOTFOUND);  // empty registry
    EXPECT_EQ(MakeQueue(1, 1), 1u);
    EXPECT_EQ(LiveBlocks(), 2u);
    EXPECT_EQ(KOR_QueueDelete(1), 0u);
    EXPECT_EQ(LiveBlocks(), 0u);
}

/* ---------------------------------------------------------------------
 * Building blocks on records
 * --------------------------------------------------------------------- */

TEST(QueueBuildingBlocks, WriteAndReadThroughARecord)
{
    const uint32_t id = MakeQueue(2, 8);
    QueueRecord *q = Record(id);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(TALVO_ADAPT_AddMsgToQueue(q, "one", 3, 0), 0u);
    ASSERT_EQ(RAXO_MutexLock(&q->stQueueMutex), 0);
    EXPECT_EQ(TALVO_ADAPT_WriteMsg(q, "two", 3), 0u);
    ASSERT_EQ(RAXO_MutexUnLock(&q->stQueueMutex), 0);
    EXPECT_EQ(q->ulMsgNum, 2u);
    // Both places are taken, so this waits its 20 ms and leaves the two messages as they are.
    EXPECT_EQ(TALVO_ADAPT_AddBlockMsg(q, "three", 5, 20), KOR_ERR_QUE_WRITE_TIMEOUT);
    char buf[8] = {};
    EXPECT_EQ(TALVO_ADAPT_GetMsg(q, 0, buf, sizeof buf, &q->stMsgSem), 3u);
    EXPECT_EQ(std::memcmp(buf, "one", 3), 0);
    // ReadMsg: the caller took the token and holds the mutex.
    ASSERT_EQ(RAXO_SemWait(&q->stMsgSem), 0);
    ASSERT_EQ(RAXO_MutexLock(&q->stQueueMutex), 0);
    EXPECT_EQ(TALVO_ADAPT_ReadMsg(q, buf, 2), 2u);
    // At this level an empty queue is not an error; the result is simply 0 bytes.
    EXPECT_EQ(TALVO_ADAPT_ReadMsg(q, buf, 2), 0u);  // nothing waits: nothing copied
    ASSERT_EQ(RAXO_MutexUnLock(&q->stQueueMutex), 0);
    EXPECT_EQ(std::memcmp(buf, "tw", 2), 0);
    EXPECT_EQ(q->pstHead, nullptr);
    EXPECT_EQ(q->pstTail, nullptr);
    // Message and token counts match again, so the wait itself times out. A leftover token would
    // give the expired code instead.
    EXPECT_EQ(TALVO_ADAPT_GetMsg(q, 15, buf, sizeof buf, &q->stMsgSem), KOR_ERR_QUE_READ_TIMEOUT);
}

// A record the host declared itself, with its mutex and semaphores made by
// the host: the building blocks move messages through it and write nothing
// behind its published fields, even when its ID is that of a live queue.
TEST(QueueBuildingBlocks, HostsOwnRecordKeepsTheBytesBehindIt)
{
    const uint32_t id = MakeQueue(4, 8);
    constexpr unsigned char kGuard = 0xA5;
    struct {
        QueueRecord rec;
        unsigned char guard[64];
    } host;
    std::memset(&host, 0, sizeof host);
    std::memset(host.guard, kGuard, sizeof host.guard);
    QueueRecord *q = &host.rec;
    q->ulQueueId = id;
    q->ulMaxMsgNum = 2;
    q->ulMaxMsgLen = 8;
    ASSERT_EQ(RAXO_MutexInit(&q->stQueueMutex, nullptr), 0);
    ASSERT_EQ(RAXO_SemInit(&q->stMsgSem, 0, 0), 0);
    ASSERT_EQ(RAXO_SemInit(&q->stRoomSem, 0, 0), 0);
    const uint32_t liveBefore = LiveBlocks();

    EXPECT_EQ(TALVO_ADAPT_AddMsgToQueue(q, "one", 3, 0), 0u);
    EXPECT_EQ(TALVO_ADAPT_AddMsgToQueue(q, "two", 3, 0), 0u);
    EXPECT_EQ(TALVO_ADAPT_AddBlockMsg(q, "three", 5, 20), KOR_ERR_QUE_WRITE_TIMEOUT);  // full
    // A writer waits for room; a read out of the full queue gives it some.
    std::atomic<uint32_t> waited{~0U};
    std::thread writer([&] { waited = TALVO_ADAPT_AddMsgToQueue(q, "four", 4, 10000); });
    char buf[8] = {};
    EXPECT_EQ(TALVO_ADAPT_GetMsg(q, 10000, buf, sizeof buf, &q->stMsgSem), 3u);
    EXPECT_EQ(std::memcmp(buf, "one", 3), 0);
    writer.join();
    EXPECT_EQ(waited.load(), 0u);
    for (const char *want : {"two", "four"}) {
        std::memset(buf, 0, sizeof buf);
        EXPECT_EQ(TALVO_ADAPT_GetMsg(q, 10000, buf, sizeof buf, &q->stMsgSem), std::strlen(want));
        EXPECT_STREQ(buf, want);
    }
    EXPECT_EQ(q->ulMsgNum, 0u);
    EXPECT_EQ(q->pstHead, nullptr);
    EXPECT_EQ(q->pstTail, nullptr);
    EXPECT_EQ(LiveBlocks(), liveBefore);
    for (unsigned char b : host.guard) ASSERT_EQ(b, kGuard) << "a byte behind the host's record was written";
    EXPECT_EQ(KOR_QueueGetMsgNum(id), 0u);                          // the live queue of the same ID saw nothing
    EXPECT_EQ(TALVO_ADAPT_DelQueue(q), KOR_ERR_QUE_DELQ_NOTFOUND);  // in no registry
    EXPECT_EQ(RAXO_SemDestroy(&q->stRoomSem), 0);
    EXPECT_EQ(RAXO_SemDestroy(&q->stMsgSem), 0);
    EXPECT_EQ(RAXO_MutexDestroy(&q->stQueueMutex), 0);
}

// Each building block repeats its own argument checks instead of relying on the public call above
// it, and uses the same codes.
TEST(QueueBuildingBlocks, NullAndBadArguments)
{
    const uint32_t id = MakeQueue(2, 4);
    QueueRecord *q = Record(id);
    char buf[4];
    EXPECT_EQ(TALVO_ADAPT_AddMsgToQueue(nullptr, "x", 1, 0), KOR_ERR_QUE_WRITE_NOTFOUND);
    EXPECT_EQ(TALVO_ADAPT_AddMsgToQueue(q, nullptr, 1, 0), KOR_ERR_QUE_WRITE_NULL);
    EXPECT_EQ(TALVO_ADAPT_AddMsgToQueue(q, "x", 0, 0), KOR_ERR_QUE_WRITE_LEN);
    // Five bytes against a maximum of 4.
    EXPECT_EQ(TALVO_ADAPT_AddMsgToQueue(q, "xxxxx", 5, 0), KOR_ERR_QUE_WRITE_LEN);
    EXPECT_EQ(TALVO_ADAPT_AddBlockMsg(nullptr, "x", 1, 0), KOR_ERR_QUE_WRITE_NOTFOUND);
    EXPECT_EQ(TALVO_ADAPT_AddBlockMsg(q, nullptr, 1, 0), KOR_ERR_QUE_WRITE_NULL);
    EXPECT_EQ(TALVO_ADAPT_AddBlockMsg(q, "x", 0, 0), KOR_ERR_QUE_WRITE_LEN);
    EXPECT_EQ(TALVO_ADAPT_WriteMsg(nullptr, "x", 1), KOR_ERR_QUE_WRITE_NOTFOUND);
    EXPECT_EQ(TALVO_ADAPT_WriteMsg(q, nullptr, 1), KOR_ERR_QUE_WRITE_NULL);
    EXPECT_EQ(TALVO_ADAPT_WriteMsg(q, "x", 0), KOR_ERR_QUE_WRITE_LEN);
    EXPECT_EQ(TALVO_ADAPT_GetMsg(nullptr, 1, buf, 4, &q->stMsgSem), KOR_ERR_QUE_READ_NOTFOUND);
    EXPECT_EQ(TALVO_ADAPT_GetMsg(q, 1, buf, 0, &q->stMsgSem), KOR_ERR_QUE_READ_LEN);
    EXPECT_EQ(TALVO_ADAPT_GetMsg(q, 1, nullptr, 4, &q->stMsgSem), KOR_ERR_QUE_READ_NULL);
    // A null semaphore shares the code of a null buffer.
    EXPECT_EQ(TALVO_ADAPT_GetMsg(q, 1, buf, 4, nullptr), KOR_ERR_QUE_READ_NULL);
    EXPECT_EQ(TALVO_ADAPT_ReadMsg(nullptr, buf, 4), KOR_ERR_QUE_READ_NOTFOUND);
    EXPECT_EQ(TALVO_ADAPT_ReadMsg(q, buf, 0), KOR_ERR_QUE_READ_LEN);
    EXPECT_EQ(TALVO_ADAPT_ReadMsg(q, nullptr, 4), KOR_ERR_QUE_READ_NULL);
    EXPECT_EQ(TALVO_ADAPT_WaiteTimeOut(nullptr, 5), KOR_ERR_FAIL);
    EXPECT_EQ(TALVO_ADAPT_OpenQueSameID(0), nullptr);
    EXPECT_EQ(TALVO_ADAPT_OpenQueSameID(0xFFFF), nullptr);
    EXPECT_EQ(TALVO_ADAPT_OpenQueSameID(id), q);
    EXPECT_EQ(TALVO_ADAPT_OpenQueSameID(0xFFFFFFFFu), nullptr);
    // None of the rejected writes may have queued anything or left a block allocated.
    EXPECT_EQ(q->ulMsgNum, 0u);
    EXPECT_EQ(LiveBlocks(), 2u);
}

TEST(QueueBuildingBlocks, WaiteTimeOut)
{
    RAXO_SEM_T sem{};
    ASSERT_EQ(RAXO_SemInit(&sem, 0, 1), 0);
    // The semaphore starts with one token, which this call takes, so the following wait finds
    // none.
    EXPECT_EQ(TALVO_ADAPT_WaiteTimeOut(&sem, 1000), 0u);  // a token: at once
    int64_t t0 = NowMs();
    EXPECT_NE(TALVO_ADAPT_WaiteTimeOut(&sem, 30), 0u);
    int64_t took = NowMs() - t0;
    EXPECT_GE(took, 28);
    EXPECT_LT(took, 30 + kSlackMs);
    // 1,999 ms: microseconds of up to 1,998,999 before the carry.
    std::thread poster([&sem] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)RAXO_SemPost(&sem);
    });
    // 1,999 ms is 1 s and 999,000 microseconds. If the clock stands at 500,000 microseconds, the
    // sum is 1,499,000, which must become one more second and 499,000. The token arrives only
    // after 20 ms, so the call really has to wait on that deadline.
    EXPECT_EQ(TALVO_ADAPT_WaiteTimeOut(&sem, 1999), 0u);
    poster.join();
    t0 = NowMs();
    // Here 0 means no waiting at all, unlike the time-out 0 of reads and writes, which waits
    // without limit.
    EXPECT_NE(TALVO_ADAPT_WaiteTimeOut(&sem, 0), 0u);  // deadline now
    EXPECT_LT(NowMs() - t0, kSlackMs);
    (void)RAXO_SemDestroy(&sem);
}

}  // namespace
