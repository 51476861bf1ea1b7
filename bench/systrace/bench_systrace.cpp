// Cost of the delivery trace, in CPU time of the whole process per message
// (getrusage), medians of interleaved rounds, for two workloads:
//   one-FID  one FID whose message function sends the next block to itself;
//   1to1     one producer thread to one FID.
// Modes, each round in turn (the order rotates from round to round):
//   out   the library built without the trace (systrace_round_out, a child
//         process linked to that build);
//   off*  this build with every trace off, in a child process likewise
//         (systrace_round), so that out and off* are measured alike;
//   off   this build, every trace off, in this process;
//   file  the trace file on (written to /dev/null; buffers big enough that
//         nothing is dropped);
//   sys   the system trace on with no capture recording: one ATrace_isEnabled
//         call per delivery, into a stand-in libandroid.so.
// Aims: off* within 5 % of out; file at most 150 ns above off. sys is
// reported. Each line says whether its aims were met; the exit code does not.
//
//   bench_systrace [--rounds N] [--messages N]
//   systrace_round[_out] --round WORKLOAD MESSAGES   (prints ns per message)
// Standard output is the library's trace lines (sent to /dev/null by
// scripts/bench); the report goes to standard error.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "talvo_adapt.h"

#if !defined(ROUND_ONLY)
extern "C" void standin_set_recording(int on);
#endif

namespace {

constexpr uint32_t kBody = 64;

std::atomic<uint32_t> g_left{0};
std::atomic<bool> g_selfSend{false};
std::mutex g_doneLock;
std::condition_variable g_doneCv;
bool g_done = false;

MsgBlock *NewBlock()
{
    MsgBlock *m = KOR_AllocMsg(0, kBody);
    m->ulSenderPid = 0;
    m->ulReceiverPid = 0;
    return m;
}

uint32_t OnMessage(MsgBlock *)
{
    const uint32_t left = g_left.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (left == 0) {
        std::lock_guard<std::mutex> g(g_doneLock);
        g_done = true;
        g_doneCv.notify_all();
    } else if (g_selfSend.load(std::memory_order_relaxed)) {
        (void)KOR_SendMsg(0, NewBlock());
    }
    return 0;
}

uint32_t PidInit(uint32_t) { return 0; }
uint32_t FidInit(uint32_t phase)
{
    if (phase == 0) (void)KOR_RegisterPIDInfo(0, PidInit, OnMessage);
    return 0;
}

double CpuNs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e9 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e3;
}

// One measurement: CPU ns per message of workload w ("one-FID" or "1to1").
double Measure(const std::string &w, uint32_t messages)
{
    const PidToFid map[] = {{0, 0}};
    FidConfig fids[1] = {};
    fids[0].pfnInit = FidInit;
    if (ORVANE_TalvoConfig(map, 1, fids, 1) != 0) {
        std::fprintf(stderr, "bench_systrace: start-up failed\n");
        std::exit(1);
    }
    (void)KOR_SetTraceSink([](const char *, uint32_t, void *) {}, nullptr);
    g_left = messages;
    g_done = false;
    g_selfSend = w == "one-FID";
    const double t0 = CpuNs();
    if (g_selfSend) {
        (void)KOR_SendMsg(0, NewBlock());
    } else {
        for (uint32_t i = 0; i < messages; ++i) (void)KOR_SendMsg(0, NewBlock());
    }
    {
        std::unique_lock<std::mutex> g(g_doneLock);
        g_doneCv.wait(g, [] { return g_done; });
    }
    const double t1 = CpuNs();
    (void)ORVANE_TalvoAdaptDeInit();
    return (t1 - t0) / messages;
}

#if !defined(ROUND_ONLY)

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

