// The JPEG module read road, driven through dlopen as a host does, against djpeg and libjpeg.
#include <fcntl.h>
#include <cstdio>
#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "img.h"
#include "jpeg_support.hpp"

using namespace jpegtest;

namespace {

class JpegRead : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m.module.ok()) << m.module.error();
        setenv("KSTRACEPATH", dir.path().c_str(), 1);
        src = Picture(kW, kH, 3);
        gray = Picture(kW, kH, 1);
        WritePnm(dir.file("src.ppm"), kW, kH, 3, src);
        WritePnm(dir.file("src.pgm"), kW, kH, 1, gray);
    }
    void TearDown() override { unsetenv("KSTRACEPATH"); }

    // Opens a file for reading; the descriptor stays open while the handle lives.
    RixHandle *Open(const std::string &path, KsRc expect = KS_OK) {
        fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        RixHandle *h = reinterpret_cast<RixHandle *>(1);
        EXPECT_EQ(m.open(fd, &h, RIXOPEN_READ, 0), expect) << path;
        if (expect != KS_OK) {
            EXPECT_EQ(h, nullptr);
        }
        return h;
    }
    void Close(RixHandle *h) {
        if (h) {
            EXPECT_EQ(h->procs.Close(h), KS_OK);
        }
        if (fd >= 0) close(fd);
        fd = -1;
    }
    std::vector<unsigned char> ReadAll(RixHandle *h) {
        std::vector<unsigned char> px(CommonStride(m.Attr(h, RIXATTR_WIDTH), m.Attr(h, RIXATTR_BITS_PER_PIXEL)) *
                                      m.Attr(h, RIXATTR_HEIGHT));
        EXPECT_EQ(h->procs.Read(h, px.data()), KS_OK);
        return px;
    }
    std::string Trace() {
        auto t = ReadFile(dir.file("rixjpg.trc"));
        return std::string(t.begin(), t.end());
    }

    static constexpr int kW = 37, kH = 23;
    JpgModule m;
    rixtest::TempDir dir;
    std::vector<unsigned char> src, gray;
    int fd = -1;
};

TEST_F(JpegRead, ExportsExactlyTheEntryPoints) {
    std::vector<std::string> want = {"JpgCheck", "JpgClose", "JpgOpen", "JpgQueryAttr", "JpgRead",
                                     "JpgReadImageExt", "JpgSetAttr", "JpgWrite", "RixCheck", "RixOpen",
                                     "RixOpenXio", "_RixCheck", "_RixOpen"};
    EXPECT_EQ(rixtest::ExportedSymbols("librixjpg.so"), want);
}

