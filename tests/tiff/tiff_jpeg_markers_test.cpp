// The JPEG marker walks of the TIFF module over streams made by cjpeg (with and without the
// JFIF APP0, with restart intervals, with an EXIF APP1 added here) and over hand-made segments:
// table offsets, sampling factors, the refused streams, and every walk kept inside the length.
#include <cstring>
#include <string>
#include <vector>

#include "tifftest.hpp"
#include "tifstrips.h"

using rixtest::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kUnset = -7;

TifJpegMarkerOffsets Unset() {
    TifJpegMarkerOffsets m;
    for (int32_t &v : m.offset) v = kUnset;
    return m;
}

// A colour or gray PNM of varied content.
void WritePnm(const std::string &path, int w, int h, bool color) {
    std::string head = std::string(color ? "P6" : "P5") + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes b(head.begin(), head.end());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * (color ? 3 : 1); ++x) b.push_back(static_cast<uint8_t>((x * 7 + y * 11) ^ (x * y)));
    rixtest::WriteFile(path, b);
}

Bytes Cjpeg(TempDir &dir, const std::string &options, bool color) {
    const std::string in = dir.file(color ? "in.ppm" : "in.pgm"), out = dir.file("out.jpg");
    WritePnm(in, 40, 24, color);
    EXPECT_EQ(rixtest::Run("cjpeg " + options + " -outfile '" + out + "' '" + in + "'"), 0);
    return rixtest::ReadFile(out);
}

// The segment of the marker at k: its total length with the marker.
size_t SegmentEnd(const Bytes &j, size_t k) { return k + 2 + (size_t{j[k + 2]} << 8 | j[k + 3]); }

// Drops the JFIF APP0 segment behind SOI.
Bytes WithoutApp0(const Bytes &j) {
    EXPECT_EQ(j[2], 0xFF);
    EXPECT_EQ(j[3], 0xE0);
    Bytes out(j.begin(), j.begin() + 2);
    out.insert(out.end(), j.begin() + static_cast<long>(SegmentEnd(j, 2)), j.end());
    return out;
}

// Puts an EXIF APP1 (a big-endian TIFF header with one empty IFD) behind SOI.
Bytes WithExif(const Bytes &j) {
    const Bytes tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
    Bytes app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    const size_t len = app1.size() - 2;
    app1[2] = static_cast<uint8_t>(len >> 8);
    app1[3] = static_cast<uint8_t>(len);
    Bytes out(j.begin(), j.begin() + 2);
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), j.begin() + 2, j.end());
    return out;
}

// What the walk should record, found by searching the header bytes (before SOS) for the marker
// patterns: cjpeg writes one table per segment and no such pattern inside its tables.
TifJpegMarkerOffsets ExpectedOffsets(const Bytes &j) {
    TifJpegMarkerOffsets m = Unset();
    for (size_t k = 2; k + 4 < j.size(); ++k) {
        if (j[k] != 0xFF) continue;
        if (j[k + 1] == 0xDA) {
            m.offset[TIFJPEG_SOS] = static_cast<int32_t>(k);
            break;
        }
        const uint8_t id = j[k + 4] & 0x0F;
        if (j[k + 1] == 0xDB && id <= 2) m.offset[TIFJPEG_DQT + id] = static_cast<int32_t>(k);
        if (j[k + 1] == 0xC4 && id <= 2)
            m.offset[(j[k + 4] >> 4 ? TIFJPEG_DHT_AC : TIFJPEG_DHT_DC) + id] = static_cast<int32_t>(k);
    }
    return m;
}

struct CjpegCase {
    const char *name;
    const char *options;
    bool color;
    uint8_t sampling;
    int variant;  // 0 as written, 1 without APP0, 2 with EXIF APP1, 3 without APP0 with EXIF APP1
};

const CjpegCase kCjpegCases[] = {
    {"color", "", true, 0x22, 0},
    {"color_no_jfif", "", true, 0x22, 1},
    {"color_exif", "", true, 0x22, 2},
    {"color_exif_only", "", true, 0x22, 3},
    {"color_1x1", "-sample 1x1", true, 0x11, 0},
    {"color_2x1_restart", "-sample 2x1 -restart 1", true, 0x21, 0},
    {"color_restart_rows", "-restart 2B -optimize", true, 0x22, 2},
    {"gray", "-grayscale", true, 0x11, 0},
    {"gray_restart_no_jfif", "-restart 1", false, 0x11, 1},
};

class CjpegStreams : public ::testing::TestWithParam<CjpegCase> {};

