// The JPEG module write road, driven through dlopen: files decode with djpeg, carry the density
// asked for and equal what cjpeg -dct fast writes for the same picture.
#include <fcntl.h>
#include <cstdio>
#include <jpeglib.h>
#include <unistd.h>

#include "jpeg_support.hpp"

using namespace jpegtest;

namespace {

// Writes small pictures through the JPEG module's handle procs and holds the files against cjpeg
// output and libjpeg's own reading of the header. Make builds one picture in two layouts: top row
// first for the PNM file given to cjpeg, and the common layout for the module's Write. OpenWrite
// and CloseWrite bracket a write and share the descriptor in fd, so a test has one such handle
// open at a time. A handle must get its attributes before Write, and the file is complete only
// after Close. The tests with other modes or broken descriptors open their handles themselves.
class JpegWrite : public ::testing::Test {
protected:
    // The fatal assertion matters here: when the module did not load, googletest skips the test
    // body, which would otherwise call through missing procs.
    void SetUp() override {
        ASSERT_TRUE(m.module.ok()) << m.module.error();
        setenv("KSTRACEPATH", dir.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("KSTRACEPATH"); }

    struct Image {
        int channels;
        uint32_t colorType, bpp;
        std::vector<unsigned char> topDown, common;
    };
    // Only 1 selects gray, any other count is labelled RGB. The depth follows from the count: 1
    // channel gives 8 bits per pixel, 3 give 24.
    Image Make(int channels) {
        Image im{channels, channels == 1 ? RIXCOLOR_GRAY : RIXCOLOR_RGB, static_cast<uint32_t>(channels * 8), {}, {}};
        im.topDown = Picture(kW, kH, channels);
        im.common = ToCommonLayout(kW, kH, channels, im.topDown);
        return im;
    }

    // Opens path for writing and sets the image attributes.
    RixHandle *OpenWrite(const std::string &path, const Image &im, uint32_t quality, uint32_t progressive,
                         uint32_t xres = 0, uint32_t yres = 0) {
        // The descriptor is kept in the fixture because the module's handle writes to it until
        // CloseWrite, which closes both.
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        RixHandle *h = nullptr;
        EXPECT_EQ(m.open(fd, &h, RIXOPEN_WRITE, 0), KS_OK);
        // A function that returns a value cannot use ASSERT macros, so a failed open comes back as
        // null and each caller asserts on it before using the handle.
        if (!h) return nullptr;
        EXPECT_EQ(m.Set(h, RIXATTR_WIDTH, kW), KS_OK);
        EXPECT_EQ(m.Set(h, RIXATTR_HEIGHT, kH), KS_OK);
        EXPECT_EQ(m.Set(h, RIXATTR_BITS_PER_PIXEL, im.bpp), KS_OK);
        EXPECT_EQ(m.Set(h, RIXATTR_COLOR_TYPE, im.colorType), KS_OK);
        EXPECT_EQ(m.Set(h, RIXATTR_QUALITY, quality), KS_OK);
        EXPECT_EQ(m.Set(h, RIXATTR_PROGRESSIVE, progressive), KS_OK);
        EXPECT_EQ(m.Set(h, RIXATTR_X_RESOLUTION, xres), KS_OK);
        EXPECT_EQ(m.Set(h, RIXATTR_Y_RESOLUTION, yres), KS_OK);
        return h;
    }
    KsRc CloseWrite(RixHandle *h) {
        // The module's Close comes first because it finishes the image and still needs the open
        // descriptor. Its status is kept and returned after the descriptor is gone.
        KsRc rc = h->procs.Close(h);
        close(fd);
        fd = -1;
        return rc;
    }

    // Neither side is a multiple of 8 (41 leaves 1, 19 leaves 3), so the blocks at the right and
    // bottom edges are only partly covered by the picture.
    static constexpr int kW = 41, kH = 19;
    JpgModule m;
    rixtest::TempDir dir;
    int fd = -1;
};

struct Density { int unit, x, y; };

// Only the header is read, no pixels. The bytes in f must outlive the decompressor, since
// jpeg_mem_src reads from them in place.
Density ReadDensity(const std::string &path) {
    auto f = ReadFile(path);
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, f.data(), f.size());
    jpeg_read_header(&d, TRUE);
    // A unit of -1 marks a file without a JFIF marker, so such a file cannot pass for one with
    // unit 0, which means an aspect ratio only.
    Density r{d.saw_JFIF_marker ? d.density_unit : -1, d.X_density, d.Y_density};
    jpeg_destroy_decompress(&d);
    return r;
}

// Without a resolution the module writes the very bytes of cjpeg -dct fast -quality Q; with one,
// the pixels are the same and the JFIF density is the one asked for.
TEST_F(JpegWrite, MatchesCjpegAndCarriesDensity) {
    // Resolutions go in per metre and are expected per inch: 11811 * 0.0254 is 299.9994, stored as
    // 300, and 2835 * 0.0254 is 72.009, stored as 72. A resolution of 0 expects unit 0 with the
    // ratio 1:1.
    struct Case { const char *name; int channels; uint32_t quality, progressive, res; Density density; } cases[] = {
        {"rgb_q75", 3, 0, 0, 0, {0, 1, 1}},
        {"rgb_q90", 3, 90, 0, 0, {0, 1, 1}},
        {"rgb_progressive", 3, 80, 1, 0, {0, 1, 1}},
        {"gray_q60", 1, 60, 0, 0, {0, 1, 1}},
        {"gray_progressive", 1, 95, 1, 0, {0, 1, 1}},
        {"rgb_300dpi", 3, 85, 0, 11811, {1, 300, 300}},
        {"gray_72dpi", 1, 50, 1, 2835, {1, 72, 72}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Image im = Make(c.channels);
        std::string out = dir.file(std::string(c.name) + ".jpg"), ref = dir.file("ref.jpg");
        std::string pnm = dir.file(c.channels == 1 ? "src.pgm" : "src.ppm");
        WritePnm(pnm, kW, kH, c.channels, im.topDown);
        // Quality 0 asks the module for its default, which has to behave as 75 both in the file
        // and in the attribute queried after the write.
        uint32_t q = c.quality ? c.quality : 75;
        ASSERT_EQ(Sh("cjpeg -dct fast -quality " + std::to_string(q) + (c.progressive ? " -progressive" : "") +
                      " -outfile '" + ref + "' '" + pnm + "'"),
                  0);

        RixHandle *h = OpenWrite(out, im, c.quality, c.progressive, c.res, c.res);
        ASSERT_NE(h, nullptr);
        // The capture starts after the reference tools have run, so it holds only what the module
        // prints during Write and Close.
        rixtest::StderrCapture err;
        EXPECT_EQ(h->procs.Write(h, im.common.data()), KS_OK);
        EXPECT_EQ(m.Attr(h, RIXATTR_QUALITY), q);
        EXPECT_EQ(m.Attr(h, RIXATTR_PAGE_COUNT), 1u);
        EXPECT_EQ(CloseWrite(h), KS_OK);
        EXPECT_EQ(err.text(), "");

        Density d = ReadDensity(out);
        EXPECT_EQ(d.unit, c.density.unit);
        EXPECT_EQ(d.x, c.density.x);
        EXPECT_EQ(d.y, c.density.y);
        Bmp mine, theirs;
        ASSERT_TRUE(DjpegBmp(out, dir.file("mine.bmp"), mine));
        ASSERT_TRUE(DjpegBmp(ref, dir.file("ref.bmp"), theirs));
        // Both files go through the same decoder, so a difference in pixels comes from the
        // compressed data and not from the density in the header.
        EXPECT_TRUE(mine.pixels == theirs.pixels);
        // Whole files can be compared only without a resolution, because cjpeg is not told one and
        // its JFIF header would differ in the density fields.
        if (c.res == 0) {
            EXPECT_TRUE(ReadFile(out) == ReadFile(ref));
        }
    }
}

TEST_F(JpegWrite, RefusesWhatJpegCannotHold) {
    struct Case { const char *name; uint32_t bpp, colorType, mode; KsRc rc; } cases[] = {
        {"bilevel", 1, RIXCOLOR_BILEVEL, RIXOPEN_WRITE, RIXERR_COLOR_NOT_SUPPORTED},
        {"palette", 8, RIXCOLOR_PALETTE, RIXOPEN_WRITE, RIXERR_COLOR_NOT_SUPPORTED},
        {"rgb16", 16, RIXCOLOR_RGB, RIXOPEN_WRITE, RIXERR_COLOR_NOT_SUPPORTED},
        {"gray24", 24, RIXCOLOR_GRAY, RIXOPEN_WRITE, RIXERR_COLOR_NOT_SUPPORTED},
        {"cmyk", 24, RIXCOLOR_CMYK, RIXOPEN_WRITE, RIXERR_COLOR_NOT_SUPPORTED},
        {"ycbcr", 24, RIXCOLOR_YCBCR, RIXOPEN_WRITE, RIXERR_COLOR_NOT_SUPPORTED},
        {"attribute_mode", 24, RIXCOLOR_RGB, RIXOPEN_ATTRIBUTES, RIXERR_ILLEGAL_MODE},
    };
    // Sized for 24 bits, the deepest case in the table, so one buffer serves every row of it.
    std::vector<unsigned char> px(CommonStride(kW, 24) * kH);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("refused.jpg");
        int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        RixHandle *h = nullptr;
        // The open succeeds in each case, even for attribute mode. The refusal has to come from
        // Write, once depth and colour type are both known.
        ASSERT_EQ(m.open(f, &h, c.mode, 0), KS_OK);
        m.Set(h, RIXATTR_WIDTH, kW);
        m.Set(h, RIXATTR_HEIGHT, kH);
        m.Set(h, RIXATTR_BITS_PER_PIXEL, c.bpp);
        m.Set(h, RIXATTR_COLOR_TYPE, c.colorType);
        EXPECT_EQ(h->procs.Write(h, px.data()), c.rc);
        // A write handle closed without an image reports that, while an attribute handle owes no
        // image and closes with KS_OK.
        EXPECT_EQ(h->procs.Close(h), c.mode == RIXOPEN_WRITE ? RIXERR_NO_IMAGE : KS_OK);
        close(f);
        EXPECT_EQ(ReadFile(path).size(), 0u);  // nothing was written
    }
}

TEST_F(JpegWrite, SecondImageRefused) {
    Image im = Make(3);
    std::string out = dir.file("one.jpg");
    RixHandle *h = OpenWrite(out, im, 80, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->procs.Write(h, im.common.data()), KS_OK);
    // The handle takes one image. The refused second call must leave the first intact, so the page
    // count stays 1 and the file still closes and decodes.
    EXPECT_EQ(h->procs.Write(h, im.common.data()), RIXERR_ILLEGAL_MODE);
    EXPECT_EQ(m.Attr(h, RIXATTR_PAGE_COUNT), 1u);
    EXPECT_EQ(CloseWrite(h), KS_OK);
    Bmp bmp;
    EXPECT_TRUE(DjpegBmp(out, dir.file("one.bmp"), bmp));
}

// A handle opened for reading and writing reads: its stream is a read stream, and its close
// finishes no image, so a write is refused before a compressor exists.
TEST_F(JpegWrite, WriteOnAReadHandleRefused) {
    Image im = Make(3);
    std::string path = dir.file("rw.jpg");
    std::string pnm = dir.file("src.ppm");
    WritePnm(pnm, kW, kH, 3, im.topDown);
    ASSERT_EQ(Sh("cjpeg -outfile '" + path + "' '" + pnm + "'"), 0);
    // Kept to prove at the end that neither the refused write nor the close changed a byte,
    // although the descriptor allows writing.
    const auto before = ReadFile(path);
    int f = open(path.c_str(), O_RDWR);
    ASSERT_GE(f, 0);
    RixHandle *h = nullptr;
    ASSERT_EQ(m.open(f, &h, RIXOPEN_READ | RIXOPEN_WRITE, 0), KS_OK);
    EXPECT_EQ(m.Set(h, RIXATTR_COLOR_TYPE, RIXCOLOR_RGB), KS_OK);
    EXPECT_EQ(h->procs.Write(h, im.common.data()), RIXERR_ILLEGAL_MODE);
    EXPECT_EQ(h->procs.Close(h), KS_OK);
    close(f);
    EXPECT_TRUE(ReadFile(path) == before);
}

namespace {
// Any result other than 0 stops the write. The 7 is not what the caller sees, as Write answers
// RIXERR_CANCELED.
int32_t StopAfterFirstRow(RixProgress *p) { return p->rowsDone >= 1 ? 7 : 0; }
// Leaves the latest row count in the user field, and the multiplication by 0 turns the result into
// "go on". After a full write the field holds the picture height, 19.
int32_t Count(RixProgress *p) { return static_cast<int32_t>(p->user = p->rowsDone) * 0; }
}  // namespace

TEST_F(JpegWrite, ProgressRunsPerRowAndCancels) {
    Image im = Make(3);
    RixHandle *h = OpenWrite(dir.file("p.jpg"), im, 80, 0);
    ASSERT_NE(h, nullptr);
    RixProgressProc proc = Count;
    ASSERT_EQ(h->procs.SetAttr(h, RIXATTR_PROGRESS_PROC, sizeof proc, &proc), KS_OK);
    // The value must have the size of a function pointer. A length of 4 is refused on a 64-bit
    // platform, and the proc set just before stays in force for the write below.
    EXPECT_EQ(h->procs.SetAttr(h, RIXATTR_PROGRESS_PROC, 4, &proc), RIXERR_ILLEGAL_VALUE);
    EXPECT_EQ(h->procs.Write(h, im.common.data()), KS_OK);
    EXPECT_EQ(h->progress.user, uint32_t(kH));
    EXPECT_EQ(h->progress.totalRows, uint32_t(kH));
    EXPECT_EQ(CloseWrite(h), KS_OK);

    h = OpenWrite(dir.file("c.jpg"), im, 80, 0);
    ASSERT_NE(h, nullptr);
    proc = StopAfterFirstRow;
    ASSERT_EQ(h->procs.SetAttr(h, RIXATTR_PROGRESS_PROC, sizeof proc, &proc), KS_OK);
    EXPECT_EQ(h->procs.Write(h, im.common.data()), RIXERR_CANCELED);
    // The cancel takes effect at once: no second row is counted. The page count is nevertheless 1,
    // since the image had been started.
    EXPECT_EQ(h->progress.rowsDone, 1u);
    EXPECT_EQ(m.Attr(h, RIXATTR_PAGE_COUNT), 1u);
    rixtest::StderrCapture err;
    EXPECT_EQ(CloseWrite(h), RIXERR_ATTR_NOT_SUPPORTED);  // a cancelled image cannot be finished
    EXPECT_EQ(err.text(), "");
}

// A write whose stream fails (a read-only descriptor) ends with a status, not a crash.
TEST_F(JpegWrite, FailingStreamGivesFileWrite) {
    Image im = Make(3);
    std::string path = dir.file("ro.jpg");
    // The file was created first because a read-only open does not create one. The descriptor is
    // valid, and only writing to it fails.
    rixtest::WriteFile(path, "x", 1);
    int f = open(path.c_str(), O_RDONLY);
    RixHandle *h = nullptr;
    ASSERT_EQ(m.open(f, &h, RIXOPEN_WRITE, 0), KS_OK);
    m.Set(h, RIXATTR_WIDTH, 400);
    m.Set(h, RIXATTR_HEIGHT, 300);
    m.Set(h, RIXATTR_BITS_PER_PIXEL, 24);
    m.Set(h, RIXATTR_COLOR_TYPE, RIXCOLOR_RGB);
    // Noise compresses badly, so the destination must hand blocks to the stream during the write.
    std::vector<unsigned char> px(CommonStride(400, 24) * 300);
    uint32_t seed = 12345;
    // Unsigned arithmetic wraps, which the generator relies on. The top byte is taken because the
    // low bits of such a sequence repeat after few steps.
    for (auto &b : px) b = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 24);
    m.Set(h, RIXATTR_QUALITY, 100);
    rixtest::StderrCapture err;
    EXPECT_EQ(h->procs.Write(h, px.data()), RIXERR_FILE_WRITE);
    // The close cannot finish the image either, so it must report a failure too instead of hiding
    // the lost file.
    EXPECT_NE(h->procs.Close(h), KS_OK);
    close(f);
    EXPECT_EQ(err.text(), "");
}

}  // namespace
