// The common attribute query: length and text rules, type check, size arithmetic, colour map.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rixframe.h"

namespace {

// Buffers are filled with this before a query; a byte that still holds it afterwards counts as
// untouched.
constexpr uint8_t kFill = 0xAA;

// The numeric fields hold different values, so an answer taken from the wrong field shows up. What
// is not set stays zero: no scaled size, so the width and height queries fall back to 100 and 50,
// and no progress procedure.
RixHandle TiffLikeHandle() {
    RixHandle h;
    std::memset(&h, 0, sizeof h);
    std::strcpy(h.signature, RIXSIG_TIF);
    std::strcpy(h.extension, "TIF");
    std::strcpy(h.description, "Tagged Image File Format");
    h.fileHandle = 7;
    h.formatId = 200;
    h.pageCount = 3;
    h.currentPage = 2;
    h.width = 100;
    h.height = 50;
    h.bitsPerPixel = 8;
    h.compression = RIXCOMP_LZW;
    h.colorType = RIXCOLOR_GRAY;
    h.progress.handle = &h;
    h.progress.rowsDone = 12;
    h.progress.user = 0x5150;
    return h;
}

// The number as its four bytes in host order, the way a query stores it in the buffer: 200 becomes
// C8 00 00 00 on x86-64.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
// NULs are appended through this because a string built from a literal ends at the first NUL and
// would lose them.
std::string Nuls(size_t n) { return std::string(n, '\0'); }

int32_t SomeProgress(RixProgress *) { return 0; }

// One query and its expected outcome. length is what the query is told, not the real size of the
// buffer, so short and zero lengths can be tried without risk to the test's own memory. An empty
// head means that the call may write nothing at all.
struct LengthCase {
    const char *what;
    uint32_t id;
    uint32_t length;
    KsRc rc;
    std::string head;  // expected start of the answer buffer; every byte after it untouched
};

class LengthRules : public testing::TestWithParam<LengthCase> {};

// Each case is checked in two halves: the start of the buffer must equal head, and the rest of the
// 80 bytes must still hold the fill, which catches a query that writes past its answer or past the
// declared length.
TEST_P(LengthRules, AnswerAndUntouchedTail) {
    const LengthCase &c = GetParam();
    RixHandle h = TiffLikeHandle();
    h.progress.proc = SomeProgress;
    uint8_t buf[80];
    std::memset(buf, kFill, sizeof buf);
    EXPECT_EQ(RixQueryAttrCommon(&h, c.id, c.length, buf, nullptr), c.rc) << c.what;
    std::string head = c.head;
    // The address of the procedure is not known when the case table is written, so the expected
    // eight bytes are built here and the table leaves head empty.
    if (c.id == RIXATTR_PROGRESS_PROC && c.rc == KS_OK) {
        RixProgressProc p = SomeProgress;
        head.assign(reinterpret_cast<const char *>(&p), sizeof p);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), head.size()), head) << c.what;
    // ASSERT stops at the first changed byte; EXPECT would report the same overrun once per byte.
    for (size_t i = head.size(); i < sizeof buf; ++i) ASSERT_EQ(buf[i], kFill) << c.what << " at " << i;
}

