// Pages written through the module: the checks before anything is written, the exact bytes of a
// small page, the tags each page description gives, alignment, strip layout and large pages.
#include <sys/stat.h>

#include <map>

#include "tiff_write_util.hpp"

using namespace tiffwrite;
using rixtest::TempDir;

namespace {

// One IFD entry as the file holds it.
struct Field {
    // The TIFF type code: 3 is SHORT, 4 is LONG and 5 is RATIONAL. ParseChain reads the other
    // types as single bytes.
    uint16_t type = 0;
    // Counts values, not bytes: three SHORTs have a count of 3 and take 6 bytes.
    uint32_t count = 0;
    uint32_t raw = 0;  // the 4-byte value field, as a little-endian u32
    // The decoded values. There are fewer than count when the data runs past the end of the file.
    std::vector<uint32_t> values;
};
// One directory of the chain with its position in the file and the link to the next one, 0 in the
// last.
struct Ifd {
    uint32_t offset = 0, next = 0;
    // Ordered by tag, not by place in the file; of two entries with the same tag the later one
    // stays.
    std::map<uint16_t, Field> fields;
    bool has(uint16_t tag) const { return fields.count(tag) != 0; }
    // A missing tag or index answers ~0u, so a comparison with the wanted value fails without an
    // exception. A LONG that really holds 0xFFFFFFFF looks the same.
    uint32_t value(uint16_t tag, size_t i = 0) const {
        auto it = fields.find(tag);
        return it == fields.end() || i >= it->second.values.size() ? ~0u : it->second.values[i];
    }
};

// Neither reader checks bounds; the caller must know that the bytes exist.
uint32_t Le16(const std::vector<unsigned char> &b, size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t Le32(const std::vector<unsigned char> &b, size_t at) {
    // The top byte is made unsigned before the shift, because a value such as 0x80 moved up by 24
    // bits does not fit a signed int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The IFD chain of a little-endian file, parsed independently of the module.
std::vector<Ifd> ParseChain(const std::vector<unsigned char> &b) {
    std::vector<Ifd> chain;
    // The header is 8 bytes: the byte order mark, the number 42 and the offset of the first IFD.
    // Anything else, big-endian files included, gives an empty chain.
    if (b.size() < 8 || b[0] != 'I' || b[1] != 'I' || Le16(b, 2) != 42) return chain;
    uint32_t at = Le32(b, 4);
    // An offset of 0 ends the chain. The bound of 100 stops a chain that links back to itself.
    while (at && at + 2 <= b.size() && chain.size() < 100) {
        Ifd ifd;
        ifd.offset = at;
        uint32_t n = Le16(b, at);
        // An IFD is a 2-byte entry count, 12 bytes per entry and a 4-byte link. The 64-bit factor
        // keeps the sum from wrapping. An IFD that does not fit is dropped and ends the parse.
        if (at + 2 + 12ull * n + 4 > b.size()) break;
        for (uint32_t i = 0; i < n; ++i) {
            // Within an entry the tag is at 0, the type at 2, the count at 4 and the value field
            // at 8.
            size_t e = at + 2 + 12 * i;
            Field f;
            uint16_t tag = static_cast<uint16_t>(Le16(b, e));
            f.type = static_cast<uint16_t>(Le16(b, e + 2));
            f.count = Le32(b, e + 4);
            f.raw = Le32(b, e + 8);
            uint32_t size = f.type == 3 ? 2 : f.type == 4 ? 4 : f.type == 5 ? 8 : 1;
            // Up to 4 bytes of data sit in the value field itself; otherwise the field holds their
            // offset. Two SHORTs are stored inline, three are not.
            size_t data = static_cast<uint64_t>(size) * f.count <= 4 ? e + 8 : f.raw;
            for (uint32_t k = 0; k < f.count && data + (k + 1) * size <= b.size(); ++k) {
                // A RATIONAL is reduced to its whole part, so 301/2 gives 150. A denominator of 0
                // counts as 1 to avoid a division by zero.
                if (f.type == 3) f.values.push_back(Le16(b, data + 2 * k));
                else if (f.type == 4) f.values.push_back(Le32(b, data + 4 * k));
                else if (f.type == 5) f.values.push_back(Le32(b, data + 8 * k) / std::max(1u, Le32(b, data + 8 * k + 4)));
                else f.values.push_back(b[data + k]);
            }
            ifd.fields[tag] = f;
        }
        ifd.next = Le32(b, at + 2 + 12 * n);
        chain.push_back(ifd);
        at = ifd.next;
    }
    return chain;
}

// Writes the pages into a fresh file; answers the status of the first failed write (or 0).
KsRc WritePages(const std::string &path, const std::vector<PageDesc> &pages, std::vector<Expected> *expected = nullptr) {
    // The pages share one handle, so attributes that a page does not set again can carry over from
    // the page before.
    Writer w(path);
    if (w.rc != KS_OK) return w.rc;
    for (const PageDesc &d : pages) {
        std::vector<uint8_t> px = MakePixels(d);
        KsRc rc = w.page(d, px);
        if (rc != KS_OK) return rc;
        // Filled only after a successful write, so expected[i] belongs to page i of the file.
        if (expected) expected->push_back(ExpectedPage(d, px));
    }
    // An error that shows up only at closing also counts as a failed write.
    return w.close();
}

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body. Inside
// a loop it ends the whole test, not just the current case; tests that should go on with the next
// codec use continue instead.
#define SKIP_WITHOUT_ENCODER(rc)                                                         \
    do {                                                                                 \
        if ((rc) == KSERR_NOT_IMPLEMENTED) GTEST_SKIP() << "encoder not in this build"; \
    } while (0)

// ---- Checks before anything is written -------------------------------------------------

struct Refusal {
    // Names the case in the failure trace.
    const char *name;
    PageDesc page;
    KsRc want;
};

// Fills in the five basics; level, alignment, resolution and strip size keep the defaults of
// PageDesc.
PageDesc Desc(uint32_t w, uint32_t h, uint32_t bpp, uint32_t color, uint32_t comp) {
    PageDesc d;
    d.width = w;
    d.height = h;
    d.bpp = bpp;
    d.color = color;
    d.compression = comp;
    return d;
}

// Sets the attributes one by one and calls the write directly, so that incomplete descriptions
// reach the module as they are.
TEST(TifWriteChecks, RefusedPagesWriteNothing) {
    // A valid page apart from its level, so the refusal can only come from the level.
    PageDesc level0 = Desc(8, 8, 8, RIXCOLOR_GRAY, RIXCOMP_DEFLATE);
    level0.level = 0;
    const Refusal cases[] = {
        {"no colour type", Desc(8, 8, 8, 0, 0), RIXERR_TYPE_NOT_SET},
        {"no bpp", Desc(8, 8, 0, RIXCOLOR_GRAY, 0), RIXERR_TYPE_NOT_SET},
        {"no width", Desc(0, 8, 8, RIXCOLOR_GRAY, 0), RIXERR_TYPE_NOT_SET},
        {"no height", Desc(8, 0, 8, RIXCOLOR_GRAY, 0), RIXERR_TYPE_NOT_SET},
        {"1 bpp gray", Desc(8, 8, 1, RIXCOLOR_GRAY, 0), RIXERR_COLOR_NOT_SUPPORTED},
        {"4 bpp rgb", Desc(8, 8, 4, RIXCOLOR_RGB, 0), RIXERR_COLOR_NOT_SUPPORTED},
        {"8 bpp bilevel", Desc(8, 8, 8, RIXCOLOR_BILEVEL, 0), RIXERR_COLOR_NOT_SUPPORTED},
        {"24 bpp gray", Desc(8, 8, 24, RIXCOLOR_GRAY, 0), RIXERR_COLOR_NOT_SUPPORTED},
        {"24 bpp cmyk", Desc(8, 8, 24, RIXCOLOR_CMYK, 0), RIXERR_COLOR_NOT_SUPPORTED},
        {"2 bpp", Desc(8, 8, 2, RIXCOLOR_GRAY, 0), RIXERR_COLOR_NOT_SUPPORTED},
        {"16 bpp", Desc(8, 8, 16, RIXCOLOR_GRAY, 0), RIXERR_COLOR_NOT_SUPPORTED},
        {"1 bpp deflate", Desc(8, 8, 1, RIXCOLOR_BILEVEL, RIXCOMP_DEFLATE), RIXERR_COMPRESSION_NOT_SUPPORTED},
        {"1 bpp jpeg", Desc(8, 8, 1, RIXCOLOR_BILEVEL, RIXCOMP_JPEG), RIXERR_COMPRESSION_NOT_SUPPORTED},
        {"jpeg new", Desc(8, 8, 8, RIXCOLOR_GRAY, RIXCOMP_JPEG_NEW), RIXERR_COMPRESSION_NOT_SUPPORTED},
        {"4 bpp jpeg", Desc(8, 8, 4, RIXCOLOR_GRAY, RIXCOMP_JPEG), RIXERR_COMPRESSION_NOT_SUPPORTED},
        {"palette jpeg", Desc(8, 8, 8, RIXCOLOR_PALETTE, RIXCOMP_JPEG), RIXERR_COMPRESSION_NOT_SUPPORTED},
        {"8 bpp g4", Desc(8, 8, 8, RIXCOLOR_GRAY, RIXCOMP_FAXG4), RIXERR_COMPRESSION_NOT_SUPPORTED},
        {"24 bpp mh", Desc(8, 8, 24, RIXCOLOR_RGB, RIXCOMP_CCITT), RIXERR_COMPRESSION_NOT_SUPPORTED},
        {"level 0", level0, RIXERR_ILLEGAL_VALUE},
    };
    TempDir dir;
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("refused.tif");
        Writer w(path);
        ASSERT_EQ(w.rc, KS_OK);
        // 2048 bytes, more than an 8x8 page needs even at 24 bpp (192 bytes).
        std::vector<uint8_t> px(64 * 8 * 4, 0x55);
        PageDesc d = c.page;
        w.set(RIXATTR_WIDTH, d.width);
        w.set(RIXATTR_HEIGHT, d.height);
        w.set(RIXATTR_BITS_PER_PIXEL, d.bpp);
        w.set(RIXATTR_COLOR_TYPE, d.color);
        w.set(RIXATTR_COMPRESSION, d.compression);
        w.set(RIXATTR_TIFF_LEVEL, d.level);
        // A full map of 256 entries of 4 bytes rules out a missing palette as the reason, so the
        // palette case is refused for its compression.
        if (d.color == RIXCOLOR_PALETTE) {
            std::vector<uint8_t> pal = TestPalette(256);
            w.h->procs.SetAttr(w.h, RIXATTR_COLOR_MAP, 1024, pal.data());
        }
        EXPECT_EQ(Write()(w.h, px.data()), c.want);
        // A refused page does not make closing fail.
        EXPECT_EQ(w.close(), KS_OK);
        // Eight bytes are the bare TIFF header: neither strips nor an IFD were added.
        EXPECT_EQ(rixtest::ReadFile(path).size(), 8u);
    }
}

// The maps are set before the write, and the mismatch is judged by the write, where both the depth
// and the map are known.
TEST(TifWriteChecks, PaletteSizeMustFitTheBpp) {
    TempDir dir;
    struct Case {
        // Each pair mismatches: a map made for the other depth, an empty map, and one of two
        // entries.
        uint32_t bpp, entries;
    } cases[] = {{4, 256}, {8, 16}, {4, 0}, {8, 2}};
    for (const Case &c : cases) {
        Writer w(dir.file("pal.tif"));
        w.set(RIXATTR_WIDTH, 8);
        w.set(RIXATTR_HEIGHT, 8);
        w.set(RIXATTR_BITS_PER_PIXEL, c.bpp);
        w.set(RIXATTR_COLOR_TYPE, RIXCOLOR_PALETTE);
        std::vector<uint8_t> pal = TestPalette(c.entries);
        w.h->procs.SetAttr(w.h, RIXATTR_COLOR_MAP, static_cast<uint32_t>(pal.size()), pal.data());
        std::vector<uint8_t> px(64, 0);
        EXPECT_EQ(Write()(w.h, px.data()), RIXERR_TYPE_NOT_SET) << c.bpp << " bpp, " << c.entries << " entries";
    }
}

// Covers three handles in turn: none at all, one opened for attributes only, and one opened for
// reading.
TEST(TifWriteChecks, HandlesThatCannotWrite) {
    EXPECT_EQ(Write()(nullptr, "x"), RIXERR_ILLEGAL_HANDLE);
    RixHandle *h = nullptr;
    // This mode needs no file, hence the descriptor -1. The handle takes attributes but has
    // nowhere to write a page.
    ASSERT_EQ(tifftest::Module().open(-1, &h, RIXOPEN_ATTRIBUTES, 0), KS_OK);
    uint32_t v = 8;
    h->procs.SetAttr(h, RIXATTR_WIDTH, 4, &v);
    EXPECT_EQ(Write()(h, "xxxxxxxx"), RIXERR_ILLEGAL_MODE);
    h->procs.Close(h);

    TempDir dir;
    const std::string path = dir.file("read.tif");
    ASSERT_TRUE(tifftest::WriteTiff(path, {tifftest::PageSpec{}}, false));
    tifftest::Opened o(path, RIXOPEN_READ);
    ASSERT_EQ(o.rc, KS_OK);
    std::vector<uint8_t> px(16 * 8, 0);
    // The buffer is large enough for the 16-pixel-wide page, so only the mode of the handle is
    // left as a reason to refuse.
    EXPECT_EQ(Write()(o.handle, px.data()), RIXERR_ILLEGAL_MODE);
    // The page description of a read handle is the file's.
    EXPECT_EQ(o.handle->procs.SetAttr(o.handle, RIXATTR_WIDTH, 4, &v), RIXERR_ILLEGAL_MODE);
    // Still the width from the file and not the 8 that the refused call passed.
    EXPECT_EQ(o.handle->width, 16u);
}

// Checks values as they are set, without writing a page.
TEST(TifWriteAttributes, WriteSettingsAreChecked) {
    TempDir dir;
    Writer w(dir.file("attr.tif"));
    uint32_t three = 3, sixteen = 16;
    EXPECT_EQ(w.h->procs.SetAttr(w.h, RIXATTR_TIFF_WIDTH_ALIGNMENT, 4, &sixteen), KS_OK);
    EXPECT_EQ(tifftest::Query(w.h, RIXATTR_TIFF_WIDTH_ALIGNMENT), 16u);
    // A refused width alignment does not keep the earlier 16: the next query answers 0.
    EXPECT_EQ(w.h->procs.SetAttr(w.h, RIXATTR_TIFF_WIDTH_ALIGNMENT, 4, &three), RIXERR_ATTR_NOT_SUPPORTED);
    EXPECT_EQ(tifftest::Query(w.h, RIXATTR_TIFF_WIDTH_ALIGNMENT), 0u);
    EXPECT_EQ(w.h->procs.SetAttr(w.h, RIXATTR_TIFF_HEIGHT_ALIGNMENT, 4, &three), RIXERR_ATTR_NOT_SUPPORTED);
    // 1028 bytes would be 257 entries, one too many. 62 is not a multiple of the 4 bytes of an
    // entry, while 64 makes 16 entries.
    std::vector<uint8_t> map(1028, 0);
    EXPECT_EQ(w.h->procs.SetAttr(w.h, RIXATTR_COLOR_MAP, 1028, map.data()), RIXERR_ILLEGAL_VALUE);
    EXPECT_EQ(w.h->procs.SetAttr(w.h, RIXATTR_COLOR_MAP, 62, map.data()), RIXERR_ILLEGAL_VALUE);
    EXPECT_EQ(w.h->procs.SetAttr(w.h, RIXATTR_COLOR_MAP, 64, map.data()), KS_OK);
    // A null pointer is refused when the length is not 0; with length 0 it clears the comment
    // further down.
    EXPECT_EQ(w.h->procs.SetAttr(w.h, RIXATTR_COLOR_MAP, 64, nullptr), RIXERR_ILLEGAL_VALUE);
    // Passed with length 10, so the terminating zero of the array is not part of the value.
    const char printer[] = "0123456789";
    EXPECT_EQ(w.h->procs.SetAttr(w.h, RIXATTR_TIFF_TARGET_PRINTER, 10, printer), KS_OK);
    // The answer starts with the full length in 4 bytes, followed by as much of the value as fits.
    // Six bytes therefore hold the length 10 and the first two characters.
    unsigned char answer[6] = {};
    EXPECT_EQ(w.h->procs.QueryAttr(w.h, RIXATTR_TIFF_TARGET_PRINTER, 6, answer), KS_OK);
    EXPECT_EQ(Le32(std::vector<unsigned char>(answer, answer + 6), 0), 10u);
    EXPECT_EQ(answer[4], '0');
    EXPECT_EQ(answer[5], '1');
    // The size includes the terminating zero.
    EXPECT_EQ(w.h->procs.SetAttr(w.h, RIXATTR_COMMENT, sizeof "a comment", "a comment"), KS_OK);
    EXPECT_EQ(tifftest::QueryText(w.h, RIXATTR_COMMENT), "a comment");
    EXPECT_EQ(w.h->procs.SetAttr(w.h, RIXATTR_COMMENT, 0, nullptr), KS_OK);
    EXPECT_EQ(tifftest::QueryText(w.h, RIXATTR_COMMENT), "");
}

// ---- Exact bytes -----------------------------------------------------------------------

std::vector<unsigned char> SmallPageFile(uint16_t compression, uint16_t photometric, const std::vector<unsigned char> &strip) {
    // Builds the file independently of the module: header, strip, IFD, then the text that does not
    // fit into its entry.
    tifftest::Bytes b(false);
    // Rounds up to an even length, because the IFD starts on an even offset: 7 strip bytes become
    // 8 and 1 becomes 2.
    const uint32_t padded = static_cast<uint32_t>((strip.size() + 1) & ~size_t(1));
    // Behind the 8-byte header and the strip: 16 for the Group 4 page, 10 for the uncompressed
    // one.
    const uint32_t ifd = 8 + padded;
    b.header(ifd);
    b.raw(strip.data(), strip.size());
    b.pad(ifd);
    // Ten entries in ascending tag order. Tag 305 points just behind the IFD, 2 + 120 + 4 = 126
    // bytes after its start; with the 30 bytes of text the files have 16 + 126 + 30 = 172 and 10 +
    // 126 + 30 = 166 bytes.
    b.ifd({b.longEntry(254, 0), b.shortEntry(256, 8), b.shortEntry(257, 1), b.shortEntry(258, 1),
           b.shortEntry(259, compression), b.shortEntry(262, photometric), b.longEntry(273, 8),
           b.longEntry(278, 1), b.longEntry(279, static_cast<uint32_t>(strip.size())),
           b.longEntry(305, ifd + 2 + 12 * 10 + 4, 2, 30)});
    // 29 characters and the terminating zero.
    b.raw("Harvlen Raster Image Exchange", 30);
    return b.data();
}

TEST(TifWriteBytes, AllWhiteEightByOnePageWithDefaults) {
    struct Case {
        const char *name;
        // With 0 the attribute is not set at all, which tests the module's default.
        uint32_t flag;
        // White is 0 in the Group 4 file (photometric 0) and 1 in the uncompressed one
        // (photometric 1), though the source row is the same.
        uint16_t compression, photometric;
        std::vector<unsigned char> strip;
        size_t size;
    } cases[] = {
        // Group 4 is the default for 1 bpp: the 172 bytes of the smallest page.
        {"defaults", 0, 4, 0, {0x80, 0x08, 0x00, 0x80, 0x08, 0x00, 0x80}, 172},
        {"uncompressed", RIXCOMP_NONE, 1, 1, {0xFF}, 166},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("white.tif");
        Writer w(path);
        ASSERT_EQ(w.rc, KS_OK);
        w.set(RIXATTR_WIDTH, 8);
        w.set(RIXATTR_HEIGHT, 1);
        w.set(RIXATTR_BITS_PER_PIXEL, 1);
        w.set(RIXATTR_COLOR_TYPE, RIXCOLOR_BILEVEL);
        if (c.flag) w.set(RIXATTR_COMPRESSION, c.flag);
        // Only the first byte holds pixels, eight white ones; the rest fills the row up to 4
        // bytes.
        const unsigned char row[4] = {0xFF, 0, 0, 0};
        KsRc rc = Write()(w.h, row);
        SKIP_WITHOUT_ENCODER(rc);
        ASSERT_EQ(rc, KS_OK);
        ASSERT_EQ(w.close(), KS_OK);
        std::vector<unsigned char> file = rixtest::ReadFile(path);
        EXPECT_EQ(file.size(), c.size);
        // Compares whole files, so a moved tag or a changed pad byte fails even when the size is
        // right.
        EXPECT_EQ(file, SmallPageFile(c.compression, c.photometric, c.strip));
    }
}

// ---- Tags ------------------------------------------------------------------------------

TEST(TifWriteTags, LevelDecidesSubfileTypeFillOrderAndOrientation) {
    TempDir dir;
    const std::string path = dir.file("levels.tif");
    std::vector<PageDesc> pages;
    // Old and new levels alternate, so a setting that stuck from the page before would show.
    for (uint32_t level : {4u, 6u, 1u, 5u}) {
        PageDesc d = Desc(9, 5, 8, RIXCOLOR_GRAY, RIXCOMP_DEFLATE);
        d.level = level;
        pages.push_back(d);
    }
    ASSERT_EQ(WritePages(path, pages), KS_OK);
    std::vector<Ifd> chain = ParseChain(rixtest::ReadFile(path));
    ASSERT_EQ(chain.size(), 4u);
    for (size_t i = 0; i < chain.size(); ++i) {
        SCOPED_TRACE("level " + std::to_string(pages[i].level));
        const Ifd &f = chain[i];
        // The tag set changes between levels 4 and 5.
        const bool old = pages[i].level < 5;
        // The two subfile tags exclude each other: 254 from level 5 on, 255 below it, where 1
        // means a full-resolution image.
        EXPECT_EQ(f.has(254), !old);
        EXPECT_EQ(f.has(255), old);
        if (old) EXPECT_EQ(f.value(255), 1u);
        else EXPECT_EQ(f.value(254), 0u);
        // FillOrder, Orientation, SamplesPerPixel and PlanarConfiguration are written out only at
        // the old levels; later files leave them to their TIFF defaults.
        EXPECT_EQ(f.has(266), old);
        EXPECT_EQ(f.has(274), old);
        EXPECT_EQ(f.has(277), old);
        EXPECT_EQ(f.has(284), old);
        // For text the first value is the first character.
        EXPECT_EQ(f.value(305), static_cast<uint32_t>('H'));
        EXPECT_EQ(f.fields.at(305).count, 30u);
        EXPECT_EQ(f.has(317), false);  // Predictor is an LZW tag only
    }
    EXPECT_EQ(chain.back().next, 0u);
}

TEST(TifWriteTags, ResolutionCommentTargetPrinterAndColourMap) {
    TempDir dir;
    const std::string path = dir.file("tags.tif");
    Writer w(path);
    PageDesc d = Desc(5, 3, 8, RIXCOLOR_PALETTE, RIXCOMP_DEFLATE);
    // 11811 pixels per metre are 300 dpi. The 0 stands for an unknown vertical resolution, whose
    // tag must then be missing.
    d.xres = 11811;
    d.yres = 0;
    w.h->procs.SetAttr(w.h, RIXATTR_COMMENT, sizeof "first page", "first page");
    // Five bytes without a terminating zero; the tag must come out with exactly that count.
    w.h->procs.SetAttr(w.h, RIXATTR_TIFF_TARGET_PRINTER, 5, "LPT01");
    ASSERT_EQ(w.page(d, MakePixels(d)), KS_OK);
    d.yres = 3937;  // 100 dpi
    // The second page is gray, so the colour map of the first must not reappear in it.
    d.color = RIXCOLOR_GRAY;
    // Length 0 clears the value for the pages that follow.
    w.h->procs.SetAttr(w.h, RIXATTR_TIFF_TARGET_PRINTER, 0, nullptr);
    ASSERT_EQ(w.page(d, MakePixels(d)), KS_OK);
    ASSERT_EQ(w.close(), KS_OK);

    std::vector<Ifd> chain = ParseChain(rixtest::ReadFile(path));
    ASSERT_EQ(chain.size(), 2u);
    const Ifd &a = chain[0], &b = chain[1];
    EXPECT_EQ(a.value(282), 300u);
    EXPECT_FALSE(a.has(283));
    // Unit 2 is the inch, so the values per metre were converted.
    EXPECT_EQ(a.value(296), 2u);
    EXPECT_EQ(a.value(262), 3u);
    EXPECT_EQ(a.fields.at(270).count, 11u);
    EXPECT_EQ(a.fields.at(337).type, 2u);
    EXPECT_EQ(a.fields.at(337).count, 5u);
    // Three runs of 256 SHORTs: all reds, then all greens, then all blues.
    ASSERT_EQ(a.fields.at(320).count, 768u);
    std::vector<uint8_t> pal = TestPalette(256);
    // Steps of 51 sample entries 0, 51, 102, 153, 204 and 255, both ends included.
    for (uint32_t i = 0; i < 256; i += 51) {
        // The module's palette has 4 bytes per entry with blue first, so red is at offset 2. Each
        // 8-bit level is multiplied by 256 for the 16-bit tag: 0x80 becomes 0x8000.
        EXPECT_EQ(a.value(320, i), pal[4 * i + 2] * 256u);
        EXPECT_EQ(a.value(320, 256 + i), pal[4 * i + 1] * 256u);
        EXPECT_EQ(a.value(320, 512 + i), pal[4 * i] * 256u);
    }
    // The comment stays for later pages; the target printer was cleared.
    EXPECT_TRUE(b.has(270));
    EXPECT_FALSE(b.has(337));
    EXPECT_FALSE(b.has(320));
    EXPECT_EQ(b.value(282), 300u);
    EXPECT_EQ(b.value(283), 100u);

    PeerMessageCatcher catcher;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    // The text belongs to libtiff, so it is compared before the file is closed.
    char *text = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &text));
    EXPECT_STREQ(text, "first page");
    TIFFClose(t);
}

