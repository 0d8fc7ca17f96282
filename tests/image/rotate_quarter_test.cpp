// Quarter and half turns of image objects held against ImageMagick's -rotate on a dump of the
// raster (raster rows in raster order, one byte per pixel below 24 bpp).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "img.h"
#include "imgops.h"
#include "rixtest.hpp"

namespace {

using rixtest::CommonStride;

uint32_t GetPixel(const uint8_t *row, size_t x, int bpp) {
    switch (bpp) {
    case 1: return (row[x / 8] >> (7 - x % 8)) & 1u;
    case 4: return (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xFu;
    case 8: return row[x];
    default: return row[3 * x] | row[3 * x + 1] << 8 | static_cast<uint32_t>(row[3 * x + 2]) << 16;
    }
}

// The raster as ImageMagick's gray (one byte per pixel) or rgb raw input.
std::vector<uint8_t> Dump(const uint8_t *raster, int cx, int cy, int bpp) {
    std::vector<uint8_t> out;
    const size_t stride = CommonStride(cx, bpp);
    for (int y = 0; y < cy; ++y) {
        const uint8_t *row = raster + y * stride;
        if (bpp == 24) {
            out.insert(out.end(), row, row + 3 * cx);
            continue;
        }
        for (int x = 0; x < cx; ++x) {
            uint32_t v = GetPixel(row, x, bpp);
            out.push_back(static_cast<uint8_t>(bpp == 1 ? v * 255 : v));
        }
    }
    return out;
}

// Mostly white bilevel rasters (whole white bytes are a road of their own), random elsewhere.
std::vector<uint8_t> Raster(int cx, int cy, int bpp, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(CommonStride(cx, bpp) * cy);
    for (auto &b : v) b = static_cast<uint8_t>(gen());
    if (bpp == 1)
        for (size_t i = 0; i < v.size(); ++i)
            if (i % 3 == 0) v[i] = 0xFF;
    return v;
}

struct Case {
    int cx, cy, bpp;
};

class QuarterTurn : public ::testing::TestWithParam<Case> {
protected:
    rixtest::TempDir dir;
};

// ImageMagick's answer for a dump of cx x cy turned clockwise on the dump by deg.
std::vector<uint8_t> Magick(const rixtest::TempDir &dir, const std::vector<uint8_t> &dump, int cx, int cy, int bpp,
                            int deg) {
    const std::string in = dir.file("in.raw"), out = dir.file("out.raw");
    rixtest::WriteFile(in, dump.data(), dump.size());
    const std::string fmt = bpp == 24 ? "rgb" : "gray";
    const std::string cmd = "convert -size " + std::to_string(cx) + "x" + std::to_string(cy) + " -depth 8 " + fmt +
                            ":'" + in + "' -rotate " + std::to_string(deg) + " " + fmt + ":'" + out + "'";
    EXPECT_EQ(rixtest::Run(cmd), 0) << cmd;
    auto v = rixtest::ReadFile(out);
    return std::vector<uint8_t>(v.begin(), v.end());
}

TEST_P(QuarterTurn, EqualsMagickRotateOnTheRasterDump) {
    if (!rixtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick convert missing";
    const Case c = GetParam();
    for (uint8_t order : {IMG_ROWS_BOTTOM_UP, IMG_ROWS_TOP_DOWN}) {
        for (int deg : {90, 180, 270}) {
            SCOPED_TRACE(testing::Message() << c.cx << "x" << c.cy << " bpp " << c.bpp << " order " << int(order)
                                            << " deg " << deg);
            auto px = Raster(c.cx, c.cy, c.bpp, static_cast<unsigned>(c.cx * 131 + c.cy * 7 + deg + order));
            ImageObject *img = nullptr;
            ASSERT_EQ(ImgCreate(&img), KS_OK);
            const int32_t size[2] = {c.cx, c.cy};
            ASSERT_EQ(ImgSetSize(img, size), KS_OK);
            ASSERT_EQ(ImgSetBitsPerPixel(img, c.bpp), KS_OK);
            ASSERT_EQ(ImgSetRowOrder(img, order, 0), KS_OK);
            const ImgResolution res{200, 100, IMG_RES_DPI};
            ASSERT_EQ(ImgSetResolution(img, &res), KS_OK);
            ASSERT_EQ(ImgSetDataEx(img, px.data(), nullptr, nullptr), KS_OK);

            ASSERT_EQ(ImgRotate(img, deg), KS_OK);
            const bool quarter = deg != 180;
            const int ncx = quarter ? c.cy : c.cx, ncy = quarter ? c.cx : c.cy;
            ASSERT_EQ(img->size[0], ncx);
            ASSERT_EQ(img->size[1], ncy);
            EXPECT_EQ(img->nativeSize[0], ncx);
            EXPECT_EQ(img->resolution.x, quarter ? 100 : 200);
            EXPECT_EQ(img->resolution.y, quarter ? 200 : 100);
            EXPECT_EQ(img->rowOrder, order);
            uint8_t *raster = nullptr;
            ASSERT_EQ(ImgQueryData(img, &raster), KS_OK);

            // On a top-down dump (the displayed image) a turn to the left is ImageMagick's 270.
            const int magickDeg = (order == IMG_ROWS_TOP_DOWN && quarter) ? 360 - deg : deg;
            auto want = Magick(dir, Dump(px.data(), c.cx, c.cy, c.bpp), c.cx, c.cy, c.bpp, magickDeg);
            EXPECT_EQ(Dump(raster, ncx, ncy, c.bpp), want);

            // Bytes behind the last pixel: white at 1 bpp, 0 for the zeroed 4/8/24-bpp raster.
            if (quarter && (static_cast<size_t>(ncx) * c.bpp) % 32) {
                const size_t stride = CommonStride(ncx, c.bpp);
                const size_t bits = static_cast<size_t>(ncx) * c.bpp;
                for (int y = 0; y < ncy; ++y) {
                    const uint8_t *row = raster + y * stride;
                    for (size_t b = bits; b < stride * 8; ++b) {
                        const unsigned bit = (row[b / 8] >> (7 - b % 8)) & 1u;
                        ASSERT_EQ(bit, c.bpp == 1 ? 1u : 0u) << "row " << y << " bit " << b;
                    }
                }
            }
            ImgDestroy(img);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, QuarterTurn,
                         ::testing::Values(Case{1, 1, 1}, Case{13, 5, 1}, Case{8, 8, 1}, Case{37, 21, 1},
                                           Case{70, 17, 1}, Case{3, 2, 4}, Case{13, 7, 4}, Case{8, 9, 4},
                                           Case{1, 1, 8}, Case{3, 2, 8}, Case{67, 33, 8}, Case{150, 71, 8}, Case{70, 9, 24}, Case{5, 7, 24},
                                           Case{33, 35, 24}, Case{1, 3, 24}));

// The example of the documentation: a bottom-up 3 x 2 image A = a0 a1 a2, B = b0 b1 b2 turned by
// 90 becomes b0 a0, b1 a1, b2 a2; with top-down rows the 270 mapping applies.
TEST(Rotate, SmallExampleAndRowOrder) {
    for (uint8_t order : {IMG_ROWS_BOTTOM_UP, IMG_ROWS_TOP_DOWN}) {
        ImageObject *img = nullptr;
        ASSERT_EQ(ImgCreate(&img), KS_OK);
        const int32_t size[2] = {3, 2};
        ASSERT_EQ(ImgSetSize(img, size), KS_OK);
        ASSERT_EQ(ImgSetBitsPerPixel(img, 8), KS_OK);
        ASSERT_EQ(ImgSetRowOrder(img, order, 0), KS_OK);
        uint8_t px[8] = {1, 2, 3, 0, 11, 12, 13, 0};
        ASSERT_EQ(ImgSetDataEx(img, px, nullptr, nullptr), KS_OK);
        ASSERT_EQ(ImgRotate(img, 90.0), KS_OK);
        const uint8_t *r = img->raster;
        if (order == IMG_ROWS_BOTTOM_UP) {
            const uint8_t want[12] = {11, 1, 0, 0, 12, 2, 0, 0, 13, 3, 0, 0};
            EXPECT_EQ(0, std::memcmp(r, want, 12));
        } else {
            const uint8_t want[12] = {3, 13, 0, 0, 2, 12, 0, 0, 1, 11, 0, 0};
            EXPECT_EQ(0, std::memcmp(r, want, 12));
        }
        ImgDestroy(img);
    }
}

// A depth no quarter or half turn serves is refused before anything changes.
TEST(Rotate, UnservedDepthsRefusedUnchanged) {
    ImageObject *img = nullptr;
    ASSERT_EQ(ImgCreate(&img), KS_OK);
    const int32_t size[2] = {4, 3};
    ASSERT_EQ(ImgSetSize(img, size), KS_OK);
    ASSERT_EQ(ImgSetBitsPerPixel(img, 32), KS_OK);
    std::vector<uint8_t> px(48);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(ImgSetDataEx(img, px.data(), nullptr, nullptr), KS_OK);
    EXPECT_EQ(ImgRotate(img, 180.0), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgRotate(img, 90.0), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(0, std::memcmp(img->raster, px.data(), 48));
    EXPECT_EQ(img->size[0], 4);
    EXPECT_EQ(ImgRotate(img, 45.0), KSERR_NOT_SUPPORTED);
    EXPECT_EQ(ImgRotate(nullptr, 90.0), KSERR_ILLEGAL_HANDLE);
    ImgDestroy(img);
}

// Angle 0 neither decodes nor changes anything.
TEST(Rotate, ZeroDoesNotDecode) {
    ImageObject *img = nullptr;
    ASSERT_EQ(ImgCreate(&img), KS_OK);
    static int calls = 0;
    calls = 0;
    auto proc = [](ImageObject *, const int32_t *, void *, ImageObject *, int32_t, int32_t *) -> KsRc {
        ++calls;
        return KS_OK;
    };
    ASSERT_EQ(ImgSetQueryProcs(img, proc, nullptr, nullptr, nullptr), KS_OK);
    EXPECT_EQ(ImgRotate(img, 0.0), KS_OK);
    EXPECT_EQ(calls, 0);
    ImgDestroy(img);
}

}  // namespace
