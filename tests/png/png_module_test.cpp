// The PNG module driven through its exports only, as a host drives it, and held against libpng,
// ImageMagick and pngcheck.
#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "png_fixtures.hpp"
#include "../../include/rixframe.h"  // the host-facing records (this suite links no project library)
#include "rixtest.hpp"

using namespace rixtest;
using pngfix::Api;
using pngfix::Decoded;

namespace {

// Drives the PNG module through its exported procs and checks files, attributes, pixels and status
// codes against direct libpng decoding and, where installed, ImageMagick and pngcheck. One loaded
// module serves all tests, while each test has its own temporary directory. Most reading tests
// make a file and pass it to ExpectReadsLikeLibpng or ExpectRefused, and writing tests go through
// WriteThroughModule and decode the result. Rows in module buffers run bottom first, in blue,
// green, red order for 24 bits. Buffers are often filled with this byte beforehand, so that a byte
// the module should have left alone can be recognised.
constexpr uint8_t kFill = 0xCD;

// One load of the module per test program, never unloaded: a failed open leaves the module's
// trace instance initialised (its line buffer stays with the module), which a leak checker
// would report at every unload.
const Api &SharedApi() {
    // A local static is built on the first call, which comes from the first test's fixture. By
    // then the global test environment has set the trace variables.
    static const Api *api = new Api;
    return *api;
}

// Each test gets a new fixture, and so a new directory, but the reference to the loaded module is
// the same one throughout.
class PngModule : public ::testing::Test {
protected:
    // Fails fatally when the library or one of its exports is missing, so no test calls through a
    // null pointer.
    void SetUp() override { ASSERT_TRUE(api.ok()) << api.mod.error(); }

    // Opens path through the module and checks every attribute, the colour map and the rows of
    // PngRead against libpng's decode of the same file. Nothing may appear on standard error.
    void ExpectReadsLikeLibpng(const std::string &path) {
        SCOPED_TRACE(path);
        // The reference is decoded before the capture begins, so the capture concerns the module
        // alone.
        Decoded ref = pngfix::ReadPng(path);
        const bool palette = ref.colorType == PNG_COLOR_TYPE_PALETTE;
        // Palette files keep their depth of 1, 2, 4 or 8 bits in the module's buffer. The other
        // accepted kind is always 24 bits.
        const uint32_t bpp = palette ? static_cast<uint32_t>(ref.bitDepth) : 24;
        // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits need 9 bytes and take 12.
        const size_t stride = CommonStride(ref.width, bpp);

        StderrCapture err;
        Fd fd(path);
        ASSERT_GE(fd.get(), 0);
        // A value that is neither null nor a real handle shows that the open itself stores the
        // result.
        RixHandle *h = reinterpret_cast<RixHandle *>(1);
        ASSERT_EQ(api.open(fd.get(), &h, RIXOPEN_READ, 0), 0u);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(api.u32(h, RIXATTR_WIDTH), ref.width);
        EXPECT_EQ(api.u32(h, RIXATTR_HEIGHT), ref.height);
        EXPECT_EQ(api.u32(h, RIXATTR_BITS_PER_PIXEL), bpp);
        EXPECT_EQ(api.u32(h, RIXATTR_COLOR_TYPE), palette ? RIXCOLOR_PALETTE : RIXCOLOR_RGB);
        EXPECT_EQ(api.u32(h, RIXATTR_BYTES_PER_LINE), stride);
        EXPECT_EQ(api.u32(h, RIXATTR_PAGE_COUNT), 1u);
        EXPECT_EQ(api.u32(h, RIXATTR_PAGE), 1u);

        // Room for 256 entries of 4 bytes, the largest map. The filler makes entries the module
        // leaves unwritten differ from the expected black.
        std::vector<uint8_t> map(4 * 256, 0x77);
        KsRc rc = api.query(h, RIXATTR_COLOR_MAP, static_cast<uint32_t>(map.size()), map.data());
        if (palette) {
            ASSERT_EQ(rc, 0u);
            // The map has as many entries as the depth can index, not as many as the file holds. A
            // 4-bit file with 5 colours must give those 5 and then 11 black entries.
            for (size_t i = 0; i < (1u << bpp); ++i) {
                SCOPED_TRACE(i);
                png_color c = i < ref.palette.size() ? ref.palette[i] : png_color{0, 0, 0};
                EXPECT_EQ(map[4 * i + 0], c.blue);
                EXPECT_EQ(map[4 * i + 1], c.green);
                EXPECT_EQ(map[4 * i + 2], c.red);
                EXPECT_EQ(map[4 * i + 3], 0);
            }
        } else {
            // An RGB file has no map, and the query must say so instead of answering an empty one.
            EXPECT_EQ(rc, RIXERR_COLOR_NOT_SUPPORTED);
        }

        std::vector<uint8_t> buf(stride * ref.height, kFill);
        ASSERT_EQ(api.read(h, buf.data()), 0u);
        for (uint32_t r = 0; r < ref.height; ++r) {
            SCOPED_TRACE(r);
            // The reference has the top row first and the module the bottom row. With 5 rows,
            // reference row 0 is found at buffer row 4.
            const uint8_t *row = buf.data() + (ref.height - 1 - r) * stride;
            const std::vector<uint8_t> &want = ref.rows[r];
            if (palette) {
                // Packed indices are compared as whole bytes, which includes the unused bits at
                // the end of the last byte.
                ASSERT_EQ(0, std::memcmp(row, want.data(), ref.rowBytes));
            } else {
                for (uint32_t x = 0; x < ref.width; ++x) {
                    // The file stores red first, the buffer blue first, so samples 0 and 2 change
                    // places and green stays.
                    ASSERT_EQ(row[3 * x + 0], want[3 * x + 2]) << "x=" << x;
                    ASSERT_EQ(row[3 * x + 1], want[3 * x + 1]) << "x=" << x;
                    ASSERT_EQ(row[3 * x + 2], want[3 * x + 0]) << "x=" << x;
                }
            }
            // The pad bytes of each row stay as the caller had them.
            for (size_t i = ref.rowBytes; i < stride; ++i) ASSERT_EQ(row[i], kFill);
        }
        // A second read reads the file anew and gives the same rows.
        std::vector<uint8_t> again(buf.size(), kFill);
        ASSERT_EQ(api.read(h, again.data()), 0u);
        EXPECT_EQ(again, buf);
        EXPECT_EQ(api.close(h), 0u);
        EXPECT_EQ(err.text(), "");
    }

    // Opening path must fail with RIXERR_DECODE, hand out NULL and print nothing.
    void ExpectRefused(const std::string &path) {
        SCOPED_TRACE(path);
        StderrCapture err;
        Fd fd(path);
        ASSERT_GE(fd.get(), 0);
        // Starts as a non-null value, because the point is that a failed open overwrites the
        // caller's pointer with null.
        RixHandle *h = reinterpret_cast<RixHandle *>(1);
        EXPECT_EQ(api.open(fd.get(), &h, RIXOPEN_READ, 0), RIXERR_DECODE);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(err.text(), "");
    }

