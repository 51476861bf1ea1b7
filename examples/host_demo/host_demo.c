/*
 * host_demo: a small host application on libneb_dozudovur.
 *
 * The host is organised the way the library expects: modules (PIDs) with an
 * init function and a message function, served by message-loop threads
 * (FIDs), plus extra threads of a FID (self tasks). Three FIDs:
 *
 *   FID 0 "front"  init order 1: registers client, audit, console, consumer
 *                  and the "status" self task
 *   FID 1 "back"   init order 0: runs first, registers server, stats, ticker
 *                  and the "producer" self task
 *   FID 2 "log"    no init function (its PIDs are registered by "front")
 *
 * seven PIDs:
 *
 *   PID 0 client   (front)  asks the server, fans each answer out
 *   PID 1 server   (back)   answers requests
 *   PID 2 audit    (log)    keeps an audit line per notice
 *   PID 3 stats    (back)   counts notices
 *   PID 4 console  (log)    shows notices to the operator
 *   PID 5 ticker   (back)   runs a periodic timer and counts its time-outs;
 *                           owns the timer group
 *   PID 6 consumer (log)    takes readings out of the named queue
 *
 * and two self tasks, started by start-up, each waiting for its scene:
 *
 *   "status"   (FID 0)  writes a few status lines to the console
 *   "producer" (FID 1)  writes readings into the named queue
 *
 * The story, one scene after another while the framework runs:
 *   1. the host kicks the client; the client sends three requests to the
 *      server (a request/response pair across FIDs each time); each response
 *      is fanned out as a notice to audit, stats and console;
 *   2. the ticker starts a periodic timer, counts five time-outs and stops it;
 *   3. a timer group of three members (two one-shot, one periodic) reports
 *      member index and name from the adapter's timer thread, then is
 *      released while its periodic member still runs;
 *   4. the status self task writes to the console; the host joins its thread;
 *   5. the producer self task fills a named queue of three places until its
 *      write waits for room, the consumer drains it, a last timed read runs
 *      out, and the queue is deleted;
 *   6. the watchdog is turned on, the console runs a job longer than its
 *      threshold, and the watchdog's one report names FID and PID;
 *   7. the host sets a trace sink that counts the trace lines of a few
 *      sends instead of printing them, then sets stdout back.
 * Then the health table of every FID and queue, a clean shut-down, a late
 * send that the library refuses, and the
 * adapter's leak report, which must show no live block.
 *
 * Every KOR_SendMsg writes its three trace lines ("PID is ...", "ulpid is
 * ...", "ulfid is ...") to standard output, the time-outs of a timer too;
 * they appear among the account.
 *
 * A new feature is one more scene (see `scenes` below), plus a PID, a
 * message kind or a self task if it needs one.
 */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include <dozudovur/talvo_adapt.h>

/* ------------------------------------------------------------------------
 * The host's tables
 * ------------------------------------------------------------------------ */

enum { FID_FRONT, FID_BACK, FID_LOG, FID_COUNT };
enum { PID_CLIENT, PID_SERVER, PID_AUDIT, PID_STATS, PID_CONSOLE, PID_TICKER, PID_CONSUMER, PID_COUNT };

static const char *const fid_name[FID_COUNT] = {"front", "back", "log"};
static const char *const pid_name[PID_COUNT] = {"client",  "server", "audit",   "stats",
                                                "console", "ticker", "consumer"};

static const PidToFid pid_to_fid[PID_COUNT] = {
    {PID_CLIENT, FID_FRONT}, {PID_SERVER, FID_BACK},  {PID_AUDIT, FID_LOG},
    {PID_STATS, FID_BACK},   {PID_CONSOLE, FID_LOG},  {PID_TICKER, FID_BACK},
    {PID_CONSUMER, FID_LOG},
};

/* The body every demo message carries. */
enum msg_kind { MSG_START = 1, MSG_REQUEST, MSG_RESPONSE, MSG_NOTICE, MSG_TICK_START, MSG_DRAIN, MSG_SLOW };

typedef struct demo_msg {
    uint32_t kind;
    uint32_t seq;
    int32_t value;
    char text[52];
} demo_msg;

#define REQUESTS 3

/* A time-out carries this where a block's sender field stands; the demo's
 * own blocks carry 0 there, so a message function tells the two apart. */
#define TIMEOUT_MARK 0xFFFFFFFEU

/* What happened, for the summary and for the scenes to wait on. */
static atomic_uint responses;
static atomic_uint notices;
static atomic_uint stats_count;
static atomic_uint send_failures;
static atomic_uint init_calls[PID_COUNT];

/* ------------------------------------------------------------------------
 * Sending
 * ------------------------------------------------------------------------ */

static const char *kind_name(uint32_t kind)
{
    switch (kind) {
    case MSG_START: return "start";
    case MSG_REQUEST: return "request";
    case MSG_RESPONSE: return "response";
    case MSG_NOTICE: return "notice";
    case MSG_TICK_START: return "tick-start";
    case MSG_DRAIN: return "drain";
    case MSG_SLOW: return "slow";
    default: return "?";
    }
}

/* Sends a demo message from one PID to another; the block belongs to the
 * library from the call on, whatever the result. */
