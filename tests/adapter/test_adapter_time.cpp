// Time of day, run time, sleep and the comparisons of the adapter
// (docs/adapter-contract.md, "Time, sleep, comparison").
#include "common/case_name.h"
#include "adapter_test_util.h"
#include "neb_os_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <ctime>

using namespace dzt;

namespace {

time_t WallSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

TEST(AdapterTime, GetTimeOfDayFillsTimeAndZerosTheZone)
{
    RAXO_TIMEVAL_T t{};
    RAXO_TIMEZONE_T z;
    std::memset(&z, 0x5A, sizeof z);
    // The wall clock itself on both sides: time() reads the coarse clock,
    // which may still show the last second for a few ms after it ended.
    const time_t before = WallSeconds();
    ASSERT_EQ(RAXO_GetTimeOfDay(&t, &z), 0);
    const time_t after = WallSeconds();
    EXPECT_GE(t.tv_sec, static_cast<int64_t>(before));
    EXPECT_LE(t.tv_sec, static_cast<int64_t>(after));
    EXPECT_GE(t.tv_usec, 0);
    EXPECT_LT(t.tv_usec, 1000000);
    EXPECT_EQ(z.tz_minuteswest, 0);
    EXPECT_EQ(z.tz_dsttime, 0);
    EXPECT_EQ(RAXO_GetTimeOfDay(&t, nullptr), 0);
    EXPECT_EQ(RAXO_GetTimeOfDay(nullptr, nullptr), -1);
}

TEST(AdapterTime, RunTimeIsMonotonicMillisecondsIn32Bits)
{
    const uint32_t expect = static_cast<uint32_t>(NowNs() / 1000000ULL);
    const uint32_t got = RAXO_GetSysRunTime();
    EXPECT_LE(static_cast<uint32_t>(got - expect), 50U) << "CLOCK_MONOTONIC ms, cut to 32 bits";
    const uint32_t a = RAXO_GetSysRunTime();
    RAXO_SleepMs(60);
    const uint32_t b = RAXO_GetSysRunTime();
    // Unsigned difference: right across the 2^32 wrap as well.
    EXPECT_GE(static_cast<uint32_t>(b - a), 60U);
    EXPECT_LT(static_cast<uint32_t>(b - a), 60U + kLateMs);
}

// Four threads read the fine clock one reading after another while
// more(reading's number) holds: how many readings were below the one
// before on their thread.
template <typename More> int FineBackSteps(More more)
{
    std::atomic<int> backSteps{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&backSteps, &more] {
            uint64_t last = RAXO_GetFineTimeNs();
            for (int i = 0; more(i); ++i) {
                const uint64_t now = RAXO_GetFineTimeNs();
                if (now < last) backSteps.fetch_add(1, std::memory_order_relaxed);
                last = now;
            }
        });
    }
    for (auto &r : readers) r.join();
    return backSteps.load();
}

// The fine clock keeps the pace of CLOCK_MONOTONIC (its epoch is its own)
// and never steps back, also read from several threads at once.
TEST(AdapterTime, FineTimeKeepsMonotonicPaceAndNeverStepsBack)
{
    // Each fine reading is bracketed by monotonic ones, so a preemption
    // between the two clocks' reads widens the bracket instead of failing.
    const uint64_t monoBefore0 = NowNs();
    const uint64_t fine0 = RAXO_GetFineTimeNs();
    const uint64_t monoAfter0 = NowNs();
    RAXO_SleepMs(60);
    const uint64_t monoBefore1 = NowNs();
    const uint64_t fine = RAXO_GetFineTimeNs() - fine0;
    const uint64_t monoAfter1 = NowNs();
    const uint64_t monoLeast = monoBefore1 - monoAfter0;
    const uint64_t monoMost = monoAfter1 - monoBefore0;
    EXPECT_GE(fine + 2000000ULL, monoLeast) << "fine " << fine << " ns against monotonic " << monoLeast << " ns";
    EXPECT_LE(fine, monoMost + 2000000ULL) << "fine " << fine << " ns against monotonic " << monoMost << " ns";

    EXPECT_EQ(FineBackSteps([](int i) { return i < 100000; }), 0);
}

// Where the fine clock works out its rate in stages during its first
// seconds (a counter scaled to the monotonic clock), no change of stage
// shows as a step back on a thread that reads it all along, and the pace
// still matches CLOCK_MONOTONIC's after the stages of the first 1.5 s.
TEST(AdapterTime, FineTimeNeverStepsBackThroughItsFirstSeconds)
{
    const uint64_t monoStart = NowNs();
    const uint64_t fineStart = RAXO_GetFineTimeNs();
    EXPECT_EQ(FineBackSteps([monoStart](int i) { return i % 1000 != 0 || NowNs() - monoStart < 1500000000ULL; }), 0);
    const uint64_t monoBefore = NowNs();
    const uint64_t fine = RAXO_GetFineTimeNs() - fineStart;
    const uint64_t mono = monoBefore - monoStart;
    EXPECT_GE(fine + 2000000ULL, mono) << "fine " << fine << " ns against monotonic " << mono << " ns";
    EXPECT_LE(fine, mono + 4000000ULL) << "fine " << fine << " ns against monotonic " << mono << " ns";
}

