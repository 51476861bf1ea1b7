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
// Spin, then park: a wait that finds no token first tries for one for a few
// microseconds (SpinStep) and only then sleeps in the kernel, in a blocking
// step that is the same as without the spin. A hand-over between two threads
// that are both running then costs neither a system call nor a wake-up.
//
// Every wait first tries for a token; only what follows, the blocking part
// (BlockOnSem), is a cancellation point (see adapter_internal.h).
#include "adapter_internal.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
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

/* ------------------------------------------------------ spin, then park
 *
 * A thread that sleeps on a semaphore costs whoever posts next a wake-up:
 * a system call, then the sleeper's way back onto a CPU, often tens of
 * microseconds on virtual CPUs, more than the whole hand-over it waits for.
 * So a wait that finds no token first tries for one, with a pause between
 * tries, for at most its semaphore's spin budget; a token found then costs
 * no system call (nor does its post: no thread sleeps). The budget adapts
 * to whether spinning paid off on that semaphore lately:
 *  - a token found while spinning keeps it at least twice the time it took;
 *  - a short sleep (the token came soon after the spin gave up) doubles it;
 *    at its maximum, eight of those in a row mean spinning does not pay at
 *    this pace, and it drops to its minimum for the next 64 fruitless waits
 *    (a token found ends that early) before it learns again: the short
 *    sleeps may be the spin's own doing, a spinner holding the CPU its
 *    poster needs;
 *  - a long sleep (an idle waiter, a time-out) halves it.
 * The budget lives in the semaphore's ulReserved word (see StoreBudget; 0:
 * not learnt yet), which only this file uses: zero after RAXO_SemInit, atomic
 * and relaxed, since it is a hint and any waiter may update it. On a
 * machine, or in a process, with one CPU nobody can post while we spin, so
 * no wait spins there. Tries are counted, not timed, so that the spin reads
 * no clock: how long one try takes is measured once per process. */

constexpr uint32_t kSpinMaxNs = 20000;    // never longer than 20 us
constexpr uint32_t kSpinMinNs = 500;      // kept, so that it can learn again
constexpr uint32_t kSpinFirstNs = 4000;   // before a semaphore has learnt
constexpr uint64_t kShortParkNs = 200000; // a sleep this short: a hand-over missed

// A pause of a few dozen to a few hundred cycles that leaves the memory bus
// and the sibling hyper-thread alone.
inline void PauseBriefly() {
    for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        __asm__ __volatile__("yield" ::: "memory");
#else
        __asm__ __volatile__("" ::: "memory");
#endif
    }
}

unsigned CpusOfThisProcess() {
#if defined(CPU_COUNT)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1U;
}

struct SpinTuning {
    bool bSpin;            // false with one CPU
    uint32_t ulNsPerTry;   // one try and its pause, measured
    uint32_t ulMaxSpinners; // semaphore waits that may spin at once
};

// How many semaphore waits spin at once: half the process's CPUs, at least
// one. A spinner only pays while the thread that will post has a CPU to
// run on; with more waiting threads than CPUs (more FIDs than busy cores)
// unbounded spinning takes the CPUs from the posters it waits for. A wait
// that finds the bound reached parks at once. NEB_ADAPTER_SPIN in the
// environment, read once, changes the policy for measurements: "off" (no
// wait spins) or "unbounded" (every wait may spin).
unsigned SpinnersFor(unsigned cpus) { return cpus / 2 > 1 ? cpus / 2 : 1U; }

SpinTuning MeasureSpin() {
    const unsigned cpus = CpusOfThisProcess();
    SpinTuning t{cpus > 1, 1, SpinnersFor(cpus)};
    const char *policy = getenv("NEB_ADAPTER_SPIN");
    if (policy != nullptr && std::strcmp(policy, "off") == 0) t.bSpin = false;
    if (policy != nullptr && std::strcmp(policy, "unbounded") == 0) t.ulMaxSpinners = UINT32_MAX;
    if (!t.bSpin) return t;
    sem_t probe;
    if (sem_init(&probe, 0, 0) != 0) return SpinTuning{false, 1, 0};
    const int savedErrno = errno;
    constexpr uint32_t kTries = 256;
    const uint64_t t0 = MonotonicNs();
    for (uint32_t i = 0; i < kTries; ++i) {
        PauseBriefly();
        (void)sem_trywait(&probe);
    }
    const uint64_t ns = (MonotonicNs() - t0) / kTries;
    errno = savedErrno;
    (void)sem_destroy(&probe);
    // (A preempted measurement gives a longer try, so fewer of them: the
    // spin only gets shorter.)
    t.ulNsPerTry = ns == 0 ? 1U : (ns > kSpinMaxNs ? kSpinMaxNs : static_cast<uint32_t>(ns));
    return t;
}

