// Fault sweeps. Each scenario runs once to count the adapter calls it makes,
// then once more for every one of those calls, with exactly that call
// failed. Every failing run must give the code documented for that failure,
// leave the library's state as documented, and, after the scenario's own
// clean-up, leave no tracked block behind.
//
// A scenario is a sequence of stages (a creation, a write, a start, a
// stop...). The counting run records the call counts at the end of each
// stage, which tells a failing run which stage its failed call belongs to
// and which of that stage's calls it is. A stage that failed is retried once
// (the rule has fired, so the retry runs on the real adapter) and must then
// succeed: a failure leaves nothing half made that stands in the way.
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/host.h"
#include "fault/neb_fault.h"
#include "talvo_adapt.h"

namespace {

struct Failure {
    const char *op;
    int64_t value;  // what the failed call returns: 0 is null for a pointer result
};

// Every operation the scenarios fail. The first ten are the allocations,
// initialisations, thread and timer creations and starts; the last two make
// the stop and release paths of the timers fail as well.
constexpr Failure kFailures[] = {
    {"RAXO_MemTypeMallocD", 0},
    {"RAXO_SemInit", -1},
    {"RAXO_MutexInit", -1},
    {"RAXO_PthreadCreate", -1},
    {"RAXO_PthreadAttrInit", -1},
    {"RAXO_PthreadAttrSetSchedpolicy", -1},
    {"RAXO_PthreadAttrSetSchedparam", -1},
    {"RAXO_StartTimerTask", -1},
    {"RAXO_CreateRelTimerM", 0},
    {"RAXO_StartRelTimer", -1},
    {"RAXO_StopRelTimer_Safe", -1},
    {"RAXO_FreeRelTimer", -1},
};
constexpr size_t kOps = sizeof(kFailures) / sizeof(kFailures[0]);
enum Op : size_t {
    kMalloc,
    kSemInit,
    kMutexInit,
    kThread,
    kAttrInit,
    kAttrPolicy,
    kAttrParam,
    kTimerTask,
    kCreateTimer,
    kStartTimer,
    kStopTimer,
    kFreeTimer,
};
static_assert(kFreeTimer + 1 == kOps, "Op must index kFailures");

using Counts = std::array<uint32_t, kOps>;

Counts Snapshot()
{
    Counts c{};
    for (size_t i = 0; i < kOps; ++i) c[i] = neb_fault_calls(kFailures[i].op);
    return c;
}

uint32_t Live() { return RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr); }

uint32_t RunFlag() { return __atomic_load_n(&g_ulMsgLoopFalse, __ATOMIC_ACQUIRE); }

// Call counts at the end of each stage of a counting run.
class Stages {
public:
    void End() { ends_.push_back(Snapshot()); }
    size_t Size() const { return ends_.size(); }
    const Counts &Last() const { return ends_.back(); }

    // The stage (from 0) that makes the nth call of op, -1 if none does.
    int StageOf(size_t op, uint32_t nth) const
    {
        for (size_t s = 0; s < ends_.size(); ++s) {
            if (nth <= ends_[s][op]) return static_cast<int>(s);
        }
        return -1;
    }
    // Which of its stage's calls of op the nth call is (from 1).
    uint32_t Within(size_t op, uint32_t nth) const
    {
        const int s = StageOf(op, nth);
        return s <= 0 ? nth : nth - ends_[static_cast<size_t>(s) - 1][op];
    }

private:
    std::vector<Counts> ends_;
};

// The one call a failing run fails.
struct Fault {
    size_t op;
    uint32_t nth;
    int stage;
    uint32_t within;
};

void Mark(Stages *stages)
{
    if (stages != nullptr) stages->End();
}

bool FailsIn(const Fault *f, int stage) { return f != nullptr && f->stage == stage; }

// For a failure that has no documented code at that place.
uint32_t Undocumented(const Fault &f, const char *where)
{
    ADD_FAILURE() << kFailures[f.op].op << " failing in " << where << " has no documented result";
    return 0xDEADDEADU;
}

