/*
 * talvo_adapt.h - the public interface of libneb_dozudovur.
 *
 * A portable OS and messaging layer for host applications. The host's
 * modules (PIDs) run on message-loop threads (FIDs). The library delivers
 * the messages sent to a PID in order on its FID's thread, fires relative
 * timers as messages or callbacks, runs extra per-FID threads (self tasks),
 * moves byte messages through named queues, and wraps strings, memory,
 * sockets, ticks and console output.
 *
 * Results are unsigned 32-bit codes, KOR_OK (0) for success. Each operation
 * lists its results as @retval lines in the order it checks them: the first
 * failing check decides the result. One number may mean different things in
 * different calls; KOR_ResultText names each meaning.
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

#include <stdint.h>
#include "neb_os_adapter.h"

#if defined(_WIN32)
#define DOZUDOVUR_API
#else
#define DOZUDOVUR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ========================================================================
 * Shared types
 * ======================================================================== */

/* Number of slots of one FID's message ring. */
#define DOZUDOVUR_RING_SLOTS 100
/* Self-task slots per FID. */
#define DOZUDOVUR_SELF_TASKS 10
/* Bytes of a queue name kept in its record. */
#define DOZUDOVUR_QUEUE_NAME_LEN 32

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
typedef uint32_t (*SelfTaskEntry)(uint32_t ulArg1, uint32_t ulArg2, uint32_t ulArg3,
                                  uint32_t ulArg4);
/* Time-out callback of a timer-group member: its index, then its name. */
typedef void (*RelTimerCallback)(uint32_t ulIndex, uint32_t ulName);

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
    uint32_t ulPid;          /* g_ulPidNum while free; the PID's number once registered */
    InitFunc pfnInit;
    MsgProcFunc pfnMsgProc;
} PidInfo;

/* The message ring of one FID (the library's; a host only reads it). */
typedef struct FidQue {
    int32_t lWriteIdx;          /* next slot to fill */
    int32_t lReadIdx;           /* next slot to take */
    RAXO_SEM_T stFreeSem;       /* free slots, initially 100 */
    RAXO_SEM_T stMsgSem;        /* filled slots, initially 0 */
    RAXO_MUTEX_T stWriteMutex;  /* serialises senders */
    MsgBlock *apMsg[DOZUDOVUR_RING_SLOTS];
} FidQue;

/* The self tasks of one FID. */
typedef struct FidSelfTask {
    uint8_t ucTaskNum;                               /* registered tasks, 0 to 10 */
    uint32_t ulFid;                                  /* FID mark, never read */
    RAXO_PTHREAD_T aThreadId[DOZUDOVUR_SELF_TASKS];  /* slot's thread, 0 if none */
    uint32_t ulaPrio[DOZUDOVUR_SELF_TASKS];          /* priority given, 0 to 13 */
    SelfTaskEntry apfnEntry[DOZUDOVUR_SELF_TASKS];   /* null in an empty slot */
    uint32_t ulaCreated[DOZUDOVUR_SELF_TASKS];       /* 1 once a thread was created */
} FidSelfTask;

/* Fixed usage figures of KOR_GetMsgUsageInfo. */
typedef struct MsgUsageInfo {
    uint32_t ulUsedNum;   /* always 0 */
    uint32_t ulTotalNum;  /* always 100 */
    uint32_t ulReserved1; /* always 0 */
    uint32_t ulReserved2; /* always 0 */
} MsgUsageInfo;

/*
 * One relative timer: a single timer (allocated by KOR_StartRelTimer, owned
 * by the caller's handle until KOR_StopRelTimer) or a member of a timer group
 * (inside the group's array). The host reads it, the library writes it.
 */
typedef struct RelTimer {
    uint64_t ulPid;               /* owner PID, receiver of the time-out */
    uint32_t ulName;              /* caller's name, handed back at expiry */
    uint32_t ulParam;             /* caller's parameter; a member's index */
    uint32_t ulMode;              /* 0 one-shot, 1 periodic, as given at start */
    uint32_t ulLength;            /* milliseconds, as given at start */
    RelTimerCallback pfnCallback; /* null for a single timer; the group's callback */
    RAXO_TIMER_T hTimer;          /* the adapter timer of the current start;
                                     null while a group member's stop is under way */
    uint32_t ulRunning;           /* 1 once started, until stopped (not cleared at expiry) */
    uint32_t ulStopping;          /* the library's own (in what was tail padding, so
                                     the size is unchanged): non-zero while a stop
                                     or release of this timer is under way; the
                                     host leaves it alone */
} RelTimer;

/*
 * The time-out message a single timer sends to its owner PID. A message
 * function tells it from an ordinary block with KOR_IS_TIMEOUT_MSG and reads
 * it by casting the MsgBlock it gets. The first six fields are those of a
 * MsgBlock header; a time-out has no body pointer. Offsets 0, 4, 8, 12, 16,
 * 20, 24, 28, 32, 40; 56 bytes in all.
 */
typedef struct TimeOutMsg {
    uint32_t ulSenderReserved;   /* KOR_TIMEOUT_MARK, 0xFFFFFFFE */
    uint32_t ulSenderPid;        /* KOR_TIMEOUT_SENDER_PID, 1 (the send itself names the timer's PID as sender) */
    uint32_t ulReceiverReserved; /* KOR_TIMEOUT_MARK, 0xFFFFFFFE */
    uint32_t ulReceiverPid;      /* the timer's PID (low 32 bits) */
    uint32_t ulReserved;         /* 0 */
    uint8_t ucReserved;          /* 0 */
    uint32_t ulName;             /* the timer's name */
    uint32_t ulParam;            /* the timer's parameter */
    RelTimer *pstTimer;          /* the timer's record; do not follow it once the timer
                                    has been stopped. A record freed by a stop may come
                                    back from the next start at the same address: tell
                                    the current start's time-outs with KOR_IsTimeOutOf */
    uint64_t aulReserved[2];     /* [0]: the serial of the timer's start, the library's
                                    own (never 0 for a time-out of KOR_StartRelTimer's
                                    timer); [1]: 0 */
} TimeOutMsg;

/*
 * A timer group: numbered timers of one PID sharing one callback, made by
 * KOR_InitReltimerGrp and owned by its creator until KOR_FreeRelTimerGrp.
 */
typedef struct RelTimerGrp {
    uint32_t ulCount;             /* members, fixed at creation */
    uint32_t ulValid;             /* 1 for a group made by KOR_InitReltimerGrp;
                                     2 while KOR_FreeRelTimerGrp releases it;
                                     3 once released but for a member whose stop,
                                     under way on another thread, frees it */
    uint64_t ulPid;               /* owner PID */
    RelTimerCallback pfnCallback; /* never null */
    RelTimer *pstTimers;          /* ulCount members, index 0 to ulCount - 1 */
} RelTimerGrp;

/*
 * One waiting message of a named queue: made by a write, freed by the read
 * that takes it or by the deletion of its queue. The library's own: a host
 * must not read a queue's nodes.
 */
typedef struct QueueNode {
    struct QueueNode *pNext; /* next newer message; null for the newest */
    uint32_t ulMsgLen;       /* bytes, at least 1 */
    uint8_t *pMsgData;       /* the library's copy, exactly ulMsgLen bytes */
} QueueNode;

/*
 * One named queue (and the registry's anchor, of which only pNext is used).
 * Made by KOR_QueueCreate, freed once the queue has been deleted and no
 * operation uses it any more. The library writes every field; a host reads
 * at most ulMsgNum, with an atomic load.
 */
typedef struct QueueRecord {
    struct QueueRecord *pNext;                 /* next older queue in the registry chain; null at the end */
    uint32_t ulQueueId;                        /* 1 to 0xFFFE, never reused */
    char acName[DOZUDOVUR_QUEUE_NAME_LEN];     /* first min(length, 32) bytes of the name, rest 0; read by no operation */
    uint32_t ulMaxMsgNum;                      /* capacity, 0 accepted; fixed at creation */
    uint32_t ulMsgNum;                         /* messages waiting; written under stQueueMutex, read atomically */
    uint32_t ulMaxMsgLen;                      /* longest message accepted, at least 1; fixed at creation */
    uint32_t ulQueueMode;                      /* 0 or 1, recorded only: both behave alike */
    QueueNode *pstHead;                        /* oldest waiting message, or null */
    QueueNode *pstTail;                        /* newest waiting message, or null */
    RAXO_MUTEX_T stQueueMutex;                 /* guards ulMsgNum, pstHead, pstTail and the nodes */
    RAXO_SEM_T stMsgSem;                       /* message tokens: one posted per message written */
    RAXO_SEM_T stRoomSem;                      /* room tokens, for writers that found the queue full */
    /* The queue layer's own bookkeeping (accessed atomically): */
    uint32_t ulRefCount;                       /* the registry's reference plus one per operation using it */
    uint32_t ulDeleted;                        /* 1 once a deletion has retired the queue */
    uint32_t ulRoomWaiters;                    /* writers waiting for room */
    int32_t lRoomTokens;                       /* tokens in stRoomSem, as the library counts them */
    struct QueueRecord *pstPrev;               /* predecessor in the chain (the anchor for the newest);
                                                  null when unlinked */
    uint32_t ulMsgWaiters;                     /* readers inside KOR_QueueRead waiting for a message */
} QueueRecord;

/* ========================================================================
 * Exported globals (read-only for the host)
 *
 * A host reads them from its start-up thread or an init function: start-up
 * writes them before any loop thread exists, shut-down after every loop
 * thread has ended. g_ulMsgLoopFalse is written atomically: a host that
 * reads it from another thread uses an atomic load (__atomic_load_n).
 * ======================================================================== */