// Text answers need at least length 1, carry at most length - 1 characters and are zero-filled to
// the full length: "TIF" with length 2 gives 'T' and a NUL, with length 10 three letters and seven
// NULs. Numbers need 4 bytes and write just 4, even when 16 are offered. An unsupported id still
// clears the start of its answer, one byte for text or four for a number, while a refused length
// writes nothing. The file handle also accepts length 0 and then still writes four bytes, so a
// caller must supply them.
INSTANTIATE_TEST_SUITE_P(
    Common, LengthRules,
    testing::Values(
        LengthCase{"text, length 0", RIXATTR_EXTENSION, 0, RIXERR_ILLEGAL_VALUE, ""},
        LengthCase{"text cut to length - 1", RIXATTR_EXTENSION, 2, KS_OK, "T" + Nuls(1)},
        LengthCase{"text zero-filled to length", RIXATTR_EXTENSION, 10, KS_OK, "TIF" + Nuls(7)},
        LengthCase{"text exactly fitting its NUL", RIXATTR_EXTENSION, 4, KS_OK, "TIF" + Nuls(1)},
        LengthCase{"description cut", RIXATTR_DESCRIPTION, 5, KS_OK, "Tagg" + Nuls(1)},
        LengthCase{"description whole", RIXATTR_DESCRIPTION, 26, KS_OK,
                   "Tagged Image File Format" + Nuls(2)},
        LengthCase{"text id without answer clears byte 0", RIXATTR_TEXT_24, 1,
                   RIXERR_ATTR_NOT_SUPPORTED, Nuls(1)},
        LengthCase{"comment left to the module", RIXATTR_COMMENT, 3, RIXERR_ATTR_NOT_SUPPORTED,
                   Nuls(1)},
        LengthCase{"short name cut", RIXATTR_COMPRESSION_SHORT_NAME, 3, KS_OK, "LZ" + Nuls(1)},
        LengthCase{"long name", RIXATTR_COMPRESSION_NAME, 20, KS_OK,
                   "Lempel-Ziv & Welch" + Nuls(2)},
        LengthCase{"number, length 3", RIXATTR_FORMAT_ID, 3, RIXERR_ILLEGAL_VALUE, ""},
        LengthCase{"number, length 4", RIXATTR_FORMAT_ID, 4, KS_OK, U32(200)},
        LengthCase{"number in a longer buffer", RIXATTR_PAGE_COUNT, 16, KS_OK, U32(3)},
        LengthCase{"module id clears its u32", RIXATTR_FEATURES, 8, RIXERR_ATTR_NOT_SUPPORTED,
                   U32(0)},
        LengthCase{"set-only id clears its u32", RIXATTR_PROGRESS_RESULT, 4,
                   RIXERR_ATTR_NOT_SUPPORTED, U32(0)},
        LengthCase{"unknown id", 77, 4, RIXERR_ATTR_NOT_SUPPORTED, U32(0)},
        LengthCase{"page", RIXATTR_PAGE, 4, KS_OK, U32(2)},
        LengthCase{"rows done", RIXATTR_ROWS_DONE, 4, KS_OK, U32(12)},
        LengthCase{"progress user", RIXATTR_PROGRESS_USER, 4, KS_OK, U32(0x5150)},
        LengthCase{"file handle, length 0", RIXATTR_FILE_HANDLE, 0, KS_OK, U32(7)},
        LengthCase{"file handle, length 4", RIXATTR_FILE_HANDLE, 4, KS_OK, U32(7)},
        LengthCase{"file handle, buffer declared short", RIXATTR_FILE_HANDLE, 2,
                   RIXERR_ILLEGAL_VALUE, ""},
        LengthCase{"progress procedure needs 8 bytes", RIXATTR_PROGRESS_PROC, 4,
                   RIXERR_ILLEGAL_VALUE, ""},
        LengthCase{"progress procedure in 8 bytes", RIXATTR_PROGRESS_PROC, 8, KS_OK, ""},
        LengthCase{"colour map not length-checked first", RIXATTR_COLOR_MAP, 0,
                   RIXERR_ILLEGAL_VALUE, ""}));

struct NameCase {
    uint32_t flag;
    const char *longName;
    const char *shortName;
    // Expected from both name queries, the long and the short one.
    KsRc rc;
};

