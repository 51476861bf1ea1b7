// Result texts, the time-out marks and the cleared header of KOR_AllocMsg.
//
// RAXO_MemTypeMallocD is interposed here (DZ_INTERPOSE): while g_dirty
// is set every block comes back with each 32-bit word holding the time-out
// mark, the worst leftovers an allocator could hand a block that a sender
// then fills only partly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/interpose.h"
#include "talvo_adapt.h"

namespace {
// Atomic because the interposed allocator reads it on whichever thread allocates.
std::atomic<bool> g_dirty{false};
}

DZ_INTERPOSE(void *, RAXO_MemTypeMallocD, (uint32_t ulSize, uint32_t ulMemType, uint32_t ulLine, const char *pcFile))
{
    void *block = DZ_REAL(RAXO_MemTypeMallocD)(ulSize, ulMemType, ulLine, pcFile);
    if (block != nullptr && g_dirty.load()) {
        const uint32_t mark = KOR_TIMEOUT_MARK;
        for (uint32_t off = 0; off + sizeof mark <= ulSize; off += sizeof mark) {
            std::memcpy(static_cast<uint8_t *>(block) + off, &mark, sizeof mark);
        }
    }
    return block;
}

namespace {

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The public header and every header beside it that it includes by name
// ("talvo_adapt_*.h").
std::string PublicHeaderText()
{
    const std::string umbrella = DZ_PUBLIC_HEADER;
    const std::string dir = umbrella.substr(0, umbrella.find_last_of('/') + 1);
    std::string all = ReadFile(umbrella);
    const std::regex inc(R"re(#include\s+"(talvo_adapt_\w+\.h)")re");
    const std::string top = all;
    for (auto it = std::sregex_iterator(top.begin(), top.end(), inc); it != std::sregex_iterator(); ++it) {
        all += ReadFile(dir + (*it)[1].str());
    }
    return all;
}

// Every code macro of the public headers: name -> value. A code macro is a
// #define whose name holds _ERR_ (or KOR_OK) and whose value is a number.
std::map<std::string, uint32_t> CodeMacros()
{
    const std::string s = PublicHeaderText();
    const std::regex def(R"(#define\s+(\w*_ERR_\w*|KOR_OK)\s+(0[xX][0-9A-Fa-f]+|[0-9]+)[uU]?\b)");
    std::map<std::string, uint32_t> out;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), def); it != std::sregex_iterator(); ++it) {
        out[(*it)[1]] = static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 0));
    }
    return out;
}

TEST(ResultText, EveryCodeOfThePublicHeaderHasItsOwnText)
{
    const auto macros = CodeMacros();
    // The parse itself must have worked: one code of each family.
    for (const char *known :
         {"KOR_OK", "ORVANE_CFG_ERR_ALLOC", "KOR_ERR_REG_PID_RANGE", "KOR_SELF_ERR_FID", "KOR_ERR_MSG_NULL",
          "KOR_ERR_TMR_NOMEM", "KOR_ERR_GRP_FREE_ADAPTER", "KOR_ERR_QUE_READ_TIMEOUT", "KOR_ERR_MEMFREE_NULL"}) {
        EXPECT_EQ(macros.count(known), 1U) << known << " not found in " << DZ_PUBLIC_HEADER;
    }
    std::map<uint32_t, std::vector<std::string>> byValue;
    for (const auto &[name, value] : macros) byValue[value].push_back(name);

    std::map<std::string, uint32_t> seenText;
    for (const auto &[value, names] : byValue) {
        const char *t = KOR_ResultText(value);
        ASSERT_NE(t, nullptr) << names[0];
        EXPECT_STRNE(t, "unknown result") << names[0] << " has no text";
        EXPECT_GT(std::strlen(t), value == KOR_OK ? 6U : 10U) << names[0];
        // A number that several macros share names more than one meaning.
        if (names.size() > 1) {
            EXPECT_NE(std::strchr(t, ';'), nullptr) << std::hex << value << " is " << names[0] << " and " << names[1]
                                                    << ": its text must name each meaning";
        }
        // Distinct codes, distinct texts (a copied line would read the same).
        auto [it, fresh] = seenText.emplace(t, value);
        EXPECT_TRUE(fresh) << std::hex << value << " and " << it->second << " share the text \"" << t << "\"";
    }
}

