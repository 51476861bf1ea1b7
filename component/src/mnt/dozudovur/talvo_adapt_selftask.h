/*
 * talvo_adapt_selftask.h - self tasks: extra threads of a FID.
 */
#ifndef TALVO_ADAPT_SELFTASK_H
#define TALVO_ADAPT_SELFTASK_H

#include <stdint.h>
#include "neb_os_adapter.h"
#include "talvo_adapt_results.h"
#include "talvo_adapt_framework.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ========================================================================
 * Self tasks
 *
 * Up to 10 extra threads per FID, kept in g_staFidSelfTask (made for all
 * FIDs by the first registration). A slot is empty (entry null, no thread),
 * registered (entry set, ulaCreated 0: start-up starts it) or started
 * (ulaCreated 1, handle set). Registration fills the lowest empty slot; the
 * task number of KOR_DeleteSelfTask is the slot plus 1. No lock:
 * registrations and deletions are made by one thread at a time (typically
 * from the init functions).
 * ======================================================================== */

/* ---- Results ----
 *
 * The register and create functions return the FID's new task count (1 to
 * 10) or a small code (0x1B to 0x24); the deletions 0x2014xxxx.
 */
#define KOR_SELF_ERR_FID         0x1BU       /* KOR_RegisterSelfTask: FID out of range */
#define KOR_SELF_ERR_ENTRY       0x1CU       /* KOR_RegisterSelfTask: null entry */
#define KOR_SELF_ERR_PRIO        0x1DU       /* KOR_RegisterSelfTask: priority above 13 */
#define KOR_SELF_ERR_FULL        0x1EU       /* KOR_RegisterSelfTask: the FID has 10 tasks */
#define KOR_SELFC_ERR_FID        0x1FU       /* KOR_RegisterAndCreateSelfTask: FID out of range */
#define KOR_SELFC_ERR_ENTRY      0x20U       /* KOR_RegisterAndCreateSelfTask: null entry */
#define KOR_SELFC_ERR_PRIO       0x21U       /* KOR_RegisterAndCreateSelfTask: priority above 13 */
#define KOR_SELFC_ERR_FULL       0x22U       /* KOR_RegisterAndCreateSelfTask: the FID has 10 tasks */
#define KOR_SELF_ERR_RESOURCE    0x23U       /* array allocation, thread attributes or creation failed */
#define KOR_SELFC_ERR_TASKNO     0x24U       /* KOR_CreateSelfTask: null task-number address */
#define KOR_ERR_DEL_TASK_FID     0x20140049U /* KOR_DeleteSelfTask(Wait): FID out of range */
#define KOR_ERR_DEL_TASK_NO      0x2014004AU /* KOR_DeleteSelfTask(Wait): task number 0 or above 10 */
#define KOR_ERR_DEL_TASK_TIMEOUT 0x2014004BU /* KOR_DeleteSelfTaskWait: cancelled, not ended in time */
#define KOR_ERR_DEL_TASK_NOWAIT  0x2014004CU /* KOR_DeleteSelfTaskWait: cancelled, cannot be waited for */

/**
 * @brief Registers a self task for start-up to start.
 *
 * Start-up starts it with default thread attributes (ulPrio is only
 * recorded); a task registered once start-up has started the self tasks is
 * never started. The first registration makes the array and writes its FID
 * into that FID's record's ulFid.
 *
 * @param ulFid     the FID (compared at 64 bits)
 * @param pfnEntry  the task's entry
 * @param ulPrio    0 to 13, recorded
 * @retval KOR_SELF_ERR_FID       ulFid not below g_ulFidNum, or after shut-down
 * @retval KOR_SELF_ERR_ENTRY     pfnEntry is null
 * @retval KOR_SELF_ERR_PRIO      ulPrio above 13
 * @retval KOR_SELF_ERR_RESOURCE  the array could not be made (or its size does not fit
 *                                in 32 bits); the next registration tries again
 * @retval KOR_SELF_ERR_FULL      the FID has 10 tasks already
 * @retval 1..10                  the FID's new task count (no code): the lowest empty
 *                                slot holds the entry, the priority and ulaCreated 0
 */
