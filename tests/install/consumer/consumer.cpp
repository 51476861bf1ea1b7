// A C++ host of the installed library, through dozudovur.hpp.
#include <dozudovur/dozudovur.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

using namespace std::chrono_literals;

// Runs the C++ wrapper end to end: main sends the value 7 and starts a timer towards PID 0, PidMsg
// passes what arrives to a queue, and main reads two values back and checks their sum. PidMsg uses
// g_queue without a null check, so main sets it before the framework exists and clears it only
// after the framework is gone. The exit code is 0 on success and 1 on the first failure.
dozudovur::Queue *g_queue = nullptr;

uint32_t PidInit(uint32_t) noexcept { return 0; }
// PID 0's messages: each body goes on to the queue; time-outs count too.
uint32_t PidMsg(MsgBlock *m) noexcept
{
    // A time-out counts as 100 and a sent body as its own value, so 100 + 7 = 107 shows that both
    // came, in either order.
    const uint32_t v = dozudovur::AsTimeOut(m) != nullptr ? 100U : dozudovur::BodyAs<uint32_t>(*m);
    (void)g_queue->WriteValue(v, 1s);
    return 0;
}
uint32_t FidInit(uint32_t phase) noexcept { return phase == 0 ? KOR_RegisterPIDInfo(0, PidInit, PidMsg) : 0; }

int Fail(const char *what, dozudovur::Result r = {})
{
    std::cerr << "consumer_cxx: " << what << ": " << r << '\n';
    return 1;
}

}  // namespace

int main()
{
    char version[128] = {};
    if (ORVANE_DOZUDOVUR_GetVersion(version, sizeof version) != 0) return Fail("ORVANE_DOZUDOVUR_GetVersion");
    const std::string text(version);
    if (text.empty() || KOR_StrLen(text.c_str()) != text.size()) return Fail("KOR_StrLen");
    {
        dozudovur::Queue queue("consumer", 4, sizeof(uint32_t));
        if (!queue.ok()) return Fail("queue", queue.result());
        g_queue = &queue;
        static const PidToFid map[] = {{0, 0}};
        static const FidConfig fids[] = {{{0, 0, 0}, FidInit, 0, 0}};
        try {
            // Declared after the queue and inside the try block, so it is destroyed before the
            // queue it feeds.
            dozudovur::Framework fw(map, fids);
            dozudovur::Result r = dozudovur::SendBody(0, 0, uint32_t{7});
            if (!r.ok()) return Fail("SendBody", r);
            dozudovur::Timer timer;
            r = timer.Start(0, 5ms, 1, 2);
            if (!r.ok()) return Fail("timer", r);
            uint32_t sum = 0;
            for (int i = 0; i < 2; ++i) {
                uint32_t v = 0;
                auto got = queue.Read(&v, sizeof v, 2s);
                if (!got.result.ok()) return Fail("queue read", got.result);
                sum += v;
            }
            if (sum != 107) return Fail("the message and the time-out did not both arrive");
        } catch (const dozudovur::Error &e) {
            std::cerr << "consumer_cxx: " << e.what() << '\n';
            return 1;
        }
        g_queue = nullptr;
    }
    // Counted only after the inner block has closed and its owners have been destroyed.
    const uint32_t live = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    if (live != 0) return Fail("blocks left after the owners went");
    std::printf("consumer_cxx: %s\n", text.c_str());
    return 0;
}
