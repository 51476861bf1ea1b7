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

RAXO_PTHREAD_T ToHandle(pthread_t t) {
    RAXO_PTHREAD_T h = 0;
    std::memcpy(&h, &t, sizeof(t));
    return h;
}

pthread_t FromHandle(RAXO_PTHREAD_T h) {
    pthread_t t;
    std::memcpy(&t, &h, sizeof(t));
    return t;
}

int32_t Fail(int err) {
    errno = err;
    return -1;
}

// The calling thread's cancellation state: its cleanup stack and, emulated,
// the mark the cancel signal sets. Touched by every adapter thread before
// the signal is unblocked, so the handler never makes the thread's storage.
struct CancelState {
    RAXO_CLEANUP_T *top;
    volatile sig_atomic_t requested;
};
thread_local CancelState t_cancel = {nullptr, 0};

// Hand-over between the creator and the new thread. Two references: the
// creator's (dropped once it has published the handle) and the thread's
// (dropped once it has seen that); the last one frees the record.
struct StartRecord {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    RAXO_THREAD_FUNC body;
    void *arg;
    int refs;
    bool published;
};

void Release(StartRecord *rec) {
    pthread_mutex_lock(&rec->lock);
    bool last = --rec->refs == 0;
    pthread_mutex_unlock(&rec->lock);
    if (last) {
        pthread_cond_destroy(&rec->cond);
        pthread_mutex_destroy(&rec->lock);
        std::free(rec);
    }
}

void *Trampoline(void *p) {
    StartRecord *rec = static_cast<StartRecord *>(p);
    // Cancellation stays off for the thread's whole life: only the
    // adapter's waits turn it on, around their blocking call. A cancel that
    // arrives during the hand-over (the handle is public from the moment it
    // is stored) is acted on at the body's first wait.
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
    // (The cancel signal is blocked: the creator blocked it around
    // pthread_create, and the new thread inherited that mask.)
    t_cancel.requested = 0;
#else
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
#endif
    t_cancel.top = nullptr;
    pthread_mutex_lock(&rec->lock);
    while (!rec->published) {
        pthread_cond_wait(&rec->cond, &rec->lock);
    }
    RAXO_THREAD_FUNC body = rec->body;
    void *arg = rec->arg;
    pthread_mutex_unlock(&rec->lock);
    Release(rec);
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, NEB_ADAPTER_CANCEL_SIGNAL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
#endif
    return body(arg);
}

#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
// Only marks the thread: acting on the request happens in ordinary code, in
// the thread's next wait (a handler may not unlock, free or unwind).
void CancelSignalHandler(int) { t_cancel.requested = 1; }

pthread_once_t g_cancelOnce = PTHREAD_ONCE_INIT;
int g_cancelInstallError = 0;

void InstallCancelHandler() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = CancelSignalHandler;
    sigemptyset(&sa.sa_mask);
    // Whatever the signal interrupts outside the waits (a write to a slow
    // stdout, say) goes on as if nothing happened.
    sa.sa_flags = SA_RESTART;
    if (sigaction(NEB_ADAPTER_CANCEL_SIGNAL, &sa, nullptr) != 0) {
        g_cancelInstallError = errno;
    }
}
#endif

// Fills attr from the adapter attributes. explicitSched: ask for the
// real-time policy instead of inheriting the creator's scheduling.
int PrepareAttr(pthread_attr_t *attr, const RAXO_PTHREAD_ATTR_T *src, bool *explicitSched) {
    *explicitSched = false;
    int err = pthread_attr_init(attr);
    if (err != 0) {
        return err;
    }
    pthread_attr_setdetachstate(attr, PTHREAD_CREATE_JOINABLE);
    if (src == nullptr || (src->ulFlags & kAttrPolicySet) == 0 || src->lPolicy == RAXO_SCHED_DEFAULT) {
        return 0;
    }
    int policy = src->lPolicy == RAXO_SCHED_RR ? SCHED_RR : SCHED_FIFO;
    int lo = sched_get_priority_min(policy);
    int hi = sched_get_priority_max(policy);
    int prio = (src->ulFlags & kAttrPrioritySet) != 0 ? src->lPriority : lo;
    if (lo != -1 && hi != -1) {
        prio = prio < lo ? lo : (prio > hi ? hi : prio);
    }
    struct sched_param sp;
    std::memset(&sp, 0, sizeof(sp));
    sp.sched_priority = prio;
#if !defined(__ANDROID__) || __ANDROID_API__ >= 28
    if (pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED) != 0) {
        return 0; // cannot ask for it: default scheduling
    }
