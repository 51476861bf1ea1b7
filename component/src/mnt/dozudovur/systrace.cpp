/*
 * Thread names and the delivery trace: the Android system trace (ATrace,
 * looked up at run time) and the trace file (Chrome trace-event JSON).
 *
 * The trace file, and why it takes no lock where deliveries run:
 *  - Each thread that records (a FID loop, the watchdog) stores its events
 *    in a buffer of its own, allocated at its first event of a recording and
 *    pushed onto the recording's list with one compare-and-swap. The list
 *    head's low bit closes it: KOR_StopTraceFile takes the whole list and
 *    closes it in one exchange.
 *  - A buffer's state word has one writer on the hot path, its thread: idle
 *    to writing before an event is stored, back to idle after. The stopper
 *    moves idle to closed, or writing to "close wanted"; the thread that
 *    then finishes its event sets closed and posts the drain semaphore, on
 *    which the stopper blocks. So the stopper reads a buffer only once no
 *    event is being stored in it, and the thread never waits.
 *  - Two references keep a buffer: the thread's and the recording's. The
 *    thread drops its own once it sees a later recording number (at its
 *    next event) or when it ends (TraceThreadEnds); the stopper drops the
 *    recording's after writing the file. The last one frees it, so a thread
 *    never stores into freed memory, however late it saw the stop.
 *  - The recording number is odd while recording. A thread that read an
 *    old number may push its buffer into the next recording's list: that
 *    recording's stopper closes it like the others but writes none of its
 *    events (they belong to no recording it made).
 *
 * The system trace: the ATrace functions are looked up once and kept, and
 * libandroid.so is never closed, so a delivery may still be inside one when
 * the switch goes off. Each delivery then costs one ATrace_isEnabled call.
 */
#include "systrace_internal.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#if !defined(DZ_SYSTRACE_OFF)
#include <dlfcn.h>
#endif

#include "dozudovur_internal.h"

namespace dz {

/* ------------------------------------------------------------------------
 * Thread names
 * ------------------------------------------------------------------------ */

void NameThread(RAXO_PTHREAD_T ulThread, const char *pcName)
{
    // The name only helps a debugger or a trace viewer: a refusal changes nothing.
    if (RAXO_PthreadSetName != nullptr) (void)RAXO_PthreadSetName(ulThread, pcName);
}

void NameFidThread(RAXO_PTHREAD_T ulThread, uint32_t ulFid, uint32_t ulTask)
{
    char acName[kThreadNameSize];
    FormatThreadName(acName, ulFid, ulTask);
    NameThread(ulThread, acName);
}

std::atomic<uint32_t> g_ulTraceOn{0};

}  // namespace dz

#if !defined(DZ_SYSTRACE_OFF)