static void send_msg(uint32_t from, uint32_t to, uint32_t kind, uint32_t seq, int32_t value,
                     const char *text)
{
    MsgBlock *block = KOR_AllocMsg(from, sizeof(demo_msg));
    if (block == NULL) {
        printf("  !! no memory for a %s\n", kind_name(kind));
        atomic_fetch_add(&send_failures, 1);
        return;
    }
    /* The allocator leaves the header as it finds it; the reserved fields
     * are what tells a demo message from a time-out. */
    block->ulSenderReserved = 0;
    block->ulReceiverReserved = 0;
    block->ulReserved = 0;
    block->ucReserved = 0;
    block->ulSenderPid = from;
    block->ulReceiverPid = to;
    demo_msg *m = (demo_msg *)block->pBody;
    memset(m, 0, sizeof *m);
    m->kind = kind;
    m->seq = seq;
    m->value = value;
    snprintf(m->text, sizeof m->text, "%s", text);
    uint32_t r = KOR_SendMsg(from, block);
    if (r != 0) {
        printf("  !! %s -> %s: %s refused with 0x%08X\n", pid_name[from], pid_name[to], kind_name(kind), r);
        atomic_fetch_add(&send_failures, 1);
    }
}

static void say(uint32_t pid, const char *what)
{
    printf("  [%-5s | %-8s] %s\n", fid_name[pid_to_fid[pid].ulFid], pid_name[pid], what);
}

/* ------------------------------------------------------------------------
 * Self tasks: threads of a FID, started by start-up. Each waits on its go
 * semaphore until its scene releases it, so its lines land in its scene.
 * The library never joins them: the host does (finish_task).
 * ------------------------------------------------------------------------ */

typedef struct self_task {
    const char *name;
    uint32_t fid;
    SelfTaskEntry entry;
    RAXO_SEM_T go;
    atomic_uint done; /* set by the task just before its entry returns */
    int released;     /* host thread only */
    int joined;       /* host thread only */
} self_task;

static uint32_t status_entry(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4);
static uint32_t producer_entry(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4);

static self_task status_task = {.name = "status", .fid = FID_FRONT, .entry = status_entry};
static self_task producer_task = {.name = "producer", .fid = FID_BACK, .entry = producer_entry};
static self_task *const self_tasks[] = {&status_task, &producer_task};

static void task_say(const self_task *t, const char *what)
{
    (void)kor_printf("  [%-5s | %-8s] %s\n", fid_name[t->fid], t->name, what);
}

static void release_task(self_task *t)
{
    if (t->released) return;
    t->released = 1;
    (void)RAXO_SemPost(&t->go);
}

/* ------------------------------------------------------------------------
 * The PIDs' message functions (each runs on its FID's loop thread)
 * ------------------------------------------------------------------------ */

static uint32_t client_msg(MsgBlock *block)
{
    const demo_msg *m = (const demo_msg *)block->pBody;
    char line[256];
    if (m->kind == MSG_START) {
        say(PID_CLIENT, "kicked by the host: sending 3 requests to the server");
        for (uint32_t i = 1; i <= REQUESTS; ++i) {
            snprintf(line, sizeof line, "square %u", 6 + i);
            send_msg(PID_CLIENT, PID_SERVER, MSG_REQUEST, i, (int32_t)(6 + i), line);
        }
    } else if (m->kind == MSG_RESPONSE) {
        snprintf(line, sizeof line, "response #%u: \"%s\"; fanning it out to audit, stats, console",
                 m->seq, m->text);
        say(PID_CLIENT, line);
        atomic_fetch_add(&responses, 1);
        send_msg(PID_CLIENT, PID_AUDIT, MSG_NOTICE, m->seq, m->value, m->text);
        send_msg(PID_CLIENT, PID_STATS, MSG_NOTICE, m->seq, m->value, m->text);
        send_msg(PID_CLIENT, PID_CONSOLE, MSG_NOTICE, m->seq, m->value, m->text);
    }
    return 0;
}

static uint32_t server_msg(MsgBlock *block)
{
    const demo_msg *m = (const demo_msg *)block->pBody;
    if (m->kind != MSG_REQUEST) return 0;
    char line[256], answer[52];
    int32_t v = m->value * m->value;
    snprintf(answer, sizeof answer, "%d squared is %d", m->value, v);
    snprintf(line, sizeof line, "request #%u from %s: \"%s\" -> replying \"%s\"", m->seq,
             pid_name[block->ulSenderPid < PID_COUNT ? block->ulSenderPid : 0], m->text, answer);
    say(PID_SERVER, line);
    send_msg(PID_SERVER, PID_CLIENT, MSG_RESPONSE, m->seq, v, answer);
    return 0;
}

static uint32_t audit_msg(MsgBlock *block)
{
    const demo_msg *m = (const demo_msg *)block->pBody;
    char line[256];
    snprintf(line, sizeof line, "audit: notice #%u recorded (value %d)", m->seq, m->value);
    say(PID_AUDIT, line);
    atomic_fetch_add(&notices, 1);
    return 0;
}

