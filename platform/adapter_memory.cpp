// Tracked memory: RAXO_MemTypeMallocD / RAXO_MemTypeFreeD and the
// adapter's leak report.
//
// Layout. Each block is one malloc() chunk: a 16-byte header, then the
// caller's bytes, 16-byte aligned as the chunk is.
//
//   offset 0  size    the caller's size (32-bit)
//   offset 4  site    interned (file, line, memory type) of the caller
//   offset 8  magic   56 bits derived from the header's own address, and the
//                     pointer's tag byte; a free flips it
//
// Beside the headers, one 32-bit word per 4 KiB page of the address space
// (a lazily mapped radix map) counts the live headers on that page. Nothing
// else: no per-block links or table entries. With glibc, whose chunks grow
// in steps of 16 bytes, a 64-byte block costs 16 bytes more than a plain
// malloc(64), plus 4 bytes per 4 KiB page of tracked heap for the page words
// (bench/adapter_memory measures it; the budget is 32).
//
// No locks on the hot path. An allocation writes its header and adds one to
// its page's word; a free claims the block by switching its magic from live
// to freed with one compare-and-swap (so of two racing frees of one block,
// one wins and the other is a reported bad free), then keeps the block in
// the block cache (below) or takes one off the word and hands it to free().
// The only shared lock is the source-site table's, taken the first time a
// thread allocates from a given source position.
//
// Validation of a free without trusting the pointer. A free of q reads the
// would-be header q-16 only if its page holds a live header: then the page is
// mapped (a live chunk lies there); a 16-byte aligned header never straddles
// two pages. On a page that holds a chunk the block cache keeps for the life
// of the process (below) that is all: the page is never unmapped. On any
// other, to keep the page mapped while it reads, the free first "pins"
// the page (the word's high half counts readers in flight); the free that
// takes a page's live count to zero waits until no reader holds a pin before
// it hands its block to free() (readers hold a pin for a few instructions).
// Then the magic must match q-16. So a pointer to the stack, a global,
// untracked or unmapped memory, an interior or misaligned pointer, or a block
// freed already (its magic was flipped, or the allocator has reused the
// bytes: the check does not depend on them staying intact) is refused:
// reported on stderr with the caller's file:line, counted, and never passed
// to free(). What cannot be told apart: a stale pointer whose memory has
// since been handed out again, at the same address, as a new tracked block.
//
// The leak report walks the pages whose live count is non-zero, pinning each,
// and recognises the headers on them by their magic (every 16-byte aligned
// address is a candidate). It is a diagnostic: its cost is proportional to
// the tracked heap, not to the number of blocks, and it is a snapshot that
// blocks allocated or freed meanwhile may or may not be in. (It reads the
// pages as plain memory: a process running with Arm MTE tag checks in
// synchronous mode cannot use it.)
//
// Source sites. (file pointer, line, memory type) triples are interned once
// into a table of 4-byte ids; each thread keeps a small cache of the ids it
// uses.
#include "adapter_internal.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#if defined(NEB_ADAPTER_LOGCAT)
#include <android/log.h>
#endif
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace {

/* ------------------------------------------------------------ header */

struct Header {
    uint32_t ulSize;    // the caller's size
    uint32_t ulSite;    // interned (file, line, memory type), the home slot and kKeptSite
    uint64_t ullMagic;  // Mix56(address) | pointer tag << 56; flipped by a free
};
static_assert(sizeof(Header) == 16, "16 bytes of header per block");
static_assert(alignof(std::max_align_t) >= 16 || sizeof(void *) < 8,
              "malloc returns 16-byte aligned chunks on 64-bit targets");

// Addresses are taken at 48 bits: the top byte may carry a pointer tag
// (Android's heap tagging), which is kept in the magic's top byte instead.
constexpr unsigned kAddrBits = 48;
constexpr uint64_t kAddrMask = (1ULL << kAddrBits) - 1;
constexpr uint64_t kLow56 = (1ULL << 56) - 1;
constexpr uint64_t kFreedFlip = 0x00F4EEDF4EEDF4EDULL;

// In a header's site word: the chunk is one the block cache keeps for the
// life of the process (never handed to free()). Site ids stay below 2^22.
constexpr uint32_t kKeptSite = 0x80000000U;
// Also in the site word: the depot slot of the thread that allocated the
// block last (its cache's ulDepotStart), where the thread that frees it
// hands it back (see the block cache). The site id itself is the low 22 bits.
constexpr uint32_t kHomeShift = 22;
constexpr uint32_t kSiteIdMask = (1U << kHomeShift) - 1U;

uint64_t Addr48(uintptr_t ulAddr) { return static_cast<uint64_t>(ulAddr) & kAddrMask; }
uint64_t TagOf(uintptr_t ulAddr) { return static_cast<uint64_t>(ulAddr) >> 56; }

// The high 56 bits of the address times an odd constant (a bijection of
// 64-bit words, whose high bits every address bit reaches): one multiply,
// as every allocation and free works it out.
uint64_t Mix56(uint64_t ullX) { return ((ullX * 0x9E3779B97F4A7C15ULL) >> 8) ^ 0x4E45424F4D454DULL; }  // "NEBOMEM"
uint64_t LiveMagic(uintptr_t ulHeader) { return Mix56(Addr48(ulHeader)) | (TagOf(ulHeader) << 56); }
uint64_t FreedMagic(uintptr_t ulHeader) { return LiveMagic(ulHeader) ^ kFreedFlip; }

uint64_t *MagicOf(uintptr_t ulHeader) { return &reinterpret_cast<Header *>(ulHeader)->ullMagic; }

// Reads a would-be header's magic. The caller has made sure the bytes are
// mapped (a live header lies on that page, which is pinned); they may still
// be the inside of another block or an allocator's redzone, which the
// sanitizers would flag.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address", "thread")))
#endif
uint64_t
LoadMagic(uintptr_t ulHeader)
{
    return __atomic_load_n(MagicOf(ulHeader), __ATOMIC_ACQUIRE);
}

// Claims a would-be header for its free: switches its magic from live to
// freed; false, with *pullSeen the magic found, when it was not live. The
// header was written last on another CPU as a rule (the sender allocated
// the block, its loop frees it), and one compare-and-swap fetches its line
// for writing at once, where a look first fetches it to share and the swap
// then takes it again from that CPU. Under the sanitizers the look comes
// first all the same: a bad pointer's would-be header may lie in a redzone
// or inside another block, which only LoadMagic may read.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NEB_ADAPTER_LOOK_BEFORE_CLAIM 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NEB_ADAPTER_LOOK_BEFORE_CLAIM 1
#endif
#endif
bool ClaimMagic(uintptr_t ulHeader, uint64_t *pullSeen)
{
    const uint64_t ullLive = LiveMagic(ulHeader);
#if defined(NEB_ADAPTER_LOOK_BEFORE_CLAIM)
    *pullSeen = LoadMagic(ulHeader);
    if (*pullSeen != ullLive) return false;
#endif
    *pullSeen = ullLive;
    return __atomic_compare_exchange_n(MagicOf(ulHeader), pullSeen, FreedMagic(ulHeader), false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

/* -------------------------------------------------------- page words */

// For every 4 KiB page, a word: live headers on the page (low 15 bits; at
// most 256 fit), whether a kept chunk lies on it (bit 15: then the page stays
// mapped for the life of the process, and a free reads headers there without
// a pin), and readers in flight that rely on the live headers (high 16 bits,
// the pins). A two-level radix map over the 48-bit address space: leaves of
// 2^18 pages (1 GiB), 1 MiB of words each, mapped on first use and never
// returned; only the words of pages that hold blocks become resident.
constexpr unsigned kPageShift = 12;
constexpr unsigned kLeafBits = 18;
constexpr unsigned kTopBits = kAddrBits - kPageShift - kLeafBits;
constexpr size_t kLeafPages = size_t{1} << kLeafBits;
constexpr uint32_t kLiveMask = 0x7FFFU;
constexpr uint32_t kKeptPage = 0x8000U;
constexpr uint32_t kPin = 0x10000U;

using PageWord = std::atomic<uint32_t>;
std::atomic<PageWord *> s_apTop[size_t{1} << kTopBits];

PageWord *PageWordOf(uintptr_t ulAddr, bool bCreate)
{
    const uint64_t ullAddr = Addr48(ulAddr);
    std::atomic<PageWord *> &stSlot = s_apTop[ullAddr >> (kPageShift + kLeafBits)];
    PageWord *pstLeaf = stSlot.load(std::memory_order_acquire);
    if (pstLeaf == nullptr) {
        if (!bCreate) {
            return nullptr;
        }
        void *pMap =
            mmap(nullptr, kLeafPages * sizeof(PageWord), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pMap == MAP_FAILED) {
            return nullptr;
        }
        PageWord *pstFresh = static_cast<PageWord *>(pMap);  // zero-filled
        if (stSlot.compare_exchange_strong(pstLeaf, pstFresh, std::memory_order_acq_rel)) {
            pstLeaf = pstFresh;
        } else {
            munmap(pMap, kLeafPages * sizeof(PageWord));  // another thread won
        }
    }
    return &pstLeaf[(ullAddr >> kPageShift) & (kLeafPages - 1)];
}

// Pins the page; true when it holds a live header (then it stays mapped
// until Unpin). Always pair with Unpin.
bool Pin(PageWord *pstWord) { return (pstWord->fetch_add(kPin, std::memory_order_acq_rel) & kLiveMask) != 0; }
void Unpin(PageWord *pstWord) { pstWord->fetch_sub(kPin, std::memory_order_release); }

// A free's (or a size query's) hold on the page of a would-be header: none
// needed on a page that a kept chunk keeps mapped, a pin on any other.
// Live() tells whether the page may be read; Release() ends the hold before
// the caller gives a chunk of that page back or reports.
class PageHold {
public:
    explicit PageHold(PageWord *pstWord) : m_pstWord(pstWord)
    {
        // Relaxed: the bit only says that a chunk which is never freed lies
        // on the page; it orders nothing else.
        if ((pstWord->load(std::memory_order_relaxed) & kKeptPage) != 0) {
            m_bLive = true;
        } else {
            m_bLive = Pin(pstWord);
            m_bPinned = true;
        }
    }
    ~PageHold() { Release(); }
    PageHold(const PageHold &) = delete;
    PageHold &operator=(const PageHold &) = delete;
    bool Live() const { return m_bLive; }
    void Release()
    {
        if (m_bPinned) {
            Unpin(m_pstWord);
            m_bPinned = false;
        }
    }

private:
    PageWord *m_pstWord;
    bool m_bLive = false;
    bool m_bPinned = false;
};

// After the last live header of a page went: waits until no reader that may
// have seen it still reads the page. Readers hold a pin for a few
// instructions; the back-off sleeps, so a waiter of higher real-time
// priority cannot starve a preempted reader on the same CPU.
// (No cancellation point in here: a thread cancelled in the middle of a free
// would leave its block unreleased.)
void WaitForReaders(PageWord *pstWord)
{
    int lCancelState = 0;
    bool bCancelOff = false;
    for (unsigned ulSpins = 0; (pstWord->load(std::memory_order_acquire) & ~kLiveMask) != 0; ++ulSpins) {
        if (ulSpins < 64) {
            sched_yield();
            continue;
        }
        if (!bCancelOff) {
#if !defined(__ANDROID__) /* (bionic has no cancellation) */
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &lCancelState);
#endif
            bCancelOff = true;
        }
        struct timespec stTs = {0, 20000};
        nanosleep(&stTs, nullptr);
    }
#if !defined(__ANDROID__)
    if (bCancelOff) {
        pthread_setcancelstate(lCancelState, nullptr);
    }
#else
    (void)lCancelState;
#endif
}

std::atomic<uint64_t> s_ullBadFrees{0};

/* -------------------------------------------------------- block cache */

// Freed blocks whose chunk (header included) is at most kCacheMaxChunk bytes
// are kept for reuse instead of going back to free(): message blocks are
// mostly allocated by a sender's thread and freed by a loop's, which costs
// malloc and free dearly. A cached block keeps its freed magic and stays
// counted in its page word (the chunk is still allocated, so its page stays
// mapped): the leak report and the live counts do not see it, a second free
// of it says "freed already", and taking it again only writes its header.
//
// Each thread keeps, per size class (chunks of 32, 48, ... 256 bytes), a list
// linked through the blocks' first caller bytes. A free pushes onto the
// freeing thread's list; a list that reaches 2 * kCacheBatch blocks hands
// kCacheBatch of them, as one chain, to a slot of its class's depot, and an
// allocation whose list is empty takes a whole chain from there. So blocks
// freed on the loop's thread come back to the sender's thread one exchange
// per kCacheBatch blocks. The depot is kDepotSlots atomic chain pointers per
// class: a chain is placed by a compare-and-swap into an empty slot and taken
// by an exchange, so no pointer is followed before it is owned (no ABA), and
// no lock is taken. A chain finding the depot full goes back to free().
// Each slot has a cache line of its own, and each thread's cache begins its
// look at a slot of its own (handed out in turn when the cache starts): the
// senders and loops of independent FIDs then place and take chains in
// different slots and do not pass one line around between all of them, and
// a slot is read before it is written, so a slot that cannot serve costs no
// read-modify-write. A chain's look begins at the home slot of its first
// block: the slot of the thread that allocated it (kept in its header's
// site word). So a sender's blocks, freed by its loop, come back to that
// sender as a rule, and their lines travel between those two threads' CPUs
// only, not to the CPUs of every other pair that happens to take a chain.
//
// Bounds: a thread holds fewer than 2 * kCacheBatch blocks per class, at most
// 64 * (32 + 48 + ... + 256) bytes = 135 KiB; the depot holds at most
// kDepotSlots * kCacheBatch blocks per class, 1080 KiB in all. A thread that
// ends gives its blocks back to free() (a pthread key's destructor); blocks
// it frees afterwards bypass the cache. At exit, the exiting thread's blocks
// and the depot's go back too. Kept chunks (see "Kept chunks" below: at most
// 8 MiB of them) are the exception: they go to spares instead of free().
//
// Under AddressSanitizer (or with NEB_ADAPTER_BLOCK_CACHE=0) there is no
// cache: every free reaches free(), so a use after free is still caught.
#if !defined(NEB_ADAPTER_BLOCK_CACHE)
#if defined(__SANITIZE_ADDRESS__)
#define NEB_ADAPTER_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NEB_ADAPTER_BLOCK_CACHE 0
#endif
#endif
#endif
#if !defined(NEB_ADAPTER_BLOCK_CACHE)
#define NEB_ADAPTER_BLOCK_CACHE 1
#endif

constexpr size_t kCacheMinChunk = 32;  // room for the header and a link
constexpr size_t kCacheMaxChunk = 256;

// The chunk size a block of `size` caller bytes is allocated with.
size_t ChunkSize(uint32_t ulSize)
{
    const size_t ulChunk = (sizeof(Header) + static_cast<size_t>(ulSize) + 15U) & ~size_t{15};
    return ulChunk < kCacheMinChunk ? kCacheMinChunk : ulChunk;
}

// Gives a chunk back to free(): one header fewer on its page; the page's
// last header waits for readers that pinned it (see WaitForReaders).
void ReleaseChunk(Header *pstHeader)
{
    PageWord *pstWord = PageWordOf(reinterpret_cast<uintptr_t>(pstHeader), false);
    const uint32_t ulBefore = pstWord->fetch_sub(1, std::memory_order_acq_rel);
    if ((ulBefore & kLiveMask) == 1 && (ulBefore & ~kLiveMask) != 0) {
        WaitForReaders(pstWord);
    }
    std::free(pstHeader);
}

constexpr uint32_t kCacheClasses = (kCacheMaxChunk - kCacheMinChunk) / 16 + 1;

struct ClassList {
    Header *pstHead;
    uint32_t ulCount;
};
enum : uint32_t { kCacheUnused = 0, kCacheActive = 1, kCacheEnded = 2 };
struct ThreadCache {
    ClassList astLists[kCacheClasses];
    uint32_t ulState;
    uint32_t ulDepotStart;  // the depot slot its looks begin at
};

// A source site's id, as a thread last looked it up (see SiteId).
struct SiteCacheEntry {
    const char *pcFile;
    uint32_t ulLine;
    uint32_t ulType;
    uint32_t ulId;  // 0: empty
};
constexpr uint32_t kSiteCacheSize = 64;

// What the allocator keeps per thread, in one record: an allocation or a
// free looks the thread's storage up once and passes the record down.
struct ThreadMemory {
    ThreadCache stCache;
    SiteCacheEntry astSites[kSiteCacheSize];
};
thread_local ThreadMemory t_stMine;  // trivially destructible: no runtime support

// The record, looked up once: the empty asm hides where the pointer came
// from, so the compiler keeps it rather than looking the thread's storage
// up again after a call.
ThreadMemory &MyMemory()
{
    ThreadMemory *pstMine = &t_stMine;
    __asm__("" : "+r"(pstMine));
    return *pstMine;
}

// The allocating thread's home slot, for its block's site word (0 for a
// thread without a cache).
uint32_t HomeBits(const ThreadMemory &stMine)
{
    return stMine.stCache.ulState == kCacheActive ? stMine.stCache.ulDepotStart << kHomeShift : 0U;
}

#if NEB_ADAPTER_BLOCK_CACHE
constexpr uint32_t kHomeMask = 0x0FU << kHomeShift;
constexpr uint32_t kCacheBatch = 32;
constexpr uint32_t kDepotSlots = 16;
static_assert(kDepotSlots <= (kHomeMask >> kHomeShift) + 1U, "a home slot fits in the site word");

uint32_t ClassOf(size_t ulChunk) { return static_cast<uint32_t>((ulChunk - kCacheMinChunk) / 16); }

// The link of a cached block: its first caller bytes.
Header *&NextOf(Header *pstHeader) { return *reinterpret_cast<Header **>(pstHeader + 1); }

/* Kept chunks. While the bytes of kept chunks stay under kKeptBudget, a
 * chunk the cache may hold is allocated as kept: it is never handed to
 * free(), and its page carries kKeptPage from then on. A free of a pointer
 * whose would-be header lies on such a page reads that header with no pin
 * (the page cannot be unmapped), so the free of a cached block is one
 * compare-and-swap of its magic: of two racing frees one still wins, and a
 * bad pointer still finds no live magic. A kept chunk the thread lists and
 * the depot have no room for goes to its class's spares (a locked list,
 * taken from when the depot is empty), at a thread's end and at exit too.
 * So the process keeps at most kKeptBudget bytes of kept chunks allocated;
 * chunks beyond it come and go as before. */
constexpr uint64_t kKeptBudget = 8ULL << 20;
std::atomic<uint64_t> s_ullKeptBytes{0};

pthread_mutex_t s_stSpareLock = PTHREAD_MUTEX_INITIALIZER;
Header *s_apstSpare[kCacheClasses];  // under s_stSpareLock
// Relaxed hints (a look before the lock): the spares of each class.
std::atomic<uint32_t> s_aulSpareCount[kCacheClasses];

class SpareGuard {
public:
    SpareGuard() { (void)pthread_mutex_lock(&s_stSpareLock); }
    ~SpareGuard() { (void)pthread_mutex_unlock(&s_stSpareLock); }
    SpareGuard(const SpareGuard &) = delete;
    SpareGuard &operator=(const SpareGuard &) = delete;
};

// True when a new chunk of ulChunk bytes is to be kept (counted against the
// budget). Relaxed: a count, read on its own.
bool KeepNewChunk(size_t ulChunk)
{
    uint64_t ullKept = s_ullKeptBytes.load(std::memory_order_relaxed);
    do {
        if (ullKept + ulChunk > kKeptBudget) return false;
    } while (!s_ullKeptBytes.compare_exchange_weak(ullKept, ullKept + ulChunk, std::memory_order_relaxed));
    return true;
}

// A chain of ulCount kept chunks of one class, pstHead to pstTail, onto its
// class's spares under one lock.
void SparePutChain(Header *pstHead, Header *pstTail, uint32_t ulCount)
{
    const uint32_t ulClass = ClassOf(ChunkSize(pstHead->ulSize));
    const SpareGuard stLock;
    NextOf(pstTail) = s_apstSpare[ulClass];
    s_apstSpare[ulClass] = pstHead;
    s_aulSpareCount[ulClass].fetch_add(ulCount, std::memory_order_relaxed);
}

void SparePut(Header *pstHeader) { SparePutChain(pstHeader, pstHeader, 1); }

// Up to kCacheBatch spares of the class as a chain; *pulTaken says how many.
Header *SpareTake(uint32_t ulClass, uint32_t *pulTaken)
{
    *pulTaken = 0;
    if (s_aulSpareCount[ulClass].load(std::memory_order_relaxed) == 0) return nullptr;
    const SpareGuard stLock;
    Header *pstChain = s_apstSpare[ulClass];
    Header *pstTail = nullptr;
    for (Header *pst = pstChain; pst != nullptr && *pulTaken < kCacheBatch; pst = NextOf(pst)) {
        pstTail = pst;
        ++*pulTaken;
    }
    if (pstTail != nullptr) {
        s_apstSpare[ulClass] = NextOf(pstTail);
        NextOf(pstTail) = nullptr;
        s_aulSpareCount[ulClass].fetch_sub(*pulTaken, std::memory_order_relaxed);
    }
    return pstChain;
}

// Chunks of one class the cache lets go of: kept ones to the spares (one
// lock for all of them), others to free().
void ReleaseChain(Header *pstHeader)
{
    Header *pstKeptHead = nullptr;
    Header *pstKeptTail = nullptr;
    uint32_t ulKept = 0;
    while (pstHeader != nullptr) {
        Header *pstNext = NextOf(pstHeader);
        if ((pstHeader->ulSite & kKeptSite) != 0) {
            NextOf(pstHeader) = pstKeptHead;
            pstKeptHead = pstHeader;
            if (pstKeptTail == nullptr) pstKeptTail = pstHeader;
            ++ulKept;
        } else {
            ReleaseChunk(pstHeader);
        }
        pstHeader = pstNext;
    }
    if (pstKeptHead != nullptr) SparePutChain(pstKeptHead, pstKeptTail, ulKept);
}

struct alignas(64) DepotSlot {
    std::atomic<Header *> pstChain;
};
DepotSlot s_astDepot[kCacheClasses][kDepotSlots];
// Hands each thread's cache the depot slot its looks begin at, in turn.
// Relaxed: any value will do; it only spreads the threads.
std::atomic<uint32_t> s_ulNextDepotStart{0};

pthread_key_t s_stCacheKey;
bool s_bCacheKeyMade = false;
pthread_once_t s_stCacheKeyOnce = PTHREAD_ONCE_INIT;

void EndThreadCache(void *pArg)
{
    ThreadCache *pstCache = static_cast<ThreadCache *>(pArg);
    pstCache->ulState = kCacheEnded;
    for (ClassList &stList : pstCache->astLists) {
        ReleaseChain(stList.pstHead);
        stList = ClassList{nullptr, 0};
    }
}

// At exit no pthread key destructor runs: the exiting thread's blocks and
// the depot's go back to free() here (the kept ones to the spares), and that
// thread's cache ends (used or not, so what it frees later reaches free() or
// the spares): a leak checker sees no block held only by a thread's cache,
// and the kept chunks are reachable from the spares. Threads still running
// meanwhile find the depot empty and keep their own lists.
__attribute__((destructor)) void ReturnCachesAtExit()
{
    EndThreadCache(&t_stMine.stCache);
    for (auto &astSlots : s_astDepot) {
        for (DepotSlot &stSlot : astSlots) {
            // acquire: pairs with the placing compare-and-swap
            ReleaseChain(stSlot.pstChain.exchange(nullptr, std::memory_order_acquire));
        }
    }
}

void MakeCacheKey() { s_bCacheKeyMade = pthread_key_create(&s_stCacheKey, EndThreadCache) == 0; }

// The calling thread's cache, or null when it has none (it is ending, or
// the key could not be made: then nothing would give its blocks back).
__attribute__((noinline)) ThreadCache *StartCache(ThreadCache *pstCache)
{
    if (pstCache->ulState == kCacheEnded) {
        return nullptr;
    }
    pthread_once(&s_stCacheKeyOnce, MakeCacheKey);
    if (!s_bCacheKeyMade || pthread_setspecific(s_stCacheKey, pstCache) != 0) {
        pstCache->ulState = kCacheEnded;
        return nullptr;
    }
    pstCache->ulDepotStart = s_ulNextDepotStart.fetch_add(1, std::memory_order_relaxed) % kDepotSlots;
    pstCache->ulState = kCacheActive;
    return pstCache;
}

ThreadCache *MyCache(ThreadMemory &stMine)
{
    ThreadCache *pstCache = &stMine.stCache;
    return pstCache->ulState == kCacheActive ? pstCache : StartCache(pstCache);
}

// A thread's list that reached 2 * kCacheBatch blocks: its newest
// kCacheBatch go to the depot as one chain (or to free(), the kept ones to
// the spares, when the depot is full), looked for from the home slot of
// the chain's first block on. Out of line: a free that only pushes saves no
// registers for it.
__attribute__((noinline)) void HandOffBatch(ClassList &stList, uint32_t ulClass)
{
    Header *pstHeader = stList.pstHead;
    const uint32_t ulStart = (pstHeader->ulSite & kHomeMask) >> kHomeShift;
    Header *pstTail = pstHeader;
    for (uint32_t i = 1; i < kCacheBatch; ++i) {
        pstTail = NextOf(pstTail);
    }
    stList.pstHead = NextOf(pstTail);
    stList.ulCount -= kCacheBatch;
    NextOf(pstTail) = nullptr;
    bool bPlaced = false;
    for (uint32_t i = 0; i < kDepotSlots && !bPlaced; ++i) {
        std::atomic<Header *> &stSlot = s_astDepot[ulClass][(ulStart + i) % kDepotSlots].pstChain;
        Header *pstEmpty = nullptr;
        // relaxed look first: only a hint; release: the chain's links and
        // headers before its taker reads them
        bPlaced =
            stSlot.load(std::memory_order_relaxed) == nullptr &&
            stSlot.compare_exchange_strong(pstEmpty, pstHeader, std::memory_order_release, std::memory_order_relaxed);
    }
    if (!bPlaced) {
        ReleaseChain(pstHeader);
    }
}

// A freed block (its magic flipped, its page word unchanged) into the cache;
// false when this thread has no cache.
bool CachePut(ThreadMemory &stMine, Header *pstHeader, size_t ulChunk)
{
    ThreadCache *pstCache = MyCache(stMine);
    if (pstCache == nullptr) {
        return false;
    }
    const uint32_t ulClass = ClassOf(ulChunk);
    ClassList &stList = pstCache->astLists[ulClass];
    NextOf(pstHeader) = stList.pstHead;
    stList.pstHead = pstHeader;
    if (++stList.ulCount == 2 * kCacheBatch) {
        HandOffBatch(stList, ulClass);
    }
    return true;
}

// An empty list of the class takes a chain from the depot (looked for
// from the thread's own slot, ulStart, on), or else from the spares; false
// when both are empty. Out of line, like HandOffBatch.
__attribute__((noinline)) bool RefillList(ClassList &stList, uint32_t ulClass, uint32_t ulStart)
{
    for (uint32_t i = 0; i < kDepotSlots && stList.pstHead == nullptr; ++i) {
        std::atomic<Header *> &stSlot = s_astDepot[ulClass][(ulStart + i) % kDepotSlots].pstChain;
        // relaxed: only a hint; the exchange below takes it
        if (stSlot.load(std::memory_order_relaxed) != nullptr) {
            // acquire: pairs with the placing compare-and-swap
            stList.pstHead = stSlot.exchange(nullptr, std::memory_order_acquire);
        }
    }
    if (stList.pstHead != nullptr) {
        stList.ulCount = kCacheBatch;
        return true;
    }
    stList.pstHead = SpareTake(ulClass, &stList.ulCount);
    return stList.pstHead != nullptr;
}

// Fetches the line at p to be written. On x86-64 the compiler makes a
// plain prefetch of __builtin_prefetch(p, 1) unless told the CPU has
// PREFETCHW; the instruction is there on every CPU of the last decade and
// does nothing on older ones. Without it the line comes shared and the
// first store fetches it again.
inline void PrefetchForWrite(const void *p)
{
#if defined(__x86_64__)
    __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char *>(p)));
#else
    __builtin_prefetch(p, 1);
#endif
}

