// libFuzzer target for the named message queues: each input is a sequence
// of operations (create, write, read with short time-outs, count, delete,
// the exported look-up and deletion, registry creation) run on one thread
// against a small model of the registry and its queues. Every result code,
// every byte read, the record's fields, the tokens in its two semaphores and
// the adapter's count of live tracked blocks must agree with the model; the
// first difference prints what differed and aborts.
//
// The queue sources are compiled into this program (with coverage), with
// DOZUDOVUR_QUEUE_TEST_HOOKS so that each input can start from a chosen ID
// (IDs are otherwise handed out once for the life of the process).
//
// Input layout: byte 0 chooses the first ID (0xF8 and above: a few IDs
// before the end of the range, so exhaustion is reached); then records of
// four bytes, op, target, a, b (missing bytes read as 0), at most 96:
//
//   op % 10  operation           target                a                        b
//   0        KOR_QueueCreate     mode, null name/ID    capacity, name length    max length
//   1        KOR_QueueWrite      queue                 length (>= 0xF0: null)   time-out 0..2 ms
//   2        KOR_QueueRead       queue                 buffer (>= 0xF0: null)   time-out 0..2 ms
//   3        KOR_QueueGetMsgNum  queue
//   4        KOR_QueueDelete     queue
//   5        TALVO_ADAPT_DelQueue record: null, a queue's, or one in no chain
//   6        TALVO_ADAPT_OpenQueSameID and a look at the record
//   7        KOR_QueueGetMsgNum  an ID no queue has (0, 0xFFFF, 2^32 - 1, ...)
//   8        TALVO_ADAPT_InitQueList
//   9        KOR_QueueWrite + KOR_QueueRead of one byte (a round trip)
//
// "queue" bytes below 0xC0 pick one of the model's live queues, the others
// an ID that no queue has (0, 0xFFFF, 2^32 - 1, a deleted one, the next one
// to be handed out). An operation that would block for ever (time-out 0 on a
// full or empty queue) is made with 1 ms instead; at most three operations
// per input wait out a time-out (later ones are skipped), to keep inputs
// fast. At the end every queue is deleted and the tracked heap must be empty.
#include <semaphore.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/interpose.h"
#include "talvo_adapt.h"
#include "queue_internal.h"

extern "C" uint32_t dz_queue_test_set_last_id(uint32_t ulLastId);

// The tracked allocator, wrapped: the queue sources compiled into this
// program call these (the executable's own definitions come first), which
// count the live blocks and forward to the adapter. The count is compared
// with the model after every operation; the adapter's own count, which walks
// the tracked heap (about a millisecond under ASan), at the end of inputs.
namespace {
uint32_t g_liveBlocks = 0;
}

extern "C" void *RAXO_MemTypeMallocD(uint32_t ulSize, uint32_t ulMemType, uint32_t ulLine, const char *pcFile)
{
    void *block = DZ_REAL(RAXO_MemTypeMallocD)(ulSize, ulMemType, ulLine, pcFile);
    if (block != nullptr) ++g_liveBlocks;
    return block;
}

extern "C" void RAXO_MemTypeFreeD(void *pBlock, uint32_t ulMemType, uint32_t ulLine, const char *pcFile)
{
    if (pBlock != nullptr) --g_liveBlocks;
    DZ_REAL(RAXO_MemTypeFreeD)(pBlock, ulMemType, ulLine, pcFile);
}

