// This executable interposes two functions the library calls, each
// forwarding to the real one (DZ_INTERPOSE, tests/common/interpose.h):
//  - RAXO_MemTypeMallocD hands out blocks filled with 0xA5, so that
//    KOR_MemAlloc's zero fill is seen doing its work (fresh pages from the
//    system are zero already and would hide a missing fill);
//  - dup counts its calls, so that KOR_CopySocket's use of the system's dup
//    (and not calling it for a null slot) is seen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/interpose.h"
#include "talvo_adapt.h"

namespace {
std::atomic<uint32_t> g_dirtyAllocs{0};
std::atomic<uint32_t> g_dupCalls{0};
}  // namespace

DZ_INTERPOSE(void *, RAXO_MemTypeMallocD, (uint32_t ulSize, uint32_t ulMemType, uint32_t ulLine, const char *pcFile))
{
    void *block = DZ_REAL(RAXO_MemTypeMallocD)(ulSize, ulMemType, ulLine, pcFile);
    if (block != nullptr) {
        memset(block, 0xA5, ulSize);
        g_dirtyAllocs.fetch_add(1);
    }
    return block;
}

DZ_INTERPOSE(int, dup, (int fd))
{
    g_dupCalls.fetch_add(1);
    return DZ_REAL(dup)(fd);
}

namespace {

bool AllZero(const unsigned char *p, size_t n)
{
    static const unsigned char zeros[4096] = {};
    while (n > 0) {
        const size_t piece = n < sizeof zeros ? n : sizeof zeros;
        if (memcmp(p, zeros, piece) != 0) return false;
        p += piece;
        n -= piece;
    }
    return true;
}

TEST(WrappersInterpose, MemAllocZeroesADirtyBlock)
{
    for (uint32_t size : {1u, 3u, 64u, 4096u, 65537u, 1u << 20}) {
        SCOPED_TRACE(size);
        const uint32_t before = g_dirtyAllocs.load();
        auto *p = static_cast<unsigned char *>(KOR_MemAlloc(0, 0, size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(g_dirtyAllocs.load(), before + 1) << "the library's allocation was not interposed";
        EXPECT_TRUE(AllZero(p, size));
        EXPECT_EQ(KOR_MemFree(0, p), 0u);
    }
}

TEST(WrappersInterpose, MemAllocZeroesABlockAboveSafeclibsLimit)
{
    // safeclib's memset_s refuses sizes above 256 MiB in one call and leaves
    // the block as it was; KOR_MemAlloc must zero every byte nonetheless.
    const uint32_t size = (256u << 20) + 4096u + 3u;
    auto *p = static_cast<unsigned char *>(KOR_MemAlloc(0, 0, size));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllZero(p, size));
    EXPECT_EQ(p[size - 1], 0);
    EXPECT_EQ(KOR_MemFree(0, p), 0u);
}

TEST(WrappersInterpose, CopySocketCallsDupOnce)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int32_t slot = -1;
    uint32_t before = g_dupCalls.load();
    EXPECT_EQ(KOR_CopySocket(0, 0, fds[0], &slot), 0u);
    EXPECT_EQ(g_dupCalls.load(), before + 1);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(close(slot), 0);

    // A failing dup: called once, the slot left alone.
    slot = 0x7777;
    before = g_dupCalls.load();
    EXPECT_EQ(KOR_CopySocket(0, 0, -1, &slot), 1u);
    EXPECT_EQ(g_dupCalls.load(), before + 1);
    EXPECT_EQ(slot, 0x7777);

    EXPECT_EQ(close(fds[0]), 0);
    EXPECT_EQ(close(fds[1]), 0);
}

TEST(WrappersInterpose, CopySocketWithANullSlotDoesNotCallDup)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const uint32_t before = g_dupCalls.load();
    EXPECT_EQ(KOR_CopySocket(0, 0, fds[0], nullptr), 1u);
    EXPECT_EQ(KOR_CopySocket(0, 0, -1, nullptr), 1u);
    EXPECT_EQ(g_dupCalls.load(), before);
    EXPECT_EQ(close(fds[0]), 0);
    EXPECT_EQ(close(fds[1]), 0);
}

}  // namespace
