// Cost of the message framework: throughput and round trips of KOR_SendMsg
// and the FID loops, beside two hand-made rings doing the same work:
//
//   floor     two POSIX semaphores and a mutex around 100 slots, one
//             consumer thread, malloc/free per message: the least this
//             design (bounded ring, blocking hand-over) can cost;
//   floor+tr  the floor plus the three trace lines every KOR_SendMsg writes,
//             written as the library writes them (one printf call of ready
//             bytes after a few tries for the stdout lock), so the
//             framework's own overhead can be told apart from the console
//             writes it must make;
//   deque     std::mutex + std::condition_variable + std::deque (unbounded),
//             new/delete per message: what a user writes by hand;
//   dz-sink   the library with its trace lines turned off through the
//             ready sink KOR_TraceDiscard (KOR_SetTraceSink), beside the
//             bare floor;
//   moody     moodycamel's BlockingConcurrentQueue (lock-free, spins
//             briefly before it sleeps; unbounded), malloc/free per message,
//             when its headers were found.
//
// Workloads (one run of this binary measures them all):
//   1to1     one producer to one FID, 64-byte bodies;
//   bounce   two FIDs bouncing one message (each hop a new block), round trip;
//   4to1     four producers into one FID;
//   8pairs   eight independent producer/FID pairs (scaling with FIDs).
// Then the bytes one message costs beyond its body, and the CPU time that 64
// idle FIDs use.
//
// Standard output goes to /dev/null (the trace lines); the report goes to
// standard error.
//   bench_framework [--quick] [--reps N] [--idle-seconds S]
//                   [--only WORKLOAD] [--transport NAME] [--no-extras]
//                   [--pairs N] [--threads]
// (--only, --transport and --no-extras narrow a run down for a profiler;
// --pairs runs 8pairs with N pairs instead, 1 to 8, to see where scaling
// stops: the figure is still the total of all pairs; --threads prints, per
// run of a producer workload, how much of the time the loops and the
// producers were on a CPU and how much they waited for one.)
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bench_ring.h"
#include "../bench_sink.h"
#include "talvo_adapt.h"

#if defined(BENCH_HAVE_MOODYCAMEL)
#include <blockingconcurrentqueue.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBody = 64;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// --threads: how much of a producer workload's time its threads were on a
// CPU, from each thread's own CPU clock: a FID loop's from its first
// delivery to its last (it sleeps before the first), a producer's over its
// sends, each against the wall time of the run.
bool g_threadTimes = false;

double ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// A counting completion: each consumer counts its own arrivals on its own
// cache line (one shared counter would make eight consumers contend on it
// and slow the fast transports most), and the last consumer to reach its
// target signals.
constexpr uint32_t kMaxConsumers = 8;

struct Done {
    struct alignas(64) Count {
        std::atomic<uint64_t> n{0};
        uint64_t target = 0;
        double cpuFirst = 0, cpuLast = 0;  // --threads: the consumer's CPU clock at its first and last arrival
        Clock::time_point last{};          // --threads: when its last arrival came
    };
    Count per[kMaxConsumers];
    std::atomic<uint32_t> pending{0};  // consumers short of their target
    uint64_t total = 0;
    sem_t sem;
    Done() { sem_init(&sem, 0, 0); }
    ~Done() { sem_destroy(&sem); }
    void Arm(uint32_t consumer, uint64_t t)
    {
        per[consumer].n.store(0);
        per[consumer].target = t;
        pending.fetch_add(1);
        total += t;
    }
    void Hit(uint32_t consumer)
    {
        Count &c = per[consumer];
        // Relaxed: only the count matters; the semaphore orders the rest.
        const uint64_t n = c.n.fetch_add(1, std::memory_order_relaxed) + 1;
        if (g_threadTimes && n == 1) c.cpuFirst = ThreadCpuNs();
        if (g_threadTimes && n == c.target) {
            c.cpuLast = ThreadCpuNs();
            c.last = Clock::now();
        }
        if (n == c.target && pending.fetch_sub(1) == 1) sem_post(&sem);
    }
    void Wait()
    {
        while (sem_wait(&sem) != 0) {
        }
    }
};

