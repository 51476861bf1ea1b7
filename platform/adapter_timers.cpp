/*
 * Relative timers of the POSIX OS adapter: the timer thread,
 * one-shot and periodic timers, their safe stop and release, and the safe
 * release of timer arguments. The contract is stated in neb_os_adapter.h and
 * docs/adapter-contract.md ("Timers").
 *
 * Design
 *  - One timer thread (RAXO_StartTimerTask) keeps the armed timers in an
 *    indexed binary min-heap ordered by their CLOCK_MONOTONIC deadline in
 *    nanoseconds. Each timer stores its heap index, so arming, re-arming and
 *    disarming one timer is O(log n); nothing ever walks the timers.
 *  - The thread sleeps on a condition variable bound to CLOCK_MONOTONIC
 *    until the earliest deadline; with no timer armed it waits without a
 *    time-out, so an idle timer thread never wakes up. A start wakes it
 *    only when the new deadline comes before the one it sleeps until.
 *  - One adapter mutex (g_mu) guards the heap and every timer's fields. An
 *    expiry function is called with g_mu released, so it may start, stop and
 *    release timers, its own included.
 *  - g_current names the timer whose function is running, g_currentArg the
 *    argument of that call, and g_cbSeq counts the calls. A stop or release
 *    from another thread waits (on g_doneCv) only when the running call is
 *    one of the timer it acts on, and then only until that very call has
 *    returned; a release of a timer argument block only when the running
 *    call's argument lies inside that block. Whatever else runs on the timer
 *    thread is never waited for: it may itself be waiting for the caller
 *    (a time-out blocked on the caller's full ring). From the function
 *    itself nothing waits: a release is then completed by the timer thread
 *    once the function has returned, so the object is never touched after
 *    it has been freed.
 *  - A timer object is tracked memory (neb_adapter::TrackedAlloc) carrying
 *    the caller's file and line, so a timer never released shows in the leak
 *    report where it was created. It is 40 bytes; with the tracked header
 *    and the 8-byte heap slot a running timer costs at most 96 bytes.
 *  - Nothing here calls an exported RAXO_ name: memory and the clock come
 *    from adapter_internal.h, locks and the thread from pthreads directly.
 */
#include "neb_os_adapter.h"

#include "adapter_internal.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The adapter timer object: small, since 100,000 may run at once.
struct RAXO_TIMER_S {
    RAXO_TIMER_FUNC pfnFunc;   // expiry function, fixed at creation
    void *pArg;                // argument of the current start
    uint64_t ullDeadline;      // next expiry, CLOCK_MONOTONIC nanoseconds
    uint32_t ulHeapIdx;        // slot in the heap, kNotArmed when not armed
    uint32_t ulLengthMs;       // length of the current start
    uint32_t ulMark;           // kTimerMark while the handle is valid
    uint16_t usFlags;          // kFlag* below
    uint16_t usReserved;
};

