// The strips of a page being written: what the page write hands the strip writer.
#ifndef TIFWRITE_STRIP_H
#define TIFWRITE_STRIP_H

#include <cstdint>

#include "ksrc.h"
#include "tifdir.h"

struct TifHandle;

struct TifPageLayout {
    const uint8_t *pixels;  // the page's top row; the rows below it lie `stride` bytes lower each
    int32_t stride;         // bytes between two rows of the source buffer
    uint32_t width;         // pixels per row after width alignment
    uint32_t height;        // rows after height alignment
    uint32_t bpp;           // 1, 4, 8 or 24
    uint32_t compression;   // TIFF Compression value
    uint32_t photometric;
    uint32_t predictor;     // 1: horizontal differencing for LZW
    uint32_t rowsPerStrip;
    uint32_t strips;
};

// Encodes and writes every strip of the page at the stream's position and fills StripOffsets and
// StripByteCounts (and the JPEG tags of a JPEG page) in the handle's directory. 0 or a status.
KsRc TifWriteStrips(TifHandle *tif, const TifPageLayout &page);

// TifDirWrite through one gathered write of the whole IFD with its values (the directory writer
// writes value by value).
KsRc TifGatheredDirWrite(XioHandle *xio, TifTagEntry *dir, uint32_t *nextLink, uint32_t byteOrder, uint32_t level);

// Offsets of the table segments of a JPEG stream, each that of the segment's 0xFF byte from the
// start of the stream: [0..2] DQT by table id, [3..5] AC DHT by id, [6..8] DC DHT by id, [9] SOS.
// Entries not met are left as they were. The walk never reads beyond `length` bytes.
void TifJpegTableOffsets(const uint8_t *data, uint32_t length, int32_t offsets[10]);

#endif
