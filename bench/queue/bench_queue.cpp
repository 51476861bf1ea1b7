// Throughput and memory of the named message queues, beside POSIX message
// queues (mq_timedsend / mq_timedreceive, the kernel's named queues) and a
// std::mutex + std::condition_variable + std::deque byte queue, on the same
// run and the same workloads:
//
//   spsc      64-byte messages through a queue of capacity 100, one writer
//             and one reader thread, 1,000,000 messages
//   pingpong  a 64-byte message bounced over two queues, 100,000 round trips
//   pingpong+ the same with 10,000 other queues created beforehand
//   spsc 1e6  the same through a queue of capacity 1,000,000, which never
//             fills (no room protocol: the per-message path alone)
//   mpmc      4 writers and 4 readers on one queue of capacity 100,
//             1,000,000 messages in all
//   look-up   KOR_QueueGetMsgNum on the oldest queue, alone and behind
//             10,000 newer ones (the chain holds the newest first)
//
// Memory: the bytes one waiting 64-byte message costs (node, copy and the
// allocators' bookkeeping) and the bytes of an empty queue, as heap in use
// (malloc's count) and as the bytes the library asked the tracked
// allocator for.
//
//   bench_queue            full sizes
//   bench_queue --quick    a tenth of the messages (a smoke run)
//   bench_queue --repeat N N interleaved rounds, medians kept (default 5)
//
// Contenders beside the library: the cv+deque queue (the floor: a blocking
// queue that sleeps in the kernel whenever it waits), moodycamel's
// BlockingConcurrentQueue (a lock-free queue that spins briefly before it
// sleeps; unbounded, 64 bytes by value per message) when its headers were
// found, and POSIX queues. Every figure comes with the CPU time of the whole
// process per message (per round trip for the ping-pong).
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <malloc.h>
#include <mqueue.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

#include "talvo_adapt.h"

#if defined(BENCH_HAVE_MOODYCAMEL)
#include <blockingconcurrentqueue.h>
#endif

// The adapter's sleep, wrapped (the executable exports it, so the library's
// calls come here first): counts the 1 ms sleeps of the hand-back protocol,
// the writer's retries after a fruitless wake-up, and forwards them.
namespace {
std::atomic<uint64_t> g_sleeps{0};
}

extern "C" int32_t RAXO_SleepMs(uint32_t ulMs)
{
    using Fn = int32_t (*)(uint32_t);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "RAXO_SleepMs"));
    g_sleeps.fetch_add(1, std::memory_order_relaxed);
    return real(ulMs);
}

