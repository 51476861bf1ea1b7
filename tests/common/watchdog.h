// A bound on a stretch of a test: ends the test program, naming what did not
// finish, when the Watchdog is still alive after its limit. A deadlock then
// fails in seconds with its name instead of at the CTest time-out.
#ifndef DZ_TESTS_COMMON_WATCHDOG_H
#define DZ_TESTS_COMMON_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/flavour.h"

namespace dzt {

class Watchdog {
public:
    Watchdog(const char *what, std::chrono::milliseconds limit)
        : thread_([this, what, limit] {
              std::unique_lock<std::mutex> lock(mu_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "FATAL: %s did not return within %lld ms\n", what,
                               static_cast<long long>(limit.count()));
                  std::fflush(stderr);
                  std::_Exit(1);
              }
          })
    {}
    // seconds, stretched kScale times on slow targets.
    Watchdog(unsigned seconds, const char *what) : Watchdog(what, std::chrono::seconds(seconds * kScale)) {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;  // last: started once the members above exist
};

}  // namespace dzt

#endif