#endif
    if (pthread_attr_setschedpolicy(attr, policy) != 0 || pthread_attr_setschedparam(attr, &sp) != 0) {
        // The policy itself is refused: default scheduling.
        pthread_attr_destroy(attr);
        pthread_attr_init(attr);
        pthread_attr_setdetachstate(attr, PTHREAD_CREATE_JOINABLE);
        return 0;
    }
    *explicitSched = true;
    return 0;
}

}  // namespace

namespace neb_adapter {

uint64_t SliceEndNs(uint64_t deadlineNs) {
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
    const uint64_t now = MonotonicNs();
    return (deadlineNs > now && deadlineNs - now > kCancelSliceNs) ? now + kCancelSliceNs : deadlineNs;
#else
    return deadlineNs;
#endif
}

void RunCleanups() {
    while (RAXO_CLEANUP_T *rec = t_cancel.top) {
        t_cancel.top = rec->pstNext;
        rec->pfnRun(rec->pArg);
    }
}

void RunCleanupsOnUnwind(void *) { RunCleanups(); }

void ActOnCancelRequest() {
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
    if (t_cancel.requested != 0) {
        RunCleanups();
        pthread_exit(RAXO_THREAD_CANCELED);
    }
#endif
}

int32_t ThreadCreate(RAXO_PTHREAD_T *slot, const RAXO_PTHREAD_ATTR_T *attr, RAXO_THREAD_FUNC body,
                     void *arg) {
    if (slot == nullptr || body == nullptr) {
        return Fail(EINVAL);
    }
    if (attr != nullptr && attr->ulMark != RAXO_OBJECT_MARK) {
        return Fail(EINVAL);
    }
    StartRecord *rec = static_cast<StartRecord *>(std::malloc(sizeof(StartRecord)));
    if (rec == nullptr) {
        return Fail(ENOMEM);
    }
    if (pthread_mutex_init(&rec->lock, nullptr) != 0) {
        std::free(rec);
        return Fail(ENOMEM);
    }
    if (pthread_cond_init(&rec->cond, nullptr) != 0) {
        pthread_mutex_destroy(&rec->lock);
        std::free(rec);
        return Fail(ENOMEM);
    }
    rec->body = body;
    rec->arg = arg;
    rec->refs = 2;
    rec->published = false;

    pthread_attr_t pattr;
    bool explicitSched = false;
    int err = PrepareAttr(&pattr, attr, &explicitSched);
    pthread_t tid;
    if (err == 0) {
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
        // The new thread starts with the cancel signal blocked (the mask is
        // inherited); the trampoline unblocks it once the hand-over is done.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, NEB_ADAPTER_CANCEL_SIGNAL);
        pthread_sigmask(SIG_BLOCK, &block, &old);
#endif
        err = pthread_create(&tid, &pattr, Trampoline, rec);
        if (explicitSched && (err == EPERM || err == EINVAL)) {
            // No privilege for real-time scheduling (or not supported):
            // start the thread with default scheduling all the same.
            pthread_attr_destroy(&pattr);
            PrepareAttr(&pattr, nullptr, &explicitSched);
            err = pthread_create(&tid, &pattr, Trampoline, rec);
        }
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
        pthread_attr_destroy(&pattr);
    }
    if (err != 0) {
        pthread_cond_destroy(&rec->cond);
        pthread_mutex_destroy(&rec->lock);
        std::free(rec);
        return Fail(err);
    }
    *slot = ToHandle(tid);
    pthread_mutex_lock(&rec->lock);
    rec->published = true;
    pthread_cond_signal(&rec->cond);
    pthread_mutex_unlock(&rec->lock);
    Release(rec);
    return 0;
}

}  // namespace neb_adapter

