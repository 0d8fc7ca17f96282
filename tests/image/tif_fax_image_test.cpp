// Fax decoding into image objects: Group 4 containers of libtiff's strips (one and several per
// page), MMR containers, Group 4 data into a new object, and refused data.
#include <gtest/gtest.h>

#include "imgcodecs.h"
#include "imgfax.h"
#include "rixtest.hpp"
#include "tif_fax_support.hpp"

namespace {

using namespace faxtest;
using Bytes = std::vector<uint8_t>;

// A container of strips, one item per strip with its band, as the TIFF module loads them.
RixCodecData *Container(const std::vector<Bytes> &strips, uint32_t width, uint32_t rowsPerStrip,
                        uint8_t kind) {
    RixCodecData *c = nullptr;
    EXPECT_EQ(RixCodecDataCreate(&c, static_cast<uint32_t>(2 * strips.size() + 2), 2), 0u);
    RixCodecDataSetKind(c, kind);
    int32_t first = 0;
    for (const Bytes &s : strips) {
        const int32_t band[4] = {0, first, static_cast<int32_t>(width),
                                 first + static_cast<int32_t>(rowsPerStrip) - 1};
        EXPECT_EQ(RixCodecDataAppend(c, s.data(), band, static_cast<uint32_t>(s.size()), nullptr), 0u);
        first += static_cast<int32_t>(rowsPerStrip);
    }
    return c;
}

// A bilevel object of the page's size whose pixels wait in the container.
ImageObject *Pending(RixCodecData *c, uint8_t kind, ImgQueryProc proc, uint32_t width, uint32_t height) {
    ImageObject *img = nullptr;
    EXPECT_EQ(ImgCreate(&img), 0u);
    const int32_t size[2] = {static_cast<int32_t>(width), static_cast<int32_t>(height)};
    EXPECT_EQ(ImgSetBitsPerPixel(img, 1), 0u);
    EXPECT_EQ(ImgSetSize(img, size), 0u);
    EXPECT_EQ(ImgSetNativeSize(img, size), 0u);
    EXPECT_EQ(ImgSetQueryCallback(img, kind, proc, nullptr, c, RixCodecDataRelease, RixCodecDataAddRef), 0u);
    return img;
}

// The object's raster rows as a page with 1 bits black (raster row r is page row rowOf(r)).
Page RasterPage(ImageObject *img, bool bottomFirst = false) {
    int32_t stride = 0;
    ImgQueryBytesPerLine(img, &stride);
    Page p = Blank(static_cast<uint32_t>(img->size[0]), static_cast<uint32_t>(img->size[1]));
    for (uint32_t y = 0; y < p.height; ++y) {
        uint32_t r = bottomFirst ? p.height - 1 - y : y;
        const uint8_t *src = img->raster + static_cast<size_t>(stride) * r;
        for (uint32_t i = 0; i < p.rowBytes; ++i) p.row(y)[i] = static_cast<uint8_t>(~src[i]);
        if (p.width & 7) p.row(y)[p.rowBytes - 1] &= static_cast<uint8_t>(0xFF00 >> (p.width & 7));
    }
    return p;
}

TEST(ImgFax, G4ContainersOfLibtiffStrips) {
    rixtest::TempDir dir;
    struct Case {
        uint32_t width, height, rowsPerStrip;
    };
    for (const Case &k : {Case{1728, 300, 0}, Case{2481, 120, 7}, Case{100, 50, 1}, Case{33, 20, 64}}) {
        SCOPED_TRACE(std::to_string(k.width) + " rows per strip " + std::to_string(k.rowsPerStrip));
        Page page = TextPage(k.width, k.height, k.width + k.rowsPerStrip, 20);
        TiffOptions o;
        o.compression = COMPRESSION_CCITTFAX4;
        o.rowsPerStrip = k.rowsPerStrip;
        ASSERT_TRUE(WriteTiff(dir.file("g4.tif"), page, o));
        TiffStrips ts;
        ASSERT_TRUE(ReadRawStrips(dir.file("g4.tif"), ts));
        RixCodecData *c = Container(ts.strips, ts.width, ts.rowsPerStrip, IMG_CODEC_G4);
        ImageObject *img = Pending(c, IMG_CODEC_G4, ImgFaxQueryG4, ts.width, ts.height);
        uint8_t *raster = nullptr;
        ASSERT_EQ(ImgQueryData(img, &raster), 0u);
        Page theirs;
        ASSERT_TRUE(ReadDecoded(dir.file("g4.tif"), theirs));
        EXPECT_EQ(RasterPage(img).bits, theirs.bits);
        // The same as the TIFF strip decoder paints.
        DecodeResult r = DecodeStrips(DecodeG4, 0, ts.strips, ts.width, ts.height, ts.rowsPerStrip);
        EXPECT_EQ(r.page.bits, theirs.bits);
        ImgDestroy(img);
    }
}

TEST(ImgFax, G4ContainerFromTiffcp) {
    if (!rixtest::HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp missing";
    rixtest::TempDir dir;
    Page page = TextPage(800, 210, 8, 25);
    TiffOptions o;
    o.compression = COMPRESSION_NONE;
    ASSERT_TRUE(WriteTiff(dir.file("plain.tif"), page, o));
    ASSERT_EQ(rixtest::Run("tiffcp -c g4 -r 16 " + dir.file("plain.tif") + " " + dir.file("g4.tif")), 0);
    TiffStrips ts;
    ASSERT_TRUE(ReadRawStrips(dir.file("g4.tif"), ts));
    ASSERT_GT(ts.strips.size(), 1u);
    ImageObject *img = Pending(Container(ts.strips, ts.width, ts.rowsPerStrip, IMG_CODEC_G4),
                               IMG_CODEC_G4, ImgFaxQueryG4, ts.width, ts.height);
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryData(img, &raster), 0u);
    EXPECT_EQ(RasterPage(img).bits, page.bits);
    ImgDestroy(img);
}

TEST(ImgFax, MmrContainer) {
    Page page = TextPage(640, 90, 4, 18);
    Bytes mmr = Encode(Coder::Mmr, page, 0, page.height);
    RixCodecData *c = nullptr;
    ASSERT_EQ(RixCodecDataCreate(&c, 0, 0), 0u);
    ASSERT_EQ(RixCodecDataSetBuffer(c, mmr.data(), static_cast<uint32_t>(mmr.size()), nullptr), 0u);
    // A second reference for the second object (the first releases its own once decoded).
    void *again = nullptr;
    RixCodecDataAddRef(c, &again);
    ImageObject *img = Pending(c, IMG_CODEC_FAX2D, ImgFaxQueryKind7, page.width, page.height);
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryData(img, &raster), 0u);
    EXPECT_EQ(RasterPage(img).bits, page.bits);