TEST(AdapterTime, SleepMsSleepsAtLeastThatLong)
{
    const uint32_t cases[] = {1, 10, 50};
    for (uint32_t ms : cases) {
        const uint64_t start = NowNs();
        EXPECT_EQ(RAXO_SleepMs(ms), 0);
        const uint64_t ns = NowNs() - start;
        EXPECT_GE(ns, ms * 1000000ULL) << ms;
        EXPECT_LT(ns, (ms + kLateMs) * 1000000ULL) << ms;
    }
    const uint64_t start = NowNs();
    EXPECT_EQ(RAXO_SleepMs(0), 0);
    EXPECT_LT(ElapsedMs(start), 100U);
}

TEST(AdapterTime, SignalsDoNotShortenSleepMs)
{
    ADAPTER_SKIP_UNDER_TSAN();
    SignalStorm storm;
    std::atomic<uint64_t> ms{0};
    std::atomic<bool> started{false};
    std::thread t([&] {
        started.store(true);
        const uint64_t start = NowNs();
        RAXO_SleepMs(250);
        ms.store(ElapsedMs(start));
    });
    while (!started.load()) PauseMs(1);
    storm.Start(t.native_handle(), 3);
    t.join();
    storm.Stop();
    EXPECT_GT(SignalStorm::Handled(), 5U);
    EXPECT_GE(ms.load(), 250U) << "a signal cut the sleep short";
    EXPECT_LT(ms.load(), 250U + kLateMs) << "each signal restarted the sleep";
}

struct StrCase {
    const char *name;
    const char *a;
    const char *b;
    int32_t sign;
};

// Test names and ctest listings show the row's name.
void PrintTo(const StrCase &c, std::ostream *os) { *os << c.name; }

class StriCmpTable : public ::testing::TestWithParam<StrCase> {};

TEST_P(StriCmpTable, Case)
{
    const StrCase c = GetParam();
    EXPECT_EQ(RAXO_StriCmp(c.a, c.b), c.sign) << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)");
    EXPECT_EQ(RAXO_StriCmp(c.b, c.a), -c.sign);
}

INSTANTIATE_TEST_SUITE_P(
    Adapter, StriCmpTable,
    ::testing::Values(StrCase{"same", "abc", "abc", 0}, StrCase{"upperVsLower", "ABC", "abc", 0},
                      StrCase{"mixedCase", "Hello World", "hELLO wORLD", 0}, StrCase{"bothEmpty", "", "", 0},
                      StrCase{"lastLetterSmaller", "abc", "abd", -1}, StrCase{"smallerDespiteCase", "ABC", "abd", -1},
                      StrCase{"prefix", "ab", "abc", -1}, StrCase{"emptyFirst", "", "a", -1},
                      StrCase{"foldedToLower", "Z", "a", 1},      // 'z' > 'a'
                      StrCase{"notFoldedToUpper", "[", "a", -1},  // '[' 0x5B < 'a' 0x61
                      StrCase{"bytesUnsigned", "\xE9", "a", 1}, StrCase{"twoNulls", nullptr, nullptr, 0},
                      StrCase{"nullFirst", nullptr, "", -1}),
    dzt::CaseName());

struct MemCase {
    const char *name;
    const char *a;
    const char *b;
    // Bytes to compare; non-null operands must have at least this many readable.
    uint32_t n;
    int32_t sign;
};

// Test names and ctest listings show the row's name.
void PrintTo(const MemCase &c, std::ostream *os) { *os << c.name; }

class MemCmpTable : public ::testing::TestWithParam<MemCase> {};

TEST_P(MemCmpTable, Case)
{
    const MemCase c = GetParam();
    EXPECT_EQ(RAXO_MemCmp(c.a, c.b, c.n), c.sign);
    EXPECT_EQ(RAXO_MemCmp(c.b, c.a, c.n), -c.sign);
}

INSTANTIATE_TEST_SUITE_P(
    Adapter, MemCmpTable,
    ::testing::Values(MemCase{"equal", "abc", "abc", 3, 0}, MemCase{"lastByteSmaller", "abc", "abd", 3, -1},
                      MemCase{"differenceBeyondCount", "abc", "abd", 2, 0},
                      MemCase{"pastNulBytes", "a\0b", "a\0c", 3, -1}, MemCase{"bytesUnsigned", "\x80", "\x7F", 1, 1},
                      MemCase{"zeroCount", "x", "y", 0, 0}, MemCase{"twoNulls", nullptr, nullptr, 4, 0},
                      MemCase{"nullFirst", nullptr, "a", 1, -1}, MemCase{"nullWithZeroCount", nullptr, "a", 0, 0}),
    dzt::CaseName());

}  // namespace
