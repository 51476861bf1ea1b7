/*
 * neb_os_adapter.h - the OS adapter boundary of libneb_dozudovur.
 *
 * Every operation the library needs from the operating system goes through
 * the functions declared here. They are implemented by libneb_os_adapter.so;
 * on the target platform the maker ships that library, here the project
 * builds its own POSIX implementation (platform/). The library calls these
 * functions only through the adapter's exported dynamic symbols, so another
 * adapter (or a test library that interposes single operations) can take
 * its place without rebuilding libneb_dozudovur.so.
 *
 * What the library relies on from any adapter is stated with each operation
 * and collected in docs/adapter-contract.md.
 *
 * Conventions:
 *  - Result 0 is success unless an operation says otherwise.
 *  - Counts, lengths and status results are 32-bit.
 *  - Mutex and semaphore objects live by value inside the caller's records.
 *    An object that was never initialised is all zero bytes; an initialised
 *    one is never all zero bytes (it carries a non-zero mark), and a destroyed
 *    one is all zero bytes again. Callers tell them apart by comparing the
 *    object with zeros.
 *  - Any thread may call any operation at any time.
 */
#ifndef NEB_OS_ADAPTER_H
#define NEB_OS_ADAPTER_H

#include <stddef.h>
#include <stdint.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/select.h>
#include <sys/time.h>

#if defined(_WIN32)
#define RAXO_API
#else
#define RAXO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Objects embedded by value
 * ------------------------------------------------------------------------ */

/* Mark stored in every initialised mutex and semaphore. Never zero. */
#define RAXO_OBJECT_MARK 0x4E45424FU /* "NEBO" */

/* A mutex. Zero bytes: not initialised. */
typedef struct RAXO_MUTEX_T {
    uint32_t ulMark; /* RAXO_OBJECT_MARK while initialised */
    uint32_t ulReserved;
    pthread_mutex_t stMutex;
} RAXO_MUTEX_T;

/* A counting semaphore. Zero bytes: not initialised. */
typedef struct RAXO_SEM_T {
    uint32_t ulMark; /* RAXO_OBJECT_MARK while initialised */
    uint32_t ulReserved;
    sem_t stSem;
} RAXO_SEM_T;

/* A thread handle: the system's pthread_t, held in an integer. 0 means
 * "no thread". */
typedef uintptr_t RAXO_PTHREAD_T;

/* What RAXO_PthreadJoin gives for a thread ended by RAXO_PthreadCancel
 * (PTHREAD_CANCELED where the system has it). */
#define RAXO_THREAD_CANCELED ((void *)-1)

/* Thread attributes prepared by RAXO_PthreadAttrInit and the two setters. */
typedef struct RAXO_PTHREAD_ATTR_T {
    uint32_t ulMark;   /* RAXO_OBJECT_MARK once initialised */
    int32_t lPolicy;   /* 0 default, 1 real-time FIFO, 2 real-time round robin */
    int32_t lPriority; /* requested priority, see RAXO_PthreadCreate */
    uint32_t ulFlags;  /* which of the fields above were set */
} RAXO_PTHREAD_ATTR_T;

/* Scheduling parameter: the priority record of RAXO_PthreadAttrSetSchedparam. */
typedef struct RAXO_SCHED_PARAM_T {
    int32_t sched_priority;
} RAXO_SCHED_PARAM_T;

/* Wall-clock time: seconds and microseconds. */
typedef struct RAXO_TIMEVAL_T {
    int64_t tv_sec;
    int64_t tv_usec;
} RAXO_TIMEVAL_T;

/* Time zone record, filled with zeros (the zone is always UTC here). */
typedef struct RAXO_TIMEZONE_T {
    int32_t tz_minuteswest;
    int32_t tz_dsttime;
} RAXO_TIMEZONE_T;

/* An adapter timer: opaque, pointer-sized. Null means "no timer". */
typedef struct RAXO_TIMER_S *RAXO_TIMER_T;

/* Expiry function of a relative timer; runs on the adapter's timer thread. */
typedef void (*RAXO_TIMER_FUNC)(void *pArg);

