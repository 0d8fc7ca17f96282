// TIFF attributes set and queried on attribute, write and read handles: every id with its length
// rules, the compressions answered for every depth and colour type (and what TifWrite then
// accepts), and page selection held against tiffinfo.
#include <fcntl.h>
#include <tiffio.h>

#include <sstream>

#include "tiff_write_util.hpp"
#include "tifftest.hpp"

using namespace tifftest;
using rixtest::TempDir;

namespace {

// A handle opened on no file: only the attributes.
struct AttrHandle {
    // Stays null unless the open stores a handle, and the destructor closes only what is not null.
    RixHandle *h = nullptr;
    // Descriptor -1 stands for no file at all. The check is an EXPECT because the fatal ASSERT
    // macros return from the function, which a constructor does not allow.
    AttrHandle() { EXPECT_EQ(Module().open(-1, &h, RIXOPEN_ATTRIBUTES, 0), KS_OK); }
    ~AttrHandle() {
        if (h) Module().close(h);
    }
    // Passes the address of its own copy of the number with length 4, so it suits numeric ids
    // only. Text, byte strings, the procedure pointer and odd lengths go to Module().set directly.
    KsRc set(uint32_t id, uint32_t v) { return Module().set(h, id, 4, &v); }
};

// Hands back the return code and lets the caller choose the length, so that short buffers and
// refusals can be checked. Query is used where only the value matters.
KsRc QueryLen(RixHandle *h, uint32_t id, uint32_t len, void *buf) { return Module().query(h, id, len, buf); }

// Gives the bytes 1, 2, 3 and so on, so a zero-filled answer cannot pass for the data. The cast
// wraps: index 254 gives 255, index 255 gives 0 and index 256 gives 1 again.
std::vector<uint8_t> Ramp(uint32_t n) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i + 1);
    return v;
}

// Pages written by libtiff, one per entry, into one file.
struct LibtiffPage {
    // planar is the TIFF value itself: 1 for samples stored together, 2 for one plane per sample.
    uint32_t width, height, bps, spp, photometric, compression, planar, rowsPerStrip;
    // NULL leaves the description tag out of the page.
    const char *description;
};

// Has to return void because the ASSERT macros return without a value. A failure here ends only
// this helper, and the calling test goes on with whatever was written.
void WriteLibtiff(const std::string &path, const std::vector<LibtiffPage> &pages) {
    TIFF *t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    for (const LibtiffPage &p : pages) {
        // All fields are set before the first scanline, since libtiff fixes the layout of a page
        // once its pixels are being written.
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bps);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.spp);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.photometric);
        TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, p.planar);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip);
        if (p.description) TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, p.description);
        // Bits are rounded up to whole bytes, and a separate plane holds one sample per pixel. 100
        // pixels of 1 bit give 107 / 8 = 13 bytes, 33 RGB pixels give 99, and a plane of 20 pixels
        // at 8 bits gives 20.
        const tmsize_t rowBytes = p.planar == 2 ? (p.width * p.bps + 7) / 8 : (p.width * p.bps * p.spp + 7) / 8;
        std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
        const uint32_t planes = p.planar == 2 ? p.spp : 1;
        // The plane is the outer loop, so that every row of one plane is written before the next
        // plane starts. Contiguous pages run it once with sample 0.
        for (uint32_t s = 0; s < planes; ++s)
            for (uint32_t y = 0; y < p.height; ++y) {
                // The value depends on column, row and plane, so neighbouring rows and planes
                // differ: byte 2 of row 1 in plane 0 is 14 + 3 + 0 = 17.
                for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 7 + y * 3 + s);
                ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, static_cast<uint16_t>(s)), 1);
            }
        // Closes the current directory and starts an empty one, so the fields set in the next
        // round belong to a new page.
        ASSERT_EQ(TIFFWriteDirectory(t), 1);
    }
    TIFFClose(t);
}

// What tiffinfo says of each page: width, length, bits per sample, compression name,
// description.
struct InfoPage {
    // Zero and the empty string remain where tiffinfo prints no such line. A page without a
    // description thus compares equal to an empty comment.
    uint32_t width = 0, height = 0, bps = 0;
    std::string compression, description;
};

// Reads the report line by line and fills the page begun last. If tiffinfo fails, the check is
// recorded and the list may be short or empty, so callers test its size before indexing.
std::vector<InfoPage> TiffinfoPages(const std::string &path) {
    std::string out;
    EXPECT_EQ(rixtest::Run("tiffinfo '" + path + "'", &out), 0);
    std::vector<InfoPage> pages;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // rfind with start 0 is a test for the prefix. Each directory line opens a new page, and
        // this must come before the check for an empty list or no page would ever be kept.
        if (line.rfind("TIFF Directory at offset", 0) == 0) pages.emplace_back();
        // Drops anything printed ahead of the first directory, because back() on an empty vector
        // is undefined.
        if (pages.empty()) continue;
        InfoPage &p = pages.back();
        unsigned w, hgt, b;
        // Both numbers must be read for the line to count. A blank in a sscanf format matches any
        // run of white space, so the exact indentation does not matter here, unlike in the prefix
        // tests below.
        if (sscanf(line.c_str(), "  Image Width: %u Image Length: %u", &w, &hgt) == 2) {
            p.width = w;
            p.height = hgt;
        } else if (sscanf(line.c_str(), "  Bits/Sample: %u", &b) == 1) {
            p.bps = b;
        } else if (line.rfind("  Compression Scheme: ", 0) == 0) {
            // 22 is the length of the prefix with its two leading blanks and the blank after the
            // colon. Change the two together.
            p.compression = line.substr(22);
        } else if (line.rfind("  ImageDescription: ", 0) == 0) {
            // 20 is the length of this prefix, counted the same way.
            p.description = line.substr(20);
        }
    }
    return pages;
}

