/*
 * talvo_adapt_health.h - health, the watchdog and the traces: the trace sink of
 * the sends, the delivery trace and the Android log sink.
 */
#ifndef TALVO_ADAPT_HEALTH_H
#define TALVO_ADAPT_HEALTH_H

#include <stdint.h>
#include "neb_os_adapter.h"
#include "talvo_adapt_results.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ---- */

#define KOR_ERR_HEALTH_NULL        0x200400C0U /* KOR_GetFidHealth, KOR_GetFidRefused: null record */
#define KOR_ERR_HEALTH_FID         0x200400C1U /* KOR_GetFidHealth, KOR_GetFidRefused: FID not below g_ulFidNum */
#define KOR_ERR_HEALTH_NOT_STARTED 0x200400C2U /* KOR_GetFidHealth, KOR_GetFidRefused: not started, or shut down */
#define KOR_ERR_WATCHDOG_START     0x200400C3U /* KOR_SetWatchdog: no thread or semaphore; now off */
#define KOR_ERR_WATCHDOG_IN_REPORT 0x200400C4U /* KOR_SetWatchdog: called from a report */

#define KOR_ERR_SYSTRACE_ARG       0x200400D0U /* KOR_SetSystemTrace: ulOn neither 0 nor 1 */
#define KOR_ERR_SYSTRACE_MISSING   0x200400D1U /* KOR_SetSystemTrace: libandroid.so or its ATrace functions missing */
#define KOR_ERR_TRACE_FILE_NULL    0x200400D2U /* KOR_StartTraceFile: null path */
#define KOR_ERR_TRACE_FILE_ACTIVE  0x200400D3U /* KOR_StartTraceFile: a trace file is being written */
#define KOR_ERR_TRACE_FILE_OPEN    0x200400D4U /* KOR_StartTraceFile: the file could not be opened, or no semaphore */
#define KOR_ERR_TRACE_FILE_IDLE    0x200400D5U /* KOR_StopTraceFile: no trace file is being written */
#define KOR_ERR_TRACE_FILE_WRITE   0x200400D6U /* KOR_StopTraceFile: a write or the close failed */
#define KOR_ERR_TRACE_BUFFER_RANGE 0x200400D7U /* KOR_SetTraceFileBuffer: more than KOR_TRACE_BUFFER_MAX */
#define KOR_ERR_TRACE_NOT_BUILT    0x200400D8U /* the trace is compiled out (DOZUDOVUR_SYSTRACE=OFF) */

/* ========================================================================
 * Health and the watchdog
 *
 * What every FID is doing, counted by the library itself. The figures are
 * read without a lock, so a record is a snapshot whose fields may be a
 * moment apart. They start from zero at every start-up and end with
 * shut-down.
 * ======================================================================== */

#define KOR_HEALTH_NO_PID 0xFFFFFFFFU /* ulBusyPid / ulLongestPid: none */

/* Watchdog report kinds. */
#define KOR_WATCHDOG_BUSY    1U /* a message function has run longer than the threshold */
#define KOR_WATCHDOG_BLOCKED 2U /* senders have waited longer than the threshold for a slot */
#define KOR_WATCHDOG_REFUSED 3U /* a message function's sends to its own FID's full ring were refused */

/* The health of one FID, as KOR_GetFidHealth fills it. */
typedef struct {
    uint64_t ullDelivered;     /* messages handed to this FID's message functions since start-up */
    uint32_t ulRingDepth;      /* slots in use now: blocks waiting plus the one being delivered */
    uint32_t ulRingHighWater;  /* most slots in use at once since start-up (at most 100) */
    uint32_t ulBlockedSenders; /* threads waiting for a free slot of this ring now (the timer thread included) */
    uint32_t ulBusyPid;        /* PID whose message function runs now; 0xFFFFFFFF when none */
    uint32_t ulBusyMs;         /* how long it has been running, ms; 0 when none */
    uint32_t ulLongestPid;     /* PID of the longest message-function run since start-up; 0xFFFFFFFF when none */
    uint32_t ulLongestMs;      /* its length, ms */
} KOR_FID_HEALTH;

/*
 * A watchdog report: ulKind KOR_WATCHDOG_BUSY, KOR_WATCHDOG_BLOCKED or
 * KOR_WATCHDOG_REFUSED, ulFid the FID, ulPid the PID (busy: whose message
 * function runs; blocked: the receiver of the sender that began waiting
 * last; refused: the receiver of the incident's first refused send), ulMs
 * how long so far (refused: 0), pArg as given to KOR_SetWatchdog.
 */
