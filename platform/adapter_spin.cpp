// Spin, then park: the policy of the spin before a mutex or semaphore wait
// sleeps.
//
// A thread that sleeps on a semaphore costs whoever posts next a wake-up:
// a system call, then the sleeper's way back onto a CPU, often tens of
// microseconds on virtual CPUs, more than the whole hand-over it waits for.
// So a wait that finds no token first tries for one, with a pause between
// tries, for at most its semaphore's spin budget; a token found then costs
// no system call (nor does its post: no thread sleeps). The budget adapts
// to whether spinning paid off on that semaphore lately:
//  - a token found while spinning keeps it at least twice the time it took;
//  - a short sleep, no longer than the longest spin (the token came soon
//    after the spin gave up: a longer spin would have caught it), doubles
//    it; at its maximum, eight of those in a row mean spinning does not pay at
//    this pace, and the semaphore's waits stop spinning for the next 255
//    before it learns again from its minimum: the short sleeps may be the
//    spin's own doing, a spinner holding the CPU its poster needs (a token
//    that goes round more threads than there are CPUs);
//  - a longer sleep (an idle waiter, a time-out, a token that goes round
//    more threads than there are CPUs for them) halves it, and below its
//    minimum the semaphore's waits stop spinning: they sleep at once, as a
//    wait without the spin would, until one of them sleeps only briefly. A
//    spin that cannot pay costs more than the waiter's CPU: it keeps the
//    poster's CPU busy while the thread the poster wakes needs one, which
//    then has to be woken from idle.
// A spin beyond its first microsecond needs a place among the spinners (at
// most half the CPUs). A watched wait (RAXO_SemWaitWatched) spins the same
// way on its word instead of the semaphore's tokens, and learns alike.
// The budget lives in the semaphore's ulReserved word (see StoreBudget;
// zero, without the learnt mark: not learnt yet), which only this file
// uses: zero after RAXO_SemInit, atomic and relaxed, since it is a hint and any waiter may update it. On a
// machine, or in a process, with one CPU nobody can post while we spin, so
// no wait spins there. Tries are counted, not timed, so that the spin reads
// no clock: how long one try takes is measured once per process.
#include "adapter_internal.h"
#include "adapter_sync_internal.h"
#include "dz_spin_pause.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <semaphore.h>

