// Mutexes and counting semaphores: the RAXO_ operations over POSIX objects.
//
// Both objects live by value in the caller's records. An initialised one
// carries RAXO_OBJECT_MARK (a default glibc mutex is all zero bytes, so the
// mark is what makes "initialised" visible); a destroyed one is zero-filled.
// Every operation checks the mark first and fails with -1 (errno EINVAL) on
// an object that is not initialised, instead of handing zeros or garbage to
// the system.
//
// Semaphores are POSIX sem_t: glibc's and bionic's sem_post and sem_wait stay
// in user space while uncontended. A wait that finds no token spins for a
// while first (adapter_spin.cpp), then sleeps (adapter_sem_wait.cpp).
#include "adapter_internal.h"
#include "adapter_sync_internal.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include <semaphore.h>

namespace {

using neb_adapter::MonotonicNs;

bool MutexReady(const RAXO_MUTEX_T *pstMutex) { return pstMutex != nullptr && pstMutex->ulMark == RAXO_OBJECT_MARK; }
bool SemReady(const RAXO_SEM_T *pstSem) { return pstSem != nullptr && pstSem->ulMark == RAXO_OBJECT_MARK; }

int32_t Fail(int lErr)
{
    errno = lErr;
    return -1;
}

// The spin, then the blocking step, of a wait for pstSem's token that has
// found none: for at most ullWaitNs, ending at ullDeadlineNs (kForever,
// kNoSpinLimit: no limit). 0 or -1. Out of line: a wait that finds its
// token at once (RAXO_SemWaitTimeOut's try) then saves no registers.
__attribute__((noinline)) int32_t SpinThenBlock(RAXO_SEM_T *pstSem, uint64_t ullWaitNs, uint64_t ullDeadlineNs)
{
    neb_adapter::SemSpin stSpin(pstSem, ullWaitNs);
    if (stSpin.Took()) {
        return 0;
    }
    const int lErr = neb_adapter::BlockOnSem(&pstSem->stSem, ullDeadlineNs);
    return lErr == 0 ? 0 : Fail(lErr);
}

// RAXO_SemWaitWatched past its checks: the spin on the watched word, the
// announcement and its second look, then the blocking step. A hand-over
// caught in the spin reads no clock: the blocking step's deadline is ulMs
// from when the clock is read for it, less what the spin took.
int32_t WaitWatched(RAXO_SEM_T *pstSem, uint32_t ulMs, void *const *ppWatch, uint32_t *pulAsleep)
{
    const uint64_t ullWaitNs = static_cast<uint64_t>(ulMs) * 1000000ULL;
    neb_adapter::SemSpin stSpin(pstSem, ullWaitNs, ppWatch);
    if (stSpin.Took()) {
        return RAXO_SEM_WATCH_SEEN;  // the flag was never raised
    }
    int32_t lResult = RAXO_SEM_WATCH_SEEN;
    if (!neb_adapter::AnnounceSleep(pulAsleep, ppWatch)) {
        const uint64_t ullSpunNs = stSpin.SpunNs();
        const uint64_t ullDeadlineNs = MonotonicNs() + (ullWaitNs > ullSpunNs ? ullWaitNs - ullSpunNs : 0);
        const int lErr = neb_adapter::BlockOnSem(&pstSem->stSem, ullDeadlineNs);
        lResult = lErr == 0 ? 0 : Fail(lErr);
    }
    // Relaxed: a poster that still finds it raised posts once too many,
    // which only makes a later wait's blocking step return at once.
    __atomic_store_n(pulAsleep, 0U, __ATOMIC_RELAXED);
    return lResult;
}

}  // namespace

