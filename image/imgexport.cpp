// Moving pixels between an image object and a caller's memory in a packed bit stream or in rows
// aligned to a multiple of 8 bits, and tiling a packed 1-bpp cell over a bare 1-bpp raster.
//
// Sizes are computed in 64 bits; alignments other than 1 and positive multiples of 8 are refused
// (0 would divide by zero); the cell fill refuses empty or negative cells and placements, areas
// outside the image and cell data shorter than the cell, instead of writing outside the raster.
#include <algorithm>
#include <cstring>

#include "imgbase_int.hpp"
#include "ksbutil.h"
#include "kssize.hpp"

static const char KS_SRC[] = "imgbase";

namespace {

bool ValidAlign(int32_t align) { return align == IMG_CELL_ALIGN_PACKED || (align > 0 && align % 8 == 0); }

// Bytes of one aligned line, or false when it does not fit 31 bits.
bool LineBytes(const ImageObject *img, int32_t align, uint64_t &line) {
    const uint64_t bits = static_cast<uint64_t>(img->size[0]) * static_cast<uint64_t>(img->bitsPerPixel);
    line = static_cast<uint64_t>(align / 8) * ((bits + static_cast<uint64_t>(align) - 1) / static_cast<uint64_t>(align));
    return ks::FitsI32(line) && ks::FitsI32(line * static_cast<uint64_t>(img->size[1]));
}

inline int Bit(const uint8_t *bytes, uint64_t i) { return (bytes[i >> 3] >> (7 - (i & 7))) & 1; }

// One tile: cell bits set to 1 clear the raster bits of the tile's pixels.
void AndCellRows(const uint8_t *cell, int32_t cellWidth, uint8_t *raster, uint64_t stride, int32_t x, int32_t y,
                 int32_t w, int32_t h) {
    for (int32_t i = 0; i < h; ++i) {
        uint8_t *row = raster + static_cast<uint64_t>(y + i) * stride;
        const uint64_t base = static_cast<uint64_t>(i) * static_cast<uint64_t>(cellWidth);
        for (int32_t j = 0; j < w; ++j)
            if (Bit(cell, base + static_cast<uint64_t>(j)))
                row[(x + j) >> 3] &= static_cast<uint8_t>(~(0x80u >> ((x + j) & 7)));
    }
}

}  // namespace

