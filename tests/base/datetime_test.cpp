// Date-time record: conversions, formatting, comparison, difference and addition.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ksdatetime.h"

// Same compares records byte for byte, so the record must hold no padding. A two-byte year and six
// one-byte fields make exactly 8.
static_assert(sizeof(KsDateTime) == 8);
static_assert(offsetof(KsDateTime, month) == 2 && offsetof(KsDateTime, hundredths) == 7);

namespace {

// The casts keep just the low bits: a month of 256 would turn into 0. Callers stay within 65535
// for the year and 255 for the other fields.
KsDateTime Dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int hs = 0) {
    return KsDateTime{static_cast<uint16_t>(y), static_cast<uint8_t>(mo), static_cast<uint8_t>(d), static_cast<uint8_t>(h),
                      static_cast<uint8_t>(mi), static_cast<uint8_t>(s), static_cast<uint8_t>(hs)};
}

bool Same(const KsDateTime &a, const KsDateTime &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Runs with a fixed local zone (a POSIX rule, no zone database needed).
class DateTimeTests : public ::testing::Test {
protected:
    // The rule puts local time one hour ahead of UTC, with summer time from the last Sunday in
    // March to the last Sunday in October, 3:00 local time.
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        // The text is copied before setenv runs, because the pointer from getenv may no longer
        // hold the old value afterwards.
        if (hadTz_) savedTz_ = tz;
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    void TearDown() override {
        // The flag tells a variable that was unset from one that was set to nothing, which
        // savedTz_ alone could not do.
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library takes over the restored zone here; changing the variable alone need not
        // affect later conversions.
        tzset();
    }

private:
    bool hadTz_ = false;
    std::string savedTz_;
};

TEST_F(DateTimeTests, Format) {
    char out[KSDATETIME_TEXT_SIZE];
    KsDateTime dt = Dt(2026, 12, 19, 14, 5, 31, 0);
    // The result counts the digits without the terminator: 4 for the year and 2 for each of the
    // six other fields.
    EXPECT_EQ(KsDateTimeFormat(out, &dt), 16);
    EXPECT_STREQ(out, "2026121914053100");
    // Fields beyond their usual widths never write past the 17 bytes.
    char guarded[KSDATETIME_TEXT_SIZE + 8];
    std::memset(guarded, '#', sizeof guarded);
    // Printed in full, these values would need 5 + 6 * 3 = 23 characters, so an unbounded
    // formatter would run into the '#' bytes.
    KsDateTime odd = Dt(65535, 255, 255, 255, 255, 255, 255);
    EXPECT_EQ(KsDateTimeFormat(guarded, &odd), 16);
    EXPECT_EQ(guarded[16], '\0');
    EXPECT_EQ(guarded[17], '#');
}

TEST_F(DateTimeTests, Compare) {
    struct Case {
        KsDateTime a, b;
        int sign;
    } cases[] = {
        {Dt(2026, 1, 1, 0, 0, 0, 1), Dt(2026, 1, 1, 0, 0, 0, 2), -1},
        {Dt(2026, 1, 1), Dt(2026, 1, 1), 0},
        {Dt(2027, 1, 1), Dt(2026, 12, 31, 23, 59, 59, 99), 1},
        {Dt(10000, 1, 1), Dt(9999, 12, 31), 1},  // five-digit years order as numbers
        {Dt(2026, 100, 1), Dt(2026, 99, 1), 1},
    };
    for (const Case &c : cases) {
        int r = KsDateTimeCompare(&c.a, &c.b);
        // The table fixes just the direction of the order, so the result is reduced to -1, 0 or 1
        // first.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
    KsDateTime a = Dt(2026, 1, 1, 0, 0, 0, 5), b = Dt(2026, 1, 1, 0, 0, 0, 2);
    EXPECT_EQ(KsDateTimeCompare(&a, &b), 3);  // the difference of the first differing digits
}

TEST_F(DateTimeTests, TmConversions) {
    struct tm tm;
    // Year 85 and month 0 come through unchanged: neither 1900 nor 1 is taken off them.
    KsDateTime dt = Dt(85, 0, 3, 4, 5, 6, 7);
    ASSERT_EQ(KsDateTimeToTm(&tm, &dt, 0), KS_OK);
    EXPECT_EQ(tm.tm_year, 85);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 3);
    EXPECT_EQ(tm.tm_wday, 0);
    EXPECT_EQ(tm.tm_isdst, -1);
    dt = Dt(2026, 7, 1, 12);
    ASSERT_EQ(KsDateTimeToTm(&tm, &dt, 0), KS_OK);
    EXPECT_EQ(tm.tm_year, 126);
    EXPECT_EQ(tm.tm_mon, 6);
    // With 1 as the last argument the year and month keep the record's own numbers, 2026 and 7,
    // where 0 gave 126 and 6 as struct tm counts them.
    ASSERT_EQ(KsDateTimeToTm(&tm, &dt, 1), KS_OK);
    EXPECT_EQ(tm.tm_year, 2026);
    EXPECT_EQ(tm.tm_mon, 7);

    struct tm in = {};
    in.tm_year = 126;
    in.tm_mon = 11;
    in.tm_mday = 19;
    in.tm_hour = 14;
    in.tm_min = 5;
    in.tm_sec = 31;
    KsDateTime back;
    // The way back adds 1900 to 126 and 1 to month 11. A struct tm has no hundredths, so they come
    // out as 0.
    ASSERT_EQ(KsDateTimeFromTm(&back, &in), KS_OK);
    EXPECT_TRUE(Same(back, Dt(2026, 12, 19, 14, 5, 31, 0)));

    KsDateTime now;
    ASSERT_EQ(KsDateTimeNow(&now), KS_OK);
    EXPECT_GE(now.year, 2024);
    EXPECT_EQ(now.hundredths, 0);
}

TEST_F(DateTimeTests, Diff) {
    KsDateTime a = Dt(2027, 1, 1), b = Dt(2026, 12, 31, 23, 59, 0);
    double d = 0;
    // The result is the first time minus the second, in seconds: midnight less 23:59:00 is 60.
    ASSERT_EQ(KsDateTimeDiff(&a, &b, &d), KS_OK);
    EXPECT_DOUBLE_EQ(d, 60.0);
    ASSERT_EQ(KsDateTimeDiff(&b, &a, &d), KS_OK);
    EXPECT_DOUBLE_EQ(d, -60.0);
}

// The span is added field by field and then carried: 23:30 plus 70 minutes is 0:40 the next day.
// The base's 55 hundredths are dropped. The day across the October change lasts 25 hours, so
// adding a flat 24 hours would give 11:00 instead of 12:00.
TEST_F(DateTimeTests, Add) {
    struct Case {
        KsDateTime base, span, expected;
    } cases[] = {
        {Dt(2026, 12, 31, 10, 0, 0, 55), Dt(0, 0, 1), Dt(2027, 1, 1, 10, 0, 0, 0)},
        {Dt(2026, 1, 31, 23, 30), Dt(0, 0, 0, 0, 70), Dt(2026, 2, 1, 0, 40)},
        // Summer time: one day later is the same wall-clock time.
        {Dt(2026, 7, 1, 12), Dt(0, 0, 1), Dt(2026, 7, 2, 12)},
        // Across the change to winter time (25 October 2026).
        {Dt(2026, 10, 24, 12), Dt(0, 0, 1), Dt(2026, 10, 25, 12)},
        {Dt(2026, 3, 15), Dt(1, 2, 0), Dt(2027, 5, 15)},
    };
    for (const Case &c : cases) {
        KsDateTime out = Dt(1, 1, 1);
        ASSERT_EQ(KsDateTimeAdd(&out, &c.base, &c.span), KS_OK);
        char got[KSDATETIME_TEXT_SIZE], want[KSDATETIME_TEXT_SIZE];
        KsDateTimeFormat(got, &out);
        KsDateTimeFormat(want, &c.expected);
        EXPECT_STREQ(got, want);
    }
    // A sum beyond the record's years is refused and leaves the output alone.
    KsDateTime base = Dt(65000, 1, 1), span = Dt(65000, 0, 0), out = Dt(1, 2, 3);
    // The years add up to 130000, more than the 65535 a 16-bit year can hold; cut to 16 bits it
    // would read 64464.
    EXPECT_EQ(KsDateTimeAdd(&out, &base, &span), KSERR_ILLEGAL_PARAMETER);
    EXPECT_TRUE(Same(out, Dt(1, 2, 3)));
}

}  // namespace
