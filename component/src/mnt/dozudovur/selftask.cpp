/*
 * Self tasks: registration, immediate start and deletion of the extra
 * threads of a FID. The table g_staFidSelfTask, the start of pending tasks
 * at configuration and the thread body ORVANE_DOZUDOVUR_SelfTask live in
 * framework.cpp.
 *
 * Slot bookkeeping, and why:
 *  - Both register functions fill the lowest empty slot (entry null, no
 *    thread), which is slot ucTaskNum unless a task below it was deleted: a
 *    registration after deleting an earlier task must not overwrite the slot
 *    of a thread that still runs.
 *  - KOR_RegisterAndCreateSelfTask records its thread in the very slot it
 *    wrote. A lower slot may hold a task registered for start-up and not yet
 *    started; recording the thread there would leave that task never started
 *    and start the new entry a second time at start-up.
 *  - A failed KOR_RegisterAndCreateSelfTask empties the slot it wrote, so
 *    the registration does not count, the next one takes the slot, and
 *    start-up never starts a task whose registration failed.
 *  - An array whose size does not fit in 32 bits is an allocation failure
 *    (0x23), never an array shorter than g_ulFidNum records.
 *  - KOR_DeleteSelfTask asks the adapter to cancel the thread and detaches
 *    it, without waiting: the thread ends at its next adapter wait (or is in
 *    one), giving back what a library call it was in had taken, and its
 *    resources go when it ends.
 *  - After shut-down (counts kept, tables gone) the register functions give
 *    their FID codes rather than building a table that no later shut-down
 *    of this run would release.
 *  - KOR_CreateSelfTask's tasks run a body of the library's own with an end
 *    record (function, argument, done function, an "ended" semaphore), so
 *    KOR_DeleteSelfTaskWait can wait for the end with a time-out: the body
 *    posts the semaphore once the task has finished with its argument,
 *    whether the function returned or a cancel ended it (a cleanup record).
 *    The record is shared by the slot and the thread (two references), so
 *    neither a deletion that gave up waiting nor a thread that outlives
 *    shut-down frees it under the other. Over an adapter without cleanup
 *    records a cancel inside the function would end the thread with its
 *    reference held, and nobody can wait for "ended" there: the thread
 *    drops its reference before the function runs, so the slot's reference
 *    (the deletion's, or shut-down's) frees the record. The slot's
 *    apfnEntry holds ArgTaskMarker, never called: the slot counts as taken
 *    and start-up never starts it (its thread exists from the call on).
 */
#include "dozudovur_internal.h"
#include "systrace_internal.h"

#include <new>
#include <utility>

