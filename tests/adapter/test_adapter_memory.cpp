// The adapter's tracked memory (docs/adapter-contract.md, "Tracked memory"):
// the leak report names file and line, bad frees are reported, counted and
// harmless, size 0 gives unique blocks, alignment, and many threads at once.
#include "common/case_name.h"
#include "adapter_test_util.h"
#include "neb_os_adapter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace dzt;

namespace {

// Exercises the tracked allocator through its C calls and checks the live count, the live list,
// the leak report and the bad-free counter against each other. Most checks compare with a baseline
// read at the start of the test, so blocks that were live before do not disturb them. Each
// bad-free row builds a pointer, hands it to a shared check and then releases what it kept. The
// threaded tests join their threads before reading the totals, since the counts only settle then.
const char kFile[] = __FILE__;

std::string Report()
{
    FILE *f = std::tmpfile();
    if (f == nullptr) return "";
    RAXO_MemReportLeaks(fileno(f));
    std::string out;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

std::string Hex(const void *p)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

bool Listed(const void *block, RAXO_MEM_BLOCK_INFO_T *found = nullptr)
{
    const uint32_t n = RAXO_MemListLive(nullptr, 0);
    std::vector<RAXO_MEM_BLOCK_INFO_T> v(n + 64);
    const uint32_t m = RAXO_MemListLive(v.data(), static_cast<uint32_t>(v.size()));
    for (uint32_t i = 0; i < m && i < v.size(); ++i) {
        if (v[i].pBlock == block) {
            if (found != nullptr) *found = v[i];
            return true;
        }
    }
    return false;
}

TEST(AdapterMemory, LeakReportNamesFileAndLine)
{
    const uint32_t before = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    const uint32_t line = __LINE__ + 1;
    void *leak = RAXO_MemTypeMallocD(40, 0, line, kFile);
    ASSERT_NE(leak, nullptr);

    RAXO_MEM_BLOCK_INFO_T info{};
    ASSERT_TRUE(Listed(leak, &info));
    EXPECT_EQ(info.ulSize, 40U);
    EXPECT_EQ(info.ulMemType, 0U);
    EXPECT_EQ(info.ulLine, line);
    EXPECT_EQ(info.pcFile, kFile);
    EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr), before + 1);

    const std::string report = Report();
    const std::string where = std::string(kFile) + ":" + std::to_string(line);
    EXPECT_NE(report.find(where), std::string::npos) << report;
    EXPECT_NE(report.find(Hex(leak) + ": 40 bytes"), std::string::npos) << report;

    RAXO_MemTypeFreeD(leak, 0, __LINE__, kFile);
    EXPECT_FALSE(Listed(leak));
    EXPECT_EQ(Report().find(where), std::string::npos);
    EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr), before);
}

TEST(AdapterMemory, LiveCountPerMemoryType)
{
    uint64_t bytes7 = 0, bytesAll0 = 0, bytesAll1 = 0;
    const uint32_t all0 = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, &bytesAll0);
    const uint32_t seven0 = RAXO_MemLiveCount(7, nullptr);
    void *a = RAXO_MemTypeMallocD(100, 7, __LINE__, kFile);
    void *b = RAXO_MemTypeMallocD(28, 7, __LINE__, kFile);
    void *c = RAXO_MemTypeMallocD(5, 0, __LINE__, kFile);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(RAXO_MemLiveCount(7, &bytes7), seven0 + 2);
    EXPECT_EQ(bytes7, 128U);
    EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, &bytesAll1), all0 + 3);
    EXPECT_EQ(bytesAll1 - bytesAll0, 133U);
    RAXO_MEM_BLOCK_INFO_T info{};
    ASSERT_TRUE(Listed(a, &info));
    EXPECT_EQ(info.ulMemType, 7U);
    RAXO_MemTypeFreeD(a, 7, __LINE__, kFile);
    RAXO_MemTypeFreeD(b, 7, __LINE__, kFile);
    RAXO_MemTypeFreeD(c, 0, __LINE__, kFile);
    EXPECT_EQ(RAXO_MemLiveCount(7, nullptr), seven0);
    EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr), all0);
}

