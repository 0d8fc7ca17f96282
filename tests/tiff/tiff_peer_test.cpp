// The page descriptions the module reports, held against what tiffinfo reports for files made by
// libtiff, tiffcp, tiffset and ImageMagick, in both byte orders and with several pages.
#include <cmath>

#include "tifftest.hpp"

using namespace tifftest;
using rixtest::TempDir;

namespace {

// Checks the module against independent readers of the same file. Tests write TIFFs into a
// temporary directory from the SamplePages set or with command-line tools, then pass each path to
// CompareWithTiffinfo, which walks the pages of the tiffinfo report and the module in step. The
// Expected helpers translate the printed names and resolutions into the module's constants and
// units, matching photometric names by prefix. A second pass through libtiff supplies the strip
// sizes. The colour map test instead queries the module directly and checks known values.
uint32_t ExpectedColor(const PeerPage &p, uint32_t bpp) {
    if (p.photometric.rfind("RGB", 0) == 0) return RIXCOLOR_RGB;
    if (p.photometric.rfind("palette", 0) == 0) return RIXCOLOR_PALETTE;
    if (p.photometric.rfind("separated", 0) == 0) return RIXCOLOR_CMYK;
    if (p.photometric.rfind("YCbCr", 0) == 0) return RIXCOLOR_YCBCR;
    return bpp == 1 ? RIXCOLOR_BILEVEL : RIXCOLOR_GRAY;
}

// The match is on the whole printed name, so a spelling that is not listed gives 0, and the caller
// prints the name when the comparison fails.
uint32_t ExpectedCompression(const std::string &c) {
    if (c == "None") return RIXCOMP_NONE;
    if (c == "LZW") return RIXCOMP_LZW;
    if (c == "PackBits") return RIXCOMP_PACKBITS;
    if (c == "AdobeDeflate" || c == "Deflate") return RIXCOMP_DEFLATE;
    if (c == "CCITT Group 4") return RIXCOMP_FAXG4;
    if (c == "CCITT Group 3") return RIXCOMP_FAXG3;
    if (c == "CCITT modified Huffman RLE" || c == "CCITT RLE") return RIXCOMP_CCITT;
    if (c == "JPEG") return RIXCOMP_JPEG_NEW;
    return 0;
}

// The module's pixels per metre for a resolution tiffinfo prints (the rational taken as an
// integer, then converted from its unit).
uint32_t ExpectedPpm(double v, const std::string &unit) {
    // The fraction is dropped before the conversion, so 72.5 counts as 72. The small addend keeps
    // a whole number that was parsed a hair too low, such as 299.9999999, from falling to 299.
    uint64_t whole = static_cast<uint64_t>(std::floor(v + 1e-6));
    // An inch is 0.0254 m, so the factor is 10000/254, and adding 127, half the divisor, rounds to
    // nearest. For 72 this is 720127 / 254 = 2835. The product is formed in 64 bits.
    if (unit == "pixels/inch") return static_cast<uint32_t>((whole * 10000 + 127) / 254);
    if (unit == "pixels/cm") return static_cast<uint32_t>(whole * 100);
    // Any other unit, including none, is expected to be reported as 0.
    return 0;
}

// Opens the file through the module and compares every page with tiffinfo's report.
void CompareWithTiffinfo(const std::string &path, size_t wantPages) {
    SCOPED_TRACE(path);
    std::vector<PeerPage> peer = TiffInfo(path);
    // The page count is asserted because the loops below index by page. A failed ASSERT leaves
    // just this function; the calling test goes on with its next file.
    ASSERT_EQ(peer.size(), wantPages);
    Opened o(path, RIXOPEN_READ | RIXOPEN_COUNT_PAGES);
    ASSERT_EQ(o.rc, KS_OK);
    RixHandle *h = o.handle;
    ASSERT_EQ(Query(h, RIXATTR_PAGE_COUNT), peer.size());
    for (uint32_t i = 0; i < peer.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        // The module counts pages from 1 while the tiffinfo vector counts from 0.
        ASSERT_EQ(SetPage(h, i + 1), KS_OK);
        const PeerPage &p = peer[i];
        EXPECT_EQ(Query(h, RIXATTR_WIDTH), p.width);
        EXPECT_EQ(Query(h, RIXATTR_HEIGHT), p.height);
        // A page with several samples is expected as 24 bits whatever its stored depth, so
        // four-sample CMYK also counts as 24, not 32.
        uint32_t bpp = p.samples == 1 ? p.bitsPerSample : 24;
        EXPECT_EQ(Query(h, RIXATTR_BITS_PER_PIXEL), bpp);
        uint32_t color = ExpectedColor(p, bpp);
        // CMYK and YCbCr pages are announced as RGB through the query, while the handle's own
        // colorType keeps the stored colour space. Both are checked, since a change could mix them
        // up.
        EXPECT_EQ(Query(h, RIXATTR_NATIVE_COLOR_TYPE),
                  color == RIXCOLOR_CMYK || color == RIXCOLOR_YCBCR ? RIXCOLOR_RGB : color);
        EXPECT_EQ(h->colorType, color);
        EXPECT_EQ(Query(h, RIXATTR_COMPRESSION), ExpectedCompression(p.compression)) << p.compression;
        EXPECT_EQ(Query(h, RIXATTR_X_RESOLUTION), ExpectedPpm(p.xres, p.unit));
        EXPECT_EQ(Query(h, RIXATTR_Y_RESOLUTION), ExpectedPpm(p.yres, p.unit));
        // Rows are padded to whole 32-bit words. A 40-pixel 1-bit row gives (40 + 31) / 32 = 2
        // words, or 8 bytes; 7 pixels of 4 bits give 28 bits and 4 bytes.
        uint32_t stride = ((p.width * bpp + 31) / 32) * 4;
        EXPECT_EQ(Query(h, RIXATTR_BYTES_PER_LINE), stride);
    }
    // The compressed size is the sum of the strip byte counts libtiff reads.
    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t page = 1;
    // TIFFOpen has already loaded the first directory, so the body runs before TIFFReadDirectory
    // moves on. The page counter must advance once per pass to keep the module on the same page as
    // libtiff.
    do {
        ASSERT_EQ(SetPage(h, page++), KS_OK);
        // The array belongs to libtiff and must not be freed here. If the tag is absent the sum
        // stays 0.
        uint64_t *counts = nullptr;
        uint64_t sum = 0;
        if (TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts))
            for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) sum += counts[s];
        EXPECT_EQ(Query(h, RIXATTR_COMPRESSED_SIZE), sum);
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
}

