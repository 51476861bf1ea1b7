// Message traffic under load: many senders on few rings, and rings kept full
// by slow message functions. Every block must arrive exactly once, in its
// sender's order on each FID, and none may outlive shut-down.
#include <pthread.h>

#include <memory>

#include "stress_util.h"

namespace {

using namespace dzt;
using std::chrono::milliseconds;

// Senders start together, so that the rings are contended from the first send.
class StartLine {
public:
    explicit StartLine(uint32_t n) : left_(n) {}
    void Arrive()
    {
        left_.fetch_sub(1);
        while (left_.load() > 0) std::this_thread::yield();
    }

private:
    std::atomic<uint32_t> left_;
};

// What the message functions check about a delivery, per sender and FID: the
// sequence numbers rise, each message comes once, on that FID's one thread.
// lastSeq and thread of FID f are touched only by f's loop thread (and read
// after shut-down has joined it).
class Ledger {
public:
    Ledger(uint32_t senders, uint32_t perSender, uint32_t fids)
        : senders_(senders), perSender_(perSender), fids_(fids),
          seen_(new std::atomic<uint8_t>[static_cast<size_t>(senders) * perSender]()),
          lastSeq_(static_cast<size_t>(fids) * senders, -1), thread_(fids, 0)
    {}

    // Runs on the loop thread of pid's FID.
    void Deliver(uint32_t pid, const MsgBlock *m, Problems &problems)
    {
        const uint32_t fid = FidOf(pid, fids_);
        const uint32_t sender = Word(m, 0), seq = Word(m, 1);
        if (m->ulReceiverPid != pid || sender >= senders_ || seq >= perSender_) {
            problems.Add("PID " + std::to_string(pid) + " got a block for " + std::to_string(m->ulReceiverPid) +
                         " (sender " + std::to_string(sender) + ", seq " + std::to_string(seq) + ")");
            return;
        }
        const pthread_t self = pthread_self();
        if (thread_[fid] == 0)
            thread_[fid] = self;
        else if (!pthread_equal(thread_[fid], self))
            problems.Add("FID " + std::to_string(fid) + " ran on two threads");
        int64_t &last = lastSeq_[static_cast<size_t>(fid) * senders_ + sender];
        if (static_cast<int64_t>(seq) <= last) {
            problems.Add("FID " + std::to_string(fid) + ": sender " + std::to_string(sender) + " seq " +
                         std::to_string(seq) + " after " + std::to_string(last));
        }
        last = seq;
        if (seen_[static_cast<size_t>(sender) * perSender_ + seq].fetch_add(1) != 0) {
            problems.Add("sender " + std::to_string(sender) + " seq " + std::to_string(seq) + " twice");
        }
        delivered_.fetch_add(1, std::memory_order_relaxed);
    }

    uint64_t Delivered() const { return delivered_.load(); }
    // Messages never delivered or delivered more than once (after the run).
    uint64_t Missing() const
    {
        uint64_t n = 0;
        for (size_t i = 0; i < static_cast<size_t>(senders_) * perSender_; ++i) n += seen_[i].load() != 1;
        return n;
    }
    bool DistinctThreads() const
    {
        for (uint32_t a = 0; a < fids_; ++a) {
            for (uint32_t b = a + 1; b < fids_; ++b) {
                if (thread_[a] != 0 && pthread_equal(thread_[a], thread_[b])) return false;
            }
        }
        return true;
    }

private:
    const uint32_t senders_, perSender_, fids_;
    std::unique_ptr<std::atomic<uint8_t>[]> seen_;
    std::vector<int64_t> lastSeq_;
    std::vector<pthread_t> thread_;
    std::atomic<uint64_t> delivered_{0};
};

using StressMessages = StressTest;

// 16 senders x 50,000 blocks to 8 PIDs on 4 FIDs, receivers chosen at random.
TEST_F(StressMessages, SixteenSendersFourFidsEveryBlockOnceInOrder)
{
    constexpr uint32_t kSenders = 16, kPids = 8, kFids = 4;
    const uint32_t kPerSender = Load<uint32_t>(50000, 20000, 10000);
    const uint64_t total = static_cast<uint64_t>(kSenders) * kPerSender;
    Problems problems;
    Ledger ledger(kSenders, kPerSender, kFids);
    g_msgHook = [&](uint32_t pid, MsgBlock *m) { ledger.Deliver(pid, m, problems); };

    std::atomic<uint64_t> refused{0};
    double sendSecs = 0, totalSecs = 0;
    bool allDelivered = false;
    {
        QuietStdout quiet;
        if (StartHost(kPids, kFids) != 0) problems.Add("start-up failed");
        StartLine line(kSenders);
        const auto t0 = Clock::now();
        std::vector<std::thread> senders;
        for (uint32_t s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                Rng rng(s + 1);
                const uint32_t from = s % kPids;
                line.Arrive();
                for (uint32_t i = 0; i < kPerSender; ++i) {
                    MsgBlock *m = NewMsg(from, rng.Below(kPids), s, i);
                    if (m == nullptr || KOR_SendMsg(from, m) != 0) refused.fetch_add(1);
                }
            });
        }
        for (auto &t : senders) t.join();
        sendSecs = SecondsSince(t0);
        allDelivered = WaitUntil([&] { return ledger.Delivered() >= total; }, milliseconds(120000));
        totalSecs = SecondsSince(t0);
        (void)ORVANE_TalvoAdaptDeInit();
    }
    Figures("messages",
            "senders=%u fids=%u pids=%u sent=%llu delivered=%llu refused=%llu send_s=%.2f total_s=%.2f rate_per_s=%.0f",
            kSenders, kFids, kPids, static_cast<unsigned long long>(total),
            static_cast<unsigned long long>(ledger.Delivered()), static_cast<unsigned long long>(refused.load()),
            sendSecs, totalSecs, static_cast<double>(ledger.Delivered()) / totalSecs);
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_TRUE(allDelivered) << ledger.Delivered() << " of " << total << " delivered";
    EXPECT_EQ(ledger.Delivered(), total);
    EXPECT_EQ(ledger.Missing(), 0u);
    EXPECT_TRUE(ledger.DistinctThreads());
    EXPECT_EQ(problems.Count(), 0u) << problems.Summary();
}

