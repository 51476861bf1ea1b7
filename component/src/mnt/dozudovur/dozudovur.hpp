/*
 * dozudovur.hpp - C++17 conveniences over talvo_adapt.h, header-only.
 *
 * Owners for what a host starts and must stop (the framework, a queue, a
 * single timer, a timer group), a message handle that frees its block
 * unless a send has taken it, a typed send of a trivially copyable body,
 * std::chrono durations where the C interface takes milliseconds, and
 * results as a small type that prints its text (KOR_ResultText).
 *
 * Everything here is inline and calls the C interface directly; nothing
 * allocates beyond what the C call allocates and nothing is virtual, so a
 * send through these wrappers costs what the C send costs.
 *
 * Exceptions: only dozudovur::Framework's checked constructor throws
 * (dozudovur::Error, when the translation unit is built with exceptions);
 * every other function is noexcept. The library calls the host's init,
 * message, entry and callback functions from C: those must not throw (mark
 * them noexcept), since an exception must never unwind through the library.
 */
#ifndef DOZUDOVUR_HPP
#define DOZUDOVUR_HPP

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <type_traits>
#include <utility>

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#include <stdexcept>
#include <string>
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
    Error(const char *pcCall, Result r)
        : std::runtime_error(Describe(pcCall, r)), result_(r) {}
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
/* Whole milliseconds, rounded up, within 0 .. 0xFFFFFFFF. */
template <typename Rep, typename Period>
constexpr uint32_t ToMs(std::chrono::duration<Rep, Period> d) noexcept
{
    if (d <= std::chrono::duration<Rep, Period>::zero()) return 0U;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms >= static_cast<decltype(ms)>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(ms);
}
/* A wait's limit: the C interface reads 0 as "no limit", so a limit that
 * rounds to 0 becomes the shortest real wait, 1 ms. */
template <typename Rep, typename Period>
constexpr uint32_t ToWaitMs(std::chrono::duration<Rep, Period> d) noexcept
{
    const uint32_t ms = ToMs(d);
    return ms == 0U ? 1U : ms;
}
}  // namespace detail

/* ---- Framework -------------------------------------------------------- */

/*
 * Start-up in the constructor, shut-down in the destructor. Built, like the
 * C start-up, on one host thread and destroyed on a thread that is no FID
 * loop, once no other thread sends or registers.
 *   Framework fw(map, fids);                  // throws Error on failure
 *   Framework fw(std::nothrow, map, fids);    // check fw.result()
 * A table of no entries is accepted (the C start-up builds nothing then).
 */
