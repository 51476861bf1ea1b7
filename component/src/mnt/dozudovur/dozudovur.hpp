/*
 * dozudovur.hpp - C++17 conveniences over talvo_adapt.h, header-only.
 *
 * A whole host without a C call: the PID and FID tables built with typed
 * numbers and PIDs whose init and message functions are any callables
 * (HostConfig); owners for what a host starts and must stop (the framework,
 * a self task, a queue, a single timer, a timer group, the trace sink, the
 * watchdog); a message handle that frees its block unless a send has taken
 * it; a typed send of a trivially copyable body; std::chrono durations where
 * the C interface takes milliseconds; the health figures and their text;
 * the leak report; results as a small type that prints its text
 * (KOR_ResultText).
 *
 * Everything here is inline and calls the C interface directly; nothing on
 * the send path allocates beyond what the C call allocates and nothing is
 * virtual, so a send through these wrappers costs what the C send costs.
 *
 * Exceptions: the checked constructors (Framework, SelfTask) throw
 * dozudovur::Error when the translation unit is built with exceptions;
 * without them, using one stops the build with a message naming the
 * std::nothrow form. Nothing else throws. The library calls the host's
 * init, message, report and callback functions from C: an exception must
 * not leave them (the wrappers' own trampolines are noexcept, so one ends
 * the process instead of unwinding through the library).
 *
 * Cancellation: a deleted self task ends inside an adapter wait, which on
 * glibc unwinds its stack; an unwind that meets a noexcept frame ends the
 * process. So the calls that may wait (sends, queue reads and writes, Sleep)
 * and a self task's trampoline are not noexcept.
 *
 * Durations: a duration is rounded up to whole milliseconds; one of
 * 0xFFFFFFFF ms (about 49.7 days) or more, up to duration::max(), becomes
 * 0xFFFFFFFF ms, the longest the C calls take; nothing overflows on the way.
 */
#ifndef DOZUDOVUR_HPP
#define DOZUDOVUR_HPP

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#include <stdexcept>
#define DOZUDOVUR_HPP_EXCEPTIONS 1
#endif

#include "talvo_adapt.h"

namespace dozudovur {

/* ---- Results ---------------------------------------------------------- */

/*
 * A result code of the library. Converts to the plain code (0 is success,
 * as in C), prints as "0x20050018 (queue read: time-out while waiting for
 * a message)".
 */
class Result {
public:
    constexpr Result() noexcept = default;
    constexpr Result(uint32_t ulCode) noexcept : code_(ulCode) {}  // NOLINT: implicit on purpose
    constexpr operator uint32_t() const noexcept { return code_; }
    constexpr uint32_t code() const noexcept { return code_; }
    constexpr bool ok() const noexcept { return code_ == KOR_OK; }
    const char *text() const noexcept { return KOR_ResultText(code_); }

private:
    uint32_t code_ = KOR_OK;
};

inline std::ostream &operator<<(std::ostream &os, Result r)
{
    const std::ios_base::fmtflags flags = os.flags();
    os << "0x" << std::hex << r.code();
    os.flags(flags);
    return os << " (" << r.text() << ')';
}

#if defined(DOZUDOVUR_HPP_EXCEPTIONS)
/* What the checked Framework constructor throws: what() names the call, the
 * code and its text. */
class Error : public std::runtime_error {
public:
    Error(const char *pcCall, Result r) : std::runtime_error(Describe(pcCall, r)), result_(r) {}
    Result result() const noexcept { return result_; }

private:
    static std::string Describe(const char *pcCall, Result r)
    {
        char code[16];
        (void)std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(r.code()));
        return std::string(pcCall) + " failed: " + code + " (" + r.text() + ")";
    }
    Result result_;
};
#endif

/* ---- Durations -------------------------------------------------------- */

namespace detail {
/* Whole milliseconds, rounded up, within 0 .. 0xFFFFFFFF, with no overflow
 * for any count of any period. An integer count of milliseconds or a finer
 * or coarser whole unit is divided or compared before it is multiplied;
 * other periods and floating-point counts go through long double (an
 * integer count is exact there, a quotient that is a whole number stays
 * one), and what lies beyond 32 bits clamps before it becomes an integer. */
template <typename Rep, typename Period> constexpr uint32_t ToMs(std::chrono::duration<Rep, Period> d) noexcept
{
    using InMs = std::ratio_divide<Period, std::milli>;
    constexpr uint64_t kMax = UINT32_MAX;
    if constexpr (std::is_integral_v<Rep> && (InMs::num == 1 || InMs::den == 1)) {
        if (d.count() <= 0) return 0U;
        const auto n = static_cast<uint64_t>(d.count());
        if constexpr (InMs::num == 1) {
            constexpr auto kDen = static_cast<uint64_t>(InMs::den);
            const uint64_t whole = n / kDen + (n % kDen != 0U ? 1U : 0U);
            return whole >= kMax ? UINT32_MAX : static_cast<uint32_t>(whole);
        } else {
            constexpr auto kNum = static_cast<uint64_t>(InMs::num);
            return n > kMax / kNum ? UINT32_MAX : static_cast<uint32_t>(n * kNum);
        }
    } else {
        const long double ms = static_cast<long double>(d.count()) * InMs::num / InMs::den;
        if (!(ms > 0.0L)) return 0U;  // zero, negative, NaN
        if (ms >= static_cast<long double>(kMax)) return UINT32_MAX;
        const auto whole = static_cast<uint32_t>(ms);
        return static_cast<long double>(whole) < ms ? whole + 1U : whole;
    }
}
/* A wait's limit: the C interface reads 0 as "no limit", so a limit that
 * rounds to 0 becomes the shortest real wait, 1 ms. */
template <typename Rep, typename Period> constexpr uint32_t ToWaitMs(std::chrono::duration<Rep, Period> d) noexcept
{
    const uint32_t ms = ToMs(d);
    return ms == 0U ? 1U : ms;
}
/* False for every T: a static_assert in a template that only a use
 * instantiates. */
template <typename T> constexpr bool kNever = false;
/* What a checked constructor says when the build has no exceptions. */
#define DOZUDOVUR_HPP_NEEDS_EXCEPTIONS(T, form)                                                                        \
    static_assert(::dozudovur::detail::kNever<T>,                                                                      \
                  "this form throws dozudovur::Error, and this build has no exceptions: use " form                     \
                  " and check result()")
}  // namespace detail

