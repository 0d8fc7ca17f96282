// Cropping held against ImageMagick's -crop on the raster dump (an exact permutation) at 1, 8
// and 24 bpp; rectangles outside the image, lent rasters, border trimming and black rectangles
// from their definitions.
#include <gtest/gtest.h>

#include <random>

#include "imgops_support.hpp"
#include "ksbutil.h"

namespace {

using namespace opstest;

// At 1 bpp the result is 0 or 1, which Dump scales to 0 or 255. At 24 bpp the three bytes are
// joined with the first one lowest.
uint32_t Pixel(const uint8_t *row, size_t x, int bpp) {
    switch (bpp) {
    case 1: return White(row, x);
    case 8: return row[x];
    default: return row[3 * x] | row[3 * x + 1] << 8 | uint32_t(row[3 * x + 2]) << 16;
    }
}

// Rows in raster order, one byte per pixel below 24 bpp (bilevel 0 or 255).
std::vector<uint8_t> Dump(const uint8_t *raster, int cx, int cy, int bpp) {
    // Row padding is left out, so two dumps are equal when their pixels are, whatever lies behind
    // the rows. At 24 bpp the bytes keep their stored order; a crop moves whole pixels, so the
    // channel order has no effect on the comparison.
    std::vector<uint8_t> out;
    const size_t s = CommonStride(cx, bpp);
    for (int y = 0; y < cy; ++y) {
        const uint8_t *row = raster + y * s;
        if (bpp == 24) {
            out.insert(out.end(), row, row + 3 * cx);
            continue;
        }
        for (int x = 0; x < cx; ++x) out.push_back(static_cast<uint8_t>(bpp == 1 ? Pixel(row, x, 1) * 255 : row[x]));
    }
    return out;
}

// Raster row 0 is the first row of the dump, so r.y counts from the same row for ImageMagick as
// for ImgCrop. The rectangle is expected to be clipped already and to have a start that is not
// negative, since the offsets are written behind a literal plus sign.
std::vector<uint8_t> Magick(const rixtest::TempDir &dir, const std::vector<uint8_t> &dump, int cx, int cy, int bpp,
                            const RECT &r) {
    // Each call overwrites the same two files, so calls that share a directory must run one after
    // the other.
    const std::string in = dir.file("in.raw"), out = dir.file("out.raw");
    rixtest::WriteFile(in, dump.data(), dump.size());
    const std::string fmt = bpp == 24 ? "rgb" : "gray";
    const std::string cmd = "convert -size " + std::to_string(cx) + "x" + std::to_string(cy) + " -depth 8 " + fmt +
                            ":'" + in + "' -crop " + std::to_string(r.cx) + "x" + std::to_string(r.cy) + "+" +
                            std::to_string(r.x) + "+" + std::to_string(r.y) + " +repage " + fmt + ":'" + out + "'";
    EXPECT_EQ(rixtest::Run(cmd), 0) << cmd;
    auto v = rixtest::ReadFile(out);
    return std::vector<uint8_t>(v.begin(), v.end());
}

// Padding bits and bytes are random as well, so stale padding carried into a cropped row can be
// noticed.
std::vector<uint8_t> Random(int cx, int cy, int bpp, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(CommonStride(cx, bpp) * cy);
    for (auto &b : v) b = static_cast<uint8_t>(gen());
    return v;
}

TEST(Crop, EqualsMagickCropOnTheRasterDump) {
    if (!rixtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick convert missing";
    rixtest::TempDir dir;
    // A row of 77 pixels ends inside a byte at 1 bpp, after 9 bytes and 5 bits, so the source rows
    // have spare bits too.
    const int cx = 77, cy = 23;
    // Aligned and unaligned starts, rectangles running past the right and top, single pixels.
    const RECT rects[] = {{0, 0, 40, 10},  {3, 2, 50, 20},  {8, 0, 69, 23},  {13, 5, 200, 200},
                          {76, 22, 1, 1},  {7, 1, 1, 22},   {32, 4, 33, 3},  {1, 0, 76, 23}};
    for (int bpp : {1, 8, 24}) {
        const auto px = Random(cx, cy, bpp, 11u + bpp);
        const auto dump = Dump(px.data(), cx, cy, bpp);
        // The rectangle is taken by value because ImgCrop writes the clipped one back into it. The
        // copy in asked keeps the request for working out the expected size.
        for (RECT r : rects) {
            Object img(MakeObject(cx, cy, bpp, px));
            RECT asked = r;
            ASSERT_EQ(ImgCrop(img.get(), &r), 0u) << bpp;
            // Clipping only shortens the far sides. For {13, 5, 200, 200} the result is min(200,
            // 77 - 13) = 64 wide and min(200, 23 - 5) = 18 high.
            const int wantCx = std::min(asked.cx, cx - asked.x), wantCy = std::min(asked.cy, cy - asked.y);
            EXPECT_EQ(r.cx, wantCx);
            EXPECT_EQ(r.cy, wantCy);
            int32_t size[2];
            ImgQuerySize(img.get(), size);
            ASSERT_EQ(size[0], wantCx);
            ASSERT_EQ(size[1], wantCy);
            uint8_t *raster = nullptr;
            ASSERT_EQ(ImgQueryData(img.get(), &raster), 0u);
            EXPECT_EQ(Dump(raster, size[0], size[1], bpp), Magick(dir, dump, cx, cy, bpp, r))
                << bpp << " bpp, rect " << asked.x << "," << asked.y << "," << asked.cx << "," << asked.cy;
            // At 1 bpp a row can end inside a byte, so this byte count would round down and the
            // check would hit real pixels.
            if (bpp != 1) {
                // Each new row's padding is white.
                const size_t s = CommonStride(size[0], bpp), data = size_t(size[0]) * bpp / 8;
                for (int y = 0; y < size[1]; ++y)
                    for (size_t i = data; i < s; ++i) ASSERT_EQ(raster[y * s + i], 0xFF);
            }
        }
    }
}

TEST(Crop, EdgeCases) {
    // The whole image: nothing changes.
    const auto px = Random(20, 6, 8, 5);
    Object img(MakeObject(20, 6, 8, px));
    uint8_t *before = nullptr;
    ImgQueryData(img.get(), &before);
    RECT all{0, 0, 20, 6};
    EXPECT_EQ(ImgCrop(img.get(), &all), 0u);
    uint8_t *after = nullptr;
    ImgQueryData(img.get(), &after);
    // The same pointer must come back: cropping to the full size may not move the raster to
    // another buffer.
    EXPECT_EQ(before, after);
    EXPECT_EQ(std::memcmp(after, px.data(), px.size()), 0);

    // 8 bpp to width 5: five data bytes and three white ones.
    RECT five{2, 1, 5, 3};
    ASSERT_EQ(ImgCrop(img.get(), &five), 0u);
    ImgQueryData(img.get(), &after);
    // New rows are 8 bytes apart and old ones 20. New row y comes from old row 1 + y, starting at
    // column 2. The AND of the three padding bytes is 0xFF only if each of them is.
    for (int y = 0; y < 3; ++y) {
        EXPECT_EQ(std::memcmp(after + 8 * y, &px[(1 + y) * 20 + 2], 5), 0);
        EXPECT_EQ(after[8 * y + 5] & after[8 * y + 6] & after[8 * y + 7], 0xFF);
    }

    // 4 bpp: refused, size unchanged.
    Object four(MakeObject(10, 10, 4));
    RECT r{1, 1, 4, 4};
    EXPECT_EQ(ImgCrop(four.get(), &r), KSERR_NOT_SUPPORTED);
    EXPECT_EQ(ImgQueryWidth(four.get()), 10);

    // Rectangles starting outside the image or empty after clipping: refused, nothing moved.
    const RECT bad[] = {{-2, 0, 20, 6}, {0, -1, 4, 4}, {20, 0, 1, 1}, {0, 6, 1, 1}, {3, 3, 0, 2}, {3, 3, 2, -1},
                        {INT32_MAX, 0, 5, 5}, {0, 0, INT32_MIN, 3}};
    const auto p1 = Random(20, 6, 1, 9);
    // A negative start is refused and not clipped, although {-2, 0, 20, 6} overlaps the image,
    // while a far side beyond the edge is cut. INT32_MAX as x makes x + cx overflow 32 bits, so
    // the bounds check must not depend on that sum.
    for (RECT b : bad) {
        Object one(MakeObject(20, 6, 1, p1));
        EXPECT_EQ(ImgCrop(one.get(), &b), KSERR_ILLEGAL_PARAMETER) << b.x << "," << b.y << "," << b.cx;
        EXPECT_EQ(ImgQueryWidth(one.get()), 20);
        uint8_t *r1 = nullptr;
        ImgQueryData(one.get(), &r1);
        // The whole buffer is compared, spare bits included, so a refused crop may not even touch
        // the padding.
        EXPECT_EQ(std::memcmp(r1, p1.data(), p1.size()), 0);
    }
    EXPECT_EQ(ImgCrop(nullptr, &r), KSERR_ILLEGAL_HANDLE);
}

TEST(Crop, LentRasterIsCopiedIntoAnOwnOne) {
    const int cx = 64, cy = 8;
    auto px = Random(cx, cy, 1, 21);
    // The object gets this second copy, and px stays the reference even if the lent memory were
    // written to. It is declared before the owning handle, so it outlives the object that points
    // at it.
    auto lent = px;
    ImageObject *img = nullptr;
    ASSERT_EQ(ImgCreate(&img), 0u);
    Object o(img);
    const int32_t size[2] = {cx, cy};
    ImgSetSize(img, size);
    ImgSetBitsPerPixel(img, 1);
    ASSERT_EQ(ImgSetDataPointer(img, lent.data()), 0u);
    // Starting at x = 8 lets every row be moved as whole bytes, and rows 2 to 7 reach the end of
    // the lent buffer.
    RECT r{8, 2, 24, 6};  // whole bytes, last raster row included
    ASSERT_EQ(ImgCrop(img, &r), 0u);
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryData(img, &raster), 0u);
    EXPECT_NE(raster, lent.data());
    // The 24 remaining pixels need 3 bytes, padded to a stride of 4, while the source rows of 64
    // pixels are 8 bytes apart.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 24; ++x)
            ASSERT_EQ(White(raster + 4 * y, x), White(&px[(2 + y) * 8], 8 + x)) << y << "," << x;
}

TEST(CropBlackBorder, CutsTheMarginsOfABilevelPage) {
    const int w = 100, h = 100;
    const size_t s = CommonStride(w, 1);
    std::vector<uint8_t> page(s * h, 0xFF);
    // The black margins are the last three raster rows and the five leftmost columns, so 100 x 100
    // should become 95 x 97.
    for (int y = h - 3; y < h; ++y) std::memset(&page[y * s], 0, s);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 5; ++x) SetBlack(&page[y * s], x);
    // This single black pixel lies inside the page and must survive. Five columns go on its left
    // and no rows before it, so it moves from (50, 40) to (45, 40).
    SetBlack(&page[40 * s], 50);
    Object img(MakeObject(w, h, 1, page));
    ASSERT_EQ(ImgCropBlackBorder(img.get(), 10), 0u);
    int32_t size[2];
    ImgQuerySize(img.get(), size);
    EXPECT_EQ(size[0], 95);
    EXPECT_EQ(size[1], 97);
    // Trimming changes the current size only; the native size still reports the width before the
    // cut.
    int32_t native[2];
    ImgQueryNativeSize(img.get(), native);
    EXPECT_EQ(native[0], 100);
    uint8_t *r = nullptr;
    ASSERT_EQ(ImgQueryData(img.get(), &r), 0u);
    const size_t ns = CommonStride(95, 1);
    for (int y = 0; y < 97; ++y) {
        for (int x = 0; x < 95; ++x) ASSERT_EQ(White(r + y * ns, x), !(y == 40 && x == 45)) << y << "," << x;
        // 95 pixels take a stride of 12 bytes, or 96 bits, so exactly one spare bit per row is
        // checked.
        for (size_t x = 95; x < ns * 8; ++x) ASSERT_TRUE(White(r + y * ns, x));  // bits behind the row stay 1
    }