// Fields not set here keep the PageSpec defaults. Other tests pick pages by index (1 is the
// described gray page, 2 the palette, 3 the RGB page), so new pages belong at the end.
std::vector<PageSpec> SamplePages() {
    std::vector<PageSpec> pages(6);
    pages[0].bitsPerSample = 1;
    pages[0].photometric = PHOTOMETRIC_MINISWHITE;
    pages[0].compression = COMPRESSION_CCITTFAX4;
    pages[0].width = 40;
    pages[0].xres = pages[0].yres = 200;
    pages[1].compression = COMPRESSION_LZW;
    pages[1].xres = 300;
    pages[1].yres = 150;
    pages[1].description = "gray page";
    pages[2].photometric = PHOTOMETRIC_PALETTE;
    pages[2].compression = COMPRESSION_PACKBITS;
    pages[3].samples = 3;
    pages[3].photometric = PHOTOMETRIC_RGB;
    pages[3].compression = COMPRESSION_ADOBE_DEFLATE;
    // A fractional value per centimetre tests the truncation: 118.1 becomes 118 and then 11800 per
    // metre.
    pages[3].xres = pages[3].yres = 118.1f;
    pages[3].unit = RESUNIT_CENTIMETER;
    pages[4].bitsPerSample = 4;
    // Seven 4-bit pixels fill three and a half bytes, so the row ends inside a byte.
    pages[4].width = 7;
    pages[4].xres = 72.5f;
    pages[4].yres = 96;
    pages[5].bitsPerSample = 1;
    pages[5].compression = COMPRESSION_CCITTRLE;
    pages[5].photometric = PHOTOMETRIC_MINISWHITE;
    return pages;
}

}  // namespace

TEST(TiffPeer, LibtiffPagesInBothByteOrders) {
    TempDir dir;
    for (bool be : {false, true}) {
        std::string path = dir.file(be ? "be.tif" : "le.tif");
        ASSERT_TRUE(WriteTiff(path, SamplePages(), be));
        // The expected count is taken from SamplePages itself, so an added page needs no change
        // here.
        CompareWithTiffinfo(path, SamplePages().size());
        // Each page alone, as its own file.
        for (size_t i = 0; i < SamplePages().size(); ++i) {
            std::string one = dir.file("one" + std::to_string(i) + ".tif");
            // A page that passes only as part of a chain would be caught here, where it is the
            // first and last directory. The second byte order overwrites the files of the first.
            ASSERT_TRUE(WriteTiff(one, {SamplePages()[i]}, be));
            CompareWithTiffinfo(one, 1);
        }
    }
}