// A cached block of the chunk size, or null.
Header *CacheTake(ThreadMemory &stMine, size_t ulChunk)
{
    ThreadCache *pstCache = MyCache(stMine);
    if (pstCache == nullptr) {
        return nullptr;
    }
    const uint32_t ulClass = ClassOf(ulChunk);
    ClassList &stList = pstCache->astLists[ulClass];
    if (stList.pstHead == nullptr && !RefillList(stList, ulClass, pstCache->ulDepotStart)) {
        return nullptr;
    }
    Header *pstHeader = stList.pstHead;
    stList.pstHead = NextOf(pstHeader);
    --stList.ulCount;
    // The next block of the list was freed last on another thread as a
    // rule (the loop that handled it), so its lines are in that CPU's cache:
    // fetched now, for writing, they are here when the next allocation
    // reads its link and the caller writes its header and body.
    if (stList.pstHead != nullptr) {
        PrefetchForWrite(stList.pstHead);
        PrefetchForWrite(reinterpret_cast<const char *>(stList.pstHead) + 64);
    }
    return pstHeader;
}

#else

bool CachePut(ThreadMemory &, Header *, size_t) { return false; }
Header *CacheTake(ThreadMemory &, size_t) { return nullptr; }
bool KeepNewChunk(size_t) { return false; }
void SparePut(Header *) {}

