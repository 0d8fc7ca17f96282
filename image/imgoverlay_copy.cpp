// The region copies of the overlay: 24 bits with white (any 255 component) transparent, and
// 1 bit copied, merged or painted through a mask.  Regions are clipped to the source (from its
// origin) and to the destination, with 64-bit edges, so no pixel outside either raster is read
// or written.
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "imgbase_int.hpp"
#include "imgops3.h"
#include "ksbutil.h"
#include "ksmem.h"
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

// n bytes of the pixels of a 1-bit row from bit offset off (off >= -7), the first pixel in the
// most significant bit of out[0]; bits outside the row are 0.
void Extract(uint8_t *out, const uint8_t *row, int64_t rowBytes, int64_t off, int64_t n) {
    int64_t j = 0;
    if (off < 0 && n > 0) {
        out[j++] = static_cast<uint8_t>(Get8(row, off, rowBytes));
        off += 8;
    }
    const int64_t b = off >> 3;
    const uint32_t sh = static_cast<uint32_t>(off & 7);
    if (sh == 0) {
        const int64_t whole = std::max<int64_t>(0, std::min(n - j, rowBytes - b));
        if (whole > 0) std::memcpy(out + j, row + b, static_cast<size_t>(whole));
        if (n - j > whole) std::memset(out + j + whole, 0, static_cast<size_t>(n - j - whole));
        return;
    }
    const uint8_t *r = row + b;
    int64_t i = 0;
    const int64_t inside = std::min(n - j, rowBytes - b - 1);  // bytes whose two sources exist
    // Eight bytes at a time from big-endian words, while nine source bytes exist.
    for (; i + 8 <= inside; i += 8) {
        uint64_t w;
        std::memcpy(&w, r + i, 8);
        w = __builtin_bswap64(w);
        w = (w << sh) | (static_cast<uint64_t>(r[i + 8]) >> (8 - sh));
        w = __builtin_bswap64(w);
        std::memcpy(out + j + i, &w, 8);
    }
    for (; i < inside; ++i) out[j + i] = static_cast<uint8_t>((r[i] << sh) | (r[i + 1] >> (8 - sh)));
    for (; j + i < n; ++i) out[j + i] = static_cast<uint8_t>(Get8(row, off + 8 * i, rowBytes));
}

