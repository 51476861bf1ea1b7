/*
 * Internal records and helpers shared by the library's sources. Not installed.
 */
#ifndef DOZUDOVUR_INTERNAL_H
#define DOZUDOVUR_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dz_bugcheck.h"
#include "dz_sync.h"
#include "neb_os_adapter.h"
#include "neb_safec.h"
#include "talvo_adapt.h"

// Optional adapter operations, referenced weakly: an adapter built against
// an older header lacks them, and the library then does without (null).
extern "C" {
__attribute__((weak)) void RAXO_CleanupPush(RAXO_CLEANUP_T *pstRec, void (*pfnRun)(void *), void *pArg);
__attribute__((weak)) void RAXO_CleanupPop(RAXO_CLEANUP_T *pstRec);
__attribute__((weak)) int32_t RAXO_PthreadDetach(RAXO_PTHREAD_T ulThread);
__attribute__((weak)) uint64_t RAXO_GetFineTimeNs(void);
__attribute__((weak)) int32_t RAXO_PthreadSetName(RAXO_PTHREAD_T ulThread, const char *pcName);
__attribute__((weak)) int32_t RAXO_SemWaitWatched(RAXO_SEM_T *pstSem, uint32_t ulMs, void *const *ppWatch,
                                                  uint32_t *pulAsleep);
}