#endif  // NEB_ADAPTER_BLOCK_CACHE

/* -------------------------------------------------------------- sites */

struct Site {
    const char *pcFile;
    uint32_t ulLine;
    uint32_t ulType;
};

constexpr uint32_t kSitesPerChunk = 1024;
constexpr uint32_t kSiteChunks = 4096;  // up to 4M distinct sites
static_assert(kSitesPerChunk * kSiteChunks - 1U <= kSiteIdMask, "site ids fit below the home slot");
constexpr uint32_t kNoSite = 0;  // table full: reported as "(unknown)"

std::atomic<Site *> s_apstSiteChunks[kSiteChunks];
std::atomic<uint32_t> s_ulSiteCount{1};  // id 0 is kNoSite
pthread_mutex_t s_stSiteLock = PTHREAD_MUTEX_INITIALIZER;
// Intern map, under g_siteLock: open addressing over site ids.
uint32_t *s_pulSiteMap = nullptr;
uint32_t s_ulSiteMapCap = 0;

uint32_t SiteHash(const char *pcFile, uint32_t ulLine, uint32_t ulType)
{
    uint64_t ullHash = reinterpret_cast<uintptr_t>(pcFile);
    ullHash ^= (static_cast<uint64_t>(ulLine) << 32) ^ ulType;
    ullHash *= 0x9E3779B97F4A7C15ULL;
    return static_cast<uint32_t>(ullHash >> 32);
}

