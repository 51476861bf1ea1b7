/*
 * talvo_adapt_queue_blocks.h - the queue building blocks: the registry and the
 * moves of messages on a queue record.
 */
#ifndef TALVO_ADAPT_QUEUE_BLOCKS_H
#define TALVO_ADAPT_QUEUE_BLOCKS_H

#include <stdint.h>
#include "neb_os_adapter.h"
#include "talvo_adapt_results.h"
#include "talvo_adapt_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ========================================================================
 * Queue building blocks
 *
 * The steps of the queue operations, exported for callers outside the
 * library. The caller hands a record that is live when the call begins (a
 * host's, or one of the library's that no deletion has yet taken out of
 * the registry). The calls that may wait (TALVO_ADAPT_AddMsgToQueue,
 * TALVO_ADAPT_AddBlockMsg, TALVO_ADAPT_GetMsg) hold a reference on a
 * library's record while they run, as KOR_QueueRead and KOR_QueueWrite
 * do: a deletion meanwhile wakes them, they return the queue's "no queue"
 * code, and the record is freed once the last of them has returned (or
 * its thread was ended in a wait). TALVO_ADAPT_WriteMsg and
 * TALVO_ADAPT_ReadMsg run under the queue mutex, which a deletion takes
 * before the record can be freed. The calls that take a record check
 * their arguments first.
 *
 * A record may be one the library made (from TALVO_ADAPT_OpenQueSameID) or
 * one the host declared itself, with its mutex and semaphores initialised
 * and its other fields zero: the calls then read and write only the fields
 * of QueueRecord, never behind it. A host's record is in no registry: it
 * is never deleted, and a read from it posts a room token only when it
 * takes a message out of a full queue.
 * ======================================================================== */

/* ---- Results ---- */

#define KOR_ERR_QUE_DELQ_NOTFOUND 0x20050051U /* TALVO_ADAPT_DelQueue: no registry, or record not in it */
#define KOR_ERR_QUE_DELQ_NULL     0xFFFFFFFFU /* TALVO_ADAPT_DelQueue: pstQueue is null */
#define KOR_ERR_QUE_WAIT_NULL     0xFFFFFFFFU /* TALVO_ADAPT_WaiteTimeOut: pSem is null */

/* ---- Operations ---- */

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
DOZUDOVUR_API uint32_t TALVO_ADAPT_AddMsgToQueue(QueueRecord *pstQueue, const void *pData, uint32_t ulMsgLen,
                                                 uint32_t ulTimeout);

/**
 * @brief Waits for room in a full queue, then appends with TALVO_ADAPT_WriteMsg.
 *
 * On a record the library made, the caller counts among the writers
 * waiting for room while it runs (KOR_FormatHealth shows them).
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
DOZUDOVUR_API uint32_t TALVO_ADAPT_AddBlockMsg(QueueRecord *pstQueue, const void *pData, uint32_t ulMsgLen,
                                               uint32_t ulTimeout);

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
DOZUDOVUR_API uint32_t TALVO_ADAPT_WriteMsg(QueueRecord *pstQueue, const void *pData, uint32_t ulMsgLen);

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
DOZUDOVUR_API uint32_t TALVO_ADAPT_GetMsg(QueueRecord *pstQueue, uint32_t ulTimeout, void *pBuf, uint32_t ulBufLen,
                                          RAXO_SEM_T *pSem);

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

#ifdef __cplusplus
}
#endif

#endif /* TALVO_ADAPT_QUEUE_BLOCKS_H */