    // A scaled call with a target of another width decodes into the target itself, scaled.
    ImageObject *src = Pending(c, IMG_CODEC_FAX2D, ImgFaxQueryKind7, page.width, page.height);
    ImageObject *target = nullptr;
    ASSERT_EQ(ImgCreate(&target), 0u);
    const int32_t half[2] = {320, 45};
    int32_t handled = 0;
    ASSERT_EQ(ImgFaxQueryKind7(src, half, c, target, 1, &handled), 0u);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(target->size[0], 320);
    EXPECT_EQ(target->size[1], 45);
    EXPECT_EQ(target->bitsPerPixel, 1);
    // The same rows as the strip decoder's scaled output of the MMR strip.
    DecodeResult r = DecodeStrips(DecodeG4, 1, {mmr}, page.width, page.height, page.height, 320, 45);
    ASSERT_EQ(r.rc, 0u);
    EXPECT_EQ(RasterPage(target).bits, r.page.bits);
    ImgDestroy(target);
    ImgDestroy(src);
    ImgDestroy(img);
}

TEST(ImgFax, CreateImage) {
    Page page = TextPage(300, 40, 6, 12);
    Bytes g4 = Encode(Coder::G4, page, 0, page.height);
    const int32_t size[2] = {300, 40};
    ImageObject *img = nullptr;
    ASSERT_EQ(ImgFaxCreateImage(g4.data(), static_cast<uint32_t>(g4.size()), size, nullptr, &img, nullptr), 0u);
    EXPECT_EQ(img->bitsPerPixel, 1);
    EXPECT_EQ(img->colorType, IMG_COLOR_BILEVEL);
    EXPECT_EQ(img->resolution.x, 72);
    // The first line is the bottom raster row.
    EXPECT_EQ(RasterPage(img, true).bits, page.bits);
    ImgDestroy(img);

    // Twice the height repeats every line once.
    const int32_t tall[2] = {300, 80};
    ASSERT_EQ(ImgFaxCreateImage(g4.data(), static_cast<uint32_t>(g4.size()), size, tall, &img, nullptr), 0u);
    Page doubled = RasterPage(img, true);
    for (uint32_t y = 0; y < 80; ++y)
        EXPECT_EQ(0, std::memcmp(doubled.row(y), page.row(y / 2), page.rowBytes)) << y;
    ImgDestroy(img);

    ImgFaxTables *tables = nullptr;
    ASSERT_EQ(ImgFaxAllocTables(&tables), 0u);
    EXPECT_NE(tables->modes, nullptr);
    EXPECT_EQ(ImgFaxFreeTables(tables), 0u);
}

