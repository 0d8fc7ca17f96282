// The LZW strip codec: exact bytes of small streams, strips written by libtiff decoded pixel by
// pixel, the encoder's strips decoded by libtiff, the predictor, colour conversions, corrupt
// streams and the progress rule.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ksmem.h"
#include "rixframe.h"
#include "tif_strip_peer.hpp"
#include "tifcodec.h"

namespace {

using tifpeer::Bytes;
using tifpeer::Layout;

// Packs codes MSB first at the widths a decoder expects (9 bits, one more after entry 510, ...).
Bytes PackCodes(const std::vector<int> &codes) {
    // Each code is appended to acc at the current width, and whole bytes are taken from the top of
    // the pending bits. For {256, 0x41, 257} that makes 27 bits, 100000000 001000001 100000001,
    // stored as 0x80 0x10 0x60 0x20.
    Bytes out;
    uint64_t acc = 0;
    // next follows the decoder's table: 256 and 257 are reserved for Clear and End of Information,
    // so the first free entry is 258. bits counts the pending bits at the low end of acc.
    int bits = 0, width = 9, next = 258;
    bool afterClear = true;
    for (int c : codes) {
        // Bits already written are never masked off; they drift upwards and fall out of the
        // unsigned 64-bit value. At most 7 pending bits and 12 new ones matter at a time.
        acc = (acc << width) | static_cast<unsigned>(c);
        bits += width;
        while (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
        // A Clear is itself written at the width in force before it. The reset to 9 bits counts
        // from the following code, so this test has to come after the output above.
        if (c == 256) {
            width = 9;
            next = 258;
            afterClear = true;
            continue;
        }
        // The first code after a Clear has no preceding string to extend and so defines no entry.
        // The flag starts as true, which gives a stream without a leading Clear the same start.
        if (afterClear) {
            afterClear = false;
            continue;
        }
        if (next < 4096) next++;
        // The switch comes one entry early. When entry 510 has been assigned, next is 511 = (1 <<
        // 9) - 1 and the following code takes 10 bits. A width of 12 is the limit, even when next
        // stands at 4096.
        if (next == (1 << width) - 1 && width < 12) width++;
    }
    // The last bits are moved to the top of their byte and filled up with zeros. Three pending
    // bits 001 become 0x20.
    if (bits > 0) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
    return out;
}

// Result of one DecodeOurs call. rc is the status of the strip decoded last, and stays 0 if there
// were no strips at all.
struct Decoded {
    KsRc rc = 0;
    Bytes rows;  // top row first, rows of `stride` bytes
    size_t stride = 0;
};

// Our decoder over one strip set, rows top-down into a padded buffer (filled with 0xCD).
Decoded DecodeOurs(const Layout &l, const std::vector<Bytes> &strips, uint32_t colorType, uint32_t bpp,
                   int32_t predictor, uint32_t invert = 0, RixProgress *progress = nullptr,
                   RixProgressProc proc = nullptr) {
    Decoded d;
    d.stride = rixtest::CommonStride(l.width, bpp);
    // The 16 bytes behind the last row catch writes past the page. The fill value also shows
    // whether row padding was touched.
    d.rows.assign(d.stride * l.height + 16, 0xCD);
    TifStripDecode sd{};
    sd.out = d.rows.data();
    sd.width = l.width;
    sd.height = l.height;
    sd.outWidth = l.width;
    sd.outHeight = l.height;
    sd.colorType = colorType;
    sd.bitsPerPixel = bpp;
    sd.samplesPerPixel = l.samplesPerPixel;
    sd.bitsPerSample = l.bitsPerSample;
    sd.outStride = static_cast<int32_t>(d.stride);
    sd.invert = invert;
    RixProgress local{};
    // Callers that don't look at progress still hand the codec a real record, which lives as long
    // as this call.
    sd.progress = progress ? progress : &local;
    sd.progressProc = proc;
    const TifStripCodec *codec = TifFindStripCodec(5);
    TifStripOptions opt{};
    // This is a flag, 0 or 1, and not the TIFF tag value. Tests that hold the tag's 1 or 2 convert
    // it before calling.
    opt.predictor = predictor;
    opt.bigEndian = l.bigEndian ? 1 : 0;
    const uint32_t rows = l.Rows();
    // One record serves all strips. out stays at the top of the page and firstRow and endRow
    // select the part to fill, so the row count in progress runs on from strip to strip.
    for (size_t s = 0; s < strips.size(); s++) {
        sd.data = strips[s].data();
        sd.byteCount = static_cast<uint32_t>(strips[s].size());
        sd.firstRow = static_cast<uint32_t>(s * rows);
        // The last strip may be shorter. With 40 rows in strips of 7 the sixth strip starts at row
        // 35 and is cut from 42 to 40.
        sd.endRow = std::min(sd.firstRow + rows, l.height);
        d.rc = codec->decode(&sd, &opt);
        // Stopping here keeps the first failure; a later good strip would overwrite it with 0.
        if (d.rc != 0) break;
    }
    return d;
}

// What our decoder must deliver for pixels in file layout: B, G, R for colour pages.
Bytes Expected(const Layout &l, const Bytes &pixels, uint32_t colorType, uint32_t bpp) {
    const size_t stride = rixtest::CommonStride(l.width, bpp);
    const size_t fileRow = l.RowBytes();
    // Padding keeps the same fill value as the decoder's buffer.
    Bytes out(stride * l.height, 0xCD);
    for (uint32_t y = 0; y < l.height; y++) {
        const uint8_t *src = pixels.data() + y * fileRow;
        uint8_t *dst = out.data() + y * stride;
        if (bpp != 24) {
            // Below 24 bpp the file's bytes are also the page's bytes. The length is rounded up to
            // whole bytes, so 1001 bilevel pixels take 126 bytes, and the unused bits of the last
            // byte are copied along.
            std::memcpy(dst, src, (static_cast<size_t>(l.width) * bpp + 7) / 8);
            continue;
        }
        const uint32_t spp = l.samplesPerPixel;
        for (uint32_t x = 0; x < l.width; x++, dst += 3) {
            // This branch steps 6 bytes a pixel and so fits three samples only. It is tested
            // before the colour type, so a 16-bit CMYK case would need a branch of its own.
            if (l.bitsPerSample == 16) {
                // libtiff takes samples in the host's order (little-endian) and stores
                // them in the file's; the high byte is the second one here either way.
                const uint8_t *p = src + x * 6 + 1;
                dst[0] = p[4], dst[1] = p[2], dst[2] = p[0];
            } else if (colorType == RIXCOLOR_CMYK) {
                const uint8_t *p = src + x * spp;
                // Black counts for three quarters and is added to each ink, with the sum limited
                // to 255. For k = 100 the addend is 75: an ink of 0 gives 255 - 75 = 180, and an
                // ink of 200 reaches 275 and gives 0.
                const unsigned k = 3u * p[3] / 4;
                auto ink = [&](unsigned v) { return static_cast<uint8_t>(v + k >= 256 ? 0 : 255 - (v + k)); };
                dst[0] = ink(p[2]), dst[1] = ink(p[1]), dst[2] = ink(p[0]);
            } else {
                // Stepping by spp but reading three samples drops the alpha of a four-sample RGB
                // pixel.
                const uint8_t *p = src + x * spp;
                dst[0] = p[2], dst[1] = p[1], dst[2] = p[0];
            }
        }
    }
    return out;
}

void ExpectRowsEqual(const Decoded &d, const Bytes &expected, const Layout &l, uint32_t bpp) {
    // Bytes that hold pixels, including a partly used last byte. Its spare bits are compared as
    // well, so the decoder has to deliver them as the file has them.
    const size_t n = (static_cast<size_t>(l.width) * bpp + 7) / 8;
    for (uint32_t y = 0; y < l.height; y++) {
        // A failed ASSERT in a helper returns from the helper, not from the test, so the caller
        // goes on with its next case.
        ASSERT_EQ(0, std::memcmp(d.rows.data() + y * d.stride, expected.data() + y * d.stride, n)) << "row " << y;
        for (size_t i = n; i < d.stride; i++) ASSERT_EQ(0xCD, d.rows[y * d.stride + i]) << "pad of row " << y;
    }
    EXPECT_EQ(0xCD, d.rows[d.stride * l.height]) << "byte behind the last row";
}

Bytes Encode(const Bytes &ours, uint32_t width, uint32_t height, uint32_t bpp, int32_t step, int32_t predictor,
             KsRc *rcOut = nullptr, RixProgress *progress = nullptr, RixProgressProc proc = nullptr) {
    // The encoder allocates the block and the caller releases it with KsMemFree. If nothing is
    // handed out, block stays null and length 0, which makes an empty vector; the cancel test
    // relies on that.
    uint8_t *block = nullptr;
    uint32_t length = 0;
    RixProgress local{};
    // ours.data() is passed as the first source row, so this helper suits a positive step. A page
    // stored bottom-up has to call the encoder directly with a pointer to its last row.
    KsRc rc = TifLzwEncode(&block, ours.data(), &length, width, height, bpp, step, predictor,
                           progress ? progress : &local, proc);
    if (rcOut) *rcOut = rc;
    Bytes out(block, block + length);
    KsMemFree(block);
    return out;
}

// ---- Exact streams ------------------------------------------------------------------------------

TEST(TifLzw, EncoderWritesTheKnownBytes) {
    // The empty page still gets a Clear and an End of Information: 100000000 100000001 is 18 bits,
    // padded to 0x80 0x40 0x40.
    const struct {
        Bytes row;
        uint32_t height;
        Bytes coded;
    } cases[] = {
        {{}, 0, {0x80, 0x40, 0x40}},
        {{0x41}, 1, {0x80, 0x10, 0x60, 0x20}},
        {{0x41, 0x42}, 1, {0x80, 0x10, 0x48, 0x50, 0x10}},
    };
    for (const auto &c : cases) {
        Bytes row = c.row;
        // The row is padded to the step of 4 passed below, while the width still comes from the
        // unpadded c.row.
        row.resize(4, 0);
        EXPECT_EQ(c.coded, Encode(row, static_cast<uint32_t>(c.row.size()), c.height, 8, 4, 0));
    }
}

TEST(TifLzw, EncoderSwitchesWidthAndClearsWhereLibtiffDoes) {
    // Noise makes a new code for nearly every byte: the stream passes every width and a Clear.
    const Bytes pixels = tifpeer::TestPixels(64 * 1024, 7);
    Layout l;
    l.width = 1024;
    l.height = 64;
    Bytes coded = Encode(pixels, 1024, 64, 8, 1024, 0);
    // libtiff is the independent judge here. If our encoder and decoder shared the same wrong
    // switching point, a round trip between the two would still succeed.
    EXPECT_EQ(pixels, tifpeer::DecodeStrips(l, {coded}));
    // Decoded by our decoder as well.
    Decoded d = DecodeOurs(l, {coded}, RIXCOLOR_GRAY, 8, 0);
    ASSERT_EQ(0u, d.rc);
    ExpectRowsEqual(d, Expected(l, pixels, RIXCOLOR_GRAY, 8), l, 8);
}

// Code 258 after 0x41, 0x42 stands for both bytes. Used directly after a single 0x41 it is still
// being defined, and means the previous string plus its own first byte: 0x41 0x41. The predictor
// adds each sample to its left neighbour: the nibbles 1, 2, 1, 1 become 1, 3, 4, 5, so 0x12 0x11
// turns into 0x13 0x45. In 0xF2 the second sum is 15 + 2 = 17, which leaves 1.
TEST(TifLzw, DecoderRules) {
    const struct {
        const char *what;
        std::vector<int> codes;
        uint32_t width;
        int32_t predictor;
        uint32_t bpp;
        uint32_t invert;
        Bytes row;
    } cases[] = {
        {"literals", {256, 0x41, 0x42, 257}, 2, 0, 8, 0, {0x41, 0x42}},
        {"string of a code", {256, 0x41, 0x42, 258, 257}, 4, 0, 8, 0, {0x41, 0x42, 0x41, 0x42}},
        {"code being defined", {256, 0x41, 258, 257}, 3, 0, 8, 0, {0x41, 0x41, 0x41}},
        {"no leading Clear", {0x41, 0x42, 257}, 2, 0, 8, 0, {0x41, 0x42}},
        {"End of Information first after Clear gives 0", {256, 257, 0x41, 257}, 2, 0, 8, 0, {0x00, 0x41}},
        {"bytes after the end are 0", {256, 0x41, 257}, 3, 0, 8, 0, {0x41, 0, 0}},
        {"inverted, also behind the end", {256, 0x41, 257}, 3, 0, 8, 1, {0xBE, 0xFF, 0xFF}},
        {"8-bit predictor", {256, 0x10, 0x01, 0x01, 257}, 3, 1, 8, 0, {0x10, 0x11, 0x12}},
        {"4-bit predictor", {256, 0x12, 0x11, 257}, 4, 1, 4, 0, {0x13, 0x45}},
        {"4-bit predictor sums modulo 16", {256, 0xF2, 257}, 2, 1, 4, 0, {0xF1}},
        {"predictor ignored at 1 bpp", {256, 0x81, 257}, 8, 1, 1, 0, {0x81}},
    };
    for (const auto &c : cases) {
        // Only the size is set. The 4 and 1 bpp cases tell the decoder their depth through the bpp
        // argument, not through the layout's bitsPerSample.
        Layout l;
        l.width = c.width;
        l.height = 1;
        Decoded d = DecodeOurs(l, {PackCodes(c.codes)}, RIXCOLOR_GRAY, c.bpp, c.predictor, c.invert);
        ASSERT_EQ(0u, d.rc) << c.what;
        EXPECT_EQ(c.row, Bytes(d.rows.begin(), d.rows.begin() + static_cast<ptrdiff_t>(c.row.size()))) << c.what;
    }
}

TEST(TifLzw, CmykPixelsBecomeBlueGreenRed) {
    Layout l;
    l.width = 2;
    l.height = 1;
    l.samplesPerPixel = 4;
    // The values below 256 are literals, one for each sample in the order C, M, Y, K. The first
    // pixel has no ink and becomes white; the second has C = 200 and K = 100, so red is 0 and blue
    // and green are 180.
    Decoded d = DecodeOurs(l, {PackCodes({256, 0, 0, 0, 0, 200, 0, 0, 100, 257})}, RIXCOLOR_CMYK, 24, 0);
    ASSERT_EQ(0u, d.rc);
    EXPECT_EQ((Bytes{255, 255, 255, 180, 180, 0}), Bytes(d.rows.begin(), d.rows.begin() + 6));
}

// ---- libtiff's strips decoded --------------------------------------------------------------------

struct PeerCase {
    const char *what;
    uint32_t width, height;
    // predictor holds the TIFF tag value here: 1 for none, 2 for horizontal differencing.
    uint16_t bitsPerSample, samplesPerPixel, photometric, predictor;
    // 0 puts the whole page into one strip.
    uint32_t rowsPerStrip;
    bool bigEndian;
    // These describe the page our decoder delivers, not the file: 16-bit RGB and RGBA files both
    // come out at 24 bpp.
    uint32_t colorType, bpp;
};

// Several strip heights don't divide the page, such as 40 rows by 7, 33 by 5 and 50 by 16, so the
// short last strip is covered. 1001 pixels at 1 bpp and 77 at 4 bpp end inside a byte.
const PeerCase kPeerCases[] = {
    {"gray", 301, 40, 8, 1, PHOTOMETRIC_MINISBLACK, 1, 0, false, RIXCOLOR_GRAY, 8},
    {"gray, predictor, strips of 7 rows", 301, 40, 8, 1, PHOTOMETRIC_MINISBLACK, 2, 7, false, RIXCOLOR_GRAY, 8},
    {"RGB", 257, 33, 8, 3, PHOTOMETRIC_RGB, 1, 5, false, RIXCOLOR_RGB, 24},
    {"RGB, predictor", 257, 33, 8, 3, PHOTOMETRIC_RGB, 2, 0, false, RIXCOLOR_RGB, 24},
    {"RGBA, alpha dropped", 99, 20, 8, 4, PHOTOMETRIC_RGB, 1, 0, false, RIXCOLOR_RGB, 24},
    {"RGBA, predictor", 99, 20, 8, 4, PHOTOMETRIC_RGB, 2, 3, false, RIXCOLOR_RGB, 24},
    {"CMYK", 64, 10, 8, 4, PHOTOMETRIC_SEPARATED, 1, 0, false, RIXCOLOR_CMYK, 24},
    {"CMYK, predictor", 64, 10, 8, 4, PHOTOMETRIC_SEPARATED, 2, 0, false, RIXCOLOR_CMYK, 24},
    {"bilevel", 1001, 50, 1, 1, PHOTOMETRIC_MINISBLACK, 1, 16, false, RIXCOLOR_BILEVEL, 1},
    {"4 bpp", 77, 30, 4, 1, PHOTOMETRIC_MINISBLACK, 1, 0, false, RIXCOLOR_GRAY, 4},
    {"16-bit RGB, little-endian", 50, 12, 16, 3, PHOTOMETRIC_RGB, 1, 0, false, RIXCOLOR_RGB, 24},
    {"16-bit RGB, big-endian", 50, 12, 16, 3, PHOTOMETRIC_RGB, 1, 0, true, RIXCOLOR_RGB, 24},
    {"16-bit RGB, predictor, little-endian", 50, 12, 16, 3, PHOTOMETRIC_RGB, 2, 4, false, RIXCOLOR_RGB, 24},
    {"16-bit RGB, predictor, big-endian", 50, 12, 16, 3, PHOTOMETRIC_RGB, 2, 0, true, RIXCOLOR_RGB, 24},
};

TEST(TifLzw, DecodesLibtiffStripsPixelForPixel) {
    tifpeer::SilenceLibtiff();
    // Each case gets its own repeatable pixels. A case inserted in the middle shifts the seeds of
    // those after it.
    uint32_t seed = 1;
    for (const PeerCase &c : kPeerCases) {
        SCOPED_TRACE(c.what);
        Layout l;
        l.width = c.width;
        l.height = c.height;
        l.bitsPerSample = c.bitsPerSample;
        l.samplesPerPixel = c.samplesPerPixel;
        l.photometric = c.photometric;
        l.predictor = c.predictor;
        l.rowsPerStrip = c.rowsPerStrip;
        l.bigEndian = c.bigEndian;
        Bytes pixels = tifpeer::TestPixels(l.RowBytes() * l.height, seed++);
        std::vector<Bytes> strips = tifpeer::EncodeStrips(l, pixels);
        // Without strips DecodeOurs would run no loop and report 0, so a failed libtiff write has
        // to be caught here.
        ASSERT_FALSE(strips.empty()) << c.what;
        Decoded d = DecodeOurs(l, strips, c.colorType, c.bpp, c.predictor == 2 ? 1 : 0);
        ASSERT_EQ(0u, d.rc) << c.what;
        ExpectRowsEqual(d, Expected(l, pixels, c.colorType, c.bpp), l, c.bpp);
    }
}

TEST(TifLzw, LibtiffDecodesTheEncoderOutput) {
    tifpeer::SilenceLibtiff();
    const struct {
        const char *what;
        uint32_t width, height, bpp;
        int32_t predictor;
    } cases[] = {
        {"gray", 513, 70, 8, 0},     {"gray, predictor", 513, 70, 8, 1}, {"RGB", 333, 50, 24, 0},
        {"RGB, predictor", 333, 50, 24, 1}, {"bilevel", 1700, 40, 1, 0},       {"4 bpp", 99, 31, 4, 0},
    };
    uint32_t seed = 100;
    for (const auto &c : cases) {
        Layout l;
        l.width = c.width;
        l.height = c.height;
        // Our interface knows bits per pixel, libtiff samples and their depth: 24 bpp is three
        // samples of 8 bits, the other depths are one sample.
        l.bitsPerSample = c.bpp == 24 ? 8 : static_cast<uint16_t>(c.bpp);
        l.samplesPerPixel = c.bpp == 24 ? 3 : 1;
        l.photometric = c.bpp == 24 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        l.predictor = c.predictor ? 2 : 1;
        // Our rows: padded, B, G, R; the first source row at the end of the buffer (step < 0).
        const size_t stride = rixtest::CommonStride(c.width, c.bpp);
        Bytes filePixels = tifpeer::TestPixels(l.RowBytes() * c.height, seed++);
        Bytes ours(stride * c.height, 0);
        for (uint32_t y = 0; y < c.height; y++) {
            // File row 0 goes to the last row of the buffer, so of 70 rows it lands in row 69 and
            // file row 69 lands in row 0.
            uint8_t *dst = ours.data() + (c.height - 1 - y) * stride;
            const uint8_t *src = filePixels.data() + y * l.RowBytes();
            std::memcpy(dst, src, l.RowBytes());
            if (c.bpp == 24)
                for (size_t i = 0; i + 2 < l.RowBytes(); i += 3) std::swap(dst[i], dst[i + 2]);
        }
        uint8_t *block = nullptr;
        uint32_t length = 0;
        RixProgress progress{};
        // The pointer names the row to encode first and the negative step walks back to the start
        // of the buffer. The encoder must leave the padding out and turn B, G, R round for the
        // comparison below to hold.
        ASSERT_EQ(0u, TifLzwEncode(&block, ours.data() + (c.height - 1) * stride, &length, c.width, c.height, c.bpp,
                                   -static_cast<int32_t>(stride), c.predictor, &progress, nullptr))
            << c.what;
        Bytes coded(block, block + length);
        KsMemFree(block);
        // Rows are counted even without a progress procedure.
        EXPECT_EQ(c.height, progress.rowsDone) << c.what;
        EXPECT_EQ(filePixels, tifpeer::DecodeStrips(l, {coded})) << c.what;
    }
}

// ---- Bad data, cancel ----------------------------------------------------------------------------

TEST(TifLzw, CorruptAndForeignStreams) {
    // After 256, 0x41, 0x42 the highest code that can be resolved is 259, the one being defined,
    // so 300 is corrupt. A Clear forgets all strings, so 260 directly after it is corrupt too.
    // Data that merely stops early is accepted with status 0, unlike in PackBits.
    const struct {
        const char *what;
        Bytes data;
        KsRc rc;
    } cases[] = {
        {"code beyond the next free entry", PackCodes({256, 0x41, 0x42, 300, 257}), RIXERR_DATA_CORRUPT},
        {"string code first after Clear", PackCodes({256, 0x41, 256, 260, 257}), RIXERR_DATA_CORRUPT},
        {"old-style stream", {0x00, 0x01, 0x20, 0x50, 0x10}, RIXERR_COMPRESSION_NOT_SUPPORTED},
        {"empty strip", {}, 0},
        {"strip ending inside a code", {0x80, 0x10}, 0},
    };
    for (const auto &c : cases) {
        Layout l;
        l.width = 16;
        l.height = 4;
        Decoded d = DecodeOurs(l, {c.data}, RIXCOLOR_GRAY, 8, 0);
        EXPECT_EQ(c.rc, d.rc) << c.what;
        // Whatever the status, nothing may be written behind the last row.
        EXPECT_EQ(0xCD, d.rows[d.stride * l.height]) << c.what;
    }
}

TEST(TifLzw, FullTableWithoutClearStaysInBounds) {
    // 5000 literals after one Clear: the table fills at 4096 entries and stays as it is.
    std::vector<int> codes{256};
    // Values stay at 250 or below, clear of 256 and 257. The first literal defines nothing, the
    // next 3838 fill entries 258 to 4095, and the remaining 1161 arrive at 12 bits with no room
    // for a new entry.
    for (int i = 0; i < 5000; i++) codes.push_back(i % 251);
    codes.push_back(257);
    Layout l;
    l.width = 5000;
    l.height = 1;
    Decoded d = DecodeOurs(l, {PackCodes(codes)}, RIXCOLOR_GRAY, 8, 0);
    ASSERT_EQ(0u, d.rc);
    for (int i = 0; i < 5000; i++) ASSERT_EQ(i % 251, d.rows[i]) << i;
}

TEST(TifLzw, ProgressStopsAfterTheRowThatAskedForIt) {
    Layout l;
    l.width = 32;
    l.height = 10;
    Bytes pixels = tifpeer::TestPixels(32 * 10, 3);
    Bytes coded = Encode(pixels, 32, 10, 8, 32, 0);
    RixProgress progress{};
    // A lambda without captures converts to the plain function pointer the codecs take. It asks
    // for the stop when the third row has been counted.
    auto stopAtThree = [](RixProgress *p) -> int32_t { return p->rowsDone == 3 ? 1 : 0; };
    Decoded d = DecodeOurs(l, {coded}, RIXCOLOR_GRAY, 8, 0, 0, &progress, stopAtThree);
    EXPECT_EQ(RIXERR_CANCELED, d.rc);
    EXPECT_EQ(3u, progress.rowsDone);
    // The three finished rows stay in the page. Comparing 96 bytes at once works because rows of
    // 32 bytes have no padding; another width would need a loop over the rows.
    EXPECT_EQ(0, std::memcmp(d.rows.data(), pixels.data(), 32 * 3));
    // The first byte of the fourth row still has its fill value, so decoding stopped before that
    // row was delivered.
    EXPECT_EQ(0xCD, d.rows[d.stride * 3]);

    // The encoder hands out nothing after a stop.
    RixProgress encProgress{};
    KsRc rc = 0;
    Bytes none = Encode(pixels, 32, 10, 8, 32, 0, &rc, &encProgress, stopAtThree);
    EXPECT_EQ(RIXERR_CANCELED, rc);
    // An empty result means that block and length were left at null and 0, so a cancelled caller
    // has nothing to free.
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(3u, encProgress.rowsDone);
}

}  // namespace
