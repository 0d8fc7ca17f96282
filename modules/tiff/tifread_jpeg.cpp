// The JPEG roads of TifRead. Old-style pages (Compression 6) are assembled into one JPEG stream
// (the separate header, a DRI segment and restart markers between the strips when the header
// lies apart from the strips); new-style pages (Compression 7) decode each strip with the
// page's JPEGTables in front. Both read the stream's header first and refuse a stream whose
// width, height or components differ from what the page holds, then decode through the bounded
// decode into the rows of the page, so no stream can write outside the caller's buffer.
#include <csetjmp>
#include <cstring>

#include "img.h"
#include "imgjpeg.h"
#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"
#include "rixcommon.h"
#include "tifread.h"
#include "tifstrips.h"

static const char KS_SRC[] = "rixtif";

namespace {

const KsMemTable *Mem() { return KsMemQueryTable(); }

struct Block {
    uint8_t *data = nullptr;
    ~Block() {
        if (data) Mem()->free(data);
    }
};

// The header of a JPEG stream: size and component count. Holds no C++ object across libjpeg.
struct Geometry {
    uint32_t width;
    uint32_t height;
    int components;
};

bool ReadGeometry(const uint8_t *bytes, uint32_t length, Geometry *out) {
    jpeg_decompress_struct cinfo;
    ImgJpegErrorMgr err;
    memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = ImgJpegStdError(&err);
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    ImgJpegMemorySource(&cinfo, bytes, length);
    jpeg_read_header(&cinfo, TRUE);
    out->width = cinfo.image_width;
    out->height = cinfo.image_height;
    out->components = cinfo.num_components;
    jpeg_destroy_decompress(&cinfo);
    return true;
}

uint8_t ColorModel(uint32_t colorType) {
    switch (colorType) {
    case RIXCOLOR_GRAY: return IMG_JPEG_MODEL_GRAY;
    case RIXCOLOR_RGB: return IMG_JPEG_MODEL_RGB;
    case RIXCOLOR_YCBCR: return IMG_JPEG_MODEL_YCC;
    default: return IMG_JPEG_MODEL_DERIVE;
    }
}

// Decodes one JPEG stream into `rows` rows of the page at `dest` (the rows lie in the caller's
// buffer in the page's order), after checking the stream's geometry against them.
KsRc DecodeInto(TifHandle *tif, uint8_t *bytes, uint32_t length, uint8_t *dest, uint32_t rows,
                uint32_t stride, bool bottomUp) {
    const RixHandle &h = tif->rix;
    Geometry g{};
    if (!ReadGeometry(bytes, length, &g)) {
        KS_FATAL("Error reading the JPEG header of the page");
        return RIXERR_DATA_CORRUPT;
    }
    const int wantComponents = h.bitsPerPixel == 8 ? 1 : 3;
    if (g.width != h.width || g.height != rows || g.components != wantComponents) {
        KS_FATAL("JPEG data of %u x %u pixels with %d components does not fit %u rows of %u pixels at %u bpp",
                 g.width, g.height, g.components, rows, h.width, h.bitsPerPixel);
        return RIXERR_DATA_CORRUPT;
    }
    ImageObject *img = nullptr;
    KsRc rc = ImgCreate(&img);
    if (rc != KS_OK) return KS_REPORT(rc);
    rc = ImgJpegDecodeToBuffer(bytes, length, ColorModel(h.colorType), img, dest,
                               static_cast<uint64_t>(rows) * stride,
                               bottomUp ? IMG_ROWS_BOTTOM_UP : IMG_ROWS_TOP_DOWN);
    ImgDestroy(img);
    if (rc != KS_OK) {
        KS_FATAL("Error decoding the JPEG data of the page (%u)", rc);
        return RIXERR_DATA_CORRUPT;
    }
    // Gray WhiteIsZero samples are turned to the buffer's convention (0 black), as on every road.
    if (h.colorType == RIXCOLOR_GRAY && TifDirGetValue(tif->directory, TIFROW_PHOTOMETRIC, 0) == 0) {
        const uint64_t bytes = static_cast<uint64_t>(rows) * stride;
        for (uint64_t i = 0; i < bytes; ++i) dest[i] = static_cast<uint8_t>(~dest[i]);
    }
    return KS_OK;
}

}  // namespace

