/* Scaling and rotation of image objects and of bare rasters in the common pixel layout.
 *
 * Rows are ((cx * bpp + 31) / 32) * 4 bytes; 1 bpp has the most significant bit leftmost and
 * 1 = white, 4 bpp the high nibble leftmost, 24 bpp is blue, green, red.
 *
 * Scaling is nearest-neighbour: destination column x takes source column floor(x * srcCx / dstCx)
 * and row y source row floor(y * srcCy / dstCy) (64-bit products).  Bilevel rasters are scaled on
 * runs of equal pixels, so that a black run never disappears when the image shrinks and every
 * source row that falls onto one destination row is painted into it.
 *
 * Angles are doubles in degrees; a positive angle turns a bottom-up image counter-clockwise on
 * screen.  pi = 4 * atan(1.0), radians = degrees * pi / 180.0, every floating-to-integer
 * conversion truncates toward zero.  The free-angle routines map each destination pixel back into
 * the source through 16.16 fixed-point coordinate tables (kept in 64 bits, so that images of any
 * size map without overflow).
 *
 * Results: 0; 2 (KSERR_ILLEGAL_PARAMETER) for sizes below 1 and bad arguments; 3 for a NULL or
 * foreign object; 9 (KSERR_NOT_SUPPORTED) for depths an operation does not serve; 44 when memory
 * runs out.
 */
#ifndef IMGOPS_H
#define IMGOPS_H

#include <stdint.h>
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ImageObject;
struct RECT;

/* ---- Scaling ------------------------------------------------------------------------------ */

/* Scales src into dst (a different object) at size: dst takes src's depth, resolution, palette
   and row order.  A pending decoder of src is consulted with dst as scaled target first. */
KsRc ImgScale(struct ImageObject *dst, struct ImageObject *src, const int32_t size[2]);
/* ImgScale without the signature checks; useCallback 0 skips the scaled decoder call. */
KsRc ImgScaleInternal(struct ImageObject *dst, struct ImageObject *src, const int32_t size[2],
                      int32_t useCallback);
/* Scales the object in place.  A request for the current width changes nothing (the height is
   not compared).  The native size stays. */
KsRc ImgSetSizeScaled(struct ImageObject *img, const int32_t size[2]);
/* Halves a bilevel object into 4 bpp with the gray levels 0, 4, 8, 12, 15 of each 2 x 2 block
   (the number of white pixels times 4, 15 for all four); an odd last column or row is dropped. */
KsRc ImgScaleToGray(struct ImageObject *img);
KsRc ImgScaleToGrayInternal(struct ImageObject *img);

/* Resamples a raster of srcSize into one of dstSize at 1, 4, 8 or 24 bpp (equal sizes: a byte
   copy at any depth).  The destination holds dstSize[1] rows of its stride; 1-bpp rows are
   filled white before they are painted.  0, 2, 9 or 44 (nothing written). */
KsRc ImgResample(uint8_t *dst, const int32_t dstSize[2], const uint8_t *src, const int32_t srcSize[2],
                 int32_t bitsPerPixel);
/* One row at 4, 8 or 24 bpp through the table xTable (dstCx source pixel indices; byte offsets
   at 24 bpp); at 1 bpp the pixel-wise kernel, painting into the row's present content.
   Always 1. */
int32_t ImgResampleRow(uint8_t *dst, uint32_t dstCx, const uint8_t *src, uint32_t srcCx,
                       int32_t bitsPerPixel, const uint32_t *xTable);
/* Lengths of the alternating runs of the first cx pixels of a bilevel row, starting with a white
   run (0 when the row begins black).  runs needs room for cx + 1 lengths. */
void ImgRowToRuns(const uint8_t *row, uint32_t cx, int32_t *runs, uint32_t *count);
/* Blackens the pixels from edges[2j] (inclusive) to edges[2j + 1] (exclusive) for 2j < n; with a
   map, the edges go through it first and a mapped length 0 becomes 1.  Always 0. */
