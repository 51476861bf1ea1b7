// Self-test of libneb_fault.so: rules, forced values, void operations,
// counting, recording, thread safety, reset, that every operation forwards to
// the real adapter, that the header declares nothing the library misses, and
// that the interposition itself is in place (link order, symbol lookup).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <link.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/flavour.h"
#include "neb_fault.h"
#include "neb_os_adapter.h"

namespace {

// Calls the interposed RAXO operations directly and checks both ends: the value the caller gets,
// and the counts, recordings and live blocks left behind. The Fault fixture clears rules and
// counts around its tests and checks that no block of kTestMemType leaks; Alloc and Free use that
// type so the check sees their blocks, and Recorded copies the recordings out. Rules, counts and
// recordings are shared by all threads, so a test sets its rule just before the calls it should
// hit. The FaultLibrary tests use no fixture: they compare the table of operations with the
// adapter's header and with the objects loaded in the process.
constexpr uint32_t kTestMemType = 7;

// Every test starts from a clean slate and leaves recording off.
class Fault : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Switched off separately because neb_fault_reset() leaves the recording switch as it was.
        neb_fault_record(0);
        neb_fault_reset();
        // A baseline, so that blocks of this type already live when the test starts are not taken
        // for its leaks.
        liveAtStart_ = RAXO_MemLiveCount(kTestMemType, nullptr);
    }
    void TearDown() override
    {
        neb_fault_record(0);
        neb_fault_reset();
        // Compared for equality: a count below the baseline fails as well as one above it. A test
        // that stops early at an ASSERT while holding a block fails here too.
        EXPECT_EQ(RAXO_MemLiveCount(kTestMemType, nullptr), liveAtStart_) << "a test block leaked";
    }
    uint32_t liveAtStart_ = 0;
};

// Asks twice: with a null buffer to learn how many calls are kept, then to fill a vector of that
// size. The two answers agree only when no thread records in between, so call it after the worker
// threads are joined.
std::vector<neb_fault_call_t> Recorded()
{
    std::vector<neb_fault_call_t> out(neb_fault_recorded(nullptr, 0));
    const size_t n = neb_fault_recorded(out.data(), out.size());
    EXPECT_EQ(n, out.size());
    return out;
}

// __LINE__ and __FILE__ are those of this helper, not of the test calling it; a test that checks
// the recorded line passes its own to the operation instead.
void *Alloc(uint32_t size) { return RAXO_MemTypeMallocD(size, kTestMemType, __LINE__, __FILE__); }
void Free(void *p) { RAXO_MemTypeFreeD(p, kTestMemType, __LINE__, __FILE__); }

// Looks at every byte, padding included, so the objects given to it are cleared with memset
// beforehand.
bool AllZero(const void *p, size_t n)
{
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

/* ---------------------------------------------------------------- rules */

TEST_F(Fault, FailsTheSecondAllocationWithNull)
{
    // Of the three allocations below only the second is forced, and the value 0 reaches the caller
    // as a null pointer. A forced call still counts as a call: 3 calls, 1 failure.
    neb_fault_fail_nth("RAXO_MemTypeMallocD", 2, 0);
    void *p1 = Alloc(32);
    void *p2 = Alloc(32);
    void *p3 = Alloc(32);
    EXPECT_NE(p1, nullptr);
    EXPECT_EQ(p2, nullptr);
    EXPECT_NE(p3, nullptr);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeMallocD"), 3u);
    EXPECT_EQ(neb_fault_failures("RAXO_MemTypeMallocD"), 1u);
    // The failed call never reached the adapter: only two blocks are live.
    EXPECT_EQ(RAXO_MemLiveCount(kTestMemType, nullptr), liveAtStart_ + 2);
    Free(p1);
    Free(p3);
}

TEST_F(Fault, NthCountsFromWhenTheRuleIsSet)
{
    // These calls bring the count to 5. A rule that compared its number with the whole count would
    // have missed call 1 already, and 77 would never come back.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(RAXO_MemCmp("a", "a", 1), 0);
    }
    neb_fault_fail_nth("RAXO_MemCmp", 1, 77);
    EXPECT_EQ(RAXO_MemCmp("a", "a", 1), 77);  // the 6th call, the 1st from then
    EXPECT_EQ(RAXO_MemCmp("a", "a", 1), 0);
    EXPECT_EQ(neb_fault_calls("RAXO_MemCmp"), 7u);
}

TEST_F(Fault, NthZeroIsTheNextCall)
{
    // Behaves as 1 does: the first call gets 5 and uses the rule up, so the second is forwarded
    // and gets 0.
    neb_fault_fail_nth("RAXO_MemCmp", 0, 5);
    EXPECT_EQ(RAXO_MemCmp("a", "a", 1), 5);
    EXPECT_EQ(RAXO_MemCmp("a", "a", 1), 0);
}

TEST_F(Fault, SeveralRulesForOneOperation)
{
    // No call comes between the first two rules, so both count from the same point and hit calls 2
    // and 4. The RAXO_MemCmp rule counts only its own operation: the five RAXO_StriCmp calls do
    // not use it up.
    neb_fault_fail_nth("RAXO_StriCmp", 2, 20);
    neb_fault_fail_nth("RAXO_StriCmp", 4, 40);
    neb_fault_fail_nth("RAXO_MemCmp", 1, 10);
    const int32_t expect[] = {0, 20, 0, 40, 0};
    for (int32_t e : expect) {
        EXPECT_EQ(RAXO_StriCmp("Ab", "aB"), e);
    }
    EXPECT_EQ(RAXO_MemCmp("a", "a", 1), 10);
    EXPECT_EQ(neb_fault_failures("RAXO_StriCmp"), 2u);
}

TEST_F(Fault, FirstSetRuleWinsWhenTwoMatch)
{
    // Both rules match call 1. The order of setting decides, not how narrow the rule is, so the
    // caller gets 1 and not 2.
    neb_fault_fail_from("RAXO_StriCmp", 1, 1);
    neb_fault_fail_nth("RAXO_StriCmp", 1, 2);
    EXPECT_EQ(RAXO_StriCmp("a", "a"), 1);
}