/* ---- PID and FID tables ----------------------------------------------- */

/* A FID number and a PID number: typed, so one is never passed for the other. */
struct Fid {
    uint32_t value;
    constexpr operator uint32_t() const noexcept { return value; }  // NOLINT: implicit on purpose
};
struct Pid {
    uint32_t value;
    constexpr operator uint32_t() const noexcept { return value; }  // NOLINT: implicit on purpose
};

class HostConfig;
namespace detail {
/* The host whose callables the trampolines below call: set by Framework's
 * start-up, cleared by its shut-down (one framework per process, as in C).
 * Stored with release and loaded with acquire: a trampoline that sees the
 * host sees the tables built before it was set. */
inline std::atomic<const HostConfig *> &ActiveHost() noexcept
{
    static std::atomic<const HostConfig *> p{nullptr};
    return p;
}
template <uint32_t I> uint32_t FidInitAt(uint32_t ulPhase) noexcept;
template <uint32_t I> uint32_t PidInitAt(uint32_t ulPhase) noexcept;
template <uint32_t I> uint32_t PidMsgAt(MsgBlock *pMsg) noexcept;
/* The callable as an init function: its uint32_t result (0 success), or 0
 * when it returns nothing. */
template <typename F> std::function<uint32_t(uint32_t)> AsInit(F &&f)
{
    using Fn = std::decay_t<F>;
    return [fn = Fn(std::forward<F>(f))](uint32_t ulPhase) mutable -> uint32_t {
        if constexpr (std::is_void_v<std::invoke_result_t<Fn &, uint32_t>>) {
            fn(ulPhase);
            return 0U;
        } else {
            return static_cast<uint32_t>(fn(ulPhase));
        }
    };
}
}  // namespace detail

/*
 * The host's two tables, built in order: each AddFid is the next FID, each
 * AddPid the next PID, served by the FID given. A PID's init and message
 * functions, and a FID's init function, are any callables (functions,
 * lambdas with captures): init as uint32_t(uint32_t phase), 0 for success
 * (or returning nothing), message as void(MsgBlock &) or void(MsgBlock *)
 * (a result is ignored). The FID's own init function registers its PIDs in
 * phase 0, before it calls the host's. At most kMaxFids FIDs and kMaxPids
 * PIDs; an Add beyond, or for a FID not added, or an init order above 14, is
 * refused: result() holds the first refusal and the framework does not
 * start. Build it on one thread; it must outlive the Framework started
 * with it and is not changed while that runs.
 *
 *   dozudovur::HostConfig host;
 *   const dozudovur::Fid front = host.AddFid();
 *   const dozudovur::Pid client = host.AddPid(front, [&](MsgBlock &m) { ... });
 *   dozudovur::Framework fw(std::nothrow, host);
 */
class HostConfig {
public:
    static constexpr uint32_t kMaxFids = 32;
    static constexpr uint32_t kMaxPids = 128;
    using InitFn = std::function<uint32_t(uint32_t)>;
    using MsgFn = std::function<void(MsgBlock &)>;

    HostConfig() = default;
    HostConfig(const HostConfig &) = delete;
    HostConfig &operator=(const HostConfig &) = delete;

    /* The next FID; its init function runs in pass initOrder (0 to 14). */
    Fid AddFid(uint32_t ulInitOrder = 0) { return AddFidWith(ulInitOrder, InitFn()); }
    template <typename Init> Fid AddFid(uint32_t ulInitOrder, Init &&init)
    {
        return AddFidWith(ulInitOrder, detail::AsInit(std::forward<Init>(init)));
    }
    /* The next PID, on fid, with an init function that returns 0. */
    template <typename Msg> Pid AddPid(Fid fid, Msg &&msg)
    {
        return AddPid(
            fid, [](uint32_t) { return 0U; }, std::forward<Msg>(msg));
    }
    template <typename Init, typename Msg> Pid AddPid(Fid fid, Init &&init, Msg &&msg)
    {
        if (fid.value >= fids_.size()) return Refuse<Pid>(KOR_ERR_REG_FID_RANGE);
        if (pids_.size() >= kMaxPids) return Refuse<Pid>(KOR_ERR_REG_PID_RANGE);
        const auto ulPid = static_cast<uint32_t>(pids_.size());
        pids_.push_back(PidEntry{fid.value, detail::AsInit(std::forward<Init>(init)), AsMsg(std::forward<Msg>(msg))});
        map_.push_back(PidToFid{ulPid, fid.value});
        return Pid{ulPid};
    }

    /* KOR_OK, or the first refused Add's code. */
    Result result() const noexcept { return result_; }
    bool ok() const noexcept { return result_.ok(); }
    uint32_t FidCount() const noexcept { return static_cast<uint32_t>(fids_.size()); }
    uint32_t PidCount() const noexcept { return static_cast<uint32_t>(pids_.size()); }
    /* The C tables, to look at: their init functions reach the callables
     * only for a framework started with Framework(std::nothrow, host). */
    const PidToFid *PidTable() const noexcept { return map_.data(); }
    const FidConfig *FidTable() const noexcept { return config_.data(); }

private:
    template <uint32_t I> friend uint32_t detail::FidInitAt(uint32_t) noexcept;
    template <uint32_t I> friend uint32_t detail::PidInitAt(uint32_t) noexcept;
    template <uint32_t I> friend uint32_t detail::PidMsgAt(MsgBlock *) noexcept;