// Knows just the schemes that the pages of this test use, spelled exactly as tiffinfo prints them.
// Any other name gives 0, so a page with a new compression needs a line here.
uint32_t FlagOfScheme(const std::string &scheme) {
    if (scheme == "None") return RIXCOMP_NONE;
    if (scheme == "LZW") return RIXCOMP_LZW;
    if (scheme == "PackBits") return RIXCOMP_PACKBITS;
    if (scheme == "AdobeDeflate") return RIXCOMP_DEFLATE;
    return 0;
}

// Independent value for RIXATTR_COMPRESSED_SIZE: the sum of the byte counts of all strips of one
// page, or 0 if the file does not open.
uint64_t LibtiffCompressedSize(const std::string &path, int page) {
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t) return 0;
    // libtiff counts directories from 0 while RIXATTR_PAGE counts from 1, so callers pass the page
    // number less one.
    TIFFSetDirectory(t, static_cast<tdir_t>(page));
    uint64_t sum = 0;
    for (uint32_t i = 0; i < TIFFNumberOfStrips(t); ++i) sum += TIFFGetStrileByteCount(t, i);
    TIFFClose(t);
    return sum;
}

}  // namespace

// Numeric ids: set through SetAttr, answered by QueryAttr (or refused there), every answer buffer
// at least 4 bytes.
TEST(TiffAttr, NumericIdsSetAndQueried) {
    struct Case {
        uint32_t id;
        uint32_t value;
        // Every id in the table must be accepted when set; only the answer to the query differs
        // between them.
        KsRc queryRc;  // of the same id after setting
    };
    const Case cases[] = {
        {RIXATTR_WIDTH, 640, KS_OK},
        {RIXATTR_HEIGHT, 480, KS_OK},
        {RIXATTR_BITS_PER_PIXEL, 8, KS_OK},
        {RIXATTR_COMPRESSION, RIXCOMP_LZW, KS_OK},
        {RIXATTR_X_RESOLUTION, 11811, KS_OK},
        {RIXATTR_Y_RESOLUTION, 3937, KS_OK},
        {RIXATTR_COLOR_TYPE, RIXCOLOR_GRAY, KS_OK},
        {RIXATTR_PROGRESS_USER, 77, KS_OK},
        {RIXATTR_PROGRESS_RESULT, 5, RIXERR_ATTR_NOT_SUPPORTED},
        {RIXATTR_QUALITY, 60, RIXERR_ATTR_NOT_SUPPORTED},
        {RIXATTR_TIFF_LEVEL, 4, KS_OK},
        {RIXATTR_TIFF_ROWS_PER_STRIP, 16, KS_OK},
        {RIXATTR_TIFF_WIDTH_ALIGNMENT, 8, KS_OK},
        {RIXATTR_TIFF_HEIGHT_ALIGNMENT, 24, KS_OK},
    };
    AttrHandle a;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(a.set(c.id, c.value), KS_OK);
        // No case uses this value, so a query that returns KS_OK without storing an answer fails
        // the comparison.
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(QueryLen(a.h, c.id, 4, &v), c.queryRc);
        if (c.queryRc == KS_OK) {
            EXPECT_EQ(v, c.value);
        }
        // Answer buffers below 4 bytes are refused before anything is written.
        uint8_t small[4] = {9, 9, 9, 9};
        // This holds even for the ids that answer RIXERR_ATTR_NOT_SUPPORTED at length 4, so the
        // length is judged before the id.
        EXPECT_EQ(QueryLen(a.h, c.id, 3, small), RIXERR_ILLEGAL_VALUE);
        EXPECT_EQ(small[3], 9);
    }
    // A number is read within its length (the bytes left out count as 0).
    const uint32_t wide = 0x01020304;
    // On a little-endian host the first two bytes of 0x01020304 are 04 and 03, which gives 0x0304.
    EXPECT_EQ(Module().set(a.h, RIXATTR_TIFF_ROWS_PER_STRIP, 2, &wide), KS_OK);
    EXPECT_EQ(Query(a.h, RIXATTR_TIFF_ROWS_PER_STRIP), 0x0304u);
    // With length 0 no byte is taken, so the stored number is 0 and the call still succeeds.
    EXPECT_EQ(Module().set(a.h, RIXATTR_TIFF_ROWS_PER_STRIP, 0, &wide), KS_OK);
    EXPECT_EQ(Query(a.h, RIXATTR_TIFF_ROWS_PER_STRIP), 0u);
    // The length may exceed the size of a number. Only four bytes lie behind the pointer here, and
    // exactly those must come back.
    EXPECT_EQ(Module().set(a.h, RIXATTR_TIFF_ROWS_PER_STRIP, 8, &wide), KS_OK);
    EXPECT_EQ(Query(a.h, RIXATTR_TIFF_ROWS_PER_STRIP), wide);
    EXPECT_EQ(Module().set(a.h, RIXATTR_TIFF_LEVEL, 4, nullptr), KS_OK);  // NULL counts as 0
    EXPECT_EQ(Query(a.h, RIXATTR_TIFF_LEVEL), 0u);
    // Ids that are answered but not set, and ids nobody sets.
    for (uint32_t id : {RIXATTR_FORMAT_ID, RIXATTR_PAGE_COUNT, RIXATTR_COMPRESSED_SIZE, RIXATTR_FEATURES,
                        RIXATTR_DEFAULT_COMPRESSION, RIXATTR_SUPPORTED_COMPRESSIONS, RIXATTR_ROWS_DONE,
                        RIXATTR_PROGRESSIVE, RIXATTR_TEXT_24, 4711u})
        EXPECT_EQ(a.set(id, 1), RIXERR_ATTR_NOT_SUPPORTED) << id;
    // Two of these, the quality and the progress result, were accepted by set in the table above:
    // they can be written but not asked for. 4711 is refused in both directions.
    for (uint32_t id : {RIXATTR_PROGRESSIVE, RIXATTR_QUALITY, RIXATTR_PROGRESS_RESULT, 4711u}) {
        uint32_t v;
        EXPECT_EQ(QueryLen(a.h, id, 4, &v), RIXERR_ATTR_NOT_SUPPORTED) << id;
    }
    // Eight bytes are enough to pass the length rule, so the refusal must come from the id.
    char text[8];
    EXPECT_EQ(QueryLen(a.h, RIXATTR_TEXT_24, sizeof text, text), RIXERR_ATTR_NOT_SUPPORTED);
    // An attribute handle has no pages to select.
    EXPECT_EQ(a.set(RIXATTR_PAGE, 1), RIXERR_ATTR_NOT_SUPPORTED);
    // With no file behind the handle there is nothing to measure, and the answer is 0 with no
    // error.
    EXPECT_EQ(Query(a.h, RIXATTR_COMPRESSED_SIZE), 0u);
}

