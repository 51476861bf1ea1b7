// The one host fixture of the tests: each test starts with the adapter's
// timer thread running (so its own tracked memory is part of the baseline)
// and a leak baseline taken; at its end the framework is shut down, the
// test's hooks are cleared (ClearHooks), every table start-up allocates is
// gone, and the tracked allocator is back at the baseline with no bad free
// (the adapter's leak report goes to standard error when it is not).
// Subsystem fixtures (FrameworkTest, TimerTest, StressTest) derive from it.
#ifndef DZ_TESTS_COMMON_FIXTURE_H
#define DZ_TESTS_COMMON_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>

#include "common/host.h"
#include "talvo_adapt.h"

namespace dzt {

inline uint32_t LiveBlocks() { return RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr); }

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RAXO_PTHREAD_T h = 0;
        ASSERT_EQ(RAXO_StartTimerTask(&h, nullptr), 0);
        base_ = LiveBlocks();
        badFrees_ = RAXO_MemBadFreeCount();
    }
    void TearDown() override
    {
        (void)ORVANE_TalvoAdaptDeInit();
        ClearHooks();
        EXPECT_TRUE(TablesNull());
        ExpectNoLeak("at the end");
    }
    // The test's own hooks (message and init functions it forwards to).
    virtual void ClearHooks() {}
    // Checks the leak baseline now (TearDown does too).
    void ExpectNoLeak(const char *when)
    {
        const uint32_t live = LiveBlocks();
        EXPECT_EQ(live, base_) << "tracked blocks live " << when;
        if (live != base_) (void)RAXO_MemReportLeaks(2);
        EXPECT_EQ(RAXO_MemBadFreeCount(), badFrees_) << "bad frees " << when;
    }

    uint32_t base_ = 0;
    uint64_t badFrees_ = 0;
};

}  // namespace dzt

#endif
