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
 *  - One adapter mutex (s_stMutex) guards the heap and every timer's fields. An
 *    expiry function is called with s_stMutex released, so it may start, stop and
 *    release timers, its own included.
 *  - s_pstCurrent names the timer whose function is running, s_pCurrentArg the
 *    argument of that call, and s_ullCallSeq counts the calls. A stop or release
 *    from another thread waits (on s_stDoneCv) only when the running call is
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
    RAXO_TIMER_FUNC pfnFunc;  // expiry function, fixed at creation
    void *pArg;               // argument of the current start
    uint64_t ullDeadline;     // next expiry, CLOCK_MONOTONIC nanoseconds
    uint32_t ulHeapIdx;       // slot in the heap, kNotArmed when not armed
    uint32_t ulLengthMs;      // length of the current start
    uint32_t ulMark;          // kTimerMark while the handle is valid
    uint16_t usFlags;         // kFlag* below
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

pthread_mutex_t s_stMutex = PTHREAD_MUTEX_INITIALIZER;

/* Holds s_stMutex for its scope. The timer thread lets go of it around an
 * expiry call with Unlocked, which takes it again when it ends. */
class TimerLock {
public:
    TimerLock() { pthread_mutex_lock(&s_stMutex); }
    ~TimerLock() { pthread_mutex_unlock(&s_stMutex); }
    TimerLock(const TimerLock &) = delete;
    TimerLock &operator=(const TimerLock &) = delete;

    class Unlocked {
    public:
        explicit Unlocked(TimerLock &) { pthread_mutex_unlock(&s_stMutex); }
        ~Unlocked() { pthread_mutex_lock(&s_stMutex); }
        Unlocked(const Unlocked &) = delete;
        Unlocked &operator=(const Unlocked &) = delete;
    };
};
pthread_cond_t s_stWakeCv;                             // timer thread; CLOCK_MONOTONIC
pthread_cond_t s_stDoneCv = PTHREAD_COND_INITIALIZER;  // "a call has returned"
bool s_bWakeCvReady = false;
bool s_bStarted = false;
pthread_t s_stThread;

// The heap: plain memory (adapter bookkeeping, not a tracked block).
RAXO_TIMER_S **s_ppstHeap = nullptr;
uint32_t s_ulHeapNum = 0;
uint32_t s_ulHeapCap = 0;

RAXO_TIMER_S *s_pstCurrent = nullptr;  // timer whose function runs now, or null
void *s_pCurrentArg = nullptr;         // the argument of that call
uint64_t s_ullCallSeq = 0;             // number of expiry calls begun
uint32_t s_ulDoneWaiters = 0;          // threads waiting on s_stDoneCv
// While the timer thread sleeps on s_stWakeCv: the deadline it sleeps until
// (UINT64_MAX: no time-out). 0 while it is awake: it looks at the heap again
// before it sleeps, so nobody needs to wake it.
uint64_t s_ullSleepUntil = 0;

thread_local bool t_bOnTimerThread = false;

// ---- indexed binary min-heap on ullDeadline --------------------------------

inline void Place(uint32_t ulIdx, RAXO_TIMER_S *pstTimer)
{
    s_ppstHeap[ulIdx] = pstTimer;
    pstTimer->ulHeapIdx = ulIdx;
}

void SiftUp(uint32_t ulIdx)
{
    RAXO_TIMER_S *pstTimer = s_ppstHeap[ulIdx];
    while (ulIdx > 0) {
        const uint32_t ulParent = (ulIdx - 1) / 2;
        if (!(pstTimer->ullDeadline < s_ppstHeap[ulParent]->ullDeadline)) break;
        Place(ulIdx, s_ppstHeap[ulParent]);
        ulIdx = ulParent;
    }
    Place(ulIdx, pstTimer);
}

void SiftDown(uint32_t ulIdx)
{
    RAXO_TIMER_S *pstTimer = s_ppstHeap[ulIdx];
    const uint32_t ulNum = s_ulHeapNum;
    for (;;) {
        uint64_t ullChild = 2ULL * ulIdx + 1;
        if (ullChild >= ulNum) break;
        if (ullChild + 1 < ulNum && s_ppstHeap[ullChild + 1]->ullDeadline < s_ppstHeap[ullChild]->ullDeadline)
            ullChild++;
        if (!(s_ppstHeap[ullChild]->ullDeadline < pstTimer->ullDeadline)) break;
        Place(ulIdx, s_ppstHeap[ullChild]);
        ulIdx = static_cast<uint32_t>(ullChild);
    }
    Place(ulIdx, pstTimer);
}

