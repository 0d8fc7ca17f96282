// Code-page registry, built-in pages and the converter object.
//
// The pages 437, 850 and 500 are those of the system's IBM437, IBM850 and IBM500 converters, byte
// for byte; -51 and -309 are display-glyph variants of 437 and 850 (pictures for the control
// bytes). The reverse table of a page pairs every byte with its code point, sorted by code
// point; bytes that share a code point are ordered by byte value, so a code point always maps to
// its lowest byte.
#include "kscodepage.h"

#include <algorithm>
#include <cstring>

#include "kstrace.h"
#include "xioutf8.hpp"

// Code pages live in a fixed registry keyed by number, and in converter handles that carry a page
// of their own; either can drive the conversions to and from UCS-2. Registering a page or creating
// a converter copies the 256 code points and builds a sorted reverse table with a fast range,
// which the conversions back to bytes search. Pages other than 437 have to be registered before
// they can be used by number. Converter handles may share one counted data block; setting a name
// or tag or adding an alias first gives the handle its own copy, while setting the substitution
// writes to the shared block. Functions that take a handle check its magic before they touch its
// data.
static const char KS_SRC[] = "uncbase";

// A converter's aliases: entries sorted by alias, compared ignoring case.
struct UncAliasTable {
    // Entries in use; never above capacity, and InsertAlias grows the array when the two are
    // equal.
    int32_t count;
    int32_t capacity;
    // Owns its entries, which DestroyAliases frees one by one before the array itself. It is null
    // until the first insertion, and no two entries have aliases that are equal when case is
    // ignored.
    UncAliasEntry **items;
};

namespace {

// Indexed by byte, giving the code point. A value of 0 means "no character" to the conversions, so
// byte 0x00 yields the substitute and not a zero unit.
constexpr uint16_t kCp437[256] = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,
    0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
    0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,
    0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x007F,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr uint16_t kCp850[256] = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,
    0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
    0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,
    0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x007F,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// The values are the code points 0x00 to 0xFF in another order, without gaps or repeats, so
// BuildReverse finds a single run over all 256 entries and ByteOf resolves them without a binary
// search. Byte 0xC1 holds 0x0041, for example, so U+0041 goes back to 0xC1.
constexpr uint16_t kCp500[256] = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x009C, 0x0009, 0x0086, 0x007F,
    0x0097, 0x008D, 0x008E, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
    0x0010, 0x0011, 0x0012, 0x0013, 0x009D, 0x0085, 0x0008, 0x0087,
    0x0018, 0x0019, 0x0092, 0x008F, 0x001C, 0x001D, 0x001E, 0x001F,
    0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x000A, 0x0017, 0x001B,
    0x0088, 0x0089, 0x008A, 0x008B, 0x008C, 0x0005, 0x0006, 0x0007,
    0x0090, 0x0091, 0x0016, 0x0093, 0x0094, 0x0095, 0x0096, 0x0004,
    0x0098, 0x0099, 0x009A, 0x009B, 0x0014, 0x0015, 0x009E, 0x001A,
    0x0020, 0x00A0, 0x00E2, 0x00E4, 0x00E0, 0x00E1, 0x00E3, 0x00E5,
    0x00E7, 0x00F1, 0x005B, 0x002E, 0x003C, 0x0028, 0x002B, 0x0021,
    0x0026, 0x00E9, 0x00EA, 0x00EB, 0x00E8, 0x00ED, 0x00EE, 0x00EF,
    0x00EC, 0x00DF, 0x005D, 0x0024, 0x002A, 0x0029, 0x003B, 0x005E,
    0x002D, 0x002F, 0x00C2, 0x00C4, 0x00C0, 0x00C1, 0x00C3, 0x00C5,
    0x00C7, 0x00D1, 0x00A6, 0x002C, 0x0025, 0x005F, 0x003E, 0x003F,
    0x00F8, 0x00C9, 0x00CA, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF,
    0x00CC, 0x0060, 0x003A, 0x0023, 0x0040, 0x0027, 0x003D, 0x0022,
    0x00D8, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x00AB, 0x00BB, 0x00F0, 0x00FD, 0x00FE, 0x00B1,
    0x00B0, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070,
    0x0071, 0x0072, 0x00AA, 0x00BA, 0x00E6, 0x00B8, 0x00C6, 0x00A4,
    0x00B5, 0x007E, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078,
    0x0079, 0x007A, 0x00A1, 0x00BF, 0x00D0, 0x00DD, 0x00DE, 0x00AE,
    0x00A2, 0x00A3, 0x00A5, 0x00B7, 0x00A9, 0x00A7, 0x00B6, 0x00BC,
    0x00BD, 0x00BE, 0x00AC, 0x007C, 0x00AF, 0x00A8, 0x00B4, 0x00D7,
    0x007B, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x00AD, 0x00F4, 0x00F6, 0x00F2, 0x00F3, 0x00F5,
    0x007D, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050,
    0x0051, 0x0052, 0x00B9, 0x00FB, 0x00FC, 0x00F9, 0x00FA, 0x00FF,
    0x005C, 0x00F7, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058,
    0x0059, 0x005A, 0x00B2, 0x00D4, 0x00D6, 0x00D2, 0x00D3, 0x00D5,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x00B3, 0x00DB, 0x00DC, 0x00D9, 0x00DA, 0x009F,
};

