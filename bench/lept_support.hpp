// What the benchmarks against Leptonica share: the common row size and the common layout's
// pixels as a Leptonica image.
#pragma once

#include <leptonica/allheaders.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rixbench {

// Bytes of a row of cx pixels at bpp in the common layout (rows padded to 32 bits).
inline size_t Stride(int cx, int bpp) { return (static_cast<size_t>(cx) * bpp + 31) / 32 * 4; }

// The same rows as a Leptonica image (raster row 0 as its row 0): words big-endian within,
// 1 = black at 1 bpp, RGBA words at 32 bpp for 24-bit pixels.
inline PIX *ToPix(const std::vector<uint8_t> &px, int cx, int cy, int bpp) {
    PIX *p = pixCreate(cx, cy, bpp == 24 ? 32 : bpp);
    l_uint32 *data = pixGetData(p);
    const int wpl = pixGetWpl(p);
    const size_t s = Stride(cx, bpp);
    for (int y = 0; y < cy; ++y) {
        const uint8_t *row = &px[y * s];
        l_uint32 *w = data + static_cast<size_t>(y) * wpl;
        if (bpp == 24) {
            for (int x = 0; x < cx; ++x)
                w[x] = (l_uint32(row[3 * x + 2]) << 24) | (l_uint32(row[3 * x + 1]) << 16) | (l_uint32(row[3 * x]) << 8);
        } else {
            for (int k = 0; k < wpl; ++k) {
                const l_uint32 v = (l_uint32(row[4 * k]) << 24) | (l_uint32(row[4 * k + 1]) << 16) |
                                   (l_uint32(row[4 * k + 2]) << 8) | row[4 * k + 3];
                w[k] = bpp == 1 ? ~v : v;
            }
        }
    }
    return p;
}

}  // namespace rixbench
