/*
 * talvo_adapt_framework.h - the message framework: start-up, shut-down, registration,
 * message blocks and their delivery.
 */
#ifndef TALVO_ADAPT_FRAMEWORK_H
#define TALVO_ADAPT_FRAMEWORK_H

#include <stdint.h>
#include "neb_os_adapter.h"
#include "talvo_adapt_results.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ----
 *
 * Start-up returns small numbers (3 to 8), the registrations 0x2014xxxx,
 * the message operations 0x2004xxxx; KOR_ERR_FAIL (talvo_adapt_results.h)
 * is the priority table's allocation failure.
 */
/* start-up: a table could not be allocated, copied or zero-filled, or its size does not fit in 32 bits */
#define ORVANE_CFG_ERR_ALLOC      3U
#define ORVANE_CFG_ERR_THREAD     4U /* start-up: a loop or self-task thread could not be created */
#define ORVANE_CFG_ERR_FID_INIT   5U /* start-up: a FID init function returned non-zero */
#define ORVANE_CFG_ERR_PID_INIT   6U /* start-up: a PID init function returned non-zero */
#define ORVANE_CFG_ERR_SYNC       7U /* start-up: a ring semaphore/mutex or the timer mutex failed */
#define ORVANE_CFG_ERR_TIMER_TASK 8U /* start-up: the adapter's timer task did not start */

#define KOR_ERR_REG_PID_RANGE  0x20140006U /* PID not below g_ulPidNum, or shut down */
#define KOR_ERR_REG_PID_NULLFN 0x20140007U /* a function is null (the PID stays marked) */
#define KOR_ERR_REG_PID_DUP    0x20140008U /* the PID is registered already */
#define KOR_ERR_REG_FID_RANGE  0x2014000FU /* FID not below g_ulFidNum, or shut down */
#define KOR_ERR_REG_PRIO_RANGE 0x20140010U /* priority above 12 */

#define KOR_ERR_MSG_NULL          0x20040010U /* null block; not configured; shut down */
#define KOR_ERR_MSG_RANGE         0x20040011U /* sender, receiver or FID out of range */
#define KOR_ERR_MSG_OWN_RING_FULL 0x20040012U /* a message function's send to its own FID's full ring */
#define KOR_ERR_MSG_USAGE_NULL    0x200400B4U /* null record for KOR_GetMsgUsageInfo */

/* ---- Records ---- */

/* Number of slots of one FID's message ring. */
#define DOZUDOVUR_RING_SLOTS 100
/* Self-task slots per FID. */
#define DOZUDOVUR_SELF_TASKS 10

/*
 * A message block: this header followed by the body in the same allocation.
 * A block belongs to its sender until KOR_SendMsg, to the framework after.
 */
typedef struct MsgBlock {
    uint32_t ulSenderReserved;   /* not interpreted; 0xFFFFFFFE in a time-out */
    uint32_t ulSenderPid;        /* sending PID; 1 in a time-out */
    uint32_t ulReceiverReserved; /* not interpreted; 0xFFFFFFFE in a time-out */
    uint32_t ulReceiverPid;      /* receiving PID: selects FID and message function */
    uint32_t ulReserved;         /* neither set nor read by the library */
    uint8_t ucReserved;          /* not interpreted; 0 in a time-out */
    void *pBody;                 /* first byte behind the header, null for an empty body */
} MsgBlock;

/* PID init function (also a FID's): phase in, 0 for success. */
typedef uint32_t (*InitFunc)(uint32_t ulPhase);
/* PID message function; runs on the PID's FID thread; its result is ignored.
 * It must neither keep nor free the block. */
typedef uint32_t (*MsgProcFunc)(MsgBlock *pstMsg);
/* Entry of a self task; always called with four zeros; result ignored. */
typedef uint32_t (*SelfTaskEntry)(uint32_t ulArg1, uint32_t ulArg2, uint32_t ulArg3, uint32_t ulArg4);

/* The host's PID-to-FID table: one entry per PID, in PID order. */
typedef struct PidToFid {
    uint32_t ulPid; /* copied, never read: the entry's place names the PID */
    uint32_t ulFid; /* FID whose loop thread delivers this PID's messages */
} PidToFid;

/* The host's FID table: one entry per FID, in FID order. */
typedef struct FidConfig {
    uint64_t aHostData[3]; /* the host's own fields; never read */
    InitFunc pfnInit;      /* FID init function, or null */
    uint32_t ulInitOrder;  /* pass (0 to 14) in which pfnInit runs */
    uint32_t ulSpare;      /* not used */
} FidConfig;