TEST(CommonQuery, CompressionNames) {
    // The flag is matched as a whole value, not bit by bit: LZW combined with NONE finds no name.
    // A flag without a name still gets text along with the error, "- unknown -" for the long form
    // and an empty string for the short one, so a caller that ignores the result has a terminated
    // string.
    const NameCase cases[] = {
        {RIXCOMP_NONE, "- uncompressed -", "NONE", KS_OK},
        {RIXCOMP_RLE, "Run Length Encoding", "RLE", KS_OK},
        {RIXCOMP_LZW, "Lempel-Ziv & Welch", "LZW", KS_OK},
        {RIXCOMP_PACKBITS, "Packbits", "PACKBITS", KS_OK},
        {RIXCOMP_CCITT, "CCITT RLE Modified Huffman", "CCITT", KS_OK},
        {RIXCOMP_FAXG3, "FAX Group 3", "FAXG3", KS_OK},
        {RIXCOMP_FAXG4, "FAX Group 4", "FAXG4", KS_OK},
        {RIXCOMP_MMR, "IBM MMR", "MMR", KS_OK},
        {RIXCOMP_IPFIX, "Info Process Fix", "IPFIX", KS_OK},
        {RIXCOMP_JPEG, "JPEG", "JPEG", KS_OK},
        {RIXCOMP_PCD, "Kodak Photo-CD", "PCD", KS_OK},
        {RIXCOMP_JPEG_NEW, "JPEG", "JPEG", KS_OK},
        {RIXCOMP_DEFLATE, "- unknown -", "", RIXERR_COMPRESSION_NOT_SUPPORTED},
        {0, "- unknown -", "", RIXERR_COMPRESSION_NOT_SUPPORTED},
        {RIXCOMP_LZW | RIXCOMP_NONE, "- unknown -", "", RIXERR_COMPRESSION_NOT_SUPPORTED},
    };
    for (const NameCase &c : cases) {
        RixHandle h = TiffLikeHandle();
        h.compression = c.flag;
        char buf[40];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(RixQueryAttrCommon(&h, RIXATTR_COMPRESSION_NAME, sizeof buf, buf, nullptr), c.rc);
        EXPECT_STREQ(buf, c.longName);
        // The last of the 40 bytes must be NUL too, which shows that the zero fill runs to the end
        // and not just to the first terminator.
        EXPECT_EQ(buf[sizeof buf - 1], '\0');
        // Refilled so that the short name cannot pass on bytes left by the long one.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(RixQueryAttrCommon(&h, RIXATTR_COMPRESSION_SHORT_NAME, sizeof buf, buf, nullptr),
                  c.rc);
        EXPECT_STREQ(buf, c.shortName);
    }
}

// Asks for one 32-bit attribute. A caller that passes rc judges the result itself; without rc
// anything but KS_OK fails the test here. The preset value makes an answer that was never stored
// easy to recognise in a failure message.
uint32_t QueryU32(RixHandle &h, uint32_t id, KsRc *rc = nullptr) {
    uint32_t v = 0xDEADBEEF;
    KsRc r = RixQueryAttrCommon(&h, id, 4, &v, nullptr);
    if (rc) {
        *rc = r;
    } else {
        EXPECT_EQ(r, KS_OK) << "id " << id;
    }
    return v;
}

TEST(CommonQuery, ScaledSizeAndZeroSizeBecomesOne) {
    RixHandle h;
    std::memset(&h, 0, sizeof h);
    KsRc rc;
    QueryU32(h, RIXATTR_FEATURES, &rc);  // an id the module answers still passes the steps
    EXPECT_EQ(rc, RIXERR_ATTR_NOT_SUPPORTED);
    // The query writes to the handle it is asked about: a width or height of 0 is turned into 1
    // there, even though this query itself ends as not supported.
    EXPECT_EQ(h.width, 1u);
    EXPECT_EQ(h.height, 1u);
    EXPECT_EQ(QueryU32(h, RIXATTR_NATIVE_WIDTH), 1u);

    h = TiffLikeHandle();
    // Only the width is scaled. scaledHeight stays 0, which means no scaling, so the height query
    // below still gives the native 50.
    h.scaledWidth = 40;
    EXPECT_EQ(QueryU32(h, RIXATTR_WIDTH), 40u);
    EXPECT_EQ(QueryU32(h, RIXATTR_NATIVE_WIDTH), 100u);
    EXPECT_EQ(QueryU32(h, RIXATTR_HEIGHT), 50u);
    EXPECT_EQ(QueryU32(h, RIXATTR_SCALED_WIDTH), 40u);
    EXPECT_EQ(QueryU32(h, RIXATTR_BYTES_PER_LINE), 40u);         // 40 x 8 bits
    EXPECT_EQ(QueryU32(h, RIXATTR_NATIVE_BYTES_PER_LINE), 100u); // 100 x 8 bits

    // A failed length check changes nothing in the handle.
    std::memset(&h, 0, sizeof h);
    uint8_t small[2];
    // The length is judged before the zero size is replaced, so a refused query must leave the
    // width at 0.
    EXPECT_EQ(RixQueryAttrCommon(&h, RIXATTR_WIDTH, 2, small, nullptr), RIXERR_ILLEGAL_VALUE);
    EXPECT_EQ(h.width, 0u);
}