int32_t ImgPaintRuns(const int32_t *edges, uint32_t n, const uint32_t *map, uint8_t *row);
/* Pixel-wise bilevel resampling (no runs, no tables).  0, or 2 for sizes below 1. */
KsRc ImgResampleBWPixels(uint8_t *dst, const int32_t dstSize[2], const uint8_t *src,
                         const int32_t srcSize[2]);

/* ---- Rotation ----------------------------------------------------------------------------- */

/* Turns the object.  0, 90, 180, 270 (compared exactly) are exact permutations at 1, 4, 8 and
   24 bpp (a quarter turn exchanges size, native size, resolution and native resolution; on a
   top-down object 90 and 270 are exchanged).  Any other angle is served at 1 bpp only, after the
   raster was brought into bottom-up order; the new corners are white. */
KsRc ImgRotate(struct ImageObject *img, double degrees);
/* The size of the rotated bounding box; results beyond 32 bits are saturated.  Always 0. */
KsRc ImgRotatedSize(int32_t out[2], const int32_t size[2], double degrees);
/* The integer box of the rotated corners, widened by 1 on each side. */
void ImgRotatedBox(int32_t cx, int32_t cy, double cosA, double sinA, int32_t *minX, int32_t *minY,
                   int32_t *maxX, int32_t *maxY);
/* 16.16 tables for an output of w x h with origin (x0, y0): cosX[i] = trunc(65536 cos (i + x0 +
   0.5)), sinX likewise, cosY[j], sinY[j] from j + y0.  0, or 44 with no table kept. */
KsRc ImgRotationTables(int64_t **cosX, int64_t **sinX, int64_t **cosY, int64_t **sinY, int32_t w,
                       int32_t h, int32_t x0, int32_t y0, double cosA, double sinA);
void ImgFreeRotationTables(int64_t *cosX, int64_t *sinX, int64_t *cosY, int64_t *sinY);

/* dst (size cy x cx, zeroed by the caller at 4/8/24 bpp) row j, pixel i = src row cy-1-i,
   pixel j.  0, or 2 for other depths. */
KsRc ImgRotateRaster90(uint8_t *dst, const uint8_t *src, const int32_t size[2], int32_t bitsPerPixel);
/* dst row j, pixel i = src row i, pixel cx-1-j. */
KsRc ImgRotateRaster270(uint8_t *dst, const uint8_t *src, const int32_t size[2], int32_t bitsPerPixel);
/* In place: row r, pixel c becomes row cy-1-r, pixel cx-1-c.  0, 2 (depth refused before any
   change) or 44. */
KsRc ImgRotateRaster180(uint8_t *pixels, const int32_t size[2], int32_t bitsPerPixel);
/* Bilevel free angle into dst of ImgRotatedSize(srcSize): rows 0 to H-2 are painted, pixels
   outside the source white (fillWhite) or black.  0, 2 or 44. */
KsRc ImgRotateBWAngle(uint8_t *dst, const uint8_t *src, const int32_t dstSize[2], const int32_t srcSize[2],
                      double degrees, int32_t fillWhite);

/* ---- Further rotation routines ------------------------------------------------------------ */

/* Bilevel free angle for pixels num / den times as high as wide; dst is sized by ImgRotatedSize
   of (srcCx, trunc(srcCy * num / den)) and receives trunc(H * den / num) rows (at most its own).
   0, 2 (num or den below 1) or 44. */
KsRc ImgRotateBWAngleAspect(uint8_t *dst, const uint8_t *src, const int32_t dstSize[2],
                            const int32_t srcSize[2], double degrees, int32_t num, int32_t den,
                            int32_t fillWhite);
/* 8 bpp nearest neighbour, outside 0xFF, all H rows.  0, 2 or 44. */
KsRc ImgRotate8Angle(uint8_t *dst, const uint8_t *src, const int32_t dstSize[2], const int32_t srcSize[2],
                     double degrees);
/* 24 bpp bilinear, outside white.  0, 2 or 44. */
KsRc ImgRotate24AngleBilinear(uint8_t *dst, const uint8_t *src, const int32_t dstSize[2],
                              const int32_t srcSize[2], double degrees);
