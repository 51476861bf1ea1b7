// FID health figures, the watchdog and the health text.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <regex>
#include <vector>

#include "common/case_name.h"
#include "common/flavour.h"
#include "fault/neb_fault.h"
#include "framework/fw_helpers.h"

namespace {

using namespace dzt;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// What a busy machine (or an emulator, or a sanitizer) may add to a
// thread's wake-up beyond the times under test.
constexpr uint32_t kSlackMs = (dzt::kSlowTarget || dzt::kTsan) ? 1000 : 150;

// Rounds down to whole milliseconds, so 299.9 ms gives 299; comparisons with it need a little
// tolerance. The steady clock keeps it clear of wall-clock changes.
uint32_t MsSince(steady_clock::time_point t0)
{
    return static_cast<uint32_t>(std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count());
}

// Often polled inside WaitFor. It returns a value, so it cannot use ASSERT: a refused call records
// a test failure and hands back the zeroed record.
KOR_FID_HEALTH Figures(uint32_t fid)
{
    KOR_FID_HEALTH h{};
    EXPECT_EQ(KOR_GetFidHealth(fid, &h), 0u) << "FID " << fid;
    return h;
}

// Fetches the whole health text. The null call only measures, and the size it returns includes the
// terminator: for a text of 299 characters it gives 300.
std::string Text()
{
    // The figures may move between the two calls: ask again until it fits.
    std::string s(KOR_FormatHealth(nullptr, 0), '\0');
    // A result larger than the buffer means that the text was cut, so the buffer grows to the new
    // size and the call is repeated. A result equal to the size already fits.
    for (uint32_t need; (need = KOR_FormatHealth(&s[0], static_cast<uint32_t>(s.size()))) > s.size();) {
        s.assign(need, '\0');
    }
    // Drops the terminator that the size included, and any tail left over if the text became
    // shorter between the calls.
    s.resize(std::strlen(s.c_str()));
    return s;
}

// The reports a watchdog made, as the test sees them.
struct Report {
    // ms is how long the stall had lasted when it was reported, not its final length; the tests
    // compare it with the threshold.
    uint32_t kind, fid, pid, ms;
};

// Collects reports under a mutex, because Fn runs on the watchdog's side while the test thread
// reads the list. A test passes Fn together with the object's address to KOR_SetWatchdog.
class Reports {
public:
    Reports() = default;
    // The watchdog may report into this object until it is turned off: so it
    // is turned off before the object goes, also when an assertion ends the
    // test early (the fixture's TearDown comes after the test's locals).
    ~Reports() { (void)KOR_SetWatchdog(0, nullptr, nullptr); }
    // The watchdog holds this object's address. A copy would get no reports, and its destructor
    // would turn off the watchdog that the first object still uses.
    Reports(const Reports &) = delete;
    Reports &operator=(const Reports &) = delete;
    static void Fn(uint32_t kind, uint32_t fid, uint32_t pid, uint32_t ms, void *arg)
    {
        auto *self = static_cast<Reports *>(arg);
        std::lock_guard<std::mutex> g(self->m_);
        self->list_.push_back(Report{kind, fid, pid, ms});
        // Runs with m_ held and after the report is stored. A hook that called Of or Count would
        // lock the same non-recursive mutex again, so it must stay away from both.
        if (self->onReport_) self->onReport_();
    }
    // Returns a copy in order of arrival, so the caller can index it without the lock while
    // further reports come in.
    std::vector<Report> Of(uint32_t kind)
    {
        std::lock_guard<std::mutex> g(m_);
        std::vector<Report> out;
        for (const Report &r : list_) {
            if (r.kind == kind) out.push_back(r);
        }
        return out;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(m_);
        return list_.size();
    }
    // Set this before the watchdog is turned on with this object: Fn reads it from another thread,
    // and the assignment in the test takes no lock.
    std::function<void()> onReport_;

private:
    std::mutex m_;
    std::vector<Report> list_;
};

// Starts with no watchdog and leaves none behind.
class Health : public FrameworkTest {
protected:
    // The watchdog goes off before the base class clears up, so no check runs during that work.
    // Turning it off when it is already off must also return 0.
    void TearDown() override
    {
        EXPECT_EQ(KOR_SetWatchdog(0, nullptr, nullptr), 0u);
        FrameworkTest::TearDown();
    }
};

// A message function that holds the loop while a test looks at it: the
// block with seq 0 waits until Release (bounded, so a broken test ends).
struct Stuck {
    Latch entered, release;
    std::atomic<uint32_t> delivered{0};
    // The hook keeps this object's address, so the object must outlive the last delivery that uses
    // it. Install it before the host starts.
    void Hook(uint32_t stuckPid)
    {
        g_msg = [this, stuckPid](uint32_t pid, MsgBlock *m) {
            // The time-out test comes first, so SeqOf is not applied to a time-out, and a time-out
            // for the stuck PID passes straight through.
            if (!KOR_IS_TIMEOUT_MSG(m) && pid == stuckPid && SeqOf(m) == 0) {
                entered.Open();
                EXPECT_TRUE(release.Wait(milliseconds(20000))) << "the test never released the message function";
            }
            // Counted on the way out, time-outs included, so the held block does not show here
            // until it has been released.
            delivered.fetch_add(1);
        };
    }
};

// ---------------------------------------------------------------------------
// The figures
// ---------------------------------------------------------------------------

TEST_F(Health, FiguresAfterAFullRingAndAStuckMessageFunction)
{
    // FID 0 serves PIDs 0 and 1, FID 1 serves PID 2.
    Stuck stuck;
    stuck.Hook(0);
    RegisterAllFromFid0(3);
    HookedHost host({0, 0, 1}, 2);
    ASSERT_EQ(host.Start(), 0u);
    ::testing::internal::CaptureStdout();

    const KOR_FID_HEALTH fresh = Figures(0);
    EXPECT_EQ(fresh.ullDelivered, 0u);
    EXPECT_EQ(fresh.ulRingHighWater, 0u);
    EXPECT_EQ(fresh.ulBusyPid, KOR_HEALTH_NO_PID);
    EXPECT_EQ(fresh.ulLongestPid, KOR_HEALTH_NO_PID);

    for (uint32_t i = 1; i <= 5; ++i) ASSERT_EQ(KOR_SendMsg(2, NewMsg(2, 2, i)), 0u);
    ASSERT_EQ(KOR_SendMsg(1, NewMsg(1, 0, 0)), 0u);
    ASSERT_TRUE(stuck.entered.Wait());
    const auto stuckAt = steady_clock::now();
    for (uint32_t i = 1; i <= 99; ++i) ASSERT_EQ(KOR_SendMsg(1, NewMsg(1, i % 2, i)), 0u);
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        EXPECT_EQ(KOR_SendMsg(2, NewMsg(2, 1, 100)), 0u);
        returned = true;
    });
    ASSERT_TRUE(WaitFor([] { return Figures(0).ulBlockedSenders == 1; })) << "the 101st sender never showed as blocked";
    std::this_thread::sleep_for(milliseconds(300));

    const KOR_FID_HEALTH busy = Figures(0);
    const uint32_t elapsed = MsSince(stuckAt);
    EXPECT_EQ(busy.ullDelivered, 0u);
    EXPECT_EQ(busy.ulRingDepth, 100u);
    EXPECT_EQ(busy.ulRingHighWater, 100u);
    EXPECT_EQ(busy.ulBlockedSenders, 1u);
    EXPECT_EQ(busy.ulBusyPid, 0u);
    EXPECT_GE(busy.ulBusyMs, 290u);
    EXPECT_LE(busy.ulBusyMs, elapsed + 5);
    EXPECT_FALSE(returned.load());
    // The other FID kept its own figures.
    ASSERT_TRUE(WaitFor([] { return Figures(1).ullDelivered == 5; }));
    const KOR_FID_HEALTH other = Figures(1);
    EXPECT_EQ(other.ulRingDepth, 0u);
    EXPECT_EQ(other.ulBusyPid, KOR_HEALTH_NO_PID);
    EXPECT_EQ(other.ulBusyMs, 0u);
    EXPECT_EQ(other.ulLongestPid, 2u);
    EXPECT_EQ(other.ulBlockedSenders, 0u);

    stuck.release.Open();
    sender.join();
    ASSERT_TRUE(WaitFor([&] { return stuck.delivered.load() == 106u; }));
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(WaitFor([] { return Figures(0).ullDelivered == 101; }));
    const KOR_FID_HEALTH after = Figures(0);
    EXPECT_EQ(after.ulRingDepth, 0u);
    EXPECT_EQ(after.ulRingHighWater, 100u);
    EXPECT_EQ(after.ulBlockedSenders, 0u);
    EXPECT_EQ(after.ulBusyPid, KOR_HEALTH_NO_PID);
    EXPECT_EQ(after.ulBusyMs, 0u);
    EXPECT_EQ(after.ulLongestPid, 0u);
    EXPECT_GE(after.ulLongestMs, 290u);
}