TEST_F(Fault, FailFromAndClear)
{
    // Calls 1 and 2 are forwarded and calls 3 to 12 forced, which makes the 10 failures and 12
    // calls checked below. The real clock's value is unknown, so forwarding is shown by the
    // failure count and not by the result.
    neb_fault_fail_from("RAXO_GetSysRunTime", 3, 42);
    RAXO_GetSysRunTime();
    RAXO_GetSysRunTime();
    EXPECT_EQ(neb_fault_failures("RAXO_GetSysRunTime"), 0u);  // the first two forwarded
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(RAXO_GetSysRunTime(), 42u);
    }
    EXPECT_EQ(neb_fault_failures("RAXO_GetSysRunTime"), 10u);
    neb_fault_clear("RAXO_GetSysRunTime");
    const uint32_t before = neb_fault_calls("RAXO_GetSysRunTime");
    EXPECT_EQ(before, 12u);  // clear keeps the count
    // The failed flag of a recorded call tells whether it was forwarded after the clear; the
    // clock's value alone could not.
    neb_fault_record(1);
    RAXO_GetSysRunTime();
    const auto calls = Recorded();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].failed, 0);
    EXPECT_EQ(neb_fault_calls("RAXO_GetSysRunTime"), 13u);
}

TEST_F(Fault, ClearOfOneOperationLeavesTheOthers)
{
    neb_fault_fail_from("RAXO_StriCmp", 1, 3);
    neb_fault_fail_from("RAXO_MemCmp", 1, 4);
    neb_fault_clear("RAXO_StriCmp");
    EXPECT_EQ(RAXO_StriCmp("a", "a"), 0);
    EXPECT_EQ(RAXO_MemCmp("a", "a", 1), 4);
}

/* ------------------------------------------------------- forced values */

TEST_F(Fault, ForcedInitLeavesTheObjectUntouched)
{
    RAXO_MUTEX_T m;
    // Cleared so that a single byte written by the real init would show. After the forwarded init
    // the opposite is expected, which proves that the check can tell the two apart.
    std::memset(&m, 0, sizeof m);
    neb_fault_fail_nth("RAXO_MutexInit", 1, -7);
    EXPECT_EQ(RAXO_MutexInit(&m, nullptr), -7);
    EXPECT_TRUE(AllZero(&m, sizeof m)) << "the real init ran";
    ASSERT_EQ(RAXO_MutexInit(&m, nullptr), 0);  // the next call is forwarded
    EXPECT_FALSE(AllZero(&m, sizeof m));
    EXPECT_EQ(RAXO_MutexDestroy(&m), 0);

    RAXO_SEM_T s;
    std::memset(&s, 0, sizeof s);
    neb_fault_fail_nth("RAXO_SemInit", 1, -1);
    // The failure is forced, so no real semaphore exists and none has to be destroyed.
    EXPECT_EQ(RAXO_SemInit(&s, 0, 1), -1);
    EXPECT_TRUE(AllZero(&s, sizeof s));
}

// The forced value as each result type gives it to the caller.
struct ForcedRow {
    const char *name;
    const char *op;
    // What the rule is given, before it is converted to the operation's result type.
    int64_t value;
    // A plain function pointer, so the lambdas in the table capture nothing. Each widens its
    // result to int64_t: signed results keep their sign, unsigned ones are filled with zeros.
    int64_t (*call)();
    int64_t expect;
};

// Goes through intptr_t, the same conversion the recording test expects for a pointer result.
int64_t AsValue(const void *p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }

// The value and the expectation differ where the result type is narrower: -1 forced on a uint32_t
// result arrives as 0xFFFFFFFF and widens to 4294967295, not back to -1. The address 0x1230 is
// only compared, never read or freed, so it need not point at anything.
const ForcedRow kForcedRows[] = {
    {"int32 negative", "RAXO_Listen", -7, [] { return int64_t{RAXO_Listen(-1, 1)}; }, -7},
    {"int32 minimum", "RAXO_StriCmp", INT32_MIN, [] { return int64_t{RAXO_StriCmp("a", "a")}; }, INT32_MIN},
    {"int32 zero for a 1", "RAXO_InitSocket", 0, [] { return int64_t{RAXO_InitSocket()}; }, 0},
    {"uint32 all ones", "RAXO_GetSysRunTime", 0xFFFFFFFF, [] { return int64_t{RAXO_GetSysRunTime()}; }, 0xFFFFFFFF},
    {"uint32 from -1, modulo 2^32", "RAXO_GetSysRunTime", -1, [] { return int64_t{RAXO_GetSysRunTime()}; }, 0xFFFFFFFF},
    {"pointer null", "RAXO_MemTypeMallocD", 0, [] { return AsValue(Alloc(8)); }, 0},
    {"pointer address", "RAXO_MemTypeMallocD", 0x1230, [] { return AsValue(Alloc(8)); }, 0x1230},
    {"timer null", "RAXO_CreateRelTimerM", 0,
     [] { return AsValue(RAXO_CreateRelTimerM([](void *) {}, RAXO_TIMER_ONESHOT, __LINE__, __FILE__)); }, 0},
};

TEST_F(Fault, ForcedResultAsTheCallerGetsIt)
{
    for (const ForcedRow &row : kForcedRows) {
        SCOPED_TRACE(row.name);
        // Some operations have several rows; without a reset for each row their failures would add
        // up and the check for exactly 1 would fail on the second.
        neb_fault_reset();
        neb_fault_fail_nth(row.op, 1, row.value);
        EXPECT_EQ(row.call(), row.expect);
        EXPECT_EQ(neb_fault_failures(row.op), 1u);
    }
    // No forced pointer was a real block: nothing was allocated.
    EXPECT_EQ(RAXO_MemLiveCount(kTestMemType, nullptr), liveAtStart_);
}

