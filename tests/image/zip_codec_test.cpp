// Deflate codec: the zlib wrapper checked against zlib itself, rows into rasters, and the
// container decoder (strips, invert, predictor, clipping, refused cases).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "img.h"
#include "imgcodecs.h"
#include "ksmem.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Repeatable test data: a byte is i / 3, so each value comes three times in a row, unless the
// generator's upper bits divide by 7, when a noise byte takes its place. This leaves matches for
// deflate to find as well as literals.
Bytes Pattern(size_t n, uint32_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>((seed >> 16) % 7 == 0 ? seed >> 8 : i / 3);
    }
    return b;
}

// zlib's own compression, as a peer: a zlib stream (or raw data with raw).
Bytes Compress(const Bytes &in, bool raw = false, int level = 6) {
    // Zeroed allocator fields make zlib use its own allocation functions.
    z_stream s{};
    // Negative window bits mean raw deflate data, without the two-byte header and the Adler-32
    // trailer; 15 gives the zlib form with the same 32 KB window.
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound covers the worst case for this stream's settings, so one call with Z_FINISH
    // must reach the end of the stream.
    Bytes out(deflateBound(&s, in.size()) + 16);
    s.next_in = const_cast<Bytef *>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// n goes in as the room and comes back as the length. The 64 spare bytes let a slightly too long
// result show up as a difference in the caller's comparison, and give an empty result a real
// buffer. Z_OK also means that the stream was complete and its check value right.
Bytes Uncompress(const uint8_t *data, uint32_t length, size_t expect) {
    Bytes out(expect + 64);
    uLongf n = out.size();
    EXPECT_EQ(uncompress(out.data(), &n, data, length), Z_OK);
    out.resize(n);
    return out;
}

// size is used both ways: the chunk size on entry, the length of the finished stream on return. It
// is therefore set afresh for each call.
TEST(ZipDeflate, OneStreamForEveryChunkSize) {
    const Bytes in = Pattern(100000);
    for (uint32_t chunk : {0u, 1u, 7u, 4096u, 1u << 20}) {
        // A start value that is not null shows that the call stores its own pointer and does not
        // depend on a cleared one.
        uint8_t *out = reinterpret_cast<uint8_t *>(1);
        uint32_t size = chunk;
        ASSERT_EQ(ZipDeflate(&out, &size, in.data(), static_cast<uint32_t>(in.size())), KS_OK) << chunk;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(Uncompress(out, size, in.size()), in) << chunk;
        KsMemFree(out);
    }
    // A 100-byte input, and an empty one, are complete streams too.
    for (size_t n : {size_t{100}, size_t{0}}) {
        // For n = 0 the data pointer may be null, which has to pass with length 0;
        // RefusedArguments covers null with a length of 5.
        const Bytes small = Pattern(n);
        uint8_t *out = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(ZipDeflate(&out, &size, small.data(), static_cast<uint32_t>(n)), KS_OK);
        EXPECT_EQ(Uncompress(out, size, n), small);
        KsMemFree(out);
    }
}

TEST(ZipDeflate, RowsWithStrideBecomeOneStream) {
    // Rows of 10 bytes, 16 apart; forward and backward strides.
    const Bytes buf = Pattern(16 * 5);
    for (int32_t stride : {16, -16}) {
        // With stride -16 the walk starts at byte 64, the last row, and ends at byte 0.
        const uint8_t *first = stride > 0 ? buf.data() : buf.data() + 16 * 4;
        Bytes expect;
        // The expected bytes follow the same walk and take 10 of every 16, 50 in all, so a gap
        // byte in the stream would show.
        for (int r = 0; r < 5; ++r) expect.insert(expect.end(), first + r * stride, first + r * stride + 10);
        uint8_t *out = nullptr;
        uint32_t size = 3;  // small chunks: several deflate calls per row
        ASSERT_EQ(ZipDeflateRows(&out, &size, first, 10, 5, stride), KS_OK);
        EXPECT_EQ(Uncompress(out, size, expect.size()), expect) << stride;
        KsMemFree(out);
    }
}

TEST(ZipDeflate, RefusedArguments) {
    uint32_t size = 0;
    EXPECT_EQ(ZipDeflate(nullptr, &size, "x", 1), KSERR_ILLEGAL_PARAMETER);
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    EXPECT_EQ(ZipDeflate(&out, nullptr, "x", 1), KSERR_ILLEGAL_PARAMETER);
    size = 0;
    EXPECT_EQ(ZipDeflate(&out, &size, nullptr, 5), KSERR_ILLEGAL_PARAMETER);
    // out went in as 1, so null here proves that a refusing call cleared it.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(ZipInflateInit, ChecksVersionRecordAndMode) {
    z_stream s{};
    // The same record serves all the calls on s, so a refused call must leave it fit for the init
    // that succeeds below.
    EXPECT_EQ(ZipInflateInit(&s, "2.0.0", sizeof(z_stream), 0), Z_VERSION_ERROR);
    EXPECT_EQ(ZipInflateInit(&s, nullptr, sizeof(z_stream), 0), Z_VERSION_ERROR);
    EXPECT_EQ(ZipInflateInit(&s, ZLIB_VERSION, 56, 0), Z_VERSION_ERROR);  // the 32-bit record size
    EXPECT_EQ(ZipInflateInit(nullptr, ZLIB_VERSION, sizeof(z_stream), 0), Z_STREAM_ERROR);
    // "1.1.4" is accepted: only the first character counts.
    ASSERT_EQ(ZipInflateInit(&s, "1.1.4", sizeof(z_stream), 0), Z_OK);
    // Only the successful init has state to give back.
    inflateEnd(&s);

    // Raw mode takes data without the two-byte header; zlib mode refuses it.
    const Bytes in = Pattern(500);
    const Bytes raw = Compress(in, true);
    for (int mode : {1, 0}) {
        z_stream t{};
        ASSERT_EQ(ZipInflateInit(&t, ZLIB_VERSION, sizeof(z_stream), mode), Z_OK);
        // 100 bytes more than the data needs, so that a single Z_FINISH call can end the stream.
        Bytes out(600);
        t.next_in = const_cast<Bytef *>(raw.data());
        t.avail_in = static_cast<uInt>(raw.size());
        t.next_out = out.data();
        t.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&t, Z_FINISH);
        if (mode == 1) {
            EXPECT_EQ(rc, Z_STREAM_END);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + t.total_out), in);
        } else {
            // zlib mode reads the first two bytes as a header, which must name method 8 in its low
            // four bits and, taken as a big-endian number, divide by 31.
            EXPECT_EQ(rc, Z_DATA_ERROR);
        }
        inflateEnd(&t);
    }
}

