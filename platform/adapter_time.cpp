// Time of day, run time, sleeping and the two comparisons.
//
// Every clock the adapter waits on is CLOCK_MONOTONIC: a step of the wall
// clock neither stretches nor cuts a sleep or a wait. Sleeps use an absolute
// monotonic deadline computed once, so a signal (EINTR) resumes the same
// sleep instead of starting a new one or ending it early.
#include "adapter_internal.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <sched.h>

#if defined(__x86_64__)
#include <cpuid.h>

#include <cstdio>
#endif

namespace neb_adapter {

uint64_t MonotonicNs()
{
    struct timespec stTs;
    clock_gettime(CLOCK_MONOTONIC, &stTs);
    return static_cast<uint64_t>(stTs.tv_sec) * 1000000000ULL + static_cast<uint64_t>(stTs.tv_nsec);
}

int64_t RealtimeNs()
{
    struct timespec stTs;
    clock_gettime(CLOCK_REALTIME, &stTs);
    return static_cast<int64_t>(stTs.tv_sec) * 1000000000LL + static_cast<int64_t>(stTs.tv_nsec);
}

void MonotonicNsToTimespec(uint64_t ullNs, struct timespec *pstTs)
{
    pstTs->tv_sec = static_cast<time_t>(ullNs / 1000000000ULL);
    pstTs->tv_nsec = static_cast<long>(ullNs % 1000000000ULL);
}

void SleepUntilMonotonicNs(uint64_t ullDeadlineNs)
{
    for (;;) {
        const uint64_t ullSliceEndNs = SliceEndNs(ullDeadlineNs);
        struct timespec stTs;
        MonotonicNsToTimespec(ullSliceEndNs, &stTs);
        // clock_nanosleep returns the error number itself (it does not set
        // errno). EINTR: a signal handler ran; sleep on to the same deadline.
        const int lErr =
            BlockingCall([&stTs] { return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &stTs, nullptr); });
        if (lErr != EINTR && ullSliceEndNs == ullDeadlineNs) {
            return;
        }
    }
}

#if defined(__x86_64__)
// The fine clock on x86-64: the time-stamp counter, read without a fence
// (a few ns against some 25 for the vDSO clock, which reads the same counter
// behind a fence), scaled to the monotonic clock's nanoseconds. Used only
// when the processor says the counter is invariant (constant rate, running
// in every power state) and the kernel keeps its own clock on it (so it
// trusts the counters of all CPUs to agree); else the vDSO clock.
//
// Unfenced, a read may run a few ns before or after the memory operations
// around it; it never goes back on one thread.
//
// The scale comes from the counter and the monotonic clock read at the
// first use and again once 1 ms, 200 ms and 16 s have passed: until the
// first of these, reads are the monotonic clock's own; each later scale
// starts where the one before ends (no step), with its rate taken over the
// whole stretch since the first use. Each scale is written once, before
// its number is published, so a reader always sees a whole one.
namespace {

struct TscScale {
    uint64_t ullTsc;          // the counter at the scale's start
    uint64_t ullNs;           // the clock's value there
    uint64_t ullNsPerTick32;  // 32.32 fixed point
    uint64_t ullNextTsc;      // where the next scale is worked out (0: never)
};

constexpr uint64_t kTscStageNs[] = {1000000ULL, 200000000ULL, 16000000000ULL};
constexpr int kTscStages = 3;
constexpr int kTscUnlooked = -3;   // nobody has looked at the processor yet
constexpr int kTscLooking = -2;    // one thread looks; the others use the vDSO
constexpr int kTscNone = -1;       // no usable counter: the vDSO clock
constexpr int kTscMeasuring = -4;  // the start is taken; no scale yet
TscScale s_astTscScale[kTscStages];
uint64_t s_ullTscStart = 0;  // the first use: counter and clock
uint64_t s_ullNsStart = 0;
std::atomic<int> s_lTscState{kTscUnlooked};  // one of the above, or the scale in use (0..2)
std::atomic<bool> s_bTscScaling{false};      // a thread is working out the next scale

bool TscUsable()
{
    unsigned int ulEax = 0, ulEbx = 0, ulEcx = 0, ulEdx = 0;
    if (__get_cpuid(0x80000000U, &ulEax, &ulEbx, &ulEcx, &ulEdx) == 0 || ulEax < 0x80000007U) return false;
    if (__get_cpuid(0x80000007U, &ulEax, &ulEbx, &ulEcx, &ulEdx) == 0 || (ulEdx & (1U << 8)) == 0) return false;
    FILE *pstFile = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "re");
    if (pstFile == nullptr) return false;
    char acName[16] = {};
    const bool bRead = std::fgets(acName, sizeof acName, pstFile) != nullptr;
    std::fclose(pstFile);
    return bRead && std::strncmp(acName, "tsc\n", 4) == 0;
}