TEST(TiffAttr, AlignmentsTakeOnlyTheirValues) {
    AttrHandle a;
    for (uint32_t id : {RIXATTR_TIFF_WIDTH_ALIGNMENT, RIXATTR_TIFF_HEIGHT_ALIGNMENT}) {
        for (uint32_t v : {0u, 2u, 4u, 8u, 16u, 24u}) {
            EXPECT_EQ(a.set(id, v), KS_OK) << v;
            EXPECT_EQ(Query(a.h, id), v);
        }
        for (uint32_t v : {1u, 3u, 32u, 0xFFFFFFFFu}) {
            // Start from 16 each time. Without it the 0 left by the previous refusal would already
            // be there, and the clearing could not be seen.
            ASSERT_EQ(a.set(id, 16), KS_OK);
            EXPECT_EQ(a.set(id, v), RIXERR_ATTR_NOT_SUPPORTED) << v;
            EXPECT_EQ(Query(a.h, id), 0u) << v;  // a refused value clears the alignment
        }
    }
}

TEST(TiffAttr, ScaledSizeOnlyOnFaxPages) {
    AttrHandle a;
    // The native size comes first, since the scaled values below are half of it: 864 of 1728 and
    // 50 of 100.
    ASSERT_EQ(a.set(RIXATTR_WIDTH, 1728), KS_OK);
    ASSERT_EQ(a.set(RIXATTR_HEIGHT, 100), KS_OK);
    for (uint32_t comp : {RIXCOMP_NONE, RIXCOMP_LZW, RIXCOMP_PACKBITS, RIXCOMP_JPEG, RIXCOMP_DEFLATE}) {
        ASSERT_EQ(a.set(RIXATTR_COMPRESSION, comp), KS_OK);
        EXPECT_EQ(a.set(RIXATTR_SCALED_WIDTH, 864), RIXERR_ATTR_NOT_SUPPORTED) << comp;
        EXPECT_EQ(a.set(RIXATTR_SCALED_HEIGHT, 50), RIXERR_ATTR_NOT_SUPPORTED) << comp;
        // This mask and the 0xA00F expected for fax pages differ in the bits 0x8008, so the
        // feature answer follows the compression that is set at the moment.
        EXPECT_EQ(Query(a.h, RIXATTR_FEATURES), 0x2007u);
        EXPECT_EQ(Query(a.h, RIXATTR_FEATURES_EX), 0x2007u);
    }
    for (uint32_t comp : {RIXCOMP_CCITT, RIXCOMP_FAXG3, RIXCOMP_FAXG4}) {
        ASSERT_EQ(a.set(RIXATTR_COMPRESSION, comp), KS_OK);
        EXPECT_EQ(a.set(RIXATTR_SCALED_WIDTH, 864), KS_OK);
        EXPECT_EQ(a.set(RIXATTR_SCALED_HEIGHT, 50), KS_OK);
        EXPECT_EQ(Query(a.h, RIXATTR_SCALED_WIDTH), 864u);
        // Once a scaled size is set, the plain width and height answer the scaled values. The
        // original width stays available as RIXATTR_NATIVE_WIDTH.
        EXPECT_EQ(Query(a.h, RIXATTR_WIDTH), 864u);
        EXPECT_EQ(Query(a.h, RIXATTR_HEIGHT), 50u);
        EXPECT_EQ(Query(a.h, RIXATTR_NATIVE_WIDTH), 1728u);
        EXPECT_EQ(Query(a.h, RIXATTR_FEATURES), 0xA00Fu);
    }
}

