// 200 cycles of start-up, traffic with timers running, and shut-down. Each
// cycle has messages from two host threads and a self task, a periodic and a
// one-shot single timer, and a timer group of four periodic members; all of
// it is stopped, joined and released before the shut-down, so after every
// cycle the tables are gone and the tracked allocator is back at its start.
#include "stress_util.h"

namespace {

using namespace dzt;
using std::chrono::milliseconds;

// In each cycle the two senders give 2 x 40 messages and the self task 10 more. The self task
// marks its blocks with kSenders (2) as the sender, one past the host threads' 0 and 1.
constexpr uint32_t kPids = 4, kSenders = 2, kPerSender = 40, kSelfTaskMsgs = 10, kMembers = 4;

// The self task registered by FID 0's init function: a plain function, so
// its figures live here.
std::atomic<uint64_t> g_selfTaskRefused{0};

uint32_t SelfTask(uint32_t, uint32_t, uint32_t, uint32_t)
{
    // The loop is finite, so the join at the end of a cycle returns. Each block goes from a PID to
    // itself, with receivers 0, 1, 2, 3, 0 and so on.
    for (uint32_t i = 0; i < kSelfTaskMsgs; ++i) {
        const uint32_t to = i % kPids;
        if (KOR_SendMsg(to, NewMsg(to, to, kSenders, i)) != 0) g_selfTaskRefused.fetch_add(1);
    }
    return 0;
}

std::atomic<uint64_t> g_groupCalls{0};
void GroupCallback(uint32_t index, uint32_t name)
{
    // A call counts only if index and name belong together: member 2 must come with 0x602. Any
    // other pair leaves the count as it was.
    if (index < kMembers && name == 0x600U + index) g_groupCalls.fetch_add(1, std::memory_order_relaxed);
}

using StressCycles = StressTest;

TEST_F(StressCycles, StartUpTrafficWithTimersShutDown)
{
    const uint32_t kCycles = Load<uint32_t>(200, 200, 100);
    Problems problems;
    std::atomic<uint64_t> messages{0}, periodic{0}, oneShot{0}, other{0};
    g_msgHook = [&](uint32_t pid, MsgBlock *m) {
        if (!IsTimeOut(m)) {
            if (m->ulReceiverPid != pid) problems.Add("block for another PID");
            messages.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const auto *t = reinterpret_cast<const TimeOutMsg *>(m);
        if (t->ulName == 0x501U && pid == 1)
            periodic.fetch_add(1);
        else if (t->ulName == 0x502U && pid == 2)
            oneShot.fetch_add(1);
        else
            other.fetch_add(1);
    };
    g_fidInitHook = [&](uint32_t fid, uint32_t phase) -> uint32_t {
        if (fid == 0 && phase == 0 && KOR_RegisterSelfTask(0, SelfTask, 0) != 1) return 1;
        return 0;
    };

    uint64_t sentTotal = 0, timeOutsTotal = 0, groupTotal = 0;
    uint32_t cyclesDone = 0, leakyCycles = 0;
    double secs = 0;
    {
        QuietStdout quiet;
        const auto t0 = Clock::now();
        for (uint32_t c = 0; c < kCycles && problems.Count() == 0; ++c) {
            const uint32_t fids = 1 + c % 4;
            messages = 0;
            periodic = 0;
            oneShot = 0;
            g_groupCalls = 0;
            g_selfTaskRefused = 0;
            const uint32_t rc = StartHost(kPids, fids);
            if (rc != 0) {
                problems.Add("cycle " + std::to_string(c) + ": start-up gave " + std::to_string(rc));
                break;
            }
            const RAXO_PTHREAD_T selfTask = g_staFidSelfTask[0].aThreadId[0];

            RelTimer *every = nullptr, *once = nullptr;
            RelTimerGrp *grp = nullptr;
            if (KOR_StartRelTimer(&every, 1, 1, 0x501U, 0, 1) != 0 || KOR_StartRelTimer(&once, 2, 1, 0x502U, 0, 0) != 0)
                problems.Add("timer start failed");
            if (KOR_InitReltimerGrp(&grp, 3, kMembers, GroupCallback) != 0) problems.Add("group failed");
            for (uint32_t i = 0; grp != nullptr && i < kMembers; ++i) {
                if (KOR_StartRelTimerofGrp(grp, i, 1 + i % 2, 0x600U + i, 1) != 0) problems.Add("member start failed");
            }

            std::vector<std::thread> senders;
            std::atomic<uint64_t> refused{0};
            for (uint32_t s = 0; s < kSenders; ++s) {
                senders.emplace_back([&, s] {
                    for (uint32_t i = 0; i < kPerSender; ++i) {
                        const uint32_t to = (s + i) % kPids;
                        if (KOR_SendMsg(s, NewMsg(s, to, s, i)) != 0) refused.fetch_add(1);
                    }
                });
            }
            for (auto &t : senders) t.join();
            const uint64_t expected = kSenders * kPerSender + kSelfTaskMsgs;
            if (!WaitUntil(
                    [&] {
                        return messages.load() == expected && periodic.load() >= 2 && oneShot.load() == 1 &&
                               g_groupCalls.load() >= kMembers;
                    },
                    milliseconds(20000))) {
                problems.Add("cycle " + std::to_string(c) + ": messages " + std::to_string(messages.load()) + "/" +
                             std::to_string(expected) + ", periodic " + std::to_string(periodic.load()) +
                             ", one-shot " + std::to_string(oneShot.load()) + ", group " +
                             std::to_string(g_groupCalls.load()));
            }
            if (refused.load() != 0 || g_selfTaskRefused.load() != 0) problems.Add("a send was refused");

            if (KOR_StopRelTimer(&every) != 0 || KOR_StopRelTimer(&once) != 0) problems.Add("timer stop failed");
            if (grp != nullptr && KOR_FreeRelTimerGrp(grp) != 0) problems.Add("group release failed");
            if (selfTask == 0 || RAXO_PthreadJoin(selfTask, nullptr) != 0) problems.Add("self task not joined");
            (void)ORVANE_TalvoAdaptDeInit();

            if (!TablesNull()) problems.Add("cycle " + std::to_string(c) + ": a table is left");
            if (LiveBlocks() != base_) ++leakyCycles;
            sentTotal += expected;
            timeOutsTotal += periodic.load() + oneShot.load();
            groupTotal += g_groupCalls.load();
            ++cyclesDone;
        }
        secs = SecondsSince(t0);
    }
    Figures("cycles", "cycles=%u messages=%llu timeouts=%llu group_callbacks=%llu leaky_cycles=%u total_s=%.2f",
            cyclesDone, static_cast<unsigned long long>(sentTotal), static_cast<unsigned long long>(timeOutsTotal),
            static_cast<unsigned long long>(groupTotal), leakyCycles, secs);
    EXPECT_EQ(cyclesDone, kCycles);
    EXPECT_EQ(leakyCycles, 0u);
    EXPECT_EQ(other.load(), 0u);
    EXPECT_EQ(problems.Count(), 0u) << problems.Summary();
}

}  // namespace
