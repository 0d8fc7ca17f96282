// Paper sizes, lengths with units, rotation of sizes and points, rectangles.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ksbutil.h"
#include "ksrc.h"

namespace {

// Sizes are in hundredths of a millimetre, so A4 is 21000 by 29700. Names are found regardless of
// case. For an unknown or empty name the outputs keep their starting values, -1 and 0. Each size
// found by name is looked up again by its id and has to be the same.
TEST(Units, PaperSizesByNameAndId) {
    struct Case {
        const char *name;
        KsRc rc;
        int32_t width, height;
        unsigned id;
    } cases[] = {
        {"a4", KS_OK, 21000, 29700, 7},        {"A4", KS_OK, 21000, 29700, 7},
        {"4A0", KS_OK, 168200, 237800, 1},     {"A2", KS_OK, 42000, 59400, 5},
        {"Letter", KS_OK, 21590, 27940, 51},   {"LEDGER", KS_OK, 43180, 27940, 57},
        {"c65", KS_OK, 11400, 22900, 32},      {"id-1", KS_OK, 8560, 5398, 48},
        {"QUARTO", KS_OK, 21500, 27500, 61},   {"Env9", KS_OK, 7836, 20511, 65},
        {"FANFOLDUS", KS_OK, 37783, 27940, 72}, {"chou1", KS_OK, 14200, 33200, 90},
        {"FURUSU10", KS_OK, 23500, 12000, 107}, {"A11", KSERR_NOT_FOUND, -1, -1, 0},
        {"FOLIO", KSERR_NOT_FOUND, -1, -1, 0},  // no standard fixes it
        {"", KSERR_ILLEGAL_PARAMETER, -1, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t w = -1, h = -1;
        unsigned char id = 0;
        EXPECT_EQ(UtlQueryPaperSize(&w, &h, &id, c.name), c.rc);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(id, c.id);
        if (c.rc == KS_OK) {
            int32_t w2 = -1, h2 = -1;
            EXPECT_EQ(UtlQueryPaperSizeById(&w2, &h2, id), KS_OK);
            EXPECT_EQ(w2, c.width);
            EXPECT_EQ(h2, c.height);
        }
    }
    EXPECT_EQ(UtlQueryPaperSize(nullptr, nullptr, nullptr, nullptr), KSERR_ILLEGAL_PARAMETER);
    // 0 and 116 lie just outside the range of ids.
    EXPECT_EQ(UtlQueryPaperSizeById(nullptr, nullptr, 0), KSERR_NOT_FOUND);
    EXPECT_EQ(UtlQueryPaperSizeById(nullptr, nullptr, 116), KSERR_NOT_FOUND);
    // Every answered row has its id and a positive size; ids run 1 to 115.
    int answered = 0;
    for (int id = 1; id <= 115; ++id) {
        int32_t w = 0, h = 0;
        if (UtlQueryPaperSizeById(&w, &h, static_cast<unsigned char>(id)) != KS_OK) continue;
        ++answered;
        EXPECT_GT(w, 0) << id;
        EXPECT_GT(h, 0) << id;
    }
    // 19 of the 115 ids have no size and are answered with an error. Adding or removing a size
    // changes this number.
    EXPECT_EQ(answered, 115 - 19);
}

// Values are in hundredths of a millimetre: 12pt is 12 x 2540 / 72 = 423.3, stored as 423.
// Characters and lines need cpi or lpi: 3 ch at 10 per inch is 762, while without cpi it is a
// syntax error that still hands out the bare 3. Only zero may stand without a unit.
TEST(Units, ParseLength) {
    struct Case {
        const char *text;
        int32_t cpi, lpi, dpi;
        KsRc rc;
        int32_t value, pixels;
    } cases[] = {
        {"12pt", 0, 0, 0, KS_OK, 423, -7},
        {"-12pt", 0, 0, 0, KS_OK, -423, -7},
        {"1 in", 0, 0, 0, KS_OK, 2540, -7},
        {" + 2 inch", 0, 0, 0, KS_OK, 5080, -7},
        {"3mm", 0, 0, 0, KS_OK, 300, -7},
        {"4CM", 0, 0, 0, KS_OK, 4000, -7},
        {"1dm", 0, 0, 0, KS_OK, 10000, -7},
        {"2m", 0, 0, 0, KS_OK, 200000, -7},
        {"7tcm", 0, 0, 0, KS_OK, 7, -7},
        {"1440tw", 0, 0, 0, KS_OK, 2540, -7},
        {"3 ch", 10, 0, 0, KS_OK, 762, -7},
        {"3 ch", 0, 0, 0, KSERR_SYNTAX, 3, -7},
        {"6ln", 0, 6, 0, KS_OK, 2540, -7},
        {"10", 0, 0, 0, KSERR_SYNTAX, 10, -7},
        {"1 mm ", 0, 0, 0, KSERR_SYNTAX, 1, -7},  // a trailing blank is part of the unit
        {"0", 0, 0, 0, KS_OK, 0, -7},
        {"mm", 0, 0, 0, KS_OK, 0, -7},
        {"2540tcm", 0, 0, 300, KS_OK, 2540, 300},
        {"-2540tcm", 0, 0, 300, KS_OK, -2540, -300},
        {"2m", 0, 0, 300, KS_OK, 200000, 23622},  // 64-bit product: 11811 x 200000
        {"30000m", 0, 0, 0, KSERR_SYNTAX, -9, -7},           // 3e9 / 100 mm: beyond 32 bits
        {"20000m", 0, 0, 3000, KSERR_SYNTAX, -9, -7},  // pixels beyond 32 bits
        {"99999999999999999999in", 0, 0, 0, KSERR_SYNTAX, -9, -7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // These starting values show what was left alone: pixels stay at -7 when dpi is 0, and
        // when either result leaves the 32-bit range, neither output is written.
        int32_t value = -9, pixels = -7;
        EXPECT_EQ(UtlParseLength(c.text, c.cpi, c.lpi, c.dpi, &value, &pixels), c.rc);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(pixels, c.pixels);
    }
    EXPECT_EQ(UtlParseLength(nullptr, 0, 0, 0, nullptr, nullptr), KSERR_ILLEGAL_PARAMETER);
}

// The expected box is |w cos| + |h sin| by |w sin| + |h cos|, cut to whole numbers. At 30 degrees,
// 100 by 50 gives 86.6 + 25 = 111 and 50 + 43.3 = 93. The absolute values keep it positive in
// every quadrant.
TEST(Units, RotatedSizeIsTheBoundingBoxInEveryQuadrant) {
    for (double deg : {0.0, 90.0, 180.0, 270.0, 30.0, -30.0, 135.0, 200.0, 300.0, 45.0, 1.0}) {
        SCOPED_TRACE(deg);
        int32_t size[2] = {100, 50};
        UtlRotateSize(size, deg);
        // The computed cosine of 90 degrees is not exactly 0, and cutting off decimals could lose
        // a unit, so quarter turns are checked against exact numbers.
        if (deg == 90 || deg == 270) {
            EXPECT_EQ(size[0], 50);
            EXPECT_EQ(size[1], 100);
            continue;
        }
        const double r = deg * 4.0 * std::atan(1.0) / 180;
        EXPECT_EQ(size[0], static_cast<int32_t>(std::fabs(100 * std::cos(r)) + std::fabs(50 * std::sin(r))));
        EXPECT_EQ(size[1], static_cast<int32_t>(std::fabs(100 * std::sin(r)) + std::fabs(50 * std::cos(r))));
    }
    int32_t p[2] = {10, 0};
    // A turn by 90 degrees takes (x, y) to (y, -x), which is counter-clockwise when y grows
    // downwards. 270 degrees gives (-y, x), so (3, 4) becomes (-4, 3).
    UtlRotatePoint(p, 90);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], -10);
    UtlSetPoint(p, 3, 4);
    UtlRotatePoint(p, 270);
    EXPECT_EQ(p[0], -4);
    EXPECT_EQ(p[1], 3);
}

// A rectangle is given as x, y, width and height. Its right and lower edges lie outside: with 0,
// 0, 10, 10 the point 9, 9 is inside and 10, 0 is not. Rectangles that only touch have no
// intersection, and the result is then set to zeros.
TEST(Units, Rectangles) {
    RECT r, q, out;
    UtlSetRECT(&r, 0, 0, 10, 10);
    EXPECT_EQ(UtlIsPointInRECT(&r, UtlSetRECT(&q, 9, 9, 0, 0)), 1);
    EXPECT_EQ(UtlIsPointInRECT(&r, UtlSetRECT(&q, 10, 0, 0, 0)), 0);
    EXPECT_EQ(UtlIntersectRECT(&out, &r, UtlSetRECT(&q, 10, 0, 5, 5)), 0);
    EXPECT_EQ(UtlEqualRECT(&out, UtlSetRECT(&q, 0, 0, 0, 0)), 1);
    EXPECT_EQ(UtlIntersectRECT(&out, &r, UtlSetRECT(&q, 5, -2, 10, 4)), 1);
    EXPECT_EQ(UtlEqualRECT(&out, UtlSetRECT(&q, 5, 0, 5, 2)), 1);
    int32_t inside = -1;
    UtlIsRECTInRECT(UtlSetRECT(&q, 2, 2, 8, 8), &r, &inside);
    EXPECT_EQ(inside, 1);
    // 2 + 9 = 11 goes beyond the edge at 10, while 2 + 8 above just reaches it.
    UtlIsRECTInRECT(UtlSetRECT(&q, 2, 2, 9, 8), &r, &inside);
    EXPECT_EQ(inside, 0);
    // Edges near the 32-bit limit are summed without wrapping.
    UtlSetRECT(&q, INT32_MAX - 5, 0, 100, 100);
    EXPECT_EQ(UtlIsPointInRECT(&q, UtlSetRECT(&out, INT32_MAX - 1, 3, 0, 0)), 1);
    UtlSetRECT(&q, -5, 3, 4, 20);
    // The union replaces the first rectangle: x runs from -5 to 10 and y from 0 to 23, so the size
    // is 15 by 23.
    UtlUnionRECT(&r, &q);
    EXPECT_EQ(UtlEqualRECT(&r, UtlSetRECT(&q, -5, 0, 15, 23)), 1);
    int32_t sum = -1;
    EXPECT_EQ(*UtlDigitSum(1234, &sum), 10);
    // A negative number has the digit sum 0.
    EXPECT_EQ(*UtlDigitSum(-5, &sum), 0);
    int32_t pair[2] = {1, 2};
    UtlSwapSize(pair);
    EXPECT_EQ(pair[0], 2);
    EXPECT_EQ(pair[1], 1);
}

}  // namespace
