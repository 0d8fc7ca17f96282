// The TIFF module's handle: the common part every module handle begins with, then the TIFF part.
#ifndef TIFHANDLE_H
#define TIFHANDLE_H

#include <cstdint>

#include "kscol.h"
#include "rixframe.h"
#include "tifdir.h"

struct TifHandle {
    RixHandle rix;                 // the common part, seen by hosts
    KsCollection *pageList;        // read mode: one allocated u32 IFD offset per registered page
    uint32_t byteOrder;            // 0 "II", 1 "MM"; 0 in write mode
    char *comment;                 // ImageDescription of the current page, or text to write
    uint32_t lastLinkOffset;       // write mode: offset of the u32 that links to the next IFD
    uint32_t paletteEntries;       // 2, 16, 256, 0 for 24 bpp, or the entries of a set colour map
    uint32_t samplesPerPixel;
    uint32_t bitsPerSample;        // 8 or 16 for pages of three samples
    uint32_t jpegQuality;          // 0 = the JPEG codec's default
    uint8_t palette[256][4];       // blue, green, red, 0
    uint32_t rowsPerStrip;         // writing; 0 = automatic
    uint32_t widthAlignment;
    uint32_t heightAlignment;
    uint32_t targetPrinterLength;
    uint8_t *targetPrinter;
    TifTagEntry directory[TIF_DIR_ROWS];
    uint32_t ownsXio;              // 1 when TifOpen built the stream
    uint32_t level;                // writer level; 6 after a write open
    // Kept by the module only (hosts never see this part).
    uint32_t fileSize;             // read mode: bytes of the file, bound of every offset and size
};

inline TifHandle *AsTif(RixHandle *h) { return reinterpret_cast<TifHandle *>(h); }

// Whether a handle pointer is a TIFF handle (NULL and foreign handles are not).
bool TifIsHandle(const RixHandle *handle);
// Reads the IFD of registered page `page` (from 0) into the handle's page description.
KsRc TifReadDirectory(TifHandle *tif, uint32_t page);

// The checks the read roads share (each traces its failure): a read handle with a size, a colour
// type that fits the bits per pixel, a compression the bits per pixel allow (*kind receives the
// IMG_CODEC_* kind of the page; kind may be NULL).
KsRc TifCheckReadHandle(RixHandle *handle);
KsRc TifCheckColorFormat(RixHandle *handle);
KsRc TifCheckCompression(RixHandle *handle, uint8_t *kind);
// The Deflate road of TifRead.
KsRc TifReadDeflatePage(RixHandle *handle, void *pixels);

// The module's exports.
extern "C" {
RIX_EXPORT KsRc TifOpen(int32_t fileHandle, RixHandle **handle, uint32_t mode, uint32_t reserved);
RIX_EXPORT KsRc TifOpenXio(XioHandle *xio, RixHandle **handle, uint32_t mode);
RIX_EXPORT int32_t TifCheck(const void *bytes, uint32_t count);
RIX_EXPORT KsRc TifClose(RixHandle *handle);
RIX_EXPORT KsRc TifRead(RixHandle *handle, void *pixels);
RIX_EXPORT KsRc TifWrite(RixHandle *handle, const void *pixels);
RIX_EXPORT KsRc TifQueryAttr(RixHandle *handle, uint32_t id, uint32_t length, void *answer);
RIX_EXPORT KsRc TifSetAttr(RixHandle *handle, uint32_t id, uint32_t length, const void *value);
}

// The image-object slots of the handle (not exported).
KsRc TifReadCompressedHook(RixHandle *handle, struct ImageObject *image);
KsRc TifWriteCompressedHook(RixHandle *handle, struct ImageObject *image);
#endif