    const Api &api = SharedApi();
    TempDir dir;
};

// One kind of file to generate. A paletteEntries of 0 asks for a full palette, 2 to the power of
// the depth.
struct ReadCase {
    int colorType;
    int bitDepth;
    int paletteEntries;
};

const ReadCase kReadCases[] = {
    {PNG_COLOR_TYPE_PALETTE, 1, 0}, {PNG_COLOR_TYPE_PALETTE, 2, 0}, {PNG_COLOR_TYPE_PALETTE, 4, 0},
    {PNG_COLOR_TYPE_PALETTE, 8, 0}, {PNG_COLOR_TYPE_PALETTE, 8, 3}, {PNG_COLOR_TYPE_PALETTE, 4, 5},
    {PNG_COLOR_TYPE_RGB, 8, 0},
};
// The widths vary how rows end: 13 pixels at 1 bit fill 2 bytes with 3 bits unused, while 31
// pixels at 4 bits take 16 bytes and need no padding.
const uint32_t kWidths[] = {1, 3, 7, 13, 31, 100};
const uint32_t kHeights[] = {1, 5, 17};

TEST_F(PngModule, ReadsLibpngFilesOfEveryAcceptedKind) {
    uint32_t seed = 1;
    for (const ReadCase &c : kReadCases) {
        for (uint32_t w : kWidths) {
            for (uint32_t hgt : kHeights) {
                pngfix::PngKind s;
                s.width = w;
                s.height = hgt;
                s.colorType = c.colorType;
                s.bitDepth = c.bitDepth;
                s.paletteEntries = c.paletteEntries;
                // Each file gets its own seed, so no two share a random sequence, and a rerun
                // makes the same files. The name uses the value after the increment, so seed 1
                // makes lib2.png.
                s.seed = seed++;
                std::string path = dir.file("lib" + std::to_string(seed) + ".png");
                pngfix::WritePng(path, s);
                ExpectReadsLikeLibpng(path);
                // A fatal assertion in the helper leaves only the helper. Without this check the
                // loops would go on through all the remaining files.
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST_F(PngModule, ReadsImageMagickFilesOfEveryAcceptedKind) {
    if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick convert missing";
    for (uint32_t w : {1u, 5u, 37u, 99u}) {
        for (int depth : {1, 2, 4, 8}) {
            std::string path = dir.file("im_p" + std::to_string(depth) + "_" + std::to_string(w) + ".png");
            std::string cmd = "convert -size " + std::to_string(w) + "x9 plasma:fractal -colors " +
                              std::to_string(1 << depth) + " -define png:bit-depth=" + std::to_string(depth) +
                              " -define png:color-type=3 PNG8:" + path;
            ASSERT_EQ(rixtest::Run(cmd), 0) << cmd;
            // Confirms that convert really produced the wanted depth and colour type. Otherwise
            // the case could pass while testing a different kind of file.
            Decoded d = pngfix::ReadPng(path);
            ASSERT_EQ(d.colorType, PNG_COLOR_TYPE_PALETTE) << cmd;
            ASSERT_EQ(d.bitDepth, depth) << cmd;
            ExpectReadsLikeLibpng(path);
        }
        std::string path = dir.file("im_rgb_" + std::to_string(w) + ".png");
        std::string cmd = "convert -size " + std::to_string(w) + "x7 plasma:fractal PNG24:" + path;
        ASSERT_EQ(rixtest::Run(cmd), 0) << cmd;
        ASSERT_EQ(pngfix::ReadPng(path).colorType, PNG_COLOR_TYPE_RGB);
        ExpectReadsLikeLibpng(path);
    }
}

TEST_F(PngModule, RefusesUnsupportedKindsAtOpen) {
    // Valid PNG files of kinds the module does not take: 16-bit samples, gray, alpha, and
    // interlaced files even where the colour type and depth are accepted.
    struct Refused {
        int colorType, bitDepth, interlace;
    } cases[] = {
        {PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_NONE},      {PNG_COLOR_TYPE_GRAY, 1, PNG_INTERLACE_NONE},
        {PNG_COLOR_TYPE_GRAY, 2, PNG_INTERLACE_NONE},      {PNG_COLOR_TYPE_GRAY, 4, PNG_INTERLACE_NONE},
        {PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE},      {PNG_COLOR_TYPE_GRAY, 16, PNG_INTERLACE_NONE},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_INTERLACE_NONE}, {PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE},
        {PNG_COLOR_TYPE_RGB_ALPHA, 16, PNG_INTERLACE_NONE}, {PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_ADAM7},
        {PNG_COLOR_TYPE_PALETTE, 4, PNG_INTERLACE_ADAM7},
    };
    int n = 0;
    for (const Refused &c : cases) {
        pngfix::PngKind s;
        s.width = 9;
        s.height = 4;
        s.colorType = c.colorType;
        s.bitDepth = c.bitDepth;
        s.interlace = c.interlace;
        std::string path = dir.file("refused" + std::to_string(n++) + ".png");
        pngfix::WritePng(path, s);
        ExpectRefused(path);
    }
    // A plain return and not a skip, since the files made with libpng have already been tested at
    // this point.
    if (!HaveTool("convert")) return;
    // Each entry ends in the format prefix of the output name, so the path is appended directly
    // behind it without a space.
    const char *kinds[] = {"PNG48:", "PNG32:", "-define png:color-type=0 PNG:",
                           "-define png:color-type=4 PNG:", "-interlace PNG PNG24:"};
    for (const char *k : kinds) {
        std::string path = dir.file("imrefused" + std::to_string(n++) + ".png");
        std::string cmd = std::string("convert -size 11x5 plasma:fractal ") + k + path;
        ASSERT_EQ(rixtest::Run(cmd), 0) << cmd;
        ExpectRefused(path);
    }
}

// Offset of the first chunk with the given name, or 0.
size_t FindChunk(const std::vector<unsigned char> &bytes, const char *name) {
    // Chunks begin after the 8 signature bytes. The condition keeps the length and name of a chunk
    // inside the data before they are read.
    for (size_t pos = 8; pos + 8 <= bytes.size();) {
        uint32_t len = (uint32_t(bytes[pos]) << 24) | (uint32_t(bytes[pos + 1]) << 16) |
                       (uint32_t(bytes[pos + 2]) << 8) | bytes[pos + 3];
        if (std::memcmp(&bytes[pos + 4], name, 4) == 0) return pos;
        // A chunk is 4 bytes of length, 4 of name, the data and 4 of CRC. An IHDR at 8 with 13
        // data bytes puts the next chunk at 33.
        pos += 12 + static_cast<size_t>(len);
    }
    // No chunk can start at 0, where the signature is, so 0 is free to mean not found.
    return 0;
}

TEST_F(PngModule, CorruptAndTruncatedFilesGiveDecodeQuietly) {
    pngfix::PngKind s;
    s.width = 64;
    s.height = 40;
    std::string good = dir.file("good.png");
    pngfix::WritePng(good, s);
    std::vector<unsigned char> bytes = ReadFile(good);
    size_t ihdr = FindChunk(bytes, "IHDR"), idat = FindChunk(bytes, "IDAT");
    // A missing IDAT would give offset 0, and the damage below would then hit the signature and
    // test something else.
    ASSERT_GT(idat, 0u);
    uint32_t idatLen = (uint32_t(bytes[idat]) << 24) | (uint32_t(bytes[idat + 1]) << 16) |
                       (uint32_t(bytes[idat + 2]) << 8) | bytes[idat + 3];

    // A broken IHDR CRC fails the open.
    std::vector<unsigned char> b = bytes;
    // Skips length and name (8 bytes) and the 13 header bytes, so the change lands on the first
    // CRC byte, at offset 29, and the header fields stay valid.
    b[ihdr + 8 + 13] ^= 0x55;
    WriteFile(dir.file("ihdrcrc.png"), b);
    ExpectRefused(dir.file("ihdrcrc.png"));

    // Truncations inside the signature or the header fail the open.
    for (size_t len : {0ul, 5ul, 8ul, 20ul, ihdr + 8 + 13}) {
        // The lengths cut before and in the signature, right behind it, in the middle of the IHDR
        // data, and just before its CRC. The same path is rewritten each time.
        WriteFile(dir.file("short.png"), bytes.data(), len);
        ExpectRefused(dir.file("short.png"));
    }

    // Damage behind the header: the open succeeds, PngRead answers RIXERR_DECODE; the handle
    // then has no read structures and closes normally.
    std::vector<std::vector<unsigned char>> damaged;
    b = bytes;
    // Only the checksum is changed here. The compressed pixels are whole, so the failure must come
    // from the CRC check.
    b[idat + 8 + idatLen] ^= 0x01;  // IDAT CRC
    damaged.push_back(b);
    b = bytes;
    b[idat + 8 + idatLen / 2] ^= 0xFF;  // deflate data (the CRC is fixed up below)
    {
        // A chunk's CRC covers the name and the data but not the length, hence the start at idat +
        // 4 and the 4 extra bytes. It is stored high byte first. With a matching CRC, the damage
        // can show only when the data is inflated.
        uint32_t crc = static_cast<uint32_t>(crc32(0, &b[idat + 4], idatLen + 4));
        b[idat + 8 + idatLen + 0] = static_cast<unsigned char>(crc >> 24);
        b[idat + 8 + idatLen + 1] = static_cast<unsigned char>(crc >> 16);
        b[idat + 8 + idatLen + 2] = static_cast<unsigned char>(crc >> 8);
        b[idat + 8 + idatLen + 3] = static_cast<unsigned char>(crc);
    }
    damaged.push_back(b);
    // The cuts fall in the compressed data, after 2 of the 4 CRC bytes of the IDAT, and one byte
    // before the end of the file. In the last one all pixels are present, so a read has to go
    // through to IEND before it reports success.
    for (size_t len : {idat + 8 + idatLen / 3, idat + 8 + idatLen + 2, bytes.size() - 1})
        damaged.emplace_back(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(len));

    int n = 0;
    for (const auto &d : damaged) {
        SCOPED_TRACE(n);
        std::string path = dir.file("damaged" + std::to_string(n++) + ".png");
        WriteFile(path, d);
        StderrCapture err;
        Fd fd(path);
        RixHandle *h = nullptr;
        // The same open that refuses a bad header must succeed here, because the damage lies in
        // data it does not need.
        ASSERT_EQ(api.open(fd.get(), &h, RIXOPEN_READ, 0), 0u);
        std::vector<uint8_t> buf(CommonStride(s.width, 24) * s.height);
        EXPECT_EQ(api.read(h, buf.data()), RIXERR_DECODE);
        // The second call checks that a failed read leaves the handle usable enough to answer with
        // the same status and then to close.
        EXPECT_EQ(api.read(h, buf.data()), RIXERR_DECODE);
        EXPECT_EQ(api.close(h), 0u);
        EXPECT_EQ(err.text(), "");
    }
}

TEST_F(PngModule, ReadRefusesAttributesThatNoLongerMatchTheFile) {
    pngfix::PngKind s;
    s.width = 10;
    s.height = 6;
    std::string path = dir.file("rgb.png");
    pngfix::WritePng(path, s);
    Fd fd(path);
    RixHandle *h = nullptr;
    ASSERT_EQ(api.open(fd.get(), &h, RIXOPEN_READ, 0), 0u);
    const size_t stride = CommonStride(10, 24), size = stride * 6;
    // The 64 extra bytes stand behind the image. 10 pixels take 30 bytes, padded to 32, so 6 rows
    // need 192 bytes and nothing beyond them may change.
    std::vector<uint8_t> buf(size + 64, kFill);

    ASSERT_EQ(api.setU32(h, RIXATTR_WIDTH, 3), 0u);  // a smaller buffer row
    // Setting the attribute succeeds, as the comparison with the file is made by the read. A
    // caller who sizes the buffer from the width 3 would have too little room for rows of 10
    // pixels.
    EXPECT_EQ(api.read(h, buf.data()), RIXERR_ILLEGAL_VALUE);
    ASSERT_EQ(api.setU32(h, RIXATTR_WIDTH, 10), 0u);
    ASSERT_EQ(api.setU32(h, RIXATTR_HEIGHT, 7), 0u);  // more rows than the file has
    EXPECT_EQ(api.read(h, buf.data()), RIXERR_ILLEGAL_VALUE);
    ASSERT_EQ(api.setU32(h, RIXATTR_HEIGHT, 2), 0u);  // fewer rows than the file has
    EXPECT_EQ(api.read(h, buf.data()), RIXERR_ILLEGAL_VALUE);
    // Checked after all three refusals: the sizes are compared before the first row is stored, so
    // the buffer is still all filler.
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t v) { return v == kFill; }));

    // With the true height back, the same handle reads normally, so the refusals did no lasting
    // harm to it.
    ASSERT_EQ(api.setU32(h, RIXATTR_HEIGHT, 6), 0u);
    EXPECT_EQ(api.read(h, buf.data()), 0u);
    EXPECT_TRUE(std::all_of(buf.begin() + static_cast<ptrdiff_t>(size), buf.end(),
                            [](uint8_t v) { return v == kFill; }));
    EXPECT_EQ(api.close(h), 0u);
}

TEST_F(PngModule, RgbRowsArriveBottomFirstAsBlueGreenRed) {
    // 3 x 2: the top row is red, green, blue pixels, the bottom row 1 2 3, 4 5 6, 7 8 9.
    std::string path = dir.file("3x2.png");
    {
        FILE *f = fopen(path.c_str(), "wb");
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, f);
        // The three zeros after the colour type stand for no interlace and the standard
        // compression and filter methods.
        png_set_IHDR(png, info, 3, 2, 8, PNG_COLOR_TYPE_RGB, 0, 0, 0);
        png_write_info(png, info);
        uint8_t top[9] = {255, 0, 0, 0, 255, 0, 0, 0, 255}, bottom[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        png_write_row(png, top);
        png_write_row(png, bottom);
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        fclose(f);
    }
    Fd fd(path);
    RixHandle *h = nullptr;
    ASSERT_EQ(api.open(fd.get(), &h, RIXOPEN_READ, 0), 0u);
    // Two rows of 12 bytes, 9 for the pixels and 3 of padding. The zeros here are also the
    // expected pad bytes below, as the read leaves them alone.
    std::vector<uint8_t> buf(24, 0);
    ASSERT_EQ(api.read(h, buf.data()), 0u);
    // The bottom row comes first, and its pixel 1 2 3 becomes 3 2 1. The red pixel 255 0 0 at the
    // top left follows at offset 12 as 0 0 255.
    const std::vector<uint8_t> want = {3, 2, 1, 6, 5, 4, 9, 8, 7, 0, 0, 0,
                                       0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0};
    EXPECT_EQ(buf, want);
    EXPECT_EQ(api.close(h), 0u);
}

// Random blue-green-red rows in the common layout.
std::vector<uint8_t> RandomPixels(uint32_t w, uint32_t h, uint32_t seed) {
    // The pad bytes at the end of each row are random too, so a writer that let them into the file
    // would be noticed. The fixed seed makes the pixels repeatable.
    std::mt19937 rng(seed);
    std::vector<uint8_t> px(CommonStride(w, 24) * h);
    for (auto &b : px) b = static_cast<uint8_t>(rng());
    return px;
}

// Writes pixels to path through the module; answers PngWrite's status.
KsRc WriteThroughModule(const Api &api, const std::string &path, uint32_t w, uint32_t h,
                        const std::vector<uint8_t> &px, bool setDepth = true) {
    Fd fd(path, O_RDWR | O_CREAT | O_TRUNC);
    RixHandle *handle = nullptr;
    KsRc rc = api.open(fd.get(), &handle, RIXOPEN_WRITE, 0);
    // Without a handle there is nothing to close, so the open's status goes straight back.
    if (rc != 0) return rc;
    api.setU32(handle, RIXATTR_WIDTH, w);
    api.setU32(handle, RIXATTR_HEIGHT, h);
    // When left out, the handle's own defaults for depth and colour type have to describe 24-bit
    // RGB, since the caller's pixels are in that form either way.
    if (setDepth) {
        api.setU32(handle, RIXATTR_BITS_PER_PIXEL, 24);
        api.setU32(handle, RIXATTR_COLOR_TYPE, RIXCOLOR_RGB);
    }
    rc = api.write(handle, px.data());
    // The handle is closed whether or not the write succeeded. The name crc means the close's
    // status here, not a checksum.
    KsRc crc = api.close(handle);
    // The write's failure takes precedence, and a failed close counts only after a good write.
    return rc ? rc : crc;
}

TEST_F(PngModule, WrittenFilesPassPngcheckAndDecodeToThePixelsWritten) {
    uint32_t seed = 100;
    for (uint32_t w : {1u, 2u, 3u, 5u, 17u, 64u, 333u}) {
        for (uint32_t hgt : {1u, 2u, 7u}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(hgt));
            std::string path = dir.file("w" + std::to_string(w) + "x" + std::to_string(hgt) + ".png");
            std::vector<uint8_t> px = RandomPixels(w, hgt, seed++);
            StderrCapture err;
            // The seed has already been advanced, so its parity alternates between files: the
            // first, with 101, relies on the default depth and colour type, and the next sets
            // them.
            ASSERT_EQ(WriteThroughModule(api, path, w, hgt, px, seed % 2 == 0), 0u);
            EXPECT_EQ(err.text(), "");

            Decoded d = pngfix::ReadPng(path);
            ASSERT_EQ(d.width, w);
            ASSERT_EQ(d.height, hgt);
            EXPECT_EQ(d.bitDepth, 8);
            EXPECT_EQ(d.colorType, PNG_COLOR_TYPE_RGB);
            EXPECT_EQ(d.interlace, PNG_INTERLACE_NONE);
            // At least a header, one data chunk and an end chunk. The size is asserted first
            // because front and back need a list that is not empty.
            ASSERT_GE(d.chunks.size(), 3u);
            EXPECT_EQ(d.chunks.front(), "IHDR");
            EXPECT_EQ(d.chunks.back(), "IEND");
            // Nothing but image data may stand between the first and last chunk, so the module
            // adds no text, time or resolution chunks.
            for (size_t i = 1; i + 1 < d.chunks.size(); ++i) EXPECT_EQ(d.chunks[i], "IDAT");

            const size_t stride = CommonStride(w, 24);
            std::vector<uint8_t> rgb;  // top row first, red green blue, as ImageMagick gives
            for (uint32_t r = 0; r < hgt; ++r) {
                // Goes from the top row of the picture down, which is from the end of the
                // bottom-first buffer to its start.
                const uint8_t *src = px.data() + (hgt - 1 - r) * stride;
                for (uint32_t x = 0; x < w; ++x) {
                    ASSERT_EQ(d.rows[r][3 * x + 0], src[3 * x + 2]);
                    ASSERT_EQ(d.rows[r][3 * x + 1], src[3 * x + 1]);
                    ASSERT_EQ(d.rows[r][3 * x + 2], src[3 * x + 0]);
                    rgb.insert(rgb.end(), {src[3 * x + 2], src[3 * x + 1], src[3 * x + 0]});
                }
            }
            // The external tools are optional. The libpng comparison above has run in any case.
            if (HaveTool("pngcheck")) {
                std::string out;
                EXPECT_EQ(rixtest::Run("pngcheck '" + path + "'", &out), 0) << out;
            }
            if (HaveTool("convert")) {
                std::string raw = path + ".rgb";
                // The raw output has neither a header nor row padding, so it must equal the
                // samples collected in rgb byte for byte.
                ASSERT_EQ(rixtest::Run("convert '" + path + "' -depth 8 rgb:'" + raw + "'"), 0);
                EXPECT_EQ(ReadFile(raw), std::vector<unsigned char>(rgb.begin(), rgb.end()));
            }
            // The module reads back what it wrote.
            ExpectReadsLikeLibpng(path);
        }
    }
}