/* One entry per PID: made by start-up (every ulPid the free mark
 * g_ulPidNum), filled by KOR_RegisterPIDInfo, released by shut-down. */
DOZUDOVUR_API extern PidInfo *g_staPidInfo;
/* Start-up's copy of the host's PID-to-FID table; null before start-up and
 * after shut-down. */
DOZUDOVUR_API extern PidToFid *g_staPidToFid;
/* Counts: 0 until start-up sets them; never reset (shut-down keeps them). */
DOZUDOVUR_API extern uint32_t g_ulPidNum;
DOZUDOVUR_API extern uint32_t g_ulFidNum;
/* One message ring per FID; released by shut-down. */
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

/* ========================================================================
 * Framework: start-up, shut-down, registration
 * ======================================================================== */

#define ORVANE_CFG_ERR_ALLOC      3U /* start-up: a table could not be allocated, copied or
                                        zero-filled, or its size does not fit in 32 bits */
#define ORVANE_CFG_ERR_THREAD     4U /* start-up: a loop or self-task thread could not be created */
#define ORVANE_CFG_ERR_FID_INIT   5U /* start-up: a FID init function returned non-zero */
#define ORVANE_CFG_ERR_PID_INIT   6U /* start-up: a PID init function returned non-zero */
#define ORVANE_CFG_ERR_SYNC       7U /* start-up: a ring semaphore/mutex or the timer mutex failed */
#define ORVANE_CFG_ERR_TIMER_TASK 8U /* start-up: the adapter's timer task did not start */

#define KOR_ERR_REG_PID_RANGE   0x20140006U /* PID not below g_ulPidNum, or shut down */
#define KOR_ERR_REG_PID_NULLFN  0x20140007U /* a function is null (the PID stays marked) */
#define KOR_ERR_REG_PID_DUP     0x20140008U /* the PID is registered already */
#define KOR_ERR_REG_FID_RANGE   0x2014000FU /* FID not below g_ulFidNum, or shut down */
#define KOR_ERR_REG_PRIO_RANGE  0x20140010U /* priority above 12 */
#define KOR_ERR_FAIL            0xFFFFFFFFU /* the priority table could not be allocated */

/**
 * @brief Builds the tables, runs the init functions and starts the FID loops.
 *
 * Called once per start by one host thread, before any message is sent; a
 * second call without shut-down in between is not supported. In order:
 * starts the adapter's timer task; sets the run flag; copies the tables;
 * runs the FID init functions (pass p = 0..14: each FID, ascending, whose
 * ulInitOrder is p gets phases 0..11 in turn; an ulInitOrder of 15 or more
 * is never called); runs the PID init functions (phase p = 0..14: each
 * registered PID, ascending, gets phase p); makes the timer mutex (so
 * timer groups work from the first message on); makes each FID's ring and
 * starts its loop thread (default attributes); accepts sends; starts every
 * registered self task (default attributes). A send from an init function
 * is refused (KOR_ERR_MSG_NULL, block freed): the rings are not ready yet.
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
DOZUDOVUR_API uint32_t ORVANE_TalvoConfig(const PidToFid *pstPidToFid, uint32_t ulPidNum,
                                          const FidConfig *pstFidConfig, uint32_t ulFidNum);

/**
 * @brief Stops the FID loops and releases the framework's tables.
 *
 * Called by the host when it ends, from a thread that is none of the FID
 * loops, while no other host thread sends or registers (and by a failed
 * start-up). Refuses new sends; clears the run flag and wakes every loop;
 * joins every loop thread (a loop ends once the block it is delivering has
 * been handled; blocks left in a ring are freed undelivered); releases the
 * ring, thread, PID, PID-to-FID, priority and self-task tables (null
 * afterwards); refuses new group starts and stops, waits for those under
 * way, and destroys the timer mutex (one the adapter refuses to destroy is
 * kept for the next start-up). Keeps g_ulPidNum, g_ulFidNum and
 * g_stTimeval; stops neither self tasks nor the adapter's timer task;
 * leaves queues alone. Before any start-up, or a second time, it changes
 * nothing but the run flag.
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
DOZUDOVUR_API uint32_t KOR_RegisterPIDInfo(uint64_t ulPid, InitFunc pfnInit,
                                           MsgProcFunc pfnMsgProc);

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

/* ========================================================================
 * Message blocks and delivery
 *
 * A block goes: KOR_AllocMsg -> the sender fills ulSenderPid, ulReceiverPid
 * and the body -> KOR_SendMsg (the block is the framework's from this call
 * on, whatever the result) -> the receiver's FID loop calls its message
 * function and frees the block. Blocks of one FID are delivered one at a
 * time in the order stored; different FIDs deliver in parallel.
 * ======================================================================== */

#define KOR_ERR_MSG_NULL        0x20040010U /* null block; not configured; shut down */
#define KOR_ERR_MSG_RANGE       0x20040011U /* sender, receiver or FID out of range */
#define KOR_ERR_MSG_OWN_RING_FULL 0x20040012U /* a message function's send to its own FID's full ring */
#define KOR_ERR_MSG_USAGE_NULL  0x200400B4U /* null record for KOR_GetMsgUsageInfo */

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
 * thread (it blocks until the last one has returned; it never polls): what
 * the old pArg points to may be freed as soon as this returns. It may also
 * wait for a send under way that has not called the sink yet, until that
 * send returns or begins to wait for a free ring slot (a send blocked on a
 * full ring does not hold it up). Called from
 * inside a sink it returns at once, as soon as the pair is swapped: it does
 * not wait for the call it is made from, which from then on counts as
 * returned, nor for other calls of the sink it replaces. The sink must not
 * call KOR_SendMsg nor ORVANE_TalvoAdaptDeInit, and should be quick: the
 * send, and a change of the sink, wait for it. A self task deleted while its
 * send is inside a sink that waits in the adapter (KOR_TaskDelay, a queue)
 * gives that call back, and its block; one deleted while this waits gives
 * its place back: other changes of the sink are not held up.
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

/* ========================================================================
 * Health and the watchdog
 *
 * What every FID is doing, counted by the library itself. The figures are
 * read without a lock, so a record is a snapshot whose fields may be a
 * moment apart. They start from zero at every start-up and end with
 * shut-down.
 * ======================================================================== */

#define KOR_HEALTH_NO_PID           0xFFFFFFFFU /* ulBusyPid / ulLongestPid: none */
#define KOR_ERR_HEALTH_NULL         0x200400C0U /* KOR_GetFidHealth, KOR_GetFidRefused: null record */
#define KOR_ERR_HEALTH_FID          0x200400C1U /* KOR_GetFidHealth, KOR_GetFidRefused: FID not below g_ulFidNum */
#define KOR_ERR_HEALTH_NOT_STARTED  0x200400C2U /* KOR_GetFidHealth, KOR_GetFidRefused: not started, or shut down */
#define KOR_ERR_WATCHDOG_START      0x200400C3U /* KOR_SetWatchdog: no thread or semaphore; now off */
#define KOR_ERR_WATCHDOG_IN_REPORT  0x200400C4U /* KOR_SetWatchdog: called from a report */

/* Watchdog report kinds. */
#define KOR_WATCHDOG_BUSY     1U /* a message function has run longer than the threshold */
#define KOR_WATCHDOG_BLOCKED  2U /* senders have waited longer than the threshold for a slot */
#define KOR_WATCHDOG_REFUSED  3U /* a message function's sends to its own FID's full ring were refused */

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
 * Self tasks
 *
 * Up to 10 extra threads per FID, kept in g_staFidSelfTask (made for all
 * FIDs by the first registration). A slot is empty (entry null, no thread),
 * registered (entry set, ulaCreated 0: start-up starts it) or started
 * (ulaCreated 1, handle set). Registration fills the lowest empty slot; the
 * task number of KOR_DeleteSelfTask is the slot plus 1. No lock:
 * registrations and deletions are made by one thread at a time (typically
 * from the init functions).
 * ======================================================================== */

#define KOR_SELF_ERR_FID        0x1BU /* KOR_RegisterSelfTask: FID out of range */
#define KOR_SELF_ERR_ENTRY      0x1CU /* KOR_RegisterSelfTask: null entry */
#define KOR_SELF_ERR_PRIO       0x1DU /* KOR_RegisterSelfTask: priority above 13 */
#define KOR_SELF_ERR_FULL       0x1EU /* KOR_RegisterSelfTask: the FID has 10 tasks */
#define KOR_SELFC_ERR_FID       0x1FU /* KOR_RegisterAndCreateSelfTask: FID out of range */
#define KOR_SELFC_ERR_ENTRY     0x20U /* KOR_RegisterAndCreateSelfTask: null entry */
#define KOR_SELFC_ERR_PRIO      0x21U /* KOR_RegisterAndCreateSelfTask: priority above 13 */
#define KOR_SELFC_ERR_FULL      0x22U /* KOR_RegisterAndCreateSelfTask: the FID has 10 tasks */
#define KOR_SELF_ERR_RESOURCE   0x23U /* array allocation, thread attributes or creation failed */
#define KOR_SELFC_ERR_TASKNO    0x24U /* KOR_CreateSelfTask: null task-number address */
#define KOR_ERR_DEL_TASK_FID    0x20140049U /* KOR_DeleteSelfTask(Wait): FID out of range */
#define KOR_ERR_DEL_TASK_NO     0x2014004AU /* KOR_DeleteSelfTask(Wait): task number 0 or above 10 */
#define KOR_ERR_DEL_TASK_TIMEOUT 0x2014004BU /* KOR_DeleteSelfTaskWait: cancelled, not ended in time */
#define KOR_ERR_DEL_TASK_NOWAIT 0x2014004CU /* KOR_DeleteSelfTaskWait: cancelled, cannot be waited for */

