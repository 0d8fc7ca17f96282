// Character data tables of the UCS-2 text functions.
#ifndef XIOUNIDATA_HPP
#define XIOUNIDATA_HPP

#include <cstdint>

#include "ksunicode.h"

namespace unc {

struct CaseRow {
    uint16_t codePoint;
    uint16_t upper;
    uint16_t lower;
};

using Range = UncRange;

constexpr int kCaseRows = 1398;
constexpr int kDigitRangeCount = 15;
constexpr int kLetterRangeCount = 202;

extern const CaseRow kCaseTable[kCaseRows];  // sorted by code point
extern const Range kDigitRanges[kDigitRangeCount];
extern const Range kLetterRanges[kLetterRangeCount];

}  // namespace unc

#endif
