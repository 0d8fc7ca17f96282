// Hostile and malformed pages, one small crafted file per recurring class of TIFF reader bug:
// each is refused with a status (or read within the page), never written outside the caller's
// buffer. Run under the sanitizer build as well.
#include "tiff_read_support.hpp"

using namespace tifread;
using rixtest::TempDir;

namespace {

// Builds small TIFF files byte by byte and checks how the module answers them. PageTags gives the
// tags of an ordinary page, With and Without alter them, and Craft lays out the file and fills in
// strip offsets and sizes that were left empty. Cases pairs each file with the statuses allowed
// for opening and reading; the first test writes each one in both byte orders, reads it through
// the module and also checks the guard around the buffer. The second test calls the read procedure
// with wrong arguments on a well-formed file.
struct Tag {
    // Craft writes type 3 as 16-bit and type 4 as 32-bit values; any other type is written as
    // single bytes.
    uint16_t tag, type;
    std::vector<uint32_t> values;  // empty for 273 and 279: the offsets and sizes of the strips
};

// A one-page file: header, the IFD of the tags (sorted as given), their out-of-line values, then
// the strips.
std::vector<uint8_t> Craft(bool be, std::vector<Tag> tags, const std::vector<std::vector<uint8_t>> &strips,
                           uint32_t nextIfd = 0) {
    tifftest::Bytes b(be);
    // The first directory follows the 8-byte header directly, which is why a nextIfd of 8 makes a
    // loop.
    b.header(8);
    const uint32_t n = static_cast<uint32_t>(tags.size());
    // Header, entry count, 12 bytes per entry and the link to the next directory. The nine tags of
    // PageTags give 8 + 2 + 108 + 4 = 122, where a single strip then starts.
    uint32_t area = 8 + 2 + 12 * n + 4;
    // Out-of-line values first (their size does not depend on the strips' offsets).
    auto bytesOf = [](const Tag &t) { return static_cast<uint32_t>(t.values.size()) * (t.type == 3 ? 2 : t.type == 4 ? 4 : 1); };
    uint32_t stripsAt = area;
    bool autoOffsets = false, autoCounts = false;
    for (Tag &t : tags) {
        if ((t.tag == 273 || t.tag == 279) && t.values.empty()) {
            (t.tag == 273 ? autoOffsets : autoCounts) = true;
            // The strip tags get their final length before their values are known, because that
            // length decides whether they go out of line and so where the strips start. With two
            // strips, each tag takes 8 bytes and the strips move from 122 to 138.
            t.values.resize(strips.empty() ? 1 : strips.size());
        }
        // Up to 4 bytes fit in the entry itself. Longer values go to the area after the directory,
        // rounded up to an even size: 5 bytes take 6.
        if (bytesOf(t) > 4) stripsAt += (bytesOf(t) + 1) & ~1u;
    }
    uint32_t at = stripsAt;
    std::vector<uint32_t> offsets, sizes;
    for (const auto &s : strips) {
        offsets.push_back(at);
        sizes.push_back(static_cast<uint32_t>(s.size()));
        at += static_cast<uint32_t>(s.size());
    }
    for (Tag &t : tags) {
        // Values that a case supplied itself are left alone, so a wrong offset or count reaches
        // the file as written.
        if (t.tag == 273 && autoOffsets && !offsets.empty()) t.values = offsets;
        if (t.tag == 279 && autoCounts && !sizes.empty()) t.values = sizes;
    }
    b.u16(n);
    uint32_t next = area;
    for (const Tag &t : tags) {
        b.u16(t.tag);
        b.u16(t.type);
        b.u32(static_cast<uint32_t>(t.values.size()));
        if (bytesOf(t) > 4) {
            b.u32(next);
            // This step must match the rounding used for stripsAt and the padding written below,
            // or the entries would point at the wrong bytes.
            next += (bytesOf(t) + 1) & ~1u;
        } else if (t.type == 3) {
            // Short values fill the entry from its start in either byte order, so a single 8 in
            // big endian is 00 08 00 00. Writing it as one 32-bit number would put it in the wrong
            // half.
            b.u16(t.values.size() > 0 ? t.values[0] : 0);
            b.u16(t.values.size() > 1 ? t.values[1] : 0);
        } else if (t.type == 4) {
            b.u32(t.values.empty() ? 0 : t.values[0]);
        } else {
            for (int i = 0; i < 4; ++i) b.u8(i < static_cast<int>(t.values.size()) ? t.values[i] : 0);
        }
    }
    b.u32(nextIfd);
    // The values are written in the same tag order in which the entries were given their offsets.
    for (const Tag &t : tags) {
        if (bytesOf(t) <= 4) continue;
        for (uint32_t v : t.values) {
            if (t.type == 3)
                b.u16(v);
            else if (t.type == 4)
                b.u32(v);
            else
                b.u8(v);
        }
        if (bytesOf(t) & 1) b.u8(0);
    }
    for (const auto &s : strips) b.raw(s.data(), s.size());
    return b.data();
}

// The tags of a page: width, height, bits, compression, photometric, strips, rows per strip.
std::vector<Tag> PageTags(uint32_t w, uint32_t h, uint32_t bits, uint32_t compression, uint32_t photometric,
                          uint32_t rowsPerStrip) {
    // Samples per pixel is fixed at 1, so cases with more samples replace both 258 and 277. Tags
    // 273 and 279 are empty on purpose, for Craft to fill.
    return {{256, 4, {w}}, {257, 4, {h}}, {258, 3, {bits}}, {259, 3, {compression}}, {262, 3, {photometric}},
            {273, 4, {}},  {277, 3, {1}}, {278, 4, {rowsPerStrip}}, {279, 4, {}}};
}

// Replaces or adds a tag, keeping the tags in ascending order.
std::vector<Tag> With(std::vector<Tag> tags, const Tag &t) {
    for (Tag &x : tags)
        if (x.tag == t.tag) {
            // The replacement takes the old tag's place, including its type, so the order is
            // unchanged and no sort is needed.
            x = t;
            return tags;
        }
    tags.push_back(t);
    std::sort(tags.begin(), tags.end(), [](const Tag &a, const Tag &b) { return a.tag < b.tag; });
    return tags;
}

std::vector<Tag> Without(std::vector<Tag> tags, uint16_t tag) {
    tags.erase(std::remove_if(tags.begin(), tags.end(), [tag](const Tag &t) { return t.tag == tag; }), tags.end());
    return tags;
}

// LZW codes of `bits` bits each, most significant bit first.
std::vector<uint8_t> LzwCodes(const std::vector<std::pair<uint32_t, int>> &codes) {
    std::vector<uint8_t> out;
    uint64_t acc = 0;
    int have = 0;
    for (auto [code, bits] : codes) {
        // A code must fit in its width, since nothing masks it and extra bits would spill into the
        // code before.
        acc = acc << bits | code;
        have += bits;
        while (have >= 8) {
            // Full bytes leave from the top of the pending bits; the cast drops bits already
            // written. Codes 256 and 257 at 9 bits give 0x80, 0x40 and two bits left over.
            out.push_back(static_cast<uint8_t>(acc >> (have - 8)));
            have -= 8;
        }
    }
    // The remaining bits are moved to the top of a last byte and padded with zeros: the 01 of that
    // example becomes 0x40.
    if (have) out.push_back(static_cast<uint8_t>(acc << (8 - have)));
    return out;
}

// When open does not list KS_OK, read stays empty because no read should happen. More than one
// status in a list means that either answer is accepted.
struct Case {
    const char *what;
    std::vector<uint8_t> file;
    std::vector<KsRc> open;  // statuses the open may answer (KS_OK: the read runs)
    std::vector<KsRc> read;  // statuses the read may answer
};

bool OneOf(KsRc rc, const std::vector<KsRc> &set) { return std::find(set.begin(), set.end(), rc) != set.end(); }

std::vector<Case> Cases(bool be) {
    // One row of an 8-pixel 8-bit page. Read as LZW, these bytes start with the codes 170 and 341
    // and no clear code, and 341 lies far beyond the table, so they serve as junk wherever the
    // compression is 5.
    const std::vector<uint8_t> row8(8, 0x55);
    std::vector<Case> c;
    const KsRc ok = KS_OK;
    // LZW table abuse: a code far beyond the table, a code one past the next free entry right
    // after a clear, and a string longer than the page.
    c.push_back({"lzw code beyond the table", Craft(be, PageTags(8, 2, 8, 5, 1, 2), {LzwCodes({{256, 9}, {65, 9}, {400, 9}, {257, 9}})}),
                 {ok}, {RIXERR_DATA_CORRUPT}});
    // After a clear there is no previous string, so 258, the next free entry, cannot be built from
    // one.
    c.push_back({"lzw first code after clear not a literal", Craft(be, PageTags(8, 2, 8, 5, 1, 2), {LzwCodes({{256, 9}, {258, 9}, {257, 9}})}),
                 {ok}, {RIXERR_DATA_CORRUPT}});
    {
        std::vector<std::pair<uint32_t, int>> codes = {{256, 9}, {65, 9}};
        // Each code names the entry being defined at that moment, so its string is one byte longer
        // than the last. The lengths 1, 2, 3, 4 and 5 make 15 bytes, and code 262 with 6 more
        // passes the 16 bytes of the page.
        for (uint32_t k = 258; k < 400; ++k) codes.push_back({k, 9});
        c.push_back({"lzw strings longer than the page", Craft(be, PageTags(8, 2, 8, 5, 1, 2), {LzwCodes(codes)}),
                     {ok}, {ok, RIXERR_DATA_CORRUPT}});
    }
    // Fax: a white run far wider than the row, and endless makeup codes.
    c.push_back({"mh run overflow", Craft(be, PageTags(8, 2, 1, 2, 0, 2), {{0x4D, 0x9B, 0x00, 0x4D, 0x9B, 0x00}}), {ok},
                 {RIXERR_DATA_CORRUPT, RIXERR_FAX_LINE, ok}});
    // Success is allowed too, as a fax decoder may make some rows out of such bytes; the guard
    // check still applies.
    c.push_back({"g4 garbage", Craft(be, PageTags(16, 4, 1, 4, 0, 4), {{0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x00}}), {ok},
                 {RIXERR_DATA_CORRUPT, RIXERR_FAX_LINE, ok}});
    // The data has no zero bit at all, so no end-of-line code, which begins with a run of zeros,
    // can be found in it.
    c.push_back({"g3 all ones", Craft(be, PageTags(16, 4, 1, 3, 0, 4), {std::vector<uint8_t>(64, 0xFF)}), {ok},
                 {RIXERR_DATA_CORRUPT, RIXERR_FAX_LINE, ok}});
    // PackBits overrun: a literal longer than the row, a run past the row, data ending early.
    c.push_back({"packbits literal past the row", Craft(be, PageTags(8, 2, 8, 32773, 1, 2), {{0x7F, 1, 2, 3}}), {ok},
                 {RIXERR_DATA_CORRUPT}});
    // The byte 0x81 asks for 257 - 129 = 128 copies, against a row of 8.
    c.push_back({"packbits run past the row", Craft(be, PageTags(8, 2, 8, 32773, 1, 2), {{0x81, 0xAA, 0x81, 0xAA}}), {ok},
                 {RIXERR_DATA_CORRUPT}});
    // The byte 0xF9 asks for 257 - 249 = 8 copies, which fills the first row exactly and leaves
    // nothing for the second.
    c.push_back({"packbits data ends early", Craft(be, PageTags(8, 2, 8, 32773, 1, 2), {{0xF9, 0xAA}}), {ok},
                 {RIXERR_DATA_CORRUPT}});
    // Predictor against geometry.
    c.push_back({"predictor 2 on 1-bit", Craft(be, With(PageTags(8, 2, 1, 5, 1, 2), {317, 3, {2}}), {LzwCodes({{256, 9}, {257, 9}})}),
                 {ok}, {RIXERR_FORMAT_NOT_SUPPORTED}});
    // Predictor 3 is meant for floating-point samples and these are 8-bit integers. The LZW data
    // is just a clear and an end code, so the status has to come from the predictor and not from
    // the pixels.
    c.push_back({"predictor 3", Craft(be, With(PageTags(8, 2, 8, 5, 1, 2), {317, 3, {3}}), {LzwCodes({{256, 9}, {257, 9}})}), {ok},
                 {RIXERR_FORMAT_NOT_SUPPORTED}});
    // Zero-valued tags.
    // (A page without size counts as one pixel wide and high once its size was queried.)
    c.push_back({"width 0", Craft(be, PageTags(0, 2, 8, 1, 1, 2), {row8}), {ok}, {ok}});
    c.push_back({"height 0", Craft(be, PageTags(8, 0, 8, 5, 1, 2), {row8}), {ok}, {RIXERR_DATA_CORRUPT}});
    c.push_back({"bits per sample 0", Craft(be, PageTags(8, 2, 0, 1, 1, 2), {row8}), {RIXERR_FORMAT_NOT_SUPPORTED}, {}});
    c.push_back({"strip offset 0", Craft(be, With(PageTags(8, 2, 8, 5, 1, 2), {273, 4, {0}}), {row8}), {ok}, {RIXERR_ILLEGAL_VALUE}});
    // The strip holds all 16 bytes of the 8 by 2 page, so taking 0 as the whole page reads
    // correctly.
    c.push_back({"rows per strip 0 is the page", Craft(be, PageTags(8, 2, 8, 1, 1, 0), {std::vector<uint8_t>(16, 7)}), {ok}, {ok}});
    c.push_back({"byte counts 0 with two strips", Craft(be, With(PageTags(8, 2, 8, 5, 1, 1), {279, 4, {0, 0}}), {row8, row8}), {ok},
                 {RIXERR_ILLEGAL_VALUE}});
    // Size overflow: rows beyond 32 bits, a page beyond 32 bits.
    c.push_back({"row beyond 32 bits", Craft(be, PageTags(0xFFFFFFF0u, 2, 24, 5, 1, 2), {row8}), {RIXERR_ILLEGAL_VALUE}, {}});
    // One row is 4294967280 bytes and still fits in 32 bits, unlike the 24-bit row above, so the
    // open succeeds. Two rows do not fit, and the read refuses them.
    c.push_back({"page of 4 GiB", Craft(be, PageTags(0xFFFFFFF0u, 2, 8, 5, 1, 2), {row8}), {ok}, {RIXERR_ILLEGAL_VALUE}});
    c.push_back({"page beyond 32 bits", Craft(be, PageTags(60000, 0xFFFFFFF0u, 8, 5, 1, 0xFFFFFFF0u), {row8}), {ok},
                 {RIXERR_ILLEGAL_VALUE}});
    // Twice 0x80000001 is 0x100000002, which wraps to 2 in 32 bits. The third strip would then
    // seem to start at row 2, inside the 6-row page.
    c.push_back({"rows per strip beyond 2^31", Craft(be, PageTags(8, 6, 8, 5, 1, 0x80000001u), {row8, row8, row8}), {ok},
                 {RIXERR_DATA_CORRUPT, ok}});
    // Strip count mismatch.
    c.push_back({"strips do not cover the page", Craft(be, PageTags(8, 4, 8, 5, 1, 1), {row8}), {ok}, {RIXERR_ILLEGAL_VALUE}});
    // Four one-row strips are needed and one is present. Uncompressed pages have their strips
    // checked at the open, while the compressed page above fails at the read.
    c.push_back({"uncompressed strips do not cover the page", Craft(be, PageTags(8, 4, 8, 1, 1, 1), {row8}),
                 {RIXERR_ILLEGAL_VALUE}, {}});
    c.push_back({"fewer byte counts than strips",
                 Craft(be, With(PageTags(8, 2, 8, 5, 1, 1), {279, 4, {8}}), {row8, row8}), {ok}, {RIXERR_ILLEGAL_VALUE}});
    // The page needs 16 bytes and the strip has 15.
    c.push_back({"uncompressed strip shorter than its rows", Craft(be, PageTags(8, 2, 8, 1, 1, 2), {std::vector<uint8_t>(15, 1)}),
                 {RIXERR_DATA_CORRUPT}, {}});
    // Sizes beyond the file.
    c.push_back({"byte count beyond the file", Craft(be, With(PageTags(8, 2, 8, 5, 1, 2), {279, 4, {0x7FFFFFF0u}}), {row8}), {ok},
                 {RIXERR_FILE_READ}});
    // In 32 bits, the strip offset of 122 plus this count wraps to 121, which would look like a
    // position inside the file.
    c.push_back({"byte count of 4 GiB", Craft(be, With(PageTags(8, 2, 8, 32773, 1, 2), {279, 4, {0xFFFFFFFFu}}), {row8}), {ok},
                 {RIXERR_FILE_READ}});
    c.push_back({"strip offset beyond the file", Craft(be, With(PageTags(8, 2, 8, 5, 1, 2), {273, 4, {0x10000}}), {row8}), {ok},
                 {RIXERR_FILE_READ}});
    c.push_back({"uncompressed strip beyond the file", Craft(be, With(PageTags(8, 2, 8, 1, 1, 2), {273, 4, {0x7FFFFFF0u}}), {row8}),
                 {RIXERR_FILE_READ}, {}});
    // Loops: the IFD links to itself.
    c.push_back({"IFD loop", Craft(be, PageTags(8, 2, 8, 1, 1, 2), {std::vector<uint8_t>(16, 3)}, 8), {ok}, {ok}});
    // Missing tags.
    c.push_back({"no StripOffsets", Craft(be, Without(PageTags(8, 2, 8, 5, 1, 2), 273), {row8}), {ok}, {RIXERR_ILLEGAL_VALUE}});
    // Without the sizes, the end code 257 is what marks the end of the data. It decodes to one
    // byte of the 16 the page needs, so either status is accepted.
    c.push_back({"no StripByteCounts, LZW, one strip", Craft(be, Without(PageTags(8, 2, 8, 5, 1, 2), 279),
                                                           {LzwCodes({{256, 9}, {1, 9}, {257, 9}})}),
                 {ok}, {ok, RIXERR_DATA_CORRUPT}});
    c.push_back({"no ImageWidth", Craft(be, Without(PageTags(8, 2, 8, 5, 1, 2), 256), {row8}), {ok}, {RIXERR_DATA_CORRUPT}});
    // Photometric 3 means a palette page, and it is refused at the open because it has no colours
    // to look up.
    c.push_back({"no ColorMap", Craft(be, PageTags(8, 2, 8, 1, 3, 2), {std::vector<uint8_t>(16, 1)}), {RIXERR_ILLEGAL_VALUE}, {}});
    // Colour conversion bounds.
    c.push_back({"cmyk of three samples", Craft(be, With(With(PageTags(8, 2, 8, 1, 5, 2), {258, 3, {8, 8, 8}}), {277, 3, {3}}),
                                                {std::vector<uint8_t>(48, 1)}),
                 {ok}, {RIXERR_COMPONENTS_NOT_SUPPORTED}});
    c.push_back({"ycbcr not jpeg", Craft(be, With(With(PageTags(8, 2, 8, 1, 6, 2), {258, 3, {8, 8, 8}}), {277, 3, {3}}),
                                         {std::vector<uint8_t>(48, 1)}),
                 {ok}, {RIXERR_COLOR_NOT_SUPPORTED}});
    c.push_back({"rgb of one sample", Craft(be, PageTags(8, 2, 8, 1, 2, 2), {std::vector<uint8_t>(16, 1)}), {ok},
                 {RIXERR_COLOR_NOT_SUPPORTED}});
    // The samples differ in depth, 8, 8, 8 and 6 bits, so no single sample size describes the
    // pixel.
    c.push_back({"cmyk samples 4 of 6 bits", Craft(be, With(With(PageTags(8, 2, 8, 5, 5, 2), {258, 3, {8, 8, 8, 6}}), {277, 3, {4}}),
                                                   {row8}),
                 {RIXERR_FORMAT_NOT_SUPPORTED}, {}});
    // Four depths are listed but six samples are claimed. The strip has 3 * 2 * 4 = 24 bytes,
    // enough for four samples per pixel, where six would need 36. A page that opens has to read
    // without error.
    c.push_back({"rgba samples per pixel 6 counted 4", Craft(be, With(With(PageTags(3, 2, 8, 1, 2, 2), {258, 3, {8, 8, 8, 8}}), {277, 3, {6}}),
                                                             {std::vector<uint8_t>(24, 9)}),
                 {RIXERR_DATA_CORRUPT, ok}, {ok}});
    c.push_back({"jpeg on 4 bpp", Craft(be, PageTags(8, 2, 4, 7, 1, 2), {{0xFF, 0xD8, 0xFF, 0xD9}}), {ok},
                 {RIXERR_COMPRESSION_NOT_SUPPORTED}});
    c.push_back({"jpeg strip not a stream", Craft(be, PageTags(8, 2, 8, 7, 1, 2), {{0x00, 0x11, 0x22, 0x33}}), {ok},
                 {RIXERR_DATA_CORRUPT}});
    // Tag 347 holds the shared JPEG tables. Five bytes do not fit in the entry, so they go out of
    // line with one byte of padding.
    c.push_back({"jpeg tables not a stream", Craft(be, With(PageTags(8, 2, 8, 7, 1, 2), {347, 7, {1, 2, 3, 4, 5}}), {{0xFF, 0xD8, 0xFF, 0xD9}}),
                 {ok}, {RIXERR_DATA_CORRUPT}});
    // Old-style JPEG, compression 6, finds its header through an offset in 513 and a length in
    // 514. Here the offset is 1 MiB into a file of under 200 bytes.
    c.push_back({"old jpeg header beyond the file",
                 Craft(be, With(With(PageTags(8, 2, 8, 6, 1, 2), {513, 4, {0x100000}}), {514, 4, {64}}), {{0xFF, 0xD8, 0xFF, 0xD9}}),
                 {ok}, {RIXERR_FILE_READ}});
    c.push_back({"old jpeg header of 4 GiB",
                 Craft(be, With(With(PageTags(8, 2, 8, 6, 1, 2), {513, 4, {8}}), {514, 4, {0xFFFFFFF0u}}), {{0xFF, 0xD8, 0xFF, 0xD9}}),
                 {ok}, {RIXERR_DATA_CORRUPT, RIXERR_FILE_READ}});
    // The first two bytes are a valid zlib header, so the failure comes later, in the block
    // header, where the bits of 0xFF select the reserved block type.
    c.push_back({"deflate garbage", Craft(be, PageTags(8, 2, 8, 8, 1, 2), {{0x78, 0x9C, 0xFF, 0xFF, 0xFF}}), {ok},
                 {RIXERR_DATA_CORRUPT, KSERR_ILLEGAL_FORMAT, RIXERR_DECODE, ok}});
    return c;
}

TEST(TiffReadBad, EveryBugClassIsRefusedCleanly) {
    TempDir dir;
    for (bool be : {false, true}) {
        for (const Case &c : Cases(be)) {
            SCOPED_TRACE(std::string(c.what) + (be ? " MM" : " II"));
            // The same file is overwritten for every case, so the trace above is what tells which
            // case and byte order failed.
            const std::string path = dir.file("bad.tif");
            rixtest::WriteFile(path, c.file);
            ModulePage m = ReadWithModule(path);
            EXPECT_TRUE(OneOf(m.openRc, c.open)) << "open 0x" << std::hex << m.openRc;
            // A refused open leaves no read result to judge, and its status was checked just
            // before.
            if (m.openRc != KS_OK) continue;
            EXPECT_TRUE(OneOf(m.readRc, c.read)) << "read 0x" << std::hex << m.readRc << std::dec << " page " << m.width << "x" << m.height << "x" << m.bpp;
            // This applies to refused reads as well, since a decoder may have written rows before
            // it found the error.
            EXPECT_TRUE(m.guardIntact);
        }
    }
}

// A read without a buffer, or on a handle that is not a TIFF read handle, is refused.
TEST(TiffReadBad, HandlesAndBuffersAreChecked) {
    TempDir dir;
    const std::string path = dir.file("ok.tif");
    rixtest::WriteFile(path, Craft(false, PageTags(8, 2, 8, 1, 1, 2), {std::vector<uint8_t>(16, 1)}));
    Opened o(path, RIXOPEN_READ);
    ASSERT_EQ(o.rc, KS_OK);
    // The handle is valid here, so the missing buffer alone accounts for the status.
    EXPECT_EQ(o.handle->procs.Read(o.handle, nullptr), KSERR_ILLEGAL_PARAMETER);
    RixHandle fake{};
    std::vector<uint8_t> buf(64);
    // The procedure is borrowed from the real handle, as the zeroed one has none of its own to
    // call.
    EXPECT_EQ(o.handle->procs.Read(&fake, buf.data()), RIXERR_ILLEGAL_HANDLE);
    EXPECT_EQ(o.handle->procs.Read(nullptr, buf.data()), RIXERR_ILLEGAL_HANDLE);
    Opened attrs(path, RIXOPEN_ATTRIBUTES);
    ASSERT_EQ(attrs.rc, KS_OK);
    // Handle and buffer are both in order, so the refusal comes from the open mode: a handle
    // opened for attributes does not read pixels.
    EXPECT_EQ(attrs.handle->procs.Read(attrs.handle, buf.data()), RIXERR_ILLEGAL_MODE);
}

}  // namespace
