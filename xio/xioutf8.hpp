// UTF-8 decoding and encoding shared by the character layer and the text conversions.
//
// Decoding is strict: overlong forms, surrogates, values above U+10FFFF, stray continuation
// bytes and sequences cut short by a byte that does not continue them each give one U+FFFD,
// and decoding resumes at the first byte that does not belong to the broken sequence. A valid
// four-byte sequence stands for a character beyond 16 bits and also gives U+FFFD.
#ifndef XIOUTF8_HPP
#define XIOUTF8_HPP

#include <cstddef>
#include <cstdint>

namespace unc {

constexpr uint16_t kReplacement = 0xFFFD;

// What a lead byte asks for: the number of continuation bytes (0 for a single byte, -1 for a
// byte that cannot start a sequence) and the range the first continuation byte must lie in.
struct Utf8Lead {
    int more;
    unsigned char low;
    unsigned char high;
};

inline Utf8Lead LeadOf(unsigned char b) {
    if (b < 0x80) return {0, 0, 0};
    if (b < 0xC2) return {-1, 0, 0};
    if (b < 0xE0) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F};
    if (b < 0xF0) return {2, 0x80, 0xBF};
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b < 0xF4) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};
    return {-1, 0, 0};
}

// The code point of a complete, valid sequence of n bytes (n = 1 + more).
inline uint16_t Assemble(const unsigned char *s, int n) {
    switch (n) {
    case 1: return s[0];
    case 2: return static_cast<uint16_t>(((s[0] & 0x1F) << 6) | (s[1] & 0x3F));
    case 3: return static_cast<uint16_t>(((s[0] & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
    default: return kReplacement;  // beyond 16 bits
    }
}

// Decodes one code point from p[0..avail). Returns the bytes it took (at least 1), or 0 when the
// bytes end inside a sequence that was valid so far (avail 0 included). A zero byte never
// continues a sequence, so decoding never passes a terminator.
inline size_t Decode(const unsigned char *p, size_t avail, uint16_t *out) {
    if (avail == 0) return 0;
    Utf8Lead lead = LeadOf(p[0]);
    if (lead.more < 0) {
        *out = kReplacement;
        return 1;
    }
    if (lead.more == 0) {
        *out = p[0];
        return 1;
    }
    for (int i = 1; i <= lead.more; i++) {
        if (static_cast<size_t>(i) >= avail) return 0;
        unsigned char lo = i == 1 ? lead.low : 0x80, hi = i == 1 ? lead.high : 0xBF;
        if (p[i] < lo || p[i] > hi) {
            *out = kReplacement;
            return static_cast<size_t>(i);
        }
    }
    *out = Assemble(p, lead.more + 1);
    return static_cast<size_t>(lead.more) + 1;
}

// Bytes the UTF-8 form of a code point takes (1 to 3).
inline int EncodedLength(uint16_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : 3; }

// Writes the 1 to 3 bytes of c; returns their number. A surrogate on its own is no character
// and is written as U+FFFD, so the output is always valid UTF-8.
inline int Encode(uint16_t c, unsigned char *out) {
    if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
}

}  // namespace unc

#endif
