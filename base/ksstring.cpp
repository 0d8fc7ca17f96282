// String helpers: tests, searches, in-place edits, copies and number parsing.
#include "ksstring.h"

#include <cstring>

#include "ksascii.hpp"
#include "ksmem.h"
#include "kstrace.h"

// Works on NUL-terminated texts in memory the caller supplies and keeps no state between calls.
// Small local helpers carry the public functions: two case-folding comparisons serve the truth and
// prefix tests, a pair of templates does the trimming for either blanks or white space, and
// KsStrToLong reads the numbers for the hex and octal escapes of KsStrUnescape. The search and
// skip functions return pointers into the text they were given, so these live only as long as that
// text. Copies made by KsStrDup, KsStrDupRc and KsStrAssign come from the KsMemQueryTable table
// and must go back through it, for which KsStrFree exists.
static const char KS_SRC[] = "ksstring";

using ks::IsWhite;
using ks::UC;
using ks::Upper;

namespace {

bool EqualIgnoreCase(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (Upper(*a) != Upper(*b)) return false;
    // The loop ends as soon as one text does; the two are equal only if both stand at their NUL
    // here.
    return *a == *b;
}

// A text shorter than the prefix fails at its own NUL, so nothing behind its end is read.
bool PrefixIgnoreCase(const char *text, const char *prefix) {
    for (; *prefix; ++text, ++prefix)
        if (Upper(*text) != Upper(*prefix)) return false;
    return true;
}

// The test of c is needed because strchr also finds the terminating NUL and would report it as a
// member of the set.
bool InSet(char c, const char *set) { return set && c && std::strchr(set, c) != nullptr; }

// Removes count characters at the front, moving the rest (and the NUL) down.
void DropFront(char *text, size_t count) {
    // The ranges overlap, hence memmove; the extra byte carries the NUL.
    if (count) std::memmove(text, text + count, std::strlen(text + count) + 1);
}

// Walks back from the end while pred holds, cuts there and returns the number of characters
// removed. The NUL is written even when nothing is removed, so the text must be writable.
template <typename Pred>
int TrimRightIf(char *text, Pred pred) {
    size_t len = std::strlen(text), end = len;
    while (end > 0 && pred(text[end - 1])) --end;
    text[end] = '\0';
    return static_cast<int>(len - end);
}

template <typename Pred>
int TrimLeftIf(char *text, Pred pred) {
    size_t n = 0;
    while (text[n] && pred(text[n])) ++n;
    DropFront(text, n);
    return static_cast<int>(n);
}

bool IsBlank(char c) { return c == ' '; }

struct BoolPair {
    const char *trueWord;
    const char *falseWord;
};

// KsStrParseBool takes the first match in this order, so a word must not stand as true in one pair
// and as false in another. NO appears twice, but on the false side both times.
constexpr BoolPair kBoolPairs[] = {
    {"TRUE", "FALSE"}, {"YES", "NO"}, {"ON", "OFF"},       {"1", "0"},       {"SI", "NO"},   {"DA", "NU"},
    {"ENABLE", "DISABLE"}, {"OUI", "NON"}, {"JA", "NEIN"}, {"HIGH", "LOW"}, {"+", "-"},     {"X", "O"},
};

int DigitValue(char c, int base) {
    int v;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else
        return -1;
    // A digit too large for the base ends the number like any other character: '9' gives -1 in
    // base 8.
    return v < base ? v : -1;
}

}  // namespace