TEST(AdapterMemory, ListLiveReturnsTotalBeyondMax)
{
    std::vector<void *> v;
    for (int i = 0; i < 10; ++i) v.push_back(RAXO_MemTypeMallocD(8, 0, __LINE__, kFile));
    RAXO_MEM_BLOCK_INFO_T two[2];
    EXPECT_GE(RAXO_MemListLive(two, 2), 10U);
    for (void *p : v) RAXO_MemTypeFreeD(p, 0, __LINE__, kFile);
}

/* ----------------------------------------------------------- bad frees */

int g_global[16];

// One row of the bad-free table. Whatever make stores through keep is what cleanup later receives;
// it stays null when nothing has to be released.
struct BadFreeCase {
    const char *name;
    // Makes the bad pointer; may allocate. cleanup() undoes what it made.
    void *(*make)(void **keep);
    void (*cleanup)(void *keep);
};

// Test names and ctest listings show the row's name.
void PrintTo(const BadFreeCase &c, std::ostream *os) { *os << c.name; }

void NoCleanup(void *) {}
void FreeTracked(void *keep) { RAXO_MemTypeFreeD(keep, 0, __LINE__, kFile); }

void *DoubleFree(void **keep)
{
    void *p = RAXO_MemTypeMallocD(64, 0, __LINE__, kFile);
    // A neighbour keeps the page tracked, so the freed header is looked at.
    *keep = RAXO_MemTypeMallocD(64, 0, __LINE__, kFile);
    RAXO_MemTypeFreeD(p, 0, __LINE__, kFile);
    return p;
}
void *DoubleFreeLarge(void **)
{
    // A large block is its own mapping: after the first free it is unmapped,
    // and the second free must not touch it.
    void *p = RAXO_MemTypeMallocD(4U << 20, 0, __LINE__, kFile);
    RAXO_MemTypeFreeD(p, 0, __LINE__, kFile);
    return p;
}
void *ThreadStorage(void **)
{
    alignas(16) static thread_local char storage[64];
    return storage;
}
// A pointer at offset Off into a live block of Size bytes filled with 0xA5.
// 256 bytes are past what the block cache keeps; up to 240 it may keep the
// block, and then its page is read without a pin.
template <uint32_t Size, size_t Off> void *InsideBlock(void **keep)
{
    char *p = static_cast<char *>(RAXO_MemTypeMallocD(Size, 0, __LINE__, kFile));
    std::memset(p, 0xA5, Size);
    *keep = p;
    return p + Off;
}
// A plain malloc block next to a cached one (most likely on its page).
void *PlainMallocBesideCached(void **keep)
{
    void *tracked = RAXO_MemTypeMallocD(48, 0, __LINE__, kFile);
    void *plain = std::malloc(48);
    std::memset(plain, 0x5A, 48);
    void **both = static_cast<void **>(std::malloc(2 * sizeof(void *)));
    both[0] = tracked;
    both[1] = plain;
    *keep = both;
    return plain;
}
void FreeBoth(void *keep)
{
    void **both = static_cast<void **>(keep);
    RAXO_MemTypeFreeD(both[0], 0, __LINE__, kFile);
    std::free(both[1]);
    std::free(both);
}
void *Misaligned(void **keep)
{
    char *p = static_cast<char *>(RAXO_MemTypeMallocD(64, 0, __LINE__, kFile));
    *keep = p;
    return p + 1;
}
void *Global(void **) { return g_global; }
void *PlainMalloc(void **keep)
{
    void *p = std::malloc(64);
    *keep = p;
    return p;
}
void FreePlain(void *keep) { std::free(keep); }
void *UnmappedPage(void **)
{
    // A page that was mapped and is gone: the pointer and its would-be header
    // lie in unmapped memory.
    long page = sysconf(_SC_PAGESIZE);
    void *m = mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    munmap(m, static_cast<size_t>(page) * 2);
    return static_cast<char *>(m) + page;
}
void *NullPage(void **) { return reinterpret_cast<void *>(uintptr_t{16}); }

// Frees bad and checks that it was reported (pointer, caller's file:line),
// counted, and that no live block went away.
void ExpectBadFree(void *bad)
{
    const uint32_t liveBefore = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    const uint64_t countBefore = RAXO_MemBadFreeCount();

    ::testing::internal::CaptureStderr();
    const uint32_t line = __LINE__ + 1;
    RAXO_MemTypeFreeD(bad, 3, line, kFile);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(RAXO_MemBadFreeCount(), countBefore + 1);
    EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr), liveBefore) << "a live block was released";
    EXPECT_NE(err.find("bad free"), std::string::npos) << err;
    EXPECT_NE(err.find(Hex(bad)), std::string::npos) << err;
    EXPECT_NE(err.find(std::string(kFile) + ":" + std::to_string(line)), std::string::npos) << err;
}

