// Thread names and the trace file: what the file holds after known runs
// (checked by check_trace.py with the Debian Python's json), the dropped
// count of a tiny buffer, the switches' results, and starts and stops from
// several threads across shut-down and start-up.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/flavour.h"
#include "common/optional_ops.h"
#include "common/tasks.h"
#include "framework/fw_helpers.h"
#include "systrace_internal.h"

namespace {

using namespace dzt;
using std::chrono::milliseconds;

constexpr const char *kPython = "/usr/bin/python3";

// Only builds the path and creates nothing. The process ID in the name keeps test programs that
// run at the same time from writing to each other's files.
std::string TempPath(const std::string &name)
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/dz-systrace-" + std::to_string(getpid()) + "-" + name;
}

// The names of this process's threads, as the system lists them.
std::multiset<std::string> ThreadNames()
{
    // A multiset keeps duplicates, so a test can tell one thread of a name from two.
    std::multiset<std::string> names;
    for (const auto &task : dzt::TaskNames()) names.insert(task.second);
    return names;
}

// What a known run must leave in the file (see check_trace.py).
struct Expect {
    // The first three maps are keyed by PID, maxDepth by FID. A time-out delivery counts in slices
    // as well as in timeouts.
    std::map<uint32_t, uint32_t> slices, fidOf, timeouts, maxDepth;
    std::map<std::string, uint32_t> instants;
    // A negative value leaves the key out of the JSON. Zero is a real expectation: nothing may
    // have been dropped.
    int64_t dropped = -1;

    // Writes the object by hand. With slices and fidOf of {0: 40} and {0: 0} and dropped 0 it
    // gives
    // {"slices":{"0":40},"fid_of":{"0":0},"timeouts":{},"max_depth":{},"instants":{},"dropped":0}.
    // Keys are written without escaping, so an instant's name must hold no quote or backslash.
    std::string Json() const
    {
        std::ostringstream o;
        auto map = [&o](const char *key, const std::map<uint32_t, uint32_t> &m) {
            o << "\"" << key << "\":{";
            const char *sep = "";
            for (const auto &kv : m) {
                o << sep << "\"" << kv.first << "\":" << kv.second;
                sep = ",";
            }
            // The comma is unconditional because "instants" is written after the maps even when it
            // is empty. A map added after it would need other separators.
            o << "},";
        };
        o << "{";
        map("slices", slices);
        map("fid_of", fidOf);
        map("timeouts", timeouts);
        map("max_depth", maxDepth);
        o << "\"instants\":{";
        const char *sep = "";
        for (const auto &kv : instants) {
            o << sep << "\"" << kv.first << "\":" << kv.second;
            sep = ",";
        }
        o << "}";
        if (dropped >= 0) o << ",\"dropped\":" << dropped;
        o << "}";
        return o.str();
    }
};

// Runs the checker on a trace file; empty when all holds, else its lines.
std::string CheckTrace(const std::string &trace, const Expect &expect)
{
    const std::string expectPath = trace + ".expect.json";
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the checker opens the file.
        std::ofstream(expectPath) << expect.Json();
    }
    // Error output is joined to standard output, so a Python traceback ends up in the returned
    // text and in the test's failure message.
    const std::string cmd = std::string(kPython) + " " + DZ_SYSTRACE_CHECKER + " " + trace + " " + expectPath + " 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "could not run " + cmd;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int status = pclose(p);
    // A checker that fails without a word must not look like success, since callers compare the
    // result with the empty string. Output from a checker that exits with 0 fails the test too.
    if (status != 0 && out.empty()) out = "the checker failed with status " + std::to_string(status);
    std::remove(expectPath.c_str());
    return out;
}

bool HavePython() { return access(kPython, X_OK) == 0; }

// A macro and not a function because GTEST_SKIP returns from the function it stands in, which has
// to be the test body itself.
#define SKIP_WITHOUT_PYTHON()                                                                                          \
    if (!HavePython()) GTEST_SKIP() << kPython << " is missing (Debian's python3): the file is not checked"

