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

#include "neb_os_adapter.h"

namespace neb_adapter {

// Tracked allocation and release (adapter_memory.cpp), as RAXO_MemTypeMallocD
// and RAXO_MemTypeFreeD.
void *TrackedAlloc(uint32_t size, uint32_t memType, uint32_t line, const char *file);
void TrackedFree(void *block, uint32_t memType, uint32_t line, const char *file);
// The caller's size of a live tracked block in *size; false, *size
// untouched, when block is not one (the same checks as a free, nothing
// claimed or reported).
bool TrackedSize(const void *block, uint32_t *size);

// Nanoseconds of CLOCK_MONOTONIC (adapter_time.cpp).
uint64_t MonotonicNs();

// Nanoseconds of CLOCK_REALTIME since the epoch, signed (adapter_time.cpp).
int64_t RealtimeNs();

// Sleeps until MonotonicNs() >= deadlineNs; a signal does not end the sleep
// early (adapter_time.cpp). A cancellation point on Linux.
void SleepUntilMonotonicNs(uint64_t deadlineNs);

// Fills ts with the CLOCK_MONOTONIC instant ns (adapter_time.cpp).
void MonotonicNsToTimespec(uint64_t ns, struct timespec *ts);

// As RAXO_PthreadCreate (adapter_threads.cpp): the handle is in *slot
// before body runs; 0 or -1.
int32_t ThreadCreate(RAXO_PTHREAD_T *slot, const RAXO_PTHREAD_ATTR_T *attr,
                     RAXO_THREAD_FUNC body, void *arg);

}  // namespace neb_adapter

#endif
