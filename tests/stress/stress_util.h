// Shared pieces of the stress tests: the load scale of this build, a host
// of N PIDs on M FIDs whose message functions forward to one hook, a quiet
// standard output (every send prints three trace lines), a thread-safe
// collector of problems seen on worker threads, and the figures line each
// test prints to standard error ("stress: <name>: key=value ...").
#ifndef DZ_TESTS_STRESS_UTIL_H
#define DZ_TESTS_STRESS_UTIL_H

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fixture.h"
#include "common/flavour.h"
#include "common/host.h"
#include "talvo_adapt.h"

namespace dzt {

// ThreadSanitizer makes every synchronising operation many times dearer, and
// an emulated CPU everything: such builds run shorter loads.
// Shortened loads for ThreadSanitizer and emulated targets.
constexpr bool kLight = kTsan || kSlowTarget;

// Picks the load for this build.
template <typename T> constexpr T Load(T normal, T tsan, T slow)
{
    return kSlowTarget ? slow : (kTsan ? tsan : normal);
}

inline const char *Flavour()
{
    if (kSlowTarget) return "slow-target";
    if (kTsan) return "tsan";
    if (kAsan) return "asan";
    return "normal";
}

using Clock = std::chrono::steady_clock;
inline double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One greppable line on standard error; the build flavour is appended.
void Figures(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// fd 1 goes to /dev/null while this lives (the trace lines of the sends and
// time-outs would otherwise dominate the run). GoogleTest also prints to
// fd 1, so a test keeps its assertions out of the quiet stretch or calls
// Restore() first; problems seen meanwhile go to a Problems collector.
class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();
    void Restore();
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int saved_ = -1;
};

// Problems seen on any thread: counted, the first few kept with their text.
class Problems {
public:
    void Add(const std::string &what);
    uint64_t Count() const { return count_.load(); }
    std::string Summary() const;

private:
    static constexpr size_t kKept = 20;
    std::atomic<uint64_t> count_{0};
    mutable std::mutex mu_;
    std::vector<std::string> kept_;
};

// The host. PID p runs on FID p % fidNum; FID 0's init function registers
// every PID in phase 0 (their init functions return 0), then calls the
// fidInit hook, if any, for every FID and phase. The message functions of
// all PIDs call the msg hook with their PID. Hooks are set before start-up
// and cleared after shut-down, never while loops run.
constexpr uint32_t kMaxPids = 16;
constexpr uint32_t kMaxFids = 8;
extern std::function<void(uint32_t pid, MsgBlock *msg)> g_msgHook;
extern std::function<uint32_t(uint32_t fid, uint32_t phase)> g_fidInitHook;

uint32_t StartHost(uint32_t pidNum, uint32_t fidNum);
inline uint32_t FidOf(uint32_t pid, uint32_t fidNum) { return pid % fidNum; }

// A block for receiver with a body of bodyLen bytes (at least 8), whose first
// two words are a and b.
MsgBlock *NewMsg(uint32_t sender, uint32_t receiver, uint32_t a, uint32_t b, uint32_t bodyLen = 8);
inline uint32_t Word(const MsgBlock *m, unsigned i) { return static_cast<const uint32_t *>(m->pBody)[i]; }
inline bool IsTimeOut(const MsgBlock *m) { return m->ulSenderReserved == 0xFFFFFFFEU; }

using dzt::TablesNull;

// Polls pred every millisecond for up to limit; returns pred().
bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit);

// A small fast generator, one per thread.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    uint32_t Next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 11);
    }
    uint32_t Below(uint32_t n) { return Next() % n; }
};

// The host fixture with the hooks above cleared at the end.
class StressTest : public HostTest {
protected:
    void ClearHooks() override;
};

}  // namespace dzt

#endif
