// Code-page registry, converters and conversions, checked against the system's iconv.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "char_support.hpp"
#include "kscodepage.h"
#include "ksmem.h"

namespace {

using chartest::Bytes;

// Compares the code-page functions with the system's iconv, and pins their rules on errors, room
// and ownership with fixed values. The comparison tests walk one table of three pages and send
// bytes or code points through both sides; the later tests work on small tables and strings of
// their own. The fixture registers the three pages before each of its tests. The page registry
// belongs to the whole process, so a page that one test adds is still there for the next, and the
// test that needs an empty registry runs in a child process.
struct Page {
    int32_t number;
    const char *iconvName;
    KsRc (*registerProc)();
    int32_t ebcdic;
};

// The comparison tests rely on more than the names here: iconv must give each of a page's 256
// bytes one UTF-16 unit, and no two bytes may share a code point, or the way back and the count of
// 255 fail. Page 500 is the one that exercises the EBCDIC branches.
const Page kPages[] = {
    {437, "IBM437", UncRegisterCp437, 0},
    {850, "IBM850", UncRegisterCp850, 0},
    {500, "IBM500", UncRegisterCp500, 1},
};

// One iconv descriptor per direction, reset before every character.
class IconvChar {
public:
    // iconv_open reports failure as the value -1 cast to iconv_t, not as null, so ok() compares
    // with that. Convert may be called only after ok() has held.
    IconvChar(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
    ~IconvChar() {
        if (ok()) iconv_close(cd_);
    }
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // Converts in[0..n); false when iconv refuses it.
    bool Convert(const unsigned char *in, size_t n, unsigned char *out, size_t *outLen) {
        // The call with null pointers puts the descriptor back into its initial state, so a
        // character refused earlier cannot affect this one.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        // iconv takes its input through a non-const pointer although it does not write to it,
        // hence the cast.
        char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
        char *op = reinterpret_cast<char *>(out);
        // Each caller passes a buffer of 16 bytes. iconv counts the room down, so the length is
        // the difference: one UTF-16 unit leaves 14, which gives 2.
        size_t ol = 16;
        // On refusal outLen is left alone, which is why the callers set their count to 0 first.
        if (iconv(cd_, &ip, &n, &op, &ol) == static_cast<size_t>(-1)) return false;
        *outLen = 16 - ol;
        return true;
    }

private:
    // Owned by this object and closed by its destructor. An object must not be copied, because
    // both copies would close the same descriptor.
    iconv_t cd_;
};

class CodePageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before each test in the same process, so registering a page that is already there
        // must give KS_OK too. A fatal failure here keeps the test body from running.
        for (const Page &p : kPages) ASSERT_EQ(p.registerProc(), KS_OK);
    }
};

// Checks each byte in three ways: the raw table entry, the bulk conversion of all 256 bytes at
// once, and the way back from the code point to the byte.
TEST_F(CodePageTest, EveryByteEqualsIconv) {
    for (const Page &p : kPages) {
        SCOPED_TRACE(p.iconvName);
        const uint16_t *table = UncQueryTable(p.number);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(UncIsEbcdic(p.number), p.ebcdic);
        IconvChar in("UTF-16LE", p.iconvName);
        ASSERT_TRUE(in.ok());
        unsigned char all[256];
        for (int b = 0; b < 256; b++) all[b] = static_cast<unsigned char>(b);
        // One more than the 256 bytes, for the terminator that UncCpToUcs2 puts after the last
        // character.
        uint16_t ucs[257];
        // The count is explicit because the first byte is 0. The substitute 0 is what byte 0 turns
        // into, and it equals the U+0000 that iconv gives.
        ASSERT_EQ(UncCpToUcs2(ucs, all, 256, p.number, nullptr, 0), KS_OK);
        for (int b = 0; b < 256; b++) {
            unsigned char out[16];
            size_t n = 0;
            ASSERT_TRUE(in.Convert(all + b, 1, out, &n)) << b;
            ASSERT_EQ(n, 2u);
            // UTF-16LE has the low byte first: byte 0x82 of page 437 comes as E9 00 and makes
            // 0x00E9.
            uint16_t expected = static_cast<uint16_t>(out[0] | (out[1] << 8));
            EXPECT_EQ(table[b], expected) << "byte " << b;
            EXPECT_EQ(ucs[b], expected) << "byte " << b;
            // And back: the code point gives the byte again.
            unsigned char back = 0xAA;
            // The start value 0xAA exposes a call that returns KS_OK without storing a byte, for
            // every byte but 0xAA itself.
            ASSERT_EQ(UncUcs2CharToCp(expected, p.number, nullptr, &back), KS_OK);
            EXPECT_EQ(back, b) << "U+" << std::hex << expected;
        }
        EXPECT_EQ(ucs[256], 0);
    }
}

