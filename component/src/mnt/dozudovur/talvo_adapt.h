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
 * Results are unsigned 32-bit codes, 0 for success. Every operation checks
 * its arguments first, in the order its documentation lists the codes, and
 * the first failing check decides the result.
 *
 * PID and FID numbers are taken as unsigned 64-bit values and compared at
 * 64 bits: a value of 2^32 or more is out of range, never cut.
 *
 * Memory: every block the library allocates comes from the adapter's tracked
 * allocator (RAXO_MemTypeMallocD, memory type 0) and shows up in its leak
 * report (RAXO_MemReportLeaks) while it is live.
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
typedef void (*RelTimerCallback)(uint32_t ulParam, uint32_t ulName);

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

/* The message ring of one FID. */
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
 * The time-out message a single timer sends to its owner PID; a message
 * function tells it from an ordinary block with KOR_IS_TIMEOUT_MSG (at the
 * end of this header) and reads it by casting the MsgBlock it gets.
 * The first six fields are those of a MsgBlock header; name and parameter
 * stand where a block's pBody stands (a time-out has no body pointer), the
 * timer's record where a block's body begins, then two reserved words:
 * offsets 0, 4, 8, 12, 16, 20, 24, 28, 32, 40; 56 bytes in all.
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
    RelTimer *pstTimer;          /* the timer's record: compare with handles; do not
                                    follow it once the timer has been stopped */
    uint64_t aulReserved[2];     /* 0 */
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
 * One waiting message of a named queue. Made by a write, freed by
 * the read that takes it or by the deletion of its queue. One block of the
 * tracked allocator holds the node and, right behind it, its copy (only a
 * length too long to share a 32-bit size with the node gets a copy block of
 * its own); pMsgData points to the copy either way. Guarded by the queue's
 * stQueueMutex: a host must not read a queue's nodes.
 */
typedef struct QueueNode {
    struct QueueNode *pNext; /* next newer message; null for the newest */
    uint32_t ulMsgLen;       /* bytes, at least 1 */
    uint8_t *pMsgData;       /* the library's copy, exactly ulMsgLen bytes */
} QueueNode;

/*
 * One named queue, and also the registry's anchor, of which only
 * pNext is used (it points to the newest queue). Allocated by
 * KOR_QueueCreate from the tracked allocator and zero-filled; freed once the
 * queue has been deleted and no operation is using it any more (see
 * "Lifetime" in the queue section below). Hosts may read it only as the
 * queue section says; the library writes every field.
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
    RAXO_SEM_T stRoomSem;                      /* room tokens: posted by a read from a full queue */
    /* Bookkeeping of the queue layer (lifetime and unlinking; accessed atomically). */
    uint32_t ulRefCount;                       /* 1 for the registry while the queue is in it, plus 1 per
                                                  library operation using the record; 0 frees it */
    uint32_t ulDeleted;                        /* 1 once a deletion has retired the queue */
    uint32_t ulRoomWaiters;                    /* writers that found the queue full and wait for room */
    int32_t lRoomTokens;                       /* tokens in stRoomSem, as the library counts them */
    struct QueueRecord *pstPrev;               /* predecessor in the chain (the anchor for the newest):
                                                  KOR_QueueDelete unlinks without a walk; null when unlinked */
    uint32_t ulMsgWaiters;                     /* readers inside KOR_QueueRead waiting for a message */
} QueueRecord;

/* ========================================================================
 * Exported globals (read-only for the host)
 *
 * Written only by the operations named with each. Start-up writes the
 * tables before any loop thread exists and shut-down releases them after
 * every loop thread has ended, so a loop or a sender that the framework let
 * in reads them without a lock. A host reads them from its start-up thread
 * (or from an init function); g_ulMsgLoopFalse is a 32-bit flag that the
 * library loads and stores atomically (__atomic builtins): a host that
 * reads it from another thread does the same.
 * ======================================================================== */

/* One entry per PID (g_ulPidNum): start-up allocates it (every ulPid the free
 * mark g_ulPidNum), KOR_RegisterPIDInfo fills it, shut-down releases it. */
DOZUDOVUR_API extern PidInfo *g_staPidInfo;
/* Start-up's copy of the host's PID-to-FID table; null before start-up and
 * after shut-down (a send then returns 0x20040010). */
DOZUDOVUR_API extern PidToFid *g_staPidToFid;
/* Counts: 0 until start-up step 5 sets them; never reset (shut-down keeps them). */
DOZUDOVUR_API extern uint32_t g_ulPidNum;
DOZUDOVUR_API extern uint32_t g_ulFidNum;
/* One message ring per FID, zero-filled by start-up; released by shut-down
 * after every loop thread has ended. */
DOZUDOVUR_API extern FidQue *g_staQue;
/* Message-task priorities, one per FID: null until the first successful
 * KOR_RegisterMsgTaskPrio; zero-filled; never read by the library. */
DOZUDOVUR_API extern uint32_t *g_ulaPrio;
/* Self tasks, one record per FID: null until the first self-task
 * registration; released (threads left running) by shut-down. */
DOZUDOVUR_API extern FidSelfTask *g_staFidSelfTask;
/* Wall-clock time recorded by start-up just before it creates the loop
 * threads; not cleared by shut-down; never read by the library. */
DOZUDOVUR_API extern RAXO_TIMEVAL_T g_stTimeval;
/* Run flag of the FID loops: start-up sets 1 (step 2), shut-down 0. */
DOZUDOVUR_API extern uint32_t g_ulMsgLoopFalse;
/* Loop thread handle per FID, 0 for none; released by shut-down. */
DOZUDOVUR_API extern RAXO_PTHREAD_T *g_stathreadId;

/* ========================================================================
 * Framework: configuration and registration
 * ======================================================================== */

#define ORVANE_CFG_ERR_ALLOC      3U /* a table could not be allocated, copied or
                                        zero-filled, or its size does not fit
                                        in 32 bits */
#define ORVANE_CFG_ERR_THREAD     4U /* a loop or self-task thread could not be created */
#define ORVANE_CFG_ERR_FID_INIT   5U /* a FID init function returned non-zero */
#define ORVANE_CFG_ERR_PID_INIT   6U /* a PID init function returned non-zero */
#define ORVANE_CFG_ERR_SYNC       7U /* a ring semaphore/mutex or the timer mutex failed */
#define ORVANE_CFG_ERR_TIMER_TASK 8U /* the adapter's timer task did not start */

#define KOR_ERR_REG_PID_RANGE   0x20140006U /* PID not below g_ulPidNum, or shut down */
#define KOR_ERR_REG_PID_NULLFN  0x20140007U /* a function is null (the PID stays marked) */
#define KOR_ERR_REG_PID_DUP     0x20140008U /* the PID is registered already */
#define KOR_ERR_REG_FID_RANGE   0x2014000FU /* FID not below g_ulFidNum, or shut down */
#define KOR_ERR_REG_PRIO_RANGE  0x20140010U /* priority above 12 */
#define KOR_ERR_FAIL            0xFFFFFFFFU /* the priority table could not be allocated */

/*
 * Start-up. Called once per start by one host thread, before any message is
 * sent. pstPidToFid: ulPidNum entries, copied (the host may discard its
 * table afterwards). pstFidConfig: ulFidNum entries, read only during the
 * call. Steps, and the result of each failure, in the order they run:
 *   1. starts the adapter's timer task; non-zero: 8, nothing else done;
 *   2. sets the run flag to 1;
 *   3. a null table or a zero count: 0, no table built;
 *   4. allocates and fills g_staPidToFid; failure: 3, nothing to undo
 *      (the run flag stays 1);
 *   5. sets g_ulFidNum and g_ulPidNum;
 *   6. allocates g_staPidInfo (every ulPid = g_ulPidNum), g_staQue and
 *      g_stathreadId, zero-filled, in this order, then the library's own
 *      table of health figures (see KOR_GetFidHealth); failure: 3;
 *   7. FID init functions: pass p = 0..14, each FID (ascending) with
 *      ulInitOrder p and an init function gets phases 0..11 in turn; the
 *      first non-zero: 5 (an ulInitOrder of 15 or more is never called);
 *   8. PID init functions: phase p = 0..14, each registered PID (ascending)
 *      with an init function gets phase p; the first non-zero: 6;
 *   9. records g_stTimeval and creates the timer mutex unless it exists;
 *      failure: 7 (before any loop thread, so a message function or a
 *      self task may use timer groups from its first moment); then group
 *      starts and stops are let in, once a release of a group that runs
 *      without the mutex has finished;
 *  10. per FID (ascending): its two semaphores (100 and 0 tokens) and its
 *      mutex, a non-zero result: 7; then its loop thread (default
 *      attributes, no priority applied), failure: 4; once every loop runs,
 *      sends are accepted;
 *  11. starts every pending self task (entry set, no thread yet) of every
 *      FID, in all ten slots, with default attributes; failure: 4;
 *  then 0.
 * Every failure after step 4 has run ORVANE_TalvoAdaptDeInit before
 * returning: every table pointer is null, the run flag 0, the counts keep
 * this call's values; self tasks already started keep running. A table
 * whose size does not fit in 32 bits is an allocation failure (3): nothing
 * is allocated for it, never a table smaller than its entries.
 * Also: a send made before step 10 has finished (from an init function) is
 * refused like a send before start-up (block freed, 0x20040010); a FID
 * whose ring objects step 10 made but whose loop thread it never created
 * has them released by shut-down; a second call without shut-down in
 * between is not supported (the host does not make it); the adapter keeps
 * its one timer thread on a repeated start.
 */
DOZUDOVUR_API uint32_t ORVANE_TalvoConfig(const PidToFid *pstPidToFid, uint32_t ulPidNum,
                                          const FidConfig *pstFidConfig, uint32_t ulFidNum);

