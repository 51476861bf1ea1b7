/*
 * neb_fault.cpp - the test-only fault-injection library (libneb_fault.so).
 *
 * It defines every RAXO_ operation of neb_os_adapter.h (the adapter's own
 * leak-report API excepted). A test executable links it before
 * libneb_os_adapter.so, so these definitions come first in the global symbol
 * lookup that libneb_dozudovur.so's calls (and the test's own) go through.
 * Each wrapper counts the call, checks the rules of its operation, and either
 * forwards to the real operation - found lazily with dlsym(RTLD_NEXT, name)
 * and cached in an atomic pointer - or returns the rule's value without
 * calling it. See tests/README.md.
 *
 * The library itself never allocates: its tables are static, and it reaches
 * the real adapter only to forward a call. Production builds never link it.
 */
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "neb_os_adapter.h"

// The interface functions are exported; everything else stays hidden (the
// project builds with hidden visibility by default).
#pragma GCC visibility push(default)
#include "neb_fault.h"
#pragma GCC visibility pop

/*
 * Every interposed operation: result type, name, parameter list, argument
 * list. The compiler checks each line against the declaration in
 * neb_os_adapter.h (a C function cannot be redeclared with other types), and
 * the self-test checks that the header declares no RAXO_ operation missing
 * here.
 */