TEST_F(Fault, ForcedErrno)
{
    RAXO_SEM_T s;
    std::memset(&s, 0, sizeof s);
    ASSERT_EQ(RAXO_SemInit(&s, 0, 1), 0);
    neb_fault_fail_nth_errno("RAXO_SemWaitTimeOut", 1, -1, ETIMEDOUT);
    errno = 0;
    EXPECT_EQ(RAXO_SemWaitTimeOut(&s, 0), -1);  // a token is there, yet it "timed out"
    EXPECT_EQ(errno, ETIMEDOUT);
    // Succeeds with a zero time-out only because the forced failure never reached the adapter and
    // so left the single token in place.
    EXPECT_EQ(RAXO_SemWaitTimeOut(&s, 0), 0);  // forwarded: takes the token

    neb_fault_fail_nth("RAXO_SemPost", 1, -1);  // the plain rule leaves errno alone
    // An arbitrary marker: it would change if the rule set errno. The forced post also adds no
    // token to the semaphore.
    errno = 1234;
    EXPECT_EQ(RAXO_SemPost(&s), -1);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(RAXO_SemDestroy(&s), 0);

    // The first call opens a real socket, closed at the end; calls 2 to 4 are forced and open
    // nothing, so there is no other descriptor to close.
    neb_fault_fail_from_errno("RAXO_Socket", 2, -1, EMFILE);
    const int32_t fd = RAXO_Socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3; ++i) {
        // Cleared on every turn, so that each forced call has to set errno itself and cannot pass
        // on the value left by the one before.
        errno = 0;
        EXPECT_EQ(RAXO_Socket(AF_INET, SOCK_DGRAM, 0), -1);
        EXPECT_EQ(errno, EMFILE);
    }
    EXPECT_EQ(RAXO_CloseSocket(fd), 0);
}

TEST_F(Fault, FailedVoidOperationIsSkipped)
{
    void *p = Alloc(16);
    ASSERT_NE(p, nullptr);
    // Guards the other way round: had the skipped call been forwarded after all, the second Free
    // would release the block twice.
    const uint64_t badFrees = RAXO_MemBadFreeCount();
    // A void operation has no result to force, so the value 123 has no effect; the rule only
    // decides that the call is skipped.
    neb_fault_fail_nth("RAXO_MemTypeFreeD", 1, 123);
    Free(p);  // skipped: the block stays live
    EXPECT_EQ(RAXO_MemLiveCount(kTestMemType, nullptr), liveAtStart_ + 1);
    Free(p);  // forwarded
    EXPECT_EQ(RAXO_MemLiveCount(kTestMemType, nullptr), liveAtStart_);
    EXPECT_EQ(RAXO_MemBadFreeCount(), badFrees);
    EXPECT_EQ(neb_fault_calls("RAXO_MemTypeFreeD"), 2u);
    EXPECT_EQ(neb_fault_failures("RAXO_MemTypeFreeD"), 1u);

    void *q = Alloc(16);
    neb_fault_record(1);
    neb_fault_fail_nth("RAXO_FreeRelTimerArg_safe", 1, 0);
    RAXO_FreeRelTimerArg_safe(q);
    EXPECT_EQ(RAXO_MemLiveCount(kTestMemType, nullptr), liveAtStart_ + 1);
    RAXO_FreeRelTimerArg_safe(q);
    EXPECT_EQ(RAXO_MemLiveCount(kTestMemType, nullptr), liveAtStart_);
    const auto calls = Recorded();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].failed, 1);
    EXPECT_EQ(calls[0].result, 0);
    EXPECT_EQ(calls[1].failed, 0);
}

/* ----------------------------------------------------- counting, reset */

TEST_F(Fault, CountsPerOperation)
{
    EXPECT_EQ(neb_fault_calls("RAXO_StriCmp"), 0u);
    RAXO_StriCmp("a", "b");
    RAXO_StriCmp("a", "b");
    RAXO_MemCmp("a", "b", 1);
    EXPECT_EQ(neb_fault_calls("RAXO_StriCmp"), 2u);
    EXPECT_EQ(neb_fault_calls("RAXO_MemCmp"), 1u);
    EXPECT_EQ(neb_fault_calls("RAXO_SemPost"), 0u);
    const char *const ops[] = {"RAXO_StriCmp", "RAXO_MemCmp", "RAXO_SemPost"};
    // Sums only the operations listed: 2 + 1 + 0 = 3. With a count of 0 no name is looked at and
    // the sum is 0.
    EXPECT_EQ(neb_fault_total_calls(ops, 3), 3u);
    EXPECT_EQ(neb_fault_total_calls(ops, 0), 0u);
}

TEST_F(Fault, ResetForgetsRulesCountsAndRecordings)
{
    neb_fault_record(1);
    neb_fault_fail_from("RAXO_MemCmp", 1, 9);
    // Still waiting when the reset comes, with one of its three calls used. The five calls in the
    // loop below would reach it if the reset had left it in place.
    neb_fault_fail_nth("RAXO_StriCmp", 3, 9);
    EXPECT_EQ(RAXO_MemCmp("a", "a", 1), 9);
    RAXO_StriCmp("a", "a");
    ASSERT_EQ(Recorded().size(), 2u);

    neb_fault_reset();
    EXPECT_EQ(neb_fault_calls("RAXO_MemCmp"), 0u);
    EXPECT_EQ(neb_fault_failures("RAXO_MemCmp"), 0u);
    EXPECT_EQ(neb_fault_calls("RAXO_StriCmp"), 0u);
    EXPECT_EQ(neb_fault_recorded(nullptr, 0), 0u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(RAXO_MemCmp("a", "a", 1), 0);
        EXPECT_EQ(RAXO_StriCmp("a", "a"), 0);
    }
    // The recording switch survives a reset.
    EXPECT_EQ(Recorded().size(), 10u);
}