const Site *SiteAt(uint32_t ulId)
{
    if (ulId == kNoSite || ulId >= s_ulSiteCount.load(std::memory_order_acquire)) return nullptr;
    Site *pstChunk = s_apstSiteChunks[ulId / kSitesPerChunk].load(std::memory_order_acquire);
    return pstChunk == nullptr ? nullptr : &pstChunk[ulId % kSitesPerChunk];
}

bool SiteMapGrow()
{
    uint32_t ulCap = s_ulSiteMapCap == 0 ? 256 : s_ulSiteMapCap * 2;
    uint32_t *pulMap = static_cast<uint32_t *>(std::calloc(ulCap, sizeof(uint32_t)));
    if (pulMap == nullptr) return false;
    uint32_t ulNum = s_ulSiteCount.load(std::memory_order_relaxed);
    for (uint32_t ulId = 1; ulId < ulNum; ++ulId) {
        const Site *pstSite = SiteAt(ulId);
        uint32_t ulIdx = SiteHash(pstSite->pcFile, pstSite->ulLine, pstSite->ulType) & (ulCap - 1);
        while (pulMap[ulIdx] != 0) ulIdx = (ulIdx + 1) & (ulCap - 1);
        pulMap[ulIdx] = ulId;
    }
    std::free(s_pulSiteMap);
    s_pulSiteMap = pulMap;
    s_ulSiteMapCap = ulCap;
    return true;
}

