// Scaling held against a reference written from the definition: destination column x takes source
// column floor(x * srcCx / dstCx), row y source row floor(y * srcCy / dstCy); bilevel images are
// scaled on black runs, each run [a, b) of a source row painted over destination columns
// [map(a), max(map(b), map(a) + 1)) with map(x) = floor(x * dstCx / srcCx), every source row of a
// reduction painted into its destination row.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "img.h"
#include "imgops.h"
#include "rixtest.hpp"

namespace {

using rixtest::CommonStride;
using Raster = std::vector<uint8_t>;

// Checks raster resampling, run splitting, object scaling and gray reduction against slow
// pixel-by-pixel references. Get and Put define the pixel packing for the references and
// comparisons: leftmost pixel in the highest bit or nibble, and three bytes with the lowest first
// at 24 bpp. Random builds repeatable input, RefSample and RefBilevel compute the expected raster,
// and SamePixels compares it with the result while skipping padding. The first tests call the
// raster functions directly; the later ones build an ImageObject with Make, read it back with
// Pixels and destroy it at the end.
uint32_t Get(const uint8_t *row, size_t x, int bpp) {
    switch (bpp) {
    case 1: return (row[x / 8] >> (7 - x % 8)) & 1u;
    case 4: return (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xFu;
    case 8: return row[x];
    default: return row[3 * x] | row[3 * x + 1] << 8 | static_cast<uint32_t>(row[3 * x + 2]) << 16;
    }
}

// Changes only the addressed pixel, so neighbours in the same byte survive. At 1 bpp a nonzero v
// sets the bit, so x = 3 touches mask 0x10. At 4 bpp v must not exceed 15, because an odd column
// ORs it in unmasked and larger values would spill into the left neighbour.
void Put(uint8_t *row, size_t x, int bpp, uint32_t v) {
    switch (bpp) {
    case 1:
        if (v) row[x / 8] |= 0x80 >> (x % 8);
        else row[x / 8] &= ~(0x80 >> (x % 8));
        break;
    case 4: row[x / 2] = (x % 2) ? (row[x / 2] & 0xF0) | v : (row[x / 2] & 0x0F) | (v << 4); break;
    case 8: row[x] = v; break;
    default: row[3 * x] = v; row[3 * x + 1] = v >> 8; row[3 * x + 2] = v >> 16;
    }
}

// The same arguments give the same raster on each platform, because the output of std::mt19937 is
// fixed by the standard and is reduced here with plain arithmetic instead of a library
// distribution. Padding bits keep their initial 0xFF.
Raster Random(int cx, int cy, int bpp, unsigned seed, int blackPercent = 50) {
    std::mt19937 gen(seed);
    Raster v(CommonStride(cx, bpp) * cy, 0xFF);
    for (int y = 0; y < cy; ++y)
        for (int x = 0; x < cx; ++x) {
            uint32_t p = gen();
            // A set bit is white, so the comparison yields 0, black, for remainders below
            // blackPercent. With 3 the remainders 0, 1 and 2 become black and the other 97 white.
            if (bpp == 1) p = (p % 100) >= static_cast<uint32_t>(blackPercent);
            else if (bpp == 4) p &= 15;
            else if (bpp == 8) p &= 255;
            else p &= 0xFFFFFF;
            Put(&v[y * CommonStride(cx, bpp)], x, bpp, p);
        }
    return v;
}

// Nearest-neighbour reference at 4, 8, 24 bpp (pixels only).
Raster RefSample(const Raster &src, int scx, int scy, int dcx, int dcy, int bpp) {
    Raster d(CommonStride(dcx, bpp) * dcy, 0);
    for (int y = 0; y < dcy; ++y)
        for (int x = 0; x < dcx; ++x) {
            // The product is formed in 64 bits before the division, so large sizes cannot overflow
            // an int. From width 2 to 5, x = 2 gives 4 / 5 = 0 and x = 3 gives 6 / 5 = 1. Since x
            // stays below dcx, sx stays below scx.
            const uint64_t sx = uint64_t(x) * scx / dcx, sy = uint64_t(y) * scy / dcy;
            Put(&d[y * CommonStride(dcx, bpp)], x, bpp, Get(&src[sy * CommonStride(scx, bpp)], sx, bpp));
        }
    return d;
}

// Run-painting reference at 1 bpp (pixels only).
Raster RefBilevel(const Raster &src, int scx, int scy, int dcx, int dcy) {
    const size_t ss = CommonStride(scx, 1), ds = CommonStride(dcx, 1);
    Raster d(ds * dcy, 0xFF);
    // The end of a run may equal scx, which maps to exactly dcx, so a run that touches the right
    // edge still touches it after scaling.
    auto map = [&](uint64_t x) { return dcx == scx ? x : x * dcx / scx; };
    auto paint = [&](int sy, int dy) {
        const uint8_t *s = &src[sy * ss];
        for (int x = 0; x < scx;) {
            if (Get(s, x, 1)) { ++x; continue; }
            int e = x;
            while (e < scx && !Get(s, e, 1)) ++e;
            uint64_t a = map(x), b = map(e);
            // A run that shrinks to nothing still gets one column. From width 100 to 10 the run
            // [57, 58) maps to a = 5 and b = 5, and b becomes 6. Because x is below scx, a is
            // below dcx, so the extra column stays inside the row.
            if (b <= a) b = a + 1;
            // Only black is written, never white. Several source rows can therefore meet in one
            // destination row without erasing each other.
            for (uint64_t p = a; p < b; ++p) Put(&d[dy * ds], p, 1, 0);
            x = e;
        }
    };
    // A reduction walks the source rows so that none is dropped: from 4 rows to 2, rows 0 and 1 go
    // to row 0, rows 2 and 3 to row 1. Otherwise the destination rows are walked, because walking
    // source rows would leave gaps when enlarging.
    if (dcy < scy)
        for (int k = 0; k < scy; ++k) paint(k, static_cast<int>(uint64_t(k) * dcy / scy));
    else
        for (int m = 0; m < dcy; ++m) paint(static_cast<int>(uint64_t(m) * scy / dcy), m);
    return d;
}

// Pixels of two rasters of cx x cy equal (padding ignored).
::testing::AssertionResult SamePixels(const Raster &a, const Raster &b, int cx, int cy, int bpp) {
    // Both rasters are indexed with the stride that belongs to cx and bpp, so they must share that
    // layout and hold at least cy rows. The comparison ends at the first difference and reports
    // its position and both values.
    const size_t s = CommonStride(cx, bpp);
    for (int y = 0; y < cy; ++y)
        for (int x = 0; x < cx; ++x)
            if (Get(&a[y * s], x, bpp) != Get(&b[y * s], x, bpp))
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << ": " << Get(&a[y * s], x, bpp)
                                                     << " vs " << Get(&b[y * s], x, bpp);
    return ::testing::AssertionSuccess();
}

struct Case {
    int scx, scy, dcx, dcy;
};

// The sizes mix enlarging and reducing on each axis, a kept width or height, and single-pixel
// sources and targets. Widths such as 37, 129 and 131 end inside a byte, which exercises the
// handling of the last partial byte.
const Case kCases[] = {{2, 2, 5, 5},   {5, 3, 2, 1},    {100, 4, 10, 2},  {37, 29, 37, 61}, {37, 29, 90, 29},
                       {64, 64, 31, 17}, {131, 7, 300, 3}, {9, 100, 200, 11}, {1, 1, 7, 9},     {300, 200, 1, 1},
                       {129, 65, 128, 64}, {200, 3, 1000, 3}};

TEST(Resample, EveryDepthEqualsTheReference) {
    for (int bpp : {1, 4, 8, 24}) {
        for (const auto &c : kCases) {
            for (int density : {50, 3, 97}) {
                // Density affects bilevel input only, so the other depths run once per size
                // instead of repeating the same raster three times.
                if (bpp != 1 && density != 50) continue;
                SCOPED_TRACE(testing::Message() << "bpp " << bpp << " " << c.scx << "x" << c.scy << " -> " << c.dcx
                                                << "x" << c.dcy << " black% " << density);
                Raster src = Random(c.scx, c.scy, bpp, c.scx * 7 + c.dcx + bpp, density);
                // The 0x5A filling has both set and clear bits in each nibble, so bits the
                // resampler leaves unwritten do not pass for white or zero padding in the checks
                // below.
                Raster dst(CommonStride(c.dcx, bpp) * c.dcy, 0x5A);
                const int32_t ds[2] = {c.dcx, c.dcy}, ss[2] = {c.scx, c.scy};
                ASSERT_EQ(ImgResample(dst.data(), ds, src.data(), ss, bpp), KS_OK);
                Raster want = bpp == 1 ? RefBilevel(src, c.scx, c.scy, c.dcx, c.dcy)
                                       : RefSample(src, c.scx, c.scy, c.dcx, c.dcy, bpp);
                EXPECT_TRUE(SamePixels(dst, want, c.dcx, c.dcy, bpp));
                if (bpp == 1) {
                    // Rows are whitened over their whole stride first.
                    const size_t s = CommonStride(c.dcx, 1);
                    // Starts at the first bit after the last pixel and runs to the end of the
                    // stride. For a 5-pixel row of 4 bytes these are bits 5 to 31, and each must
                    // be white.
                    for (int y = 0; y < c.dcy; ++y)
                        for (size_t b = c.dcx; b < s * 8; ++b) ASSERT_TRUE(Get(&dst[y * s], b, 1));
                    Raster pix(dst.size(), 0);
                    ASSERT_EQ(ImgResampleBWPixels(pix.data(), ds, src.data(), ss), KS_OK);
                    // Equality with plain sampling is demanded only when neither axis shrinks. 2 x
                    // 2 to 5 x 5 must match, while for 5 x 3 to 2 x 1 the return code above is
                    // what counts.
                    EXPECT_TRUE(SamePixels(pix, RefSample(src, c.scx, c.scy, c.dcx, c.dcy, 1), c.dcx, c.dcy, 1) ||
                                c.dcx < c.scx || c.dcy < c.scy);
                }
                // With an odd width the last pixel fills only the high nibble of its byte. At
                // width 5 that is byte 2, whose low nibble must have been cleared from the 0xA of
                // the filling.
                if (bpp == 4 && (c.dcx & 1)) {
                    const size_t s = CommonStride(c.dcx, 4);
                    for (int y = 0; y < c.dcy; ++y) ASSERT_EQ(dst[y * s + c.dcx / 2] & 0x0F, 0);
                }
            }
        }
    }
}

TEST(Resample, DocumentedCases) {
    // A single black pixel of a 100-wide row stays one black pixel at width 10.
    {
        Raster src(CommonStride(100, 1), 0xFF);
        Put(src.data(), 57, 1, 0);
        Raster dst(4, 0);
        const int32_t ds[2] = {10, 1}, ss[2] = {100, 1};
        ASSERT_EQ(ImgResample(dst.data(), ds, src.data(), ss, 1), KS_OK);
        int black = 0;
        for (int x = 0; x < 10; ++x) black += !Get(dst.data(), x, 1);
        EXPECT_EQ(black, 1);
        // The surviving pixel must also sit in the right column: 57 * 10 / 100 = 5.
        EXPECT_FALSE(Get(dst.data(), 5, 1));
    }
    // 8 bpp from width 2 to 5: columns 0, 0, 0, 1, 1.
    {
        uint8_t src[4] = {10, 20, 0, 0};
        uint8_t dst[8] = {};
        const int32_t ds[2] = {5, 1}, ss[2] = {2, 1};
        ASSERT_EQ(ImgResample(dst, ds, src, ss, 8), KS_OK);
        const uint8_t want[5] = {10, 10, 10, 20, 20};
        EXPECT_EQ(0, std::memcmp(dst, want, 5));
    }
    // Bilevel reduction 4 -> 2 rows keeps the black pixels of both rows, also in a shared byte
    // behind a run.
    {
        Raster src(4 * 4, 0xFF);
        src[0] = 0xFE;  // row 0: black pixel 7
        src[4] = 0x3F;  // row 1: black pixels 0, 1
        src[8] = 0x7F;  // row 2: black pixel 0
        src[12] = 0xFB; // row 3: black pixel 5
        Raster dst(8, 0);
        const int32_t ds[2] = {8, 2}, ss[2] = {8, 4};
        ASSERT_EQ(ImgResample(dst.data(), ds, src.data(), ss, 1), KS_OK);
        // Black is a 0 bit, so joining two rows is a bitwise AND: 0xFE & 0x3F = 0x3E for rows 0
        // and 1, and 0x7F & 0xFB = 0x7B for rows 2 and 3.
        EXPECT_EQ(dst[0], 0x3E);
        EXPECT_EQ(dst[4], 0x7B);
    }
    // Equal sizes copy every byte, padding included, at any depth.
    for (int bpp : {1, 4, 8, 24, 32}) {
        Raster src = Random(5, 3, 8, 1);
        // The random bytes are cut or extended to the size the depth needs, for example 12 bytes
        // at 1 bpp and 60 at 32 bpp. Their meaning as pixels is irrelevant, since the whole buffer
        // is compared.
        src.resize(CommonStride(5, bpp) * 3, 0x77);
        Raster dst(src.size(), 0);
        const int32_t s[2] = {5, 3};
        ASSERT_EQ(ImgResample(dst.data(), s, src.data(), s, bpp), KS_OK);
        EXPECT_EQ(dst, src);
    }
    // A depth that is not served answers 9 and writes nothing; sizes below 1 answer 2.
    {
        Raster src(16 * 2, 1), dst(16 * 2, 9);
        const int32_t ds[2] = {3, 2}, ss[2] = {4, 2}, bad[2] = {0, 2};
        // 32 bpp is refused here because the widths differ, 4 against 3. The equal-size copy above
        // accepts the same depth.
        EXPECT_EQ(ImgResample(dst.data(), ds, src.data(), ss, 32), KSERR_NOT_SUPPORTED);
        EXPECT_EQ(dst, Raster(16 * 2, 9));
        EXPECT_EQ(ImgResample(dst.data(), bad, src.data(), ss, 8), KSERR_ILLEGAL_PARAMETER);
    }
}

TEST(RowRuns, SplitEqualsPixelByPixel) {
    std::mt19937 gen(3);
    for (uint32_t cx : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 200u, 1000u}) {
        for (int density : {2, 50, 98}) {
            // The bytes behind the last pixel are white. A splitter that read past cx would
            // lengthen a final white run, and the comparison would show it.
            Raster row(CommonStride(cx ? cx : 1, 1) + 8, 0xFF);
            for (uint32_t x = 0; x < cx; ++x) Put(row.data(), x, 1, (gen() % 100) >= static_cast<uint32_t>(density));
            // A row that starts black and alternates at each pixel gives cx + 1 runs, counting the
            // empty white run in front, so cx + 2 entries leave one to spare.
            std::vector<int32_t> runs(cx + 2, -1);
            uint32_t n = 99;
            ImgRowToRuns(row.data(), cx, runs.data(), &n);
            std::vector<int32_t> want;
            // Run lists start with white, so a row that begins black gets a leading 0. Black,
            // white, white becomes 0, 1, 2. An empty row gives no runs, and n must be set to 0
            // from its starting value 99.
            uint32_t colour = 1, len = 0;
            for (uint32_t x = 0; x < cx; ++x) {
                if (Get(row.data(), x, 1) != colour) {
                    want.push_back(len);
                    len = 0;
                    colour ^= 1;
                }
                ++len;
            }
            if (cx) want.push_back(len);
            ASSERT_EQ(n, want.size()) << cx;
            EXPECT_EQ(std::vector<int32_t>(runs.begin(), runs.begin() + n), want);
        }
    }
}

// ---- Objects -------------------------------------------------------------------------------

ImageObject *Make(int cx, int cy, int bpp, const Raster &px, uint8_t order = IMG_ROWS_BOTTOM_UP) {
    // EXPECT is used because the ASSERT macros of GoogleTest need a function that returns void.
    // The caller owns the returned object and must pass it to ImgDestroy.
    ImageObject *img = nullptr;
    EXPECT_EQ(ImgCreate(&img), KS_OK);
    const int32_t size[2] = {cx, cy};
    EXPECT_EQ(ImgSetSize(img, size), KS_OK);
    EXPECT_EQ(ImgSetBitsPerPixel(img, bpp), KS_OK);
    EXPECT_EQ(ImgSetRowOrder(img, order, 0), KS_OK);
    // The two axes differ so that a mix-up of x and y shows when the halved resolution is checked
    // for 150 and 100.
    const ImgResolution res{300, 200, IMG_RES_DPI};
    EXPECT_EQ(ImgSetResolution(img, &res), KS_OK);
    // No byte count is passed, so px must already have the stride and row count that follow from
    // the size and depth set above.
    EXPECT_EQ(ImgSetDataEx(img, const_cast<uint8_t *>(px.data()), nullptr, nullptr), KS_OK);
    return img;
}

Raster Pixels(ImageObject *img) {
    uint8_t *r = nullptr;
    EXPECT_EQ(ImgQueryData(img, &r), KS_OK);
    // Returns a copy, so the result stays usable after the object is changed or destroyed.
    return Raster(r, r + img->rasterSize);
}

TEST(Scale, IntoSecondObjectTakesAttributes) {
    Raster px = Random(23, 17, 8, 5);
    ImageObject *src = Make(23, 17, 8, px, IMG_ROWS_TOP_DOWN);
    uint8_t pal[1024];
    for (int i = 0; i < 1024; ++i) pal[i] = static_cast<uint8_t>(i * 3);
    ASSERT_EQ(ImgSetPaletteCopy(src, pal, nullptr), KS_OK);
    ImageObject *dst = nullptr;
    ASSERT_EQ(ImgCreate(&dst), KS_OK);
    const int32_t size[2] = {50, 9};
    ASSERT_EQ(ImgScale(dst, src, size), KS_OK);
    EXPECT_EQ(dst->bitsPerPixel, 8);
    EXPECT_EQ(dst->size[0], 50);
    EXPECT_EQ(dst->size[1], 9);
    EXPECT_EQ(dst->rowOrder, IMG_ROWS_TOP_DOWN);
    EXPECT_EQ(dst->resolution.x, 300);
    ASSERT_NE(dst->palette, nullptr);
    EXPECT_NE(dst->palette, src->palette);
    EXPECT_EQ(0, std::memcmp(dst->palette, pal, 1024));
    // The reference counts rows in memory order, so a match on this top-down image also shows that
    // the stored rows were not turned over.
    EXPECT_TRUE(SamePixels(Pixels(dst), RefSample(px, 23, 17, 50, 9, 8), 50, 9, 8));

    // Refusals: sizes below 1, the same object on both sides, foreign objects.
    const int32_t zeroX[2] = {0, 10}, zeroY[2] = {10, -1};
    EXPECT_EQ(ImgScale(dst, src, zeroX), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgScale(dst, src, zeroY), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgScale(src, src, size), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgScale(nullptr, src, size), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(ImgScale(dst, nullptr, size), KSERR_ILLEGAL_HANDLE);
    // The refused calls left the earlier result in dst alone.
    EXPECT_EQ(dst->size[0], 50);
    ImgDestroy(dst);
    ImgDestroy(src);
}

TEST(Scale, NothingToScaleFromOrUnservedDepthIsRefused) {
    ImageObject *src = nullptr, *dst = nullptr;
    ASSERT_EQ(ImgCreate(&src), KS_OK);
    ASSERT_EQ(ImgCreate(&dst), KS_OK);
    const int32_t s[2] = {10, 10}, t[2] = {5, 5};
    ASSERT_EQ(ImgSetSize(src, s), KS_OK);
    ASSERT_EQ(ImgSetBitsPerPixel(src, 8), KS_OK);
    // The source has a size and a depth but neither pixels nor a decoder that could supply them,
    // so both ways of scaling must refuse it.
    EXPECT_EQ(ImgScale(dst, src, t), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgSetSizeScaled(src, t), KSERR_ILLEGAL_PARAMETER);
    ASSERT_EQ(ImgSetBitsPerPixel(src, 32), KS_OK);
    ASSERT_EQ(ImgAllocateData(src), KS_OK);
    EXPECT_EQ(ImgScale(dst, src, t), KSERR_NOT_SUPPORTED);
    ImgDestroy(dst);
    ImgDestroy(src);
}

// A pending decoder runs before the source is read; one that fills the target itself ends it.
TEST(Scale, PendingDecoderRunsFirst) {
    struct State {
        int calls = 0;
        int handle = 0;
    };
    // The callback captures nothing, so its state lives in a static that it can reach without a
    // capture. It is reset for each round, because a static keeps its values.
    static State st;
    st = State{};
    auto proc = [](ImageObject *img, const int32_t *, void *, ImageObject *target, int32_t scaled,
                   int32_t *handled) -> KsRc {
        ++st.calls;
        // In this branch the callback fills the target itself and reports that through *handled,
        // leaving the pixels of the source undecoded.
        if (scaled && st.handle) {
            EXPECT_EQ(ImgFillWhite(target), KS_OK);
            *handled = 1;
            return KS_OK;
        }
        uint8_t *r = nullptr;
        EXPECT_EQ(ImgQueryData(img, &r), KS_OK);
        for (uint32_t i = 0; i < img->rasterSize; ++i) r[i] = static_cast<uint8_t>(i);
        return KS_OK;
    };
    for (int handle : {0, 1}) {
        st = State{};
        st.handle = handle;
        ImageObject *src = nullptr, *dst = nullptr;
        ASSERT_EQ(ImgCreate(&src), KS_OK);
        ASSERT_EQ(ImgCreate(&dst), KS_OK);
        const int32_t s[2] = {8, 4}, t[2] = {4, 2};
        ASSERT_EQ(ImgSetSize(src, s), KS_OK);
        ASSERT_EQ(ImgSetBitsPerPixel(src, 8), KS_OK);
        ASSERT_EQ(ImgSetQueryProcs(src, proc, nullptr, nullptr, nullptr), KS_OK);
        ASSERT_EQ(ImgScale(dst, src, t), KS_OK);
        EXPECT_EQ(st.calls, 1);
        if (!handle) {
            // After a normal decode the source is no longer pending. Its bytes count up from 0 at
            // a stride of 8, so halving picks columns 0 and 2 of row 0, values 0 and 2. Target row
            // 1 starts at byte 4 and takes source row 2, which begins with 16.
            EXPECT_EQ(src->queryProc, nullptr);
            EXPECT_EQ(dst->raster[0], 0);
            EXPECT_EQ(dst->raster[1], 2);
            EXPECT_EQ(dst->raster[4], 16);
        } else {
            // The source was never decoded in this round, so its callback must stay installed for
            // a later query.
            EXPECT_NE(src->queryProc, nullptr);
        }
        ImgDestroy(dst);
        ImgDestroy(src);
    }
}

TEST(SetSizeScaled, InPlace) {
    Raster px = Random(30, 20, 24, 8);
    ImageObject *img = Make(30, 20, 24, px);
    const int32_t sameWidth[2] = {30, 7};
    ASSERT_EQ(ImgSetSizeScaled(img, sameWidth), KS_OK);
    // A request for the present width succeeds without resampling: the height stays 20 although 7
    // was asked for.
    EXPECT_EQ(img->size[1], 20);
    const int32_t size[2] = {11, 45};
    ASSERT_EQ(ImgSetSizeScaled(img, size), KS_OK);
    EXPECT_EQ(img->size[0], 11);
    EXPECT_EQ(img->size[1], 45);
    // nativeSize keeps the width from before the scaling, while size holds the new one.
    EXPECT_EQ(img->nativeSize[0], 30);
    EXPECT_TRUE(SamePixels(Pixels(img), RefSample(px, 30, 20, 11, 45, 24), 11, 45, 24));
    const int32_t bad[2] = {0, 5};
    EXPECT_EQ(ImgSetSizeScaled(img, bad), KSERR_ILLEGAL_PARAMETER);
    const int32_t huge[2] = {INT32_MAX, INT32_MAX};
    EXPECT_EQ(ImgSetSizeScaled(img, huge), KSERR_OUT_OF_MEMORY);
    // A failed request leaves the object at its last good size.
    EXPECT_EQ(img->size[0], 11);
    ImgDestroy(img);
}

TEST(ScaleToGray, LevelsPaletteAndRefusals) {
    // 3 x 3: the block of rows 0, 1 and columns 0, 1 decides the single pixel.
    struct Block {
        // Each white pixel of the block adds 4, and four of them give 15 because 16 does not fit
        // in 4 bits. 0x7F over 0xFF has three white pixels, hence 12.
        uint8_t row0, row1, level;
    } blocks[] = {{0xFF, 0xFF, 15}, {0x7F, 0xFF, 12}, {0x7F, 0x7F, 8}, {0x3F, 0x7F, 4}, {0x3F, 0x3F, 0}};
    for (const auto &b : blocks) {
        Raster px(12, 0xFF);
        px[0] = b.row0;
        px[4] = b.row1;
        ImageObject *img = Make(3, 3, 1, px);
        ASSERT_EQ(ImgScaleToGray(img), KS_OK);
        EXPECT_EQ(img->size[0], 1);
        EXPECT_EQ(img->size[1], 1);
        EXPECT_EQ(img->bitsPerPixel, 4);
        EXPECT_EQ(img->colorType, IMG_COLOR_GRAY);
        EXPECT_EQ(img->resolution.x, 150);
        EXPECT_EQ(img->resolution.y, 100);
        EXPECT_EQ(img->raster[0] >> 4, b.level);
        ImgDestroy(img);
    }
    // Every block of a random image against the count of its white pixels.
    Raster px = Random(37, 21, 1, 4);
    ImageObject *img = Make(37, 21, 1, px);
    ASSERT_EQ(ImgScaleToGray(img), KS_OK);
    // 37 x 21 halves to 18 x 10, so the odd last column and row belong to no block and are left
    // out.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 18; ++x) {
            int w = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) w += Get(&px[(2 * y + dy) * 8], 2 * x + dx, 1);
            ASSERT_EQ(Get(img->raster + y * CommonStride(18, 4), x, 4), w == 4 ? 15u : 4u * w) << x << "," << y;
        }
    ImgDestroy(img);

