// Against the real adapter: text and memory wrappers,
// ticks, delay, console output, version. None of these tests starts the
// framework: the wrappers work before ORVANE_TalvoConfig.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/times.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "talvo_adapt.h"

namespace {

// Checks text, memory, tick, console and version wrappers against fixed values, the C library or a
// second reading. Null handling of the two-pointer functions runs through a table of lambdas.
// Allocations are followed through the RAXO_Mem counters, which the tests share, so live counts
// are compared with one taken beforehand. The version tests go through VersionInto, which puts
// guard bytes behind the buffer it passes. The last tests look names up through the dynamic
// loader. The text below has 36 characters, so it needs 37 bytes with its terminator, and those
// two sizes are the boundary in the version tests.
constexpr char kVersion[] = "Orvane DOZUDOVUR 2.1.1 build 13 sp02";

// Reduces a comparison result to -1, 0 or 1, because strcmp promises the sign of its result and
// not its size.
int Sign(int64_t v) { return (v > 0) - (v < 0); }

// kor_printf through a pointer without the format attribute, so that a null
// format draws no format warning.
int32_t (*const volatile g_printf)(const char *, ...) = kor_printf;

TEST(WrappersState, WorksBeforeStartUp)
{
    // The framework was never configured in this process.
    EXPECT_EQ(g_ulPidNum, 0u);
    EXPECT_EQ(g_ulFidNum, 0u);
    EXPECT_EQ(KOR_StrLen("abc"), 3u);
    char buf[64];
    EXPECT_EQ(ORVANE_DOZUDOVUR_GetVersion(buf, sizeof buf), 0u);
}

/* ---------------- null-pointer results: one table for every function ---- */

struct NullCase {
    const char *name;
    // Expected results are held as int64_t so that one table can carry the int-like comparison
    // results and the 0 or 1 made from a returned pointer.
    int64_t bothNull;
    int64_t firstNull;
    int64_t secondNull;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    // Each one supplies the count its function needs, which gives all the functions one signature.
    int64_t (*call)(const char *a, const char *b);
};

// For the comparisons, a null first argument gives -1 and a null second one gives 1. Two nulls
// give -1, not 0, so null does not compare equal to null.
const NullCase kNullCases[] = {
    {"KOR_StrCmp", -1, -1, 1, [](const char *a, const char *b) -> int64_t { return KOR_StrCmp(a, b); }},
    {"KOR_StrNCmp", -1, -1, 1, [](const char *a, const char *b) -> int64_t { return KOR_StrNCmp(a, b, 10); }},
    {"KOR_StrICmp", -1, -1, 1, [](const char *a, const char *b) -> int64_t { return KOR_StrICmp(a, b); }},
    {"KOR_MemCmp", -1, -1, 1, [](const char *a, const char *b) -> int64_t { return KOR_MemCmp(a, b, 3); }},
    // KOR_StrStr: null (0) whenever either is null.
    {"KOR_StrStr", 0, 0, 0,
     [](const char *a, const char *b) -> int64_t { return KOR_StrStr(a, b) == nullptr ? 0 : 1; }},
};

TEST(WrappersNull, TwoPointerFunctions)
{
    const char *text = "abc";
    for (const NullCase &c : kNullCases) {
        // Adds the function's name to a failure message, since the checks below are the same lines
        // for every row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(nullptr, nullptr), c.bothNull);
        EXPECT_EQ(c.call(nullptr, text), c.firstNull);
        EXPECT_EQ(c.call(text, nullptr), c.secondNull);
    }
    // Neither null: the underlying comparison (equal texts here).
    EXPECT_EQ(KOR_StrCmp(text, "abc"), 0);
    // The texts differ at index 2, so a count of 2 compares "ab" with "ab" and gives 0.
    EXPECT_EQ(KOR_StrNCmp(text, "abd", 2), 0);
    EXPECT_EQ(KOR_StrICmp(text, "ABC"), 0);
    EXPECT_EQ(KOR_MemCmp(text, "abc", 3), 0);
    EXPECT_EQ(KOR_StrStr(text, "bc"), text + 1);
}

TEST(WrappersNull, OnePointerFunctions)
{
    EXPECT_EQ(KOR_StrLen(nullptr), 0u);
    // A null text gives 0 whatever the limit, including the largest one, so the null check must
    // not depend on the limit.
    for (uint32_t limit : {0u, 1u, 32u, 0xFFFFFFFFu}) EXPECT_EQ(KOR_StrNLen(nullptr, limit), 0u);
    EXPECT_EQ(KOR_StrChr(nullptr, 'a'), nullptr);
    EXPECT_EQ(KOR_StrChr(nullptr, '\0'), nullptr);
    EXPECT_EQ(KOR_MemFree(0, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(g_printf(nullptr), -1);
    EXPECT_EQ(ORVANE_DOZUDOVUR_GetVersion(nullptr, 64), 1u);

    // A recognisable pattern shows whether the call wrote anything. With either pointer null, the
    // other output must stay untouched as well, so a caller cannot ask for one half alone.
    uint32_t word = 0xA5A5A5A5u;
    KOR_GetCpuTick(nullptr, nullptr);
    KOR_GetCpuTick(&word, nullptr);
    EXPECT_EQ(word, 0xA5A5A5A5u);
    KOR_GetCpuTick(nullptr, &word);
    EXPECT_EQ(word, 0xA5A5A5A5u);
}

/* ---------------- lengths ---------------- */

TEST(WrappersText, StrLen)
{
    EXPECT_EQ(KOR_StrLen(""), 0u);
    EXPECT_EQ(KOR_StrLen("a"), 1u);
    EXPECT_EQ(KOR_StrLen("hello world"), 11u);
    std::string big(100000, 'x');
    EXPECT_EQ(KOR_StrLen(big.c_str()), 100000u);
}

// The result is the smaller of the text's length and the limit. For "abcdef", limit 5 gives 5,
// while limits 6 and 7 both give 6.
TEST(WrappersText, StrNLenAroundItsLimit)
{
    // These strings must outlive the rows, which keep bare c_str() pointers into them.
    const std::string q31(31, 'q'), q32(32, 'q'), q33(33, 'q');
    const struct {
        const char *name;
        const char *text;
        uint32_t limit;
        uint32_t want;
    } rows[] = {
        {"six bytes, limit 3", "abcdef", 3, 3},
        {"two bytes, limit 3", "ab", 3, 2},
        {"limit 0", "abcdef", 0, 0},
        {"empty, limit 0", "", 0, 0},
        {"empty, limit 5", "", 5, 0},
        {"one below the length", "abcdef", 5, 5},
        {"at the length", "abcdef", 6, 6},
        {"one above the length", "abcdef", 7, 6},
        {"largest limit", "abcdef", 0xFFFFFFFFu, 6},
        {"queue name of 31, limit 32", q31.c_str(), 32, 31},
        {"queue name of 32, limit 32", q32.c_str(), 32, 32},
        {"queue name of 33, limit 32", q33.c_str(), 32, 32},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(KOR_StrNLen(r.text, r.limit), r.want) << r.name;
    }
}

TEST(WrappersText, StrNLenReadsNoMoreThanTheLimit)
{
    // Not terminated within the limit: the last readable byte is the limit's.
    const long page = sysconf(_SC_PAGESIZE);
    // The sole zero is the last byte of three pages, so a count that ignored the limit would
    // return three pages minus one, for example 12287 with 4096-byte pages, instead of 10. The
    // terminator keeps even such a scan inside the vector.
    std::vector<char> storage(static_cast<size_t>(page) * 3);
    char *base = storage.data();
    memset(base, 'z', storage.size());
    base[storage.size() - 1] = '\0';
    EXPECT_EQ(KOR_StrNLen(base, 10), 10u);
}

/* ---------------- comparisons ---------------- */

TEST(WrappersText, StrCmpSigns)
{
    EXPECT_EQ(KOR_StrCmp("", ""), 0);
    EXPECT_LT(KOR_StrCmp("abc", "abd"), 0);
    EXPECT_GT(KOR_StrCmp("abd", "abc"), 0);
    EXPECT_LT(KOR_StrCmp("ab", "abc"), 0);
    EXPECT_GT(KOR_StrCmp("abc", "ab"), 0);
    // Bytes compare as unsigned, as strcmp does.
    EXPECT_EQ(Sign(KOR_StrCmp("\x80", "a")), Sign(strcmp("\x80", "a")));
}

TEST(WrappersText, StrNCmpCount)
{
    EXPECT_EQ(KOR_StrNCmp("abcX", "abcY", 3), 0);
    // The fourth byte decides here: 'X' is below 'Y'. With a count of 3, as above, the same texts
    // are equal.
    EXPECT_LT(KOR_StrNCmp("abcX", "abcY", 4), 0);
    EXPECT_EQ(KOR_StrNCmp("abc", "xyz", 0), 0);
    // The full 64-bit count is passed on: 2^32 + 1 is not cut to 1.
    EXPECT_LT(KOR_StrNCmp("ab", "ac", (1ULL << 32) + 1), 0);
    // A huge count is harmless for terminated text, because the comparison stops at the shared
    // terminator.
    EXPECT_EQ(KOR_StrNCmp("same", "same", UINT64_MAX), 0);
}

TEST(WrappersText, StrICmpIgnoresCase)
{
    EXPECT_EQ(KOR_StrICmp("Hello", "hELLO"), 0);
    EXPECT_EQ(KOR_StrICmp("", ""), 0);
    // Plain byte order would give the opposite sign, since 'a' (0x61) is above 'B' (0x42). The
    // result is negative only if case is folded before comparing. The next check does the same
    // with 'Z' (0x5A) and 'a'.
    EXPECT_LT(KOR_StrICmp("apple", "BANANA"), 0);
    EXPECT_GT(KOR_StrICmp("Zebra", "apple"), 0);
    EXPECT_NE(KOR_StrICmp("abc", "abcd"), 0);
}

// Unlike KOR_StrNCmp, this wrapper keeps just the low 32 bits of its count. A caller passing 2^32
// or more compares fewer bytes than asked, and can get 0 for blocks that differ.
TEST(WrappersMem, MemCmpCountIsCutTo32Bits)
{
    const char a[] = {'x', 'A', 'B'};
    const char b[] = {'x', 'C', 'D'};
    // 2^32 + 1 compares one byte: equal.
    EXPECT_EQ(KOR_MemCmp(a, b, (1ULL << 32) + 1), 0);
    // 2^32 compares none.
    EXPECT_EQ(KOR_MemCmp(a, b, 1ULL << 32), 0);
    EXPECT_EQ(KOR_MemCmp(a, b, 1), 0);
    EXPECT_LT(KOR_MemCmp(a, b, 2), 0);
    // The count becomes 2, so 'C' against 'A' gives a positive result. Used in full, the count
    // would run far past these three-byte arrays.
    EXPECT_GT(KOR_MemCmp(b, a, (1ULL << 32) + 2), 0);
    // Bytes past a zero are compared too (memory, not text).
    const char c[] = {'\0', '1'};
    const char d[] = {'\0', '2'};
    EXPECT_LT(KOR_MemCmp(c, d, 2), 0);
    EXPECT_EQ(KOR_MemCmp(c, d, 0), 0);
}

/* ---------------- searches ---------------- */

TEST(WrappersText, StrChrWithCharacterZeroFindsTheTerminator)
{
    const char *text = "abc";
    // The terminator counts as part of the searched text, so the result points at index 3 and is
    // not null. For an empty text it is the start itself.
    EXPECT_EQ(KOR_StrChr(text, '\0'), text + 3);
    const char *empty = "";
    EXPECT_EQ(KOR_StrChr(empty, '\0'), empty);
}

TEST(WrappersText, StrChr)
{
    const char *text = "hello";
    EXPECT_EQ(KOR_StrChr(text, 'l'), text + 2);
    EXPECT_EQ(KOR_StrChr(text, 'h'), text);
    EXPECT_EQ(KOR_StrChr(text, 'z'), nullptr);
    // A byte above 0x7F is found by its unsigned value.
    const char *high = "a\xE9z";
    // The cast gives the same char value as the byte in the literal, whether char is signed or
    // not. The hex escape in the literal ends before 'z', which is no hex digit, so the byte sits
    // at index 1.
    EXPECT_EQ(KOR_StrChr(high, static_cast<char>(0xE9)), high + 1);
}

TEST(WrappersText, StrStr)
{
    const char *text = "the cat sat";
    EXPECT_EQ(KOR_StrStr(text, "cat"), text + 4);
    // The first match wins: "at" occurs at index 5 in "cat" and at index 9 in "sat".
    EXPECT_EQ(KOR_StrStr(text, "at"), text + 5);
    EXPECT_EQ(KOR_StrStr(text, "dog"), nullptr);
    EXPECT_EQ(KOR_StrStr(text, ""), text);  // empty pattern: the start
    const char *empty = "";
    EXPECT_EQ(KOR_StrStr(empty, ""), empty);
    EXPECT_EQ(KOR_StrStr(empty, "a"), nullptr);
}

/* ---------------- memory ---------------- */

uint32_t LiveBlocks() { return RAXO_MemLiveCount(0, nullptr); }

TEST(WrappersMem, MemAllocGivesZeroedTrackedMemory)
{
    const uint32_t before = LiveBlocks();
    for (uint32_t size : {1u, 7u, 64u, 4096u, 100000u}) {
        SCOPED_TRACE(size);
        // The first two arguments are arbitrary values, and KOR_MemFree below gets a different
        // first argument. Allocation and release must succeed all the same, so neither depends on
        // these values matching.
        auto *p = static_cast<unsigned char *>(KOR_MemAlloc(0xDEADBEEF, 0xAB, size));
        ASSERT_NE(p, nullptr);
        for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
        EXPECT_EQ(LiveBlocks(), before + 1);
        // Filling the block also leaves it dirty, so if a later allocation reuses this memory, the
        // zero check above shows whether it was cleared again.
        memset(p, 0x5A, size);  // every byte usable
        EXPECT_EQ(KOR_MemFree(0x12345678, p), 0u);
        EXPECT_EQ(LiveBlocks(), before);
    }
}

TEST(WrappersMem, MemAllocShowsInTheLeakReportUntilFreed)
{
    void *p = KOR_MemAlloc(0, 0, 123);
    ASSERT_NE(p, nullptr);
    // The call with no array gives the number of live blocks, used to size the vector. The 16
    // spare entries leave room for blocks that appear before the second call.
    std::vector<RAXO_MEM_BLOCK_INFO_T> live(RAXO_MemListLive(nullptr, 0) + 16);
    const uint32_t n = RAXO_MemListLive(live.data(), static_cast<uint32_t>(live.size()));
    bool found = false;
    // The loop is bounded by both the returned count and the vector's size, so a count larger than
    // the array cannot lead to a read past its end.
    for (uint32_t i = 0; i < n && i < live.size(); ++i) {
        if (live[i].pBlock != p) continue;
        found = true;
        EXPECT_EQ(live[i].ulSize, 123u);
        EXPECT_EQ(live[i].ulMemType, 0u);
        ASSERT_NE(live[i].pcFile, nullptr);
        // The recorded place is inside the wrapper's own source and not the caller's, so the leak
        // report does not tell which caller of KOR_MemAlloc lost a block.
        EXPECT_NE(std::string(live[i].pcFile).find("wrappers.cpp"), std::string::npos) << live[i].pcFile;
        EXPECT_GT(live[i].ulLine, 0u);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(KOR_MemFree(0, p), 0u);
    // This is an absolute count, not a difference, so a bad free counted earlier in the same
    // process makes this test fail too.
    EXPECT_EQ(RAXO_MemBadFreeCount(), 0u);
}

TEST(WrappersMem, MemAllocOfZeroBytes)
{
    const uint32_t before = LiveBlocks();
    void *p = KOR_MemAlloc(0, 0, 0);
    // This adapter gives a unique block of no usable bytes; it is freed as any.
    ASSERT_NE(p, nullptr);
    // The empty block is counted as live, so a caller that asks for zero bytes still has to free
    // the result.
    EXPECT_EQ(LiveBlocks(), before + 1);
    EXPECT_EQ(KOR_MemFree(0, p), 0u);
    EXPECT_EQ(LiveBlocks(), before);
}

TEST(WrappersMem, MemFreeOfNullReleasesNothing)
{
    void *p = KOR_MemAlloc(0, 0, 8);
    ASSERT_NE(p, nullptr);
    const uint32_t before = LiveBlocks();
    const uint64_t bad = RAXO_MemBadFreeCount();
    EXPECT_EQ(KOR_MemFree(0, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(LiveBlocks(), before);
    // Freeing null reports failure to the caller but is not recorded as a bad free, so the counter
    // stays as it was.
    EXPECT_EQ(RAXO_MemBadFreeCount(), bad);
    EXPECT_EQ(KOR_MemFree(0, p), 0u);
}

/* ---------------- ticks and delay ---------------- */

uint32_t TimesTick() { return static_cast<uint32_t>(static_cast<uint64_t>(times(nullptr))); }

TEST(WrappersTime, GetTickIsTheTimesCounter)
{
    const uint32_t a = TimesTick();
    const uint32_t t = KOR_GetTick();
    const uint32_t b = TimesTick();
    // Unsigned subtraction keeps this true when the counter wraps. With a = 0xFFFFFFFF, t = 0 and
    // b = 1 it compares 1 with 2, whereas comparing t with a directly would fail.
    EXPECT_LE(t - a, b - a);  // a <= t <= b, modulo 2^32
}

TEST(WrappersTime, GetTickAndGetCpuTickAgree)
{
    for (int i = 0; i < 1000; ++i) {
        // Both words start with all bits set, so the check that the high word is 0 proves it was
        // written.
        uint32_t low = 0xFFFFFFFFu, high = 0xFFFFFFFFu;
        const uint32_t a = KOR_GetTick();
        KOR_GetCpuTick(&low, &high);
        const uint32_t b = KOR_GetTick();
        ASSERT_EQ(high, 0u);
        ASSERT_LE(low - a, b - a) << a << " " << low << " " << b;
    }
}

TEST(WrappersTime, TicksAdvanceWithTime)
{
    // The tick rate is asked from the system rather than assumed. At 100 ticks per second, the 250
    // ms delay should take 25 ticks, and the lower check below accepts 24.
    const long perSecond = sysconf(_SC_CLK_TCK);
    ASSERT_GT(perSecond, 0);
    const uint32_t a = KOR_GetTick();
    EXPECT_EQ(KOR_TaskDelay(250), 0);
    const uint32_t elapsed = KOR_GetTick() - a;
    // 250 ms is a quarter of a second of ticks; allow one tick of rounding
    // and a generous upper bound for a loaded machine.
    EXPECT_GE(elapsed + 1, static_cast<uint32_t>(perSecond / 4));
    EXPECT_LT(elapsed, static_cast<uint32_t>(perSecond * 10));
}

TEST(WrappersTime, TaskDelaySleeps)
{
    using Clock = std::chrono::steady_clock;
    // The steady clock is not moved by changes to the system time, so the measured intervals
    // reflect the delay alone.
    auto t0 = Clock::now();
    EXPECT_EQ(KOR_TaskDelay(0), 0);
    auto t1 = Clock::now();
    EXPECT_EQ(KOR_TaskDelay(60), 0);
    auto t2 = Clock::now();
    EXPECT_LT(t1 - t0, std::chrono::milliseconds(500));  // no real sleep, even on a loaded machine
    EXPECT_GE(t2 - t1, std::chrono::milliseconds(60));
    EXPECT_LT(t2 - t1, std::chrono::seconds(5));
}

/* ---------------- console output ---------------- */

TEST(WrappersPrintf, ReturnsTheByteCount)
{
    testing::internal::CaptureStdout();
    const int32_t plain = kor_printf("plain text\n");
    const int32_t formatted = kor_printf("%s=%d;%05.1f|%c", "n", 42, 3.14159, 'z');
    const int32_t empty = kor_printf("%s", "");
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // The checks wait until the capture has ended, because a failure message printed by the test
    // framework during it would land in the captured text.
    EXPECT_EQ(plain, 11);
    // The width of 5 with zero padding turns 3.1 into 003.1, which makes the whole text 12 bytes.
    // The terminator is not counted in the result.
    EXPECT_EQ(formatted, static_cast<int32_t>(strlen("n=42;003.1|z")));
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(out, "plain text\nn=42;003.1|z");
}

TEST(WrappersPrintf, NullFormatPrintsNothing)
{
    testing::internal::CaptureStdout();
    const int32_t r = g_printf(nullptr);
    fflush(stdout);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

/* ---------------- version ---------------- */

// Calls the version function on a buffer of size bytes followed by guard
// bytes, all prefilled, and checks what holds for any size.
std::string VersionInto(uint32_t size, uint32_t *result)
{
    constexpr size_t kGuard = 64;
    // The prefill is a non-zero character, so a zero found later must have been written by the
    // call, and a changed guard byte shows a write past the size.
    std::vector<char> storage(size + kGuard, '#');
    *result = ORVANE_DOZUDOVUR_GetVersion(storage.data(), size);
    for (size_t i = size; i < storage.size(); ++i) {
        EXPECT_EQ(storage[i], '#') << "written past the size at " << i;
    }
    if (size > 0) {
        EXPECT_EQ(storage[size - 1], '\0') << "last byte";
    }
    // Returns the whole buffer, zeros included, so callers can check every byte. Comparisons
    // through c_str() stop at the first zero.
    return std::string(storage.data(), size);
}

TEST(WrappersVersion, IntoBuffersOf64_37_36_And1Bytes)
{
    uint32_t r = 99;
    std::string b = VersionInto(64, &r);
    EXPECT_EQ(r, 0u);
    EXPECT_STREQ(b.c_str(), kVersion);

    b = VersionInto(37, &r);
    EXPECT_EQ(r, 0u);
    EXPECT_STREQ(b.c_str(), kVersion);
    // The string is built with an explicit length of 37 so that the terminator is compared as
    // well; this is the smallest size that holds the text.
    EXPECT_EQ(b, std::string(kVersion, 37));

    // One byte too few loses the whole text instead of cutting it short, yet the result is still
    // 0. A caller must look at the buffer, not the result, to learn that nothing fitted.
    for (uint32_t size : {36u, 35u, 10u, 2u, 1u}) {
        SCOPED_TRACE(size);
        b = VersionInto(size, &r);
        EXPECT_EQ(r, 0u);
        // No text fits: the buffer begins with its terminator (safeclib
        // zeroes it all, the own layer writes byte 0), the last byte is 0.
        EXPECT_EQ(b[0], '\0');
#if !defined(DZ_TEST_OWN_SAFEC)
        EXPECT_EQ(b, std::string(size, '\0'));
#endif
    }
}

TEST(WrappersVersion, NullBufferOrSizeZeroGiveOneAndWriteNothing)
{
    char buf[8];
    memset(buf, '#', sizeof buf);
    // Size zero is an error and gives 1, unlike a size that is merely too small, which gives 0.
    EXPECT_EQ(ORVANE_DOZUDOVUR_GetVersion(buf, 0), 1u);
    for (char c : buf) EXPECT_EQ(c, '#');
    EXPECT_EQ(ORVANE_DOZUDOVUR_GetVersion(nullptr, 0), 1u);
    EXPECT_EQ(ORVANE_DOZUDOVUR_GetVersion(nullptr, 37), 1u);
}

TEST(WrappersVersion, LargeBuffersHoldTheText)
{
    // Sizes up to and beyond safeclib's largest string destination (32 KiB).
    for (uint32_t size : {4096u, 0x8000u, 0x8001u, 100000u, 1u << 20}) {
        // The sizes 0x8000 and 0x8001 lie exactly at and one above 32 KiB. The text must arrive on
        // both sides, and VersionInto also checks that the last byte of the buffer is zero.
        SCOPED_TRACE(size);
        uint32_t r = 99;
        std::string b = VersionInto(size, &r);
        EXPECT_EQ(r, 0u);
        EXPECT_STREQ(b.c_str(), kVersion);
    }
}

/* ---------------- the exported constant ---------------- */

TEST(WrappersConstant, MsgOverTimeIs1000AndExported)
{
    EXPECT_EQ(DOZUDOVUR_MSG_OVER_TIME, 1000);
    // The lookup uses the plain name, so it succeeds only if the constant is in the dynamic symbol
    // table under that unmangled name.
    const void *sym = dlsym(RTLD_DEFAULT, "DOZUDOVUR_MSG_OVER_TIME");
    ASSERT_NE(sym, nullptr);
    EXPECT_EQ(*static_cast<const int32_t *>(sym), 1000);
    // Equal addresses show that the name used in this code and the one found at run time are the
    // same object, not two copies with equal values.
    EXPECT_EQ(sym, static_cast<const void *>(&DOZUDOVUR_MSG_OVER_TIME));
}

TEST(WrappersConstant, EveryWrapperIsExported)
{
    const char *names[] = {"KOR_StrLen",
                           "KOR_StrNLen",
                           "KOR_StrCmp",
                           "KOR_StrNCmp",
                           "KOR_StrICmp",
                           "KOR_StrChr",
                           "KOR_StrStr",
                           "KOR_MemAlloc",
                           "KOR_MemFree",
                           "KOR_MemCmp",
                           "KOR_SocketInit",
                           "KOR_Socket",
                           "KOR_CloseSocket",
                           "KOR_Bind",
                           "KOR_Connect",
                           "KOR_Listen",
                           "KOR_Accept",
                           "KOR_Getsockname",
                           "KOR_Getpeername",
                           "KOR_Recv",
                           "KOR_Recvfrom",
                           "KOR_Send",
                           "KOR_Sendto",
                           "KOR_Select",
                           "KOR_IoctlSocket",
                           "KOR_Setsockopt",
                           "KOR_Getsockopt",
                           "KOR_Inet_Pton",
                           "KOR_CopySocket",
                           "KOR_GetErrorNo",
                           "KOR_TaskDelay",
                           "KOR_GetTick",
                           "KOR_GetCpuTick",
                           "kor_printf",
                           "ORVANE_DOZUDOVUR_GetVersion",
                           "DOZUDOVUR_MSG_OVER_TIME"};
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so the names are
    // checked in the copy already loaded and no other is brought in.
    void *lib = dlopen(DZ_TEST_LIBRARY_SONAME, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char *n : names) EXPECT_NE(dlsym(lib, n), nullptr) << n;
    // Gives back the reference that dlopen took, even though nothing new was loaded.
    dlclose(lib);
}

}  // namespace