uint32_t InternSite(const char *pcFile, uint32_t ulLine, uint32_t ulType)
{
    pthread_mutex_lock(&s_stSiteLock);
    uint32_t ulId = kNoSite;
    uint32_t ulNum = s_ulSiteCount.load(std::memory_order_relaxed);
    if (s_ulSiteMapCap != 0) {
        for (uint32_t ulIdx = SiteHash(pcFile, ulLine, ulType) & (s_ulSiteMapCap - 1); s_pulSiteMap[ulIdx] != 0;
             ulIdx = (ulIdx + 1) & (s_ulSiteMapCap - 1)) {
            const Site *pstSite = SiteAt(s_pulSiteMap[ulIdx]);
            if (pstSite->pcFile == pcFile && pstSite->ulLine == ulLine && pstSite->ulType == ulType) {
                ulId = s_pulSiteMap[ulIdx];
                break;
            }
        }
    }
    if (ulId == kNoSite && ulNum < kSitesPerChunk * kSiteChunks &&
        ((ulNum + 1) * 2 <= s_ulSiteMapCap || SiteMapGrow())) {
        Site *pstChunk = s_apstSiteChunks[ulNum / kSitesPerChunk].load(std::memory_order_relaxed);
        if (pstChunk == nullptr) {
            pstChunk = static_cast<Site *>(std::calloc(kSitesPerChunk, sizeof(Site)));
            s_apstSiteChunks[ulNum / kSitesPerChunk].store(pstChunk, std::memory_order_release);
        }
        if (pstChunk != nullptr) {
            pstChunk[ulNum % kSitesPerChunk] = Site{pcFile, ulLine, ulType};
            ulId = ulNum;
            s_ulSiteCount.store(ulNum + 1, std::memory_order_release);
            uint32_t ulIdx = SiteHash(pcFile, ulLine, ulType) & (s_ulSiteMapCap - 1);
            while (s_pulSiteMap[ulIdx] != 0) ulIdx = (ulIdx + 1) & (s_ulSiteMapCap - 1);
            s_pulSiteMap[ulIdx] = ulId;
        }
    }
    pthread_mutex_unlock(&s_stSiteLock);
    return ulId;
}