// Predictor 2 stores differences between neighbouring samples. It is expected for 8-bit gray and
// RGB samples; palette indexes and samples below 8 bits get 1, meaning none, with the tag still
// present.
TEST(TifWriteTags, PredictorGoesWithLzw) {
    struct Case {
        uint32_t bpp, color, predictor;
    } cases[] = {{8, RIXCOLOR_GRAY, 2}, {24, RIXCOLOR_RGB, 2}, {8, RIXCOLOR_PALETTE, 1}, {4, RIXCOLOR_GRAY, 1}, {1, RIXCOLOR_BILEVEL, 1}};
    TempDir dir;
    for (const Case &c : cases) {
        const std::string path = dir.file("lzw.tif");
        KsRc rc = WritePages(path, {Desc(11, 4, c.bpp, c.color, RIXCOMP_LZW)});
        SKIP_WITHOUT_ENCODER(rc);
        ASSERT_EQ(rc, KS_OK);
        std::vector<Ifd> chain = ParseChain(rixtest::ReadFile(path));
        ASSERT_EQ(chain.size(), 1u);
        EXPECT_EQ(chain[0].value(317), c.predictor) << c.bpp << " bpp";
    }
}

// Strips lie one behind the other, each odd one followed by one pad byte, except LZW strips;
// the IFD follows the last strip.
TEST(TifWriteTags, StripsArePaddedToEvenLengthExceptLzw) {
    struct Case {
        uint32_t bpp, color, flag;
    } cases[] = {{8, RIXCOLOR_GRAY, RIXCOMP_DEFLATE}, {8, RIXCOLOR_GRAY, RIXCOMP_PACKBITS}, {8, RIXCOLOR_GRAY, RIXCOMP_LZW},
                 {1, RIXCOLOR_BILEVEL, RIXCOMP_FAXG4}, {8, RIXCOLOR_GRAY, RIXCOMP_NONE}};
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        const std::string path = dir.file("pad.tif");
        // 23 pixels by 3 rows make 69 bytes without compression, an odd length that needs a pad
        // byte. 40 rows give 14 strips, the last with one row.
        PageDesc d = Desc(23, 40, c.bpp, c.color, c.flag);
        d.rowsPerStrip = 3;
        // The second page shows that its strips start right behind the data of the first.
        KsRc rc = WritePages(path, {d, d});
        if (rc == KSERR_NOT_IMPLEMENTED) continue;
        ASSERT_EQ(rc, KS_OK);
        std::vector<Ifd> chain = ParseChain(rixtest::ReadFile(path));
        ASSERT_EQ(chain.size(), 2u);
        uint32_t expectedAt = 8;
        for (const Ifd &f : chain) {
            const Field &offsets = f.fields.at(273), &counts = f.fields.at(279);
            ASSERT_EQ(offsets.count, 14u);
            ASSERT_EQ(counts.count, 14u);
            EXPECT_EQ(f.value(278), 3u);
            for (uint32_t i = 0; i < offsets.count; ++i) {
                EXPECT_EQ(offsets.values[i], expectedAt) << "strip " << i;
                // Continues from the offset found, not the one expected, so a single misplaced
                // strip does not fail all later ones. An uncompressed strip at 8 with 69 bytes
                // puts the next at 78.
                expectedAt = offsets.values[i] + counts.values[i];
                if (c.flag != RIXCOMP_LZW) expectedAt += counts.values[i] & 1;
            }
            EXPECT_EQ(f.offset, expectedAt);
            // Skips the IFD itself: the count, the entries and the link.
            expectedAt = f.offset + 2 + 12 * static_cast<uint32_t>(f.fields.size()) + 4;
            // Values longer than 4 bytes lie behind the IFD, each rounded up to an even length.
            // The 14 LONG offsets take 56 bytes; shorter values add nothing.
            for (const auto &[tag, field] : f.fields) {
                uint32_t size = field.type == 3 ? 2 : field.type == 4 ? 4 : field.type == 5 ? 8 : 1;
                uint32_t bytes = size * field.count;
                if (bytes > 4) expectedAt += (bytes + 1) & ~1u;
            }
        }
    }
}