namespace dz {

// Every allocation of the library: memory type 0 and the caller's position.
#define DZ_ALLOC(size) RAXO_MemTypeMallocD((size), 0U, static_cast<uint32_t>(__LINE__), DZ_FILE)
#define DZ_FREE(block) RAXO_MemTypeFreeD((block), 0U, static_cast<uint32_t>(__LINE__), DZ_FILE)

constexpr uint64_t kU32Max = 0xFFFFFFFFULL;

// The library's one fine clock (delivery stamps, the health figures, trace
// timestamps): the adapter's cheap monotonic nanoseconds, or, with an
// adapter that lacks them, the millisecond run time scaled to nanoseconds
// (its 32-bit wrap after about 49.7 days shows as a step back: callers take
// differences modulo the wrap where that matters).
inline uint64_t FineNowNs()
{
    if (RAXO_GetFineTimeNs != nullptr) return RAXO_GetFineTimeNs();
    return static_cast<uint64_t>(RAXO_GetSysRunTime()) * 1000000ULL;
}

// Size of ullCount records of ullRecordSize bytes, or 0 when it does not
// fit the allocator's 32-bit size type (callers treat 0 as an allocation
// failure unless ullCount itself is 0).
constexpr bool SizeFits32(uint64_t ullCount, uint64_t ullRecordSize)
{
    return ullRecordSize == 0 || ullCount <= kU32Max / ullRecordSize;
}

/* ---------------------------------------------------------------------
 * Bounded copy and fill: every memcpy_s / memset_s of the library
 *
 * safeclib refuses a destination size above RSIZE_MAX_MEM (256 MiB) and
 * then writes nothing; the project's own layer takes sizes up to half the
 * address space. So both helpers hand the layer pieces of at most
 * kBoundedPiece bytes, with the piece's own room as its destination size,
 * and report whether the layer accepted every piece: with either layer
 * every byte of any length is written, or the caller learns that it was
 * not. Size 0 makes no call (safeclib refuses a zero destination size).
 * --------------------------------------------------------------------- */

#if defined(RSIZE_MAX_MEM)
constexpr uint64_t kBoundedPiece = RSIZE_MAX_MEM;
#else
constexpr uint64_t kBoundedPiece = 256ULL << 20;
#endif

inline uint64_t BoundedPiece(uint64_t ullLeft) { return ullLeft < kBoundedPiece ? ullLeft : kBoundedPiece; }

// Zero-fills ullSize bytes at pDest. False when a piece was refused (the
// pieces before it are zero, the rest as the layer left them).
[[nodiscard]] inline bool BoundedZero(void *pDest, uint64_t ullSize)
{
    auto *pucDest = static_cast<unsigned char *>(pDest);
    for (uint64_t ullDone = 0; ullDone < ullSize;) {
        const uint64_t ullPiece = BoundedPiece(ullSize - ullDone);
        if (memset_s(pucDest + ullDone, static_cast<size_t>(ullPiece), 0, static_cast<size_t>(ullPiece)) != 0) {
            return false;
        }
        ullDone += ullPiece;
    }
    return true;
}

// Copies ullCount bytes from pSrc to pDest, a destination of ullDestSize
// bytes; the ranges must not overlap. False when ullCount exceeds
// ullDestSize (nothing is written) or a piece was refused.
[[nodiscard]] inline bool BoundedCopy(void *pDest, uint64_t ullDestSize, const void *pSrc, uint64_t ullCount)
{
    if (ullCount > ullDestSize) return false;
    auto *pucDest = static_cast<unsigned char *>(pDest);
    const auto *pucSrc = static_cast<const unsigned char *>(pSrc);
    for (uint64_t ullDone = 0; ullDone < ullCount;) {
        const uint64_t ullPiece = BoundedPiece(ullCount - ullDone);
        const uint64_t ullRoom = BoundedPiece(ullDestSize - ullDone);
        if (memcpy_s(pucDest + ullDone, static_cast<size_t>(ullRoom), pucSrc + ullDone,
                     static_cast<size_t>(ullPiece)) != 0) {
            return false;
        }
        ullDone += ullPiece;
    }
    return true;
}

// ullCount records of T from the tracked allocator, every byte zero, with
// the caller's position (use DZ_ALLOC_ZEROED). Null when the size does not
// fit the allocator's 32-bit size type, the allocation fails, or the fill is
// refused (the block is freed again): a caller never sees a table that is
// partly left over from earlier use. ullCount 0 gives the allocator's block
// of no bytes.
//
// With ulAlign above 1 (a power of two) the records start on an
// ulAlign-byte boundary: the block is ulAlign - 1 bytes longer, *ppBlock
// receives the block itself (what to free), and only the records are
// zero-filled (use DZ_ALLOC_ZEROED_ALIGNED).
template <typename T>
T *AllocZeroed(uint64_t ullCount, uint32_t ulLine, const char *pcFile, uint32_t ulAlign = 1, void **ppBlock = nullptr)
{
    if (!SizeFits32(ullCount, sizeof(T))) return nullptr;
    const auto ulBytes = static_cast<uint32_t>(ullCount * sizeof(T));
    if (ulBytes > kU32Max - (ulAlign - 1U)) return nullptr;
    void *pBlock = RAXO_MemTypeMallocD(ulBytes + (ulAlign - 1U), 0U, ulLine, pcFile);
    if (pBlock == nullptr) return nullptr;
    const uintptr_t ulStart = (reinterpret_cast<uintptr_t>(pBlock) + (ulAlign - 1U)) & ~uintptr_t{ulAlign - 1U};
    void *pRecords = static_cast<unsigned char *>(pBlock) + (ulStart - reinterpret_cast<uintptr_t>(pBlock));
    if (!BoundedZero(pRecords, ulBytes)) {
        RAXO_MemTypeFreeD(pBlock, 0U, ulLine, pcFile);
        return nullptr;
    }
    if (ppBlock != nullptr) *ppBlock = pBlock;
    return static_cast<T *>(pRecords);
}

#define DZ_ALLOC_ZEROED(T, count) dz::AllocZeroed<T>((count), static_cast<uint32_t>(__LINE__), DZ_FILE)
#define DZ_ALLOC_ZEROED_ALIGNED(T, count, align, ppBlock)                                                              \
    dz::AllocZeroed<T>((count), static_cast<uint32_t>(__LINE__), DZ_FILE, (align), (ppBlock))

// The exported globals are plain C objects so that C hosts can name them;
// the library reaches the shared ones through these atomic accessors.
inline uint32_t LoadAcquire(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void StoreRelease(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline uint32_t LoadRelaxed(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void StoreRelaxed(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
template <typename T> inline T *LoadPtrAcquire(T *const *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T> inline void StorePtrRelease(T **p, T *v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// True when an adapter object is all zero bytes: never initialised, or destroyed.
template <typename T> inline bool IsZeroObject(const T &stObject)
{
    static const T s_stZero{};
    return RAXO_MemCmp(&stObject, &s_stZero, static_cast<uint32_t>(sizeof(T))) == 0;
}

/* ---------------------------------------------------------------------
 * Gates: who may use what start-up made and shut-down takes away
 *
 * A gate is one word: a closed bit and a count of those inside. A user
 * enters (never waiting: a closed gate refuses), works, and leaves; the
 * owner opens it once what it guards is made, and before taking that away
 * closes it and waits until the count it cares for is 0. The send gate
 * (framework.cpp) spreads its senders over several words, one cache line
 * each, so that a send writes only its thread's line; the timer gate
 * (timer.cpp) is one word that also counts the releases that work without
 * the timer mutex.
 *
 * The owner's waits block: a user that leaves a closed gate posts the gate
 * wake-up (GateWake), and the owner looks at the count again after every
 * token. An open gate's leave posts nothing, so a user pays one subtract
 * and nothing else. Only the owners wait on GateWake, and they are start-up and
 * shut-down, which the host never runs at once: one waiter at a time.
 * --------------------------------------------------------------------- */

// The wake-up of every gate's owner: made at load, never destroyed.
PermanentSem &GateWake();

class Gate {
public:
    static constexpr uint32_t kClosed = 0x80000000U;
    static constexpr uint32_t kCount = ~kClosed;

    constexpr Gate() = default;
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    // The cheap entry: one add, and a subtract when the gate turned out to
    // be closed. Closed is checked first, so that once closed the word is no
    // longer written and refused users never show in the count a drain
    // waits for (but for one that raced the close, for that moment).
    // Acquire: what the opener made is seen.
    bool Enter()
    {
        if ((__atomic_load_n(&m_ulWord, __ATOMIC_RELAXED) & kClosed) != 0) return false;
        const uint32_t ulOld = __atomic_fetch_add(&m_ulWord, 1U, __ATOMIC_ACQUIRE);
        if ((ulOld & kClosed) == 0) return true;
        Leave();
        return false;
    }

    // The exact entry, one compare-exchange: adds fnHowMany(word), decided
    // on the very word it changes; 0 refuses and changes nothing, so the
    // count never rises, not even for a moment, where fnHowMany refuses.
    // Returns what it added. Acquire as Enter.
    template <typename F> uint32_t EnterBy(F fnHowMany)
    {
        uint32_t ulOld = __atomic_load_n(&m_ulWord, __ATOMIC_RELAXED);
        uint32_t ulAdd = 0;
        do {
            ulAdd = fnHowMany(ulOld);
            if (ulAdd == 0) return 0;
        } while (
            !__atomic_compare_exchange_n(&m_ulWord, &ulOld, ulOld + ulAdd, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
        return ulAdd;
    }

    // The owner's own hold: counted whatever the closed bit says.
    void Hold() { (void)__atomic_fetch_add(&m_ulWord, 1U, __ATOMIC_ACQUIRE); }

    // Release: the leaver's work comes before what the drain does next. A
    // leave of a closed gate wakes its owner, whose drain looks again.
    void Leave(uint32_t ulHowMany = 1U)
    {
        const uint32_t ulOld = __atomic_fetch_sub(&m_ulWord, ulHowMany, __ATOMIC_RELEASE);
        if ((ulOld & kClosed) != 0) GateWake().Post();
    }

    bool IsClosed() const { return (__atomic_load_n(&m_ulWord, __ATOMIC_ACQUIRE) & kClosed) != 0; }

    // Those inside, of the part of the count in ulMask (acquire: their work
    // before they left is seen).
    uint32_t Inside(uint32_t ulMask = kCount) const { return __atomic_load_n(&m_ulWord, __ATOMIC_ACQUIRE) & ulMask; }

    // Opens the gate unless someone counted in ulMask is inside: false then,
    // and the gate stays closed. Release: a later entry sees what the
    // opener made.
    bool OpenWhenNone(uint32_t ulMask = 0)
    {
        uint32_t ulOld = __atomic_load_n(&m_ulWord, __ATOMIC_RELAXED);
        do {
            if ((ulOld & ulMask) != 0) return false;
        } while (!__atomic_compare_exchange_n(&m_ulWord, &ulOld, ulOld & ~kClosed, true, __ATOMIC_RELEASE,
                                              __ATOMIC_RELAXED));
        return true;
    }

    // Blocks until no one counted in ulMask is inside, then opens.
    void OpenOnceNone(uint32_t ulMask)
    {
        GateWake().TakeLeftovers();
        GateWake().WaitUntil([this, ulMask] { return OpenWhenNone(ulMask); });
    }

    // An entry ordered before the close on the word is counted and waited
    // for, one after it is refused.
    void Close() { (void)__atomic_fetch_or(&m_ulWord, kClosed, __ATOMIC_ACQ_REL); }

    // Closes, then blocks until no one counted in ulMask is inside.
    void CloseAndDrain(uint32_t ulMask = kCount)
    {
        Close();
        GateWake().TakeLeftovers();
        GateWake().WaitUntil([this, ulMask] { return Inside(ulMask) == 0; });
    }

private:
    uint32_t m_ulWord = kClosed;
};

// A gate spread over kShards 64-bit words, one cache line each, whose words
// also carry the trace sink's publication: a user enters and leaves the
// word that its pick names (a thread keeps one pick, from NextPick, for its
// life). Open, closed and drained as one gate.
//
// Each word holds the closed bit, a phase bit and five counts:
//  - kInside[0] / kInside[1]: users inside counted in phase 0 / 1: what
//    shut-down's drain and the sink setter's drain both wait for;
//  - kNeutral: users inside that no phase drain waits for (shut-down's own
//    hold, a health read, a sender before it blocks for a ring slot);
//  - kOutside[0] / kOutside[1]: sink calls of sends refused outside the
//    gate (before start-up, after shut-down, no block), which only the
//    phase drain waits for.
// An entry adds the unit of its kind in the phase its word shows, decided
// by one compare-exchange on that very word, and keeps the unit (Entry) to
// leave with. A phase flip (FlipPhase) moves every word to the other phase;
// once a word shows the new phase no entry into it counts in the old one, so
// the old phase's counts only fall. A caller that publishes something per
// phase (the trace sink's slots) writes the new phase's copy, flips, and
// waits (DrainPhase) until the old phase's counts are 0 in every word: then
// no user that may have read the old copy is inside.
//
// Memory order. A flip and the entries it races with change one word, so
// the word's modification order decides which phase an entry counts in; no
// other location takes part, so nothing needs to be sequentially
// consistent. The flip is a release (acq_rel) read-modify-write and an
// entry an acquire one: an entry that sees the new phase sees what was
// written before the flip. A leave and a move to kNeutral are releases, and
// the drains' loads acquires, so what the user did inside comes before what
// the drain's caller does next. A leave or move that finds the word's phase
// moved on posts the phase wake-up (the drain looks again); one that finds
// the gate closed and left a count the shut-down drain waits for posts
// GateWake.
//
// Each count has 14 bits (10 for the outside ones) per word: 16383 users
// inside per word at once, nested sends counted once each.
template <uint32_t kShards> class PhasedGate {
    static_assert((kShards & (kShards - 1U)) == 0, "a power of two");

public:
    static constexpr uint64_t kClosed = 1ULL << 63;
    static constexpr uint64_t kPhase = 1ULL << 62;
    static constexpr uint64_t kNeutral = 1ULL;
    static constexpr uint64_t kInside[2] = {1ULL << 14, 1ULL << 28};
    static constexpr uint64_t kOutside[2] = {1ULL << 42, 1ULL << 52};
    static constexpr uint64_t kField = (1ULL << 14) - 1U;
    static constexpr uint64_t kOutsideField = (1ULL << 10) - 1U;
    // What shut-down's drain waits for: everything but the outside counts.
    static constexpr uint64_t kDrained = (1ULL << 42) - 1U;

    // One user's place: its word and the unit it counts with (0: none).
    struct Entry {
        uint32_t ulShard;
        uint64_t ullUnit;
    };

    constexpr PhasedGate() = default;
    PhasedGate(const PhasedGate &) = delete;
    PhasedGate &operator=(const PhasedGate &) = delete;

    // Made at load; the phase drain's wake-up.
    bool MakeWake() { return m_stPhaseWake.Make(); }

    // Relaxed: it only spreads threads over the words, any is as safe.
    uint32_t NextPick() { return __atomic_fetch_add(&m_ulNextPick, 1U, __ATOMIC_RELAXED); }

    // A user of what the gate guards that may read the published copy:
    // counted in its word's phase; unit 0 when the gate is closed (nothing
    // counted, not even for a moment).
    Entry Enter(uint32_t ulPick)
    {
        return EnterAs(ulPick, true, [](uint64_t ullWord) { return kInside[PhaseOf(ullWord)]; });
    }
    // A user that reads no published copy: counted for shut-down only.
    Entry EnterNeutral(uint32_t ulPick)
    {
        return EnterAs(ulPick, true, [](uint64_t) { return kNeutral; });
    }
    // Shut-down's own hold: counted whatever the closed bit says.
    Entry Hold(uint32_t ulPick)
    {
        return EnterAs(ulPick, false, [](uint64_t) { return kNeutral; });
    }
    // A reader of the published copy that is not inside the gate (it may
    // be closed): counted for the phase drain only.
    Entry EnterOutside(uint32_t ulPick)
    {
        return EnterAs(ulPick, false, [](uint64_t ullWord) { return kOutside[PhaseOf(ullWord)]; });
    }

    // The phase an entry counts in, for the copy it reads (0 or 1; an
    // entry counted in no phase reads the phase its word shows now).
    uint32_t PhaseOfEntry(const Entry &stEntry) const
    {
        if (stEntry.ullUnit == kInside[1] || stEntry.ullUnit == kOutside[1]) return 1U;
        if (stEntry.ullUnit == kInside[0] || stEntry.ullUnit == kOutside[0]) return 0U;
        return PhaseOf(__atomic_load_n(&m_astShard[stEntry.ulShard].ullWord, __ATOMIC_ACQUIRE));
    }

    // Gives the entry's count back (nothing when its unit is 0).
    void Leave(Entry &stEntry)
    {
        const uint64_t ullUnit = stEntry.ullUnit;
        if (ullUnit == 0) return;
        stEntry.ullUnit = 0;
        const uint64_t ullOld = __atomic_fetch_sub(&m_astShard[stEntry.ulShard].ullWord, ullUnit, __ATOMIC_RELEASE);
        WakeAfter(ullOld, ullUnit, (ullUnit & kDrained) != 0);
    }

    // The entry no longer holds up a phase drain: an inside count moves to
    // kNeutral, an outside one is given back. One read-modify-write, only
    // when the entry is counted in a phase.
    void Unphase(Entry &stEntry)
    {
        const uint64_t ullUnit = stEntry.ullUnit;
        if (ullUnit == 0 || ullUnit == kNeutral) return;
        if ((ullUnit & kDrained) == 0) {
            Leave(stEntry);
            return;
        }
        stEntry.ullUnit = kNeutral;
        const uint64_t ullOld =
            __atomic_fetch_add(&m_astShard[stEntry.ulShard].ullWord, kNeutral - ullUnit, __ATOMIC_RELEASE);
        WakeAfter(ullOld, ullUnit, false);
    }

    // Moves every word to the other phase; returns the new one. Only one
    // flipper at a time (the caller's lock).
    uint32_t FlipPhase()
    {
        for (Line &l : m_astShard) (void)__atomic_fetch_xor(&l.ullWord, kPhase, __ATOMIC_ACQ_REL);
        return PhaseOf(__atomic_load_n(&m_astShard[0].ullWord, __ATOMIC_RELAXED));
    }

    // Blocks until no entry counted in ulPhase is in any word. Every count
    // in that phase only falls while another phase is shown, and every fall
    // posts the wake-up. A wait on an adapter semaphore: the caller holds a
    // cleanup record over it.
    void DrainPhase(uint32_t ulPhase)
    {
        m_stPhaseWake.TakeLeftovers();
        m_stPhaseWake.WaitUntil([this, ulPhase] {
            for (const Line &l : m_astShard) {
                const uint64_t ullWord = __atomic_load_n(&l.ullWord, __ATOMIC_ACQUIRE);
                if (Count(ullWord, kInside[ulPhase], kField) != 0 ||
                    Count(ullWord, kOutside[ulPhase], kOutsideField) != 0) {
                    return false;
                }
            }
            return true;
        });
    }

    // Whether the entry's word is closed (acquire).
    bool IsClosed(const Entry &stEntry) const
    {
        return (__atomic_load_n(&m_astShard[stEntry.ulShard].ullWord, __ATOMIC_ACQUIRE) & kClosed) != 0;
    }

    // Release: a later entry sees what the opener made.
    void Open()
    {
        for (Line &l : m_astShard) (void)__atomic_fetch_and(&l.ullWord, ~kClosed, __ATOMIC_RELEASE);
    }
    // An entry ordered before the close on a word is counted and waited for,
    // one after it is refused.
    void Close()
    {
        for (Line &l : m_astShard) (void)__atomic_fetch_or(&l.ullWord, kClosed, __ATOMIC_ACQ_REL);
    }
    // Users inside, of every kind shut-down waits for (acquire).
    uint32_t Inside() const
    {
        uint32_t ulCount = 0;
        for (const Line &l : m_astShard) {
            const uint64_t ullWord = __atomic_load_n(&l.ullWord, __ATOMIC_ACQUIRE);
            ulCount += static_cast<uint32_t>(Count(ullWord, kNeutral, kField) + Count(ullWord, kInside[0], kField) +
                                             Count(ullWord, kInside[1], kField));
        }
        return ulCount;
    }
    // Blocks until no user is inside; the gate is closed already.
    void Drain()
    {
        GateWake().TakeLeftovers();
        GateWake().WaitUntil([this] { return Inside() == 0; });
    }

private:
    static uint32_t PhaseOf(uint64_t ullWord) { return (ullWord & kPhase) != 0 ? 1U : 0U; }
    static uint64_t Count(uint64_t ullWord, uint64_t ullUnit, uint64_t ullField)
    {
        return (ullWord / ullUnit) & ullField;
    }

    // Adds fnUnit(word), decided on the very word it changes; a closed word
    // refuses when bIfOpen. Acquire: what the opener made and what the
    // flipper published are seen.
    template <typename F> Entry EnterAs(uint32_t ulPick, bool bIfOpen, F fnUnit)
    {
        Entry stEntry{ulPick & (kShards - 1U), 0};
        uint64_t *pullWord = &m_astShard[stEntry.ulShard].ullWord;
        uint64_t ullOld = __atomic_load_n(pullWord, __ATOMIC_RELAXED);
        uint64_t ullUnit = 0;
        do {
            if (bIfOpen && (ullOld & kClosed) != 0) return stEntry;
            ullUnit = fnUnit(ullOld);
        } while (!__atomic_compare_exchange_n(pullWord, &ullOld, ullOld + ullUnit, true, __ATOMIC_ACQUIRE,
                                              __ATOMIC_RELAXED));
        stEntry.ullUnit = ullUnit;
        return stEntry;
    }

    // After a leave or move of ullUnit that found ullOld: wakes a phase
    // drain when the unit's phase is no longer shown, and shut-down's drain
    // when the gate is closed and bForDrain.
    void WakeAfter(uint64_t ullOld, uint64_t ullUnit, bool bForDrain)
    {
        if (ullUnit != kNeutral &&
            static_cast<uint32_t>(ullUnit == kInside[1] || ullUnit == kOutside[1]) != PhaseOf(ullOld)) {
            m_stPhaseWake.Post();
        }
        if (bForDrain && (ullOld & kClosed) != 0) GateWake().Post();
    }

    struct alignas(64) Line {
        uint64_t ullWord = kClosed;
    };
    Line m_astShard[kShards];
    uint32_t m_ulNextPick = 0;
    PermanentSem m_stPhaseWake;
};

// The timers' two steps in start-up and shut-down (timer.cpp). Open:
// makes the timer mutex unless it exists, then opens the timer gate once no
// group release that works without the mutex is inside (blocking); false
// when the mutex could not be made (the gate stays closed). CloseAndDrain:
// closes the gate, blocks until no group operation that uses the mutex is
// inside, then destroys the mutex.
bool TimersOpen();
void TimersCloseAndDrain();

// For the scope of a wait that can end the calling thread (a deleted self
// task is ended inside the adapter's waits): should it end there, the
// adapter calls pfnUndo(pArg) first, which gives back what the caller has
// taken (a gate count, a reference, a block). The record lives in this
// object, so nothing is allocated. Without the adapter's cleanup operations
// it does nothing. When the adapter has run the record, the pop finds it off
// the stack and leaves it alone, so nothing is given back twice.
// bArm false: a scope that may or may not wait, told at run time, pays
// nothing when it will not.
class CancelCleanup {
public:
    // Whether the adapter has the cleanup operations (an adapter made
    // against the first header lacks them).
    static bool Available() { return RAXO_CleanupPush != nullptr && RAXO_CleanupPop != nullptr; }
    CancelCleanup(void (*pfnUndo)(void *), void *pArg, bool bArm = true) : m_bArmed(bArm && Available())
    {
        if (m_bArmed) RAXO_CleanupPush(&m_stRec, pfnUndo, pArg);
    }
    ~CancelCleanup()
    {
        if (m_bArmed) RAXO_CleanupPop(&m_stRec);
    }
    CancelCleanup(const CancelCleanup &) = delete;
    CancelCleanup &operator=(const CancelCleanup &) = delete;

private:
    bool m_bArmed;
    // Filled by the push; left as it is when not armed (nothing reads it).
    RAXO_CLEANUP_T m_stRec;
};

// While this thread runs a timer's expiry (ORVANE_DOZUDOVUR_TimeoutFunc,
// the time-out's send or a group callback): that timer's ulStopping, which a
// stop or release under way sets (timer.cpp). Null on every
// other thread and outside an expiry. KOR_SendMsg's wait for a free ring
// slot gives up once it reads non-zero there.
const uint32_t *ExpiryStopFlag();

// Shut-down: drops the self-task table's references on the end records of
// KOR_CreateSelfTask's tasks (a task still running frees its own) and the
// table of them (selftask.cpp).
void SelfTaskEndsRelease();

}  // namespace dz

#endif  // DOZUDOVUR_INTERNAL_H
