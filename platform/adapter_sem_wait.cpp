// The blocking step of a semaphore wait: which monotonic timed wait this C
// library offers, and the deadline arithmetic around it.
//
// Timed waits use an absolute deadline on CLOCK_MONOTONIC that is computed
// once; EINTR resumes the wait with that same deadline, so a signal neither
// ends a wait early nor stretches it. The wait itself is the cancellation
// point of the semaphore operations (see adapter_internal.h).
#include "adapter_internal.h"
#include "adapter_sync_internal.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <semaphore.h>

// Which monotonic timed wait the C library offers.
#if defined(__ANDROID__)
#if __ANDROID_API__ >= 30
#define NEB_HAVE_SEM_CLOCKWAIT 1 /* bionic: API level 30 */
#elif __ANDROID_API__ >= 28
#define NEB_HAVE_SEM_TIMEDWAIT_MONOTONIC_NP 1 /* bionic: API level 28 */
#endif
#elif defined(__GLIBC__)
#if __GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30)
#define NEB_HAVE_SEM_CLOCKWAIT 1 /* glibc 2.30 */
#endif
#endif

// ThreadSanitizer intercepts sem_post (a release on the semaphore's address)
// and sem_wait, sem_trywait and sem_timedwait (an acquire), but not
// sem_clockwait: without help it misses the hand-over of a token taken there
// and reports the data it guards as a race.
#if defined(__SANITIZE_THREAD__)
#define NEB_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NEB_TSAN 1
#endif
#endif
#if defined(NEB_TSAN)
#include <sanitizer/tsan_interface.h>
#define NEB_TSAN_ACQUIRE(addr) __tsan_acquire(addr)
#else
#define NEB_TSAN_ACQUIRE(addr) ((void)0)
#endif

namespace neb_adapter {

namespace {

#if !defined(NEB_HAVE_SEM_CLOCKWAIT) && !defined(NEB_HAVE_SEM_TIMEDWAIT_MONOTONIC_NP)
// Without a monotonic timed wait, the longest wall-clock wait of one slice.
constexpr uint64_t kRealtimeSliceNs = 50000000ULL;
#endif

// One blocking wait for a token until the monotonic instant ullDeadlineNs
// (kForever: no limit). 0 when taken, else the error number: ETIMEDOUT when
// the deadline (or, without a monotonic timed wait, a slice of at most
// 50 ms of it) has passed, EINTR after a signal.
int WaitOnce(sem_t *pstSem, uint64_t ullDeadlineNs)
{
#if defined(NEB_TSAN) && defined(NEB_HAVE_SEM_CLOCKWAIT)
    // ThreadSanitizer's sem_wait interceptor loses track of the thread when
    // a cancel unwinds through it (it then misses the thread's later
    // synchronisation); sem_clockwait is not intercepted.
    if (ullDeadlineNs == kForever) {
        ullDeadlineNs = MonotonicNs() + kMaxWaitNs;
    }
#endif
    if (ullDeadlineNs == kForever) {
        return sem_wait(pstSem) == 0 ? 0 : errno;
    }
    struct timespec stTs;
#if defined(NEB_HAVE_SEM_CLOCKWAIT)
    MonotonicNsToTimespec(ullDeadlineNs, &stTs);
    if (sem_clockwait(pstSem, CLOCK_MONOTONIC, &stTs) == 0) {
        NEB_TSAN_ACQUIRE(pstSem);
        return 0;
    }
#elif defined(NEB_HAVE_SEM_TIMEDWAIT_MONOTONIC_NP)
    MonotonicNsToTimespec(ullDeadlineNs, &stTs);
    if (sem_timedwait_monotonic_np(pstSem, &stTs) == 0) {
        return 0;
    }
#else
    // No monotonic timed wait: wait on the wall clock for at most one
    // slice, computed from the monotonic time left, so a step of the wall
    // clock shifts the end by at most one slice.
    const uint64_t ullNowNs = MonotonicNs();
    uint64_t ullSliceNs = ullDeadlineNs > ullNowNs ? ullDeadlineNs - ullNowNs : 0;
    if (ullSliceNs > kRealtimeSliceNs) ullSliceNs = kRealtimeSliceNs;
    clock_gettime(CLOCK_REALTIME, &stTs);
    const uint64_t ullNsec = static_cast<uint64_t>(stTs.tv_nsec) + ullSliceNs;
    stTs.tv_sec += static_cast<time_t>(ullNsec / 1000000000ULL);
    stTs.tv_nsec = static_cast<long>(ullNsec % 1000000000ULL);
    if (sem_timedwait(pstSem, &stTs) == 0) {
        return 0;
    }
#endif
    return errno;
}

}  // namespace

int BlockOnSem(sem_t *pstSem, uint64_t ullDeadlineNs)
{
    for (;;) {
        const uint64_t ullSliceEndNs = SliceEndNs(ullDeadlineNs);
        const int lErr = BlockingCall([pstSem, ullSliceEndNs] { return WaitOnce(pstSem, ullSliceEndNs); });
        if (lErr == 0) {
            return 0;
        }
        if (lErr == ETIMEDOUT && (ullDeadlineNs == kForever || MonotonicNs() < ullDeadlineNs)) {
            continue;  // a slice ended, not the wait
        }
        if (lErr != EINTR) {
            return lErr;
        }
    }
}

// ThreadSanitizer takes no standalone fence: there the store and the load
// are sequentially consistent operations instead, which the language's
// model orders alike against the poster's fenced pair.
bool AnnounceSleep(uint32_t *pulAsleep, void *const *ppWatch)
{
#if defined(NEB_TSAN)
    __atomic_store_n(pulAsleep, 1U, __ATOMIC_SEQ_CST);
    return __atomic_load_n(ppWatch, __ATOMIC_SEQ_CST) != nullptr;
#else
    __atomic_store_n(pulAsleep, 1U, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return __atomic_load_n(ppWatch, __ATOMIC_ACQUIRE) != nullptr;
#endif
}

uint64_t RemainingNs(const RAXO_TIMEVAL_T &stDeadline, int64_t llNowRealNs)
{
    int64_t llSec = stDeadline.tv_sec;
    int64_t llUsec = stDeadline.tv_usec;
    int64_t llCarry = llUsec / 1000000;
    llUsec %= 1000000;
    if (llUsec < 0) {
        llUsec += 1000000;
        llCarry -= 1;
    }
    const int64_t llNowSec = llNowRealNs / 1000000000LL;
    const int64_t llNowNsec = llNowRealNs % 1000000000LL;
    int64_t llDeltaSec;
    if (__builtin_add_overflow(llSec, llCarry, &llSec) || __builtin_sub_overflow(llSec, llNowSec, &llDeltaSec)) {
        return (stDeadline.tv_sec > 0) ? kMaxWaitNs : 0;
    }
    const int64_t llMaxSec = static_cast<int64_t>(kMaxWaitNs / 1000000000ULL);
    if (llDeltaSec > llMaxSec) {
        return kMaxWaitNs;
    }
    if (llDeltaSec < -1) {
        return 0;
    }
    const int64_t llRemaining = llDeltaSec * 1000000000LL + llUsec * 1000LL - llNowNsec;
    return llRemaining > 0 ? static_cast<uint64_t>(llRemaining) : 0;
}

}  // namespace neb_adapter