// Text and byte values: their lengths, NULL values, answers cut to the buffer.
TEST(TiffAttr, CommentTargetPrinterAndColourMap) {
    AttrHandle a;
    // Comment: the text up to its NUL or its length; answers are cut to the buffer with a NUL at
    // its end.
    ASSERT_EQ(Module().set(a.h, RIXATTR_COMMENT, 3, "Hello!"), KS_OK);
    EXPECT_EQ(QueryText(a.h, RIXATTR_COMMENT), "Hel");
    // The length is far beyond the seven bytes of the literal, so the copy has to stop at the NUL.
    ASSERT_EQ(Module().set(a.h, RIXATTR_COMMENT, 100, "Hello!"), KS_OK);
    char buf[16];
    memset(buf, 'x', sizeof buf);
    // Four bytes hold three letters and the NUL, and the byte after them must stay untouched.
    ASSERT_EQ(QueryLen(a.h, RIXATTR_COMMENT, 4, buf), KS_OK);
    EXPECT_EQ(std::string(buf, 4), std::string("Hel\0", 4));
    EXPECT_EQ(buf[4], 'x');
    memset(buf, 'x', sizeof buf);
    ASSERT_EQ(QueryLen(a.h, RIXATTR_COMMENT, sizeof buf, buf), KS_OK);
    EXPECT_STREQ(buf, "Hello!");
    EXPECT_EQ(buf[15], '\0');  // the rest zero-filled
    // Length 0 leaves no room even for the NUL, so it is refused instead of cut.
    EXPECT_EQ(QueryLen(a.h, RIXATTR_COMMENT, 0, buf), RIXERR_ILLEGAL_VALUE);
    ASSERT_EQ(Module().set(a.h, RIXATTR_COMMENT, 5, nullptr), KS_OK);  // NULL clears
    memset(buf, 'x', sizeof buf);
    ASSERT_EQ(QueryLen(a.h, RIXATTR_COMMENT, sizeof buf, buf), KS_OK);
    EXPECT_EQ(buf[0], '\0');

    // TargetPrinter: the length, then as many bytes as fit.
    const std::vector<uint8_t> tp = Ramp(10);
    ASSERT_EQ(Module().set(a.h, RIXATTR_TIFF_TARGET_PRINTER, 10, tp.data()), KS_OK);
    uint8_t ans[16];
    memset(ans, 0xEE, sizeof ans);
    // Six bytes take the four of the length and two of data. The length answered is the stored 10
    // and not the two that fit, so a caller can learn from a short answer how much to ask for.
    ASSERT_EQ(QueryLen(a.h, RIXATTR_TIFF_TARGET_PRINTER, 6, ans), KS_OK);
    uint32_t n;
    // Copied out with memcpy because a byte array need not be aligned for a uint32_t.
    memcpy(&n, ans, 4);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(ans[4], 1);
    EXPECT_EQ(ans[5], 2);
    EXPECT_EQ(ans[6], 0xEE);
    // 16 bytes are more than the 4 + 10 needed, so the whole value comes back.
    ASSERT_EQ(QueryLen(a.h, RIXATTR_TIFF_TARGET_PRINTER, 16, ans), KS_OK);
    EXPECT_EQ(0, memcmp(ans + 4, tp.data(), 10));
    EXPECT_EQ(QueryLen(a.h, RIXATTR_TIFF_TARGET_PRINTER, 3, ans), RIXERR_ILLEGAL_VALUE);
    // A NULL value with a length is refused (and the old bytes are gone); length 0 clears.
    EXPECT_EQ(Module().set(a.h, RIXATTR_TIFF_TARGET_PRINTER, 5, nullptr), RIXERR_ILLEGAL_VALUE);
    // ans still holds the count 10 from the earlier query, so reading 0 shows that the answer was
    // written anew.
    ASSERT_EQ(QueryLen(a.h, RIXATTR_TIFF_TARGET_PRINTER, 16, ans), KS_OK);
    memcpy(&n, ans, 4);
    EXPECT_EQ(n, 0u);
    // Filled again first, because the refusal above left it empty and clearing it by length 0
    // would otherwise show nothing.
    ASSERT_EQ(Module().set(a.h, RIXATTR_TIFF_TARGET_PRINTER, 10, tp.data()), KS_OK);
    ASSERT_EQ(Module().set(a.h, RIXATTR_TIFF_TARGET_PRINTER, 0, tp.data()), KS_OK);
    ASSERT_EQ(QueryLen(a.h, RIXATTR_TIFF_TARGET_PRINTER, 16, ans), KS_OK);
    memcpy(&n, ans, 4);
    EXPECT_EQ(n, 0u);

    // Colour map: a multiple of 4 bytes up to 1024; the entries are answered for a palette page.
    ASSERT_EQ(a.set(RIXATTR_COLOR_TYPE, RIXCOLOR_PALETTE), KS_OK);
    // 4 bits give 16 palette entries of 4 bytes, hence the 64 bytes used below.
    ASSERT_EQ(a.set(RIXATTR_BITS_PER_PIXEL, 4), KS_OK);
    const std::vector<uint8_t> map = Ramp(64);
    ASSERT_EQ(Module().set(a.h, RIXATTR_COLOR_MAP, 64, map.data()), KS_OK);
    std::vector<uint8_t> got(64);
    ASSERT_EQ(QueryLen(a.h, RIXATTR_COLOR_MAP, 64, got.data()), KS_OK);
    EXPECT_EQ(got, map);
    // Unlike the comment and the target printer, the colour map is not cut to a short buffer: 60
    // bytes for a map of 64 are refused.
    EXPECT_EQ(QueryLen(a.h, RIXATTR_COLOR_MAP, 60, got.data()), RIXERR_ILLEGAL_VALUE);
    // 257 entries, one more than the limit of 1024 bytes allows. The same buffer serves the
    // smaller lengths below.
    const std::vector<uint8_t> big = Ramp(1028);
    EXPECT_EQ(Module().set(a.h, RIXATTR_COLOR_MAP, 1028, big.data()), RIXERR_ILLEGAL_VALUE);
    EXPECT_EQ(Module().set(a.h, RIXATTR_COLOR_MAP, 6, big.data()), RIXERR_ILLEGAL_VALUE);
    EXPECT_EQ(Module().set(a.h, RIXATTR_COLOR_MAP, 64, nullptr), RIXERR_ILLEGAL_VALUE);
    EXPECT_EQ(Module().set(a.h, RIXATTR_COLOR_MAP, 1024, big.data()), KS_OK);
    // The stored map may have more entries than the depth can use. At 4 bits the answer still fits
    // 64 bytes and holds the first 16 entries.
    ASSERT_EQ(QueryLen(a.h, RIXATTR_COLOR_MAP, 64, got.data()), KS_OK);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));
}

