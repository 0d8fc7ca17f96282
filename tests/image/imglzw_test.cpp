// The raw and LZW decoders of image objects: rows placed from the first raster row on, the
// container's samples, colour model, predictor and invert, strips decoded one by one into
// their bands (checked against libtiff), short containers and refused data.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "img.h"
#include "imgcodecs.h"
#include "ksmem.h"
#include "tif_strip_peer.hpp"
#include "tifcodec.h"

namespace {

using tifpeer::Bytes;

// Packs 9-bit codes MSB first (enough for a few codes after a Clear).
Bytes Codes9(const std::vector<int> &codes) {
    // After the inner loop at most 7 bits wait, so with the next 9 there are never more than 16
    // and the 32-bit accumulator loses nothing still needed. Codes 256 and 257 give 0x80, 0x40,
    // 0x40, the last byte filled up with 0 bits.
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (int c : codes) {
        acc = (acc << 9) | static_cast<uint32_t>(c);
        bits += 9;
        while (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    if (bits) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
    return out;
}

// Use one Object per image, as the destructor destroys it. Decode hands the container's reference
// over, so the tests do not release the container themselves.
struct Object {
    ImageObject *img = nullptr;
    Object(int32_t w, int32_t h, int32_t bpp) {
        ImgCreate(&img);
        const int32_t size[2] = {w, h};
        ImgSetBitsPerPixel(img, bpp);
        ImgSetSize(img, size);
        ImgSetNativeSize(img, size);
    }
    ~Object() { ImgDestroy(img); }
    // Installs the container (the object takes the reference) and decodes.
    KsRc Decode(uint8_t kind, ImgQueryProc proc, RixCodecData *c, uint8_t **raster) {
        KsRc rc = ImgSetQueryCallback(img, kind, proc, nullptr, c, RixCodecDataRelease, RixCodecDataAddRef);
        if (rc != 0) return rc;
        return ImgQueryData(img, raster);
    }
};

RixCodecData *Container(const Bytes &bytes) {
    RixCodecData *c = nullptr;
    RixCodecDataCreate(&c, 0, 0);
    if (!bytes.empty()) RixCodecDataSetBuffer(c, const_cast<uint8_t *>(bytes.data()), static_cast<uint32_t>(bytes.size()), nullptr);
    return c;
}

TEST(ImgRawQuery, CopiesPackedRowsIntoPaddedRows) {
    Object o(3, 2, 24);
    uint8_t *raster = nullptr;
    // White first, so that the padding checked below still shows 0xFF when the decoder writes just
    // the 9 pixel bytes of each 12-byte row.
    ASSERT_EQ(0u, ImgFillWhite(o.img));
    Bytes rows;
    for (int i = 0; i < 18; i++) rows.push_back(static_cast<uint8_t>(i + 1));
    ASSERT_EQ(0u, o.Decode(IMG_CODEC_RAW, ImgRawQuery, Container(rows), &raster));
    for (int y = 0; y < 2; y++) {
        EXPECT_EQ(0, std::memcmp(raster + y * 12, rows.data() + y * 9, 9)) << y;
        EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF}), Bytes(raster + y * 12 + 9, raster + y * 12 + 12)) << y;
    }
}

TEST(ImgRawQuery, ShortContainerFillsOnlyTheRowsItHolds) {
    Object o(8, 3, 8);
    ASSERT_EQ(0u, ImgFillWhite(o.img));
    uint8_t *raster = nullptr;
    // Twelve bytes are one and a half rows of 8; the half row is kept, and the remainder of the
    // raster stays white.
    ASSERT_EQ(0u, o.Decode(IMG_CODEC_RAW, ImgRawQuery, Container(Bytes(12, 0x11)), &raster));
    EXPECT_EQ(Bytes(12, 0x11), Bytes(raster, raster + 12));
    EXPECT_EQ(Bytes(12, 0xFF), Bytes(raster + 12, raster + 24));
}