namespace {

constexpr uint32_t kSlots = DOZUDOVUR_SELF_TASKS;
constexpr uint32_t kMaxSelfPrio = 13;
constexpr int32_t kSelfTaskPolicy = 1;

struct Codes {
    uint32_t ulFid;
    uint32_t ulEntry;
    uint32_t ulPrio;
    uint32_t ulFull;
};

constexpr Codes kRegisterCodes = {KOR_SELF_ERR_FID, KOR_SELF_ERR_ENTRY, KOR_SELF_ERR_PRIO, KOR_SELF_ERR_FULL};
constexpr Codes kCreateCodes = {KOR_SELFC_ERR_FID, KOR_SELFC_ERR_ENTRY, KOR_SELFC_ERR_PRIO, KOR_SELFC_ERR_FULL};

inline bool SlotEmpty(const FidSelfTask &stRec, uint32_t s)
{
    return stRec.apfnEntry[s] == nullptr && stRec.aThreadId[s] == 0;
}

/*
 * What both register functions share: the checks in their order
 * (FID, entry, priority, creation of the array, room), then the slot
 * written. On success *pulSlot names the slot and 0 is returned; otherwise
 * the code.
 */
uint32_t Claim(uint64_t ulFid, SelfTaskEntry pfnEntry, uint32_t ulPrio, const Codes &stCodes, uint32_t *pulSlot)
{
    if (ulFid >= g_ulFidNum || g_staPidInfo == nullptr) return stCodes.ulFid;
    if (pfnEntry == nullptr) return stCodes.ulEntry;
    if (ulPrio > kMaxSelfPrio) return stCodes.ulPrio;

    if (g_staFidSelfTask == nullptr) {
        FidSelfTask *pstTab = DZ_ALLOC_ZEROED(FidSelfTask, g_ulFidNum);
        if (pstTab == nullptr) return KOR_SELF_ERR_RESOURCE;
        pstTab[ulFid].ulFid = static_cast<uint32_t>(ulFid);
        g_staFidSelfTask = pstTab;
    }

    FidSelfTask &stRec = g_staFidSelfTask[ulFid];
    if (stRec.ucTaskNum >= kSlots) return stCodes.ulFull;
    uint32_t s = 0;
    while (s < kSlots && !SlotEmpty(stRec, s)) ++s;
    if (s == kSlots) return stCodes.ulFull;  // cannot happen while the count is kept

    stRec.ulaPrio[s] = ulPrio;
    stRec.apfnEntry[s] = pfnEntry;
    stRec.ulaCreated[s] = 0;
    *pulSlot = s;
    return 0;
}

void EmptySlot(FidSelfTask &stRec, uint32_t s)
{
    stRec.apfnEntry[s] = nullptr;
    stRec.aThreadId[s] = 0;
    stRec.ulaCreated[s] = 0;
}

/* The thread of slot s of FID ulFid, claimed already: scheduling policy 1
 * at the slot's priority, running pfnBody(pArg), named after its number.
 * False when it could not be made: the slot is empty again. */
bool StartSlotThread(uint64_t ulFid, uint32_t s, void *(*pfnBody)(void *), void *pArg)
{
    FidSelfTask &stRec = g_staFidSelfTask[ulFid];
    RAXO_PTHREAD_ATTR_T stAttr{};
    RAXO_SCHED_PARAM_T stParam;
    stParam.sched_priority = static_cast<int32_t>(stRec.ulaPrio[s]);
    const bool bStarted = RAXO_PthreadAttrInit(&stAttr) == 0 &&
                          RAXO_PthreadAttrSetSchedpolicy(&stAttr, kSelfTaskPolicy) == 0 &&
                          RAXO_PthreadAttrSetSchedparam(&stAttr, &stParam) == 0 &&
                          RAXO_PthreadCreate(&stRec.aThreadId[s], &stAttr, pfnBody, pArg) == 0;
    if (bStarted) {
        dz::NameFidThread(stRec.aThreadId[s], static_cast<uint32_t>(ulFid), s + 1U);
    } else {
        EmptySlot(stRec, s);
    }
    return bStarted;
}

/* ---- Tasks with an argument (KOR_CreateSelfTask) ---- */

struct SelfTaskEnd {
    KOR_SELF_TASK_FN pfnTask;
    void *pArg;
    KOR_SELF_TASK_FN pfnDone;
    RAXO_SEM_T stEnded;               // posted once: the task has finished with pArg
    std::atomic<uint32_t> ulRefs{2};  // the slot's and the thread's
};

// One end record per slot of every FID (null for a task of the two register
// functions), made with the first KOR_CreateSelfTask, released by shut-down.
SelfTaskEnd **s_apstEnds = nullptr;

uint32_t ArgTaskMarker(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

void EndRelease(void *pArg)
{
    auto *pstEnd = static_cast<SelfTaskEnd *>(pArg);
    // acq_rel: the last owner sees every write of the other before it frees.
    if (pstEnd->ulRefs.fetch_sub(1U, std::memory_order_acq_rel) != 1U) return;
    DZ_BUGCHECK(RAXO_SemDestroy(&pstEnd->stEnded));
    pstEnd->~SelfTaskEnd();
    DZ_FREE(pstEnd);
}

// The task is done with its argument: the done function, then the post a
// waiting deletion waits for, then the thread's reference.
void EndFinish(void *pArg)
{
    auto *pstEnd = static_cast<SelfTaskEnd *>(pArg);
    if (pstEnd->pfnDone != nullptr) pstEnd->pfnDone(pstEnd->pArg);
    DZ_BUGCHECK(RAXO_SemPost(&pstEnd->stEnded));
    EndRelease(pstEnd);
}

void *ArgTaskBody(void *pArg)
{
    auto *pstEnd = static_cast<SelfTaskEnd *>(pArg);
    if (!dz::CancelCleanup::Available()) {
        // A cancel could end the function with no record to finish for it,
        // and the thread's reference would never be dropped. No deletion
        // waits for "ended" here (it cannot see such an end), so the thread
        // takes what it needs and drops its reference before the function
        // runs: the slot's reference alone keeps the record. (Nothing ends
        // the thread before the function: only the adapter's waits do.)
        const KOR_SELF_TASK_FN pfnTask = pstEnd->pfnTask;
        const KOR_SELF_TASK_FN pfnDone = pstEnd->pfnDone;
        void *const pTaskArg = pstEnd->pArg;
        EndRelease(pstEnd);
        pfnTask(pTaskArg);
        if (pfnDone != nullptr) pfnDone(pTaskArg);
        return nullptr;
    }
    {
        // Ended by a cancel inside the function: the adapter finishes for it.
        dz::CancelCleanup stOnCancel(EndFinish, pstEnd);
        pstEnd->pfnTask(pstEnd->pArg);
    }
    EndFinish(pstEnd);
    return nullptr;
}

SelfTaskEnd *&EndOf(uint64_t ulFid, uint32_t s) { return s_apstEnds[ulFid * kSlots + s]; }

// The slot's end record, taken out of the table (the caller owns its
// reference), or null.
SelfTaskEnd *TakeEnd(uint64_t ulFid, uint32_t s)
{
    if (s_apstEnds == nullptr) return nullptr;
    return std::exchange(EndOf(ulFid, s), nullptr);
}

// KOR_DeleteSelfTask's steps on a started task: cancel, then the slot
// emptied. The handle, for a join or a detach.
RAXO_PTHREAD_T CancelAndEmpty(FidSelfTask &stRec, uint32_t s)
{
    const RAXO_PTHREAD_T h = stRec.aThreadId[s];
    // A task whose function has returned may be gone already, and an adapter
    // may refuse the cancel then: the slot is emptied either way.
    (void)RAXO_PthreadCancel(h);
    stRec.ulFid = g_ulFidNum;
    stRec.aThreadId[s] = 0;
    stRec.ulaCreated[s] = 0;
    stRec.apfnEntry[s] = nullptr;
    stRec.ucTaskNum = static_cast<uint8_t>(stRec.ucTaskNum - 1U);
    return h;
}

// Nobody joins a deleted task: detached, its stack and descriptor go when it
// ends. (An adapter without the operation keeps them.)
void Detach(RAXO_PTHREAD_T h)
{
    if (RAXO_PthreadDetach != nullptr) DZ_BUGCHECK(RAXO_PthreadDetach(h));
}

// Both deletions: the checks, the cancel and the emptied slot; then, with
// bWait, the wait for a KOR_CreateSelfTask task's end and the join.
uint32_t DeleteTask(uint64_t ulFid, uint8_t ucTaskNo, bool bWait, uint32_t ulTimeoutMs)
{
    if (ulFid >= g_ulFidNum) return KOR_ERR_DEL_TASK_FID;
    if (ucTaskNo == 0 || ucTaskNo > kSlots) return KOR_ERR_DEL_TASK_NO;
    if (g_staFidSelfTask == nullptr) return 0;
    FidSelfTask &stRec = g_staFidSelfTask[ulFid];
    const uint32_t s = ucTaskNo - 1U;
    if (stRec.ulaCreated[s] != 1) return 0;
    SelfTaskEnd *pstEnd = TakeEnd(ulFid, s);
    const RAXO_PTHREAD_T h = CancelAndEmpty(stRec, s);
    uint32_t ulResult = bWait ? KOR_ERR_DEL_TASK_NOWAIT : 0U;
    if (bWait && pstEnd != nullptr && dz::CancelCleanup::Available()) {
        int32_t lWait = 0;
        {
            // This thread may itself be a task being deleted: ended in the
            // wait, it still gives back its reference.
            dz::CancelCleanup stOnCancel(EndRelease, pstEnd);
            lWait =
                ulTimeoutMs == 0 ? RAXO_SemWait(&pstEnd->stEnded) : RAXO_SemWaitTimeOut(&pstEnd->stEnded, ulTimeoutMs);
        }
        ulResult = lWait == 0 ? 0U : KOR_ERR_DEL_TASK_TIMEOUT;
    }
    // Past its post the thread runs no host code: the join returns promptly.
    if (bWait && ulResult == 0) {
        DZ_BUGCHECK(RAXO_PthreadJoin(h, nullptr));
    } else {
        Detach(h);
    }
    if (pstEnd != nullptr) EndRelease(pstEnd);
    return ulResult;
}

}  // namespace

namespace dz {
void SelfTaskEndsRelease()
{
    if (s_apstEnds == nullptr) return;
    for (uint64_t i = 0; i < static_cast<uint64_t>(g_ulFidNum) * kSlots; ++i) {
        if (s_apstEnds[i] != nullptr) EndRelease(s_apstEnds[i]);
    }
    DZ_FREE(s_apstEnds);
    s_apstEnds = nullptr;
}
}  // namespace dz

extern "C" uint32_t KOR_RegisterSelfTask(uint64_t ulFid, SelfTaskEntry pfnEntry, uint32_t ulPrio)
{
    uint32_t s = 0;
    const uint32_t ulCode = Claim(ulFid, pfnEntry, ulPrio, kRegisterCodes, &s);
    if (ulCode != 0) return ulCode;
    FidSelfTask &stRec = g_staFidSelfTask[ulFid];
    stRec.ucTaskNum = static_cast<uint8_t>(stRec.ucTaskNum + 1U);
    return stRec.ucTaskNum;
}

extern "C" uint32_t KOR_RegisterAndCreateSelfTask(uint64_t ulFid, SelfTaskEntry pfnEntry, uint32_t ulPrio)
{
    uint32_t s = 0;
    const uint32_t ulCode = Claim(ulFid, pfnEntry, ulPrio, kCreateCodes, &s);
    if (ulCode != 0) return ulCode;
    FidSelfTask &stRec = g_staFidSelfTask[ulFid];
    if (!StartSlotThread(ulFid, s, ORVANE_DOZUDOVUR_SelfTask, reinterpret_cast<void *>(pfnEntry))) {
        return KOR_SELF_ERR_RESOURCE;
    }
    stRec.ulaCreated[s] = 1;
    stRec.ucTaskNum = static_cast<uint8_t>(stRec.ucTaskNum + 1U);
    return stRec.ucTaskNum;
}

extern "C" uint32_t KOR_DeleteSelfTask(uint64_t ulFid, uint8_t ucTaskNo)
{
    return DeleteTask(ulFid, ucTaskNo, false, 0);
}

extern "C" uint32_t KOR_CreateSelfTask(uint64_t ulFid, KOR_SELF_TASK_FN pfnTask, void *pArg, KOR_SELF_TASK_FN pfnDone,
                                       uint32_t ulPrio, uint8_t *pucTaskNo)
{
    if (ulFid >= g_ulFidNum || g_staPidInfo == nullptr) return KOR_SELFC_ERR_FID;
    if (pfnTask == nullptr) return KOR_SELFC_ERR_ENTRY;
    if (pucTaskNo == nullptr) return KOR_SELFC_ERR_TASKNO;
    if (ulPrio > kMaxSelfPrio) return KOR_SELFC_ERR_PRIO;
    if (s_apstEnds == nullptr) {
        s_apstEnds = DZ_ALLOC_ZEROED(SelfTaskEnd *, static_cast<uint64_t>(g_ulFidNum) * kSlots);
        if (s_apstEnds == nullptr) return KOR_SELF_ERR_RESOURCE;
    }
    uint32_t s = 0;
    const uint32_t ulCode = Claim(ulFid, ArgTaskMarker, ulPrio, kCreateCodes, &s);
    if (ulCode != 0) return ulCode;
    FidSelfTask &stRec = g_staFidSelfTask[ulFid];

    auto *pstEnd = static_cast<SelfTaskEnd *>(DZ_ALLOC(static_cast<uint32_t>(sizeof(SelfTaskEnd))));
    if (pstEnd != nullptr) new (pstEnd) SelfTaskEnd{pfnTask, pArg, pfnDone, RAXO_SEM_T{}};
    const bool bMade = pstEnd != nullptr && RAXO_SemInit(&pstEnd->stEnded, 0, 0) == 0;
    const bool bStarted = bMade && StartSlotThread(ulFid, s, ArgTaskBody, pstEnd);
    uint32_t ulResult = KOR_SELF_ERR_RESOURCE;
    if (bStarted) {
        EndOf(ulFid, s) = pstEnd;
        stRec.ulaCreated[s] = 1;
        stRec.ucTaskNum = static_cast<uint8_t>(stRec.ucTaskNum + 1U);
        *pucTaskNo = static_cast<uint8_t>(s + 1U);
        ulResult = 0;
    } else {
        // The registration does not count: the slot is empty again, the
        // record gone (a semaphore never made is left alone by the destroy,
        // which refuses it).
        EmptySlot(stRec, s);
        if (pstEnd != nullptr) {
            (void)RAXO_SemDestroy(&pstEnd->stEnded);
            pstEnd->~SelfTaskEnd();
            DZ_FREE(pstEnd);
        }
    }
    return ulResult;
}

extern "C" uint32_t KOR_DeleteSelfTaskWait(uint64_t ulFid, uint8_t ucTaskNo, uint32_t ulTimeoutMs)
{
    return DeleteTask(ulFid, ucTaskNo, true, ulTimeoutMs);
}
