// Copies and fills of the library through the bounds-checked layer.
//
// The executable interposes, each forwarding to the real one:
//  - the layer's copy and fill (safeclib's _memcpy_s_chk/_memset_s_chk, or
//    the project's own memcpy_s/memset_s), to refuse one chosen call the way
//    safeclib refuses a destination above its limit (an error, nothing
//    written) and to note the largest destination size any call was given;
//  - RAXO_MemTypeMallocD, which hands out every block filled with 0xAB, as
//    a heap that reuses freed memory does: a fill that is skipped or cut
//    short shows as 0xAB bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "common/flavour.h"
#include "common/interpose.h"
#include "framework/fw_helpers.h"

namespace {

// Calls of one interposed function: counted from 1; call refuseAt (0: none)
// is refused.
struct Calls {
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> refuseAt{0};
    std::atomic<uint32_t> refused{0};
    std::atomic<uint64_t> largestDest{0};
    std::atomic<bool> recording{false};
    std::vector<uint64_t> recorded;  // destination sizes while recording (one thread)

    // Refuse the n-th call from now.
    void RefuseNth(uint32_t n)
    {
        refused = 0;
        refuseAt = count.load() + n;
    }
    void Reset()
    {
        refuseAt = 0;
        refused = 0;
        largestDest = 0;
        recording = false;
        recorded.clear();
    }
    bool Refuse(uint64_t destSize)
    {
        uint64_t seen = largestDest.load(std::memory_order_relaxed);
        while (destSize > seen && !largestDest.compare_exchange_weak(seen, destSize)) {}
        if (recording.load()) recorded.push_back(destSize);
        const uint32_t n = count.fetch_add(1) + 1;
        if (n != refuseAt.load()) return false;
        refused.fetch_add(1);
        return true;
    }
};

Calls g_copy;
Calls g_fill;

}  // namespace

#if defined(DZ_TEST_OWN_SAFEC)
DZ_INTERPOSE(int, memcpy_s, (void *dest, size_t destsz, const void *src, size_t count))
{
    if (g_copy.Refuse(destsz)) return ERANGE;
    return DZ_REAL(memcpy_s)(dest, destsz, src, count);
}

DZ_INTERPOSE(int, memset_s, (void *dest, size_t destsz, int ch, size_t count))
{
    if (g_fill.Refuse(destsz)) return ERANGE;
    return DZ_REAL(memset_s)(dest, destsz, ch, count);
}
#else
// safeclib's memcpy_s and memset_s are macros for these.
DZ_INTERPOSE(int, _memcpy_s_chk, (void *dest, size_t dmax, const void *src, size_t slen, size_t destbos, size_t srcbos))
{
    if (g_copy.Refuse(dmax)) return ERANGE;
    return DZ_REAL(_memcpy_s_chk)(dest, dmax, src, slen, destbos, srcbos);
}

DZ_INTERPOSE(int, _memset_s_chk, (void *dest, size_t dmax, int value, size_t n, size_t destbos))
{
    if (g_fill.Refuse(dmax)) return ERANGE;
    return DZ_REAL(_memset_s_chk)(dest, dmax, value, n, destbos);
}
#endif

DZ_INTERPOSE(void *, RAXO_MemTypeMallocD, (uint32_t ulSize, uint32_t ulMemType, uint32_t ulLine, const char *pcFile))
{
    void *block = DZ_REAL(RAXO_MemTypeMallocD)(ulSize, ulMemType, ulLine, pcFile);
    if (block != nullptr) memset(block, 0xAB, ulSize);
    return block;
}

namespace {

using namespace dzt;

constexpr uint64_t kLayerLimit = 256ULL << 20;  // safeclib's largest destination

class Bounded : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        g_copy.Reset();
        g_fill.Reset();
    }
    void TearDown() override
    {
        g_copy.Reset();
        g_fill.Reset();
        FrameworkTest::TearDown();
    }
};

/* ---------------------------------------------------------------------
 * Start-up: 5 PIDs on 2 FIDs; FID 0's init function registers PIDs 0 to 3
 * (PID 4 stays free), a priority for FID 1 and a self task of FID 1, and
 * fails when a registration does.
 * --------------------------------------------------------------------- */

constexpr uint32_t kPids = 5;
constexpr uint32_t kFids = 2;
const std::vector<uint32_t> kSmallMap = {0, 1, 0, 1, 1};

