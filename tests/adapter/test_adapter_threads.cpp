// The adapter's threads (docs/adapter-contract.md, "Threads"): the handle is
// in the slot before the body runs, join gives the body's result, cancel
// stops a thread blocked in a sleep or a semaphore wait, and real-time
// policies start a thread whether or not the process may use them.
//
// Built twice: as test_adapter_threads against libneb_os_adapter.so, and as
// test_adapter_threads_signal_cancel with platform/adapter_threads.cpp
// compiled in under NEB_ADAPTER_CANCEL_BY_SIGNAL, the cancellation that
// Android (no pthread_cancel) uses.
#include "common/case_name.h"
#include "adapter_test_util.h"
#include "neb_os_adapter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

using namespace dzt;

namespace {

RAXO_PTHREAD_T Self()
{
    RAXO_PTHREAD_T h = 0;
    pthread_t t = pthread_self();
    std::memcpy(&h, &t, sizeof t);
    return h;
}

/* ------------------------------------------------ handle before body */

struct SlotCheck {
    RAXO_PTHREAD_T slot = 0;
    std::atomic<int> sawOwnHandle{-1};
};

void *ReadSlotBody(void *arg)
{
    SlotCheck *c = static_cast<SlotCheck *>(arg);
    c->sawOwnHandle.store(c->slot == Self() ? 1 : 0);
    return nullptr;
}

TEST(AdapterThreads, HandleIsInTheSlotBeforeTheBodyRuns)
{
    const int rounds = kSlow ? 20 : 200;
    for (int i = 0; i < rounds; ++i) {
        SlotCheck c;
        ASSERT_EQ(RAXO_PthreadCreate(&c.slot, nullptr, ReadSlotBody, &c), 0);
        ASSERT_NE(c.slot, 0U);
        ASSERT_EQ(RAXO_PthreadJoin(c.slot, nullptr), 0);
        ASSERT_EQ(c.sawOwnHandle.load(), 1) << "round " << i;
    }
}

void *PlusOne(void *arg) { return static_cast<char *>(arg) + 1; }

TEST(AdapterThreads, JoinReturnsTheBodysResult)
{
    static char base[4];
    RAXO_PTHREAD_T t = 0;
    ASSERT_EQ(RAXO_PthreadCreate(&t, nullptr, PlusOne, base), 0);
    void *result = nullptr;
    ASSERT_EQ(RAXO_PthreadJoin(t, &result), 0);
    EXPECT_EQ(result, base + 1);
}

TEST(AdapterThreads, BadArguments)
{
    RAXO_PTHREAD_T t = 12345;
    EXPECT_EQ(RAXO_PthreadCreate(&t, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(t, 12345U) << "the slot is not written on failure";
    EXPECT_EQ(RAXO_PthreadCreate(nullptr, nullptr, PlusOne, nullptr), -1);
    RAXO_PTHREAD_ATTR_T never{};  // not initialised
    EXPECT_EQ(RAXO_PthreadCreate(&t, &never, PlusOne, nullptr), -1);
    EXPECT_EQ(RAXO_PthreadAttrSetSchedpolicy(&never, RAXO_SCHED_FIFO), -1);
    RAXO_SCHED_PARAM_T p{1};
    EXPECT_EQ(RAXO_PthreadAttrSetSchedparam(&never, &p), -1);
    EXPECT_EQ(RAXO_PthreadAttrInit(nullptr), -1);
    RAXO_PTHREAD_ATTR_T a{};
    ASSERT_EQ(RAXO_PthreadAttrInit(&a), 0);
    EXPECT_EQ(RAXO_PthreadAttrSetSchedpolicy(&a, 3), -1);
    EXPECT_EQ(RAXO_PthreadAttrSetSchedpolicy(&a, -1), -1);
    EXPECT_EQ(RAXO_PthreadAttrSetSchedparam(&a, nullptr), -1);
    EXPECT_EQ(RAXO_PthreadJoin(0, nullptr), -1);
    EXPECT_EQ(RAXO_PthreadCancel(0), -1);
}

/* -------------------------------------------------------------- cancel */

struct Blocked {
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    RAXO_SEM_T sem{};
};

void *SleepLong(void *arg)
{
    Blocked *b = static_cast<Blocked *>(arg);
    b->started.store(true);
    RAXO_SleepMs(60000);
    b->returned.store(true);
    return nullptr;
}

void *WaitForever(void *arg)
{
    Blocked *b = static_cast<Blocked *>(arg);
    b->started.store(true);
    RAXO_SemWait(&b->sem);
    b->returned.store(true);
    return nullptr;
}

struct BlockedCase {
    const char *name;
    RAXO_THREAD_FUNC body;
};

// Test names and ctest listings show the row's name.
void PrintTo(const BlockedCase &c, std::ostream *os) { *os << c.name; }

class CancelBlocked : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(CancelBlocked, StopsTheThread)
{
    ADAPTER_SKIP_UNDER_TSAN();
    Blocked b;
    ASSERT_EQ(RAXO_SemInit(&b.sem, 0, 0), 0);
    RAXO_PTHREAD_T t = 0;
    ASSERT_EQ(RAXO_PthreadCreate(&t, nullptr, GetParam().body, &b), 0);
    while (!b.started.load()) PauseMs(1);
    PauseMs(30);  // let it block
    const uint64_t start = NowNs();
    ASSERT_EQ(RAXO_PthreadCancel(t), 0);
    void *result = nullptr;
    ASSERT_EQ(RAXO_PthreadJoin(t, &result), 0);
    EXPECT_LT(ElapsedMs(start), 10000U);
    EXPECT_EQ(result, RAXO_THREAD_CANCELED);
    EXPECT_FALSE(b.returned.load()) << "the body went on past the blocking call";
    EXPECT_EQ(RAXO_SemDestroy(&b.sem), 0);
}

INSTANTIATE_TEST_SUITE_P(Adapter, CancelBlocked,
                         ::testing::Values(BlockedCase{"inSleep", SleepLong}, BlockedCase{"inSemWait", WaitForever}),
                         dzt::CaseName());

void *Quick(void *) { return nullptr; }

TEST(AdapterThreads, CancelRightAfterCreateIsSafe)
{
    ADAPTER_SKIP_UNDER_TSAN();
    // The cancel can arrive while the new thread is still in the hand-over.
    const int rounds = kSlow ? 20 : 200;
    for (int i = 0; i < rounds; ++i) {
        Blocked b;
        ASSERT_EQ(RAXO_SemInit(&b.sem, 0, 0), 0);
        RAXO_PTHREAD_T t = 0;
        ASSERT_EQ(RAXO_PthreadCreate(&t, nullptr, i % 2 ? WaitForever : Quick, &b), 0);
        RAXO_PthreadCancel(t);
        void *result = nullptr;
        ASSERT_EQ(RAXO_PthreadJoin(t, &result), 0);
        EXPECT_EQ(RAXO_SemDestroy(&b.sem), 0);
    }
}

/* ------------------------------------------------------------ policies */

struct SchedSeen {
    std::atomic<int> policy{-1};
    std::atomic<int> priority{-1};
};

void *RecordSched(void *arg)
{
    SchedSeen *s = static_cast<SchedSeen *>(arg);
    int policy = -1;
    struct sched_param sp;
    std::memset(&sp, 0, sizeof sp);
    pthread_getschedparam(pthread_self(), &policy, &sp);
    s->priority.store(sp.sched_priority);
    s->policy.store(policy);
    return nullptr;
}

struct PolicyCase {
    const char *name;
    int32_t policy;    // RAXO_SCHED_*
    bool setPriority;  // call RAXO_PthreadAttrSetSchedparam
    int32_t priority;  // asked for
    int systemPolicy;  // what the thread has when real-time is allowed
};

// Test names and ctest listings show the row's name.
void PrintTo(const PolicyCase &c, std::ostream *os) { *os << c.name; }

class Policies : public ::testing::TestWithParam<PolicyCase> {};

// Creates a thread with the case's attributes; returns 0 when all went as
// the contract says, else a small failure number (usable as exit status).
int RunPolicyCase(const PolicyCase &c, bool expectDefault)
{
    RAXO_PTHREAD_ATTR_T a{};
    if (RAXO_PthreadAttrInit(&a) != 0) return 2;
    if (RAXO_PthreadAttrSetSchedpolicy(&a, c.policy) != 0) return 3;
    if (c.setPriority) {
        RAXO_SCHED_PARAM_T p{c.priority};
        if (RAXO_PthreadAttrSetSchedparam(&a, &p) != 0) return 4;
    }
    SchedSeen seen;
    RAXO_PTHREAD_T t = 0;
    if (RAXO_PthreadCreate(&t, &a, RecordSched, &seen) != 0) return 5;
    if (RAXO_PthreadJoin(t, nullptr) != 0) return 6;
    if (seen.policy.load() == c.systemPolicy) {
        if (expectDefault && c.systemPolicy != SCHED_OTHER) return 7;
        if (c.systemPolicy != SCHED_OTHER) {
            int lo = sched_get_priority_min(c.systemPolicy), hi = sched_get_priority_max(c.systemPolicy);
            int want = c.setPriority ? c.priority : lo;
            want = want < lo ? lo : (want > hi ? hi : want);
            if (seen.priority.load() != want) return 8;  // clamped into the policy's range
        }
        return 0;
    }
    return seen.policy.load() == SCHED_OTHER ? 0 : 9;  // refused: default scheduling
}

TEST_P(Policies, CreationSucceeds) { EXPECT_EQ(RunPolicyCase(GetParam(), false), 0); }

TEST_P(Policies, CreationSucceedsWithoutPrivilege)
{
    // A child that cannot use real-time scheduling: no RLIMIT_RTPRIO and,
    // when running as root, an unprivileged user.
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        struct rlimit rl = {0, 0};
        setrlimit(RLIMIT_RTPRIO, &rl);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
        _exit(RunPolicyCase(GetParam(), true));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Adapter, Policies,
                         ::testing::Values(PolicyCase{"fifoInRange", RAXO_SCHED_FIFO, true, 10, SCHED_FIFO},
                                           PolicyCase{"fifoBelowMin", RAXO_SCHED_FIFO, true, -5, SCHED_FIFO},
                                           PolicyCase{"fifoAboveMax", RAXO_SCHED_FIFO, true, INT32_MAX, SCHED_FIFO},
                                           PolicyCase{"fifoNoPriority", RAXO_SCHED_FIFO, false, 0, SCHED_FIFO},
                                           PolicyCase{"roundRobin", RAXO_SCHED_RR, true, 5, SCHED_RR},
                                           PolicyCase{"defaultPolicy", RAXO_SCHED_DEFAULT, true, 50, SCHED_OTHER}),
                         dzt::CaseName());

}  // namespace
