// Checked size arithmetic for values that come from files or hosts.
#ifndef KSSIZE_HPP
#define KSSIZE_HPP

#include <cstdint>
#include <limits>

namespace ks {

// a * b in 64 bits; false when it does not fit.
inline bool MulU64(uint64_t a, uint64_t b, uint64_t &out) { return !__builtin_mul_overflow(a, b, &out); }
inline bool AddU64(uint64_t a, uint64_t b, uint64_t &out) { return !__builtin_add_overflow(a, b, &out); }

// A 64-bit size that must be passed to the 32-bit memory table.
inline bool FitsU32(uint64_t v) { return v <= std::numeric_limits<uint32_t>::max(); }
inline bool FitsI32(uint64_t v) { return v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()); }

// a * b when the product fits 32 bits.
inline bool MulU32(uint64_t a, uint64_t b, uint32_t &out) {
    uint64_t p;
    if (!MulU64(a, b, p) || !FitsU32(p)) return false;
    out = static_cast<uint32_t>(p);
    return true;
}

// Bytes of one row in the common pixel layout: ((width * bpp + 31) / 32) * 4, in 64 bits.
inline bool RowBytes32(uint64_t width, uint64_t bitsPerPixel, uint64_t &out) {
    uint64_t bits;
    if (!MulU64(width, bitsPerPixel, bits) || !AddU64(bits, 31, bits)) return false;
    out = bits / 32 * 4;
    return true;
}

// Bytes of one row packed to whole bytes: (width * bpp + 7) / 8, in 64 bits.
inline bool RowBytes8(uint64_t width, uint64_t bitsPerPixel, uint64_t &out) {
    uint64_t bits;
    if (!MulU64(width, bitsPerPixel, bits) || !AddU64(bits, 7, bits)) return false;
    out = bits / 8;
    return true;
}

}  // namespace ks

#endif
