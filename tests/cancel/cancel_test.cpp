// Deleting a self task wherever it is: blocked in a send on a full ring,
// writing its trace lines to a stdout that does not drain, waiting in a
// queue read or write, waiting in a timer stop for a running callback,
// waiting for the registry's exclusive side, inside a host's trace sink
// that waits, in a sink swap, at the watchdog setting's lock. After
// each, the rest of the process must work on (another thread's kor_printf,
// a timer, the queue's deletion, shut-down) and nothing may be left behind.
// Then the thread's own resources: thousands of deletions must not pile up
// stacks, and a stress of deletions at random moments.
//
// Built twice: on the adapter's pthread_cancel, and on the signal-based
// cancellation Android uses (the whole adapter compiled into the test with
// NEB_ADAPTER_CANCEL_BY_SIGNAL).
#include <fcntl.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "common/flavour.h"
#include "framework/fw_helpers.h"
#include "queue_internal.h"

namespace {

using namespace dzt;
using std::chrono::milliseconds;

constexpr bool kSlow = dzt::kSlowTarget;
constexpr milliseconds kLimit{kSlow ? 60000 : 10000};

constexpr uint32_t kSlots = DOZUDOVUR_RING_SLOTS;

// Runs fn on a thread of its own. A call that has not returned within the
// limit ends the test program at once with a message naming it: a hang
// fails in seconds, not at the ctest time-out.
template <typename F> void MustReturn(const char *what, F fn, milliseconds limit = kLimit)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([done, fn] {
        fn();
        done->store(true);
    });
    if (!WaitFor([&] { return done->load(); }, limit)) {
        std::fprintf(stderr, "FATAL: %s did not return within %lld ms\n", what, static_cast<long long>(limit.count()));
        std::_Exit(1);
    }
    t.join();
}

// A figure of /proc/self/status ("Threads").
long StatusField(const char *name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

long ThreadCount() { return StatusField("Threads"); }

// The process's mappings: how many, and their kB in all. (From the map
// rather than /proc/self/status, which under qemu-user describes the
// emulator, not the program it runs.)
struct Mappings {
    long count = 0;
    long kb = 0;
};

Mappings ReadMappings()
{
    std::ifstream in("/proc/self/maps");
    std::string line;
    Mappings m;
    while (std::getline(in, line)) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2) m.kb += static_cast<long>((hi - lo) / 1024);
        ++m.count;
    }
    return m;
}

// Waits until the process has no more than `threads` threads: the deleted
// task has really ended (it cannot tell us itself).
void ExpectThreadsBackTo(long threads, const char *what)
{
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threads; }, kLimit))
        << what << ": the deleted task's thread did not end (" << ThreadCount() << " threads, " << threads
        << " expected)";
}

/* ---- the tasks, and what they tell the test ---- */

std::atomic<uint32_t> g_progress{0};  // a task's steps so far
std::atomic<uint32_t> g_inCall{0};    // 1 while a task is inside the call under test
std::atomic<uint32_t> g_result{0};    // what that call returned, once it did (plus 1)
std::atomic<uint32_t> g_delivered{0};
std::atomic<bool> g_slowReceiver{false};
Latch *g_gate = nullptr;  // PID 0's message function waits on it
uint32_t g_queue = 0;
RelTimerGrp *g_group = nullptr;

uint32_t SendUntilBlocked(uint32_t, uint32_t, uint32_t, uint32_t)
{
    for (;;) {
        g_progress.fetch_add(1);
        (void)KOR_SendMsg(1, NewMsg(1, 0));
    }
}

uint32_t SendAndPause(uint32_t, uint32_t, uint32_t, uint32_t)
{
    for (;;) {
        (void)KOR_SendMsg(1, NewMsg(1, 1));
        g_progress.fetch_add(1);
        (void)KOR_TaskDelay(1);
    }
}