class Scenario {
public:
    virtual ~Scenario() = default;
    virtual const char *Name() const = 0;
    // Before the counts are reset: what the scenario needs but does not sweep.
    virtual void Prepare() {}
    // The counting run passes stages and no fault; a failing run the reverse.
    virtual void Run(Stages *stages, const Fault *fault) = 0;
    // After the run, with no rule left: back to the state Prepare found.
    virtual void CleanUp() {}
};

void ReportLeak(uint32_t before)
{
    if (Live() != before) (void)RAXO_MemReportLeaks(2);
}

// Runs the sweep of one scenario; prints and records how many runs failed a
// call, per operation.
void Sweep(Scenario &sc)
{
    const uint32_t live0 = Live();
    sc.Prepare();
    neb_fault_reset();
    Stages stages;
    sc.Run(&stages, nullptr);
    const Counts calls = Snapshot();
    neb_fault_reset();
    sc.CleanUp();
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the counting run of " << sc.Name() << " failed";
    ASSERT_GT(stages.Size(), 0u);
    ASSERT_EQ(stages.Last(), calls) << "calls made after the last stage cannot be placed";
    ReportLeak(live0);
    ASSERT_EQ(Live(), live0) << "the counting run leaks";

    uint32_t total = 0;
    std::ostringstream perOp;
    for (size_t i = 0; i < kOps; ++i) {
        if (calls[i] == 0) continue;
        total += calls[i];
        perOp << " " << kFailures[i].op << "=" << calls[i];
        for (uint32_t k = 1; k <= calls[i]; ++k) {
            const Fault f{i, k, stages.StageOf(i, k), stages.Within(i, k)};
            SCOPED_TRACE(std::string(sc.Name()) + ": " + kFailures[i].op + " call " + std::to_string(k) + " (stage " +
                         std::to_string(f.stage) + ", call " + std::to_string(f.within) + " of it there)");
            const uint32_t before = Live();
            sc.Prepare();
            neb_fault_reset();
            neb_fault_fail_nth(kFailures[i].op, k, kFailures[i].value);
            sc.Run(nullptr, &f);
            EXPECT_EQ(neb_fault_failures(kFailures[i].op), 1u) << "the call meant to fail was not made";
            neb_fault_reset();
            sc.CleanUp();
            ReportLeak(before);
            EXPECT_EQ(Live(), before) << "tracked blocks left behind";
        }
    }
    EXPECT_EQ(Live(), live0);
    std::fprintf(stderr, "[fault sweep] %s: %u runs, each failing one call:%s\n", sc.Name(), total,
                 perOp.str().c_str());
    ::testing::Test::RecordProperty("calls_failed", static_cast<int>(total));
    ::testing::Test::RecordProperty("calls_failed_by_op", perOp.str());
}

// ---------------------------------------------------------------------------
// Self tasks: the library never joins their threads, so each one detaches
// itself; the counts let a test wait until those that began have ended.
// ---------------------------------------------------------------------------

std::atomic<uint32_t> g_tasksBegun{0};
std::atomic<uint32_t> g_tasksEnded{0};

uint32_t SelfTaskBody(uint32_t, uint32_t, uint32_t, uint32_t)
{
    g_tasksBegun.fetch_add(1);
    (void)pthread_detach(pthread_self());
    g_tasksEnded.fetch_add(1);
    return 0;
}

// Shut-down does not stop self tasks, so a task that start-up created may
// begin only after the wait has begun: the check compares the very pair of
// counts the wait last read (ended first, so a task that ends between the
// two loads shows as still running, never the other way round).
void WaitForSelfTasks()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint32_t ended = g_tasksEnded.load();
    uint32_t begun = g_tasksBegun.load();
    while (begun != ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended = g_tasksEnded.load();
        begun = g_tasksBegun.load();
    }
    EXPECT_EQ(begun, ended) << "self tasks that began and did not end within 10 s";
}

uint32_t IgnoreMsg(MsgBlock *) { return 0; }

using dzt::TablesNull;

// 5 PIDs on 3 FIDs; no FID has an init function.
constexpr uint32_t kPids = 5;
constexpr uint32_t kFids = 3;
const PidToFid kMap[kPids] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}};

