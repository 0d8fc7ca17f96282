// Overlay and region copies held against per-pixel references: a 24-bit source pixel is copied
// when none of its bytes is 255; a 1-bit source pixel (x, y) of the region from the origin lands
// on destination pixel (pos.x + x - origin.x, pos.y + y - origin.y) when both exist, and where
// its mask bit is 0 it whitens the destination for a white-zero source (bit 0), clears it for a
// merge (bit 0), or is copied.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "img.h"
#include "imgops.h"
#include "imgops3.h"
#include "ksbutil.h"
#include "rixtest.hpp"

namespace {

using rixtest::CommonStride;
using Raster = std::vector<uint8_t>;

// Pixels run from the high bit down: x = 10 is byte 1, shifted right by 5, which is mask 0x20. x
// must not be negative.
bool Bit(const uint8_t *row, int x) { return (row[x / 8] >> (7 - x % 8)) & 1; }
void SetBit(uint8_t *row, int x, bool v) {
    if (v) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    else row[x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
}

// The standard fixes the output of mt19937 for a given seed, so a failing case comes back with the
// same bytes on every run and platform. Each buffer gets its own seed to keep source, destination
// and mask unrelated.
Raster RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Raster r(n);
    for (auto &b : r) b = static_cast<uint8_t>(gen());
    return r;
}

// Owns an image for one test. Pixels takes a copy of the whole raster, padding included, and reads
// the pointer anew on each call, because an overlay may convert the image and change its raster.
struct Object {
    ImageObject *img = nullptr;
    Object() { EXPECT_EQ(ImgCreate(&img), KS_OK); }
    ~Object() { ImgDestroy(img); }
    Raster Pixels() const { return Raster(img->raster, img->raster + img->rasterSize); }
};

// Sets size and depth before the data, since together they give the raster its length. Several
// callers pass a temporary that ends with the statement, so the tests rely on the object not
// needing the caller's buffer afterwards. The ASSERTs leave only this function; the calling test
// runs on.
void Make(ImageObject *img, int cx, int cy, int bpp, const Raster &pixels) {
    const int32_t size[2] = {cx, cy};
    ASSERT_EQ(ImgSetSize(img, size), KS_OK);
    ASSERT_EQ(ImgSetBitsPerPixel(img, bpp), KS_OK);
    ASSERT_EQ(ImgSetDataEx(img, const_cast<uint8_t *>(pixels.data()), nullptr, nullptr), KS_OK);
}

// ---- 1-bit copy -------------------------------------------------------------------------------

Raster RefCopyBW(Raster dst, int dw, int dh, const Raster &src, int sw, int sh, RECT pos, const int32_t *origin,
                 const int32_t *extent, bool whiteZero, bool merge, const Raster *mask) {
    // dst came in by value, so the caller's buffer stays as it was and can serve as the start of
    // the next case.
    const size_t ds = CommonStride(dw, 1), ss = CommonStride(sw, 1);
    // A null origin means (0, 0) and a null extent the full source size. The loops then cut the
    // region at the source edge, so an origin of x = 40 in a source 37 wide yields no pixels at
    // all.
    const int ox = origin ? origin[0] : 0, oy = origin ? origin[1] : 0;
    const int ew = extent ? extent[0] : sw, eh = extent ? extent[1] : sh;
    for (int sy = oy; sy < std::min(sh, oy + eh); ++sy)
        for (int sx = ox; sx < std::min(sw, ox + ew); ++sx) {
            const long dx = pos.x + static_cast<long>(sx - ox), dy = pos.y + static_cast<long>(sy - oy);
            // Clipping is done pixel by pixel in destination coordinates. This is slow, but it
            // shares no edge arithmetic with the code under test.
            if (dx < 0 || dy < 0 || dx >= dw || dy >= dh) continue;
            // The mask is read at the source position and with the source stride, so it moves with
            // the source and not with the destination.
            if (mask && Bit(&(*mask)[sy * ss], sx)) continue;
            const bool s = Bit(&src[sy * ss], sx);
            uint8_t *row = &dst[dy * ds];
            // White-zero is asked first and wins when both flags are set. In both special modes a
            // source bit of 1 leaves the destination alone; only the plain copy writes both
            // values.
            if (whiteZero) {
                if (!s) SetBit(row, static_cast<int>(dx), true);
            } else if (merge) {
                if (!s) SetBit(row, static_cast<int>(dx), false);
            } else {
                SetBit(row, static_cast<int>(dx), s);
            }
        }
    return dst;
}

TEST(CopyBW, EveryMergeOriginExtentMaskAndPlacement) {
    // No width is a multiple of 8, so the last used byte of each row is shared with padding bits.
    // Rows of 37 and of 41 pixels both take 8 bytes.
    const int sw = 37, sh = 23, dw = 41, dh = 29;
    const Raster src = RandomBytes(CommonStride(sw, 1) * sh, 1);
    const Raster dst0 = RandomBytes(CommonStride(dw, 1) * dh, 2);
    const Raster maskBits = RandomBytes(CommonStride(sw, 1) * sh, 3);
    const int32_t srcSize[2] = {sw, sh}, dstSize[2] = {dw, dh};
    // The whole source, an inner start, the very last pixel, and a start to the right of the
    // source. The extents likewise cover a part, an oversized region, an empty one and the exact
    // size.
    const int32_t origins[][2] = {{0, 0}, {3, 2}, {36, 22}, {40, 0}};
    const int32_t extents[][2] = {{7, 5}, {100, 100}, {0, 3}, {37, 23}};
    // Only x and y matter here. The places include cut on the left and below, cut on the far
    // sides, wholly to the left and wholly past the last row.
    const RECT places[] = {{0, 0, 0, 0}, {-5, -3, 0, 0}, {13, 7, 0, 0}, {30, 20, 0, 0}, {-100, 0, 0, 0}, {9, 40, 0, 0}, {1, 1, 0, 0}};
    Object mask;
    Make(mask.img, sw, sh, 1, maskBits);
    int cases = 0;
    for (int wz = 0; wz < 2; ++wz)
        for (int merge = 0; merge < 2; ++merge)
            for (int useMask = 0; useMask < 2; ++useMask)
                for (int o = -1; o < 4; ++o)
                    for (int e = -1; e < 4; ++e)
                        for (const RECT &pos : places) {
                            const int32_t *origin = o < 0 ? nullptr : origins[o];
                            const int32_t *extent = e < 0 ? nullptr : extents[e];
                            Raster got = dst0;
                            ASSERT_EQ(ImgCopyBW(got.data(), dstSize, src.data(), srcSize, &pos, origin, extent, wz,
                                                merge, useMask ? mask.img : nullptr),
                                      KS_OK);
                            const Raster want = RefCopyBW(dst0, dw, dh, src, sw, sh, pos, origin, extent, wz, merge,
                                                          useMask ? &maskBits : nullptr);
                            // Whole buffers are compared, so a write into the padding or outside
                            // the region fails as well as a wrong pixel.
                            ASSERT_EQ(got, want) << "wz " << wz << " merge " << merge << " mask " << useMask
                                                 << " origin " << o << " extent " << e << " pos " << pos.x << ","
                                                 << pos.y;
                            ++cases;
                        }
    // 1400 combinations. The count shows that the nested loops really ran in full.
    EXPECT_EQ(cases, 2 * 2 * 2 * 5 * 5 * 7);
}

TEST(CopyBW, WideRowsAtEveryBitOffset) {
    // Rows long enough for the word-wide paths, at every alignment of source and destination.
    const int sw = 301, sh = 3, dw = 333, dh = 4;
    // A source row of 301 pixels takes 40 bytes and a destination row of 333 takes 44.
    const Raster src = RandomBytes(CommonStride(sw, 1) * sh, 11);
    const Raster dst0 = RandomBytes(CommonStride(dw, 1) * dh, 12);
    const Raster maskBits = RandomBytes(CommonStride(sw, 1) * sh, 13);
    Object mask;
    Make(mask.img, sw, sh, 1, maskBits);
    const int32_t srcSize[2] = {sw, sh}, dstSize[2] = {dw, dh};
    for (int wz = 0; wz < 2; ++wz)
        for (int merge = 0; merge < 2; ++merge)
            for (int useMask = 0; useMask < 2; ++useMask)
                for (int ox = 0; ox < 8; ++ox)
                    for (int px = -9; px < 9; ++px) {
                        // Origins 0 to 7 and positions -9 to 8 bring together every pair of bit
                        // offsets in source and destination. Negative positions also move the
                        // first source pixel: origin 7 at position -9 starts reading at pixel 16.
                        const int32_t origin[2] = {ox, 1};
                        // Row 1 goes to row 1, so source rows 1 and 2 are copied and destination
                        // rows 0 and 3 must come out unchanged.
                        const RECT pos = {px, 1, 0, 0};
                        Raster got = dst0;
                        ASSERT_EQ(ImgCopyBW(got.data(), dstSize, src.data(), srcSize, &pos, origin, nullptr, wz, merge,
                                            useMask ? mask.img : nullptr),
                                  KS_OK);
                        ASSERT_EQ(got, RefCopyBW(dst0, dw, dh, src, sw, sh, pos, origin, nullptr, wz, merge,
                                                 useMask ? &maskBits : nullptr))
                            << wz << merge << useMask << " origin " << ox << " pos " << px;
                    }
}

TEST(CopyBW, BadMaskAndNegativeRegions) {
    const int32_t size[2] = {16, 4};
    // Black source on a white destination: any pixel copied before a refusal would show in the
    // last check.
    Raster src(8 * 4, 0x00), dst(8 * 4, 0xFF);
    const RECT pos = {0, 0, 0, 0};
    Object wrongSize, wrongDepth;
    // 15 and 16 pixels both have 4-byte rows, so this mask can only be told apart by its size, not
    // by its stride. The second mask has the right size and only the depth is wrong.
    Make(wrongSize.img, 15, 4, 1, Raster(4 * 4));
    Make(wrongDepth.img, 16, 4, 8, Raster(16 * 4));
    EXPECT_EQ(ImgCopyBW(dst.data(), size, src.data(), size, &pos, nullptr, nullptr, 0, 0, wrongSize.img),
              KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgCopyBW(dst.data(), size, src.data(), size, &pos, nullptr, nullptr, 0, 0, wrongDepth.img),
              KSERR_ILLEGAL_PARAMETER);
    // One negative component is enough. The same pair is tried first as origin, then as extent.
    const int32_t negative[2] = {-1, 0};
    EXPECT_EQ(ImgCopyBW(dst.data(), size, src.data(), size, &pos, negative, nullptr, 0, 0, nullptr),
              KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgCopyBW(dst.data(), size, src.data(), size, &pos, nullptr, negative, 0, 0, nullptr),
              KSERR_ILLEGAL_PARAMETER);
    // All four calls must refuse before touching the destination.
    EXPECT_EQ(dst, Raster(8 * 4, 0xFF));
}

TEST(CopyBW, ListedCases) {
    // 16 pixels fill 2 bytes of each 4-byte row, which leaves bytes 2 and 3 as padding.
    const int32_t size[2] = {16, 2};
    const RECT pos = {0, 0, 0, 0};
    const Raster white(4 * 2, 0xFF), black(4 * 2, 0x00);
    // A merge of an all-white source changes nothing; a plain copy makes the region white.
    Raster dst = black;
    ASSERT_EQ(ImgCopyBW(dst.data(), size, white.data(), size, &pos, nullptr, nullptr, 0, 1, nullptr), KS_OK);
    EXPECT_EQ(dst, black);
    ASSERT_EQ(ImgCopyBW(dst.data(), size, white.data(), size, &pos, nullptr, nullptr, 0, 0, nullptr), KS_OK);
    for (int y = 0; y < 2; ++y) {
        // The AND is 0xFF only if both bytes are.
        EXPECT_EQ(dst[4 * y] & dst[4 * y + 1], 0xFF);
        EXPECT_EQ(dst[4 * y + 2], 0x00);  // padding untouched
    }
    // White-zero: source bits 0 whiten.
    dst = black;
    ASSERT_EQ(ImgCopyBW(dst.data(), size, black.data(), size, &pos, nullptr, nullptr, 1, 0, nullptr), KS_OK);
    EXPECT_EQ(dst[0], 0xFF);
    // A mask of all 1 protects everything.
    Object mask;
    // The source is white and the destination black, so a single unprotected pixel would be
    // visible.
    Make(mask.img, 16, 2, 1, white);
    dst = black;
    ASSERT_EQ(ImgCopyBW(dst.data(), size, white.data(), size, &pos, nullptr, nullptr, 0, 0, mask.img), KS_OK);
    EXPECT_EQ(dst, black);
}

// ---- 24-bit copy ------------------------------------------------------------------------------

TEST(CopyRegion24, TransparencyAndClipping) {
    const int32_t dsz[2] = {20, 20}, ssz[2] = {10, 10};
    const size_t ds = CommonStride(20, 24), ss = CommonStride(10, 24);
    Raster src(ss * 10);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            // The first two bytes hold the pixel's own coordinates, so a destination pixel tells
            // which source pixel landed on it.
            uint8_t *p = &src[y * ss + 3 * x];
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = static_cast<uint8_t>(x == 9 && y == 9 ? 255 : 100);  // one pixel with red 255
        }
    Raster dst(ds * 20, 7);
    // Source pixel (3, 4) lands on (0, 0), which leaves 7 columns and 6 rows visible. The
    // transparent source pixel (9, 9) would land on (6, 5), hence the exception below.
    const RECT pos = {-3, -4, 0, 0};
    ASSERT_EQ(ImgCopyRegion24(dst.data(), dsz, src.data(), ssz, &pos, nullptr, nullptr), KS_OK);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            const uint8_t *p = &dst[y * ds + 3 * x];
            const bool inside = x < 7 && y < 6 && !(x == 6 && y == 5);
            if (inside) {
                EXPECT_EQ(p[0], x + 3);
                EXPECT_EQ(p[1], y + 4);
                EXPECT_EQ(p[2], 100);
            } else {
                EXPECT_EQ(p[0] | p[1] | p[2], 7) << x << "," << y;
            }
        }
    // All white, pure red: nothing copied.  An extent beyond the source is cut to it.
    Raster whiteSrc(ss * 10, 255), redSrc(ss * 10, 0), before = dst;
    // One byte of 255 makes a pixel transparent even when the other two are 0. i is split into row
    // i / 10 and column i % 10.
    for (int i = 0; i < 100; ++i) redSrc[(i / 10) * ss + 3 * (i % 10) + 2] = 255;
    const RECT at = {2, 2, 0, 0};
    ASSERT_EQ(ImgCopyRegion24(dst.data(), dsz, whiteSrc.data(), ssz, &at, nullptr, nullptr), KS_OK);
    ASSERT_EQ(ImgCopyRegion24(dst.data(), dsz, redSrc.data(), ssz, &at, nullptr, nullptr), KS_OK);
    EXPECT_EQ(dst, before);
    const int32_t big[2] = {50, 50};
    Raster gray(ss * 10, 9);
    // The source covers 5 to 14 on both axes once the extent of 50 is cut to 10.
    const RECT at5 = {5, 5, 0, 0};
    ASSERT_EQ(ImgCopyRegion24(dst.data(), dsz, gray.data(), ssz, &at5, nullptr, big), KS_OK);
    EXPECT_EQ(dst[15 * ds + 3 * 15], 7);  // (15, 15) lies past the 10 x 10 source
    EXPECT_EQ(dst[14 * ds + 3 * 14], 9);
    // Edges that only touch copy nothing.
    before = dst;
    // Columns run from 0 to 19, so x = 20 is the first one outside.
    const RECT touch = {20, 0, 0, 0};
    ASSERT_EQ(ImgCopyRegion24(dst.data(), dsz, gray.data(), ssz, &touch, nullptr, nullptr), KS_OK);
    EXPECT_EQ(dst, before);
}

