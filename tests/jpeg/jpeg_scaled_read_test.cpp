// Scaled reads of JPEG files handed to a host's image object: the module's decoder runs once and
// the image is resampled from the full decode, destination pixel (x, y) = decoded pixel
// (floor(x * cx / dcx), floor(y * cy / dcy)).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "img.h"
#include "imgops.h"
#include "jpeg_support.hpp"

using namespace jpegtest;

namespace {

// Compares scaled, copied and rotated image objects, loaded from JPEG files but not yet decoded,
// with pixels the fixture works out itself. SetUp has cjpeg write one colour and one grayscale
// file, Load turns a file into such an object, Reference resamples a plain full decode, and
// SamePixels compares the visible bytes. The expected pixels come from the same module's decoder,
// so the tests judge resampling and lazy decoding, not decode accuracy. Objects are loaded afresh
// for each route under test, because a query decodes them and changes their state.
class JpegScaledRead : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m.module.ok()) << m.module.error();
        setenv("KSTRACEPATH", dir.path().c_str(), 1);
        WritePnm(dir.file("src.ppm"), kW, kH, 3, Picture(kW, kH, 3));
        ASSERT_EQ(Sh("cjpeg -quality 80 -outfile '" + dir.file("rgb.jpg") + "' '" + dir.file("src.ppm") + "'"), 0);
        ASSERT_EQ(Sh("cjpeg -grayscale -outfile '" + dir.file("gray.jpg") + "' '" + dir.file("src.ppm") + "'"), 0);
    }
    void TearDown() override { unsetenv("KSTRACEPATH"); }

    // A host object holding the coded file, decoded on first use.
    ImageObject *Load(const std::string &path) {
        const int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        RixHandle *h = nullptr;
        EXPECT_EQ(m.open(fd, &h, RIXOPEN_READ, 0), KS_OK);
        ImageObject *img = nullptr;
        EXPECT_EQ(ImgCreate(&img), KS_OK);
        EXPECT_EQ(h->procs.ReadImageExt(h, img), KS_OK);
        // Handle and descriptor are closed before anything asks for pixels, so the object has to
        // carry whatever the later decode needs. The caller releases it with ImgDestroy.
        EXPECT_EQ(h->procs.Close(h), KS_OK);
        close(fd);
        return img;
    }

    std::vector<uint8_t> Reference(const std::string &path, int dcx, int dcy, int *bpp) {
        ImageObject *full = Load(path);
        uint8_t *r = nullptr;
        EXPECT_EQ(ImgQueryData(full, &r), KS_OK);
        *bpp = full->bitsPerPixel;
        const int n = *bpp / 8;
        const size_t ss = CommonStride(kW, *bpp), ds = CommonStride(dcx, *bpp);
        std::vector<uint8_t> out(ds * dcy, 0);
        for (int y = 0; y < dcy; ++y)
            for (int x = 0; x < dcx; ++x) {
                // Multiplying before dividing keeps the fraction until the floor. For dcx = 20 the
                // last column, x = 19, gives 19 * 61 / 20 = 57; for dcx = 100, x = 99 gives 60,
                // still inside the source row.
                const size_t sx = static_cast<uint64_t>(x) * kW / dcx, sy = static_cast<uint64_t>(y) * kH / dcy;
                std::memcpy(&out[y * ds + n * x], r + sy * ss + n * sx, n);
            }
        ImgDestroy(full);
        return out;
    }

    static bool SamePixels(const uint8_t *a, const std::vector<uint8_t> &b, int dcx, int dcy, int bpp) {
        // Padding is left out of the comparison: 33 pixels at 24 bits use 99 bytes of a 100-byte
        // row.
        const size_t ds = CommonStride(dcx, bpp), used = static_cast<size_t>(dcx) * bpp / 8;
        for (int y = 0; y < dcy; ++y)
            if (std::memcmp(a + y * ds, &b[y * ds], used) != 0) return false;
        return true;
    }

    // Odd sizes make rows need padding at both depths (183 bytes to 184, 61 to 64) and leave
    // partial 8x8 blocks at the right and bottom edges.
    static constexpr int kW = 61, kH = 43;
    JpgModule m;
    rixtest::TempDir dir;
};

