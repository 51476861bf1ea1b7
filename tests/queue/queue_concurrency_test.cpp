// Named message queues under concurrency:
// deletion while threads are blocked in or inside writes, reads and counts;
// the registry built and torn down while other threads look queues up; a
// stress run of writers, readers and counters while queues come and go.
// Bounded in time; meant to run under ASan and TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/watchdog.h"
#include "queue_test_util.h"
#include "queue_internal.h"

using namespace dzt;

namespace {

// Drives the queue calls from many threads at once and judges them by return codes, message counts
// and the number of live memory blocks. In the blocking tests each worker stores its return code
// in an atomic that starts as kPending, so the main thread can see who is still waiting without
// joining. A time-out of 0 waits without limit, so such a worker ends only through a message, a
// free place or a deletion. The stress test adds messages that carry their own check pattern and
// balances writes against reads. kPending must differ from every code the calls under test can
// return.
constexpr uint32_t kPending = 0xDEADBEEFu;

// Waits until every flag is set or the slack is used up; true when all are.
bool WaitAll(const std::vector<std::atomic<uint32_t>> &results, int64_t limitMs)
{
    // The limit is fixed once for the whole set of results. Each pass looks at the results before
    // the clock, so results that are complete succeed even if the limit has just passed.
    const int64_t end = NowMs() + limitMs;
    for (;;) {
        bool all = true;
        for (const auto &r : results) all = all && r.load() != kPending;
        if (all) return true;
        if (NowMs() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Readers block on an empty queue and writers on a full one, half of them without limit and half
// with a very long time-out, so both kinds of wait must react to the deletion.
TEST(QueueConcurrency, DeleteWakesBlockedReadersAndWriters)
{
    const uint32_t empty = MakeQueue(2, 8);
    const uint32_t full = MakeQueue(1, 8);
    ASSERT_EQ(WriteStr(full, "waiting"), 0u);
    const uint32_t kLong = 600000;  // 10 minutes: only the deletion ends these
    const int kEach = 3;
    // Sized once and never grown: atomics cannot be moved, and the threads keep references to the
    // elements.
    std::vector<std::atomic<uint32_t>> readResults(2 * kEach), writeResults(2 * kEach);
    for (auto &r : readResults) r = kPending;
    for (auto &r : writeResults) r = kPending;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2 * kEach; ++i) {
        // Indexes 0 to 2 wait without limit and 3 to 5 wait ten minutes. Each index starts one
        // reader and one writer, twelve threads in all.
        const uint32_t timeout = i < kEach ? 0 : kLong;
        threads.emplace_back([&, i, timeout] {
            char buf[8];
            readResults[i] = KOR_QueueRead(empty, timeout, buf, sizeof buf);
        });
        threads.emplace_back([&, i, timeout] { writeResults[i] = WriteStr(full, "more", timeout); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSlow ? 400 : 100));
    for (const auto &r : readResults) EXPECT_EQ(r.load(), kPending);  // all blocked
    for (const auto &r : writeResults) EXPECT_EQ(r.load(), kPending);
    EXPECT_EQ(KOR_QueueDelete(empty), 0u);
    EXPECT_EQ(KOR_QueueDelete(full), 0u);
    // Polled before any join, because joining a thread that was not woken would never return. The
    // writers get their own full slack once the readers are done.
    const bool woke = WaitAll(readResults, kSlackMs) && WaitAll(writeResults, kSlackMs);
    EXPECT_TRUE(woke) << "blocked threads were not woken by the deletion";
    if (!woke) {
        // Let the process end rather than hang in join.
        for (auto &t : threads) t.detach();
        return;
    }
    for (auto &t : threads) t.join();
    for (const auto &r : readResults) EXPECT_EQ(r.load(), KOR_ERR_QUE_READ_NOTFOUND);
    for (const auto &r : writeResults) EXPECT_EQ(r.load(), KOR_ERR_QUE_WRITE_NOTFOUND);
    // The waiting message, the records and the registry are all freed.
    EXPECT_EQ(LiveBlocks(), 0u);
    // The IDs stay unknown after the deletion; each call reports this with its own code.
    EXPECT_EQ(WriteStr(full, "x"), KOR_ERR_QUE_WRITE_NOTFOUND);
    EXPECT_EQ(KOR_QueueGetMsgNum(empty), KOR_ERR_QUE_NUM_NOTFOUND);
}

TEST(QueueConcurrency, DeleteFreesWaitingMessagesAtOnceWhileAWriterIsBlocked)
{
    const uint32_t keep = MakeQueue(1, 1);  // keeps the registry, so only the record counts
    const uint32_t full = MakeQueue(2, 16);
    ASSERT_EQ(WriteStr(full, "one"), 0u);
    ASSERT_EQ(WriteStr(full, "two"), 0u);
    std::atomic<uint32_t> rc{kPending};
    // Both places are taken, so this third write can end only through the deletion.
    std::thread writer([&] { rc = WriteStr(full, "three", 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint32_t before = LiveBlocks();  // anchor, 2 records, 2 message blocks
    EXPECT_EQ(before, 5u);
    EXPECT_EQ(KOR_QueueDelete(full), 0u);
    writer.join();
    EXPECT_EQ(rc.load(), KOR_ERR_QUE_WRITE_NOTFOUND);
    // Of the five blocks, the deleted queue's record and its two messages are gone; the anchor and
    // the record of the other queue remain.
    EXPECT_EQ(LiveBlocks(), 2u);
    EXPECT_EQ(KOR_QueueDelete(keep), 0u);
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST(QueueConcurrency, EveryWaitingWriterIsWokenAsTheQueueDrains)
{
    // Two writers wait on a full queue; two reads in a row free two places.
    // A room token only from the read that found the queue full would wake
    // one writer and leave the other asleep on an emptying queue.
    for (uint32_t timeout : {0u, 600000u}) {
        // Both kinds of wait are tried, without limit and with a time-out far longer than the
        // slack.
        const uint32_t id = MakeQueue(2, 8);
        ASSERT_EQ(WriteStr(id, "a"), 0u);
        ASSERT_EQ(WriteStr(id, "b"), 0u);
        std::vector<std::atomic<uint32_t>> results(2);
        for (auto &r : results) r = kPending;
        std::vector<std::thread> writers;
        for (int w = 0; w < 2; ++w) {
            writers.emplace_back([&, w, timeout] { results[w] = WriteStr(id, "w" + std::to_string(w), timeout); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSlow ? 300 : 50));
        // Reads the library's internal waiter count to prove that both writers are really asleep.
        // A writer that came late would simply find room, and the test would show nothing.
        EXPECT_EQ(__atomic_load_n(&dz::QueueStateOf(Record(id))->ulRoomWaiters, __ATOMIC_RELAXED), 2u);
        char buf[8];
        // Both reads must return length 1, the older "a" and "b", even if a woken writer has
        // already added its two-character message behind them.
        EXPECT_EQ(KOR_QueueRead(id, 0, buf, sizeof buf), 1u);
        EXPECT_EQ(KOR_QueueRead(id, 0, buf, sizeof buf), 1u);
        const bool done = WaitAll(results, kSlackMs);
        EXPECT_TRUE(done) << "a writer slept on with room in the queue (timeout " << timeout << ")";
        if (!done) {
            for (auto &t : writers) t.detach();
            return;
        }
        for (auto &t : writers) t.join();
        for (const auto &r : results) EXPECT_EQ(r.load(), 0u);
        // Two messages were read and two were added, so the queue is full again, and the writers
        // must have taken themselves off the waiter count.
        EXPECT_EQ(KOR_QueueGetMsgNum(id), 2u);
        EXPECT_EQ(__atomic_load_n(&dz::QueueStateOf(Record(id))->ulRoomWaiters, __ATOMIC_RELAXED), 0u);
        EXPECT_EQ(KOR_QueueDelete(id), 0u);
    }
}

TEST(QueueConcurrency, FourWritersAndFourReadersAllFinish)
{
    // Fixed counts on both sides, a small queue: every message written is
    // read exactly once, and nobody is left waiting.
    const uint32_t perWriter = kSlow ? 500 : 5000;
    // Four places for 20,000 messages (4 x 5000) in the normal run make both sides run into a full
    // or an empty queue over and over.
    const uint32_t id = MakeQueue(4, 8);
    std::atomic<uint32_t> finished{0}, bad{0};
    std::vector<std::atomic<uint64_t>> sums(4);
    for (auto &x : sums) x = 0;
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            for (uint32_t i = 1; i <= perWriter; ++i) {
                // Each message names its writer and its number, so that the readers can credit it
                // to the right sum whichever of them receives it.
                const uint32_t v[2] = {w, i};
                if (KOR_QueueWrite(id, v, sizeof v, 0) != 0) ++bad;
            }
            ++finished;
        });
    }
    // The readers together make exactly as many reads as the writers make writes; with unlimited
    // waits on both sides, a single lost message would leave a reader waiting.
    for (uint32_t r = 0; r < 4; ++r) {
        threads.emplace_back([&] {
            for (uint32_t i = 0; i < perWriter; ++i) {
                uint32_t v[2] = {};
                // The writer index is checked before it is used, since it selects an element of
                // sums.
                if (KOR_QueueRead(id, 0, v, sizeof v) != sizeof v || v[0] >= 4) {
                    ++bad;
                    continue;
                }
                sums[v[0]] += v[1];
            }
            ++finished;
        });
    }
    // The wait is bounded here because the joins below are not.
    const int64_t end = NowMs() + (kSlow ? 120000 : 60000);
    while (finished.load() < 8 && NowMs() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(finished.load(), 8u) << "writers or readers still waiting";
    for (auto &t : threads) t.join();
    EXPECT_EQ(bad.load(), 0u);
    // Each writer sends 1 to perWriter, so its sum is n(n+1)/2, for example 5000 x 5001 / 2 =
    // 12,502,500. A message lost or read twice would normally shift it.
    const uint64_t expected = static_cast<uint64_t>(perWriter) * (perWriter + 1) / 2;
    for (const auto &x : sums) EXPECT_EQ(x.load(), expected);
    EXPECT_EQ(KOR_QueueGetMsgNum(id), 0u);
}

// Deletes a queue while six threads call into it without pause, so that the deletion meets calls
// at different points: entering, waiting or leaving.
TEST(QueueConcurrency, DeleteWhileThreadsAreInsideOperations)
{
    const int kRounds = kSlow ? 5 : 30;
    for (int round = 0; round < kRounds; ++round) {
        const uint32_t id = MakeQueue(4, 16);
        std::atomic<uint32_t> unexpected{0};
        std::vector<std::thread> threads;
        // t % 3 chooses the operation and t < 3 the kind of wait, so writes and reads each run
        // once without limit and once with 2 ms. Threads 2 and 5 both count.
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                char buf[16] = "payload";
                for (;;) {
                    uint32_t r;
                    switch (t % 3) {
                        case 0:
                            r = KOR_QueueWrite(id, buf, 7, t < 3 ? 0 : 2);
                            // The "not found" code is the only way out of each loop, so the joins
                            // below depend on every thread noticing the deletion.
                            if (r == KOR_ERR_QUE_WRITE_NOTFOUND) return;
                            if (r != 0 && r != KOR_ERR_QUE_WRITE_TIMEOUT) ++unexpected;
                            break;
                        case 1:
                            r = KOR_QueueRead(id, t < 3 ? 0 : 2, buf, sizeof buf);
                            if (r == KOR_ERR_QUE_READ_NOTFOUND) return;
                            // Every message is the 7 bytes of "payload", so any other length is an
                            // error.
                            if (r != 7 && r != KOR_ERR_QUE_READ_TIMEOUT) ++unexpected;
                            break;
                        default:
                            r = KOR_QueueGetMsgNum(id);
                            if (r == KOR_ERR_QUE_NUM_NOTFOUND) return;
                            if (r > 4) ++unexpected;
                            break;
                    }
                }
            });
        }
        // Varies from 5 to 11 ms over the rounds, which moves the moment of deletion.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 7));
        EXPECT_EQ(KOR_QueueDelete(id), 0u);
        for (auto &th : threads) th.join();
        EXPECT_EQ(unexpected.load(), 0u);
        EXPECT_EQ(LiveBlocks(), 0u) << "round " << round;
    }
}

// A building block waiting on a record the library made, and the queue
// deleted from another thread: the block sees the deletion and returns its
// "no queue" code, and the record outlives it (the last one to let go of it
// frees it). Each row waits without limit and with a time-out far beyond the
// test, so that only the deletion ends it.
TEST(QueueConcurrency, DeleteWhileABuildingBlockWaitsOnTheRecord)
{
    enum class Op { kGetMsg, kAddBlockMsg, kAddMsgToQueue };
    struct Row {
        const char *name;
        Op op;
        uint32_t timeout;
    };
    const Row rows[] = {
        {"GetMsg without limit", Op::kGetMsg, 0},
        {"GetMsg timed", Op::kGetMsg, 600000},
        {"AddBlockMsg without limit", Op::kAddBlockMsg, 0},
        {"AddBlockMsg timed", Op::kAddBlockMsg, 600000},
        {"AddMsgToQueue without limit", Op::kAddMsgToQueue, 0},
        {"AddMsgToQueue timed", Op::kAddMsgToQueue, 600000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A reader blocks on the empty queue. The two adding operations need the single place
        // filled first, or they would return at once.
        const bool reads = row.op == Op::kGetMsg;
        const uint32_t id = MakeQueue(1, 8);
        if (!reads) {
            ASSERT_EQ(WriteStr(id, "full"), 0u);
        }
        // The pointer is taken while the queue still exists. The waiter then works on the record
        // itself, not through the ID, which is what makes the record's lifetime matter here.
        QueueRecord *q = Record(id);
        ASSERT_NE(q, nullptr);
        std::atomic<uint32_t> result{kPending};
        // Set up before the thread starts and kept until the row ends, because the join below has
        // no time limit of its own.
        const Watchdog watchdog(row.name, std::chrono::milliseconds(4 * kSlackMs));
        std::thread waiter([&] {
            char buf[8];
            switch (row.op) {
                case Op::kGetMsg: result = TALVO_ADAPT_GetMsg(q, row.timeout, buf, sizeof buf, &q->stMsgSem); break;
                case Op::kAddBlockMsg: result = TALVO_ADAPT_AddBlockMsg(q, "more", 4, row.timeout); break;
                case Op::kAddMsgToQueue: result = TALVO_ADAPT_AddMsgToQueue(q, "more", 4, row.timeout); break;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(kSlow ? 400 : 100));
        EXPECT_EQ(result.load(), kPending);  // blocked
        EXPECT_EQ(KOR_QueueDelete(id), 0u);
        waiter.join();
        EXPECT_EQ(result.load(), reads ? KOR_ERR_QUE_READ_NOTFOUND : KOR_ERR_QUE_WRITE_NOTFOUND);
        EXPECT_EQ(LiveBlocks(), 0u);  // the record, its message and the registry are freed
    }
}

// Four threads delete the same ID. Exactly one may succeed; the other three must get "not found",
// and the waiting message must be freed along with the queue.
TEST(QueueConcurrency, ConcurrentDeletionsOfOneQueue)
{
    const int kRounds = kSlow ? 20 : 200;
    for (int round = 0; round < kRounds; ++round) {
        const uint32_t id = MakeQueue(2, 4);
        ASSERT_EQ(WriteStr(id, "m"), 0u);
        std::atomic<int> zeros{0}, notFound{0}, other{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                const uint32_t r = KOR_QueueDelete(id);
                if (r == 0)
                    ++zeros;
                else if (r == KOR_ERR_QUE_DEL_NOTFOUND)
                    ++notFound;
                else
                    ++other;
            });
        }
        for (auto &th : threads) th.join();
        EXPECT_EQ(zeros.load(), 1);
        EXPECT_EQ(notFound.load(), 3);
        EXPECT_EQ(other.load(), 0);
        EXPECT_EQ(LiveBlocks(), 0u);
    }
}

TEST(QueueConcurrency, RegistryBuiltAndTornDownUnderConcurrentLookUps)
{
    // Two threads each create a queue, use it and delete it, again and
    // again: whenever both are deleted the registry is torn down, and the
    // next creation builds it anew; four other threads meanwhile look up
    // IDs around the current ones with counts, writes and reads.
    const int64_t runMs = kSlow ? 1500 : 3000;
    const uint32_t kBudget = 60000;  // creations (IDs are never reused; 65,534 per process)
    std::atomic<uint32_t> created{0}, lastId{0}, unexpected{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            // The stop flag is tested first, so a stopped thread does not count another creation.
            // The counter includes the attempt that finds the budget spent, so two threads can
            // take it to 60,002; the printout caps it for that reason.
            while (!stop.load() && created.fetch_add(1) < kBudget) {
                uint32_t id = 0;
                if (KOR_QueueCreate("churn", 2, &id, 0, 8) != 0) {
                    ++unexpected;
                    continue;
                }
                // Publishes the newest ID for the look-up threads, which may use it before, during
                // or after this thread's own calls.
                lastId = id;
                // The look-ups below may write into and read from this
                // queue too, so only the codes are checked here.
                const uint32_t w = WriteStr(id, "abc", 2);
                // A time-out is legitimate, because the look-up threads may have filled both
                // places. "Not found" is not, since only this thread deletes the queue.
                if (w != 0 && w != KOR_ERR_QUE_WRITE_TIMEOUT) ++unexpected;
                char buf[8];
                const uint32_t r = KOR_QueueRead(id, 2, buf, sizeof buf);
                // Length 3 is this thread's "abc" and 2 is a look-up thread's "zz"; a time-out
                // means that another reader was faster.
                if (r != 2 && r != 3 && r != KOR_ERR_QUE_READ_TIMEOUT) ++unexpected;
                if (KOR_QueueDelete(id) != 0) ++unexpected;
            }
        });
    }
    for (int l = 0; l < 4; ++l) {
        threads.emplace_back([&, l] {
            std::mt19937 rng(l);
            while (!stop.load()) {
                // Tries the latest ID and the two numbers after it, so a look-up can hit a live
                // queue, one just deleted or one about to be created.
                const uint32_t id = lastId.load() + (rng() % 3);
                char buf[8];
                uint32_t r;
                switch (rng() % 3) {
                    case 0:
                        r = KOR_QueueGetMsgNum(id);
                        if (r > 2 && r != KOR_ERR_QUE_NUM_NOTFOUND) ++unexpected;
                        break;
                    case 1:
                        // The time-out is 1 ms and never 0, so a look-up thread always comes back
                        // to test the stop flag.
                        r = KOR_QueueWrite(id, "zz", 2, 1);
                        if (r != 0 && r != KOR_ERR_QUE_WRITE_NOTFOUND && r != KOR_ERR_QUE_WRITE_TIMEOUT) ++unexpected;
                        break;
                    default:
                        r = KOR_QueueRead(id, 1, buf, sizeof buf);
                        if (r != 2 && r != 3 && r != KOR_ERR_QUE_READ_NOTFOUND && r != KOR_ERR_QUE_READ_TIMEOUT)
                            ++unexpected;
                        break;
                }
            }
        });
    }
    const int64_t end = NowMs() + runMs;
    while (NowMs() < end && created.load() < kBudget) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (auto &th : threads) th.join();
    EXPECT_EQ(unexpected.load(), 0u);
    // Every queue, message and registry is gone:
    EXPECT_EQ(LiveBlocks(), 0u);
    std::printf("registry churn: %u creations\n", std::min(created.load(), kBudget));
}

/* ---------------------------------------------------------------------
 * Stress
 * --------------------------------------------------------------------- */

constexpr uint32_t kMagic = 0x51554555u;  // "QUEU"
// Serves both as the queues' message limit and as the size of the threads' buffers, so LengthOf
// must never exceed it.
constexpr uint32_t kMaxLen = 64;

// Gives 8 to 64 bytes: the remainder runs from 0 to 56, so seq 0 gives 8, seq 56 gives 64 and seq
// 57 gives 8 again. The lower bound leaves room for the magic and the sequence number.
uint32_t LengthOf(uint32_t seq) { return 8 + seq % (kMaxLen - 7); }
// Depends on both message and position, so mixed-up or shifted contents show. The result is cut to
// one byte; seq 1 at index 8 gives 31 + 56 + 1 = 88.
uint8_t ByteOf(uint32_t seq, uint32_t i) { return static_cast<uint8_t>(seq * 31u + i * 7u + 1u); }

// Writes the magic, the sequence number and then the pattern. The buffer must hold LengthOf(seq)
// bytes, and bytes beyond that keep their earlier contents. memcpy avoids any demand on the
// buffer's alignment.
void Fill(uint8_t *buf, uint32_t seq)
{
    std::memcpy(buf, &kMagic, 4);
    std::memcpy(buf + 4, &seq, 4);
    for (uint32_t i = 8; i < LengthOf(seq); ++i) buf[i] = ByteOf(seq, i);
}

// Rebuilds the expected message from the sequence number it carries, so a reader needs no record
// of what was sent. Lengths under 8 are refused before the header is read.
bool Intact(const uint8_t *buf, uint32_t len)
{
    if (len < 8) return false;
    uint32_t magic, seq;
    std::memcpy(&magic, buf, 4);
    std::memcpy(&seq, buf + 4, 4);
    if (magic != kMagic || len != LengthOf(seq)) return false;
    for (uint32_t i = 8; i < len; ++i) {
        if (buf[i] != ByteOf(seq, i)) return false;
    }
    return true;
}

TEST(QueueStress, WritersReadersAndCountersWhileQueuesComeAndGo)
{
    const int64_t runMs = kSlow ? 3000 : 6000;
    // A slot holds a queue's ID, or 0 while it is empty. The permanent queue is never put into a
    // slot, so the managers cannot delete it.
    constexpr int kSlots = 12;
    constexpr uint32_t kBudget = 50000;  // creations
    std::atomic<uint32_t> slots[kSlots];
    for (auto &s : slots) s = 0;
    const uint32_t permanent = MakeQueue(16, kMaxLen, 1, "permanent");
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> writesOk{0}, readsOk{0}, counts{0}, unexpected{0}, corrupt{0};
    std::atomic<uint64_t> permWrites{0}, permReads{0};
    std::atomic<uint32_t> creations{0}, deletions{0}, seqGen{0};

    // One pick in four is the permanent queue. The others may return 0 or an ID that is deleted
    // before it is used, which is why "not found" is an accepted answer in the workers.
    auto pick = [&](std::mt19937 &rng) -> uint32_t {
        if (rng() % 4 == 0) return permanent;
        return slots[rng() % kSlots].load();
    };
    std::vector<std::thread> threads;
    // Writers.
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937 rng(100 + w);
            uint8_t buf[kMaxLen];
            while (!stop.load()) {
                const uint32_t id = pick(rng);
                const bool perm = id == permanent;
                // The number is used up even if the write fails; gaps do no harm, as each message
                // is checked on its own.
                const uint32_t seq = seqGen.fetch_add(1);
                Fill(buf, seq);
                // Untimed writes only on queues that deletion may end.
                const uint32_t timeout = perm ? 1 + rng() % 3 : rng() % 3;
                const uint32_t r = KOR_QueueWrite(id, buf, LengthOf(seq), timeout);
                if (r == 0) {
                    ++writesOk;
                    if (perm) ++permWrites;
                } else if (r != KOR_ERR_QUE_WRITE_NOTFOUND && r != KOR_ERR_QUE_WRITE_TIMEOUT) {
                    ++unexpected;
                }
            }
        });
    }
    // Readers.
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&, r] {
            std::mt19937 rng(200 + r);
            uint8_t buf[kMaxLen];
            while (!stop.load()) {
                const uint32_t id = pick(rng);
                const bool perm = id == permanent;
                // As for the writers, the permanent queue gets 1 to 3 ms and never 0: it is
                // deleted only after these threads are joined, so an untimed read could block the
                // join for good.
                const uint32_t timeout = perm ? 1 + rng() % 3 : rng() % 3;
                const uint32_t n = KOR_QueueRead(id, timeout, buf, kMaxLen);
                if (n >= 1 && n <= kMaxLen) {
                    ++readsOk;
                    if (perm) ++permReads;
                    if (!Intact(buf, n)) ++corrupt;
                } else if (n != KOR_ERR_QUE_READ_NOTFOUND && n != KOR_ERR_QUE_READ_TIMEOUT) {
                    ++unexpected;
                }
            }
        });
    }
    // Counters.
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&, c] {
            std::mt19937 rng(300 + c);
            while (!stop.load()) {
                const uint32_t id = pick(rng);
                const uint32_t n = KOR_QueueGetMsgNum(id);
                ++counts;
                // 16 is the permanent queue's capacity and the largest in use; the others hold 1
                // to 8 messages.
                if (n > 16 && n != KOR_ERR_QUE_NUM_NOTFOUND) ++unexpected;
            }
        });
    }
    // Managers: create into empty slots, delete from full ones.
    std::vector<std::thread> managers;
    for (int m = 0; m < 2; ++m) {
        managers.emplace_back([&, m] {
            std::mt19937 rng(400 + m);
            while (!stop.load()) {
                auto &slot = slots[rng() % kSlots];
                // The exchange takes the ID out in one step, so two managers can never delete the
                // same queue and each deletion here must return 0.
                uint32_t id = slot.exchange(0);
                if (id != 0) {
                    if (KOR_QueueDelete(id) != 0) ++unexpected;
                    ++deletions;
                } else if (creations.load() < kBudget) {
                    uint32_t newId = 0;
                    if (KOR_QueueCreate("stress", 1 + rng() % 8, &newId, rng() % 2, kMaxLen) != 0) {
                        ++unexpected;
                    } else {
                        ++creations;
                        // Another manager may have filled the slot since it was found empty. The
                        // ID pushed out is then known to nobody else, so it is deleted here;
                        // otherwise it would leak and the final balance would fail.
                        uint32_t old = slot.exchange(newId);
                        if (old != 0) {
                            if (KOR_QueueDelete(old) != 0) ++unexpected;
                            ++deletions;
                        }
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(runMs));
    stop = true;
    // The managers are joined first so that no slot changes any more and the sweep below finds
    // every remaining queue. The workers come last, since some may be blocked until that sweep
    // deletes their queue.
    for (auto &m : managers) m.join();
    // Deleting what is left wakes any untimed waiter on those queues.
    for (auto &slot : slots) {
        const uint32_t id = slot.exchange(0);
        if (id != 0) {
            EXPECT_EQ(KOR_QueueDelete(id), 0u);
            ++deletions;
        }
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(unexpected.load(), 0u);
    EXPECT_EQ(corrupt.load(), 0u);
    // On the queue that was never deleted nothing was lost or made up.
    const uint32_t left = KOR_QueueGetMsgNum(permanent);
    // Successful writes must equal successful reads plus what still waits; 100 writes and 90
    // reads, say, must leave 10. The figures are final because all workers have been joined.
    EXPECT_EQ(permWrites.load(), permReads.load() + left);
    // Each created queue was deleted exactly once, by a manager or by the sweep.
    EXPECT_EQ(creations.load(), deletions.load());
    EXPECT_EQ(KOR_QueueDelete(permanent), 0u);
    EXPECT_EQ(LiveBlocks(), 0u);
    // Keeps a run in which no message got through from passing.
    EXPECT_GT(readsOk.load(), 0u);
    std::printf("stress: %llu writes, %llu reads, %llu counts, %u queues created and deleted\n",
                static_cast<unsigned long long>(writesOk.load()), static_cast<unsigned long long>(readsOk.load()),
                static_cast<unsigned long long>(counts.load()), creations.load());
}

}  // namespace
