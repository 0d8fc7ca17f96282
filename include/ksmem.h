/* The memory-function table: every allocation of the system's own code goes through it. */
#ifndef KSMEM_H
#define KSMEM_H

#include <stdint.h>
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KsMemTable {
    void *(*allocZero)(uint32_t size);            /* slot 0: zeroed block */
    void *(*alloc)(uint32_t size);                /* slot 1: contents undefined */
    void *(*realloc)(void *block, uint32_t size); /* slot 2 */
    void (*free)(void *block);                    /* slot 3 */
    void (*free2)(void *block);                   /* slot 4: same as slot 3 */
    char *(*strdup)(const char *text);            /* slot 5: copy through slot 0 */
} KsMemTable;

/* Item destroy procedure stored by containers, stacks and stream layers. */
typedef KsRc (*KsDestroyProc)(void *item);

const KsMemTable *KsMemQueryTable(void);
void *KsMemAlloc(uint32_t size);
void *KsMemRealloc(void *block, uint32_t size);
KsRc KsMemFree(void *block);
void KsMemFreeRuntime(void *block);
KsRc KsMemDestroyHandle(KsDestroyProc destroy, void **object);

#ifdef __cplusplus
}
#endif
#endif