typedef void (*KOR_WATCHDOG_FN)(uint32_t ulKind, uint32_t ulFid, uint32_t ulPid, uint32_t ulMs, void *pArg);

/**
 * @brief Fills *pstHealth with the figures of one FID.
 *
 * Any thread, a message function too; takes no lock and never waits. A
 * failure leaves the record as it was. Depth counts the block being
 * delivered: a message function that does not return with 99 more blocks
 * behind it shows depth and high-water 100.
 *
 * @param ulFid      the FID
 * @param pstHealth  the record to fill
 * @retval KOR_ERR_HEALTH_NULL         pstHealth is null
 * @retval KOR_ERR_HEALTH_FID          ulFid is not below g_ulFidNum (also before the first start-up)
 * @retval KOR_ERR_HEALTH_NOT_STARTED  start-up has not made the rings ready yet, or shut-down has begun
 * @retval KOR_OK                      filled
 */
DOZUDOVUR_API uint32_t KOR_GetFidHealth(uint32_t ulFid, KOR_FID_HEALTH *pstHealth);

/**
 * @brief Reads how many sends to one FID were refused as KOR_ERR_MSG_OWN_RING_FULL.
 *
 * Counts the sends of the FID's own message functions that found its ring
 * full, since start-up. Any thread, a message function too; takes no lock
 * and never waits. A failure leaves *pullRefused as it was.
 *
 * @param ulFid        the FID
 * @param pullRefused  where the count goes
 * @retval KOR_ERR_HEALTH_NULL         pullRefused is null
 * @retval KOR_ERR_HEALTH_FID          ulFid is not below g_ulFidNum (also before the first start-up)
 * @retval KOR_ERR_HEALTH_NOT_STARTED  start-up has not made the rings ready yet, or shut-down has begun
 * @retval KOR_OK                      *pullRefused holds the count
 */
DOZUDOVUR_API uint32_t KOR_GetFidRefused(uint32_t ulFid, uint64_t *pullRefused);

/**
 * @brief Turns the watchdog on, or off, replacing any earlier setting.
 *
 * While on, a thread of the library's own checks every FID about every
 * ulThresholdMs / 2 ms (1 ms at least) and calls pfnReport on that thread
 * (never on a FID loop or the timer thread), with no library lock held:
 * KOR_WATCHDOG_BUSY when a message function has run longer than the
 * threshold, KOR_WATCHDOG_BLOCKED when senders to a FID (time-outs too) have
 * waited for a slot longer than the threshold without any of them getting
 * one. A report comes between the threshold and the threshold plus one
 * check period after the incident began; one incident is one report.
 * KOR_WATCHDOG_REFUSED comes at the first check after a FID's own message
 * function had a send refused for its full ring; the incident lasts until a
 * send to that FID is stored again, and incidents that begin between two
 * checks give one report, of the latest. A report may call every operation
 * but KOR_SetWatchdog. Off costs nothing (no thread runs). Replacing or
 * turning off waits for the thread to end, which waits for a report in
 * progress. Start-up and shut-down leave the setting alone: while not
 * started it checks nothing. Turn it off before the library is unloaded.
 *
 * @param ulThresholdMs  how long a run or a wait may take before it is reported; 0: off
 * @param pfnReport      called once per incident; null: off
 * @param pArg           handed to pfnReport
 * @retval KOR_ERR_WATCHDOG_IN_REPORT  called from a report: nothing changes
 * @retval KOR_ERR_WATCHDOG_START      on: its semaphore or thread could not be made; now off
 * @retval KOR_OK                      set, or turned off
 */
DOZUDOVUR_API uint32_t KOR_SetWatchdog(uint32_t ulThresholdMs, KOR_WATCHDOG_FN pfnReport, void *pArg);

/**
 * @brief Writes the health of every FID and every named queue as text.
 *
 * A heading, one line per FID (delivered, depth, high-water, blocked
 * senders, refused own-ring sends, busy PID and for how long, longest
 * run), or a line saying the
 * framework is not started; then the number of queues and one line per
 * queue in ID order (ID, depth of capacity, waiting readers and writers,
 * name); last "queue IDs left: N of 65534", the creations the process has
 * left (IDs are never reused). Lines end in "\n". Any thread; never waits but for the queue
 * registry's locks.
 *
 * @param pcBuf   the buffer; may be null when ulSize is 0
 * @param ulSize  its size in bytes
 * @return the bytes the whole text needs, its NUL included. At most ulSize
 *         bytes are written, NUL-terminated (cut short when it does not
 *         fit); nothing with ulSize 0 or a null pcBuf. The figures move, so
 *         a second call may need a few bytes more.
 */