TEST(TifWriteTags, RowsPerStrip) {
    struct Case {
        // Strips are counted upwards: 100 rows by 30 make 4, and 40000 rows by 3 make 13334. A
        // request of 0 or of more rows than the page has gives one strip of the page's height.
        uint32_t height, rowsPerStrip, wantRows, wantStrips;
    } cases[] = {
        {100, 0, 100, 1},
        {100, 30, 30, 4},
        {100, 200, 100, 1},
        {100, 1, 1, 100},
        // Never more strips than a reader of the module accepts.
        {20000, 1, 2, 10000},
        {40000, 1, 3, 13334},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " rows, " + std::to_string(c.rowsPerStrip) + " per strip");
        const std::string path = dir.file("rps.tif");
        PageDesc d = Desc(3, c.height, 8, RIXCOLOR_GRAY, RIXCOMP_DEFLATE);
        d.rowsPerStrip = c.rowsPerStrip;
        std::vector<Expected> expected;
        ASSERT_EQ(WritePages(path, {d}, &expected), KS_OK);
        PeerMessageCatcher catcher;
        std::vector<PeerPage> peer = PeerRead(path);
        ASSERT_EQ(peer.size(), 1u);
        EXPECT_EQ(peer[0].rowsPerStrip, c.wantRows);
        EXPECT_EQ(peer[0].strips, c.wantStrips);
        EXPECT_TRUE(SamePixels(expected[0], peer[0]));
        EXPECT_TRUE(PeerMessages().empty()) << PeerMessages().front();
    }
}