inline uint64_t Load64(const uint8_t *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline void Store64(uint8_t *p, uint64_t w) { std::memcpy(p, &w, 8); }

// The operation on n whole destination bytes: 0 whitens where the source is 0, 1 clears there,
// 2 copies; where a mask bit is 1 the destination stays.
void Whole(uint8_t *d, const uint8_t *s, const uint8_t *m, int64_t n, int mode) {
    int64_t j = 0;
    if (!m) {
        if (mode == 2) {
            if (n > 0) std::memcpy(d, s, static_cast<size_t>(n));
            return;
        }
        for (; j + 8 <= n; j += 8)
            Store64(d + j, mode == 0 ? Load64(d + j) | ~Load64(s + j) : Load64(d + j) & Load64(s + j));
        for (; j < n; ++j) d[j] = static_cast<uint8_t>(mode == 0 ? d[j] | ~s[j] : d[j] & s[j]);
        return;
    }
    for (; j + 8 <= n; j += 8) {
        const uint64_t dv = Load64(d + j), sv = Load64(s + j), mv = Load64(m + j);
        Store64(d + j, mode == 0 ? dv | (~sv & ~mv) : mode == 1 ? dv & (sv | mv) : (dv & mv) | (sv & ~mv));
    }
    for (; j < n; ++j) {
        const uint32_t dv = d[j], sv = s[j], mv = m[j];
        d[j] = static_cast<uint8_t>(mode == 0 ? dv | (~sv & ~mv) : mode == 1 ? dv & (sv | mv) : (dv & mv) | (sv & ~mv));
    }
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
        int32_t x = 0;
        // 16 pixels at a time while none of their bytes is 255.
        const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
        for (; x + 16 <= cut.cx; x += 16, s += 48, d += 48) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 32));
            const __m128i any = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, ff), _mm_cmpeq_epi8(b, ff)), _mm_cmpeq_epi8(c, ff));
            if (_mm_movemask_epi8(any) == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d), a);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16), b);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 32), c);
                continue;
            }
            for (int k = 0; k < 48; k += 3)
                if (s[k] != 255 && s[k + 1] != 255 && s[k + 2] != 255) std::memcpy(d + k, s + k, 3);
        }
        for (; x < cut.cx; ++x, s += 3, d += 3)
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
    const int64_t firstByte = px >> 3, lastByte = (px + rw - 1) >> 3, n = lastByte - firstByte + 1;
    // The source (and mask) bits of each row are first aligned to the destination bytes.
    auto *bits = static_cast<uint8_t *>(KsMemQueryTable()->alloc(static_cast<uint32_t>(2 * n)));
    if (!bits) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    uint8_t *sbits = bits, *mbits = bits + n;
    const uint8_t firstEdge = static_cast<uint8_t>(0xFFu >> (px & 7));
    const uint8_t lastEdge = static_cast<uint8_t>(0xFFu << (7 - ((px + rw - 1) & 7)));
    const int64_t off = sx - (px & 7);
    const int mode = whiteZero ? 0 : merge ? 1 : 2;
    auto apply = [mode](uint8_t &d, uint8_t s, uint8_t edge) {
        if (mode == 0)
            d = static_cast<uint8_t>(d | (~s & edge));
        else if (mode == 1)
            d = static_cast<uint8_t>(d & ~(~s & edge));
        else
            d = static_cast<uint8_t>((d & ~edge) | (s & edge));
    };
    for (int64_t r = 0; r < rh; ++r) {
        const uint8_t *srow = src + ss * (sy + r);
        uint8_t *d = dst + ds * (py + r) + firstByte;
        if (!maskRaster && mode != 2 && n > 2) {
            // One pass: the edge bytes, then the whole bytes straight from the shifted source words.
            Extract(sbits, srow, ss, off, 1);
            Extract(sbits + 1, srow, ss, off + 8 * (n - 1), 1);
            apply(d[0], sbits[0], firstEdge);
            apply(d[n - 1], sbits[1], lastEdge);
            const int64_t o = off + 8;  // bit offset of whole byte 1, at least 1
            const int64_t b = o >> 3;
            const uint32_t sh = static_cast<uint32_t>(o & 7);
            int64_t j = 1;
            for (; j + 8 <= n - 1 && b + (j - 1) + 8 < ss; j += 8) {
                const uint8_t *q = srow + b + (j - 1);
                uint64_t w = __builtin_bswap64(Load64(q));
                if (sh) w = (w << sh) | (static_cast<uint64_t>(q[8]) >> (8 - sh));
                w = __builtin_bswap64(w);
                Store64(d + j, mode == 0 ? Load64(d + j) | ~w : Load64(d + j) & w);
            }
            for (; j < n - 1; ++j) {
                const uint8_t sv = static_cast<uint8_t>(Get8(srow, off + 8 * j, ss));
                d[j] = static_cast<uint8_t>(mode == 0 ? d[j] | static_cast<uint8_t>(~sv) : d[j] & sv);
            }
            continue;
        }
        Extract(sbits, srow, ss, off, n);
        if (maskRaster) Extract(mbits, maskRaster + maskStride * (sy + r), maskStride, off, n);
        if (n == 1) {
            apply(d[0], sbits[0], static_cast<uint8_t>(firstEdge & lastEdge & (maskRaster ? ~mbits[0] : 0xFF)));
            continue;
        }
        apply(d[0], sbits[0], static_cast<uint8_t>(firstEdge & (maskRaster ? ~mbits[0] : 0xFF)));
        apply(d[n - 1], sbits[n - 1], static_cast<uint8_t>(lastEdge & (maskRaster ? ~mbits[n - 1] : 0xFF)));
        // Whole bytes between the edges, eight at a time.
        Whole(d + 1, sbits + 1, maskRaster ? mbits + 1 : nullptr, n - 2, mode);
    }
    KsMemQueryTable()->free(bits);
    return KS_OK;
}

}  // extern "C"
