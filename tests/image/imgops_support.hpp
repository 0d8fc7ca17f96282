// Helpers of the measuring, cropping, deskew and depth-conversion tests: objects over given
// rasters and pixel access in the common layout.
#ifndef IMGOPS_SUPPORT_HPP
#define IMGOPS_SUPPORT_HPP

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "img.h"
#include "imgops.h"
#include "rixtest.hpp"

namespace opstest {

using rixtest::CommonStride;

// An object of cx x cy at bpp holding a copy of pixels (or white when empty).
inline ImageObject *MakeObject(int cx, int cy, int bpp, const std::vector<uint8_t> &pixels = {},
                               uint8_t order = IMG_ROWS_BOTTOM_UP) {
    ImageObject *img = nullptr;
    EXPECT_EQ(ImgCreate(&img), 0u);
    const int32_t size[2] = {cx, cy};
    EXPECT_EQ(ImgSetSize(img, size), 0u);
    EXPECT_EQ(ImgSetBitsPerPixel(img, bpp), 0u);
    EXPECT_EQ(ImgSetRowOrder(img, order, 0), 0u);
    uint8_t *r = nullptr;
    EXPECT_EQ(ImgQueryData(img, &r), 0u);
    const size_t n = CommonStride(cx, bpp) * cy;
    if (pixels.empty())
        std::memset(r, 0xFF, n);
    else
        std::memcpy(r, pixels.data(), n);
    return img;
}

inline bool White(const uint8_t *row, size_t x) { return (row[x / 8] >> (7 - x % 8)) & 1; }
inline void SetBlack(uint8_t *row, size_t x) { row[x / 8] = static_cast<uint8_t>(row[x / 8] & ~(0x80u >> (x % 8))); }

struct Destroy {
    void operator()(ImageObject *img) const { ImgDestroy(img); }
};
using Object = std::unique_ptr<ImageObject, Destroy>;

}  // namespace opstest

#endif