// Every trace off and no file left open, whatever a test did.
class Systrace : public FrameworkTest {
protected:
    // The sends' trace lines go nowhere.
    void SetUp() override
    {
        FrameworkTest::SetUp();
        EXPECT_EQ(KOR_SetTraceSink([](const char *, uint32_t, void *) {}, nullptr), 0u);
    }
    // Results of the stop are ignored, since most tests have stopped the recording themselves and
    // the call then answers KOR_ERR_TRACE_FILE_IDLE. The buffer size is set back to 0 so that one
    // test's tiny or largest buffer does not carry over to the next.
    void TearDown() override
    {
        (void)KOR_StopTraceFile();
        EXPECT_EQ(KOR_SetTraceFileBuffer(0), 0u);
        (void)KOR_SetWatchdog(0, nullptr, nullptr);
        (void)KOR_SetTraceSink(nullptr, nullptr);
        FrameworkTest::TearDown();
        // Setting the variable to anything, even to an empty value, keeps the files for a look by
        // hand.
        if (std::getenv("DZ_KEEP_TRACES") == nullptr) {
            for (const std::string &f : files_) std::remove(f.c_str());
        }
    }
    // Notes the path for removal in TearDown and returns a copy, which stays valid when later
    // calls make the vector grow. The file need not exist, then or later.
    std::string File(const std::string &name)
    {
        files_.push_back(TempPath(name));
        return files_.back();
    }
    std::vector<std::string> files_;
};

// Delivered counts per PID, for waiting until a run is through.
struct Delivered {
    // Indexed directly by PID, so a PID must be below kMaxIds.
    std::atomic<uint32_t> n[kMaxIds] = {};
    // The counters are read one after another, not as one snapshot. That is enough for waiting,
    // because they only rise: once the sum reaches the number sent, every block has been
    // delivered.
    uint32_t Total()
    {
        uint32_t t = 0;
        for (auto &c : n) t += c.load();
        return t;
    }
};

// ---------------------------------------------------------------------------
// Thread names
// ---------------------------------------------------------------------------

TEST(ThreadName, DecimalWhileItFitsHexBeyond)
{
    // Linux allows a thread name 15 bytes and a terminating null. "dz-fid-99999999" is exactly 15
    // long; FID 100000000 would need 16, so it becomes hex, 0x5f5e100. With a task, 99999 and 9
    // just fit, while 99999 and 10 turn both numbers to hex: "dz-x1869f-ta". The longest hex form,
    // "dz-xffffffff-ta", is again 15.
    struct Row {
        const char *what;
        uint32_t fid, task;
        const char *name;
    } rows[] = {
        {"loop", 3, dz::kLoopNotTask, "dz-fid-3"},
        {"task", 3, 2, "dz-fid-3-t2"},
        {"tenth task", 0, 10, "dz-fid-0-t10"},
        {"widest decimal loop", 99999999, dz::kLoopNotTask, "dz-fid-99999999"},
        {"loop past 15 bytes", 100000000, dz::kLoopNotTask, "dz-x5f5e100"},
        {"widest decimal task", 99999, 9, "dz-fid-99999-t9"},
        {"task past 15 bytes", 99999, 10, "dz-x1869f-ta"},
        {"largest FID's last task", 0xFFFFFFFFU, 10, "dz-xffffffff-ta"},
    };
    for (const Row &r : rows) {
        char name[dz::kThreadNameSize];
        dz::FormatThreadName(name, r.fid, r.task);
        EXPECT_STREQ(name, r.name) << r.what;
    }
}

