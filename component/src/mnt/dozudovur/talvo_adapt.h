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

/* One relative timer: a single timer, or a member of a timer group. */
typedef struct RelTimer {
    uint64_t ulPid;               /* owner PID, receiver of the time-out */
    uint32_t ulName;              /* caller's name, handed back at expiry */
    uint32_t ulParam;             /* caller's parameter; a member's index */
    uint32_t ulMode;              /* 0 one-shot, 1 periodic */
    uint32_t ulLength;            /* milliseconds */
    RelTimerCallback pfnCallback; /* null for a single timer */
    RAXO_TIMER_T hTimer;          /* the adapter timer */
    uint32_t ulRunning;           /* 1 once started */
} RelTimer;

/*
 * The time-out message a single timer sends to its owner PID: the first six
 * header fields of a MsgBlock, then name and parameter where a block's pBody
 * stands, then the timer's record where a block's body begins.
 */
typedef struct TimeOutMsg {
    uint32_t ulSenderReserved;   /* 0xFFFFFFFE */
    uint32_t ulSenderPid;        /* 1 */
    uint32_t ulReceiverReserved; /* 0xFFFFFFFE */
    uint32_t ulReceiverPid;      /* the timer's PID */
    uint32_t ulReserved;         /* 0 */
    uint8_t ucReserved;          /* 0 */
    uint32_t ulName;             /* the timer's name */
    uint32_t ulParam;            /* the timer's parameter */
    RelTimer *pstTimer;          /* compare with handles; do not follow once stopped */
    uint64_t aulReserved[2];     /* 0 */
} TimeOutMsg;

/* A timer group: numbered timers of one PID sharing one callback. */
typedef struct RelTimerGrp {
    uint32_t ulCount;             /* members, fixed at creation */
    uint32_t ulValid;             /* 1 for a group made by KOR_InitReltimerGrp */
    uint64_t ulPid;               /* owner PID */
    RelTimerCallback pfnCallback; /* never null */
    RelTimer *pstTimers;          /* ulCount members */
} RelTimerGrp;

/* One waiting message of a named queue. */
typedef struct QueueNode {
    struct QueueNode *pNext; /* next newer message */
    uint32_t ulMsgLen;       /* bytes, at least 1 */
    uint8_t *pMsgData;       /* the library's copy, exactly ulMsgLen bytes */
} QueueNode;

/* One named queue (also the registry's anchor, of which only pNext is used). */
typedef struct QueueRecord {
    struct QueueRecord *pNext;                 /* next in the registry chain */
    uint32_t ulQueueId;                        /* 1 to 0xFFFE, never reused */
    char acName[DOZUDOVUR_QUEUE_NAME_LEN];     /* first 32 bytes of the name */
    uint32_t ulMaxMsgNum;                      /* capacity */
    uint32_t ulMsgNum;                         /* messages waiting */
    uint32_t ulMaxMsgLen;                      /* longest message accepted */
    uint32_t ulQueueMode;                      /* 0 or 1, behave alike */
    QueueNode *pstHead;                        /* oldest */
    QueueNode *pstTail;                        /* newest */
    RAXO_MUTEX_T stQueueMutex;                 /* guards count and chain */
    RAXO_SEM_T stMsgSem;                       /* message tokens */
    RAXO_SEM_T stRoomSem;                      /* room tokens */
    /* Lifetime and index bookkeeping of the queue layer. */
    uint32_t ulRefCount;                       /* look-ups holding the record */
    uint32_t ulDeleted;                        /* 1 once deletion unlinked it */
    struct QueueRecord *pstIdxNext;            /* next record in its ID bucket */
} QueueRecord;

/* ========================================================================
 * Exported globals (read-only for the host)
 * ======================================================================== */