/*
 * Shut-down; always 0. Called by the host when it ends (from a thread that
 * is none of the FID loops, while no other host thread sends or registers)
 * and by a failed start-up. In order: new sends are refused from now on;
 * clears the run flag and wakes every loop; joins every loop thread (each,
 * on its way out, waits until no send is still inside the framework, frees
 * the blocks left in its ring undelivered and releases its ring's
 * semaphores and mutex, those that are initialised); releases the ring,
 * thread, PID, PID-to-FID, priority and self-task tables (null afterwards);
 * refuses new group starts and stops, waits until those under way have
 * ended, and destroys the timer mutex (should the adapter refuse to destroy
 * it, it is kept, and the next start-up uses it rather than making it
 * again). Keeps g_ulPidNum, g_ulFidNum and g_stTimeval;
 * neither stops self tasks nor the adapter's timer task; leaves queues alone.
 * A loop ends as soon as the block it is delivering has been handled (an
 * idle one at once, never later than its 1000 ms wait). Before any start-up,
 * or a second time, it changes nothing but the run flag.
 *
 * What a concurrent sender sees (a time-out of a timer the host forgot to
 * stop, a self task, a message function on another FID): a send that
 * arrives once shut-down has begun returns 0x20040010 with its block freed,
 * having printed only its first trace line; a send already under way either
 * returns 0 (its block is delivered, or freed undelivered by the ending
 * loop) or, if it was waiting for a ring slot or gets one only now, returns
 * 0x20040010 with its block freed. No sender waits on a released semaphore
 * or reads a released table, and no block is lost.
 *
 * What a concurrent group operation sees (a callback of a member nobody
 * stopped, a self task): a start or stop works as usual until the tables
 * are released; one that arrives after that returns 0x2006003D or
 * 0x20060043 (see Timer groups), changing nothing, also while shut-down
 * waits; one already under way finishes first, with the mutex it began
 * with (a stop waiting for a running callback included). Never does one
 * lock, unlock or use a destroyed or a re-made timer mutex.
 */
DOZUDOVUR_API uint32_t ORVANE_TalvoAdaptDeInit(void);

/*
 * Registers a PID: ulPid its number (compared at 64 bits), pfnInit its init
 * function (called by start-up step 8), pfnMsgProc its message function.
 * Called from a FID init function (the counts are 0 before start-up).
 * Results, in check order:
 *   0x20140006  ulPid not below g_ulPidNum (so always before start-up, and
 *               2^32 + 3 too), or the table is gone (after shut-down);
 *   0x20140008  the PID is registered already (nothing changes);
 *   0x20140007  pfnInit or pfnMsgProc is null: the entry is marked
 *               registered anyway, with both functions null (its init is
 *               never called, its messages are freed undelivered, every
 *               later registration gets 0x20140008);
 *   0           registered.
 * Takes no lock: registrations from other threads while the loops run are
 * not supported.
 */
DOZUDOVUR_API uint32_t KOR_RegisterPIDInfo(uint64_t ulPid, InitFunc pfnInit,
                                           MsgProcFunc pfnMsgProc);

/*
 * Records a message-task priority for a FID in g_ulaPrio (not applied to
 * any thread). Results, in check order:
 *   0x2014000F  ulFid not below g_ulFidNum (64-bit comparison), or the tables
 *               are gone (after shut-down);
 *   0x20140010  ulPrio above 12;
 *   0xFFFFFFFF  g_ulaPrio was null and its allocation (g_ulFidNum entries)
 *               failed; the next call tries again;
 *   0           stored (a later call for the same FID overwrites it).
 * Takes no lock, like KOR_RegisterPIDInfo.
 */
DOZUDOVUR_API uint32_t KOR_RegisterMsgTaskPrio(uint64_t ulFid, uint32_t ulPrio);

/*
 * Thread body of every self-task thread: pArg is the task's SelfTaskEntry,
 * called once with four zeros; its result is ignored and the thread ends
 * with a null result. A null pArg ends the thread at once. The thread is
 * never joined by the library: its slot keeps its handle and ulaCreated 1
 * until KOR_DeleteSelfTask (which detaches it), and a host that needs the
 * thread of an entry that has returned reaped before then joins the handle
 * itself (RAXO_PthreadJoin) and does not delete the task afterwards.
 */
DOZUDOVUR_API void *ORVANE_DOZUDOVUR_SelfTask(void *pArg);

/* ========================================================================
 * Message blocks and delivery
 *
 * Road of a block: KOR_AllocMsg (header and body in one tracked block) ->
 * the sender fills ulSenderPid, ulReceiverPid and the body -> KOR_SendMsg
 * puts the pointer into the ring of the receiver's FID (the block belongs
 * to the framework from this call on, whatever the result) -> that FID's
 * loop thread calls the receiver's message function and frees the block.
 * Blocks of one FID are delivered one at a time in the order stored;
 * different FIDs deliver in parallel.
 * ======================================================================== */

#define KOR_ERR_MSG_NULL        0x20040010U /* null block; not configured; shut down */
#define KOR_ERR_MSG_RANGE       0x20040011U /* sender, receiver or FID out of range */
#define KOR_ERR_MSG_USAGE_NULL  0x200400B4U /* null record for KOR_GetMsgUsageInfo */

/*
 * Allocates a block of ulLength body bytes behind the header (ulPid is not
 * used). pBody points directly behind the header, or is null for a length
 * of 0; every other header field is 0, so a block whose sender forgot a
 * field never carries the allocator's leftovers (and never looks like a
 * time-out, see KOR_IS_TIMEOUT_MSG). The body is left as the allocator
 * returns it. Null when there is no memory, and, without allocating, when
 * ulLength plus the header size does not fit in 32 bits. Any thread, any
 * time.
 */
DOZUDOVUR_API MsgBlock *KOR_AllocMsg(uint64_t ulPid, uint32_t ulLength);

/* Frees a block from KOR_AllocMsg (null is ignored; ulPid is not used); 0. */
DOZUDOVUR_API uint32_t KOR_FreeMsg(uint64_t ulPid, MsgBlock *pMsg);

/* Fills the fixed figures 0, 100, 0, 0 (nothing is counted): 0, or
 * 0x200400B4 when pstInfo is null. ulUnused is not used. */
DOZUDOVUR_API uint32_t KOR_GetMsgUsageInfo(uint32_t ulUnused, MsgUsageInfo *pstInfo);

/*
 * Sends a block: ulPid is the sending PID (range-checked at 64 bits, not
 * written into the block), the receiver is pMsg->ulReceiverPid. Prints to
 * standard output with printf, each line ending in "\r\n":
 *   "PID is %lx"   with ulPid, first, before any check;
 *   "ulpid is %x"  with ulReceiverPid, once the sender has passed;
 *   "ulfid is %x"  with the receiver's FID, once the receiver has passed.
 * (With a trace sink set, KOR_SetTraceSink below, the same bytes go to the
 * sink instead.) Results, in check order:
 *   0x20040010  pMsg is null (nothing freed; one trace line);
 *   0x20040010  not configured (before start-up, before start-up has made
 *               the rings ready) or shut down / shutting down: the block is
 *               freed (one trace line);
 *   0x20040011  the sender is not below g_ulPidNum (freed; one line);
 *   0x20040011  the receiver is not below g_ulPidNum (freed; two lines);
 *   0x20040011  the receiver's FID is not below g_ulFidNum (freed; three);
 *   then waits, without limit, for a free slot of that FID's ring (the
 *   block being delivered holds its slot, so at most 100 blocks per FID
 *   are waiting or being delivered);
 *   0x20040010  shut-down began while it waited: freed (three lines);
 *   0x20040010  sent from a timer's expiry (its time-out, or a send of a
 *               group callback) and, while it waited, a stop or release of
 *               that timer was under way on another thread: freed
 *               undelivered (three lines). Such a send waits in slices of
 *               5 ms and looks at its timer in between; a callback's send
 *               after its own stop of its member is not given up;
 *   0           stored; the loop delivers it, or frees it undelivered when
 *               the receiver has no message function.
 * Whatever the result, the caller no longer owns a non-null block.
 * Any thread may send, also a message function. Cost when the ring has
 * room: a semaphore wait that does not block, a short critical section
 * under the ring's write mutex and one post, plus one atomic add and one
 * atomic subtract on a shut-down guard word (one of 16, chosen per
 * sending thread, each on its own cache line), and one relaxed store for the
 * health figures (a sender that finds the ring full also counts itself as
 * waiting, see KOR_GetFidHealth); no system call while the loop
 * thread is awake, beyond the console writes of the trace lines. All the
 * trace lines of a send are written by one printf call.
 * Not guarded against: a message function that sends to a
 * PID of its own FID while that ring is full waits for a slot only its own
 * thread can free (it does not return until shut-down wakes it with
 * 0x20040010); the host avoids it.
 */
DOZUDOVUR_API uint32_t KOR_SendMsg(uint64_t ulPid, MsgBlock *pMsg);

/* ========================================================================
 * Trace sink
 *
 * By default every KOR_SendMsg prints its trace lines to standard output
 * with printf, as described above. A host may hand them to a function of
 * its own instead (a log of its own, a ring buffer, nothing at all).
 * ======================================================================== */

/*
 * A trace sink. pcLines holds the trace lines of one send, exactly the
 * bytes KOR_SendMsg would have printed (one, two or three lines, in order,
 * each ending in "\r\n"), ulLen of them, followed by a NUL that ulLen does
 * not count. pArg is the argument given with the sink. The bytes are valid
 * only during the call.
 */
typedef void (*KOR_TRACE_SINK)(const char *pcLines, uint32_t ulLen, void *pArg);

/*
 * Chooses where the trace lines of KOR_SendMsg go.
 * @param pfnSink  the sink; null: printf to standard output (the default)
 * @param pArg     handed to every call of the sink (ignored with a null sink)
 * @retval 0       always
 * With a sink set, every send calls it exactly once, on the sending thread,
 * with no library lock held, where it would have printed (before the
 * send's block is stored, freed or waited for), and prints nothing; a sink
 * that does nothing turns the trace off. Any thread may call this at any
 * time, also while others send: each send uses one whole (function,
 * argument) pair, the old or the new one, and every send that starts after
 * this returns uses the new one. A send that had read the old pair may
 * still be calling the old sink when this returns, so keep what pArg points
 * to alive until those sends have returned. The sink must not call
 * KOR_SendMsg (the send would trace again) nor ORVANE_TalvoAdaptDeInit
 * (shut-down waits for the send that called it); it should be quick, since
 * the send waits for it.
 */