TEST(ResultText, NumbersThatAreNoCodeAreUnknownAndSharedSmallNumbersSaySo)
{
    struct Row {
        const char *name;
        uint32_t value;
        const char *contains;
    } rows[] = {
        {"not a code", 9U, "unknown result"},
        {"2 is a count, with a text like 1 and 3", 2U, "a count of 2"},
        {"a message code nobody returns", 0x20040013U, "unknown result"},
        {"the own-ring refusal", KOR_ERR_MSG_OWN_RING_FULL, "its own FID"},
        {"a family prefix alone", 0x20050000U, "unknown result"},
        {"success is short", KOR_OK, "success"},
        {"start-up 3 is also a count", ORVANE_CFG_ERR_ALLOC, "count of 3"},
        {"1 names the timer start", KOR_ERR_TMR_NOMEM, "KOR_StartRelTimer"},
        {"1 names the wrappers", KOR_ERR_VERSION_ARG, "ORVANE_DOZUDOVUR_GetVersion"},
        {"0xFFFFFFFF names the read", KOR_ERR_QUE_READ_EXPIRED, "KOR_QueueRead"},
        {"0xFFFFFFFF names the priority table", KOR_ERR_FAIL, "KOR_RegisterMsgTaskPrio"},
        {"the two read time-outs differ", KOR_ERR_QUE_READ_TIMEOUT, "time-out while waiting for a message"},
    };
    for (const Row &r : rows) {
        const char *t = KOR_ResultText(r.value);
        ASSERT_NE(t, nullptr) << r.name;
        EXPECT_NE(std::strstr(t, r.contains), nullptr) << r.name << ": \"" << t << "\"";
    }
    // Printing a success prints one word.
    EXPECT_STREQ(KOR_ResultText(KOR_OK), "success");
}

TEST(TimeOutMarks, TheMacroTestsBothReservedFields)
{
    struct Row {
        const char *name;
        uint32_t senderReserved;
        uint32_t receiverReserved;
        bool timeOut;
    } rows[] = {
        {"both marks", KOR_TIMEOUT_MARK, KOR_TIMEOUT_MARK, true},
        {"sender mark only", KOR_TIMEOUT_MARK, 0U, false},
        {"receiver mark only", 0U, KOR_TIMEOUT_MARK, false},
        {"neither", 0U, 0U, false},
        {"all ones", 0xFFFFFFFFU, 0xFFFFFFFFU, false},
    };
    // Each row goes through both structures, because the macro is used on a MsgBlock as well as on
    // a TimeOutMsg. The row with all ones differs from the mark only in the lowest bit, so a loose
    // test for large values would fail it.
    for (const Row &r : rows) {
        MsgBlock m{};
        m.ulSenderReserved = r.senderReserved;
        m.ulReceiverReserved = r.receiverReserved;
        EXPECT_EQ(KOR_IS_TIMEOUT_MSG(&m) != 0, r.timeOut) << r.name;
        TimeOutMsg t{};
        t.ulSenderReserved = r.senderReserved;
        t.ulReceiverReserved = r.receiverReserved;
        EXPECT_EQ(KOR_IS_TIMEOUT_MSG(&t) != 0, r.timeOut) << r.name << " (TimeOutMsg)";
    }
    // Pins the numbers themselves: the rows above use the macro on both sides and would still pass
    // if its value changed.
    EXPECT_EQ(KOR_TIMEOUT_MARK, 0xFFFFFFFEU);
    EXPECT_EQ(KOR_TIMEOUT_SENDER_PID, 1U);
}

TEST(AllocMsg, ClearsEveryHeaderFieldButLeavesTheBodyAlone)
{
    const uint32_t before = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    // On only for the two allocations, so that each header field starts out non-zero and a field
    // left uncleared shows up.
    g_dirty = true;
    MsgBlock *m = KOR_AllocMsg(0, 16);
    MsgBlock *empty = KOR_AllocMsg(0, 0);
    // Switched off before the ASSERTs, which leave the function on failure and would otherwise
    // keep the flag set for later tests.
    g_dirty = false;
    ASSERT_NE(m, nullptr);
    ASSERT_NE(empty, nullptr);
    for (MsgBlock *b : {m, empty}) {
        EXPECT_EQ(b->ulSenderReserved, 0U);
        EXPECT_EQ(b->ulSenderPid, 0U);
        EXPECT_EQ(b->ulReceiverReserved, 0U);
        EXPECT_EQ(b->ulReceiverPid, 0U);
        EXPECT_EQ(b->ulReserved, 0U);
        EXPECT_EQ(b->ucReserved, 0U);
        EXPECT_FALSE(KOR_IS_TIMEOUT_MSG(b)) << "a fresh block looks like a time-out";
    }
    // The body lies directly behind the header in the same block, so one KOR_FreeMsg releases
    // both. With a body size of 0 there is nothing to point at and pBody is null.
    EXPECT_EQ(m->pBody, reinterpret_cast<uint8_t *>(m) + sizeof(MsgBlock));
    EXPECT_EQ(empty->pBody, nullptr);
    // The body is the caller's: the allocator's bytes are still there.
    uint32_t word = 0;
    // Checks four words, at offsets 0, 4, 8 and 12. The marks were laid from the start of the
    // block, so they line up here only if the header size is a multiple of 4.
    for (uint32_t off = 0; off < 16; off += 4) {
        std::memcpy(&word, static_cast<uint8_t *>(m->pBody) + off, sizeof word);
        EXPECT_EQ(word, KOR_TIMEOUT_MARK) << "body byte " << off << " was written";
    }
    EXPECT_EQ(KOR_FreeMsg(0, m), 0U);
    EXPECT_EQ(KOR_FreeMsg(0, empty), 0U);
    // Both blocks must be gone, the one without a body included.
    EXPECT_EQ(RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr), before);
}

}  // namespace