/* A view (x, y, cx, cy) turned by the angle about its origin into dst of cx x cy; destination
   pixels whose source point lies outside the source keep their value (1 bpp: white, the
   destination is filled white first).  0, 1 (KSERR_ERROR) when a table cannot be allocated, 2
   for bad sizes. */
KsRc ImgRotateView24(uint8_t *dst, const uint8_t *src, const struct RECT *view, int32_t srcCx, int32_t srcCy,
                     double degrees);
KsRc ImgRotateView8(uint8_t *dst, const uint8_t *src, const struct RECT *view, int32_t srcCx, int32_t srcCy,
                    double degrees);
KsRc ImgRotateViewBW(uint8_t *dst, const uint8_t *src, const struct RECT *view, int32_t srcCx, int32_t srcCy,
                     double degrees);


/* ---- Statistics of bilevel rasters ------------------------------------------------------ */

/* White pixels of the first width pixels of a row. */
uint32_t ImgCountRowBits(const uint8_t *row, int32_t width);
/* Rows (stepping by stride bytes from first) whose byte has the masked bit set. */
uint32_t ImgCountColumnBits(const uint8_t *first, int32_t rows, int32_t stride, uint8_t mask);
/* White and black pixels of a raster.  Always 0. */
KsRc ImgStat1(const uint8_t *raster, const int32_t size[2], uint32_t *black, uint32_t *white);
/* 1 when the first width pixels of the row are white (other depths: traced, tested as bits). */
int32_t ImgIsWhite(const uint8_t *row, uint32_t width, int32_t bitsPerPixel);
/* Leading white raster rows into *rows (when given); 1 when every row is white, else 0. */
int32_t ImgCountWhiteRows(const uint8_t *raster, const int32_t size[2], int32_t *rows);
/* *out = 1 when the black share of a bilevel object is at most perMille / 1000.  The raster is
   obtained first (a pending decoder runs); 2 for an image without pixels, 9 for other depths. */
KsRc ImgIsBlank(struct ImageObject *img, uint32_t perMille, int32_t *out);
/* The rectangle left after cutting the raster rows at both ends, then the columns at both sides,
   whose white count is at most perMille x (row or column length) / 1000.  0, or 2 for a
   negative per mille. */
KsRc ImgFindBlackBorder(const uint8_t *raster, const int32_t size[2], struct RECT *out, int32_t perMille);

/* ---- Cropping, border trimming, black rectangles ---------------------------------------- */

/* Keeps a rectangle (raster rows, from the first) of a 1, 8 or 24 bpp object in place; cx and cy
   are clipped at the right and top and written back.  2 for a rectangle that starts outside the
   image (negative x or y included) or is empty after clipping; 9 for other depths. */
KsRc ImgCrop(struct ImageObject *img, struct RECT *rect);
/* Cuts the almost-black margins of a bilevel object (ImgFindBlackBorder); 22 for other depths. */
KsRc ImgCropBlackBorder(struct ImageObject *img, int32_t perMille);
/* Paints a rectangle of a bilevel object black (clipped to the image) after bringing it into
   bottom-up order; only mode 0 is served (9). */
KsRc ImgFillRectBlack(struct ImageObject *img, const struct RECT *rect, int32_t mode);
KsRc ImgFillRectBlackInternal(struct ImageObject *img, const struct RECT *rect, int32_t mode);
/* The in-place bilevel move of ImgCrop: row i of the clipped rect goes to row i of the new
   stride.  Reads only the bytes the kept columns occupy.  Always 0. */
KsRc ImgCropBW(uint8_t *raster, const struct RECT *rect, const int32_t oldSize[2]);
/* Copies the rect of src (srcSize) into dst (rect->cx x rect->cy, filled white first, the bits
   behind each row's last pixel left 1).  Always 0. */
KsRc ImgCopyRectBW(uint8_t *dst, const struct RECT *rect, const uint8_t *src, const int32_t srcSize[2]);
/* Clears (blackens) the part of rect that lies inside a bilevel raster of size.  Always 0. */
KsRc ImgClearRectBW(uint8_t *raster, const int32_t size[2], const struct RECT *rect);

