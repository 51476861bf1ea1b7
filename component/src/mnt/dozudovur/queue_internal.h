/*
 * The library's record of a named queue: the published QueueRecord first,
 * then the queue layer's own bookkeeping. Not installed; the tests read the
 * bookkeeping of a record from TALVO_ADAPT_OpenQueSameID through
 * dz::QueueStateOf.
 */
#ifndef DOZUDOVUR_QUEUE_INTERNAL_H
#define DOZUDOVUR_QUEUE_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "talvo_adapt.h"

namespace dz {

/* Every queue record the library allocates, the registry's anchor
 * included, is one of these; a host sees only stRecord (the record's
 * address is its address). The bookkeeping is accessed atomically. */
struct QueueState {
    QueueRecord stRecord;
    uint32_t ulRefCount;     // the registry's reference plus one per operation using it
    uint32_t ulDeleted;      // 1 once a deletion has retired the queue
    uint32_t ulRoomWaiters;  // writers waiting for room
    int32_t lRoomTokens;     // tokens in stRoomSem, as the library counts them
    QueueState *pstPrev;     // predecessor in the chain (the anchor for the newest); null when unlinked
    uint32_t ulMsgWaiters;   // readers inside KOR_QueueRead waiting for a message
};
static_assert(offsetof(QueueState, stRecord) == 0, "a record's address is its state's");

/* The state behind a record the library made (not a host's own record). */
inline QueueState *QueueStateOf(QueueRecord *pstRecord) { return reinterpret_cast<QueueState *>(pstRecord); }

}  // namespace dz

#endif /* DOZUDOVUR_QUEUE_INTERNAL_H */