// Every kind of file cjpeg writes reads back exactly as djpeg -dct fast decodes it.
TEST_F(JpegRead, PixelsEqualDjpegForCjpegFiles) {
    struct Case { const char *name, *args; bool grayInput; uint32_t bpp; } cases[] = {
        {"baseline", "-quality 85", false, 24},
        {"progressive", "-progressive", false, 24},
        {"grayscale", "-grayscale", false, 8},
        {"gray_input", "", true, 8},
        {"arithmetic", "-arithmetic", false, 24},
        {"restart", "-restart 1", false, 24},
        {"optimized_444", "-optimize -sample 1x1", false, 24},
        {"prog_arith_gray", "-progressive -arithmetic", true, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string jpg = dir.file(std::string(c.name) + ".jpg");
        ASSERT_EQ(Sh(std::string("cjpeg ") + c.args + " -outfile '" + jpg + "' '" +
                      dir.file(c.grayInput ? "src.pgm" : "src.ppm") + "'"),
                  0);
        Bmp bmp;
        ASSERT_TRUE(DjpegBmp(jpg, dir.file("ref.bmp"), bmp));
        ASSERT_EQ(static_cast<uint32_t>(bmp.bpp), c.bpp);

        rixtest::StderrCapture err;
        RixHandle *h = Open(jpg);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(m.Attr(h, RIXATTR_WIDTH), uint32_t(kW));
        EXPECT_EQ(m.Attr(h, RIXATTR_HEIGHT), uint32_t(kH));
        EXPECT_EQ(m.Attr(h, RIXATTR_BITS_PER_PIXEL), c.bpp);
        EXPECT_EQ(m.Attr(h, RIXATTR_COLOR_TYPE), c.bpp == 8 ? RIXCOLOR_GRAY : RIXCOLOR_RGB);
        EXPECT_EQ(m.Attr(h, RIXATTR_COMPRESSION), RIXCOMP_JPEG);
        EXPECT_EQ(m.Attr(h, RIXATTR_PAGE_COUNT), 1u);
        EXPECT_EQ(m.Attr(h, RIXATTR_FORMAT_ID), 200u);
        EXPECT_TRUE(ReadAll(h) == bmp.pixels);
        Close(h);
        EXPECT_EQ(err.text(), "");
    }
}

// JFIF densities become pixels per metre; the pixels still match djpeg.
TEST_F(JpegRead, DensityFromImageMagickFiles) {
    if (!rixtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
    struct Case { const char *args; uint32_t x, y; } cases[] = {
        {"-units PixelsPerInch -density 300", 11811, 11811},
        {"-units PixelsPerInch -density 72x150", 2835, 5906},
        {"-units PixelsPerCentimeter -density 100", 10000, 10000},
        {"-units Undefined -density 2x1", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        std::string jpg = dir.file("im.jpg");
        ASSERT_EQ(Sh("convert '" + dir.file("src.ppm") + "' " + c.args + " -quality 80 '" + jpg + "'"), 0);
        Bmp bmp;
        ASSERT_TRUE(DjpegBmp(jpg, dir.file("ref.bmp"), bmp));
        RixHandle *h = Open(jpg);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(m.Attr(h, RIXATTR_X_RESOLUTION), c.x);
        EXPECT_EQ(m.Attr(h, RIXATTR_Y_RESOLUTION), c.y);
        EXPECT_TRUE(ReadAll(h) == bmp.pixels);
        Close(h);
    }
}

// CMYK samples become R = 255 - min(C + K, 255) and so on, from libjpeg's own CMYK output. The
// file ImageMagick writes is YCCK with an Adobe marker: its inks are stored inverted and are
// inverted back before K darkens them.
TEST_F(JpegRead, CmykFileConvertedFromLibjpegSamples) {
    if (!rixtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
    std::string jpg = dir.file("cmyk.jpg");
    ASSERT_EQ(Sh("convert '" + dir.file("src.ppm") + "' -colorspace CMYK -quality 90 '" + jpg + "'"), 0);

    // libjpeg's own CMYK (YCCK files converted by libjpeg).
    rixtest::LibjpegSamples cmyk = rixtest::LibjpegDecode(ReadFile(jpg), JCS_CMYK);
    ASSERT_EQ(cmyk.fileComponents, 4);
    ASSERT_EQ(cmyk.samples.size(), static_cast<size_t>(kW) * kH * 4);
    const uint32_t stride = CommonStride(kW, 24);
    std::vector<unsigned char> want(static_cast<size_t>(stride) * kH, 0);
    for (int y = 0; y < kH; ++y) {
        unsigned char *out = &want[static_cast<size_t>(kH - 1 - y) * stride];
        for (int x = 0; x < kW; ++x) {
            const unsigned char *s = &cmyk.samples[(static_cast<size_t>(y) * kW + x) * 4];
            for (int c = 0; c < 3; ++c)
                out[3 * x + 2 - c] = rixtest::InkTimesBlack(static_cast<unsigned char>(255 - s[c]),
                                                            static_cast<unsigned char>(255 - s[3]));
        }
    }

    RixHandle *h = Open(jpg);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(m.Attr(h, RIXATTR_BITS_PER_PIXEL), 24u);
    EXPECT_EQ(m.Attr(h, RIXATTR_COLOR_TYPE), RIXCOLOR_RGB);
    EXPECT_TRUE(ReadAll(h) == want);
    Close(h);
}

// Peak signal-to-noise ratio in dB of two 24-bit rasters in the common layout, pad bytes left out.
double Psnr(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b, int w, int h) {
    const size_t stride = CommonStride(w, 24);
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (size_t i = 0; i < static_cast<size_t>(w) * 3; ++i) {
            const double d = double(a[y * stride + i]) - double(b[y * stride + i]);
            sum += d * d;
        }
    const double mse = sum / (double(w) * h * 3);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// CMYK and YCCK files as the common tools write them (Adobe marker, inks inverted) decode close to
// ImageMagick's own RGB of the same file; the formulas differ (K here is added to each ink, there
// multiplied), so the bound is a PSNR, far above what taking the inks as stored gives (0.6 to 6 dB).
TEST_F(JpegRead, AdobeCmykAndYcckFilesLookLikeImageMagicksRgb) {
    if (!rixtest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
    struct Case {
        const char *name;
        std::string make;  // shell command writing the file, or empty: the libjpeg CMYK file below
    };
    const std::string rose = dir.file("rose.jpg"), rose22 = dir.file("rose22.jpg"), pic = dir.file("pic.jpg");
    const Case cases[] = {
        {"rose, YCCK", "convert rose: -colorspace CMYK '" + rose + "'"},
        {"rose, YCCK 2x2", "convert rose: -colorspace CMYK -sampling-factor 2x2 -quality 80 '" + rose22 + "'"},
        {"picture, YCCK", "convert '" + dir.file("src.ppm") + "' -colorspace CMYK '" + pic + "'"},
        {"rose, CMYK", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string jpg;
        if (!c.make.empty()) {
            ASSERT_EQ(Sh(c.make), 0);
            jpg = c.make.substr(c.make.rfind(' ') + 2);
            jpg.pop_back();
        } else {
            // A CMYK (not YCCK) file by Adobe's convention: libjpeg writes the marker and the inks
            // are stored inverted.
            jpg = dir.file("rose_cmyk.jpg");
            const std::string inks = dir.file("rose.cmyk");
            ASSERT_EQ(Sh("convert rose: -colorspace CMYK -depth 8 'cmyk:" + inks + "'"), 0);
            std::vector<unsigned char> stored = ReadFile(inks);
            ASSERT_EQ(stored.size(), 70u * 46u * 4u);
            for (unsigned char &v : stored) v = static_cast<unsigned char>(255 - v);
            WriteFile(jpg, rixtest::LibjpegEncode(70, 46, 4, JCS_CMYK, JCS_CMYK, stored.data()));
        }
        const std::string bmp = jpg + ".bmp";
        ASSERT_EQ(Sh("convert '" + jpg + "' -colorspace sRGB -type TrueColor 'bmp3:" + bmp + "'"), 0);
        Bmp ref;
        ASSERT_TRUE(ReadBmp(bmp, ref));
        ASSERT_EQ(ref.bpp, 24);
        RixHandle *h = Open(jpg);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(m.Attr(h, RIXATTR_WIDTH), static_cast<uint32_t>(ref.width));
        ASSERT_EQ(m.Attr(h, RIXATTR_HEIGHT), static_cast<uint32_t>(ref.height));
        const double psnr = Psnr(ReadAll(h), ref.pixels, ref.width, ref.height);
        Close(h);
        EXPECT_GE(psnr, 17.0) << psnr << " dB";  // about 19.5 to 24.5 here
    }
}

// A host image object gets size, depth, row order and resolution at once and decodes lazily;
// progressive files decode before the call returns.
TEST_F(JpegRead, ReadImageExtIntoHostObject) {
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        std::string jpg = dir.file("ext.jpg");
        ASSERT_EQ(Sh("convert '" + dir.file("src.ppm") + "' -units PixelsPerInch -density 300 " +
                      (progressive ? "-interlace JPEG " : "") + "'" + jpg + "'"),
                  0);
        Bmp bmp;
        ASSERT_TRUE(DjpegBmp(jpg, dir.file("ref.bmp"), bmp));
        RixHandle *h = Open(jpg);
        ASSERT_NE(h, nullptr);
        ImageObject *img = nullptr;
        ASSERT_EQ(ImgCreate(&img), KS_OK);
        ASSERT_EQ(h->procs.ReadImageExt(h, img), KS_OK);
        EXPECT_EQ(img->size[0], kW);
        EXPECT_EQ(img->size[1], kH);
        EXPECT_EQ(img->bitsPerPixel, 24);
        EXPECT_EQ(img->rowOrder, IMG_ROWS_TOP_DOWN);
        EXPECT_EQ(img->resolution.x, 300);
        EXPECT_EQ(img->resolution.y, 300);
        EXPECT_EQ(img->queryProc == nullptr, progressive);
        uint8_t *raster = nullptr;
        ASSERT_EQ(ImgQueryData(img, &raster), KS_OK);
        EXPECT_EQ(img->queryProc, nullptr);
        const uint32_t stride = CommonStride(kW, 24);
        for (int y = 0; y < kH; ++y)  // top-down object rows against the bottom-up BMP
            ASSERT_EQ(0, memcmp(raster + static_cast<size_t>(y) * stride,
                                &bmp.pixels[static_cast<size_t>(kH - 1 - y) * stride], stride))
                << "row " << y;
        ImgDestroy(img);
        Close(h);
    }
}

TEST_F(JpegRead, BadFilesGiveStatusAndTraceNeverStderr) {
    std::string good = dir.file("good.jpg");
    ASSERT_EQ(Sh("cjpeg -quality 90 -outfile '" + good + "' '" + dir.file("src.ppm") + "'"), 0);
    auto bytes = ReadFile(good);
    auto corrupt = bytes;
    for (size_t i = bytes.size() / 2; i < bytes.size() - 2; i += 7) corrupt[i] = 0xFF;

    constexpr KsRc kEither = 0xFFFFFFFFu;  // the open may succeed or answer RIXERR_DECODE
    struct Case { const char *name; std::vector<unsigned char> data; KsRc open; } cases[] = {
        {"empty", {}, RIXERR_DECODE},
        {"cut_header", std::vector<unsigned char>(bytes.begin(), bytes.begin() + 100), RIXERR_DECODE},
        {"not_jpeg", std::vector<unsigned char>(64, 0x42), RIXERR_DECODE},
        {"two_components", EncodeRawComponents(9, 7, 2), RIXERR_COMPONENTS_NOT_SUPPORTED},
        {"cut_scan", std::vector<unsigned char>(bytes.begin(), bytes.begin() + bytes.size() * 6 / 10), KS_OK},
        {"corrupt_scan", corrupt, kEither},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(std::string(c.name) + ".jpg");
        WriteFile(path, c.data);
        unlink(dir.file("rixjpg.trc").c_str());
        rixtest::StderrCapture err;
        RixHandle *h = nullptr;
        if (c.open == kEither) {
            fd = open(path.c_str(), O_RDONLY);
            KsRc rc = m.open(fd, &h, RIXOPEN_READ, 0);
            EXPECT_TRUE(rc == KS_OK || rc == RIXERR_DECODE) << rc;
        } else {
            h = Open(path, c.open);
        }
        if (h) {
            // Whatever the data says, the read stays inside the buffer (the sanitizer build
            // checks) and a cut scan delivers what it has.
            std::vector<unsigned char> px(CommonStride(kW, 24) * kH);
            KsRc rc = h->procs.Read(h, px.data());
            if (std::string(c.name) == "cut_scan") {
                EXPECT_EQ(rc, KS_OK);
            }
            Close(h);
        } else {
            Close(nullptr);
            EXPECT_NE(Trace().find("FATAL"), std::string::npos) << Trace();
        }
        EXPECT_EQ(err.text(), "");
    }
}

// A tiny file that declares 65500 x 21858 pixels is refused before anything of that size is
// allocated or written.
TEST_F(JpegRead, HugeDeclaredSizeRefusedCleanly) {
    std::string jpg = dir.file("small.jpg");
    ASSERT_EQ(Sh("cjpeg -outfile '" + jpg + "' '" + dir.file("src.ppm") + "'"), 0);
    auto bytes = ReadFile(jpg);
    size_t sof = 2;
    while (sof + 4 < bytes.size() && !(bytes[sof] == 0xFF && bytes[sof + 1] == 0xC0))
        sof += 2 + (bytes[sof + 2] << 8 | bytes[sof + 3]);
    ASSERT_LT(sof + 9, bytes.size());
    bytes[sof + 5] = 21858 >> 8, bytes[sof + 6] = 21858 & 0xFF;
    bytes[sof + 7] = 65500 >> 8, bytes[sof + 8] = 65500 & 0xFF;
    WriteFile(jpg, bytes);

    RixHandle *h = Open(jpg);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(m.Attr(h, RIXATTR_WIDTH), 65500u);
    EXPECT_EQ(m.Attr(h, RIXATTR_HEIGHT), 21858u);
    uint32_t bpl = 0;
    EXPECT_EQ(h->procs.QueryAttr(h, RIXATTR_BYTES_PER_LINE, 4, &bpl), KS_OK);
    EXPECT_EQ(bpl, 65500u * 3);
    std::vector<unsigned char> px(16);
    EXPECT_EQ(h->procs.Read(h, px.data()), RIXERR_ILLEGAL_VALUE);
    ImageObject *img = nullptr;
    ASSERT_EQ(ImgCreate(&img), KS_OK);
    KsRc rc = h->procs.ReadImageExt(h, img);
    if (rc == KS_OK) {
        uint8_t *raster = nullptr;
        EXPECT_NE(ImgQueryData(img, &raster), KS_OK);
    }
    ImgDestroy(img);
    Close(h);
}

// Attributes changed after the open no longer describe the file: the read is refused rather
// than writing a differently sized image into the caller's buffer.
TEST_F(JpegRead, ChangedAttributesRefuseTheRead) {
    std::string jpg = dir.file("a.jpg");
    ASSERT_EQ(Sh("cjpeg -outfile '" + jpg + "' '" + dir.file("src.ppm") + "'"), 0);
    for (uint32_t id : {RIXATTR_WIDTH, RIXATTR_HEIGHT, RIXATTR_BITS_PER_PIXEL}) {
        RixHandle *h = Open(jpg);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(m.Set(h, id, id == RIXATTR_BITS_PER_PIXEL ? 8 : 5), KS_OK);
        std::vector<unsigned char> px(CommonStride(kW, 24) * kH);
        EXPECT_EQ(h->procs.Read(h, px.data()), RIXERR_ILLEGAL_VALUE) << id;
        Close(h);
    }
}

// The open reads the header where the descriptor stands, the read takes the file from its start.
// When the two are different images the read is refused: it must not answer success with the
// caller's buffer left as it was.
TEST_F(JpegRead, ImageThatNoLongerMatchesTheHandleIsRefused) {
    std::string first = dir.file("first.jpg"), second = dir.file("second.jpg");
    ASSERT_EQ(Sh("cjpeg -outfile '" + first + "' '" + dir.file("src.pgm") + "'"), 0);
    ASSERT_EQ(Sh("cjpeg -outfile '" + second + "' '" + dir.file("src.ppm") + "'"), 0);
    struct Case { const char *name, *at0, *atPos; } cases[] = {
        {"gray_at_start", "first.jpg", "second.jpg"},  // depth differs
        {"other_size_at_start", "small.jpg", "second.jpg"},  // size differs
    };
    WritePnm(dir.file("small.ppm"), 11, 5, 3, Picture(11, 5, 3));
    ASSERT_EQ(Sh("cjpeg -outfile '" + dir.file("small.jpg") + "' '" + dir.file("small.ppm") + "'"), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto a = ReadFile(dir.file(c.at0)), b = ReadFile(dir.file(c.atPos));
        std::vector<unsigned char> both(a);
        both.insert(both.end(), b.begin(), b.end());
        std::string path = dir.file("both.jpg");
        WriteFile(path, both);
        fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, static_cast<off_t>(a.size()), SEEK_SET), static_cast<off_t>(a.size()));
        RixHandle *h = nullptr;
        ASSERT_EQ(m.open(fd, &h, RIXOPEN_READ, 0), KS_OK);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(m.Attr(h, RIXATTR_WIDTH), uint32_t(kW));
        EXPECT_EQ(m.Attr(h, RIXATTR_BITS_PER_PIXEL), 24u);
        std::vector<unsigned char> px(CommonStride(kW, 24) * kH, 0x5A);
        EXPECT_EQ(h->procs.Read(h, px.data()), RIXERR_ILLEGAL_VALUE);
        Close(h);
    }
}

TEST_F(JpegRead, ChecksModesAndHandles) {
    const unsigned char jfif[] = {0xFF, 0xD8, 0xFF, 0xE0}, bad[] = {0xFF, 0xD8, 0x00, 0x00};
    EXPECT_EQ(m.check(jfif), 1);
    EXPECT_EQ(m.check(bad), 0);
    EXPECT_EQ(m.rixCheck(jfif, 4), 1);
    EXPECT_EQ(m.rixCheck(jfif, 2), 0);  // never looks past the length given

    RixHandle *h = reinterpret_cast<RixHandle *>(1);
    EXPECT_EQ(m.open(-1, &h, 0, 0), RIXERR_ILLEGAL_MODE);
    EXPECT_EQ(m.open(-1, &h, RIXOPEN_READ, 0), RIXERR_DECODE);  // no file: empty input
    EXPECT_EQ(h, nullptr);

    // A handle of another module is refused by every entry point.
    RixHandle foreign{};
    memcpy(foreign.signature, RIXSIG_PNG, sizeof RIXSIG_PNG);
    std::vector<unsigned char> px(64);
    uint32_t v = 0;
    EXPECT_EQ(m.read(&foreign, px.data()), RIXERR_ILLEGAL_HANDLE);
    EXPECT_EQ(m.readImageExt(&foreign, nullptr), RIXERR_ILLEGAL_HANDLE);
    EXPECT_EQ(m.readImageExt(nullptr, nullptr), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(m.read(nullptr, px.data()), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(m.query(&foreign, RIXATTR_WIDTH, 4, &v), RIXERR_ILLEGAL_HANDLE);
    EXPECT_EQ(m.set(&foreign, RIXATTR_WIDTH, 4, &v), RIXERR_ILLEGAL_HANDLE);
    EXPECT_EQ(m.write(&foreign, px.data()), RIXERR_ILLEGAL_HANDLE);
    EXPECT_EQ(m.close(&foreign), RIXERR_ILLEGAL_HANDLE);
    EXPECT_EQ(m.close(nullptr), RIXERR_ILLEGAL_HANDLE);

    // Attribute handle: no file access, module attributes by their rules.
    ASSERT_EQ(m.open(-1, &h, RIXOPEN_ATTRIBUTES, 0), KS_OK);
    EXPECT_EQ(m.Set(h, RIXATTR_QUALITY, 101), RIXERR_ATTR_NOT_SUPPORTED);
    EXPECT_EQ(m.Set(h, RIXATTR_QUALITY, 0), KS_OK);
    EXPECT_EQ(m.Attr(h, RIXATTR_QUALITY), 0u);
    EXPECT_EQ(m.Set(h, RIXATTR_PAGE, 2), RIXERR_ATTR_NOT_SUPPORTED);
    EXPECT_EQ(m.Set(h, RIXATTR_PAGE, 1), KS_OK);
    EXPECT_EQ(m.Set(h, RIXATTR_SCALED_WIDTH, 1), RIXERR_ATTR_NOT_SUPPORTED);
    EXPECT_EQ(m.Set(h, RIXATTR_BITS_PER_PIXEL, 8), KS_OK);
    EXPECT_EQ(m.Set(h, RIXATTR_COLOR_TYPE, RIXCOLOR_PALETTE), KS_OK);
    EXPECT_EQ(m.Attr(h, RIXATTR_DEFAULT_COMPRESSION), 0u);
    EXPECT_EQ(m.Set(h, RIXATTR_BITS_PER_PIXEL, 24), KS_OK);
    EXPECT_EQ(m.Set(h, RIXATTR_COLOR_TYPE, RIXCOLOR_RGB), KS_OK);
    EXPECT_EQ(m.Attr(h, RIXATTR_SUPPORTED_COMPRESSIONS), RIXCOMP_JPEG);
    EXPECT_EQ(m.Attr(h, RIXATTR_FEATURES), 3u);
    EXPECT_EQ(h->procs.Read(h, px.data()), RIXERR_ILLEGAL_MODE);
    EXPECT_EQ(h->procs.Close(h), KS_OK);
}

// A value shorter than a u32 is read only as far as its length goes, whatever the id: the bytes end
// at a page without access, so a read past them faults. An id the module does not take is refused
// as such before the value is looked at.
TEST_F(JpegRead, ShortValuesAreReadOnlyWithinTheirLength) {
    RixHandle *h = nullptr;
    ASSERT_EQ(m.open(-1, &h, RIXOPEN_ATTRIBUTES, 0), KS_OK);
    const unsigned char bytes[] = {1, 0, 0};
    for (uint32_t id : rixtest::AttributeIdsToTry())
        for (uint32_t length = 0; length < 4; ++length) {
            rixtest::GuardedBytes value(bytes, length);
            m.set(h, id, length, value.get());
        }
    const unsigned char width[] = {0x34, 0x12};
    rixtest::GuardedBytes w(width, sizeof width);
    EXPECT_EQ(m.set(h, RIXATTR_WIDTH, 2, w.get()), KS_OK);
    EXPECT_EQ(m.Attr(h, RIXATTR_WIDTH), 0x1234u);
    rixtest::GuardedBytes q(bytes, 1);
    EXPECT_EQ(m.set(h, RIXATTR_QUALITY, 1, q.get()), KS_OK);
    EXPECT_EQ(m.Attr(h, RIXATTR_QUALITY), 1u);

    for (uint32_t id : {RIXATTR_COMMENT, RIXATTR_SCALED_WIDTH, RIXATTR_COMPRESSED_SIZE, 3000u, 12345u})
        EXPECT_EQ(m.set(h, id, 0, nullptr), RIXERR_ATTR_NOT_SUPPORTED) << id;
    for (uint32_t id : {RIXATTR_WIDTH, RIXATTR_QUALITY, RIXATTR_PROGRESS_PROC})
        EXPECT_EQ(m.set(h, id, 4, nullptr), RIXERR_ILLEGAL_VALUE) << id;
    EXPECT_EQ(h->procs.Close(h), KS_OK);
}

}  // namespace