TEST(ImgLzwQuery, PixelRulesOfTheContainer) {
    // Expected colour rows are in B, G, R order, so samples 1, 2, 3 come out as 3, 2, 1. With the
    // predictor a sample adds to the one on its left: 0x10, 0x01, 0x01 gives 0x10, 0x11, 0x12. The
    // two empty streams show that missing samples count as 0 and that inversion applies to them
    // too.
    const struct {
        const char *what;
        std::vector<int> codes;
        int32_t width, bpp;
        uint32_t spp, predictor, invert;
        uint8_t model;
        Bytes row;
    } cases[] = {
        {"gray with predictor", {256, 0x10, 0x01, 0x01, 257}, 3, 8, 1, 1, 0, 1, {0x10, 0x11, 0x12}},
        {"RGB, 3 samples", {256, 1, 2, 3, 4, 5, 6, 257}, 2, 24, 3, 0, 0, 2, {3, 2, 1, 6, 5, 4}},
        {"RGB, samples left 0 read as 3", {256, 1, 2, 3, 4, 5, 6, 257}, 2, 24, 0, 0, 0, 2, {3, 2, 1, 6, 5, 4}},
        {"RGBA, alpha dropped", {256, 1, 2, 3, 9, 4, 5, 6, 9, 257}, 2, 24, 4, 0, 0, 2, {3, 2, 1, 6, 5, 4}},
        {"CMYK", {256, 200, 0, 0, 100, 257}, 1, 24, 4, 0, 0, 5, {180, 180, 0}},
        {"other colour model stays white", {256, 1, 2, 3, 257}, 1, 24, 3, 0, 0, 0, {0xFF, 0xFF, 0xFF}},
        {"empty stream gives 0", {256, 257}, 4, 8, 1, 0, 0, 1, {0, 0, 0, 0}},
        {"empty stream inverted gives FF", {256, 257}, 4, 8, 1, 0, 1, 1, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        Object o(c.width, 2, c.bpp);
        RixCodecData *data = Container(Codes9(c.codes));
        // The properties must be set before Decode, which runs the decoder at once.
        RixCodecDataSetSamplesPerPixel(data, c.spp);
        RixCodecDataSetPredictor(data, c.predictor);
        RixCodecDataSetInvert(data, c.invert);
        RixCodecDataSetColorModel(data, c.model);
        uint8_t *raster = nullptr;
        ASSERT_EQ(0u, o.Decode(IMG_CODEC_LZW, ImgLzwQuery, data, &raster)) << c.what;
        EXPECT_EQ(c.row, Bytes(raster, raster + c.row.size())) << c.what;
    }
}

TEST(ImgLzwQuery, StripsOfLibtiffGoToTheirBands) {
    tifpeer::SilenceLibtiff();
    for (uint16_t predictor : {1, 2}) {
        tifpeer::Layout l;
        l.width = 203;
        l.height = 45;
        l.rowsPerStrip = 8;  // the last strip is short
        l.predictor = predictor;
        const Bytes pixels = tifpeer::TestPixels(l.RowBytes() * l.height, 11 + predictor);
        const std::vector<Bytes> strips = tifpeer::EncodeStrips(l, pixels);
        ASSERT_EQ(6u, strips.size());
        RixCodecData *c = nullptr;
        ASSERT_EQ(0u, RixCodecDataCreate(&c, 16, 1));
        for (uint32_t i = 0; i < strips.size(); i++) {
            Bytes item = strips[i];
            item.resize(item.size() + 4, 0);  // as the TIFF module loads them
            // Bands are 8 rows each with an inclusive bottom, so the sixth is 40 to 47 while the
            // image ends at row 44; its strip holds only 5 rows.
            const int32_t band[4] = {0, static_cast<int32_t>(i * 8), 203, static_cast<int32_t>(i * 8 + 7)};
            ASSERT_EQ(0u, RixCodecDataAppend(c, item.data(), band, static_cast<uint32_t>(item.size()), nullptr));
        }
        // TIFF numbers no prediction 1 and horizontal differencing 2; the container takes a flag,
        // 0 or 1.
        RixCodecDataSetPredictor(c, predictor == 2);
        Object o(203, 45, 8);
        uint8_t *raster = nullptr;
        ASSERT_EQ(0u, o.Decode(IMG_CODEC_LZW, ImgLzwQuery, c, &raster));
        const size_t stride = rixtest::CommonStride(203, 8);
        for (uint32_t y = 0; y < l.height; y++)
            ASSERT_EQ(0, std::memcmp(raster + y * stride, pixels.data() + y * l.RowBytes(), l.RowBytes()))
                << "row " << y << " predictor " << predictor;
    }
}

TEST(ImgLzwQuery, RefusedData) {
    {
        Object o(4, 1, 8);
        uint8_t *raster = nullptr;
        // The first 9 bits make code 0, where the streams built by Codes9 in these tests begin
        // with the Clear code 256.
        EXPECT_EQ(KSERR_NOT_SUPPORTED, o.Decode(IMG_CODEC_LZW, ImgLzwQuery, Container({0x00, 0x01, 0x02}), &raster));
    }
    {
        // The wrong kind for the decoder.
        Object o(4, 1, 8);
        uint8_t *raster = nullptr;
        // The stream itself is well formed, so the refusal comes from the kind alone.
        EXPECT_EQ(KSERR_ILLEGAL_FORMAT, o.Decode(IMG_CODEC_RAW, ImgLzwQuery, Container(Codes9({256, 257})), &raster));
    }
    {
        // A code beyond the table stops the decode; the rest stays white.
        Object o(2, 2, 8);
        uint8_t *raster = nullptr;
        // Codes 7 and 8 fill row 0. After a Clear and two codes the table reaches just 258, so 300
        // has no entry, yet the call returns 0. Row 1 starts at byte 4 because rows are padded to
        // 4 bytes.
        ASSERT_EQ(0u, o.Decode(IMG_CODEC_LZW, ImgLzwQuery, Container(Codes9({256, 7, 8, 300, 257})), &raster));
        EXPECT_EQ((Bytes{7, 8}), Bytes(raster, raster + 2));
        EXPECT_EQ((Bytes{0xFF, 0xFF}), Bytes(raster + 4, raster + 6));
    }
}

TEST(ImgLzwDecode, EndsAtTheDataWithoutReadingPastIt) {
    // A heap block of exactly the stream's bytes, no End of Information: the rows end in 0.
    const Bytes codes = Codes9({256, 0x41, 0x42});
    // Three codes take 27 bits, so the block has 4 bytes and the 5 bits left over cannot form a
    // code. The exact size lets a memory checker catch a read past the end.
    auto *block = static_cast<uint8_t *>(KsMemAlloc(static_cast<uint32_t>(codes.size())));
    std::memcpy(block, codes.data(), codes.size());
    // The 0xEE fill tells bytes written as 0 from bytes not touched: running out of data clears
    // the rest, unlike the invalid code above, which leaves it as it was.
    Bytes raster(8, 0xEE);
    EXPECT_EQ(0u, ImgLzwDecode(raster.data(), block, 4, 2, 8, static_cast<uint32_t>(codes.size()), 4, 1, 1, 0, 0));
    EXPECT_EQ((Bytes{0x41, 0x42, 0, 0, 0, 0, 0, 0}), raster);
    KsMemFree(block);
}

}  // namespace
