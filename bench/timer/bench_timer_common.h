// Helpers shared by the relative-timer benchmarks: the clock, percentiles,
// the resident size from /proc, and a framework of one FID serving one PID
// whose message function hands every time-out to a sink.
//
// KOR_SendMsg writes three console trace lines per time-out to standard
// output: run these benchmarks with standard output sent to /dev/null (the
// STDOUT_TO_DEVNULL file beside them tells scripts/bench to). Results go to
// standard error.
#ifndef BENCH_TIMER_COMMON_H
#define BENCH_TIMER_COMMON_H

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "talvo_adapt.h"

namespace bt {

inline uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// The q-quantile (0..1) of v, nearest rank; v is sorted in place.
inline double Quantile(std::vector<double> &v, double q)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t idx = static_cast<size_t>(q * static_cast<double>(v.size()));
    if (idx >= v.size()) idx = v.size() - 1;
    return v[idx];
}

inline double Mean(const std::vector<double> &v)
{
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

// A "Key: <number> kB" line of /proc/self/status, in bytes, or -1.
inline long long StatusBytes(const char *key)
{
    std::ifstream st("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(st, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            long long kb = -1;
            if (sscanf(line.c_str() + prefix.size(), "%lld", &kb) == 1) return kb * 1024;
        }
    }
    return -1;
}

// Receives each time-out on the FID thread, with its arrival time.
using Sink = void (*)(const TimeOutMsg *msg, uint64_t arrivalNs);

namespace detail {
inline Sink &TheSink()
{
    static Sink sink = nullptr;
    return sink;
}
inline uint32_t MsgProc(MsgBlock *msg)
{
    const uint64_t now = NowNs();
    Sink s = __atomic_load_n(&TheSink(), __ATOMIC_ACQUIRE);
    if (s != nullptr) s(reinterpret_cast<const TimeOutMsg *>(msg), now);
    return 0;
}
inline uint32_t PidInit(uint32_t) { return 0; }
inline uint32_t FidInit(uint32_t phase)
{
    return phase == 0 ? KOR_RegisterPIDInfo(0, PidInit, MsgProc) : 0;
}
}  // namespace detail

inline void SetSink(Sink s) { __atomic_store_n(&detail::TheSink(), s, __ATOMIC_RELEASE); }

// One FID, one PID (0). 0 when configured.
inline uint32_t StartFramework()
{
    static const PidToFid map[1] = {{0, 0}};
    FidConfig fid[1] = {};
    fid[0].pfnInit = detail::FidInit;
    return ORVANE_TalvoConfig(map, 1, fid, 1);
}

inline void StopFramework() { (void)ORVANE_TalvoAdaptDeInit(); }

inline void PrintRule() { std::fprintf(stderr, "%s\n", std::string(78, '-').c_str()); }

}  // namespace bt

#endif
