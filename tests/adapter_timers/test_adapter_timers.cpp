// Tests of the adapter's relative timers (RAXO_StartTimerTask,
// RAXO_CreateRelTimerM, RAXO_StartRelTimer, RAXO_StopRelTimer_Safe,
// RAXO_FreeRelTimer, RAXO_FreeRelTimerArg_safe): what docs/adapter-contract.md
// ("Timers") promises. Time bounds are generous: a test fails on a wrong
// order of events or on a timer that never fires, not on a slow machine.
#include "neb_os_adapter.h"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/flavour.h"
#include "common/tasks.h"

namespace {

constexpr bool kSlow = dzt::kSlowTarget;

constexpr const char *kFile = "test_adapter_timers.cpp";

uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

constexpr uint64_t Ms(uint64_t ms) { return ms * 1000000ULL; }

void SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls pred every millisecond for up to timeoutMs; true once it holds.
bool WaitFor(const std::function<bool()> &pred, unsigned timeoutMs = 2000)
{
    const uint64_t end = NowNs() + Ms(timeoutMs);
    while (!pred()) {
        if (NowNs() > end) return pred();
        SleepMs(1);
    }
    return true;
}

RAXO_PTHREAD_T EnsureTask()
{
    RAXO_PTHREAD_T h = 0;
    EXPECT_EQ(RAXO_StartTimerTask(&h, nullptr), 0);
    EXPECT_NE(h, 0U);
    return h;
}

// Kernel task ids of this process's threads named like the timer thread.
std::vector<std::string> TimerThreadTids()
{
    std::vector<std::string> tids;
    for (const auto &task : dzt::TaskNames()) {
        if (task.second == "neb-timer") tids.push_back(task.first);
    }
    return tids;
}

// Context switches of one task so far (voluntary + involuntary), or -1.
long long ContextSwitches(const std::string &tid)
{
    std::ifstream st("/proc/self/task/" + tid + "/status");
    std::string line;
    long long sum = -1;
    while (std::getline(st, line)) {
        long long v = 0;
        if (sscanf(line.c_str(), "voluntary_ctxt_switches: %lld", &v) == 1 ||
            sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %lld", &v) == 1)
            sum = (sum < 0 ? 0 : sum) + v;
    }
    return sum;
}

// Live tracked blocks allocated at file:line (file compared as text).
uint32_t LiveBlocksAt(const char *file, uint32_t line)
{
    const uint32_t n = RAXO_MemListLive(nullptr, 0);
    std::vector<RAXO_MEM_BLOCK_INFO_T> blocks(n + 64);
    const uint32_t total = RAXO_MemListLive(blocks.data(), static_cast<uint32_t>(blocks.size()));
    uint32_t found = 0;
    for (uint32_t i = 0; i < std::min<uint32_t>(total, static_cast<uint32_t>(blocks.size())); i++)
        if (blocks[i].ulLine == line && blocks[i].pcFile != nullptr && strcmp(blocks[i].pcFile, file) == 0) found++;
    return found;
}

// A recording callback: counts calls and keeps their times.
struct Probe {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> done{false};
    std::vector<uint64_t> times = std::vector<uint64_t>(4096);
    std::function<void(Probe &)> body;  // runs after the call is counted
    RAXO_TIMER_T self = nullptr;
    RAXO_TIMER_T other = nullptr;
    std::atomic<int32_t> result{12345};  // a result seen inside the callback
};

void ProbeFunc(void *arg)
{
    auto *p = static_cast<Probe *>(arg);
    const int n = p->calls.load();
    if (n < static_cast<int>(p->times.size())) p->times[n] = NowNs();
    p->calls.store(n + 1);
    if (p->body) p->body(*p);
}

void CountFunc(void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); }

// ---------------------------------------------------------------------------

// ctest runs every test in a process of its own, so the timer task has not
// been started when this one runs (it is also the first test of the file).
TEST(AdapterTimers, StartBeforeTimerTaskIsRefused)
{
    if (!TimerThreadTids().empty()) GTEST_SKIP() << "timer task already started in this process";
    std::atomic<int> count{0};
    RAXO_TIMER_T t = RAXO_CreateRelTimerM(CountFunc, RAXO_TIMER_ONESHOT, __LINE__, kFile);
    ASSERT_NE(t, nullptr);                           // creation is allowed
    EXPECT_NE(RAXO_StartRelTimer(t, 1, &count), 0);  // a start is refused
    EXPECT_EQ(RAXO_StopRelTimer_Safe(t, nullptr, nullptr), 0);
    RAXO_PTHREAD_T h = 0;
    ASSERT_EQ(RAXO_StartTimerTask(&h, nullptr), 0);
    EXPECT_NE(h, 0U);
    ASSERT_EQ(RAXO_StartRelTimer(t, 1, &count), 0);  // now accepted
    EXPECT_TRUE(WaitFor([&] { return count.load() == 1; }));
    EXPECT_EQ(RAXO_FreeRelTimer(t), 0);
}

TEST(AdapterTimers, RepeatedStartTimerTaskKeepsOneThread)
{
    const RAXO_PTHREAD_T first = EnsureTask();
    std::vector<std::thread> threads;
    std::vector<RAXO_PTHREAD_T> handles(8, 0);
    std::vector<int32_t> results(8, -1);
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] { results[i] = RAXO_StartTimerTask(&handles[i], nullptr); });
    for (auto &th : threads) th.join();
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(results[i], 0);
        EXPECT_EQ(handles[i], first);
    }
    RAXO_PTHREAD_T again = 0;
    EXPECT_EQ(RAXO_StartTimerTask(&again, nullptr), 0);
    EXPECT_EQ(again, first);
    EXPECT_EQ(TimerThreadTids().size(), 1U);
}

