// Threads and their attributes.
//
// RAXO_PthreadCreate starts the new thread on a small trampoline that blocks
// until the creator has stored the handle in the caller's slot, and only then
// runs the body: a body (or anyone it signals) may read the slot at once.
// The wait is a mutex and condition variable, not a spin, so a new thread of
// higher real-time priority cannot starve the creator on one CPU.
//
// Scheduling: policy 1 (RAXO_SCHED_FIFO) is SCHED_FIFO, 2 (RAXO_SCHED_RR) is
// SCHED_RR, 0 the default. The priority is clamped into the policy's range.
// When the system refuses the explicit real-time scheduling (EPERM: no
// privilege; EINVAL: policy or priority not supported), the thread is
// started with default (inherited) scheduling instead.
//
// Cancellation is deferred everywhere (see adapter_internal.h): threads
// created here run with it off, and only the adapter's blocking waits end a
// cancelled thread, after its cleanup records have run. With pthread_cancel
// the waits enable it around their blocking call. Bionic (Android) has none;
// there RAXO_PthreadCancel sends a dedicated signal whose handler only marks
// the thread, and the waits act on the mark in ordinary code.
// NEB_ADAPTER_CANCEL_BY_SIGNAL selects that variant on any system, so it is
// tested on Linux too.
#include "adapter_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
// The signal that ends a thread on RAXO_PthreadCancel. Override with
// -DNEB_ADAPTER_CANCEL_SIGNAL=... if the host uses this one.
#ifndef NEB_ADAPTER_CANCEL_SIGNAL
#define NEB_ADAPTER_CANCEL_SIGNAL (SIGRTMIN + 2)
#endif
#endif