bool HeapPush(RAXO_TIMER_S *pstTimer)
{
    if (s_ulHeapNum == s_ulHeapCap) {
        if (s_ulHeapCap >= 0x40000000U) return false;
        const uint32_t ulCap = s_ulHeapCap == 0 ? 64 : s_ulHeapCap * 2;
        void *pGrown = realloc(s_ppstHeap, static_cast<size_t>(ulCap) * sizeof(RAXO_TIMER_S *));
        if (pGrown == nullptr) return false;
        s_ppstHeap = static_cast<RAXO_TIMER_S **>(pGrown);
        s_ulHeapCap = ulCap;
    }
    Place(s_ulHeapNum, pstTimer);
    s_ulHeapNum++;
    SiftUp(s_ulHeapNum - 1);
    return true;
}

void HeapRemove(RAXO_TIMER_S *pstTimer)
{
    const uint32_t ulIdx = pstTimer->ulHeapIdx;
    pstTimer->ulHeapIdx = kNotArmed;
    s_ulHeapNum--;
    if (ulIdx == s_ulHeapNum) return;
    RAXO_TIMER_S *pstLast = s_ppstHeap[s_ulHeapNum];
    Place(ulIdx, pstLast);
    SiftUp(ulIdx);
    SiftDown(pstLast->ulHeapIdx);
}

inline void Disarm(RAXO_TIMER_S *pstTimer)
{
    if (pstTimer->ulHeapIdx != kNotArmed) HeapRemove(pstTimer);
}

// ---- waiting for a running expiry function ----------------------------------

// With s_stMutex held and an expiry function running: waits until that call has
// returned (later calls do not prolong the wait).
void WaitCurrentCallDone()
{
    const uint64_t ullSeq = s_ullCallSeq;
    s_ulDoneWaiters++;
    while (s_pstCurrent != nullptr && s_ullCallSeq == ullSeq) pthread_cond_wait(&s_stDoneCv, &s_stMutex);
    s_ulDoneWaiters--;
}

// With s_stMutex held: the running call's argument lies inside the tracked block
// pBlock (a record, or an array of records one of which is the argument).
bool RunningArgInBlock(const void *pBlock)
{
    if (s_pstCurrent == nullptr) return false;
    const auto ulArg = reinterpret_cast<uintptr_t>(s_pCurrentArg);
    const auto ulBegin = reinterpret_cast<uintptr_t>(pBlock);
    if (ulArg == ulBegin) return true;  // the common case needs no size
    uint32_t ulSize = 0;
    if (ulArg < ulBegin || !neb_adapter::TrackedSize(pBlock, &ulSize)) return false;
    return ulArg - ulBegin < ulSize;
}

// ---- the timer thread --------------------------------------------------------

timespec ToTimespec(uint64_t ullNs)
{
    timespec stTs;
    stTs.tv_sec = static_cast<time_t>(ullNs / 1000000000ULL);
    stTs.tv_nsec = static_cast<long>(ullNs % 1000000000ULL);
    return stTs;
}

// Period of a periodic timer: its length, a length of 0 counting as 1 ms.
inline uint64_t PeriodNs(const RAXO_TIMER_S *pstTimer)
{
    return (pstTimer->ulLengthMs == 0 ? 1ULL : static_cast<uint64_t>(pstTimer->ulLengthMs)) * kNsPerMs;
}

