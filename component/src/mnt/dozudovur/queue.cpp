// Named message queues: the registry of queues found by ID, creation,
// deletion and the message count, and byte messages written into and read
// out of a queue, waiting without limit or up to a time-out.
//
// How the registry stays safe while queues come and go:
//  - Records stay alive while in use. The library's own operations take a
//    reference in their look-up (Acquire) and drop it when they return
//    (Release), or, as a write that finds room does, finish under the
//    registry gate, which a deletion waits for. A deletion unlinks the
//    record, marks it deleted, frees its waiting messages and wakes its
//    blocked threads; the last reference frees the record, its mutex and
//    its semaphores. A thread woken by, or entering after, the deletion
//    returns its operation's "no queue has this ID" code.
//  - The registry's creation and teardown are serialised with every other
//    registry access by a process-static reader-writer gate (the registry
//    gate below): look-ups and creations hold it shared for a moment, the
//    creation of the registry and every deletion (which may tear it down)
//    hold it exclusive.
//  - Shared state read outside the queue mutex (the anchor, ulMsgNum, the
//    record's limits, the deleted mark, the index slots) is read with
//    atomic loads and written with atomic stores.
//  - No lost room wake-ups. Posting a room token only when a read takes a
//    message out of a *full* queue loses wake-ups once two writers wait:
//    the first read from the full queue wakes one of them, the next reads
//    find the queue no longer full and post nothing, and the other writers
//    sleep on while the queue drains, for ever if no write fills it again.
//    So writers that found the queue full are counted (ulRoomWaiters, under
//    the queue mutex), the tokens in stRoomSem are counted beside it
//    (lRoomTokens), and a read also posts a room token when more writers
//    wait than tokens are there to wake them.
//  - No pile of room tokens. A read from a full queue posts one only when
//    stRoomSem holds none (ReadPostsRoom), and a writer that finds the
//    queue full spins briefly for room before it joins the waiters
//    (RoomWithinSpin): a writer faster than its reader neither sleeps 1 ms
//    on a token left behind each time it catches up, nor has every read
//    post one.
// Beside the chain, an index by ID (s_apstQueueIndex, one slot per possible
// ID) makes a look-up cost the same with 10,000 queues as with one.
//
// The library's records are dz::QueueState (queue_internal.h): the host's
// QueueRecord, then the bookkeeping above. The building blocks also take a
// record a host declared itself; a QueueRef says which kind a step works on,
// and on a host's record every step leaves the bookkeeping alone.
#include "dozudovur_internal.h"
#include "health_internal.h"
#include "queue_internal.h"
#include "dz_spin_pause.h"

#include <atomic>

using dz::QueueState;

