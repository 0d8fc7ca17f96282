/* String helpers and the STRTOKDATA tokenizer over NUL-terminated 8-bit texts.
   White space is blank, tab, line feed, vertical tab, form feed and carriage return; a blank is the
   character 32 only. Case is folded over ASCII, independent of the host's locale. */
#ifndef KSSTRING_H
#define KSSTRING_H

#include <stdint.h>
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tokenizer flags */
#define STRTOK_COPY  0x1u /* tokens are copied into an allocated buffer; the text is not changed */
#define STRTOK_EMPTY 0x2u /* leading delimiters are not skipped: consecutive delimiters give "" */

/* Tokenizer state. The caller's text must stay valid while the state is used; without STRTOK_COPY
   the tokenizer writes NUL characters into it. */
typedef struct STRTOKDATA {
    char *cursor;    /* where the next token search starts, inside the caller's text */
    char *tokenCopy; /* the token handed out last in copy mode, owned by the state */
    uint32_t flags;  /* STRTOK_COPY, STRTOK_EMPTY */
} STRTOKDATA;

/* Tests, names and sums */
int KsStrIsEmpty(const char *text);
const char *KsStrOrEmpty(const char *text);
const char *KsStrNullIfEmpty(const char *text);
const char *KsBoolName(int value);
int KsStrIsTrue(const char *text);
KsRc KsStrParseBool(const char *text, int *out);
int KsStrEndsWithChar(const char *text, char c);
int KsStrStartsWith(const char *text, const char *prefix, int caseSensitive);
int KsStrIsUniform(const char *text, const char *ignore);
int32_t KsStrSum(const char *text);
int32_t KsMemSum(const void *data, int length);
int KsStrCompareEmptyLast(const char *a, const char *b);

/* Searching and skipping: each returns a position inside the text. */
char *KsStrIStr(const char *text, const char *pattern);
char *KsStrSpan(const char *text, const char *set);
char *KsStrSkipToBlank(const char *text);
char *KsStrSkipToSpace(const char *text);
char *KsStrSkipSpace(const char *text);
char *KsStrSkipMatching(const char *text, const char *pattern);

/* Changing texts in place; counts are of characters removed or replaced. */
int KsStrTrim(char *text);
int KsStrTrimLeftBlanks(char *text);
int KsStrTrimRightBlanks(char *text);
int KsStrTrimWhite(char *text);
int KsStrTrimLeft(char *text);
int KsStrTrimRight(char *text);
int KsStrStripLineEnd(char *text);
char *KsStrCutAt(char *text, char c);
char *KsStrPadTo(char *text, unsigned n);          /* writes n + 1 bytes */
char *KsStrAppendChar(char *text, char c);
int KsStrRemoveChars(char *text, const char *set);
int KsStrMapChars(char *destination, const char *source, const char *set, char replacement);
/* Replaces the first occurrence of find, searching again from the start each time, at most 100
   times, within a buffer of size bytes; a replacement that would not fit is not made. Answers the
   number of replacements. */
int KsStrReplaceAll(char *text, unsigned size, const char *find, const char *replacement);

/* Copies */
KsRc KsStrCopy(char *destination, unsigned size, const char *source);
int KsStrCopyCut(char *destination, int size, const char *source);
char *KsStrCopyN(char *destination, const char *source, unsigned n); /* stops at the source's NUL */
char *KsStrCopyFixed(char *destination, const char *source, unsigned size, char fill);
char *KsStrDup(const char *text);
KsRc KsStrDupRc(const char *text, char **out);
KsRc KsStrAssign(char **slot, const char *text);
KsRc KsStrFree(char **slot);

/* Parsing */
char *KsStrToLong(const char *text, long *out, int base);
int KsStrUnescape(const char *source, char *destination, const char **end);

/* Tokenizer */
KsRc KsStrTokCreate(STRTOKDATA **out, char *text, unsigned flags);
KsRc KsStrTokNext(STRTOKDATA *data, const char *delimiters, char **token);
KsRc KsStrTokRest(STRTOKDATA *data, char **out);
KsRc KsStrTokDestroy(STRTOKDATA **data);

#ifdef __cplusplus
}
#endif
#endif
