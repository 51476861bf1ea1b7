/*
 * The message framework: the exported tables, start-up and shut-down, the
 * registration of PIDs and FID priorities, message blocks, sending, the FID
 * message loops and the self-task thread body.
 *
 * Choices worth knowing when reading this file:
 *  - KOR_AllocMsg refuses a length whose sum with the header does not fit in
 *    32 bits: the wrapped sum would hand out a block smaller than the body
 *    the caller then writes.
 *  - A table whose size does not fit in 32 bits fails start-up with 3 rather
 *    than being allocated short.
 *  - Start-up starts every pending self task of every FID, in all ten slots:
 *    a task registered with KOR_RegisterSelfTask has no other way to start,
 *    and the register functions fill the lowest empty slot, so a pending task
 *    may sit above ucTaskNum - 1.
 *  - g_stTimeval and the timer mutex are set up before the loop threads
 *    exist, so a message function can use timer groups from its first
 *    message.
 *  - A loop that ends frees the blocks still in its ring, undelivered: nobody
 *    else could, and shut-down must leave no block behind.
 *  - Registrations after shut-down (counts kept, tables gone) return their
 *    range codes instead of touching or rebuilding a released table.
 *  - The send gate below makes a send during or after shut-down (a periodic
 *    time-out nobody stopped, a self task, a host thread) safe.
 *  - A message function's send to its own FID's full ring is refused
 *    (KOR_ERR_MSG_OWN_RING_FULL) instead of waiting for a slot that only
 *    its own thread could give back (RefusedAsOwnRingFull).
 */
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "dozudovur_internal.h"
#include "dz_spin_pause.h"
#include "health_internal.h"
#include "systrace_internal.h"
#include "neb_ldap.h"

/* ------------------------------------------------------------------------
 * Exported globals
 * ------------------------------------------------------------------------ */

extern "C" {
PidInfo *g_staPidInfo = nullptr;
PidToFid *g_staPidToFid = nullptr;
uint32_t g_ulPidNum = 0;
uint32_t g_ulFidNum = 0;
FidQue *g_staQue = nullptr;
uint32_t *g_ulaPrio = nullptr;
FidSelfTask *g_staFidSelfTask = nullptr;
RAXO_TIMEVAL_T g_stTimeval = {0, 0};
uint32_t g_ulMsgLoopFalse = 0;
RAXO_PTHREAD_T *g_stathreadId = nullptr;
}

