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
// two pages. To keep the page mapped while it reads, the free first "pins"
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
    uint32_t size;  // the caller's size
    uint32_t site;  // interned (file, line, memory type)
    uint64_t magic; // Mix56(address) | pointer tag << 56; flipped by a free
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

uint64_t Addr48(uintptr_t p) { return static_cast<uint64_t>(p) & kAddrMask; }
uint64_t TagOf(uintptr_t p) { return static_cast<uint64_t>(p) >> 56; }

uint64_t Mix56(uint64_t a) {
    a ^= a >> 29;
    a *= 0xBF58476D1CE4E5B9ULL;
    a ^= a >> 32;
    a *= 0x94D049BB133111EBULL;
    a ^= a >> 29;
    return (a ^ 0x4E45424F4D454DULL) & kLow56; // "NEBOMEM"
}
uint64_t LiveMagic(uintptr_t h) { return Mix56(Addr48(h)) | (TagOf(h) << 56); }
uint64_t FreedMagic(uintptr_t h) { return LiveMagic(h) ^ kFreedFlip; }

uint64_t *MagicOf(uintptr_t h) { return &reinterpret_cast<Header *>(h)->magic; }

// Reads a would-be header's magic. The caller has made sure the bytes are
// mapped (a live header lies on that page, which is pinned); they may still
// be the inside of another block or an allocator's redzone, which the
// sanitizers would flag.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address", "thread")))
#endif
uint64_t LoadMagic(uintptr_t h) {
    return __atomic_load_n(MagicOf(h), __ATOMIC_ACQUIRE);
}

/* -------------------------------------------------------- page words */

// For every 4 KiB page, a word: live headers on the page (low 16 bits) and
// readers in flight that rely on them (high 16 bits, the pins). A two-level
// radix map over the 48-bit address space: leaves of 2^18 pages (1 GiB),
// 1 MiB of words each, mapped on first use and never returned; only the
// words of pages that hold blocks become resident.
constexpr unsigned kPageShift = 12;
constexpr unsigned kLeafBits = 18;
constexpr unsigned kTopBits = kAddrBits - kPageShift - kLeafBits;
constexpr size_t kLeafPages = size_t{1} << kLeafBits;
constexpr uint32_t kLiveMask = 0xFFFFU;
constexpr uint32_t kPin = 0x10000U;

using PageWord = std::atomic<uint32_t>;
std::atomic<PageWord *> g_top[size_t{1} << kTopBits];