TEST_F(Fault, KnowsItsOperations)
{
    EXPECT_EQ(neb_fault_is_op("RAXO_MemTypeMallocD"), 1);
    // Names are matched whole: leaving out the last letter of a known operation is enough to make
    // it unknown.
    EXPECT_EQ(neb_fault_is_op("RAXO_MemTypeMalloc"), 0);
    EXPECT_EQ(neb_fault_is_op("RAXO_MemLiveCount"), 0);  // the leak report is not interposed
    EXPECT_EQ(neb_fault_is_op(nullptr), 0);
    ASSERT_GT(neb_fault_op_count(), 0u);
    // Collects the names so that a duplicate shows: the set would then be smaller than the number
    // of operations.
    std::set<std::string> names;
    for (size_t i = 0; i < neb_fault_op_count(); ++i) {
        ASSERT_NE(neb_fault_op_name(i), nullptr);
        EXPECT_EQ(neb_fault_is_op(neb_fault_op_name(i)), 1);
        names.insert(neb_fault_op_name(i));
    }
    EXPECT_EQ(names.size(), neb_fault_op_count());
    // The index just past the end gives null, so a caller can also walk the names until the null.
    EXPECT_EQ(neb_fault_op_name(neb_fault_op_count()), nullptr);
}

/* ------------------------------------------------------------ recording */

TEST_F(Fault, RecordsArgumentsInOrder)
{
    // Arrays and not literals, because the recording holds the pointers themselves: each array has
    // an address of its own to compare with.
    char a[4] = "abc";
    char b[4] = "abd";
    RAXO_MemCmp(a, b, 3);  // recording off: not kept
    neb_fault_record(1);
    const int32_t r1 = RAXO_MemCmp(a, b, 3);
    void *p = RAXO_MemTypeMallocD(24, kTestMemType, 4242, "rec.c");
    // Forced, so the made-up descriptor -5 never reaches the adapter and is only seen in the
    // recording.
    neb_fault_fail_nth("RAXO_Listen", 1, -1);
    RAXO_Listen(-5, 16);
    RAXO_GetSysRunTime();
    Free(p);
    // Switching off stops new recordings but keeps those made, so they can still be read below.
    neb_fault_record(0);
    RAXO_MemCmp(a, b, 3);  // off again

    const auto calls = Recorded();
    ASSERT_EQ(calls.size(), 5u);
    const uint64_t self = static_cast<uint64_t>(pthread_self());
    for (const auto &c : calls) {
        EXPECT_EQ(c.thread, self);
    }

    EXPECT_STREQ(calls[0].op, "RAXO_MemCmp");
    EXPECT_EQ(calls[0].argc, 3u);
    EXPECT_EQ(calls[0].args[0], reinterpret_cast<uintptr_t>(a));
    EXPECT_EQ(calls[0].args[1], reinterpret_cast<uintptr_t>(b));
    EXPECT_EQ(calls[0].args[2], 3u);
    // Argument slots past argc read as 0.
    EXPECT_EQ(calls[0].args[3], 0u);
    EXPECT_EQ(calls[0].result, r1);
    EXPECT_LT(calls[0].result, 0);
    EXPECT_EQ(calls[0].failed, 0);

    EXPECT_STREQ(calls[1].op, "RAXO_MemTypeMallocD");
    EXPECT_EQ(calls[1].argc, 4u);
    EXPECT_EQ(calls[1].args[0], 24u);
    EXPECT_EQ(calls[1].args[1], kTestMemType);
    EXPECT_EQ(calls[1].args[2], 4242u);
    // Only the pointer was recorded, not the text. Reading it back works because a string literal
    // lives as long as the program; a pointer to a local buffer could be stale by now.
    EXPECT_STREQ(reinterpret_cast<const char *>(calls[1].args[3]), "rec.c");
    EXPECT_EQ(calls[1].result, static_cast<int64_t>(reinterpret_cast<intptr_t>(p)));

    EXPECT_STREQ(calls[2].op, "RAXO_Listen");
    EXPECT_EQ(calls[2].argc, 2u);
    // The int32_t argument is widened to 64 bits with its sign, so the cast back gives -5 and not
    // 4294967291.
    EXPECT_EQ(static_cast<int64_t>(calls[2].args[0]), -5);  // sign-extended
    EXPECT_EQ(calls[2].args[1], 16u);
    EXPECT_EQ(calls[2].result, -1);
    EXPECT_EQ(calls[2].failed, 1);

    EXPECT_STREQ(calls[3].op, "RAXO_GetSysRunTime");
    EXPECT_EQ(calls[3].argc, 0u);

    EXPECT_STREQ(calls[4].op, "RAXO_MemTypeFreeD");
    EXPECT_EQ(calls[4].args[0], reinterpret_cast<uintptr_t>(p));
    EXPECT_EQ(calls[4].result, 0);
}

TEST_F(Fault, RecordsSixArguments)
{
    neb_fault_record(1);
    // Forced, so descriptor 3, which this test did not open, is never written to.
    neb_fault_fail_nth("RAXO_Sendto", 1, -1);
    const char data[] = "x";
    sockaddr_in to{};
    RAXO_Sendto(3, data, 1, 0x40, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    const auto calls = Recorded();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argc, 6u);
    EXPECT_EQ(calls[0].args[0], 3u);
    EXPECT_EQ(calls[0].args[1], reinterpret_cast<uintptr_t>(data));
    EXPECT_EQ(calls[0].args[2], 1u);
    EXPECT_EQ(calls[0].args[3], 0x40u);
    EXPECT_EQ(calls[0].args[4], reinterpret_cast<uintptr_t>(&to));
    EXPECT_EQ(calls[0].args[5], sizeof to);
}

TEST_F(Fault, CopiesAtMostMax)
{
    neb_fault_record(1);
    for (uint32_t i = 1; i <= 4; ++i) {
        RAXO_SleepMs(0);
    }
    neb_fault_call_t two[2];
    // The result is the number of calls kept, 4, and not the number copied, 2. Callers can
    // therefore tell that their buffer was too small.
    EXPECT_EQ(neb_fault_recorded(two, 2), 4u);
    EXPECT_STREQ(two[0].op, "RAXO_SleepMs");
    EXPECT_EQ(neb_fault_recorded(nullptr, 0), 4u);
}