// Measured once per process. (pthread_once rather than a function-local
// static: a guarded static needs the C++ runtime, which the Android build of
// the adapter does not link.)
SpinTuning g_tuning{false, 1, 0};
pthread_once_t g_tuningOnce = PTHREAD_ONCE_INIT;

void MeasureTuning() { g_tuning = MeasureSpin(); }

const SpinTuning &Tuning() {
    (void)pthread_once(&g_tuningOnce, MeasureTuning);
    return g_tuning;
}

// The word: the budget in nanoseconds in the low 16 bits, above them the
// number of fruitless spins in a row at the maximum (4 bits), above that
// the fruitless waits left at the minimum before the budget may grow again
// (8 bits).
constexpr uint32_t kStreakShift = 16;
constexpr uint32_t kBudgetMask = (1U << kStreakShift) - 1U;
constexpr uint32_t kMaxStreak = 8;
constexpr uint32_t kCoolShift = 20;
constexpr uint32_t kCoolWaits = 64;
static_assert(kSpinMaxNs <= kBudgetMask, "the budget fits its bits");

uint32_t StreakOf(uint32_t word) { return (word >> kStreakShift) & 0xFU; }
uint32_t CoolOf(uint32_t word) { return (word >> kCoolShift) & 0xFFU; }

uint32_t LoadWord(RAXO_SEM_T *s) { return __atomic_load_n(&s->ulReserved, __ATOMIC_RELAXED); }

uint32_t BudgetOf(uint32_t word) {
    const uint32_t b = word & kBudgetMask;
    return b == 0 ? kSpinFirstNs : b;
}

void StoreBudget(RAXO_SEM_T *s, uint64_t ns, uint32_t streak = 0, uint32_t cool = 0) {
    const uint32_t b = ns > kSpinMaxNs ? kSpinMaxNs : (ns < kSpinMinNs ? kSpinMinNs : static_cast<uint32_t>(ns));
    __atomic_store_n(&s->ulReserved, b | (streak << kStreakShift) | (cool << kCoolShift), __ATOMIC_RELAXED);
}

// Semaphore waits spinning now, against SpinTuning::ulMaxSpinners. Relaxed:
// a count that admits one spinner too many for a moment costs a few
// microseconds of one CPU and orders nothing.
std::atomic<uint32_t> g_spinners{0};

// A place among the spinners, if one is free; given back when it goes out
// of scope.
class SpinnerPlace {
public:
    explicit SpinnerPlace(uint32_t ulMax) : m_ulMax(ulMax) { (void)TryTake(); }
    ~SpinnerPlace() {
        if (m_bHeld) g_spinners.fetch_sub(1, std::memory_order_relaxed);
    }
    SpinnerPlace(const SpinnerPlace &) = delete;
    SpinnerPlace &operator=(const SpinnerPlace &) = delete;
    bool TryTake() {
        if (!m_bHeld) {
            m_bHeld = g_spinners.fetch_add(1, std::memory_order_relaxed) < m_ulMax;
            if (!m_bHeld) g_spinners.fetch_sub(1, std::memory_order_relaxed);
        }
        return m_bHeld;
    }
    bool Held() const { return m_bHeld; }

private:
    uint32_t m_ulMax;
    bool m_bHeld = false;
};

// How long a wait tries for a place among the spinners before it parks: a
// hand-over's other side gives its place back a moment after its token
// came (its post and our wait are a few hundred ns apart), and missing that
// would make every other hand-over of a ping-pong a wake-up.
constexpr uint32_t kPlaceWaitNs = 2000;

