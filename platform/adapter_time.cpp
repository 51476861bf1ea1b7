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

namespace neb_adapter {

uint64_t MonotonicNs() {
    struct timespec stTs;
    clock_gettime(CLOCK_MONOTONIC, &stTs);
    return static_cast<uint64_t>(stTs.tv_sec) * 1000000000ULL + static_cast<uint64_t>(stTs.tv_nsec);
}

int64_t RealtimeNs() {
    struct timespec stTs;
    clock_gettime(CLOCK_REALTIME, &stTs);
    return static_cast<int64_t>(stTs.tv_sec) * 1000000000LL + static_cast<int64_t>(stTs.tv_nsec);
}

void MonotonicNsToTimespec(uint64_t ullNs, struct timespec *pstTs) {
    pstTs->tv_sec = static_cast<time_t>(ullNs / 1000000000ULL);
    pstTs->tv_nsec = static_cast<long>(ullNs % 1000000000ULL);
}

void SleepUntilMonotonicNs(uint64_t ullDeadlineNs) {
    for (;;) {
        const uint64_t ullSliceEndNs = SliceEndNs(ullDeadlineNs);
        struct timespec stTs;
        MonotonicNsToTimespec(ullSliceEndNs, &stTs);
        // clock_nanosleep returns the error number itself (it does not set
        // errno). EINTR: a signal handler ran; sleep on to the same deadline.
        const int lErr = BlockingCall([&stTs] { return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &stTs, nullptr); });
        if (lErr != EINTR && ullSliceEndNs == ullDeadlineNs) {
            return;
        }
    }
}

}  // namespace neb_adapter

using neb_adapter::MonotonicNs;

extern "C" {

RAXO_API int32_t RAXO_GetTimeOfDay(RAXO_TIMEVAL_T *pstTime, RAXO_TIMEZONE_T *pstZone) {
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

RAXO_API uint32_t RAXO_GetSysRunTime(void) {
    // Truncation to 32 bits is the contract: it wraps after 2^32 ms.
    return static_cast<uint32_t>(MonotonicNs() / 1000000ULL);
}

RAXO_API uint64_t RAXO_GetFineTimeNs(void) {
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
#else
    // Elsewhere the monotonic clock through the vDSO.
    return MonotonicNs();
#endif
}

RAXO_API int32_t RAXO_SleepMs(uint32_t ulMs) {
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

RAXO_API int32_t RAXO_StriCmp(const char *pcA, const char *pcB) {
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

RAXO_API int32_t RAXO_MemCmp(const void *pA, const void *pB, uint32_t ulCount) {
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
