// Query callbacks that fill an image object from a compressed-data container: packed
// uncompressed rows (IMG_CODEC_RAW) and TIFF LZW data (IMG_CODEC_LZW). The LZW decoder is the
// one of the TIFF strip codec.
#include <cstring>

#include "img.h"
#include "imgcodecs.h"
#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"
#include "tif_lzw_int.hpp"

// Two query callbacks turn a RixCodecData container into the pixels of an image object. Each
// checks that the object's callback kind matches and that a container was given, then QueryRaster
// fetches the geometry and the raster to write into. ImgRawQuery copies packed rows straight
// across, while ImgLzwQuery paints the image white and hands one stream, or each usable strip, to
// ImgLzwDecode. ImgCallQueryProc clears the object's callback while a decoder runs, so asking for
// the raster here does not start the decoder again.
static const char KS_SRC[] = "imglzw";

namespace {

const char kRawSource[] = "imgfaxi";

struct Raster {
    uint8_t *bytes = nullptr;
    int32_t stride = 0;
    int32_t bpp = 0;
    int32_t size[2] = {0, 0};
};

// Stops at the first query that fails, so the fields are complete only when KS_OK comes back.
KsRc QueryRaster(ImageObject *img, Raster *r) {
    KsRc rc = ImgQuerySize(img, r->size);
    if (rc == KS_OK) rc = ImgQueryData(img, &r->bytes);
    if (rc == KS_OK) rc = ImgQueryBytesPerLine(img, &r->stride);
    if (rc == KS_OK) rc = ImgQueryBitsPerPixel(img, &r->bpp);
    return rc;
}

}  // namespace

extern "C" KsRc ImgRawQuery(ImageObject *img, const int32_t *, void *data, ImageObject *, int32_t,
                            int32_t *handled) {
    uint8_t kind = IMG_CODEC_NONE;
    KsRc rc = ImgQueryCallbackKind(img, &kind);
    if (rc != KS_OK) return KsReportRc(kRawSource, __LINE__, rc);
    auto *container = static_cast<RixCodecData *>(data);
    if (kind != IMG_CODEC_RAW || container == nullptr) return KsReportRc(kRawSource, __LINE__, KSERR_ILLEGAL_FORMAT);
    if (handled != nullptr) *handled = 0;  // the library scales a requested size itself
    Raster r;
    rc = QueryRaster(img, &r);
    if (rc != KS_OK) return KsReportRc(kRawSource, __LINE__, rc);
    if (r.bpp != 1 && r.bpp != 4 && r.bpp != 8 && r.bpp != 24) {
        TrcFatal(nullptr, kRawSource, __LINE__, "Raw rows of '%d' bits per pixel are not supported", r.bpp);
        return KsReportRc(kRawSource, __LINE__, KSERR_ILLEGAL_FORMAT);
    }
    uint64_t rowBytes = 0;
    ks::RowBytes8(static_cast<uint32_t>(r.size[0]), static_cast<uint32_t>(r.bpp), rowBytes);
    // Rows packed one after the other; a short container fills only the rows it holds.
    uint64_t offset = 0;
    // A container without data counts as empty: the loop does not run and the raster keeps its
    // content.
    const uint64_t length = container->data != nullptr ? container->length : 0;
    for (int32_t y = 0; y < r.size[1] && offset < length; y++) {
        // With rowBytes 100 and length 250, rows 0 and 1 take 100 bytes each, row 2 takes the last
        // 50, and the loop ends at offset 250.
        const uint64_t n = rowBytes < length - offset ? rowBytes : length - offset;
        std::memcpy(r.bytes + static_cast<ptrdiff_t>(y) * r.stride, container->data + offset, static_cast<size_t>(n));
        offset += n;
    }
    return KS_OK;
}