DOZUDOVUR_API uint32_t KOR_FormatHealth(char *pcBuf, uint32_t ulSize);

/* ========================================================================
 * Trace sink
 * ======================================================================== */

/*
 * A trace sink: pcLines holds the trace lines of one send, exactly the bytes
 * KOR_SendMsg would have printed (one to three lines, each ending in
 * "\r\n"), ulLen of them, followed by a NUL that ulLen does not count; valid
 * only during the call. pArg is the argument given with the sink.
 */
typedef void (*KOR_TRACE_SINK)(const char *pcLines, uint32_t ulLen, void *pArg);

/**
 * @brief Chooses where the trace lines of KOR_SendMsg go.
 *
 * With a sink set, every send calls it exactly once, on the sending thread,
 * with no library lock held, and prints nothing; a sink that does nothing
 * turns the trace off. Any thread, any time, also while others send: each
 * send uses one whole (sink, argument) pair, and every send that starts
 * after this returns uses the new one.
 *
 * Returns only once no call of the previous sink is in flight on any
 * thread: what the old pArg points to may be freed as soon as this returns.
 * It may also wait for a send under way that has not called the sink yet,
 * until that send returns or begins to wait for a free ring slot (a send
 * blocked on a full ring does not hold it up). Called from
 * inside a sink it returns at once, as soon as the pair is swapped: it does
 * not wait for the call it is made from, which from then on counts as
 * returned, nor for other calls of the sink it replaces. The sink must not
 * call KOR_SendMsg nor ORVANE_TalvoAdaptDeInit, and should be quick: the
 * send, and a change of the sink, wait for it. A self task deleted while its
 * send is inside a sink that waits in the adapter (KOR_TaskDelay, a queue),
 * or while it waits here, holds up no other change of the sink.
 *
 * @param pfnSink  the sink; null: printf to standard output (the default)
 * @param pArg     handed to every call of the sink (ignored with a null sink)
 * @retval KOR_ERR_FAIL  the library's lock for this could not be made (not at
 *                       load, nor now): nothing changed
 * @retval KOR_OK        swapped, and no call of the previous sink is in flight
 *                       (but for the calls named above when called from a sink)
 */
DOZUDOVUR_API uint32_t KOR_SetTraceSink(KOR_TRACE_SINK pfnSink, void *pArg);

/**
 * @brief A ready trace sink that turns the lines off: KOR_SetTraceSink(KOR_TraceDiscard, NULL).
 *
 * Does nothing. While it is the sink, a send neither makes its lines nor
 * calls it, so the trace costs the send nothing; a sink of the host's own
 * that does nothing gets the lines made and the call. Any thread, any time.
 *
 * @param pcLines  not used
 * @param ulLen    not used
 * @param pArg     not used
 */
DOZUDOVUR_API void KOR_TraceDiscard(const char *pcLines, uint32_t ulLen, void *pArg);

/* ========================================================================
 * The delivery trace: system trace and trace file
 *
 * Off by default. Each delivery becomes a slice on its FID's thread, named
 * "pid R" after the receiving PID, with the sending PID and the ring depth
 * it saw (its own block included, 1 to 100); a time-out delivery is marked
 * as one; each FID's ring depth is a counter sampled at every delivery's
 * start; every watchdog report is an instant on the watchdog thread. The
 * library names its threads (dz-fid-3, dz-fid-3-t2, dz-watchdog) through
 * the adapter, so the slices show on the threads' names. docs/tracing.md
 * tells how to capture and read them.
 *
 * Two exceptions to the library's rule of reaching the system only through
 * the adapter: KOR_SetSystemTrace looks the Android trace
 * functions up with the system's dlopen and dlsym, and the trace file is
 * written with the C library's stdio. Neither happens while every trace is
 * off. A build with -DDOZUDOVUR_SYSTRACE=OFF has no trace; the four
 * calls below then give KOR_ERR_TRACE_NOT_BUILT.
 * ======================================================================== */

/* Events each thread's buffer holds in a trace file: the default, the most. */
#define KOR_TRACE_BUFFER_DEFAULT 32768U
#define KOR_TRACE_BUFFER_MAX     4194304U

