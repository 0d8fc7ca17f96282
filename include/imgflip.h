/* Mirroring and flipping of rasters in the common pixel layout.
 *
 * Rows are ((cx * bpp + 31) / 32) * 4 bytes; 1 bpp has the most significant bit leftmost,
 * 4 bpp the high nibble leftmost, 24 bpp is blue, green, red.
 *
 * Mirroring reverses the pixels of every row (left becomes right); after a mirror the bits
 * behind the last pixel of a 1-bpp or 4-bpp row are 0.  Flipping reverses the order of the
 * rows (top becomes bottom).  Everything works in place with at most one temporary row.
 * None of these operations changes an image object's row-order byte.
 */
#ifndef IMGFLIP_H
#define IMGFLIP_H

#include <stdint.h>
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ImageObject;

/* Obtains the raster of img as ImgQueryData does (running a pending query callback first),
   then flips its rows when the low 8 bits of mirror are 0, else mirrors every row.
   3 for a NULL or foreign object; otherwise 0 or the code of the failing step. */
KsRc ImgFlip(struct ImageObject *img, int32_t mirror);

/* ImgFlip without the signature check; used by the image library itself (row-order change). */
KsRc ImgFlipInternal(struct ImageObject *img, uint8_t mirror);

/* Reverses the order of the size[1] rows of size[0] pixels at bpp bits per pixel.
   Any bits-per-pixel value is accepted.  0, 2 when the rows cannot be addressed, or 44 when
   the temporary row cannot be allocated. */
KsRc ImgFlipBuffer(uint8_t *pixels, const int32_t size[2], int32_t bitsPerPixel);

/* Mirrors each of the size[1] rows with ImgMirrorRow; stops at the first failure. 0 or 2. */
KsRc ImgMirrorBuffer(uint8_t *pixels, const int32_t size[2], int32_t bitsPerPixel);

/* Mirrors one row of cx pixels at 1, 4, 8 or 24 bits per pixel; any other depth answers 2
   and leaves the row unchanged.  Bytes behind the last pixel byte are not touched. */
KsRc ImgMirrorRow(uint8_t *row, uint32_t cx, uint32_t bitsPerPixel);

#ifdef __cplusplus
}
#endif
#endif
