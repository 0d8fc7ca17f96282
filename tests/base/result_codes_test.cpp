/*
 * Pins down the texts that KsRcString returns for result codes. Each known text is one string with
 * two columns, the name padded with blanks to 27 characters and then the description, so adding 27
 * to the pointer skips the name. The first test checks samples, the column rule and the codes that
 * share a description. The second rebuilds all 53 texts from a table and compares them whole.
 * Codes from 53 upwards that are tried here give one fixed text without columns.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ksrc.h"

TEST(ResultCodes, TextsHaveNameFieldOf27Characters) {
    // The samples include both sides of the upper limit: 52 is the last known code and 53 the
    // first unknown one. 0x1001 shows that high bits count, since its low byte alone would be code
    // 1.
    struct Case { KsRc rc; const char *text; } cases[] = {
        {0, "KS_OK                      good return code"},
        {20, "KSERR_CANCELED             function canceled by user"},
        {44, "KSERR_OUT_OF_MEMORY        mem alloc failed"},
        {49, "KSERR_BUFFER_TOO_SMALL     more data available"},
        {52, "KSERR_DEFAULTS_USED        function uses default behavior"},
        {53, "KSERR...UNKNOWN..."},
        {0x1001, "KSERR...UNKNOWN..."},
        {0xFFFFFFFFu, "KSERR...UNKNOWN..."},
    };
    for (const auto &c : cases) EXPECT_STREQ(KsRcString(c.rc), c.text) << c.rc;
    for (KsRc rc = 0; rc <= 52; ++rc) {
        std::string t = KsRcString(rc);
        // Must stay an ASSERT, because the checks below index position 27 and need the text to be
        // longer than that.
        ASSERT_GT(t.size(), 27u) << rc;
        EXPECT_NE(t[27], ' ') << rc;
        // A blank at 26 and a non-blank at 27 fix the column edge from both sides. The longest
        // name, KSERR_PARAMETER_MISMATCH, has 24 characters and so leaves three blanks.
        EXPECT_EQ(t[26], ' ') << rc;
        EXPECT_NE(t.back(), ' ') << rc;
    }
    // Shared descriptions, distinct names.
    EXPECT_STREQ(KsRcString(39) + 27, KsRcString(42) + 27);
    // Codes 39 and 42 have the same description, so only the name column tells them apart; a
    // caller can't identify a code by its description.
    EXPECT_STRNE(KsRcString(39), KsRcString(42));
    EXPECT_STREQ(KsRcString(35) + 27, KsRcString(36) + 27);
}

// Every code's text in full: the name filled with blanks to 27 characters, then the description.
TEST(ResultCodes, EveryTextInFull) {
    // The position in the table is the code, so the order matters: entry 18 is KSERR_TIMEOUT. An
    // entry inserted in the middle would shift every later code by one.
    const struct {
        const char *name, *description;
    } table[] = {
        {"KS_OK", "good return code"},
        {"KSERR_ERROR", "unspecified error"},
        {"KSERR_ILLEGAL_PARAMETER", "illegal parameter"},
        {"KSERR_ILLEGAL_HANDLE", "illegal handle"},
        {"KSERR_ILLEGAL_FORMAT", "illegal format"},
        {"KSERR_PARAMETER_MISMATCH", "parameter mismatch"},
        {"KSERR_OUT_OF_RESOURCES", "out of resources"},
        {"KSERR_OUT_OF_RANGE", "parameter out of range"},
        {"KSERR_NOT_FOUND", "object not found"},
        {"KSERR_NOT_SUPPORTED", "method not supported"},
        {"KSERR_BUSY", "object is busy"},
        {"KSERR_FILE_OPEN", "error opening file"},
        {"KSERR_FILE_READ", "error reading file"},
        {"KSERR_FILE_WRITE", "error writing file"},
        {"KSERR_DISK_FULL", "disk full"},
        {"KSERR_EXISTS", "object already exists"},
        {"KSERR_ILLEGAL_USAGE", "function used in invalid way/context"},
        {"KSERR_INTERRUPTED", "function has been interrupted"},
        {"KSERR_TIMEOUT", "function has not been completed during specified time"},
        {"KSERR_OWNER_DIED", "owner of requested/used object died"},
        {"KSERR_CANCELED", "function canceled by user"},
        {"KSERR_FILE_CLOSE", "close file"},
        {"KSERR_NOT_IMPLEMENTED", "function not yet implemented for OS"},
        {"KSERR_FIREWALL", "a general firewall error"},
        {"KSERR_FILE_INFO", "file info failed"},
        {"KSERR_ACCESS", "access denied"},
        {"KSERR_FILE_ERASE", "error at erasing file"},
        {"KSERR_FILE_COPY", "error at file copy"},
        {"KSERR_MQUEUE_BUSY", "message queue is busy/full"},
        {"KSERR_DIRSEARCH_ALLOC", "allocate memory for directory search"},
        {"KSERR_DIRSEARCH_OPEN", "general open of directory search"},
        {"KSERR_DIRSEARCH_NEXT", "general find next error (also ok at read behind last item)"},
        {"KSERR_NOT_INITIALIZED", "not initialized error"},
        {"KSERR_IGNORED", "the operation was ignored"},
        {"KSERR_ENUM_NOMOREDATA", "no more enumeration data available"},
        {"KSERR_FILE_LOCKED", "locked target/source"},
        {"KSERR_DRIVE_LOCKED", "locked target/source"},
        {"KSERR_SYNTAX", "syntax error"},
        {"KSERR_NOT_COMPLETE", "parameters not complete"},
        {"KSERR_FILE_CREATE", "file open with create flag"},
        {"KSERR_NO_MORE_DATA", "no more data available"},
        {"KSERR_NESTING", "nesting error"},
        {"KSERR_FILE_SHARING", "file open with create flag"},
        {"KSERR_ARRAY_OVERFLOW", "an array has exceeded it's element count"},
        {"KSERR_OUT_OF_MEMORY", "mem alloc failed"},
        {"KSERR_TYPE_MISMATCH", "type mismatch"},
        {"KSERR_ILLEGAL_FUNCTION", "function not found"},
        {"KSERR_HANDLE_BUSY", "memory handle is in use and cannot be released"},
        {"KSERR_OBJECT_TOOLARGE", "object is to large to be inserted in parent object"},
        {"KSERR_BUFFER_TOO_SMALL", "more data available"},
        {"KSERR_EMPTY_DOC", "empty document"},
        {"KSERR_PROPERTY_NOT_SET", "property is not set"},
        {"KSERR_DEFAULTS_USED", "function uses default behavior"},
    };
    // Keeps the table and the loop below in step, since a shorter table would be read past its
    // end. A new code at the end changes this count, the loop limit and the first unknown code
    // tested last.
    static_assert(sizeof table / sizeof table[0] == 53);
    for (KsRc rc = 0; rc < 53; ++rc) {
        std::string want = table[rc].name;
        // Pads with blanks, so KS_OK with its 5 characters gets 22 of them. resize would also cut
        // a name longer than 27, so such a name would not push the description to the right.
        want.resize(27, ' ');
        want += table[rc].description;
        EXPECT_EQ(std::string(KsRcString(rc)), want) << rc;
    }
    EXPECT_STREQ(KsRcString(53), "KSERR...UNKNOWN...");
}
