// Rotation of image objects: quarter and half turns as exact pixel permutations at every depth,
// free angles for bilevel images through 16.16 coordinate tables.
#include "imgops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>

#include "imgbase_int.hpp"
#include "imgflip.h"
#include "img.h"
#include "ksbutil.h"
#include "ksmem.h"
#include "ksmem.hpp"
#include "kssize.hpp"
#include "kstrace.h"

static const char KS_SRC[] = "imgbase";

namespace {

inline size_t Stride(int64_t cx, int64_t bpp) { return static_cast<size_t>((cx * bpp + 31) / 32 * 4); }

// A double truncated toward zero into 64 bits, saturated (NaN gives 0).
inline int64_t Trunc64(long double v) {
    if (!(v == v)) return 0;
    if (v >= 9.2e18L) return INT64_MAX;
    if (v <= -9.2e18L) return INT64_MIN;
    return static_cast<int64_t>(v);
}

inline int32_t Sat32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Transposes an 8 x 8 bit matrix held as eight bytes, row 0 in the top byte and column 0 in the
// most significant bit of each byte.
inline uint64_t Transpose8(uint64_t x) {
    uint64_t t;
    t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x = x ^ t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x = x ^ t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x = x ^ t ^ (t << 28);
    return x;
}

inline bool Black(const uint8_t *row, size_t x) { return (row[x / 8] & (0x80u >> (x % 8))) == 0; }
inline void ClearBit(uint8_t *row, size_t x) { row[x / 8] = static_cast<uint8_t>(row[x / 8] & ~(0x80u >> (x % 8))); }

// Bilevel quarter turns: the destination is whitened, then 8 x 8 blocks are transposed (blocks of
// eight white bytes skipped); the pixels of partial blocks go one at a time.
// ccw = true: dst(j, i) = src(cy-1-i, j); false: dst(j, i) = src(i, cx-1-j).
void Quarter1(uint8_t *dst, const uint8_t *src, size_t cx, size_t cy, bool ccw) {
    const size_t sS = Stride(static_cast<int64_t>(cx), 1), dS = Stride(static_cast<int64_t>(cy), 1);
    std::memset(dst, 0xFF, cx * dS);
    const size_t fullK = cy / 8, fullJb = cx / 8;
    for (size_t k = 0; k < fullK; ++k) {
        const uint8_t *rows[8];
        for (size_t b = 0; b < 8; ++b) rows[b] = src + (ccw ? cy - 1 - 8 * k - b : 8 * k + b) * sS;
        for (size_t jb = 0; jb < fullJb; ++jb) {
            uint64_t x = 0;
            for (size_t b = 0; b < 8; ++b) x = (x << 8) | rows[b][jb];
            if (x == ~uint64_t{0}) continue;
            x = Transpose8(x);
            for (size_t t = 0; t < 8; ++t) {
                const size_t j = ccw ? 8 * jb + t : cx - 1 - 8 * jb - t;
                dst[j * dS + k] = static_cast<uint8_t>(x >> (56 - 8 * t));
            }
        }
        // Columns of a partial last source byte.
        for (size_t col = fullJb * 8; col < cx; ++col) {
            const size_t j = ccw ? col : cx - 1 - col;
            for (size_t b = 0; b < 8; ++b)
                if (Black(rows[b], col)) ClearBit(dst + j * dS, 8 * k + b);
        }
    }
    // Destination columns of a partial last destination byte.
    for (size_t i = fullK * 8; i < cy; ++i) {
        const uint8_t *row = src + (ccw ? cy - 1 - i : i) * sS;
        for (size_t col = 0; col < cx; ++col) {
            if (!Black(row, col)) continue;
            ClearBit(dst + (ccw ? col : cx - 1 - col) * dS, i);
        }
    }
}

// Transposes an 8 x 8 block of bytes: rows[b] points at 8 pixels of source row b; out[k] receives
// byte k of every row, in row order.
inline void Transpose8x8(const uint8_t *const rows[8], uint8_t *const out[8]) {
    const __m128i t0 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[0])),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[1])));
    const __m128i t1 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[2])),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[3])));
    const __m128i t2 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[4])),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[5])));
    const __m128i t3 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[6])),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows[7])));
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
    const __m128i v[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2), _mm_unpacklo_epi32(u1, u3),
                          _mm_unpackhi_epi32(u1, u3)};
    for (int k = 0; k < 4; ++k) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out[2 * k]), v[k]);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out[2 * k + 1]), _mm_srli_si128(v[k], 8));
    }
}