DOZUDOVUR_API uint32_t KOR_RegisterSelfTask(uint64_t ulFid, SelfTaskEntry pfnEntry, uint32_t ulPrio);

/**
 * @brief Registers a self task and starts its thread at once.
 *
 * The thread runs under scheduling policy 1 (real-time FIFO) at ulPrio (the
 * adapter clamps it, or falls back to default scheduling without the
 * privilege), and is recorded in the very slot just written.
 *
 * @param ulFid     the FID (compared at 64 bits)
 * @param pfnEntry  the task's entry
 * @param ulPrio    0 to 13
 * @retval KOR_SELFC_ERR_FID      ulFid not below g_ulFidNum, or after shut-down
 * @retval KOR_SELFC_ERR_ENTRY    pfnEntry is null
 * @retval KOR_SELFC_ERR_PRIO     ulPrio above 13
 * @retval KOR_SELF_ERR_RESOURCE  the array could not be made
 * @retval KOR_SELFC_ERR_FULL     the FID has 10 tasks already
 * @retval KOR_SELF_ERR_RESOURCE  the thread's attributes or creation failed: the slot is
 *                                left empty and the count unchanged
 * @retval 1..10                  the FID's new task count (no code); ulaCreated 1
 */
DOZUDOVUR_API uint32_t KOR_RegisterAndCreateSelfTask(uint64_t ulFid, SelfTaskEntry pfnEntry, uint32_t ulPrio);

/**
 * @brief Cancels a started self task and empties its slot.
 *
 * Cancels the thread (RAXO_PthreadCancel) and never waits for it. The
 * slot is empty again (handle 0, ulaCreated 0, entry null, ulaPrio kept),
 * the count one lower, and the record's ulFid set to g_ulFidNum.
 *
 * The thread ends inside an adapter wait (a semaphore wait, a sleep such as
 * KOR_TaskDelay, a blocking socket call), at once if it is in one, else
 * when it next enters one; never inside printf, an allocation or a lock; a
 * task that never waits is not ended. A library call whose wait ends the
 * task leaves nothing behind: its block is freed, its queue and registry
 * references and its waiter counts are given back, and other threads'
 * calls are not held up by it; a timer stop or release waiting for a
 * running callback, and KOR_SetWatchdog, complete first (docs/design-notes.md
 * lists what each call gives back). Once ended, the thread's stack and
 * descriptor are released. With an adapter that lacks the optional
 * operations (RAXO_CleanupPush, RAXO_CleanupPop, RAXO_PthreadDetach) the
 * thread's resources stay and nothing is given back.
 *
 * @param ulFid     the FID (compared at 64 bits)
 * @param ucTaskNo  the task number, slot plus 1 (1 to 10)
 * @retval KOR_ERR_DEL_TASK_FID  ulFid not below g_ulFidNum
 * @retval KOR_ERR_DEL_TASK_NO   ucTaskNo is 0 or above 10
 * @retval KOR_OK                no array (nothing registered, or shut down): nothing done
 * @retval KOR_OK                the slot holds no started task: nothing changes
 * @retval KOR_OK                cancelled (and detached)
 */
DOZUDOVUR_API uint32_t KOR_DeleteSelfTask(uint64_t ulFid, uint8_t ucTaskNo);

/*
 * The function of a task made by KOR_CreateSelfTask, called once with the
 * argument given; also the type of its done function.
 *
 * A task's thread is ended by a deletion inside an adapter wait; on glibc
 * that unwinds the thread's stack, running C++ destructors on the way. A
 * C++ function on that stack must therefore not be noexcept (nor call the
 * waiting operation from a noexcept function): an unwind that meets a
 * noexcept frame terminates the process.
 */
typedef void (*KOR_SELF_TASK_FN)(void *pArg);

