// Named message queues: the registry of queues found by
// ID, creation, deletion and the message count, and byte messages written
// into and read out of a queue, waiting without limit or up to a time-out.
//
// Five rules make them safe under concurrency; the code that keeps one
// names it by its number:
//  1. Records stay alive while in use. The library's own operations take a
//     reference in their look-up (Acquire) and drop it when they return
//     (Release), or, as a write that finds room does, finish under the
//     registry gate, which a deletion waits for; deletion unlinks the record, marks it deleted, frees its
//     waiting messages and wakes its blocked threads, and the last reference
//     frees the record, its mutex and its semaphores. A thread woken by, or
//     entering after, the deletion returns its operation's "no queue has this
//     ID" code.
//  2. The registry's creation and teardown are serialised with every other
//     registry access by a process-static reader-writer gate (the registry
//     gate below):
//     look-ups and creations hold it shared for a moment, the creation of the
//     registry and every deletion (which may tear it down) hold it exclusive.
//  3. A write with time-out 0 to a queue of capacity 0 fails at once with
//     KOR_ERR_QUE_WRITE_TIMEOUT.
//  4. Shared state read outside the queue mutex (the anchor, ulMsgNum, the
//     record's limits, the deleted mark, the index slots) is read with
//     atomic loads and written with atomic stores.
//  5. No lost room wake-ups. Posting a room token only when a read takes a
//     message out of a *full* queue loses wake-ups once two writers wait:
//     the first read from the full queue wakes one of them, the next reads
//     find the queue no longer full and post nothing, and the other writers
//     sleep on while the queue drains, for ever if no write fills it again
//     (four writers and four readers with fixed counts hang this way). So
//     writers that found the queue full are counted (ulRoomWaiters, under
//     the queue mutex), the tokens in stRoomSem are counted beside it
//     (lRoomTokens), and a read also posts a room token when more writers
//     wait than tokens are there to wake them. A read from a full queue
//     always posts one, and with no writer waiting a read from a queue
//     with room posts none.
// Beside the chain, an index by ID (g_apstQueueIndex, one slot per possible
// ID) makes a look-up cost the same with 10,000 queues as with one.
#include "dozudovur_internal.h"
#include "health_internal.h"

#include <atomic>

namespace {

/* ---------------------------------------------------------------------
 * Registry statics: the chain, the gate and the index by ID
 * --------------------------------------------------------------------- */

constexpr uint32_t kLastId = 0xFFFEU;      // highest queue ID
constexpr uint32_t kIndexSlots = 0x10000U; // IDs 0 to 0xFFFF; 0 and 0xFFFF stay empty
constexpr uint32_t kNameLen = DOZUDOVUR_QUEUE_NAME_LEN;

// The anchor of the registry, or null while no registry exists. Written
// only under the exclusive gate; read atomically anywhere.
QueueRecord *g_pstQueueList = nullptr;
// Guards the chain and g_ulLastQueueId (with the gate held, see below).
dz::Mutex g_stQueueListMutex;
// The last queue ID handed out; never reset.
uint32_t g_ulLastQueueId = 0;

// Rule 2: the gate. Its objects are made at load (or by the first
// making of the registry) and never destroyed, so it is valid before the
// first registry and after the last teardown. Shared: a look-up (index read
// plus reference), a creation (list mutex, record, insertion). Exclusive:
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

ReaderShard g_astRegistryReaders[kReaderShards];
std::atomic<uint32_t> g_ulRegistryWriter{0};  // 1 while an exclusive holder is in or on its way
std::atomic<uint32_t> g_ulNextReaderShard{0};
dz::PermanentMutex g_stRegistryWriterLock;  // exclusive holders take turns
dz::PermanentSem g_stRegistryReaderLeft;    // a reader left while the exclusive side was announced
thread_local uint32_t t_ulReaderShard = 0;  // this thread's word, plus 1; 0 before its first look-up

bool MakeRegistryGate() { return g_stRegistryWriterLock.Make() && g_stRegistryReaderLeft.Make(); }

__attribute__((constructor)) void MakeRegistryGateAtLoad() { (void)MakeRegistryGate(); }

ReaderShard &ThisThreadsReaderShard()
{
    if (t_ulReaderShard == 0) {
        t_ulReaderShard = (g_ulNextReaderShard.fetch_add(1, std::memory_order_relaxed) & (kReaderShards - 1U)) + 1U;
    }
    return g_astRegistryReaders[t_ulReaderShard - 1U];
}

// The reader's count and the writer's flag are each stored, then the other
// one loaded: sequentially consistent, so that of a racing reader and
// writer at least one sees the other (a reader that enters, and one that
// leaves: a leaver the writer may not have seen go posts its wake-up).
void LeaveShared(ReaderShard &stShard)
{
    stShard.ulReaders.fetch_sub(1, std::memory_order_seq_cst);
    if (g_ulRegistryWriter.load(std::memory_order_seq_cst) != 0) g_stRegistryReaderLeft.Post();
}

// An exclusive side is announced only by a holder of its lock, which was
// made with the registry (or at load), so the lock exists where a reader
// waits on it.
void EnterShared(ReaderShard &stShard)
{
    for (;;) {
        stShard.ulReaders.fetch_add(1, std::memory_order_seq_cst);
        if (g_ulRegistryWriter.load(std::memory_order_seq_cst) == 0) return;
        LeaveShared(stShard);
        const dz::PermanentGuard wait(g_stRegistryWriterLock);  // until the exclusive holder has left
    }
}

void LeaveExclusive() DZ_RELEASE(g_stRegistryWriterLock)
{
    g_ulRegistryWriter.store(0, std::memory_order_release);
    g_stRegistryWriterLock.Unlock();
}

void UndoExclusive(void *) DZ_NO_THREAD_SAFETY_ANALYSIS { LeaveExclusive(); }

bool ReadersGone()
{
    for (const ReaderShard &s : g_astRegistryReaders) {
        if (s.ulReaders.load(std::memory_order_seq_cst) != 0) return false;
    }
    return true;
}

// Caller: MakeRegistryGate has returned true.
void EnterExclusive() DZ_ACQUIRE(g_stRegistryWriterLock)
{
    g_stRegistryWriterLock.Lock();
    g_ulRegistryWriter.store(1, std::memory_order_seq_cst);
    const dz::CancelCleanup stUndo(UndoExclusive, nullptr);
    g_stRegistryReaderLeft.TakeLeftovers();
    g_stRegistryReaderLeft.WaitUntil(ReadersGone);  // shared holders are brief
}

// The index by ID: slot n holds the record of queue n while it is in the
// registry, else null. Stored under the gate (a creation's store under the
// shared gate and the list mutex, a deletion's clearing under the exclusive
// gate), loaded atomically under the shared gate. IDs are never reused, so
// each slot is filled at most once for the library's life. Static storage:
// 8 bytes per possible ID, of which the pages never touched cost nothing.
QueueRecord *g_apstQueueIndex[kIndexSlots];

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
    ExclusiveGate() DZ_ACQUIRE(g_stRegistryWriterLock) { EnterExclusive(); }
    ~ExclusiveGate() DZ_RELEASE() { LeaveExclusive(); }
    ExclusiveGate(const ExclusiveGate &) = delete;
    ExclusiveGate &operator=(const ExclusiveGate &) = delete;
};