DOZUDOVUR_API uint32_t KOR_SetTraceSink(KOR_TRACE_SINK pfnSink, void *pArg);

/*
 * Thread body of a FID loop; pArg is the FID's FidQue in g_staQue. Started
 * only by start-up. Calls nebLdapAttachedToMsgQ, then, while the run flag is
 * set: waits at most 1000 ms for a block, takes it from the ring (no lock:
 * the loop is the ring's only reader, the semaphores order the hand-over),
 * calls the receiver's message function when the receiver is below
 * g_ulPidNum and has one, frees the block with KOR_FreeMsg (the block's
 * ulSenderPid as the PID) and frees the slot. A token taken once the flag
 * is clear is left alone. On the way out: waits until no send is inside the
 * framework, frees the blocks left in the ring, releases the ring's
 * semaphores and mutex (those not all zero bytes), calls
 * nebLdapDetachedFromMsgQ and returns null. Never ends on a failure.
 */
DOZUDOVUR_API void *ORVANE_DOZUDOVUR_fnMsgLoop(void *pArg);

/* ========================================================================
 * Health and the watchdog
 *
 * What every FID is doing, counted by the library itself: no module adds a
 * line for it. Each figure has one writer (the FID's loop thread, or its
 * senders while they wait for a slot) and is read without a lock, so a
 * record is a snapshot whose fields may be a moment apart. The figures
 * start from zero at every start-up and end with shut-down.
 * ======================================================================== */

#define KOR_HEALTH_NO_PID           0xFFFFFFFFU /* ulBusyPid / ulLongestPid: none */
#define KOR_ERR_HEALTH_NULL         0x200400C0U /* KOR_GetFidHealth: null record */
#define KOR_ERR_HEALTH_FID          0x200400C1U /* KOR_GetFidHealth: FID not below g_ulFidNum */
#define KOR_ERR_HEALTH_NOT_STARTED  0x200400C2U /* KOR_GetFidHealth: not started, or shut down */
#define KOR_ERR_WATCHDOG_START      0x200400C3U /* KOR_SetWatchdog: no thread or semaphore; now off */
#define KOR_ERR_WATCHDOG_IN_REPORT  0x200400C4U /* KOR_SetWatchdog: called from a report */

/* Watchdog report kinds. */
#define KOR_WATCHDOG_BUSY     1U /* a message function has run longer than the threshold */
#define KOR_WATCHDOG_BLOCKED  2U /* senders have waited longer than the threshold for a slot */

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
 * A watchdog report: ulKind KOR_WATCHDOG_BUSY (1) or KOR_WATCHDOG_BLOCKED
 * (2), ulFid the FID, ulPid the PID (1: whose message function runs; 2: the
 * receiver of a waiting sender, the last to begin waiting when several
 * wait), ulMs how long so far, pArg as given to KOR_SetWatchdog.
 */
typedef void (*KOR_WATCHDOG_FN)(uint32_t ulKind, uint32_t ulFid, uint32_t ulPid, uint32_t ulMs, void *pArg);

/*
 * Fills *pstHealth with the figures of FID ulFid. Any thread, also a
 * message function; takes no lock and never waits.
 *   ulFid      the FID, below g_ulFidNum;
 *   pstHealth  the record to fill.
 * Results, in check order (a failure leaves the record as it was):
 * @retval 0x200400C0  pstHealth is null
 * @retval 0x200400C1  ulFid is not below g_ulFidNum (also before the first start-up)
 * @retval 0x200400C2  the framework is not started: start-up has not made the rings
 *                     ready yet, or shut-down has begun
 * @retval 0           filled
 * Depth counts the block being delivered: a message function that does not
 * return with 99 more blocks behind it shows depth and high-water 100. A
 * ring whose blocks arrive while its loop is idle shows them as depth until
 * the loop has handled them. Blocked senders counts threads that found no
 * free slot and wait for one.
 */
DOZUDOVUR_API uint32_t KOR_GetFidHealth(uint32_t ulFid, KOR_FID_HEALTH *pstHealth);

/*
 * Turns the watchdog on (ulThresholdMs above 0 and pfnReport not null) or
 * off (either one 0 / null), replacing any earlier setting.
 *   ulThresholdMs  how long a message function may run, and senders may wait
 *                  for a slot, before it is reported;
 *   pfnReport      called once per incident (see KOR_WATCHDOG_FN);
 *   pArg           handed to pfnReport.
 * @retval 0x200400C4  called from a report (on the watchdog's own thread): nothing changes
 * @retval 0x200400C3  on: its semaphore or thread could not be made; the watchdog is off
 * @retval 0           set (or turned off)
 * While on, a thread of the library's own checks every FID about every
 * ulThresholdMs / 2 ms (1 ms at least) and calls pfnReport on that thread,
 * never on a FID loop or the adapter's timer thread, with no library lock
 * held: kind 1 when a message function has run longer than the threshold,
 * kind 2 when senders to a FID (the timer thread's time-outs too) have
 * waited for a free slot longer than the threshold without any of them
 * getting one. A report comes between the threshold and the threshold plus
 * one check period after the incident began (later when pfnReport itself
 * takes long); one incident is one report: the same run, or the same
 * stall, is not reported again. A report may call every operation of the
 * library except KOR_SetWatchdog.
 * Off costs nothing: no thread runs, and the send path is the same either
 * way (the figures of KOR_GetFidHealth are always kept). Replacing or
 * turning off waits for the thread to end, which waits for a report in
 * progress to return.
 * Start-up and shut-down leave the setting alone: while the framework is
 * not started the watchdog checks nothing, and after the next start-up it
 * watches the new FIDs. Turn it off before the library is unloaded.
 */
DOZUDOVUR_API uint32_t KOR_SetWatchdog(uint32_t ulThresholdMs, KOR_WATCHDOG_FN pfnReport, void *pArg);

/*
 * Writes the health of every FID and every named queue as text into pcBuf:
 * a heading, one line per FID (delivered, depth, high-water, blocked
 * senders, busy PID and for how long, longest run: PID and length), or a
 * line saying that the framework is not started; then the number of queues
 * and one line per queue in ID order (ID, depth of capacity, readers
 * waiting for a message, writers waiting for room, name). Lines end in
 * "\n". Any thread; never waits but for the queue registry's locks.
 *   pcBuf   the buffer, may be null when ulSize is 0;
 *   ulSize  its size in bytes.
 * @retval n  the bytes the whole text needs, its terminating NUL included:
 *            a buffer of n bytes or more holds it all. At most ulSize bytes
 *            are written, and with ulSize above 0 the text is NUL-terminated
 *            (cut short when it does not fit); with ulSize 0, or a null
 *            pcBuf, nothing is written. The figures move while messages
 *            flow, so a second call may need a few bytes more.
 */
DOZUDOVUR_API uint32_t KOR_FormatHealth(char *pcBuf, uint32_t ulSize);

/* ========================================================================
 * Self tasks
 *
 * Up to 10 extra threads per FID, kept in g_staFidSelfTask (created for all
 * FIDs by the first registration). A slot is empty (entry null, no thread),
 * registered (entry set, ulaCreated 0: start-up step 11 starts it) or
 * started (ulaCreated 1, handle set). Both register functions fill the
 * lowest empty slot, which is slot ucTaskNum whenever no task below it was
 * deleted, and return the FID's new task count (1 to 10); ucTaskNum counts
 * the registered and started tasks. The task number of KOR_DeleteSelfTask
 * is the slot plus 1. No lock: registrations and deletions are made by one
 * thread at a time (typically from the init functions).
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
#define KOR_ERR_DEL_TASK_FID    0x20140049U /* KOR_DeleteSelfTask: FID out of range */
#define KOR_ERR_DEL_TASK_NO     0x2014004AU /* KOR_DeleteSelfTask: task number 0 or above 10 */

/*
 * Registers a task for start-up step 11 to start (with default thread
 * attributes; ulPrio is only recorded). Results, in check order:
 *   0x1B  ulFid not below g_ulFidNum (64-bit comparison), or the tables are
 *         gone (after shut-down);
 *   0x1C  pfnEntry is null;
 *   0x1D  ulPrio above 13;
 *   0x23  the array did not exist and could not be allocated (or its size,
 *         g_ulFidNum records, does not fit in 32 bits); it stays null and
 *         the next registration tries again; the first registration writes
 *         its FID's number into that FID's record's ulFid;
 *   0x1E  the FID has 10 tasks already;
 *   1-10  the new count: the lowest empty slot now holds the entry, the
 *         priority and ulaCreated 0 (its handle untouched).
 * A task registered once start-up has passed step 11 is never started.
 */
DOZUDOVUR_API uint32_t KOR_RegisterSelfTask(uint64_t ulFid, SelfTaskEntry pfnEntry,
                                            uint32_t ulPrio);

/*
 * Registers a task and starts its thread at once, under scheduling policy 1
 * (real-time FIFO) at priority ulPrio (the adapter clamps it, or falls back
 * to default scheduling without the privilege). Results, in check order:
 * 0x1F, 0x20, 0x21, 0x23 (array), 0x22 (full), as for KOR_RegisterSelfTask;
 * then 0x23 when RAXO_PthreadAttrInit, RAXO_PthreadAttrSetSchedpolicy,
 * RAXO_PthreadAttrSetSchedparam or RAXO_PthreadCreate fails: the
 * registration does not count and the slot is left empty; else the new
 * count (1 to 10), the thread recorded in the very slot just written
 * (ulaCreated 1), never in a lower slot holding a registered task.
 */
DOZUDOVUR_API uint32_t KOR_RegisterAndCreateSelfTask(uint64_t ulFid, SelfTaskEntry pfnEntry,
                                                     uint32_t ulPrio);

