// Multi-page files written through the module in every compression and colour type it writes,
// held against libtiff (the pixels read back), tiffinfo, tiffdump and ImageMagick (no complaints).
#include "tiff_write_util.hpp"

using namespace tiffwrite;
using rixtest::TempDir;

namespace {

// One format to write and what libtiff must report for it. The module's own constants and the TIFF
// tag values are kept apart, since one does not determine the other: YCbCr colour gives RGB pages
// outside JPEG.
struct Kind {
    const char *name;
    // A compression of 0 leaves the choice to the module: the table expects Group 4 at 1 bpp and
    // PackBits for 8 bpp gray.
    uint32_t bpp, color, compression;
    uint16_t tiffCompression;  // what libtiff reports
    // For bilevel pages this depends on the compression: the fax codes expect white as 0, the
    // others black as 0.
    uint16_t photometric;
};

const Kind kKinds[] = {
    {"bilevel_none", 1, RIXCOLOR_BILEVEL, RIXCOMP_NONE, COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK},
    {"bilevel_lzw", 1, RIXCOLOR_BILEVEL, RIXCOMP_LZW, COMPRESSION_LZW, PHOTOMETRIC_MINISBLACK},
    {"bilevel_packbits", 1, RIXCOLOR_BILEVEL, RIXCOMP_PACKBITS, COMPRESSION_PACKBITS, PHOTOMETRIC_MINISBLACK},
    {"bilevel_mh", 1, RIXCOLOR_BILEVEL, RIXCOMP_CCITT, COMPRESSION_CCITTRLE, PHOTOMETRIC_MINISWHITE},
    {"bilevel_g3", 1, RIXCOLOR_BILEVEL, RIXCOMP_FAXG3, COMPRESSION_CCITTFAX3, PHOTOMETRIC_MINISWHITE},
    {"bilevel_g4", 1, RIXCOLOR_BILEVEL, RIXCOMP_FAXG4, COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE},
    {"bilevel_default", 1, RIXCOLOR_BILEVEL, 0, COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE},
    {"gray4_none", 4, RIXCOLOR_GRAY, RIXCOMP_NONE, COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK},
    {"gray4_lzw", 4, RIXCOLOR_GRAY, RIXCOMP_LZW, COMPRESSION_LZW, PHOTOMETRIC_MINISBLACK},
    {"gray4_packbits", 4, RIXCOLOR_GRAY, RIXCOMP_PACKBITS, COMPRESSION_PACKBITS, PHOTOMETRIC_MINISBLACK},
    {"gray4_deflate", 4, RIXCOLOR_GRAY, RIXCOMP_DEFLATE, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_MINISBLACK},
    {"palette4_none", 4, RIXCOLOR_PALETTE, RIXCOMP_NONE, COMPRESSION_NONE, PHOTOMETRIC_PALETTE},
    {"palette4_lzw", 4, RIXCOLOR_PALETTE, RIXCOMP_LZW, COMPRESSION_LZW, PHOTOMETRIC_PALETTE},
    {"palette4_packbits", 4, RIXCOLOR_PALETTE, RIXCOMP_PACKBITS, COMPRESSION_PACKBITS, PHOTOMETRIC_PALETTE},
    {"palette4_deflate", 4, RIXCOLOR_PALETTE, RIXCOMP_DEFLATE, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_PALETTE},
    {"gray8_none", 8, RIXCOLOR_GRAY, RIXCOMP_NONE, COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK},
    {"gray8_lzw", 8, RIXCOLOR_GRAY, RIXCOMP_LZW, COMPRESSION_LZW, PHOTOMETRIC_MINISBLACK},
    {"gray8_packbits", 8, RIXCOLOR_GRAY, RIXCOMP_PACKBITS, COMPRESSION_PACKBITS, PHOTOMETRIC_MINISBLACK},
    {"gray8_deflate", 8, RIXCOLOR_GRAY, RIXCOMP_DEFLATE, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_MINISBLACK},
    {"gray8_jpeg", 8, RIXCOLOR_GRAY, RIXCOMP_JPEG, COMPRESSION_OJPEG, PHOTOMETRIC_MINISBLACK},
    {"gray8_default", 8, RIXCOLOR_GRAY, 0, COMPRESSION_PACKBITS, PHOTOMETRIC_MINISBLACK},
    {"palette8_none", 8, RIXCOLOR_PALETTE, RIXCOMP_NONE, COMPRESSION_NONE, PHOTOMETRIC_PALETTE},
    {"palette8_lzw", 8, RIXCOLOR_PALETTE, RIXCOMP_LZW, COMPRESSION_LZW, PHOTOMETRIC_PALETTE},
    {"palette8_packbits", 8, RIXCOLOR_PALETTE, RIXCOMP_PACKBITS, COMPRESSION_PACKBITS, PHOTOMETRIC_PALETTE},
    {"palette8_deflate", 8, RIXCOLOR_PALETTE, RIXCOMP_DEFLATE, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_PALETTE},
    {"rgb_none", 24, RIXCOLOR_RGB, RIXCOMP_NONE, COMPRESSION_NONE, PHOTOMETRIC_RGB},
    {"rgb_lzw", 24, RIXCOLOR_RGB, RIXCOMP_LZW, COMPRESSION_LZW, PHOTOMETRIC_RGB},
    {"rgb_packbits", 24, RIXCOLOR_RGB, RIXCOMP_PACKBITS, COMPRESSION_PACKBITS, PHOTOMETRIC_RGB},
    {"rgb_deflate", 24, RIXCOLOR_RGB, RIXCOMP_DEFLATE, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB},
    {"rgb_jpeg", 24, RIXCOLOR_RGB, RIXCOMP_JPEG, COMPRESSION_OJPEG, PHOTOMETRIC_YCBCR},
    {"ycbcr_jpeg", 24, RIXCOLOR_YCBCR, RIXCOMP_JPEG, COMPRESSION_OJPEG, PHOTOMETRIC_YCBCR},
    // YCbCr samples exist only inside JPEG data: other pages of that colour type are RGB.
    {"ycbcr_lzw", 24, RIXCOLOR_YCBCR, RIXCOMP_LZW, COMPRESSION_LZW, PHOTOMETRIC_RGB},
    {"ycbcr_deflate", 24, RIXCOLOR_YCBCR, RIXCOMP_DEFLATE, COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB},
    {"ycbcr_none", 24, RIXCOLOR_YCBCR, RIXCOMP_NONE, COMPRESSION_NONE, PHOTOMETRIC_RGB},
};

// Three pages of different sizes and strip layouts in one file.
std::vector<PageDesc> Chain(const Kind &k) {
    const bool jpeg = k.compression == RIXCOMP_JPEG;
    std::vector<PageDesc> pages(3);
    // Width, height and rows per strip. 23 rows with 0 make a single strip, 17 rows by 5 make four
    // strips (5, 5, 5 and 2 rows), and the one-pixel-wide page has three strips of one row.
    const uint32_t sizes[3][3] = {{37, 23, 0}, {64, 17, 5}, {1, 3, 1}};
    for (int i = 0; i < 3; ++i) {
        PageDesc &d = pages[i];
        // JPEG pages are enlarged to 77x44, 104x38 and 41x24.
        d.width = jpeg ? sizes[i][0] + 40 : sizes[i][0];
        // Even heights: tiffinfo -D reads 4:2:0 strips in pairs of rows and stumbles over an odd one.
        d.height = jpeg ? sizes[i][1] + 21 : sizes[i][1];
        // Set for JPEG pages as well, though the test below expects a single strip from them
        // whatever this asks for.
        d.rowsPerStrip = sizes[i][2];
        d.bpp = k.bpp;
        d.color = k.color;
        d.compression = k.compression;
        d.smooth = jpeg;
        d.seed = static_cast<uint32_t>(i + 1);
        // 11811 pixels per metre are 300 dpi. Only the middle page has a resolution, so the chain
        // mixes pages with and without one.
        d.xres = i == 1 ? 11811 : 0;
        d.yres = i == 1 ? 11811 : 0;
    }
    // Levels below 5 give a different set of tags, so the chain also mixes tag sets.
    pages[2].level = 4;
    if (k.bpp == 1) {
        // The first bilevel page grows from 37x23 to 48x24 in the file.
        pages[0].widthAlignment = 16;
        pages[0].heightAlignment = 8;
    }
    // The alignment counts bits: 24 bits are three 8 bpp pixels, so a width of 64 becomes 66.
    if (k.bpp == 8) pages[1].widthAlignment = 24;
    return pages;
}

class WritePeer : public ::testing::TestWithParam<Kind> {};

// Writes the chain, then lets each peer read the same file. The expected pixels are computed from
// the page descriptions and the source buffers, not from what the module wrote.
TEST_P(WritePeer, MultiPageChainReadsBackThroughEveryPeer) {
    const Kind &k = GetParam();
    TempDir dir;
    const std::string path = dir.file(std::string(k.name) + ".tif");
    std::vector<PageDesc> pages = Chain(k);
    std::vector<Expected> expected;
    {
        // The inner scope ends the Writer before another reader opens the file.
        Writer w(path);
        ASSERT_EQ(w.rc, KS_OK);
        for (const PageDesc &d : pages) {
            std::vector<uint8_t> px = MakePixels(d);
            KsRc rc = w.page(d, px);
            // Skips the whole case, because a missing encoder is a matter of the build and not a
            // failure.
            if (rc == KSERR_NOT_IMPLEMENTED) GTEST_SKIP() << "the encoder of " << k.name << " is not in this build";
            ASSERT_EQ(rc, KS_OK) << "page " << expected.size() + 1;
            // The handle keeps the description the host set.
            EXPECT_EQ(w.h->height, d.height);
            // The file may hold a wider page, 48 instead of 37 pixels for the first bilevel one,
            // but the handle must still say 37.
            EXPECT_EQ(w.h->width, d.width);
            expected.push_back(ExpectedPage(d, px));
        }
        ASSERT_EQ(w.close(), KS_OK);
    }

    // Created before the read so that it is in place when libtiff reports something.
    PeerMessageCatcher catcher;
    std::vector<PeerPage> peer = PeerRead(path);
    ASSERT_EQ(peer.size(), pages.size());
    for (size_t i = 0; i < peer.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const PeerPage &p = peer[i];
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.compression, k.tiffCompression);
        EXPECT_EQ(p.photometric, k.photometric);
        // 24 bpp pages have three samples of 8 bits; the others have one sample as wide as the
        // pixel.
        EXPECT_EQ(p.spp, k.bpp == 24 ? 3u : 1u);
        EXPECT_EQ(p.bps, k.bpp == 24 ? 8u : k.bpp);
        if (k.compression == RIXCOMP_JPEG) {
            EXPECT_EQ(p.strips, 1u);
            EXPECT_TRUE(ClosePixels(expected[i], p, 48));
        } else {
            // With no strip size given, the one strip covers the height after alignment: 24 rows,
            // not 23, on the first bilevel page.
            const uint32_t r = pages[i].rowsPerStrip ? pages[i].rowsPerStrip : expected[i].height;
            EXPECT_EQ(p.rowsPerStrip, r);
            EXPECT_TRUE(SamePixels(expected[i], p));
        }
    }
    for (const std::string &m : PeerMessages())
        if (!IsOldJpegNotice(m)) ADD_FAILURE() << "libtiff: " << m;

