/* Decoders of coded data held in a compressed-data container (RixCodecData) and the Deflate
 * wrapper over zlib. The decoders are query callbacks (ImgQueryProc) that an image object runs
 * when its raster is first asked for; the TIFF module picks them from its decoder table. */
#ifndef IMGCODECS_H
#define IMGCODECS_H

#include <stdint.h>

#include "img.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Packed uncompressed rows (IMG_CODEC_RAW) and TIFF LZW data (IMG_CODEC_LZW). */
KsRc ImgRawQuery(ImageObject *img, const int32_t size[2], void *data, ImageObject *target,
                 int32_t scaled, int32_t *handled);
KsRc ImgLzwQuery(ImageObject *img, const int32_t size[2], void *data, ImageObject *target,
                 int32_t scaled, int32_t *handled);
KsRc ImgLzwDecode(uint8_t *raster, const uint8_t *data, uint32_t width, uint32_t height,
                  uint32_t bpp, uint32_t length, int32_t stride, uint32_t samplesPerPixel,
                  uint8_t colorModel, uint32_t invert, uint32_t predictor);

/* CCITT Group 4 (IMG_CODEC_G4) and MMR (IMG_CODEC_FAX2D) data. */
KsRc ImgFaxQueryG4(ImageObject *img, const int32_t size[2], void *data, ImageObject *target,
                   int32_t scaled, int32_t *handled);
KsRc ImgFaxQueryKind7(ImageObject *img, const int32_t size[2], void *data, ImageObject *target,
                      int32_t scaled, int32_t *handled);

/* Deflate data (IMG_CODEC_DEFLATE) and the zlib wrapper.
 *
 * ImgZipQuery inflates every item of the container (one zlib stream per TIFF strip) into the
 * rows of its band, first stored row into the first raster row of the band; a container without
 * items is one stream from row 0.  The coded rows have the native width; rows and columns beyond
 * the raster's current size are dropped.  With the container's predictor set, horizontal
 * differencing is undone (4, 8, 24 bpp); with its invert set, the packed bytes of every decoded
 * row are complemented; 24-bpp rows are stored R, G, B and delivered B, G, R.  Rows a stream does
 * not reach stay white.  0, 4 (wrong kind, no data, an item outside the data, a zlib error),
 * 9 (zlib did not initialise), 44, or an image-library code. */
KsRc ImgZipQuery(ImageObject *img, const int32_t size[2], void *data, ImageObject *target,
                 int32_t scaled, int32_t *handled);

/* One complete zlib stream of length bytes at the default level.  *size: in, the chunk size
 * (0: 32768); out, the compressed length.  0 with *out a memory-table block; 9 (deflateInit
 * failed, "Error deflateInit: %d\n" on stdout), 4 (deflate failed, "Error deflate: %d\n"),
 * 44 or 2 with *out NULL and *size 0. */
KsRc ZipDeflate(uint8_t **out, uint32_t *size, const void *data, uint32_t length);
/* As ZipDeflate over rowCount rows of rowLength bytes, each stride bytes after the previous,
 * compressed into one stream.  A failing row prints "Error deflate: %d\n", makes the answer 4
 * and the next row is fed. */
KsRc ZipDeflateRows(uint8_t **out, uint32_t *size, const void *data, uint32_t rowLength,
                    uint32_t rowCount, int32_t stride);
/* Inflates one zlib stream into height rows of a raster in the common layout (rows padded to
 * 32 bits, from the first raster row on).  1 bpp: every row is complemented (stored white is 0);
 * 24 bpp: R, G, B become B, G, R.  The end of the stream ends the rows (answer 0).  0, 9, 4, 44,
 * 2 for sizes that do not fit 32 bits. */
KsRc ZipInflate(uint8_t *raster, uint32_t width, uint32_t height, uint32_t bpp, const void *data,
                uint32_t length);
/* Inflates a zlib stream (raw 0) or raw Deflate data (raw != 0) into a new memory-table block.
 * size (may be NULL): in, the chunk size (0: 32768); out, the inflated length.  The block and its
 * length are handed out in every case (after a failure the part inflated so far; the caller
 * frees it).  0, 9 ("Error inflateInit: %d\n" on stdout), 4, or 44 (also when the output would
 * pass ZIP_INFLATE_BUFFER_LIMIT bytes). */
#define ZIP_INFLATE_BUFFER_LIMIT (256u * 1024u * 1024u)
KsRc ZipInflateBuffer(uint8_t **out, uint32_t *size, const void *data, uint32_t length, int32_t raw);
KsRc ZipInflateBufferRaw(uint8_t **out, uint32_t *size, const void *data, uint32_t length);
KsRc ZipInflateBufferZlib(uint8_t **out, uint32_t *size, const void *data, uint32_t length);
/* Initialises inflation with 15 window bits, for raw Deflate data when raw != 0, else for a zlib
 * stream.  version must start with '1' and recordSize be sizeof(z_stream) (pass ZLIB_VERSION
 * and sizeof(z_stream)), else Z_VERSION_ERROR; a NULL stream gives Z_STREAM_ERROR.  The stream's
 * zalloc, zfree and opaque are used as the caller set them (zeroed: zlib's own).  A zlib code. */
struct z_stream_s;
int ZipInflateInit(struct z_stream_s *stream, const char *version, int32_t recordSize, int32_t raw);

#ifdef __cplusplus
}
#endif
#endif