namespace {

constexpr uint32_t kMsgLen = 64;
constexpr uint32_t kCapacity = 100;

double NowSec()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void Die(const char *what)
{
    std::fprintf(stderr, "bench_queue: %s\n", what);
    std::exit(1);
}

/* ---------------------------------------------------------------------
 * The three queues behind one interface: blocking write and read of
 * byte messages.
 * --------------------------------------------------------------------- */

class ByteQueue {
public:
    virtual ~ByteQueue() = default;
    virtual void Write(const void *data, uint32_t len) = 0;
    virtual uint32_t Read(void *buf, uint32_t cap) = 0;
};

class DzQueue : public ByteQueue {
public:
    DzQueue(uint32_t capacity, uint32_t maxLen)
    {
        if (KOR_QueueCreate("bench", capacity, &id_, 0, maxLen) != 0) Die("KOR_QueueCreate failed");
    }
    ~DzQueue() override { (void)KOR_QueueDelete(id_); }
    void Write(const void *data, uint32_t len) override
    {
        if (KOR_QueueWrite(id_, data, len, 0) != 0) Die("KOR_QueueWrite failed");
    }
    uint32_t Read(void *buf, uint32_t cap) override
    {
        const uint32_t n = KOR_QueueRead(id_, 0, buf, cap);
        if (n == 0 || n > cap) Die("KOR_QueueRead failed");
        return n;
    }

private:
    uint32_t id_ = 0;
};

class CvQueue : public ByteQueue {
public:
    explicit CvQueue(size_t capacity) : cap_(capacity) {}
    void Write(const void *data, uint32_t len) override
    {
        const auto *p = static_cast<const uint8_t *>(data);
        std::vector<uint8_t> msg(p, p + len);  // the queue's own copy
        std::unique_lock<std::mutex> lock(m_);
        notFull_.wait(lock, [this] { return q_.size() < cap_; });
        q_.push_back(std::move(msg));
        lock.unlock();
        notEmpty_.notify_one();
    }
    uint32_t Read(void *buf, uint32_t cap) override
    {
        std::unique_lock<std::mutex> lock(m_);
        notEmpty_.wait(lock, [this] { return !q_.empty(); });
        std::vector<uint8_t> msg = std::move(q_.front());
        q_.pop_front();
        lock.unlock();
        notFull_.notify_one();
        const uint32_t n = std::min<uint32_t>(cap, static_cast<uint32_t>(msg.size()));
        std::memcpy(buf, msg.data(), n);
        return n;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(m_);
        return q_.size();
    }

private:
    size_t cap_;
    std::mutex m_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<std::vector<uint8_t>> q_;
};

#if defined(BENCH_HAVE_MOODYCAMEL)
// Unbounded: the capacity is not enforced (the workloads that use it
// either never fill a queue or wait for each message in turn).
class MoodyQueue : public ByteQueue {
public:
    void Write(const void *data, uint32_t len) override
    {
        Item it;
        it.len = len;
        std::memcpy(it.bytes, data, len);
        q_.enqueue(it);
    }
    uint32_t Read(void *buf, uint32_t cap) override
    {
        Item it;
        q_.wait_dequeue(it);
        const uint32_t n = std::min(cap, it.len);
        std::memcpy(buf, it.bytes, n);
        return n;
    }

private:
    struct Item {
        uint32_t len;
        uint8_t bytes[kMsgLen];
    };
    moodycamel::BlockingConcurrentQueue<Item> q_;
};
#endif

long MqMsgMax()
{
    FILE *f = std::fopen("/proc/sys/fs/mqueue/msg_max", "r");
    long v = -1;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld", &v) != 1) v = -1;
        std::fclose(f);
    }
    return v;
}

long MqQueuesMax()
{
    FILE *f = std::fopen("/proc/sys/fs/mqueue/queues_max", "r");
    long v = -1;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld", &v) != 1) v = -1;
        std::fclose(f);
    }
    return v;
}

int g_mqSerial = 0;

std::string MqName(const char *what)
{
    return "/dz_bench_" + std::to_string(getpid()) + "_" + what + "_" + std::to_string(g_mqSerial++);
}

// Opens a fresh POSIX queue of the given depth; -1 when the system refuses.
mqd_t MqOpen(const std::string &name, long depth, long msgSize)
{
    mq_attr attr{};
    attr.mq_maxmsg = depth;
    attr.mq_msgsize = msgSize;
    return mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
}

// The depth the POSIX queues run with: the workloads' capacity when the
// system allows it (a privileged process may exceed msg_max), else the
// largest it allows.
long g_mqDepth = 0;

long ChooseMqDepth(bool *full)
{
    *full = false;
    for (long depth : {static_cast<long>(kCapacity), MqMsgMax()}) {
        if (depth <= 0) continue;
        const std::string name = MqName("probe");
        const mqd_t q = MqOpen(name, depth, kMsgLen);
        if (q != static_cast<mqd_t>(-1)) {
            mq_close(q);
            mq_unlink(name.c_str());
            return depth;
        }
        if (errno == ENOSPC) *full = true;  // queues_max reached by others
    }
    return 0;
}

