/* KsBso: a table of key/value pairs kept sorted by key and searched by binary search, with
   destroy procedures for values and keys, optional duplicates (chained behind the key's entry)
   and an optional mutex.  Also the string compare procedures KsStrCmp and KsStrICmp. */
#ifndef KSBSO_H
#define KSBSO_H

#include <stdint.h>
#include "kscol.h"
#include "ksmem.h"
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Orders keys: negative, 0 or positive as the search key (first) sorts before, equal to or after
   the entry key (second). */
typedef int32_t (*KsCompareProc)(const void *searchKey, const void *entryKey);

#define KSBSO_GROWTH 32

typedef struct KsBsoEntry {
    char magic[4];             /* "BSOE" when made by an insertion; zeroed on release */
    void *value;
    void *key;                 /* the caller's key; keys are not copied */
    KsDestroyProc valueDestroy; /* the entry's own value destroy procedure or NULL */
    struct KsBsoEntry *next;   /* next record with the same key */
} KsBsoEntry;

typedef struct KsBso {
    char magic[4];             /* "KBSO"; zeroed just before the record is freed */
    int32_t threadSafe;
    uint32_t mutex;            /* HMTX, only when thread-safe */
    const KsMemTable *memTable;
    int32_t count;             /* entries in use: the distinct keys */
    int32_t capacity;          /* entries allocated */
    int32_t growth;            /* entries added and given back at a time, >= 1 */
    KsBsoEntry *entries;       /* ascending by key, no two keys equal */
    KsCompareProc compare;
    KsDestroyProc valueDestroy;
    KsDestroyProc keyDestroy;
    int32_t duplicates;        /* nonzero: an existing key is chained instead of refused */
} KsBso;

KsRc KsBsoCreate(KsBso **out, KsCompareProc compare, KsDestroyProc valueDestroy, KsDestroyProc keyDestroy,
                 int32_t threadSafe);
KsRc KsBsoDestroy(KsBso *bso);
KsRc KsBsoRemoveAll(KsBso *bso);
KsRc KsBsoInsert(KsBso *bso, void *key, void *value, KsDestroyProc valueDestroy, int32_t replace);
KsRc KsBsoInsertAt(KsBso *bso, void *key, void *value, int32_t index);
KsRc KsBsoFind(KsBso *bso, const void *key, void **value);
KsRc KsBsoFindIndex(KsBso *bso, const void *key, void **value, int32_t *index);
KsRc KsBsoFindEntry(KsBso *bso, const void *key, KsBsoEntry **entry);
KsRc KsBsoFindMatch(KsBso *bso, const void *key, KsCompareProc match, void **value);
KsRc KsBsoGetKeyAt(KsBso *bso, int32_t index, void **key);
KsRc KsBsoGetValueAt(KsBso *bso, int32_t index, void **value);
KsRc KsBsoGetEntryAt(KsBso *bso, int32_t index, KsBsoEntry **entry);
KsRc KsBsoEntryGetValue(KsBsoEntry *entry, void **value);
KsRc KsBsoEntryGetKey(KsBsoEntry *entry, void **key);
int32_t KsBsoGetCount(KsBso *bso);
KsRc KsBsoCount(KsBso *bso, int32_t *count);
KsRc KsBsoRemove(KsBso *bso, const void *key);
KsRc KsBsoRemoveAt(KsBso *bso, int32_t index);
KsRc KsBsoTake(KsBso *bso, const void *key, void **value);
KsRc KsBsoDetach(KsBso *bso, const void *key);
KsRc KsBsoDetachAt(KsBso *bso, int32_t index);
KsRc KsBsoForEach(KsBso *bso, KsVisitProc valueVisitor, KsVisitProc keyVisitor, void *user1, void *user2);
KsRc KsBsoSetGrowth(KsBso *bso, int32_t growth);
KsRc KsBsoSetCompare(KsBso *bso, KsCompareProc compare, KsCompareProc *previous);
KsRc KsBsoSetDuplicates(KsBso *bso, int32_t allow);

/* String compare procedures; NULL sorts before every string and two NULLs are equal.
   KsStrCmp compares unsigned bytes; KsStrICmp folds ASCII letters to lower case first. */
int32_t KsStrCmp(const char *a, const char *b);
int32_t KsStrICmp(const char *a, const char *b);

#ifdef __cplusplus
}
#endif
#endif