/* Thread body. */
typedef void *(*RAXO_THREAD_FUNC)(void *pArg);

/* Kind flags of RAXO_CreateRelTimerM. */
#define RAXO_TIMER_PERIODIC 0U /* fires every period until stopped */
#define RAXO_TIMER_ONESHOT  1U /* fires once per start */

/* Scheduling policies of RAXO_PthreadAttrSetSchedpolicy. */
#define RAXO_SCHED_DEFAULT 0
#define RAXO_SCHED_FIFO    1
#define RAXO_SCHED_RR      2

/* ------------------------------------------------------------------------
 * Tracked memory
 * ------------------------------------------------------------------------ */

/*
 * Allocates ulSize bytes of memory type ulMemType, remembering the caller's
 * source position (ulLine, pcFile; pcFile must stay valid, a string literal:
 * the adapter keeps the pointer, not a copy). The block is 16-byte aligned
 * (for any object) and not zeroed. A size of 0 gives a unique block of no
 * usable bytes that must be freed like any other (it is listed as live, of
 * size 0, until then). Any thread may allocate and any thread may free; the
 * tracking takes no lock shared by all threads. Returns the block, or null
 * when no memory is available.
 */
RAXO_API void *RAXO_MemTypeMallocD(uint32_t ulSize, uint32_t ulMemType, uint32_t ulLine, const char *pcFile);

/*
 * Frees a block from RAXO_MemTypeMallocD. Null is ignored. A pointer that is
 * not a live tracked block (freed already, never allocated, pointing into a
 * block, misaligned, or into unmapped memory) is not passed to the system
 * allocator: it is reported on standard error with the pointer and the
 * caller's position and counted (RAXO_MemBadFreeCount); nothing else
 * happens. ulMemType is reported, not checked against the block's type.
 * Not detectable: a stale pointer whose memory has since been handed out
 * again, at the same address, as a new tracked block (that block is freed).
 */
RAXO_API void RAXO_MemTypeFreeD(void *pBlock, uint32_t ulMemType, uint32_t ulLine, const char *pcFile);

/* ---- Leak report: the adapter's own inspection API ---- */

/* One live tracked block. */
typedef struct RAXO_MEM_BLOCK_INFO_T {
    const void *pBlock;
    uint32_t ulSize;
    uint32_t ulMemType;
    uint32_t ulLine;
    uint32_t ulReserved;
    const char *pcFile;
} RAXO_MEM_BLOCK_INFO_T;

/* Number of live blocks and their bytes, of one memory type, or of all types
 * when ulMemType is RAXO_MEM_TYPE_ALL. pullBytes may be null. */
#define RAXO_MEM_TYPE_ALL 0xFFFFFFFFU
RAXO_API uint32_t RAXO_MemLiveCount(uint32_t ulMemType, uint64_t *pullBytes);

/* Copies up to ulMax live blocks (all types) into pstOut and returns the
 * number of live blocks in all, which may exceed ulMax. */
RAXO_API uint32_t RAXO_MemListLive(RAXO_MEM_BLOCK_INFO_T *pstOut, uint32_t ulMax);

/* Writes a human-readable report of the live blocks to the file descriptor
 * (one line per block: address, size, memory type, file:line; then a total
 * line) and returns the number of blocks. This project's adapter built for
 * Android also writes each line as a record of the Android log (tag
 * "neb_os_adapter", priority warning), as it does with its bad-free reports
 * (priority error), which otherwise go to stderr only. */
RAXO_API uint32_t RAXO_MemReportLeaks(int32_t lFd);

/* Number of bad frees detected since the library was loaded. */
RAXO_API uint64_t RAXO_MemBadFreeCount(void);

/* ------------------------------------------------------------------------
 * Mutexes and semaphores
 * ------------------------------------------------------------------------ */

/*
 * All operations below return 0, or -1 with errno set. An object that does
 * not carry RAXO_OBJECT_MARK (all zeros: never initialised, or destroyed)
 * makes every operation but the init fail with -1 (EINVAL), touching
 * nothing. Initialising overwrites whatever the object held: never
 * initialise an object that is in use.
 */