TEST_F(Fault, BufferKeepsTheOldestAndCountsTheRest)
{
    neb_fault_record(1);
    for (uint32_t i = 0; i < NEB_FAULT_RECORD_CAPACITY + 10; ++i) {
        RAXO_MemCmp("a", "a", i & 1U);
    }
    // The 10 calls beyond the capacity are not kept, but they are counted as dropped, so a test
    // can tell a full buffer from a complete recording.
    EXPECT_EQ(neb_fault_recorded(nullptr, 0), NEB_FAULT_RECORD_CAPACITY);
    EXPECT_EQ(neb_fault_record_dropped(), 10u);
    neb_fault_call_t first;
    neb_fault_recorded(&first, 1);
    EXPECT_EQ(first.args[2], 0u);
    neb_fault_reset();
    EXPECT_EQ(neb_fault_record_dropped(), 0u);
}

/* ------------------------------------------------------- thread safety */

// Runs body(thread index) on n threads at once and joins them.
template <typename F> void OnThreads(int n, F body)
{
    // A start gate: each thread adds itself and spins until all n have arrived, so the bodies
    // overlap as much as possible. It also means that no thread ends before the last has started.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        // t is copied because the loop changes it while the threads start. The rest is captured by
        // reference, which holds because all threads are joined before the function returns.
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < n) {
                std::this_thread::yield();
            }
            body(t);
        });
    }
    for (auto &t : threads) {
        t.join();
    }
}

constexpr uint32_t kPerThread = dzt::kSlowTarget ? 20000 : 100000;

TEST_F(Fault, CountingIsExactUnderEightThreads)
{
    // No rule: the lock-free path.
    OnThreads(8, [](int) {
        for (uint32_t i = 0; i < kPerThread; ++i) {
            RAXO_MemCmp("ab", "ab", 2);
        }
    });
    // 800000 calls in all, or 160000 on a slow target. The comparison is exact, so a single
    // increment lost between two threads fails it.
    EXPECT_EQ(neb_fault_calls("RAXO_MemCmp"), 8 * kPerThread);
    EXPECT_EQ(neb_fault_failures("RAXO_MemCmp"), 0u);
}

TEST_F(Fault, RulesFireExactlyOnceUnderEightThreads)
{
    constexpr uint32_t kEach = kPerThread / 4;
    constexpr uint32_t kTotal = 8 * kEach;
    // One failure in the middle, then every call from near the end on.
    neb_fault_fail_nth("RAXO_MemCmp", kTotal / 2, 99);
    // With 100000 calls per thread kTotal is 200000: the first rule hits call 100000 and this one
    // calls 199991 to 200000, which are 10. That leaves kTotal - 11 calls forwarded. Both rules
    // are set before the threads start, so they count from the same point.
    neb_fault_fail_from("RAXO_MemCmp", kTotal - 9, 55);
    std::atomic<uint32_t> got99{0};
    std::atomic<uint32_t> got55{0};
    std::atomic<uint32_t> forwarded{0};
    std::atomic<uint32_t> other{0};
    OnThreads(8, [&](int) {
        for (uint32_t i = 0; i < kEach; ++i) {
            // Which thread meets a forced call depends on timing, so only the totals over all
            // threads are checked. The default case catches any value that neither the rules nor
            // the real comparison should give.
            switch (RAXO_MemCmp("ab", "ab", 2)) {
                case 0: forwarded.fetch_add(1); break;
                case 99: got99.fetch_add(1); break;
                case 55: got55.fetch_add(1); break;
                default: other.fetch_add(1); break;
            }
        }
    });
    EXPECT_EQ(neb_fault_calls("RAXO_MemCmp"), kTotal);
    EXPECT_EQ(got99.load(), 1u);
    EXPECT_EQ(got55.load(), 10u);
    EXPECT_EQ(forwarded.load(), kTotal - 11);
    EXPECT_EQ(other.load(), 0u);
    EXPECT_EQ(neb_fault_failures("RAXO_MemCmp"), 11u);
}

TEST_F(Fault, RecordingUnderEightThreadsKeepsEachThreadsOrder)
{
    constexpr int kThreads = 8;
    constexpr uint32_t kEach = 2000;
    neb_fault_record(1);
    OnThreads(kThreads, [](int) {
        for (uint32_t i = 0; i < kEach; ++i) {
            RAXO_StriCmp("a", "a");
            RAXO_MemCmp("a", "a", i % 2);
        }
    });
    const auto calls = Recorded();
    // 8 * 2000 * 2 = 32000 calls, which must fit in the recording buffer; raising kEach beyond
    // NEB_FAULT_RECORD_CAPACITY would fail here because of dropped calls.
    ASSERT_EQ(calls.size(), static_cast<size_t>(kThreads) * kEach * 2);
    // Per thread: StriCmp, MemCmp(.., 0), StriCmp, MemCmp(.., 1), ...
    std::vector<std::pair<uint64_t, uint32_t>> next;  // thread, calls seen
    for (const auto &c : calls) {
        size_t k = 0;
        // Finds the thread's entry or stops at the end, where a new one is added. At most a
        // handful of threads appear, so a linear search will do.
        while (k < next.size() && next[k].first != c.thread) {
            ++k;
        }
        if (k == next.size()) {
            next.emplace_back(c.thread, 0);
        }
        const uint32_t seen = next[k].second++;
        if (seen % 2 == 0) {
            ASSERT_STREQ(c.op, "RAXO_StriCmp");
        } else {
            ASSERT_STREQ(c.op, "RAXO_MemCmp");
            // seen counts both operations, so seen / 2 is the loop index i of the thread: seen 1
            // is i = 0 with length 0, seen 3 is i = 1 with length 1, seen 5 is i = 2 with length 0
            // again.
            ASSERT_EQ(c.args[2], (seen / 2) % 2);
        }
    }
    // Thread ids can be reused once a thread has ended; the start gate in OnThreads keeps all
    // eight alive together, so their ids differ.
    EXPECT_EQ(next.size(), static_cast<size_t>(kThreads));
}