TEST_F(Systrace, EveryThreadOfTheLibraryCarriesItsName)
{
    DZ_SKIP_WITHOUT(RAXO_PthreadSetName, "the threads keep the process's name");
    RegisterAllFromFid0(3);
    HookedHost host({0, 1, 2}, 3);
    // FID 1's task number 1 starts at start-up, FID 2's number 1 at once,
    // FID 0's number 1 too (a task of a function and an argument).
    // The tasks wait for the release and count their way out (the latch must
    // outlive their use of it).
    Latch release;
    // The task functions are passed as plain function pointers, so their lambdas cannot capture
    // and reach the latch and the counter through statics. Both are set afresh below, because
    // statics outlive one run of the test.
    static Latch *s_release;
    static std::atomic<uint32_t> s_ended;
    s_release = &release;
    s_ended = 0;
    const SelfTaskEntry entry = [](uint32_t, uint32_t, uint32_t, uint32_t) -> uint32_t {
        (void)s_release->Wait(milliseconds(20000));
        s_ended.fetch_add(1);
        return 0;
    };
    // Acts once, in phase 0 of FID 0, and returns 0 for every other FID and phase. The 1 expected
    // from the registration is the task's number, not a result code.
    g_fidInit = [entry](uint32_t fid, uint32_t phase) -> uint32_t {
        if (fid == 0 && phase == 0) {
            RegisterPids(0, 2);
            EXPECT_EQ(KOR_RegisterSelfTask(1, entry, 0), 1u);
        }
        return 0;
    };
    ASSERT_EQ(host.Start(), 0u);
    EXPECT_EQ(KOR_RegisterAndCreateSelfTask(2, entry, 0), 1u);
    uint8_t no = 0;
    const KOR_SELF_TASK_FN fn = [](void *) {
        (void)s_release->Wait(milliseconds(20000));
        s_ended.fetch_add(1);
    };
    // Unlike the two calls that return the task's number, this one returns a result code and hands
    // the number back through no, which the waiting delete below needs.
    EXPECT_EQ(KOR_CreateSelfTask(0, fn, nullptr, nullptr, 0, &no), 0u);
    EXPECT_EQ(no, 1u);
    // Set only so that the watchdog's thread exists when the names are read; its reports are
    // ignored.
    ASSERT_EQ(KOR_SetWatchdog(
                  1000, [](uint32_t, uint32_t, uint32_t, uint32_t, void *) {}, nullptr),
              0u);

    // Read while the three tasks still wait on the latch, so none of their threads can have ended
    // and left the list.
    const std::multiset<std::string> names = ThreadNames();
    for (const char *want : {"dz-fid-0", "dz-fid-1", "dz-fid-2", "dz-fid-0-t1", "dz-fid-1-t1", "dz-fid-2-t1",
                             "dz-watchdog", "neb-timer"}) {
        EXPECT_EQ(names.count(want), 1u) << want << " among the threads' names";
    }
    release.Open();
    // All three tasks must have counted themselves out before the test returns, because the latch
    // they wait on is a local variable of this function.
    EXPECT_TRUE(WaitFor([] { return s_ended.load() == 3; })) << "the self tasks did not end";
    EXPECT_EQ(KOR_DeleteSelfTask(1, 1), 0u);
    EXPECT_EQ(KOR_DeleteSelfTask(2, 1), 0u);
    EXPECT_EQ(KOR_DeleteSelfTaskWait(0, no, 10000), 0u);
}

// ---------------------------------------------------------------------------
// The switches
// ---------------------------------------------------------------------------