extern "C" {

/* ---- Tests, names and sums ---- */

int KsStrIsEmpty(const char *text) { return !text || !*text; }

const char *KsStrOrEmpty(const char *text) { return text ? text : ""; }

const char *KsStrNullIfEmpty(const char *text) { return KsStrIsEmpty(text) ? nullptr : text; }

const char *KsBoolName(int value) { return value ? "true" : "false"; }

// Only the beginning counts: "yes, please" and "10" are true as well. KsStrParseBool, in contrast,
// compares whole words.
int KsStrIsTrue(const char *text) {
    if (!text) return 0;
    return PrefixIgnoreCase(text, "YES") || PrefixIgnoreCase(text, "TRUE") || text[0] == '1';
}

KsRc KsStrParseBool(const char *text, int *out) {
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    if (!text) return KSERR_NOT_FOUND;
    for (const BoolPair &pair : kBoolPairs) {
        if (EqualIgnoreCase(text, pair.trueWord)) {
            *out = 1;
            return KS_OK;
        }
        if (EqualIgnoreCase(text, pair.falseWord)) {
            *out = 0;
            return KS_OK;
        }
    }
    // An unknown word leaves *out untouched, so a default stored there by the caller survives.
    return KSERR_NOT_FOUND;
}

int KsStrEndsWithChar(const char *text, char c) {
    if (KsStrIsEmpty(text)) return 0;
    return text[std::strlen(text) - 1] == c;
}

int KsStrStartsWith(const char *text, const char *prefix, int caseSensitive) {
    text = KsStrOrEmpty(text);
    prefix = KsStrOrEmpty(prefix);
    size_t n = std::strlen(prefix);
    if (n > std::strlen(text)) return 0;
    // The length check above has passed, so with an empty text the prefix is empty too.
    if (!*text) return 1;
    if (caseSensitive) return std::strncmp(text, prefix, n) == 0;
    return PrefixIgnoreCase(text, prefix);
}

int KsStrIsUniform(const char *text, const char *ignore) {
    if (KsStrIsEmpty(text)) return 1;
    for (const char *p = text; *p; ++p)
        if (!InSet(*p, ignore) && *p != text[0]) return 0;
    return 1;
}

// Adds the bytes as unsigned values; the sum wraps modulo 2^32 before it is returned as a signed
// number.
int32_t KsStrSum(const char *text) {
    uint32_t sum = 0;
    if (text)
        for (; *text; ++text) sum += UC(*text);
    return static_cast<int32_t>(sum);
}

int32_t KsMemSum(const void *data, int length) {
    uint32_t sum = 0;
    if (data)
        for (int i = 0; i < length; ++i) sum += static_cast<const unsigned char *>(data)[i];
    return static_cast<int32_t>(sum);
}

// Sorts null and empty texts behind all others and treats the two as equal. Other texts compare by
// unsigned byte value, so characters above 127 come after ASCII.
int KsStrCompareEmptyLast(const char *a, const char *b) {
    bool ea = KsStrIsEmpty(a), eb = KsStrIsEmpty(b);
    if (ea && eb) return 0;
    if (ea) return 1;
    if (eb) return -1;
    for (; *a && *a == *b; ++a, ++b) {
    }
    return static_cast<int>(UC(*a)) - static_cast<int>(UC(*b));
}

/* ---- Searching and skipping ---- */

char *KsStrIStr(const char *text, const char *pattern) {
    if (!text) return nullptr;
    if (KsStrIsEmpty(pattern)) return const_cast<char *>(text);  // an empty pattern wins over an empty text
    if (!*text) return nullptr;
    size_t n = std::strlen(pattern);
    char local[256];
    char *folded = local;
    // A pattern of up to 255 characters fits the local buffer with its NUL; a longer one is folded
    // in heap memory, which is freed before the return. A failed allocation gives NULL, the same
    // result as no match.
    if (n >= sizeof local) {
        if (n + 1 > UINT32_MAX) return nullptr;
        folded = static_cast<char *>(KsMemQueryTable()->allocZero(static_cast<uint32_t>(n + 1)));
        if (!folded) {
            KS_FATAL("Error allocating '%d' bytes for charset buffer", static_cast<int>(n + 1));
            return nullptr;
        }
    }
    for (size_t i = 0; i <= n; ++i) folded[i] = Upper(pattern[i]);
    char *found = nullptr;
    for (const char *p = text; *p && !found; ++p) {
        // Tries the whole pattern at each position; the test of p[i] stops the comparison at the
        // end of the text.
        size_t i = 0;
        while (i < n && p[i] && Upper(p[i]) == folded[i]) ++i;
        if (i == n) found = const_cast<char *>(p);
    }
    if (folded != local) KsMemQueryTable()->free(folded);
    return found;
}

char *KsStrSpan(const char *text, const char *set) {
    while (*text && InSet(*text, set)) ++text;
    return const_cast<char *>(text);
}

char *KsStrSkipToBlank(const char *text) {
    while (*text && *text != '\t' && *text != '\n' && *text != '\f' && *text != '\r' && *text != ' ') ++text;
    return const_cast<char *>(text);
}

char *KsStrSkipToSpace(const char *text) {
    while (*text && !IsWhite(*text)) ++text;
    return const_cast<char *>(text);
}

char *KsStrSkipSpace(const char *text) {
    while (*text && IsWhite(*text)) ++text;
    return const_cast<char *>(text);
}

// Goes through the pattern once and steps over a text character whenever it equals the current
// pattern character. With text "abc" and pattern "axb", 'a' and 'b' match, 'x' is passed over, and
// the result points at "c".
char *KsStrSkipMatching(const char *text, const char *pattern) {
    for (; *pattern && *text; ++pattern)
        if (*text == *pattern) ++text;
    return const_cast<char *>(text);
}

/* ---- Changing texts in place ---- */

int KsStrTrim(char *text) {
    if (!text) return 0;
    // The order in which the two operands run is not fixed by C++, but the sum is the same either
    // way: "  ab " gives 1 + 2 = 3, and a text of three blanks gives 3.
    return TrimRightIf(text, IsBlank) + TrimLeftIf(text, IsBlank);
}

int KsStrTrimLeftBlanks(char *text) { return text ? TrimLeftIf(text, IsBlank) : 0; }

int KsStrTrimRightBlanks(char *text) { return text ? TrimRightIf(text, IsBlank) : 0; }

int KsStrTrimWhite(char *text) {
    if (!text) return 0;
    return TrimRightIf(text, IsWhite) + TrimLeftIf(text, IsWhite);
}

int KsStrTrimLeft(char *text) {
    if (!text) {
        KS_FATAL("Illegal parameter: string pointer is NULL");
        return 0;
    }
    return TrimLeftIf(text, IsWhite);
}

int KsStrTrimRight(char *text) {
    if (!text) {
        KS_FATAL("Illegal parameter: string pointer is NULL");
        return 0;
    }
    return TrimRightIf(text, IsWhite);
}

int KsStrStripLineEnd(char *text) {
    if (!text) return 0;
    size_t len = std::strlen(text);
    int removed = 0;
    // Takes off at most two characters, enough for one CR LF pair: "a\r\n\r\n" becomes "a\r\n",
    // while "a\n\n" loses both line feeds.
    while (removed < 2 && len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) {
        text[--len] = '\0';
        ++removed;
    }
    return removed;
}

char *KsStrCutAt(char *text, char c) {
    if (text) {
        char *p = std::strchr(text, c);
        if (p && c) *p = '\0';
    }
    return text;
}

// Makes the text exactly n characters long, padding with blanks or cutting, so the buffer needs n
// + 1 bytes. With n = 4, "ab" gets two blanks and "abcdef" becomes "abcd".
char *KsStrPadTo(char *text, unsigned n) {
    if (!text) return text;
    size_t len = strnlen(text, n);
    if (len < n) std::memset(text + len, ' ', n - len);
    text[n] = '\0';
    return text;
}

// The buffer must have room for one more character behind the present NUL.
char *KsStrAppendChar(char *text, char c) {
    if (text) {
        size_t len = std::strlen(text);
        text[len] = c;
        text[len + 1] = '\0';
    }
    return text;
}

int KsStrRemoveChars(char *text, const char *set) {
    if (!text) return 0;
    // The write position never passes the read position, so the text can be compacted in place.
    char *out = text;
    int removed = 0;
    for (char *p = text; *p; ++p) {
        if (InSet(*p, set))
            ++removed;
        else
            *out++ = *p;
    }
    *out = '\0';
    return removed;
}

// Writes one character for each one read, so the destination needs the source's length plus 1. It
// may be the source itself, since each character is read before its place is written.
int KsStrMapChars(char *destination, const char *source, const char *set, char replacement) {
    if (!destination || !source) return 0;
    int replaced = 0;
    for (; *source; ++source, ++destination) {
        if (InSet(*source, set)) {
            *destination = replacement;
            ++replaced;
        } else {
            *destination = *source;
        }
    }
    *destination = '\0';
    return replaced;
}

int KsStrReplaceAll(char *text, unsigned size, const char *find, const char *replacement) {
    if (!text || KsStrIsEmpty(find)) return 0;
    replacement = KsStrOrEmpty(replacement);
    const size_t findLength = std::strlen(find), replLength = std::strlen(replacement);
    int count = 0;
    // Each search starts again at the front and so also sees text just inserted. The limit of 100
    // ends the loop when the replacement contains the searched text, as with "a" replaced by "aa".
    while (count < 100) {
        char *p = std::strstr(text, find);
        if (!p) break;
        size_t length = std::strlen(text);
        if (length - findLength + replLength >= size) break;  // the result and its NUL must fit
        char *tail = p + findLength;
        // The tail moves first, since a longer replacement would otherwise overwrite its
        // beginning.
        std::memmove(p + replLength, tail, std::strlen(tail) + 1);
        std::memcpy(p, replacement, replLength);
        ++count;
    }
    return count;
}

/* ---- Copies ---- */

KsRc KsStrCopy(char *destination, unsigned size, const char *source) {
    if (!destination || !source) return KSERR_ILLEGAL_PARAMETER;
    size_t len = std::strlen(source);
    // A text that does not fit is refused whole and the destination stays as it was; KsStrCopyCut
    // shortens it instead.
    if (len >= size) return KSERR_OUT_OF_RANGE;
    std::memcpy(destination, source, len + 1);
    return KS_OK;
}

// Returns the bytes written including the NUL: "abcdef" with size 4 stores "abc" and returns 4,
// and a null source stores an empty text and returns 1.
int KsStrCopyCut(char *destination, int size, const char *source) {
    if (size <= 0 || !destination) return 0;
    source = KsStrOrEmpty(source);
    size_t len = std::strlen(source);
    if (len < static_cast<size_t>(size)) {
        std::memcpy(destination, source, len + 1);
        return static_cast<int>(len + 1);
    }
    std::memcpy(destination, source, static_cast<size_t>(size) - 1);
    destination[size - 1] = '\0';
    return size;
}

char *KsStrCopyN(char *destination, const char *source, unsigned n) {
    if (!destination) return destination;
    size_t len = source ? strnlen(source, n) : 0;
    if (len) std::memcpy(destination, source, len);
    // Fills up to and including destination[n], so n + 1 bytes are written whatever the source's
    // length.
    std::memset(destination + len, 0, n - len + 1);
    return destination;
}

// Fills a field of exactly size bytes and adds no NUL, so the result is not a C string unless the
// fill or a spare byte supplies one.
char *KsStrCopyFixed(char *destination, const char *source, unsigned size, char fill) {
    if (!destination) return destination;
    std::memset(destination, fill, size);
    if (source) std::memcpy(destination, source, strnlen(source, size));
    return destination;
}

char *KsStrDup(const char *text) { return text ? KsMemQueryTable()->strdup(text) : nullptr; }

KsRc KsStrDupRc(const char *text, char **out) {
    // A null text is no error: it yields KS_OK with *out null, so the code alone does not tell
    // that there is a copy.
    if (!out) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    *out = nullptr;
    if (!text) return KS_OK;
    *out = KsStrDup(text);
    return *out ? KS_OK : KS_REPORT(KSERR_OUT_OF_MEMORY);
}

// The slot must be null or hold text from the memory table, because the old text is freed here. A
// null text empties the slot.
KsRc KsStrAssign(char **slot, const char *text) {
    if (!slot) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    // Copy first: the new text may lie inside the old one, and a failed copy keeps the old text.
    char *copy = nullptr;
    if (text) {
        copy = KsStrDup(text);
        if (!copy) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    }
    if (*slot) KsMemQueryTable()->free(*slot);
    *slot = copy;
    return KS_OK;
}

KsRc KsStrFree(char **slot) {
    if (!slot) {
        KS_FATAL("Invalid pointer to string pointer");
        return KSERR_ILLEGAL_PARAMETER;
    }
    if (*slot) KsMemQueryTable()->free(*slot);
    *slot = nullptr;
    return KS_OK;
}

/* ---- Parsing ---- */

char *KsStrToLong(const char *text, long *out, int base) {
    if (!text) {
        if (out) *out = 0;
        return nullptr;
    }
    const char *p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    // Only base 0 accepts a sign and picks the base from the prefix: "-0x10" gives -16, "010"
    // gives 8 and "10" gives 10. With a base given, a sign ends the number before it starts.
    if (base == 0) {
        if (*p == '-' || *p == '+') negative = *p++ == '-';
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p += 2;
        } else {
            base = p[0] == '0' ? 8 : 10;
        }
    }
    if (base != 8 && base != 10 && base != 16) base = 0;  // no digits
    const char *start = p;
    uint32_t value = 0;  // wraps in 32 bits
    for (int d; base && (d = DigitValue(*p, base)) >= 0; ++p) value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    // Without a digit the original pointer comes back, before any skipped blanks, sign or "0x";
    // callers can tell "no number" from a parsed 0 by it.
    if (p == start) {
        if (out) *out = 0;
        return const_cast<char *>(text);
    }
    if (negative) value = 0u - value;
    // The step through int32_t carries the sign into a wider long: "4294967295" gives -1.
    if (out) *out = static_cast<long>(static_cast<int32_t>(value));
    return const_cast<char *>(p);
}