TEST(AdapterTimers, BadArgumentsAreRefused)
{
    EnsureTask();
    EXPECT_NE(RAXO_StartTimerTask(nullptr, nullptr), 0);
    RAXO_PTHREAD_T h = 0;
    int dummy = 0;
    EXPECT_NE(RAXO_StartTimerTask(&h, &dummy), 0);
    EXPECT_EQ(RAXO_CreateRelTimerM(nullptr, RAXO_TIMER_ONESHOT, 1, kFile), nullptr);
    EXPECT_EQ(RAXO_CreateRelTimerM(CountFunc, 2, 1, kFile), nullptr);
    EXPECT_NE(RAXO_StartRelTimer(nullptr, 10, nullptr), 0);
    EXPECT_NE(RAXO_StopRelTimer_Safe(nullptr, nullptr, nullptr), 0);
    EXPECT_NE(RAXO_FreeRelTimer(nullptr), 0);
    RAXO_FreeRelTimerArg_safe(nullptr);  // nothing happens

    RAXO_TIMER_T t = RAXO_CreateRelTimerM(CountFunc, RAXO_TIMER_ONESHOT, 1, kFile);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(RAXO_StopRelTimer_Safe(t, &dummy, nullptr), 0);
    EXPECT_NE(RAXO_StopRelTimer_Safe(t, nullptr, &dummy), 0);
    EXPECT_EQ(RAXO_StopRelTimer_Safe(t, nullptr, nullptr), 0);  // not armed: fine
    EXPECT_EQ(RAXO_StopRelTimer_Safe(t, nullptr, nullptr), 0);
    EXPECT_EQ(RAXO_FreeRelTimer(t), 0);
}

TEST(AdapterTimers, TimerIsTrackedAtCallersPosition)
{
    EnsureTask();
    const char *file = "timer_owner.c";
    EXPECT_EQ(LiveBlocksAt(file, 4242), 0U);
    RAXO_TIMER_T t = RAXO_CreateRelTimerM(CountFunc, RAXO_TIMER_PERIODIC, 4242, file);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(LiveBlocksAt(file, 4242), 1U);
    std::atomic<int> count{0};
    ASSERT_EQ(RAXO_StartRelTimer(t, 1, &count), 0);
    ASSERT_TRUE(WaitFor([&] { return count.load() >= 3; }));
    EXPECT_EQ(RAXO_FreeRelTimer(t), 0);
    EXPECT_EQ(LiveBlocksAt(file, 4242), 0U);
}

TEST(AdapterTimers, OneShotFiresOnce)
{
    EnsureTask();
    Probe p;
    RAXO_TIMER_T t = RAXO_CreateRelTimerM(ProbeFunc, RAXO_TIMER_ONESHOT, __LINE__, kFile);
    ASSERT_NE(t, nullptr);
    const uint64_t t0 = NowNs();
    ASSERT_EQ(RAXO_StartRelTimer(t, 10, &p), 0);
    ASSERT_TRUE(WaitFor([&] { return p.calls.load() >= 1; }));
    EXPECT_GE(p.times[0], t0 + Ms(10));  // never early
    SleepMs(100);
    EXPECT_EQ(p.calls.load(), 1);

    // A new start fires it once more.
    ASSERT_EQ(RAXO_StartRelTimer(t, 5, &p), 0);
    ASSERT_TRUE(WaitFor([&] { return p.calls.load() >= 2; }));
    SleepMs(50);
    EXPECT_EQ(p.calls.load(), 2);
    EXPECT_EQ(RAXO_FreeRelTimer(t), 0);
}

