/* Dithering, colour reduction, overlay and region copy, inversion, bit padding, pattern tiles
 * and shading of image objects and of bare rasters in the common pixel layout.
 *
 * Rows are ((cx * bpp + 31) / 32) * 4 bytes; 1 bpp has the most significant bit leftmost and
 * 1 = white, 4 bpp the high nibble leftmost, 8 bpp palette indexes or gray levels, 24 bpp blue,
 * green, red.  Gray values are (76 * red + 150 * green + 30 * blue) >> 8, from the palette entry
 * at 4 and 8 bpp (an 8-bit raster without palette is taken as gray levels).
 *
 * The operations that change an object's depth (dithering, colour reduction, overlay) change it
 * in place; a failing operation leaves the object as it was.
 *
 * Results: 0; 2 (KSERR_ILLEGAL_PARAMETER) for bad arguments; 3 for a NULL or foreign object;
 * 9 (KSERR_NOT_SUPPORTED) for depths an operation does not serve; 44 when memory runs out;
 * 49 (KSERR_BUFFER_TOO_SMALL) for a pattern buffer below 32 bytes.
 */
#ifndef IMGOPS3_H
#define IMGOPS3_H

#include <stdint.h>
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ImageObject;
struct RECT;

/* ---- Dithering ------------------------------------------------------------------------------ */

#define IMG_DITHER_DISPERSED 0 /* Bayer-family matrices, single pixels spread evenly */
#define IMG_DITHER_CLUSTERED 1 /* dots that grow from a centre, gray lifted by 10 */

/* Turns a 4-, 8- or 24-bit object into a 1-bit one by ordered dither with 2..8 levels.  A 1-bit
   object answers 9; another type answers 2; both before anything is touched.  Afterwards the
   object has 1 bpp, colour type bilevel, no palette, and its old raster was freed (unless lent). */
KsRc ImgDither(struct ImageObject *img, int32_t levels, uint8_t type);
/* ImgDither without the object check and the 1-bpp refusal. */
KsRc ImgDitherInPlace(struct ImageObject *img, int32_t levels, uint8_t type);
/* Dither a whole raster of size at srcBpp (4, 8, 24; 1 is taken as white/black) into a 1-bit
   raster.  palette: 4 bytes per entry, needed at 4 bpp; NULL at 8 bpp means gray levels.
   0, 2 (levels outside 2..8) or 44. */
KsRc ImgDitherDispersed(uint8_t *dst, const uint8_t *src, const uint8_t *palette, const int32_t size[2],
                        int32_t srcBpp, int32_t levels);
KsRc ImgDitherClustered(uint8_t *dst, const uint8_t *src, const uint8_t *palette, const int32_t size[2],
                        int32_t srcBpp, int32_t levels);
/* One 1-bit row from gray levels: the row ((width + 31) >> 5) * 4 bytes is cleared (black), then
   pixel x is white when ((2^L - 1) * gray) / 255 >= M_L[row mod 16][x mod 16].  Always 0. */
KsRc ImgDitherRowDispersed(uint8_t *out, const uint8_t *gray, int32_t row, uint32_t width, int32_t levels);
/* Clustered: c = curve[gray]; white when c != 0 and ((2n^2 - 1) * c) / 255 >= C_n[row mod 2n][x mod 2n]. */
KsRc ImgDitherRowClustered(uint8_t *out, const uint8_t *gray, int32_t row, uint32_t width, int32_t levels,
                           const uint8_t *curve);
/* The threshold matrices and the tone curve: M_L (16 x 16, L = 2..8), C_n (2n x 2n, n = 2..8,
   row-major) and curve[g] = g + 10 below 245, else 255.  NULL for other levels. */
const int32_t *ImgDispersedMatrix(int32_t levels);
const int32_t *ImgClusteredMatrix(int32_t levels);
const uint8_t *ImgClusteredCurve(void);
/* The whole 1-bit destination is set white, then every pixel with gray < threshold is cleared.
   Depths other than 4, 8 and 24: 2, nothing written.  0 or 44. */
KsRc ImgThresholdToBW(uint8_t *dst, const uint8_t *src, const uint8_t *palette, int32_t srcBpp,
                      const int32_t size[2], uint8_t threshold);