/*
 * Cancels the started task number ucTaskNo (slot ucTaskNo - 1) of a FID.
 * Results, in check order:
 *   0x20140049  ulFid not below g_ulFidNum;
 *   0x2014004A  ucTaskNo is 0 or above 10;
 *   0           no array (nothing ever registered, or shut down): nothing;
 *   0           the slot holds no started task (empty, or registered and not
 *               started): nothing changes;
 *   0           cancelled with RAXO_PthreadCancel (result not looked at)
 *               and detached with RAXO_PthreadDetach when the adapter has it;
 *               the slot is empty again (handle 0, ulaCreated 0, entry null,
 *               ulaPrio kept), the count is one lower and the record's ulFid
 *               is set to g_ulFidNum.
 * The call never waits for the thread. The thread ends inside an adapter
 * wait (a semaphore wait, a sleep such as KOR_TaskDelay, a blocking socket
 * call), at once if it is in one, else when it next enters one; never
 * inside printf, an allocation or a lock, and a task that never waits is not
 * ended. Ended inside KOR_SendMsg (waiting for a ring slot), KOR_QueueRead
 * or KOR_QueueWrite, the call gives back what it had taken (its block,
 * freed; its place in the send gate; the queue reference; its count among
 * the writers waiting for room); a timer stop or release waiting for a
 * running callback completes first. Once ended, its stack and descriptor
 * are released (detached). With an adapter that lacks the optional
 * operations (RAXO_CleanupPush, RAXO_CleanupPop, RAXO_PthreadDetach) the
 * thread's resources stay and nothing is given back, as before.
 */
DOZUDOVUR_API uint32_t KOR_DeleteSelfTask(uint64_t ulFid, uint8_t ucTaskNo);

/* ========================================================================
 * Relative timers and timer groups
 *
 * A relative timer fires ulLength milliseconds after its start. A single
 * timer reports its expiry to its owner PID as a time-out message
 * (TimeOutMsg), handled by that PID's message function on its FID's thread;
 * a member of a timer group calls its group's callback on the adapter's
 * timer thread instead and never sends a message.
 *
 * Mode (ucMode): 0 is a one-shot timer, 1 a periodic one (every ulLength ms
 * until stopped). The adapter is asked for the inverted kind flag:
 * RAXO_CreateRelTimerM gets RAXO_TIMER_ONESHOT (1) for mode 0 and
 * RAXO_TIMER_PERIODIC (0) for mode 1. ulLength is passed to the adapter
 * unchanged, 0 included.
 *
 * Nothing is logged; every record comes from the tracked allocator (memory
 * type 0) and is returned to it by the operation named as its releaser.
 * ======================================================================== */

/* ---- Single timers: KOR_StartRelTimer, KOR_StopRelTimer ---- */

#define KOR_ERR_TMR_NOMEM        1U          /* the plain value 1 */
#define KOR_ERR_TMR_MODE         0x20060005U
#define KOR_ERR_TMR_ADAPTER      0x20060007U
#define KOR_ERR_TMR_ARG          0x20060008U
#define KOR_ERR_TMR_STOP_ARG     0x2006000AU
#define KOR_ERR_TMR_STOP_ADAPTER 0x2006000BU

/*
 * KOR_StartRelTimer: starts a single timer of PID ulPid and stores its record
 * in *phTimer.
 *   phTimer   address of the caller's handle (a RelTimer pointer). The
 *             handle must be null before the first start: null means "no
 *             timer".
 *   ulPid     owner PID, receiver of the time-out message; compared with
 *             g_ulPidNum at 64 bits (2^32 or more is out of range).
 *   ulLength  milliseconds, passed unchanged to the adapter.
 *   ulName, ulParam  handed back in the time-out message.
 *   ucMode    0 one-shot, 1 periodic.
 * Results, in check order:
 *   0x20060008  phTimer is null, or ulPid is not below g_ulPidNum (so every
 *               start fails before configuration);
 *   0x20060005  ucMode is neither 0 nor 1;
 *   0           *phTimer is non-null already: nothing is created or changed
 *               (an expired timer is started again only after a stop);
 *   1           the record could not be allocated (the plain value 1);
 *   0x20060007  the adapter gave no timer, or refused to arm it;
 *   0           started: *phTimer holds the record, ulRunning is 1.
 * On every failure *phTimer stays null and nothing is left allocated: when
 * RAXO_StartRelTimer refuses, both the record (RAXO_MemTypeFreeD) and the
 * adapter timer just created (RAXO_FreeRelTimer) are released (the adapter
 * timer's release is this library's choice).
 * Ownership: the record belongs to the caller's handle until KOR_StopRelTimer.
 * It is not released at expiry: after a time-out the handle still holds it
 * and ulRunning stays 1. Takes no lock; one handle is used by one thread at a
 * time.
 *
 * At each expiry the adapter's timer thread calls ORVANE_DOZUDOVUR_TimeoutFunc,
 * which sends a TimeOutMsg (see the record above) to the PID with KOR_SendMsg,
 * the timer's 64-bit ulPid being the sending PID (so the console shows
 * "PID is <pid in hex>").
 * A full ring holds the timer thread: while the owner's FID ring is full
 * (100 blocks waiting or being delivered), the adapter's one timer thread
 * waits inside KOR_SendMsg until the loop frees a slot, and every other
 * timer of every PID and FID, group callbacks included, fires late behind
 * it. The host keeps each message function's work shorter than the period
 * of the timers it serves (a periodic timer faster than its handler fills
 * the ring within 100 periods) and gives slow work its own FID or self
 * task. A stop or release of the waiting timer lets the thread go at once
 * (see KOR_StopRelTimer).
 */
DOZUDOVUR_API uint32_t KOR_StartRelTimer(RelTimer **phTimer, uint64_t ulPid, uint32_t ulLength,
                                         uint32_t ulName, uint32_t ulParam, uint8_t ucMode);

/*
 * KOR_StopRelTimer: stops a single timer, releases its record and sets the
 * caller's handle to null. Stops an expired timer just the same.
 *   phTimer   address of the caller's handle.
 * Results, in check order:
 *   0x2006000A  phTimer is null, or the handle it points to is null (so a
 *               second stop with the same handle variable gives 0x2006000A);
 *   0x2006000B  the adapter failed to stop (RAXO_StopRelTimer_Safe) or to
 *               release (RAXO_FreeRelTimer) the timer: record and handle are
 *               left as they were, and the call may be repeated;
 *   0           stopped: adapter timer and record released, *phTimer null.
 * Safe from any thread, the owner's message function included, also while
 * the time-out is being sent on the timer thread: the adapter's stop waits
 * for this timer's running expiry (never for another timer's), and that
 * function no longer touches the record once it has sent the message. A
 * time-out that has not reached the ring when the stop begins, because it
 * waits for a slot of a full ring, is given up (its block freed
 * undelivered), so the stop returns without waiting for the ring to drain,
 * even in a message function of that very FID. Once it has returned 0, no
 * time-out of this timer reaches the PID except those already in the ring
 * (each carries its own name and parameter); such a queued time-out carries
 * the address of the released record in pstTimer: compare it with handles,
 * do not follow it. Takes no lock.
 */
DOZUDOVUR_API uint32_t KOR_StopRelTimer(RelTimer **phTimer);

/*
 * ORVANE_DOZUDOVUR_TimeoutFunc: the adapter's expiry function, exported
 * because its address is handed to RAXO_CreateRelTimerM. pstTimer is the
 * RelTimer given to RAXO_StartRelTimer. A record with a callback (a group
 * member) calls it with (ulParam, ulName), i.e. (member index, name), and
 * returns; a record without one (a single timer) goes to
 * ORVANE_DOZUDOVUR_SendTimeOutMsg. It changes nothing in the record, releases
 * nothing and holds no lock of the library while the callback runs. A null
 * argument is ignored.
 */
DOZUDOVUR_API void ORVANE_DOZUDOVUR_TimeoutFunc(void *pstTimer);

/*
 * ORVANE_DOZUDOVUR_SendTimeOutMsg: builds the time-out message of pstTimer
 * (one zero-filled TimeOutMsg block from the tracked allocator: 0xFFFFFFFE,
 * 1, 0xFFFFFFFE, the PID's low 32 bits, 0, 0, ulName, ulParam, pstTimer, 0,
 * 0) and sends it with KOR_SendMsg(pstTimer->ulPid, block). A failed
 * allocation or a refused send is silent (the expiry is lost; KOR_SendMsg
 * frees a refused block). The FID loop frees a delivered block. A null
 * argument is ignored.
 */
DOZUDOVUR_API void ORVANE_DOZUDOVUR_SendTimeOutMsg(RelTimer *pstTimer);

/* ---- What no stop can undo: a callback that waits for its stopper ----
 *
 * A stop or release of a timer from thread T waits for that timer's running
 * expiry (from the expiry itself it never waits), so that the host may free
 * what the callback uses as soon as the stop returns. No other expiry is
 * waited for, and a send of the expiry that waits for a ring slot gives up.
 * One pattern still deadlocks, by host misuse that no sound behaviour can
 * avoid: a group callback that waits for T itself while T stops that member
 * or releases its group. For example a callback that calls
 * ORVANE_TalvoAdaptDeInit (which waits for every FID loop) while a message
 * function stops that same member or releases its group, or a callback that
 * waits on a queue, lock or semaphore only T releases. Shut-down from a
 * callback is safe while message functions stop or release other timers.
 */