extern "C" KsRc ImgLzwDecode(uint8_t *raster, const uint8_t *data, uint32_t width, uint32_t height, uint32_t bpp,
                             uint32_t length, int32_t stride, uint32_t samplesPerPixel, uint8_t colorModel,
                             uint32_t invert, uint32_t predictor) {
    using namespace tiflzw;
    if (height == 0 || width == 0) return KS_OK;
    if (raster == nullptr) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    if (LzwIsOldStyle(data, length)) {
        KS_FATAL("Old-style LZW data is not supported");
        return KS_REPORT(KSERR_NOT_SUPPORTED);
    }
    LzwRowKind kind = kRowPlain;
    uint32_t pixelBytes = 0;
    if (bpp == 24) {
        if (colorModel == 2) {
            kind = kRowRgb8;
            pixelBytes = LzwRgbPixelBytes(samplesPerPixel == 0 ? 3 : samplesPerPixel);
        } else if (colorModel == 5) {
            kind = kRowCmyk;
            // Sample counts of 0 or 3 give 4 bytes a pixel, a count of 5 gives 5.
            pixelBytes = samplesPerPixel > 4 ? samplesPerPixel : 4;
        } else {
            kind = kRowUntouched;
            pixelBytes = 3;
        }
    } else if (bpp != 1 && bpp != 4 && bpp != 8) {
        KS_FATAL("LZW data of '%u' bits per pixel is not supported", bpp);
        return KS_REPORT(KSERR_ILLEGAL_FORMAT);
    }
    LzwRowFormat format;
    // The predictor is passed on as 0 or 1, and as 0 for 1-bit rows whatever the caller asked.
    if (!LzwRowSetup(&format, kind, width, bpp, pixelBytes, bpp != 1 && predictor ? 1u : 0u, invert, 0))
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    LzwDecodeState state;
    if (!LzwDecodeInit(&state, data, data != nullptr ? length : 0)) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    KsRc rc = KS_OK;
    // One state runs through all rows, because the stream continues across row ends, so the rows
    // must be decoded in order. Both failures leave by break, so that LzwDecodeFree still runs.
    for (uint32_t y = 0; y < height; y++) {
        LzwStatus st = LzwDecodeRow(&state, &format, raster + static_cast<ptrdiff_t>(y) * stride);
        if (st == kLzwNoMemory) {
            rc = KS_REPORT(KSERR_OUT_OF_MEMORY);
            break;
        }
        if (st == kLzwCorrupt) {
            // Corrupt data fails nothing: the rows from here on stay as they were.
            TrcWarn(nullptr, KS_SRC, __LINE__, "Corrupt LZW data: code %d beyond the table (next free %d) in row %u",
                    state.badCode, state.badNext, y);
            // rc is still KS_OK, so ImgLzwQuery goes on with the next strip and the damage stays
            // within this band.
            break;
        }
    }
    LzwDecodeFree(&state);
    return rc;
}

extern "C" KsRc ImgLzwQuery(ImageObject *img, const int32_t *, void *data, ImageObject *, int32_t,
                            int32_t *handled) {
    uint8_t kind = IMG_CODEC_NONE;
    KsRc rc = ImgQueryCallbackKind(img, &kind);
    if (rc != KS_OK) return KS_REPORT(rc);
    auto *container = static_cast<RixCodecData *>(data);
    if (kind != IMG_CODEC_LZW || container == nullptr) return KS_REPORT(KSERR_ILLEGAL_FORMAT);
    // White goes in before decoding, so rows left unwritten by a skipped strip, a gap between
    // bands or corrupt data come out white.
    rc = ImgFillWhite(img);
    if (rc != KS_OK) return KS_REPORT(rc);
    Raster r;
    rc = QueryRaster(img, &r);
    if (rc != KS_OK) return KS_REPORT(rc);
    const uint32_t width = static_cast<uint32_t>(r.size[0]);
    const uint32_t height = static_cast<uint32_t>(r.size[1]);
    const uint32_t bpp = static_cast<uint32_t>(r.bpp);
    if (container->itemCount == 0 || container->items == nullptr) {
        // One stream for the whole image.
        rc = ImgLzwDecode(r.bytes, container->data, width, height, bpp, container->data ? container->length : 0,
                          r.stride, container->samplesPerPixel, container->colorModel, container->invert,
                          container->predictor);
    } else {
        // Each strip is a stream of its own: its rows go to its band.
        for (uint32_t i = 0; i < container->itemCount && rc == KS_OK; i++) {
            const RixCodecItem &item = container->items[i];
            // The first and last row of a band are both inclusive: rows 0 to 15 make last - first
            // + 1 = 16 rows.
            const int64_t first = item.band[1];
            int64_t last = item.band[3];
            // An unusable strip is passed over without an error, and the others are still decoded.
            if (item.external != nullptr || first < 0 || first >= static_cast<int64_t>(height) || last < first)
                continue;
            // A band may reach past the image: at height 100, rows 96 to 111 are cut to 96 to 99,
            // which leaves 4 rows to decode.
            if (last >= static_cast<int64_t>(height)) last = static_cast<int64_t>(height) - 1;
            // The offset is tested first so that the subtraction cannot go below zero. With 1000
            // bytes, offset 900 and item length 200, the 200 exceeds the 100 left and the strip is
            // skipped.
            if (container->data == nullptr || item.offset > container->length ||
                item.length > container->length - item.offset)
                continue;
            rc = ImgLzwDecode(r.bytes + first * r.stride, container->data + item.offset, width,
                              static_cast<uint32_t>(last - first + 1), bpp, item.length, r.stride,
                              container->samplesPerPixel, container->colorModel, container->invert,
                              container->predictor);
        }
    }
    if (rc != KS_OK) return KS_REPORT(rc);
    // ImgQueryDataInternal passes no handled pointer; to the scaled callers 0 means that they have
    // to resample the raster themselves.
    if (handled != nullptr) *handled = 0;
    return KS_OK;
}