TEST_F(JpegScaledRead, QueryDataScaledEqualsResampledFullDecode) {
    // Covers shrinking, enlarging, one side unchanged in either direction, and a single pixel.
    struct Size {
        int cx, cy;
    } sizes[] = {{20, 15}, {100, 90}, {61, 10}, {7, 43}, {1, 1}};
    for (const char *name : {"rgb.jpg", "gray.jpg"}) {
        for (const auto &s : sizes) {
            SCOPED_TRACE(testing::Message() << name << " " << s.cx << "x" << s.cy);
            int bpp = 0;
            auto want = Reference(dir.file(name), s.cx, s.cy, &bpp);
            ImageObject *img = Load(dir.file(name));
            // The decode must still be pending here, or the null check after the scaled query
            // would prove nothing.
            ASSERT_NE(img->queryProc, nullptr);
            uint8_t *r = nullptr;
            ImageObject *view = nullptr;
            const int32_t t[2] = {s.cx, s.cy};
            ASSERT_EQ(ImgQueryDataScaled(img, &r, t, IMG_SCALED_BILEVEL_AS_GRAY, &view), KS_OK);
            ASSERT_NE(view, nullptr);
            EXPECT_EQ(view->size[0], s.cx);
            EXPECT_EQ(view->size[1], s.cy);
            EXPECT_EQ(view->bitsPerPixel, bpp);
            EXPECT_EQ(view->rowOrder, IMG_ROWS_TOP_DOWN);
            EXPECT_TRUE(SamePixels(r, want, s.cx, s.cy, bpp));
            // The full decode dropped the coded data; the same request is answered from the view.
            EXPECT_EQ(img->queryProc, nullptr);
            uint8_t *again = nullptr;
            ASSERT_EQ(ImgQueryDataScaled(img, &again, t, 0, &view), KS_OK);
            // An equal pointer shows that the raster was reused, even though the flags changed to
            // 0.
            EXPECT_EQ(again, r);
            ImgDestroy(img);
        }
    }
}

TEST_F(JpegScaledRead, ScaleCopyAndCopyOutScaled) {
    int bpp = 0;
    auto want = Reference(dir.file("rgb.jpg"), 33, 50, &bpp);
    ImageObject *img = Load(dir.file("rgb.jpg"));
    ImageObject *copy = nullptr;
    const int32_t t[2] = {33, 50};
    ASSERT_EQ(ImgScaleCopy(&copy, img, t), KS_OK);
    uint8_t *r = nullptr;
    ASSERT_EQ(ImgQueryData(copy, &r), KS_OK);
    EXPECT_EQ(copy->size[0], 33);
    EXPECT_TRUE(SamePixels(r, want, 33, 50, bpp));
    ImgDestroy(copy);
    ImgDestroy(img);

    // A fresh object makes the copy-out start from coded data too, not from the raster decoded
    // above.
    img = Load(dir.file("rgb.jpg"));
    std::vector<uint8_t> out(CommonStride(33, 24) * 50);
    ImageObject *view = nullptr;
    ASSERT_EQ(ImgCopyDataOutScaled(img, out.data(), t, &view), KS_OK);
    EXPECT_TRUE(SamePixels(out.data(), want, 33, 50, bpp));
    ImgDestroy(img);
}

TEST_F(JpegScaledRead, ObjectScaledAndTurnedInPlace) {
    int bpp = 0;
    auto want = Reference(dir.file("gray.jpg"), 30, 80, &bpp);
    ImageObject *img = Load(dir.file("gray.jpg"));
    const int32_t t[2] = {30, 80};
    ASSERT_EQ(ImgSetSizeScaled(img, t), KS_OK);
    uint8_t *r = nullptr;
    ASSERT_EQ(ImgQueryData(img, &r), KS_OK);
    EXPECT_TRUE(SamePixels(r, want, 30, 80, bpp));
    // A half turn straight after loading decodes first.
    ImageObject *turned = Load(dir.file("gray.jpg"));
    ASSERT_EQ(ImgRotate(turned, 180.0), KS_OK);
    ImageObject *full = Load(dir.file("gray.jpg"));
    uint8_t *f = nullptr, *g = nullptr;
    ASSERT_EQ(ImgQueryData(full, &f), KS_OK);
    ASSERT_EQ(ImgQueryData(turned, &g), KS_OK);
    const size_t s = CommonStride(kW, 8);
    // A half turn keeps the size and maps (x, y) to (60 - x, 42 - y), so the first pixel must
    // equal the last one of the unturned decode.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) ASSERT_EQ(g[y * s + x], f[(kH - 1 - y) * s + (kW - 1 - x)]);
    ImgDestroy(full);
    ImgDestroy(turned);
    ImgDestroy(img);
}

}  // namespace