static uint32_t stats_msg(MsgBlock *block)
{
    const demo_msg *m = (const demo_msg *)block->pBody;
    char line[256];
    unsigned n = atomic_fetch_add(&stats_count, 1) + 1;
    snprintf(line, sizeof line, "stats: %u notice(s) so far (last #%u)", n, m->seq);
    say(PID_STATS, line);
    atomic_fetch_add(&notices, 1);
    return 0;
}

static uint32_t slow_msg(const demo_msg *m);

static uint32_t console_msg(MsgBlock *block)
{
    const demo_msg *m = (const demo_msg *)block->pBody;
    if (m->kind == MSG_SLOW) return slow_msg(m);
    char line[256];
    snprintf(line, sizeof line, "console: \"%s\"", m->text);
    say(PID_CONSOLE, line);
    atomic_fetch_add(&notices, 1);
    return 0;
}

/* ---- ticker: a periodic timer, owned and stopped by the PID itself ---- */

#define TICK_PERIOD_MS 100
#define TICKS 5
#define TICK_NAME 0x71C0U

/* Touched only by the ticker's message function, so only on FID 1's thread. */
static RelTimer *tick_timer;
static uint32_t tick_started_at;

static atomic_uint ticks;        /* time-outs of the running timer */
static atomic_uint ticks_late;   /* time-outs still queued when it was stopped */
static atomic_uint ticks_over;   /* 1 once the timer is stopped (or never started) */
static atomic_uint tick_failure; /* a start or stop result other than 0 */

static uint32_t ticker_msg(MsgBlock *block)
{
    char line[256];
    if (block->ulSenderReserved == TIMEOUT_MARK) {
        const TimeOutMsg *t = (const TimeOutMsg *)block;
        /* A time-out queued before the stop names a released record, which
         * is never followed: KOR_IsTimeOutOf refuses it (0 once the handle
         * is null). */
        if (!KOR_IsTimeOutOf(block, tick_timer)) {
            atomic_fetch_add(&ticks_late, 1);
            say(PID_TICKER, "a time-out of the stopped timer, still queued: ignored");
            return 0;
        }
        unsigned n = atomic_fetch_add(&ticks, 1) + 1;
        snprintf(line, sizeof line, "time-out #%u at +%u ms (name 0x%04X, param %u, ulSenderPid %u)", n,
                 RAXO_GetSysRunTime() - tick_started_at, t->ulName, t->ulParam, t->ulSenderPid);
        say(PID_TICKER, line);
        if (n == TICKS) {
            uint32_t r = KOR_StopRelTimer(&tick_timer);
            snprintf(line, sizeof line, "%u periods counted: KOR_StopRelTimer %u, handle %s", n, r,
                     tick_timer == NULL ? "null again" : "STILL SET");
            say(PID_TICKER, line);
            if (r != 0) atomic_store(&tick_failure, r);
            atomic_store(&ticks_over, 1);
        }
        return 0;
    }
    const demo_msg *m = (const demo_msg *)block->pBody;
    if (m->kind != MSG_TICK_START) return 0;
    tick_started_at = RAXO_GetSysRunTime();
    uint32_t r = KOR_StartRelTimer(&tick_timer, PID_TICKER, (uint32_t)m->value, TICK_NAME,
                                   (uint32_t)m->value, 1);
    snprintf(line, sizeof line, "KOR_StartRelTimer(periodic, %d ms, name 0x%04X): %u", m->value,
             TICK_NAME, r);
    say(PID_TICKER, line);
    if (r != 0) {
        atomic_store(&tick_failure, r);
        atomic_store(&ticks_over, 1);
    }
    return 0;
}

/* ---- consumer: drains the named queue the producer self task fills ---- */

typedef struct reading {
    uint32_t seq;
    int32_t value; /* tenths of a degree */
    uint32_t last; /* 1: the end-of-readings marker, no value */
    char place[20];
} reading;

#define READINGS 6
#define QUEUE_DEPTH 3
#define QUEUE_WAIT_MS 5000 /* a reading that does not come by then is a failure */
#define LAST_READ_MS 200   /* the read that is meant to run out */

static atomic_uint queue_id;         /* handed to the producer before its release */
static atomic_uint readings_read;
static atomic_uint last_read_result; /* what the timed read that runs out gave */
static atomic_uint consumer_done;
static atomic_uint queue_failures;

static uint32_t consumer_msg(MsgBlock *block)
{
    const demo_msg *m = (const demo_msg *)block->pBody;
    if (m->kind != MSG_DRAIN) return 0;
    uint32_t id = (uint32_t)m->value;
    char line[256];
    snprintf(line, sizeof line, "draining queue %u (each read waits up to %u ms)", id, QUEUE_WAIT_MS);
    say(PID_CONSUMER, line);
    for (;;) {
        reading rd;
        uint32_t r = KOR_QueueRead(id, QUEUE_WAIT_MS, &rd, sizeof rd);
        if (r != sizeof rd) {
            snprintf(line, sizeof line, "!! KOR_QueueRead gave 0x%08X", r);
            say(PID_CONSUMER, line);
            atomic_fetch_add(&queue_failures, 1);
            break;
        }
        if (rd.last) {
            say(PID_CONSUMER, "end-of-readings marker: the producer is done");
            break;
        }
        atomic_fetch_add(&readings_read, 1);
        snprintf(line, sizeof line, "read reading #%u: %s %d.%d C", rd.seq, rd.place, rd.value / 10,
                 rd.value % 10);
        say(PID_CONSUMER, line);
    }
    reading rd;
    uint32_t t0 = RAXO_GetSysRunTime();
    uint32_t r = KOR_QueueRead(id, LAST_READ_MS, &rd, sizeof rd);
    snprintf(line, sizeof line, "one more read, waiting at most %u ms: 0x%08X after %u ms (%s)",
             LAST_READ_MS, r, RAXO_GetSysRunTime() - t0,
             r == KOR_ERR_QUE_READ_TIMEOUT ? "ran out: nothing more was written" : "UNEXPECTED");
    say(PID_CONSUMER, line);
    atomic_store(&last_read_result, r);
    atomic_store(&consumer_done, 1);
    return 0;
}

