/*
 * talvo_adapt_timer.h - relative timers and timer groups.
 */
#ifndef TALVO_ADAPT_TIMER_H
#define TALVO_ADAPT_TIMER_H

#include <stdint.h>
#include "neb_os_adapter.h"
#include "talvo_adapt_results.h"
#include "talvo_adapt_framework.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ========================================================================
 * Relative timers and timer groups
 *
 * A relative timer fires ulLength milliseconds after its start (ulLength is
 * passed to the adapter unchanged, 0 included). A single timer reports its
 * expiry to its owner PID as a time-out message (TimeOutMsg), handled by
 * that PID's message function; a member of a timer group calls the group's
 * callback on the adapter's timer thread instead. Mode: 0 one-shot, 1
 * periodic (every ulLength ms until stopped). Nothing is logged.
 *
 * The adapter has one timer thread: while a time-out waits for a slot of a
 * full ring (100 blocks waiting or being delivered), or a callback runs
 * long, every other timer of every PID, group callbacks included, fires
 * late behind it. Keep each message function's work shorter than the
 * periods of the timers it serves (a periodic timer faster than its handler
 * fills the ring within 100 periods) and give slow work its own FID or self
 * task. A stop or release of the waiting timer lets the thread go at once.
 *
 * A stop or release waits for that timer's running expiry only (never from
 * the expiry itself, never for another timer's), so the host may free what
 * the expiry uses as soon as it returns; a send of the expiry waiting for a
 * ring slot is given up. One pattern still deadlocks, by host misuse: a
 * group callback that waits for thread T (for example by calling
 * ORVANE_TalvoAdaptDeInit, or on a queue, lock or semaphore only T
 * releases) while T stops that member or releases its group. Shut-down
 * from a callback is safe while message functions stop or release other
 * timers.
 * ======================================================================== */

/* ---- Results ----
 *
 * 0x2006xxxx; a single timer's failed record allocation is the plain
 * value 1.
 */
#define KOR_ERR_TMR_NOMEM        1U          /* start: no memory for the timer record */
#define KOR_ERR_TMR_MODE         0x20060005U /* start: mode neither 0 nor 1 */
#define KOR_ERR_TMR_ADAPTER      0x20060007U /* start: the adapter gave no timer or refused to arm it */
#define KOR_ERR_TMR_ARG          0x20060008U /* start: null handle address, or PID out of range */
#define KOR_ERR_TMR_STOP_ARG     0x2006000AU /* stop: null handle address, or null handle */
#define KOR_ERR_TMR_STOP_ADAPTER 0x2006000BU /* stop: the adapter failed to stop or release the timer */

#define KOR_ERR_GRP_NULL_OUT      0x20060032U /* create: null group address */
#define KOR_ERR_GRP_PID           0x20060033U /* create: PID out of range */
#define KOR_ERR_GRP_NOMEM         0x20060036U /* create: no memory, or the member array's size overflows */
#define KOR_ERR_GRP_NULL_CB       0x20060037U /* create: null callback */
#define KOR_ERR_GRP_START_GRP     0x20060039U /* start: null group, or not valid (also while released) */
#define KOR_ERR_GRP_START_INDEX   0x2006003BU /* start: index not below the member count */
#define KOR_ERR_GRP_START_MODE    0x2006003CU /* start: mode neither 0 nor 1 */
#define KOR_ERR_GRP_START_ADAPTER 0x2006003DU /* start: no timer mutex, or the adapter gave or armed no timer */
#define KOR_ERR_GRP_STOP_NULL     0x20060040U /* stop: null group */
#define KOR_ERR_GRP_STOP_INVALID  0x20060041U /* stop: group not valid (also while released) */
#define KOR_ERR_GRP_STOP_INDEX    0x20060042U /* stop: index not below the member count */
#define KOR_ERR_GRP_STOP_ADAPTER  0x20060043U /* stop: no timer mutex, or the adapter failed to stop or release */
#define KOR_ERR_GRP_STOP_IDLE     0x20060044U /* stop: the member is not running, or its stop is under way */
#define KOR_ERR_GRP_FREE_NULL     0x20060046U /* release: null group */
#define KOR_ERR_GRP_FREE_INVALID  0x20060047U /* release: group not valid */
#define KOR_ERR_GRP_FREE_ADAPTER  0x20060048U /* release: the adapter failed to release a member's timer */