    struct PidEntry {
        uint32_t ulFid;
        InitFn init;
        MsgFn msg;
    };
    template <typename Msg> static MsgFn AsMsg(Msg &&m)
    {
        using Fn = std::decay_t<Msg>;
        return [fn = Fn(std::forward<Msg>(m))](MsgBlock &stMsg) mutable {
            if constexpr (std::is_invocable_v<Fn &, MsgBlock &>) {
                (void)fn(stMsg);
            } else {
                (void)fn(&stMsg);
            }
        };
    }
    template <typename T> T Refuse(uint32_t ulCode)
    {
        if (result_.ok()) result_ = ulCode;
        return T{UINT32_MAX};
    }
    Fid AddFidWith(uint32_t ulInitOrder, InitFn init);

    uint32_t RegisterPidsOf(uint32_t ulFid) const noexcept;
    uint32_t FidInit(uint32_t ulFid, uint32_t ulPhase) const noexcept
    {
        if (ulPhase == 0) {
            const uint32_t r = RegisterPidsOf(ulFid);
            if (r != KOR_OK) return r;
        }
        return fids_[ulFid] ? fids_[ulFid](ulPhase) : 0U;
    }

    std::vector<InitFn> fids_;
    std::vector<PidEntry> pids_;
    std::vector<PidToFid> map_;
    std::vector<FidConfig> config_;
    Result result_;
};

namespace detail {
/* One plain function per table index, for the C tables. */
template <uint32_t I> uint32_t FidInitAt(uint32_t ulPhase) noexcept
{
    const HostConfig *h = ActiveHost().load(std::memory_order_acquire);
    return h == nullptr ? 0U : h->FidInit(I, ulPhase);
}
template <uint32_t I> uint32_t PidInitAt(uint32_t ulPhase) noexcept
{
    // Start-up thread only, like the C init functions.
    const HostConfig *h = ActiveHost().load(std::memory_order_acquire);
    return h == nullptr ? 0U : h->pids_[I].init(ulPhase);
}
template <uint32_t I> uint32_t PidMsgAt(MsgBlock *pMsg) noexcept
{
    // A PID's calls come from its one FID thread, one at a time.
    const HostConfig *h = ActiveHost().load(std::memory_order_acquire);
    if (h != nullptr) h->pids_[I].msg(*pMsg);
    return 0U;
}
template <std::size_t... I> constexpr std::array<InitFunc, sizeof...(I)> FidInits(std::index_sequence<I...>)
{
    return {&FidInitAt<static_cast<uint32_t>(I)>...};
}
template <std::size_t... I> constexpr std::array<InitFunc, sizeof...(I)> PidInits(std::index_sequence<I...>)
{
    return {&PidInitAt<static_cast<uint32_t>(I)>...};
}
template <std::size_t... I> constexpr std::array<MsgProcFunc, sizeof...(I)> PidMsgs(std::index_sequence<I...>)
{
    return {&PidMsgAt<static_cast<uint32_t>(I)>...};
}
inline constexpr auto kFidInits = FidInits(std::make_index_sequence<HostConfig::kMaxFids>{});
inline constexpr auto kPidInits = PidInits(std::make_index_sequence<HostConfig::kMaxPids>{});
inline constexpr auto kPidMsgs = PidMsgs(std::make_index_sequence<HostConfig::kMaxPids>{});
}  // namespace detail

inline Fid HostConfig::AddFidWith(uint32_t ulInitOrder, InitFn init)
{
    if (fids_.size() >= kMaxFids || ulInitOrder > 14U) return Refuse<Fid>(KOR_ERR_REG_FID_RANGE);
    const auto ulFid = static_cast<uint32_t>(fids_.size());
    fids_.push_back(std::move(init));
    config_.push_back(FidConfig{{0, 0, 0}, detail::kFidInits[ulFid], ulInitOrder, 0});
    return Fid{ulFid};
}

inline uint32_t HostConfig::RegisterPidsOf(uint32_t ulFid) const noexcept
{
    for (uint32_t p = 0; p < pids_.size(); ++p) {
        if (pids_[p].ulFid != ulFid) continue;
        const uint32_t r = KOR_RegisterPIDInfo(p, detail::kPidInits[p], detail::kPidMsgs[p]);
        if (r != KOR_OK) return r;
    }
    return KOR_OK;
}

/* ---- Framework -------------------------------------------------------- */

/*
 * Start-up in the constructor, shut-down in the destructor. Built, like the
 * C start-up, on one host thread and destroyed on a thread that is no FID
 * loop, once no other thread sends or registers.
 *   Framework fw(std::nothrow, host);         // check fw.result()
 *   Framework fw(host);                       // throws Error on failure
 *   Framework fw(std::nothrow, map, fids);    // the C tables
 * Without exceptions the throwing forms stop the build with a message. A
 * table of no entries is accepted (the C start-up builds nothing then).
 */