// The trace lines of a send as the library writes them: formatted on the
// stack, then one printf call (the stdout lock is taken once, for a copy),
// after a few tries for the lock with a pause in between.
void Pause()
{
    for (int i = 0; i < 8; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        __asm__ __volatile__("isb" ::: "memory");
#endif
    }
}

void PrintTraceLines(uint64_t sender, uint32_t receiver, uint32_t fid)
{
    char buf[64];
    char *p = buf;
    auto add = [](char *q, const char *label, size_t len, uint64_t v) {
        std::memcpy(q, label, len);
        q += len;
        int shift = (v == 0) ? 0 : ((63 - __builtin_clzll(v)) & ~3);
        for (; shift >= 0; shift -= 4) *q++ = "0123456789abcdef"[(v >> shift) & 0xFU];
        *q++ = '\r';
        *q++ = '\n';
        return q;
    };
    p = add(p, "PID is ", 7, sender);
    p = add(p, "ulpid is ", 9, receiver);
    p = add(p, "ulfid is ", 9, fid);
    *p = '\0';
    for (int i = 0; i < 16; ++i) {
        if (ftrylockfile(stdout) == 0) {
            std::printf("%s", buf);
            funlockfile(stdout);
            return;
        }
        Pause();
    }
    std::printf("%s", buf);
}

// ---------------------------------------------------------------------------
// Transports: each gives N consumers ("FIDs") with a handler, and a send.
// ---------------------------------------------------------------------------

struct Msg {  // the 64-byte body
    uint32_t to;
    uint32_t hops;
    unsigned char payload[kBody - 8];
};
static_assert(sizeof(Msg) == kBody, "a 64-byte body");

using Handler = std::function<void(uint32_t consumer, Msg *m)>;

// Makes n consumer records, each with a thread (its member `thread`)
// running loop(record, its index).
template <typename Q, typename L> void StartConsumers(std::vector<std::unique_ptr<Q>> &qs, uint32_t n, L loop)
{
    qs.clear();
    for (uint32_t i = 0; i < n; ++i) qs.emplace_back(new Q);
    for (uint32_t i = 0; i < n; ++i) {
        Q *q = qs[i].get();
        q->thread = std::thread([loop, q, i] { loop(q, i); });
    }
}

class Transport {
public:
    virtual ~Transport() = default;
    virtual const char *Name() const = 0;
    virtual void Start(uint32_t consumers, Handler h) = 0;
    // Sends a new message with `hops` to consumer `to`, from any thread.
    virtual void Send(uint32_t to, uint32_t hops) = 0;
    virtual void Stop() = 0;
};

// --- the library ------------------------------------------------------------

Handler g_libHandler;

uint32_t LibMsgProc(MsgBlock *m)
{
    g_libHandler(m->ulReceiverPid, static_cast<Msg *>(m->pBody));
    return 0;
}

uint32_t LibPidInit(uint32_t) { return 0; }

uint32_t g_libConsumers = 0;

uint32_t LibFidInit(uint32_t phase)
{
    if (phase == 0) {
        for (uint32_t p = 0; p < g_libConsumers; ++p) (void)KOR_RegisterPIDInfo(p, LibPidInit, LibMsgProc);
    }
    return 0;
}