TEST(ZipInflateBuffer, ZlibAndRawStreams) {
    const Bytes in = Pattern(200000, 7);
    const Bytes z = Compress(in), raw = Compress(in, true);
    struct Case {
        const Bytes *data;
        KsRc (*fn)(uint8_t **, uint32_t *, const void *, uint32_t);
        uint32_t chunk;
    };
    // The third value is the chunk size. Each one given is far below the 200000 bytes of output,
    // so the result cannot fit one chunk.
    const Case cases[] = {{&z, ZipInflateBufferZlib, 0}, {&z, ZipInflateBufferZlib, 333},
                          {&raw, ZipInflateBufferRaw, 0}, {&raw, ZipInflateBufferRaw, 65536}};
    for (const Case &c : cases) {
        uint8_t *out = nullptr;
        uint32_t size = c.chunk;
        ASSERT_EQ(c.fn(&out, &size, c.data->data(), static_cast<uint32_t>(c.data->size())), KS_OK);
        // This has to stop the test on a mismatch, because the comparison below reads size bytes
        // from in.
        ASSERT_EQ(size, in.size());
        EXPECT_EQ(std::memcmp(out, in.data(), size), 0);
        KsMemFree(out);
    }
    // Without a size address the default chunk is used and nothing is answered.
    uint8_t *out = nullptr;
    // The final 0 selects the zlib form, as in ZipInflateInit. With no length reported, the
    // comparison relies on the known input size.
    ASSERT_EQ(ZipInflateBuffer(&out, nullptr, z.data(), static_cast<uint32_t>(z.size()), 0), KS_OK);
    EXPECT_EQ(std::memcmp(out, in.data(), in.size()), 0);
    KsMemFree(out);
}