// 8-bpp quarter turns: 8 x 8 blocks transposed in registers; the rows and columns of partial
// blocks go one pixel at a time.
// ccw = true: dst(j, i) = src(cy-1-i, j); false: dst(j, i) = src(i, cx-1-j).
void Quarter8(uint8_t *dst, const uint8_t *src, size_t cx, size_t cy, bool ccw) {
    const size_t sS = Stride(static_cast<int64_t>(cx), 8), dS = Stride(static_cast<int64_t>(cy), 8);
    auto srcRow = [&](size_t i) { return src + (ccw ? cy - 1 - i : i) * sS; };
    auto dstRow = [&](size_t col) { return dst + (ccw ? col : cx - 1 - col) * dS; };
    const size_t fullI = cy / 8 * 8, fullC = cx / 8 * 8;
    // Eight source rows at a time across the whole width: they are read as sequential streams,
    // and each destination row receives 8 bytes, its line staying in cache for the next band.
    for (size_t i = 0; i < fullI; i += 8) {
        const uint8_t *rows[8];
        for (size_t b = 0; b < 8; ++b) rows[b] = srcRow(i + b);
        for (size_t c = 0; c < fullC; c += 8) {
            const uint8_t *in[8];
            uint8_t *out[8];
            for (size_t b = 0; b < 8; ++b) in[b] = rows[b] + c;
            for (size_t k = 0; k < 8; ++k) out[k] = dstRow(c + k) + i;
            Transpose8x8(in, out);
        }
    }
    for (size_t i = 0; i < cy; ++i) {
        const uint8_t *row = srcRow(i);
        for (size_t c = (i < fullI ? fullC : 0); c < cx; ++c) dstRow(c)[i] = row[c];
    }
}

// 24-bpp quarter turns in square tiles.  Pixels move as four-byte words where the fourth byte is
// rewritten by the next pixel of the destination row and the read stays inside its source row.
void Quarter24(uint8_t *dst, const uint8_t *src, size_t cx, size_t cy, bool ccw) {
    const size_t sS = Stride(static_cast<int64_t>(cx), 24), dS = Stride(static_cast<int64_t>(cy), 24);
    constexpr size_t T = 32;
    for (size_t j0 = 0; j0 < cx; j0 += T) {
        const size_t j1 = std::min(cx, j0 + T);
        for (size_t i0 = 0; i0 < cy; i0 += T) {
            const size_t i1 = std::min(cy, i0 + T);
            const size_t wideEnd = std::min(i1, cy - 1);
            for (size_t j = j0; j < j1; ++j) {
                uint8_t *d = dst + j * dS;
                const size_t col = ccw ? j : cx - 1 - j;
                const bool wideRead = col + 1 < cx || 3 * cx + 1 <= sS;
                const uint8_t *s = src + (ccw ? cy - 1 - i0 : i0) * sS + 3 * col;
                const ptrdiff_t step = ccw ? -static_cast<ptrdiff_t>(sS) : static_cast<ptrdiff_t>(sS);
                size_t i = i0;
                if (wideRead)
                    for (; i < wideEnd; ++i, s += step) {
                        uint32_t v;
                        std::memcpy(&v, s, 4);
                        std::memcpy(d + 3 * i, &v, 4);
                    }
                for (; i < i1; ++i, s += step) std::memcpy(d + 3 * i, s, 3);
            }
        }
    }
}

inline uint8_t Nibble(const uint8_t *row, size_t x) { return (x & 1) ? (row[x / 2] & 0x0F) : (row[x / 2] >> 4); }

void Quarter4(uint8_t *dst, const uint8_t *src, size_t cx, size_t cy, bool ccw) {
    const size_t sS = Stride(static_cast<int64_t>(cx), 4), dS = Stride(static_cast<int64_t>(cy), 4);
    for (size_t j = 0; j < cx; ++j) {
        uint8_t *d = dst + j * dS;
        const size_t col = ccw ? j : cx - 1 - j;
        for (size_t i = 0; i < cy; ++i) {
            const uint8_t v = Nibble(src + (ccw ? cy - 1 - i : i) * sS, col);
            if ((i & 1) == 0)
                d[i / 2] = static_cast<uint8_t>(v << 4);
            else
                d[i / 2] = static_cast<uint8_t>(d[i / 2] | v);
        }
    }
}

