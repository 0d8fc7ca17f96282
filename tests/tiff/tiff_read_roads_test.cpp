// The roads of page reading beyond the matrix: old-style JPEG pages assembled from a separate
// header and strips, orientation, palettes and gray ramps, resolutions, the progress record with
// cancel, scaled fax delivery, values that must not carry over from one page to the next, and
// files made by tiffcp, tiffset, fax2tiff and ImageMagick held against libtiff.
#include "libjpeg_peer.hpp"
#include "tiff_read_support.hpp"

using namespace tifread;
using rixtest::TempDir;
using tifftest::Bytes;

namespace {

// Builds TIFF files in a temporary directory, reads them through the module and compares pixels,
// attributes or status with a reference: libtiff's or libjpeg's decode, another read of the same
// page, or figures worked out by hand. Old-style JPEG pages take the longest path: EncodeJpeg
// makes a stream, CutAtRestarts splits it into a header and strips, and OldJpegTiff wraps these in
// a hand-built directory. Tests that need attributes, progress or a page change work on an opened
// handle instead of ReadWithModule. The progress tests share static counters, which have to be set
// before a read. Paths go into shell commands in single quotes.
std::string Q(const std::string &s) { return "'" + s + "'"; }

// ---- Old-style JPEG ---------------------------------------------------------------------------

// A baseline stream with a restart marker after every `restartMcus` MCUs.
std::vector<uint8_t> EncodeJpeg(int w, int h, int components, bool subsample, unsigned restartMcus,
                                std::vector<uint8_t> *pixelsOut) {
    // The sample formula climbs by 2 per column, 3 per row and 25 per component, and the cast
    // wraps it at 256. At x 44, y 63 of a gray 45 x 64 image it gives 30 + 88 + 189 = 307, stored
    // as 51. Neighbouring rows, columns and components therefore differ, so a shifted strip or
    // swapped channel shows up in the comparison.
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * components);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < components; ++c)
                px[(static_cast<size_t>(y) * w + x) * components + c] = static_cast<uint8_t>(30 + x * 2 + y * 3 + c * 25);
    if (pixelsOut) *pixelsOut = px;
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The standard error manager ends the process on a fatal libjpeg error, which is why no call
    // below has its result checked.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // A null pointer and zero size make jpeg_mem_dest allocate and grow the buffer itself. The
    // caller then owns it, and jpeg_destroy_compress does not release it, hence the free below.
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    // The defaults for RGB input are YCbCr with 2 x 2 luma sampling, so an MCU covers 16 x 16
    // pixels. Setting every factor to 1 gives 4:4:4 and 8 x 8 MCUs. The caller's restart interval
    // has to be worked out for the same MCU size.
    if (components == 3 && !subsample)
        for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    // Zero means no restart markers at all, which leaves a stream that is stored whole as one
    // strip.
    c.restart_interval = restartMcus;
    c.write_JFIF_header = TRUE;
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline, so the loop has no counter of its own.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = px.data() + static_cast<size_t>(c.next_scanline) * w * components;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The pointer and size are final only after jpeg_finish_compress has flushed the output, so
    // the copy must come after it and before the free.
    std::vector<uint8_t> out(mem, mem + size);
    free(mem);
    return out;
}

// The stream cut at its start-of-scan marker and at its restart markers: the header, then one
// piece per restart interval (the first begins with the SOS segment, the markers are left out).
std::vector<std::vector<uint8_t>> CutAtRestarts(const std::vector<uint8_t> &s) {
    size_t sos = 0;
    // The search starts at 2 to step over the SOI marker.
    for (size_t i = 2; i + 1 < s.size(); ++i) {
        if (s[i] == 0xFF && s[i + 1] == 0xDA) {
            sos = i;
            break;
        }
        // Whole segments are skipped so that the bytes FF DA inside a table are not taken for the
        // scan. The stored length counts its own two bytes but not the marker's, and the loop's
        // ++i supplies the last step: a segment at 2 with length 16 moves i to 19, then to 20,
        // where the next marker stands.
        if (s[i] == 0xFF && s[i + 1] != 0 && s[i + 1] != 0xFF && s[i + 1] != 0xD8)
            i += 1 + (s[i + 2] << 8 | s[i + 3]);  // skip the segment
    }
    std::vector<std::vector<uint8_t>> pieces;
    pieces.emplace_back(s.begin(), s.begin() + static_cast<ptrdiff_t>(sos));
    size_t start = sos;
    // In entropy-coded data a real FF byte is followed by a stuffed 00, so FF D0 to FF D7 can only
    // be restart markers. Cutting there needs no decoding.
    for (size_t i = sos + 2; i + 1 < s.size(); ++i) {
        if (s[i] == 0xFF && s[i + 1] >= 0xD0 && s[i + 1] <= 0xD7) {
            pieces.emplace_back(s.begin() + static_cast<ptrdiff_t>(start), s.begin() + static_cast<ptrdiff_t>(i));
            start = i + 2;
        }
    }
    // The last piece runs to the end of the stream and so keeps the EOI marker. A stream with n
    // restart markers yields n + 2 pieces: the header and n + 1 strips.
    pieces.emplace_back(s.begin() + static_cast<ptrdiff_t>(start), s.end());
    return pieces;
}

