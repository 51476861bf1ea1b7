/*
 * host_demo: a small host application on libneb_dozudovur.
 *
 * The host is organised the way the library expects: modules (PIDs) with an
 * init function and a message function, served by message-loop threads
 * (FIDs). Three FIDs:
 *
 *   FID 0 "front"  init order 1: registers the client, audit and console PIDs
 *   FID 1 "back"   init order 0: runs first, registers the server and stats
 *   FID 2 "log"    no init function (its PIDs are registered by "front")
 *
 * and five PIDs:
 *
 *   PID 0 client   (front)  asks the server, fans each answer out
 *   PID 1 server   (back)   answers requests
 *   PID 2 audit    (log)    keeps an audit line per notice
 *   PID 3 stats    (back)   counts notices
 *   PID 4 console  (log)    shows notices to the operator
 *
 * The story: the host kicks the client; the client sends three requests to
 * the server (a request/response pair across FIDs each time); each response
 * is fanned out as a notice to audit, stats and console (across FIDs 1 and
 * 2). Then a clean shut-down, a late send that the library refuses, and the
 * adapter's leak report, which must show no live block.
 *
 * Every KOR_SendMsg writes its three trace lines ("PID is ...", "ulpid is
 * ...", "ulfid is ...") to standard output; they appear among the account.
 *
 * The demo is a list of scenes run one after another while the framework
 * runs (see `scenes` below): a new feature (a timer, a timer group, a self
 * task, a named queue) is one more scene, plus a PID or a message kind if
 * it needs one.
 */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include <talvo_adapt.h>

/* ------------------------------------------------------------------------
 * The host's tables
 * ------------------------------------------------------------------------ */

enum { FID_FRONT, FID_BACK, FID_LOG, FID_COUNT };
enum { PID_CLIENT, PID_SERVER, PID_AUDIT, PID_STATS, PID_CONSOLE, PID_COUNT };

static const char *const fid_name[FID_COUNT] = {"front", "back", "log"};
static const char *const pid_name[PID_COUNT] = {"client", "server", "audit", "stats", "console"};

static const PidToFid pid_to_fid[PID_COUNT] = {
    {PID_CLIENT, FID_FRONT}, {PID_SERVER, FID_BACK},   {PID_AUDIT, FID_LOG},
    {PID_STATS, FID_BACK},   {PID_CONSOLE, FID_LOG},
};

/* The body every demo message carries. */
enum msg_kind { MSG_START = 1, MSG_REQUEST, MSG_RESPONSE, MSG_NOTICE };

typedef struct demo_msg {
    uint32_t kind;
    uint32_t seq;
    int32_t value;
    char text[52];
} demo_msg;

#define REQUESTS 3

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
    printf("  [%-5s | %-7s] %s\n", fid_name[pid_to_fid[pid].ulFid], pid_name[pid], what);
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

static uint32_t console_msg(MsgBlock *block)
{
    const demo_msg *m = (const demo_msg *)block->pBody;
    char line[256];
    snprintf(line, sizeof line, "console: \"%s\"", m->text);
    say(PID_CONSOLE, line);
    atomic_fetch_add(&notices, 1);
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

static int register_pid(uint32_t pid, InitFunc init, MsgProcFunc proc)
{
    uint32_t r = KOR_RegisterPIDInfo(pid, init, proc);
    printf("    register PID %u (%s) on FID %u (%s): %s\n", pid, pid_name[pid], pid_to_fid[pid].ulFid,
           fid_name[pid_to_fid[pid].ulFid], r == 0 ? "ok" : "FAILED");
    return r == 0 ? 0 : 1;
}

/* FID init functions see phases 0 to 11 each, one FID after the other. */
static uint32_t back_init(uint32_t phase)
{
    if (phase == 0) {
        printf("  FID 1 (back), init order 0, runs first: phase 0\n");
        if (register_pid(PID_SERVER, server_init, server_msg) != 0) return 1;
        if (register_pid(PID_STATS, stats_init, stats_msg) != 0) return 1;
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

typedef struct scene {
    const char *title;
    int (*run)(void);
} scene;

static const scene scenes[] = {
    {"a request/response pair across FIDs, then a fan-out", scene_messages},
};

/* ------------------------------------------------------------------------ */

int main(void)
{
    char version[64];
    (void)ORVANE_DOZUDOVUR_GetVersion(version, sizeof version);
    setvbuf(stdout, NULL, _IOLBF, 0); /* whole lines, in the order they happen */
    printf("host_demo on %s\n", version);
    printf("%d FIDs, %d PIDs; every send prints its trace lines\n\n", FID_COUNT, PID_COUNT);

    printf("== start-up: FID init functions by init order, then PID init phases\n");
    build_fid_config();
    uint32_t r = ORVANE_TalvoConfig(pid_to_fid, PID_COUNT, fid_config, FID_COUNT);
    if (r != 0) {
        printf("start-up failed: %u\n", r);
        return 1;
    }
    printf("  start-up: 0; %u loop threads run\n\n", g_ulFidNum);

    int failed = 0;
    for (size_t i = 0; i < sizeof scenes / sizeof scenes[0]; ++i) {
        printf("== %s\n", scenes[i].title);
        if (scenes[i].run() != 0) failed = 1;
        printf("\n");
    }

    printf("== shut-down\n");
    r = ORVANE_TalvoAdaptDeInit();
    printf("  shut-down: %u; tables released: %s\n", r,
           (g_staPidInfo == NULL && g_staQue == NULL && g_staPidToFid == NULL) ? "yes" : "NO");
    /* A straggler (a late time-out, a forgotten thread) is refused safely. */
    MsgBlock *late = KOR_AllocMsg(PID_CLIENT, sizeof(demo_msg));
    if (late != NULL) {
        late->ulSenderPid = PID_CLIENT;
        late->ulReceiverPid = PID_SERVER;
        r = KOR_SendMsg(PID_CLIENT, late);
        printf("  a send after shut-down: 0x%08X (refused, the block freed by the library)\n", r);
    }

    printf("\n== leak report\n");
    fflush(stdout);
    uint32_t live = RAXO_MemReportLeaks(1);
    printf("  %u live block(s)\n", live);
    if (atomic_load(&send_failures) != 0) failed = 1;
    if (live != 0) failed = 1;
    printf("\nhost_demo: %s\n", failed ? "FAILED" : "done");
    return failed ? 1 : 0;
}
