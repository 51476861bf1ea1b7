// Actor workloads of the Savina suite (Imam and Sarkar, AGERE! 2014), each
// written here from its definition, over three systems:
//
//   dz     the library: an actor is a PID, a worker is a FID, KOR_AllocMsg +
//          KOR_SendMsg, trace lines off through KOR_TraceDiscard;
//   ring   the bare ring the library's design comes down to: per worker
//          thread 100 slots, two POSIX semaphores, a sender mutex and a
//          malloc'd block per message, actors dispatched by number;
//   caf    CAF's event-based actors (Debian libcaf-dev), its default
//          scheduler (all CPUs; two workers when the process has two).
//
// Workloads:
//   pingpong    two actors, one message in flight, kPingPong round trips;
//   threadring  kRingActors actors in a ring pass one token kRingHops hops;
//   counting    a producer actor sends kCount increments to a counter on
//               another worker, then asks for the total (a producer faster
//               than its consumer);
//   fjthr       fork-join throughput: the main thread sends kFjPerActor
//               messages to each of kFjActors actors, round robin, each does
//               a little arithmetic per message;
//   big         kBigActors actors (fewer than the ring's slots, so no
//               worker's ring can fill with its own actors' messages), each
//               pings random others kBigPings times, one ping at a time.
//
// The library and the ring run each workload with several mappings of
// actors to workers (actor i on worker i mod F): F = 1, 2, 4 and the CPU
// count ("best" is the fastest of them, "naive" is one worker per CPU, or
// one per actor for two-actor workloads). Counting keeps the producer and
// the counter on two workers (F >= 2): a send to the sender's own full ring
// is refused. Any refused send ends the run with a failure.
//
// Every figure is the median of the rounds (each round runs every case
// once, interleaved), beside the CPU time of all threads per message and
// the context switches per message. The program runs on all CPUs, then
// again pinned to CPUs 0 and 1 (a child process of itself), unless told
// otherwise:
//   bench_savina [--rounds N] [--quick] [--cpus all|2] [--only WORKLOAD]
//                [--system dz|ring|caf] [--workers F]
// (--system and --workers narrow a run down for a profiler.)
// Standard output is the library's; the report goes to standard error.
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../bench_ring.h"
#include "../bench_sink.h"
#include "talvo_adapt.h"

#if defined(BENCH_HAVE_CAF)
#include <caf/all.hpp>
#endif

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Sizes {
    uint32_t pingPong = 50000;
    uint32_t ringActors = 100, ringHops = 100000;
    uint32_t count = 1000000;
    uint32_t fjActors = 60, fjPerActor = 10000;
    uint32_t bigActors = 64, bigPings = 2000;
};

// The body every system carries: the receiving actor, a kind, two values.
struct Msg {
    uint32_t to;
    uint32_t kind;
    uint64_t a;
    uint64_t b;
};

using Handler = std::function<void(uint32_t actor, const Msg &m)>;

// A one-shot completion the main thread waits on.
struct Done {
    sem_t sem;
    Done() { sem_init(&sem, 0, 0); }
    ~Done() { sem_destroy(&sem); }
    void Signal() { sem_post(&sem); }
    void Wait()
    {
        while (sem_wait(&sem) != 0) {
        }
    }
};

std::atomic<bool> g_failed{false};

void Fail(const char *what, uint32_t code)
{
    std::fprintf(stderr, "bench_savina: %s (0x%x)\n", what, code);
    g_failed.store(true);
}

class System {
public:
    virtual ~System() = default;
    // actors actors on workers workers, actor i on worker i % workers.
    virtual void Start(uint32_t actors, uint32_t workers, Handler h) = 0;
    // From an actor's handler or from a thread outside the system.
    virtual void Send(const Msg &m) = 0;
    virtual void Stop() = 0;
};

// --- the library ------------------------------------------------------------

Handler g_dzHandler;
uint32_t g_dzActors = 0;

