/* The public records' layout as a C compiler lays them out, for
 * record_layout_test.cpp to hold against the C++ one: a host written in C
 * and the library must agree on every offset. */
#include <stddef.h>

#include "record_layout_c.h"
#include "talvo_adapt.h"

/* Turns the C compiler's own offsetof and sizeof results into a constant table of name, offset and
   size, one entry for each record and one for each listed field. The C++ test builds the same
   names from its own field lists, looks every entry of this table up by name and compares both
   numbers. The names are therefore the only link between the two sides. They come from the macro
   arguments by stringising, so DZ_C_FIELD(MsgBlock, pBody) yields "MsgBlock.pBody"; the null
   pointer inside sizeof is never evaluated. */
#define DZ_C_FIELD(T, f) {#T "." #f, offsetof(T, f), sizeof(((T *)0)->f)}
/* A record's key has no dot, so it cannot clash with a field's key. Its size includes any padding
   at the end, which the field entries alone would not show. */
#define DZ_C_RECORD(T) {#T, 0, sizeof(T)}

/* The order of entries is free, since the test looks them up by name. A field added here must also
   be added to the test's list, and the other way round: the test compares the entry counts as
   well, so an omission or a duplicate fails it. MsgBlock, for example, gives eight entries, one
   for the record and seven for its fields. */
const DzCLayout g_astCLayout[] = {
    DZ_C_RECORD(MsgBlock),
    DZ_C_FIELD(MsgBlock, ulSenderReserved), DZ_C_FIELD(MsgBlock, ulSenderPid),
    DZ_C_FIELD(MsgBlock, ulReceiverReserved), DZ_C_FIELD(MsgBlock, ulReceiverPid),
    DZ_C_FIELD(MsgBlock, ulReserved), DZ_C_FIELD(MsgBlock, ucReserved), DZ_C_FIELD(MsgBlock, pBody),
    DZ_C_RECORD(PidToFid),
    DZ_C_FIELD(PidToFid, ulPid), DZ_C_FIELD(PidToFid, ulFid),
    DZ_C_RECORD(PidInfo),
    DZ_C_FIELD(PidInfo, ulPid), DZ_C_FIELD(PidInfo, pfnInit), DZ_C_FIELD(PidInfo, pfnMsgProc),
    DZ_C_RECORD(FidConfig),
    DZ_C_FIELD(FidConfig, aHostData), DZ_C_FIELD(FidConfig, pfnInit), DZ_C_FIELD(FidConfig, ulInitOrder),
    DZ_C_FIELD(FidConfig, ulSpare),
    DZ_C_RECORD(FidQue),
    DZ_C_FIELD(FidQue, lWriteIdx), DZ_C_FIELD(FidQue, lReadIdx), DZ_C_FIELD(FidQue, stFreeSem),
    DZ_C_FIELD(FidQue, stMsgSem), DZ_C_FIELD(FidQue, stWriteMutex), DZ_C_FIELD(FidQue, apMsg),
    DZ_C_RECORD(FidSelfTask),
    DZ_C_FIELD(FidSelfTask, ucTaskNum), DZ_C_FIELD(FidSelfTask, ulFid), DZ_C_FIELD(FidSelfTask, aThreadId),
    DZ_C_FIELD(FidSelfTask, ulaPrio), DZ_C_FIELD(FidSelfTask, apfnEntry), DZ_C_FIELD(FidSelfTask, ulaCreated),
    DZ_C_RECORD(MsgUsageInfo),
    DZ_C_FIELD(MsgUsageInfo, ulUsedNum), DZ_C_FIELD(MsgUsageInfo, ulTotalNum),
    DZ_C_FIELD(MsgUsageInfo, ulReserved1), DZ_C_FIELD(MsgUsageInfo, ulReserved2),
    DZ_C_RECORD(RelTimer),
    DZ_C_FIELD(RelTimer, ulPid), DZ_C_FIELD(RelTimer, ulName), DZ_C_FIELD(RelTimer, ulParam),
    DZ_C_FIELD(RelTimer, ulMode), DZ_C_FIELD(RelTimer, ulLength), DZ_C_FIELD(RelTimer, pfnCallback),
    DZ_C_FIELD(RelTimer, hTimer), DZ_C_FIELD(RelTimer, ulRunning), DZ_C_FIELD(RelTimer, ulStopping),
    DZ_C_RECORD(TimeOutMsg),
    DZ_C_FIELD(TimeOutMsg, ulSenderReserved), DZ_C_FIELD(TimeOutMsg, ulSenderPid),
    DZ_C_FIELD(TimeOutMsg, ulReceiverReserved), DZ_C_FIELD(TimeOutMsg, ulReceiverPid),
    DZ_C_FIELD(TimeOutMsg, ulReserved), DZ_C_FIELD(TimeOutMsg, ucReserved), DZ_C_FIELD(TimeOutMsg, ulName),
    DZ_C_FIELD(TimeOutMsg, ulParam), DZ_C_FIELD(TimeOutMsg, pstTimer), DZ_C_FIELD(TimeOutMsg, aulReserved),
    DZ_C_RECORD(RelTimerGrp),
    DZ_C_FIELD(RelTimerGrp, ulCount), DZ_C_FIELD(RelTimerGrp, ulValid), DZ_C_FIELD(RelTimerGrp, ulPid),
    DZ_C_FIELD(RelTimerGrp, pfnCallback), DZ_C_FIELD(RelTimerGrp, pstTimers),
    DZ_C_RECORD(QueueNode),
    DZ_C_FIELD(QueueNode, pNext), DZ_C_FIELD(QueueNode, ulMsgLen), DZ_C_FIELD(QueueNode, pMsgData),
    DZ_C_RECORD(QueueRecord),
    DZ_C_FIELD(QueueRecord, pNext), DZ_C_FIELD(QueueRecord, ulQueueId), DZ_C_FIELD(QueueRecord, acName),
    DZ_C_FIELD(QueueRecord, ulMaxMsgNum), DZ_C_FIELD(QueueRecord, ulMsgNum), DZ_C_FIELD(QueueRecord, ulMaxMsgLen),
    DZ_C_FIELD(QueueRecord, ulQueueMode), DZ_C_FIELD(QueueRecord, pstHead), DZ_C_FIELD(QueueRecord, pstTail),
    DZ_C_FIELD(QueueRecord, stQueueMutex), DZ_C_FIELD(QueueRecord, stMsgSem), DZ_C_FIELD(QueueRecord, stRoomSem),
    DZ_C_RECORD(KOR_FID_HEALTH),
    DZ_C_FIELD(KOR_FID_HEALTH, ullDelivered), DZ_C_FIELD(KOR_FID_HEALTH, ulRingDepth),
    DZ_C_FIELD(KOR_FID_HEALTH, ulRingHighWater), DZ_C_FIELD(KOR_FID_HEALTH, ulBlockedSenders),
    DZ_C_FIELD(KOR_FID_HEALTH, ulBusyPid), DZ_C_FIELD(KOR_FID_HEALTH, ulBusyMs),
    DZ_C_FIELD(KOR_FID_HEALTH, ulLongestPid), DZ_C_FIELD(KOR_FID_HEALTH, ulLongestMs),
};
/* The count has to be taken here, where the array's length is known; the header declares the array
   without a length, so sizeof cannot be applied to it elsewhere. */
const size_t g_ulCLayoutCount = sizeof g_astCLayout / sizeof g_astCLayout[0];