PageWord *PageWordOf(uintptr_t addr, bool create) {
    const uint64_t a = Addr48(addr);
    std::atomic<PageWord *> &slot = g_top[a >> (kPageShift + kLeafBits)];
    PageWord *leaf = slot.load(std::memory_order_acquire);
    if (leaf == nullptr) {
        if (!create) {
            return nullptr;
        }
        void *m = mmap(nullptr, kLeafPages * sizeof(PageWord), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (m == MAP_FAILED) {
            return nullptr;
        }
        PageWord *fresh = static_cast<PageWord *>(m); // zero-filled
        if (slot.compare_exchange_strong(leaf, fresh, std::memory_order_acq_rel)) {
            leaf = fresh;
        } else {
            munmap(m, kLeafPages * sizeof(PageWord)); // another thread won
        }
    }
    return &leaf[(a >> kPageShift) & (kLeafPages - 1)];
}

// Pins the page; true when it holds a live header (then it stays mapped
// until Unpin). Always pair with Unpin.
bool Pin(PageWord *w) { return (w->fetch_add(kPin, std::memory_order_acq_rel) & kLiveMask) != 0; }
void Unpin(PageWord *w) { w->fetch_sub(kPin, std::memory_order_release); }

// After the last live header of a page went: waits until no reader that may
// have seen it still reads the page. Readers hold a pin for a few
// instructions; the back-off sleeps, so a waiter of higher real-time
// priority cannot starve a preempted reader on the same CPU.
// (No cancellation point in here: a thread cancelled in the middle of a free
// would leave its block unreleased.)
void WaitForReaders(PageWord *w) {
    int cancelState = 0;
    bool cancelOff = false;
    for (unsigned spins = 0; (w->load(std::memory_order_acquire) & ~kLiveMask) != 0; ++spins) {
        if (spins < 64) {
            sched_yield();
            continue;
        }
        if (!cancelOff) {
#if !defined(__ANDROID__) /* (bionic has no cancellation) */
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
#endif
            cancelOff = true;
        }
        struct timespec ts = {0, 20000};
        nanosleep(&ts, nullptr);
    }
#if !defined(__ANDROID__)
    if (cancelOff) {
        pthread_setcancelstate(cancelState, nullptr);
    }
#else
    (void)cancelState;
#endif
}

std::atomic<uint64_t> g_badFrees{0};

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
//
// Bounds: a thread holds fewer than 2 * kCacheBatch blocks per class, at most
// 64 * (32 + 48 + ... + 256) bytes = 135 KiB; the depot holds at most
// kDepotSlots * kCacheBatch blocks per class, 540 KiB in all. A thread that
// ends gives its blocks back to free() (a pthread key's destructor); blocks
// it frees afterwards bypass the cache. At exit, the exiting thread's blocks
// and the depot's go back too.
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

constexpr size_t kCacheMinChunk = 32; // room for the header and a link
constexpr size_t kCacheMaxChunk = 256;

// The chunk size a block of `size` caller bytes is allocated with.
size_t ChunkSize(uint32_t size) {
    const size_t chunk = (sizeof(Header) + static_cast<size_t>(size) + 15U) & ~size_t{15};
    return chunk < kCacheMinChunk ? kCacheMinChunk : chunk;
}

// Gives a chunk back to free(): one header fewer on its page; the page's
// last header waits for readers that pinned it (see WaitForReaders).
void ReleaseChunk(Header *h) {
    PageWord *w = PageWordOf(reinterpret_cast<uintptr_t>(h), false);
    const uint32_t before = w->fetch_sub(1, std::memory_order_acq_rel);
    if ((before & kLiveMask) == 1 && (before & ~kLiveMask) != 0) {
        WaitForReaders(w);
    }
    std::free(h);
}

#if NEB_ADAPTER_BLOCK_CACHE

constexpr uint32_t kCacheClasses = (kCacheMaxChunk - kCacheMinChunk) / 16 + 1;
constexpr uint32_t kCacheBatch = 32;
constexpr uint32_t kDepotSlots = 8;

uint32_t ClassOf(size_t chunk) { return static_cast<uint32_t>((chunk - kCacheMinChunk) / 16); }

// The link of a cached block: its first caller bytes.
Header *&NextOf(Header *h) { return *reinterpret_cast<Header **>(h + 1); }

void ReleaseChain(Header *h) {
    while (h != nullptr) {
        Header *next = NextOf(h);
        ReleaseChunk(h);
        h = next;
    }
}

struct ClassList {
    Header *head;
    uint32_t count;
};
enum : uint32_t { kCacheUnused = 0, kCacheActive = 1, kCacheEnded = 2 };
struct ThreadCache {
    ClassList lists[kCacheClasses];
    uint32_t state;
};
thread_local ThreadCache t_cache; // trivially destructible: no runtime support

std::atomic<Header *> g_depot[kCacheClasses][kDepotSlots];

pthread_key_t g_cacheKey;
bool g_cacheKeyMade = false;
pthread_once_t g_cacheKeyOnce = PTHREAD_ONCE_INIT;

void EndThreadCache(void *arg) {
    ThreadCache *c = static_cast<ThreadCache *>(arg);
    c->state = kCacheEnded;
    for (ClassList &l : c->lists) {
        ReleaseChain(l.head);
        l = ClassList{nullptr, 0};
    }
}

// At exit no pthread key destructor runs: the exiting thread's blocks and
// the depot's go back to free() here, and that thread's cache ends (used or
// not, so what it frees later reaches free()): nothing stays cached (a leak
// checker sees no block held only by the cache). Threads still running
// meanwhile find the depot empty and keep their own lists.
__attribute__((destructor)) void ReturnCachesAtExit() {
    EndThreadCache(&t_cache);
    for (auto &slots : g_depot) {
        for (std::atomic<Header *> &slot : slots) {
            // acquire: pairs with the placing compare-and-swap
            ReleaseChain(slot.exchange(nullptr, std::memory_order_acquire));
        }
    }
}

void MakeCacheKey() { g_cacheKeyMade = pthread_key_create(&g_cacheKey, EndThreadCache) == 0; }

// The calling thread's cache, or null when it has none (it is ending, or
// the key could not be made: then nothing would give its blocks back).
ThreadCache *MyCache() {
    ThreadCache *c = &t_cache;
    if (c->state == kCacheActive) {
        return c;
    }
    if (c->state == kCacheEnded) {
        return nullptr;
    }
    pthread_once(&g_cacheKeyOnce, MakeCacheKey);
    if (!g_cacheKeyMade || pthread_setspecific(g_cacheKey, c) != 0) {
        c->state = kCacheEnded;
        return nullptr;
    }
    c->state = kCacheActive;
    return c;
}

// A freed block (its magic flipped, its page word unchanged) into the cache;
// false when this thread has no cache.
bool CachePut(Header *h, size_t chunk) {
    ThreadCache *c = MyCache();
    if (c == nullptr) {
        return false;
    }
    const uint32_t cls = ClassOf(chunk);
    ClassList &l = c->lists[cls];
    NextOf(h) = l.head;
    l.head = h;
    if (++l.count == 2 * kCacheBatch) {
        // The newest kCacheBatch blocks go to the depot as one chain.
        Header *tail = h;
        for (uint32_t i = 1; i < kCacheBatch; ++i) {
            tail = NextOf(tail);
        }
        l.head = NextOf(tail);
        l.count -= kCacheBatch;
        NextOf(tail) = nullptr;
        bool placed = false;
        for (uint32_t s = 0; s < kDepotSlots && !placed; ++s) {
            Header *empty = nullptr;
            // release: the chain's links and headers before its taker reads them
            placed = g_depot[cls][s].compare_exchange_strong(empty, h, std::memory_order_release,
                                                              std::memory_order_relaxed);
        }
        if (!placed) {
            ReleaseChain(h);
        }
    }
    return true;
}

// A cached block of the chunk size, or null.
Header *CacheTake(size_t chunk) {
    ThreadCache *c = MyCache();
    if (c == nullptr) {
        return nullptr;
    }
    const uint32_t cls = ClassOf(chunk);
    ClassList &l = c->lists[cls];
    if (l.head == nullptr) {
        for (uint32_t s = 0; s < kDepotSlots && l.head == nullptr; ++s) {
            // relaxed: only a hint; the exchange below takes it
            if (g_depot[cls][s].load(std::memory_order_relaxed) != nullptr) {
                // acquire: pairs with the placing compare-and-swap
                l.head = g_depot[cls][s].exchange(nullptr, std::memory_order_acquire);
            }
        }
        if (l.head == nullptr) {
            return nullptr;
        }
        l.count = kCacheBatch;
    }
    Header *h = l.head;
    l.head = NextOf(h);
    --l.count;
    return h;
}

#else

bool CachePut(Header *, size_t) { return false; }
Header *CacheTake(size_t) { return nullptr; }

#endif // NEB_ADAPTER_BLOCK_CACHE


/* -------------------------------------------------------------- sites */

struct Site {
    const char *file;
    uint32_t line;
    uint32_t type;
};

constexpr uint32_t kSitesPerChunk = 1024;
constexpr uint32_t kSiteChunks = 4096; // up to 4M distinct sites
constexpr uint32_t kNoSite = 0;        // table full: reported as "(unknown)"

std::atomic<Site *> g_siteChunks[kSiteChunks];
std::atomic<uint32_t> g_siteCount{1}; // id 0 is kNoSite
pthread_mutex_t g_siteLock = PTHREAD_MUTEX_INITIALIZER;
// Intern map, under g_siteLock: open addressing over site ids.
uint32_t *g_siteMap = nullptr;
uint32_t g_siteMapCap = 0;

uint32_t SiteHash(const char *file, uint32_t line, uint32_t type) {
    uint64_t h = reinterpret_cast<uintptr_t>(file);
    h ^= (static_cast<uint64_t>(line) << 32) ^ type;
    h *= 0x9E3779B97F4A7C15ULL;
    return static_cast<uint32_t>(h >> 32);
}

const Site *SiteAt(uint32_t id) {
    if (id == kNoSite || id >= g_siteCount.load(std::memory_order_acquire)) return nullptr;
    Site *chunk = g_siteChunks[id / kSitesPerChunk].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[id % kSitesPerChunk];
}

bool SiteMapGrow() {
    uint32_t cap = g_siteMapCap == 0 ? 256 : g_siteMapCap * 2;
    uint32_t *map = static_cast<uint32_t *>(std::calloc(cap, sizeof(uint32_t)));
    if (map == nullptr) return false;
    uint32_t n = g_siteCount.load(std::memory_order_relaxed);
    for (uint32_t id = 1; id < n; ++id) {
        const Site *s = SiteAt(id);
        uint32_t i = SiteHash(s->file, s->line, s->type) & (cap - 1);
        while (map[i] != 0) i = (i + 1) & (cap - 1);
        map[i] = id;
    }
    std::free(g_siteMap);
    g_siteMap = map;
    g_siteMapCap = cap;
    return true;
}

uint32_t InternSite(const char *file, uint32_t line, uint32_t type) {
    pthread_mutex_lock(&g_siteLock);
    uint32_t id = kNoSite;
    uint32_t n = g_siteCount.load(std::memory_order_relaxed);
    if (g_siteMapCap != 0) {
        for (uint32_t i = SiteHash(file, line, type) & (g_siteMapCap - 1); g_siteMap[i] != 0;
             i = (i + 1) & (g_siteMapCap - 1)) {
            const Site *s = SiteAt(g_siteMap[i]);
            if (s->file == file && s->line == line && s->type == type) {
                id = g_siteMap[i];
                break;
            }
        }
    }
    if (id == kNoSite && n < kSitesPerChunk * kSiteChunks && ((n + 1) * 2 <= g_siteMapCap || SiteMapGrow())) {
        Site *chunk = g_siteChunks[n / kSitesPerChunk].load(std::memory_order_relaxed);
        if (chunk == nullptr) {
            chunk = static_cast<Site *>(std::calloc(kSitesPerChunk, sizeof(Site)));
            g_siteChunks[n / kSitesPerChunk].store(chunk, std::memory_order_release);
        }
        if (chunk != nullptr) {
            chunk[n % kSitesPerChunk] = Site{file, line, type};
            id = n;
            g_siteCount.store(n + 1, std::memory_order_release);
            uint32_t i = SiteHash(file, line, type) & (g_siteMapCap - 1);
            while (g_siteMap[i] != 0) i = (i + 1) & (g_siteMapCap - 1);
            g_siteMap[i] = id;
        }
    }
    pthread_mutex_unlock(&g_siteLock);
    return id;
}

struct SiteCacheEntry {
    const char *file;
    uint32_t line;
    uint32_t type;
    uint32_t id; // 0: empty
};
constexpr uint32_t kSiteCacheSize = 64;
thread_local SiteCacheEntry t_siteCache[kSiteCacheSize];

uint32_t SiteId(const char *file, uint32_t line, uint32_t type) {
    SiteCacheEntry &e = t_siteCache[SiteHash(file, line, type) & (kSiteCacheSize - 1)];
    if (e.id != 0 && e.file == file && e.line == line && e.type == type) {
        return e.id;
    }
    uint32_t id = InternSite(file, line, type);
    if (id != kNoSite) {
        e = SiteCacheEntry{file, line, type, id};
    }
    return id;
}

/* ---------------------------------------------------------- reporting */

void WriteAll(int fd, const char *buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
}

const char *FileName(const char *file) { return file != nullptr ? file : "(unknown)"; }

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
void ReportLine(int fd, int logPriority, char *buf, size_t size, int n) {
    if (n <= 0) {
        return;
    }
    const size_t len = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
    WriteAll(fd, buf, len);
#if defined(NEB_ADAPTER_LOGCAT)
    if (buf[len - 1] == '\n') {
        buf[len - 1] = '\0';
    }
    const size_t skip = std::strncmp(buf, kReportPrefix, sizeof kReportPrefix - 1) == 0 ? sizeof kReportPrefix - 1 : 0;
    (void)__android_log_write(logPriority, "neb_os_adapter", buf + skip);
#else
    (void)logPriority;
#endif
}

void ReportBadFree(const void *block, const char *why, uint32_t memType, uint32_t line, const char *file) {
    g_badFrees.fetch_add(1, std::memory_order_relaxed);
    char buf[512];
    int n = std::snprintf(buf, sizeof buf,
                          "%sbad free of %p (%s), memory type %" PRIu32 ", called from %s:%" PRIu32
                          "; nothing released\n",
                          kReportPrefix, block, why, memType, FileName(file), line);
    ReportLine(2, kLogBadFree, buf, sizeof buf, n);
}

// Visits every live block: each page whose live count is non-zero is pinned
// and its 16-byte aligned addresses are checked for a live magic. visit(h,
// tagged) gets the header's address with the block's pointer tag.
template <typename F>
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address", "thread")))
#endif
void ForEachLive(F &&visit) {
    const size_t tops = size_t{1} << kTopBits;
    for (size_t top = 0; top < tops; ++top) {
        PageWord *leaf = g_top[top].load(std::memory_order_acquire);
        if (leaf == nullptr) continue;
        for (size_t p = 0; p < kLeafPages; ++p) {
            PageWord *w = &leaf[p];
            if ((w->load(std::memory_order_relaxed) & kLiveMask) == 0) continue;
            if (Pin(w)) {
                const uintptr_t page =
                    static_cast<uintptr_t>((static_cast<uint64_t>(top) << (kPageShift + kLeafBits)) | (p << kPageShift));
                for (uintptr_t h = page; h < page + (uintptr_t{1} << kPageShift); h += sizeof(Header)) {
                    const uint64_t m = LoadMagic(h);
                    if ((m & kLow56) == Mix56(h)) {
                        visit(reinterpret_cast<const Header *>(h), h | static_cast<uintptr_t>((m >> 56) << 56));
                    }
                }
            }
            Unpin(w);
        }
    }
}

#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address", "thread")))
#endif
RAXO_MEM_BLOCK_INFO_T InfoOf(const Header *h, uintptr_t tagged) {
    RAXO_MEM_BLOCK_INFO_T info;
    std::memset(&info, 0, sizeof info);
    info.pBlock = reinterpret_cast<const Header *>(tagged) + 1;
    info.ulSize = h->size;
    const Site *s = SiteAt(h->site);
    info.ulMemType = s != nullptr ? s->type : 0;
    info.ulLine = s != nullptr ? s->line : 0;
    info.pcFile = s != nullptr ? s->file : nullptr;
    return info;
}

}  // namespace

