// The page description of a TIFF page: its IFD turned into the handle's format-neutral fields.
#include <cstring>

#include "kscol.h"
#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"
#include "rixcommon.h"
#include "tifhandle.h"
#include "tifread.h"
#include "xio.h"

// Turns one registered page's IFD into the page description that hosts and the read roads work
// from. The page number selects a file offset in the page list, the directory reader fills the tag
// table from there, and the fields are then derived from that table in dependency order:
// compression first, then sample layout, colour type and palette. Comment and target printer are
// copied into blocks the handle owns. Size and strip checks come last because they use the
// finished fields.
static const char KS_SRC[] = "rixtif";

namespace {

const KsMemTable *Mem() { return KsMemQueryTable(); }

// Pixels per metre from a TIFF resolution of the given unit (2 inch, 3 centimetre).
uint32_t PixelsPerMetre(const TifTagEntry *dir, int row, uint32_t unit) {
    // Held in 64 bits so that the multiplications below cannot wrap before the range test.
    uint64_t v = TifDirGetValue(dir, row, 0);
    uint64_t ppm = 0;
    // An inch is 0.0254 m, so the factor is 10000/254, with 127 added to round to nearest: 300 per
    // inch gives 3000127 / 254 = 11811. A unit other than 2 or 3 leaves the result 0, meaning
    // unknown.
    if (unit == 2)
        ppm = (v * 10000 + 127) / 254;
    else if (unit == 3)
        ppm = v * 100;
    if (!ks::FitsU32(ppm)) {
        KS_FATAL("Resolution %llu of tag %u is out of range; taken as unknown",
                 static_cast<unsigned long long>(v), dir[row].tag);
        return 0;
    }
    return static_cast<uint32_t>(ppm);
}

// Maps the TIFF Compression value to the handle's flag. Both Deflate numbers, 8 and 32946, give
// the same flag, and a value without a case gives 0.
uint32_t CompressionFlag(uint32_t compression) {
    switch (compression) {
    case 1: return RIXCOMP_NONE;
    case 2: return RIXCOMP_CCITT;
    case 3: return RIXCOMP_FAXG3;
    case 4: return RIXCOMP_FAXG4;
    case 5: return RIXCOMP_LZW;
    case 6: return RIXCOMP_JPEG;
    case 7: return RIXCOMP_JPEG_NEW;
    case 8:
    case 32946: return RIXCOMP_DEFLATE;
    case 32773: return RIXCOMP_PACKBITS;
    default: return 0;
    }
}

}  // namespace

