// Single timers under load: time-outs of 1,000 periodic timers arriving while
// their owners stop and restart them, and time-outs of timers the host never
// stopped firing through many start-ups and shut-downs. Run under ASan, any
// use of a released record, ring or table shows as a report.
#include "stress_util.h"

namespace {

using namespace dzt;
using std::chrono::milliseconds;

constexpr uint32_t kTimeOutReserved = 0xFFFFFFFEU;

inline uint32_t NameOf(uint32_t index) { return 0x5A000000U | index; }

// Checks the fixed fields of a time-out that PID pid received for timer
// index; returns false (and says why) when one is wrong.
bool CheckTimeOut(const TimeOutMsg *t, uint32_t pid, uint32_t timers, Problems &problems)
{
    std::string bad;
    if (t->ulSenderReserved != kTimeOutReserved || t->ulReceiverReserved != kTimeOutReserved) bad += " reserved";
    if (t->ulSenderPid != 1U) bad += " sender";
    if (t->ulReceiverPid != pid) bad += " receiver";
    if (t->ulParam >= timers)
        bad += " param";
    else if (t->ulName != NameOf(t->ulParam))
        bad += " name";
    if (t->pstTimer == nullptr) bad += " record";
    if (t->aulReserved[0] == 0) bad += " serial";  // every start's serial is non-zero
    if (t->aulReserved[1] != 0) bad += " tail";
    if (bad.empty()) return true;
    problems.Add("PID " + std::to_string(pid) + ": bad time-out (" + bad + " ) param " + std::to_string(t->ulParam));
    return false;
}

// Commands sent as plain messages to the PIDs that manage their own timers.
constexpr uint32_t kCmdStartOwn = 1, kCmdStopOwn = 2;

using StressTimers = StressTest;

// 1,000 periodic timers of 8 PIDs on 4 FIDs. The 180 timers of the PIDs on
// FIDs 0 and 1 are started, stopped and restarted only by their owner's
// message function, when one of their time-outs arrives; the 820 timers of
// the PIDs on FIDs 2 and 3 only by four host threads, each with its own set.
// The owners' timers are fewer than a ring's slots and slower, so that their
// rings never fill: an owner must not stop a timer whose time-out waits for
// the owner's own full ring.
TEST_F(StressTimers, ThousandPeriodicTimersStoppedAndRestartedWhileFiring)
{
    constexpr uint32_t kTimers = 1000, kOwned = 180, kPids = 8, kFids = 4, kHostThreads = 4;
    const auto kRun = milliseconds(Load<int>(3000, 3000, 4000));
    // Periods in ms: owners' timers [ownerMin, ownerMin + ownerSpan), the
    // host threads' [hostMin, hostMin + hostSpan).
    const uint32_t ownerMin = Load<uint32_t>(50, 100, 200), ownerSpan = Load<uint32_t>(100, 200, 300);
    const uint32_t hostMin = Load<uint32_t>(10, 40, 80), hostSpan = Load<uint32_t>(90, 160, 320);

    // Timer index -> owner PID: owned ones on PIDs 0, 1, 4, 5 (FIDs 0, 1),
    // the host threads' on PIDs 2, 3, 6, 7 (FIDs 2, 3).
    auto pidOf = [](uint32_t h) { return (h < kOwned ? 0U : 2U) + (h % 2) + 4 * ((h / 2) % 2); };
    std::vector<RelTimer *> handles(kTimers, nullptr);
    Problems problems;
    std::atomic<bool> finishing{false};
    std::atomic<uint32_t> ownersStarted{0}, ownersStopped{0};
    std::atomic<uint64_t> timeouts{0}, stale{0}, ownerRestarts{0}, hostStops{0}, hostStarts{0};

    auto start = [&](uint32_t h, Rng &rng, uint32_t min, uint32_t span) {
        uint32_t r = KOR_StartRelTimer(&handles[h], pidOf(h), min + rng.Below(span), NameOf(h), h, 1);
        if (r != 0 || handles[h] == nullptr) problems.Add("start of " + std::to_string(h) + ": " + std::to_string(r));
    };
    auto stop = [&](uint32_t h) {
        uint32_t r = KOR_StopRelTimer(&handles[h]);
        if (r != 0 || handles[h] != nullptr) problems.Add("stop of " + std::to_string(h) + ": " + std::to_string(r));
    };

    g_msgHook = [&](uint32_t pid, MsgBlock *m) {
        thread_local Rng rng(pid + 77);
        if (!IsTimeOut(m)) {
            // A command for the timers this PID manages itself.
            const uint32_t cmd = Word(m, 0);
            for (uint32_t h = 0; h < kOwned; ++h) {
                if (pidOf(h) != pid) continue;
                if (cmd == kCmdStartOwn)
                    start(h, rng, ownerMin, ownerSpan);
                else if (handles[h] != nullptr)
                    stop(h);
            }
            (cmd == kCmdStartOwn ? ownersStarted : ownersStopped).fetch_add(1);
            return;
        }
        const auto *t = reinterpret_cast<const TimeOutMsg *>(m);
        timeouts.fetch_add(1, std::memory_order_relaxed);
        if (!CheckTimeOut(t, pid, kTimers, problems)) return;
        const uint32_t h = t->ulParam;
        if (pidOf(h) != pid) problems.Add("time-out of " + std::to_string(h) + " reached PID " + std::to_string(pid));
        if (h >= kOwned) return;  // a host thread's timer: its handle is not ours to read
        // A time-out queued before a stop names a released record, perhaps
        // the very address of the new start's: the serial tells them apart.
        if (KOR_IsTimeOutOf(m, handles[h]) == 0) {
            stale.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (finishing.load() || rng.Below(2) != 0) return;
        stop(h);
        start(h, rng, ownerMin, ownerSpan);
        ownerRestarts.fetch_add(1, std::memory_order_relaxed);
    };
    auto command = [&](uint32_t cmd) {
        for (uint32_t pid : {0U, 1U, 4U, 5U}) {
            if (KOR_SendMsg(pid, NewMsg(pid, pid, cmd, 0)) != 0) problems.Add("command not sent");
        }
    };

    double secs = 0;
    bool started = false, stopped = false;
    {
        QuietStdout quiet;
        if (StartHost(kPids, kFids) != 0) problems.Add("start-up failed");
        const auto t0 = Clock::now();
        command(kCmdStartOwn);
        started = WaitUntil([&] { return ownersStarted.load() == 4; }, milliseconds(30000));
        std::vector<std::thread> hosts;
        for (uint32_t k = 0; k < kHostThreads; ++k) {
            hosts.emplace_back([&, k] {
                Rng rng(k + 1);
                std::vector<uint32_t> mine;
                for (uint32_t h = kOwned + k; h < kTimers; h += kHostThreads) mine.push_back(h);
                for (uint32_t h : mine) start(h, rng, hostMin, hostSpan);
                const int pace = static_cast<int>(100000 / mine.size());
                const auto end = Clock::now() + kRun;
                while (Clock::now() < end) {
                    const uint32_t h = mine[rng.Below(static_cast<uint32_t>(mine.size()))];
                    if (handles[h] != nullptr) {
                        stop(h);
                        hostStops.fetch_add(1, std::memory_order_relaxed);
                        if (rng.Below(4) == 0) continue;  // stays stopped for a while
                    }
                    start(h, rng, hostMin, hostSpan);
                    hostStarts.fetch_add(1, std::memory_order_relaxed);
                    // Each handle is touched about every 100 ms, about as
                    // often as its timer fires: stops meet time-outs.
                    std::this_thread::sleep_for(std::chrono::microseconds(pace));
                }
                for (uint32_t h : mine) {
                    if (handles[h] != nullptr) stop(h);
                }
            });
        }
        for (auto &t : hosts) t.join();
        finishing = true;
        command(kCmdStopOwn);
        stopped = WaitUntil([&] { return ownersStopped.load() == 4; }, milliseconds(30000));
        secs = SecondsSince(t0);
        (void)ORVANE_TalvoAdaptDeInit();
    }
    uint32_t stillHeld = 0;
    for (RelTimer *h : handles) stillHeld += h != nullptr;
    Figures("timers",
            "timers=%u timeouts=%llu stale=%llu owner_restarts=%llu host_stops=%llu host_starts=%llu run_s=%.2f",
            kTimers, static_cast<unsigned long long>(timeouts.load()), static_cast<unsigned long long>(stale.load()),
            static_cast<unsigned long long>(ownerRestarts.load()), static_cast<unsigned long long>(hostStops.load()),
            static_cast<unsigned long long>(hostStarts.load()), secs);
    EXPECT_TRUE(started);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(stillHeld, 0u);
    EXPECT_GT(ownerRestarts.load(), 0u);
    EXPECT_GT(hostStops.load(), 0u);
    EXPECT_EQ(problems.Count(), 0u) << problems.Summary();
    ExpectNoLeak("after every timer was stopped and the framework shut down");
}

using StressShutDown = StressTest;

// A self task of the first run that keeps sending, from PID 0 to PID 1 (both
// exist in every run), through every later start-up, run and shut-down.
constexpr uint32_t kSelfMark = 0x5E1F0000U;
std::atomic<bool> g_senderStop{false};
std::atomic<uint64_t> g_senderOk{0}, g_senderRefused{0}, g_senderOther{0};

uint32_t SenderTask(uint32_t, uint32_t, uint32_t, uint32_t)
{
    while (!g_senderStop.load()) {
        const uint32_t r = KOR_SendMsg(0, NewMsg(0, 1, 0, kSelfMark));
        (r == 0 ? g_senderOk : r == KOR_ERR_MSG_NULL ? g_senderRefused : g_senderOther).fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return 0;
}

// Periodic 1-3 ms timers that the host forgot to stop keep firing through
// many start-ups and shut-downs with varying PID and FID counts (so some
// time-outs name a PID the next configuration does not have), and in the
// gaps between them. FID 0's message function forwards every time-out it
// gets to a PID of another FID, so loops send to each other while shut-down
// runs, and a self task of the first run sends all along. A time-out may be
// delivered or dropped (its block freed), a send may be accepted or refused,
// nothing else; after the last cycle the timers are stopped, the self task
// is joined, and nothing may be left.
TEST_F(StressShutDown, ForgottenTimersFireThroughStartUpsAndShutDowns)
{
    const uint32_t kCycles = Load<uint32_t>(300, 200, 100);
    constexpr uint32_t kTimers = 32, kNewPerCycle = 3;
    std::vector<RelTimer *> forgotten(kTimers, nullptr);  // main thread only
    std::atomic<uint32_t> pidNum{0}, fidNum{0};
    std::atomic<uint64_t> delivered{0}, forwarded{0}, forwardRefused{0}, forwardOther{0}, received{0}, fromTask{0};
    std::atomic<bool> registerTask{true};
    Problems problems;

    g_fidInitHook = [&](uint32_t fid, uint32_t phase) -> uint32_t {
        if (fid == 0 && phase == 0 && registerTask.exchange(false))
            return KOR_RegisterSelfTask(0, SenderTask, 0) == 1 ? 0 : 1;
        return 0;
    };
    g_msgHook = [&](uint32_t pid, MsgBlock *m) {
        if (!IsTimeOut(m)) {
            (Word(m, 1) == kSelfMark ? fromTask : received).fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const auto *t = reinterpret_cast<const TimeOutMsg *>(m);
        if (!CheckTimeOut(t, pid, kTimers, problems)) return;
        delivered.fetch_add(1, std::memory_order_relaxed);
        const uint32_t pids = pidNum.load(), fids = fidNum.load();
        // Only FID 0 forwards, and never to itself: no two loops can wait
        // for each other's full rings.
        if (fids < 2 || FidOf(pid, fids) != 0) return;
        const uint32_t to = (pid + 1) % pids;
        if (FidOf(to, fids) == 0) return;
        const uint32_t r = KOR_SendMsg(pid, NewMsg(pid, to, t->ulParam, 0));
        if (r == 0)
            forwarded.fetch_add(1, std::memory_order_relaxed);
        else if (r == KOR_ERR_MSG_NULL)
            forwardRefused.fetch_add(1, std::memory_order_relaxed);
        else
            forwardOther.fetch_add(1, std::memory_order_relaxed);
    };

    Rng rng(2024);
    uint32_t tablesLeft = 0, startFailures = 0, timerStarts = 0;
    RAXO_PTHREAD_T senderTask = 0;
    double secs = 0;
    {
        QuietStdout quiet;
        const auto t0 = Clock::now();
        for (uint32_t c = 0; c < kCycles; ++c) {
            pidNum = 2 + c % 5;
            fidNum = 1 + c % 3;
            if (StartHost(pidNum.load(), fidNum.load()) != 0)
                ++startFailures;
            else if (c == 0)
                senderTask = g_staFidSelfTask[0].aThreadId[0];
            // Now and then the host remembers a few timers and restarts them.
            if (c % 7 == 6) {
                for (uint32_t k = 0; k < 3; ++k) {
                    RelTimer *&h = forgotten[rng.Below(kTimers)];
                    if (h != nullptr && KOR_StopRelTimer(&h) != 0) problems.Add("stop failed");
                }
            }
            for (uint32_t k = 0, made = 0; k < kTimers && made < kNewPerCycle; ++k) {
                RelTimer *&h = forgotten[(c * kNewPerCycle + k) % kTimers];
                if (h != nullptr) continue;
                const uint32_t index = static_cast<uint32_t>(&h - forgotten.data());
                if (KOR_StartRelTimer(&h, rng.Below(pidNum.load()), 1 + rng.Below(3), NameOf(index), index, 1) != 0)
                    problems.Add("start failed");
                ++made;
                ++timerStarts;
            }
            std::this_thread::sleep_for(milliseconds(2 + c % 5));
            (void)ORVANE_TalvoAdaptDeInit();
            tablesLeft += !TablesNull();
            std::this_thread::sleep_for(milliseconds(c % 3));
        }
        secs = SecondsSince(t0);
    }
    uint32_t running = 0;
    for (RelTimer *&h : forgotten) {
        if (h == nullptr) continue;
        ++running;
        EXPECT_EQ(KOR_StopRelTimer(&h), 0u);
    }
    g_senderStop = true;
    ASSERT_NE(senderTask, 0u);
    EXPECT_EQ(RAXO_PthreadJoin(senderTask, nullptr), 0);
    Figures(
        "shutdown_timers",
        "cycles=%u timer_starts=%u timers_running_at_end=%u timeouts_delivered=%llu forwarded=%llu "
        "forward_refused=%llu forwards_received=%llu task_sent=%llu task_refused=%llu task_received=%llu total_s=%.2f",
        kCycles, timerStarts, running, static_cast<unsigned long long>(delivered.load()),
        static_cast<unsigned long long>(forwarded.load()), static_cast<unsigned long long>(forwardRefused.load()),
        static_cast<unsigned long long>(received.load()), static_cast<unsigned long long>(g_senderOk.load()),
        static_cast<unsigned long long>(g_senderRefused.load()), static_cast<unsigned long long>(fromTask.load()),
        secs);
    EXPECT_EQ(startFailures, 0u);
    EXPECT_EQ(tablesLeft, 0u);
    EXPECT_GT(delivered.load(), 0u);
    EXPECT_EQ(forwardOther.load(), 0u);
    EXPECT_LE(received.load(), forwarded.load());
    EXPECT_EQ(g_senderOther.load(), 0u);
    EXPECT_GT(g_senderRefused.load(), 0u) << "the self task never met a closed framework";
    EXPECT_LE(fromTask.load(), g_senderOk.load());
    EXPECT_EQ(problems.Count(), 0u) << problems.Summary();
    ExpectNoLeak("after the forgotten timers were stopped");
}

// Members of a timer group nobody stopped keep firing through many
// start-ups and shut-downs, and each callback stops and restarts another
// member, so group starts and stops on the timer thread meet shut-down
// destroying the timer mutex and start-up creating it again. Every result
// must be one the operation documents (0; 0x20060044 for a member whose stop
// is under way; 0x2006003D / 0x20060043 while there is no timer mutex;
// 0x20060041 / 0x20060039 once the group's release has begun), and after the
// last cycle the group is released with nothing left.
constexpr uint32_t kGroupMembers = 8;
std::atomic<RelTimerGrp *> g_group{nullptr};
std::atomic<bool> g_groupReleasing{false};
std::atomic<uint64_t> g_groupCalls{0}, g_groupRestarts{0}, g_groupNoMutex{0}, g_groupOther{0};

void RestartingCallback(uint32_t index, uint32_t name)
{
    g_groupCalls.fetch_add(1, std::memory_order_relaxed);
    RelTimerGrp *grp = g_group.load();
    if (grp == nullptr || name != NameOf(index)) {
        g_groupOther.fetch_add(1);
        return;
    }
    const uint32_t other = (index + 1) % kGroupMembers;
    const uint32_t stop = KOR_StopRelTimerofGrp(grp, other);
    const uint32_t start = KOR_StartRelTimerofGrp(grp, other, 1 + other % 3, NameOf(other), 1);
    if (stop == KOR_ERR_GRP_STOP_ADAPTER || start == KOR_ERR_GRP_START_ADAPTER)
        g_groupNoMutex.fetch_add(1);
    else if ((stop == 0 || stop == KOR_ERR_GRP_STOP_IDLE) && start == 0)
        g_groupRestarts.fetch_add(1);
    // Members still fire while the release stops them one by one.
    else if (stop == KOR_ERR_GRP_STOP_INVALID && start == KOR_ERR_GRP_START_GRP && g_groupReleasing.load())
        return;
    else
        g_groupOther.fetch_add(1);
}

TEST_F(StressShutDown, GroupCallbacksRestartMembersThroughStartUpsAndShutDowns)
{
    const uint32_t kCycles = Load<uint32_t>(300, 200, 100);
    g_msgHook = [](uint32_t, MsgBlock *) {};
    uint32_t startFailures = 0, tablesLeft = 0;
    double secs = 0;
    RelTimerGrp *grp = nullptr;
    {
        QuietStdout quiet;
        const auto t0 = Clock::now();
        for (uint32_t c = 0; c < kCycles; ++c) {
            if (StartHost(2, 1 + c % 2) != 0) ++startFailures;
            if (c == 0) {
                if (KOR_InitReltimerGrp(&grp, 1, kGroupMembers, RestartingCallback) == 0) {
                    g_group = grp;
                    for (uint32_t i = 0; i < kGroupMembers; ++i) {
                        (void)KOR_StartRelTimerofGrp(grp, i, 1 + i % 3, NameOf(i), 1);
                    }
                }
            }
            std::this_thread::sleep_for(milliseconds(1 + c % 4));
            (void)ORVANE_TalvoAdaptDeInit();
            tablesLeft += !TablesNull();
            std::this_thread::sleep_for(milliseconds(c % 2));
        }
        secs = SecondsSince(t0);
    }
    ASSERT_NE(grp, nullptr);
    // Released after shut-down, without the timer mutex, as the host may.
    g_groupReleasing = true;
    EXPECT_EQ(KOR_FreeRelTimerGrp(grp), 0u);
    g_group = nullptr;
    Figures("shutdown_groups", "cycles=%u members=%u callbacks=%llu restarts=%llu refused_no_mutex=%llu total_s=%.2f",
            kCycles, kGroupMembers, static_cast<unsigned long long>(g_groupCalls.load()),
            static_cast<unsigned long long>(g_groupRestarts.load()),
            static_cast<unsigned long long>(g_groupNoMutex.load()), secs);
    EXPECT_EQ(startFailures, 0u);
    EXPECT_EQ(tablesLeft, 0u);
    EXPECT_GT(g_groupRestarts.load(), 0u);
    EXPECT_EQ(g_groupOther.load(), 0u);
    ExpectNoLeak("after the group was released");
}

}  // namespace