TEST(ZipInflateBuffer, FailuresHandOutWhatWasInflated) {
    const Bytes in = Pattern(100000, 3);
    Bytes z = Compress(in, false, 1);
    // Truncated: the part inflated so far with answer 4.
    uint8_t *out = nullptr;
    uint32_t size = 1024;
    // Half of the coded bytes must yield a true prefix of the input: more than nothing, less than
    // everything, and equal as far as it goes.
    EXPECT_EQ(ZipInflateBuffer(&out, &size, z.data(), static_cast<uint32_t>(z.size() / 2), 0), KSERR_ILLEGAL_FORMAT);
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, in.size());
    EXPECT_EQ(std::memcmp(out, in.data(), size), 0);
    // A failing call can still hand out a block, and the caller has to free it.
    KsMemFree(out);
    // A bad header: nothing inflated.
    const uint8_t junk[] = {0x12, 0x34, 0x56};
    out = nullptr;
    size = 0;
    EXPECT_EQ(ZipInflateBuffer(&out, &size, junk, sizeof junk, 0), KSERR_ILLEGAL_FORMAT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
    // A wrong Adler-32 check.
    z.back() ^= 0xFF;
    out = nullptr;
    EXPECT_EQ(ZipInflateBuffer(&out, &size, z.data(), static_cast<uint32_t>(z.size()), 0), KSERR_ILLEGAL_FORMAT);
    KsMemFree(out);
}

TEST(ZipInflateBuffer, OutputBeyondTheLimitIsRefused) {
    // A stream of zeros a little longer than the limit, built in pieces.
    z_stream s{};
    ASSERT_EQ(deflateInit(&s, 9), Z_OK);
    const Bytes zeros(1 << 20, 0);
    Bytes z(1 << 20);
    size_t used = 0;
    // Rounding down and adding one always passes the limit, by one byte to one piece: a limit of
    // 64 MiB would give 65 pieces of 1 MiB.
    const uint32_t pieces = ZIP_INFLATE_BUFFER_LIMIT / zeros.size() + 1;
    for (uint32_t i = 0; i < pieces; ++i) {
        s.next_in = const_cast<Bytef *>(zeros.data());
        s.avail_in = static_cast<uInt>(zeros.size());
        const int flush = i + 1 == pieces ? Z_FINISH : Z_NO_FLUSH;
        // Repeats until the piece is consumed. For the last piece it also goes on while deflate
        // fills the whole output room, since more of the stream may be waiting then.
        do {
            // Growing comes before next_out is set, because resize may move the buffer. used
            // carries the write position across calls.
            if (z.size() - used < 4096) z.resize(z.size() * 2);
            s.next_out = z.data() + used;
            s.avail_out = static_cast<uInt>(z.size() - used);
            deflate(&s, flush);
            used = z.size() - s.avail_out;
        } while (s.avail_in != 0 || (flush == Z_FINISH && s.avail_out == 0));
    }
    deflateEnd(&s);
    uint8_t *out = nullptr;
    uint32_t size = 16u << 20;  // large chunks: few reallocations of the growing block
    EXPECT_EQ(ZipInflateBuffer(&out, &size, z.data(), static_cast<uint32_t>(used), 0), KSERR_OUT_OF_MEMORY);
    EXPECT_LE(size, ZIP_INFLATE_BUFFER_LIMIT);
    KsMemFree(out);
}

TEST(ZipInflate, OneBitRowsAreComplementedWholly) {
    // Width 16: the two stored bytes and the two bytes that pad the row to 32 bits.
    const Bytes z = Compress({0x00, 0xFF});
    uint8_t raster[8];
    std::memset(raster, 0xFF, sizeof raster);
    ASSERT_EQ(ZipInflate(raster, 16, 2, 1, z.data(), static_cast<uint32_t>(z.size())), KS_OK);
    // Row 0 is the complement of 00 FF from the stream and of the FF FF that memset left in the
    // padding, hence FF 00 00 00.
    const uint8_t expect[8] = {0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(raster, expect, 8), 0);  // the stream ended in row 0; row 1 as it was
}