/* Initialises a (non-recursive) mutex; pAttr must be null. 0, or -1. */
RAXO_API int32_t RAXO_MutexInit(RAXO_MUTEX_T *pstMutex, const void *pAttr);
RAXO_API int32_t RAXO_MutexLock(RAXO_MUTEX_T *pstMutex);
RAXO_API int32_t RAXO_MutexUnLock(RAXO_MUTEX_T *pstMutex);
/* Destroys a mutex and zero-fills it. An all-zero object is left alone (-1);
 * a mutex still locked is left intact (-1, EBUSY). */
RAXO_API int32_t RAXO_MutexDestroy(RAXO_MUTEX_T *pstMutex);

/* Initialises a counting semaphore with ulCount tokens (lShared must be 0).
 * 0, or -1 on failure. */
RAXO_API int32_t RAXO_SemInit(RAXO_SEM_T *pstSem, int32_t lShared, uint32_t ulCount);
/* Takes one token, blocking while there is none. A signal never ends the
 * wait (EINTR is retried). An uncontended wait or post makes no system call. */
RAXO_API int32_t RAXO_SemWait(RAXO_SEM_T *pstSem);
/* Adds one token, waking one waiter. */
RAXO_API int32_t RAXO_SemPost(RAXO_SEM_T *pstSem);
/* Destroys a semaphore and zero-fills it; an all-zero object is left alone
 * (-1). No thread may be waiting on it. */
RAXO_API int32_t RAXO_SemDestroy(RAXO_SEM_T *pstSem);
/* Takes one token, waiting at most ulMs milliseconds (monotonic clock; the
 * deadline is fixed at the call, and a signal resumes the wait with it). A
 * token that is there is taken at once, also with ulMs 0. 0 when a token
 * was taken; -1 otherwise, errno ETIMEDOUT when the time ran out. */
RAXO_API int32_t RAXO_SemWaitTimeOut(RAXO_SEM_T *pstSem, uint32_t ulMs);
/* Takes one token, waiting until the wall-clock instant pstDeadline denotes.
 * tv_usec may exceed 999,999 (up to 1,998,999 is produced by callers) and is
 * carried into the seconds. The deadline is turned into a remaining duration
 * at once and waited for on the monotonic clock, so a step of the wall clock
 * during the wait neither stretches nor cuts it; a signal resumes the wait with
 * the same monotonic deadline. A token that is there is taken whatever the
 * deadline; a deadline already past gives -1 (ETIMEDOUT) at once when there
 * is none. 0 when taken; -1 otherwise (ETIMEDOUT, or EINVAL for a null
 * deadline or an uninitialised semaphore). */
RAXO_API int32_t RAXO_SemTimedWait(RAXO_SEM_T *pstSem, const RAXO_TIMEVAL_T *pstDeadline);

/* ---- Optional semaphore operation ----
 *
 * A wait for a semaphore that its posters post only to a waiter that has
 * said it sleeps, with the word they write before they look. A poster
 * stores a non-null *ppWatch, then (a full fence between) reads *pulAsleep,
 * and posts only when it takes a non-zero *pulAsleep back to 0. The wait
 * first spins on *ppWatch, as far as the semaphore's spin policy lets it
 * (RAXO_SemWaitTimeOut's spin), with *pulAsleep left alone: a hand-over
 * caught there costs the poster no post and the waiter no token. When the
 * spin gives up it sets *pulAsleep to 1, a full fence, reads *ppWatch once
 * more, and only then blocks on the semaphore for what is left of ulMs
 * milliseconds (monotonic; a signal resumes the wait), or, with ulMs
 * RAXO_SEM_WAIT_FOREVER, until a token comes: a wait without a time-out
 * arms no timer in the system and reads no clock for a deadline, which
 * makes each sleep cheaper for a waiter that a post is sure to end (an
 * adapter built before this value waits about 49 days). *pulAsleep is 0 at
 * the call, and the wait leaves it at 0 when it returns; a post made for a
 * wait that had already seen the word leaves a token for the next one.
 *
 * Returns RAXO_SEM_WATCH_SEEN when *ppWatch was found non-null (no token
 * taken), 0 when a token was taken, -1 otherwise: errno ETIMEDOUT when the
 * time ran out, EINVAL for an uninitialised semaphore or a null ppWatch or
 * pulAsleep. A cancellation point where RAXO_SemWaitTimeOut is one (its
 * blocking part only). The library references it weakly; with an adapter
 * that lacks it, the library raises the flag itself and waits in
 * RAXO_SemWaitTimeOut, whose spin then watches the semaphore instead. */