// An old-style JPEG page: the header at J (or none), the strips after it.
std::vector<uint8_t> OldJpegTiff(bool be, uint32_t w, uint32_t h, uint32_t rps, uint16_t photometric, uint16_t spp,
                                 const std::vector<uint8_t> &header, const std::vector<std::vector<uint8_t>> &strips,
                                 uint32_t restartTag, bool headerIsFirstStrip) {
    Bytes b(be);
    b.header(8);
    const uint32_t ifdAt = 8;
    // Has to equal the number of entries listed in e below, because all file offsets are derived
    // from it.
    const uint32_t entries = 14;
    // The directory's two-byte count, its 12-byte entries and the four-byte link to the next
    // directory end at 8 + 2 + 168 + 4 = 182. With 16 spare bytes the data begins at 198, the
    // BitsPerSample array takes 8 bytes, and the header or first strip lands at 206.
    const uint32_t dataAt = ifdAt + 2 + 12 * entries + 4 + 16;
    std::vector<uint32_t> offsets, counts;
    uint32_t at = dataAt + 8;  // BitsPerSample array first
    // With a separate header, j is the header's position and the strips move behind it. Without
    // one, j stays equal to the first strip's offset, so tag 513 and the strip name the same
    // bytes.
    uint32_t j = at;
    if (!headerIsFirstStrip) at += static_cast<uint32_t>(header.size());
    for (const auto &s : strips) {
        offsets.push_back(at);
        counts.push_back(static_cast<uint32_t>(s.size()));
        at += static_cast<uint32_t>(s.size());
    }
    const uint32_t offsetsAt = at, countsAt = at + 4 * static_cast<uint32_t>(strips.size());
    using E = Bytes::Entry;
    // Entries are in ascending tag order, as TIFF requires. A single strip's offset and byte count
    // fit in the four-byte value field and stand there directly; for several strips the field
    // holds the position of an array at the end of the file.
    std::vector<E> e = {
        b.shortEntry(256, w),
        b.shortEntry(257, h),
        spp == 1 ? b.shortEntry(258, 8) : E{258, 3, 3, {}},
        b.shortEntry(259, 6),
        b.shortEntry(262, photometric),
        strips.size() == 1 ? b.longEntry(273, offsets[0]) : b.longEntry(273, offsetsAt, 4, static_cast<uint32_t>(strips.size())),
        b.shortEntry(277, spp),
        b.longEntry(278, rps),
        strips.size() == 1 ? b.longEntry(279, counts[0]) : b.longEntry(279, countsAt, 4, static_cast<uint32_t>(strips.size())),
        b.shortEntry(284, 1),
        b.shortEntry(512, 1),
        b.longEntry(513, j),
        b.longEntry(514, static_cast<uint32_t>(headerIsFirstStrip ? strips[0].size() : header.size())),
        b.shortEntry(515, restartTag),
    };
    // Three 16-bit values need six bytes and do not fit in the entry, so the field becomes an
    // offset to dataAt. The temporary Bytes object puts that offset in the file's byte order.
    if (spp != 1) {
        Bytes t(be);
        t.u32(dataAt);
        e[2].field = t.data();
    }
    b.ifd(e);
    // From here the write order must repeat the order in which the offsets were computed: bit
    // depths, header, strips, strip offsets, byte counts. Moving one block without the other makes
    // the directory point at the wrong data.
    b.pad(dataAt);
    // Four values are written although at most three are used, to fill the 8 bytes reserved for
    // the array.
    for (int i = 0; i < 4; ++i) b.u16(8);
    if (!headerIsFirstStrip) b.raw(header.data(), header.size());
    for (const auto &s : strips) b.raw(s.data(), s.size());
    for (uint32_t o : offsets) b.u32(o);
    for (uint32_t c : counts) b.u32(c);
    return b.data();
}

// One way of storing the stream. With separateHeader the tables and the strips are apart and the
// reader has to join them; without it the complete stream is the only strip.
struct OldJpegCase {
    const char *what;
    int components;
    bool subsample;
    bool separateHeader;
    bool restartTag;  // JPEGRestartInterval given (else computed from the sampling factors)
};