TEST(ZipInflate, RgbRowsBecomeBgrAndShortStreamsStop) {
    // Width 3 at 24 bpp: 9 stored bytes per row, rows of 12.
    Bytes rows;
    for (int r = 0; r < 2; ++r)
        for (int p = 0; p < 3; ++p) rows.insert(rows.end(), {uint8_t(r * 10 + p), uint8_t(100 + p), uint8_t(200 + p)});
    // The stream holds 18 bytes, two rows of three pixels, while the raster has room for three
    // rows.
    const Bytes z = Compress(rows);
    uint8_t raster[36];
    std::memset(raster, 0xAA, sizeof raster);
    ASSERT_EQ(ZipInflate(raster, 3, 3, 24, z.data(), static_cast<uint32_t>(z.size())), KS_OK);
    for (int r = 0; r < 2; ++r)
        for (int p = 0; p < 3; ++p) {
            // For r = 1 and p = 2 the stored triple 12, 102, 202 must stand at offset 18 as 202,
            // 102, 12.
            EXPECT_EQ(raster[r * 12 + p * 3 + 0], 200 + p);
            EXPECT_EQ(raster[r * 12 + p * 3 + 1], 100 + p);
            EXPECT_EQ(raster[r * 12 + p * 3 + 2], r * 10 + p);
        }
    for (int i = 24; i < 36; ++i) EXPECT_EQ(raster[i], 0xAA);  // row 2 was not reached
    // Truncated data is a zlib error; the rows decoded before it stay.
    EXPECT_EQ(ZipInflate(raster, 3, 3, 24, z.data(), 2), KSERR_ILLEGAL_FORMAT);
    EXPECT_EQ(ZipInflate(raster, 0, 3, 24, z.data(), 2), KSERR_ILLEGAL_PARAMETER);
    // At 24 bits this width needs more than 6 billion bytes per row, which no 32-bit size can
    // hold.
    EXPECT_EQ(ZipInflate(raster, 0x7FFFFFFF, 3, 24, z.data(), 2), KSERR_ILLEGAL_PARAMETER);
}

// ---- The container decoder ------------------------------------------------------------------

struct Strip {
    // A complete zlib stream of its own. The rows below are image rows, counted from 0, and
    // lastRow is included.
    Bytes coded;
    int32_t firstRow;
    int32_t lastRow;
};

// An image object of the given sizes whose Deflate callback holds the strips.
ImageObject *MakeImage(int32_t bpp, int32_t w, int32_t h, const std::vector<Strip> &strips,
                       uint32_t invert = 0, uint32_t predictor = 0, int32_t curW = 0, int32_t curH = 0) {
    ImageObject *img = nullptr;
    EXPECT_EQ(ImgCreate(&img), KS_OK);
    const int32_t native[2] = {w, h};
    // A current size of 0 means the native one. Only a test that wants clipping passes its own.
    const int32_t cur[2] = {curW ? curW : w, curH ? curH : h};
    EXPECT_EQ(ImgSetBitsPerPixel(img, bpp), KS_OK);
    EXPECT_EQ(ImgSetNativeSize(img, native), KS_OK);
    EXPECT_EQ(ImgSetSize(img, cur), KS_OK);
    RixCodecData *c = nullptr;
    EXPECT_EQ(RixCodecDataCreate(&c, static_cast<uint32_t>(strips.size() * 2 + 2), 2), KS_OK);
    for (const Strip &s : strips) {
        const int32_t band[4] = {0, s.firstRow, w, s.lastRow};
        EXPECT_EQ(RixCodecDataAppend(c, s.coded.data(), band, static_cast<uint32_t>(s.coded.size()), nullptr), KS_OK);
    }
    RixCodecDataSetKind(c, IMG_CODEC_DEFLATE);
    RixCodecDataSetInvert(c, invert);
    RixCodecDataSetPredictor(c, predictor);
    // The container goes to the image together with its release and add-reference functions, so
    // the tests end with ImgDestroy alone and do not release c.
    EXPECT_EQ(ImgSetQueryCallback(img, IMG_CODEC_DEFLATE, ImgZipQuery, nullptr, c, RixCodecDataRelease,
                                  RixCodecDataAddRef),
              KS_OK);
    return img;
}

// Stored rows of width bytes, row r pixel x = f(r, x).
Bytes Rows(int32_t rowBytes, int32_t first, int32_t count) {
    // r counts from the top of the image, not of the strip, so Rows(10, 3, 3) equals rows 3 to 5
    // of Rows(10, 0, 7). Row 3, byte 2 is 21 + 6 = 27.
    Bytes b;
    for (int32_t r = first; r < first + count; ++r)
        for (int32_t x = 0; x < rowBytes; ++x) b.push_back(static_cast<uint8_t>(r * 7 + x * 3));
    return b;
}