TEST_F(Fault, RulesSetWhileOtherThreadsCall)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                // The result is ignored, since whether a rule is in force at this moment depends
                // on timing. The test is about setting, clearing and counting during calls, and
                // checks only the state after the threads have ended.
                RAXO_StriCmp("a", "A");
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        neb_fault_fail_nth("RAXO_StriCmp", 3, 1);
        neb_fault_fail_from("RAXO_StriCmp", 5, 2);
        neb_fault_clear("RAXO_StriCmp");
        neb_fault_calls("RAXO_StriCmp");
    }
    stop.store(true);
    for (auto &t : threads) {
        t.join();
    }
    neb_fault_clear("RAXO_StriCmp");
    EXPECT_EQ(RAXO_StriCmp("a", "A"), 0);
}

/* ------------------------------------------- every operation forwarded */

std::atomic<int> g_timerFired{0};
// Hands its argument back, so the pointer got from the join proves that both the argument and the
// result passed through.
void *ThreadBody(void *arg) { return arg; }

TEST_F(Fault, EveryOperationForwardsToTheAdapter)
{
    // Memory.
    void *p = Alloc(16);
    ASSERT_NE(p, nullptr);
    Free(p);

    // Mutexes and semaphores.
    RAXO_MUTEX_T m;
    std::memset(&m, 0, sizeof m);
    ASSERT_EQ(RAXO_MutexInit(&m, nullptr), 0);
    EXPECT_EQ(RAXO_MutexLock(&m), 0);
    EXPECT_EQ(RAXO_MutexUnLock(&m), 0);
    EXPECT_EQ(RAXO_MutexDestroy(&m), 0);
    EXPECT_TRUE(AllZero(&m, sizeof m));

    RAXO_SEM_T s;
    std::memset(&s, 0, sizeof s);
    ASSERT_EQ(RAXO_SemInit(&s, 0, 1), 0);
    // Takes the only token, so the timed wait on the next line must fail. From there each post
    // adds one token and the following wait takes it, which leaves none when the watched wait is
    // reached.
    EXPECT_EQ(RAXO_SemWait(&s), 0);
    EXPECT_NE(RAXO_SemWaitTimeOut(&s, 1), 0);
    EXPECT_EQ(RAXO_SemPost(&s), 0);
    EXPECT_EQ(RAXO_SemWaitTimeOut(&s, 1), 0);
    EXPECT_EQ(RAXO_SemPost(&s), 0);
    RAXO_TIMEVAL_T deadline{};
    ASSERT_EQ(RAXO_GetTimeOfDay(&deadline, nullptr), 0);
    // RAXO_SemTimedWait takes a point in time and not a duration, so the five seconds are added to
    // the current time.
    deadline.tv_sec += 5;
    EXPECT_EQ(RAXO_SemTimedWait(&s, &deadline), 0);
    void *pWatched = &s;
    uint32_t ulAsleep = 0;
    EXPECT_EQ(RAXO_SemWaitWatched(&s, 1, &pWatched, &ulAsleep), RAXO_SEM_WATCH_SEEN);
    EXPECT_EQ(RAXO_SemDestroy(&s), 0);
    EXPECT_TRUE(AllZero(&s, sizeof s));

    // Threads.
    RAXO_PTHREAD_ATTR_T attr{};
    EXPECT_EQ(RAXO_PthreadAttrInit(&attr), 0);
    EXPECT_EQ(RAXO_PthreadAttrSetSchedpolicy(&attr, RAXO_SCHED_DEFAULT), 0);
    RAXO_SCHED_PARAM_T prio{0};
    EXPECT_EQ(RAXO_PthreadAttrSetSchedparam(&attr, &prio), 0);
    RAXO_PTHREAD_T th = 0;
    int cookie = 0;
    ASSERT_EQ(RAXO_PthreadCreate(&th, &attr, ThreadBody, &cookie), 0);
    EXPECT_NE(th, 0u);
    void *res = nullptr;
    EXPECT_EQ(RAXO_PthreadJoin(th, &res), 0);
    EXPECT_EQ(res, &cookie);
    // Cancelling a real thread is the adapter's own test; here the rule only.
    neb_fault_fail_nth("RAXO_PthreadCancel", 1, 0);
    // The thread has been joined already, so th no longer names one; the forced result keeps this
    // call from reaching the adapter.
    EXPECT_EQ(RAXO_PthreadCancel(th), 0);
    // A cleanup record pushed and popped is never run; a detached thread
    // ends on its own.
    RAXO_CLEANUP_T rec{};
    RAXO_CleanupPush(
        &rec, [](void *) { ADD_FAILURE() << "a popped record ran"; }, nullptr);
    RAXO_CleanupPop(&rec);
    ASSERT_EQ(RAXO_PthreadCreate(&th, nullptr, ThreadBody, &cookie), 0);
    // The detached thread may still run after this test returns. ThreadBody only returns the
    // address of cookie and never reads through it, so the local may be gone by then.
    EXPECT_EQ(RAXO_PthreadDetach(th), 0);

    // Timers.
    RAXO_PTHREAD_T timerThread = 0;
    EXPECT_EQ(RAXO_StartTimerTask(&timerThread, nullptr), 0);
    EXPECT_NE(timerThread, 0u);
    EXPECT_EQ(RAXO_PthreadSetName(timerThread, "neb-timer"), 0);
    RAXO_TIMER_T t = RAXO_CreateRelTimerM([](void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); },
                                          RAXO_TIMER_ONESHOT, __LINE__, __FILE__);
    ASSERT_NE(t, nullptr);
    // Cleared before the timer starts; clearing it afterwards could wipe out a firing that had
    // already happened.
    g_timerFired.store(0);
    EXPECT_EQ(RAXO_StartRelTimer(t, 1, &g_timerFired), 0);
    // Waits in steps of 1 ms for at least 5 seconds, but ends as soon as the timer has fired, so a
    // busy machine slows the test without failing it.
    for (int i = 0; i < 5000 && g_timerFired.load() == 0; ++i) {
        usleep(1000);
    }
    EXPECT_EQ(g_timerFired.load(), 1);
    EXPECT_EQ(RAXO_StopRelTimer_Safe(t, nullptr, nullptr), 0);
    EXPECT_EQ(RAXO_FreeRelTimer(t), 0);
    void *arg = Alloc(8);
    RAXO_FreeRelTimerArg_safe(arg);

    // Time, sleep, comparison.
    RAXO_TIMEVAL_T now{};
    // Filled with ones, so that the zero checked below must have been written by the call.
    RAXO_TIMEZONE_T zone{1, 1};
    EXPECT_EQ(RAXO_GetTimeOfDay(&now, &zone), 0);
    EXPECT_GT(now.tv_sec, 0);
    EXPECT_EQ(zone.tz_minuteswest, 0);
    const uint32_t t0 = RAXO_GetSysRunTime();
    EXPECT_EQ(RAXO_SleepMs(2), 0);
    // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFFF to 1
    // it gives 2.
    EXPECT_GE(static_cast<uint32_t>(RAXO_GetSysRunTime() - t0), 2u);
    const uint64_t ullFine0 = RAXO_GetFineTimeNs();
    EXPECT_GE(RAXO_GetFineTimeNs(), ullFine0);
    EXPECT_EQ(RAXO_StriCmp("AbC", "aBc"), 0);
    EXPECT_LT(RAXO_StriCmp("abc", "abd"), 0);
    EXPECT_GT(RAXO_MemCmp("b", "a", 1), 0);

    // Sockets, on the loopback address only.
    EXPECT_EQ(RAXO_InitSocket(), 1);
    // The port stays 0, so the system picks a free one at each bind and test runs side by side do
    // not collide. RAXO_GetSockName then tells which port it was.
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    ASSERT_EQ(RAXO_Inet_Pton(AF_INET, "127.0.0.1", &lo.sin_addr), 1);

    const int32_t ls = RAXO_Socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    int one = 1;
    EXPECT_EQ(RAXO_SetSockOpt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    int got = 0;
    socklen_t gotLen = sizeof got;
    EXPECT_EQ(RAXO_GetSockOpt(ls, SOL_SOCKET, SO_REUSEADDR, &got, &gotLen), 0);
    EXPECT_NE(got, 0);
    ASSERT_EQ(RAXO_Bind(ls, reinterpret_cast<sockaddr *>(&lo), sizeof lo), 0);
    EXPECT_EQ(RAXO_Listen(ls, 4), 0);
    sockaddr_in bound{};
    socklen_t boundLen = sizeof bound;
    ASSERT_EQ(RAXO_GetSockName(ls, reinterpret_cast<sockaddr *>(&bound), &boundLen), 0);
    EXPECT_NE(bound.sin_port, 0);

    const int32_t cs = RAXO_Socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(cs, 0);
    // One thread can connect before it accepts: the system completes the connection into the
    // listen queue, and RAXO_Accept takes it from there.
    ASSERT_EQ(RAXO_Connect(cs, reinterpret_cast<sockaddr *>(&bound), sizeof bound), 0);
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    const int32_t as = RAXO_Accept(ls, reinterpret_cast<sockaddr *>(&peer), &peerLen);
    ASSERT_GE(as, 0);
    sockaddr_in cpeer{};
    socklen_t cpeerLen = sizeof cpeer;
    EXPECT_EQ(RAXO_GetPeerName(cs, reinterpret_cast<sockaddr *>(&cpeer), &cpeerLen), 0);
    EXPECT_EQ(cpeer.sin_port, bound.sin_port);
    EXPECT_EQ(RAXO_Send(cs, "hi", 2, 0), 2);
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(as, &rd);
    timeval tv{5, 0};
    // Waits for the data before reading, with a limit of 5 seconds. The first argument is the
    // highest descriptor in the set plus one.
    EXPECT_EQ(RAXO_Select(as + 1, &rd, nullptr, nullptr, &tv), 1);
    char buf[8] = {};
    EXPECT_EQ(RAXO_Recv(as, buf, sizeof buf, 0), 2);
    EXPECT_EQ(std::memcmp(buf, "hi", 2), 0);

    const int32_t us = RAXO_Socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(us, 0);
    ASSERT_EQ(RAXO_Bind(us, reinterpret_cast<sockaddr *>(&lo), sizeof lo), 0);
    sockaddr_in ubound{};
    socklen_t uboundLen = sizeof ubound;
    ASSERT_EQ(RAXO_GetSockName(us, reinterpret_cast<sockaddr *>(&ubound), &uboundLen), 0);
    int nb = 1;
    EXPECT_EQ(RAXO_IoctlSocket(us, FIONBIO, &nb), 0);
    // The socket sends to its own bound address, so one descriptor tests both directions and the
    // sender's port must equal its own.
    EXPECT_EQ(RAXO_Sendto(us, "dg", 2, 0, reinterpret_cast<sockaddr *>(&ubound), sizeof ubound), 2);
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    int32_t n = -1;
    for (int i = 0; i < 5000 && n < 0; ++i) {  // non-blocking: the datagram is queued at once on loopback
        n = RAXO_Recvfrom(us, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
            usleep(1000);
        }
    }
    EXPECT_EQ(n, 2);
    EXPECT_EQ(from.sin_port, ubound.sin_port);

    EXPECT_EQ(RAXO_CloseSocket(us), 0);
    EXPECT_EQ(RAXO_CloseSocket(as), 0);
    EXPECT_EQ(RAXO_CloseSocket(cs), 0);
    EXPECT_EQ(RAXO_CloseSocket(ls), 0);

    // Every interposed operation was reached; only the cancel was failed.
    for (size_t i = 0; i < neb_fault_op_count(); ++i) {
        const char *op = neb_fault_op_name(i);
        // An operation added to the fault library fails here by name until this test calls it, so
        // each new one needs a call above.
        EXPECT_GE(neb_fault_calls(op), 1u) << op << " was never called";
        EXPECT_EQ(neb_fault_failures(op), std::strcmp(op, "RAXO_PthreadCancel") == 0 ? 1u : 0u) << op;
    }
}

