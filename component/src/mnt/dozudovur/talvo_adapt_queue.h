/*
 * talvo_adapt_queue.h - named message queues.
 */
#ifndef TALVO_ADAPT_QUEUE_H
#define TALVO_ADAPT_QUEUE_H

#include <stdint.h>
#include "neb_os_adapter.h"
#include "talvo_adapt_results.h"

#ifdef __cplusplus
extern "C" {
#endif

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
 * KOR_ERR_QUE_READ_NOTFOUND, count KOR_ERR_QUE_NUM_NOTFOUND); the queue's
 * memory stays valid until the last of them has returned.
 * ======================================================================== */

/* ---- Results ----
 *
 * 0x2005xxxx, but for the read's KOR_ERR_QUE_READ_EXPIRED (0xFFFFFFFF). The
 * building blocks' own codes are in talvo_adapt_queue_blocks.h.
 */
#define KOR_ERR_QUE_MAXLEN 0x20050006U /* create: ulMaxMsgLen is 0 */
#define KOR_ERR_QUE_MODE   0x20050007U /* create: ulQueueMode is neither 0 nor 1 */
#define KOR_ERR_QUE_NAME   0x20050008U /* create: pcName is null */
#define KOR_ERR_QUE_ID_PTR 0x20050009U /* create: pulQueueId is null; also: no queue ID left */
/* an allocation (registry, record, message) gave null, or its fill or copy was refused */
#define KOR_ERR_QUE_NOMEM          0x2005000BU
#define KOR_ERR_QUE_SYNC           0x2005000CU /* RAXO_MutexInit or RAXO_SemInit failed */
#define KOR_ERR_QUE_READ_NOTFOUND  0x20050014U /* read: no queue has this ID (or it was deleted) */
#define KOR_ERR_QUE_READ_NULL      0x20050015U /* read: pBuf is null */
#define KOR_ERR_QUE_READ_LEN       0x20050016U /* read: ulBufLen is 0 */
#define KOR_ERR_QUE_READ_TIMEOUT   0x20050018U /* read: the timed wait for a message ran out */
#define KOR_ERR_QUE_WRITE_NOTFOUND 0x20050028U /* write: no queue has this ID (or it was deleted) */
#define KOR_ERR_QUE_WRITE_NULL     0x20050029U /* write: pData is null */
#define KOR_ERR_QUE_WRITE_LEN      0x2005002AU /* write: ulMsgLen is 0 or above ulMaxMsgLen */
#define KOR_ERR_QUE_DEL_NOTFOUND   0x20050050U /* delete: no queue has this ID */
#define KOR_ERR_QUE_NUM_NOTFOUND   0x20050054U /* count: no queue has this ID */
/* write: time used up, run time went back, or time-out 0 on a queue of capacity 0 */
#define KOR_ERR_QUE_WRITE_TIMEOUT 0x20050065U
/* read: time used up after a fruitless wake-up, or the run time went back */
#define KOR_ERR_QUE_READ_EXPIRED 0xFFFFFFFFU

/* ---- Records ---- */

/* Bytes of a queue name kept in its record. */
#define DOZUDOVUR_QUEUE_NAME_LEN 32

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
 * at most ulMsgNum, with an atomic load. A record the library made is
 * followed by bookkeeping of its own, so a host never copies one; the
 * building blocks also take a record the host declared itself
 * (talvo_adapt_queue_blocks.h).
 */
typedef struct QueueRecord {
    struct QueueRecord *pNext;             /* next older queue in the registry chain; null at the end */
    uint32_t ulQueueId;                    /* 1 to 0xFFFE, never reused */
    char acName[DOZUDOVUR_QUEUE_NAME_LEN]; /* first min(length, 32) bytes of the name, rest 0; read by no operation */
    uint32_t ulMaxMsgNum;                  /* capacity, 0 accepted; fixed at creation */
    uint32_t ulMsgNum;                     /* messages waiting; written under stQueueMutex, read atomically */
    uint32_t ulMaxMsgLen;                  /* longest message accepted, at least 1; fixed at creation */
    uint32_t ulQueueMode;                  /* 0 or 1, recorded only: both behave alike */
    QueueNode *pstHead;                    /* oldest waiting message, or null */
    QueueNode *pstTail;                    /* newest waiting message, or null */
    RAXO_MUTEX_T stQueueMutex;             /* guards ulMsgNum, pstHead, pstTail and the nodes */
    RAXO_SEM_T stMsgSem;                   /* message tokens: one posted per message written */
    RAXO_SEM_T stRoomSem;                  /* room tokens, for writers that found the queue full */
} QueueRecord;

/* ---- Operations ---- */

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
DOZUDOVUR_API uint32_t KOR_QueueCreate(const char *pcName, uint32_t ulMaxMsgNum, uint32_t *pulQueueId,
                                       uint32_t ulQueueMode, uint32_t ulMaxMsgLen);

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
DOZUDOVUR_API uint32_t KOR_QueueWrite(uint32_t ulQueueId, const void *pData, uint32_t ulMsgLen, uint32_t ulTimeout);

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
DOZUDOVUR_API uint32_t KOR_QueueRead(uint32_t ulQueueId, uint32_t ulTimeout, void *pBuf, uint32_t ulBufLen);

#ifdef __cplusplus
}
#endif

#endif /* TALVO_ADAPT_QUEUE_H */