/**
 * @brief Registers a self task for start-up to start.
 *
 * Start-up starts it with default thread attributes (ulPrio is only
 * recorded); a task registered once start-up has started the self tasks is
 * never started. The first registration makes the array and writes its FID
 * into that FID's record's ulFid.
 *
 * @param ulFid     the FID (compared at 64 bits)
 * @param pfnEntry  the task's entry
 * @param ulPrio    0 to 13, recorded
 * @retval KOR_SELF_ERR_FID       ulFid not below g_ulFidNum, or after shut-down
 * @retval KOR_SELF_ERR_ENTRY     pfnEntry is null
 * @retval KOR_SELF_ERR_PRIO      ulPrio above 13
 * @retval KOR_SELF_ERR_RESOURCE  the array could not be made (or its size does not fit
 *                                in 32 bits); the next registration tries again
 * @retval KOR_SELF_ERR_FULL      the FID has 10 tasks already
 * @retval 1..10                  the FID's new task count (no code): the lowest empty
 *                                slot holds the entry, the priority and ulaCreated 0
 */
DOZUDOVUR_API uint32_t KOR_RegisterSelfTask(uint64_t ulFid, SelfTaskEntry pfnEntry,
                                            uint32_t ulPrio);

/**
 * @brief Registers a self task and starts its thread at once.
 *
 * The thread runs under scheduling policy 1 (real-time FIFO) at ulPrio (the
 * adapter clamps it, or falls back to default scheduling without the
 * privilege), and is recorded in the very slot just written.
 *
 * @param ulFid     the FID (compared at 64 bits)
 * @param pfnEntry  the task's entry
 * @param ulPrio    0 to 13
 * @retval KOR_SELFC_ERR_FID      ulFid not below g_ulFidNum, or after shut-down
 * @retval KOR_SELFC_ERR_ENTRY    pfnEntry is null
 * @retval KOR_SELFC_ERR_PRIO     ulPrio above 13
 * @retval KOR_SELF_ERR_RESOURCE  the array could not be made
 * @retval KOR_SELFC_ERR_FULL     the FID has 10 tasks already
 * @retval KOR_SELF_ERR_RESOURCE  the thread's attributes or creation failed: the slot is
 *                                left empty and the count unchanged
 * @retval 1..10                  the FID's new task count (no code); ulaCreated 1
 */
DOZUDOVUR_API uint32_t KOR_RegisterAndCreateSelfTask(uint64_t ulFid, SelfTaskEntry pfnEntry,
                                                     uint32_t ulPrio);

/**
 * @brief Cancels a started self task and empties its slot.
 *
 * Cancels the thread with RAXO_PthreadCancel (result not looked at),
 * detaches it with RAXO_PthreadDetach when the adapter has it, and never
 * waits for it. The slot is empty again (handle 0, ulaCreated 0, entry
 * null, ulaPrio kept), the count one lower, and the record's ulFid set to
 * g_ulFidNum. The thread ends inside an adapter wait (a semaphore wait, a
 * sleep such as KOR_TaskDelay, a blocking socket call), at once if it is in
 * one, else when it next enters one; never inside printf, an allocation or
 * a lock; a task that never waits is not ended. Ended inside a library
 * call's wait, the call gives back what it had taken: KOR_SendMsg (waiting
 * for a slot, or inside a trace sink that waits) its block, freed, its place
 * in the send and its sink call; KOR_QueueRead and KOR_QueueWrite the queue
 * reference and their counts among the waiters; KOR_QueueCreate and
 * KOR_QueueDelete (waiting for the registry) the registry and the look-up's
 * reference; KOR_SetTraceSink (waiting for the old sink's calls) its turn;
 * KOR_FreeRelTimerGrp (waiting for a stop in flight) its timer pass, the
 * group valid again. A timer stop or release waiting for a running callback,
 * and KOR_SetWatchdog (its lock and its join of the old watchdog thread),
 * complete first. Once ended, its stack and descriptor are
 * released. With an adapter that lacks the optional operations
 * (RAXO_CleanupPush, RAXO_CleanupPop, RAXO_PthreadDetach) the thread's
 * resources stay and nothing is given back.
 *
 * @param ulFid     the FID (compared at 64 bits)
 * @param ucTaskNo  the task number, slot plus 1 (1 to 10)
 * @retval KOR_ERR_DEL_TASK_FID  ulFid not below g_ulFidNum
 * @retval KOR_ERR_DEL_TASK_NO   ucTaskNo is 0 or above 10
 * @retval KOR_OK                no array (nothing registered, or shut down): nothing done
 * @retval KOR_OK                the slot holds no started task: nothing changes
 * @retval KOR_OK                cancelled (and detached)
 */
DOZUDOVUR_API uint32_t KOR_DeleteSelfTask(uint64_t ulFid, uint8_t ucTaskNo);

/*
 * The function of a task made by KOR_CreateSelfTask, called once with the
 * argument given; also the type of its done function.
 *
 * A task's thread is ended by a deletion inside an adapter wait; on glibc
 * that unwinds the thread's stack, running C++ destructors on the way. A
 * C++ function on that stack must therefore not be noexcept (nor call the
 * waiting operation from a noexcept function): an unwind that meets a
 * noexcept frame terminates the process.
 */
typedef void (*KOR_SELF_TASK_FN)(void *pArg);

/**
 * @brief Registers a self task of a function and an argument, starts its thread at once and hands back its number.
 *
 * As KOR_RegisterAndCreateSelfTask (the lowest empty slot, scheduling
 * policy 1 at ulPrio, start-up never starts it again), with the thread
 * calling pfnTask(pArg) once. When the task is done with pArg (pfnTask has
 * returned, or a deletion ended the thread inside it) the thread calls
 * pfnDone(pArg), if not null, before it ends: the place to free what pArg
 * points to. pfnDone runs on the task's thread, possibly while a cancel
 * unwinds it: it must not wait. The slot's apfnEntry holds a function of
 * the library's standing for the pair (never called). The number is the one
 * KOR_DeleteSelfTask and KOR_DeleteSelfTaskWait take, and stays the task's
 * until it is deleted.
 *
 * @param ulFid      the FID (compared at 64 bits)
 * @param pfnTask    the task's function
 * @param pArg       handed to pfnTask and pfnDone
 * @param pfnDone    called once as the task ends, or null
 * @param ulPrio     0 to 13
 * @param pucTaskNo  receives the task number (slot plus 1) on success
 * @retval KOR_SELFC_ERR_FID      ulFid not below g_ulFidNum, or after shut-down
 * @retval KOR_SELFC_ERR_ENTRY    pfnTask is null
 * @retval KOR_SELFC_ERR_TASKNO   pucTaskNo is null
 * @retval KOR_SELFC_ERR_PRIO     ulPrio above 13
 * @retval KOR_SELF_ERR_RESOURCE  a table could not be made
 * @retval KOR_SELFC_ERR_FULL     the FID has 10 tasks already
 * @retval KOR_SELF_ERR_RESOURCE  the task's record, semaphore, attributes or thread could not
 *                                be made: the slot is left empty, pfnDone not called
 * @retval KOR_OK                 started: *pucTaskNo holds its number, ulaCreated 1
 */
DOZUDOVUR_API uint32_t KOR_CreateSelfTask(uint64_t ulFid, KOR_SELF_TASK_FN pfnTask, void *pArg,
                                          KOR_SELF_TASK_FN pfnDone, uint32_t ulPrio,
                                          uint8_t *pucTaskNo);

/**
 * @brief Deletes a started self task as KOR_DeleteSelfTask does, then waits until its thread has ended.
 *
 * The cancel and the emptied slot are KOR_DeleteSelfTask's. A task of
 * KOR_CreateSelfTask is then waited for: once its function has returned,
 * or a cancel has ended it in an adapter wait, and its done function has
 * run, the thread is joined. So on KOR_OK nothing of the task runs any
 * more and what its argument points to may be freed. A task whose function
 * returned before the call is found ended at once. A task of the register
 * functions cannot be waited for (the library does not learn when its
 * entry returns): it is cancelled and detached. With an adapter that lacks
 * RAXO_CleanupPush or RAXO_CleanupPop a cancel's end is not seen: the task
 * is cancelled and detached, not waited for. Called by a task for its own
 * number, the call ends the calling thread inside its wait. Same threading
 * rule as KOR_DeleteSelfTask.
 *
 * @param ulFid        the FID (compared at 64 bits)
 * @param ucTaskNo     the task number (1 to 10)
 * @param ulTimeoutMs  longest wait for the end in ms; 0: no limit
 * @retval KOR_ERR_DEL_TASK_FID      ulFid not below g_ulFidNum
 * @retval KOR_ERR_DEL_TASK_NO       ucTaskNo is 0 or above 10
 * @retval KOR_OK                    no array, or the slot holds no started task: nothing done
 * @retval KOR_ERR_DEL_TASK_NOWAIT   cancelled and detached, not waited for: a task of the register
 *                                   functions, or an adapter without the cleanup operations
 * @retval KOR_ERR_DEL_TASK_TIMEOUT  cancelled and detached, but not ended within ulTimeoutMs: it
 *                                   ends at its next adapter wait (then calling its done function)
 * @retval KOR_OK                    cancelled, ended and joined
 */
DOZUDOVUR_API uint32_t KOR_DeleteSelfTaskWait(uint64_t ulFid, uint8_t ucTaskNo, uint32_t ulTimeoutMs);