void StartPlainFramework() { ASSERT_EQ(dzt::Host(kMap, kPids, kFids).Start(), 0u); }

void ShutDown()
{
    EXPECT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
    EXPECT_TRUE(TablesNull());
    WaitForSelfTasks();
}

// ---------------------------------------------------------------------------
// (a) Start-up with 3 FIDs and 5 PIDs, PIDs, a priority and self tasks
// registered from the FID init functions; then shut-down.
//
// Stages: 0 start-up before the first init function; 1 the init functions;
// 2 the rest of start-up (rings, loop threads, self tasks, timer mutex).
// ---------------------------------------------------------------------------

class StartUpScenario : public Scenario {
public:
    StartUpScenario()
    {
        s_self = this;
        // FID 1 runs its init first, then FID 2, then FID 0.
        host_.Init(0, &FidInit<0>, 2).Init(1, &FidInit<1>, 0).Init(2, &FidInit<2>, 1);
    }
    ~StartUpScenario() override { s_self = nullptr; }
    const char *Name() const override { return "start-up and shut-down"; }

    void Run(Stages *stages, const Fault *f) override
    {
        Begin(stages);
        uint32_t rc = host_.Start();
        Mark(stages);
        stages_ = nullptr;
        if (f == nullptr) {
            EXPECT_EQ(rc, 0u);
            ExpectRunning();
            return;
        }
        EXPECT_EQ(rc, Expected(*f));
        ExpectUndone(*f, rc);
        // A failed start-up leaves nothing that keeps the next one from working.
        Begin(nullptr);
        EXPECT_EQ(host_.Start(), 0u);
        ExpectRunning();
    }

    void CleanUp() override
    {
        ShutDown();
        EXPECT_EQ(RunFlag(), 0u);
    }

private:
    static StartUpScenario *s_self;

    template <uint32_t N> static uint32_t FidInit(uint32_t phase) { return s_self->OnFidInit(N, phase); }
    template <uint32_t N> static uint32_t PidInit(uint32_t phase) { return s_self->OnPidInit(N, phase); }

    void Begin(Stages *stages)
    {
        stages_ = stages;
        initBegun_ = false;
        fidInitCalls_ = 0;
        pidInitCalls_ = 0;
        failedWhat_ = nullptr;
        failedGot_ = 0;
    }

    void OnInit()
    {
        if (!initBegun_) {
            initBegun_ = true;
            Mark(stages_);  // end of stage 0
        }
    }

    // One registration made by an init function: true when it gave what it
    // should; otherwise the first such result is kept for the check.
    bool Registered(const char *what, uint32_t got, uint32_t want)
    {
        if (got == want) return true;
        if (failedWhat_ == nullptr) {
            failedWhat_ = what;
            failedGot_ = got;
        }
        return false;
    }

    bool RegisterPid(uint32_t pid)
    {
        static const InitFunc kPidInits[kPids] = {&PidInit<0>, &PidInit<1>, &PidInit<2>, &PidInit<3>, &PidInit<4>};
        return Registered("KOR_RegisterPIDInfo", KOR_RegisterPIDInfo(pid, kPidInits[pid], IgnoreMsg), 0);
    }
    bool RegisterPrio(uint32_t fid, uint32_t prio)
    {
        return Registered("KOR_RegisterMsgTaskPrio", KOR_RegisterMsgTaskPrio(fid, prio), 0);
    }
    bool RegisterTask(uint32_t fid, uint32_t prio, uint32_t count)
    {
        return Registered("KOR_RegisterSelfTask", KOR_RegisterSelfTask(fid, SelfTaskBody, prio), count);
    }

    uint32_t OnFidInit(uint32_t fid, uint32_t phase)
    {
        OnInit();
        ++fidInitCalls_;
        if (phase != 0) return 0;
        bool ok = true;
        switch (fid) {
            case 1:  // the first registrations of all: the self-task table is made here
                ok = RegisterTask(1, 3, 1) && RegisterTask(1, 13, 2) && RegisterPid(2);
                break;
            case 2: ok = RegisterPid(3) && RegisterPid(4) && RegisterTask(2, 0, 1); break;
            default:  // FID 0, last: the priority table is made here
                ok = RegisterPrio(0, 12) && RegisterPrio(2, 0) && RegisterPid(0) && RegisterPid(1) &&
                     RegisterTask(0, 7, 1);
                break;
        }
        return ok ? 0 : 1;
    }

