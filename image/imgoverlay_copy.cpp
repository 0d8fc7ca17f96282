// The region copies of the overlay: 24 bits with white (any 255 component) transparent, and
// 1 bit copied, merged or painted through a mask.  Regions are clipped to the source (from its
// origin) and to the destination, with 64-bit edges, so no pixel outside either raster is read
// or written.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "imgbase_int.hpp"
#include "imgops3.h"
#include "ksbutil.h"
#include "kstrace.h"

static const char KS_SRC[] = "imgcopy";

namespace {

uint64_t Stride(int32_t width, int32_t bpp) { return ((static_cast<uint64_t>(width) * static_cast<uint32_t>(bpp) + 31) / 32) * 4; }

// The 8 pixels from bit offset off (may be negative) of a 1-bit row of rowBytes bytes, the first
// in the most significant bit; bits outside the row are 0.
inline uint32_t Get8(const uint8_t *row, int64_t off, int64_t rowBytes) {
    const int64_t b = off >> 3;
    const uint32_t shift = static_cast<uint32_t>(off & 7);
    const uint32_t hi = (b >= 0 && b < rowBytes) ? row[b] : 0;
    if (shift == 0) return hi;
    const uint32_t lo = (b + 1 >= 0 && b + 1 < rowBytes) ? row[b + 1] : 0;
    return (((hi << 8) | lo) << shift >> 8) & 0xFF;
}

}  // namespace

extern "C" {

KsRc ImgCopyRegion24(uint8_t *dst, const int32_t dstSize[2], const uint8_t *src, const int32_t srcSize[2],
                     const RECT *pos, const int32_t origin[2], const int32_t extent[2]) {
    (void)origin;
    if (!dst || !dstSize || !src || !srcSize || !pos) return KS_OK;
    // The region never reaches past the source.
    const int32_t rw = std::min(extent ? extent[0] : srcSize[0], srcSize[0]);
    const int32_t rh = std::min(extent ? extent[1] : srcSize[1], srcSize[1]);
    if (rw <= 0 || rh <= 0) return KS_OK;
    const RECT placed = {pos->x, pos->y, rw, rh};
    const RECT whole = {0, 0, dstSize[0], dstSize[1]};
    RECT cut;
    if (!UtlIntersectRECT(&cut, &placed, &whole)) return KS_OK;
    const int64_t sx = std::max<int64_t>(-int64_t{pos->x}, 0), sy = std::max<int64_t>(-int64_t{pos->y}, 0);
    const uint64_t ss = Stride(srcSize[0], 24), ds = Stride(dstSize[0], 24);
    for (int32_t r = 0; r < cut.cy; ++r) {
        const uint8_t *s = src + ss * static_cast<uint64_t>(sy + r) + 3 * static_cast<uint64_t>(sx);
        uint8_t *d = dst + ds * static_cast<uint64_t>(cut.y + r) + 3 * static_cast<uint64_t>(cut.x);
        for (int32_t x = 0; x < cut.cx; ++x, s += 3, d += 3)
            if (s[0] != 255 && s[1] != 255 && s[2] != 255) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
            }
    }
    return KS_OK;
}

KsRc ImgCopyBW(uint8_t *dst, const int32_t dstSize[2], const uint8_t *src, const int32_t srcSize[2], const RECT *pos,
               const int32_t origin[2], const int32_t extent[2], int32_t whiteZero, int32_t merge, ImageObject *mask) {
    if (!dst || !dstSize || !src || !srcSize || !pos) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    const int64_t ox = origin ? origin[0] : 0, oy = origin ? origin[1] : 0;
    if (ox < 0 || oy < 0 || (extent && (extent[0] < 0 || extent[1] < 0))) {
        KS_FATAL("Negative source origin or extent");
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    const uint8_t *maskRaster = nullptr;
    int64_t maskStride = 0;
    if (mask) {
        if (!img::IsObject(mask)) return KS_REPORT(KSERR_ILLEGAL_HANDLE);
        if (mask->queryProc) {
            KsRc rc = ImgQueryDataInternal(mask, nullptr);
            if (rc != KS_OK) return KS_REPORT(rc);
        }
        if (mask->bitsPerPixel != 1 || mask->size[0] != srcSize[0] || mask->size[1] != srcSize[1]) {
            KS_FATAL("Mask of %d x %d at %d bpp does not fit a source of %d x %d", mask->size[0], mask->size[1],
                     mask->bitsPerPixel, srcSize[0], srcSize[1]);
            return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
        }
        KsRc rc = ImgSetRowOrderInternal(mask, IMG_ROWS_BOTTOM_UP, 1);
        if (rc != KS_OK) return KS_REPORT(rc);
        uint8_t *m = nullptr;
        if ((rc = ImgQueryDataInternal(mask, &m)) != KS_OK) return KS_REPORT(rc);
        maskRaster = m;
        maskStride = static_cast<int64_t>(Stride(mask->size[0], 1));
    }

    // Region from the origin, never past the source.
    int64_t rw = std::min<int64_t>(extent ? extent[0] : srcSize[0], int64_t{srcSize[0]} - ox);
    int64_t rh = std::min<int64_t>(extent ? extent[1] : srcSize[1], int64_t{srcSize[1]} - oy);
    int64_t sx = ox, sy = oy, px = pos->x, py = pos->y;
    if (px < 0) {
        sx -= px;
        rw += px;
        px = 0;
    }
    if (py < 0) {
        sy -= py;
        rh += py;
        py = 0;
    }
    rw = std::min<int64_t>(rw, int64_t{dstSize[0]} - px);
    rh = std::min<int64_t>(rh, int64_t{dstSize[1]} - py);
    if (rw <= 0 || rh <= 0) return KS_OK;

    const int64_t ss = static_cast<int64_t>(Stride(srcSize[0], 1)), ds = static_cast<int64_t>(Stride(dstSize[0], 1));
    const int64_t firstByte = px >> 3, lastByte = (px + rw - 1) >> 3;
    for (int64_t r = 0; r < rh; ++r) {
        const uint8_t *srow = src + ss * (sy + r);
        const uint8_t *mrow = maskRaster ? maskRaster + maskStride * (sy + r) : nullptr;
        uint8_t *drow = dst + ds * (py + r);
        for (int64_t db = firstByte; db <= lastByte; ++db) {
            // Destination bits of this byte inside the region, and the source bits that land there.
            const int64_t lo = std::max<int64_t>(db * 8, px), hi = std::min<int64_t>(db * 8 + 8, px + rw);
            uint32_t edge = (0xFFu >> (lo - db * 8)) & (0xFFu << (db * 8 + 8 - hi));
            const int64_t off = sx + (db * 8 - px);
            const uint32_t s = Get8(srow, off, ss);
            if (mrow) edge &= ~Get8(mrow, off, maskStride) & 0xFF;
            uint32_t d = drow[db];
            if (whiteZero)
                d |= ~s & edge;
            else if (merge)
                d &= ~(~s & edge);
            else
                d = (d & ~edge) | (s & edge);
            drow[db] = static_cast<uint8_t>(d);
        }
    }
    return KS_OK;
}

}  // extern "C"