// The thread's cache entry did not hold the site: interned, and kept there.
__attribute__((noinline)) uint32_t SiteIdMiss(SiteCacheEntry &stEntry, const char *pcFile, uint32_t ulLine,
                                              uint32_t ulType)
{
    uint32_t ulId = InternSite(pcFile, ulLine, ulType);
    if (ulId != kNoSite) {
        stEntry = SiteCacheEntry{pcFile, ulLine, ulType, ulId};
    }
    return ulId;
}

// Inlined: the record stays the caller's one look-up of the thread's storage.
inline __attribute__((always_inline)) uint32_t SiteId(ThreadMemory &stMine, const char *pcFile, uint32_t ulLine,
                                                      uint32_t ulType)
{
    SiteCacheEntry &stEntry = stMine.astSites[SiteHash(pcFile, ulLine, ulType) & (kSiteCacheSize - 1)];
    if (stEntry.ulId != 0 && stEntry.pcFile == pcFile && stEntry.ulLine == ulLine && stEntry.ulType == ulType) {
        return stEntry.ulId;
    }
    return SiteIdMiss(stEntry, pcFile, ulLine, ulType);
}

/* ---------------------------------------------------------- reporting */

void WriteAll(int lFd, const char *pcBuf, size_t ulLen)
{
    while (ulLen > 0) {
        ssize_t llWritten = write(lFd, pcBuf, ulLen);
        if (llWritten < 0) {
            if (errno == EINTR) continue;
            return;
        }
        pcBuf += llWritten;
        ulLen -= static_cast<size_t>(llWritten);
    }
}

const char *FileName(const char *pcFile) { return pcFile != nullptr ? pcFile : "(unknown)"; }

constexpr char kReportPrefix[] = "neb_os_adapter: ";
#if defined(NEB_ADAPTER_LOGCAT)
constexpr int kLogBadFree = ANDROID_LOG_ERROR;
constexpr int kLogLeaks = ANDROID_LOG_WARN;
#else
constexpr int kLogBadFree = 0;
constexpr int kLogLeaks = 0;
#endif

// Writes one report line, as snprintf made it into buf (size bytes, n its
// result), to fd and, where the adapter has the Android log, also as one
// record of tag "neb_os_adapter" at the given priority (an app's stderr goes
// nowhere on a device). The line starts with kReportPrefix, which the
// record leaves out, and ends in '\n' unless it was cut.
void ReportLine(int lFd, int lLogPriority, char *pcBuf, size_t ulBufSize, int lLen)
{
    if (lLen <= 0) {
        return;
    }
    const size_t ulLen = static_cast<size_t>(lLen) < ulBufSize ? static_cast<size_t>(lLen) : ulBufSize - 1;
    WriteAll(lFd, pcBuf, ulLen);
#if defined(NEB_ADAPTER_LOGCAT)
    if (pcBuf[ulLen - 1] == '\n') {
        pcBuf[ulLen - 1] = '\0';
    }
    const size_t ulSkip =
        std::strncmp(pcBuf, kReportPrefix, sizeof kReportPrefix - 1) == 0 ? sizeof kReportPrefix - 1 : 0;
    (void)__android_log_write(lLogPriority, "neb_os_adapter", pcBuf + ulSkip);
#else
    (void)lLogPriority;
#endif
}

