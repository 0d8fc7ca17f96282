// Locale-independent character classes and case folding for the string helpers.
#ifndef KSASCII_HPP
#define KSASCII_HPP

namespace ks {

inline unsigned char UC(char c) { return static_cast<unsigned char>(c); }
inline bool IsWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether two strings are equal with ASCII letters folded; other bytes compare as they are.
inline bool EqualIgnoringCase(const char *a, const char *b) {
    for (;; ++a, ++b) {
        if (Lower(*a) != Lower(*b)) return false;
        if (*a == '\0') return true;
    }
}

}  // namespace ks

#endif