TEST(TiffReadOldJpeg, AssembledStreamsDecodeAsTheOriginal) {
    TempDir dir;
    const OldJpegCase cases[] = {
        {"gray, stream as the strip", 1, false, false, false},
        {"gray, header apart, interval computed", 1, false, true, false},
        {"gray, header apart, interval given", 1, false, true, true},
        {"YCbCr 4:2:0, header apart, interval computed", 3, true, true, false},
        {"YCbCr 4:4:4, header apart, interval given", 3, false, true, true},
    };
    for (const OldJpegCase &c : cases)
        for (bool be : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (be ? " MM" : " II"));
            const uint32_t w = 45, h = 64;
            const uint32_t mcu = c.subsample ? 16 : 8;
            const uint32_t rps = mcu * 2;
            // One restart interval must cover exactly one strip, so that cutting at the markers
            // yields the strips. Gray: 45 pixels need 6 MCUs of 8, two MCU rows per strip, so 12.
            // With 4:2:0: 3 MCUs of 16 times 2 rows, so 6.
            const unsigned interval = ((w + mcu - 1) / mcu) * (rps / mcu);
            std::vector<uint8_t> jpeg = EncodeJpeg(w, h, c.components, c.subsample, c.separateHeader ? interval : 0, nullptr);
            std::vector<uint8_t> file;
            const uint16_t photometric = c.components == 1 ? 1 : 6;
            if (c.separateHeader) {
                auto pieces = CutAtRestarts(jpeg);
                std::vector<uint8_t> header = pieces[0];
                pieces.erase(pieces.begin());
                // The encoder puts markers between intervals, not after the last one. The gray
                // page of 64 rows at 16 per strip has 3 markers and 4 pieces; the 4:2:0 page has
                // 32 rows per strip and 2 pieces.
                ASSERT_EQ(pieces.size(), h / rps);
                file = OldJpegTiff(be, w, h, rps, photometric, static_cast<uint16_t>(c.components), header, pieces,
                                   c.restartTag ? interval : 0, false);
            } else {
                file = OldJpegTiff(be, w, h, h, photometric, static_cast<uint16_t>(c.components), {}, {jpeg}, 0, true);
            }
            const std::string path = dir.file("old.tif");
            rixtest::WriteFile(path, file);
            ModulePage m = ReadWithModule(path);
            ASSERT_EQ(m.openRc, KS_OK);
            ASSERT_EQ(m.readRc, KS_OK);
            EXPECT_TRUE(m.guardIntact);
            // The reference is libjpeg's decode of the uncut stream, so a difference points to how
            // the pieces were put together. Colour is requested as BGR, the byte order in which
            // the module's pixels are compared.
            auto ref = rixtest::LibjpegDecode(jpeg, c.components == 1 ? JCS_GRAYSCALE : JCS_EXT_BGR);
            ASSERT_EQ(ref.samples.size(), static_cast<size_t>(w) * h * c.components);
            PeerPage p;
            p.ok = true;
            p.width = w;
            p.height = h;
            p.bpp = c.components == 1 ? 8 : 24;
            p.stride = m.stride;
            p.pixels.assign(static_cast<size_t>(p.stride) * h, 0);
            // libjpeg returns rows from the top without padding, while the page is compared
            // bottom-up with padded rows. Row 0 therefore goes to row 63 of the peer buffer.
            for (uint32_t y = 0; y < h; ++y)
                memcpy(&p.pixels[static_cast<size_t>(h - 1 - y) * p.stride], &ref.samples[static_cast<size_t>(y) * w * c.components],
                       static_cast<size_t>(w) * c.components);
            EXPECT_EQ(Difference(m, p), "");
        }
}