#define RAXO_SEM_WATCH_SEEN   1
#define RAXO_SEM_WAIT_FOREVER 0xFFFFFFFFU
RAXO_API int32_t RAXO_SemWaitWatched(RAXO_SEM_T *pstSem, uint32_t ulMs, void *const *ppWatch, uint32_t *pulAsleep);

/* ------------------------------------------------------------------------
 * Threads
 * ------------------------------------------------------------------------ */

/* Sets default attributes (default policy, no priority). 0, or -1 for null. */
RAXO_API int32_t RAXO_PthreadAttrInit(RAXO_PTHREAD_ATTR_T *pstAttr);
/* lPolicy: RAXO_SCHED_DEFAULT, RAXO_SCHED_FIFO (SCHED_FIFO) or RAXO_SCHED_RR
 * (SCHED_RR); another value, or attributes not initialised, give -1. */
RAXO_API int32_t RAXO_PthreadAttrSetSchedpolicy(RAXO_PTHREAD_ATTR_T *pstAttr, int32_t lPolicy);
/* Stores the priority record's priority (used with a real-time policy).
 * 0; -1 for a null record or attributes not initialised. */
RAXO_API int32_t RAXO_PthreadAttrSetSchedparam(RAXO_PTHREAD_ATTR_T *pstAttr, const RAXO_SCHED_PARAM_T *pstParam);
/*
 * Creates a joinable thread running pfnBody(pArg); pstAttr may be null
 * (default scheduling). The handle is stored in *pulThread before the new
 * thread runs its body, so the body may read the slot. With attributes that
 * ask for a real-time policy, the priority (the policy's lowest when none
 * was set) is clamped into sched_get_priority_min/max of that policy. When
 * the OS refuses the real-time scheduling (pthread_create gives EPERM for
 * lack of privilege, or EINVAL for the policy), the thread is started with
 * default scheduling instead and the call still succeeds: an unprivileged
 * host runs such threads at normal priority. 0 on success; -1 (slot not
 * written) when no thread could be created.
 */
RAXO_API int32_t RAXO_PthreadCreate(RAXO_PTHREAD_T *pulThread, const RAXO_PTHREAD_ATTR_T *pstAttr,
                                    RAXO_THREAD_FUNC pfnBody, void *pArg);
/* Waits for the thread to end; *ppResult (if not null) gets the body's
 * result, or RAXO_THREAD_CANCELED. 0, or -1. */
RAXO_API int32_t RAXO_PthreadJoin(RAXO_PTHREAD_T ulThread, void **ppResult);
/*
 * Asks the thread to stop; does not wait (join or detach it, or its
 * resources stay). Cancellation is deferred: a thread created by
 * RAXO_PthreadCreate runs with cancellation off everywhere except inside
 * the adapter's blocking waits (the blocking part of RAXO_SemWait,
 * RAXO_SemWaitTimeOut and RAXO_SemTimedWait, RAXO_SleepMs, and the blocking
 * socket calls Accept, Connect, Recv, Recvfrom, Send, Sendto and Select).
 * It ends when it is in one of them or next enters one, never while it holds
 * a lock (stdout's included), allocates or frees; a thread that never enters
 * one is not ended. A wait that has taken its token is not ended. Before the
 * thread ends, its cleanup records (RAXO_CleanupPush) run, newest first.
 * Linux: pthread_cancel, with cancellation enabled only around those
 * blocking calls. Android (bionic has no pthread_cancel): the adapter sends
 * the thread a dedicated real-time signal (SIGRTMIN + 2 unless built with
 * NEB_ADAPTER_CANCEL_SIGNAL) whose handler only marks the thread; the waits
 * check the mark as they begin and wait in slices of at most a second, so
 * the thread ends within about a second of the request. The handler is
 * installed with SA_RESTART: a call the signal interrupts elsewhere goes on.
 * 0 when the request was sent, -1 (ESRCH or EINVAL) otherwise.
 */