class LibTransport : public Transport {
public:
    explicit LibTransport(bool sink) : sink_(sink) {}
    const char *Name() const override { return sink_ ? "dz-sink" : "dozudovur"; }
    void Start(uint32_t consumers, Handler h) override
    {
        if (sink_) (void)KOR_SetTraceSink(TraceOffSink(), nullptr);
        g_libHandler = std::move(h);
        g_libConsumers = consumers;
        std::vector<PidToFid> map(consumers);
        std::vector<FidConfig> fids(consumers);
        for (uint32_t i = 0; i < consumers; ++i) {
            map[i] = PidToFid{i, i};  // PID i on FID i
            fids[i] = FidConfig{};
        }
        fids[0].pfnInit = LibFidInit;
        uint32_t r = ORVANE_TalvoConfig(map.data(), consumers, fids.data(), consumers);
        if (r != 0) {
            std::fprintf(stderr, "start-up failed: %u\n", r);
            std::exit(1);
        }
    }
    void Send(uint32_t to, uint32_t hops) override
    {
        MsgBlock *b = KOR_AllocMsg(to, sizeof(Msg));
        b->ulSenderPid = to;
        b->ulReceiverPid = to;
        Msg *m = static_cast<Msg *>(b->pBody);
        m->to = to;
        m->hops = hops;
        (void)KOR_SendMsg(to, b);
    }
    void Stop() override
    {
        FailOnRefusals();
        (void)ORVANE_TalvoAdaptDeInit();
        (void)KOR_SetTraceSink(nullptr, nullptr);
    }

private:
    // A message function's send to its own FID's full ring is refused, not
    // delivered: a workload that ran into one measured less than it claims,
    // so the run fails.
    static void FailOnRefusals()
    {
        for (uint32_t f = 0; f < g_libConsumers; ++f) {
            uint64_t refused = 0;
            if (KOR_GetFidRefused(f, &refused) == 0 && refused != 0) {
                std::fprintf(stderr, "FID %u refused %llu sends to its own full ring: the workload is wrong\n", f,
                             static_cast<unsigned long long>(refused));
                std::exit(1);
            }
        }
    }

    bool sink_;
};

// --- the floor: two semaphores and a mutex per ring --------------------------

class FloorTransport : public Transport {
public:
    explicit FloorTransport(bool trace) : trace_(trace) {}
    const char *Name() const override { return trace_ ? "floor+tr" : "floor"; }
    void Start(uint32_t consumers, Handler h) override
    {
        handler_ = std::move(h);
        running_.store(true);
        StartConsumers(rings_, consumers, [this](Ring *r, uint32_t i) { Loop(r, i); });
    }
    void Send(uint32_t to, uint32_t hops) override
    {
        if (trace_) PrintTraceLines(to, to, to);  // the same bytes in the same call as KOR_SendMsg
        Msg *m = static_cast<Msg *>(std::malloc(sizeof(Msg)));
        m->to = to;
        m->hops = hops;
        rings_[to]->Push(m);
    }
    void Stop() override
    {
        running_.store(false);
        for (auto &r : rings_) sem_post(&r->msg);
        for (auto &r : rings_) r->thread.join();
        rings_.clear();
    }

private:
    using Ring = BareRing<Msg>;
    void Loop(Ring *r, uint32_t i)
    {
        for (;;) {
            r->WaitForOne();
            if (!running_.load(std::memory_order_relaxed)) return;
            Msg *m = r->Take();
            handler_(i, m);
            r->Release(m);
        }
    }
    bool trace_;
    Handler handler_;
    std::atomic<bool> running_{false};
    std::vector<std::unique_ptr<Ring>> rings_;
};

// --- the hand-written queue -------------------------------------------------

class DequeTransport : public Transport {
public:
    const char *Name() const override { return "deque"; }
    void Start(uint32_t consumers, Handler h) override
    {
        handler_ = std::move(h);
        StartConsumers(queues_, consumers, [this](Queue *q, uint32_t i) { Loop(q, i); });
    }
    void Send(uint32_t to, uint32_t hops) override
    {
        Msg *m = new Msg;
        m->to = to;
        m->hops = hops;
        Queue *q = queues_[to].get();
        {
            std::lock_guard<std::mutex> g(q->mu);
            q->items.push_back(m);
        }
        q->cv.notify_one();
    }
    void Stop() override
    {
        for (auto &q : queues_) {
            {
                std::lock_guard<std::mutex> g(q->mu);
                q->stop = true;
            }
            q->cv.notify_one();
        }
        for (auto &q : queues_) q->thread.join();
        queues_.clear();
    }

private:
    struct Queue {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Msg *> items;
        bool stop = false;
        std::thread thread;
        ~Queue()
        {
            for (Msg *m : items) delete m;
        }
    };
    void Loop(Queue *q, uint32_t i)
    {
        for (;;) {
            Msg *m = nullptr;
            {
                std::unique_lock<std::mutex> g(q->mu);
                q->cv.wait(g, [q] { return q->stop || !q->items.empty(); });
                if (q->stop) return;
                m = q->items.front();
                q->items.pop_front();
            }
            handler_(i, m);
            delete m;
        }
    }
    Handler handler_;
    std::vector<std::unique_ptr<Queue>> queues_;
};