/* ------------------------------------------------------------------------
 * The self tasks' entries (each on its own thread; called with four zeros)
 * ------------------------------------------------------------------------ */

static uint32_t status_entry(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4)
{
    (void)RAXO_SemWait(&status_task.go);
    char line[160];
    snprintf(line, sizeof line, "self task on its own thread, entry called with (%u, %u, %u, %u)", a1,
             a2, a3, a4);
    task_say(&status_task, line);
    for (unsigned i = 1; i <= 3; ++i) {
        snprintf(line, sizeof line, "status %u/3: %u responses, %u notices, %u time-outs so far", i,
                 atomic_load(&responses), atomic_load(&notices), atomic_load(&ticks));
        task_say(&status_task, line);
        (void)KOR_TaskDelay(20);
    }
    task_say(&status_task, "done; the entry returns");
    atomic_store(&status_task.done, 1);
    return 0;
}

static uint32_t producer_entry(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4)
{
    (void)a1;
    (void)a2;
    (void)a3;
    (void)a4;
    static const char *const places[] = {"hall", "kitchen", "attic"};
    (void)RAXO_SemWait(&producer_task.go);
    uint32_t id = atomic_load(&queue_id);
    char line[160];
    for (uint32_t i = 1; i <= READINGS + 1; ++i) {
        reading rd;
        memset(&rd, 0, sizeof rd);
        rd.seq = i;
        rd.last = i > READINGS;
        if (!rd.last) {
            rd.value = (int32_t)(195 + 7 * i);
            snprintf(rd.place, sizeof rd.place, "%s", places[i % 3]);
        }
        uint32_t r = KOR_QueueWrite(id, &rd, sizeof rd, QUEUE_WAIT_MS);
        if (r != 0) {
            snprintf(line, sizeof line, "!! KOR_QueueWrite of #%u gave 0x%08X", i, r);
            task_say(&producer_task, line);
            atomic_fetch_add(&queue_failures, 1);
            break;
        }
        if (rd.last)
            snprintf(line, sizeof line, "wrote the end-of-readings marker");
        else
            snprintf(line, sizeof line, "wrote reading #%u (%s %d.%d C)", i, rd.place, rd.value / 10,
                     rd.value % 10);
        task_say(&producer_task, line);
    }
    task_say(&producer_task, "done; the entry returns");
    atomic_store(&producer_task.done, 1);
    return 0;
}

/* ------------------------------------------------------------------------
 * Init functions (all run on the host's thread inside ORVANE_TalvoConfig)
 * ------------------------------------------------------------------------ */

/* Every PID init function sees phases 0 to 14; it reports the last one. */
static uint32_t pid_init(uint32_t pid, uint32_t phase)
{
    unsigned n = atomic_fetch_add(&init_calls[pid], 1) + 1;
    if (phase == 14) {
        char line[96];
        snprintf(line, sizeof line, "init: phases 0 to 14 done (%u calls)", n);
        say(pid, line);
    }
    return 0;
}

static uint32_t client_init(uint32_t phase) { return pid_init(PID_CLIENT, phase); }
static uint32_t server_init(uint32_t phase) { return pid_init(PID_SERVER, phase); }
static uint32_t audit_init(uint32_t phase) { return pid_init(PID_AUDIT, phase); }
static uint32_t stats_init(uint32_t phase) { return pid_init(PID_STATS, phase); }
static uint32_t console_init(uint32_t phase) { return pid_init(PID_CONSOLE, phase); }
static uint32_t ticker_init(uint32_t phase) { return pid_init(PID_TICKER, phase); }
static uint32_t consumer_init(uint32_t phase) { return pid_init(PID_CONSUMER, phase); }

static int register_pid(uint32_t pid, InitFunc init, MsgProcFunc proc)
{
    uint32_t r = KOR_RegisterPIDInfo(pid, init, proc);
    printf("    register PID %u (%s) on FID %u (%s): %s\n", pid, pid_name[pid], pid_to_fid[pid].ulFid,
           fid_name[pid_to_fid[pid].ulFid], r == 0 ? "ok" : "FAILED");
    return r == 0 ? 0 : 1;
}

/* Start-up starts it once the loops run; until its scene it waits. */
static int register_task(self_task *t)
{
    uint32_t r = KOR_RegisterSelfTask(t->fid, t->entry, 0);
    printf("    register self task \"%s\" on FID %u (%s): %s (FID %u has %u)\n", t->name, t->fid,
           fid_name[t->fid], (r >= 1 && r <= DOZUDOVUR_SELF_TASKS) ? "ok" : "FAILED", t->fid, r);
    return (r >= 1 && r <= DOZUDOVUR_SELF_TASKS) ? 0 : 1;
}