/* ---- Timer groups: KOR_InitReltimerGrp, KOR_StartRelTimerofGrp,
 *      KOR_StopRelTimerofGrp, KOR_FreeRelTimerGrp ----
 *
 * A group is a fixed set of numbered RelTimer members of one PID sharing one
 * callback. At each expiry of member i, started with name n, the callback is
 * called on the adapter's timer thread as callback(i, n), with no lock of the
 * library held: it may start and stop members of its own group (and so
 * re-arm an expired one-shot member with a stop and a start).
 *
 * Member states: idle (ulRunning 0; hTimer null, or the adapter timer of a
 * start that the adapter refused to arm), running (ulRunning 1, hTimer set;
 * an expired member stays running until stopped), and, only while a stop or
 * the group's release is under way, ulRunning 1 with hTimer null.
 *
 * Locking: starts and stops of all groups are serialised by the library's
 * timer mutex (created by ORVANE_TalvoConfig, destroyed by
 * ORVANE_TalvoAdaptDeInit). It is held for the checks and the bookkeeping and
 * while an adapter timer is created and armed, but never across
 * RAXO_StopRelTimer_Safe or RAXO_FreeRelTimer, which wait for a running
 * callback: a stop takes the member's adapter timer out under the mutex,
 * stops and releases it without the mutex, and settles the member under the
 * mutex again. So a stop from one thread never deadlocks with a callback
 * that starts or stops members. While a member's stop is under way, a start
 * of it returns 0 and changes nothing (the stop then leaves it idle), and
 * another stop of it returns 0x20060044 at once.
 *
 * Without the timer mutex (before ORVANE_TalvoConfig has created it, e.g.
 * from an init function, and from the moment ORVANE_TalvoAdaptDeInit has
 * begun to destroy it until the next ORVANE_TalvoConfig has made it again)
 * a start fails with 0x2006003D and a stop with 0x20060043 once the argument
 * checks have passed, the member unchanged and nothing locked; this holds
 * for a group callback too, which members nobody stopped go on calling
 * through shut-down and start-up. A start or stop under way when shut-down
 * reaches the mutex is waited for, so no group operation ever locks or
 * unlocks a destroyed or re-made mutex. KOR_InitReltimerGrp and
 * KOR_FreeRelTimerGrp work without it (a group can be released after
 * shut-down; see KOR_FreeRelTimerGrp).
 */
#define KOR_ERR_GRP_NULL_OUT     0x20060032U
#define KOR_ERR_GRP_PID          0x20060033U
#define KOR_ERR_GRP_NOMEM        0x20060036U
#define KOR_ERR_GRP_NULL_CB      0x20060037U
#define KOR_ERR_GRP_START_GRP    0x20060039U
#define KOR_ERR_GRP_START_INDEX  0x2006003BU
#define KOR_ERR_GRP_START_MODE   0x2006003CU
#define KOR_ERR_GRP_START_ADAPTER 0x2006003DU
#define KOR_ERR_GRP_STOP_NULL    0x20060040U
#define KOR_ERR_GRP_STOP_INVALID 0x20060041U
#define KOR_ERR_GRP_STOP_INDEX   0x20060042U
#define KOR_ERR_GRP_STOP_ADAPTER 0x20060043U
#define KOR_ERR_GRP_STOP_IDLE    0x20060044U
#define KOR_ERR_GRP_FREE_NULL    0x20060046U
#define KOR_ERR_GRP_FREE_INVALID 0x20060047U
#define KOR_ERR_GRP_FREE_ADAPTER 0x20060048U

/*
 * KOR_InitReltimerGrp: creates a group of ulCount idle members of PID ulPid
 * and stores its address in *ppstGrp.
 *   ppstGrp      where the group's address goes.
 *   ulPid        owner PID, compared with g_ulPidNum at 64 bits.
 *   ulCount      number of members, fixed for the group's life. 0 is
 *                accepted: such a group is created, and no index is valid.
 *   pfnCallback  the members' time-out callback, called as (index, name).
 * Results, in check order:
 *   0x20060032  ppstGrp is null;
 *   0x20060037  pfnCallback is null;
 *   0x20060033  ulPid is not below g_ulPidNum;
 *   0x20060036  the member array's size (ulCount * sizeof(RelTimer)) does not
 *               fit in 32 bits (found before anything is allocated, never
 *               an under-allocated array), or the
 *               group record or the member array could not be allocated (the
 *               record is released again);
 *   0           created: ulValid 1, every member zero-filled with ulPid and
 *               pfnCallback set.
 * Ownership: the group belongs to the caller until KOR_FreeRelTimerGrp.
 * Takes no lock.
 */
DOZUDOVUR_API uint32_t KOR_InitReltimerGrp(RelTimerGrp **ppstGrp, uint64_t ulPid,
                                           uint32_t ulCount, RelTimerCallback pfnCallback);

/*
 * KOR_StartRelTimerofGrp: starts member ulIndex of pstGrp for ulLength
 * milliseconds in mode ucMode; its expiry calls the callback with
 * (ulIndex, ulName).
 * Results, in check order:
 *   0x20060039  pstGrp is null, or its ulValid is not 1 (also while the group
 *               is being released);
 *   0x2006003B  ulIndex is not below ulCount;
 *   0x2006003C  ucMode is neither 0 nor 1;
 *   0x2006003D  the timer mutex does not exist (see above);
 *   then under the timer mutex:
 *   0           the member is running already (or expired and not stopped,
 *               or being stopped): nothing changes, no adapter timer created;
 *   0x2006003D  the adapter gave no timer, or refused to arm it: the member
 *               stays idle (ulRunning 0; a refused timer stays in hTimer);
 *   0           started: a new adapter timer in hTimer, ulRunning 1.
 * A start of an idle member that still holds the adapter timer of a refused
 * start first releases that timer (RAXO_FreeRelTimer; if that fails the
 * result is 0x2006003D and nothing changes), so a restart leaks nothing.
 */
DOZUDOVUR_API uint32_t KOR_StartRelTimerofGrp(RelTimerGrp *pstGrp, uint32_t ulIndex,
                                              uint32_t ulLength, uint32_t ulName,
                                              uint8_t ucMode);

/*
 * KOR_StopRelTimerofGrp: stops member ulIndex of pstGrp and releases its
 * adapter timer; the member becomes idle and may be started again.
 * Results, in check order:
 *   0x20060040  pstGrp is null;
 *   0x20060041  its ulValid is not 1 (also while the group is being released);
 *   0x20060042  ulIndex is not below ulCount;
 *   0x20060043  the timer mutex does not exist (see above);
 *   then under the timer mutex:
 *   0x20060044  the member is not running (or another stop of it is under
 *               way);
 *   then without the mutex:
 *   0x20060043  the adapter failed to stop or to release the timer: the
 *               member stays running with its adapter timer;
 *   0           stopped: hTimer null, ulRunning 0.
 * Once it has returned 0 the callback is not called for the member's stopped
 * timer any more and is not running, unless this is called from that
 * callback: the stop waits for the member's running callback only (never for
 * another timer's), and a send of that callback waiting for a slot of a full
 * ring is given up (KOR_SendMsg returns 0x20040010 to it, the block freed),
 * so the stop returns without waiting for the ring to drain. So no expiry of
 * the stopped timer reaches the PID after the stop has returned, except
 * blocks the callback had already put into a ring. Called from any thread,
 * also from the group's callback (for its own member too: it then does not
 * wait).
 */
DOZUDOVUR_API uint32_t KOR_StopRelTimerofGrp(RelTimerGrp *pstGrp, uint32_t ulIndex);

/*
 * KOR_FreeRelTimerGrp: stops and releases every member's adapter timer, once
 * each, in index order, then releases the member array and the group record
 * (RAXO_FreeRelTimerArg_safe, which waits for a callback still running on
 * the timer thread unless called from it). pstGrp must not be used after 0.
 * Results, in check order:
 *   0x20060046  pstGrp is null;
 *   0x20060047  its ulValid is not 1;
 *   0x20060048  the adapter failed to release a member's timer
 *               (RAXO_FreeRelTimer; a failed RAXO_StopRelTimer_Safe is not
 *               looked at): returned at once, the group still valid, the
 *               members before that one without adapter timer, that one and
 *               the rest untouched; the call may be repeated;
 *   0           released.
 * Also releases the adapter timer left by a refused start. While it runs the
 * group's ulValid is 2, so that a callback's start or stop of the group is
 * refused (0x20060039, 0x20060041) instead of re-arming a member behind the
 * release; for this it takes the timer mutex (when it exists) for short
 * steps, never across an adapter call. While shut-down has refused new
 * starts and stops but some are still under way, it uses the mutex as they
 * do, which shut-down keeps until it has finished (it never waits for
 * them: one may be a stop waiting for the callback that runs this release).
 * Without the timer mutex (see Timer groups above) it locks nothing: no
 * start or stop is under way then, and the next start-up lets no new one
 * begin until the release has finished its members. A stop of a member begun before the
 * release is waited for. No other thread may call an operation on the group
 * while it runs; its own callbacks may (and are refused, as said). A
 * member's callback may also release its own group, even while another
 * thread's stop of that member is under way (that stop waits for this very
 * callback): the release then handles the other members, returns 0 at once,
 * and the stop frees the member array and the group record as it ends.
 * Like a stop it waits for its members' running callbacks only, and a send
 * of one of them waiting for a slot of a full ring is given up, so no
 * expiry of the group reaches its PID after the release has returned,
 * except blocks already in a ring.
 */
DOZUDOVUR_API uint32_t KOR_FreeRelTimerGrp(RelTimerGrp *pstGrp);