// A JPEG stream that is larger than the page, or has other components, is refused before a
// byte of the caller's buffer is written.
TEST(TiffReadOldJpeg, StreamThatDoesNotFitThePageIsRefused) {
    TempDir dir;
    struct Case {
        const char *what;
        uint32_t pageW, pageH;
        uint16_t spp;
        int components;
    } cases[] = {
        {"wider", 20, 64, 1, 1},
        {"taller", 45, 30, 1, 1},
        {"three components on a gray page", 45, 64, 1, 3},
        {"one component on an RGB page", 45, 64, 3, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The stream is 45 x 64 in every case and only the page's tags vary, so each case isolates
        // one mismatch.
        std::vector<uint8_t> jpeg = EncodeJpeg(45, 64, c.components, false, 0, nullptr);
        auto file = OldJpegTiff(false, c.pageW, c.pageH, c.pageH, c.spp == 1 ? 1 : 6, c.spp, {}, {jpeg}, 0, true);
        const std::string path = dir.file("bad.tif");
        rixtest::WriteFile(path, file);
        ModulePage m = ReadWithModule(path);
        // Opening succeeds because the directory is consistent in itself; the mismatch is reported
        // by the read.
        ASSERT_EQ(m.openRc, KS_OK);
        EXPECT_EQ(m.readRc, RIXERR_DATA_CORRUPT);
        EXPECT_TRUE(m.guardIntact);
        bool untouched = true;
        for (uint8_t v : m.pixels)
            if (v != 0xA5) untouched = false;
        EXPECT_TRUE(untouched);
    }
}

// ---- Orientation, palettes, ramps, resolutions ---------------------------------------------------

TEST(TiffReadPage, OrientationChoosesTheRowOrder) {
    TempDir dir;
    Layout l{Kind::Gray8, {"lzw", COMPRESSION_LZW, 1}, false, true, false, false};
    const std::string base = dir.file("base.tif");
    ASSERT_TRUE(WriteLayout(base, l));
    ModulePage bottomUp = ReadWithModule(base);
    ASSERT_EQ(bottomUp.readRc, KS_OK);
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        const std::string path = dir.file("o.tif");
        // Each round starts from a fresh copy of the base file, so no tag from the round before
        // remains.
        std::filesystem::copy_file(base, path, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(rixtest::Run("tiffset -s 274 " + std::to_string(o) + " " + Q(path)), 0);
        ModulePage m = ReadWithModule(path);
        ASSERT_EQ(m.readRc, KS_OK);
        // Values 1, 6 and 8 keep the row order of the base page, the other five reverse it. Only
        // rows move: columns are neither mirrored nor swapped with rows, not even for 5 to 8, so
        // whole rows can be compared.
        const bool up = o == 1 || o == 6 || o == 8;
        for (uint32_t y = 0; y < m.height; ++y) {
            const uint32_t from = up ? y : m.height - 1 - y;
            ASSERT_EQ(0, memcmp(&m.pixels[y * m.stride], &bottomUp.pixels[from * m.stride], m.stride)) << "row " << y;
        }
        EXPECT_EQ(m.pixels.size(), bottomUp.pixels.size());
    }
}

TEST(TiffReadPage, PalettesRampsAndResolutions) {
    TempDir dir;
    for (Kind kind : {Kind::Palette4, Kind::Palette8, Kind::Gray4, Kind::Gray8, Kind::Bilevel}) {
        SCOPED_TRACE(KindName(kind));
        Layout l{kind, {"none", COMPRESSION_NONE, 1}, true, false, false, true};
        const std::string path = dir.file("p.tif");
        ASSERT_TRUE(WriteLayout(path, l));
        Opened o(path, RIXOPEN_READ);
        ASSERT_EQ(o.rc, KS_OK);
        // The table has one four-byte entry per pixel value: 2, 16 or 256 entries. The query asks
        // for exactly that many bytes.
        const uint32_t n = 1u << Bits(kind);
        std::vector<uint8_t> map(4 * 256, 0x77);
        ASSERT_EQ(o.handle->procs.QueryAttr(o.handle, RIXATTR_COLOR_MAP, 4 * n, map.data()), KS_OK);
        QuietLibtiff();
        TIFF *t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(t, nullptr);
        // These arrays belong to the TIFF handle, so it may be closed only after the comparison
        // loop.
        uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        const bool palette = kind == Kind::Palette4 || kind == Kind::Palette8;
        if (palette) {
            ASSERT_TRUE(TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b));
        }
        for (uint32_t i = 0; i < n; ++i) {
            // WhiteIsZero pages keep entry 0 black: their pixels are inverted instead.
            const uint8_t gray = static_cast<uint8_t>(i * (255 / (n - 1)));
            // Entries are stored blue, green, red. libtiff's colour map holds 16-bit values, of
            // which the high byte is expected. Gray ramps step by 255 / (n - 1): 255 for bilevel,
            // 17 for 4-bit (entry 5 is 85), 1 for 8-bit.
            EXPECT_EQ(map[4 * i + 0], palette ? b[i] >> 8 : gray) << i;
            EXPECT_EQ(map[4 * i + 1], palette ? g[i] >> 8 : gray) << i;
            EXPECT_EQ(map[4 * i + 2], palette ? r[i] >> 8 : gray) << i;
        }
        TIFFClose(t);
    }
    // Expected values are whole pixels per metre, rounded to nearest: 300 per inch / 0.0254 =
    // 11811.02 gives 11811, and 72 gives 2834.6, so 2835. 100 per centimetre is 10000. Unit 1
    // means no absolute unit, so the result is 0 whatever the number.
    struct Res {
        const char *unit;
        const char *x;
        uint32_t ppm;
    } res[] = {{"2", "300", 11811}, {"3", "100", 10000}, {"1", "300", 0}, {"2", "72", 2835}};
    for (const Res &c : res) {
        SCOPED_TRACE(std::string(c.x) + " unit " + c.unit);
        Layout l{Kind::Rgb, {"none", COMPRESSION_NONE, 1}, false, false, false, false};
        const std::string path = dir.file("r.tif");
        ASSERT_TRUE(WriteLayout(path, l));
        ASSERT_EQ(rixtest::Run("tiffset -s 296 " + std::string(c.unit) + " " + Q(path)), 0);
        ASSERT_EQ(rixtest::Run("tiffset -s 282 " + std::string(c.x) + " " + Q(path)), 0);
        ASSERT_EQ(rixtest::Run("tiffset -s 283 " + std::string(c.x) + " " + Q(path)), 0);
        Opened o(path, RIXOPEN_READ);
        ASSERT_EQ(o.rc, KS_OK);
        EXPECT_EQ(Query(o.handle, RIXATTR_X_RESOLUTION), c.ppm);
        EXPECT_EQ(Query(o.handle, RIXATTR_Y_RESOLUTION), c.ppm);
    }
}