TEST(TiffPeer, TiffcpByteOrdersAndCompressions) {
    if (!rixtest::HaveTool("tiffcp") || !rixtest::HaveTool("tiffinfo")) GTEST_SKIP() << "no libtiff tools";
    TempDir dir;
    std::string src = dir.file("src.tif");
    ASSERT_TRUE(WriteTiff(src, SamplePages(), false));
    struct Case {
        // -B and -L choose big and little endian, -c recompresses the pages, and -r 1 puts each
        // row in its own strip, which makes the sum of strip sizes run over many entries.
        const char *options;
    } cases[] = {{"-B"}, {"-L"}, {"-B -c lzw"}, {"-L -c packbits"}, {"-B -c zip"}, {"-B -r 1"}};
    int n = 0;
    for (const Case &c : cases) {
        std::string out = dir.file("cp" + std::to_string(n++) + ".tif");
        ASSERT_EQ(rixtest::Run("tiffcp " + std::string(c.options) + " '" + src + "' '" + out + "'"), 0) << c.options;
        CompareWithTiffinfo(out, SamplePages().size());
    }
    // Pages of two files merged by tiffcp.
    std::string a = dir.file("a.tif"), b = dir.file("b.tif"), merged = dir.file("merged.tif");
    ASSERT_TRUE(WriteTiff(a, {SamplePages()[1]}, true));
    // The two sources differ in byte order and the second lists its pages out of sample order, so
    // the merged file should hold sample pages 1, 3 and 0.
    ASSERT_TRUE(WriteTiff(b, {SamplePages()[3], SamplePages()[0]}, false));
    ASSERT_EQ(rixtest::Run("tiffcp -B '" + a + "' '" + b + "' '" + merged + "'"), 0);
    CompareWithTiffinfo(merged, 3);
}

TEST(TiffPeer, TiffsetChangesWhatTheModuleReports) {
    if (!rixtest::HaveTool("tiffset")) GTEST_SKIP() << "no tiffset";
    TempDir dir;
    for (bool be : {false, true}) {
        std::string path = dir.file("set.tif");
        ASSERT_TRUE(WriteTiff(path, {SamplePages()[1]}, be));
        // Tag 270 is the image description. The new text has 28 characters against 9 in "gray
        // page", so it cannot fit in the space of the old value.
        ASSERT_EQ(rixtest::Run("tiffset -s 270 'a description of some length' '" + path + "'"), 0);
        // Tag 296 is the resolution unit and 3 means centimetre. The stored 300 by 150 stays, but
        // the expected values go from 11811 and 5906 per metre to 30000 and 15000.
        ASSERT_EQ(rixtest::Run("tiffset -s 296 3 '" + path + "'"), 0);
        Opened o(path, RIXOPEN_READ);
        ASSERT_EQ(o.rc, KS_OK);
        EXPECT_EQ(QueryText(o.handle, RIXATTR_COMMENT), "a description of some length");
        CompareWithTiffinfo(path, 1);  // the resolution now counts per centimetre
    }
}

TEST(TiffPeer, ImageMagickFiles) {
    if (!rixtest::HaveTool("convert")) GTEST_SKIP() << "no ImageMagick";
    TempDir dir;
    struct Case {
        std::string args;
        // The page count is stated by hand, as one page per image: the red, blue and gray canvases
        // make 3.
        size_t pages;
    } cases[] = {
        {"-size 20x10 gradient: -depth 8 -compress lzw", 1},
        {"rose: -density 150 -units PixelsPerInch", 1},
        {"rose: -endian MSB -compress zip -density 40 -units PixelsPerCentimeter", 1},
        {"-size 30x5 xc:white -monochrome -compress group4", 1},
        {"-size 8x8 xc:red xc:blue -size 3x9 xc:gray50 -depth 8", 3},
        {"rose: -colors 16 -type palette -depth 8", 1},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string out = dir.file("im" + std::to_string(n++) + ".tif");
        ASSERT_EQ(rixtest::Run("convert " + c.args + " '" + out + "'"), 0) << c.args;
        CompareWithTiffinfo(out, c.pages);
    }
}

TEST(TiffPeer, PaletteAndGrayRampAnswerTheColorMap) {
    TempDir dir;
    std::string path = dir.file("pal.tif");
    ASSERT_TRUE(WriteTiff(path, {SamplePages()[2], SamplePages()[1]}, true));
    Opened o(path, RIXOPEN_READ | RIXOPEN_COUNT_PAGES);
    ASSERT_EQ(o.rc, KS_OK);
    std::vector<unsigned char> map(1024);
    // The map has 256 entries of 4 bytes, in the order blue, green, red and a fourth byte that is
    // not checked.
    ASSERT_EQ(o.handle->procs.QueryAttr(o.handle, RIXATTR_COLOR_MAP, 1024, map.data()), KS_OK);
    for (int i : {0, 1, 100, 255}) {
        EXPECT_EQ(map[4 * i + 2], i) << "red of " << i;        // red = i * 257 >> 8
        EXPECT_EQ(map[4 * i + 1], 255 - i) << "green of " << i;
        EXPECT_EQ(map[4 * i + 0], 0x12) << "blue of " << i;
    }
    ASSERT_EQ(SetPage(o.handle, 2), KS_OK);
    ASSERT_EQ(o.handle->procs.QueryAttr(o.handle, RIXATTR_COLOR_MAP, 1024, map.data()), KS_OK);
    // The buffer still holds the palette's blue of 0x12 before this query, so these values also
    // show that the gray ramp replaced it. Just the first byte of an entry is compared.
    for (int i : {0, 7, 255}) EXPECT_EQ(map[4 * i], i);
}
