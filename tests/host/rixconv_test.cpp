// The example host rixconv run as a user runs it: describing the samples, converting between
// JPEG and PNG, and failing with a non-zero status. Its output is held against the peers:
// djpeg and cjpeg (libjpeg-turbo), pngcheck and ImageMagick.
#include <gtest/gtest.h>

#include <cmath>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "rixtest.hpp"

namespace {

using rixtest::HaveTool;
using rixtest::ReadFile;

using rixtest::TempDir;

const std::string kHost = std::string(RIX_MODULE_DIR) + "/rixconv";
const std::string kSamples = std::string(RIX_SOURCE_DIR) + "/samples";

std::string Q(const std::string &s) { return "'" + s + "'"; }

// Runs rixconv with its trace files kept in dir; answers the exit status, the output in *out.
int Host(const TempDir &dir, const std::string &args, std::string *out = nullptr) {
    return rixtest::Run("KSTRACEPATH=" + Q(dir.path().string()) + " " + Q(kHost) + " " + args, out);
}

bool HavePeers() {
    return HaveTool("djpeg") && HaveTool("cjpeg") && HaveTool("convert") && HaveTool("pngcheck");
}

#define REQUIRE_PEERS() \
    if (!HavePeers()) GTEST_SKIP() << "djpeg, cjpeg, convert or pngcheck missing"

// Pixels of a binary PNM file (P5 gray or P6 RGB, maxval 255), gray expanded to R, G, B.
struct Rgb {
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> rgb;
};

Rgb ParsePnm(const std::vector<unsigned char> &f) {
    Rgb img;
    size_t pos = 0;
    auto token = [&]() {
        while (pos < f.size() && (isspace(f[pos]) || f[pos] == '#')) {
            if (f[pos] == '#')
                while (pos < f.size() && f[pos] != '\n') ++pos;
            else
                ++pos;
        }
        std::string t;
        while (pos < f.size() && !isspace(f[pos])) t += static_cast<char>(f[pos++]);
        return t;
    };
    std::string magic = token();
    img.channels = magic == "P6" ? 3 : magic == "P5" ? 1 : 0;
    img.width = std::stoi(token());
    img.height = std::stoi(token());
    if (token() != "255") img.channels = 0;
    ++pos;  // the one blank after the maximum value
    size_t n = static_cast<size_t>(img.width) * img.height;
    if (img.channels == 0 || f.size() < pos + n * img.channels) {
        img.channels = 0;
        return img;
    }
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) img.rgb.push_back(f[pos + i * img.channels + (img.channels == 3 ? c : 0)]);
    return img;
}

// What djpeg (fast integer DCT, as the modules decode) makes of a JPEG file.
Rgb Djpeg(const TempDir &dir, const std::string &jpeg) {
    std::string pnm = dir.file("djpeg.pnm");
    EXPECT_EQ(rixtest::Run("djpeg -dct fast -outfile " + Q(pnm) + " " + Q(jpeg)), 0) << jpeg;
    return ParsePnm(ReadFile(pnm));
}

// ImageMagick's decoding of any file as 8-bit R, G, B.
std::vector<unsigned char> MagickRgb(const TempDir &dir, const std::string &file) {
    std::string raw = dir.file("magick.rgb");
    EXPECT_EQ(rixtest::Run("convert " + Q(file) + " -depth 8 rgb:" + Q(raw)), 0) << file;
    return ReadFile(raw);
}

// "JFIF APP0 marker: version 1.01, density 72x72  1" and the frame line of djpeg -verbose.
std::string DjpegHeader(const std::string &jpeg) {
    std::string out;
    rixtest::Run("djpeg -verbose " + Q(jpeg) + " 2>&1 >/dev/null | grep -E 'JFIF APP0|Start Of Frame'", &out);
    return out;
}

// Peer-made fixtures in dir: palette PNGs of 1, 2, 4 and 8 bits of an odd width, a gray and a
// progressive JPEG from cjpeg, and a JPEG at 300 dots per inch.
struct Fixtures {
    explicit Fixtures(const TempDir &dir) {
        std::string ppm = dir.file("rose.ppm");
        ok = rixtest::Run("convert rose: " + Q(ppm)) == 0;
        for (int bits : {1, 2, 4, 8}) {
            int colours = bits == 8 ? 200 : 1 << bits;
            std::string png = dir.file("pal" + std::to_string(bits) + ".png");
            ok = ok && rixtest::Run("convert rose: -resize '37x23!' -strip -colors " + std::to_string(colours) +
                           " -define png:bit-depth=" + std::to_string(bits) + " PNG8:" + Q(png)) == 0;
            palettes.push_back(png);
        }
        gray = dir.file("gray.jpg");
        progressive = dir.file("progressive.jpg");
        dense = dir.file("dense.jpg");
        ok = ok && rixtest::Run("cjpeg -grayscale -quality 90 -outfile " + Q(gray) + " " + Q(ppm)) == 0 &&
             rixtest::Run("cjpeg -progressive -sample 1x1 -outfile " + Q(progressive) + " " + Q(ppm)) == 0 &&
             rixtest::Run("convert rose: -density 300 -units PixelsPerInch " + Q(dense)) == 0;
    }
    bool ok = false;
    std::vector<std::string> palettes;
    std::string gray, progressive, dense;
};

