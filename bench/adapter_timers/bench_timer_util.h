// Helpers shared by the timer benchmarks: finding the timer thread and
// reading the process's resident size from /proc.
#ifndef BENCH_TIMER_UTIL_H
#define BENCH_TIMER_UTIL_H

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace bench_timers {

// Kernel task id of the adapter's timer thread (named "neb-timer"), or "".
inline std::string TimerThreadTid()
{
    std::string found;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return found;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "neb-timer") found = e->d_name;
    }
    closedir(dir);
    return found;
}

// A "Key: <number>" line of a /proc status file, or -1.
inline long long StatusField(const std::string &path, const char *key)
{
    std::ifstream st(path);
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(st, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            long long v = -1;
            if (sscanf(line.c_str() + prefix.size(), "%lld", &v) == 1) return v;
        }
    }
    return -1;
}

// Voluntary + involuntary context switches of one task: each wake-up of a
// sleeping thread adds at least one.
inline long long ContextSwitches(const std::string &tid)
{
    const std::string path = "/proc/self/task/" + tid + "/status";
    const long long v = StatusField(path, "voluntary_ctxt_switches");
    const long long n = StatusField(path, "nonvoluntary_ctxt_switches");
    return v < 0 || n < 0 ? -1 : v + n;
}

// Resident and peak resident size of the process, in bytes.
inline long long RssBytes() { return StatusField("/proc/self/status", "VmRSS") * 1024; }
inline long long PeakRssBytes() { return StatusField("/proc/self/status", "VmHWM") * 1024; }

}  // namespace bench_timers

#endif