/**
 * @brief Turns the deliveries' slices on the Android system trace on or off.
 *
 * On looks up ATrace_isEnabled, ATrace_beginSection and ATrace_endSection
 * (API level 23) and ATrace_setCounter (29; without it no counter) in
 * libandroid.so at run time, so the library loads on every level; the look-
 * up is kept for the process's life. While on, each delivery calls
 * ATrace_isEnabled once and, only while a capture records the app, writes
 * its section ("pid R from S depth D", "pid R time-out depth D") and the
 * counter "dz-fid-F depth". ATrace takes no arguments: they are in the
 * names. Independent of the trace file. Any thread, any time; a delivery
 * under way when it is turned off still ends its section.
 *
 * @param ulOn  1 on, 0 off
 * @retval KOR_ERR_SYSTRACE_ARG      ulOn is neither 0 nor 1: nothing changes
 * @retval KOR_ERR_TRACE_NOT_BUILT   built without the trace
 * @retval KOR_ERR_SYSTRACE_MISSING  on: the library or one of the three functions is missing; off
 * @retval KOR_OK                    on, or off
 */
DOZUDOVUR_API uint32_t KOR_SetSystemTrace(uint32_t ulOn);

/**
 * @brief Starts a trace file: the same events in the Chrome trace-event JSON format.
 *
 * The file is created (or emptied) now and written by KOR_StopTraceFile.
 * Until then each traced thread keeps its events in its own buffer
 * (KOR_SetTraceFileBuffer events, allocated at its first event), which
 * deliveries fill without any lock; a full buffer drops the thread's later
 * events and the file counts them (otherData.dropped_events). One process,
 * one track per thread with its thread_name; deliveries are complete "X"
 * events, depths "C" counters, watchdog reports "i" instants, timestamps in
 * microseconds of the fine monotonic clock from this start. Opens in
 * ui.perfetto.dev and chrome://tracing. Any thread, any time, before and
 * across start-up and shut-down; serialised with KOR_StopTraceFile.
 *
 * @param pcPath  the file's path
 * @retval KOR_ERR_TRACE_FILE_NULL    pcPath is null
 * @retval KOR_ERR_TRACE_NOT_BUILT    built without the trace
 * @retval KOR_ERR_TRACE_FILE_ACTIVE  a trace file is being written: nothing changes
 * @retval KOR_ERR_TRACE_FILE_OPEN    the file could not be opened (or the drain semaphore made)
 * @retval KOR_OK                     recording
 */
DOZUDOVUR_API uint32_t KOR_StartTraceFile(const char *pcPath);

/**
 * @brief Ends the trace file: waits for events being written, writes the file and closes it.
 *
 * Events of deliveries that end after this begins are not recorded. Frees
 * the buffers of threads that have ended; a running thread frees its own at
 * its next event or its end. Any thread, a message function included: it
 * waits only for an event being stored, never for a delivery.
 *
 * @retval KOR_ERR_TRACE_NOT_BUILT    built without the trace
 * @retval KOR_ERR_TRACE_FILE_IDLE    no trace file is being written
 * @retval KOR_ERR_TRACE_FILE_WRITE   a write or the close failed: the file may be short
 * @retval KOR_OK                     written and closed
 */
DOZUDOVUR_API uint32_t KOR_StopTraceFile(void);

/**
 * @brief Sets how many events each thread's buffer holds in trace files started later.
 * @param ulEvents  events per thread; 0: KOR_TRACE_BUFFER_DEFAULT
 * @retval KOR_ERR_TRACE_BUFFER_RANGE  ulEvents is above KOR_TRACE_BUFFER_MAX: nothing changes
 * @retval KOR_ERR_TRACE_NOT_BUILT     built without the trace
 * @retval KOR_OK                      set
 */
DOZUDOVUR_API uint32_t KOR_SetTraceFileBuffer(uint32_t ulEvents);

/* ========================================================================
 * Trace lines in the Android log
 * ======================================================================== */

/**
 * @brief A ready trace sink: KOR_SetTraceSink(KOR_TraceToLogcat, NULL) sends the lines to the Android log.
 *
 * The lines of one call become one record, priority ANDROID_LOG_DEBUG, tag
 * "dozudovur", every '\r' dropped and without the last line's '\n'. A text
 * longer than 1023 bytes (never one send's lines) becomes several records,
 * each cut after a '\n' where one lies in the piece. Builds without the
 * Android log library export the same name and write each record to stderr,
 * ending in '\n'. Any thread, any time; takes no library lock.
 *
 * @param pcLines  the lines (need not be terminated); null: nothing written
 * @param ulLen    their length in bytes; 0: nothing written
 * @param pArg     not used
 */
DOZUDOVUR_API void KOR_TraceToLogcat(const char *pcLines, uint32_t ulLen, void *pArg);

#ifdef __cplusplus
}
#endif

#endif /* TALVO_ADAPT_HEALTH_H */
