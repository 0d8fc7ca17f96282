// Paper sizes, lengths with units, points, sizes and rectangles.
//
// The rotated size is the true bounding box in every quadrant, lengths are converted in 64 bits
// (a value or pixel count outside 32 bits answers 37), and rectangle edges are summed in 64 bits.
#include "ksbutil.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ksascii.hpp"
#include "kstrace.h"

// Answers paper sizes from a fixed table, turns texts such as "12 pt" into 1/100 mm and pixels,
// and does integer arithmetic on pairs and rectangles. Both paper queries find a row and hand it
// to Answer, which converts it to 1/100 mm, the unit UtlParseLength also stores. The point and
// size helpers end in UtlSetPair or UtlSwapInt and return the caller's own array, so calls can be
// nested. Rectangles are an origin with extents, so a far edge is computed as x + cx or y + cy. No
// state is kept between calls; results go to the caller's memory.
static const char KS_SRC[] = "ksbutil";

namespace {

// Rows marked MM hold 1/100 mm, so 21000 is 210 mm.
constexpr uint8_t MM = KSPAPER_UNIT_MM100;
// Rows marked IN hold 1/1000 inch, so 8500 is 8.5 inches; Answer converts them before they leave.
constexpr uint8_t IN = KSPAPER_UNIT_INCH1000;

// The built-in paper table, by id. Portrait unless a standard stores a size landscape.
// Rows of width and height 0 have no size fixed by a published standard and are not answered:
// FOLIO, NOTE, the two German fanfold sizes and the traditional British book sizes.
const KsPaperSize kPapers[115] = {
    // ISO 216, A series.
    {1, "4A0", 168200, 237800, MM}, {2, "2A0", 118900, 168200, MM}, {3, "A0", 84100, 118900, MM},
    {4, "A1", 59400, 84100, MM}, {5, "A2", 42000, 59400, MM}, {6, "A3", 29700, 42000, MM},
    {7, "A4", 21000, 29700, MM}, {8, "A5", 14800, 21000, MM}, {9, "A6", 10500, 14800, MM},
    {10, "A7", 7400, 10500, MM}, {11, "A8", 5200, 7400, MM}, {12, "A9", 3700, 5200, MM},
    {13, "A10", 2600, 3700, MM},
    // ISO 216, B series.
    {14, "B0", 100000, 141400, MM}, {15, "B1", 70700, 100000, MM}, {16, "B2", 50000, 70700, MM},
    {17, "B3", 35300, 50000, MM}, {18, "B4", 25000, 35300, MM}, {19, "B5", 17600, 25000, MM},
    {20, "B6", 12500, 17600, MM}, {21, "B7", 8800, 12500, MM}, {22, "B8", 6200, 8800, MM},
    {23, "B9", 4400, 6200, MM}, {24, "B10", 3100, 4400, MM},
    // ISO 269, C series envelopes and DL.
    {25, "C0", 91700, 129700, MM}, {26, "C1", 64800, 91700, MM}, {27, "C2", 45800, 64800, MM},
    {28, "C3", 32400, 45800, MM}, {29, "C4", 22900, 32400, MM}, {30, "C5", 16200, 22900, MM},
    {31, "C6", 11400, 16200, MM}, {32, "C65", 11400, 22900, MM}, {33, "C7", 8100, 11400, MM},
    {34, "C8", 5700, 8100, MM}, {35, "C9", 4000, 5700, MM}, {36, "C10", 2800, 4000, MM},
    {37, "DL", 11000, 22000, MM},
    // ISO 217, RA and SRA untrimmed sizes.
    {38, "RA0", 86000, 122000, MM}, {39, "RA1", 61000, 86000, MM}, {40, "RA2", 43000, 61000, MM},
    {41, "RA3", 30500, 43000, MM}, {42, "RA4", 21500, 30500, MM}, {43, "SRA0", 90000, 128000, MM},
    {44, "SRA1", 64000, 90000, MM}, {45, "SRA2", 45000, 64000, MM}, {46, "SRA3", 32000, 45000, MM},
    {47, "SRA4", 22500, 32000, MM},
    // ISO/IEC 7810 identification cards, landscape.
    {48, "ID-1", 8560, 5398, MM}, {49, "ID-2", 10500, 7400, MM}, {50, "ID-3", 12500, 8800, MM},
    // North American sizes: ANSI/ASME Y14.1 (LETTER, C, D and E sheets, TABLOID and LEDGER as
    // ANSI B) and the common US trade sizes.
    {51, "LETTER", 8500, 11000, IN}, {52, "LEGAL", 8500, 14000, IN}, {53, "CSHEET", 17000, 22000, IN},
    {54, "DSHEET", 22000, 34000, IN}, {55, "ESHEET", 34000, 44000, IN}, {56, "TABLOID", 11000, 17000, IN},
    {57, "LEDGER", 17000, 11000, IN}, {58, "STATEMENT", 5500, 8500, IN}, {59, "EXECUTIVE", 7250, 10500, IN},
    {60, "FOLIO", 0, 0, IN}, {61, "QUARTO", 21500, 27500, MM}, {62, "10X14", 10000, 14000, IN},
    {63, "11X17", 11000, 17000, IN}, {64, "NOTE", 0, 0, IN},
    // US trade envelopes (commercial numbers 9 to 14, Monarch, 6 3/4 personal) and the US
    // standard fanfold, landscape.
    {65, "ENV9", 3085, 8075, IN}, {66, "ENV10", 4125, 9500, IN}, {67, "ENV11", 4500, 10375, IN},
    {68, "ENV12", 4750, 11000, IN}, {69, "ENV14", 5000, 11500, IN}, {70, "MONARCH", 3875, 7500, IN},
    {71, "PERSONAL", 3625, 6500, IN}, {72, "FANFOLDUS", 14875, 11000, IN},
    {73, "FANFOLDSTDGERMAN", 0, 0, IN}, {74, "FANFOLDLGLGERMAN", 0, 0, IN},
    // Traditional British book sizes: no standard fixes them.
    {75, "IMPERIALFOLIO", 0, 0, IN}, {76, "IMPERIALQUARTO", 0, 0, IN}, {77, "IMPERIALOCTAVO", 0, 0, IN},
    {78, "ROYALFOLIO", 0, 0, IN}, {79, "ROYALQUARTO", 0, 0, IN}, {80, "ROYALOCTAVO", 0, 0, IN},
    {81, "CROWNFOLIO", 0, 0, IN}, {82, "CROWNQUARTO", 0, 0, IN}, {83, "CROWNOCTAVO", 0, 0, IN},
    {84, "FOOLSCAPFOLIO", 0, 0, IN}, {85, "FOOLSCAPQUARTO", 0, 0, IN}, {86, "FOOLSCAPOCTAVO", 0, 0, IN},
    {87, "MEDIUMQUARTO", 0, 0, IN}, {88, "DEMYQUARTO", 0, 0, IN}, {89, "DEMYOCTAVO", 0, 0, IN},
    // JIS S 5502 envelopes: long (chou), square (kaku) and western (you, landscape).
    {90, "CHOU1", 14200, 33200, MM}, {91, "CHOU2", 11900, 27700, MM}, {92, "CHOU3", 12000, 23500, MM},
    {93, "CHOU31", 10500, 23500, MM}, {94, "CHOU30", 9200, 23500, MM}, {95, "CHOU40", 9000, 22500, MM},
    {96, "CHOU4", 9000, 20500, MM}, {97, "KAKUA3", 32000, 44000, MM}, {98, "KAKU0", 28700, 38200, MM},
    {99, "KAKU1", 27000, 38200, MM}, {100, "KAKU2", 24000, 33200, MM}, {101, "KAKU3", 21600, 27700, MM},
    {102, "KAKU4", 19700, 26700, MM}, {103, "KAKU5", 19000, 24000, MM}, {104, "KAKU6", 16200, 22900, MM},
    {105, "KAKU7", 14200, 20500, MM}, {106, "KAKU8", 11900, 19700, MM}, {107, "FURUSU10", 23500, 12000, MM},
    {108, "YOU0", 23500, 12000, MM}, {109, "YOU1", 17600, 12000, MM}, {110, "YOU2", 16200, 11400, MM},
    {111, "YOU3", 14800, 9800, MM}, {112, "YOU4", 23500, 10500, MM}, {113, "YOU5", 21700, 9500, MM},
    {114, "YOU6", 19000, 9800, MM}, {115, "YOU7", 16500, 9200, MM},
};

// Multiplies by 2.54 in integers and rounds half away from zero, for which the added 50 takes the
// sign of v. Example: 3085 gives (783590 + 50) / 100 = 7836. The product stays in 32 bits, which
// holds for the table's values of at most 44000.
int32_t InchToMm100(int32_t v) { return v >= 0 ? (v * 254 + 50) / 100 : (v * 254 - 50) / 100; }

// Shared tail of both paper queries. Each output pointer may be null when the caller does not want
// that result.
KsRc Answer(const KsPaperSize &row, int32_t *width, int32_t *height, unsigned char *id) {
    // Tested before the outputs are touched, so a row without a size leaves the caller's variables
    // as they were.
    if (row.width == 0 && row.height == 0) return KSERR_NOT_FOUND;
    if (id) *id = row.id;
    switch (row.unit) {
    case MM:
        if (width) *width = row.width;
        if (height) *height = row.height;
        break;
    case IN:
        if (width) *width = InchToMm100(row.width);
        if (height) *height = InchToMm100(row.height);
        break;
    default:
        KS_FATAL("Invalid unit in table: '%d'", static_cast<int>(row.unit));
        break;
    }
    return KS_OK;
}

// Walks until either string ends; the last comparison is then true just when both ended together.
// "a4" matches "A4", while "A4" against "A4x" compares NUL with 'x' and fails.
bool EqualIgnoringCase(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (ks::Upper(*a) != ks::Upper(*b)) return false;
    return *a == *b;
}

// atan(1) is a quarter of pi.
const double kPi = 4.0 * std::atan(1.0);

// Drops the fraction toward zero, so 70.7 becomes 70 and -70.7 becomes -70.
int32_t Trunc(double v) { return static_cast<int32_t>(v); }

// Must be asked before a 64-bit result is narrowed, since the cast itself would not report a lost
// value.
bool FitsI32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

extern "C" {

// Scans the table in order and answers the first row whose name matches without regard to case.
// The outputs stay untouched when no name matches.
KsRc UtlQueryPaperSize(int32_t *width, int32_t *height, unsigned char *id, const char *name) {
    if (!name || !*name) return KSERR_ILLEGAL_PARAMETER;
    for (const KsPaperSize &row : kPapers)
        if (EqualIgnoringCase(row.name, name)) return Answer(row, width, height, id);
    return KSERR_NOT_FOUND;
}

KsRc UtlQueryPaperSizeById(int32_t *width, int32_t *height, unsigned char id) {
    // The bounds also protect the subtraction below: id 0 would index before the table. The direct
    // lookup requires the rows to stay in id order without gaps, row n at index n - 1.
    if (id < 1 || id > 115) return KSERR_NOT_FOUND;
    return Answer(kPapers[id - 1], width, height, nullptr);
}

// Reads an optional sign, decimal digits and a unit, then stores the length in 1/100 mm and, if
// asked, in pixels. Blanks may surround the sign and precede the unit. There are no fractions: in
// "1.5 mm" the unit would be ".5 mm", which is unknown.
KsRc UtlParseLength(const char *text, int32_t charsPerInch, int32_t linesPerInch, int32_t dpi, int32_t *value,
                    int32_t *pixels) {
    if (!text) return KSERR_ILLEGAL_PARAMETER;
    const char *p = text;
    while (ks::IsWhite(*p)) ++p;
    bool negative = false;
    // The increment happens for either sign, while the comparison looks at the character before
    // it.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    while (ks::IsWhite(*p)) ++p;
    // Text without a digit counts as the value 0 and succeeds; pixels is not written on this path.
    if (*p < '0' || *p > '9') {
        TrcError(nullptr, KS_SRC, __LINE__, "No value was given in '%s' ... defaulting to %d\n", text, 0);
        if (value) *value = 0;
        return KS_OK;
    }
    // Digits beyond what 32 bits can hold in 1/100 mm are refused, never wrapped.
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Tested after each digit, so v never exceeds about ten times the limit before it is
        // refused. The largest factor below, 100000 for metres, then still gives a product within
        // 64 bits.
        if (v > (int64_t{1} << 40)) {
            KS_FATAL("Length '%s' is too large", text);
            return KS_REPORT(KSERR_SYNTAX);
        }
    }
    while (ks::IsWhite(*p)) ++p;
    // The unit is the whole rest of the text, so anything after it, even a blank, makes it a
    // different name.
    const char *unit = p;
    auto is = [unit](const char *name) { return EqualIgnoringCase(unit, name); };
    int64_t converted = 0;
    KsRc rc = KS_OK;
    // Fractions of an inch add half the divisor to round to nearest: 12 pt gives (30480 + 36) / 72
    // = 423. "ch" and "ln" are recognised just when their density is nonzero, which also keeps the
    // division from dividing by zero. At 6 lines per inch, 1 ln gives (2540 + 3) / 6 = 423. A zero
    // needs no known unit, as it is the same length in each.
    if (is("tcm")) converted = v;
    else if (is("mm")) converted = v * 100;
    else if (is("cm")) converted = v * 1000;
    else if (is("dm")) converted = v * 10000;
    else if (is("m")) converted = v * 100000;
    else if (is("in") || is("inch")) converted = v * 2540;
    else if (is("pt")) converted = (v * 2540 + 36) / 72;
    else if (is("tw")) converted = (v * 2540 + 720) / 1440;
    else if (charsPerInch != 0 && is("ch")) converted = (v * 2540 + charsPerInch / 2) / charsPerInch;
    else if (linesPerInch != 0 && is("ln")) converted = (v * 2540 + linesPerInch / 2) / linesPerInch;
    else if (v == 0) converted = 0;
    else {
        // The buffer has room for the base list and both additions, 31 characters and the
        // terminator.
        char list[64] = "tcm, mm, cm, in, pt, tw";
        if (charsPerInch != 0) std::strcat(list, ", ch");
        if (linesPerInch != 0) std::strcat(list, ", ln");
        KS_FATAL("Illegal unit '%s', allowed inputs are %s.\n", unit, list);
        // The bare number is still stored as if it were 1/100 mm, and the error code tells the
        // caller that the unit was not understood.
        converted = v;
        rc = KSERR_SYNTAX;
    }
    // Applied after the rounding, so -12 pt is exactly the negative of 12 pt.
    if (negative) converted = -converted;
    // Returns before either output is written, as does the pixel check below; value and pixels are
    // therefore stored together or not at all.
    if (!FitsI32(converted)) {
        KS_FATAL("Length '%s' does not fit 32 bits", text);
        return KS_REPORT(KSERR_SYNTAX);
    }
    if (pixels && dpi != 0) {
        // Converts dots per inch to dots per metre, rounded: 300 dpi gives 3000127 / 254 = 11811.
        // A metre has 100000 units of 1/100 mm, so 2540 of them (one inch) become (29999940 +
        // 50000) / 100000 = 300 pixels.
        const int64_t dpm = (static_cast<int64_t>(dpi) * 10000 + 127) / 254;
        const int64_t px = converted >= 0 ? (dpm * converted + 50000) / 100000 : (dpm * converted - 50000) / 100000;
        if (!FitsI32(px)) {
            KS_FATAL("Length '%s' is %lld pixels at %d dpi", text, static_cast<long long>(px), static_cast<int>(dpi));
            return KS_REPORT(KSERR_SYNTAX);
        }
        *pixels = static_cast<int32_t>(px);
    }
    if (value) *value = static_cast<int32_t>(converted);
    return rc;
}

int32_t *UtlSetPair(int32_t pair[2], int32_t a, int32_t b) {
    pair[0] = a;
    pair[1] = b;
    return pair;
}
int32_t *UtlSetPoint(int32_t point[2], int32_t x, int32_t y) { return UtlSetPair(point, x, y); }
int32_t *UtlSetSize(int32_t size[2], int32_t cx, int32_t cy) { return UtlSetPair(size, cx, cy); }

// Returns the array itself, because UtlSwapInt returns its first argument.
int32_t *UtlSwapPair(int32_t pair[2]) { return UtlSwapInt(&pair[0], &pair[1]); }
int32_t *UtlSwapPoint(int32_t point[2]) { return UtlSwapPair(point); }
int32_t *UtlSwapSize(int32_t size[2]) { return UtlSwapPair(size); }

int32_t *UtlSwapInt(int32_t *a, int32_t *b) {
    const int32_t t = *a;
    *a = *b;
    *b = t;
    return a;
}

KsResolution *UtlSetResolution(KsResolution *record, int32_t x, int32_t y, unsigned char unit) {
    record->x = x;
    record->y = y;
    record->unit = unit;
    return record;
}

int32_t *UtlSetInts8(int32_t record[8], int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f,
                     int32_t g, int32_t h) {
    const int32_t v[8] = {a, b, c, d, e, f, g, h};
    std::memcpy(record, v, sizeof v);
    return record;
}

// The last two numbers are extents, not the far corner, and they rely on the member order x, y,
// cx, cy.
RECT *UtlSetRECT(RECT *rect, int32_t x, int32_t y, int32_t cx, int32_t cy) {
    *rect = RECT{x, y, cx, cy};
    return rect;
}

int32_t UtlEqualRECT(const RECT *a, const RECT *b) {
    return a->x == b->x && a->y == b->y && a->cx == b->cx && a->cy == b->cy ? 1 : 0;
}

// Adds the decimal digits from the right: 1234 gives 4 + 3 + 2 + 1 = 10. Zero and negative values
// give 0 because the loop does not start.
int32_t *UtlDigitSum(int32_t value, int32_t *sum) {
    int32_t s = 0;
    for (; value > 0; value /= 10) s += value % 10;
    *sum = s;
    return sum;
}

// Replaces the size with that of the upright box around the turned rectangle. 100 by 50 at 45
// degrees gives 150 * 0.7071 = 106 both ways.
void UtlRotateSize(int32_t size[2], double degrees) {
    // Right angles are handled without sine and cosine, whose tiny errors could drop a result just
    // below a whole number and lose 1 in the truncation.
    if (degrees == 0 || degrees == 180) return;
    if (degrees == 90 || degrees == 270) {
        UtlSwapPair(size);
        return;
    }
    const double r = degrees * kPi / 180;
    // Absolute values make the two projections add up in each quadrant instead of cancelling.
    const double c = std::fabs(std::cos(r)), s = std::fabs(std::sin(r));
    const double cx = std::fabs(static_cast<double>(size[0])), cy = std::fabs(static_cast<double>(size[1]));
    size[0] = Trunc(cx * c + cy * s);
    size[1] = Trunc(cx * s + cy * c);
}

void UtlRotatePoint(int32_t point[2], double degrees) {
    // Both coordinates are saved first, since each result needs both old values.
    const int32_t x = point[0], y = point[1];
    if (degrees == 0) return;
    // These are the exact results of the general formula below: (10, 0) becomes (0, -10) at 90
    // degrees. Other angles, such as -90 or 450, take the general path.
    if (degrees == 90) UtlSetPair(point, y, -x);
    else if (degrees == 180) UtlSetPair(point, -x, -y);
    else if (degrees == 270) UtlSetPair(point, -y, x);
    else {
        const double r = degrees * kPi / 180;
        point[0] = Trunc(x * std::cos(r) + y * std::sin(r));
        point[1] = Trunc(y * std::cos(r) - x * std::sin(r));
    }
}

// Shared edges count as inside, so a rectangle lies inside itself.
KsRc UtlIsRECTInRECT(const RECT *inner, const RECT *outer, int32_t *inside) {
    *inside = inner->x >= outer->x && inner->y >= outer->y &&
                      int64_t{inner->x} + inner->cx <= int64_t{outer->x} + outer->cx &&
                      int64_t{inner->y} + inner->cy <= int64_t{outer->y} + outer->cy
                  ? 1
                  : 0;
    return KS_OK;
}

// Enlarges rect to cover both. An empty rectangle still counts by its position: {10, 10, 5, 5}
// joined with {0, 0, 0, 0} becomes {0, 0, 15, 15}.
KsRc UtlUnionRECT(RECT *rect, const RECT *other) {
    int64_t x = rect->x, y = rect->y, right = int64_t{rect->x} + rect->cx, bottom = int64_t{rect->y} + rect->cy;
    if (other->x < x) x = other->x;
    if (other->y < y) y = other->y;
    if (int64_t{other->x} + other->cx > right) right = int64_t{other->x} + other->cx;
    if (int64_t{other->y} + other->cy > bottom) bottom = int64_t{other->y} + other->cy;
    rect->x = static_cast<int32_t>(x);
    rect->y = static_cast<int32_t>(y);
    // Two far-apart rectangles can span more than 32 bits hold; the extent is then capped, and the
    // far edge falls short.
    rect->cx = static_cast<int32_t>(std::min<int64_t>(right - x, INT32_MAX));
    rect->cy = static_cast<int32_t>(std::min<int64_t>(bottom - y, INT32_MAX));
    return KS_OK;
}

// The near edges belong to the rectangle and the far edges do not: with x 0 and cx 10, 9 is inside
// and 10 is outside. Just x and y of point are read.
int32_t UtlIsPointInRECT(const RECT *rect, const RECT *point) {
    return point->x >= rect->x && point->x < int64_t{rect->x} + rect->cx && point->y >= rect->y &&
                   point->y < int64_t{rect->y} + rect->cy
               ? 1
               : 0;
}

// Takes the larger near edge and the smaller far edge on each axis: {0, 0, 10, 10} and {5, 5, 10,
// 10} give {5, 5, 5, 5}. Rectangles that merely touch have an extent of 0 and do not intersect.
// out may be null, or one of the inputs, since it is written last.
int32_t UtlIntersectRECT(RECT *out, const RECT *a, const RECT *b) {
    const int64_t x = std::max(a->x, b->x), y = std::max(a->y, b->y);
    const int64_t cx = std::min(int64_t{a->x} + a->cx, int64_t{b->x} + b->cx) - x;
    const int64_t cy = std::min(int64_t{a->y} + a->cy, int64_t{b->y} + b->cy) - y;
    if (cx > 0 && cy > 0) {
        if (out) *out = RECT{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(cx),
                             static_cast<int32_t>(cy)};
        return 1;
    }
    if (out) *out = RECT{0, 0, 0, 0};
    return 0;
}

KsRc UtlDumpRECT(const RECT *rect, const char *label) {
    KS_FATAL("UtlDumpRECT '%s' x=%ld, y=%ld, cx=%ld, cy=%ld", label ? label : "", static_cast<long>(rect->x),
             static_cast<long>(rect->y), static_cast<long>(rect->cx), static_cast<long>(rect->cy));
    return KS_OK;
}

}  // extern "C"