namespace {

// Bits of RAXO_PTHREAD_ATTR_T::ulFlags.
constexpr uint32_t kAttrPolicySet = 1U;
constexpr uint32_t kAttrPrioritySet = 2U;

static_assert(sizeof(pthread_t) <= sizeof(RAXO_PTHREAD_T), "a pthread_t fits the handle");

RAXO_PTHREAD_T ToHandle(pthread_t stTid)
{
    RAXO_PTHREAD_T ulHandle = 0;
    std::memcpy(&ulHandle, &stTid, sizeof(stTid));
    return ulHandle;
}

pthread_t FromHandle(RAXO_PTHREAD_T ulHandle)
{
    pthread_t stTid;
    std::memcpy(&stTid, &ulHandle, sizeof(stTid));
    return stTid;
}

int32_t Fail(int lErr)
{
    errno = lErr;
    return -1;
}

// The calling thread's cancellation state: its cleanup stack and, emulated,
// the mark the cancel signal sets. Touched by every adapter thread before
// the signal is unblocked, so the handler never makes the thread's storage.
struct CancelState {
    RAXO_CLEANUP_T *pstTop;
    volatile sig_atomic_t lRequested;
};
thread_local CancelState t_stCancel = {nullptr, 0};

// Hand-over between the creator and the new thread. Two references: the
// creator's (dropped once it has published the handle) and the thread's
// (dropped once it has seen that); the last one frees the record.
struct StartRecord {
    pthread_mutex_t stLock;
    pthread_cond_t stCond;
    RAXO_THREAD_FUNC pfnBody;
    void *pArg;
    int lRefs;
    bool bPublished;
};

void Release(StartRecord *pstRec)
{
    pthread_mutex_lock(&pstRec->stLock);
    bool bLast = --pstRec->lRefs == 0;
    pthread_mutex_unlock(&pstRec->stLock);
    if (bLast) {
        pthread_cond_destroy(&pstRec->stCond);
        pthread_mutex_destroy(&pstRec->stLock);
        std::free(pstRec);
    }
}

void *Trampoline(void *pStart)
{
    StartRecord *pstRec = static_cast<StartRecord *>(pStart);
    // Cancellation stays off for the thread's whole life: only the
    // adapter's waits turn it on, around their blocking call. A cancel that
    // arrives during the hand-over (the handle is public from the moment it
    // is stored) is acted on at the body's first wait.
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
    // (The cancel signal is blocked: the creator blocked it around
    // pthread_create, and the new thread inherited that mask.)
    t_stCancel.lRequested = 0;
#else
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
#endif
    t_stCancel.pstTop = nullptr;
    pthread_mutex_lock(&pstRec->stLock);
    while (!pstRec->bPublished) {
        pthread_cond_wait(&pstRec->stCond, &pstRec->stLock);
    }
    RAXO_THREAD_FUNC pfnBody = pstRec->pfnBody;
    void *pArg = pstRec->pArg;
    pthread_mutex_unlock(&pstRec->stLock);
    Release(pstRec);
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
    sigset_t stSet;
    sigemptyset(&stSet);
    sigaddset(&stSet, NEB_ADAPTER_CANCEL_SIGNAL);
    pthread_sigmask(SIG_UNBLOCK, &stSet, nullptr);
#endif
    return pfnBody(pArg);
}

#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
// Only marks the thread: acting on the request happens in ordinary code, in
// the thread's next wait (a handler may not unlock, free or unwind).
void CancelSignalHandler(int) { t_stCancel.lRequested = 1; }

pthread_once_t s_stCancelOnce = PTHREAD_ONCE_INIT;
int s_lCancelInstallError = 0;

void InstallCancelHandler()
{
    struct sigaction stAction;
    std::memset(&stAction, 0, sizeof(stAction));
    stAction.sa_handler = CancelSignalHandler;
    sigemptyset(&stAction.sa_mask);
    // Whatever the signal interrupts outside the waits (a write to a slow
    // stdout, say) goes on as if nothing happened.
    stAction.sa_flags = SA_RESTART;
    if (sigaction(NEB_ADAPTER_CANCEL_SIGNAL, &stAction, nullptr) != 0) {
        s_lCancelInstallError = errno;
    }
}
#endif

// Fills pstAttr from the adapter attributes. *pbExplicitSched: true when it asks for the
// real-time policy instead of inheriting the creator's scheduling.
int PrepareAttr(pthread_attr_t *pstAttr, const RAXO_PTHREAD_ATTR_T *pstSrc, bool *pbExplicitSched)
{
    *pbExplicitSched = false;
    int lErr = pthread_attr_init(pstAttr);
    if (lErr != 0) {
        return lErr;
    }
    pthread_attr_setdetachstate(pstAttr, PTHREAD_CREATE_JOINABLE);
    if (pstSrc == nullptr || (pstSrc->ulFlags & kAttrPolicySet) == 0 || pstSrc->lPolicy == RAXO_SCHED_DEFAULT) {
        return 0;
    }
    int lPolicy = pstSrc->lPolicy == RAXO_SCHED_RR ? SCHED_RR : SCHED_FIFO;
    int lLo = sched_get_priority_min(lPolicy);
    int lHi = sched_get_priority_max(lPolicy);
    int lPrio = (pstSrc->ulFlags & kAttrPrioritySet) != 0 ? pstSrc->lPriority : lLo;
    if (lLo != -1 && lHi != -1) {
        lPrio = lPrio < lLo ? lLo : (lPrio > lHi ? lHi : lPrio);
    }
    struct sched_param stParam;
    std::memset(&stParam, 0, sizeof(stParam));
    stParam.sched_priority = lPrio;
#if !defined(__ANDROID__) || __ANDROID_API__ >= 28
    if (pthread_attr_setinheritsched(pstAttr, PTHREAD_EXPLICIT_SCHED) != 0) {
        return 0;  // cannot ask for it: default scheduling
    }
#endif
    if (pthread_attr_setschedpolicy(pstAttr, lPolicy) != 0 || pthread_attr_setschedparam(pstAttr, &stParam) != 0) {
        // The policy itself is refused: default scheduling.
        pthread_attr_destroy(pstAttr);
        pthread_attr_init(pstAttr);
        pthread_attr_setdetachstate(pstAttr, PTHREAD_CREATE_JOINABLE);
        return 0;
    }
    *pbExplicitSched = true;
    return 0;
}

}  // namespace