    // A lent two-entry palette: the object gets its own 16 entries, c0 + i * (c1 - c0) / 15.
    uint8_t lent[8] = {0, 0, 0, 0, 255, 255, 255, 0};
    Raster four(8, 0xFF);
    img = Make(2, 2, 1, four);
    ASSERT_EQ(ImgSetPalette(img, lent), KS_OK);
    ASSERT_EQ(ImgScaleToGray(img), KS_OK);
    ASSERT_NE(img->palette, lent);
    // With end values 0 and 255 the step is 255 / 15 = 17, so entry 15 reaches 255 exactly.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(img->palette[4 * i + 1], 17 * i);
    EXPECT_EQ(lent[4], 255);
    ImgDestroy(img);
    // A reversed palette: signed steps truncated toward zero.
    uint8_t rev[8] = {200, 200, 200, 0, 10, 10, 10, 0};
    img = Make(2, 2, 1, four);
    ASSERT_EQ(ImgSetPaletteCopy(img, rev, nullptr), KS_OK);
    ASSERT_EQ(ImgScaleToGray(img), KS_OK);
    // Entry 1 is 200 + (-190 / 15) = 200 - 12 = 188. Rounding down instead of toward zero would
    // give 187.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(img->palette[4 * i], 200 + (i * (10 - 200)) / 15);
    ImgDestroy(img);

