/*
 * Thread names and the delivery trace (systrace.cpp), as the FID loops
 * (framework.cpp), the self-task starts (framework.cpp, selftask.cpp) and
 * the watchdog (health.cpp) use them. Not installed.
 *
 * The loops pay one relaxed load of one word per delivery while every trace
 * is off (TraceOn). Built with DZ_SYSTRACE_OFF the trace is compiled out:
 * TraceOn is constant false and the exported switches report it.
 */
#ifndef DOZUDOVUR_SYSTRACE_INTERNAL_H
#define DOZUDOVUR_SYSTRACE_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "talvo_adapt.h"

namespace dz {

/* ---- Thread names ----
 *
 * "dz-fid-F" for FID F's loop, "dz-fid-F-tN" for its self task number N
 * (the number KOR_DeleteSelfTask takes), in decimal. A name that would pass
 * the system's 15 bytes is written "dz-xF" or "dz-xF-tN" with both numbers
 * in lower-case hexadecimal, which always fits. */
constexpr uint32_t kThreadNameSize = 16;
constexpr uint32_t kLoopNotTask = 0;
inline void FormatThreadName(char (&acName)[kThreadNameSize], uint32_t ulFid, uint32_t ulTask)
{
    const int lLen = ulTask == kLoopNotTask ? snprintf(acName, sizeof acName, "dz-fid-%u", ulFid)
                                            : snprintf(acName, sizeof acName, "dz-fid-%u-t%u", ulFid, ulTask);
    if (lLen < 0 || lLen >= static_cast<int>(sizeof acName)) {
        // "dz-x" + 8 digits + "-t" + the task (1 to 10: one digit): 15.
        (void)(ulTask == kLoopNotTask ? snprintf(acName, sizeof acName, "dz-x%x", ulFid)
                                      : snprintf(acName, sizeof acName, "dz-x%x-t%x", ulFid, ulTask));
    }
}
/* Names a thread the library created, through the optional adapter
 * operation (nothing without it). */
void NameThread(RAXO_PTHREAD_T ulThread, const char *pcName);
void NameFidThread(RAXO_PTHREAD_T ulThread, uint32_t ulFid, uint32_t ulTask);
constexpr const char *kWatchdogThreadName = "dz-watchdog";

/* ---- The delivery trace ---- */

/* Bits of the trace word: which back ends are on. */
constexpr uint32_t kTraceSystem = 1U;
constexpr uint32_t kTraceFile = 2U;
extern std::atomic<uint32_t> g_ulTraceOn;

/* The one check of a delivery while everything is off. Relaxed: a delivery
 * that misses a switch turned on a moment ago is simply not traced; the back
 * ends order what they read themselves. */
inline bool TraceOn()
{
#if defined(DZ_SYSTRACE_OFF)
    return false;
#else
    return __builtin_expect(g_ulTraceOn.load(std::memory_order_relaxed) != 0, 0);
#endif
}

/* One delivery between its start and its end, on the loop's stack. */
struct DeliverySpan {
    uint64_t ullStartNs;
    uint32_t ulFid;
    uint32_t ulPid;
    uint32_t ulSender;
    uint32_t ulDepth;
    uint32_t ulFlags;
};

/* At a delivery's start, on FID pstQue's loop, pMsg just taken from the
 * ring: false when no back end wants this delivery (then no End). */
bool TraceDeliveryStart(DeliverySpan &stSpan, const FidQue *pstQue, const MsgBlock *pMsg);
/* Once the message function has returned. */
void TraceDeliveryEnd(const DeliverySpan &stSpan);
/* A watchdog report about to go out, on the watchdog thread. */
void TraceWatchdogReport(uint32_t ulKind, uint32_t ulFid, uint32_t ulPid, uint32_t ulMs);
/* The calling thread (a loop or the watchdog) ends: its trace buffer is no
 * longer its own. */
void TraceThreadEnds();

}  // namespace dz

#endif  // DOZUDOVUR_SYSTRACE_INTERNAL_H
