// Byte 0 and byte 2 of every 3-byte pixel swapped (R, G, B to B, G, R and back), the one
// conversion every TIFF strip codec does on 24-bit rows. With SSSE3 sixteen pixels move per
// step, then four; the rest goes byte by byte.
#include <tmmintrin.h>

#include <cstdint>
#include <cstring>

#include "tif_codecs_int.hpp"
#include "tifcodec.h"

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

template <bool kStream>
__attribute__((target("ssse3"))) void SwapSsse3(uint8_t *dst, const uint8_t *src, uint32_t n) {
    const __m128i shuffle = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
    uint32_t i = 0;
    // 16 pixels per step: three 16-byte loads and three stores, each store taking the bytes
    // that cross into it from the neighbouring load (all loads come before the stores, so the
    // step works in place as in a copy).
    const __m128i z = _mm_set1_epi8(static_cast<char>(-128));
    const __m128i m0a = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -128);
    const __m128i m0b = _mm_insert_epi16(z, static_cast<short>(0x0180), 7);  // byte 15 <- b[1]
    const __m128i m1a = _mm_insert_epi16(z, static_cast<short>(0x0F80), 0);  // byte 1 <- a[15]
    const __m128i m1b = _mm_setr_epi8(0, -128, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -128, 15);
    const __m128i m1c = _mm_insert_epi16(z, static_cast<short>(0x8000), 7);  // byte 14 <- c[0]
    const __m128i m2b = _mm_insert_epi16(z, static_cast<short>(0x800E), 0);  // byte 0 <- b[14]
    const __m128i m2c = _mm_setr_epi8(-128, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
    if (kStream) {
        // Whole pixels one by one up to a 16-byte boundary of dst (at most 15 pixels: 3 and
        // 16 have no common factor), then stores that go past the caches.
        while (i + 48 <= n && (reinterpret_cast<uintptr_t>(dst + i) & 15) != 0) {
            SwapScalar(dst + i, src + i, 3);
            i += 3;
        }
    }
    for (; i + 48 <= n; i += 48) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 32));
        const __m128i o0 = _mm_or_si128(_mm_shuffle_epi8(a, m0a), _mm_shuffle_epi8(b, m0b));
        const __m128i o1 = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m1a), _mm_shuffle_epi8(b, m1b)),
                                        _mm_shuffle_epi8(c, m1c));
        const __m128i o2 = _mm_or_si128(_mm_shuffle_epi8(b, m2b), _mm_shuffle_epi8(c, m2c));
        if (kStream) {
            _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i), o0);
            _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i + 16), o1);
            _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i + 32), o2);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), o0);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 16), o1);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 32), o2);
        }
    }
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
        SwapSsse3<false>(dst, src, n);
    else
        SwapScalar(dst, src, n);
}

void SwapRgbStream(uint8_t *dst, const uint8_t *src, uint32_t n) {
    static const bool ssse3 = HaveSsse3();
    if (ssse3) {
        SwapSsse3<true>(dst, src, n);
        _mm_sfence();
    } else {
        SwapScalar(dst, src, n);
    }
}

void CopyStream(uint8_t *dst, const uint8_t *src, uint32_t n) {
    uint32_t head = static_cast<uint32_t>(-reinterpret_cast<uintptr_t>(dst) & 15);
    if (n < head + 64) {
        std::memcpy(dst, src, n);
        return;
    }
    std::memcpy(dst, src, head);
    uint32_t i = head;
    for (; i + 16 <= n; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)));
    std::memcpy(dst + i, src + i, n - i);
    _mm_sfence();
}

}  // namespace tifcodec

extern "C" void TifSwapRgbRow(uint8_t *dst, const uint8_t *src, uint32_t n, int32_t stream) {
    if (stream)
        tifcodec::SwapRgbStream(dst, src, n);
    else
        tifcodec::SwapRgb(dst, src, n);
}

extern "C" void TifCopyRow(uint8_t *dst, const uint8_t *src, uint32_t n, int32_t stream) {
    if (stream)
        tifcodec::CopyStream(dst, src, n);
    else
        std::memcpy(dst, src, n);
}