void *TimerThreadMain(void *)
{
    t_bOnTimerThread = true;

    TimerLock stLock;
    for (;;) {
        if (s_ulHeapNum == 0) {
            // Nothing armed: sleep until a start wakes us; no time-out.
            s_ullSleepUntil = UINT64_MAX;
            pthread_cond_wait(&s_stWakeCv, &s_stMutex);
            s_ullSleepUntil = 0;
            continue;
        }
        RAXO_TIMER_S *pstTimer = s_ppstHeap[0];
        const uint64_t ullNowNs = neb_adapter::MonotonicNs();
        if (pstTimer->ullDeadline > ullNowNs) {
            // Sleep until the earliest deadline. A timer stopped meanwhile
            // leaves us to wake at its old deadline once, find the next one
            // and sleep again.
            const timespec stUntil = ToTimespec(pstTimer->ullDeadline);
            s_ullSleepUntil = pstTimer->ullDeadline;
            pthread_cond_timedwait(&s_stWakeCv, &s_stMutex, &stUntil);
            s_ullSleepUntil = 0;
            continue;
        }

        // Due. A one-shot leaves the heap; a periodic timer is re-armed
        // before its function runs, from its previous deadline (no drift).
        // When that is past already (the thread fell a period or more
        // behind), the missed periods are skipped: the next deadline is the
        // first one on the same grid that lies after now, so there is no
        // burst of catch-up calls.
        if (pstTimer->usFlags & kFlagOneShot) {
            HeapRemove(pstTimer);
        } else {
            const uint64_t ullPeriodNs = PeriodNs(pstTimer);
            uint64_t ullNext = pstTimer->ullDeadline + ullPeriodNs;
            if (ullNext <= ullNowNs) ullNext += ((ullNowNs - ullNext) / ullPeriodNs + 1) * ullPeriodNs;
            pstTimer->ullDeadline = ullNext;
            SiftDown(0);
        }

        RAXO_TIMER_FUNC pfnFunc = pstTimer->pfnFunc;
        void *pArg = pstTimer->pArg;
        s_pstCurrent = pstTimer;
        s_pCurrentArg = pArg;
        s_ullCallSeq++;
        {
            const TimerLock::Unlocked stCall(stLock);
            pfnFunc(pArg);
        }
        s_pstCurrent = nullptr;
        s_pCurrentArg = nullptr;
        if (pstTimer->usFlags & kFlagFreePending) {
            // Released during the call (from the function, or by a thread
            // that now waits for us): complete the release.
            pstTimer->ulMark = 0;
            neb_adapter::TrackedFree(pstTimer, kMemType, __LINE__, __FILE__);
        } else if (pstTimer->usFlags & kFlagStopReq) {
            // A stop waited for this call: it wins over a re-arm made by the
            // function meanwhile.
            Disarm(pstTimer);
            pstTimer->usFlags = static_cast<uint16_t>(pstTimer->usFlags & ~kFlagStopReq);
        }
        if (s_ulDoneWaiters != 0) pthread_cond_broadcast(&s_stDoneCv);
    }
    return nullptr;  // not reached
}

// With s_stMutex held: a handle that may be used (non-null, marked, not released).
inline bool Usable(const RAXO_TIMER_S *pstTimer) { return pstTimer->ulMark == kTimerMark; }

}  // namespace