class Framework {
public:
    Framework(std::nothrow_t, const PidToFid *pstMap, uint32_t ulPidNum, const FidConfig *pstFids,
              uint32_t ulFidNum) noexcept
        : result_(ORVANE_TalvoConfig(pstMap, ulPidNum, pstFids, ulFidNum))
    {}
    template <std::size_t P, std::size_t F>
    Framework(std::nothrow_t, const PidToFid (&map)[P], const FidConfig (&fids)[F]) noexcept
        : Framework(std::nothrow, map, static_cast<uint32_t>(P), fids, static_cast<uint32_t>(F))
    {}
    Framework(std::nothrow_t, const HostConfig &host) noexcept : result_(Start(host)) {}

#if defined(DOZUDOVUR_HPP_EXCEPTIONS)
    Framework(const PidToFid *pstMap, uint32_t ulPidNum, const FidConfig *pstFids, uint32_t ulFidNum)
        : Framework(std::nothrow, pstMap, ulPidNum, pstFids, ulFidNum)
    {
        ThrowIfFailed();
    }
    template <std::size_t P, std::size_t F> Framework(const PidToFid (&map)[P], const FidConfig (&fids)[F])
        : Framework(map, static_cast<uint32_t>(P), fids, static_cast<uint32_t>(F))
    {}
    explicit Framework(const HostConfig &host) : Framework(std::nothrow, host) { ThrowIfFailed(); }
#else
    template <typename Map> Framework(const Map *, uint32_t, const FidConfig *, uint32_t)
    {
        DOZUDOVUR_HPP_NEEDS_EXCEPTIONS(Map, "Framework(std::nothrow, map, pids, fids, count)");
    }
    template <typename Map, std::size_t P, std::size_t F> Framework(const Map (&)[P], const FidConfig (&)[F])
    {
        DOZUDOVUR_HPP_NEEDS_EXCEPTIONS(Map, "Framework(std::nothrow, map, fids)");
    }
    template <typename Host, typename = std::enable_if_t<std::is_same_v<Host, HostConfig>>>
    explicit Framework(const Host &)
    {
        DOZUDOVUR_HPP_NEEDS_EXCEPTIONS(Host, "Framework(std::nothrow, host)");
    }
#endif
    ~Framework() { Shutdown(); }
    Framework(const Framework &) = delete;
    Framework &operator=(const Framework &) = delete;

    Result result() const noexcept { return result_; }
    bool ok() const noexcept { return result_.ok(); }
    /* Shuts down now (the destructor then does nothing). */
    void Shutdown() noexcept
    {
        if (running_) (void)ORVANE_TalvoAdaptDeInit();
        running_ = false;
        if (host_ != nullptr) detail::ActiveHost().store(nullptr, std::memory_order_release);
        host_ = nullptr;
    }

private:
    Result Start(const HostConfig &host) noexcept
    {
        if (!host.ok()) return host.result();
        const HostConfig *pstNone = nullptr;
        // One framework per process: a second one while the first runs
        // fails as the C start-up's first PID registration would.
        if (!detail::ActiveHost().compare_exchange_strong(pstNone, &host, std::memory_order_acq_rel)) {
            return KOR_ERR_REG_PID_DUP;
        }
        host_ = &host;
        const Result r = ORVANE_TalvoConfig(host.PidTable(), host.PidCount(), host.FidTable(), host.FidCount());
        if (!r.ok()) {
            detail::ActiveHost().store(nullptr, std::memory_order_release);
            host_ = nullptr;
        }
        return r;
    }
#if defined(DOZUDOVUR_HPP_EXCEPTIONS)
    void ThrowIfFailed()
    {
        // A failed start-up has shut down already: nothing to undo.
        if (!result_.ok()) throw Error("ORVANE_TalvoConfig", result_);
    }
#endif
    const HostConfig *host_ = nullptr;
    Result result_;
    bool running_ = result_.ok();
};

/* ---- Message blocks --------------------------------------------------- */

struct MsgDeleter {
    void operator()(MsgBlock *pMsg) const noexcept { (void)KOR_FreeMsg(0, pMsg); }
};
/* A block the host still owns: freed when the handle goes, unless Send took it. */
using MsgPtr = std::unique_ptr<MsgBlock, MsgDeleter>;

/* A block of ulLength body bytes, header zeroed; empty when out of memory. */
inline MsgPtr AllocMsg(uint32_t ulLength) noexcept { return MsgPtr(KOR_AllocMsg(0, ulLength)); }

/*
 * Sends the block: the framework owns it from this call on, whatever the
 * result, so the handle is always empty afterwards. An empty handle gives
 * 0x20040010, as a null block does in C. Not noexcept: the send may wait for
 * a ring slot, where a deleted self task is ended.
 */
inline Result Send(uint64_t ulSenderPid, MsgPtr msg) { return KOR_SendMsg(ulSenderPid, msg.release()); }

/*
 * Allocates a block for body, fills sender, receiver and body and sends it.
 * 0x20040010 also when no block could be allocated (nothing is printed
 * then).
 */
template <typename T> inline Result SendBody(uint64_t ulSenderPid, uint32_t ulReceiverPid, const T &body)
{
    static_assert(std::is_trivially_copyable_v<T>, "a message body is copied byte for byte");
    MsgBlock *pMsg = KOR_AllocMsg(ulSenderPid, static_cast<uint32_t>(sizeof(T)));
    if (pMsg == nullptr) return KOR_ERR_MSG_NULL;
    pMsg->ulSenderPid = static_cast<uint32_t>(ulSenderPid);
    pMsg->ulReceiverPid = ulReceiverPid;
    std::memcpy(pMsg->pBody, &body, sizeof(T));
    return KOR_SendMsg(ulSenderPid, pMsg);
}

/* The body of a block that SendBody<T> sent (the block carries no length:
 * the PID's protocol says which T it is). */
template <typename T> inline T BodyAs(const MsgBlock &msg) noexcept
{
    static_assert(std::is_trivially_copyable_v<T>, "a message body is copied byte for byte");
    T value;
    std::memcpy(&value, msg.pBody, sizeof(T));
    return value;
}

/* The time-out a message function got, or null for an ordinary block. */
inline const TimeOutMsg *AsTimeOut(const MsgBlock *pMsg) noexcept
{
    return (pMsg != nullptr && KOR_IS_TIMEOUT_MSG(pMsg)) ? reinterpret_cast<const TimeOutMsg *>(pMsg) : nullptr;
}