TEST_F(PngModule, WriteStoresBlueGreenRedAsRedGreenBlue) {
    std::string path = dir.file("2x2.png");
    // Two pixels take 6 bytes, padded to 8, and two rows make 16.
    std::vector<uint8_t> px(16, 0);
    px[0] = 1, px[1] = 2, px[2] = 3;  // bottom-left pixel
    ASSERT_EQ(WriteThroughModule(api, path, 2, 2, px), 0u);
    Decoded d = pngfix::ReadPng(path);
    // The first pixel in the buffer belongs to the bottom row, so it turns up in row 1 of the
    // file, with 1 2 3 stored as 3 2 1.
    EXPECT_EQ(d.rows[1][0], 3);
    EXPECT_EQ(d.rows[1][1], 2);
    EXPECT_EQ(d.rows[1][2], 1);
    EXPECT_EQ((std::vector<std::string>{"IHDR", "IDAT", "IEND"}), d.chunks);
}

TEST_F(PngModule, WriteRefusals) {
    std::vector<uint8_t> px = RandomPixels(4, 4, 7);
    std::string path = dir.file("out.png");
    {
        // A second image on one handle.
        Fd fd(path, O_RDWR | O_CREAT | O_TRUNC);
        RixHandle *h = nullptr;
        ASSERT_EQ(api.open(fd.get(), &h, RIXOPEN_WRITE, 0), 0u);
        api.setU32(h, RIXATTR_WIDTH, 4);
        api.setU32(h, RIXATTR_HEIGHT, 4);
        EXPECT_EQ(api.write(h, px.data()), 0u);
        // One handle writes one file, and PNG holds one image. The pngcheck run after the close
        // shows that the refused call added nothing to the finished file.
        EXPECT_EQ(api.write(h, px.data()), RIXERR_ILLEGAL_MODE);
        EXPECT_EQ(api.close(h), 0u);
        std::string out;
        EXPECT_EQ(rixtest::Run("pngcheck '" + path + "'", &out), 0) << out;
    }
    {
        // No size, or a colour type that is not RGB.
        Fd fd(path, O_RDWR | O_CREAT | O_TRUNC);
        RixHandle *h = nullptr;
        ASSERT_EQ(api.open(fd.get(), &h, RIXOPEN_WRITE, 0), 0u);
        // Neither width nor height is set yet, so there is no image to describe, and this is found
        // before anything is written.
        EXPECT_EQ(api.write(h, px.data()), RIXERR_TYPE_NOT_SET);
        api.setU32(h, RIXATTR_WIDTH, 4);
        api.setU32(h, RIXATTR_HEIGHT, 4);
        api.setU32(h, RIXATTR_COLOR_TYPE, RIXCOLOR_PALETTE);
        EXPECT_EQ(api.write(h, px.data()), RIXERR_COLOR_NOT_SUPPORTED);
        // A refused write leaves the handle free for its image.
        api.setU32(h, RIXATTR_COLOR_TYPE, RIXCOLOR_RGB);
        EXPECT_EQ(api.write(h, px.data()), 0u);
        EXPECT_EQ(api.close(h), 0u);
        // The file decodes with the right width, so the two refused calls left no partial output
        // ahead of the image.
        EXPECT_EQ(pngfix::ReadPng(path).width, 4u);
    }
    {
        // Read and attribute handles do not write.
        pngfix::PngKind s;
        pngfix::WritePng(path, s);
        Fd fd(path);
        RixHandle *h = nullptr;
        ASSERT_EQ(api.open(fd.get(), &h, RIXOPEN_READ, 0), 0u);
        EXPECT_EQ(api.write(h, px.data()), RIXERR_ILLEGAL_MODE);
        EXPECT_EQ(api.close(h), 0u);
        // Attribute handles need no file, so -1 is accepted as the descriptor. Even with a valid
        // size set, the mode alone rules out a write.
        ASSERT_EQ(api.open(-1, &h, RIXOPEN_ATTRIBUTES, 0), 0u);
        api.setU32(h, RIXATTR_WIDTH, 4);
        api.setU32(h, RIXATTR_HEIGHT, 4);
        EXPECT_EQ(api.write(h, px.data()), RIXERR_ILLEGAL_MODE);
        EXPECT_EQ(api.close(h), 0u);
    }
    {
        // A stream that cannot be written: RIXERR_FILE_WRITE, nothing printed.
        StderrCapture err;
        // The file exists from the blocks before, so a read-only open gives a valid descriptor on
        // which each write fails.
        Fd fd(path, O_RDONLY);
        RixHandle *h = nullptr;
        ASSERT_EQ(api.open(fd.get(), &h, RIXOPEN_WRITE, 0), 0u);
        api.setU32(h, RIXATTR_WIDTH, 4);
        api.setU32(h, RIXATTR_HEIGHT, 4);
        EXPECT_EQ(api.write(h, px.data()), RIXERR_FILE_WRITE);
        // The failure was already reported by the write, and the close only releases the handle
        // and answers 0.
        EXPECT_EQ(api.close(h), 0u);
        EXPECT_EQ(err.text(), "");
    }
}