KsRc TifReadJpegOld(TifHandle *tif, uint8_t *pixels, const TifStripPlan &plan) {
    const RixHandle &h = tif->rix;
    const TifTagEntry *dir = tif->directory;
    const uint32_t j = TifDirGetValue(dir, TIFROW_JPEGFORMAT, 0);
    const uint32_t l = TifDirGetValue(dir, TIFROW_JPEGFORMATLENGTH, 0);
    uint32_t ri = TifDirGetValue(dir, TIFROW_JPEGRESTARTINTERVAL, 0);

    uint32_t firstOffset = 0, firstCount = 0;
    KsRc rc = TifStripExtent(tif, plan, 0, &firstOffset, &firstCount);
    if (rc != KS_OK) return rc;
    const bool header = j != 0 && j != firstOffset;
    // Every piece lies inside the file, and pieces of one page do not overlap, so the whole
    // stream is never larger than the file.
    uint64_t total = 0;
    for (uint32_t i = 0; i < plan.strips; ++i) {
        uint32_t offset = 0, count = 0;
        rc = TifStripExtent(tif, plan, i, &offset, &count);
        if (rc != KS_OK) return rc;
        total += count;
    }
    if (header) total += l;
    if (total > tif->fileSize) {
        KS_FATAL("JPEG data of %llu bytes is larger than the file (%u bytes)",
                 static_cast<unsigned long long>(total), tif->fileSize);
        return RIXERR_DATA_CORRUPT;
    }
    const uint64_t alloc = total + 2ull * plan.strips + 10;
    if (!ks::FitsU32(alloc)) return RIXERR_ILLEGAL_VALUE;
    Block block;
    block.data = static_cast<uint8_t *>(Mem()->alloc(static_cast<uint32_t>(alloc)));
    if (!block.data) {
        KS_FATAL("Error allocating '%d' bytes", static_cast<int>(alloc));
        return RIXERR_OUT_OF_MEMORY;
    }
    uint8_t *buf = block.data;
    uint32_t used = 0;
    if (header) {
        rc = TifReadAt(tif, j, buf, l);
        if (rc != KS_OK) return rc;
        used = l;
        if (ri == 0) {
            // Sampling factors of 0 are refused by the walk; an answer without factors (SOS or
            // the end first) leaves the byte 0.
            uint8_t sampling = 0;
            if (!TifJpegQuerySampling(buf, l, &sampling) || (sampling >> 4) == 0 || (sampling & 15) == 0) {
                KS_FATAL("No sampling factors in the JPEG header of the page");
                return RIXERR_FILE_READ;
            }
            const uint32_t hMax = sampling >> 4, vMax = sampling & 15;
            const uint64_t mcuColumns = (h.width + 8ull * hMax - 1) / (8ull * hMax);
            const uint64_t mcuRows = plan.rowsPerStrip / (8ull * vMax);
            const uint64_t interval = mcuColumns * mcuRows;
            if (interval == 0 || interval > 0xFFFF) {
                KS_FATAL("Restart interval of %llu MCUs for strips of %u rows",
                         static_cast<unsigned long long>(interval), plan.rowsPerStrip);
                return RIXERR_DATA_CORRUPT;
            }
            ri = static_cast<uint32_t>(interval);
        }
        const uint8_t dri[6] = {0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(ri >> 8), static_cast<uint8_t>(ri)};
        memcpy(buf + used, dri, 6);
        used += 6;
    }
    for (uint32_t i = 0; i < plan.strips; ++i) {
        uint32_t offset = 0, count = 0;
        rc = TifStripExtent(tif, plan, i, &offset, &count);
        if (rc != KS_OK) return rc;
        // Restart markers join the strips only when the header lies apart from them.
        if (header && i > 0) {
            buf[used++] = 0xFF;
            buf[used++] = static_cast<uint8_t>(0xD0 + ((i - 1) % 8));
        }
        rc = TifReadAt(tif, offset, buf + used, count);
        if (rc != KS_OK) return rc;
        used += count;
    }
    uint32_t stride;
    if (rix::Stride32(h.width, h.bitsPerPixel, stride) != KS_OK) return RIXERR_ILLEGAL_VALUE;
    return DecodeInto(tif, buf, used, pixels, h.height, stride, TifOrientationBottomUp(tif));
}

