// An adapter that fails a call whose result the library cannot act on (an
// unlock, a post, a destroy): a checked build aborts there, naming the call,
// its result and the source line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "common/case_name.h"
#include "fault/neb_fault.h"
#include "talvo_adapt.h"

namespace {

// A queue made and written once with every adapter call real, then the next
// call of one adapter operation fails.
struct Case {
    const char *name;
    const char *op;
    void (*run)(uint32_t ulQueue);
};

// Named in the test's output by its row (gtest would dump its bytes).
void PrintTo(const Case &stCase, std::ostream *pOs) { *pOs << stCase.name; }

void Write(uint32_t ulQueue)
{
    const uint32_t ulMsg = 7;
    (void)KOR_QueueWrite(ulQueue, &ulMsg, sizeof ulMsg, 0);
}
void Delete(uint32_t ulQueue) { (void)KOR_QueueDelete(ulQueue); }

const Case kCases[] = {
    {"UnlockAfterWrite", "RAXO_MutexUnLock", Write},  // the queue's mutex, released after the write
    {"PostOfWrittenMessage", "RAXO_SemPost", Write},  // the message token for a reader
    {"SemDestroyOfDeletedQueue", "RAXO_SemDestroy", Delete},
    {"MutexDestroyOfDeletedQueue", "RAXO_MutexDestroy", Delete},
};

class BugCheck : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
#if !defined(DOZUDOVUR_NO_EXEC)
        // The library may have threads: the child starts the program afresh.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
        neb_fault_reset();
    }
    void TearDown() override { neb_fault_reset(); }
};

// The queue and the failure, then the operation, in the child of a death test.
[[maybe_unused]] void FailAndRun(const Case &c)
{
    uint32_t ulQueue = 0;
    if (KOR_QueueCreate("bugcheck", 4, &ulQueue, 0, 16) != 0) {
        std::fprintf(stderr, "queue not created\n");
        return;
    }
    Write(ulQueue);
    neb_fault_fail_nth(c.op, 1, -1);
    c.run(ulQueue);
}

TEST_P(BugCheck, FailedCallAbortsNamingItWhereChecked)
{
    const Case &c = GetParam();
#if defined(DZ_TEST_BUGCHECK)
    // "queue not created" in the child would not match: the death test fails.
    const std::string stExpected =
        std::string("bug check: ") + c.op + "\\(.*\\) returned -1 .*at [a-z_]+\\.(cpp|h):[0-9]+";
    EXPECT_DEATH(FailAndRun(c), stExpected);
#else
    // Not run here: a failed unlock would leave the lock held for the cases after it.
    GTEST_SKIP() << "the bug checks are compiled out of this build (DOZUDOVUR_BUGCHECK=OFF): a failed " << c.op
                 << " is not caught";
#endif
}

INSTANTIATE_TEST_SUITE_P(Adapter, BugCheck, ::testing::ValuesIn(kCases), dzt::CaseName());

}  // namespace