// ---- Progress ------------------------------------------------------------------------------------

struct ProgressLog {
    // The callback receives nothing but the progress record, so its counter and limit are static.
    // They outlive a read, and each test step sets what it relies on beforehand.
    static inline int calls = 0;
    static inline int stopAfter = -1;
    static int32_t Proc(RixProgress *p) {
        ++calls;
        // A nonzero result asks the reader to stop. A negative stopAfter lets the read run to its
        // end.
        return stopAfter >= 0 && static_cast<int>(p->rowsDone) >= stopAfter ? 1 : 0;
    }
};

TEST(TiffReadPage, ProgressCountsRowsAndCancels) {
    TempDir dir;
    for (const Codec &codec : {Codec{"none", COMPRESSION_NONE, 1}, Codec{"lzw", COMPRESSION_LZW, 2},
                               Codec{"packbits", COMPRESSION_PACKBITS, 1}, Codec{"g4", COMPRESSION_CCITTFAX4, 1}}) {
        SCOPED_TRACE(codec.name);
        Layout l{codec.compression == COMPRESSION_CCITTFAX4 ? Kind::Bilevel : Kind::Gray8, codec, false, true, false, false};
        const std::string path = dir.file("p.tif");
        ASSERT_TRUE(WriteLayout(path, l));
        ProgressLog::calls = 0;
        ProgressLog::stopAfter = -1;
        ModulePage m = ReadWithModule(path, 1, ProgressLog::Proc);
        ASSERT_EQ(m.readRc, KS_OK);
        // The fax decoders count a row when they move past it, so the last row of the page is not
        // counted.
        const bool fax = codec.compression == COMPRESSION_CCITTFAX4;
        const uint32_t counted = fax ? l.height - 1 : l.height;
        EXPECT_EQ(ProgressLog::calls, static_cast<int>(counted));
        ProgressLog::calls = 0;
        ProgressLog::stopAfter = 7;
        Opened o(path, RIXOPEN_READ);
        ASSERT_EQ(o.rc, KS_OK);
        o.handle->progress.proc = ProgressLog::Proc;
        std::vector<uint8_t> buf(rixtest::CommonStride(l.width, Bits(l.kind)) * l.height);
        EXPECT_EQ(o.handle->procs.Read(o.handle, buf.data()), RIXERR_CANCELED);
        EXPECT_EQ(o.handle->progress.totalRows, l.height);
        // The callback asks to stop once rowsDone reaches 7. The range of 7 to 8 allows a decoder
        // to have counted one more row by the time it gives up.
        EXPECT_GE(o.handle->progress.rowsDone, 7u);
        EXPECT_LE(o.handle->progress.rowsDone, 8u);
        // A second read of the same page starts over.
        ProgressLog::stopAfter = -1;
        EXPECT_EQ(o.handle->procs.Read(o.handle, buf.data()), KS_OK);
        // The total equals that of an undisturbed read, not the rows of the cancelled one added to
        // it, which shows that Read resets the count.
        EXPECT_EQ(o.handle->progress.rowsDone, counted);
    }
}

// ---- 16-bit samples ------------------------------------------------------------------------------

