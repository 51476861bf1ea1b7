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

namespace neb_adapter {

// Tracked allocation and release (adapter_memory.cpp), as RAXO_MemTypeMallocD
// and RAXO_MemTypeFreeD.
void *TrackedAlloc(uint32_t size, uint32_t memType, uint32_t line, const char *file);
void TrackedFree(void *block, uint32_t memType, uint32_t line, const char *file);

// Nanoseconds of CLOCK_MONOTONIC (adapter_time.cpp).
uint64_t MonotonicNs();

}  // namespace neb_adapter

#endif