/* The marks of a time-out message: ulSenderReserved and ulReceiverReserved
 * hold KOR_TIMEOUT_MARK, ulSenderPid KOR_TIMEOUT_SENDER_PID. KOR_AllocMsg
 * clears both reserved fields, so an ordinary block carries the mark only if
 * its sender wrote it. */
#define KOR_TIMEOUT_MARK       0xFFFFFFFEU
#define KOR_TIMEOUT_SENDER_PID 1U
/* Non-zero when the block a message function got (not null) is a time-out,
 * then read as (const TimeOutMsg *)pMsg. pMsg is evaluated twice. */
#define KOR_IS_TIMEOUT_MSG(pMsg)                                                                                       \
    ((pMsg)->ulSenderReserved == KOR_TIMEOUT_MARK && (pMsg)->ulReceiverReserved == KOR_TIMEOUT_MARK)

/* ---- Records ---- */

/* Time-out callback of a timer-group member: its index, then its name. */
typedef void (*RelTimerCallback)(uint32_t ulIndex, uint32_t ulName);

/*
 * One relative timer: a single timer (allocated by KOR_StartRelTimer, owned
 * by the caller's handle until KOR_StopRelTimer) or a member of a timer group
 * (inside the group's array). The host reads it, the library writes it.
 */
typedef struct RelTimer {
    uint64_t ulPid;               /* owner PID, receiver of the time-out */
    uint32_t ulName;              /* caller's name, handed back at expiry */
    uint32_t ulParam;             /* caller's parameter; a member's index */
    uint32_t ulMode;              /* 0 one-shot, 1 periodic, as given at start */
    uint32_t ulLength;            /* milliseconds, as given at start */
    RelTimerCallback pfnCallback; /* null for a single timer; the group's callback */
    RAXO_TIMER_T hTimer;          /* the adapter timer of the current start;
                                     null while a group member's stop is under way */
    uint32_t ulRunning;           /* 1 once started, until stopped (not cleared at expiry) */
    uint32_t ulStopping;          /* the library's own: non-zero while a stop or
                                     release of this timer is under way; the host
                                     leaves it alone */
} RelTimer;

/*
 * The time-out message a single timer sends to its owner PID. A message
 * function tells it from an ordinary block with KOR_IS_TIMEOUT_MSG and reads
 * it by casting the MsgBlock it gets. The first six fields are those of a
 * MsgBlock header; a time-out has no body pointer. Offsets 0, 4, 8, 12, 16,
 * 20, 24, 28, 32, 40; 56 bytes in all.
 */
typedef struct TimeOutMsg {
    uint32_t ulSenderReserved;   /* KOR_TIMEOUT_MARK, 0xFFFFFFFE */
    uint32_t ulSenderPid;        /* KOR_TIMEOUT_SENDER_PID, 1 (the send itself names the timer's PID as sender) */
    uint32_t ulReceiverReserved; /* KOR_TIMEOUT_MARK, 0xFFFFFFFE */
    uint32_t ulReceiverPid;      /* the timer's PID (low 32 bits) */
    uint32_t ulReserved;         /* 0 */
    uint8_t ucReserved;          /* 0 */
    uint32_t ulName;             /* the timer's name */
    uint32_t ulParam;            /* the timer's parameter */
    RelTimer *pstTimer;          /* the timer's record; do not follow it once the timer
                                    has been stopped. A record freed by a stop may come
                                    back from the next start at the same address: tell
                                    the current start's time-outs with KOR_IsTimeOutOf */
    uint64_t aulReserved[2];     /* [0]: the serial of the timer's start, the library's
                                    own (never 0 for a time-out of KOR_StartRelTimer's
                                    timer); [1]: 0 */
} TimeOutMsg;

/*
 * A timer group: numbered timers of one PID sharing one callback, made by
 * KOR_InitReltimerGrp and owned by its creator until KOR_FreeRelTimerGrp.
 */
typedef struct RelTimerGrp {
    uint32_t ulCount;             /* members, fixed at creation */
    uint32_t ulValid;             /* 1 for a group made by KOR_InitReltimerGrp;
                                     2 while KOR_FreeRelTimerGrp releases it;
                                     3 once released but for a member whose stop,
                                     under way on another thread, frees it */
    uint64_t ulPid;               /* owner PID */
    RelTimerCallback pfnCallback; /* never null */
    RelTimer *pstTimers;          /* ulCount members, index 0 to ulCount - 1 */
} RelTimerGrp;

