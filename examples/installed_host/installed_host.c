/*
 * A small host: 2 FIDs, 3 PIDs. The client (PID 0) asks the server (PID 2)
 * to double three numbers; the ticker (PID 1) runs a 10 ms periodic timer
 * and stops it after 5 expiries; a self task of FID 1 feeds a queue that
 * main reads with a time-out. Then shut-down and the leak report.
 */
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <dozudovur/talvo_adapt.h>

enum { PID_CLIENT, PID_TICKER, PID_SERVER, PID_COUNT };
enum { FID_FRONT, FID_BACK, FID_COUNT };
enum { KIND_START = 1, KIND_REQUEST, KIND_RESPONSE };

typedef struct {
    uint32_t ulKind;
    uint32_t ulValue;
} Body;

static atomic_uint g_responses;    /* responses the client got */
static atomic_uint g_ticks;        /* time-outs the ticker got */
static atomic_uint g_failures;     /* anything that went wrong */
static RelTimer *g_tickTimer;      /* used only on FID_FRONT's thread */
static uint32_t g_queueId;
static uint8_t g_feederNo;         /* the self task's number */

/* Allocates, fills and sends one message; the block is the framework's after. */
static void Send(uint32_t ulFrom, uint32_t ulTo, uint32_t ulKind, uint32_t ulValue)
{
    MsgBlock *pMsg = KOR_AllocMsg(ulFrom, sizeof(Body));
    if (pMsg == NULL) {
        atomic_fetch_add(&g_failures, 1);
        return;
    }
    pMsg->ulSenderPid = ulFrom;
    pMsg->ulReceiverPid = ulTo;
    Body body = {ulKind, ulValue};
    memcpy(pMsg->pBody, &body, sizeof body);
    uint32_t ulResult = KOR_SendMsg(ulFrom, pMsg);
    if (ulResult != KOR_OK) {
        fprintf(stderr, "send: %s\n", KOR_ResultText(ulResult));
        atomic_fetch_add(&g_failures, 1);
    }
}

static Body BodyOf(const MsgBlock *pMsg)
{
    Body body;
    memcpy(&body, pMsg->pBody, sizeof body);
    return body;
}

static uint32_t PidInit(uint32_t ulPhase)
{
    (void)ulPhase;
    return 0;
}

static uint32_t ClientMsg(MsgBlock *pMsg)
{
    Body body = BodyOf(pMsg);
    if (body.ulKind == KIND_START) {
        for (uint32_t i = 1; i <= 3; ++i) Send(PID_CLIENT, PID_SERVER, KIND_REQUEST, i);
    } else if (body.ulKind == KIND_RESPONSE) {
        atomic_fetch_add(&g_responses, 1);
    }
    return 0;
}

static uint32_t TickerMsg(MsgBlock *pMsg)
{
    if (KOR_IS_TIMEOUT_MSG(pMsg)) {
        if (!KOR_IsTimeOutOf(pMsg, g_tickTimer)) return 0; /* one already queued at the stop */
        if (atomic_fetch_add(&g_ticks, 1) + 1 == 5) {
            uint32_t ulResult = KOR_StopRelTimer(&g_tickTimer);
            if (ulResult != KOR_OK) atomic_fetch_add(&g_failures, 1);
        }
    } else if (BodyOf(pMsg).ulKind == KIND_START) {
        uint32_t ulResult = KOR_StartRelTimer(&g_tickTimer, PID_TICKER, 10, 0x71C, 0, 1);
        if (ulResult != KOR_OK) atomic_fetch_add(&g_failures, 1);
    }
    return 0;
}

static uint32_t ServerMsg(MsgBlock *pMsg)
{
    Body body = BodyOf(pMsg);
    if (body.ulKind == KIND_REQUEST) {
        Send(PID_SERVER, pMsg->ulSenderPid, KIND_RESPONSE, body.ulValue * 2);
    }
    return 0;
}

/* The self task: writes three numbers into the queue, then ends. */
static void Feeder(void *pArg)
{
    (void)pArg;
    for (uint32_t i = 1; i <= 3; ++i) {
        if (KOR_QueueWrite(g_queueId, &i, sizeof i, 1000) != KOR_OK) atomic_fetch_add(&g_failures, 1);
    }
}

