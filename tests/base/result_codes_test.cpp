#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ksrc.h"

TEST(ResultCodes, TextsHaveNameFieldOf27Characters) {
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
        ASSERT_GT(t.size(), 27u) << rc;
        EXPECT_NE(t[27], ' ') << rc;
        EXPECT_EQ(t[26], ' ') << rc;
        EXPECT_NE(t.back(), ' ') << rc;
    }
    // Shared descriptions, distinct names.
    EXPECT_STREQ(KsRcString(39) + 27, KsRcString(42) + 27);
    EXPECT_STRNE(KsRcString(39), KsRcString(42));
    EXPECT_STREQ(KsRcString(35) + 27, KsRcString(36) + 27);
}