// Every code point of the Basic Multilingual Plane goes to the byte iconv gives it, or to the
// substitute where iconv finds none. U+F700 to U+F7FF stand for raw bytes and are left to iconv
// only outside that range.
TEST_F(CodePageTest, EveryCodePointEqualsIconv) {
    for (const Page &p : kPages) {
        SCOPED_TRACE(p.iconvName);
        IconvChar out("IBM437", "UTF-16LE");
        IconvChar page(p.iconvName, "UTF-16LE");
        ASSERT_TRUE(page.ok());
        int mapped = 0;
        // Starts at 1 because a 0 would end the source string for UncUcs2ToCp. The counter is
        // wider than 16 bits so that it can reach 0x10000.
        for (uint32_t c = 1; c < 0x10000; c++) {
            // Lone surrogates are not characters. In the U+F700 block the library answers with the
            // low byte, U+F741 giving 0x41, where the two sides are not meant to agree.
            if ((c >= 0xD800 && c <= 0xDFFF) || (c >> 8) == 0xF7) continue;
            unsigned char in[2] = {static_cast<unsigned char>(c & 0xFF), static_cast<unsigned char>(c >> 8)};
            unsigned char o[16];
            size_t n = 0;
            bool has = page.Convert(in, 2, o, &n) && n == 1;
            unsigned char byte = 0xAA;
            ASSERT_EQ(UncUcs2CharToCp(c, p.number, nullptr, &byte), KS_OK);
            uint16_t src[2] = {static_cast<uint16_t>(c), 0};
            char dst[2] = {1, 1};
            // The second way for the same code point. The two functions report a missing character
            // differently: the single-character call gives byte 0, this one writes the substitute
            // '#'.
            ASSERT_EQ(UncUcs2ToCp(src, 1, dst, p.number, nullptr, '#'), KS_OK);
            if (has) {
                mapped++;
                ASSERT_EQ(byte, o[0]) << "U+" << std::hex << c;
                ASSERT_EQ(static_cast<unsigned char>(dst[0]), o[0]) << "U+" << std::hex << c;
            } else {
                ASSERT_EQ(byte, 0) << "U+" << std::hex << c;
                ASSERT_EQ(dst[0], '#') << "U+" << std::hex << c;
            }
            // Both bytes of dst start as 1, so a 0 here proves that the terminator was written
            // after the one character.
            ASSERT_EQ(dst[1], 0);
        }
        EXPECT_EQ(mapped, 255);  // every byte but 0x00 has exactly one code point
    }
}

TEST_F(CodePageTest, Utf8ConversionsEqualIconv) {
    for (const Page &p : kPages) {
        SCOPED_TRACE(p.iconvName);
        Bytes bytes;
        // Byte 0 is left out because it would end the strings that are compared below.
        for (int b = 1; b < 256; b++) bytes.push_back(static_cast<unsigned char>(b));
        Bytes utf8;
        ASSERT_TRUE(chartest::Iconv("UTF-8", p.iconvName, bytes, &utf8));
        char *ours = UncCpToUtf8(bytes.data(), p.number, static_cast<int32_t>(bytes.size()));
        ASSERT_NE(ours, nullptr);
        EXPECT_EQ(std::string(ours), std::string(utf8.begin(), utf8.end()));
        // The string from UncCpToUtf8 belongs to the caller and goes back through KsMemFree.
        KsMemFree(ours);

        // The count -1 in the call below means up to the terminator, which iconv's output does not
        // have yet.
        utf8.push_back(0);
        std::string back(400, 'Z');
        int32_t n = UncUtf8ToCp(back.data(), static_cast<int32_t>(back.size()), utf8.data(), p.number, -1, '?');
        // The result counts the converted bytes without the terminator, which therefore stands at
        // index 255.
        ASSERT_EQ(n, 255);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + n), bytes);
        EXPECT_EQ(back[static_cast<size_t>(n)], 0);
    }
}