TEST_F(Health, BackToBackDeliveriesEachShowTheirOwnPidStartAndLength)
{
    // FID 0 serves PIDs 0 and 1. PID 0's first block holds the loop while
    // five quick blocks for PID 0 and a holding one for PID 1 queue behind
    // it, so that the loop runs them back to back without sleeping.
    Latch firstIn, firstGo, secondIn, secondGo;
    g_msg = [&](uint32_t pid, MsgBlock *m) {
        if (KOR_IS_TIMEOUT_MSG(m) || SeqOf(m) != 0) return;
        Latch &in = pid == 0 ? firstIn : secondIn;
        Latch &go = pid == 0 ? firstGo : secondGo;
        in.Open();
        EXPECT_TRUE(go.Wait(milliseconds(20000))) << "the test never released PID " << pid;
    };
    RegisterAllFromFid0(2);
    HookedHost host({0, 0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    ::testing::internal::CaptureStdout();

    ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0, 0)), 0u);
    ASSERT_TRUE(firstIn.Wait()) << "PID 0's first block never ran";
    for (uint32_t i = 1; i <= 5; ++i) ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0, i)), 0u);
    ASSERT_EQ(KOR_SendMsg(1, NewMsg(1, 1, 0)), 0u);
    std::this_thread::sleep_for(milliseconds(200));
    firstGo.Open();
    ASSERT_TRUE(secondIn.Wait()) << "PID 1's block never ran";
    const auto secondAt = steady_clock::now();
    std::this_thread::sleep_for(milliseconds(300));

    // The running PID with its own start, not that of the first run; the
    // first run's end came with the quick blocks that followed it.
    const KOR_FID_HEALTH busy = Figures(0);
    EXPECT_EQ(busy.ulBusyPid, 1u);
    EXPECT_GE(busy.ulBusyMs, 290u);
    EXPECT_LE(busy.ulBusyMs, MsSince(secondAt) + 5);
    EXPECT_EQ(busy.ullDelivered, 6u);
    EXPECT_EQ(busy.ulLongestPid, 0u);
    EXPECT_GE(busy.ulLongestMs, 190u);
    EXPECT_LT(busy.ulLongestMs, busy.ulBusyMs);

    secondGo.Open();
    ASSERT_TRUE(WaitFor([] { return Figures(0).ullDelivered == 7; })) << "the last delivery was never counted";
    (void)::testing::internal::GetCapturedStdout();
    const KOR_FID_HEALTH after = Figures(0);
    EXPECT_EQ(after.ulBusyPid, KOR_HEALTH_NO_PID);
    EXPECT_EQ(after.ulBusyMs, 0u);
    EXPECT_EQ(after.ulLongestPid, 1u);
    EXPECT_GE(after.ulLongestMs, 290u);
}