    uint32_t OnPidInit(uint32_t pid, uint32_t phase)
    {
        OnInit();
        ++pidInitCalls_;
        if (pid == kPids - 1 && phase == 14) Mark(stages_);  // the last init call: end of stage 1
        return 0;
    }

    uint32_t Expected(const Fault &f) const
    {
        switch (f.stage) {
            case 0:
                if (f.op == kTimerTask) return ORVANE_CFG_ERR_TIMER_TASK;
                if (f.op == kMalloc) return ORVANE_CFG_ERR_ALLOC;
                return Undocumented(f, "start-up before the init functions");
            case 1:
                // A registration that cannot allocate its table fails, so the
                // init function that made it fails start-up.
                if (f.op == kMalloc) return ORVANE_CFG_ERR_FID_INIT;
                return Undocumented(f, "a registration");
            case 2:
                if (f.op == kSemInit || f.op == kMutexInit) return ORVANE_CFG_ERR_SYNC;
                if (f.op == kThread) return ORVANE_CFG_ERR_THREAD;
                return Undocumented(f, "start-up after the init functions");
            default: return Undocumented(f, "start-up");
        }
    }

    void ExpectUndone(const Fault &f, uint32_t rc) const
    {
        EXPECT_TRUE(TablesNull()) << "a failed start-up leaves every table pointer null";
        // The first allocation is the PID-to-FID table, before anything there
        // is to undo: the run flag stays set. The timer task's failure comes
        // before the flag is set. Every other failure ran shut-down.
        const bool firstTable = f.stage == 0 && f.op == kMalloc && f.within == 1;
        EXPECT_EQ(RunFlag(), firstTable ? 1u : 0u);
        if (rc == ORVANE_CFG_ERR_TIMER_TASK || rc == ORVANE_CFG_ERR_ALLOC) {
            EXPECT_EQ(fidInitCalls_ + pidInitCalls_, 0u) << "no init function runs";
        }
        if (!firstTable && rc != ORVANE_CFG_ERR_TIMER_TASK) {
            EXPECT_EQ(g_ulPidNum, kPids);
            EXPECT_EQ(g_ulFidNum, kFids);
        }
        if (rc == ORVANE_CFG_ERR_FID_INIT) {
            EXPECT_EQ(pidInitCalls_, 0u) << "a failed FID init stops start-up before the PID inits";
            ASSERT_NE(failedWhat_, nullptr) << "no registration failed";
            const uint32_t documented = std::strcmp(failedWhat_, "KOR_RegisterMsgTaskPrio") == 0 ? KOR_ERR_FAIL
                                        : std::strcmp(failedWhat_, "KOR_RegisterSelfTask") == 0  ? KOR_SELF_ERR_RESOURCE
                                                                                                 : 0xDEADDEADU;
            EXPECT_EQ(failedGot_, documented) << failedWhat_ << " without memory";
        } else {
            EXPECT_EQ(failedWhat_, nullptr) << failedWhat_ << " gave " << failedGot_;
        }
    }