TEST(CommonQuery, BytesPerLineNeverWraps) {
    // A line is rounded up to whole 32-bit words: 33 pixels of 1 bit take two words, 8 bytes, and
    // 3 pixels of 24 bits are 72 bits, three words, 12 bytes. The upper limit lies between the
    // last two rows: 0x55555554 pixels of 24 bits give 0xFFFFFFFC bytes, which fits, while one
    // pixel more gives 0xFFFFFFFF, which rounds up to 2^32 and must be refused instead of wrapping
    // to 0.
    struct {
        uint32_t width, bpp;
        KsRc rc;
        uint32_t stride;
    } cases[] = {
        {1, 1, KS_OK, 4},
        {33, 1, KS_OK, 8},
        {3, 24, KS_OK, 12},
        {5, 4, KS_OK, 4},
        {0x80000000u, 1, KS_OK, 0x10000000u},
        {0xFFFFFFFFu, 8, RIXERR_ILLEGAL_VALUE, 0},       // 2^32 bytes
        {0x80000000u, 24, RIXERR_ILLEGAL_VALUE, 0},
        {0xFFFFFFFFu, 0xFFFFFFFFu, RIXERR_ILLEGAL_VALUE, 0},  // the product needs 64 bits
        {0x55555554u, 24, KS_OK, 0xFFFFFFFCu},
        {0x55555555u, 24, RIXERR_ILLEGAL_VALUE, 0},  // exactly 2^32
    };
    for (const auto &c : cases) {
        RixHandle h = TiffLikeHandle();
        h.width = c.width;
        h.bitsPerPixel = c.bpp;
        KsRc rc;
        uint32_t v = QueryU32(h, RIXATTR_NATIVE_BYTES_PER_LINE, &rc);
        EXPECT_EQ(rc, c.rc) << c.width << " x " << c.bpp;
        // The stride is compared on success alone; the error code is what counts for a refused
        // size.
        if (c.rc == KS_OK) {
            EXPECT_EQ(v, c.stride);
        }
        // The same sizes again by way of the scaled width. With the native width at 1, a query
        // that used the wrong one would answer 4.
        h.width = 1;
        h.scaledWidth = c.width;
        v = QueryU32(h, RIXATTR_BYTES_PER_LINE, &rc);
        EXPECT_EQ(rc, c.rc) << "scaled " << c.width << " x " << c.bpp;
        if (c.rc == KS_OK) {
            EXPECT_EQ(v, c.stride);
        }
    }
}

// The stored type is translated in the answer, for the native query as well as the plain one, so a
// host sees RGB for such pages. A palette type passes through unchanged.
TEST(CommonQuery, ColourTypeOfSeparatedPagesIsRgb) {
    for (uint32_t type : {RIXCOLOR_CMYK, RIXCOLOR_YCBCR}) {
        RixHandle h = TiffLikeHandle();
        h.colorType = type;
        h.bitsPerPixel = 24;
        EXPECT_EQ(QueryU32(h, RIXATTR_COLOR_TYPE), RIXCOLOR_RGB);
        EXPECT_EQ(QueryU32(h, RIXATTR_NATIVE_COLOR_TYPE), RIXCOLOR_RGB);
    }
    RixHandle h = TiffLikeHandle();
    h.colorType = RIXCOLOR_PALETTE;
    EXPECT_EQ(QueryU32(h, RIXATTR_COLOR_TYPE), RIXCOLOR_PALETTE);
}