extern "C" {

RAXO_API int32_t RAXO_PthreadAttrInit(RAXO_PTHREAD_ATTR_T *pstAttr) {
    if (pstAttr == nullptr) {
        return Fail(EINVAL);
    }
    pstAttr->ulMark = RAXO_OBJECT_MARK;
    pstAttr->lPolicy = RAXO_SCHED_DEFAULT;
    pstAttr->lPriority = 0;
    pstAttr->ulFlags = 0;
    return 0;
}

RAXO_API int32_t RAXO_PthreadAttrSetSchedpolicy(RAXO_PTHREAD_ATTR_T *pstAttr, int32_t lPolicy) {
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

RAXO_API int32_t RAXO_PthreadAttrSetSchedparam(RAXO_PTHREAD_ATTR_T *pstAttr,
                                               const RAXO_SCHED_PARAM_T *pstParam) {
    if (pstAttr == nullptr || pstAttr->ulMark != RAXO_OBJECT_MARK || pstParam == nullptr) {
        return Fail(EINVAL);
    }
    pstAttr->lPriority = pstParam->sched_priority;
    pstAttr->ulFlags |= kAttrPrioritySet;
    return 0;
}

RAXO_API int32_t RAXO_PthreadCreate(RAXO_PTHREAD_T *pulThread, const RAXO_PTHREAD_ATTR_T *pstAttr,
                                    RAXO_THREAD_FUNC pfnBody, void *pArg) {
    return neb_adapter::ThreadCreate(pulThread, pstAttr, pfnBody, pArg);
}

RAXO_API int32_t RAXO_PthreadJoin(RAXO_PTHREAD_T ulThread, void **ppResult) {
    if (ulThread == 0) {
        return Fail(EINVAL);
    }
    int err = pthread_join(FromHandle(ulThread), ppResult);
    return err == 0 ? 0 : Fail(err);
}

RAXO_API int32_t RAXO_PthreadDetach(RAXO_PTHREAD_T ulThread) {
    if (ulThread == 0) {
        return Fail(EINVAL);
    }
    int err = pthread_detach(FromHandle(ulThread));
    return err == 0 ? 0 : Fail(err);
}

RAXO_API int32_t RAXO_PthreadSetName(RAXO_PTHREAD_T ulThread, const char *pcName) {
    if (ulThread == 0 || pcName == nullptr) {
        return Fail(EINVAL);
    }
    if (std::strlen(pcName) > RAXO_THREAD_NAME_MAX) {
        return Fail(EINVAL);
    }
    int err = pthread_setname_np(FromHandle(ulThread), pcName);
    return err == 0 ? 0 : Fail(err);
}

RAXO_API void RAXO_CleanupPush(RAXO_CLEANUP_T *pstRec, void (*pfnRun)(void *), void *pArg) {
    if (pstRec == nullptr || pfnRun == nullptr) {
        return;
    }
    CancelState &state = t_cancel;
    pstRec->pfnRun = pfnRun;
    pstRec->pArg = pArg;
    pstRec->pstNext = state.top;
    state.top = pstRec;
}

RAXO_API void RAXO_CleanupPop(RAXO_CLEANUP_T *pstRec) {
    CancelState &state = t_cancel;
    if (pstRec != nullptr && state.top == pstRec) {
        state.top = pstRec->pstNext;
    }
}

RAXO_API int32_t RAXO_PthreadCancel(RAXO_PTHREAD_T ulThread) {
    if (ulThread == 0) {
        return Fail(EINVAL);
    }
#if defined(NEB_ADAPTER_CANCEL_BY_SIGNAL)
    pthread_once(&g_cancelOnce, InstallCancelHandler);
    if (g_cancelInstallError != 0) {
        return Fail(g_cancelInstallError);
    }
    int err = pthread_kill(FromHandle(ulThread), NEB_ADAPTER_CANCEL_SIGNAL);
#else
    int err = pthread_cancel(FromHandle(ulThread));
#endif
    return err == 0 ? 0 : Fail(err);
}

}  // extern "C"