// RGB pages of 16-bit samples are read by their high bytes (in either byte order) where the
// strip codecs take them, and refused elsewhere, never misread.
TEST(TiffReadPage, SixteenBitSamplesReadByTheirHighBytesOrRefused) {
    TempDir dir;
    struct Case {
        Codec codec;
        KsRc want;
    } cases[] = {
        {{"none", COMPRESSION_NONE, 1}, KS_OK},
        {{"lzw", COMPRESSION_LZW, 1}, KS_OK},
        {{"packbits", COMPRESSION_PACKBITS, 1}, KS_OK},
        {{"deflate", COMPRESSION_ADOBE_DEFLATE, 1}, RIXERR_FORMAT_NOT_SUPPORTED},
    };
    for (const Case &c : cases)
        for (bool be : {false, true}) {
            SCOPED_TRACE(std::string(c.codec.name) + (be ? " MM" : " II"));
            const std::string path = dir.file("wide.tif");
            QuietLibtiff();
            TIFF *t = TIFFOpen(path.c_str(), be ? "wb" : "wl");
            ASSERT_NE(t, nullptr);
            // Nine rows at four per strip make strips of 4, 4 and 1 rows, so a short last strip is
            // covered too.
            const uint32_t w = 21, h = 9;
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            TIFFSetField(t, TIFFTAG_COMPRESSION, c.codec.compression);
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4u);
            std::vector<uint16_t> row(3 * w);
            for (uint32_t y = 0; y < h; ++y) {
                // The two bytes of a sample generally differ, so taking the wrong one is noticed:
                // sample 1 of row 0 is 2999 + 91 = 3090, or 0x0C12, and should read as 0x0C, not
                // 0x12. Larger sums wrap at 16 bits.
                for (uint32_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint16_t>(i * 2999 + y * 7001 + (i % 3) * 91);
                ASSERT_GE(TIFFWriteScanline(t, row.data(), y, 0), 0);
            }
            TIFFClose(t);
            ModulePage m = ReadWithModule(path);
            ASSERT_EQ(m.openRc, KS_OK);
            EXPECT_EQ(m.readRc, c.want);
            EXPECT_TRUE(m.guardIntact);
            if (c.want != KS_OK) continue;
            PeerPage p = ReadWithLibtiff(path);
            ASSERT_TRUE(p.ok);
            EXPECT_EQ(Difference(m, p), "");
        }
}

// ---- Fax delivery -------------------------------------------------------------------------------

// A fax page read at twice its size in both directions: every source pixel becomes a 2 x 2
// block (x map 2i, output row 2s, the row between repeated), the last source row is not repeated
// (the page's last output row stays white); MH, G3 and G4 alike.
TEST(TiffReadPage, ScaledFaxDeliveryMapsRowsAndRuns) {
    TempDir dir;
    for (Codec codec : {Codec{"mh", COMPRESSION_CCITTRLE, 1}, Codec{"g3", COMPRESSION_CCITTFAX3, 1},
                        Codec{"g4", COMPRESSION_CCITTFAX4, 1}})
        for (bool manyStrips : {false, true}) {
            SCOPED_TRACE(testing::Message() << codec.name << (manyStrips ? ", many strips" : ", one strip"));
            Layout l{Kind::Bilevel, codec, false, manyStrips, false, true};
            const std::string path = dir.file(std::string(codec.name) + ".tif");
            ASSERT_TRUE(WriteLayout(path, l));
            PeerPage p = ReadWithLibtiff(path);
            ASSERT_TRUE(p.ok);
            Opened o(path, RIXOPEN_READ);
            ASSERT_EQ(o.rc, KS_OK);
            const uint32_t w = 2 * l.width, h = 2 * l.height;
            // Both scaled sizes have to be set before Read, and the buffer below is sized from
            // them rather than from the page's own width and height.
            ASSERT_EQ(o.handle->procs.SetAttr(o.handle, RIXATTR_SCALED_WIDTH, 4, &w), KS_OK);
            ASSERT_EQ(o.handle->procs.SetAttr(o.handle, RIXATTR_SCALED_HEIGHT, 4, &h), KS_OK);
            const size_t stride = rixtest::CommonStride(w, 1);
            // The fill mixes ones and zeros, so an output row that the reader skips fails the
            // comparison whether black or white was expected.
            std::vector<uint8_t> buf(stride * h, 0x5A);
            ASSERT_EQ(o.handle->procs.Read(o.handle, buf.data()), KS_OK);
            // Rows are stored bottom-up and the leftmost pixel is the top bit of its byte: x 10 is
            // in byte 1, shifted down by 5.
            auto peer = [&](uint32_t x, uint32_t row) {  // page row, counted from the top
                const uint8_t *r = p.pixels.data() + (l.height - 1 - row) * p.stride;
                return (r[x >> 3] >> (7 - (x & 7))) & 1;
            };
            for (uint32_t y = 0; y < h; ++y) {
                const uint8_t *r = buf.data() + (h - 1 - y) * stride;
                for (uint32_t x = 0; x < w; ++x) {
                    // Output rows 2s and 2s + 1 both come from source row s. The exception is the
                    // final row, which would repeat the last source row but is expected to be
                    // white, bit value 1.
                    const int want = y == h - 1 ? 1 : peer(x / 2, y / 2);
                    ASSERT_EQ((r[x >> 3] >> (7 - (x & 7))) & 1, want) << "x " << x << ", row " << y;
                }
            }
        }
}