// ImageWidth and ImageLength above 65535 are written as LONG.
TEST(TifWriteTags, LargeSizesAsLong) {
    struct Case {
        uint32_t width, height;
        // 3 is SHORT, which holds up to 65535, and 4 is LONG. Width and height are judged
        // separately, so one page can use both types.
        uint16_t widthType, heightType;
    } cases[] = {{70001, 2, 4, 3}, {2, 70001, 3, 4}, {65535, 1, 3, 3}};
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const std::string path = dir.file("large.tif");
        std::vector<Expected> expected;
        ASSERT_EQ(WritePages(path, {Desc(c.width, c.height, 8, RIXCOLOR_GRAY, RIXCOMP_DEFLATE)}, &expected), KS_OK);
        std::vector<Ifd> chain = ParseChain(rixtest::ReadFile(path));
        ASSERT_EQ(chain.size(), 1u);
        EXPECT_EQ(chain[0].fields.at(256).type, c.widthType);
        EXPECT_EQ(chain[0].fields.at(257).type, c.heightType);
        EXPECT_EQ(chain[0].value(256), c.width);
        EXPECT_EQ(chain[0].value(257), c.height);
        PeerMessageCatcher catcher;
        std::vector<PeerPage> peer = PeerRead(path);
        ASSERT_EQ(peer.size(), 1u);
        EXPECT_TRUE(SamePixels(expected[0], peer[0]));
        std::string out;
        EXPECT_EQ(Tool("tiffinfo", path, out), 0) << out;
        EXPECT_FALSE(Complains(out)) << out;
    }
}