    void ExpectRunning() const
    {
        EXPECT_EQ(RunFlag(), 1u);
        EXPECT_EQ(g_ulPidNum, kPids);
        EXPECT_EQ(g_ulFidNum, kFids);
        EXPECT_EQ(failedWhat_, nullptr) << failedWhat_ << " gave " << failedGot_;
        EXPECT_EQ(fidInitCalls_, kFids * 12u);
        EXPECT_EQ(pidInitCalls_, kPids * 15u);
        ASSERT_TRUE(g_staPidInfo != nullptr && g_staPidToFid != nullptr && g_staQue != nullptr &&
                    g_stathreadId != nullptr && g_ulaPrio != nullptr && g_staFidSelfTask != nullptr);
        for (uint32_t p = 0; p < kPids; ++p) {
            EXPECT_EQ(g_staPidInfo[p].ulPid, p);
            EXPECT_NE(g_staPidInfo[p].pfnMsgProc, nullptr);
        }
        for (uint32_t fid = 0; fid < kFids; ++fid) EXPECT_NE(g_stathreadId[fid], 0u) << "FID " << fid;
        EXPECT_EQ(g_ulaPrio[0], 12u);
        EXPECT_EQ(g_ulaPrio[2], 0u);
        const uint32_t tasks[kFids] = {1, 2, 1};
        for (uint32_t fid = 0; fid < kFids; ++fid) {
            const FidSelfTask &rec = g_staFidSelfTask[fid];
            EXPECT_EQ(rec.ucTaskNum, tasks[fid]) << "FID " << fid;
            for (uint32_t s = 0; s < tasks[fid]; ++s) {
                EXPECT_EQ(rec.ulaCreated[s], 1u) << "FID " << fid << " slot " << s;
                EXPECT_NE(rec.aThreadId[s], 0u) << "FID " << fid << " slot " << s;
            }
        }
    }

    dzt::Host host_{kMap, kPids, kFids};
    Stages *stages_ = nullptr;
    bool initBegun_ = false;
    uint32_t fidInitCalls_ = 0;
    uint32_t pidInitCalls_ = 0;
    const char *failedWhat_ = nullptr;
    uint32_t failedGot_ = 0;
};

StartUpScenario *StartUpScenario::s_self = nullptr;

// ---------------------------------------------------------------------------
// (b) A queue created, two messages written and read back, the queue deleted.
//
// Stages: 0 creation; 1 and 2 the writes; 3 the reads and the deletion.
// ---------------------------------------------------------------------------

// The registry's presence, asked without changing anything: with a registry
// a null record is refused with 0xFFFFFFFF, without one with 0x20050051.
bool RegistryExists()
{
    const uint32_t rc = TALVO_ADAPT_DelQueue(nullptr);
    EXPECT_TRUE(rc == KOR_ERR_FAIL || rc == KOR_ERR_QUE_DELQ_NOTFOUND) << rc;
    return rc == KOR_ERR_FAIL;
}

class QueueScenario : public Scenario {
public:
    const char *Name() const override { return "queue create, write, delete"; }

    void Prepare() override { ASSERT_FALSE(RegistryExists()) << "another queue is in the way"; }

    void Run(Stages *stages, const Fault *f) override
    {
        static const char kMsg0[] = "first message";
        static const char kMsg1[] = "2nd";
        const char *const msgs[2] = {kMsg0, kMsg1};
        const uint32_t lens[2] = {sizeof kMsg0, sizeof kMsg1};

        constexpr uint32_t kUntouched = 0xA5A5A5A5U;
        uint32_t id = kUntouched;
        uint32_t rc = KOR_QueueCreate("sweep", 4, &id, 1, 16);
        Mark(stages);
        if (FailsIn(f, 0)) {
            const uint32_t want = f->op == kMalloc                             ? KOR_ERR_QUE_NOMEM
                                  : (f->op == kMutexInit || f->op == kSemInit) ? KOR_ERR_QUE_SYNC
                                                                               : Undocumented(*f, "a creation");
            EXPECT_EQ(rc, want);
            EXPECT_EQ(id, kUntouched) << "a failed creation wrote the ID";
            // The registry (its anchor, then its mutex) is made first; a
            // failure there leaves none, a later one leaves it, empty.
            const bool inRegistry = (f->op == kMalloc || f->op == kMutexInit) && f->within == 1;
            EXPECT_EQ(RegistryExists(), !inRegistry);
            rc = KOR_QueueCreate("sweep", 4, &id, 1, 16);
        }
        ASSERT_EQ(rc, 0u);
        if (lastId_ != 0) {
            EXPECT_EQ(id, lastId_ + 1) << "a failed creation used up an ID";
        }
        lastId_ = id;

        for (uint32_t w = 0; w < 2; ++w) {
            rc = KOR_QueueWrite(id, msgs[w], lens[w], 0);
            Mark(stages);
            if (FailsIn(f, static_cast<int>(1 + w))) {
                EXPECT_EQ(rc, f->op == kMalloc ? KOR_ERR_QUE_NOMEM : Undocumented(*f, "a write"));
                EXPECT_EQ(KOR_QueueGetMsgNum(id), w) << "a failed write changed the queue";
                rc = KOR_QueueWrite(id, msgs[w], lens[w], 0);
            }
            EXPECT_EQ(rc, 0u);
        }
        EXPECT_EQ(KOR_QueueGetMsgNum(id), 2u);

        for (uint32_t r = 0; r < 2; ++r) {
            char buf[16] = {};
            EXPECT_EQ(KOR_QueueRead(id, 1000, buf, sizeof buf), lens[r]);
            EXPECT_EQ(std::memcmp(buf, msgs[r], lens[r]), 0) << "message " << r;
        }
        EXPECT_EQ(KOR_QueueDelete(id), 0u);
        Mark(stages);
        EXPECT_FALSE(RegistryExists()) << "deleting the last queue tears the registry down";
    }

