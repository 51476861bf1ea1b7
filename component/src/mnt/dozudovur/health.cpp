/*
 * Health: the per-FID counters' table and the senders' wait word, the
 * health record and text of every FID and queue, and the watchdog thread.
 *
 * Choices worth knowing when reading this file:
 *  - Readers enter the send gate like a sender (never waiting): inside it
 *    the table cannot be released, and a refused entry means "not
 *    started". So no lock is added anywhere for the figures.
 *  - The watchdog is one thread of the library's, made by KOR_SetWatchdog
 *    with its setting fixed for its life: a new setting ends the thread and
 *    makes another, so the thread reads its setting without a lock. It
 *    holds the gate only while it reads the figures, never while it
 *    reports.
 *  - The watchdog outlives shut-down and start-up: it checks nothing while
 *    the gate is closed, and its memory of what it reported lives in the
 *    table, so a new run starts with nothing reported.
 */
#include <cstdarg>
#include <cstdio>
#include <new>

#include "dozudovur_internal.h"
#include "health_internal.h"
#include "systrace_internal.h"

namespace dz {

FidHealth *g_pstFidHealth = nullptr;

namespace {
// The block the table was carved from (the table itself is aligned to a
// cache line inside it).
void *s_pHealthBlock = nullptr;
}  // namespace

bool HealthTableCreate(uint32_t ulFidNum)
{
    constexpr uint64_t kAlign = alignof(FidHealth);
    const uint64_t ullBytes = static_cast<uint64_t>(ulFidNum) * sizeof(FidHealth) + kAlign;
    if (ullBytes > kU32Max) return false;
    void *pBlock = DZ_ALLOC(static_cast<uint32_t>(ullBytes));
    if (pBlock == nullptr) return false;
    const uintptr_t ulAddr = (reinterpret_cast<uintptr_t>(pBlock) + kAlign - 1U) & ~(kAlign - 1U);
    auto *pstTable = reinterpret_cast<FidHealth *>(ulAddr);
    for (uint32_t f = 0; f < ulFidNum; ++f) {
        FidHealth *p = new (&pstTable[f]) FidHealth{};
        p->stLoop.ullBusy = kIdleWord;
        p->stLoop.ullLongest = kIdleWord;
        p->stWatch.ullReportedBusy = kIdleWord;
    }
    s_pHealthBlock = pBlock;
    g_pstFidHealth = pstTable;
    return true;
}

void HealthTableRelease()
{
    if (s_pHealthBlock == nullptr) return;
    DZ_FREE(s_pHealthBlock);
    s_pHealthBlock = nullptr;
    g_pstFidHealth = nullptr;
}

/* The wait word: waiters in the high half, the last progress in the low. */
void NoteWaitBegins(FidSendHealth &h, uint32_t ulReceiver)
{
    const uint32_t ulNow = RAXO_GetSysRunTime();
    __atomic_store_n(&h.ulWaitPid, ulReceiver, __ATOMIC_RELAXED);
    uint64_t ullOld = Load64(&h.ullWait);
    uint64_t ullNew = 0;
    do {
        const uint32_t ulWaiters = PidOf(ullOld);
        ullNew = PackPidMs(ulWaiters + 1U, ulWaiters == 0 ? ulNow : MsOf(ullOld));
    } while (!__atomic_compare_exchange_n(&h.ullWait, &ullOld, ullNew, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

void NoteWaitEnds(FidSendHealth &h)
{
    const uint32_t ulNow = RAXO_GetSysRunTime();
    uint64_t ullOld = Load64(&h.ullWait);
    uint64_t ullNew = 0;
    do {
        const uint32_t ulLeft = PidOf(ullOld) - 1U;
        ullNew = PackPidMs(ulLeft, ulLeft == 0 ? 0 : ulNow);
    } while (!__atomic_compare_exchange_n(&h.ullWait, &ullOld, ullNew, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

}  // namespace dz

namespace {

using dz::FidHealth;

/* Milliseconds from ulStartMs to ulNowMs on the wrapping 32-bit clock; 0
 * for a start read after "now" was (the difference would wrap). */
uint32_t ElapsedMs(uint32_t ulNowMs, uint32_t ulStartMs)
{
    const uint32_t ulMs = ulNowMs - ulStartMs;
    return ulMs >= 0x80000000U ? 0 : ulMs;
}

/* One FID's figures at ulNowMs. Inside the gate. */
KOR_FID_HEALTH Snapshot(const FidHealth &h, uint32_t ulNowMs)
{
    KOR_FID_HEALTH st{};
    // Finished before stored: stored can only have grown meanwhile, so the
    // depth is never short of what it was when finished was read (acquire:
    // pairs with the loop's release of it, which orders the loop's own
    // stored count before it).
    const uint64_t ullFinished = __atomic_load_n(&h.stLoop.ullFinished, __ATOMIC_ACQUIRE);
    const uint64_t ullStored = dz::StoredCount(h);
    const uint64_t ullDepth = ullStored > ullFinished ? ullStored - ullFinished : 0;
    st.ullDelivered = dz::Load64(&h.stLoop.ullDelivered);
    st.ulRingDepth = ullDepth > DOZUDOVUR_RING_SLOTS ? DOZUDOVUR_RING_SLOTS : static_cast<uint32_t>(ullDepth);
    const uint32_t ulHigh = __atomic_load_n(&h.stLoop.ulHighWater, __ATOMIC_RELAXED);
    // The loop samples when it gives a slot back; the depth now may be
    // higher still.
    st.ulRingHighWater = ulHigh > st.ulRingDepth ? ulHigh : st.ulRingDepth;
    st.ulBlockedSenders = dz::PidOf(dz::Load64(&h.stSend.ullWait));
    const uint64_t ullBusy = dz::Load64(&h.stLoop.ullBusy);
    st.ulBusyPid = dz::PidOf(ullBusy);
    st.ulBusyMs = st.ulBusyPid == dz::kNoPid ? 0 : ElapsedMs(ulNowMs, dz::MsOf(ullBusy));
    const uint64_t ullLongest = dz::Load64(&h.stLoop.ullLongest);
    st.ulLongestPid = dz::PidOf(ullLongest);
    st.ulLongestMs = dz::MsOf(ullLongest);
    return st;
}

/* ------------------------------------------------------------------------
 * The text
 * ------------------------------------------------------------------------ */

/* Appends formatted text into a bounded buffer and counts what the whole
 * text needs; nothing is written past the size, and the text written so far
 * is always NUL-terminated. */
class BoundedText {
public:
    BoundedText(char *pcBuf, uint32_t ulSize) : m_pcBuf(pcBuf), m_ulSize(pcBuf == nullptr ? 0 : ulSize)
    {
        if (m_ulSize > 0) m_pcBuf[0] = '\0';
    }

    __attribute__((format(printf, 2, 3))) void Add(const char *pcFormat, ...)
    {
        char *pcAt = nullptr;
        size_t ulRoom = 0;
        if (m_ullNeed < m_ulSize) {
            pcAt = m_pcBuf + m_ullNeed;
            ulRoom = m_ulSize - static_cast<size_t>(m_ullNeed);
        }
        va_list ap;
        va_start(ap, pcFormat);
        const int lLen = vsnprintf(pcAt, ulRoom, pcFormat, ap);
        va_end(ap);
        if (lLen > 0) m_ullNeed += static_cast<uint64_t>(lLen);
    }

    /* The bytes needed, NUL included (at most the 32-bit range). */
    uint32_t Needed() const
    {
        return m_ullNeed + 1U > dz::kU32Max ? static_cast<uint32_t>(dz::kU32Max)
                                            : static_cast<uint32_t>(m_ullNeed + 1U);
    }

private:
    char *m_pcBuf;
    uint32_t m_ulSize;
    uint64_t m_ullNeed = 0;
};

void AddPid(BoundedText &stText, uint32_t ulPid)
{
    if (ulPid == dz::kNoPid) {
        stText.Add(" %8s", "-");
    } else {
        stText.Add(" %8u", ulPid);
    }
}

void AddFids(BoundedText &stText)
{
    const bool bRunning = dz::WithFramework([&stText](const dz::FrameworkView &stView) {
        const uint32_t ulNow = RAXO_GetSysRunTime();
        stText.Add("FIDs: %u\n", stView.ulFidNum);
        stText.Add("%5s %12s %5s %5s %7s %8s %8s %8s %8s %8s\n", "fid", "delivered", "depth", "high", "blocked",
                   "refused", "busy-pid", "busy-ms", "long-pid", "long-ms");
        for (uint32_t f = 0; f < stView.ulFidNum; ++f) {
            const KOR_FID_HEALTH st = Snapshot(stView.pstHealth[f], ulNow);
            stText.Add("%5u %12llu %5u %5u %7u %8llu", f, static_cast<unsigned long long>(st.ullDelivered),
                       st.ulRingDepth, st.ulRingHighWater, st.ulBlockedSenders,
                       static_cast<unsigned long long>(dz::Load64(&stView.pstHealth[f].stLoop.ullRefused)));
            AddPid(stText, st.ulBusyPid);
            stText.Add(" %8u", st.ulBusyMs);
            AddPid(stText, st.ulLongestPid);
            stText.Add(" %8u\n", st.ulLongestMs);
        }
    });
    if (!bRunning) stText.Add("FIDs: the framework is not started\n");
}

struct QueueLines {
    BoundedText &stText;
    bool bHeading;
};

void AddQueue(const dz::QueueView &stView, uint32_t ulTotal, void *pArg)
{
    auto &stLines = *static_cast<QueueLines *>(pArg);
    if (!stLines.bHeading) {
        stLines.stText.Add("queues: %u\n", ulTotal);
        stLines.stText.Add("%5s %11s %7s %7s  %s\n", "id", "depth", "readers", "writers", "name");
        stLines.bHeading = true;
    }
    char acDepth[24];
    (void)snprintf(acDepth, sizeof acDepth, "%u/%u", stView.ulMsgNum, stView.ulMaxMsgNum);
    stLines.stText.Add("%5u %11s %7u %7u  \"%s\"\n", stView.ulQueueId, acDepth, stView.ulReaders, stView.ulWriters,
                       stView.acName);
}

void AddQueues(BoundedText &stText)
{
    QueueLines stLines{stText, false};
    if (dz::VisitQueues(AddQueue, &stLines) == 0) stText.Add("queues: 0\n");
    // IDs are never reused: a host that creates and deletes queues all the
    // time sees its budget shrink here long before creations fail.
    stText.Add("queue IDs left: %u of %u\n", dz::QueueIdsLeft(), dz::kQueueIdCount);
}

}  // namespace

namespace {

/* The FID checks of the health calls, then fnRead(the FID's figures)
 * inside the gate. */
template <typename F> uint32_t ReadFidFigures(uint32_t ulFid, F fnRead)
{
    if (ulFid >= dz::LoadAcquire(&g_ulFidNum)) return KOR_ERR_HEALTH_FID;
    // The view's count belongs to the running start-up; the one checked
    // above may have been an earlier run's.
    uint32_t ulResult = KOR_ERR_HEALTH_NOT_STARTED;
    (void)dz::WithFramework([&](const dz::FrameworkView &stView) {
        ulResult = KOR_ERR_HEALTH_FID;
        if (ulFid >= stView.ulFidNum) return;
        fnRead(stView.pstHealth[ulFid]);
        ulResult = 0;
    });
    return ulResult;
}

}  // namespace

extern "C" uint32_t KOR_GetFidHealth(uint32_t ulFid, KOR_FID_HEALTH *pstHealth)
{
    if (pstHealth == nullptr) return KOR_ERR_HEALTH_NULL;
    return ReadFidFigures(ulFid, [pstHealth](const FidHealth &h) { *pstHealth = Snapshot(h, RAXO_GetSysRunTime()); });
}

extern "C" uint32_t KOR_GetFidRefused(uint32_t ulFid, uint64_t *pullRefused)
{
    if (pullRefused == nullptr) return KOR_ERR_HEALTH_NULL;
    return ReadFidFigures(ulFid,
                          [pullRefused](const FidHealth &h) { *pullRefused = dz::Load64(&h.stLoop.ullRefused); });
}

extern "C" uint32_t KOR_FormatHealth(char *pcBuf, uint32_t ulSize)
{
    BoundedText stText(pcBuf, ulSize);
    AddFids(stText);
    AddQueues(stText);
    return stText.Needed();
}

/* ------------------------------------------------------------------------
 * The watchdog
 * ------------------------------------------------------------------------ */

namespace {

struct WatchdogSetting {
    uint32_t ulThresholdMs;
    KOR_WATCHDOG_FN pfnReport;
    void *pArg;
};

// Serialises KOR_SetWatchdog, and guards the three below. The watchdog
// thread never takes it: it reads its setting, written before the thread
// is made, and the thread is joined before the setting changes. Made at
// load (or by the first KOR_SetWatchdog) and never destroyed, so it is
// valid before any start-up and after the last shut-down. A lock wait is
// no cancellation point, and neither is the join under it, so a deleted
// self task is never ended holding it or waiting for it.
dz::PermanentMutex s_stWatchdogLock;

__attribute__((constructor)) void MakeWatchdogLockAtLoad() { (void)s_stWatchdogLock.Make(); }

WatchdogSetting s_stWatchdog DZ_GUARDED_BY(s_stWatchdogLock){};
RAXO_PTHREAD_T s_hWatchdog DZ_GUARDED_BY(s_stWatchdogLock) = 0;
RAXO_SEM_T s_stWatchdogWake;  // one post ends the thread

thread_local bool t_bOnWatchdog = false;

struct Incident {
    uint32_t ulKind;
    uint32_t ulFid;
    uint32_t ulPid;
    uint32_t ulMs;
};

// Incidents gathered under one hold of the gate before they are reported
// (a FID adds kIncidentsPerFid at most).
constexpr uint32_t kIncidentsPerHold = 8;
constexpr uint32_t kIncidentsPerFid = 3;

/* Inside the gate, on the watchdog thread: what FID f has newly crossed
 * the threshold, marked as reported. */
uint32_t CheckFid(FidHealth &h, uint32_t ulFid, uint32_t ulNow, uint32_t ulThresholdMs, Incident *pstOut)
{
    uint32_t n = 0;
    const uint64_t ullBusy = dz::Load64(&h.stLoop.ullBusy);
    if (dz::PidOf(ullBusy) != dz::kNoPid && ullBusy != h.stWatch.ullReportedBusy) {
        const uint32_t ulMs = ElapsedMs(ulNow, dz::MsOf(ullBusy));
        if (ulMs > ulThresholdMs) {
            pstOut[n++] = Incident{KOR_WATCHDOG_BUSY, ulFid, dz::PidOf(ullBusy), ulMs};
            h.stWatch.ullReportedBusy = ullBusy;
        }
    }
    const uint64_t ullWait = dz::Load64(&h.stSend.ullWait);
    const uint64_t ullMark = dz::PackPidMs(1U, dz::MsOf(ullWait));
    if (dz::PidOf(ullWait) != 0 && ullMark != h.stWatch.ullReportedWait) {
        const uint32_t ulMs = ElapsedMs(ulNow, dz::MsOf(ullWait));
        if (ulMs > ulThresholdMs) {
            pstOut[n++] =
                Incident{KOR_WATCHDOG_BLOCKED, ulFid, __atomic_load_n(&h.stSend.ulWaitPid, __ATOMIC_RELAXED), ulMs};
            h.stWatch.ullReportedWait = ullMark;
        }
    }
    // A refusal run has no length worth waiting for: reported at once.
    const uint64_t ullIncident = dz::Load64(&h.stLoop.ullIncident);
    if (dz::MsOf(ullIncident) != h.stWatch.ulReportedIncident) {
        pstOut[n++] = Incident{KOR_WATCHDOG_REFUSED, ulFid, dz::PidOf(ullIncident), 0};
        h.stWatch.ulReportedIncident = dz::MsOf(ullIncident);
    }
    return n;
}

/* One check of every FID. The gate is held only while figures are read;
 * the reports of those FIDs follow with nothing held. */
void CheckAll(const WatchdogSetting &stSetting)
{
    uint32_t f = 0;
    bool bMore = true;
    while (bMore) {
        Incident astFound[kIncidentsPerHold + kIncidentsPerFid - 1];
        uint32_t n = 0;
        const bool bRunning = dz::WithFramework([&](const dz::FrameworkView &stView) {
            const uint32_t ulNow = RAXO_GetSysRunTime();
            for (; f < stView.ulFidNum && n < kIncidentsPerHold; ++f) {
                n += CheckFid(stView.pstHealth[f], f, ulNow, stSetting.ulThresholdMs, astFound + n);
            }
            bMore = f < stView.ulFidNum;
        });
        if (!bRunning) return;
        for (uint32_t i = 0; i < n; ++i) {
            const Incident &st = astFound[i];
            dz::TraceWatchdogReport(st.ulKind, st.ulFid, st.ulPid, st.ulMs);
            stSetting.pfnReport(st.ulKind, st.ulFid, st.ulPid, st.ulMs, stSetting.pArg);
        }
    }
}

/* The watchdog thread's own copy of its setting, read without the lock: the
 * setting is written before the thread is made and changes only after it
 * has been joined (the thread creation and the join order the accesses). */
WatchdogSetting SettingForTheThread() DZ_NO_THREAD_SAFETY_ANALYSIS { return s_stWatchdog; }

void *WatchdogBody(void *pArg)
{
    (void)pArg;
    t_bOnWatchdog = true;
    const WatchdogSetting stSetting = SettingForTheThread();
    const uint32_t ulPeriod = stSetting.ulThresholdMs / 2U == 0 ? 1U : stSetting.ulThresholdMs / 2U;
    while (RAXO_SemWaitTimeOut(&s_stWatchdogWake, ulPeriod) != 0) CheckAll(stSetting);
    dz::TraceThreadEnds();
    return nullptr;
}

void StopWatchdog() DZ_REQUIRES(s_stWatchdogLock)
{
    if (s_hWatchdog == 0) return;
    DZ_BUGCHECK(RAXO_SemPost(&s_stWatchdogWake));
    DZ_BUGCHECK(RAXO_PthreadJoin(s_hWatchdog, nullptr));
    s_hWatchdog = 0;
    DZ_BUGCHECK(RAXO_SemDestroy(&s_stWatchdogWake));
}

/* With no thread running. */
uint32_t StartWatchdog(const WatchdogSetting &stSetting) DZ_REQUIRES(s_stWatchdogLock)
{
    s_stWatchdog = stSetting;
    if (RAXO_SemInit(&s_stWatchdogWake, 0, 0) != 0) return KOR_ERR_WATCHDOG_START;
    if (RAXO_PthreadCreate(&s_hWatchdog, nullptr, WatchdogBody, nullptr) != 0) {
        s_hWatchdog = 0;
        DZ_BUGCHECK(RAXO_SemDestroy(&s_stWatchdogWake));
        return KOR_ERR_WATCHDOG_START;
    }
    dz::NameThread(s_hWatchdog, dz::kWatchdogThreadName);
    return 0;
}

}  // namespace

extern "C" uint32_t KOR_SetWatchdog(uint32_t ulThresholdMs, KOR_WATCHDOG_FN pfnReport, void *pArg)
{
    if (t_bOnWatchdog) return KOR_ERR_WATCHDOG_IN_REPORT;
    if (!s_stWatchdogLock.Make()) return KOR_ERR_WATCHDOG_START;
    const dz::PermanentGuard stLock(s_stWatchdogLock);
    StopWatchdog();
    uint32_t ulResult = 0;
    if (ulThresholdMs != 0 && pfnReport != nullptr) ulResult = StartWatchdog({ulThresholdMs, pfnReport, pArg});
    return ulResult;
}
