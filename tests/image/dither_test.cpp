// Ordered dithering and the gray threshold held against references written from their
// definitions: the dispersed tiles built from their bases (even levels [[b, b^3], [b^2, b^1]],
// odd levels [[b, b^1], [b^1, b]], level 8 the Bayer matrix), the clustered squares
// [[Q, K-Q], [K-Q, Q]], the tone curve g + 10, the gray weights (76 R + 150 G + 30 B) >> 8, and
// the tests ((2^L - 1) g) / 255 >= M and ((2n^2 - 1) c) / 255 >= C.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "img.h"
#include "imgops3.h"
#include "ksmem.h"
#include "rixtest.hpp"

namespace {

using rixtest::CommonStride;
using Raster = std::vector<uint8_t>;
using Matrix = std::vector<std::vector<int>>;

// ---- Reference matrices ------------------------------------------------------------------------

Matrix Tile(const Matrix &b, bool even) {
    // Doubles a base of side h by changing only the two lowest bits, so values that differ little
    // land in different quadrants. At even levels each base value yields four: {{1}} becomes 1, 2
    // over 3, 0. At odd levels the lowest bit alone changes, and each result appears in two
    // diagonal quadrants.
    const size_t h = b.size();
    Matrix t(2 * h, std::vector<int>(2 * h));
    for (size_t r = 0; r < h; ++r)
        for (size_t c = 0; c < h; ++c) {
            const int v = b[r][c];
            t[r][c] = v;
            t[r][c + h] = even ? v ^ 3 : v ^ 1;
            t[r + h][c] = even ? v ^ 2 : v ^ 1;
            t[r + h][c + h] = even ? v ^ 1 : v;
        }
    return t;
}

Matrix Bayer(int n) {
    // The recursion ends at a single 0. n has to be a power of two; otherwise halving it would
    // leave cells at the far edge unfilled.
    if (n == 1) return {{0}};
    Matrix b = Bayer(n / 2), m(n, std::vector<int>(n));
    for (int r = 0; r < n / 2; ++r)
        for (int c = 0; c < n / 2; ++c) {
            // Each quadrant repeats the smaller matrix times 4 with its own remainder 0, 2, 3 or
            // 1, so all values stay distinct. For n = 2 this gives 0, 2 over 3, 1; for n = 16 the
            // values run from 0 to 255.
            m[r][c] = 4 * b[r][c];
            m[r][c + n / 2] = 4 * b[r][c] + 2;
            m[r + n / 2][c] = 4 * b[r][c] + 3;
            m[r + n / 2][c + n / 2] = 4 * b[r][c] + 1;
        }
    return m;
}

Matrix Rows(int n, std::initializer_list<int> v) {
    Matrix m(n, std::vector<int>(n));
    // The list is read without an end check, so it must hold n * n values.
    auto it = v.begin();
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) m[r][c] = *it++;
    return m;
}

// The tile of level L (its own size, 2 .. 16).
Matrix DispersedTile(int L) {
    // A base has half the side of the finished tile: level 5 passes a 4 x 4 base and gets an 8 x 8
    // tile. Whatever is not 2 to 7 falls to the 16 x 16 Bayer matrix, so callers keep L within 2
    // to 8.
    switch (L) {
    case 2: return Tile({{1}}, true);
    case 3: return Tile(Rows(2, {0, 7, 4, 2}), false);
    case 4: return Tile(Rows(2, {1, 15, 9, 5}), true);
    case 5: return Tile(Rows(4, {16, 8, 23, 15, 4, 24, 2, 31, 20, 12, 18, 10, 1, 28, 6, 26}), false);
    case 6: return Tile(Rows(4, {1, 59, 15, 55, 33, 17, 47, 31, 9, 49, 5, 63, 41, 25, 37, 21}), true);
    case 7:
        return Tile(Rows(8, {64, 32, 93, 61, 71, 39, 91, 59, 16, 96, 8,  125, 23, 103, 15, 123,
                             80, 48, 72, 40, 87, 55, 79, 47, 4,  112, 24, 104, 2, 119, 31, 111,
                             68, 36, 88, 56, 66, 34, 95, 63, 20, 100, 12, 120, 18, 98, 10, 127,
                             84, 52, 76, 44, 82, 50, 74, 42, 1,  116, 28, 108, 6, 114, 26, 106}),
                    false);
    default: return Bayer(16);
    }
}

