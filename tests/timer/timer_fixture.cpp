/*
 * Gives the timer tests a running framework whose message functions note down what they receive.
 * SetUp empties the process-wide inbox and hook, brings up the host fixture, then calls Configure,
 * which by default has FidInit register a message function for each PID. A message goes through
 * RecordMsg to Record, which pushes a copy into the inbox and then runs the hook, while the test
 * waits on the inbox or polls with WaitFor. Inbox and hook each have their own mutex, since
 * message functions and tests run on different threads.
 */
#include "timer_fixture.h"

#include "common/host.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace dzt {

uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool WaitFor(const std::function<bool()> &pred, unsigned timeoutMs)
{
    // Widened before multiplying, since nanoseconds soon outgrow 32 bits: 5000 ms is already
    // 5,000,000,000 ns.
    const uint64_t end = NowNs() + static_cast<uint64_t>(timeoutMs) * kScale * 1000000ULL;
    while (!pred()) {
        if (NowNs() > end) {
            // One last look, as the condition may have come true between the poll above and the
            // clock reading.
            return pred();
        }
        SleepMs(1);
    }
    return true;
}

pthread_t TimerThread()
{
    RAXO_PTHREAD_T h = 0;
    EXPECT_EQ(RAXO_StartTimerTask(&h, nullptr), 0);
    return (pthread_t)h;  // an integer or a pointer, by platform
}

// ---- Inbox ------------------------------------------------------------------

void Inbox::Push(const Received &r)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        items_.push_back(r);
    }
    // Notified after the lock is released, so a woken waiter need not block on mu_ again.
    cv_.notify_all();
}

size_t Inbox::Count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
}

size_t Inbox::CountFor(uint32_t pid) const
{
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const Received &r : items_) {
        n += r.pid == pid ? 1U : 0U;
    }
    return n;
}

std::vector<Received> Inbox::Snapshot() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
}

bool Inbox::WaitCount(size_t n, unsigned timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mu_);
    // Messages already in the inbox count, so this returns at once if n have arrived since the
    // last Clear, whatever their PID.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs * kScale), [&] { return items_.size() >= n; });
}

void Inbox::Clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    items_.clear();
}

Inbox &TheInbox()
{
    static Inbox inbox;
    return inbox;
}

// ---- message and init functions ---------------------------------------------

namespace {

std::mutex g_hookMu;
std::function<void(uint32_t, MsgBlock *)> g_hook;

void Record(uint32_t pid, MsgBlock *pMsg)
{
    Received r{};
    r.pid = pid;
    std::memcpy(&r.msg, pMsg, sizeof(TimeOutMsg));
    r.thread = pthread_self();
    r.ns = NowNs();
    // Pushed before the hook runs, so a test woken by WaitCount cannot assume that the hook has
    // finished.
    TheInbox().Push(r);
    std::function<void(uint32_t, MsgBlock *)> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMu);
        // Copied under the lock but called outside it, so a hook may itself call SetMsgHook. A
        // hook just replaced can still be running, so what it captures must outlive it.
        hook = g_hook;
    }
    if (hook) {
        hook(pid, pMsg);
    }
}

uint32_t RecordMsg(uint32_t pid, MsgBlock *pMsg)
{
    Record(pid, pMsg);
    return 0;
}
using MsgProcs = dzt::IndexedFns<uint32_t, MsgBlock *, RecordMsg, kPidNum>;

uint32_t PidInit(uint32_t) { return 0; }

uint32_t g_registerCount = kPidNum;

uint32_t FidInit(uint32_t ulPhase)
{
    if (ulPhase != 0) {
        return 0;
    }
    for (uint32_t pid = 0; pid < g_registerCount; ++pid) {
        if (KOR_RegisterPIDInfo(pid, PidInit, MsgProcs::At(pid)) != 0) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

void SetMsgHook(std::function<void(uint32_t pid, MsgBlock *msg)> hook)
{
    std::lock_guard<std::mutex> lock(g_hookMu);
    g_hook = std::move(hook);
}

uint32_t StartFrameworkMapped(const PidToFid *pstPidToFid, uint32_t ulPidNum)
{
    // Set before Start because FidInit reads it. The cap keeps At(pid) within the kPidNum entries
    // of MsgProcs: for 7 PIDs, only 0 to 4 are registered.
    g_registerCount = ulPidNum < kPidNum ? ulPidNum : kPidNum;
    return dzt::Host(pstPidToFid, ulPidNum, kFidNum).Init(0, FidInit).Start();
}

uint32_t StartFramework()
{
    static const PidToFid kPidToFid[kPidNum] = {{0, 0}, {1, 0}, {2, 0}, {3, kPid3Fid}, {4, 0}};
    return StartFrameworkMapped(kPidToFid, kPidNum);
}

void StopFramework() { (void)ORVANE_TalvoAdaptDeInit(); }

// ---- stdout capture ---------------------------------------------------------------

void StdoutCapture::Begin()
{
    // Text buffered earlier must reach the real output, not the capture file.
    std::fflush(stdout);
    file_ = std::tmpfile();  // removed by the system when closed
    ASSERT_NE(file_, nullptr);
    fileFd_ = fileno(file_);
    savedFd_ = dup(1);
    ASSERT_GE(savedFd_, 0);
    ASSERT_GE(dup2(fileFd_, 1), 0);
}

std::string StdoutCapture::End()
{
    // Flushed while fd 1 still leads to the file, or the tail of the captured text would be
    // missing.
    std::fflush(stdout);
    dup2(savedFd_, 1);
    close(savedFd_);
    std::string out;
    char buf[4096];
    // The duplicated descriptor shares its offset with fileFd_, which therefore stands at the end
    // of the written text.
    lseek(fileFd_, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = read(fileFd_, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    std::fclose(file_);
    file_ = nullptr;
    return out;
}

// ---- fixture ------------------------------------------------------------------------

void TimerTest::SetUp()
{
    neb_fault_record(0);
    neb_fault_reset();
    TheInbox().Clear();
    SetMsgHook(nullptr);
    dzt::HostTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be checked
    // for here.
    if (HasFatalFailure()) return;
    ASSERT_EQ(Configure(), 0U);
    frameworkUp_ = true;
    neb_fault_reset();  // counts start with the test, after the configuration
}

void TimerTest::ShutDownNow()
{
    if (frameworkUp_) {
        StopFramework();
        frameworkUp_ = false;
    }
}

void TimerTest::TearDown()
{
    neb_fault_record(0);
    neb_fault_reset();
    // Time-outs still on their way are delivered before the rings go.
    SleepMs(20);
    ShutDownNow();
    dzt::HostTest::TearDown();
}

void TimerTest::ClearHooks() { SetMsgHook(nullptr); }

std::vector<neb_fault_call_t> RecordedCalls(const char *op)
{
    std::vector<neb_fault_call_t> all(neb_fault_recorded(nullptr, 0));
    // The list may change between the two calls: with 3 counted first, a later 5 keeps 3 entries
    // and a later 2 drops the unfilled one.
    all.resize(std::min(all.size(), neb_fault_recorded(all.data(), all.size())));
    if (op == nullptr) {
        return all;
    }
    std::vector<neb_fault_call_t> some;
    for (const neb_fault_call_t &c : all) {
        if (std::strcmp(c.op, op) == 0) {
            some.push_back(c);
        }
    }
    return some;
}

}  // namespace dzt
