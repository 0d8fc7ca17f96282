// KsDateTime: conversion to and from struct tm, formatting, comparison, difference and addition.
#include "ksdatetime.h"

#include <cstdio>
#include <cstring>

namespace {

// 16 digits for a record whose fields have their usual widths; never more than 23 characters.
int FormatFull(char (&out)[24], const KsDateTime *dt) {
    // The widths are minimums, so a month of 123 prints three digits and shifts everything after
    // it. The record 2024-03-05 07:08:09 with 10 hundredths gives 2024030507080910.
    return std::snprintf(out, sizeof out, "%04d%02d%02d%02d%02d%02d%02d", dt->year, dt->month, dt->day, dt->hour,
                         dt->minute, dt->second, dt->hundredths);
}

// Tests only upper bounds, not whether the date exists: month 99 passes. What matters is that the
// text then has fixed columns, so its character order equals time order.
bool UsualWidths(const KsDateTime *dt) {
    return dt->year <= 9999 && dt->month <= 99 && dt->day <= 99 && dt->hour <= 99 && dt->minute <= 99 &&
           dt->second <= 99 && dt->hundredths <= 99;
}

bool ToTime(const KsDateTime *dt, time_t &out) {
    struct tm tm;
    // Span 0 reads the record as a calendar date in local time. The hundredths have no place in
    // struct tm and are dropped.
    KsDateTimeToTm(&tm, dt, 0);
    out = mktime(&tm);
    return out != static_cast<time_t>(-1);
}

}  // namespace

extern "C" {

KsRc KsDateTimeNow(KsDateTime *out) {
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    time_t now = time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm)) return KSERR_ERROR;
    return KsDateTimeFromTm(out, &tm);
}

KsRc KsDateTimeFromTm(KsDateTime *out, const struct tm *tm) {
    if (!out || !tm) return KSERR_ILLEGAL_PARAMETER;
    // Also sets the hundredths to zero, for which struct tm has no field.
    std::memset(out, 0, sizeof *out);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 become 2024 and 3. The casts narrow
    // without a check, which is why KsDateTimeAdd tests the year before calling.
    out->year = static_cast<uint16_t>(tm->tm_year + 1900);
    out->month = static_cast<uint8_t>(tm->tm_mon + 1);
    out->day = static_cast<uint8_t>(tm->tm_mday);
    out->hour = static_cast<uint8_t>(tm->tm_hour);
    out->minute = static_cast<uint8_t>(tm->tm_min);
    out->second = static_cast<uint8_t>(tm->tm_sec);
    return KS_OK;
}

KsRc KsDateTimeToTm(struct tm *out, const KsDateTime *dt, int span) {
    if (!out || !dt) return KSERR_ILLEGAL_PARAMETER;
    std::memset(out, 0, sizeof *out);
    // A span holds amounts, not a date: month 1 means one month more, so neither year nor month is
    // shifted.
    if (span) {
        out->tm_year = dt->year;
        out->tm_mon = dt->month;
    } else {
        // A year below 1900 is taken as already counted from 1900: 99 stands for 1999. Month 0 is
        // treated as January.
        out->tm_year = dt->year >= 1900 ? dt->year - 1900 : dt->year;
        out->tm_mon = dt->month >= 1 ? dt->month - 1 : 0;
    }
    out->tm_mday = dt->day;
    out->tm_hour = dt->hour;
    out->tm_min = dt->minute;
    out->tm_sec = dt->second;
    out->tm_isdst = -1;  // local time: mktime decides whether daylight saving time applies
    return KS_OK;
}

int KsDateTimeFormat(char *out, const KsDateTime *dt) {
    if (!out || !dt) return 0;
    char text[24];
    int n = FormatFull(text, dt);
    // The caller's buffer must hold KSDATETIME_TEXT_SIZE bytes; longer text is cut to leave room
    // for the terminator.
    if (n > KSDATETIME_TEXT_SIZE - 1) n = KSDATETIME_TEXT_SIZE - 1;
    std::memcpy(out, text, static_cast<size_t>(n));
    out[n] = '\0';
    return n;
}

// Both pointers must be valid. Only the sign of the result is meaningful: 2024 against 2019 gives
// 1 from the digits, where the field comparison would give 5.
int KsDateTimeCompare(const KsDateTime *a, const KsDateTime *b) {
    if (UsualWidths(a) && UsualWidths(b)) {
        // The difference of the first differing digits of the two texts.
        char ta[24], tb[24];
        FormatFull(ta, a);
        FormatFull(tb, b);
        for (int i = 0; ta[i] || tb[i]; ++i)
            if (ta[i] != tb[i]) return static_cast<unsigned char>(ta[i]) - static_cast<unsigned char>(tb[i]);
        return 0;
    }
    // Fields of unusual width: a text comparison would misorder them, so compare field by field.
    const int fa[] = {a->year, a->month, a->day, a->hour, a->minute, a->second, a->hundredths};
    const int fb[] = {b->year, b->month, b->day, b->hour, b->minute, b->second, b->hundredths};
    for (int i = 0; i < 7; ++i)
        if (fa[i] != fb[i]) return fa[i] - fb[i];
    return 0;
}

KsRc KsDateTimeDiff(const KsDateTime *a, const KsDateTime *b, double *out) {
    if (!a || !b || !out) return KSERR_ILLEGAL_PARAMETER;
    time_t ta, tb;
    // The result is a minus b in seconds, positive when a is later; out stays untouched on
    // failure.
    if (!ToTime(a, ta) || !ToTime(b, tb)) return KSERR_ILLEGAL_PARAMETER;
    *out = difftime(ta, tb);
    return KS_OK;
}

KsRc KsDateTimeAdd(KsDateTime *out, const KsDateTime *base, const KsDateTime *span) {
    if (!out || !base || !span) return KSERR_ILLEGAL_PARAMETER;
    struct tm b, s, sum;
    KsDateTimeToTm(&b, base, 0);
    KsDateTimeToTm(&s, span, 1);
    std::memset(&sum, 0, sizeof sum);
    // The fields are added without carrying, and mktime normalises the sum: 31 January 2024 plus
    // one month is 31 February, which becomes 2 March.
    sum.tm_sec = b.tm_sec + s.tm_sec;
    sum.tm_min = b.tm_min + s.tm_min;
    sum.tm_hour = b.tm_hour + s.tm_hour;
    sum.tm_mday = b.tm_mday + s.tm_mday;
    sum.tm_mon = b.tm_mon + s.tm_mon;
    sum.tm_year = b.tm_year + s.tm_year;
    sum.tm_isdst = -1;
    time_t t = mktime(&sum);
    if (t == static_cast<time_t>(-1)) return KSERR_ILLEGAL_PARAMETER;
    struct tm local;
    if (!localtime_r(&t, &local)) return KSERR_ILLEGAL_PARAMETER;
    // KsDateTimeFromTm stores the year in 16 bits, so a year outside that range would wrap
    // silently.
    if (local.tm_year + 1900 < 0 || local.tm_year + 1900 > 65535) return KSERR_ILLEGAL_PARAMETER;
    return KsDateTimeFromTm(out, &local);
}

}  // extern "C"
