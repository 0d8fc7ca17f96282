// Byte 0 and byte 2 of every 3-byte pixel swapped (R, G, B to B, G, R and back), the one
// conversion every TIFF strip codec does on 24-bit rows. With SSSE3 four pixels move per
// shuffle; the rest goes byte by byte.
#include <tmmintrin.h>

#include <cstring>

#include "tif_codecs_int.hpp"

namespace tifcodec {

namespace {

void SwapScalar(uint8_t *dst, const uint8_t *src, uint32_t n) {
    for (uint32_t i = 0; i + 2 < n; i += 3) {
        const uint8_t r = src[i];
        dst[i + 1] = src[i + 1];
        dst[i] = src[i + 2];
        dst[i + 2] = r;
    }
}

__attribute__((target("ssse3"))) void SwapSsse3(uint8_t *dst, const uint8_t *src, uint32_t n) {
    const __m128i shuffle = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
    uint32_t i = 0;
    // 16 bytes read, 12 written per step, inside the row. Writing 12 (not 16) keeps the next
    // read clear of this step's store, in place as in a copy.
    for (; i + 16 <= n; i += 12) {
        const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)), shuffle);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + i), v);
        const uint32_t high = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
        std::memcpy(dst + i + 8, &high, 4);
    }
    SwapScalar(dst + i, src + i, n - i);
}

bool HaveSsse3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

}  // namespace

void SwapRgb(uint8_t *dst, const uint8_t *src, uint32_t n) {
    static const bool ssse3 = HaveSsse3();  // asked once, on first use
    if (ssse3)
        SwapSsse3(dst, src, n);
    else
        SwapScalar(dst, src, n);
}

}  // namespace tifcodec