class BadFrees : public ::testing::TestWithParam<BadFreeCase> {};

TEST_P(BadFrees, ReportedCountedHarmless)
{
    const BadFreeCase c = GetParam();
    void *keep = nullptr;
    void *bad = c.make(&keep);
    ASSERT_NE(bad, nullptr);
    ExpectBadFree(bad);
    c.cleanup(keep);
}

TEST(AdapterMemory, StackPointerIsABadFree)
{
    alignas(16) char onStack[128];
    std::memset(onStack, 0, sizeof onStack);
    ExpectBadFree(onStack + 32);
    ExpectBadFree(onStack);
}

INSTANTIATE_TEST_SUITE_P(
    Adapter, BadFrees,
    ::testing::Values(BadFreeCase{"doubleFree", DoubleFree, FreeTracked},
                      BadFreeCase{"doubleFreeLarge", DoubleFreeLarge, NoCleanup},
                      BadFreeCase{"threadStorage", ThreadStorage, NoCleanup},
                      BadFreeCase{"interior", InsideBlock<256, 64>, FreeTracked},
                      BadFreeCase{"interiorAfterHeader", InsideBlock<256, 16>, FreeTracked},
                      BadFreeCase{"interiorOfCached", InsideBlock<200, 64>, FreeTracked},
                      BadFreeCase{"interiorAfterHeaderOfCached", InsideBlock<200, 16>, FreeTracked},
                      BadFreeCase{"plainMallocBesideCached", PlainMallocBesideCached, FreeBoth},
                      BadFreeCase{"misaligned", Misaligned, FreeTracked}, BadFreeCase{"global", Global, NoCleanup},
                      BadFreeCase{"plainMalloc", PlainMalloc, FreePlain},
                      BadFreeCase{"unmappedPage", UnmappedPage, NoCleanup},
                      BadFreeCase{"nullPage", NullPage, NoCleanup}),
    dzt::CaseName());

TEST(AdapterMemory, DoubleFreeSaysFreedAlready)
{
    void *keep = nullptr;
    void *p = DoubleFree(&keep);
    ::testing::internal::CaptureStderr();
    RAXO_MemTypeFreeD(p, 0, __LINE__, kFile);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("freed already"), std::string::npos) << err;
    RAXO_MemTypeFreeD(keep, 0, __LINE__, kFile);
}

TEST(AdapterMemory, NullFreeIsIgnored)
{
    const uint64_t before = RAXO_MemBadFreeCount();
    RAXO_MemTypeFreeD(nullptr, 0, __LINE__, kFile);
    EXPECT_EQ(RAXO_MemBadFreeCount(), before);
}

/* ------------------------------------------------- size 0, alignment */

TEST(AdapterMemory, SizeZeroBlocksAreUnique)
{
    std::set<void *> seen;
    std::vector<void *> v;
    for (int i = 0; i < 1000; ++i) {
        void *p = RAXO_MemTypeMallocD(0, 0, __LINE__, kFile);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(seen.insert(p).second) << "size-0 block handed out twice";
        v.push_back(p);
    }
    RAXO_MEM_BLOCK_INFO_T info{};
    ASSERT_TRUE(Listed(v[0], &info));
    EXPECT_EQ(info.ulSize, 0U);
    const uint64_t bad = RAXO_MemBadFreeCount();
    for (void *p : v) RAXO_MemTypeFreeD(p, 0, __LINE__, kFile);
    EXPECT_EQ(RAXO_MemBadFreeCount(), bad);
}

TEST(AdapterMemory, BlocksAre16ByteAlignedAndUsable)
{
    const uint32_t sizes[] = {1, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 255, 4096, 65536, 1U << 20};
    for (uint32_t size : sizes) {
        char *p = static_cast<char *>(RAXO_MemTypeMallocD(size, 0, __LINE__, kFile));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0U) << size;
        std::memset(p, 0x5A, size);
        RAXO_MemTypeFreeD(p, 0, __LINE__, kFile);
    }
}