class PosixQueue : public ByteQueue {
public:
    PosixQueue() : name_(MqName("q"))
    {
        q_ = MqOpen(name_, g_mqDepth, kMsgLen);
        if (q_ == static_cast<mqd_t>(-1)) Die((std::string("mq_open failed: ") + std::strerror(errno)).c_str());
    }
    ~PosixQueue() override
    {
        mq_close(q_);
        mq_unlink(name_.c_str());
    }
    void Write(const void *data, uint32_t len) override
    {
        const timespec until = Deadline();
        while (mq_timedsend(q_, static_cast<const char *>(data), len, 0, &until) != 0) {
            if (errno != EINTR) Die("mq_timedsend failed");
        }
    }
    uint32_t Read(void *buf, uint32_t cap) override
    {
        // mq_timedreceive needs a buffer of at least mq_msgsize bytes.
        char local[kMsgLen];
        const timespec until = Deadline();
        ssize_t n;
        while ((n = mq_timedreceive(q_, local, sizeof local, nullptr, &until)) < 0) {
            if (errno != EINTR) Die("mq_timedreceive failed");
        }
        const uint32_t m = std::min<uint32_t>(cap, static_cast<uint32_t>(n));
        std::memcpy(buf, local, m);
        return m;
    }

private:
    static timespec Deadline()
    {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += 60;
        return ts;
    }
    std::string name_;
    mqd_t q_;
};

using Maker = std::function<std::unique_ptr<ByteQueue>()>;

/* ---------------------------------------------------------------------
 * Workloads
 * --------------------------------------------------------------------- */

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A throughput and the CPU time of the whole process (all threads) per
// message or round trip.
struct Fig {
    double rate;
    double cpuNs;
};

// Messages per second through one queue: writers x perWriter messages,
// read by readers threads sharing them evenly.
Fig Stream(const Maker &make, int writers, int readers, uint32_t total)
{
    std::unique_ptr<ByteQueue> q = make();
    const uint32_t perWriter = total / static_cast<uint32_t>(writers);
    const uint32_t perReader = total / static_cast<uint32_t>(readers);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&] {
            uint8_t msg[kMsgLen];
            std::memset(msg, 0x5A, sizeof msg);
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (uint32_t i = 0; i < perWriter; ++i) {
                std::memcpy(msg, &i, sizeof i);
                q->Write(msg, kMsgLen);
            }
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            uint8_t buf[kMsgLen];
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (uint32_t i = 0; i < perReader; ++i) (void)q->Read(buf, kMsgLen);
        });
    }
    while (ready.load() != writers + readers) std::this_thread::yield();
    const double c0 = CpuSeconds();
    const double t0 = NowSec();
    go = true;
    for (auto &t : threads) t.join();
    const double t1 = NowSec();
    const double c1 = CpuSeconds();
    const double n = static_cast<double>(perReader) * readers;
    return {n / (t1 - t0), (c1 - c0) * 1e9 / n};
}

// Round trips per second: the main thread writes to a, the echo thread
// reads a and writes to b, the main thread reads b.
Fig PingPong(const Maker &make, uint32_t trips)
{
    std::unique_ptr<ByteQueue> a = make();
    std::unique_ptr<ByteQueue> b = make();
    std::thread echo([&] {
        uint8_t buf[kMsgLen];
        for (uint32_t i = 0; i < trips; ++i) {
            const uint32_t n = a->Read(buf, kMsgLen);
            b->Write(buf, n);
        }
    });
    uint8_t msg[kMsgLen] = {};
    const double c0 = CpuSeconds();
    const double t0 = NowSec();
    for (uint32_t i = 0; i < trips; ++i) {
        std::memcpy(msg, &i, sizeof i);
        a->Write(msg, kMsgLen);
        (void)b->Read(msg, kMsgLen);
    }
    const double t1 = NowSec();
    const double c1 = CpuSeconds();
    echo.join();
    return {trips / (t1 - t0), (c1 - c0) * 1e9 / trips};
}