TEST(AdapterTimers, OneShotOfZeroFiresAtOnce)
{
    EnsureTask();
    std::atomic<int> count{0};
    RAXO_TIMER_T t = RAXO_CreateRelTimerM(CountFunc, RAXO_TIMER_ONESHOT, __LINE__, kFile);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(RAXO_StartRelTimer(t, 0, &count), 0);
    ASSERT_TRUE(WaitFor([&] { return count.load() == 1; }));
    SleepMs(30);
    EXPECT_EQ(count.load(), 1);
    EXPECT_EQ(RAXO_FreeRelTimer(t), 0);
}

TEST(AdapterTimers, RestartOfArmedTimerRearmsIt)
{
    EnsureTask();
    Probe first;
    Probe second;
    RAXO_TIMER_T t = RAXO_CreateRelTimerM(ProbeFunc, RAXO_TIMER_ONESHOT, __LINE__, kFile);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(RAXO_StartRelTimer(t, 50, &first), 0);
    SleepMs(10);
    const uint64_t restart = NowNs();
    ASSERT_EQ(RAXO_StartRelTimer(t, 300, &second), 0);  // new length, new argument
    ASSERT_TRUE(WaitFor([&] { return second.calls.load() == 1; }, 3000));
    EXPECT_GE(second.times[0], restart + Ms(300));
    EXPECT_EQ(first.calls.load(), 0);
    SleepMs(50);
    EXPECT_EQ(second.calls.load(), 1);
    EXPECT_EQ(RAXO_FreeRelTimer(t), 0);
}

TEST(AdapterTimers, PeriodicKeepsItsPeriodWithoutDrift)
{
    EnsureTask();
    const uint64_t period = 10;
    Probe p;
    // Each call takes 2 ms: re-arming from the end of a call (or from the
    // moment of expiry) would add up to 200 ms over 100 periods.
    p.body = [](Probe &) { SleepMs(2); };
    RAXO_TIMER_T t = RAXO_CreateRelTimerM(ProbeFunc, RAXO_TIMER_PERIODIC, __LINE__, kFile);
    ASSERT_NE(t, nullptr);
    const uint64_t t0 = NowNs();
    ASSERT_EQ(RAXO_StartRelTimer(t, static_cast<uint32_t>(period), &p), 0);
    ASSERT_TRUE(WaitFor([&] { return p.calls.load() >= 100; }, 10000));
    EXPECT_EQ(RAXO_StopRelTimer_Safe(t, nullptr, nullptr), 0);
    for (int k = 0; k < 100; k++) EXPECT_GE(p.times[k], t0 + Ms(period * (k + 1))) << k;
    // Lateness does not add up: re-arming from the call's end would make the
    // last expiries 180 ms or more late, all of them. One expiry of a loaded
    // machine may be late by itself, so the least late of the last ten
    // counts.
    uint64_t lateMs = UINT64_MAX;
    for (int k = 90; k < 100; k++) {
        const uint64_t due = t0 + Ms(period * (k + 1));
        lateMs = std::min<uint64_t>(lateMs, (p.times[k] - due) / 1000000ULL);
    }
    EXPECT_LT(lateMs, kSlow ? 200U : 40U) << "the least late of the last ten expiries is " << lateMs << " ms late";
    const int calls = p.calls.load();
    SleepMs(50);
    EXPECT_EQ(p.calls.load(), calls);  // stopped
    EXPECT_EQ(RAXO_FreeRelTimer(t), 0);
}

TEST(AdapterTimers, PeriodicOfZeroFiresEveryMillisecond)
{
    EnsureTask();
    std::atomic<int> count{0};
    RAXO_TIMER_T t = RAXO_CreateRelTimerM(CountFunc, RAXO_TIMER_PERIODIC, __LINE__, kFile);
    ASSERT_NE(t, nullptr);
    const uint64_t t0 = NowNs();
    ASSERT_EQ(RAXO_StartRelTimer(t, 0, &count), 0);
    SleepMs(300);
    EXPECT_EQ(RAXO_StopRelTimer_Safe(t, nullptr, nullptr), 0);
    const uint64_t elapsedMs = (NowNs() - t0) / 1000000ULL;
    const int n = count.load();
    EXPECT_GE(n, kSlow ? 10 : 50);                  // it runs
    EXPECT_LE(n, static_cast<int>(elapsedMs) + 1);  // but not faster than 1 ms
    EXPECT_EQ(RAXO_FreeRelTimer(t), 0);
}

