/* The PNG format module (librixpng.so): its own entry points besides the generic ones of
 * rixframe.h. A host may call them by name or through the handle's procedure slots. */
#ifndef RIXPNG_H
#define RIXPNG_H

#include "rixframe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a PNG file on an operating-system file handle: RIXOPEN_READ reads palette files of 1, 2,
 * 4 or 8 bits and 8-bit RGB files (not interlaced); RIXOPEN_WRITE writes one 8-bit RGB image.
 * The descriptor stays the caller's. */
RIX_EXPORT KsRc PngOpen(int32_t fileHandle, RixHandle **handle, uint32_t mode, uint32_t reserved);
/* 1 when the bytes begin with the first four bytes of the PNG signature. */
RIX_EXPORT int32_t PngCheck(const void *bytes, uint32_t count);
RIX_EXPORT KsRc PngClose(RixHandle *handle);
/* Fills pixels (height rows in the common layout, bottom row first) with the image. */
RIX_EXPORT KsRc PngRead(RixHandle *handle, void *pixels);
/* Writes one 24-bit image in the common layout after its width and height were set. */
RIX_EXPORT KsRc PngWrite(RixHandle *handle, const void *pixels);
RIX_EXPORT KsRc PngQueryAttr(RixHandle *handle, uint32_t id, uint32_t length, void *answer);
RIX_EXPORT KsRc PngSetAttr(RixHandle *handle, uint32_t id, uint32_t length, const void *value);

#ifdef __cplusplus
}
#endif
#endif