namespace {

/* ---------------------------------------------------------------------
 * Registry statics, and the gate and index beside them
 * --------------------------------------------------------------------- */

constexpr uint32_t kLastQueueId = 0xFFFEU;  // highest queue ID
constexpr uint32_t kIndexSlots = 0x10000U;  // IDs 0 to 0xFFFF; 0 and 0xFFFF stay empty
constexpr uint32_t kNameLen = DOZUDOVUR_QUEUE_NAME_LEN;

// The anchor of the registry, or null while no registry exists. Written
// only under the exclusive gate; read atomically anywhere.
QueueState *g_pstQueueList = nullptr;
// Guards the chain and g_ulLastQueueId (with the gate held, see below).
dz::Mutex g_stQueueListMutex;
// The last queue ID handed out; never reset.
uint32_t g_ulLastQueueId = 0;

// The gate. Its objects are made at load (or by the first making of the
// registry) and never destroyed, so it is valid before the first registry
// and after the last teardown. Shared: a look-up (index read plus
// reference), a creation (list mutex, record, insertion). Exclusive:
// making the registry, every deletion (unlink, index slot, teardown). Every
// write and read of a queue takes it shared for its look-up, so its shared
// side must not be one word that all those threads write: each thread
// counts itself in one of 16 reader words, each on a cache line of its own
// (chosen at its first look-up). The exclusive side takes its lock,
// announces itself, then blocks until every reader word is 0: a reader that
// leaves while it is announced posts its wake-up, and it looks again after
// every token. Readers that find it announced step back (posting too) and
// wait on its lock, so a deletion is not starved by a stream of look-ups.
// The exclusive side's wait is a semaphore wait, where a deleted self task
// can be ended: its cleanup record gives the gate back (and a deletion's
// own record its look-up's reference); a lock wait ends no task.
constexpr uint32_t kReaderShards = 16;  // a power of two

struct alignas(64) ReaderShard {
    std::atomic<uint32_t> ulReaders{0};
};

ReaderShard s_astRegistryReaders[kReaderShards];
std::atomic<uint32_t> s_ulRegistryWriter{0};  // 1 while an exclusive holder is in or on its way
std::atomic<uint32_t> s_ulNextReaderShard{0};
dz::PermanentMutex s_stRegistryWriterLock;  // exclusive holders take turns
dz::PermanentSem s_stRegistryReaderLeft;    // a reader left while the exclusive side was announced
thread_local uint32_t t_ulReaderShard = 0;  // this thread's word, plus 1; 0 before its first look-up

bool MakeRegistryGate() { return s_stRegistryWriterLock.Make() && s_stRegistryReaderLeft.Make(); }

__attribute__((constructor)) void MakeRegistryGateAtLoad() { (void)MakeRegistryGate(); }

ReaderShard &ThisThreadsReaderShard()
{
    if (t_ulReaderShard == 0) {
        t_ulReaderShard = (s_ulNextReaderShard.fetch_add(1, std::memory_order_relaxed) & (kReaderShards - 1U)) + 1U;
    }
    return s_astRegistryReaders[t_ulReaderShard - 1U];
}

// The reader's count and the writer's flag are each stored, then the other
// one loaded: sequentially consistent, so that of a racing reader and
// writer at least one sees the other (a reader that enters, and one that
// leaves: a leaver the writer may not have seen go posts its wake-up).
void LeaveShared(ReaderShard &stShard)
{
    stShard.ulReaders.fetch_sub(1, std::memory_order_seq_cst);
    if (s_ulRegistryWriter.load(std::memory_order_seq_cst) != 0) s_stRegistryReaderLeft.Post();
}

// An exclusive side is announced only by a holder of its lock, which was
// made with the registry (or at load), so the lock exists where a reader
// waits on it.
void EnterShared(ReaderShard &stShard)
{
    for (;;) {
        stShard.ulReaders.fetch_add(1, std::memory_order_seq_cst);
        if (s_ulRegistryWriter.load(std::memory_order_seq_cst) == 0) return;
        LeaveShared(stShard);
        const dz::PermanentGuard stWait(s_stRegistryWriterLock);  // until the exclusive holder has left
    }
}

void LeaveExclusive() DZ_RELEASE(s_stRegistryWriterLock)
{
    s_ulRegistryWriter.store(0, std::memory_order_release);
    s_stRegistryWriterLock.Unlock();
}

void UndoExclusive(void *) DZ_NO_THREAD_SAFETY_ANALYSIS { LeaveExclusive(); }

bool ReadersGone()
{
    for (const ReaderShard &stShard : s_astRegistryReaders) {
        if (stShard.ulReaders.load(std::memory_order_seq_cst) != 0) return false;
    }
    return true;
}

// Caller: MakeRegistryGate has returned true.
void EnterExclusive() DZ_ACQUIRE(s_stRegistryWriterLock)
{
    s_stRegistryWriterLock.Lock();
    s_ulRegistryWriter.store(1, std::memory_order_seq_cst);
    const dz::CancelCleanup stUndo(UndoExclusive, nullptr);
    s_stRegistryReaderLeft.TakeLeftovers();
    s_stRegistryReaderLeft.WaitUntil(ReadersGone);  // shared holders are brief
}

// The index by ID: slot n holds the record of queue n while it is in the
// registry, else null. Stored under the gate (a creation's store under the
// shared gate and the list mutex, a deletion's clearing under the exclusive
// gate), loaded atomically under the shared gate. IDs are never reused, so
// each slot is filled at most once for the library's life. Static storage:
// 8 bytes per possible ID, of which the pages never touched cost nothing.
QueueState *s_apstQueueIndex[kIndexSlots];

class SharedGate {
public:
    SharedGate() : m_stShard(ThisThreadsReaderShard()) { EnterShared(m_stShard); }
    ~SharedGate() { LeaveShared(m_stShard); }
    SharedGate(const SharedGate &) = delete;
    SharedGate &operator=(const SharedGate &) = delete;

private:
    ReaderShard &m_stShard;
};

class DZ_SCOPED_CAPABILITY ExclusiveGate {
public:
    ExclusiveGate() DZ_ACQUIRE(s_stRegistryWriterLock) { EnterExclusive(); }
    ~ExclusiveGate() DZ_RELEASE() { LeaveExclusive(); }
    ExclusiveGate(const ExclusiveGate &) = delete;
    ExclusiveGate &operator=(const ExclusiveGate &) = delete;
};

inline QueueState *LoadAnchor() { return dz::LoadPtrAcquire(&g_pstQueueList); }

inline QueueState *NextOf(const QueueState *pstState) { return dz::QueueStateOf(pstState->stRecord.pNext); }

/* ---------------------------------------------------------------------
 * A queue as the write and read steps see it
 *
 * Its published record, and the library's bookkeeping behind it: null for
 * a record a host declared itself, which is never deleted and keeps no
 * counts (a read from it posts a room token only when it takes a message
 * out of a full queue).
 * --------------------------------------------------------------------- */

struct QueueRef {
    QueueRecord *pstRec;
    QueueState *pstOwn;
};

inline QueueRef RefOf(QueueState *pstState) { return QueueRef{&pstState->stRecord, pstState}; }

// A record handed to a building block: the library's while the index holds
// it under its ID, else a host's. The blocks that wait hold a reference on
// the library's (HoldRecord); the others run under the queue mutex, which a
// deletion takes before the record can be freed.
QueueRef RefOfRecord(QueueRecord *pstRec)
{
    const uint32_t ulId = dz::LoadRelaxed(&pstRec->ulQueueId);
    QueueState *pstOwn = nullptr;
    if (ulId != 0 && ulId <= kLastQueueId) {
        QueueState *pstIndexed = dz::LoadPtrAcquire(&s_apstQueueIndex[ulId]);
        if (pstIndexed != nullptr && &pstIndexed->stRecord == pstRec) pstOwn = pstIndexed;
    }
    return QueueRef{pstRec, pstOwn};
}

inline uint32_t MsgNum(const QueueRecord *pstRec) { return dz::LoadRelaxed(&pstRec->ulMsgNum); }
inline void SetMsgNum(QueueRecord *pstRec, uint32_t ulNum) { dz::StoreRelaxed(&pstRec->ulMsgNum, ulNum); }
inline uint32_t MaxMsgNum(const QueueRecord *pstRec) { return dz::LoadRelaxed(&pstRec->ulMaxMsgNum); }
inline uint32_t MaxMsgLen(const QueueRecord *pstRec) { return dz::LoadRelaxed(&pstRec->ulMaxMsgLen); }
inline bool IsDeleted(QueueRef stQueue)
{
    return stQueue.pstOwn != nullptr && dz::LoadAcquire(&stQueue.pstOwn->ulDeleted) != 0;
}
inline void AddRoomWaiter(QueueRef stQueue)
{
    if (stQueue.pstOwn != nullptr) __atomic_add_fetch(&stQueue.pstOwn->ulRoomWaiters, 1U, __ATOMIC_RELAXED);
}
inline void DropRoomWaiter(QueueRef stQueue)
{
    if (stQueue.pstOwn != nullptr) __atomic_sub_fetch(&stQueue.pstOwn->ulRoomWaiters, 1U, __ATOMIC_RELAXED);
}

// Room tokens go through these two, which keep lRoomTokens, the library's
// count of the tokens in stRoomSem, beside the semaphore.
inline void PostRoom(QueueRef stQueue)
{
    if (stQueue.pstOwn != nullptr) __atomic_add_fetch(&stQueue.pstOwn->lRoomTokens, 1, __ATOMIC_RELAXED);
    DZ_BUGCHECK(RAXO_SemPost(&stQueue.pstRec->stRoomSem));
}
inline void TookRoom(QueueRef stQueue)
{
    if (stQueue.pstOwn != nullptr) __atomic_sub_fetch(&stQueue.pstOwn->lRoomTokens, 1, __ATOMIC_RELAXED);
}

// Whether a read that leaves ulNum - 1 messages posts a room token.
//  - For a waiting writer that has no token to wake it (more waiters than
//    tokens), so that no waiter sleeps on while the queue has room.
//  - From a full queue, when stRoomSem holds no token at all. A token
//    already there (one left behind, or one a waiter handed back before
//    its 1 ms sleep) is enough: a writer that keeps the queue full without
//    waiting would otherwise pile up one token per read, until the
//    semaphore's count overflowed, and every writer that later found the
//    queue full would retry each millisecond on them instead of sleeping
//    until a read makes room.
// A host's record keeps no counts: there every read from a full queue
// posts.
inline bool ReadPostsRoom(QueueRef stQueue, uint32_t ulNum)
{
    int32_t lTokens = 0;
    uint32_t ulWaiters = 0;
    if (stQueue.pstOwn != nullptr) {
        lTokens = __atomic_load_n(&stQueue.pstOwn->lRoomTokens, __ATOMIC_RELAXED);
        ulWaiters = dz::LoadRelaxed(&stQueue.pstOwn->ulRoomWaiters);
    }
    const uint32_t ulTokens = lTokens > 0 ? static_cast<uint32_t>(lTokens) : 0U;
    return ulWaiters > ulTokens || (ulNum == MaxMsgNum(stQueue.pstRec) && ulTokens == 0);
}

/* ---------------------------------------------------------------------
 * Message nodes
 *
 * A message is one tracked block: its node, and its copy right behind it
 * (the copy's address is aligned as a node is). Only a length whose sum
 * with the node does not fit in the allocator's 32-bit size gets a copy
 * block of its own. Either way the node's pMsgData is where the bytes are.
 * --------------------------------------------------------------------- */

inline uint8_t *TrailingBytes(QueueNode *pstNode) { return reinterpret_cast<uint8_t *>(pstNode + 1); }

void FreeNode(QueueNode *pstNode)
{
    if (pstNode->pMsgData != TrailingBytes(pstNode)) DZ_FREE(pstNode->pMsgData);
    DZ_FREE(pstNode);
}

// A message not yet linked: a node holding a copy of ulMsgLen bytes from
// pData, or null when the allocator has no memory (nothing is then held).
// Needs no lock.
QueueNode *MakeMessage(const void *pData, uint32_t ulMsgLen)
{
    constexpr uint32_t kNode = static_cast<uint32_t>(sizeof(QueueNode));
    const bool bTogether = ulMsgLen <= UINT32_MAX - kNode;
    auto *pstNode = static_cast<QueueNode *>(DZ_ALLOC(bTogether ? kNode + ulMsgLen : kNode));
    if (pstNode == nullptr) return nullptr;
    // The node is zero-filled (the copy behind it is not: every byte of it
    // is written); a fill that a layer refused counts as an allocation
    // failure.
    if (!dz::BoundedZero(pstNode, kNode)) {
        DZ_FREE(pstNode);
        return nullptr;
    }
    pstNode->ulMsgLen = ulMsgLen;
    pstNode->pMsgData = bTogether ? TrailingBytes(pstNode) : static_cast<uint8_t *>(DZ_ALLOC(ulMsgLen));
    if (pstNode->pMsgData == nullptr) {
        DZ_FREE(pstNode);
        return nullptr;
    }
    // A copy that a layer refused counts as an allocation failure too.
    if (!dz::BoundedCopy(pstNode->pMsgData, ulMsgLen, pData, ulMsgLen)) {
        FreeNode(pstNode);
        return nullptr;
    }
    return pstNode;
}

// Appends a message, posts its token, then counts it. The caller holds
// the queue mutex and has seen room.
void LinkMessage(QueueRecord *pstRec, QueueNode *pstNode)
{
    if (pstRec->pstHead == nullptr && pstRec->pstTail == nullptr) {
        pstRec->pstHead = pstNode;
        pstRec->pstTail = pstNode;
    } else {
        pstRec->pstTail->pNext = pstNode;
        pstRec->pstTail = pstNode;
    }
    DZ_BUGCHECK(RAXO_SemPost(&pstRec->stMsgSem));
    SetMsgNum(pstRec, MsgNum(pstRec) + 1U);
}

// Takes the oldest message out of the chain and the count, posting a room
// token where one is due. The caller holds the queue mutex and has seen a
// message; the node is then the caller's.
QueueNode *UnlinkOldest(QueueRef stQueue)
{
    QueueRecord *pstRec = stQueue.pstRec;
    QueueNode *pstNode = pstRec->pstHead;
    pstRec->pstHead = pstNode->pNext;
    const uint32_t ulNum = MsgNum(pstRec);
    const bool bRoom = ReadPostsRoom(stQueue, ulNum);
    SetMsgNum(pstRec, ulNum - 1U);
    if (bRoom) PostRoom(stQueue);
    if (pstNode == pstRec->pstTail) pstRec->pstTail = nullptr;
    return pstNode;
}

// Copies min(its length, ulBufLen) bytes of a message taken out into pBuf,
// frees it, and returns the count. Needs no lock.
uint32_t CopyOutAndFree(QueueNode *pstNode, void *pBuf, uint32_t ulBufLen)
{
    const uint32_t ulCopied = pstNode->ulMsgLen < ulBufLen ? pstNode->ulMsgLen : ulBufLen;
    // Both sizes are right and the ranges apart (the copy is the queue's own
    // block), so no layer refuses this copy; there is nothing to undo anyway.
    (void)dz::BoundedCopy(pBuf, ulBufLen, pstNode->pMsgData, ulCopied);
    FreeNode(pstNode);
    return ulCopied;
}

/* ---------------------------------------------------------------------
 * Record lifetime
 * --------------------------------------------------------------------- */

// Frees the waiting messages of a queue, oldest first, each by its copy
// block and then its node, and empties the queue. The caller holds the
// queue mutex, or is the only one left who can reach the record.
void FreeMessages(QueueRecord *pstRec)
{
    QueueNode *pstNode = pstRec->pstHead;
    while (pstNode != nullptr) {
        QueueNode *pstNext = pstNode->pNext;
        FreeNode(pstNode);
        pstNode = pstNext;
    }
    pstRec->pstHead = nullptr;
    pstRec->pstTail = nullptr;
    SetMsgNum(pstRec, 0);
}

// Releases everything of a record whose last reference has gone: its
// messages (none are left after a deletion), semaphores, mutex and memory.
void FreeRecord(QueueState *pstState)
{
    QueueRecord *pstRec = &pstState->stRecord;
    FreeMessages(pstRec);
    DZ_BUGCHECK(RAXO_SemDestroy(&pstRec->stMsgSem));
    DZ_BUGCHECK(RAXO_SemDestroy(&pstRec->stRoomSem));
    DZ_BUGCHECK(RAXO_MutexDestroy(&pstRec->stQueueMutex));
    DZ_FREE(pstState);
}

// Drops one reference; the last one frees the record. A record is in the
// registry with one reference of its own (taken at creation, dropped by its
// deletion), so it is freed only once it has left the registry.
void Release(QueueState *pstState)
{
    if (__atomic_sub_fetch(&pstState->ulRefCount, 1U, __ATOMIC_ACQ_REL) == 0) FreeRecord(pstState);
}

// What a read or write gives back when its thread is ended (a deleted self
// task) inside one of its waits: the reference of its look-up, a reader's
// count among the waiting readers, and the count of a writer waiting for
// room.
void UndoReference(void *pArg) { Release(static_cast<QueueState *>(pArg)); }
void UndoReader(void *pArg)
{
    auto *pstState = static_cast<QueueState *>(pArg);
    __atomic_sub_fetch(&pstState->ulMsgWaiters, 1U, __ATOMIC_RELAXED);
    Release(pstState);
}
void UndoRoomWaiter(void *pArg) { DropRoomWaiter(RefOf(static_cast<QueueState *>(pArg))); }

// The library's own look-up: the queue's record with one more reference,
// or null. Under the shared gate the slot cannot be cleared, so a record
// read from it still holds its registry reference while this one is taken.
QueueState *Acquire(uint32_t ulQueueId)
{
    if (LoadAnchor() == nullptr) return nullptr;  // no registry: no mutex taken
    if (ulQueueId == 0 || ulQueueId > kLastQueueId) return nullptr;
    SharedGate stGate;
    if (LoadAnchor() == nullptr) return nullptr;
    QueueState *pstState = dz::LoadPtrAcquire(&s_apstQueueIndex[ulQueueId]);
    if (pstState != nullptr) __atomic_add_fetch(&pstState->ulRefCount, 1U, __ATOMIC_RELAXED);
    return pstState;
}

// A building block's look-up of the record it was handed: under the shared
// gate, so that a record the index holds still has its registry reference,
// it takes one more on a record the library made (none on a host's). Once
// a deletion has emptied the slot, the block counts the record as a host's
// (the caller handed a record already deleted).
QueueRef HoldRecord(QueueRecord *pstRec)
{
    if (LoadAnchor() == nullptr) return QueueRef{pstRec, nullptr};  // no registry: a host's record
    SharedGate stGate;
    const QueueRef stQueue = RefOfRecord(pstRec);
    if (stQueue.pstOwn != nullptr) __atomic_add_fetch(&stQueue.pstOwn->ulRefCount, 1U, __ATOMIC_RELAXED);
    return stQueue;
}

// Runs a building block that may wait (fnStep, given the record as a
// QueueRef) with a reference held on a record the library made, as the
// named operations hold theirs: a deletion meanwhile marks the record
// deleted and wakes the block, and the record is freed only once the block
// lets go of it, when it returns or when its thread is ended in a wait.
template <typename Step> uint32_t WhileHeld(QueueRecord *pstRec, Step fnStep)
{
    const QueueRef stQueue = HoldRecord(pstRec);
    uint32_t ulResult = 0;
    {
        const dz::CancelCleanup stUndo(UndoReference, stQueue.pstOwn, stQueue.pstOwn != nullptr);
        ulResult = fnStep(stQueue);
    }
    if (stQueue.pstOwn != nullptr) Release(stQueue.pstOwn);
    return ulResult;
}

// Unlinks a record of the chain whose predecessor is known; clears its
// index slot. Caller: the exclusive gate and the list mutex.
void UnlinkLocked(QueueState *pstPrev, QueueState *pstState) DZ_REQUIRES(g_stQueueListMutex)
{
    QueueState *pstNext = NextOf(pstState);
    pstPrev->stRecord.pNext = pstState->stRecord.pNext;
    if (pstNext != nullptr) pstNext->pstPrev = pstPrev;
    pstState->stRecord.pNext = nullptr;
    pstState->pstPrev = nullptr;
    dz::StorePtrRelease(&s_apstQueueIndex[pstState->stRecord.ulQueueId], static_cast<QueueState *>(nullptr));
}

// The end of every deletion, after the list mutex is released: with no
// queue left, frees the anchor and destroys the list mutex (whether or not
// the deletion found its record). Caller: the exclusive gate, so no
// creation takes the list mutex meanwhile. Returns true when it tore the
// registry down.
bool TearDownIfEmpty()
{
    QueueState *pstAnchor = g_pstQueueList;
    const bool bEmpty = pstAnchor->stRecord.pNext == nullptr;
    if (bEmpty) {
        dz::StorePtrRelease(&g_pstQueueList, static_cast<QueueState *>(nullptr));
        DZ_FREE(pstAnchor);
        DZ_BUGCHECK(RAXO_MutexDestroy(g_stQueueListMutex.Raw()));
    }
    return bEmpty;
}

// The second half of a deletion, after the record left the registry: marks
// it deleted and frees its waiting messages under its own mutex, then wakes
// its blocked threads with one token on each semaphore. Every thread that
// takes a token and finds the mark posts the token on before it returns, so
// all waiters wake, however many there are. Then drops the registry's
// reference (the record lives on while other threads still hold theirs).
void Retire(QueueState *pstState)
{
    QueueRecord *pstRec = &pstState->stRecord;
    {
        const dz::LockGuard stLock(dz::Mutex::Of(pstRec->stQueueMutex));
        dz::StoreRelease(&pstState->ulDeleted, 1U);
        FreeMessages(pstRec);
    }
    DZ_BUGCHECK(RAXO_SemPost(&pstRec->stMsgSem));
    PostRoom(RefOf(pstState));
    Release(pstState);
}

// Under the exclusive gate: makes the anchor and the list mutex unless they
// exist. The anchor is published once the mutex is ready.
uint32_t InitQueListExclusive()
{
    if (g_pstQueueList != nullptr) return 0;
    auto *pstAnchor = DZ_ALLOC_ZEROED(QueueState, 1);
    if (pstAnchor == nullptr) return KOR_ERR_QUE_NOMEM;
    if (!g_stQueueListMutex.Init()) {
        DZ_FREE(pstAnchor);
        return KOR_ERR_QUE_SYNC;
    }
    dz::StorePtrRelease(&g_pstQueueList, pstAnchor);
    return 0;
}

// The synchronisation objects of a record, counted in the order they are
// made, so that a record that fails half made is given back by one path.
enum MadeUpTo : uint32_t { kMadeNothing, kMadeMutex, kMadeMsgSem, kMadeRoomSem };

// A new record with its name, limits and synchronisation objects; on a
// failure *ppstState and *pulMade say what was made of it (null when
// nothing was), for UnmakeRecord. Caller: the list mutex.
uint32_t MakeRecord(const char *pcName, uint32_t ulMaxMsgNum, uint32_t ulQueueMode, uint32_t ulMaxMsgLen,
                    QueueState **ppstState, uint32_t *pulMade)
{
    auto *pstState = DZ_ALLOC_ZEROED(QueueState, 1);
    *ppstState = pstState;
    QueueRecord *pstRec = pstState != nullptr ? &pstState->stRecord : nullptr;
    uint32_t ulResult = 0;
    if (pstRec == nullptr || !dz::BoundedCopy(pstRec->acName, kNameLen, pcName, KOR_StrNLen(pcName, kNameLen))) {
        ulResult = KOR_ERR_QUE_NOMEM;
    }
    uint32_t ulMade = kMadeNothing;
    if (ulResult == 0 && RAXO_MutexInit(&pstRec->stQueueMutex, nullptr) == 0) ulMade = kMadeMutex;
    if (ulMade == kMadeMutex && RAXO_SemInit(&pstRec->stMsgSem, 0, 0) == 0) ulMade = kMadeMsgSem;
    if (ulMade == kMadeMsgSem && RAXO_SemInit(&pstRec->stRoomSem, 0, 0) == 0) ulMade = kMadeRoomSem;
    if (ulResult == 0 && ulMade != kMadeRoomSem) ulResult = KOR_ERR_QUE_SYNC;
    if (pstRec != nullptr) {
        pstRec->ulMaxMsgLen = ulMaxMsgLen;
        pstRec->ulMaxMsgNum = ulMaxMsgNum;
        pstRec->ulQueueMode = ulQueueMode;
    }
    *pulMade = ulMade;
    return ulResult;
}

// Gives back a record that never reached the registry: the objects that
// MakeRecord made of it, and its memory.
void UnmakeRecord(QueueState *pstState, uint32_t ulMade)
{
    QueueRecord *pstRec = &pstState->stRecord;
    if (ulMade >= kMadeRoomSem) DZ_BUGCHECK(RAXO_SemDestroy(&pstRec->stRoomSem));
    if (ulMade >= kMadeMsgSem) DZ_BUGCHECK(RAXO_SemDestroy(&pstRec->stMsgSem));
    if (ulMade >= kMadeMutex) DZ_BUGCHECK(RAXO_MutexDestroy(&pstRec->stQueueMutex));
    DZ_FREE(pstState);
}

// Puts a made record into the registry as queue ulId, newest first, with
// the registry's own reference. Caller: the shared gate and the list mutex.
void LinkNewest(QueueState *pstState, uint32_t ulId) DZ_REQUIRES(g_stQueueListMutex)
{
    pstState->stRecord.ulQueueId = ulId;
    pstState->ulRefCount = 1;  // the registry's own reference
    QueueState *pstAnchor = g_pstQueueList;
    QueueState *pstNewest = NextOf(pstAnchor);
    pstState->stRecord.pNext = pstAnchor->stRecord.pNext;
    pstState->pstPrev = pstAnchor;
    if (pstNewest != nullptr) pstNewest->pstPrev = pstState;
    pstAnchor->stRecord.pNext = &pstState->stRecord;
    dz::StorePtrRelease(&s_apstQueueIndex[ulId], pstState);
}

// Elapsed-time test at the end of a timed pass: false when the run time
// went back (or wrapped) or the time left is used up; else lowers
// *pulLeft.
inline bool TimeLeft(uint32_t ulStart, uint32_t *pulLeft)
{
    const uint32_t ulNow = RAXO_GetSysRunTime();
    if (ulNow < ulStart) return false;
    const uint32_t ulElapsed = ulNow - ulStart;
    if (*pulLeft <= ulElapsed) return false;
    *pulLeft -= ulElapsed;
    return true;
}

/* ---------------------------------------------------------------------
 * The steps of a write and a read
 * --------------------------------------------------------------------- */

// TALVO_ADAPT_WriteMsg after its argument checks. The caller holds the
// queue mutex and has seen room.
uint32_t AppendMessage(QueueRef stQueue, const void *pData, uint32_t ulMsgLen)
{
    if (IsDeleted(stQueue)) return KOR_ERR_QUE_WRITE_NOTFOUND;
    QueueNode *pstNode = MakeMessage(pData, ulMsgLen);
    if (pstNode == nullptr) return KOR_ERR_QUE_NOMEM;
    LinkMessage(stQueue.pstRec, pstNode);
    return 0;
}

// One pass of a writer that has taken a room token: under the queue mutex,
// writes when there is room; else hands the token on (and, when the queue
// is only full, sleeps 1 ms before the caller's next wait). True when the
// write ended, with its result in *pulResult.
bool WriteAfterRoomToken(QueueRef stQueue, const void *pData, uint32_t ulMsgLen, uint32_t *pulResult)
{
    bool bDeleted = false;
    bool bWrote = false;
    {
        const dz::LockGuard stLock(dz::Mutex::Of(stQueue.pstRec->stQueueMutex));
        bDeleted = IsDeleted(stQueue);
        bWrote = !bDeleted && MsgNum(stQueue.pstRec) < MaxMsgNum(stQueue.pstRec);
        if (bWrote) *pulResult = AppendMessage(stQueue, pData, ulMsgLen);
    }
    if (bDeleted) *pulResult = KOR_ERR_QUE_WRITE_NOTFOUND;
    if (!bWrote) PostRoom(stQueue);  // pass the wake-up on to the next waiter
    if (!bWrote && !bDeleted) (void)RAXO_SleepMs(1);
    return bWrote || bDeleted;
}

// TALVO_ADAPT_AddBlockMsg after its argument checks: waits for room on
// stRoomSem, then writes. The caller counts itself in ulRoomWaiters around
// it.
uint32_t BlockForRoom(QueueRef stQueue, const void *pData, uint32_t ulMsgLen, uint32_t ulTimeout)
{
    RAXO_SEM_T *pstRoom = &stQueue.pstRec->stRoomSem;
    uint32_t ulResult = 0;
    if (ulTimeout == 0) {
        // A queue of capacity 0 never has room: no wait without limit.
        if (MaxMsgNum(stQueue.pstRec) == 0) return KOR_ERR_QUE_WRITE_TIMEOUT;
        for (;;) {
            DZ_BUGCHECK(RAXO_SemWait(pstRoom));
            TookRoom(stQueue);
            if (WriteAfterRoomToken(stQueue, pData, ulMsgLen, &ulResult)) return ulResult;
        }
    }
    uint32_t ulLeft = ulTimeout;
    for (;;) {
        const uint32_t ulStart = RAXO_GetSysRunTime();
        if (TALVO_ADAPT_WaiteTimeOut(pstRoom, ulLeft) != 0) return KOR_ERR_QUE_WRITE_TIMEOUT;
        TookRoom(stQueue);
        if (WriteAfterRoomToken(stQueue, pData, ulMsgLen, &ulResult)) return ulResult;
        if (!TimeLeft(ulStart, &ulLeft)) return KOR_ERR_QUE_WRITE_TIMEOUT;
    }
}

// BlockForRoom for a writer its caller has counted in ulRoomWaiters: the
// count is dropped when it returns, or when its thread is ended in a wait.
uint32_t BlockForRoomCounted(QueueRef stQueue, const void *pData, uint32_t ulMsgLen, uint32_t ulTimeout)
{
    uint32_t ulResult = 0;
    {
        const dz::CancelCleanup stUndo(UndoRoomWaiter, stQueue.pstOwn, stQueue.pstOwn != nullptr);
        ulResult = BlockForRoom(stQueue, pData, ulMsgLen, ulTimeout);
    }
    DropRoomWaiter(stQueue);
    return ulResult;
}

// One pass of a reader that has taken a message token: under the queue
// mutex, reads when a message waits; else hands the token on (and, when the
// queue is only empty, sleeps 1 ms). True when the read ended, with its
// result in *pulResult.
bool ReadAfterMsgToken(QueueRef stQueue, void *pBuf, uint32_t ulBufLen, RAXO_SEM_T *pSem, uint32_t *pulResult)
{
    bool bDeleted = false;
    QueueNode *pstNode = nullptr;
    {
        const dz::LockGuard stLock(dz::Mutex::Of(stQueue.pstRec->stQueueMutex));
        bDeleted = IsDeleted(stQueue);
        if (!bDeleted && MsgNum(stQueue.pstRec) != 0) pstNode = UnlinkOldest(stQueue);
    }
    // Copied out and freed after the unlock: the mutex guards the chain and
    // the counts, not a message that has left them.
    if (pstNode != nullptr) *pulResult = CopyOutAndFree(pstNode, pBuf, ulBufLen);
    if (bDeleted) *pulResult = KOR_ERR_QUE_READ_NOTFOUND;
    if (pstNode == nullptr) (void)RAXO_SemPost(pSem);  // pass the wake-up on to the next waiter
    if (pstNode == nullptr && !bDeleted) (void)RAXO_SleepMs(1);
    return pstNode != nullptr || bDeleted;
}

// TALVO_ADAPT_GetMsg after its argument checks: waits on pSem, then reads.
uint32_t TakeMessage(QueueRef stQueue, uint32_t ulTimeout, void *pBuf, uint32_t ulBufLen, RAXO_SEM_T *pSem)
{
    uint32_t ulResult = 0;
    if (ulTimeout == 0) {
        for (;;) {
            (void)RAXO_SemWait(pSem);  // pSem may be a host's: not checked as the library's own
            if (ReadAfterMsgToken(stQueue, pBuf, ulBufLen, pSem, &ulResult)) return ulResult;
        }
    }
    uint32_t ulLeft = ulTimeout;
    for (;;) {
        const uint32_t ulStart = RAXO_GetSysRunTime();
        if (TALVO_ADAPT_WaiteTimeOut(pSem, ulLeft) != 0) return KOR_ERR_QUE_READ_TIMEOUT;
        if (ReadAfterMsgToken(stQueue, pBuf, ulBufLen, pSem, &ulResult)) return ulResult;
        if (!TimeLeft(ulStart, &ulLeft)) return KOR_ERR_QUE_READ_EXPIRED;
    }
}

// Whether a queue found full gets room within a short bounded spin: a
// reader that is taking messages out frees a place within a microsecond or
// so, and a writer that joined the room waiters instead would meet the
// token such a read leaves behind, find the queue full again and sleep its
// 1 ms, while the reader empties the queue and then waits. A capacity of 0
// never has room.
bool RoomWithinSpin(const QueueRecord *pstRec)
{
    constexpr uint32_t kTries = 64;
    constexpr uint32_t kPausesPerTry = 4;
    const uint32_t ulMax = MaxMsgNum(pstRec);
    if (ulMax == 0) return false;
    for (uint32_t i = 0; i < kTries; ++i) {
        if (MsgNum(pstRec) < ulMax) return true;
        dz::SpinPause(kPausesPerTry);
    }
    return false;
}

// A write up to the point where it would wait: true when it ended, with
// its result in *pulResult; false when the queue was full, and the writer
// is now counted in ulRoomWaiters (before the mutex was released, so that
// every read from then on sees it) and must wait for room.
//
// When the queue seems to have room, the message is made before the lock,
// so that the mutex is held only to link it. Whatever the lock then finds
// decides: no room, and the write waits (and makes its message after the
// wait); room, and it links this one, or fails with 0x2005000B when it
// could not be made.
bool WriteOrJoinRoomWaiters(QueueRef stQueue, const void *pData, uint32_t ulMsgLen, uint32_t *pulResult)
{
    QueueRecord *pstRec = stQueue.pstRec;
    const bool bMade = MsgNum(pstRec) < MaxMsgNum(pstRec) || RoomWithinSpin(pstRec);
    QueueNode *pstNode = bMade ? MakeMessage(pData, ulMsgLen) : nullptr;
    bool bEnded = true;
    {
        const dz::LockGuard stLock(dz::Mutex::Of(pstRec->stQueueMutex));
        if (IsDeleted(stQueue)) {
            *pulResult = KOR_ERR_QUE_WRITE_NOTFOUND;
        } else if (MsgNum(pstRec) == MaxMsgNum(pstRec)) {
            AddRoomWaiter(stQueue);
            *pulResult = KOR_ERR_QUE_WRITE_NOTFOUND;
            bEnded = false;
        } else if (!bMade) {
            *pulResult = AppendMessage(stQueue, pData, ulMsgLen);
        } else if (pstNode == nullptr) {
            *pulResult = KOR_ERR_QUE_NOMEM;
        } else {
            LinkMessage(pstRec, pstNode);
            pstNode = nullptr;  // the queue's now
            *pulResult = 0;
        }
    }
    if (pstNode != nullptr) FreeNode(pstNode);
    return bEnded;
}

// The length test of every write, against the record's limit.
inline bool LengthFits(const QueueRecord *pstRec, uint32_t ulMsgLen)
{
    return ulMsgLen != 0 && ulMsgLen <= MaxMsgLen(pstRec);
}

}  // namespace