DOZUDOVUR_API extern PidInfo *g_staPidInfo;        /* g_ulPidNum entries */
DOZUDOVUR_API extern PidToFid *g_staPidToFid;      /* copy of the host's table */
DOZUDOVUR_API extern uint32_t g_ulPidNum;          /* 0 until start-up */
DOZUDOVUR_API extern uint32_t g_ulFidNum;          /* 0 until start-up */
DOZUDOVUR_API extern FidQue *g_staQue;             /* g_ulFidNum rings */
DOZUDOVUR_API extern uint32_t *g_ulaPrio;          /* message-task priorities */
DOZUDOVUR_API extern FidSelfTask *g_staFidSelfTask;/* g_ulFidNum records */
DOZUDOVUR_API extern RAXO_TIMEVAL_T g_stTimeval;   /* when start-up ran */
DOZUDOVUR_API extern uint32_t g_ulMsgLoopFalse;    /* run flag; accessed atomically */
DOZUDOVUR_API extern RAXO_PTHREAD_T *g_stathreadId;/* loop thread per FID */

/* ========================================================================
 * Framework: configuration and registration
 * ======================================================================== */

#define ORVANE_CFG_ERR_ALLOC      3U /* a table could not be allocated */
#define ORVANE_CFG_ERR_THREAD     4U /* a loop or self-task thread could not be created */
#define ORVANE_CFG_ERR_FID_INIT   5U /* a FID init function returned non-zero */
#define ORVANE_CFG_ERR_PID_INIT   6U /* a PID init function returned non-zero */
#define ORVANE_CFG_ERR_SYNC       7U /* a ring semaphore/mutex or the timer mutex failed */
#define ORVANE_CFG_ERR_TIMER_TASK 8U /* the adapter's timer task did not start */

#define KOR_ERR_REG_PID_RANGE   0x20140006U
#define KOR_ERR_REG_PID_NULLFN  0x20140007U
#define KOR_ERR_REG_PID_DUP     0x20140008U
#define KOR_ERR_REG_FID_RANGE   0x2014000FU
#define KOR_ERR_REG_PRIO_RANGE  0x20140010U
#define KOR_ERR_FAIL            0xFFFFFFFFU

DOZUDOVUR_API uint32_t ORVANE_TalvoConfig(const PidToFid *pstPidToFid, uint32_t ulPidNum,
                                          const FidConfig *pstFidConfig, uint32_t ulFidNum);
DOZUDOVUR_API uint32_t ORVANE_TalvoAdaptDeInit(void);
DOZUDOVUR_API uint32_t KOR_RegisterPIDInfo(uint64_t ulPid, InitFunc pfnInit,
                                           MsgProcFunc pfnMsgProc);
DOZUDOVUR_API uint32_t KOR_RegisterMsgTaskPrio(uint64_t ulFid, uint32_t ulPrio);
DOZUDOVUR_API void *ORVANE_DOZUDOVUR_SelfTask(void *pArg);

/* ========================================================================
 * Message blocks and delivery
 * ======================================================================== */

#define KOR_ERR_MSG_NULL        0x20040010U /* null block, or not configured */
#define KOR_ERR_MSG_RANGE       0x20040011U /* sender, receiver or FID out of range */
#define KOR_ERR_MSG_USAGE_NULL  0x200400B4U

DOZUDOVUR_API MsgBlock *KOR_AllocMsg(uint64_t ulPid, uint32_t ulLength);
DOZUDOVUR_API uint32_t KOR_FreeMsg(uint64_t ulPid, MsgBlock *pMsg);
DOZUDOVUR_API uint32_t KOR_GetMsgUsageInfo(uint32_t ulUnused, MsgUsageInfo *pstInfo);
DOZUDOVUR_API uint32_t KOR_SendMsg(uint64_t ulPid, MsgBlock *pMsg);
DOZUDOVUR_API void *ORVANE_DOZUDOVUR_fnMsgLoop(void *pArg);

/* ========================================================================
 * Self tasks
 * ======================================================================== */