// ---- Alignment -------------------------------------------------------------------------

// Height alignment leaves the handle's height alone: a second page from the same buffer reads
// only its rows (the sanitizer build catches an overread) and grows the same way. The added
// rows and columns are white.
TEST(TifWriteAlignment, HeightAlignedTwiceFromOneBuffer) {
    const uint32_t flags[] = {RIXCOMP_NONE, RIXCOMP_FAXG4, RIXCOMP_FAXG3, RIXCOMP_CCITT, RIXCOMP_LZW, RIXCOMP_PACKBITS};
    TempDir dir;
    for (uint32_t flag : flags) {
        SCOPED_TRACE(flag);
        const std::string path = dir.file("height.tif");
        PageDesc d = Desc(100, 70, 1, RIXCOLOR_BILEVEL, flag);
        d.heightAlignment = 16;
        d.widthAlignment = 16;
        // Holds the 70 source rows only, not the 80 that end up in the file.
        std::vector<uint8_t> px = MakePixels(d);
        Writer w(path);
        KsRc rc = w.page(d, px);
        if (rc == KSERR_NOT_IMPLEMENTED) continue;
        ASSERT_EQ(rc, KS_OK);
        EXPECT_EQ(w.h->height, 70u);
        // Progress counts the rows written to the file, the ten added ones included.
        EXPECT_EQ(w.h->progress.totalRows, 80u);
        // Written again without setting anything: the same page.
        ASSERT_EQ(Write()(w.h, px.data()), KS_OK);
        // Had the handle taken over 80, a further page would read ten rows beyond the buffer.
        EXPECT_EQ(w.h->height, 70u);
        ASSERT_EQ(w.close(), KS_OK);

        Expected e = ExpectedPage(d, px);
        // 70 rows grow to the next multiple of 16, and 100 columns to 112.
        ASSERT_EQ(e.height, 80u);
        ASSERT_EQ(e.width, 112u);
        PeerMessageCatcher catcher;
        std::vector<PeerPage> peer = PeerRead(path);
        ASSERT_EQ(peer.size(), 2u);
        for (const PeerPage &p : peer) EXPECT_TRUE(SamePixels(e, p));
        // The ten added rows on top are white, whatever the Photometric.
        for (uint32_t y = 0; y < 10; ++y)
            for (size_t b = 0; b < e.rowBytes(); ++b) ASSERT_EQ(e.rows[y * e.rowBytes() + b], 0xFF);
    }
}