TEST_F(PngModule, ExportsExactlyItsEntryPoints) {
    std::vector<std::string> want = {"PngCheck", "PngClose",   "PngOpen",  "PngQueryAttr",
                                     "PngRead",  "PngSetAttr", "PngWrite", "RixCheck",
                                     "RixOpen",  "RixOpenXio", "_RixCheck", "_RixOpen"};
    // Vectors compare element by element, so the order has to be fixed. As the lists must be
    // equal, an additional export fails the test just as a missing one does.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ExportedSymbols("librixpng.so"), want);
}

TEST_F(PngModule, Check) {
    const unsigned char sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    // The same check is exported under three names, and all three must give the same answers.
    for (RixCheckProc check : {api.check, api.rixCheck, api.rixCheckAlias}) {
        EXPECT_EQ(check(sig, 8), 1);
        // The first 4 signature bytes are enough for a yes, 3 are too few even though they match.
        // Null data is answered with 0 whatever the length says.
        EXPECT_EQ(check(sig, 4), 1);
        EXPECT_EQ(check(sig, 3), 0);
        EXPECT_EQ(check("GIF89a", 6), 0);
        EXPECT_EQ(check(nullptr, 8), 0);
    }
}

TEST_F(PngModule, OpenModesAndHandleFields) {
    pngfix::PngKind s;
    std::string path = dir.file("one.png");
    pngfix::WritePng(path, s);
    Fd fd(path);
    RixHandle *h = reinterpret_cast<RixHandle *>(1);
    // A mode without any flag is refused before the file matters. The pointer is preset before
    // each failing call to show that each one clears it.
    EXPECT_EQ(api.open(fd.get(), &h, 0, 0), RIXERR_ILLEGAL_MODE);
    EXPECT_EQ(h, nullptr);
    h = reinterpret_cast<RixHandle *>(1);
    // Here the mode is valid and the descriptor is not, and that is reported as a decode failure,
    // like an unreadable file.
    EXPECT_EQ(api.open(-1, &h, RIXOPEN_READ, 0), RIXERR_DECODE);
    EXPECT_EQ(h, nullptr);
    h = reinterpret_cast<RixHandle *>(1);
    EXPECT_EQ(api.openXio(nullptr, &h, 0), RIXERR_ILLEGAL_MODE);
    EXPECT_EQ(h, nullptr);

    // The three names share one descriptor in turn, so an open cannot rely on the file position:
    // the one before has already read from the file.
    for (RixOpenProc open : {api.open, api.rixOpen, api.rixOpenAlias}) {
        ASSERT_EQ(open(fd.get(), &h, RIXOPEN_READ, 0), 0u);
        EXPECT_STREQ(h->signature, "RIX PNG");
        EXPECT_STREQ(h->extension, "PNG");
        EXPECT_STREQ(h->description, "Portable Network Graphics");
        EXPECT_EQ(h->fileHandle, fd.get());
        EXPECT_EQ(h->formatId, 0u);
        EXPECT_EQ(h->compression, 0u);
        EXPECT_EQ(h->mode, RIXOPEN_READ);
        // The progress record points back at its own handle, so a callback that receives only the
        // record can reach the handle.
        EXPECT_EQ(h->progress.handle, h);
        // The procs in the handle must be the exported functions themselves, so a host may call
        // either. The casts let the test macro compare and print function pointers.
        EXPECT_EQ(reinterpret_cast<void *>(h->procs.Close), reinterpret_cast<void *>(api.close));
        EXPECT_EQ(reinterpret_cast<void *>(h->procs.Read), reinterpret_cast<void *>(api.read));
        EXPECT_EQ(reinterpret_cast<void *>(h->procs.Write), reinterpret_cast<void *>(api.write));
        EXPECT_EQ(reinterpret_cast<void *>(h->procs.QueryAttr), reinterpret_cast<void *>(api.query));
        EXPECT_EQ(reinterpret_cast<void *>(h->procs.SetAttr), reinterpret_cast<void *>(api.set));
        // The extended procs are null, so a host has to test them before calling.
        EXPECT_EQ(h->procs.ReadImageExt, nullptr);
        EXPECT_EQ(h->procs.WriteImageExt, nullptr);
        EXPECT_NE(h->xio, nullptr);
        EXPECT_EQ(h->procs.Close(h), 0u);
    }

    // Without a file there is no stream and no page, but the descriptor passed in is still
    // recorded as it was given.
    ASSERT_EQ(api.open(-1, &h, RIXOPEN_ATTRIBUTES, 0), 0u);
    EXPECT_EQ(h->fileHandle, -1);
    EXPECT_EQ(h->xio, nullptr);
    EXPECT_EQ(h->pageCount, 0u);
    std::vector<uint8_t> buf(1, 0xFF);
    EXPECT_EQ(api.read(h, buf.data()), RIXERR_ILLEGAL_MODE);
    EXPECT_EQ(api.close(h), 0u);

    ASSERT_EQ(api.openXio(nullptr, &h, RIXOPEN_ATTRIBUTES), 0u);
    // Opened through a stream record there is no descriptor to keep, and the field is 0 here,
    // unlike the -1 stored above.
    EXPECT_EQ(h->fileHandle, 0);
    EXPECT_EQ(api.close(h), 0u);
}

