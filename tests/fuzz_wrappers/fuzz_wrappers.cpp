// libFuzzer target: drives the text and memory wrappers (and the version
// text) from the fuzz input and checks every result
// against the standard functions, or against the fixed results for null
// pointers. Any difference aborts, which libFuzzer reports as a crash.
//
// Input: a sequence of records, read until the input runs out:
//   op      1 byte, taken modulo the number of operations below
//   flags   1 byte:
//             bit 0  first pointer (text, block, buffer) null
//             bit 1  second pointer null
//             bit 2  first text not terminated (KOR_StrNLen only)
//             bit 3  second text is a copy of the first
//             bit 4  ... with the letters' case flipped
//             bit 5  second text is a piece of the first (start: its length
//                    byte modulo the first's length + 1)
//   arg     8 bytes little-endian: limit, count, character or size (op-specific)
//   lenA    1 byte, then lenA bytes: the first text or block
//   lenB    1 byte, then lenB bytes: the second text or block
// A record cut short by the end of the input is completed with zeros.
//
// Texts and blocks live in heap buffers of exactly their size (a text's
// terminator included), so AddressSanitizer reports any read past them.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "talvo_adapt.h"

namespace {

constexpr char kVersion[] = "Orvane DOZUDOVUR 2.1.1 build 13 sp02";

[[noreturn]] void Fail(const char *what, long long got, long long want)
{
    fprintf(stderr, "fuzz_wrappers: %s: got %lld, want %lld\n", what, got, want);
    abort();
}

void Check(bool ok, const char *what)
{
    if (!ok) Fail(what, 0, 1);
}

int Sign(long long v) { return (v > 0) - (v < 0); }

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    uint8_t U8()
    {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    uint64_t U64()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(U8()) << (8 * i);
        return v;
    }
    std::vector<uint8_t> Bytes(size_t len)
    {
        std::vector<uint8_t> out(len, 0);
        const size_t take = len < n_ ? len : n_;
        if (take) memcpy(out.data(), p_, take);
        p_ += take;
        n_ -= take;
        return out;
    }

private:
    const uint8_t *p_;
    size_t n_;
};

