// Mirroring and flipping, checked pixel by pixel against the definition of each operation.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "img.h"
#include "imgflip.h"
#include "ksmem.h"
#include "rixtest.hpp"

namespace {

using rixtest::CommonStride;

// Pixel x of a row in the common layout.
uint32_t GetPixel(const uint8_t *row, int x, int bpp) {
    // Pixels are packed from the high bits down. At 1 bpp, x = 10 reads bit 5 of byte 1, and at 4
    // bpp an even x takes the high nibble. 24 bpp falls to the default case, which joins three
    // bytes with the first one lowest.
    switch (bpp) {
    case 1: return (row[x / 8] >> (7 - x % 8)) & 1u;
    case 4: return (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xFu;
    case 8: return row[x];
    default: return row[3 * x] | row[3 * x + 1] << 8 | static_cast<uint32_t>(row[3 * x + 2]) << 16;
    }
}

// The padding behind each row is random too, so a test can tell whether an operation cleared,
// moved or kept it. The fixed seed gives the same bytes on each run, which makes a failure
// repeatable.
std::vector<uint8_t> RandomRaster(int cx, int cy, int bpp, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(CommonStride(cx, bpp) * cy);
    for (auto &b : v) b = static_cast<uint8_t>(gen());
    return v;
}

struct Case {
    int cx, cy, bpp;
};

class MirrorFlip : public ::testing::TestWithParam<Case> {};

TEST_P(MirrorFlip, MirrorMatchesDefinition) {
    const Case c = GetParam();
    const size_t stride = CommonStride(c.cx, c.bpp);
    // Rounded up to whole bytes: 13 pixels at 1 bpp give (13 + 7) / 8 = 2. The stride may be
    // larger, and the bytes between the two are padding.
    const size_t dataBytes = (static_cast<size_t>(c.cx) * c.bpp + 7) / 8;
    std::vector<uint8_t> in = RandomRaster(c.cx, c.cy, c.bpp, 7u * c.cx + c.bpp);
    // The call works in place, so in keeps the source pixels for the comparison.
    std::vector<uint8_t> out = in;
    const int32_t size[2] = {c.cx, c.cy};
    ASSERT_EQ(ImgMirrorBuffer(out.data(), size, c.bpp), KS_OK);
    for (int y = 0; y < c.cy; ++y) {
        const uint8_t *src = in.data() + y * stride;
        const uint8_t *dst = out.data() + y * stride;
        for (int x = 0; x < c.cx; ++x)
            ASSERT_EQ(GetPixel(dst, x, c.bpp), GetPixel(src, c.cx - 1 - x, c.bpp)) << "row " << y << " x " << x;
        // Bits behind the last pixel inside the last data byte become 0.
        const int usedBits = static_cast<int>((static_cast<size_t>(c.cx) * c.bpp) % 8);
        // A row that ends on a byte boundary has no spare bits, which is the case for every width
        // at 8 and 24 bpp. At 1 bpp and width 13, usedBits is 5 and the mask 0xFF >> 5 = 0x07
        // covers the three spare bits.
        if (usedBits != 0) {
            EXPECT_EQ(dst[dataBytes - 1] & (0xFF >> usedBits), 0) << "row " << y;
        }
        // Bytes behind the last pixel byte are never touched.
        for (size_t i = dataBytes; i < stride; ++i) EXPECT_EQ(dst[i], src[i]) << "row " << y;
    }
    // Mirroring twice restores every pixel.
    ASSERT_EQ(ImgMirrorBuffer(out.data(), size, c.bpp), KS_OK);
    // Pixels are compared here and not whole rows, because the first mirroring already cleared the
    // spare bits that are still random in the source.
    for (int y = 0; y < c.cy; ++y)
        for (int x = 0; x < c.cx; ++x)
            ASSERT_EQ(GetPixel(out.data() + y * stride, x, c.bpp), GetPixel(in.data() + y * stride, x, c.bpp));
}

TEST_P(MirrorFlip, FlipReversesWholeRows) {
    const Case c = GetParam();
    const size_t stride = CommonStride(c.cx, c.bpp);
    std::vector<uint8_t> in = RandomRaster(c.cx, c.cy, c.bpp, 11u * c.cy + c.bpp);
    std::vector<uint8_t> out = in;
    const int32_t size[2] = {c.cx, c.cy};
    ASSERT_EQ(ImgFlipBuffer(out.data(), size, c.bpp), KS_OK);
    // The comparison spans the full stride, so the padding has to travel with its row. With an odd
    // height the middle row is compared with itself and must be unchanged.
    for (int y = 0; y < c.cy; ++y)
        ASSERT_EQ(0, std::memcmp(out.data() + y * stride, in.data() + (c.cy - 1 - y) * stride, stride)) << y;
}

// At 1 bpp the widths 8 and 16 fill whole bytes and the others end inside one. Height 1 leaves no
// rows to swap, 2 is a single pair and 5 has a middle row that stays. Together they make 4 * 8 * 3
// = 96 cases.
std::vector<Case> Cases() {
    std::vector<Case> v;
    for (int bpp : {1, 4, 8, 24})
        for (int cx : {1, 3, 5, 8, 13, 16, 17, 33})
            for (int cy : {1, 2, 5}) v.push_back({cx, cy, bpp});
    return v;
}

// GoogleTest accepts only letters, digits and underscores in these names and needs each to be
// unique, so a case reads like 1bpp_13x5.
INSTANTIATE_TEST_SUITE_P(Depths, MirrorFlip, ::testing::ValuesIn(Cases()), [](const auto &info) {
    return std::to_string(info.param.bpp) + "bpp_" + std::to_string(info.param.cx) + "x" +
           std::to_string(info.param.cy);
});

TEST(MirrorRow, DocumentedRows) {
    // 4 bpp, width 3: 0x12 0x30 becomes 0x32 0x10.
    uint8_t r4[4] = {0x12, 0x30, 0xAA, 0xBB};
    // The pixels 1, 2, 3 become 3, 2, 1, and the unused low nibble of the second byte stays 0.
    ASSERT_EQ(ImgMirrorRow(r4, 3, 4), KS_OK);
    EXPECT_EQ(r4[0], 0x32);
    EXPECT_EQ(r4[1], 0x10);
    EXPECT_EQ(r4[2], 0xAA);  // behind the last pixel byte
    // 1 bpp, width 5: the top five bits are reversed, the low three become 0.
    uint8_t r1[1] = {0xC7};  // 11000 111
    ASSERT_EQ(ImgMirrorRow(r1, 5, 1), KS_OK);
    EXPECT_EQ(r1[0], 0x18);  // 00011 000
    // 1 bpp, width 13: the three bits behind the last pixel become 0 whatever they were.
    uint8_t r13[2] = {0x80, 0x07};  // pixel 0 set, pixel 12 clear, pad bits 111
    ASSERT_EQ(ImgMirrorRow(r13, 13, 1), KS_OK);
    EXPECT_EQ(r13[0] & 0x80, 0);     // output 0 = input 12
    EXPECT_EQ(r13[1] & 0x08, 0x08);  // output 12 = input 0
    EXPECT_EQ(r13[1] & 0x07, 0);
}

TEST(MirrorRow, RefusedDepthsLeaveTheRowUnchanged) {
    // The first and last bytes are checked because a swap of the row's ends would show there
    // first.
    for (uint32_t bpp : {0u, 2u, 16u, 32u}) {
        uint8_t row[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(ImgMirrorRow(row, 2, bpp), KSERR_ILLEGAL_PARAMETER) << bpp;
        EXPECT_EQ(row[0], 1);
        EXPECT_EQ(row[7], 8);
    }
    uint8_t buf[16] = {1, 2, 3, 4, 5, 6, 7, 8};
    const int32_t size[2] = {2, 2};
    EXPECT_EQ(ImgMirrorBuffer(buf, size, 32), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(buf[0], 1);
    // Two pixels at 32 bpp make a row of 8 bytes, so the 1 that began row 0 moves to offset 8, the
    // start of row 1.
    EXPECT_EQ(ImgFlipBuffer(buf, size, 32), KS_OK);  // flipping moves whole rows at any depth
    EXPECT_EQ(buf[8], 1);
}

TEST(FlipBuffer, EmptySizesDoNothing) {
    uint8_t b[4] = {9, 9, 9, 9};
    // A width of zero or below counts as an empty image: the calls report success and not a
    // parameter error, even though the height is 3.
    const int32_t zero[2] = {0, 3};
    const int32_t negative[2] = {-5, 3};
    EXPECT_EQ(ImgFlipBuffer(b, zero, 8), KS_OK);
    EXPECT_EQ(ImgFlipBuffer(b, negative, 8), KS_OK);
    EXPECT_EQ(ImgMirrorBuffer(b, negative, 8), KS_OK);
    EXPECT_EQ(b[0], 9);
}

// ---- Image objects -------------------------------------------------------------------------

struct ObjectDeleter {
    void operator()(ImageObject *img) const { ImgDestroyIfAny(img); }
};
using Object = std::unique_ptr<ImageObject, ObjectDeleter>;

// EXPECT is used because the fatal ASSERT macros work only in functions returning void. No pixels
// are set here; tests get the raster from ImgQueryData or let a decoder fill it.
Object MakeObject(int cx, int cy, int bpp) {
    ImageObject *img = nullptr;
    EXPECT_EQ(ImgCreate(&img), KS_OK);
    const int32_t size[2] = {cx, cy};
    EXPECT_EQ(ImgSetSize(img, size), KS_OK);
    ImgSetBitsPerPixel(img, bpp);
    return Object(img);
}

// A decoder that writes row r as bytes of value r + 1.
int g_decodeCalls = 0;
// The decoder asks for the raster of the object that is being decoded. This nested query must not
// start the decoder again, which the test below confirms by expecting a single call.
KsRc RowNumberDecoder(ImageObject *img, const int32_t *, void *, ImageObject *, int32_t, int32_t *) {
    ++g_decodeCalls;
    uint8_t *raster = nullptr;
    KsRc rc = ImgQueryData(img, &raster);
    if (rc != KS_OK) return rc;
    const size_t stride = CommonStride(img->size[0], img->bitsPerPixel);
    for (int y = 0; y < img->size[1]; ++y) std::memset(raster + y * stride, y + 1, stride);
    return KS_OK;
}

TEST(ImgFlip, PendingDataIsDecodedThenFlipped) {
    Object img = MakeObject(7, 5, 8);
    ASSERT_EQ(ImgSetRowOrder(img.get(), IMG_ROWS_TOP_DOWN, 0), KS_OK);
    // The counter is global, so it is reset to keep earlier runs in the same process out of the
    // count.
    g_decodeCalls = 0;
    ASSERT_EQ(ImgSetQueryProcs(img.get(), RowNumberDecoder, nullptr, nullptr, nullptr), KS_OK);
    ASSERT_EQ(ImgFlip(img.get(), 0), KS_OK);
    EXPECT_EQ(g_decodeCalls, 1);
    EXPECT_EQ(img->queryProc, nullptr);  // delivered at the native size: released
    EXPECT_EQ(img->rowOrder, IMG_ROWS_TOP_DOWN);
    // Seven pixels at 8 bpp take a stride of 8. The decoder wrote 1 to 5 from row 0 on, so after
    // the flip row 0 holds 5 and row 4 holds 1.
    for (int y = 0; y < 5; ++y) EXPECT_EQ(img->raster[y * 8], 5 - y) << y;
}

TEST(ImgFlip, MirrorFlagCountsOnlyItsLowByte) {
    Object img = MakeObject(3, 2, 8);
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryData(img.get(), &raster), KS_OK);
    // Width 3 gives a stride of 4, so the fourth byte of each row is padding.
    const uint8_t start[8] = {1, 2, 3, 0, 4, 5, 6, 0};
    std::memcpy(raster, start, 8);
    ASSERT_EQ(ImgFlip(img.get(), 256), KS_OK);  // low byte 0: flip
    EXPECT_EQ(raster[0], 4);
    EXPECT_EQ(raster[4], 1);
    // The flip left 4, 5, 6 in row 0, and mirroring turns that into 6, 5, 4.
    ASSERT_EQ(ImgFlip(img.get(), 1), KS_OK);  // mirror
    EXPECT_EQ(raster[0], 6);
    EXPECT_EQ(raster[2], 4);
}

TEST(ImgFlip, RefusesBadObjectsAnd32BitMirror) {
    EXPECT_EQ(ImgFlip(nullptr, 0), KSERR_ILLEGAL_HANDLE);
    // A non-null pointer is not enough: the object is otherwise all zero and carries a signature
    // that ImgFlip has to reject.
    ImageObject fake{};
    std::memcpy(fake.signature, "IMGX", 4);
    EXPECT_EQ(ImgFlip(&fake, 0), KSERR_ILLEGAL_HANDLE);

    Object img = MakeObject(2, 2, 32);
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryData(img.get(), &raster), KS_OK);
    for (int i = 0; i < 16; ++i) raster[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(ImgFlip(img.get(), 1), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(raster[0], 0);
    // The refused mirror left the object usable, and the same raster can still be flipped. Byte 8,
    // the start of row 1, then comes first.
    EXPECT_EQ(ImgFlip(img.get(), 0), KS_OK);
    EXPECT_EQ(raster[0], 8);
}

KsRc FailingDecoder(ImageObject *, const int32_t *, void *, ImageObject *, int32_t, int32_t *) {
    return KSERR_ILLEGAL_FORMAT;
}

TEST(ImgFlip, DecoderFailureIsReturned) {
    Object img = MakeObject(4, 4, 8);
    // The decoder's own error code must come back from ImgFlip unchanged, not replaced by a
    // general one.
    ASSERT_EQ(ImgSetQueryProcs(img.get(), FailingDecoder, nullptr, nullptr, nullptr), KS_OK);
    EXPECT_EQ(ImgFlip(img.get(), 0), KSERR_ILLEGAL_FORMAT);
    EXPECT_NE(img->queryProc, nullptr);  // stays installed: the next request tries again
}

}  // namespace