namespace {

static_assert(sizeof(RAXO_TIMER_S) <= 40, "keep the timer object small (96-byte budget)");

constexpr uint32_t kTimerMark = 0x4E54494DU;  // "NTIM"
constexpr uint32_t kNotArmed = 0xFFFFFFFFU;
constexpr uint64_t kNsPerMs = 1000000ULL;

constexpr uint16_t kFlagOneShot = 0x1;      // RAXO_TIMER_ONESHOT, else periodic
constexpr uint16_t kFlagFreePending = 0x2;  // released while its function runs
constexpr uint16_t kFlagStopReq = 0x4;      // a stop waits for the running call

constexpr uint32_t kMemType = 0;  // memory type of timer objects and arguments

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wakeCv;                           // timer thread; CLOCK_MONOTONIC
pthread_cond_t g_doneCv = PTHREAD_COND_INITIALIZER;  // "a call has returned"
bool g_wakeCvReady = false;
bool g_started = false;
pthread_t g_thread;

// The heap: plain memory (adapter bookkeeping, not a tracked block).
RAXO_TIMER_S **g_heap = nullptr;
uint32_t g_heapN = 0;
uint32_t g_heapCap = 0;

RAXO_TIMER_S *g_current = nullptr;  // timer whose function runs now, or null
void *g_currentArg = nullptr;       // the argument of that call
uint64_t g_cbSeq = 0;               // number of expiry calls begun
uint32_t g_doneWaiters = 0;         // threads waiting on g_doneCv
// While the timer thread sleeps on g_wakeCv: the deadline it sleeps until
// (UINT64_MAX: no time-out). 0 while it is awake: it looks at the heap again
// before it sleeps, so nobody needs to wake it.
uint64_t g_sleepUntil = 0;

thread_local bool t_onTimerThread = false;

// ---- indexed binary min-heap on ullDeadline --------------------------------

inline void Place(uint32_t idx, RAXO_TIMER_S *t)
{
    g_heap[idx] = t;
    t->ulHeapIdx = idx;
}

void SiftUp(uint32_t idx)
{
    RAXO_TIMER_S *t = g_heap[idx];
    while (idx > 0) {
        const uint32_t parent = (idx - 1) / 2;
        if (!(t->ullDeadline < g_heap[parent]->ullDeadline)) break;
        Place(idx, g_heap[parent]);
        idx = parent;
    }
    Place(idx, t);
}

void SiftDown(uint32_t idx)
{
    RAXO_TIMER_S *t = g_heap[idx];
    const uint32_t n = g_heapN;
    for (;;) {
        uint64_t child = 2ULL * idx + 1;
        if (child >= n) break;
        if (child + 1 < n && g_heap[child + 1]->ullDeadline < g_heap[child]->ullDeadline) child++;
        if (!(g_heap[child]->ullDeadline < t->ullDeadline)) break;
        Place(idx, g_heap[child]);
        idx = static_cast<uint32_t>(child);
    }
    Place(idx, t);
}

bool HeapPush(RAXO_TIMER_S *t)
{
    if (g_heapN == g_heapCap) {
        if (g_heapCap >= 0x40000000U) return false;
        const uint32_t cap = g_heapCap == 0 ? 64 : g_heapCap * 2;
        void *grown = realloc(g_heap, static_cast<size_t>(cap) * sizeof(RAXO_TIMER_S *));
        if (grown == nullptr) return false;
        g_heap = static_cast<RAXO_TIMER_S **>(grown);
        g_heapCap = cap;
    }
    Place(g_heapN, t);
    g_heapN++;
    SiftUp(g_heapN - 1);
    return true;
}

void HeapRemove(RAXO_TIMER_S *t)
{
    const uint32_t idx = t->ulHeapIdx;
    t->ulHeapIdx = kNotArmed;
    g_heapN--;
    if (idx == g_heapN) return;
    RAXO_TIMER_S *last = g_heap[g_heapN];
    Place(idx, last);
    SiftUp(idx);
    SiftDown(last->ulHeapIdx);
}

inline void Disarm(RAXO_TIMER_S *t)
{
    if (t->ulHeapIdx != kNotArmed) HeapRemove(t);
}

// ---- waiting for a running expiry function ----------------------------------

// With g_mu held and an expiry function running: waits until that call has
// returned (later calls do not prolong the wait).
void WaitCurrentCallDone()
{
    const uint64_t seq = g_cbSeq;
    g_doneWaiters++;
    while (g_current != nullptr && g_cbSeq == seq) pthread_cond_wait(&g_doneCv, &g_mu);
    g_doneWaiters--;
}

// With g_mu held: the running call's argument lies inside the tracked block
// pBlock (a record, or an array of records one of which is the argument).
bool RunningArgInBlock(const void *pBlock)
{
    if (g_current == nullptr) return false;
    const auto arg = reinterpret_cast<uintptr_t>(g_currentArg);
    const auto begin = reinterpret_cast<uintptr_t>(pBlock);
    if (arg == begin) return true;  // the common case needs no size
    uint32_t size = 0;
    if (arg < begin || !neb_adapter::TrackedSize(pBlock, &size)) return false;
    return arg - begin < size;
}

// ---- the timer thread --------------------------------------------------------

timespec ToTimespec(uint64_t ns)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ULL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ULL);
    return ts;
}

// Period of a periodic timer: its length, a length of 0 counting as 1 ms.
inline uint64_t PeriodNs(const RAXO_TIMER_S *t)
{
    return (t->ulLengthMs == 0 ? 1ULL : static_cast<uint64_t>(t->ulLengthMs)) * kNsPerMs;
}