TEST_F(Systrace, SwitchesRefuseWhatTheyCannotDo)
{
    const std::string path = File("switches.json");
    const std::string noDir = TempPath("no-such-dir") + "/trace.json";
    // The rows run in order and each relies on the state the one before it left: the second start
    // is refused only because the first is active, and the second stop because the first ended it.
    struct Row {
        const char *what;
        std::function<uint32_t()> call;
        uint32_t want;
    } rows[] = {
        {"null path", [] { return KOR_StartTraceFile(nullptr); }, KOR_ERR_TRACE_FILE_NULL},
        {"stop with nothing started", [] { return KOR_StopTraceFile(); }, KOR_ERR_TRACE_FILE_IDLE},
        {"a folder that does not exist", [&] { return KOR_StartTraceFile(noDir.c_str()); }, KOR_ERR_TRACE_FILE_OPEN},
        {"start", [&] { return KOR_StartTraceFile(path.c_str()); }, KOR_OK},
        {"a second start", [&] { return KOR_StartTraceFile(path.c_str()); }, KOR_ERR_TRACE_FILE_ACTIVE},
        {"stop", [] { return KOR_StopTraceFile(); }, KOR_OK},
        {"a second stop", [] { return KOR_StopTraceFile(); }, KOR_ERR_TRACE_FILE_IDLE},
        {"buffer above the most", [] { return KOR_SetTraceFileBuffer(KOR_TRACE_BUFFER_MAX + 1U); },
         KOR_ERR_TRACE_BUFFER_RANGE},
        {"the largest buffer", [] { return KOR_SetTraceFileBuffer(KOR_TRACE_BUFFER_MAX); }, KOR_OK},
        {"system trace switch 2", [] { return KOR_SetSystemTrace(2); }, KOR_ERR_SYSTRACE_ARG},
        // No libandroid.so on this system: the library says so and stays off.
        {"system trace without ATrace", [] { return KOR_SetSystemTrace(1); }, KOR_ERR_SYSTRACE_MISSING},
        {"system trace off", [] { return KOR_SetSystemTrace(0); }, KOR_OK},
    };
    // The message is evaluated only when the comparison fails, so a passing row makes its call
    // once and the order of states above holds.
    for (Row &r : rows) EXPECT_EQ(r.call(), r.want) << r.what << ": " << KOR_ResultText(r.call());
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"traceEvents\""), std::string::npos) << "an empty recording is still a trace: " << text;
}

// ---------------------------------------------------------------------------
// The file after known runs
// ---------------------------------------------------------------------------

// Small hosts: PIDs on FIDs, messages sent to each PID from the test thread.
struct HostCase {
    // pidToFid and sends are both indexed by PID and must have the same length. In the last case
    // PIDs 1 and 3 share FID 1, so that track holds 9 + 11 = 20 of the 28 slices.
    const char *name;
    std::vector<uint32_t> pidToFid;
    uint32_t fids;
    std::vector<uint32_t> sends;  // per PID
};

TEST_F(Systrace, OneSlicePerDeliveryOnItsFidsTrack)
{
    SKIP_WITHOUT_PYTHON();
    const HostCase cases[] = {
        {"one FID, one PID", {0}, 1, {40}},
        {"two PIDs on one FID", {0, 0}, 1, {7, 13}},
        {"three FIDs", {0, 1, 2, 1}, 3, {5, 9, 3, 11}},
    };
    for (const HostCase &c : cases) {
        SCOPED_TRACE(c.name);
        Delivered delivered;
        g_msg = [&delivered](uint32_t pid, MsgBlock *) { delivered.n[pid].fetch_add(1); };
        RegisterAllFromFid0(static_cast<uint32_t>(c.pidToFid.size()));
        HookedHost host(c.pidToFid, c.fids);
        const std::string path = File(std::string("known-") + std::to_string(&c - cases) + ".json");
        // The recording starts before the host here and stops after its shut-down, so it covers
        // the loops' whole life.
        ASSERT_EQ(KOR_StartTraceFile(path.c_str()), 0u);
        ASSERT_EQ(host.Start(), 0u);
        Expect expect;
        uint32_t total = 0;
        for (uint32_t p = 0; p < c.sends.size(); ++p) {
            for (uint32_t i = 0; i < c.sends[p]; ++i) ASSERT_EQ(KOR_SendMsg(p, NewMsg(p, p, i)), 0u);
            expect.slices[p] = c.sends[p];
            expect.fidOf[p] = c.pidToFid[p];
            total += c.sends[p];
        }
        EXPECT_TRUE(WaitFor([&] { return delivered.Total() == total; })) << delivered.Total() << " of " << total;
        // The count goes up inside the message function, before that delivery has returned.
        // Shutting the host down first keeps the last delivery from still being under way when the
        // recording stops.
        ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
        ASSERT_EQ(KOR_StopTraceFile(), 0u);
        expect.dropped = 0;
        EXPECT_EQ(CheckTrace(path, expect), "");
        // The function holds a reference to this round's counters, which go away at the end of the
        // loop body.
        g_msg = nullptr;
    }
}