/* --------------------------------------------- completeness, interposition */

TEST(FaultLibrary, InterposesEveryOperationOfTheAdapterHeader)
{
    std::ifstream in(NEB_ADAPTER_HEADER);
    ASSERT_TRUE(in.good()) << NEB_ADAPTER_HEADER;
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();
    // "RAXO_API <result type> RAXO_Name(" over one or more lines.
    const std::regex decl(R"(RAXO_API\s+[A-Za-z_][A-Za-z0-9_ ]*[\s*]+(RAXO_[A-Za-z0-9_]+)\s*\()");
    // These report on the adapter's memory and must stay out of the fault library; the loop checks
    // that they are not interposed.
    const std::set<std::string> leakReport = {"RAXO_MemLiveCount", "RAXO_MemListLive", "RAXO_MemReportLeaks",
                                              "RAXO_MemBadFreeCount"};
    size_t declared = 0;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), decl); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1].str();
        ++declared;
        if (leakReport.count(name) != 0) {
            EXPECT_EQ(neb_fault_is_op(name.c_str()), 0) << name;
        } else {
            EXPECT_EQ(neb_fault_is_op(name.c_str()), 1) << name << " is declared but not interposed";
        }
    }
    // Covers the other direction: an operation the library has but the header does not declare
    // makes this sum larger than the number of declarations found.
    EXPECT_EQ(declared, neb_fault_op_count() + leakReport.size());
}

