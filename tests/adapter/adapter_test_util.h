// Helpers shared by the adapter's tests: a monotonic clock, and a signal
// storm that interrupts a blocked thread over and over (EINTR tests).
#ifndef ADAPTER_TEST_UTIL_H
#define ADAPTER_TEST_UTIL_H

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "common/flavour.h"

namespace dzt {

// ThreadSanitizer delivers signals late and merged, does not follow
// pthread_cancel's unwinding, and reports destroying a locked mutex as an
// error: the tests of those behaviours skip under it.
#define ADAPTER_SKIP_UNDER_TSAN()                                                                                      \
    do {                                                                                                               \
        if (::dzt::kTsan) GTEST_SKIP() << "not meaningful under ThreadSanitizer";                                      \
    } while (0)

// Upper-bound slack for time checks: a wait must not end early (checked
// tightly), but a loaded or emulated machine may end it late.
constexpr uint64_t kLateMs = kSlow ? 3000 : 1500;

inline uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

inline uint64_t ElapsedMs(uint64_t startNs) { return (NowNs() - startNs) / 1000000ULL; }

inline void PauseMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Installs a SIGUSR1 handler WITHOUT SA_RESTART (so a blocked system call
// returns EINTR) and, while alive, can pepper one thread with SIGUSR1.
class SignalStorm {
public:
    SignalStorm()
    {
        Count().store(0);
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = &SignalStorm::Handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART
        sigaction(SIGUSR1, &sa, &old_);
    }
    ~SignalStorm()
    {
        Stop();
        sigaction(SIGUSR1, &old_, nullptr);
    }
    SignalStorm(const SignalStorm &) = delete;
    SignalStorm &operator=(const SignalStorm &) = delete;

    // Sends SIGUSR1 to target every periodMs until Stop().
    void Start(pthread_t target, unsigned periodMs = 5)
    {
        run_.store(true);
        sender_ = std::thread([this, target, periodMs] {
            while (run_.load()) {
                pthread_kill(target, SIGUSR1);
                PauseMs(periodMs);
            }
        });
    }
    void Stop()
    {
        run_.store(false);
        if (sender_.joinable()) sender_.join();
    }
    // Signals handled so far (by any thread).
    static uint32_t Handled() { return Count().load(); }

private:
    static std::atomic<uint32_t> &Count()
    {
        static std::atomic<uint32_t> c{0};
        return c;
    }
    static void Handler(int) { Count().fetch_add(1); }

    struct sigaction old_;
    std::atomic<bool> run_{false};
    std::thread sender_;
};

}  // namespace dzt

#endif