TEST_F(PngModule, BadHandles) {
    RixHandle fake{};
    // Copies 8 bytes, the 7 characters and the terminating zero, so this is a well-formed
    // signature of another kind of handle.
    std::memcpy(fake.signature, "RIX JPG", 8);
    uint32_t v = 0;
    // Both handles must be turned away by each proc before anything else in them is used. The rest
    // of the fake one is zero, procs and stream included.
    for (RixHandle *h : {static_cast<RixHandle *>(nullptr), &fake}) {
        EXPECT_EQ(api.close(h), RIXERR_ILLEGAL_HANDLE);
        EXPECT_EQ(api.read(h, &v), RIXERR_ILLEGAL_HANDLE);
        EXPECT_EQ(api.write(h, &v), RIXERR_ILLEGAL_HANDLE);
        EXPECT_EQ(api.query(h, RIXATTR_WIDTH, 4, &v), RIXERR_ILLEGAL_HANDLE);
        EXPECT_EQ(api.set(h, RIXATTR_WIDTH, 4, &v), RIXERR_ILLEGAL_HANDLE);
    }
}

// Serves only as an address to store and compare. No image is read or written in the test that
// uses it.
int32_t Progress(RixProgress *) { return 0; }

TEST_F(PngModule, SetAndQueryAttributes) {
    RixHandle *h = nullptr;
    ASSERT_EQ(api.open(-1, &h, RIXOPEN_ATTRIBUTES, 0), 0u);
    struct Stored {
        uint32_t id, value;
    } stored[] = {{RIXATTR_WIDTH, 640},        {RIXATTR_HEIGHT, 480},        {RIXATTR_X_RESOLUTION, 3937},
                  {RIXATTR_Y_RESOLUTION, 7874}, {RIXATTR_COLOR_TYPE, RIXCOLOR_RGB}, {RIXATTR_BITS_PER_PIXEL, 24},
                  {RIXATTR_PAGE, 1},            {RIXATTR_PROGRESS_USER, 99}};
    // Each value is read back right after it is set, so a store into the wrong field shows up
    // under the id named in the trace.
    for (const Stored &s : stored) {
        SCOPED_TRACE(s.id);
        EXPECT_EQ(api.setU32(h, s.id, s.value), 0u);
        EXPECT_EQ(api.u32(h, s.id), s.value);
    }
    EXPECT_EQ(api.setU32(h, RIXATTR_PROGRESS_RESULT, 5), 0u);
    // Looked up in the record itself, because here the handle's public field is what has to
    // change.
    EXPECT_EQ(h->progress.result, 5);

    RixProgressProc proc = Progress;
    EXPECT_EQ(api.set(h, RIXATTR_PROGRESS_PROC, sizeof proc, &proc), 0u);
    EXPECT_EQ(h->progress.proc, proc);
    // The length must be that of a function pointer, 8 bytes on a 64-bit platform, so 4 bytes are
    // refused and not taken as half an address.
    EXPECT_EQ(api.set(h, RIXATTR_PROGRESS_PROC, 4, &proc), RIXERR_ILLEGAL_VALUE);

    StderrCapture err;
    EXPECT_EQ(api.setU32(h, RIXATTR_BITS_PER_PIXEL, 8), RIXERR_COLOR_NOT_SUPPORTED);
    // A refused value must not be stored: the depth is still the 24 set in the loop above.
    EXPECT_EQ(api.u32(h, RIXATTR_BITS_PER_PIXEL), 24u);
    // Page 1 was accepted above, and a PNG file has no second page to select.
    EXPECT_EQ(api.setU32(h, RIXATTR_PAGE, 2), RIXERR_ATTR_NOT_SUPPORTED);
    for (uint32_t id : {RIXATTR_SCALED_WIDTH, RIXATTR_SCALED_HEIGHT, RIXATTR_COMPRESSION, RIXATTR_COLOR_MAP,
                        RIXATTR_QUALITY, RIXATTR_PROGRESSIVE, RIXATTR_FILE_HANDLE})
        EXPECT_EQ(api.setU32(h, id, 1), RIXERR_ATTR_NOT_SUPPORTED) << id;
    // Refusals are told by the status alone, and standard error has to stay empty through the
    // whole group.
    EXPECT_EQ(err.text(), "");

    EXPECT_EQ(api.u32(h, RIXATTR_FEATURES), 3u);
    EXPECT_EQ(api.u32(h, RIXATTR_FEATURES_EX), 3u);
    EXPECT_EQ(api.u32(h, RIXATTR_SUPPORTED_COMPRESSIONS), RIXCOMP_NONE | RIXCOMP_LZW);
    EXPECT_EQ(api.u32(h, RIXATTR_FORMAT_ID), 0u);
    KsRc rc;
    // The value is ignored. Only the status that the helper passes out through rc is of interest.
    api.u32(h, RIXATTR_DEFAULT_COMPRESSION, &rc);
    EXPECT_EQ(rc, RIXERR_ATTR_NOT_SUPPORTED);
    api.u32(h, RIXATTR_QUALITY, &rc);
    EXPECT_EQ(rc, RIXERR_ATTR_NOT_SUPPORTED);
    char text[16];
    EXPECT_EQ(api.query(h, RIXATTR_EXTENSION, sizeof text, text), 0u);
    EXPECT_STREQ(text, "PNG");
    char desc[64];
    EXPECT_EQ(api.query(h, RIXATTR_DESCRIPTION, sizeof desc, desc), 0u);
    EXPECT_STREQ(desc, "Portable Network Graphics");
    EXPECT_EQ(api.close(h), 0u);
}