// The counter and the clock read together: the clock before and after the
// counter, retried while a preemption or an interrupt came between them
// (a few times at most). The counter is paired with the later clock
// reading: a scale that starts there is never behind a clock reading some
// thread made before the scale was published, so the change to the counter
// shows no step back.
void TscPair(uint64_t *pullTsc, uint64_t *pullNs)
{
    constexpr uint64_t kTightNs = 2000;
    for (int lTry = 0;; ++lTry) {
        const uint64_t ullBefore = MonotonicNs();
        *pullTsc = __builtin_ia32_rdtsc();
        const uint64_t ullAfter = MonotonicNs();
        *pullNs = ullAfter;
        if (ullAfter - ullBefore <= kTightNs || lTry == 7) return;
    }
}

// The scale that starts at the counter's value ullTsc, the clock's ullNs.
void PublishTscScale(int lStage, uint64_t ullTsc, uint64_t ullNs, uint64_t ullRateTsc, uint64_t ullRateNs)
{
    TscScale &stScale = s_astTscScale[lStage];
    stScale.ullTsc = ullTsc;
    stScale.ullNs = ullNs;
    stScale.ullNsPerTick32 = static_cast<uint64_t>((static_cast<unsigned __int128>(ullRateNs) << 32) / ullRateTsc);
    stScale.ullNextTsc = 0;
    if (lStage + 1 < kTscStages) {
        stScale.ullNextTsc =
            s_ullTscStart + static_cast<uint64_t>((static_cast<unsigned __int128>(kTscStageNs[lStage + 1]) << 32) /
                                                  stScale.ullNsPerTick32);
    }
    s_lTscState.store(lStage, std::memory_order_release);  // the scale, written above, with it
}

// A counter read before the scale's start (on another CPU, or run ahead of
// the load of the scale) counts as the start.
uint64_t ScaledTsc(const TscScale &stScale, uint64_t ullTsc)
{
    if (ullTsc <= stScale.ullTsc) return stScale.ullNs;
    return stScale.ullNs +
           static_cast<uint64_t>((static_cast<unsigned __int128>(ullTsc - stScale.ullTsc) * stScale.ullNsPerTick32) >>
                                 32);
}

// The slow path: the first use, the stretch before the first scale, and
// the change from one scale to the next.
__attribute__((noinline, cold)) uint64_t TscNsSlow(int lState, uint64_t ullTsc)
{
    if (lState == kTscUnlooked) {
        int lExpected = kTscUnlooked;
        if (s_lTscState.compare_exchange_strong(lExpected, kTscLooking, std::memory_order_relaxed)) {
            if (!TscUsable()) {
                s_lTscState.store(kTscNone, std::memory_order_relaxed);
                return MonotonicNs();
            }
            TscPair(&s_ullTscStart, &s_ullNsStart);
            // Release: the start, written above, with the state.
            s_lTscState.store(kTscMeasuring, std::memory_order_release);
            return s_ullNsStart;
        }
        return MonotonicNs();
    }
    if (lState < 0) {  // looking, none, or measuring the first stretch
        const uint64_t ullNs = MonotonicNs();
        if (lState != kTscMeasuring || ullNs - s_ullNsStart < kTscStageNs[0]) return ullNs;
        if (s_bTscScaling.exchange(true, std::memory_order_acquire)) return ullNs;
        if (s_lTscState.load(std::memory_order_relaxed) == lState) {
            uint64_t ullTscNow, ullNsNow;
            TscPair(&ullTscNow, &ullNsNow);
            if (ullTscNow > s_ullTscStart && ullNsNow >= ullNs) {
                PublishTscScale(0, ullTscNow, ullNsNow, ullTscNow - s_ullTscStart, ullNsNow - s_ullNsStart);
            }
        }
        s_bTscScaling.store(false, std::memory_order_release);
        return ullNs;
    }
    const TscScale &stScale = s_astTscScale[lState];
    const uint64_t ullNs = ScaledTsc(stScale, ullTsc);
    if (!s_bTscScaling.exchange(true, std::memory_order_acquire)) {
        if (s_lTscState.load(std::memory_order_relaxed) == lState) {
            uint64_t ullTscNow, ullNsNow;
            TscPair(&ullTscNow, &ullNsNow);
            if (ullTscNow > ullTsc) {
                PublishTscScale(lState + 1, ullTscNow, ScaledTsc(stScale, ullTscNow), ullTscNow - s_ullTscStart,
                                ullNsNow - s_ullNsStart);
            }
        }
        s_bTscScaling.store(false, std::memory_order_release);
    }
    return ullNs;
}

}  // namespace