/* FID_FRONT's init registers every PID; FID_BACK's starts the self task. */
static uint32_t FrontInit(uint32_t ulPhase)
{
    if (ulPhase != 0) return 0;
    uint32_t r = KOR_RegisterPIDInfo(PID_CLIENT, PidInit, ClientMsg);
    if (r == KOR_OK) r = KOR_RegisterPIDInfo(PID_TICKER, PidInit, TickerMsg);
    if (r == KOR_OK) r = KOR_RegisterPIDInfo(PID_SERVER, PidInit, ServerMsg);
    return r;
}

static uint32_t BackInit(uint32_t ulPhase)
{
    if (ulPhase != 0) return 0;
    /* Started at once; its number (not the FID's task count) comes back. */
    return KOR_CreateSelfTask(FID_BACK, Feeder, NULL, NULL, 0, &g_feederNo);
}

int main(void)
{
    static const PidToFid astMap[PID_COUNT] = {
        {PID_CLIENT, FID_FRONT}, {PID_TICKER, FID_FRONT}, {PID_SERVER, FID_BACK}};
    static const FidConfig astFids[FID_COUNT] = {
        {{0, 0, 0}, FrontInit, 0, 0}, {{0, 0, 0}, BackInit, 1, 0}};

    /* Queues need no start-up: made first, so the self task finds it. */
    uint32_t r = KOR_QueueCreate("feed", 8, &g_queueId, 0, sizeof(uint32_t));
    if (r != KOR_OK) {
        fprintf(stderr, "queue: %s\n", KOR_ResultText(r));
        return 1;
    }
    r = ORVANE_TalvoConfig(astMap, PID_COUNT, astFids, FID_COUNT);
    if (r != KOR_OK) {
        fprintf(stderr, "start-up: %s\n", KOR_ResultText(r));
        return 1;
    }
    Send(PID_CLIENT, PID_CLIENT, KIND_START, 0);
    Send(PID_TICKER, PID_TICKER, KIND_START, 0);

    uint32_t ulSum = 0;
    for (int i = 0; i < 3; ++i) {
        uint32_t ulValue = 0;
        r = KOR_QueueRead(g_queueId, 2000, &ulValue, sizeof ulValue);
        if (r != sizeof ulValue) {
            fprintf(stderr, "queue read: %s\n", KOR_ResultText(r));
            atomic_fetch_add(&g_failures, 1);
            break;
        }
        ulSum += ulValue;
    }
    uint32_t ulValue = 0;
    r = KOR_QueueRead(g_queueId, 20, &ulValue, sizeof ulValue); /* nothing left */
    printf("installed_host: queue sum %u; then %s\n", ulSum, KOR_ResultText(r));
    int drained = r == KOR_ERR_QUE_READ_TIMEOUT || r == KOR_ERR_QUE_READ_EXPIRED;

    /* Wait (at most 5 s) for the three responses and the five ticks. */
    for (int i = 0; i < 500 && (atomic_load(&g_responses) < 3 || atomic_load(&g_ticks) < 5); ++i) {
        (void)KOR_TaskDelay(10);
    }
    /* Before shut-down: deleted, and waited for until its thread has ended
     * (at once here: its function has returned). */
    r = KOR_DeleteSelfTaskWait(FID_BACK, g_feederNo, 1000);
    if (r != KOR_OK) {
        fprintf(stderr, "self task: %s\n", KOR_ResultText(r));
        atomic_fetch_add(&g_failures, 1);
    }

    (void)ORVANE_TalvoAdaptDeInit();
    (void)KOR_QueueDelete(g_queueId);

    uint64_t ullBytes = 0;
    uint32_t ulLive = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, &ullBytes);
    printf("installed_host: %u responses, %u ticks, %u failures\n", atomic_load(&g_responses),
           atomic_load(&g_ticks), atomic_load(&g_failures));
    printf("installed_host: leak report: %u live block(s), %llu bytes\n", ulLive,
           (unsigned long long)ullBytes);
    int ok = ulSum == 6 && drained && atomic_load(&g_responses) == 3 &&
             atomic_load(&g_ticks) == 5 && atomic_load(&g_failures) == 0 && ulLive == 0;
    return ok ? 0 : 1;
}