uint32_t DzMsgProc(MsgBlock *b)
{
    g_dzHandler(b->ulReceiverPid, *static_cast<const Msg *>(b->pBody));
    return 0;
}
uint32_t DzPidInit(uint32_t) { return 0; }
uint32_t DzFidInit(uint32_t phase)
{
    if (phase == 0) {
        for (uint32_t p = 0; p < g_dzActors; ++p) (void)KOR_RegisterPIDInfo(p, DzPidInit, DzMsgProc);
    }
    return 0;
}
class DzSystem : public System {
public:
    void Start(uint32_t actors, uint32_t workers, Handler h) override
    {
        (void)KOR_SetTraceSink(TraceOffSink(), nullptr);
        g_dzHandler = std::move(h);
        g_dzActors = actors;
        std::vector<PidToFid> map(actors);
        std::vector<FidConfig> fids(workers);
        for (uint32_t i = 0; i < actors; ++i) map[i] = PidToFid{i, i % workers};
        fids[0].pfnInit = DzFidInit;
        const uint32_t r = ORVANE_TalvoConfig(map.data(), actors, fids.data(), workers);
        if (r != 0) {
            Fail("start-up failed", r);
            std::exit(1);
        }
    }
    void Send(const Msg &m) override
    {
        MsgBlock *b = KOR_AllocMsg(m.to, sizeof(Msg));
        b->ulSenderPid = m.to;
        b->ulReceiverPid = m.to;
        std::memcpy(b->pBody, &m, sizeof m);
        const uint32_t r = KOR_SendMsg(m.to, b);
        if (r != 0) Fail("a send was refused", r);
    }
    void Stop() override
    {
        (void)ORVANE_TalvoAdaptDeInit();
        (void)KOR_SetTraceSink(nullptr, nullptr);
    }
};

// --- the bare ring ----------------------------------------------------------

class RingSystem : public System {
public:
    void Start(uint32_t actors, uint32_t workers, Handler h) override
    {
        handler_ = std::move(h);
        workers_ = workers;
        (void)actors;
        running_.store(true);
        for (uint32_t i = 0; i < workers; ++i) rings_.emplace_back(new Ring);
        for (auto &r : rings_) {
            Ring *p = r.get();
            p->thread = std::thread([this, p] { Loop(p); });
        }
    }
    void Send(const Msg &m) override
    {
        Msg *c = static_cast<Msg *>(std::malloc(sizeof(Msg)));
        *c = m;
        rings_[m.to % workers_]->Push(c);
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
    void Loop(Ring *r)
    {
        for (;;) {
            r->WaitForOne();
            if (!running_.load(std::memory_order_relaxed)) return;
            Msg *m = r->Take();
            handler_(m->to, *m);
            r->Release(m);
        }
    }
    Handler handler_;
    uint32_t workers_ = 1;
    std::atomic<bool> running_{false};
    std::vector<std::unique_ptr<Ring>> rings_;
};

#if defined(BENCH_HAVE_CAF)
// --- CAF --------------------------------------------------------------------

// An actor system per case: kept for the whole run, its idle workers would
// poll and take CPU time from the cases of the other systems. CAF 0.17 can
// crash when a system is torn down while its worker threads are still
// starting, so a system lives at least kCafMinLife.
constexpr auto kCafMinLife = std::chrono::milliseconds(100);

class CafSystem : public System {
public:
    explicit CafSystem(uint32_t threads)
    {
        caf::actor_system_config cfg;
        if (threads != 0) cfg.set("scheduler.max-threads", static_cast<size_t>(threads));
        sys_.reset(new caf::actor_system(cfg));
        born_ = Clock::now();
    }
    ~CafSystem() override
    {
        std::this_thread::sleep_until(born_ + kCafMinLife);
        sys_.reset();
    }
    void Start(uint32_t actors, uint32_t, Handler h) override
    {
        handler_ = std::move(h);
        actors_.clear();
        for (uint32_t i = 0; i < actors; ++i) {
            actors_.push_back(sys_->spawn([this, i](caf::event_based_actor *self) -> caf::behavior {
                return {[this, i, self](uint32_t kind, uint64_t a, uint64_t b) {
                    t_self = self;
                    handler_(i, Msg{i, kind, a, b});
                    t_self = nullptr;
                }};
            }));
        }
    }
    // From an actor, as that actor (CAF then schedules the receiver on the
    // sender's worker); from outside, anonymously.
    void Send(const Msg &m) override
    {
        if (t_self != nullptr) {
            t_self->send(actors_[m.to], m.kind, m.a, m.b);
        } else {
            caf::anon_send(actors_[m.to], m.kind, m.a, m.b);
        }
    }
    void Stop() override
    {
        for (auto &a : actors_) caf::anon_send_exit(a, caf::exit_reason::user_shutdown);
        actors_.clear();
        sys_->await_all_actors_done();
    }

private:
    std::unique_ptr<caf::actor_system> sys_;
    Clock::time_point born_;
    static thread_local caf::event_based_actor *t_self;
    Handler handler_;
    std::vector<caf::actor> actors_;
};
thread_local caf::event_based_actor *CafSystem::t_self = nullptr;
#endif

// ---------------------------------------------------------------------------
// Workloads. Each starts the system, measures from the first send to the
// completion, stops it and returns the messages it sent.
// ---------------------------------------------------------------------------

struct Usage {
    double cpu;  // seconds, all threads
    double csw;  // context switches, voluntary and not
};

Usage Now()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
            static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
}