/* Registration of one PID. */
typedef struct PidInfo {
    uint32_t ulPid; /* g_ulPidNum while free; the PID's number once registered */
    InitFunc pfnInit;
    MsgProcFunc pfnMsgProc;
} PidInfo;

/* The message ring of one FID (the library's; a host only reads it).
 * Senders take no lock: each claims the slot lWriteIdx names by moving it
 * on (atomically), then stores its block there, so a slot between lReadIdx
 * and lWriteIdx may still be null for a moment while its block is on its
 * way. The loop takes slot after slot from lReadIdx, and posts to stMsgSem
 * are made only to wake a loop that sleeps, not one per block. stFreeSem
 * gets a post for every slot the loop gives back; a sender waiting for a
 * slot normally sleeps on a semaphore of the library's own, which the loop
 * posts once per such sender.
 *
 * Behind the fields a reserved tail makes the record a whole number of
 * DOZUDOVUR_FIDQUE_LINE-byte cache lines, and g_staQue starts on such a
 * line: no two rings of g_staQue share a line, so one FID's senders and
 * loop never take a line from another FID's. The tail is zero and never
 * read; index g_staQue with sizeof(FidQue) as compiled from this header. */
#define DOZUDOVUR_FIDQUE_LINE 64
/* Bytes of FidQue's fields, lWriteIdx to apMsg (none of them needs padding
 * before it on any supported target; the library checks that it compiles). */
#define DOZUDOVUR_FIDQUE_FIELD_BYTES                                                                                   \
    (2U * sizeof(int32_t) + 2U * sizeof(RAXO_SEM_T) + sizeof(RAXO_MUTEX_T) + DOZUDOVUR_RING_SLOTS * sizeof(MsgBlock *))
/* The tail: 1 to DOZUDOVUR_FIDQUE_LINE bytes, up to the next whole line. */
#define DOZUDOVUR_FIDQUE_TAIL_BYTES (DOZUDOVUR_FIDQUE_LINE - DOZUDOVUR_FIDQUE_FIELD_BYTES % DOZUDOVUR_FIDQUE_LINE)
typedef struct FidQue {
    int32_t lWriteIdx;                                    /* next slot to claim */
    int32_t lReadIdx;                                     /* next slot to take */
    RAXO_SEM_T stFreeSem;                                 /* free slots, initially 100 */
    RAXO_SEM_T stMsgSem;                                  /* wakes the sleeping loop, initially 0 */
    RAXO_MUTEX_T stWriteMutex;                            /* made and destroyed with the ring; not taken */
    MsgBlock *apMsg[DOZUDOVUR_RING_SLOTS];                /* null: free, or claimed and not stored yet */
    uint8_t aucReservedTail[DOZUDOVUR_FIDQUE_TAIL_BYTES]; /* zero, never read */
} FidQue;

/* The self tasks of one FID. */
typedef struct FidSelfTask {
    uint8_t ucTaskNum;                              /* registered tasks, 0 to 10 */
    uint32_t ulFid;                                 /* FID mark, never read */
    RAXO_PTHREAD_T aThreadId[DOZUDOVUR_SELF_TASKS]; /* slot's thread, 0 if none */
    uint32_t ulaPrio[DOZUDOVUR_SELF_TASKS];         /* priority given, 0 to 13 */
    SelfTaskEntry apfnEntry[DOZUDOVUR_SELF_TASKS];  /* null in an empty slot */
    uint32_t ulaCreated[DOZUDOVUR_SELF_TASKS];      /* 1 once a thread was created */
} FidSelfTask;

/* Fixed usage figures of KOR_GetMsgUsageInfo. */
typedef struct MsgUsageInfo {
    uint32_t ulUsedNum;   /* always 0 */
    uint32_t ulTotalNum;  /* always 100 */
    uint32_t ulReserved1; /* always 0 */
    uint32_t ulReserved2; /* always 0 */
} MsgUsageInfo;

/* ---- Exported globals (read-only for the host) ----
 *
 * A host reads them from its start-up thread or an init function: start-up
 * writes them before any loop thread exists, shut-down after every loop
 * thread has ended. g_ulMsgLoopFalse is written atomically: a host that
 * reads it from another thread uses an atomic load (__atomic_load_n).
 */

/* One entry per PID: made by start-up (every ulPid the free mark
 * g_ulPidNum), filled by KOR_RegisterPIDInfo, released by shut-down. */