/* ---- Queues ----------------------------------------------------------- */

/*
 * A named queue, deleted by the destructor. Writes and reads without a
 * duration wait without limit; with one they wait at most that long (at
 * least 1 ms: the C interface has no "do not wait"). IDs are never reused:
 * a process has 65,534 creations (FormatHealth shows those left).
 */
class Queue {
public:
    Queue(const char *pcName, uint32_t ulCapacity, uint32_t ulMaxMsgLen) noexcept
        : result_(KOR_QueueCreate(pcName, ulCapacity, &id_, 0U, ulMaxMsgLen))
    {
        if (!result_.ok()) id_ = 0;
    }
    ~Queue() { (void)Delete(); }
    Queue(Queue &&other) noexcept : id_(std::exchange(other.id_, 0U)), result_(other.result_) {}
    Queue &operator=(Queue &&other) noexcept
    {
        if (this != &other) {
            (void)Delete();
            id_ = std::exchange(other.id_, 0U);
            result_ = other.result_;
        }
        return *this;
    }
    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;

    /* The creation's result; the queue exists when it is 0. */
    Result result() const noexcept { return result_; }
    bool ok() const noexcept { return id_ != 0U; }
    uint32_t id() const noexcept { return id_; }

    Result Write(const void *pData, uint32_t ulLen) { return KOR_QueueWrite(id_, pData, ulLen, 0U); }
    template <typename Rep, typename Period>
    Result Write(const void *pData, uint32_t ulLen, std::chrono::duration<Rep, Period> limit)
    {
        return KOR_QueueWrite(id_, pData, ulLen, detail::ToWaitMs(limit));
    }
    template <typename T> Result WriteValue(const T &value)
    {
        static_assert(std::is_trivially_copyable_v<T>, "a queue message is copied byte for byte");
        return Write(&value, static_cast<uint32_t>(sizeof(T)));
    }
    template <typename T, typename Rep, typename Period>
    Result WriteValue(const T &value, std::chrono::duration<Rep, Period> limit)
    {
        static_assert(std::is_trivially_copyable_v<T>, "a queue message is copied byte for byte");
        return Write(&value, static_cast<uint32_t>(sizeof(T)), limit);
    }

    /* A read: the bytes copied when result is 0. */
    struct ReadResult {
        Result result;
        uint32_t ulBytes;
        bool ok() const noexcept { return result.ok(); }
        /* Nothing arrived in time: either of the read's two time-out codes. */
        bool timed_out() const noexcept
        {
            return result == KOR_ERR_QUE_READ_TIMEOUT || result == KOR_ERR_QUE_READ_EXPIRED;
        }
        /* No such queue, or deleted while the read waited (the C call does
         * not tell the two apart). */
        bool gone() const noexcept { return result == KOR_ERR_QUE_READ_NOTFOUND; }
        /* The bytes copied; 0 unless ok(). */
        uint32_t bytes() const noexcept { return ulBytes; }
    };
    ReadResult Read(void *pBuf, uint32_t ulBufLen) { return Split(KOR_QueueRead(id_, 0U, pBuf, ulBufLen), ulBufLen); }
    template <typename Rep, typename Period>
    ReadResult Read(void *pBuf, uint32_t ulBufLen, std::chrono::duration<Rep, Period> limit)
    {
        return Split(KOR_QueueRead(id_, detail::ToWaitMs(limit), pBuf, ulBufLen), ulBufLen);
    }

    /* Messages waiting now; empty when the queue does not exist (never
     * created, deleted, or being deleted). */
    std::optional<uint32_t> Count() const noexcept
    {
        const uint32_t n = KOR_QueueGetMsgNum(id_);
        if (n == KOR_ERR_QUE_NUM_NOTFOUND) return std::nullopt;
        return n;
    }

    /* Deletes the queue now (the destructor then does nothing). */
    Result Delete() noexcept
    {
        if (id_ == 0U) return KOR_OK;
        return KOR_QueueDelete(std::exchange(id_, 0U));
    }

private:
    /* KOR_QueueRead returns a byte count (1 to ulBufLen) or a code. */
    static ReadResult Split(uint32_t r, uint32_t ulBufLen) noexcept
    {
        if (r >= 1U && r <= ulBufLen) return ReadResult{Result(KOR_OK), r};
        return ReadResult{Result(r), 0U};
    }
    uint32_t id_ = 0;
    Result result_;
};

/* ---- Timers ----------------------------------------------------------- */

enum class TimerMode : uint8_t { OneShot = 0, Periodic = 1 };

/*
 * A single timer, stopped by the destructor. Its time-outs reach the PID's
 * message function (see AsTimeOut); Handle() is what their pstTimer holds,
 * and Owns tells the current start's time-outs from stale ones.
 * Used by one thread at a time, like the C handle.
 */
