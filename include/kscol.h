/* KsCollection: a growable array of untyped item pointers with an item destroy procedure,
   an optional copy procedure and an optional mutex. */
#ifndef KSCOL_H
#define KSCOL_H

#include <stdint.h>
#include "ksrc.h"
#include "ksmem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes a copy of one item and stores it through the second argument. */
typedef KsRc (*KsCopyProc)(void *item, void **copy);
/* Called for one item with the caller's two values; nonzero stops the walk. */
typedef KsRc (*KsVisitProc)(void *item, void *user1, void *user2);

#define KSCOL_GROWTH 32
#define KSCOL_MOVE_CLEAR 0x1u /* KsColMove: clear the vacated slots */

typedef struct KsCollection {
    char magic[4];        /* "KCOL"; zeroed just before the record is freed */
    int32_t threadSafe;
    uint32_t mutex;       /* HMTX, only when thread-safe */
    const KsMemTable *memTable;
    int32_t count;        /* slots in use */
    int32_t capacity;     /* slots allocated */
    int32_t growth;       /* extra slots on every growth, >= 1 */
    void **items;         /* NULL while capacity is 0 */
    KsDestroyProc destroy;
    KsCopyProc copy;
} KsCollection;

KsRc KsColCreate(KsCollection **out, KsDestroyProc destroy, int32_t threadSafe);
KsRc KsColDestroy(KsCollection *col);
KsRc KsColDestroyKeepItems(KsCollection *col);
KsRc KsColDestroyProc(void *col);
KsRc KsColRemoveAll(KsCollection *col);
KsRc KsColDetachAll(KsCollection *col);
int32_t KsColCount(KsCollection *col);
KsRc KsColGet(KsCollection *col, int32_t index, void **item);
KsRc KsColSetAt(KsCollection *col, int32_t index, void *item);
KsRc KsColAdd(KsCollection *col, void *item);
KsRc KsColAddEx(KsCollection *col, int32_t *index, void *item);
KsRc KsColInsertAt(KsCollection *col, int32_t index, void *item);
KsRc KsColClearAt(KsCollection *col, int32_t index);
KsRc KsColRemoveAt(KsCollection *col, int32_t index);
KsRc KsColDetachAt(KsCollection *col, int32_t index);
KsRc KsColRemoveFirst(KsCollection *col, int32_t n);
KsRc KsColTruncate(KsCollection *col, int32_t index);
KsRc KsColCompact(KsCollection *col);
KsRc KsColMove(KsCollection *col, int32_t destination, int32_t source, int32_t n, uint32_t flags);
KsRc KsColAppend(KsCollection *destination, KsCollection *source);
KsRc KsColClone(KsCollection *source, KsCollection **out);
KsRc KsColSetGrowth(KsCollection *col, int32_t growth);
KsRc KsColSetCopyProc(KsCollection *col, KsCopyProc copy);
KsRc KsColDump(KsCollection *col, KsVisitProc visit, void *user1, void *user2);
KsRc KsColJoin(KsCollection *col, char *buffer, int32_t size, const char *separator);
KsRc KsColSplit(KsCollection **col, const char *text, char separator);

#ifdef __cplusplus
}
#endif
#endif
