// Further rotation routines on bare rasters: bilevel free angles for pixels that are not square,
// free angles at 8 bpp (nearest neighbour) and 24 bpp (bilinear), and rotated views into a larger
// source at 24, 8 and 1 bpp.
#include "imgops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ksbutil.h"
#include "ksmem.h"
#include "ksmem.hpp"
#include "kssize.hpp"
#include "kstrace.h"

// Turns rasters by inverse mapping: every destination pixel is traced back to a source position,
// the sum of a column term and a row term from sine and cosine tables. The free-angle routines get
// these tables through Frame, clip the rotated box to the destination and give pixels off the
// source a fill value. The view routines share RotateView, which adds the whole-pixel terms of
// ViewTables to the view's origin. No state is kept between calls, and the buffers must match the
// sizes passed in, with rows padded to 4 bytes.
static const char KS_SRC[] = "imgbase";

namespace {

// Bytes per row, rounded up to a multiple of 4: 5 pixels at 24 bpp are 120 bits, (120 + 31) / 32 =
// 4 words, so 16 bytes.
inline size_t Stride(int64_t cx, int64_t bpp) { return static_cast<size_t>((cx * bpp + 31) / 32 * 4); }

// A plain cast of NaN or of a value beyond the int64_t range is undefined, so NaN becomes 0 and
// large values are pinned to the limits.
inline int64_t Trunc64(long double v) {
    if (!(v == v)) return 0;
    if (v >= 9.2e18L) return INT64_MAX;
    if (v <= -9.2e18L) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// One comparison covers both ends: a negative v turns into a huge unsigned number and fails. n
// must not be negative.
inline bool Inside(int64_t v, int64_t n) { return static_cast<uint64_t>(v) < static_cast<uint64_t>(n); }

// The common frame of the free-angle routines: box, size and the four 16.16 tables.
struct Frame {
    int32_t W = 0, H = 0;
    int64_t *cosX = nullptr, *sinX = nullptr, *cosY = nullptr, *sinY = nullptr;
    ~Frame() { ImgFreeRotationTables(cosX, sinX, cosY, sinY); }
    // Prepares the mapping for a cx by cy source: source x is cosX[column] + sinY[row], source y
    // is cosY[row] - sinX[column], both 16.16. Meant for one call per Frame, as the destructor
    // frees only the pointers held last.
    KsRc Build(int32_t cx, int32_t cy, double degrees) {
        const double pi = 4.0 * std::atan(1.0);
        const double rad = degrees * pi / 180.0;
        const double c = std::cos(rad), s = std::sin(rad);
        int32_t minX, minY, maxX, maxY;
        ImgRotatedBox(cx, cy, c, s, &minX, &minY, &maxX, &maxY);
        const int64_t w = int64_t{maxX} - minX, h = int64_t{maxY} - minY;
        if (w > INT32_MAX || h > INT32_MAX) return KSERR_ILLEGAL_PARAMETER;
        W = static_cast<int32_t>(w);
        H = static_cast<int32_t>(h);
        if (ImgRotationTables(&cosX, &sinX, &cosY, &sinY, W, H, minX, minY, c, s) != KS_OK) return KSERR_OUT_OF_MEMORY;
        return KS_OK;
    }
};

inline bool SizesOk(const int32_t a[2], const int32_t b[2]) { return a[0] >= 1 && a[1] >= 1 && b[0] >= 1 && b[1] >= 1; }

// The four per-call tables of the view routines (floor of the 16.16 products).
struct ViewTables {
    ks::MemPtr<int64_t> A, B, C, D;
    // A and B hold the column terms (sine and cosine), C and D the row terms; b is 90 degrees
    // minus the angle, so cos b is sin a and sin b is cos a. At 0 degrees B[i] = i, D[j] = j and A
    // and C are 0, which makes a plain copy. Returns false for sizes whose tables need more than
    // 32-bit byte counts, or without memory.
    bool Build(int32_t cx, int32_t cy, double degrees) {
        const double pi = 4.0 * std::atan(1.0);
        const double a = degrees * pi / 180.0;
        const double b = (90.0 - degrees) * pi / 180.0;
        const double cosA = std::cos(a), sinA = std::sin(a), cosB = std::cos(b), sinB = std::sin(b);
        const uint64_t xb = uint64_t{static_cast<uint32_t>(cx)} * 8, yb = uint64_t{static_cast<uint32_t>(cy)} * 8;
        if (!ks::FitsU32(xb) || !ks::FitsU32(yb)) return false;
        A = ks::MemAllocZero<int64_t>(static_cast<uint32_t>(xb));
        B = ks::MemAllocZero<int64_t>(static_cast<uint32_t>(xb));
        C = ks::MemAllocZero<int64_t>(static_cast<uint32_t>(yb));
        D = ks::MemAllocZero<int64_t>(static_cast<uint32_t>(yb));
        if (!A || !B || !C || !D) return false;
        for (int64_t i = 0; i < cx; ++i) {
            const double v = static_cast<double>(i) + 0.5;
            // The half samples at the pixel centre. The shift rounds down for negatives too: with
            // sine -1, i = 0 gives -32768, and >> 16 makes that -1, not 0.
            A.get()[i] = Trunc64(65536.0 * sinA * v) >> 16;
            B.get()[i] = Trunc64(65536.0 * cosA * v) >> 16;
        }
        for (int64_t j = 0; j < cy; ++j) {
            const double v = static_cast<double>(j) + 0.5;
            C.get()[j] = Trunc64(65536.0 * cosB * v) >> 16;
            D.get()[j] = Trunc64(65536.0 * sinB * v) >> 16;
        }
        return true;
    }
};

template <int Bpp>
KsRc RotateView(uint8_t *dst, const uint8_t *src, const RECT *view, int32_t srcCx, int32_t srcCy, double degrees) {
    if (!dst || !src || !view || view->cx < 1 || view->cy < 1 || srcCx < 1 || srcCy < 1) return KSERR_ILLEGAL_PARAMETER;
    const size_t dS = Stride(view->cx, Bpp), sS = Stride(srcCx, Bpp);
    // Bilevel pixels without a source come out white. This runs before the tables are built, so a
    // failed Build leaves a white raster behind.
    if (Bpp == 1) std::memset(dst, 0xFF, dS * static_cast<size_t>(view->cy));
    ViewTables t;
    if (!t.Build(view->cx, view->cy, degrees)) return KSERR_ERROR;
    for (int64_t j = 0; j < view->cy; ++j) {
        uint8_t *d = dst + static_cast<size_t>(j) * dS;
        // The view's x and y is the source point the window turns about. At 90 degrees C[j] = j,
        // A[i] = i and B and D are 0, so destination (i, j) reads source (x - j, y + i).
        const int64_t bx = int64_t{view->x} - t.C.get()[j];
        const int64_t by = int64_t{view->y} + t.D.get()[j];
        for (int64_t i = 0; i < view->cx; ++i) {
            const int64_t sx = bx + t.B.get()[i], sy = by + t.A.get()[i];
            if (!Inside(sx, srcCx) || !Inside(sy, srcCy)) continue;
            const uint8_t *s = src + static_cast<size_t>(sy) * sS;
            if (Bpp == 24) {
                std::memcpy(d + 3 * i, s + 3 * sx, 3);
            } else if (Bpp == 8) {
                d[i] = s[sx];
            } else {
                const uint8_t m = static_cast<uint8_t>(0x80u >> (i & 7));
                if (s[sx / 8] & (0x80u >> (sx & 7)))
                    d[i / 8] |= m;
                else
                    d[i / 8] = static_cast<uint8_t>(d[i / 8] & ~m);
            }
        }
    }
    return KS_OK;
}

}  // namespace

extern "C" {

KsRc ImgRotate8Angle(uint8_t *dst, const uint8_t *src, const int32_t dstSize[2], const int32_t srcSize[2],
                     double degrees) {
    if (!dst || !src || !SizesOk(dstSize, srcSize)) return KSERR_ILLEGAL_PARAMETER;
    Frame f;
    KsRc rc = f.Build(srcSize[0], srcSize[1], degrees);
    if (rc != KS_OK) return rc;
    const int64_t scx = srcSize[0], scy = srcSize[1];
    const size_t sS = Stride(scx, 8), dS = Stride(dstSize[0], 8);
    // Only the part common to the rotated box and the destination is written; pixels beyond it
    // keep their old content.
    const int64_t cols = std::min<int64_t>(f.W, dstSize[0]), rows = std::min<int64_t>(f.H, dstSize[1]);
    for (int64_t r = 0; r < rows; ++r) {
        uint8_t *d = dst + static_cast<size_t>(r) * dS;
        for (int64_t c = 0; c < cols; ++c) {
            const int64_t sx = (f.cosX[c] + f.sinY[r]) >> 16, sy = (f.cosY[r] - f.sinX[c]) >> 16;
            d[c] = Inside(sx, scx) && Inside(sy, scy) ? src[static_cast<size_t>(sy) * sS + static_cast<size_t>(sx)] : 0xFF;
        }
    }
    return KS_OK;
}

KsRc ImgRotate24AngleBilinear(uint8_t *dst, const uint8_t *src, const int32_t dstSize[2], const int32_t srcSize[2],
                              double degrees) {
    if (!dst || !src || !SizesOk(dstSize, srcSize)) return KSERR_ILLEGAL_PARAMETER;
    Frame f;
    KsRc rc = f.Build(srcSize[0], srcSize[1], degrees);
    if (rc != KS_OK) return rc;
    const int64_t scx = srcSize[0], scy = srcSize[1];
    const size_t sS = Stride(scx, 24), dS = Stride(dstSize[0], 24);
    const int64_t cols = std::min<int64_t>(f.W, dstSize[0]), rows = std::min<int64_t>(f.H, dstSize[1]);
    static const uint8_t white[3] = {255, 255, 255};
    for (int64_t r = 0; r < rows; ++r) {
        uint8_t *d = dst + static_cast<size_t>(r) * dS;
        for (int64_t c = 0; c < cols; ++c, d += 3) {
            // Taking off half a pixel puts whole values on pixel centres. Position 2.5 becomes
            // 2.0, so pixel 2 counts fully; position 3.0 becomes 2.5, which mixes pixels 2 and 3
            // equally.
            const int64_t px = f.cosX[c] + f.sinY[r] - 32768, py = f.cosY[r] - f.sinX[c] - 32768;
            const int64_t ix = px >> 16, iy = py >> 16;
            // -1 is still let through, because the neighbour at ix + 1 or iy + 1 is then 0 and may
            // lie inside the source.
            if (ix >= scx || iy >= scy || ix < -1 || iy < -1) {
                d[0] = d[1] = d[2] = 255;
                continue;
            }
            // 64-bit products: at fractions 0 the first weight is 65536, not a wrapped 0.
            const uint64_t fx = static_cast<uint64_t>(px) & 0xFFFF, fy = static_cast<uint64_t>(py) & 0xFFFF;
            const uint64_t w[4] = {((65536 - fx) * (65536 - fy)) >> 16, (fx * (65536 - fy)) >> 16, (fx * fy) >> 16,
                                   ((65536 - fx) * fy) >> 16};
            // The neighbours stand in the order of the weights in w. Those off the source count as
            // white, so the image edge fades into the background.
            const int64_t nx[4] = {ix, ix + 1, ix + 1, ix};
            const int64_t ny[4] = {iy, iy, iy + 1, iy + 1};
            uint64_t sum[3] = {0, 0, 0};
            for (int k = 0; k < 4; ++k) {
                const uint8_t *p = Inside(nx[k], scx) && Inside(ny[k], scy)
                                       ? src + static_cast<size_t>(ny[k]) * sS + 3 * static_cast<size_t>(nx[k])
                                       : white;
                sum[0] += w[k] * p[0];
                sum[1] += w[k] * p[1];
                sum[2] += w[k] * p[2];
            }
            for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>(std::min<uint64_t>(sum[k] >> 16, 255));
        }
    }
    return KS_OK;
}

KsRc ImgRotateBWAngleAspect(uint8_t *dst, const uint8_t *src, const int32_t dstSize[2], const int32_t srcSize[2],
                            double degrees, int32_t num, int32_t den, int32_t fillWhite) {
    if (!dst || !src || !SizesOk(dstSize, srcSize)) return KSERR_ILLEGAL_PARAMETER;
    if (num < 1 || den < 1) {
        KS_FATAL("Illegal pixel aspect ratio '%d/%d'", num, den);
        return KSERR_ILLEGAL_PARAMETER;
    }
    const double q = static_cast<double>(num) / static_cast<double>(den);
    // hs is the source height in square pixels. With 100 rows and num/den = 2/1 it is 200, and
    // rowTable leads virtual row 151 back to source row 75. The rotation then works on this
    // virtual height without a stretched copy of the raster.
    const int64_t hs = Trunc64(srcSize[1] * q);
    if (hs < 1 || hs > INT32_MAX) return KSERR_ILLEGAL_PARAMETER;
    const uint64_t rtBytes = static_cast<uint64_t>(hs) * 4;
    if (!ks::FitsU32(rtBytes)) return KSERR_OUT_OF_MEMORY;
    ks::MemPtr<uint32_t> rowTable = ks::MemAllocZero<uint32_t>(static_cast<uint32_t>(rtBytes));
    if (!rowTable) return KSERR_OUT_OF_MEMORY;
    for (int64_t i = 0; i < hs; ++i)
        rowTable.get()[i] = static_cast<uint32_t>(std::min<int64_t>(Trunc64(i / q), srcSize[1] - 1));

    Frame f;
    KsRc rc = f.Build(srcSize[0], static_cast<int32_t>(hs), degrees);
    if (rc != KS_OK) return rc;
    // Goes back from square rows to the destination's aspect: with q = 2, 200 rotated rows give
    // 100 picks and row 10 shows rotated row 20; with q = 0.5 each rotated row is picked twice.
    const int64_t picks = Trunc64(f.H / q);
    const uint64_t pkBytes = static_cast<uint64_t>(std::max<int64_t>(picks, 1)) * 4;
    if (!ks::FitsU32(pkBytes)) return KSERR_OUT_OF_MEMORY;
    ks::MemPtr<uint32_t> pick = ks::MemAllocZero<uint32_t>(static_cast<uint32_t>(pkBytes));
    if (!pick) return KSERR_OUT_OF_MEMORY;
    for (int64_t k = 0; k < picks; ++k) pick.get()[k] = static_cast<uint32_t>(Trunc64(k * q));

    const int64_t scx = srcSize[0];
    const size_t sS = Stride(scx, 1), dS = Stride(dstSize[0], 1);
    const int64_t cols = std::min<int64_t>(f.W, dstSize[0]);
    const unsigned outside = fillWhite ? 1u : 0u;
    // Destination row k shows rotated row pick[k]; rotated rows go to H - 2 as in ImgRotateBWAngle.
    for (int64_t k = 0; k < picks && k < dstSize[1]; ++k) {
        const int64_t r = pick.get()[k];
        // pick never decreases, so the first row past the limit ends the loop; the destination
        // rows left over are not written.
        if (r > int64_t{f.H} - 2) break;
        uint8_t *d = dst + static_cast<size_t>(k) * dS;
        for (int64_t c = 0; c < cols; ++c) {
            const int64_t sx = (f.cosX[c] + f.sinY[r]) >> 16, sy = (f.cosY[r] - f.sinX[c]) >> 16;
            unsigned bit = outside;
            if (Inside(sx, scx) && Inside(sy, hs)) {
                const uint8_t *s = src + static_cast<size_t>(rowTable.get()[sy]) * sS;
                bit = (s[sx / 8] >> (7 - (sx & 7))) & 1u;
            }
            const uint8_t m = static_cast<uint8_t>(0x80u >> (c & 7));
            if (bit)
                d[c / 8] |= m;
            else
                d[c / 8] = static_cast<uint8_t>(d[c / 8] & ~m);
        }
    }
    return KS_OK;
}

// Pixels whose source position is off the raster are skipped at 24 and 8 bpp, so the caller fills
// dst with its background first.
KsRc ImgRotateView24(uint8_t *dst, const uint8_t *src, const RECT *view, int32_t srcCx, int32_t srcCy, double degrees) {
    return RotateView<24>(dst, src, view, srcCx, srcCy, degrees);
}

KsRc ImgRotateView8(uint8_t *dst, const uint8_t *src, const RECT *view, int32_t srcCx, int32_t srcCy, double degrees) {
    return RotateView<8>(dst, src, view, srcCx, srcCy, degrees);
}

KsRc ImgRotateViewBW(uint8_t *dst, const uint8_t *src, const RECT *view, int32_t srcCx, int32_t srcCy, double degrees) {
    return RotateView<1>(dst, src, view, srcCx, srcCy, degrees);
}

}  // extern "C"