namespace neb_adapter {

uint64_t SliceEndNs(uint64_t ullDeadlineNs)
{
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
    const uint64_t ullNowNs = MonotonicNs();
    return (ullDeadlineNs > ullNowNs && ullDeadlineNs - ullNowNs > kCancelSliceNs) ? ullNowNs + kCancelSliceNs
                                                                                   : ullDeadlineNs;
#else
    return ullDeadlineNs;
#endif
}

void RunCleanups()
{
    while (RAXO_CLEANUP_T *pstRec = t_stCancel.pstTop) {
        t_stCancel.pstTop = pstRec->pstNext;
        pstRec->pfnRun(pstRec->pArg);
    }
}

void RunCleanupsOnUnwind(void *) { RunCleanups(); }

void ActOnCancelRequest()
{
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
    if (t_stCancel.lRequested != 0) {
        RunCleanups();
        pthread_exit(RAXO_THREAD_CANCELED);
    }
#endif
}

int32_t ThreadCreate(RAXO_PTHREAD_T *pstSlot, const RAXO_PTHREAD_ATTR_T *pstAttr, RAXO_THREAD_FUNC pfnBody, void *pArg)
{
    if (pstSlot == nullptr || pfnBody == nullptr) {
        return Fail(EINVAL);
    }
    if (pstAttr != nullptr && pstAttr->ulMark != RAXO_OBJECT_MARK) {
        return Fail(EINVAL);
    }
    StartRecord *pstRec = static_cast<StartRecord *>(std::malloc(sizeof(StartRecord)));
    if (pstRec == nullptr) {
        return Fail(ENOMEM);
    }
    if (pthread_mutex_init(&pstRec->stLock, nullptr) != 0) {
        std::free(pstRec);
        return Fail(ENOMEM);
    }
    if (pthread_cond_init(&pstRec->stCond, nullptr) != 0) {
        pthread_mutex_destroy(&pstRec->stLock);
        std::free(pstRec);
        return Fail(ENOMEM);
    }
    pstRec->pfnBody = pfnBody;
    pstRec->pArg = pArg;
    pstRec->lRefs = 2;
    pstRec->bPublished = false;

    pthread_attr_t stPattr;
    bool bExplicitSched = false;
    int lErr = PrepareAttr(&stPattr, pstAttr, &bExplicitSched);
    pthread_t stTid;
    if (lErr == 0) {
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
        // The new thread starts with the cancel signal blocked (the mask is
        // inherited); the trampoline unblocks it once the hand-over is done.
        sigset_t stBlock, stOld;
        sigemptyset(&stBlock);
        sigaddset(&stBlock, NEB_ADAPTER_CANCEL_SIGNAL);
        pthread_sigmask(SIG_BLOCK, &stBlock, &stOld);
#endif
        lErr = pthread_create(&stTid, &stPattr, Trampoline, pstRec);
        if (bExplicitSched && (lErr == EPERM || lErr == EINVAL)) {
            // No privilege for real-time scheduling (or not supported):
            // start the thread with default scheduling all the same.
            pthread_attr_destroy(&stPattr);
            PrepareAttr(&stPattr, nullptr, &bExplicitSched);
            lErr = pthread_create(&stTid, &stPattr, Trampoline, pstRec);
        }
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
        pthread_sigmask(SIG_SETMASK, &stOld, nullptr);
#endif
        pthread_attr_destroy(&stPattr);
    }
    if (lErr != 0) {
        pthread_cond_destroy(&pstRec->stCond);
        pthread_mutex_destroy(&pstRec->stLock);
        std::free(pstRec);
        return Fail(lErr);
    }
    *pstSlot = ToHandle(stTid);
    pthread_mutex_lock(&pstRec->stLock);
    pstRec->bPublished = true;
    pthread_cond_signal(&pstRec->stCond);
    pthread_mutex_unlock(&pstRec->stLock);
    Release(pstRec);
    return 0;
}

}  // namespace neb_adapter

