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

/* Deflate data (IMG_CODEC_DEFLATE) and the zlib wrapper. */
KsRc ImgZipQuery(ImageObject *img, const int32_t size[2], void *data, ImageObject *target,
                 int32_t scaled, int32_t *handled);
KsRc ZipDeflate(uint8_t **out, uint32_t *size, const void *data, uint32_t length);
KsRc ZipInflate(uint8_t *raster, uint32_t width, uint32_t height, uint32_t bpp, const void *data,
                uint32_t length);

#ifdef __cplusplus
}
#endif
#endif
