// PackBits and uncompressed strips: exact bytes, libtiff's strips decoded and its own output
// reproduced byte for byte, FillOrder 2, corrupt codes, the row readers over a stream and the
// progress rule (tested before every row).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ksmem.h"
#include "rixframe.h"
#include "tif_strip_peer.hpp"
#include "tifcodec.h"
#include "xio.h"

namespace {

using tifpeer::Bytes;
using tifpeer::Layout;

// Page and status of one decode. A TifStripDecode made by Record points into rows, so this object
// has to outlive the record and rows must not be resized meanwhile.
struct Out {
    KsRc rc = 0;
    Bytes rows;
    size_t stride = 0;
};

// Fills a record that covers the whole page as a single strip. The caller adds the source, either
// data and byteCount or xio, and narrows firstRow and endRow when it decodes strip by strip.
TifStripDecode Record(Out &o, uint32_t width, uint32_t height, uint32_t colorType, uint32_t bpp, uint32_t spp,
                      uint32_t bitsPerSample, RixProgress *progress) {
    o.stride = rixtest::CommonStride(width, bpp);
    // The 8 bytes behind the page are there to be checked after corrupt input.
    o.rows.assign(o.stride * height + 8, 0xCD);
    TifStripDecode sd{};
    sd.out = o.rows.data();
    sd.outStride = static_cast<int32_t>(o.stride);
    sd.width = sd.outWidth = width;
    sd.height = sd.outHeight = height;
    sd.firstRow = 0;
    sd.endRow = height;
    sd.colorType = colorType;
    sd.bitsPerPixel = bpp;
    sd.samplesPerPixel = spp;
    sd.bitsPerSample = bitsPerSample;
    sd.progress = progress;
    return sd;
}

Out PackBitsDecode(const Bytes &strip, uint32_t width, uint32_t height, uint32_t bpp, uint32_t colorType = RIXCOLOR_GRAY,
                   int32_t reverse = 0, uint32_t invert = 0, RixProgress *progress = nullptr) {
    // This calls the PackBits decoder directly and not through the codec table, so reverse is
    // passed as an argument instead of in TifStripOptions.
    Out o;
    RixProgress local{};
    // Samples are always given as 8 bits here, also for the 1 bpp case; the depth of the page
    // comes from bpp.
    TifStripDecode sd = Record(o, width, height, colorType, bpp, bpp == 24 ? 3 : 1, 8, progress ? progress : &local);
    sd.data = strip.data();
    sd.byteCount = static_cast<uint32_t>(strip.size());
    sd.invert = invert;
    o.rc = TifPackBitsDecodeStrips(&sd, reverse);
    return o;
}

Bytes PackBitsEncode(const Bytes &rows, uint32_t width, uint32_t height, uint32_t bpp, int32_t step, KsRc *rc = nullptr,
                     RixProgress *progress = nullptr) {
    uint8_t *block = nullptr;
    uint32_t length = 0;
    RixProgress local{};
    KsRc r = TifPackBitsEncode(&block, rows.data(), &length, width, height, bpp, step, progress ? progress : &local,
                               nullptr);
    if (rc) *rc = r;
    // The bytes are copied before the encoder's block is released. After a cancel, null and length
    // 0 give an empty vector.
    Bytes out(block, block + length);
    KsMemFree(block);
    return out;
}

TEST(TifPackBits, DecodesTheKnownBytes) {
    // A control byte n from 0 to 127 announces n + 1 literal bytes, and a negative one 1 - n
    // copies of the next byte. 0xFE is -2 and gives three times 0xAA, then 0x02 takes three
    // literals: 6 bytes, or 48 pixels at 1 bpp.
    Out o = PackBitsDecode({0xFE, 0xAA, 0x02, 0x80, 0x00, 0x2A}, 48, 1, 1);
    ASSERT_EQ(0u, o.rc);
    EXPECT_EQ((Bytes{0xAA, 0xAA, 0xAA, 0x80, 0x00, 0x2A}), Bytes(o.rows.begin(), o.rows.begin() + 6));
    // A control byte -128 is skipped.
    o = PackBitsDecode({0x80, 0xFE, 0x11, 0x80, 0x00, 0x22}, 4, 1, 8);
    ASSERT_EQ(0u, o.rc);
    EXPECT_EQ((Bytes{0x11, 0x11, 0x11, 0x22}), Bytes(o.rows.begin(), o.rows.begin() + 4));
    // 24 bpp: R, G, B become B, G, R; invert complements.
    o = PackBitsDecode({0x02, 0x10, 0x20, 0x30}, 1, 1, 24, RIXCOLOR_RGB, 0, 0);
    EXPECT_EQ((Bytes{0x30, 0x20, 0x10}), Bytes(o.rows.begin(), o.rows.begin() + 3));
    // 0xFD is -3, so 0x0F comes four times, and inverting turns it into 0xF0.
    o = PackBitsDecode({0xFD, 0x0F}, 4, 1, 8, RIXCOLOR_GRAY, 0, 1);
    EXPECT_EQ((Bytes{0xF0, 0xF0, 0xF0, 0xF0}), Bytes(o.rows.begin(), o.rows.begin() + 4));
}

// A packet may not cross the end of a row. In rows of 6 bytes, 0x01 uses 2 and leaves 4, so the
// literal of 6 announced by 0x05 is refused. In the same way 0xFD asks for 4 copies where 3 bytes
// are left.
TEST(TifPackBits, CorruptCodesNeverLeaveTheRow) {
    const struct {
        const char *what;
        Bytes strip;
    } cases[] = {
        {"literal longer than the row's rest", {0x01, 1, 2, 0x05, 1, 2, 3, 4, 5, 6}},
        {"run longer than the row", {0xF9, 0x11}},
        {"run crossing into the next row", {0x02, 1, 2, 3, 0xFD, 4}},
        {"strip ends inside a literal", {0x05, 1, 2}},
        {"strip ends before a run byte", {0x02, 1, 2, 3, 0xFE}},
        {"strip ends before the rows are full", {0xFA, 0x11}},
        {"empty strip", {}},
    };
    for (const auto &c : cases) {
        Out o = PackBitsDecode(c.strip, 6, 2, 8);
        EXPECT_EQ(RIXERR_DATA_CORRUPT, o.rc) << c.what;
        // The bytes behind the second row are checked for each input, since the status alone would
        // not show an overrun.
        for (size_t i = 0; i < 8; i++) EXPECT_EQ(0xCD, o.rows[o.stride * 2 + i]) << c.what;
    }
}

// A pair inside literals stays in the literal: 0x03 and four bytes take 5, while splitting at the
// pair would take 6. A run holds at most 128 bytes, so 130 zeros become 0x81 (128 copies) and 0xFF
// (2 copies).
TEST(TifPackBits, EncoderWritesTheKnownBytes) {
    const struct {
        Bytes row;
        Bytes coded;
    } cases[] = {
        {{0x01, 0x02, 0x02, 0x03}, {0x03, 0x01, 0x02, 0x02, 0x03}},
        {{0xAA, 0xAA, 0xAA}, {0xFE, 0xAA}},
        {Bytes(130, 0x00), {0x81, 0x00, 0xFF, 0x00}},
        {{0x07}, {0x00, 0x07}},
    };
    // A step of 0 does no harm with a single row, as there is no second row to reach.
    for (const auto &c : cases) EXPECT_EQ(c.coded, PackBitsEncode(c.row, static_cast<uint32_t>(c.row.size()), 1, 8, 0));
    // The source pixel is B, G, R with one byte of padding. The step of 4 covers the padding, but
    // the coded literal holds just the three samples, turned to R, G, B.
    EXPECT_EQ((Bytes{0x02, 0x30, 0x20, 0x10}), PackBitsEncode({0x10, 0x20, 0x30, 0}, 1, 1, 24, 4));
}

TEST(TifPackBits, MatchesLibtiffBothWays) {
    tifpeer::SilenceLibtiff();
    const struct {
        uint32_t width, height;
        uint16_t bitsPerSample, spp, photometric, fillOrder;
        // 0 stands for a single strip. The big page has one row per strip, so 2800 decode calls
        // share one record, and its 4001 * 3 * 2800 bytes come to 33,608,400, just above 32 MB.
        uint32_t rowsPerStrip;
    } cases[] = {
        {300, 20, 8, 1, PHOTOMETRIC_MINISBLACK, FILLORDER_MSB2LSB, 0},
        {300, 20, 8, 1, PHOTOMETRIC_MINISBLACK, FILLORDER_MSB2LSB, 3},
        {111, 17, 8, 3, PHOTOMETRIC_RGB, FILLORDER_MSB2LSB, 5},
        {1003, 9, 1, 1, PHOTOMETRIC_MINISBLACK, FILLORDER_MSB2LSB, 0},
        {1003, 9, 1, 1, PHOTOMETRIC_MINISBLACK, FILLORDER_LSB2MSB, 4},
        {111, 17, 8, 3, PHOTOMETRIC_RGB, FILLORDER_LSB2MSB, 0},
        // A page of 32 MB and more: rows streamed into the page, an odd width off every alignment.
        {4001, 2800, 8, 3, PHOTOMETRIC_RGB, FILLORDER_MSB2LSB, 1},
    };
    uint32_t seed = 20;
    for (const auto &c : cases) {
        Layout l;
        l.width = c.width;
        l.height = c.height;
        l.bitsPerSample = c.bitsPerSample;
        l.samplesPerPixel = c.spp;
        l.photometric = c.photometric;
        l.compression = COMPRESSION_PACKBITS;
        l.fillOrder = c.fillOrder;
        l.rowsPerStrip = c.rowsPerStrip;
        // Bits per pixel follow from the file's layout, 8 * 3 = 24 for RGB, and then select the
        // colour type.
        const uint32_t bpp = c.bitsPerSample * c.spp;
        const uint32_t colorType = bpp == 24 ? RIXCOLOR_RGB : bpp == 1 ? RIXCOLOR_BILEVEL : RIXCOLOR_GRAY;
        const Bytes pixels = tifpeer::TestPixels(l.RowBytes() * l.height, seed++);
        const std::vector<Bytes> strips = tifpeer::EncodeStrips(l, pixels);
        ASSERT_FALSE(strips.empty());
        const bool reversed = c.fillOrder == FILLORDER_LSB2MSB;

        // Decoded strip by strip through the codec table, FillOrder 2 strips as they are stored.
        Out o;
        RixProgress progress{};
        TifStripDecode sd = Record(o, c.width, c.height, colorType, bpp, c.spp, 8, &progress);
        TifStripOptions opt{};
        // The decoder has to undo the reversed bit order itself, control bytes included, because
        // the strips are passed exactly as libtiff stored them.
        opt.reverse = reversed;
        const uint32_t rows = l.Rows();
        for (size_t s = 0; s < strips.size(); s++) {
            sd.data = strips[s].data();
            sd.byteCount = static_cast<uint32_t>(strips[s].size());
            sd.firstRow = static_cast<uint32_t>(s * rows);
            // 20 rows in strips of 3 leave 2 for the last one: the seventh strip starts at row 18
            // and ends at 20 instead of 21.
            sd.endRow = std::min(sd.firstRow + rows, c.height);
            ASSERT_EQ(0u, TifFindStripCodec(32773)->decode(&sd, &opt));
        }
        // The record keeps the same progress through all strips, so the count covers the page and
        // not just the last strip.
        EXPECT_EQ(c.height, progress.rowsDone);
        // The same buffer serves twice: each row is compared with the decoded page, and the whole
        // is then the encoder's input. Its padding is zero, while the decoded page has 0xCD there,
        // so the comparison stops at RowBytes.
        Bytes ours(o.stride * c.height);
        for (uint32_t y = 0; y < c.height; y++) {
            uint8_t *dst = ours.data() + y * o.stride;
            std::memcpy(dst, pixels.data() + y * l.RowBytes(), l.RowBytes());
            // The page holds B, G, R, so the first and third byte of each pixel change places.
            if (bpp == 24)
                for (size_t i = 0; i + 2 < l.RowBytes(); i += 3) std::swap(dst[i], dst[i + 2]);
            ASSERT_EQ(0, std::memcmp(o.rows.data() + y * o.stride, dst, l.RowBytes())) << "row " << y;
        }

        // Encoded by us: the bytes libtiff writes for one strip of the page.
        if (!reversed) {
            // TifPackBitsEncode takes no bit order, so reversed pages are only decoded. It also
            // returns one block for the whole page, which is why libtiff has to write the page as
            // a single strip for the comparison.
            Layout one = l;
            one.rowsPerStrip = 0;
            const std::vector<Bytes> peer = tifpeer::EncodeStrips(one, pixels);
            const Bytes coded = PackBitsEncode(ours, c.width, c.height, bpp, static_cast<int32_t>(o.stride));
            // Equal bytes mean that our encoder picks the same runs and literals as libtiff, which
            // is stricter than being decodable. A change to the packet choice that is still valid
            // PackBits would fail here.
            EXPECT_EQ(peer[0], coded);
            EXPECT_EQ(pixels, tifpeer::DecodeStrips(one, {coded}));
        }
    }
}

TEST(TifPackBits, ProgressIsTestedBeforeEveryRow) {
    RixProgress progress{};
    // The stop is requested before the call and without a procedure, so the codec has to look at
    // result before it touches the first row.
    progress.result = 1;
    Out o = PackBitsDecode({0xFD, 0x11, 0xFD, 0x22}, 4, 2, 8, RIXCOLOR_GRAY, 0, 0, &progress);
    EXPECT_EQ(RIXERR_CANCELED, o.rc);
    // Not even the first row is written, and so none is counted below. The LZW codec differs:
    // there the row that asks for the stop is finished first.
    EXPECT_EQ(0xCD, o.rows[0]);
    EXPECT_EQ(0u, progress.rowsDone);
    KsRc rc = 0;
    RixProgress encProgress{};
    encProgress.result = 1;
    // Two rows of 4 bytes, valid input that would encode normally; the empty result comes from the
    // stop alone.
    EXPECT_TRUE(PackBitsEncode(Bytes(8, 1), 4, 2, 8, 4, &rc, &encProgress).empty());
    EXPECT_EQ(RIXERR_CANCELED, rc);
}

// ---- Uncompressed rows over a stream --------------------------------------------------------------

class FileStream {
public:
    // Opens the file and puts an Xio handle on top of the descriptor. Writing truncates an
    // existing file. The object owns both parts and is used in place; a copy would close them a
    // second time.
    FileStream(const std::string &path, bool write) {
        fd_ = open(path.c_str(), (write ? O_RDWR | O_CREAT | O_TRUNC : O_RDONLY) | O_CLOEXEC, 0600);
        XioCreate(&xio_, write ? XIO_WRITE : XIO_READ);
        XioPushFile(xio_, "", 0, fd_);
    }
    ~FileStream() {
        // The handle goes first, while the descriptor beneath it is still open.
        XioClose(xio_);
        close(fd_);
    }
    XioHandle *get() { return xio_; }

private:
    int fd_ = -1;
    XioHandle *xio_ = nullptr;
};

// One uncompressed file and the page it should give. An empty rows means that the output is not
// compared, as in the refused cases.
struct CopyCase {
    const char *what;
    Bytes file;
    // bitsPerSample belongs to the file and bpp to the page, so 16-bit RGB has 16 here and 24
    // there.
    uint32_t width, height, colorType, bpp, spp, bitsPerSample, invert;
    int32_t reverse;
    uint32_t bigEndian;
    Bytes rows;  // expected packed output rows
    KsRc rc;
};

TEST(TifCopy, ReadsRowsAsThePageSays) {
    // For 16-bit samples the high byte is kept: 0x01 0xA0 is 0xA0 in little-endian order, and 0xA0
    // 0x01 in big-endian order gives the same. FillOrder 2 mirrors each byte, so 0x80 becomes
    // 0x01.
    const CopyCase cases[] = {
        {"gray", {1, 2, 3, 4, 5, 6}, 3, 2, RIXCOLOR_GRAY, 8, 1, 8, 0, 0, 0, {1, 2, 3, 4, 5, 6}, 0},
        {"gray inverted", {0x00, 0x0F}, 2, 1, RIXCOLOR_GRAY, 8, 1, 8, 1, 0, 0, {0xFF, 0xF0}, 0},
        {"RGB", {0x10, 0x20, 0x30}, 1, 1, RIXCOLOR_RGB, 24, 3, 8, 0, 0, 0, {0x30, 0x20, 0x10}, 0},
        {"RGBA", {1, 2, 3, 9, 4, 5, 6, 9}, 2, 1, RIXCOLOR_RGB, 24, 4, 8, 0, 0, 0, {3, 2, 1, 6, 5, 4}, 0},
        {"16-bit RGB, little-endian", {0x01, 0xA0, 0x02, 0xB0, 0x03, 0xC0}, 1, 1, RIXCOLOR_RGB, 24, 3, 16, 0, 0, 0,
         {0xC0, 0xB0, 0xA0}, 0},
        {"16-bit RGB, big-endian", {0xA0, 0x01, 0xB0, 0x02, 0xC0, 0x03}, 1, 1, RIXCOLOR_RGB, 24, 3, 16, 0, 0, 1,
         {0xC0, 0xB0, 0xA0}, 0},
        {"CMYK", {0, 0, 0, 0, 200, 0, 0, 100}, 2, 1, RIXCOLOR_CMYK, 24, 4, 8, 0, 0, 0, {255, 255, 255, 180, 180, 0}, 0},
        {"FillOrder 2", {0x80, 0x01}, 16, 1, RIXCOLOR_BILEVEL, 1, 1, 1, 0, 1, 0, {0x01, 0x80}, 0},
        {"short read", {1, 2, 3}, 2, 2, RIXCOLOR_GRAY, 8, 1, 8, 0, 0, 0, {1, 2}, RIXERR_FILE_READ},
        {"YCbCr refused", {1, 2, 3}, 1, 1, RIXCOLOR_YCBCR, 24, 3, 8, 0, 0, 0, {}, RIXERR_COLOR_NOT_SUPPORTED},
        {"CMYK of 3 samples refused", {1, 2, 3}, 1, 1, RIXCOLOR_CMYK, 24, 3, 8, 0, 0, 0, {}, RIXERR_FORMAT_NOT_SUPPORTED},
    };
    rixtest::TempDir dir;
    for (const CopyCase &c : cases) {
        const std::string path = dir.file("rows.bin");
        rixtest::WriteFile(path, c.file);
        FileStream in(path, false);
        Out o;
        RixProgress progress{};
        TifStripDecode sd = Record(o, c.width, c.height, c.colorType, c.bpp, c.spp, c.bitsPerSample, &progress);
        // The uncompressed reader takes its rows from the stream, so data and byteCount stay zero.
        sd.xio = in.get();
        sd.invert = c.invert;
        TifStripOptions opt{};
        opt.reverse = c.reverse;
        opt.bigEndian = c.bigEndian;
        EXPECT_EQ(c.rc, TifFindStripCodec(1)->decode(&sd, &opt)) << c.what;
        const size_t n = (static_cast<size_t>(c.width) * c.bpp + 7) / 8;
        // The number of rows compared follows from the expected bytes, not from the height. The
        // short read lists one row of 2 bytes, which must be in the page although the call reports
        // a read error.
        for (size_t y = 0; y * n < c.rows.size(); y++)
            EXPECT_EQ(0, std::memcmp(o.rows.data() + y * o.stride, c.rows.data() + y * n, n)) << c.what << " row " << y;
    }
}

TEST(TifCopy, WritesRowsRedGreenBlue) {
    rixtest::TempDir dir;
    const std::string path = dir.file("out.bin");
    uint32_t length = 0;
    {
        // The stream lives in a block of its own, so it is closed before the file is read back
        // below.
        FileStream out(path, true);
        // Two rows of 2 pixels, B, G, R, padded to 8 bytes, written bottom row first (step < 0).
        const Bytes rows = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
        RixProgress progress{};
        // The pointer names the second row in memory and the step of -8 leads back to the first.
        // Pixel 7, 8, 9 is therefore written first, as 9, 8, 7.
        ASSERT_EQ(0u, TifCopyWrite(out.get(), rows.data() + 8, &length, 2, 2, 24, -8, &progress, nullptr));
        EXPECT_EQ(2u, progress.rowsDone);
    }
    // Two rows of 6 bytes: the length counts pixels without the 2 bytes of padding per row.
    EXPECT_EQ(12u, length);
    EXPECT_EQ((Bytes{9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}), rixtest::ReadFile(path));

    FileStream out(path, true);
    RixProgress stopped{};
    // A result of 5 has to cancel just as 1 does in the PackBits test.
    stopped.result = 5;
    EXPECT_EQ(RIXERR_CANCELED, TifCopyWrite(out.get(), Bytes(8, 0).data(), &length, 8, 1, 8, 8, &stopped, nullptr));
    // length still held 12 from the call above, so the cancelled call must have set it to 0
    // itself.
    EXPECT_EQ(0u, length);

    // Writing to a stream opened for reading fails with the write status.
    FileStream ro(path, false);
    RixProgress progress{};
    // The call gets a valid row and no stop request, so the read-only stream alone causes the
    // failure.
    EXPECT_EQ(RIXERR_FILE_WRITE, TifCopyWrite(ro.get(), Bytes(8, 0).data(), &length, 8, 1, 8, 8, &progress, nullptr));
}

TEST(TifCodecTable, FindsTheCodecsByCompression) {
    const struct {
        uint32_t compression, flag;
        // Marks a codec whose encoder writes into a stream, as TifCopyWrite does. The LZW and
        // PackBits encoders return an allocated block instead, so a caller has to check this
        // before it uses the result.
        bool stream;
    } cases[] = {{1, RIXCOMP_NONE, true}, {5, RIXCOMP_LZW, false}, {32773, RIXCOMP_PACKBITS, false}};
    for (const auto &c : cases) {
        const TifStripCodec *codec = TifFindStripCodec(c.compression);
        // The test ends here on a null entry, since the lines below read through the pointer.
        ASSERT_NE(nullptr, codec) << c.compression;
        EXPECT_EQ(c.flag, codec->rixCompression);
        EXPECT_EQ(c.stream, codec->writesStream != 0);
        EXPECT_NE(nullptr, codec->decode);
        EXPECT_NE(nullptr, codec->encode);
    }
    // A compression without an entry gives null, so code that takes the number from a file has to
    // check the result before calling decode.
    EXPECT_EQ(nullptr, TifFindStripCodec(7));
    EXPECT_EQ(nullptr, TifFindStripCodec(0));
}

}  // namespace