struct Sample {
    double seconds;
    double cpuNsPerMsg;
    double cswPerMsg;
};

template <typename Kick> Sample Measure(System &s, Done &done, uint64_t messages, Kick kick)
{
    const Usage u0 = Now();
    const auto t0 = Clock::now();
    kick();
    done.Wait();
    const auto t1 = Clock::now();
    const Usage u1 = Now();
    s.Stop();
    const double n = static_cast<double>(messages);
    return {std::chrono::duration<double>(t1 - t0).count(), (u1.cpu - u0.cpu) * 1e9 / n, (u1.csw - u0.csw) / n};
}

Sample PingPong(System &s, uint32_t workers, const Sizes &z)
{
    Done done;
    const uint64_t n = z.pingPong;
    s.Start(2, workers, [&](uint32_t self, const Msg &m) {
        if (self == 1) {
            s.Send(Msg{0, 0, m.a, 0});  // pong
        } else if (m.a + 1 >= n) {
            done.Signal();
        } else {
            s.Send(Msg{1, 0, m.a + 1, 0});  // the next ping
        }
    });
    return Measure(s, done, 2 * n, [&] { s.Send(Msg{1, 0, 0, 0}); });
}

Sample ThreadRing(System &s, uint32_t workers, const Sizes &z)
{
    Done done;
    const uint32_t actors = z.ringActors;
    s.Start(actors, workers, [&](uint32_t self, const Msg &m) {
        if (m.a == 0) {
            done.Signal();
            return;
        }
        s.Send(Msg{(self + 1) % actors, 0, m.a - 1, 0});
    });
    return Measure(s, done, z.ringHops, [&] { s.Send(Msg{0, 0, z.ringHops - 1, 0}); });
}

// Actor 0 produces, actor 1 counts; kind 0 starts, 1 increments, 2 asks for
// the total (answered to the producer as kind 3).
Sample Counting(System &s, uint32_t workers, const Sizes &z)
{
    Done done;
    uint64_t counted = 0;  // the counter's own state
    s.Start(2, workers, [&](uint32_t self, const Msg &m) {
        if (self == 0 && m.kind == 0) {
            for (uint32_t i = 0; i < z.count; ++i) s.Send(Msg{1, 1, 1, 0});
            s.Send(Msg{1, 2, 0, 0});
        } else if (self == 1 && m.kind == 1) {
            counted += m.a;
        } else if (self == 1 && m.kind == 2) {
            s.Send(Msg{0, 3, counted, 0});
        } else if (self == 0 && m.kind == 3) {
            if (m.a != z.count) Fail("the counter's total is wrong", static_cast<uint32_t>(m.a));
            done.Signal();
        }
    });
    return Measure(s, done, z.count + 3ULL, [&] { s.Send(Msg{0, 0, 0, 0}); });
}