namespace {
// Only the address of this function matters to the test.
int32_t Progress(RixProgress *) { return 0; }
}  // namespace

// The progress procedure takes and answers a whole pointer.
TEST(TiffAttr, ProgressProcedureIsPointerSized) {
    AttrHandle a;
    RixProgressProc proc = Progress;
    // Four bytes are the size of the numeric values but too few for a pointer on a 64-bit build,
    // so a length taken over from the other ids is refused.
    EXPECT_EQ(Module().set(a.h, RIXATTR_PROGRESS_PROC, 4, &proc), RIXERR_ILLEGAL_VALUE);
    ASSERT_EQ(Module().set(a.h, RIXATTR_PROGRESS_PROC, sizeof proc, &proc), KS_OK);
    // Looks into the handle as well, so that a fault in set is told apart from one in query.
    EXPECT_EQ(a.h->progress.proc, proc);
    RixProgressProc back = nullptr;
    EXPECT_EQ(QueryLen(a.h, RIXATTR_PROGRESS_PROC, 4, &back), RIXERR_ILLEGAL_VALUE);
    ASSERT_EQ(QueryLen(a.h, RIXATTR_PROGRESS_PROC, sizeof back, &back), KS_OK);
    EXPECT_EQ(back, proc);
    // A NULL value removes the procedure, in the same way as it clears the comment.
    ASSERT_EQ(Module().set(a.h, RIXATTR_PROGRESS_PROC, 8, nullptr), KS_OK);
    EXPECT_EQ(a.h->progress.proc, nullptr);
}