#if defined(BENCH_HAVE_MOODYCAMEL)
// --- moodycamel's blocking queue, one per consumer ---------------------------

class MoodyTransport : public Transport {
public:
    const char *Name() const override { return "moody"; }
    void Start(uint32_t consumers, Handler h) override
    {
        handler_ = std::move(h);
        StartConsumers(queues_, consumers, [this](Queue *q, uint32_t i) { Loop(q, i); });
    }
    void Send(uint32_t to, uint32_t hops) override
    {
        Msg *m = static_cast<Msg *>(std::malloc(sizeof(Msg)));
        m->to = to;
        m->hops = hops;
        queues_[to]->q.enqueue(m);
    }
    void Stop() override
    {
        for (auto &q : queues_) q->q.enqueue(nullptr);  // the end
        for (auto &q : queues_) q->thread.join();
        queues_.clear();
    }

private:
    struct Queue {
        moodycamel::BlockingConcurrentQueue<Msg *> q;
        std::thread thread;
    };
    void Loop(Queue *q, uint32_t i)
    {
        for (;;) {
            Msg *m = nullptr;
            q->q.wait_dequeue(m);
            if (m == nullptr) return;
            handler_(i, m);
            std::free(m);
        }
    }
    Handler handler_;
    std::vector<std::unique_ptr<Queue>> queues_;
};
#endif

// ---------------------------------------------------------------------------
// Workloads: each returns its figure (messages per second, or microseconds
// per round trip) and the CPU time the whole process spent per message (or
// per round trip), all threads together: wall-clock figures depend on how
// the threads are scheduled (and on whatever else the machine runs), the
// CPU time is what the work costs.
// ---------------------------------------------------------------------------

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Context switches of the whole process so far, voluntary (a sleep) and
// not (a thread that lost its CPU) together.
double ContextSwitches(bool voluntaryOnly = false)
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_nvcsw + (voluntaryOnly ? 0 : u.ru_nivcsw));
}

struct Result {
    double figure;
    double cpuNs;
    double cswPerMsg = 0;  // per message (per round trip in bounce)
};


struct Sizes {
    uint64_t oneToOne = 1000000;
    uint64_t bounce = 100000;  // round trips
    uint64_t fourToOne = 1000000;
    uint64_t perPair = 250000;
};

Result RunProducers(Transport &t, uint32_t producers, uint32_t consumers, uint64_t perProducer)
{
    Done done;
    for (uint32_t c = 0; c < consumers; ++c) {
        uint32_t feeding = 0;  // producers sending to consumer c
        for (uint32_t p = 0; p < producers; ++p) feeding += (p % consumers == c) ? 1U : 0U;
        done.Arm(c, feeding * perProducer);
    }
    t.Start(consumers, [&](uint32_t c, Msg *) { done.Hit(c); });
    std::atomic<uint32_t> ready{0};
    std::atomic<bool> go{false};
    std::atomic<uint64_t> producerNs{0};  // --threads: CPU time of the producers' sends
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            const uint32_t to = p % consumers;
            const double cpu0 = g_threadTimes ? ThreadCpuNs() : 0;
            for (uint64_t i = 0; i < perProducer; ++i) t.Send(to, 0);
            if (g_threadTimes) producerNs.fetch_add(static_cast<uint64_t>(ThreadCpuNs() - cpu0));
        });
    }
    while (ready.load() != producers) std::this_thread::yield();
    double c0 = CpuSeconds();
    double s0 = ContextSwitches();
    double v0 = ContextSwitches(true);
    auto t0 = Clock::now();
    go = true;
    done.Wait();
    auto t1 = Clock::now();
    double c1 = CpuSeconds();
    double s1 = ContextSwitches();
    double v1 = ContextSwitches(true);
    for (auto &th : threads) th.join();
    t.Stop();
    if (g_threadTimes) {
        // Each loop's CPU share over its own time to its last block, and when
        // that came (the run's figure is set by the last).
        std::fprintf(stderr, "threads: %.0f sleeps, %.0f CPUs lost; producers on a CPU %.0f%% of the run; loops:",
                     v1 - v0, (s1 - s0) - (v1 - v0),
                     100 * static_cast<double>(producerNs.load()) / producers / (Seconds(t0, t1) * 1e9));
        for (uint32_t c = 0; c < consumers; ++c) {
            const double ownNs = Seconds(t0, done.per[c].last) * 1e9;
            std::fprintf(stderr, " %.0f%% to %.0f ms", 100 * (done.per[c].cpuLast - done.per[c].cpuFirst) / ownNs,
                         ownNs / 1e6);
        }
        std::fprintf(stderr, "\n");
    }
    const double n = static_cast<double>(done.total);
    return {n / Seconds(t0, t1), (c1 - c0) * 1e9 / n, (s1 - s0) / n};
}