// The pairs that pass are 1 bit with bilevel, gray or palette, 2 bits with palette alone, 4 bits
// with gray, 8 bits with palette, and 24 bits with RGB, CMYK or YCbCr. A zero in either field is
// reported as not set, ahead of any mismatch: gray with 0 bits gives RIXERR_TYPE_NOT_SET.
TEST(CommonQuery, TypeCheck) {
    struct {
        uint32_t type, bpp;
        KsRc rc;  // for id 22: passing the check leaves the answer to the module
    } cases[] = {
        {0, 8, RIXERR_TYPE_NOT_SET},
        {RIXCOLOR_GRAY, 0, RIXERR_TYPE_NOT_SET},
        {RIXCOLOR_BILEVEL, 1, RIXERR_ATTR_NOT_SUPPORTED},
        {RIXCOLOR_GRAY, 1, RIXERR_ATTR_NOT_SUPPORTED},
        {RIXCOLOR_PALETTE, 1, RIXERR_ATTR_NOT_SUPPORTED},
        {RIXCOLOR_PALETTE, 2, RIXERR_ATTR_NOT_SUPPORTED},
        {RIXCOLOR_GRAY, 2, RIXERR_TYPE_MISMATCH},
        {RIXCOLOR_BILEVEL, 4, RIXERR_TYPE_MISMATCH},
        {RIXCOLOR_GRAY, 4, RIXERR_ATTR_NOT_SUPPORTED},
        {RIXCOLOR_PALETTE, 8, RIXERR_ATTR_NOT_SUPPORTED},
        {RIXCOLOR_RGB, 8, RIXERR_TYPE_MISMATCH},
        {RIXCOLOR_GRAY, 24, RIXERR_TYPE_MISMATCH},
        {RIXCOLOR_RGB, 24, RIXERR_ATTR_NOT_SUPPORTED},
        {RIXCOLOR_CMYK, 24, RIXERR_ATTR_NOT_SUPPORTED},
        {RIXCOLOR_YCBCR, 24, RIXERR_ATTR_NOT_SUPPORTED},
        {RIXCOLOR_RGB, 16, RIXERR_TYPE_MISMATCH},
        {RIXCOLOR_PALETTE, 3, RIXERR_TYPE_MISMATCH},
    };
    for (const auto &c : cases) {
        // Both compression queries depend on the pixel type, so each pair must give the same
        // result for either id.
        for (uint32_t id : {RIXATTR_DEFAULT_COMPRESSION, RIXATTR_SUPPORTED_COMPRESSIONS}) {
            RixHandle h = TiffLikeHandle();
            h.colorType = c.type;
            h.bitsPerPixel = c.bpp;
            KsRc rc;
            QueryU32(h, id, &rc);
            EXPECT_EQ(rc, c.rc) << "type " << c.type << " bpp " << c.bpp << " id " << id;
        }
    }
}

// Runs the colour map query on a buffer eight bytes longer than the length it declares. The spare
// bytes keep the fill, so callers can index the byte just past the map, and they keep the pointer
// non-null for length 0.
std::vector<uint8_t> QueryMap(RixHandle &h, uint32_t length, const uint8_t *palette, KsRc *rc) {
    std::vector<uint8_t> buf(length + 8, kFill);
    *rc = RixQueryAttrCommon(&h, RIXATTR_COLOR_MAP, length, buf.data(), palette);
    return buf;
}

