/*
 * Between the three sources of the adapter's mutexes and semaphores:
 *  - adapter_sync.cpp maps the RAXO_ mutex and semaphore operations onto
 *    the system's objects, checking each object's mark;
 *  - adapter_spin.cpp decides whether, and how long, a wait spins before it
 *    sleeps;
 *  - adapter_sem_wait.cpp is the blocking step: the monotonic timed wait
 *    this C library offers, signals and cancellation.
 */
#ifndef NEB_ADAPTER_SYNC_INTERNAL_H
#define NEB_ADAPTER_SYNC_INTERNAL_H

#include <cstdint>

#include <pthread.h>
#include <semaphore.h>

#include "neb_os_adapter.h"

namespace neb_adapter {

/* ---- The blocking step (adapter_sem_wait.cpp) ---- */

// Largest wait handed to the system: about 146 years. Longer deadlines are
// waited for as this long, which keeps every sum below 2^63 nanoseconds.
constexpr uint64_t kMaxWaitNs = 1ULL << 62;

// No deadline: BlockOnSem waits for a token however long it takes.
constexpr uint64_t kForever = UINT64_MAX;

// Takes one token of pstSem, sleeping until the monotonic instant
// ullDeadlineNs at most (kForever: no limit). The one cancellation point of
// the semaphore waits; a wait that ends with a token taken is never
// cancelled. A signal resumes the wait with the same deadline. 0 when
// taken, else the error number (ETIMEDOUT when none came).
int BlockOnSem(sem_t *pstSem, uint64_t ullDeadlineNs);

// The waiter's half of RAXO_SemWaitWatched's pair: stores 1 at *pulAsleep,
// then (a full fence between) reads *ppWatch; true when it is non-null.
bool AnnounceSleep(uint32_t *pulAsleep, void *const *ppWatch);

// The nanoseconds from llNowRealNs (CLOCK_REALTIME) to the wall-clock
// deadline stDeadline: 0 when it has passed, at most kMaxWaitNs. Its
// microseconds may exceed 999,999 or be negative; they carry into the
// seconds.
uint64_t RemainingNs(const RAXO_TIMEVAL_T &stDeadline, int64_t llNowRealNs);

/* ---- The spin before the blocking step (adapter_spin.cpp) ---- */

// Measures, once per process, what the spin policy needs (the CPUs, one
// try's cost); the first mutex or semaphore made calls it, so that no wait
// pays for it.
void PrepareSpin();

// Tries for a taken mutex for a few microseconds: true when it got it.
bool SpinForMutex(pthread_mutex_t *pstMutex);

// No limit on a spin but its semaphore's budget.
constexpr uint64_t kNoSpinLimit = UINT64_MAX;

// The spin of one semaphore wait, made after the semaphore's checks and
// before its blocking step: tries for a token (or, with ppWatch, waits for
// *ppWatch to turn non-null, taking no token) for at most the semaphore's
// budget and at most ullLimitNs (what a timed wait has left). When none
// came, its destruction, after the blocking step, adapts the budget to how
// long that step slept. Leaves errno as it found it.
class SemSpin {
public:
    SemSpin(RAXO_SEM_T *pstSem, uint64_t ullLimitNs, void *const *ppWatch = nullptr);
    ~SemSpin();
    SemSpin(const SemSpin &) = delete;
    SemSpin &operator=(const SemSpin &) = delete;
    // A token taken, or the watched word seen non-null.
    bool Took() const { return m_bTook; }
    // About how long the spin took when it gave up: its tries at their
    // measured cost (a preempted spin took longer).
    uint64_t SpunNs() const { return m_ullSpunNs; }

private:
    bool TryOnce(RAXO_SEM_T *pstSem) const;
    // Tries from ullTry on while it is below ullEnd, ulPauses pauses apart:
    // true when one succeeded, ullTry then its number.
    bool TryUntil(RAXO_SEM_T *pstSem, uint64_t &ullTry, uint64_t ullEnd, uint32_t ulPauses) const;

    void *const *m_ppWatch;          // null: the spin tries for tokens
    RAXO_SEM_T *m_pstSem = nullptr;  // null: nothing to learn after the blocking step
    uint32_t m_ulWord = 0;           // the semaphore's spin word when the wait began
    uint32_t m_ulBudgetNs = 0;
    uint64_t m_ullParkedAtNs = 0;
    uint64_t m_ullSpunNs = 0;
    bool m_bTook = false;
};

}  // namespace neb_adapter

#endif