KsRc Quarter(uint8_t *dst, const uint8_t *src, const int32_t size[2], int32_t bpp, bool ccw) {
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) {
        KS_FATAL("Illegal value for bits per pixel encountered: '%d'", bpp);
        return KSERR_ILLEGAL_PARAMETER;
    }
    if (!dst || !src || size[0] < 1 || size[1] < 1) return KSERR_ILLEGAL_PARAMETER;
    const size_t cx = static_cast<size_t>(size[0]), cy = static_cast<size_t>(size[1]);
    switch (bpp) {
    case 1: Quarter1(dst, src, cx, cy, ccw); break;
    case 4: Quarter4(dst, src, cx, cy, ccw); break;
    case 8: Quarter8(dst, src, cx, cy, ccw); break;
    default: Quarter24(dst, src, cx, cy, ccw); break;
    }
    return KS_OK;
}

// Reverses n whole-byte pixels of N bytes from src into dst (different rows).
template <size_t N>
void ReversePixels(uint8_t *dst, const uint8_t *src, size_t n) {
    const uint8_t *s = src + (n - 1) * N;
    for (size_t x = 0; x < n; ++x, s -= N) std::memcpy(dst + x * N, s, N);
}

// Adopts a new raster of the given byte count with the default procedures.
void Adopt(ImageObject *img, uint8_t *fresh, uint32_t bytes) {
    ImgFreeData(img);
    img->raster = fresh;
    img->rasterReallocProc = ImgMemRealloc;
    img->rasterFreeProc = KsMemFree;
    img->rasterSize = bytes;
    img->reallocNeeded = 0;
    img::InvalidateView(img);
}


// Destination bits of one row written most significant first, 64 at a time; the bits of the
// last partial byte behind the painted columns are kept.
struct BitWriter {
    uint8_t *d;
    uint64_t acc = 0;  // n pending bits, right-aligned
    unsigned n = 0;
    explicit BitWriter(uint8_t *row) : d(row) {}
    void Store() {
        const uint64_t v = __builtin_bswap64(acc);
        std::memcpy(d, &v, 8);
        d += 8;
    }
    // Appends k bits (1 <= k <= 64), the low k bits of v.
    void Put(uint64_t v, unsigned k) {
        if (k < 64) v &= (uint64_t{1} << k) - 1;
        const unsigned room = 64 - n;
        if (k < room) {
            acc = (acc << k) | v;
            n += k;
            return;
        }
        const unsigned rest = k - room;
        acc = room == 64 ? v >> rest : (acc << room) | (v >> rest);
        Store();
        acc = rest ? v & ((uint64_t{1} << rest) - 1) : 0;
        n = rest;
    }
    void Fill(unsigned bit, int64_t k) {
        const uint64_t v = bit ? ~uint64_t{0} : 0;
        for (; k >= 64; k -= 64) Put(v, 64);
        if (k > 0) Put(v, static_cast<unsigned>(k));
    }
    void Finish() {
        unsigned k = n;
        uint64_t v = k ? acc << (64 - k) : 0;  // left-aligned
        for (; k >= 8; k -= 8, v <<= 8) *d++ = static_cast<uint8_t>(v >> 56);
        if (k) {
            const uint8_t mask = static_cast<uint8_t>(0xFF00u >> k);
            *d = static_cast<uint8_t>((*d & ~mask) | (static_cast<uint8_t>(v >> 56) & mask));
        }
    }
};

// 64 bits of a bilevel row from bit x on, most significant first; bytes past the row read as 0.
inline uint64_t Bits64(const uint8_t *row, size_t stride, size_t x) {
    const size_t b = x / 8;
    uint64_t w;
    uint8_t next;
    if (b + 9 <= stride) {
        std::memcpy(&w, row + b, 8);
        w = __builtin_bswap64(w);
        next = row[b + 8];
    } else {
        w = 0;
        for (size_t i = 0; i < 8; ++i) w = (w << 8) | (b + i < stride ? row[b + i] : 0);
        next = b + 8 < stride ? row[b + 8] : 0;
    }
    const unsigned sh = static_cast<unsigned>(x & 7);
    return sh ? (w << sh) | (next >> (8 - sh)) : w;
}