/* FID init functions see phases 0 to 11 each, one FID after the other. */
static uint32_t back_init(uint32_t phase)
{
    if (phase == 0) {
        printf("  FID 1 (back), init order 0, runs first: phase 0\n");
        if (register_pid(PID_SERVER, server_init, server_msg) != 0) return 1;
        if (register_pid(PID_STATS, stats_init, stats_msg) != 0) return 1;
        if (register_pid(PID_TICKER, ticker_init, ticker_msg) != 0) return 1;
        if (register_task(&producer_task) != 0) return 1;
        if (KOR_RegisterMsgTaskPrio(FID_BACK, 5) != 0) return 1;
    } else if (phase == 11) {
        printf("  FID 1 (back): phases 1 to 11 done\n");
    }
    return 0;
}

static uint32_t front_init(uint32_t phase)
{
    if (phase == 0) {
        printf("  FID 0 (front), init order 1: phase 0\n");
        if (register_pid(PID_CLIENT, client_init, client_msg) != 0) return 1;
        /* FID 2 has no init function: its PIDs are registered here. */
        if (register_pid(PID_AUDIT, audit_init, audit_msg) != 0) return 1;
        if (register_pid(PID_CONSOLE, console_init, console_msg) != 0) return 1;
        if (register_pid(PID_CONSUMER, consumer_init, consumer_msg) != 0) return 1;
        if (register_task(&status_task) != 0) return 1;
    } else if (phase == 11) {
        printf("  FID 0 (front): phases 1 to 11 done\n");
    }
    return 0;
}

static FidConfig fid_config[FID_COUNT];

static void build_fid_config(void)
{
    memset(fid_config, 0, sizeof fid_config);
    fid_config[FID_FRONT].pfnInit = front_init;
    fid_config[FID_FRONT].ulInitOrder = 1;
    fid_config[FID_BACK].pfnInit = back_init;
    fid_config[FID_BACK].ulInitOrder = 0;
    fid_config[FID_LOG].pfnInit = NULL; /* no init function */
}

/* ------------------------------------------------------------------------
 * Scenes: what the demo does while the framework runs
 * ------------------------------------------------------------------------ */

/* Waits up to limit_ms for *counter to reach want. */
static int wait_for(atomic_uint *counter, unsigned want, unsigned limit_ms)
{
    for (unsigned waited = 0; atomic_load(counter) < want; waited += 10) {
        if (waited >= limit_ms) return 1;
        (void)KOR_TaskDelay(10);
    }
    return 0;
}

/* Waits up to limit_ms for done() to hold. */
static int wait_until(int (*done)(void), unsigned limit_ms)
{
    for (unsigned waited = 0; !done(); waited += 10) {
        if (waited >= limit_ms) return 1;
        (void)KOR_TaskDelay(10);
    }
    return 0;
}

/*
 * Lets a self task finish and joins its thread. The handle is read from the
 * self-task table, which shut-down releases: so this runs before shut-down.
 */
static int finish_task(self_task *t, unsigned limit_ms)
{
    if (t->joined) return 0;
    release_task(t);
    if (wait_for(&t->done, 1, limit_ms) != 0) {
        printf("  !! self task \"%s\" did not finish within %u ms\n", t->name, limit_ms);
        return 1;
    }
    const FidSelfTask *rec = g_staFidSelfTask != NULL ? &g_staFidSelfTask[t->fid] : NULL;
    unsigned slot = DOZUDOVUR_SELF_TASKS;
    for (unsigned s = 0; rec != NULL && s < DOZUDOVUR_SELF_TASKS; ++s) {
        if (rec->apfnEntry[s] == t->entry && rec->ulaCreated[s] == 1 && rec->aThreadId[s] != 0) slot = s;
    }
    if (slot == DOZUDOVUR_SELF_TASKS) {
        printf("  !! self task \"%s\": no started slot in FID %u's table\n", t->name, t->fid);
        return 1;
    }
    void *result = (void *)1;
    int32_t r = RAXO_PthreadJoin(rec->aThreadId[slot], &result);
    t->joined = r == 0;
    printf("  host: joined self task \"%s\" (FID %u, slot %u): %d, thread result %s\n", t->name,
           t->fid, slot, r, result == NULL ? "null" : "NOT NULL");
    return (r == 0 && result == NULL) ? 0 : 1;
}

static int scene_messages(void)
{
    printf("  host -> client: start\n");
    send_msg(PID_CLIENT, PID_CLIENT, MSG_START, 0, 0, "go");
    if (wait_for(&notices, 3 * REQUESTS, 3000) != 0) {
        printf("  !! only %u of %u notices arrived\n", atomic_load(&notices), 3 * REQUESTS);
        return 1;
    }
    printf("  host: %u responses, %u notices delivered\n", atomic_load(&responses), atomic_load(&notices));
    return 0;
}

