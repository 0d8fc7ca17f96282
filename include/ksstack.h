/* KsStack: a growable stack of untyped pointers with an optional item destroy procedure and an
   optional mutex. */
#ifndef KSSTACK_H
#define KSSTACK_H

#include <stdint.h>
#include "ksmem.h"
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KSSTACK_GROWTH 16

typedef struct KsStack {
    char magic[4];               /* "STAC" while the stack exists, 0 after destruction */
    int32_t threadSafe;          /* operations hold the mutex */
    uint32_t mutex;              /* HMTX of a thread-safe stack, 0 otherwise */
    const KsMemTable *memTable;  /* the item array and the record come from this table */
    void **items;                /* item 0 is the bottom (pushed first) */
    KsDestroyProc destroy;       /* called for items that the stack destroys; may be NULL */
    int32_t count;               /* number of items, index of the next free slot */
    int32_t capacity;            /* slots in the item array */
} KsStack;

/* Copy procedure of KsStackCopy: (source item, address of the destination slot) -> KsRc. */
typedef KsRc (*KsStackCopyProc)(void *item, void **copy);

KsRc KsStackCreate(KsStack **out, KsDestroyProc destroy, int threadSafe);
KsRc KsStackDestroy(KsStack *stack);
KsRc KsStackPush(KsStack *stack, void *item);
KsRc KsStackPop(KsStack *stack, void **out);
KsRc KsStackPeek(KsStack *stack, void **out);
KsRc KsStackGetAt(KsStack *stack, int index, void **out);
int KsStackCount(KsStack *stack);
KsRc KsStackTruncate(KsStack *stack, int newCount);
KsRc KsStackClear(KsStack *stack);
KsRc KsStackAssign(KsStack *source, KsStack *destination);
KsRc KsStackCopy(KsStack *source, KsStack *destination, KsStackCopyProc copy);

#ifdef __cplusplus
}
#endif
#endif
