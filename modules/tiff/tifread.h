// What the page-reading roads of the TIFF module share: the checks every road runs, the strip
// layout of the current page with every count and size from the file checked, and the place
// of the page in the caller's buffer.
#ifndef TIFREAD_H
#define TIFREAD_H

#include <cstdint>

#include "ksrc.h"
#include "tifhandle.h"

// The strips of the current page as far as they are read.
struct TifStripPlan {
    uint32_t strips;        // strips that hold rows of the page (the ones after them are ignored)
    uint32_t rowsPerStrip;  // RowsPerStrip clamped to 1 .. height
};

// Where the page goes in the caller's buffer.
struct TifPageLayout {
    uint8_t *first;   // the row that receives the file's first row
    int32_t step;     // bytes from one file row to the next in the buffer
    uint32_t stride;  // bytes of an output row
    uint32_t rows;    // output rows
    bool bottomUp;    // the file's first row lands in the last buffer row
};

// The checks of the page every road runs after the handle, colour and compression checks:
// sample layouts no road reads (16-bit samples beyond uncompressed, LZW and PackBits; YCbCr
// that is not JPEG; CMYK of fewer than four samples; predictors other than 2 on 4 bits and
// more), a scaled size on a page that is not fax, a page whose bytes do not fit 32 bits.
KsRc TifCheckPage(TifHandle *tif);
// The strip plan: StripOffsets with 1 to 16384 values that cover the page's rows, and, when
// present, a StripByteCounts value for each of those strips. RIXERR_ILLEGAL_VALUE otherwise.
KsRc TifPlanStrips(TifHandle *tif, TifStripPlan *plan);
// Offset and byte count of strip i of the plan: the offset not 0, the bytes inside the file.
// A missing byte count is worked out as the page allows (uncompressed rows, the rest of the
// file for a single strip). RIXERR_ILLEGAL_VALUE or RIXERR_FILE_READ otherwise.
KsRc TifStripExtent(TifHandle *tif, const TifStripPlan &plan, uint32_t strip, uint32_t *offset,
                    uint32_t *byteCount);
// Bytes one row of an uncompressed page takes in the file.
uint64_t TifFileRowBytes(const TifHandle *tif);
// The checks TifReadDirectory runs on an uncompressed page: its strips hold all its rows.
KsRc TifCheckUncompressedStrips(TifHandle *tif);

// 1, 6 and 8 (and an absent Orientation) fill the buffer bottom row first.
bool TifOrientationBottomUp(const TifHandle *tif);
// The layout of `rows` rows of `stride` bytes in the caller's buffer.
TifPageLayout TifLayout(const TifHandle *tif, uint8_t *pixels, uint32_t stride, uint32_t rows);
// Seeks to `offset` and reads exactly `count` bytes; RIXERR_FILE_READ (traced) otherwise.
KsRc TifReadAt(TifHandle *tif, uint32_t offset, void *buffer, uint32_t count);

// The JPEG roads: the page's strips into the caller's buffer.
KsRc TifReadJpegOld(TifHandle *tif, uint8_t *pixels, const TifStripPlan &plan);
KsRc TifReadJpegNew(TifHandle *tif, uint8_t *pixels, const TifStripPlan &plan);

#endif