Matrix Order(int n) {
    // Each square numbers its cells from 0 to n * n - 1 with the low numbers lying together. As
    // thresholds they are passed first, so with rising gray a white spot grows outward instead of
    // scattering. Any n outside 2 to 7 gets the 8 x 8 square.
    switch (n) {
    case 2: return Rows(2, {2, 3, 1, 0});
    case 3: return Rows(3, {8, 6, 7, 5, 0, 1, 4, 3, 2});
    case 4: return Rows(4, {13, 11, 12, 15, 4, 3, 2, 9, 5, 0, 1, 10, 8, 6, 7, 14});
    case 5: return Rows(5, {21, 18, 17, 20, 24, 19, 12, 6, 7, 16, 13, 5, 0, 1, 11, 14, 4, 3, 2, 10, 22, 15, 8, 9, 23});
    case 6:
        return Rows(6, {35, 32, 27, 26, 29, 34, 30, 17, 6, 7, 16, 28, 23, 5, 0, 1, 11, 19,
                        24, 4, 3, 2, 10, 18, 25, 13, 8, 9, 12, 20, 33, 22, 14, 15, 21, 31});
    case 7:
        return Rows(7, {47, 44, 40, 32, 33, 42, 48, 43, 34, 17, 9, 10, 16, 39, 35, 19, 7, 3, 2, 11, 25, 36, 20, 4, 0,
                        1, 8, 23, 37, 24, 12, 5, 6, 15, 22, 41, 29, 18, 13, 14, 21, 28, 45, 38, 30, 26, 27, 31, 46});
    default:
        return Rows(8, {63, 58, 50, 40, 41, 51, 59, 60, 57, 33, 27, 18, 19, 28, 34, 52, 49, 26, 13, 11, 12, 15,
                        29, 44, 39, 17, 4, 3, 2, 9, 20, 42, 38, 16, 5, 0, 1, 10, 21, 43, 48, 25, 8, 6, 7, 14,
                        30, 45, 56, 32, 24, 23, 22, 31, 35, 53, 62, 55, 47, 37, 36, 46, 54, 61});
    }
}

Matrix Clustered(int n) {
    const Matrix q = Order(n);
    // The highest threshold. For n = 4 it is 31: the two quadrants on the diagonal hold 0 to 15
    // and the other two 31 - Q, which is 16 to 31. White spots therefore grow in one pair while
    // the other pair is still black.
    const int k = 2 * n * n - 1;
    Matrix c(2 * n, std::vector<int>(2 * n));
    for (int r = 0; r < 2 * n; ++r)
        for (int x = 0; x < 2 * n; ++x) c[r][x] = ((r < n) == (x < n)) ? q[r % n][x % n] : k - q[r % n][x % n];
    return c;
}

// Lifts black to 10 and saturates from 245 on; the limit keeps the result within a byte.
int Curve(int g) { return g < 245 ? g + 10 : 255; }

bool RefWhite(int type, int L, int gray, int row, int x) {
    // Built on first use and then shared by all calls, because the tests ask for single pixels.
    // Entries 0 and 1 stay empty, so L must be 2 to 8.
    static const std::vector<Matrix> dispersed = [] {
        std::vector<Matrix> v(9);
        for (int l = 2; l <= 8; ++l) v[l] = DispersedTile(l);
        return v;
    }();
    static const std::vector<Matrix> clustered = [] {
        std::vector<Matrix> v(9);
        for (int l = 2; l <= 8; ++l) v[l] = Clustered(l);
        return v;
    }();
    if (type == IMG_DITHER_DISPERSED) {
        const Matrix &t = dispersed[L];
        const int s = static_cast<int>(t.size());
        // The division drops the fraction before the comparison. At level 2, gray 128 gives 3 *
        // 128 / 255 = 1, which passes the thresholds 0 and 1; gray 255 gives 3 and passes all.
        return ((1 << L) - 1) * gray / 255 >= t[row % s][x % s];
    }
    const int c = Curve(gray);
    // Zero needs its own test, since 0 >= 0 would otherwise make the cell with threshold 0 white.
    // The built-in curve never yields 0, but a curve passed by a caller can.
    return c != 0 && (2 * L * L - 1) * c / 255 >= clustered[L][row % (2 * L)][x % (2 * L)];
}