TEST(AdapterMemory, HugeRequestIsNullOrOneMoreLiveBlock)
{
    // 4 GiB - 1: whether this machine's allocator grants it or not, the call
    // either returns null and tracks nothing, or returns a block that is
    // counted live (with its full size) until it is freed.
    uint64_t bytesBefore = 0;
    const uint32_t liveBefore = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, &bytesBefore);
    void *p = RAXO_MemTypeMallocD(0xFFFFFFFFU, 0, __LINE__, kFile);
    uint64_t bytes = 0;
    const uint32_t live = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, &bytes);
    if (p == nullptr) {
        EXPECT_EQ(liveBefore, live);
        EXPECT_EQ(bytesBefore, bytes);
    } else {
        EXPECT_EQ(liveBefore + 1U, live);
        EXPECT_GE(bytes - bytesBefore, 0xFFFFFFFFULL);
        RAXO_MemTypeFreeD(p, 0, __LINE__, kFile);
        EXPECT_EQ(liveBefore, RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr));
    }
}

/* ------------------------------------------------------------ threads */

TEST(AdapterMemory, ManyThreadsCrossThreadFrees)
{
    const uint32_t liveBefore = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    const uint64_t badBefore = RAXO_MemBadFreeCount();
    constexpr int kThreads = 8;
    const int kOps = kSlow ? 5000 : 50000;
    constexpr int kSlots = 256;
    std::atomic<void *> exchange[kSlots];
    for (auto &e : exchange) e.store(nullptr);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) * 7919U + 1U);
            std::vector<void *> mine;
            for (int i = 0; i < kOps; ++i) {
                const unsigned r = rng();
                if ((r & 3) == 0 && !mine.empty()) {
                    RAXO_MemTypeFreeD(mine.back(), 0, __LINE__, kFile);
                    mine.pop_back();
                } else if ((r & 3) == 1) {
                    // Hand a block to whichever thread takes the slot next.
                    void *p = RAXO_MemTypeMallocD(r % 200, 0, __LINE__, kFile);
                    void *old = exchange[(r >> 8) % kSlots].exchange(p);
                    if (old != nullptr) RAXO_MemTypeFreeD(old, 0, __LINE__, kFile);
                } else {
                    void *p = RAXO_MemTypeMallocD(r % 500, static_cast<uint32_t>(t), __LINE__, kFile);
                    ASSERT_NE(p, nullptr);
                    std::memset(p, t, r % 500);
                    mine.push_back(p);
                }
            }
            for (void *p : mine) RAXO_MemTypeFreeD(p, 0, __LINE__, kFile);
        });
    }
    for (auto &t : ts) t.join();
    for (auto &e : exchange) RAXO_MemTypeFreeD(e.exchange(nullptr), 0, __LINE__, kFile);
    EXPECT_EQ(RAXO_MemBadFreeCount(), badBefore);
    EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr), liveBefore);
}

TEST(AdapterMemory, BlocksFreedOnAnotherThreadAreReusedUnderTheirNewSite)
{
    // The loop's pattern: one thread allocates, another frees, the first
    // allocates again (taking back what the other freed). Freed blocks are
    // never listed, a second free of one is a bad free, and a block taken
    // again is listed once, with its new size and source line. The freeing
    // threads end between rounds, giving back what they kept.
    const uint32_t liveBefore = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    const uint64_t badBefore = RAXO_MemBadFreeCount();
    const uint32_t sizes[] = {0, 1, 16, 17, 64, 100, 240, 241, 1000};
    constexpr int kPerSize = 150;
    std::vector<void *> blocks;
    for (int round = 0; round < 3; ++round) {
        const uint32_t line = 9000U + static_cast<uint32_t>(round);
        for (uint32_t size : sizes) {
            for (int i = 0; i < kPerSize; ++i) {
                void *p = RAXO_MemTypeMallocD(size + static_cast<uint32_t>(round), 5, line, kFile);
                ASSERT_NE(p, nullptr);
                std::memset(p, round, size + static_cast<uint32_t>(round));
                blocks.push_back(p);
            }
        }
        for (void *p : blocks) {
            RAXO_MEM_BLOCK_INFO_T info;
            ASSERT_TRUE(Listed(p, &info)) << "round " << round;
            EXPECT_EQ(info.ulLine, line);
            EXPECT_EQ(info.ulMemType, 5U);
        }
        ASSERT_EQ(std::set<void *>(blocks.begin(), blocks.end()).size(), blocks.size()) << "a block handed out twice";
        std::thread freer([&] {
            for (void *p : blocks) RAXO_MemTypeFreeD(p, 5, __LINE__, kFile);
        });
        freer.join();
        EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr), liveBefore) << "round " << round;
        EXPECT_FALSE(Listed(blocks[kPerSize * 4]));
        ::testing::internal::CaptureStderr();
        RAXO_MemTypeFreeD(blocks[kPerSize * 4], 5, __LINE__, kFile);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("freed already"), std::string::npos) << err;
        EXPECT_EQ(RAXO_MemBadFreeCount(), badBefore + static_cast<uint64_t>(round) + 1U);
        blocks.clear();
    }
    EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr), liveBefore);
}

