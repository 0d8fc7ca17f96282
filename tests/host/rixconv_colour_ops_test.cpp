// The colour operations of rixconv between reading and writing (--overlay, --colors, --dither,
// --invert), run as a user runs them on PNG files made by ImageMagick and held against the
// definitions: gray (76 R + 150 G + 30 B) >> 8; dispersed 2 levels white where (3 gray) / 255 >=
// [[1, 2], [3, 0]] and clustered 2 levels where (7 (gray + 10)) / 255 >= [[2, 3, 5, 4], [1, 0, 6,
// 7], [5, 4, 2, 3], [6, 7, 1, 0]], both indexed by the raster row (counted from the bottom image
// row) and column; inversion 255 - v; an overlay that pastes every pixel without a 255 byte.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "rixtest.hpp"

namespace {

using rixtest::HaveTool;
using rixtest::ReadFile;
using rixtest::TempDir;

const std::string kHost = std::string(RIX_MODULE_DIR) + "/rixconv";

std::string Q(const std::string &s) { return "'" + s + "'"; }

int Host(const TempDir &dir, const std::string &args, std::string *out = nullptr) {
    return rixtest::Run("RIX_MODULE_PATH=" + Q(RIX_MODULE_DIR) + " KSTRACEPATH=" + Q(dir.path().string()) + " " +
                            Q(kHost) + " " + args,
                        out);
}

std::vector<unsigned char> Rgb(const TempDir &dir, const std::string &file) {
    const std::string raw = dir.file("out.rgb");
    EXPECT_EQ(rixtest::Run("convert " + Q(file) + " -depth 8 rgb:" + Q(raw)), 0) << file;
    return ReadFile(raw);
}

#define REQUIRE_MAGICK() \
    if (!HaveTool("convert")) GTEST_SKIP() << "convert missing"

constexpr int W = 37, H = 23;

// A colour test card: a ramp across, bands down, a few pure colours.
std::string Card(const TempDir &dir) {
    const std::string png = dir.file("card.png");
    EXPECT_EQ(rixtest::Run("convert -size " + std::to_string(W) + "x" + std::to_string(H) +
                           " gradient:'#ff8000-#0040ff' -fill '#20a040' -draw 'rectangle 5,3 12,9' -depth 8 PNG24:" +
                           Q(png)),
              0);
    return png;
}

int Gray(const unsigned char *p) { return (76 * p[0] + 150 * p[1] + 30 * p[2]) >> 8; }

TEST(RixconvOperations, DitherDispersedAndClusteredAsDefined) {
    REQUIRE_MAGICK();
    TempDir dir;
    const std::string in = Card(dir);
    const auto src = Rgb(dir, in);
    ASSERT_EQ(src.size(), static_cast<size_t>(W * H * 3));
    const int dispersed[2][2] = {{1, 2}, {3, 0}};
    const int clustered[4][4] = {{2, 3, 5, 4}, {1, 0, 6, 7}, {5, 4, 2, 3}, {6, 7, 1, 0}};
    for (const char *type : {"dispersed:2", "clustered:2"}) {
        const std::string out = dir.file("d.png");
        std::string text;
        ASSERT_EQ(Host(dir, std::string("--dither ") + type + " -o " + Q(out) + " " + Q(in), &text), 0) << text;
        const auto got = Rgb(dir, out);
        ASSERT_EQ(got.size(), src.size());
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const int g = Gray(&src[3 * (y * W + x)]), row = H - 1 - y;  // raster rows from the bottom
                bool white;
                if (type[0] == 'd') {
                    white = 3 * g / 255 >= dispersed[row % 2][x % 2];
                } else {
                    const int c = g < 245 ? g + 10 : 255;
                    white = 7 * c / 255 >= clustered[row % 4][x % 4];
                }
                const unsigned char *p = &got[3 * (y * W + x)];
                ASSERT_EQ(p[0], white ? 255 : 0) << type << " at " << x << "," << y;
                ASSERT_EQ(p[1], p[0]);
                ASSERT_EQ(p[2], p[0]);
            }
    }
    // Bilevel TIFF output.
    if (HaveTool("tiffinfo")) {
        const std::string tif = dir.file("d.tif");
        ASSERT_EQ(Host(dir, "--dither clustered -o " + Q(tif) + " " + Q(in)), 0);
        std::string info;
        rixtest::Run("tiffinfo " + Q(tif), &info);
        EXPECT_NE(info.find("Bits/Sample: 1"), std::string::npos) << info;
    }
}