// The character layer writes and reads a page byte for byte as iconv does.
TEST_F(CodePageTest, CharacterLayerEqualsIconv) {
    for (const Page &p : kPages) {
        SCOPED_TRACE(p.iconvName);
        Bytes all;
        // Byte 0 takes part here, since characters pass through the stream one by one and no
        // terminator is involved.
        for (int b = 0; b < 256; b++) all.push_back(static_cast<unsigned char>(b));
        Bytes utf16;
        ASSERT_TRUE(chartest::Iconv("UTF-16LE", p.iconvName, all, &utf16));

        chartest::MemoryFile out;
        // A line feed must come out as a single byte in this mode, as the output is compared with
        // exactly 256 bytes.
        XioHandle *w = chartest::MemoryStream(&out, XIO_WRITE | XIO_LF_ONLY);
        ASSERT_EQ(XioSetEncoding(w, p.number), KS_OK);
        for (int b = 0; b < 256; b++) {
            uint16_t c = static_cast<uint16_t>(utf16[2 * b] | (utf16[2 * b + 1] << 8));
            ASSERT_EQ(XioPutChar(w, c), KS_OK);
        }
        // The bytes are compared only after the close, so the test holds even if a layer keeps
        // output back until then.
        EXPECT_EQ(XioClose(w), KS_OK);
        // The line feed is the page's line end: 0x0A, or 0x15 on the EBCDIC page.
        Bytes expected = all;
        // iconv gives byte 0x25 of page 500 the line feed, so the character written at index 0x25
        // is U+000A and comes out as 0x15. The expected bytes then hold 0x15 twice, at 0x15 and at
        // 0x25.
        if (p.ebcdic) expected[0x25] = 0x15;
        EXPECT_EQ(out.bytes, expected);

        // The reader gets the plain 256 bytes and not the writer's output, so the two directions
        // are checked independently. In this ascending order 0x0D is followed by 0x0E, so no CR LF
        // pair occurs.
        chartest::MemoryFile in{all, 0};
        XioHandle *r = chartest::MemoryStream(&in, XIO_READ);
        ASSERT_EQ(XioSetEncoding(r, p.number), KS_OK);
        for (int b = 0; b < 256; b++) {
            uint16_t c = 0;
            ASSERT_EQ(XioGetChar(r, &c), KS_OK) << b;
            uint16_t want = static_cast<uint16_t>(utf16[2 * b] | (utf16[2 * b + 1] << 8));
            if (p.ebcdic && b == 0x15) want = 10;  // the EBCDIC line end reads as a line feed
            EXPECT_EQ(c, want) << "byte " << b;
        }
        uint16_t c = 0;
        // The end shows only on the read after the last character; the 256th read still gave
        // KS_OK.
        EXPECT_EQ(XioGetChar(r, &c), KSERR_NO_MORE_DATA);
        EXPECT_EQ(XioClose(r), KS_OK);
    }
}

// Translation tables between pages against iconv's page-to-page conversion.
TEST_F(CodePageTest, TranslationEqualsIconv) {
    for (const Page &from : kPages) {
        for (const Page &to : kPages) {
            SCOPED_TRACE(std::string(from.iconvName) + " <- " + to.iconvName);
            unsigned char map[256];
            // The map is indexed by a byte of the second page and gives the byte of the first.
            // With 437 first and 500 second, map[0xC1] is 0x41, because 0xC1 is 'A' on page 500.
            ASSERT_EQ(UncBuildTranslation(from.number, to.number, map, '~'), KS_OK);
            IconvChar conv(from.iconvName, to.iconvName);
            ASSERT_TRUE(conv.ok());
            EXPECT_EQ(map[0], '~');  // byte 0 of the target has no code point
            for (int b = 1; b < 256; b++) {
                unsigned char in = static_cast<unsigned char>(b), o[16];
                size_t n = 0;
                bool has = conv.Convert(&in, 1, o, &n) && n == 1;
                // A character that the first page lacks is one iconv refuses, and the map must
                // hold the substitute there.
                EXPECT_EQ(map[b], has ? o[0] : '~') << "byte " << b;
            }
            // A converter made from the bare table must build the same map as the lookup by page
            // number.
            UncConverter *cv = nullptr;
            ASSERT_EQ(UncConverterCreate(&cv, UncQueryTable(from.number), "x", from.ebcdic), KS_OK);
            unsigned char map2[256];
            ASSERT_EQ(UncConverterMapTo(cv, to.number, map2, '~'), KS_OK);
            EXPECT_EQ(std::memcmp(map, map2, 256), 0);
            EXPECT_EQ(UncConverterDestroy(cv), KS_OK);
        }
    }
    unsigned char map[256];
    EXPECT_EQ(UncBuildTranslation(437, 4711, map, '?'), KSERR_NOT_FOUND);
}

TEST_F(CodePageTest, RegistryRules) {
    // Static because the page stays registered after the test has ended: the array remains valid
    // even if the registry keeps the pointer.
    static uint16_t table[256];
    for (int b = 0; b < 256; b++) table[b] = static_cast<uint16_t>(b);
    // The last two arguments are the EBCDIC flag and the permission to replace. The number 90001
    // must be new to the process here, or the call gives KSERR_EXISTS as the repeat below does.
    EXPECT_EQ(UncRegisterCodePage(90001, table, 0, 0), KS_OK);
    int32_t index = UncFindCodePage(90001);
    EXPECT_GE(index, 0);
    EXPECT_EQ(UncRegisterCodePage(90001, table, 0, 0), KSERR_EXISTS);
    // Changes one entry and the EBCDIC flag, so that the queries after the replacement can tell
    // the new registration from the old.
    table[0x41] = 0x0391;
    EXPECT_EQ(UncRegisterCodePage(90001, table, 1, 1), KS_OK);
    EXPECT_EQ(UncFindCodePage(90001), index);  // replaced in place
    EXPECT_EQ(UncQueryTable(90001)[0x41], 0x0391);
    EXPECT_EQ(UncIsEbcdic(90001), 1);
    EXPECT_EQ(UncFindCodePage(90002), -1);
    EXPECT_EQ(UncQueryTable(90002), nullptr);
    // An unknown page and a non-EBCDIC page both give 0, so this call cannot tell whether a page
    // is registered.
    EXPECT_EQ(UncIsEbcdic(90002), 0);
    EXPECT_EQ(UncRegisterCodePage(90003, nullptr, 0, 0), KSERR_ILLEGAL_PARAMETER);
    // Must also succeed when page 437 is already registered, as the fixture has done here.
    EXPECT_EQ(UncInitCodePages(), KS_OK);
    EXPECT_NE(UncQueryTable(437), nullptr);
    EXPECT_EQ(UncIsEbcdic(437), 0);
}