TEST_F(Health, FiguresStartAfreshAtTheNextStartUp)
{
    RegisterAllFromFid0(1);
    HookedHost host({0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    ::testing::internal::CaptureStdout();
    for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0, i)), 0u);
    ASSERT_TRUE(WaitFor([] { return Figures(0).ullDelivered == 10; }));
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    RegisterAllFromFid0(1);
    ASSERT_EQ(host.Start(), 0u);
    (void)::testing::internal::GetCapturedStdout();
    const KOR_FID_HEALTH h = Figures(0);
    EXPECT_EQ(h.ullDelivered, 0u);
    EXPECT_EQ(h.ulRingHighWater, 0u);
    EXPECT_EQ(h.ulLongestPid, KOR_HEALTH_NO_PID);
}

TEST_F(Health, GetFidHealthChecksInOrderAndLeavesTheRecordOnFailure)
{
    KOR_FID_HEALTH untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);
    // KOR_GetFidRefused makes the same checks in the same order.
    auto expectFails = [&](const char *row, uint32_t fid, KOR_FID_HEALTH *rec, uint32_t code) {
        KOR_FID_HEALTH h = untouched;
        EXPECT_EQ(KOR_GetFidHealth(fid, rec == nullptr ? nullptr : &h), code) << row;
        EXPECT_EQ(std::memcmp(&h, &untouched, sizeof h), 0) << row << ": the record changed";
        uint64_t refused = 0xA5A5A5A5A5A5A5A5ULL;
        EXPECT_EQ(KOR_GetFidRefused(fid, rec == nullptr ? nullptr : &refused), code) << row << " (refused)";
        EXPECT_EQ(refused, 0xA5A5A5A5A5A5A5A5ULL) << row << ": the count changed";
    };
    // A shut-down keeps its counts, so what an earlier test of this process
    // left would decide the rows before start-up: the count is set as a
    // process that never started the framework has it (nothing runs now).
    __atomic_store_n(&g_ulFidNum, 0u, __ATOMIC_RELEASE);
    expectFails("null record before start-up", 0, nullptr, KOR_ERR_HEALTH_NULL);
    expectFails("before start-up (no FIDs)", 0, &untouched, KOR_ERR_HEALTH_FID);

    std::atomic<uint32_t> duringInit{0};
    g_fidInit = [&](uint32_t fid, uint32_t phase) -> uint32_t {
        if (fid == 0 && phase == 0) {
            RegisterPids(0, 1);
            KOR_FID_HEALTH h{};
            duringInit = KOR_GetFidHealth(0, &h);
        }
        return 0;
    };
    HookedHost host({0, 1}, 2);
    ASSERT_EQ(host.Start(), 0u);
    EXPECT_EQ(duringInit.load(), KOR_ERR_HEALTH_NOT_STARTED) << "from an init function";
    expectFails("null record while started", 0, nullptr, KOR_ERR_HEALTH_NULL);
    expectFails("FID equal to g_ulFidNum", 2, &untouched, KOR_ERR_HEALTH_FID);
    expectFails("FID 0xFFFFFFFF", 0xFFFFFFFFu, &untouched, KOR_ERR_HEALTH_FID);
    EXPECT_EQ(Figures(1).ullDelivered, 0u);
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    expectFails("after shut-down (counts kept)", 1, &untouched, KOR_ERR_HEALTH_NOT_STARTED);
}

// ---------------------------------------------------------------------------
// The watchdog
// ---------------------------------------------------------------------------

