// Bilevel statistics: row, column and raster counts, white-row tests, the blank test and the
// black-border search, from their definitions and edge cases.
#include <gtest/gtest.h>

#include <random>

#include "imgops_support.hpp"
#include "ksbutil.h"

namespace {

using namespace opstest;

// A set bit is a white pixel and the highest bit of a byte is the leftmost pixel. In {0x00, 0x7F}
// at width 10, only the top two bits of 0x7F belong to the row, 0 and 1, so one pixel is white;
// with 0x3F both are 0. {0xA5, 0xC0} gives 4 + 2 = 6. Width 0 counts nothing although the row
// holds set bits.
TEST(Stat, RowBitsCountOnlyTheRowsPixels) {
    const struct {
        std::vector<uint8_t> row;
        int width;
        uint32_t white;
    } cases[] = {
        {{0xFF, 0xFF}, 10, 10}, {{0xFF, 0xFF}, 16, 16}, {{0x00, 0x7F}, 10, 1}, {{0x00, 0x3F}, 10, 0}, {{0xA5, 0xC0}, 10, 6},
        {{0xFF}, 0, 0},         {{0x80}, 1, 1},         {{0x7F}, 1, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(ImgCountRowBits(c.row.data(), c.width), c.white) << c.width;
    // Long rows against a plain bit loop.
    std::mt19937 gen(7);
    // The widths lie just below, on and just above 64 pixels, then go well past it. The whole row
    // is filled with random bits, so at a width such as 65 the bits behind the last pixel are
    // random too, and counting them would spoil the result.
    for (int width : {63, 64, 65, 200, 1001}) {
        std::vector<uint8_t> row(CommonStride(width, 1));
        for (auto &b : row) b = static_cast<uint8_t>(gen());
        uint32_t want = 0;
        for (int x = 0; x < width; ++x) want += White(row.data(), x);
        EXPECT_EQ(ImgCountRowBits(row.data(), width), want) << width;
    }
}

TEST(Stat, ColumnBitsStepByStride) {
    const uint8_t raster[12] = {0x80, 0, 0, 0, 0x00, 0, 0, 0, 0x81, 0, 0, 0};
    // The arguments after the raster are the row count, the stride and the mask that picks the
    // column within the byte. The first bytes of the rows are 0x80, 0x00 and 0x81, so mask 0x80
    // hits rows 0 and 2, while mask 0x01 hits row 2 alone.
    EXPECT_EQ(ImgCountColumnBits(raster, 3, 4, 0x80), 2u);
    EXPECT_EQ(ImgCountColumnBits(raster, 3, 4, 0x01), 1u);
    EXPECT_EQ(ImgCountColumnBits(raster, 0, 4, 0x80), 0u);
}

TEST(Stat, Stat1AndWhiteRows) {
    const uint8_t raster[8] = {0xA0, 0, 0, 0, 0xE0, 0, 0, 0};
    const int32_t size[2] = {3, 2};
    uint32_t black = 0, white = 0;
    // Three pixels a row: 0xA0 starts with 101 and 0xE0 with 111, which makes 5 white and 1 black
    // out of 6. The clear bits behind the third pixel must not be counted as black.
    EXPECT_EQ(ImgStat1(raster, size, &black, &white), 0u);
    EXPECT_EQ(white, 5u);
    EXPECT_EQ(black, 1u);

    EXPECT_EQ(ImgIsWhite((const uint8_t *)"\xFF\xF0", 12, 1), 1);
    // Pixel 11 is the fourth bit of the second byte. It is set in 0xF0 and clear in 0xE0, which
    // alone turns the answer.
    EXPECT_EQ(ImgIsWhite((const uint8_t *)"\xFF\xE0", 12, 1), 0);
    EXPECT_EQ(ImgIsWhite((const uint8_t *)"\xFF", 8, 1), 1);
    // The clear bit of 0xFE is the eighth pixel, outside a width of 7.
    EXPECT_EQ(ImgIsWhite((const uint8_t *)"\xFE", 7, 1), 1);
    EXPECT_EQ(ImgIsWhite((const uint8_t *)"\xFF\x00", 8, 8), 1);  // traced, tested as bits

    const uint8_t rows[12] = {0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFE, 0, 0};
    const int32_t s3[2] = {16, 3}, s2[2] = {16, 2}, s0[2] = {16, 0};
    int32_t n = -1;
    // The result tells whether all rows are white and n receives the number of white rows. The
    // last pixel of the third row is black (0xFE), so three rows give 0 with n = 2, and the first
    // two rows alone give 1.
    EXPECT_EQ(ImgCountWhiteRows(rows, s3, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(ImgCountWhiteRows(rows, s2, &n), 1);
    EXPECT_EQ(n, 2);
    // No rows count as all white, and the counter may be null.
    EXPECT_EQ(ImgCountWhiteRows(rows, s0, nullptr), 1);
}

TEST(Stat, BlankTestByPerMille) {
    // One black pixel among 2000 is blank for per mille 0; 3 black among 2000 is not.
    std::vector<uint8_t> px(CommonStride(2000, 1), 0xFF);
    Object one(MakeObject(2000, 1, 1, px));
    uint8_t *r = nullptr;
    ASSERT_EQ(ImgQueryData(one.get(), &r), 0u);
    // MakeObject has copied px, so the pixel is set in the object's own raster through the pointer
    // from ImgQueryData.
    SetBlack(r, 5);
    int32_t out = -1;
    EXPECT_EQ(ImgIsBlank(one.get(), 0, &out), 0u);
    EXPECT_EQ(out, 1);
    SetBlack(r, 6);
    SetBlack(r, 7);
    // The share works out in whole per mille: 1 * 1000 / 2000 is 0 and passes at 0, while 3 * 1000
    // / 2000 is 1, which fails at 0 and passes at 1.
    EXPECT_EQ(ImgIsBlank(one.get(), 0, &out), 0u);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(ImgIsBlank(one.get(), 1, &out), 0u);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(ImgIsBlank(one.get(), 1000, &out), 0u);
    EXPECT_EQ(out, 1);

    // Share 500 on a 3000 x 3000 page: blank from 500 on; the product does not wrap.
    const int n = 3000;
    std::vector<uint8_t> half(CommonStride(n, 1) * n, 0xFF);
    // Half the rows are black, 4,500,000 of 9,000,000 pixels. Times 1000 that is 4.5 billion, more
    // than 32 bits hold.
    for (int y = 0; y < n / 2; ++y) std::memset(half.data() + y * CommonStride(n, 1), 0, CommonStride(n, 1));
    Object big(MakeObject(n, n, 1, half));
    EXPECT_EQ(ImgIsBlank(big.get(), 499, &out), 0u);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(ImgIsBlank(big.get(), 500, &out), 0u);
    EXPECT_EQ(out, 1);
}

TEST(Stat, BlankTestRefusesWhatItCannotAnswer) {
    int32_t out = 77;
    ImageObject *empty = nullptr;
    ASSERT_EQ(ImgCreate(&empty), 0u);
    Object e(empty);
    ImgSetBitsPerPixel(empty, 1);
    EXPECT_EQ(ImgIsBlank(empty, 10, &out), KSERR_ILLEGAL_PARAMETER);  // no pixels, no answer
    // A refused call leaves the output as it was.
    EXPECT_EQ(out, 77);
    Object gray(MakeObject(4, 4, 8));
    EXPECT_EQ(ImgIsBlank(gray.get(), 10, &out), KSERR_NOT_SUPPORTED);
    EXPECT_EQ(ImgIsBlank(nullptr, 10, &out), KSERR_ILLEGAL_HANDLE);
}

// The border search from its definition.
RECT ReferenceBorder(const std::vector<uint8_t> &r, int w, int h, int p) {
    const size_t s = CommonStride(w, 1);
    auto rowWhite = [&](int y) {
        int n = 0;
        for (int x = 0; x < w; ++x) n += White(&r[y * s], x);
        return n;
    };
    // A row or column is border as long as its white pixels do not exceed this limit. Both limits
    // are rounded down, and the column limit is taken from the full height even when rows have
    // been cut.
    const long rl = long(p) * w / 1000, cl = long(p) * h / 1000;
    // i counts border rows from the end of the raster, j from its start, k columns from the left
    // and l from the right. The second loop of each pair stops where the first one ended, so
    // nothing is cut twice.
    int i = 0, j = 0, k = 0, l = 0;
    while (i < h && rowWhite(h - 1 - i) <= rl) ++i;
    while (j < h - i && rowWhite(j) <= rl) ++j;
    // Columns are judged only over the rows that remain, so the rows must be cut first; otherwise
    // black rows would lower the white count of each column.
    const int cy = h - i - j;
    auto colWhite = [&](int x) {
        int n = 0;
        for (int y = j; y < j + cy; ++y) n += White(&r[y * s], x);
        return n;
    };
    while (k < w && colWhite(k) <= cl) ++k;
    while (l < w - k && colWhite(w - 1 - l) <= cl) ++l;
    return RECT{k, j, w - k - l, cy};
}

TEST(Stat, BlackBorderEdgeCases) {
    const int w = 100, h = 100;
    const size_t s = CommonStride(w, 1);
    std::vector<uint8_t> page(s * h, 0xFF);
    const int32_t size[2] = {w, h};
    RECT out{-1, -1, -1, -1};
    // The row limit is 999 * 100 / 1000 = 99, and a white row has 100 white pixels, so even this
    // high tolerance cuts nothing.
    EXPECT_EQ(ImgFindBlackBorder(page.data(), size, &out, 999), 0u);
    const RECT whole{0, 0, w, h};
    EXPECT_TRUE(UtlEqualRECT(&out, &whole));

    // Three black rows at the end of the raster, five black columns at the left.
    for (int y = h - 3; y < h; ++y) std::memset(&page[y * s], 0, s);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 5; ++x) SetBlack(&page[y * s], x);
    // Ten per mille of 100 allows one white pixel in a line. The black rows and columns have none,
    // and the others keep at least 95.
    EXPECT_EQ(ImgFindBlackBorder(page.data(), size, &out, 10), 0u);
    EXPECT_EQ(out.x, 5);
    EXPECT_EQ(out.y, 0);
    EXPECT_EQ(out.cx, 95);
    EXPECT_EQ(out.cy, 97);

    std::vector<uint8_t> black(s * h, 0);
    // The search from the end of the raster takes all 100 rows, so y and cy are 0. With no rows
    // left each column has no white pixel, and the search from the left runs to x = w.
    EXPECT_EQ(ImgFindBlackBorder(black.data(), size, &out, 0), 0u);
    EXPECT_EQ(out.x, w);
    EXPECT_EQ(out.cx, 0);
    EXPECT_EQ(out.y, 0);
    EXPECT_EQ(out.cy, 0);

    // A negative per mille would cut everything: refused.
    out = RECT{1, 2, 3, 4};
    EXPECT_EQ(ImgFindBlackBorder(page.data(), size, &out, -1), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(out.x, 1);

    // Noisy margins of random thickness against the definition.
    std::mt19937 gen(3);
    for (int t = 0; t < 20; ++t) {
        const int W = 37 + t * 7, H = 29 + t * 5;
        const size_t S = CommonStride(W, 1);
        std::vector<uint8_t> r(S * H, 0xFF);
        const int top = gen() % 6, bottom = gen() % 6, left = gen() % 9, right = gen() % 9;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Margins are black with about one white pixel in 50, the inside is white with
                // about one black in 9. At p = 0 a single white pixel ends the border, while 30
                // and 100 tolerate some, so the three values stop at different lines.
                const bool margin = y < top || y >= H - bottom || x < left || x >= W - right;
                if ((margin && gen() % 50 != 0) || (!margin && gen() % 9 == 0)) SetBlack(&r[y * S], x);
            }
        const int32_t sz[2] = {W, H};
        for (int p : {0, 30, 100}) {
            RECT got;
            ASSERT_EQ(ImgFindBlackBorder(r.data(), sz, &got, p), 0u);
            const RECT want = ReferenceBorder(r, W, H, p);
            EXPECT_TRUE(UtlEqualRECT(&got, &want)) << t << " p " << p << ": " << got.x << "," << got.y << ","
                                                   << got.cx << "," << got.cy << " want " << want.x << ","
                                                   << want.y << "," << want.cx << "," << want.cy;
        }
    }
}

}  // namespace