namespace neb_adapter {

void *TrackedAlloc(uint32_t size, uint32_t memType, uint32_t line, const char *file) {
    if (static_cast<size_t>(size) > SIZE_MAX - sizeof(Header) - 15U) {
        errno = ENOMEM;
        return nullptr;
    }
    // A size of 0 still takes a header: the block is unique until freed.
    const size_t chunk = ChunkSize(size);
    Header *h = chunk <= kCacheMaxChunk ? CacheTake(chunk) : nullptr;
    if (h != nullptr) {
        // A cached block: its page word counts it already.
        h->size = size;
        h->site = SiteId(file, line, memType);
        __atomic_store_n(&h->magic, LiveMagic(reinterpret_cast<uintptr_t>(h)), __ATOMIC_RELEASE);
        return h + 1;
    }
    // A block the cache may keep is asked for at its class's chunk size, so
    // that any size of its class fits when it is taken again; others exactly.
    h = static_cast<Header *>(std::malloc(chunk <= kCacheMaxChunk ? chunk : sizeof(Header) + size));
    if (h == nullptr) {
        return nullptr;
    }
    const uintptr_t addr = reinterpret_cast<uintptr_t>(h);
    PageWord *w = PageWordOf(addr, true);
    if (w == nullptr) {
        std::free(h);
        errno = ENOMEM;
        return nullptr;
    }
    h->size = size;
    h->site = SiteId(file, line, memType);
    __atomic_store_n(&h->magic, LiveMagic(addr), __ATOMIC_RELEASE);
    w->fetch_add(1, std::memory_order_release);
    return h + 1;
}

void TrackedFree(void *block, uint32_t memType, uint32_t line, const char *file) {
    if (block == nullptr) {
        return;
    }
    const uintptr_t q = reinterpret_cast<uintptr_t>(block);
    if ((q & 15U) != 0) {
        ReportBadFree(block, "misaligned: not the start of a tracked block", memType, line, file);
        return;
    }
    const uintptr_t addr = q - sizeof(Header);
    PageWord *w = Addr48(q) < sizeof(Header) ? nullptr : PageWordOf(addr, false);
    if (w == nullptr) {
        ReportBadFree(block, "not tracked memory", memType, line, file);
        return;
    }
    if (!Pin(w)) {
        // No live header on that page: not ours (the stack, a global, plain
        // malloc memory, unmapped memory), or a block freed already.
        Unpin(w);
        ReportBadFree(block, "not tracked memory: never allocated here, or freed already", memType, line, file);
        return;
    }
    uint64_t expected = LiveMagic(addr);
    const uint64_t seen = LoadMagic(addr);
    if (seen != expected ||
        !__atomic_compare_exchange_n(MagicOf(addr), &expected, FreedMagic(addr), false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        Unpin(w);
        ReportBadFree(block,
                      seen == FreedMagic(addr) || expected == FreedMagic(addr)
                          ? "freed already"
                          : "not a live tracked block: freed already, or a pointer into a block",
                      memType, line, file);
        return;
    }
    // The block is ours now, and it keeps its page mapped until released.
    Unpin(w);
    Header *h = reinterpret_cast<Header *>(addr);
    const size_t chunk = ChunkSize(h->size);
    if (chunk > kCacheMaxChunk || !CachePut(h, chunk)) {
        ReleaseChunk(h);
    }
}

bool TrackedSize(const void *block, uint32_t *size) {
    const uintptr_t q = reinterpret_cast<uintptr_t>(block);
    if (block == nullptr || (q & 15U) != 0 || Addr48(q) < sizeof(Header)) {
        return false;
    }
    const uintptr_t addr = q - sizeof(Header);
    PageWord *w = PageWordOf(addr, false);
    if (w == nullptr) {
        return false;
    }
    // Validated as a free validates it, without claiming the block.
    bool live = false;
    if (Pin(w) && LoadMagic(addr) == LiveMagic(addr)) {
        *size = reinterpret_cast<const Header *>(addr)->size;
        live = true;
    }
    Unpin(w);
    return live;
}

}  // namespace neb_adapter

extern "C" {

RAXO_API void *RAXO_MemTypeMallocD(uint32_t ulSize, uint32_t ulMemType, uint32_t ulLine, const char *pcFile) {
    return neb_adapter::TrackedAlloc(ulSize, ulMemType, ulLine, pcFile);
}

RAXO_API void RAXO_MemTypeFreeD(void *pBlock, uint32_t ulMemType, uint32_t ulLine, const char *pcFile) {
    neb_adapter::TrackedFree(pBlock, ulMemType, ulLine, pcFile);
}

RAXO_API uint32_t RAXO_MemLiveCount(uint32_t ulMemType, uint64_t *pullBytes) {
    uint64_t count = 0;
    uint64_t bytes = 0;
    ForEachLive([&](const Header *h, uintptr_t tagged) {
        const RAXO_MEM_BLOCK_INFO_T info = InfoOf(h, tagged);
        if (ulMemType == RAXO_MEM_TYPE_ALL || info.ulMemType == ulMemType) {
            ++count;
            bytes += info.ulSize;
        }
    });
    if (pullBytes != nullptr) {
        *pullBytes = bytes;
    }
    return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

RAXO_API uint32_t RAXO_MemListLive(RAXO_MEM_BLOCK_INFO_T *pstOut, uint32_t ulMax) {
    uint64_t n = 0;
    ForEachLive([&](const Header *h, uintptr_t tagged) {
        if (pstOut != nullptr && n < ulMax) {
            pstOut[n] = InfoOf(h, tagged);
        }
        ++n;
    });
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

RAXO_API uint32_t RAXO_MemReportLeaks(int32_t lFd) {
    // The blocks are copied out first and written afterwards, so a slow
    // descriptor holds no page pinned.
    uint64_t cap = RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    cap += cap / 8 + 64; // blocks allocated meanwhile
    RAXO_MEM_BLOCK_INFO_T *snap =
        static_cast<RAXO_MEM_BLOCK_INFO_T *>(std::malloc(static_cast<size_t>(cap) * sizeof(RAXO_MEM_BLOCK_INFO_T)));
    uint64_t total = 0;
    uint64_t totalBytes = 0;
    uint64_t kept = 0;
    ForEachLive([&](const Header *h, uintptr_t tagged) {
        const RAXO_MEM_BLOCK_INFO_T info = InfoOf(h, tagged);
        if (snap != nullptr && kept < cap) {
            snap[kept++] = info;
        }
        ++total;
        totalBytes += info.ulSize;
    });
    char line[600];
    for (uint64_t i = 0; i < kept; ++i) {
        int len = std::snprintf(line, sizeof line,
                                "%slive block %p: %" PRIu32 " bytes, memory type %" PRIu32
                                ", allocated at %s:%" PRIu32 "\n",
                                kReportPrefix, snap[i].pBlock, snap[i].ulSize, snap[i].ulMemType,
                                FileName(snap[i].pcFile), snap[i].ulLine);
        ReportLine(lFd, kLogLeaks, line, sizeof line, len);
    }
    std::free(snap);
    int len = std::snprintf(line, sizeof line, "%s%" PRIu64 " live blocks, %" PRIu64 " bytes%s\n", kReportPrefix,
                            total, totalBytes, kept < total ? " (not all listed: no memory for the report)" : "");
    ReportLine(lFd, kLogLeaks, line, sizeof line, len);
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

RAXO_API uint64_t RAXO_MemBadFreeCount(void) { return g_badFrees.load(std::memory_order_relaxed); }

}  // extern "C"