TEST(AdapterTimers, PeriodicSkipsMissedPeriodsInsteadOfBursting)
{
    EnsureTask();
    std::atomic<uint64_t> firstEnd{0};
    Probe p;
    p.body = [&](Probe &self) {
        if (self.calls.load() == 1) {
            SleepMs(110);  // falls 5.5 periods behind
            firstEnd.store(NowNs());
        }
    };
    RAXO_TIMER_T t = RAXO_CreateRelTimerM(ProbeFunc, RAXO_TIMER_PERIODIC, __LINE__, kFile);
    ASSERT_NE(t, nullptr);
    const uint64_t t0 = NowNs();
    ASSERT_EQ(RAXO_StartRelTimer(t, 20, &p), 0);
    ASSERT_TRUE(WaitFor([&] { return p.calls.load() >= 5; }, 5000));
    EXPECT_EQ(RAXO_StopRelTimer_Safe(t, nullptr, nullptr), 0);
    const int n = p.calls.load();
    // A burst would run the missed periods right after the long call; the
    // next call comes on the period grid instead. The grid's points lie at
    // t0 + k periods or a little later (the start reads its clock after t0),
    // so only the call due during the long call may come before the first
    // point after it, however late the long call itself began.
    const uint64_t end = firstEnd.load();
    const uint64_t nextGrid = t0 + ((end - t0) / Ms(20) + 1) * Ms(20);
    int soon = 0;
    for (int k = 1; k < n; k++)
        if (p.times[k] < std::min(end + Ms(5), nextGrid)) soon++;
    EXPECT_LE(soon, 1);
    // And never more calls than periods elapsed.
    const uint64_t elapsed = p.times[n - 1] - t0;
    EXPECT_LE(static_cast<uint64_t>(n), elapsed / Ms(20));
    EXPECT_EQ(RAXO_FreeRelTimer(t), 0);
}

TEST(AdapterTimers, StopAndFreeFromAnotherThread)
{
    EnsureTask();
    std::atomic<int> count{0};
    RAXO_TIMER_T t = RAXO_CreateRelTimerM(CountFunc, RAXO_TIMER_PERIODIC, __LINE__, kFile);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(RAXO_StartRelTimer(t, 2, &count), 0);
    ASSERT_TRUE(WaitFor([&] { return count.load() >= 3; }));
    int32_t rc = -1;
    std::thread([&] { rc = RAXO_StopRelTimer_Safe(t, nullptr, nullptr); }).join();
    EXPECT_EQ(rc, 0);
    const int stopped = count.load();
    SleepMs(50);
    EXPECT_EQ(count.load(), stopped);

    ASSERT_EQ(RAXO_StartRelTimer(t, 2, &count), 0);  // a stopped timer starts again
    ASSERT_TRUE(WaitFor([&] { return count.load() >= stopped + 3; }));
    std::thread([&] { rc = RAXO_FreeRelTimer(t); }).join();
    EXPECT_EQ(rc, 0);
    const int released = count.load();
    SleepMs(50);
    EXPECT_EQ(count.load(), released);
}

TEST(AdapterTimers, StopFromOwnCallback)
{
    EnsureTask();
    Probe p;
    p.body = [](Probe &self) {
        if (self.calls.load() == 3) self.result = RAXO_StopRelTimer_Safe(self.self, nullptr, nullptr);
    };
    p.self = RAXO_CreateRelTimerM(ProbeFunc, RAXO_TIMER_PERIODIC, __LINE__, kFile);
    ASSERT_NE(p.self, nullptr);
    ASSERT_EQ(RAXO_StartRelTimer(p.self, 2, &p), 0);
    ASSERT_TRUE(WaitFor([&] { return p.calls.load() >= 3; }));
    SleepMs(50);
    EXPECT_EQ(p.calls.load(), 3);
    EXPECT_EQ(p.result.load(), 0);
    EXPECT_EQ(RAXO_FreeRelTimer(p.self), 0);
}

TEST(AdapterTimers, FreeFromOwnCallback)
{
    EnsureTask();
    const char *file = "self_release.c";
    Probe p;
    p.body = [](Probe &self) {
        if (self.calls.load() == 2) {
            self.result = RAXO_FreeRelTimer(self.self);
            // Released from its own call: no further start is accepted.
            if (RAXO_StartRelTimer(self.self, 1, &self) == 0) self.result = 99;
        }
    };
    p.self = RAXO_CreateRelTimerM(ProbeFunc, RAXO_TIMER_PERIODIC, 77, file);
    ASSERT_NE(p.self, nullptr);
    ASSERT_EQ(RAXO_StartRelTimer(p.self, 2, &p), 0);
    ASSERT_TRUE(WaitFor([&] { return p.calls.load() >= 2; }));
    SleepMs(50);
    EXPECT_EQ(p.calls.load(), 2);
    EXPECT_EQ(p.result.load(), 0);
    // The timer thread completed the release after the call returned.
    EXPECT_TRUE(WaitFor([&] { return LiveBlocksAt(file, 77) == 0; }));
}

