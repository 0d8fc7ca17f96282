// Ordered dithering of 4-, 8- and 24-bit rasters into 1 bit, and the fixed gray threshold.
//
// Dispersed matrices (levels 2..8) are tiles of the Bayer family repeated over 16 x 16; clustered
// matrices (n = 2..8) are 2n x 2n squares of a dot-growth order and its complement.  Both test
// (scale * gray) / 255 >= threshold with a scaled gray that only grows with the gray level, so the
// raster routines turn every threshold into the smallest gray level that passes it and compare
// gray bytes with those, 16 at a time.
#include <emmintrin.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "imgbase_int.hpp"
#include "imgdither_int.hpp"
#include "imgops3.h"
#include "ksmem.h"
#include "kstrace.h"

static const char KS_SRC[] = "imgbase";

namespace {

// ---- Matrices ----------------------------------------------------------------------------------

using Matrix16 = std::array<int32_t, 256>;

// Base tiles of half the tile size, row-major.
constexpr int32_t kBase2[1] = {1};
constexpr int32_t kBase3[4] = {0, 7, 4, 2};
constexpr int32_t kBase4[4] = {1, 15, 9, 5};
constexpr int32_t kBase5[16] = {16, 8, 23, 15, 4, 24, 2, 31, 20, 12, 18, 10, 1, 28, 6, 26};
constexpr int32_t kBase6[16] = {1, 59, 15, 55, 33, 17, 47, 31, 9, 49, 5, 63, 41, 25, 37, 21};
constexpr int32_t kBase7[64] = {
    64, 32, 93, 61, 71, 39, 91, 59,  16, 96, 8,  125, 23, 103, 15, 123,
    80, 48, 72, 40, 87, 55, 79, 47,  4,  112, 24, 104, 2,  119, 31, 111,
    68, 36, 88, 56, 66, 34, 95, 63,  20, 100, 12, 120, 18, 98,  10, 127,
    84, 52, 76, 44, 82, 50, 74, 42,  1,  116, 28, 108, 6,  114, 26, 106};

// The tile of size 2h from a base of size h: even levels [[b, b^3], [b^2, b^1]], odd levels
// [[b, b^1], [b^1, b]]; repeated over 16 x 16.
constexpr Matrix16 FromBase(const int32_t *base, int32_t h, bool even) {
    Matrix16 m{};
    const int32_t s = 2 * h;
    for (int32_t r = 0; r < 16; ++r)
        for (int32_t c = 0; c < 16; ++c) {
            const int32_t tr = r % s, tc = c % s;
            const int32_t b = base[(tr % h) * h + (tc % h)];
            const bool bottom = tr >= h, right = tc >= h;
            int32_t v;
            if (even)
                v = !bottom ? (right ? b ^ 3 : b) : (right ? b ^ 1 : b ^ 2);
            else
                v = bottom == right ? b : b ^ 1;
            m[r * 16 + c] = v;
        }
    return m;
}

// The 16 x 16 Bayer index matrix: B1 = [0], B2k = [[4Bk, 4Bk + 2], [4Bk + 3, 4Bk + 1]].
constexpr Matrix16 Bayer16() {
    Matrix16 m{};
    m[0] = 0;
    for (int32_t k = 1; k < 16; k *= 2) {
        Matrix16 next{};
        for (int32_t r = 0; r < 2 * k; ++r)
            for (int32_t c = 0; c < 2 * k; ++c) {
                const int32_t v = 4 * m[(r % k) * 16 + (c % k)];
                const int32_t add = r < k ? (c < k ? 0 : 2) : (c < k ? 3 : 1);
                next[r * 16 + c] = v + add;
            }
        m = next;
    }
    return m;
}

constexpr std::array<Matrix16, 7> kDispersed = {
    FromBase(kBase2, 1, true), FromBase(kBase3, 2, false), FromBase(kBase4, 2, true), FromBase(kBase5, 4, false),
    FromBase(kBase6, 4, true), FromBase(kBase7, 8, false), Bayer16()};

// Dot-growth orders Q of n x n, n = 2..8, row-major.
constexpr int32_t kQ2[] = {2, 3, 1, 0};
constexpr int32_t kQ3[] = {8, 6, 7, 5, 0, 1, 4, 3, 2};
constexpr int32_t kQ4[] = {13, 11, 12, 15, 4, 3, 2, 9, 5, 0, 1, 10, 8, 6, 7, 14};
constexpr int32_t kQ5[] = {21, 18, 17, 20, 24, 19, 12, 6, 7, 16, 13, 5, 0, 1, 11, 14, 4, 3, 2, 10, 22, 15, 8, 9, 23};
constexpr int32_t kQ6[] = {35, 32, 27, 26, 29, 34, 30, 17, 6,  7,  16, 28, 23, 5,  0,  1,  11, 19,
                           24, 4,  3,  2,  10, 18, 25, 13, 8, 9,  12, 20, 33, 22, 14, 15, 21, 31};
constexpr int32_t kQ7[] = {47, 44, 40, 32, 33, 42, 48, 43, 34, 17, 9,  10, 16, 39, 35, 19, 7,
                           3,  2,  11, 25, 36, 20, 4,  0,  1,  8,  23, 37, 24, 12, 5,  6,  15,
                           22, 41, 29, 18, 13, 14, 21, 28, 45, 38, 30, 26, 27, 31, 46};
constexpr int32_t kQ8[] = {63, 58, 50, 40, 41, 51, 59, 60, 57, 33, 27, 18, 19, 28, 34, 52,
                           49, 26, 13, 11, 12, 15, 29, 44, 39, 17, 4,  3,  2,  9,  20, 42,
                           38, 16, 5,  0,  1,  10, 21, 43, 48, 25, 8,  6,  7,  14, 30, 45,
                           56, 32, 24, 23, 22, 31, 35, 53, 62, 55, 47, 37, 36, 46, 54, 61};

// C = [[Q, K - Q], [K - Q, Q]], K = 2n^2 - 1, stored row-major in 2n x 2n.
struct Clustered {
    std::array<int32_t, 256> m{};
};

constexpr Clustered FromOrder(const int32_t *q, int32_t n) {
    Clustered c{};
    const int32_t k = 2 * n * n - 1;
    for (int32_t r = 0; r < 2 * n; ++r)
        for (int32_t x = 0; x < 2 * n; ++x) {
            const int32_t v = q[(r % n) * n + (x % n)];
            c.m[r * 2 * n + x] = (r < n) == (x < n) ? v : k - v;
        }
    return c;
}

constexpr std::array<Clustered, 7> kClustered = {FromOrder(kQ2, 2), FromOrder(kQ3, 3), FromOrder(kQ4, 4),
                                                 FromOrder(kQ5, 5), FromOrder(kQ6, 6), FromOrder(kQ7, 7),
                                                 FromOrder(kQ8, 8)};

constexpr std::array<uint8_t, 256> MakeCurve() {
    std::array<uint8_t, 256> c{};
    for (int g = 0; g < 256; ++g) c[g] = static_cast<uint8_t>(g < 245 ? g + 10 : 255);
    return c;
}
constexpr std::array<uint8_t, 256> kCurve = MakeCurve();

// ---- Row packing ------------------------------------------------------------------------------

// Bit order reversed within a byte: the mask of 8 compares (first pixel in bit 0) becomes the
// 1-bit layout (first pixel in the most significant bit).
constexpr std::array<uint8_t, 256> MakeReverse() {
    std::array<uint8_t, 256> t{};
    for (int v = 0; v < 256; ++v) {
        int r = 0;
        for (int b = 0; b < 8; ++b)
            if (v & (1 << b)) r |= 0x80 >> b;
        t[v] = static_cast<uint8_t>(r);
    }
    return t;
}
constexpr std::array<uint8_t, 256> kReverse = MakeReverse();

uint32_t Stride1(uint32_t width) { return ((width + 31) >> 5) * 4; }

// One 1-bit row: pixel x white when gray[x] >= thresh[x].  The row is cleared first, so the bits
// behind the last pixel are black.
void PackRow(uint8_t *out, const uint8_t *gray, const uint8_t *thresh, uint32_t width) {
    std::memset(out, 0, Stride1(width));
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i *>(gray + x));
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(thresh + x));
        const __m128i ge = _mm_cmpeq_epi8(_mm_max_epu8(g, t), g);
        const int m = _mm_movemask_epi8(ge);
        out[x >> 3] = kReverse[m & 0xFF];
        out[(x >> 3) + 1] = kReverse[(m >> 8) & 0xFF];
    }
    for (; x < width; ++x)
        if (gray[x] >= thresh[x]) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
}