/* ========================================================================
 * Relative timers and timer groups
 *
 * A relative timer fires ulLength milliseconds after its start (ulLength is
 * passed to the adapter unchanged, 0 included). A single timer reports its
 * expiry to its owner PID as a time-out message (TimeOutMsg), handled by
 * that PID's message function; a member of a timer group calls the group's
 * callback on the adapter's timer thread instead. Mode: 0 one-shot, 1
 * periodic (every ulLength ms until stopped). Nothing is logged.
 *
 * The adapter has one timer thread: while a time-out waits for a slot of a
 * full ring (100 blocks waiting or being delivered), or a callback runs
 * long, every other timer of every PID, group callbacks included, fires
 * late behind it. Keep each message function's work shorter than the
 * periods of the timers it serves (a periodic timer faster than its handler
 * fills the ring within 100 periods) and give slow work its own FID or self
 * task. A stop or release of the waiting timer lets the thread go at once.
 *
 * A stop or release waits for that timer's running expiry only (never from
 * the expiry itself, never for another timer's), so the host may free what
 * the expiry uses as soon as it returns; a send of the expiry waiting for a
 * ring slot is given up. One pattern still deadlocks, by host misuse: a
 * group callback that waits for thread T (for example by calling
 * ORVANE_TalvoAdaptDeInit, or on a queue, lock or semaphore only T
 * releases) while T stops that member or releases its group. Shut-down
 * from a callback is safe while message functions stop or release other
 * timers.
 * ======================================================================== */

/* ---- Single timers ---- */

#define KOR_ERR_TMR_NOMEM        1U          /* start: no memory for the timer record */
#define KOR_ERR_TMR_MODE         0x20060005U /* start: mode neither 0 nor 1 */
#define KOR_ERR_TMR_ADAPTER      0x20060007U /* start: the adapter gave no timer or refused to arm it */
#define KOR_ERR_TMR_ARG          0x20060008U /* start: null handle address, or PID out of range */
#define KOR_ERR_TMR_STOP_ARG     0x2006000AU /* stop: null handle address, or null handle */
#define KOR_ERR_TMR_STOP_ADAPTER 0x2006000BU /* stop: the adapter failed to stop or release the timer */

/**
 * @brief Starts a single timer of a PID and stores its record in *phTimer.
 *
 * At each expiry the adapter's timer thread sends a TimeOutMsg to the PID
 * with KOR_SendMsg, the timer's ulPid as sending PID (so the trace shows
 * "PID is <pid>"). The record belongs to the caller's handle until
 * KOR_StopRelTimer; an expiry does not release it (ulRunning stays 1). Takes
 * no lock; one handle is used by one thread at a time.
 *
 * @param phTimer   address of the caller's handle; the handle is null before the first start
 * @param ulPid     owner PID, receiver of the time-out (compared at 64 bits)
 * @param ulLength  milliseconds
 * @param ulName    handed back in the time-out message
 * @param ulParam   handed back in the time-out message
 * @param ucMode    0 one-shot, 1 periodic
 * @retval KOR_ERR_TMR_ARG      phTimer is null, or ulPid not below g_ulPidNum (so before start-up)
 * @retval KOR_ERR_TMR_MODE     ucMode is neither 0 nor 1
 * @retval KOR_OK               *phTimer is non-null already: nothing created or changed
 *                              (an expired timer starts again only after a stop)
 * @retval KOR_ERR_TMR_NOMEM    the record could not be allocated
 * @retval KOR_ERR_TMR_ADAPTER  the adapter gave no timer, or refused to arm it
 * @retval KOR_OK               started: *phTimer holds the record, ulRunning 1
 *
 * On every failure *phTimer stays null and nothing is left allocated (a
 * refused adapter timer is released too).
 */
DOZUDOVUR_API uint32_t KOR_StartRelTimer(RelTimer **phTimer, uint64_t ulPid, uint32_t ulLength,
                                         uint32_t ulName, uint32_t ulParam, uint8_t ucMode);

/**
 * @brief Stops a single timer (expired or not), releases its record and nulls the handle.
 *
 * Safe from any thread, the owner's message function included, also while
 * the time-out is being sent: the stop waits for this timer's running
 * expiry, which no longer touches the record once it has sent, and a
 * time-out still waiting for a slot of a full ring is given up (its block
 * freed), so the stop never waits for a ring to drain. Once it has returned
 * KOR_OK no time-out of this timer reaches the PID but those already in the
 * ring; each carries the released record's address in pstTimer, which the
 * next start may hand out again: do not follow it, and tell a current
 * start's time-outs from these with KOR_IsTimeOutOf. Takes no lock.
 *
 * @param phTimer  address of the caller's handle
 * @retval KOR_ERR_TMR_STOP_ARG      phTimer is null, or the handle is null (so a second stop)
 * @retval KOR_ERR_TMR_STOP_ADAPTER  the adapter failed to stop or release the timer: record
 *                                   and handle unchanged; the call may be repeated
 * @retval KOR_OK                    stopped: adapter timer and record released, *phTimer null
 */
DOZUDOVUR_API uint32_t KOR_StopRelTimer(RelTimer **phTimer);

/**
 * @brief The adapter's expiry function (exported: its address goes to RAXO_CreateRelTimerM).
 *
 * A group member calls its callback with (member index, name); a single
 * timer sends its TimeOutMsg as ORVANE_DOZUDOVUR_SendTimeOutMsg does, with
 * the serial of the timer's start in aulReserved[0]. Changes nothing in the
 * record and holds no library lock while the callback runs.
 *
 * @param pstTimer  the RelTimer given to RAXO_StartRelTimer: a group member, or a
 *                  single timer's record from KOR_StartRelTimer (a record without a
 *                  callback is read as one); null is ignored
 */
DOZUDOVUR_API void ORVANE_DOZUDOVUR_TimeoutFunc(void *pstTimer);

/**
 * @brief Builds a single timer's TimeOutMsg and sends it to the timer's PID.
 *
 * The block (zero-filled, marks and fields as TimeOutMsg says) goes out
 * with KOR_SendMsg(pstTimer->ulPid, block). A failed allocation or a
 * refused send loses the expiry silently. Called directly, it names no
 * start (aulReserved[0] is 0), so KOR_IsTimeOutOf gives 0 for the block:
 * only the library's own expiry writes a start's serial.
 *
 * @param pstTimer  the timer, any RelTimer (only the fields above are read); null is ignored
 */
DOZUDOVUR_API void ORVANE_DOZUDOVUR_SendTimeOutMsg(RelTimer *pstTimer);

/**
 * @brief Tells whether a block is a time-out of the current start of a single timer.
 *
 * Every start of a single timer gets a serial (64-bit, process-wide, never
 * 0, never reused) that its time-outs carry in aulReserved[0]. This call
 * compares the block's record address and serial with the timer's: a
 * time-out left in the ring from before a stop never passes, even when the
 * next start's record has the released one's address. pstTimer must be a
 * handle the caller holds: started and not yet stopped, expired or not (an
 * expired timer keeps ulRunning 1 until its stop). A host that has stopped
 * its timer and holds no new handle has nothing to compare with: every
 * time-out of that timer still in the ring is stale. Any thread; reads the
 * block and the record only, takes no lock.
 *
 * @param pstMsg    the block a message function got; null gives 0
 * @param pstTimer  the caller's handle; null gives 0
 * @retval 1  pstMsg is a time-out (KOR_IS_TIMEOUT_MSG) sent by an expiry of pstTimer's
 *             current start
 * @retval 0  a stale time-out, another timer's, a block that is no time-out, a group
 *             member's record (its expiries send nothing), or a null argument
 */
DOZUDOVUR_API uint32_t KOR_IsTimeOutOf(const MsgBlock *pstMsg, const RelTimer *pstTimer);

/* ---- Timer groups ----
 *
 * A group is a fixed set of numbered members of one PID sharing one
 * callback. At each expiry of member i, started with name n, the callback
 * is called on the timer thread as callback(i, n) with no library lock
 * held: it may start and stop members of its own group, so a stop and a
 * start re-arm an expired one-shot member.
 *
 * Member states: idle (ulRunning 0; hTimer null, or the adapter timer of a
 * refused start), running (ulRunning 1, hTimer set; an expired member stays
 * running until stopped), and, while its stop or the group's release is
 * under way, ulRunning 1 with hTimer null: a start of it then returns
 * KOR_OK and changes nothing, another stop returns KOR_ERR_GRP_STOP_IDLE.
 *
 * Starts and stops need the library's timer mutex, which exists from
 * start-up until shut-down: without it (in an init function, during and
 * after shut-down, also in a callback of a member nobody stopped) a start
 * returns KOR_ERR_GRP_START_ADAPTER and a stop KOR_ERR_GRP_STOP_ADAPTER once
 * the argument checks have passed, the member unchanged. KOR_InitReltimerGrp
 * and KOR_FreeRelTimerGrp work without it.
 */
#define KOR_ERR_GRP_NULL_OUT      0x20060032U /* create: null group address */
#define KOR_ERR_GRP_PID           0x20060033U /* create: PID out of range */
#define KOR_ERR_GRP_NOMEM         0x20060036U /* create: no memory, or the member array's size overflows */
#define KOR_ERR_GRP_NULL_CB       0x20060037U /* create: null callback */
#define KOR_ERR_GRP_START_GRP     0x20060039U /* start: null group, or not valid (also while released) */
#define KOR_ERR_GRP_START_INDEX   0x2006003BU /* start: index not below the member count */
#define KOR_ERR_GRP_START_MODE    0x2006003CU /* start: mode neither 0 nor 1 */
#define KOR_ERR_GRP_START_ADAPTER 0x2006003DU /* start: no timer mutex, or the adapter gave or armed no timer */
#define KOR_ERR_GRP_STOP_NULL     0x20060040U /* stop: null group */
#define KOR_ERR_GRP_STOP_INVALID  0x20060041U /* stop: group not valid (also while released) */
#define KOR_ERR_GRP_STOP_INDEX    0x20060042U /* stop: index not below the member count */
#define KOR_ERR_GRP_STOP_ADAPTER  0x20060043U /* stop: no timer mutex, or the adapter failed to stop or release */
#define KOR_ERR_GRP_STOP_IDLE     0x20060044U /* stop: the member is not running, or its stop is under way */
#define KOR_ERR_GRP_FREE_NULL     0x20060046U /* release: null group */
#define KOR_ERR_GRP_FREE_INVALID  0x20060047U /* release: group not valid */
#define KOR_ERR_GRP_FREE_ADAPTER  0x20060048U /* release: the adapter failed to release a member's timer */