namespace {

/* The wake-up of the gates' owners (dz::GateWake), and the loops' leave to
 * finish: shut-down posts one per loop thread once no sender is inside the
 * send gate. Both made at load and never destroyed, so a leave of a closed
 * gate always has a semaphore to post, before the first start-up too. */
dz::PermanentSem s_stGateWake;
dz::PermanentSem s_stLoopsMayFinish;

constexpr uint32_t kRingSlots = DOZUDOVUR_RING_SLOTS;
constexpr uint32_t kLoopWaitMs = 1000;
constexpr uint32_t kFidInitPasses = 15;
constexpr uint32_t kFidInitPhases = 12;
constexpr uint32_t kPidInitPhases = 15;
constexpr uint32_t kMaxMsgPrio = 12;

/* The block g_staQue lies in (g_staQue is its first line boundary). */
void *s_pQueBlock = nullptr;

/* The header computes FidQue's tail from its fields' sizes; these hold
 * when the fields need no padding between them and the record is whole
 * lines. */
static_assert(offsetof(FidQue, aucReservedTail) == DOZUDOVUR_FIDQUE_FIELD_BYTES, "FidQue's fields are padded");
static_assert(sizeof(FidQue) % DOZUDOVUR_FIDQUE_LINE == 0, "FidQue is not a whole number of lines");
static_assert(sizeof(FidQue) - DOZUDOVUR_FIDQUE_FIELD_BYTES <= DOZUDOVUR_FIDQUE_LINE, "FidQue's tail is over a line");
// A send's first writes (lWriteIdx, stFreeSem) fall in the ring's first line.
static_assert(offsetof(FidQue, stFreeSem) + sizeof(RAXO_SEM_T) <= DOZUDOVUR_FIDQUE_LINE, "stFreeSem leaves line 0");

/* ------------------------------------------------------------------------
 * The send gate.
 *
 * Every KOR_SendMsg that gets past its null test enters the gate before it
 * reads a framework table and leaves it when it returns. The gate is a set
 * of 64-bit words, each on its own cache line; a thread takes one word, in
 * turn, at its first send and keeps it for all its sends, so up to 16
 * sending threads never share a line, whether they send to one PID or to
 * many. Each word holds the counts of senders inside, the closed bit and
 * the trace sink's phase (dz::PhasedGate; the sink below). Entering is a
 * load of the word (refused at once when closed) and one compare-exchange
 * that adds the sender to the phase the word shows, decided on the closed
 * bit it reads; leaving is one atomic subtract; a sender that has to wait
 * for a ring slot first moves its count out of the phase (one more atomic
 * add) and reads its word once more after the wait (a plain load on x86, a
 * load-acquire on Arm). The line stays in the sending thread's cache.
 *
 *  - The gate is closed at load. Start-up opens it once every ring is
 *    initialised and every loop thread runs (StartLoops), so a send made
 *    before (from an init function, or by a time-out of an earlier run) is
 *    refused like a send before start-up: block freed, 0x20040010.
 *  - Shut-down closes it before it clears the run flag, wakes the blocked
 *    senders (below) and blocks until no sender is inside (all words
 *    drained: every leave of the closed gate posts the owners' wake-up).
 *    Only then does it let the loops finish: a loop that ends releases its
 *    ring once shut-down has posted its leave to finish. A sender that
 *    wakes from the free-slot wait and finds the gate closed frees its block
 *    and returns 0x20040010 without touching the ring. So no sender ever
 *    waits on, or posts, a destroyed semaphore, and no sender reads a table
 *    that shut-down has released.
 *  - Shut-down itself holds the gate (counts as a sender) while it posts to
 *    each ring one message token and a slot token per sender inside: the
 *    message token wakes a loop idle in its 1000 ms wait at once, the slot
 *    tokens wake senders blocked on the ring. Its hold keeps every ring alive
 *    while it posts.
 * ------------------------------------------------------------------------ */

constexpr uint32_t kGateShards = 16;

dz::PhasedGate<kGateShards> s_stGate;
using GateEntry = dz::PhasedGate<kGateShards>::Entry;

/* What the send path keeps per thread, in one thread-local record (one
 * look-up of the thread's storage): its pick plus one (0 until its first
 * send), whether it is a self task (the threads the library ends), the sink
 * call it is making (a setter inside that call uncounts it), and the ring of
 * the FID whose loop this thread runs (null on every thread that is no FID
 * loop: self tasks, the timer thread, host threads). */
struct ThreadSendState {
    uint32_t ulPickPlusOne;
    bool bSelfTask;
    GateEntry *pstSinkCall;
    const FidQue *pstLoopRing;
    const FidQue *pstLastRing;  // the other FID's ring this thread stored in last
                                // (on a loop: during its last delivery)
};
thread_local ThreadSendState t_stSendState = {0, false, nullptr, nullptr, nullptr};

inline uint32_t PickOf(ThreadSendState &stMe)
{
    if (stMe.ulPickPlusOne == 0) stMe.ulPickPlusOne = (s_stGate.NextPick() & (kGateShards - 1U)) + 1U;
    return stMe.ulPickPlusOne - 1U;
}

inline uint32_t ThisThreadsPick() { return PickOf(t_stSendState); }

/* The thread's record, looked up once: the empty asm hides where the
 * pointer came from, so the compiler keeps it in a register (or on the
 * stack) instead of looking the thread's storage up again after every call
 * the send makes. */
inline ThreadSendState &MySendState()
{
    ThreadSendState *pstMe = &t_stSendState;
    __asm__("" : "+r"(pstMe));
    return *pstMe;
}

/* ------------------------------------------------------------------------
 * Helpers
 * ------------------------------------------------------------------------ */

template <typename T> void FreeTable(T **ppTable)
{
    if (*ppTable != nullptr) {
        DZ_FREE(*ppTable);
        *ppTable = nullptr;
    }
}

/* Releases whatever of a ring's semaphores and mutex is initialised. */
void ReleaseRingObjects(FidQue *pstQue)
{
    if (!dz::IsZeroObject(pstQue->stMsgSem)) DZ_BUGCHECK(RAXO_SemDestroy(&pstQue->stMsgSem));
    if (!dz::IsZeroObject(pstQue->stFreeSem)) DZ_BUGCHECK(RAXO_SemDestroy(&pstQue->stFreeSem));
    if (!dz::IsZeroObject(pstQue->stWriteMutex)) DZ_BUGCHECK(RAXO_MutexDestroy(&pstQue->stWriteMutex));
}

/* The way out of a loop thread: wait for shut-down's leave to finish (no
 * sender is inside the gate any more), free the blocks left in the ring,
 * release the ring's objects. Runs only once the run flag is 0, which
 * shut-down clears after it has closed the gate. Each loop takes one token,
 * and shut-down posts one per loop thread: a loop is no self task, so it is
 * never ended in this wait. */
void FinishLoop(FidQue *pstQue)
{
    s_stLoopsMayFinish.Wait();
    for (uint32_t i = 0; i < kRingSlots; ++i) {
        MsgBlock *pMsg = pstQue->apMsg[i];
        if (pMsg != nullptr) {
            pstQue->apMsg[i] = nullptr;
            (void)KOR_FreeMsg(pMsg->ulSenderPid, pMsg);
        }
    }
    ReleaseRingObjects(pstQue);
}

/* ------------------------------------------------------------------------
 * The ring.
 *
 * Senders need no lock. A sender that holds a free-slot token claims the
 * next slot by moving lWriteIdx on by one (compare-and-swap, mod 100), then
 * stores its block into that slot. Claims are totally ordered by lWriteIdx,
 * so each sender's blocks take slots in its own order and the loop, which
 * takes slot after slot, delivers them in that order. The token guarantees
 * the slot is empty: a sender's claim comes after at least as many tokens
 * were taken as claims were made, so the block 100 claims back has been
 * taken and its slot cleared before its token was posted (the token's wait
 * and the claims' acquire-release chain carry that clear to the claimer).
 * A claimed slot the loop finds still empty is a block on its way: the
 * loop waits for that slot (the claimer wakes it once it has stored).
 *
 * The loop drains what is there without a semaphore per block and sleeps
 * on stMsgSem only when the next slot is empty, announcing it in the
 * sleep flag first. Flag and slot form a pair that each side writes, then
 * reads the other's, with a full fence between its write and its read:
 * either the loop's look at the slot after raising the flag sees the
 * block, or the sender's look at the flag after storing sees it raised;
 * that sender takes the flag
 * down and posts once. So a block never waits for the loop's time-out, and
 * a sender to a busy loop posts nothing. A post left over (the loop found
 * the block itself after a sender took the flag) only makes one later sleep
 * return at once, to find the slot empty and sleep again.
 * ------------------------------------------------------------------------ */

/* Stores ullValue at *pStore, then loads *pLoad, so that no thread sees
 * the two in the other order (the sleep flag's pair below): the store, a
 * full fence, the load. ThreadSanitizer takes no standalone fence, so
 * there both are sequentially consistent operations instead, which the
 * language's model orders alike (and the sanitizer checks). */
#if defined(__SANITIZE_THREAD__)
#define DZ_RING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DZ_RING_TSAN 1
#endif
#endif
template <typename T, typename U> U StoreThenLoad(T *pStore, T value, const U *pLoad)
{
#if defined(DZ_RING_TSAN)
    __atomic_store_n(pStore, value, __ATOMIC_SEQ_CST);
    return __atomic_load_n(pLoad, __ATOMIC_SEQ_CST);
#else
    __atomic_store_n(pStore, value, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return __atomic_load_n(pLoad, __ATOMIC_ACQUIRE);
#endif
}

/* The slot after lIdx (a compare rather than a division by 100). */
inline int32_t NextSlot(int32_t lIdx) { return lIdx + 1 == static_cast<int32_t>(kRingSlots) ? 0 : lIdx + 1; }

/* Claims the next slot of the ring and stores pMsg in it; wakes the loop if
 * it sleeps. The caller holds a free-slot token. bOwnLoop: the sender is the
 * ring's own loop thread (a message function of the FID), which is awake
 * by definition: its store needs no fence and no look at the sleep flag,
 * and a release store suffices (the loop that reads the slot is this
 * thread, FinishLoop included). */
void RingWrite(FidQue *pstQue, dz::FidHealth &stFidHealth, MsgBlock *pMsg, bool bOwnLoop)
{
    dz::FidSendHealth &stHealth = stFidHealth.stSend;
    int32_t lIdx = __atomic_load_n(&pstQue->lWriteIdx, __ATOMIC_RELAXED);
    int32_t lNext;
    do {
        lNext = NextSlot(lIdx);
        // Acquire-release: see the ring's comment (the slot's clear reaches
        // every later claimer).
    } while (!__atomic_compare_exchange_n(&pstQue->lWriteIdx, &lIdx, lNext, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    if (bOwnLoop) {
        dz::NoteOwnStored(stFidHealth.stLoop);
        __atomic_store_n(&pstQue->apMsg[lIdx], pMsg, __ATOMIC_RELEASE);
        return;
    }
    dz::NoteStored(stHealth);
    // The full fence between this store and the load of the flag (and the
    // loop's between its flag and its look at the slot) is what makes the
    // pair work: a store-release and a load-acquire alone may pass each
    // other on some implementations.
    if (StoreThenLoad(&pstQue->apMsg[lIdx], pMsg, &stHealth.ulLoopAsleep) != 0 &&
        __atomic_exchange_n(&stHealth.ulLoopAsleep, 0U, __ATOMIC_RELAXED) != 0) {
        DZ_BUGCHECK(RAXO_SemPost(&pstQue->stMsgSem));
    }
}

/* Fetches the lines of the block just taken that the loop and the message
 * function read first: the header and the first bytes of the body behind
 * it (the 64 bytes from pMsg span at most two lines), both at once rather
 * than the body's line only once the loop's read of the header has come.
 * Read hints only. (The next slot's block, fetched ahead while this one is
 * delivered, gets its first line only: its sender may still be writing the
 * block next to it in memory, which can share its second line.) */
inline void PrefetchBlock(const MsgBlock *pMsg)
{
    __builtin_prefetch(pMsg);
    __builtin_prefetch(reinterpret_cast<const char *>(pMsg) + 63);
}

/* The loop's take of the next block: null while its slot is empty.
 * lReadIdx is the loop's own copy of pstQue->lReadIdx, which only the loop
 * writes: the record's field shares its line with lWriteIdx and the
 * free-slot semaphore, which the senders write, so the loop never reads it
 * there (a read would wait for that line on every hand-over; the store for
 * the host's view does not). */
MsgBlock *RingTake(FidQue *pstQue, int32_t &lReadIdx)
{
    const int32_t lIdx = lReadIdx;
    MsgBlock *pMsg = __atomic_load_n(&pstQue->apMsg[lIdx], __ATOMIC_ACQUIRE);
    if (pMsg == nullptr) return nullptr;
    PrefetchBlock(pMsg);
    // Relaxed: the free-slot post after the delivery publishes the clear.
    __atomic_store_n(&pstQue->apMsg[lIdx], static_cast<MsgBlock *>(nullptr), __ATOMIC_RELAXED);
    lReadIdx = NextSlot(lIdx);
    pstQue->lReadIdx = lReadIdx;
    // The next slot's block, when stored already, is fetched while this one
    // is delivered: its sender wrote it on another CPU, and the loop's first
    // read of it would wait for those lines. Relaxed: only a hint; the take
    // of that slot loads it again with acquire.
    MsgBlock *pNext = __atomic_load_n(&pstQue->apMsg[lReadIdx], __ATOMIC_RELAXED);
    if (pNext != nullptr) __builtin_prefetch(pNext);
    return pMsg;
}

/* The loop found the next slot empty: raises the sleep flag, looks again,
 * and sleeps until a sender posts (or shut-down does, or the wait times
 * out: the caller checks the run flag). The adapter's watched wait first
 * spins on the slot itself with the flag down, so that a block stored
 * meanwhile reaches the loop as the one line its sender writes anyway, with
 * no post, no token and no flag; it raises the flag and looks again as
 * below before it sleeps.
 *
 * The watched wait has no time-out: shut-down clears the run flag and then
 * posts every loop's message semaphore, so a sleeping loop sees the flag at
 * once, and nothing else ends a loop. A timed sleep would arm and cancel a
 * timer in the kernel on every wake-up, a cost that every hop pays where
 * FIDs outnumber the CPUs that run them (each hop then wakes a sleeping
 * loop). The fallback keeps the 1000 ms wait. */
void RingSleep(FidQue *pstQue, dz::FidSendHealth &stHealth, int32_t lReadIdx)
{
    MsgBlock **ppSlot = &pstQue->apMsg[lReadIdx];
    if (RAXO_SemWaitWatched != nullptr) {
        // The wait leaves the flag down.
        (void)RAXO_SemWaitWatched(&pstQue->stMsgSem, RAXO_SEM_WAIT_FOREVER, reinterpret_cast<void *const *>(ppSlot),
                                  &stHealth.ulLoopAsleep);
        return;
    }
    if (StoreThenLoad(&stHealth.ulLoopAsleep, 1U, ppSlot) == nullptr) {
        (void)RAXO_SemWaitTimeOut(&pstQue->stMsgSem, kLoopWaitMs);
    }
    // Relaxed: a sender that still finds it raised posts once too many, and
    // the next sleep is a fresh pair of looks.
    __atomic_store_n(&stHealth.ulLoopAsleep, 0U, __ATOMIC_RELAXED);
}

/* ------------------------------------------------------------------------
 * Senders parked on a full ring.
 *
 * A sender that finds no free slot does not sleep on stFreeSem itself: a
 * post to a semaphore that has a sleeper is a wake-up call to the system,
 * and until the woken sender runs again every slot the loop gives back
 * would be another (up to 100 each time the ring fills, when the loop has
 * the CPU its sender needs). It parks on the FID's park semaphore instead,
 * counted in the park word. The loop posts stFreeSem for every slot it
 * gives back (as a rule nobody sleeps there, so the post stays in user
 * space), and only when the park word counts a parked sender does it take
 * one off and post the park semaphore: a parked sender is woken once,
 * however many slots are given back before it runs.
 *
 * The loop makes a read-modify-write of the park word after its post to
 * stFreeSem, a sender its own before its try for a slot there. The word's
 * single order decides: either the loop's read finds the sender counted
 * and wakes it, or the sender's read-modify-write comes after the loop's
 * and acquires its post, so its try finds that token (or a later one).
 * Tokens of the park semaphore are hints: a woken sender tries for a slot
 * again and parks again if another sender took it; a token whose parker
 * got its slot without it (or was ended in its wait) only makes a later
 * park return at once and try again.
 *
 * The park semaphore is made by the first sender that parks on the FID and
 * released by shut-down. A sender that cannot make it (the adapter failed,
 * or another sender is making it at that moment) waits on stFreeSem as the
 * loop's posts there wake it too.
 * ------------------------------------------------------------------------ */

/* Takes one off the park word if it counts a sender, starting from
 * ulParked, its value as last read: true when it did. Relaxed: whoever
 * calls it has ordered itself with the parked senders already. */
bool TakeOneParked(dz::FidSlotPark &stPark, uint32_t ulParked)
{
    while (ulParked != 0) {
        if (__atomic_compare_exchange_n(&stPark.ulParked, &ulParked, ulParked - 1U, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
            return true;
        }
    }
    return false;
}

/* The park word's read-modify-write, with a token for one parked sender
 * when the word counts one (the loop's give-back). */
bool TakeParkedSender(dz::FidSlotPark &stPark)
{
    // Acquire-release: the word's order pairs this with a parking sender's
    // (see above); adding 0 is the read-modify-write.
    return TakeOneParked(stPark, __atomic_fetch_add(&stPark.ulParked, 0U, __ATOMIC_ACQ_REL));
}

/* Gives the slot of the block just handled back to the senders, and wakes
 * a parked sender if one is counted. The slots claimed are this one plus
 * those behind it, fewer than 100 while this one is held, so the two
 * indexes tell them apart. Once the high water mark is all 100 slots the
 * write index is no longer read: it is on the line every sender's claim
 * writes, and a fast sender's claims would make each read a miss. */
void GiveBackSlot(FidQue *pstQue, dz::FidHealth &stFidHealth)
{
    uint32_t ulInUse = kRingSlots;
    if (stFidHealth.stLoop.ulHighWater < kRingSlots) {
        const int32_t lAhead = __atomic_load_n(&pstQue->lWriteIdx, __ATOMIC_RELAXED) - pstQue->lReadIdx;
        ulInUse = static_cast<uint32_t>(lAhead < 0 ? lAhead + static_cast<int32_t>(kRingSlots) : lAhead) + 1U;
    }
    dz::NoteSlotFreed(stFidHealth.stLoop, ulInUse);
    DZ_BUGCHECK(RAXO_SemPost(&pstQue->stFreeSem));
    if (TakeParkedSender(stFidHealth.stPark)) DZ_BUGCHECK(RAXO_SemPost(&stFidHealth.stPark.stWake));
}

/* Shut-down's wake of a ring's parked senders, after its slot tokens: its
 * read-modify-write of the park word orders it after every sender that had
 * counted itself, which made the park semaphore first; a sender that counts
 * itself later finds the slot tokens. ulTokens hints, like the loop's. */
void WakeParkedSenders(dz::FidSlotPark &stPark, uint32_t ulTokens)
{
    (void)__atomic_fetch_add(&stPark.ulParked, 0U, __ATOMIC_ACQ_REL);
    if (!stPark.stWakeMade.Made()) return;
    for (uint32_t i = 0; i < ulTokens; ++i) DZ_BUGCHECK(RAXO_SemPost(&stPark.stWake));
}

/* Shut-down, once no sender is inside and every loop has ended: the park
 * semaphores that were made. */
void ReleaseParkSems()
{
    if (dz::g_pstFidHealth == nullptr) return;
    for (uint32_t f = 0; f < g_ulFidNum; ++f) {
        dz::FidSlotPark &stPark = dz::HealthOf(f).stPark;
        if (stPark.stWakeMade.Made()) DZ_BUGCHECK(RAXO_SemDestroy(&stPark.stWake));
    }
}

/* A parked sender that got its slot without a wake takes its count back,
 * if the loop has not taken it yet (then the token it posted is a hint
 * left for a later park). */
void Unpark(dz::FidSlotPark &stPark)
{
    (void)TakeOneParked(stPark, __atomic_load_n(&stPark.ulParked, __ATOMIC_RELAXED));
}

/* Before a sender parks it watches the loop give slots back, and takes a
 * slot once the loop has given kBatchSlots back since it began to watch:
 * a producer faster than a running loop then fills the ring in bursts
 * instead of taking each slot as it comes (which had producer and loop
 * pass the ring's lines to and fro for every block), and needs no count
 * in the park word and no post of the park semaphore per block. Once the
 * loop has given none back for kIdleLooks looks (a long message function,
 * one that waits for this very sender, or a loop without a CPU: then
 * waiting cannot pay), or after kMostLooks looks in all, it takes a slot
 * if there is one and otherwise parks. Looks are counted, not timed: no
 * clock read. Each look reads the loop's health line, which the loop
 * writes for every block it gives back, and pulls it away from the loop:
 * a look every kLookPauses pauses (a couple of microseconds, several
 * blocks of a busy loop) makes the loop's store there miss once per
 * several blocks instead of once per block, and kIdleLooks such looks
 * still notice a stalled loop within a few microseconds.
 *
 * A watch in which the loop gave no slot back at all only cost the CPU
 * the loop (or another thread) needed: when the FID's threads outnumber
 * the CPUs, a sender whose ring is full mostly finds its loop waiting for
 * a CPU, the very one the watch holds. So after kIdleWatchesToSkip such
 * watches in a row the FID's next kUnwatchedWaits waits park at once;
 * then one watch again tells whether the loop runs beside its senders (a
 * watch that sees a slot given back ends the skipping). The counts are
 * hints on the park record, written by waiting senders alone (relaxed: a
 * lost update only moves one watch). True when it took a slot. */
constexpr uint32_t kIdleLooks = 2;
constexpr uint32_t kMostLooks = 128;
constexpr uint32_t kLookPauses = 64;
constexpr uint64_t kBatchSlots = 16;
constexpr uint32_t kIdleWatchesToSkip = 4;
constexpr uint32_t kUnwatchedWaits = 16;

inline bool TryFreeSlot(FidQue *pstQue) { return RAXO_SemWaitTimeOut(&pstQue->stFreeSem, 0) == 0; }

/* Notes how a watch went: bGaveBack, the loop gave a slot back meanwhile. */
void NoteWatch(dz::FidSlotPark &stPark, bool bGaveBack)
{
    const uint32_t ulIdle = __atomic_load_n(&stPark.ulIdleWatches, __ATOMIC_RELAXED);
    if (bGaveBack) {
        if (ulIdle != 0) __atomic_store_n(&stPark.ulIdleWatches, 0U, __ATOMIC_RELAXED);
        return;
    }
    if (ulIdle + 1U >= kIdleWatchesToSkip) {
        // The count stays at the mark: the next idle watch skips again.
        __atomic_store_n(&stPark.ulIdleWatches, kIdleWatchesToSkip, __ATOMIC_RELAXED);
        __atomic_store_n(&stPark.ulUnwatchedWaits, kUnwatchedWaits, __ATOMIC_RELAXED);
        return;
    }
    __atomic_store_n(&stPark.ulIdleWatches, ulIdle + 1U, __ATOMIC_RELAXED);
}

bool TryWhileLoopGivesBack(FidQue *pstQue, const dz::FidLoopHealth &stLoop, dz::FidSlotPark &stPark)
{
    const uint32_t ulUnwatched = __atomic_load_n(&stPark.ulUnwatchedWaits, __ATOMIC_RELAXED);
    if (ulUnwatched != 0) {
        __atomic_store_n(&stPark.ulUnwatchedWaits, ulUnwatched - 1U, __ATOMIC_RELAXED);
        return TryFreeSlot(pstQue);
    }
    // Relaxed loads of the loop's count: only a sign of progress; the slot
    // itself comes with a token of stFreeSem.
    const uint64_t ullStart = dz::Load64(&stLoop.ullFinished);
    uint64_t ullSeen = ullStart;
    uint32_t ulIdle = 0;
    for (uint32_t i = 0; i < kMostLooks && ulIdle < kIdleLooks; ++i) {
        dz::SpinPause(kLookPauses);
        const uint64_t ullNow = dz::Load64(&stLoop.ullFinished);
        ulIdle = ullNow == ullSeen ? ulIdle + 1U : 0U;
        ullSeen = ullNow;
        if (ullNow - ullStart >= kBatchSlots && TryFreeSlot(pstQue)) {
            NoteWatch(stPark, true);
            return true;
        }
    }
    NoteWatch(stPark, ullSeen != ullStart);
    return TryFreeSlot(pstQue);
}

/* Takes a free slot of pstQue: after the watch above, parking on the
 * FID's park semaphore while there is none. */
void ParkForFreeSlot(FidQue *pstQue, dz::FidHealth &stFidHealth)
{
    dz::FidSlotPark &stPark = stFidHealth.stPark;
    if (TryWhileLoopGivesBack(pstQue, stFidHealth.stLoop, stPark)) return;
    if (!stPark.stWakeMade.Make([&stPark] { return RAXO_SemInit(&stPark.stWake, 0, 0) == 0; })) {
        DZ_BUGCHECK(RAXO_SemWait(&pstQue->stFreeSem));
        return;
    }
    for (;;) {
        // Acquire-release: the park word's order (see above).
        (void)__atomic_fetch_add(&stPark.ulParked, 1U, __ATOMIC_ACQ_REL);
        if (TryFreeSlot(pstQue)) {
            Unpark(stPark);
            return;
        }
        DZ_BUGCHECK(RAXO_SemWait(&stPark.stWake));
        if (TryFreeSlot(pstQue)) return;
    }
}

/* Before a delivery: the line of the ring that the loop's last delivery
 * sent to which a send there writes first (the free-slot semaphore's try
 * and the claim of lWriteIdx: the ring's first line holds both), asked for
 * while the message function starts. A message function that answers where the one before it did (a
 * round trip between two FIDs, a token passed on) then finds them here
 * instead of waiting in its send for the other CPU to hand them over. A
 * write hint where the target has one; on x86-64 built for any core it is
 * a read prefetch, which measured the same (the other CPU hands the line
 * over whole). The guess is forgotten at once, so a delivery that sends
 * nothing makes the next one ask for nothing: a loop that only consumes
 * never takes those lines from that ring's senders. */
inline void PrefetchLastRing(ThreadSendState &stMe)
{
    const FidQue *pstRing = stMe.pstLastRing;
    if (pstRing == nullptr) return;
    stMe.pstLastRing = nullptr;
    __builtin_prefetch(pstRing, 1);
}

/* The loop stamps the start of each delivery with one read of the fine
 * clock (LoopClock) and leaves the run open when the message function
 * returns: the next stamp, a free and a slot's give-back later, is also the
 * end of the run before it. Only when the ring is empty and the loop is
 * about to sleep does it read the clock for the end, so that the busy
 * figure never shows a PID while nothing runs. The run flag is read before
 * every block: once shut-down has cleared it the loop leaves the ring alone
 * (FinishLoop frees what is in it). */
void RunLoop(FidQue *pstQue, ThreadSendState &stMe)
{
    dz::FidHealth &stFidHealth = dz::HealthOf(static_cast<uint32_t>(pstQue - g_staQue));
    dz::FidLoopHealth &stHealth = stFidHealth.stLoop;
    dz::LoopClock clock;
    bool bRunOpen = false;  // a delivery whose end is not noted yet
    int32_t lReadIdx = pstQue->lReadIdx;
    // Start-up made the PID table and its count before any loop, and
    // shut-down releases them after every loop has ended.
    const uint32_t ulPidNum = g_ulPidNum;
    const PidInfo *const pstPidInfo = g_staPidInfo;
    while (dz::LoadAcquire(&g_ulMsgLoopFalse) != 0) {
        MsgBlock *pMsg = RingTake(pstQue, lReadIdx);
        if (pMsg == nullptr) {
            if (bRunOpen) {
                dz::NoteRunEnd(stHealth, clock.NowMs());
                bRunOpen = false;
            }
            RingSleep(pstQue, stFidHealth.stSend, lReadIdx);
            continue;
        }
        uint32_t ulReceiver = pMsg->ulReceiverPid;
        if (ulReceiver < ulPidNum) {
            MsgProcFunc pfnProc = pstPidInfo[ulReceiver].pfnMsgProc;
            if (pfnProc != nullptr) {
                PrefetchLastRing(stMe);
                dz::DeliverySpan stSpan;
                const bool bTraced = dz::TraceOn() && dz::TraceDeliveryStart(stSpan, pstQue, pMsg);
                const uint32_t ulNowMs = clock.NowMs();
                if (bRunOpen) {
                    dz::NoteRunEnd(stHealth, ulNowMs, dz::PackPidMs(ulReceiver, ulNowMs));
                } else {
                    dz::NoteRunStart(stHealth, ulReceiver, ulNowMs);
                }
                (void)pfnProc(pMsg);
                bRunOpen = true;
                if (bTraced) dz::TraceDeliveryEnd(stSpan);
            }
        }
        DZ_FREE(pMsg);  // what KOR_FreeMsg does, without the call through the PLT
        GiveBackSlot(pstQue, stFidHealth);
    }
    if (bRunOpen) dz::NoteRunEnd(stHealth, clock.NowMs());
}

/* Start-up: every ring initialised, every loop thread created. */
uint32_t StartLoops()
{
    for (uint32_t f = 0; f < g_ulFidNum; ++f) {
        FidQue *pstQue = &g_staQue[f];
        if (RAXO_SemInit(&pstQue->stFreeSem, 0, kRingSlots) != 0 || RAXO_SemInit(&pstQue->stMsgSem, 0, 0) != 0 ||
            RAXO_MutexInit(&pstQue->stWriteMutex, nullptr) != 0) {
            return ORVANE_CFG_ERR_SYNC;
        }
        if (RAXO_PthreadCreate(&g_stathreadId[f], nullptr, ORVANE_DOZUDOVUR_fnMsgLoop, pstQue) != 0) {
            return ORVANE_CFG_ERR_THREAD;
        }
        dz::NameFidThread(g_stathreadId[f], f, dz::kLoopNotTask);
    }
    return 0;
}

/* Start-up, last: every pending task (entry set, no thread created) of
 * every FID, in all ten slots. */
uint32_t StartPendingSelfTasks()
{
    FidSelfTask *pstTab = g_staFidSelfTask;
    if (pstTab == nullptr) return 0;
    for (uint32_t f = 0; f < g_ulFidNum; ++f) {
        FidSelfTask &stRec = pstTab[f];
        for (uint32_t s = 0; s < DOZUDOVUR_SELF_TASKS; ++s) {
            if (stRec.ulaCreated[s] != 0 || stRec.apfnEntry[s] == nullptr) continue;
            if (RAXO_PthreadCreate(&stRec.aThreadId[s], nullptr, ORVANE_DOZUDOVUR_SelfTask,
                                   reinterpret_cast<void *>(stRec.apfnEntry[s])) != 0) {
                return ORVANE_CFG_ERR_THREAD;
            }
            dz::NameFidThread(stRec.aThreadId[s], f, s + 1U);  // the number KOR_DeleteSelfTask takes
            stRec.ulaCreated[s] = 1;
        }
    }
    return 0;
}

/* Start-up: each FID's init function, in its phases, pass by pass of init order. */
uint32_t RunFidInits(const FidConfig *pstFidConfig, uint32_t ulFidNum)
{
    for (uint32_t p = 0; p < kFidInitPasses; ++p) {
        for (uint32_t f = 0; f < ulFidNum; ++f) {
            const FidConfig &stCfg = pstFidConfig[f];
            if (stCfg.ulInitOrder != p || stCfg.pfnInit == nullptr) continue;
            for (uint32_t k = 0; k < kFidInitPhases; ++k) {
                if (stCfg.pfnInit(k) != 0) return ORVANE_CFG_ERR_FID_INIT;
            }
        }
    }
    return 0;
}

/* Start-up: each registered PID's init function, phase by phase. */
uint32_t RunPidInits()
{
    for (uint32_t p = 0; p < kPidInitPhases; ++p) {
        for (uint32_t i = 0; i < g_ulPidNum; ++i) {
            const PidInfo &stInfo = g_staPidInfo[i];
            if (stInfo.ulPid == g_ulPidNum || stInfo.pfnInit == nullptr) continue;
            if (stInfo.pfnInit(p) != 0) return ORVANE_CFG_ERR_PID_INIT;
        }
    }
    return 0;
}

/* Start-up once the arguments are checked; a result other than 0 comes back with the tables as the
 * failure left them (*pbUndo tells whether shut-down has anything to undo). */
uint32_t Build(const PidToFid *pstPidToFid, uint32_t ulPidNum, const FidConfig *pstFidConfig, uint32_t ulFidNum,
               bool *pbUndo)
{
    *pbUndo = false;
    // The PID-to-FID table. A copy the layer refused is undone here: nothing else exists.
    g_staPidToFid = DZ_ALLOC_ZEROED(PidToFid, ulPidNum);
    if (g_staPidToFid == nullptr) return ORVANE_CFG_ERR_ALLOC;
    const uint64_t ullMapBytes = static_cast<uint64_t>(ulPidNum) * sizeof(PidToFid);
    if (!dz::BoundedCopy(g_staPidToFid, ullMapBytes, pstPidToFid, ullMapBytes)) {
        FreeTable(&g_staPidToFid);
        return ORVANE_CFG_ERR_ALLOC;
    }
    *pbUndo = true;

    // The counts. Atomic stores: a time-out of an earlier run may be checking
    // its PID against the count on the timer thread right now.
    dz::StoreRelease(&g_ulFidNum, ulFidNum);
    dz::StoreRelease(&g_ulPidNum, ulPidNum);

    // The tables. A refused fill counts as a failed allocation.
    g_staPidInfo = DZ_ALLOC_ZEROED(PidInfo, ulPidNum);
    if (g_staPidInfo == nullptr) return ORVANE_CFG_ERR_ALLOC;
    for (uint32_t i = 0; i < ulPidNum; ++i) g_staPidInfo[i].ulPid = g_ulPidNum;

    g_staQue = DZ_ALLOC_ZEROED_ALIGNED(FidQue, ulFidNum, DOZUDOVUR_FIDQUE_LINE, &s_pQueBlock);
    if (g_staQue == nullptr) return ORVANE_CFG_ERR_ALLOC;

    g_stathreadId = DZ_ALLOC_ZEROED(RAXO_PTHREAD_T, ulFidNum);
    if (g_stathreadId == nullptr) return ORVANE_CFG_ERR_ALLOC;
    if (!dz::HealthTableCreate(ulFidNum)) return ORVANE_CFG_ERR_ALLOC;

    // The init functions, FIDs' then PIDs'.
    uint32_t ulResult = RunFidInits(pstFidConfig, ulFidNum);
    if (ulResult != 0) return ulResult;
    ulResult = RunPidInits();
    if (ulResult != 0) return ulResult;

    // The start time and the timers, before any loop thread exists.
    (void)RAXO_GetTimeOfDay(&g_stTimeval, nullptr);
    if (!s_stGateWake.Make() || !s_stLoopsMayFinish.Make()) return ORVANE_CFG_ERR_SYNC;
    if (!dz::TimersOpen()) return ORVANE_CFG_ERR_SYNC;

    // The loops, then the gate opens: every ring can take blocks now.
    ulResult = StartLoops();
    if (ulResult != 0) return ulResult;
    s_stGate.Open();

    // The pending self tasks.
    return StartPendingSelfTasks();
}

/* ------------------------------------------------------------------------
 * What other parts of the library read of the framework
 * ------------------------------------------------------------------------ */

__attribute__((constructor)) void MakeFrameworkWakesAtLoad()
{
    (void)s_stGateWake.Make();
    (void)s_stLoopsMayFinish.Make();
    (void)s_stGate.MakeWake();
}

}  // namespace

namespace dz {
PermanentSem &GateWake() { return s_stGateWake; }

bool ReadFramework(void (*pfnRead)(const FrameworkView &stView, void *pArg), void *pArg)
{
    GateEntry stEntry = s_stGate.EnterNeutral(ThisThreadsPick());
    if (stEntry.ullUnit == 0) return false;
    // Inside the gate the count and the table belong to the running start-up.
    const FrameworkView stView{LoadAcquire(&g_ulFidNum), g_pstFidHealth};
    pfnRead(stView, pArg);
    s_stGate.Leave(stEntry);
    return true;
}
}  // namespace dz

/* ------------------------------------------------------------------------
 * Start-up and shut-down
 * ------------------------------------------------------------------------ */

extern "C" uint32_t ORVANE_TalvoConfig(const PidToFid *pstPidToFid, uint32_t ulPidNum, const FidConfig *pstFidConfig,
                                       uint32_t ulFidNum)
{
    RAXO_PTHREAD_T ulTimerThread = 0;
    if (RAXO_StartTimerTask(&ulTimerThread, nullptr) != 0) return ORVANE_CFG_ERR_TIMER_TASK;
    dz::StoreRelease(&g_ulMsgLoopFalse, 1);
    if (pstPidToFid == nullptr || pstFidConfig == nullptr || ulPidNum == 0 || ulFidNum == 0) return 0;

    bool bUndo = false;
    uint32_t ulResult = Build(pstPidToFid, ulPidNum, pstFidConfig, ulFidNum, &bUndo);
    if (ulResult != 0 && bUndo) (void)ORVANE_TalvoAdaptDeInit();
    return ulResult;
}

extern "C" uint32_t ORVANE_TalvoAdaptDeInit(void)
{
    // Close the gate, clear the run flag, and while holding the gate wake
    // every loop and one blocked sender per ring (see the gate above).
    GateEntry stHold = s_stGate.Hold(0);
    s_stGate.Close();
    dz::StoreRelease(&g_ulMsgLoopFalse, 0);
    if (g_stathreadId != nullptr && g_staQue != nullptr) {
        // Every sender still inside may be blocked on a full ring: one slot
        // token per such sender on every ring wakes them all now, even on a
        // FID whose message function is still busy. Tokens nobody takes do
        // no harm: a sender that gets one sees the gate closed.
        const uint32_t ulInside = s_stGate.Inside() - 1U;  // less shut-down's hold
        for (uint32_t f = 0; f < g_ulFidNum; ++f) {
            if (g_stathreadId[f] == 0) continue;  // no loop: its objects may be half made
            DZ_BUGCHECK(RAXO_SemPost(&g_staQue[f].stMsgSem));
            for (uint32_t i = 0; i < ulInside; ++i) DZ_BUGCHECK(RAXO_SemPost(&g_staQue[f].stFreeSem));
            WakeParkedSenders(dz::HealthOf(f).stPark, ulInside);
        }
    }
    s_stGate.Leave(stHold);

    // Once no sender is inside, every loop thread may end (and release its
    // ring); each is joined.
    s_stGate.Drain();
    if (g_stathreadId != nullptr) {
        for (uint32_t f = 0; f < g_ulFidNum; ++f) {
            if (g_stathreadId[f] != 0) s_stLoopsMayFinish.Post();
        }
        for (uint32_t f = 0; f < g_ulFidNum; ++f) {
            if (g_stathreadId[f] != 0) DZ_BUGCHECK(RAXO_PthreadJoin(g_stathreadId[f], nullptr));
        }
        FreeTable(&g_stathreadId);
    }
    ReleaseParkSems();
    dz::HealthTableRelease();
    // Senders refused at the closed gate may still be passing through it;
    // none of them reads a table.

    // The tables. A FID whose loop thread was never created (start-up failed
    // in StartLoops) may have initialised ring objects: release them too.
    if (g_staQue != nullptr) {
        for (uint32_t f = 0; f < g_ulFidNum; ++f) ReleaseRingObjects(&g_staQue[f]);
        g_staQue = nullptr;
        FreeTable(&s_pQueBlock);
    }
    FreeTable(&g_staPidInfo);
    FreeTable(&g_staPidToFid);
    FreeTable(&g_ulaPrio);
    dz::SelfTaskEndsRelease();
    FreeTable(&g_staFidSelfTask);

    // Once the timer gate is empty no group operation holds the mutex, so
    // the destroy cannot find it locked.
    dz::TimersCloseAndDrain();
    return 0;
}

/* ------------------------------------------------------------------------
 * Registration
 * ------------------------------------------------------------------------ */

extern "C" uint32_t KOR_RegisterPIDInfo(uint64_t ulPid, InitFunc pfnInit, MsgProcFunc pfnMsgProc)
{
    // The count survives shut-down, the table does not: never index it then.
    if (ulPid >= g_ulPidNum || g_staPidInfo == nullptr) return KOR_ERR_REG_PID_RANGE;
    PidInfo &stInfo = g_staPidInfo[ulPid];
    if (stInfo.ulPid != g_ulPidNum) return KOR_ERR_REG_PID_DUP;
    stInfo.ulPid = static_cast<uint32_t>(ulPid);
    if (pfnInit == nullptr || pfnMsgProc == nullptr) return KOR_ERR_REG_PID_NULLFN;
    stInfo.pfnInit = pfnInit;
    stInfo.pfnMsgProc = pfnMsgProc;
    return 0;
}

extern "C" uint32_t KOR_RegisterMsgTaskPrio(uint64_t ulFid, uint32_t ulPrio)
{
    // After shut-down g_ulaPrio is null like before the first registration;
    // the PID table tells the two apart (no table to rebuild after shut-down).
    if (ulFid >= g_ulFidNum || g_staPidInfo == nullptr) return KOR_ERR_REG_FID_RANGE;
    if (ulPrio > kMaxMsgPrio) return KOR_ERR_REG_PRIO_RANGE;
    if (g_ulaPrio == nullptr) {
        g_ulaPrio = DZ_ALLOC_ZEROED(uint32_t, g_ulFidNum);
        if (g_ulaPrio == nullptr) return KOR_ERR_FAIL;
    }
    g_ulaPrio[ulFid] = ulPrio;
    return 0;
}

extern "C" void *ORVANE_DOZUDOVUR_SelfTask(void *pArg)
{
    if (pArg == nullptr) return nullptr;
    SelfTaskEntry pfnEntry = reinterpret_cast<SelfTaskEntry>(pArg);
    t_stSendState.bSelfTask = true;
    (void)pfnEntry(0, 0, 0, 0);
    return nullptr;
}

/* ------------------------------------------------------------------------
 * Message blocks and delivery
 * ------------------------------------------------------------------------ */

extern "C" MsgBlock *KOR_AllocMsg(uint64_t ulPid, uint32_t ulLength)
{
    (void)ulPid;
    constexpr uint32_t kHeader = static_cast<uint32_t>(sizeof(MsgBlock));
    if (ulLength > dz::kU32Max - kHeader) return nullptr;  // the sum would wrap
    MsgBlock *pMsg = static_cast<MsgBlock *>(DZ_ALLOC(ulLength + kHeader));
    if (pMsg == nullptr) return nullptr;
    // The whole header, padding included, so no field the sender forgets
    // (the reserved ones above all) carries the allocator's leftovers. A
    // fixed-size fill the compiler turns into a few stores (memset_s would
    // be a call per message).
    std::memset(pMsg, 0, kHeader);
    pMsg->pBody = (ulLength == 0) ? nullptr : reinterpret_cast<uint8_t *>(pMsg) + kHeader;
    return pMsg;
}

extern "C" uint32_t KOR_FreeMsg(uint64_t ulPid, MsgBlock *pMsg)
{
    (void)ulPid;
    if (pMsg != nullptr) DZ_FREE(pMsg);
    return 0;
}

extern "C" uint32_t KOR_GetMsgUsageInfo(uint32_t ulUnused, MsgUsageInfo *pstInfo)
{
    (void)ulUnused;
    if (pstInfo == nullptr) return KOR_ERR_MSG_USAGE_NULL;
    pstInfo->ulUsedNum = 0;
    pstInfo->ulTotalNum = kRingSlots;
    pstInfo->ulReserved1 = 0;
    pstInfo->ulReserved2 = 0;
    return 0;
}

namespace {

/* Pauses between two tries for the stdout lock. */
constexpr uint32_t kStdoutPauses = 8;

/* The trace lines of one send, "PID is %lx\r\n", "ulpid is %x\r\n" and
 * "ulfid is %x\r\n", each due once its check has passed and all printed by
 * one printf call before the send frees, stores or waits (SendTrace).
 *
 * stdio holds the stdout lock for the whole of a printf call, and every
 * sender of the process queues on that one lock whatever its FID: so one
 * call per send, with the hexadecimal digits made beforehand on the
 * sender's stack (printf's own conversions cost more than twice the copy of
 * ready bytes, and would run under the lock). A sender that finds the lock
 * taken would sleep in the kernel at once, and its holder would pay a
 * wake-up on release, for a lock held only for that copy: so the sender
 * first tries for it a few times, pausing in between, then waits as printf
 * does. The lock is recursive: printf takes it again from its holder at no
 * cost. */
constexpr uint32_t kStdoutTries = 16;

/* The host's trace sink (KOR_SetTraceSink): two (function, argument) slots,
 * one per phase of the send gate (dz::PhasedGate above).
 *
 * The send gate's entry is the sink call's count: a send counts itself in
 * the phase its gate word shows when it enters, and calls the sink of that
 * phase's slot, so a send with a sink pays nothing beyond the gate's own
 * entry and leave. A send refused before it enters the gate (no block, the
 * gate closed) that finds a sink set counts its call outside the gate in
 * the same word, in its phase. A send about to block for a free ring slot
 * has made its sink call already: it first moves to the gate's neutral
 * count, so a setter never waits for a blocked send (the slow path pays
 * that one read-modify-write).
 *
 * A setter (one at a time, under s_stSinkSetLock) writes the other slot,
 * flips the gate's phase, and blocks until the old phase's counts are 0 in
 * every word: then no call of the old sink is in flight. A slot is written
 * only while no send counted in its phase is inside, so a send always reads
 * one whole pair. The flip's release and the entry's acquire on the same
 * word publish the pair; the leave's release and the drain's acquire order
 * the old sink's calls before the setter's return.
 *
 * A setter called from inside a sink first takes its own call out of the
 * phase (it does not wait for itself), and swaps without waiting for the
 * old phase; the next setter waits for what is left of that phase before it
 * writes its slot again. */
struct SinkSlot {
    std::atomic<KOR_TRACE_SINK> pfnSink{nullptr};
    std::atomic<void *> pArg{nullptr};
};

SinkSlot s_astSinkSlot[2];
dz::PermanentMutex s_stSinkSetLock;
uint32_t s_ulSinkPhase DZ_GUARDED_BY(s_stSinkSetLock) = 0;

__attribute__((constructor)) void MakeSinkSyncAtLoad() { (void)s_stSinkSetLock.Make(); }

/* A setter ended in its wait (a deleted self task) gives the lock back. */
void UndoSinkSet(void *) DZ_NO_THREAD_SAFETY_ANALYSIS { s_stSinkSetLock.Unlock(); }

void StoreTraceSink(KOR_TRACE_SINK pfnSink, void *pArg, bool bFromASink)
{
    const dz::PermanentGuard stLock(s_stSinkSetLock);
    const dz::CancelCleanup stUndo(UndoSinkSet, nullptr);
    const uint32_t ulOld = s_ulSinkPhase;
    const uint32_t ulNew = ulOld ^ 1U;
    s_stGate.DrainPhase(ulNew);  // left by a setter that did not wait
    // Relaxed: the gate's flip publishes the pair.
    s_astSinkSlot[ulNew].pfnSink.store(pfnSink, std::memory_order_relaxed);
    s_astSinkSlot[ulNew].pArg.store(pArg, std::memory_order_relaxed);
    s_ulSinkPhase = s_stGate.FlipPhase();
    if (!bFromASink) s_stGate.DrainPhase(ulOld);
}

/* What a send gives back when its thread is ended (a deleted self task)
 * inside one of its waits: its count among the senders waiting for a slot,
 * the block it was sending, freed, and its gate entry (which is also the
 * count of a sink call it is in: a host's sink that waits in the adapter),
 * so that neither shut-down's drain nor a sink setter is kept waiting.
 * Null members: not taken. */
struct SendInFlight {
    uint64_t ulPid;
    MsgBlock *pMsg;
    GateEntry *pstEntry;
    dz::FidSendHealth *pstHealth;
    ThreadSendState *pstMe;  // the sending thread's record (one look-up per send)
};

void UndoSendInFlight(void *pArg)
{
    const SendInFlight *pstSend = static_cast<const SendInFlight *>(pArg);
    t_stSendState.pstSinkCall = nullptr;
    if (pstSend->pstHealth != nullptr) dz::NoteWaitEnds(*pstSend->pstHealth);
    (void)KOR_FreeMsg(pstSend->ulPid, pstSend->pMsg);
    if (pstSend->pstEntry != nullptr) s_stGate.Leave(*pstSend->pstEntry);
}

/* Calls the sink of stEntry's phase, if one is set there: false when none
 * is. While it runs, the entry is the thread's sink call (a setter inside
 * it takes the entry out of the phase). Inlined into each send path: as a
 * call of its own it cost a send with a sink about 7 ns more (the entry and
 * the send's record went through memory). */
inline __attribute__((always_inline)) bool CallSinkOf(GateEntry &stEntry, const char *pcLines, uint32_t ulLen,
                                                      SendInFlight &stSend)
{
    // Relaxed: the gate's entry (acquire) came after the setter's stores of
    // the pair.
    const SinkSlot &stSlot = s_astSinkSlot[s_stGate.PhaseOfEntry(stEntry)];
    const KOR_TRACE_SINK pfnSink = stSlot.pfnSink.load(std::memory_order_relaxed);
    if (pfnSink == nullptr) return false;
    void *const pSinkArg = stSlot.pArg.load(std::memory_order_relaxed);
    // A send made by the sink itself nests its call in this one; this call
    // is the thread's own again once that send returns.
    ThreadSendState &stMe = *stSend.pstMe;
    GateEntry *const pstOuter = stMe.pstSinkCall;
    stMe.pstSinkCall = &stEntry;
    if (__builtin_expect(stMe.bSelfTask, 0)) {
        // Only a self task is ended by the library (KOR_DeleteSelfTask), so
        // only a self task pays for the record.
        const dz::CancelCleanup stUndo(UndoSendInFlight, &stSend);
        pfnSink(pcLines, ulLen, pSinkArg);
    } else {
        pfnSink(pcLines, ulLen, pSinkArg);
    }
    stMe.pstSinkCall = pstOuter;
    return true;
}

/* A send refused outside the gate: counts its sink call outside the gate
 * only once a first look (no count) has found a sink. */
__attribute__((noinline)) bool CallSinkOutside(const char *pcLines, uint32_t ulLen, SendInFlight &stSend)
{
    const uint32_t ulPick = PickOf(*stSend.pstMe);
    GateEntry stLook{ulPick & (kGateShards - 1U), 0};
    if (s_astSinkSlot[s_stGate.PhaseOfEntry(stLook)].pfnSink.load(std::memory_order_relaxed) == nullptr) {
        return false;
    }
    GateEntry stOutside = s_stGate.EnterOutside(ulPick);
    stSend.pstEntry = &stOutside;
    const bool bCalled = CallSinkOf(stOutside, pcLines, ulLen, stSend);
    stSend.pstEntry = nullptr;
    s_stGate.Leave(stOutside);
    return bCalled;
}

/* Hands the lines to the sink, if one is set: false when none is (the
 * caller prints them). Inside the gate the send's entry counts the call. */
inline __attribute__((always_inline)) bool CallSink(const char *pcLines, uint32_t ulLen, SendInFlight &stSend)
{
    if (stSend.pstEntry != nullptr) return CallSinkOf(*stSend.pstEntry, pcLines, ulLen, stSend);
    return CallSinkOutside(pcLines, ulLen, stSend);
}

/* Whether the sink the send would call is KOR_TraceDiscard: then its lines
 * are neither made nor handed over. Only inside the gate, where the entry
 * names the phase whose pair the send reads (the same pair CallSinkOf
 * would read); a send refused outside makes its lines and calls the sink,
 * which does nothing. The address is the one the dynamic linker gives
 * every module (the library takes it through its symbol table, like the
 * host): should a host's differ, the send only calls the empty sink. */
inline __attribute__((always_inline)) bool SinkDiscards(const SendInFlight &stSend)
{
    if (stSend.pstEntry == nullptr) return false;
    // Relaxed: as in CallSinkOf.
    const SinkSlot &stSlot = s_astSinkSlot[s_stGate.PhaseOfEntry(*stSend.pstEntry)];
    return stSlot.pfnSink.load(std::memory_order_relaxed) == &KOR_TraceDiscard;
}

/* The lines to stdout, when no sink is set. */
__attribute__((noinline)) void PrintToStdout(const char *pcLines)
{
    for (uint32_t i = 0; i < kStdoutTries; ++i) {
        if (ftrylockfile(stdout) == 0) {
            (void)printf("%s", pcLines);
            funlockfile(stdout);
            return;
        }
        dz::SpinPause(kStdoutPauses);
    }
    (void)printf("%s", pcLines);
}

/* Two characters per value below 256, as %x prints it: "0" to "f" (the
 * second character unused) and "10" to "ff". */
struct HexPairs {
    char acPair[256][2];
    constexpr HexPairs() : acPair()
    {
        constexpr char kDigits[] = "0123456789abcdef";
        for (uint32_t v = 0; v < 256; ++v) {
            acPair[v][0] = kDigits[v < 16 ? v : v >> 4];
            acPair[v][1] = v < 16 ? '\0' : kDigits[v & 0xFU];
        }
    }
};
constexpr HexPairs kHexPairs;

/* The digits of ulValue as %x / %lx print them (from the highest non-zero
 * one down; "0" for 0) at p; returns their end. A value below 256, which
 * PIDs and FIDs mostly are, is one 2-byte copy and no branch on its width;
 * writes up to one byte beyond the digits. */
inline char *PutHex(char *p, uint64_t ulValue)
{
    if (__builtin_expect(ulValue < 256, 1)) {
        std::memcpy(p, kHexPairs.acPair[ulValue], 2);
        return p + 1 + static_cast<uint32_t>(ulValue >= 16);
    }
    for (int lShift = (63 - __builtin_clzll(ulValue)) & ~3; lShift >= 0; lShift -= 4) {
        *p++ = "0123456789abcdef"[(ulValue >> lShift) & 0xFU];
    }
    return p;
}

/* The label, the digits and the line's end at p; returns the line's end. */
template <size_t N> inline char *PutLine(char *p, const char (&acLabel)[N], uint64_t ulValue)
{
    std::memcpy(p, acLabel, N - 1);
    p = PutHex(p + N - 1, ulValue);
    std::memcpy(p, "\r\n", 2);
    return p + 2;
}

/* The values of a send's trace lines as its checks pass them; the lines
 * are made from them only when printed, in one pass on a buffer of the
 * printing call's own. */
class SendTrace {
public:
    explicit SendTrace(uint64_t ulPid) : m_ulPid(ulPid) {}
    void Receiver(uint32_t ulPid)
    {
        m_ulReceiver = ulPid;
        m_ulLines = 2;
    }
    void Fid(uint32_t ulFid)
    {
        m_ulFid = ulFid;
        m_ulLines = 3;
    }
    // stSend: what the send gives back should its thread be ended in the
    // sink. Inlined into the send's own path (a refusal calls it out of
    // line, through Refuse): a call of its own cost the send its frame.
    inline __attribute__((always_inline)) void Print(SendInFlight &stSend) const
    {
        if (SinkDiscards(stSend)) return;
        // The longest three lines: 7 + 16 + 2, 9 + 8 + 2 twice, and the end.
        char acLines[64];
        char *p = PutLine(acLines, "PID is ", m_ulPid);
        if (m_ulLines >= 2) p = PutLine(p, "ulpid is ", m_ulReceiver);
        if (m_ulLines >= 3) p = PutLine(p, "ulfid is ", m_ulFid);
        *p = '\0';
        if (CallSink(acLines, static_cast<uint32_t>(p - acLines), stSend)) return;
        PrintToStdout(acLines);
    }

private:
    uint64_t m_ulPid;
    uint32_t m_ulReceiver = 0;
    uint32_t m_ulFid = 0;
    uint32_t m_ulLines = 1;
};

/* A refused send: its lines, then the block freed. */
__attribute__((noinline)) uint32_t Refuse(SendInFlight &stSend, SendTrace &stTrace, uint32_t ulResult)
{
    stTrace.Print(stSend);
    (void)KOR_FreeMsg(stSend.ulPid, stSend.pMsg);
    return ulResult;
}

/* The blocking part of a send's wait for a free slot of pstQue. From a
 * timer's expiry (the time-out, or a group callback's send) it waits in
 * slices and gives up, false, once a stop or release of that timer is under
 * way: the stop wins over a time-out that has not reached the ring, and
 * lets the timer thread go even when the stopping thread is this ring's own
 * loop. It never posts or takes a slot token that it does not use. */
constexpr uint32_t kGiveUpSliceMs = 5;

bool BlockForFreeSlot(FidQue *pstQue, uint32_t ulFid)
{
    const uint32_t *pulStopping = dz::ExpiryStopFlag();
    if (pulStopping == nullptr) {
        ParkForFreeSlot(pstQue, dz::HealthOf(ulFid));
        return true;
    }
    while (RAXO_SemWaitTimeOut(&pstQue->stFreeSem, kGiveUpSliceMs) != 0) {
        if (dz::LoadRelaxed(pulStopping) != 0) return false;
    }
    return true;
}

/* A send that found the ring of FID ulFid full, made on that FID's own loop
 * thread (by one of its message functions): the slot it would wait for
 * frees only when this very thread returns to its loop, so it must not
 * wait. True then, with the refusal counted for the FID and its watchdog.
 * Called only where a send is about to wait, once its first try for a slot
 * has failed, so the fast path never pays for it; a look at the thread's record. */
bool RefusedAsOwnRingFull(const FidQue *pstQue, uint32_t ulFid, uint32_t ulReceiver, const ThreadSendState &stMe)
{
    if (stMe.pstLoopRing != pstQue) return false;
    dz::NoteOwnRingRefused(dz::HealthOf(ulFid), ulReceiver);
    return true;
}

/* WaitForFreeSlot (below) once its try has found no slot. */
__attribute__((noinline)) uint32_t WaitForFreeSlotAfterTry(FidQue *pstQue, uint32_t ulFid, uint32_t ulReceiver,
                                                           SendInFlight &stSend)
{
    const int lErrno = errno;
    uint32_t ulResult = KOR_ERR_MSG_OWN_RING_FULL;
    if (!RefusedAsOwnRingFull(pstQue, ulFid, ulReceiver, *stSend.pstMe)) {
        // The send's sink call is over: a sink setter need not wait for it.
        s_stGate.Unphase(*stSend.pstEntry);
        dz::NoteWaitBegins(*stSend.pstHealth, ulReceiver);
        bool bTaken;
        {
            const dz::CancelCleanup stUndo(UndoSendInFlight, &stSend);
            bTaken = BlockForFreeSlot(pstQue, ulFid);
        }
        dz::NoteWaitEnds(*stSend.pstHealth);
        ulResult = bTaken ? 0U : KOR_ERR_MSG_NULL;
    }
    errno = lErrno;
    return ulResult;
}

/* Takes a free slot of FID ulFid's ring, waiting while it is full: 0 when
 * taken, KOR_ERR_MSG_OWN_RING_FULL for a send refused by
 * RefusedAsOwnRingFull, KOR_ERR_MSG_NULL when the wait gave up (see
 * BlockForFreeSlot). Only a sender that has to wait counts itself as
 * waiting (for the health figures and the watchdog); with a slot free the
 * send pays a try-wait, as a wait would. While it waits, stSend is what
 * the thread gives back if it is ended there (a deleted self task). The
 * try sets errno when it finds no slot: the sender's errno is kept. The
 * try is inline, the rest out of line: a send that finds a slot saves no
 * registers for the wait. */
inline uint32_t WaitForFreeSlot(FidQue *pstQue, uint32_t ulFid, uint32_t ulReceiver, SendInFlight &stSend)
{
    if (RAXO_SemWaitTimeOut(&pstQue->stFreeSem, 0) == 0) return 0;
    return WaitForFreeSlotAfterTry(pstQue, ulFid, ulReceiver, stSend);
}

/* KOR_SendMsg past its null test, inside the gate. */
uint32_t SendInside(SendInFlight &stSend, GateEntry &stEntry, SendTrace &stTrace)
{
    const uint64_t ulPid = stSend.ulPid;
    MsgBlock *const pMsg = stSend.pMsg;
    ThreadSendState &stMe = *stSend.pstMe;
    stSend.pstEntry = &stEntry;
    if (g_staPidToFid == nullptr) return Refuse(stSend, stTrace, KOR_ERR_MSG_NULL);
    if (ulPid >= g_ulPidNum) return Refuse(stSend, stTrace, KOR_ERR_MSG_RANGE);
    const uint32_t ulReceiver = pMsg->ulReceiverPid;
    stTrace.Receiver(ulReceiver);
    if (ulReceiver >= g_ulPidNum) return Refuse(stSend, stTrace, KOR_ERR_MSG_RANGE);
    const uint32_t ulFid = g_staPidToFid[ulReceiver].ulFid;
    stTrace.Fid(ulFid);
    if (ulFid >= g_ulFidNum) return Refuse(stSend, stTrace, KOR_ERR_MSG_RANGE);
    stTrace.Print(stSend);

    FidQue *pstQue = &g_staQue[ulFid];
    dz::FidHealth &stFidHealth = dz::HealthOf(ulFid);
    dz::FidSendHealth &stHealth = stFidHealth.stSend;
    // From here on the send counts among the waiting senders should its
    // thread be ended in the wait for a slot.
    stSend.pstHealth = &stHealth;
    const uint32_t ulSlot = WaitForFreeSlot(pstQue, ulFid, ulReceiver, stSend);
    if (ulSlot != 0) {
        // Refused on the FID's own full ring, or its timer is being
        // stopped: freed undelivered.
        (void)KOR_FreeMsg(ulPid, pMsg);
        return ulSlot;
    }
    if (s_stGate.IsClosed(stEntry)) {
        // Shut-down has begun: the ring may be on its way out.
        (void)KOR_FreeMsg(ulPid, pMsg);
        return KOR_ERR_MSG_NULL;
    }
    const bool bOwnLoop = stMe.pstLoopRing == pstQue;
    RingWrite(pstQue, stFidHealth, pMsg, bOwnLoop);
    if (!bOwnLoop) stMe.pstLastRing = pstQue;
    return 0;
}

}  // namespace

extern "C" uint32_t KOR_SendMsg(uint64_t ulPid, MsgBlock *pMsg)
{
    SendTrace stTrace(ulPid);
    ThreadSendState &stMe = MySendState();
    SendInFlight stSend = {ulPid, pMsg, nullptr, nullptr, &stMe};
    if (pMsg == nullptr) return Refuse(stSend, stTrace, KOR_ERR_MSG_NULL);
    GateEntry stEntry = s_stGate.Enter(PickOf(stMe));
    if (stEntry.ullUnit == 0) return Refuse(stSend, stTrace, KOR_ERR_MSG_NULL);  // not ready, or shut down
    const uint32_t ulResult = SendInside(stSend, stEntry, stTrace);
    s_stGate.Leave(stEntry);
    return ulResult;
}

extern "C" void KOR_TraceDiscard(const char *pcLines, uint32_t ulLen, void *pArg)
{
    (void)pcLines;
    (void)ulLen;
    (void)pArg;
}

extern "C" uint32_t KOR_SetTraceSink(KOR_TRACE_SINK pfnSink, void *pArg)
{
    if (!s_stSinkSetLock.Make() || !s_stGate.MakeWake()) return KOR_ERR_FAIL;
    // From inside a sink: that call is no longer waited for.
    GateEntry *pstMine = t_stSendState.pstSinkCall;
    if (pstMine != nullptr) s_stGate.Unphase(*pstMine);
    StoreTraceSink(pfnSink, pfnSink != nullptr ? pArg : nullptr, pstMine != nullptr);
    return 0;
}

extern "C" void *ORVANE_DOZUDOVUR_fnMsgLoop(void *pArg)
{
    (void)nebLdapAttachedToMsgQ();
    FidQue *pstQue = static_cast<FidQue *>(pArg);
    if (pstQue != nullptr) {
        ThreadSendState &stMe = t_stSendState;
        stMe.pstLoopRing = pstQue;
        RunLoop(pstQue, stMe);
        stMe.pstLoopRing = nullptr;
        FinishLoop(pstQue);
        dz::TraceThreadEnds();
    }
    (void)nebLdapDetachedFromMsgQ();
    return nullptr;
}