// Nanoseconds of one KOR_QueueGetMsgNum (a look-up, a reference taken and
// dropped, an atomic read) on the oldest queue, which the chain, newest
// first, would reach last.
double CountNs(uint32_t id, uint32_t calls)
{
    const double t0 = NowSec();
    uint64_t sum = 0;
    for (uint32_t i = 0; i < calls; ++i) sum += KOR_QueueGetMsgNum(id);
    const double t1 = NowSec();
    if (sum != 0) Die("KOR_QueueGetMsgNum: unexpected count");
    return (t1 - t0) * 1e9 / calls;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs each contender's workload repeat times, the contenders interleaved
// round by round (so that a noisy moment of a shared machine does not fall
// on one of them only), and keeps the medians. An empty function: a
// contender that does not take part (its figure stays 0).
std::vector<Fig> Interleaved(int repeat, const std::vector<std::function<Fig()>> &runs)
{
    std::vector<std::vector<double>> rate(runs.size()), cpu(runs.size());
    for (int r = 0; r < repeat; ++r) {
        for (size_t k = 0; k < runs.size(); ++k) {
            if (!runs[k]) continue;
            const Fig f = runs[k]();
            rate[k].push_back(f.rate);
            cpu[k].push_back(f.cpuNs);
        }
    }
    std::vector<Fig> out(runs.size(), Fig{0, 0});
    for (size_t k = 0; k < runs.size(); ++k) {
        if (!rate[k].empty()) out[k] = {Median(rate[k]), Median(cpu[k])};
    }
    return out;
}

/* ---------------------------------------------------------------------
 * Memory
 * --------------------------------------------------------------------- */

// Heap bytes in use: malloc's own count of the chunks handed out, so the
// figure includes its chunk headers and rounding as well as the adapter's
// per-block header (the resident set would hide reuse of freed memory).
uint64_t HeapInUse()
{
#if defined(__GLIBC__)
    return static_cast<uint64_t>(mallinfo2().uordblks);
#else
    FILE *f = std::fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
#endif
}

uint64_t TrackedBytes()
{
    uint64_t bytes = 0;
    (void)RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, &bytes);
    return bytes;
}

struct PerItem {
    double tracked;  // bytes the tracked allocator counts (what the library asked for)
    double heap;     // bytes of heap in use
};

double PerN(uint64_t before, uint64_t after, uint32_t n)
{
    return after > before ? static_cast<double>(after - before) / n : 0.0;
}

PerItem DzPerMessage(uint32_t n)
{
    uint32_t keep = 0;  // keeps the registry, so that its anchor does not count
    if (KOR_QueueCreate("keep", 1, &keep, 0, 1) != 0) Die("KOR_QueueCreate failed");
    uint32_t id = 0;
    if (KOR_QueueCreate("mem", n, &id, 0, kMsgLen) != 0) Die("KOR_QueueCreate failed");
    uint8_t msg[kMsgLen];
    std::memset(msg, 0x33, sizeof msg);
    const uint64_t t0 = TrackedBytes(), h0 = HeapInUse();
    for (uint32_t i = 0; i < n; ++i) {
        if (KOR_QueueWrite(id, msg, kMsgLen, 0) != 0) Die("KOR_QueueWrite failed");
    }
    const uint64_t t1 = TrackedBytes(), h1 = HeapInUse();
    (void)KOR_QueueDelete(id);
    (void)KOR_QueueDelete(keep);
    return {PerN(t0, t1, n), PerN(h0, h1, n)};
}

PerItem DzPerEmptyQueue(uint32_t n)
{
    std::vector<uint32_t> ids(n);
    uint32_t keep = 0;
    if (KOR_QueueCreate("keep", 1, &keep, 0, 1) != 0) Die("KOR_QueueCreate failed");
    const uint64_t t0 = TrackedBytes(), h0 = HeapInUse();
    for (uint32_t i = 0; i < n; ++i) {
        if (KOR_QueueCreate("empty", kCapacity, &ids[i], 0, kMsgLen) != 0) Die("KOR_QueueCreate failed");
    }
    const uint64_t t1 = TrackedBytes(), h1 = HeapInUse();
    for (uint32_t id : ids) (void)KOR_QueueDelete(id);
    (void)KOR_QueueDelete(keep);
    return {PerN(t0, t1, n), PerN(h0, h1, n)};
}

