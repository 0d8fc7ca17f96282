// The example host's page operations between reader and writer: --crop against ImageMagick's
// -crop, --trim-black-border and --deskew on bilevel pages drawn by ImageMagick, --depth against
// the gray formula and threshold, and the command-line checks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host_support.hpp"
#include "rixtest.hpp"

namespace {

using rixtest::TempDir;

using hosttest::Host;
using hosttest::Q;
using hosttest::Raw;
using hosttest::Read;

// The size of a w x h page turned by deg: the box of its truncated corners widened by 1 each side.
std::pair<int, int> TurnedSize(int w, int h, double deg) {
    const double a = deg * 4.0 * std::atan(1.0) / 180.0, c = std::cos(a), s = std::sin(a);
    long x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // The origin is the fourth corner and is covered by the zero start values. For 300 x 200 at 3
    // degrees the corners truncate to (299, 15), (289, 215) and (-10, 199), so the result is 311 x
    // 217.
    for (auto [x, y] : {std::pair<long double, long double>{w, 0}, {w, h}, {0, h}}) {
        // The sum is rounded to double before the cut to long, which drops the fraction toward
        // zero: -10.47 becomes -10, not -11.
        const long xr = long(double(x * c - y * s)), yr = long(double(x * s + y * c));
        x0 = std::min(x0, xr), x1 = std::max(x1, xr), y0 = std::min(y0, yr), y1 = std::max(y1, yr);
    }
    return {int(x1 - x0 + 2), int(y1 - y0 + 2)};
}

// The colour page rgb serves as input for cropping and depth changes, and as the image that the
// bilevel-only operations must refuse. Tests needing a 1-bit page draw their own with Bilevel.
class RixconvPageOps : public ::testing::Test {
protected:
    void SetUp() override {
        if (!rixtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
        rgb = dir.file("rgb.png");
        ASSERT_EQ(rixtest::Run("convert -size 41x27 gradient:yellow-navy -fill red -draw 'rectangle 5,3 12,17' -depth 8 "
                               "-type TrueColor PNG24:" + Q(rgb)),
                  0);
    }
    // A bilevel palette PNG from ImageMagick drawing commands on a white w x h page.
    std::string Bilevel(const std::string &name, int w, int h, const std::string &draw, const std::string &after = "") {
        const std::string file = dir.file(name);
        // The threshold comes after the extra arguments because a rotation blends edges into
        // grays, which must be black or white again before the 1-bit palette file is written.
        const std::string cmd = "convert -size " + std::to_string(w) + "x" + std::to_string(h) + " xc:white -fill black " +
                                draw + " " + after + " -threshold 50% -type bilevel -define png:bit-depth=1 " +
                                "-define png:color-type=3 " + Q(file);
        // EXPECT is used because ASSERT cannot return from a function with a result; the caller
        // still gets the file name after a failure.
        EXPECT_EQ(rixtest::Run(cmd), 0) << cmd;
        return file;
    }
    TempDir dir;
    std::string rgb;
};

TEST_F(RixconvPageOps, CropEqualsMagickCrop) {
    Raw src;
    ASSERT_TRUE(Read(dir, rgb, 3, src));
    // Each entry is x, y, width, height from the top left. The fourth runs past the right and
    // lower edges and is cut to 11 x 22; the last is the single bottom right pixel.
    for (auto r : {std::vector<int>{0, 0, 41, 27}, {3, 2, 10, 9}, {0, 20, 41, 7}, {30, 5, 100, 100}, {40, 26, 1, 1}}) {
        const std::string rect = std::to_string(r[0]) + "," + std::to_string(r[1]) + "," + std::to_string(r[2]) + "," +
                                 std::to_string(r[3]);
        SCOPED_TRACE(rect);
        const std::string out = dir.file("c.png"), ref = dir.file("ref.png");
        ASSERT_EQ(Host(dir, "--crop " + rect + " -o " + Q(out) + " " + Q(rgb)), 0);
        // Without +repage the reference would keep the crop's offset on the old canvas.
        ASSERT_EQ(rixtest::Run("convert " + Q(rgb) + " -crop " + std::to_string(r[2]) + "x" + std::to_string(r[3]) + "+" +
                               std::to_string(r[0]) + "+" + std::to_string(r[1]) + " +repage " + Q(ref)),
                  0);
        Raw got, want;
        ASSERT_TRUE(Read(dir, out, 3, got));
        ASSERT_TRUE(Read(dir, ref, 3, want));
        EXPECT_EQ(got.w, want.w);
        EXPECT_EQ(got.h, want.h);
        EXPECT_EQ(got.px, want.px);
    }
    // A rectangle starting outside the image: refused, no output.
    std::string text;
    const std::string out = dir.file("none.png");
    // Columns run from 0 to 40, so x = 41 is the first one outside. The option is well formed,
    // hence status 1 and not 2.
    EXPECT_EQ(Host(dir, "--crop 41,0,5,5 -o " + Q(out) + " " + Q(rgb), &text), 1);
    EXPECT_NE(text.find("outside the 41 x 27 image"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(RixconvPageOps, TrimBlackBorderOfABilevelPage) {
    // The border is 10 rows at the top, 7 columns at the left and 10 at the right, with none at
    // the bottom. The small block inside must survive the trim.
    const std::string page = Bilevel("border.png", 300, 200,
                                     "-draw 'rectangle 0,0 299,9' -draw 'rectangle 0,0 6,199' -draw 'rectangle 290,0 299,199' "
                                     "-draw 'rectangle 100,100 109,104'");
    const std::string out = dir.file("t.png");
    ASSERT_EQ(Host(dir, "--trim-black-border -o " + Q(out) + " " + Q(page)), 0);
    Raw got;
    ASSERT_TRUE(Read(dir, out, 1, got));
    ASSERT_EQ(got.w, 300 - 7 - 10);
    ASSERT_EQ(got.h, 190);
    for (int y = 0; y < got.h; ++y)
        for (int x = 0; x < got.w; ++x) {
            // Adding the trimmed 7 columns and 10 rows leads back to page coordinates: the block's
            // corner at (100, 100) now lies at (93, 90).
            const bool ink = x + 7 >= 100 && x + 7 <= 109 && y + 10 >= 100 && y + 10 <= 104;
            ASSERT_EQ(got.px[y * got.w + x], ink ? 0 : 255) << x << "," << y;
        }
    std::string text;
    EXPECT_EQ(Host(dir, "--trim-black-border -o " + Q(dir.file("x.png")) + " " + Q(rgb), &text), 1);
    EXPECT_NE(text.find("--trim-black-border takes bilevel (1-bit) images"), std::string::npos) << text;
}

TEST_F(RixconvPageOps, DeskewStraightensASkewedPage) {
    // Lines of letter-sized blocks, turned 3 degrees clockwise by ImageMagick.
    std::string draw;
    for (int line = 0; line < 14; ++line)
        for (int k = 0; k < 40; ++k) {
            // Blocks are 12 pixels wide with gaps of 7. The shift of 0, 7, 3, ... per line keeps
            // them from stacking into straight columns, so the text lines give the page its
            // direction.
            const int x = 60 + k * 19 + (line * 7) % 11, y = 60 + line * 40;
            draw += "-draw 'rectangle " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(x + 11) + "," +
                    std::to_string(y + 13) + "' ";
        }
    const std::string page = Bilevel("skew.png", 900, 700, draw, "-background white -rotate 3");
    Raw in;
    // The rotation enlarges the page beyond 900 x 700, so the expected size must start from the
    // file's real measures.
    ASSERT_TRUE(Read(dir, page, 1, in));
    const std::string out = dir.file("d.png");
    ASSERT_EQ(Host(dir, "--deskew -o " + Q(out) + " " + Q(page)), 0);
    Raw got;
    ASSERT_TRUE(Read(dir, out, 1, got));
    // Turned back counter-clockwise by 3 degrees, within the 0.25-degree step.
    bool sized = false;
    // The output size reveals the angle used, and a neighbouring step on either side of 3 degrees
    // is accepted too. A turn the wrong way gives nearly the same size; the measurement below
    // rules it out, as it would find about 6 degrees.
    for (double a : {2.75, 3.0, 3.25}) sized |= TurnedSize(in.w, in.h, a) == std::pair{got.w, got.h};
    EXPECT_TRUE(sized) << got.w << " x " << got.h << " from " << in.w << " x " << in.h;
    // ImageMagick measures the result level.
    std::string angle;
    ASSERT_EQ(rixtest::Run("convert " + Q(out) + " -deskew 40% -format '%[deskew:angle]' info:", &angle), 0);
    EXPECT_LT(std::fabs(std::stod(angle)), 0.3) << angle;

    // A page of specks stays as it is; a colour image is refused.
    std::string specks;
    // The specks are 3 x 3 squares scattered by the two remainders, with no text lines to measure
    // a skew from.
    for (int i = 0; i < 60; ++i)
        specks += "-draw 'rectangle " + std::to_string(20 + (i * 37) % 800) + "," + std::to_string(20 + (i * 53) % 600) +
                  " " + std::to_string(22 + (i * 37) % 800) + "," + std::to_string(22 + (i * 53) % 600) + "' ";
    const std::string sp = Bilevel("specks.png", 850, 650, specks);
    // Finding no skew is still a success with status 0. The file out held the straightened page
    // until now, so equal pixels also prove that it was written again.
    ASSERT_EQ(Host(dir, "--deskew -o " + Q(out) + " " + Q(sp)), 0);
    Raw a, b;
    ASSERT_TRUE(Read(dir, sp, 1, a));
    ASSERT_TRUE(Read(dir, out, 1, b));
    EXPECT_EQ(a.w, b.w);
    EXPECT_EQ(a.px, b.px);
    std::string text;
    EXPECT_EQ(Host(dir, "--deskew -o " + Q(dir.file("x.png")) + " " + Q(rgb), &text), 1);
    EXPECT_NE(text.find("--deskew takes bilevel (1-bit) images"), std::string::npos) << text;
}

TEST_F(RixconvPageOps, DepthToBilevelByTheGrayThreshold) {
    Raw src;
    ASSERT_TRUE(Read(dir, rgb, 3, src));
    const std::string out = dir.file("b.png");
    ASSERT_EQ(Host(dir, "--depth 1 -o " + Q(out) + " " + Q(rgb)), 0);
    Raw got;
    ASSERT_TRUE(Read(dir, out, 1, got));
    ASSERT_EQ(got.w, src.w);
    ASSERT_EQ(got.h, src.h);
    for (int i = 0; i < src.w * src.h; ++i) {
        const int r = src.px[3 * i], g = src.px[3 * i + 1], b = src.px[3 * i + 2];
        // The comparison is strict, so gray 128 becomes black. The red block has (76 * 255) >> 8 =
        // 75 and turns black; pure yellow has 225 and turns white.
        ASSERT_EQ(got.px[i], ((76 * r + 150 * g + 30 * b) >> 8) > 128 ? 255 : 0) << i;
    }
    // 24 to 8 is not a conversion of the library.
    std::string text;
    // A depth of 8 passes the command-line check and fails only against this 24-bit image, so the
    // status is 1; the unknown depth 7 in the next test gives 2.
    EXPECT_EQ(Host(dir, "--depth 8 -o " + Q(dir.file("x.png")) + " " + Q(rgb), &text), 1);
    EXPECT_NE(text.find("not 24 to 8"), std::string::npos) << text;
}

TEST_F(RixconvPageOps, CommandLine) {
    const std::string out = dir.file("o.png");
    // Input and output are both in order here, so the option's value alone causes status 2: too
    // few or too many numbers, a zero height, a negative start, letters or an unknown depth.
    for (const char *bad : {"--crop 1,2,3", "--crop 1,2,3,0", "--crop -1,2,3,4", "--crop 1,2,3,4,5", "--crop a,b,c,d",
                            "--depth 7", "--depth 0"}) {
        std::string text;
        EXPECT_EQ(Host(dir, std::string(bad) + " -o " + Q(out) + " " + Q(rgb), &text), 2) << bad << ": " << text;
    }
    // These values are valid, but without -o the host only describes the image, and an operation
    // on pixels has nowhere to go.
    for (const char *lone : {"--deskew", "--trim-black-border", "--crop 0,0,1,1", "--depth 1"}) {
        std::string text;
        EXPECT_EQ(Host(dir, std::string(lone) + " " + Q(rgb), &text), 2) << lone;
        EXPECT_NE(text.find("is for converting"), std::string::npos) << text;
    }
}

}  // namespace