// A heap copy of exactly the given bytes, plus a terminator when asked.
class Buffer {
public:
    Buffer(const std::vector<uint8_t> &bytes, bool terminate)
        : size_(bytes.size() + (terminate ? 1 : 0)), data_(static_cast<char *>(malloc(size_ ? size_ : 1)))
    {
        if (data_ == nullptr) abort();
        if (!bytes.empty()) memcpy(data_, bytes.data(), bytes.size());
        if (terminate) data_[bytes.size()] = '\0';
    }
    ~Buffer() { free(data_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    char *data() const { return data_; }
    size_t size() const { return size_; }

private:
    size_t size_;
    char *data_;
};

uint8_t FlipCase(uint8_t c)
{
    if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A' + 'a');
    return c;
}

// The reference of RAXO_StriCmp: the sign of the first difference of the
// lower-cased (ASCII, as the C locale has it) unsigned bytes.
int RefStriCmp(const char *a, const char *b)
{
    for (size_t i = 0;; ++i) {
        const int ca = tolower(static_cast<unsigned char>(a[i]));
        const int cb = tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return Sign(ca - cb);
        if (ca == 0) return 0;
    }
}

// The four comparisons share the null pattern: first null -1, second null 1.
bool NullPattern(const void *a, const void *b, int32_t got, const char *what)
{
    if (a == nullptr) {
        if (got != -1) Fail(what, got, -1);
        return true;
    }
    if (b == nullptr) {
        if (got != 1) Fail(what, got, 1);
        return true;
    }
    return false;
}

enum Op : uint8_t {
    kStrLen,
    kStrNLen,
    kStrCmp,
    kStrNCmp,
    kStrICmp,
    kStrChr,
    kStrStr,
    kMemCmp,
    kMemAlloc,
    kVersionText,
    kOpCount
};

void RunOne(Reader &in)
{
    const uint8_t op = static_cast<uint8_t>(in.U8() % kOpCount);
    const uint8_t flags = in.U8();
    const uint64_t arg = in.U64();
    const uint8_t lenA = in.U8();
    const std::vector<uint8_t> bytesA = in.Bytes(lenA);
    const uint8_t lenB = in.U8();
    std::vector<uint8_t> bytesB = in.Bytes(lenB);

    // Length of the first text as a C text: up to its first zero byte.
    const void *zero = bytesA.empty() ? nullptr : memchr(bytesA.data(), 0, bytesA.size());
    const size_t textLenA =
        zero ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - bytesA.data()) : bytesA.size();
    // True when the second text is known to occur in the first.
    bool patternInText = false;
    if (flags & 0x08) {
        bytesB = bytesA;
        if (flags & 0x10) {
            for (uint8_t &c : bytesB) c = FlipCase(c);
        } else {
            patternInText = true;
        }
    } else if (flags & 0x20) {
        const size_t start = lenB % (static_cast<size_t>(lenA) + 1);
        bytesB.assign(bytesA.begin() + static_cast<std::ptrdiff_t>(start), bytesA.end());
        patternInText = start <= textLenA;  // a suffix of the first text
    }

    const bool nullA = flags & 0x01;
    const bool nullB = flags & 0x02;
    const bool isMem = op == kMemCmp;
    const bool unterminatedA = op == kStrNLen && (flags & 0x04);
    Buffer a(bytesA, !isMem && !unterminatedA);
    Buffer b(bytesB, !isMem);
    const char *pa = nullA ? nullptr : a.data();
    const char *pb = nullB ? nullptr : b.data();

    switch (op) {
        case kStrLen: {
            const uint32_t got = KOR_StrLen(pa);
            const uint32_t want = pa ? static_cast<uint32_t>(strlen(pa)) : 0;
            if (got != want) Fail("KOR_StrLen", got, want);
            break;
        }
        case kStrNLen: {
            uint32_t limit = static_cast<uint32_t>(arg);
            // A text that is not terminated is read only within its buffer.
            if (unterminatedA && limit > a.size()) limit = static_cast<uint32_t>(a.size());
            const uint32_t got = KOR_StrNLen(pa, limit);
            uint32_t want = 0;
            if (pa != nullptr) {
                size_t len = 0;
                while (len < limit && pa[len] != '\0') ++len;
                want = static_cast<uint32_t>(len);
            }
            if (got != want) Fail("KOR_StrNLen", got, want);
            break;
        }
        case kStrCmp: {
            const int32_t got = KOR_StrCmp(pa, pb);
            if (!NullPattern(pa, pb, got, "KOR_StrCmp null") && Sign(got) != Sign(strcmp(pa, pb)))
                Fail("KOR_StrCmp sign", Sign(got), Sign(strcmp(pa, pb)));
            break;
        }
        case kStrNCmp: {
            const int32_t got = KOR_StrNCmp(pa, pb, arg);
            if (!NullPattern(pa, pb, got, "KOR_StrNCmp null")) {
                const int want = Sign(strncmp(pa, pb, static_cast<size_t>(arg)));
                if (Sign(got) != want) Fail("KOR_StrNCmp sign", Sign(got), want);
            }
            break;
        }
        case kStrICmp: {
            const int32_t got = KOR_StrICmp(pa, pb);
            if (!NullPattern(pa, pb, got, "KOR_StrICmp null")) {
                const int want = RefStriCmp(pa, pb);
                if (Sign(got) != want) Fail("KOR_StrICmp sign", Sign(got), want);
                // Case-flipped copies compare equal.
                if ((flags & 0x18) == 0x18 && got != 0) Fail("KOR_StrICmp flipped copy", got, 0);
            }
            break;
        }
        case kStrChr: {
            const char c = static_cast<char>(arg & 0xFF);
            const char *got = KOR_StrChr(pa, c);
            const char *want = pa ? strchr(pa, static_cast<unsigned char>(c)) : nullptr;
            if (got != want) Fail("KOR_StrChr", got ? got - a.data() : -1, want ? want - a.data() : -1);
            if (pa != nullptr && c == '\0' && got != pa + strlen(pa)) Fail("KOR_StrChr of 0", 0, 1);
            break;
        }
        case kStrStr: {
            const char *got = KOR_StrStr(pa, pb);
            const char *want = (pa && pb) ? strstr(pa, pb) : nullptr;
            if (got != want) Fail("KOR_StrStr", got ? got - a.data() : -1, want ? want - a.data() : -1);
            if (pa && pb && patternInText && got == nullptr) Fail("KOR_StrStr of a piece or copy", -1, 0);
            break;
        }
        case kMemCmp: {
            // The low 32 bits are what is compared: keep them within both
            // blocks, and keep the high bits the input gave (they are cut off).
            const uint64_t within = static_cast<uint64_t>(lenA < bytesB.size() ? lenA : bytesB.size());
            const uint64_t low = (arg & 0xFFFFFFFFULL) % (within + 1);
            const uint64_t count = (arg & ~0xFFFFFFFFULL) | low;
            const int32_t got = KOR_MemCmp(pa, pb, count);
            if (!NullPattern(pa, pb, got, "KOR_MemCmp null")) {
                const int want = Sign(memcmp(pa, pb, static_cast<size_t>(low)));
                if (Sign(got) != want) Fail("KOR_MemCmp sign", Sign(got), want);
            }
            break;
        }
        case kMemAlloc: {
            if (nullA) {
                const uint32_t r = KOR_MemFree(static_cast<uint32_t>(arg), nullptr);
                if (r != 0xFFFFFFFFu) Fail("KOR_MemFree(null)", r, 0xFFFFFFFFu);
                break;
            }
            const uint32_t size = static_cast<uint32_t>(arg % (1u << 18));
            const uint32_t live = RAXO_MemLiveCount(0, nullptr);
            auto *p = static_cast<unsigned char *>(
                KOR_MemAlloc(static_cast<uint32_t>(arg >> 32), static_cast<uint8_t>(arg >> 24), size));
            if (p == nullptr) Fail("KOR_MemAlloc null", 0, 1);
            for (uint32_t i = 0; i < size; ++i)
                if (p[i] != 0) Fail("KOR_MemAlloc not zeroed at", i, -1);
            if (RAXO_MemLiveCount(0, nullptr) != live + 1)
                Fail("KOR_MemAlloc live count", RAXO_MemLiveCount(0, nullptr), live + 1);
            if (size) memset(p, 0xEE, size);  // every byte writable
            const uint32_t r = KOR_MemFree(lenA, p);
            if (r != 0) Fail("KOR_MemFree", r, 0);
            if (RAXO_MemLiveCount(0, nullptr) != live)
                Fail("KOR_MemFree live count", RAXO_MemLiveCount(0, nullptr), live);
            break;
        }
        case kVersionText: {
            constexpr size_t kGuard = 16;
            const uint32_t size = static_cast<uint32_t>(arg % 512);
            const uint8_t fill = static_cast<uint8_t>(arg >> 16) | 1;  // never 0
            std::vector<uint8_t> store(size + kGuard, fill);
            char *buf = nullA ? nullptr : reinterpret_cast<char *>(store.data());
            const uint32_t r = ORVANE_DOZUDOVUR_GetVersion(buf, size);
            for (size_t i = (buf == nullptr || size == 0) ? 0 : size; i < store.size(); ++i)
                if (store[i] != fill) Fail("GetVersion wrote outside its buffer at", static_cast<long long>(i), -1);
            if (buf == nullptr || size == 0) {
                if (r != 1) Fail("GetVersion(null or 0)", r, 1);
                break;
            }
            if (r != 0) Fail("GetVersion", r, 0);
            if (buf[size - 1] != '\0') Fail("GetVersion last byte", buf[size - 1], 0);
            if (size >= sizeof kVersion) {
                Check(strcmp(buf, kVersion) == 0, "GetVersion text");
            } else {
                // No room for the text: whatever is left is a (here: empty)
                // prefix of it, never another text.
                Check(strncmp(buf, kVersion, strlen(buf)) == 0, "GetVersion prefix");
            }
            break;
        }
        default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    // At most 64 records per input keep each execution short.
    for (int i = 0; i < 64 && !in.empty(); ++i) RunOne(in);
    return 0;
}