namespace {

constexpr uint32_t kLastId = 0xFFFEu;
constexpr uint32_t kSentinel = 0xA5A5A5A5u;
constexpr size_t kMaxOps = 96;
constexpr size_t kMaxQueues = 12;
constexpr int kMaxTimedWaits = 3;

struct Model {
    uint32_t id = 0;
    uint32_t capacity = 0;
    uint32_t maxLen = 0;
    uint32_t mode = 0;
    char name[DOZUDOVUR_QUEUE_NAME_LEN] = {};
    std::deque<std::string> msgs;
    int roomTokens = 0;  // left behind by reads from a full queue: at most one, no writer waits here
};

struct State {
    bool registry = false;
    uint32_t lastId = 0;
    std::vector<Model> queues;
    std::vector<uint32_t> deleted;
    uint32_t writeSeq = 0;
    int timedWaits = 0;
    size_t op = 0;
};

[[noreturn]] void Fail(const State &st, const char *what, uint64_t got, uint64_t want)
{
    std::fprintf(stderr, "fuzz_queue: op #%zu: %s: got 0x%llx, expected 0x%llx\n", st.op, what,
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
    std::abort();
}

void Expect(const State &st, const char *what, uint64_t got, uint64_t want)
{
    if (got != want) Fail(st, what, got, want);
}

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool AtEnd() const { return pos_ >= size_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

uint32_t AdapterLiveBlocks() { return RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr); }

uint32_t ExpectedBlocks(const State &st)
{
    uint32_t n = st.registry ? 1u : 0u;
    // A queue record, and one block (node and copy) per waiting message.
    for (const Model &q : st.queues) n += 1u + static_cast<uint32_t>(q.msgs.size());
    return n;
}

int SemValue(RAXO_SEM_T *sem)
{
    int v = -1;
    (void)sem_getvalue(&sem->stSem, &v);
    return v;
}

// An ID no queue has.
uint32_t MissingId(const State &st, uint8_t pick)
{
    switch (pick % 5) {
        case 0: return 0;
        case 1: return 0xFFFFu;
        case 2: return 0xFFFFFFFFu;
        case 3: return st.deleted.empty() ? st.lastId + 1u : st.deleted[pick % st.deleted.size()];
        default: return st.lastId >= kLastId ? 0x10000u : st.lastId + 1u;
    }
}

// The model queue a target byte picks, or null (then *id is a missing ID).
Model *Pick(State &st, uint8_t target, uint32_t *id)
{
    if (target < 0xC0 && !st.queues.empty()) {
        Model *q = &st.queues[target % st.queues.size()];
        *id = q->id;
        return q;
    }
    *id = MissingId(st, target);
    return nullptr;
}

std::string Payload(uint32_t seq, uint32_t len)
{
    std::string s(len, '\0');
    for (uint32_t i = 0; i < len; ++i) s[i] = static_cast<char>(seq * 131u + i * 17u + 5u);
    return s;
}

void CheckRecord(const State &st, const Model &m)
{
    QueueRecord *r = TALVO_ADAPT_OpenQueSameID(m.id);
    if (r == nullptr) Fail(st, "look-up of a live queue", 0, m.id);
    Expect(st, "ulQueueId", r->ulQueueId, m.id);
    Expect(st, "ulMaxMsgNum", r->ulMaxMsgNum, m.capacity);
    Expect(st, "ulMaxMsgLen", r->ulMaxMsgLen, m.maxLen);
    Expect(st, "ulQueueMode", r->ulQueueMode, m.mode);
    Expect(st, "ulMsgNum", r->ulMsgNum, m.msgs.size());
    Expect(st, "acName", std::memcmp(r->acName, m.name, sizeof m.name), 0);
    Expect(st, "pstHead null iff empty", r->pstHead == nullptr, m.msgs.empty());
    Expect(st, "pstTail null iff empty", r->pstTail == nullptr, m.msgs.empty());
    Expect(st, "message tokens", static_cast<uint64_t>(SemValue(&r->stMsgSem)), m.msgs.size());
    Expect(st, "room tokens", static_cast<uint64_t>(SemValue(&r->stRoomSem)), static_cast<uint64_t>(m.roomTokens));
    Expect(st, "counted room tokens", static_cast<uint64_t>(dz::QueueStateOf(r)->lRoomTokens),
           static_cast<uint64_t>(m.roomTokens));
    Expect(st, "room waiters", dz::QueueStateOf(r)->ulRoomWaiters, 0);
    Expect(st, "references", dz::QueueStateOf(r)->ulRefCount, 1);
}

// The registry chain from the newest queue: every live queue once, newest
// first (the model keeps them oldest first).
void CheckChain(const State &st)
{
    if (st.queues.empty()) return;
    const QueueRecord *p = TALVO_ADAPT_OpenQueSameID(st.queues.back().id);
    for (size_t i = st.queues.size(); i-- > 0; p = p->pNext) {
        if (p == nullptr) Fail(st, "chain ends early", st.queues.size() - i, st.queues.size());
        Expect(st, "chain order", p->ulQueueId, st.queues[i].id);
    }
    if (p != nullptr) Fail(st, "chain goes on past the oldest queue", p->ulQueueId, 0);
}

void RemoveQueue(State &st, uint32_t id)
{
    for (size_t i = 0; i < st.queues.size(); ++i) {
        if (st.queues[i].id == id) {
            st.queues.erase(st.queues.begin() + static_cast<long>(i));
            break;
        }
    }
    st.deleted.push_back(id);
    if (st.queues.empty()) st.registry = false;  // the last deletion tears it down
}

void DoCreate(State &st, uint8_t t, uint8_t a, uint8_t b)
{
    static const uint32_t kModes[4] = {0, 1, 0, 2};
    const uint32_t mode = (t & 0x80) && (t & 0x40) ? 255u : kModes[t & 3];
    const bool nullName = (t & 0x1C) == 0x1C;
    const bool nullId = (t & 0x60) == 0x60;
    const uint32_t capacity = a % 6u;
    const uint32_t nameLen = (a / 6u) % 41u;
    const uint32_t maxLen = b % 26u;
    std::string name(nameLen, '\0');
    for (uint32_t i = 0; i < nameLen; ++i) name[i] = static_cast<char>('A' + (i * 7u + a) % 26u);
    if (st.queues.size() >= kMaxQueues && mode <= 1 && maxLen != 0 && !nullName && !nullId) return;

    uint32_t id = kSentinel;
    const uint32_t rc =
        KOR_QueueCreate(nullName ? nullptr : name.c_str(), capacity, nullId ? nullptr : &id, mode, maxLen);
    uint32_t want;
    if (mode > 1)
        want = KOR_ERR_QUE_MODE;
    else if (maxLen == 0)
        want = KOR_ERR_QUE_MAXLEN;
    else if (nullName)
        want = KOR_ERR_QUE_NAME;
    else if (nullId)
        want = KOR_ERR_QUE_ID_PTR;
    else {
        st.registry = true;  // made by this creation if absent, and kept
        want = st.lastId >= kLastId ? KOR_ERR_QUE_ID_PTR : 0;
    }
    Expect(st, "KOR_QueueCreate", rc, want);
    if (rc != 0) {
        if (!nullId) Expect(st, "ID untouched by a failed creation", id, kSentinel);
        return;
    }
    Expect(st, "new ID", id, st.lastId + 1u);
    st.lastId = id;
    Model m;
    m.id = id;
    m.capacity = capacity;
    m.maxLen = maxLen;
    m.mode = mode;
    std::memcpy(m.name, name.data(), nameLen < sizeof m.name ? nameLen : sizeof m.name);
    st.queues.push_back(m);
}

// Takes one of the input's timed waits; false when they are used up.
bool TakeTimedWait(State &st)
{
    if (st.timedWaits >= kMaxTimedWaits) return false;
    ++st.timedWaits;
    return true;
}

void DoWrite(State &st, uint8_t t, uint8_t a, uint8_t b)
{
    uint32_t id;
    Model *q = Pick(st, t, &id);
    const bool nullData = a >= 0xF0;
    const uint32_t len = a % 27u;
    const std::string data = Payload(st.writeSeq++, len ? len : 1);
    uint32_t want;
    bool full = false;
    if (nullData)
        want = KOR_ERR_QUE_WRITE_NULL;
    else if (q == nullptr)
        want = KOR_ERR_QUE_WRITE_NOTFOUND;
    else if (len == 0 || len > q->maxLen)
        want = KOR_ERR_QUE_WRITE_LEN;
    else if (q->msgs.size() < q->capacity)
        want = 0;
    else {
        full = true;
        want = KOR_ERR_QUE_WRITE_TIMEOUT;
    }
    uint32_t timeout = b % 3u;
    if (full && !(timeout == 0 && q->capacity == 0)) {
        // Waits out its time-out (time-out 0 would wait for ever: made 1);
        // time-out 0 on a queue of capacity 0 fails at once.
        if (!TakeTimedWait(st)) return;
        if (timeout == 0) timeout = 1;
    }
    const uint32_t rc = KOR_QueueWrite(id, nullData ? nullptr : data.data(), len, timeout);
    Expect(st, "KOR_QueueWrite", rc, want);
    if (rc == 0) q->msgs.push_back(data.substr(0, len));
}

void DoRead(State &st, uint8_t t, uint8_t a, uint8_t b)
{
    uint32_t id;
    Model *q = Pick(st, t, &id);
    const bool nullBuf = a >= 0xF0;
    const uint32_t bufLen = a % 31u;
    uint32_t want;
    bool empty = false;
    if (bufLen == 0)
        want = KOR_ERR_QUE_READ_LEN;
    else if (nullBuf)
        want = KOR_ERR_QUE_READ_NULL;
    else if (q == nullptr)
        want = KOR_ERR_QUE_READ_NOTFOUND;
    else if (!q->msgs.empty()) {
        want = static_cast<uint32_t>(q->msgs.front().size() < bufLen ? q->msgs.front().size() : bufLen);
    } else {
        empty = true;
        want = KOR_ERR_QUE_READ_TIMEOUT;  // no token: the timed wait itself runs out
    }
    uint32_t timeout = b % 3u;
    if (empty) {
        if (!TakeTimedWait(st)) return;
        if (timeout == 0) timeout = 1;
    }
    // The buffer is exactly bufLen bytes on the heap, so ASan sees a write
    // past it; a guard pattern shows one within.
    std::vector<char> storage(bufLen ? bufLen : 1, '\x7e');
    const uint32_t rc = KOR_QueueRead(id, timeout, nullBuf ? nullptr : storage.data(), bufLen);
    Expect(st, "KOR_QueueRead", rc, want);
    if (rc >= 1 && rc <= bufLen) {
        const std::string &m = q->msgs.front();
        Expect(st, "bytes read", std::memcmp(storage.data(), m.data(), rc), 0);
        for (uint32_t i = rc; i < bufLen; ++i) Expect(st, "buffer past the bytes read", storage[i], '\x7e');
        if (q->msgs.size() == q->capacity) q->roomTokens = 1;
        q->msgs.pop_front();
    }
}

void DoCount(State &st, uint8_t t)
{
    uint32_t id;
    Model *q = Pick(st, t, &id);
    Expect(st, "KOR_QueueGetMsgNum", KOR_QueueGetMsgNum(id),
           q ? static_cast<uint32_t>(q->msgs.size()) : KOR_ERR_QUE_NUM_NOTFOUND);
}

void DoDelete(State &st, uint8_t t)
{
    uint32_t id;
    Model *q = Pick(st, t, &id);
    Expect(st, "KOR_QueueDelete", KOR_QueueDelete(id), q ? 0 : KOR_ERR_QUE_DEL_NOTFOUND);
    if (q) RemoveQueue(st, id);
}

void DoDelQueue(State &st, uint8_t t)
{
    QueueRecord fake{};
    QueueRecord *rec;
    uint32_t id = 0;
    Model *q = nullptr;
    if (t < 0x40) {
        rec = nullptr;
    } else if (t < 0xC0 && !st.queues.empty()) {
        q = Pick(st, t, &id);
        rec = TALVO_ADAPT_OpenQueSameID(id);
    } else {
        rec = &fake;
    }
    uint32_t want;
    if (!st.registry)
        want = KOR_ERR_QUE_DELQ_NOTFOUND;
    else if (rec == nullptr)
        want = KOR_ERR_FAIL;
    else if (q != nullptr)
        want = 0;
    else
        want = st.queues.empty() ? 0 : KOR_ERR_QUE_DELQ_NOTFOUND;  // empty chain: torn down
    Expect(st, "TALVO_ADAPT_DelQueue", TALVO_ADAPT_DelQueue(rec), want);
    if (q != nullptr)
        RemoveQueue(st, id);
    else if (st.registry && rec != nullptr && st.queues.empty())
        st.registry = false;
}

void DoLookUp(State &st, uint8_t t)
{
    uint32_t id;
    Model *q = Pick(st, t, &id);
    if (q != nullptr) {
        CheckRecord(st, *q);
        CheckChain(st);
    } else {
        Expect(st, "look-up of a missing ID", reinterpret_cast<uintptr_t>(TALVO_ADAPT_OpenQueSameID(id)), 0);
    }
}

void DoRoundTrip(State &st, uint8_t t)
{
    uint32_t id;
    Model *q = Pick(st, t, &id);
    if (q == nullptr || q->capacity == 0 || q->msgs.size() >= q->capacity || !q->msgs.empty()) return;
    const char c = static_cast<char>(st.writeSeq++);
    Expect(st, "round-trip write", KOR_QueueWrite(id, &c, 1, 0), 0);
    char got = 0;
    Expect(st, "round-trip read", KOR_QueueRead(id, 0, &got, 1), 1);
    Expect(st, "round-trip byte", static_cast<uint8_t>(got), static_cast<uint8_t>(c));
    if (q->capacity == 1) q->roomTokens = 1;  // that read took it out of a full queue
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    State st;
    const uint8_t start = in.Next();
    st.lastId = start >= 0xF8 ? kLastId - (start & 7u) : 0;
    if (dz_queue_test_set_last_id(st.lastId) != 0) Fail(st, "queues left from an earlier input", 1, 0);
    Expect(st, "live blocks at the start", g_liveBlocks, 0);

    for (st.op = 0; st.op < kMaxOps && !in.AtEnd(); ++st.op) {
        const uint8_t op = in.Next(), t = in.Next(), a = in.Next(), b = in.Next();
        switch (op % 10) {
            case 0: DoCreate(st, t, a, b); break;
            case 1: DoWrite(st, t, a, b); break;
            case 2: DoRead(st, t, a, b); break;
            case 3: DoCount(st, t); break;
            case 4: DoDelete(st, t); break;
            case 5: DoDelQueue(st, t); break;
            case 6: DoLookUp(st, t); break;
            case 7:
                Expect(st, "count of a missing ID", KOR_QueueGetMsgNum(MissingId(st, t)), KOR_ERR_QUE_NUM_NOTFOUND);
                break;
            case 8:
                Expect(st, "TALVO_ADAPT_InitQueList", TALVO_ADAPT_InitQueList(), 0);
                st.registry = true;
                break;
            default: DoRoundTrip(st, t); break;
        }
        Expect(st, "live tracked blocks", g_liveBlocks, ExpectedBlocks(st));
        for (const Model &q : st.queues) {
            if (q.msgs.size() > q.capacity) Fail(st, "model over capacity", q.msgs.size(), q.capacity);
        }
    }
    for (const Model &q : st.queues) CheckRecord(st, q);
    CheckChain(st);

    // Leave nothing behind for the next input.
    while (!st.queues.empty()) {
        const uint32_t id = st.queues.back().id;
        Expect(st, "final KOR_QueueDelete", KOR_QueueDelete(id), 0);
        RemoveQueue(st, id);
    }
    if (st.registry) {
        QueueRecord fake{};
        Expect(st, "final teardown", TALVO_ADAPT_DelQueue(&fake), 0);
        st.registry = false;
    }
    Expect(st, "live blocks at the end", g_liveBlocks, 0);
    // The adapter's own view agrees (on every fourth input: it is slow).
    static uint32_t inputs = 0;
    if (inputs++ % 4 == 0) Expect(st, "the adapter's live blocks at the end", AdapterLiveBlocks(), 0);
    return 0;
}