// The spin before a wait's blocking step. Constructed after the semaphore's
// checks: tries for a token for at most the budget and at most limitNs (the
// time a timed wait has left), once it has a place among the spinners
// (looking for one, and for a token, for at most kPlaceWaitNs). When none
// came, its destruction, after the blocking step, learns from how long that
// step slept (a wait that found no place learns nothing). Leaves errno as
// it found it.
class SpinStep {
public:
    SpinStep(RAXO_SEM_T *s, uint64_t limitNs) : m_pSem(s) {
        const SpinTuning &t = Tuning();
        if (!t.bSpin) {
            m_pSem = nullptr;
            return;
        }
        const int savedErrno = errno;
        SpinnerPlace place(t.ulMaxSpinners);
        const uint64_t placeTries = (limitNs < kPlaceWaitNs ? limitNs : kPlaceWaitNs) / t.ulNsPerTry;
        for (uint64_t i = 0; !place.Held() && i < placeTries; ++i, PauseBriefly()) {
            if (sem_trywait(&s->stSem) == 0) {
                m_bTook = true;
                break;
            }
            (void)place.TryTake();
        }
        if (m_bTook || !place.Held()) {
            m_pSem = nullptr;
            errno = savedErrno;
            return;
        }
        m_ulWord = LoadWord(s);
        m_ulBudget = BudgetOf(m_ulWord);
        const uint64_t ns = limitNs < m_ulBudget ? limitNs : m_ulBudget;
        const uint64_t tries = ns / t.ulNsPerTry;
        for (uint64_t i = 0; i < tries; ++i, PauseBriefly()) {
            if (sem_trywait(&s->stSem) == 0) {
                const uint64_t spent = i * t.ulNsPerTry;
                if (2 * spent > m_ulBudget || (m_ulWord >> kStreakShift) != 0) {  // also ends a cool-down
                    StoreBudget(s, 2 * spent > m_ulBudget ? 2 * spent : m_ulBudget);
                }
                m_bTook = true;
                m_pSem = nullptr;
                break;
            }
        }
        errno = savedErrno;
        if (m_pSem != nullptr) m_ullParkedAt = MonotonicNs();
    }
    ~SpinStep() {
        if (m_pSem == nullptr) return;
        const int savedErrno = errno;
        const uint64_t slept = MonotonicNs() - m_ullParkedAt;
        errno = savedErrno;
        const uint32_t cool = CoolOf(m_ulWord);
        if (cool != 0) {
            StoreBudget(m_pSem, kSpinMinNs, 0, cool - 1);
        } else if (slept >= kShortParkNs) {
            StoreBudget(m_pSem, m_ulBudget / 2);
        } else if (m_ulBudget < kSpinMaxNs) {
            StoreBudget(m_pSem, 2ULL * m_ulBudget);
        } else {
            // At the maximum and still short: a few of these in a row (a
            // preempted poster is one) and spinning is given up for a
            // cool-down, to be learnt again from the minimum.
            const uint32_t streak = StreakOf(m_ulWord) + 1;
            if (streak >= kMaxStreak) {
                StoreBudget(m_pSem, kSpinMinNs, 0, kCoolWaits);
            } else {
                StoreBudget(m_pSem, kSpinMaxNs, streak);
            }
        }
    }
    SpinStep(const SpinStep &) = delete;
    SpinStep &operator=(const SpinStep &) = delete;
    bool Took() const { return m_bTook; }

private:
    RAXO_SEM_T *m_pSem;  // null: nothing to learn after the blocking step
    uint32_t m_ulWord = 0;
    uint32_t m_ulBudget = 0;
    uint64_t m_ullParkedAt = 0;
    bool m_bTook = false;
};

constexpr uint64_t kNoLimit = UINT64_MAX;

// A mutex that is taken is tried for a little while too before the thread
// sleeps on it: the library holds its mutexes for a few hundred
// nanoseconds, and a waiter that spun for a semaphore's token often
// arrives at the mutex while the poster still holds it (a queue's writer
// posts before it unlocks). Without this it would sleep and make the
// holder's unlock a wake-up. No clock, no adaptation: the bound is short.
constexpr uint32_t kMutexSpinNs = 4000;

bool SpinForMutex(pthread_mutex_t *m) {
    const SpinTuning &t = Tuning();
    if (!t.bSpin) return false;
    const uint32_t tries = kMutexSpinNs / t.ulNsPerTry;
    for (uint32_t i = 0; i < tries; ++i, PauseBriefly()) {
        if (pthread_mutex_trylock(m) == 0) return true;
    }
    return false;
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
    (void)Tuning();
    return 0;
}

RAXO_API int32_t RAXO_MutexLock(RAXO_MUTEX_T *pstMutex) {
    if (!MutexReady(pstMutex)) {
        return Fail(EINVAL);
    }
    if (SpinForMutex(&pstMutex->stMutex)) {
        return 0;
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
    (void)Tuning();  // measured here, once, rather than in some first wait
    return 0;
}

RAXO_API int32_t RAXO_SemWait(RAXO_SEM_T *pstSem) {
    if (!SemReady(pstSem)) {
        return Fail(EINVAL);
    }
    SpinStep spin(pstSem, kNoLimit);
    if (spin.Took()) {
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
    const uint64_t waitNs = static_cast<uint64_t>(ulMs) * 1000000ULL;
    const uint64_t deadlineNs = MonotonicNs() + waitNs;
    SpinStep spin(pstSem, waitNs);
    if (spin.Took()) {
        return 0;
    }
    int err = BlockOnSem(&pstSem->stSem, deadlineNs);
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
    SpinStep spin(pstSem, waitNs);
    if (spin.Took()) {
        return 0;
    }
    int err = BlockOnSem(&pstSem->stSem, nowMono + waitNs);
    return err == 0 ? 0 : Fail(err);
}

}  // extern "C"