    // All black: unchanged.  Other depths: 22.  Negative per mille: refused.
    Object black(MakeObject(40, 10, 1, std::vector<uint8_t>(CommonStride(40, 1) * 10, 0)));
    // With no content to keep, trimming succeeds without shrinking the image to nothing.
    EXPECT_EQ(ImgCropBlackBorder(black.get(), 10), 0u);
    EXPECT_EQ(ImgQueryWidth(black.get()), 40);
    Object gray(MakeObject(40, 10, 8));
    EXPECT_EQ(ImgCropBlackBorder(gray.get(), 10), KSERR_NOT_IMPLEMENTED);
    EXPECT_EQ(ImgCropBlackBorder(img.get(), -5), KSERR_ILLEGAL_PARAMETER);
}

TEST(FillRectBlack, ClearsExactlyTheRectangleInsideTheImage) {
    const int w = 45, h = 12;
    const size_t s = CommonStride(w, 1);
    // The list covers runs inside one byte, whole bytes and runs over several bytes, along with
    // empty, negative and outlying sizes. {-5, -3, 10, 6} is clipped to columns 0 to 4 and rows 0
    // to 2, and {60, 0, 3, 3} changes nothing. Unlike ImgCrop, the call succeeds for all of them.
    const RECT rects[] = {{2, 1, 3, 4},   {2, 0, 0, 5},    {0, 0, 8, 1},     {5, 3, 30, 2},  {7, 2, 1, 1},
                          {9, 0, 16, 12}, {40, 10, 20, 9}, {-5, -3, 10, 6},  {60, 0, 3, 3},  {0, 0, 45, 12},
                          {3, 3, -4, 2}};
    for (RECT rect : rects) {
        Object img(MakeObject(w, h, 1));
        ASSERT_EQ(ImgFillRectBlack(img.get(), &rect, 0), 0u);
        uint8_t *r = nullptr;
        ASSERT_EQ(ImgQueryData(img.get(), &r), 0u);
        // The columns run over the full stride, 64 bits for width 45, so bits 45 to 63 must stay
        // white even when the rectangle reaches past the right edge.
        for (int y = 0; y < h; ++y)
            for (size_t x = 0; x < s * 8; ++x) {
                // x is unsigned, so it is cast before the comparison. Otherwise a rect.x of -5
                // would convert to a huge number and columns 0 to 4 would count as outside.
                const bool in = long(x) >= rect.x && long(x) < long(rect.x) + rect.cx && y >= rect.y &&
                                y < long(rect.y) + rect.cy && long(x) < w;
                ASSERT_EQ(White(r + y * s, x), !in) << rect.x << "," << rect.y << "," << rect.cx << " at " << x << ","
                                                     << y;
            }
    }
    // Width 3 at x 2 touches bits 2, 3, 4 of the first byte only.
    uint8_t row[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const int32_t size[2] = {32, 1};
    const RECT r{2, 0, 3, 1};
    // This routine works on a bare buffer with its size and needs no image object. Clearing bits 2
    // to 4 of 0xFF, counted from the top, leaves 11000111, which is 0xC7.
    ImgClearRectBW(row, size, &r);
    EXPECT_EQ(row[0], 0xC7);
    EXPECT_EQ(row[1], 0xFF);

    // A top-down object comes back bottom-up, also when the mode is refused.
    Object td(MakeObject(w, h, 1, {}, IMG_ROWS_TOP_DOWN));
    const RECT one{0, 0, 1, 1};
    // An error here does not mean an untouched object, because the row order has changed by the
    // time the call returns.
    EXPECT_EQ(ImgFillRectBlack(td.get(), &one, 1), KSERR_NOT_SUPPORTED);
    uint8_t order = 9;
    ImgQueryRowOrder(td.get(), &order);
    EXPECT_EQ(order, IMG_ROWS_BOTTOM_UP);
    EXPECT_EQ(ImgFillRectBlack(nullptr, &one, 0), KSERR_ILLEGAL_HANDLE);
}

}  // namespace