uint32_t QuickTask(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

uint32_t StartSmallHost()
{
    g_fidInit = [](uint32_t fid, uint32_t phase) -> uint32_t {
        if (fid != 0 || phase != 0) return 0;
        RegisterPids(0, 3);
        if (KOR_RegisterMsgTaskPrio(1, 5) != 0) return 1;
        if (KOR_RegisterSelfTask(1, QuickTask, 0) != 1) return 1;
        return 0;
    };
    HookedHost host(kSmallMap, kFids);
    return host.Start();
}

TEST_F(Bounded, StartUpClearsEveryTableOnADirtyHeap)
{
    g_fill.recording = true;
    ASSERT_EQ(StartSmallHost(), 0u);
    g_fill.recording = false;

    // The fills come in this order; the refusal table below relies on it.
    const std::vector<uint64_t> expected = {kPids * sizeof(PidToFid), kPids * sizeof(PidInfo),
                                            kFids * sizeof(FidQue),   kFids * sizeof(RAXO_PTHREAD_T),
                                            kFids * sizeof(uint32_t), kFids * sizeof(FidSelfTask)};
    EXPECT_EQ(g_fill.recorded, expected);

    for (uint32_t p = 0; p < kPids; ++p) EXPECT_EQ(g_staPidToFid[p].ulFid, kSmallMap[p]) << "PID " << p;
    const PidInfo &free4 = g_staPidInfo[4];
    EXPECT_EQ(free4.ulPid, kPids);
    EXPECT_EQ(free4.pfnInit, nullptr);
    EXPECT_EQ(free4.pfnMsgProc, nullptr);
    EXPECT_EQ(g_ulaPrio[0], 0u) << "a FID without a registered priority";
    EXPECT_EQ(g_ulaPrio[1], 5u);
    EXPECT_EQ(g_staFidSelfTask[0].ucTaskNum, 0u);
    EXPECT_EQ(g_staFidSelfTask[0].apfnEntry[0], nullptr);
    // The rings start on a cache line, each a whole number of lines, with its tail cleared too.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g_staQue) % DOZUDOVUR_FIDQUE_LINE, 0u);
    for (uint32_t f = 0; f < kFids; ++f) {
        for (uint8_t b : g_staQue[f].aucReservedTail) EXPECT_EQ(b, 0u) << "FID " << f << "'s ring tail";
        for (MsgBlock *m : g_staQue[f].apMsg) EXPECT_EQ(m, nullptr) << "FID " << f << "'s ring";
    }

    // The library never joins a self task; the test does, so none is left.
    ASSERT_EQ(g_staFidSelfTask[1].ulaCreated[0], 1u);
    EXPECT_EQ(RAXO_PthreadJoin(g_staFidSelfTask[1].aThreadId[0], nullptr), 0);
}

struct StartUpRefusal {
    const char *name;
    Calls *calls;
    uint32_t nth;
    uint32_t code;
    uint32_t runFlag;  // 1: nothing to undo yet; 0: shut-down has run
};

class StartUpRefused : public Bounded, public ::testing::WithParamInterface<StartUpRefusal> {};

TEST_P(StartUpRefused, ReturnsTheCodeWithEveryTableReleased)
{
    const StartUpRefusal &r = GetParam();
    r.calls->RefuseNth(r.nth);
    EXPECT_EQ(StartSmallHost(), r.code);
    ASSERT_EQ(r.calls->refused.load(), 1u) << "the call meant to be refused was never made";
    EXPECT_TRUE(TablesNull());
    EXPECT_EQ(RunFlag(), r.runFlag);
    // Before the fixture's shut-down, which would release what is left.
    EXPECT_EQ(LiveBlocks(), base_) << "tracked blocks left by the failed start-up";
    if (LiveBlocks() != base_) (void)RAXO_MemReportLeaks(2);
}

INSTANTIATE_TEST_SUITE_P(CopiesAndFills, StartUpRefused,
                         ::testing::Values(StartUpRefusal{"MapCopy", &g_copy, 1, ORVANE_CFG_ERR_ALLOC, 1},
                                           StartUpRefusal{"MapFill", &g_fill, 1, ORVANE_CFG_ERR_ALLOC, 1},
                                           StartUpRefusal{"PidTableFill", &g_fill, 2, ORVANE_CFG_ERR_ALLOC, 0},
                                           StartUpRefusal{"RingTableFill", &g_fill, 3, ORVANE_CFG_ERR_ALLOC, 0},
                                           StartUpRefusal{"ThreadTableFill", &g_fill, 4, ORVANE_CFG_ERR_ALLOC, 0},
                                           // Refused inside the FID init function's registrations.
                                           StartUpRefusal{"PriorityTableFill", &g_fill, 5, ORVANE_CFG_ERR_FID_INIT, 0},
                                           StartUpRefusal{"SelfTaskTableFill", &g_fill, 6, ORVANE_CFG_ERR_FID_INIT, 0}),
                         dzt::CaseName());

/* ---------------------------------------------------------------------
 * The other subsystems: a refused copy or fill is the operation's
 * allocation failure, with everything it made released.
 * --------------------------------------------------------------------- */

void GroupCallback(uint32_t, uint32_t) {}

// Creates a queue that the row uses and deletes it again.
struct ScratchQueue {
    uint32_t id = 0;
    ScratchQueue() { EXPECT_EQ(KOR_QueueCreate("scratch", 4, &id, 0, 16), 0u); }
    ~ScratchQueue() { EXPECT_EQ(KOR_QueueDelete(id), 0u); }
};

// Each makes what its operation needs, has the n-th call of `calls` from
// then on refused, and returns the operation's result.
uint32_t StartTimer(Calls &calls, uint32_t n)
{
    RelTimer *h = nullptr;
    calls.RefuseNth(n);
    const uint32_t rc = KOR_StartRelTimer(&h, 0, 60000, 1, 2, 0);
    EXPECT_EQ(h, nullptr);
    return rc;
}

uint32_t InitGroup(Calls &calls, uint32_t n)
{
    RelTimerGrp *g = nullptr;
    calls.RefuseNth(n);
    const uint32_t rc = KOR_InitReltimerGrp(&g, 0, 4, GroupCallback);
    EXPECT_EQ(g, nullptr);
    return rc;
}

uint32_t CreateQueue(Calls &calls, uint32_t n)
{
    uint32_t id = 0;
    calls.RefuseNth(n);
    const uint32_t rc = KOR_QueueCreate("q", 4, &id, 0, 16);
    EXPECT_EQ(id, 0u);
    return rc;
}

uint32_t CreateSecondQueue(Calls &calls, uint32_t n)
{
    ScratchQueue keep;
    return CreateQueue(calls, n);
}

uint32_t WriteQueue(Calls &calls, uint32_t n)
{
    ScratchQueue keep;
    calls.RefuseNth(n);
    const uint32_t rc = KOR_QueueWrite(keep.id, "12345678", 8, 0);
    EXPECT_EQ(KOR_QueueGetMsgNum(keep.id), 0u);
    return rc;
}

uint32_t MemAlloc(Calls &calls, uint32_t n)
{
    calls.RefuseNth(n);
    void *p = KOR_MemAlloc(0, 0, 64);
    return p == nullptr ? 1u : KOR_MemFree(0, p);
}

struct OpRefusal {
    const char *name;
    Calls *calls;
    uint32_t nth;
    uint32_t code;
    uint32_t (*run)(Calls &, uint32_t);
};

TEST_F(Bounded, RefusedCopyOrFillIsTheOperationsAllocationFailure)
{
    RegisterAllFromFid0(2);
    ASSERT_EQ(HookedHost({0, 0}, 1).Start(), 0u);

    const OpRefusal rows[] = {
        {"timer record", &g_fill, 1, KOR_ERR_TMR_NOMEM, StartTimer},
        {"group record", &g_fill, 1, KOR_ERR_GRP_NOMEM, InitGroup},
        {"group members", &g_fill, 2, KOR_ERR_GRP_NOMEM, InitGroup},
        {"queue registry", &g_fill, 1, KOR_ERR_QUE_NOMEM, CreateQueue},
        {"queue record", &g_fill, 1, KOR_ERR_QUE_NOMEM, CreateSecondQueue},
        {"queue name", &g_copy, 1, KOR_ERR_QUE_NOMEM, CreateSecondQueue},
        {"queue node", &g_fill, 1, KOR_ERR_QUE_NOMEM, WriteQueue},
        {"queue message copy", &g_copy, 1, KOR_ERR_QUE_NOMEM, WriteQueue},
        {"KOR_MemAlloc (1: null)", &g_fill, 1, 1, MemAlloc},
    };
    for (const OpRefusal &row : rows) {
        SCOPED_TRACE(row.name);
        const uint32_t before = LiveBlocks();
        EXPECT_EQ(row.run(*row.calls, row.nth), row.code);
        EXPECT_EQ(row.calls->refused.load(), 1u) << "the call meant to be refused was never made";
        EXPECT_EQ(LiveBlocks(), before) << "tracked blocks left behind";
        g_copy.Reset();
        g_fill.Reset();
    }
}

/* ---------------------------------------------------------------------
 * A host above the layer's limit: 33,554,433 PIDs make a map of
 * 268,435,464 bytes (8 past 256 MiB: the last PID's entry) and a PID
 * table of 805,306,392 bytes (the last PID's 24 bytes past 3 x 256 MiB).
 * --------------------------------------------------------------------- */

constexpr uint32_t kBigPids = 33554433;
// Witnesses, all served by FID 1: the first PID, the PID table's first
// entry past 256 MiB, the last PID (past the limit in both tables).
constexpr uint32_t kWitness[] = {0, 11184811, kBigPids - 1};
constexpr uint32_t kUnregistered = kBigPids - 2;
constexpr uint64_t kBigBytesNeeded = 2ULL << 30;  // both tables, the host's map, headroom

uint64_t AvailableBytes()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib >> unit) {
        if (key == "MemAvailable:") return kib * 1024;
    }
    return 0;
}