#define KOR_SELF_ERR_FID        0x1BU
#define KOR_SELF_ERR_ENTRY      0x1CU
#define KOR_SELF_ERR_PRIO       0x1DU
#define KOR_SELF_ERR_FULL       0x1EU
#define KOR_SELFC_ERR_FID       0x1FU
#define KOR_SELFC_ERR_ENTRY     0x20U
#define KOR_SELFC_ERR_PRIO      0x21U
#define KOR_SELFC_ERR_FULL      0x22U
#define KOR_SELF_ERR_RESOURCE   0x23U
#define KOR_ERR_DEL_TASK_FID    0x20140049U
#define KOR_ERR_DEL_TASK_NO     0x2014004AU

DOZUDOVUR_API uint32_t KOR_RegisterSelfTask(uint64_t ulFid, SelfTaskEntry pfnEntry,
                                            uint32_t ulPrio);
DOZUDOVUR_API uint32_t KOR_RegisterAndCreateSelfTask(uint64_t ulFid, SelfTaskEntry pfnEntry,
                                                     uint32_t ulPrio);
DOZUDOVUR_API uint32_t KOR_DeleteSelfTask(uint64_t ulFid, uint8_t ucTaskNo);

/* ========================================================================
 * Relative timers and timer groups
 * ======================================================================== */

#define KOR_ERR_TMR_NOMEM        1U          /* the plain value 1 */
#define KOR_ERR_TMR_MODE         0x20060005U
#define KOR_ERR_TMR_ADAPTER      0x20060007U
#define KOR_ERR_TMR_ARG          0x20060008U
#define KOR_ERR_TMR_STOP_ARG     0x2006000AU
#define KOR_ERR_TMR_STOP_ADAPTER 0x2006000BU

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

DOZUDOVUR_API uint32_t KOR_StartRelTimer(RelTimer **phTimer, uint64_t ulPid, uint32_t ulLength,
                                         uint32_t ulName, uint32_t ulParam, uint8_t ucMode);
DOZUDOVUR_API uint32_t KOR_StopRelTimer(RelTimer **phTimer);
/* The adapter's expiry function; pstTimer is the RelTimer the timer was started with. */
DOZUDOVUR_API void ORVANE_DOZUDOVUR_TimeoutFunc(void *pstTimer);
DOZUDOVUR_API void ORVANE_DOZUDOVUR_SendTimeOutMsg(RelTimer *pstTimer);

DOZUDOVUR_API uint32_t KOR_InitReltimerGrp(RelTimerGrp **ppstGrp, uint64_t ulPid,
                                           uint32_t ulCount, RelTimerCallback pfnCallback);
DOZUDOVUR_API uint32_t KOR_StartRelTimerofGrp(RelTimerGrp *pstGrp, uint32_t ulIndex,
                                              uint32_t ulLength, uint32_t ulName,
                                              uint8_t ucMode);
DOZUDOVUR_API uint32_t KOR_StopRelTimerofGrp(RelTimerGrp *pstGrp, uint32_t ulIndex);
DOZUDOVUR_API uint32_t KOR_FreeRelTimerGrp(RelTimerGrp *pstGrp);

/* ========================================================================
 * Named message queues
 * ======================================================================== */

#define KOR_ERR_QUE_MAXLEN        0x20050006U
#define KOR_ERR_QUE_MODE          0x20050007U
#define KOR_ERR_QUE_NAME          0x20050008U
#define KOR_ERR_QUE_ID_PTR        0x20050009U /* also: no queue ID left */
#define KOR_ERR_QUE_NOMEM         0x2005000BU
#define KOR_ERR_QUE_SYNC          0x2005000CU
#define KOR_ERR_QUE_READ_NOTFOUND 0x20050014U
#define KOR_ERR_QUE_READ_NULL     0x20050015U
#define KOR_ERR_QUE_READ_LEN      0x20050016U
#define KOR_ERR_QUE_READ_TIMEOUT  0x20050018U
#define KOR_ERR_QUE_WRITE_NOTFOUND 0x20050028U
#define KOR_ERR_QUE_WRITE_NULL    0x20050029U
#define KOR_ERR_QUE_WRITE_LEN     0x2005002AU
#define KOR_ERR_QUE_DEL_NOTFOUND  0x20050050U
#define KOR_ERR_QUE_DELQ_NOTFOUND 0x20050051U
#define KOR_ERR_QUE_NUM_NOTFOUND  0x20050054U
#define KOR_ERR_QUE_WRITE_TIMEOUT 0x20050065U
#define KOR_ERR_QUE_READ_EXPIRED  0xFFFFFFFFU /* time used up after a fruitless wake-up */