TEST(ImgFax, RefusedData) {
    Page page = TextPage(200, 30, 2, 10);
    Bytes g4 = Encode(Coder::G4, page, 0, page.height);
    // The wrong kind.
    ImageObject *img = Pending(Container({g4}, 200, 30, IMG_CODEC_G4), IMG_CODEC_LZW, ImgFaxQueryG4, 200, 30);
    int32_t size[2] = {200, 30};
    EXPECT_EQ(ImgFaxQueryG4(img, size, img->queryData, nullptr, 0, nullptr), KSERR_ILLEGAL_FORMAT);
    EXPECT_EQ(ImgFaxQueryKind7(img, size, img->queryData, nullptr, 0, nullptr), KSERR_ILLEGAL_FORMAT);
    ImgDestroy(img);
    // A strip cut short: 4, after the lines before were painted.
    Bytes cut(g4.begin(), g4.begin() + g4.size() / 2);
    img = Pending(Container({cut}, 200, 30, IMG_CODEC_G4), IMG_CODEC_G4, ImgFaxQueryG4, 200, 30);
    EXPECT_EQ(ImgFaxQueryG4(img, size, img->queryData, nullptr, 0, nullptr), KSERR_ILLEGAL_FORMAT);
    ImgDestroy(img);
    // End of Facsimile Block where a line is expected.
    const int32_t more[2] = {200, 31};
    ImageObject *created = nullptr;
    EXPECT_EQ(ImgFaxCreateImage(g4.data(), static_cast<uint32_t>(g4.size()), more, nullptr, &created, nullptr),
              KSERR_ILLEGAL_FORMAT);
    EXPECT_EQ(created, nullptr);
    // MMR data without its leading EOL.
    RixCodecData *c = nullptr;
    ASSERT_EQ(RixCodecDataCreate(&c, 0, 0), 0u);
    ASSERT_EQ(RixCodecDataSetBuffer(c, g4.data(), static_cast<uint32_t>(g4.size()), nullptr), 0u);
    img = Pending(c, IMG_CODEC_FAX2D, ImgFaxQueryKind7, 200, 30);
    EXPECT_EQ(ImgFaxQueryKind7(img, size, c, nullptr, 0, nullptr), KSERR_ILLEGAL_FORMAT);
    ImgDestroy(img);
}

}  // namespace
