// String helpers and the tokenizer.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "ksmem.h"
#include "ksstring.h"

// Fixes the layout at compile time; the eight bytes from tokenCopy to flags are the size of a
// 64-bit pointer.
static_assert(offsetof(STRTOKDATA, cursor) == 0);
static_assert(offsetof(STRTOKDATA, tokenCopy) == 8);
static_assert(offsetof(STRTOKDATA, flags) == 16);

namespace {

TEST(StringTests, BooleanWords) {
    struct Case {
        const char *text;
        KsRc rc;
        int value;
    } cases[] = {
        {"no", KS_OK, 0},    {"si", KS_OK, 1},   {"TRUE", KS_OK, 1}, {"False", KS_OK, 0}, {"oui", KS_OK, 1},
        {"NEIN", KS_OK, 0},  {"+", KS_OK, 1},    {"-", KS_OK, 0},    {"x", KS_OK, 1},     {"o", KS_OK, 0},
        {"maybe", KSERR_NOT_FOUND, 7}, {"yess", KSERR_NOT_FOUND, 7}, {"", KSERR_NOT_FOUND, 7},
    };
    for (const Case &c : cases) {
        // Set again for each row. The rows that are not found expect 7 back, so a word that is not
        // recognised must leave the output untouched.
        int v = 7;
        EXPECT_EQ(KsStrParseBool(c.text, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    EXPECT_EQ(KsStrParseBool(nullptr, nullptr), KSERR_ILLEGAL_PARAMETER);

    // Here the beginning of the text decides: "Yesterday" and "TRUEISH" count as true, while "Y"
    // and "tru" are too short.
    struct TrueCase {
        const char *text;
        int expected;
    } trues[] = {{"Yesterday", 1}, {"10", 1}, {"true", 1}, {"TRUEISH", 1}, {"Y", 0}, {"tru", 0}, {"", 0}, {nullptr, 0}};
    for (const TrueCase &c : trues) EXPECT_EQ(KsStrIsTrue(c.text), c.expected) << (c.text ? c.text : "NULL");
    // Any value other than zero gives "true", not just 1.
    EXPECT_STREQ(KsBoolName(5), "true");
    EXPECT_STREQ(KsBoolName(0), "false");
}

TEST(StringTests, TestsAndSums) {
    EXPECT_EQ(KsStrIsEmpty(nullptr), 1);
    EXPECT_EQ(KsStrIsEmpty(""), 1);
    EXPECT_EQ(KsStrIsEmpty(" "), 0);
    EXPECT_STREQ(KsStrOrEmpty(nullptr), "");
    EXPECT_EQ(KsStrNullIfEmpty(""), nullptr);
    EXPECT_EQ(KsStrEndsWithChar("abc", 'c'), 1);
    // The terminator does not count as a last character, so an empty text ends with nothing.
    EXPECT_EQ(KsStrEndsWithChar("", '\0'), 0);
    // The last argument selects exact case when it is 1 and ignores case when it is 0. A prefix
    // longer than the text does not match.
    EXPECT_EQ(KsStrStartsWith("abc", "abcd", 1), 0);
    EXPECT_EQ(KsStrStartsWith("", "", 1), 1);
    EXPECT_EQ(KsStrStartsWith("Hello", "hEL", 0), 1);
    EXPECT_EQ(KsStrStartsWith("Hello", "hEL", 1), 0);
    EXPECT_EQ(KsStrIsUniform("", nullptr), 1);
    // The second argument lists characters to ignore, which leaves "aaa" to compare.
    EXPECT_EQ(KsStrIsUniform("aa-a", "-"), 1);
    EXPECT_EQ(KsStrIsUniform("aab", nullptr), 0);
    // Bytes above 127 count as unsigned; a long text does not overflow.
    EXPECT_EQ(KsStrSum("\xff\x01"), 256);
    std::string big(20000000, '\xff');
    // The true sum of 5100000000 does not fit in 32 bits. It wraps in unsigned arithmetic to
    // 805032704, and the expected value is computed in the same way.
    EXPECT_EQ(KsStrSum(big.c_str()), static_cast<int32_t>(20000000u * 255u));
    const unsigned char bytes[] = {200, 100, 0, 1};
    // The length decides and not a zero byte: 200 + 100 + 0 + 1 = 301.
    EXPECT_EQ(KsMemSum(bytes, 4), 301);
    EXPECT_EQ(KsMemSum(nullptr, 4), 0);
    // Null and empty rank as equal and come after every other text.
    EXPECT_EQ(KsStrCompareEmptyLast(nullptr, "a"), 1);
    EXPECT_EQ(KsStrCompareEmptyLast("a", ""), -1);
    EXPECT_EQ(KsStrCompareEmptyLast("", nullptr), 0);
    // As an unsigned byte 0xe0 is 224 and sorts after "a" with 97; as a signed one it would be
    // negative and sort before.
    EXPECT_GT(KsStrCompareEmptyLast("\xe0", "a"), 0);
}

TEST(StringTests, Searches) {
    const char *text = "Hello World";
    EXPECT_EQ(KsStrIStr(text, "wORLD"), text + 6);
    EXPECT_EQ(KsStrIStr(text, ""), text);
    // The pattern has one character more than the text has left after "World", so the search must
    // stop at the terminator.
    EXPECT_EQ(KsStrIStr(text, "worlds"), nullptr);
    EXPECT_EQ(KsStrIStr("", "a"), nullptr);
    std::string longText(600, 'a'), longPattern(300, 'A');
    longText += "b";
    EXPECT_EQ(KsStrIStr(longText.c_str(), longPattern.c_str()), longText.c_str());
    // The pattern is 300 letters and a final B, and the only b is at index 600, so the match has
    // to start at 300. Every earlier start agrees for 300 characters and fails on the last.
    EXPECT_EQ(KsStrIStr(longText.c_str(), (longPattern + "B").c_str()), longText.c_str() + 300);

    const char *s = "  \tab\vc d";
    EXPECT_EQ(KsStrSpan(s, " \t"), s + 3);
    EXPECT_EQ(KsStrSkipSpace(s), s + 3);
    // The text already begins with a space, so the pointer does not move.
    EXPECT_EQ(KsStrSkipToSpace(s), s);
    EXPECT_EQ(KsStrSkipToBlank(s + 3), s + 7);  // the vertical tab does not stop it
    // The vertical tab at index 5 counts as space here, while the blank at index 7 is the first
    // stop for the call above.
    EXPECT_EQ(KsStrSkipToSpace(s + 3), s + 5);
    const char *m = "abc";
    EXPECT_EQ(KsStrSkipMatching(m, "axbc"), m + 3);
    EXPECT_EQ(KsStrSkipMatching(m, "b"), m);
}

TEST(StringTests, InPlaceEdits) {
    struct Case {
        int (*op)(char *);
        const char *in;
        const char *out;
        // Number of characters removed. KsStrTrim takes two blanks on the left and one on the
        // right but keeps the tab, whereas KsStrTrimWhite removes all five. A line end loses at
        // most two characters, so of three newlines one remains.
        int count;
    } cases[] = {
        {KsStrTrimRight, "   ", "", 3},
        {KsStrTrimRight, "a \t\n", "a", 3},
        {KsStrTrimLeft, "\t a b ", "a b ", 2},
        {KsStrTrim, "  a\t ", "a\t", 3},
        {KsStrTrimWhite, " \n a\t ", "a", 5},
        {KsStrTrimLeftBlanks, "  \ta", "\ta", 2},
        {KsStrTrimRightBlanks, "a\t  ", "a\t", 2},
        {KsStrStripLineEnd, "x\r\n", "x", 2},
        {KsStrStripLineEnd, "x\n\n\n", "x\n", 2},
        {KsStrStripLineEnd, "x\n", "x", 1},
        {KsStrStripLineEnd, "x", "x", 0},
    };
    for (const Case &c : cases) {
        char buf[32];
        // The functions write into their argument, and a string literal must not be modified, so
        // each row works on a copy.
        std::strcpy(buf, c.in);
        EXPECT_EQ(c.op(buf), c.count) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    EXPECT_EQ(KsStrTrimRight(nullptr), 0);
    EXPECT_EQ(KsStrTrimLeft(nullptr), 0);

    char buf[32] = "a.b.c";
    EXPECT_STREQ(KsStrCutAt(buf, '.'), "a");
    std::strcpy(buf, "ab");
    // Sets the exact length: a shorter text is filled with blanks, and a longer one is cut, as the
    // next call shows. The calls build on each other through the same buffer.
    EXPECT_STREQ(KsStrPadTo(buf, 5), "ab   ");
    EXPECT_STREQ(KsStrPadTo(buf, 1), "a");
    EXPECT_STREQ(KsStrAppendChar(buf, 'z'), "az");
    std::strcpy(buf, "a-b_c-");
    EXPECT_EQ(KsStrRemoveChars(buf, "-_"), 3);
    EXPECT_STREQ(buf, "abc");
    char out[32];
    // Writes to a separate buffer and returns how many characters were replaced, here the slash
    // and the backslash.
    EXPECT_EQ(KsStrMapChars(out, "a/b\\c", "/\\", '_'), 2);
    EXPECT_STREQ(out, "a_b_c");
}

TEST(StringTests, ReplaceAll) {
    char buf[64] = "one two one";
    EXPECT_EQ(KsStrReplaceAll(buf, sizeof buf, "one", "1"), 2);
    EXPECT_STREQ(buf, "1 two 1");
    // A replacement that holds the searched text stops after 100 replacements.
    std::vector<char> big(400, 0);
    std::strcpy(big.data(), "a");
    EXPECT_EQ(KsStrReplaceAll(big.data(), static_cast<unsigned>(big.size()), "a", "aa"), 100);
    // One character at the start plus one more for each of the 100 replacements.
    EXPECT_EQ(std::strlen(big.data()), 101u);
    // The buffer size bounds the result: no replacement that would not fit.
    char small[8] = "ab";
    // Eight bytes hold 7 characters and the terminator. The text starts with 2 and grows by one
    // each time, so 5 replacements fit.
    EXPECT_EQ(KsStrReplaceAll(small, sizeof small, "a", "xa"), 5);
    EXPECT_STREQ(small, "xxxxxab");
    // An empty search text would match everywhere; it is answered with 0 and no change.
    EXPECT_EQ(KsStrReplaceAll(small, sizeof small, "", "x"), 0);
}

TEST(StringTests, Copies) {
    char buf[16];
    // The size includes the terminator, so five characters need 6 bytes.
    EXPECT_EQ(KsStrCopy(buf, 5, "abcde"), KSERR_OUT_OF_RANGE);
    EXPECT_EQ(KsStrCopy(buf, 6, "abcde"), KS_OK);
    EXPECT_STREQ(buf, "abcde");

    std::memset(buf, '#', sizeof buf);
    // The result counts the terminator too: two characters and the NUL make 3.
    EXPECT_EQ(KsStrCopyCut(buf, 4, "ab"), 3);
    EXPECT_STREQ(buf, "ab");
    std::memset(buf, '#', sizeof buf);
    KsStrCopyCut(buf, 4, "abcd");  // exactly size characters: cut, never size + 1 bytes
    EXPECT_STREQ(buf, "abc");
    // The fill character shows where writing stopped: three letters and the NUL take bytes 0 to 3.
    EXPECT_EQ(buf[4], '#');
    EXPECT_EQ(KsStrCopyCut(buf, 0, "x"), 0);

    // CopyN stops at the source's end and puts the NUL at position n.
    std::memset(buf, '#', sizeof buf);
    EXPECT_STREQ(KsStrCopyN(buf, "abcdef", 3), "abc");
    EXPECT_EQ(buf[4], '#');
    // The array ends right after its terminator, so a copy that went on reading up to n would
    // leave it.
    const char shortSource[2] = {'x', '\0'};
    KsStrCopyN(buf, shortSource, 6);
    EXPECT_STREQ(buf, "x");
    // With n = 6 the last byte that may be written is at index 6.
    EXPECT_EQ(buf[7], '#');

    std::memset(buf, '#', sizeof buf);
    KsStrCopyFixed(buf, "ab", 5, '.');
    // The field is exactly 5 bytes wide and gets no terminator, so the string is built with an
    // explicit length. The sixth byte keeps its fill.
    EXPECT_EQ(std::string(buf, 6), "ab...#");
    KsStrCopyFixed(buf, "abcdefgh", 3, '.');
    // The dot at index 3 is left over from the call before, which proves that only three bytes
    // were written and no NUL after them.
    EXPECT_EQ(std::string(buf, 4), "abc.");
}

TEST(StringTests, DupAssignFree) {
    char *s = KsStrDup("hello");
    ASSERT_NE(s, nullptr);
    // Assigning a text that lies inside the held one copies before freeing.
    EXPECT_EQ(KsStrAssign(&s, s + 1), KS_OK);
    EXPECT_STREQ(s, "ello");
    // Assigning the held pointer to itself must keep the text, which a release before the copy
    // would destroy.
    EXPECT_EQ(KsStrAssign(&s, s), KS_OK);
    EXPECT_STREQ(s, "ello");
    // Assigning null releases the held text and clears the pointer, so nothing is left to free.
    EXPECT_EQ(KsStrAssign(&s, nullptr), KS_OK);
    EXPECT_EQ(s, nullptr);
    char *d = nullptr;
    EXPECT_EQ(KsStrDupRc("x", &d), KS_OK);
    EXPECT_STREQ(d, "x");
    // Takes the address of the pointer so that it can be cleared after the release.
    EXPECT_EQ(KsStrFree(&d), KS_OK);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(KsStrFree(nullptr), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsStrDup(nullptr), nullptr);
}

TEST(StringTests, ToLong) {
    struct Case {
        const char *text;
        int base;
        // The result is held to 32 bits: 0xFFFFFFFF becomes -1, and 4294967297, which is 2^32 + 1,
        // becomes 1.
        long value;
        // The returned pointer tells a real zero from a failure: "0" consumes one character, while
        // "0x" has no digits and gives back the start. Base 7 is refused although 1 and 2 are
        // digits in it.
        int consumed;  // -1: the text itself
    } cases[] = {
        {"  -0x1A", 0, -26, 7}, {"-5", 10, 0, -1},     {"0", 0, 0, 1},          {"017", 0, 15, 3},
        {"+42z", 0, 42, 3},     {"\t 19", 10, 19, 4},  {"ff", 16, 255, 2},      {"0x", 0, 0, -1},
        {"0xFFFFFFFF", 0, -1, 10}, {"4294967297", 10, 1, 10}, {"12", 7, 0, -1}, {"89", 8, 0, -1},
    };
    for (const Case &c : cases) {
        // Starts at 99, so the failing rows also prove that a 0 is written.
        long v = 99;
        char *end = KsStrToLong(c.text, &v, c.base);
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(end, c.consumed < 0 ? c.text : c.text + c.consumed) << c.text;
    }
    // The value pointer may be null when only the end of the number is wanted.
    EXPECT_EQ(*KsStrToLong("7", nullptr, 10), '\0');
}

TEST(StringTests, Unescape) {
    struct Case {
        const char *in;
        // A std::string and not a plain pointer, because a result may hold a zero byte: "\8x" has
        // no octal digit after the backslash and gives NUL, 8 and x.
        std::string out;
        // An unescaped quote ends the text and the offset lies just behind it, 5 in the first row.
        // Without such a quote it is the position of the terminator, as in the second row with 7.
        int endOffset;
    } cases[] = {
        {"a\\tb\"rest", "a\tb", 5},
        {"\\\"q\\'\\\\", "\"q'\\", 7},
        {"\\x41\\x 42", "AB", 9},
        {"\\101\\7", std::string("A\a"), 6},
        {"\\8x", std::string("\0" "8x", 3), 3},
        {"\\qz", "qz", 3},
        {"end\\", "end", 4},  // a backslash before the terminator stops the copy
        {"\\n\\r\\v\\f\\b\\a", "\n\r\v\f\b\a", 12},
    };
    for (const Case &c : cases) {
        char out[32];
        // With this fill, the terminator checked at out[n] must come from the function.
        std::memset(out, '#', sizeof out);
        const char *end = nullptr;
        int n = KsStrUnescape(c.in, out, &end);
        EXPECT_EQ(n, static_cast<int>(c.out.size())) << c.in;
        // Built from the returned length, since a zero byte inside would cut a plain C string
        // short.
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.out) << c.in;
        EXPECT_EQ(out[n], '\0') << c.in;
        EXPECT_EQ(end, c.in + c.endOffset) << c.in;
    }
}

std::vector<std::string> Tokens(const char *text, unsigned flags, const char *delimiters, bool *textChanged) {
    // A writable copy including the terminator, because the tokenizer may write into the text. The
    // original stays intact for the comparison at the end.
    std::vector<char> buf(text, text + std::strlen(text) + 1);
    STRTOKDATA *tok = nullptr;
    EXPECT_EQ(KsStrTokCreate(&tok, buf.data(), flags), KS_OK);
    std::vector<std::string> out;
    // The limit of 100 rounds ends the loop even if the tokenizer never reports the end.
    for (int guard = 0; guard < 100; ++guard) {
        // Preset to a pointer that is not null, so the loop ends only when the call itself stores
        // null. The end is not an error: the return code is still KS_OK.
        char *t = reinterpret_cast<char *>(1);
        EXPECT_EQ(KsStrTokNext(tok, delimiters, &t), KS_OK);
        if (!t) break;
        // Stored as its own string, because the tokenizer and the buffer are gone when the caller
        // compares.
        out.emplace_back(t);
    }
    char *rest = nullptr;
    EXPECT_EQ(KsStrTokRest(tok, &rest), KS_OK);
    // Once the tokens are used up, the rest is an empty text and not a null pointer.
    EXPECT_EQ(*rest, '\0');
    EXPECT_EQ(KsStrTokDestroy(&tok), KS_OK);
    EXPECT_EQ(tok, nullptr);
    *textChanged = std::memcmp(buf.data(), text, buf.size()) != 0;
    return out;
}

TEST(StringTests, TokenizerModes) {
    using V = std::vector<std::string>;
    struct Case {
        const char *text;
        unsigned flags;
        const char *delimiters;
        V tokens;
        // Without STRTOK_COPY a token is ended by writing into the text. Nothing changes if no
        // token is followed by a delimiter, as in "abc" and ",,,".
        bool changesText;
    } cases[] = {
        {"a,,b", 0, ",", V{"a", "b"}, true},
        {"a,,b", STRTOK_EMPTY, ",", V{"a", "", "b"}, true},
        {"a,,b", STRTOK_COPY, ",", V{"a", "b"}, false},
        {"a,,b", STRTOK_COPY | STRTOK_EMPTY, ",", V{"a", "", "b"}, false},
        {",;x;y,", 0, ",;", V{"x", "y"}, true},
        {"", 0, ",", V{}, false},
        {",,,", 0, ",", V{}, false},
        {"abc", 0, nullptr, V{"abc"}, false},
        {"\xe9,\xe8", 0, "\xe8", V{"\xe9,"}, true},
    };
    for (const Case &c : cases) {
        bool changed = false;
        EXPECT_EQ(Tokens(c.text, c.flags, c.delimiters, &changed), c.tokens) << c.text << " flags " << c.flags;
        EXPECT_EQ(changed, c.changesText) << c.text << " flags " << c.flags;
    }
}

TEST(StringTests, TokenizerCopyModeLastTokenPointsIntoText) {
    char text[] = "ab cd";
    STRTOKDATA *tok = nullptr;
    ASSERT_EQ(KsStrTokCreate(&tok, text, STRTOK_COPY), KS_OK);
    char *t = nullptr;
    ASSERT_EQ(KsStrTokNext(tok, " ", &t), KS_OK);
    // This token is followed by more text and cannot be terminated in place without changing it,
    // so a copy is returned.
    EXPECT_NE(t, text);
    EXPECT_STREQ(t, "ab");
    ASSERT_EQ(KsStrTokNext(tok, " ", &t), KS_OK);
    // The last token already ends at the terminator of the text and is returned in place, so the
    // text must live as long as the token is used.
    EXPECT_EQ(t, text + 3);
    ASSERT_EQ(KsStrTokDestroy(&tok), KS_OK);
}

TEST(StringTests, TokenizerRefusals) {
    STRTOKDATA *tok = nullptr;
    char text[] = "x";
    char *t;
    EXPECT_EQ(KsStrTokCreate(nullptr, text, 0), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsStrTokCreate(&tok, nullptr, 0), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsStrTokNext(nullptr, ",", &t), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsStrTokRest(nullptr, &t), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsStrTokDestroy(nullptr), KSERR_ILLEGAL_PARAMETER);
    // Both creates failed and tok is still null, so the address of a null tokenizer is refused
    // just like a null address.
    EXPECT_EQ(KsStrTokDestroy(&tok), KSERR_ILLEGAL_PARAMETER);
}

}  // namespace
