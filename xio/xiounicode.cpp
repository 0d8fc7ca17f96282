// UCS-2 string functions, character classes, case mapping, UTF-8 conversions and entities.
#include "ksunicode.h"

#include <cstring>

#include "kscodepage.h"
#include "kstrace.h"
#include "xiounidata.hpp"
#include "xioutf8.hpp"

// Handles zero-terminated strings of 16-bit units: measuring, copying, comparing, searching,
// trimming, number parsing, character classes and conversion to and from UTF-8. The exported
// functions are thin entries over the templates above them or over binary searches in constant
// tables, and no state is kept between calls. Caseless comparing and searching go through
// UncToUpper, which asks FindCase for the table row. Both UTF-8 directions rest on the shared
// decoder and encoder, so malformed input turns into U+FFFD instead of an error.
static const char KS_SRC[] = "uncbase";

namespace {

struct Entity {
    uint32_t codePoint;
    const char *text;
};

constexpr Entity kEntities[] = {{9, "&tab;"},  {38, "&amp;"}, {34, "&quot;"},
                                {60, "&lt;"},  {62, "&gt;"},  {160, "&nbsp;"}};

// Binary search, so kCaseTable must stay sorted by codePoint. A null result means the character
// has no case mapping, and callers then return it unchanged.
const unc::CaseRow *FindCase(uint16_t c) {
    int lo = 0, hi = unc::kCaseRows - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        uint16_t k = unc::kCaseTable[mid].codePoint;
        if (k == c) return &unc::kCaseTable[mid];
        if (k < c) lo = mid + 1;
        else hi = mid - 1;
    }
    return nullptr;
}

// Tab and line breaks do not count as blank here, while the zero-width codes 0x200B to 0x200D do.
bool IsBlankCode(uint16_t c) { return c == 0x20 || c == 0xA0 || (c >= 0x2000 && c <= 0x200D); }

// Null sorts before every string, even an empty one. Otherwise the result is the difference of the
// first unequal units, so callers should test its sign: "a" against "c" gives -2.
template <bool Fold>
int32_t Compare(const uint16_t *a, const uint16_t *b) {
    if (!a && !b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    for (;; a++, b++) {
        uint16_t x = Fold ? UncToUpper(*a) : *a, y = Fold ? UncToUpper(*b) : *b;
        if (x != y) return static_cast<int32_t>(x) - static_cast<int32_t>(y);
        if (x == 0) return 0;
    }
}

// Returns the index of the first match, or -1. An empty needle counts as not found, so it does not
// match at 0.
template <bool Fold>
int32_t Find(const uint16_t *s, const uint16_t *needle) {
    if (!s || !needle || !needle[0]) return -1;
    for (int32_t i = 0; s[i]; i++) {
        int32_t k = 0;
        while (needle[k] && s[i + k]) {
            uint16_t x = Fold ? UncToUpper(s[i + k]) : s[i + k];
            uint16_t y = Fold ? UncToUpper(needle[k]) : needle[k];
            if (x != y) break;
            k++;
        }
        if (!needle[k]) return i;
        if (!s[i + k]) return -1;  // the rest of s is shorter than the needle
    }
    return -1;
}

// The UTF-8 conversion of both UCS-2 forms: a code point is written while it fits whole
// together with the terminator; the first that does not ends the conversion with 49.
template <bool Escape>
KsRc ToUtf8(char *dst, int32_t size, const uint16_t *src, int32_t count) {
    if (!dst || size == 0) return KS_OK;
    if (size < 0) return KSERR_ILLEGAL_PARAMETER;
    dst[0] = 0;
    if (!src) return KS_OK;
    if (count < -1) return KSERR_ILLEGAL_PARAMETER;
    // A count of -1 means up to the terminator. A larger count than the string holds is harmless,
    // because the loop below also stops at a zero unit.
    int32_t n = count == -1 ? UncStrLen(src) : count;
    auto *out = reinterpret_cast<unsigned char *>(dst);
    int32_t p = 0;
    KsRc rc = KS_OK;
    for (int32_t i = 0; i < n && src[i]; i++) {
        uint16_t c = src[i];
        const char *text = nullptr;
        if (Escape) text = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : nullptr;
        // For a lone surrogate the length is 3, which agrees with the three bytes of U+FFFD that
        // Encode writes in its place.
        int32_t need = text ? static_cast<int32_t>(std::strlen(text)) : unc::EncodedLength(c);
        // Equality also fails, since one byte is kept for the terminator: "&amp;" takes 5 bytes
        // and needs a size of 6. The 64-bit sum cannot overflow when p nears the int32_t limit.
        if (static_cast<int64_t>(p) + need >= size) {
            rc = KSERR_BUFFER_TOO_SMALL;
            break;
        }
        if (text) std::memcpy(out + p, text, static_cast<size_t>(need));
        else unc::Encode(c, out + p);
        p += need;
    }
    out[p] = 0;
    return rc;
}

}  // namespace