// The arguments come in the byte order of a stored pixel: blue, green, red. The weights add up to
// 256, so white stays 255; pure red gives 76 * 255 >> 8 = 75.
int GrayOf(int b, int g, int r) { return (76 * r + 150 * g + 30 * b) >> 8; }

// The highest bit of a byte is the leftmost pixel; a set bit is white.
bool Bit(const uint8_t *row, int x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

// ---- Tables ----------------------------------------------------------------------------------

TEST(DitherTables, DispersedMatricesAreTheirTilesRepeated) {
    for (int L = 2; L <= 8; ++L) {
        const Matrix t = DispersedTile(L);
        const int s = static_cast<int>(t.size());
        const int sizes[] = {2, 4, 4, 8, 8, 16, 16};
        EXPECT_EQ(s, sizes[L - 2]) << L;
        // The library's matrix is 16 x 16 at every level, with smaller tiles repeated in it, so
        // its rows are always 16 apart.
        const int32_t *m = ImgDispersedMatrix(L);
        ASSERT_NE(m, nullptr);
        // One counter per threshold. The comparisons and range checks in the next loop cover the
        // whole tile, so its values are valid indexes when they are counted.
        std::vector<int> seen(1 << L, 0);
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 16; ++c) {
                ASSERT_EQ(m[r * 16 + c], t[r % s][c % s]) << "level " << L << " at " << r << "," << c;
                ASSERT_GE(m[r * 16 + c], 0);
                ASSERT_LT(m[r * 16 + c], 1 << L);
            }
        // Every threshold 0 .. 2^L - 1 once per tile at even levels, twice at odd ones.
        for (int r = 0; r < s; ++r)
            for (int c = 0; c < s; ++c) ++seen[t[r][c]];
        for (int v = 0; v < (1 << L); ++v) EXPECT_EQ(seen[v], L % 2 ? 2 : 1) << "level " << L << " value " << v;
    }
    // Levels just outside 2 to 8 have no matrix, and the answer is null, not a nearby one.
    EXPECT_EQ(ImgDispersedMatrix(1), nullptr);
    EXPECT_EQ(ImgDispersedMatrix(9), nullptr);
}

TEST(DitherTables, ListedRows) {
    // Numbers written out by hand do not depend on the tile construction, so a mistake shared by
    // it and the library would still show.
    const int32_t *m2 = ImgDispersedMatrix(2);
    EXPECT_EQ(std::vector<int>(m2, m2 + 2), (std::vector<int>{1, 2}));
    // The second row starts 16 entries further on, although the tile is only 2 wide.
    EXPECT_EQ(std::vector<int>(m2 + 16, m2 + 18), (std::vector<int>{3, 0}));
    const int32_t *m4 = ImgDispersedMatrix(4);
    const int tile4[4][4] = {{1, 15, 2, 12}, {9, 5, 10, 6}, {3, 13, 0, 14}, {11, 7, 8, 4}};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(m4[r * 16 + c], tile4[r][c]);
    const int32_t *m8 = ImgDispersedMatrix(8);
    EXPECT_EQ(std::vector<int>(m8, m8 + 16),
              (std::vector<int>{0, 128, 32, 160, 8, 136, 40, 168, 2, 130, 34, 162, 10, 138, 42, 170}));
}

TEST(DitherTables, ClusteredMatricesAndCurve) {
    for (int n = 2; n <= 8; ++n) {
        const Matrix q = Order(n), c = Clustered(n);
        std::vector<int> seen(n * n, 0);
        for (auto &row : q)
            for (int v : row) ++seen[v];
        // n * n values that each fall on a different one of n * n counters can only be every
        // number once.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n * n) << "Q of " << n << " is a permutation";
        const int32_t *m = ImgClusteredMatrix(n);
        ASSERT_NE(m, nullptr);
        // These matrices are stored at their own width of 2n, unlike the dispersed ones with their
        // fixed 16.
        for (int r = 0; r < 2 * n; ++r)
            for (int x = 0; x < 2 * n; ++x) ASSERT_EQ(m[r * 2 * n + x], c[r][x]) << n << ": " << r << "," << x;
    }
    const uint8_t *curve = ImgClusteredCurve();
    for (int g = 0; g < 256; ++g) EXPECT_EQ(curve[g], Curve(g)) << g;
}

