// KOR_ResultText: one fixed English text per result code of the library.
//
// A new code gets one line in kTexts, named by its macro. Codes are unique
// in the table (checked at compile time); a number that several operations
// return with different meanings has one line whose text names each of
// them. The test result_text reads talvo_adapt.h and fails for a *_ERR_*
// macro without a line here.
#include "dozudovur_internal.h"

namespace {

// Turns a numeric result into readable text by a linear search of one constant table. Each entry
// pairs a code with a string literal; the same table feeds a compile-time uniqueness check and the
// run-time lookup, so the lookup can rely on what the check has proved. Nothing is built or
// changed at run time, so there is no start-up order to respect and no lock to take. A value that
// matches no entry falls back to a fixed default text, so a caller gets a printable string for any
// 32-bit input.
struct ResultEntry {
    // Compared at its full 32 bits, since the table spans 0 (KOR_OK) to 0xFFFFFFFF (KOR_ERR_FAIL);
    // a narrower or signed type would break matches at the upper end.
    uint32_t ulCode;
    // Points to a string literal, so the entry owns nothing. The lookup hands this very pointer to
    // the caller, so it must not be null.
    const char *pcText;
};

constexpr ResultEntry kTexts[] = {
    // Shared by several calls: the text says which means what.
    // What a 0 means besides success (an empty start-up table, a timer
    // handle already set, an empty queue's count) is said by the @retval
    // lines of those calls.
    {KOR_OK, "success"},
    {KOR_ERR_TMR_NOMEM, "KOR_StartRelTimer: no memory for the timer record; KOR_SocketInit: sockets did not start; "
                        "KOR_CopySocket: null slot or dup failed; ORVANE_DOZUDOVUR_GetVersion: null buffer or size 0 "
                        "(a count of 1 from the self-task registrations or the queue calls)"},
    {2U, "no code of this library: a count of 2 from the self-task registrations or the queue calls "
         "(tasks, bytes read, messages waiting)"},
    {ORVANE_CFG_ERR_ALLOC, "start-up: a table could not be allocated (a count of 3 from the self-task registrations or "
                           "the queue calls)"},
    {ORVANE_CFG_ERR_THREAD,
     "start-up: a loop or self-task thread could not be created (a count of 4 from the self-task "
     "registrations or the queue calls)"},
    {ORVANE_CFG_ERR_FID_INIT,
     "start-up: a FID init function failed (a count of 5 from the self-task registrations or the "
     "queue calls)"},
    {ORVANE_CFG_ERR_PID_INIT,
     "start-up: a PID init function failed (a count of 6 from the self-task registrations or the "
     "queue calls)"},
    {ORVANE_CFG_ERR_SYNC,
     "start-up: a ring semaphore or mutex, or the timer mutex, could not be made (a count of 7 from "
     "the self-task registrations or the queue calls)"},
    {ORVANE_CFG_ERR_TIMER_TASK, "start-up: the adapter's timer task did not start (a count of 8 from the self-task "
                                "registrations or the queue calls)"},
    {KOR_ERR_FAIL, "KOR_RegisterMsgTaskPrio: no memory for the priority table; KOR_QueueRead: time used up after "
                   "a fruitless wake-up, or the run time went back; KOR_MemFree, TALVO_ADAPT_DelQueue, "
                   "TALVO_ADAPT_WaiteTimeOut: null argument"},

    // Registrations and self-task deletion (0x2014xxxx).
    {KOR_ERR_REG_PID_RANGE, "PID registration: PID out of range, or not started"},
    {KOR_ERR_REG_PID_NULLFN, "PID registration: null init or message function (the PID stays taken)"},
    {KOR_ERR_REG_PID_DUP, "PID registration: the PID is registered already"},
    {KOR_ERR_REG_FID_RANGE, "priority registration: FID out of range, or not started"},
    {KOR_ERR_REG_PRIO_RANGE, "priority registration: priority above 12"},
    {KOR_ERR_DEL_TASK_FID, "self-task deletion: FID out of range"},
    {KOR_ERR_DEL_TASK_NO, "self-task deletion: task number 0 or above 10"},
    {KOR_ERR_DEL_TASK_TIMEOUT,
     "self-task deletion: cancelled, but the thread had not ended within the time-out (it ends at "
     "its next wait)"},
    {KOR_ERR_DEL_TASK_NOWAIT, "self-task deletion: cancelled and detached, not waited for (a task of the register "
                              "functions, or an adapter without cleanup records)"},

    // Self-task registrations (small codes).
    {KOR_SELF_ERR_FID, "self-task registration: FID out of range, or not started"},
    {KOR_SELF_ERR_ENTRY, "self-task registration: null entry function"},
    {KOR_SELF_ERR_PRIO, "self-task registration: priority above 13"},
    {KOR_SELF_ERR_FULL, "self-task registration: the FID has 10 tasks already"},
    {KOR_SELFC_ERR_FID, "self-task creation: FID out of range, or not started"},
    {KOR_SELFC_ERR_ENTRY, "self-task creation: null entry function"},
    {KOR_SELFC_ERR_PRIO, "self-task creation: priority above 13"},
    {KOR_SELFC_ERR_FULL, "self-task creation: the FID has 10 tasks already"},
    {KOR_SELFC_ERR_TASKNO, "self-task creation: null task-number address"},
    {KOR_SELF_ERR_RESOURCE, "self task: no memory for the task table, or the thread could not be created"},

    // Messages (0x2004xxxx).
    {KOR_ERR_MSG_NULL, "message: null block, framework not started, or shutting down"},
    {KOR_ERR_MSG_RANGE, "message: sender, receiver or the receiver's FID out of range"},
    {KOR_ERR_MSG_OWN_RING_FULL,
     "message: sent by a message function to its own FID while that ring is full; refused, block "
     "freed (waiting would never end)"},
    {KOR_ERR_MSG_USAGE_NULL, "message usage: null record"},
    {KOR_ERR_HEALTH_NULL, "FID health or refusal count: null record"},
    {KOR_ERR_HEALTH_FID, "FID health or refusal count: FID out of range"},
    {KOR_ERR_HEALTH_NOT_STARTED, "FID health or refusal count: framework not started, or shutting down"},
    {KOR_ERR_WATCHDOG_START, "watchdog: its thread or semaphore could not be made (the watchdog is off)"},
    {KOR_ERR_WATCHDOG_IN_REPORT, "watchdog: KOR_SetWatchdog called from a report (nothing changed)"},
    {KOR_ERR_SYSTRACE_ARG, "KOR_SetSystemTrace: the switch is neither 0 nor 1 (nothing changed)"},
    {KOR_ERR_SYSTRACE_MISSING,
     "KOR_SetSystemTrace: libandroid.so or its ATrace functions are missing (the system trace is off)"},
    {KOR_ERR_TRACE_FILE_NULL, "KOR_StartTraceFile: null path"},
    {KOR_ERR_TRACE_FILE_ACTIVE, "KOR_StartTraceFile: a trace file is being written already (nothing changed)"},
    {KOR_ERR_TRACE_FILE_OPEN, "KOR_StartTraceFile: the file could not be opened, or its semaphore made"},
    {KOR_ERR_TRACE_FILE_IDLE, "KOR_StopTraceFile: no trace file is being written"},
    {KOR_ERR_TRACE_FILE_WRITE, "KOR_StopTraceFile: a write or the close failed (the file may be short)"},
    {KOR_ERR_TRACE_BUFFER_RANGE, "KOR_SetTraceFileBuffer: more events than KOR_TRACE_BUFFER_MAX (nothing changed)"},
    {KOR_ERR_TRACE_NOT_BUILT, "the delivery trace is compiled out of this build (DOZUDOVUR_SYSTRACE=OFF)"},

    // Single timers and timer groups (0x2006xxxx).
    {KOR_ERR_TMR_MODE, "timer start: mode is neither 0 nor 1"},
    {KOR_ERR_TMR_ADAPTER, "timer start: the adapter gave no timer or refused to start it"},
    {KOR_ERR_TMR_ARG, "timer start: null handle address, or PID out of range"},
    {KOR_ERR_TMR_STOP_ARG, "timer stop: null handle address, or no timer in the handle"},
    {KOR_ERR_TMR_STOP_ADAPTER, "timer stop: the adapter failed to stop or release the timer"},
    {KOR_ERR_GRP_NULL_OUT, "timer group creation: null result address"},
    {KOR_ERR_GRP_PID, "timer group creation: PID out of range"},
    {KOR_ERR_GRP_NOMEM, "timer group creation: no memory, or too many members"},
    {KOR_ERR_GRP_NULL_CB, "timer group creation: null callback"},
    {KOR_ERR_GRP_START_GRP, "group timer start: null group, or the group is not valid"},
    {KOR_ERR_GRP_START_INDEX, "group timer start: member index out of range"},
    {KOR_ERR_GRP_START_MODE, "group timer start: mode is neither 0 nor 1"},
    {KOR_ERR_GRP_START_ADAPTER,
     "group timer start: the adapter gave no timer or refused it, or the framework is not started"},
    {KOR_ERR_GRP_STOP_NULL, "group timer stop: null group"},
    {KOR_ERR_GRP_STOP_INVALID, "group timer stop: the group is not valid"},
    {KOR_ERR_GRP_STOP_INDEX, "group timer stop: member index out of range"},
    {KOR_ERR_GRP_STOP_ADAPTER,
     "group timer stop: the adapter failed to stop the timer, or the framework is not started"},
    {KOR_ERR_GRP_STOP_IDLE, "group timer stop: the member is not running"},
    {KOR_ERR_GRP_FREE_NULL, "timer group release: null group"},
    {KOR_ERR_GRP_FREE_INVALID, "timer group release: the group is not valid"},
    {KOR_ERR_GRP_FREE_ADAPTER, "timer group release: the adapter failed to release a member's timer"},

    // Queues (0x2005xxxx).
    {KOR_ERR_QUE_MAXLEN, "queue create: longest message length is 0"},
    {KOR_ERR_QUE_MODE, "queue create: mode is neither 0 nor 1"},
    {KOR_ERR_QUE_NAME, "queue create: null name"},
    {KOR_ERR_QUE_ID_PTR, "queue create: null ID address, or no queue ID left"},
    {KOR_ERR_QUE_NOMEM, "queue: out of memory"},
    {KOR_ERR_QUE_SYNC, "queue create: a mutex or semaphore could not be made"},
    {KOR_ERR_QUE_READ_NOTFOUND, "queue read: no queue with this ID (or deleted while waiting)"},
    {KOR_ERR_QUE_READ_NULL, "queue read: null buffer"},
    {KOR_ERR_QUE_READ_LEN, "queue read: buffer length 0"},
    {KOR_ERR_QUE_READ_TIMEOUT, "queue read: time-out while waiting for a message"},
    {KOR_ERR_QUE_WRITE_NOTFOUND, "queue write: no queue with this ID (or deleted while waiting)"},
    {KOR_ERR_QUE_WRITE_NULL, "queue write: null data"},
    {KOR_ERR_QUE_WRITE_LEN, "queue write: length 0 or above the queue's longest message"},
    {KOR_ERR_QUE_DEL_NOTFOUND, "queue delete: no queue with this ID"},
    {KOR_ERR_QUE_DELQ_NOTFOUND, "queue delete: no registry, or the record is not in it"},
    {KOR_ERR_QUE_NUM_NOTFOUND, "queue count: no queue with this ID"},
    {KOR_ERR_QUE_WRITE_TIMEOUT, "queue write: time-out while waiting for room"},
};

// Compares every pair of entries by code. Its only use is the static_assert below, so the
// quadratic work costs build time and nothing in a lookup.
constexpr bool CodesUnique()
{
    // Taken from the array itself, so a new line in the table is covered without updating a count.
    constexpr size_t n = sizeof(kTexts) / sizeof(kTexts[0]);
    for (size_t i = 0; i < n; ++i) {
        // Starting at i + 1 visits each pair once and keeps an entry from being compared with
        // itself, which would always report a duplicate. For the last i, j starts at n and the
        // loop body does not run.
        for (size_t j = i + 1; j < n; ++j) {
            // Only the codes are compared; two codes with the same wording would pass.
            if (kTexts[i].ulCode == kTexts[j].ulCode) return false;
        }
    }
    return true;
}
// Must stay below the body of CodesUnique, which has to be defined before it can be evaluated at
// compile time. It catches duplicates only: a code without an entry still compiles and yields the
// default text.
static_assert(CodesUnique(), "one line per code: merge the meanings of a shared number into one text");

}  // namespace

// Defined outside the unnamed namespace so that it keeps external linkage. The result points to
// static text, so the caller must neither free nor modify it. For example, 0x20060005 matches
// KOR_ERR_TMR_MODE and gives "timer start: mode is neither 0 nor 1".
extern "C" const char *KOR_ResultText(uint32_t ulResult)
{
    // Set before the search, so a search without a match needs no separate branch. A self-task
    // count of 2 ends here because 2 has no entry, whereas a count of 1 matches the shared text
    // for code 1.
    const char *pcText = "unknown result";
    for (const ResultEntry &e : kTexts) {
        if (e.ulCode == ulResult) {
            pcText = e.pcText;
            // Codes are unique, so the first match is the only one and stopping here merely saves
            // comparisons. KOR_OK stands first and is found on the first pass.
            break;
        }
    }
    return pcText;
}