// An attribute handle answers the default and the supported compressions of whatever depth and
// colour type it is given, and every flag of the supported set is one TifWrite accepts for such
// a page while every other flag is refused.
TEST(TiffAttr, CompressionsForEveryDepthAndColourType) {
    struct Case {
        // supported is a mask of RIXCOMP flags, tested bit by bit below. The 8-bit gray and
        // palette rows differ in 0x4000 alone, so the depth by itself does not decide the answer.
        uint32_t bpp, color, defaultFlag, supported;
    };
    const Case cases[] = {
        {1, RIXCOLOR_BILEVEL, RIXCOMP_FAXG4, 0xF9},
        {4, RIXCOLOR_GRAY, RIXCOMP_PACKBITS, 0x20019},
        {4, RIXCOLOR_PALETTE, RIXCOMP_PACKBITS, 0x20019},
        {8, RIXCOLOR_GRAY, RIXCOMP_PACKBITS, 0x24019},
        {8, RIXCOLOR_PALETTE, RIXCOMP_PACKBITS, 0x20019},
        {24, RIXCOLOR_RGB, RIXCOMP_PACKBITS, 0x24019},
        {24, RIXCOLOR_YCBCR, RIXCOMP_PACKBITS, 0x24019},
    };
    const uint32_t flags[] = {RIXCOMP_NONE,  RIXCOMP_RLE,   RIXCOMP_LZW,  RIXCOMP_PACKBITS, RIXCOMP_CCITT,
                              RIXCOMP_FAXG3, RIXCOMP_FAXG4, RIXCOMP_MMR,  RIXCOMP_IPFIX,    RIXCOMP_JPEG,
                              RIXCOMP_PCD,   RIXCOMP_JPEG_NEW, RIXCOMP_DEFLATE};
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bpp) + " bpp, colour " + std::to_string(c.color));
        AttrHandle a;
        ASSERT_EQ(a.set(RIXATTR_BITS_PER_PIXEL, c.bpp), KS_OK);
        ASSERT_EQ(a.set(RIXATTR_COLOR_TYPE, c.color), KS_OK);
        EXPECT_EQ(Query(a.h, RIXATTR_DEFAULT_COMPRESSION), c.defaultFlag);
        EXPECT_EQ(Query(a.h, RIXATTR_SUPPORTED_COMPRESSIONS), c.supported);
        for (uint32_t flag : flags) {
            tiffwrite::PageDesc d;
            d.width = 16;
            d.height = 16;
            d.bpp = c.bpp;
            d.color = c.color;
            d.compression = flag;
            d.smooth = true;
            tiffwrite::Writer w(dir.file("c.tif"));
            // Stops the test if the writer did not open, because the page below would then fail
            // for a reason that has nothing to do with the flag.
            ASSERT_EQ(w.rc, KS_OK);
            const KsRc rc = w.page(d, tiffwrite::MakePixels(d));
            // Flags that name no TIFF compression are written as the default one.
            const bool unknown = flag == RIXCOMP_RLE || flag == RIXCOMP_MMR || flag == RIXCOMP_IPFIX ||
                                 flag == RIXCOMP_PCD;
            // The writer accepts more than the mask names. An unknown flag must succeed whatever
            // its bit in the mask says, so it is let through ahead of the refusal.
            if ((c.supported & flag) || unknown)
                EXPECT_EQ(rc, KS_OK) << "flag 0x" << std::hex << flag;
            else
                EXPECT_EQ(rc, RIXERR_COMPRESSION_NOT_SUPPORTED) << "flag 0x" << std::hex << flag;
        }
    }
    // Without a type or with one that does not fit the depth there is no answer.
    AttrHandle a;
    uint32_t v;
    // The handle needs both depth and colour type. With neither, and then with the colour type
    // alone, the answer is RIXERR_TYPE_NOT_SET. Once gray is joined by 24 bits the pair is
    // complete but does not fit, which gives RIXERR_TYPE_MISMATCH.
    EXPECT_EQ(QueryLen(a.h, RIXATTR_SUPPORTED_COMPRESSIONS, 4, &v), RIXERR_TYPE_NOT_SET);
    ASSERT_EQ(a.set(RIXATTR_COLOR_TYPE, RIXCOLOR_GRAY), KS_OK);
    EXPECT_EQ(QueryLen(a.h, RIXATTR_DEFAULT_COMPRESSION, 4, &v), RIXERR_TYPE_NOT_SET);
    ASSERT_EQ(a.set(RIXATTR_BITS_PER_PIXEL, 24), KS_OK);
    EXPECT_EQ(QueryLen(a.h, RIXATTR_SUPPORTED_COMPRESSIONS, 4, &v), RIXERR_TYPE_MISMATCH);
}

TEST(TiffAttr, CompressionNamesOfAnAttributeHandle) {
    struct Case {
        uint32_t flag;
        const char *longName, *shortName;
        KsRc rc;
    };
    const Case cases[] = {
        {RIXCOMP_NONE, "- uncompressed -", "NONE", KS_OK},
        {RIXCOMP_LZW, "Lempel-Ziv & Welch", "LZW", KS_OK},
        {RIXCOMP_PACKBITS, "Packbits", "PACKBITS", KS_OK},
        {RIXCOMP_CCITT, "CCITT RLE Modified Huffman", "CCITT", KS_OK},
        {RIXCOMP_FAXG3, "FAX Group 3", "FAXG3", KS_OK},
        {RIXCOMP_FAXG4, "FAX Group 4", "FAXG4", KS_OK},
        {RIXCOMP_JPEG, "JPEG", "JPEG", KS_OK},
        // Deflate has no name in the shared table.
        {RIXCOMP_DEFLATE, "- unknown -", "", RIXERR_COMPRESSION_NOT_SUPPORTED},
    };
    AttrHandle a;
    for (const Case &c : cases) {
        // Setting the flag succeeds even for the compression without a name; only the name queries
        // report it.
        ASSERT_EQ(a.set(RIXATTR_COMPRESSION, c.flag), KS_OK);
        char buf[64];
        // The buffer is filled even when the code is an error, which is why the text is compared
        // in every case.
        EXPECT_EQ(QueryLen(a.h, RIXATTR_COMPRESSION_NAME, sizeof buf, buf), c.rc);
        EXPECT_STREQ(buf, c.longName);
        EXPECT_EQ(QueryLen(a.h, RIXATTR_COMPRESSION_SHORT_NAME, sizeof buf, buf), c.rc);
        EXPECT_STREQ(buf, c.shortName);
        EXPECT_EQ(QueryLen(a.h, RIXATTR_COMPRESSION_SHORT_NAME, 3, buf), c.rc);
        // Three bytes leave two letters and the NUL, so NONE becomes NO. The empty short name
        // stays empty, hence the minimum with its own length.
        EXPECT_EQ(strlen(buf), std::min<size_t>(2, strlen(c.shortName)));
    }
}