// A value shorter than a u32 is read only as far as its length goes, whatever the id: the bytes end
// at a page without access, so a read past them faults.
TEST_F(PngModule, ShortValuesAreReadOnlyWithinTheirLength) {
    RixHandle *h = nullptr;
    ASSERT_EQ(api.open(-1, &h, RIXOPEN_ATTRIBUTES, 0), 0u);
    const unsigned char bytes[] = {24, 0, 0};
    StderrCapture err;
    // The statuses are not checked, since a set may well be refused. What counts is that no id
    // makes the module read beyond the length, which would end the program with a fault.
    for (uint32_t id : AttributeIdsToTry())
        for (uint32_t length = 0; length < 4; ++length) {
            GuardedBytes value(bytes, length);
            api.set(h, id, length, value.get());
        }
    err.text();
    const unsigned char width[] = {0x34, 0x12};
    GuardedBytes w(width, sizeof width);
    // Two bytes are accepted for a 32-bit attribute. They are the low ones, and the missing upper
    // bytes count as zero, so 0x34 0x12 gives 0x1234.
    EXPECT_EQ(api.set(h, RIXATTR_WIDTH, 2, w.get()), 0u);
    EXPECT_EQ(api.u32(h, RIXATTR_WIDTH), 0x1234u);
    GuardedBytes bpp(bytes, 1);
    // A single byte is enough for a depth of 24, and it passes the same check of allowed values as
    // a full one.
    EXPECT_EQ(api.set(h, RIXATTR_BITS_PER_PIXEL, 1, bpp.get()), 0u);
    EXPECT_EQ(api.u32(h, RIXATTR_BITS_PER_PIXEL), 24u);
    EXPECT_EQ(api.close(h), 0u);
}