inline QueueRecord *LoadAnchor() { return dz::LoadPtrAcquire(&g_pstQueueList); }

/* ---------------------------------------------------------------------
 * Atomic field access (mended: 4)
 * --------------------------------------------------------------------- */

inline uint32_t MsgNum(const QueueRecord *q) { return dz::LoadRelaxed(&q->ulMsgNum); }
inline void SetMsgNum(QueueRecord *q, uint32_t v) { dz::StoreRelaxed(&q->ulMsgNum, v); }
inline uint32_t MaxMsgNum(const QueueRecord *q) { return dz::LoadRelaxed(&q->ulMaxMsgNum); }
inline uint32_t MaxMsgLen(const QueueRecord *q) { return dz::LoadRelaxed(&q->ulMaxMsgLen); }
inline bool IsDeleted(const QueueRecord *q) { return dz::LoadAcquire(&q->ulDeleted) != 0; }
inline void AddRoomWaiter(QueueRecord *q) { __atomic_add_fetch(&q->ulRoomWaiters, 1U, __ATOMIC_RELAXED); }
inline void DropRoomWaiter(QueueRecord *q) { __atomic_sub_fetch(&q->ulRoomWaiters, 1U, __ATOMIC_RELAXED); }

// Room tokens go through these two, which keep lRoomTokens, the library's
// count of the tokens in stRoomSem, beside the semaphore (mended: 5).
inline void PostRoom(QueueRecord *q)
{
    __atomic_add_fetch(&q->lRoomTokens, 1, __ATOMIC_RELAXED);
    DZ_BUGCHECK(RAXO_SemPost(&q->stRoomSem));
}
inline void TookRoom(QueueRecord *q) { __atomic_sub_fetch(&q->lRoomTokens, 1, __ATOMIC_RELAXED); }

// True when some writer waiting for room has no token in stRoomSem to wake
// it: more waiters than tokens. A read then posts one, so that no waiter
// sleeps on while the queue has room, and no more tokens are left behind
// than waiters need.
inline bool WriterLacksToken(const QueueRecord *q)
{
    const int32_t tokens = __atomic_load_n(&q->lRoomTokens, __ATOMIC_RELAXED);
    const uint32_t waiters = dz::LoadRelaxed(&q->ulRoomWaiters);
    return static_cast<int64_t>(waiters) > (tokens > 0 ? tokens : 0);
}

/* ---------------------------------------------------------------------
 * Message nodes
 *
 * A message is one tracked block: its node, and its copy right behind it
 * (the copy's address is aligned as a node is). Only a length whose sum
 * with the node does not fit in the allocator's 32-bit size gets a copy
 * block of its own. Either way the node's pMsgData is where the bytes are.
 * --------------------------------------------------------------------- */

inline uint8_t *TrailingBytes(QueueNode *node) { return reinterpret_cast<uint8_t *>(node + 1); }

void FreeNode(QueueNode *node)
{
    if (node->pMsgData != TrailingBytes(node)) DZ_FREE(node->pMsgData);
    DZ_FREE(node);
}