namespace {

using namespace opstest;

// It fails on every call and leaves the old block alone, as realloc does when memory runs out, so
// the object still has a valid buffer.
void *NoRealloc(void *, int32_t) { return nullptr; }
KsRc FreeBuffer(void *p) {
    std::free(p);
    return 0;
}

// A failed shrink keeps the cropped rows in the larger buffer: size and pixels agree.
TEST(Crop, FailedReallocationLeavesACroppedObject) {
    const int cx = 30, cy = 9;
    std::mt19937 gen(4);
    std::vector<uint8_t> px(CommonStride(cx, 24) * cy);
    for (auto &b : px) b = uint8_t(gen());
    // The block must come from malloc because FreeBuffer hands it to std::free. The object
    // releases it through that callback, so the test does not free it itself.
    auto *buf = static_cast<uint8_t *>(std::malloc(px.size()));
    std::memcpy(buf, px.data(), px.size());
    ImageObject *img = nullptr;
    ASSERT_EQ(ImgCreate(&img), 0u);
    Object o(img);
    const int32_t size[2] = {cx, cy};
    ImgSetSize(img, size);
    ImgSetBitsPerPixel(img, 24);
    ASSERT_EQ(ImgSetDataEx(img, buf, NoRealloc, FreeBuffer), 0u);
    RECT r{4, 2, 11, 5};
    // The error is returned although the crop itself has been done. A caller that gets it must not
    // assume the old size or repeat the crop with the same rectangle.
    EXPECT_EQ(ImgCrop(img, &r), KSERR_OUT_OF_MEMORY);
    int32_t now[2];
    ImgQuerySize(img, now);
    EXPECT_EQ(now[0], 11);
    EXPECT_EQ(now[1], 5);
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryData(img, &raster), 0u);
    const size_t ns = CommonStride(11, 24), os = CommonStride(cx, 24);
    // Column 4 starts at byte 4 * 3 = 12 of a source row, and 11 pixels are 33 bytes. The rows are
    // already packed at the new stride of 36 bytes instead of 92, even though the buffer was not
    // shrunk.
    for (int y = 0; y < 5; ++y) EXPECT_EQ(std::memcmp(raster + y * ns, &px[(2 + y) * os + 12], 33), 0) << y;
}

