// Nearest-neighbour scaling of image objects and rasters, the run-based bilevel road and the
// 2 x 2 reduction of bilevel images into 16 gray levels.
#include "imgops.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "imgbase_int.hpp"
#include "img.h"
#include "ksmem.h"
#include "ksmem.hpp"
#include "kssize.hpp"
#include "kstrace.h"

// Scales by integer nearest-neighbour mapping: an index times the ratio of the sizes, rounded
// down. ImgResample is the hub for rasters: it copies equal sizes, hands 1 bpp to ResampleBW, and
// for 4, 8 and 24 bpp builds a column table and row pointers for the row kernels. The bilevel
// kernels only clear bits in rows whitened beforehand, so black from several source rows adds up.
// The object functions offer the target size to a query callback first and otherwise go through
// SourceRaster to ImgResample. ImgScaleToGray instead halves a bilevel image with the table kGray.
static const char KS_SRC[] = "imgbase";

namespace {

// Keeps the first b pixels of a byte; clears the first k pixels (0xFF >> k).
constexpr uint8_t kKeepMask[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
constexpr uint8_t kClearMask[9] = {0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01, 0x00};

// Bytes per row of the common layout; the caller has checked cx and bpp.
inline size_t Stride(int64_t cx, int64_t bpp) { return static_cast<size_t>((cx * bpp + 31) / 32 * 4); }

inline bool DepthServed(int32_t bpp) { return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24; }

// The swap puts the first pixel of a row into bit 63 on a little-endian host, so counting leading
// zeros gives a pixel offset. memcpy allows any alignment.
inline uint64_t LoadBE64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// The first pixel at or after pos (below cx) whose colour differs from white/black; cx if none.
size_t NextChange(const uint8_t *row, size_t pos, size_t cx, bool white) {
    // Turning white into 0 bits makes both searches the same: find the first set bit.
    const unsigned flip = white ? 0xFFu : 0x00u;
    while (pos < cx) {
        if ((pos & 7) == 0) {
            // Whole 64-pixel words while they lie inside the row's pixels.
            while (pos + 64 <= cx) {
                uint64_t w = LoadBE64(row + pos / 8);
                if (white) w = ~w;
                if (w) return pos + static_cast<size_t>(__builtin_clzll(w));
                pos += 64;
            }
            if (pos >= cx) break;
        }
        // Pixels before pos are masked off: pos 10 looks at byte 1 with mask 0x3F. A hit of 0x10
        // has 27 leading zeros in 32 bits, less 24 is pixel 3 of the byte, so 11. The minimum with
        // cx matters because padding bits behind the last pixel may differ too.
        unsigned v = (row[pos / 8] ^ flip) & (0xFFu >> (pos & 7));
        if (v) return std::min(cx, (pos & ~size_t{7}) + static_cast<size_t>(__builtin_clz(v) - 24));
        pos = (pos | 7) + 1;
    }
    return cx;
}

// Clears the pixels [start, start + len) of a bilevel row; bytes outside the run keep their
// black pixels (a partial last byte is ANDed, so earlier rows painted here stay).
inline void ClearRun(uint8_t *row, size_t start, size_t len) {
    size_t p = start / 8;
    unsigned b = static_cast<unsigned>(start % 8);
    // The run ends inside its first byte. For start 3, len 2 the mask is 0xFF3F >> 3, whose low
    // byte 0xE7 clears pixels 3 and 4; the 0xFF00 shifts in ones that keep the pixels to the left.
    if (b + len < 8) {
        row[p] &= static_cast<uint8_t>((0xFF00u + kClearMask[len]) >> b);
        return;
    }
    // Start 5, len 20 keeps five pixels here, leaves rest = 17, zeroes two whole bytes and clears
    // one pixel of the next. When rest is a multiple of 8 the byte behind the run is not touched,
    // which may lie past the row.
    row[p] &= kKeepMask[b];
    size_t rest = len - (8 - b);
    ++p;
    if (rest >= 8) {
        std::memset(row + p, 0x00, rest / 8);
        p += rest / 8;
    }
    if (rest % 8) row[p] &= kClearMask[rest % 8];
}

// Paints one source row into a destination row through the run list (and the x map when the
// widths differ).
void PaintRow(const uint8_t *srcRow, uint32_t srcCx, int32_t *runs, const uint32_t *map, uint8_t *dstRow) {
    // Run lengths alternate white and black, starting with white, and are summed in place into
    // edges: 3, 2, 4 becomes 3, 5, 9, and the pair (3, 5) is the black run. An odd last entry only
    // ends a white run, hence count & ~1u. runs is scratch space and is overwritten for each row.
    uint32_t count = 0;
    ImgRowToRuns(srcRow, srcCx, runs, &count);
    int32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        sum += runs[i];
        runs[i] = sum;
    }
    ImgPaintRuns(runs, count & ~1u, map, dstRow);
}

KsRc ResampleBW(uint8_t *dst, const int32_t dstSize[2], const uint8_t *src, const int32_t srcSize[2]) {
    const uint32_t dcx = static_cast<uint32_t>(dstSize[0]), dcy = static_cast<uint32_t>(dstSize[1]);
    const uint32_t scx = static_cast<uint32_t>(srcSize[0]), scy = static_cast<uint32_t>(srcSize[1]);
    const size_t dStride = Stride(dcx, 1), sStride = Stride(scx, 1);
    ks::MemPtr<uint32_t> map;
    uint64_t bytes = 0;
    // The map has scx + 1 entries because a black run may end at scx itself. From 10 to 5 pixels,
    // edges 3 and 5 map to 1 and 2, so one pixel turns black. With equal widths the map stays null
    // and edges are used as they are.
    if (dcx != scx) {
        if (!ks::MulU64(uint64_t{scx} + 1, 4, bytes) || !ks::FitsU32(bytes)) return KSERR_OUT_OF_MEMORY;
        map = ks::MemAllocZero<uint32_t>(static_cast<uint32_t>(bytes));
        if (!map) return KSERR_OUT_OF_MEMORY;
        for (uint64_t x = 0; x <= scx; ++x) map.get()[x] = static_cast<uint32_t>(x * dcx / scx);
    }
    if (!ks::MulU64(uint64_t{scx} + 2, 4, bytes) || !ks::FitsU32(bytes)) return KSERR_OUT_OF_MEMORY;
    ks::MemPtr<int32_t> runs = ks::MemAllocZero<int32_t>(static_cast<uint32_t>(bytes));
    if (!runs) return KSERR_OUT_OF_MEMORY;

    if (dcy < scy) {
        // Every source row is painted into row floor(k * dcy / scy); a row is whitened when it is
        // first painted.
        uint64_t current = UINT64_MAX;
        // Going from 10 rows to 4, source rows 0 to 2 fall on row 0 and rows 3 and 4 on row 1.
        // Since d rises by at most one per step, each destination row is reached and whitened
        // exactly once, before its first paint.
        for (uint64_t k = 0; k < scy; ++k) {
            const uint64_t d = k * dcy / scy;
            uint8_t *row = dst + d * dStride;
            if (d != current) {
                std::memset(row, 0xFF, dStride);
                current = d;
            }
            PaintRow(src + k * sStride, scx, runs.get(), map.get(), row);
        }
    } else {
        // Destination row m from source row floor(m * scy / dcy); a repeated source row gives the
        // same row again.
        uint64_t previous = UINT64_MAX;
        for (uint64_t m = 0; m < dcy; ++m) {
            const uint64_t s = m * scy / dcy;
            uint8_t *row = dst + m * dStride;
            // previous starts at a value no row has, so the first row is painted and the copy
            // never reaches in front of dst.
            if (s == previous) {
                std::memcpy(row, row - dStride, dStride);
                continue;
            }
            std::memset(row, 0xFF, dStride);
            PaintRow(src + s * sStride, scx, runs.get(), map.get(), row);
            previous = s;
        }
    }
    return KS_OK;
}

// A 24-bpp row through byte offsets: four-byte moves where they stay inside both rows, the
// rest three bytes at a time.
void Row24(uint8_t *dst, uint32_t dstCx, const uint8_t *src, const uint32_t *xt, uint32_t wide) {
    uint32_t x = 0;
    // Must run left to right: each move writes one byte too many, which the next pixel puts right.
    // The last pixel therefore always belongs to the loop below.
    for (; x < wide; ++x) {
        uint32_t v;
        std::memcpy(&v, src + xt[x], 4);
        std::memcpy(dst + 3 * static_cast<size_t>(x), &v, 4);
    }
    for (; x < dstCx; ++x) std::memcpy(dst + 3 * static_cast<size_t>(x), src + xt[x], 3);
}

void Row8(uint8_t *dst, uint32_t dstCx, const uint8_t *src, const uint32_t *xt) {
    uint32_t x = 0;
    for (; x + 4 <= dstCx; x += 4) {
        dst[x] = src[xt[x]];
        dst[x + 1] = src[xt[x + 1]];
        dst[x + 2] = src[xt[x + 2]];
        dst[x + 3] = src[xt[x + 3]];
    }
    for (; x < dstCx; ++x) dst[x] = src[xt[x]];
}

// The left pixel of a byte is its high nibble. An even x assigns the whole byte and an odd x adds
// the low nibble, so the order matters, and an odd width leaves the last low nibble 0.
void Row4(uint8_t *dst, uint32_t dstCx, const uint8_t *src, const uint32_t *xt) {
    for (uint32_t x = 0; x < dstCx; ++x) {
        const uint32_t t = xt[x];
        const uint8_t nib = (t & 1u) ? (src[t / 2] & 0x0F) : (src[t / 2] >> 4);
        if ((x & 1u) == 0)
            dst[x / 2] = static_cast<uint8_t>(nib << 4);
        else
            dst[x / 2] = static_cast<uint8_t>(dst[x / 2] | nib);
    }
}

// The pixel-wise bilevel kernel for one row pair, painting black into the row's content.
void RowBWPixels(uint8_t *dst, uint32_t dstCx, const uint8_t *src, uint32_t srcCx) {
    // Shrinking walks the source, so that no black pixel is lost: from 10 to 5, pixel 7 blackens
    // pixel 3. Enlarging walks the destination, so that no gaps appear: from 4 to 10, pixel 7
    // reads pixel 2.
    if (dstCx < srcCx) {
        for (uint64_t j = 0; j < srcCx; ++j) {
            if (src[j / 8] & (0x80u >> (j % 8))) continue;
            const uint64_t m = j * dstCx / srcCx;
            dst[m / 8] = static_cast<uint8_t>(dst[m / 8] & ~(0x80u >> (m % 8)));
        }
    } else {
        for (uint64_t m = 0; m < dstCx; ++m) {
            const uint64_t j = m * srcCx / dstCx;
            if (src[j / 8] & (0x80u >> (j % 8))) continue;
            dst[m / 8] = static_cast<uint8_t>(dst[m / 8] & ~(0x80u >> (m % 8)));
        }
    }
}

// The gray level table: index (upper nibble group) * 16 + (lower nibble group); high result
// nibble from the left 2 x 2 block, low nibble from the right one.
constexpr std::array<uint8_t, 256> MakeGrayTable() {
    // Counts the white pixels of each 2 x 2 block and turns 0 to 4 into 0, 4, 8, 12 and 15, as 16
    // would not fit a nibble. Index 0xCC has both rows 1100: the left block is all white, the
    // right one all black, giving 0xF0.
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        const unsigned up = i >> 4, lo = i & 15;
        auto level = [](unsigned w) { return w == 4 ? 15u : 4u * w; };
        const unsigned left = ((up >> 3) & 1) + ((up >> 2) & 1) + ((lo >> 3) & 1) + ((lo >> 2) & 1);
        const unsigned right = ((up >> 1) & 1) + (up & 1) + ((lo >> 1) & 1) + (lo & 1);
        t[i] = static_cast<uint8_t>((level(left) << 4) | level(right));
    }
    return t;
}
constexpr std::array<uint8_t, 256> kGray = MakeGrayTable();
static_assert(kGray[0xFF] == 0xFF && kGray[0x00] == 0x00 && kGray[0xCC] == 0xF0);

