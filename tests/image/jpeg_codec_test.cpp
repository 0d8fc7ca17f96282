// The JPEG codec against libjpeg-turbo's cjpeg and djpeg: fixtures are made by cjpeg at test
// time, decoded images are compared with `djpeg -dct fast` byte for byte, and encoded streams
// are decoded by djpeg and compared with cjpeg's stream of the same pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "img.h"
#include "imgflip.h"
#include "imgjpeg.h"
#include "ksmem.h"
#include "libjpeg_peer.hpp"
#include "rixtest.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Parsed files give 1 or 3 channels. The CMYK test also uses the type as a plain holder with 4,
// which is never written to a file.
struct Pnm {
    int width = 0, height = 0, channels = 0;  // 1 gray, 3 RGB
    Bytes pixels;                              // top row first, packed
};

// Accepts the binary forms P5 and P6 with a maximum value of 255. On failure the result is false,
// but fields of out may already be set, so they count only after true.
bool ParsePnm(const Bytes &f, Pnm &out) {
    if (f.size() < 2 || f[0] != 'P' || (f[1] != '5' && f[1] != '6')) return false;
    out.channels = f[1] == '5' ? 1 : 3;
    size_t pos = 2;
    int values[3];
    for (int &v : values) {
        // White space and comments running to the end of their line may stand before each of the
        // three numbers: width, height and maximum.
        while (pos < f.size() && (isspace(f[pos]) || f[pos] == '#')) {
            if (f[pos] == '#')
                while (pos < f.size() && f[pos] != '\n') ++pos;
            else
                ++pos;
        }
        // When no digit follows, the value stays 0; a missing maximum is thus caught by the test
        // for 255 below.
        v = 0;
        while (pos < f.size() && isdigit(f[pos])) v = v * 10 + (f[pos++] - '0');
    }
    // Exactly one byte separates the maximum from the pixels. Skipping more white space here would
    // eat pixels whose value happens to be 10 or 32.
    ++pos;
    out.width = values[0];
    out.height = values[1];
    size_t n = static_cast<size_t>(out.width) * out.height * out.channels;
    // Bytes behind the last pixel are tolerated, too few are not.
    if (values[2] != 255 || f.size() < pos + n) return false;
    out.pixels.assign(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos + n));
    return true;
}

void WritePnm(const std::string &path, const Pnm &p) {
    std::string head = std::string(p.channels == 1 ? "P5" : "P6") + "\n" + std::to_string(p.width) + " " +
                       std::to_string(p.height) + "\n255\n";
    Bytes all(head.begin(), head.end());
    all.insert(all.end(), p.pixels.begin(), p.pixels.end());
    rixtest::WriteFile(path, all);
}