TEST(TifWriteAlignment, WidthAlignmentPerBpp) {
    struct Case {
        // wantWidth is the width in the file; wantHandle is what the alignment attribute answers
        // after the write.
        uint32_t width, bpp, color, alignment, wantWidth, wantHandle;
    } cases[] = {
        {100, 1, RIXCOLOR_BILEVEL, 16, 112, 16}, {112, 1, RIXCOLOR_BILEVEL, 16, 128, 16},
        {13, 8, RIXCOLOR_GRAY, 24, 15, 24},      {13, 8, RIXCOLOR_GRAY, 16, 14, 16},
        {13, 8, RIXCOLOR_GRAY, 4, 13, 4},        {13, 8, RIXCOLOR_GRAY, 2, 13, 2},
        {13, 4, RIXCOLOR_GRAY, 16, 13, 16},      {13, 24, RIXCOLOR_RGB, 16, 13, 0},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " at " + std::to_string(c.bpp) + " bpp, alignment " +
                     std::to_string(c.alignment));
        const std::string path = dir.file("width.tif");
        // Bilevel pages use Group 4 and the deeper ones Deflate, since Deflate is refused at 1
        // bpp.
        PageDesc d = Desc(c.width, 5, c.bpp, c.color, c.bpp == 1 ? RIXCOMP_FAXG4 : RIXCOMP_DEFLATE);
        d.widthAlignment = c.alignment;
        std::vector<uint8_t> px = MakePixels(d);
        Writer w(path);
        KsRc rc = w.page(d, px);
        if (rc == KSERR_NOT_IMPLEMENTED) continue;
        ASSERT_EQ(rc, KS_OK);
        // The table expects the alignment to survive the write except at 24 bpp, where it reads 0
        // afterwards. At 1 bpp a width of 112 still grows to 128 although it is a multiple of 16
        // already; at 8 bpp 24 bits are 3 pixels, so 13 becomes 15.
        EXPECT_EQ(tifftest::Query(w.h, RIXATTR_TIFF_WIDTH_ALIGNMENT), c.wantHandle);
        // The added columns exist in the file only.
        EXPECT_EQ(w.h->width, c.width);
        ASSERT_EQ(w.close(), KS_OK);
        PeerMessageCatcher catcher;
        std::vector<PeerPage> peer = PeerRead(path);
        ASSERT_EQ(peer.size(), 1u);
        EXPECT_EQ(peer[0].width, c.wantWidth);
        Expected e = ExpectedPage(d, px);
        EXPECT_TRUE(SamePixels(e, peer[0]));
    }
}