DOZUDOVUR_API extern PidInfo *g_staPidInfo;
/* Start-up's copy of the host's PID-to-FID table; null before start-up and
 * after shut-down. */
DOZUDOVUR_API extern PidToFid *g_staPidToFid;
/* Counts: 0 until start-up sets them; never reset (shut-down keeps them). */
DOZUDOVUR_API extern uint32_t g_ulPidNum;
DOZUDOVUR_API extern uint32_t g_ulFidNum;
/* One message ring per FID, starting on a DOZUDOVUR_FIDQUE_LINE-byte
 * line; released by shut-down. */
DOZUDOVUR_API extern FidQue *g_staQue;
/* Message-task priorities, one per FID: null until the first successful
 * KOR_RegisterMsgTaskPrio; never read by the library. */
DOZUDOVUR_API extern uint32_t *g_ulaPrio;
/* Self tasks, one record per FID: null until the first self-task
 * registration; released (threads left running) by shut-down. */
DOZUDOVUR_API extern FidSelfTask *g_staFidSelfTask;
/* Wall-clock time recorded by start-up just before it creates the loop
 * threads; kept by shut-down; never read by the library. */
DOZUDOVUR_API extern RAXO_TIMEVAL_T g_stTimeval;
/* Run flag of the FID loops: 1 from start-up on, 0 from shut-down on. */
DOZUDOVUR_API extern uint32_t g_ulMsgLoopFalse;
/* Loop thread handle per FID, 0 for none; released by shut-down. */
DOZUDOVUR_API extern RAXO_PTHREAD_T *g_stathreadId;

/* ---- Start-up, shut-down, registration ---- */

/**
 * @brief Builds the tables, runs the init functions and starts the FID loops.
 *
 * Called once per start by one host thread, before any message is sent; a
 * second call without shut-down in between is not supported. The init
 * functions run on the calling thread, FIDs first: pass p = 0..14 calls
 * each FID (ascending) whose ulInitOrder is p with phases 0..11 in turn (an
 * ulInitOrder of 15 or more is never called); then phase p = 0..14 calls
 * each registered PID (ascending) with p. Timer groups work from the first
 * message on; the loop threads and the registered self tasks run with
 * default thread attributes. A send from an init function is refused
 * (KOR_ERR_MSG_NULL, block freed): the rings are not ready yet. Sends are
 * accepted once every loop thread runs, before the self tasks start.
 *
 * @param pstPidToFid  ulPidNum entries, copied: the host may discard its table afterwards
 * @param ulPidNum     number of PIDs
 * @param pstFidConfig ulFidNum entries, read only during the call
 * @param ulFidNum     number of FIDs
 * @retval ORVANE_CFG_ERR_TIMER_TASK  the timer task did not start; nothing else done
 * @retval KOR_OK                     a null table or a zero count: nothing built (run flag set)
 * @retval ORVANE_CFG_ERR_ALLOC       the PID-to-FID copy failed (nothing to undo; run flag stays 1)
 * @retval ORVANE_CFG_ERR_ALLOC       the PID, ring, thread or health table failed
 * @retval ORVANE_CFG_ERR_FID_INIT    the first FID init function that returned non-zero
 * @retval ORVANE_CFG_ERR_PID_INIT    the first PID init function that returned non-zero
 * @retval ORVANE_CFG_ERR_SYNC        the timer mutex, or a ring's semaphores or mutex, failed
 * @retval ORVANE_CFG_ERR_THREAD      a loop thread could not be created
 * @retval ORVANE_CFG_ERR_THREAD      a registered self task could not be started
 * @retval KOR_OK                     started
 *
 * Every failure after the PID-to-FID copy has run ORVANE_TalvoAdaptDeInit:
 * the table pointers are null, the run flag 0, the counts keep this call's
 * values, self tasks already started keep running. The adapter keeps its
 * one timer thread on a repeated start.
 */
DOZUDOVUR_API uint32_t ORVANE_TalvoConfig(const PidToFid *pstPidToFid, uint32_t ulPidNum, const FidConfig *pstFidConfig,
                                          uint32_t ulFidNum);

