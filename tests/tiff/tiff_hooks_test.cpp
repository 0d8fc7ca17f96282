// The image-object slots of a TIFF handle: a JPEG file read by the JPEG module into a host's
// image object passes into a TIFF page byte for byte, and libtiff reads that page; what the
// slots refuse.
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include "img.h"
#include "imgjpeg.h"
#include "tiff_write_util.hpp"
#include "tifftest.hpp"

using namespace tifftest;
using rixtest::TempDir;

namespace {

using JpgOpenFn = KsRc (*)(int32_t, RixHandle **, uint32_t, uint32_t);
using ImageExtFn = KsRc (*)(RixHandle *, ImageObject *);

struct Jpg {
    rixtest::Module module{"librixjpg.so"};
    JpgOpenFn open = module.get<JpgOpenFn>("JpgOpen");
    ImageExtFn readImageExt = module.get<ImageExtFn>("JpgReadImageExt");
};

Jpg &JpgModule() {
    static Jpg *jpg = new Jpg;
    return *jpg;
}

void WritePnm(const std::string &path, int w, int hgt, int channels) {
    std::string head = (channels == 3 ? "P6\n" : "P5\n") + std::to_string(w) + " " + std::to_string(hgt) + "\n255\n";
    std::vector<unsigned char> data(head.begin(), head.end());
    for (int y = 0; y < hgt; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                data.push_back(static_cast<unsigned char>(20 + (x * 150 / w + y * 60 / hgt + c * 20)));
    rixtest::WriteFile(path, data);
}

// An image object holding a JPEG file's coded data, as the JPEG module's ReadImageExt slot
// leaves it (nothing decoded yet for a baseline file).
struct JpegImage {
    rixtest::Fd fd;
    RixHandle *jpg = nullptr;
    ImageObject *img = nullptr;
    KsRc rc = 0;
    explicit JpegImage(const std::string &path) : fd(path) {
        EXPECT_EQ(ImgCreate(&img), KS_OK);
        rc = JpgModule().open(fd.get(), &jpg, RIXOPEN_READ, 0);
        if (rc == KS_OK) rc = JpgModule().readImageExt(jpg, img);
    }
    ~JpegImage() {
        if (img) ImgDestroy(img);
        if (jpg) jpg->procs.Close(jpg);
    }
};

// The bytes of a file between offset and offset + length.
std::vector<unsigned char> Slice(const std::vector<unsigned char> &file, uint64_t offset, uint64_t length) {
    if (offset > file.size() || length > file.size() - offset) return {};
    return std::vector<unsigned char>(file.begin() + static_cast<long>(offset),
                                      file.begin() + static_cast<long>(offset + length));
}

bool IsSubsamplingNote(const std::string &m) {
    return m.find("Subsampling tag is not set, yet subsampling inside JPEG data [1,1]") != std::string::npos;
}

class TiffHooks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(JpgModule().module.ok()) << JpgModule().module.error();
        if (!rixtest::HaveTool("cjpeg")) GTEST_SKIP() << "cjpeg missing";
        WritePnm(dir.file("rgb.ppm"), kW, kH, 3);
        WritePnm(dir.file("gray.pgm"), kW, kH, 1);
    }
    std::string Cjpeg(const std::string &name, const std::string &options, const std::string &src) {
        const std::string out = dir.file(name);
        EXPECT_EQ(rixtest::Run("cjpeg " + options + " -outfile '" + out + "' '" + dir.file(src) + "'"), 0);
        return out;
    }
    static constexpr int kW = 45, kH = 31;
    TempDir dir;
};

}  // namespace

