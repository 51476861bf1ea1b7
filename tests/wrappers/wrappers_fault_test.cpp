// The wrappers against forced adapter results, with the adapter calls they
// make recorded: exact operation, argument order and values, and what each
// wrapper makes of the adapter's result.
// neb_fault is linked first, so its RAXO_ operations are the ones the
// library reaches.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fault/neb_fault.h"
#include "talvo_adapt.h"

namespace {

// Drives the KOR_ socket, text, memory and delay wrappers while the fault library both forces and
// records the RAXO_ calls beneath them. The usual path is to arm a result for one operation, call
// the wrapper, compare what it returns, then read the recorded call back and check its name and
// arguments. The fault library's state is shared by the whole process, so the fixture clears it
// before and after each test, and tests that need one isolated call reset it again in their loops.
// Null-pointer cases check the opposite: that the adapter operation is not reached.
class WrappersFault : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes before recording is turned on, so the log starts with nothing from an
        // earlier test.
        neb_fault_reset();
        neb_fault_record(1);
    }
    void TearDown() override
    {
        // This also runs after a failed ASSERT has left the test body early, so an armed result
        // that was never used up cannot reach the next test.
        neb_fault_record(0);
        neb_fault_reset();
    }

    static std::vector<neb_fault_call_t> Recorded()
    {
        // Room for 256 calls, far more than a test here makes between resets.
        std::vector<neb_fault_call_t> calls(256);
        const size_t n = neb_fault_recorded(calls.data(), calls.size());
        // The returned count is capped at the buffer size: resizing to a larger n would append
        // empty entries that look like recorded calls.
        calls.resize(std::min(n, calls.size()));
        return calls;
    }
};

// Pointers are recorded as 64-bit integers, so an expected pointer is widened the same way before
// it is compared.
uint64_t P(const void *p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
uint64_t S(int64_t v) { return static_cast<uint64_t>(v); }  // sign-extended, as recorded

/* ---------------- the three forwards that report 0 as the socket -------- */

struct SockForward {
    const char *op;
    // Only the socket varies; the level, option or request and the buffers are fixed inside each
    // lambda.
    std::function<int32_t(int32_t sock)> call;
};

// Builds the table shared by the zero and non-zero tests, so both rules are checked on the same
// three operations.
std::vector<SockForward> SockForwards()
{
    // Static because the lambdas outlive this function and use the addresses of both variables; as
    // locals they would dangle once the table is returned.
    static int value = 1;
    static socklen_t valueLen = sizeof value;
    return {
        {"RAXO_SetSockOpt",
         [](int32_t s) { return KOR_Setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value); }},
        {"RAXO_GetSockOpt", [](int32_t s) { return KOR_Getsockopt(s, SOL_SOCKET, SO_TYPE, &value, &valueLen); }},
        {"RAXO_IoctlSocket", [](int32_t s) { return KOR_IoctlSocket(s, FIONREAD, &value); }},
    };
}

TEST_F(WrappersFault, ZeroFromTheAdapterBecomesTheSocket)
{
    for (const SockForward &f : SockForwards()) {
        SCOPED_TRACE(f.op);
        // The 1 means the next call after arming, not the first since the reset: the same
        // operation is armed three times in this loop body without a reset between.
        neb_fault_fail_nth(f.op, 1, 0);
        EXPECT_EQ(f.call(5), 5);
        EXPECT_EQ(neb_fault_calls(f.op), 1u);
        neb_fault_fail_nth(f.op, 1, 0);
        EXPECT_EQ(f.call(123456), 123456);
        // Descriptor 0: the replacement is 0 again.
        neb_fault_fail_nth(f.op, 1, 0);
        EXPECT_EQ(f.call(0), 0);
    }
}