/**
 * @brief Registers a self task of a function and an argument, starts its thread at once and hands back its number.
 *
 * As KOR_RegisterAndCreateSelfTask (the lowest empty slot, scheduling
 * policy 1 at ulPrio, start-up never starts it again), with the thread
 * calling pfnTask(pArg) once. When the task is done with pArg (pfnTask has
 * returned, or a deletion ended the thread inside it) the thread calls
 * pfnDone(pArg), if not null, before it ends: the place to free what pArg
 * points to. pfnDone runs on the task's thread, possibly while a cancel
 * unwinds it: it must not wait. With an adapter that lacks RAXO_CleanupPush
 * or RAXO_CleanupPop nothing runs for a thread a deletion ended: pfnDone
 * only follows a pfnTask that returned. The slot's apfnEntry holds a
 * function of the library's standing for the pair (never called). The
 * number is the one KOR_DeleteSelfTask and KOR_DeleteSelfTaskWait take,
 * and stays the task's until it is deleted.
 *
 * @param ulFid      the FID (compared at 64 bits)
 * @param pfnTask    the task's function
 * @param pArg       handed to pfnTask and pfnDone
 * @param pfnDone    called once as the task ends, or null
 * @param ulPrio     0 to 13
 * @param pucTaskNo  receives the task number (slot plus 1) on success
 * @retval KOR_SELFC_ERR_FID      ulFid not below g_ulFidNum, or after shut-down
 * @retval KOR_SELFC_ERR_ENTRY    pfnTask is null
 * @retval KOR_SELFC_ERR_TASKNO   pucTaskNo is null
 * @retval KOR_SELFC_ERR_PRIO     ulPrio above 13
 * @retval KOR_SELF_ERR_RESOURCE  a table could not be made
 * @retval KOR_SELFC_ERR_FULL     the FID has 10 tasks already
 * @retval KOR_SELF_ERR_RESOURCE  the task's record, semaphore, attributes or thread could not
 *                                be made: the slot is left empty, pfnDone not called
 * @retval KOR_OK                 started: *pucTaskNo holds its number, ulaCreated 1
 */
DOZUDOVUR_API uint32_t KOR_CreateSelfTask(uint64_t ulFid, KOR_SELF_TASK_FN pfnTask, void *pArg,
                                          KOR_SELF_TASK_FN pfnDone, uint32_t ulPrio, uint8_t *pucTaskNo);

/**
 * @brief Deletes a started self task as KOR_DeleteSelfTask does, then waits until its thread has ended.
 *
 * The cancel and the emptied slot are KOR_DeleteSelfTask's. A task of
 * KOR_CreateSelfTask is then waited for: once its function has returned,
 * or a cancel has ended it in an adapter wait, and its done function has
 * run, the thread is joined. So on KOR_OK nothing of the task runs any
 * more and what its argument points to may be freed. A task whose function
 * returned before the call is found ended at once. A task of the register
 * functions cannot be waited for (the library does not learn when its
 * entry returns): it is cancelled and detached. With an adapter that lacks
 * RAXO_CleanupPush or RAXO_CleanupPop a cancel's end is not seen: the task
 * is cancelled and detached, not waited for. Called by a task for its own
 * number, the call ends the calling thread inside its wait. Same threading
 * rule as KOR_DeleteSelfTask.
 *
 * @param ulFid        the FID (compared at 64 bits)
 * @param ucTaskNo     the task number (1 to 10)
 * @param ulTimeoutMs  longest wait for the end in ms; 0: no limit
 * @retval KOR_ERR_DEL_TASK_FID      ulFid not below g_ulFidNum
 * @retval KOR_ERR_DEL_TASK_NO       ucTaskNo is 0 or above 10
 * @retval KOR_OK                    no array, or the slot holds no started task: nothing done
 * @retval KOR_ERR_DEL_TASK_NOWAIT   cancelled and detached, not waited for: a task of the register
 *                                   functions, or an adapter without the cleanup operations
 * @retval KOR_ERR_DEL_TASK_TIMEOUT  cancelled and detached, but not ended within ulTimeoutMs: it
 *                                   ends at its next adapter wait (then calling its done function)
 * @retval KOR_OK                    cancelled, ended and joined
 */
DOZUDOVUR_API uint32_t KOR_DeleteSelfTaskWait(uint64_t ulFid, uint8_t ucTaskNo, uint32_t ulTimeoutMs);

#ifdef __cplusplus
}
#endif

#endif /* TALVO_ADAPT_SELFTASK_H */
