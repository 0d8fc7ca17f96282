// The example host's operations between reader and writer: --rotate, --scale and --scale-to-gray,
// held against ImageMagick's -rotate (exact turns) and the nearest-neighbour definition.
#include <gtest/gtest.h>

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

// Every test starts with its own folder, a colour card in and that card's decoded pixels in src,
// which serve as the reference for computed results. A skip or failed assertion in SetUp keeps the
// test body from running.
class RixconvOps : public ::testing::Test {
protected:
    void SetUp() override {
        if (!rixtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
        in = dir.file("in.png");
        // The sides are odd and unequal and the lime block sits off centre, so a mirrored or
        // wrongly turned result cannot equal the right one.
        ASSERT_EQ(rixtest::Run("convert -size 37x23 gradient:red-blue -fill lime -draw 'rectangle 3,2 9,15' -depth 8 "
                               "-type TrueColor PNG24:" + Q(in)),
                  0);
        ASSERT_TRUE(Read(dir, in, 3, src));
    }
    TempDir dir;
    std::string in;
    Raw src;
};

// Quarter and half turns are exact: counter-clockwise on screen, as ImageMagick's negative angle.
TEST_F(RixconvOps, RotateEqualsMagick) {
    for (int deg : {90, 180, 270}) {
        SCOPED_TRACE(deg);
        const std::string out = dir.file("r.png"), ref = dir.file("ref.png");
        ASSERT_EQ(Host(dir, "--rotate " + std::to_string(deg) + " -o " + Q(out) + " " + Q(in)), 0);
        // ImageMagick turns clockwise for positive angles, hence the minus sign; at 90 degrees
        // both files must be 23 x 37.
        ASSERT_EQ(rixtest::Run("convert " + Q(in) + " -rotate " + std::to_string(-deg) + " " + Q(ref)), 0);
        Raw got, want;
        ASSERT_TRUE(Read(dir, out, 3, got));
        ASSERT_TRUE(Read(dir, ref, 3, want));
        EXPECT_EQ(got.w, want.w);
        EXPECT_EQ(got.h, want.h);
        EXPECT_EQ(got.px, want.px);
    }
}

// Rows and columns from floor(i * src / dst), counted in the bottom-up rows the host works in.
TEST_F(RixconvOps, ScaleEqualsNearestNeighbour) {
    // The first size enlarges across and shrinks down, the second does the reverse, and the third
    // must give the input back unchanged.
    for (auto [w, h] : {std::pair{80, 11}, {13, 50}, {37, 23}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const std::string out = dir.file("s.png");
        ASSERT_EQ(Host(dir, "-o " + Q(out) + " --scale " + std::to_string(w) + "x" + std::to_string(h) + " " + Q(in)), 0);
        Raw got;
        ASSERT_TRUE(Read(dir, out, 3, got));
        ASSERT_EQ(got.w, w);
        ASSERT_EQ(got.h, h);
        for (int Y = 0; Y < h; ++Y)
            for (int x = 0; x < w; ++x) {
                // Y counts from the top, y from the bottom. For height 11, Y = 0 gives y = 10,
                // floor(10 * 23 / 11) = 20 and so source row 22 - 20 = 2; rounding from the top
                // would have picked row 0.
                const int y = h - 1 - Y;
                const int sy = src.h - 1 - static_cast<int>(static_cast<long>(y) * src.h / h);
                const int sx = static_cast<int>(static_cast<long>(x) * src.w / w);
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(got.px[(Y * w + x) * 3 + c], src.px[(sy * src.w + sx) * 3 + c]) << x << "," << Y;
            }
    }
    // Scale first, then turn.
    const std::string out = dir.file("sr.png");
    // The turn is named first but done last: 20x10 becomes 10 x 20. The other order would end at
    // 20 x 10.
    ASSERT_EQ(Host(dir, "--rotate 90 --scale 20x10 -o " + Q(out) + " " + Q(in)), 0);
    Raw got;
    ASSERT_TRUE(Read(dir, out, 3, got));
    EXPECT_EQ(got.w, 10);
    EXPECT_EQ(got.h, 20);
}

TEST_F(RixconvOps, RefusalsAndWrongValues) {
    std::string said;
    const std::string out = dir.file("x.png");
    // Status 1 means a well-formed request that this 24-bit image cannot satisfy; status 2,
    // further down, means the command line itself is wrong.
    EXPECT_EQ(Host(dir, "--rotate 30 -o " + Q(out) + " " + Q(in), &said), 1);
    EXPECT_NE(said.find("bilevel"), std::string::npos) << said;
    EXPECT_EQ(Host(dir, "--scale-to-gray -o " + Q(out) + " " + Q(in), &said), 1);
    EXPECT_NE(said.find("--scale-to-gray takes bilevel"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(out));
    for (const char *bad : {"--scale 0x5", "--scale 10", "--scale 10x", "--scale ax3", "--rotate abc", "--rotate nan",
                            "--rotate ''"}) {
        EXPECT_EQ(Host(dir, std::string(bad) + " -o " + Q(out) + " " + Q(in), &said), 2) << bad;
    }
    EXPECT_EQ(Host(dir, "--rotate 90 " + Q(in), &said), 2);
    EXPECT_NE(said.find("--rotate is for converting"), std::string::npos) << said;
}

// A bilevel page halved into 16 gray levels: 4 x the white pixels of each 2 x 2 block, 15 for four.
TEST_F(RixconvOps, ScaleToGrayOfABilevelPage) {
    const std::string tif = dir.file("bw.tif"), out = dir.file("g.png");
    // With 41 x 27 pixels the last column and the top row fill no 2 x 2 block and drop out,
    // leaving 20 x 13. The lone point makes a block with three white pixels.
    ASSERT_EQ(rixtest::Run("convert -size 41x27 xc:white -fill black -draw 'rectangle 4,3 20,12' -draw 'point 31,20' "
                           "-type bilevel -compress group4 " + Q(tif)),
              0);
    std::string said;
    // Only the message about a missing reader skips the test; a probe failing for another reason
    // goes on to the assertion below.
    if (Host(dir, "-o " + Q(dir.file("probe.png")) + " " + Q(tif), &said) != 0 &&
        said.find("not available in this build") != std::string::npos)
        GTEST_SKIP() << "this build reads no TIFF pages";
    ASSERT_EQ(Host(dir, "--scale-to-gray -o " + Q(out) + " " + Q(tif), &said), 0) << said;
    Raw bw, got;
    ASSERT_TRUE(Read(dir, tif, 1, bw));
    ASSERT_TRUE(Read(dir, out, 1, got));
    ASSERT_EQ(got.w, 20);
    ASSERT_EQ(got.h, 13);
    for (int Y = 0; Y < 13; ++Y)
        for (int x = 0; x < 20; ++x) {
            // Output raster row y covers input raster rows 2y and 2y + 1, counted from the bottom.
            const int y = 13 - 1 - Y;
            int white = 0;
            for (int r = 2 * y; r <= 2 * y + 1; ++r)
                for (int c = 2 * x; c <= 2 * x + 1; ++c) white += bw.px[(27 - 1 - r) * 41 + c] > 127;
            // Four white pixels would give 16, one past the top level, hence 15. A factor of 17
            // spreads 0..15 over 0..255: the block with the lone point has level 12 and reads 204.
            const int level = white == 4 ? 15 : 4 * white;
            ASSERT_EQ(got.px[Y * 20 + x], 17 * level) << x << "," << Y;
        }
}

}  // namespace