/* ---- Single timers ---- */

/**
 * @brief Starts a single timer of a PID and stores its record in *phTimer.
 *
 * At each expiry the adapter's timer thread sends a TimeOutMsg to the PID
 * with KOR_SendMsg, the timer's ulPid as sending PID (so the trace shows
 * "PID is <pid>"). The record belongs to the caller's handle until
 * KOR_StopRelTimer; an expiry does not release it (ulRunning stays 1). Takes
 * no lock; one handle is used by one thread at a time.
 *
 * @param phTimer   address of the caller's handle; the handle is null before the first start
 * @param ulPid     owner PID, receiver of the time-out (compared at 64 bits)
 * @param ulLength  milliseconds
 * @param ulName    handed back in the time-out message
 * @param ulParam   handed back in the time-out message
 * @param ucMode    0 one-shot, 1 periodic
 * @retval KOR_ERR_TMR_ARG      phTimer is null, or ulPid not below g_ulPidNum (so before start-up)
 * @retval KOR_ERR_TMR_MODE     ucMode is neither 0 nor 1
 * @retval KOR_OK               *phTimer is non-null already: nothing created or changed
 *                              (an expired timer starts again only after a stop)
 * @retval KOR_ERR_TMR_NOMEM    the record could not be allocated
 * @retval KOR_ERR_TMR_ADAPTER  the adapter gave no timer, or refused to arm it
 * @retval KOR_OK               started: *phTimer holds the record, ulRunning 1
 *
 * On every failure *phTimer stays null and nothing is left allocated (a
 * refused adapter timer is released too).
 */
DOZUDOVUR_API uint32_t KOR_StartRelTimer(RelTimer **phTimer, uint64_t ulPid, uint32_t ulLength, uint32_t ulName,
                                         uint32_t ulParam, uint8_t ucMode);

/**
 * @brief Stops a single timer (expired or not), releases its record and nulls the handle.
 *
 * Safe from any thread, the owner's message function included, also while
 * the time-out is being sent: the stop waits for this timer's running
 * expiry, which no longer touches the record once it has sent, and a
 * time-out still waiting for a slot of a full ring is given up (its block
 * freed), so the stop never waits for a ring to drain. Once it has returned
 * KOR_OK no time-out of this timer reaches the PID but those already in the
 * ring; each carries the released record's address in pstTimer, which the
 * next start may hand out again: do not follow it, and tell a current
 * start's time-outs from these with KOR_IsTimeOutOf. Takes no lock.
 *
 * @param phTimer  address of the caller's handle
 * @retval KOR_ERR_TMR_STOP_ARG      phTimer is null, or the handle is null (so a second stop)
 * @retval KOR_ERR_TMR_STOP_ADAPTER  the adapter failed to stop or release the timer: record
 *                                   and handle unchanged; the call may be repeated
 * @retval KOR_OK                    stopped: adapter timer and record released, *phTimer null
 */
DOZUDOVUR_API uint32_t KOR_StopRelTimer(RelTimer **phTimer);

/**
 * @brief The adapter's expiry function (exported: its address goes to RAXO_CreateRelTimerM).
 *
 * A group member calls its callback with (member index, name); a single
 * timer sends its TimeOutMsg as ORVANE_DOZUDOVUR_SendTimeOutMsg does, with
 * the serial of the timer's start in aulReserved[0]. Changes nothing in the
 * record and holds no library lock while the callback runs.
 *
 * @param pstTimer  the RelTimer given to RAXO_StartRelTimer: a group member, or a
 *                  single timer's record from KOR_StartRelTimer (a record without a
 *                  callback is read as one); null is ignored
 */
DOZUDOVUR_API void ORVANE_DOZUDOVUR_TimeoutFunc(void *pstTimer);

/**
 * @brief Builds a single timer's TimeOutMsg and sends it to the timer's PID.
 *
 * The block (zero-filled, marks and fields as TimeOutMsg says) goes out
 * with KOR_SendMsg(pstTimer->ulPid, block). A failed allocation or a
 * refused send loses the expiry silently. Called directly, it names no
 * start (aulReserved[0] is 0), so KOR_IsTimeOutOf gives 0 for the block:
 * only the library's own expiry writes a start's serial.
 *
 * @param pstTimer  the timer, any RelTimer (only the fields above are read); null is ignored
 */