// Only 0 is replaced by the socket. A positive result such as 7 is kept just like -1, so the
// wrappers must test for zero and not for "no error".
TEST_F(WrappersFault, NonZeroFromTheAdapterIsKept)
{
    for (const SockForward &f : SockForwards()) {
        SCOPED_TRACE(f.op);
        neb_fault_fail_nth(f.op, 1, -1);
        EXPECT_EQ(f.call(5), -1);
        neb_fault_fail_nth(f.op, 1, 7);
        EXPECT_EQ(f.call(5), 7);
        // Here the adapter's own result equals the socket, so a caller could not tell it from a
        // replaced 0.
        neb_fault_fail_nth(f.op, 1, 5);
        EXPECT_EQ(f.call(5), 5);
        neb_fault_fail_nth(f.op, 1, INT32_MIN);
        EXPECT_EQ(f.call(5), INT32_MIN);
    }
}

TEST_F(WrappersFault, ResultChangingForwardsPassTheirArguments)
{
    int value = 1;
    socklen_t valueLen = sizeof value;
    neb_fault_fail_nth("RAXO_SetSockOpt", 1, 0);
    neb_fault_fail_nth("RAXO_GetSockOpt", 1, 0);
    neb_fault_fail_nth("RAXO_IoctlSocket", 1, 0);
    // The numbers differ from one another so that two swapped arguments would show up; with the
    // adapter's result forced to 0, each call must return the socket, 5.
    EXPECT_EQ(KOR_Setsockopt(5, 6, 7, &value, 8), 5);
    EXPECT_EQ(KOR_Getsockopt(5, -6, 7, &value, &valueLen), 5);
    EXPECT_EQ(KOR_IoctlSocket(5, 0x541B, &value), 5);
    // The records come back in the order the calls were made, so index 0 is the set, 1 the get and
    // 2 the ioctl.
    const auto calls = Recorded();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_STREQ(calls[0].op, "RAXO_SetSockOpt");
    EXPECT_EQ(calls[0].argc, 5u);
    EXPECT_EQ(calls[0].args[0], 5u);
    EXPECT_EQ(calls[0].args[1], 6u);
    EXPECT_EQ(calls[0].args[2], 7u);
    EXPECT_EQ(calls[0].args[3], P(&value));
    EXPECT_EQ(calls[0].args[4], 8u);
    EXPECT_STREQ(calls[1].op, "RAXO_GetSockOpt");
    // A negative int is recorded sign-extended: -6 is expected as 0xFFFFFFFFFFFFFFFA, not as
    // 0x00000000FFFFFFFA.
    EXPECT_EQ(calls[1].args[1], S(-6));
    EXPECT_EQ(calls[1].args[3], P(&value));
    EXPECT_EQ(calls[1].args[4], P(&valueLen));
    EXPECT_STREQ(calls[2].op, "RAXO_IoctlSocket");
    EXPECT_EQ(calls[2].argc, 3u);
    EXPECT_EQ(calls[2].args[0], 5u);
    EXPECT_EQ(calls[2].args[1], 0x541Bu);
    EXPECT_EQ(calls[2].args[2], P(&value));
}

/* ---------------- KOR_SocketInit ---------------- */