// A read handle keeps the description of its page: the size, depth, compression, resolution
// and colour type come from the file; the rest may be set.
TEST(TiffAttr, ReadHandleRefusesChangesOfThePage) {
    TempDir dir;
    const std::string path = dir.file("r.tif");
    // 30 rows at 8 per strip make four strips, the last with 6 rows, so the compressed size
    // checked below is a sum and not a single count.
    WriteLibtiff(path, {{40, 30, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 1, 8, "gray"}});
    Opened o(path, RIXOPEN_READ);
    ASSERT_EQ(o.rc, KS_OK);
    RixHandle *h = o.handle;
    for (uint32_t id : {RIXATTR_WIDTH, RIXATTR_HEIGHT, RIXATTR_BITS_PER_PIXEL, RIXATTR_COMPRESSION,
                        RIXATTR_X_RESOLUTION, RIXATTR_Y_RESOLUTION, RIXATTR_COLOR_TYPE}) {
        const uint32_t before = Query(h, id);
        // 24 differs from the width, height and depth of the page, so a value that slipped through
        // in spite of the error would show in the second query.
        uint32_t v = 24;
        EXPECT_EQ(Module().set(h, id, 4, &v), RIXERR_ILLEGAL_MODE) << id;
        EXPECT_EQ(Query(h, id), before) << id;
    }
    EXPECT_EQ(Query(h, RIXATTR_WIDTH), 40u);
    EXPECT_EQ(Query(h, RIXATTR_COMPRESSION), RIXCOMP_LZW);
    EXPECT_EQ(QueryText(h, RIXATTR_COMMENT), "gray");
    // The module's own answers of a read page.
    EXPECT_EQ(Query(h, RIXATTR_COMPRESSED_SIZE), LibtiffCompressedSize(path, 0));
    // The same mask as in the table for an attribute handle with 8 bits and gray, here derived
    // from the file.
    EXPECT_EQ(Query(h, RIXATTR_SUPPORTED_COMPRESSIONS), 0x24019u);
    EXPECT_EQ(Query(h, RIXATTR_DEFAULT_COMPRESSION), RIXCOMP_PACKBITS);
    uint32_t v = 3;
    EXPECT_EQ(Module().set(h, RIXATTR_TIFF_LEVEL, 4, &v), KS_OK);
    EXPECT_EQ(Query(h, RIXATTR_TIFF_LEVEL), 3u);
    EXPECT_EQ(Module().set(h, RIXATTR_QUALITY, 4, &v), KS_OK);
    EXPECT_EQ(Module().set(h, RIXATTR_SCALED_WIDTH, 4, &v), RIXERR_ATTR_NOT_SUPPORTED);  // not fax
}

TEST(TiffAttr, WriteHandleHasNoPagesToSelect) {
    TempDir dir;
    tiffwrite::Writer w(dir.file("w.tif"));
    ASSERT_EQ(w.rc, KS_OK);
    // Refused like on an attribute handle: selecting a page needs a file opened for reading.
    EXPECT_EQ(w.set(RIXATTR_PAGE, 1), RIXERR_ATTR_NOT_SUPPORTED);
    // The test has set no level yet, so this is what a freshly opened writer starts with.
    EXPECT_EQ(Query(w.h, RIXATTR_TIFF_LEVEL), 6u);
    // The call that a read handle answers with RIXERR_ILLEGAL_MODE is allowed here, since the page
    // is still to be described.
    EXPECT_EQ(w.set(RIXATTR_WIDTH, 12), KS_OK);
    EXPECT_EQ(Query(w.h, RIXATTR_WIDTH), 12u);
}