namespace neb_adapter {

namespace {

constexpr uint32_t kSpinMaxNs = 20000;   // never longer than 20 us
constexpr uint32_t kSpinMinNs = 500;     // the shortest spin; below it, none
constexpr uint32_t kSpinFirstNs = 4000;  // before a semaphore has learnt
// A sleep up to this long (which includes the wake-up's own latency) is a
// hand-over that a longer spin would have caught.
constexpr uint64_t kShortParkNs = kSpinMaxNs;

// Pauses between two tries: a few hundred cycles that leave the memory bus
// and the sibling hyper-thread alone.
constexpr uint32_t kPausesPerTry = 16;

// A watched word (RAXO_SemWaitWatched) is tried with one pause between two
// reads. A read of a line nobody writes stays in the spinner's cache and
// costs the poster nothing, so the spinner can look often: the hand-over's
// latency is the line's transfer plus at most one pause, where the
// semaphore's try, a read-modify-write that the poster's post contends
// with, wants the longer pause above.
constexpr uint32_t kPausesPerWatchTry = 1;

uint32_t CpusOfThisProcess()
{
#if defined(CPU_COUNT)
    cpu_set_t stSet;
    CPU_ZERO(&stSet);
    if (sched_getaffinity(0, sizeof stSet, &stSet) == 0) {
        return static_cast<uint32_t>(CPU_COUNT(&stSet));
    }
#endif
    const long lOnline = sysconf(_SC_NPROCESSORS_ONLN);
    return lOnline > 0 ? static_cast<uint32_t>(lOnline) : 1U;
}

struct SpinTuning {
    bool bSpin;                // false with one CPU
    uint32_t ulNsPerTry;       // one try and its pause, measured
    uint32_t ulNsPerWatchTry;  // one read of a watched word and its pause, measured
    uint32_t ulMaxSpinners;    // semaphore waits that may spin at once
};

// How many semaphore waits spin at once: half the process's CPUs, at least
// one. A spinner only pays while the thread that will post has a CPU to
// run on; with more waiting threads than CPUs (more FIDs than busy cores)
// unbounded spinning takes the CPUs from the posters it waits for. A wait
// that finds the bound reached parks at once. NEB_ADAPTER_SPIN in the
// environment, read once, changes the policy for measurements: "off" (no
// wait spins) or "unbounded" (every wait may spin).
uint32_t SpinnersFor(uint32_t ulCpus) { return ulCpus / 2 > 1 ? ulCpus / 2 : 1U; }

uint32_t ClampTryNs(uint64_t ullNs)
{
    return ullNs == 0 ? 1U : (ullNs > kSpinMaxNs ? kSpinMaxNs : static_cast<uint32_t>(ullNs));
}

SpinTuning MeasureSpin()
{
    const uint32_t ulCpus = CpusOfThisProcess();
    SpinTuning stTuning{ulCpus > 1, 1, 1, SpinnersFor(ulCpus)};
    const char *pcPolicy = getenv("NEB_ADAPTER_SPIN");
    if (pcPolicy != nullptr && std::strcmp(pcPolicy, "off") == 0) stTuning.bSpin = false;
    if (pcPolicy != nullptr && std::strcmp(pcPolicy, "unbounded") == 0) stTuning.ulMaxSpinners = UINT32_MAX;
    if (!stTuning.bSpin) return stTuning;
    sem_t stProbe;
    if (sem_init(&stProbe, 0, 0) != 0) return SpinTuning{false, 1, 1, 0};
    const int lSavedErrno = errno;
    constexpr uint32_t kTries = 256;
    const uint64_t ullStartNs = MonotonicNs();
    for (uint32_t i = 0; i < kTries; ++i) {
        dz::SpinPause(kPausesPerTry);
        (void)sem_trywait(&stProbe);
    }
    const uint64_t ullNs = (MonotonicNs() - ullStartNs) / kTries;
    errno = lSavedErrno;
    (void)sem_destroy(&stProbe);
    void *pWatched = nullptr;
    const uint64_t ullWatchStartNs = MonotonicNs();
    for (uint32_t i = 0; i < kTries; ++i) {
        dz::SpinPause(kPausesPerWatchTry);
        (void)__atomic_load_n(&pWatched, __ATOMIC_ACQUIRE);
    }
    const uint64_t ullWatchNs = (MonotonicNs() - ullWatchStartNs) / kTries;
    // A preempted measurement gives a longer try, so fewer of them: the
    // spin only gets shorter.
    stTuning.ulNsPerTry = ClampTryNs(ullNs);
    stTuning.ulNsPerWatchTry = ClampTryNs(ullWatchNs);
    return stTuning;
}

// Measured once per process. (pthread_once rather than a function-local
// static: a guarded static needs the C++ runtime, which the Android build of
// the adapter does not link.)
SpinTuning s_stTuning{false, 1, 1, 0};
pthread_once_t s_stTuningOnce = PTHREAD_ONCE_INIT;

void MeasureTuning() { s_stTuning = MeasureSpin(); }

const SpinTuning &Tuning()
{
    (void)pthread_once(&s_stTuningOnce, MeasureTuning);
    return s_stTuning;
}

// The word: the budget in nanoseconds in the low 16 bits (0 once learnt:
// no spin), above them the number of fruitless spins in a row at the
// maximum (4 bits), above that the waits left without a spin before the
// budget may grow again (8 bits), and at the top the mark of a learnt
// budget.
constexpr uint32_t kStreakShift = 16;
constexpr uint32_t kBudgetMask = (1U << kStreakShift) - 1U;
constexpr uint32_t kMaxStreak = 8;
constexpr uint32_t kCoolShift = 20;
constexpr uint32_t kCoolWaits = 255;
constexpr uint32_t kLearntBit = 1U << 28;
static_assert(kSpinMaxNs <= kBudgetMask, "the budget fits its bits");

uint32_t StreakOf(uint32_t ulWord) { return (ulWord >> kStreakShift) & 0xFU; }
uint32_t CoolOf(uint32_t ulWord) { return (ulWord >> kCoolShift) & 0xFFU; }

uint32_t LoadWord(RAXO_SEM_T *pstSem) { return __atomic_load_n(&pstSem->ulReserved, __ATOMIC_RELAXED); }

uint32_t BudgetOf(uint32_t ulWord) { return (ulWord & kLearntBit) == 0 ? kSpinFirstNs : ulWord & kBudgetMask; }

// Stores a budget of ullNs, within kSpinMinNs..kSpinMaxNs; 0 stays 0 (the
// semaphore's waits do not spin). A word that stays the same is not
// written: the word shares its line with the semaphore's count, which a
// poster has just written when a wait ends asleep, and a store would take
// the line back from the poster's CPU for nothing (a semaphore whose waits
// keep sleeping keeps its word).
void StoreBudget(RAXO_SEM_T *pstSem, uint64_t ullNs, uint32_t ulStreak = 0, uint32_t ulCool = 0)
{
    uint32_t ulBudget = 0;
    if (ullNs != 0) {
        ulBudget = ullNs > kSpinMaxNs ? kSpinMaxNs : (ullNs < kSpinMinNs ? kSpinMinNs : static_cast<uint32_t>(ullNs));
    }
    const uint32_t ulWord = kLearntBit | ulBudget | (ulStreak << kStreakShift) | (ulCool << kCoolShift);
    if (LoadWord(pstSem) != ulWord) __atomic_store_n(&pstSem->ulReserved, ulWord, __ATOMIC_RELAXED);
}

// Semaphore waits spinning now, against SpinTuning::ulMaxSpinners. Relaxed:
// a count that admits one spinner too many for a moment costs a few
// microseconds of one CPU and orders nothing. On a cache line of its own:
// every spinning wait of every thread writes it twice, and the globals
// that would otherwise share its line (the tuning's once flag, the timer
// thread's state) are read by every wait and every timer.
struct alignas(64) SpinnerCount {
    std::atomic<uint32_t> ulCount{0};
};
SpinnerCount s_stSpinners;

// A place among the spinners, if one is free; given back when it goes out
// of scope.
class SpinnerPlace {
public:
    explicit SpinnerPlace(uint32_t ulMax) : m_ulMax(ulMax) { (void)TryTake(); }
    ~SpinnerPlace()
    {
        if (m_bHeld) s_stSpinners.ulCount.fetch_sub(1, std::memory_order_relaxed);
    }
    SpinnerPlace(const SpinnerPlace &) = delete;
    SpinnerPlace &operator=(const SpinnerPlace &) = delete;
    bool TryTake()
    {
        if (!m_bHeld) {
            m_bHeld = s_stSpinners.ulCount.fetch_add(1, std::memory_order_relaxed) < m_ulMax;
            if (!m_bHeld) s_stSpinners.ulCount.fetch_sub(1, std::memory_order_relaxed);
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

// The first part of a spin takes no place among the spinners: a hand-over
// between two threads that both run comes within it, and the place's count
// is a line that every spinner writes twice, which would otherwise move
// between the two sides on every hand-over. So short a spin cannot take
// the CPUs from posters for long, and a semaphore whose waits keep
// sleeping does not spin at all.
constexpr uint32_t kUnplacedSpinNs = 1000;

// A mutex that is taken is tried for a little while too before the thread
// sleeps on it: the library holds its mutexes for a few hundred
// nanoseconds, and a waiter that spun for a semaphore's token often
// arrives at the mutex while the poster still holds it (a queue's writer
// posts before it unlocks). Without this it would sleep and make the
// holder's unlock a wake-up. No clock, no adaptation: the bound is short.
constexpr uint32_t kMutexSpinNs = 4000;

}  // namespace

void PrepareSpin() { (void)Tuning(); }

bool SpinForMutex(pthread_mutex_t *pstMutex)
{
    const SpinTuning &stTuning = Tuning();
    if (!stTuning.bSpin) return false;
    const uint32_t ulTries = kMutexSpinNs / stTuning.ulNsPerTry;
    for (uint32_t i = 0; i < ulTries; ++i, dz::SpinPause(kPausesPerTry)) {
        if (pthread_mutex_trylock(pstMutex) == 0) return true;
    }
    return false;
}

bool SemSpin::TryOnce(RAXO_SEM_T *pstSem) const
{
    if (m_ppWatch != nullptr) return __atomic_load_n(m_ppWatch, __ATOMIC_ACQUIRE) != nullptr;
    return sem_trywait(&pstSem->stSem) == 0;
}

bool SemSpin::TryUntil(RAXO_SEM_T *pstSem, uint64_t &ullTry, uint64_t ullEnd, uint32_t ulPauses) const
{
    for (; ullTry < ullEnd; ++ullTry, dz::SpinPause(ulPauses)) {
        if (TryOnce(pstSem)) return true;
    }
    return false;
}

// Spins for up to kUnplacedSpinNs of the budget without a place among the
// spinners, then looks for a place (and for a token, or the watched word,
// meanwhile) for at most kPlaceWaitNs and spins for the rest of the budget.
// A wait that found no place learns nothing; one whose semaphore has
// stopped spinning only notes when it parked.
SemSpin::SemSpin(RAXO_SEM_T *pstSem, uint64_t ullLimitNs, void *const *ppWatch) : m_ppWatch(ppWatch)
{
    const SpinTuning &stTuning = Tuning();
    if (!stTuning.bSpin) return;
    const uint32_t ulNsPerTry = ppWatch != nullptr ? stTuning.ulNsPerWatchTry : stTuning.ulNsPerTry;
    const uint32_t ulPauses = ppWatch != nullptr ? kPausesPerWatchTry : kPausesPerTry;
    const int lSavedErrno = errno;
    m_ulWord = LoadWord(pstSem);
    m_ulBudgetNs = BudgetOf(m_ulWord);
    const uint64_t ullTries = (ullLimitNs < m_ulBudgetNs ? ullLimitNs : m_ulBudgetNs) / ulNsPerTry;
    const uint64_t ullUnplacedTries = kUnplacedSpinNs / ulNsPerTry;
    uint64_t ullTry = 0;
    bool bFound = TryUntil(pstSem, ullTry, ullTries < ullUnplacedTries ? ullTries : ullUnplacedTries, ulPauses);
    if (!bFound && ullTry < ullTries) {
        SpinnerPlace stPlace(stTuning.ulMaxSpinners);
        const uint64_t ullPlaceTries = (ullLimitNs < kPlaceWaitNs ? ullLimitNs : kPlaceWaitNs) / ulNsPerTry;
        uint64_t i = 0;
        for (; !stPlace.Held() && i < ullPlaceTries; ++i, dz::SpinPause(ulPauses)) {
            if (TryOnce(pstSem)) {
                m_bTook = true;
                break;
            }
            (void)stPlace.TryTake();
        }
        m_ullSpunNs = i * ulNsPerTry;
        if (m_bTook || !stPlace.Held()) {
            errno = lSavedErrno;
            return;
        }
        bFound = TryUntil(pstSem, ullTry, ullTries, ulPauses);
    }
    m_ullSpunNs += ullTry * ulNsPerTry;
    if (bFound) {
        const uint64_t ullSpentNs = ullTry * ulNsPerTry;
        const bool bLonger = 2 * ullSpentNs > m_ulBudgetNs;
        if (bLonger || StreakOf(m_ulWord) != 0 || CoolOf(m_ulWord) != 0) {  // also ends a cool-down
            StoreBudget(pstSem, bLonger ? 2 * ullSpentNs : m_ulBudgetNs);
        }
        m_bTook = true;
    } else {
        m_pstSem = pstSem;
        // The sleep is timed with the fine clock: a few ns where a counter
        // can be read from user space, against the vDSO clock's tens.
        m_ullParkedAtNs = FineNs();
    }
    errno = lSavedErrno;
}

SemSpin::~SemSpin()
{
    if (m_pstSem == nullptr) return;
    const int lSavedErrno = errno;
    const uint64_t ullSleptNs = FineNs() - m_ullParkedAtNs;
    errno = lSavedErrno;
    const uint32_t ulCool = CoolOf(m_ulWord);
    if (ulCool != 0) {
        StoreBudget(m_pstSem, 0, 0, ulCool - 1);
    } else if (ullSleptNs > kShortParkNs) {
        StoreBudget(m_pstSem, m_ulBudgetNs / 2 < kSpinMinNs ? 0 : m_ulBudgetNs / 2);
    } else if (m_ulBudgetNs == 0) {
        StoreBudget(m_pstSem, kSpinMinNs);  // spinning may pay again
    } else if (m_ulBudgetNs < kSpinMaxNs) {
        StoreBudget(m_pstSem, 2ULL * m_ulBudgetNs);
    } else {
        // At the maximum and still short: a few of these in a row (a
        // preempted poster is one) and spinning is given up for a
        // cool-down, to be learnt again from the minimum.
        const uint32_t ulStreak = StreakOf(m_ulWord) + 1;
        if (ulStreak >= kMaxStreak) {
            StoreBudget(m_pstSem, 0, 0, kCoolWaits);
        } else {
            StoreBudget(m_pstSem, kSpinMaxNs, ulStreak);
        }
    }
}

}  // namespace neb_adapter