TEST_F(Health, ALongRunIsReportedOnceWithinTwoPeriodsOfTheThreshold)
{
    constexpr uint32_t kThreshold = 200;
    constexpr uint32_t kPeriod = kThreshold / 2;
    constexpr uint32_t kRunMs = kThreshold + 5 * kPeriod;  // several checks see it
    std::atomic<uint32_t> runs{0};
    g_msg = [&](uint32_t, MsgBlock *m) {
        if (SeqOf(m) != 0) std::this_thread::sleep_for(milliseconds(kRunMs));
        runs.fetch_add(1);
    };
    RegisterAllFromFid0(3);
    HookedHost host({0, 1, 1}, 2);
    ASSERT_EQ(host.Start(), 0u);
    Reports reports;
    ASSERT_EQ(KOR_SetWatchdog(kThreshold, Reports::Fn, &reports), 0u);
    ::testing::internal::CaptureStdout();
    // Two long runs one after the other on FID 1 (PIDs 1 and 2), short ones
    // on FID 0: two incidents, two reports.
    for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0, 0)), 0u);
    ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 1, 1)), 0u);
    ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 2, 2)), 0u);
    ASSERT_TRUE(WaitFor([&] { return runs.load() == 22u; }, milliseconds(20000)));
    (void)::testing::internal::GetCapturedStdout();
    std::this_thread::sleep_for(milliseconds(3 * kPeriod));  // checks after the runs ended

    const std::vector<Report> busy = reports.Of(KOR_WATCHDOG_BUSY);
    ASSERT_EQ(busy.size(), 2u) << "one report per long run";
    EXPECT_EQ(reports.Count(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(busy[i].fid, 1u);
        EXPECT_EQ(busy[i].pid, 1u + i);
        EXPECT_GT(busy[i].ms, kThreshold);
        EXPECT_LE(busy[i].ms, kThreshold + 2 * kPeriod + kSlackMs) << "reported late";
    }
}

TEST_F(Health, ATimeOutBlockedOnAFullRingIsReportedAsKindTwo)
{
    constexpr uint32_t kThreshold = 200;
    Stuck stuck;
    stuck.Hook(0);
    RegisterAllFromFid0(2);
    HookedHost host({0, 1}, 2);
    ASSERT_EQ(host.Start(), 0u);
    Reports reports;
    ASSERT_EQ(KOR_SetWatchdog(kThreshold, Reports::Fn, &reports), 0u);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(KOR_SendMsg(1, NewMsg(1, 0, 0)), 0u);
    ASSERT_TRUE(stuck.entered.Wait());
    for (uint32_t i = 1; i <= 99; ++i) ASSERT_EQ(KOR_SendMsg(1, NewMsg(1, 0, i)), 0u);
    // The ring is full: the timer thread's time-out send waits in it.
    RelTimer *timer = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&timer, 0, 10, 0x51, 7, 0), 0u);
    ASSERT_TRUE(WaitFor([&] { return !reports.Of(KOR_WATCHDOG_BLOCKED).empty(); }))
        << "no report of the blocked timer thread";
    EXPECT_EQ(Figures(0).ulBlockedSenders, 1u);
    std::this_thread::sleep_for(milliseconds(3 * kThreshold / 2));  // more checks, same stall
    stuck.release.Open();
    ASSERT_TRUE(WaitFor([&] { return stuck.delivered.load() == 101u; })) << "the time-out never arrived";
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(KOR_StopRelTimer(&timer), 0u);

    const std::vector<Report> blocked = reports.Of(KOR_WATCHDOG_BLOCKED);
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].fid, 0u);
    EXPECT_EQ(blocked[0].pid, 0u);  // the timer's PID, the receiver
    EXPECT_GT(blocked[0].ms, kThreshold);
    // The stuck message function is its own incident.
    const std::vector<Report> busy = reports.Of(KOR_WATCHDOG_BUSY);
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].fid, 0u);
    EXPECT_EQ(busy[0].pid, 0u);
}

// One way of leaving the watchdog off. withFn false passes a null function whatever the threshold
// is.
struct OffCase {
    const char *name;
    uint32_t threshold;
    bool withFn;
    bool onFirst;  // turned on first, then set to this
};

// GoogleTest finds this by argument-dependent look-up and shows the case's name instead of the raw
// bytes of the struct.
void PrintTo(const OffCase &c, std::ostream *os) { *os << c.name; }

class WatchdogOff : public Health, public ::testing::WithParamInterface<OffCase> {};

TEST_P(WatchdogOff, MakesNoThreadAndNoReport)
{
    const OffCase &c = GetParam();
    std::atomic<uint32_t> runs{0};
    g_msg = [&](uint32_t, MsgBlock *) {
        std::this_thread::sleep_for(milliseconds(400));
        runs.fetch_add(1);
    };
    RegisterAllFromFid0(1);
    HookedHost host({0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    Reports reports;
    if (c.onFirst) {
        ASSERT_EQ(KOR_SetWatchdog(50, Reports::Fn, &reports), 0u);
    }
    neb_fault_reset();
    ASSERT_EQ(KOR_SetWatchdog(c.threshold, c.withFn ? Reports::Fn : nullptr, &reports), 0u);
    EXPECT_EQ(neb_fault_calls("RAXO_PthreadCreate"), 0u);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0)), 0u);
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(WaitFor([&] { return runs.load() == 1u; }));
    EXPECT_EQ(reports.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Settings, WatchdogOff,
                         ::testing::Values(OffCase{"ThresholdZero", 0, true, false},
                                           OffCase{"NullFunction", 50, false, false},
                                           OffCase{"TurnedOffAgain", 0, false, true}),
                         dzt::CaseName());