TEST(AdapterTimers, CallbackStopsAndFreesAnotherTimer)
{
    EnsureTask();
    std::atomic<int> stopCount{0};
    std::atomic<int> freeCount{0};
    RAXO_TIMER_T victimStop = RAXO_CreateRelTimerM(CountFunc, RAXO_TIMER_PERIODIC, __LINE__, kFile);
    RAXO_TIMER_T victimFree = RAXO_CreateRelTimerM(CountFunc, RAXO_TIMER_PERIODIC, __LINE__, kFile);
    ASSERT_NE(victimStop, nullptr);
    ASSERT_NE(victimFree, nullptr);
    ASSERT_EQ(RAXO_StartRelTimer(victimStop, 1, &stopCount), 0);
    ASSERT_EQ(RAXO_StartRelTimer(victimFree, 1, &freeCount), 0);
    ASSERT_TRUE(WaitFor([&] { return stopCount.load() >= 3 && freeCount.load() >= 3; }));

    std::atomic<int> stopSeen{-1};
    std::atomic<int> freeSeen{-1};
    std::atomic<int32_t> rcStop{-1};
    std::atomic<int32_t> rcFree{-1};
    Probe p;
    p.body = [&](Probe &) {
        rcStop.store(RAXO_StopRelTimer_Safe(victimStop, nullptr, nullptr));
        stopSeen.store(stopCount.load());
        rcFree.store(RAXO_FreeRelTimer(victimFree));
        freeSeen.store(freeCount.load());
    };
    RAXO_TIMER_T t = RAXO_CreateRelTimerM(ProbeFunc, RAXO_TIMER_ONESHOT, __LINE__, kFile);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(RAXO_StartRelTimer(t, 5, &p), 0);
    ASSERT_TRUE(WaitFor([&] { return freeSeen.load() >= 0; }));
    SleepMs(50);
    EXPECT_EQ(rcStop.load(), 0);
    EXPECT_EQ(rcFree.load(), 0);
    EXPECT_EQ(stopCount.load(), stopSeen.load());
    EXPECT_EQ(freeCount.load(), freeSeen.load());
    EXPECT_EQ(RAXO_FreeRelTimer(victimStop), 0);
    EXPECT_EQ(RAXO_FreeRelTimer(t), 0);
}

TEST(AdapterTimers, CallbackStartsTimers)
{
    EnsureTask();
    std::atomic<int> otherCount{0};
    Probe p;
    p.other = RAXO_CreateRelTimerM(CountFunc, RAXO_TIMER_ONESHOT, __LINE__, kFile);
    ASSERT_NE(p.other, nullptr);
    p.body = [&](Probe &self) {
        if (self.calls.load() == 1) self.result = RAXO_StartRelTimer(self.other, 5, &otherCount);
        // A one-shot restarting itself from its own call, five times in all.
        if (self.calls.load() < 5) (void)RAXO_StartRelTimer(self.self, 1, &self);
    };
    p.self = RAXO_CreateRelTimerM(ProbeFunc, RAXO_TIMER_ONESHOT, __LINE__, kFile);
    ASSERT_NE(p.self, nullptr);
    ASSERT_EQ(RAXO_StartRelTimer(p.self, 1, &p), 0);
    ASSERT_TRUE(WaitFor([&] { return p.calls.load() >= 5 && otherCount.load() >= 1; }));
    SleepMs(50);
    EXPECT_EQ(p.calls.load(), 5);
    EXPECT_EQ(otherCount.load(), 1);
    EXPECT_EQ(p.result.load(), 0);
    EXPECT_EQ(RAXO_FreeRelTimer(p.self), 0);
    EXPECT_EQ(RAXO_FreeRelTimer(p.other), 0);
}

TEST(AdapterTimers, StopAndFreeWaitForRunningCallback)
{
    EnsureTask();
    for (int useFree = 0; useFree < 2; useFree++) {
        Probe p;
        p.body = [](Probe &self) {
            self.inside.store(true);
            SleepMs(150);
            // Re-arming itself meanwhile does not beat the waiting stop.
            (void)RAXO_StartRelTimer(self.self, 0, &self);
            self.done.store(true);
        };
        p.self = RAXO_CreateRelTimerM(ProbeFunc, RAXO_TIMER_ONESHOT, 99, "wait_release.c");
        ASSERT_NE(p.self, nullptr);
        ASSERT_EQ(RAXO_StartRelTimer(p.self, 1, &p), 0);
        ASSERT_TRUE(WaitFor([&] { return p.inside.load(); }));
        const int32_t rc = useFree ? RAXO_FreeRelTimer(p.self) : RAXO_StopRelTimer_Safe(p.self, nullptr, nullptr);
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(p.done.load()) << (useFree ? "release" : "stop") << " returned during the call";
        if (useFree) {
            EXPECT_EQ(LiveBlocksAt("wait_release.c", 99), 0U);
        }
        SleepMs(50);
        EXPECT_EQ(p.calls.load(), 1);
        if (!useFree) {
            EXPECT_EQ(RAXO_FreeRelTimer(p.self), 0);
        }
    }
}