void *TimerThreadMain(void *)
{
    t_onTimerThread = true;

    pthread_mutex_lock(&g_mu);
    for (;;) {
        if (g_heapN == 0) {
            // Nothing armed: sleep until a start wakes us; no time-out.
            g_sleepUntil = UINT64_MAX;
            pthread_cond_wait(&g_wakeCv, &g_mu);
            g_sleepUntil = 0;
            continue;
        }
        RAXO_TIMER_S *t = g_heap[0];
        const uint64_t now = neb_adapter::MonotonicNs();
        if (t->ullDeadline > now) {
            // Sleep until the earliest deadline. A timer stopped meanwhile
            // leaves us to wake at its old deadline once, find the next one
            // and sleep again.
            const timespec until = ToTimespec(t->ullDeadline);
            g_sleepUntil = t->ullDeadline;
            pthread_cond_timedwait(&g_wakeCv, &g_mu, &until);
            g_sleepUntil = 0;
            continue;
        }

        // Due. A one-shot leaves the heap; a periodic timer is re-armed
        // before its function runs, from its previous deadline (no drift).
        // When that is past already (the thread fell a period or more
        // behind), the missed periods are skipped: the next deadline is the
        // first one on the same grid that lies after now, so there is no
        // burst of catch-up calls.
        if (t->usFlags & kFlagOneShot) {
            HeapRemove(t);
        } else {
            const uint64_t period = PeriodNs(t);
            uint64_t next = t->ullDeadline + period;
            if (next <= now) next += ((now - next) / period + 1) * period;
            t->ullDeadline = next;
            SiftDown(0);
        }

        RAXO_TIMER_FUNC fn = t->pfnFunc;
        void *arg = t->pArg;
        g_current = t;
        g_currentArg = arg;
        g_cbSeq++;
        pthread_mutex_unlock(&g_mu);

        fn(arg);

        pthread_mutex_lock(&g_mu);
        g_current = nullptr;
        g_currentArg = nullptr;
        if (t->usFlags & kFlagFreePending) {
            // Released during the call (from the function, or by a thread
            // that now waits for us): complete the release.
            t->ulMark = 0;
            neb_adapter::TrackedFree(t, kMemType, __LINE__, __FILE__);
        } else if (t->usFlags & kFlagStopReq) {
            // A stop waited for this call: it wins over a re-arm made by the
            // function meanwhile.
            Disarm(t);
            t->usFlags = static_cast<uint16_t>(t->usFlags & ~kFlagStopReq);
        }
        if (g_doneWaiters != 0) pthread_cond_broadcast(&g_doneCv);
    }
    return nullptr;  // not reached
}

// With g_mu held: a handle that may be used (non-null, marked, not released).
inline bool Usable(const RAXO_TIMER_S *t)
{
    return t->ulMark == kTimerMark;
}

}  // namespace