/**
 * @brief Creates a group of idle members of a PID and stores its address in *ppstGrp.
 *
 * The group belongs to the caller until KOR_FreeRelTimerGrp. Takes no lock.
 *
 * @param ppstGrp      where the group's address goes
 * @param ulPid        owner PID (compared at 64 bits)
 * @param ulCount      number of members, fixed; 0 is accepted (no index is then valid)
 * @param pfnCallback  the members' time-out callback, called as (index, name)
 * @retval KOR_ERR_GRP_NULL_OUT  ppstGrp is null
 * @retval KOR_ERR_GRP_NULL_CB   pfnCallback is null
 * @retval KOR_ERR_GRP_PID       ulPid not below g_ulPidNum
 * @retval KOR_ERR_GRP_NOMEM     ulCount * sizeof(RelTimer) does not fit in 32 bits (nothing
 *                               allocated), or the record or the array could not be allocated
 * @retval KOR_OK                created: ulValid 1, every member zero with ulPid and pfnCallback set
 */
DOZUDOVUR_API uint32_t KOR_InitReltimerGrp(RelTimerGrp **ppstGrp, uint64_t ulPid,
                                           uint32_t ulCount, RelTimerCallback pfnCallback);

/**
 * @brief Starts one member of a group; its expiry calls the callback with (ulIndex, ulName).
 *
 * Starting an idle member that still holds the adapter timer of a refused
 * start first releases that timer, so a restart leaks nothing.
 *
 * @param pstGrp    the group
 * @param ulIndex   the member, below ulCount
 * @param ulLength  milliseconds
 * @param ulName    handed to the callback
 * @param ucMode    0 one-shot, 1 periodic
 * @retval KOR_ERR_GRP_START_GRP      pstGrp is null, or its ulValid is not 1
 * @retval KOR_ERR_GRP_START_INDEX    ulIndex not below ulCount
 * @retval KOR_ERR_GRP_START_MODE     ucMode is neither 0 nor 1
 * @retval KOR_ERR_GRP_START_ADAPTER  no timer mutex (see above)
 * @retval KOR_OK                     the member is running, expired and not stopped, or being
 *                                    stopped: nothing changes
 * @retval KOR_ERR_GRP_START_ADAPTER  the adapter gave no timer, refused to arm it, or failed to
 *                                    release a refused one: the member stays idle
 * @retval KOR_OK                     started: a new adapter timer in hTimer, ulRunning 1
 */
DOZUDOVUR_API uint32_t KOR_StartRelTimerofGrp(RelTimerGrp *pstGrp, uint32_t ulIndex,
                                              uint32_t ulLength, uint32_t ulName,
                                              uint8_t ucMode);

/**
 * @brief Stops one member of a group and releases its adapter timer; the member becomes idle.
 *
 * Once it has returned KOR_OK the callback is not called for the stopped
 * timer any more and is not running (unless this is that callback): the
 * stop waits for the member's running callback only, and a send of it
 * waiting for a slot of a full ring is given up, so no expiry reaches the
 * PID after the stop but blocks already in a ring. Any thread, the group's
 * callback too (for its own member as well: it then does not wait).
 *
 * @param pstGrp   the group
 * @param ulIndex  the member, below ulCount
 * @retval KOR_ERR_GRP_STOP_NULL     pstGrp is null
 * @retval KOR_ERR_GRP_STOP_INVALID  its ulValid is not 1
 * @retval KOR_ERR_GRP_STOP_INDEX    ulIndex not below ulCount
 * @retval KOR_ERR_GRP_STOP_ADAPTER  no timer mutex (see above)
 * @retval KOR_ERR_GRP_STOP_IDLE     the member is not running, or another stop of it is under way
 * @retval KOR_ERR_GRP_STOP_ADAPTER  the adapter failed to stop or release the timer: the member
 *                                   stays running with its adapter timer
 * @retval KOR_OK                    stopped: hTimer null, ulRunning 0
 */
DOZUDOVUR_API uint32_t KOR_StopRelTimerofGrp(RelTimerGrp *pstGrp, uint32_t ulIndex);

/**
 * @brief Stops and releases every member's adapter timer, then the group itself.
 *
 * Members go in index order, each once, the adapter timer of a refused
 * start included; then the member array and the record. The release waits
 * for a callback still running on the timer thread unless it is called
 * from there. While it runs, ulValid is 2, so the group's own callbacks are
 * refused a start or stop (KOR_ERR_GRP_START_GRP, KOR_ERR_GRP_STOP_INVALID)
 * instead of re-arming a member behind it. No other thread may call an
 * operation on the group meanwhile; a stop of a member begun before it is
 * waited for. Like a stop it waits for its members' running callbacks only
 * and gives up their sends waiting for a ring slot, so no expiry of the
 * group reaches its PID after the release but blocks already in a ring. A
 * member's callback may release its own group, even while another thread's
 * stop of that member is under way: the release then handles the other
 * members and returns KOR_OK at once, and that stop frees the member array
 * and the record as it ends. Works before start-up and after shut-down too.
 *
 * @param pstGrp  the group; not to be used after KOR_OK
 * @retval KOR_ERR_GRP_FREE_NULL     pstGrp is null
 * @retval KOR_ERR_GRP_FREE_INVALID  its ulValid is not 1
 * @retval KOR_ERR_GRP_FREE_ADAPTER  the adapter failed to release a member's timer (a failed
 *                                   stop is not looked at): returned at once, the group still
 *                                   valid, earlier members without adapter timer, that one and
 *                                   the rest untouched; the call may be repeated
 * @retval KOR_OK                    released
 */
DOZUDOVUR_API uint32_t KOR_FreeRelTimerGrp(RelTimerGrp *pstGrp);

/* ========================================================================
 * Named message queues
 *
 * Byte messages passed between any threads through queues found by a
 * numeric ID. Queues stand apart from the PID/FID framework: they need no
 * start-up, work before ORVANE_TalvoConfig and after ORVANE_TalvoAdaptDeInit,
 * and shut-down leaves them alone.
 *
 * IDs are handed out 1, 2, 3, ... in the order of successful creations, up
 * to 0xFFFE: 65,534 for the life of the loaded library, never used twice; a
 * failed creation consumes none. 0 and 0xFFFF are never IDs. A look-up by ID
 * costs the same however many queues there are.
 *
 * Messages leave a queue in the order written, whatever its mode. A write
 * copies the caller's bytes in (the caller may reuse them at once); a read
 * copies them out and frees the library's copy; a deletion frees those left.
 *
 * Time-outs are milliseconds; 0 means no limit. A timed wait also ends with
 * its time-out code when the run time (RAXO_GetSysRunTime) goes back.
 *
 * A queue may be deleted while other threads are inside, or blocked in,
 * KOR_QueueWrite, KOR_QueueRead or KOR_QueueGetMsgNum: they return their
 * "no queue" code (write KOR_ERR_QUE_WRITE_NOTFOUND, read
 * KOR_ERR_QUE_READ_NOTFOUND, count KOR_ERR_QUE_NUM_NOTFOUND), and the record
 * is freed by whichever call finishes last.
 *
 * The results of the adapter's lock, unlock, post, plain wait, sleep and
 * destroy operations are not looked at.
 * ======================================================================== */

#define KOR_ERR_QUE_MAXLEN        0x20050006U /* create: ulMaxMsgLen is 0 */
#define KOR_ERR_QUE_MODE          0x20050007U /* create: ulQueueMode is neither 0 nor 1 */
#define KOR_ERR_QUE_NAME          0x20050008U /* create: pcName is null */
#define KOR_ERR_QUE_ID_PTR        0x20050009U /* create: pulQueueId is null; also: no queue ID left */
#define KOR_ERR_QUE_NOMEM         0x2005000BU /* an allocation (registry, record, message) gave null,
                                                 or its fill or copy was refused */
#define KOR_ERR_QUE_SYNC          0x2005000CU /* RAXO_MutexInit or RAXO_SemInit failed */
#define KOR_ERR_QUE_READ_NOTFOUND 0x20050014U /* read: no queue has this ID (or it was deleted) */
#define KOR_ERR_QUE_READ_NULL     0x20050015U /* read: pBuf is null */
#define KOR_ERR_QUE_READ_LEN      0x20050016U /* read: ulBufLen is 0 */
#define KOR_ERR_QUE_READ_TIMEOUT  0x20050018U /* read: the timed wait for a message ran out */
#define KOR_ERR_QUE_WRITE_NOTFOUND 0x20050028U /* write: no queue has this ID (or it was deleted) */
#define KOR_ERR_QUE_WRITE_NULL    0x20050029U /* write: pData is null */
#define KOR_ERR_QUE_WRITE_LEN     0x2005002AU /* write: ulMsgLen is 0 or above ulMaxMsgLen */
#define KOR_ERR_QUE_DEL_NOTFOUND  0x20050050U /* delete: no queue has this ID */
#define KOR_ERR_QUE_DELQ_NOTFOUND 0x20050051U /* TALVO_ADAPT_DelQueue: no registry, or record not in it */
#define KOR_ERR_QUE_NUM_NOTFOUND  0x20050054U /* count: no queue has this ID */
#define KOR_ERR_QUE_WRITE_TIMEOUT 0x20050065U /* write: time used up, run time went back, or
                                                 time-out 0 on a queue of capacity 0 */