// A little work per message: what Savina's workers do (a few sines there).
uint64_t Mix(uint64_t x)
{
    for (int i = 0; i < 8; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x;
}

struct alignas(64) FjCount {
    uint64_t seen = 0;
    uint64_t sum = 0;
};

Sample ForkJoin(System &s, uint32_t workers, const Sizes &z)
{
    Done done;
    std::vector<FjCount> per(z.fjActors);
    std::atomic<uint32_t> left{z.fjActors};
    s.Start(z.fjActors, workers, [&](uint32_t self, const Msg &m) {
        FjCount &c = per[self];
        c.sum += Mix(m.a);
        if (++c.seen == z.fjPerActor && left.fetch_sub(1, std::memory_order_acq_rel) == 1) done.Signal();
    });
    return Measure(s, done, static_cast<uint64_t>(z.fjActors) * z.fjPerActor, [&] {
        for (uint32_t i = 0; i < z.fjPerActor; ++i) {
            for (uint32_t a = 0; a < z.fjActors; ++a) s.Send(Msg{a, 0, i, 0});
        }
    });
}

// kind 0: start; 1: ping (b: who pings); 2: pong.
struct alignas(64) BigActor {
    uint64_t rng = 0;
    uint32_t sent = 0;
};

Sample Big(System &s, uint32_t workers, const Sizes &z)
{
    Done done;
    const uint32_t actors = z.bigActors;
    std::vector<BigActor> per(actors);
    for (uint32_t i = 0; i < actors; ++i) per[i].rng = 0x9E3779B97F4A7C15ULL * (i + 1);
    std::atomic<uint32_t> left{actors};
    auto pingNext = [&](uint32_t self) {
        BigActor &me = per[self];
        if (me.sent == z.bigPings) {
            if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) done.Signal();
            return;
        }
        ++me.sent;
        me.rng = Mix(me.rng);
        uint32_t to = static_cast<uint32_t>((me.rng >> 33) % (actors - 1));
        if (to >= self) ++to;
        s.Send(Msg{to, 1, 0, self});
    };
    s.Start(actors, workers, [&](uint32_t self, const Msg &m) {
        if (m.kind == 1) {
            s.Send(Msg{static_cast<uint32_t>(m.b), 2, 0, self});
        } else {
            pingNext(self);  // a start or a pong
        }
    });
    return Measure(s, done, 2ULL * actors * z.bigPings + actors, [&] {
        for (uint32_t a = 0; a < actors; ++a) s.Send(Msg{a, 0, 0, 0});
    });
}

using Workload = Sample (*)(System &, uint32_t, const Sizes &);

struct WorkloadInfo {
    const char *name;
    Workload run;
    uint32_t actors;  // 2: one worker per actor is the naive mapping
    bool needsTwoWorkers;
};

// ---------------------------------------------------------------------------

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

struct Case {
    std::string system;  // dz, ring, caf
    uint32_t workers;    // 0 for caf
    std::vector<Sample> samples;
};

unsigned Cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1U, std::thread::hardware_concurrency());
}

// Narrows a run down, for a profiler: one system, one mapping (0: any).
std::string g_onlySystem;
uint32_t g_onlyWorkers = 0;

int RunHere(int rounds, const Sizes &z, const std::string &only)
{
    const unsigned cpus = Cpus();
    const WorkloadInfo all[] = {
        {"pingpong", PingPong, 2, false},  {"threadring", ThreadRing, z.ringActors, false},
        {"counting", Counting, 2, true},   {"fjthr", ForkJoin, z.fjActors, false},
        {"big", Big, z.bigActors, false},
    };
    std::fprintf(stderr, "bench_savina: %u CPUs for this process, %ld online, median of %d interleaved rounds\n",
                 cpus, sysconf(_SC_NPROCESSORS_ONLN), rounds);
    std::fprintf(stderr, "%-10s %-5s %-7s %10s %8s %9s %9s %9s\n", "workload", "sys", "workers", "time ms",
                 "vs caf", "vs ring*", "cpu ns/m", "csw/msg");
    for (const WorkloadInfo &w : all) {
        if (!only.empty() && only != w.name) continue;
        std::vector<uint32_t> fs;
        for (uint32_t f : {1U, 2U, 4U, cpus}) {
            if (w.needsTwoWorkers && f < 2) continue;
            if (f > w.actors) continue;
            if (std::find(fs.begin(), fs.end(), f) == fs.end()) fs.push_back(f);
        }
        const uint32_t naive = w.actors == 2 ? 2 : std::min<uint32_t>(cpus, w.actors);
        if (std::find(fs.begin(), fs.end(), naive) == fs.end()) fs.push_back(naive);
        std::vector<Case> cases;
        for (uint32_t f : fs) cases.push_back({"dz", f, {}});
        for (uint32_t f : fs) cases.push_back({"ring", f, {}});
#if defined(BENCH_HAVE_CAF)
        cases.push_back({"caf", 0, {}});
#endif
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [](const Case &c) {
                                       return (!g_onlySystem.empty() && c.system != g_onlySystem) ||
                                              (g_onlyWorkers != 0 && c.workers != 0 && c.workers != g_onlyWorkers);
                                   }),
                    cases.end());
        for (int r = 0; r < rounds; ++r) {
            for (Case &c : cases) {
                std::unique_ptr<System> sys;
                if (c.system == "dz") sys.reset(new DzSystem);
                if (c.system == "ring") sys.reset(new RingSystem);
#if defined(BENCH_HAVE_CAF)
                if (c.system == "caf") sys.reset(new CafSystem(cpus <= 2 ? cpus : 0));
#endif
                c.samples.push_back(w.run(*sys, c.workers == 0 ? 1 : c.workers, z));
                if (g_failed.load()) return 1;
            }
        }
        // Medians; then best and naive per system.
        std::map<std::string, double> best, naiveT;
        std::map<std::string, uint32_t> bestF;
        std::vector<double> med(cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            std::vector<double> t;
            for (const Sample &s : cases[i].samples) t.push_back(s.seconds);
            med[i] = Median(t);
            const std::string &k = cases[i].system;
            if (!best.count(k) || med[i] < best[k]) {
                best[k] = med[i];
                bestF[k] = cases[i].workers;
            }
            if (cases[i].workers == naive || cases[i].workers == 0) naiveT[k] = med[i];
        }
        const double caf = best.count("caf") ? best["caf"] : 0;
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case &c = cases[i];
            std::vector<double> cpu, csw;
            for (const Sample &s : c.samples) {
                cpu.push_back(s.cpuNsPerMsg);
                csw.push_back(s.cswPerMsg);
            }
            // The ring with the same mapping, for dz; caf against the best ring.
            double ring = best["ring"];
            for (size_t j = 0; j < cases.size(); ++j) {
                if (cases[j].system == "ring" && cases[j].workers == c.workers) ring = med[j];
            }
            std::string tag = c.system == "caf" ? "" : (c.workers == bestF[c.system] ? " best" : "");
            if (c.system != "caf" && c.workers == naive) tag += " naive";
            char workers[16];
            std::snprintf(workers, sizeof workers, "%u", c.workers);
            std::fprintf(stderr, "%-10s %-5s %-7s %10.1f %8.2f %9.2f %9.0f %9.3f%s\n", w.name, c.system.c_str(),
                         c.workers == 0 ? "-" : workers, med[i] * 1e3, caf > 0 ? med[i] / caf : 0,
                         ring > 0 ? med[i] / ring : 0, Median(cpu), Median(csw), tag.c_str());
        }
        std::fprintf(stderr, "%-10s summary: dz best (F=%u) %.2fx caf, %.2fx ring best; dz naive %.2fx caf, %.2fx ring naive\n",
                     w.name, bestF["dz"], caf > 0 ? best["dz"] / caf : 0, best["dz"] / best["ring"],
                     caf > 0 ? naiveT["dz"] / caf : 0, naiveT["dz"] / naiveT["ring"]);
    }
    return 0;
}

