// Free-angle rotation and the further rotation routines against the inverse mapping written out
// in the test: destination pixel (c, r) of the box (minX, minY, maxX, maxY) shows source pixel
// ((cosX[c] + sinY[r]) >> 16, (cosY[r] - sinX[c]) >> 16), with cosX[c] = trunc(65536 cos (c + minX +
// 0.5)) and so on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "img.h"
#include "imgops.h"
#include "ksbutil.h"
#include "rixtest.hpp"

namespace {

using rixtest::CommonStride;
using Raster = std::vector<uint8_t>;

// Pixels are packed with the leftmost in the top bit, so x = 9 reads byte 1 shifted right by 6. x
// must not be negative; callers check it against the source width first.
unsigned Bit(const uint8_t *row, int64_t x) { return (row[x / 8] >> (7 - x % 8)) & 1u; }

// A fixed seed makes mt19937 give the same bytes on every run, so a failure can be repeated. The
// padding at the end of each row is filled with noise too.
Raster Random(int cx, int cy, int bpp, unsigned seed) {
    std::mt19937 gen(seed);
    Raster v(CommonStride(cx, bpp) * cy);
    for (auto &b : v) b = static_cast<uint8_t>(gen());
    return v;
}

// The reference frame, computed the way the definition reads.
struct Ref {
    // c and s are the cosine and sine of the angle. minX and minY are the box's top-left corner
    // relative to the rotation origin, and W and H are its size in pixels.
    double c, s;
    int minX, minY, W, H;
    // Turns three corners of the image; the fourth, (0, 0), stays put and is covered by the zeros
    // the bounds start from. For 100 x 100 at 45 degrees the corners truncate to (70, 70), (0,
    // 141) and (-70, 70), which gives minX = -71, minY = -1, W = 142 and H = 143.
    Ref(int cx, int cy, double deg) {
        const double pi = 4.0 * std::atan(1.0);
        c = std::cos(deg * pi / 180.0);
        s = std::sin(deg * pi / 180.0);
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        for (auto [x, y] : {std::pair{cx, 0}, {cx, cy}, {0, cy}}) {
            // Rounding to double before truncating matters where long double is wider. At 90
            // degrees the cosine is about 6e-17, so corner (100, 100) gives x slightly above -100;
            // the double rounds to -100, while truncating the long double directly would give -99.
            int xr = static_cast<int>(static_cast<double>(x * static_cast<long double>(c) - y * static_cast<long double>(s)));
            int yr = static_cast<int>(static_cast<double>(x * static_cast<long double>(s) + y * static_cast<long double>(c)));
            x0 = std::min(x0, xr), x1 = std::max(x1, xr), y0 = std::min(y0, yr), y1 = std::max(y1, yr);
        }
        // The box gets one extra pixel on each side, since the corners were truncated toward zero
        // and may lie up to a pixel further out.
        minX = x0 - 1, minY = y0 - 1, W = x1 + 1 - minX, H = y1 + 1 - minY;
    }
    // Converts to 16.16 fixed point, truncating toward zero: -0.5 becomes -32768, and a tiny value
    // such as 6e-17 becomes 0.
    int64_t T(double v) const { return static_cast<int64_t>(65536.0 * v); }
    // The two products are truncated separately and then added; truncating their sum instead could
    // differ by one unit and pick another pixel at a boundary. The results are still 16.16, so
    // callers shift them right by 16.
    void Map(int c0, int r, int64_t *px, int64_t *py) const {
        // The added 0.5 samples at the centre of the destination pixel; minX and minY move box
        // coordinates back to the rotation origin.
        const double vx = c0 + minX + 0.5, vy = r + minY + 0.5;
        *px = T(c * vx) + T(s * vy);
        *py = T(c * vy) - T(s * vx);
    }
};

TEST(RotatedSize, BoxOfTheCorners) {
    int32_t out[2];
    const int32_t sq[2] = {100, 100};
    ImgRotatedSize(out, sq, 45.0);
    EXPECT_EQ(out[0], 142);
    EXPECT_EQ(out[1], 143);
    int32_t x0, y0, x1, y1;
    const double pi = 4.0 * std::atan(1.0);
    // The box comes back as corners rather than a size: 71 - (-71) = 142 and 142 - (-1) = 143, the
    // same numbers ImgRotatedSize returned above.
    ImgRotatedBox(100, 100, std::cos(45 * pi / 180), std::sin(45 * pi / 180), &x0, &y0, &x1, &y1);
    EXPECT_EQ(x0, -71);
    EXPECT_EQ(x1, 71);
    EXPECT_EQ(y0, -1);
    EXPECT_EQ(y1, 142);
    // Negative angles and a full turn must go through the same corner arithmetic, extra border
    // included, instead of being reduced to a special case.
    for (double deg : {-90.0, 360.0, 7.5, 123.25, 200.0, 300.0}) {
        const int32_t s[2] = {37, 23};
        ImgRotatedSize(out, s, deg);
        Ref ref(37, 23, deg);
        EXPECT_EQ(out[0], ref.W) << deg;
        EXPECT_EQ(out[1], ref.H) << deg;
    }
}

TEST(RotateBWAngle, EqualsTheInverseMapping) {
    // -90 and 360 are here on purpose: they take the free-angle path. 37 x 23 turned by -90 must
    // become 25 x 39, the box with its border, and not the plain 23 x 37 of a quarter turn.
    for (double deg : {45.0, -90.0, 360.0, 3.7, 100.0, 181.0, 271.5, -33.0}) {
        for (auto [cx, cy] : {std::pair{100, 100}, {37, 23}, {9, 64}}) {
            SCOPED_TRACE(testing::Message() << deg << " " << cx << "x" << cy);
            Raster src = Random(cx, cy, 1, static_cast<unsigned>(deg * 10 + cx));
            ImageObject *img = nullptr;
            ASSERT_EQ(ImgCreate(&img), KS_OK);
            const int32_t size[2] = {cx, cy};
            ASSERT_EQ(ImgSetSize(img, size), KS_OK);
            ASSERT_EQ(ImgSetBitsPerPixel(img, 1), KS_OK);
            const ImgResolution res{200, 100, IMG_RES_DPI};
            ASSERT_EQ(ImgSetResolution(img, &res), KS_OK);
            ASSERT_EQ(ImgSetDataEx(img, src.data(), nullptr, nullptr), KS_OK);
            ASSERT_EQ(ImgRotate(img, deg), KS_OK);
            Ref ref(cx, cy, deg);
            ASSERT_EQ(img->size[0], ref.W);
            ASSERT_EQ(img->size[1], ref.H);
            // Only size grows to the box. nativeSize keeps the width from before the turn, and the
            // resolution is not swapped as it is for a quarter turn.
            EXPECT_EQ(img->nativeSize[0], cx);
            EXPECT_EQ(img->resolution.x, 200);
            const size_t ds = CommonStride(ref.W, 1), ss = CommonStride(cx, 1);
            for (int r = 0; r < ref.H; ++r)
                for (int c = 0; c < ref.W; ++c) {
                    unsigned want = 1;  // the last row is left as the white fill
                    if (r < ref.H - 1) {
                        int64_t px, py;
                        ref.Map(c, r, &px, &py);
                        // The right shift rounds down, not toward zero, so a point just left of
                        // the source, such as px = -1, lands in column -1 and counts as outside
                        // instead of reading column 0.
                        const int64_t sx = px >> 16, sy = py >> 16;
                        if (sx >= 0 && sx < cx && sy >= 0 && sy < cy) want = Bit(&src[sy * ss], sx);
                    }
                    ASSERT_EQ(Bit(img->raster + r * ds, c), want) << c << "," << r;
                }
            // Corners are white.
            EXPECT_EQ(Bit(img->raster, 0), 1u);
            ImgDestroy(img);
        }
    }
}

TEST(RotateBWAngle, TopDownComesBackBottomUpAndOtherDepthsAre9) {
    Raster src = Random(16, 8, 8, 1);
    ImageObject *img = nullptr;
    ASSERT_EQ(ImgCreate(&img), KS_OK);
    const int32_t size[2] = {16, 8};
    ASSERT_EQ(ImgSetSize(img, size), KS_OK);
    ASSERT_EQ(ImgSetBitsPerPixel(img, 8), KS_OK);
    ASSERT_EQ(ImgSetRowOrder(img, IMG_ROWS_TOP_DOWN, 0), KS_OK);
    ASSERT_EQ(ImgSetDataEx(img, src.data(), nullptr, nullptr), KS_OK);
    // 8 bpp has a quarter turn for 90, but -90 is not folded into 270; it reaches the free-angle
    // code, which refuses this depth. The row order has already been changed by then, so the error
    // does not leave the object as it was.
    EXPECT_EQ(ImgRotate(img, -90.0), KSERR_NOT_SUPPORTED);
    EXPECT_EQ(img->rowOrder, IMG_ROWS_BOTTOM_UP);
    // Row 0 now holds the former last row. 16 pixels at 8 bpp fill the stride exactly, so row 7
    // starts at byte 7 * 16.
    EXPECT_EQ(0, std::memcmp(img->raster, &src[7 * 16], 16));  // rows flipped, nothing else
    ImgDestroy(img);
}

// Images beyond 32767 pixels map through 64-bit tables: a wide single row turned by 180.5
// degrees keeps its far pixels where the mapping puts them.
TEST(RotateBWAngle, WideImagesMapWithoutOverflow) {
    // In 16.16 a coordinate of 70000 is 4587520000, more than 32 bits can hold, signed or
    // unsigned.
    const int cx = 70000, cy = 2;
    Raster src(CommonStride(cx, 1) * cy, 0xFF);
    // Byte 8749 holds columns 69992 to 69999, the last eight pixels of the row.
    src[(cx - 8) / 8] = 0x00;  // a black byte near the far end of row 0
    Ref ref(cx, cy, 0.5);
    Raster dst(CommonStride(ref.W, 1) * ref.H, 0xFF);
    const int32_t ss[2] = {cx, cy}, ds[2] = {ref.W, ref.H};
    ASSERT_EQ(ImgRotateBWAngle(dst.data(), src.data(), ds, ss, 0.5, 1), KS_OK);
    const size_t st = CommonStride(ref.W, 1);
    // Mismatches are counted and checked once at the end, so one bad table entry does not flood
    // the output or stop the scan early.
    int64_t black = 0, wrong = 0;
    for (int r = 0; r < ref.H - 1; ++r)
        for (int c = 0; c < ref.W; ++c) {
            int64_t px, py;
            ref.Map(c, r, &px, &py);
            const int64_t sx = px >> 16, sy = py >> 16;
            unsigned want = (sx >= 0 && sx < cx && sy >= 0 && sy < cy) ? Bit(&src[sy * CommonStride(cx, 1)], sx) : 1;
            unsigned got = Bit(&dst[r * st], c);
            black += !got;
            wrong += got != want;
        }
    EXPECT_EQ(wrong, 0);
    // Guards the test itself: without a black pixel in the result, zero mismatches would say
    // nothing about the far end of the row.
    EXPECT_GT(black, 0);
}

// Rows are painted a word at a time; every pixel still equals the mapping, at small and large
// angles, for both fills, on dense and on mostly white sources, and nothing outside the painted
// W x (H - 1) box (or the smaller destination) changes.
TEST(RotateBWAngle, WordRowsEqualTheMappingAndTouchNothingElse) {
    // None of these source widths is a multiple of 32: 300 leaves 12 bits over, 70 leaves 6 and
    // 513 leaves 1, so rows end inside a word.
    for (auto [cx, cy] : {std::pair{300, 200}, {70, 150}, {513, 9}}) {
        Raster dense = Random(cx, cy, 1, static_cast<unsigned>(cx));
        Raster sparse(CommonStride(cx, 1) * cy, 0xFF);
        std::mt19937 gen(static_cast<unsigned>(cy));
        // This gives 151 blocks for 300 x 200, 27 for 70 x 150 and 12 for 513 x 9. Blocks are up
        // to 9 x 6 and clipped at the image edge, so the padding stays white.
        for (int k = 0; k < cx * cy / 400 + 1; ++k) {  // a few black blocks
            const int x = static_cast<int>(gen() % cx), y = static_cast<int>(gen() % cy);
            for (int yy = y; yy < std::min(cy, y + 6); ++yy)
                for (int xx = x; xx < std::min(cx, x + 9); ++xx)
                    sparse[yy * CommonStride(cx, 1) + xx / 8] &= static_cast<uint8_t>(~(0x80u >> (xx % 8)));
        }
        for (double deg : {0.25, -0.25, 1.0, -2.5, 7.0, 33.0, 89.75, 135.0, 179.5, 190.0, 268.0, -45.0}) {
            for (const Raster *src : {&dense, &sparse}) {
                for (int fill : {0, 1}) {
                    for (int shrink : {0, 13}) {
                        SCOPED_TRACE(testing::Message() << deg << " " << cx << "x" << cy << " fill " << fill
                                                        << " shrink " << shrink);
                        Ref ref(cx, cy, deg);
                        // The clamp is needed for flat images: 513 x 9 at 0.25 degrees has a box
                        // 13 rows high, and taking away 13 would leave none.
                        const int dw = std::max(1, ref.W - shrink), dh = std::max(1, ref.H - shrink);
                        const size_t st = CommonStride(dw, 1), ss = CommonStride(cx, 1);
                        // 0x5A mixes zeros and ones, so a stray run of black or of white pixels
                        // changes it.
                        Raster dst(st * dh, 0x5A);
                        const int32_t ds[2] = {dw, dh}, sz[2] = {cx, cy};
                        ASSERT_EQ(ImgRotateBWAngle(dst.data(), src->data(), ds, sz, deg, fill), KS_OK);
                        for (int r = 0; r < dh; ++r)
                            for (int c = 0; c < static_cast<int>(st * 8); ++c) {
                                // Start from the preset pattern; it remains the expected value in
                                // the row padding and, when the destination has the full box
                                // height, in the box's last row. Only the painted area replaces it
                                // below.
                                unsigned want = Bit(Raster(1, 0x5A).data(), c % 8);
                                // Unlike ImgRotate, which fills its new raster white first, this
                                // call leaves the last box row exactly as the caller prepared it,
                                // whatever the fill value.
                                if (r < ref.H - 1 && c < std::min(dw, ref.W)) {
                                    int64_t px, py;
                                    ref.Map(c, r, &px, &py);
                                    const int64_t sx = px >> 16, sy = py >> 16;
                                    want = (sx >= 0 && sx < cx && sy >= 0 && sy < cy) ? Bit(&(*src)[sy * ss], sx)
                                                                                      : static_cast<unsigned>(fill);
                                }
                                ASSERT_EQ(Bit(&dst[r * st], c), want) << c << "," << r;
                            }
                    }
                }
            }
        }
    }
}

TEST(Rotate8Angle, MappingAndWhiteOutside) {
    for (double deg : {30.0, 90.0, 211.0}) {
        const int cx = 21, cy = 13;
        Raster src = Random(cx, cy, 8, 9);
        Ref ref(cx, cy, deg);
        // The 0x11 preset exposes rows that were not written: outside pixels must become 0xFF, and
        // that includes the last row, which the 1-bpp routine leaves alone.
        Raster dst(CommonStride(ref.W, 8) * ref.H, 0x11);
        const int32_t ss[2] = {cx, cy}, ds[2] = {ref.W, ref.H};
        ASSERT_EQ(ImgRotate8Angle(dst.data(), src.data(), ds, ss, deg), KS_OK);
        for (int r = 0; r < ref.H; ++r)  // all H rows
            for (int c = 0; c < ref.W; ++c) {
                int64_t px, py;
                ref.Map(c, r, &px, &py);
                const int64_t sx = px >> 16, sy = py >> 16;
                uint8_t want = (sx >= 0 && sx < cx && sy >= 0 && sy < cy) ? src[sy * CommonStride(cx, 8) + sx] : 0xFF;
                ASSERT_EQ(dst[r * CommonStride(ref.W, 8) + c], want) << deg << " " << c << "," << r;
            }
    }
}

TEST(Rotate24Bilinear, ExactPixelsKeepTheirValue) {
    const int cx = 9, cy = 7;
    Raster src = Random(cx, cy, 24, 2);
    for (double deg : {0.0, 90.0, 180.0, 270.0}) {
        Ref ref(cx, cy, deg);
        Raster dst(CommonStride(ref.W, 24) * ref.H, 0);
        const int32_t ss[2] = {cx, cy}, ds[2] = {ref.W, ref.H};
        ASSERT_EQ(ImgRotate24AngleBilinear(dst.data(), src.data(), ds, ss, deg), KS_OK);
        // At these angles every point falls on a pixel centre: the pixel itself, never black.
        for (int r = 0; r < ref.H; ++r)
            for (int c = 0; c < ref.W; ++c) {
                int64_t px, py;
                ref.Map(c, r, &px, &py);
                // Moves the origin from the pixel's corner to its centre, so whole numbers mean
                // exact pixels. At 0 degrees column 4 gives 3.5, or 229376; less 32768 that is
                // 196608, column 3 with fraction 0.
                px -= 32768, py -= 32768;
                const int64_t ix = px >> 16, iy = py >> 16;
                // Checks the premise of this part. It holds because the near-zero sine or cosine
                // at these angles truncates to 0 in each product, leaving only exact halves.
                ASSERT_EQ(px & 0xFFFF, 0);
                const uint8_t *d = &dst[r * CommonStride(ref.W, 24) + 3 * c];
                for (int k = 0; k < 3; ++k) {
                    uint8_t want = (ix >= 0 && ix < cx && iy >= 0 && iy < cy) ? src[iy * CommonStride(cx, 24) + 3 * ix + k] : 255;
                    ASSERT_EQ(d[k], want) << deg << " " << c << "," << r;
                }
            }
    }
    // Between pixels: a weighted mean, 64-bit weights.
    Ref ref(cx, cy, 33.0);
    Raster dst(CommonStride(ref.W, 24) * ref.H, 0);
    const int32_t ss[2] = {cx, cy}, ds[2] = {ref.W, ref.H};
    ASSERT_EQ(ImgRotate24AngleBilinear(dst.data(), src.data(), ds, ss, 33.0), KS_OK);
    for (int r = 0; r < ref.H; ++r)
        for (int c = 0; c < ref.W; ++c) {
            int64_t px, py;
            ref.Map(c, r, &px, &py);
            px -= 32768, py -= 32768;
            // Shift and mask agree for negative values: px = -16384 gives ix = -1 and fx = 49152,
            // which is -1 + 0.75 = -0.25.
            const int64_t ix = px >> 16, iy = py >> 16;
            // The weights need 64 bits, because 65536 * 65536 is already 2^32.
            const uint64_t fx = px & 0xFFFF, fy = py & 0xFFFF;
            for (int k = 0; k < 3; ++k) {
                uint8_t want = 255;
                // Index -1 still counts, since its right or lower neighbour may be a source pixel.
                // Index cx or cy does not, as both neighbours on that axis would lie outside.
                if (!(ix >= cx || iy >= cy || ix < -1 || iy < -1)) {
                    // Neighbours outside the source count as white, so the image's edges blend
                    // into the background.
                    auto at = [&](int64_t x, int64_t y) -> uint64_t {
                        return (x >= 0 && x < cx && y >= 0 && y < cy) ? src[y * CommonStride(cx, 24) + 3 * x + k] : 255;
                    };
                    // Each weight is cut to 16 bits before it is multiplied, so the four may add
                    // up to less than 65536. With fx = fy = 1 they are 65534, 0, 0 and 0, and four
                    // white neighbours yield 254, not 255. Any rewrite must keep this order to
                    // match.
                    uint64_t sum = (((65536 - fx) * (65536 - fy)) >> 16) * at(ix, iy) +
                                   ((fx * (65536 - fy)) >> 16) * at(ix + 1, iy) + ((fx * fy) >> 16) * at(ix + 1, iy + 1) +
                                   (((65536 - fx) * fy) >> 16) * at(ix, iy + 1);
                    want = static_cast<uint8_t>(std::min<uint64_t>(sum >> 16, 255));
                }
                ASSERT_EQ(dst[r * CommonStride(ref.W, 24) + 3 * c + k], want);
            }
        }
}

TEST(RotateBWAngleAspect, SquarePixelsAndStretchedOnes) {
    const int cx = 30, cy = 20;
    Raster src = Random(cx, cy, 1, 5);
    const int32_t ss[2] = {cx, cy};
    // num == den: the pixels of ImgRotateBWAngle.
    {
        Ref ref(cx, cy, 20.0);
        const int32_t ds[2] = {ref.W, ref.H};
        // Both buffers start out equal, so the bits neither call writes also compare equal.
        Raster a(CommonStride(ref.W, 1) * ref.H, 0xFF), b = a;
        ASSERT_EQ(ImgRotateBWAngle(a.data(), src.data(), ds, ss, 20.0, 1), KS_OK);
        // Only the ratio counts: 3 / 3 means no stretch, so the box of the plain 30 x 20 image
        // applies.
        ASSERT_EQ(ImgRotateBWAngleAspect(b.data(), src.data(), ds, ss, 20.0, 3, 3, 1), KS_OK);
        EXPECT_EQ(a, b);
    }
    // Ratio 3 / 2: destination row k shows rotated row trunc(k * 1.5) of the stretched image.
    {
        const double q = 1.5;
        const int hs = static_cast<int>(cy * q);
        // The box is that of the stretched image, 30 x 30 here, because the turn happens in
        // square-pixel space and rows are dropped afterwards.
        Ref ref(cx, hs, 20.0);
        const int32_t ds[2] = {ref.W, ref.H};
        Raster d(CommonStride(ref.W, 1) * ref.H, 0xA5);
        ASSERT_EQ(ImgRotateBWAngleAspect(d.data(), src.data(), ds, ss, 20.0, 3, 2, 0), KS_OK);
        // The 40-row box leaves 26 destination rows. k = 0, 1, 2, 3 show rotated rows 0, 1, 3, 4,
        // so every third row is skipped.
        const int picks = static_cast<int>(ref.H / q);
        for (int k = 0; k < picks; ++k) {
            const int r = static_cast<int>(k * q);
            // Row H - 1 of the box is not painted, so the comparison must not go past H - 2.
            if (r > ref.H - 2) break;
            for (int c = 0; c < ref.W; ++c) {
                int64_t px, py;
                ref.Map(c, r, &px, &py);
                const int64_t sx = px >> 16, sy = py >> 16;
                // The call passes fill 0, so points outside the source are black here.
                unsigned want = 0;
                if (sx >= 0 && sx < cx && sy >= 0 && sy < hs)
                    want = Bit(&src[static_cast<int>(sy / q) * CommonStride(cx, 1)], sx);
                ASSERT_EQ(Bit(&d[k * CommonStride(ref.W, 1)], c), want) << k << " " << c;
            }
        }
    }
    Raster d(1024, 0);
    const int32_t ds[2] = {10, 10};
    // A zero denominator and a negative numerator are both refused with an error code.
    EXPECT_EQ(ImgRotateBWAngleAspect(d.data(), src.data(), ds, ss, 20.0, 1, 0, 1), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgRotateBWAngleAspect(d.data(), src.data(), ds, ss, 20.0, -1, 2, 1), KSERR_ILLEGAL_PARAMETER);
}

TEST(RotateView, CopiesAtZeroAndKeepsOutside) {
    const int cx = 40, cy = 30;
    for (int bpp : {1, 8, 24}) {
        SCOPED_TRACE(bpp);
        Raster src = Random(cx, cy, bpp, bpp);
        // Gives the three depths one call shape, so the checks below are written once.
        auto run = [&](uint8_t *dst, const RECT *v, double deg) {
            return bpp == 1 ? ImgRotateViewBW(dst, src.data(), v, cx, cy, deg)
                   : bpp == 8 ? ImgRotateView8(dst, src.data(), v, cx, cy, deg)
                              : ImgRotateView24(dst, src.data(), v, cx, cy, deg);
        };
        RECT v;
        // The arguments are left, top, width and height: the view covers columns 5 to 17 and rows
        // 7 to 15, and the destination is sized for the view alone.
        UtlSetRECT(&v, 5, 7, 13, 9);
        Raster dst(CommonStride(13, bpp) * 9, 0x3C);
        ASSERT_EQ(run(dst.data(), &v, 0.0), KS_OK);
        for (int j = 0; j < 9; ++j)
            for (int i = 0; i < 13; ++i) {
                if (bpp == 1) {
                    ASSERT_EQ(Bit(&dst[j * CommonStride(13, 1)], i), Bit(&src[(7 + j) * CommonStride(cx, 1)], 5 + i));
                } else {
                    const int n = bpp / 8;
                    ASSERT_EQ(0, std::memcmp(&dst[j * CommonStride(13, bpp) + n * i],
                                             &src[(7 + j) * CommonStride(cx, bpp) + n * (5 + i)], n));
                }
            }
        // Partly outside: those pixels keep their value (white at 1 bpp).
        UtlSetRECT(&v, 35, 25, 10, 10);
        Raster out(CommonStride(10, bpp) * 10, 0x3C);
        ASSERT_EQ(run(out.data(), &v, 0.0), KS_OK);
        // Only the upper left 5 x 5 of this view lies on the source; pixel (9, 9) would be source
        // (44, 34). In the 0x3C preset its bit is 0, so reading 1 proves that the 1-bpp routine
        // wrote white there.
        if (bpp == 1)
            EXPECT_EQ(Bit(&out[9 * CommonStride(10, 1)], 9), 1u);
        else
            EXPECT_EQ(out[9 * CommonStride(10, bpp) + (bpp / 8) * 9], 0x3C);
        // Turned: the mapping of the tables.
        UtlSetRECT(&v, 20, 3, 15, 12);
        Raster t(CommonStride(15, bpp) * 12, 0x3C), want = t;
        ASSERT_EQ(run(t.data(), &v, 27.0), KS_OK);
        // The row terms use the complement angle b, matching tables built from 90 - deg. In exact
        // arithmetic cos b equals sin a, but the rounded values may differ.
        const double pi = 4.0 * std::atan(1.0), a = 27.0 * pi / 180, b = (90.0 - 27.0) * pi / 180;
        // At 1 bpp the expected buffer is white throughout, padding included, and the loop only
        // clears black bits. At 8 and 24 bpp the padding keeps 0x3C.
        if (bpp == 1) std::fill(want.begin(), want.end(), 0xFF);
        for (int j = 0; j < 12; ++j)
            for (int i = 0; i < 15; ++i) {
                // Here each term is cut to whole pixels before adding, while Ref::Map adds first
                // and shifts once. The turn is about the view's top-left corner: (0, 0) shows
                // source (20, 3), and (14, 0) has B = 12 and A = 6, so it shows (32, 9).
                const int64_t A = static_cast<int64_t>(65536 * std::sin(a) * (i + 0.5)) >> 16;
                const int64_t B = static_cast<int64_t>(65536 * std::cos(a) * (i + 0.5)) >> 16;
                const int64_t C = static_cast<int64_t>(65536 * std::cos(b) * (j + 0.5)) >> 16;
                const int64_t D = static_cast<int64_t>(65536 * std::sin(b) * (j + 0.5)) >> 16;
                const int64_t sx = 20 + B - C, sy = 3 + D + A;
                if (sx < 0 || sx >= cx || sy < 0 || sy >= cy) continue;
                if (bpp == 1) {
                    uint8_t &d = want[j * CommonStride(15, 1) + i / 8];
                    if (!Bit(&src[sy * CommonStride(cx, 1)], sx)) d &= ~(0x80 >> (i % 8));
                } else {
                    const int n = bpp / 8;
                    std::memcpy(&want[j * CommonStride(15, bpp) + n * i], &src[sy * CommonStride(cx, bpp) + n * sx], n);
                }
            }
        // Compares the whole buffer, so writes into the row padding would fail as well.
        EXPECT_EQ(t, want);
    }
}

}  // namespace