#define KOR_ERR_QUE_READ_EXPIRED  0xFFFFFFFFU /* read: time used up after a fruitless wake-up,
                                                 or the run time went back */

/**
 * @brief Creates a queue and hands out its ID.
 *
 * A failure releases everything made for the queue, consumes no ID and
 * leaves *pulQueueId untouched. Any thread, any time.
 *
 * @param pcName       zero-terminated name; its first min(length, 32) bytes are kept in acName
 *                     (no terminator with 32 characters or more); empty and equal names are
 *                     accepted; no operation reads it
 * @param ulMaxMsgNum  capacity, any value (a queue of capacity 0 never takes a message)
 * @param pulQueueId   receives the new ID
 * @param ulQueueMode  0 or 1, recorded only
 * @param ulMaxMsgLen  longest message a write accepts, at least 1
 * @retval KOR_ERR_QUE_MODE    ulQueueMode is neither 0 nor 1
 * @retval KOR_ERR_QUE_MAXLEN  ulMaxMsgLen is 0
 * @retval KOR_ERR_QUE_NAME    pcName is null
 * @retval KOR_ERR_QUE_ID_PTR  pulQueueId is null
 * @retval KOR_ERR_QUE_NOMEM   the registry (made by the first creation) could not be allocated
 * @retval KOR_ERR_QUE_SYNC    the registry's mutex could not be made
 * @retval KOR_ERR_QUE_NOMEM   the record could not be allocated
 * @retval KOR_ERR_QUE_SYNC    the queue's mutex or a semaphore could not be made
 * @retval KOR_ERR_QUE_ID_PTR  no ID left (0xFFFE handed out already)
 * @retval KOR_OK              created, newest in the registry; its ID in *pulQueueId
 */
DOZUDOVUR_API uint32_t KOR_QueueCreate(const char *pcName, uint32_t ulMaxMsgNum,
                                       uint32_t *pulQueueId, uint32_t ulQueueMode,
                                       uint32_t ulMaxMsgLen);

/**
 * @brief Deletes a queue: its ID finds nothing from then on.
 *
 * Frees the waiting messages and wakes the threads blocked on the queue
 * (see above); returns at once. The registry goes with the last queue.
 *
 * @param ulQueueId  the queue
 * @retval KOR_ERR_QUE_DEL_NOTFOUND  no queue has this ID (also a second deletion, and the
 *                                   loser of two concurrent deletions)
 * @retval KOR_OK                    deleted
 */
DOZUDOVUR_API uint32_t KOR_QueueDelete(uint32_t ulQueueId);

/**
 * @brief The number of messages waiting in a queue.
 *
 * A snapshot: a message counts from the moment its write has returned
 * KOR_OK until the read that takes it has run. Never waits on the queue.
 *
 * @param ulQueueId  the queue
 * @retval KOR_ERR_QUE_NUM_NOTFOUND  no queue has this ID (or it is being deleted)
 * @retval n                         the count (no code: tell the two apart by value)
 */
DOZUDOVUR_API uint32_t KOR_QueueGetMsgNum(uint32_t ulQueueId);

/**
 * @brief Copies a message into a queue as its newest, waiting for room when it is full.
 *
 * A queue with room takes the message at once, whatever ulTimeout; a full
 * one is waited on. The bytes are copied before the call returns.
 *
 * @param ulQueueId  the queue
 * @param pData      the message
 * @param ulMsgLen   its length, 1 to the queue's ulMaxMsgLen
 * @param ulTimeout  longest wait for room in ms; 0: no limit
 * @retval KOR_ERR_QUE_WRITE_NULL      pData is null (whatever ID and length)
 * @retval KOR_ERR_QUE_WRITE_NOTFOUND  no queue has this ID
 * @retval KOR_ERR_QUE_WRITE_LEN       ulMsgLen is 0 or above the queue's ulMaxMsgLen
 * @retval KOR_ERR_QUE_NOMEM           the queue had room, but the message's copy could not be
 *                                     allocated: the queue is as it was
 * @retval KOR_ERR_QUE_WRITE_TIMEOUT   full, and ulTimeout 0 on a queue of capacity 0 (at once)
 * @retval KOR_ERR_QUE_WRITE_TIMEOUT   the time ran out while the queue stayed full,
 *                                     or the run time went back
 * @retval KOR_ERR_QUE_WRITE_NOTFOUND  the queue was deleted while the write waited
 * @retval KOR_ERR_QUE_NOMEM           room came, but the copy could not be allocated
 * @retval KOR_OK                      the message is in the queue
 */
DOZUDOVUR_API uint32_t KOR_QueueWrite(uint32_t ulQueueId, const void *pData, uint32_t ulMsgLen,
                                      uint32_t ulTimeout);

/**
 * @brief Takes the oldest message out of a queue into pBuf, waiting for one.
 *
 * A message longer than ulBufLen is cut: its first ulBufLen bytes are
 * copied and the rest dropped with it (the length is not reported).
 *
 * @param ulQueueId  the queue
 * @param ulTimeout  longest wait for a message in ms; 0: no limit
 * @param pBuf       the buffer
 * @param ulBufLen   its size in bytes
 * @retval KOR_ERR_QUE_READ_LEN       ulBufLen is 0
 * @retval KOR_ERR_QUE_READ_NULL      pBuf is null
 * @retval KOR_ERR_QUE_READ_NOTFOUND  no queue has this ID
 * @retval KOR_ERR_QUE_READ_TIMEOUT   the timed wait for a message ran out
 * @retval KOR_ERR_QUE_READ_EXPIRED   the time was used up after a wake-up that found nothing
 *                                    (another reader was faster), or the run time went back
 * @retval KOR_ERR_QUE_READ_NOTFOUND  the queue was deleted while the read waited
 * @retval 1..ulBufLen                the bytes copied (no code: compare with ulBufLen first)
 */
DOZUDOVUR_API uint32_t KOR_QueueRead(uint32_t ulQueueId, uint32_t ulTimeout, void *pBuf,
                                     uint32_t ulBufLen);

/* ---- Queue building blocks ----
 *
 * Exported for callers outside the library, under the older contract: they
 * take no reference on a record, so an external caller must know that no
 * deletion of the queue runs while it uses one. They honour a deletion that
 * happens while they wait. The calls that take a record also check their
 * arguments, for callers from outside, before they do anything.
 */

/**
 * @brief Makes the queue registry unless it exists. Safe against concurrent queue operations.
 * @retval KOR_ERR_QUE_NOMEM  the registry could not be allocated
 * @retval KOR_ERR_QUE_SYNC   its mutex could not be made (nothing kept)
 * @retval KOR_OK             the registry exists
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_InitQueList(void);

/**
 * @brief Hands out the next queue ID (atomically: never twice; consumed for good).
 * @return the ID, or 0 once 0xFFFE has been handed out (the counter then stays)
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_PrdcQueueID(void);

/**
 * @brief The record of the queue with this ID, without taking a reference.
 * @param ulQueueId  the ID
 * @return the record, or null (no registry, ID 0 or above 0xFFFE, no such queue); it may be
 *         freed by a deletion as soon as this returns
 */
DOZUDOVUR_API QueueRecord *TALVO_ADAPT_OpenQueSameID(uint32_t ulQueueId);

/**
 * @brief Deletes the queue of a record, as KOR_QueueDelete does once it has found it.
 *
 * The record is searched for by address, never followed, so a stale or
 * foreign pointer is safe.
 *
 * @param pstQueue  the record
 * @retval KOR_ERR_QUE_DELQ_NOTFOUND  no registry
 * @retval KOR_ERR_QUE_DELQ_NULL      pstQueue is null
 * @retval KOR_OK                     the chain is empty afterwards: the registry is torn down,
 *                                    whether the record was found or not
 * @retval KOR_ERR_QUE_DELQ_NOTFOUND  the record is not in the chain
 * @retval KOR_OK                     deleted
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_DelQueue(QueueRecord *pstQueue);
#define KOR_ERR_QUE_DELQ_NULL 0xFFFFFFFFU /* TALVO_ADAPT_DelQueue: pstQueue is null */