DOZUDOVUR_API void ORVANE_DOZUDOVUR_SendTimeOutMsg(RelTimer *pstTimer);

/**
 * @brief Tells whether a block is a time-out of the current start of a single timer.
 *
 * Every start of a single timer gets a serial (64-bit, process-wide, never
 * 0, never reused) that its time-outs carry in aulReserved[0]. This call
 * compares the block's record address and serial with the timer's: a
 * time-out left in the ring from before a stop never passes, even when the
 * next start's record has the released one's address. pstTimer must be a
 * handle the caller holds: started and not yet stopped, expired or not (an
 * expired timer keeps ulRunning 1 until its stop). A host that has stopped
 * its timer and holds no new handle has nothing to compare with: every
 * time-out of that timer still in the ring is stale. Any thread; reads the
 * block and the record only, takes no lock.
 *
 * @param pstMsg    the block a message function got; null gives 0
 * @param pstTimer  the caller's handle; null gives 0
 * @retval 1  pstMsg is a time-out (KOR_IS_TIMEOUT_MSG) sent by an expiry of pstTimer's
 *             current start
 * @retval 0  a stale time-out, another timer's, a block that is no time-out, a group
 *             member's record (its expiries send nothing), or a null argument
 */
DOZUDOVUR_API uint32_t KOR_IsTimeOutOf(const MsgBlock *pstMsg, const RelTimer *pstTimer);

/* ---- Timer groups ----
 *
 * A group is a fixed set of numbered members of one PID sharing one
 * callback. At each expiry of member i, started with name n, the callback
 * is called on the timer thread as callback(i, n) with no library lock
 * held: it may start and stop members of its own group, so a stop and a
 * start re-arm an expired one-shot member.
 *
 * Member states: idle (ulRunning 0; hTimer null, or the adapter timer of a
 * refused start), running (ulRunning 1, hTimer set; an expired member stays
 * running until stopped), and, while its stop or the group's release is
 * under way, ulRunning 1 with hTimer null: a start of it then returns
 * KOR_OK and changes nothing, another stop returns KOR_ERR_GRP_STOP_IDLE.
 *
 * Starts and stops need the library's timer mutex, which exists from
 * start-up until shut-down: without it (in an init function, during and
 * after shut-down, also in a callback of a member nobody stopped) a start
 * returns KOR_ERR_GRP_START_ADAPTER and a stop KOR_ERR_GRP_STOP_ADAPTER once
 * the argument checks have passed, the member unchanged. KOR_InitReltimerGrp
 * and KOR_FreeRelTimerGrp work without it.
 */

/**
 * @brief Creates a group of idle members of a PID and stores its address in *ppstGrp.
 *
 * The group belongs to the caller until KOR_FreeRelTimerGrp. Takes no lock.
 *
 * @param ppstGrp      where the group's address goes
 * @param ulPid        owner PID (compared at 64 bits)
 * @param ulCount      number of members, fixed; 0 is accepted (no index is then valid)
 * @param pfnCallback  the members' time-out callback, called as (index, name)
 * @retval KOR_ERR_GRP_NULL_OUT  ppstGrp is null
 * @retval KOR_ERR_GRP_NULL_CB   pfnCallback is null
 * @retval KOR_ERR_GRP_PID       ulPid not below g_ulPidNum
 * @retval KOR_ERR_GRP_NOMEM     ulCount * sizeof(RelTimer) does not fit in 32 bits (nothing
 *                               allocated), or the record or the array could not be allocated
 * @retval KOR_OK                created: ulValid 1, every member zero with ulPid and pfnCallback set
 */
DOZUDOVUR_API uint32_t KOR_InitReltimerGrp(RelTimerGrp **ppstGrp, uint64_t ulPid, uint32_t ulCount,
                                           RelTimerCallback pfnCallback);

