/*
 * Starts a configurable host and routes its callbacks to the test's hooks, with helpers for
 * messages, output and waiting. StartHost stores the PID count and then starts the host, whose FID
 * init callback reads that count to register the PIDs. Message callbacks then reach g_msgHook
 * through ForwardMsg, so the hooks must be in place before StartHost.
 */
#include "stress_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>

namespace dzt {

std::function<void(uint32_t pid, MsgBlock *msg)> g_msgHook;
std::function<uint32_t(uint32_t fid, uint32_t phase)> g_fidInitHook;

namespace {

uint32_t g_pidNum = 0;

uint32_t PidInitFn(uint32_t) { return 0; }

uint32_t ForwardMsg(uint32_t pid, MsgBlock *msg)
{
    if (g_msgHook) g_msgHook(pid, msg);
    return 0;
}
using PidMsgs = dzt::IndexedFns<uint32_t, MsgBlock *, ForwardMsg, kMaxPids>;

uint32_t ForwardFidInit(uint32_t fid, uint32_t phase)
{
    if (fid == 0 && phase == 0) {
        for (uint32_t p = 0; p < g_pidNum; ++p) {
            if (KOR_RegisterPIDInfo(p, PidInitFn, PidMsgs::At(p)) != 0) return 1;
        }
    }
    return g_fidInitHook ? g_fidInitHook(fid, phase) : 0;
}
using FidInits = dzt::IndexedFns<uint32_t, uint32_t, ForwardFidInit, kMaxFids>;

}  // namespace

uint32_t StartHost(uint32_t pidNum, uint32_t fidNum)
{
    // The forwarder tables have kMaxPids and kMaxFids entries, so larger counts would index past
    // them.
    if (pidNum > kMaxPids || fidNum > kMaxFids || pidNum == 0 || fidNum == 0) return 0xFFFFFFFFU;
    g_pidNum = pidNum;
    dzt::Host host(dzt::RoundRobin(pidNum, fidNum), fidNum);
    for (uint32_t f = 0; f < fidNum; ++f) host.Init(f, FidInits::At(f));
    return host.Start();
}

MsgBlock *NewMsg(uint32_t sender, uint32_t receiver, uint32_t a, uint32_t b, uint32_t bodyLen)
{
    // Two 32-bit words are written below, so a smaller request, say 4, is raised to 8.
    if (bodyLen < 8) bodyLen = 8;
    MsgBlock *m = KOR_AllocMsg(sender, bodyLen);
    if (m == nullptr) return nullptr;
    m->ulSenderReserved = 0;
    m->ulSenderPid = sender;
    m->ulReceiverReserved = 0;
    m->ulReceiverPid = receiver;
    auto *w = static_cast<uint32_t *>(m->pBody);
    w[0] = a;
    w[1] = b;
    return m;
}

void Figures(const char *name, const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "stress: %s: %s build=%s\n", name, line, Flavour());
    std::fflush(stderr);
}

QuietStdout::QuietStdout()
{
    // Text still buffered must reach the real output before fd 1 is redirected.
    std::fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) (void)dup2(null, 1);
    if (null >= 0) (void)close(null);
}

QuietStdout::~QuietStdout() { Restore(); }

void QuietStdout::Restore()
{
    // A negative saved_ makes a second call do nothing, so the destructor may follow an explicit
    // Restore().
    if (saved_ < 0) return;
    std::fflush(stdout);
    (void)dup2(saved_, 1);
    (void)close(saved_);
    saved_ = -1;
}

void Problems::Add(const std::string &what)
{
    // fetch_add returns the count before this problem: the 20th caller gets 19 and keeps its text,
    // the 21st gets 20 and is only counted.
    if (count_.fetch_add(1) < kKept) {
        std::lock_guard<std::mutex> g(mu_);
        kept_.push_back(what);
    }
}

std::string Problems::Summary() const
{
    std::lock_guard<std::mutex> g(mu_);
    std::string s = std::to_string(count_.load()) + " problem(s)";
    for (const std::string &k : kept_) s += "\n  " + k;
    return s;
}

bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!pred()) {
        // One last check past the deadline catches a condition that came true during the final
        // sleep.
        if (Clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void StressTest::ClearHooks()
{
    g_msgHook = nullptr;
    g_fidInitHook = nullptr;
}

}  // namespace dzt