TEST(RixconvOperations, InvertEveryByte) {
    REQUIRE_MAGICK();
    TempDir dir;
    const std::string in = Card(dir), out = dir.file("i.png");
    ASSERT_EQ(Host(dir, "--invert -o " + Q(out) + " " + Q(in)), 0);
    const auto src = Rgb(dir, in), got = Rgb(dir, out);
    ASSERT_EQ(got.size(), src.size());
    for (size_t i = 0; i < src.size(); ++i) ASSERT_EQ(got[i], 255 - src[i]) << i;
}

TEST(RixconvOperations, ColoursReducedToAtMostN) {
    REQUIRE_MAGICK();
    TempDir dir;
    const std::string in = Card(dir);
    for (int n : {2, 8, 255}) {
        const std::string out = dir.file("c" + std::to_string(n) + ".png");
        ASSERT_EQ(Host(dir, "--colors " + std::to_string(n) + " -o " + Q(out) + " " + Q(in)), 0);
        const auto got = Rgb(dir, out);
        std::set<int> colours;
        for (size_t i = 0; i + 2 < got.size(); i += 3) colours.insert(got[i] << 16 | got[i + 1] << 8 | got[i + 2]);
        EXPECT_LE(colours.size(), static_cast<size_t>(n)) << n;
        EXPECT_GE(colours.size(), 2u) << n;
    }
    // Palette TIFF output keeps the indexes and the colour map.
    if (HaveTool("tiffinfo")) {
        const std::string tif = dir.file("c.tif");
        ASSERT_EQ(Host(dir, "--colors 16 -o " + Q(tif) + " " + Q(in)), 0);
        std::string info;
        rixtest::Run("tiffinfo " + Q(tif), &info);
        EXPECT_NE(info.find("palette color"), std::string::npos) << info;
    }
}

TEST(RixconvOperations, OverlayPastesAllButWhiteAtTheLowerLeft) {
    REQUIRE_MAGICK();
    TempDir dir;
    const std::string in = Card(dir), stamp = dir.file("stamp.png"), out = dir.file("o.png");
    // 9 x 6, white with a black 3 x 2 block at (1, 1) and a pure red pixel (not pasted) at (7, 4).
    ASSERT_EQ(rixtest::Run("convert -size 9x6 xc:white -fill black -draw 'rectangle 1,1 3,2' -fill '#ff0000' "
                           "-draw 'point 7,4' -fill '#102030' -draw 'point 8,5' -depth 8 PNG24:" + Q(stamp)),
              0);
    ASSERT_EQ(Host(dir, "--overlay " + Q(stamp) + " -o " + Q(out) + " " + Q(in)), 0);
    const auto src = Rgb(dir, in), got = Rgb(dir, out), st = Rgb(dir, stamp);
    ASSERT_EQ(got.size(), src.size());
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const unsigned char *want = &src[3 * (y * W + x)];
            const int sy = y - (H - 6);  // the stamp's rows lie on the image's lowest six
            if (x < 9 && sy >= 0) {
                const unsigned char *s = &st[3 * (sy * 9 + x)];
                if (s[0] != 255 && s[1] != 255 && s[2] != 255) want = s;
            }
            const unsigned char *p = &got[3 * (y * W + x)];
            ASSERT_TRUE(p[0] == want[0] && p[1] == want[1] && p[2] == want[2]) << x << "," << y;
        }
    // Onto a bilevel page only black is pasted: dither first, then overlay.
    const std::string bw = dir.file("bw.png");
    ASSERT_EQ(Host(dir, "--overlay " + Q(stamp) + " --dither dispersed:2 -o " + Q(bw) + " " + Q(in)), 0);
}

TEST(RixconvOperations, WrongOptionsAreUsageErrors) {
    TempDir dir;
    const std::string in = dir.file("none.png"), out = dir.file("x.png");
    for (const std::string &args :
         {"--dither zigzag -o " + Q(out) + " " + Q(in), "--dither clustered:9 -o " + Q(out) + " " + Q(in),
          "--colors 1 -o " + Q(out) + " " + Q(in), "--colors 257 -o " + Q(out) + " " + Q(in),
          "--colors 8 --dither clustered -o " + Q(out) + " " + Q(in), "--invert " + Q(in),
          "--overlay " + Q(in) + " " + Q(in)}) {
        std::string text;
        EXPECT_EQ(Host(dir, args, &text), 2) << args << "\n" << text;
    }
}

}  // namespace