#define NEB_FAULT_OPS(X)                                                                                               \
    /* tracked memory */                                                                                               \
    X(void *, RAXO_MemTypeMallocD, (uint32_t a0, uint32_t a1, uint32_t a2, const char *a3), (a0, a1, a2, a3))          \
    X(void, RAXO_MemTypeFreeD, (void *a0, uint32_t a1, uint32_t a2, const char *a3), (a0, a1, a2, a3))                 \
    /* mutexes and semaphores */                                                                                       \
    X(int32_t, RAXO_MutexInit, (RAXO_MUTEX_T * a0, const void *a1), (a0, a1))                                          \
    X(int32_t, RAXO_MutexLock, (RAXO_MUTEX_T * a0), (a0))                                                              \
    X(int32_t, RAXO_MutexUnLock, (RAXO_MUTEX_T * a0), (a0))                                                            \
    X(int32_t, RAXO_MutexDestroy, (RAXO_MUTEX_T * a0), (a0))                                                           \
    X(int32_t, RAXO_SemInit, (RAXO_SEM_T * a0, int32_t a1, uint32_t a2), (a0, a1, a2))                                 \
    X(int32_t, RAXO_SemWait, (RAXO_SEM_T * a0), (a0))                                                                  \
    X(int32_t, RAXO_SemPost, (RAXO_SEM_T * a0), (a0))                                                                  \
    X(int32_t, RAXO_SemDestroy, (RAXO_SEM_T * a0), (a0))                                                               \
    X(int32_t, RAXO_SemWaitTimeOut, (RAXO_SEM_T * a0, uint32_t a1), (a0, a1))                                          \
    X(int32_t, RAXO_SemTimedWait, (RAXO_SEM_T * a0, const RAXO_TIMEVAL_T *a1), (a0, a1))                               \
    X(int32_t, RAXO_SemWaitWatched, (RAXO_SEM_T * a0, uint32_t a1, void *const *a2, uint32_t *a3), (a0, a1, a2, a3))   \
    /* threads */                                                                                                      \
    X(int32_t, RAXO_PthreadAttrInit, (RAXO_PTHREAD_ATTR_T * a0), (a0))                                                 \
    X(int32_t, RAXO_PthreadAttrSetSchedpolicy, (RAXO_PTHREAD_ATTR_T * a0, int32_t a1), (a0, a1))                       \
    X(int32_t, RAXO_PthreadAttrSetSchedparam, (RAXO_PTHREAD_ATTR_T * a0, const RAXO_SCHED_PARAM_T *a1), (a0, a1))      \
    X(int32_t, RAXO_PthreadCreate,                                                                                     \
      (RAXO_PTHREAD_T * a0, const RAXO_PTHREAD_ATTR_T *a1, RAXO_THREAD_FUNC a2, void *a3), (a0, a1, a2, a3))           \
    X(int32_t, RAXO_PthreadJoin, (RAXO_PTHREAD_T a0, void **a1), (a0, a1))                                             \
    X(int32_t, RAXO_PthreadCancel, (RAXO_PTHREAD_T a0), (a0))                                                          \
    X(int32_t, RAXO_PthreadDetach, (RAXO_PTHREAD_T a0), (a0))                                                          \
    X(int32_t, RAXO_PthreadSetName, (RAXO_PTHREAD_T a0, const char *a1), (a0, a1))                                     \
    X(void, RAXO_CleanupPush, (RAXO_CLEANUP_T * a0, void (*a1)(void *), void *a2), (a0, a1, a2))                       \
    X(void, RAXO_CleanupPop, (RAXO_CLEANUP_T * a0), (a0))                                                              \
    /* relative timers */                                                                                              \
    X(int32_t, RAXO_StartTimerTask, (RAXO_PTHREAD_T * a0, void *a1), (a0, a1))                                         \
    X(RAXO_TIMER_T, RAXO_CreateRelTimerM, (RAXO_TIMER_FUNC a0, uint32_t a1, uint32_t a2, const char *a3),              \
      (a0, a1, a2, a3))                                                                                                \
    X(int32_t, RAXO_StartRelTimer, (RAXO_TIMER_T a0, uint32_t a1, void *a2), (a0, a1, a2))                             \
    X(int32_t, RAXO_StopRelTimer_Safe, (RAXO_TIMER_T a0, void *a1, void *a2), (a0, a1, a2))                            \
    X(int32_t, RAXO_FreeRelTimer, (RAXO_TIMER_T a0), (a0))                                                             \
    X(void, RAXO_FreeRelTimerArg_safe, (void *a0), (a0))                                                               \
    /* time, sleep, comparison */                                                                                      \
    X(int32_t, RAXO_GetTimeOfDay, (RAXO_TIMEVAL_T * a0, RAXO_TIMEZONE_T * a1), (a0, a1))                               \
    X(uint32_t, RAXO_GetSysRunTime, (void), ())                                                                        \
    X(uint64_t, RAXO_GetFineTimeNs, (void), ())                                                                        \
    X(int32_t, RAXO_SleepMs, (uint32_t a0), (a0))                                                                      \
    X(int32_t, RAXO_StriCmp, (const char *a0, const char *a1), (a0, a1))                                               \
    X(int32_t, RAXO_MemCmp, (const void *a0, const void *a1, uint32_t a2), (a0, a1, a2))                               \
    /* sockets */                                                                                                      \
    X(int32_t, RAXO_InitSocket, (void), ())                                                                            \
    X(int32_t, RAXO_Socket, (int32_t a0, int32_t a1, int32_t a2), (a0, a1, a2))                                        \
    X(int32_t, RAXO_CloseSocket, (int32_t a0), (a0))                                                                   \
    X(int32_t, RAXO_Bind, (int32_t a0, const struct sockaddr *a1, uint32_t a2), (a0, a1, a2))                          \
    X(int32_t, RAXO_Connect, (int32_t a0, const struct sockaddr *a1, uint32_t a2), (a0, a1, a2))                       \
    X(int32_t, RAXO_Listen, (int32_t a0, int32_t a1), (a0, a1))                                                        \
    X(int32_t, RAXO_Accept, (int32_t a0, struct sockaddr * a1, socklen_t * a2), (a0, a1, a2))                          \
    X(int32_t, RAXO_GetSockName, (int32_t a0, struct sockaddr * a1, socklen_t * a2), (a0, a1, a2))                     \
    X(int32_t, RAXO_GetPeerName, (int32_t a0, struct sockaddr * a1, socklen_t * a2), (a0, a1, a2))                     \
    X(int32_t, RAXO_Recv, (int32_t a0, void *a1, uint32_t a2, int32_t a3), (a0, a1, a2, a3))                           \
    X(int32_t, RAXO_Recvfrom, (int32_t a0, void *a1, uint32_t a2, int32_t a3, struct sockaddr *a4, socklen_t *a5),     \
      (a0, a1, a2, a3, a4, a5))                                                                                        \
    X(int32_t, RAXO_Send, (int32_t a0, const void *a1, uint32_t a2, int32_t a3), (a0, a1, a2, a3))                     \
    X(int32_t, RAXO_Sendto,                                                                                            \
      (int32_t a0, const void *a1, uint32_t a2, int32_t a3, const struct sockaddr *a4, uint32_t a5),                   \
      (a0, a1, a2, a3, a4, a5))                                                                                        \
    X(int32_t, RAXO_Select, (int32_t a0, fd_set * a1, fd_set * a2, fd_set * a3, struct timeval * a4),                  \
      (a0, a1, a2, a3, a4))                                                                                            \
    X(int32_t, RAXO_IoctlSocket, (int32_t a0, int32_t a1, void *a2), (a0, a1, a2))                                     \
    X(int32_t, RAXO_SetSockOpt, (int32_t a0, int32_t a1, int32_t a2, const void *a3, uint32_t a4),                     \
      (a0, a1, a2, a3, a4))                                                                                            \
    X(int32_t, RAXO_GetSockOpt, (int32_t a0, int32_t a1, int32_t a2, void *a3, socklen_t *a4), (a0, a1, a2, a3, a4))   \
    X(int32_t, RAXO_Inet_Pton, (int32_t a0, const char *a1, void *a2), (a0, a1, a2))