TEST_F(Health, SetWatchdogFromAReportIsRefusedAndAFailedStartLeavesItOff)
{
    RegisterAllFromFid0(1);
    HookedHost host({0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    std::atomic<uint32_t> fromReport{0xDEAD};
    Reports reports;
    reports.onReport_ = [&] { fromReport = KOR_SetWatchdog(0, nullptr, nullptr); };
    std::atomic<uint32_t> runs{0};
    g_msg = [&](uint32_t, MsgBlock *) {
        std::this_thread::sleep_for(milliseconds(250));
        runs.fetch_add(1);
    };
    ASSERT_EQ(KOR_SetWatchdog(100, Reports::Fn, &reports), 0u);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0)), 0u);
    ASSERT_TRUE(WaitFor([&] { return runs.load() == 1u; }));
    EXPECT_EQ(fromReport.load(), KOR_ERR_WATCHDOG_IN_REPORT);
    EXPECT_EQ(reports.Count(), 1u);

    // No thread, or no semaphore: refused, and off (no report of the next run).
    for (const char *op : {"RAXO_PthreadCreate", "RAXO_SemInit"}) {
        neb_fault_reset();
        neb_fault_fail_nth(op, 1, -1);
        EXPECT_EQ(KOR_SetWatchdog(100, Reports::Fn, &reports), KOR_ERR_WATCHDOG_START) << op;
        neb_fault_reset();
    }
    ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0)), 0u);
    ASSERT_TRUE(WaitFor([&] { return runs.load() == 2u; }));
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reports.Count(), 1u);
}

TEST_F(Health, TheWatchdogWatchesTheFidsOfTheNextStartUp)
{
    std::atomic<uint32_t> runs{0};
    g_msg = [&](uint32_t, MsgBlock *) {
        std::this_thread::sleep_for(milliseconds(300));
        runs.fetch_add(1);
    };
    Reports reports;
    ASSERT_EQ(KOR_SetWatchdog(100, Reports::Fn, &reports), 0u);  // before any start-up
    RegisterAllFromFid0(1);
    HookedHost first({0}, 1);
    ASSERT_EQ(first.Start(), 0u);
    ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    std::this_thread::sleep_for(milliseconds(150));  // checks while shut down

    RegisterAllFromFid0(2);
    HookedHost second({0, 2}, 3);  // PID 1 on FID 2
    ASSERT_EQ(second.Start(), 0u);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 1)), 0u);
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(WaitFor([&] { return runs.load() == 1u; }));
    ASSERT_TRUE(WaitFor([&] { return reports.Count() == 1u; }));
    const std::vector<Report> busy = reports.Of(KOR_WATCHDOG_BUSY);
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].fid, 2u);
    EXPECT_EQ(busy[0].pid, 1u);
}

// ---------------------------------------------------------------------------
// A message function's send to its own FID's full ring
// ---------------------------------------------------------------------------

// PID 0 produces: a "go" block makes its message function send `count`
// blocks to PID `to`, one after the other, keeping every result. Every
// other PID counts what it gets (and calls onCounted first, when set).
// The message functions use this object until shut-down, so it shuts the
// framework down before it goes, also when an assertion ends a test while
// the producer still sends.
class Producer {
public:
    Producer() = default;
    ~Producer() { (void)ORVANE_TalvoAdaptDeInit(); }
    Producer(const Producer &) = delete;
    Producer &operator=(const Producer &) = delete;

    std::atomic<uint32_t> runs{0}, counted{0};
    std::function<void()> onCounted;  // set before start-up
    std::function<void()> onSent;     // set before start-up: once the producer's sends are made

    void Hook()
    {
        g_msg = [this](uint32_t pid, MsgBlock *) {
            if (pid != 0) {
                if (onCounted) onCounted();
                counted.fetch_add(1);
                return;
            }
            const uint32_t to = to_.load(), count = count_.load();
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t r = KOR_SendMsg(0, NewMsg(0, to, i));
                std::lock_guard<std::mutex> g(m_);
                results_.push_back(r);
            }
            if (onSent) onSent();
            runs.fetch_add(1);
        };
    }
    uint32_t Go(uint32_t to, uint32_t count)
    {
        to_ = to;
        count_ = count;
        return KOR_SendMsg(0, NewMsg(0, 0));
    }
    std::vector<uint32_t> Results()
    {
        std::lock_guard<std::mutex> g(m_);
        return results_;
    }

private:
    std::atomic<uint32_t> to_{0}, count_{0};
    std::mutex m_;
    std::vector<uint32_t> results_;
};

uint64_t Refused(uint32_t fid)
{
    uint64_t n = 0;
    EXPECT_EQ(KOR_GetFidRefused(fid, &n), 0u) << "FID " << fid;
    return n;
}

// The producer's own block holds one slot of its ring.
constexpr uint32_t kFitBesideProducer = DOZUDOVUR_RING_SLOTS - 1;