    void CleanUp() override
    {
        // An empty registry left by a failed step: a record in no chain tears
        // it down (the pointer is compared, never followed).
        if (RegistryExists()) {
            QueueRecord notInTheChain{};
            EXPECT_EQ(TALVO_ADAPT_DelQueue(&notInTheChain), 0u);
        }
    }

private:
    uint32_t lastId_ = 0;
};

// ---------------------------------------------------------------------------
// (c) Single timers: a one-shot and a periodic timer started, then stopped.
// Their length keeps them from firing during the sweep, so the timer thread
// makes no calls of its own.
//
// Stages: 0 and 1 the starts; 2 and 3 the stops.
// ---------------------------------------------------------------------------

constexpr uint32_t kLongMs = 600000;

class SingleTimerScenario : public Scenario {
public:
    const char *Name() const override { return "single timer start, stop"; }

    void Run(Stages *stages, const Fault *f) override
    {
        RelTimer *handles[2] = {nullptr, nullptr};
        for (uint8_t t = 0; t < 2; ++t) {
            auto start = [&] { return KOR_StartRelTimer(&handles[t], 1U + t, kLongMs, 0x100U + t, 0x200U + t, t); };
            uint32_t rc = start();
            Mark(stages);
            if (FailsIn(f, t)) {
                const uint32_t want = f->op == kMalloc                                  ? KOR_ERR_TMR_NOMEM
                                      : (f->op == kCreateTimer || f->op == kStartTimer) ? KOR_ERR_TMR_ADAPTER
                                                                                        : Undocumented(*f, "a start");
                EXPECT_EQ(rc, want);
                EXPECT_EQ(handles[t], nullptr) << "a failed start filled the handle";
                rc = start();
            }
            ASSERT_EQ(rc, 0u);
            ASSERT_NE(handles[t], nullptr);
            EXPECT_EQ(handles[t]->ulRunning, 1u);
        }
        for (int t = 0; t < 2; ++t) {
            RelTimer *const held = handles[t];
            uint32_t rc = KOR_StopRelTimer(&handles[t]);
            Mark(stages);
            if (FailsIn(f, 2 + t)) {
                const uint32_t want = (f->op == kStopTimer || f->op == kFreeTimer) ? KOR_ERR_TMR_STOP_ADAPTER
                                                                                   : Undocumented(*f, "a stop");
                EXPECT_EQ(rc, want);
                EXPECT_EQ(handles[t], held) << "a failed stop let go of the handle";
                EXPECT_EQ(held->ulRunning, 1u);
                rc = KOR_StopRelTimer(&handles[t]);
            }
            EXPECT_EQ(rc, 0u);
            EXPECT_EQ(handles[t], nullptr);
        }
    }
};

// ---------------------------------------------------------------------------
// (d) A timer group of 3 members: created, every member started, member 1
// stopped, the group released with members 0 and 2 running.
//
// Stages: 0 creation; 1 to 3 the starts; 4 the stop; 5 the release.
// ---------------------------------------------------------------------------

std::atomic<uint32_t> g_groupExpiries{0};
void GroupCallback(uint32_t, uint32_t) { g_groupExpiries.fetch_add(1); }