extern "C" {

int32_t UncStrLen(const uint16_t *s) {
    if (!s) return 0;
    int32_t n = 0;
    while (s[n]) n++;
    return n;
}

// The copy includes the terminator and comes from the table's alloc, or from the default table
// when none is given. Null comes back for a null string, a failed allocation or a size beyond 32
// bits.
uint16_t *UncStrDup(const KsMemTable *table, const uint16_t *s) {
    if (!s) return nullptr;
    if (!table) table = KsMemQueryTable();
    uint64_t bytes = (static_cast<uint64_t>(UncStrLen(s)) + 1) * sizeof(uint16_t);
    if (bytes > UINT32_MAX) return nullptr;
    auto *copy = static_cast<uint16_t *>(table->alloc(static_cast<uint32_t>(bytes)));
    if (copy) std::memcpy(copy, s, bytes);
    return copy;
}

uint16_t *UncStrDupDefault(const uint16_t *s) { return UncStrDup(KsMemQueryTable(), s); }

int32_t UncStrCmp(const uint16_t *a, const uint16_t *b) { return Compare<false>(a, b); }
int32_t UncStrICmp(const uint16_t *a, const uint16_t *b) { return Compare<true>(a, b); }

// The match is tested before the end, so searching for 0 returns the index of the terminator.
int32_t UncStrChr(const uint16_t *s, uint16_t c) {
    if (!s) return -1;
    for (int32_t i = 0;; i++) {
        if (s[i] == c) return i;
        if (!s[i]) return -1;
    }
}

int32_t UncStrStr(const uint16_t *s, const uint16_t *needle) { return Find<false>(s, needle); }
int32_t UncStrIStr(const uint16_t *s, const uint16_t *needle) { return Find<true>(s, needle); }

// The order of set decides, not the position in s: for "ab" and the set "ba" the result is 1,
// because 'b' is tried first.
int32_t UncStrFindAny(const uint16_t *s, const uint16_t *set) {
    if (!s || !s[0] || !set) return -1;
    for (; *set; set++) {
        int32_t i = UncStrChr(s, *set);
        if (i >= 0) return i;
    }
    return -1;
}

int32_t UncStrIsBlank(const uint16_t *s) {
    if (!s) return 1;
    for (; *s; s++)
        if (!IsBlankCode(*s)) return 0;
    return 1;
}

// Shortens s in place and returns how many units were removed. Just 0x20 is trimmed, a narrower
// rule than IsBlankCode.
int32_t UncStrTrimRight(uint16_t *s) {
    if (!s) return 0;
    int32_t n = UncStrLen(s), cut = 0;
    while (n > 0 && s[n - 1] == 0x20) {
        s[--n] = 0;
        cut++;
    }
    return cut;
}

// Reads at most count units, ignoring spaces at both ends. Signs are rejected as a format error,
// and a field of nothing but spaces gives 0 with KS_OK. On a format or range error *value stays 0.
KsRc UncStrToInt(uint16_t *s, int32_t count, int32_t *value) {
    if (!s) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    if (!value) return KSERR_ILLEGAL_PARAMETER;
    *value = 0;
    if (count <= 0) return KS_OK;
    int32_t end = 0;
    while (end < count && s[end]) end++;
    int32_t first = 0;
    while (first < end && s[first] == 0x20) first++;
    while (end > first && s[end - 1] == 0x20) end--;
    int64_t v = 0;
    for (int32_t i = first; i < end; i++) {
        if (s[i] < '0' || s[i] > '9') return KSERR_ILLEGAL_FORMAT;
        v = v * 10 + (s[i] - '0');
        // Checking after each digit keeps v small enough that the next multiplication cannot
        // overflow 64 bits. 2147483647 passes, 2147483648 does not.
        if (v > INT32_MAX) return KSERR_OUT_OF_RANGE;
    }
    *value = static_cast<int32_t>(v);
    return KS_OK;
}

// Failure is -1, not 0, so the result must be compared and not used as a truth value. The same
// holds for UncHexDigitValue.
int32_t UncDigitValue(uint16_t c, int32_t *value) {
    bool digit = c >= '0' && c <= '9';
    if (value) *value = digit ? c - '0' : 0;
    return digit ? 1 : -1;
}

int32_t UncHexDigitValue(uint16_t c, int32_t *value) {
    int32_t v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (value) *value = v < 0 ? 0 : v;
    return v < 0 ? -1 : 1;
}

// Both ends of a range are inclusive, and the ranges must be sorted and must not overlap for the
// halving to work. A count of 0 skips the loop and gives 0.
int32_t UncInRanges(uint16_t c, const UncRange *ranges, int32_t count) {
    if (!ranges) return 0;
    int32_t lo = 0, hi = count - 1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (c < ranges[mid].first) hi = mid - 1;
        else if (c > ranges[mid].last) lo = mid + 1;
        else return 1;
    }
    return 0;
}

int32_t UncIsDigit(uint16_t c) {
    return UncInRanges(c, unc::kDigitRanges, unc::kDigitRangeCount);
}

int32_t UncIsLetter(uint16_t c) {
    return UncInRanges(c, unc::kLetterRanges, unc::kLetterRangeCount);
}

uint16_t UncToUpper(uint16_t c) {
    const unc::CaseRow *row = FindCase(c);
    return row ? row->upper : c;
}

