/*
 * Per-FID health counters, shared by the FID loops and the send path
 * (framework.cpp) and the health operations and the watchdog (health.cpp),
 * and the queue registry's view for the health table (queue.cpp). Not
 * installed.
 *
 * Each counter has one writer, so a write is a plain read of the writer's
 * own value plus a relaxed atomic store, and a reader on another thread
 * loads it relaxed: the figures are snapshots, none orders other memory.
 * The three parts of a record sit on their own cache lines, so the loop,
 * its senders and the watchdog never write a line another of them writes.
 *
 * The table lives from start-up (allocated beside the rings) to shut-down
 * (released after every loop thread has been joined). The loops and the
 * senders inside the send gate use it; every other reader reads it through
 * ReadFramework, which keeps it alive.
 */
#ifndef DOZUDOVUR_HEALTH_INTERNAL_H
#define DOZUDOVUR_HEALTH_INTERNAL_H

#include <cstdint>

#include "dozudovur_internal.h"
#include "talvo_adapt.h"

namespace dz {

constexpr uint32_t kNoPid = 0xFFFFFFFFU;

/* A PID and a time in milliseconds in one word, so that a reader never
 * pairs the PID of one run with the time of another. */
constexpr uint64_t PackPidMs(uint32_t ulPid, uint32_t ulMs) { return (static_cast<uint64_t>(ulPid) << 32) | ulMs; }
constexpr uint32_t PidOf(uint64_t ullWord) { return static_cast<uint32_t>(ullWord >> 32); }
constexpr uint32_t MsOf(uint64_t ullWord) { return static_cast<uint32_t>(ullWord); }
constexpr uint64_t kIdleWord = PackPidMs(kNoPid, 0);

inline uint64_t Load64(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void Store64(uint64_t *p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

/* Written by the FID's loop thread only (the refusals too: only this
 * FID's own loop has its sends to this ring refused). */
struct alignas(64) FidLoopHealth {
    uint64_t ullDelivered;       /* blocks handed to a message function */
    uint64_t ullFinished;        /* slots given back (delivered or not) */
    uint64_t ullBusy;            /* running PID and its start (kIdleWord: none) */
    uint64_t ullLongest;         /* PID and length of the longest run */
    uint64_t ullRefused;         /* own sends refused on the full ring */
    uint64_t ullIncident;        /* receiver of the current refusal run's first refused
                              send (high half) and the run's number, from 1 (low
                              half; 0: none yet) */
    uint64_t ullStoredAtRefusal; /* StoredCount at the last refusal
                                    (this thread's own: no atomic access) */
    uint64_t ullOwnStored;       /* blocks this FID's own message functions
                                    stored in its ring (on the loop thread, so
                                    no atomic add; the other senders' are in
                                    FidSendHealth::ullStored) */
    uint32_t ulHighWater;        /* most slots in use at once */
};

/* Written by the senders to the FID: ullStored by an atomic add per block,
 * the wait word by compare-and-swap on the slow path only. The ring's
 * sleep flag lives on the same line: every send reads it right after its
 * add, so it costs the sender no other line. */
struct alignas(64) FidSendHealth {
    uint64_t ullStored;    /* blocks stored in the ring */
    uint64_t ullWait;      /* senders waiting for a slot (high half) and the
                            time of the last progress among them (low half) */
    uint32_t ulWaitPid;    /* receiver of the last sender that began to wait */
    uint32_t ulLoopAsleep; /* not a figure: 1 while the FID's loop is about
                              to sleep or asleep on its message semaphore
                              (set by the loop, taken back by the sender that
                              wakes it; see framework.cpp's ring) */
};

/* The watchdog's own memory of what it reported (its thread only). */
struct alignas(64) FidWatchHealth {
    uint64_t ullReportedBusy;    /* busy word of the run last reported (kIdleWord: none) */
    uint64_t ullReportedWait;    /* PackPidMs(1, start) of the wait last reported (0: none) */
    uint32_t ulReportedIncident; /* number of the refusal run last reported (0: none) */
};

/* Not a figure: where senders that found the ring full park (see
 * framework.cpp's parked senders). Its own line: the loop reads and writes
 * ulParked once per slot it gives back, a sender only when it waits. */
struct alignas(64) FidSlotPark {
    uint32_t ulParked;         /* senders parked and not yet woken */
    uint32_t ulIdleWatches;    /* watches in a row in which the loop gave no
                                  slot back (senders only; a hint) */
    uint32_t ulUnwatchedWaits; /* waits left that skip the watch (a hint) */
    OnceFlag stWakeMade;       /* stWake made (on the first park) */
    RAXO_SEM_T stWake;         /* the parked senders sleep here; tokens are hints */
};

struct FidHealth {
    FidLoopHealth stLoop;
    FidSendHealth stSend;
    FidWatchHealth stWatch;
    FidSlotPark stPark;
};

/* Start-up: a table for ulFidNum FIDs (false: no memory). Shut-down, once no
 * loop runs and no sender is inside: releases it (none is ignored). */
bool HealthTableCreate(uint32_t ulFidNum);
void HealthTableRelease();

/* The table, set by start-up before the loops start and the send gate
 * opens, cleared by shut-down after both have ended (which orders it for
 * every user). */
extern FidHealth *g_pstFidHealth;

/* The record of FID f; only while the table lives and f < g_ulFidNum. */
inline FidHealth &HealthOf(uint32_t ulFid) { return g_pstFidHealth[ulFid]; }

/* What a reader that is not a sender sees of the running framework. */
struct FrameworkView {
    uint32_t ulFidNum;
    FidHealth *pstHealth;  // ulFidNum records
};

/* Calls pfnRead(view, pArg) while the framework runs, and keeps the view's
 * table alive until it returns (framework.cpp: inside the send gate); false,
 * nothing called, when the framework is not running. Never waits. */
bool ReadFramework(void (*pfnRead)(const FrameworkView &stView, void *pArg), void *pArg);

/* ReadFramework with a lambda. */
template <typename F> bool WithFramework(F &&fnRead)
{
    return ReadFramework([](const FrameworkView &stView, void *pArg) { (*static_cast<F *>(pArg))(stView); }, &fnRead);
}

/* ---- The loop's side ---- */

/* The run time in milliseconds (RAXO_GetSysRunTime's scale, which the
 * health readers compare with) worked out from the fine clock, so that a
 * loop pays one cheap read per stamp. The two clocks have their own epochs
 * and may run apart by a slew of the monotonic clock (at most 500 ppm), so
 * the loop's pairing of them is taken afresh whenever the last one is
 * older than kResyncNs (or the fine clock went back, as the millisecond
 * fallback does at its wrap): an error of at most about a millisecond, the
 * figures' own step. One per loop thread, used by that thread alone. */
class LoopClock {
public:
    static constexpr uint64_t kResyncNs = 1ULL << 28;  // about 268 ms

    uint32_t NowMs()
    {
        const uint64_t ullNs = FineNowNs();
        if (!m_bSynced || ullNs - m_ullSyncNs >= kResyncNs) {  // also when ullNs < m_ullSyncNs
            m_ulSyncMs = RAXO_GetSysRunTime();
            m_ullSyncNs = ullNs;
            m_bSynced = true;
        }
        return m_ulSyncMs + static_cast<uint32_t>((ullNs - m_ullSyncNs) / 1000000ULL);
    }

private:
    uint64_t m_ullSyncNs = 0;
    uint32_t m_ulSyncMs = 0;
    bool m_bSynced = false;
};

inline void NoteRunStart(FidLoopHealth &h, uint32_t ulPid, uint32_t ulNowMs)
{
    Store64(&h.ullBusy, PackPidMs(ulPid, ulNowMs));
}

/* The run open ends at ulNowMs; the busy word becomes ullNext (the next
 * run's PackPidMs when one starts at once, so the word goes from one run to
 * the next in one store). */
inline void NoteRunEnd(FidLoopHealth &h, uint32_t ulNowMs, uint64_t ullNext = kIdleWord)
{
    const uint64_t ullBusy = h.ullBusy;
    // Wraps like the clock; a step back of the loop's clock pairing (at
    // most a millisecond) counts as nothing.
    uint32_t ulMs = ulNowMs - MsOf(ullBusy);
    if (ulMs >= 0x80000000U) ulMs = 0;
    if (PidOf(h.ullLongest) == kNoPid || ulMs > MsOf(h.ullLongest)) {
        Store64(&h.ullLongest, PackPidMs(PidOf(ullBusy), ulMs));
    }
    Store64(&h.ullBusy, ullNext);
    Store64(&h.ullDelivered, h.ullDelivered + 1U);
}

/* A slot given back; ulInUse counts it and every block stored behind it.
 * Slots in use only grow between two give-backs, so sampling here, just
 * before the count drops, sees every peak. */
inline void NoteSlotFreed(FidLoopHealth &h, uint32_t ulInUse)
{
    if (ulInUse > h.ulHighWater) __atomic_store_n(&h.ulHighWater, ulInUse, __ATOMIC_RELAXED);
    // Release: a reader that loads this count with acquire sees the loop's
    // own stored count (ullOwnStored) at least as it was here.
    __atomic_store_n(&h.ullFinished, h.ullFinished + 1U, __ATOMIC_RELEASE);
}

/* Blocks ever stored in the FID's ring: the senders' count and the loop's
 * own. Relaxed loads: a store that races the read falls on either side. */
inline uint64_t StoredCount(const FidHealth &h) { return Load64(&h.stSend.ullStored) + Load64(&h.stLoop.ullOwnStored); }

/* A send of this FID's own loop refused on the full ring (on the loop
 * thread). It begins a new incident unless it follows an earlier refusal
 * with no send stored to the ring in between: the ring has been full all
 * along, and the incident goes on. The stored count is read relaxed: a
 * store that races a refusal falls on either side of it. */
inline void NoteOwnRingRefused(FidHealth &h, uint32_t ulReceiver)
{
    FidLoopHealth &l = h.stLoop;
    const uint64_t ullStored = StoredCount(h);
    if (l.ullRefused == 0 || ullStored != l.ullStoredAtRefusal) {
        uint32_t ulNumber = MsOf(l.ullIncident) + 1U;
        if (ulNumber == 0) ulNumber = 1U;  // 0 stays "none"
        Store64(&l.ullIncident, PackPidMs(ulReceiver, ulNumber));
    }
    l.ullStoredAtRefusal = ullStored;
    Store64(&l.ullRefused, l.ullRefused + 1U);
}

/* ---- The senders' side ---- */

/* A block claimed its slot; senders add at once, so an atomic add (relaxed:
 * a count, read on its own). A block a message function stores in its own
 * FID's ring is counted by the loop thread alone (NoteOwnStored). */
inline void NoteStored(FidSendHealth &h) { __atomic_fetch_add(&h.ullStored, 1U, __ATOMIC_RELAXED); }
inline void NoteOwnStored(FidLoopHealth &h) { Store64(&h.ullOwnStored, h.ullOwnStored + 1U); }

/* A sender that found no free slot begins / ends its wait. The low half of
 * the wait word is when the waiting began, moved on whenever one of several
 * waiters gets its slot: so "now minus it" is how long the waiters have
 * made no progress, and never more than the oldest has waited. */
void NoteWaitBegins(FidSendHealth &h, uint32_t ulReceiver);
void NoteWaitEnds(FidSendHealth &h);

/* ---- The queues ---- */

struct QueueView {
    uint32_t ulQueueId;
    char acName[DOZUDOVUR_QUEUE_NAME_LEN + 1]; /* NUL-terminated */
    uint32_t ulMsgNum;
    uint32_t ulMaxMsgNum;
    uint32_t ulReaders; /* readers waiting for a message */
    uint32_t ulWriters; /* writers waiting for room */
};

/* Queue IDs a process has, and those not handed out yet (a snapshot). */
constexpr uint32_t kQueueIdCount = 0xFFFEU;
uint32_t QueueIdsLeft();

/* Calls pfnVisit once per queue in the registry, in ID order, with the
 * number of queues; returns that number. Holds the registry's locks
 * meanwhile: pfnVisit must not call a queue operation. */
uint32_t VisitQueues(void (*pfnVisit)(const QueueView &stView, uint32_t ulTotal, void *pArg), void *pArg);

}  // namespace dz

#endif  // DOZUDOVUR_HEALTH_INTERNAL_H
