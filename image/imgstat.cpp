// Measurements of bilevel rasters: white counts of rows, columns and whole rasters, white-row
// tests, the blank test of an object and the search for almost-black page margins.
//
// Rows are padded to 32 bits, bits run from the most significant one, 1 is white.  A row of
// width w has w / 8 whole bytes and, when w mod 8 = k > 0, a partial byte of which the first k
// bits count; nothing behind the last pixel is ever counted.
#include "imgops.h"

#include <cstring>

#include "imgbase_int.hpp"
#include "imgstat_int.hpp"
#include "ksbutil.h"
#include "kstrace.h"

static const char KS_SRC[] = "imgstat";

namespace {

// Number of 1 bits of every byte value.
struct BitCounts {
    uint8_t n[256];
    constexpr BitCounts() : n{} {
        for (int b = 0; b < 256; ++b) n[b] = static_cast<uint8_t>(__builtin_popcount(static_cast<unsigned>(b)));
    }
};
constexpr BitCounts kBitCount;

// Entry k keeps the first k pixels of a byte.
constexpr uint8_t kKeepFirst[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};

}  // namespace

namespace img {

KsRc ObtainRaster(ImageObject *obj, uint8_t **raster, uint32_t *stride) {
    uint8_t *data = nullptr;
    KsRc rc = ImgQueryDataInternal(obj, &data);
    if (rc != KS_OK) return KS_REPORT(rc);
    uint32_t rowBytes = 0, need = 0;
    if (!data || obj->size[0] < 1 || obj->size[1] < 1 ||
        !ImgComputeRasterSize(obj->size[0], obj->size[1], obj->bitsPerPixel, &rowBytes, &need) ||
        need > obj->rasterSize) {
        KS_FATAL("Image of %d x %d pixels at %d bpp has no raster of its size", obj->size[0], obj->size[1],
                 obj->bitsPerPixel);
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    *raster = data;
    if (stride) *stride = rowBytes;
    return KS_OK;
}

}  // namespace img

extern "C" {

uint32_t ImgCountRowBits(const uint8_t *row, int32_t width) {
    if (width <= 0) return 0;
    const uint32_t whole = static_cast<uint32_t>(width) / 8, k = static_cast<uint32_t>(width) % 8;
    uint64_t count = 0;
    uint32_t i = 0;
    // Eight bytes at a time through the population count; the table for the rest.
    for (; i + 8 <= whole; i += 8) {
        uint64_t v;
        std::memcpy(&v, row + i, 8);
        count += static_cast<uint64_t>(__builtin_popcountll(v));
    }
    for (; i < whole; ++i) count += kBitCount.n[row[i]];
    if (k) count += kBitCount.n[row[whole] & kKeepFirst[k]];
    return static_cast<uint32_t>(count);
}

uint32_t ImgCountColumnBits(const uint8_t *first, int32_t rows, int32_t stride, uint8_t mask) {
    uint32_t count = 0;
    const uint8_t *p = first;
    for (int32_t r = 0; r < rows; ++r, p += stride)
        if (*p & mask) ++count;
    return count;
}

KsRc ImgStat1(const uint8_t *raster, const int32_t size[2], uint32_t *black, uint32_t *white) {
    const int32_t cx = size[0] > 0 ? size[0] : 0, cy = size[1] > 0 ? size[1] : 0;
    const uint64_t stride = img::RowStride(cx, 1);
    uint64_t w = 0;
    for (int32_t r = 0; r < cy; ++r) w += ImgCountRowBits(raster + static_cast<uint64_t>(r) * stride, cx);
    *white = static_cast<uint32_t>(w);
    *black = static_cast<uint32_t>(static_cast<uint64_t>(cx) * static_cast<uint64_t>(cy) - w);
    return KS_OK;
}

int32_t ImgIsWhite(const uint8_t *row, uint32_t width, int32_t bitsPerPixel) {
    if (bitsPerPixel != 1) KS_FATAL("ImgIsWhite currently only for bw");
    const uint32_t whole = width / 8, k = width % 8;
    for (uint32_t i = 0; i < whole; ++i)
        if (row[i] != 0xFF) return 0;
    if (k && (row[whole] & kKeepFirst[k]) != kKeepFirst[k]) return 0;
    return 1;
}

int32_t ImgCountWhiteRows(const uint8_t *raster, const int32_t size[2], int32_t *rows) {
    const int32_t cx = size[0] > 0 ? size[0] : 0, cy = size[1] > 0 ? size[1] : 0;
    const uint64_t stride = img::RowStride(cx, 1);
    int32_t n = 0;
    while (n < cy && ImgIsWhite(raster + static_cast<uint64_t>(n) * stride, static_cast<uint32_t>(cx), 1)) ++n;
    if (rows) *rows = n;
    return n == cy ? 1 : 0;
}

KsRc ImgIsBlank(ImageObject *obj, uint32_t perMille, int32_t *out) {
    IMG_CHECK_OBJECT(obj);
    if (!out) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    if (obj->bitsPerPixel != 1) {
        KS_FATAL("ImgIsBlank currently only for bw");
        return KS_REPORT(KSERR_NOT_SUPPORTED);
    }
    uint8_t *raster = nullptr;
    KsRc rc = img::ObtainRaster(obj, &raster, nullptr);
    if (rc != KS_OK) return rc;
    uint32_t black = 0, white = 0;
    ImgStat1(raster, obj->size, &black, &white);
    const uint64_t total = static_cast<uint64_t>(black) + white;
    if (total == 0) {
        // No pixel to judge: refused rather than answered with nothing written.
        KS_FATAL("Error in ImgStat1 detected");
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    *out = perMille >= static_cast<uint64_t>(black) * 1000 / total ? 1 : 0;
    return KS_OK;
}

KsRc ImgFindBlackBorder(const uint8_t *raster, const int32_t size[2], RECT *out, int32_t perMille) {
    if (!raster || !size || !out) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    if (perMille < 0) {
        // Negative limits would compare as huge unsigned ones and cut every row and column.
        KS_FATAL("Negative per mille '%d' for the black border", perMille);
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    const int32_t width = size[0] > 0 ? size[0] : 0, height = size[1] > 0 ? size[1] : 0;
    const uint64_t stride = img::RowStride(width, 1);
    const uint64_t rowLimit = static_cast<uint64_t>(perMille) * static_cast<uint64_t>(width) / 1000;
    const uint64_t colLimit = static_cast<uint64_t>(perMille) * static_cast<uint64_t>(height) / 1000;
    auto row = [&](int32_t r) { return raster + static_cast<uint64_t>(r) * stride; };

    int32_t i = 0;
    while (i < height && ImgCountRowBits(row(height - 1 - i), width) <= rowLimit) ++i;
    int32_t j = 0;
    while (j < height - i && ImgCountRowBits(row(j), width) <= rowLimit) ++j;
    out->y = j;
    out->cy = height - i - j;

    const int32_t strideI = static_cast<int32_t>(stride);
    auto column = [&](int32_t c) {
        return ImgCountColumnBits(row(j) + c / 8, out->cy, strideI, static_cast<uint8_t>(0x80u >> (c % 8)));
    };
    int32_t k = 0;
    while (k < width && column(k) <= colLimit) ++k;
    int32_t l = 0;
    while (l < width - k && column(width - 1 - l) <= colLimit) ++l;
    out->x = k;
    out->cx = width - k - l;
    return KS_OK;
}

}  // extern "C"
