// The Android system-trace back end on Linux, against a stand-in
// libandroid.so that records the ATrace calls it gets (standin/). The test
// links the stand-in, so the library's dlopen("libandroid.so") finds it
// loaded already by its SONAME, as on a device it finds the system's.
#include <atomic>
#include <memory>
#include <regex>

#include "framework/fw_helpers.h"

extern "C" {
// Sets only what ATrace_isEnabled answers. Every ATrace call is noted whether the flag is on or
// off, so a test can also see the checks made while nothing records.
void standin_set_recording(int on);
int standin_take_calls(char *out, int count, int size);
}

namespace {

using namespace dzt;
using std::chrono::milliseconds;

std::vector<std::string> TakeCalls()
{
    constexpr int kMax = 256, kSize = 96;
    std::vector<char> buf(kMax * kSize);
    const int n = standin_take_calls(buf.data(), kMax, kSize);
    std::vector<std::string> calls;
    for (int i = 0; i < n && i < kMax; ++i) calls.emplace_back(&buf[static_cast<size_t>(i) * kSize]);
    return calls;
}

class SystemTrace : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        EXPECT_EQ(KOR_SetTraceSink([](const char *, uint32_t, void *) {}, nullptr), 0u);
        g_msg = [this](uint32_t, MsgBlock *) { delivered_.fetch_add(1); };
        RegisterAllFromFid0(2);
        ASSERT_EQ(host_.Start(), 0u);
        // Runs after the host has started, and the list is then emptied, so that a test's expected
        // list begins with its own first call.
        standin_set_recording(0);
        (void)TakeCalls();
    }
    void TearDown() override
    {
        (void)KOR_SetWatchdog(0, nullptr, nullptr);
        EXPECT_EQ(KOR_SetSystemTrace(0), 0u);
        standin_set_recording(0);
        (void)KOR_SetTraceSink(nullptr, nullptr);
        FrameworkTest::TearDown();
    }
    // Sends one block from PID 1 to PID 0 and waits until it is delivered.
    void DeliverOne()
    {
        // Read before the send: a delivery that came in first would otherwise be part of the
        // starting count, and the wait for one more would never end well.
        const uint32_t before = delivered_.load();
        ASSERT_EQ(KOR_SendMsg(1, NewMsg(1, 0, 0)), 0u);
        ASSERT_TRUE(WaitFor([&] { return delivered_.load() == before + 1; })) << "no delivery";
    }
    // Both PIDs sit on FID 0, so one loop makes all the deliveries and their calls come in a fixed
    // order.
    HookedHost host_{{0, 0}, 1};
    std::atomic<uint32_t> delivered_{0};
};

TEST_F(SystemTrace, NotRecordingCostsOneCheckPerDelivery)
{
    ASSERT_EQ(KOR_SetSystemTrace(1), 0u);
    for (int i = 0; i < 5; ++i) DeliverOne();
    EXPECT_EQ(TakeCalls(), std::vector<std::string>(5, "isEnabled"));
}

TEST_F(SystemTrace, RecordingWritesASectionAndTheDepthCounterPerDelivery)
{
    ASSERT_EQ(KOR_SetSystemTrace(1), 0u);
    standin_set_recording(1);
    DeliverOne();
    RelTimer *timer = nullptr;
    const uint32_t before = delivered_.load();
    ASSERT_EQ(KOR_StartRelTimer(&timer, 0, 1, 7, 8, 0), 0u);
    EXPECT_TRUE(WaitFor([&] { return delivered_.load() == before + 1; })) << "no time-out delivered";
    EXPECT_EQ(KOR_StopRelTimer(&timer), 0u);
    // Each delivery makes four calls, and the list is compared whole, so an extra or reordered
    // call fails the test. The time-out to PID 0 differs from the block only in its section's
    // name.
    const std::vector<std::string> want = {
        "isEnabled", "begin pid 0 from 1 depth 1",   "counter dz-fid-0 depth 1", "end",
        "isEnabled", "begin pid 0 time-out depth 1", "counter dz-fid-0 depth 1", "end",
    };
    EXPECT_EQ(TakeCalls(), want);
}

TEST_F(SystemTrace, OffMakesNoCallAndOnAgainFindsTheFunctionsKept)
{
    ASSERT_EQ(KOR_SetSystemTrace(1), 0u);
    ASSERT_EQ(KOR_SetSystemTrace(0), 0u);
    // Recording is on while the switch is off, so an empty list shows that not even isEnabled was
    // asked. The one delivery after switching on again must give the usual four calls.
    standin_set_recording(1);
    DeliverOne();
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
    ASSERT_EQ(KOR_SetSystemTrace(1), 0u);
    DeliverOne();
    EXPECT_EQ(TakeCalls().size(), 4u);
}

TEST_F(SystemTrace, AWatchdogReportIsAnEmptySectionOnTheWatchdogThread)
{
    // Shared with the message function, which may still be returning when
    // the test body leaves.
    struct Shared {
        std::atomic<uint32_t> reports{0};
        Latch entered;
        Latch release;
    };
    const auto shared = std::make_shared<Shared>();
    g_msg = [shared](uint32_t, MsgBlock *m) {
        // Only the block with sequence number 1 is held. The wait is bounded, so a failed
        // assertion in the test body cannot block the loop for good.
        if (SeqOf(m) != 1) return;
        shared->entered.Open();
        EXPECT_TRUE(shared->release.Wait(milliseconds(20000))) << "the test body never let the delivery end";
    };
    ASSERT_EQ(KOR_SetSystemTrace(1), 0u);
    standin_set_recording(1);
    ASSERT_EQ(KOR_SetWatchdog(
                  30,
                  [](uint32_t, uint32_t, uint32_t, uint32_t, void *a) {
                      static_cast<std::atomic<uint32_t> *>(a)->fetch_add(1);
                  },
                  &shared->reports),
              0u);
    ASSERT_EQ(KOR_SendMsg(1, NewMsg(1, 0, 1)), 0u);
    ASSERT_TRUE(shared->entered.Wait());
    EXPECT_TRUE(WaitFor([&] { return shared->reports.load() != 0; })) << "no watchdog report";
    ASSERT_EQ(KOR_SetWatchdog(0, nullptr, nullptr), 0u);
    // Until this point the only loop sits in the message function and can make no calls, so
    // nothing from a delivery comes between the report's begin and its end.
    shared->release.Open();
    const std::vector<std::string> calls = TakeCalls();
    const std::regex report("begin watchdog busy fid 0 pid 0 [0-9]+ ms");
    // The list's size stands for "not found". The assertion on at + 1 then fails, as it also does
    // when the report is the last call, which keeps calls[at + 1] within the list.
    size_t at = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
        if (std::regex_match(calls[i], report)) at = i;
    }
    ASSERT_LT(at + 1, calls.size()) << "no report section among the calls";
    EXPECT_EQ(calls[at + 1], "end") << "the report's section is empty";
}

}  // namespace