    // 1 x 1 cannot be halved: 2, the object stays as it was; other depths: 9.
    Raster one(4, 0x7F);
    img = Make(1, 1, 1, one);
    uint8_t *before = img->raster;
    EXPECT_EQ(ImgScaleToGray(img), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(img->raster, before);
    EXPECT_EQ(img->bitsPerPixel, 1);
    EXPECT_EQ(img->size[0], 1);
    EXPECT_EQ(img->raster[0], 0x7F);
    ImgDestroy(img);
    Raster eight(16, 0);
    img = Make(4, 4, 8, eight);
    EXPECT_EQ(ImgScaleToGray(img), KSERR_NOT_SUPPORTED);
    ImgDestroy(img);
}

// The scaled deliveries now resample (and show reduced bilevel images as gray).
TEST(ScaledDelivery, QueryDataScaledAndScaleCopy) {
    Raster px = Random(40, 30, 1, 6);
    ImageObject *img = Make(40, 30, 1, px);
    uint8_t *r = nullptr;
    ImageObject *view = nullptr;
    const int32_t t[2] = {17, 13};
    ASSERT_EQ(ImgQueryDataScaled(img, &r, t, 0, &view), KS_OK);
    ASSERT_NE(view, img);
    EXPECT_EQ(view->size[0], 17);
    EXPECT_TRUE(SamePixels(Raster(r, r + view->rasterSize), RefBilevel(px, 40, 30, 17, 13), 17, 13, 1));

    ASSERT_EQ(ImgQueryDataScaled(img, &r, t, IMG_SCALED_BILEVEL_AS_GRAY, &view), KS_OK);
    EXPECT_EQ(view->bitsPerPixel, 4);
    EXPECT_EQ(view->size[0], 17);
    EXPECT_EQ(view->size[1], 13);
    // The gray view is expected to equal a bilevel scaling to twice the requested size, 34 x 26,
    // with each 2 x 2 block then counted into one 4-bit pixel.
    Raster twice = RefBilevel(px, 40, 30, 34, 26);
    for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 17; ++x) {
            int w = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) w += Get(&twice[(2 * y + dy) * CommonStride(34, 1)], 2 * x + dx, 1);
            ASSERT_EQ(Get(r + y * CommonStride(17, 4), x, 4), w == 4 ? 15u : 4u * w);
        }

    ImageObject *copy = nullptr;
    // One axis grows and the other shrinks, so widened runs and merged rows are checked together.
    const int32_t big[2] = {81, 7};
    ASSERT_EQ(ImgScaleCopy(&copy, img, big), KS_OK);
    EXPECT_TRUE(SamePixels(Pixels(copy), RefBilevel(px, 40, 30, 81, 7), 81, 7, 1));
    ImgDestroy(copy);

    std::vector<uint8_t> out(CommonStride(17, 1) * 13);
    ASSERT_EQ(ImgCopyDataOutScaled(img, out.data(), t, &view), KS_OK);
    EXPECT_TRUE(SamePixels(out, RefBilevel(px, 40, 30, 17, 13), 17, 13, 1));
    ImgDestroy(img);
}

}  // namespace