double CvPerMessage(uint32_t n)
{
    CvQueue q(n);
    uint8_t msg[kMsgLen];
    std::memset(msg, 0x33, sizeof msg);
    const uint64_t h0 = HeapInUse();
    for (uint32_t i = 0; i < n; ++i) q.Write(msg, kMsgLen);
    const uint64_t h1 = HeapInUse();
    return PerN(h0, h1, n);
}

double CvPerEmptyQueue(uint32_t n)
{
    std::vector<std::unique_ptr<CvQueue>> qs;
    qs.reserve(n);
    const uint64_t h0 = HeapInUse();
    for (uint32_t i = 0; i < n; ++i) qs.emplace_back(new CvQueue(kCapacity));
    const uint64_t h1 = HeapInUse();
    return PerN(h0, h1, n);
}

// Creates up to n other POSIX queues (closed again, so no descriptor is
// held: they stay in the kernel by name); returns how many the system let
// us make and appends their names.
uint32_t MqMakeOthers(uint32_t n, std::vector<std::string> *names)
{
    for (uint32_t i = 0; i < n; ++i) {
        const std::string name = MqName("other");
        const mqd_t q = MqOpen(name, 1, kMsgLen);
        if (q == static_cast<mqd_t>(-1)) {
            // At the system's limit (queues_max, or the bytes of
            // RLIMIT_MSGQUEUE): give a few back for the two queues of the
            // ping-pong itself.
            for (int k = 0; k < 4 && !names->empty(); ++k) {
                mq_unlink(names->back().c_str());
                names->pop_back();
            }
            return static_cast<uint32_t>(names->size());
        }
        mq_close(q);
        names->push_back(name);
    }
    return n;
}

}  // namespace