/* ========================================================================
 * Named message queues
 *
 * Byte messages passed between any threads through queues found by a
 * numeric ID. Queues stand apart from the PID/FID framework: they need no
 * configuration, work before ORVANE_TalvoConfig and after
 * ORVANE_TalvoAdaptDeInit, and shut-down leaves them alone.
 *
 * IDs. Handed out 1, 2, 3, ... in the order of successful creations, up to
 * 0xFFFE: 65,534 in all for the life of the loaded library. An ID is never
 * used twice, also not after its queue was deleted or the registry torn
 * down; a failed creation consumes none. 0 and 0xFFFF are never IDs.
 *
 * Registry. A chain of records behind an anchor record, newest queue first,
 * guarded by the registry's list mutex; it exists from the first creation
 * to the deletion of the last queue (the anchor is then freed and the list
 * mutex destroyed) and is built anew by the next creation. Beside the chain
 * the library keeps an index by ID (one static slot per possible ID), so a
 * look-up never walks the chain: with 10,000 queues a write, read, count or
 * delete costs what it costs with one.
 *
 * Messages leave a queue in the order written (FIFO), whatever its mode.
 * Each waiting message costs one block of the tracked allocator: a
 * QueueNode with the copy of exactly its length behind it. The write copies
 * the caller's bytes in (the caller may reuse them at once), the read copies
 * them out into the caller's buffer and frees the block; a deletion frees
 * those left.
 *
 * Semaphores. stMsgSem gets one token per message written; every read
 * waits on it before it looks at the queue. stRoomSem gets a token when a
 * read takes a message out of a full queue, and also when a read takes one
 * while more writers wait for room (ulRoomWaiters) than tokens are there to
 * wake them (lRoomTokens): with tokens only from full queues, two waiting
 * writers could lose a wake-up and sleep on while the queue drains (for
 * ever, when no write fills it again). Only a writer that found the queue
 * full waits on it. A waiter decides on ulMsgNum, tested under
 * stQueueMutex; a waiter that finds its condition false hands the token
 * back (posts it), sleeps 1 ms and waits again. A room token left behind by
 * a read that no writer waited for therefore makes the next writer that
 * finds the queue full retry every 1 ms until there is room or its time is
 * up. No waiter spins; stQueueMutex is never held while waiting or sleeping.
 *
 * Time-outs are unsigned milliseconds, and 0 means no limit. A timed wait
 * runs in passes: read the run time (RAXO_GetSysRunTime), wait on the
 * semaphore up to the time left (TALVO_ADAPT_WaiteTimeOut), test under the
 * mutex, and after a fruitless wake-up hand the token back, sleep 1 ms and
 * read the run time again; the pass's elapsed time (wait, test and sleep)
 * comes off the time left. The wait ends with the operation's time-out code
 * when the time left is used up, and also when the run time went back (or
 * wrapped) during a pass.
 *
 * Lifetime (the library's own choice: the original contract forbade deleting
 * a queue in use). The
 * library's own operations (KOR_QueueWrite, KOR_QueueRead,
 * KOR_QueueGetMsgNum, KOR_QueueDelete) take a reference on the record in
 * their look-up and drop it when they return (a write that finds room
 * finishes under the registry gate instead, which a deletion waits for), so
 * a queue may be deleted
 * while other threads are inside, or blocked in, any of them: nothing ever
 * touches a freed record, mutex or semaphore. The deletion unlinks the
 * record (its ID finds nothing from then on), frees the waiting messages at
 * once, and wakes every thread blocked on its semaphores: a blocked or
 * later write returns 0x20050028, a read 0x20050014, a count 0x20050054.
 * The deletion still returns 0 at once; the record, its mutex and its
 * semaphores are freed by whichever of these operations finishes last.
 *
 * Registry life. The creation of the registry, its teardown
 * and every look-up are serialised by a process-static reader-writer gate
 * (statically initialised, never destroyed; the one lock of the queue layer
 * that is no adapter object, because it must outlive every registry): a
 * look-up or a creation holds it shared for a moment (a write that finds
 * room, for its whole write), the creation of the registry and every
 * deletion hold it exclusively. Its shared side is a count per thread on
 * a cache line of its own, so that writes and reads of different threads
 * do not contend on it. So the first creation,
 * the first after a teardown, and the deletion that tears the registry down
 * are safe against queue operations on other threads. No thread holds the
 * gate while it waits on a queue's semaphore.
 *
 * Atomic reads. Whatever is read outside stQueueMutex (the
 * registry anchor, ulMsgNum, ulMaxMsgNum, ulMaxMsgLen, ulDeleted, the index)
 * is read with atomic loads and written with atomic stores. A host reading
 * ulMsgNum of a record should use an atomic load as well.
 *
 * The TALVO_ADAPT_ building blocks keep the original contract for callers
 * outside the library: TALVO_ADAPT_OpenQueSameID takes no reference, so a
 * record it returns is valid only as long as the caller knows that no
 * deletion of that queue can run (the original rule for every caller);
 * the building blocks that take a record neither take nor drop a
 * reference. They still honour a deletion that happens while they wait
 * (the record is kept alive by the library operation that called them, or
 * must be kept alive by the external caller).
 *
 * Every operation checks its arguments first, in the order its codes are
 * listed below; the first failing check decides. The results of the
 * adapter's lock, unlock, post, plain wait, sleep and destroy operations
 * are not consulted.
 * ======================================================================== */

#define KOR_ERR_QUE_MAXLEN        0x20050006U /* create: ulMaxMsgLen is 0 */
#define KOR_ERR_QUE_MODE          0x20050007U /* create: ulQueueMode is neither 0 nor 1 */
#define KOR_ERR_QUE_NAME          0x20050008U /* create: pcName is null */
#define KOR_ERR_QUE_ID_PTR        0x20050009U /* create: pulQueueId is null; also: no queue ID left */
#define KOR_ERR_QUE_NOMEM         0x2005000BU /* an allocation (anchor, record, node, copy) gave null,
                                                 or its fill or copy was refused */
#define KOR_ERR_QUE_SYNC          0x2005000CU /* RAXO_MutexInit or RAXO_SemInit failed */
#define KOR_ERR_QUE_READ_NOTFOUND 0x20050014U /* read: no queue has this ID (or it was deleted) */
#define KOR_ERR_QUE_READ_NULL     0x20050015U /* read: pBuf is null */
#define KOR_ERR_QUE_READ_LEN      0x20050016U /* read: ulBufLen is 0 */
#define KOR_ERR_QUE_READ_TIMEOUT  0x20050018U /* read: the timed semaphore wait ran out */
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

/*
 * Creates a queue. pcName: zero-terminated name, not null; its first
 * min(length, 32) bytes are kept in acName (measured with KOR_StrNLen, limit
 * 32; no terminator when it has 32 characters or more; an empty name and
 * equal names are accepted; no operation reads it). ulMaxMsgNum: capacity,
 * any value, 0 included (such a queue never takes a message). pulQueueId:
 * receives the new ID, not null. ulQueueMode: 0 or 1 (recorded only).
 * ulMaxMsgLen: longest message a write accepts, not 0.
 * Codes, in check order: 0x20050007 mode, 0x20050006 ulMaxMsgLen 0,
 * 0x20050008 null name, 0x20050009 null pulQueueId (nothing allocated by
 * then); then the registry is made if absent (0x2005000B anchor allocation,
 * 0x2005000C list mutex; the registry stays absent); then, under the list
 * mutex, 0x2005000B record allocation, 0x2005000C queue mutex or either
 * semaphore, 0x20050009 no ID left. A failure releases everything made for
 * the queue, consumes no ID, leaves *pulQueueId untouched, and leaves the
 * registry in place (also when this call made it). 0: the queue is in the
 * registry, newest first, and its ID is in *pulQueueId.
 */
DOZUDOVUR_API uint32_t KOR_QueueCreate(const char *pcName, uint32_t ulMaxMsgNum,
                                       uint32_t *pulQueueId, uint32_t ulQueueMode,
                                       uint32_t ulMaxMsgLen);
/*
 * Deletes a queue: unlinks it, frees its waiting messages, wakes the
 * threads blocked on it (they return their "no queue" codes, see Lifetime
 * above) and, when it was the last queue, tears the registry down. The
 * record itself is freed when no operation uses it any more.
 * Codes: 0x20050050 no queue has this ID (also the second deletion of an
 * ID, and the loser of two concurrent deletions of one queue); 0 deleted.
 */
DOZUDOVUR_API uint32_t KOR_QueueDelete(uint32_t ulQueueId);
/*
 * The number of waiting messages, or 0x20050054 when no queue has this ID
 * (or it is being deleted); tell the two apart by value. A snapshot, read
 * atomically without the queue mutex: a message counts from the moment its
 * write has returned 0 until the read that takes it has run.
 */
DOZUDOVUR_API uint32_t KOR_QueueGetMsgNum(uint32_t ulQueueId);
/*
 * Copies ulMsgLen bytes from pData into the queue as its newest message.
 * A queue with room takes it at once, whatever ulTimeout (no room token is
 * touched); a full queue is waited on (stRoomSem, see above) without limit
 * when ulTimeout is 0, else up to ulTimeout ms. The caller's bytes are
 * copied before the call returns.
 * Codes, in check order: 0x20050029 pData null (whatever ID and length);
 * 0x20050028 no queue has this ID; 0x2005002A ulMsgLen 0 or above the
 * queue's ulMaxMsgLen; then 0x2005000B node or copy allocation failed (the
 * queue is left as it was; a writer that came through the room semaphore
 * keeps the token it took); 0x20050065 the time-out was used up while the
 * queue stayed full, or the run time went back; 0x20050065 at once for
 * ulTimeout 0 on a queue of capacity 0 (it could never succeed, so it
 * does not wait); 0x20050028 the queue was deleted while the write waited.
 * 0: the message is in the queue.
 */
DOZUDOVUR_API uint32_t KOR_QueueWrite(uint32_t ulQueueId, const void *pData, uint32_t ulMsgLen,
                                      uint32_t ulTimeout);
/*
 * Takes the oldest message out of the queue into pBuf (ulBufLen bytes),
 * waiting for one without limit when ulTimeout is 0, else up to ulTimeout
 * ms. A message longer than ulBufLen is cut: its first ulBufLen bytes are
 * copied and the rest is dropped with it (the length is not reported).
 * Result: the number of bytes copied, 1 to ulBufLen, or a code; in check
 * order: 0x20050016 ulBufLen 0; 0x20050015 pBuf null; 0x20050014 no queue
 * has this ID; then 0x20050018 the timed semaphore wait ran out;
 * 0xFFFFFFFF the time was used up after a fruitless wake-up, or the run
 * time went back; 0x20050014 the queue was deleted while the read waited.
 * Taking a message out of a full queue, or while writers wait for room,
 * posts one room token (the latter only for a waiting writer without one).
 */
DOZUDOVUR_API uint32_t KOR_QueueRead(uint32_t ulQueueId, uint32_t ulTimeout, void *pBuf,
                                     uint32_t ulBufLen);

