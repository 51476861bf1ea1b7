/*
 * The library's own synchronisation toolkit. Not installed.
 *
 * Every wait of the library for another of its threads goes through one of
 * these, and every one of them blocks in an adapter wait (a mutex or a
 * semaphore): none sleeps in a loop, none yields. How they fit together is
 * in docs/design-notes.md ("Waits").
 *
 *  - Mutex, LockGuard: the adapter's mutex under the library's own type, so
 *    clang's thread-safety analysis can check who holds what.
 *  - PermanentMutex, PermanentSem: an adapter mutex or semaphore made once
 *    (at load, or on first use under an atomic once-flag) and never
 *    destroyed, for state that has no start-up step to make it in.
 *  - Gate: a closed bit and a count in one word; its drain blocks on a
 *    PermanentSem that every leaver of a closed gate posts.
 *
 * Which of their waits can end a self task: the adapter ends a deleted task
 * only inside a semaphore wait (or a sleep), never in a mutex lock. So a
 * PermanentSem::Wait (a drain) can end the caller, and its caller holds a
 * CancelCleanup record over it; a lock never does.
 */
#ifndef DZ_SYNC_H
#define DZ_SYNC_H

#include <atomic>
#include <cstdint>

#include "dz_bugcheck.h"
#include "neb_os_adapter.h"

/* Clang's thread-safety attributes; empty for other compilers. */
#if defined(__clang__)
#define DZ_TSA(x) __attribute__((x))
#else
#define DZ_TSA(x)
#endif
#define DZ_CAPABILITY(name)          DZ_TSA(capability(name))
#define DZ_SCOPED_CAPABILITY         DZ_TSA(scoped_lockable)
#define DZ_GUARDED_BY(x)             DZ_TSA(guarded_by(x))
#define DZ_PT_GUARDED_BY(x)          DZ_TSA(pt_guarded_by(x))
#define DZ_ACQUIRE(...)              DZ_TSA(acquire_capability(__VA_ARGS__))
#define DZ_RELEASE(...)              DZ_TSA(release_capability(__VA_ARGS__))
#define DZ_REQUIRES(...)             DZ_TSA(requires_capability(__VA_ARGS__))
#define DZ_EXCLUDES(...)             DZ_TSA(locks_excluded(__VA_ARGS__))
#define DZ_NO_THREAD_SAFETY_ANALYSIS DZ_TSA(no_thread_safety_analysis)

namespace dz {

/* An adapter mutex as a capability. Standard layout, one RAXO_MUTEX_T and
 * nothing else, so a mutex inside a host-visible record is used through Of. */
class DZ_CAPABILITY("mutex") Mutex {
public:
    constexpr Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    static Mutex &Of(RAXO_MUTEX_T &stRaw) { return *reinterpret_cast<Mutex *>(&stRaw); }

