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
    // Level 0 would write a directory without entries.
    ASSERT_EQ(w.set(RIXATTR_TIFF_LEVEL, 0), KS_OK);
    EXPECT_EQ(slot(w.h, good.img), RIXERR_ILLEGAL_VALUE);
    ASSERT_EQ(w.set(RIXATTR_TIFF_LEVEL, 6), KS_OK);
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

namespace {

// Writes JPEG files through the write slot into one TIFF file, one page each.
void PagesFromJpegs(const std::vector<std::string> &jpegs, const std::string &tif) {
    tiffwrite::Writer w(tif);
    ASSERT_EQ(w.rc, KS_OK);
    for (const std::string &jpg : jpegs) {
        JpegImage ji(jpg);
        ASSERT_EQ(ji.rc, KS_OK);
        ASSERT_EQ(w.h->procs.WriteImageExt(w.h, ji.img), KS_OK);
    }
    ASSERT_EQ(w.close(), KS_OK);
}

}  // namespace

// An old-style JPEG page attached to an image object decodes, when its pixels are asked for, to
// what TifRead delivers; attached and written through the write slot, it is again the file that
// went in, byte for byte.
TEST_F(TiffHooks, ReadSlotAttachesOldJpegPagesForLazyDecoding) {
    const std::vector<std::string> jpegs = {Cjpeg("c.jpg", "-quality 80", "rgb.ppm"),
                                            Cjpeg("g.jpg", "-quality 60 -grayscale", "gray.pgm"),
                                            Cjpeg("s.jpg", "-sample 1x1 -restart 1", "rgb.ppm")};
    const std::string tif = dir.file("in.tif"), copy = dir.file("copy.tif");
    PagesFromJpegs(jpegs, tif);
    Opened r(tif, RIXOPEN_READ | RIXOPEN_COUNT_PAGES);
    ASSERT_EQ(r.rc, KS_OK);
    RixHandle *h = r.handle;
    ASSERT_EQ(Query(h, RIXATTR_PAGE_COUNT), jpegs.size());
    tiffwrite::Writer w(copy);
    ASSERT_EQ(w.rc, KS_OK);
    for (uint32_t page = 1; page <= jpegs.size(); ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        ASSERT_EQ(SetPage(h, page), KS_OK);
        const uint32_t bpp = Query(h, RIXATTR_BITS_PER_PIXEL);
        ASSERT_EQ(bpp, page == 2 ? 8u : 24u);
        const size_t stride = rixtest::CommonStride(kW, bpp);
        std::vector<uint8_t> read(stride * kH);
        ASSERT_EQ(h->procs.Read(h, read.data()), KS_OK);

        ImageObject *img = nullptr;
        ASSERT_EQ(ImgCreate(&img), KS_OK);
        ASSERT_EQ(h->procs.ReadImageExt(h, img), KS_OK);
        EXPECT_NE(img->queryProc, nullptr);  // nothing decoded yet
        EXPECT_EQ(img->queryKind, IMG_CODEC_JPEG);
        EXPECT_EQ(img->size[0], kW);
        EXPECT_EQ(img->size[1], kH);
        EXPECT_EQ(img->nativeSize[0], kW);
        EXPECT_EQ(img->bitsPerPixel, static_cast<int32_t>(bpp));
        EXPECT_EQ(img->rowOrder, IMG_ROWS_BOTTOM_UP);
        // The object's data passes on as it is.
        ASSERT_EQ(w.h->procs.WriteImageExt(w.h, img), KS_OK);
        uint8_t *raster = nullptr;
        ASSERT_EQ(ImgQueryData(img, &raster), KS_OK);
        ASSERT_EQ(img->rasterSize, read.size());
        EXPECT_EQ(0, memcmp(raster, read.data(), read.size()));
        ImgDestroy(img);
    }
    ASSERT_EQ(w.close(), KS_OK);
    const std::vector<unsigned char> file = rixtest::ReadFile(copy);
    tiffwrite::PeerMessageCatcher catcher;
    TIFF *t = TIFFOpen(copy.c_str(), "r");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(TIFFNumberOfDirectories(t), jpegs.size());
    for (size_t i = 0; i < jpegs.size(); ++i) {
        ASSERT_EQ(TIFFSetDirectory(t, static_cast<tdir_t>(i)), 1);
        EXPECT_TRUE(Slice(file, TIFFGetStrileOffset(t, 0), TIFFGetStrileByteCount(t, 0)) == rixtest::ReadFile(jpegs[i]))
            << jpegs[i];
    }
    TIFFClose(t);
}