TEST_F(PngModule, TwoBitPaletteColorMap) {
    pngfix::PngKind s;
    s.width = 5;
    s.height = 3;
    s.colorType = PNG_COLOR_TYPE_PALETTE;
    s.bitDepth = 2;
    std::vector<png_color> pal;
    std::string path = dir.file("p2.png");
    // The palette comes from the writer, not from a decoder, so the map is checked against the
    // colours that went into the file.
    pngfix::WritePng(path, s, &pal);
    Fd fd(path);
    RixHandle *h = nullptr;
    ASSERT_EQ(api.open(fd.get(), &h, RIXOPEN_READ, 0), 0u);
    EXPECT_EQ(api.u32(h, RIXATTR_BITS_PER_PIXEL), 2u);
    EXPECT_EQ(api.u32(h, RIXATTR_COLOR_TYPE), RIXCOLOR_PALETTE);
    // A depth of 2 bits has 4 colours of 4 bytes each, which makes exactly 16 bytes.
    uint8_t map[16];
    ASSERT_EQ(api.query(h, RIXATTR_COLOR_MAP, sizeof map, map), 0u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(map[4 * i], pal[i].blue);
        EXPECT_EQ(map[4 * i + 1], pal[i].green);
        EXPECT_EQ(map[4 * i + 2], pal[i].red);
        EXPECT_EQ(map[4 * i + 3], 0);
    }
    // One byte less than the map needs is refused as a whole; a partial map is not handed out.
    EXPECT_EQ(api.query(h, RIXATTR_COLOR_MAP, 15, map), RIXERR_ILLEGAL_VALUE);
    EXPECT_EQ(api.close(h), 0u);
}

}  // namespace

namespace {

// Hand-built files: the signature and chunks with their CRCs, for layouts no encoder writes.
void PutU32BE(std::vector<uint8_t> &out, uint32_t v) {
    out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

void Chunk(std::vector<uint8_t> &file, const char *name, const std::vector<uint8_t> &data) {
    // The length field counts the data only, neither the name nor the CRC.
    PutU32BE(file, static_cast<uint32_t>(data.size()));
    // Taken after the length has been written, since the CRC runs from the name to the end of the
    // data. For a chunk without data it covers just the 4 name bytes.
    size_t start = file.size();
    file.insert(file.end(), name, name + 4);
    file.insert(file.end(), data.begin(), data.end());
    PutU32BE(file, static_cast<uint32_t>(crc32(0, &file[start], static_cast<uInt>(file.size() - start))));
}

std::vector<uint8_t> Ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t color) {
    std::vector<uint8_t> d;
    PutU32BE(d, w);
    PutU32BE(d, h);
    // Completes the 13 bytes of an IHDR. The zeros are compression, filter and interlace, and the
    // values are not checked, so invalid headers can be built.
    d.insert(d.end(), {depth, color, 0, 0, 0});
    return d;
}

// Deflated rows of `rowBytes` bytes (filter byte 0 in front of each) for `rows` rows.
std::vector<uint8_t> Deflated(size_t rowBytes, size_t rows, uint8_t value) {
    std::vector<uint8_t> raw;
    for (size_t r = 0; r < rows; ++r) {
        // Filter 0 means the bytes stand for themselves, so each decoded sample equals the value
        // given. 3 rows of 7 bytes make 24 bytes before compression.
        raw.push_back(0);
        raw.insert(raw.end(), rowBytes, value);
    }
    // Starts as the worst-case size for the buffer. compress replaces it with the real length, to
    // which the result is then cut.
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> out(n);
    compress(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()));
    out.resize(n);
    return out;
}

std::vector<uint8_t> Palette(size_t entries) {
    std::vector<uint8_t> p;
    // The products wrap at 256, so entry 100 is 100, 44, 188. The three factors make the channels
    // differ, which exposes swapped ones.
    for (size_t i = 0; i < entries; ++i) p.insert(p.end(), {uint8_t(i), uint8_t(i * 3), uint8_t(i * 7)});
    return p;
}

std::vector<uint8_t> Signature() { return {137, 80, 78, 71, 13, 10, 26, 10}; }

}  // namespace

TEST_F(PngModule, HandBuiltFiles) {
    // The stage a file must reach: refused by the open, opened but failing in the read, or read in
    // full.
    enum Expect { kOpenFails, kReadFails, kReads };
    struct Case {
        const char *what;
        std::vector<uint8_t> file;
        Expect expect;
    };
    std::vector<Case> cases;
    auto build = [](uint32_t w, uint32_t h, uint8_t depth, uint8_t color, const std::vector<uint8_t> *plte,
                    const std::vector<uint8_t> &idat, size_t idatPieces = 1) {
        std::vector<uint8_t> f = Signature();
        Chunk(f, "IHDR", Ihdr(w, h, depth, color));
        // A null palette leaves the chunk out altogether, which is different from an empty one.
        if (plte) Chunk(f, "PLTE", *plte);
        // Rounds up so that the pieces cover all the data. Asking for more pieces than there are
        // bytes gives pieces of 1 byte, which is how 1000 yields one byte per chunk.
        size_t piece = (idat.size() + idatPieces - 1) / idatPieces;
        for (size_t off = 0; off < idat.size(); off += piece)
            Chunk(f, "IDAT", std::vector<uint8_t>(idat.begin() + static_cast<ptrdiff_t>(off),
                                                  idat.begin() + static_cast<ptrdiff_t>(std::min(idat.size(), off + piece))));
        Chunk(f, "IEND", {});
        return f;
    };
    const std::vector<uint8_t> pal4 = Palette(4), pal256 = Palette(256), pal300 = Palette(300);
    const std::vector<uint8_t> pal16 = Palette(16);
    cases.push_back({"palette of 8 bits, one IDAT byte per chunk", build(7, 3, 8, 3, &pal256, Deflated(7, 3, 9), 1000), kReads});
    cases.push_back({"PLTE above 256 entries", build(7, 3, 8, 3, &pal300, Deflated(7, 3, 9)), kOpenFails});
    // 9 pixels of 2 bits need 18 bits, so 3 bytes. The byte 0x1B is 00 01 10 11 and uses all four
    // indices, while 12 of the 16 palette entries cannot be reached.
    cases.push_back({"PLTE larger than the bit depth allows", build(9, 2, 2, 3, &pal16, Deflated(3, 2, 0x1B)), kReads});
    cases.push_back({"palette file without PLTE", build(7, 3, 8, 3, nullptr, Deflated(7, 3, 1)), kOpenFails});
    cases.push_back({"width 0", build(0, 3, 8, 2, nullptr, Deflated(0, 3, 1)), kOpenFails});
    cases.push_back({"bit depth 3", build(4, 4, 3, 3, &pal4, Deflated(2, 4, 0)), kOpenFails});
    // One more than libpng's default limit of 1000000. The image data is only a token, because the
    // header has to stop the open.
    cases.push_back({"width above libpng's limit", build(1000001, 1, 8, 2, nullptr, Deflated(16, 1, 0)), kOpenFails});
    // Rows of 5 pixels take 15 bytes. The stream is valid but ends after 4 of the 9 rows, which
    // only a read can find out.
    cases.push_back({"fewer rows than the height", build(5, 9, 8, 2, nullptr, Deflated(15, 4, 1)), kReadFails});
    // The 4 surplus rows are not an error. The first 2 are delivered and the rest is passed over.
    cases.push_back({"more rows than the height", build(5, 2, 8, 2, nullptr, Deflated(15, 6, 1)), kReads});
    // The chunk has a correct CRC, but 0x55 0x55 is no zlib header, so the failure comes from
    // inflating.
    cases.push_back({"IDAT that is no deflate stream", build(5, 2, 8, 2, nullptr, std::vector<uint8_t>(20, 0x55)), kReadFails});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("built.png");
        // Every case rewrites the same path, and its descriptor is closed at the end of the round
        // before the next file is written.
        WriteFile(path, c.file);
        StderrCapture err;
        Fd fd(path);
        RixHandle *h = reinterpret_cast<RixHandle *>(1);
        KsRc rc = api.open(fd.get(), &h, RIXOPEN_READ, 0);
        if (c.expect == kOpenFails) {
            EXPECT_EQ(rc, RIXERR_DECODE);
            EXPECT_EQ(h, nullptr);
        } else {
            ASSERT_EQ(rc, 0u);
            // The buffer is sized from what the module reports, as a host does it, so wrong
            // attributes would show up in the read.
            uint32_t w = api.u32(h, RIXATTR_WIDTH), hgt = api.u32(h, RIXATTR_HEIGHT);
            uint32_t bpp = api.u32(h, RIXATTR_BITS_PER_PIXEL);
            std::vector<uint8_t> buf(CommonStride(w, bpp) * hgt, kFill);
            EXPECT_EQ(api.read(h, buf.data()), c.expect == kReads ? 0u : RIXERR_DECODE);
            EXPECT_EQ(api.close(h), 0u);
            // A read that succeeds is also compared in full with libpng, which shows that the
            // pixels are right and not just the status.
            if (c.expect == kReads) ExpectReadsLikeLibpng(path);
        }
        EXPECT_EQ(err.text(), "");
    }
}