// ---- Pages of a multi-page file ---------------------------------------------------------------

TEST(TiffReadPage, EveryPageReadsAndNothingCarriesOver) {
    TempDir dir;
    const std::string path = dir.file("multi.tif");
    QuietLibtiff();
    // Neighbouring pages differ in pixel kind and compression, so a setting kept from the page
    // before would spoil the next one.
    const std::vector<Layout> pages = {
        {Kind::Rgb, {"lzw", COMPRESSION_LZW, 2}, true, true, false, false},
        {Kind::Gray4, {"packbits", COMPRESSION_PACKBITS, 1}, true, false, true, true},
        {Kind::Palette8, {"none", COMPRESSION_NONE, 1}, true, true, false, false},
        {Kind::Gray8, {"jpeg", COMPRESSION_JPEG, 1}, true, true, false, false, 37, 40},
        {Kind::Bilevel, {"lzw", COMPRESSION_LZW, 1}, true, true, true, true},
    };
    TIFF *t = TIFFOpen(path.c_str(), "wb");
    ASSERT_NE(t, nullptr);
    for (const Layout &l : pages) ASSERT_TRUE(WritePage(t, l));
    TIFFClose(t);
    // tiffset counts directories from 0 while the module counts pages from 1, so this marks page 1
    // alone.
    ASSERT_EQ(rixtest::Run("tiffset -d 0 -s 274 6 " + Q(path)), 0);
    for (uint32_t page = 1; page <= pages.size(); ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        ModulePage m = ReadWithModule(path, page);
        ASSERT_EQ(m.openRc, KS_OK);
        ASSERT_EQ(m.readRc, KS_OK);
        PeerPage p = ReadWithLibtiff(path, page);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(Difference(m, p, p.jpeg ? 2 : 0), "");
    }
    Opened o(path, RIXOPEN_READ | RIXOPEN_COUNT_PAGES);
    ASSERT_EQ(o.rc, KS_OK);
    EXPECT_EQ(o.handle->orientationFlag, 1u);
    // The page is changed on the same open handle. The flag must fall back to 0, since page 2 has
    // no such orientation tag to overwrite it.
    ASSERT_EQ(tifftest::SetPage(o.handle, 2), KS_OK);
    EXPECT_EQ(o.handle->orientationFlag, 0u);
}

// ---- Files made by the peer tools ---------------------------------------------------------------

struct ToolCase {
    // A command is a template for the shell, except that one starting with FAX2TIFF only carries
    // the output options; the test builds the real command line around them.
    const char *what;
    std::string command;  // %i the input, %o the output
    Kind input;
};