extern "C" {

/* =====================================================================
 * The registry
 * ===================================================================== */

uint32_t TALVO_ADAPT_InitQueList(void)
{
    if (LoadAnchor() != nullptr) return 0;
    if (!MakeRegistryGate()) return KOR_ERR_QUE_SYNC;
    ExclusiveGate stGate;
    return InitQueListExclusive();
}

uint32_t TALVO_ADAPT_PrdcQueueID(void)
{
    // Atomic, so that a caller outside the library (which cannot hold the
    // list mutex) never gets an ID twice either; the library's own caller
    // holds the list mutex.
    uint32_t ulLast = __atomic_load_n(&g_ulLastQueueId, __ATOMIC_RELAXED);
    do {
        if (ulLast >= kLastQueueId) return 0;
    } while (
        !__atomic_compare_exchange_n(&g_ulLastQueueId, &ulLast, ulLast + 1U, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    return ulLast + 1U;
}

QueueRecord *TALVO_ADAPT_OpenQueSameID(uint32_t ulQueueId)
{
    // No reference is taken: the record may be freed by a deletion as soon
    // as this returns.
    if (LoadAnchor() == nullptr) return nullptr;
    if (ulQueueId == 0 || ulQueueId > kLastQueueId) return nullptr;
    SharedGate stGate;
    if (LoadAnchor() == nullptr) return nullptr;
    QueueState *pstState = dz::LoadPtrAcquire(&s_apstQueueIndex[ulQueueId]);
    return pstState != nullptr ? &pstState->stRecord : nullptr;
}

uint32_t TALVO_ADAPT_DelQueue(QueueRecord *pstQueue)
{
    if (LoadAnchor() == nullptr) return KOR_ERR_QUE_DELQ_NOTFOUND;
    QueueState *pstFound = nullptr;
    {
        ExclusiveGate stGate;
        QueueState *pstAnchor = g_pstQueueList;
        if (pstAnchor == nullptr) return KOR_ERR_QUE_DELQ_NOTFOUND;
        if (pstQueue == nullptr) return KOR_ERR_QUE_DELQ_NULL;
        {
            const dz::LockGuard stLock(g_stQueueListMutex);
            // Addresses only are compared, so a pointer that is in no chain
            // (stale, or never a record) is never followed.
            QueueState *pstPrev = pstAnchor;
            while (pstPrev->stRecord.pNext != nullptr && pstPrev->stRecord.pNext != pstQueue) {
                pstPrev = NextOf(pstPrev);
            }
            if (pstPrev->stRecord.pNext == pstQueue) {
                pstFound = dz::QueueStateOf(pstQueue);
                UnlinkLocked(pstPrev, pstFound);
            }
        }
        if (TearDownIfEmpty() && pstFound == nullptr) return 0;
    }
    if (pstFound == nullptr) return KOR_ERR_QUE_DELQ_NOTFOUND;
    Retire(pstFound);
    return 0;
}

uint32_t KOR_QueueCreate(const char *pcName, uint32_t ulMaxMsgNum, uint32_t *pulQueueId, uint32_t ulQueueMode,
                         uint32_t ulMaxMsgLen)
{
    if (ulQueueMode != 0 && ulQueueMode != 1) return KOR_ERR_QUE_MODE;
    if (ulMaxMsgLen == 0) return KOR_ERR_QUE_MAXLEN;
    if (pcName == nullptr) return KOR_ERR_QUE_NAME;
    if (pulQueueId == nullptr) return KOR_ERR_QUE_ID_PTR;

    // Make the registry if absent, then hold the shared gate for the rest.
    // A teardown between the two (another thread deleting the last queue)
    // sends us round again.
    for (;;) {
        const uint32_t ulInit = TALVO_ADAPT_InitQueList();
        if (ulInit != 0) return ulInit;
        EnterShared(ThisThreadsReaderShard());
        if (LoadAnchor() != nullptr) break;
        LeaveShared(ThisThreadsReaderShard());
    }

    uint32_t ulResult = 0;
    {
        const dz::LockGuard stLock(g_stQueueListMutex);
        QueueState *pstState = nullptr;
        uint32_t ulMade = kMadeNothing;
        ulResult = MakeRecord(pcName, ulMaxMsgNum, ulQueueMode, ulMaxMsgLen, &pstState, &ulMade);
        const uint32_t ulId = ulResult == 0 ? TALVO_ADAPT_PrdcQueueID() : 0;
        if (ulResult == 0 && ulId == 0) ulResult = KOR_ERR_QUE_ID_PTR;
        if (ulResult == 0) {
            LinkNewest(pstState, ulId);
            *pulQueueId = ulId;
        } else if (pstState != nullptr) {
            UnmakeRecord(pstState, ulMade);
        }
    }
    LeaveShared(ThisThreadsReaderShard());
    return ulResult;
}

uint32_t KOR_QueueDelete(uint32_t ulQueueId)
{
    QueueState *pstState = Acquire(ulQueueId);
    if (pstState == nullptr) return KOR_ERR_QUE_DEL_NOTFOUND;
    bool bMine = false;
    {
        // Ended in the exclusive side's wait, the task gives back the
        // reference of its look-up too (after the gate: newest first).
        const dz::CancelCleanup stUndo(UndoReference, pstState);
        ExclusiveGate stGate;
        // Another deletion of the same queue may have come first; then the
        // slot is empty (and stays so: IDs are never reused).
        if (g_pstQueueList != nullptr && dz::LoadPtrAcquire(&s_apstQueueIndex[ulQueueId]) == pstState) {
            {
                const dz::LockGuard stLock(g_stQueueListMutex);
                UnlinkLocked(pstState->pstPrev, pstState);  // the back link spares the walk
            }
            (void)TearDownIfEmpty();
            bMine = true;
        }
    }
    if (bMine) Retire(pstState);
    Release(pstState);
    return bMine ? 0 : KOR_ERR_QUE_DEL_NOTFOUND;
}

uint32_t KOR_QueueGetMsgNum(uint32_t ulQueueId)
{
    QueueState *pstState = Acquire(ulQueueId);
    if (pstState == nullptr) return KOR_ERR_QUE_NUM_NOTFOUND;
    // A snapshot, read without the queue mutex (atomically). A queue being
    // deleted under our reference counts as gone.
    const uint32_t ulNum = IsDeleted(RefOf(pstState)) ? KOR_ERR_QUE_NUM_NOTFOUND : MsgNum(&pstState->stRecord);
    Release(pstState);
    return ulNum;
}

/* =====================================================================
 * Write and read
 * ===================================================================== */

uint32_t KOR_QueueWrite(uint32_t ulQueueId, const void *pData, uint32_t ulMsgLen, uint32_t ulTimeout)
{
    if (pData == nullptr) return KOR_ERR_QUE_WRITE_NULL;
    if (LoadAnchor() == nullptr || ulQueueId == 0 || ulQueueId > kLastQueueId) return KOR_ERR_QUE_WRITE_NOTFOUND;
    // Up to the point where it would wait, a write holds the shared gate:
    // no deletion can free the record meanwhile, so the write needs no
    // reference of its own. A write that must wait takes one and leaves
    // the gate first.
    QueueState *pstState = nullptr;
    uint32_t ulResult = 0;
    {
        SharedGate stGate;
        if (LoadAnchor() == nullptr) return KOR_ERR_QUE_WRITE_NOTFOUND;
        pstState = dz::LoadPtrAcquire(&s_apstQueueIndex[ulQueueId]);
        if (pstState == nullptr) return KOR_ERR_QUE_WRITE_NOTFOUND;
        if (!LengthFits(&pstState->stRecord, ulMsgLen)) return KOR_ERR_QUE_WRITE_LEN;
        if (WriteOrJoinRoomWaiters(RefOf(pstState), pData, ulMsgLen, &ulResult)) return ulResult;
        __atomic_add_fetch(&pstState->ulRefCount, 1U, __ATOMIC_RELAXED);
    }
    {
        const dz::CancelCleanup stUndo(UndoReference, pstState);
        ulResult = BlockForRoomCounted(RefOf(pstState), pData, ulMsgLen, ulTimeout);
    }
    Release(pstState);
    return ulResult;
}

uint32_t KOR_QueueRead(uint32_t ulQueueId, uint32_t ulTimeout, void *pBuf, uint32_t ulBufLen)
{
    if (ulBufLen == 0) return KOR_ERR_QUE_READ_LEN;
    if (pBuf == nullptr) return KOR_ERR_QUE_READ_NULL;
    QueueState *pstState = Acquire(ulQueueId);
    if (pstState == nullptr) return KOR_ERR_QUE_READ_NOTFOUND;
    __atomic_add_fetch(&pstState->ulMsgWaiters, 1U, __ATOMIC_RELAXED);  // for the health table only
    uint32_t ulResult = 0;
    {
        const dz::CancelCleanup stUndo(UndoReader, pstState);
        ulResult = TakeMessage(RefOf(pstState), ulTimeout, pBuf, ulBufLen, &pstState->stRecord.stMsgSem);
    }
    __atomic_sub_fetch(&pstState->ulMsgWaiters, 1U, __ATOMIC_RELAXED);
    Release(pstState);
    return ulResult;
}

uint32_t TALVO_ADAPT_AddMsgToQueue(QueueRecord *pstQueue, const void *pData, uint32_t ulMsgLen, uint32_t ulTimeout)
{
    if (pstQueue == nullptr) return KOR_ERR_QUE_WRITE_NOTFOUND;
    if (pData == nullptr) return KOR_ERR_QUE_WRITE_NULL;
    if (!LengthFits(pstQueue, ulMsgLen)) return KOR_ERR_QUE_WRITE_LEN;
    return WhileHeld(pstQueue, [=](QueueRef stQueue) {
        uint32_t ulResult = 0;
        if (WriteOrJoinRoomWaiters(stQueue, pData, ulMsgLen, &ulResult)) return ulResult;
        return BlockForRoomCounted(stQueue, pData, ulMsgLen, ulTimeout);
    });
}

uint32_t TALVO_ADAPT_AddBlockMsg(QueueRecord *pstQueue, const void *pData, uint32_t ulMsgLen, uint32_t ulTimeout)
{
    if (pstQueue == nullptr) return KOR_ERR_QUE_WRITE_NOTFOUND;
    if (pData == nullptr) return KOR_ERR_QUE_WRITE_NULL;
    if (!LengthFits(pstQueue, ulMsgLen)) return KOR_ERR_QUE_WRITE_LEN;
    return WhileHeld(pstQueue, [=](QueueRef stQueue) {
        AddRoomWaiter(stQueue);
        return BlockForRoomCounted(stQueue, pData, ulMsgLen, ulTimeout);
    });
}

uint32_t TALVO_ADAPT_WriteMsg(QueueRecord *pstQueue, const void *pData, uint32_t ulMsgLen)
{
    if (pstQueue == nullptr) return KOR_ERR_QUE_WRITE_NOTFOUND;
    if (pData == nullptr) return KOR_ERR_QUE_WRITE_NULL;
    if (!LengthFits(pstQueue, ulMsgLen)) return KOR_ERR_QUE_WRITE_LEN;
    return AppendMessage(RefOfRecord(pstQueue), pData, ulMsgLen);
}

uint32_t TALVO_ADAPT_GetMsg(QueueRecord *pstQueue, uint32_t ulTimeout, void *pBuf, uint32_t ulBufLen, RAXO_SEM_T *pSem)
{
    if (pstQueue == nullptr) return KOR_ERR_QUE_READ_NOTFOUND;
    if (ulBufLen == 0) return KOR_ERR_QUE_READ_LEN;
    if (pBuf == nullptr || pSem == nullptr) return KOR_ERR_QUE_READ_NULL;
    return WhileHeld(pstQueue, [=](QueueRef stQueue) { return TakeMessage(stQueue, ulTimeout, pBuf, ulBufLen, pSem); });
}

uint32_t TALVO_ADAPT_ReadMsg(QueueRecord *pstQueue, void *pBuf, uint32_t ulBufLen)
{
    if (pstQueue == nullptr) return KOR_ERR_QUE_READ_NOTFOUND;
    if (ulBufLen == 0) return KOR_ERR_QUE_READ_LEN;
    if (pBuf == nullptr) return KOR_ERR_QUE_READ_NULL;
    if (pstQueue->pstHead == nullptr) return 0;  // nothing waits: nothing copied
    return CopyOutAndFree(UnlinkOldest(RefOfRecord(pstQueue)), pBuf, ulBufLen);
}

uint32_t TALVO_ADAPT_WaiteTimeOut(RAXO_SEM_T *pSem, uint32_t ulTimeout)
{
    if (pSem == nullptr) return KOR_ERR_QUE_WAIT_NULL;
    RAXO_TIMEVAL_T stDeadline{};
    RAXO_TIMEZONE_T stZone{};
    (void)RAXO_GetTimeOfDay(&stDeadline, &stZone);
    stDeadline.tv_sec += static_cast<int64_t>(ulTimeout / 1000U);
    stDeadline.tv_usec += static_cast<int64_t>(ulTimeout % 1000U) * 1000;
    return static_cast<uint32_t>(RAXO_SemTimedWait(pSem, &stDeadline));
}

}  // extern "C"

/* ---------------------------------------------------------------------
 * The registry as the health table shows it
 * --------------------------------------------------------------------- */

namespace dz {

uint32_t VisitQueues(void (*pfnVisit)(const QueueView &stView, uint32_t ulTotal, void *pArg), void *pArg)
{
    if (LoadAnchor() == nullptr) return 0;
    SharedGate stGate;  // no deletion meanwhile
    QueueState *pstAnchor = LoadAnchor();
    if (pstAnchor == nullptr) return 0;
    const LockGuard stLock(g_stQueueListMutex);  // no creation meanwhile
    uint32_t ulTotal = 0;
    QueueState *pstOldest = pstAnchor;
    for (QueueState *pstState = NextOf(pstAnchor); pstState != nullptr; pstState = NextOf(pstState)) {
        ++ulTotal;
        pstOldest = pstState;
    }
    // Oldest first, which is ID order.
    for (QueueState *pstState = pstOldest; pstState != pstAnchor; pstState = pstState->pstPrev) {
        const QueueRecord *pstRec = &pstState->stRecord;
        QueueView stView{};
        stView.ulQueueId = pstRec->ulQueueId;
        (void)BoundedCopy(stView.acName, kNameLen, pstRec->acName, kNameLen);  // refused: the name stays empty
        stView.ulMsgNum = MsgNum(pstRec);
        stView.ulMaxMsgNum = MaxMsgNum(pstRec);
        stView.ulReaders = LoadRelaxed(&pstState->ulMsgWaiters);
        stView.ulWriters = LoadRelaxed(&pstState->ulRoomWaiters);
        pfnVisit(stView, ulTotal, pArg);
    }
    return ulTotal;
}

}  // namespace dz

extern "C" {

#if defined(DOZUDOVUR_QUEUE_TEST_HOOKS)
// Only in a test program that compiles this file into itself (the queue
// fuzzer), never in the library: sets the last ID handed out, so that every
// fuzz input starts from the same ID (and can start near the end of the
// range). Refused (1) while any queue exists, since its ID must stay unique.
uint32_t dz_queue_test_set_last_id(uint32_t ulLastId)
{
    if (!MakeRegistryGate()) return 1;
    ExclusiveGate stGate;
    if (g_pstQueueList != nullptr && g_pstQueueList->stRecord.pNext != nullptr) return 1;
    __atomic_store_n(&g_ulLastQueueId, ulLastId, __ATOMIC_RELAXED);
    return 0;
}
#endif

}  // extern "C"

uint32_t dz::QueueIdsLeft()
{
    static_assert(kLastQueueId == kQueueIdCount, "IDs 1 to kLastQueueId");
    return kLastQueueId - __atomic_load_n(&g_ulLastQueueId, __ATOMIC_RELAXED);
}
