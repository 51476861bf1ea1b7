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
 */
#include "dozudovur_internal.h"
#include "systrace_internal.h"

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

constexpr Codes kRegisterCodes = {KOR_SELF_ERR_FID, KOR_SELF_ERR_ENTRY, KOR_SELF_ERR_PRIO,
                                  KOR_SELF_ERR_FULL};
constexpr Codes kCreateCodes = {KOR_SELFC_ERR_FID, KOR_SELFC_ERR_ENTRY, KOR_SELFC_ERR_PRIO,
                                KOR_SELFC_ERR_FULL};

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
uint32_t Claim(uint64_t ulFid, SelfTaskEntry pfnEntry, uint32_t ulPrio, const Codes &stCodes,
               uint32_t *pulSlot)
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

}  // namespace

extern "C" uint32_t KOR_RegisterSelfTask(uint64_t ulFid, SelfTaskEntry pfnEntry, uint32_t ulPrio)
{
    uint32_t s = 0;
    const uint32_t ulCode = Claim(ulFid, pfnEntry, ulPrio, kRegisterCodes, &s);
    if (ulCode != 0) return ulCode;
    FidSelfTask &stRec = g_staFidSelfTask[ulFid];
    stRec.ucTaskNum = static_cast<uint8_t>(stRec.ucTaskNum + 1U);
    return stRec.ucTaskNum;
}

extern "C" uint32_t KOR_RegisterAndCreateSelfTask(uint64_t ulFid, SelfTaskEntry pfnEntry,
                                                  uint32_t ulPrio)
{
    uint32_t s = 0;
    const uint32_t ulCode = Claim(ulFid, pfnEntry, ulPrio, kCreateCodes, &s);
    if (ulCode != 0) return ulCode;
    FidSelfTask &stRec = g_staFidSelfTask[ulFid];

    RAXO_PTHREAD_ATTR_T stAttr{};
    RAXO_SCHED_PARAM_T stParam;
    stParam.sched_priority = static_cast<int32_t>(ulPrio);
    bool bStarted = RAXO_PthreadAttrInit(&stAttr) == 0 &&
                    RAXO_PthreadAttrSetSchedpolicy(&stAttr, kSelfTaskPolicy) == 0 &&
                    RAXO_PthreadAttrSetSchedparam(&stAttr, &stParam) == 0 &&
                    RAXO_PthreadCreate(&stRec.aThreadId[s], &stAttr, ORVANE_DOZUDOVUR_SelfTask,
                                       reinterpret_cast<void *>(pfnEntry)) == 0;
    if (!bStarted) {
        // The registration does not count: the slot is empty again.
        stRec.apfnEntry[s] = nullptr;
        stRec.aThreadId[s] = 0;
        stRec.ulaCreated[s] = 0;
        return KOR_SELF_ERR_RESOURCE;
    }
    dz::NameFidThread(stRec.aThreadId[s], static_cast<uint32_t>(ulFid), s + 1U);
    stRec.ulaCreated[s] = 1;
    stRec.ucTaskNum = static_cast<uint8_t>(stRec.ucTaskNum + 1U);
    return stRec.ucTaskNum;
}

extern "C" uint32_t KOR_DeleteSelfTask(uint64_t ulFid, uint8_t ucTaskNo)
{
    if (ulFid >= g_ulFidNum) return KOR_ERR_DEL_TASK_FID;
    if (ucTaskNo == 0 || ucTaskNo > kSlots) return KOR_ERR_DEL_TASK_NO;
    if (g_staFidSelfTask == nullptr) return 0;
    FidSelfTask &stRec = g_staFidSelfTask[ulFid];
    const uint32_t s = ucTaskNo - 1U;
    if (stRec.ulaCreated[s] != 1) return 0;
    (void)RAXO_PthreadCancel(stRec.aThreadId[s]);
    // Nobody joins a deleted task: detached, its stack and descriptor go
    // when it ends. (An adapter without the operation keeps them.)
    if (RAXO_PthreadDetach != nullptr) (void)RAXO_PthreadDetach(stRec.aThreadId[s]);
    stRec.ulFid = g_ulFidNum;
    stRec.aThreadId[s] = 0;
    stRec.ulaCreated[s] = 0;
    stRec.apfnEntry[s] = nullptr;
    stRec.ucTaskNum = static_cast<uint8_t>(stRec.ucTaskNum - 1U);
    return 0;
}
