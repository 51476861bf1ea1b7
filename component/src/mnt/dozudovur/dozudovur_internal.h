/*
 * Internal records and helpers shared by the library's sources. Not installed.
 */
#ifndef DOZUDOVUR_INTERNAL_H
#define DOZUDOVUR_INTERNAL_H

#include <cstdint>

#include "neb_os_adapter.h"
#include "neb_safec.h"
#include "talvo_adapt.h"

namespace dz {

// Source position handed to the tracked allocator: the file's own name,
// without the build machine's directories.
#if defined(__FILE_NAME__)
#define DZ_FILE __FILE_NAME__
#else
#define DZ_FILE __FILE__
#endif

// Every allocation of the library: memory type 0 and the caller's position.
#define DZ_ALLOC(size) RAXO_MemTypeMallocD((size), 0U, static_cast<uint32_t>(__LINE__), DZ_FILE)
#define DZ_FREE(block) RAXO_MemTypeFreeD((block), 0U, static_cast<uint32_t>(__LINE__), DZ_FILE)

constexpr uint64_t kU32Max = 0xFFFFFFFFULL;

// Size of count records of recordSize bytes, or 0 when it does not fit the
// allocator's 32-bit size type (callers treat 0 as an allocation failure
// unless count itself is 0).
constexpr bool SizeFits32(uint64_t count, uint64_t recordSize)
{
    return recordSize == 0 || count <= kU32Max / recordSize;
}

// The exported globals are plain C objects so that C hosts can name them;
// the library reaches the shared ones through these atomic accessors.
inline uint32_t LoadAcquire(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void StoreRelease(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline uint32_t LoadRelaxed(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void StoreRelaxed(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
template <typename T> inline T *LoadPtrAcquire(T *const *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T> inline void StorePtrRelease(T **p, T *v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// True when an adapter object is all zero bytes: never initialised, or destroyed.
template <typename T> inline bool IsZeroObject(const T &object)
{
    static const T zero{};
    return RAXO_MemCmp(&object, &zero, static_cast<uint32_t>(sizeof(T))) == 0;
}

// Holds an adapter mutex for a scope.
class MutexGuard {
public:
    explicit MutexGuard(RAXO_MUTEX_T *m) : m_(m) { RAXO_MutexLock(m_); }
    ~MutexGuard() { RAXO_MutexUnLock(m_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

private:
    RAXO_MUTEX_T *m_;
};

// The timer mutex of the timer groups, owned by the framework's start-up
// and shut-down (framework.cpp) and used by timer.cpp only between a
// successful entry into the timer gate and the matching leave: start-up
// opens the gate once the mutex exists, shut-down closes it and destroys the
// mutex only once every group operation inside has left.
RAXO_MUTEX_T *TimerMutex();

// A start or stop: true when the mutex exists (it stays the same mutex until
// TimerGateLeave), false when the gate is closed (nothing to leave). Never
// waits.
bool TimerGateEnter();
void TimerGateLeave();

// A group's release: true as TimerGateEnter. False when the gate is closed:
// it returns once no operation that uses the mutex is inside, and none
// enters until TimerGateLeaveAlone (start-up does not open the gate before),
// so the release may change members without the mutex.
bool TimerGateEnterForRelease();
void TimerGateLeaveAlone();

// While this thread runs a timer's expiry (ORVANE_DOZUDOVUR_TimeoutFunc,
// the time-out's send or a group callback): that timer's ulStopping, which a
// stop or release under way sets (timer.cpp). Null on every
// other thread and outside an expiry. KOR_SendMsg's wait for a free ring
// slot gives up once it reads non-zero there.
const uint32_t *ExpiryStopFlag();

}  // namespace dz

#endif  // DOZUDOVUR_INTERNAL_H