uint16_t UncToLower(uint16_t c) {
    const unc::CaseRow *row = FindCase(c);
    return row ? row->lower : c;
}

// Writes just the entries for control codes, space, delete and no-break space; the caller's other
// entries stay as they were.
uint16_t *UncFillControlCodes(uint16_t table[256], int32_t ebcdic) {
    if (!table) return nullptr;
    if (!ebcdic) {
        // Entry 0x15 is left untouched in this branch.
        for (int b = 0x00; b <= 0x1F; b++)
            if (b != 0x15) table[b] = static_cast<uint16_t>(b);
        table[0x20] = 0x20;
        table[0x7F] = 0x7F;
        table[0xFF] = 0xA0;
        return table;
    }
    for (int b = 0; b <= 3; b++) table[b] = static_cast<uint16_t>(b);
    table[0x37] = 4;
    table[0x2D] = 5;
    table[0x2E] = 6;
    table[0x2F] = 7;
    table[0x16] = 8;
    table[0x05] = 9;
    table[0x15] = 10;
    for (int b = 0x0B; b <= 0x13; b++) table[b] = static_cast<uint16_t>(b);
    table[0x3C] = 20;
    table[0x3D] = 21;
    table[0x32] = 22;
    table[0x26] = 23;
    table[0x18] = 24;
    table[0x19] = 25;
    table[0x3F] = 26;
    table[0x27] = 27;
    for (int b = 0x1C; b <= 0x1F; b++) table[b] = static_cast<uint16_t>(b);
    table[0x07] = 127;
    table[0x40] = 0x20;
    table[0x41] = 0xA0;
    return table;
}

// Compares one unit behind each pointer, not whole strings. A null pointer sorts first, and two
// nulls are equal.
int32_t UncCompareU16(const uint16_t *a, const uint16_t *b) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    return *a < *b ? -1 : *a > *b ? 1 : 0;
}

int32_t UncUtf8Len(const unsigned char *s) {
    if (!s) {
        KS_FATAL("Null string passed to UTF8 strlen function");
        return 0;
    }
    size_t len = std::strlen(reinterpret_cast<const char *>(s));
    int32_t n = 0;
    for (size_t i = 0; i < len && n < INT32_MAX; n++) {
        uint16_t c = 0;
        // The terminator is in reach, so a cut sequence ends at it as one U+FFFD.
        i += unc::Decode(s + i, len - i + 1, &c);
    }
    return n;
}

// srcCount counts decoded characters, not bytes, but src must be terminated in any case because
// strlen runs over it. Output that does not fit is cut and still returns KS_OK: a dstCount of 4
// holds at most 3 units.
KsRc UncUtf8ToUcs2(uint16_t *dst, int32_t dstCount, const unsigned char *src, int32_t srcCount) {
    if (dstCount < 0 || (dstCount > 0 && !dst)) return KSERR_ILLEGAL_PARAMETER;
    if (dstCount > 0) dst[0] = 0;
    if (!src || srcCount < -1) return KSERR_ILLEGAL_PARAMETER;
    int32_t want = srcCount == -1 ? UncUtf8Len(src) : srcCount;
    size_t len = std::strlen(reinterpret_cast<const char *>(src));
    int32_t w = 0;
    size_t i = 0;
    while (w < want && w + 1 < dstCount && i < len) {
        uint16_t c = 0;
        // The + 1 lets Decode see the terminator. Without it a sequence cut off at the end would
        // return 0 and i would not advance; with it, 0xE2 0x82 at the end takes 2 bytes and gives
        // one U+FFFD.
        i += unc::Decode(src + i, len - i + 1, &c);
        dst[w++] = c;
    }
    if (dstCount > 0) dst[w] = 0;
    return KS_OK;
}

KsRc UncUcs2ToUtf8(char *dst, int32_t size, const uint16_t *src, int32_t count) {
    return ToUtf8<false>(dst, size, src, count);
}

KsRc UncUcs2ToUtf8Xml(char *dst, int32_t size, const uint16_t *src, int32_t count) {
    return ToUtf8<true>(dst, size, src, count);
}

// The caller must provide at least 7 bytes, enough for "&quot;" or "&nbsp;" with the terminator.
// When nothing matches, out is not written.
KsRc UncQueryEntity(char *out, int32_t codePoint, int32_t codePage) {
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    unsigned char map[256];
    KsRc rc = UncBuildTranslation(codePage, 437, map, '?');
    if (rc != KS_OK) {
        KS_FATAL("%s : rc=(0x%x,%d,%s)", "Error querying conversion table", rc, static_cast<int>(rc), KsRcString(rc));
        return rc;
    }
    for (const Entity &e : kEntities) {
        if (e.codePoint != static_cast<uint32_t>(codePoint)) continue;
        size_t i = 0;
        // Each byte of the entity text goes through map; the cast to unsigned char keeps the index
        // within its 256 entries.
        for (; e.text[i]; i++) out[i] = static_cast<char>(map[static_cast<unsigned char>(e.text[i])]);
        out[i] = 0;
        return KS_OK;
    }
    return KSERR_NOT_FOUND;
}

}  // extern "C"
