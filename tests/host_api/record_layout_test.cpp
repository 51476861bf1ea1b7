// The public records' layout: every field the published record list gives
// at its offset with its size, in C and in C++, and no record a host
// allocates or indexes in arrays any larger than those fields make it;
// FidQue, which only the library allocates, is its fields and a reserved
// tail up to the next whole cache line.
//
// The expected layout is computed from the list (each field's type, in
// order, at its natural alignment), with the adapter's objects at their own
// size; so the same table holds on x86-64 and on 64-bit Arm (the aarch64
// flavour), where those objects differ in size.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "record_layout_c.h"
#include "talvo_adapt.h"

namespace {

// A field's type as the record list gives it: size and alignment.
struct Type {
    size_t ulSize;
    size_t ulAlign;
};
constexpr Type kU8{1, 1};
constexpr Type kU32{4, 4};
constexpr Type kI32{4, 4};
constexpr Type kU64{8, 8};
constexpr Type kPtr{sizeof(void *), alignof(void *)};  // pointers, function pointers, the timer handle
constexpr Type kSem{sizeof(RAXO_SEM_T), alignof(RAXO_SEM_T)};
constexpr Type kMutex{sizeof(RAXO_MUTEX_T), alignof(RAXO_MUTEX_T)};
constexpr Type kThread{sizeof(RAXO_PTHREAD_T), alignof(RAXO_PTHREAD_T)};
constexpr Type Array(Type stElem, size_t ulCount) { return Type{stElem.ulSize * ulCount, stElem.ulAlign}; }

struct Want {
    const char *pcField;
    Type stType;
};

struct Got {
    size_t ulOffset;
    size_t ulSize;
};

struct Record {
    const char *pcName;
    size_t ulSize;                     // sizeof, as compiled here
    std::vector<Want> want;            // the published fields, in order
    std::map<std::string, Got> got;    // every field the header declares
    std::vector<std::string> library;  // fields of the library's own, only in the padding behind the published ones
    size_t ulLine = 0;  // 0: the size the published fields make; else the next multiple of this above them
};

#define DZ_GOT(T, f)                                                                                                   \
    {                                                                                                                  \
#f, Got { offsetof(T, f), sizeof(static_cast<T *>(nullptr)->f) }                                               \
    }

std::vector<Record> Records()
{
    return {
        {"MsgBlock",
         sizeof(MsgBlock),
         {{"ulSenderReserved", kU32},
          {"ulSenderPid", kU32},
          {"ulReceiverReserved", kU32},
          {"ulReceiverPid", kU32},
          {"ulReserved", kU32},
          {"ucReserved", kU8},
          {"pBody", kPtr}},
         {DZ_GOT(MsgBlock, ulSenderReserved), DZ_GOT(MsgBlock, ulSenderPid), DZ_GOT(MsgBlock, ulReceiverReserved),
          DZ_GOT(MsgBlock, ulReceiverPid), DZ_GOT(MsgBlock, ulReserved), DZ_GOT(MsgBlock, ucReserved),
          DZ_GOT(MsgBlock, pBody)},
         {}},
        {"PidToFid",
         sizeof(PidToFid),
         {{"ulPid", kU32}, {"ulFid", kU32}},
         {DZ_GOT(PidToFid, ulPid), DZ_GOT(PidToFid, ulFid)},
         {}},
        {"PidInfo",
         sizeof(PidInfo),
         {{"ulPid", kU32}, {"pfnInit", kPtr}, {"pfnMsgProc", kPtr}},
         {DZ_GOT(PidInfo, ulPid), DZ_GOT(PidInfo, pfnInit), DZ_GOT(PidInfo, pfnMsgProc)},
         {}},
        {"FidConfig",
         sizeof(FidConfig),
         {{"aHostData", Array(kU64, 3)}, {"pfnInit", kPtr}, {"ulInitOrder", kU32}, {"ulSpare", kU32}},
         {DZ_GOT(FidConfig, aHostData), DZ_GOT(FidConfig, pfnInit), DZ_GOT(FidConfig, ulInitOrder),
          DZ_GOT(FidConfig, ulSpare)},
         {}},
        {"FidQue",
         sizeof(FidQue),
         {{"lWriteIdx", kI32},
          {"lReadIdx", kI32},
          {"stFreeSem", kSem},
          {"stMsgSem", kSem},
          {"stWriteMutex", kMutex},
          {"apMsg", Array(kPtr, 100)}},
         {DZ_GOT(FidQue, lWriteIdx), DZ_GOT(FidQue, lReadIdx), DZ_GOT(FidQue, stFreeSem), DZ_GOT(FidQue, stMsgSem),
          DZ_GOT(FidQue, stWriteMutex), DZ_GOT(FidQue, apMsg), DZ_GOT(FidQue, aucReservedTail)},
         {"aucReservedTail"},
         64},
        {"FidSelfTask",
         sizeof(FidSelfTask),
         {{"ucTaskNum", kU8},
          {"ulFid", kU32},
          {"aThreadId", Array(kThread, 10)},
          {"ulaPrio", Array(kU32, 10)},
          {"apfnEntry", Array(kPtr, 10)},
          {"ulaCreated", Array(kU32, 10)}},
         {DZ_GOT(FidSelfTask, ucTaskNum), DZ_GOT(FidSelfTask, ulFid), DZ_GOT(FidSelfTask, aThreadId),
          DZ_GOT(FidSelfTask, ulaPrio), DZ_GOT(FidSelfTask, apfnEntry), DZ_GOT(FidSelfTask, ulaCreated)},
         {}},
        {"MsgUsageInfo",
         sizeof(MsgUsageInfo),
         {{"ulUsedNum", kU32}, {"ulTotalNum", kU32}, {"ulReserved1", kU32}, {"ulReserved2", kU32}},
         {DZ_GOT(MsgUsageInfo, ulUsedNum), DZ_GOT(MsgUsageInfo, ulTotalNum), DZ_GOT(MsgUsageInfo, ulReserved1),
          DZ_GOT(MsgUsageInfo, ulReserved2)},
         {}},
        {"RelTimer",
         sizeof(RelTimer),
         {{"ulPid", kU64},
          {"ulName", kU32},
          {"ulParam", kU32},
          {"ulMode", kU32},
          {"ulLength", kU32},
          {"pfnCallback", kPtr},
          {"hTimer", kPtr},
          {"ulRunning", kU32}},
         {DZ_GOT(RelTimer, ulPid), DZ_GOT(RelTimer, ulName), DZ_GOT(RelTimer, ulParam), DZ_GOT(RelTimer, ulMode),
          DZ_GOT(RelTimer, ulLength), DZ_GOT(RelTimer, pfnCallback), DZ_GOT(RelTimer, hTimer),
          DZ_GOT(RelTimer, ulRunning), DZ_GOT(RelTimer, ulStopping)},
         {"ulStopping"}},
        {"TimeOutMsg",
         sizeof(TimeOutMsg),
         {{"ulSenderReserved", kU32},
          {"ulSenderPid", kU32},
          {"ulReceiverReserved", kU32},
          {"ulReceiverPid", kU32},
          {"ulReserved", kU32},
          {"ucReserved", kU8},
          {"ulName", kU32},
          {"ulParam", kU32},
          {"pstTimer", kPtr},
          {"aulReserved", Array(kU64, 2)}},
         {DZ_GOT(TimeOutMsg, ulSenderReserved), DZ_GOT(TimeOutMsg, ulSenderPid), DZ_GOT(TimeOutMsg, ulReceiverReserved),
          DZ_GOT(TimeOutMsg, ulReceiverPid), DZ_GOT(TimeOutMsg, ulReserved), DZ_GOT(TimeOutMsg, ucReserved),
          DZ_GOT(TimeOutMsg, ulName), DZ_GOT(TimeOutMsg, ulParam), DZ_GOT(TimeOutMsg, pstTimer),
          DZ_GOT(TimeOutMsg, aulReserved)},
         {}},
        {"RelTimerGrp",
         sizeof(RelTimerGrp),
         {{"ulCount", kU32}, {"ulValid", kU32}, {"ulPid", kU64}, {"pfnCallback", kPtr}, {"pstTimers", kPtr}},
         {DZ_GOT(RelTimerGrp, ulCount), DZ_GOT(RelTimerGrp, ulValid), DZ_GOT(RelTimerGrp, ulPid),
          DZ_GOT(RelTimerGrp, pfnCallback), DZ_GOT(RelTimerGrp, pstTimers)},
         {}},
        {"QueueNode",
         sizeof(QueueNode),
         {{"pNext", kPtr}, {"ulMsgLen", kU32}, {"pMsgData", kPtr}},
         {DZ_GOT(QueueNode, pNext), DZ_GOT(QueueNode, ulMsgLen), DZ_GOT(QueueNode, pMsgData)},
         {}},
        {"QueueRecord",
         sizeof(QueueRecord),
         {{"pNext", kPtr},
          {"ulQueueId", kU32},
          {"acName", Array(kU8, 32)},
          {"ulMaxMsgNum", kU32},
          {"ulMsgNum", kU32},
          {"ulMaxMsgLen", kU32},
          {"ulQueueMode", kU32},
          {"pstHead", kPtr},
          {"pstTail", kPtr},
          {"stQueueMutex", kMutex},
          {"stMsgSem", kSem},
          {"stRoomSem", kSem}},
         {DZ_GOT(QueueRecord, pNext), DZ_GOT(QueueRecord, ulQueueId), DZ_GOT(QueueRecord, acName),
          DZ_GOT(QueueRecord, ulMaxMsgNum), DZ_GOT(QueueRecord, ulMsgNum), DZ_GOT(QueueRecord, ulMaxMsgLen),
          DZ_GOT(QueueRecord, ulQueueMode), DZ_GOT(QueueRecord, pstHead), DZ_GOT(QueueRecord, pstTail),
          DZ_GOT(QueueRecord, stQueueMutex), DZ_GOT(QueueRecord, stMsgSem), DZ_GOT(QueueRecord, stRoomSem)},
         {}},
        // The library's own record, which a host allocates: as its header gives it.
        {"KOR_FID_HEALTH",
         sizeof(KOR_FID_HEALTH),
         {{"ullDelivered", kU64},
          {"ulRingDepth", kU32},
          {"ulRingHighWater", kU32},
          {"ulBlockedSenders", kU32},
          {"ulBusyPid", kU32},
          {"ulBusyMs", kU32},
          {"ulLongestPid", kU32},
          {"ulLongestMs", kU32}},
         {DZ_GOT(KOR_FID_HEALTH, ullDelivered), DZ_GOT(KOR_FID_HEALTH, ulRingDepth),
          DZ_GOT(KOR_FID_HEALTH, ulRingHighWater), DZ_GOT(KOR_FID_HEALTH, ulBlockedSenders),
          DZ_GOT(KOR_FID_HEALTH, ulBusyPid), DZ_GOT(KOR_FID_HEALTH, ulBusyMs), DZ_GOT(KOR_FID_HEALTH, ulLongestPid),
          DZ_GOT(KOR_FID_HEALTH, ulLongestMs)},
         {}},
    };
}

size_t RoundUp(size_t ulValue, size_t ulAlign) { return (ulValue + ulAlign - 1) / ulAlign * ulAlign; }

TEST(RecordLayout, EveryPublishedFieldAtItsNaturalOffsetAndNoRecordLarger)
{
    for (const Record &rec : Records()) {
        SCOPED_TRACE(rec.pcName);
        size_t ulEnd = 0;
        size_t ulAlign = 1;
        for (const Want &want : rec.want) {
            const auto it = rec.got.find(want.pcField);
            ASSERT_NE(it, rec.got.end()) << want.pcField << " is not declared";
            const size_t ulOffset = RoundUp(ulEnd, want.stType.ulAlign);
            EXPECT_EQ(it->second.ulOffset, ulOffset) << want.pcField;
            EXPECT_EQ(it->second.ulSize, want.stType.ulSize) << want.pcField;
            ulEnd = ulOffset + want.stType.ulSize;
            if (want.stType.ulAlign > ulAlign) ulAlign = want.stType.ulAlign;
        }
        // Hosts allocate these records or index them in arrays (the tables,
        // timer-group members): the size is what the published fields make.
        // A record only the library allocates may end in a tail of its own
        // up to the next whole line (at least one byte of it).
        if (rec.ulLine == 0) {
            EXPECT_EQ(rec.ulSize, RoundUp(ulEnd, ulAlign)) << "the record is not the size its published fields make";
        } else {
            EXPECT_EQ(rec.ulSize, RoundUp(ulEnd + 1, rec.ulLine)) << "not the next whole line behind the fields";
        }
        EXPECT_EQ(rec.got.size(), rec.want.size() + rec.library.size()) << "a field the test does not know";
        for (const std::string &own : rec.library) {
            const auto it = rec.got.find(own);
            ASSERT_NE(it, rec.got.end()) << own;
            EXPECT_GE(it->second.ulOffset, ulEnd) << own << " sits among the published fields";
            EXPECT_LE(it->second.ulOffset + it->second.ulSize, rec.ulSize) << own;
        }
    }
}

TEST(RecordLayout, TimeOutMessageOverlaysTheBlockHeader)
{
    // The time-out keeps the header's first six fields; its name and
    // parameter take pBody's place, its record pointer stands where a body
    // begins.
    EXPECT_EQ(offsetof(TimeOutMsg, ucReserved), offsetof(MsgBlock, ucReserved));
    EXPECT_EQ(offsetof(TimeOutMsg, ulName), offsetof(MsgBlock, pBody));
    EXPECT_EQ(offsetof(TimeOutMsg, ulParam) + sizeof(uint32_t), offsetof(MsgBlock, pBody) + sizeof(void *));
    EXPECT_EQ(offsetof(TimeOutMsg, pstTimer), sizeof(MsgBlock));
    EXPECT_EQ(sizeof(TimeOutMsg), 56U);
}

TEST(RecordLayout, CompiledAsCTheSame)
{
    std::map<std::string, Got> cxx;
    for (const Record &rec : Records()) {
        cxx[rec.pcName] = Got{0, rec.ulSize};
        for (const auto &[field, got] : rec.got) cxx[std::string(rec.pcName) + "." + field] = got;
    }
    EXPECT_EQ(g_ulCLayoutCount, cxx.size()) << "the C table and this one list different fields";
    for (size_t i = 0; i < g_ulCLayoutCount; ++i) {
        const DzCLayout &c = g_astCLayout[i];
        const auto it = cxx.find(c.pcName);
        ASSERT_NE(it, cxx.end()) << c.pcName << " only in the C table";
        EXPECT_EQ(c.ulOffset, it->second.ulOffset) << c.pcName;
        EXPECT_EQ(c.ulSize, it->second.ulSize) << c.pcName;
    }
}

}  // namespace
