/* The image library's JPEG codec over libjpeg: decoding a JPEG stream held in memory into an
 * image object (directly or lazily as the query callback of kind IMG_CODEC_JPEG), the header
 * answers of that callback, encoding a pixel buffer into a JPEG stream in a memory block, and
 * two libjpeg stream managers: an in-memory source and a destination that hands every filled
 * buffer to a write callback.
 *
 * Every libjpeg call runs under a recovering error manager: a libjpeg error returns to the
 * operation that made the call, and libjpeg's messages go to the trace, never to stderr.
 */
#ifndef IMGJPEG_H
#define IMGJPEG_H

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <jpeglib.h>

#include "img.h"
#include "ksrc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Colour models of JPEG data (the colorModel byte of a RixCodecData). */
#define IMG_JPEG_MODEL_DERIVE 0 /* from the file's colour space: RGB 2, YCCK 6, else 4 */
#define IMG_JPEG_MODEL_GRAY   1
#define IMG_JPEG_MODEL_RGB    2 /* R, G, B samples */
#define IMG_JPEG_MODEL_YCC_RGB 3 /* YCbCr delivered as R, G, B bytes */
#define IMG_JPEG_MODEL_YCC    4 /* YCbCr delivered as B, G, R bytes (the common layout) */
#define IMG_JPEG_MODEL_YCCK   6

/* A libjpeg error manager followed by the jump buffer that ImgJpegErrorExit returns through. */
typedef struct ImgJpegErrorMgr {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
} ImgJpegErrorMgr;

/* Write callback of the callback destination: 0 = success, anything else stops the
   compression with a libjpeg write error. */
typedef int32_t (*ImgJpegWriteFn)(void *user, const uint8_t *bytes, uint32_t count);

/* The in-memory source (allocated once per decompress object in libjpeg's permanent pool). */
typedef struct ImgJpegMemorySourceMgr {
    struct jpeg_source_mgr pub;
    const JOCTET *data;   /* start of the data */
    JOCTET eoi[2];        /* fake end-of-image marker fed in when the data ends early */
    uint32_t length;      /* bytes of data */
} ImgJpegMemorySourceMgr;

/* The callback destination (allocated once per compress object in libjpeg's permanent pool;
   the buffer comes from the image pool at the start of each compression). */
typedef struct ImgJpegCallbackDestMgr {
    struct jpeg_destination_mgr pub;
    void *user;
    uint32_t bufferSize;
    ImgJpegWriteFn write;
    JOCTET *buffer;
} ImgJpegCallbackDestMgr;

/* Fills err as libjpeg's jpeg_std_error does, with error_exit = ImgJpegErrorExit and the
   messages (warnings and trace messages included) written to the trace instead of stderr.
   The caller saves its jump point with setjmp(err->jump) before the first libjpeg call. */
struct jpeg_error_mgr *ImgJpegStdError(ImgJpegErrorMgr *err);

/* error_exit of ImgJpegErrorMgr: jumps back (value 1) through the jump buffer behind the
   error manager of cinfo. */
void ImgJpegErrorExit(j_common_ptr cinfo);

/* Attaches the memory source: the stream is bytes[0 .. length-1], read only.  An empty stream
   fails with libjpeg's empty-input error; a stream that ends early gets a premature-end warning
   and a fake end-of-image marker, so that what was there is delivered. */
void ImgJpegMemorySource(j_decompress_ptr cinfo, const uint8_t *bytes, uint32_t length);

/* Attaches the callback destination with a buffer of bufferSize bytes. */
void ImgJpegCallbackDest(j_compress_ptr cinfo, uint32_t bufferSize, void *user, ImgJpegWriteFn write);

/* Decodes the JPEG stream bytes[0 .. length-1] into img at the file's size: 8 bpp gray for one
   component, 24 bpp B, G, R (as the colour model says) for three or four.  With pixels given
   the raster is bound to them (they must hold height x stride bytes; prefer
   ImgJpegDecodeToBuffer, which checks that).  rowOrder IMG_ROWS_BOTTOM_UP puts the first
   scanline into the last raster row.  When the last two bytes are FF D8 the last one is changed
   to D9.  0; 3 for a NULL image; 4 for a libjpeg error or a component count other than 1, 3, 4;
   2 or 44 for an image that cannot be held; an image-library code passed through. */
KsRc ImgJpegDecode(uint8_t *bytes, uint32_t length, uint8_t colorModel, struct ImageObject *img,
                   uint8_t *pixels, uint8_t rowOrder);

/* ImgJpegDecode into pixels that hold capacity bytes: a stream whose image needs more
   (height x stride) is refused with 49 (KSERR_BUFFER_TOO_SMALL) before anything is written. */
KsRc ImgJpegDecodeToBuffer(uint8_t *bytes, uint32_t length, uint8_t colorModel,
                           struct ImageObject *img, uint8_t *pixels, uint64_t capacity,
                           uint8_t rowOrder);

/* ImgJpegDecodeToBuffer for a decompressor whose header the caller has read (jpeg_read_header
   with its own source): decodes the rest of its stream into pixels.  The decode runs under its
   own error manager and scan limit, and the caller's are put back before it returns; after a
   failure the caller only destroys the decompressor. */
KsRc ImgJpegDecodeStarted(j_decompress_ptr cinfo, uint8_t colorModel, struct ImageObject *img,
                          uint8_t *pixels, uint64_t capacity, uint8_t rowOrder);
/* The query callback of kind IMG_CODEC_JPEG: data is a RixCodecData holding one JPEG stream;
   decodes the whole image into img (size and target are ignored) with the container's colour
   model and img's row order; on success *handled = 0 (when given) and the kind becomes
   IMG_CODEC_NONE.  4 when img's kind is not IMG_CODEC_JPEG. */
KsRc ImgJpegQuery(struct ImageObject *img, const int32_t size[2], void *data,
                  struct ImageObject *target, int32_t scaled, int32_t *handled);

/* The info procedure of JPEG data: reads the header of img's RixCodecData and answers bpp
   (8 for one component, 24 for three or four), the size, resolution 0 x 0 (unit untouched),
   the colour type (gray or RGB) and row order IMG_ROWS_TOP_DOWN.  4 for a libjpeg error or
   another component count. */
KsRc ImgJpegQueryInfo(struct ImageObject *img, int32_t *bitsPerPixel, int32_t size[2],
                      ImgResolution *resolution, uint8_t *colorType, uint8_t *rowOrder);

/* Encodes height rows of width pixels (bpp 8: gray, 24: B, G, R) starting at pixels, the next
   row stride bytes further (stride may be negative), at quality 1..100 (0: libjpeg's default),
   without a JFIF marker.  On success *out is a memory-function block holding the stream
   (freed with KsMemFree) and *length its length.  2 for a bpp other than 8 or 24, a size
   outside 1..65500, or a stride shorter than a row; 44 out of memory; 4 for a libjpeg error. */
KsRc ImgJpegEncode(const uint8_t *pixels, int32_t width, int32_t height, int32_t bitsPerPixel,
                   int32_t stride, void *reserved, int32_t quality, uint8_t **out, uint32_t *length);

#ifdef __cplusplus
}
#endif
#endif