uint64_t TscNs()
{
    const int lState = s_lTscState.load(std::memory_order_acquire);
    const uint64_t ullTsc = __builtin_ia32_rdtsc();
    if (__builtin_expect(lState >= 0, 1)) {
        const TscScale &stScale = s_astTscScale[lState];
        if (stScale.ullNextTsc == 0 || ullTsc < stScale.ullNextTsc) return ScaledTsc(stScale, ullTsc);
    }
    return TscNsSlow(lState, ullTsc);
}
#endif

uint64_t FineNs()
{
#if defined(__aarch64__)
    // The generic timer's virtual counter: readable from user space (the
    // kernel's own vDSO clock reads it), a few ns, no system call. Ticks
    // become ns through a 32.32 fixed-point factor worked out from the
    // counter's frequency on first use; every thread computes the same
    // value, so a relaxed race on the cache is harmless.
    static std::atomic<uint64_t> s_ullNsPerTick32{0};
    uint64_t ullFactor = s_ullNsPerTick32.load(std::memory_order_relaxed);
    if (ullFactor == 0) {
        uint64_t ullFreq;
        __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(ullFreq));
        if (ullFreq == 0) {
            return MonotonicNs();
        }
        ullFactor = static_cast<uint64_t>((static_cast<unsigned __int128>(1000000000ULL) << 32) / ullFreq);
        s_ullNsPerTick32.store(ullFactor, std::memory_order_relaxed);
    }
    uint64_t ullTicks;
    __asm__ volatile("isb; mrs %0, cntvct_el0" : "=r"(ullTicks)::"memory");
    return static_cast<uint64_t>((static_cast<unsigned __int128>(ullTicks) * ullFactor) >> 32);
#elif defined(__x86_64__)
    return TscNs();  // the time-stamp counter where it can be trusted
#else
    // Elsewhere the monotonic clock through the vDSO.
    return MonotonicNs();
#endif
}

}  // namespace neb_adapter

using neb_adapter::MonotonicNs;

extern "C" {

RAXO_API int32_t RAXO_GetTimeOfDay(RAXO_TIMEVAL_T *pstTime, RAXO_TIMEZONE_T *pstZone)
{
    if (pstZone != nullptr) {
        std::memset(pstZone, 0, sizeof(*pstZone));
    }
    if (pstTime == nullptr) {
        return -1;
    }
    struct timespec stTs;
    clock_gettime(CLOCK_REALTIME, &stTs);
    pstTime->tv_sec = static_cast<int64_t>(stTs.tv_sec);
    pstTime->tv_usec = static_cast<int64_t>(stTs.tv_nsec / 1000);
    return 0;
}

RAXO_API uint32_t RAXO_GetSysRunTime(void)
{
    // Truncation to 32 bits is the contract: it wraps after 2^32 ms.
    return static_cast<uint32_t>(MonotonicNs() / 1000000ULL);
}

RAXO_API uint64_t RAXO_GetFineTimeNs(void) { return neb_adapter::FineNs(); }

RAXO_API int32_t RAXO_SleepMs(uint32_t ulMs)
{
    if (ulMs == 0) {
        neb_adapter::BlockingCall([] {
#if !defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
            pthread_testcancel();  // a cancellation point like any sleep
#endif
            return sched_yield();
        });
        return 0;
    }
    neb_adapter::SleepUntilMonotonicNs(MonotonicNs() + static_cast<uint64_t>(ulMs) * 1000000ULL);
    return 0;
}

RAXO_API int32_t RAXO_StriCmp(const char *pcA, const char *pcB)
{
    if (pcA == pcB) {
        return 0;
    }
    if (pcA == nullptr) {
        return -1;
    }
    if (pcB == nullptr) {
        return 1;
    }
    // ASCII case folding, independent of the locale.
    const unsigned char *pucA = reinterpret_cast<const unsigned char *>(pcA);
    const unsigned char *pucB = reinterpret_cast<const unsigned char *>(pcB);
    for (;; ++pucA, ++pucB) {
        uint32_t ulA = *pucA, ulB = *pucB;
        if (ulA >= 'A' && ulA <= 'Z') ulA += 'a' - 'A';
        if (ulB >= 'A' && ulB <= 'Z') ulB += 'a' - 'A';
        if (ulA != ulB) {
            return ulA < ulB ? -1 : 1;
        }
        if (ulA == 0) {
            return 0;
        }
    }
}

RAXO_API int32_t RAXO_MemCmp(const void *pA, const void *pB, uint32_t ulCount)
{
    if (ulCount == 0 || pA == pB) {
        return 0;
    }
    if (pA == nullptr) {
        return -1;
    }
    if (pB == nullptr) {
        return 1;
    }
    const int lCmp = std::memcmp(pA, pB, ulCount);
    return lCmp < 0 ? -1 : (lCmp > 0 ? 1 : 0);
}

}  // extern "C"