    std::string out;
    // With -D tiffinfo also decodes the image data, so damaged strips show up and not just damaged
    // tags.
    EXPECT_EQ(Tool("tiffinfo -D", path, out), 0) << out;
    EXPECT_FALSE(Complains(out)) << out;
    EXPECT_EQ(Tool("tiffdump", path, out), 0) << out;
    EXPECT_FALSE(Complains(out)) << out;
    if (rixtest::HaveTool("identify")) {
        // identify counts the old-style JPEG notice as a warning; everything else fails the run.
        const bool jpeg = k.compression == RIXCOMP_JPEG;
        // The option turns warnings into a failing exit status, which JPEG pages could not pass
        // because of their notice.
        EXPECT_EQ(Tool(jpeg ? "identify" : "identify -regard-warnings", path, out), 0) << out;
        for (int i = 0; i < 3; ++i) EXPECT_NE(out.find(".tif[" + std::to_string(i) + "] TIFF"), std::string::npos) << out;
        // A fourth entry would mean that the chain does not end after the last page.
        EXPECT_EQ(out.find(".tif[3]"), std::string::npos) << out;
        EXPECT_FALSE(Complains(out)) << out;
    }
}

// Names each case after its table entry, so a failure shows the format instead of an index.
INSTANTIATE_TEST_SUITE_P(Kinds, WritePeer, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &info) { return std::string(info.param.name); });

}  // namespace