    [[nodiscard]] bool Init() { return RAXO_MutexInit(&m_stRaw, nullptr) == 0; }
    bool Destroy() { return RAXO_MutexDestroy(&m_stRaw) == 0; }
    void Lock() DZ_ACQUIRE() { DZ_BUGCHECK(RAXO_MutexLock(&m_stRaw)); }
    void Unlock() DZ_RELEASE() { DZ_BUGCHECK(RAXO_MutexUnLock(&m_stRaw)); }
    RAXO_MUTEX_T *Raw() { return &m_stRaw; }

private:
    RAXO_MUTEX_T m_stRaw{};
};
static_assert(sizeof(Mutex) == sizeof(RAXO_MUTEX_T), "Mutex is its RAXO_MUTEX_T");

/* Holds a lock (a Mutex or a PermanentMutex) for a scope: the one way the
 * library takes a lock. */
template <typename TLock> class DZ_SCOPED_CAPABILITY GuardOf {
public:
    explicit GuardOf(TLock &stLock) DZ_ACQUIRE(stLock) : m_stLock(stLock) { m_stLock.Lock(); }
    ~GuardOf() DZ_RELEASE() { m_stLock.Unlock(); }
    GuardOf(const GuardOf &) = delete;
    GuardOf &operator=(const GuardOf &) = delete;

private:
    TLock &m_stLock;
};
using LockGuard = GuardOf<Mutex>;

/* Holds a Mutex for a scope when there is one (null: nothing held). For
 * the one lock that may be absent: a timer-group release that works alone,
 * without the timer mutex, once no other group operation can run
 * (timer.cpp). The analysis cannot follow a lock that may not be taken, so
 * it is told here that this guard is not checked. */
class MaybeLockGuard {
public:
    explicit MaybeLockGuard(Mutex *pstMutex) DZ_NO_THREAD_SAFETY_ANALYSIS : m_pstMutex(pstMutex)
    {
        if (m_pstMutex != nullptr) m_pstMutex->Lock();
    }
    ~MaybeLockGuard() DZ_NO_THREAD_SAFETY_ANALYSIS
    {
        if (m_pstMutex != nullptr) m_pstMutex->Unlock();
    }
    MaybeLockGuard(const MaybeLockGuard &) = delete;
    MaybeLockGuard &operator=(const MaybeLockGuard &) = delete;

private:
    Mutex *m_pstMutex;
};

/* The state of a permanent object: made once, then kept for the life of
 * the library. Make is the atomic once-flag: the thread that moves it from
 * unmade to making makes the object; a thread that finds it being made
 * meanwhile does not wait (its caller reports a synchronisation failure),
 * which only concurrent first uses before the library's load-time making
 * could meet. Acquire on the made state: the object's initialisation is
 * seen. */
class OnceFlag {
public:
    template <typename F> bool Make(F fnMake)
    {
        if (m_ulState.load(std::memory_order_acquire) == kMade) return true;
        uint32_t ulExpected = kUnmade;
        if (!m_ulState.compare_exchange_strong(ulExpected, kMaking, std::memory_order_acquire,
                                               std::memory_order_acquire)) {
            return ulExpected == kMade;
        }
        const bool bMade = fnMake();
        m_ulState.store(bMade ? kMade : kUnmade, std::memory_order_release);
        return bMade;
    }
    bool Made() const { return m_ulState.load(std::memory_order_acquire) == kMade; }

private:
    static constexpr uint32_t kUnmade = 0, kMaking = 1, kMade = 2;
    std::atomic<uint32_t> m_ulState{kUnmade};
};

/* A mutex that exists before the first start-up and after the last
 * shut-down. Lock makes it first when it is not made yet (one acquire load
 * once it is); a caller that can report a failure calls Make first and
 * refuses when it is false (the lock cannot be made: Lock then holds
 * nothing). */
class DZ_CAPABILITY("mutex") PermanentMutex {
public:
    constexpr PermanentMutex() = default;
    PermanentMutex(const PermanentMutex &) = delete;
    PermanentMutex &operator=(const PermanentMutex &) = delete;

    bool Make()
    {
        return m_stOnce.Make([this] { return m_stMutex.Init(); });
    }
    void Lock() DZ_ACQUIRE() DZ_NO_THREAD_SAFETY_ANALYSIS
    {
        (void)Make();
        m_stMutex.Lock();
    }
    void Unlock() DZ_RELEASE() DZ_NO_THREAD_SAFETY_ANALYSIS { m_stMutex.Unlock(); }

private:
    OnceFlag m_stOnce;
    Mutex m_stMutex;
};

using PermanentGuard = GuardOf<PermanentMutex>;

/* A counting semaphore that exists before the first start-up and after the
 * last shut-down: the wake-up of a blocking drain. Its tokens are hints
 * ("look again"): a waiter re-reads what it waits for after every token,
 * so a token left from an earlier drain costs one look and nothing else.
 * Post before Make does nothing (nobody can be waiting). Wait is an adapter
 * semaphore wait: a deleted self task can be ended there. */
class PermanentSem {
public:
    constexpr PermanentSem() = default;
    PermanentSem(const PermanentSem &) = delete;
    PermanentSem &operator=(const PermanentSem &) = delete;

    bool Make()
    {
        return m_stOnce.Make([this] { return RAXO_SemInit(&m_stSem, 0, 0) == 0; });
    }
    void Post()
    {
        if (m_stOnce.Made()) DZ_BUGCHECK(RAXO_SemPost(&m_stSem));
    }
    void Wait() { DZ_BUGCHECK(RAXO_SemWait(&m_stSem)); }
    // Takes the tokens that are there without waiting (as many as there
    // are, so it ends), before a drain that counts on fresh ones.
    void TakeLeftovers()
    {
        while (RAXO_SemWaitTimeOut(&m_stSem, 0) == 0) {}
    }

    // Blocks until fnDone() is true; fnDone is read again after every
    // token. Every change that can make it true posts a token after it.
    template <typename F> void WaitUntil(F fnDone)
    {
        while (!fnDone()) Wait();
    }

private:
    OnceFlag m_stOnce;
    RAXO_SEM_T m_stSem{};
};

}  // namespace dz

#endif  // DZ_SYNC_H