// The smallest gray level whose scaled value reaches each threshold 0..maxThreshold; scaled(255)
// reaches the largest threshold, so every entry is a gray level.
void GrayLimits(const int32_t *scaled, int32_t maxThreshold, uint8_t *limit) {
    int32_t g = 0;
    for (int32_t t = 0; t <= maxThreshold; ++t) {
        while (g < 255 && scaled[g] < t) ++g;
        limit[t] = static_cast<uint8_t>(g);
    }
}

// Dithers a whole raster through per-row-phase threshold rows (period rows of width gray limits).
KsRc DitherRaster(uint8_t *dst, const uint8_t *src, const uint8_t *palette, const int32_t size[2], int32_t srcBpp,
                  const int32_t *matrix, int32_t period, int32_t matrixStride, const int32_t *scaled,
                  int32_t maxThreshold) {
    const uint32_t width = static_cast<uint32_t>(size[0]);
    const int32_t height = size[1];
    if (size[0] <= 0 || height <= 0) return KS_OK;
    uint8_t limit[256];
    GrayLimits(scaled, maxThreshold, limit);

    uint8_t *gray = ImgAllocRasterBuffer(width, 1, 8);
    // One threshold row per row phase, each padded to 16 bytes past the width.
    const uint64_t rowBytes = (static_cast<uint64_t>(width) + 15) & ~uint64_t{15};
    const uint64_t tableBytes = rowBytes * static_cast<uint64_t>(period);
    uint8_t *table = tableBytes <= 0x7FFFFFFF ? static_cast<uint8_t *>(KsMemAlloc(static_cast<uint32_t>(tableBytes)))
                                              : nullptr;
    if (!gray || !table) {
        if (gray) KsMemFree(gray);
        if (table) KsMemFree(table);
        return KSERR_OUT_OF_MEMORY;
    }
    for (int32_t p = 0; p < period; ++p) {
        uint8_t *row = table + rowBytes * static_cast<uint64_t>(p);
        const int32_t *m = matrix + p * matrixStride;
        for (uint32_t x = 0; x < width; ++x) row[x] = limit[m[x % static_cast<uint32_t>(period)]];
    }
    const img::GrayRows rows(palette, srcBpp);
    const uint64_t srcStride = ((static_cast<uint64_t>(width) * static_cast<uint32_t>(srcBpp) + 31) / 32) * 4;
    const uint64_t dstStride = Stride1(width);
    for (int32_t i = 0; i < height; ++i) {
        rows.Row(gray, src + srcStride * static_cast<uint64_t>(i), width);
        PackRow(dst + dstStride * static_cast<uint64_t>(i), gray, table + rowBytes * static_cast<uint64_t>(i % period),
                width);
    }
    KsMemFree(table);
    KsMemFree(gray);
    return KS_OK;
}

