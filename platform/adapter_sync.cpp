// Mutexes and counting semaphores.
//
// Both objects live by value in the caller's records. An initialised one
// carries RAXO_OBJECT_MARK (a default glibc mutex is all zero bytes, so the
// mark is what makes "initialised" visible); a destroyed one is zero-filled.
// Every operation checks the mark first and fails with -1 (errno EINVAL) on
// an object that is not initialised, instead of handing zeros or garbage to
// the system.
//
// Semaphores are POSIX sem_t: glibc's and bionic's sem_post and sem_wait stay
// in user space while uncontended. Timed waits use an absolute deadline on
// CLOCK_MONOTONIC that is computed once; EINTR resumes the wait with that
// same deadline, so a signal neither ends a wait early nor stretches it.
//
// Every wait first tries for a token; only what follows, the blocking part
// (BlockOnSem), is a cancellation point (see adapter_internal.h).
#include "adapter_internal.h"

#include <cerrno>
#include <climits>
#include <cstring>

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

namespace {

using neb_adapter::MonotonicNs;

bool MutexReady(const RAXO_MUTEX_T *m) { return m != nullptr && m->ulMark == RAXO_OBJECT_MARK; }
bool SemReady(const RAXO_SEM_T *s) { return s != nullptr && s->ulMark == RAXO_OBJECT_MARK; }

int32_t Fail(int err) {
    errno = err;
    return -1;
}

// Largest wait handed to the system: about 146 years. Longer deadlines are
// waited for as this long, which keeps every sum below 2^63 nanoseconds.
constexpr uint64_t kMaxWaitNs = 1ULL << 62;

// No deadline: BlockOnSem waits for a token however long it takes.
constexpr uint64_t kForever = UINT64_MAX;

// One blocking wait for a token until the monotonic instant deadlineNs
// (kForever: no limit). 0 when taken, else the error number: ETIMEDOUT when
// the deadline (or, without a monotonic timed wait, a slice of at most
// 50 ms of it) has passed, EINTR after a signal.
int WaitOnce(sem_t *sem, uint64_t deadlineNs) {
#if defined(NEB_TSAN) && defined(NEB_HAVE_SEM_CLOCKWAIT)
    // ThreadSanitizer's sem_wait interceptor loses track of the thread when
    // a cancel unwinds through it (it then misses the thread's later
    // synchronisation); sem_clockwait is not intercepted.
    if (deadlineNs == kForever) {
        deadlineNs = MonotonicNs() + kMaxWaitNs;
    }
#endif
    if (deadlineNs == kForever) {
        return sem_wait(sem) == 0 ? 0 : errno;
    }
    struct timespec ts;
#if defined(NEB_HAVE_SEM_CLOCKWAIT)
    neb_adapter::MonotonicNsToTimespec(deadlineNs, &ts);
    if (sem_clockwait(sem, CLOCK_MONOTONIC, &ts) == 0) {
        NEB_TSAN_ACQUIRE(sem);
        return 0;
    }
#elif defined(NEB_HAVE_SEM_TIMEDWAIT_MONOTONIC_NP)
    neb_adapter::MonotonicNsToTimespec(deadlineNs, &ts);
    if (sem_timedwait_monotonic_np(sem, &ts) == 0) {
        return 0;
    }
#else
    // No monotonic timed wait: wait on the wall clock for at most 50 ms,
    // computed from the monotonic time left, so a step of the wall clock
    // shifts the end by at most one slice.
    uint64_t now = MonotonicNs();
    uint64_t slice = deadlineNs > now ? deadlineNs - now : 0;
    if (slice > 50000000ULL) slice = 50000000ULL;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t nsec = static_cast<uint64_t>(ts.tv_nsec) + slice;
    ts.tv_sec += static_cast<time_t>(nsec / 1000000000ULL);
    ts.tv_nsec = static_cast<long>(nsec % 1000000000ULL);
    if (sem_timedwait(sem, &ts) == 0) {
        return 0;
    }
#endif
    return errno;
}

// The blocking part of every wait, after its tries have failed: takes one
// token, waiting at most until deadlineNs (kForever: no limit). The one
// cancellation point of this file; a wait that ends with a token taken is
// never cancelled. EINTR and the end of a slice resume the wait with the
// same deadline. 0 when taken, else the error number (ETIMEDOUT when none
// came).
int BlockOnSem(sem_t *sem, uint64_t deadlineNs) {
    for (;;) {
        const uint64_t sliceEnd = neb_adapter::SliceEndNs(deadlineNs);
        const int err = neb_adapter::BlockingCall([sem, sliceEnd] { return WaitOnce(sem, sliceEnd); });
        if (err == 0) {
            return 0;
        }
        if (err == ETIMEDOUT && (deadlineNs == kForever || MonotonicNs() < deadlineNs)) {
            continue;  // a slice ended, not the wait
        }
        if (err != EINTR) {
            return err;
        }
    }
}

// Converts a wall-clock deadline into the nanoseconds left from nowReal
// (CLOCK_REALTIME ns): 0 when it has passed, at most kMaxWaitNs. The
// microseconds may exceed 999,999 (callers produce up to 1,998,999) or be
// negative; they are carried into the seconds.
uint64_t RemainingNs(const RAXO_TIMEVAL_T &deadline, int64_t nowReal) {
    int64_t sec = deadline.tv_sec;
    int64_t usec = deadline.tv_usec;
    int64_t carry = usec / 1000000;
    usec %= 1000000;
    if (usec < 0) {
        usec += 1000000;
        carry -= 1;
    }
    const int64_t nowSec = nowReal / 1000000000LL;
    const int64_t nowNsec = nowReal % 1000000000LL;
    int64_t dsec;
    if (__builtin_add_overflow(sec, carry, &sec) || __builtin_sub_overflow(sec, nowSec, &dsec)) {
        return (deadline.tv_sec > 0) ? kMaxWaitNs : 0;
    }
    const int64_t maxSec = static_cast<int64_t>(kMaxWaitNs / 1000000000ULL);
    if (dsec > maxSec) {
        return kMaxWaitNs;
    }
    if (dsec < -1) {
        return 0;
    }
    int64_t remaining = dsec * 1000000000LL + usec * 1000LL - nowNsec;
    return remaining > 0 ? static_cast<uint64_t>(remaining) : 0;
}

}  // namespace

