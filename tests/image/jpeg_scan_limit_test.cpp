// A progressive JPEG made of very many scans is refused instead of keeping the decoder busy for
// minutes: every scan is a pass over the whole image.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "img.h"
#include "imgjpeg.h"
#include "rixtest.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// cjpeg's progressive stream of a small gray picture, with its first scan repeated to make
// `scans` scans in all.
Bytes ManyScans(const rixtest::TempDir &dir, int scans) {
    std::string pgm = dir.file("g.pgm"), jpg = dir.file("g.jpg");
    std::string head = "P5\n64 48\n255\n";
    Bytes file(head.begin(), head.end());
    for (int i = 0; i < 64 * 48; ++i) file.push_back(static_cast<unsigned char>(i * 7));
    rixtest::WriteFile(pgm, file);
    EXPECT_EQ(rixtest::Run("cjpeg -progressive -outfile '" + jpg + "' '" + pgm + "'"), 0);
    Bytes j = rixtest::ReadFile(jpg);
    // Find the first SOS segment and the end of its entropy-coded data.
    size_t pos = 2;
    while (pos + 4 <= j.size() && !(j[pos] == 0xFF && j[pos + 1] == 0xDA)) pos += 2 + (j[pos + 2] << 8 | j[pos + 3]);
    if (pos + 4 > j.size()) return {};
    size_t end = pos + 2 + (j[pos + 2] << 8 | j[pos + 3]);
    while (end + 1 < j.size() && !(j[end] == 0xFF && j[end + 1] != 0x00 && (j[end + 1] < 0xD0 || j[end + 1] > 0xD7)))
        ++end;
    Bytes out(j.begin(), j.begin() + static_cast<long>(pos));
    for (int i = 0; i < scans; ++i) out.insert(out.end(), j.begin() + static_cast<long>(pos), j.begin() + static_cast<long>(end));
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

TEST(JpegScanLimit, ManyScansAreRefusedFewAreDecoded) {
    rixtest::TempDir dir;
    struct Case { int scans; KsRc rc; } cases[] = {{20, KS_OK}, {600, KSERR_ILLEGAL_FORMAT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scans);
        Bytes data = ManyScans(dir, c.scans);
        ASSERT_FALSE(data.empty());
        ImageObject *img = nullptr;
        ASSERT_EQ(ImgCreate(&img), KS_OK);
        rixtest::StderrCapture err;
        EXPECT_EQ(ImgJpegDecode(data.data(), static_cast<uint32_t>(data.size()), IMG_JPEG_MODEL_DERIVE, img, nullptr,
                                IMG_ROWS_TOP_DOWN),
                  c.rc);
        EXPECT_EQ(err.text(), "");
        ImgDestroy(img);
    }
}

}  // namespace