/* ---- Building blocks (exported as well; see the contract above) ---- */

/*
 * Makes the registry (anchor and list mutex) unless it exists. 0 when it
 * exists on return; 0x2005000B the anchor could not be allocated;
 * 0x2005000C RAXO_MutexInit failed (the anchor is freed again). Safe
 * against concurrent queue operations (under the exclusive gate).
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_InitQueList(void);
/*
 * Hands out the next queue ID, or 0 when 0xFFFE was handed out already (the
 * counter then stays). Atomic, so an ID is never handed out twice, even to
 * callers outside the library; an ID taken here is consumed for good.
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_PrdcQueueID(void);
/*
 * The record of the queue with this ID, or null (no registry, ID 0 or above
 * 0xFFFE, no such queue). Found through the index, not by a walk. Takes no
 * reference: the record may be freed by a deletion as soon as this returns,
 * so an external caller must know that no deletion of the queue runs while
 * it uses the record (the original contract).
 */
DOZUDOVUR_API QueueRecord *TALVO_ADAPT_OpenQueSameID(uint32_t ulQueueId);
/*
 * Deletes the queue of this record, as KOR_QueueDelete does once it has
 * found it (its own reference is then dropped; the record is freed when no
 * library operation uses it any more). Codes, in check order: 0x20050051 no
 * registry; 0xFFFFFFFF pstQueue null; then the chain is searched by address
 * (the pointer is compared, never followed, so a stale or foreign pointer
 * is safe): when the chain is empty afterwards the registry is torn down
 * and 0 returned, found or not; else 0x20050051 when the record is not in
 * the chain, 0 when it was deleted.
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_DelQueue(QueueRecord *pstQueue);
#define KOR_ERR_QUE_DELQ_NULL 0xFFFFFFFFU /* TALVO_ADAPT_DelQueue: pstQueue is null */
/*
 * The write of KOR_QueueWrite on a record: appends at once when the queue
 * has room, else returns TALVO_ADAPT_AddBlockMsg's result. Extra checks for
 * calls from outside: 0x20050028 pstQueue null, 0x20050029
 * pData null, 0x2005002A bad length (checked in that order); 0x20050028 the
 * queue is deleted. Otherwise as KOR_QueueWrite.
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_AddMsgToQueue(QueueRecord *pstQueue, const void *pData,
                                                 uint32_t ulMsgLen, uint32_t ulTimeout);
/*
 * Waits for room on stRoomSem (time-out 0: no limit), then writes with
 * TALVO_ADAPT_WriteMsg; each fruitless wake-up hands the token back and
 * sleeps 1 ms. The caller counts as waiting for room (ulRoomWaiters) while
 * it runs. Codes: the argument checks of TALVO_ADAPT_AddMsgToQueue;
 * 0x20050065 at once for time-out 0 and capacity 0; 0x20050065 time used
 * up or run time went back; 0x20050028 deleted meanwhile; else the write's.
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_AddBlockMsg(QueueRecord *pstQueue, const void *pData,
                                               uint32_t ulMsgLen, uint32_t ulTimeout);
/*
 * Appends one message: one block allocated for the node and its copy, the
 * node zero-filled, the bytes copied, the node linked as pstTail, stMsgSem
 * posted, then ulMsgNum raised. The caller holds stQueueMutex and has seen
 * room. 0, or 0x2005000B when the allocation or the copy failed (nothing
 * appended, nothing posted, nothing leaked). Checks for calls from outside,
 * first: 0x20050028 pstQueue null, 0x20050029 pData null, 0x2005002A bad
 * length, 0x20050028 deleted.
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_WriteMsg(QueueRecord *pstQueue, const void *pData,
                                            uint32_t ulMsgLen);
/*
 * Waits on pSem for a message (time-out 0: no limit), then takes it with
 * TALVO_ADAPT_ReadMsg; each fruitless wake-up hands the token back to pSem
 * and sleeps 1 ms. KOR_QueueRead passes the queue's stMsgSem; a deletion
 * wakes only waiters on that semaphore. Result: bytes copied, 0x20050018
 * (the timed wait ran out), 0xFFFFFFFF (time used up after a fruitless
 * wake-up, or run time went back), 0x20050014 (deleted meanwhile). Checks
 * for calls from outside, first: 0x20050014 pstQueue null, 0x20050016
 * ulBufLen 0, 0x20050015 pBuf or pSem null.
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_GetMsg(QueueRecord *pstQueue, uint32_t ulTimeout, void *pBuf,
                                          uint32_t ulBufLen, RAXO_SEM_T *pSem);
/*
 * Takes the oldest message: copies min(its length, ulBufLen) bytes into
 * pBuf, lowers ulMsgNum (posting stRoomSem when the queue was full or a
 * waiting writer has no token), frees
 * the node with its copy, and returns the count. The caller holds
 * stQueueMutex and has seen ulMsgNum other than 0. Checks for calls from
 * outside, first: 0x20050014 pstQueue null, 0x20050016 ulBufLen 0,
 * 0x20050015 pBuf null; 0 (nothing copied) when no message waits.
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_ReadMsg(QueueRecord *pstQueue, void *pBuf, uint32_t ulBufLen);
/*
 * Takes one token of pSem, waiting until the time of day (RAXO_GetTimeOfDay)
 * plus ulTimeout ms: whole seconds added to the seconds, the rest in
 * microseconds to the microseconds, not carried (RAXO_SemTimedWait carries
 * them). Returns RAXO_SemTimedWait's result: 0 when a token was taken, else
 * non-zero; 0xFFFFFFFF for a null pSem. With ulTimeout 0 the deadline is
 * now (the timed loops never pass 0).
 */
DOZUDOVUR_API uint32_t TALVO_ADAPT_WaiteTimeOut(RAXO_SEM_T *pSem, uint32_t ulTimeout);
#define KOR_ERR_QUE_WAIT_NULL 0xFFFFFFFFU /* TALVO_ADAPT_WaiteTimeOut: pSem is null */

/* ========================================================================
 * Portable wrappers: text and memory
 *
 * Null-safe text and memory functions. None keeps state or takes
 * a lock; any thread may call them at any time, before ORVANE_TalvoConfig
 * and after ORVANE_TalvoAdaptDeInit as well. Each tests its pointers first,
 * in the order given, and answers a null with a fixed result; otherwise it
 * hands the work to the standard function or adapter operation named.
 *
 * The comparisons (KOR_StrCmp, KOR_StrNCmp, KOR_StrICmp, KOR_MemCmp) share
 * one pattern:
 *   1. first pointer null  -> -1 (whatever the second is, null included);
 *   2. second pointer null ->  1;
 *   3. otherwise the underlying comparison's result, unchanged: only 0
 *      (equal) and the sign carry meaning.
 * ======================================================================== */

/* Length of pcText in bytes without its terminator (strlen), cut to 32 bits.
 * Null text: 0. */
DOZUDOVUR_API uint32_t KOR_StrLen(const char *pcText);
/* The smaller of pcText's length and ulLimit; reads at most ulLimit bytes,
 * so the text need not be terminated within them. Null text: 0 for any
 * limit. A limit of 0 gives 0. */
DOZUDOVUR_API uint32_t KOR_StrNLen(const char *pcText, uint32_t ulLimit);
/* strcmp(pcFirst, pcSecond). Null first: -1; else null second: 1. */
DOZUDOVUR_API int32_t KOR_StrCmp(const char *pcFirst, const char *pcSecond);
/* strncmp over at most ulCount bytes, the full 64-bit count passed on
 * unchanged. Null first: -1; else null second: 1. */
DOZUDOVUR_API int32_t KOR_StrNCmp(const char *pcFirst, const char *pcSecond, uint64_t ulCount);
/* Case-insensitive comparison through the adapter's RAXO_StriCmp (its sign
 * convention beyond 0 for equal). Null first: -1; else null second: 1. */
DOZUDOVUR_API int32_t KOR_StrICmp(const char *pcFirst, const char *pcSecond);
/* First occurrence of cChar in pcText (strchr with the character's unsigned
 * byte value), or null when it does not occur. The character 0 finds the
 * terminator. Null text: null. */
DOZUDOVUR_API char *KOR_StrChr(const char *pcText, char cChar);
/* First occurrence of pcPattern in pcText (strstr), or null; an empty
 * pattern finds the start of the text. Null text or null pattern (checked in
 * that order): null. */
DOZUDOVUR_API char *KOR_StrStr(const char *pcText, const char *pcPattern);
/* A zero-filled block of ulSize bytes from the tracked allocator
 * (RAXO_MemTypeMallocD, memory type 0, this file's position: it shows in the
 * leak report until freed), or null when the allocator gives none or the
 * fill is refused (the block is freed again). The first
 * two arguments are accepted and not used. A size of 0 is passed on; what
 * comes back (a block of no usable bytes here) is returned. Release the
 * block with KOR_MemFree. */
DOZUDOVUR_API void *KOR_MemAlloc(uint32_t ulUnused1, uint8_t ucUnused2, uint32_t ulSize);
#define KOR_ERR_MEMFREE_NULL 0xFFFFFFFFU /* KOR_MemFree: null block */
/* Releases a block of KOR_MemAlloc through RAXO_MemTypeFreeD (memory type 0)
 * and returns 0. The first argument is accepted and not used. Null block:
 * 0xFFFFFFFF, nothing released. */
DOZUDOVUR_API uint32_t KOR_MemFree(uint32_t ulUnused, void *pBlock);
/* RAXO_MemCmp over the low 32 bits of ulCount (a count of 2^32 + 1 compares
 * one byte, 2^32 compares none and gives 0). Null first: -1; else null
 * second: 1. */
DOZUDOVUR_API int32_t KOR_MemCmp(const void *pFirst, const void *pSecond, uint64_t ulCount);