// Colour and gray JPEG files, with and without a restart interval or a JFIF density, pass into
// pages whose single strip is the file byte for byte; libtiff finds the stream at
// JPEGInterchangeFormat and decodes it as djpeg does.
TEST_F(TiffHooks, JpegFilesPassIntoPagesByteForByte) {
    struct Case {
        const char *name, *options, *source;
        uint16_t spp, photometric;
    };
    const Case cases[] = {
        {"q75.jpg", "-quality 75", "rgb.ppm", 3, PHOTOMETRIC_YCBCR},
        {"444.jpg", "-quality 90 -sample 1x1 -restart 2", "rgb.ppm", 3, PHOTOMETRIC_YCBCR},
        {"gray.jpg", "-quality 80 -grayscale", "gray.pgm", 1, PHOTOMETRIC_MINISBLACK},
        {"opt.jpg", "-optimize -quality 50", "rgb.ppm", 3, PHOTOMETRIC_YCBCR},
    };
    const std::string tif = dir.file("out.tif");
    std::vector<std::vector<unsigned char>> streams;
    {
        tiffwrite::Writer w(tif);
        ASSERT_EQ(w.rc, KS_OK);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string jpg = Cjpeg(c.name, c.options, c.source);
            streams.push_back(rixtest::ReadFile(jpg));
            JpegImage ji(jpg);
            ASSERT_EQ(ji.rc, KS_OK);
            ASSERT_NE(ji.img->queryProc, nullptr);  // nothing decoded
            ASSERT_EQ(w.h->procs.WriteImageExt(w.h, ji.img), KS_OK);
            // The object is left as it was: still pending, still the JPEG module's data.
            EXPECT_NE(ji.img->queryProc, nullptr);
            EXPECT_EQ(ji.img->queryKind, IMG_CODEC_JPEG);
        }
        ASSERT_EQ(w.close(), KS_OK);
    }
    const std::vector<unsigned char> file = rixtest::ReadFile(tif);
    tiffwrite::PeerMessageCatcher catcher;
    TIFF *t = TIFFOpen(tif.c_str(), "r");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(TIFFNumberOfDirectories(t), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(TIFFSetDirectory(t, static_cast<tdir_t>(i)), 1);
        uint32_t w = 0, hgt = 0, rps = 0;
        uint16_t comp = 0, spp = 0, photo = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &hgt);
        TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
        TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo);
        TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rps);
        EXPECT_EQ(w, static_cast<uint32_t>(kW));
        EXPECT_EQ(hgt, static_cast<uint32_t>(kH));
        EXPECT_EQ(rps, static_cast<uint32_t>(kH));
        EXPECT_EQ(comp, COMPRESSION_OJPEG);
        EXPECT_EQ(spp, cases[i].spp);
        EXPECT_EQ(photo, cases[i].photometric);
        ASSERT_EQ(TIFFNumberOfStrips(t), 1u);
        const std::vector<unsigned char> &want = streams[i];
        // The strip is the file (libtiff gives no raw access to old-style JPEG strips, so the
        // bytes are taken from where it says the strip lies).
        EXPECT_EQ(TIFFGetStrileByteCount(t, 0), want.size());
        EXPECT_TRUE(Slice(file, TIFFGetStrileOffset(t, 0), TIFFGetStrileByteCount(t, 0)) == want);
        // So are the bytes JPEGInterchangeFormat and its length name.
        uint64_t jif = 0, jifLength = 0;
        ASSERT_EQ(TIFFGetField(t, TIFFTAG_JPEGIFOFFSET, &jif), 1);
        ASSERT_EQ(TIFFGetField(t, TIFFTAG_JPEGIFBYTECOUNT, &jifLength), 1);
        EXPECT_EQ(jif, TIFFGetStrileOffset(t, 0));
        EXPECT_EQ(jifLength, want.size());
        EXPECT_TRUE(Slice(file, jif, jifLength) == want);
        // libtiff decodes the page as djpeg decodes the file (both upsampling the chroma by
        // replication; libtiff converts YCbCr itself, so within a small rounding).
        std::vector<uint32_t> rgba(static_cast<size_t>(kW) * kH);
        ASSERT_EQ(TIFFReadRGBAImageOriented(t, kW, kH, rgba.data(), ORIENTATION_TOPLEFT, 0), 1);
        const std::string ppm = dir.file("ref.pnm");
        ASSERT_EQ(rixtest::Run("djpeg -nosmooth -pnm -outfile '" + ppm + "' '" + dir.file(cases[i].name) + "'"), 0);
        const std::vector<unsigned char> ref = rixtest::ReadFile(ppm);
        const size_t px = static_cast<size_t>(kW) * kH * cases[i].spp;
        ASSERT_GE(ref.size(), px);
        const unsigned char *samples = ref.data() + ref.size() - px;
        int worst = 0;
        for (size_t p = 0; p < static_cast<size_t>(kW) * kH; ++p) {
            for (int c = 0; c < 3; ++c) {
                const int got = static_cast<int>((rgba[p] >> (8 * c)) & 0xFF);
                const int exp = samples[p * cases[i].spp + (cases[i].spp == 3 ? c : 0)];
                worst = std::max(worst, std::abs(got - exp));
            }
        }
        EXPECT_LE(worst, 4);
    }
    TIFFClose(t);
    // The page carries no YCbCrSubsampling, so libtiff notes once that a stream not sampled
    // 2x2 (here the 4:4:4 one) is taken at its own sampling; nothing else.
    for (const std::string &m : tiffwrite::PeerMessages())
        EXPECT_TRUE(tiffwrite::IsOldJpegNotice(m) || IsSubsamplingNote(m)) << m;
    std::string out;
    if (rixtest::HaveTool("tiffinfo")) {
        EXPECT_EQ(tiffwrite::Tool("tiffinfo", tif, out), 0) << out;
        std::string others;
        for (size_t pos = 0, nl; pos < out.size(); pos = nl + 1) {
            nl = out.find('\n', pos);
            if (nl == std::string::npos) nl = out.size();
            const std::string line = out.substr(pos, nl - pos);
            if (!IsSubsamplingNote(line)) others += line + "\n";
        }
        EXPECT_FALSE(tiffwrite::Complains(others)) << out;
    }
}