TEST_F(WrappersFault, SocketInitTurnsTheAdaptersOneIntoZero)
{
    EXPECT_EQ(KOR_SocketInit(), 0u);  // the real adapter's 1
    // Just the exact value 1 counts as success. 0x101 has 1 in its low byte, so a wrapper that
    // looked at that byte alone would wrongly return 0 for it.
    const struct {
        const char *name;
        int64_t adapter;
        uint32_t expected;
    } cases[] = {
        {"success 1", 1, 0}, {"zero", 0, 1}, {"minus one", -1, 1}, {"two", 2, 1}, {"1 in a higher byte too", 0x101, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        neb_fault_fail_nth("RAXO_InitSocket", 1, c.adapter);
        EXPECT_EQ(KOR_SocketInit(), c.expected);
    }
    // Call counts add up across armings: one unforced call above plus the five table rows.
    EXPECT_EQ(neb_fault_calls("RAXO_InitSocket"), 6u);
}

/* ---------------- pure forwards: arguments in order, result unchanged ---- */

struct PureForward {
    const char *op;
    std::function<int32_t()> call;
    // The expected arguments in recorded form, in the adapter's order; their number is also the
    // expected argc.
    std::vector<uint64_t> args;
};

TEST_F(WrappersFault, PureForwardsPassArgumentsAndResultUnchanged)
{
    sockaddr_in addr{};
    sockaddr *sa = reinterpret_cast<sockaddr *>(&addr);
    socklen_t len = sizeof addr;
    char buf[16] = {};
    fd_set rd, wr, er;
    timeval tv{1, 2};
    in_addr dst{};
    const char *text = "127.0.0.1";

    // Signed parameters use S() because they are sign-extended when recorded, while unsigned ones
    // such as 0xFFFFFFFF and 0x80000000 must arrive with their upper 32 bits zero.
    const std::vector<PureForward> table = {
        {"RAXO_Socket", [] { return KOR_Socket(AF_INET, SOCK_DGRAM, -17); }, {AF_INET, SOCK_DGRAM, S(-17)}},
        {"RAXO_CloseSocket", [] { return KOR_CloseSocket(5); }, {5}},
        {"RAXO_Bind", [&] { return KOR_Bind(5, sa, 16); }, {5, P(sa), 16}},
        {"RAXO_Connect", [&] { return KOR_Connect(6, sa, 0xFFFFFFFFu); }, {6, P(sa), 0xFFFFFFFFu}},
        {"RAXO_Listen", [] { return KOR_Listen(7, -1); }, {7, S(-1)}},
        {"RAXO_Accept", [&] { return KOR_Accept(8, sa, &len); }, {8, P(sa), P(&len)}},
        {"RAXO_GetSockName", [&] { return KOR_Getsockname(9, sa, &len); }, {9, P(sa), P(&len)}},
        {"RAXO_GetPeerName", [&] { return KOR_Getpeername(10, sa, &len); }, {10, P(sa), P(&len)}},
        {"RAXO_Recv", [&] { return KOR_Recv(11, buf, 12, MSG_PEEK); }, {11, P(buf), 12, MSG_PEEK}},
        {"RAXO_Recvfrom",
         [&] { return KOR_Recvfrom(13, buf, 14, -3, sa, &len); },
         {13, P(buf), 14, S(-3), P(sa), P(&len)}},
        {"RAXO_Send", [&] { return KOR_Send(15, buf, 0x80000000u, 16); }, {15, P(buf), 0x80000000u, 16}},
        {"RAXO_Sendto", [&] { return KOR_Sendto(17, buf, 18, 19, sa, 20); }, {17, P(buf), 18, 19, P(sa), 20}},
        {"RAXO_Select", [&] { return KOR_Select(21, &rd, &wr, &er, &tv); }, {21, P(&rd), P(&wr), P(&er), P(&tv)}},
        {"RAXO_Inet_Pton", [&] { return KOR_Inet_Pton(AF_INET, text, &dst); }, {AF_INET, P(text), P(&dst)}},
    };

    // Each result the adapter may give comes back unchanged, 0 included.
    const int64_t results[] = {0, -1, 1, 4242, INT32_MAX, INT32_MIN};
    for (const PureForward &f : table) {
        SCOPED_TRACE(f.op);
        for (int64_t r : results) {
            // Empties the log so that exactly one call is found below. Recording stays on across a
            // reset, which is why it is not turned on again here.
            neb_fault_reset();
            neb_fault_fail_nth(f.op, 1, r);
            EXPECT_EQ(f.call(), static_cast<int32_t>(r));
            const auto calls = Recorded();
            ASSERT_EQ(calls.size(), 1u) << "one adapter call, nothing else";
            EXPECT_STREQ(calls[0].op, f.op);
            // An ASSERT, because the loop below indexes the recorded arguments by the expected
            // count.
            ASSERT_EQ(calls[0].argc, f.args.size());
            for (size_t i = 0; i < f.args.size(); ++i) EXPECT_EQ(calls[0].args[i], f.args[i]) << "arg " << i;
            // The flag marks a forced result, whatever its value: it is 1 for a forced 0 or 4242
            // as well as for -1.
            EXPECT_EQ(calls[0].failed, 1);
        }
    }
}

/* ---------------- text and memory through the adapter ---------------- */

TEST_F(WrappersFault, StrICmpIsTheAdaptersComparison)
{
    const char *a = "One", *b = "oNE";
    // 77 and -77 show that the result is passed on as it is and not reduced to -1, 0 or 1.
    for (int64_t r : {0, 1, -1, 77, -77}) {
        neb_fault_reset();
        neb_fault_fail_nth("RAXO_StriCmp", 1, r);
        EXPECT_EQ(KOR_StrICmp(a, b), static_cast<int32_t>(r));
        const auto calls = Recorded();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_STREQ(calls[0].op, "RAXO_StriCmp");
        EXPECT_EQ(calls[0].args[0], P(a));
        EXPECT_EQ(calls[0].args[1], P(b));
    }
    // A null pointer is answered without the adapter.
    neb_fault_reset();
    // The first pointer is tested first, so two nulls give -1 and not 0: they do not compare as
    // equal.
    EXPECT_EQ(KOR_StrICmp(nullptr, b), -1);
    EXPECT_EQ(KOR_StrICmp(a, nullptr), 1);
    EXPECT_EQ(KOR_StrICmp(nullptr, nullptr), -1);
    EXPECT_EQ(neb_fault_calls("RAXO_StriCmp"), 0u);
}

TEST_F(WrappersFault, MemCmpCutsTheCountToItsLow32Bits)
{
    const char a[] = "xy", b[] = "xz";
    const struct {
        const char *name;
        uint64_t count;
        uint64_t passed;
    } cases[] = {{"0", 0, 0},
                 {"1", 1, 1},
                 {"2^32 + 1", (1ULL << 32) + 1, 1},
                 {"2^32", 1ULL << 32, 0},
                 {"2^32 - 1", 0xFFFFFFFFULL, 0xFFFFFFFFULL},
                 {"2^64 - 1", UINT64_MAX, 0xFFFFFFFFULL}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        neb_fault_reset();
        // The forced -9 stands in for a real comparison, which with a count of 0xFFFFFFFF could
        // run far past these 3-byte arrays.
        neb_fault_fail_nth("RAXO_MemCmp", 1, -9);
        EXPECT_EQ(KOR_MemCmp(a, b, c.count), -9);
        const auto calls = Recorded();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_STREQ(calls[0].op, "RAXO_MemCmp");
        EXPECT_EQ(calls[0].args[0], P(a));
        EXPECT_EQ(calls[0].args[1], P(b));
        EXPECT_EQ(calls[0].args[2], c.passed);
    }
    // The real comparison of 2^32 + 1: one byte, equal.
    neb_fault_reset();
    // Cut to 32 bits the count is 1, so only 'x' is compared with 'x'. With the full count the
    // second bytes, 'y' and 'z', would make the result non-zero.
    EXPECT_EQ(KOR_MemCmp(a, b, (1ULL << 32) + 1), 0);
    // Clears the count left by the real comparison, so the final zero covers the two null calls
    // alone.
    neb_fault_reset();
    EXPECT_EQ(KOR_MemCmp(nullptr, b, 1), -1);
    EXPECT_EQ(KOR_MemCmp(a, nullptr, 1), 1);
    EXPECT_EQ(neb_fault_calls("RAXO_MemCmp"), 0u);
}

TEST_F(WrappersFault, MemAllocAndMemFreeUseTheTrackedAllocator)
{
    // The leading 1 and 2, and the 3 given to KOR_MemFree, do not reach the adapter: the recorded
    // memory type is 0 in both calls.
    void *p = KOR_MemAlloc(1, 2, 48);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(KOR_MemFree(3, p), 0u);
    const auto calls = Recorded();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_STREQ(calls[0].op, "RAXO_MemTypeMallocD");
    EXPECT_EQ(calls[0].args[0], 48u);  // size
    EXPECT_EQ(calls[0].args[1], 0u);   // memory type 0
    EXPECT_GT(calls[0].args[2], 0u);   // the library's own line
    // The file name is recorded as a pointer value, so it is turned back into a pointer before its
    // text can be read.
    const char *file = reinterpret_cast<const char *>(static_cast<uintptr_t>(calls[0].args[3]));
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(file, "wrappers.cpp");
    EXPECT_EQ(calls[0].result, static_cast<int64_t>(P(p)));
    EXPECT_STREQ(calls[1].op, "RAXO_MemTypeFreeD");
    EXPECT_EQ(calls[1].args[0], P(p));
    EXPECT_EQ(calls[1].args[1], 0u);
    EXPECT_GT(calls[1].args[2], 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(static_cast<uintptr_t>(calls[1].args[3])), "wrappers.cpp");
}

TEST_F(WrappersFault, MemAllocGivesNullWhenTheAllocatorDoes)
{
    // Taken before the forced failures so that the comparison at the end shows that no block was
    // left allocated.
    const uint32_t live = RAXO_MemLiveCount(0, nullptr);
    for (uint32_t size : {0u, 1u, 4096u}) {
        // A forced 0 is the allocator's null pointer. The wrapper must return it without trying to
        // clear the block, also for a size of 0.
        neb_fault_fail_nth("RAXO_MemTypeMallocD", 1, 0);
        EXPECT_EQ(KOR_MemAlloc(0, 0, size), nullptr);
    }
    EXPECT_EQ(RAXO_MemLiveCount(0, nullptr), live);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeFreeD"), 0u);
}

TEST_F(WrappersFault, MemFreeOfNullCallsNothing)
{
    // Freeing null is reported as an error, 0xFFFFFFFF, whereas freeing a real block gives 0.
    EXPECT_EQ(KOR_MemFree(0, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeFreeD"), 0u);
    EXPECT_TRUE(Recorded().empty());
}

/* ---------------- delay, and the functions that use no adapter call ------- */

TEST_F(WrappersFault, TaskDelayReturnsTheSleepsResult)
{
    for (int64_t r : {0, -1, 77}) {
        neb_fault_reset();
        neb_fault_fail_nth("RAXO_SleepMs", 1, r);
        EXPECT_EQ(KOR_TaskDelay(1234), static_cast<int32_t>(r));
        const auto calls = Recorded();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_STREQ(calls[0].op, "RAXO_SleepMs");
        EXPECT_EQ(calls[0].args[0], 1234u);
    }
    // Drops the forced results, so the next call reaches the real sleep; a delay of 0 is still
    // passed on and not skipped.
    neb_fault_reset();
    EXPECT_EQ(KOR_TaskDelay(0), 0);  // really sleeps 0 ms
    const auto calls = Recorded();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], 0u);
}

TEST_F(WrappersFault, NoAdapterCallsForTheRest)
{
    char buf[64];
    // Starts at -1 so that the check for a non-negative descriptor proves the slot was written.
    int32_t slot = -1;
    uint32_t lo = 0, hi = 0;
    const char *t = "text";
    (void)KOR_StrLen(t);
    (void)KOR_StrNLen(t, 2);
    (void)KOR_StrCmp(t, "x");
    (void)KOR_StrNCmp(t, "x", 9);
    (void)KOR_StrChr(t, 'x');
    (void)KOR_StrStr(t, "x");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(KOR_CopySocket(0, 0, fds[0], &slot), 0u);  // the system's dup, not the adapter
    ASSERT_GE(slot, 0);
    (void)KOR_GetErrorNo();
    (void)KOR_GetTick();
    KOR_GetCpuTick(&lo, &hi);
    EXPECT_EQ(ORVANE_DOZUDOVUR_GetVersion(buf, sizeof buf), 0u);
    const auto calls = Recorded();
    // The streamed message is evaluated only when the check fails, so calls[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(calls.empty()) << calls.size() << " calls, first " << calls[0].op;
    // The copy is a descriptor of its own and has to be closed separately from the pipe's two
    // ends.
    EXPECT_EQ(close(slot), 0);
    EXPECT_EQ(close(fds[0]), 0);
    EXPECT_EQ(close(fds[1]), 0);
}

}  // namespace