TEST(ImgZipQuery, EveryStripIsItsOwnStream) {
    // 8 bpp, width 10, 7 rows in strips of 3 (the last strip short), as libtiff writes them.
    std::vector<Strip> strips;
    // The strips start at rows 0, 3 and 6 and hold 3, 3 and 1 rows. The last one is still declared
    // as rows 6 to 8, past the final row 6, and must decode all the same.
    for (int32_t f = 0; f < 7; f += 3) strips.push_back({Compress(Rows(10, f, std::min(3, 7 - f))), f, f + 2});
    ImageObject *img = MakeImage(8, 10, 7, strips);
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryData(img, &raster), KS_OK);
    const Bytes expect = Rows(10, 0, 7);
    // Raster rows are padded to 4 bytes, so 10 stored bytes lie 12 apart; the two padding bytes
    // are not compared.
    for (int r = 0; r < 7; ++r) EXPECT_EQ(std::memcmp(raster + r * 12, expect.data() + r * 10, 10), 0) << r;
    EXPECT_EQ(img->queryProc, nullptr);  // delivered at native size: the data was dropped
    ImgDestroy(img);
}

TEST(ImgZipQuery, InvertAndPredictor) {
    struct Case {
        int32_t bpp;
        uint32_t invert;
    };
    for (const Case c : {Case{8, 0}, Case{8, 1}, Case{24, 0}, Case{4, 0}, Case{4, 1}, Case{1, 1}}) {
        const int32_t w = 9, h = 4;
        // The odd width makes partial bytes: 2 bytes per row at 1 bpp, 5 at 4 bpp, 9 at 8 bpp and
        // 27 at 24 bpp.
        const int32_t rowBytes = (w * c.bpp + 7) / 8;
        const Bytes plain = Rows(rowBytes, 0, h);
        // Horizontal differencing as an encoder applies it (1 bpp has none).
        Bytes diff = plain;
        const bool pred = c.bpp != 1;
        for (int32_t r = 0; r < h && pred; ++r) {
            uint8_t *row = diff.data() + r * rowBytes;
            const uint8_t *src = plain.data() + r * rowBytes;
            if (c.bpp == 4) {
                int prev = 0;
                // An odd width leaves a spare low nibble in the last byte. It is differenced too,
                // as the check below compares whole bytes.
                for (int32_t j = 0; j < w + (w & 1); ++j) {
                    const int nib = j % 2 == 0 ? src[j / 2] >> 4 : src[j / 2] & 15;
                    // Differences wrap within four bits: 3 after 9 is stored as (3 - 9) & 15 = 10,
                    // and the decoder gets back (9 + 10) & 15 = 3. The first nibble of a row has
                    // no neighbour and stays as it is.
                    const int d = j == 0 ? nib : (nib - prev) & 15;
                    prev = nib;
                    row[j / 2] = j % 2 == 0 ? static_cast<uint8_t>(d << 4 | (row[j / 2] & 15))
                                            : static_cast<uint8_t>((row[j / 2] & 0xF0) | d);
                }
            } else {
                const int s = c.bpp / 8;
                // The distance is one pixel, so at 24 bpp each colour is taken from the same
                // colour of the pixel before. The first s bytes stay plain, which restarts the
                // prediction in every row.
                for (int32_t i = rowBytes - 1; i >= s; --i) row[i] = static_cast<uint8_t>(src[i] - src[i - s]);
            }
        }
        ImageObject *img = MakeImage(c.bpp, w, h, {{Compress(diff), 0, h - 1}}, c.invert, pred ? 1 : 0);
        uint8_t *raster = nullptr;
        ASSERT_EQ(ImgQueryData(img, &raster), KS_OK);
        int32_t stride = 0;
        ImgQueryBytesPerLine(img, &stride);
        for (int32_t r = 0; r < h; ++r)
            for (int32_t i = 0; i < rowBytes; ++i) {
                uint8_t want = plain[r * rowBytes + i];
                // Swaps red and blue within a pixel: byte 0 comes from stored byte 2, byte 1 from
                // itself, byte 2 from byte 0.
                if (c.bpp == 24) want = plain[r * rowBytes + (i / 3) * 3 + 2 - i % 3];
                // The complement applies to the finished value, after the differences are undone.
                if (c.invert) want = static_cast<uint8_t>(~want);
                ASSERT_EQ(raster[r * stride + i], want) << c.bpp << " row " << r << " byte " << i;
            }
        ImgDestroy(img);
    }
}