TEST_F(Health, AProducerAndItsCounterOnOneFidFinishWithTheRefusalsCounted)
{
    constexpr uint32_t kSends = 250;
    constexpr uint32_t kRefused = kSends - kFitBesideProducer;
    Producer producer;
    // The blocks the producer stored in its own FID's ring are its depth
    // while it still runs (the loop counts them apart from other senders').
    std::atomic<uint32_t> depthAfterSends{0};
    producer.onSent = [&] { depthAfterSends = Figures(0).ulRingDepth; };
    producer.Hook();
    RegisterAllFromFid0(3);
    HookedHost host({0, 0, 1}, 2);  // producer and counter on FID 0, PID 2 alone on FID 1
    ASSERT_EQ(host.Start(), 0u);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(producer.Go(1, kSends), 0u);
    const bool finished = WaitFor([&] {
        return producer.runs.load() == 1 && producer.counted.load() == kFitBesideProducer &&
               Figures(0).ullDelivered == kFitBesideProducer + 1 && Figures(0).ulRingDepth == 0;
    });
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished) << "the producer or its counter never finished: FID 0 hangs";

    const std::vector<uint32_t> results = producer.Results();
    ASSERT_EQ(results.size(), kSends);
    for (uint32_t i = 0; i < kSends; ++i) {
        ASSERT_EQ(results[i], i < kFitBesideProducer ? KOR_OK : KOR_ERR_MSG_OWN_RING_FULL) << "send " << i;
    }
    EXPECT_EQ(Refused(0), kRefused);
    EXPECT_EQ(Refused(1), 0u) << "counted for another FID";
    EXPECT_EQ(depthAfterSends.load(), kFitBesideProducer + 1) << "the block it runs for and the ones it stored";
    const KOR_FID_HEALTH h = Figures(0);
    EXPECT_EQ(h.ulRingHighWater, 100u);
    EXPECT_EQ(h.ulBlockedSenders, 0u);
    // fid, delivered, depth, high-water, blocked, refused.
    const std::string text = Text();
    EXPECT_TRUE(std::regex_search(text, std::regex("\n +0 +100 +0 +100 +0 +" + std::to_string(kRefused) + " ")))
        << text;
    // The fixture's TearDown: no block left behind.
}

TEST_F(Health, TheSameTwoPidsOnTwoFidsBlockAndComplete)
{
    constexpr uint32_t kSends = 250;
    // The counter holds its first block until the producer is seen waiting
    // for a slot of the counter's full ring.
    std::atomic<bool> sawBlocked{false};
    Producer producer;
    producer.onCounted = [&] {
        if (producer.counted.load() == 0) sawBlocked = WaitFor([] { return Figures(1).ulBlockedSenders == 1; });
    };
    producer.Hook();
    RegisterAllFromFid0(2);
    HookedHost host({0, 1}, 2);
    ASSERT_EQ(host.Start(), 0u);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(producer.Go(1, kSends), 0u);
    const bool finished = WaitFor([&] { return producer.runs.load() == 1 && producer.counted.load() == kSends; });
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished) << "the producer or its counter never finished";
    EXPECT_TRUE(sawBlocked.load()) << "the producer never waited for the counter's ring";
    for (uint32_t r : producer.Results()) ASSERT_EQ(r, KOR_OK);
    EXPECT_EQ(Refused(0), 0u);
    EXPECT_EQ(Refused(1), 0u);
}

// A self task of FID 0 sending to FID 0's full ring: not its loop thread,
// so it waits for the slot the loop gives back.
struct SelfSend {
    Latch go;
    std::atomic<bool> returned{false};
    std::atomic<uint32_t> result{0xDEAD};
};
// A fresh one for each run of the test (repeated runs in one process start
// from scratch), all kept to the end: a task of a run that failed early may
// still use its own.
std::deque<SelfSend> g_selfSends;
std::atomic<SelfSend *> g_selfSend{nullptr};

uint32_t SelfSendTask(uint32_t, uint32_t, uint32_t, uint32_t)
{
    SelfSend &send = *g_selfSend.load();
    if (send.go.Wait(milliseconds(20000))) send.result = KOR_SendMsg(1, NewMsg(1, 1, 500));
    send.returned = true;
    return 0;
}

TEST_F(Health, ASelfTaskOfTheFidStillWaitsForItsFullRing)
{
    SelfSend &send = g_selfSends.emplace_back();
    g_selfSend = &send;
    Stuck stuck;
    stuck.Hook(0);
    g_fidInit = [](uint32_t fid, uint32_t phase) -> uint32_t {
        if (fid != 0 || phase != 0) return 0;
        RegisterPids(0, 1);
        return KOR_RegisterSelfTask(0, SelfSendTask, 0) == 1 ? 0 : 1;
    };
    HookedHost host({0, 0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    const RAXO_PTHREAD_T task = g_staFidSelfTask[0].aThreadId[0];
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0, 0)), 0u);
    ASSERT_TRUE(stuck.entered.Wait());
    for (uint32_t i = 1; i <= kFitBesideProducer; ++i) ASSERT_EQ(KOR_SendMsg(1, NewMsg(1, 1, i)), 0u);
    send.go.Open();
    const bool blocked = WaitFor([] { return Figures(0).ulBlockedSenders == 1; });
    std::this_thread::sleep_for(milliseconds(100));
    const bool returnedEarly = send.returned.load();
    stuck.release.Open();
    const bool returned = WaitFor([&] { return send.returned.load(); });
    const bool delivered = WaitFor([&] { return stuck.delivered.load() == kFitBesideProducer + 2; });
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(returned) << "the self task's send never returned";
    EXPECT_EQ(RAXO_PthreadJoin(task, nullptr), 0);
    EXPECT_TRUE(blocked) << "the self task's send never showed as waiting";
    EXPECT_FALSE(returnedEarly) << "the self task's send did not wait";
    EXPECT_EQ(send.result.load(), KOR_OK);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(Refused(0), 0u);
}

