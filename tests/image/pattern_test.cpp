// Inversion, pad bits, pattern tiles and shading: the listed pattern rows bit for bit, the black
// and white ends and the white counts of the other patterns, the tile index (p * 31 + 50) / 100,
// the origin shift (row r takes tile row (r - oy) mod 8 rotated left by ox) and the shade
// 255 - min(c + 3 shade / 4, 255).
#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <vector>

#include "img.h"
#include "imgops3.h"
#include "rixtest.hpp"

namespace {

using Raster = std::vector<uint8_t>;

// Counts the 1 bits, which are white, over the 8 rows of a tile, so the result lies between 0 and
// 64.
int White(const uint8_t *rows) {
    int n = 0;
    for (int r = 0; r < 8; ++r) n += static_cast<int>(std::bitset<8>(rows[r]).count());
    return n;
}

TEST(Patterns, ListedRowsBitForBit) {
    const uint8_t listed[4][4][8] = {
        {{168, 0, 34, 0, 138, 0, 34, 0}, {170, 64, 170, 0, 170, 4, 170, 0}, {234, 85, 170, 85, 174, 85, 170, 85},
         {255, 213, 255, 85, 255, 93, 255, 85}},
        {{0, 34, 0, 136, 0, 34, 0, 136}, {0, 170, 0, 170, 0, 170, 0, 170}, {85, 170, 85, 170, 85, 170, 85, 170},
         {85, 255, 85, 255, 85, 255, 85, 255}},
        {{0, 8, 0, 102, 0, 128, 0, 102}, {0, 51, 1, 204, 0, 51, 16, 204}, {153, 102, 102, 155, 153, 102, 102, 185},
         {238, 119, 187, 253, 238, 119, 187, 223}},
        {{0, 136, 68, 0, 0, 136, 68, 0}, {136, 68, 34, 17, 136, 68, 34, 17}, {204, 51, 51, 204, 204, 51, 51, 204},
         {255, 153, 255, 102, 255, 153, 255, 102}},
    };
    // The pattern index that belongs to each of the four columns of the table.
    const int index[4] = {4, 8, 16, 24};
    for (uint8_t set = 0; set < 4; ++set)
        for (int k = 0; k < 4; ++k) {
            const uint8_t *rows = ImgPatternRows(set, index[k]);
            ASSERT_NE(rows, nullptr);
            EXPECT_EQ(std::memcmp(rows, listed[set][k], 8), 0) << "set " << int(set) << " pattern " << index[k];
        }
}

TEST(Patterns, EndsAndWhiteCounts) {
    for (uint8_t set = 0; set < 4; ++set) {
        EXPECT_EQ(White(ImgPatternRows(set, 0)), 0);
        EXPECT_EQ(White(ImgPatternRows(set, 31)), 64);
        int previous = 0;
        // Pattern i has about 2i white pixels, give or take 2: pattern 16 has 30 to 34 of 64. The
        // strict growth also keeps any two neighbours from being equally bright.
        for (int i = 1; i <= 30; ++i) {
            const int n = White(ImgPatternRows(set, i));
            EXPECT_GE(n, 2 * i - 2) << "set " << int(set) << " pattern " << i;
            EXPECT_LE(n, 2 * i + 2) << "set " << int(set) << " pattern " << i;
            EXPECT_GT(n, previous) << "set " << int(set) << " pattern " << i << " grows";
            previous = n;
        }
    }
    // The first set and the first index past the end give null, so callers can tell them from a
    // real tile.
    EXPECT_EQ(ImgPatternRows(4, 1), nullptr);
    EXPECT_EQ(ImgPatternRows(0, 32), nullptr);
}

TEST(Patterns, StylesOfTheSets) {
    // Sets 0 and 1 only add pixels from one pattern to the next.
    for (uint8_t set = 0; set < 2; ++set)
        for (int i = 1; i < 32; ++i) {
            const uint8_t *a = ImgPatternRows(set, i - 1), *b = ImgPatternRows(set, i);
            // a & ~b keeps the pixels that are white in the darker pattern but not in the lighter
            // one. It must be 0 in every row.
            for (int r = 0; r < 8; ++r) EXPECT_EQ(a[r] & ~b[r], 0) << "set " << int(set) << " pattern " << i;
        }
    // Every pattern repeats under a shift by 4 rows and 4 columns.
    for (uint8_t set = 0; set < 4; ++set)
        for (int i = 0; i < 32; ++i) {
            const uint8_t *p = ImgPatternRows(set, i);
            for (int r = 0; r < 4; ++r) {
                // Turning a byte by 4 swaps its halves. Row 0 of set 0, pattern 4 is 168 (0xA8),
                // and row 4 is 138 (0x8A).
                const uint8_t rotated = static_cast<uint8_t>((p[r] << 4) | (p[r] >> 4));
                EXPECT_EQ(p[r + 4], rotated) << "set " << int(set) << " pattern " << i << " row " << r;
            }
        }
}

TEST(FillPattern, IndexAndBuffer) {
    // A tile takes 32 bytes. The 8 extra ones show whether a call writes just the tile or the
    // whole buffer.
    uint8_t tile[40];
    auto fill = [&](int p, uint8_t set, uint32_t bytes = 40) {
        // The marker is neither black nor white, so an untouched byte can be recognised after each
        // call.
        std::memset(tile, 0x5A, sizeof tile);
        return ImgFillPattern(p, tile, bytes, set);
    };
    ASSERT_EQ(fill(0, 1), KS_OK);
    for (uint8_t b : tile) EXPECT_EQ(b, 0x00);  // every byte of the buffer
    ASSERT_EQ(fill(100, 1), KS_OK);               // index 31: the all-white pattern, 32 bytes
    for (int i = 0; i < 32; ++i) EXPECT_EQ(tile[i], 0xFF);
    EXPECT_EQ(tile[32], 0x5A);
    // (102 * 31 + 50) / 100 is 32, one past the last pattern. Such values fill the whole buffer,
    // while index 31 writes only the tile.
    ASSERT_EQ(fill(102, 2), KS_OK);  // index 32
    for (uint8_t b : tile) EXPECT_EQ(b, 0xFF);
    ASSERT_EQ(fill(50, 1), KS_OK);  // index 16: the checkerboard
    // Each tile row is repeated across the 4 bytes of a 32-pixel line.
    for (int r = 0; r < 8; ++r)
        for (int b = 0; b < 4; ++b) EXPECT_EQ(tile[4 * r + b], r % 2 ? 170 : 85);
    EXPECT_EQ(tile[32], 0x5A);
    // The rounding at both ends is covered: 1 still gives index 0, 2 and 3 give 1, 98 gives 30 and
    // 99 already gives 31.
    for (int p : {1, 2, 3, 33, 67, 98, 99}) {
        ASSERT_EQ(fill(p, 3), KS_OK);
        const int index = (p * 31 + 50) / 100;
        const uint8_t *rows = ImgPatternRows(3, index);
        for (int r = 0; r < 8; ++r)
            for (int b = 0; b < 4; ++b) EXPECT_EQ(tile[4 * r + b], rows[r]) << p;
    }
    // Every negative percent is white (p = -1 too), and huge ones as well.
    for (int p : {-1, -2, -1000000, 2000000000}) {
        ASSERT_EQ(fill(p, 0), KS_OK);
        for (uint8_t b : tile) EXPECT_EQ(b, 0xFF) << p;
    }
    // One byte short of a tile, and nothing may be written.
    EXPECT_EQ(fill(50, 0, 31), KSERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tile[0], 0x5A);
    // An unknown set: 2, with only black and white written.
    EXPECT_EQ(fill(50, 4), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(tile[0], 0x5A);
    EXPECT_EQ(fill(0, 9), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(tile[39], 0x00);
    // Index 33 is past the patterns, so the buffer turns white although the call still reports the
    // bad set.
    EXPECT_EQ(fill(105, 9), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(tile[0], 0xFF);
}

struct Object {
    ImageObject *img = nullptr;
    Object() { EXPECT_EQ(ImgCreate(&img), KS_OK); }
    ~Object() { ImgDestroy(img); }
};

TEST(CreatePattern, ObjectAndOriginShift) {
    Object o;
    // The object starts with another size, depth and raster, to show that creating a pattern
    // replaces them all.
    const int32_t size[2] = {100, 50};
    ASSERT_EQ(ImgSetSize(o.img, size), KS_OK);
    ASSERT_EQ(ImgSetBitsPerPixel(o.img, 24), KS_OK);
    ASSERT_EQ(ImgAllocateData(o.img), KS_OK);
    const int32_t origin[2] = {1, 1};
    ASSERT_EQ(ImgCreatePattern(o.img, origin, 25, 1, nullptr), KS_OK);
    EXPECT_EQ(o.img->size[0], 32);
    EXPECT_EQ(o.img->size[1], 8);
    EXPECT_EQ(o.img->bitsPerPixel, 1);
    EXPECT_EQ(o.img->colorType, IMG_COLOR_BILEVEL);
    EXPECT_EQ(o.img->rowOrder, IMG_ROWS_TOP_DOWN);
    EXPECT_EQ(o.img->rasterSize, 32u);
    // 25 percent is index 8. Row 0 takes tile row (0 - 1) mod 8 = 7, and 10101010 rotated by one
    // is 01010101.
    EXPECT_EQ(o.img->raster[0], 85);  // tile row 7 (170) rotated left by one pixel
    EXPECT_EQ(o.img->raster[4], 0);

    // Every origin, negative ones too, against the definition with values normalised to 0..7.
    const uint8_t *rows = ImgPatternRows(2, 13);
    // Steps of 3 from -17 to 16 still meet all eight remainders.
    for (int ox = -17; ox <= 17; ox += 3)
        for (int oy = -9; oy <= 9; ++oy) {
            const int32_t org[2] = {ox, oy};
            ASSERT_EQ(ImgCreatePattern(o.img, org, 42, 2, nullptr), KS_OK);  // (42 * 31 + 50) / 100 = 13
            // In C++ the remainder takes the sign of the dividend: -17 % 8 is -1, and adding 8
            // makes it 7.
            const int sx = ((ox % 8) + 8) % 8, sy = ((oy % 8) + 8) % 8;
            for (int r = 0; r < 8; ++r) {
                const uint32_t v = rows[((r - sy) % 8 + 8) % 8];
                const uint8_t want = static_cast<uint8_t>(sx ? (v << sx) | (v >> (8 - sx)) : v);
                for (int b = 0; b < 4; ++b) ASSERT_EQ(o.img->raster[4 * r + b], want) << ox << "," << oy << " row " << r;
            }
        }
    // -1, 31 and 7 all reduce to 7, so both origins must give the same tile.
    const int32_t minus[2] = {-1, -1}, seven[2] = {31, 7};
    ASSERT_EQ(ImgCreatePattern(o.img, minus, 70, 3, nullptr), KS_OK);
    // A copy, because the next call writes the object's raster again.
    const Raster a(o.img->raster, o.img->raster + 32);
    ASSERT_EQ(ImgCreatePattern(o.img, seven, 70, 3, nullptr), KS_OK);
    EXPECT_EQ(Raster(o.img->raster, o.img->raster + 32), a);
}

TEST(CreatePattern, GrayMap) {
    Object o;
    int32_t map[256];
    for (int i = 0; i < 256; ++i) map[i] = 255 - i;  // inverted
    // p 25: map[(25 * 255 + 50) / 100 = 64] = 191, p = (191 * 100 + 127) / 255 = 75, index 23.
    ASSERT_EQ(ImgCreatePattern(o.img, nullptr, 25, 0, map), KS_OK);
    const uint8_t *rows = ImgPatternRows(0, 23);
    for (int r = 0; r < 8; ++r) EXPECT_EQ(o.img->raster[4 * r], rows[r]);
    // The map index must exist, and levels are 0 or more.
    const Raster before(o.img->raster, o.img->raster + 32);
    // 101 percent gives map index 25805 / 100 = 258, past the 256 entries. -1 gives -2, so with a
    // map a negative percent is an error and not white.
    EXPECT_EQ(ImgCreatePattern(o.img, nullptr, 101, 0, map), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgCreatePattern(o.img, nullptr, -1, 0, map), KSERR_ILLEGAL_PARAMETER);
    // Entry 64 is the one that 25 percent reads.
    map[64] = -5;
    EXPECT_EQ(ImgCreatePattern(o.img, nullptr, 25, 0, map), KSERR_ILLEGAL_PARAMETER);
    // The refused calls must leave the earlier tile in place.
    EXPECT_EQ(Raster(o.img->raster, o.img->raster + 32), before);
    EXPECT_EQ(ImgCreatePattern(nullptr, nullptr, 25, 0, nullptr), KSERR_ILLEGAL_HANDLE);
}

TEST(Invert, EveryByteIncludingPadding) {
    Object o;
    const int32_t size[2] = {10, 3};
    ASSERT_EQ(ImgSetSize(o.img, size), KS_OK);
    ASSERT_EQ(ImgSetBitsPerPixel(o.img, 1), KS_OK);
    ASSERT_EQ(ImgFillWhite(o.img), KS_OK);
    ASSERT_EQ(ImgInvert(o.img), KS_OK);
    for (uint32_t i = 0; i < o.img->rasterSize; ++i) EXPECT_EQ(o.img->raster[i], 0x00);
    // A palette image inverts its indexes; the palette stays.
    Object p;
    ASSERT_EQ(ImgSetSize(p.img, size), KS_OK);
    ASSERT_EQ(ImgSetBitsPerPixel(p.img, 8), KS_OK);
    uint8_t pal[1024];
    for (int i = 0; i < 1024; ++i) pal[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(ImgSetPaletteCopy(p.img, pal, nullptr), KS_OK);
    uint8_t *r = nullptr;
    ASSERT_EQ(ImgQueryData(p.img, &r), KS_OK);
    r[0] = 3;
    ASSERT_EQ(ImgInvert(p.img), KS_OK);
    // 255 - 3. The pointer fetched before the call is still read, so the inversion works in place.
    EXPECT_EQ(r[0], 252);
    EXPECT_EQ(std::memcmp(p.img->palette, pal, 1024), 0);
    EXPECT_EQ(ImgInvert(nullptr), KSERR_ILLEGAL_HANDLE);
}

TEST(FillPadBits, LastByteOfEveryRow) {
    Object o;
    const int32_t size[2] = {10, 3};
    ASSERT_EQ(ImgSetSize(o.img, size), KS_OK);
    ASSERT_EQ(ImgSetBitsPerPixel(o.img, 1), KS_OK);
    uint8_t *r = nullptr;
    ASSERT_EQ(ImgQueryData(o.img, &r), KS_OK);
    std::memset(r, 0, o.img->rasterSize);
    int32_t n = -1;
    ASSERT_EQ(ImgFillPadBits(o.img, nullptr, &n), KS_OK);
    EXPECT_EQ(n, 6);
    for (int y = 0; y < 3; ++y) {
        EXPECT_EQ(r[4 * y], 0x00);
        // 10 pixels leave two in the second byte. The other 6 bits are padding and are set to 1,
        // which also explains the count of 6.
        EXPECT_EQ(r[4 * y + 1], 0x3F);
        EXPECT_EQ(r[4 * y + 2], 0x00);  // the further bytes up to the row boundary stay
        EXPECT_EQ(r[4 * y + 3], 0x00);
    }
    Object w16;
    const int32_t s16[2] = {16, 2};
    ASSERT_EQ(ImgSetSize(w16.img, s16), KS_OK);
    ASSERT_EQ(ImgSetBitsPerPixel(w16.img, 1), KS_OK);
    ASSERT_EQ(ImgQueryData(w16.img, &r), KS_OK);
    ASSERT_EQ(ImgFillPadBits(w16.img, nullptr, &n), KS_OK);
    // 16 pixels end on a byte boundary, so there is nothing to fill. Since the raster was not
    // cleared here, the check below also relies on a new one starting out as zeros.
    EXPECT_EQ(n, 0);
    for (uint32_t i = 0; i < w16.img->rasterSize; ++i) EXPECT_EQ(r[i], 0);
    Object e8;
    ASSERT_EQ(ImgSetSize(e8.img, s16), KS_OK);
    ASSERT_EQ(ImgSetBitsPerPixel(e8.img, 8), KS_OK);
    EXPECT_EQ(ImgFillPadBits(e8.img, nullptr, &n), KSERR_ILLEGAL_PARAMETER);
}

TEST(ShadeColor, Formula) {
    uint8_t out[4] = {1, 1, 1, 1};
    ASSERT_EQ(ImgShadeColor(out, 0, 100, 250, 8), KS_OK);
    // Shade 8 adds 6 to each value: 250 becomes 256, is capped at 255 and gives 0. The results
    // stand in reverse order, the last input first.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 149);
    EXPECT_EQ(out[2], 249);
    EXPECT_EQ(out[3], 0);
    // Low bytes only: 256 + 10 is 10, shade 0x1FF is 255 (d = 191).
    ASSERT_EQ(ImgShadeColor(out, 266, 0, 64, 0x1FF), KS_OK);
    EXPECT_EQ(out[2], 255 - 201);
    EXPECT_EQ(out[1], 255 - 191);
    // 64 + 191 is exactly 255, so the cap is reached but not passed.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(ImgShadeColor(nullptr, 0, 0, 0, 0), KSERR_ILLEGAL_PARAMETER);
}

}  // namespace