// ---- Progress --------------------------------------------------------------------------

int32_t StopAtRow40(RixProgress *p) { return p->rowsDone >= 40 ? 1 : 0; }
// Counts its calls in the user field of the record; answering 0 lets the page go on.
int32_t CountRows(RixProgress *p) {
    p->user += 1;
    return 0;
}

// The progress record counts the page's rows; a host that stops a page gets RIXERR_CANCELED and
// keeps the pages before it.
TEST(TifWriteProgress, RowsAreCountedAndAStopEndsThePage) {
    const uint32_t flags[] = {RIXCOMP_NONE, RIXCOMP_LZW, RIXCOMP_PACKBITS, RIXCOMP_FAXG4, RIXCOMP_FAXG3, RIXCOMP_CCITT};
    TempDir dir;
    for (uint32_t flag : flags) {
        SCOPED_TRACE(flag);
        const std::string path = dir.file("progress.tif");
        PageDesc d = Desc(50, 100, 1, RIXCOLOR_BILEVEL, flag);
        // 100 rows make strips of 30, 30, 30 and 10, so a stop at row 40 falls inside the second
        // strip.
        d.rowsPerStrip = 30;
        std::vector<uint8_t> px = MakePixels(d);
        Writer w(path);
        RixProgressProc count = CountRows, stop = StopAtRow40;
        // The value passed is the procedure's address, read from the variable: 8 bytes, a 64-bit
        // pointer.
        ASSERT_EQ(w.h->procs.SetAttr(w.h, RIXATTR_PROGRESS_PROC, 8, &count), KS_OK);
        w.set(RIXATTR_PROGRESS_RESULT, 7);  // a stale stop is cleared by the write
        ASSERT_EQ(w.page(d, px), KS_OK);
        EXPECT_EQ(w.h->progress.totalRows, 100u);
        EXPECT_EQ(w.h->progress.rowsDone, 100u);
        // The procedure must be called at least once for each row.
        EXPECT_GE(w.h->progress.user, 100u);
        ASSERT_EQ(w.h->procs.SetAttr(w.h, RIXATTR_PROGRESS_PROC, 8, &stop), KS_OK);
        // The second page goes into the same file, so there is a finished page that the stop could
        // damage.
        EXPECT_EQ(Write()(w.h, px.data()), RIXERR_CANCELED);
        // The page ended early; the exact row is left open because a codec may report in larger
        // steps.
        EXPECT_LT(w.h->progress.rowsDone, 100u);
        ASSERT_EQ(w.close(), KS_OK);
        PeerMessageCatcher catcher;
        std::vector<PeerPage> peer = PeerRead(path);
        // Only the first page is linked, and its pixels are unchanged.
        ASSERT_EQ(peer.size(), 1u);
        EXPECT_TRUE(SamePixels(ExpectedPage(d, px), peer[0]));
    }
}

}  // namespace