/* ---- Deskew ------------------------------------------------------------------------------ */

typedef struct ImgSkewState {
    int32_t maxDimension; /* a raster wider or higher is reduced first */
    int32_t steps;        /* Hough angles over 180 degrees */
    int32_t width;        /* working raster */
    int32_t height;
    int32_t bytesPerLine;
    uint8_t *raster;
    int32_t ownCopy;      /* 1: raster was allocated for the detection */
    int32_t resolutionX;
    int32_t resolutionY;
} ImgSkewState;

/* Estimates the skew of a bilevel page from its character-sized components and turns it back.
   The page is brought into bottom-up order first; a page without a usable component is left
   as it is. */
KsRc ImgDeskew(struct ImageObject *img);
KsRc ImgSkewStateCreate(ImgSkewState **out, int32_t maxDimension, int32_t steps, int32_t resolutionX,
                        int32_t resolutionY);
KsRc ImgSkewStateFree(ImgSkewState *state);
/* The skew angle in degrees (above -45, up to 45) of a bilevel raster of size: 0, 3, 6 or 44
   (angle 0 on every failure); a raster without a usable component gives angle 0. */
KsRc ImgDetectSkew(ImgSkewState *state, const int32_t size[2], const uint8_t *raster, float *angle);
KsRc ImgSkewWorkCopy(ImgSkewState *state, const uint8_t *raster, const int32_t size[2]);
/* 1 for a white pixel, 0 for a black one. */
void ImgBitsToMatrix(int32_t width, int32_t height, int32_t bytesPerLine, const uint8_t *raster, uint8_t **matrix,
                     uint32_t *black, uint32_t *white);
/* Depth-first fill of the 8-connected component at (row, col); box = min column, min row, max
   column, max row.  The stack holds a (row, column) pair per pixel of the colour.  Always 0. */
KsRc ImgFloodFill8(int32_t width, int32_t height, uint8_t **matrix, int32_t row, int32_t col, uint8_t newValue,
                   uint8_t colour, int32_t *stack, int32_t box[4]);
/* The Hough vote over steps angles of the marked cells; *index is the winning angle.  0, 6, 44. */
KsRc ImgHoughSkew(int32_t width, int32_t height, uint8_t **marks, int32_t steps, int32_t *index);
/* Row pointers over one zeroed block (free with ImgFreeMatrix); NULL when out of memory. */
uint8_t **ImgByteMatrix(int32_t rows, int32_t columns);
int32_t **ImgCounterMatrix(int32_t rows, int32_t columns);
void ImgFreeMatrix(void *matrix);

/* ---- Bit-depth conversion ----------------------------------------------------------------- */

/* Converts src into dst (another object) at bitsPerPixel: same depth copies the object; 1->8,
   4->24, 8->24, 8->1 and 24->1 (white when gray > threshold of percent); other pairs 22, and
   they are refused before dst changes.  dst == src: 2. */
KsRc ImgConvert(struct ImageObject *dst, struct ImageObject *src, int32_t bitsPerPixel, int32_t percent);
/* In place, 1 or 8 bpp to 24 bpp; other depths are left alone with 0. */
KsRc ImgExpandTo24(struct ImageObject *img);
/* Row loops of ImgExpandTo24.  Always 0. */
KsRc ImgExpand1To24(uint8_t *dst, const uint8_t *src, const int32_t size[2]);
KsRc ImgExpand8To24(uint8_t *dst, const uint8_t *src, const uint8_t *palette, const int32_t size[2]);
/* One raster row as 8-bit gray: (76 R + 150 G + 30 B) >> 8 of palette entries or pixels; at
   1 bpp 255 for a 1 bit and 0 for a 0 bit, or the gray of the palette entry when one is given. */
KsRc ImgRowToGray(uint8_t *gray, const uint8_t *row, const uint8_t *palette, uint32_t width, int32_t bitsPerPixel);

#ifdef __cplusplus
}
#endif
#endif
