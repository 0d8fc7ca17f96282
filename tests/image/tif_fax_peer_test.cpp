// Fax strip codecs against libtiff: strips libtiff writes decode to its pixels, and libtiff
// decodes what our encoders write, for modified Huffman, Group 3 and Group 4.
#include <gtest/gtest.h>

#include "rixtest.hpp"
#include "tif_fax_support.hpp"

namespace {

using namespace faxtest;

// Each case pairs a libtiff compression with our decoder and encoder for the same coding. Both
// tests run the cases against the shapes: the first feeds libtiff's strips to decode, the second
// gives the output of coder to libtiff and then to decode as well.
struct PeerCase {
    const char *name;
    uint16_t compression;
    uint32_t group3Options;
    StripDecoder decode;
    Coder coder;
};

// g3fill differs from g3 only in its options, so it adds coverage in the decoding direction alone.
// No case sets the two-dimensional option, so Group 3 rows are one-dimensional here.
const PeerCase kCases[] = {
    {"mh", COMPRESSION_CCITTRLE, 0, DecodeMh, Coder::Mh},
    {"g3", COMPRESSION_CCITTFAX3, 0, DecodeG3, Coder::G3},
    {"g3fill", COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, DecodeG3, Coder::G3},
    {"g4", COMPRESSION_CCITTFAX4, 0, DecodeG4, Coder::G4},
};

struct Shape {
    uint32_t width, height, rowsPerStrip;
    int kind; // 0 text, 1 noise, 2 blank, 3 all black
};

// Most multi-strip shapes end in a short strip: 200 rows by 64 give 64, 64, 64 and 8. Widths 1, 7,
// 65 and 333 leave unused bits in the last byte of a row, while 64 fills its bytes exactly.
const Shape kShapes[] = {
    {1728, 300, 0, 0}, {2480, 200, 64, 0}, {1, 5, 2, 1}, {7, 9, 4, 1}, {64, 33, 7, 1},
    {65, 20, 3, 1},    {100, 40, 0, 2},    {100, 10, 3, 3}, {5000, 12, 5, 1}, {333, 77, 10, 1},
};

Page MakeShape(const Shape &s, uint32_t seed) {
    switch (s.kind) {
    case 0: return TextPage(s.width, s.height, seed);
    case 1: return NoisePage(s.width, s.height, seed, 30);
    case 2: return Blank(s.width, s.height);
    default: {
        Page p = Blank(s.width, s.height);
        p.Box(0, 0, s.width, s.height);
        return p;
    }
    }
}

::testing::AssertionResult SamePage(const Page &a, const Page &b) {
    // The size check comes first because the row compare trusts a's dimensions for both pages.
    // Rows are compared as whole bytes, so bits past the width count too and must be 0 on both
    // sides.
    if (a.width != b.width || a.height != b.height) return ::testing::AssertionFailure() << "size";
    for (uint32_t y = 0; y < a.height; ++y)
        if (std::memcmp(a.row(y), b.row(y), a.rowBytes) != 0)
            return ::testing::AssertionFailure() << "row " << y << " differs";
    return ::testing::AssertionSuccess();
}

TEST(TifFaxPeer, LibtiffStripsDecodeToTheirPixels) {
    rixtest::TempDir dir;
    uint32_t seed = 1;
    for (const PeerCase &c : kCases) {
        for (const Shape &s : kShapes) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(s.width) + "x" + std::to_string(s.height));
            // The seed moves on with each shape, so text and noise differ from case to case yet
            // repeat from run to run.
            Page page = MakeShape(s, seed++);
            std::string path = dir.file("in.tif");
            TiffOptions o;
            o.compression = c.compression;
            o.group3Options = c.group3Options;
            o.rowsPerStrip = s.rowsPerStrip;
            ASSERT_TRUE(WriteTiff(path, page, o));
            TiffStrips ts;
            ASSERT_TRUE(ReadRawStrips(path, ts));
            DecodeResult r = DecodeStrips(c.decode, 0, ts.strips, ts.width, ts.height, ts.rowsPerStrip);
            ASSERT_EQ(r.rc, 0u);
            EXPECT_TRUE(SamePage(r.page, page));
        }
    }
}

TEST(TifFaxPeer, LibtiffDecodesOurStrips) {
    rixtest::TempDir dir;
    uint32_t seed = 100;
    for (const PeerCase &c : kCases) {
        // EncodeStrips takes no Group 3 options, so this case would only repeat plain g3.
        if (c.group3Options) continue;
        for (const Shape &s : kShapes) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(s.width) + "x" + std::to_string(s.height));
            Page page = MakeShape(s, seed++);
            // The 0 shorthand must be resolved here, since EncodeStrips steps by this value and
            // would never finish with 0.
            uint32_t rps = s.rowsPerStrip ? s.rowsPerStrip : s.height;
            auto strips = EncodeStrips(c.coder, page, rps);
            std::string path = dir.file("out.tif");
            TiffOptions o;
            o.compression = c.compression;
            o.rowsPerStrip = rps;
            ASSERT_TRUE(WriteRawTiff(path, s.width, s.height, strips, o));
            Page back;
            // Reading back through libtiff first catches an error that our encoder and decoder
            // share, which the round trip below would hide.
            ASSERT_TRUE(ReadDecoded(path, back));
            EXPECT_TRUE(SamePage(back, page));
            // And our own decoders read it back.
            DecodeResult r = DecodeStrips(c.decode, 0, strips, s.width, s.height, rps);
            ASSERT_EQ(r.rc, 0u);
            EXPECT_TRUE(SamePage(r.page, page));
        }
    }
}

}  // namespace