/**
 * @brief Stops the FID loops and releases the framework's tables.
 *
 * Called by the host when it ends, from a thread that is none of the FID
 * loops, while no other host thread sends or registers (and by a failed
 * start-up). When it returns: every loop thread has ended and been joined
 * (each after the block it was delivering; blocks left in a ring are freed
 * undelivered); the ring, thread, PID, PID-to-FID, priority and self-task
 * tables are released and null; the run flag is 0; no group start or stop
 * is under way and none is accepted until the next start-up. Keeps
 * g_ulPidNum, g_ulFidNum and g_stTimeval; stops neither self tasks nor the
 * adapter's timer task; leaves queues alone. Before any start-up, or a
 * second time, it changes nothing but the run flag.
 *
 * @retval KOR_OK  always
 *
 * A concurrent send (a time-out nobody stopped, a self task, a message
 * function on another FID) that arrives once shut-down has begun returns
 * KOR_ERR_MSG_NULL, its block freed; one under way returns KOR_OK (its block
 * delivered, or freed by the ending loop) or, if it waited for a ring slot,
 * KOR_ERR_MSG_NULL with its block freed. A concurrent group start or stop
 * works as usual until the tables are released, then returns
 * KOR_ERR_GRP_START_ADAPTER or KOR_ERR_GRP_STOP_ADAPTER and changes nothing.
 * No block is lost.
 */
DOZUDOVUR_API uint32_t ORVANE_TalvoAdaptDeInit(void);

/**
 * @brief Registers a PID's init and message functions.
 *
 * Called from a FID init function (the counts are 0 before start-up). Takes
 * no lock: registrations from other threads while the loops run are not
 * supported.
 *
 * @param ulPid       the PID (compared at 64 bits)
 * @param pfnInit     its init function, called by start-up
 * @param pfnMsgProc  its message function
 * @retval KOR_ERR_REG_PID_RANGE   ulPid not below g_ulPidNum (so always before start-up), or after shut-down
 * @retval KOR_ERR_REG_PID_DUP     the PID is registered already: nothing changes
 * @retval KOR_ERR_REG_PID_NULLFN  a function is null: the PID is marked registered anyway,
 *                                 with both functions null (never initialised, its
 *                                 messages freed undelivered)
 * @retval KOR_OK                  registered
 */
DOZUDOVUR_API uint32_t KOR_RegisterPIDInfo(uint64_t ulPid, InitFunc pfnInit, MsgProcFunc pfnMsgProc);

/**
 * @brief Records a message-task priority for a FID in g_ulaPrio (not applied to any thread).
 *
 * Takes no lock, like KOR_RegisterPIDInfo. A later call for the same FID
 * overwrites the value.
 *
 * @param ulFid   the FID (compared at 64 bits)
 * @param ulPrio  0 to 12
 * @retval KOR_ERR_REG_FID_RANGE   ulFid not below g_ulFidNum, or after shut-down
 * @retval KOR_ERR_REG_PRIO_RANGE  ulPrio above 12
 * @retval KOR_ERR_FAIL            g_ulaPrio could not be allocated; the next call tries again
 * @retval KOR_OK                  stored
 */
DOZUDOVUR_API uint32_t KOR_RegisterMsgTaskPrio(uint64_t ulFid, uint32_t ulPrio);

/**
 * @brief Thread body of every self-task thread (exported for the adapter's thread creation).
 *
 * Calls the entry once with four zeros and ends with a null result; a null
 * pArg ends the thread at once. The library never joins the thread: its
 * slot keeps the handle and ulaCreated 1 until KOR_DeleteSelfTask (which
 * detaches it). A host that needs the thread of a returned entry reaped
 * before then joins the handle itself (RAXO_PthreadJoin) and does not
 * delete the task afterwards.
 *
 * @param pArg  the task's SelfTaskEntry
 */
DOZUDOVUR_API void *ORVANE_DOZUDOVUR_SelfTask(void *pArg);

/* ---- Message blocks and delivery ----
 *
 * A block goes: KOR_AllocMsg -> the sender fills ulSenderPid, ulReceiverPid
 * and the body -> KOR_SendMsg (the block is the framework's from this call
 * on, whatever the result) -> the receiver's FID loop calls its message
 * function and frees the block. Blocks of one FID are delivered one at a
 * time in the order stored; different FIDs deliver in parallel.
 */

/**
 * @brief Allocates a message block with ulLength body bytes behind its header.
 *
 * Every header field is 0 but pBody (so a block never looks like a time-out
 * by accident); the body is left as the allocator returns it. Any thread,
 * any time.
 *
 * @param ulPid     not used
 * @param ulLength  body bytes; 0 gives a null pBody
 * @return the block, or null when there is no memory or ulLength plus the
 *         header size does not fit in 32 bits (nothing allocated then)
 */
