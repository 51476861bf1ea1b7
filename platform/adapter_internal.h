/*
 * Internal interface between the adapter's own sources. Calls between
 * adapter families go through these hidden functions, never through the
 * exported RAXO_ names: an exported name can be interposed (a test's fault
 * library, a host's wrapper), and one adapter operation must not count as,
 * or fail as, another.
 */
#ifndef NEB_ADAPTER_INTERNAL_H
#define NEB_ADAPTER_INTERNAL_H

#include <cstdint>
#include <ctime>

#include <pthread.h>

#include "neb_os_adapter.h"

// Android's bionic has no pthread_cancel: cancellation is emulated there (see
// adapter_threads.cpp). NEB_ADAPTER_CANCEL_BY_SIGNAL selects the emulation on
// any system, so that it is tested on Linux too.
#if defined(__ANDROID__) && !defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
#define NEB_ADAPTER_CANCEL_BY_SIGNAL 1
#endif

namespace neb_adapter {

// Tracked allocation and release (adapter_memory.cpp), as RAXO_MemTypeMallocD
// and RAXO_MemTypeFreeD.
void *TrackedAlloc(uint32_t ulSize, uint32_t ulMemType, uint32_t ulLine, const char *pcFile);
void TrackedFree(void *pBlock, uint32_t ulMemType, uint32_t ulLine, const char *pcFile);
// The caller's size of a live tracked block in *pulSize; false, *pulSize
// untouched, when pBlock is not one (the same checks as a free, nothing
// claimed or reported).
bool TrackedSize(const void *pBlock, uint32_t *pulSize);

// Nanoseconds of CLOCK_MONOTONIC (adapter_time.cpp).
uint64_t MonotonicNs();

// RAXO_GetFineTimeNs for the adapter's own use (adapter_time.cpp): called
// directly, not through the exported symbol.
uint64_t FineNs();

// Nanoseconds of CLOCK_REALTIME since the epoch, signed (adapter_time.cpp).
int64_t RealtimeNs();

// Sleeps until MonotonicNs() >= ullDeadlineNs; a signal does not end the sleep
// early (adapter_time.cpp). A cancellation point.
void SleepUntilMonotonicNs(uint64_t ullDeadlineNs);

// Fills *pstTs with the CLOCK_MONOTONIC instant ullNs (adapter_time.cpp).
void MonotonicNsToTimespec(uint64_t ullNs, struct timespec *pstTs);

// As RAXO_PthreadCreate (adapter_threads.cpp): the handle is in *pstSlot
// before pfnBody runs; 0 or -1.
int32_t ThreadCreate(RAXO_PTHREAD_T *pstSlot, const RAXO_PTHREAD_ATTR_T *pstAttr, RAXO_THREAD_FUNC pfnBody, void *pArg);

/* ---- Cancellation (adapter_threads.cpp) ----
 *
 * Threads the adapter creates run with cancellation off. A cancel request
 * ends such a thread only inside BlockingCall, through which every blocking
 * system call of the adapter's waits goes (semaphore waits, sleeps, blocking
 * socket calls): there the thread holds no lock and is in no allocation, and
 * before it ends, its cleanup records (RAXO_CleanupPush) run, newest first.
 *
 * With pthread_cancel, cancellation is enabled just around the call, which
 * is a cancellation point of the C library. Emulated, the cancel signal only
 * marks the thread, and BlockingCall ends a marked thread before the call;
 * the callers loop around EINTR and wait in slices of at most
 * kCancelSliceNs, so a mark set while the thread was already blocked (or
 * just about to block) is seen within one slice. */

#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
constexpr uint64_t kCancelSliceNs = 1000000000ULL;
#else
constexpr uint64_t kCancelSliceNs = UINT64_MAX;  // no slicing needed
#endif

// The end of a deadline's next slice: ullDeadlineNs, or a slice from now if
// that comes first.
uint64_t SliceEndNs(uint64_t ullDeadlineNs);

// Emulated: ends the calling thread when a cancel request has marked it.
void ActOnCancelRequest();

// Runs the calling thread's cleanup records, newest first, each taken off
// the stack before it runs.
void RunCleanups();

// RunCleanups as a cleanup handler of pthread_cleanup_push.
void RunCleanupsOnUnwind(void *);

// Runs call() (a blocking system call; its result is passed back) as the
// only place where a pending cancel request ends the thread.
template <typename Call> inline int BlockingCall(Call call)
{
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
    ActOnCancelRequest();
    return call();
#else
    int lOldState = PTHREAD_CANCEL_DISABLE;
    int lResult = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &lOldState);
    // Acted on inside call(), the cancel unwinds through this frame: the
    // handler runs the records while the frames that own them still exist.
    pthread_cleanup_push(RunCleanupsOnUnwind, nullptr);
    lResult = call();
    pthread_cleanup_pop(0);
    pthread_setcancelstate(lOldState, nullptr);
    return lResult;
#endif
}

}  // namespace neb_adapter

#endif