TEST_F(Bounded, HostAboveTheLayersLimitIsCopiedAndClearedInFull)
{
    // About 3 s in Release and under ASan, 5 s under qemu-user; under
    // ThreadSanitizer its shadow memory makes it 25 s and 6.5 GB.
#if defined(DZ_TEST_TSAN)
    GTEST_SKIP() << "a 33,554,433-PID start-up (1.3 GB of tables) takes 6.5 GB and 25 s under "
                    "ThreadSanitizer: too big and too slow here";
#endif
    const uint64_t available = AvailableBytes();
    if (available < kBigBytesNeeded) {
        GTEST_SKIP() << "a 33,554,433-PID start-up needs about " << (kBigBytesNeeded >> 20)
                     << " MiB of free memory; MemAvailable is " << (available >> 20) << " MiB";
    }

    HookedHost host(std::vector<uint32_t>{}, 2);
    host.map.resize(kBigPids);
    for (uint32_t p = 0; p < kBigPids; ++p) host.map[p] = PidToFid{p, 1};

    std::atomic<uint32_t> onFid1{0};
    std::atomic<uint32_t> elsewhere{0};
    g_fidInit = [](uint32_t fid, uint32_t phase) -> uint32_t {
        if (fid != 0 || phase != 0) return 0;
        for (uint32_t i = 0; i < std::size(kWitness); ++i) {
            EXPECT_EQ(KOR_RegisterPIDInfo(kWitness[i], PidInit(i), PidMsg(i)), 0u);
        }
        return 0;
    };
    g_msg = [&](uint32_t, MsgBlock *) {
        const bool mine = pthread_equal(pthread_self(), (pthread_t)g_stathreadId[1]) != 0;
        (mine ? onFid1 : elsewhere).fetch_add(1);
    };

    ASSERT_EQ(host.Start(), 0u);
    EXPECT_LE(g_copy.largestDest.load(), kLayerLimit);
    EXPECT_LE(g_fill.largestDest.load(), kLayerLimit);

    // The copy, in full.
    ASSERT_NE(g_staPidToFid, nullptr);
    EXPECT_EQ(memcmp(g_staPidToFid, host.map.data(), host.map.size() * sizeof(PidToFid)), 0)
        << "the library's map differs from the host's";

    // The clear, in full: every free entry is the free mark with no functions.
    uint32_t dirty = 0;
    uint32_t firstDirty = kBigPids;
    for (uint32_t p = 0; p < kBigPids; ++p) {
        const PidInfo &e = g_staPidInfo[p];
        if (e.ulPid == p) continue;  // a witness
        if (e.ulPid != kBigPids || e.pfnInit != nullptr || e.pfnMsgProc != nullptr) {
            if (dirty++ == 0) firstDirty = p;
        }
    }
    EXPECT_EQ(dirty, 0u) << "free PID entries not cleared, the first is PID " << firstDirty;

    // Delivery: the unregistered PID's block is freed unread, then every
    // witness runs on FID 1 (one ring, so in that order).
    MsgBlock *stray = NewMsg(0, kUnregistered);
    ASSERT_NE(stray, nullptr);
    EXPECT_EQ(KOR_SendMsg(0, stray), 0u);
    for (uint32_t pid : kWitness) {
        MsgBlock *m = NewMsg(0, pid);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(KOR_SendMsg(0, m), 0u) << "PID " << pid;
    }
    EXPECT_TRUE(WaitFor([&] { return onFid1.load() + elsewhere.load() == std::size(kWitness); }))
        << "the witnesses' messages did not all arrive within 10 s";
    EXPECT_EQ(onFid1.load(), std::size(kWitness));
    EXPECT_EQ(elsewhere.load(), 0u);
}

}  // namespace