// Pages through the slot and pages through TifWrite share one chain; the stream's own size is
// written even when the image object was asked for another, and its resolution goes along.
TEST_F(TiffHooks, SlotPagesAndWrittenPagesShareTheChain) {
    const std::string jpg = dir.file("d.jpg");
    ASSERT_EQ(rixtest::Run("convert '" + dir.file("rgb.ppm") + "' -units PixelsPerInch -density 150x300 -quality 85 '" +
                           jpg + "'"),
              0);
    const std::string tif = dir.file("mixed.tif");
    {
        tiffwrite::Writer w(tif);
        ASSERT_EQ(w.rc, KS_OK);
        JpegImage a(jpg);
        ASSERT_EQ(a.rc, KS_OK);
        const int32_t half[2] = {kW / 2, kH / 2};
        ASSERT_EQ(ImgSetSize(a.img, half), KS_OK);
        ASSERT_EQ(w.h->procs.WriteImageExt(w.h, a.img), KS_OK);
        tiffwrite::PageDesc d;
        const std::vector<uint8_t> px = tiffwrite::MakePixels(d);
        ASSERT_EQ(w.page(d, px), KS_OK);
        JpegImage b(jpg);
        ASSERT_EQ(b.rc, KS_OK);
        ASSERT_EQ(w.h->procs.WriteImageExt(w.h, b.img), KS_OK);
        ASSERT_EQ(w.close(), KS_OK);
    }
    TIFF *t = TIFFOpen(tif.c_str(), "r");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(TIFFNumberOfDirectories(t), 3);
    for (tdir_t page : {0, 2}) {
        ASSERT_EQ(TIFFSetDirectory(t, page), 1);
        uint32_t w = 0, hgt = 0;
        float xr = 0, yr = 0;
        uint16_t unit = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &hgt);
        EXPECT_EQ(w, static_cast<uint32_t>(kW));
        EXPECT_EQ(hgt, static_cast<uint32_t>(kH));
        ASSERT_EQ(TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr), 1);
        ASSERT_EQ(TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr), 1);
        TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
        EXPECT_EQ(unit, RESUNIT_INCH);
        EXPECT_NEAR(xr, 150.0, 1.0);
        EXPECT_NEAR(yr, 300.0, 1.0);
    }
    ASSERT_EQ(TIFFSetDirectory(t, 1), 1);
    uint16_t comp = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
    EXPECT_EQ(comp, COMPRESSION_CCITTFAX4);
    TIFFClose(t);
}

