// The character layer over memory and file streams: encodings, line ends, line and column
// counting, the history ring and push-back, malformed input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "char_support.hpp"
#include "kscodepage.h"
#include "rixtest.hpp"
#include "xio.h"

namespace {

using chartest::Bytes;
using chartest::MemoryFile;
using chartest::MemoryStream;

constexpr uint16_t FFFD = 0xFFFD;

// The bytes written by putting each code point on a fresh stream of the given encoding and mode.
Bytes Written(int32_t encoding, const std::vector<uint16_t> &text, uint32_t mode = 0) {
    MemoryFile f;
    XioHandle *xio = MemoryStream(&f, XIO_WRITE | mode);
    EXPECT_EQ(XioSetEncoding(xio, encoding), KS_OK);
    for (uint16_t c : text) EXPECT_EQ(XioPutChar(xio, c), KS_OK);
    EXPECT_EQ(XioClose(xio), KS_OK);
    return f.bytes;
}

struct ReadAll {
    std::vector<uint16_t> chars;
    std::vector<KsRc> failures;  // results other than 0 before the end
};

// Reads until end of data (at most 4096 calls); failures other than 40 are kept in order.
ReadAll ReadChars(int32_t encoding, const Bytes &bytes) {
    MemoryFile f{bytes, 0};
    XioHandle *xio = MemoryStream(&f, XIO_READ);
    EXPECT_EQ(XioSetEncoding(xio, encoding), KS_OK);
    ReadAll r;
    for (int i = 0; i < 4096; i++) {
        uint16_t c = 0;
        KsRc rc = XioGetChar(xio, &c);
        if (rc == KSERR_NO_MORE_DATA) {
            EXPECT_EQ(c, XIO_CHAR_ERROR);
            break;
        }
        if (rc != KS_OK) {
            EXPECT_EQ(c, XIO_CHAR_ERROR);
            r.failures.push_back(rc);
            r.chars.push_back(XIO_CHAR_ERROR);
            continue;
        }
        r.chars.push_back(c);
    }
    EXPECT_EQ(XioClose(xio), KS_OK);
    return r;
}

class CharLayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(UncRegisterCp437(), KS_OK);
        ASSERT_EQ(UncRegisterCp850(), KS_OK);
        ASSERT_EQ(UncRegisterCp500(), KS_OK);
    }
};

TEST_F(CharLayerTest, WritingEncodings) {
    const struct {
        int32_t encoding;
        std::vector<uint16_t> text;
        uint32_t mode;
        Bytes bytes;
    } cases[] = {
        {XIO_ENC_UTF16LE, {10}, 0, {0xFF, 0xFE, 0x0D, 0x00, 0x0A, 0x00}},
        {XIO_ENC_UTF16BE, {0x20AC, 'A'}, 0, {0xFE, 0xFF, 0x20, 0xAC, 0x00, 0x41}},
        {XIO_ENC_UTF8, {0x20AC}, 0, {0xE2, 0x82, 0xAC}},
        {XIO_ENC_UTF8, {'A', 0xE9, 0x7FF, 0x800, 0xFFFF}, 0, {0x41, 0xC3, 0xA9, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF}},
        // A surrogate on its own is no character: UTF-8 output stays valid.
        {XIO_ENC_UTF8, {0xD83D, 0xDE00}, 0, {0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}},
        {XIO_ENC_UTF16LE, {0xD83D, 0xDE00}, 0, {0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}},
        {XIO_ENC_UTF8, {'a', 10, 'b'}, 0, {'a', 13, 10, 'b'}},
        {XIO_ENC_UTF8, {'a', 10, 'b'}, XIO_LF_ONLY, {'a', 10, 'b'}},
        {XIO_ENC_UTF8, {'a', 10, 'b'}, XIO_NO_LF, {'a', 'b'}},
        {XIO_ENC_RAW, {0x141, 'B'}, 0, {0x41, 'B'}},
        {437, {0xE9, 0x4E00, 10}, 0, {0x82, '?', 13, 10}},
        // EBCDIC: the line end is the single byte 0x15; what the page cannot hold is its own '?'.
        {500, {'A', 0x4E00, 10}, 0, {0xC1, 0x6F, 0x15}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Written(c.encoding, c.text, c.mode), c.bytes) << "encoding " << c.encoding << " first "
                                                                 << c.text[0];
    }
}