namespace {

enum OpId : unsigned {
#define NEB_FAULT_ENUM(R, NAME, PARAMS, ARGS) kOp_##NAME,
    NEB_FAULT_OPS(NEB_FAULT_ENUM)
#undef NEB_FAULT_ENUM
        kOpCount
};

const char *const kOpNames[kOpCount] = {
#define NEB_FAULT_NAME(R, NAME, PARAMS, ARGS) #NAME,
    NEB_FAULT_OPS(NEB_FAULT_NAME)
#undef NEB_FAULT_NAME
};

// A plain pthread mutex (statically initialised, never throws).
class Guard {
public:
    explicit Guard(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~Guard() { pthread_mutex_unlock(&m_); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    pthread_mutex_t &m_;
};

/* ---- Per-operation state: all atomics, all constant-initialised ---- */

struct OpState {
    std::atomic<uint32_t> calls{0};     // calls since the last reset
    std::atomic<uint32_t> failures{0};  // of those, the ones a rule made fail
    // Lowest call number any rule of the op applies to (UINT32_MAX: none).
    // Calls below it take no lock: with no rule, or before the nth call, the
    // wrapper costs two atomic operations.
    std::atomic<uint32_t> armedFrom{UINT32_MAX};
    std::atomic<void *> real{nullptr};  // the real operation, once resolved
};

OpState g_ops[kOpCount];

/* ---- Rules: a small static table behind a lock ---- */

constexpr size_t kMaxRules = 256;

struct Rule {
    bool used;
    OpId op;
    uint32_t first;  // first call number (since reset) it applies to
    uint32_t last;   // last one: first for "nth", UINT32_MAX for "from"
    int64_t value;
    int err;  // errno the failed call sets, 0: errno untouched
};

pthread_mutex_t g_ruleMutex = PTHREAD_MUTEX_INITIALIZER;
Rule g_rules[kMaxRules];

/* ---- Recording: a bounded static buffer behind a lock ---- */

std::atomic<int> g_recording{0};
pthread_mutex_t g_recordMutex = PTHREAD_MUTEX_INITIALIZER;
neb_fault_call_t g_record[NEB_FAULT_RECORD_CAPACITY];
size_t g_recordCount = 0;
uint64_t g_recordDropped = 0;

[[noreturn]] void Die(const char *what, const char *op)
{
    std::fprintf(stderr, "neb_fault: %s: %s\n", what, op != nullptr ? op : "(null)");
    std::fflush(stderr);
    std::abort();
}

// Index of a named operation, or kOpCount.
OpId FindOp(const char *op)
{
    if (op != nullptr) {
        for (unsigned i = 0; i < kOpCount; ++i) {
            if (std::strcmp(kOpNames[i], op) == 0) {
                return static_cast<OpId>(i);
            }
        }
    }
    return kOpCount;
}

OpId RequireOp(const char *op)
{
    const OpId id = FindOp(op);
    if (id == kOpCount) {
        Die("not an interposed adapter operation (see neb_fault_op_name)", op);
    }
    return id;
}

// Under g_ruleMutex: the op's armedFrom after its rules changed.
void Rearm(OpId id)
{
    uint32_t lowest = UINT32_MAX;
    for (const Rule &r : g_rules) {
        if (r.used && r.op == id && r.first < lowest) {
            lowest = r.first;
        }
    }
    g_ops[id].armedFrom.store(lowest, std::memory_order_release);
}

void AddRule(const char *op, uint32_t nth, int64_t value, int err, bool from)
{
    const OpId id = RequireOp(op);
    if (nth == 0) {
        nth = 1;
    }
    Guard lock(g_ruleMutex);
    const uint64_t first = static_cast<uint64_t>(g_ops[id].calls.load(std::memory_order_relaxed)) + nth;
    if (first > UINT32_MAX) {
        return;  // a call that can never come
    }
    for (Rule &r : g_rules) {
        if (!r.used) {
            r.used = true;
            r.op = id;
            r.first = static_cast<uint32_t>(first);
            r.last = from ? UINT32_MAX : static_cast<uint32_t>(first);
            r.value = value;
            r.err = err;
            Rearm(id);
            return;
        }
    }
    Die("too many rules at once (neb_fault_clear or neb_fault_reset first)", op);
}

// Whether call number n of op fails, and with what value. A spent "nth" rule
// is removed so that the op returns to the lock-free path.
bool Match(OpId id, uint32_t n, int64_t *value, int *err)
{
    Guard lock(g_ruleMutex);
    for (Rule &r : g_rules) {
        if (r.used && r.op == id && n >= r.first && n <= r.last) {
            *value = r.value;
            *err = r.err;
            if (r.first == r.last) {
                r.used = false;
                Rearm(id);
            }
            return true;
        }
    }
    return false;
}

void ClearRules(OpId id)
{
    for (Rule &r : g_rules) {
        if (r.used && r.op == id) {
            r.used = false;
        }
    }
    Rearm(id);
}

/* ---- Conversions between the operations' types and the record's ---- */

template <typename T> uint64_t Widen(T v)
{
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
    } else {
        static_assert(std::is_integral_v<T>, "argument neither pointer nor integer");
        return static_cast<uint64_t>(v);  // signed values sign-extend
    }
}

template <typename R> int64_t ResultValue(R v)
{
    if constexpr (std::is_pointer_v<R>) {
        return static_cast<int64_t>(reinterpret_cast<intptr_t>(v));
    } else {
        return static_cast<int64_t>(v);
    }
}

template <typename R> R ForcedResult(int64_t value)
{
    if constexpr (std::is_pointer_v<R>) {
        return reinterpret_cast<R>(static_cast<uintptr_t>(value));  // 0: null
    } else {
        return static_cast<R>(value);
    }
}

void Record(OpId id, const uint64_t *args, uint32_t argc, int64_t result, bool failed)
{
    const uint64_t thread = Widen(pthread_self());
    Guard lock(g_recordMutex);
    if (g_recordCount >= NEB_FAULT_RECORD_CAPACITY) {
        ++g_recordDropped;
        return;
    }
    neb_fault_call_t &c = g_record[g_recordCount++];
    c.op = kOpNames[id];
    for (uint32_t i = 0; i < 6; ++i) {
        c.args[i] = i < argc ? args[i] : 0;
    }
    c.argc = argc;
    c.result = result;
    c.failed = failed ? 1 : 0;
    c.thread = thread;
}

void *Resolve(OpId id)
{
    void *p = g_ops[id].real.load(std::memory_order_acquire);
    if (p == nullptr) {
        // RTLD_NEXT: the next definition after libneb_fault.so in the global
        // lookup order, i.e. the adapter's (or a wrapper loaded between).
        p = dlsym(RTLD_NEXT, kOpNames[id]);
        if (p == nullptr) {
            Die("the real operation was not found after libneb_fault.so (link libneb_os_adapter.so after it)",
                kOpNames[id]);
        }
        g_ops[id].real.store(p, std::memory_order_release);
    }
    return p;
}

#if defined(__GLIBC__)
// The loaded object that holds addr (null if none).
struct link_map *ObjectOf(void *addr)
{
    Dl_info info;
    struct link_map *map = nullptr;
    if (dladdr1(addr, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) == 0) {
        return nullptr;
    }
    return map;
}

// At load: the global definition of every operation must be this library's,
// or the executable's own (a test that interposes an operation itself and
// forwards with RTLD_NEXT). Any other object in front - the adapter, when a
// test links libneb_os_adapter.so before libneb_fault.so - would take every
// call and every rule would silently miss; say so and stop instead.
__attribute__((constructor)) void CheckLookupOrder()
{
    struct link_map *self = ObjectOf(reinterpret_cast<void *>(&CheckLookupOrder));
    if (self == nullptr) {
        return;
    }
    for (unsigned i = 0; i < kOpCount; ++i) {
        struct link_map *owner = ObjectOf(dlsym(RTLD_DEFAULT, kOpNames[i]));
        if (owner == nullptr || owner == self || owner->l_prev == nullptr) {
            continue;  // ours, or the executable's (the head of the load order)
        }
        std::fprintf(stderr,
                     "neb_fault: %s resolves to %s, which comes before libneb_fault.so in the "
                     "symbol lookup, so no call reaches the fault library: link neb_fault before "
                     "neb_os_adapter (dz_add_test(... LIBS neb_fault))\n",
                     kOpNames[i], owner->l_name != nullptr ? owner->l_name : "?");
        std::fflush(stderr);
        std::abort();
    }
}
#endif

/* ---- The one wrapper, instantiated per operation ---- */

template <OpId kOp, typename F> struct Wrap;

template <OpId kOp, typename R, typename... A> struct Wrap<kOp, R (*)(A...)> {
    using Fn = R (*)(A...);

    static R Call(A... a)
    {
        OpState &st = g_ops[kOp];
        const uint32_t n = st.calls.fetch_add(1, std::memory_order_relaxed) + 1;
        int64_t forced = 0;
        int err = 0;
        const bool fail = n >= st.armedFrom.load(std::memory_order_acquire) && Match(kOp, n, &forced, &err);
        if (fail) {
            st.failures.fetch_add(1, std::memory_order_relaxed);
        }
        const bool rec = g_recording.load(std::memory_order_relaxed) != 0;
        const uint64_t args[sizeof...(A) + 1] = {Widen(a)..., 0};
        if constexpr (std::is_void_v<R>) {
            if (!fail) {
                reinterpret_cast<Fn>(Resolve(kOp))(a...);
            }
            if (rec) {
                Record(kOp, args, sizeof...(A), 0, fail);
            }
            if (fail && err != 0) {
                errno = err;
            }
        } else {
            R r = fail ? ForcedResult<R>(forced) : reinterpret_cast<Fn>(Resolve(kOp))(a...);
            if (rec) {
                Record(kOp, args, sizeof...(A), ResultValue(r), fail);
            }
            if (fail && err != 0) {
                errno = err;  // last, after anything that might touch it
            }
            return r;
        }
    }
};

static_assert(sizeof(uint64_t) >= sizeof(uintptr_t), "pointers must fit the record");

}  // namespace

/* ---- The interposed operations ---- */

#define NEB_FAULT_DEFINE(R, NAME, PARAMS, ARGS)                                                                        \
    extern "C" R NAME PARAMS { return Wrap<kOp_##NAME, decltype(&::NAME)>::Call ARGS; }
NEB_FAULT_OPS(NEB_FAULT_DEFINE)
#undef NEB_FAULT_DEFINE

/* ---- The interface ---- */

extern "C" void neb_fault_reset(void)
{
    {
        Guard lock(g_ruleMutex);
        for (unsigned i = 0; i < kOpCount; ++i) {
            ClearRules(static_cast<OpId>(i));
            g_ops[i].calls.store(0, std::memory_order_relaxed);
            g_ops[i].failures.store(0, std::memory_order_relaxed);
        }
    }
    Guard lock(g_recordMutex);
    g_recordCount = 0;
    g_recordDropped = 0;
}

extern "C" void neb_fault_fail_nth(const char *op, uint32_t nth, int64_t value) { AddRule(op, nth, value, 0, false); }

extern "C" void neb_fault_fail_from(const char *op, uint32_t nth, int64_t value) { AddRule(op, nth, value, 0, true); }

extern "C" void neb_fault_fail_nth_errno(const char *op, uint32_t nth, int64_t value, int err)
{
    AddRule(op, nth, value, err, false);
}

extern "C" void neb_fault_fail_from_errno(const char *op, uint32_t nth, int64_t value, int err)
{
    AddRule(op, nth, value, err, true);
}

extern "C" void neb_fault_clear(const char *op)
{
    const OpId id = RequireOp(op);
    Guard lock(g_ruleMutex);
    ClearRules(id);
}

extern "C" uint32_t neb_fault_calls(const char *op)
{
    return g_ops[RequireOp(op)].calls.load(std::memory_order_relaxed);
}

extern "C" uint32_t neb_fault_failures(const char *op)
{
    return g_ops[RequireOp(op)].failures.load(std::memory_order_relaxed);
}

extern "C" uint32_t neb_fault_total_calls(const char *const *ops, size_t n)
{
    uint32_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        total += neb_fault_calls(ops[i]);
    }
    return total;
}

extern "C" int neb_fault_is_op(const char *op) { return FindOp(op) != kOpCount ? 1 : 0; }

extern "C" size_t neb_fault_op_count(void) { return kOpCount; }

extern "C" const char *neb_fault_op_name(size_t index) { return index < kOpCount ? kOpNames[index] : nullptr; }

extern "C" void neb_fault_record(int on) { g_recording.store(on != 0 ? 1 : 0, std::memory_order_relaxed); }

extern "C" size_t neb_fault_recorded(neb_fault_call_t *out, size_t max)
{
    Guard lock(g_recordMutex);
    const size_t n = g_recordCount < max ? g_recordCount : max;
    if (n > 0 && out != nullptr) {
        std::memcpy(out, g_record, n * sizeof(neb_fault_call_t));
    }
    return g_recordCount;
}

extern "C" uint64_t neb_fault_record_dropped(void)
{
    Guard lock(g_recordMutex);
    return g_recordDropped;
}