class Timer {
public:
    Timer() noexcept = default;
    ~Timer() { (void)Stop(); }
    Timer(Timer &&other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Timer &operator=(Timer &&other) noexcept
    {
        if (this != &other) {
            (void)Stop();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    template <typename Rep, typename Period> Result Start(uint64_t ulPid, std::chrono::duration<Rep, Period> length,
                                                          uint32_t ulName, uint32_t ulParam,
                                                          TimerMode mode = TimerMode::OneShot) noexcept
    {
        return KOR_StartRelTimer(&h_, ulPid, detail::ToMs(length), ulName, ulParam, static_cast<uint8_t>(mode));
    }
    /* Stops it; 0 as well when it was not started. */
    Result Stop() noexcept { return h_ == nullptr ? Result(KOR_OK) : Result(KOR_StopRelTimer(&h_)); }
    bool Running() const noexcept { return h_ != nullptr; }
    const RelTimer *Handle() const noexcept { return h_; }
    /* True when msg is a time-out of this timer's current start
     * (KOR_IsTimeOutOf): false for one left in the ring from before a Stop,
     * even when the new start's record has the old one's address, and for
     * every time-out while the timer is not started. */
    bool Owns(const TimeOutMsg &msg) const noexcept
    {
        return KOR_IsTimeOutOf(reinterpret_cast<const MsgBlock *>(&msg), h_) != 0U;
    }

private:
    RelTimer *h_ = nullptr;
};

/*
 * A timer group, released by the destructor. Members call the callback (a
 * plain function, noexcept) on the adapter's timer thread as (index, name).
 * Moving it moves the group: the callback's calls are unchanged. A release
 * the adapter refused leaves the group with its owner.
 */
class TimerGroup {
public:
    TimerGroup(uint64_t ulPid, uint32_t ulCount, RelTimerCallback pfnCallback) noexcept
        : result_(KOR_InitReltimerGrp(&g_, ulPid, ulCount, pfnCallback))
    {}
    ~TimerGroup() { (void)Release(); }
    TimerGroup(TimerGroup &&other) noexcept : g_(std::exchange(other.g_, nullptr)), result_(other.result_) {}
    TimerGroup &operator=(TimerGroup &&other) noexcept
    {
        if (this != &other) {
            (void)Release();
            g_ = std::exchange(other.g_, nullptr);
            result_ = other.result_;
        }
        return *this;
    }
    TimerGroup(const TimerGroup &) = delete;
    TimerGroup &operator=(const TimerGroup &) = delete;

    Result result() const noexcept { return result_; }
    bool ok() const noexcept { return g_ != nullptr; }

    template <typename Rep, typename Period> Result Start(uint32_t ulIndex, std::chrono::duration<Rep, Period> length,
                                                          uint32_t ulName, TimerMode mode = TimerMode::OneShot) noexcept
    {
        return KOR_StartRelTimerofGrp(g_, ulIndex, detail::ToMs(length), ulName, static_cast<uint8_t>(mode));
    }
    Result Stop(uint32_t ulIndex) noexcept { return KOR_StopRelTimerofGrp(g_, ulIndex); }
    /* Releases the group now (the destructor then does nothing); on a
     * failure the group is kept and the call may be repeated. */
    Result Release() noexcept
    {
        if (g_ == nullptr) return KOR_OK;
        const Result r = KOR_FreeRelTimerGrp(g_);
        if (r.ok()) g_ = nullptr;
        return r;
    }

private:
    RelTimerGrp *g_ = nullptr;
    Result result_;
};

/* ---- Self tasks ------------------------------------------------------- */

/*
 * A self task of a FID running a callable once on a thread of its own,
 * deleted by the destructor: the destructor returns only once the task's
 * thread has ended (its callable returned, or the deletion ended it inside
 * an adapter wait), and destroys the callable. A task that never enters an
 * adapter wait (a queue read or write, a send waiting for a slot, Sleep)
 * and never returns cannot be ended: give a worker loop a wait. Stop(limit)
 * waits at most limit; should the thread not have ended by then, the
 * callable is destroyed by that thread when it does.
 *   SelfTask t(std::nothrow, fid, [&] { ... });   // check t.result()
 *   SelfTask t(fid, [&] { ... });                 // throws Error on failure
 * The callable runs as void() and must not throw. Destroy the owner before
 * the framework shuts down (shut-down releases the self-task table, and a
 * deletion after it finds nothing to wait for), on a thread that is not
 * itself a self task being deleted.
 */
class SelfTask {
public:
    SelfTask() noexcept = default;
    template <typename F> SelfTask(std::nothrow_t, Fid fid, F &&fn, uint32_t ulPrio = 0) noexcept
    {
        using Fn = std::decay_t<F>;
        static_assert(std::is_invocable_v<Fn &>, "a self task's callable is called as void()");
        auto *pHolder = new (std::nothrow) Holder<Fn>(std::forward<F>(fn));
        if (pHolder == nullptr) {
            result_ = KOR_SELF_ERR_RESOURCE;
            return;
        }
        result_ = KOR_CreateSelfTask(fid.value, &Holder<Fn>::Run, pHolder, &Holder<Fn>::Done, ulPrio, &no_);
        if (result_.ok()) {
            fid_ = fid.value;
        } else {
            delete pHolder;  // the done function is not called for a task that never started
            no_ = 0;
        }
    }
#if defined(DOZUDOVUR_HPP_EXCEPTIONS)
    template <typename F> SelfTask(Fid fid, F &&fn, uint32_t ulPrio = 0)
        : SelfTask(std::nothrow, fid, std::forward<F>(fn), ulPrio)
    {
        if (!result_.ok()) throw Error("KOR_CreateSelfTask", result_);
    }
#else
    template <typename F> SelfTask(Fid, F &&, uint32_t = 0)
    {
        DOZUDOVUR_HPP_NEEDS_EXCEPTIONS(F, "SelfTask(std::nothrow, fid, callable)");
    }
#endif
    ~SelfTask() { (void)Stop(); }
    SelfTask(SelfTask &&other) noexcept
        : fid_(other.fid_), no_(std::exchange(other.no_, uint8_t{0})), result_(other.result_)
    {}
    SelfTask &operator=(SelfTask &&other) noexcept
    {
        if (this != &other) {
            (void)Stop();
            fid_ = other.fid_;
            no_ = std::exchange(other.no_, uint8_t{0});
            result_ = other.result_;
        }
        return *this;
    }
    SelfTask(const SelfTask &) = delete;
    SelfTask &operator=(const SelfTask &) = delete;

    /* The creation's result; the task runs (or ran) when it is 0. */
    Result result() const noexcept { return result_; }
    bool ok() const noexcept { return no_ != 0U; }
    /* The task number (1 to 10) the C calls know it by; 0 for none. */
    uint8_t Number() const noexcept { return no_; }
    Fid FidOf() const noexcept { return Fid{fid_}; }

    /* Deletes the task and waits, without limit, until its thread has ended
     * (the destructor then does nothing). */
    Result Stop() noexcept { return StopWithin(0U); }
    /* As Stop, waiting at most limit (at least 1 ms): KOR_ERR_DEL_TASK_TIMEOUT
     * when the thread had not ended by then. */
    template <typename Rep, typename Period> Result Stop(std::chrono::duration<Rep, Period> limit) noexcept
    {
        return StopWithin(detail::ToWaitMs(limit));
    }

private:
    template <typename Fn> struct Holder {
        template <typename A> explicit Holder(A &&a) : fn(std::forward<A>(a)) {}
        // Not noexcept: a deletion unwinds this frame (see the top of the file).
        static void Run(void *p) { (void)static_cast<Holder *>(p)->fn(); }
        static void Done(void *p) noexcept { delete static_cast<Holder *>(p); }
        Fn fn;
    };
    Result StopWithin(uint32_t ulMs) noexcept
    {
        if (no_ == 0U) return KOR_OK;
        return KOR_DeleteSelfTaskWait(fid_, std::exchange(no_, uint8_t{0}), ulMs);
    }
    uint32_t fid_ = 0;
    uint8_t no_ = 0;
    Result result_;
};

/* Sleeps at least d (KOR_TaskDelay); a deleted self task is ended here. */
template <typename Rep, typename Period> inline void Sleep(std::chrono::duration<Rep, Period> d)
{
    (void)KOR_TaskDelay(detail::ToMs(d));
}

/* ---- Trace sink ------------------------------------------------------- */

namespace detail {
/*
 * The heap copy of a callable that one owner object holds for a setting of
 * the library (the trace sink, the watchdog), and which owner of that kind
 * (Tag) is the newest: the library's setting is that one's. Owners of a
 * kind are made and destroyed on one thread at a time.
 */
template <typename Tag> class NewestOwner {
public:
    NewestOwner() noexcept = default;
    NewestOwner(NewestOwner &&) noexcept = default;
    NewestOwner &operator=(NewestOwner &&) noexcept = default;

    /* Takes *pHolder (made with new) and marks this owner the newest. */
    template <typename H> void Adopt(H *pHolder) noexcept
    {
        own_ = Own(pHolder, [](void *p) noexcept { delete static_cast<H *>(p); });
        Current().store(pHolder, std::memory_order_release);
    }
    bool Holds() const noexcept { return own_ != nullptr; }
    /* Calls off() first when this owner is the newest, then destroys the
     * callable. */
    template <typename Off> void Release(Off off) noexcept
    {
        if (own_ == nullptr) return;
        const void *pMine = own_.get();
        // acq_rel: the newest owner's store and this test are ordered.
        if (Current().compare_exchange_strong(pMine, nullptr, std::memory_order_acq_rel)) off();
        own_.reset();
    }

private:
    static std::atomic<const void *> &Current() noexcept
    {
        static std::atomic<const void *> p{nullptr};
        return p;
    }
    using Own = std::unique_ptr<void, void (*)(void *) noexcept>;
    Own own_{nullptr, nullptr};
};
}  // namespace detail

/*
 * Where the trace lines of every send go while this owner is the newest:
 * a callable called as void(std::string_view lines) on the sending thread,
 * with the one to three "\r\n"-ended lines of one send (valid during the
 * call only). It must be quick, must not send, and must not throw.
 * Destroying the newest owner puts the default back (printf to standard
 * output); destroying an older one changes nothing. Silent() drops the
 * lines. Owners are made and destroyed on one thread at a time.
 *
 * The old callable is destroyed after the swap (KOR_SetTraceSink) has
 * returned, which it does only once no send is still calling the old sink:
 * so a callable's captures may go with it.
 */
class TraceSink {
public:
    TraceSink() noexcept = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TraceSink>>>
    explicit TraceSink(F &&fn) noexcept
    {
        using Fn = std::decay_t<F>;
        static_assert(std::is_invocable_v<Fn &, std::string_view>,
                      "a trace sink is called as void(std::string_view lines)");
        auto *pHolder = new (std::nothrow) Holder<Fn>(std::forward<F>(fn));
        if (pHolder == nullptr) return;  // !ok(): the sink in place stays
        (void)KOR_SetTraceSink(&Holder<Fn>::Call, pHolder);
        owner_.Adopt(pHolder);
    }
    /* The trace off (KOR_TraceDiscard): a send then makes no lines at all. */
    static TraceSink Silent() noexcept { return TraceSink(SilentTag{}); }
    ~TraceSink() { Reset(); }
    TraceSink(TraceSink &&other) noexcept = default;
    TraceSink &operator=(TraceSink &&other) noexcept
    {
        if (this != &other) {
            Reset();
            owner_ = std::move(other.owner_);
        }
        return *this;
    }
    TraceSink(const TraceSink &) = delete;
    TraceSink &operator=(const TraceSink &) = delete;

    bool ok() const noexcept { return owner_.Holds(); }
    /* Puts the default back if this owner is the newest, and destroys its
     * callable (after the swap, see above). */
    void Reset() noexcept
    {
        owner_.Release([] { (void)KOR_SetTraceSink(nullptr, nullptr); });
    }

private:
    struct SilentTag {};
    // Owns an empty holder, so that it is the newest owner like any other.
    explicit TraceSink(SilentTag) noexcept
    {
        auto *pHolder = new (std::nothrow) Holder<SilentTag>(SilentTag{});
        if (pHolder == nullptr) return;
        (void)KOR_SetTraceSink(KOR_TraceDiscard, nullptr);
        owner_.Adopt(pHolder);
    }
    template <typename Fn> struct Holder {
        template <typename A> explicit Holder(A &&a) : fn(std::forward<A>(a)) {}
        static void Call(const char *pcLines, uint32_t ulLen, void *p) noexcept
        {
            static_cast<Holder *>(p)->fn(std::string_view(pcLines, ulLen));
        }
        Fn fn;
    };
    detail::NewestOwner<TraceSink> owner_;
};

/* ---- Health and the watchdog ------------------------------------------ */

/* The figures of one FID (KOR_GetFidHealth) with durations. */
struct FidHealth {
    Result result;  // KOR_OK, or why nothing was read (fields then zero)
    KOR_FID_HEALTH figures;
    bool ok() const noexcept { return result.ok(); }
    /* The PID whose message function runs now, if one does. */
    std::optional<uint32_t> BusyPid() const noexcept
    {
        if (figures.ulBusyPid == KOR_HEALTH_NO_PID) return std::nullopt;
        return figures.ulBusyPid;
    }
    std::chrono::milliseconds BusyFor() const noexcept { return std::chrono::milliseconds(figures.ulBusyMs); }
    std::chrono::milliseconds LongestRun() const noexcept { return std::chrono::milliseconds(figures.ulLongestMs); }
};

inline FidHealth Health(Fid fid) noexcept
{
    FidHealth h{};
    h.result = KOR_GetFidHealth(fid.value, &h.figures);
    return h;
}

/* KOR_FormatHealth's text (every FID and queue, the queue IDs left). */
inline std::string FormatHealth()
{
    std::string text;
    uint32_t ulNeed = KOR_FormatHealth(nullptr, 0);
    // The figures move between calls: grow until the whole text fitted.
    for (;;) {
        text.resize(ulNeed + 64U);
        const auto ulSize = static_cast<uint32_t>(text.size());
        ulNeed = KOR_FormatHealth(text.data(), ulSize);
        if (ulNeed <= ulSize) break;
    }
    text.resize(ulNeed > 0U ? ulNeed - 1U : 0U);
    return text;
}

/* One watchdog report. */
struct WatchdogReport {
    uint32_t ulKind;  // KOR_WATCHDOG_BUSY or KOR_WATCHDOG_BLOCKED
    Fid fid;
    Pid pid;  // busy: whose message function runs; blocked: the waiting sender's receiver
    std::chrono::milliseconds elapsed;
    bool Busy() const noexcept { return ulKind == KOR_WATCHDOG_BUSY; }
    bool Blocked() const noexcept { return ulKind == KOR_WATCHDOG_BLOCKED; }
};

/*
 * The watchdog on while this owner is the newest, with the callable called
 * as void(const WatchdogReport &) on the library's watchdog thread once per
 * incident (KOR_SetWatchdog). Destroying the newest owner turns it off;
 * either way the callable is destroyed only once no report runs any more
 * (turning off or replacing waits for a report in progress). A report must
 * not make or destroy a Watchdog. Owners are made and destroyed on one
 * thread at a time.
 */
class Watchdog {
public:
    Watchdog() noexcept = default;
    template <typename Rep, typename Period, typename F>
    Watchdog(std::chrono::duration<Rep, Period> threshold, F &&report) noexcept
    {
        using Fn = std::decay_t<F>;
        static_assert(std::is_invocable_v<Fn &, const WatchdogReport &>,
                      "a watchdog report is called as void(const WatchdogReport &)");
        auto *pHolder = new (std::nothrow) Holder<Fn>(std::forward<F>(report));
        if (pHolder == nullptr) {
            result_ = KOR_ERR_WATCHDOG_START;
            return;
        }
        result_ = KOR_SetWatchdog(detail::ToWaitMs(threshold), &Holder<Fn>::Call, pHolder);
        if (result_.ok()) {
            owner_.Adopt(pHolder);
        } else {
            delete pHolder;  // the failed setting left the watchdog off
        }
    }
    ~Watchdog() { Off(); }
    Watchdog(Watchdog &&other) noexcept = default;
    Watchdog &operator=(Watchdog &&other) noexcept
    {
        if (this != &other) {
            Off();
            owner_ = std::move(other.owner_);
            result_ = other.result_;
        }
        return *this;
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    Result result() const noexcept { return result_; }
    bool ok() const noexcept { return owner_.Holds(); }
    /* Turns the watchdog off if this owner is the newest (waiting for a
     * report in progress), then destroys the callable. */
    void Off() noexcept
    {
        owner_.Release([] { (void)KOR_SetWatchdog(0U, nullptr, nullptr); });
    }

private:
    template <typename Fn> struct Holder {
        template <typename A> explicit Holder(A &&a) : fn(std::forward<A>(a)) {}
        static void Call(uint32_t ulKind, uint32_t ulFid, uint32_t ulPid, uint32_t ulMs, void *p) noexcept
        {
            static_cast<Holder *>(p)->fn(
                WatchdogReport{ulKind, Fid{ulFid}, Pid{ulPid}, std::chrono::milliseconds(ulMs)});
        }
        Fn fn;
    };
    detail::NewestOwner<Watchdog> owner_;
    Result result_;
};

/* ---- Leak report ------------------------------------------------------ */

/* What the adapter's tracked allocator holds now (every memory type). */
struct LiveMemory {
    uint32_t blocks;
    uint64_t bytes;
};
inline LiveMemory Live() noexcept
{
    LiveMemory m{0, 0};
    m.blocks = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, &m.bytes);
    return m;
}
/* Writes one line per live block and a total to the descriptor (stderr by
 * default); the number of blocks. */
inline uint32_t ReportLeaks(int32_t lFd = 2) noexcept { return RAXO_MemReportLeaks(lFd); }

}  // namespace dozudovur

#endif /* DOZUDOVUR_HPP */