extern "C" {

/* ---------------------------------------------------------------- mutex */

RAXO_API int32_t RAXO_MutexInit(RAXO_MUTEX_T *pstMutex, const void *pAttr) {
    if (pstMutex == nullptr || pAttr != nullptr) {
        return Fail(EINVAL);
    }
    std::memset(pstMutex, 0, sizeof(*pstMutex));
    int err = pthread_mutex_init(&pstMutex->stMutex, nullptr);
    if (err != 0) {
        std::memset(pstMutex, 0, sizeof(*pstMutex));
        return Fail(err);
    }
    pstMutex->ulMark = RAXO_OBJECT_MARK;
    return 0;
}

RAXO_API int32_t RAXO_MutexLock(RAXO_MUTEX_T *pstMutex) {
    if (!MutexReady(pstMutex)) {
        return Fail(EINVAL);
    }
    int err = pthread_mutex_lock(&pstMutex->stMutex);
    return err == 0 ? 0 : Fail(err);
}

RAXO_API int32_t RAXO_MutexUnLock(RAXO_MUTEX_T *pstMutex) {
    if (!MutexReady(pstMutex)) {
        return Fail(EINVAL);
    }
    int err = pthread_mutex_unlock(&pstMutex->stMutex);
    return err == 0 ? 0 : Fail(err);
}

RAXO_API int32_t RAXO_MutexDestroy(RAXO_MUTEX_T *pstMutex) {
    if (!MutexReady(pstMutex)) {
        return Fail(EINVAL); // never initialised (or destroyed): left alone
    }
    int err = pthread_mutex_destroy(&pstMutex->stMutex);
    if (err != 0) {
        return Fail(err); // e.g. EBUSY, still locked: left intact
    }
    std::memset(pstMutex, 0, sizeof(*pstMutex));
    return 0;
}

/* ------------------------------------------------------------ semaphore */

RAXO_API int32_t RAXO_SemInit(RAXO_SEM_T *pstSem, int32_t lShared, uint32_t ulCount) {
    if (pstSem == nullptr || lShared != 0 || ulCount > static_cast<uint32_t>(SEM_VALUE_MAX)) {
        return Fail(EINVAL);
    }
    std::memset(pstSem, 0, sizeof(*pstSem));
    if (sem_init(&pstSem->stSem, 0, ulCount) != 0) {
        int err = errno;
        std::memset(pstSem, 0, sizeof(*pstSem));
        return Fail(err);
    }
    pstSem->ulMark = RAXO_OBJECT_MARK;
    return 0;
}

RAXO_API int32_t RAXO_SemWait(RAXO_SEM_T *pstSem) {
    if (!SemReady(pstSem)) {
        return Fail(EINVAL);
    }
    if (sem_trywait(&pstSem->stSem) == 0) {
        return 0;
    }
    int err = BlockOnSem(&pstSem->stSem, kForever);
    return err == 0 ? 0 : Fail(err);
}

RAXO_API int32_t RAXO_SemPost(RAXO_SEM_T *pstSem) {
    if (!SemReady(pstSem)) {
        return Fail(EINVAL);
    }
    return sem_post(&pstSem->stSem) == 0 ? 0 : -1;
}

RAXO_API int32_t RAXO_SemDestroy(RAXO_SEM_T *pstSem) {
    if (!SemReady(pstSem)) {
        return Fail(EINVAL); // never initialised (or destroyed): left alone
    }
    if (sem_destroy(&pstSem->stSem) != 0) {
        return -1;
    }
    std::memset(pstSem, 0, sizeof(*pstSem));
    return 0;
}

RAXO_API int32_t RAXO_SemWaitTimeOut(RAXO_SEM_T *pstSem, uint32_t ulMs) {
    if (!SemReady(pstSem)) {
        return Fail(EINVAL);
    }
    if (sem_trywait(&pstSem->stSem) == 0) {
        return 0; // no clock read while a token is there
    }
    if (ulMs == 0) {
        return Fail(ETIMEDOUT);
    }
    int err = BlockOnSem(&pstSem->stSem, MonotonicNs() + static_cast<uint64_t>(ulMs) * 1000000ULL);
    return err == 0 ? 0 : Fail(err);
}

RAXO_API int32_t RAXO_SemTimedWait(RAXO_SEM_T *pstSem, const RAXO_TIMEVAL_T *pstDeadline) {
    if (!SemReady(pstSem) || pstDeadline == nullptr) {
        return Fail(EINVAL);
    }
    if (sem_trywait(&pstSem->stSem) == 0) {
        return 0; // a token that is there is taken whatever the deadline
    }
    // Read both clocks once, back to back, and turn the deadline into a
    // monotonic one; from here on a step of the wall clock does not count.
    int64_t nowReal = neb_adapter::RealtimeNs();
    uint64_t nowMono = MonotonicNs();
    uint64_t waitNs = RemainingNs(*pstDeadline, nowReal);
    if (waitNs == 0) {
        return Fail(ETIMEDOUT);
    }
    int err = BlockOnSem(&pstSem->stSem, nowMono + waitNs);
    return err == 0 ? 0 : Fail(err);
}

}  // extern "C"
