// Group operations against shut-down and start-up, made deterministic by a
// member callback that parks on the timer thread until the case lets it go:
// shut-down destroys the timer mutex only once no group operation is inside
// the timer gate (and refuses new ones meanwhile), a release during or after
// shut-down works alone once the operations inside have left, start-up opens
// the gate only once such a release has finished, and a timer mutex whose
// destroy failed is used again instead of being initialised over.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "timer_fixture.h"

using dzt::TimerTest;

namespace {

constexpr uint32_t kLong = 60000;

// Shut-down's ring mutexes: the loops destroy them before the timer mutex.
constexpr uint32_t kRingMutexes = dzt::kFidNum;

// Member 0's callback parks until Release(); once let go it starts and stops
// member 1 of its group (on the timer thread) and returns. Other members'
// callbacks return at once.
class ParkedCallback {
public:
    static ParkedCallback &The()
    {
        static ParkedCallback parked;
        return parked;
    }
    void Reset(RelTimerGrp *pstGrp)
    {
        std::lock_guard<std::mutex> lock(mu_);
        grp_ = pstGrp;
        running_ = false;
        release_ = false;
        startRc_ = stopRc_ = kNone;
    }
    bool WaitRunning()
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(3 * dzt::kScale), [this] { return running_; });
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            release_ = true;
        }
        cv_.notify_all();
    }
    uint32_t StartRc() const { return startRc_.load(); }
    uint32_t StopRc() const { return stopRc_.load(); }

    static void Callback(uint32_t ulIndex, uint32_t) { The().Run(ulIndex); }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFFU;

    void Run(uint32_t ulIndex)
    {
        if (ulIndex != 0) return;
        RelTimerGrp *pstGrp = nullptr;
        {
            std::unique_lock<std::mutex> lock(mu_);
            running_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return release_; });
            pstGrp = grp_;
        }
        startRc_ = KOR_StartRelTimerofGrp(pstGrp, 1, kLong, 1, 0);
        stopRc_ = KOR_StopRelTimerofGrp(pstGrp, 1);
    }

    std::mutex mu_;
    std::condition_variable cv_;
    RelTimerGrp *grp_ = nullptr;
    bool running_ = false;
    bool release_ = false;
    std::atomic<uint32_t> startRc_{kNone}, stopRc_{kNone};
};

// A group of two whose member 0 has expired once (one-shot, 1 ms) and whose
// callback is parked on the timer thread.
RelTimerGrp *ParkedGroup()
{
    RelTimerGrp *g = nullptr;
    EXPECT_EQ(KOR_InitReltimerGrp(&g, 0, 2, ParkedCallback::Callback), 0U);
    if (g == nullptr) return nullptr;
    ParkedCallback::The().Reset(g);
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 0, 1, 0, 0), 0U);
    EXPECT_TRUE(ParkedCallback::The().WaitRunning());
    return g;
}

// A thread running one call.
// Its end lets the parked callback go first, so that a case that ends early
// leaves no thread waiting for it.
class Call {
public:
    template <typename F> explicit Call(F f)
    {
        thread_ = std::thread([this, f] {
            f();
            done_ = true;
        });
    }
    ~Call()
    {
        ParkedCallback::The().Release();
        Join();
    }
    void Join()
    {
        if (thread_.joinable()) thread_.join();
    }
    bool Done() const { return done_.load(); }
    uint64_t Id() { return static_cast<uint64_t>(thread_.native_handle()); }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Shut-down has reached the closed timer gate: it destroys the rings'
// mutexes just before it drains the gate (the callers then give it a moment
// to block there).
bool ShutDownIsDraining()
{
    return dzt::WaitFor([] { return neb_fault_calls("RAXO_MutexDestroy") == kRingMutexes; });
}

void Quiet(uint32_t, uint32_t) {}

}  // namespace

TEST_F(TimerTest, ShutDownDestroysTheTimerMutexOnlyAfterTheStopInsideTheGate)
{
    RelTimerGrp *g = ParkedGroup();
    ASSERT_NE(g, nullptr);
    uint32_t stopRc = 0xFFFFFFFFU;
    // The stop takes the member's adapter timer and then waits for the
    // parked callback, inside the gate.
    Call stop([&] { stopRc = KOR_StopRelTimerofGrp(g, 0); });
    ASSERT_TRUE(dzt::WaitFor([] { return neb_fault_calls("RAXO_StopRelTimer_Safe") == 1; }));
    Call down([] { dzt::StopFramework(); });
    frameworkUp_ = false;
    ASSERT_TRUE(ShutDownIsDraining());
    dzt::SleepMs(20);
    EXPECT_FALSE(down.Done()) << "shut-down did not wait for the stop inside the gate";
    EXPECT_EQ(neb_fault_calls("RAXO_MutexDestroy"), kRingMutexes) << "the timer mutex went under the stop";

    // Let go, the callback's own start and stop meet the closed gate.
    ParkedCallback::The().Release();
    stop.Join();
    down.Join();
    EXPECT_EQ(stopRc, 0U);
    // (Which of the two calls returns first is open: the stop's leave of
    // the gate wakes shut-down, which then only destroys the mutex. That
    // shut-down waited for the stop is checked above.)
    EXPECT_EQ(ParkedCallback::The().StartRc(), KOR_ERR_GRP_START_ADAPTER);
    EXPECT_EQ(ParkedCallback::The().StopRc(), KOR_ERR_GRP_STOP_ADAPTER);
    EXPECT_EQ(neb_fault_calls("RAXO_MutexDestroy"), kRingMutexes + 1);
    EXPECT_EQ(neb_fault_failures("RAXO_MutexDestroy"), 0U);
    EXPECT_EQ(g->pstTimers[0].ulRunning, 0U);
    EXPECT_EQ(g->pstTimers[1].ulRunning, 0U);
    EXPECT_EQ(g->pstTimers[1].hTimer, nullptr);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}