extern "C" {

/* ---------------------------------------------------------------- mutex */

RAXO_API int32_t RAXO_MutexInit(RAXO_MUTEX_T *pstMutex, const void *pAttr)
{
    if (pstMutex == nullptr || pAttr != nullptr) {
        return Fail(EINVAL);
    }
    std::memset(pstMutex, 0, sizeof(*pstMutex));
    int lErr = pthread_mutex_init(&pstMutex->stMutex, nullptr);
    if (lErr != 0) {
        std::memset(pstMutex, 0, sizeof(*pstMutex));
        return Fail(lErr);
    }
    pstMutex->ulMark = RAXO_OBJECT_MARK;
    neb_adapter::PrepareSpin();
    return 0;
}

RAXO_API int32_t RAXO_MutexLock(RAXO_MUTEX_T *pstMutex)
{
    if (!MutexReady(pstMutex)) {
        return Fail(EINVAL);
    }
    if (neb_adapter::SpinForMutex(&pstMutex->stMutex)) {
        return 0;
    }
    int lErr = pthread_mutex_lock(&pstMutex->stMutex);
    return lErr == 0 ? 0 : Fail(lErr);
}

RAXO_API int32_t RAXO_MutexUnLock(RAXO_MUTEX_T *pstMutex)
{
    if (!MutexReady(pstMutex)) {
        return Fail(EINVAL);
    }
    int lErr = pthread_mutex_unlock(&pstMutex->stMutex);
    return lErr == 0 ? 0 : Fail(lErr);
}

RAXO_API int32_t RAXO_MutexDestroy(RAXO_MUTEX_T *pstMutex)
{
    if (!MutexReady(pstMutex)) {
        return Fail(EINVAL);  // never initialised (or destroyed): left alone
    }
    int lErr = pthread_mutex_destroy(&pstMutex->stMutex);
    if (lErr != 0) {
        return Fail(lErr);  // e.g. EBUSY, still locked: left intact
    }
    std::memset(pstMutex, 0, sizeof(*pstMutex));
    return 0;
}

/* ------------------------------------------------------------ semaphore */

RAXO_API int32_t RAXO_SemInit(RAXO_SEM_T *pstSem, int32_t lShared, uint32_t ulCount)
{
    if (pstSem == nullptr || lShared != 0 || ulCount > static_cast<uint32_t>(SEM_VALUE_MAX)) {
        return Fail(EINVAL);
    }
    std::memset(pstSem, 0, sizeof(*pstSem));
    if (sem_init(&pstSem->stSem, 0, ulCount) != 0) {
        int lErr = errno;
        std::memset(pstSem, 0, sizeof(*pstSem));
        return Fail(lErr);
    }
    pstSem->ulMark = RAXO_OBJECT_MARK;
    neb_adapter::PrepareSpin();  // measured here, once, rather than in some first wait
    return 0;
}

RAXO_API int32_t RAXO_SemWait(RAXO_SEM_T *pstSem)
{
    if (!SemReady(pstSem)) {
        return Fail(EINVAL);
    }
    return SpinThenBlock(pstSem, neb_adapter::kNoSpinLimit, neb_adapter::kForever);
}

RAXO_API int32_t RAXO_SemPost(RAXO_SEM_T *pstSem)
{
    if (!SemReady(pstSem)) {
        return Fail(EINVAL);
    }
    return sem_post(&pstSem->stSem) == 0 ? 0 : -1;
}

RAXO_API int32_t RAXO_SemDestroy(RAXO_SEM_T *pstSem)
{
    if (!SemReady(pstSem)) {
        return Fail(EINVAL);  // never initialised (or destroyed): left alone
    }
    if (sem_destroy(&pstSem->stSem) != 0) {
        return -1;
    }
    std::memset(pstSem, 0, sizeof(*pstSem));
    return 0;
}

RAXO_API int32_t RAXO_SemWaitTimeOut(RAXO_SEM_T *pstSem, uint32_t ulMs)
{
    if (!SemReady(pstSem)) {
        return Fail(EINVAL);
    }
    if (sem_trywait(&pstSem->stSem) == 0) {
        return 0;  // no clock read while a token is there
    }
    if (ulMs == 0) {
        return Fail(ETIMEDOUT);
    }
    const uint64_t ullWaitNs = static_cast<uint64_t>(ulMs) * 1000000ULL;
    return SpinThenBlock(pstSem, ullWaitNs, MonotonicNs() + ullWaitNs);
}

RAXO_API int32_t RAXO_SemWaitWatched(RAXO_SEM_T *pstSem, uint32_t ulMs, void *const *ppWatch, uint32_t *pulAsleep)
{
    if (!SemReady(pstSem)) return Fail(EINVAL);
    if (ppWatch == nullptr) return Fail(EINVAL);
    if (pulAsleep == nullptr) return Fail(EINVAL);
    return WaitWatched(pstSem, ulMs, ppWatch, pulAsleep);
}

RAXO_API int32_t RAXO_SemTimedWait(RAXO_SEM_T *pstSem, const RAXO_TIMEVAL_T *pstDeadline)
{
    if (!SemReady(pstSem) || pstDeadline == nullptr) {
        return Fail(EINVAL);
    }
    if (sem_trywait(&pstSem->stSem) == 0) {
        return 0;  // a token that is there is taken whatever the deadline
    }
    // Read both clocks once, back to back, and turn the deadline into a
    // monotonic one; from here on a step of the wall clock does not count.
    const int64_t llNowRealNs = neb_adapter::RealtimeNs();
    const uint64_t ullNowMonoNs = MonotonicNs();
    const uint64_t ullWaitNs = neb_adapter::RemainingNs(*pstDeadline, llNowRealNs);
    if (ullWaitNs == 0) {
        return Fail(ETIMEDOUT);
    }
    return SpinThenBlock(pstSem, ullWaitNs, ullNowMonoNs + ullWaitNs);
}

}  // extern "C"