/* A zeroed buffer of ((width * bpp + 31) >> 5 << 2) * height bytes, or NULL (out of memory, a
   negative height, or more than a signed 32-bit byte count). */
uint8_t *ImgAllocRasterBuffer(uint32_t width, int32_t height, uint32_t bitsPerPixel);

/* ---- Colour reduction ------------------------------------------------------------------------ */

/* A 24-bit object becomes an 8-bit palette image of at most 255 colours (median cut, then
   Floyd-Steinberg error diffusion in serpentine order seeded with noise); entry 255 is black.
   Not 24 bpp: 2.  The object is unchanged on every failure.  Thread-safe: the noise comes from a
   generator of the call's own. */
KsRc ImgReduceColors(struct ImageObject *img);
/* Quantises packed rows of width * 3 bytes (byte 0, 1, 2 per pixel) to at most colours entries:
   index output of width * height bytes, the palette's bytes in c0, c1, c2 (colours entries
   each).  colours below 2 or above 256 (the indexes are bytes): 2.  The pixels are not changed. */
KsRc ImgQuantizeRgb(const uint8_t *pixels, int32_t width, int32_t height, int32_t colours, uint8_t *out,
                    uint8_t *c0, uint8_t *c1, uint8_t *c2);
/* ImgQuantizeRgb with the noise generator seeded by seed (ImgQuantizeRgb seeds it with
   time(NULL) ^ 0xE4F5), so that results can be reproduced. */
KsRc ImgQuantizeRgbSeeded(const uint8_t *pixels, int32_t width, int32_t height, int32_t colours, uint8_t *out,
                          uint8_t *c0, uint8_t *c1, uint8_t *c2, uint32_t seed);

/* The colour histogram and the mapping cache: 6553 chains of entries, new entries at the head. */
#define IMG_COLOR_HASH_SIZE 6553
#define IMG_COLOR_LIST_MAX 32767
typedef struct ImgColorHashEntry {
    uint8_t color[3];
    int32_t value; /* a pixel count in the histogram, a palette index in the cache */
    struct ImgColorHashEntry *next;
} ImgColorHashEntry;
typedef struct ImgColorHash ImgColorHash;
typedef struct ImgColorCount {
    uint8_t color[3];
    int32_t count;
} ImgColorCount;
typedef struct ImgColorBox {
    int32_t first;  /* index of its first colour in the list */
    int32_t colors; /* number of colours */
    int32_t pixels; /* number of pixels */
} ImgColorBox;

/* (b0 * 33023 + b1 * 30013 + b2 * 27011) with the sign bit cleared, mod 6553. */
uint32_t ImgColorHashKey(const uint8_t color[3]);
ImgColorHash *ImgColorHashCreate(void);
void ImgColorHashFree(ImgColorHash *table);
/* The value of the entry with exactly these bytes, or -1. */
int32_t ImgColorHashLookup(const ImgColorHash *table, const uint8_t color[3]);
/* A new entry at the head of its chain; 0 or 44. */
KsRc ImgColorHashInsert(ImgColorHash *table, const uint8_t color[3], int32_t value);
/* The entries, chain by chain (heads first), into a list with room for maximum entries (at most
   maximum are taken); NULL when out of memory. */
ImgColorCount *ImgColorHashToList(const ImgColorHash *table, int32_t maximum);
void ImgColorListFree(ImgColorCount *list);
/* Histogram of rows of width * 3 bytes: NULL when there are more than maximum distinct colours
   (*colours = 0) or memory runs out (*colours = -1). */
ImgColorHash *ImgColorHistogram(uint8_t *const *rows, int32_t width, int32_t height, int32_t maximum,
                                int32_t *colours);
ImgColorCount *ImgColorHistogramList(uint8_t *const *rows, int32_t width, int32_t height, int32_t maximum,
                                     int32_t *colours);
/* Median cut of a list of n colours into wanted entries (component maximum maxValue); the
   entries past the boxes found stay 0, 0, 0.  The list is reordered.  NULL when out of memory. */
ImgColorCount *ImgMedianCut(ImgColorCount *list, int32_t n, int32_t pixels, uint8_t maxValue, int32_t wanted);
/* qsort comparators: boxes by pixel count (larger first), colours by one byte (ascending). */
int ImgCompareBoxPixels(const void *a, const void *b);
int ImgCompareByte0(const void *a, const void *b);
int ImgCompareByte1(const void *a, const void *b);
int ImgCompareByte2(const void *a, const void *b);