namespace {

// The module's trace file goes to a temporary directory, with every level written, for the
// whole test program (the trace instance reads the environment when it is first initialised).
class TraceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Environments are set up before the first test, and so before the module is loaded. The
        // directory must exist by then, because the trace instance takes its path only once.
        dir_ = std::make_unique<TempDir>();
        setenv("KSTRACEPATH", dir_->path().c_str(), 1);
        setenv("KSTRACE", "0", 1);
    }
    void TearDown() override { dir_.reset(); }
    // Static, so tests can ask for the path without holding the environment object. It gives an
    // empty string outside the time between SetUp and TearDown.
    static std::string TraceFile() { return dir_ ? dir_->file("rixpng.trc") : std::string(); }

private:
    // Shared through the class because the static accessor needs it, and inline so that it is
    // defined right here.
    static inline std::unique_ptr<TempDir> dir_;
};

// Registered while globals are initialised, before any test runs. Googletest owns the object and
// deletes it, and the variable exists only to make the call happen.
[[maybe_unused]] ::testing::Environment *const kTraceEnvironment =
    ::testing::AddGlobalTestEnvironment(new TraceEnvironment);

}  // namespace

TEST_F(PngModule, LibpngWarningsGoToTheTraceNotToStandardError) {
    // Image data for more rows than the header gives: libpng warns and reads the image.
    std::vector<uint8_t> f = Signature();
    Chunk(f, "IHDR", Ihdr(5, 2, 8, 2));
    // The header promises 2 rows of 15 bytes and the stream holds 6, so data is left over once the
    // image is complete.
    Chunk(f, "IDAT", Deflated(15, 6, 1));
    Chunk(f, "IEND", {});
    std::string path = dir.file("long.png");
    WriteFile(path, f);

    StderrCapture err;
    Fd fd(path);
    RixHandle *h = nullptr;
    ASSERT_EQ(api.open(fd.get(), &h, RIXOPEN_READ, 0), 0u);
    std::vector<uint8_t> buf(CommonStride(5, 24) * 2);
    EXPECT_EQ(api.read(h, buf.data()), 0u);
    // Read while the handle is still open, so the warning must have reached the file by the end of
    // the read and not just at the close.
    std::vector<unsigned char> trace = ReadFile(TraceEnvironment::TraceFile());
    EXPECT_NE(std::string(trace.begin(), trace.end()).find("libpng warning: IDAT: Too much image data"),
              std::string::npos);
    EXPECT_EQ(api.close(h), 0u);
    EXPECT_EQ(err.text(), "");
}

TEST_F(PngModule, AncillaryChunksAreSkippedUnread) {
    // A malformed suggested palette and a text chunk that is no deflate stream: libpng would
    // parse both (and warn); the module reads only what it needs, so neither is looked at.
    std::vector<uint8_t> f = Signature();
    Chunk(f, "IHDR", Ihdr(5, 2, 8, 2));
    // These five bytes are all name, without the zero byte that has to end it, so a parser of this
    // chunk would complain.
    Chunk(f, "sPLT", {'a', 'b', 'c', 'd', 'e'});
    // A keyword of one letter with its ending zero, then compression method 0, then bytes that do
    // not start a zlib stream.
    Chunk(f, "zTXt", {'k', 0, 0, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55});
    Chunk(f, "IDAT", Deflated(15, 2, 9));
    Chunk(f, "IEND", {});
    std::string path = dir.file("ancillary.png");
    WriteFile(path, f);

    // The trace file is shared by the whole test program and may already name these chunks, so
    // only what is appended from here on is examined.
    const size_t traceBefore = ReadFile(TraceEnvironment::TraceFile()).size();
    StderrCapture err;
    {
        Fd fd(path);
        RixHandle *h = nullptr;
        ASSERT_EQ(api.open(fd.get(), &h, RIXOPEN_READ, 0), 0u);
        std::vector<uint8_t> buf(CommonStride(5, 24) * 2, kFill);
        EXPECT_EQ(api.read(h, buf.data()), 0u);
        // The first 15 bytes are the 5 pixels of the bottom row, and each sample is the 9 that was
        // deflated. Skipping the two chunks did not disturb the image data.
        for (size_t i = 0; i < 15; ++i) EXPECT_EQ(buf[i], 9) << i;
        EXPECT_EQ(api.close(h), 0u);
    }
    std::vector<unsigned char> trace = ReadFile(TraceEnvironment::TraceFile());
    // The smaller of the two sizes keeps the start inside the data, should the trace file be
    // shorter now than before.
    std::string added(trace.begin() + static_cast<ptrdiff_t>(std::min(traceBefore, trace.size())), trace.end());
    EXPECT_EQ(added.find("sPLT"), std::string::npos) << added;
    EXPECT_EQ(added.find("zTXt"), std::string::npos) << added;

    // A chunk header that declares far more data than the file holds (libpng would allocate
    // the declared length first): the open fails quietly.
    std::vector<uint8_t> g = Signature();
    Chunk(g, "IHDR", Ihdr(5, 3, 4, 3));
    // Declares about 1.9 billion bytes of data, of which 3 follow the name, and then the file ends
    // without a CRC or a palette.
    PutU32BE(g, 0x73737373u);
    g.insert(g.end(), {'s', 'P', 'L', 'T', 'x', 0, 8});
    WriteFile(path, g);
    Fd fd(path);
    RixHandle *h = reinterpret_cast<RixHandle *>(1);
    EXPECT_EQ(api.open(fd.get(), &h, RIXOPEN_READ, 0), RIXERR_DECODE);
    EXPECT_EQ(h, nullptr);
    // The capture has been active since before the first file, so this covers both opens and the
    // read.
    EXPECT_EQ(err.text(), "");
}