// Stop, release and argument release wait for a running expiry only when it
// is one of the timer (or argument block) they act on, and never from that
// expiry itself: each of the four operations on timer X, while Y's function
// runs for 500 ms, while X's own runs, and from X's own function.
enum class Op { kStop, kFree, kFreeArg, kFreeArgArray };
enum class While { kOtherRuns, kOwnRuns, kFromOwn };

struct CallFlags {
    std::atomic<bool> inside{false};
    std::atomic<bool> done{false};
    std::atomic<bool> intact{false};
    unsigned sleepMs = 0;
    std::function<void()> inCall;  // instead of the sleep; must not read the argument after
};

// The argument a slow expiry function reads: in tracked memory, alone or as
// record 1 of an array of two, so that the argument's release frees it.
struct ArgRecord {
    uint64_t magic;
    CallFlags *flags;
};
constexpr uint64_t kArgMagic = 0x5A5A5A5A5A5A5A5AULL;

void SlowFunc(void *arg)
{
    auto *rec = static_cast<ArgRecord *>(arg);
    CallFlags *f = rec->flags;
    f->inside.store(true);
    if (f->inCall) {
        f->inCall();
    } else {
        SleepMs(f->sleepMs);
        f->intact.store(rec->magic == kArgMagic);  // still readable
    }
    f->done.store(true);
}

// One timer with its argument block.
struct Subject {
    CallFlags flags;
    void *block = nullptr;  // the tracked block released by kFreeArg*
    ArgRecord *arg = nullptr;
    RAXO_TIMER_T timer = nullptr;
    bool timerFreed = false;
    bool blockFreed = false;

    void Make(bool inArray, uint32_t line)
    {
        const uint32_t n = inArray ? 2U : 1U;
        block = RAXO_MemTypeMallocD(static_cast<uint32_t>(n * sizeof(ArgRecord)), 0, line, "release_arg.c");
        ASSERT_NE(block, nullptr);
        auto *recs = static_cast<ArgRecord *>(block);
        for (uint32_t i = 0; i < n; i++) recs[i] = ArgRecord{kArgMagic, &flags};
        arg = &recs[n - 1];
        timer = RAXO_CreateRelTimerM(SlowFunc, RAXO_TIMER_ONESHOT, line, "release_timer.c");
        ASSERT_NE(timer, nullptr);
    }
    void Cleanup()
    {
        if (!timerFreed) {
            EXPECT_EQ(RAXO_FreeRelTimer(timer), 0);
        }
        if (!blockFreed) RAXO_FreeRelTimerArg_safe(block);
    }
};

// The operation under test on x; the argument releases first release the
// timer unless its own call runs (a block stays with an armed timer
// otherwise).
int32_t Release(Op op, Subject &x, bool xRuns)
{
    switch (op) {
        case Op::kStop: return RAXO_StopRelTimer_Safe(x.timer, nullptr, nullptr);
        case Op::kFree: x.timerFreed = true; return RAXO_FreeRelTimer(x.timer);
        case Op::kFreeArg:
        case Op::kFreeArgArray:
            if (!xRuns) {
                EXPECT_EQ(RAXO_FreeRelTimer(x.timer), 0);
                x.timerFreed = true;
            }
            x.blockFreed = true;
            RAXO_FreeRelTimerArg_safe(x.block);
            return 0;
    }
    return -1;
}