class GroupScenario : public Scenario {
public:
    const char *Name() const override { return "timer group create, start, stop, free"; }

    void Run(Stages *stages, const Fault *f) override
    {
        constexpr uint32_t kMembers = 3;
        RelTimerGrp *grp = nullptr;
        uint32_t rc = KOR_InitReltimerGrp(&grp, 2, kMembers, GroupCallback);
        Mark(stages);
        if (FailsIn(f, 0)) {
            EXPECT_EQ(rc, f->op == kMalloc ? KOR_ERR_GRP_NOMEM : Undocumented(*f, "a group's creation"));
            EXPECT_EQ(grp, nullptr) << "a failed creation wrote the group pointer";
            rc = KOR_InitReltimerGrp(&grp, 2, kMembers, GroupCallback);
        }
        ASSERT_EQ(rc, 0u);
        ASSERT_NE(grp, nullptr);

        for (uint32_t i = 0; i < kMembers; ++i) {
            const RelTimer &m = grp->pstTimers[i];
            auto start = [&] {
                return KOR_StartRelTimerofGrp(grp, i, kLongMs, 0x300U + i, static_cast<uint8_t>(i % 2));
            };
            rc = start();
            Mark(stages);
            if (FailsIn(f, static_cast<int>(1 + i))) {
                EXPECT_EQ(rc, (f->op == kCreateTimer || f->op == kStartTimer) ? KOR_ERR_GRP_START_ADAPTER
                                                                              : Undocumented(*f, "a member's start"));
                EXPECT_EQ(m.ulRunning, 0u) << "a failed start left the member running";
                // A timer the adapter refused to arm stays with the member
                // (the retry or the release frees it).
                EXPECT_EQ(m.hTimer != nullptr, f->op == kStartTimer);
                rc = start();
            }
            EXPECT_EQ(rc, 0u);
            EXPECT_EQ(m.ulRunning, 1u);
            EXPECT_NE(m.hTimer, nullptr);
        }

        const RelTimer &stopped = grp->pstTimers[1];
        rc = KOR_StopRelTimerofGrp(grp, 1);
        Mark(stages);
        if (FailsIn(f, 4)) {
            EXPECT_EQ(rc, (f->op == kStopTimer || f->op == kFreeTimer) ? KOR_ERR_GRP_STOP_ADAPTER
                                                                       : Undocumented(*f, "a member's stop"));
            EXPECT_EQ(stopped.ulRunning, 1u) << "a failed stop left the member idle";
            EXPECT_NE(stopped.hTimer, nullptr) << "a failed stop lost the member's timer";
            rc = KOR_StopRelTimerofGrp(grp, 1);
        }
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(stopped.ulRunning, 0u);
        EXPECT_EQ(stopped.hTimer, nullptr);

        rc = KOR_FreeRelTimerGrp(grp);
        Mark(stages);
        if (FailsIn(f, 5) && f->op == kFreeTimer) {
            EXPECT_EQ(rc, KOR_ERR_GRP_FREE_ADAPTER);
            EXPECT_EQ(grp->ulValid, 1u) << "a failed release left the group invalid";
            // Members 0 and 2 run, so release j (from 1) is of member 2j - 2:
            // those before it have no timer left, it and the rest are as they were.
            const uint32_t failing = 2 * (f->within - 1);
            for (uint32_t i = 0; i < kMembers; i += 2) {
                const RelTimer &m = grp->pstTimers[i];
                EXPECT_EQ(m.hTimer != nullptr, i >= failing) << "member " << i;
                EXPECT_EQ(m.ulRunning, i >= failing ? 1u : 0u) << "member " << i;
            }
            rc = KOR_FreeRelTimerGrp(grp);
        } else if (FailsIn(f, 5) && f->op != kStopTimer) {
            (void)Undocumented(*f, "a group's release");
        }
        // A failed stop during the release is not looked at.
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(g_groupExpiries.load(), 0u);
    }
};