TEST(CommonQuery, ColourMap) {
    KsRc rc;
    {  // 8-bit gray: a ramp 0..255, the fourth byte of each entry left as it was
        RixHandle h = TiffLikeHandle();
        auto m = QueryMap(h, 1024, nullptr, &rc);
        ASSERT_EQ(rc, KS_OK);
        for (int i = 0; i < 256; ++i) {
            EXPECT_EQ(m[4 * i], i);
            EXPECT_EQ(m[4 * i + 1], i);
            EXPECT_EQ(m[4 * i + 2], i);
            EXPECT_EQ(m[4 * i + 3], kFill);
        }
        EXPECT_EQ(m[1024], kFill);
        // 256 entries of 4 bytes need 1024; one byte less is refused outright, not answered with a
        // shortened map.
        QueryMap(h, 1023, nullptr, &rc);
        EXPECT_EQ(rc, RIXERR_ILLEGAL_VALUE);
    }
    {  // 4-bit gray steps by 17, bilevel by 255
        RixHandle h = TiffLikeHandle();
        h.bitsPerPixel = 4;
        auto m = QueryMap(h, 64, nullptr, &rc);
        ASSERT_EQ(rc, KS_OK);
        // Entry 15 is 15 x 17 = 255, so the ramp ends at full white; entry 1 holds 17 in each of
        // its three colour bytes.
        EXPECT_EQ(m[4 * 15], 255);
        EXPECT_EQ(m[4 * 1 + 2], 17);
        EXPECT_EQ(m[64], kFill);
        h.bitsPerPixel = 1;
        h.colorType = RIXCOLOR_BILEVEL;
        m = QueryMap(h, 8, nullptr, &rc);
        ASSERT_EQ(rc, KS_OK);
        // Two entries make 8 bytes; the ninth is compared as well, to show that the write stops
        // there.
        EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 9),
                  (std::vector<uint8_t>{0, 0, 0, kFill, 255, 255, 255, kFill, kFill}));
    }
    uint8_t palette[1024];
    // The values wrap at 256, and neighbouring bytes always differ by 7 modulo 256, so a copy
    // shifted by one byte would not match.
    for (int i = 0; i < 1024; ++i) palette[i] = static_cast<uint8_t>(i * 7);
    {  // palette pages copy 4 x 2^bpp bytes of the palette source, 2-bit pages included
        RixHandle h = TiffLikeHandle();
        h.colorType = RIXCOLOR_PALETTE;
        h.bitsPerPixel = 2;
        auto m = QueryMap(h, 16, palette, &rc);
        ASSERT_EQ(rc, KS_OK);
        // All 16 bytes are compared: a palette copy takes over the fourth byte of each entry,
        // which the gray ramp leaves alone.
        EXPECT_EQ(0, std::memcmp(m.data(), palette, 16));
        EXPECT_EQ(m[16], kFill);
        QueryMap(h, 15, palette, &rc);
        EXPECT_EQ(rc, RIXERR_ILLEGAL_VALUE);
        // The length is sufficient here, so the error is due to the absent palette source and
        // differs from the one for a short buffer.
        QueryMap(h, 16, nullptr, &rc);
        EXPECT_EQ(rc, RIXERR_COLOR_NOT_SUPPORTED);
        h.bitsPerPixel = 8;
        // The copy is bounded by the bit depth, not by the caller's length: 2000 bytes are offered
        // but 4 x 256 = 1024 are taken, which is all the source holds.
        m = QueryMap(h, 2000, palette, &rc);
        ASSERT_EQ(rc, KS_OK);
        EXPECT_EQ(0, std::memcmp(m.data(), palette, 1024));
        EXPECT_EQ(m[1024], kFill);
    }
    for (uint32_t type : {RIXCOLOR_RGB, RIXCOLOR_CMYK}) {  // no colour map for 24-bit pages
        RixHandle h = TiffLikeHandle();
        h.colorType = type;
        h.bitsPerPixel = 24;
        // Length and palette would both do for an 8-bit page, so the refusal can only come from
        // the page's type.
        auto m = QueryMap(h, 1024, palette, &rc);
        EXPECT_EQ(rc, RIXERR_COLOR_NOT_SUPPORTED);
        EXPECT_EQ(m[0], kFill);
    }
    {  // the type check comes first
        RixHandle h = TiffLikeHandle();
        h.colorType = 0;
        // Length 0 is an error of its own, so getting RIXERR_TYPE_NOT_SET shows which check runs
        // first.
        QueryMap(h, 0, palette, &rc);
        EXPECT_EQ(rc, RIXERR_TYPE_NOT_SET);
    }
}