bool ValidType(uint8_t type) { return type == IMG_DITHER_DISPERSED || type == IMG_DITHER_CLUSTERED; }

KsRc RefuseType(uint8_t type) {
    KS_FATAL("Invalid dither type set: '%d'", type);
    return KSERR_ILLEGAL_PARAMETER;
}

}  // namespace

namespace img {

GrayRows::GrayRows(const uint8_t *palette, int32_t bitsPerPixel) : bpp_(bitsPerPixel), table_{} {
    const int n = bitsPerPixel == 4 ? 16 : bitsPerPixel == 8 ? 256 : 0;
    for (int i = 0; i < n; ++i) {
        if (palette)
            table_[i] = GrayOf(palette[4 * i], palette[4 * i + 1], palette[4 * i + 2]);
        else
            table_[i] = static_cast<uint8_t>(n == 16 ? 17 * i : i);  // the default gray ramps
    }
}

void GrayRows::Row(uint8_t *gray, const uint8_t *row, uint32_t width) const {
    switch (bpp_) {
    case 1:
        for (uint32_t x = 0; x < width; ++x) gray[x] = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        break;
    case 4:
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t b = row[x >> 1];
            gray[x] = table_[(x & 1) ? (b & 0x0F) : (b >> 4)];
        }
        break;
    case 8:
        for (uint32_t x = 0; x < width; ++x) gray[x] = table_[row[x]];
        break;
    case 24:
        for (uint32_t x = 0; x < width; ++x, row += 3) gray[x] = GrayOf(row[0], row[1], row[2]);
        break;
    default: break;
    }
}

}  // namespace img