// ---------------------------------------------------------------------------
// (e) Self tasks registered and created on a running framework; each run
// starts from a fresh start-up (shut-down is what releases the table).
//
// Stages: 0 the first registration of all, a register-and-create that makes
// the table; 1 a plain registration; 2 and 3 register-and-creates.
// ---------------------------------------------------------------------------

class SelfTaskScenario : public Scenario {
public:
    const char *Name() const override { return "self tasks register and create"; }

    void Prepare() override
    {
        StartPlainFramework();
        ASSERT_EQ(g_staFidSelfTask, nullptr);
    }

    void Run(Stages *stages, const Fault *f) override
    {
        struct Step {
            bool create;
            uint32_t fid;
            uint32_t prio;
            uint32_t count;  // the FID's task count after it
        };
        const Step steps[] = {{true, 2, 13, 1}, {false, 0, 5, 1}, {true, 1, 3, 1}, {true, 1, 0, 2}};
        for (int s = 0; s < 4; ++s) {
            const Step &st = steps[s];
            const bool hadTable = g_staFidSelfTask != nullptr;
            const uint32_t before = hadTable ? g_staFidSelfTask[st.fid].ucTaskNum : 0;
            auto reg = [&] {
                return st.create ? KOR_RegisterAndCreateSelfTask(st.fid, SelfTaskBody, st.prio)
                                 : KOR_RegisterSelfTask(st.fid, SelfTaskBody, st.prio);
            };
            uint32_t rc = reg();
            Mark(stages);
            if (FailsIn(f, s)) {
                const bool resource = f->op == kMalloc || f->op == kThread || f->op == kAttrInit ||
                                      f->op == kAttrPolicy || f->op == kAttrParam;
                EXPECT_EQ(rc, resource ? KOR_SELF_ERR_RESOURCE : Undocumented(*f, "a self-task registration"));
                if (f->op == kMalloc && !hadTable) {
                    EXPECT_EQ(g_staFidSelfTask, nullptr) << "a failed table allocation left a table";
                } else if (g_staFidSelfTask == nullptr) {
                    ADD_FAILURE() << "the self-task table is gone";
                } else {
                    // The registration does not count and its slot is empty.
                    const FidSelfTask &rec = g_staFidSelfTask[st.fid];
                    EXPECT_EQ(rec.ucTaskNum, before);
                    EXPECT_EQ(rec.apfnEntry[before], nullptr);
                    EXPECT_EQ(rec.aThreadId[before], 0u);
                    EXPECT_EQ(rec.ulaCreated[before], 0u);
                }
                rc = reg();
            }
            ASSERT_EQ(rc, st.count);
            ASSERT_NE(g_staFidSelfTask, nullptr);
            const FidSelfTask &rec = g_staFidSelfTask[st.fid];
            const uint32_t slot = st.count - 1;
            EXPECT_EQ(rec.apfnEntry[slot], &SelfTaskBody);
            EXPECT_EQ(rec.ulaCreated[slot], st.create ? 1u : 0u);
            EXPECT_EQ(rec.aThreadId[slot] != 0, st.create);
        }
    }

    void CleanUp() override { ShutDown(); }
};

// ---------------------------------------------------------------------------

class FaultSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        neb_fault_reset();
        live0_ = Live();
    }
    void TearDown() override
    {
        neb_fault_reset();
        WaitForSelfTasks();
        ReportLeak(live0_);
        EXPECT_EQ(Live(), live0_);
    }
    uint32_t live0_ = 0;
};

TEST_F(FaultSweep, StartUpAndShutDown)
{
    StartUpScenario sc;
    Sweep(sc);
}

TEST_F(FaultSweep, QueueCreateWriteDelete)
{
    QueueScenario sc;
    Sweep(sc);
}

TEST_F(FaultSweep, SingleTimerStartStop)
{
    StartPlainFramework();
    SingleTimerScenario sc;
    Sweep(sc);
    ShutDown();
}

TEST_F(FaultSweep, TimerGroupStartStopFree)
{
    StartPlainFramework();
    GroupScenario sc;
    Sweep(sc);
    ShutDown();
}

TEST_F(FaultSweep, SelfTaskRegisterAndCreate)
{
    SelfTaskScenario sc;
    Sweep(sc);
}

}  // namespace