// The pictures shown for the control bytes 0x01 to 0x1F in the glyph variants.
constexpr uint16_t kGlyphs[31] = {0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8,
                                  0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA,
                                  0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, 0x2191,
                                  0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};

// Four bytes without a terminator, so the mark is compared and copied by length, not as a string.
constexpr char kMagic[4] = {'K', 'C', 'D', 'P'};

// The first g_pageCount slots are in use, in order of registration. No slot is ever removed or
// moved, so a pointer into a page stays usable, though its contents change when the number is
// registered again.
UncCodePage g_pages[UNC_MAX_CODEPAGES];
int32_t g_pageCount = 0;

// A null handle counts as not valid, so callers need no null test of their own.
bool IsValid(const UncConverter *conv) { return conv && std::memcmp(conv->magic, kMagic, 4) == 0; }

KsRc CheckConverter(const UncConverter *conv) {
    if (!IsValid(conv)) return KS_REPORT(KSERR_ILLEGAL_HANDLE);
    return KS_OK;
}

// Folds only A to Z, independent of the locale. Bytes are compared as unsigned, so those from 0x80
// up sort after ASCII, and a string that is a prefix of another sorts before it. The table order
// depends on this function: changing it means changing insertion and lookup together.
int FoldCompare(const char *a, const char *b) {
    for (;; a++, b++) {
        int ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
}

// Reverse table and fast run of page->table.
void BuildReverse(UncCodePageData *page) {
    for (int b = 0; b < 256; b++)
        page->reverse[b] = UncReverseEntry{page->table[b], static_cast<uint16_t>(b)};
    // std::sort does not keep the order of equal elements, so the byte has to be part of the
    // comparison. In page -309, U+00B6 stands at 0x14 and at 0xF4; the tie-break puts 0x14 first,
    // and that is the one a search returns.
    std::sort(page->reverse, page->reverse + 256, [](const UncReverseEntry &x, const UncReverseEntry &y) {
        return x.codePoint != y.codePoint ? x.codePoint < y.codePoint : x.byte < y.byte;
    });
    // If no two neighbouring code points are consecutive, both stay 0 and the run is just the
    // first entry, which is still a correct range.
    int start = 0, end = 0;  // run over [start, end]
    // Takes the first stretch where the code point grows by exactly one per entry, not the longest
    // one. A repeated code point or a gap ends it, since from there on the index no longer follows
    // from the code point.
    for (int i = 1; i < 256; i++) {
        if (page->reverse[i].codePoint == page->reverse[i - 1].codePoint + 1) {
            start = i - 1;
            end = i;
            while (end + 1 < 256 && page->reverse[end + 1].codePoint == page->reverse[end].codePoint + 1) end++;
            break;
        }
    }
    page->runFirst = page->reverse[start].codePoint;
    page->runLast = page->reverse[end].codePoint;
    // Subtracting this from a code point in the run gives its index. In page -51 the pictures move
    // away from the low end, so entry 0 is U+0000 and entry 1 is U+0020: start is 1 and the offset
    // 0x1F. U+0041 then gives 0x41 - 0x1F = 0x22, entry 34. The arithmetic is unsigned and the
    // lookup undoes any wrap.
    page->runOffset = page->runFirst - static_cast<uint32_t>(start);
}

// The index of the first reverse entry with code point c, or -1.
int FindReverse(const UncCodePageData *page, uint32_t c) {
    const UncReverseEntry *first = page->reverse, *last = page->reverse + 256;
    // lower_bound stops at the first of several equal code points, which by the sort order is the
    // one with the lowest byte.
    const UncReverseEntry *it = std::lower_bound(
        first, last, c, [](const UncReverseEntry &e, uint32_t v) { return e.codePoint < v; });
    if (it == last || it->codePoint != c) return -1;
    return static_cast<int>(it - first);
}

// The byte of code point c (U+F7xx: the raw byte xx); false when the page has none.
bool ByteOf(const UncCodePageData *page, uint32_t c, unsigned char *byte) {
    // Tested before the page, so these code points bypass the table even if it lists them. The
    // whole upper part must equal 0xF7: U+F741 gives 0x41, while 0x1F741 shifts to 0x1F7 and is
    // looked up normally.
    if ((c >> 8) == 0xF7) {
        *byte = static_cast<unsigned char>(c & 0xFF);
        return true;
    }
    // A code point within the run is found by one subtraction; the rest need the binary search
    // below.
    if (c >= page->runFirst && c <= page->runLast) {
        *byte = static_cast<unsigned char>(page->reverse[c - page->runOffset].byte);
        return true;
    }
    int i = FindReverse(page, c);
    if (i < 0) return false;
    *byte = static_cast<unsigned char>(page->reverse[i].byte);
    return true;
}

// The result points into the registry itself, not at a copy; null means the number is not
// registered.
const UncCodePageData *RegisteredPage(int32_t number) {
    int32_t i = UncFindCodePage(number);
    return i < 0 ? nullptr : &g_pages[i].page;
}

// The page a conversion uses: the converter's when one is given, else the registry's.
// *rc is 3 for a converter that is not valid.
const UncCodePageData *PageFor(int32_t number, UncConverter *conv, KsRc *rc) {
    *rc = KS_OK;
    if (conv) {
        if (!IsValid(conv)) {
            *rc = KS_REPORT(KSERR_ILLEGAL_HANDLE);
            return nullptr;
        }
        // A valid converter wins and the number is ignored, even if it is registered.
        return conv->data;
    }
    // A null page with rc still KS_OK means an unknown number. Callers therefore test rc first and
    // the page second, and choose their own error for it.
    return RegisteredPage(number);
}

// map[b] = the byte of `from` with the code point that `to` gives b, else the substitute.
void Translate(const UncCodePageData *from, const uint16_t *to, unsigned char *map, unsigned char substitute) {
    for (int b = 0; b < 256; b++) {
        map[b] = substitute;
        // Code point 0 is never looked up, so with the built-in pages map[0] is the substitute and
        // not 0.
        if (to[b] == 0) continue;
        // Searches the page directly and not through ByteOf, so a U+F7xx code point in `to` gets
        // no raw-byte treatment here.
        int i = FindReverse(from, to[b]);
        if (i >= 0) map[b] = static_cast<unsigned char>(from->reverse[i].byte);
    }
}

// Alias entries and tables, allocated through the block's memory table.
void FreeEntry(const KsMemTable *mem, UncAliasEntry *entry) {
    if (!entry) return;
    // The entry owns its alias string, so the string goes first, while the entry can still be
    // read.
    mem->free(entry->alias);
    mem->free(entry);
}

// Frees entries, array and table in that order, since each is reached through the next. It does
// nothing without a table, so failure paths can call it as well as Release.
void DestroyAliases(UncCodePageData *data) {
    UncAliasTable *t = data->aliases;
    if (!t) return;
    for (int32_t i = 0; i < t->count; i++) FreeEntry(data->memTable, t->items[i]);
    data->memTable->free(t->items);
    data->memTable->free(t);
    data->aliases = nullptr;
    // The slots point at the entries just freed, so they have to be emptied along with the table.
    std::memset(data->aliasSlots, 0, sizeof data->aliasSlots);
}

// Position of alias in the sorted table; *found tells whether it is there.
int32_t AliasPosition(const UncAliasTable *t, const char *alias, bool *found) {
    int32_t lo = 0, hi = t->count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int c = FoldCompare(t->items[mid]->alias, alias);
        if (c == 0) {
            *found = true;
            return mid;
        }
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    *found = false;
    return lo;
}

UncAliasEntry *NewEntry(UncCodePageData *data, const char *alias, unsigned char byte) {
    auto *entry = static_cast<UncAliasEntry *>(data->memTable->allocZero(sizeof(UncAliasEntry)));
    if (!entry) return nullptr;
    // A null alias is stored as an empty string, so the comparisons can read entry->alias without
    // a null test.
    entry->alias = data->memTable->strdup(alias ? alias : "");
    if (!entry->alias) {
        data->memTable->free(entry);
        return nullptr;
    }
    entry->data = data;
    entry->byte = byte;
    return entry;
}

// Inserts entry, replacing an entry of the same alias. No slot keeps pointing at a replaced entry.
KsRc InsertAlias(UncCodePageData *data, UncAliasEntry *entry) {
    UncAliasTable *t = data->aliases;
    bool found = false;
    int32_t pos = AliasPosition(t, entry->alias, &found);
    if (found) {
        UncAliasEntry *old = t->items[pos];
        // The slots are cleared before the old entry is freed. Adding "x" for byte 5 and then "X"
        // for byte 6 replaces the entry, so slot 5 must become empty; the caller fills slot 6
        // afterwards.
        for (UncAliasEntry *&slot : data->aliasSlots)
            if (slot == old) slot = nullptr;
        FreeEntry(data->memTable, old);
        t->items[pos] = entry;
        return KS_OK;
    }
    if (t->count == t->capacity) {
        // Capacity goes 0, 8, 16, 32 and so on. The new pointer and capacity are stored only after
        // the allocation has worked, so a failure leaves the old array in place.
        int32_t capacity = t->capacity ? t->capacity * 2 : 8;
        auto *items = static_cast<UncAliasEntry **>(
            data->memTable->realloc(t->items, static_cast<uint32_t>(capacity) * sizeof(UncAliasEntry *)));
        if (!items) return KSERR_OUT_OF_MEMORY;
        t->items = items;
        t->capacity = capacity;
    }
    // Opens a gap at pos; the ranges overlap, hence memmove. With 5 entries and pos 2, three
    // pointers move up by one. At the end of the table the length is 0 and nothing moves.
    std::memmove(t->items + pos + 1, t->items + pos, static_cast<size_t>(t->count - pos) * sizeof(UncAliasEntry *));
    t->items[pos] = entry;
    t->count++;
    return KS_OK;
}

// A deep copy of the aliases of `from` into `to` (whose slots are re-pointed at the copies).
KsRc CopyAliases(UncCodePageData *to, const UncCodePageData *from) {
    // MakePrivate hands in a byte copy of `from`, so this pointer and the slots still refer to the
    // source's aliases. They are cleared before anything can fail; otherwise the cleanup below
    // would free entries that other handles use.
    to->aliases = nullptr;
    std::memset(to->aliasSlots, 0, sizeof to->aliasSlots);
    if (!from->aliases) return KS_OK;
    to->aliases = static_cast<UncAliasTable *>(to->memTable->allocZero(sizeof(UncAliasTable)));
    if (!to->aliases) return KSERR_OUT_OF_MEMORY;
    for (int32_t i = 0; i < from->aliases->count; i++) {
        const UncAliasEntry *src = from->aliases->items[i];
        UncAliasEntry *copy = NewEntry(to, src->alias, src->byte);
        if (!copy || InsertAlias(to, copy) != KS_OK) {
            // An entry that was not inserted is not in the table, so DestroyAliases would miss it.
            // FreeEntry accepts the null left by a failed NewEntry.
            FreeEntry(to->memTable, copy);
            DestroyAliases(to);
            return KSERR_OUT_OF_MEMORY;
        }
        // An entry may sit in no slot at all, because a later alias for the same byte takes the
        // slot over. The slots are therefore matched by pointer and not rebuilt from the entry's
        // byte.
        for (int b = 0; b < 256; b++)
            if (from->aliasSlots[b] == src) to->aliasSlots[b] = copy;
    }
    return KS_OK;
}

// Gives the handle a private copy of its data when it shares it.
KsRc MakePrivate(UncConverter *conv) {
    UncCodePageData *old = conv->data;
    if (old->refCount <= 1) return KS_OK;
    const KsMemTable *mem = KsMemQueryTable();
    auto *copy = static_cast<UncCodePageData *>(mem->alloc(sizeof(UncCodePageData)));
    if (!copy) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    // Brings over the tables, run, tag and substitution, but also the pointers to name and
    // aliases, which still belong to the old block until they are replaced below.
    std::memcpy(copy, old, sizeof *copy);
    copy->memTable = mem;
    copy->refCount = 1;
    copy->name = mem->strdup(old->name);
    if (!copy->name) {
        // Only the block is freed here: its alias pointer is still the old block's.
        mem->free(copy);
        return KS_REPORT(KSERR_OUT_OF_MEMORY);
    }
    if (CopyAliases(copy, old) != KS_OK) {
        mem->free(copy->name);
        mem->free(copy);
        return KS_REPORT(KSERR_OUT_OF_MEMORY);
    }
    // The handle leaves the old block only after the copy is complete, so a failure above leaves
    // it on the shared data with the count unchanged.
    old->refCount--;
    conv->data = copy;
    return KS_OK;
}

// Drops one reference; the last one frees the block. The count falls only once the release
// is complete, so a failed release can be retried without taking another handle's reference.
KsRc Release(UncCodePageData *data) {
    if (data->refCount > 1) {
        data->refCount--;
        return KS_OK;
    }
    DestroyAliases(data);
    data->refCount = 0;
    const KsMemTable *mem = data->memTable;
    mem->free(data->name);
    mem->free(data);
    return KS_OK;
}

void CopyTable(uint16_t *dst, const uint16_t *src) { std::memcpy(dst, src, 256 * sizeof(uint16_t)); }

// The 437 and 850 tables as shown on screen: the house glyph at 0x7F and pictures for 0x01-0x1F.
void GlyphVariant(uint16_t *table, const uint16_t *base) {
    CopyTable(table, base);
    // Starts at 1: byte 0 keeps code point 0 and so remains "no character" in the variants too.
    for (int b = 1; b < 32; b++) table[b] = kGlyphs[b - 1];
    table[0x7F] = 0x2302;
}

}  // namespace