// A message not yet linked: a node holding a copy of ulMsgLen bytes from
// pData, or null when the allocator has no memory (nothing is then held).
// Needs no lock.
QueueNode *MakeMessage(const void *pData, uint32_t ulMsgLen)
{
    constexpr uint32_t kNode = static_cast<uint32_t>(sizeof(QueueNode));
    const bool together = ulMsgLen <= UINT32_MAX - kNode;
    auto *node = static_cast<QueueNode *>(DZ_ALLOC(together ? kNode + ulMsgLen : kNode));
    if (node == nullptr) return nullptr;
    // The node is zero-filled (the copy behind it is not: every byte of it
    // is written); a fill that a layer refused counts as an allocation
    // failure.
    if (!dz::BoundedZero(node, kNode)) {
        DZ_FREE(node);
        return nullptr;
    }
    node->ulMsgLen = ulMsgLen;
    node->pMsgData = together ? TrailingBytes(node) : static_cast<uint8_t *>(DZ_ALLOC(ulMsgLen));
    if (node->pMsgData == nullptr) {
        DZ_FREE(node);
        return nullptr;
    }
    // A copy that a layer refused counts as an allocation failure too.
    if (!dz::BoundedCopy(node->pMsgData, ulMsgLen, pData, ulMsgLen)) {
        FreeNode(node);
        return nullptr;
    }
    return node;
}

// Appends a message, posts its token, then counts it. The caller holds
// the queue mutex and has seen room.
void LinkMessage(QueueRecord *q, QueueNode *node)
{
    if (q->pstHead == nullptr && q->pstTail == nullptr) {
        q->pstHead = node;
        q->pstTail = node;
    } else {
        q->pstTail->pNext = node;
        q->pstTail = node;
    }
    DZ_BUGCHECK(RAXO_SemPost(&q->stMsgSem));
    SetMsgNum(q, MsgNum(q) + 1U);
}

// Takes the oldest message out of the chain and the count, posting a room
// token where one is due (mended: 5). The caller holds the queue mutex and
// has seen a message; the node is then the caller's.
QueueNode *UnlinkOldest(QueueRecord *q)
{
    QueueNode *node = q->pstHead;
    q->pstHead = node->pNext;
    const uint32_t num = MsgNum(q);
    const bool room = num == MaxMsgNum(q) || WriterLacksToken(q);  // from a full queue, or for a waiting writer
    SetMsgNum(q, num - 1U);
    if (room) PostRoom(q);
    if (node == q->pstTail) q->pstTail = nullptr;
    return node;
}

// Copies min(its length, ulBufLen) bytes of a message taken out into pBuf,
// frees it, and returns the count. Needs no lock.
uint32_t CopyOutAndFree(QueueNode *node, void *pBuf, uint32_t ulBufLen)
{
    const uint32_t n = node->ulMsgLen < ulBufLen ? node->ulMsgLen : ulBufLen;
    // Both sizes are right and the ranges apart (the copy is the queue's own
    // block), so no layer refuses this copy; there is nothing to undo anyway.
    (void)dz::BoundedCopy(pBuf, ulBufLen, node->pMsgData, n);
    FreeNode(node);
    return n;
}

/* ---------------------------------------------------------------------
 * Record lifetime (mended: 1)
 * --------------------------------------------------------------------- */

// Frees the waiting messages of a queue, oldest first, each by its copy
// block and then its node, and empties the queue. The caller holds the
// queue mutex, or is the only one left who can reach the record.
void FreeMessages(QueueRecord *q)
{
    QueueNode *node = q->pstHead;
    while (node != nullptr) {
        QueueNode *next = node->pNext;
        FreeNode(node);
        node = next;
    }
    q->pstHead = nullptr;
    q->pstTail = nullptr;
    SetMsgNum(q, 0);
}

// Releases everything of a record whose last reference has gone: its
// messages (none are left after a deletion), semaphores, mutex and memory.
void FreeRecord(QueueRecord *q)
{
    FreeMessages(q);
    DZ_BUGCHECK(RAXO_SemDestroy(&q->stMsgSem));
    DZ_BUGCHECK(RAXO_SemDestroy(&q->stRoomSem));
    DZ_BUGCHECK(RAXO_MutexDestroy(&q->stQueueMutex));
    DZ_FREE(q);
}

// Drops one reference; the last one frees the record. A record is in the
// registry with one reference of its own (taken at creation, dropped by its
// deletion), so it is freed only once it has left the registry.
void Release(QueueRecord *q)
{
    if (__atomic_sub_fetch(&q->ulRefCount, 1U, __ATOMIC_ACQ_REL) == 0) FreeRecord(q);
}

// What a read or write gives back when its thread is ended (a deleted self
// task) inside one of its waits: the reference of its look-up, a reader's
// count among the waiting readers, and the count of a writer waiting for
// room.
void UndoReference(void *q) { Release(static_cast<QueueRecord *>(q)); }
void UndoReader(void *pArg)
{
    QueueRecord *q = static_cast<QueueRecord *>(pArg);
    __atomic_sub_fetch(&q->ulMsgWaiters, 1U, __ATOMIC_RELAXED);
    Release(q);
}
void UndoRoomWaiter(void *q) { DropRoomWaiter(static_cast<QueueRecord *>(q)); }

// The library's own look-up: the queue's record with one more reference,
// or null. Under the shared gate the slot cannot be cleared, so a record
// read from it still holds its registry reference while this one is taken.
QueueRecord *Acquire(uint32_t ulQueueId)
{
    if (LoadAnchor() == nullptr) return nullptr;  // no registry: no mutex taken
    if (ulQueueId == 0 || ulQueueId > kLastId) return nullptr;
    SharedGate gate;
    if (LoadAnchor() == nullptr) return nullptr;
    QueueRecord *q = dz::LoadPtrAcquire(&g_apstQueueIndex[ulQueueId]);
    if (q != nullptr) __atomic_add_fetch(&q->ulRefCount, 1U, __ATOMIC_RELAXED);
    return q;
}

