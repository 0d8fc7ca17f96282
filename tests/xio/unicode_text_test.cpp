// UCS-2 string functions, character classes, case mapping and UTF-8 conversions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "char_support.hpp"
#include "kscodepage.h"
#include "ksmem.h"
#include "ksunicode.h"

namespace {

using U16 = std::vector<uint16_t>;

// Checks the UCS-2 string functions, character tests, case mapping and UTF-8 conversions, mostly
// with tables of input and expected result, and with iconv as the peer where whole ranges are
// covered. Two small helpers turn literals into the argument types: one builds a zero-terminated
// vector of 16-bit units, the other only casts. Buffers and results are often filled with a marker
// first, so that a call that stores nothing, or stores too much, shows up.
U16 S(const char *ascii) {
    U16 s;
    for (; *ascii; ascii++) s.push_back(static_cast<unsigned char>(*ascii));
    s.push_back(0);
    return s;
}

// Only casts: the pointer is valid as long as the string it was given.
const unsigned char *B(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

TEST(UnicodeText, CaseTable) {
    // Mappings need not be reversible: U+0130 lowers to 'i', and U+0131 raises to 'I'. U+01C5
    // differs from both its upper and its lower form. U+0180, U+0220, U+023A and U+10A0 have case
    // partners in Unicode, but not in this table, and must come back unchanged.
    const struct {
        uint16_t c, upper, lower;
    } rows[] = {
        {0x0041, 0x0041, 0x0061}, {0x0061, 0x0041, 0x0061}, {0x00E9, 0x00C9, 0x00E9}, {0x0130, 0x0130, 0x0069},
        {0x03F2, 0x03A3, 0x03F2}, {0x1F80, 0x1F88, 0x1F80}, {0xFF5A, 0xFF3A, 0xFF5A}, {0x0180, 0x0180, 0x0180},
        {0x0220, 0x0220, 0x0220}, {0x023A, 0x023A, 0x023A}, {0x00DF, 0x00DF, 0x00DF}, {0x0040, 0x0040, 0x0040},
        {0xFF5B, 0xFF5B, 0xFF5B}, {0x0131, 0x0049, 0x0131}, {0x01C5, 0x01C4, 0x01C6}, {0x10A0, 0x10A0, 0x10A0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(UncToUpper(r.c), r.upper) << std::hex << r.c;
        EXPECT_EQ(UncToLower(r.c), r.lower) << std::hex << r.c;
    }
    // Exactly the 1398 characters of the table map to something else.
    int mapped = 0;
    // The counter is 32 bits wide because a 16-bit one would wrap to 0 and never end the loop.
    for (uint32_t c = 0; c < 0x10000; c++) {
        uint16_t u = static_cast<uint16_t>(c);
        // A character that changes in both directions, such as U+01C5, counts once.
        if (UncToUpper(u) != u || UncToLower(u) != u) mapped++;
    }
    EXPECT_EQ(mapped, 1398);
}

TEST(UnicodeText, Classes) {
    // Picked at the edges: U+0BE6 is no digit but U+0BE7 is, U+D7A3 is the last Hangul syllable
    // and U+D7A4 lies past it, and U+00D7 is a sign between letters. The ideograph U+4E00 does not
    // count as a letter.
    const struct {
        uint16_t c;
        int digit, letter;
    } cases[] = {
        {'0', 1, 0}, {'9', 1, 0}, {'a', 0, 1}, {0x0BE6, 0, 0}, {0x0BE7, 1, 0}, {0xFF15, 1, 0}, {0x0F20, 0, 0},
        {0x0AE6, 1, 0}, {0x00D7, 0, 0}, {0x00D8, 0, 1}, {0x4E00, 0, 0}, {0xAC00, 0, 1}, {0xD7A3, 0, 1},
        {0xD7A4, 0, 0}, {0x0386, 0, 1}, {0x0387, 0, 0}, {0x2126, 0, 1}, {0x0000, 0, 0}, {0xFFFF, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UncIsDigit(c.c), c.digit) << std::hex << c.c;
        EXPECT_EQ(UncIsLetter(c.c), c.letter) << std::hex << c.c;
    }
    // Ranges are in ascending order and include both ends; {30, 30} holds one value.
    const UncRange ranges[] = {{10, 20}, {30, 30}, {40, 50}};
    for (uint16_t c : {10, 15, 20, 30, 40, 50}) EXPECT_EQ(UncInRanges(c, ranges, 3), 1) << c;
    for (uint16_t c : {0, 9, 21, 29, 31, 39, 51}) EXPECT_EQ(UncInRanges(c, ranges, 3), 0) << c;
    EXPECT_EQ(UncInRanges(10, nullptr, 3), 0);
    EXPECT_EQ(UncInRanges(10, ranges, 0), 0);

    int32_t v = -1;
    EXPECT_EQ(UncDigitValue('7', &v), 1);
    EXPECT_EQ(v, 7);
    // The fullwidth seven has no value here, although UncIsDigit accepts the fullwidth five.
    // Failure returns -1 and sets the value to 0.
    EXPECT_EQ(UncDigitValue(0xFF17, &v), -1);
    EXPECT_EQ(v, 0);
    // The result pointer may be null, at least for a character that is no digit.
    EXPECT_EQ(UncDigitValue('a', nullptr), -1);
    const struct {
        uint16_t c;
        int32_t rc, value;
    } hex[] = {{'0', 1, 0}, {'9', 1, 9}, {'A', 1, 10}, {'f', 1, 15}, {'F', 1, 15}, {'g', -1, 0}, {'G', -1, 0}};
    for (const auto &h : hex) {
        EXPECT_EQ(UncHexDigitValue(h.c, &v), h.rc) << h.c;
        // v carries over between rows: 'g' comes after 'F', so the 0 expected there shows that
        // failure clears the 15 left behind.
        EXPECT_EQ(v, h.value) << h.c;
    }
}

TEST(UnicodeText, StringFunctions) {
    U16 abc = S("abcabc"), ABC = S("ABCabd"), empty = S("");
    EXPECT_EQ(UncStrLen(abc.data()), 6);
    EXPECT_EQ(UncStrLen(nullptr), 0);
    EXPECT_EQ(UncStrCmp(nullptr, nullptr), 0);
    // A null string sorts before any other, and two null strings are equal.
    EXPECT_EQ(UncStrCmp(nullptr, abc.data()), -1);
    EXPECT_EQ(UncStrCmp(abc.data(), nullptr), 1);
    EXPECT_EQ(UncStrCmp(abc.data(), abc.data()), 0);
    // The result is the difference of the first units that differ, here 0x61 - 0x41 = 32, not just
    // a sign.
    EXPECT_EQ(UncStrCmp(abc.data(), ABC.data()), 'a' - 'A');
    U16 hi = {0xFFFF, 0}, lo = {0x0001, 0};
    EXPECT_EQ(UncStrCmp(hi.data(), lo.data()), 0xFFFE);  // unsigned difference
    // Without case the strings agree up to the last character, where 'c' against 'd' gives -1.
    EXPECT_EQ(UncStrICmp(abc.data(), ABC.data()), 'C' - 'D');
    U16 e1 = {0xE9, 0}, e2 = {0xC9, 0};
    EXPECT_EQ(UncStrICmp(e1.data(), e2.data()), 0);

    EXPECT_EQ(UncStrChr(abc.data(), 'c'), 2);
    // Searching for 0 finds the terminator, so the result is the length.
    EXPECT_EQ(UncStrChr(abc.data(), 0), 6);
    EXPECT_EQ(UncStrChr(abc.data(), 'z'), -1);
    EXPECT_EQ(UncStrChr(nullptr, 'a'), -1);

    U16 ca = S("ca"), CA = S("CA"), long_ = S("abcabcX");
    EXPECT_EQ(UncStrStr(abc.data(), ca.data()), 2);
    EXPECT_EQ(UncStrStr(abc.data(), CA.data()), -1);
    EXPECT_EQ(UncStrIStr(abc.data(), CA.data()), 2);
    // An empty search text is not found, unlike with strstr, which would report the start.
    EXPECT_EQ(UncStrStr(abc.data(), empty.data()), -1);
    EXPECT_EQ(UncStrStr(nullptr, nullptr), -1);
    EXPECT_EQ(UncStrStr(abc.data(), long_.data()), -1);
    EXPECT_EQ(UncStrStr(abc.data(), abc.data()), 0);

    U16 set = S("xcb");
    // The order of the set decides, not the order of the text: 'x' is absent and 'c' stands at 2,
    // although 'b' stands earlier, at 1.
    EXPECT_EQ(UncStrFindAny(abc.data(), set.data()), 2);  // 'c' is the first of the set that occurs
    U16 none = S("xyz");
    EXPECT_EQ(UncStrFindAny(abc.data(), none.data()), -1);
    EXPECT_EQ(UncStrFindAny(empty.data(), set.data()), -1);

    // The no-break space and U+2000 to U+200D at its ends count as blank; U+200E is just outside.
    U16 blank = {0x20, 0xA0, 0x2000, 0x200D, 0}, notBlank = {0x20, 0x200E, 0};
    EXPECT_EQ(UncStrIsBlank(blank.data()), 1);
    EXPECT_EQ(UncStrIsBlank(notBlank.data()), 0);
    EXPECT_EQ(UncStrIsBlank(nullptr), 1);
    EXPECT_EQ(UncStrIsBlank(empty.data()), 1);

    U16 trim = S("a b  ");
    // Shortens the text in place and returns how many characters went: "a b  " loses 2 and keeps
    // its inner blank.
    EXPECT_EQ(UncStrTrimRight(trim.data()), 2);
    EXPECT_EQ(UncStrLen(trim.data()), 3);
    EXPECT_EQ(UncStrTrimRight(nullptr), 0);

    // The copy belongs to the caller and is released with KsMemFree.
    uint16_t *dup = UncStrDupDefault(abc.data());
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(UncStrCmp(dup, abc.data()), 0);
    KsMemFree(dup);
    dup = UncStrDup(KsMemQueryTable(), empty.data());
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup[0], 0);
    KsMemFree(dup);
    EXPECT_EQ(UncStrDupDefault(nullptr), nullptr);

    // 0xFFF0 shows that the values compare as unsigned; as a signed number it would be -16 and
    // sort before 5.
    uint16_t a = 5, b = 0xFFF0;
    EXPECT_EQ(UncCompareU16(&a, &b), -1);
    EXPECT_EQ(UncCompareU16(&b, &a), 1);
    EXPECT_EQ(UncCompareU16(&a, &a), 0);
}

TEST(UnicodeText, StrToInt) {
    // The count is an upper limit: "123" with 2 gives 12. Blanks may surround the digits but not
    // split them, and a sign is refused. No digits at all, or a count of 0 or less, is a valid 0.
    // The last two rows lie beyond the largest 32-bit value, 2147483647.
    const struct {
        const char *text;
        int32_t count;
        KsRc rc;
        int32_t value;
    } cases[] = {
        {"12  ", 4, KS_OK, 12},      {"  12", 4, KS_OK, 12},   {" 12 ", 4, KS_OK, 12},
        {"123", 2, KS_OK, 12},       {"12", 10, KS_OK, 12},    {"", 3, KS_OK, 0},
        {"   ", 3, KS_OK, 0},        {"7", 0, KS_OK, 0},       {"7", -3, KS_OK, 0},
        {"1x2", 3, KSERR_ILLEGAL_FORMAT, 0}, {"1 2", 3, KSERR_ILLEGAL_FORMAT, 0},
        {"-5", 2, KSERR_ILLEGAL_FORMAT, 0},  {"2147483647", 10, KS_OK, 2147483647},
        {"2147483648", 10, KSERR_OUT_OF_RANGE, 0}, {"99999999999999999999", 20, KSERR_OUT_OF_RANGE, 0},
    };
    for (const auto &c : cases) {
        U16 s = S(c.text);
        U16 before = s;
        // Starts at -1 so that the 0 expected on failure proves the result was stored.
        int32_t v = -1;
        EXPECT_EQ(UncStrToInt(s.data(), c.count, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(s, before) << c.text;  // the text is not changed
    }
    int32_t v = 0;
    EXPECT_EQ(UncStrToInt(nullptr, 3, &v), KSERR_ILLEGAL_PARAMETER);
}

TEST(UnicodeText, FillControlCodes) {
    uint16_t t[256];
    // The marker shows which entries the call leaves alone.
    for (auto &x : t) x = 0x1234;
    ASSERT_EQ(UncFillControlCodes(t, 0), t);
    // Without the EBCDIC flag byte 0x15 is skipped and keeps the marker, while the other control
    // bytes map to themselves.
    for (int b = 0; b < 0x20; b++) EXPECT_EQ(t[b], b == 0x15 ? 0x1234 : b) << b;
    EXPECT_EQ(t[0x20], 0x20);
    EXPECT_EQ(t[0x7F], 0x7F);
    EXPECT_EQ(t[0xFF], 0xA0);
    EXPECT_EQ(t[0x41], 0x1234);

    // The EBCDIC control bytes agree with the system's IBM500, but for the line end 0x15, which
    // is the line feed here.
    for (auto &x : t) x = 0x1234;
    ASSERT_EQ(UncFillControlCodes(t, 1), t);
    int filled = 0;
    for (int b = 0; b < 256; b++) {
        if (t[b] == 0x1234) continue;
        // Counted before 0x15 is skipped, so the 35 filled entries include the line end.
        filled++;
        if (b == 0x15) continue;
        EXPECT_EQ(t[b], chartest::IconvCodePoint("IBM500", static_cast<unsigned char>(b))) << b;
    }
    EXPECT_EQ(filled, 35);
    EXPECT_EQ(t[0x15], 10);
    EXPECT_EQ(UncFillControlCodes(nullptr, 1), nullptr);
}

// Every code point of the Basic Multilingual Plane to UTF-8 and back, against iconv.
TEST(UnicodeText, Utf8AgainstIconv) {
    U16 all;
    chartest::Bytes le;
    for (uint32_t c = 1; c < 0x10000; c++) {
        // Surrogates are no characters of their own and iconv refuses them, which leaves 65535 -
        // 2048 = 63487 characters.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        all.push_back(static_cast<uint16_t>(c));
        le.push_back(static_cast<unsigned char>(c & 0xFF));
        le.push_back(static_cast<unsigned char>(c >> 8));
    }
    all.push_back(0);
    chartest::Bytes peer;
    ASSERT_TRUE(chartest::Iconv("UTF-8", "UTF-16LE", le, &peer));
    // Room for exactly iconv's output and the terminator, so the conversion must not ask for more
    // than it needs.
    std::string ours(peer.size() + 1, 'Z');
    ASSERT_EQ(UncUcs2ToUtf8(ours.data(), static_cast<int32_t>(ours.size()), all.data(), -1), KS_OK);
    EXPECT_EQ(ours.substr(0, peer.size()), std::string(peer.begin(), peer.end()));
    EXPECT_EQ(ours[peer.size()], 0);

    peer.push_back(0);
    // The length is in characters, not bytes: 63487, the terminator not counted.
    EXPECT_EQ(UncUtf8Len(peer.data()), static_cast<int32_t>(all.size() - 1));
    U16 back(all.size(), 0x5555);
    // The destination size includes the terminator, so this is an exact fit as well.
    ASSERT_EQ(UncUtf8ToUcs2(back.data(), static_cast<int32_t>(back.size()), peer.data(), -1), KS_OK);
    EXPECT_EQ(back, all);
}

// Malformed UTF-8 in strings: one U+FFFD for each broken piece, nothing read past the terminator.
TEST(UnicodeText, Utf8StringsMalformed) {
    // A sequence that is well formed but beyond 16 bits gives one U+FFFD, while the four bytes
    // above U+10FFFF give four. A wrong byte after a lead is not swallowed: E2 41 42 keeps 'A' and
    // 'B'. A sequence cut short gives one mark for all its bytes.
    const struct {
        const char *what;
        std::string bytes;
        U16 chars;
    } cases[] = {
        {"overlong", "\xC0\xAF", {0xFFFD, 0xFFFD}},
        {"surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"four bytes", "\xF0\x9F\x98\x80!", {0xFFFD, '!'}},
        {"above", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"lead then ascii", "\xE2\x41\x42", {0xFFFD, 'A', 'B'}},
        {"cut by terminator", "a\xE2\x82", {'a', 0xFFFD}},
        {"cut two", "\xC3", {0xFFFD}},
        {"stray", "\x80x", {0xFFFD, 'x'}},
    };
    for (const auto &c : cases) {
        // Bytes after the terminator that must not be read: a sequence continued past it.
        std::string buf = c.bytes + std::string("\0\x82\xAC", 3);
        // In "cut by terminator" the lead 0xE2 announces three bytes, but the third place holds
        // the terminator. Trusting the lead would run into the 0x82 0xAC behind it and give a
        // wrong count.
        EXPECT_EQ(UncUtf8Len(B(buf.c_str())), static_cast<int32_t>(c.chars.size())) << c.what;
        U16 out(16, 0x5555);
        ASSERT_EQ(UncUtf8ToUcs2(out.data(), 16, B(buf.c_str()), -1), KS_OK) << c.what;
        U16 got(out.begin(), out.begin() + UncStrLen(out.data()));
        EXPECT_EQ(got, c.chars) << c.what;
        // A count beyond the text stops at its terminator.
        ASSERT_EQ(UncUtf8ToUcs2(out.data(), 16, B(buf.c_str()), 50), KS_OK) << c.what;
        EXPECT_EQ(UncStrLen(out.data()), static_cast<int32_t>(c.chars.size())) << c.what;
    }
    EXPECT_EQ(UncUtf8Len(nullptr), 0);
    uint16_t out[4] = {1, 1, 1, 1};
    ASSERT_EQ(UncUtf8ToUcs2(out, 3, B("abcdef"), -1), KS_OK);  // at most dstCount - 1
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 'b');
    EXPECT_EQ(out[2], 0);
    // The entry past the given size of 3 keeps its old value.
    EXPECT_EQ(out[3], 1);
    ASSERT_EQ(UncUtf8ToUcs2(out, 4, B("abcdef"), 1), KS_OK);
    EXPECT_EQ(out[1], 0);
    // Only -1 stands for the whole text; -2 is an error.
    EXPECT_EQ(UncUtf8ToUcs2(out, 4, B("abc"), -2), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(UncUtf8ToUcs2(out, -1, B("abc"), -1), KSERR_ILLEGAL_PARAMETER);
}

TEST(UnicodeText, Ucs2ToUtf8Room) {
    U16 euro = {0x20AC, 0};
    char out[16];
    std::memset(out, 'Z', sizeof out);
    // The euro sign takes three bytes and the terminator one, so 3 is too small. The result is
    // then an empty string and not part of a character.
    EXPECT_EQ(UncUcs2ToUtf8(out, 3, euro.data(), -1), KSERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(UncUcs2ToUtf8(out, 4, euro.data(), -1), KS_OK);
    EXPECT_STREQ(out, "\xE2\x82\xAC");
    std::memset(out, 'Z', sizeof out);
    // With no room at all nothing is written, not even a terminator, and the call still succeeds.
    EXPECT_EQ(UncUcs2ToUtf8(out, 0, euro.data(), -1), KS_OK);
    EXPECT_EQ(out[0], 'Z');
    EXPECT_EQ(UncUcs2ToUtf8(nullptr, 4, euro.data(), -1), KS_OK);
    // A null source counts as an empty text.
    EXPECT_EQ(UncUcs2ToUtf8(out, 4, nullptr, -1), KS_OK);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(UncUcs2ToUtf8(out, -4, euro.data(), -1), KSERR_ILLEGAL_PARAMETER);
    U16 abc = S("abc");
    EXPECT_EQ(UncUcs2ToUtf8(out, sizeof out, abc.data(), 2), KS_OK);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(UncUcs2ToUtf8(out, sizeof out, abc.data(), 99), KS_OK);  // stops at the terminator
    EXPECT_STREQ(out, "abc");

    // An entity is written whole or not at all. 'a' and "&amp;" take 6 bytes, so size 6 has no
    // place for the terminator and keeps only "a"; size 7 takes the entity but not 'b'; size 8
    // holds everything.
    const struct {
        int32_t size;
        KsRc rc;
        const char *text;
    } xml[] = {{6, KSERR_BUFFER_TOO_SMALL, "a"}, {7, KSERR_BUFFER_TOO_SMALL, "a&amp;"}, {8, KS_OK, "a&amp;b"}};
    U16 amp = S("a&b");
    for (const auto &x : xml) {
        EXPECT_EQ(UncUcs2ToUtf8Xml(out, x.size, amp.data(), -1), x.rc) << x.size;
        EXPECT_STREQ(out, x.text) << x.size;
    }
    // Quotes pass unchanged in this form, and characters beyond ASCII become UTF-8, not entities.
    U16 markup = {'<', 0xE9, '>', '"', 0};
    ASSERT_EQ(UncUcs2ToUtf8Xml(out, sizeof out, markup.data(), -1), KS_OK);
    EXPECT_STREQ(out, "&lt;\xC3\xA9&gt;\"");
}

TEST(UnicodeText, Entities) {
    // There is no fixture here, so the test registers the pages it needs itself.
    ASSERT_EQ(UncRegisterCp437(), KS_OK);
    ASSERT_EQ(UncRegisterCp850(), KS_OK);
    ASSERT_EQ(UncRegisterCp500(), KS_OK);
    char out[8];
    ASSERT_EQ(UncQueryEntity(out, 38, 850), KS_OK);
    EXPECT_STREQ(out, "&amp;");
    ASSERT_EQ(UncQueryEntity(out, 160, 437), KS_OK);
    EXPECT_STREQ(out, "&nbsp;");
    ASSERT_EQ(UncQueryEntity(out, 34, 437), KS_OK);
    EXPECT_STREQ(out, "&quot;");
    EXPECT_EQ(UncQueryEntity(out, 65, 850), KSERR_NOT_FOUND);
    // An unknown page gives the same error as a character without an entity, so the two cannot be
    // told apart.
    EXPECT_EQ(UncQueryEntity(out, 38, 4711), KSERR_NOT_FOUND);
    // On an EBCDIC page the entity comes in that page's bytes.
    ASSERT_EQ(UncQueryEntity(out, 60, 500), KS_OK);
    // The argument 60 is the code point of '<', not its byte on the page, which is 0x4C on IBM500.
    // Only the returned text is in the page's bytes, so iconv supplies the expected ones.
    chartest::Bytes ebcdic;
    ASSERT_TRUE(chartest::Iconv("IBM500", "ASCII", {'&', 'l', 't', ';'}, &ebcdic));
    EXPECT_EQ(std::string(out), std::string(ebcdic.begin(), ebcdic.end()));
}

}  // namespace
