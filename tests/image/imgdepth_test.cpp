// Bit-depth conversion against the gray formula, the threshold rule and the palette look-ups
// written from their definitions; the pairs refused before the destination changes.
#include <gtest/gtest.h>

#include <random>

#include "imgops_support.hpp"

namespace {

using namespace opstest;

// The weights add up to 256, so the shift by 8 keeps white at 255. The fraction is cut, not
// rounded: pure red gives 76 * 255 = 19380, and 19380 >> 8 = 75. Arguments come in the B, G, R
// order of the pixel bytes.
int RefGray(int b, int g, int r) { return (76 * r + 150 * g + 30 * b) >> 8; }
// Scales a percentage to 256ths, rounding halves away from zero; the sign split is needed because
// integer division cuts towards zero. 50 gives 12850 / 100 = 128, -10 gives -2610 / 100 = -26.
// Nothing is clamped, so a result may lie outside the range of a gray value.
long RefThreshold(long p) { return p >= 0 ? (p * 256 + 50) / 100 : (p * 256 - 50) / 100; }

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run and a
// failure can be repeated.
std::vector<uint8_t> Random(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(gen());
    return v;
}

TEST(Depth, RowToGrayAtEveryDepth) {
    uint8_t g[16];
    const uint8_t bits[2] = {0xA5, 0xC0};
    ImgRowToGray(g, bits, nullptr, 10, 1);
    const uint8_t want[10] = {255, 0, 255, 0, 0, 255, 0, 255, 255, 255};
    EXPECT_EQ(std::memcmp(g, want, 10), 0);
    // A white-is-zero palette is honoured.
    const uint8_t wiz[8] = {255, 255, 255, 0, 0, 0, 0, 0};
    ImgRowToGray(g, bits, wiz, 10, 1);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(g[i], 255 - want[i]);

    const uint8_t bgr[6] = {0, 0, 255, 10, 200, 30};
    ImgRowToGray(g, bgr, nullptr, 2, 24);
    EXPECT_EQ(g[0], 75);
    EXPECT_EQ(g[1], RefGray(10, 200, 30));

    uint8_t pal[1024];
    // Blue rises, green falls and red wraps modulo 256, so swapped channels or a wrong entry size
    // show in the gray value. Entry 3 is 3, 252, 21 and gives 39486 >> 8 = 154.
    for (int i = 0; i < 256; ++i) pal[4 * i] = uint8_t(i), pal[4 * i + 1] = uint8_t(255 - i), pal[4 * i + 2] = uint8_t(i * 7), pal[4 * i + 3] = 0;
    const uint8_t eight[3] = {0, 100, 255};
    ImgRowToGray(g, eight, pal, 3, 8);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g[i], RefGray(pal[4 * eight[i]], pal[4 * eight[i] + 1], pal[4 * eight[i] + 2]));
    ImgRowToGray(g, eight, nullptr, 3, 8);
    EXPECT_EQ(std::memcmp(g, eight, 3), 0);
    // High nibble first: indices 3, 10 and 15, found at palette offsets 12, 40 and 60. The count
    // of 3 ends the row in the middle of the second byte.
    const uint8_t nib[2] = {0x3A, 0xF0};
    ImgRowToGray(g, nib, pal, 3, 4);
    EXPECT_EQ(g[0], RefGray(pal[12], pal[13], pal[14]));
    EXPECT_EQ(g[1], RefGray(pal[40], pal[41], pal[42]));
    EXPECT_EQ(g[2], RefGray(pal[60], pal[61], pal[62]));
}