// The raster of src as it is to be scaled: a valid raster as it stands, else through the query
// road (a pending decoder runs); an object with neither is refused.
KsRc SourceRaster(ImageObject *src, const uint8_t **raster) {
    if (!(src->raster && !src->reallocNeeded)) {
        if (!src->queryProc) {
            KS_FATAL("Image holds no pixels to scale from");
            return KSERR_ILLEGAL_PARAMETER;
        }
        uint8_t *r = nullptr;
        KsRc rc = ImgQueryDataInternal(src, &r);
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    // Checked after a query as well, so that ImgResample never reads past the raster when its
    // buffer is smaller than size and depth ask for.
    uint32_t need = 0;
    if (!src->raster || !ImgComputeRasterSize(src->size[0], src->size[1], src->bitsPerPixel, nullptr, &need) ||
        need > src->rasterSize) {
        KS_FATAL("Image holds no pixels to scale from");
        return KSERR_ILLEGAL_PARAMETER;
    }
    *raster = src->raster;
    return KS_OK;
}

}  // namespace

extern "C" {

// ---- Raster workers ----------------------------------------------------------------------------

void ImgRowToRuns(const uint8_t *row, uint32_t cx, int32_t *runs, uint32_t *count) {
    // A row that begins with black gets a first run of 0: eight pixels 0x1F give 0, 3, 5. All
    // later runs are at least 1 and the sum is cx. runs needs room for cx + 1 entries, reached
    // when the colours alternate from a black start; cx = 0 gives a count of 0.
    uint32_t n = 0;
    size_t pos = 0;
    bool white = true;
    if (cx > 0) {
        while (true) {
            const size_t next = NextChange(row, pos, cx, white);
            runs[n++] = static_cast<int32_t>(next - pos);
            if (next >= cx) break;
            pos = next;
            white = !white;
        }
    }
    *count = n;
}

int32_t ImgPaintRuns(const int32_t *edges, uint32_t n, const uint32_t *map, uint8_t *row) {
    // Each pair is the start and end of a black run. Through a map a run may shrink to nothing, as
    // edges 2 and 3 both become 1 from 10 to 5 pixels; it is then drawn one pixel wide, so thin
    // lines survive. The result is always 0.
    for (uint32_t j = 0; j + 1 < n; j += 2) {
        size_t start, len;
        if (map) {
            start = map[edges[j]];
            const uint32_t end = map[edges[j + 1]];
            len = end > start ? end - start : 1;
        } else {
            start = static_cast<uint32_t>(edges[j]);
            len = static_cast<uint32_t>(edges[j + 1] - edges[j]);
            if (len == 0) continue;
        }
        ClearRun(row, start, len);
    }
    return 0;
}

// For callers that scale row by row. At 1 bpp xTable is not used and the row must be whitened
// first; at 24 bpp it holds byte offsets, at 4 and 8 bpp pixel indices. The strides are not known
// here, so Row24 gets wide = 0 and moves three bytes only.
int32_t ImgResampleRow(uint8_t *dst, uint32_t dstCx, const uint8_t *src, uint32_t srcCx, int32_t bitsPerPixel,
                       const uint32_t *xTable) {
    switch (bitsPerPixel) {
    case 1: RowBWPixels(dst, dstCx, src, srcCx); break;
    case 4: Row4(dst, dstCx, src, xTable); break;
    case 8: Row8(dst, dstCx, src, xTable); break;
    case 24: Row24(dst, dstCx, src, xTable, 0); break;
    default: break;
    }
    return 1;
}

KsRc ImgResample(uint8_t *dst, const int32_t dstSize[2], const uint8_t *src, const int32_t srcSize[2],
                 int32_t bitsPerPixel) {
    if (!dst || !src || !dstSize || !srcSize || dstSize[0] < 1 || dstSize[1] < 1 || srcSize[0] < 1 ||
        srcSize[1] < 1 || bitsPerPixel < 1 || bitsPerPixel > 32)
        return KSERR_ILLEGAL_PARAMETER;
    const int32_t bpp = bitsPerPixel;
    // Equal sizes need no kernel, so this copy comes before the depth check and also serves depths
    // such as 16 and 32.
    if (dstSize[0] == srcSize[0] && dstSize[1] == srcSize[1]) {
        std::memcpy(dst, src, static_cast<size_t>(srcSize[1]) * Stride(srcSize[0], bpp));
        return KS_OK;
    }
    if (!DepthServed(bpp)) {
        KS_FATAL("Scaling not supported for '%d' bpp", bpp);
        return KSERR_NOT_SUPPORTED;
    }
    if (bpp == 1) return ResampleBW(dst, dstSize, src, srcSize);

    const uint32_t dcx = static_cast<uint32_t>(dstSize[0]), dcy = static_cast<uint32_t>(dstSize[1]);
    const uint32_t scx = static_cast<uint32_t>(srcSize[0]), scy = static_cast<uint32_t>(srcSize[1]);
    const size_t dStride = Stride(dcx, bpp), sStride = Stride(scx, bpp);
    uint64_t bytes = 0;
    if (!ks::MulU64(dcx, 4, bytes) || !ks::FitsU32(bytes)) return KSERR_OUT_OF_MEMORY;
    ks::MemPtr<uint32_t> xt = ks::MemAllocZero<uint32_t>(static_cast<uint32_t>(bytes));
    if (!xt) return KSERR_OUT_OF_MEMORY;
    if (!ks::MulU64(dcy, sizeof(const uint8_t *), bytes) || !ks::FitsU32(bytes)) return KSERR_OUT_OF_MEMORY;
    ks::MemPtr<const uint8_t *> rows = ks::MemAllocZero<const uint8_t *>(static_cast<uint32_t>(bytes));
    if (!rows) return KSERR_OUT_OF_MEMORY;

    uint32_t *x = xt.get();
    // At 24 bpp the table holds byte offsets rather than pixel indices, which saves Row24 a
    // multiplication per pixel.
    const uint32_t mul = bpp == 24 ? 3u : 1u;
    for (uint64_t i = 0; i < dcx; ++i) x[i] = static_cast<uint32_t>(i * scx / dcx) * mul;
    for (uint64_t y = 0; y < dcy; ++y) rows.get()[y] = src + (y * scy / dcy) * sStride;
    // At 24 bpp a four-byte move may read one byte behind the pixel it takes: allowed while that
    // byte is still in the source row, and while the written fourth byte is overwritten next.
    uint32_t wide = 0;
    // From 2 to 4 pixels the offsets are 0, 0, 3, 3 and the source stride is 8, so wide becomes 3
    // and only the last pixel takes the three-byte move. Offsets never fall, so the first that
    // fails ends the count.
    if (bpp == 24) {
        while (wide + 1 < dcx && x[wide] + 4 <= sStride) ++wide;
    }
    const uint8_t *prev = nullptr;
    for (uint32_t y = 0; y < dcy; ++y) {
        uint8_t *row = dst + static_cast<size_t>(y) * dStride;
        const uint8_t *s = rows.get()[y];
        if (s == prev) {
            std::memcpy(row, row - dStride, dStride);
            continue;
        }
        prev = s;
        switch (bpp) {
        case 4: Row4(row, dcx, s, x); break;
        case 8: Row8(row, dcx, s, x); break;
        default: Row24(row, dcx, s, x, wide); break;
        }
    }
    return KS_OK;
}

// Maps rows as ResampleBW does but needs no memory. The pixels can differ when shrinking: from 10
// to 5, black source pixels 2 to 4 blacken pixels 1 and 2 here, while the run road gives edges 1
// and 2 and so pixel 1 alone.
KsRc ImgResampleBWPixels(uint8_t *dst, const int32_t dstSize[2], const uint8_t *src, const int32_t srcSize[2]) {
    if (!dst || !src || dstSize[0] < 1 || dstSize[1] < 1 || srcSize[0] < 1 || srcSize[1] < 1)
        return KSERR_ILLEGAL_PARAMETER;
    const uint32_t dcx = static_cast<uint32_t>(dstSize[0]), dcy = static_cast<uint32_t>(dstSize[1]);
    const uint32_t scx = static_cast<uint32_t>(srcSize[0]), scy = static_cast<uint32_t>(srcSize[1]);
    const size_t dStride = Stride(dcx, 1), sStride = Stride(scx, 1);
    if (dcy < scy) {
        uint64_t current = UINT64_MAX;
        for (uint64_t k = 0; k < scy; ++k) {
            const uint64_t d = k * dcy / scy;
            if (d != current) {
                std::memset(dst + d * dStride, 0xFF, dStride);
                current = d;
            }
            RowBWPixels(dst + d * dStride, dcx, src + k * sStride, scx);
        }
    } else {
        for (uint64_t m = 0; m < dcy; ++m) {
            std::memset(dst + m * dStride, 0xFF, dStride);
            RowBWPixels(dst + m * dStride, dcx, src + (m * scy / dcy) * sStride, scx);
        }
    }
    return KS_OK;
}

// ---- Image objects -----------------------------------------------------------------------------

KsRc ImgScaleInternal(ImageObject *dst, ImageObject *src, const int32_t size[2], int32_t useCallback) {
    if (size[0] < 1) {
        KS_FATAL("Target x pixel size must be > 0");
        return KSERR_ILLEGAL_PARAMETER;
    }
    if (size[1] < 1) {
        KS_FATAL("Target y pixel size must be > 0");
        return KSERR_ILLEGAL_PARAMETER;
    }
    // The target is resized and whitened before the source is read, which would destroy the pixels
    // if both were one object.
    if (dst == src) {
        KS_FATAL("Source and target of scaling must be different images");
        return KSERR_ILLEGAL_PARAMETER;
    }
    // A copy, so the wanted size holds even if size points into an object that the calls below
    // change.
    const int32_t target[2] = {size[0], size[1]};
    KsRc rc;
    if ((rc = ImgSetBitsPerPixelInternal(dst, src->bitsPerPixel)) != KS_OK) return KS_REPORT(rc);
    dst->resolution = src->resolution;
    if ((rc = ImgSetSizeInternal(dst, target)) != KS_OK) return KS_REPORT(rc);
    if ((rc = ImgFillWhite(dst)) != KS_OK) return KS_REPORT(rc);
    if (src->palette && src->bitsPerPixel != 24 &&
        (rc = ImgSetPaletteCopyInternal(dst, src->palette, nullptr)) != KS_OK)
        return KS_REPORT(rc);
    dst->rowOrder = src->rowOrder;

    // The callback may deliver the target size straight into dst, and handled then ends the work.
    // Otherwise the callback is released at native size and the raster is scaled here.
    if (useCallback && src->queryProc) {
        int32_t handled = 0;
        rc = ImgCallQueryProc(src, target, src->queryData, dst, 1, &handled);
        if (rc != KS_OK) return KS_REPORT(rc);
        if (handled) return KS_OK;
        ImgReleaseCallbackAtNativeSize(src);
        img::InvalidateView(src);
        // The decoder may have changed the source's depth or size: the target follows it.
        if ((rc = ImgSetBitsPerPixelInternal(dst, src->bitsPerPixel)) != KS_OK) return KS_REPORT(rc);
        if ((rc = ImgFillWhite(dst)) != KS_OK) return KS_REPORT(rc);
    }
    const uint8_t *from = nullptr;
    if ((rc = SourceRaster(src, &from)) != KS_OK) return KS_REPORT(rc);
    uint8_t *to = nullptr;
    if ((rc = ImgQueryDataInternal(dst, &to)) != KS_OK) return KS_REPORT(rc);
    // Read only now, because SourceRaster may have run a decoder that changed the size.
    const int32_t srcSize[2] = {src->size[0], src->size[1]};
    if ((rc = ImgResample(to, target, from, srcSize, src->bitsPerPixel)) != KS_OK) return KS_REPORT(rc);
    img::InvalidateView(dst);
    return KS_OK;
}

KsRc ImgScale(ImageObject *dst, ImageObject *src, const int32_t size[2]) {
    IMG_CHECK_OBJECT(src);
    IMG_CHECK_OBJECT(dst);
    if (!size) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    KsRc rc = ImgScaleInternal(dst, src, size, 1);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

KsRc ImgSetSizeScaled(ImageObject *img, const int32_t size[2]) {
    IMG_CHECK_OBJECT(img);
    if (!size) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    if (size[0] == img->size[0]) return KS_OK;
    if (size[0] < 1) {
        KS_FATAL("Target x pixel size must be > 0");
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    if (size[1] < 1) {
        KS_FATAL("Target y pixel size must be > 0");
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    KsRc rc;
    const int32_t target[2] = {size[0], size[1]};
    // Here the object is both source and target of the callback. Its view is invalidated even when
    // the callback declines, as the callback may have touched the object.
    if (img->queryProc) {
        int32_t handled = 0;
        rc = ImgCallQueryProc(img, target, img->queryData, img, 1, &handled);
        if (rc != KS_OK) return KS_REPORT(rc);
        img::InvalidateView(img);
        if (handled) return KS_OK;
        ImgReleaseCallbackAtNativeSize(img);
    }
    const uint8_t *from = nullptr;
    if ((rc = SourceRaster(img, &from)) != KS_OK) return KS_REPORT(rc);
    uint32_t bytes = 0;
    if (!ImgComputeRasterSize(size[0], size[1], img->bitsPerPixel, nullptr, &bytes)) {
        KS_FATAL("Error allocating new image data for rotation");
        return KS_REPORT(KSERR_OUT_OF_MEMORY);
    }
    auto *fresh = static_cast<uint8_t *>(KsMemQueryTable()->allocZero(bytes));
    if (!fresh) {
        KS_FATAL("Error allocating new image data for rotation");
        return KS_REPORT(KSERR_OUT_OF_MEMORY);
    }
    const int32_t current[2] = {img->size[0], img->size[1]};
    // The old raster stays attached until scaling has succeeded, so on failure only the new buffer
    // is freed and the object keeps its pixels.
    rc = ImgResample(fresh, target, from, current, img->bitsPerPixel);
    if (rc != KS_OK) {
        KsMemQueryTable()->free(fresh);
        return KS_REPORT(rc);
    }
    // Must follow ImgResample, since from points into the raster freed here. The new buffer comes
    // from the KsMem table, so the matching realloc and free procedures are set with it.
    ImgFreeData(img);
    img->raster = fresh;
    img->rasterReallocProc = ImgMemRealloc;
    img->rasterFreeProc = KsMemFree;
    img->rasterSize = bytes;
    img->size[0] = size[0];
    img->size[1] = size[1];
    // The mark stays set: the next query reallocates to the same size, which keeps the pixels.
    img->reallocNeeded = 1;
    img::InvalidateView(img);
    return KS_OK;
}

KsRc ImgScaleToGrayInternal(ImageObject *img) {
    if (img->bitsPerPixel != 1) {
        KS_FATAL("Scale to gray not supported for non-b/w images");
        return KSERR_NOT_SUPPORTED;
    }
    uint8_t *old = nullptr;
    KsRc rc = ImgQueryDataInternal(img, &old);
    if (rc != KS_OK) return KS_REPORT(rc);
    const int32_t oldSize[2] = {img->size[0], img->size[1]};
    const size_t oldStride = Stride(oldSize[0], 1);
    // These procedures and the byte count serve both to put the object back after a failure and to
    // free the old raster at the end.
    const ImgFreeProc oldFree = img->rasterFreeProc;
    const ImgReallocProc oldRealloc = img->rasterReallocProc;
    const uint32_t oldBytes = img->rasterSize;

    // Odd sizes round down, so a 5-pixel side becomes 2 and the last column or row is dropped.
    // Clearing the raster fields detaches the old pixels, which must survive the allocation
    // because they are read below.
    img->size[0] = oldSize[0] / 2;
    img->size[1] = oldSize[1] / 2;
    img->bitsPerPixel = 4;
    img->raster = nullptr;
    img->rasterSize = 0;
    img->rasterReallocProc = nullptr;
    img->rasterFreeProc = nullptr;
    img->reallocNeeded = 1;
    rc = ImgAllocateDataInternal(img);
    if (rc == KS_OK && img->palette) {
        // Sixteen entries go into a 1024-byte palette of the object's own: the one it holds may
        // be a caller's with room for two.
        auto *own = static_cast<uint8_t *>(KsMemQueryTable()->allocZero(1024));
        if (!own) {
            KS_FATAL("Error allocating image palette with '%d' entries", 256);
            rc = KSERR_OUT_OF_MEMORY;
            // The new raster has to go here, because the rollback overwrites the only pointer to
            // it.
            if (img->raster && img->rasterFreeProc) img->rasterFreeProc(img->raster);
        } else {
            // The first two entries, four bytes each, are the ends of a 16-step ramp. With 0 and
            // 255 entry i is 17 * i, so entry 15 meets the second colour exactly. The products are
            // signed, so a falling ramp works too.
            std::memcpy(own, img->palette, 8);
            const uint8_t c0[3] = {own[0], own[1], own[2]};
            const uint8_t c1[3] = {own[4], own[5], own[6]};
            for (int i = 0; i < 16; ++i)
                for (int k = 0; k < 3; ++k)
                    own[4 * i + k] = static_cast<uint8_t>(c0[k] + (i * (c1[k] - c0[k])) / 15);
            if (img->paletteFreeProc) img->paletteFreeProc(img->palette);
            img->palette = own;
            img->paletteFreeProc = KsMemFree;
        }
    }
    // Puts back each field changed above. The palette needs no care, as it is swapped only after
    // every allocation has succeeded.
    if (rc != KS_OK) {
        img->raster = old;
        img->rasterSize = oldBytes;
        img->rasterFreeProc = oldFree;
        img->rasterReallocProc = oldRealloc;
        img->bitsPerPixel = 1;
        img->size[0] = oldSize[0];
        img->size[1] = oldSize[1];
        img->reallocNeeded = 0;
        return KS_REPORT(rc);
    }
    const size_t newStride = Stride(img->size[0], 4);
    // One source byte per row holds 8 pixels, which become 4 gray pixels or 2 bytes. For width 5
    // there are 2 groups and 4 bytes written, which the padded row has room for.
    const size_t groups = (static_cast<size_t>(img->size[0]) + 3) / 4;
    for (int32_t y = 0; y < img->size[1]; ++y) {
        const uint8_t *up = old + static_cast<size_t>(2 * y) * oldStride;
        const uint8_t *lo = up + oldStride;
        uint8_t *out = img->raster + static_cast<size_t>(y) * newStride;
        for (size_t i = 0; i < groups; ++i) {
            const unsigned u = up[i], l = lo[i];
            // Joins four pixels of the upper row with the four below them into one index, first
            // the left half of the byte, then the right. With u = l = 0xC0 the first index is
            // 0xCC, so the first two gray pixels are 15 and 0.
            out[2 * i] = kGray[(u & 0xF0) + (l >> 4)];
            out[2 * i + 1] = kGray[((u << 4) & 0xFF) + (l & 0x0F)];
        }
    }
    // Half the pixels now cover the same physical extent, so the resolution halves with the size.
    img->resolution.x /= 2;
    img->resolution.y /= 2;
    img->colorType = IMG_COLOR_GRAY;
    // Only now are the old pixels no longer needed. Without a free procedure the buffer is left
    // alone.
    if (oldFree) oldFree(old);
    img::InvalidateView(img);
    return KS_OK;
}

KsRc ImgScaleToGray(ImageObject *img) {
    IMG_CHECK_OBJECT(img);
    KsRc rc = ImgScaleToGrayInternal(img);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

}  // extern "C"