Result RunBounce(Transport &t, uint64_t roundTrips)
{
    Done done;
    done.Arm(0, 1);
    const uint32_t hops = static_cast<uint32_t>(2 * roundTrips);
    t.Start(2, [&](uint32_t self, Msg *m) {
        if (m->hops + 1 >= hops) {
            done.Hit(0);
            return;
        }
        t.Send(1 - self, m->hops + 1);
    });
    double c0 = CpuSeconds();
    double s0 = ContextSwitches();
    auto t0 = Clock::now();
    t.Send(0, 0);
    done.Wait();
    auto t1 = Clock::now();
    double c1 = CpuSeconds();
    double s1 = ContextSwitches();
    t.Stop();
    const double n = static_cast<double>(roundTrips);
    return {Seconds(t0, t1) * 1e6 / n, (c1 - c0) * 1e9 / n, (s1 - s0) / n};
}

// ---------------------------------------------------------------------------
// Memory and idle cost
// ---------------------------------------------------------------------------

long ResidentBytes()
{
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// Resident and malloc'd bytes per live block, for n blocks of a fresh
// process (a child, so that no freed memory of earlier work is reused).
struct PerBlock {
    double resident;
    double heap;
};

template <typename A, typename F> PerBlock BytesPerBlock(uint32_t n, A alloc, F release)
{
    int fds[2];
    if (pipe(fds) != 0) return {0, 0};
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::vector<void *> blocks(n);
        long before = ResidentBytes();
        size_t heap0 = mallinfo2().uordblks;
        for (uint32_t i = 0; i < n; ++i) {
            blocks[i] = alloc();
            std::memset(blocks[i], 1, kBody);  // touch the body as a sender does
        }
        PerBlock r{static_cast<double>(ResidentBytes() - before) / n,
                   static_cast<double>(mallinfo2().uordblks - heap0) / n};
        for (void *b : blocks) release(b);
        if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    PerBlock r{0, 0};
    if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = {0, 0};
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return r;
}

uint32_t IdleFidInit(uint32_t) { return 0; }

// ---------------------------------------------------------------------------

FILE *g_out = stderr;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Single-thread costs that make up a send, in nanoseconds per operation.
template <typename F> double NsPerOp(uint32_t n, F op)
{
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < n; ++i) op(i);
    return Seconds(t0, Clock::now()) * 1e9 / n;
}

}  // namespace

