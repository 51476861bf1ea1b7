// Shared fixture of the timer tests: a configured framework
// with five PIDs on two FIDs, message functions that record every time-out
// they receive, and a leak check against the tracked allocator.
//
// Layout: PIDs 0, 1, 2 and 4 are served by FID 0, PID 3 by FID 1. FID 0's
// init function registers every PID (phase 0) with an init function that
// returns 0 and the recording message function.
#ifndef DZ_TESTS_TIMER_FIXTURE_H
#define DZ_TESTS_TIMER_FIXTURE_H

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fixture.h"
#include "common/flavour.h"
#include "common/watchdog.h"
#include "fault/neb_fault.h"
#include "talvo_adapt.h"

namespace dzt {

constexpr uint32_t kPidNum = 5;
constexpr uint32_t kFidNum = 2;
constexpr uint32_t kPid3Fid = 1;

// One time-out message as a message function saw it.
struct Received {
    uint32_t pid;      // the PID whose message function got it
    TimeOutMsg msg;    // a copy of the whole block
    pthread_t thread;  // the thread that ran the message function
    uint64_t ns;       // CLOCK_MONOTONIC when it arrived
};

uint64_t NowNs();
void SleepMs(unsigned ms);
// Polls pred every millisecond for up to timeoutMs (scaled); true once it holds.
bool WaitFor(const std::function<bool()> &pred, unsigned timeoutMs = 3000);

// The adapter's timer thread (RAXO_StartTimerTask hands back the one thread).
pthread_t TimerThread();

// Everything the message functions record. Thread-safe.
class Inbox {
public:
    void Push(const Received &r);
    size_t Count() const;
    size_t CountFor(uint32_t pid) const;
    std::vector<Received> Snapshot() const;
    bool WaitCount(size_t n, unsigned timeoutMs = 3000) const;
    void Clear();

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Received> items_;
};

Inbox &TheInbox();

// An action a message function runs after recording (on the FID thread), or
// null. Set it before anything is sent; it is read under a lock.
void SetMsgHook(std::function<void(uint32_t pid, MsgBlock *msg)> hook);

// Brings the framework up (0 expected) and down. StartFrameworkMapped takes
// its own PID-to-FID table (at most kPidNum PIDs, FIDs 0 and 1 exist).
uint32_t StartFramework();
uint32_t StartFrameworkMapped(const PidToFid *pstPidToFid, uint32_t ulPidNum);
void StopFramework();

// Captures what the process writes to its standard output (fd 1) between
// Begin and End: the console trace lines of KOR_SendMsg.
class StdoutCapture {
public:
    void Begin();
    std::string End();

private:
    int savedFd_ = -1;
    int fileFd_ = -1;
    std::FILE *file_ = nullptr;
};

// The host fixture with neb_fault reset and the framework up; at the end
// every timer must have been stopped by the test, the time-outs on their
// way are delivered, then the host fixture's checks.
class TimerTest : public HostTest {
protected:
    void SetUp() override;
    void TearDown() override;
    void ClearHooks() override;

    // The configuration SetUp brings up; StartFramework() unless overridden.
    virtual uint32_t Configure() { return StartFramework(); }

    // Brings the framework down early (a test of the behaviour after
    // shut-down); TearDown then does not do it again.
    void ShutDownNow();

    bool frameworkUp_ = false;
};

// Calls of one adapter operation recorded since the last reset.
std::vector<neb_fault_call_t> RecordedCalls(const char *op = nullptr);

}  // namespace dzt

#endif