// ---- Describing ------------------------------------------------------------------------------

TEST(RixconvDescribe, EverySampleWithItsSizeAndModule) {
    if (!HaveTool("identify")) GTEST_SKIP() << "identify missing";
    TempDir dir;
    struct Case { const char *file; const char *module; };
    for (const Case &c : {Case{"rose.jpg", "JPEG"}, Case{"rose-pal4.png", "PNG"}, Case{"rose-rgb.png", "PNG"},
                          Case{"rose-le.tif", "TIFF"}, Case{"multipage-be.tif", "TIFF"}}) {
        std::string path = kSamples + "/" + c.file, out, size;
        ASSERT_EQ(Host(dir, Q(path), &out), 0) << out;
        EXPECT_NE(out.find(std::string("(") + c.module + " module)"), std::string::npos) << out;
        ASSERT_EQ(rixtest::Run("identify -format '%w %h' " + Q(path + "[0]"), &size), 0);
        std::string w = size.substr(0, size.find(' ')), h = size.substr(size.find(' ') + 1);
        EXPECT_NE(out.find("width              " + w + "\n"), std::string::npos) << c.file << out;
        EXPECT_NE(out.find("height             " + h + "\n"), std::string::npos) << c.file << out;
    }
}

TEST(RixconvDescribe, PaletteDepthAndDensityAsThePeersSay) {
    TempDir dir;
    std::string out;
    ASSERT_EQ(Host(dir, Q(kSamples + "/rose-pal4.png") + " " + Q(kSamples + "/rose.jpg"), &out), 0);
    EXPECT_NE(out.find("bits per pixel     4\n    color type         palette"), std::string::npos) << out;
    // 72 dots per inch = (72 x 10000 + 127) / 254 pixels per metre.
    EXPECT_NE(out.find("x resolution (ppm) 2835"), std::string::npos) << out;
}

TEST(RixconvSamples, RunSamplesScriptConvertsOutsideTheSamplesFolder) {
    REQUIRE_PEERS();
    TempDir dir;
    auto before = std::distance(std::filesystem::directory_iterator(kSamples), {});
    std::string out;
    EXPECT_EQ(rixtest::Run("KSTRACEPATH=" + Q(dir.path().string()) + " bash " +
                      Q(std::string(RIX_SOURCE_DIR) + "/scripts/run-samples.sh") + " " + Q(kHost),
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("rose.png: 70 x 46"), std::string::npos) << out;
    EXPECT_NE(out.find("rose-pal4.jpg: 70 x 46"), std::string::npos) << out;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kSamples), {}), before);
    // Given a folder, the script leaves the converted files there.
    std::string kept = dir.file("kept");
    EXPECT_EQ(rixtest::Run("KSTRACEPATH=" + Q(dir.path().string()) + " bash " +
                      Q(std::string(RIX_SOURCE_DIR) + "/scripts/run-samples.sh") + " " + Q(kHost) + " " + Q(kept),
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("The converted files are in " + kept), std::string::npos) << out;
    for (const char *name : {"rose.png", "rose-pal4.jpg", "rose-rgb.jpg"})
        EXPECT_TRUE(std::filesystem::is_regular_file(kept + "/" + name)) << name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kSamples), {}), before);
}

// ---- Converting ------------------------------------------------------------------------------

// A PNG written from a JPEG holds exactly the pixels djpeg decodes (gray as equal R, G, B).
TEST(RixconvConvert, JpegToPngHoldsDjpegsPixels) {
    REQUIRE_PEERS();
    TempDir dir;
    Fixtures fx(dir);
    ASSERT_TRUE(fx.ok);
    for (const std::string &jpeg : {kSamples + "/rose.jpg", fx.gray, fx.progressive, fx.dense}) {
        SCOPED_TRACE(jpeg);
        std::string png = dir.file("out.png"), out;
        ASSERT_EQ(Host(dir, "-o " + Q(png) + " " + Q(jpeg), &out), 0) << out;
        ASSERT_EQ(rixtest::Run("pngcheck " + Q(png), &out), 0) << out;
        EXPECT_NE(out.find("24-bit RGB"), std::string::npos) << out;
        Rgb expected = Djpeg(dir, jpeg);
        ASSERT_EQ(expected.width, 70);
        EXPECT_EQ(MagickRgb(dir, png), expected.rgb);
    }
}