TEST(TiffReadPeers, FilesOfTheToolsMatchLibtiff) {
    TempDir dir;
    if (!rixtest::HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp missing";
    const bool magick = rixtest::HaveTool("convert");
    const bool fax = rixtest::HaveTool("fax2tiff");
    std::vector<ToolCase> cases = {
        {"tiffcp lzw:2 big-endian", "tiffcp -B -c lzw:2 %i %o", Kind::Rgb},
        {"tiffcp zip:2 many strips", "tiffcp -c zip:2 -r 3 %i %o", Kind::Gray8},
        {"tiffcp zip bilevel lsb2msb", "tiffcp -c zip -f lsb2msb -r 4 %i %o", Kind::Bilevel},
        {"tiffcp g4 lsb2msb", "tiffcp -c g4 -f lsb2msb %i %o", Kind::Bilevel},
        {"tiffcp g3 big-endian", "tiffcp -B -c g3 -r 7 %i %o", Kind::Bilevel},
        {"tiffcp packbits cmyk", "tiffcp -c lzw -r 2 %i %o", Kind::Cmyk},
        {"tiffcp jpeg rgb photometric", "tiffcp -c jpeg:r:90 -r 16 %i %o", Kind::Rgb},
        {"tiffcp jpeg ycbcr", "tiffcp -c jpeg:90 -r 16 %i %o", Kind::Rgb},
        {"tiffcp none palette", "tiffcp -c none -L -r 1 %i %o", Kind::Palette4},
    };
    if (magick) {
        cases.push_back({"ImageMagick lzw gray", "convert %i -compress lzw %o", Kind::Gray8});
        cases.push_back({"ImageMagick zip rgb", "convert %i -compress zip %o", Kind::Rgb});
        cases.push_back({"ImageMagick group4", "convert %i -compress group4 %o", Kind::Bilevel});
        cases.push_back({"ImageMagick packbits msb", "convert %i -endian msb -compress rle %o", Kind::Palette8});
    }
    if (fax) {
        // Raw Group 3 data of a libtiff page, wrapped again by fax2tiff in each of its codings.
        cases.push_back({"fax2tiff g3 1-D lsb2msb strips", "FAX2TIFF -7 -5 -r 8", Kind::Bilevel});
        cases.push_back({"fax2tiff g3 1-D msb2lsb", "FAX2TIFF -7 -5 -m -p", Kind::Bilevel});
        cases.push_back({"fax2tiff g4", "FAX2TIFF -8 -m", Kind::Bilevel});
        cases.push_back({"fax2tiff g4 lsb2msb strips", "FAX2TIFF -8 -r 5", Kind::Bilevel});
    }
    for (const ToolCase &c : cases) {
        SCOPED_TRACE(c.what);
        Layout l{c.input, {"none", COMPRESSION_NONE, 1}, false, false, false, false, 40, 30};
        // JPEG is lossy, so commands that mention it get the smooth test picture.
        l.smooth = c.command.find("jpeg") != std::string::npos;
        const std::string in = dir.file("in.tif"), out = dir.file("out.tif");
        ASSERT_TRUE(WriteLayout(in, l));
        // The output name is reused by all cases. Removing the old file keeps a tool that writes
        // nothing from passing on the previous case's result.
        std::filesystem::remove(out);
        std::string cmd = c.command;
        if (cmd.rfind("FAX2TIFF", 0) == 0) {
            // fax2tiff takes raw fax data: the strip of a one-strip G3 page (1-D, MSB first).
            const std::string g3 = dir.file("g3.tif"), raw = dir.file("page.g3");
            // 1000 rows per strip is more than the page's 30, so the whole page ends up in strip 0
            // and one raw read fetches all of it.
            ASSERT_EQ(rixtest::Run("tiffcp -c g3 -r 1000 " + Q(in) + " " + Q(g3)), 0);
            QuietLibtiff();
            TIFF *t = TIFFOpen(g3.c_str(), "r");
            ASSERT_NE(t, nullptr);
            std::vector<uint8_t> strip(static_cast<size_t>(TIFFRawStripSize(t, 0)));
            ASSERT_GT(TIFFReadRawStrip(t, 0, strip.data(), static_cast<tmsize_t>(strip.size())), 0);
            TIFFClose(t);
            rixtest::WriteFile(raw, strip);
            // Raw fax data does not state its width, so -X has to supply it. substr(9) drops the
            // marker word and its space: "FAX2TIFF -8 -m" leaves "-8 -m".
            cmd = "fax2tiff -3 -1 -M -X " + std::to_string(l.width) + " " + cmd.substr(9) + " -o " + Q(out) + " " + Q(raw);
        } else {
            // Templates must contain both marks, since replace throws when find has no match.
            cmd.replace(cmd.find("%i"), 2, Q(in));
            cmd.replace(cmd.find("%o"), 2, Q(out));
        }
        std::string log;
        ASSERT_EQ(rixtest::Run(cmd, &log), 0) << cmd << "\n" << log;
        // libtiff reads the file first, so a file that the tool made unreadable is not blamed on
        // the module.
        PeerPage p = ReadWithLibtiff(out);
        ASSERT_TRUE(p.ok) << cmd;
        ModulePage m = ReadWithModule(out);
        ASSERT_EQ(m.openRc, KS_OK) << cmd;
        ASSERT_EQ(m.readRc, KS_OK) << cmd;
        EXPECT_TRUE(m.guardIntact);
        EXPECT_EQ(Difference(m, p, p.jpeg ? 2 : 0), "") << cmd;
    }
}

// Two-dimensionally coded Group 3 pages are refused, never read as one-dimensional data.
TEST(TiffReadPeers, TwoDimensionalGroup3IsRefused) {
    TempDir dir;
    if (!rixtest::HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp missing";
    Layout l{Kind::Bilevel, {"none", COMPRESSION_NONE, 1}, false, false, false, true, 40, 30};
    const std::string in = dir.file("in.tif"), out = dir.file("g3-2d.tif");
    ASSERT_TRUE(WriteLayout(in, l));
    ASSERT_EQ(rixtest::Run("tiffcp -c g3:2d " + Q(in) + " " + Q(out)), 0);
    ModulePage m = ReadWithModule(out);
    // The page opens normally; the refusal comes from the read.
    ASSERT_EQ(m.openRc, KS_OK);
    EXPECT_EQ(m.readRc, RIXERR_COMPRESSION_NOT_SUPPORTED);
    EXPECT_TRUE(m.guardIntact);
}

}  // namespace
