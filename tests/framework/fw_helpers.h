// Helpers shared by the framework and self-task tests: distinct init and
// message functions per FID and PID (plain function pointers, as the
// library takes them) that forward to hooks a test sets, a host
// configuration builder, stdout capture, and the leak baseline.
#ifndef DZ_TESTS_FW_HELPERS_H
#define DZ_TESTS_FW_HELPERS_H

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fixture.h"
#include "common/host.h"
#include "talvo_adapt.h"

namespace dzt {

constexpr int kMaxIds = 16;

// Hooks: set before start-up, cleared after shut-down.
inline std::function<uint32_t(uint32_t fid, uint32_t phase)> g_fidInit;
inline std::function<uint32_t(uint32_t pid, uint32_t phase)> g_pidInit;
inline std::function<void(uint32_t pid, MsgBlock *msg)> g_msg;

inline uint32_t ForwardFidInit(uint32_t fid, uint32_t phase) { return g_fidInit ? g_fidInit(fid, phase) : 0; }
inline uint32_t ForwardPidInit(uint32_t pid, uint32_t phase) { return g_pidInit ? g_pidInit(pid, phase) : 0; }
inline uint32_t ForwardMsg(uint32_t pid, MsgBlock *msg)
{
    if (g_msg) g_msg(pid, msg);
    return 0;
}

inline InitFunc FidInit(uint32_t n) { return dzt::IndexedFns<uint32_t, uint32_t, ForwardFidInit, kMaxIds>::At(n); }
inline InitFunc PidInit(uint32_t n) { return dzt::IndexedFns<uint32_t, uint32_t, ForwardPidInit, kMaxIds>::At(n); }
inline MsgProcFunc PidMsg(uint32_t n) { return dzt::IndexedFns<uint32_t, MsgBlock *, ForwardMsg, kMaxIds>::At(n); }

// Registers PIDs first..last with their PidInitFn/PidMsgFn; every result 0.
inline void RegisterPids(uint32_t first, uint32_t last)
{
    for (uint32_t p = first; p <= last; ++p) {
        EXPECT_EQ(KOR_RegisterPIDInfo(p, PidInit(p), PidMsg(p)), 0u) << "PID " << p;
    }
}

// A host configuration: PID p is served by FID pidToFid[p]; every FID f has
// the init function FidInit(f), in pass 0 (Order and NoInit change that).
struct HookedHost : Host {
    HookedHost(const std::vector<uint32_t> &pidToFid, uint32_t fidCount) : Host(pidToFid, fidCount)
    {
        for (uint32_t f = 0; f < fidCount; ++f) Init(f, FidInit(f));
    }
};

// The standard host: FID 0's init function registers every PID in phase 0.
inline void RegisterAllFromFid0(uint32_t pidCount)
{
    g_fidInit = [pidCount](uint32_t fid, uint32_t phase) -> uint32_t {
        if (fid == 0 && phase == 0) RegisterPids(0, pidCount - 1);
        return 0;
    };
}

inline uint32_t RunFlag() { return __atomic_load_n(&g_ulMsgLoopFalse, __ATOMIC_ACQUIRE); }

inline RAXO_PTHREAD_T SelfHandle() { return (RAXO_PTHREAD_T)pthread_self(); }

// Allocates a block for a receiver with a 4-byte body holding seq.
inline MsgBlock *NewMsg(uint32_t sender, uint32_t receiver, uint32_t seq = 0)
{
    MsgBlock *m = KOR_AllocMsg(sender, sizeof(uint32_t));
    if (m == nullptr) return nullptr;
    m->ulSenderPid = sender;
    m->ulReceiverPid = receiver;
    *static_cast<uint32_t *>(m->pBody) = seq;
    return m;
}

inline uint32_t SeqOf(const MsgBlock *m) { return *static_cast<const uint32_t *>(m->pBody); }

// A one-shot gate a message function can wait on.
class Latch {
public:
    void Open()
    {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [this] { return open_; });
    }
    bool IsOpen()
    {
        std::lock_guard<std::mutex> g(m_);
        return open_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Waits until pred() holds or the limit passes; returns pred().
template <typename P> bool WaitFor(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The host fixture with the hooks above cleared at the end.
class FrameworkTest : public HostTest {
protected:
    void ClearHooks() override
    {
        g_fidInit = nullptr;
        g_pidInit = nullptr;
        g_msg = nullptr;
    }
};

}  // namespace dzt

#endif