// Runs this program again pinned to CPUs 0 and 1.
int RunPinned(char *self, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"taskset", "-c", "0,1", self, "--cpus", "here"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> raw;
    for (auto &a : argv) raw.push_back(&a[0]);
    raw.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "taskset", nullptr, nullptr, raw.data(), environ) != 0) {
        std::fprintf(stderr, "bench_savina: taskset not found, no pinned run\n");
        return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 5;
    Sizes z;
    std::string cpus = "both", only;
    std::vector<std::string> pass;  // what the pinned run is given
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
            pass.insert(pass.end(), {a, argv[i]});
        } else if (a == "--quick") {
            z = Sizes{5000, 100, 10000, 50000, 20, 1000, 32, 200};
            rounds = 1;
            pass.push_back(a);
        } else if (a == "--cpus" && i + 1 < argc) {
            cpus = argv[++i];
        } else if (a == "--system" && i + 1 < argc) {
            g_onlySystem = argv[++i];
            pass.insert(pass.end(), {a, g_onlySystem});
        } else if (a == "--workers" && i + 1 < argc) {
            g_onlyWorkers = static_cast<uint32_t>(std::atoi(argv[++i]));
            pass.insert(pass.end(), {a, argv[i]});
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
            pass.insert(pass.end(), {a, only});
        } else {
            std::fprintf(stderr,
                         "usage: %s [--rounds N] [--quick] [--cpus all|2] [--only WORKLOAD] [--system dz|ring|caf] "
                         "[--workers F]\n",
                         argv[0]);
            return 2;
        }
    }
    int rc = 0;
    if (cpus == "both" || cpus == "all" || cpus == "here") {
        if (cpus != "here") std::fprintf(stderr, "== all CPUs\n");
        rc = RunHere(rounds, z, only);
    }
    if (rc == 0 && (cpus == "both" || cpus == "2")) {
        std::fprintf(stderr, "== pinned to CPUs 0,1 (taskset -c 0,1)\n");
        rc = RunPinned(argv[0], pass);
    }
    return rc;
}