TEST(AdapterMemory, BlocksOfEveryThreadAreListedWithTheirSite)
{
    // Each thread's blocks carry the depot slot of their thread beside the
    // site: seventeen threads cover every slot. Each allocates a block under
    // a line of its own, then takes back one that another thread freed;
    // both are listed with the line and memory type they were allocated
    // under.
    constexpr uint32_t kThreads = 17;
    constexpr uint32_t kSize = 72;
    std::vector<void *> first(kThreads), again(kThreads);
    for (uint32_t t = 0; t < kThreads; ++t) {
        std::thread owner([&, t] {
            first[t] = RAXO_MemTypeMallocD(kSize, 3, 7000U + t, kFile);
            void *handed = RAXO_MemTypeMallocD(kSize, 3, 7100U + t, kFile);
            std::thread([handed] { RAXO_MemTypeFreeD(handed, 3, __LINE__, kFile); }).join();
            again[t] = RAXO_MemTypeMallocD(kSize, 4, 7200U + t, kFile);
        });
        owner.join();
    }
    for (uint32_t t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        RAXO_MEM_BLOCK_INFO_T info{};
        ASSERT_TRUE(first[t] != nullptr && Listed(first[t], &info));
        EXPECT_EQ(info.ulLine, 7000U + t);
        EXPECT_EQ(info.ulMemType, 3U);
        EXPECT_EQ(info.pcFile, kFile);
        ASSERT_TRUE(again[t] != nullptr && Listed(again[t], &info));
        EXPECT_EQ(info.ulLine, 7200U + t);
        EXPECT_EQ(info.ulMemType, 4U);
        EXPECT_EQ(info.pcFile, kFile);
    }
    for (uint32_t t = 0; t < kThreads; ++t) {
        RAXO_MemTypeFreeD(first[t], 3, __LINE__, kFile);
        RAXO_MemTypeFreeD(again[t], 4, __LINE__, kFile);
    }
}

TEST(AdapterMemory, SmallBlocksPastWhatTheCacheKeepsWorkAsTheOthers)
{
    // More small blocks than the cache keeps for the process's life (8 MiB
    // of chunks): every one is listed under its line, all are freed on a
    // thread that then ends, and a second free of the first (kept) and of
    // the last (beyond what is kept) is reported. Then the same again: the
    // kept chunks come back from where the ended thread left them.
    const uint32_t liveBefore = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    const uint64_t badBefore = RAXO_MemBadFreeCount();
    const size_t kBlocks = kSlow ? 120000 : 160000;  // 80-byte chunks: 9.6 or 12.8 MB
    std::vector<void *> blocks(kBlocks);
    for (int round = 0; round < 2; ++round) {
        const uint32_t line = 7000U + static_cast<uint32_t>(round);
        for (void *&p : blocks) {
            p = RAXO_MemTypeMallocD(64, 6, line, kFile);
            ASSERT_NE(p, nullptr);
            std::memset(p, round + 1, 64);
        }
        EXPECT_EQ(RAXO_MemLiveCount(6, nullptr), kBlocks) << "round " << round;
        for (void *p : {blocks.front(), blocks.back()}) {
            RAXO_MEM_BLOCK_INFO_T info;
            ASSERT_TRUE(Listed(p, &info)) << "round " << round;
            EXPECT_EQ(info.ulLine, line);
            EXPECT_EQ(info.ulSize, 64U);
        }
        std::thread freer([&] {
            for (void *p : blocks) RAXO_MemTypeFreeD(p, 6, __LINE__, kFile);
        });
        freer.join();
        EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr), liveBefore) << "round " << round;
        EXPECT_EQ(RAXO_MemBadFreeCount(), badBefore + 2U * static_cast<uint64_t>(round));
        ExpectBadFree(blocks.front());
        ExpectBadFree(blocks.back());
    }
}