// First index in [lo, hi) where a predicate that is false then true turns true (hi if never).
template <typename P>
int64_t FirstTrue(int64_t lo, int64_t hi, P pred) {
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (pred(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// The columns [lo, hi) of [0, cols) where a monotone f lies in [0, n).
template <typename F>
void InRange(int64_t cols, int64_t n, F f, int64_t &lo, int64_t &hi) {
    if (f(0) <= f(cols - 1)) {
        lo = FirstTrue(0, cols, [&](int64_t c) { return f(c) >= 0; });
        hi = FirstTrue(lo, cols, [&](int64_t c) { return f(c) >= n; });
    } else {
        lo = FirstTrue(0, cols, [&](int64_t c) { return f(c) < n; });
        hi = FirstTrue(lo, cols, [&](int64_t c) { return f(c) < 0; });
    }
}

}  // namespace

extern "C" {

void ImgRotatedBox(int32_t cx, int32_t cy, double cosA, double sinA, int32_t *minX, int32_t *minY, int32_t *maxX,
                   int32_t *maxY) {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    const int32_t corners[3][2] = {{cx, 0}, {cx, cy}, {0, cy}};
    for (const auto &c : corners) {
        const long double x = c[0], y = c[1];
        const double xr = static_cast<double>(x * cosA - y * sinA);
        const double yr = static_cast<double>(x * sinA + y * cosA);
        const int64_t xi = Trunc64(xr), yi = Trunc64(yr);
        x0 = std::min(x0, xi);
        x1 = std::max(x1, xi);
        y0 = std::min(y0, yi);
        y1 = std::max(y1, yi);
    }
    *minX = Sat32(x0 - 1);
    *minY = Sat32(y0 - 1);
    *maxX = Sat32(x1 + 1);
    *maxY = Sat32(y1 + 1);
}

KsRc ImgRotatedSize(int32_t out[2], const int32_t size[2], double degrees) {
    const double pi = 4.0 * std::atan(1.0);
    const double rad = degrees * pi / 180.0;
    int32_t x0, y0, x1, y1;
    ImgRotatedBox(size[0], size[1], std::cos(rad), std::sin(rad), &x0, &y0, &x1, &y1);
    out[0] = Sat32(static_cast<int64_t>(x1) - x0);
    out[1] = Sat32(static_cast<int64_t>(y1) - y0);
    return KS_OK;
}

KsRc ImgRotationTables(int64_t **cosX, int64_t **sinX, int64_t **cosY, int64_t **sinY, int32_t w, int32_t h,
                       int32_t x0, int32_t y0, double cosA, double sinA) {
    *cosX = *sinX = *cosY = *sinY = nullptr;
    if (w < 0 || h < 0) return KSERR_ILLEGAL_PARAMETER;
    const uint64_t wb = uint64_t{static_cast<uint32_t>(std::max(w, 1))} * 8;
    const uint64_t hb = uint64_t{static_cast<uint32_t>(std::max(h, 1))} * 8;
    if (!ks::FitsU32(wb) || !ks::FitsU32(hb)) return KSERR_OUT_OF_MEMORY;
    const KsMemTable *mem = KsMemQueryTable();
    int64_t *a = static_cast<int64_t *>(mem->allocZero(static_cast<uint32_t>(wb)));
    int64_t *b = static_cast<int64_t *>(mem->allocZero(static_cast<uint32_t>(wb)));
    int64_t *c = static_cast<int64_t *>(mem->allocZero(static_cast<uint32_t>(hb)));
    int64_t *d = static_cast<int64_t *>(mem->allocZero(static_cast<uint32_t>(hb)));
    if (!a || !b || !c || !d) {
        ImgFreeRotationTables(a, b, c, d);
        return KSERR_OUT_OF_MEMORY;
    }
    for (int64_t i = 0; i < w; ++i) {
        const double v = static_cast<double>(i + x0) + 0.5;
        a[i] = Trunc64(65536.0 * cosA * v);
        b[i] = Trunc64(65536.0 * sinA * v);
    }
    for (int64_t j = 0; j < h; ++j) {
        const double v = static_cast<double>(j + y0) + 0.5;
        c[j] = Trunc64(65536.0 * cosA * v);
        d[j] = Trunc64(65536.0 * sinA * v);
    }
    *cosX = a;
    *sinX = b;
    *cosY = c;
    *sinY = d;
    return KS_OK;
}

void ImgFreeRotationTables(int64_t *cosX, int64_t *sinX, int64_t *cosY, int64_t *sinY) {
    const KsMemTable *mem = KsMemQueryTable();
    if (cosX) mem->free(cosX);
    if (sinX) mem->free(sinX);
    if (cosY) mem->free(cosY);
    if (sinY) mem->free(sinY);
}

KsRc ImgRotateRaster90(uint8_t *dst, const uint8_t *src, const int32_t size[2], int32_t bitsPerPixel) {
    return Quarter(dst, src, size, bitsPerPixel, true);
}

KsRc ImgRotateRaster270(uint8_t *dst, const uint8_t *src, const int32_t size[2], int32_t bitsPerPixel) {
    return Quarter(dst, src, size, bitsPerPixel, false);
}

KsRc ImgRotateRaster180(uint8_t *pixels, const int32_t size[2], int32_t bitsPerPixel) {
    const int32_t bpp = bitsPerPixel;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) {
        KS_FATAL("Illegal value for bits per pixel encountered: '%d'", bpp);
        return KSERR_ILLEGAL_PARAMETER;
    }
    if (!pixels || size[0] < 1 || size[1] < 1) return KS_OK;
    const size_t cx = static_cast<size_t>(size[0]), cy = static_cast<size_t>(size[1]);
    const size_t stride = Stride(size[0], bpp);
    if (!ks::FitsU32(stride)) return KSERR_OUT_OF_MEMORY;
    ks::MemPtr<uint8_t> temp = ks::MemAllocZero(static_cast<uint32_t>(stride));
    if (!temp) return KSERR_OUT_OF_MEMORY;
    // Rows i and cy-1-i change places, each mirrored on the way; the bytes behind the pixels
    // travel with their row.
    const size_t data = bpp == 24 ? 3 * cx : bpp == 8 ? cx : stride;
    auto move = [&](uint8_t *to, const uint8_t *from) {
        switch (bpp) {
        case 8: ReversePixels<1>(to, from, cx); break;
        case 24: ReversePixels<3>(to, from, cx); break;
        default:
            std::memcpy(to, from, stride);
            ImgMirrorRow(to, static_cast<uint32_t>(cx), static_cast<uint32_t>(bpp));
            return;
        }
        std::memcpy(to + data, from + data, stride - data);
    };
    for (size_t i = 0; i < cy / 2; ++i) {
        uint8_t *a = pixels + i * stride;
        uint8_t *b = pixels + (cy - 1 - i) * stride;
        std::memcpy(temp.get(), a, stride);
        move(a, b);
        move(b, temp.get());
    }
    if (cy & 1) {
        uint8_t *m = pixels + (cy / 2) * stride;
        std::memcpy(temp.get(), m, stride);
        move(m, temp.get());
    }
    return KS_OK;
}

KsRc ImgRotateBWAngle(uint8_t *dst, const uint8_t *src, const int32_t dstSize[2], const int32_t srcSize[2],
                      double degrees, int32_t fillWhite) {
    if (!dst || !src || dstSize[0] < 1 || dstSize[1] < 1 || srcSize[0] < 1 || srcSize[1] < 1)
        return KSERR_ILLEGAL_PARAMETER;
    const double pi = 4.0 * std::atan(1.0);
    const double rad = degrees * pi / 180.0;
    const double c = std::cos(rad), s = std::sin(rad);
    int32_t minX, minY, maxX, maxY;
    ImgRotatedBox(srcSize[0], srcSize[1], c, s, &minX, &minY, &maxX, &maxY);
    const int64_t W64 = int64_t{maxX} - minX, H64 = int64_t{maxY} - minY;
    if (W64 > INT32_MAX || H64 > INT32_MAX) return KSERR_ILLEGAL_PARAMETER;
    const int32_t W = static_cast<int32_t>(W64), H = static_cast<int32_t>(H64);
    int64_t *cosX, *sinX, *cosY, *sinY;
    if (ImgRotationTables(&cosX, &sinX, &cosY, &sinY, W, H, minX, minY, c, s) != KS_OK) return KSERR_OUT_OF_MEMORY;

    const int64_t scx = srcSize[0], scy = srcSize[1];
    const size_t sS = Stride(scx, 1), dS = Stride(dstSize[0], 1);
    // The box drawn is W x (H - 1); a destination of another size is painted where they overlap.
    const int64_t cols = std::min<int64_t>(W, dstSize[0]);
    const int64_t rows = std::min<int64_t>(H - 1, dstSize[1]);
    const unsigned outside = fillWhite ? 1u : 0u;
    // At small angles a row is a sequence of pieces, each a span of consecutive pixels of one
    // source row: the source row changes where the y table crosses a multiple of 65536, the
    // column skips back where the x table does.  The pieces need x steps of 0 or 1, checked on
    // the table; the piece ends are estimated from the angle and settled on the tables.
    bool pieces = c > 0 && std::fabs(s) <= 0.25;
    for (int64_t i = 1; pieces && i < cols; ++i) pieces = cosX[i] >= cosX[i - 1] && cosX[i] - cosX[i - 1] <= 65536;
    const double ksInv = s != 0.0 ? 1.0 / (65536.0 * s) : 0.0;
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t a = sinY[r], b = cosY[r];
        auto sxAt = [&](int64_t k) { return (cosX[k] + a) >> 16; };
        auto syAt = [&](int64_t k) { return (b - sinX[k]) >> 16; };
        // Both source coordinates are monotone along the row, so the columns that land inside
        // the source are one stretch [lo, hi).
        int64_t x0, x1, y0, y1;
        InRange(cols, scx, sxAt, x0, x1);
        InRange(cols, scy, syAt, y0, y1);
        const int64_t lo = std::max(x0, y0), hi = std::max(lo, std::min(x1, y1));
        BitWriter out(dst + static_cast<size_t>(r) * dS);
        out.Fill(outside, lo);
        // The first column after cc where ends() holds, from an estimate; ends() is false at cc
        // and, once true, stays true.
        auto next = [&](int64_t cc, double estimate, auto ends) {
            int64_t e = hi;
            if (!(estimate >= static_cast<double>(hi)))  // NaN: from the start
                e = estimate > static_cast<double>(cc + 1) ? static_cast<int64_t>(estimate) : cc + 1;
            while (e > cc + 1 && ends(e - 1)) --e;
            while (e < hi && !ends(e)) ++e;
            return e;
        };
        if (pieces) {
            int64_t xStart = lo, xFrom = 0, xEnd = lo;  // straight stretch: column k shows xFrom + (k - xStart)
            // Source rows follow one another (steps of one row at most): each one's end is found
            // from its own number, so the ends do not wait for one another.
            int64_t y = lo < hi ? syAt(lo) : 0, yEnd = lo;
            for (int64_t cc = lo; cc < hi;) {
                if (cc == xEnd) {
                    xStart = cc;
                    xFrom = sxAt(cc);
                    const double frac = static_cast<double>((cosX[cc] + a) & 0xFFFF) / 65536.0;
                    const double est = c < 1.0 ? static_cast<double>(cc) + frac / (1.0 - c) + 1.0 : 1e300;
                    xEnd = next(cc, est, [&](int64_t k) { return sxAt(k) - xFrom != k - xStart; });
                }
                if (cc == yEnd) {
                    if (cc > lo) y += s > 0 ? -1 : 1;
                    if (s == 0.0) {
                        yEnd = hi;
                    } else {
                        // The column where the y table passes the edge of row y.
                        const double v = (static_cast<double>(b) - 65536.0 * static_cast<double>(s > 0 ? y : y + 1)) * ksInv;
                        yEnd = next(lo, v - minX + 0.5, [&](int64_t k) { return s > 0 ? syAt(k) < y : syAt(k) > y; });
                    }
                }
                const int64_t e = std::min(xEnd, yEnd);
                const uint8_t *row = src + static_cast<size_t>(y) * sS;
                for (size_t from = static_cast<size_t>(xFrom + (cc - xStart)); cc < e;) {
                    const unsigned k = static_cast<unsigned>(std::min<int64_t>(64, e - cc));
                    out.Put(Bits64(row, sS, from) >> (64 - k), k);
                    from += k;
                    cc += k;
                }
            }
        } else {
            for (int64_t cc = lo; cc < hi;) {
                const int64_t e = std::min(hi, cc + 64);
                const unsigned n = static_cast<unsigned>(e - cc);
                uint64_t acc = 0;
                for (; cc < e; ++cc) {
                    const size_t sx = static_cast<size_t>(sxAt(cc)), sy = static_cast<size_t>(syAt(cc));
                    acc = (acc << 1) | ((src[sy * sS + sx / 8] >> (7 - (sx & 7))) & 1u);
                }
                out.Put(acc, n);
            }
        }
        out.Fill(outside, cols - hi);
        out.Finish();
    }
    ImgFreeRotationTables(cosX, sinX, cosY, sinY);
    return KS_OK;
}

KsRc ImgRotate(ImageObject *img, double degrees) {
    IMG_CHECK_OBJECT(img);
    if (degrees == 0.0) return KS_OK;
    uint8_t *raster = nullptr;
    KsRc rc = ImgQueryDataInternal(img, &raster);
    if (rc != KS_OK) return KS_REPORT(rc);
    const int32_t bpp = img->bitsPerPixel;
    uint32_t need = 0;
    if (!raster || !ImgComputeRasterSize(img->size[0], img->size[1], bpp, nullptr, &need) || need > img->rasterSize) {
        KS_FATAL("Raster of %u bytes does not hold %d x %d at %d bpp", img->rasterSize, img->size[0], img->size[1], bpp);
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    if (img->rowOrder == IMG_ROWS_TOP_DOWN) {
        if (degrees == 90.0)
            degrees = 270.0;
        else if (degrees == 270.0)
            degrees = 90.0;
    }
    const int32_t size[2] = {img->size[0], img->size[1]};
    if (degrees == 90.0 || degrees == 270.0) {
        if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) {
            KS_FATAL("Illegal value for bits per pixel encountered: '%d'", bpp);
            return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
        }
        uint32_t bytes = 0;
        uint8_t *fresh = nullptr;
        if (ImgComputeRasterSize(size[1], size[0], bpp, nullptr, &bytes))
            fresh = static_cast<uint8_t *>(KsMemQueryTable()->allocZero(bytes));
        if (!fresh) {
            KS_FATAL("Error allocating new image data for rotation");
            return KS_REPORT(KSERR_OUT_OF_MEMORY);
        }
        rc = degrees == 90.0 ? ImgRotateRaster90(fresh, raster, size, bpp) : ImgRotateRaster270(fresh, raster, size, bpp);
        if (rc != KS_OK) {
            KsMemQueryTable()->free(fresh);
            return KS_REPORT(rc);
        }
        Adopt(img, fresh, bytes);
        UtlSwapPair(img->size);
        UtlSwapPair(img->nativeSize);
        std::swap(img->resolution.x, img->resolution.y);
        std::swap(img->nativeResolution.x, img->nativeResolution.y);
        return KS_OK;
    }
    if (degrees == 180.0) {
        rc = ImgRotateRaster180(raster, size, bpp);
        if (rc != KS_OK) return KS_REPORT(rc);
        img::InvalidateView(img);
        return KS_OK;
    }
    if ((rc = ImgSetRowOrderInternal(img, IMG_ROWS_BOTTOM_UP, 1)) != KS_OK) return KS_REPORT(rc);
    if (bpp != 1) {
        KS_FATAL("Rotation by '%f' degree angle not supported for '%d' bpp", degrees, bpp);
        return KSERR_NOT_SUPPORTED;
    }
    int32_t newSize[2];
    ImgRotatedSize(newSize, size, degrees);
    uint32_t bytes = 0;
    uint8_t *fresh = nullptr;
    if (newSize[0] < INT32_MAX && newSize[1] < INT32_MAX && ImgComputeRasterSize(newSize[0], newSize[1], 1, nullptr, &bytes))
        fresh = static_cast<uint8_t *>(KsMemQueryTable()->allocZero(bytes));
    if (!fresh) {
        KS_FATAL("Error allocating new image data for rotation");
        return KS_REPORT(KSERR_OUT_OF_MEMORY);
    }
    std::memset(fresh, 0xFF, bytes);
    rc = ImgRotateBWAngle(fresh, img->raster, newSize, size, degrees, 1);
    if (rc != KS_OK) {
        KsMemQueryTable()->free(fresh);
        return KS_REPORT(rc);
    }
    Adopt(img, fresh, bytes);
    img->size[0] = newSize[0];
    img->size[1] = newSize[1];
    return KS_OK;
}

}  // extern "C"
