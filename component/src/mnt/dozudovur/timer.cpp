/*
 * Relative timers and timer groups.
 *
 * A single timer is a SingleTimer record allocated by KOR_StartRelTimer and
 * owned by the caller's handle until KOR_StopRelTimer releases it: the
 * RelTimer the handle points to, then the serial of that start, which its
 * time-outs carry so that KOR_IsTimeOutOf tells them from the time-outs of
 * an earlier start whose released record the allocator handed out again. A
 * timer
 * group is a RelTimerGrp record and an array of RelTimer members, owned by
 * its creator until KOR_FreeRelTimerGrp. Every start creates one adapter
 * timer whose expiry function is ORVANE_DOZUDOVUR_TimeoutFunc and whose
 * argument is the RelTimer; at expiry a single timer sends a time-out message
 * to its PID, a group member calls its group's callback.
 *
 * Locking. Single timers take no lock (one handle is used by one thread at a
 * time). Group members are started and stopped under the framework's timer
 * mutex (s_stTimerMutex, below), but that mutex is never held across an adapter
 * call that may wait for an expiry function: RAXO_StopRelTimer_Safe and
 * RAXO_FreeRelTimer wait for a callback that is running on the timer thread
 * (unless called from it), and a group callback may itself start or stop
 * members, which takes the timer mutex. Holding the mutex across such a wait
 * would deadlock: thread T stops member A under the mutex and waits for A's
 * callback, while A's callback waits for the mutex to start member B.
 *
 * So a stop works in three steps:
 *   1. under the mutex it checks the member and *claims* its adapter timer:
 *      it takes the handle out of the member (hTimer = null) and leaves
 *      ulRunning at 1. "ulRunning 1 and hTimer null" marks a member whose
 *      stop is in flight; no other state has it (a start sets ulRunning only
 *      once hTimer holds a started timer).
 *   2. without the mutex it stops and releases the claimed adapter timer.
 *   3. under the mutex again it settles the member: idle (ulRunning 0) on
 *      success; on failure the handle goes back, so the member is "as it was"
 *      (running), so that a failed stop can simply be repeated.
 * While a stop is in flight, a start of that member finds ulRunning 1 and
 * returns 0 without changing anything (it is ordered before the stop, which
 * then leaves the member idle), and a second stop returns 0x20060044 at once
 * (it is ordered after the first). Neither waits, so a callback that meets a
 * stop of its own member in flight never blocks on the thread that is waiting
 * for that callback. Because a start never rewrites a member while its
 * ulRunning is 1, the fields that ORVANE_DOZUDOVUR_TimeoutFunc reads on the
 * timer thread (pfnCallback, ulParam, ulName) are never written while an
 * expiry of the member's adapter timer may still be running.
 *
 * A stop wins over an expiry blocked on a full ring. ORVANE_DOZUDOVUR_TimeoutFunc
 * marks its thread with the record it runs for (t_pstExpiry) for the length
 * of the call. A stop or release sets the record's ulStopping before the
 * adapter calls that may wait for the record's expiry, and a stop that
 * leaves the record in place clears it again when it settles;
 * KOR_SendMsg's wait for a free ring slot, on a marked thread, waits in
 * slices and gives the send up once it sees the flag (framework.cpp). So the stop's wait ends within one slice, even when
 * the stopping thread is the very loop that would have to drain the ring.
 *
 * A release from a member's own callback, while another thread's stop of
 * that member is in flight, cannot wait for that stop: the stop waits for
 * this very callback. The release then finishes everything else and hands
 * the group over (ulValid kGrpHandedOver, under the mutex); the stop, when
 * it settles the member, frees the member array and the record. Whichever
 * of the two comes second under the mutex frees, so the memory goes once
 * neither uses it.
 *
 * The timer mutex's life. Shut-down destroys the mutex and the next start-up
 * makes it again while members nobody stopped go on calling their callbacks,
 * which may start and stop members. So every group operation that needs the
 * mutex first passes the timer gate and keeps its pass until its
 * last unlock (a stop: through all three steps): the mutex it unlocks is the
 * one it locked, never a destroyed or re-made one. A start or stop that finds
 * the gate closed fails with its adapter code; a release that finds it
 * closed waits until no operation is inside and then works without the
 * mutex, keeping start-up from opening the gate until it has finished.
 */
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dozudovur_internal.h"