extern "C" {

RAXO_API int32_t RAXO_StartTimerTask(RAXO_PTHREAD_T *pulThread, void *pArg)
{
    if (pulThread == nullptr || pArg != nullptr) return -1;

    pthread_mutex_lock(&g_mu);
    if (!g_started) {
        if (!g_wakeCvReady) {
            pthread_condattr_t attr;
            if (pthread_condattr_init(&attr) != 0) {
                pthread_mutex_unlock(&g_mu);
                return -1;
            }
            int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
            if (rc == 0) rc = pthread_cond_init(&g_wakeCv, &attr);
            pthread_condattr_destroy(&attr);
            if (rc != 0) {
                pthread_mutex_unlock(&g_mu);
                return -1;
            }
            g_wakeCvReady = true;
        }
        // The timer thread takes no signals: they go to the host's threads.
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        const int rc = pthread_create(&g_thread, nullptr, TimerThreadMain, nullptr);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (rc != 0) {
            pthread_mutex_unlock(&g_mu);
            return -1;
        }
        // Named at once, so the thread can be told apart (in /proc, a
        // debugger) as soon as this call has returned.
        (void)pthread_setname_np(g_thread, "neb-timer");
        g_started = true;
    }
    *pulThread = (RAXO_PTHREAD_T)g_thread;  // an integer or a pointer, by platform
    pthread_mutex_unlock(&g_mu);
    return 0;
}

RAXO_API RAXO_TIMER_T RAXO_CreateRelTimerM(RAXO_TIMER_FUNC pfnFunc, uint32_t ulKind,
                                           uint32_t ulLine, const char *pcFile)
{
    if (pfnFunc == nullptr) return nullptr;
    if (ulKind != RAXO_TIMER_ONESHOT && ulKind != RAXO_TIMER_PERIODIC) return nullptr;
    void *block = neb_adapter::TrackedAlloc(static_cast<uint32_t>(sizeof(RAXO_TIMER_S)), kMemType,
                                            ulLine, pcFile != nullptr ? pcFile : "(unknown)");
    if (block == nullptr) return nullptr;
    auto *t = static_cast<RAXO_TIMER_S *>(block);
    memset(t, 0, sizeof(*t));
    t->pfnFunc = pfnFunc;
    t->ulHeapIdx = kNotArmed;
    t->ulMark = kTimerMark;
    t->usFlags = ulKind == RAXO_TIMER_ONESHOT ? kFlagOneShot : 0;
    return t;
}

RAXO_API int32_t RAXO_StartRelTimer(RAXO_TIMER_T hTimer, uint32_t ulMs, void *pArg)
{
    if (hTimer == nullptr) return -1;
    pthread_mutex_lock(&g_mu);
    if (!g_started || !Usable(hTimer)) {
        pthread_mutex_unlock(&g_mu);
        return -1;
    }
    const uint64_t now = neb_adapter::MonotonicNs();
    const uint64_t first = (ulMs == 0 && !(hTimer->usFlags & kFlagOneShot))
                               ? kNsPerMs  // a periodic timer of length 0 runs every 1 ms
                               : static_cast<uint64_t>(ulMs) * kNsPerMs;
    hTimer->pArg = pArg;
    hTimer->ulLengthMs = ulMs;
    hTimer->ullDeadline = now + first;
    if (hTimer->ulHeapIdx != kNotArmed) {
        SiftUp(hTimer->ulHeapIdx);
        SiftDown(hTimer->ulHeapIdx);
    } else if (!HeapPush(hTimer)) {
        pthread_mutex_unlock(&g_mu);
        return -1;
    }
    // Wake the thread only when it sleeps past this new deadline (an awake
    // thread, or one called from an expiry function, looks at the heap
    // again before it sleeps).
    if (hTimer->ullDeadline < g_sleepUntil) pthread_cond_signal(&g_wakeCv);
    pthread_mutex_unlock(&g_mu);
    return 0;
}

RAXO_API int32_t RAXO_StopRelTimer_Safe(RAXO_TIMER_T hTimer, void *pReserved1, void *pReserved2)
{
    if (hTimer == nullptr || pReserved1 != nullptr || pReserved2 != nullptr) return -1;
    pthread_mutex_lock(&g_mu);
    if (!Usable(hTimer)) {
        pthread_mutex_unlock(&g_mu);
        return -1;
    }
    Disarm(hTimer);
    if (g_current == hTimer && !t_onTimerThread) {
        hTimer->usFlags = static_cast<uint16_t>(hTimer->usFlags | kFlagStopReq);
        WaitCurrentCallDone();  // the timer thread disarms it again after the call
    }
    pthread_mutex_unlock(&g_mu);
    return 0;
}

RAXO_API int32_t RAXO_FreeRelTimer(RAXO_TIMER_T hTimer)
{
    if (hTimer == nullptr) return -1;
    pthread_mutex_lock(&g_mu);
    if (!Usable(hTimer)) {
        pthread_mutex_unlock(&g_mu);
        return -1;
    }
    Disarm(hTimer);
    hTimer->ulMark = 0;  // no start, stop or release is accepted any more
    if (g_current == hTimer) {
        // Its function runs: the timer thread frees the object once the call
        // has returned. From another thread, wait for that.
        hTimer->usFlags = static_cast<uint16_t>(hTimer->usFlags | kFlagFreePending);
        if (!t_onTimerThread) WaitCurrentCallDone();
        pthread_mutex_unlock(&g_mu);
        return 0;
    }
    pthread_mutex_unlock(&g_mu);
    neb_adapter::TrackedFree(hTimer, kMemType, __LINE__, __FILE__);
    return 0;
}

RAXO_API void RAXO_FreeRelTimerArg_safe(void *pBlock)
{
    if (pBlock == nullptr) return;
    if (!t_onTimerThread) {
        pthread_mutex_lock(&g_mu);
        if (RunningArgInBlock(pBlock)) WaitCurrentCallDone();
        pthread_mutex_unlock(&g_mu);
    }
    neb_adapter::TrackedFree(pBlock, kMemType, __LINE__, __FILE__);
}

}  // extern "C"