void ReportBadFree(const void *pBlock, const char *pcWhy, uint32_t ulMemType, uint32_t ulLine, const char *pcFile)
{
    s_ullBadFrees.fetch_add(1, std::memory_order_relaxed);
    char acBuf[512];
    int lLen =
        std::snprintf(acBuf, sizeof acBuf,
                      "%sbad free of %p (%s), memory type %" PRIu32 ", called from %s:%" PRIu32 "; nothing released\n",
                      kReportPrefix, pBlock, pcWhy, ulMemType, FileName(pcFile), ulLine);
    ReportLine(2, kLogBadFree, acBuf, sizeof acBuf, lLen);
}

// Visits every live block: each page whose live count is non-zero is pinned
// and its 16-byte aligned addresses are checked for a live magic. visit(h,
// tagged) gets the header's address with the block's pointer tag.
template <typename F>
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address", "thread")))
#endif
void ForEachLive(F &&fnVisit)
{
    const size_t ulTops = size_t{1} << kTopBits;
    for (size_t ulTop = 0; ulTop < ulTops; ++ulTop) {
        PageWord *pstLeaf = s_apTop[ulTop].load(std::memory_order_acquire);
        if (pstLeaf == nullptr) continue;
        for (size_t ulPage = 0; ulPage < kLeafPages; ++ulPage) {
            PageWord *pstWord = &pstLeaf[ulPage];
            if ((pstWord->load(std::memory_order_relaxed) & kLiveMask) == 0) continue;
            if (Pin(pstWord)) {
                const uintptr_t ulPageAddr = static_cast<uintptr_t>(
                    (static_cast<uint64_t>(ulTop) << (kPageShift + kLeafBits)) | (ulPage << kPageShift));
                for (uintptr_t ulHeader = ulPageAddr; ulHeader < ulPageAddr + (uintptr_t{1} << kPageShift);
                     ulHeader += sizeof(Header)) {
                    const uint64_t ullMagic = LoadMagic(ulHeader);
                    if ((ullMagic & kLow56) == Mix56(ulHeader)) {
                        fnVisit(reinterpret_cast<const Header *>(ulHeader),
                                ulHeader | static_cast<uintptr_t>((ullMagic >> 56) << 56));
                    }
                }
            }
            Unpin(pstWord);
        }
    }
}

#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address", "thread")))
#endif
RAXO_MEM_BLOCK_INFO_T
InfoOf(const Header *pstHeader, uintptr_t ulTagged)
{
    RAXO_MEM_BLOCK_INFO_T stInfo;
    std::memset(&stInfo, 0, sizeof stInfo);
    stInfo.pBlock = reinterpret_cast<const Header *>(ulTagged) + 1;
    stInfo.ulSize = pstHeader->ulSize;
    const Site *pstSite = SiteAt(pstHeader->ulSite & kSiteIdMask);
    stInfo.ulMemType = pstSite != nullptr ? pstSite->ulType : 0;
    stInfo.ulLine = pstSite != nullptr ? pstSite->ulLine : 0;
    stInfo.pcFile = pstSite != nullptr ? pstSite->pcFile : nullptr;
    return stInfo;
}

// An allocation the cache had no block for: a new chunk from malloc().
// Out of line, so that one served from the cache saves no registers for it.
__attribute__((noinline)) void *AllocChunk(ThreadMemory &stMine, uint32_t ulSize, size_t ulChunk, uint32_t ulMemType,
                                           uint32_t ulLine, const char *pcFile)
{
    // A block the cache may keep is asked for at its class's chunk size, so
    // that any size of its class fits when it is taken again; others exactly.
    Header *pstHeader =
        static_cast<Header *>(std::malloc(ulChunk <= kCacheMaxChunk ? ulChunk : sizeof(Header) + ulSize));
    if (pstHeader == nullptr) {
        return nullptr;
    }
    const uintptr_t ulAddr = reinterpret_cast<uintptr_t>(pstHeader);
    PageWord *pstWord = PageWordOf(ulAddr, true);
    if (pstWord == nullptr) {
        std::free(pstHeader);
        errno = ENOMEM;
        return nullptr;
    }
    const bool bKept = ulChunk <= kCacheMaxChunk && KeepNewChunk(ulChunk);
    pstHeader->ulSize = ulSize;
    pstHeader->ulSite = SiteId(stMine, pcFile, ulLine, ulMemType) | (bKept ? kKeptSite : 0U) | HomeBits(stMine);
    __atomic_store_n(&pstHeader->ullMagic, LiveMagic(ulAddr), __ATOMIC_RELEASE);
    const uint32_t ulWordBefore = pstWord->fetch_add(1, std::memory_order_release);
    if (bKept && (ulWordBefore & kKeptPage) == 0) {
        // Relaxed: see PageHold.
        pstWord->fetch_or(kKeptPage, std::memory_order_relaxed);
    }
    return pstHeader + 1;
}

}  // namespace