// Failures up to the directory read return with the previous page's description still in the
// handle, though its tag table is already gone. Later failures return after the description has
// been filled in for the new page.
KsRc TifReadDirectory(TifHandle *tif, uint32_t page) {
    RixHandle &h = tif->rix;
    TifTagEntry *dir = tif->directory;
    // The reset overwrites the value pointers, so the arrays must be freed before it.
    TifDirFree(dir);
    TifDirReset(dir);

    void *item = nullptr;
    KsRc rc = KsColGet(tif->pageList, static_cast<int32_t>(page), &item);
    if (rc != KS_OK) return KS_REPORT(rc);
    if (!item) return KS_REPORT(KSERR_NOT_FOUND);
    uint32_t offset = *static_cast<uint32_t *>(item);
    // The seek takes a signed 32-bit position; an offset of 0x80000000 or more would turn
    // negative.
    if (!ks::FitsI32(offset) || XioSeek(h.xio, static_cast<int32_t>(offset), XIO_SEEK_SET) != KS_OK ||
        TifDirRead(h.xio, dir, tif->byteOrder, tif->fileSize) != KS_OK) {
        KS_FATAL("Error reading TIFF directory");
        return RIXERR_FILE_READ;
    }

    uint32_t unit = TifDirGetValue(dir, TIFROW_RESOLUTIONUNIT, 0);
    h.xResolution = PixelsPerMetre(dir, TIFROW_XRESOLUTION, unit);
    h.yResolution = PixelsPerMetre(dir, TIFROW_YRESOLUTION, unit);

    h.compression = CompressionFlag(TifDirGetValue(dir, TIFROW_COMPRESSION, 0));

    uint32_t bpsCount = TifDirGetCount(dir, TIFROW_BITSPERSAMPLE);
    tif->samplesPerPixel = TifDirGetValue(dir, TIFROW_SAMPLESPERPIXEL, 0);
    if (tif->samplesPerPixel == 0) tif->samplesPerPixel = bpsCount;

    // PlanarConfiguration defaults to 1 (chunky) when the tag is absent.
    uint32_t planar = dir[TIFROW_PLANARCONFIG].present ? TifDirGetValue(dir, TIFROW_PLANARCONFIG, 0) : 1;
    // 0 marks a sample layout that is not supported. It is reported only near the end, once the
    // other fields are set.
    uint32_t bpp = 0;
    // Set for every page, so that nothing of the previous page carries over.
    tif->bitsPerSample = 0;
    if (bpsCount == 1) {
        bpp = TifDirGetValue(dir, TIFROW_BITSPERSAMPLE, 0);
        tif->bitsPerSample = bpp;
    } else if (bpsCount == 3) {
        uint32_t b0 = TifDirGetValue(dir, TIFROW_BITSPERSAMPLE, 0);
        uint32_t b1 = TifDirGetValue(dir, TIFROW_BITSPERSAMPLE, 1);
        uint32_t b2 = TifDirGetValue(dir, TIFROW_BITSPERSAMPLE, 2);
        // 16-bit samples also count as 24 bpp, the depth delivered to the caller, since the strip
        // codecs keep just the high byte. bitsPerSample stays 16 so that file rows are measured at
        // 6 bytes per pixel.
        if (b0 == b1 && b1 == b2 && (b0 == 8 || b0 == 16)) {
            bpp = 24;
            tif->bitsPerSample = b0;
        }
    } else if (bpsCount >= 4 && bpsCount <= 6) {
        bool all8 = true;
        for (uint32_t i = 0; i < bpsCount; ++i)
            if (TifDirGetValue(dir, TIFROW_BITSPERSAMPLE, i) != 8) all8 = false;
        // Relies on the compression flag set above. Pixels with extra samples are accepted only
        // when interleaved and either uncompressed or LZW.
        if (all8 && (h.compression == RIXCOMP_NONE || h.compression == RIXCOMP_LZW) && planar == 1) bpp = 24;
        tif->bitsPerSample = all8 ? 8 : 0;
    }
    // Separate colour planes are not read as interleaved samples.
    if (bpsCount > 1 && planar == 2) bpp = 0;
    h.bitsPerPixel = bpp;

    switch (TifDirGetValue(dir, TIFROW_PHOTOMETRIC, 0)) {
    case 2: h.colorType = RIXCOLOR_RGB; break;
    case 3: h.colorType = RIXCOLOR_PALETTE; break;
    case 5: h.colorType = RIXCOLOR_CMYK; break;
    case 6: h.colorType = RIXCOLOR_YCBCR; break;
    // Photometric 0 and 1 both land here; the strip road looks at the tag itself to decide whether
    // to complement the rows.
    default: h.colorType = bpp == 1 ? RIXCOLOR_BILEVEL : RIXCOLOR_GRAY; break;
    }

    switch (bpp) {
    case 1: tif->paletteEntries = 2; break;
    case 4: tif->paletteEntries = 16; break;
    case 8: tif->paletteEntries = 256; break;
    default: tif->paletteEntries = 0; break;
    }

    KsRc paletteRc = KS_OK;
    uint32_t n = tif->paletteEntries;
    if (h.colorType == RIXCOLOR_PALETTE) {
        // ColorMap holds all reds, then all greens, then all blues, as 16-bit values whose high
        // byte is kept. With n = 16, entry 5 comes from elements 5, 21 and 37.
        if (n != 0 && TifDirGetCount(dir, TIFROW_COLORMAP) == 3 * n) {
            for (uint32_t i = 0; i < n; ++i) {
                tif->palette[i][2] = static_cast<uint8_t>(TifDirGetValue(dir, TIFROW_COLORMAP, i) >> 8);
                tif->palette[i][1] = static_cast<uint8_t>(TifDirGetValue(dir, TIFROW_COLORMAP, n + i) >> 8);
                tif->palette[i][0] = static_cast<uint8_t>(TifDirGetValue(dir, TIFROW_COLORMAP, 2 * n + i) >> 8);
            }
        } else {
            // Kept until the end, so that the remaining fields are still filled and the other
            // checks report first.
            paletteRc = RIXERR_ILLEGAL_VALUE;
        }
    } else if ((h.colorType == RIXCOLOR_BILEVEL || h.colorType == RIXCOLOR_GRAY) && n >= 2) {
        // The division is exact for each possible n: steps of 255, 17 and 1 for 2, 16 and 256
        // entries, so the last entry is always 255.
        uint32_t step = 255 / (n - 1);
        for (uint32_t i = 0; i < n; ++i) memset(tif->palette[i], static_cast<int>(i * step), 3);
    }

    // The comment: a copy of ImageDescription (always NUL-terminated by the directory reader).
    const char *text = TifDirGetString(dir, TIFROW_DESCRIPTION);
    if (text) {
        size_t len = strnlen(text, TifDirGetCount(dir, TIFROW_DESCRIPTION));
        // Reuses the previous page's block. If this fails the old block still exists, hence the
        // free below; the page is then read without a comment.
        char *copy = static_cast<char *>(Mem()->realloc(tif->comment, static_cast<uint32_t>(len + 1)));
        if (copy) {
            memcpy(copy, text, len);
            copy[len] = '\0';
            tif->comment = copy;
        } else {
            KS_FATAL("Error allocating '%d' bytes for comment", static_cast<int>(len));
            Mem()->free(tif->comment);
            tif->comment = nullptr;
        }
    } else if (tif->comment) {
        Mem()->free(tif->comment);
        tif->comment = nullptr;
    }

    if (tif->targetPrinter) Mem()->free(tif->targetPrinter);
    tif->targetPrinter = nullptr;
    // Raised again only after a successful copy, so a nonzero length implies a valid pointer.
    tif->targetPrinterLength = 0;
    uint32_t tpCount = 0;
    const uint8_t *tp = TifDirGetBytes(dir, TIFROW_TARGETPRINTER, &tpCount);
    if (tp && tpCount) {
        tif->targetPrinter = static_cast<uint8_t *>(Mem()->alloc(tpCount));
        if (tif->targetPrinter) {
            memcpy(tif->targetPrinter, tp, tpCount);
            tif->targetPrinterLength = tpCount;
        } else {
            KS_FATAL("Error allocating '%d' bytes for comment", static_cast<int>(tpCount));
        }
    }

    h.width = TifDirGetValue(dir, TIFROW_IMAGEWIDTH, 0);
    h.height = TifDirGetValue(dir, TIFROW_IMAGELENGTH, 0);
    uint32_t orientation = TifDirGetValue(dir, TIFROW_ORIENTATION, 0);
    // Orientations 5 to 8 exchange rows and columns; width and height stay as stored and the flag
    // tells of the exchange.
    h.orientationFlag = orientation >= 5 && orientation <= 8 ? 1 : 0;

    if (bpp == 0) return RIXERR_FORMAT_NOT_SUPPORTED;
    // A row of the common pixel layout must be countable in 32 bits.
    uint32_t stride;
    if (rix::Stride32(h.width, bpp, stride) != KS_OK) {
        KS_FATAL("Page of %u x %u pixels at %u bpp is too wide", h.width, h.height, bpp);
        return RIXERR_ILLEGAL_VALUE;
    }
    // An uncompressed page whose strips cannot hold its rows is refused here, before a host
    // sizes a buffer for it.
    KsRc stripRc = TifCheckUncompressedStrips(tif);
    if (stripRc != KS_OK) return stripRc;
    return paletteRc;
}