TEST(AdapterTimers, ReleasesWaitOnlyForTheirOwnTimersCall)
{
    EnsureTask();
    const unsigned otherMs = kSlow ? 2000 : 500;
    struct Row {
        const char *name;
        Op op;
        While when;
    };
    const Row rows[] = {
        {"stop X while Y runs", Op::kStop, While::kOtherRuns},
        {"free X while Y runs", Op::kFree, While::kOtherRuns},
        {"free X's argument while Y runs", Op::kFreeArg, While::kOtherRuns},
        {"free X's argument array while Y runs", Op::kFreeArgArray, While::kOtherRuns},
        {"stop X while X runs", Op::kStop, While::kOwnRuns},
        {"free X while X runs", Op::kFree, While::kOwnRuns},
        {"free X's argument while X runs", Op::kFreeArg, While::kOwnRuns},
        {"free X's argument array while X runs", Op::kFreeArgArray, While::kOwnRuns},
        {"stop X from X", Op::kStop, While::kFromOwn},
        {"free X from X", Op::kFree, While::kFromOwn},
        {"free X's argument from X", Op::kFreeArg, While::kFromOwn},
        {"free X's argument array from X", Op::kFreeArgArray, While::kFromOwn},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const bool inArray = row.op == Op::kFreeArgArray;
        Subject x;
        Subject y;
        x.Make(inArray, 700);
        y.Make(false, 701);
        if (HasFatalFailure()) return;
        int32_t rc = 12345;
        switch (row.when) {
            case While::kOtherRuns: {
                y.flags.sleepMs = otherMs;
                ASSERT_EQ(RAXO_StartRelTimer(x.timer, 600000, x.arg), 0);  // armed, never due
                ASSERT_EQ(RAXO_StartRelTimer(y.timer, 1, y.arg), 0);
                ASSERT_TRUE(WaitFor([&] { return y.flags.inside.load(); })) << "Y's function never ran";
                rc = Release(row.op, x, false);
                EXPECT_FALSE(y.flags.done.load()) << "returned only once Y's " << otherMs << " ms call was over";
                ASSERT_TRUE(WaitFor([&] { return y.flags.done.load(); }, otherMs + 5000)) << "Y's call never returned";
                break;
            }
            case While::kOwnRuns:
                x.flags.sleepMs = 150;
                ASSERT_EQ(RAXO_StartRelTimer(x.timer, 1, x.arg), 0);
                ASSERT_TRUE(WaitFor([&] { return x.flags.inside.load(); })) << "X's function never ran";
                rc = Release(row.op, x, true);
                EXPECT_TRUE(x.flags.done.load()) << "returned while X's call was still running";
                EXPECT_TRUE(x.flags.intact.load()) << "X's argument was freed under its call";
                break;
            case While::kFromOwn: {
                std::atomic<int32_t> inner{12345};
                x.flags.inCall = [&] { inner.store(Release(row.op, x, true)); };
                ASSERT_EQ(RAXO_StartRelTimer(x.timer, 1, x.arg), 0);
                ASSERT_TRUE(WaitFor([&] { return x.flags.done.load(); }))
                    << "the release from X's own call did not return";
                rc = inner.load();
                break;
            }
        }
        EXPECT_EQ(rc, 0);
        x.Cleanup();
        y.Cleanup();
        EXPECT_TRUE(WaitFor([] { return LiveBlocksAt("release_timer.c", 700) == 0; }))
            << "X's timer is still allocated";
        EXPECT_EQ(LiveBlocksAt("release_arg.c", 700), 0U);
        EXPECT_EQ(LiveBlocksAt("release_timer.c", 701), 0U);
        EXPECT_EQ(LiveBlocksAt("release_arg.c", 701), 0U);
    }
}

// Many short periodic timers released while they fire, from several threads
// and from their own calls: once a release has returned 0, the timer's
// function never sees its record again.
TEST(AdapterTimers, NoCallbackAfterReleaseHammer)
{
    EnsureTask();
    struct Rec {
        std::atomic<bool> released{false};
        std::atomic<bool> selfRelease{false};
        std::atomic<int> calls{0};
        RAXO_TIMER_T h = nullptr;
    };
    static std::atomic<int> violations{0};
    violations.store(0);
    auto fn = [](void *arg) {
        auto *r = static_cast<Rec *>(arg);
        if (r->released.load()) violations.fetch_add(1);
        const int n = r->calls.fetch_add(1) + 1;
        const uint64_t spin = NowNs() + 20000;  // hold the call for 20 us
        while (NowNs() < spin) {}
        if (r->released.load()) violations.fetch_add(1);  // released under the call
        if (r->selfRelease.load() && n == 3) {
            if (RAXO_FreeRelTimer(r->h) == 0) r->released.store(true);
        }
    };
    const int rounds = kSlow ? 4 : 20;
    const int perRound = kSlow ? 64 : 256;
    const int releasers = 4;
    for (int round = 0; round < rounds; round++) {
        std::vector<std::unique_ptr<Rec>> recs;
        for (int i = 0; i < perRound; i++) {
            recs.emplace_back(new Rec);
            Rec &r = *recs.back();
            r.selfRelease.store(i % 8 == 0);
            r.h = RAXO_CreateRelTimerM(fn, RAXO_TIMER_PERIODIC, __LINE__, kFile);
            ASSERT_NE(r.h, nullptr);
            ASSERT_EQ(RAXO_StartRelTimer(r.h, static_cast<uint32_t>(i % 3), &r), 0);
        }
        SleepMs(5);
        std::vector<std::thread> threads;
        for (int k = 0; k < releasers; k++) {
            threads.emplace_back([&, k] {
                std::mt19937 rng(static_cast<unsigned>(round * 31 + k));
                for (int i = k; i < perRound; i += releasers) {
                    Rec &r = *recs[i];
                    if (r.selfRelease.load()) continue;
                    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
                    if (rng() % 2 == 0) {
                        EXPECT_EQ(RAXO_StopRelTimer_Safe(r.h, nullptr, nullptr), 0);
                    }
                    EXPECT_EQ(RAXO_FreeRelTimer(r.h), 0);
                    r.released.store(true);
                }
            });
        }
        for (auto &th : threads) th.join();
        // Self-releasing timers end by themselves.
        for (auto &r : recs) ASSERT_TRUE(WaitFor([&] { return r->released.load(); }, 5000));
        SleepMs(10);
    }
    EXPECT_EQ(violations.load(), 0);
}

