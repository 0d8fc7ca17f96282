// Fax strip codecs: exact bit streams, change lists, scaled output rows, progress and cancel,
// FillOrder 2, the codec table entries, libtiff's tools as peers, and corrupt data.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "rixtest.hpp"
#include "tif_fax.hpp"
#include "tif_fax_support.hpp"
#include "tif_faxcodec.h"

namespace {

using namespace faxtest;
using Bytes = std::vector<uint8_t>;

// Bytes of a bit string ("0101 ..."; blanks ignored), padded with zero bits.
Bytes FromBits(const std::string &text) {
    Bytes out;
    int n = 0;
    for (char c : text) {
        if (c != '0' && c != '1') continue;
        // A zero byte is added at each eighth digit, which leaves the unused tail bits 0. n counts
        // digits only, so blanks do not shift anything: "11011 00110101" has 13 digits and becomes
        // 0xD9, 0xA8.
        if (n % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

// A page from rows given as bytes.
Page PageOf(uint32_t width, const std::vector<Bytes> &rows) {
    Page p = Blank(width, static_cast<uint32_t>(rows.size()));
    // Copies rowBytes from each row, so a row must supply at least that many bytes: 17 for a width
    // of 130.
    for (uint32_t y = 0; y < p.height; ++y) std::memcpy(p.row(y), rows[y].data(), p.rowBytes);
    return p;
}

TEST(TifFaxCodec, ExactStrips) {
    struct Case {
        const char *name;
        Coder coder;
        uint32_t width;
        std::vector<Bytes> rows; // 1 bits black
        Bytes expect;
    };
    const std::string eol = "000000000001 ";
    // The expected strips also fix how each coder ends. Mh adds nothing but padding, G3 and G4
    // append four EOLs, and Mmr appends six EOLs that each carry a tag bit 1. Inside an Mmr strip
    // the tag tells how the row is coded: 1 before the one-dimensional 10011, 0 before the
    // two-dimensional V0. For "mh 16 black head" the codes 00110101, 011 and 001000 join to 0x35,
    // 0x64, 0x00.
    const Case cases[] = {
        {"mh white 8", Coder::Mh, 8, {{0x00}}, {0x98}},
        // Pixels 0 to 3 black: white 0, black 4, white 12, padded to the byte.
        {"mh 16 black head", Coder::Mh, 16, {{0xF0, 0x00}}, {0x35, 0x64, 0x00}},
        {"g3 white 8", Coder::G3, 8, {{0x00}}, {0x00, 0x19, 0x80, 0x08, 0x00, 0x80, 0x08, 0x00, 0x80}},
        {"g4 white 8", Coder::G4, 8, {{0x00}}, {0x80, 0x08, 0x00, 0x80, 0x08, 0x00, 0x80}},
        // Make-up codes: 64 is make-up 64 then terminating 0; 130 make-up 128 then 2.
        {"mh white 64", Coder::Mh, 64, {Bytes(8, 0)}, FromBits("11011 00110101")},
        {"mh white 130", Coder::Mh, 130, {Bytes(17, 0)}, FromBits("10010 0111")},
        // 3000: extended make-up 2560, make-up 384, terminating 56.
        {"mh white 3000", Coder::Mh, 3000, {Bytes(375, 0)},
         FromBits("000000011111 00110111 01011001")},
        {"mh black 3000", Coder::Mh, 3000, {Bytes(375, 0xFF)},
         FromBits("00110101 000000011111 000000110100 000000101000")},
        // Rows are byte-aligned.
        {"mh two rows", Coder::Mh, 8, {{0x00}, {0xFF}}, FromBits("10011000 00110101 000101")},
        {"g3 two rows", Coder::G3, 8, {{0x00}, {0x80}},
         FromBits(eol + "10011 " + eol + "00110101 010 1111 " + eol + eol + eol + eol)},
        // Row 2 under row 1: VR1 then V0.
        {"g4 vertical", Coder::G4, 8, {{0x0F}, {0x07}},
         FromBits("001 1011 011 011 1 " + eol + eol + eol + eol)},
        {"mmr white 8", Coder::Mmr, 8, {{0x00}, {0x00}},
         FromBits("0000000000011 10011 0000000000010 1 "
                  "0000000000011 0000000000011 0000000000011 0000000000011 0000000000011 "
                  "0000000000011")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Page page = PageOf(c.width, c.rows);
        // Starts as a failure value, so the check below passes only if Encode stores a success.
        KsRc rc = 1;
        Bytes got = Encode(c.coder, page, 0, page.height, &rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(got, c.expect);
        // Each decodes back to its rows.
        DecodeResult r;
        // Mmr has no decoder function of its own: it goes through DecodeG4 with the second
        // argument 1, where plain Group 4 passes 0.
        switch (c.coder) {
        case Coder::Mh: r = DecodeStrips(DecodeMh, 0, {got}, c.width, page.height, page.height); break;
        case Coder::G3: r = DecodeStrips(DecodeG3, 0, {got}, c.width, page.height, page.height); break;
        case Coder::G4: r = DecodeStrips(DecodeG4, 0, {got}, c.width, page.height, page.height); break;
        case Coder::Mmr: r = DecodeStrips(DecodeG4, 1, {got}, c.width, page.height, page.height); break;
        }
        ASSERT_EQ(r.rc, 0u);
        EXPECT_EQ(r.page.bits, page.bits);
    }
}

TEST(TifFaxCodec, RowToChangesAndBack) {
    // Entry 0 holds the number of entries that follow. These are the columns where the colour
    // changes, starting from white, and the last one is the row width.
    uint32_t list[64];
    // White = 1 bits: bytes 0F FF are pixels 0 to 3 black.
    const uint8_t row[] = {0x0F, 0xFF};
    // Here 1 bits are white, so the row starts black and its first change is at column 0. Black
    // ends at 4 and the row at 16, which makes three entries.
    fax::FaxRowToChanges(list, row, 16, 1);
    EXPECT_EQ(std::vector<uint32_t>(list, list + 4), (std::vector<uint32_t>{3, 0, 4, 16}));
    // The same bytes with 1 bits black start with four white pixels, so the list shrinks to a
    // change at 4 and the end at 16.
    fax::FaxRowToChanges(list, row, 16, 0);
    EXPECT_EQ(std::vector<uint32_t>(list, list + 3), (std::vector<uint32_t>{2, 4, 16}));
    const uint8_t white[3] = {0, 0, 0};
    // The row ends at 20 although its three bytes hold 24 bits, so the width and not the byte
    // count closes the list.
    fax::FaxRowToChanges(list, white, 20, 0);
    EXPECT_EQ(std::vector<uint32_t>(list, list + 2), (std::vector<uint32_t>{1, 20}));

    // Random rows of awkward widths survive changes -> row.
    std::mt19937 rng(5);
    for (uint32_t width : {1u, 7u, 8u, 63u, 64u, 65u, 127u, 200u}) {
        // back has eight zero bytes beyond the row, so a write past the end lands in owned memory
        // and can be detected.
        Bytes r((width + 7) / 8), back(r.size() + 8, 0);
        for (auto &b : r) b = static_cast<uint8_t>(rng());
        // Clears the bits behind the last pixel, which the change list cannot carry and which
        // would otherwise spoil the byte comparison. For width 65 the mask is 0x80, for width 7 it
        // is 0xFE.
        if (width & 7) r.back() &= static_cast<uint8_t>(0xFF00 >> (width & 7));
        std::vector<uint32_t> l(fax::ListEntries(width));
        fax::FaxRowToChanges(l.data(), r.data(), width, 0);
        fax::FaxWriteRow(l.data(), back.data(), width, 0);
        EXPECT_TRUE(std::equal(r.begin(), r.end(), back.begin())) << width;
        EXPECT_EQ(back[r.size()], 0) << "wrote past the row";
        Bytes painted(r.size(), 0);
        // Without a column map and with equal widths, painting the runs must reproduce the row
        // exactly.
        fax::FaxRunsToRow(l.data(), nullptr, painted.data(), 0, width, width);
        EXPECT_EQ(painted, r) << width;
    }
}

TEST(TifFaxCodec, ReverseBits) {
    uint8_t b[] = {0x01, 0x80, 0xF0, 0xA5};
    FaxReverseBits(b, 4);
    // Bits are mirrored inside each byte while the bytes keep their places. 0xA5 reads the same in
    // both directions and so stays unchanged.
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x80, 0x01, 0x0F, 0xA5}));
}

TEST(TifFaxCodec, ScaledOutputRows) {
    // Two source rows to four output rows: rows 0 and 2 painted, 1 a copy of 0, 3 white.
    Page src = PageOf(16, {{0xF0, 0x00}, {0x00, 0x0F}});
    Bytes strip = Encode(Coder::G4, src, 0, 2);
    DecodeResult r = DecodeStrips(DecodeG4, 0, {strip}, 16, 2, 2, 16, 4);
    ASSERT_EQ(r.rc, 0u);
    EXPECT_EQ(Bytes(r.page.row(0), r.page.row(0) + 2), (Bytes{0xF0, 0x00}));
    EXPECT_EQ(Bytes(r.page.row(1), r.page.row(1) + 2), (Bytes{0xF0, 0x00}));
    EXPECT_EQ(Bytes(r.page.row(2), r.page.row(2) + 2), (Bytes{0x00, 0x0F}));
    EXPECT_EQ(Bytes(r.page.row(3), r.page.row(3) + 2), (Bytes{0x00, 0x00}));
    // rowsDone counts decoded source rows, so it is 2 here although four output rows exist.
    EXPECT_EQ(r.rowsDone, 2u);

    // A one-pixel run under a shrinking x map still marks a pixel; rows that meet in one
    // output row keep each other's black.
    Page thin = PageOf(64, {{0x00, 0x10, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0x01}});
    strip = Encode(Coder::Mh, thin, 0, 2);
    r = DecodeStrips(DecodeMh, 0, {strip}, 64, 2, 2, 8, 1);
    ASSERT_EQ(r.rc, 0u);
    // Columns map by x * 8 / 64, and the two black pixels come from different source rows. Bits 1
    // and 7 from the left give 0x40 | 0x01.
    EXPECT_EQ(r.page.row(0)[0], 0x41); // pixel 11 -> 1, pixel 63 -> 7

    // Enlarging columns doubles the runs; invert paints black as 0 bits.
    Page one = PageOf(8, {{0x81}});
    strip = Encode(Coder::G3, one, 0, 1);
    r = DecodeStrips(DecodeG3, 0, {strip}, 8, 1, 1, 16, 1, 1);
    ASSERT_EQ(r.rc, 0u);
    // Pixels 0 and 7 become the runs [0, 2) and [14, 16), which are the two highest bits of the
    // first byte and the two lowest of the second.
    EXPECT_EQ(Bytes(r.page.row(0), r.page.row(0) + 2), (Bytes{0xC0, 0x03}));
}

// A nonzero answer asks the coder to stop. It looks at the progress record only, so the same
// callback serves decoders and encoders.
int32_t StopAfterTwo(RixProgress *p) { return p->rowsDone >= 2 ? 1 : 0; }

TEST(TifFaxCodec, ProgressAndCancel) {
    Page page = TextPage(300, 20, 3, 10);
    for (Coder c : {Coder::Mh, Coder::G3, Coder::G4}) {
        Bytes strip = Encode(c, page, 0, page.height);
        StripDecoder d = c == Coder::Mh ? DecodeMh : c == Coder::G3 ? DecodeG3 : DecodeG4;
        DecodeResult r = DecodeStrips(d, 0, {strip}, page.width, page.height, page.height, 0, 0, 0,
                                      StopAfterTwo);
        EXPECT_EQ(r.rc, RIXERR_CANCELED);
        // Rows 0 to 2 were delivered before the stop was seen.
        for (uint32_t y = 0; y < 3; ++y)
            EXPECT_EQ(0, std::memcmp(r.page.row(y), page.row(y), page.rowBytes)) << y;

        RixProgress progress{};
        progress.proc = StopAfterTwo;
        // Marker values: a cancelled encode must leave both outputs as they were. The pointer is
        // only compared, never read or freed.
        uint8_t *out = reinterpret_cast<uint8_t *>(1);
        uint32_t len = 77;
        // The three encoders take different parameter lists, G3 with one more argument after the
        // width and G4 with one more at the end, so the calls are written out.
        KsRc rc = c == Coder::Mh   ? TifFaxEncodeMh(&out, page.bits.data(), &len, page.width, page.height, page.rowBytes, 0, &progress, StopAfterTwo)
                  : c == Coder::G3 ? TifFaxEncodeG3(&out, page.bits.data(), &len, page.width, 0, page.height, page.rowBytes, 0, &progress, StopAfterTwo)
                                   : TifFaxEncodeG4(&out, page.bits.data(), &len, page.width, page.height, page.rowBytes, 0, &progress, StopAfterTwo, 0);
        EXPECT_EQ(rc, RIXERR_CANCELED);
        EXPECT_EQ(out, reinterpret_cast<uint8_t *>(1));
        EXPECT_EQ(len, 77u);
        // The count stands one above the callback's threshold of 2, which agrees with the three
        // rows found in the decoded page.
        EXPECT_EQ(progress.rowsDone, 3u);
    }
}

TEST(TifFaxCodec, TableEntries) {
    EXPECT_EQ(TifFaxMhCodec.compression, 2u);
    EXPECT_EQ(TifFaxMhCodec.rixCompression, RIXCOMP_CCITT);
    EXPECT_EQ(TifFaxG3Codec.compression, 3u);
    EXPECT_EQ(TifFaxG3Codec.rixCompression, RIXCOMP_FAXG3);
    EXPECT_EQ(TifFaxG4Codec.compression, 4u);
    EXPECT_EQ(TifFaxG4Codec.rixCompression, RIXCOMP_FAXG4);

    Page page = TextPage(200, 30, 9, 12);
    for (const TifStripCodec *codec : {&TifFaxMhCodec, &TifFaxG3Codec, &TifFaxG4Codec}) {
        SCOPED_TRACE(codec->name);
        TifStripEncode e{};
        e.pixels = page.bits.data();
        e.width = page.width;
        e.height = page.height;
        e.bitsPerPixel = 1;
        e.step = static_cast<int32_t>(page.rowBytes);
        // Pages hold black as 1 bits, so the encoder is told that white is 0.
        e.white = 0;
        uint8_t *out = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(codec->encode(&e, &out, &len), 0u);
        // The encoder allocates the output and the caller releases it with KsMemFree, so the bytes
        // are copied out first.
        Bytes strip(out, out + len);
        KsMemFree(out);
        // Decoded through the entry with the bytes still in FillOrder 2.
        Bytes reversed = strip;
        FaxReverseBits(reversed.data(), static_cast<uint32_t>(reversed.size()));
        // The lambda below captures nothing so that it can be passed as a strip decoder, and
        // therefore reads the codec and options from statics. They are assigned in a separate
        // statement on each pass, because a static's initializer runs only once.
        static const TifStripCodec *current;
        current = codec;
        static TifStripOptions options;
        options = TifStripOptions{};
        // Tells the codec that the bits of each byte are mirrored. This matches the strip reversed
        // just above, so the decoded page must equal the original.
        options.reverse = 1;
        auto viaEntry = [](TifStripDecode *sd, int32_t) { return current->decode(sd, &options); };
        DecodeResult r = DecodeStrips(viaEntry, 0, {reversed}, page.width, page.height, page.height);
        ASSERT_EQ(r.rc, 0u);
        EXPECT_EQ(r.page.bits, page.bits);
    }

    // Two-dimensionally coded Group 3 pages are refused, not decoded as one-dimensional.
    Bytes strip = Encode(Coder::G3, page, 0, page.height);
    TifStripDecode sd{};
    Bytes area(100 * 30);
    sd.data = strip.data();
    sd.byteCount = static_cast<uint32_t>(strip.size());
    sd.out = area.data();
    sd.width = sd.outWidth = page.width;
    sd.height = sd.outHeight = page.height;
    sd.endRow = page.height;
    // A row of 200 pixels takes 25 bytes, rounded up to a multiple of four. Thirty such rows need
    // 840 bytes, well within area.
    sd.outStride = 28;
    TifStripOptions o{};
    // Bit 0 marks two-dimensional coding. The strip itself is valid one-dimensional data, so the
    // refusal must come from this option and not from the bits.
    o.group3Options = 1;
    EXPECT_EQ(TifFaxG3Codec.decode(&sd, &o), RIXERR_COMPRESSION_NOT_SUPPORTED);
}

TEST(TifFaxCodec, MmrRoundTripAndLineWidth) {
    for (uint32_t width : {1u, 8u, 1728u, 2481u}) {
        // The two tiny widths are tested with noise, the wide ones with text pages. 2481 is not a
        // multiple of 8, so its last byte is only partly used.
        Page page = width < 10 ? NoisePage(width, 9, width, 40) : TextPage(width, 120, width, 30);
        Bytes strip = Encode(Coder::Mmr, page, 0, page.height);
        DecodeResult r = DecodeStrips(DecodeG4, 1, {strip}, width, page.height, page.height);
        ASSERT_EQ(r.rc, 0u) << width;
        EXPECT_EQ(r.page.bits, page.bits) << width;
        uint32_t measured = 0;
        // The width is recovered from the coded strip alone; the call is given no page data.
        EXPECT_EQ(FaxMeasureLineWidth(strip.data(), &measured, static_cast<uint32_t>(strip.size())), 0u);
        EXPECT_EQ(measured, width);
    }
    // Group 4 data is no MMR data.
    Page page = TextPage(100, 10, 2, 8);
    Bytes g4 = Encode(Coder::G4, page, 0, page.height);
    // The strip is sound Group 4 data, but the MMR setting expects a tagged EOL in front of each
    // row and finds none.
    EXPECT_EQ(DecodeStrips(DecodeG4, 1, {g4}, 100, 10, 10).rc, RIXERR_DATA_CORRUPT);
    uint32_t measured = 0;
    EXPECT_EQ(FaxMeasureLineWidth(g4.data(), &measured, static_cast<uint32_t>(g4.size())), RIXERR_FAX_LINE);
    // An EOL without the closing one.
    Bytes open = FromBits("000000000001 1 10011");
    EXPECT_EQ(FaxMeasureLineWidth(open.data(), &measured, static_cast<uint32_t>(open.size())), RIXERR_FAX_LINE);
}

TEST(TifFaxCodec, ConcurrentDecodes) {
    Page page = TextPage(1728, 400, 11);
    Bytes strip = Encode(Coder::G4, page, 0, page.height);
    std::vector<std::thread> threads;
    // Each thread adds to its own element, which needs no lock because the elements are separate
    // ints. The page and the strip are shared but only read.
    std::vector<int> ok(4, 0);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k) {
                DecodeResult r = DecodeStrips(DecodeG4, 0, {strip}, 1728, 400, 400);
                ok[i] += r.rc == 0 && r.page.bits == page.bits;
            }
        });
    // All threads must be joined before ok is read, and before the locals they refer to go out of
    // scope.
    for (auto &t : threads) t.join();
    EXPECT_EQ(ok, (std::vector<int>{5, 5, 5, 5}));
}