TEST_F(Systrace, BurstDepthTimeOutAndWatchdogReport)
{
    SKIP_WITHOUT_PYTHON();
    // FID 0 serves PIDs 0 and 1. Block 0 to PID 0 holds the loop past the
    // watchdog's threshold while the test queues a burst to PID 1.
    constexpr uint32_t kBurst = 60;
    Latch entered, release;
    Delivered delivered;
    g_msg = [&](uint32_t pid, MsgBlock *m) {
        // Sequence numbers are looked at only for ordinary blocks; a time-out message is ruled out
        // first. Every other block, and the time-out, is just counted.
        if (!KOR_IS_TIMEOUT_MSG(m) && pid == 0 && SeqOf(m) == 0) {
            entered.Open();
            EXPECT_TRUE(release.Wait(milliseconds(20000))) << "the test never released the message function";
        }
        delivered.n[pid].fetch_add(1);
    };
    RegisterAllFromFid0(2);
    HookedHost host({0, 0}, 1);
    const std::string path = File("burst.json");
    ASSERT_EQ(host.Start(), 0u);
    ASSERT_EQ(KOR_StartTraceFile(path.c_str()), 0u);
    std::atomic<uint32_t> reports{0};
    ASSERT_EQ(KOR_SetWatchdog(
                  50,
                  [](uint32_t, uint32_t, uint32_t, uint32_t, void *a) {
                      static_cast<std::atomic<uint32_t> *>(a)->fetch_add(1);
                  },
                  &reports),
              0u);
    ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0, 0)), 0u);
    // The burst may start only once the loop is held. Otherwise blocks could be delivered as they
    // arrive, and the queue would not build up.
    ASSERT_TRUE(entered.Wait());
    for (uint32_t i = 1; i <= kBurst; ++i) ASSERT_EQ(KOR_SendMsg(1, NewMsg(1, 1, i)), 0u);
    // Waited for while the block is still held, since the loop has to stay busy past the 50 of the
    // watchdog's threshold for a report to come.
    EXPECT_TRUE(WaitFor([&] { return reports.load() >= 1; })) << "no watchdog report";
    release.Open();
    EXPECT_TRUE(WaitFor([&] { return delivered.Total() == kBurst + 1; }));
    RelTimer *timer = nullptr;
    ASSERT_EQ(KOR_StartRelTimer(&timer, 1, 1, 7, 8, 0), 0u);
    EXPECT_TRUE(WaitFor([&] { return delivered.Total() == kBurst + 2; })) << "no time-out delivered";
    EXPECT_EQ(KOR_StopRelTimer(&timer), 0u);
    ASSERT_EQ(KOR_SetWatchdog(0, nullptr, nullptr), 0u);
    ASSERT_EQ(KOR_StopTraceFile(), 0u);

    Expect expect;
    // PID 1 gets the 60 blocks of the burst and one time-out, 61 slices in all. PID 0 has only the
    // block that held the loop.
    expect.slices = {{0, 1}, {1, kBurst + 1}};
    expect.fidOf = {{0, 0}, {1, 0}};
    expect.timeouts = {{0, 0}, {1, 1}};
    expect.maxDepth = {{0, kBurst - 1}};
    expect.instants = {{"watchdog busy", 1}};
    expect.dropped = 0;
    EXPECT_EQ(CheckTrace(path, expect), "");
}

TEST_F(Systrace, AFullBufferDropsAndCountsTheRest)
{
    SKIP_WITHOUT_PYTHON();
    // Each delivery takes one place in the buffer and nothing else is recorded here, so 10 of the
    // 37 slices are kept and 27 are counted as dropped.
    constexpr uint32_t kKept = 10, kSent = 37;
    Delivered delivered;
    g_msg = [&delivered](uint32_t pid, MsgBlock *) { delivered.n[pid].fetch_add(1); };
    RegisterAllFromFid0(1);
    HookedHost host({0}, 1);
    ASSERT_EQ(host.Start(), 0u);
    // Set before the recording starts, so that the recording is made with this size.
    ASSERT_EQ(KOR_SetTraceFileBuffer(kKept), 0u);
    const std::string path = File("tiny.json");
    ASSERT_EQ(KOR_StartTraceFile(path.c_str()), 0u);
    for (uint32_t i = 0; i < kSent; ++i) ASSERT_EQ(KOR_SendMsg(0, NewMsg(0, 0, i)), 0u);
    // All 37 blocks must still arrive: a full buffer costs recorded events, not deliveries.
    EXPECT_TRUE(WaitFor([&] { return delivered.Total() == kSent; }));
    ASSERT_EQ(KOR_StopTraceFile(), 0u);
    Expect expect;
    expect.slices = {{0, kKept}};
    expect.dropped = kSent - kKept;
    EXPECT_EQ(CheckTrace(path, expect), "");
}

