/* Units, paper sizes, points, sizes and rectangles of the base library.  Lengths are measured in
   1/100 mm. */
#ifndef KSBUTIL_H
#define KSBUTIL_H

#include <stdint.h>
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Left, top, width, height: the columns x .. x+cx-1 and the rows y .. y+cy-1. */
typedef struct RECT {
    int32_t x;
    int32_t y;
    int32_t cx;
    int32_t cy;
} RECT;

#define KSPAPER_UNIT_MM100 0 /* 1/100 mm */
#define KSPAPER_UNIT_INCH1000 1 /* 1/1000 inch */

/* One row of the built-in paper table; a row whose size no published standard fixes has width
   and height 0 and is not answered. */
typedef struct KsPaperSize {
    uint8_t id;       /* 1 .. 115, the row number */
    const char *name; /* upper case */
    int32_t width;
    int32_t height;
    uint8_t unit;     /* KSPAPER_UNIT_* */
} KsPaperSize;

/* A resolution record: x, y, unit (the layout of ImgResolution). */
typedef struct KsResolution {
    int32_t x;
    int32_t y;
    uint8_t unit;
} KsResolution;

/* Paper sizes in 1/100 mm by name (ASCII case ignored) or id: 0, 2 (NULL or empty name),
   8 (no such paper, or one without a standard size). */
KsRc UtlQueryPaperSize(int32_t *width, int32_t *height, unsigned char *id, const char *name);
KsRc UtlQueryPaperSizeById(int32_t *width, int32_t *height, unsigned char id);

/* A length with a unit ("12pt", "-3 mm", "1 in") in 1/100 mm, and in pixels at dpi: 0, 2 (NULL
   text), 37 (an unknown unit, or a value or pixel count that does not fit 32 bits). */
KsRc UtlParseLength(const char *text, int32_t charsPerInch, int32_t linesPerInch, int32_t dpi, int32_t *value,
                    int32_t *pixels);

int32_t *UtlSetPair(int32_t pair[2], int32_t a, int32_t b);
int32_t *UtlSetPoint(int32_t point[2], int32_t x, int32_t y);
int32_t *UtlSetSize(int32_t size[2], int32_t cx, int32_t cy);
int32_t *UtlSwapPair(int32_t pair[2]);
int32_t *UtlSwapPoint(int32_t point[2]);
int32_t *UtlSwapSize(int32_t size[2]);
int32_t *UtlSwapInt(int32_t *a, int32_t *b);
KsResolution *UtlSetResolution(KsResolution *record, int32_t x, int32_t y, unsigned char unit);
int32_t *UtlSetInts8(int32_t record[8], int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f,
                     int32_t g, int32_t h);
RECT *UtlSetRECT(RECT *rect, int32_t x, int32_t y, int32_t cx, int32_t cy);
int32_t UtlEqualRECT(const RECT *a, const RECT *b);
int32_t *UtlDigitSum(int32_t value, int32_t *sum);

/* The bounding box of a size turned by degrees (0, 90, 180, 270 exact). */
void UtlRotateSize(int32_t size[2], double degrees);
/* A point turned by degrees: 90 maps (x, y) to (y, -x). */
void UtlRotatePoint(int32_t point[2], double degrees);

KsRc UtlIsRECTInRECT(const RECT *inner, const RECT *outer, int32_t *inside);
KsRc UtlUnionRECT(RECT *rect, const RECT *other);
int32_t UtlIsPointInRECT(const RECT *rect, const RECT *point);
int32_t UtlIntersectRECT(RECT *out, const RECT *a, const RECT *b);
KsRc UtlDumpRECT(const RECT *rect, const char *label);

#ifdef __cplusplus
}
#endif
#endif
