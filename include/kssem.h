/* Mutex and event semaphores: the portable layer (Sem*) and the operating-system layer (KsSemOs*).
   Handles are 32-bit numbers from an in-process registry; 0 means none. Names live in an in-process
   registry too (one per loaded module), compared ignoring case, always under the prefix "\sem32\".
   Mutexes are recursive and released only by their owner; events are manual-reset.
   Timeouts are milliseconds: a negative value waits without limit, 0 returns at once. */
#ifndef KSSEM_H
#define KSSEM_H

#include <stdint.h>
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t HMTX;
typedef uint32_t HEV;

#define SEM_INDEFINITE_WAIT (-1)
#define SEM_IMMEDIATE_RETURN 0
#define KSSEM_PREFIX "\\sem32\\"
#define KSSEM_NAME_MAX 252 /* characters of the name part */

/* Portable layer */
KsRc SemCreateMutex(HMTX *out, const char *name, int initiallyOwned, int *created);
KsRc SemOpenMutex(HMTX *out, const char *name);
KsRc SemCloseMutex(HMTX mutex);
KsRc SemRequestMutex(HMTX mutex, int32_t timeout);
KsRc SemReleaseMutex(HMTX mutex);
KsRc SemCreateEvent(HEV *out, const char *name, int initiallyPosted);
KsRc SemOpenEvent(HEV *out, const char *name);
KsRc SemCloseEvent(HEV event);
KsRc SemWaitEvent(HEV event, int32_t timeout);
KsRc SemPostEvent(HEV event);
KsRc SemResetEvent(HEV event);

/* Operating-system layer: no trace lines, results through KsOsErrorToRc. */
KsRc KsSemOsCreateMutex(HMTX *out, const char *name, int initiallyOwned, int *created);
KsRc KsSemOsOpenMutex(HMTX *out, const char *name);
KsRc KsSemOsCloseMutex(HMTX mutex);
KsRc KsSemOsRequestMutex(HMTX mutex, int32_t timeout);
KsRc KsSemOsReleaseMutex(HMTX mutex);
KsRc KsSemOsCreateEvent(HEV *out, const char *name, int initiallyPosted);
KsRc KsSemOsOpenEvent(HEV *out, const char *name);
KsRc KsSemOsCloseEvent(HEV event);
KsRc KsSemOsWaitEvent(HEV event, int32_t timeout);
KsRc KsSemOsPostEvent(HEV event);
KsRc KsSemOsResetEvent(HEV event);

#ifdef __cplusplus
}
#endif
#endif