static int scene_periodic_timer(void)
{
    printf("  host -> ticker: start a periodic timer of %d ms, stop it after %d time-outs\n",
           TICK_PERIOD_MS, TICKS);
    send_msg(PID_TICKER, PID_TICKER, MSG_TICK_START, 0, TICK_PERIOD_MS, "tick");
    if (wait_for(&ticks_over, 1, 3000 + TICKS * TICK_PERIOD_MS) != 0) {
        printf("  !! the ticker counted only %u time-outs\n", atomic_load(&ticks));
        return 1;
    }
    /* Three more periods: a timer still running would show up now. */
    (void)KOR_TaskDelay(3 * TICK_PERIOD_MS);
    unsigned n = atomic_load(&ticks);
    printf("  host: %u time-outs counted, none after the stop (late ones ignored: %u)\n", n,
           atomic_load(&ticks_late));
    return (n == TICKS && atomic_load(&tick_failure) == 0) ? 0 : 1;
}

/* ---- timer group: callbacks on the adapter's timer thread ---- */

static const struct {
    uint32_t name;
    uint32_t length_ms;
    uint8_t mode;
    const char *what;
} members[] = {
    {0x0D00, 90, 0, "door poll, one-shot 90 ms"},
    {0x0F00, 40, 0, "fan check, one-shot 40 ms"},
    {0x0A00, 25, 1, "watchdog, every 25 ms"},
};
#define MEMBERS (sizeof members / sizeof members[0])
#define WATCHDOG 2

/* The callback hands its results over through these alone. */
static atomic_uint member_fired[MEMBERS];
static atomic_uint member_mismatch;

static void group_callback(uint32_t index, uint32_t name)
{
    if (index >= MEMBERS || members[index].name != name) {
        atomic_fetch_add(&member_mismatch, 1);
        printf("  [timer thread    ] !! callback for member %u with name 0x%04X\n", index, name);
        return;
    }
    unsigned n = atomic_fetch_add(&member_fired[index], 1) + 1;
    printf("  [timer thread    ] member %u, name 0x%04X (%s): fired, %u time(s)\n", index, name,
           members[index].what, n);
}

static int group_settled(void)
{
    return atomic_load(&member_fired[0]) >= 1 && atomic_load(&member_fired[1]) >= 1 &&
           atomic_load(&member_fired[WATCHDOG]) >= 3;
}

static int scene_timer_group(void)
{
    RelTimerGrp *grp = NULL;
    uint32_t r = KOR_InitReltimerGrp(&grp, PID_TICKER, (uint32_t)MEMBERS, group_callback);
    printf("  host: KOR_InitReltimerGrp(%u members, owner ticker): %u\n", (unsigned)MEMBERS, r);
    if (r != 0) return 1;
    int failed = 0;
    for (uint32_t i = 0; i < MEMBERS; ++i) {
        r = KOR_StartRelTimerofGrp(grp, i, members[i].length_ms, members[i].name, members[i].mode);
        printf("  host: start member %u, name 0x%04X (%s): %u\n", i, members[i].name, members[i].what, r);
        if (r != 0) failed = 1;
    }
    if (!failed && wait_until(group_settled, 3000) != 0) {
        printf("  !! the members did not all fire\n");
        failed = 1;
    }
    /* The watchdog still runs: the release stops it. */
    r = KOR_FreeRelTimerGrp(grp);
    grp = NULL;
    printf("  host: KOR_FreeRelTimerGrp with the watchdog still running: %u\n", r);
    if (r != 0) failed = 1;
    unsigned watchdog = atomic_load(&member_fired[WATCHDOG]);
    (void)KOR_TaskDelay(4 * members[WATCHDOG].length_ms);
    unsigned after = atomic_load(&member_fired[WATCHDOG]);
    printf("  host: one-shot members fired %u and %u time(s); watchdog %u, and %u after the release\n",
           atomic_load(&member_fired[0]), atomic_load(&member_fired[1]), watchdog, after - watchdog);
    if (atomic_load(&member_fired[0]) != 1 || atomic_load(&member_fired[1]) != 1) failed = 1;
    if (after != watchdog || atomic_load(&member_mismatch) != 0) failed = 1;
    return failed;
}

static int scene_self_task(void)
{
    if (g_staFidSelfTask == NULL) {
        printf("  !! no self-task table\n");
        return 1;
    }
    printf("  host: FID %u has %u self task(s); releasing \"%s\"\n", status_task.fid,
           g_staFidSelfTask[status_task.fid].ucTaskNum, status_task.name);
    return finish_task(&status_task, 3000);
}

static int queue_full(void)
{
    return KOR_QueueGetMsgNum(atomic_load(&queue_id)) == QUEUE_DEPTH;
}

