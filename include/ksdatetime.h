/* KsDateTime: compact local date and time, also used as a span by KsDateTimeAdd. */
#ifndef KSDATETIME_H
#define KSDATETIME_H

#include <stdint.h>
#include <time.h>
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KsDateTime {
    uint16_t year;      /* full year (2026) */
    uint8_t month;      /* 1 to 12 */
    uint8_t day;        /* 1 to 31 */
    uint8_t hour;       /* 0 to 23 */
    uint8_t minute;     /* 0 to 59 */
    uint8_t second;     /* 0 to 59 */
    uint8_t hundredths; /* 0 to 99; 0 when the record comes from the runtime clock */
} KsDateTime;

#define KSDATETIME_TEXT_SIZE 17 /* 16 digits and the NUL */

KsRc KsDateTimeNow(KsDateTime *out);
KsRc KsDateTimeFromTm(KsDateTime *out, const struct tm *tm);
KsRc KsDateTimeToTm(struct tm *out, const KsDateTime *dt, int span);
/* "%04d%02d%02d%02d%02d%02d%02d"; writes at most 16 characters and the NUL into out. */
int KsDateTimeFormat(char *out, const KsDateTime *dt);
int KsDateTimeCompare(const KsDateTime *a, const KsDateTime *b);
KsRc KsDateTimeDiff(const KsDateTime *a, const KsDateTime *b, double *out);
KsRc KsDateTimeAdd(KsDateTime *out, const KsDateTime *base, const KsDateTime *span);

#ifdef __cplusplus
}
#endif
#endif