// Pending coded data is decoded before any operation reads the raster.
KsRc Decode(ImageObject *img, const int32_t *, void *, ImageObject *, int32_t, int32_t *) {
    uint8_t *r = nullptr;
    // The raster pointer is read only after the allocation, since a pending object may have none
    // before it.
    ImgAllocateData(img);
    r = img->raster;
    const size_t s = CommonStride(img->size[0], img->bitsPerPixel);
    // Each byte tells where it came from: row 1, byte 1 holds 65 and row 2, byte 1 holds 129.
    // Values are cut to 8 bits, so they stay distinct for rows of up to 64 bytes and at most four
    // rows.
    for (int y = 0; y < img->size[1]; ++y)
        for (size_t i = 0; i < s; ++i) r[y * s + i] = uint8_t(y * 64 + i);
    return 0;
}

// The caller owns the returned object and wraps it in Object. Both sizes are set to the same
// value, so the decoder delivers the image at its native size.
ImageObject *Pending(int cx, int cy, int bpp) {
    ImageObject *img = nullptr;
    EXPECT_EQ(ImgCreate(&img), 0u);
    const int32_t size[2] = {cx, cy};
    ImgSetSize(img, size);
    ImgSetNativeSize(img, size);
    ImgSetBitsPerPixel(img, bpp);
    EXPECT_EQ(ImgSetQueryCallback(img, IMG_CODEC_RAW, Decode, nullptr, nullptr, nullptr, nullptr), 0u);
    return img;
}