// ---- Row routines and whole rasters -------------------------------------------------------------

TEST(DitherRows, EveryTileAsThresholdMatrixForEveryGray) {
    // Every gray level on every row phase and column of every matrix.
    const uint32_t width = 50;  // 3 blocks of 16 and a tail, padding in the last word
    std::vector<uint8_t> gray(width);
    for (int type = 0; type < 2; ++type)
        for (int L = 2; L <= 8; ++L)
            for (int g = 0; g < 256; ++g) {
                std::fill(gray.begin(), gray.end(), static_cast<uint8_t>(g));
                // The largest tiles have 16 rows, so rows 0 to 15 pass through each phase of every
                // matrix.
                for (int row = 0; row < 16; ++row) {
                    uint8_t out[8];
                    // The filler mixes ones and zeros, so a bit that the routine leaves unwritten
                    // shows up, including those after the last pixel.
                    std::memset(out, 0xAA, sizeof out);
                    if (type == 0)
                        ImgDitherRowDispersed(out, gray.data(), row, width, L);
                    else
                        ImgDitherRowClustered(out, gray.data(), row, width, L, ImgClusteredCurve());
                    // The 50 pixels occupy two 32-bit words. Bits 50 to 63 are padding and must
                    // come out 0.
                    for (uint32_t x = 0; x < 64; ++x) {
                        const bool want = x < width && RefWhite(type, L, g, row, static_cast<int>(x));
                        ASSERT_EQ(Bit(out, static_cast<int>(x)), want)
                            << "type " << type << " L " << L << " gray " << g << " row " << row << " x " << x;
                    }
                }
            }
}

TEST(DitherRows, ClusteredRowTakesTheCurveItIsGiven) {
    uint8_t curve[256];
    // The opposite of the built-in curve, so a routine that ignored its argument would fail.
    for (int g = 0; g < 256; ++g) curve[g] = static_cast<uint8_t>(255 - g);  // falling, with a 0 at 255
    uint8_t gray[16];
    // Steps of 17 take 16 pixels from 0 to exactly 255, the gray this curve turns into 0.
    for (int i = 0; i < 16; ++i) gray[i] = static_cast<uint8_t>(i * 17);
    uint8_t out[4];
    ImgDitherRowClustered(out, gray, 3, 16, 4, curve);
    const Matrix c = Clustered(4);
    for (int x = 0; x < 16; ++x) {
        const int v = curve[gray[x]];
        // 31 is 2 * 4 * 4 - 1 for level 4. Row 3 was passed in, and the matrix repeats every 8
        // columns.
        EXPECT_EQ(Bit(out, x), v != 0 && 31 * v / 255 >= c[3][x % 8]) << x;
    }
}

struct RasterCase {
    int bpp;
    int cx, cy;
};

class DitherRaster : public ::testing::TestWithParam<RasterCase> {};