// ---- Overlay ----------------------------------------------------------------------------------

TEST(ImgOverlay, RefusedPairsConvertNothing) {
    Object dst8, src24;
    Make(dst8.img, 8, 8, 8, Raster(8 * 8, 1));
    Make(src24.img, 4, 4, 24, RandomBytes(CommonStride(4, 24) * 4, 5));
    // Copies taken before the call, to show that a refused pair leaves both rasters as they were.
    const Raster srcBefore = src24.Pixels(), dstBefore = dst8.Pixels();
    const RECT pos = {0, 0, 0, 0};
    EXPECT_EQ(ImgOverlay(dst8.img, src24.img, &pos, nullptr, nullptr, nullptr, 0, nullptr), KSERR_NOT_SUPPORTED);
    // The depth must still be 24: the pair is judged before the source is converted, because a
    // conversion changes the caller's own object.
    EXPECT_EQ(src24.img->bitsPerPixel, 24);
    EXPECT_EQ(src24.Pixels(), srcBefore);
    EXPECT_EQ(dst8.Pixels(), dstBefore);
    Object dst8b, src8;
    Make(dst8b.img, 8, 8, 8, Raster(8 * 8, 1));
    Make(src8.img, 4, 4, 8, Raster(4 * 4, 2));
    EXPECT_EQ(ImgOverlay(dst8b.img, src8.img, &pos, nullptr, nullptr, nullptr, 0, nullptr), KSERR_NOT_SUPPORTED);
    Object dst1, src4;
    Make(dst1.img, 8, 8, 1, Raster(4 * 8, 0xFF));
    // 8 pixels at 4 bpp fill exactly 4 bytes, the same row length as the 1-bit destination.
    Make(src4.img, 8, 8, 4, Raster(4 * 8, 0x12));
    EXPECT_EQ(ImgOverlay(dst1.img, src4.img, &pos, nullptr, nullptr, nullptr, 0, nullptr), KSERR_NOT_SUPPORTED);
    EXPECT_EQ(src4.img->bitsPerPixel, 4);
    EXPECT_EQ(ImgOverlay(dst1.img, nullptr, &pos, nullptr, nullptr, nullptr, 0, nullptr), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(ImgOverlay(nullptr, src4.img, &pos, nullptr, nullptr, nullptr, 0, nullptr), KSERR_ILLEGAL_HANDLE);
}

TEST(ImgOverlay, MaskThatDoesNotFitIsRefusedBeforeTheDither) {
    Object dst, src, mask;
    Make(dst.img, 16, 8, 1, Raster(4 * 8, 0xFF));
    Make(src.img, 6, 6, 24, RandomBytes(CommonStride(6, 24) * 6, 6));
    // One pixel narrower than the 6 x 6 source.
    Make(mask.img, 5, 6, 1, Raster(4 * 6));
    const RECT pos = {0, 0, 0, 0};
    EXPECT_EQ(ImgOverlay(dst.img, src.img, &pos, nullptr, nullptr, nullptr, 0, mask.img), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(src.img->bitsPerPixel, 24);
    // With a size the mask must have the scaled size.
    const int32_t size[2] = {5, 6};
    // The same mask fits now, since it is held against the 5 x 6 result of the scaling. The source
    // could be used again because the refused call had left it at 24 bits.
    EXPECT_EQ(ImgOverlay(dst.img, src.img, &pos, size, nullptr, nullptr, 0, mask.img), KS_OK);
    EXPECT_EQ(src.img->bitsPerPixel, 1);
}

TEST(ImgOverlay, TwentyFourBitSourceOnBilevelIsDitheredClusteredFour) {
    Object dst, src;
    const int sw = 21, sh = 13, dw = 40, dh = 30;
    const Raster px = RandomBytes(CommonStride(sw, 24) * sh, 7);
    const Raster base = RandomBytes(CommonStride(dw, 1) * dh, 8);
    Make(dst.img, dw, dh, 1, base);
    Make(src.img, sw, sh, 24, px);
    // Source rows 1 to 9 go to rows -2 to 6, so the first two are cut off. Columns 2 to 16 go to
    // 11 to 25, which starts in the middle of a byte.
    const RECT pos = {11, -2, 0, 0};
    const int32_t origin[2] = {2, 1}, extent[2] = {15, 9};
    ASSERT_EQ(ImgOverlay(dst.img, src.img, &pos, nullptr, origin, extent, 1, nullptr), KS_OK);
    EXPECT_EQ(src.img->bitsPerPixel, 1);
    Raster dithered(CommonStride(sw, 1) * sh);
    const int32_t ssz[2] = {sw, sh};
    // The expected dither is made from the untouched input px, since the object itself has been
    // converted by now.
    ASSERT_EQ(ImgDitherClustered(dithered.data(), px.data(), nullptr, ssz, 24, 4), KS_OK);
    // The whole source is dithered, not only the region that gets copied.
    EXPECT_EQ(src.Pixels(), dithered);
    // The 1 passed to ImgOverlay asks for a merge: black source pixels clear the destination and
    // white ones leave it alone.
    EXPECT_EQ(dst.Pixels(), RefCopyBW(base, dw, dh, dithered, sw, sh, pos, origin, extent, false, true, nullptr));
}

TEST(ImgOverlay, BilevelAndGraySourcesOnTwentyFourBits) {
    Object dst, one, gray;
    const int dw = 12, dh = 6;
    Make(dst.img, dw, dh, 24, Raster(CommonStride(dw, 24) * dh, 50));
    Make(one.img, 4, 2, 1, Raster{0x50, 0, 0, 0, 0xF0, 0, 0, 0});  // row 0: black, white, black, white
    Raster g(4 * 2);
    g[0] = 10;
    g[1] = 255;  // white: transparent
    // Only 255 is transparent; 254 is almost white but must be copied.
    g[2] = 254;
    g[3] = 0;
    g[4] = 128;
    g[5] = 128;
    g[6] = 128;
    g[7] = 128;
    Make(gray.img, 4, 2, 8, g);
    const RECT p1 = {0, 0, 0, 0}, p2 = {6, 3, 0, 0};
    ASSERT_EQ(ImgOverlay(dst.img, one.img, &p1, nullptr, nullptr, nullptr, 0, nullptr), KS_OK);
    ASSERT_EQ(ImgOverlay(dst.img, gray.img, &p2, nullptr, nullptr, nullptr, 0, nullptr), KS_OK);
    EXPECT_EQ(one.img->bitsPerPixel, 24);
    EXPECT_EQ(gray.img->bitsPerPixel, 24);
    EXPECT_EQ(one.img->raster[CommonStride(4, 24) - 1], 0xFF);  // bytes behind the last pixel white
    const size_t ds = CommonStride(dw, 24);
    // Reads just the first of the three bytes, which is enough because all values here are gray.
    auto px = [&](int x, int y) { return dst.img->raster[y * ds + 3 * x]; };
    EXPECT_EQ(px(0, 0), 0);
    EXPECT_EQ(px(1, 0), 50);
    EXPECT_EQ(px(2, 0), 0);
    EXPECT_EQ(px(3, 0), 50);
    // Row 1 of the 1-bit source is 0xF0, four white pixels, so nothing is pasted there.
    EXPECT_EQ(px(0, 1), 50);
    EXPECT_EQ(px(6, 3), 10);
    EXPECT_EQ(px(7, 3), 50);
    EXPECT_EQ(px(8, 3), 254);
    EXPECT_EQ(px(9, 3), 0);
    EXPECT_EQ(px(6, 4), 128);
    // The gray source covers columns 6 to 9, and this is the first one to its right.
    EXPECT_EQ(px(10, 3), 50);
}

TEST(ImgOverlay, SizeEqualToTheSourceKeepsTheExtentOtherSizesScale) {
    const int sw = 10, sh = 8;
    const Raster px = RandomBytes(CommonStride(sw, 24) * sh, 9);
    const RECT pos = {1, 1, 0, 0};
    const int32_t same[2] = {sw, sh}, extent[2] = {3, 3};
    {
        Object dst, src;
        Make(dst.img, 20, 20, 24, Raster(CommonStride(20, 24) * 20, 0));
        Make(src.img, sw, sh, 24, px);
        ASSERT_EQ(ImgOverlay(dst.img, src.img, &pos, same, nullptr, extent, 0, nullptr), KS_OK);
        Raster want(CommonStride(20, 24) * 20, 0);
        const int32_t dsz[2] = {20, 20};
        // The same extent is passed on, because a size equal to the source counts as no scaling.
        ImgCopyRegion24(want.data(), dsz, px.data(), same, &pos, nullptr, extent);
        EXPECT_EQ(dst.Pixels(), want);
    }
    {
        Object dst, src, scaled;
        Make(dst.img, 20, 20, 24, Raster(CommonStride(20, 24) * 20, 0));
        Make(src.img, sw, sh, 24, px);
        const int32_t size[2] = {17, 5};
        ASSERT_EQ(ImgOverlay(dst.img, src.img, &pos, size, nullptr, extent, 0, nullptr), KS_OK);
        // Repeats the scaling on the source after the overlay. This works only because the overlay
        // left that object at its own size and depth.
        ASSERT_EQ(ImgScale(scaled.img, src.img, size), KS_OK);
        Raster want(CommonStride(20, 24) * 20, 0);
        const int32_t dsz[2] = {20, 20};
        ImgCopyRegion24(want.data(), dsz, scaled.img->raster, size, &pos, nullptr, nullptr);  // extent dropped
        EXPECT_EQ(dst.Pixels(), want);
        EXPECT_EQ(src.img->size[0], sw);  // the source itself is not scaled
    }
}

TEST(ImgOverlay, TopDownObjectsAreTurnedBottomUpFirst) {
    Object dst, src;
    // Destination 8 x 4 top-down, white; source 8 x 1 black.
    Make(dst.img, 8, 4, 1, Raster(4 * 4, 0xFF));
    // With the last argument 0 the bytes stay put and are merely read as top-down from here on.
    ASSERT_EQ(ImgSetRowOrder(dst.img, IMG_ROWS_TOP_DOWN, 0), KS_OK);
    dst.img->raster[0] = 0x0F;  // the top image row, first in the top-down raster
    Make(src.img, 8, 1, 1, Raster(4, 0x00));
    const RECT pos = {0, 0, 0, 0};  // the bottom image row
    ASSERT_EQ(ImgOverlay(dst.img, src.img, &pos, nullptr, nullptr, nullptr, 0, nullptr), KS_OK);
    EXPECT_EQ(dst.img->rowOrder, IMG_ROWS_BOTTOM_UP);
    EXPECT_EQ(dst.img->raster[0], 0x00);   // bottom row, pasted
    // Row 3 starts at byte 12. The marker moved there from byte 0, so the rows were turned before
    // the paste.
    EXPECT_EQ(dst.img->raster[12], 0x0F);  // top row, now last
}

TEST(ImgOverlay, WhiteZeroPaletteOnlyWhitens) {
    Object dst, src;
    Make(dst.img, 8, 1, 1, Raster(4, 0x00));
    Make(src.img, 8, 1, 1, Raster{0x0F, 0, 0, 0});
    // Four bytes per entry: index 0 is white and index 1 black, the reverse of the usual bilevel
    // meaning.
    uint8_t pal[8] = {255, 255, 255, 0, 0, 0, 0, 0};
    ASSERT_EQ(ImgSetPaletteCopy(src.img, pal, nullptr), KS_OK);
    const RECT pos = {0, 0, 0, 0};
    ASSERT_EQ(ImgOverlay(dst.img, src.img, &pos, nullptr, nullptr, nullptr, 1, nullptr), KS_OK);
    // 0x0F has its four zero bits on the left. Those whiten the first four pixels, and the bits of
    // 1 write nothing.
    EXPECT_EQ(dst.img->raster[0], 0xF0);
}

}  // namespace