RAXO_API int32_t RAXO_PthreadCancel(RAXO_PTHREAD_T ulThread);

/* ---- Optional thread operations ----
 *
 * Added after the first version of this interface. The library references
 * them weakly and, with an adapter that lacks them, does without: no
 * cleanup when a thread is ended inside a wait, deleted self tasks are not
 * detached (their stacks stay until the process ends), and its threads are
 * not named. */

/* A cleanup record: caller-owned (typically on the caller's stack), so
 * pushing one allocates nothing. pstNext is the adapter's link. */
typedef struct RAXO_CLEANUP_T {
    void (*pfnRun)(void *pArg);
    void *pArg;
    struct RAXO_CLEANUP_T *pstNext;
} RAXO_CLEANUP_T;

/*
 * Pushes pstRec onto the calling thread's cleanup stack: should the adapter
 * end this thread for a cancel request before the matching RAXO_CleanupPop,
 * it calls pfnRun(pArg) first (records newest first, each taken off the
 * stack before it runs; pfnRun may call any adapter operation but the
 * blocking waits). Records of one thread nest: pop them in reverse order.
 * Null arguments: nothing done.
 */
RAXO_API void RAXO_CleanupPush(RAXO_CLEANUP_T *pstRec, void (*pfnRun)(void *pArg), void *pArg);
/* Takes pstRec off the calling thread's cleanup stack without running it.
 * A record that is not on top of the stack (already run, or never pushed)
 * is left alone. */
RAXO_API void RAXO_CleanupPop(RAXO_CLEANUP_T *pstRec);
/* Lets the thread's resources (stack, descriptor) go as soon as it ends;
 * the handle must not be used again, nor the thread joined. Does not wait.
 * 0, or -1 (EINVAL, ESRCH). */
RAXO_API int32_t RAXO_PthreadDetach(RAXO_PTHREAD_T ulThread);
/* Names the thread as the system shows it (top -H, /proc/PID/task/TID/comm,
 * debuggers, crash reports, system traces). pcName holds at most 15 bytes
 * before its NUL: a longer one is refused. The library calls it on the
 * threads it creates, right after RAXO_PthreadCreate returns; without it
 * they keep the name they inherit (the process's). 0, or -1 (EINVAL: null
 * or too long a name; ESRCH: no such thread). */
#define RAXO_THREAD_NAME_MAX 15
RAXO_API int32_t RAXO_PthreadSetName(RAXO_PTHREAD_T ulThread, const char *pcName);

/* ------------------------------------------------------------------------
 * Relative timers
 * ------------------------------------------------------------------------ */

/*
 * The adapter runs every timer's expiry function on its one timer thread,
 * one call at a time, with no adapter lock held: an expiry function may
 * start, stop and release timers, its own included, and may block (the
 * timers due meanwhile fire late). Timers are kept ordered by their
 * monotonic deadline: starting or stopping one of 100,000 armed timers is
 * O(log n). With no timer armed the timer thread sleeps without waking.
 * A handle that has been released must not be used again (like a freed
 * pointer); a null handle and the other bad arguments named below are
 * refused (non-zero result, nothing done).
 */

/* Starts the timer thread (it takes no signals). A repeated start keeps the
 * one thread, stores its handle again and returns 0. Non-zero, nothing done,
 * for a null slot or a non-null pArg, or when no thread could be created. */