TEST_P(DitherRaster, MatchesThePerPixelDefinition) {
    const RasterCase p = GetParam();
    // The seed comes from the case itself, so its pixels and palette are the same on each run.
    std::mt19937 gen(p.bpp * 1000 + p.cx);
    const size_t stride = CommonStride(p.cx, p.bpp);
    Raster src(stride * p.cy);
    for (auto &b : src) b = static_cast<uint8_t>(gen());
    uint8_t palette[1024];
    for (auto &b : palette) b = static_cast<uint8_t>(gen());
    auto gray = [&](int y, int x) -> int {
        const uint8_t *row = &src[y * stride];
        switch (p.bpp) {
        // One-bit pixels skip the palette: a set bit is gray 255, a clear one 0.
        case 1: return Bit(row, x) ? 255 : 0;
        case 4: {
            // The even pixel is in the upper half of the byte, the odd one in the lower.
            const int i = (row[x / 2] >> (x % 2 ? 0 : 4)) & 15;
            return GrayOf(palette[4 * i], palette[4 * i + 1], palette[4 * i + 2]);
        }
        case 8: return GrayOf(palette[4 * row[x]], palette[4 * row[x] + 1], palette[4 * row[x] + 2]);
        default: return GrayOf(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
        }
    };
    const int32_t size[2] = {p.cx, p.cy};
    const size_t ds = CommonStride(p.cx, 1);
    for (int type = 0; type < 2; ++type)
        for (int L = 2; L <= 8; ++L) {
            // Every byte starts out neither black nor white, so a skipped one is found.
            Raster dst(ds * p.cy, 0x5A);
            const KsRc rc = type == 0 ? ImgDitherDispersed(dst.data(), src.data(), palette, size, p.bpp, L)
                                      : ImgDitherClustered(dst.data(), src.data(), palette, size, p.bpp, L);
            ASSERT_EQ(rc, KS_OK);
            for (int y = 0; y < p.cy; ++y)
                for (int x = 0; x < static_cast<int>(ds * 8); ++x) {
                    const bool want = x < p.cx && RefWhite(type, L, gray(y, x), y, x);
                    ASSERT_EQ(Bit(&dst[y * ds], x), want)
                        << "bpp " << p.bpp << " type " << type << " L " << L << " at " << x << "," << y;
                }
        }
}

// Most widths end inside a 32-bit word and leave a tail; 16 fills its half word evenly, and 1 x 1
// is the smallest picture. The heights of 17 to 19 go past the 16 rows after which the largest
// matrices repeat.
INSTANTIATE_TEST_SUITE_P(Depths, DitherRaster,
                         ::testing::Values(RasterCase{24, 37, 19}, RasterCase{8, 45, 17}, RasterCase{4, 33, 18},
                                           RasterCase{1, 21, 5}, RasterCase{24, 1, 1}, RasterCase{8, 16, 3}));

TEST(DitherRaster, EightBitWithoutPaletteIsGray) {
    const int32_t size[2] = {16, 16};
    Raster src(16 * 16);
    for (int i = 0; i < 256; ++i) src[i] = static_cast<uint8_t>(i);
    Raster dst(4 * 16);
    ASSERT_EQ(ImgDitherDispersed(dst.data(), src.data(), nullptr, size, 8, 8), KS_OK);
    // At level 8 the scaling 255 * g / 255 gives g back, so the byte is compared with the matrix
    // entry directly.
    const Matrix b = Bayer(16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(Bit(&dst[y * 4], x), src[y * 16 + x] >= b[y][x]) << x << "," << y;
}

TEST(DitherRaster, LevelsOutsideTheRange) {
    const int32_t size[2] = {8, 1};
    uint8_t src[8] = {}, dst[4] = {1, 2, 3, 4};
    for (int L : {1, 9, -3}) {
        EXPECT_EQ(ImgDitherDispersed(dst, src, nullptr, size, 8, L), KSERR_ILLEGAL_PARAMETER);
        EXPECT_EQ(ImgDitherClustered(dst, src, nullptr, size, 8, L), KSERR_ILLEGAL_PARAMETER);
    }
    // The levels are refused before the output is touched.
    EXPECT_EQ(dst[0], 1);
}

TEST(DitherRaster, ListedCases) {
    const int32_t size[2] = {16, 16};
    auto run = [&](int type, int L, uint8_t g) {
        Raster src(16 * 16, g), dst(4 * 16);
        EXPECT_EQ(type == 0 ? ImgDitherDispersed(dst.data(), src.data(), nullptr, size, 8, L)
                            : ImgDitherClustered(dst.data(), src.data(), nullptr, size, 8, L),
                  KS_OK);
        return dst;
    };
    // Dispersed 2 levels: black leaves (1, 1) of every 2 x 2 block; 128 a checkerboard; 255 white.
    Raster d = run(0, 2, 0);
    // Gray 0 scales to 0 and passes only the threshold 0, which the level 2 tile has at its lower
    // right.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(Bit(&d[4 * y], x), y % 2 == 1 && x % 2 == 1);
    d = run(0, 2, 128);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(Bit(&d[4 * y], x), (x + y) % 2 == 0);
    d = run(0, 2, 255);
    // The 16 pixels fill the first two bytes of each 4-byte row; the other two are padding.
    for (int y = 0; y < 16; ++y) EXPECT_EQ(d[4 * y] & d[4 * y + 1], 0xFF);
    // Clustered 4 levels: black input whitens the cells of Q holding 0 and 1 (row 2, columns 1
    // and 2) in the top-left and bottom-right quadrants; 245 and above is white.
    d = run(1, 4, 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const int r = y % 8, c = x % 8;
            // Gray 0 is lifted to 10, and 31 * 10 / 255 = 1 passes the thresholds 0 and 1. Rows
            // and columns 4 further on hold the same numbers again.
            const bool want = (r == 2 && (c == 1 || c == 2)) || (r == 6 && (c == 5 || c == 6));
            EXPECT_EQ(Bit(&d[4 * y], x), want) << x << "," << y;
        }
    d = run(1, 4, 245);
    // 245 is lifted to 255, which scales to 31 and so passes even the highest threshold.
    for (int y = 0; y < 16; ++y) EXPECT_EQ(d[4 * y] & d[4 * y + 1], 0xFF);
}

TEST(Threshold, WhiteFillThenBlackBelowTheLimit) {
    const int32_t size[2] = {20, 3};
    Raster src(CommonStride(20, 8) * 3);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 13);
    for (int t : {0, 1, 128, 255}) {
        // Starting from black shows that the white padding comes from the function.
        Raster dst(CommonStride(20, 1) * 3, 0x00);
        ASSERT_EQ(ImgThresholdToBW(dst.data(), src.data(), nullptr, 8, size, static_cast<uint8_t>(t)), KS_OK);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 32; ++x) {
                // A gray equal to the limit is white, so a limit of 0 makes every pixel white. The
                // padding is white here, whereas the dither functions leave it black.
                const bool want = x >= 20 || src[y * CommonStride(20, 8) + x] >= t;  // padding stays white
                EXPECT_EQ(Bit(&dst[y * 4], x), want) << t << ": " << x << "," << y;
            }
    }
    // 24 bits and 4 bits with a palette.
    const uint8_t bgr[6] = {0, 0, 255, 255, 255, 255};  // red (gray 75), white
    const int32_t s2[2] = {2, 1};
    uint8_t dst[4];
    // Red has gray 75, just below 76, so the first bit turns black; with the limit 75 it stays
    // white.
    ASSERT_EQ(ImgThresholdToBW(dst, bgr, nullptr, 24, s2, 76), KS_OK);
    EXPECT_EQ(dst[0], 0x7F);
    ASSERT_EQ(ImgThresholdToBW(dst, bgr, nullptr, 24, s2, 75), KS_OK);
    EXPECT_EQ(dst[0], 0xFF);
    uint8_t pal[64] = {};
    // The second byte of an entry is green.
    pal[4 * 3 + 1] = 200;  // entry 3: gray (150 * 200) >> 8 = 117
    const uint8_t nib[4] = {0x30};
    // The byte 0x30 holds the indexes 3 and 0. Gray 117 is below 118 and entry 0 is black, so both
    // leading bits are cleared.
    ASSERT_EQ(ImgThresholdToBW(dst, nib, pal, 4, s2, 118), KS_OK);
    EXPECT_EQ(dst[0], 0x3F);
    // Other depths write nothing.
    dst[0] = 0x12;
    EXPECT_EQ(ImgThresholdToBW(dst, nib, pal, 1, s2, 1), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgThresholdToBW(dst, nib, pal, 32, s2, 1), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(dst[0], 0x12);
}

TEST(RasterBuffer, SizeAndZero) {
    uint8_t *b = ImgAllocRasterBuffer(33, 3, 8);
    ASSERT_NE(b, nullptr);
    // 33 bytes are padded to 36 per row.
    for (int i = 0; i < 36 * 3; ++i) EXPECT_EQ(b[i], 0);
    KsMemFree(b);
    // The product of these sizes does not fit 32 bits; the answer must be null and not a small
    // buffer from a wrapped size.
    EXPECT_EQ(ImgAllocRasterBuffer(0xFFFFFFFFu, 0x7FFFFFFF, 24), nullptr);
    EXPECT_EQ(ImgAllocRasterBuffer(10, -1, 8), nullptr);
}

// ---- Objects -----------------------------------------------------------------------------------

struct Object {
    ImageObject *img = nullptr;
    // Tying the object to a scope makes sure it is destroyed even when a failed ASSERT leaves the
    // test early.
    Object() { EXPECT_EQ(ImgCreate(&img), KS_OK); }
    ~Object() { ImgDestroy(img); }
};

void Make(ImageObject *img, int cx, int cy, int bpp, const Raster &pixels) {
    const int32_t size[2] = {cx, cy};
    // ImgSetDataEx gets no byte count, so the size and depth set before it must match the pixels
    // passed in. A failed ASSERT here only leaves this helper; the calling test goes on.
    ASSERT_EQ(ImgSetSize(img, size), KS_OK);
    ASSERT_EQ(ImgSetBitsPerPixel(img, bpp), KS_OK);
    ASSERT_EQ(ImgSetDataEx(img, const_cast<uint8_t *>(pixels.data()), nullptr, nullptr), KS_OK);
}

TEST(ImgDither, TwentyFourBitsBecomeBilevel) {
    Object o;
    const int cx = 23, cy = 7;
    Raster px(CommonStride(cx, 24) * cy);
    std::mt19937 gen(5);
    for (auto &b : px) b = static_cast<uint8_t>(gen());
    Make(o.img, cx, cy, 24, px);
    ASSERT_EQ(ImgDither(o.img, 3, IMG_DITHER_DISPERSED), KS_OK);
    EXPECT_EQ(o.img->bitsPerPixel, 1);
    EXPECT_EQ(o.img->colorType, IMG_COLOR_BILEVEL);
    EXPECT_EQ(o.img->palette, nullptr);
    // 23 pixels at 1 bit need one 4-byte word per row, so the size is 28 bytes after the change of
    // depth.
    EXPECT_EQ(o.img->rasterSize, CommonStride(cx, 1) * cy);
    for (int y = 0; y < cy; ++y)
        for (int x = 0; x < 32; ++x) {
            const uint8_t *p = &px[y * CommonStride(cx, 24) + 3 * x];
            const bool want = x < cx && RefWhite(0, 3, GrayOf(p[0], p[1], p[2]), y, x);
            EXPECT_EQ(Bit(o.img->raster + y * 4, x), want) << x << "," << y;
        }
}

TEST(ImgDither, PaletteImageDropsItsPalette) {
    Object o;
    // Each pixel is index 3, which is white only through the palette. As a plain gray of 3 the
    // picture would come out almost black, so the result shows that the palette was used before it
    // was dropped.
    Raster px(CommonStride(9, 8) * 2, 3);
    Make(o.img, 9, 2, 8, px);
    uint8_t pal[1024] = {};
    pal[12] = pal[13] = pal[14] = 255;  // entry 3 white
    ASSERT_EQ(ImgSetPaletteCopy(o.img, pal, nullptr), KS_OK);
    ASSERT_EQ(ImgDither(o.img, 2, IMG_DITHER_CLUSTERED), KS_OK);
    EXPECT_EQ(o.img->palette, nullptr);
    EXPECT_EQ(o.img->raster[0], 0xFF);
    EXPECT_EQ(o.img->raster[1], 0x80);  // one pixel, then black padding
}

TEST(ImgDither, RefusalsLeaveTheObjectAsItWas) {
    Object o;
    Raster px(CommonStride(5, 8) * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 40);
    Make(o.img, 5, 3, 8, px);
    // This copies the fields only, with the raster as a pointer; the pixels themselves are saved
    // separately on the next line.
    const ImageObject before = *o.img;
    const Raster pixels(o.img->raster, o.img->raster + o.img->rasterSize);
    auto same = [&]() {
        EXPECT_EQ(o.img->raster, before.raster);
        EXPECT_EQ(o.img->bitsPerPixel, 8);
        EXPECT_EQ(o.img->colorType, before.colorType);
        EXPECT_EQ(o.img->rasterSize, before.rasterSize);
        // A request left standing here could replace the raster at the next query and lose the
        // pixels.
        EXPECT_EQ(o.img->reallocNeeded, 0);
        EXPECT_EQ(o.img->rasterReallocProc, before.rasterReallocProc);
        EXPECT_EQ(o.img->rasterFreeProc, before.rasterFreeProc);
        uint8_t *r = nullptr;
        ASSERT_EQ(ImgQueryData(o.img, &r), KS_OK);
        EXPECT_EQ(Raster(r, r + o.img->rasterSize), pixels);
    };
    EXPECT_EQ(ImgDither(o.img, 4, 2), KSERR_ILLEGAL_PARAMETER);  // unknown type, before anything
    same();
    EXPECT_EQ(ImgDitherInPlace(o.img, 4, 7), KSERR_ILLEGAL_PARAMETER);
    same();
    // A wrong level gets past the type check, so whatever was changed for the conversion has to be
    // put back.
    for (int L : {1, 9}) {
        EXPECT_EQ(ImgDither(o.img, L, IMG_DITHER_DISPERSED), KSERR_ILLEGAL_PARAMETER);  // found while dithering
        same();
        EXPECT_EQ(ImgDither(o.img, L, IMG_DITHER_CLUSTERED), KSERR_ILLEGAL_PARAMETER);
        same();
    }
    EXPECT_EQ(ImgDither(nullptr, 4, 0), KSERR_ILLEGAL_HANDLE);
}

TEST(ImgDither, BilevelAndUnsupportedDepths) {
    Object o;
    Raster px(4 * 2, 0xF0);
    Make(o.img, 8, 2, 1, px);
    // A picture that is already bilevel is refused, not passed through as a success.
    EXPECT_EQ(ImgDither(o.img, 4, 0), KSERR_NOT_SUPPORTED);
    EXPECT_EQ(o.img->bitsPerPixel, 1);
    EXPECT_EQ(o.img->raster[0], 0xF0);
    Object q;
    Raster p32(4 * 8 * 2);
    Make(q.img, 8, 2, 32, p32);
    uint8_t *r = q.img->raster;
    EXPECT_EQ(ImgDither(q.img, 4, 0), KSERR_NOT_SUPPORTED);
    // The same pointer proves that the old raster was not exchanged before the depth was refused.
    EXPECT_EQ(q.img->raster, r);
    EXPECT_EQ(q.img->bitsPerPixel, 32);
}

TEST(ImgDither, LentRasterStaysTheCallers) {
    Object o;
    Raster lent(CommonStride(4, 24) * 2, 0xFF);
    const int32_t size[2] = {4, 2};
    ASSERT_EQ(ImgSetSize(o.img, size), KS_OK);
    ASSERT_EQ(ImgSetBitsPerPixel(o.img, 24), KS_OK);
    // The object only borrows these pixels; the vector remains their owner.
    ASSERT_EQ(ImgSetDataPointer(o.img, lent.data()), KS_OK);
    ASSERT_EQ(ImgDither(o.img, 8, 0), KS_OK);
    // The result must go to memory of its own, because writing it in place would change the
    // caller's pixels.
    EXPECT_NE(o.img->raster, lent.data());
    // Four white pixels, then black padding.
    EXPECT_EQ(o.img->raster[0], 0xF0);
    EXPECT_EQ(lent[0], 0xFF);  // untouched, and not freed (the vector frees it)
}

// A decoder that delivers 8-bit gray pixels and sets the depth while it runs.
KsRc GrayDecoder(ImageObject *img, const int32_t *, void *, ImageObject *, int32_t, int32_t *) {
    // The depth is set before the allocation, so the raster gets 8-bit rows instead of the
    // announced 24-bit ones.
    ImgSetBitsPerPixelInternal(img, 8);
    KsRc rc = ImgAllocateDataInternal(img);
    if (rc != KS_OK) return rc;
    std::memset(img->raster, 255, img->rasterSize);
    return KS_OK;
}

TEST(ImgDither, DepthIsReadAfterThePendingDecoder) {
    Object o;
    const int32_t size[2] = {40, 4};
    ASSERT_EQ(ImgSetSize(o.img, size), KS_OK);
    ASSERT_EQ(ImgSetBitsPerPixel(o.img, 24), KS_OK);  // what the header said
    ASSERT_EQ(ImgSetQueryProcs(o.img, GrayDecoder, nullptr, nullptr, nullptr), KS_OK);
    // Taking the depth before the decoder runs would read 120 bytes per row from rows of 40.
    ASSERT_EQ(ImgDither(o.img, 4, 0), KS_OK);
    EXPECT_EQ(o.img->bitsPerPixel, 1);
    for (int y = 0; y < 4; ++y) {
        // 40 white pixels fill bytes 0 to 4 of each 8-byte row; byte 5 begins the black padding.
        EXPECT_EQ(o.img->raster[8 * y], 0xFF);
        EXPECT_EQ(o.img->raster[8 * y + 4], 0xFF);
        EXPECT_EQ(o.img->raster[8 * y + 5], 0x00);
    }
}

}  // namespace