static int scene_queue(void)
{
    uint32_t id = 0;
    uint32_t r = KOR_QueueCreate("readings", QUEUE_DEPTH, &id, 0, sizeof(reading));
    printf("  host: KOR_QueueCreate(\"readings\", %d places, %u-byte messages): %u, ID %u\n",
           QUEUE_DEPTH, (unsigned)sizeof(reading), r, id);
    if (r != 0) return 1;
    int failed = 0;
    atomic_store(&queue_id, id);
    printf("  host: releasing the producer self task\n");
    release_task(&producer_task);
    if (wait_until(queue_full, 3000) != 0) {
        printf("  !! the queue never filled up\n");
        failed = 1;
    } else {
        printf("  host: the queue is full (%u waiting); the producer's next write waits for room\n",
               KOR_QueueGetMsgNum(id));
    }
    printf("  host -> consumer: drain queue %u\n", id);
    send_msg(PID_CONSUMER, PID_CONSUMER, MSG_DRAIN, 0, (int32_t)id, "drain");
    if (wait_for(&consumer_done, 1, 3 * QUEUE_WAIT_MS) != 0) {
        printf("  !! the consumer did not finish\n");
        failed = 1;
    }
    if (finish_task(&producer_task, QUEUE_WAIT_MS) != 0) failed = 1;
    r = KOR_QueueDelete(id);
    uint32_t gone = KOR_QueueGetMsgNum(id);
    printf("  host: %u readings passed; KOR_QueueDelete: %u; the ID now counts 0x%08X (no such queue)\n",
           atomic_load(&readings_read), r, gone);
    if (r != 0 || gone != KOR_ERR_QUE_NUM_NOTFOUND) failed = 1;
    if (atomic_load(&readings_read) != READINGS || atomic_load(&queue_failures) != 0) failed = 1;
    if (atomic_load(&last_read_result) != KOR_ERR_QUE_READ_TIMEOUT) failed = 1;
    return failed;
}

/* ---- the watchdog: a message function that takes too long ---- */

#define WATCHDOG_MS 100
#define SLOW_MS 350 /* past the threshold, well inside one incident */

static atomic_uint slow_done;
static atomic_uint watchdog_reports;

/* On the console PID's loop thread: holds it, as a stuck module would. */
static uint32_t slow_msg(const demo_msg *m)
{
    char line[96];
    snprintf(line, sizeof line, "a slow job: busy for %d ms", m->value);
    say(PID_CONSOLE, line);
    (void)KOR_TaskDelay((uint32_t)m->value);
    say(PID_CONSOLE, "the slow job is done");
    atomic_store(&slow_done, 1);
    return 0;
}

/* On the library's watchdog thread, never on a FID loop. */
static void watchdog_report(uint32_t kind, uint32_t fid, uint32_t pid, uint32_t ms, void *arg)
{
    (void)arg;
    const char *what = kind == KOR_WATCHDOG_BUSY      ? "a message function runs long"
                       : kind == KOR_WATCHDOG_BLOCKED ? "senders wait for a slot"
                                                      : "sends to its own full ring refused";
    printf("  watchdog: %s on FID %u (%s): PID %u (%s) for %u ms\n", what, fid,
           fid < FID_COUNT ? fid_name[fid] : "?", pid, pid < PID_COUNT ? pid_name[pid] : "?", ms);
    atomic_fetch_add(&watchdog_reports, 1);
}

static int scene_watchdog(void)
{
    uint32_t r = KOR_SetWatchdog(WATCHDOG_MS, watchdog_report, NULL);
    printf("  host: KOR_SetWatchdog(%u ms): %u\n", WATCHDOG_MS, r);
    if (r != 0) return 1;
    send_msg(PID_CONSOLE, PID_CONSOLE, MSG_SLOW, 0, SLOW_MS, "slow");
    int failed = wait_for(&slow_done, 1, 3000 + SLOW_MS);
    if (failed) printf("  !! the slow job did not finish\n");
    (void)KOR_TaskDelay(WATCHDOG_MS); /* a few more checks: still one report */
    r = KOR_SetWatchdog(0, NULL, NULL);
    unsigned reports = atomic_load(&watchdog_reports);
    printf("  host: %u watchdog report(s) for the one slow job; KOR_SetWatchdog(0) turns it off: %u\n",
           reports, r);
    if (reports != 1 || r != 0) failed = 1;
    return failed;
}

/* The last look before shut-down: every FID's and queue's figures. */
static int print_health(void)
{
    char table[2048];
    uint32_t need = KOR_FormatHealth(table, sizeof table);
    printf("%s", table);
    if (need > sizeof table) printf("  (cut short: the table needs %u bytes)\n", need);
    return 0;
}

/* ---- a trace sink: the host takes the trace lines instead of stdout ---- */

#define SINK_SENDS 4

static atomic_uint sink_lines;

/* Gets the trace lines of one send, on the sending thread; counts them. */
static void count_trace_lines(const char *lines, uint32_t len, void *arg)
{
    atomic_uint *count = arg;
    for (uint32_t i = 0; i < len; ++i) {
        if (lines[i] == '\n') atomic_fetch_add(count, 1);
    }
}

static int scene_trace_sink(void)
{
    (void)KOR_SetTraceSink(count_trace_lines, &sink_lines);
    for (uint32_t i = 1; i <= SINK_SENDS; ++i) {
        send_msg(PID_CLIENT, PID_SERVER, MSG_NOTICE, i, 0, "counted, not printed");
    }
    (void)KOR_SetTraceSink(NULL, NULL); /* printf to stdout again */
    unsigned n = atomic_load(&sink_lines);
    printf("  host: a sink counted %u trace lines of %d sends, and none was printed\n", n, SINK_SENDS);
    return n == 3 * SINK_SENDS ? 0 : 1;
}

typedef struct scene {
    const char *title;
    int (*run)(void);
} scene;