int main(int argc, char **argv)
{
    bool quick = false;
    int repeat = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--quick] [--repeat N]\n", argv[0]);
            return 2;
        }
    }
    const uint32_t kStream = quick ? 100000 : 1000000;
    const uint32_t kTrips = quick ? 10000 : 100000;
    const uint32_t kBigCapacity = 1000000;
    const uint32_t kOthers = 10000;

    // POSIX queues count against RLIMIT_MSGQUEUE; raise it as far as allowed.
    rlimit rl{};
    if (getrlimit(RLIMIT_MSGQUEUE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        (void)setrlimit(RLIMIT_MSGQUEUE, &rl);
    }
    const long msgMax = MqMsgMax();
    bool full = false;
    g_mqDepth = ChooseMqDepth(&full);
    bool privateNs = false;
    if (g_mqDepth == 0 && full && unshare(CLONE_NEWIPC) == 0) {
        // Other programs on this machine hold all the POSIX queues its IPC
        // namespace allows (queues_max); a private namespace has its own
        // count (and the default limits, read again below).
        privateNs = true;
        g_mqDepth = ChooseMqDepth(&full);
    }

    std::printf("bench_queue: %u-byte messages, %d interleaved round(s), medians kept; %u hardware threads\n",
                kMsgLen, repeat, std::thread::hardware_concurrency());
    std::printf("POSIX mq: /proc/sys/fs/mqueue/msg_max = %ld; depth used = %ld%s\n", msgMax, g_mqDepth,
                g_mqDepth > msgMax ? " (privileged: above msg_max)" : "");
    if (privateNs) {
        std::printf("POSIX mq: the machine's queues_max was used up by others: ran in a private IPC namespace"
                    " (msg_max there %ld, queues_max %ld)\n",
                    MqMsgMax(), MqQueuesMax());
    }
    if (g_mqDepth == 0) std::printf("POSIX mq: not available here; its columns are empty\n");

    const uint32_t kMem = 100000;
    const PerItem memMsg = DzPerMessage(kMem);
    const PerItem memEmpty = DzPerEmptyQueue(10000);
    const double cvMsg = CvPerMessage(kMem);
    const double cvEmpty = CvPerEmptyQueue(10000);

    const Maker dz = [] { return std::unique_ptr<ByteQueue>(new DzQueue(kCapacity, kMsgLen)); };
    const Maker cv = [] { return std::unique_ptr<ByteQueue>(new CvQueue(kCapacity)); };
    const Maker mq = [] { return std::unique_ptr<ByteQueue>(new PosixQueue()); };
    const Maker dzBig = [] { return std::unique_ptr<ByteQueue>(new DzQueue(kBigCapacity, kMsgLen)); };
    const Maker cvBig = [] { return std::unique_ptr<ByteQueue>(new CvQueue(kBigCapacity)); };
#if defined(BENCH_HAVE_MOODYCAMEL)
    const Maker moody = [] { return std::unique_ptr<ByteQueue>(new MoodyQueue()); };
    const bool haveMoody = true;
#else
    const Maker moody;
    const bool haveMoody = false;
#endif

    // Columns: the library, moodycamel, POSIX mq, cv+deque (the floor).
    struct Row {
        const char *name;
        const char *unit;
        std::vector<Fig> f;  // dz, moody, mq, cv
    };
    std::vector<Row> rows;
    using Run = std::function<Fig()>;
    auto stream = [&](const Maker &m, int w, int r, uint32_t n) -> Run {
        if (!m) return Run();
        return [&m, w, r, n] { return Stream(m, w, r, n); };
    };
    auto ping = [&](const Maker &m) -> Run {
        if (!m) return Run();
        return [&m, kTrips] { return PingPong(m, kTrips); };
    };
    const Maker none;
    const Maker &mqOrNone = g_mqDepth ? mq : none;
    const Maker &moodyOrNone = haveMoody ? moody : none;

    const uint64_t sleeps0 = g_sleeps.load();
    rows.push_back({"spsc (cap 100, 1w/1r)", "msg/s",
                    Interleaved(repeat, {stream(dz, 1, 1, kStream), Run(), stream(mqOrNone, 1, 1, kStream),
                                         stream(cv, 1, 1, kStream)})});
    const double spscSleeps = static_cast<double>(g_sleeps.load() - sleeps0) / repeat;
    rows.push_back({"spsc (cap 1e6, never full)", "msg/s",
                    Interleaved(repeat, {stream(dzBig, 1, 1, kStream), stream(moodyOrNone, 1, 1, kStream), Run(),
                                         stream(cvBig, 1, 1, kStream)})});
    rows.push_back({"pingpong (2 queues)", "trips/s",
                    Interleaved(repeat, {ping(dz), ping(moodyOrNone), ping(mqOrNone), ping(cv)})});

    // Look-up cost: one queue, then the same queue behind 10,000 newer ones.
    uint32_t oldest = 0;
    if (KOR_QueueCreate("oldest", kCapacity, &oldest, 0, kMsgLen) != 0) Die("KOR_QueueCreate failed");
    const uint32_t kCalls = quick ? 200000 : 2000000;
    double countAlone = 1e30, countBehind = 1e30;
    for (int i = 0; i < repeat; ++i) countAlone = std::min(countAlone, CountNs(oldest, kCalls));

    // The same with 10,000 other queues in the registry (and in the kernel).
    std::vector<uint32_t> others(kOthers);
    for (uint32_t &id : others) {
        if (KOR_QueueCreate("other", 1, &id, 0, kMsgLen) != 0) Die("KOR_QueueCreate failed");
    }
    for (int i = 0; i < repeat; ++i) countBehind = std::min(countBehind, CountNs(oldest, kCalls));
    std::vector<std::string> mqOthers;
    const uint32_t mqMade = g_mqDepth ? MqMakeOthers(kOthers, &mqOthers) : 0;
    rows.push_back({"pingpong + 10,000 queues", "trips/s",
                    Interleaved(repeat, {ping(dz), Run(), ping(mqOrNone), Run()})});
    for (uint32_t id : others) (void)KOR_QueueDelete(id);
    (void)KOR_QueueDelete(oldest);
    for (const std::string &name : mqOthers) mq_unlink(name.c_str());

    rows.push_back({"mpmc (cap 100, 4w/4r)", "msg/s",
                    Interleaved(repeat, {stream(dz, 4, 4, kStream), Run(), stream(mqOrNone, 4, 4, kStream),
                                         stream(cv, 4, 4, kStream)})});

    // Figures, CPU nanoseconds per message beside each, and the library's
    // figure relative to each contender (throughput: above 1 is faster).
    std::printf("\n%-28s %-8s %19s %19s %19s %19s %8s %8s %8s\n", "workload", "unit", "dozudovur (cpu ns)",
                "moodycamel", "posix mq", "cv+deque (floor)", "dz/mc", "dz/mq", "dz/cv");
    for (const Row &r : rows) {
        std::printf("%-28s %-8s", r.name, r.unit);
        for (const Fig &f : r.f) {
            char cell[40] = "-";
            if (f.rate > 0) std::snprintf(cell, sizeof cell, "%.0f (%.0f)", f.rate, f.cpuNs);
            std::printf(" %19s", cell);
        }
        for (size_t k = 1; k < r.f.size(); ++k) {
            char cell[16] = "-";
            if (r.f[k].rate > 0 && r.f[0].rate > 0) std::snprintf(cell, sizeof cell, "%.2fx", r.f[0].rate / r.f[k].rate);
            std::printf(" %8s", cell);
        }
        std::printf("\n");
    }
    // The aims, each a ratio within this run.
    const Row &pp = rows[2];
    const Row &big = rows[1];
    if (pp.f[0].rate > 0 && pp.f[3].rate > 0) {
        std::printf("aim: pingpong round trip <= 0.3x the floor's (cv+deque): %.2fx\n", pp.f[3].rate / pp.f[0].rate);
    }
    if (pp.f[0].rate > 0 && pp.f[1].rate > 0) {
        std::printf("aim: pingpong round trip within 2x of moodycamel's: %.2fx\n", pp.f[1].rate / pp.f[0].rate);
    }
    if (big.f[0].rate > 0 && big.f[3].rate > 0) {
        std::printf("aim: spsc capacity 1e6 >= 1.0x cv+deque: %.2fx\n", big.f[0].rate / big.f[3].rate);
    }
    std::printf("(pingpong + 10,000 queues: POSIX mq with %u other kernel queues; cv+deque has no registry)\n",
                mqMade);
    std::printf("spsc (dozudovur): %.0f sleeps of 1 ms per run of %u messages (a writer's retry after a fruitless"
                " wake-up on a room token left behind)\n",
                spscSleeps, kStream);
    std::printf("look-up (KOR_QueueGetMsgNum, one thread): %.1f ns with 1 queue, %.1f ns behind 10,000 newer queues\n",
                countAlone, countBehind);

    std::printf("\nmemory (heap bytes in use per item, malloc's own count: chunk headers and rounding"
                " included):\n");
    std::printf("  dozudovur, waiting %u-byte message: %.1f heap bytes (%.1f asked for, in one block: node %zu + copy %u)\n",
                kMsgLen, memMsg.heap, memMsg.tracked, sizeof(QueueNode), kMsgLen);
    std::printf("  dozudovur, empty queue:             %.1f heap bytes (%.1f asked for: the record),"
                " + 8 bytes of static ID index per possible ID\n",
                memEmpty.heap, memEmpty.tracked);
    std::printf("  cv+deque,  waiting %u-byte message: %.1f heap bytes\n", kMsgLen, cvMsg);
    std::printf("  cv+deque,  empty queue:             %.1f heap bytes\n", cvEmpty);
    std::printf("  posix mq:  kernel memory, not counted here\n");
    if (RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr) != 0) Die("tracked blocks left behind");
    return 0;
}
