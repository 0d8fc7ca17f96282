// Pages read through the module held against libtiff's decode of the same file, over the
// conformance matrix: every pixel kind the reader knows x every compression x both byte orders x
// one or many strips x both fill orders x both bilevel and gray photometrics. The files are
// written by libtiff at test time; JPEG pages must come within 2 per sample of libtiff's.
#include "tiff_read_support.hpp"

using namespace tifread;
using rixtest::TempDir;

namespace {

const Codec kNone{"none", COMPRESSION_NONE, 1};
const Codec kLzw{"lzw", COMPRESSION_LZW, 1};
const Codec kLzwPred{"lzw+pred", COMPRESSION_LZW, 2};
const Codec kPackBits{"packbits", COMPRESSION_PACKBITS, 1};
const Codec kMh{"mh", COMPRESSION_CCITTRLE, 1};
const Codec kG3{"g3", COMPRESSION_CCITTFAX3, 1};
const Codec kG4{"g4", COMPRESSION_CCITTFAX4, 1};
const Codec kDeflate{"deflate", COMPRESSION_ADOBE_DEFLATE, 1};
const Codec kDeflatePred{"deflate+pred", COMPRESSION_ADOBE_DEFLATE, 2};
const Codec kJpeg{"jpeg", COMPRESSION_JPEG, 1};

// What the module must do with a pair of kind and compression.
enum class Want {
    Absent,          // libtiff does not write the pair
    Exact,           // pixel-exact
    Near,            // within 2 per sample (JPEG)
    ExactOrRefused,  // exact, or refused with RIXERR_COMPRESSION_NOT_SUPPORTED
    RefusedAtOpen,   // the page is described as not supported
};

Want Expect(Kind k, const Codec &c) {
    const bool fax = c.compression == COMPRESSION_CCITTRLE || c.compression == COMPRESSION_CCITTFAX3 ||
                     c.compression == COMPRESSION_CCITTFAX4;
    const bool pred = c.predictor != 1;
    const bool jpeg = c.compression == COMPRESSION_JPEG;
    switch (k) {
    case Kind::Bilevel:
        return pred || jpeg ? Want::Absent : Want::Exact;
    case Kind::Gray4:
    case Kind::Palette4:
        if (fax || pred || jpeg) return Want::Absent;
        return c.compression == COMPRESSION_ADOBE_DEFLATE ? Want::ExactOrRefused : Want::Exact;
    case Kind::Gray8:
    case Kind::Rgb:
        if (fax) return Want::Absent;
        return jpeg ? Want::Near : Want::Exact;
    case Kind::Palette8:
        return fax || jpeg ? Want::Absent : Want::Exact;
    case Kind::Cmyk:
        if (fax || jpeg) return Want::Absent;
        return c.compression == COMPRESSION_NONE || c.compression == COMPRESSION_LZW ? Want::Exact
                                                                                     : Want::RefusedAtOpen;
    }
    return Want::Absent;
}

class ReadMatrix : public ::testing::TestWithParam<Codec> {};

TEST_P(ReadMatrix, PagesMatchLibtiff) {
    const Codec codec = GetParam();
    TempDir dir;
    int checked = 0;
    for (Kind kind : {Kind::Bilevel, Kind::Gray4, Kind::Gray8, Kind::Palette4, Kind::Palette8, Kind::Rgb, Kind::Cmyk}) {
        const Want want = Expect(kind, codec);
        if (want == Want::Absent) continue;
        const bool photometricApplies = kind == Kind::Bilevel || kind == Kind::Gray4 || kind == Kind::Gray8;
        for (bool be : {false, true})
            for (bool many : {false, true})
                for (bool fill2 : {false, true})
                    for (bool wiz : {false, true}) {
                        if (wiz && !photometricApplies) continue;
                        Layout l{kind, codec, be, many, fill2, wiz};
                        if (codec.compression == COMPRESSION_JPEG) l.height = 40;
                        const std::string what = Describe(l);
                        SCOPED_TRACE(what);
                        const std::string path = dir.file("page.tif");
                        ASSERT_TRUE(WriteLayout(path, l));
                        ModulePage m = ReadWithModule(path);
                        if (want == Want::RefusedAtOpen) {
                            EXPECT_EQ(m.openRc, RIXERR_FORMAT_NOT_SUPPORTED);
                            continue;
                        }
                        ASSERT_EQ(m.openRc, KS_OK);
                        EXPECT_TRUE(m.guardIntact);
                        if (want == Want::ExactOrRefused && m.readRc == RIXERR_COMPRESSION_NOT_SUPPORTED) continue;
                        ASSERT_EQ(m.readRc, KS_OK);
                        PeerPage p = ReadWithLibtiff(path);
                        ASSERT_TRUE(p.ok);
                        EXPECT_EQ(Difference(m, p, want == Want::Near ? 2 : 0), "");
                        ++checked;
                    }
    }
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Compressions, ReadMatrix,
                         ::testing::Values(kNone, kLzw, kLzwPred, kPackBits, kMh, kG3, kG4, kDeflate,
                                           kDeflatePred, kJpeg),
                         [](const ::testing::TestParamInfo<Codec> &info) {
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (ch == '+') ch = '_';
                             return n;
                         });

}  // namespace