/* ---- Overlay and region copy ----------------------------------------------------------------- */

/* Pastes src into dst with its first region pixel at (pos->x, pos->y), counted from the bottom
   image row.  src is first converted in place to dst's depth (1 from 8 or 24: clustered dither
   with 4 levels; 24 from 1 or 8: expansion) and, with a size other than its own, scaled into a
   temporary object (the extent is then not used).  Both objects (and the mask) are left in
   bottom-up order.  A 24-bit destination takes every source pixel without a 255 component; a
   1-bit one is copied, merged (merge != 0: only black pixels) or painted where mask bits are 0.
   origin and extent choose the source region (1-bit copies; origin (0, 0) and the whole source
   by default) and are clipped to the source.  Destinations other than 1 and 24 bpp and other
   pairs of depths: 9, before anything is converted.  A mask that is not a 1-bit object of the
   source's size: 2. */
KsRc ImgOverlay(struct ImageObject *dst, struct ImageObject *src, const struct RECT *pos, const int32_t size[2],
                const int32_t origin[2], const int32_t extent[2], int32_t merge, struct ImageObject *mask);
/* 24-bit copy of the region (extent, or the source's size, clipped to the source) placed at pos,
   clipped to the destination; a source pixel with a 255 component is not copied.  origin is not
   used.  Always 0. */
KsRc ImgCopyRegion24(uint8_t *dst, const int32_t dstSize[2], const uint8_t *src, const int32_t srcSize[2],
                     const struct RECT *pos, const int32_t origin[2], const int32_t extent[2]);
/* 1-bit copy of the source region from origin (extent or the rest of the source) placed at pos.
   whiteZero: source bits 0 whiten the destination; else merge clears where the source is 0, or
   the destination takes the source bit.  Where a mask bit is 1 (mask pixel (x, y) belongs to
   source pixel (x, y)) the destination stays.  0, 2 (a bad mask, negative origin or extent) or 44. */
KsRc ImgCopyBW(uint8_t *dst, const int32_t dstSize[2], const uint8_t *src, const int32_t srcSize[2],
               const struct RECT *pos, const int32_t origin[2], const int32_t extent[2], int32_t whiteZero,
               int32_t merge, struct ImageObject *mask);

/* ---- Inversion, bit padding, pattern tiles, shading ------------------------------------------ */

/* Complements every raster byte (padding included); colour type and palette stay. */
KsRc ImgInvert(struct ImageObject *img);
/* Sets the bits behind the last pixel in the last byte of every 1-bit row (white); *padBits = the
   number of bits set per row (0 for a width that is a multiple of 8).  Not 1 bpp: 2. */
KsRc ImgFillPadBits(struct ImageObject *img, void *reserved, int32_t *padBits);
/* A 32 x 8 1-bit tile (rows of 4 bytes) for percent white in raster set 0..3: index
   (percent * 31 + 50) / 100; below 1 every byte of the buffer 0x00, 32 and above (and every
   negative percent) every byte 0xFF, else pattern index of the set in the first 32 bytes.  An
   unknown set: 2 with only the black and white cases written. */
KsRc ImgFillPattern(int32_t percent, uint8_t *tile, uint32_t bytes, uint8_t rasterSet);
/* The 8 row bytes (top first) of pattern index 0..31 of set 0..3, or NULL. */
const uint8_t *ImgPatternRows(uint8_t rasterSet, int32_t index);
/* Turns the object into a 32 x 8 top-down bilevel pattern of percent (0..100 with a gray map of
   256 levels 0..255, which maps it first), shifted by origin (x mod 8, y mod 8, normalised to
   0..7): row r takes tile row (r - oy) mod 8 rotated left by ox. */
KsRc ImgCreatePattern(struct ImageObject *img, const int32_t origin[2], int32_t percent, uint8_t rasterSet,
                      const int32_t grayMap[256]);
/* out = blue, green, red, 0 with each c = 255 - min(c + (shade * 3) / 4, 255) (low bytes). */
KsRc ImgShadeColor(uint8_t out[4], int32_t red, int32_t green, int32_t blue, int32_t shade);

#ifdef __cplusplus
}
#endif
#endif