int main(int argc, char **argv)
{
    Sizes sz;
    int reps = 5;
    int idleSeconds = 10;
    const char *onlyWorkload = nullptr;   // --only: one workload, for profiling
    const char *onlyTransport = nullptr;  // --transport: one transport, for profiling
    bool extras = true;                   // memory, single-thread parts, idle FIDs
    uint32_t pairs = kMaxConsumers;       // --pairs: how many pairs 8pairs runs
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            sz = Sizes{100000, 10000, 100000, 25000};
            reps = 1;
            idleSeconds = 2;
        } else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--idle-seconds") == 0 && i + 1 < argc) {
            idleSeconds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            onlyWorkload = argv[++i];
        } else if (std::strcmp(argv[i], "--transport") == 0 && i + 1 < argc) {
            onlyTransport = argv[++i];
        } else if (std::strcmp(argv[i], "--no-extras") == 0) {
            extras = false;
        } else if (std::strcmp(argv[i], "--threads") == 0) {
            g_threadTimes = true;
        } else if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
            pairs = static_cast<uint32_t>(std::min<int>(kMaxConsumers, std::max(1, std::atoi(argv[++i]))));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--reps N] [--idle-seconds S] [--only WORKLOAD] "
                         "[--transport NAME] [--no-extras] [--pairs N] [--threads]\n",
                         argv[0]);
            return 2;
        }
    }
    // The trace lines go nowhere, as the workloads are meant to be measured.
    std::fflush(stdout);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull < 0 || dup2(devnull, STDOUT_FILENO) < 0) {
        std::perror("/dev/null");
        return 1;
    }
    close(devnull);

    // Bytes per message beyond its body: header plus the allocator's
    // bookkeeping, from the resident size of many live blocks (measured
    // first, while the process has no freed memory to reuse).
    const uint32_t kBlocks = 200000;
    if (extras) {
    PerBlock lib64 = BytesPerBlock(
        kBlocks, [] { return static_cast<void *>(KOR_AllocMsg(0, kBody)->pBody); },
        [](void *body) {
            (void)KOR_FreeMsg(0, reinterpret_cast<MsgBlock *>(static_cast<char *>(body) - sizeof(MsgBlock)));
        });
    PerBlock mal64 = BytesPerBlock(kBlocks, [] { return std::malloc(kBody); }, [](void *b) { std::free(b); });
    std::fprintf(g_out,
                 "memory: %u-byte body, %u live blocks: KOR_AllocMsg %.1f bytes resident per block, %.1f "
                 "from malloc (%.1f beyond the body, of which the header is %zu); plain malloc %.1f resident, "
                 "%.1f from malloc (%.1f beyond)\n",
                 kBody, kBlocks, lib64.resident, lib64.heap, lib64.resident - kBody, sizeof(MsgBlock),
                 mal64.resident, mal64.heap, mal64.resident - kBody);
    }
    LibTransport lib(false), libSink(true);
    FloorTransport floor(false), floorTr(true);
    DequeTransport dq;
#if defined(BENCH_HAVE_MOODYCAMEL)
    MoodyTransport moody;
    Transport *all[] = {&lib, &floor, &floorTr, &dq, &libSink, &moody};
#else
    Transport *all[] = {&lib, &floor, &floorTr, &dq, &libSink};