// What the read slot refuses: handles that do not read, pages whose JPEG data does not fit
// them, things that are no image objects. A refused object stays as it was.
TEST_F(TiffHooks, ReadSlotRefusals) {
    const std::string jpg = Cjpeg("c.jpg", "-quality 80", "rgb.ppm");
    const std::string tif = dir.file("in.tif");
    PagesFromJpegs({jpg}, tif);
    ImageObject *img = nullptr;
    ASSERT_EQ(ImgCreate(&img), KS_OK);
    {
        tiffwrite::Writer w(dir.file("w.tif"));
        EXPECT_EQ(w.h->procs.ReadImageExt(w.h, img), RIXERR_ILLEGAL_MODE);
        RixHandle *a = nullptr;
        ASSERT_EQ(Module().open(-1, &a, RIXOPEN_ATTRIBUTES, 0), KS_OK);
        EXPECT_EQ(a->procs.ReadImageExt(a, img), RIXERR_ILLEGAL_MODE);
        a->procs.Close(a);
    }
    {
        Opened r(tif, RIXOPEN_READ);
        ASSERT_EQ(r.rc, KS_OK);
        ImageObject notImage{};
        EXPECT_EQ(r.handle->procs.ReadImageExt(r.handle, &notImage), KSERR_ILLEGAL_HANDLE);
    }
    // The page says a width other than the JPEG frame's.
    std::vector<unsigned char> file = rixtest::ReadFile(tif);
    tiffwrite::PeerMessageCatcher catcher;
    TIFF *t = TIFFOpen(tif.c_str(), "r");
    ASSERT_NE(t, nullptr);
    const uint64_t ifd = TIFFCurrentDirOffset(t);
    TIFFClose(t);
    const uint32_t entries = file[ifd] | file[ifd + 1] << 8;
    bool patched = false;
    for (uint32_t i = 0; i < entries; ++i) {
        unsigned char *e = &file[ifd + 2 + 12 * i];
        if ((e[0] | e[1] << 8) == 256) {
            e[8] = static_cast<unsigned char>(kW + 5);
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    const std::string wide = dir.file("wide.tif");
    rixtest::WriteFile(wide, file);
    {
        Opened r(wide, RIXOPEN_READ);
        ASSERT_EQ(r.rc, KS_OK);
        EXPECT_EQ(r.handle->procs.ReadImageExt(r.handle, img), RIXERR_DATA_CORRUPT);
    }
    EXPECT_EQ(img->queryProc, nullptr);
    EXPECT_EQ(img->size[0], 0);
    ImgDestroy(img);
}

namespace {

// A gray old-style JPEG page in the layout of early writers: the stream's header (up to its
// scan) at JPEGInterchangeFormat, apart from the strips, one strip per restart interval with the
// restart markers left out; JPEGRestartInterval given or left to be computed.
std::vector<unsigned char> SeparateHeaderPage(const std::vector<unsigned char> &jpeg, uint32_t w, uint32_t h,
                                              uint32_t rowsPerStrip, uint32_t interval) {
    size_t sos = 0;
    for (size_t i = 2; i + 3 < jpeg.size();) {
        if (jpeg[i + 1] == 0xDA) {
            sos = i;
            break;
        }
        i += 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
    }
    std::vector<std::vector<unsigned char>> strips;
    size_t start = sos;
    for (size_t i = sos + 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) {
            strips.emplace_back(jpeg.begin() + static_cast<long>(start), jpeg.begin() + static_cast<long>(i));
            start = i + 2;
        }
    strips.emplace_back(jpeg.begin() + static_cast<long>(start), jpeg.end());
    tifftest::Bytes b(false);
    b.header(8);
    const uint32_t entries = interval ? 13 : 12;
    const uint32_t headerAt = 8 + 2 + 12 * entries + 4;
    uint32_t at = headerAt + static_cast<uint32_t>(sos);
    std::vector<uint32_t> offsets, counts;
    for (const auto &st : strips) {
        offsets.push_back(at);
        counts.push_back(static_cast<uint32_t>(st.size()));
        at += static_cast<uint32_t>(st.size());
    }
    const uint32_t n = static_cast<uint32_t>(strips.size());
    std::vector<tifftest::Bytes::Entry> e = {
        b.shortEntry(256, w),           b.shortEntry(257, h),
        b.shortEntry(258, 8),           b.shortEntry(259, 6),
        b.shortEntry(262, 1),           b.longEntry(273, at, 4, n),
        b.shortEntry(277, 1),           b.longEntry(278, rowsPerStrip),
        b.longEntry(279, at + 4 * n, 4, n), b.shortEntry(512, 1),
        b.longEntry(513, headerAt),     b.longEntry(514, static_cast<uint32_t>(sos)),
    };
    if (interval) e.push_back(b.shortEntry(515, interval));
    b.ifd(e);
    b.raw(jpeg.data(), sos);
    for (const auto &st : strips) b.raw(st.data(), st.size());
    for (uint32_t o : offsets) b.u32(o);
    for (uint32_t c : counts) b.u32(c);
    return b.data();
}

}  // namespace

// The container of a page assembled from a separate header and restart intervals (header, DRI,
// strips with restart markers between them) decodes through the image object as TifRead reads
// the page, and as djpeg (with the fast integer transform the modules use) decodes the stream
// the page was cut from.
TEST_F(TiffHooks, ReadSlotServesPagesWithASeparateHeader) {
    const uint32_t w = 45, h = 32;
    WritePnm(dir.file("g32.pgm"), w, h, 1);
    const std::string jpg = Cjpeg("r.jpg", "-grayscale -restart 1", "g32.pgm");  // one MCU row each
    const std::vector<unsigned char> jpeg = rixtest::ReadFile(jpg);
    const std::string ref = dir.file("ref.pgm");
    ASSERT_EQ(rixtest::Run("djpeg -dct fast -pnm -outfile '" + ref + "' '" + jpg + "'"), 0);
    const std::vector<unsigned char> pgm = rixtest::ReadFile(ref);
    ASSERT_GE(pgm.size(), static_cast<size_t>(w) * h);
    const unsigned char *samples = pgm.data() + pgm.size() - static_cast<size_t>(w) * h;
    for (uint32_t interval : {0u, 6u}) {
        SCOPED_TRACE("JPEGRestartInterval " + std::to_string(interval));
        const std::string tif = dir.file("sep.tif");
        rixtest::WriteFile(tif, SeparateHeaderPage(jpeg, w, h, 8, interval));
        Opened r(tif, RIXOPEN_READ);
        ASSERT_EQ(r.rc, KS_OK);
        const size_t stride = rixtest::CommonStride(w, 8);
        std::vector<uint8_t> read(stride * h);
        ASSERT_EQ(r.handle->procs.Read(r.handle, read.data()), KS_OK);
        ImageObject *img = nullptr;
        ASSERT_EQ(ImgCreate(&img), KS_OK);
        ASSERT_EQ(r.handle->procs.ReadImageExt(r.handle, img), KS_OK);
        uint8_t *raster = nullptr;
        ASSERT_EQ(ImgQueryData(img, &raster), KS_OK);
        ASSERT_EQ(img->rasterSize, read.size());
        EXPECT_EQ(0, memcmp(raster, read.data(), read.size()));
        for (uint32_t y = 0; y < h; ++y)  // bottom-up rows against the top-down PGM
            ASSERT_EQ(0, memcmp(raster + (h - 1 - y) * stride, samples + static_cast<size_t>(y) * w, w)) << "row " << y;
        ImgDestroy(img);
    }
}