extern "C" {

KsRc AfpFillImageFromCell(const uint8_t *pCellData, int32_t cellBytes, uint8_t *pbImgData,
                          const int32_t imageSize[2], const RECT *cell, const int32_t area[2]) {
    if (!pCellData) {
        KS_FATAL("AfpFillImageFromCell:: pCellData is NULL !");
        return KSERR_ILLEGAL_PARAMETER;
    }
    if (!pbImgData) {
        KS_FATAL("AfpFillImageFromCell:: pbImgData is NULL !");
        return KSERR_ILLEGAL_PARAMETER;
    }
    if (cell->cy == 0) return KSERR_ILLEGAL_FORMAT;
    if (area[0] <= 0 || area[1] <= 0) return KS_OK;
    if (int64_t{imageSize[0]} < int64_t{cell->x} + area[0] || int64_t{imageSize[1]} < int64_t{cell->y} + area[1])
        return KS_OK;
    // What the tile loop could not end or would write outside the raster, or read past the cell.
    const uint64_t cellBits = static_cast<uint64_t>(std::max(cell->cx, 0)) * static_cast<uint64_t>(std::max(cell->cy, 0));
    if (cell->cx <= 0 || cell->cy < 0 || cell->x < 0 || cell->y < 0 || cellBytes < 0 ||
        static_cast<uint64_t>(cellBytes) < (cellBits + 7) / 8) {
        KS_FATAL("AfpFillImageFromCell:: cell %dx%d at %d,%d with %d bytes cannot be painted", cell->cx, cell->cy,
                 cell->x, cell->y, cellBytes);
        return KSERR_ILLEGAL_PARAMETER;
    }
    const uint64_t stride = ((static_cast<uint64_t>(imageSize[0]) + 31) / 32) * 4;
    const int64_t endY = int64_t{cell->y} + area[1], endX = int64_t{cell->x} + area[0];
    for (int64_t y = cell->y; y < endY; y += cell->cy) {
        const int32_t h = static_cast<int32_t>(std::min<int64_t>(cell->cy, endY - y));
        for (int64_t x = cell->x; x < endX; x += cell->cx) {
            const int32_t w = static_cast<int32_t>(std::min<int64_t>(cell->cx, endX - x));
            AndCellRows(pCellData, cell->cx, pbImgData, stride, static_cast<int32_t>(x), static_cast<int32_t>(y), w, h);
        }
    }
    return KS_OK;
}

KsRc ImgExportData(ImageObject *img, uint8_t *dst, int32_t align, int32_t invert, uint8_t rowOrder) {
    IMG_CHECK_OBJECT(img);
    if (!dst) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    uint8_t *raster = nullptr;
    KsRc rc = ImgQueryDataInternal(img, &raster);
    if (rc != KS_OK) return KS_REPORT(rc);
    if (!ValidAlign(align)) return KS_REPORT(KSERR_NOT_SUPPORTED);
    const int32_t cx = img->size[0], cy = img->size[1];
    uint64_t stride = 0;
    if (!raster || !ks::RowBytes32(static_cast<uint64_t>(cx), static_cast<uint64_t>(img->bitsPerPixel), stride))
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    // Rows in the order asked for.
    const bool same = rowOrder == img->rowOrder;
    auto rowAt = [&](int32_t r) { return raster + static_cast<uint64_t>(same ? r : cy - 1 - r) * stride; };

    if (align == IMG_CELL_ALIGN_PACKED) {
        const uint64_t bits = static_cast<uint64_t>(cx) * static_cast<uint64_t>(cy);
        if (!ks::FitsI32((bits + 7) / 8)) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
        std::memset(dst, invert ? 0x00 : 0xFF, static_cast<size_t>((bits + 7) / 8));
        uint64_t out = 0;
        for (int32_t r = 0; r < cy; ++r) {
            const uint8_t *row = rowAt(r);
            for (int32_t x = 0; x < cx; ++x, ++out) {
                if (Bit(row, static_cast<uint64_t>(x))) continue;  // white keeps the prefill
                const uint8_t mask = static_cast<uint8_t>(0x80u >> (out & 7));
                if (invert)
                    dst[out >> 3] |= mask;
                else
                    dst[out >> 3] &= static_cast<uint8_t>(~mask);
            }
        }
        return KS_OK;
    }
    uint64_t line = 0;
    if (!LineBytes(img, align, line)) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    const size_t n = static_cast<size_t>(std::min(line, stride));
    for (int32_t r = 0; r < cy; ++r, dst += line) {
        const uint8_t *row = rowAt(r);
        if (invert)
            for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(~row[i]);
        else
            std::memcpy(dst, row, n);
    }
    return KS_OK;
}

KsRc ImgImportData(ImageObject *img, const uint8_t *src, int32_t align, int32_t invert) {
    IMG_CHECK_OBJECT(img);
    if (!src) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    KsRc rc = ImgAllocateDataInternal(img);
    if (rc != KS_OK) return KS_REPORT(rc);
    if (!ValidAlign(align)) return KS_REPORT(KSERR_NOT_SUPPORTED);
    const int32_t cx = img->size[0], cy = img->size[1];
    uint8_t *raster = img->raster;
    uint64_t stride = 0;
    if (!raster || !ks::RowBytes32(static_cast<uint64_t>(cx), static_cast<uint64_t>(img->bitsPerPixel), stride))
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    if (align == IMG_CELL_ALIGN_PACKED) {
        // The cell fill paints with the 1-bpp stride: packed data is meant for bilevel images.
        const uint64_t bytes = (static_cast<uint64_t>(cx) * static_cast<uint64_t>(cy) + 7) / 8;
        if (!ks::FitsI32(bytes)) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
        std::memset(raster, 0xFF, img->rasterSize);
        const int32_t size[2] = {cx, cy};
        const RECT cell = {0, 0, cx, cy};
        rc = AfpFillImageFromCell(src, static_cast<int32_t>(bytes), raster, size, &cell, size);
        img::InvalidateView(img);
        return rc == KS_OK ? KS_OK : KS_REPORT(rc);
    }
    uint64_t line = 0;
    if (!LineBytes(img, align, line)) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    const size_t n = static_cast<size_t>(std::min(line, stride));
    for (int32_t r = 0; r < cy; ++r, src += line) {
        uint8_t *row = raster + static_cast<uint64_t>(r) * stride;
        if (invert)
            for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(~src[i]);
        else
            std::memcpy(row, src, n);
    }
    img::InvalidateView(img);
    return KS_OK;
}

}  // extern "C"