KsRc TifReadJpegNew(TifHandle *tif, uint8_t *pixels, const TifStripPlan &plan) {
    const RixHandle &h = tif->rix;
    uint32_t t = 0;
    const uint8_t *tables = TifDirGetBytes(tif->directory, TIFROW_JPEGTABLES, &t);
    if (!tables) t = 0;
    if (t != 0 && (t < 4 || tables[0] != 0xFF || tables[1] != 0xD8 || tables[t - 2] != 0xFF || tables[t - 1] != 0xD9)) {
        KS_FATAL("JPEGTables of %u bytes are not a table stream", t);
        return RIXERR_DATA_CORRUPT;
    }
    uint32_t stride;
    if (rix::Stride32(h.width, h.bitsPerPixel, stride) != KS_OK) return RIXERR_ILLEGAL_VALUE;
    const bool bottomUp = TifOrientationBottomUp(tif);

    Block block;
    uint32_t capacity = 0;
    uint32_t firstRow = 0;
    for (uint32_t i = 0; i < plan.strips && firstRow < h.height; ++i) {
        const uint32_t endRow = h.height - firstRow > plan.rowsPerStrip ? firstRow + plan.rowsPerStrip : h.height;
        uint32_t offset = 0, count = 0;
        KsRc rc = TifStripExtent(tif, plan, i, &offset, &count);
        if (rc != KS_OK) return rc;
        if (count < 4) {
            KS_FATAL("JPEG strip %u of %u bytes", i, count);
            return RIXERR_DATA_CORRUPT;
        }
        const uint64_t need = static_cast<uint64_t>(t) + count;
        if (!ks::FitsU32(need)) return RIXERR_ILLEGAL_VALUE;
        if (need > capacity) {
            void *p = Mem()->realloc(block.data, static_cast<uint32_t>(need));
            if (!p) {
                KS_FATAL("Error allocating '%d' bytes", static_cast<int>(need));
                return RIXERR_OUT_OF_MEMORY;
            }
            block.data = static_cast<uint8_t *>(p);
            capacity = static_cast<uint32_t>(need);
        }
        uint8_t *buf = block.data;
        // The tables without their EOI, then the strip without its SOI.
        const uint32_t at = t ? t - 2 : 0;
        if (t) memcpy(buf, tables, at);
        rc = TifReadAt(tif, offset, buf + at, count);
        if (rc != KS_OK) return rc;
        if (buf[at] != 0xFF || buf[at + 1] != 0xD8) {
            KS_FATAL("JPEG strip %u does not begin with a start-of-image marker", i);
            return RIXERR_DATA_CORRUPT;
        }
        uint32_t length = count;
        if (t) {
            memmove(buf + at, buf + at + 2, count - 2);
            length = at + count - 2;
        }
        const uint32_t rows = endRow - firstRow;
        uint8_t *dest = bottomUp ? pixels + static_cast<size_t>(h.height - endRow) * stride
                                 : pixels + static_cast<size_t>(firstRow) * stride;
        rc = DecodeInto(tif, buf, length, dest, rows, stride, bottomUp);
        if (rc != KS_OK) return rc;
        firstRow = endRow;
    }
    return KS_OK;
}