TEST_F(Health, TheWatchdogReportsEachRunOfRefusalsOnce)
{
    constexpr uint32_t kThreshold = 200;
    constexpr uint32_t kSends = 150;
    Producer producer;
    producer.Hook();
    RegisterAllFromFid0(3);
    HookedHost host({0, 0, 0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    Reports reports;
    ASSERT_EQ(KOR_SetWatchdog(kThreshold, Reports::Fn, &reports), 0u);
    ::testing::internal::CaptureStdout();
    // Two runs of refusals, to PID 1 and then to PID 2, with the ring drained
    // in between: two incidents of kSends - 99 refusals each.
    ASSERT_EQ(producer.Go(1, kSends), 0u);
    const bool first = WaitFor([&] { return reports.Of(KOR_WATCHDOG_REFUSED).size() == 1; });
    const bool drained = WaitFor([&] { return producer.counted.load() == kFitBesideProducer; });
    bool second = false;
    if (first && drained) {  // (else the next send could wait on a ring that never drains)
        EXPECT_EQ(producer.Go(2, kSends), 0u);
        second = WaitFor([&] { return reports.Of(KOR_WATCHDOG_REFUSED).size() == 2; });
        std::this_thread::sleep_for(milliseconds(3 * kThreshold / 2));  // more checks, nothing new
    }
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first && drained && second)
        << "first report " << first << ", ring drained " << drained << ", second report " << second;

    const std::vector<Report> refused = reports.Of(KOR_WATCHDOG_REFUSED);
    ASSERT_EQ(refused.size(), 2u) << "one report per run of refusals";
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(refused[i].fid, 0u);
        EXPECT_EQ(refused[i].pid, 1u + i) << "the receiver of the run's first refused send";
        EXPECT_EQ(refused[i].ms, 0u);
    }
    EXPECT_TRUE(reports.Of(KOR_WATCHDOG_BLOCKED).empty()) << "a refused send counted as waiting";
    EXPECT_EQ(Refused(0), 2u * (kSends - kFitBesideProducer));
}

// ---------------------------------------------------------------------------
// The text
// ---------------------------------------------------------------------------

TEST_F(Health, FormatHealthStaysInsideEveryBufferSize)
{
    RegisterAllFromFid0(2);
    HookedHost host({0, 1}, 2);
    ASSERT_EQ(host.Start(), 0u);
    ::testing::internal::CaptureStdout();
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 1, i)), 0u);
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(WaitFor([] { return Figures(1).ullDelivered == 3; }));
    uint32_t q = 0;
    ASSERT_EQ(KOR_QueueCreate("readings", 5, &q, 0, 8), 0u);
    ASSERT_EQ(KOR_QueueWrite(q, "12345678", 8, 0), 0u);
    ASSERT_EQ(KOR_QueueWrite(q, "12345678", 8, 0), 0u);

    const std::string full = Text();  // nothing moves now: every call gives this
    const uint32_t need = static_cast<uint32_t>(full.size()) + 1;
    EXPECT_NE(full.find("FIDs: 2\n"), std::string::npos) << full;
    // FID 1: 3 delivered, none waiting, high-water 1 to 3, nobody blocked,
    // nothing refused, nobody busy, the longest run PID 1's.
    EXPECT_TRUE(std::regex_search(full, std::regex("\n +1 +3 +0 +[123] +0 +0 +- +0 +1 +[0-9]+\n"))) << full;
    EXPECT_NE(full.find("queues: 1\n"), std::string::npos) << full;
    EXPECT_NE(full.find("2/5       0       0  \"readings\"\n"), std::string::npos) << full;

    struct Row {
        const char *name;
        uint32_t size;
    } rows[] = {{"zero", 0}, {"one", 1}, {"one short", need - 1}, {"exact", need}, {"larger", need + 64}};
    for (const Row &r : rows) {
        std::vector<char> buf(need + 128, '#');
        EXPECT_EQ(KOR_FormatHealth(buf.data(), r.size), need) << r.name;
        const uint32_t kept = r.size == 0 ? 0 : std::min(r.size - 1, need - 1);
        EXPECT_EQ(std::string(buf.data(), kept), full.substr(0, kept)) << r.name;
        if (r.size > 0) {
            EXPECT_EQ(buf[kept], '\0') << r.name;
        }
        for (size_t i = r.size; i < buf.size(); ++i) {
            ASSERT_EQ(buf[i], '#') << r.name << ": written past the size at " << i;
        }
    }
    EXPECT_EQ(KOR_FormatHealth(nullptr, 100), need) << "null buffer";
    EXPECT_EQ(KOR_QueueDelete(q), 0u);
}