TEST(Depth, OneTo8ExpandsBits) {
    // A width of 29 leaves 3 unused bits in a 4-byte source row and 3 padding bytes in a 32-byte
    // gray row; the literals 4 and 32 below are these strides and must change with cx.
    const int cx = 29, cy = 5;
    const auto px = Random(CommonStride(cx, 1) * cy, 1);
    Object src(MakeObject(cx, cy, 1, px, IMG_ROWS_TOP_DOWN)), dst(MakeObject(3, 3, 24));
    ASSERT_EQ(ImgConvert(dst.get(), src.get(), 8, 0), 0u);
    int32_t bpp = 0;
    ImgQueryBitsPerPixel(dst.get(), &bpp);
    EXPECT_EQ(bpp, 8);
    uint8_t type = 0, order = 0;
    ImgQueryColorType(dst.get(), &type);
    ImgQueryRowOrder(dst.get(), &order);
    EXPECT_EQ(type, IMG_COLOR_GRAY);
    EXPECT_EQ(order, IMG_ROWS_TOP_DOWN);
    uint8_t *r = nullptr;
    ASSERT_EQ(ImgQueryData(dst.get(), &r), 0u);
    for (int y = 0; y < cy; ++y)
        for (int x = 0; x < cx; ++x) ASSERT_EQ(r[y * 32 + x], White(&px[y * 4], x) ? 255 : 0);

    // A held palette that says 0 = white inverts.
    uint8_t wiz[8] = {255, 255, 255, 0, 0, 0, 0, 0};
    // The bits stay the same, only the palette changes. The conversion goes into the destination
    // of the first run, and the raster pointer is asked for again instead of reusing the old one.
    ImgSetPaletteCopy(src.get(), wiz, nullptr);
    ASSERT_EQ(ImgConvert(dst.get(), src.get(), 8, 0), 0u);
    ASSERT_EQ(ImgQueryData(dst.get(), &r), 0u);
    for (int y = 0; y < cy; ++y)
        for (int x = 0; x < cx; ++x) ASSERT_EQ(r[y * 32 + x], White(&px[y * 4], x) ? 0 : 255);
}

TEST(Depth, PaletteTo24) {
    const int cx = 7, cy = 3;
    const auto p4 = Random(CommonStride(cx, 4) * cy, 2), p8 = Random(CommonStride(cx, 8) * cy, 3);
    uint8_t pal[1024];
    for (int i = 0; i < 1024; ++i) pal[i] = uint8_t(i * 13 + 5);
    for (bool withPalette : {false, true}) {
        for (int bpp : {4, 8}) {
            Object src(MakeObject(cx, cy, bpp, bpp == 4 ? p4 : p8)), dst(MakeObject(1, 1, 1));
            if (withPalette) ImgSetPaletteCopy(src.get(), pal, nullptr);
            ASSERT_EQ(ImgConvert(dst.get(), src.get(), 24, 0), 0u);
            uint8_t *r = nullptr;
            ASSERT_EQ(ImgQueryData(dst.get(), &r), 0u);
            const auto &px = bpp == 4 ? p4 : p8;
            const size_t ss = CommonStride(cx, bpp), ds = CommonStride(cx, 24);
            for (int y = 0; y < cy; ++y)
                for (int x = 0; x < cx; ++x) {
                    const int v = bpp == 8 ? px[y * ss + x] : (x % 2 ? px[y * ss + x / 2] & 15 : px[y * ss + x / 2] >> 4);
                    for (int c = 0; c < 3; ++c) {
                        // Without a palette a nibble is spread over the full range by 17, as 15 *
                        // 17 = 255, and an 8-bit value is used as it is; the three channels get
                        // the same gray.
                        const int want = withPalette ? pal[4 * v + c] : (bpp == 4 ? 17 * v : v);
                        ASSERT_EQ(r[y * ds + 3 * x + c], want) << bpp << " " << x << "," << y;
                    }
                }
        }
    }
    // 0x3A: entries 3 and 10; without palette 51 and 170.
    std::vector<uint8_t> one(4, 0);
    one[0] = 0x3A;
    Object src(MakeObject(2, 1, 4, one)), dst(MakeObject(1, 1, 1));
    ASSERT_EQ(ImgConvert(dst.get(), src.get(), 24, 0), 0u);
    uint8_t *r = nullptr;
    ImgQueryData(dst.get(), &r);
    EXPECT_EQ(r[0], 51);
    EXPECT_EQ(r[3], 170);
}