struct LoadedObject {
    std::string name;
    bool symbolic;
};

// Called by dl_iterate_phdr once for each loaded object; returning 0 continues the walk. It finds
// the object's dynamic section, at load address plus p_vaddr, and reads its entries up to DT_NULL.
int CollectObject(dl_phdr_info *info, size_t, void *data)
{
    auto *out = static_cast<std::vector<LoadedObject> *>(data);
    bool symbolic = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) {
            continue;
        }
        const auto *dyn = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        for (; dyn->d_tag != DT_NULL; ++dyn) {
            // The same property can be given in two ways, as an entry of its own or as a bit in
            // DT_FLAGS, so both are looked at.
            if (dyn->d_tag == DT_SYMBOLIC || (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_SYMBOLIC) != 0)) {
                symbolic = true;
            }
        }
    }
    out->push_back({info->dlpi_name != nullptr ? info->dlpi_name : "", symbolic});
    return 0;
}

std::string ObjectOf(const void *addr)
{
    Dl_info info{};
    if (dladdr(addr, &info) == 0 || info.dli_fname == nullptr) {
        // Contains none of the library names looked for, so an address that cannot be placed fails
        // the caller's check instead of passing a null pointer on.
        return "?";
    }
    return info.dli_fname;
}

bool Contains(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

TEST(FaultLibrary, ComesBeforeTheAdapterInTheGlobalLookup)
{
    // Load order (the global lookup scope): libneb_fault.so before the adapter.
    std::vector<LoadedObject> objects;
    dl_iterate_phdr(CollectObject, &objects);
    // The size stands for "not found". The loop sets each index only while it still has this
    // value, so the first match in load order is kept.
    size_t faultAt = objects.size();
    size_t adapterAt = objects.size();
    for (size_t i = 0; i < objects.size(); ++i) {
        if (Contains(objects[i].name, "libneb_fault.so") && faultAt == objects.size()) {
            faultAt = i;
        }
        if (Contains(objects[i].name, "libneb_os_adapter.so") && adapterAt == objects.size()) {
            adapterAt = i;
        }
        if (Contains(objects[i].name, "libneb_dozudovur.so")) {
            // An object marked symbolic searches its own definitions before the global order, and
            // interposition relies on that order.
            EXPECT_FALSE(objects[i].symbolic) << "libneb_dozudovur.so binds its symbols locally";
        }
    }
    ASSERT_LT(faultAt, objects.size()) << "libneb_fault.so is not loaded";
    // An ASSERT, since adapterAt is used as an index into objects further down.
    ASSERT_LT(adapterAt, objects.size()) << "libneb_os_adapter.so is not loaded";
    EXPECT_LT(faultAt, adapterAt);

    // The global definition of each operation is the fault library's; the
    // adapter still has its own, which the wrappers forward to.
    void *adapter = dlopen("libneb_os_adapter.so", RTLD_LAZY | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle only for an object already loaded and never loads a second copy.
    // If the short name is not recognised, the path under which the object was found is tried.
    if (adapter == nullptr) {
        adapter = dlopen(objects[adapterAt].name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    }
    ASSERT_NE(adapter, nullptr) << dlerror();
    for (size_t i = 0; i < neb_fault_op_count(); ++i) {
        const char *op = neb_fault_op_name(i);
        void *global = dlsym(RTLD_DEFAULT, op);
        // A lookup through a handle also searches the libraries that object depends on, so the
        // object that really holds the address is checked below.
        void *real = dlsym(adapter, op);
        ASSERT_NE(global, nullptr) << op;
        ASSERT_NE(real, nullptr) << op << " missing from the adapter";
        EXPECT_NE(global, real) << op;
        EXPECT_TRUE(Contains(ObjectOf(global), "libneb_fault.so")) << op << " -> " << ObjectOf(global);
        EXPECT_TRUE(Contains(ObjectOf(real), "libneb_os_adapter.so")) << op << " -> " << ObjectOf(real);
    }
    // Gives back only the reference taken by dlopen above; the adapter was loaded before and stays
    // loaded.
    dlclose(adapter);
    // The test's own calls resolve to the wrapper too.
    EXPECT_TRUE(Contains(ObjectOf(reinterpret_cast<void *>(&RAXO_SemInit)), "libneb_fault.so") ||
                Contains(ObjectOf(reinterpret_cast<void *>(&RAXO_SemInit)), "fault_selftest"));
}

}  // namespace