// ---------------------------------------------------------------------------
// The time-out message: fields 1 to 6 of a MsgBlock header, then name and
// parameter where a block's pBody stands, then the record's address where a
// block's body begins, then two reserved 64-bit words.
// ---------------------------------------------------------------------------
#define DZ_HEADER_FIELD_AS_IN_BLOCK(field)                                                                             \
    static_assert(offsetof(TimeOutMsg, field) == offsetof(MsgBlock, field), "TimeOutMsg header layout: " #field)
DZ_HEADER_FIELD_AS_IN_BLOCK(ulSenderReserved);
DZ_HEADER_FIELD_AS_IN_BLOCK(ulSenderPid);
DZ_HEADER_FIELD_AS_IN_BLOCK(ulReceiverReserved);
DZ_HEADER_FIELD_AS_IN_BLOCK(ulReceiverPid);
DZ_HEADER_FIELD_AS_IN_BLOCK(ulReserved);
DZ_HEADER_FIELD_AS_IN_BLOCK(ucReserved);
#undef DZ_HEADER_FIELD_AS_IN_BLOCK
static_assert(offsetof(TimeOutMsg, ulName) == offsetof(MsgBlock, pBody), "ulName stands where a block's pBody stands");
static_assert(offsetof(TimeOutMsg, ulParam) == offsetof(MsgBlock, pBody) + sizeof(uint32_t),
              "ulParam follows ulName inside pBody's place");
static_assert(sizeof(uint32_t) * 2 == sizeof(void *), "name and parameter fill pBody's place");
static_assert(offsetof(TimeOutMsg, pstTimer) == sizeof(MsgBlock), "pstTimer stands where a block's body begins");
static_assert(offsetof(TimeOutMsg, aulReserved) == sizeof(MsgBlock) + sizeof(RelTimer *),
              "reserved words follow pstTimer");
static_assert(sizeof(TimeOutMsg) == sizeof(MsgBlock) + sizeof(RelTimer *) + 2 * sizeof(uint64_t), "TimeOutMsg size");

namespace {

/* ---------------------------------------------------------------------------
 * The timer mutex and the timer gate.
 *
 * Group members nobody stopped keep calling their callbacks on the timer
 * thread through shut-down and the next start-up, and a callback may start
 * or stop members. So the group operations use the timer mutex only inside
 * this gate, and shut-down destroys the mutex only once the gate is closed
 * and empty. One 32-bit word: the closed bit, the releases working without
 * the mutex (bits 16 to 30) and the group operations inside that use the
 * mutex (bits 0 to 15; far more than there can be threads).
 *
 *  - Closed at load. Start-up opens it (dz::TimersOpen) once the mutex
 *    exists; before that it blocks until every release working without the
 *    mutex has left.
 *  - A start or stop enters only while the gate is open (refused, it returns
 *    its adapter code) and leaves after its last unlock, so it locks and
 *    unlocks one and the same mutex.
 *  - A release enters the same way while the gate is open. While it is
 *    closed it counts itself as working without the mutex once no operation
 *    is inside; the members are then its own.
 *  - Shut-down (dz::TimersCloseAndDrain) closes it and blocks until no
 *    operation is inside, then destroys the mutex. Entering never waits, so
 *    an operation inside that waits for a running callback (an adapter stop)
 *    never waits for shut-down through that callback: its group operations
 *    are refused.
 * The drains block on the gates' wake-up, which a leave of the closed gate
 * posts (dz::Gate).
 * ------------------------------------------------------------------------- */

// The word's count: operations that use the mutex in its low half, releases
// without it above (kTimerGateAlone each).
constexpr uint32_t kTimerGateAlone = 0x00010000U;
constexpr uint32_t kTimerGateAloneMask = 0x7FFF0000U;
constexpr uint32_t kTimerGateUsersMask = 0x0000FFFFU;

dz::Gate s_stTimerGate;
dz::Mutex s_stTimerMutex;
// Written by start-up and shut-down only (which never run at once), read by
// nobody else: the gate tells the group operations whether the mutex exists.
bool s_bTimerMutexMade = false;

// A release waiting for a stop in flight blocks here; the stop, when it
// settles its member, posts one token per waiting release (counted under the
// timer mutex), and each release looks at its member again. Made at load,
// never destroyed: a release inside the gate always finds it.
dz::PermanentSem s_stStopSettled;
uint32_t s_ulReleasesWaiting DZ_GUARDED_BY(s_stTimerMutex) = 0;

__attribute__((constructor)) void MakeTimerWakeAtLoad() { (void)s_stStopSettled.Make(); }

// Acquire on entry: pairs with the open, so the mutex is seen initialised.
// Release on leave (dz::Gate::Leave): pairs with shut-down's drain, so the
// last unlock comes before the destroy.
bool TimerGateEnter()
{
    return s_stTimerGate.EnterBy([](uint32_t ulWord) { return (ulWord & dz::Gate::kClosed) != 0 ? 0U : 1U; }) != 0;
}

void TimerGateLeave() { s_stTimerGate.Leave(); }

// While the gate is closed but operations are still inside, the mutex is
// still there (shut-down destroys it only once they have left), so the
// release joins them and uses it: it never waits for them, one of which
// may be a stop waiting for the very callback that runs this release. Once
// none is inside none can enter any more, and the release works alone; the
// entry's acquire takes the member changes of those that left, and its own
// leave passes its changes on (release) to the next open.
bool TimerGateEnterForRelease()
{
    return s_stTimerGate.EnterBy([](uint32_t ulWord) {
        const bool bAlone = (ulWord & dz::Gate::kClosed) != 0 && (ulWord & kTimerGateUsersMask) == 0;
        return bAlone ? kTimerGateAlone : 1U;
    }) == 1U;
}

void TimerGateLeaveAlone() { s_stTimerGate.Leave(kTimerGateAlone); }

}  // namespace

namespace dz {

bool TimersOpen()
{
    if (!s_bTimerMutexMade) {
        if (!s_stTimerMutex.Init()) return false;
        s_bTimerMutexMade = true;
    }
    if (!s_stStopSettled.Make()) return false;
    s_stTimerGate.OpenOnceNone(kTimerGateAloneMask);
    return true;
}

// Should the adapter refuse the destroy, the mutex is still an intact one:
// it stays marked as made, and the next start-up opens the gate on it
// instead of initialising it over.
void TimersCloseAndDrain()
{
    s_stTimerGate.CloseAndDrain(kTimerGateUsersMask);
    if (s_bTimerMutexMade && s_stTimerMutex.Destroy()) s_bTimerMutexMade = false;
}

}  // namespace dz

namespace {

// A single timer's record. The host sees only the RelTimer (its handle is
// the record's address), whose layout and size stay as published; the
// serial of the start sits behind it. Group members are bare RelTimers.
struct SingleTimer {
    RelTimer stTimer;
    uint64_t ullSerial;  // never 0; written before the adapter timer is armed
};
static_assert(offsetof(SingleTimer, stTimer) == 0, "the handle is the record's address");

// The last serial handed out; process-wide, so serials never repeat across
// shut-down and start-up (64 bits do not wrap). Relaxed: the serial only
// has to be unique; the adapter's arming orders it for the expiry.
std::atomic<uint64_t> s_ullLastSerial{0};

inline uint64_t NextSerial() { return s_ullLastSerial.fetch_add(1U, std::memory_order_relaxed) + 1U; }

// The serial of a single timer's record (one KOR_StartRelTimer allocated).
inline uint64_t SerialOf(const RelTimer *pstTimer)
{
    return reinterpret_cast<const SingleTimer *>(pstTimer)->ullSerial;
}

// Builds and sends a single timer's time-out naming the start ullSerial (0:
// none).
void SendTimeOut(const RelTimer *pstTimer, uint64_t ullSerial);

// ulValid of a group: made by KOR_InitReltimerGrp, or being released by
// KOR_FreeRelTimerGrp (which puts 1 back when it fails).
constexpr uint32_t kGrpValid = 1U;
constexpr uint32_t kGrpReleasing = 2U;
// Released but for one member whose stop (from another thread) was still in
// flight: that stop frees the group when it settles the member.
constexpr uint32_t kGrpHandedOver = 3U;

// The record whose expiry this thread runs (ORVANE_DOZUDOVUR_TimeoutFunc),
// or null.
thread_local RelTimer *t_pstExpiry = nullptr;

// A stop or release of pstTimer is under way (and may wait for its expiry):
// an expiry of it blocked on a full ring gives its send up. A stop from that
// expiry itself waits for nothing and has cleared the mark again before the
// expiry's next send, which is therefore not given up; so no look at this
// thread's mark is needed here (it would cost a thread-local access on
// every stop). Relaxed: the flag carries no data with it; the expiry only
// has to see it within one slice of its wait.
inline void MarkStopping(RelTimer *pstTimer) { dz::StoreRelaxed(&pstTimer->ulStopping, 1U); }

inline void ClearStopping(RelTimer *pstTimer) { dz::StoreRelaxed(&pstTimer->ulStopping, 0U); }

// The array of ulCount records at pstTimers holds the record whose expiry
// this thread runs.
inline bool ExpiryIn(const RelTimer *pstTimers, uint32_t ulCount)
{
    const auto ulExpiry = reinterpret_cast<uintptr_t>(t_pstExpiry);
    const auto ulBegin = reinterpret_cast<uintptr_t>(pstTimers);
    return t_pstExpiry != nullptr && ulExpiry >= ulBegin && (ulExpiry - ulBegin) / sizeof(RelTimer) < ulCount;
}

// Mode 0 is a one-shot adapter timer (kind flag 1), mode 1 a periodic one
// (kind flag 0): the adapter receives the inverted flag.
inline uint32_t KindFlag(uint8_t ucMode) { return ucMode == 0U ? RAXO_TIMER_ONESHOT : RAXO_TIMER_PERIODIC; }

inline bool ModeValid(uint8_t ucMode) { return ucMode == 0U || ucMode == 1U; }

inline RAXO_TIMER_T CreateAdapterTimer(uint8_t ucMode, uint32_t ulLine)
{
    return RAXO_CreateRelTimerM(ORVANE_DOZUDOVUR_TimeoutFunc, KindFlag(ucMode), ulLine, DZ_FILE);
}

inline bool PidInRange(uint64_t ulPid) { return ulPid < static_cast<uint64_t>(dz::LoadAcquire(&g_ulPidNum)); }

// ulValid is read before the timer mutex is taken (the argument checks come
// first) and written by KOR_FreeRelTimerGrp under it, so it is accessed
// atomically.
inline uint32_t LoadValid(const RelTimerGrp *pstGrp) { return dz::LoadAcquire(&pstGrp->ulValid); }
inline void StoreValid(RelTimerGrp *pstGrp, uint32_t ulValue) { dz::StoreRelease(&pstGrp->ulValid, ulValue); }

// A member whose stop (or whose release by KOR_FreeRelTimerGrp) is in flight:
// its adapter timer has been claimed by the stopping thread.
inline bool StopInFlight(const RelTimer *pstMember)
{
    return pstMember->ulRunning != 0U && pstMember->hTimer == nullptr;
}

// One group operation's pass through the timer gate (above), for its
// whole run: while it is held the timer mutex exists, and is the very mutex
// that the operation locked first, until the operation's last unlock. A
// release waits while it holds the pass (for a stop in flight), and a
// deleted self task is ended in such a wait: the pass then leaves the gate
// first, or the count it left raised would hold the next shut-down's drain
// (or the next start-up's open) for ever.
class GatePass {
public:
    enum class Kind { kStartStop, kRelease };
    explicit GatePass(Kind eKind)
        : m_eKind(eKind), m_bMutex(eKind == Kind::kStartStop ? TimerGateEnter() : TimerGateEnterForRelease())
    {}
    ~GatePass() { Leave(); }
    GatePass(const GatePass &) = delete;
    GatePass &operator=(const GatePass &) = delete;

    // False for a refused start or stop, and for a release that has the
    // members to itself because the gate is closed.
    bool WithMutex() const { return m_bMutex; }

private:
    void Leave() const
    {
        if (m_bMutex) {
            TimerGateLeave();
        } else if (m_eKind == Kind::kRelease) {
            TimerGateLeaveAlone();
        }
    }
    static void UndoPass(void *pArg) { static_cast<const GatePass *>(pArg)->Leave(); }

    Kind m_eKind;
    bool m_bMutex;
    // After the fields Leave reads. Only a release waits where a thread can
    // be ended (for a stop in flight); a start or a stop waits only for a
    // running callback, which is no cancellation point, and so pays nothing.
    dz::CancelCleanup m_stUndo{UndoPass, this, m_eKind == Kind::kRelease};
};

// The timer mutex when the pass came with it, for a dz::MaybeLockGuard; null for
// a release without it, which needs no lock (no operation that changes
// members runs meanwhile).
inline dz::Mutex *TimerMutexOf(const GatePass &stPass) { return stPass.WithMutex() ? &s_stTimerMutex : nullptr; }

}  // namespace

// ===========================================================================
// Single timers
// ===========================================================================

extern "C" DOZUDOVUR_API uint32_t KOR_StartRelTimer(RelTimer **phTimer, uint64_t ulPid, uint32_t ulLength,
                                                    uint32_t ulName, uint32_t ulParam, uint8_t ucMode)
{
    if (phTimer == nullptr || !PidInRange(ulPid)) {
        return KOR_ERR_TMR_ARG;
    }
    if (!ModeValid(ucMode)) {
        return KOR_ERR_TMR_MODE;
    }
    if (*phTimer != nullptr) {
        return 0U;  // a timer is held already: left alone, nothing created
    }

    auto *pstRecord = DZ_ALLOC_ZEROED(SingleTimer, 1);
    if (pstRecord == nullptr) {
        return KOR_ERR_TMR_NOMEM;
    }
    pstRecord->ullSerial = NextSerial();
    RelTimer *pstTimer = &pstRecord->stTimer;
    pstTimer->ulPid = ulPid;
    pstTimer->pfnCallback = nullptr;
    pstTimer->ulMode = ucMode;
    pstTimer->ulLength = ulLength;
    pstTimer->ulParam = ulParam;
    pstTimer->ulName = ulName;

    pstTimer->hTimer = CreateAdapterTimer(ucMode, static_cast<uint32_t>(__LINE__));
    if (pstTimer->hTimer == nullptr) {
        DZ_FREE(pstRecord);
        return KOR_ERR_TMR_ADAPTER;
    }
    // ulRunning is set before the adapter timer is armed rather than after:
    // with a short length the time-out may reach the owner's message function
    // (another thread) before RAXO_StartRelTimer has even returned, and the
    // record it points to is then complete. If the start fails the record is
    // released anyway, so nobody sees the difference.
    pstTimer->ulRunning = 1U;
    if (RAXO_StartRelTimer(pstTimer->hTimer, ulLength, pstTimer) != 0) {
        // The adapter timer that was created but refused to start is
        // released too, so that nothing leaks. It was
        // never armed, so its function is not running and cannot be called.
        DZ_BUGCHECK(RAXO_FreeRelTimer(pstTimer->hTimer));
        DZ_FREE(pstRecord);
        return KOR_ERR_TMR_ADAPTER;
    }
    *phTimer = pstTimer;
    return 0U;
}

extern "C" DOZUDOVUR_API uint32_t KOR_StopRelTimer(RelTimer **phTimer)
{
    if (phTimer == nullptr || *phTimer == nullptr) {
        return KOR_ERR_TMR_STOP_ARG;
    }
    RelTimer *pstTimer = *phTimer;
    if (pstTimer->ulRunning == 1U) {
        // Both wait for an expiry of this timer that is running on the timer
        // thread (the time-out being sent), so the record is released below
        // only once ORVANE_DOZUDOVUR_TimeoutFunc has let go of it. A time-out
        // still waiting for a slot of a full ring gives up once it sees the
        // mark, so the wait is short even when this is the loop of that
        // ring (the owner's message function stopping its own timer).
        MarkStopping(pstTimer);
        if (RAXO_StopRelTimer_Safe(pstTimer->hTimer, nullptr, nullptr) != 0) {
            ClearStopping(pstTimer);
            return KOR_ERR_TMR_STOP_ADAPTER;
        }
        if (RAXO_FreeRelTimer(pstTimer->hTimer) != 0) {
            ClearStopping(pstTimer);
            return KOR_ERR_TMR_STOP_ADAPTER;
        }
    }
    RAXO_FreeRelTimerArg_safe(pstTimer);  // the whole SingleTimer: the handle is its address
    *phTimer = nullptr;
    return 0U;
}

extern "C" DOZUDOVUR_API void ORVANE_DOZUDOVUR_TimeoutFunc(void *pArg)
{
    auto *pstTimer = static_cast<RelTimer *>(pArg);
    if (pstTimer == nullptr) {
        return;
    }
    // Everything needed is read before the callback or the send; the record
    // is not touched afterwards (a stop may release it as soon as this
    // function returns, or the callback may stop its own member). Only its
    // ulStopping is read meanwhile, by a send waiting for a ring slot.
    RelTimer *const pstOuter = t_pstExpiry;
    t_pstExpiry = pstTimer;
    const RelTimerCallback pfnCallback = pstTimer->pfnCallback;
    if (pfnCallback != nullptr) {
        const uint32_t ulParam = pstTimer->ulParam;
        const uint32_t ulName = pstTimer->ulName;
        pfnCallback(ulParam, ulName);
    } else {
        SendTimeOut(pstTimer, SerialOf(pstTimer));
    }
    t_pstExpiry = pstOuter;
}

namespace dz {
const uint32_t *ExpiryStopFlag() { return t_pstExpiry == nullptr ? nullptr : &t_pstExpiry->ulStopping; }
}  // namespace dz

namespace {

void SendTimeOut(const RelTimer *pstTimer, uint64_t ullSerial)
{
    const uint64_t ulPid = pstTimer->ulPid;
    const uint32_t ulName = pstTimer->ulName;
    const uint32_t ulParam = pstTimer->ulParam;

    auto *pstMsg = DZ_ALLOC_ZEROED(TimeOutMsg, 1);
    if (pstMsg == nullptr) {
        return;  // the expiry is lost, silently
    }
    pstMsg->ulSenderReserved = KOR_TIMEOUT_MARK;
    pstMsg->ulSenderPid = KOR_TIMEOUT_SENDER_PID;
    pstMsg->ulReceiverReserved = KOR_TIMEOUT_MARK;
    pstMsg->ulReceiverPid = static_cast<uint32_t>(ulPid);
    pstMsg->ulReserved = 0U;
    pstMsg->ucReserved = 0U;
    pstMsg->ulName = ulName;
    pstMsg->ulParam = ulParam;
    pstMsg->pstTimer = const_cast<RelTimer *>(pstTimer);
    pstMsg->aulReserved[0] = ullSerial;
    // Sent with the timer's 64-bit PID as the sending PID. A refused block is
    // freed by KOR_SendMsg itself; the result is not looked at.
    (void)KOR_SendMsg(ulPid, reinterpret_cast<MsgBlock *>(pstMsg));
}

}  // namespace

// A record of the host's own may be any RelTimer, so nothing behind it is
// read: the time-out names no start.
extern "C" DOZUDOVUR_API void ORVANE_DOZUDOVUR_SendTimeOutMsg(RelTimer *pstTimer)
{
    if (pstTimer == nullptr) {
        return;
    }
    SendTimeOut(pstTimer, 0U);
}

// A group member's record has no serial behind it (and its expiries send
// nothing), so it is refused before the serial is read.
extern "C" DOZUDOVUR_API uint32_t KOR_IsTimeOutOf(const MsgBlock *pstMsg, const RelTimer *pstTimer)
{
    if (pstMsg == nullptr || pstTimer == nullptr) {
        return 0U;
    }
    if (!KOR_IS_TIMEOUT_MSG(pstMsg) || pstTimer->pfnCallback != nullptr) {
        return 0U;
    }
    // A time-out that names no start (0) matches none, and the record behind
    // a host's own RelTimer is then never read.
    const auto *pstTimeOut = reinterpret_cast<const TimeOutMsg *>(pstMsg);
    const uint64_t ullSerial = pstTimeOut->aulReserved[0];
    return (pstTimeOut->pstTimer == pstTimer && ullSerial != 0U && ullSerial == SerialOf(pstTimer)) ? 1U : 0U;
}

// ===========================================================================
// Timer groups
// ===========================================================================

extern "C" DOZUDOVUR_API uint32_t KOR_InitReltimerGrp(RelTimerGrp **ppstGrp, uint64_t ulPid, uint32_t ulCount,
                                                      RelTimerCallback pfnCallback)
{
    if (ppstGrp == nullptr) {
        return KOR_ERR_GRP_NULL_OUT;
    }
    if (pfnCallback == nullptr) {
        return KOR_ERR_GRP_NULL_CB;
    }
    if (!PidInRange(ulPid)) {
        return KOR_ERR_GRP_PID;
    }
    // A member array whose size does not fit the allocator's
    // 32-bit size type is an allocation failure, found before anything is
    // allocated, never an under-allocated array.
    if (!dz::SizeFits32(ulCount, sizeof(RelTimer))) {
        return KOR_ERR_GRP_NOMEM;
    }

    auto *pstGrp = DZ_ALLOC_ZEROED(RelTimerGrp, 1);
    if (pstGrp == nullptr) {
        return KOR_ERR_GRP_NOMEM;
    }
    pstGrp->ulValid = kGrpValid;
    pstGrp->ulPid = ulPid;
    pstGrp->pfnCallback = pfnCallback;
    pstGrp->ulCount = ulCount;

    // A group of 0 members gets the adapter's unique block of no bytes
    // (RAXO_MemTypeMallocD with size 0): it is created, and no index is
    // accepted by the start and stop.
    auto *pstTimers = DZ_ALLOC_ZEROED(RelTimer, ulCount);
    if (pstTimers == nullptr) {
        DZ_FREE(pstGrp);
        return KOR_ERR_GRP_NOMEM;
    }
    for (uint32_t i = 0; i < ulCount; ++i) {
        RelTimer *pstMember = &pstTimers[i];
        pstMember->ulPid = ulPid;
        pstMember->pfnCallback = pfnCallback;
    }
    pstGrp->pstTimers = pstTimers;
    *ppstGrp = pstGrp;
    return 0U;
}

namespace {

// KOR_StartRelTimerofGrp past its argument checks, inside the gate and under
// the timer mutex.
uint32_t StartMember(RelTimerGrp *pstGrp, uint32_t ulIndex, uint32_t ulLength, uint32_t ulName, uint8_t ucMode)
    DZ_REQUIRES(s_stTimerMutex)
{
    // KOR_FreeRelTimerGrp may have begun since the first look: it marks the
    // group under this mutex, so a start that gets the mutex afterwards
    // starts nothing that the release would miss.
    if (LoadValid(pstGrp) != kGrpValid) {
        return KOR_ERR_GRP_START_GRP;
    }
    RelTimer *pstMember = &pstGrp->pstTimers[ulIndex];
    if (pstMember->ulRunning != 0U) {
        return 0U;  // started already, expired and not stopped, or being stopped
    }
    if (pstMember->hTimer != nullptr) {
        // The adapter timer of an earlier start that the adapter refused to
        // arm (kept in hTimer so that the group's release frees it). It is
        // released before the new one is created so that a restart does not
        // leak it; never armed, it has no expiry running, so releasing it
        // here under the mutex cannot wait for a callback.
        if (RAXO_FreeRelTimer(pstMember->hTimer) != 0) {
            return KOR_ERR_GRP_START_ADAPTER;
        }
        pstMember->hTimer = nullptr;
    }
    // ulRunning is 0: no stop is in flight and every earlier adapter timer of
    // this member has been released (so no expiry of it reads these fields).
    pstMember->ulName = ulName;
    pstMember->ulMode = ucMode;
    pstMember->ulLength = ulLength;
    pstMember->ulParam = ulIndex;
    pstMember->pfnCallback = pstGrp->pfnCallback;

    // Creating and arming do not wait for expiry functions, so they may run
    // under the mutex.
    pstMember->hTimer = CreateAdapterTimer(ucMode, static_cast<uint32_t>(__LINE__));
    if (pstMember->hTimer == nullptr) {
        return KOR_ERR_GRP_START_ADAPTER;
    }
    if (RAXO_StartRelTimer(pstMember->hTimer, ulLength, pstMember) != 0) {
        return KOR_ERR_GRP_START_ADAPTER;  // hTimer keeps the handle, ulRunning stays 0
    }
    // An expiry that comes at once runs the callback, whose own start or
    // stop of this member waits for the mutex and so sees ulRunning 1.
    pstMember->ulRunning = 1U;
    return 0U;
}

// Step 1 of a stop (see the file comment), inside the gate: claims the
// member's adapter timer into *phTimer, or returns why there is nothing to
// stop.
uint32_t ClaimForStop(RelTimerGrp *pstGrp, RelTimer *pstMember, RAXO_TIMER_T *phTimer)
{
    const dz::LockGuard stLock(s_stTimerMutex);
    if (LoadValid(pstGrp) != kGrpValid) {
        return KOR_ERR_GRP_STOP_INVALID;  // the release has begun meanwhile
    }
    if (pstMember->ulRunning == 0U) {
        return KOR_ERR_GRP_STOP_IDLE;
    }
    if (pstMember->hTimer == nullptr) {
        // Another stop of this member is in flight: this one is ordered
        // after it and finds the member not running. It does not wait, which
        // keeps a callback that stops its own member from blocking on the
        // thread that waits for that very callback.
        return KOR_ERR_GRP_STOP_IDLE;
    }
    *phTimer = pstMember->hTimer;
    pstMember->hTimer = nullptr;  // claimed; ulRunning stays 1 meanwhile
    return 0U;
}

// Step 3 of a stop, inside the gate: settles the member under the mutex.
// *pbFreeGroup: the group was handed over to this stop by a release from
// the member's own callback, and is now the caller's to free.
// Every release waiting for a stop to settle is woken to look again.
uint32_t SettleStopLocked(RelTimerGrp *pstGrp, RelTimer *pstMember, RAXO_TIMER_T hTimer, int32_t lResult,
                          bool *pbFreeGroup, uint32_t *pulWake) DZ_REQUIRES(s_stTimerMutex)
{
    *pulWake = s_ulReleasesWaiting;
    s_ulReleasesWaiting = 0;
    ClearStopping(pstMember);
    if (lResult != 0) {
        // The member stays as it was: running, with its adapter timer. No
        // start or stop could change it meanwhile (ulRunning was 1), and a
        // release of the group waits for this stop to settle. A group
        // handed over is then left as it is (its memory still belongs to an
        // adapter timer that may fire): leaked, never freed under it.
        pstMember->hTimer = hTimer;
        return KOR_ERR_GRP_STOP_ADAPTER;
    }
    pstMember->ulRunning = 0U;  // hTimer is null already
    *pbFreeGroup = LoadValid(pstGrp) == kGrpHandedOver;
    return 0U;
}

uint32_t SettleStop(RelTimerGrp *pstGrp, RelTimer *pstMember, RAXO_TIMER_T hTimer, int32_t lResult, bool *pbFreeGroup)
{
    uint32_t ulWake = 0;
    uint32_t ulResult = 0;
    {
        const dz::LockGuard stLock(s_stTimerMutex);
        ulResult = SettleStopLocked(pstGrp, pstMember, hTimer, lResult, pbFreeGroup, &ulWake);
    }
    for (uint32_t i = 0; i < ulWake; ++i) s_stStopSettled.Post();
    return ulResult;
}

// The last step of a group's release: the member array, then the record.
// RAXO_FreeRelTimerArg_safe waits for a member's callback still running
// on the timer thread (unless called from it): a callback that stopped its
// own member and then went on to call this group's start or stop finishes
// before the memory goes.
void FreeGroupMemory(RelTimerGrp *pstGrp)
{
    if (pstGrp->pstTimers != nullptr) {
        if (ExpiryIn(pstGrp->pstTimers, pstGrp->ulCount)) {
            // Released from a member's own callback: the rest of that call
            // must not read a stop mark from the freed array.
            t_pstExpiry = nullptr;
        }
        RAXO_FreeRelTimerArg_safe(pstGrp->pstTimers);
        pstGrp->pstTimers = nullptr;
    }
    RAXO_FreeRelTimerArg_safe(pstGrp);
}

}  // namespace

extern "C" DOZUDOVUR_API uint32_t KOR_StartRelTimerofGrp(RelTimerGrp *pstGrp, uint32_t ulIndex, uint32_t ulLength,
                                                         uint32_t ulName, uint8_t ucMode)
{
    if (pstGrp == nullptr || LoadValid(pstGrp) != kGrpValid) {
        return KOR_ERR_GRP_START_GRP;
    }
    if (ulIndex >= pstGrp->ulCount) {
        return KOR_ERR_GRP_START_INDEX;
    }
    if (!ModeValid(ucMode)) {
        return KOR_ERR_GRP_START_MODE;
    }
    // A closed gate: before start-up has made the timer mutex, or once
    // shut-down has begun to destroy it. Nothing is locked and the member is
    // unchanged.
    const GatePass stPass(GatePass::Kind::kStartStop);
    if (!stPass.WithMutex()) {
        return KOR_ERR_GRP_START_ADAPTER;
    }
    const dz::LockGuard stLock(s_stTimerMutex);
    return StartMember(pstGrp, ulIndex, ulLength, ulName, ucMode);
}

extern "C" DOZUDOVUR_API uint32_t KOR_StopRelTimerofGrp(RelTimerGrp *pstGrp, uint32_t ulIndex)
{
    if (pstGrp == nullptr) {
        return KOR_ERR_GRP_STOP_NULL;
    }
    if (LoadValid(pstGrp) != kGrpValid) {
        return KOR_ERR_GRP_STOP_INVALID;
    }
    if (ulIndex >= pstGrp->ulCount) {
        return KOR_ERR_GRP_STOP_INDEX;
    }
    // The pass is held through all three steps, so that step 3 settles the
    // member under the mutex that step 1 claimed it under.
    const GatePass stPass(GatePass::Kind::kStartStop);
    if (!stPass.WithMutex()) {
        return KOR_ERR_GRP_STOP_ADAPTER;  // see KOR_StartRelTimerofGrp
    }
    RelTimer *pstMember = &pstGrp->pstTimers[ulIndex];
    RAXO_TIMER_T hTimer = nullptr;
    const uint32_t ulClaim = ClaimForStop(pstGrp, pstMember, &hTimer);
    if (ulClaim != 0U) {
        return ulClaim;
    }

    // Without the mutex: both calls may wait for the member's callback, whose
    // own group operations never wait for this pass (entering never waits),
    // and whose send to a full ring gives up once it sees the mark.
    MarkStopping(pstMember);
    int32_t lResult = RAXO_StopRelTimer_Safe(hTimer, nullptr, nullptr);
    if (lResult == 0) {
        lResult = RAXO_FreeRelTimer(hTimer);
    }
    bool bFreeGroup = false;
    const uint32_t ulResult = SettleStop(pstGrp, pstMember, hTimer, lResult, &bFreeGroup);
    if (bFreeGroup) {
        FreeGroupMemory(pstGrp);
    }
    return ulResult;
}

namespace {

// Takes a member's adapter timer out for its release into *phTimer (null
// when it has none), once no stop of it is in flight. False, nothing taken,
// for the member whose callback runs on this thread while another thread's
// stop of it is in flight: that stop waits for this very callback, so it is
// not waited for here (the stop finishes the release, see ReleaseMembers).
bool ClaimForRelease(RelTimer *pstMember, const GatePass &stPass, RAXO_TIMER_T *phTimer)
{
    if (!stPass.WithMutex()) {
        // Alone: no stop is inside the gate, so none is in flight.
        *phTimer = pstMember->hTimer;
        pstMember->hTimer = nullptr;
        return true;
    }
    for (;;) {
        {
            const dz::LockGuard stLock(s_stTimerMutex);
            if (!StopInFlight(pstMember)) {
                *phTimer = pstMember->hTimer;
                pstMember->hTimer = nullptr;  // claimed, as a stop does
                return true;
            }
            if (pstMember == t_pstExpiry) {
                return false;
            }
            ++s_ulReleasesWaiting;
        }
        // A stop of this member began before the group was marked. It
        // settles the member shortly without needing anything from this
        // thread (a stop from a callback never waits; a stop from another
        // thread waits at most for the member's running callback, which this
        // thread does not hold up) and then wakes this release, which looks
        // again. Counted under the mutex before the wait, so the wake-up is
        // not missed; a token left by a release ended here costs a later
        // release one more look.
        s_stStopSettled.Wait();
    }
}

enum class ReleaseEnd { kReleased, kAdapterFailed, kHandedOver };

// Makes a group whose release stopped part-way valid again: members already
// released keep no adapter timer, the rest are untouched but for the marks,
// taken off again where no stop is in flight. Caller: the timer mutex when
// the pass has it.
void Revalidate(RelTimerGrp *pstGrp)
{
    for (uint32_t k = 0; k < pstGrp->ulCount; ++k) {
        if (!StopInFlight(&pstGrp->pstTimers[k])) {
            ClearStopping(&pstGrp->pstTimers[k]);
        }
    }
    StoreValid(pstGrp, kGrpValid);
}

// A release whose thread is ended while it waits for a stop in flight (a
// deleted self task, in ClaimForRelease's wait) leaves the group valid,
// so that it can be released again, rather than half released for ever.
struct ReleaseInFlight {
    RelTimerGrp *pstGrp;
    const GatePass *pstPass;
};

void UndoRelease(void *pArg)
{
    const auto *pstRel = static_cast<const ReleaseInFlight *>(pArg);
    const dz::MaybeLockGuard stLock(TimerMutexOf(*pstRel->pstPass));
    Revalidate(pstRel->pstGrp);
}

// KOR_FreeRelTimerGrp's work on the members, inside the gate. kAdapterFailed:
// the adapter failed to release a member's timer (the group is valid again);
// kHandedOver: a stop in flight frees the group (see the file comment).
ReleaseEnd ReleaseMembers(RelTimerGrp *pstGrp, const GatePass &stPass)
{
    // Marked under the mutex (when the pass has it): from here on a start or
    // stop (for example from a member's callback on the timer thread)
    // refuses the group, so no member is started behind the loop below.
    {
        const dz::MaybeLockGuard stLock(TimerMutexOf(stPass));
        StoreValid(pstGrp, kGrpReleasing);
    }
    if (pstGrp->pstTimers == nullptr) {
        return ReleaseEnd::kReleased;
    }
    // Every member, idle ones too: a callback that stopped its own member
    // may still run, and the release of the array waits for it.
    for (uint32_t i = 0; i < pstGrp->ulCount; ++i) {
        MarkStopping(&pstGrp->pstTimers[i]);
    }
    RelTimer *pstHandedOver = nullptr;
    const ReleaseInFlight stRel{pstGrp, &stPass};
    const dz::CancelCleanup stUndo(UndoRelease, const_cast<ReleaseInFlight *>(&stRel));
    for (uint32_t i = 0; i < pstGrp->ulCount; ++i) {
        RelTimer *pstMember = &pstGrp->pstTimers[i];
        RAXO_TIMER_T hTimer = nullptr;
        if (!ClaimForRelease(pstMember, stPass, &hTimer)) {
            pstHandedOver = pstMember;
            continue;
        }
        if (hTimer == nullptr) {
            continue;
        }
        // A stop the adapter refuses leaves the free below to say whether
        // the timer is gone.
        (void)RAXO_StopRelTimer_Safe(hTimer, nullptr, nullptr);
        const bool bReleased = RAXO_FreeRelTimer(hTimer) == 0;
        const dz::MaybeLockGuard stLock(TimerMutexOf(stPass));
        if (!bReleased) {
            // The group stays valid, this member with its adapter timer.
            pstMember->hTimer = hTimer;
            Revalidate(pstGrp);
            return ReleaseEnd::kAdapterFailed;
        }
        pstMember->ulRunning = 0U;
    }
    if (pstHandedOver != nullptr) {
        // Only with the mutex: a stop in flight is inside the gate, so a
        // release without the mutex never meets one.
        const dz::MaybeLockGuard stLock(TimerMutexOf(stPass));
        if (StopInFlight(pstHandedOver)) {
            StoreValid(pstGrp, kGrpHandedOver);
            return ReleaseEnd::kHandedOver;
        }
    }
    return ReleaseEnd::kReleased;
}

}  // namespace

extern "C" DOZUDOVUR_API uint32_t KOR_FreeRelTimerGrp(RelTimerGrp *pstGrp)
{
    if (pstGrp == nullptr) {
        return KOR_ERR_GRP_FREE_NULL;
    }
    if (LoadValid(pstGrp) != kGrpValid) {
        return KOR_ERR_GRP_FREE_INVALID;
    }
    // With the mutex while the gate is open or operations are still inside
    // it; after (or late in) shut-down, alone, when no group operation is
    // inside. The pass ends before the memory is released below, which may
    // wait for a running callback; a group handed over to a stop in flight
    // is freed by that stop.
    ReleaseEnd eEnd = ReleaseEnd::kReleased;
    {
        const GatePass stPass(GatePass::Kind::kRelease);
        eEnd = ReleaseMembers(pstGrp, stPass);
    }
    if (eEnd == ReleaseEnd::kAdapterFailed) {
        return KOR_ERR_GRP_FREE_ADAPTER;
    }
    if (eEnd == ReleaseEnd::kReleased) {
        FreeGroupMemory(pstGrp);
    }
    return 0U;
}
