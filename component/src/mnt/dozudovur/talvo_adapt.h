/*
 * talvo_adapt.h - the public interface of libneb_dozudovur: the one header a
 * host includes.
 *
 * A portable OS and messaging layer for host applications. The host's
 * modules (PIDs) run on message-loop threads (FIDs). The library delivers
 * the messages sent to a PID in order on its FID's thread, fires relative
 * timers as messages or callbacks, runs extra per-FID threads (self tasks),
 * moves byte messages through named queues, and wraps strings, memory,
 * sockets, ticks and console output.
 *
 * One header per subsystem, each opening with its result codes:
 *
 *   talvo_adapt_results.h       KOR_OK, the result families, KOR_ResultText
 *   talvo_adapt_framework.h     start-up, shut-down, registration, the
 *                               framework's records and globals, message
 *                               blocks and their delivery
 *   talvo_adapt_selftask.h      self tasks
 *   talvo_adapt_timer.h         relative timers, time-out messages, timer groups
 *   talvo_adapt_queue.h         named message queues
 *   talvo_adapt_queue_blocks.h  the queue building blocks (TALVO_ADAPT_*)
 *   talvo_adapt_wrappers.h      text, memory, sockets, ticks, delay, console, version
 *   talvo_adapt_health.h        health, the watchdog, the trace sink, the
 *                               delivery trace, the Android log sink
 *
 * PID and FID numbers are taken as unsigned 64-bit values and compared at
 * 64 bits: a value of 2^32 or more is out of range, never cut.
 *
 * Memory: every block the library allocates comes from the adapter's tracked
 * allocator (RAXO_MemTypeMallocD, memory type 0) and shows up in its leak
 * report (RAXO_MemReportLeaks) while it is live.
 *
 * How the parts fit together, and which thread may call what:
 * docs/host-guide.md. How the library does it: docs/design-notes.md.
 */
#ifndef TALVO_ADAPT_H
#define TALVO_ADAPT_H

#include "talvo_adapt_results.h"
#include "talvo_adapt_framework.h"
#include "talvo_adapt_selftask.h"
#include "talvo_adapt_timer.h"
#include "talvo_adapt_queue.h"
#include "talvo_adapt_queue_blocks.h"
#include "talvo_adapt_wrappers.h"
#include "talvo_adapt_health.h"

#endif /* TALVO_ADAPT_H */