// Unlinks a record of the chain whose predecessor is known; clears its
// index slot. Caller: the exclusive gate and the list mutex.
void UnlinkLocked(QueueRecord *prev, QueueRecord *q) DZ_REQUIRES(g_stQueueListMutex)
{
    prev->pNext = q->pNext;
    if (q->pNext != nullptr) q->pNext->pstPrev = prev;
    q->pNext = nullptr;
    q->pstPrev = nullptr;
    dz::StorePtrRelease(&g_apstQueueIndex[q->ulQueueId], static_cast<QueueRecord *>(nullptr));
}

// The end of every deletion, after the list mutex is released: with no
// queue left, frees the anchor and destroys the list mutex (whether or not
// the deletion found its record). Caller: the exclusive gate, so no
// creation takes the list mutex meanwhile. Returns true when it tore the
// registry down.
bool TearDownIfEmpty()
{
    QueueRecord *anchor = g_pstQueueList;
    const bool empty = anchor->pNext == nullptr;
    if (empty) {
        dz::StorePtrRelease(&g_pstQueueList, static_cast<QueueRecord *>(nullptr));
        DZ_FREE(anchor);
        DZ_BUGCHECK(RAXO_MutexDestroy(g_stQueueListMutex.Raw()));
    }
    return empty;
}

// The second half of a deletion, after the record left the registry: marks
// it deleted and frees its waiting messages under its own mutex, then wakes
// its blocked threads with one token on each semaphore. Every thread that
// takes a token and finds the mark posts the token on before it returns, so
// all waiters wake, however many there are. Then drops the registry's
// reference (the record lives on while other threads still hold theirs).
void Retire(QueueRecord *q)
{
    {
        const dz::LockGuard lock(dz::Mutex::Of(q->stQueueMutex));
        dz::StoreRelease(&q->ulDeleted, 1U);
        FreeMessages(q);
    }
    DZ_BUGCHECK(RAXO_SemPost(&q->stMsgSem));
    PostRoom(q);
    Release(q);
}

// Under the exclusive gate: makes the anchor and the list mutex unless they
// exist. The anchor is published
// once the mutex is ready.
uint32_t InitQueListExclusive()
{
    if (g_pstQueueList != nullptr) return 0;
    auto *anchor = DZ_ALLOC_ZEROED(QueueRecord, 1);
    if (anchor == nullptr) return KOR_ERR_QUE_NOMEM;
    if (!g_stQueueListMutex.Init()) {
        DZ_FREE(anchor);
        return KOR_ERR_QUE_SYNC;
    }
    dz::StorePtrRelease(&g_pstQueueList, anchor);
    return 0;
}

// The synchronisation objects of a record, counted in the order they are
// made, so that a record that fails half made is given back by one path.
enum MadeUpTo : uint32_t { kMadeNothing, kMadeMutex, kMadeMsgSem, kMadeRoomSem };

// A new record with its name, limits and synchronisation objects; on a
// failure *ppq and *pulMade say what was made of it (null when nothing
// was), for UnmakeRecord. Caller: the list mutex.
uint32_t MakeRecord(const char *pcName, uint32_t ulMaxMsgNum, uint32_t ulQueueMode, uint32_t ulMaxMsgLen,
                    QueueRecord **ppq, uint32_t *pulMade)
{
    auto *q = DZ_ALLOC_ZEROED(QueueRecord, 1);
    *ppq = q;
    uint32_t result = 0;
    if (q == nullptr || !dz::BoundedCopy(q->acName, kNameLen, pcName, KOR_StrNLen(pcName, kNameLen))) {
        result = KOR_ERR_QUE_NOMEM;
    }
    uint32_t made = kMadeNothing;
    if (result == 0 && RAXO_MutexInit(&q->stQueueMutex, nullptr) == 0) made = kMadeMutex;
    if (made == kMadeMutex && RAXO_SemInit(&q->stMsgSem, 0, 0) == 0) made = kMadeMsgSem;
    if (made == kMadeMsgSem && RAXO_SemInit(&q->stRoomSem, 0, 0) == 0) made = kMadeRoomSem;
    if (result == 0 && made != kMadeRoomSem) result = KOR_ERR_QUE_SYNC;
    if (q != nullptr) {
        q->ulMaxMsgLen = ulMaxMsgLen;
        q->ulMaxMsgNum = ulMaxMsgNum;
        q->ulQueueMode = ulQueueMode;
    }
    *pulMade = made;
    return result;
}

// Gives back a record that never reached the registry: the objects that
// MakeRecord made of it, and its memory.
void UnmakeRecord(QueueRecord *q, uint32_t made)
{
    if (made >= kMadeRoomSem) DZ_BUGCHECK(RAXO_SemDestroy(&q->stRoomSem));
    if (made >= kMadeMsgSem) DZ_BUGCHECK(RAXO_SemDestroy(&q->stMsgSem));
    if (made >= kMadeMutex) DZ_BUGCHECK(RAXO_MutexDestroy(&q->stQueueMutex));
    DZ_FREE(q);
}

// Puts a made record into the registry as queue id, newest first, with the
// registry's own reference. Caller: the shared gate and the list mutex.
void LinkNewest(QueueRecord *q, uint32_t id) DZ_REQUIRES(g_stQueueListMutex)
{
    q->ulQueueId = id;
    q->ulRefCount = 1;  // the registry's own reference
    QueueRecord *anchor = g_pstQueueList;
    q->pNext = anchor->pNext;
    q->pstPrev = anchor;
    if (anchor->pNext != nullptr) anchor->pNext->pstPrev = q;
    anchor->pNext = q;
    dz::StorePtrRelease(&g_apstQueueIndex[id], q);
}

