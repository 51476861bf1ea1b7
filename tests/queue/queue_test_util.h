// Helpers shared by the queue tests.
#ifndef DZ_QUEUE_TEST_UTIL_H
#define DZ_QUEUE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <semaphore.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/fixture.h"
#include "common/flavour.h"
#include "talvo_adapt.h"

namespace dzt {

// Generous upper bound for "returns promptly" and for the end of a timed
// wait beyond its time-out: the suite runs in parallel (ctest -j) and under
// sanitizers and emulation.
constexpr int64_t kSlackMs = kSlow ? 10000 : 3000;

inline uint64_t LiveBytes()
{
    uint64_t bytes = 0;
    (void)RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, &bytes);
    return bytes;
}

inline int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Creates a queue and returns its ID; fails the test on a non-zero code.
inline uint32_t MakeQueue(uint32_t capacity, uint32_t maxLen, uint32_t mode = 0, const char *name = "q")
{
    uint32_t id = 0;
    const uint32_t rc = KOR_QueueCreate(name, capacity, &id, mode, maxLen);
    EXPECT_EQ(rc, 0u) << std::hex << rc;
    return id;
}

inline uint32_t WriteStr(uint32_t id, const std::string &s, uint32_t timeout = 0)
{
    return KOR_QueueWrite(id, s.data(), static_cast<uint32_t>(s.size()), timeout);
}

// Reads one message of at most cap bytes; rc gets the result.
inline std::string ReadStr(uint32_t id, uint32_t cap, uint32_t timeout, uint32_t *rc)
{
    std::vector<char> buf(cap ? cap : 1, '\0');
    *rc = KOR_QueueRead(id, timeout, buf.data(), cap);
    if (*rc >= 1 && *rc <= cap) return std::string(buf.data(), *rc);
    return std::string();
}

// A thread that, after ms milliseconds, reads one message of up to 4 bytes
// and expects it to be want: the reader that makes room for a waiting
// writer. The caller joins it.
inline std::thread ReadLater(uint32_t id, int ms, std::string want)
{
    return std::thread([id, ms, want] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        uint32_t rc;
        EXPECT_EQ(ReadStr(id, 4, 0, &rc), want);
    });
}

// Tokens in an adapter semaphore (the POSIX adapter embeds a sem_t).
inline int SemValue(RAXO_SEM_T *sem)
{
    int v = -1;
    (void)sem_getvalue(&sem->stSem, &v);
    return v;
}

inline QueueRecord *Record(uint32_t id) { return TALVO_ADAPT_OpenQueSameID(id); }

}  // namespace dzt

#endif