TEST(TifFaxCodec, LibtiffToolsFiles) {
    if (!rixtest::HaveTool("tiffcp") || !rixtest::HaveTool("fax2tiff")) GTEST_SKIP() << "libtiff tools missing";
    rixtest::TempDir dir;
    Page page = TextPage(1728, 500, 21, 30);
    TiffOptions plain;
    plain.compression = COMPRESSION_NONE;
    // 500 rows at 64 per strip give seven full strips and a last one of 52 rows, so a short final
    // strip is covered as well.
    plain.rowsPerStrip = 64;
    ASSERT_TRUE(WriteTiff(dir.file("plain.tif"), page, plain));
    // Raw Group 3 data for fax2tiff: our encoder's strip, MSB first.
    Bytes g3 = Encode(Coder::G3, page, 0, page.height);
    rixtest::WriteFile(dir.file("page.g3"), g3);

    struct Tool {
        const char *cmd;
        StripDecoder decode;
        uint16_t compression;
    };
    const Tool tools[] = {
        {"tiffcp -c g3 plain.tif out.tif", DecodeG3, COMPRESSION_CCITTFAX3},
        {"tiffcp -c g3:fill plain.tif out.tif", DecodeG3, COMPRESSION_CCITTFAX3},
        {"tiffcp -c g4 -r 100 plain.tif out.tif", DecodeG4, COMPRESSION_CCITTFAX4},
        {"fax2tiff -M -1 -5 -a -X 1728 -o out.tif page.g3", DecodeG3, COMPRESSION_CCITTFAX3},
        {"fax2tiff -M -1 -5 -p -m -r 37 -o out.tif page.g3", DecodeG3, COMPRESSION_CCITTFAX3},
        {"fax2tiff -M -1 -8 -r 128 -o out.tif page.g3", DecodeG4, COMPRESSION_CCITTFAX4},
        {"fax2tiff -M -1 -8 -l -o out.tif page.g3", DecodeG4, COMPRESSION_CCITTFAX4},
    };
    for (const Tool &t : tools) {
        SCOPED_TRACE(t.cmd);
        std::string log;
        // The old output is removed first, so a tool that writes nothing cannot pass with the file
        // of the previous round.
        ASSERT_EQ(rixtest::Run("cd " + dir.path().string() + " && rm -f out.tif && " + t.cmd, &log), 0) << log;
        TiffStrips ts;
        ASSERT_TRUE(ReadRawStrips(dir.file("out.tif"), ts));
        ASSERT_EQ(ts.compression, t.compression);
        // Bit 0 would mean two-dimensional rows, which the decoders called here do not take.
        ASSERT_EQ(ts.group3Options & 1, 0u);
        // The page reader reverses FillOrder-2 strips once before decoding.
        if (ts.fillOrder == FILLORDER_LSB2MSB)
            for (auto &s : ts.strips) FaxReverseBits(s.data(), static_cast<uint32_t>(s.size()));
        DecodeResult r = DecodeStrips(t.decode, 0, ts.strips, ts.width, ts.height, ts.rowsPerStrip);
        ASSERT_EQ(r.rc, 0u);
        Page theirs;
        ASSERT_TRUE(ReadDecoded(dir.file("out.tif"), theirs));
        // Decoded pages hold black as 1 bits. A min-is-black file stores the opposite, so its
        // pixels are flipped before comparing.
        if (ts.photometric == PHOTOMETRIC_MINISBLACK)
            for (auto &b : theirs.bits) b ^= 0xFF;
        EXPECT_EQ(r.page.bits, theirs.bits);
        // fax2tiff counts the closing EOLs of our Group 3 data as extra white rows.
        ASSERT_GE(r.page.height, page.height);
        // Only the length of the original page is compared, since the decoded one may be longer.
        // The surplus rows must then be entirely white.
        EXPECT_TRUE(std::equal(page.bits.begin(), page.bits.end(), r.page.bits.begin()));
        EXPECT_TRUE(std::all_of(r.page.bits.begin() + page.bits.size(), r.page.bits.end(),
                                [](uint8_t b) { return b == 0; }));
    }
    // A two-dimensional Group 3 file from tiffcp is refused through the codec entry.
    ASSERT_EQ(rixtest::Run("cd " + dir.path().string() + " && tiffcp -c g3:2d plain.tif g32d.tif"), 0);
    TiffStrips ts;
    ASSERT_TRUE(ReadRawStrips(dir.file("g32d.tif"), ts));
    // Confirms that tiffcp really wrote two-dimensional data, without which the refusal below
    // would prove nothing.
    EXPECT_EQ(ts.group3Options & 1, 1u);
    TifStripOptions o{};
    o.group3Options = ts.group3Options;
    static TifStripOptions g32d;
    g32d = o;
    auto viaEntry = [](TifStripDecode *sd, int32_t) { return TifFaxG3Codec.decode(sd, &g32d); };
    EXPECT_EQ(DecodeStrips(viaEntry, 0, ts.strips, ts.width, ts.height, ts.rowsPerStrip).rc,
              RIXERR_COMPRESSION_NOT_SUPPORTED);
}