RAXO_API int32_t RAXO_StartTimerTask(RAXO_PTHREAD_T *pulThread, void *pArg);
/* Creates a stopped timer that calls pfnFunc at expiry; ulKind is
 * RAXO_TIMER_ONESHOT or RAXO_TIMER_PERIODIC. The timer is tracked memory of
 * memory type 0 at the caller's source position (ulLine, pcFile), so a timer
 * never released is listed by the leak report there. It may be created
 * before RAXO_StartTimerTask. Null for a null pfnFunc, another ulKind, or
 * when no memory is available. */
RAXO_API RAXO_TIMER_T RAXO_CreateRelTimerM(RAXO_TIMER_FUNC pfnFunc, uint32_t ulKind, uint32_t ulLine,
                                           const char *pcFile);
/* Arms the timer to expire ulMs milliseconds from now (monotonic clock),
 * calling its function with pArg. A one-shot timer fires once per start; of
 * length 0 it fires at once. A periodic timer then fires every ulMs
 * milliseconds until stopped, each deadline counted from the previous one
 * (no drift); when the timer thread falls a period or more behind, the
 * missed expiries are skipped, not made up in a burst. A periodic length of
 * 0 counts as 1 ms. Restarting an armed timer re-arms it with the new length
 * and argument. 0 when armed; non-zero, nothing done, for a null or
 * released handle, before RAXO_StartTimerTask, or when out of memory. */
RAXO_API int32_t RAXO_StartRelTimer(RAXO_TIMER_T hTimer, uint32_t ulMs, void *pArg);
/* Disarms the timer. When this timer's function is running on the timer
 * thread, waits until that call has returned, unless called from that
 * function itself (then it returns at once); a re-arm made by that call
 * meanwhile is undone. The function of any other timer is never waited for,
 * so a stop of a timer whose function is not running never waits. So do not
 * call it holding a lock this timer's function may take. Both pointer
 * arguments must be null. 0 when stopped (also when not armed); non-zero for
 * a null or released handle or a non-null pointer argument. */
RAXO_API int32_t RAXO_StopRelTimer_Safe(RAXO_TIMER_T hTimer, void *pReserved1, void *pReserved2);
/* Stops (as above, waiting the same way: only for this timer's running
 * call) and releases the timer. Once it has returned 0 the timer's function
 * is never called for it again and is not running. Called from the timer's
 * own function, it returns 0 at once and the timer thread frees the object
 * after that call has returned. 0 when released; non-zero for a null or
 * released handle. */
RAXO_API int32_t RAXO_FreeRelTimer(RAXO_TIMER_T hTimer);
/* Releases a tracked block (from RAXO_MemTypeMallocD) that is or holds timer
 * arguments. When the expiry function running on the timer thread at the
 * call was given an argument that lies inside the block (the block itself,
 * or a record in an array of them), waits until that call has returned;
 * a running call of any other argument is not waited for. Called on the
 * timer thread itself (from an expiry function) it frees at once. A block
 * still given to an armed timer must not be released: release the timer
 * first. Null is ignored. */
RAXO_API void RAXO_FreeRelTimerArg_safe(void *pBlock);

/* ------------------------------------------------------------------------
 * Time, sleep, comparison
 * ------------------------------------------------------------------------ */

/* Fills the wall-clock time (CLOCK_REALTIME); pstZone, if not null, gets
 * zeros. 0; -1 when pstTime is null. */
RAXO_API int32_t RAXO_GetTimeOfDay(RAXO_TIMEVAL_T *pstTime, RAXO_TIMEZONE_T *pstZone);
/* Milliseconds of a monotonic clock as unsigned 32-bit (wraps after about
 * 49.7 days; callers handle the wrap). */
RAXO_API uint32_t RAXO_GetSysRunTime(void);
/* ---- Optional time operation ----
 *
 * Nanoseconds of a monotonic clock that is cheap to read (a few ns where
 * the hardware lets user space read a counter). Its epoch is the
 * adapter's own: only differences of its values mean something, and they
 * do not wrap for centuries. Thread-safe, never blocks, never fails. The
 * library references it weakly; with an adapter that lacks it, the library
 * reads RAXO_GetSysRunTime and its fine times have millisecond steps. */