// Slow message functions keep all four rings full: senders block, resume as
// slots free, and at most 100 blocks per FID are ever queued or being
// delivered. Two senders feed each FID (its two PIDs in turn). First every
// loop is held on its first block until all 8 senders are blocked; then each
// block takes a little time.
TEST_F(StressMessages, SlowReceiversFillRingsSendersBlockAndResume)
{
    constexpr uint32_t kSenders = 8, kFids = 4, kPids = 8, kSlots = DOZUDOVUR_RING_SLOTS;
    const uint32_t kPerSender = Load<uint32_t>(1200, 400, 300);
    const auto kWork = std::chrono::microseconds(Load<int>(150, 300, 600));
    const uint64_t total = static_cast<uint64_t>(kSenders) * kPerSender;

    Problems problems;
    Ledger ledger(kSenders, kPerSender, kFids);
    std::atomic<bool> hold{true};
    std::array<std::atomic<uint64_t>, kFids> returned{}, finished{};
    std::atomic<uint64_t> maxBacklog{0};
    std::atomic<uint32_t> inSend{0};
    g_msgHook = [&](uint32_t pid, MsgBlock *m) {
        while (hold.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        ledger.Deliver(pid, m, problems);
        std::this_thread::sleep_for(kWork);
        finished[FidOf(pid, kFids)].fetch_add(1);
    };

    std::atomic<uint64_t> refused{0};
    bool allBlocked = false, fullWhileHeld = false, stayedFull = false, allDelivered = false;
    uint64_t heldReturned[kFids] = {};
    double secs = 0;
    {
        QuietStdout quiet;
        if (StartHost(kPids, kFids) != 0) problems.Add("start-up failed");
        const auto t0 = Clock::now();
        std::vector<std::thread> senders;
        for (uint32_t s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                for (uint32_t i = 0; i < kPerSender; ++i) {
                    const uint32_t fid = s % kFids, to = fid + kFids * (i % 2);
                    inSend.fetch_add(1);
                    if (KOR_SendMsg(s % kPids, NewMsg(s % kPids, to, s, i)) != 0) refused.fetch_add(1);
                    inSend.fetch_sub(1);
                    // Read returned before finished: the difference can then
                    // only overstate what the ring holds if the ring holds it.
                    const uint64_t r = returned[fid].fetch_add(1) + 1;
                    const uint64_t backlog = r - finished[fid].load();
                    uint64_t seen = maxBacklog.load();
                    while (backlog > seen && !maxBacklog.compare_exchange_weak(seen, backlog)) {}
                }
            });
        }
        // Held: each ring takes 100 blocks (the one being delivered keeps
        // its slot) and every sender ends up waiting for a slot.
        fullWhileHeld = WaitUntil(
            [&] {
                for (auto &r : returned) {
                    if (r.load() < kSlots) return false;
                }
                return inSend.load() == kSenders;
            },
            milliseconds(60000));
        allBlocked = inSend.load() == kSenders;
        std::this_thread::sleep_for(milliseconds(200));
        stayedFull = inSend.load() == kSenders;
        for (uint32_t f = 0; f < kFids; ++f) heldReturned[f] = returned[f].load();
        hold = false;
        for (auto &t : senders) t.join();
        allDelivered = WaitUntil([&] { return ledger.Delivered() >= total; }, milliseconds(120000));
        secs = SecondsSince(t0);
        (void)ORVANE_TalvoAdaptDeInit();
    }
    Figures("slow_receivers",
            "senders=%u fids=%u sent=%llu delivered=%llu max_backlog=%llu held_per_fid=%llu work_us=%lld total_s=%.2f",
            kSenders, kFids, static_cast<unsigned long long>(total),
            static_cast<unsigned long long>(ledger.Delivered()), static_cast<unsigned long long>(maxBacklog.load()),
            static_cast<unsigned long long>(heldReturned[0]), static_cast<long long>(kWork.count()), secs);
    EXPECT_TRUE(fullWhileHeld) << "the rings did not fill while the loops were held";
    EXPECT_TRUE(allBlocked);
    EXPECT_TRUE(stayedFull) << "a sender got through a full ring";
    for (uint32_t f = 0; f < kFids; ++f) EXPECT_EQ(heldReturned[f], kSlots) << "FID " << f;
    EXPECT_LE(maxBacklog.load(), kSlots);
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_TRUE(allDelivered) << ledger.Delivered() << " of " << total << " delivered";
    EXPECT_EQ(ledger.Missing(), 0u);
    EXPECT_EQ(problems.Count(), 0u) << problems.Summary();
}

}  // namespace
