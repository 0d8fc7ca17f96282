// rixconv with the real TIFF module: baseline JPEG files pass into JPEG-compressed TIFF pages
// without decoding (the page's strip is the file, as tiffinfo locates it), other JPEG files are
// decoded and coded anew, and describing a TIFF file prints the TIFF module's own attributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "rixtest.hpp"

namespace {

using rixtest::ReadFile;
using rixtest::TempDir;

const std::string kHost = std::string(RIX_MODULE_DIR) + "/rixconv";

std::string Q(const std::string &s) { return "'" + s + "'"; }

int Host(const TempDir &dir, const std::string &args, std::string *out) {
    return rixtest::Run("KSTRACEPATH=" + Q(dir.path().string()) + " " + Q(kHost) + " " + args, out);
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The value tiffinfo prints after "  <field>: " in the first directory, or -1.
long TiffinfoValue(const std::string &tif, const std::string &field) {
    std::string out;
    if (rixtest::Run("tiffinfo " + Q(tif), &out) != 0) return -1;
    std::istringstream in(out);
    std::string line;
    const std::string key = "  " + field + ": ";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

class RixconvTiffJpeg : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *tool : {"cjpeg", "convert", "tiffinfo", "tiffset"})
            if (!rixtest::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
        ASSERT_EQ(rixtest::Run("convert rose: " + Q(dir.file("rose.ppm"))), 0);
    }
    TempDir dir;
};

}  // namespace

TEST_F(RixconvTiffJpeg, BaselineJpegPassesIntoThePageAsItIs) {
    struct Case {
        const char *name, *cjpeg;
    };
    for (const Case &c : {Case{"color.jpg", "-quality 85"}, Case{"gray.jpg", "-grayscale -quality 70"},
                          Case{"restart.jpg", "-restart 1 -sample 1x1"}}) {
        SCOPED_TRACE(c.name);
        const std::string jpg = dir.file(c.name), tif = dir.file("out.tif");
        ASSERT_EQ(rixtest::Run("cjpeg " + std::string(c.cjpeg) + " -outfile " + Q(jpg) + " " + Q(dir.file("rose.ppm"))),
                  0);
        std::string said;
        ASSERT_EQ(Host(dir, "-c jpeg -o " + Q(tif) + " " + Q(jpg), &said), 0) << said;
        EXPECT_TRUE(Contains(said, "passed into a JPEG-compressed page by the TIFF module without decoding")) << said;
        const std::vector<unsigned char> in = ReadFile(jpg), out = ReadFile(tif);
        const long offset = TiffinfoValue(tif, "JpegInterchangeFormat");
        const long length = TiffinfoValue(tif, "JpegInterchangeFormatLength");
        ASSERT_GT(offset, 0);
        ASSERT_EQ(length, static_cast<long>(in.size()));
        ASSERT_LE(static_cast<size_t>(offset + length), out.size());
        EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin() + offset));
        // Described, the page shows its coded size: the JPEG file's.
        ASSERT_EQ(Host(dir, Q(tif), &said), 0) << said;
        EXPECT_TRUE(Contains(said, "compressed bytes   " + std::to_string(in.size()))) << said;
        EXPECT_TRUE(Contains(said, "compression        0x4000 JPEG")) << said;
    }
}

// Files that cannot pass as they are, and conversions that ask for coding anew, take the pixel
// road: still a JPEG-compressed page, but not the file's bytes.
TEST_F(RixconvTiffJpeg, OtherJpegConversionsDecode) {
    const std::string base = dir.file("base.jpg"), prog = dir.file("prog.jpg");
    ASSERT_EQ(rixtest::Run("cjpeg -outfile " + Q(base) + " " + Q(dir.file("rose.ppm"))), 0);
    ASSERT_EQ(rixtest::Run("cjpeg -progressive -outfile " + Q(prog) + " " + Q(dir.file("rose.ppm"))), 0);
    struct Case {
        std::string args;
        long compression;  // as tiffinfo shows the Compression tag: 6 old-style JPEG, 32773 PackBits
    };
    const Case cases[] = {
        {"-c jpeg " + Q(prog), 6},
        {"-c jpeg -q 40 " + Q(base), 6},
        {Q(base), 32773},  // the module's default compression
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const std::string tif = dir.file("o.tif");
        std::string said;
        ASSERT_EQ(Host(dir, "-o " + Q(tif) + " " + c.args, &said), 0) << said;
        EXPECT_FALSE(Contains(said, "without decoding")) << said;
        EXPECT_TRUE(Contains(said, "written as 24 bits per pixel (rgb) by the TIFF module")) << said;
        std::string info;
        ASSERT_EQ(rixtest::Run("tiffinfo " + Q(tif), &info), 0) << info;
        EXPECT_EQ(c.compression == 6, Contains(info, "Old-style JPEG")) << info;
        EXPECT_EQ(c.compression == 32773, Contains(info, "PackBits")) << info;
    }
}

// The TIFF module's own attributes of each page: coded size, TargetPrinter, features.
TEST_F(RixconvTiffJpeg, DescribingPrintsTheTiffAttributesOfEachPage) {
    const std::string a = dir.file("a.tif"), b = dir.file("b.tif"), both = dir.file("both.tif");
    ASSERT_EQ(rixtest::Run("convert rose: -compress lzw " + Q(a)), 0);
    ASSERT_EQ(rixtest::Run("convert rose: -monochrome -compress group4 " + Q(b)), 0);
    ASSERT_EQ(rixtest::Run("tiffset -s 337 'LaserJet 4' " + Q(a)), 0);
    ASSERT_EQ(rixtest::Run("tiffcp " + Q(a) + " " + Q(b) + " " + Q(both)), 0);
    std::string sizes;
    ASSERT_EQ(rixtest::Run("tiffdump " + Q(both) + " | grep StripByteCounts", &sizes), 0);
    std::string said;
    ASSERT_EQ(Host(dir, Q(both), &said), 0) << said;
    EXPECT_TRUE(Contains(said, "2 pages")) << said;
    const size_t page2 = said.find("  page 2");
    ASSERT_NE(page2, std::string::npos) << said;
    const std::string first = said.substr(0, page2), second = said.substr(page2);
    EXPECT_TRUE(Contains(first, "target printer     LaserJet 4 (11 bytes)")) << said;
    EXPECT_FALSE(Contains(second, "target printer")) << said;
    EXPECT_TRUE(Contains(first, "features           0x2007")) << said;
    EXPECT_TRUE(Contains(second, "features           0xa00f")) << said;  // a fax page
    // Each page's coded size is the sum of its StripByteCounts.
    std::istringstream in(sizes);
    std::string line;
    std::vector<std::string> sums;
    while (std::getline(in, line)) {
        const size_t open = line.find('<'), close = line.find('>');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream values(line.substr(open + 1, close - open - 1));
        unsigned long v, sum = 0;
        while (values >> v) sum += v;
        sums.push_back(std::to_string(sum));
    }
    ASSERT_EQ(sums.size(), 2u) << sizes;
    EXPECT_TRUE(Contains(first, "compressed bytes   " + sums[0])) << said << sizes;
    EXPECT_TRUE(Contains(second, "compressed bytes   " + sums[1])) << said << sizes;
}