class Framework {
public:
    Framework(std::nothrow_t, const PidToFid *pstMap, uint32_t ulPidNum, const FidConfig *pstFids,
              uint32_t ulFidNum) noexcept
        : result_(ORVANE_TalvoConfig(pstMap, ulPidNum, pstFids, ulFidNum))
    {
    }
    template <std::size_t P, std::size_t F>
    Framework(std::nothrow_t, const PidToFid (&map)[P], const FidConfig (&fids)[F]) noexcept
        : Framework(std::nothrow, map, static_cast<uint32_t>(P), fids, static_cast<uint32_t>(F))
    {
    }
#if defined(DOZUDOVUR_HPP_EXCEPTIONS)
    Framework(const PidToFid *pstMap, uint32_t ulPidNum, const FidConfig *pstFids, uint32_t ulFidNum)
        : Framework(std::nothrow, pstMap, ulPidNum, pstFids, ulFidNum)
    {
        // A failed start-up has shut down already: nothing to undo.
        if (!result_.ok()) throw Error("ORVANE_TalvoConfig", result_);
    }
    template <std::size_t P, std::size_t F>
    Framework(const PidToFid (&map)[P], const FidConfig (&fids)[F])
        : Framework(map, static_cast<uint32_t>(P), fids, static_cast<uint32_t>(F))
    {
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
    }

private:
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
 * 0x20040010, as a null block does in C.
 */
inline Result Send(uint64_t ulSenderPid, MsgPtr msg) noexcept
{
    return KOR_SendMsg(ulSenderPid, msg.release());
}

/*
 * Allocates a block for body, fills sender, receiver and body and sends it.
 * 0x20040010 also when no block could be allocated (nothing is printed
 * then).
 */
template <typename T>
inline Result SendBody(uint64_t ulSenderPid, uint32_t ulReceiverPid, const T &body) noexcept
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
template <typename T>
inline T BodyAs(const MsgBlock &msg) noexcept
{
    static_assert(std::is_trivially_copyable_v<T>, "a message body is copied byte for byte");
    T value;
    std::memcpy(&value, msg.pBody, sizeof(T));
    return value;
}

/* The time-out a message function got, or null for an ordinary block. */
inline const TimeOutMsg *AsTimeOut(const MsgBlock *pMsg) noexcept
{
    return (pMsg != nullptr && KOR_IS_TIMEOUT_MSG(pMsg)) ? reinterpret_cast<const TimeOutMsg *>(pMsg)
                                                         : nullptr;
}

/* ---- Queues ----------------------------------------------------------- */

/*
 * A named queue, deleted by the destructor. Writes and reads without a
 * duration wait without limit; with one they wait at most that long (at
 * least 1 ms: the C interface has no "do not wait").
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

    Result Write(const void *pData, uint32_t ulLen) noexcept { return KOR_QueueWrite(id_, pData, ulLen, 0U); }
    template <typename Rep, typename Period>
    Result Write(const void *pData, uint32_t ulLen, std::chrono::duration<Rep, Period> limit) noexcept
    {
        return KOR_QueueWrite(id_, pData, ulLen, detail::ToWaitMs(limit));
    }
    template <typename T>
    Result WriteValue(const T &value) noexcept
    {
        static_assert(std::is_trivially_copyable_v<T>, "a queue message is copied byte for byte");
        return Write(&value, static_cast<uint32_t>(sizeof(T)));
    }
    template <typename T, typename Rep, typename Period>
    Result WriteValue(const T &value, std::chrono::duration<Rep, Period> limit) noexcept
    {
        static_assert(std::is_trivially_copyable_v<T>, "a queue message is copied byte for byte");
        return Write(&value, static_cast<uint32_t>(sizeof(T)), limit);
    }

    /* A read: the bytes copied when result is 0. */
    struct ReadResult {
        Result result;
        uint32_t ulBytes;
    };
    ReadResult Read(void *pBuf, uint32_t ulBufLen) noexcept { return Split(KOR_QueueRead(id_, 0U, pBuf, ulBufLen), ulBufLen); }
    template <typename Rep, typename Period>
    ReadResult Read(void *pBuf, uint32_t ulBufLen, std::chrono::duration<Rep, Period> limit) noexcept
    {
        return Split(KOR_QueueRead(id_, detail::ToWaitMs(limit), pBuf, ulBufLen), ulBufLen);
    }

    /* Messages waiting now (0 as well when the queue does not exist). */
    uint32_t Count() const noexcept
    {
        const uint32_t n = KOR_QueueGetMsgNum(id_);
        return n == KOR_ERR_QUE_NUM_NOTFOUND ? 0U : n;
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

    template <typename Rep, typename Period>
    Result Start(uint64_t ulPid, std::chrono::duration<Rep, Period> length, uint32_t ulName, uint32_t ulParam,
                 TimerMode mode = TimerMode::OneShot) noexcept
    {
        return KOR_StartRelTimer(&h_, ulPid, detail::ToMs(length), ulName, ulParam,
                                 static_cast<uint8_t>(mode));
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
 */
class TimerGroup {
public:
    TimerGroup(uint64_t ulPid, uint32_t ulCount, RelTimerCallback pfnCallback) noexcept
        : result_(KOR_InitReltimerGrp(&g_, ulPid, ulCount, pfnCallback))
    {
    }
    ~TimerGroup() { (void)Release(); }
    TimerGroup(const TimerGroup &) = delete;
    TimerGroup &operator=(const TimerGroup &) = delete;

    Result result() const noexcept { return result_; }
    bool ok() const noexcept { return g_ != nullptr; }

    template <typename Rep, typename Period>
    Result Start(uint32_t ulIndex, std::chrono::duration<Rep, Period> length, uint32_t ulName,
                 TimerMode mode = TimerMode::OneShot) noexcept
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

}  // namespace dozudovur

#endif /* DOZUDOVUR_HPP */