// A JPEG written from a PNG has the input's size, no density (the PNG reader gives none), and
// decodes to what cjpeg makes of ImageMagick's reading of the PNG at the same settings.
TEST(RixconvConvert, PngToJpegAsCjpegCodesIt) {
    REQUIRE_PEERS();
    TempDir dir;
    Fixtures fx(dir);
    ASSERT_TRUE(fx.ok);
    std::vector<std::string> inputs = fx.palettes;
    inputs.push_back(kSamples + "/rose-pal4.png");
    inputs.push_back(kSamples + "/rose-rgb.png");
    for (const std::string &png : inputs) {
        SCOPED_TRACE(png);
        std::string jpeg = dir.file("out.jpg"), peer = dir.file("peer.jpg"), out, size;
        ASSERT_EQ(Host(dir, "-o " + Q(jpeg) + " " + Q(png), &out), 0) << out;
        ASSERT_EQ(rixtest::Run("identify -format '%w,%h' " + Q(png), &size), 0);
        std::string header = DjpegHeader(jpeg);
        EXPECT_NE(header.find("density 1x1  0"), std::string::npos) << header;
        EXPECT_NE(header.find("width=" + size.substr(0, size.find(',')) + ", height=" +
                              size.substr(size.find(',') + 1) + ", components=3"),
                  std::string::npos)
            << header;
        ASSERT_EQ(rixtest::Run("convert " + Q(png) + " ppm:- | cjpeg -quality 75 -dct fast -outfile " + Q(peer)), 0);
        Rgb ours = Djpeg(dir, jpeg);
        Rgb theirs = Djpeg(dir, peer);
        ASSERT_GT(ours.rgb.size(), 0u);
        EXPECT_EQ(ours.rgb, theirs.rgb);
    }
}

// JPEG to JPEG keeps the density, and a gray image stays one gray component.
TEST(RixconvConvert, JpegToJpegKeepsDensityAndGray) {
    REQUIRE_PEERS();
    TempDir dir;
    Fixtures fx(dir);
    ASSERT_TRUE(fx.ok);
    struct Case { std::string in; const char *density; const char *components; };
    for (const Case &c : {Case{fx.dense, "density 300x300  1", "components=3"},
                          Case{kSamples + "/rose.jpg", "density 72x72  1", "components=3"},
                          Case{fx.gray, "density 1x1  0", "components=1"}}) {
        SCOPED_TRACE(c.in);
        std::string jpeg = dir.file("again.jpeg"), out;
        ASSERT_EQ(Host(dir, "-o " + Q(jpeg) + " " + Q(c.in), &out), 0) << out;
        std::string header = DjpegHeader(jpeg);
        EXPECT_NE(header.find(c.density), std::string::npos) << header;
        EXPECT_NE(header.find(std::string("width=70, height=46, ") + c.components), std::string::npos) << header;
    }
}

// Palette PNGs of every depth become RGB PNGs with the same colours.
TEST(RixconvConvert, PalettePngToRgbPng) {
    REQUIRE_PEERS();
    TempDir dir;
    Fixtures fx(dir);
    ASSERT_TRUE(fx.ok);
    std::vector<std::string> inputs = fx.palettes;
    inputs.push_back(kSamples + "/rose-pal4.png");
    for (const std::string &png : inputs) {
        SCOPED_TRACE(png);
        std::string rgb = dir.file("rgb.PNG"), out;
        ASSERT_EQ(Host(dir, "-o " + Q(rgb) + " " + Q(png), &out), 0) << out;
        ASSERT_EQ(rixtest::Run("pngcheck " + Q(rgb), &out), 0) << out;
        EXPECT_NE(out.find("24-bit RGB"), std::string::npos) << out;
        std::vector<unsigned char> expected = MagickRgb(dir, png);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(MagickRgb(dir, rgb), expected);
    }
}