TEST(ImgZipQuery, SmallerRasterIsFilledClippedAndUnreachedRowsStayWhite) {
    // Native 20 x 6 at 8 bpp into a raster of 8 x 4; the stream holds only 2 rows.
    ImageObject *img = MakeImage(8, 20, 6, {{Compress(Rows(20, 0, 2)), 0, 5}}, 0, 0, 8, 4);
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryData(img, &raster), KS_OK);
    const Bytes rows = Rows(20, 0, 2);
    for (int r = 0; r < 2; ++r) EXPECT_EQ(std::memcmp(raster + r * 8, rows.data() + r * 20, 8), 0);
    // Bytes 16 to 31 are raster rows 2 and 3, which the stream never reached.
    for (int i = 16; i < 32; ++i) EXPECT_EQ(raster[i], 0xFF);
    ImgDestroy(img);
}

TEST(ImgZipQuery, RefusedCases) {
    const Bytes good = Compress(Rows(4, 0, 2));
    // A corrupt strip: 4, the earlier strip's rows stay.
    Bytes bad = good;
    bad[0] ^= 0x55;  // no zlib header
    {
        ImageObject *img = MakeImage(8, 4, 4, {{good, 0, 1}, {bad, 2, 3}});
        uint8_t *raster = nullptr;
        EXPECT_EQ(ImgQueryData(img, &raster), KSERR_ILLEGAL_FORMAT);
        ImgDestroy(img);
    }
    // 32 bpp has no Deflate road.
    {
        ImageObject *img = MakeImage(32, 4, 2, {{good, 0, 1}});
        uint8_t *raster = nullptr;
        EXPECT_EQ(ImgQueryData(img, &raster), KSERR_ILLEGAL_FORMAT);
        ImgDestroy(img);
    }
    // Wrong kind, no data.
    ImageObject *img = MakeImage(8, 4, 2, {{good, 0, 1}});
    int32_t size[2] = {4, 2};
    // The callback is now called directly, so that the image's fields can be changed one at a
    // time. The kind is put back before the null data is tried, leaving one reason for each
    // refusal.
    img->queryKind = IMG_CODEC_LZW;
    EXPECT_EQ(ImgZipQuery(img, size, img->queryData, nullptr, 0, nullptr), KSERR_ILLEGAL_FORMAT);
    img->queryKind = IMG_CODEC_DEFLATE;
    EXPECT_EQ(ImgZipQuery(img, size, nullptr, nullptr, 0, nullptr), KSERR_ILLEGAL_FORMAT);
    // An item that points past the data.
    auto *c = static_cast<RixCodecData *>(img->queryData);
    // One byte more than the container holds, the smallest length that must be refused.
    c->items[0].length = c->length + 1;
    EXPECT_EQ(ImgZipQuery(img, size, c, nullptr, 0, nullptr), KSERR_ILLEGAL_FORMAT);
    ImgDestroy(img);
}

TEST(ImgZipQuery, ContainerWithoutItemsIsOneStream) {
    ImageObject *img = nullptr;
    ASSERT_EQ(ImgCreate(&img), KS_OK);
    const int32_t size[2] = {5, 3};
    ImgSetBitsPerPixel(img, 8);
    ImgSetNativeSize(img, size);
    ImgSetSize(img, size);
    RixCodecData *c = nullptr;
    // Created with no room for items, and none are appended: the decoder has only the buffer, and
    // must take it as one stream for all three rows.
    ASSERT_EQ(RixCodecDataCreate(&c, 0, 0), KS_OK);
    const Bytes z = Compress(Rows(5, 0, 3));
    // z lives until the end of the test, past ImgDestroy, so nothing here depends on whether the
    // container copies the bytes.
    ASSERT_EQ(RixCodecDataSetBuffer(c, const_cast<uint8_t *>(z.data()), static_cast<uint32_t>(z.size()), nullptr), KS_OK);
    ASSERT_EQ(ImgSetQueryCallback(img, IMG_CODEC_DEFLATE, ImgZipQuery, nullptr, c, RixCodecDataRelease,
                                  RixCodecDataAddRef),
              KS_OK);
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryData(img, &raster), KS_OK);
    const Bytes rows = Rows(5, 0, 3);
    // Five stored bytes per row, padded to 8 in the raster.
    for (int r = 0; r < 3; ++r) EXPECT_EQ(std::memcmp(raster + r * 8, rows.data() + r * 5, 5), 0);
    ImgDestroy(img);
}

}  // namespace