static const scene scenes[] = {
    {"a request/response pair across FIDs, then a fan-out", scene_messages},
    {"a periodic timer whose time-outs the ticker counts", scene_periodic_timer},
    {"a timer group: callbacks on the timer thread with member and name", scene_timer_group},
    {"a self task writes to the console", scene_self_task},
    {"a producer self task and a consumer PID meet in a named queue", scene_queue},
    {"the watchdog names a message function that takes too long", scene_watchdog},
    {"the host counts the trace lines in a sink of its own instead of printing them", scene_trace_sink},
};

/* ------------------------------------------------------------------------ */

/* host_demo [--trace FILE]: with --trace, the deliveries of the whole run,
 * start-up to shut-down, go to FILE as a trace (KOR_StartTraceFile), which
 * ui.perfetto.dev opens and scripts/trace-plot draws. */
int main(int argc, char **argv)
{
    const char *trace_path = (argc == 3 && strcmp(argv[1], "--trace") == 0) ? argv[2] : NULL;
    if (argc != 1 && trace_path == NULL) {
        printf("usage: host_demo [--trace FILE]\n");
        return 2;
    }
    char version[64];
    (void)ORVANE_DOZUDOVUR_GetVersion(version, sizeof version);
    setvbuf(stdout, NULL, _IOLBF, 0); /* whole lines, in the order they happen */
    printf("host_demo on %s\n", version);
    printf("%d FIDs, %d PIDs, %d self tasks; every send prints its trace lines\n\n", FID_COUNT,
           PID_COUNT, (int)(sizeof self_tasks / sizeof self_tasks[0]));

    for (size_t i = 0; i < sizeof self_tasks / sizeof self_tasks[0]; ++i) {
        if (RAXO_SemInit(&self_tasks[i]->go, 0, 0) != 0) {
            printf("no semaphore for self task \"%s\"\n", self_tasks[i]->name);
            return 1;
        }
    }

    if (trace_path != NULL && KOR_StartTraceFile(trace_path) != 0) {
        printf("the trace file %s could not be started\n", trace_path);
        return 1;
    }
    printf("== start-up: FID init functions by init order, then PID init phases\n");
    build_fid_config();
    uint32_t r = ORVANE_TalvoConfig(pid_to_fid, PID_COUNT, fid_config, FID_COUNT);
    if (r != 0) {
        printf("start-up failed: %u\n", r);
        return 1;
    }
    printf("  start-up: 0; %u loop threads and the self tasks run\n\n", g_ulFidNum);

    int failed = 0;
    for (size_t i = 0; i < sizeof scenes / sizeof scenes[0]; ++i) {
        printf("== %s\n", scenes[i].title);
        if (scenes[i].run() != 0) failed = 1;
        printf("\n");
    }

    printf("== health of every FID and queue (KOR_FormatHealth)\n");
    if (print_health() != 0) failed = 1;
    printf("\n");

    /* A scene that failed early may have left its task waiting; shut-down
     * would release the table that holds its handle. */
    for (size_t i = 0; i < sizeof self_tasks / sizeof self_tasks[0]; ++i) {
        if (!self_tasks[i]->joined && finish_task(self_tasks[i], 3000) != 0) failed = 1;
    }

    printf("== shut-down\n");
    r = ORVANE_TalvoAdaptDeInit();
    printf("  shut-down: %u; tables released: %s\n", r,
           (g_staPidInfo == NULL && g_staQue == NULL && g_staPidToFid == NULL && g_staFidSelfTask == NULL)
               ? "yes"
               : "NO");
    /* A straggler (a late time-out, a forgotten thread) is refused safely. */
    MsgBlock *late = KOR_AllocMsg(PID_CLIENT, sizeof(demo_msg));
    if (late != NULL) {
        late->ulSenderPid = PID_CLIENT;
        late->ulReceiverPid = PID_SERVER;
        r = KOR_SendMsg(PID_CLIENT, late);
        printf("  a send after shut-down: 0x%08X (refused, the block freed by the library)\n", r);
    }
    if (trace_path != NULL) {
        r = KOR_StopTraceFile();
        printf("  trace file %s written: %s\n", trace_path, r == 0 ? "yes" : KOR_ResultText(r));
        if (r != 0) failed = 1;
    }
    /* A task still running (it never finished) may yet wait on its semaphore. */
    for (size_t i = 0; i < sizeof self_tasks / sizeof self_tasks[0]; ++i) {
        if (self_tasks[i]->joined) (void)RAXO_SemDestroy(&self_tasks[i]->go);
    }

    printf("\n== leak report\n");
    fflush(stdout);
    uint32_t reported = RAXO_MemReportLeaks(1);
    uint64_t bytes = 0;
    uint32_t live = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, &bytes);
    uint64_t bad_frees = RAXO_MemBadFreeCount();
    printf("  %u live block(s), %llu bytes; %llu bad free(s)\n", live, (unsigned long long)bytes,
           (unsigned long long)bad_frees);
    if (atomic_load(&send_failures) != 0) failed = 1;
    if (live != 0 || reported != 0 || bad_frees != 0) failed = 1;
    printf("\nhost_demo: %s\n", failed ? "FAILED" : "done");
    return failed ? 1 : 0;
}