// In a fresh process: nothing is registered until asked for, and the registry holds 128 pages.
TEST(CodePageFreshProcess, EmptyUntilRegisteredAndFullAt128) {
    // The threadsafe style starts the test program anew for the child. A plain fork would inherit
    // the pages registered by earlier tests, and the first check would fail.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Assertions made in the child would not reach the parent, so each step is folded into ok and
    // reported as the exit code. UncInitCodePages brings in 437 but not 850. These two fill two
    // places and the loop from 2 fills the other 126, so page 5000 finds no room.
    EXPECT_EXIT(
        {
            bool ok = UncQueryTable(437) == nullptr && UncQueryTable(850) == nullptr;
            ok = ok && UncInitCodePages() == KS_OK && UncQueryTable(437) && !UncQueryTable(850);
            ok = ok && UncRegisterCp850() == KS_OK && UncQueryTable(850);
            static uint16_t t[256];
            for (int i = 2; i < UNC_MAX_CODEPAGES; i++) ok = ok && UncRegisterCodePage(1000 + i, t, 0, 0) == KS_OK;
            ok = ok && UncRegisterCodePage(5000, t, 0, 0) == KSERR_OUT_OF_RESOURCES;
            ok = ok && UncRegisterCodePage(437, t, 0, 1) == KS_OK;  // replacing needs no room
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CodePageTest, GlyphVariants) {
    // The fixture registers only the three pages of its table, so the two variants with negative
    // numbers are registered here.
    ASSERT_EQ(UncRegisterCp51(), KS_OK);
    ASSERT_EQ(UncRegisterCp309(), KS_OK);
    const uint16_t *t51 = UncQueryTable(-51), *t309 = UncQueryTable(-309);
    const uint16_t *t437 = UncQueryTable(437), *t850 = UncQueryTable(850);
    ASSERT_TRUE(t51 && t309 && t437 && t850);
    EXPECT_EQ(t51[0], 0);
    EXPECT_EQ(t51[0x01], 0x263A);
    EXPECT_EQ(t51[0x0A], 0x25D9);
    EXPECT_EQ(t51[0x1F], 0x25BC);
    EXPECT_EQ(t51[0x7F], 0x2302);
    // The six bytes from 0x80 up where page -51 leaves page 437: 0xE4, for instance, is the
    // summation sign U+2211 here and the Greek capital sigma U+03A3 there.
    const struct {
        int byte;
        uint16_t c;
    } overrides[] = {{0xE4, 0x2211}, {0xE6, 0x03BC}, {0xEA, 0x2126}, {0xED, 0x03C6}, {0xEE, 0x03B5}, {0xFA, 0x2219}};
    for (const auto &o : overrides) EXPECT_EQ(t51[o.byte], o.c) << o.byte;
    for (int b = 0x20; b < 256; b++) {
        // Has to name the same bytes as the overrides above, plus 0x7F. Page -309 has no such
        // overrides: from 0x20 up it may differ from page 850 only at 0x7F.
        bool special = b == 0x7F || b == 0xE4 || b == 0xE6 || b == 0xEA || b == 0xED || b == 0xEE || b == 0xFA;
        if (!special) {
            EXPECT_EQ(t51[b], t437[b]) << b;
        }
        if (b != 0x7F) {
            EXPECT_EQ(t309[b], t850[b]) << b;
        }
    }
    // Both variants give the control bytes the same glyphs.
    for (int b = 1; b < 32; b++) EXPECT_EQ(t309[b], t51[b]) << b;
    EXPECT_EQ(UncIsEbcdic(-51), 0);
}

TEST_F(CodePageTest, ConversionsOf437) {
    unsigned char byte = 0;
    EXPECT_EQ(UncUcs2CharToCp(0xE9, 437, nullptr, &byte), KS_OK);
    EXPECT_EQ(byte, 0x82);
    // U+F700 to U+F7FF carry a raw byte in their low half, so U+F741 gives 0x41 without regard to
    // the page.
    EXPECT_EQ(UncUcs2CharToCp(0xF741, 437, nullptr, &byte), KS_OK);
    EXPECT_EQ(byte, 0x41);
    // A character the page lacks is no error: the call returns KS_OK with byte 0, the same answer
    // as for U+0000, so the caller has to look at the byte.
    EXPECT_EQ(UncUcs2CharToCp(0x4E00, 437, nullptr, &byte), KS_OK);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(UncUcs2CharToCp(0x1F741, 437, nullptr, &byte), KS_OK);
    EXPECT_EQ(byte, 0);  // not a raw byte: only U+F700 to U+F7FF are
    EXPECT_EQ(UncUcs2CharToCp(0, 437, nullptr, &byte), KS_OK);
    EXPECT_EQ(byte, 0);
    // An unknown page gives KSERR_ILLEGAL_USAGE here, but KSERR_ILLEGAL_PARAMETER from UncUcs2ToCp
    // below.
    EXPECT_EQ(UncUcs2CharToCp(0x41, 4711, nullptr, &byte), KSERR_ILLEGAL_USAGE);

    // Gives 0x82, then 0x41 from the raw-byte range, '?' for the character the page lacks, and
    // 'A'. The 0 ends the text although the count is 6, so 0x42 is not converted.
    const uint16_t text[] = {0xE9, 0xF741, 0x4E00, 0x41, 0, 0x42};
    char out[8];
    std::memset(out, 'Z', sizeof out);
    ASSERT_EQ(UncUcs2ToCp(text, 6, out, 437, nullptr, '?'), KS_OK);
    EXPECT_STREQ(out, "\x82" "A?A");  // stops at the 0 code point
    EXPECT_EQ(UncUcs2ToCp(nullptr, 3, out, 437, nullptr, '?'), KS_OK);
    EXPECT_EQ(UncUcs2ToCp(text, 1, out, 4711, nullptr, '?'), KSERR_ILLEGAL_PARAMETER);
    // A count of -1 is refused here; it does not mean up to the terminator as it does for
    // UncCpToUtf8.
    EXPECT_EQ(UncUcs2ToCp(text, -1, out, 437, nullptr, '?'), KSERR_ILLEGAL_PARAMETER);

    char *u = UncCpToUtf8(reinterpret_cast<const unsigned char *>("A\x82"), 437, -1);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u, "A\xC3\xA9");
    KsMemFree(u);
    EXPECT_EQ(UncCpToUtf8(reinterpret_cast<const unsigned char *>("A"), 4711, -1), nullptr);

    uint16_t ucs[4] = {9, 9, 9, 9};
    // In this direction the count rules: the 0 in the middle is converted like any other byte and
    // does not end the input. Three bytes need four entries, the last for the terminator.
    const unsigned char bytes[] = {0x41, 0x00, 0x82};
    ASSERT_EQ(UncCpToUcs2(ucs, bytes, 3, 437, nullptr, 0xFFFD), KS_OK);
    EXPECT_EQ(ucs[0], 0x41);
    EXPECT_EQ(ucs[1], 0xFFFD);  // byte 0 has no code point of its own in a table
    EXPECT_EQ(ucs[2], 0xE9);
    EXPECT_EQ(ucs[3], 0);
    EXPECT_EQ(UncCpToUcs2(nullptr, bytes, 3, 437, nullptr, 0), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(UncCpToUcs2(ucs, bytes, 3, 4711, nullptr, 0), KSERR_ILLEGAL_USAGE);
    // A guard in front of the buffer: storing a terminator at index -1 of ucs + 1 would overwrite
    // it.
    ucs[0] = 7;
    EXPECT_EQ(UncCpToUcs2(ucs + 1, bytes, -1, 437, nullptr, 0), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ucs[0], 7);  // nothing written before the buffer
}

TEST_F(CodePageTest, Utf8ToCpRoomAndMalformedInput) {
    char out[8];
    // Two bytes of room per character: the terminator always fits.
    EXPECT_EQ(UncUtf8ToCp(out, 3, reinterpret_cast<const unsigned char *>("abc"), 437, -1, '?'), 2);
    EXPECT_STREQ(out, "ab");
    // A single byte of room holds just the terminator, so nothing is converted and the count is 0.
    EXPECT_EQ(UncUtf8ToCp(out, 1, reinterpret_cast<const unsigned char *>("abc"), 437, -1, '?'), 0);
    EXPECT_STREQ(out, "");
    // Overlong, surrogate, beyond 16 bits, stray continuation: each broken piece is one substitute.
    const unsigned char bad[] = {0xC0, 0xAF, 'x', 0xED, 0xA0, 0x80, 0xF0, 0x9F, 0x98, 0x80, 0};
    // 0xC0 and 0xAF give one substitute each, 'x' stays, the surrogate's three bytes give three,
    // and the well-formed four-byte sequence gives one: 2 + 1 + 3 + 1 = 7. With the terminator
    // this fills the 8 bytes exactly.
    EXPECT_EQ(UncUtf8ToCp(out, sizeof out, bad, 437, -1, '?'), 7);
    EXPECT_STREQ(out, "??x???"  "?");
    // A count that ends inside a sequence stops before it.
    const unsigned char cut[] = {'a', 0xC3, 0xA9, 0};
    // The count is in source bytes: 2 covers 'a' and the lead byte 0xC3. The cut sequence yields
    // no substitute, unlike the malformed ones above.
    EXPECT_EQ(UncUtf8ToCp(out, sizeof out, cut, 437, 2, '?'), 1);
    EXPECT_STREQ(out, "a");
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(UncUtf8ToCp(out, sizeof out, cut, 4711, -1, '?'), 0);
    EXPECT_EQ(out[0], 0);  // an unknown page converts nothing but still terminates
}

// Handles made by UncConverterShare point to one counted data block. Setting the name or the tag
// through one of them first gives that handle its own copy, while setting the substitution changes
// the block for all who share it.
TEST_F(CodePageTest, ConverterSharingAndCopyOnWrite) {
    UncConverter *a = nullptr, *b = nullptr;
    ASSERT_EQ(UncConverterCreate(&a, UncQueryTable(437), "first", 0), KS_OK);
    ASSERT_EQ(UncConverterShare(a, &b), KS_OK);
    EXPECT_EQ(a->data, b->data);
    EXPECT_EQ(a->data->refCount, 2);
    ASSERT_EQ(UncConverterSetName(b, "second"), KS_OK);
    EXPECT_NE(a->data, b->data);
    const char *na = nullptr, *nb = nullptr;
    ASSERT_EQ(UncConverterQueryName(a, &na), KS_OK);
    ASSERT_EQ(UncConverterQueryName(b, &nb), KS_OK);
    EXPECT_STREQ(na, "first");
    EXPECT_STREQ(nb, "second");
    // The split took b's reference away from the old block, so a is its sole owner again.
    EXPECT_EQ(a->data->refCount, 1);

    UncConverter *c = nullptr;
    ASSERT_EQ(UncConverterShare(a, &c), KS_OK);
    ASSERT_EQ(UncConverterSetSubstitution(a, 0xFFFD), KS_OK);
    uint16_t sub = 0;
    ASSERT_EQ(UncConverterQuerySubstitution(c, &sub), KS_OK);
    EXPECT_EQ(sub, 0xFFFD);  // shared, no copy
    // The tag, unlike the substitution, splits the pair: c gets 0x42 and a keeps 0.
    ASSERT_EQ(UncConverterSetTag(c, 0x42), KS_OK);
    unsigned char tag = 0;
    ASSERT_EQ(UncConverterQueryTag(a, &tag), KS_OK);
    EXPECT_EQ(tag, 0);
    ASSERT_EQ(UncConverterQueryTag(c, &tag), KS_OK);
    EXPECT_EQ(tag, 0x42);

    // The converter's substitution wins over the argument for bytes without code point.
    uint16_t t[256] = {0};
    // Only 'A' has a code point in this table, so 'B' needs a substitute in both conversions
    // below.
    t['A'] = 'A';
    UncConverter *d = nullptr;
    // A null name is accepted here and reads back as an empty string, though UncConverterSetName
    // refuses an empty one.
    ASSERT_EQ(UncConverterCreate(&d, t, nullptr, 0), KS_OK);
    ASSERT_EQ(UncConverterSetSubstitution(d, 0xFFFD), KS_OK);
    uint16_t out[4];
    // With a converter given, the page number 0 need not be registered; the converter's table is
    // used.
    ASSERT_EQ(UncCpStrToUcs2(out, reinterpret_cast<const unsigned char *>("AB"), 0, d, '?'), KS_OK);
    EXPECT_EQ(out[0], 'A');
    EXPECT_EQ(out[1], 0xFFFD);
    EXPECT_EQ(out[2], 0);
    ASSERT_EQ(UncCpToUcs2(out, reinterpret_cast<const unsigned char *>("AB"), 2, 0, d, '?'), KS_OK);
    EXPECT_EQ(out[1], '?');  // this form takes the argument
    ASSERT_EQ(UncConverterQueryName(d, &na), KS_OK);
    EXPECT_STREQ(na, "");
    int32_t flag = -1;
    ASSERT_EQ(UncConverterIsEbcdic(d, &flag), KS_OK);
    EXPECT_EQ(flag, 0);
    const uint16_t *qt = nullptr;
    ASSERT_EQ(UncConverterQueryTable(d, &qt), KS_OK);
    EXPECT_EQ(qt['A'], 'A');

    EXPECT_EQ(UncConverterSetName(a, ""), KSERR_ILLEGAL_PARAMETER);
    // The handle is null as well, yet the error is about the parameter: the name is checked before
    // the handle.
    EXPECT_EQ(UncConverterSetName(nullptr, nullptr), KSERR_ILLEGAL_PARAMETER);
    // Each handle needs its own destroy call, including those that came from UncConverterShare.
    for (UncConverter *h : {a, b, c, d}) EXPECT_EQ(UncConverterDestroy(h), KS_OK);
    EXPECT_EQ(UncConverterDestroy(nullptr), KS_OK);
}

TEST_F(CodePageTest, EveryConverterEntryChecksItsHandle) {
    // Carries a wrong four-character mark and no data, so each entry has to check the mark before
    // it follows the data pointer.
    UncConverter bogus{{'N', 'O', 'P', 'E'}, nullptr};
    for (UncConverter *h : {static_cast<UncConverter *>(nullptr), &bogus}) {
        const uint16_t *table = nullptr;
        const char *name = nullptr;
        int32_t flag = 0;
        unsigned char byte = 0;
        uint16_t cp = 0;
        char buf[8];
        unsigned char map[256];
        UncConverter *out = nullptr;
        EXPECT_EQ(UncConverterShare(h, &out), KSERR_ILLEGAL_HANDLE);
        EXPECT_EQ(UncConverterQueryTable(h, &table), KSERR_ILLEGAL_HANDLE);
        EXPECT_EQ(UncConverterQueryName(h, &name), KSERR_ILLEGAL_HANDLE);
        EXPECT_EQ(UncConverterSetName(h, "x"), KSERR_ILLEGAL_HANDLE);
        EXPECT_EQ(UncConverterIsEbcdic(h, &flag), KSERR_ILLEGAL_HANDLE);
        EXPECT_EQ(UncConverterQueryTag(h, &byte), KSERR_ILLEGAL_HANDLE);
        EXPECT_EQ(UncConverterSetTag(h, 1), KSERR_ILLEGAL_HANDLE);
        EXPECT_EQ(UncConverterQuerySubstitution(h, &cp), KSERR_ILLEGAL_HANDLE);
        EXPECT_EQ(UncConverterSetSubstitution(h, 1), KSERR_ILLEGAL_HANDLE);
        EXPECT_EQ(UncConverterAddAlias(h, "a", 1), KSERR_ILLEGAL_HANDLE);
        EXPECT_EQ(UncConverterQueryAlias(h, 1, buf, sizeof buf), KSERR_ILLEGAL_HANDLE);
        EXPECT_EQ(UncConverterQueryAliasByte(h, "a", &byte), KSERR_ILLEGAL_HANDLE);
        EXPECT_EQ(UncConverterFindAlias(h, "a", &byte), KSERR_ILLEGAL_HANDLE);
        EXPECT_EQ(UncConverterMapTo(h, 437, map, '?'), KSERR_ILLEGAL_HANDLE);
    }
    // Stands outside the loop because destroying a null handle is allowed, while destroying one
    // with a wrong mark is an error.
    EXPECT_EQ(UncConverterDestroy(&bogus), KSERR_ILLEGAL_HANDLE);
    uint16_t out[2];
    // The handle is checked even though page 437 is registered and could serve alone.
    EXPECT_EQ(UncCpToUcs2(out, reinterpret_cast<const unsigned char *>("A"), 1, 437, &bogus, 0), KSERR_ILLEGAL_HANDLE);
}

TEST_F(CodePageTest, Aliases) {
    UncConverter *a = nullptr, *b = nullptr;
    ASSERT_EQ(UncConverterCreate(&a, UncQueryTable(437), "n", 0), KS_OK);
    char buf[16];
    unsigned char byte = 9;
    // Before the first alias is added, the two query calls give KSERR_ILLEGAL_USAGE, but
    // UncConverterFindAlias already answers KSERR_NOT_FOUND.
    EXPECT_EQ(UncConverterQueryAlias(a, 5, buf, sizeof buf), KSERR_ILLEGAL_USAGE);
    EXPECT_EQ(UncConverterQueryAliasByte(a, "x", &byte), KSERR_ILLEGAL_USAGE);
    // The result is cleared on failure too: it was 9 before the call.
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(UncConverterFindAlias(a, "x", &byte), KSERR_NOT_FOUND);

    ASSERT_EQ(UncConverterAddAlias(a, "bell", 7), KS_OK);
    ASSERT_EQ(UncConverterAddAlias(a, "tab", 9), KS_OK);
    ASSERT_EQ(UncConverterQueryAlias(a, 7, buf, sizeof buf), KS_OK);
    EXPECT_STREQ(buf, "bell");
    EXPECT_EQ(UncConverterQueryAlias(a, 7, buf, 4), KSERR_OUT_OF_RESOURCES);  // as long as the alias
    // The size must include the terminator: "bell" needs 5 bytes.
    ASSERT_EQ(UncConverterQueryAlias(a, 7, buf, 5), KS_OK);
    EXPECT_EQ(UncConverterQueryAlias(a, 8, buf, sizeof buf), KSERR_NOT_FOUND);
    // Names are matched without regard to case.
    ASSERT_EQ(UncConverterQueryAliasByte(a, "TAB", &byte), KS_OK);
    EXPECT_EQ(byte, 9);
    ASSERT_EQ(UncConverterFindAlias(a, "Bell", &byte), KS_OK);
    EXPECT_EQ(byte, 7);
    EXPECT_EQ(UncConverterQueryAliasByte(a, "none", &byte), KSERR_NOT_FOUND);
    EXPECT_EQ(byte, 0);
    byte = 3;
    // An empty name is not looked up as an alias: it succeeds and gives byte 0.
    EXPECT_EQ(UncConverterQueryAliasByte(a, "", &byte), KS_OK);
    EXPECT_EQ(byte, 0);

    // Replacing an alias moves it to its new byte; the old byte's slot does not keep the freed entry.
    ASSERT_EQ(UncConverterAddAlias(a, "BELL", 5), KS_OK);
    // "BELL" matched the existing "bell", so that entry now has the new spelling and byte 5, and
    // slot 7 is empty.
    EXPECT_EQ(UncConverterQueryAlias(a, 7, buf, sizeof buf), KSERR_NOT_FOUND);
    ASSERT_EQ(UncConverterQueryAlias(a, 5, buf, sizeof buf), KS_OK);
    EXPECT_STREQ(buf, "BELL");
    ASSERT_EQ(UncConverterQueryAliasByte(a, "bell", &byte), KS_OK);
    EXPECT_EQ(byte, 5);
    // A second alias for a byte takes its slot; the first stays findable by name.
    ASSERT_EQ(UncConverterAddAlias(a, "ht", 9), KS_OK);
    ASSERT_EQ(UncConverterQueryAlias(a, 9, buf, sizeof buf), KS_OK);
    EXPECT_STREQ(buf, "ht");
    ASSERT_EQ(UncConverterFindAlias(a, "tab", &byte), KS_OK);
    EXPECT_EQ(byte, 9);
    // A null alias is stored as an empty string, so byte 200 has an entry and is not reported as
    // missing.
    ASSERT_EQ(UncConverterAddAlias(a, nullptr, 200), KS_OK);
    ASSERT_EQ(UncConverterQueryAlias(a, 200, buf, sizeof buf), KS_OK);
    EXPECT_STREQ(buf, "");

    // A copy made on write carries its own aliases; each side changes only its own.
    ASSERT_EQ(UncConverterShare(a, &b), KS_OK);
    ASSERT_EQ(UncConverterAddAlias(b, "esc", 27), KS_OK);
    EXPECT_NE(a->data, b->data);
    EXPECT_EQ(UncConverterFindAlias(a, "esc", &byte), KSERR_NOT_FOUND);
    ASSERT_EQ(UncConverterFindAlias(b, "bell", &byte), KS_OK);
    EXPECT_EQ(byte, 5);
    ASSERT_EQ(UncConverterQueryAlias(b, 9, buf, sizeof buf), KS_OK);
    EXPECT_STREQ(buf, "ht");
    // The copied entry must point back to b's data. A pointer to a's block would dangle once a is
    // destroyed below.
    EXPECT_EQ(b->data->aliasSlots[9]->data, b->data);
    EXPECT_EQ(UncConverterDestroy(a), KS_OK);
    ASSERT_EQ(UncConverterQueryAlias(b, 5, buf, sizeof buf), KS_OK);
    EXPECT_STREQ(buf, "BELL");
    EXPECT_EQ(UncConverterDestroy(b), KS_OK);
}

// Bytes that share a code point: the lowest byte is the answer, whatever the table's order.
TEST_F(CodePageTest, SharedCodePointsGoToTheLowestByte) {
    // Entries left at 0 mean that the byte has no code point.
    uint16_t t[256] = {0};
    for (int b = 0x40; b < 0x80; b++) t[b] = static_cast<uint16_t>(b);
    t[0x03] = 2;
    t[0x02] = 2;
    t[0x15] = 10;
    t[0x0A] = 10;
    t[0xF0] = 0x41;  // also 'A'
    UncConverter *c = nullptr;
    // Created with the EBCDIC flag set, yet U+000A must still give 0x0A below and not 0x15: the
    // lowest byte wins whatever the flag.
    ASSERT_EQ(UncConverterCreate(&c, t, "ties", 1), KS_OK);
    unsigned char byte = 0;
    ASSERT_EQ(UncUcs2CharToCp(2, 0, c, &byte), KS_OK);
    EXPECT_EQ(byte, 0x02);
    ASSERT_EQ(UncUcs2CharToCp(10, 0, c, &byte), KS_OK);
    EXPECT_EQ(byte, 0x0A);
    ASSERT_EQ(UncUcs2CharToCp(0x41, 0, c, &byte), KS_OK);
    EXPECT_EQ(byte, 0x41);
    // The sorted reverse table keeps ties in byte order.
    const UncCodePageData *d = c->data;
    // The zero entries are ties as well: 64 + 5 of the 256 bytes have a code point, so the other
    // 187 share 0 and must stand in rising byte order.
    for (int i = 1; i < 256; i++) {
        ASSERT_LE(d->reverse[i - 1].codePoint, d->reverse[i].codePoint);
        if (d->reverse[i - 1].codePoint == d->reverse[i].codePoint) {
            ASSERT_LT(d->reverse[i - 1].byte, d->reverse[i].byte);
        }
    }
    EXPECT_EQ(UncConverterDestroy(c), KS_OK);
}

}  // namespace
