// Mutexes and semaphores of the adapter (docs/adapter-contract.md, "Mutexes"
// and "Semaphores"): the non-zero mark, zeros after destroy, clean failures
// on uninitialised objects, counting, time-outs and deadlines (carried
// microseconds, past, far ahead), and EINTR never ending a wait.
#include "adapter_test_util.h"
#include "common/case_name.h"
#include "common/watchdog.h"
#include "neb_os_adapter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

using namespace dzt;

namespace {

template <typename T> bool AllZero(const T &obj)
{
    static const T zero{};
    return std::memcmp(&obj, &zero, sizeof(T)) == 0;
}

RAXO_TIMEVAL_T Now()
{
    RAXO_TIMEVAL_T t{};
    RAXO_GetTimeOfDay(&t, nullptr);
    return t;
}

// Nanoseconds from the current wall-clock time to the instant (sec, usec)
// denotes, usec carried with floor division.
int64_t NsUntil(int64_t sec, int64_t usec)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t target = sec * 1000000000LL + usec * 1000LL;
    return target - (static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
}

/* ------------------------------------------------------------- marks */

TEST(AdapterMutex, InitialisedIsNotAllZerosDestroyedIs)
{
    RAXO_MUTEX_T m{};
    ASSERT_TRUE(AllZero(m));
    ASSERT_EQ(RAXO_MutexInit(&m, nullptr), 0);
    EXPECT_FALSE(AllZero(m));
    EXPECT_EQ(m.ulMark, RAXO_OBJECT_MARK);
    EXPECT_EQ(RAXO_MutexLock(&m), 0);
    EXPECT_EQ(RAXO_MutexUnLock(&m), 0);
    const RAXO_MUTEX_T zero{};
    EXPECT_NE(RAXO_MemCmp(&m, &zero, sizeof m), 0);  // the library's own test
    ASSERT_EQ(RAXO_MutexDestroy(&m), 0);
    EXPECT_TRUE(AllZero(m));
}

TEST(AdapterMutex, UninitialisedFailsCleanly)
{
    RAXO_MUTEX_T m{};
    EXPECT_EQ(RAXO_MutexLock(&m), -1);
    EXPECT_EQ(RAXO_MutexUnLock(&m), -1);
    EXPECT_EQ(RAXO_MutexDestroy(&m), -1);
    EXPECT_TRUE(AllZero(m));
    EXPECT_EQ(RAXO_MutexLock(nullptr), -1);
    EXPECT_EQ(RAXO_MutexInit(nullptr, nullptr), -1);
    int attr = 0;
    EXPECT_EQ(RAXO_MutexInit(&m, &attr), -1);  // attributes must be null
    EXPECT_TRUE(AllZero(m));
    // Destroy twice: the second finds zeros and leaves them.
    ASSERT_EQ(RAXO_MutexInit(&m, nullptr), 0);
    EXPECT_EQ(RAXO_MutexDestroy(&m), 0);
    EXPECT_EQ(RAXO_MutexDestroy(&m), -1);
    EXPECT_TRUE(AllZero(m));
}

TEST(AdapterMutex, LockedMutexIsNotDestroyed)
{
    ADAPTER_SKIP_UNDER_TSAN();
    RAXO_MUTEX_T m{};
    ASSERT_EQ(RAXO_MutexInit(&m, nullptr), 0);
    ASSERT_EQ(RAXO_MutexLock(&m), 0);
    EXPECT_EQ(RAXO_MutexDestroy(&m), -1);
    EXPECT_EQ(m.ulMark, RAXO_OBJECT_MARK);
    EXPECT_EQ(RAXO_MutexUnLock(&m), 0);
    EXPECT_EQ(RAXO_MutexDestroy(&m), 0);
}

TEST(AdapterMutex, Excludes)
{
    RAXO_MUTEX_T m{};
    ASSERT_EQ(RAXO_MutexInit(&m, nullptr), 0);
    long counter = 0;
    const int perThread = kSlow ? 2000 : 20000;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                RAXO_MutexLock(&m);
                ++counter;
                RAXO_MutexUnLock(&m);
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(counter, 4L * perThread);
    EXPECT_EQ(RAXO_MutexDestroy(&m), 0);
}

TEST(AdapterSem, InitialisedIsNotAllZerosDestroyedIs)
{
    RAXO_SEM_T s{};
    ASSERT_TRUE(AllZero(s));
    ASSERT_EQ(RAXO_SemInit(&s, 0, 0), 0);  // count 0 too carries the mark
    EXPECT_FALSE(AllZero(s));
    EXPECT_EQ(s.ulMark, RAXO_OBJECT_MARK);
    ASSERT_EQ(RAXO_SemDestroy(&s), 0);
    EXPECT_TRUE(AllZero(s));
}

TEST(AdapterSem, UninitialisedFailsCleanly)
{
    RAXO_SEM_T s{};
    RAXO_TIMEVAL_T d = Now();
    EXPECT_EQ(RAXO_SemWait(&s), -1);  // fails, does not block
    EXPECT_EQ(RAXO_SemPost(&s), -1);
    EXPECT_EQ(RAXO_SemWaitTimeOut(&s, 10), -1);
    EXPECT_EQ(RAXO_SemTimedWait(&s, &d), -1);
    EXPECT_EQ(RAXO_SemDestroy(&s), -1);
    EXPECT_TRUE(AllZero(s));
    EXPECT_EQ(RAXO_SemWait(nullptr), -1);
    EXPECT_EQ(RAXO_SemInit(nullptr, 0, 1), -1);
    EXPECT_EQ(RAXO_SemInit(&s, 1, 1), -1);  // shared must be 0
    EXPECT_TRUE(AllZero(s));
    EXPECT_EQ(RAXO_SemInit(&s, 0, 0xFFFFFFFFU), -1);  // above SEM_VALUE_MAX
    EXPECT_TRUE(AllZero(s));
    ASSERT_EQ(RAXO_SemInit(&s, 0, 1), 0);
    EXPECT_EQ(RAXO_SemTimedWait(&s, nullptr), -1);  // null deadline
    EXPECT_EQ(RAXO_SemDestroy(&s), 0);
}

/* ------------------------------------------------------------ counts */

TEST(AdapterSem, Counts)
{
    RAXO_SEM_T s{};
    ASSERT_EQ(RAXO_SemInit(&s, 0, 3), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(RAXO_SemWaitTimeOut(&s, 0), 0) << i;
    EXPECT_EQ(RAXO_SemWaitTimeOut(&s, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(RAXO_SemPost(&s), 0);
    EXPECT_EQ(RAXO_SemPost(&s), 0);
    EXPECT_EQ(RAXO_SemWait(&s), 0);
    EXPECT_EQ(RAXO_SemWait(&s), 0);
    EXPECT_EQ(RAXO_SemWaitTimeOut(&s, 0), -1);
    EXPECT_EQ(RAXO_SemDestroy(&s), 0);
}

TEST(AdapterSem, PostWakesBlockedWaiters)
{
    RAXO_SEM_T s{};
    ASSERT_EQ(RAXO_SemInit(&s, 0, 0), 0);
    std::atomic<int> taken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
        ts.emplace_back([&] {
            if (RAXO_SemWait(&s) == 0) taken.fetch_add(1);
        });
    }
    PauseMs(20);
    EXPECT_EQ(taken.load(), 0);
    for (int i = 0; i < 4; ++i) RAXO_SemPost(&s);
    for (auto &t : ts) t.join();
    EXPECT_EQ(taken.load(), 4);
    EXPECT_EQ(RAXO_SemWaitTimeOut(&s, 0), -1);
    EXPECT_EQ(RAXO_SemDestroy(&s), 0);
}

/* ---------------------------------------------------------- time-outs */

struct TimeOutCase {
    const char *name;
    uint32_t initial;   // tokens at the start
    uint32_t waitMs;    // RAXO_SemWaitTimeOut argument
    int32_t postAfter;  // ms after which another thread posts, -1 never
    int32_t result;     // expected result
    uint32_t minMs;     // the call lasts at least this long
};

// Test names and ctest listings show the row's name.
void PrintTo(const TimeOutCase &c, std::ostream *os) { *os << c.name; }

class SemWaitTimeOutTable : public ::testing::TestWithParam<TimeOutCase> {};

TEST_P(SemWaitTimeOutTable, Case)
{
    const TimeOutCase c = GetParam();
    RAXO_SEM_T s{};
    ASSERT_EQ(RAXO_SemInit(&s, 0, c.initial), 0);
    // Taken before the poster exists: its pause then lies wholly inside the
    // measured time, however late this thread gets to the wait.
    const uint64_t start = NowNs();
    std::thread poster;
    if (c.postAfter >= 0) {
        poster = std::thread([&] {
            PauseMs(static_cast<unsigned>(c.postAfter));
            RAXO_SemPost(&s);
        });
    }
    const int32_t r = RAXO_SemWaitTimeOut(&s, c.waitMs);
    const int err = errno;
    const uint64_t ms = ElapsedMs(start);
    if (poster.joinable()) poster.join();
    EXPECT_EQ(r, c.result);
    if (r != 0) {
        EXPECT_EQ(err, ETIMEDOUT);
    }
    EXPECT_GE(ms, c.minMs);
    const uint64_t bound = (c.result == 0 && c.postAfter >= 0) ? static_cast<uint64_t>(c.postAfter) : c.waitMs;
    EXPECT_LE(ms, bound + kLateMs);
    EXPECT_EQ(RAXO_SemDestroy(&s), 0);
}

INSTANTIATE_TEST_SUITE_P(Adapter, SemWaitTimeOutTable,
                         ::testing::Values(TimeOutCase{"noTokenNoWait", 0, 0, -1, -1, 0},
                                           TimeOutCase{"tokenTakenWithZeroMs", 1, 0, -1, 0, 0},
                                           TimeOutCase{"tokenTakenAtOnce", 1, 500, -1, 0, 0},
                                           TimeOutCase{"runsOut", 0, 80, -1, -1, 80},
                                           TimeOutCase{"postEndsTheWait", 0, 5000, 60, 0, 50}),
                         dzt::CaseName());

/* ------------------------------------------------------ watched waits */

// The poster's half of the watched wait's protocol: stores the word, then
// (sequentially consistent, which orders like the fence) takes a raised
// flag down and posts. True when it posted.
bool PostWatched(void **word, void *value, uint32_t *asleep, RAXO_SEM_T *sem)
{
    __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(asleep, __ATOMIC_SEQ_CST) == 0 || __atomic_exchange_n(asleep, 0U, __ATOMIC_SEQ_CST) == 0) {
        return false;
    }
    EXPECT_EQ(RAXO_SemPost(sem), 0);
    return true;
}

// A watched wait ends on the word or on a token, and leaves the sleep flag
// down whichever way it ends; a word found set takes no token.
struct WatchedCase {
    const char *name;
    uint32_t initial;      // tokens at the start
    bool wordSet;          // the watched word non-null from the start
    uint32_t waitMs;       // RAXO_SemWaitWatched argument
    int32_t result;        // expected result
    uint32_t tokensAfter;  // tokens left when it returns
};

void PrintTo(const WatchedCase &c, std::ostream *os) { *os << c.name; }

class SemWaitWatchedTable : public ::testing::TestWithParam<WatchedCase> {};

TEST_P(SemWaitWatchedTable, Case)
{
    const WatchedCase c = GetParam();
    RAXO_SEM_T s{};
    ASSERT_EQ(RAXO_SemInit(&s, 0, c.initial), 0);
    int target = 0;
    void *word = c.wordSet ? &target : nullptr;
    uint32_t asleep = 0;
    const int32_t r = RAXO_SemWaitWatched(&s, c.waitMs, &word, &asleep);
    const int err = errno;
    EXPECT_EQ(r, c.result);
    if (r < 0) {
        EXPECT_EQ(err, ETIMEDOUT);
    }
    EXPECT_EQ(asleep, 0u) << "the sleep flag was left raised";
    uint32_t left = 0;
    while (RAXO_SemWaitTimeOut(&s, 0) == 0) ++left;
    EXPECT_EQ(left, c.tokensAfter);
    EXPECT_EQ(RAXO_SemDestroy(&s), 0);
}

INSTANTIATE_TEST_SUITE_P(Adapter, SemWaitWatchedTable,
                         ::testing::Values(WatchedCase{"wordSetEndsAtOnce", 0, true, 60000, RAXO_SEM_WATCH_SEEN, 0},
                                           WatchedCase{"wordSetLeavesTheToken", 1, true, 60000, RAXO_SEM_WATCH_SEEN, 1},
                                           WatchedCase{"tokenTakenWhenWordNull", 2, false, 60000, 0, 1},
                                           WatchedCase{"runsOut", 0, false, 50, -1, 0},
                                           WatchedCase{"zeroMsRunsOut", 0, false, 0, -1, 0}),
                         dzt::CaseName());

TEST(AdapterSem, WatchedWaitRefusesBadArguments)
{
    RAXO_SEM_T s{};
    void *word = nullptr;
    uint32_t asleep = 0;
    EXPECT_EQ(RAXO_SemWaitWatched(&s, 10, &word, &asleep), -1);  // not initialised
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(RAXO_SemWaitWatched(nullptr, 10, &word, &asleep), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(RAXO_SemInit(&s, 0, 1), 0);
    EXPECT_EQ(RAXO_SemWaitWatched(&s, 10, nullptr, &asleep), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(RAXO_SemWaitWatched(&s, 10, &word, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(RAXO_SemWaitTimeOut(&s, 0), 0) << "a refused wait took the token";
    EXPECT_EQ(RAXO_SemDestroy(&s), 0);
}

// Two threads pass a token through the watched word and back through a
// plain semaphore, the poster following the documented protocol (store the
// word, a full fence, post only when it takes the flag down). Every few
// rounds the poster stores late, so that the waiter has given up its spin
// and sleeps behind the flag; a wake-up lost between the flag and the word
// would leave the waiter asleep with the word set: its wait (10 s) would run
// out and the round fails, naming itself.
TEST(AdapterSem, WatchedWaitLosesNoHandOver)
{
    RAXO_SEM_T sleep{}, back{};
    ASSERT_EQ(RAXO_SemInit(&sleep, 0, 0), 0);
    ASSERT_EQ(RAXO_SemInit(&back, 0, 0), 0);
    const int rounds = kSlow ? 2000 : 20000;
    int target = 0;
    void *word = nullptr;
    uint32_t asleep = 0;
    std::atomic<int> posts{0};
    std::atomic<int> woken{0};
    const Watchdog dog(120, "the watched wait's hand-overs");
    std::thread poster([&] {
        for (int i = 0; i < rounds; ++i) {
            if (i % 97 == 0) PauseMs(2);
            if (PostWatched(&word, &target, &asleep, &sleep)) posts.fetch_add(1);
            EXPECT_EQ(RAXO_SemWait(&back), 0) << "round " << i;
        }
    });
    for (int i = 0; i < rounds; ++i) {
        while (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == nullptr) {
            const int32_t r = RAXO_SemWaitWatched(&sleep, 10000, &word, &asleep);
            if (r < 0) {
                // Fails the round and goes on, so that the poster finishes.
                ADD_FAILURE() << "round " << i << ": the wait ran out with the word "
                              << (__atomic_load_n(&word, __ATOMIC_RELAXED) != nullptr ? "set" : "null");
                break;
            }
            if (r == 0) woken.fetch_add(1);
        }
        __atomic_store_n(&word, static_cast<void *>(nullptr), __ATOMIC_RELAXED);
        EXPECT_EQ(RAXO_SemPost(&back), 0);
    }
    poster.join();
    // The late rounds slept and were woken by a post.
    EXPECT_GT(woken.load(), 0);
    uint32_t left = 0;
    while (RAXO_SemWaitTimeOut(&sleep, 0) == 0) ++left;
    EXPECT_EQ(left + static_cast<uint32_t>(woken.load()), static_cast<uint32_t>(posts.load()))
        << "a token was taken that nobody posted, or one posted went missing";
    EXPECT_EQ(RAXO_SemDestroy(&sleep), 0);
    EXPECT_EQ(RAXO_SemDestroy(&back), 0);
}

/* ----------------------------------------------------------- deadlines */

struct DeadlineCase {
    const char *name;
    // Builds the deadline from the current wall-clock time.
    RAXO_TIMEVAL_T (*make)(RAXO_TIMEVAL_T now);
};

// Test names and ctest listings show the row's name.
void PrintTo(const DeadlineCase &c, std::ostream *os) { *os << c.name; }

RAXO_TIMEVAL_T Plus200Normal(RAXO_TIMEVAL_T n)
{
    int64_t us = n.tv_usec + 200000;
    return {n.tv_sec + us / 1000000, us % 1000000};
}
RAXO_TIMEVAL_T Plus200Carried(RAXO_TIMEVAL_T n)
{
    // The same instant with one second moved into the microseconds, as the
    // library builds deadlines (seconds + ms/1000, usec + (ms%1000)*1000).
    RAXO_TIMEVAL_T d = Plus200Normal(n);
    return {d.tv_sec - 1, d.tv_usec + 1000000};
}
RAXO_TIMEVAL_T MaxMicros(RAXO_TIMEVAL_T n)
{
    // tv_usec = 1,998,999, the largest the library produces: the instant
    // n.tv_sec + 0.998999 s, up to a second ahead.
    return {n.tv_sec - 1, 1998999};
}
RAXO_TIMEVAL_T NegativeMicros(RAXO_TIMEVAL_T n)
{
    RAXO_TIMEVAL_T d = Plus200Normal(n);
    return {d.tv_sec + 1, d.tv_usec - 1000000};
}

class SemTimedWaitDeadlines : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(SemTimedWaitDeadlines, WaitsUntilTheInstantDenoted)
{
    RAXO_SEM_T s{};
    ASSERT_EQ(RAXO_SemInit(&s, 0, 0), 0);
    const RAXO_TIMEVAL_T d = GetParam().make(Now());
    const int64_t expectNs = NsUntil(d.tv_sec, d.tv_usec);
    const uint64_t start = NowNs();
    const int32_t r = RAXO_SemTimedWait(&s, &d);
    const int err = errno;
    const uint64_t ns = NowNs() - start;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    if (expectNs > 0) {
        EXPECT_GE(static_cast<int64_t>(ns), expectNs - 2000000) << "ended early";
        EXPECT_LE(static_cast<int64_t>(ns), expectNs + static_cast<int64_t>(kLateMs) * 1000000);
    }
    EXPECT_EQ(RAXO_SemDestroy(&s), 0);
}

INSTANTIATE_TEST_SUITE_P(Adapter, SemTimedWaitDeadlines,
                         ::testing::Values(DeadlineCase{"normal", Plus200Normal},
                                           DeadlineCase{"carried", Plus200Carried},
                                           DeadlineCase{"usec1998999", MaxMicros},
                                           DeadlineCase{"negativeUsec", NegativeMicros}),
                         dzt::CaseName());

TEST(AdapterSem, TimedWaitDeadlinePast)
{
    RAXO_SEM_T s{};
    ASSERT_EQ(RAXO_SemInit(&s, 0, 0), 0);
    RAXO_TIMEVAL_T n = Now();
    const RAXO_TIMEVAL_T past[] = {
        {n.tv_sec - 5, 0}, {n.tv_sec - 1, 999999}, {0, 0}, {INT64_MIN, 0}, {n.tv_sec - 2, 1998999}};
    for (const RAXO_TIMEVAL_T &d : past) {
        const uint64_t start = NowNs();
        EXPECT_EQ(RAXO_SemTimedWait(&s, &d), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_LT(ElapsedMs(start), 200U) << d.tv_sec << "." << d.tv_usec;
    }
    // A token that is there is taken whatever the deadline.
    ASSERT_EQ(RAXO_SemPost(&s), 0);
    EXPECT_EQ(RAXO_SemTimedWait(&s, &past[0]), 0);
    EXPECT_EQ(RAXO_SemDestroy(&s), 0);
}

TEST(AdapterSem, TimedWaitDeadlineSecondsAheadEndsWithPost)
{
    RAXO_SEM_T s{};
    ASSERT_EQ(RAXO_SemInit(&s, 0, 0), 0);
    RAXO_TIMEVAL_T n = Now();
    const RAXO_TIMEVAL_T ahead[] = {
        {n.tv_sec + 3, n.tv_usec}, {n.tv_sec + 1, 1998999}, {INT64_MAX, 0}, {INT64_MAX, 1998999}};
    for (const RAXO_TIMEVAL_T &d : ahead) {
        std::thread poster([&] {
            PauseMs(50);
            RAXO_SemPost(&s);
        });
        const uint64_t start = NowNs();
        EXPECT_EQ(RAXO_SemTimedWait(&s, &d), 0) << d.tv_sec;
        const uint64_t ms = ElapsedMs(start);
        poster.join();
        EXPECT_GE(ms, 40U);
        EXPECT_LT(ms, 50 + kLateMs);
    }
    EXPECT_EQ(RAXO_SemDestroy(&s), 0);
}

/* --------------------------------------------------------------- EINTR */

TEST(AdapterSem, SignalsDoNotEndSemWait)
{
    ADAPTER_SKIP_UNDER_TSAN();
    SignalStorm storm;
    RAXO_SEM_T s{};
    ASSERT_EQ(RAXO_SemInit(&s, 0, 0), 0);
    std::atomic<bool> done{false};
    std::atomic<int32_t> result{99};
    std::atomic<pthread_t> waiter{};
    std::thread t([&] {
        waiter.store(pthread_self());
        result.store(RAXO_SemWait(&s));
        done.store(true);
    });
    while (waiter.load() == pthread_t{}) PauseMs(1);
    PauseMs(20);
    storm.Start(waiter.load());
    PauseMs(150);
    storm.Stop();
    EXPECT_GT(SignalStorm::Handled(), 5U);
    EXPECT_FALSE(done.load()) << "a signal ended RAXO_SemWait";
    RAXO_SemPost(&s);
    t.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(RAXO_SemDestroy(&s), 0);
}

// Runs call() on a thread peppered with signals; returns its result and
// duration in ms.
template <typename F> std::pair<int32_t, uint64_t> UnderSignals(F call)
{
    SignalStorm storm;
    std::atomic<int32_t> result{99};
    std::atomic<uint64_t> ms{0};
    std::atomic<bool> started{false};
    std::thread t([&] {
        started.store(true);
        const uint64_t start = NowNs();
        result.store(call());
        ms.store(ElapsedMs(start));
    });
    while (!started.load()) PauseMs(1);
    storm.Start(t.native_handle(), 3);
    t.join();
    storm.Stop();
    EXPECT_GT(SignalStorm::Handled(), 5U) << "the storm did not reach the waiter";
    return {result.load(), ms.load()};
}

TEST(AdapterSem, SignalsDoNotEndSemWaitTimeOut)
{
    ADAPTER_SKIP_UNDER_TSAN();
    RAXO_SEM_T s{};
    ASSERT_EQ(RAXO_SemInit(&s, 0, 0), 0);
    auto [r, ms] = UnderSignals([&] { return RAXO_SemWaitTimeOut(&s, 300); });
    EXPECT_EQ(r, -1);
    EXPECT_GE(ms, 300U) << "ended early";
    EXPECT_LE(ms, 300 + kLateMs) << "each signal restarted the wait";
    EXPECT_EQ(RAXO_SemDestroy(&s), 0);
}

TEST(AdapterSem, SignalsDoNotEndSemTimedWait)
{
    ADAPTER_SKIP_UNDER_TSAN();
    RAXO_SEM_T s{};
    ASSERT_EQ(RAXO_SemInit(&s, 0, 0), 0);
    auto [r, ms] = UnderSignals([&] {
        RAXO_TIMEVAL_T n = Now();
        const RAXO_TIMEVAL_T d = {n.tv_sec - 1, n.tv_usec + 1000000 + 300000};  // carried, 300 ms ahead
        return RAXO_SemTimedWait(&s, &d);
    });
    EXPECT_EQ(r, -1);
    EXPECT_GE(ms, 300U) << "ended early";
    EXPECT_LE(ms, 300 + kLateMs) << "each signal restarted the wait";
    EXPECT_EQ(RAXO_SemDestroy(&s), 0);
}

/* ------------------------------------------------------ spin, then park */

// CPU time this thread has used, in nanoseconds.
uint64_t ThreadCpuNs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Gives the three kinds of wait one signature, so that the same test body can run each of them.
struct IdleWaitCase {
    const char *name;
    int32_t (*wait)(RAXO_SEM_T *);
};

void PrintTo(const IdleWaitCase &c, std::ostream *os) { *os << c.name; }

class SemIdleWaitSleeps : public ::testing::TestWithParam<IdleWaitCase> {};

// A token bounced between two threads many times teaches both semaphores
// that spinning pays; then one side waits half a second for a post that
// comes late. Every hand-over is counted exactly, and the late wait sleeps:
// it uses a small part of the CPU time it lasts, however well spinning
// paid before.
TEST_P(SemIdleWaitSleeps, AfterSpinningPaid)
{
    const IdleWaitCase c = GetParam();
    RAXO_SEM_T ping{}, pong{};
    ASSERT_EQ(RAXO_SemInit(&ping, 0, 0), 0);
    ASSERT_EQ(RAXO_SemInit(&pong, 0, 0), 0);
    const int rounds = kSlow ? 300 : 3000;
    constexpr uint32_t kIdleMs = 500;
    std::atomic<uint64_t> idleCpuNs{0};
    std::atomic<int32_t> idleResult{-2};
    std::atomic<bool> idling{false};
    std::thread echo([&] {
        for (int i = 0; i < rounds; ++i) {
            EXPECT_EQ(c.wait(&ping), 0) << "round " << i;
            EXPECT_EQ(RAXO_SemPost(&pong), 0);
        }
        idling = true;
        const uint64_t cpu0 = ThreadCpuNs();
        idleResult = c.wait(&ping);
        idleCpuNs = ThreadCpuNs() - cpu0;
    });
    for (int i = 0; i < rounds; ++i) {
        EXPECT_EQ(RAXO_SemPost(&ping), 0);
        EXPECT_EQ(c.wait(&pong), 0) << "round " << i;
    }
    while (!idling.load()) std::this_thread::yield();
    PauseMs(kIdleMs);
    EXPECT_EQ(RAXO_SemPost(&ping), 0);
    echo.join();
    EXPECT_EQ(idleResult.load(), 0);
    EXPECT_LT(idleCpuNs.load(), kIdleMs * 1000000ULL / 10) << "the idle wait burnt CPU";
    EXPECT_EQ(RAXO_SemWaitTimeOut(&ping, 0), -1);
    EXPECT_EQ(RAXO_SemWaitTimeOut(&pong, 0), -1);
    EXPECT_EQ(RAXO_SemDestroy(&ping), 0);
    EXPECT_EQ(RAXO_SemDestroy(&pong), 0);
}

int32_t PlainWait(RAXO_SEM_T *s) { return RAXO_SemWait(s); }
int32_t MsWait(RAXO_SEM_T *s) { return RAXO_SemWaitTimeOut(s, 60000); }
int32_t DeadlineWait(RAXO_SEM_T *s)
{
    RAXO_TIMEVAL_T d = Now();
    d.tv_sec += 59;
    d.tv_usec += 999999;  // carried by the adapter
    return RAXO_SemTimedWait(s, &d);
}

INSTANTIATE_TEST_SUITE_P(Adapter, SemIdleWaitSleeps,
                         ::testing::Values(IdleWaitCase{"Plain", PlainWait}, IdleWaitCase{"Milliseconds", MsWait},
                                           IdleWaitCase{"Deadline", DeadlineWait}),
                         dzt::CaseName());

// One side of a bounce through watched words: waits until its word is set
// (a token left by an earlier post only makes the wait go round again),
// then clears it. False when a wait ran out.
bool TakeWatched(RAXO_SEM_T *sem, void **word, uint32_t *asleep)
{
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) == nullptr) {
        if (RAXO_SemWaitWatched(sem, 60000, word, asleep) < 0) return false;
    }
    __atomic_store_n(word, static_cast<void *>(nullptr), __ATOMIC_RELAXED);
    return true;
}

// As SemIdleWaitSleeps for the watched wait: a bounce through two watched
// words teaches both semaphores that spinning pays, then one side waits
// half a second for a word set late. The late wait gives its spin up and
// sleeps: it uses a small part of the CPU time it lasts.
TEST(AdapterSem, IdleWatchedWaitSleepsAfterSpinningPaid)
{
    RAXO_SEM_T ping{}, pong{};
    ASSERT_EQ(RAXO_SemInit(&ping, 0, 0), 0);
    ASSERT_EQ(RAXO_SemInit(&pong, 0, 0), 0);
    void *pingWord = nullptr;
    void *pongWord = nullptr;
    uint32_t pingAsleep = 0;
    uint32_t pongAsleep = 0;
    int target = 0;
    const int rounds = kSlow ? 300 : 3000;
    constexpr uint32_t kIdleMs = 500;
    std::atomic<uint64_t> idleCpuNs{0};
    std::atomic<bool> idleTaken{false};
    std::atomic<bool> idling{false};
    const Watchdog dog(120, "the watched bounce and its idle wait");
    std::thread echo([&] {
        for (int i = 0; i < rounds; ++i) {
            EXPECT_TRUE(TakeWatched(&ping, &pingWord, &pingAsleep)) << "round " << i;
            (void)PostWatched(&pongWord, &target, &pongAsleep, &pong);
        }
        idling = true;
        const uint64_t cpu0 = ThreadCpuNs();
        idleTaken = TakeWatched(&ping, &pingWord, &pingAsleep);
        idleCpuNs = ThreadCpuNs() - cpu0;
    });
    for (int i = 0; i < rounds; ++i) {
        (void)PostWatched(&pingWord, &target, &pingAsleep, &ping);
        EXPECT_TRUE(TakeWatched(&pong, &pongWord, &pongAsleep)) << "round " << i;
    }
    while (!idling.load()) std::this_thread::yield();
    PauseMs(kIdleMs);
    (void)PostWatched(&pingWord, &target, &pingAsleep, &ping);
    echo.join();
    EXPECT_TRUE(idleTaken.load());
    EXPECT_LT(idleCpuNs.load(), kIdleMs * 1000000ULL / 10) << "the idle watched wait burnt CPU";
    EXPECT_EQ(RAXO_SemDestroy(&ping), 0);
    EXPECT_EQ(RAXO_SemDestroy(&pong), 0);
}

}  // namespace