TEST_F(Health, FormatHealthShowsBlockedQueueReadersAndWriters)
{
    uint32_t empty = 0, full = 0;
    ASSERT_EQ(KOR_QueueCreate("empty", 2, &empty, 0, 4), 0u);
    ASSERT_EQ(KOR_QueueCreate("full", 1, &full, 0, 4), 0u);
    ASSERT_EQ(KOR_QueueWrite(full, "abcd", 4, 0), 0u);
    std::thread reader([&] {
        char b[4];
        EXPECT_EQ(KOR_QueueRead(empty, 0, b, sizeof b), KOR_ERR_QUE_READ_NOTFOUND);
    });
    std::thread writer([&] { EXPECT_EQ(KOR_QueueWrite(full, "efgh", 4, 0), KOR_ERR_QUE_WRITE_NOTFOUND); });
    const std::string want1 = "  0/2       1       0  \"empty\"\n";
    const std::string want2 = "  1/1       0       1  \"full\"\n";
    EXPECT_TRUE(WaitFor([&] {
        const std::string t = Text();
        return t.find(want1) != std::string::npos && t.find(want2) != std::string::npos;
    })) << Text();
    const std::string t = Text();
    EXPECT_NE(t.find("FIDs: the framework is not started\n"), std::string::npos) << t;
    EXPECT_NE(t.find("queues: 2\n"), std::string::npos) << t;
    EXPECT_LT(t.find("\"empty\""), t.find("\"full\"")) << "not in ID order";
    // Deleting wakes both.
    EXPECT_EQ(KOR_QueueDelete(empty), 0u);
    EXPECT_EQ(KOR_QueueDelete(full), 0u);
    reader.join();
    writer.join();
    EXPECT_NE(Text().find("queues: 0\n"), std::string::npos);

    // The ID budget: one ID per creation, none given back by a deletion.
    const auto idsLeft = [] {
        const std::string text = Text();
        unsigned left = 0, of = 0;
        const size_t at = text.find("queue IDs left: ");
        EXPECT_NE(at, std::string::npos) << text;
        EXPECT_EQ(std::sscanf(text.c_str() + at, "queue IDs left: %u of %u\n", &left, &of), 2) << text;
        EXPECT_EQ(of, 65534u);
        return left;
    };
    const unsigned before = idsLeft();
    uint32_t id = 0;
    ASSERT_EQ(KOR_QueueCreate("budget", 1, &id, 0, 4), 0u);
    EXPECT_EQ(before - idsLeft(), 1u);
    EXPECT_EQ(KOR_QueueDelete(id), 0u);
    EXPECT_EQ(before - idsLeft(), 1u) << "a deletion gave its ID back";
    EXPECT_EQ(before, 65534u - id + 1u) << "the IDs left disagree with the ID handed out";
}

// ---------------------------------------------------------------------------
// Concurrency
// ---------------------------------------------------------------------------

TEST_F(Health, HealthCallsFromAnotherThreadWhileEightThreadsSend)
{
    constexpr uint32_t kPerSender = (dzt::kSlowTarget || dzt::kTsan) ? 500 : 5000;
    constexpr uint32_t kSenders = 8;
    constexpr uint32_t kFids = 4;
    std::atomic<uint64_t> delivered{0};
    g_msg = [&](uint32_t, MsgBlock *) { delivered.fetch_add(1, std::memory_order_relaxed); };
    RegisterAllFromFid0(kFids);
    HookedHost host({0, 1, 2, 3}, kFids);
    ASSERT_EQ(host.Start(), 0u);
    Reports reports;
    ASSERT_EQ(KOR_SetWatchdog(2, Reports::Fn, &reports), 0u);  // checks every millisecond

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> looks{0};
    std::thread watcher([&] {
        std::vector<char> buf(4096);
        while (!stop.load()) {
            for (uint32_t f = 0; f < kFids; ++f) {
                KOR_FID_HEALTH h{};
                EXPECT_EQ(KOR_GetFidHealth(f, &h), 0u);
                EXPECT_LE(h.ulRingDepth, 100u);
                EXPECT_LE(h.ulRingHighWater, 100u);
                EXPECT_LE(h.ulBlockedSenders, kSenders);
            }
            (void)KOR_FormatHealth(buf.data(), static_cast<uint32_t>(buf.size()));
            looks.fetch_add(1);
        }
    });
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> senders;
    for (uint32_t s = 0; s < kSenders; ++s) {
        senders.emplace_back([s] {
            for (uint32_t i = 0; i < kPerSender; ++i) {
                EXPECT_EQ(KOR_SendMsg(s % kFids, NewMsg(s % kFids, (s + i) % kFids, i)), 0u);
            }
        });
    }
    for (std::thread &t : senders) t.join();
    ASSERT_TRUE(WaitFor([&] { return delivered.load() == uint64_t{kSenders} * kPerSender; }, milliseconds(60000)));
    (void)::testing::internal::GetCapturedStdout();
    stop = true;
    watcher.join();
    EXPECT_GT(looks.load(), 0u);
    uint64_t sum = 0;
    for (uint32_t f = 0; f < kFids; ++f) {
        ASSERT_TRUE(WaitFor([f] { return Figures(f).ulRingDepth == 0; })) << "FID " << f;
        sum += Figures(f).ullDelivered;
    }
    EXPECT_EQ(sum, uint64_t{kSenders} * kPerSender);
}

}  // namespace