/**
 * @brief KOR_QueueWrite on a record: appends at once when there is room, else TALVO_ADAPT_AddBlockMsg.
 * @param pstQueue   the record
 * @param pData      the message
 * @param ulMsgLen   its length
 * @param ulTimeout  longest wait for room in ms; 0: no limit
 * @retval KOR_ERR_QUE_WRITE_NOTFOUND  pstQueue is null
 * @retval KOR_ERR_QUE_WRITE_NULL      pData is null
 * @retval KOR_ERR_QUE_WRITE_LEN       ulMsgLen is 0 or above ulMaxMsgLen
 * @retval KOR_ERR_QUE_WRITE_NOTFOUND  the queue is deleted
 * @retval ...                         otherwise as KOR_QueueWrite after its length check
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_AddMsgToQueue(QueueRecord *pstQueue, const void *pData,
                                                 uint32_t ulMsgLen, uint32_t ulTimeout);

/**
 * @brief Waits for room in a full queue, then appends with TALVO_ADAPT_WriteMsg.
 *
 * The caller counts among the writers waiting for room while it runs.
 *
 * @param pstQueue   the record
 * @param pData      the message
 * @param ulMsgLen   its length
 * @param ulTimeout  longest wait in ms; 0: no limit
 * @retval KOR_ERR_QUE_WRITE_NOTFOUND  pstQueue is null
 * @retval KOR_ERR_QUE_WRITE_NULL      pData is null
 * @retval KOR_ERR_QUE_WRITE_LEN       ulMsgLen is 0 or above ulMaxMsgLen
 * @retval KOR_ERR_QUE_WRITE_TIMEOUT   ulTimeout 0 and capacity 0 (at once)
 * @retval KOR_ERR_QUE_WRITE_TIMEOUT   the time ran out, or the run time went back
 * @retval KOR_ERR_QUE_WRITE_NOTFOUND  deleted meanwhile
 * @retval ...                         else TALVO_ADAPT_WriteMsg's result
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_AddBlockMsg(QueueRecord *pstQueue, const void *pData,
                                               uint32_t ulMsgLen, uint32_t ulTimeout);

/**
 * @brief Appends one message. The caller holds stQueueMutex and has seen room.
 * @param pstQueue  the record
 * @param pData     the message
 * @param ulMsgLen  its length
 * @retval KOR_ERR_QUE_WRITE_NOTFOUND  pstQueue is null
 * @retval KOR_ERR_QUE_WRITE_NULL      pData is null
 * @retval KOR_ERR_QUE_WRITE_LEN       ulMsgLen is 0 or above ulMaxMsgLen
 * @retval KOR_ERR_QUE_WRITE_NOTFOUND  the queue is deleted
 * @retval KOR_ERR_QUE_NOMEM           the allocation or the copy failed: nothing appended
 * @retval KOR_OK                      appended (a message token posted, ulMsgNum raised)
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_WriteMsg(QueueRecord *pstQueue, const void *pData,
                                            uint32_t ulMsgLen);

/**
 * @brief Waits on pSem for a message, then takes it with TALVO_ADAPT_ReadMsg.
 *
 * KOR_QueueRead passes the queue's stMsgSem; a deletion wakes only waiters
 * on that semaphore.
 *
 * @param pstQueue   the record
 * @param ulTimeout  longest wait in ms; 0: no limit
 * @param pBuf       the buffer
 * @param ulBufLen   its size
 * @param pSem       the semaphore to wait on
 * @retval KOR_ERR_QUE_READ_NOTFOUND  pstQueue is null
 * @retval KOR_ERR_QUE_READ_LEN       ulBufLen is 0
 * @retval KOR_ERR_QUE_READ_NULL      pBuf or pSem is null
 * @retval KOR_ERR_QUE_READ_TIMEOUT   the timed wait ran out
 * @retval KOR_ERR_QUE_READ_EXPIRED   time used up after a fruitless wake-up, or run time went back
 * @retval KOR_ERR_QUE_READ_NOTFOUND  deleted meanwhile
 * @retval 1..ulBufLen                the bytes copied
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_GetMsg(QueueRecord *pstQueue, uint32_t ulTimeout, void *pBuf,
                                          uint32_t ulBufLen, RAXO_SEM_T *pSem);

/**
 * @brief Takes the oldest message into pBuf (cut to ulBufLen). The caller holds stQueueMutex.
 * @param pstQueue  the record
 * @param pBuf      the buffer
 * @param ulBufLen  its size
 * @retval KOR_ERR_QUE_READ_NOTFOUND  pstQueue is null
 * @retval KOR_ERR_QUE_READ_LEN       ulBufLen is 0
 * @retval KOR_ERR_QUE_READ_NULL      pBuf is null
 * @retval 0                          no message waits: nothing copied
 * @retval 1..ulBufLen                the bytes copied (a writer waiting for room is woken)
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_ReadMsg(QueueRecord *pstQueue, void *pBuf, uint32_t ulBufLen);

/**
 * @brief Takes one token of pSem, waiting until the time of day plus ulTimeout ms.
 *
 * The deadline adds whole seconds to the seconds and the rest, in
 * microseconds, to the microseconds without carrying (RAXO_SemTimedWait
 * carries them); ulTimeout 0 means now.
 *
 * @param pSem       the semaphore
 * @param ulTimeout  ms
 * @retval KOR_ERR_QUE_WAIT_NULL  pSem is null
 * @retval 0                      a token was taken
 * @retval other                  RAXO_SemTimedWait's non-zero result
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_WaiteTimeOut(RAXO_SEM_T *pSem, uint32_t ulTimeout);
#define KOR_ERR_QUE_WAIT_NULL 0xFFFFFFFFU /* TALVO_ADAPT_WaiteTimeOut: pSem is null */

/* ========================================================================
 * Portable wrappers: text and memory
 *
 * Null-safe text and memory functions: no state, no lock; any thread, any
 * time, before start-up and after shut-down too. Each tests its pointers
 * first and answers a null with a fixed result; otherwise it hands the
 * work to the standard function or adapter operation named. The
 * comparisons return -1 for a null first pointer (whatever the second), 1
 * for a null second one, else the underlying result unchanged (only 0 and
 * the sign carry meaning).
 * ======================================================================== */

/* Length of pcText without its terminator (strlen), cut to 32 bits; null: 0. */
DOZUDOVUR_API uint32_t KOR_StrLen(const char *pcText);
/* The smaller of pcText's length and ulLimit, reading at most ulLimit bytes
 * (no terminator needed within them); null text or limit 0: 0. */
DOZUDOVUR_API uint32_t KOR_StrNLen(const char *pcText, uint32_t ulLimit);
/* strcmp(pcFirst, pcSecond); null first: -1, else null second: 1. */
DOZUDOVUR_API int32_t KOR_StrCmp(const char *pcFirst, const char *pcSecond);
/* strncmp over at most ulCount bytes (all 64 bits passed on); nulls as KOR_StrCmp. */
DOZUDOVUR_API int32_t KOR_StrNCmp(const char *pcFirst, const char *pcSecond, uint64_t ulCount);
/* Case-insensitive comparison through RAXO_StriCmp; nulls as KOR_StrCmp. */
DOZUDOVUR_API int32_t KOR_StrICmp(const char *pcFirst, const char *pcSecond);
/* First occurrence of cChar in pcText (strchr with the unsigned byte value),
 * or null; 0 finds the terminator. Null text: null. */
DOZUDOVUR_API char *KOR_StrChr(const char *pcText, char cChar);
/* First occurrence of pcPattern in pcText (strstr), or null; an empty
 * pattern finds the start. Null text, then null pattern: null. */
DOZUDOVUR_API char *KOR_StrStr(const char *pcText, const char *pcPattern);
/* A zero-filled block of ulSize bytes from the tracked allocator (it shows
 * in the leak report until KOR_MemFree), or null when there is none or the
 * fill is refused (the block is freed again). A size of 0 is passed on. The
 * first two arguments are not used. */
DOZUDOVUR_API void *KOR_MemAlloc(uint32_t ulUnused1, uint8_t ucUnused2, uint32_t ulSize);
#define KOR_ERR_MEMFREE_NULL 0xFFFFFFFFU /* KOR_MemFree: null block */
/**
 * @brief Releases a block of KOR_MemAlloc (RAXO_MemTypeFreeD, memory type 0).
 * @param ulUnused  not used
 * @param pBlock    the block
 * @retval KOR_ERR_MEMFREE_NULL  pBlock is null: nothing released
 * @retval KOR_OK                released
 */
DOZUDOVUR_API uint32_t KOR_MemFree(uint32_t ulUnused, void *pBlock);
/* RAXO_MemCmp over the low 32 bits of ulCount (2^32 + 1 compares one byte,
 * 2^32 none and gives 0); nulls as KOR_StrCmp. */
DOZUDOVUR_API int32_t KOR_MemCmp(const void *pFirst, const void *pSecond, uint64_t ulCount);

/* ========================================================================
 * Portable wrappers: sockets
 *
 * The adapter's socket operations under KOR_ names: no state, no lock; any
 * thread, any time. No pointer is checked or read (the adapter and the
 * system answer a bad one, normally -1 with errno EFAULT). Unless said
 * otherwise each calls the RAXO_ operation named with its arguments
 * unchanged and returns its result unchanged (a descriptor, a byte count,
 * 0, or -1 with errno set).
 * ======================================================================== */

#define KOR_ERR_SOCKET_INIT 1U /* KOR_SocketInit: the adapter's socket layer did not start */
#define KOR_ERR_COPY_SOCKET 1U /* KOR_CopySocket: null slot, or dup failed */

/**
 * @brief Starts the adapter's socket layer (RAXO_InitSocket).
 * @retval KOR_ERR_SOCKET_INIT  RAXO_InitSocket returned anything but 1 (its success)
 * @retval KOR_OK               started
 */
DOZUDOVUR_API uint32_t KOR_SocketInit(void);
/* RAXO_Socket(family, type, protocol): the new descriptor, or -1. */
DOZUDOVUR_API int32_t KOR_Socket(int32_t lFamily, int32_t lType, int32_t lProtocol);
/* RAXO_CloseSocket(socket): 0, or -1. */
DOZUDOVUR_API int32_t KOR_CloseSocket(int32_t lSock);
/* RAXO_Bind(socket, address, address length): 0, or -1. */
DOZUDOVUR_API int32_t KOR_Bind(int32_t lSock, const struct sockaddr *pstAddr, uint32_t ulAddrLen);
/* RAXO_Connect(socket, address, address length): 0, or -1. */
DOZUDOVUR_API int32_t KOR_Connect(int32_t lSock, const struct sockaddr *pstAddr,
                                  uint32_t ulAddrLen);
/* RAXO_Listen(socket, backlog): 0, or -1. */
DOZUDOVUR_API int32_t KOR_Listen(int32_t lSock, int32_t lBacklog);
/* RAXO_Accept(socket, address buffer, in/out address length; both may be
 * null): the connected descriptor, or -1. */