DOZUDOVUR_API MsgBlock *KOR_AllocMsg(uint64_t ulPid, uint32_t ulLength);

/**
 * @brief Frees a block from KOR_AllocMsg.
 * @param ulPid  not used
 * @param pMsg   the block; null is ignored
 * @retval KOR_OK  always
 */
DOZUDOVUR_API uint32_t KOR_FreeMsg(uint64_t ulPid, MsgBlock *pMsg);

/**
 * @brief Fills fixed usage figures 0, 100, 0, 0 (nothing is counted).
 * @param ulUnused  not used
 * @param pstInfo   the record to fill
 * @retval KOR_ERR_MSG_USAGE_NULL  pstInfo is null
 * @retval KOR_OK                  filled
 */
DOZUDOVUR_API uint32_t KOR_GetMsgUsageInfo(uint32_t ulUnused, MsgUsageInfo *pstInfo);

/**
 * @brief Sends a block to the PID named in pMsg->ulReceiverPid.
 *
 * Traces the send: up to three lines, each ending in "\r\n", "PID is %lx"
 * (ulPid, always), "ulpid is %x" (the receiver, once the sender passed) and
 * "ulfid is %x" (the receiver's FID, once the receiver passed), written to
 * standard output in one printf call, or handed to the trace sink in one
 * call (KOR_SetTraceSink). The number of lines tells how far a refused send
 * got. The lines are written before the block is stored, freed or waited for.
 *
 * With the ring full it waits, without limit, for a free slot (the block
 * being delivered holds its slot: at most 100 blocks per FID wait or are
 * being delivered). Any thread may send, a message function too. A send
 * from a FID's loop thread (a message function of that FID) to a PID of
 * the same FID while that ring is full does not wait: only its own thread
 * could give a slot back, so it is refused with KOR_ERR_MSG_OWN_RING_FULL,
 * counted for the FID (KOR_GetFidRefused, KOR_FormatHealth) and reported
 * by the watchdog (KOR_WATCHDOG_REFUSED). Every other thread (self tasks,
 * the timer thread, other FIDs' loops, host threads) waits as above.
 *
 * @param ulPid  the sending PID (range-checked at 64 bits, not written into the block)
 * @param pMsg   the block; from this call on no longer the caller's
 * @retval KOR_ERR_MSG_NULL   pMsg is null: nothing freed (one line)
 * @retval KOR_ERR_MSG_NULL   not started (or start-up has not made the rings ready),
 *                            or shut-down has begun: block freed (one line)
 * @retval KOR_ERR_MSG_RANGE  the sender is not below g_ulPidNum: freed (one line)
 * @retval KOR_ERR_MSG_RANGE  the receiver is not below g_ulPidNum: freed (two lines)
 * @retval KOR_ERR_MSG_RANGE  the receiver's FID is not below g_ulFidNum: freed (three lines)
 * @retval KOR_ERR_MSG_OWN_RING_FULL  sent from the receiver's FID's own loop thread while
 *                            that ring is full: freed undelivered at once (three lines)
 * @retval KOR_ERR_MSG_NULL   shut-down began while it waited for a slot: freed (three lines)
 * @retval KOR_ERR_MSG_NULL   sent from a timer's expiry (its time-out, or a send of a group
 *                            callback) while a stop or release of that timer began on
 *                            another thread: freed undelivered (three lines); a callback's
 *                            send after its own stop of its member is not given up
 * @retval KOR_OK             stored: the loop delivers it, or frees it undelivered
 *                            when the receiver has no message function
 */
DOZUDOVUR_API uint32_t KOR_SendMsg(uint64_t ulPid, MsgBlock *pMsg);

/**
 * @brief Thread body of a FID loop (exported for the adapter's thread creation).
 *
 * Started only by start-up. Calls nebLdapAttachedToMsgQ, then, while the run
 * flag is set, takes each block from the ring, calls the receiver's message
 * function when the receiver is below
 * g_ulPidNum and has one, and frees the block with KOR_FreeMsg. On the way
 * out it frees the blocks left in the ring, releases the ring's semaphores
 * and mutex, calls nebLdapDetachedFromMsgQ and returns null.
 *
 * @param pArg  the FID's FidQue in g_staQue
 */
DOZUDOVUR_API void *ORVANE_DOZUDOVUR_fnMsgLoop(void *pArg);

#ifdef __cplusplus
}
#endif

#endif /* TALVO_ADAPT_FRAMEWORK_H */
