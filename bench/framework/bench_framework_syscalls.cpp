// System calls a sender makes when the FID's loop thread is awake and its
// ring has room: none are expected (the semaphore wait finds a token, the
// write mutex is free, the post finds no waiter), beyond the console write
// that the stdout buffer makes when it fills.
//
// Then the adapter's semaphores alone: a token bounced between two threads
// through two semaphores, each side waiting for it with RAXO_SemWait. The
// waits spin briefly before they sleep, so a token that comes in time is
// taken without a system call, and its post finds no sleeper to wake: the
// system calls of both threads over the round trips are counted (a few are
// expected where a thread lost its CPU and the other side had to sleep).
//
// The program runs itself under strace (when strace is installed) and counts
// the calls the sending thread makes between two marker calls (getppid)
// around 90 sends, while the loop thread is busy in a message function that
// spins without system calls.
//   bench_framework_syscalls            run under strace and report
//   bench_framework_syscalls --child    the traced workload itself
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "talvo_adapt.h"

namespace {

constexpr int kSends = 90;  // 90 x 3 short lines stay inside one stdout buffer
std::atomic<int> g_entered{0};
std::atomic<int> g_release{0};

uint32_t SpinningProc(MsgBlock *)
{
    if (g_entered.exchange(1) == 0) {
        while (g_release.load() == 0) {
        }
    }
    return 0;
}

uint32_t NoInit(uint32_t) { return 0; }

uint32_t FidInit(uint32_t phase)
{
    if (phase == 0) (void)KOR_RegisterPIDInfo(0, NoInit, SpinningProc);
    return 0;
}

void SendOne()
{
    MsgBlock *b = KOR_AllocMsg(0, 64);
    b->ulSenderPid = 0;
    b->ulReceiverPid = 0;
    (void)KOR_SendMsg(0, b);
}

constexpr int kRoundTrips = 2000;

// The bounce, with its markers; both semaphores have learnt to spin first.
void Bounce()
{
    RAXO_SEM_T ping{}, pong{};
    if (RAXO_SemInit(&ping, 0, 0) != 0 || RAXO_SemInit(&pong, 0, 0) != 0) std::exit(1);
    std::thread echo([&] {
        for (int i = 0; i < 2 * kRoundTrips; ++i) {
            (void)RAXO_SemWait(&ping);
            (void)RAXO_SemPost(&pong);
        }
    });
    for (int i = 0; i < kRoundTrips; ++i) {  // warm-up
        (void)RAXO_SemPost(&ping);
        (void)RAXO_SemWait(&pong);
    }
    (void)syscall(SYS_getppid);
    for (int i = 0; i < kRoundTrips; ++i) {
        (void)RAXO_SemPost(&ping);
        (void)RAXO_SemWait(&pong);
    }
    (void)syscall(SYS_getppid);
    echo.join();
    (void)RAXO_SemDestroy(&ping);
    (void)RAXO_SemDestroy(&pong);
}

int Child()
{
    PidToFid map[1] = {{0, 0}};
    FidConfig fids[1] = {};
    fids[0].pfnInit = FidInit;
    if (ORVANE_TalvoConfig(map, 1, fids, 1) != 0) return 1;
    SendOne();  // the loop takes it and spins in the message function
    while (g_entered.load() == 0) {
    }
    (void)syscall(SYS_getppid);
    for (int i = 0; i < kSends; ++i) SendOne();
    (void)syscall(SYS_getppid);
    g_release = 1;
    (void)ORVANE_TalvoAdaptDeInit();
    Bounce();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return Child();
    if (std::system("command -v strace >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "bench_framework_syscalls: strace not installed, skipped\n");
        return 0;
    }
    char tmpl[] = "/tmp/bench_framework_syscalls.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return 1;
    close(fd);
    std::string cmd = std::string("strace -f -o ") + tmpl + " " + argv[0] + " --child >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream in(tmpl);
    std::string line, sender;
    int markers = 0;
    std::map<std::string, int> calls, bounceCalls;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string tid, rest;
        ls >> tid >> rest;
        if (sender.empty()) sender = tid;  // the first line is the main thread's
        std::string name = rest.substr(0, rest.find('('));
        if (tid == sender && name == "getppid") {
            ++markers;
            continue;
        }
        if (markers == 1 && tid == sender) ++calls[name];
        // Both threads of the bounce ("<... resumed>" lines finish a call
        // counted already).
        if (markers == 3 && rest.rfind("<...", 0) != 0) ++bounceCalls[name];
    }
    std::remove(tmpl);
    if (rc != 0 || markers != 4) {
        std::fprintf(stderr, "bench_framework_syscalls: the traced run failed (rc %d, %d markers)\n", rc, markers);
        return 1;
    }
    // "N system call(s)", then each call's name and count.
    auto summary = [](const std::map<std::string, int> &m) {
        int total = 0;
        std::string list;
        for (const auto &c : m) {
            total += c.second;
            list += " " + c.first + " x" + std::to_string(c.second);
        }
        return std::to_string(total) + " system call(s)" + (total ? ":" : "") + list;
    };
    std::fprintf(stderr, "syscalls: %d sends with the loop awake and room in the ring made %s\n", kSends,
                 summary(calls).c_str());
    std::fprintf(stderr,
                 "syscalls: %d round trips of a token between two threads (RAXO_SemPost, RAXO_SemWait) made %s, "
                 "both threads together\n",
                 kRoundTrips, summary(bounceCalls).c_str());
    return 0;
}