double RunChild(const char *binary, const std::string &w, uint32_t messages)
{
    const std::string cmd = std::string(binary) + " --round " + w + " " + std::to_string(messages) + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    double ns = 0;
    if (p == nullptr || std::fscanf(p, "%lf", &ns) != 1) {
        std::fprintf(stderr, "bench_systrace: %s gave no figure\n", cmd.c_str());
        std::exit(1);
    }
    pclose(p);
    return ns;
}

double RunMode(const std::string &mode, const std::string &w, uint32_t messages)
{
    if (mode == "out") return RunChild(ROUND_OUT_BINARY, w, messages);
    if (mode == "off*") return RunChild(ROUND_BINARY, w, messages);
    if (mode == "file") {
        (void)KOR_SetTraceFileBuffer(messages + 64);
        if (KOR_StartTraceFile("/dev/null") != 0) std::exit(1);
    }
    if (mode == "sys") {
        standin_set_recording(0);
        if (KOR_SetSystemTrace(1) != 0) {
            std::fprintf(stderr, "bench_systrace: no stand-in ATrace\n");
            std::exit(1);
        }
    }
    const double ns = Measure(w, messages);
    if (mode == "file") (void)KOR_StopTraceFile();
    if (mode == "sys") (void)KOR_SetSystemTrace(0);
    return ns;
}

#endif

}  // namespace

int main(int argc, char **argv)
{
    uint32_t rounds = 9, messages = 200000;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--round") && i + 2 < argc) {
            std::printf("%.3f\n", Measure(argv[i + 1], static_cast<uint32_t>(std::atoi(argv[i + 2]))));
            return 0;
        }
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = static_cast<uint32_t>(std::atoi(argv[++i]));
        if (!std::strcmp(argv[i], "--messages") && i + 1 < argc) messages = static_cast<uint32_t>(std::atoi(argv[++i]));
    }
#if defined(ROUND_ONLY)
    (void)rounds;
    (void)messages;
    std::fprintf(stderr, "systrace_round: give --round WORKLOAD MESSAGES\n");
    return 2;
#else
    RAXO_PTHREAD_T timer = 0;
    (void)RAXO_StartTimerTask(&timer, nullptr);
    const std::vector<std::string> workloads = {"one-FID", "1to1"};
    const std::vector<std::string> modes = {"out", "off*", "off", "file", "sys"};
    // results[w][m]: one figure per round.
    std::vector<std::vector<std::vector<double>>> results(workloads.size(),
                                                          std::vector<std::vector<double>>(modes.size()));
    for (uint32_t r = 0; r < rounds; ++r) {
        for (size_t w = 0; w < workloads.size(); ++w) {
            for (size_t k = 0; k < modes.size(); ++k) {
                const size_t m = (k + r) % modes.size();
                results[w][m].push_back(RunMode(modes[m], workloads[w], messages));
            }
        }
    }
    std::fprintf(stderr, "delivery trace: CPU ns per message, medians of %u interleaved rounds of %u messages\n",
                 rounds, messages);
    std::fprintf(stderr, "%-8s %8s %8s %8s %8s %8s   %-22s %-22s %s\n", "workload", "out", "off*", "off", "file",
                 "sys", "off* vs out (aim <=5%)", "file - off (aim <=150)", "sys - off (reported)");
    for (size_t w = 0; w < workloads.size(); ++w) {
        const double out = Median(results[w][0]), offChild = Median(results[w][1]), off = Median(results[w][2]),
                     file = Median(results[w][3]), sys = Median(results[w][4]);
        const double pct = (offChild - out) / out * 100.0;
        const bool offOk = pct <= 5.0, fileOk = file - off <= 150.0;
        std::fprintf(stderr, "%-8s %8.1f %8.1f %8.1f %8.1f %8.1f   %+6.1f %% %-14s %+7.1f ns %-11s %+7.1f ns\n",
                     workloads[w].c_str(), out, offChild, off, file, sys, pct, offOk ? "met" : "MISSED", file - off,
                     fileOk ? "met" : "MISSED", sys - off);
    }
    return 0;
#endif
}