TEST(PendingData, IsDecodedFirst) {
    Object a(Pending(16, 4, 8));
    // The crop starts at row 1, byte 1, hence 65 first. Three pixels take a stride of 4, so
    // raster[4] begins the next row with 2 * 64 + 1 = 129.
    RECT r{1, 1, 3, 2};
    ASSERT_EQ(ImgCrop(a.get(), &r), 0u);
    uint8_t *raster = nullptr;
    ImgQueryData(a.get(), &raster);
    EXPECT_EQ(raster[0], 65);
    EXPECT_EQ(raster[4], 129);

    Object b(Pending(16, 4, 8)), dst(MakeObject(1, 1, 1));
    ASSERT_EQ(ImgConvert(dst.get(), b.get(), 1, 50), 0u);  // white where the byte is above 128
    ImgQueryData(dst.get(), &raster);
    // Row 0 holds the values 0 to 15, all below the limit, so its first eight pixels are black.
    // Row 3 holds 192 to 207 and turns white; it starts at byte 3 * 4 because 16 pixels at 1 bpp
    // take a stride of 4.
    EXPECT_EQ(raster[0], 0x00);
    EXPECT_EQ(raster[3 * 4], 0xFF);

    Object c(Pending(32, 4, 1));
    // The start value of -1 shows that the 1 expected below was really written by the call.
    int32_t blank = -1;
    ASSERT_EQ(ImgIsBlank(c.get(), 1000, &blank), 0u);
    EXPECT_EQ(blank, 1);
    Object d(Pending(32, 4, 1));
    // Only the return code is checked here, not how much of the decoded pattern is trimmed.
    ASSERT_EQ(ImgCropBlackBorder(d.get(), 0), 0u);
    Object e(Pending(16, 4, 8));
    ASSERT_EQ(ImgExpandTo24(e.get()), 0u);
    ImgQueryData(e.get(), &raster);
    // Byte 3 of a 24 bpp row is the first channel of pixel 1. In row 2 that pixel was the gray
    // value 2 * 64 + 1 = 129, which the expansion has to carry over.
    EXPECT_EQ(raster[CommonStride(16, 24) * 2 + 3], 129);
}

}  // namespace