// Elapsed-time test at the end of a timed pass: false when the run time
// went back (or wrapped) or the time left is used up; else lowers *left.
inline bool TimeLeft(uint32_t t0, uint32_t *left)
{
    uint32_t t1 = RAXO_GetSysRunTime();
    if (t1 < t0) return false;
    uint32_t elapsed = t1 - t0;
    if (*left <= elapsed) return false;
    *left -= elapsed;
    return true;
}

// One pass of a writer that has taken a room token: under the queue mutex,
// writes when there is room; else hands the token on (and, when the queue
// is only full, sleeps 1 ms before the caller's next wait). True when the
// write ended, with its result in *pulResult.
bool WriteAfterRoomToken(QueueRecord *pstQueue, const void *pData, uint32_t ulMsgLen,
                         uint32_t *pulResult)
{
    bool deleted = false;
    bool wrote = false;
    {
        const dz::LockGuard lock(dz::Mutex::Of(pstQueue->stQueueMutex));
        deleted = IsDeleted(pstQueue);
        wrote = !deleted && MsgNum(pstQueue) < MaxMsgNum(pstQueue);
        if (wrote) *pulResult = TALVO_ADAPT_WriteMsg(pstQueue, pData, ulMsgLen);
    }
    if (deleted) *pulResult = KOR_ERR_QUE_WRITE_NOTFOUND;
    if (!wrote) PostRoom(pstQueue);  // pass the wake-up on to the next waiter
    if (!wrote && !deleted) (void)RAXO_SleepMs(1);
    return wrote || deleted;
}

// TALVO_ADAPT_AddBlockMsg after its argument checks: waits for
// room on stRoomSem, then writes. The caller counts itself in
// ulRoomWaiters around it.
uint32_t BlockForRoom(QueueRecord *pstQueue, const void *pData, uint32_t ulMsgLen, uint32_t ulTimeout)
{
    RAXO_SEM_T *room = &pstQueue->stRoomSem;
    uint32_t r = 0;
    if (ulTimeout == 0) {
        // Rule 3: a queue of capacity 0 never has room.
        if (MaxMsgNum(pstQueue) == 0) return KOR_ERR_QUE_WRITE_TIMEOUT;
        for (;;) {
            DZ_BUGCHECK(RAXO_SemWait(room));
            TookRoom(pstQueue);
            if (WriteAfterRoomToken(pstQueue, pData, ulMsgLen, &r)) return r;
        }
    }
    uint32_t left = ulTimeout;
    for (;;) {
        uint32_t t0 = RAXO_GetSysRunTime();
        if (TALVO_ADAPT_WaiteTimeOut(room, left) != 0) return KOR_ERR_QUE_WRITE_TIMEOUT;
        TookRoom(pstQueue);
        if (WriteAfterRoomToken(pstQueue, pData, ulMsgLen, &r)) return r;
        if (!TimeLeft(t0, &left)) return KOR_ERR_QUE_WRITE_TIMEOUT;
    }
}

// BlockForRoom for a writer its caller has counted in ulRoomWaiters: the
// count is dropped when it returns, or when its thread is ended in a wait.
uint32_t BlockForRoomCounted(QueueRecord *pstQueue, const void *pData, uint32_t ulMsgLen, uint32_t ulTimeout)
{
    uint32_t r = 0;
    {
        const dz::CancelCleanup stUndo(UndoRoomWaiter, pstQueue);
        r = BlockForRoom(pstQueue, pData, ulMsgLen, ulTimeout);
    }
    DropRoomWaiter(pstQueue);
    return r;
}

// One pass of a reader that has taken a message token: under the queue
// mutex, reads when a message waits; else hands the token on (and, when the
// queue is only empty, sleeps 1 ms). True when the read ended, with its
// result in *pulResult.
bool ReadAfterMsgToken(QueueRecord *pstQueue, void *pBuf, uint32_t ulBufLen, RAXO_SEM_T *pSem,
                       uint32_t *pulResult)
{
    bool deleted = false;
    QueueNode *node = nullptr;
    {
        const dz::LockGuard lock(dz::Mutex::Of(pstQueue->stQueueMutex));
        deleted = IsDeleted(pstQueue);
        if (!deleted && MsgNum(pstQueue) != 0) node = UnlinkOldest(pstQueue);
    }
    // Copied out and freed after the unlock: the mutex guards the chain and
    // the counts, not a message that has left them.
    if (node != nullptr) *pulResult = CopyOutAndFree(node, pBuf, ulBufLen);
    if (deleted) *pulResult = KOR_ERR_QUE_READ_NOTFOUND;
    if (node == nullptr) (void)RAXO_SemPost(pSem);  // pass the wake-up on to the next waiter
    if (node == nullptr && !deleted) (void)RAXO_SleepMs(1);
    return node != nullptr || deleted;
}

