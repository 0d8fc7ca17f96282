// Mirroring and flipping of rasters in place.
#include "imgflip.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "img.h"
#include "ksmem.hpp"
#include "kssize.hpp"
#include "kstrace.h"

static const char KS_SRC[] = "imgbase";

namespace {

// Entry i is byte i with its eight bits in reverse order.
constexpr std::array<uint8_t, 256> MakeBitReverse() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (i & (1u << b)) r |= 0x80u >> b;
        t[i] = static_cast<uint8_t>(r);
    }
    return t;
}

// Entry i is byte i with its two 4-bit halves exchanged.
constexpr std::array<uint8_t, 256> MakeNibbleSwap() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(((i << 4) | (i >> 4)) & 0xFF);
    return t;
}

constexpr std::array<uint8_t, 256> kBitReverse = MakeBitReverse();
constexpr std::array<uint8_t, 256> kNibbleSwap = MakeNibbleSwap();

static_assert(kBitReverse[0x01] == 0x80 && kBitReverse[0xC0] == 0x03);
static_assert(kNibbleSwap[0x12] == 0x21);

// Reverses the order of n bytes, passing each one through table.
inline void ReverseThrough(uint8_t *p, size_t n, const std::array<uint8_t, 256> &table) {
    uint8_t *a = p;
    uint8_t *b = p + n;
    while (b - a >= 2) {
        --b;
        uint8_t t = table[*a];
        *a++ = table[*b];
        *b = t;
    }
    if (a < b) *a = table[*a];
}

// Moves the bits of n bytes shift (1..7) places towards the front; the vacated low bits of the
// last byte become 0.
inline void ShiftLeftBits(uint8_t *p, size_t n, unsigned shift) {
    for (size_t i = 0; i + 1 < n; ++i)
        p[i] = static_cast<uint8_t>((p[i] << shift) | (p[i + 1] >> (8 - shift)));
    p[n - 1] = static_cast<uint8_t>(p[n - 1] << shift);
}

}  // namespace

extern "C" KsRc ImgMirrorRow(uint8_t *row, uint32_t cx, uint32_t bitsPerPixel) {
    switch (bitsPerPixel) {
    case 1: {
        // Reversing all bytes through the bit table mirrors the row padded to whole bytes; the
        // pad bits then lead, so the row moves forward by their number, which leaves the bits
        // behind the last pixel 0.
        size_t n = cx / 8u;
        unsigned rest = cx % 8u;
        if (rest == 0) {
            ReverseThrough(row, n, kBitReverse);
        } else {
            ReverseThrough(row, n + 1, kBitReverse);
            ShiftLeftBits(row, n + 1, 8u - rest);
        }
        return KS_OK;
    }
    case 4: {
        size_t n = cx / 2u;
        if ((cx & 1u) == 0) {
            ReverseThrough(row, n, kNibbleSwap);
        } else {
            ReverseThrough(row, n + 1, kNibbleSwap);
            ShiftLeftBits(row, n + 1, 4);
        }
        return KS_OK;
    }
    case 8:
        std::reverse(row, row + cx);
        return KS_OK;
    case 24: {
        uint8_t *a = row;
        uint8_t *b = row + static_cast<size_t>(cx) * 3u;
        while (b - a >= 6) {
            b -= 3;
            std::swap(a[0], b[0]);
            std::swap(a[1], b[1]);
            std::swap(a[2], b[2]);
            a += 3;
        }
        return KS_OK;
    }
    default:
        KS_FATAL("Illegal value for bits per pixel encountered: '%d'", static_cast<int>(bitsPerPixel));
        return KSERR_ILLEGAL_PARAMETER;
    }
}

namespace {

// Bytes per row of the common layout for signed arguments; 0 when cx or bpp is not positive.
uint64_t Stride(int32_t cx, int32_t bpp) {
    if (cx <= 0 || bpp <= 0) return 0;
    uint64_t b = 0;
    ks::RowBytes32(static_cast<uint64_t>(cx), static_cast<uint64_t>(bpp), b);  // cannot overflow
    return b;
}

}  // namespace

extern "C" KsRc ImgMirrorBuffer(uint8_t *pixels, const int32_t size[2], int32_t bitsPerPixel) {
    const int32_t cx = size[0];
    const int32_t cy = size[1];
    if (cy <= 0) return KS_OK;
    if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 24) {
        // Same answer as the first row would give, with the raster left as it was.
        return ImgMirrorRow(pixels, static_cast<uint32_t>(cx), static_cast<uint32_t>(bitsPerPixel));
    }
    if (cx <= 0) return KS_OK;
    const uint64_t b = Stride(cx, bitsPerPixel);
    uint8_t *row = pixels;
    for (int32_t y = 0; y < cy; ++y, row += b) {
        KsRc rc = ImgMirrorRow(row, static_cast<uint32_t>(cx), static_cast<uint32_t>(bitsPerPixel));
        if (rc != KS_OK) return rc;
    }
    return KS_OK;
}

extern "C" KsRc ImgFlipBuffer(uint8_t *pixels, const int32_t size[2], int32_t bitsPerPixel) {
    const uint64_t b = Stride(size[0], bitsPerPixel);
    if (b == 0) return KS_OK;
    if (!ks::FitsU32(b)) {
        KS_FATAL("Error allocating '%llu' bytes for temp buffer", static_cast<unsigned long long>(b));
        return KSERR_OUT_OF_MEMORY;
    }
    ks::MemPtr<uint8_t> temp = ks::MemAllocZero(static_cast<uint32_t>(b));
    if (!temp) {
        KS_FATAL("Error allocating '%llu' bytes for temp buffer", static_cast<unsigned long long>(b));
        return KSERR_OUT_OF_MEMORY;
    }
    if (size[1] <= 1) return KS_OK;
    uint8_t *top = pixels;
    uint8_t *bottom = pixels + static_cast<uint64_t>(size[1] - 1) * b;
    while (bottom > top) {
        std::memcpy(temp.get(), top, b);
        std::memcpy(top, bottom, b);
        std::memcpy(bottom, temp.get(), b);
        top += b;
        bottom -= b;
    }
    return KS_OK;
}

extern "C" KsRc ImgFlipInternal(ImageObject *img, uint8_t mirror) {
    uint8_t *raster = nullptr;
    KsRc rc = ImgQueryDataInternal(img, &raster);
    if (rc != KS_OK) return KS_REPORT(rc);
    // The raster must hold every row the size asks for before any row is moved.
    const int32_t size[2] = {img->size[0], img->size[1]};
    const int32_t bpp = img->bitsPerPixel;
    uint64_t need = 0;
    if (size[1] > 0 && !ks::MulU64(static_cast<uint64_t>(size[1]), Stride(size[0], bpp), need)) need = UINT64_MAX;
    if (need > 0 && (raster == nullptr || need > img->rasterSize)) {
        KS_FATAL("Raster of %u bytes does not hold %d x %d at %d bpp", img->rasterSize, size[0], size[1], bpp);
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    rc = mirror == 0 ? ImgFlipBuffer(raster, size, bpp) : ImgMirrorBuffer(raster, size, bpp);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

extern "C" KsRc ImgFlip(ImageObject *img, int32_t mirror) {
    if (img == nullptr || std::memcmp(img->signature, "IMGE", 4) != 0) return KS_REPORT(KSERR_ILLEGAL_HANDLE);
    KsRc rc = ImgFlipInternal(img, static_cast<uint8_t>(mirror & 0xFF));
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}