TEST_F(TimerTest, ReleaseDuringShutDownWaitsForTheStopInsideAndThenLocksNothing)
{
    RelTimerGrp *g = ParkedGroup();
    ASSERT_NE(g, nullptr);
    uint32_t stopRc = 0xFFFFFFFFU, freeRc = 0xFFFFFFFFU;
    Call stop([&] { stopRc = KOR_StopRelTimerofGrp(g, 0); });
    ASSERT_TRUE(dzt::WaitFor([] { return neb_fault_calls("RAXO_StopRelTimer_Safe") == 1; }));
    Call down([] { dzt::StopFramework(); });
    frameworkUp_ = false;
    ASSERT_TRUE(ShutDownIsDraining());
    neb_fault_record(1);
    Call release2([&] { freeRc = KOR_FreeRelTimerGrp(g); });
    dzt::SleepMs(20);
    EXPECT_FALSE(release2.Done()) << "the release did not wait for the stop inside the gate";

    ParkedCallback::The().Release();
    stop.Join();
    release2.Join();
    down.Join();
    neb_fault_record(0);
    EXPECT_EQ(stopRc, 0U);
    EXPECT_EQ(freeRc, 0U);
    // (The stop's settling wakes the release, so which call returns first is
    // open; that the release waited for the stop is checked above.)
    for (const neb_fault_call_t &c : dzt::RecordedCalls("RAXO_MutexLock")) {
        EXPECT_NE(c.thread, release2.Id()) << "the release locked the timer mutex during shut-down";
    }
}

TEST_F(TimerTest, StartUpOpensTheGateOnlyOnceAReleaseWorkingAloneHasFinished)
{
    RelTimerGrp *other = nullptr;
    ASSERT_EQ(KOR_InitReltimerGrp(&other, 1, 1, Quiet), 0U);
    RelTimerGrp *g = ParkedGroup();
    ASSERT_NE(g, nullptr);
    ShutDownNow();
    neb_fault_reset();
    // The release, alone, waits in the adapter's stop for the parked callback.
    uint32_t freeRc = 0xFFFFFFFFU, upRc = 0xFFFFFFFFU;
    Call release2([&] { freeRc = KOR_FreeRelTimerGrp(g); });
    ASSERT_TRUE(dzt::WaitFor([] { return neb_fault_calls("RAXO_StopRelTimer_Safe") == 1; }));
    Call up([&] { upRc = dzt::StartFramework(); });
    frameworkUp_ = true;
    // Step 9 has made the timer mutex (the first mutex of a start-up), but
    // the gate stays closed.
    ASSERT_TRUE(dzt::WaitFor([] { return neb_fault_calls("RAXO_MutexInit") > 0; }));
    dzt::SleepMs(20);
    EXPECT_EQ(neb_fault_calls("RAXO_MutexInit"), 1U);
    dzt::SleepMs(20);
    EXPECT_FALSE(up.Done()) << "start-up opened the gate under a release working alone";
    EXPECT_EQ(KOR_StartRelTimerofGrp(other, 0, kLong, 1, 0), KOR_ERR_GRP_START_ADAPTER);

    ParkedCallback::The().Release();
    release2.Join();
    up.Join();
    EXPECT_EQ(freeRc, 0U);
    EXPECT_EQ(upRc, 0U);
    // (Start-up may return before the release's call does: the release
    // frees the group's memory after it has left the gate, and the gate's
    // open wakes start-up at that leave.)
    // The callback ran during the release: its group refused it.
    EXPECT_EQ(ParkedCallback::The().StartRc(), KOR_ERR_GRP_START_GRP);
    EXPECT_EQ(ParkedCallback::The().StopRc(), KOR_ERR_GRP_STOP_INVALID);
    EXPECT_EQ(KOR_StartRelTimerofGrp(other, 0, kLong, 1, 0), 0U);
    EXPECT_EQ(KOR_StopRelTimerofGrp(other, 0), 0U);
    EXPECT_EQ(KOR_FreeRelTimerGrp(other), 0U);
}

TEST_F(TimerTest, ATimerMutexWhoseDestroyFailedIsUsedAgainNotInitialisedOver)
{
    RelTimerGrp *g = nullptr;
    ASSERT_EQ(KOR_InitReltimerGrp(&g, 0, 1, Quiet), 0U);
    neb_fault_fail_nth("RAXO_MutexDestroy", kRingMutexes + 1, -1);
    ShutDownNow();
    EXPECT_EQ(neb_fault_failures("RAXO_MutexDestroy"), 1U);
    // Closed all the same.
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 0, kLong, 1, 0), KOR_ERR_GRP_START_ADAPTER);
    EXPECT_EQ(KOR_StopRelTimerofGrp(g, 0), KOR_ERR_GRP_STOP_ADAPTER);
    neb_fault_reset();
    ASSERT_EQ(dzt::StartFramework(), 0U);
    frameworkUp_ = true;
    EXPECT_EQ(neb_fault_calls("RAXO_MutexInit"), kRingMutexes) << "the intact timer mutex was initialised over";
    EXPECT_EQ(KOR_StartRelTimerofGrp(g, 0, kLong, 1, 0), 0U);
    EXPECT_EQ(KOR_StopRelTimerofGrp(g, 0), 0U);
    EXPECT_EQ(KOR_FreeRelTimerGrp(g), 0U);
}