extern "C" {

// Both arrays are copied or derived, so the caller may drop its table afterwards, as the variants
// do with a local array. An existing number is refused with KSERR_EXISTS unless replace is set;
// replacing reuses the slot, so pointers from UncQueryTable then show the new contents.
KsRc UncRegisterCodePage(int32_t number, const uint16_t table[256], int32_t ebcdic, int32_t replace) {
    if (!table) return KSERR_ILLEGAL_PARAMETER;
    int32_t i = UncFindCodePage(number);
    if (i >= 0 && !replace) return KSERR_EXISTS;
    if (i < 0) {
        // Only a new number needs a free slot; replacing still works when the registry is full.
        if (g_pageCount >= UNC_MAX_CODEPAGES) return KSERR_OUT_OF_RESOURCES;
        i = g_pageCount++;
    }
    UncCodePage &entry = g_pages[i];
    entry.number = number;
    entry.page.ebcdic = ebcdic;
    CopyTable(entry.page.table, table);
    // Must follow the table copy, because the reverse table and the run are computed from it.
    BuildReverse(&entry.page);
    return KS_OK;
}

int32_t UncFindCodePage(int32_t number) {
    // The result is a slot index, so -1 cannot be confused with page numbers, which may themselves
    // be negative, such as -51.
    for (int32_t i = 0; i < g_pageCount; i++)
        if (g_pages[i].number == number) return i;
    return -1;
}

const uint16_t *UncQueryTable(int32_t number) {
    const UncCodePageData *page = RegisteredPage(number);
    return page ? page->table : nullptr;
}

// An unregistered number also gives 0, the same answer as a registered page that is not EBCDIC.
int32_t UncIsEbcdic(int32_t number) {
    const UncCodePageData *page = RegisteredPage(number);
    return page ? page->ebcdic : 0;
}

// Registers 437 alone. The other built-in pages are unknown by number until their own function is
// called; with replace set to 1, calling any of them again is harmless.
KsRc UncInitCodePages(void) { return UncRegisterCodePage(437, kCp437, 0, 1); }
KsRc UncRegisterCp437(void) { return UncRegisterCodePage(437, kCp437, 0, 1); }
KsRc UncRegisterCp500(void) { return UncRegisterCodePage(500, kCp500, 1, 1); }
KsRc UncRegisterCp850(void) { return UncRegisterCodePage(850, kCp850, 0, 1); }

KsRc UncRegisterCp309(void) {
    uint16_t table[256];
    GlyphVariant(table, kCp850);
    return UncRegisterCodePage(-309, table, 0, 1);
}

KsRc UncRegisterCp51(void) {
    uint16_t table[256];
    GlyphVariant(table, kCp437);
    // Six symbols are set on top of the pictures, and the code points displaced from 437 lose
    // their byte: 0xE4 changes from U+03A3 to U+2211, so U+03A3 has none in this page. Byte 0xFA
    // now shares U+2219 with 0xF9, and the reverse lookup gives 0xF9.
    table[0xE4] = 0x2211;
    table[0xE6] = 0x03BC;
    table[0xEA] = 0x2126;
    table[0xED] = 0x03C6;
    table[0xEE] = 0x03B5;
    table[0xFA] = 0x2219;
    return UncRegisterCodePage(-51, table, 0, 1);
}

// Allocates two blocks: the shareable data with a count of 1, and the handle that points to it. A
// null name becomes an empty one. *out is null on the failures that follow its own check.
KsRc UncConverterCreate(UncConverter **out, const uint16_t table[256], const char *name, int32_t ebcdic) {
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    *out = nullptr;
    const KsMemTable *mem = KsMemQueryTable();
    auto *data = static_cast<UncCodePageData *>(mem->allocZero(sizeof(UncCodePageData)));
    if (!data) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    data->refCount = 1;
    data->memTable = mem;
    data->name = mem->strdup(name ? name : "");
    if (!data->name) {
        mem->free(data);
        return KS_REPORT(KSERR_OUT_OF_MEMORY);
    }
    data->ebcdic = ebcdic;
    // Without a table the zeroed data remains: no byte has a character, so conversions to UCS-2
    // give the substitute and non-zero code points find no byte, apart from U+F7xx.
    if (table) {
        CopyTable(data->table, table);
        BuildReverse(data);
    }
    auto *conv = static_cast<UncConverter *>(mem->allocZero(sizeof(UncConverter)));
    if (!conv) {
        mem->free(data->name);
        mem->free(data);
        return KS_REPORT(KSERR_OUT_OF_MEMORY);
    }
    std::memcpy(conv->magic, kMagic, 4);
    conv->data = data;
    *out = conv;
    return KS_OK;
}

// The new handle points at the same data and only the count grows. The count is raised after the
// allocation, so a failure leaves nothing to undo. Each handle has to be destroyed separately.
KsRc UncConverterShare(UncConverter *conv, UncConverter **out) {
    KsRc rc = CheckConverter(conv);
    if (rc != KS_OK) return rc;
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    auto *copy = static_cast<UncConverter *>(conv->data->memTable->allocZero(sizeof(UncConverter)));
    if (!copy) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    std::memcpy(copy->magic, kMagic, 4);
    copy->data = conv->data;
    conv->data->refCount++;
    *out = copy;
    return KS_OK;
}

KsRc UncConverterDestroy(UncConverter *conv) {
    if (!conv) return KS_OK;
    KsRc rc = CheckConverter(conv);
    if (rc != KS_OK) return rc;
    // Fetched first, because Release may free the block that holds this pointer, and the handle
    // itself still has to be freed afterwards.
    const KsMemTable *mem = conv->data->memTable;
    rc = Release(conv->data);
    if (rc != KS_OK) return KS_REPORT(rc);
    conv->magic[0] = ' ';
    conv->data = nullptr;
    mem->free(conv);
    return KS_OK;
}

// Hands out a pointer into the data block, not a copy. If the handle later gets a private copy,
// the pointer still refers to the old block and lasts only as long as that does.
KsRc UncConverterQueryTable(UncConverter *conv, const uint16_t **table) {
    KsRc rc = CheckConverter(conv);
    if (rc != KS_OK) return rc;
    if (!table) return KSERR_ILLEGAL_PARAMETER;
    *table = conv->data->table;
    return KS_OK;
}

KsRc UncConverterQueryName(UncConverter *conv, const char **name) {
    KsRc rc = CheckConverter(conv);
    if (rc != KS_OK) return rc;
    if (!name) return KSERR_ILLEGAL_PARAMETER;
    *name = conv->data->name;
    return KS_OK;
}

KsRc UncConverterSetName(UncConverter *conv, const char *name) {
    if (!name || !*name) return KSERR_ILLEGAL_PARAMETER;
    KsRc rc = CheckConverter(conv);
    if (rc != KS_OK) return rc;
    rc = MakePrivate(conv);
    if (rc != KS_OK) return rc;
    // The new string is made before the old one is freed. That keeps the old name when memory runs
    // out, and lets a caller pass the string it got from UncConverterQueryName.
    char *copy = conv->data->memTable->strdup(name);
    if (!copy) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    conv->data->memTable->free(conv->data->name);
    conv->data->name = copy;
    return KS_OK;
}

KsRc UncConverterIsEbcdic(UncConverter *conv, int32_t *flag) {
    KsRc rc = CheckConverter(conv);
    if (rc != KS_OK) return rc;
    if (!flag) return KSERR_ILLEGAL_PARAMETER;
    *flag = conv->data->ebcdic;
    return KS_OK;
}

KsRc UncConverterQueryTag(UncConverter *conv, unsigned char *byte) {
    KsRc rc = CheckConverter(conv);
    if (rc != KS_OK) return rc;
    if (!byte) return KSERR_ILLEGAL_PARAMETER;
    *byte = conv->data->tag;
    return KS_OK;
}

// The tag is only stored and handed back; no conversion here reads it.
KsRc UncConverterSetTag(UncConverter *conv, unsigned char byte) {
    KsRc rc = CheckConverter(conv);
    if (rc != KS_OK) return rc;
    rc = MakePrivate(conv);
    if (rc != KS_OK) return rc;
    conv->data->tag = byte;
    return KS_OK;
}

KsRc UncConverterQuerySubstitution(UncConverter *conv, uint16_t *codePoint) {
    KsRc rc = CheckConverter(conv);
    if (rc != KS_OK) return rc;
    if (!codePoint) return KSERR_ILLEGAL_PARAMETER;
    *codePoint = conv->data->substitution;
    return KS_OK;
}

// A value of 0 switches the stored substitution off, since UncCpStrToUcs2 uses it only when it is
// not zero.
KsRc UncConverterSetSubstitution(UncConverter *conv, uint16_t codePoint) {
    KsRc rc = CheckConverter(conv);
    if (rc != KS_OK) return rc;
    conv->data->substitution = codePoint;  // shared: every handle on the data sees it
    return KS_OK;
}

KsRc UncConverterAddAlias(UncConverter *conv, const char *alias, unsigned char byte) {
    KsRc rc = CheckConverter(conv);
    if (rc != KS_OK) return rc;
    rc = MakePrivate(conv);
    if (rc != KS_OK) return rc;
    // Read after MakePrivate, which may have moved the handle to a new block.
    UncCodePageData *data = conv->data;
    if (!data->aliases) {
        data->aliases = static_cast<UncAliasTable *>(data->memTable->allocZero(sizeof(UncAliasTable)));
        if (!data->aliases) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    }
    UncAliasEntry *entry = NewEntry(data, alias, byte);
    if (!entry) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    rc = InsertAlias(data, entry);
    if (rc != KS_OK) {
        FreeEntry(data->memTable, entry);
        return KS_REPORT(rc);
    }
    // Set after the insertion, which clears the slot of a replaced alias. An earlier alias for the
    // same byte stays in the table: after "a" and then "b" for byte 5, both names find 5, but byte
    // 5 answers "b".
    data->aliasSlots[byte] = entry;
    return KS_OK;
}

KsRc UncConverterQueryAlias(UncConverter *conv, unsigned char byte, char *buffer, int32_t size) {
    KsRc rc = CheckConverter(conv);
    if (rc != KS_OK) return rc;
    const UncCodePageData *data = conv->data;
    if (!data->aliases) {
        KS_FATAL("Attempt to query alias, in incorrect mode");
        return KSERR_ILLEGAL_USAGE;
    }
    const UncAliasEntry *entry = data->aliasSlots[byte];
    // Tested before the buffer, so a byte without an alias gives KSERR_NOT_FOUND even when the
    // buffer is null.
    if (!entry) return KSERR_NOT_FOUND;
    if (!buffer || size < 1) return KSERR_ILLEGAL_PARAMETER;
    size_t n = std::strlen(entry->alias);
    // The terminator needs room as well: an alias of 7 characters requires a size of 8. Nothing is
    // written to the buffer when it does not fit.
    if (n >= static_cast<size_t>(size)) {
        KS_FATAL("Buffer for codepoint alias too small");
        return KSERR_OUT_OF_RESOURCES;
    }
    std::memcpy(buffer, entry->alias, n + 1);
    return KS_OK;
}

KsRc UncConverterQueryAliasByte(UncConverter *conv, const char *alias, unsigned char *byte) {
    KsRc rc = CheckConverter(conv);
    if (rc != KS_OK) return rc;
    if (!byte) return KSERR_ILLEGAL_PARAMETER;
    *byte = 0;
    // An empty or null alias succeeds with byte 0, even on a converter that has no aliases.
    if (!alias || !*alias) return KS_OK;
    const UncCodePageData *data = conv->data;
    if (!data->aliases) {
        KS_FATAL("Attempt to query codepoint from alias, in incorrect mode");
        return KSERR_ILLEGAL_USAGE;
    }
    bool found = false;
    int32_t pos = AliasPosition(data->aliases, alias, &found);
    if (!found) return KSERR_NOT_FOUND;
    *byte = data->aliases->items[pos]->byte;
    return KS_OK;
}

// The quiet form of UncConverterQueryAliasByte: a missing table or a null alias is simply not
// found, without a trace message. An empty alias is looked up like any other, and *byte is left as
// it was when nothing matches.
KsRc UncConverterFindAlias(UncConverter *conv, const char *alias, unsigned char *byte) {
    KsRc rc = CheckConverter(conv);
    if (rc != KS_OK) return rc;
    if (!byte) return KSERR_ILLEGAL_PARAMETER;
    const UncCodePageData *data = conv->data;
    if (!data->aliases || !alias) return KSERR_NOT_FOUND;
    bool found = false;
    int32_t pos = AliasPosition(data->aliases, alias, &found);
    if (!found) return KSERR_NOT_FOUND;
    *byte = data->aliases->items[pos]->byte;
    return KS_OK;
}

// The map is indexed by bytes of the registered page and yields the converter's bytes, which is
// the direction Translate builds.
KsRc UncConverterMapTo(UncConverter *conv, int32_t codePage, unsigned char map[256], unsigned char substitute) {
    KsRc rc = CheckConverter(conv);
    if (rc != KS_OK) return rc;
    const uint16_t *table = UncQueryTable(codePage);
    if (!table || !map) return KSERR_ILLEGAL_PARAMETER;
    Translate(conv->data, table, map, substitute);
    return KS_OK;
}

// Takes exactly count bytes, zeros included, and adds a terminator, so dst needs room for count +
// 1 units. Only the substitute argument applies here; a substitution stored in the converter is
// not consulted.
KsRc UncCpToUcs2(uint16_t *dst, const unsigned char *src, int32_t count, int32_t codePage, UncConverter *conv,
                 uint16_t substitute) {
    if (!dst) {
        KS_FATAL("Output buffer == NULL, rc = %d", static_cast<int>(KSERR_ILLEGAL_PARAMETER));
        return KSERR_ILLEGAL_PARAMETER;
    }
    KsRc rc = KS_OK;
    const UncCodePageData *page = PageFor(codePage, conv, &rc);
    if (rc != KS_OK) return rc;
    if (!page) {
        KS_FATAL("Codepage not found handle='0x%p' number='%d", static_cast<void *>(conv), static_cast<int>(codePage));
        return KSERR_ILLEGAL_USAGE;
    }
    if (count < 0 || (count > 0 && !src)) return KSERR_ILLEGAL_PARAMETER;
    for (int32_t i = 0; i < count; i++) {
        uint16_t c = page->table[src[i]];
        dst[i] = c ? c : substitute;
    }
    dst[count] = 0;
    return KS_OK;
}

KsRc UncCpStrToUcs2(uint16_t *dst, const unsigned char *src, int32_t codePage, UncConverter *conv,
                    uint16_t substitute) {
    if (!dst) {
        KS_FATAL("Output buffer == NULL, rc = %d", static_cast<int>(KSERR_ILLEGAL_PARAMETER));
        return KSERR_ILLEGAL_PARAMETER;
    }
    KsRc rc = KS_OK;
    const UncCodePageData *page = PageFor(codePage, conv, &rc);
    if (rc != KS_OK) return rc;
    if (!page) {
        KS_FATAL("Codepage not found handle='0x%p' number='%d", static_cast<void *>(conv), static_cast<int>(codePage));
        return KSERR_ILLEGAL_USAGE;
    }
    if (!src) return KSERR_ILLEGAL_PARAMETER;
    // A substitution stored in the converter overrides the argument.
    if (conv && conv->data->substitution) substitute = conv->data->substitution;
    size_t i = 0;
    for (; src[i]; i++) {
        uint16_t c = page->table[src[i]];
        dst[i] = c ? c : substitute;
    }
    dst[i] = 0;
    return KS_OK;
}

// Stops at count or at the first zero unit, whichever comes first, so dst needs up to count + 1
// bytes. A null src succeeds and leaves dst untouched.
KsRc UncUcs2ToCp(const uint16_t *src, int32_t count, char *dst, int32_t codePage, UncConverter *conv,
                 unsigned char substitute) {
    if (!src) return KS_OK;
    KsRc rc = KS_OK;
    const UncCodePageData *page = PageFor(codePage, conv, &rc);
    if (rc != KS_OK) return rc;
    if (!page) {
        KS_FATAL("Code page '%d' not found", static_cast<int>(codePage));
        return KSERR_ILLEGAL_PARAMETER;
    }
    if (!dst || count < 0) return KSERR_ILLEGAL_PARAMETER;
    int32_t i = 0;
    for (; i < count && src[i]; i++) {
        unsigned char byte = 0;
        dst[i] = static_cast<char>(ByteOf(page, src[i], &byte) ? byte : substitute);
    }
    dst[i] = 0;
    return KS_OK;
}

KsRc UncUcs2CharToCp(uint32_t codePoint, int32_t codePage, UncConverter *conv, unsigned char *byte) {
    if (!byte) return KSERR_ILLEGAL_PARAMETER;
    *byte = 0;
    KsRc rc = KS_OK;
    const UncCodePageData *page = PageFor(codePage, conv, &rc);
    if (rc != KS_OK) return rc;
    if (!page) {
        KS_FATAL("Codepage not found='%d' rc = %d", static_cast<int>(codePage), static_cast<int>(KSERR_ILLEGAL_USAGE));
        return KSERR_ILLEGAL_USAGE;
    }
    // Code point 0 answers 0 without a lookup. A code point the page lacks also gives 0 with
    // KS_OK, so callers cannot tell the two apart by the return code.
    if (codePoint == 0) return KS_OK;
    unsigned char b = 0;
    if (ByteOf(page, codePoint, &b)) *byte = b;
    return KS_OK;
}

// The map takes bytes of toPage and yields bytes of fromPage, as described at Translate.
KsRc UncBuildTranslation(int32_t fromPage, int32_t toPage, unsigned char map[256], unsigned char substitute) {
    const UncCodePageData *from = RegisteredPage(fromPage);
    const UncCodePageData *to = RegisteredPage(toPage);
    if (!from || !to) return KSERR_NOT_FOUND;
    if (!map) return KSERR_ILLEGAL_PARAMETER;
    Translate(from, to->table, map, substitute);
    return KS_OK;
}

int32_t UncUtf8ToCp(char *dst, int32_t size, const unsigned char *utf8, int32_t codePage, int32_t count,
                    unsigned char substitute) {
    if (!dst || size <= 0) return 0;
    dst[0] = 0;
    const uint16_t *table = UncQueryTable(codePage);
    if (!table) {
        KS_FATAL("Error getting codepage '%d'", static_cast<int>(codePage));
        return 0;
    }
    if (!utf8 || count < -1) return 0;
    size_t avail = count == -1 ? std::strlen(reinterpret_cast<const char *>(utf8)) : static_cast<size_t>(count);
    size_t in = 0;
    int32_t out = 0;
    // Keeps room for one more byte and the terminator. With size 4 the loop runs for out = 0, 1
    // and 2 and stops at 3, leaving dst[3] for the terminator. Input beyond that is dropped
    // without an error.
    while (in < avail && out + 2 <= size) {
        uint16_t c = 0;
        size_t used = unc::Decode(utf8 + in, avail - in, &c);
        if (used == 0) break;  // the input ends inside a sequence
        in += used;
        unsigned char byte = substitute;
        // Scanning from 0 upwards gives the lowest byte for a shared code point, matching the
        // reverse tables. U+F7xx has no special meaning on this path.
        for (int b = 0; b < 256; b++) {
            if (table[b] == c) {
                byte = static_cast<unsigned char>(b);
                break;
            }
        }
        dst[out++] = static_cast<char>(byte);
    }
    dst[out] = 0;
    return out;
}

// The result comes from the current memory table and belongs to the caller, who must free it
// through the same memory service. Null stands for an unknown page, a bad argument or lack of
// memory.
char *UncCpToUtf8(const unsigned char *src, int32_t codePage, int32_t count) {
    const uint16_t *table = UncQueryTable(codePage);
    if (!table || !src || count < -1) return nullptr;
    size_t n = count == -1 ? std::strlen(reinterpret_cast<const char *>(src)) : static_cast<size_t>(count);
    // One 16-bit code point takes at most 3 bytes in UTF-8, plus one for the terminator. The sum
    // is made in 64 bits because the allocator takes a 32-bit size; the largest n that passes is
    // 1431655764.
    uint64_t bytes = 3ull * n + 1;
    if (bytes > UINT32_MAX) return nullptr;
    auto *out = static_cast<unsigned char *>(KsMemQueryTable()->alloc(static_cast<uint32_t>(bytes)));
    if (!out) return nullptr;
    size_t w = 0;
    for (size_t i = 0; i < n; i++) {
        uint16_t c = table[src[i]];
        // A byte without a character becomes a space, so a zero byte inside a counted input does
        // not cut the result short.
        w += static_cast<size_t>(unc::Encode(c ? c : 0x20, out + w));
    }
    out[w] = 0;
    return reinterpret_cast<char *>(out);
}

}  // extern "C"