TEST(AdapterMemory, BlocksAnEndedThreadGaveBackAreHandedOutAgain)
{
    // A thread allocates more blocks of one size than the depot holds, frees
    // them and ends: what its list and the depot cannot hold goes to the
    // spares in chains. Another thread's allocations of that size then take
    // them back rather than asking malloc for new ones: at most the depot's
    // share of them (16 chains of 32) may be chains other threads left
    // there, and the spares hand out the newest chain first.
    if (kAsan) GTEST_SKIP() << "no block cache under AddressSanitizer";
    constexpr size_t kBlocks = 2048;
    constexpr uint32_t kSize = 200;
    std::vector<void *> first(kBlocks);
    std::thread owner([&] {
        for (void *&p : first) p = RAXO_MemTypeMallocD(kSize, 7, __LINE__, kFile);
        for (void *p : first) RAXO_MemTypeFreeD(p, 7, __LINE__, kFile);
    });
    owner.join();
    const std::set<void *> given(first.begin(), first.end());
    ASSERT_EQ(given.size(), kBlocks);
    std::vector<void *> second(kBlocks);
    size_t again = 0;
    std::thread taker([&] {
        for (void *&p : second) {
            p = RAXO_MemTypeMallocD(kSize, 7, __LINE__, kFile);
            again += given.count(p);
        }
        for (void *p : second) RAXO_MemTypeFreeD(p, 7, __LINE__, kFile);
    });
    taker.join();
    EXPECT_EQ(std::set<void *>(second.begin(), second.end()).size(), kBlocks) << "a block handed out twice";
    EXPECT_GE(again, kBlocks / 2) << "blocks the ended thread gave back were not handed out again";
}

TEST(AdapterMemory, RacingFreesOfOneBlockReleaseItOnce)
{
    // Two threads free the same block at once: one frees it, the other is a
    // reported bad free; nothing crashes.
    const int rounds = kSlow ? 200 : 2000;
    const uint64_t badBefore = RAXO_MemBadFreeCount();
    const uint32_t liveBefore = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    std::atomic<void *> shared{nullptr};
    std::atomic<int> arrived{0};
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < rounds; ++i) {
        // Large blocks are mappings of their own: the winner's free unmaps it.
        shared.store(RAXO_MemTypeMallocD(i % 2 ? 64 : (256U << 10), 0, __LINE__, kFile));
        arrived.store(0);
        auto racer = [&] {
            arrived.fetch_add(1);
            while (arrived.load() < 2) {}
            RAXO_MemTypeFreeD(shared.load(), 0, __LINE__, kFile);
        };
        std::thread a(racer), b(racer);
        a.join();
        b.join();
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(RAXO_MemBadFreeCount(), badBefore + static_cast<uint64_t>(rounds));
    EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr), liveBefore);
}

TEST(AdapterMemory, BadFreesRacingWithTheLastFreeOfTheirPage)
{
    // One thread frees interior pointers of blocks that another thread is
    // freeing for real: the bad frees are refused, whatever the order, and
    // never read memory that has been returned to the system.
    const int rounds = kSlow ? 300 : 3000;
    const uint64_t badBefore = RAXO_MemBadFreeCount();
    std::atomic<char *> current{nullptr};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> attempts{0};
    ::testing::internal::CaptureStderr();
    std::thread bad([&] {
        while (!done.load()) {
            char *p = current.load();
            if (p != nullptr) {
                RAXO_MemTypeFreeD(p + 32, 0, __LINE__, kFile);  // its would-be header shares p's page
                attempts.fetch_add(1);
            }
        }
    });
    for (int i = 0; i < rounds; ++i) {
        char *p = static_cast<char *>(RAXO_MemTypeMallocD(256U << 10, 0, __LINE__, kFile));
        ASSERT_NE(p, nullptr);
        current.store(p);
        PauseMs(0);
        RAXO_MemTypeFreeD(p, 0, __LINE__, kFile);  // unmaps it, while p + 32 may be tried
    }
    done.store(true);
    bad.join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(RAXO_MemBadFreeCount(), badBefore + attempts.load());
}

}  // namespace