/**
 * @brief Starts one member of a group; its expiry calls the callback with (ulIndex, ulName).
 *
 * Starting an idle member that still holds the adapter timer of a refused
 * start first releases that timer, so a restart leaks nothing.
 *
 * @param pstGrp    the group
 * @param ulIndex   the member, below ulCount
 * @param ulLength  milliseconds
 * @param ulName    handed to the callback
 * @param ucMode    0 one-shot, 1 periodic
 * @retval KOR_ERR_GRP_START_GRP      pstGrp is null, or its ulValid is not 1
 * @retval KOR_ERR_GRP_START_INDEX    ulIndex not below ulCount
 * @retval KOR_ERR_GRP_START_MODE     ucMode is neither 0 nor 1
 * @retval KOR_ERR_GRP_START_ADAPTER  no timer mutex (see above)
 * @retval KOR_OK                     the member is running, expired and not stopped, or being
 *                                    stopped: nothing changes
 * @retval KOR_ERR_GRP_START_ADAPTER  the adapter gave no timer, refused to arm it, or failed to
 *                                    release a refused one: the member stays idle
 * @retval KOR_OK                     started: a new adapter timer in hTimer, ulRunning 1
 */
DOZUDOVUR_API uint32_t KOR_StartRelTimerofGrp(RelTimerGrp *pstGrp, uint32_t ulIndex, uint32_t ulLength, uint32_t ulName,
                                              uint8_t ucMode);

/**
 * @brief Stops one member of a group and releases its adapter timer; the member becomes idle.
 *
 * Once it has returned KOR_OK the callback is not called for the stopped
 * timer any more and is not running (unless this is that callback): the
 * stop waits for the member's running callback only, and a send of it
 * waiting for a slot of a full ring is given up, so no expiry reaches the
 * PID after the stop but blocks already in a ring. Any thread, the group's
 * callback too (for its own member as well: it then does not wait).
 *
 * @param pstGrp   the group
 * @param ulIndex  the member, below ulCount
 * @retval KOR_ERR_GRP_STOP_NULL     pstGrp is null
 * @retval KOR_ERR_GRP_STOP_INVALID  its ulValid is not 1
 * @retval KOR_ERR_GRP_STOP_INDEX    ulIndex not below ulCount
 * @retval KOR_ERR_GRP_STOP_ADAPTER  no timer mutex (see above)
 * @retval KOR_ERR_GRP_STOP_IDLE     the member is not running, or another stop of it is under way
 * @retval KOR_ERR_GRP_STOP_ADAPTER  the adapter failed to stop or release the timer: the member
 *                                   stays running with its adapter timer
 * @retval KOR_OK                    stopped: hTimer null, ulRunning 0
 */
DOZUDOVUR_API uint32_t KOR_StopRelTimerofGrp(RelTimerGrp *pstGrp, uint32_t ulIndex);

/**
 * @brief Stops and releases every member's adapter timer, then the group itself.
 *
 * Members go in index order, each once, the adapter timer of a refused
 * start included; then the member array and the record. The release waits
 * for a callback still running on the timer thread unless it is called
 * from there. While it runs, ulValid is 2, so the group's own callbacks are
 * refused a start or stop (KOR_ERR_GRP_START_GRP, KOR_ERR_GRP_STOP_INVALID)
 * instead of re-arming a member behind it. No other thread may call an
 * operation on the group meanwhile; a stop of a member begun before it is
 * waited for. Like a stop it waits for its members' running callbacks only
 * and gives up their sends waiting for a ring slot, so no expiry of the
 * group reaches its PID after the release but blocks already in a ring. A
 * member's callback may release its own group, even while another thread's
 * stop of that member is under way: the release then handles the other
 * members and returns KOR_OK at once, and that stop frees the member array
 * and the record as it ends. Works before start-up and after shut-down too.
 *
 * @param pstGrp  the group; not to be used after KOR_OK
 * @retval KOR_ERR_GRP_FREE_NULL     pstGrp is null
 * @retval KOR_ERR_GRP_FREE_INVALID  its ulValid is not 1
 * @retval KOR_ERR_GRP_FREE_ADAPTER  the adapter failed to release a member's timer (a failed
 *                                   stop is not looked at): returned at once, the group still
 *                                   valid, earlier members without adapter timer, that one and
 *                                   the rest untouched; the call may be repeated
 * @retval KOR_OK                    released
 */
DOZUDOVUR_API uint32_t KOR_FreeRelTimerGrp(RelTimerGrp *pstGrp);

#ifdef __cplusplus
}
#endif

#endif /* TALVO_ADAPT_TIMER_H */