/* ========================================================================
 * Portable wrappers: sockets
 *
 * The adapter's socket operations under KOR_ names. Stateless,
 * lock-free, callable from any thread at any time, before start-up as well.
 * The wrappers never read or write the addresses, descriptor sets, time-outs
 * or option values they pass; no pointer is checked (the adapter and the
 * system answer a bad one, normally -1 with errno EFAULT).
 *
 * Pure forwards: each calls the RAXO_ operation named with its own
 * arguments, in the same order and unchanged, and returns the adapter's
 * result unchanged (a descriptor, a byte count, 0, or -1 with errno set).
 * ======================================================================== */

#define KOR_ERR_SOCKET_INIT 1U /* KOR_SocketInit: the adapter's socket layer did not start */
#define KOR_ERR_COPY_SOCKET 1U /* KOR_CopySocket: null slot, or dup failed */

/* 0 when RAXO_InitSocket returns exactly 1 (the adapter's success), else 1. */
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
/* RAXO_Recv(socket, buffer, buffer length, flags): bytes received, 0 at the
 * peer's orderly close, or -1. */
DOZUDOVUR_API int32_t KOR_Recv(int32_t lSock, void *pBuf, uint32_t ulLen, int32_t lFlags);
/* RAXO_Recvfrom(socket, buffer, buffer length, flags, source address buffer,
 * in/out address length): bytes received, or -1. */
DOZUDOVUR_API int32_t KOR_Recvfrom(int32_t lSock, void *pBuf, uint32_t ulLen, int32_t lFlags,
                                   struct sockaddr *pstFrom, socklen_t *pulFromLen);
/* RAXO_Send(socket, data, data length, flags): bytes sent, or -1. */
DOZUDOVUR_API int32_t KOR_Send(int32_t lSock, const void *pData, uint32_t ulLen, int32_t lFlags);
/* RAXO_Sendto(socket, data, data length, flags, address, address length):
 * bytes sent, or -1. */
DOZUDOVUR_API int32_t KOR_Sendto(int32_t lSock, const void *pData, uint32_t ulLen, int32_t lFlags,
                                 const struct sockaddr *pstTo, uint32_t ulToLen);
/* RAXO_Select(descriptor count = highest descriptor + 1, read set, write set,
 * error set, time-out; any set or the time-out may be null): the number of
 * ready descriptors, 0 at the time-out, or -1. */
DOZUDOVUR_API int32_t KOR_Select(int32_t lNfds, fd_set *pstRead, fd_set *pstWrite,
                                 fd_set *pstError, struct timeval *pstTimeout);

/*
 * Forwards that change the result: the adapter operation is called with the
 * arguments unchanged and in the same order; a non-zero adapter result (-1
 * on failure) is returned unchanged, and an adapter result of 0 (success) is
 * replaced by the socket descriptor passed as the first argument. A caller
 * that passes a descriptor of 0 cannot tell the two apart by the result.
 */
/* RAXO_IoctlSocket(socket, command, command's argument). */
DOZUDOVUR_API int32_t KOR_IoctlSocket(int32_t lSock, int32_t lCmd, void *pArg);
/* RAXO_SetSockOpt(socket, level, option name, value, value length). */
DOZUDOVUR_API int32_t KOR_Setsockopt(int32_t lSock, int32_t lLevel, int32_t lName,
                                     const void *pValue, uint32_t ulLen);
/* RAXO_GetSockOpt(socket, level, option name, value buffer, in/out value
 * length). */
DOZUDOVUR_API int32_t KOR_Getsockopt(int32_t lSock, int32_t lLevel, int32_t lName, void *pValue,
                                     socklen_t *pulLen);

/* RAXO_Inet_Pton(family, address text, destination buffer), a pure forward:
 * 1 when converted, 0 for a text that is no address of the family, -1 for
 * an unknown family. */
DOZUDOVUR_API int32_t KOR_Inet_Pton(int32_t lFamily, const char *pcText, void *pDst);
/*
 * Duplicates lSock with the system's dup (not through the adapter); the new
 * descriptor refers to the same open socket and is closed separately. The
 * first two arguments are accepted and not used. Checks, in order:
 *   1. null slot: 1, dup not called;
 *   2. dup fails (a closed or invalid descriptor): 1, the slot untouched;
 *   3. else the new descriptor is stored in *plNewSock and 0 returned.
 */
DOZUDOVUR_API uint32_t KOR_CopySocket(uint32_t ulUnused1, uint32_t ulUnused2, int32_t lSock,
                                      int32_t *plNewSock);
/* The calling thread's errno, read without resetting it: two calls in a row
 * return the same value. */
DOZUDOVUR_API int32_t KOR_GetErrorNo(void);

/* ========================================================================
 * Portable wrappers: ticks, delay, console output, version
 *
 * Stateless, lock-free, callable from any thread at any time,
 * before start-up as well. A tick is one period of the clock-tick counter
 * that times() returns (sysconf(_SC_CLK_TCK) per second).
 * ======================================================================== */

/* Exported read-only constant, 1000. The library itself never reads it. */
DOZUDOVUR_API extern const int32_t DOZUDOVUR_MSG_OVER_TIME; /* 1000 */

/* Sleeps the calling thread ulMs milliseconds through RAXO_SleepMs (0 is
 * passed on as 0) and returns its result unchanged (0 with this project's
 * adapter). */
DOZUDOVUR_API int32_t KOR_TaskDelay(uint32_t ulMs);
/* The current tick count, times(NULL) cut to its low 32 bits. */
DOZUDOVUR_API uint32_t KOR_GetTick(void);
/* Either pointer null: returns at once, neither word written. Otherwise the
 * current tick count (as KOR_GetTick gives it) goes to *pulLow and 0 to
 * *pulHigh. */
DOZUDOVUR_API void KOR_GetCpuTick(uint32_t *pulLow, uint32_t *pulHigh);
/* Null format: -1, nothing printed. Otherwise vprintf(format, arguments) to
 * the standard output and its result unchanged: the bytes written, or a
 * negative value on an output error. The standard output's own buffering
 * applies (no flush is made). */
DOZUDOVUR_API int32_t kor_printf(const char *pcFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
#define KOR_ERR_VERSION_ARG 1U /* ORVANE_DOZUDOVUR_GetVersion: null buffer or size 0 */
/*
 * Copies the version text "Orvane DOZUDOVUR 2.1.1 build 13 sp02" (36
 * characters, 37 bytes with its terminator) into pcBuf. Checks, in order:
 *   1. null buffer or a size of 0: 1, nothing written;
 *   2. else the text is copied with strcpy_s bounded by the buffer size and
 *      the buffer's last byte (pcBuf[ulSize - 1]) is set to 0 whatever the
 *      copy did; the result is 0.
 * Nothing is ever written past ulSize bytes. With 37 bytes or more the buffer
 * holds the whole text; with 36 or fewer it holds no text (safeclib zeroes
 * the buffer, the project's own layer writes pcBuf[0] = 0; the last byte is
 * 0 either way) and the result is still 0: a short buffer is no failure.
 */
DOZUDOVUR_API uint32_t ORVANE_DOZUDOVUR_GetVersion(char *pcBuf, uint32_t ulSize);

/* ========================================================================
 * Trace lines in the Android log
 * ======================================================================== */

/*
 * A ready trace sink (KOR_TRACE_SINK, see "Trace sink" above), chosen with KOR_SetTraceSink(KOR_TraceToLogcat, NULL):
 * writes the lines of one call as one record of the Android log, priority
 * ANDROID_LOG_DEBUG, tag "dozudovur", with every '\r' dropped and without
 * the last line's '\n' (the log ends each record itself).
 * @param pcLines  the lines (need not be terminated); null: nothing written
 * @param ulLen    their length in bytes; 0: nothing written
 * @param pArg     not used
 * A text longer than 1023 bytes (never one send's lines) is written as
 * several records, each cut after a '\n' where one lies in the piece.
 * Builds without the Android log library (Linux without DOZUDOVUR_LOGCAT)
 * export the same name: there each record goes to stderr, one fwrite each,
 * ending in '\n'. Callable from any thread at any time; takes no lock of the
 * library's.
 */
DOZUDOVUR_API void KOR_TraceToLogcat(const char *pcLines, uint32_t ulLen, void *pArg);

/* ========================================================================
 * Host conveniences: time-out marks, result texts
 * ======================================================================== */

/*
 * The marks of a time-out message (TimeOutMsg): ulSenderReserved and
 * ulReceiverReserved hold KOR_TIMEOUT_MARK, ulSenderPid holds
 * KOR_TIMEOUT_SENDER_PID. KOR_AllocMsg clears both reserved fields, so an
 * ordinary block carries the mark only if its sender wrote it there.
 */
#define KOR_TIMEOUT_MARK 0xFFFFFFFEU
#define KOR_TIMEOUT_SENDER_PID 1U
/*
 * Non-zero when the block a message function got (a MsgBlock or TimeOutMsg
 * pointer, not null) is a time-out: both reserved fields hold the mark.
 * pMsg is evaluated twice. A time-out is then read as
 * (const TimeOutMsg *)pMsg.
 */
#define KOR_IS_TIMEOUT_MSG(pMsg) \
    ((pMsg)->ulSenderReserved == KOR_TIMEOUT_MARK && (pMsg)->ulReceiverReserved == KOR_TIMEOUT_MARK)

/* Success of every operation that returns a code. */
#define KOR_OK 0U

/*
 * A short fixed English text for a result of this library, such as
 * "queue read: time-out while waiting for a message"; "unknown result" for
 * a value that is no code of this library. Never null; the text is static
 * and must not be freed. Every code named by a *_ERR_* macro in this header
 * has a text. One number means different things in different calls (0,
 * 1, 3 to 8, 0xFFFFFFFF): the text names each meaning with its calls.
 * Counts (a self-task count, the bytes KOR_QueueRead copied, the messages
 * KOR_QueueGetMsgNum reports) are no codes: look at the call's own
 * documentation before asking for a text. Any thread, any time.
 */
DOZUDOVUR_API const char *KOR_ResultText(uint32_t ulResult);

#ifdef __cplusplus
}
#endif

#endif /* TALVO_ADAPT_H */