// ---- Corrupt data ----------------------------------------------------------------------------

TEST(TifFaxCodec, CorruptData) {
    const std::string eol = "000000000001 ";
    struct Case {
        const char *name;
        StripDecoder decode;
        uint32_t width, height;
        Bytes strip;
        KsRc rc;
        uint32_t whiteFrom; // rows from this one on must stay white
    };
    Page wide = NoisePage(64, 4, 1, 30);
    Bytes mh = Encode(Coder::Mh, wide, 0, 4);
    Bytes g4 = Encode(Coder::G4, wide, 0, 4);
    // whiteFrom equal to the height means that no row is checked, as in the half strips, where
    // whole rows may decode before the data ends. For "g4 horizontal overrun" the leading V0
    // completes row 0, then a white run of 12 exceeds the 8 columns, so row 1 must stay white
    // while the result is still 0.
    const Case cases[] = {
        // A run past the row: white 12 on a line of 8.
        {"mh run beyond row", DecodeMh, 8, 1, FromBits("001000 00000000"), RIXERR_DATA_CORRUPT, 0},
        // White 0, black 0, ... never reaches the width: too many changes.
        {"mh zero runs", DecodeMh, 8, 1,
         FromBits([] { std::string s; for (int i = 0; i < 40; ++i) s += "00110101 0000110111 "; return s; }()),
         RIXERR_DATA_CORRUPT, 0},
        {"mh ends early", DecodeMh, 64, 4, Bytes(mh.begin(), mh.begin() + mh.size() / 2), RIXERR_DATA_CORRUPT, 4},
        {"mh eol", DecodeMh, 8, 1, FromBits(eol), RIXERR_DATA_CORRUPT, 0},
        {"mh empty", DecodeMh, 8, 1, Bytes{}, RIXERR_DATA_CORRUPT, 0},
        // Line 1 changes at 2, 4; line 2 starts with VL3 from b1 = 2: a1 = -1, before a0.
        {"g4 vertical before a0", DecodeG4, 16, 2, FromBits("001 0111 11 1 0000010"), RIXERR_DATA_CORRUPT, 1},
        // Horizontal mode with two zero runs, over and over.
        {"g4 zero runs", DecodeG4, 8, 1,
         FromBits([] { std::string s; for (int i = 0; i < 40; ++i) s += "001 00110101 0000110111 "; return s; }()),
         RIXERR_DATA_CORRUPT, 0},
        {"g4 ends early", DecodeG4, 64, 4, Bytes(g4.begin(), g4.begin() + g4.size() / 2), RIXERR_DATA_CORRUPT, 4},
        // End of Facsimile Block first: the strip ends, rows stay white.
        {"g4 eofb first", DecodeG4, 16, 3, FromBits(eol + eol), 0, 0},
        // A horizontal run beyond the line ends the strip quietly.
        {"g4 horizontal overrun", DecodeG4, 8, 2, FromBits("1 001 001000 11"), 0, 1},
        // A pass that reaches the line end, then the V0 search finds the V0.
        {"g4 pass to end", DecodeG4, 8, 2, FromBits("0001 0001 1 1"), 0, 2},
        // Group 3 data is never corrupt: a short strip ends with its data.
        {"g3 ends early", DecodeG3, 64, 4, Bytes(mh.begin(), mh.begin() + 1), 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DecodeResult r = DecodeStrips(c.decode, 0, {c.strip}, c.width, c.height, c.height);
        EXPECT_EQ(r.rc, c.rc);
        for (uint32_t y = c.whiteFrom; y < c.height; ++y)
            for (uint32_t i = 0; i < r.page.rowBytes; ++i) EXPECT_EQ(r.page.row(y)[i], 0) << "row " << y;
    }
}

// Arbitrary strips and widths: every decoder stays inside its strip and its rows (run under
// the sanitizers: the strip buffers have no spare bytes here).
TEST(TifFaxCodec, RandomStripsStayInBounds) {
    // The fixed seed repeats the same 3000 strips on each run, so a failing iteration can be
    // reproduced.
    std::mt19937 rng(77);
    Page page = TextPage(700, 60, 4, 12);
    const Bytes seeds[] = {Encode(Coder::Mh, page, 0, 60), Encode(Coder::G3, page, 0, 60),
                           Encode(Coder::G4, page, 0, 60), Encode(Coder::Mmr, page, 0, 60)};
    for (int iter = 0; iter < 3000; ++iter) {
        Bytes data;
        // One strip in three is pure noise of up to 63 bytes. The others are valid strips cut at a
        // random length with up to seven bit flips, which get deeper into the decoders before
        // something breaks.
        if (iter % 3 == 0) {
            data.resize(rng() % 64);
            for (auto &b : data) b = static_cast<uint8_t>(rng());
        } else {
            data = seeds[rng() % 4];
            data.resize(rng() % (data.size() + 1));
            // The test for empty data also guards the modulo in the loop body, which would
            // otherwise divide by zero.
            for (int k = 0, n = static_cast<int>(rng() % 8); k < n && !data.empty(); ++k)
                data[rng() % data.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        // The size is drawn independently of the seed page, so even an unchanged strip is usually
        // decoded with the wrong width.
        const uint32_t width = 1 + rng() % 900;
        const uint32_t height = 1 + rng() % 70;
        const uint32_t outWidth = rng() % 3 == 0 ? 1 + rng() % 1200 : width;
        const uint32_t outHeight = rng() % 3 == 0 ? 1 + rng() % 90 : height;
        // Rounds up to whole 32-bit units: 32 pixels take 4 bytes, 33 take 8. area is then exactly
        // stride times outHeight, so the first byte behind the last row is already outside the
        // buffer.
        const uint32_t stride = (outWidth + 31) / 32 * 4;
        std::vector<uint8_t> area(size_t{stride} * outHeight);
        std::vector<uint8_t> strip(data.begin(), data.end());
        RixProgress progress{};
        TifStripDecode sd{};
        // An empty vector may return a null pointer, so the decoder gets some valid address
        // together with a byte count of 0.
        sd.data = strip.empty() ? reinterpret_cast<const uint8_t *>(area.data()) : strip.data();
        sd.byteCount = static_cast<uint32_t>(strip.size());
        sd.out = area.data();
        sd.width = width;
        sd.height = height;
        sd.outWidth = outWidth;
        sd.outHeight = outHeight;
        sd.endRow = height;
        sd.outStride = static_cast<int32_t>(stride);
        sd.invert = rng() & 1;
        sd.progress = &progress;
        // The results are ignored, since damaged data may be accepted or refused. Because 3 and 4
        // share no factor, each decoder meets both noise and altered strips.
        switch (iter % 4) {
        case 0: TifFaxDecodeMh(&sd); break;
        case 1: TifFaxDecodeG3(&sd); break;
        case 2: TifFaxDecodeG4(&sd, 0); break;
        default: TifFaxDecodeG4(&sd, 1); break;
        }
        // However decoding ended, the output row must still be one that exists.
        EXPECT_LT(sd.outRow, outHeight);
        uint32_t w = 0;
        FaxMeasureLineWidth(strip.data(), &w, static_cast<uint32_t>(strip.size()));
    }
}

}  // namespace