TEST(AdapterTimers, HundredThousandTimersArmAndDisarm)
{
    EnsureTask();
    const int n = kSlow ? 20000 : 100000;
    std::atomic<int> never{0};
    std::vector<RAXO_TIMER_T> timers(n);
    std::mt19937 rng(7);
    const uint64_t t0 = NowNs();
    for (int i = 0; i < n; i++) {
        timers[i] = RAXO_CreateRelTimerM(CountFunc, i % 2 ? RAXO_TIMER_PERIODIC : RAXO_TIMER_ONESHOT, __LINE__, kFile);
        ASSERT_NE(timers[i], nullptr);
        // Far in the future: armed, never due during the test.
        ASSERT_EQ(RAXO_StartRelTimer(timers[i], 600000 + rng() % 600000, &never), 0);
    }
    std::vector<int> order(n);
    for (int i = 0; i < n; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (int i = 0; i < n / 2; i++)  // disarm half in random order
        ASSERT_EQ(RAXO_StopRelTimer_Safe(timers[order[i]], nullptr, nullptr), 0);
    for (int i = 0; i < n / 4; i++)  // re-arm some of them, and some armed ones
        ASSERT_EQ(RAXO_StartRelTimer(timers[order[i * 2]], 600000 + rng() % 600000, &never), 0);
    for (int i = 0; i < n; i++) ASSERT_EQ(RAXO_FreeRelTimer(timers[order[i]]), 0);
    const uint64_t seconds = (NowNs() - t0) / 1000000000ULL;
    EXPECT_LT(seconds, kSlow ? 120U : 20U);
    EXPECT_EQ(never.load(), 0);

    // All of them armed with short lengths: each one-shot fires exactly once,
    // in deadline order as far as the heap goes.
    std::vector<std::atomic<int>> counts(n);
    for (auto &c : counts) c.store(0);
    for (int i = 0; i < n; i++) {
        timers[i] = RAXO_CreateRelTimerM(CountFunc, RAXO_TIMER_ONESHOT, __LINE__, kFile);
        ASSERT_NE(timers[i], nullptr);
    }
    for (int i = 0; i < n; i++) ASSERT_EQ(RAXO_StartRelTimer(timers[i], rng() % 200, &counts[i]), 0);
    auto allFired = [&] {
        for (auto &c : counts)
            if (c.load() == 0) return false;
        return true;
    };
    ASSERT_TRUE(WaitFor(allFired, kSlow ? 60000 : 20000));
    SleepMs(50);
    for (int i = 0; i < n; i++) ASSERT_EQ(counts[i].load(), 1) << i;
    for (int i = 0; i < n; i++) ASSERT_EQ(RAXO_FreeRelTimer(timers[i]), 0);
}

TEST(AdapterTimers, IdleTimerThreadDoesNotWakeUp)
{
    EnsureTask();
    // Arm and stop one timer, so that the thread has run once.
    std::atomic<int> count{0};
    RAXO_TIMER_T t = RAXO_CreateRelTimerM(CountFunc, RAXO_TIMER_ONESHOT, __LINE__, kFile);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(RAXO_StartRelTimer(t, 1, &count), 0);
    ASSERT_TRUE(WaitFor([&] { return count.load() == 1; }));
    ASSERT_EQ(RAXO_FreeRelTimer(t), 0);
    const auto tids = TimerThreadTids();
    if (tids.size() != 1) GTEST_SKIP() << "timer thread not visible in /proc";
    SleepMs(50);
    const long long before = ContextSwitches(tids[0]);
    if (before < 0) GTEST_SKIP() << "no context switch counts in /proc";
    SleepMs(kSlow ? 500 : 700);
    EXPECT_EQ(ContextSwitches(tids[0]), before);
}

}  // namespace
