/* The TIFF format module (librixtif.so): its own entry points besides the generic ones of
 * rixframe.h. A host may call them by name or through the handle's procedure slots. */
#ifndef RIXTIF_H
#define RIXTIF_H

#include "rixframe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a TIFF file on an operating-system file handle (RIXOPEN_READ, optionally with
 * RIXOPEN_COUNT_PAGES to walk the whole page chain at once; RIXOPEN_WRITE writes a new
 * little-endian file, one page per TifWrite). The descriptor stays the caller's. */
RIX_EXPORT KsRc TifOpen(int32_t fileHandle, RixHandle **handle, uint32_t mode, uint32_t reserved);
/* The same on a stream the caller built; the stream stays the caller's. */
RIX_EXPORT KsRc TifOpenXio(struct XioHandle *xio, RixHandle **handle, uint32_t mode);
/* 1 when the bytes begin with "II" 2A 00 or "MM" 00 2A. */
RIX_EXPORT int32_t TifCheck(const void *bytes, uint32_t count);
RIX_EXPORT KsRc TifClose(RixHandle *handle);
/* Fills pixels (height rows in the common layout, bottom row first) with the current page;
 * RIXATTR_PAGE selects the page. */
RIX_EXPORT KsRc TifRead(RixHandle *handle, void *pixels);
/* Appends one page in the common layout, described beforehand through TifSetAttr (size, bits
 * per pixel, colour type, compression, resolution, colour map). */
RIX_EXPORT KsRc TifWrite(RixHandle *handle, const void *pixels);
RIX_EXPORT KsRc TifQueryAttr(RixHandle *handle, uint32_t id, uint32_t length, void *answer);
RIX_EXPORT KsRc TifSetAttr(RixHandle *handle, uint32_t id, uint32_t length, const void *value);

#ifdef __cplusplus
}
#endif
#endif