// ---------------------------------------------------------------------------
// Starts and stops from several threads, across shut-down and start-up
// ---------------------------------------------------------------------------

TEST_F(Systrace, StartsAndStopsFromSeveralThreadsAcrossRestarts)
{
    const uint32_t kRounds = (dzt::kSlowTarget || dzt::kTsan) ? 4 : 12;
    constexpr uint32_t kSwitchers = 4;
    // PID 0 keeps sending itself the next block until shut-down refuses it,
    // so deliveries store events while the switchers stop recordings.
    g_msg = [](uint32_t pid, MsgBlock *) {
        // The result is ignored on purpose. A refusal at shut-down is what ends the chain of
        // blocks.
        if (pid == 0) (void)KOR_SendMsg(0, NewMsg(0, 0, 0));
    };
    RegisterAllFromFid0(4);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> badCodes{0};
    std::vector<std::string> paths;
    // Every path is made before the first thread starts, because File changes a vector without a
    // lock and the threads keep references into paths.
    for (uint32_t t = 0; t < kSwitchers; ++t) paths.push_back(File("switch-" + std::to_string(t) + ".json"));
    std::vector<std::thread> switchers;
    for (uint32_t t = 0; t < kSwitchers; ++t) {
        // The index is captured by value, as the loop goes on changing its own t while the thread
        // starts.
        switchers.emplace_back([&, t] {
            const std::string &path = paths[t];
            while (!done.load()) {
                const uint32_t s = KOR_StartTraceFile(path.c_str());
                // The threads share one recording, so a start may find another thread's still
                // active, and a stop may find that another thread has ended it already. Those two
                // answers and KOR_OK are accepted; any other is counted.
                if (s != KOR_OK && s != KOR_ERR_TRACE_FILE_ACTIVE) badCodes.fetch_add(1);
                std::this_thread::sleep_for(milliseconds(1));
                const uint32_t e = KOR_StopTraceFile();
                if (e != KOR_OK && e != KOR_ERR_TRACE_FILE_IDLE) badCodes.fetch_add(1);
            }
        });
    }
    // The switchers end however the rounds end.
    struct Joiner {
        std::atomic<bool> &done;
        std::vector<std::thread> &threads;
        ~Joiner()
        {
            done = true;
            for (auto &t : threads) t.join();
        }
    };
    {
        // The inner scope ends before the last stop and the check of badCodes, so no switcher can
        // start another recording or add to the count after that.
        const Joiner joiner{done, switchers};
        for (uint32_t r = 0; r < kRounds; ++r) {
            HookedHost host({0, 1, 0, 1}, 2);
            ASSERT_EQ(host.Start(), 0u) << "round " << r;
            // Each PID gets 50 of the 200 blocks. Those to PID 0 each begin a chain that renews
            // itself, so about 50 blocks keep going round until shut-down.
            for (uint32_t i = 0; i < 200; ++i) EXPECT_EQ(KOR_SendMsg(i % 4, NewMsg(i % 4, i % 4, i)), 0u);
            std::this_thread::sleep_for(milliseconds(20));
            // Shuts down while the switchers go on starting and stopping, so switches also fall
            // into the shut-down and into the time when no host runs.
            ASSERT_EQ(ORVANE_TalvoAdaptDeInit(), 0u);
        }
    }
    (void)KOR_StopTraceFile();
    EXPECT_EQ(badCodes.load(), 0u);
}

}  // namespace