uint32_t ReadForever(uint32_t, uint32_t, uint32_t, uint32_t)
{
    char buf[16];
    g_inCall = 1;
    g_result = KOR_QueueRead(g_queue, 0, buf, sizeof buf) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

uint32_t ReadWithTimeOut(uint32_t, uint32_t, uint32_t, uint32_t)
{
    char buf[16];
    g_inCall = 1;
    g_result = KOR_QueueRead(g_queue, 60000, buf, sizeof buf) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

uint32_t WriteForever(uint32_t, uint32_t, uint32_t, uint32_t)
{
    g_inCall = 1;
    g_result = KOR_QueueWrite(g_queue, "second", 6, 0) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

uint32_t WriteWithTimeOut(uint32_t, uint32_t, uint32_t, uint32_t)
{
    g_inCall = 1;
    g_result = KOR_QueueWrite(g_queue, "second", 6, 60000) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

uint32_t GetMsgForever(uint32_t, uint32_t, uint32_t, uint32_t)
{
    char buf[16];
    QueueRecord *q = TALVO_ADAPT_OpenQueSameID(g_queue);
    g_inCall = 1;
    g_result = TALVO_ADAPT_GetMsg(q, 0, buf, sizeof buf, &q->stMsgSem) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

uint32_t AddBlockMsgWithTimeOut(uint32_t, uint32_t, uint32_t, uint32_t)
{
    QueueRecord *q = TALVO_ADAPT_OpenQueSameID(g_queue);
    g_inCall = 1;
    g_result = TALVO_ADAPT_AddBlockMsg(q, "second", 6, 60000) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

uint32_t StopMember(uint32_t, uint32_t, uint32_t, uint32_t)
{
    g_inCall = 1;
    g_result = KOR_StopRelTimerofGrp(g_group, 0) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

uint32_t FreeGroup(uint32_t, uint32_t, uint32_t, uint32_t)
{
    g_inCall = 1;
    g_result = KOR_FreeRelTimerGrp(g_group) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

uint32_t SleepLong(uint32_t, uint32_t, uint32_t, uint32_t)
{
    for (;;) (void)KOR_TaskDelay(60000);
}

Latch *g_callbackGate = nullptr;
std::atomic<uint32_t> g_callbackRunning{0};

void BlockingCallback(uint32_t, uint32_t)
{
    g_callbackRunning = 1;
    if (g_callbackGate != nullptr) (void)g_callbackGate->Wait(kLimit);
}

/* ---- the fixture ---- */

// Test suites are named after the cancel path they run on.
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
#define ON_THIS_PATH(name) name##BySignal
#else
#define ON_THIS_PATH(name) name##ByPthreadCancel
#endif
// (INSTANTIATE_TEST_SUITE_P pastes its arguments unexpanded.)
#define INSTANTIATE_ON_THIS_PATH(prefix, suite, ...) INSTANTIATE_TEST_SUITE_P(prefix, suite, __VA_ARGS__)

// Two FIDs: PID 0 on FID 0 (its message function may wait on g_gate),
// PID 1 on FID 1. Tasks run on FID 1.
class DeletedTask : public FrameworkTest {
protected:
    void SetUp() override
    {
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
        if (dzt::kTsan) GTEST_SKIP() << "ThreadSanitizer does not model the signal that marks a cancelled thread";
#endif
        FrameworkTest::SetUp();
        g_progress = 0;
        g_inCall = 0;
        g_result = 0;
        g_delivered = 0;
        g_slowReceiver = false;
        g_queue = 0;
        g_group = nullptr;
        threads_ = ThreadCount();
        RegisterAllFromFid0(2);
        g_msg = [](uint32_t pid, MsgBlock *) {
            if (pid != 0) return;
            if (g_gate != nullptr) (void)g_gate->Wait(kLimit);
            // Now and then a slow message, so that stressed senders meet a full ring.
            if (g_delivered.fetch_add(1) % 64 == 63 && g_slowReceiver.load()) (void)RAXO_SleepMs(2);
        };
        HookedHost host({0, 1}, 2);
        ASSERT_EQ(host.Start(), 0u);
        withLoops_ = ThreadCount();
    }
    void TearDown() override
    {
        if (IsSkipped()) return;
        if (g_gate != nullptr) g_gate->Open();
        MustReturn("ORVANE_TalvoAdaptDeInit", [] { (void)ORVANE_TalvoAdaptDeInit(); });
        g_gate = nullptr;
        ExpectThreadsBackTo(threads_, "after shut-down");
        EXPECT_TRUE(WaitFor([this] { return LiveBlocks() == base_; }, kLimit));
        FrameworkTest::TearDown();
    }
    // Starts entry as a task of FID 1; its task number.
    uint8_t Start(SelfTaskEntry entry)
    {
        const uint32_t n = KOR_RegisterAndCreateSelfTask(1, entry, 0);
        EXPECT_GE(n, 1u);
        EXPECT_LE(n, 10u);
        return static_cast<uint8_t>(n);
    }
    void Delete(uint8_t task)
    {
        MustReturn("KOR_DeleteSelfTask", [task] { EXPECT_EQ(KOR_DeleteSelfTask(1, task), 0u); });
    }
    // g_group, its member 0 started and its callback now running, held on
    // callbackGate until the test opens it.
    void StartGroupWithBlockedCallback(Latch &callbackGate)
    {
        g_callbackGate = &callbackGate;
        g_callbackRunning = 0;
        ASSERT_EQ(KOR_InitReltimerGrp(&g_group, 1, 2, BlockingCallback), 0u);
        ASSERT_EQ(KOR_StartRelTimerofGrp(g_group, 0, 1, 5, 0), 0u);
        ASSERT_TRUE(WaitFor([] { return g_callbackRunning.load() == 1; }, kLimit));
    }
    // Starts entry, deletes it as soon as it is inside its call, and waits
    // until its thread has ended (`others`: threads of the test's own).
    void DeleteOnceInsideItsCall(SelfTaskEntry entry, long others, const char *what)
    {
        g_inCall = 0;
        g_result = 0;
        const uint8_t task = Start(entry);
        ASSERT_TRUE(WaitFor([] { return g_inCall.load() == 1; }, kLimit));
        Delete(task);
        ExpectThreadsBackTo(withLoops_ + others, what);
    }
    // What must work once a task has been deleted, whatever it was doing.
    void EverythingElseStillWorks()
    {
        MustReturn("kor_printf on another thread", [] { EXPECT_GE(kor_printf("after the deletion\n"), 0); });
        MustReturn("a timer start and stop", [] {
            RelTimer *t = nullptr;
            EXPECT_EQ(KOR_StartRelTimer(&t, 1, 60000, 7, 0, 0), 0u);
            EXPECT_EQ(KOR_StopRelTimer(&t), 0u);
        });
        MustReturn("a send from another thread", [] { EXPECT_EQ(KOR_SendMsg(1, NewMsg(1, 1)), 0u); });
        if (g_queue != 0) {
            MustReturn("KOR_QueueDelete", [] { EXPECT_EQ(KOR_QueueDelete(g_queue), 0u); });
            g_queue = 0;
        }
        MustReturn("ORVANE_TalvoAdaptDeInit", [] { EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u); });
        EXPECT_TRUE(WaitFor([this] { return LiveBlocks() == base_; }, kLimit))
            << LiveBlocks() - base_ << " tracked blocks left behind";
    }
    Latch gate_;          // for g_gate
    long threads_ = 0;    // before start-up
    long withLoops_ = 0;  // with the loop threads, before any task
};

class ON_THIS_PATH(DeletedTask) : public DeletedTask {};

// Blocked in KOR_SendMsg on a full ring: its gate count and block are given
// back, the send does not go through after the deletion, shut-down returns.
TEST_F(ON_THIS_PATH(DeletedTask), BlockedInASendOnAFullRing)
{
    g_gate = &gate_;
    const uint8_t task = Start(SendUntilBlocked);
    // The first message stays in the message function and keeps its slot:
    // the ring takes kSlots messages, and the next send waits.
    ASSERT_TRUE(WaitFor([] { return g_progress.load() == kSlots + 1; }, kLimit));
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_EQ(g_progress.load(), kSlots + 1) << "the send did not block on the full ring";
    Delete(task);
    ExpectThreadsBackTo(withLoops_, "in a send");
    gate_.Open();
    EXPECT_TRUE(WaitFor([] { return g_delivered.load() == kSlots; }, kLimit));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(g_delivered.load(), kSlots) << "the deleted task's send went through";
    EverythingElseStillWorks();
}

// Writing its trace lines to a stdout nobody reads: the task holds the
// stdout lock inside printf when it is deleted, and must not end there.
TEST_F(ON_THIS_PATH(DeletedTask), WritingItsTraceLinesToAStdoutThatDoesNotDrain)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::fflush(stdout);
    const int savedStdout = dup(1);
    ASSERT_GE(savedStdout, 0);
    ASSERT_GE(dup2(pipeFds[1], 1), 0);
    const uint8_t task = Start(SendAndPause);
    // The pipe fills, and the task stops inside a printf.
    uint32_t last = ~0U;
    ASSERT_TRUE(WaitFor(
        [&] {
            const uint32_t now = g_progress.load();
            const bool still = now == last;
            last = now;
            std::this_thread::sleep_for(milliseconds(30));
            return still && now > 0;
        },
        kLimit))
        << "the task never stopped writing";
    Delete(task);
    std::this_thread::sleep_for(milliseconds(50));
    // Now let stdout drain: the task leaves printf and ends in its next pause.
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        char buf[4096];
        while (read(pipeFds[0], buf, sizeof buf) > 0) {}
        draining = false;
    });
    ExpectThreadsBackTo(withLoops_ + 1, "writing trace lines");  // (+ the drain)
    MustReturn("kor_printf on another thread while stdout drains", [] { (void)kor_printf("drained\n"); });
    std::fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);
    close(pipeFds[1]);
    drain.join();
    close(pipeFds[0]);
    EverythingElseStillWorks();
}

// Waiting in a queue read or write, or in a building block that waits on
// the queue's record: the look-up's reference and a writer's
// count of waiters for room are given back, so the queue's deletion frees
// its record.
struct QueueCase {
    const char *name;
    SelfTaskEntry entry;
    bool writer;
};

void PrintTo(const QueueCase &c, std::ostream *os) { *os << c.name; }

class ON_THIS_PATH(DeletedTaskInAQueue) : public DeletedTask, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(ON_THIS_PATH(DeletedTaskInAQueue), GivesBackItsReferenceAndWaiterCount)
{
    const QueueCase &c = GetParam();
    ASSERT_EQ(KOR_QueueCreate("cancel", 1, &g_queue, 0, 16), 0u);
    if (c.writer) {
        ASSERT_EQ(KOR_QueueWrite(g_queue, "first", 5, 0), 0u);  // full
    }
    QueueRecord *q = TALVO_ADAPT_OpenQueSameID(g_queue);
    ASSERT_NE(q, nullptr);
    const uint8_t task = Start(c.entry);
    ASSERT_TRUE(WaitFor([] { return g_inCall.load() == 1; }, kLimit));
    std::this_thread::sleep_for(milliseconds(50));  // into the wait
    ASSERT_EQ(g_result.load(), 0u) << "the call returned instead of waiting";
    if (c.writer) {
        EXPECT_EQ(__atomic_load_n(&dz::QueueStateOf(q)->ulRoomWaiters, __ATOMIC_RELAXED), 1u);
    }
    Delete(task);
    ExpectThreadsBackTo(withLoops_, c.name);
    EXPECT_EQ(g_result.load(), 0u) << "the call went on after the deletion";
    // Only the registry's own reference is left, and no writer counts as waiting.
    EXPECT_EQ(__atomic_load_n(&dz::QueueStateOf(q)->ulRefCount, __ATOMIC_RELAXED), 1u);
    EXPECT_EQ(__atomic_load_n(&dz::QueueStateOf(q)->ulRoomWaiters, __ATOMIC_RELAXED), 0u);
    // Still usable: a read gets what was there, a write goes in.
    char buf[16];
    if (c.writer) {
        EXPECT_EQ(KOR_QueueRead(g_queue, 0, buf, sizeof buf), 5u);
    } else {
        EXPECT_EQ(KOR_QueueWrite(g_queue, "x", 1, 0), 0u);
        EXPECT_EQ(KOR_QueueRead(g_queue, 0, buf, sizeof buf), 1u);
    }
    EverythingElseStillWorks();
}

INSTANTIATE_ON_THIS_PATH(Queue, ON_THIS_PATH(DeletedTaskInAQueue),
                         ::testing::Values(QueueCase{"readWithoutTimeOut", ReadForever, false},
                                           QueueCase{"readWithTimeOut", ReadWithTimeOut, false},
                                           QueueCase{"writeWithoutTimeOut", WriteForever, true},
                                           QueueCase{"writeWithTimeOut", WriteWithTimeOut, true},
                                           QueueCase{"getMsgWithoutTimeOut", GetMsgForever, false},
                                           QueueCase{"addBlockMsgWithTimeOut", AddBlockMsgWithTimeOut, true}),
                         dzt::CaseName());

// Waiting in a timer operation for a group callback that runs on the timer
// thread: the adapter's wait there is no cancellation point, so the call
// completes once the callback returns, and the task ends at its next pause.
struct TimerCase {
    const char *name;
    SelfTaskEntry entry;
    bool freesGroup;
};

void PrintTo(const TimerCase &c, std::ostream *os) { *os << c.name; }

class ON_THIS_PATH(DeletedTaskInATimerWait) : public DeletedTask, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(ON_THIS_PATH(DeletedTaskInATimerWait), CompletesTheCallAndLeavesTheTimersWorking)
{
    const TimerCase &c = GetParam();
    Latch callbackGate;
    ASSERT_NO_FATAL_FAILURE(StartGroupWithBlockedCallback(callbackGate));
    const uint8_t task = Start(c.entry);
    ASSERT_TRUE(WaitFor([] { return g_inCall.load() == 1; }, kLimit));
    std::this_thread::sleep_for(milliseconds(50));  // into the adapter's wait
    ASSERT_EQ(g_result.load(), 0u) << "the call did not wait for the running callback";
    Delete(task);
    std::this_thread::sleep_for(milliseconds(50));
    callbackGate.Open();
    EXPECT_TRUE(WaitFor([] { return g_result.load() != 0; }, kLimit)) << c.name << " never returned";
    EXPECT_EQ(g_result.load(), 1u) << c.name << " failed";
    ExpectThreadsBackTo(withLoops_, c.name);
    MustReturn("another group's start and stop", [] {
        RelTimerGrp *other = nullptr;
        EXPECT_EQ(KOR_InitReltimerGrp(&other, 1, 1, BlockingCallback), 0u);
        EXPECT_EQ(KOR_StartRelTimerofGrp(other, 0, 60000, 1, 0), 0u);
        EXPECT_EQ(KOR_StopRelTimerofGrp(other, 0), 0u);
        EXPECT_EQ(KOR_FreeRelTimerGrp(other), 0u);
    });
    if (!c.freesGroup) MustReturn("KOR_FreeRelTimerGrp", [] { EXPECT_EQ(KOR_FreeRelTimerGrp(g_group), 0u); });
    g_group = nullptr;
    g_callbackGate = nullptr;
    EverythingElseStillWorks();
}

INSTANTIATE_ON_THIS_PATH(Timer, ON_THIS_PATH(DeletedTaskInATimerWait),
                         ::testing::Values(TimerCase{"stopOfAMember", StopMember, false},
                                           TimerCase{"releaseOfTheGroup", FreeGroup, true}),
                         dzt::CaseName());

// A release that meets a stop in flight on one of its members waits on a
// semaphore until the stop settles; it holds the timer gate all the while.
// Deleted there, the task must leave the gate and the group as it found
// them: shut-down and the next start-up return, and the group can be
// released afterwards with nothing left behind.
TEST_F(ON_THIS_PATH(DeletedTask), InAReleaseWaitingForAStopInFlight)
{
    Latch callbackGate;
    ASSERT_NO_FATAL_FAILURE(StartGroupWithBlockedCallback(callbackGate));
    std::atomic<uint32_t> stopped{0};
    std::thread stopper([&stopped] { stopped = KOR_StopRelTimerofGrp(g_group, 0) + 1U; });
    std::this_thread::sleep_for(milliseconds(50));  // the stop waits for the running callback
    ASSERT_EQ(stopped.load(), 0u) << "the stop did not wait for the running callback";
    const uint8_t task = Start(FreeGroup);
    ASSERT_TRUE(WaitFor([] { return g_inCall.load() == 1; }, kLimit));
    std::this_thread::sleep_for(milliseconds(50));  // into the release's wait
    ASSERT_EQ(g_result.load(), 0u) << "the release did not wait for the stop in flight";
    Delete(task);
    ExpectThreadsBackTo(withLoops_ + 1, "the releasing task");  // the stopper still runs
    callbackGate.Open();
    stopper.join();
    EXPECT_EQ(stopped.load(), 1u);
    EXPECT_EQ(g_result.load(), 0u) << "the release went on after the deletion";
    g_callbackGate = nullptr;
    MustReturn("ORVANE_TalvoAdaptDeInit", [] { EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u); });
    MustReturn("the next start-up", [] {
        HookedHost host({0, 1}, 2);
        EXPECT_EQ(host.Start(), 0u);
    });
    MustReturn("KOR_FreeRelTimerGrp", [] { EXPECT_EQ(KOR_FreeRelTimerGrp(g_group), 0u); });
    g_group = nullptr;
    EverythingElseStillWorks();
}

/* ---- deleted in the registry's exclusive wait ---- */

// Queue A (g_queue) and a thread that writes a large message to it and
// reads it back, again and again: most of the time it holds the registry's
// shared side, copying the message in.
class LargeWriter {
public:
    LargeWriter() : message_((kSlow || dzt::kTsan) ? (16U << 20) : (128U << 20), 'x')
    {
        const uint32_t big = static_cast<uint32_t>(message_.size());
        EXPECT_EQ(KOR_QueueCreate("a", 1, &g_queue, 0, big), 0u);
        thread_ = std::thread([this, big] {
            char buf[16];
            while (!stop_.load()) {
                (void)KOR_QueueWrite(g_queue, message_.data(), big, 0);
                (void)KOR_QueueRead(g_queue, 0, buf, sizeof buf);
            }
        });
    }
    ~LargeWriter() { Stop(); }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::vector<char> message_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

uint32_t g_queueB = 0;

uint32_t DeleteQueueB(uint32_t, uint32_t, uint32_t, uint32_t)
{
    g_inCall = 1;
    g_result = KOR_QueueDelete(g_queueB) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

// A deletion of queue B waits for the registry's exclusive side while
// another thread's write of a large message to queue A holds the shared
// side (it copies the message there). Deleted in that wait, the task gives
// back the gate and the reference its look-up took: B keeps only the
// registry's reference, and its deletion by the test frees it. The task is
// deleted as soon as it is seen inside its call; a round where the
// deletion got through first is tried again.
TEST_F(ON_THIS_PATH(DeletedTask), InTheRegistrysExclusiveWait)
{
    LargeWriter writer;
    bool caught = false;
    for (int round = 0; round < 30 && !caught; ++round) {
        ASSERT_EQ(KOR_QueueCreate("b", 1, &g_queueB, 0, 16), 0u);
        QueueRecord *b = TALVO_ADAPT_OpenQueSameID(g_queueB);
        ASSERT_NE(b, nullptr);
        ASSERT_NO_FATAL_FAILURE(DeleteOnceInsideItsCall(DeleteQueueB, 1, "in the exclusive wait"));  // (+ the writer)
        caught = g_result.load() == 0;
        if (caught) {
            EXPECT_EQ(__atomic_load_n(&dz::QueueStateOf(b)->ulRefCount, __ATOMIC_RELAXED), 1u)
                << "the deleted task kept its look-up's reference";
            MustReturn("KOR_QueueDelete of B", [] { EXPECT_EQ(KOR_QueueDelete(g_queueB), 0u); });
        }
    }
    writer.Stop();
    EXPECT_TRUE(caught) << "the deletion never waited for the shared side";
    EverythingElseStillWorks();
}

uint32_t CountQueueA(uint32_t, uint32_t, uint32_t, uint32_t)
{
    g_inCall = 1;
    g_result = KOR_QueueGetMsgNum(g_queue) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

// A look-up waits on the registry's shared side while a host thread's
// deletion holds the exclusive side (itself waiting for a large write's
// copy): that wait is a lock wait, which ends no task, so the look-up
// completes and gives its reference back, and the task ends at its pause.
TEST_F(ON_THIS_PATH(DeletedTask), AtTheRegistrysSharedSide)
{
    LargeWriter writer;
    QueueRecord *a = TALVO_ADAPT_OpenQueSameID(g_queue);
    ASSERT_NE(a, nullptr);
    std::atomic<bool> stop{false};
    std::thread deleter([&] {
        while (!stop.load()) {
            uint32_t id = 0;
            if (KOR_QueueCreate("b", 1, &id, 0, 16) == 0) (void)KOR_QueueDelete(id);
        }
    });
    for (int round = 0; round < 10; ++round) {
        // (+ the writer and the deleter)
        ASSERT_NO_FATAL_FAILURE(DeleteOnceInsideItsCall(CountQueueA, 2, "at the shared side"));
        EXPECT_NE(g_result.load(), 0u) << "the look-up did not complete";
    }
    stop = true;
    deleter.join();
    writer.Stop();
    EXPECT_EQ(__atomic_load_n(&dz::QueueStateOf(a)->ulRefCount, __ATOMIC_RELAXED), 1u)
        << "a look-up's reference was left behind";
    EverythingElseStillWorks();
}

/* ---- deleted while a host's trace sink waits in the adapter ---- */

thread_local bool t_sinkWaits = false;  // set on the thread whose sink calls wait
std::atomic<uint32_t> g_inSink{0};

void WaitingSink(const char *, uint32_t, void *)
{
    if (!t_sinkWaits) return;
    g_inSink = 1;
    (void)KOR_TaskDelay(60000);
}

uint32_t SendThatGoesThrough(uint32_t, uint32_t, uint32_t, uint32_t)
{
    t_sinkWaits = true;
    g_result = KOR_SendMsg(1, NewMsg(1, 1)) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

uint32_t SendOfNoBlock(uint32_t, uint32_t, uint32_t, uint32_t)
{
    t_sinkWaits = true;
    g_result = KOR_SendMsg(1, nullptr) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

uint32_t SendToAnUnknownPid(uint32_t, uint32_t, uint32_t, uint32_t)
{
    t_sinkWaits = true;
    g_result = KOR_SendMsg(1, NewMsg(1, 99)) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

struct SinkCase {
    const char *name;
    SelfTaskEntry entry;
};

void PrintTo(const SinkCase &c, std::ostream *os) { *os << c.name; }

class ON_THIS_PATH(DeletedTaskInItsSink) : public DeletedTask, public ::testing::WithParamInterface<SinkCase> {};

// The send's block, its place in the send gate and its sink call are given
// back: the sink can be changed (no call of it counts as in flight any
// more), shut-down returns, nothing is left behind.
TEST_P(ON_THIS_PATH(DeletedTaskInItsSink), GivesBackTheSendAndTheSinkCall)
{
    g_inSink = 0;
    ASSERT_EQ(KOR_SetTraceSink(WaitingSink, nullptr), 0u);
    const uint8_t task = Start(GetParam().entry);
    ASSERT_TRUE(WaitFor([] { return g_inSink.load() == 1; }, kLimit));
    std::this_thread::sleep_for(milliseconds(20));  // into the sink's sleep
    Delete(task);
    ExpectThreadsBackTo(withLoops_, GetParam().name);
    EXPECT_EQ(g_result.load(), 0u) << "the send went on after the deletion";
    MustReturn("KOR_SetTraceSink", [] { EXPECT_EQ(KOR_SetTraceSink(nullptr, nullptr), 0u); });
    EverythingElseStillWorks();
}

INSTANTIATE_ON_THIS_PATH(Sink, ON_THIS_PATH(DeletedTaskInItsSink),
                         ::testing::Values(SinkCase{"aSendThatGoesThrough", SendThatGoesThrough},
                                           SinkCase{"aSendOfNoBlock", SendOfNoBlock},
                                           SinkCase{"aSendToAnUnknownPid", SendToAnUnknownPid}),
                         dzt::CaseName());

/* ---- deleted while its sink swap waits for the old sink's call ---- */

Latch *g_sinkLatch = nullptr;
std::atomic<uint32_t> g_heldInSink{0};

void HeldSink(const char *, uint32_t, void *)
{
    if (!t_sinkWaits) return;
    g_heldInSink = 1;
    (void)g_sinkLatch->Wait(kLimit);
}

uint32_t SwapTheSink(uint32_t, uint32_t, uint32_t, uint32_t)
{
    g_inCall = 1;
    g_result = KOR_SetTraceSink(nullptr, nullptr) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

// The swap's wait is a semaphore wait: deleted there, the task gives back
// the setters' lock, so the next swap returns once the old call has.
TEST_F(ON_THIS_PATH(DeletedTask), InASinkSwapWaitingForTheOldSinksCall)
{
    Latch latch;
    g_sinkLatch = &latch;
    g_heldInSink = 0;
    ASSERT_EQ(KOR_SetTraceSink(HeldSink, nullptr), 0u);
    std::thread sender([] {
        t_sinkWaits = true;
        EXPECT_EQ(KOR_SendMsg(1, NewMsg(1, 1)), 0u);
    });
    ASSERT_TRUE(WaitFor([] { return g_heldInSink.load() == 1; }, kLimit));
    const uint8_t task = Start(SwapTheSink);
    ASSERT_TRUE(WaitFor([] { return g_inCall.load() == 1; }, kLimit));
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_EQ(g_result.load(), 0u) << "the swap did not wait for the old sink's call";
    Delete(task);
    ExpectThreadsBackTo(withLoops_ + 1, "in the sink swap");  // (+ the sender)
    latch.Open();
    sender.join();
    EXPECT_EQ(g_result.load(), 0u) << "the swap went on after the deletion";
    MustReturn("the next KOR_SetTraceSink", [] { EXPECT_EQ(KOR_SetTraceSink(nullptr, nullptr), 0u); });
    g_sinkLatch = nullptr;
    EverythingElseStillWorks();
}

/* ---- deleted at the watchdog setting's lock ---- */

Latch *g_reportLatch = nullptr;
std::atomic<uint32_t> g_reports{0};
std::atomic<uint32_t> g_secondInCall{0};
std::atomic<uint32_t> g_secondResult{0};

void HeldReport(uint32_t, uint32_t, uint32_t, uint32_t, void *)
{
    g_reports.fetch_add(1);
    if (g_reportLatch != nullptr) (void)g_reportLatch->Wait(kLimit);
}

uint32_t TurnTheWatchdogOff(uint32_t, uint32_t, uint32_t, uint32_t)
{
    g_inCall = 1;
    g_result = KOR_SetWatchdog(0, nullptr, nullptr) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

uint32_t TurnTheWatchdogOffToo(uint32_t, uint32_t, uint32_t, uint32_t)
{
    g_secondInCall = 1;
    g_secondResult = KOR_SetWatchdog(0, nullptr, nullptr) + 1U;
    for (;;) (void)KOR_TaskDelay(60000);
}

// One task holds the setting's lock while it joins the old watchdog thread
// (whose report is held), another waits for that lock. Neither wait ends a
// task: both calls complete once the report returns, the tasks end at their
// next pause, and the setting works on.
TEST_F(ON_THIS_PATH(DeletedTask), HoldingOrWaitingForTheWatchdogSettingsLock)
{
    Latch reportLatch;
    g_reportLatch = &reportLatch;
    g_reports = 0;
    g_secondInCall = 0;
    g_secondResult = 0;
    g_gate = &gate_;  // PID 0's message function stays busy: the watchdog reports it
    ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0)), 0u);
    ASSERT_EQ(KOR_SetWatchdog(20, HeldReport, nullptr), 0u);
    ASSERT_TRUE(WaitFor([] { return g_reports.load() > 0; }, kLimit));
    const uint8_t holder = Start(TurnTheWatchdogOff);
    ASSERT_TRUE(WaitFor([] { return g_inCall.load() == 1; }, kLimit));
    const uint8_t waiter = Start(TurnTheWatchdogOffToo);
    ASSERT_TRUE(WaitFor([] { return g_secondInCall.load() == 1; }, kLimit));
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_EQ(g_result.load(), 0u) << "the setting did not wait for the report";
    ASSERT_EQ(g_secondResult.load(), 0u) << "the second setting did not wait for the lock";
    Delete(holder);
    Delete(waiter);
    reportLatch.Open();
    EXPECT_TRUE(WaitFor([] { return g_result.load() != 0 && g_secondResult.load() != 0; }, kLimit));
    EXPECT_EQ(g_result.load(), 1u);
    EXPECT_EQ(g_secondResult.load(), 1u);
    ExpectThreadsBackTo(withLoops_, "at the watchdog's lock");
    gate_.Open();
    MustReturn("KOR_SetWatchdog on and off", [] {
        EXPECT_EQ(KOR_SetWatchdog(1000, HeldReport, nullptr), 0u);
        EXPECT_EQ(KOR_SetWatchdog(0, nullptr, nullptr), 0u);
    });
    g_reportLatch = nullptr;
    EverythingElseStillWorks();
}

// Every deletion frees the thread's stack and descriptor: thousands of
// create/delete cycles leave the address space and the mapping count where
// they were (bounds generous: the C library keeps a few stacks for reuse).
TEST_F(ON_THIS_PATH(DeletedTask), CreateDeleteCyclesDoNotPileUpThreads)
{
    const int cycles = kSlow ? 1000 : 10000;
#if defined(M_ARENA_MAX)
    // glibc gives a thread that allocates or frees an arena of its own (up to
    // eight per core, 64 MiB of address space each, reused by later threads,
    // never returned): that reservation is the allocator's, whatever the
    // threads do. With one arena the figures are the threads' own.
    mallopt(M_ARENA_MAX, 1);
#endif
    auto cycle = [this] { Delete(Start(SleepLong)); };
    for (int i = 0; i < 20; ++i) cycle();  // the C library's caches settle
    ExpectThreadsBackTo(withLoops_, "warm-up");
    const Mappings before = ReadMappings();
    for (int i = 0; i < cycles; ++i) {
        ASSERT_EQ(KOR_RegisterAndCreateSelfTask(1, SleepLong, 0), 1u) << "cycle " << i;
        ASSERT_EQ(KOR_DeleteSelfTask(1, 1), 0u);
        // Keep the deleted threads that have not ended yet to a few hundred.
        if (i % 256 == 255) ExpectThreadsBackTo(withLoops_ + 256, "cycles");
    }
    ExpectThreadsBackTo(withLoops_, "after the cycles");
    const Mappings after = ReadMappings();
    const long vmGrowthKb = after.kb - before.kb;
    const long mapsGrowth = after.count - before.count;
    EXPECT_LT(vmGrowthKb, 64L * 1024) << cycles << " cycles grew the address space by " << vmGrowthKb << " kB";
    EXPECT_LT(mapsGrowth, 100) << cycles << " cycles added " << mapsGrowth << " mappings";
    RecordProperty("vm_growth_kb", std::to_string(vmGrowthKb));
    RecordProperty("mapping_growth", std::to_string(mapsGrowth));
#if defined(M_ARENA_MAX)
    mallopt(M_ARENA_MAX, 0);  // the default again
#endif
}

/* ---- stress: deletions at random moments ---- */

std::atomic<uint32_t> g_seed{1};

std::minstd_rand &TaskRandom()
{
    thread_local std::minstd_rand r(g_seed.fetch_add(1));
    return r;
}

uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(TaskRandom()() % n); }

uint32_t StressSender(uint32_t, uint32_t, uint32_t, uint32_t)
{
    for (;;) {
        for (uint32_t i = Pick(8) + 1; i > 0; --i) (void)KOR_SendMsg(1, NewMsg(1, 0));
        (void)KOR_TaskDelay(1);
    }
}

uint32_t StressReader(uint32_t, uint32_t, uint32_t, uint32_t)
{
    char buf[16];
    for (;;) {
        (void)KOR_QueueRead(g_queue, Pick(2) * 5U, buf, sizeof buf);
        (void)KOR_TaskDelay(Pick(2));  // (tasks may run real-time: never spin)
    }
}

uint32_t StressWriter(uint32_t, uint32_t, uint32_t, uint32_t)
{
    for (;;) {
        (void)KOR_QueueWrite(g_queue, "stress", 6, Pick(2) * 5U);
        (void)KOR_TaskDelay(Pick(2));
    }
}

uint32_t StressSleeper(uint32_t, uint32_t, uint32_t, uint32_t)
{
    for (;;) (void)KOR_TaskDelay(Pick(3));
}

uint32_t StressStopper(uint32_t, uint32_t, uint32_t, uint32_t)
{
    for (;;) {
        const uint32_t m = Pick(8);
        (void)KOR_StartRelTimerofGrp(g_group, m, Pick(3) + 1U, 9, static_cast<uint8_t>(Pick(2)));
        (void)KOR_TaskDelay(Pick(3));
        (void)KOR_StopRelTimerofGrp(g_group, m);
    }
}

std::atomic<uint32_t> g_stressCallbacks{0};

void StressCallback(uint32_t, uint32_t)
{
    // Now and then a slow one, so that stops wait for it.
    if (g_stressCallbacks.fetch_add(1) % 16 == 0) (void)RAXO_SleepMs(1);
}

TEST_F(ON_THIS_PATH(DeletedTask), StressOfDeletionsAtRandomMoments)
{
    const uint32_t deletions = kSlow ? 300 : 2000;
    const SelfTaskEntry kinds[] = {StressSender, StressReader, StressWriter, StressSleeper, StressStopper};
    g_slowReceiver = true;
    ASSERT_EQ(KOR_QueueCreate("stress", 4, &g_queue, 0, 16), 0u);
    ASSERT_EQ(KOR_InitReltimerGrp(&g_group, 1, 8, StressCallback), 0u);
    // The senders' trace lines go nowhere.
    std::fflush(stdout);
    const int savedStdout = dup(1);
    const int devNull = open("/dev/null", O_WRONLY);
    ASSERT_GE(devNull, 0);
    ASSERT_GE(dup2(devNull, 1), 0);
    std::minstd_rand r(12345);
    std::vector<uint8_t> live;
    uint32_t done = 0;
    while (done < deletions) {
        if (live.size() < DOZUDOVUR_SELF_TASKS && (live.empty() || r() % 2 == 0)) {
            const uint32_t n = KOR_RegisterAndCreateSelfTask(1, kinds[r() % 5], 0);
            ASSERT_LE(n, DOZUDOVUR_SELF_TASKS) << "creation failed: " << n;
            // The lowest free slot: the task number is that slot plus 1.
            uint8_t no = 1;
            while (std::find(live.begin(), live.end(), no) != live.end()) ++no;
            live.push_back(no);
        } else {
            const size_t k = r() % live.size();
            Delete(live[k]);
            live.erase(live.begin() + static_cast<long>(k));
            ++done;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(r() % 1000));
    }
    for (uint8_t no : live) Delete(no);
    ExpectThreadsBackTo(withLoops_, "after the stress");
    std::fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);
    close(devNull);
    QueueRecord *q = TALVO_ADAPT_OpenQueSameID(g_queue);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(__atomic_load_n(&dz::QueueStateOf(q)->ulRefCount, __ATOMIC_RELAXED), 1u)
        << "references left by deleted tasks";
    EXPECT_EQ(__atomic_load_n(&dz::QueueStateOf(q)->ulRoomWaiters, __ATOMIC_RELAXED), 0u)
        << "writers counted as waiting";
    MustReturn("KOR_FreeRelTimerGrp", [] { EXPECT_EQ(KOR_FreeRelTimerGrp(g_group), 0u); });
    g_group = nullptr;
    EverythingElseStillWorks();
}

}  // namespace