DOZUDOVUR_API uint32_t KOR_QueueCreate(const char *pcName, uint32_t ulMaxMsgNum,
                                       uint32_t *pulQueueId, uint32_t ulQueueMode,
                                       uint32_t ulMaxMsgLen);
DOZUDOVUR_API uint32_t KOR_QueueDelete(uint32_t ulQueueId);
DOZUDOVUR_API uint32_t KOR_QueueGetMsgNum(uint32_t ulQueueId);
DOZUDOVUR_API uint32_t KOR_QueueWrite(uint32_t ulQueueId, const void *pData, uint32_t ulMsgLen,
                                      uint32_t ulTimeout);
DOZUDOVUR_API uint32_t KOR_QueueRead(uint32_t ulQueueId, uint32_t ulTimeout, void *pBuf,
                                     uint32_t ulBufLen);

DOZUDOVUR_API uint32_t TALVO_ADAPT_InitQueList(void);
DOZUDOVUR_API uint32_t TALVO_ADAPT_PrdcQueueID(void);
DOZUDOVUR_API QueueRecord *TALVO_ADAPT_OpenQueSameID(uint32_t ulQueueId);
DOZUDOVUR_API uint32_t TALVO_ADAPT_DelQueue(QueueRecord *pstQueue);
DOZUDOVUR_API uint32_t TALVO_ADAPT_AddMsgToQueue(QueueRecord *pstQueue, const void *pData,
                                                 uint32_t ulMsgLen, uint32_t ulTimeout);
DOZUDOVUR_API uint32_t TALVO_ADAPT_AddBlockMsg(QueueRecord *pstQueue, const void *pData,
                                               uint32_t ulMsgLen, uint32_t ulTimeout);
DOZUDOVUR_API uint32_t TALVO_ADAPT_WriteMsg(QueueRecord *pstQueue, const void *pData,
                                            uint32_t ulMsgLen);
DOZUDOVUR_API uint32_t TALVO_ADAPT_GetMsg(QueueRecord *pstQueue, uint32_t ulTimeout, void *pBuf,
                                          uint32_t ulBufLen, RAXO_SEM_T *pSem);
DOZUDOVUR_API uint32_t TALVO_ADAPT_ReadMsg(QueueRecord *pstQueue, void *pBuf, uint32_t ulBufLen);
DOZUDOVUR_API uint32_t TALVO_ADAPT_WaiteTimeOut(RAXO_SEM_T *pSem, uint32_t ulTimeout);

/* ========================================================================
 * Portable wrappers: text and memory
 *
 * Null-safe text and memory functions (Part 5.1). None keeps state or takes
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
 * leak report until freed), or null when the allocator gives none. The first
 * two arguments are accepted and not used. A size of 0 is passed on; what
 * comes back (a block of no usable bytes here) is returned. Release the
 * block with KOR_MemFree. */
DOZUDOVUR_API void *KOR_MemAlloc(uint32_t ulUnused1, uint8_t ucUnused2, uint32_t ulSize);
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
 * The adapter's socket operations under KOR_ names (Part 5.2). Stateless,
 * lock-free, callable from any thread at any time, before start-up as well.
 * The wrappers never read or write the addresses, descriptor sets, time-outs
 * or option values they pass; no pointer is checked (the adapter and the
 * system answer a bad one, normally -1 with errno EFAULT).
 *
 * Pure forwards: each calls the RAXO_ operation named with its own
 * arguments, in the same order and unchanged, and returns the adapter's
 * result unchanged (a descriptor, a byte count, 0, or -1 with errno set).
 * ======================================================================== */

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
 * Part 5.3. Stateless, lock-free, callable from any thread at any time,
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

#ifdef __cplusplus
}
#endif

#endif /* TALVO_ADAPT_H */