DOZUDOVUR_API int32_t KOR_Accept(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen);
/* RAXO_GetSockName(socket, address buffer, in/out address length): 0, or -1. */
DOZUDOVUR_API int32_t KOR_Getsockname(int32_t lSock, struct sockaddr *pstAddr,
                                      socklen_t *pulAddrLen);
/* RAXO_GetPeerName(socket, address buffer, in/out address length): 0, or -1. */
DOZUDOVUR_API int32_t KOR_Getpeername(int32_t lSock, struct sockaddr *pstAddr,
                                      socklen_t *pulAddrLen);
/* RAXO_Recv(socket, buffer, length, flags): bytes received, 0 at the peer's
 * orderly close, or -1. */
DOZUDOVUR_API int32_t KOR_Recv(int32_t lSock, void *pBuf, uint32_t ulLen, int32_t lFlags);
/* RAXO_Recvfrom(socket, buffer, length, flags, source address buffer,
 * in/out address length): bytes received, or -1. */
DOZUDOVUR_API int32_t KOR_Recvfrom(int32_t lSock, void *pBuf, uint32_t ulLen, int32_t lFlags,
                                   struct sockaddr *pstFrom, socklen_t *pulFromLen);
/* RAXO_Send(socket, data, length, flags): bytes sent, or -1. */
DOZUDOVUR_API int32_t KOR_Send(int32_t lSock, const void *pData, uint32_t ulLen, int32_t lFlags);
/* RAXO_Sendto(socket, data, length, flags, address, address length): bytes
 * sent, or -1. */
DOZUDOVUR_API int32_t KOR_Sendto(int32_t lSock, const void *pData, uint32_t ulLen, int32_t lFlags,
                                 const struct sockaddr *pstTo, uint32_t ulToLen);
/* RAXO_Select(highest descriptor + 1, read, write and error sets, time-out;
 * any may be null): ready descriptors, 0 at the time-out, or -1. */
DOZUDOVUR_API int32_t KOR_Select(int32_t lNfds, fd_set *pstRead, fd_set *pstWrite,
                                 fd_set *pstError, struct timeval *pstTimeout);

/*
 * These three return the socket descriptor passed in place of the adapter's
 * success (0), and any other adapter result (-1 on failure) unchanged: with
 * a descriptor of 0 the two cannot be told apart.
 */
/* RAXO_IoctlSocket(socket, command, command's argument). */
DOZUDOVUR_API int32_t KOR_IoctlSocket(int32_t lSock, int32_t lCmd, void *pArg);
/* RAXO_SetSockOpt(socket, level, option name, value, value length). */
DOZUDOVUR_API int32_t KOR_Setsockopt(int32_t lSock, int32_t lLevel, int32_t lName,
                                     const void *pValue, uint32_t ulLen);
/* RAXO_GetSockOpt(socket, level, option name, value buffer, in/out length). */
DOZUDOVUR_API int32_t KOR_Getsockopt(int32_t lSock, int32_t lLevel, int32_t lName, void *pValue,
                                     socklen_t *pulLen);

/* RAXO_Inet_Pton(family, address text, destination): 1 converted, 0 no
 * address of the family, -1 an unknown family. */
DOZUDOVUR_API int32_t KOR_Inet_Pton(int32_t lFamily, const char *pcText, void *pDst);
/**
 * @brief Duplicates a socket descriptor with the system's dup (not through the adapter).
 *
 * The new descriptor refers to the same open socket and is closed separately.
 *
 * @param ulUnused1  not used
 * @param ulUnused2  not used
 * @param lSock      the descriptor
 * @param plNewSock  receives the new descriptor
 * @retval KOR_ERR_COPY_SOCKET  plNewSock is null: dup not called
 * @retval KOR_ERR_COPY_SOCKET  dup failed (a closed or invalid descriptor): *plNewSock untouched
 * @retval KOR_OK               *plNewSock holds the new descriptor
 */
DOZUDOVUR_API uint32_t KOR_CopySocket(uint32_t ulUnused1, uint32_t ulUnused2, int32_t lSock,
                                      int32_t *plNewSock);
/* The calling thread's errno, read without resetting it. */
DOZUDOVUR_API int32_t KOR_GetErrorNo(void);

/* ========================================================================
 * Portable wrappers: ticks, delay, console output, version
 *
 * No state, no lock; any thread, any time. A tick is one period of the
 * counter that times() returns (sysconf(_SC_CLK_TCK) per second).
 * ======================================================================== */

/* Exported read-only constant, 1000; the library itself never reads it. */
DOZUDOVUR_API extern const int32_t DOZUDOVUR_MSG_OVER_TIME; /* 1000 */

/* Sleeps ulMs milliseconds through RAXO_SleepMs (0 passed on) and returns
 * its result unchanged (0 with this project's adapter). */
DOZUDOVUR_API int32_t KOR_TaskDelay(uint32_t ulMs);
/* The current tick count, times(NULL) cut to its low 32 bits. */
DOZUDOVUR_API uint32_t KOR_GetTick(void);
/* The tick count (as KOR_GetTick) to *pulLow and 0 to *pulHigh; with either
 * pointer null neither is written. */
DOZUDOVUR_API void KOR_GetCpuTick(uint32_t *pulLow, uint32_t *pulHigh);
/* vprintf(format, arguments) to standard output (no flush), its result
 * unchanged: the bytes written, or negative on an output error. Null
 * format: -1, nothing printed. */
DOZUDOVUR_API int32_t kor_printf(const char *pcFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
#define KOR_ERR_VERSION_ARG 1U /* ORVANE_DOZUDOVUR_GetVersion: null buffer or size 0 */
/**
 * @brief Copies the version text "Orvane DOZUDOVUR 2.1.1 build 13 sp02" (36 characters) into pcBuf.
 *
 * Nothing is written past ulSize bytes, and pcBuf[ulSize - 1] is 0 on
 * return. A buffer of 37 bytes or more holds the whole text; a shorter one
 * holds an empty text (pcBuf[0] is 0) and the result is still KOR_OK.
 *
 * @param pcBuf   the buffer
 * @param ulSize  its size in bytes
 * @retval KOR_ERR_VERSION_ARG  pcBuf is null or ulSize is 0: nothing written
 * @retval KOR_OK               copied (or emptied, see above)
 */
DOZUDOVUR_API uint32_t ORVANE_DOZUDOVUR_GetVersion(char *pcBuf, uint32_t ulSize);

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

#define KOR_ERR_SYSTRACE_ARG        0x200400D0U /* KOR_SetSystemTrace: ulOn neither 0 nor 1 */
#define KOR_ERR_SYSTRACE_MISSING    0x200400D1U /* KOR_SetSystemTrace: libandroid.so or its ATrace functions missing */
#define KOR_ERR_TRACE_FILE_NULL     0x200400D2U /* KOR_StartTraceFile: null path */
#define KOR_ERR_TRACE_FILE_ACTIVE   0x200400D3U /* KOR_StartTraceFile: a trace file is being written */
#define KOR_ERR_TRACE_FILE_OPEN     0x200400D4U /* KOR_StartTraceFile: the file could not be opened, or no semaphore */
#define KOR_ERR_TRACE_FILE_IDLE     0x200400D5U /* KOR_StopTraceFile: no trace file is being written */
#define KOR_ERR_TRACE_FILE_WRITE    0x200400D6U /* KOR_StopTraceFile: a write or the close failed */
#define KOR_ERR_TRACE_BUFFER_RANGE  0x200400D7U /* KOR_SetTraceFileBuffer: more than KOR_TRACE_BUFFER_MAX */
#define KOR_ERR_TRACE_NOT_BUILT     0x200400D8U /* the trace is compiled out (DOZUDOVUR_SYSTRACE=OFF) */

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

/* ========================================================================
 * Host conveniences: time-out marks, result texts
 * ======================================================================== */

/* The marks of a time-out message: ulSenderReserved and ulReceiverReserved
 * hold KOR_TIMEOUT_MARK, ulSenderPid KOR_TIMEOUT_SENDER_PID. KOR_AllocMsg
 * clears both reserved fields, so an ordinary block carries the mark only if
 * its sender wrote it. */
#define KOR_TIMEOUT_MARK 0xFFFFFFFEU
#define KOR_TIMEOUT_SENDER_PID 1U
/* Non-zero when the block a message function got (not null) is a time-out,
 * then read as (const TimeOutMsg *)pMsg. pMsg is evaluated twice. */
#define KOR_IS_TIMEOUT_MSG(pMsg) \
    ((pMsg)->ulSenderReserved == KOR_TIMEOUT_MARK && (pMsg)->ulReceiverReserved == KOR_TIMEOUT_MARK)

/* Success of every operation that returns a code. */
#define KOR_OK 0U

/**
 * @brief A short fixed English text for a result of this library.
 *
 * Every code named by a *_ERR_* macro here has a text; a number that means
 * different things in different calls (1, 3 to 8, 0xFFFFFFFF) gets one
 * text naming each meaning with its calls, and 2, which is only ever a
 * count, says so. 0 is "success": what a 0 means besides (an empty start-up
 * table, a timer handle already set, an empty queue) is in the @retval
 * lines of those calls. Counts (self-task counts, bytes read, queue counts)
 * are no codes: look at the call first. Any thread, any time.
 *
 * @param ulResult  a result
 * @return the text, static, never null; "unknown result" for a value that is
 *         no code of this library
 */
DOZUDOVUR_API const char *KOR_ResultText(uint32_t ulResult);

#ifdef __cplusplus
}
#endif

#endif /* TALVO_ADAPT_H */