// A write up to the point where it would wait: true when it ended, with
// its result in *pulResult; false when the queue was full, and the writer
// is now counted in ulRoomWaiters (before the mutex was released, so that
// every read from then on sees it; mended: 5) and must wait for room.
//
// When the queue seems to have room, the message is made before the lock,
// so that the mutex is held only to link it. Whatever the lock then finds
// decides: no room, and the write waits (and makes its message
// after the wait); room, and it links this one, or fails with 0x2005000B
// when it could not be made.
bool WriteOrJoinRoomWaiters(QueueRecord *pstQueue, const void *pData, uint32_t ulMsgLen, uint32_t *pulResult)
{
    const bool made = MsgNum(pstQueue) < MaxMsgNum(pstQueue);
    QueueNode *node = made ? MakeMessage(pData, ulMsgLen) : nullptr;
    bool ended = true;
    {
        const dz::LockGuard lock(dz::Mutex::Of(pstQueue->stQueueMutex));
        if (IsDeleted(pstQueue)) {
            *pulResult = KOR_ERR_QUE_WRITE_NOTFOUND;
        } else if (MsgNum(pstQueue) == MaxMsgNum(pstQueue)) {
            AddRoomWaiter(pstQueue);
            *pulResult = KOR_ERR_QUE_WRITE_NOTFOUND;
            ended = false;
        } else if (!made) {
            *pulResult = TALVO_ADAPT_WriteMsg(pstQueue, pData, ulMsgLen);
        } else if (node == nullptr) {
            *pulResult = KOR_ERR_QUE_NOMEM;
        } else {
            LinkMessage(pstQueue, node);
            node = nullptr;  // the queue's now
            *pulResult = 0;
        }
    }
    if (node != nullptr) FreeNode(node);
    return ended;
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
    ExclusiveGate gate;
    return InitQueListExclusive();
}