namespace {

/* ------------------------------------------------------------------------
 * Events and the per-thread buffers
 * ------------------------------------------------------------------------ */

enum EventKind : uint32_t { kDelivery = 0, kTimeOutDelivery = 1, kWatchdogReport = 2 };

// Delivery: A receiver, B sender, C depth. Report: A PID, B FID, C ms, D
// the report kind.
struct Event {
    uint64_t ullStartNs;
    uint64_t ullEndNs;
    uint32_t ulKind;
    uint32_t ulA;
    uint32_t ulB;
    uint32_t ulC;
    uint32_t ulD;
};

enum BufState : uint32_t { kIdle = 0, kWriting = 1, kCloseWanted = 2, kClosed = 3 };

struct ThreadBuf {
    ThreadBuf *pstNext;
    std::atomic<uint32_t> ulState;
    std::atomic<uint32_t> ulRefs;
    uint32_t ulRecording;
    uint32_t ulTid;
    uint32_t ulCapacity;
    uint32_t ulUsed;
    uint64_t ullDropped;
    char acName[dz::kThreadNameSize];
    Event *pstEvents;  // ulCapacity of them, in the same block
};

constexpr uintptr_t kListClosed = 1U;
constexpr uint32_t kWatchdogTrack = 0xFFFFFFFFU;

// The recording number: odd while a file is recorded.
std::atomic<uint32_t> s_ulRecording{0};
// The list of the recording's buffers, kListClosed when none is recorded.
std::atomic<uintptr_t> s_ulList{kListClosed};
// Buffer size of the recording (set before its number turns odd). Atomic:
// a thread that read an old number may read it while the next start sets
// it; relaxed, since the number's acquire orders it otherwise.
std::atomic<uint32_t> s_ulCapacity{KOR_TRACE_BUFFER_DEFAULT};
// Track numbers: each recording thread gets one for its life.
std::atomic<uint32_t> s_ulNextTid{1};

// Serialises the start and the stop; guards the four below.
dz::PermanentMutex s_stFileLock;
uint32_t s_ulNextCapacity = KOR_TRACE_BUFFER_DEFAULT;
FILE *s_pstFile = nullptr;
uint64_t s_ullBaseNs = 0;
// Made at the first start and never destroyed: a thread may still be
// leaving RAXO_SemPost when the stopper has returned.
RAXO_SEM_T s_stDrain;
bool s_bDrainMade = false;

thread_local ThreadBuf *t_pstBuf = nullptr;
thread_local uint32_t t_ulBufRecording = 0;
thread_local uint32_t t_ulTid = 0;

void DropRef(ThreadBuf *pstBuf)
{
    // Acq_rel: the last one sees every write of the other holder.
    if (pstBuf->ulRefs.fetch_sub(1U, std::memory_order_acq_rel) == 1U) DZ_FREE(pstBuf);
}

/* A new buffer for this thread in recording ulRecording, on its list;
 * null when there is no memory or the list is closed already. */
ThreadBuf *NewBuf(uint32_t ulRecording, uint32_t ulFid)
{
    const uint32_t ulCap = s_ulCapacity.load(std::memory_order_relaxed);
    const uint64_t ullBytes = sizeof(ThreadBuf) + static_cast<uint64_t>(ulCap) * sizeof(Event);
    if (ullBytes > dz::kU32Max) return nullptr;
    auto *pstBuf = static_cast<ThreadBuf *>(DZ_ALLOC(static_cast<uint32_t>(ullBytes)));
    if (pstBuf == nullptr) return nullptr;
    if (t_ulTid == 0) t_ulTid = s_ulNextTid.fetch_add(1U, std::memory_order_relaxed);  // any unique number
    // Relaxed: the stopper sees these through the list's release CAS below.
    pstBuf->pstNext = nullptr;
    pstBuf->ulState.store(kIdle, std::memory_order_relaxed);
    pstBuf->ulRefs.store(2U, std::memory_order_relaxed);
    pstBuf->ulRecording = ulRecording;
    pstBuf->ulTid = t_ulTid;
    pstBuf->ulCapacity = ulCap;
    pstBuf->ulUsed = 0;
    pstBuf->ullDropped = 0;
    if (ulFid == kWatchdogTrack) {
        (void)snprintf(pstBuf->acName, sizeof pstBuf->acName, "%s", dz::kWatchdogThreadName);
    } else {
        dz::FormatThreadName(pstBuf->acName, ulFid, dz::kLoopNotTask);
    }
    pstBuf->pstEvents = reinterpret_cast<Event *>(pstBuf + 1);

    // Release: the stopper that takes the list sees the buffer made.
    uintptr_t ulHead = s_ulList.load(std::memory_order_acquire);
    do {
        if ((ulHead & kListClosed) != 0) {
            DZ_FREE(pstBuf);
            return nullptr;
        }
        pstBuf->pstNext = reinterpret_cast<ThreadBuf *>(ulHead);
    } while (!s_ulList.compare_exchange_weak(ulHead, reinterpret_cast<uintptr_t>(pstBuf), std::memory_order_release,
                                             std::memory_order_acquire));
    t_pstBuf = pstBuf;
    t_ulBufRecording = ulRecording;
    return pstBuf;
}

/* Stores one event in the calling thread's buffer, while a file records.
 * ulFid names the thread's track: FID ulFid's loop, or kWatchdogTrack.
 * Never waits. */
void Record(const Event &stEvent, uint32_t ulFid)
{
    // Acquire: a number that turned odd comes with the open list and the
    // recording's capacity.
    const uint32_t ulRecording = s_ulRecording.load(std::memory_order_acquire);
    ThreadBuf *pstBuf = t_pstBuf;
    if (pstBuf != nullptr && t_ulBufRecording != ulRecording) {
        t_pstBuf = nullptr;
        DropRef(pstBuf);
        pstBuf = nullptr;
    }
    if ((ulRecording & 1U) == 0) return;
    if (pstBuf == nullptr) pstBuf = NewBuf(ulRecording, ulFid);
    if (pstBuf == nullptr) return;

    uint32_t ulState = kIdle;
    // Acquire on the way in, release on the way out: the stopper's
    // exchange to closed comes before or after the whole store.
    if (!pstBuf->ulState.compare_exchange_strong(ulState, kWriting, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
        return;  // closed by the stopper
    }
    if (pstBuf->ulUsed < pstBuf->ulCapacity) {
        pstBuf->pstEvents[pstBuf->ulUsed++] = stEvent;
    } else {
        ++pstBuf->ullDropped;
    }
    ulState = kWriting;
    if (!pstBuf->ulState.compare_exchange_strong(ulState, kIdle, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
        // The stopper waits for this buffer.
        pstBuf->ulState.store(kClosed, std::memory_order_release);
        DZ_BUGCHECK(RAXO_SemPost(&s_stDrain));
    }
}

/* The stopper's close of one buffer: true when it has to wait for the
 * thread's post. */
bool CloseBuf(ThreadBuf *pstBuf)
{
    uint32_t ulState = pstBuf->ulState.load(std::memory_order_relaxed);
    for (;;) {
        const uint32_t ulTo = ulState == kIdle ? kClosed : kCloseWanted;
        // Acquire: what the thread stored before it went idle is seen.
        if (pstBuf->ulState.compare_exchange_weak(ulState, ulTo, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
            return ulTo == kCloseWanted;
        }
    }
}

/* ------------------------------------------------------------------------
 * The JSON file
 * ------------------------------------------------------------------------ */

class JsonOut {
public:
    explicit JsonOut(FILE *pstFile) : m_pstFile(pstFile) {}

    __attribute__((format(printf, 2, 3))) void Item(const char *pcFormat, ...)
    {
        if (fputs(m_bFirst ? "\n" : ",\n", m_pstFile) < 0) m_bFailed = true;
        m_bFirst = false;
        va_list ap;
        va_start(ap, pcFormat);
        if (vfprintf(m_pstFile, pcFormat, ap) < 0) m_bFailed = true;
        va_end(ap);
    }
    void Raw(const char *pcText)
    {
        if (fputs(pcText, m_pstFile) < 0) m_bFailed = true;
    }
    bool Failed() const { return m_bFailed; }

private:
    FILE *m_pstFile;
    bool m_bFirst = true;
    bool m_bFailed = false;
};

/* Microseconds from the recording's start, "us.nnn". */
struct Micros {
    unsigned long long ullUs;
    unsigned ulFrac;
};
Micros ToMicros(uint64_t ullNs)
{
    const uint64_t ullRel = ullNs > s_ullBaseNs ? ullNs - s_ullBaseNs : 0;
    return Micros{static_cast<unsigned long long>(ullRel / 1000U), static_cast<unsigned>(ullRel % 1000U)};
}

const char *ReportName(uint32_t ulKind)
{
    return ulKind == KOR_WATCHDOG_BUSY ? "watchdog busy"
                                       : (ulKind == KOR_WATCHDOG_BLOCKED ? "watchdog blocked" : "watchdog");
}

void WriteEvent(JsonOut &stOut, const ThreadBuf &stBuf, const Event &e)
{
    const Micros stTs = ToMicros(e.ullStartNs);
    if (e.ulKind == kWatchdogReport) {
        stOut.Item("{\"name\":\"%s\",\"cat\":\"watchdog\",\"ph\":\"i\",\"s\":\"t\",\"pid\":1,\"tid\":%u,"
                   "\"ts\":%llu.%03u,\"args\":{\"fid\":%u,\"pid\":%u,\"ms\":%u}}",
                   ReportName(e.ulD), stBuf.ulTid, stTs.ullUs, stTs.ulFrac, e.ulB, e.ulA, e.ulC);
        return;
    }
    const uint64_t ullDur = e.ullEndNs > e.ullStartNs ? e.ullEndNs - e.ullStartNs : 0;
    const bool bTimeOut = e.ulKind == kTimeOutDelivery;
    stOut.Item("{\"name\":\"%s depth\",\"ph\":\"C\",\"pid\":1,\"tid\":%u,\"ts\":%llu.%03u,"
               "\"args\":{\"depth\":%u}}",
               stBuf.acName, stBuf.ulTid, stTs.ullUs, stTs.ulFrac, e.ulC);
    stOut.Item("{\"name\":\"pid %u\",\"cat\":\"%s\",\"ph\":\"X\",\"pid\":1,\"tid\":%u,\"ts\":%llu.%03u,"
               "\"dur\":%llu.%03u,\"args\":{\"sender\":%u,\"depth\":%u,\"timeout\":%s}}",
               e.ulA, bTimeOut ? "delivery,timeout" : "delivery", stBuf.ulTid, stTs.ullUs, stTs.ulFrac,
               static_cast<unsigned long long>(ullDur / 1000U), static_cast<unsigned>(ullDur % 1000U), e.ulB, e.ulC,
               bTimeOut ? "true" : "false");
}

/* The whole file from the closed buffers of recording ulRecording. */
bool WriteFile(FILE *pstFile, ThreadBuf *pstList, uint32_t ulRecording)
{
    JsonOut stOut(pstFile);
    stOut.Raw("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[");
    stOut.Item("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":0,\"args\":{\"name\":\"dozudovur\"}}");
    uint64_t ullDropped = 0;
    for (ThreadBuf *b = pstList; b != nullptr; b = b->pstNext) {
        if (b->ulRecording != ulRecording) continue;
        ullDropped += b->ullDropped;
        stOut.Item("{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":%u,\"args\":{\"name\":\"%s\"}}", b->ulTid,
                   b->acName);
        for (uint32_t i = 0; i < b->ulUsed; ++i) WriteEvent(stOut, *b, b->pstEvents[i]);
    }
    char acTail[96];
    (void)snprintf(acTail, sizeof acTail, "\n],\"otherData\":{\"dropped_events\":%" PRIu64 "}}\n", ullDropped);
    stOut.Raw(acTail);
    return !stOut.Failed();
}

/* ------------------------------------------------------------------------
 * The system trace
 * ------------------------------------------------------------------------ */

struct ATraceFns {
    bool (*pfnIsEnabled)();
    void (*pfnBegin)(const char *);
    void (*pfnEnd)();
    void (*pfnCounter)(const char *, int64_t);
};

// Set once, under s_stSystemLock, before the switch's bit is first set
// (release); read by the deliveries after their check of the bit.
ATraceFns s_stATrace{};
std::atomic<bool> s_bATraceFound{false};
dz::PermanentMutex s_stSystemLock;

__attribute__((constructor)) void MakeTraceLocksAtLoad()
{
    (void)s_stFileLock.Make();
    (void)s_stSystemLock.Make();
}

template <typename F> F Lookup(void *pLib, const char *pcName)
{
    void *pSym = dlsym(pLib, pcName);
    F pfn = nullptr;
    static_assert(sizeof pfn == sizeof pSym, "a function pointer in a data pointer");
    std::memcpy(&pfn, &pSym, sizeof pfn);
    return pfn;
}

/* Under s_stSystemLock. The library stays loaded for the process's life. */
bool FindATrace()
{
    if (s_bATraceFound.load(std::memory_order_relaxed)) return true;
    void *pLib = dlopen("libandroid.so", RTLD_NOW | RTLD_LOCAL);
    if (pLib == nullptr) return false;
    ATraceFns stFns{};
    stFns.pfnIsEnabled = Lookup<bool (*)()>(pLib, "ATrace_isEnabled");
    stFns.pfnBegin = Lookup<void (*)(const char *)>(pLib, "ATrace_beginSection");
    stFns.pfnEnd = Lookup<void (*)()>(pLib, "ATrace_endSection");
    stFns.pfnCounter = Lookup<void (*)(const char *, int64_t)>(pLib, "ATrace_setCounter");
    if (stFns.pfnIsEnabled == nullptr || stFns.pfnBegin == nullptr || stFns.pfnEnd == nullptr) {
        (void)dlclose(pLib);
        return false;
    }
    s_stATrace = stFns;
    s_bATraceFound.store(true, std::memory_order_release);
    return true;
}

constexpr uint32_t kSpanSection = 1U;  // a section was begun
constexpr uint32_t kSpanFile = 2U;     // the file records this one
constexpr uint32_t kSpanTimeOut = 4U;

void BeginSection(const dz::DeliverySpan &s)
{
    char acName[64];
    if ((s.ulFlags & kSpanTimeOut) != 0) {
        (void)snprintf(acName, sizeof acName, "pid %u time-out depth %u", s.ulPid, s.ulDepth);
    } else {
        (void)snprintf(acName, sizeof acName, "pid %u from %u depth %u", s.ulPid, s.ulSender, s.ulDepth);
    }
    s_stATrace.pfnBegin(acName);
    if (s_stATrace.pfnCounter != nullptr) {
        char acFid[dz::kThreadNameSize];
        dz::FormatThreadName(acFid, s.ulFid, dz::kLoopNotTask);
        char acCounter[32];
        (void)snprintf(acCounter, sizeof acCounter, "%s depth", acFid);
        s_stATrace.pfnCounter(acCounter, static_cast<int64_t>(s.ulDepth));
    }
}

}  // namespace

namespace dz {

bool TraceDeliveryStart(DeliverySpan &stSpan, const FidQue *pstQue, const MsgBlock *pMsg)
{
    const uint32_t ulOn = g_ulTraceOn.load(std::memory_order_acquire);
    uint32_t ulFlags = 0;
    if ((ulOn & kTraceSystem) != 0 && s_stATrace.pfnIsEnabled()) ulFlags |= kSpanSection;
    if ((ulOn & kTraceFile) != 0) ulFlags |= kSpanFile;
    if (ulFlags == 0) return false;

    // The depth it saw: this block and those stored behind it.
    const uint32_t ulWrite = static_cast<uint32_t>(__atomic_load_n(&pstQue->lWriteIdx, __ATOMIC_RELAXED));
    const uint32_t ulRead = static_cast<uint32_t>(pstQue->lReadIdx);
    stSpan.ulDepth = (ulWrite + DOZUDOVUR_RING_SLOTS - ulRead) % DOZUDOVUR_RING_SLOTS + 1U;
    stSpan.ulFid = static_cast<uint32_t>(pstQue - g_staQue);
    stSpan.ulPid = pMsg->ulReceiverPid;
    stSpan.ulSender = pMsg->ulSenderPid;
    if (KOR_IS_TIMEOUT_MSG(pMsg)) ulFlags |= kSpanTimeOut;
    stSpan.ulFlags = ulFlags;
    if ((ulFlags & kSpanSection) != 0) BeginSection(stSpan);
    stSpan.ullStartNs = FineNowNs();
    return true;
}

void TraceDeliveryEnd(const DeliverySpan &stSpan)
{
    if ((stSpan.ulFlags & kSpanFile) != 0) {
        const ::Event stEvent{stSpan.ullStartNs,
                              FineNowNs(),
                              (stSpan.ulFlags & kSpanTimeOut) != 0 ? kTimeOutDelivery : kDelivery,
                              stSpan.ulPid,
                              stSpan.ulSender,
                              stSpan.ulDepth,
                              0};
        Record(stEvent, stSpan.ulFid);
    }
    if ((stSpan.ulFlags & kSpanSection) != 0) s_stATrace.pfnEnd();
}

void TraceWatchdogReport(uint32_t ulKind, uint32_t ulFid, uint32_t ulPid, uint32_t ulMs)
{
    if (!TraceOn()) return;
    const uint32_t ulOn = g_ulTraceOn.load(std::memory_order_acquire);
    if ((ulOn & kTraceSystem) != 0 && s_stATrace.pfnIsEnabled()) {
        char acName[80];
        (void)snprintf(acName, sizeof acName, "%s fid %u pid %u %u ms", ReportName(ulKind), ulFid, ulPid, ulMs);
        s_stATrace.pfnBegin(acName);
        s_stATrace.pfnEnd();
    }
    if ((ulOn & kTraceFile) != 0) {
        const uint64_t ullNow = FineNowNs();
        Record(::Event{ullNow, ullNow, kWatchdogReport, ulPid, ulFid, ulMs, ulKind}, kWatchdogTrack);
    }
}

void TraceThreadEnds()
{
    ThreadBuf *pstBuf = t_pstBuf;
    if (pstBuf == nullptr) return;
    t_pstBuf = nullptr;
    DropRef(pstBuf);
}

}  // namespace dz

/* ------------------------------------------------------------------------
 * Exported switches
 * ------------------------------------------------------------------------ */

extern "C" uint32_t KOR_SetSystemTrace(uint32_t ulOn)
{
    if (ulOn > 1U) return KOR_ERR_SYSTRACE_ARG;
    uint32_t ulResult = 0;
    {
        const dz::PermanentGuard stLock(s_stSystemLock);
        if (ulOn == 0) {
            (void)dz::g_ulTraceOn.fetch_and(~dz::kTraceSystem, std::memory_order_release);
        } else if (FindATrace()) {
            // Release: a delivery that sees the bit sees the functions.
            (void)dz::g_ulTraceOn.fetch_or(dz::kTraceSystem, std::memory_order_release);
        } else {
            (void)dz::g_ulTraceOn.fetch_and(~dz::kTraceSystem, std::memory_order_release);
            ulResult = KOR_ERR_SYSTRACE_MISSING;
        }
    }
    return ulResult;
}

namespace {

/* Under s_stFileLock. */
uint32_t StartFile(const char *pcPath)
{
    if (s_pstFile != nullptr) return KOR_ERR_TRACE_FILE_ACTIVE;
    if (!s_bDrainMade) {
        if (RAXO_SemInit(&s_stDrain, 0, 0) != 0) return KOR_ERR_TRACE_FILE_OPEN;
        s_bDrainMade = true;
    }
    FILE *pstFile = fopen(pcPath, "w");
    if (pstFile == nullptr) return KOR_ERR_TRACE_FILE_OPEN;
    s_pstFile = pstFile;
    s_ullBaseNs = dz::FineNowNs();
    s_ulCapacity.store(s_ulNextCapacity, std::memory_order_relaxed);
    s_ulList.store(0, std::memory_order_relaxed);
    // Release (with the RMW): a thread that reads the odd number sees the
    // open list and the capacity.
    (void)s_ulRecording.fetch_add(1U, std::memory_order_acq_rel);
    (void)dz::g_ulTraceOn.fetch_or(dz::kTraceFile, std::memory_order_release);
    return 0;
}

/* Under s_stFileLock. */
uint32_t StopFile()
{
    if (s_pstFile == nullptr) return KOR_ERR_TRACE_FILE_IDLE;
    (void)dz::g_ulTraceOn.fetch_and(~dz::kTraceFile, std::memory_order_relaxed);
    const uint32_t ulRecording = s_ulRecording.fetch_add(1U, std::memory_order_acq_rel);
    auto *pstList = reinterpret_cast<ThreadBuf *>(s_ulList.exchange(kListClosed, std::memory_order_acq_rel));
    uint32_t ulWaits = 0;
    for (ThreadBuf *b = pstList; b != nullptr; b = b->pstNext) {
        if (CloseBuf(b)) ++ulWaits;
    }
    for (uint32_t i = 0; i < ulWaits; ++i) DZ_BUGCHECK(RAXO_SemWait(&s_stDrain));
    // Acquire: a buffer waited for was closed with release once its last
    // event was stored (every one is closed by now).
    for (ThreadBuf *b = pstList; b != nullptr; b = b->pstNext) (void)b->ulState.load(std::memory_order_acquire);
    bool bWritten = WriteFile(s_pstFile, pstList, ulRecording);
    if (fclose(s_pstFile) != 0) bWritten = false;
    s_pstFile = nullptr;
    for (ThreadBuf *b = pstList; b != nullptr;) {
        ThreadBuf *pstNext = b->pstNext;
        DropRef(b);
        b = pstNext;
    }
    return bWritten ? 0 : KOR_ERR_TRACE_FILE_WRITE;
}

}  // namespace

extern "C" uint32_t KOR_StartTraceFile(const char *pcPath)
{
    if (pcPath == nullptr) return KOR_ERR_TRACE_FILE_NULL;
    const dz::PermanentGuard stLock(s_stFileLock);
    const uint32_t ulResult = StartFile(pcPath);
    return ulResult;
}

extern "C" uint32_t KOR_StopTraceFile(void)
{
    const dz::PermanentGuard stLock(s_stFileLock);
    const uint32_t ulResult = StopFile();
    return ulResult;
}

extern "C" uint32_t KOR_SetTraceFileBuffer(uint32_t ulEvents)
{
    if (ulEvents > KOR_TRACE_BUFFER_MAX) return KOR_ERR_TRACE_BUFFER_RANGE;
    {
        const dz::PermanentGuard stLock(s_stFileLock);
        s_ulNextCapacity = ulEvents == 0 ? KOR_TRACE_BUFFER_DEFAULT : ulEvents;
    }
    return 0;
}

#else  // DZ_SYSTRACE_OFF

namespace dz {
bool TraceDeliveryStart(DeliverySpan &, const FidQue *, const MsgBlock *) { return false; }
void TraceDeliveryEnd(const DeliverySpan &) {}
void TraceWatchdogReport(uint32_t, uint32_t, uint32_t, uint32_t) {}
void TraceThreadEnds() {}
}  // namespace dz

extern "C" uint32_t KOR_SetSystemTrace(uint32_t ulOn)
{
    if (ulOn > 1U) return KOR_ERR_SYSTRACE_ARG;
    return KOR_ERR_TRACE_NOT_BUILT;
}
extern "C" uint32_t KOR_StartTraceFile(const char *pcPath)
{
    if (pcPath == nullptr) return KOR_ERR_TRACE_FILE_NULL;
    return KOR_ERR_TRACE_NOT_BUILT;
}
extern "C" uint32_t KOR_StopTraceFile(void) { return KOR_ERR_TRACE_NOT_BUILT; }
extern "C" uint32_t KOR_SetTraceFileBuffer(uint32_t ulEvents)
{
    if (ulEvents > KOR_TRACE_BUFFER_MAX) return KOR_ERR_TRACE_BUFFER_RANGE;
    return KOR_ERR_TRACE_NOT_BUILT;
}

#endif  // DZ_SYSTRACE_OFF
