/* Zero-terminated strings of 16-bit code points (UCS-2): length, copy, comparison with and
   without case, search, trimming, number parsing, character classes and case mapping; conversion
   between UCS-2 and UTF-8 (with a markup-escaping variant) and the markup entities of six
   characters. Case-insensitive comparisons and searches compare UncToUpper of each code point.

   UTF-8 input is decoded strictly: overlong forms, surrogates, values above U+10FFFF, stray or
   missing continuation bytes and characters beyond 16 bits each become one U+FFFD, and decoding
   never passes the terminating zero. UncQueryEntity writes at most 7 bytes. */
#ifndef KSUNICODE_H
#define KSUNICODE_H

#include <stdint.h>
#include "ksmem.h"
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UncRange {
    uint16_t first;
    uint16_t last;
} UncRange;

int32_t UncStrLen(const uint16_t *s);
uint16_t *UncStrDup(const KsMemTable *table, const uint16_t *s);
uint16_t *UncStrDupDefault(const uint16_t *s);
int32_t UncStrCmp(const uint16_t *a, const uint16_t *b);
int32_t UncStrICmp(const uint16_t *a, const uint16_t *b);
int32_t UncStrChr(const uint16_t *s, uint16_t c);
int32_t UncStrStr(const uint16_t *s, const uint16_t *needle);
int32_t UncStrIStr(const uint16_t *s, const uint16_t *needle);
int32_t UncStrFindAny(const uint16_t *s, const uint16_t *set);
int32_t UncStrIsBlank(const uint16_t *s);
int32_t UncStrTrimRight(uint16_t *s);
/* The decimal number in the first count code points (up to the terminator): blanks (U+0020)
   before and after it are skipped, the string is not changed. Anything else than digits between
   the blanks gives 4 and *value 0; a number above 2147483647 gives 7 and *value 0. */
KsRc UncStrToInt(uint16_t *s, int32_t count, int32_t *value);
int32_t UncDigitValue(uint16_t c, int32_t *value);
int32_t UncHexDigitValue(uint16_t c, int32_t *value);
int32_t UncIsDigit(uint16_t c);
int32_t UncIsLetter(uint16_t c);
int32_t UncInRanges(uint16_t c, const UncRange *ranges, int32_t count);
uint16_t UncToUpper(uint16_t c);
uint16_t UncToLower(uint16_t c);
uint16_t *UncFillControlCodes(uint16_t table[256], int32_t ebcdic);
int32_t UncCompareU16(const uint16_t *a, const uint16_t *b);

int32_t UncUtf8Len(const unsigned char *s);
KsRc UncUtf8ToUcs2(uint16_t *dst, int32_t dstCount, const unsigned char *src, int32_t srcCount);
KsRc UncUcs2ToUtf8(char *dst, int32_t size, const uint16_t *src, int32_t count);
KsRc UncUcs2ToUtf8Xml(char *dst, int32_t size, const uint16_t *src, int32_t count);
KsRc UncQueryEntity(char *out, int32_t codePoint, int32_t codePage);

#ifdef __cplusplus
}
#endif
#endif