uint32_t TALVO_ADAPT_PrdcQueueID(void)
{
    // Atomic, so that a caller outside the library (which cannot hold the
    // list mutex) never gets an ID twice either; the library's own caller
    // holds the list mutex.
    uint32_t last = __atomic_load_n(&g_ulLastQueueId, __ATOMIC_RELAXED);
    do {
        if (last >= kLastId) return 0;
    } while (!__atomic_compare_exchange_n(&g_ulLastQueueId, &last, last + 1U, true,
                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    return last + 1U;
}

QueueRecord *TALVO_ADAPT_OpenQueSameID(uint32_t ulQueueId)
{
    // The exported look-up takes no reference: the record may be freed by a
    // deletion as soon as this returns.
    if (LoadAnchor() == nullptr) return nullptr;
    if (ulQueueId == 0 || ulQueueId > kLastId) return nullptr;
    SharedGate gate;
    if (LoadAnchor() == nullptr) return nullptr;
    return dz::LoadPtrAcquire(&g_apstQueueIndex[ulQueueId]);
}

uint32_t TALVO_ADAPT_DelQueue(QueueRecord *pstQueue)
{
    if (LoadAnchor() == nullptr) return KOR_ERR_QUE_DELQ_NOTFOUND;
    bool found = false;
    {
        ExclusiveGate gate;
        QueueRecord *anchor = g_pstQueueList;
        if (anchor == nullptr) return KOR_ERR_QUE_DELQ_NOTFOUND;
        if (pstQueue == nullptr) return KOR_ERR_FAIL;
        {
            const dz::LockGuard lock(g_stQueueListMutex);
            // Addresses only are compared, so a pointer that is in no chain
            // (stale, or never a record) is never followed.
            QueueRecord *prev = anchor;
            while (prev->pNext != nullptr && prev->pNext != pstQueue) prev = prev->pNext;
            found = prev->pNext == pstQueue;
            if (found) UnlinkLocked(prev, pstQueue);
        }
        if (TearDownIfEmpty() && !found) return 0;
    }
    if (!found) return KOR_ERR_QUE_DELQ_NOTFOUND;
    Retire(pstQueue);
    return 0;
}

uint32_t KOR_QueueCreate(const char *pcName, uint32_t ulMaxMsgNum, uint32_t *pulQueueId,
                         uint32_t ulQueueMode, uint32_t ulMaxMsgLen)
{
    if (ulQueueMode != 0 && ulQueueMode != 1) return KOR_ERR_QUE_MODE;
    if (ulMaxMsgLen == 0) return KOR_ERR_QUE_MAXLEN;
    if (pcName == nullptr) return KOR_ERR_QUE_NAME;
    if (pulQueueId == nullptr) return KOR_ERR_QUE_ID_PTR;

    // Make the registry if absent, then hold the shared gate for the rest.
    // A teardown between the two (another thread deleting the last queue)
    // sends us round again.
    for (;;) {
        uint32_t r = TALVO_ADAPT_InitQueList();
        if (r != 0) return r;
        EnterShared(ThisThreadsReaderShard());
        if (LoadAnchor() != nullptr) break;
        LeaveShared(ThisThreadsReaderShard());
    }

    uint32_t result = 0;
    {
        const dz::LockGuard lock(g_stQueueListMutex);
        QueueRecord *q = nullptr;
        uint32_t made = kMadeNothing;
        result = MakeRecord(pcName, ulMaxMsgNum, ulQueueMode, ulMaxMsgLen, &q, &made);
        const uint32_t id = result == 0 ? TALVO_ADAPT_PrdcQueueID() : 0;
        if (result == 0 && id == 0) result = KOR_ERR_QUE_ID_PTR;
        if (result == 0) {
            LinkNewest(q, id);
            *pulQueueId = id;
        } else if (q != nullptr) {
            UnmakeRecord(q, made);
        }
    }
    LeaveShared(ThisThreadsReaderShard());
    return result;
}

uint32_t KOR_QueueDelete(uint32_t ulQueueId)
{
    QueueRecord *q = Acquire(ulQueueId);
    if (q == nullptr) return KOR_ERR_QUE_DEL_NOTFOUND;
    bool mine = false;
    {
        // Ended in the exclusive side's wait, the task gives back the
        // reference of its look-up too (after the gate: newest first).
        const dz::CancelCleanup stUndo(UndoReference, q);
        ExclusiveGate gate;
        // Another deletion of the same queue may have come first; then the
        // slot is empty (and stays so: IDs are never reused).
        if (g_pstQueueList != nullptr &&
            dz::LoadPtrAcquire(&g_apstQueueIndex[ulQueueId]) == q) {
            {
                const dz::LockGuard lock(g_stQueueListMutex);
                UnlinkLocked(q->pstPrev, q);  // the back link spares the walk
            }
            (void)TearDownIfEmpty();
            mine = true;
        }
    }
    if (mine) Retire(q);
    Release(q);
    return mine ? 0 : KOR_ERR_QUE_DEL_NOTFOUND;
}

uint32_t KOR_QueueGetMsgNum(uint32_t ulQueueId)
{
    QueueRecord *q = Acquire(ulQueueId);
    if (q == nullptr) return KOR_ERR_QUE_NUM_NOTFOUND;
    // A snapshot, read without the queue mutex (atomically). A queue being
    // deleted under our reference counts as gone.
    uint32_t n = IsDeleted(q) ? KOR_ERR_QUE_NUM_NOTFOUND : MsgNum(q);
    Release(q);
    return n;
}

/* =====================================================================
 * Write and read
 * ===================================================================== */

uint32_t KOR_QueueWrite(uint32_t ulQueueId, const void *pData, uint32_t ulMsgLen,
                        uint32_t ulTimeout)
{
    if (pData == nullptr) return KOR_ERR_QUE_WRITE_NULL;
    if (LoadAnchor() == nullptr || ulQueueId == 0 || ulQueueId > kLastId) return KOR_ERR_QUE_WRITE_NOTFOUND;
    // Up to the point where it would wait, a write holds the shared gate:
    // no deletion can free the record meanwhile, so the write needs no
    // reference of its own. A write that must wait takes one and leaves
    // the gate first.
    QueueRecord *q = nullptr;
    uint32_t r = 0;
    {
        SharedGate gate;
        if (LoadAnchor() == nullptr) return KOR_ERR_QUE_WRITE_NOTFOUND;
        q = dz::LoadPtrAcquire(&g_apstQueueIndex[ulQueueId]);
        if (q == nullptr) return KOR_ERR_QUE_WRITE_NOTFOUND;
        if (ulMsgLen > MaxMsgLen(q) || ulMsgLen == 0) return KOR_ERR_QUE_WRITE_LEN;
        if (WriteOrJoinRoomWaiters(q, pData, ulMsgLen, &r)) return r;
        __atomic_add_fetch(&q->ulRefCount, 1U, __ATOMIC_RELAXED);
    }
    {
        const dz::CancelCleanup stUndo(UndoReference, q);
        r = BlockForRoomCounted(q, pData, ulMsgLen, ulTimeout);
    }
    Release(q);
    return r;
}

uint32_t KOR_QueueRead(uint32_t ulQueueId, uint32_t ulTimeout, void *pBuf, uint32_t ulBufLen)
{
    if (ulBufLen == 0) return KOR_ERR_QUE_READ_LEN;
    if (pBuf == nullptr) return KOR_ERR_QUE_READ_NULL;
    QueueRecord *q = Acquire(ulQueueId);
    if (q == nullptr) return KOR_ERR_QUE_READ_NOTFOUND;
    __atomic_add_fetch(&q->ulMsgWaiters, 1U, __ATOMIC_RELAXED);  // for the health table only
    uint32_t r = 0;
    {
        const dz::CancelCleanup stUndo(UndoReader, q);
        r = TALVO_ADAPT_GetMsg(q, ulTimeout, pBuf, ulBufLen, &q->stMsgSem);
    }
    __atomic_sub_fetch(&q->ulMsgWaiters, 1U, __ATOMIC_RELAXED);
    Release(q);
    return r;
}

uint32_t TALVO_ADAPT_AddMsgToQueue(QueueRecord *pstQueue, const void *pData, uint32_t ulMsgLen,
                                   uint32_t ulTimeout)
{
    if (pstQueue == nullptr) return KOR_ERR_QUE_WRITE_NOTFOUND;
    if (pData == nullptr) return KOR_ERR_QUE_WRITE_NULL;
    if (ulMsgLen > MaxMsgLen(pstQueue) || ulMsgLen == 0) return KOR_ERR_QUE_WRITE_LEN;
    uint32_t r = 0;
    if (WriteOrJoinRoomWaiters(pstQueue, pData, ulMsgLen, &r)) return r;
    return BlockForRoomCounted(pstQueue, pData, ulMsgLen, ulTimeout);
}

uint32_t TALVO_ADAPT_AddBlockMsg(QueueRecord *pstQueue, const void *pData, uint32_t ulMsgLen,
                                 uint32_t ulTimeout)
{
    if (pstQueue == nullptr) return KOR_ERR_QUE_WRITE_NOTFOUND;
    if (pData == nullptr) return KOR_ERR_QUE_WRITE_NULL;
    if (ulMsgLen > MaxMsgLen(pstQueue) || ulMsgLen == 0) return KOR_ERR_QUE_WRITE_LEN;
    AddRoomWaiter(pstQueue);
    return BlockForRoomCounted(pstQueue, pData, ulMsgLen, ulTimeout);
}

uint32_t TALVO_ADAPT_WriteMsg(QueueRecord *pstQueue, const void *pData, uint32_t ulMsgLen)
{
    if (pstQueue == nullptr) return KOR_ERR_QUE_WRITE_NOTFOUND;
    if (pData == nullptr) return KOR_ERR_QUE_WRITE_NULL;
    if (ulMsgLen > MaxMsgLen(pstQueue) || ulMsgLen == 0) return KOR_ERR_QUE_WRITE_LEN;
    if (IsDeleted(pstQueue)) return KOR_ERR_QUE_WRITE_NOTFOUND;
    QueueNode *node = MakeMessage(pData, ulMsgLen);
    if (node == nullptr) return KOR_ERR_QUE_NOMEM;
    LinkMessage(pstQueue, node);
    return 0;
}

uint32_t TALVO_ADAPT_GetMsg(QueueRecord *pstQueue, uint32_t ulTimeout, void *pBuf,
                            uint32_t ulBufLen, RAXO_SEM_T *pSem)
{
    if (pstQueue == nullptr) return KOR_ERR_QUE_READ_NOTFOUND;
    if (ulBufLen == 0) return KOR_ERR_QUE_READ_LEN;
    if (pBuf == nullptr || pSem == nullptr) return KOR_ERR_QUE_READ_NULL;
    uint32_t r = 0;
    if (ulTimeout == 0) {
        for (;;) {
            (void)RAXO_SemWait(pSem);  // pSem may be a host's: not checked as the library's own
            if (ReadAfterMsgToken(pstQueue, pBuf, ulBufLen, pSem, &r)) return r;
        }
    }
    uint32_t left = ulTimeout;
    for (;;) {
        uint32_t t0 = RAXO_GetSysRunTime();
        if (TALVO_ADAPT_WaiteTimeOut(pSem, left) != 0) return KOR_ERR_QUE_READ_TIMEOUT;
        if (ReadAfterMsgToken(pstQueue, pBuf, ulBufLen, pSem, &r)) return r;
        if (!TimeLeft(t0, &left)) return KOR_ERR_QUE_READ_EXPIRED;
    }
}

uint32_t TALVO_ADAPT_ReadMsg(QueueRecord *pstQueue, void *pBuf, uint32_t ulBufLen)
{
    if (pstQueue == nullptr) return KOR_ERR_QUE_READ_NOTFOUND;
    if (ulBufLen == 0) return KOR_ERR_QUE_READ_LEN;
    if (pBuf == nullptr) return KOR_ERR_QUE_READ_NULL;
    if (pstQueue->pstHead == nullptr) return 0;  // nothing waits: nothing copied
    return CopyOutAndFree(UnlinkOldest(pstQueue), pBuf, ulBufLen);
}

uint32_t TALVO_ADAPT_WaiteTimeOut(RAXO_SEM_T *pSem, uint32_t ulTimeout)
{
    if (pSem == nullptr) return KOR_ERR_FAIL;
    RAXO_TIMEVAL_T now{};
    RAXO_TIMEZONE_T zone{};
    (void)RAXO_GetTimeOfDay(&now, &zone);
    now.tv_sec += static_cast<int64_t>(ulTimeout / 1000U);
    now.tv_usec += static_cast<int64_t>(ulTimeout % 1000U) * 1000;
    return static_cast<uint32_t>(RAXO_SemTimedWait(pSem, &now));
}

}  // extern "C"

/* ---------------------------------------------------------------------
 * The registry as the health table shows it
 * --------------------------------------------------------------------- */

namespace dz {

uint32_t VisitQueues(void (*pfnVisit)(const QueueView &stView, uint32_t ulTotal, void *pArg), void *pArg)
{
    if (LoadAnchor() == nullptr) return 0;
    SharedGate gate;  // no deletion meanwhile
    QueueRecord *anchor = LoadAnchor();
    if (anchor == nullptr) return 0;
    const LockGuard lock(g_stQueueListMutex);  // no creation meanwhile
    uint32_t ulTotal = 0;
    QueueRecord *oldest = anchor;
    for (QueueRecord *q = anchor->pNext; q != nullptr; q = q->pNext) {
        ++ulTotal;
        oldest = q;
    }
    // Oldest first, which is ID order.
    for (QueueRecord *q = oldest; q != anchor; q = q->pstPrev) {
        QueueView stView{};
        stView.ulQueueId = q->ulQueueId;
        (void)BoundedCopy(stView.acName, kNameLen, q->acName, kNameLen);  // refused: the name stays empty
        stView.ulMsgNum = MsgNum(q);
        stView.ulMaxMsgNum = MaxMsgNum(q);
        stView.ulReaders = LoadRelaxed(&q->ulMsgWaiters);
        stView.ulWriters = LoadRelaxed(&q->ulRoomWaiters);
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
    ExclusiveGate gate;
    if (g_pstQueueList != nullptr && g_pstQueueList->pNext != nullptr) return 1;
    __atomic_store_n(&g_ulLastQueueId, ulLastId, __ATOMIC_RELAXED);
    return 0;
}
#endif

}  // extern "C"

uint32_t dz::QueueIdsLeft()
{
    static_assert(kLastId == kQueueIdCount, "IDs 1 to kLastId");
    return kLastId - __atomic_load_n(&g_ulLastQueueId, __ATOMIC_RELAXED);
}