TEST(Depth, ThresholdTo1) {
    // A gray ramp at percent 50, 100, -10, 0 and more, against the threshold rule.
    std::vector<uint8_t> ramp(256);
    for (int i = 0; i < 256; ++i) ramp[i] = uint8_t(i);
    // The percentages reach past both ends: 100 gives threshold 256, so even 255 turns black; 0
    // gives 0, so only value 0 is black; -10 gives -26, which makes the whole ramp white.
    for (int p : {50, 100, -10, 0, 1, 99, 37, -1000, 1000}) {
        Object src(MakeObject(256, 1, 8, ramp)), dst(MakeObject(1, 1, 1));
        ASSERT_EQ(ImgConvert(dst.get(), src.get(), 1, p), 0u);
        uint8_t *r = nullptr;
        ASSERT_EQ(ImgQueryData(dst.get(), &r), 0u);
        for (int i = 0; i < 256; ++i) ASSERT_EQ(White(r, i), i > RefThreshold(p)) << p << " " << i;
    }
    // Percent 50: 0..128 black, 129.. white.
    EXPECT_EQ(RefThreshold(50), 128);

    // 24 -> 1, and 8 -> 1 through a palette.
    const int cx = 19, cy = 4;
    const auto rgb = Random(CommonStride(cx, 24) * cy, 8);
    Object s24(MakeObject(cx, cy, 24, rgb)), d1(MakeObject(1, 1, 8));
    ASSERT_EQ(ImgConvert(d1.get(), s24.get(), 1, 50), 0u);
    uint8_t *r = nullptr;
    ImgQueryData(d1.get(), &r);
    const size_t ss = CommonStride(cx, 24);
    for (int y = 0; y < cy; ++y)
        for (int x = 0; x < cx; ++x) {
            const uint8_t *p = &rgb[y * ss + 3 * x];
            ASSERT_EQ(White(r + 4 * y, x), RefGray(p[0], p[1], p[2]) > 128);
        }
    const uint8_t red[4] = {0, 0, 255, 0};
    Object sred(MakeObject(1, 1, 24, std::vector<uint8_t>(red, red + 4)));
    ASSERT_EQ(ImgConvert(d1.get(), sred.get(), 1, 50), 0u);
    ImgQueryData(d1.get(), &r);
    EXPECT_FALSE(White(r, 0));
    uint8_t type = 0;
    ImgQueryColorType(d1.get(), &type);
    EXPECT_EQ(type, IMG_COLOR_BILEVEL);

    uint8_t pal[1024] = {};
    for (int i = 0; i < 256; ++i) pal[4 * i + 2] = uint8_t(255 - i);  // red falls
    Object s8(MakeObject(256, 1, 8, ramp));
    ImgSetPaletteCopy(s8.get(), pal, nullptr);
    ASSERT_EQ(ImgConvert(d1.get(), s8.get(), 1, 20), 0u);
    ImgQueryData(d1.get(), &r);
    // The threshold is 51, and red 176 is the lowest that passes, with 13376 >> 8 = 52, so indices
    // 0 to 79 come out white and the rest black. Comparing raw indices would make the high ones
    // white instead.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(White(r, i), RefGray(0, 0, 255 - i) > RefThreshold(20)) << i;
}