extern "C" {

RAXO_API int32_t RAXO_StartTimerTask(RAXO_PTHREAD_T *pulThread, void *pArg)
{
    if (pulThread == nullptr || pArg != nullptr) return -1;

    const TimerLock stLock;
    if (!s_bStarted) {
        if (!s_bWakeCvReady) {
            pthread_condattr_t stAttr;
            if (pthread_condattr_init(&stAttr) != 0) return -1;
            int lRc = pthread_condattr_setclock(&stAttr, CLOCK_MONOTONIC);
            if (lRc == 0) lRc = pthread_cond_init(&s_stWakeCv, &stAttr);
            pthread_condattr_destroy(&stAttr);
            if (lRc != 0) return -1;
            s_bWakeCvReady = true;
        }
        // The timer thread takes no signals: they go to the host's threads.
        sigset_t stAll;
        sigset_t stOld;
        sigfillset(&stAll);
        pthread_sigmask(SIG_SETMASK, &stAll, &stOld);
        const int lRc = pthread_create(&s_stThread, nullptr, TimerThreadMain, nullptr);
        pthread_sigmask(SIG_SETMASK, &stOld, nullptr);
        if (lRc != 0) return -1;
        // Named at once, so the thread can be told apart (in /proc, a
        // debugger) as soon as this call has returned.
        (void)pthread_setname_np(s_stThread, "neb-timer");
        s_bStarted = true;
    }
    *pulThread = (RAXO_PTHREAD_T)s_stThread;  // an integer or a pointer, by platform
    return 0;
}

RAXO_API RAXO_TIMER_T RAXO_CreateRelTimerM(RAXO_TIMER_FUNC pfnFunc, uint32_t ulKind, uint32_t ulLine,
                                           const char *pcFile)
{
    if (pfnFunc == nullptr) return nullptr;
    if (ulKind != RAXO_TIMER_ONESHOT && ulKind != RAXO_TIMER_PERIODIC) return nullptr;
    void *pBlock = neb_adapter::TrackedAlloc(static_cast<uint32_t>(sizeof(RAXO_TIMER_S)), kMemType, ulLine,
                                             pcFile != nullptr ? pcFile : "(unknown)");
    if (pBlock == nullptr) return nullptr;
    auto *pstTimer = static_cast<RAXO_TIMER_S *>(pBlock);
    memset(pstTimer, 0, sizeof(*pstTimer));
    pstTimer->pfnFunc = pfnFunc;
    pstTimer->ulHeapIdx = kNotArmed;
    pstTimer->ulMark = kTimerMark;
    pstTimer->usFlags = ulKind == RAXO_TIMER_ONESHOT ? kFlagOneShot : 0;
    return pstTimer;
}

RAXO_API int32_t RAXO_StartRelTimer(RAXO_TIMER_T hTimer, uint32_t ulMs, void *pArg)
{
    if (hTimer == nullptr) return -1;
    const TimerLock stLock;
    if (!s_bStarted || !Usable(hTimer)) return -1;
    const uint64_t ullNowNs = neb_adapter::MonotonicNs();
    const uint64_t ullFirstNs = (ulMs == 0 && !(hTimer->usFlags & kFlagOneShot))
                                    ? kNsPerMs  // a periodic timer of length 0 runs every 1 ms
                                    : static_cast<uint64_t>(ulMs) * kNsPerMs;
    hTimer->pArg = pArg;
    hTimer->ulLengthMs = ulMs;
    hTimer->ullDeadline = ullNowNs + ullFirstNs;
    if (hTimer->ulHeapIdx != kNotArmed) {
        SiftUp(hTimer->ulHeapIdx);
        SiftDown(hTimer->ulHeapIdx);
    } else if (!HeapPush(hTimer)) {
        return -1;
    }
    // Wake the thread only when it sleeps past this new deadline (an awake
    // thread, or one called from an expiry function, looks at the heap
    // again before it sleeps).
    if (hTimer->ullDeadline < s_ullSleepUntil) pthread_cond_signal(&s_stWakeCv);
    return 0;
}

RAXO_API int32_t RAXO_StopRelTimer_Safe(RAXO_TIMER_T hTimer, void *pReserved1, void *pReserved2)
{
    if (hTimer == nullptr || pReserved1 != nullptr || pReserved2 != nullptr) return -1;
    const TimerLock stLock;
    if (!Usable(hTimer)) return -1;
    Disarm(hTimer);
    if (s_pstCurrent == hTimer && !t_bOnTimerThread) {
        hTimer->usFlags = static_cast<uint16_t>(hTimer->usFlags | kFlagStopReq);
        WaitCurrentCallDone();  // the timer thread disarms it again after the call
    }
    return 0;
}

RAXO_API int32_t RAXO_FreeRelTimer(RAXO_TIMER_T hTimer)
{
    if (hTimer == nullptr) return -1;
    {
        const TimerLock stLock;
        if (!Usable(hTimer)) return -1;
        Disarm(hTimer);
        hTimer->ulMark = 0;  // no start, stop or release is accepted any more
        if (s_pstCurrent == hTimer) {
            // Its function runs: the timer thread frees the object once the
            // call has returned. From another thread, wait for that.
            hTimer->usFlags = static_cast<uint16_t>(hTimer->usFlags | kFlagFreePending);
            if (!t_bOnTimerThread) WaitCurrentCallDone();
            return 0;
        }
    }
    neb_adapter::TrackedFree(hTimer, kMemType, __LINE__, __FILE__);
    return 0;
}

RAXO_API void RAXO_FreeRelTimerArg_safe(void *pBlock)
{
    if (pBlock == nullptr) return;
    if (!t_bOnTimerThread) {
        const TimerLock stLock;
        if (RunningArgInBlock(pBlock)) WaitCurrentCallDone();
    }
    neb_adapter::TrackedFree(pBlock, kMemType, __LINE__, __FILE__);
}

}  // extern "C"