#endif
    constexpr int kTransports = static_cast<int>(sizeof all / sizeof all[0]);
    enum { kLib, kFloor, kFloorTr, kDeque, kLibSink, kMoody };

    std::fprintf(g_out, "bench_framework: %u cores, median of %d run(s); stdout to /dev/null\n",
                 std::thread::hardware_concurrency(), reps);
    if (extras) {
        // What one send is made of, on one thread, in the steady state: each
        // figure is the best of five rounds, after a first round that leaves
        // the heap grown and its pages touched.
        const uint32_t n = 200000;
        std::vector<void *> keep(n);
        auto best = [](auto op) {
            double b = 1e300;
            for (int r = 0; r < 6; ++r) {
                double v = op();
                if (r > 0) b = std::min(b, v);
            }
            return b;
        };
        double libAlloc = 0, libFree = 0, sysAlloc = 0, sysFree = 0;
        libAlloc = best([&] {
            double a = NsPerOp(n, [&](uint32_t i) { keep[i] = KOR_AllocMsg(0, kBody); });
            double f = NsPerOp(n, [&](uint32_t i) { (void)KOR_FreeMsg(0, static_cast<MsgBlock *>(keep[i])); });
            libFree = (libFree == 0) ? f : std::min(libFree, f);
            return a;
        });
        sysAlloc = best([&] {
            double a = NsPerOp(n, [&](uint32_t i) { keep[i] = std::malloc(sizeof(MsgBlock) + kBody); });
            double f = NsPerOp(n, [&](uint32_t i) { std::free(keep[i]); });
            sysFree = (sysFree == 0) ? f : std::min(sysFree, f);
            return a;
        });
        double trace = best([&] { return NsPerOp(n, [](uint32_t i) { PrintTraceLines(i & 7, i & 7, i & 3); }); });
        double traceFmt = best([&] {
            return NsPerOp(n, [](uint32_t i) {
                std::printf("PID is %lx\r\n", static_cast<unsigned long>(i & 7));
                std::printf("ulpid is %x\r\nulfid is %x\r\n", i & 7, i & 3);
            });
        });
        std::fprintf(g_out,
                     "one thread: KOR_AllocMsg %.0f ns + KOR_FreeMsg %.0f ns (malloc %.0f + free %.0f); "
                     "the trace lines of one send %.0f ns (printf's own conversions, in two calls: %.0f ns)\n",
                     libAlloc, libFree, sysAlloc, sysFree, trace, traceFmt);
    }
    std::fprintf(g_out, "%-8s %-10s %17s %8s %12s %9s %8s %8s   %s\n", "workload", "transport", "figure",
                 "floor", "floor+tr", "cpu ns", "floor", "floor+tr", "(figure min .. max)");
    std::fprintf(g_out, "%-8s %-10s %17s %21s %9s %17s\n", "", "", "", "(figure relative to)", "per msg",
                 "(cpu relative to)");
    struct Row {
        const char *name;
        const char *unit;
        bool higher;
        std::function<Result(Transport &)> run;
    };
    const Row rows[] = {
        {"1to1", "msg/s", true, [&](Transport &t) { return RunProducers(t, 1, 1, sz.oneToOne); }},
        {"bounce", "us/rtt", false, [&](Transport &t) { return RunBounce(t, sz.bounce); }},
        {"4to1", "msg/s", true, [&](Transport &t) { return RunProducers(t, 4, 1, sz.fourToOne / 4); }},
        {"8pairs", "msg/s", true, [&](Transport &t) { return RunProducers(t, pairs, pairs, sz.perPair); }},
    };
    double onePair[6] = {};
    double eightPairs[6] = {};
    double figures[4][6] = {};  // per workload (rows' order) and transport
    for (const Row &row : rows) {
        if (onlyWorkload != nullptr && std::strcmp(onlyWorkload, row.name) != 0) continue;
        // Repetitions interleave the transports, so that a noisy moment of
        // the machine does not fall on one of them only; the median counts.
        std::vector<double> runs[6], cpu[6], csw[6];
        for (int r = 0; r < reps; ++r) {
            for (int k = 0; k < kTransports; ++k) {
                if (onlyTransport != nullptr && std::strcmp(onlyTransport, all[k]->Name()) != 0) {
                    runs[k].push_back(0);
                    cpu[k].push_back(0);
                    csw[k].push_back(0);
                    continue;
                }
                Result res = row.run(*all[k]);
                runs[k].push_back(res.figure);
                cpu[k].push_back(res.cpuNs);
                csw[k].push_back(res.cswPerMsg);
            }
        }
        double fig[6] = {}, cpuNs[6] = {}, cswMsg[6] = {};
        for (int k = 0; k < kTransports; ++k) {
            fig[k] = Median(runs[k]);
            cpuNs[k] = Median(cpu[k]);
            cswMsg[k] = Median(csw[k]);
            figures[&row - rows][k] = fig[k];
        }
        for (int k = 0; k < kTransports; ++k) {
            if (fig[k] == 0) continue;  // not run (--transport)
            // Ratio as throughput relative to the floor (1.0 = as fast).
            double vsFloor = row.higher ? fig[k] / fig[1] : fig[1] / fig[k];
            double vsFloorTr = row.higher ? fig[k] / fig[2] : fig[2] / fig[k];
            auto mm = std::minmax_element(runs[k].begin(), runs[k].end());
            std::fprintf(g_out, "%-8s %-10s %10.3g %-6s %8.2f %12.2f %9.0f %8.2f %8.2f   (%.3g .. %.3g)  csw %.4f\n",
                         row.name, all[k]->Name(), fig[k], row.unit, vsFloor, vsFloorTr, cpuNs[k],
                         cpuNs[1] / cpuNs[k], cpuNs[2] / cpuNs[k], *mm.first, *mm.second, cswMsg[k]);
            if (std::strcmp(row.name, "1to1") == 0) onePair[k] = fig[k];
            if (std::strcmp(row.name, "8pairs") == 0) eightPairs[k] = fig[k];
        }
    }
    if (onlyWorkload == nullptr) {
        std::fprintf(g_out, "scaling 8pairs / 1to1:");
        for (int k = 0; k < kTransports; ++k) {
            if (onePair[k] > 0) std::fprintf(g_out, "  %s %.2fx", all[k]->Name(), eightPairs[k] / onePair[k]);
        }
        std::fprintf(g_out, "\n");
    }

    // The aims, each a ratio of two figures of this run (throughput ratios;
    // for the bounce, round-trip time ratios, so below 1 is faster).
    if (onlyWorkload == nullptr && onlyTransport == nullptr) {
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        const double *b = figures[1];
        std::fprintf(g_out, "aim: bounce round trip <= 0.3x floor: %.2fx\n", ratio(b[kLib], b[kFloor]));
        if (kTransports > kMoody) {
            std::fprintf(g_out, "aim: bounce round trip within 2x of moody's: %.2fx\n", ratio(b[kLib], b[kMoody]));
        }
        const char *names[] = {"1to1", "bounce", "4to1", "8pairs"};
        for (int w : {0, 2, 3}) {
            std::fprintf(g_out, "aim: %s with trace lines >= 1.0x floor+tr: %.2fx\n", names[w],
                         ratio(figures[w][kLib], figures[w][kFloorTr]));
        }
        std::fprintf(g_out, "aim: 1to1 trace off via sink >= 1.2x floor: %.2fx\n",
                     ratio(figures[0][kLibSink], figures[0][kFloor]));
        std::fprintf(g_out, "aim: 8pairs trace off via sink >= 0.9x floor: %.2fx\n",
                     ratio(figures[3][kLibSink], figures[3][kFloor]));
        // A producer faster than its consumer: eight pairs beside the
        // condition-variable queue (at least as fast on all CPUs, half as
        // fast on 2) and beside eight single pairs (scaling).
        cpu_set_t stSet;
        CPU_ZERO(&stSet);
        const int cpus = sched_getaffinity(0, sizeof stSet, &stSet) == 0 ? CPU_COUNT(&stSet) : 0;
        std::fprintf(g_out, "aim: 8pairs trace off via sink >= %s deque on %d CPUs: %.2fx\n",
                     cpus <= 2 ? "0.5x" : "1.0x", cpus, ratio(figures[3][kLibSink], figures[3][kDeque]));
        std::fprintf(g_out, "aim: 8pairs trace off via sink >= 0.85x eight 1to1 (scaling): %.2fx\n",
                     ratio(figures[3][kLibSink], 8.0 * figures[0][kLibSink]));
    }

    // 64 idle FIDs: each loop wakes once a second (its 1000 ms wait).
    if (extras) {
        std::vector<PidToFid> map(64);
        std::vector<FidConfig> fids(64);
        for (uint32_t i = 0; i < 64; ++i) {
            map[i] = PidToFid{i, i};
            fids[i] = FidConfig{};
            fids[i].pfnInit = IdleFidInit;
        }
        if (ORVANE_TalvoConfig(map.data(), 64, fids.data(), 64) != 0) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        double c0 = CpuSeconds();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        double c1 = CpuSeconds();
        double wall = Seconds(t0, Clock::now());
        (void)ORVANE_TalvoAdaptDeInit();
        std::fprintf(g_out, "idle: 64 FIDs for %.1f s used %.4f s CPU = %.4f%% of one core\n", wall, c1 - c0,
                     100.0 * (c1 - c0) / wall);
    }
    return 0;
}