// What the write slot refuses, each time before anything is written.
TEST_F(TiffHooks, WriteSlotRefusals) {
    const std::string baseline = Cjpeg("b.jpg", "-quality 75", "rgb.ppm");
    const std::string progressive = Cjpeg("p.jpg", "-quality 75 -progressive", "rgb.ppm");
    const std::string tif = dir.file("r.tif");
    tiffwrite::Writer w(tif);
    ASSERT_EQ(w.rc, KS_OK);
    ImageExtFn slot = w.h->procs.WriteImageExt;
    ASSERT_NE(slot, nullptr);

    JpegImage good(baseline);
    ASSERT_EQ(good.rc, KS_OK);
    // NULL arguments; a handle that is not a TIFF handle.
    EXPECT_EQ(slot(nullptr, good.img), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(slot(w.h, nullptr), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(slot(good.jpg, good.img), RIXERR_ILLEGAL_HANDLE);
    RixHandle fake{};
    EXPECT_EQ(slot(&fake, good.img), RIXERR_ILLEGAL_HANDLE);
    // Something that is not an image object.
    ImageObject notImage{};
    EXPECT_EQ(slot(w.h, &notImage), KSERR_ILLEGAL_HANDLE);

    // Nothing pending, pending data of another kind, a progressive file (decoded at once by the
    // JPEG module): not handled, the caller writes pixels instead.
    ImageObject *plain = nullptr;
    ASSERT_EQ(ImgCreate(&plain), KS_OK);
    EXPECT_EQ(slot(w.h, plain), 1);
    RixCodecData *lzw = nullptr;
    ASSERT_EQ(RixCodecDataCreate(&lzw, 0, 0), KS_OK);
    ASSERT_EQ(ImgSetQueryCallback(plain, IMG_CODEC_LZW, ImgJpegQuery, nullptr, lzw, RixCodecDataRelease,
                                  RixCodecDataAddRef),
              KS_OK);
    EXPECT_EQ(slot(w.h, plain), 1);
    ImgDestroy(plain);
    JpegImage prog(progressive);
    ASSERT_EQ(prog.rc, KS_OK);
    EXPECT_EQ(slot(w.h, prog.img), 1);

    // JPEG data that is no baseline stream: progressive, arithmetic, 12-bit, CMYK, cut short,
    // no JPEG at all.
    const std::vector<unsigned char> base = rixtest::ReadFile(baseline);
    auto withFrame = [&](uint8_t code, uint8_t precision, uint8_t components) {
        std::vector<unsigned char> s = base;
        for (size_t i = 2; i + 10 < s.size(); ++i)
            if (s[i] == 0xFF && s[i + 1] == 0xC0) {
                s[i + 1] = code;
                s[i + 4] = precision;
                s[i + 9] = components;
                break;
            }
        return s;
    };
    const std::vector<std::vector<unsigned char>> bad = {
        withFrame(0xC2, 8, 3), withFrame(0xC9, 8, 3), withFrame(0xC3, 8, 3), withFrame(0xC1, 12, 3),
        withFrame(0xC0, 8, 4), std::vector<unsigned char>(base.begin(), base.begin() + 40),
        std::vector<unsigned char>(100, 0x55),
        {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02},  // a scan before any frame
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        ImageObject *img = nullptr;
        ASSERT_EQ(ImgCreate(&img), KS_OK);
        RixCodecData *c = nullptr;
        ASSERT_EQ(RixCodecDataCreate(&c, 0, 0), KS_OK);
        ASSERT_EQ(RixCodecDataSetBuffer(c, const_cast<unsigned char *>(bad[i].data()),
                                        static_cast<uint32_t>(bad[i].size()), nullptr),
                  KS_OK);
        ASSERT_EQ(ImgSetQueryCallback(img, IMG_CODEC_JPEG, ImgJpegQuery, nullptr, c, RixCodecDataRelease,
                                      RixCodecDataAddRef),
                  KS_OK);
        EXPECT_EQ(slot(w.h, img), 1) << "stream " << i;
        ImgDestroy(img);
    }

    // Read and attribute handles: no writing at all, and the read page keeps its description.
    const std::string page = dir.file("page.tif");
    {
        tiffwrite::Writer pw(page);
        tiffwrite::PageDesc d;
        ASSERT_EQ(pw.page(d, tiffwrite::MakePixels(d)), KS_OK);
    }
    {
        Opened r(page, RIXOPEN_READ);
        ASSERT_EQ(r.rc, KS_OK);
        EXPECT_EQ(r.handle->procs.WriteImageExt(r.handle, good.img), RIXERR_ILLEGAL_MODE);
        EXPECT_EQ(Query(r.handle, RIXATTR_WIDTH), 16u);
        EXPECT_EQ(Query(r.handle, RIXATTR_COMPRESSED_SIZE) > 0, true);
        RixHandle *a = nullptr;
        ASSERT_EQ(Module().open(-1, &a, RIXOPEN_ATTRIBUTES, 0), KS_OK);
        EXPECT_EQ(a->procs.WriteImageExt(a, good.img), RIXERR_ILLEGAL_MODE);
        a->procs.Close(a);
    }
    // After all that, the baseline file still passes, and it is the file's only page.
    EXPECT_EQ(slot(w.h, good.img), KS_OK);
    ASSERT_EQ(w.close(), KS_OK);
    const std::vector<unsigned char> file = rixtest::ReadFile(tif);
    EXPECT_TRUE(Slice(file, 8, base.size()) == base);
    TIFF *t = TIFFOpen(tif.c_str(), "r");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(t), 1);
    EXPECT_EQ(TIFFGetStrileByteCount(t, 0), base.size());
    TIFFClose(t);
}

// The read slot serves only old-style JPEG pages: any other page answers 1 and leaves the
// object untouched.
TEST_F(TiffHooks, ReadSlotLeavesOtherPagesAlone) {
    const std::string page = dir.file("lzw.tif");
    {
        tiffwrite::Writer pw(page);
        tiffwrite::PageDesc d;
        d.bpp = 8;
        d.color = RIXCOLOR_GRAY;
        d.compression = RIXCOMP_LZW;
        ASSERT_EQ(pw.page(d, tiffwrite::MakePixels(d)), KS_OK);
    }
    Opened r(page, RIXOPEN_READ);
    ASSERT_EQ(r.rc, KS_OK);
    ImageObject *img = nullptr;
    ASSERT_EQ(ImgCreate(&img), KS_OK);
    ImageExtFn slot = r.handle->procs.ReadImageExt;
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot(r.handle, img), 1);
    EXPECT_EQ(img->queryProc, nullptr);
    EXPECT_EQ(img->size[0], 0);
    EXPECT_EQ(img->bitsPerPixel, 0);
    EXPECT_EQ(slot(nullptr, img), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(slot(r.handle, nullptr), KSERR_ILLEGAL_HANDLE);
    RixHandle fake{};
    EXPECT_EQ(slot(&fake, img), RIXERR_ILLEGAL_HANDLE);
    ImgDestroy(img);
}