RAXO_API uint64_t RAXO_GetFineTimeNs(void);
/* Sleeps ulMs milliseconds until an absolute monotonic deadline; signals do
 * not cut the sleep short. 0 yields the processor and returns. A
 * cancellation point (RAXO_PthreadCancel). Returns 0. */
RAXO_API int32_t RAXO_SleepMs(uint32_t ulMs);
/* Case-insensitive comparison (ASCII letters, whatever the locale): 0 when
 * equal, else -1 or 1, the sign of the first difference of the lower-cased
 * bytes taken as unsigned. A null text sorts before any other. */
RAXO_API int32_t RAXO_StriCmp(const char *pcA, const char *pcB);
/* memcmp over ulCount bytes: 0 when equal (always for 0 bytes), else -1 or
 * 1, the sign of the difference. A null block sorts before any other. */
RAXO_API int32_t RAXO_MemCmp(const void *pA, const void *pB, uint32_t ulCount);

/* ------------------------------------------------------------------------
 * Sockets: thin forwards to the BSD sockets, with the system's own address,
 * descriptor-set and time-out types. Results as the system gives them
 * (-1 on failure, errno set). Accept, Recv, Recvfrom, Send and Sendto retry
 * EINTR; Connect and Select do not (they return -1, EINTR). Send and Sendto
 * add MSG_NOSIGNAL: a peer that has gone gives -1 (EPIPE), not a SIGPIPE.
 * A length above INT32_MAX is cut to INT32_MAX.
 * ------------------------------------------------------------------------ */

/* 1 when sockets are usable (always, on POSIX). */
RAXO_API int32_t RAXO_InitSocket(void);
RAXO_API int32_t RAXO_Socket(int32_t lFamily, int32_t lType, int32_t lProtocol);
RAXO_API int32_t RAXO_CloseSocket(int32_t lSock);
RAXO_API int32_t RAXO_Bind(int32_t lSock, const struct sockaddr *pstAddr, uint32_t ulAddrLen);
RAXO_API int32_t RAXO_Connect(int32_t lSock, const struct sockaddr *pstAddr, uint32_t ulAddrLen);
RAXO_API int32_t RAXO_Listen(int32_t lSock, int32_t lBacklog);
RAXO_API int32_t RAXO_Accept(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen);
RAXO_API int32_t RAXO_GetSockName(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen);
RAXO_API int32_t RAXO_GetPeerName(int32_t lSock, struct sockaddr *pstAddr, socklen_t *pulAddrLen);
RAXO_API int32_t RAXO_Recv(int32_t lSock, void *pBuf, uint32_t ulLen, int32_t lFlags);
RAXO_API int32_t RAXO_Recvfrom(int32_t lSock, void *pBuf, uint32_t ulLen, int32_t lFlags, struct sockaddr *pstFrom,
                               socklen_t *pulFromLen);
RAXO_API int32_t RAXO_Send(int32_t lSock, const void *pData, uint32_t ulLen, int32_t lFlags);
RAXO_API int32_t RAXO_Sendto(int32_t lSock, const void *pData, uint32_t ulLen, int32_t lFlags,
                             const struct sockaddr *pstTo, uint32_t ulToLen);
RAXO_API int32_t RAXO_Select(int32_t lNfds, fd_set *pstRead, fd_set *pstWrite, fd_set *pstError,
                             struct timeval *pstTimeout);
RAXO_API int32_t RAXO_IoctlSocket(int32_t lSock, int32_t lCmd, void *pArg);
RAXO_API int32_t RAXO_SetSockOpt(int32_t lSock, int32_t lLevel, int32_t lName, const void *pValue, uint32_t ulLen);
RAXO_API int32_t RAXO_GetSockOpt(int32_t lSock, int32_t lLevel, int32_t lName, void *pValue, socklen_t *pulLen);
RAXO_API int32_t RAXO_Inet_Pton(int32_t lFamily, const char *pcText, void *pDst);

#ifdef __cplusplus
}
#endif

#endif /* NEB_OS_ADAPTER_H */