// Every page of a multi-page file, selected in any order, gives what tiffinfo reads; a page the
// module cannot read leaves the handle on the page it was on, fully described.
TEST(TiffAttr, PageSelectionAgainstTiffinfo) {
    if (!rixtest::HaveTool("tiffinfo")) GTEST_SKIP() << "tiffinfo missing";
    TempDir dir;
    const std::string path = dir.file("pages.tif");
    WriteLibtiff(path, {
                           {64, 40, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 1, 7, "first page"},
                           {33, 17, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, 1, 5, "second"},
                           {20, 10, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 2, 10, "planes"},  // refused
                           {100, 3, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE, 1, 1, nullptr},
                           {9, 9, 4, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, 1, 2, "four"},
                       });
    const std::vector<InfoPage> info = TiffinfoPages(path);
    // Five entries are needed before the indexing below. The three checks after it look at the
    // parser itself, so that a changed tiffinfo output is not taken for a fault in the module.
    ASSERT_EQ(info.size(), 5u);
    ASSERT_EQ(info[0].width, 64u);
    ASSERT_EQ(info[1].compression, "PackBits");
    ASSERT_EQ(info[4].description, "four");
    Opened o(path, RIXOPEN_READ | RIXOPEN_COUNT_PAGES);
    ASSERT_EQ(o.rc, KS_OK);
    RixHandle *h = o.handle;
    // The count includes page 3, although that page cannot be selected.
    ASSERT_EQ(Query(h, RIXATTR_PAGE_COUNT), 5u);

    // Compares the whole state of the handle with what tiffinfo and libtiff say of the page. It is
    // called after refusals too, where it shows that nothing moved.
    auto expectPage = [&](uint32_t page) {
        SCOPED_TRACE("page " + std::to_string(page));
        const InfoPage &p = info[page - 1];
        EXPECT_EQ(Query(h, RIXATTR_PAGE), page);
        EXPECT_EQ(Query(h, RIXATTR_WIDTH), p.width);
        EXPECT_EQ(Query(h, RIXATTR_HEIGHT), p.height);
        const uint32_t bpp = Query(h, RIXATTR_BITS_PER_PIXEL);
        // tiffinfo gives bits per sample, the handle bits per pixel. They are equal for one
        // sample, while 8-bit RGB gives 24.
        EXPECT_TRUE(bpp == p.bps || (p.bps == 8 && bpp == 24)) << bpp;
        EXPECT_EQ(Query(h, RIXATTR_COMPRESSION), FlagOfScheme(p.compression)) << p.compression;
        EXPECT_EQ(QueryText(h, RIXATTR_COMMENT), p.description);
        EXPECT_EQ(Query(h, RIXATTR_COMPRESSED_SIZE), LibtiffCompressedSize(path, static_cast<int>(page) - 1));
        EXPECT_EQ(Query(h, RIXATTR_ROWS_DONE), 0u);
    };
    expectPage(1);
    // Goes forward, back and to the ends, and must finish on page 4, which the refusals below
    // expect to find unchanged.
    for (uint32_t page : {4u, 2u, 5u, 1u, 4u}) {
        ASSERT_EQ(SetPage(h, page), KS_OK);
        expectPage(page);
    }
    // Out of range: refused, nothing changes.
    for (uint32_t page : {0u, 6u, 0xFFFFFFFFu}) {
        EXPECT_EQ(SetPage(h, page), RIXERR_ATTR_NOT_SUPPORTED);
        expectPage(4);
    }
    // Page 3 has separate colour planes: refused, and the handle stays on page 4 as it was.
    EXPECT_EQ(SetPage(h, 3), RIXERR_FORMAT_NOT_SUPPORTED);
    expectPage(4);
    // The refused page must not have spoiled the handle: selecting the current page works, and so
    // does moving on to page 2.
    ASSERT_EQ(SetPage(h, 4), KS_OK);
    expectPage(4);
    ASSERT_EQ(SetPage(h, 2), KS_OK);
    expectPage(2);
}

// Selecting the current page reads nothing again but clears the scaled size.
TEST(TiffAttr, SelectingTheCurrentPageClearsTheScaledSize) {
    TempDir dir;
    const std::string path = dir.file("fax.tif");
    WriteLibtiff(path, {{64, 32, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 1, 32, nullptr},
                        {64, 32, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 1, 32, nullptr}});
    Opened o(path, RIXOPEN_READ | RIXOPEN_COUNT_PAGES);
    ASSERT_EQ(o.rc, KS_OK);
    RixHandle *h = o.handle;
    // Half the width of 64 and the full height of 32. The same variable serves both scaled sizes.
    uint32_t v = 32;
    ASSERT_EQ(Module().set(h, RIXATTR_SCALED_WIDTH, 4, &v), KS_OK);
    ASSERT_EQ(Module().set(h, RIXATTR_SCALED_HEIGHT, 4, &v), KS_OK);
    EXPECT_EQ(Query(h, RIXATTR_WIDTH), 32u);
    // Follows the scaled width: 32 pixels of 1 bit are 4 bytes.
    EXPECT_EQ(Query(h, RIXATTR_BYTES_PER_LINE), 4u);
    // The handle is already on page 1 after opening, so this selects the page it stands on.
    ASSERT_EQ(SetPage(h, 1), KS_OK);
    EXPECT_EQ(Query(h, RIXATTR_SCALED_WIDTH), 0u);
    EXPECT_EQ(Query(h, RIXATTR_WIDTH), 64u);
    // Set again so that the move to page 2 has something to clear.
    ASSERT_EQ(Module().set(h, RIXATTR_SCALED_WIDTH, 4, &v), KS_OK);
    ASSERT_EQ(SetPage(h, 2), KS_OK);
    EXPECT_EQ(Query(h, RIXATTR_SCALED_WIDTH), 0u);
    EXPECT_EQ(Query(h, RIXATTR_FEATURES), 0xA00Fu);
}

TEST(TiffAttr, BadHandlesAreRefusedQuietly) {
    uint32_t v = 1;
    EXPECT_EQ(Module().set(nullptr, RIXATTR_WIDTH, 4, &v), RIXERR_ILLEGAL_HANDLE);
    EXPECT_EQ(Module().query(nullptr, RIXATTR_WIDTH, 4, &v), RIXERR_ILLEGAL_HANDLE);
    // Never opened and all zero apart from its signature, so the signature is what must give it
    // away.
    RixHandle fake{};
    // Seven characters and the NUL make the 8 bytes copied.
    memcpy(fake.signature, "RIX JPG", 8);
    EXPECT_EQ(Module().set(&fake, RIXATTR_WIDTH, 4, &v), RIXERR_ILLEGAL_HANDLE);
    EXPECT_EQ(Module().query(&fake, RIXATTR_WIDTH, 4, &v), RIXERR_ILLEGAL_HANDLE);
}