extern "C" {

RAXO_API int32_t RAXO_PthreadAttrInit(RAXO_PTHREAD_ATTR_T *pstAttr)
{
    if (pstAttr == nullptr) {
        return Fail(EINVAL);
    }
    pstAttr->ulMark = RAXO_OBJECT_MARK;
    pstAttr->lPolicy = RAXO_SCHED_DEFAULT;
    pstAttr->lPriority = 0;
    pstAttr->ulFlags = 0;
    return 0;
}

RAXO_API int32_t RAXO_PthreadAttrSetSchedpolicy(RAXO_PTHREAD_ATTR_T *pstAttr, int32_t lPolicy)
{
    if (pstAttr == nullptr || pstAttr->ulMark != RAXO_OBJECT_MARK) {
        return Fail(EINVAL);
    }
    if (lPolicy != RAXO_SCHED_DEFAULT && lPolicy != RAXO_SCHED_FIFO && lPolicy != RAXO_SCHED_RR) {
        return Fail(EINVAL);
    }
    pstAttr->lPolicy = lPolicy;
    pstAttr->ulFlags |= kAttrPolicySet;
    return 0;
}

RAXO_API int32_t RAXO_PthreadAttrSetSchedparam(RAXO_PTHREAD_ATTR_T *pstAttr, const RAXO_SCHED_PARAM_T *pstParam)
{
    if (pstAttr == nullptr || pstAttr->ulMark != RAXO_OBJECT_MARK || pstParam == nullptr) {
        return Fail(EINVAL);
    }
    pstAttr->lPriority = pstParam->sched_priority;
    pstAttr->ulFlags |= kAttrPrioritySet;
    return 0;
}

RAXO_API int32_t RAXO_PthreadCreate(RAXO_PTHREAD_T *pulThread, const RAXO_PTHREAD_ATTR_T *pstAttr,
                                    RAXO_THREAD_FUNC pfnBody, void *pArg)
{
    return neb_adapter::ThreadCreate(pulThread, pstAttr, pfnBody, pArg);
}

RAXO_API int32_t RAXO_PthreadJoin(RAXO_PTHREAD_T ulThread, void **ppResult)
{
    if (ulThread == 0) {
        return Fail(EINVAL);
    }
    int lErr = pthread_join(FromHandle(ulThread), ppResult);
    return lErr == 0 ? 0 : Fail(lErr);
}

RAXO_API int32_t RAXO_PthreadDetach(RAXO_PTHREAD_T ulThread)
{
    if (ulThread == 0) {
        return Fail(EINVAL);
    }
    int lErr = pthread_detach(FromHandle(ulThread));
    return lErr == 0 ? 0 : Fail(lErr);
}

RAXO_API int32_t RAXO_PthreadSetName(RAXO_PTHREAD_T ulThread, const char *pcName)
{
    if (ulThread == 0 || pcName == nullptr) {
        return Fail(EINVAL);
    }
    if (std::strlen(pcName) > RAXO_THREAD_NAME_MAX) {
        return Fail(EINVAL);
    }
    int lErr = pthread_setname_np(FromHandle(ulThread), pcName);
    return lErr == 0 ? 0 : Fail(lErr);
}

RAXO_API void RAXO_CleanupPush(RAXO_CLEANUP_T *pstRec, void (*pfnRun)(void *), void *pArg)
{
    if (pstRec == nullptr || pfnRun == nullptr) {
        return;
    }
    CancelState &stState = t_stCancel;
    pstRec->pfnRun = pfnRun;
    pstRec->pArg = pArg;
    pstRec->pstNext = stState.pstTop;
    stState.pstTop = pstRec;
}

RAXO_API void RAXO_CleanupPop(RAXO_CLEANUP_T *pstRec)
{
    CancelState &stState = t_stCancel;
    if (pstRec != nullptr && stState.pstTop == pstRec) {
        stState.pstTop = pstRec->pstNext;
    }
}

RAXO_API int32_t RAXO_PthreadCancel(RAXO_PTHREAD_T ulThread)
{
    if (ulThread == 0) {
        return Fail(EINVAL);
    }
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
    pthread_once(&s_stCancelOnce, InstallCancelHandler);
    if (s_lCancelInstallError != 0) {
        return Fail(s_lCancelInstallError);
    }
    int lErr = pthread_kill(FromHandle(ulThread), NEB_ADAPTER_CANCEL_SIGNAL);
#else
    int lErr = pthread_cancel(FromHandle(ulThread));
#endif
    return lErr == 0 ? 0 : Fail(lErr);
}

}  // extern "C"