// Decodes up to an unescaped quote or the end of the text. The result is never longer than the
// source, so source length plus 1 is enough room. Escapes can produce NUL characters, so the
// returned count, not strlen, gives the length.
int KsStrUnescape(const char *source, char *destination, const char **end) {
    int written = 0;
    const char *p = source;
    char *d = destination;
    while (*p && *p != '"') {
        if (*p != '\\') {
            *d++ = *p++;
            ++written;
            continue;
        }
        char c = *++p;
        if (!c) break;  // a backslash at the end of the text escapes nothing
        long v;
        switch (c) {
        case 'a': c = '\a'; ++p; break;
        case 'b': c = '\b'; ++p; break;
        case 'f': c = '\f'; ++p; break;
        case 'n': c = '\n'; ++p; break;
        case 'r': c = '\r'; ++p; break;
        case 't': c = '\t'; ++p; break;
        case 'v': c = '\v'; ++p; break;
        case 'x':
            // Takes all hex digits that follow, and the cast keeps the low byte: \x141 gives 0x41.
            // Without digits the value is 0.
            p = KsStrToLong(p + 1, &v, 16);
            c = static_cast<char>(v);
            break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
            // Parsing starts at p because this digit already belongs to the number; \101 gives 65,
            // 'A'.
            p = KsStrToLong(p, &v, 8);
            c = static_cast<char>(v);
            break;
        case '8': case '9':
            c = '\0';  // the digit stays as text
            break;
        default:  // quote, apostrophe, backslash and every other character: kept, the backslash dropped
            ++p;
            break;
        }
        *d++ = c;
        ++written;
    }
    *d = '\0';
    if (end) *end = *p == '"' ? p + 1 : p;
    return written;
}

}  // extern "C"
