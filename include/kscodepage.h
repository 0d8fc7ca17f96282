/* Single-byte code pages: a process-wide registry of up to 128 pages by number, the built-in pages
   437, 850 and 500 (the same as the system's IBM437, IBM850 and IBM500 converters) and the glyph
   variants -51 and -309, conversions between page bytes, UCS-2 and UTF-8, and the converter object:
   a reference-counted, copy-on-write page description with a name, an EBCDIC flag, a substitution
   code point, a client byte and named aliases for single bytes.

   Destinations without a size: UncCpToUcs2 and UncUcs2ToCp write count + 1 entries, UncCpStrToUcs2
   strlen(src) + 1. A table entry of 0 means the byte has no code point. */
#ifndef KSCODEPAGE_H
#define KSCODEPAGE_H

#include <stdint.h>
#include "ksmem.h"
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UNC_MAX_CODEPAGES 128

typedef struct UncReverseEntry {
    uint16_t codePoint;
    uint16_t byte;
} UncReverseEntry;

struct UncAliasTable;
struct UncCodePageData;

typedef struct UncAliasEntry {
    struct UncCodePageData *data; /* the block it belongs to */
    char *alias;                  /* owned copy, "" when none was given */
    unsigned char byte;
} UncAliasEntry;

/* A page description: a registry entry's page and a converter's data. */
typedef struct UncCodePageData {
    int32_t refCount;               /* converter data only; 1 when created */
    const KsMemTable *memTable;     /* converter data only */
    char *name;                     /* converter data only; never NULL */
    uint16_t table[256];
    UncReverseEntry reverse[256];   /* sorted by code point, ties by the lowest byte */
    struct UncAliasTable *aliases;  /* converter data only; created by the first alias */
    uint32_t runFirst;
    uint32_t runLast;
    uint32_t runOffset;             /* runFirst minus its index in the reverse table */
    int32_t ebcdic;
    unsigned char tag;              /* client byte */
    UncAliasEntry *aliasSlots[256]; /* converter data only */
    uint16_t substitution;          /* converter data only; 0 when unset */
} UncCodePageData;

typedef struct UncCodePage {
    int32_t number;
    UncCodePageData page;
} UncCodePage;

typedef struct UncConverter {
    char magic[4]; /* "KCDP" */
    UncCodePageData *data;
} UncConverter;

/* Registry */
KsRc UncRegisterCodePage(int32_t number, const uint16_t table[256], int32_t ebcdic, int32_t replace);
int32_t UncFindCodePage(int32_t number);
const uint16_t *UncQueryTable(int32_t number);
int32_t UncIsEbcdic(int32_t number);
KsRc UncInitCodePages(void);
KsRc UncRegisterCp437(void);
KsRc UncRegisterCp500(void);
KsRc UncRegisterCp850(void);
KsRc UncRegisterCp309(void);
KsRc UncRegisterCp51(void);

/* Converter */
KsRc UncConverterCreate(UncConverter **out, const uint16_t table[256], const char *name, int32_t ebcdic);
KsRc UncConverterShare(UncConverter *conv, UncConverter **out);
KsRc UncConverterDestroy(UncConverter *conv);
KsRc UncConverterQueryTable(UncConverter *conv, const uint16_t **table);
KsRc UncConverterQueryName(UncConverter *conv, const char **name);
KsRc UncConverterSetName(UncConverter *conv, const char *name);
KsRc UncConverterIsEbcdic(UncConverter *conv, int32_t *flag);
KsRc UncConverterQueryTag(UncConverter *conv, unsigned char *byte);
KsRc UncConverterSetTag(UncConverter *conv, unsigned char byte);
KsRc UncConverterQuerySubstitution(UncConverter *conv, uint16_t *codePoint);
KsRc UncConverterSetSubstitution(UncConverter *conv, uint16_t codePoint);
KsRc UncConverterAddAlias(UncConverter *conv, const char *alias, unsigned char byte);
KsRc UncConverterQueryAlias(UncConverter *conv, unsigned char byte, char *buffer, int32_t size);
KsRc UncConverterQueryAliasByte(UncConverter *conv, const char *alias, unsigned char *byte);
KsRc UncConverterFindAlias(UncConverter *conv, const char *alias, unsigned char *byte);
KsRc UncConverterMapTo(UncConverter *conv, int32_t codePage, unsigned char map[256], unsigned char substitute);

/* Conversions; a converter, when given, is used in place of the page number. */
KsRc UncCpToUcs2(uint16_t *dst, const unsigned char *src, int32_t count, int32_t codePage, UncConverter *conv,
                 uint16_t substitute);
KsRc UncCpStrToUcs2(uint16_t *dst, const unsigned char *src, int32_t codePage, UncConverter *conv,
                    uint16_t substitute);
KsRc UncUcs2ToCp(const uint16_t *src, int32_t count, char *dst, int32_t codePage, UncConverter *conv,
                 unsigned char substitute);
KsRc UncUcs2CharToCp(uint32_t codePoint, int32_t codePage, UncConverter *conv, unsigned char *byte);
/* map[b] = the byte of fromPage with the code point that toPage gives b. */
KsRc UncBuildTranslation(int32_t fromPage, int32_t toPage, unsigned char map[256], unsigned char substitute);
int32_t UncUtf8ToCp(char *dst, int32_t size, const unsigned char *utf8, int32_t codePage, int32_t count,
                    unsigned char substitute);
char *UncCpToUtf8(const unsigned char *src, int32_t codePage, int32_t count);

#ifdef __cplusplus
}
#endif
#endif