TEST(CommonQuery, NullAnswerBufferIsRefused) {
    RixHandle h = TiffLikeHandle();
    // Text, plain numbers, the file handle and the colour map follow different length rules, so an
    // id of each kind is tried.
    for (uint32_t id : {RIXATTR_EXTENSION, RIXATTR_WIDTH, RIXATTR_FILE_HANDLE, RIXATTR_COLOR_MAP})
        EXPECT_EQ(RixQueryAttrCommon(&h, id, 16, nullptr, nullptr), RIXERR_ILLEGAL_VALUE);
}

}  // namespace

#include "rixcommon.h"

namespace {

// The procedure is handed over as a value in memory: the argument is the address of a variable
// that holds the pointer, and the length must cover all 8 bytes. Half a pointer is refused and
// leaves the field as it was.
TEST(FrameHelpers, ProgressProcSetAndQueriedWhole) {
    RixHandle h = TiffLikeHandle();
    RixProgressProc p = SomeProgress;
    EXPECT_EQ(rix::SetProgressProc(&h, 4, &p), RIXERR_ILLEGAL_VALUE);
    EXPECT_EQ(h.progress.proc, nullptr);
    EXPECT_EQ(rix::SetProgressProc(&h, 8, &p), KS_OK);
    EXPECT_EQ(h.progress.proc, SomeProgress);
    RixProgressProc back = nullptr;
    EXPECT_EQ(RixQueryAttrCommon(&h, RIXATTR_PROGRESS_PROC, sizeof back, &back, nullptr), KS_OK);
    EXPECT_EQ(back, SomeProgress);
    // Length 0 with a null value is accepted and removes the procedure; the 8-byte rule does not
    // apply to it.
    EXPECT_EQ(rix::SetProgressProc(&h, 0, nullptr), KS_OK);
    EXPECT_EQ(h.progress.proc, nullptr);
}

TEST(FrameHelpers, NumericValueReadsOnlyItsLength) {
    // Bytes are put together low byte first and missing ones count as zero, so length 3 gives
    // 0x332211. Nothing past the fourth byte is used: length 5 gives the same value as length 4.
    const unsigned char bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55};
    const struct {
        uint32_t length, value;
    } rows[] = {{0, 0}, {1, 0x11}, {2, 0x2211}, {3, 0x332211}, {4, 0x44332211}, {5, 0x44332211}};
    for (const auto &r : rows) EXPECT_EQ(rix::ValueU32(bytes, r.length), r.value) << r.length;
    EXPECT_EQ(rix::ValueU32(nullptr, 4), 0u);
}

TEST(FrameHelpers, PageSizesIn64Bits) {
    uint32_t stride = 0, size = 0;
    // 3 pixels of 24 bits take 9 bytes, rounded up to a stride of 12; two rows make 24.
    EXPECT_EQ(rix::PageBytes32(3, 2, 24, stride, size), KS_OK);
    EXPECT_EQ(stride, 12u);
    EXPECT_EQ(size, 24u);
    // The stride of 65536 fits by itself; it is the product with 65536 rows, exactly 2^32, that
    // does not.
    EXPECT_EQ(rix::PageBytes32(0x10000, 0x10000, 8, stride, size), RIXERR_ILLEGAL_VALUE);
    EXPECT_EQ(rix::Stride32(0xFFFFFFFFu, 0xFFFFFFFFu, stride), RIXERR_ILLEGAL_VALUE);
    RixHandle h = TiffLikeHandle();
    EXPECT_TRUE(rix::HasSignature(&h, RIXSIG_TIF));
    EXPECT_FALSE(rix::HasSignature(&h, RIXSIG_JPG));
    // A null handle is answered with false instead of being read.
    EXPECT_FALSE(rix::HasSignature(nullptr, RIXSIG_TIF));
}

}  // namespace