namespace neb_adapter {

void *TrackedAlloc(uint32_t ulSize, uint32_t ulMemType, uint32_t ulLine, const char *pcFile)
{
    if (static_cast<size_t>(ulSize) > SIZE_MAX - sizeof(Header) - 15U) {
        errno = ENOMEM;
        return nullptr;
    }
    // A size of 0 still takes a header: the block is unique until freed.
    const size_t ulChunk = ChunkSize(ulSize);
    ThreadMemory &stMine = MyMemory();
    Header *pstHeader = ulChunk <= kCacheMaxChunk ? CacheTake(stMine, ulChunk) : nullptr;
    if (pstHeader != nullptr) {
        // A cached block: its page word counts it already.
        pstHeader->ulSize = ulSize;
        pstHeader->ulSite =
            SiteId(stMine, pcFile, ulLine, ulMemType) | (pstHeader->ulSite & kKeptSite) | HomeBits(stMine);
        __atomic_store_n(&pstHeader->ullMagic, LiveMagic(reinterpret_cast<uintptr_t>(pstHeader)), __ATOMIC_RELEASE);
        return pstHeader + 1;
    }
    return AllocChunk(stMine, ulSize, ulChunk, ulMemType, ulLine, pcFile);
}

void TrackedFree(void *pBlock, uint32_t ulMemType, uint32_t ulLine, const char *pcFile)
{
    if (pBlock == nullptr) {
        return;
    }
    const uintptr_t ulBlock = reinterpret_cast<uintptr_t>(pBlock);
    if ((ulBlock & 15U) != 0) {
        ReportBadFree(pBlock, "misaligned: not the start of a tracked block", ulMemType, ulLine, pcFile);
        return;
    }
    const uintptr_t ulAddr = ulBlock - sizeof(Header);
    PageWord *pstWord = Addr48(ulBlock) < sizeof(Header) ? nullptr : PageWordOf(ulAddr, false);
    if (pstWord == nullptr) {
        ReportBadFree(pBlock, "not tracked memory", ulMemType, ulLine, pcFile);
        return;
    }
    PageHold stHold(pstWord);
    if (!stHold.Live()) {
        // No live header on that page: not ours (the stack, a global, plain
        // malloc memory, unmapped memory), or a block freed already.
        stHold.Release();
        ReportBadFree(pBlock, "not tracked memory: never allocated here, or freed already", ulMemType, ulLine, pcFile);
        return;
    }
    uint64_t ullSeen = 0;
    if (!ClaimMagic(ulAddr, &ullSeen)) {
        stHold.Release();
        ReportBadFree(pBlock,
                      ullSeen == FreedMagic(ulAddr)
                          ? "freed already"
                          : "not a live tracked block: freed already, or a pointer into a block",
                      ulMemType, ulLine, pcFile);
        return;
    }
    // The block is ours now, and it keeps its page mapped until released.
    stHold.Release();
    Header *pstHeader = reinterpret_cast<Header *>(ulAddr);
    const size_t ulChunk = ChunkSize(pstHeader->ulSize);
    if (ulChunk <= kCacheMaxChunk && CachePut(MyMemory(), pstHeader, ulChunk)) {
        return;
    }
    if ((pstHeader->ulSite & kKeptSite) != 0) {
        SparePut(pstHeader);
    } else {
        ReleaseChunk(pstHeader);
    }
}

bool TrackedSize(const void *pBlock, uint32_t *pulSize)
{
    const uintptr_t ulBlock = reinterpret_cast<uintptr_t>(pBlock);
    if (pBlock == nullptr || (ulBlock & 15U) != 0 || Addr48(ulBlock) < sizeof(Header)) {
        return false;
    }
    const uintptr_t ulAddr = ulBlock - sizeof(Header);
    PageWord *pstWord = PageWordOf(ulAddr, false);
    if (pstWord == nullptr) {
        return false;
    }
    // Validated as a free validates it, without claiming the block.
    bool bLive = false;
    const PageHold stHold(pstWord);
    if (stHold.Live() && LoadMagic(ulAddr) == LiveMagic(ulAddr)) {
        *pulSize = reinterpret_cast<const Header *>(ulAddr)->ulSize;
        bLive = true;
    }
    return bLive;
}

}  // namespace neb_adapter

extern "C" {

RAXO_API void *RAXO_MemTypeMallocD(uint32_t ulSize, uint32_t ulMemType, uint32_t ulLine, const char *pcFile)
{
    return neb_adapter::TrackedAlloc(ulSize, ulMemType, ulLine, pcFile);
}

RAXO_API void RAXO_MemTypeFreeD(void *pBlock, uint32_t ulMemType, uint32_t ulLine, const char *pcFile)
{
    neb_adapter::TrackedFree(pBlock, ulMemType, ulLine, pcFile);
}

RAXO_API uint32_t RAXO_MemLiveCount(uint32_t ulMemType, uint64_t *pullBytes)
{
    uint64_t ullCount = 0;
    uint64_t ullBytes = 0;
    ForEachLive([&](const Header *pstHeader, uintptr_t ulTagged) {
        const RAXO_MEM_BLOCK_INFO_T stInfo = InfoOf(pstHeader, ulTagged);
        if (ulMemType == RAXO_MEM_TYPE_ALL || stInfo.ulMemType == ulMemType) {
            ++ullCount;
            ullBytes += stInfo.ulSize;
        }
    });
    if (pullBytes != nullptr) {
        *pullBytes = ullBytes;
    }
    return ullCount > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ullCount);
}

RAXO_API uint32_t RAXO_MemListLive(RAXO_MEM_BLOCK_INFO_T *pstOut, uint32_t ulMax)
{
    uint64_t ullNum = 0;
    ForEachLive([&](const Header *pstHeader, uintptr_t ulTagged) {
        if (pstOut != nullptr && ullNum < ulMax) {
            pstOut[ullNum] = InfoOf(pstHeader, ulTagged);
        }
        ++ullNum;
    });
    return ullNum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ullNum);
}

RAXO_API uint32_t RAXO_MemReportLeaks(int32_t lFd)
{
    // The blocks are copied out first and written afterwards, so a slow
    // descriptor holds no page pinned.
    uint64_t ullCap = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    ullCap += ullCap / 8 + 64;  // blocks allocated meanwhile
    RAXO_MEM_BLOCK_INFO_T *pstSnap =
        static_cast<RAXO_MEM_BLOCK_INFO_T *>(std::malloc(static_cast<size_t>(ullCap) * sizeof(RAXO_MEM_BLOCK_INFO_T)));
    uint64_t ullTotal = 0;
    uint64_t ullTotalBytes = 0;
    uint64_t ullKept = 0;
    ForEachLive([&](const Header *pstHeader, uintptr_t ulTagged) {
        const RAXO_MEM_BLOCK_INFO_T stInfo = InfoOf(pstHeader, ulTagged);
        if (pstSnap != nullptr && ullKept < ullCap) {
            pstSnap[ullKept++] = stInfo;
        }
        ++ullTotal;
        ullTotalBytes += stInfo.ulSize;
    });
    char acLine[600];
    for (uint64_t i = 0; i < ullKept; ++i) {
        int lLen = std::snprintf(
            acLine, sizeof acLine,
            "%slive block %p: %" PRIu32 " bytes, memory type %" PRIu32 ", allocated at %s:%" PRIu32 "\n", kReportPrefix,
            pstSnap[i].pBlock, pstSnap[i].ulSize, pstSnap[i].ulMemType, FileName(pstSnap[i].pcFile), pstSnap[i].ulLine);
        ReportLine(lFd, kLogLeaks, acLine, sizeof acLine, lLen);
    }
    std::free(pstSnap);
    int lLen =
        std::snprintf(acLine, sizeof acLine, "%s%" PRIu64 " live blocks, %" PRIu64 " bytes%s\n", kReportPrefix,
                      ullTotal, ullTotalBytes, ullKept < ullTotal ? " (not all listed: no memory for the report)" : "");
    ReportLine(lFd, kLogLeaks, acLine, sizeof acLine, lLen);
    return ullTotal > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ullTotal);
}

RAXO_API uint64_t RAXO_MemBadFreeCount(void) { return s_ullBadFrees.load(std::memory_order_relaxed); }

}  // extern "C"
