// The trace sink the benchmarks' "trace off" rows set: the library's own
// KOR_TraceDiscard, with which a send makes no lines. A library built before
// it (an older build run by the same binary through LD_LIBRARY_PATH, for a
// comparison) gets a sink of the benchmark's own that does nothing: there
// the lines are made and handed over, as a host's own empty sink has them.
#ifndef BENCH_SINK_H
#define BENCH_SINK_H

#include <dlfcn.h>

#include "talvo_adapt.h"

inline void BenchEmptySink(const char *, uint32_t, void *) {}

inline KOR_TRACE_SINK TraceOffSink()
{
    void *p = dlsym(RTLD_DEFAULT, "KOR_TraceDiscard");
    return p != nullptr ? reinterpret_cast<KOR_TRACE_SINK>(p) : BenchEmptySink;
}

#endif
