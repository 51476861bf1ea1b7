// Named queues created and deleted while 8 threads write, read and count on
// them, with the framework running and message functions writing to the
// same queues. Every message read must be one that was written, whole; every
// result must be one the operation may give; once the last queue is deleted
// and the framework is down nothing may be left.
#include <cstring>

#include "stress_util.h"

namespace {

using namespace dzt;
using std::chrono::milliseconds;

// kMaxLen is both the message limit given to each queue and the size of the buffers for writing
// and reading, so a full-length message always fits.
constexpr uint32_t kSlots = 12, kMaxLen = 64, kMagic = 0x51554555U;

// A message: magic, writer, sequence, length, then filler derived from them;
// the filler makes a torn or mixed copy visible.
struct Header {
    // Four 32-bit fields make 16 bytes without padding. len is the length of the whole message,
    // header included.
    uint32_t magic, writer, seq, len;
};

// Needs len to be at least the header's 16 bytes, since the header is copied whole whatever len
// says. The filler keeps the low 8 bits: writer 2, seq 3 at byte 16 gives 62 + 21 + 16 = 99.
uint32_t Fill(uint8_t *buf, uint32_t writer, uint32_t seq, uint32_t len)
{
    Header h{kMagic, writer, seq, len};
    std::memcpy(buf, &h, sizeof h);
    for (uint32_t i = sizeof h; i < len; ++i) buf[i] = static_cast<uint8_t>(writer * 31 + seq * 7 + i);
    return len;
}

bool Intact(const uint8_t *buf, uint32_t got)
{
    // The length is checked first, so that the header is never taken from bytes the read did not
    // deliver. Comparing h.len with got then catches a message cut short or run together with
    // another.
    if (got < sizeof(Header)) return false;
    Header h;
    std::memcpy(&h, buf, sizeof h);
    if (h.magic != kMagic || h.len != got) return false;
    for (uint32_t i = sizeof h; i < got; ++i) {
        if (buf[i] != static_cast<uint8_t>(h.writer * 31 + h.seq * 7 + i)) return false;
    }
    return true;
}

using StressQueues = StressTest;

TEST_F(StressQueues, CreateAndDeleteWhileThreadsWriteReadAndCount)
{
    const auto kRun = milliseconds(Load<int>(2500, 2500, 3000));
    constexpr uint32_t kWriters = 3, kReaders = 3, kCounters = 2, kPids = 2, kFids = 2;
    std::array<std::atomic<uint32_t>, kSlots> slot{};  // 0: no queue
    Problems problems;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> created{0}, deleted{0}, written{0}, read{0}, counted{0}, timedOut{0}, gone{0}, fidWritten{0},
        fidSends{0};

    auto pick = [&](Rng &rng) { return slot[rng.Below(kSlots)].load(); };
    auto write = [&](Rng &rng, uint32_t writer, uint32_t seq, uint32_t timeout) {
        const uint32_t id = pick(rng);
        if (id == 0) return false;
        uint8_t buf[kMaxLen];
        const uint32_t len = Fill(buf, writer, seq, sizeof(Header) + rng.Below(kMaxLen - sizeof(Header) + 1));
        const uint32_t r = KOR_QueueWrite(id, buf, len, timeout);
        if (r == 0) return true;
        if (r == KOR_ERR_QUE_WRITE_NOTFOUND)
            gone.fetch_add(1, std::memory_order_relaxed);
        else if (r == KOR_ERR_QUE_WRITE_TIMEOUT)
            timedOut.fetch_add(1, std::memory_order_relaxed);
        else
            problems.Add("write gave " + std::to_string(r));
        return false;
    };

    // The PIDs' message functions write too (with a short time-out: a loop
    // must not wait long) and count.
    g_msgHook = [&](uint32_t pid, MsgBlock *m) {
        thread_local Rng rng(pid + 500);
        if (write(rng, 100 + pid, Word(m, 1), 1)) fidWritten.fetch_add(1, std::memory_order_relaxed);
        const uint32_t id = pick(rng);
        if (id != 0) {
            const uint32_t n = KOR_QueueGetMsgNum(id);
            if (n > 8 && n != KOR_ERR_QUE_NUM_NOTFOUND) problems.Add("count " + std::to_string(n));
        }
    };

    double secs = 0;
    bool registryGone = false;
    {
        QuietStdout quiet;
        if (StartHost(kPids, kFids) != 0) problems.Add("start-up failed");
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        // Creates and deletes queues of capacity 1 to 8 in random slots.
        threads.emplace_back([&] {
            Rng rng(1);
            while (!stop.load()) {
                std::atomic<uint32_t> &s = slot[rng.Below(kSlots)];
                const uint32_t old = s.exchange(0);
                if (old != 0) {
                    const uint32_t r = KOR_QueueDelete(old);
                    if (r != 0) problems.Add("delete gave " + std::to_string(r));
                    deleted.fetch_add(1);
                } else {
                    uint32_t id = 0;
                    const uint32_t r = KOR_QueueCreate("stress", 1 + rng.Below(8), &id, rng.Below(2), kMaxLen);
                    if (r != 0 || id == 0)
                        problems.Add("create gave " + std::to_string(r));
                    else
                        s.store(id);
                    created.fetch_add(1);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            for (auto &s : slot) {
                const uint32_t old = s.exchange(0);
                if (old != 0 && KOR_QueueDelete(old) != 0) problems.Add("final delete failed");
                deleted.fetch_add(old != 0);
            }
        });
        // Timed waits of 0 (no limit: only a write, a read or a deletion ends
        // them), 1 or 3 ms.
        const uint32_t kTimeouts[] = {0, 1, 3};
        for (uint32_t w = 0; w < kWriters; ++w) {
            threads.emplace_back([&, w] {
                Rng rng(10 + w);
                for (uint32_t seq = 0; !stop.load(); ++seq) {
                    if (write(rng, w, seq, kTimeouts[rng.Below(3)]))
                        written.fetch_add(1, std::memory_order_relaxed);
                    else
                        std::this_thread::yield();
                }
            });
        }
        for (uint32_t r = 0; r < kReaders; ++r) {
            threads.emplace_back([&, r] {
                Rng rng(20 + r);
                while (!stop.load()) {
                    const uint32_t id = pick(rng);
                    if (id == 0) {
                        std::this_thread::yield();
                        continue;
                    }
                    uint8_t buf[kMaxLen];
                    const uint32_t got = KOR_QueueRead(id, kTimeouts[rng.Below(3)], buf, sizeof buf);
                    if (got >= 1 && got <= kMaxLen) {
                        if (!Intact(buf, got)) problems.Add("torn message of " + std::to_string(got) + " bytes");
                        read.fetch_add(1, std::memory_order_relaxed);
                    } else if (got == KOR_ERR_QUE_READ_NOTFOUND) {
                        gone.fetch_add(1, std::memory_order_relaxed);
                    } else if (got == KOR_ERR_QUE_READ_TIMEOUT || got == KOR_ERR_QUE_READ_EXPIRED) {
                        timedOut.fetch_add(1, std::memory_order_relaxed);
                    } else {
                        problems.Add("read gave " + std::to_string(got));
                    }
                }
            });
        }
        for (uint32_t k = 0; k < kCounters; ++k) {
            threads.emplace_back([&, k] {
                Rng rng(30 + k);
                for (uint32_t i = 1; !stop.load(); ++i) {
                    if (i % 256 == 0) std::this_thread::yield();
                    const uint32_t id = pick(rng);
                    if (id == 0) continue;
                    const uint32_t n = KOR_QueueGetMsgNum(id);
                    if (n > 8 && n != KOR_ERR_QUE_NUM_NOTFOUND) problems.Add("count " + std::to_string(n));
                    counted.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        // Traffic for the message functions.
        threads.emplace_back([&] {
            for (uint32_t i = 0; !stop.load(); ++i) {
                if (KOR_SendMsg(0, NewMsg(0, i % kPids, 0, i)) != 0) problems.Add("send refused");
                fidSends.fetch_add(1, std::memory_order_relaxed);
                if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::this_thread::sleep_for(kRun);
        stop = true;
        // The deleter's final pass wakes every reader or writer still waiting
        // without limit.
        for (auto &t : threads) t.join();
        (void)ORVANE_TalvoAdaptDeInit();
        secs = SecondsSince(t0);
        registryGone = TALVO_ADAPT_OpenQueSameID(1) == nullptr;
    }
    Figures("queues",
            "threads=%u created=%llu deleted=%llu written=%llu fid_written=%llu read=%llu counted=%llu timed_out=%llu "
            "gone=%llu fid_messages=%llu total_s=%.2f",
            kWriters + kReaders + kCounters, static_cast<unsigned long long>(created.load()),
            static_cast<unsigned long long>(deleted.load()), static_cast<unsigned long long>(written.load()),
            static_cast<unsigned long long>(fidWritten.load()), static_cast<unsigned long long>(read.load()),
            static_cast<unsigned long long>(counted.load()), static_cast<unsigned long long>(timedOut.load()),
            static_cast<unsigned long long>(gone.load()), static_cast<unsigned long long>(fidSends.load()), secs);
    EXPECT_EQ(problems.Count(), 0u) << problems.Summary();
    EXPECT_EQ(deleted.load(), created.load());
    EXPECT_LE(read.load(), written.load() + fidWritten.load());
    EXPECT_GT(read.load(), 0u);
    EXPECT_GT(gone.load(), 0u) << "no operation met a deleted queue";
    EXPECT_TRUE(registryGone);
}

}  // namespace