// TIFF pages: the module reads and writes no pixels yet, so the host refuses both directions
// clearly and leaves no output. When TIFF reading and writing land, this becomes a pixel check
// against ImageMagick's RGB of the same files.
// PNG to TIFF in every compression the writer takes for RGB: ImageMagick reads back the pixels
// of the PNG (JPEG within its loss). Reading TIFF pages is refused in words, leaving no file.
TEST(RixconvConvert, TiffWrittenInEveryCompressionAndReadingRefusedForNow) {
    REQUIRE_PEERS();
    TempDir dir;
    std::string out, png = dir.file("from-tiff.png");
    const std::string src = kSamples + "/rose-rgb.png";
    const std::vector<unsigned char> want = MagickRgb(dir, src);
    for (const char *c : {"none", "lzw", "packbits", "deflate", "jpeg"}) {
        SCOPED_TRACE(c);
        std::string tif = dir.file(std::string("to-") + c + ".tif");
        ASSERT_EQ(Host(dir, std::string("-c ") + c + " -o " + Q(tif) + " " + Q(src), &out), 0) << out;
        // ImageMagick takes the YCbCr samples of an old-style JPEG page for RGB: libtiff's RGBA
        // reader converts such a page first.
        const bool jpeg = std::string(c) == "jpeg";
        std::string rgba = dir.file("rgba.tif");
        if (jpeg) ASSERT_EQ(rixtest::Run("tiff2rgba " + Q(tif) + " " + Q(rgba) + " 2>/dev/null"), 0);
        std::vector<unsigned char> got = MagickRgb(dir, jpeg ? rgba : tif);
        ASSERT_EQ(got.size(), want.size());
        double squares = 0;
        for (size_t i = 0; i < got.size(); ++i) squares += double(got[i] - want[i]) * (got[i] - want[i]);
        if (jpeg)
            EXPECT_GT(10 * std::log10(255.0 * 255.0 * got.size() / std::max(squares, 1.0)), 24.0);
        else
            EXPECT_EQ(squares, 0);
    }
    EXPECT_NE(Host(dir, "-o " + Q(png) + " " + Q(kSamples + "/rose-le.tif"), &out), 0) << out;
    EXPECT_NE(out.find("not available"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(png));
}

// ---- Failing ---------------------------------------------------------------------------------

// A PNG whose header asks for 60000 x 60000 RGB pixels (10.8 GB in the common layout), with an
// empty image data chunk: the module opens it, the host must refuse the size.
std::vector<unsigned char> HugePng() {
    auto crc = [](const std::vector<unsigned char> &b, size_t from) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = from; i < b.size(); ++i) {
            c ^= b[i];
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return ~c;
    };
    auto be32 = [](std::vector<unsigned char> &b, uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
    };
    std::vector<unsigned char> f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char *type, std::vector<unsigned char> data) {
        be32(f, static_cast<uint32_t>(data.size()));
        size_t start = f.size();
        f.insert(f.end(), type, type + 4);
        f.insert(f.end(), data.begin(), data.end());
        be32(f, crc(f, start));
    };
    std::vector<unsigned char> ihdr;
    be32(ihdr, 60000);
    be32(ihdr, 60000);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IDAT", {});
    chunk("IEND", {});
    return f;
}

TEST(RixconvFailures, NonZeroStatusAndNoOutputLeft) {
    TempDir dir;
    std::string text = dir.file("notes.txt"), cut = dir.file("cut.png"), out = dir.file("out.png");
    rixtest::WriteFile(text, "just some text\n", 15);
    std::vector<unsigned char> png = ReadFile(kSamples + "/rose-rgb.png");
    ASSERT_GT(png.size(), 200u);
    rixtest::WriteFile(cut, png.data(), png.size() / 2);
    std::string huge = dir.file("huge.png");
    rixtest::WriteFile(huge, HugePng());
    struct Case { std::string args; int status; const char *says; };
    const std::string missing = dir.file("missing.jpg");
    for (const Case &c : {
             Case{Q(missing), 1, "No such file"},
             Case{Q(text), 1, "not recognised"},
             Case{"-o " + Q(out) + " " + Q(missing), 1, "No such file"},
             Case{"-o " + Q(out) + " " + Q(text), 1, "not recognised"},
             Case{"-o " + Q(out) + " " + Q(cut), 1, "cannot read the image"},
             Case{"-o " + Q(out) + " " + Q(huge), 1, "60000 x 60000 pixels at 24 bits is refused"},
             Case{"-o " + Q(dir.file("out.gif")) + " " + Q(kSamples + "/rose.jpg"), 1, "unknown output extension"},
             Case{"-o " + Q(dir.file("noext")) + " " + Q(kSamples + "/rose.jpg"), 1, "unknown output extension"},
             Case{"", 2, "usage"},
             Case{"-o " + Q(out), 2, "usage"},
             Case{"-o " + Q(out) + " a.jpg b.jpg", 2, "usage"},
         }) {
        SCOPED_TRACE(c.args);
        std::string said;
        EXPECT_EQ(Host(dir, c.args, &said), c.status) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.gif")));
    }
}

TEST(RixconvFailures, OutputOnTheInputIsRefusedAndTheInputKept) {
    TempDir dir;
    std::string png = dir.file("same.png"), said;
    std::filesystem::copy_file(kSamples + "/rose-rgb.png", png);
    std::vector<unsigned char> before = ReadFile(png);
    EXPECT_EQ(Host(dir, "-o " + Q(png) + " " + Q(png), &said), 1) << said;
    EXPECT_NE(said.find("same file"), std::string::npos) << said;
    EXPECT_EQ(ReadFile(png), before);
}

}  // namespace
