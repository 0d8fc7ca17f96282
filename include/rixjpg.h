/* The JPEG/JFIF format module (librixjpg.so): its own entry points besides the generic ones of
 * rixframe.h. A host may call them by name or through the handle's procedure slots. */
#ifndef RIXJPG_H
#define RIXJPG_H

#include "rixframe.h"

#ifdef __cplusplus
extern "C" {
#endif

RIX_EXPORT KsRc JpgOpen(int32_t fileHandle, RixHandle **handle, uint32_t mode, uint32_t reserved);
RIX_EXPORT KsRc JpgClose(RixHandle *handle);
/* 1 when the bytes begin with FF D8 FF. */
RIX_EXPORT int32_t JpgCheck(const void *bytes);
RIX_EXPORT KsRc JpgQueryAttr(RixHandle *handle, uint32_t id, uint32_t length, void *answer);
RIX_EXPORT KsRc JpgSetAttr(RixHandle *handle, uint32_t id, uint32_t length, const void *value);
/* Fills pixels (height rows in the common layout, bottom row first) with the image. Refused with
 * RIXERR_ILLEGAL_VALUE when the handle's width, height or bits per pixel were changed after the
 * open, or when the stream's start holds another image than the one the open described. */
RIX_EXPORT KsRc JpgRead(RixHandle *handle, void *pixels);
/* Hands the coded file to the caller's image object, which decodes it when its raster is first
 * asked for (at once for progressive files). The object must be decoded or destroyed before the
 * module is unloaded. */
RIX_EXPORT KsRc JpgReadImageExt(RixHandle *handle, struct ImageObject *image);
/* Compresses one image in the common layout; JpgClose finishes the file. */
RIX_EXPORT KsRc JpgWrite(RixHandle *handle, const void *pixels);

#ifdef __cplusplus
}
#endif
#endif