TEST(Depth, RefusedPairsLeaveTheDestinationAlone) {
    Object src(MakeObject(8, 8, 24)), dst(MakeObject(3, 2, 1));
    const struct {
        int from, to;
    } pairs[] = {{24, 8}, {1, 24}, {4, 8}, {1, 4}, {8, 4}, {24, 4}, {4, 1}};
    for (auto p : pairs) {
        Object s(MakeObject(8, 8, p.from));
        EXPECT_EQ(ImgConvert(dst.get(), s.get(), p.to, 50), KSERR_NOT_IMPLEMENTED) << p.from << "->" << p.to;
        int32_t bpp = 0, size[2];
        ImgQueryBitsPerPixel(dst.get(), &bpp);
        ImgQuerySize(dst.get(), size);
        EXPECT_EQ(bpp, 1);
        EXPECT_EQ(size[0], 3);
    }
    // A 24-bit source could otherwise go to 1 bit or be copied, so these two errors come from
    // source and destination being the same object.
    EXPECT_EQ(ImgConvert(src.get(), src.get(), 1, 50), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgConvert(src.get(), src.get(), 24, 50), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgConvert(nullptr, src.get(), 1, 50), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(ImgConvert(dst.get(), nullptr, 1, 50), KSERR_ILLEGAL_HANDLE);

    // Same depth: a copy of the object.
    const auto px = Random(CommonStride(8, 24) * 8, 4);
    Object full(MakeObject(8, 8, 24, px));
    ASSERT_EQ(ImgConvert(dst.get(), full.get(), 24, 0), 0u);
    uint8_t *r = nullptr;
    ImgQueryData(dst.get(), &r);
    EXPECT_EQ(std::memcmp(r, px.data(), px.size()), 0);
}

TEST(Depth, LentDefaultTableIsReadWithinItsLength) {
    // The 2-entry default table lent back to an 8-bit object: entries past it read as 0.
    Object one(MakeObject(1, 1, 1));
    uint8_t *table = nullptr;
    ASSERT_EQ(ImgQueryPalette(one.get(), &table), 0u);
    std::vector<uint8_t> px(4, 0);
    px[0] = 1, px[1] = 200;
    Object src(MakeObject(2, 1, 8, px)), dst(MakeObject(1, 1, 1));
    // The table is lent, not copied, so its owner has to outlive the borrower: one is declared
    // before src and is therefore destroyed after it.
    ImgSetPalette(src.get(), table);
    ASSERT_EQ(ImgConvert(dst.get(), src.get(), 24, 0), 0u);
    uint8_t *r = nullptr;
    ImgQueryData(dst.get(), &r);
    EXPECT_EQ(r[0], 255);
    EXPECT_EQ(r[3], 0);
}

TEST(Depth, ExpandTo24InPlace) {
    // Thirteen 3-byte pixels take 39 bytes of a 40-byte row, which leaves one padding byte for the
    // 0xFF check; the source strides are 4 and 16.
    const int cx = 13, cy = 3;
    const auto p1 = Random(CommonStride(cx, 1) * cy, 6), p8 = Random(CommonStride(cx, 8) * cy, 7);
    Object a(MakeObject(cx, cy, 1, p1));
    ASSERT_EQ(ImgExpandTo24(a.get()), 0u);
    Object b(MakeObject(cx, cy, 8, p8));
    ASSERT_EQ(ImgExpandTo24(b.get()), 0u);
    const size_t ds = CommonStride(cx, 24);
    uint8_t *ra = nullptr, *rb = nullptr;
    ImgQueryData(a.get(), &ra);
    ImgQueryData(b.get(), &rb);
    for (int y = 0; y < cy; ++y) {
        for (int x = 0; x < cx; ++x)
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(ra[y * ds + 3 * x + c], White(&p1[y * 4], x) ? 255 : 0);
                ASSERT_EQ(rb[y * ds + 3 * x + c], p8[y * 16 + x]);
            }
        for (size_t i = 3 * cx; i < ds; ++i) {
            ASSERT_EQ(ra[y * ds + i], 0xFF);
            ASSERT_EQ(rb[y * ds + i], 0xFF);
        }
    }
    uint8_t type = 0;
    ImgQueryColorType(b.get(), &type);
    EXPECT_EQ(type, IMG_COLOR_RGB);

    const auto p4 = Random(CommonStride(cx, 4) * cy, 8);
    Object c(MakeObject(cx, cy, 4, p4));
    // A 4-bit image is no error but is not expanded either: the call returns 0 with depth and
    // raster unchanged, so a caller has to check the depth afterwards.
    ASSERT_EQ(ImgExpandTo24(c.get()), 0u);
    int32_t bpp = 0;
    ImgQueryBitsPerPixel(c.get(), &bpp);
    EXPECT_EQ(bpp, 4);
    uint8_t *rc = nullptr;
    ImgQueryData(c.get(), &rc);
    EXPECT_EQ(std::memcmp(rc, p4.data(), p4.size()), 0);
}

}  // namespace

namespace {

using namespace opstest;

TEST(Depth, ExpandTo24HonoursABilevelPalette) {
    std::vector<uint8_t> px(4, 0);
    px[0] = 0xA0;  // white, black, white, black
    Object img(MakeObject(4, 1, 1, px));
    uint8_t pal[8] = {10, 20, 30, 0, 200, 210, 220, 0};  // 0 = dark blue-green-red, 1 = light
    ImgSetPaletteCopy(img.get(), pal, nullptr);
    ASSERT_EQ(ImgExpandTo24(img.get()), 0u);
    uint8_t *r = nullptr;
    ImgQueryData(img.get(), &r);
    // A set bit takes entry 1 and a clear bit entry 0, written as B, G, R without the fourth byte;
    // 0xA0 starts with 1010, so the two entries alternate.
    const uint8_t want[12] = {200, 210, 220, 10, 20, 30, 200, 210, 220, 10, 20, 30};
    EXPECT_EQ(std::memcmp(r, want, 12), 0);
}

}  // namespace