TEST_F(CharLayerTest, WritingText) {
    const unsigned char cafe[] = "caf\x82";
    const struct {
        int32_t encoding;
        Bytes bytes;
    } cases[] = {
        {XIO_ENC_UTF8, {'c', 'a', 'f', 0xC3, 0xA9}},
        {437, {'c', 'a', 'f', 0x82}},
        {850, {'c', 'a', 'f', 0x82}},
        {500, {0x83, 0x81, 0x86, 0x51}},
    };
    for (const auto &c : cases) {
        MemoryFile f;
        XioHandle *xio = MemoryStream(&f, XIO_WRITE);
        ASSERT_EQ(XioSetEncoding(xio, c.encoding), KS_OK);
        EXPECT_EQ(XioPutText437(xio, cafe), KS_OK);
        EXPECT_EQ(XioClose(xio), KS_OK);
        EXPECT_EQ(f.bytes, c.bytes) << c.encoding;
    }
    // The bytes are read in the page the call names.
    MemoryFile f;
    XioHandle *xio = MemoryStream(&f, XIO_WRITE);
    ASSERT_EQ(XioSetEncoding(xio, XIO_ENC_UTF8), KS_OK);
    EXPECT_EQ(XioPutText(xio, reinterpret_cast<const unsigned char *>("\xC1\x81"), 500), KS_OK);
    EXPECT_EQ(XioPutText(xio, reinterpret_cast<const unsigned char *>("\xE9"), XIO_ENC_RAW), KS_OK);
    EXPECT_EQ(XioPutText(xio, nullptr, 437), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(XioClose(xio), KS_OK);
    EXPECT_EQ(f.bytes, (Bytes{'A', 'a', 0xC3, 0xA9}));
}

TEST_F(CharLayerTest, EncodingSelection) {
    XioHandle *xio = nullptr;
    ASSERT_EQ(XioCreate(&xio, XIO_READ), KS_OK);
    // Without a layer the handle keeps the encoding; a pushed layer takes it over.
    ASSERT_EQ(XioSetEncoding(xio, 437), KS_OK);
    EXPECT_EQ(XioQueryEncoding(xio), 437);
    EXPECT_EQ(xio->codePageTable, UncQueryTable(437));
    EXPECT_EQ(XioSetEncoding(xio, 4711), KSERR_NOT_FOUND);
    EXPECT_EQ(XioQueryEncoding(xio), 437);
    MemoryFile f{{0x82}, 0};
    XioLayer layer{};
    layer.data.word[0] = reinterpret_cast<uintptr_t>(&f);
    layer.read = chartest::MemRead;
    ASSERT_EQ(XioPushLayer(xio, &layer, "x", 0), KS_OK);
    EXPECT_EQ(XioQueryEncoding(xio), 437);
    uint16_t c = 0;
    ASSERT_EQ(XioGetChar(xio, &c), KS_OK);
    EXPECT_EQ(c, 0xE9);
    ASSERT_EQ(XioSetEncoding(xio, XIO_ENC_UTF8), KS_OK);
    EXPECT_EQ(xio->layers[0].codePageTable, nullptr);
    EXPECT_EQ(xio->encoding, 437);
    EXPECT_EQ(XioQueryEncoding(nullptr), 0);
    EXPECT_EQ(XioSetEncoding(nullptr, 0), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

TEST_F(CharLayerTest, RefusalsWithoutLayerOrHandle) {
    XioHandle *xio = nullptr;
    ASSERT_EQ(XioCreate(&xio, XIO_WRITE), KS_OK);
    uint16_t c = 0;
    EXPECT_EQ(XioPutChar(xio, 'a'), KSERR_NOT_INITIALIZED);
    EXPECT_EQ(XioUngetChar(xio), KSERR_NOT_INITIALIZED);
    EXPECT_EQ(XioSetPosition(xio, 1, 1, nullptr), KSERR_NOT_INITIALIZED);
    EXPECT_EQ(XioPutChar(nullptr, 'a'), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(XioGetChar(nullptr, &c), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(XioGetCharValue(nullptr), XIO_CHAR_ERROR);
    EXPECT_EQ(XioUngetChar(nullptr), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(XioClearHistory(nullptr), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(XioGetChar(xio, nullptr), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(XioClose(xio), KS_OK);

    // Reading without a layer is end of data, and touches no layer: the position stays unset.
    ASSERT_EQ(XioCreate(&xio, XIO_READ), KS_OK);
    EXPECT_EQ(XioGetChar(xio, &c), KSERR_NO_MORE_DATA);
    EXPECT_EQ(c, XIO_CHAR_ERROR);
    EXPECT_EQ(XioGetCharValue(xio), XIO_CHAR_EOF);
    int32_t line = -1, column = -1;
    char name[16];
    ASSERT_EQ(XioQueryPosition(xio, &line, &column, name, sizeof name), KS_OK);
    EXPECT_STREQ(name, "(closed)");
    EXPECT_EQ(line, 0);
    EXPECT_EQ(XioQueryPosition(xio, &line, &column, name, 0), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

// Malformed UTF-8 becomes U+FFFD, one for each broken piece, and never swallows the byte that
// follows; a sequence cut by the end of data answers 4.
TEST_F(CharLayerTest, Utf8Table) {
    const struct {
        const char *what;
        Bytes bytes;
        std::vector<uint16_t> chars;
        std::vector<KsRc> failures;
    } cases[] = {
        {"ascii", {'a', 'b'}, {'a', 'b'}, {}},
        {"two bytes", {0xC3, 0xA9}, {0xE9}, {}},
        {"three bytes", {0xE2, 0x82, 0xAC}, {0x20AC}, {}},
        {"lowest three", {0xE0, 0xA0, 0x80}, {0x800}, {}},
        {"highest", {0xEF, 0xBF, 0xBF}, {0xFFFF}, {}},
        {"private use", {0xEE, 0x80, 0x80}, {0xE000}, {}},
        {"overlong slash", {0xC0, 0xAF}, {FFFD, FFFD}, {}},
        {"overlong nul", {0xC0, 0x80, 'x'}, {FFFD, FFFD, 'x'}, {}},
        {"overlong three", {0xE0, 0x80, 0x80}, {FFFD, FFFD, FFFD}, {}},
        {"overlong four", {0xF0, 0x8F, 0xBF, 0xBF}, {FFFD, FFFD, FFFD, FFFD}, {}},
        {"surrogate", {0xED, 0xA0, 0x80}, {FFFD, FFFD, FFFD}, {}},
        {"last before surrogates", {0xED, 0x9F, 0xBF}, {0xD7FF}, {}},
        {"four bytes", {0xF0, 0x9F, 0x98, 0x80, 'z'}, {FFFD, 'z'}, {}},
        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, {FFFD, FFFD, FFFD, FFFD}, {}},
        {"F5 lead", {0xF5, 0x80}, {FFFD, FFFD}, {}},
        {"FF", {0xFF, 'a'}, {FFFD, 'a'}, {}},
        {"stray continuation", {0x80, 0xBF, 'a'}, {FFFD, FFFD, 'a'}, {}},
        {"lead then ascii", {0xE2, 0x41, 0x42}, {FFFD, 'A', 'B'}, {}},
        {"lead, one, ascii", {0xE2, 0x82, 0x41}, {FFFD, 'A'}, {}},
        {"lead then lead", {0xC3, 0xC3, 0xA9}, {FFFD, 0xE9}, {}},
        {"cut two", {'a', 0xC3}, {'a', XIO_CHAR_ERROR}, {KSERR_ILLEGAL_FORMAT}},
        {"cut three", {0xE2, 0x82}, {XIO_CHAR_ERROR}, {KSERR_ILLEGAL_FORMAT}},
        {"cut four", {0xF0, 0x9F, 0x98}, {XIO_CHAR_ERROR}, {KSERR_ILLEGAL_FORMAT}},
    };
    for (const auto &c : cases) {
        ReadAll r = ReadChars(XIO_ENC_UTF8, c.bytes);
        EXPECT_EQ(r.chars, c.chars) << c.what;
        EXPECT_EQ(r.failures, c.failures) << c.what;
    }
}

TEST_F(CharLayerTest, Utf16Table) {
    const struct {
        const char *what;
        int32_t encoding;
        Bytes bytes;
        std::vector<uint16_t> chars;
        std::vector<KsRc> failures;
        int32_t finalEncoding;
    } cases[] = {
        {"le", XIO_ENC_UTF16LE, {0x41, 0x00, 0xAC, 0x20}, {'A', 0x20AC}, {}, XIO_ENC_UTF16LE},
        {"be", XIO_ENC_UTF16BE, {0x00, 0x41, 0x20, 0xAC}, {'A', 0x20AC}, {}, XIO_ENC_UTF16BE},
        {"mark switches to be", XIO_ENC_UTF16LE, {0xFE, 0xFF, 0x00, 0x41}, {'A'}, {}, XIO_ENC_UTF16BE},
        {"mark switches to le", XIO_ENC_UTF16BE, {0xFF, 0xFE, 0x41, 0x00}, {'A'}, {}, XIO_ENC_UTF16LE},
        {"only the first mark", XIO_ENC_UTF16LE, {0xFF, 0xFE, 0xFF, 0xFE}, {0xFEFF}, {}, XIO_ENC_UTF16LE},
        {"mark only", XIO_ENC_UTF16BE, {0xFE, 0xFF}, {}, {}, XIO_ENC_UTF16BE},
        {"surrogate pair as units", XIO_ENC_UTF16LE, {0x3D, 0xD8, 0x00, 0xDE}, {0xD83D, 0xDE00}, {}, XIO_ENC_UTF16LE},
        {"odd byte", XIO_ENC_UTF16LE, {0x41, 0x00, 0x42}, {'A', XIO_CHAR_ERROR}, {KSERR_ILLEGAL_FORMAT}, XIO_ENC_UTF16LE},
        {"cr lf folded", XIO_ENC_UTF16BE, {0, 13, 0, 10, 0, 'x'}, {10, 'x'}, {}, XIO_ENC_UTF16BE},
    };
    for (const auto &c : cases) {
        MemoryFile f{c.bytes, 0};
        XioHandle *xio = MemoryStream(&f, XIO_READ);
        ASSERT_EQ(XioSetEncoding(xio, c.encoding), KS_OK);
        std::vector<uint16_t> chars;
        std::vector<KsRc> failures;
        for (int i = 0; i < 64; i++) {
            uint16_t ch = 0;
            KsRc rc = XioGetChar(xio, &ch);
            if (rc == KSERR_NO_MORE_DATA) break;
            if (rc != KS_OK) failures.push_back(rc);
            chars.push_back(ch);
        }
        EXPECT_EQ(chars, c.chars) << c.what;
        EXPECT_EQ(failures, c.failures) << c.what;
        EXPECT_EQ(XioQueryEncoding(xio), c.finalEncoding) << c.what;
        EXPECT_EQ(XioClose(xio), KS_OK);
    }
    // The mark's bytes count into the character after it.
    MemoryFile f{{0xFE, 0xFF, 0x00, 0x41}, 0};
    XioHandle *xio = MemoryStream(&f, XIO_READ);
    ASSERT_EQ(XioSetEncoding(xio, XIO_ENC_UTF16LE), KS_OK);
    EXPECT_EQ(XioGetCharValue(xio), 'A');
    EXPECT_EQ(xio->history[xio->readIndex].bytes, 4);
    EXPECT_EQ(xio->layers[0].bomPending, 0);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

// Reading every byte on raw and page layers; and what the writer wrote reads back the same.
TEST_F(CharLayerTest, WrittenTextReadsBack) {
    std::vector<uint16_t> text;
    for (uint16_t c = 1; c < 0x3000; c += 7) {
        if (c == 13) continue;
        text.push_back(c);
    }
    text.push_back(0xFFFD);
    text.push_back(10);
    for (int32_t encoding : {XIO_ENC_UTF8, XIO_ENC_UTF16LE, XIO_ENC_UTF16BE}) {
        Bytes bytes = Written(encoding, text);
        ReadAll r = ReadChars(encoding, bytes);
        EXPECT_EQ(r.chars, text) << encoding;
        EXPECT_TRUE(r.failures.empty());
    }
    Bytes utf8 = Written(XIO_ENC_UTF8, text, XIO_LF_ONLY);
    Bytes peer;
    std::vector<unsigned char> le;
    for (uint16_t c : text) {
        le.push_back(static_cast<unsigned char>(c & 0xFF));
        le.push_back(static_cast<unsigned char>(c >> 8));
    }
    ASSERT_TRUE(chartest::Iconv("UTF-8", "UTF-16LE", le, &peer));
    EXPECT_EQ(utf8, peer);
}

TEST_F(CharLayerTest, LineEndsAndPositions) {
    // a CR LF b CR c LF d CR CR LF e
    MemoryFile f{{'a', 13, 10, 'b', 13, 'c', 10, 'd', 13, 13, 10, 'e'}, 0};
    XioHandle *xio = MemoryStream(&f, XIO_READ, "text");
    ASSERT_EQ(XioSetEncoding(xio, XIO_ENC_UTF8), KS_OK);
    const struct {
        uint16_t c;
        int32_t line, column;
        int32_t tell;  // position of the next character
    } expected[] = {
        {'a', 1, 1, 1}, {10, 1, 2, 3}, {'b', 2, 1, 4}, {13, 2, 2, 5}, {'c', 2, 3, 6}, {10, 2, 4, 7},
        {'d', 3, 1, 8}, {13, 3, 2, 9}, {10, 3, 3, 11}, {'e', 4, 1, 12},
    };
    auto check = [&](size_t i) {
        uint16_t c = 0;
        ASSERT_EQ(XioGetChar(xio, &c), KS_OK) << i;
        EXPECT_EQ(c, expected[i].c) << i;
        int32_t line = 0, column = 0;
        char name[8];
        ASSERT_EQ(XioQueryPosition(xio, &line, &column, name, sizeof name), KS_OK);
        EXPECT_EQ(line, expected[i].line) << i;
        EXPECT_EQ(column, expected[i].column) << i;
        EXPECT_STREQ(name, "text");
        EXPECT_EQ(XioTell(xio), expected[i].tell) << i;
    };
    for (size_t i = 0; i < 6; i++) check(i);
    // Back over LF, c, the lone CR, b and the folded CR LF; reading again gives the same.
    for (int k = 0; k < 5; k++) ASSERT_EQ(XioUngetChar(xio), KS_OK);
    EXPECT_EQ(XioTell(xio), 1);
    for (size_t i = 1; i < 10; i++) check(i);
    EXPECT_EQ(xio->layers[0].line, 4);  // each line end counted once
    EXPECT_EQ(xio->layers[0].column, 2);
    uint16_t c = 0;
    EXPECT_EQ(XioGetChar(xio, &c), KSERR_NO_MORE_DATA);
    EXPECT_EQ(XioClose(xio), KS_OK);

    // The layer's own counters after a folded line end.
    MemoryFile g{{0x41, 0x0D, 0x0A, 0x42}, 0};
    xio = MemoryStream(&g, XIO_READ);
    EXPECT_EQ(XioGetCharValue(xio), 'A');
    EXPECT_EQ(XioGetCharValue(xio), 10);
    EXPECT_EQ(xio->layers[0].line, 2);
    EXPECT_EQ(xio->layers[0].column, 1);
    EXPECT_EQ(XioGetCharValue(xio), 'B');
    EXPECT_EQ(XioClose(xio), KS_OK);

    // A lone CR does not end a line.
    ReadAll r = ReadChars(XIO_ENC_RAW, {0x41, 0x0D, 0x42});
    EXPECT_EQ(r.chars, (std::vector<uint16_t>{'A', 13, 'B'}));
    // EBCDIC: 0x15 and 0x25 both end a line.
    MemoryFile e{{0xC1, 0x15, 0xC2, 0x25, 0xC3}, 0};
    xio = MemoryStream(&e, XIO_READ);
    ASSERT_EQ(XioSetEncoding(xio, 500), KS_OK);
    std::vector<uint16_t> chars;
    for (int i = 0; i < 5; i++) chars.push_back(XioGetCharValue(xio));
    EXPECT_EQ(chars, (std::vector<uint16_t>{'A', 10, 'B', 10, 'C'}));
    EXPECT_EQ(xio->layers[0].line, 3);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

// Runs of carriage returns are looked past one at a time: nothing lost, no recursion.
TEST_F(CharLayerTest, CarriageReturnRuns) {
    const struct {
        Bytes bytes;
        std::vector<uint16_t> chars;
    } cases[] = {
        {{13, 13, 10}, {13, 10}},
        {{13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 'A'}, {13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 'A'}},
        {{13, 10, 13, 10}, {10, 10}},
        {{13}, {13}},
        {{13, 13}, {13, 13}},
    };
    for (const auto &c : cases) {
        ReadAll r = ReadChars(XIO_ENC_RAW, c.bytes);
        EXPECT_EQ(r.chars, c.chars) << c.bytes.size();
    }
    Bytes many(1000000, 13);
    many.push_back(10);
    MemoryFile f{many, 0};
    XioHandle *xio = MemoryStream(&f, XIO_READ);
    size_t crs = 0, lfs = 0;
    for (;;) {
        uint16_t c = 0;
        KsRc rc = XioGetChar(xio, &c);
        if (rc != KS_OK) {
            EXPECT_EQ(rc, KSERR_NO_MORE_DATA);
            break;
        }
        (c == 13 ? crs : lfs)++;
    }
    EXPECT_EQ(crs, 999999u);
    EXPECT_EQ(lfs, 1u);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

// End of data answers 40 every time, also after a carriage return looked for a line feed.
TEST_F(CharLayerTest, EndOfData) {
    MemoryFile f{{'x'}, 0};
    XioHandle *xio = MemoryStream(&f, XIO_READ);
    uint16_t c = 0;
    ASSERT_EQ(XioGetChar(xio, &c), KS_OK);
    EXPECT_EQ(XioGetChar(xio, &c), KSERR_NO_MORE_DATA);
    EXPECT_EQ(c, XIO_CHAR_ERROR);
    EXPECT_EQ(XioGetCharValue(xio), XIO_CHAR_EOF);
    // The end-of-data entry sits one column past the column the next character would take.
    int32_t line = 0, column = 0;
    ASSERT_EQ(XioQueryPosition(xio, &line, &column, nullptr, 0), KS_OK);
    EXPECT_EQ(column, 3);
    EXPECT_EQ(XioClose(xio), KS_OK);

    MemoryFile g{{'x', 13}, 0};
    xio = MemoryStream(&g, XIO_READ);
    EXPECT_EQ(XioGetCharValue(xio), 'x');
    ASSERT_EQ(XioGetChar(xio, &c), KS_OK);
    EXPECT_EQ(c, 13);
    EXPECT_EQ(XioGetChar(xio, &c), KSERR_NO_MORE_DATA);
    EXPECT_EQ(c, XIO_CHAR_ERROR);
    EXPECT_EQ(XioGetChar(xio, &c), KSERR_NO_MORE_DATA);
    EXPECT_EQ(XioTell(xio), 2);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

// A sequence that fails while a carriage return looks ahead: the CR once, then the failure.
TEST_F(CharLayerTest, FailedLookAheadKeepsItsError) {
    ReadAll r = ReadChars(XIO_ENC_UTF8, {'a', 13, 0xE2, 0x82});
    EXPECT_EQ(r.chars, (std::vector<uint16_t>{'a', 13, XIO_CHAR_ERROR}));
    EXPECT_EQ(r.failures, (std::vector<KsRc>{KSERR_ILLEGAL_FORMAT}));
    r = ReadChars(XIO_ENC_UTF16LE, {13, 0, 'z'});
    EXPECT_EQ(r.chars, (std::vector<uint16_t>{13, XIO_CHAR_ERROR}));
    EXPECT_EQ(r.failures, (std::vector<KsRc>{KSERR_ILLEGAL_FORMAT}));

    MemoryFile f{{13, 0xE2, 0x82}, 0};
    XioHandle *xio = MemoryStream(&f, XIO_READ);
    ASSERT_EQ(XioSetEncoding(xio, XIO_ENC_UTF8), KS_OK);
    EXPECT_EQ(XioGetCharValue(xio), 13);
    EXPECT_EQ(XioTell(xio), 1);  // the failed bytes wait in the ring
    uint16_t c = 0;
    EXPECT_EQ(XioGetChar(xio, &c), KSERR_ILLEGAL_FORMAT);
    EXPECT_EQ(XioTell(xio), 3);
    EXPECT_EQ(XioGetChar(xio, &c), KSERR_NO_MORE_DATA);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

// A layer that delivers its bytes one at a time and then fails every read.
KsRc FailingRead(XioLayer *layer, void *buffer, int32_t size, int32_t *read) {
    MemoryFile *f = chartest::FileOf(layer);
    if (f->pos >= f->bytes.size() || size < 1) return KSERR_FILE_READ;
    static_cast<unsigned char *>(buffer)[0] = f->bytes[f->pos++];
    *read = 1;
    return size == 1 ? KS_OK : KSERR_FILE_READ;
}

TEST_F(CharLayerTest, ReadFailureWhileLookingPastCR) {
    MemoryFile f{{'a', 13}, 0};
    XioHandle *xio = nullptr;
    ASSERT_EQ(XioCreate(&xio, XIO_READ), KS_OK);
    XioLayer layer{};
    layer.data.word[0] = reinterpret_cast<uintptr_t>(&f);
    layer.read = FailingRead;
    ASSERT_EQ(XioPushLayer(xio, &layer, "bad", 0), KS_OK);
    EXPECT_EQ(XioGetCharValue(xio), 'a');
    uint16_t c = 0;
    ASSERT_EQ(XioGetChar(xio, &c), KS_OK);
    EXPECT_EQ(c, 13);  // delivered once
    EXPECT_EQ(XioGetChar(xio, &c), KSERR_FILE_READ);  // and the failure comes next
    EXPECT_EQ(c, XIO_CHAR_ERROR);
    EXPECT_EQ(XioUngetChar(xio), KS_OK);  // the CR is the last character delivered
    ASSERT_EQ(XioGetChar(xio, &c), KS_OK);
    EXPECT_EQ(c, 13);
    EXPECT_EQ(XioGetChar(xio, &c), KSERR_FILE_READ);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

TEST_F(CharLayerTest, PushBackLimits) {
    MemoryFile f{{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B'}, 0};
    XioHandle *xio = MemoryStream(&f, XIO_READ);
    // Nothing read yet: nothing to push back.
    EXPECT_EQ(XioUngetChar(xio), KSERR_OUT_OF_RESOURCES);
    std::vector<uint16_t> first;
    for (int i = 0; i < 3; i++) first.push_back(XioGetCharValue(xio));
    for (int i = 0; i < 3; i++) EXPECT_EQ(XioUngetChar(xio), KS_OK) << i;
    EXPECT_EQ(XioUngetChar(xio), KSERR_OUT_OF_RESOURCES);  // no fourth character was read
    EXPECT_EQ(XioTell(xio), 0);
    for (int i = 0; i < 10; i++) EXPECT_EQ(XioGetCharValue(xio), '0' + i);
    for (int i = 0; i < 9; i++) EXPECT_EQ(XioUngetChar(xio), KS_OK) << i;
    EXPECT_EQ(XioUngetChar(xio), KSERR_OUT_OF_RESOURCES);
    EXPECT_EQ(XioTell(xio), 1);
    for (int i = 1; i < 12; i++) EXPECT_EQ(XioGetCharValue(xio), i < 10 ? '0' + i : 'A' + i - 10);

    // Clearing the history or seeking leaves nothing to push back.
    ASSERT_EQ(XioClearHistory(xio), KS_OK);
    EXPECT_EQ(XioUngetChar(xio), KSERR_OUT_OF_RESOURCES);
    ASSERT_EQ(XioSeek(xio, 2, XIO_SEEK_SET), KS_OK);
    EXPECT_EQ(XioUngetChar(xio), KSERR_OUT_OF_RESOURCES);
    EXPECT_EQ(XioGetCharValue(xio), '2');
    EXPECT_EQ(XioUngetChar(xio), KS_OK);
    EXPECT_EQ(XioUngetChar(xio), KSERR_OUT_OF_RESOURCES);
    EXPECT_EQ(XioGetCharValue(xio), '2');
    EXPECT_EQ(XioClose(xio), KS_OK);
}

TEST_F(CharLayerTest, SetPosition) {
    MemoryFile f{{'a', 'b', 10, 'c'}, 0};
    XioHandle *xio = MemoryStream(&f, XIO_READ, "first");
    EXPECT_EQ(XioGetCharValue(xio), 'a');
    ASSERT_EQ(XioSetPosition(xio, 40, 0, "renamed"), KS_OK);
    int32_t line = 0, column = 0;
    char name[5];
    ASSERT_EQ(XioQueryPosition(xio, &line, &column, name, sizeof name), KS_OK);
    EXPECT_EQ(line, 40);
    EXPECT_EQ(column, 1);  // unchanged: 0 keeps it
    EXPECT_STREQ(name, "rena");
    EXPECT_EQ(XioGetCharValue(xio), 'b');
    EXPECT_EQ(XioGetCharValue(xio), 10);
    EXPECT_EQ(XioGetCharValue(xio), 'c');
    ASSERT_EQ(XioQueryPosition(xio, &line, &column, nullptr, 0), KS_OK);
    EXPECT_EQ(line, 41);
    EXPECT_EQ(column, 1);
    // Setting the position on an empty ring changes the layer, and pushes nothing back.
    ASSERT_EQ(XioClearHistory(xio), KS_OK);
    ASSERT_EQ(XioSetPosition(xio, 7, 3, nullptr), KS_OK);
    EXPECT_EQ(XioUngetChar(xio), KSERR_OUT_OF_RESOURCES);
    EXPECT_EQ(xio->layers[0].line, 7);
    EXPECT_EQ(xio->layers[0].column, 3);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

// Over the system-file backend, with a read that falls through from an upper layer.
TEST_F(CharLayerTest, FileStreamsAndFallThrough) {
    rixtest::TempDir dir;
    rixtest::WriteFile(dir.file("t.txt"), Bytes{0xC3, 0xA9, 13, 10, 'z'});
    XioHandle *xio = nullptr;
    ASSERT_EQ(XioCreate(&xio, XIO_READ), KS_OK);
    ASSERT_EQ(XioOpenFile(xio, dir.file("t.txt").c_str()), KS_OK);
    ASSERT_EQ(XioSetEncoding(xio, XIO_ENC_UTF8), KS_OK);
    MemoryFile upper{{'u', 13}, 0};
    XioLayer layer{};
    layer.data.word[0] = reinterpret_cast<uintptr_t>(&upper);
    layer.read = chartest::MemRead;
    ASSERT_EQ(XioPushLayer(xio, &layer, "upper", 0), KS_OK);
    ASSERT_EQ(XioSetEncoding(xio, XIO_ENC_RAW), KS_OK);
    EXPECT_EQ(XioGetCharValue(xio), 'u');
    // The CR of the upper layer looks past its end into the file below, which is UTF-8.
    EXPECT_EQ(XioGetCharValue(xio), 13);
    EXPECT_EQ(xio->top, 0);
    EXPECT_EQ(XioGetCharValue(xio), 0xE9);
    char name[64];
    ASSERT_EQ(XioQueryPosition(xio, nullptr, nullptr, name, sizeof name), KS_OK);
    EXPECT_STREQ(name, dir.file("t.txt").c_str());
    EXPECT_EQ(XioGetCharValue(xio), 10);
    EXPECT_EQ(XioTell(xio), 4);
    EXPECT_EQ(XioGetCharValue(xio), 'z');
    EXPECT_EQ(XioGetCharValue(xio), XIO_CHAR_EOF);
    EXPECT_EQ(XioClose(xio), KS_OK);
}

}  // namespace