extern "C" {

const int32_t *ImgDispersedMatrix(int32_t levels) {
    if (levels < 2 || levels > 8) return nullptr;
    return kDispersed[static_cast<size_t>(levels - 2)].data();
}

const int32_t *ImgClusteredMatrix(int32_t levels) {
    if (levels < 2 || levels > 8) return nullptr;
    return kClustered[static_cast<size_t>(levels - 2)].m.data();
}

const uint8_t *ImgClusteredCurve(void) { return kCurve.data(); }

uint8_t *ImgAllocRasterBuffer(uint32_t width, int32_t height, uint32_t bitsPerPixel) {
    if (height < 0) return nullptr;
    const uint64_t row = ((static_cast<uint64_t>(width) * bitsPerPixel + 31) >> 5) << 2;
    const uint64_t total = row * static_cast<uint64_t>(height);  // both factors below 2^32 + 2^31
    if (row != 0 && total / row != static_cast<uint64_t>(height)) return nullptr;
    if (total > 0x7FFFFFFF) return nullptr;
    return static_cast<uint8_t *>(KsMemQueryTable()->allocZero(static_cast<uint32_t>(total)));
}

KsRc ImgDitherRowDispersed(uint8_t *out, const uint8_t *gray, int32_t row, uint32_t width, int32_t levels) {
    const int32_t *m = ImgDispersedMatrix(levels);
    std::memset(out, 0, Stride1(width));
    if (!m) return KS_OK;
    const int32_t scale = (1 << levels) - 1;
    const int32_t *mr = m + (static_cast<uint32_t>(row) % 16) * 16;
    for (uint32_t x = 0; x < width; ++x)
        if ((scale * gray[x]) / 255 >= mr[x % 16]) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    return KS_OK;
}

KsRc ImgDitherRowClustered(uint8_t *out, const uint8_t *gray, int32_t row, uint32_t width, int32_t levels,
                           const uint8_t *curve) {
    const int32_t *m = ImgClusteredMatrix(levels);
    std::memset(out, 0, Stride1(width));
    if (!m) return KS_OK;
    if (!curve) curve = kCurve.data();
    const uint32_t p = 2 * static_cast<uint32_t>(levels);
    const int32_t scale = 2 * levels * levels - 1;
    const int32_t *mr = m + (static_cast<uint32_t>(row) % p) * p;
    for (uint32_t x = 0; x < width; ++x) {
        const int32_t c = curve[gray[x]];
        if (c != 0 && (scale * c) / 255 >= mr[x % p]) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
    return KS_OK;
}

KsRc ImgDitherDispersed(uint8_t *dst, const uint8_t *src, const uint8_t *palette, const int32_t size[2],
                        int32_t srcBpp, int32_t levels) {
    if (levels < 2 || levels > 8) return KSERR_ILLEGAL_PARAMETER;
    if (!dst || !src || !size) return KSERR_ILLEGAL_PARAMETER;
    int32_t scaled[256];
    for (int g = 0; g < 256; ++g) scaled[g] = (((1 << levels) - 1) * g) / 255;
    return DitherRaster(dst, src, palette, size, srcBpp, ImgDispersedMatrix(levels), 16, 16, scaled,
                        (1 << levels) - 1);
}

KsRc ImgDitherClustered(uint8_t *dst, const uint8_t *src, const uint8_t *palette, const int32_t size[2],
                        int32_t srcBpp, int32_t levels) {
    if (levels < 2 || levels > 8) return KSERR_ILLEGAL_PARAMETER;
    if (!dst || !src || !size) return KSERR_ILLEGAL_PARAMETER;
    const int32_t k = 2 * levels * levels - 1;
    // The curve is never 0 (its least value is 10), so the test c != 0 always holds.
    int32_t scaled[256];
    for (int g = 0; g < 256; ++g) scaled[g] = (k * kCurve[g]) / 255;
    return DitherRaster(dst, src, palette, size, srcBpp, ImgClusteredMatrix(levels), 2 * levels, 2 * levels, scaled,
                        k);
}

KsRc ImgThresholdToBW(uint8_t *dst, const uint8_t *src, const uint8_t *palette, int32_t srcBpp,
                      const int32_t size[2], uint8_t threshold) {
    if (srcBpp != 4 && srcBpp != 8 && srcBpp != 24) return KSERR_ILLEGAL_PARAMETER;
    if (!dst || !src || !size || size[0] < 0 || size[1] < 0) return KSERR_ILLEGAL_PARAMETER;
    const uint32_t width = static_cast<uint32_t>(size[0]);
    uint8_t *gray = ImgAllocRasterBuffer(width, 1, 8);
    if (!gray) return KSERR_OUT_OF_MEMORY;
    const uint64_t dstStride = Stride1(width);
    const uint64_t srcStride = ((static_cast<uint64_t>(width) * static_cast<uint32_t>(srcBpp) + 31) / 32) * 4;
    std::memset(dst, 0xFF, static_cast<size_t>(dstStride * static_cast<uint64_t>(size[1])));
    const img::GrayRows rows(palette, srcBpp);
    for (int32_t i = 0; i < size[1]; ++i) {
        rows.Row(gray, src + srcStride * static_cast<uint64_t>(i), width);
        uint8_t *out = dst + dstStride * static_cast<uint64_t>(i);
        for (uint32_t x = 0; x < width; ++x)
            if (gray[x] < threshold) out[x >> 3] &= static_cast<uint8_t>(~(0x80u >> (x & 7)));
    }
    KsMemFree(gray);
    return KS_OK;
}

KsRc ImgDitherInPlace(ImageObject *img, int32_t levels, uint8_t type) {
    if (!ValidType(type)) return RefuseType(type);
    uint8_t *old = nullptr;
    KsRc rc = ImgQueryDataInternal(img, &old);
    if (rc != KS_OK) return rc;
    // The depth is read after the raster was obtained: a decoder may set it while it runs.
    const int32_t bpp = img->bitsPerPixel;
    uint8_t *palette = nullptr;
    if (bpp != 24) {
        rc = ImgQueryPaletteInternal(img, &palette);
        if (rc != KS_OK) return rc;
    }

    // Everything the take-over changes, so that a failure can put the object back as it was.
    const ImgFreeProc oldFree = img->rasterFreeProc;
    const ImgReallocProc oldRealloc = img->rasterReallocProc;
    const uint32_t oldSize = img->rasterSize;
    const int32_t oldReallocNeeded = img->reallocNeeded;
    const uint8_t oldColorType = img->colorType;
    auto restore = [&]() {
        ImgFreeData(img);
        img->raster = old;
        img->rasterFreeProc = oldFree;
        img->rasterReallocProc = oldRealloc;
        img->rasterSize = oldSize;
        img->reallocNeeded = oldReallocNeeded;
        img->bitsPerPixel = bpp;
        img->colorType = oldColorType;
    };

    img->raster = nullptr;
    img->rasterReallocProc = nullptr;
    img->rasterFreeProc = nullptr;
    img->reallocNeeded = 1;
    ImgSetBitsPerPixelInternal(img, 1);
    rc = ImgAllocateDataInternal(img);
    if (rc != KS_OK) {
        restore();
        return KS_REPORT(rc);
    }
    const int32_t size[2] = {img->size[0], img->size[1]};
    if (type == IMG_DITHER_DISPERSED)
        rc = ImgDitherDispersed(img->raster, old, palette, size, bpp, levels);
    else
        rc = ImgDitherClustered(img->raster, old, palette, size, bpp, levels);
    if (rc != KS_OK) {
        char text[80];
        std::snprintf(text, sizeof text,
                      type == IMG_DITHER_DISPERSED ? "Error dithering image (dispersed) (Rc = '%ld')"
                                                   : "Error dithering image (clustered) (Rc = '%ld')",
                      static_cast<long>(rc));
        KS_FATAL("%s : rc=(0x%x,%d,%s)", text, rc, rc, KsRcString(rc));
        restore();
        return rc;
    }
    ImgSetPaletteInternal(img, nullptr);
    if (oldFree) oldFree(old);
    img::InvalidateView(img);
    return KS_OK;
}

KsRc ImgDither(ImageObject *img, int32_t levels, uint8_t type) {
    IMG_CHECK_OBJECT(img);
    if (!ValidType(type)) return KS_REPORT(RefuseType(type));
    // A pending decoder may set the depth: it runs before the depth is tested.
    if (img->queryProc) {
        KsRc rc = ImgQueryDataInternal(img, nullptr);
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    if (img->bitsPerPixel == 1) {
        KS_FATAL("Dithering for b/w images not supported");
        return KSERR_NOT_SUPPORTED;
    }
    KsRc rc = ImgDitherInPlace(img, levels, type);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

}  // extern "C"