// A smooth picture with some detail, odd-sized so that padding and partial MCUs matter.
Pnm TestPicture(int w, int h, int channels) {
    // The values depend on the arguments alone, so a test can build the picture again and get the
    // pixels of the fixture file. For x = 1, y = 1 channel 0 is 3 + 5 + 9 = 17 and channel 2 is 5
    // + 3 + 9 + 120 = 137; larger sums wrap at 256.
    Pnm p{w, h, channels, Bytes(static_cast<size_t>(w) * h * channels)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                p.pixels[(static_cast<size_t>(y) * w + x) * channels + c] =
                    static_cast<unsigned char>((x * (3 + c) + y * (5 - c) + ((x * y) % 7) * 9 + c * 60) & 0xFF);
    return p;
}

struct ObjectDeleter {
    void operator()(ImageObject *img) const { ImgDestroyIfAny(img); }
};
using Object = std::unique_ptr<ImageObject, ObjectDeleter>;

// EXPECT is used because the fatal ASSERT macros need a function that returns void.
Object NewObject() {
    ImageObject *img = nullptr;
    EXPECT_EQ(ImgCreate(&img), KS_OK);
    return Object(img);
}

// Compares a decoded raster (rows in the given order, 24 bpp B, G, R or 8 bpp) with a PNM.
void ExpectRasterEquals(ImageObject *img, const Pnm &ref, bool bottomUp) {
    // The size, depth and raster length are checked first, since the loops below index the raster
    // by the reference's dimensions. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    ASSERT_EQ(img->size[0], ref.width);
    ASSERT_EQ(img->size[1], ref.height);
    ASSERT_EQ(img->bitsPerPixel, ref.channels * 8);
    const size_t stride = rixtest::CommonStride(ref.width, ref.channels * 8);
    ASSERT_GE(img->rasterSize, stride * ref.height);
    int mismatches = 0;
    for (int y = 0; y < ref.height; ++y) {
        // The reference starts with the top row. In a bottom-up raster of 23 rows, picture row 0
        // is therefore raster row 22.
        const uint8_t *row = img->raster + (bottomUp ? ref.height - 1 - y : y) * stride;
        const uint8_t *want = ref.pixels.data() + static_cast<size_t>(y) * ref.width * ref.channels;
        for (int x = 0; x < ref.width; ++x) {
            for (int c = 0; c < ref.channels; ++c) {
                // Colour is stored B, G, R, so reference channel 0 (red) is found at offset 2 and
                // channel 2 (blue) at offset 0. Gray has the single offset 0.
                const int ours = row[x * ref.channels + (ref.channels == 3 ? 2 - c : 0)];
                // The count goes up only on a difference, and the first five are reported with
                // their place; the total is still tested at the end.
                if (ours != want[x * ref.channels + c] && ++mismatches <= 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << ours << " vs "
                                  << int(want[x * ref.channels + c]);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Holds the two source pictures in a temporary directory and turns them into streams and reference
// images with the command-line tools. Tests that need no tools use plain TEST, so they also run
// where cjpeg and djpeg are missing.
class JpegCodec : public ::testing::Test {
protected:
    void SetUp() override {
        if (!rixtest::HaveTool("cjpeg") || !rixtest::HaveTool("djpeg")) GTEST_SKIP() << "cjpeg/djpeg missing";
        // Neither 37 x 23 nor 29 x 17 is a multiple of 8, so the last blocks are only partly
        // covered by the picture.
        WritePnm(dir.file("rgb.ppm"), TestPicture(37, 23, 3));
        WritePnm(dir.file("gray.pgm"), TestPicture(29, 17, 1));
    }
    // cjpeg with options on a fixture; the stream.
    Bytes Compress(const std::string &options, const std::string &input) {
        // Each call writes the same file again; callers keep the returned bytes, not the path.
        std::string out = dir.file("c.jpg");
        std::string log;
        EXPECT_EQ(rixtest::Run("cjpeg " + options + " -outfile " + out + " " + dir.file(input), &log), 0) << log;
        return rixtest::ReadFile(out);
    }
    // djpeg -dct fast of a stream; the image.
    Pnm Reference(const Bytes &jpeg) {
        rixtest::WriteFile(dir.file("r.jpg"), jpeg);
        std::string log;
        // The exit status is not tested, because djpeg also reports mere warnings through it, as
        // for a truncated stream. Whether an image came out is decided by parsing the file.
        rixtest::Run("djpeg -dct fast -pnm -outfile " + dir.file("r.pnm") + " " + dir.file("r.jpg"), &log);
        Pnm p;
        EXPECT_TRUE(ParsePnm(rixtest::ReadFile(dir.file("r.pnm")), p)) << log;
        return p;
    }
    rixtest::TempDir dir;
};

struct Fixture {
    const char *name;
    const char *options;
    const char *input;
};

// Each row takes another way through the format: entropy coding, scan structure, restart markers,
// chroma sampling, colour space or component count. The name appears in the trace of a failure.
const Fixture kFixtures[] = {
    {"baseline", "-dct fast", "rgb.ppm"},
    {"progressive", "-progressive", "rgb.ppm"},
    {"arithmetic", "-arithmetic", "rgb.ppm"},
    {"restarts", "-restart 1 -sample 2x1", "rgb.ppm"},
    {"full_chroma", "-sample 1x1 -quality 95", "rgb.ppm"},
    {"rgb_colorspace", "-rgb", "rgb.ppm"},
    {"gray_input", "", "gray.pgm"},
    {"grayscale", "-grayscale -progressive", "rgb.ppm"},
    {"gray_arithmetic", "-grayscale -arithmetic", "rgb.ppm"},
};

TEST_F(JpegCodec, DecodesLikeDjpegInBothRowOrders) {
    for (const Fixture &f : kFixtures) {
        SCOPED_TRACE(f.name);
        Bytes jpeg = Compress(f.options, f.input);
        Pnm ref = Reference(jpeg);
        for (uint8_t order : {uint8_t(IMG_ROWS_TOP_DOWN), uint8_t(IMG_ROWS_BOTTOM_UP)}) {
            Object img = NewObject();
            // The decoder may write into its input, as the test of a stream ending in a start
            // marker shows, so each row order starts from an untouched copy.
            Bytes copy = jpeg;
            ASSERT_EQ(ImgJpegDecode(copy.data(), static_cast<uint32_t>(copy.size()), IMG_JPEG_MODEL_DERIVE, img.get(),
                                    nullptr, order),
                      KS_OK);
            // Checked apart from the depth that ExpectRasterEquals compares: one component must be
            // marked gray, three RGB.
            EXPECT_EQ(img->colorType, ref.channels == 1 ? IMG_COLOR_GRAY : IMG_COLOR_RGB);
            ExpectRasterEquals(img.get(), ref, order == IMG_ROWS_BOTTOM_UP);
        }
    }
}

TEST_F(JpegCodec, ColourModelsOfThreeComponents) {
    Bytes jpeg = Compress("-dct fast", "rgb.ppm");
    Pnm ref = Reference(jpeg);
    // Model 3: the same values in R, G, B order.
    Object img = NewObject();
    ASSERT_EQ(ImgJpegDecode(jpeg.data(), static_cast<uint32_t>(jpeg.size()), IMG_JPEG_MODEL_YCC_RGB, img.get(),
                            nullptr, IMG_ROWS_TOP_DOWN),
              KS_OK);
    // One row of 37 * 3 = 111 bytes is compared. The reference is packed while raster rows follow
    // a stride, so a longer comparison would have to go row by row.
    EXPECT_EQ(0, std::memcmp(img->raster, ref.pixels.data(), 37 * 3));
    // Model 1 on three components leaves the rows unwritten (a fresh raster is zero).
    Object gray = NewObject();
    ASSERT_EQ(ImgJpegDecode(jpeg.data(), static_cast<uint32_t>(jpeg.size()), IMG_JPEG_MODEL_GRAY, gray.get(),
                            nullptr, IMG_ROWS_TOP_DOWN),
              KS_OK);
    EXPECT_EQ(gray->raster[0], 0);
}

// K darkens each of C, M, Y: 255 - min(ink + K, 255). A stream with an Adobe marker stores its inks
// inverted (libjpeg hands them out as stored), so they are inverted back first; a stream without
// one is taken as it stands. YCCK streams always carry the marker.
TEST(JpegCodecCmyk, CmykAndYcckGiveInkTimesBlack) {
    Pnm cmyk{19, 11, 4, Bytes(19 * 11 * 4)};
    // The pattern sets the four inks of a pixel independently of each other, so all of them and K
    // take many values.
    for (size_t i = 0; i < cmyk.pixels.size(); ++i) cmyk.pixels[i] = static_cast<unsigned char>((i * 37 + i / 7) & 0xFF);
    const struct {
        J_COLOR_SPACE stored;
        bool marked;
        const char *name;
    } rows[] = {{JCS_CMYK, true, "CMYK, Adobe marker"}, {JCS_CMYK, false, "CMYK, no marker"},
                {JCS_YCCK, true, "YCCK, Adobe marker"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // libjpeg's CMYK samples of the stream (YCCK converted to CMYK by libjpeg).
        Bytes jpeg = rixtest::LibjpegEncode(cmyk.width, cmyk.height, 4, JCS_CMYK, r.stored, cmyk.pixels.data(),
                                            r.marked);
        // The expected values start from libjpeg's samples of the same stream rather than from the
        // source pixels, which keeps the loss of compression out of the comparison.
        Bytes samples = rixtest::LibjpegDecode(jpeg, JCS_CMYK).samples;
        Object img = NewObject();
        ASSERT_EQ(ImgJpegDecode(jpeg.data(), static_cast<uint32_t>(jpeg.size()), IMG_JPEG_MODEL_DERIVE, img.get(),
                                nullptr, IMG_ROWS_TOP_DOWN),
                  KS_OK);
        ASSERT_EQ(img->bitsPerPixel, 24);
        const size_t stride = rixtest::CommonStride(19, 24);
        // XOR with 255 is 255 minus the sample, XOR with 0 leaves it. With a marker, stored C =
        // 200 and K = 230 become 55 and 25, and the red byte is 255 - 80 = 175.
        const int flip = r.marked ? 255 : 0;
        int bad = 0;
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 19; ++x) {
                const unsigned char *s = samples.data() + (y * 19 + x) * 4;
                const uint8_t *p = img->raster + y * stride + x * 3;
                // C, M and Y darken R, G and B, which lie in reverse order in the raster, hence
                // p[2 - c]. K is the fourth sample and serves all three.
                for (int c = 0; c < 3; ++c)
                    if (p[2 - c] != rixtest::InkTimesBlack(static_cast<unsigned char>(flip ^ s[c]),
                                                           static_cast<unsigned char>(flip ^ s[3])))
                        ++bad;
            }
        EXPECT_EQ(bad, 0);
    }
}

TEST_F(JpegCodec, YccModelOnSamplesThatLibjpegDoesNotConvert) {
    // An RGB-coded stream read with model 4 or 3: the codec's own tables convert the samples,
    // as libjpeg does when it takes them for YCbCr.
    Bytes jpeg = Compress("-rgb -sample 1x1", "rgb.ppm");
    // libjpeg's decode of the samples it is told to take as YCbCr.
    Pnm ref{37, 23, 3, rixtest::LibjpegDecode(jpeg, JCS_RGB, JCS_YCbCr).samples};
    // With 1x1 sampling no chroma is upsampled, so the colour conversion is what the two decodes
    // can differ in. Model 4 gives B, G, R and is compared in full; model 3 gives R, G, B and is
    // compared over the first row.
    Object bgr = NewObject();
    ASSERT_EQ(ImgJpegDecode(jpeg.data(), static_cast<uint32_t>(jpeg.size()), IMG_JPEG_MODEL_YCC, bgr.get(), nullptr,
                            IMG_ROWS_BOTTOM_UP),
              KS_OK);
    ExpectRasterEquals(bgr.get(), ref, true);
    Object rgb = NewObject();
    ASSERT_EQ(ImgJpegDecode(jpeg.data(), static_cast<uint32_t>(jpeg.size()), IMG_JPEG_MODEL_YCC_RGB, rgb.get(),
                            nullptr, IMG_ROWS_TOP_DOWN),
              KS_OK);
    EXPECT_EQ(0, std::memcmp(rgb->raster, ref.pixels.data(), 37 * 3));
}

TEST_F(JpegCodec, LazyDecodingThroughTheQueryCallback) {
    Bytes jpeg = Compress("-progressive", "rgb.ppm");
    Pnm ref = Reference(jpeg);
    RixCodecData *data = nullptr;
    ASSERT_EQ(RixCodecDataCreate(&data, 0, 0), KS_OK);
    ASSERT_EQ(RixCodecDataSetBuffer(data, jpeg.data(), static_cast<uint32_t>(jpeg.size()), nullptr), KS_OK);
    Object img = NewObject();
    // The test does not release data itself: the release and add-reference functions go to the
    // image together with it. img is declared after jpeg and is therefore destroyed before the
    // bytes.
    ASSERT_EQ(ImgSetQueryCallback(img.get(), IMG_CODEC_JPEG, ImgJpegQuery, ImgJpegQueryInfo, data,
                                  RixCodecDataRelease, RixCodecDataAddRef),
              KS_OK);
    // ImgJpegQueryInfo has supplied depth, size and row order at this point, before a raster
    // exists.
    EXPECT_EQ(img->bitsPerPixel, 24);
    EXPECT_EQ(img->size[0], 37);
    EXPECT_EQ(img->size[1], 23);
    EXPECT_EQ(img->rowOrder, IMG_ROWS_TOP_DOWN);
    EXPECT_EQ(img->raster, nullptr);  // nothing decoded yet
    // Flipping decodes top row first, then turns the rows over: bottom row first.
    ASSERT_EQ(ImgFlip(img.get(), 0), KS_OK);
    // Once the pixels are there the callback is gone, so later requests use the raster.
    EXPECT_EQ(img->queryProc, nullptr);
    EXPECT_EQ(img->queryKind, IMG_CODEC_NONE);
    ExpectRasterEquals(img.get(), ref, true);
}

TEST_F(JpegCodec, FailedLazyDecodeCanBeRetried) {
    Bytes junk = {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'};
    RixCodecData *data = nullptr;
    ASSERT_EQ(RixCodecDataCreate(&data, 0, 0), KS_OK);
    ASSERT_EQ(RixCodecDataSetBuffer(data, junk.data(), static_cast<uint32_t>(junk.size()), nullptr), KS_OK);
    Object img = NewObject();
    // Without an info function the call succeeds even for junk; the bad stream shows only when the
    // pixels are asked for.
    ASSERT_EQ(ImgSetQueryCallback(img.get(), IMG_CODEC_JPEG, ImgJpegQuery, nullptr, data, RixCodecDataRelease,
                                  nullptr),
              KS_OK);
    uint8_t *raster = nullptr;
    EXPECT_EQ(ImgQueryData(img.get(), &raster), KSERR_ILLEGAL_FORMAT);
    EXPECT_EQ(img->queryKind, IMG_CODEC_JPEG);  // kept, so the next request decodes again
    EXPECT_NE(img->queryProc, nullptr);
}

TEST_F(JpegCodec, TruncatedStreamDeliversWhatItHasSilently) {
    Bytes jpeg = Compress("-dct fast", "rgb.ppm");
    // The first length cuts well before the end, the second takes off just the two bytes of the
    // end marker.
    for (size_t keep : {jpeg.size() * 6 / 10, jpeg.size() - 2}) {
        SCOPED_TRACE(keep);
        Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<long>(keep));
        Pnm ref = Reference(cut);  // djpeg also ends such a stream with a fake marker
        Object img = NewObject();
        // Capturing begins after djpeg has run, so the text can come only from the decoder under
        // test.
        rixtest::StderrCapture err;
        ASSERT_EQ(ImgJpegDecode(cut.data(), static_cast<uint32_t>(cut.size()), 0, img.get(), nullptr,
                                IMG_ROWS_TOP_DOWN),
                  KS_OK);
        EXPECT_EQ(err.text(), "");  // libjpeg's warning went to the trace
        ExpectRasterEquals(img.get(), ref, false);
    }
}

TEST_F(JpegCodec, StreamEndingInStartMarkerEndsInEndMarker) {
    Bytes jpeg = Compress("-dct fast", "gray.pgm");
    // The reference is made while the stream is still intact, because the next steps alter it.
    Pnm ref = Reference(jpeg);
    ASSERT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    // The last two bytes were FF D9, the end marker, and now read FF D8, a start marker. The
    // decoder is expected to turn them back in place and then decode the whole picture.
    jpeg.back() = 0xD8;
    Object img = NewObject();
    ASSERT_EQ(ImgJpegDecode(jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0, img.get(), nullptr,
                            IMG_ROWS_TOP_DOWN),
              KS_OK);
    EXPECT_EQ(jpeg.back(), 0xD9);  // the caller's data keeps the change
    ExpectRasterEquals(img.get(), ref, false);
}

TEST_F(JpegCodec, MalformedStreamsFailCleanly) {
    Bytes small = Compress("-dct fast", "rgb.ppm");
    // A header that claims 65500 x 21858 pixels: refused before anything is allocated.
    Bytes huge = small;
    bool patched = false;
    // FF C0 opens the baseline frame header. A two-byte length and one precision byte follow, so
    // the height lies at offsets 5 and 6 and the width at 7 and 8, high byte first. The bound i +
    // 9 keeps these writes inside the stream.
    for (size_t i = 2; i + 9 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            // 21858 is 0x5562 and 65500 is 0xFFDC. At three bytes a pixel they make 4,295,097,000
            // bytes, just above 2 to the power 32, so a size held in 32 bits would wrap to a small
            // one.
            huge[i + 5] = 21858 >> 8, huge[i + 6] = 21858 & 0xFF;
            huge[i + 7] = 65500 >> 8, huge[i + 8] = 65500 & 0xFF;
            patched = true;
            break;
        }
    // Unpatched, the case would be an ordinary stream that decodes well.
    ASSERT_TRUE(patched);
    struct Case {
        const char *name;
        Bytes bytes;
    };
    // The cases end at ever later stages: no data, no complete marker, no header, or a segment
    // that claims 0x4000 = 16384 bytes with three present.
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {0xFF}},
        {"start marker only", {0xFF, 0xD8}},
        {"marker longer than the data", {0xFF, 0xD8, 0xFF, 0xE1, 0x40, 0x00, 1, 2, 3}},
        {"not a jpeg", {'P', '6', '\n', '1', ' ', '1'}},
        {"header only", Bytes(small.begin(), small.begin() + 200)},
        {"huge header", huge},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes copy = c.bytes;
        Object img = NewObject();
        rixtest::StderrCapture err;
        KsRc rc = ImgJpegDecode(copy.data(), static_cast<uint32_t>(copy.size()), 0, img.get(), nullptr, 0);
        EXPECT_EQ(err.text(), "");
        if (std::string(c.name) == "header only") {
            // Cut inside the tables: a clean failure, or the image with its missing rows gray.
            EXPECT_TRUE(rc == KS_OK || rc == KSERR_ILLEGAL_FORMAT) << rc;
            continue;
        }
        EXPECT_EQ(rc, KSERR_ILLEGAL_FORMAT);
        // A refused stream leaves the object without a raster.
        EXPECT_EQ(img->raster, nullptr);
    }
    EXPECT_EQ(ImgJpegDecode(small.data(), static_cast<uint32_t>(small.size()), 0, nullptr, nullptr, 0),
              KSERR_ILLEGAL_HANDLE);
}

TEST_F(JpegCodec, DecodingIntoABufferChecksItsCapacity) {
    Bytes jpeg = Compress("-dct fast", "rgb.ppm");
    Pnm ref = Reference(jpeg);
    const size_t stride = rixtest::CommonStride(37, 24);
    // Sixteen bytes more than the image needs, all 0xEE, show whether the decoder writes past its
    // end.
    Bytes buffer(stride * 23 + 16, 0xEE);
    {
        Object img = NewObject();
        // One byte short of the need is refused, and the first byte proves that no pixel was
        // stored there before the check.
        EXPECT_EQ(ImgJpegDecodeToBuffer(jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0, img.get(), buffer.data(),
                                        stride * 23 - 1, IMG_ROWS_TOP_DOWN),
                  KSERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(buffer[0], 0xEE);
    }
    Object img = NewObject();
    ASSERT_EQ(ImgJpegDecodeToBuffer(jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0, img.get(), buffer.data(),
                                    stride * 23, IMG_ROWS_BOTTOM_UP),
              KS_OK);
    // The object uses the caller's memory as its raster instead of a copy, so the buffer has to
    // outlive any use of the raster.
    EXPECT_EQ(img->raster, buffer.data());
    ExpectRasterEquals(img.get(), ref, true);
    EXPECT_EQ(buffer[stride * 23], 0xEE);  // nothing behind the image
}

// ---- Encoding ------------------------------------------------------------------------------

struct Block {
    // Encoder output comes from the library's allocator and must go back through KsMemFree. The
    // destructor does that even when an ASSERT leaves the test early.
    uint8_t *data = nullptr;
    ~Block() {
        if (data) KsMemFree(data);
    }
};

TEST_F(JpegCodec, EncodesLikeCjpeg) {
    const Pnm rgb = TestPicture(37, 23, 3);
    // A bottom-up B, G, R buffer in the common layout, written with a negative stride from its
    // last row, so the stream starts with the top row.
    const int stride = static_cast<int>(rixtest::CommonStride(37, 24));
    // Picture row y goes to buffer row 22 - y and channel c to offset 2 - c, so the top row ends
    // up last and red comes third.
    Bytes buffer(static_cast<size_t>(stride) * 23);
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x)
            for (int c = 0; c < 3; ++c)
                buffer[static_cast<size_t>(22 - y) * stride + x * 3 + 2 - c] = rgb.pixels[(y * 37 + x) * 3 + c];
    struct Case {
        int quality;
        const char *cjpegOptions;
    };
    // Quality 0 is held against cjpeg without a quality option, that is, against its default; 90
    // is passed to both.
    for (const Case &c : {Case{0, "-dct fast"}, Case{90, "-dct fast -quality 90"}}) {
        SCOPED_TRACE(c.quality);
        Block out;
        uint32_t length = 0;
        // The pointer names row 22, the top of the picture, and the negative stride walks back to
        // row 0. Starting at the front of the buffer would read in front of it.
        ASSERT_EQ(ImgJpegEncode(buffer.data() + static_cast<size_t>(22) * stride, 37, 23, 24, -stride, nullptr,
                                c.quality, &out.data, &length),
                  KS_OK);
        Bytes ours(out.data, out.data + length);
        ASSERT_GT(ours.size(), 4u);
        // The stream begins with FF D8, so a JFIF marker, FF E0, would stand at offsets 2 and 3.
        EXPECT_FALSE(ours[2] == 0xFF && ours[3] == 0xE0) << "no JFIF marker is written";
        Pnm decodedOurs = Reference(ours);
        Pnm decodedPeer = Reference(Compress(c.cjpegOptions, "rgb.ppm"));
        // Since the headers differ, the pixels that djpeg makes of both streams are compared, not
        // the bytes.
        EXPECT_EQ(decodedOurs.pixels, decodedPeer.pixels);
    }
    // Gray, top-down with the stride of the common layout.
    const Pnm gray = TestPicture(29, 17, 1);
    const int gstride = static_cast<int>(rixtest::CommonStride(29, 8));
    Bytes gbuf(static_cast<size_t>(gstride) * 17);
    // Copied row by row because the source is packed at 29 bytes and the target follows the
    // stride.
    for (int y = 0; y < 17; ++y) std::memcpy(&gbuf[static_cast<size_t>(y) * gstride], &gray.pixels[y * 29], 29);
    Block out;
    uint32_t length = 0;
    ASSERT_EQ(ImgJpegEncode(gbuf.data(), 29, 17, 8, gstride, nullptr, 0, &out.data, &length), KS_OK);
    EXPECT_EQ(Reference(Bytes(out.data, out.data + length)).pixels,
              Reference(Compress("-dct fast", "gray.pgm")).pixels);
}

TEST(JpegEncode, BadArgumentsAreRefusedWithoutEndingTheProcess) {
    uint8_t pixels[64] = {};
    struct Case {
        int width, height, bpp, stride;
    };
    // In order: two depths that are not accepted, a zero width, a zero height, a width above
    // libjpeg's limit of 65500, and a stride of 4 where four 24-bit pixels need 12 bytes. The
    // array has 64 bytes, so the 70000 case must be refused before a row is read.
    for (const Case &c : {Case{4, 4, 4, 4}, Case{4, 4, 32, 16}, Case{0, 4, 8, 4}, Case{4, 0, 8, 4},
                          Case{70000, 1, 8, 70000}, Case{4, 4, 24, 4}}) {
        uint8_t *out = nullptr;
        uint32_t length = 0;
        rixtest::StderrCapture err;
        EXPECT_EQ(ImgJpegEncode(pixels, c.width, c.height, c.bpp, c.stride, nullptr, 0, &out, &length),
                  KSERR_ILLEGAL_PARAMETER)
            << c.width << "x" << c.height << "@" << c.bpp;
        // No block is handed out on refusal, so there is nothing to free.
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(err.text(), "");
    }
}

// The callback destination hands every buffer to its write function; a failing write stops
// libjpeg through the recovering error manager.
struct Sink {
    Bytes bytes;
    int calls = 0;
    // Index of the write that fails, counted from 0; -1 matches no call.
    int failAt = -1;
};

// Returns 0 to go on and another value to report a failed write.
int32_t SinkWrite(void *user, const uint8_t *bytes, uint32_t count) {
    auto *s = static_cast<Sink *>(user);
    // The call is counted even when it fails. With failAt = 1 the first buffer is stored and the
    // second is refused.
    if (s->calls++ == s->failAt) return 1;
    s->bytes.insert(s->bytes.end(), bytes, bytes + count);
    return 0;
}

// Everything needed after an error lies here, outside the frame of RunCompress, so its values are
// still defined after the long jump and the caller can destroy the compressor.
struct CompressJob {
    jpeg_compress_struct c;
    ImgJpegErrorMgr err;
    Sink *sink;
    uint8_t row[3 * 64];
};

int RunCompress(CompressJob *job) {
    // The error manager must be in place before jpeg_create_compress, which can already raise an
    // error.
    job->c.err = ImgJpegStdError(&job->err);
    // An error in any later libjpeg call comes back to this point with a nonzero value, and the
    // message code becomes the result. No object with a destructor may be live between here and
    // the end, as the jump would skip it.
    if (setjmp(job->err.jump)) return job->err.pub.msg_code;
    jpeg_create_compress(&job->c);
    ImgJpegCallbackDest(&job->c, 100, job->sink, SinkWrite);
    job->c.image_width = 64;
    job->c.image_height = 64;
    job->c.input_components = 3;
    job->c.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space and component count, so these are set first;
    // the call must also precede the start of compression.
    jpeg_set_defaults(&job->c);
    jpeg_start_compress(&job->c, TRUE);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 3 * 64; ++x) job->row[x] = static_cast<uint8_t>(x * y);
        JSAMPROW r = job->row;
        // One row buffer is enough, because libjpeg has taken over the samples when the call
        // returns.
        jpeg_write_scanlines(&job->c, &r, 1);
    }
    // Finishing writes what is still buffered and the end marker, so the stream is complete only
    // after this call.
    jpeg_finish_compress(&job->c);
    return 0;
}

TEST(JpegCallbackDest, WritesEveryBufferAndStopsOnAFailedWrite) {
    Sink ok;
    {
        // The braces zero the job, so that destroying the compressor is defined even if creating
        // it failed.
        CompressJob job{};
        job.sink = &ok;
        EXPECT_EQ(RunCompress(&job), 0);
        // RunCompress leaves the compressor alive on both of its ways out; the caller destroys it
        // after success and after failure alike.
        jpeg_destroy_compress(&job.c);
    }
    // More than two calls show that the stream went out in pieces, so the bytes checked next were
    // joined from several buffers.
    EXPECT_GT(ok.calls, 2);
    ASSERT_GT(ok.bytes.size(), 4u);
    EXPECT_EQ(ok.bytes[0], 0xFF);
    EXPECT_EQ(ok.bytes[ok.bytes.size() - 1], 0xD9);

    Sink failing;
    failing.failAt = 1;
    CompressJob job{};
    job.sink = &failing;
    // The refused second write must surface as libjpeg's own write error, carried back by the jump
    // instead of ending the process.
    EXPECT_EQ(RunCompress(&job), JERR_FILE_WRITE);
    jpeg_destroy_compress(&job.c);
}

}  // namespace