TEST_P(CjpegStreams, OffsetsAndSampling) {
    const CjpegCase &c = GetParam();
    TempDir dir;
    Bytes j = Cjpeg(dir, c.options, c.color);
    ASSERT_GT(j.size(), 100u);
    if (c.variant & 1) j = WithoutApp0(j);
    if (c.variant & 2) j = WithExif(j);

    TifJpegMarkerOffsets got = Unset();
    EXPECT_EQ(TifJpegScanMarkers(j.data(), static_cast<uint32_t>(j.size()), &got), KS_OK);
    const TifJpegMarkerOffsets want = ExpectedOffsets(j);
    for (int i = 0; i < TIFJPEG_OFFSETS; ++i) EXPECT_EQ(got.offset[i], want.offset[i]) << c.name << " slot " << i;
    EXPECT_NE(got.offset[TIFJPEG_SOS], kUnset);
    EXPECT_NE(got.offset[TIFJPEG_DQT], kUnset);
    EXPECT_NE(got.offset[TIFJPEG_DHT_DC], kUnset);
    EXPECT_NE(got.offset[TIFJPEG_DHT_AC], kUnset);

    uint8_t sampling = 0;
    EXPECT_EQ(TifJpegQuerySampling(j.data(), static_cast<uint32_t>(j.size()), &sampling), 1) << c.name;
    EXPECT_EQ(sampling, c.sampling) << c.name;

    // Every prefix, in a buffer of exactly that size: nothing past its end is read or recorded.
    const size_t sos = static_cast<size_t>(want.offset[TIFJPEG_SOS]);
    for (size_t n = 0; n <= sos + 16 && n <= j.size(); ++n) {
        Bytes cut(j.begin(), j.begin() + static_cast<long>(n));
        TifJpegMarkerOffsets m = Unset();
        TifJpegScanMarkers(cut.data(), static_cast<uint32_t>(n), &m);
        for (int i = 0; i < TIFJPEG_OFFSETS; ++i) {
            if (m.offset[i] == kUnset) continue;
            EXPECT_LT(static_cast<size_t>(m.offset[i]), n);
            EXPECT_EQ(m.offset[i], want.offset[i]);
        }
        uint8_t s = 0xEE;
        const int32_t r = TifJpegQuerySampling(cut.data(), static_cast<uint32_t>(n), &s);
        if (n == 0) {
            EXPECT_EQ(r, 0);
        }
        if (r == 1) {
            EXPECT_TRUE(s == 0xEE || s == c.sampling) << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cjpeg, CjpegStreams, ::testing::ValuesIn(kCjpegCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TifJpegQuerySampling, ProgressiveFrameIsNotUsable) {
    TempDir dir;
    const Bytes j = Cjpeg(dir, "-progressive", true);
    uint8_t s = 0xEE;
    EXPECT_EQ(TifJpegQuerySampling(j.data(), static_cast<uint32_t>(j.size()), &s), 0);
    EXPECT_EQ(s, 0xEE);
}

// Hand-made segments.
Bytes Segment(uint8_t code, const Bytes &body) {
    const size_t len = body.size() + 2;
    Bytes s = {0xFF, code, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    s.insert(s.end(), body.begin(), body.end());
    return s;
}

Bytes Sof(uint8_t code, const Bytes &factors) {
    Bytes body = {8, 0, 16, 0, 16, static_cast<uint8_t>(factors.size())};
    for (size_t k = 0; k < factors.size(); ++k) body.insert(body.end(), {static_cast<uint8_t>(k + 1), factors[k], 0});
    return Segment(code, body);
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kSoi = {0xFF, 0xD8};
const Bytes kSos = Segment(0xDA, {1, 1, 0, 0, 63, 0});

TEST(TifJpegQuerySampling, Cases) {
    const Bytes app0 = Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    const Bytes com = Segment(0xFE, {'h', 'i'});
    const Bytes dri = Segment(0xDD, {0, 4});
    const Bytes dqt = Segment(0xDB, Bytes(65, 1));
    const Bytes app14 = Segment(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0});
    Bytes sofCut = Sof(0xC0, {0x22, 0x11, 0x11});
    sofCut.resize(sofCut.size() - 2);
    struct Case {
        const char *name;
        Bytes stream;
        int32_t answer;
        int sampling;  // -1: left as it was
    };
    const Case cases[] = {
        {"4:2:0", Join({kSoi, dqt, Sof(0xC0, {0x22, 0x11, 0x11}), kSos}), 1, 0x22},
        {"largest of three", Join({kSoi, Sof(0xC1, {0x11, 0x21, 0x13}), kSos}), 1, 0x23},
        {"one component", Join({kSoi, Sof(0xC0, {0x21})}), 1, 0x21},
        {"CMYK: the first", Join({kSoi, Sof(0xC0, {0x12, 0x22, 0x22, 0x22})}), 1, 0x12},
        {"APPn, COM and DRI first", Join({kSoi, app0, app14, com, dri, dqt, Sof(0xC0, {0x22, 0x11, 0x11})}), 1, 0x22},
        {"fill bytes", Join({kSoi, {0xFF, 0xFF}, Sof(0xC0, {0x11, 0x11, 0x11})}), 1, 0x11},
        {"no SOI", Join({dqt, Sof(0xC0, {0x22, 0x11, 0x11})}), 0, -1},
        {"SOS first", Join({kSoi, kSos, Sof(0xC0, {0x22, 0x11, 0x11})}), 1, -1},
        {"ends before SOF", Join({kSoi, app0}), 1, -1},
        {"zero horizontal", Join({kSoi, Sof(0xC0, {0x02, 0x11, 0x11})}), 0, -1},
        {"zero vertical", Join({kSoi, Sof(0xC0, {0x11, 0x10, 0x11})}), 0, -1},
        {"no components", Join({kSoi, Sof(0xC0, {})}), 0, -1},
        {"SOF cut short", Join({kSoi, sofCut}), 0, -1},
        {"progressive frame", Join({kSoi, Sof(0xC2, {0x22, 0x11, 0x11})}), 0, -1},
        {"lossless frame", Join({kSoi, Sof(0xC3, {0x11})}), 0, -1},
        {"restart marker", Join({kSoi, {0xFF, 0xD0}, Sof(0xC0, {0x11})}), 0, -1},
        {"no marker", Join({kSoi, {0x12, 0x34}, Sof(0xC0, {0x11})}), 0, -1},
        {"not JPEG", {0x00, 0xD8, 0xFF, 0xC0}, 0, -1},
    };
    for (const Case &c : cases) {
        Bytes s = c.stream;  // exactly sized: a read past the end shows under the sanitizers
        uint8_t sampling = 0xEE;
        EXPECT_EQ(TifJpegQuerySampling(s.data(), static_cast<uint32_t>(s.size()), &sampling), c.answer) << c.name;
        EXPECT_EQ(sampling, c.sampling < 0 ? 0xEE : c.sampling) << c.name;
    }
    EXPECT_EQ(TifJpegQuerySampling(nullptr, 10, nullptr), 0);
}

TEST(TifJpegScanMarkers, Cases) {
    const Bytes dqt0 = Segment(0xDB, Join({{0x00}, Bytes(64, 1)}));
    const Bytes dqt1 = Segment(0xDB, Join({{0x01}, Bytes(64, 2)}));
    const Bytes dqt5 = Segment(0xDB, Join({{0x05}, Bytes(64, 3)}));
    const Bytes dhtDc2 = Segment(0xC4, Join({{0x02}, Bytes(16, 0)}));
    const Bytes dhtAc1 = Segment(0xC4, Join({{0x11}, Bytes(16, 0)}));
    const Bytes dhtAc3 = Segment(0xC4, Join({{0x13}, Bytes(16, 0)}));
    const Bytes dhtAc15 = Segment(0xC4, Join({{0x1F}, Bytes(16, 0)}));
    const Bytes sof = Sof(0xC0, {0x11});

    // Ids above 2 have no slot; everything else is recorded; after SOS the coded data ends it.
    Bytes s = Join({kSoi, dqt0, dqt5, dqt1, sof, dhtDc2, dhtAc3, dhtAc15, dhtAc1, kSos, {0x12, 0xFF, 0xD9}});
    TifJpegMarkerOffsets m = Unset();
    EXPECT_EQ(TifJpegScanMarkers(s.data(), static_cast<uint32_t>(s.size()), &m), KS_OK);
    const int32_t at0 = 2, at5 = at0 + 69, at1 = at5 + 69, atSof = at1 + 69, atDc2 = atSof + 13;
    const int32_t atAc3 = atDc2 + 21, atAc15 = atAc3 + 21, atAc1 = atAc15 + 21, atSos = atAc1 + 21;
    const int32_t want[TIFJPEG_OFFSETS] = {at0, at1, kUnset, kUnset, atAc1, kUnset, kUnset, kUnset, atDc2, atSos};
    for (int i = 0; i < TIFJPEG_OFFSETS; ++i) EXPECT_EQ(m.offset[i], want[i]) << i;

    // Without SOI the walk starts at offset 1, where no marker is: nothing is recorded.
    Bytes noSoi = Join({dqt0, sof, kSos});
    m = Unset();
    TifJpegScanMarkers(noSoi.data(), static_cast<uint32_t>(noSoi.size()), &m);
    for (int32_t v : m.offset) EXPECT_EQ(v, kUnset);

    // An unknown marker ends the walk: the DQT behind a progressive frame is not reached.
    Bytes other = Join({kSoi, Sof(0xC2, {0x11}), dqt0});
    m = Unset();
    TifJpegScanMarkers(other.data(), static_cast<uint32_t>(other.size()), &m);
    EXPECT_EQ(m.offset[TIFJPEG_DQT], kUnset);

    // A segment whose length runs past the data ends the walk there.
    Bytes cut = Join({kSoi, dqt0});
    cut[5] = 0xF0;  // length 0x00F0 > the bytes
    cut.insert(cut.end(), {0xFF, 0xDA});
    m = Unset();
    TifJpegScanMarkers(cut.data(), static_cast<uint32_t>(cut.size()), &m);
    EXPECT_EQ(m.offset[TIFJPEG_DQT], 2);
    EXPECT_EQ(m.offset[TIFJPEG_SOS], kUnset);

    EXPECT_EQ(TifJpegScanMarkers(nullptr, 5, &m), KS_OK);
    EXPECT_EQ(TifJpegScanMarkers(s.data(), 0, &m), KS_OK);
}

}  // namespace
