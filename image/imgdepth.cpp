// Bit-depth conversion of image objects: a converted copy into another object, the in-place
// expansion of bilevel and 8-bit images to 24 bits, and the gray level of one raster row.
//
// Gray = (76 R + 150 G + 30 B) >> 8.  Palettes are read only for the entries their depth holds
// (the shared default tables within their own length); a 1-bit image that holds a palette is
// converted through it, so a white-is-zero palette gives white where its bits are 0.
#include "imgops.h"

#include <cstring>

#include "imgbase_int.hpp"
#include "imgstat_int.hpp"
#include "ksmem.h"
#include "ksmem.hpp"
#include "kstrace.h"

static const char KS_SRC[] = "imgdepth";

namespace {

// For every byte value the 8 bytes of its bits, most significant first: 0xFF for 1, 0x00 for 0.
struct BitExpansion {
    uint8_t b[256][8];
    constexpr BitExpansion() : b{} {
        for (int v = 0; v < 256; ++v)
            for (int i = 0; i < 8; ++i) b[v][i] = (v & (0x80 >> i)) ? 0xFF : 0x00;
    }
};
constexpr BitExpansion kExpand;

inline uint8_t Gray(uint32_t blue, uint32_t green, uint32_t red) {
    return static_cast<uint8_t>((76 * red + 150 * green + 30 * blue) >> 8);
}
inline uint8_t EntryGray(const uint8_t *entry) { return Gray(entry[0], entry[1], entry[2]); }

// Threshold of a percentage, truncating toward zero.
inline int64_t Threshold(int32_t percent) {
    const int64_t p = percent;
    return p >= 0 ? (p * 256 + 50) / 100 : (p * 256 - 50) / 100;
}

// Bytes a palette held at a depth may be read: the shared default tables (which a host may lend
// back at another depth) within their own length, any other palette the entries of the depth.
uint32_t ReadablePaletteBytes(const uint8_t *palette, int32_t bitsPerPixel) {
    for (int32_t d : {1, 4, 8}) {
        ImageObject probe{};
        probe.bitsPerPixel = d;
        uint8_t *table = nullptr;
        if (ImgQueryPaletteInternal(&probe, &table) == KS_OK && table == palette) return 4u << d;
    }
    switch (bitsPerPixel) {
    case 1: return 8;
    case 4: return 64;
    case 8: return 1024;
    default: return 0;
    }
}

// A 256-entry copy of a palette; entries beyond what may be read are 0.
struct SafePalette {
    uint8_t e[1024] = {};
    void Take(const uint8_t *palette, int32_t bitsPerPixel) {
        if (palette) std::memcpy(e, palette, ReadablePaletteBytes(palette, bitsPerPixel));
    }
    void Gray(int32_t bitsPerPixel) {
        const int n = 1 << bitsPerPixel, step = 255 / (n - 1);
        for (int i = 0; i < n; ++i) e[4 * i] = e[4 * i + 1] = e[4 * i + 2] = static_cast<uint8_t>(i * step);
    }
};

// A 1-bit row as two byte values: bit 0 gives g0, bit 1 gives g1.
void Row1To8(uint8_t *dst, const uint8_t *src, uint32_t width, uint8_t g0, uint8_t g1) {
    const uint32_t whole = width / 8, k = width % 8;
    if (g0 == 0x00 && g1 == 0xFF) {
        for (uint32_t i = 0; i < whole; ++i) std::memcpy(dst + 8 * i, kExpand.b[src[i]], 8);
        if (k) std::memcpy(dst + 8 * whole, kExpand.b[src[whole]], k);
        return;
    }
    const uint8_t d = static_cast<uint8_t>(g0 ^ g1);
    for (uint32_t x = 0; x < width; ++x)
        dst[x] = static_cast<uint8_t>(g0 ^ (kExpand.b[src[x / 8]][x % 8] & d));
}

// A 1-bit row into 24 bits: bit 0 gives colour c0, bit 1 colour c1 (three bytes each); the whole
// row, padding included, is white first.
void Row1To24(uint8_t *dst, uint32_t dstStride, const uint8_t *src, uint32_t width, const uint8_t *c0,
              const uint8_t *c1) {
    std::memset(dst, 0xFF, dstStride);
    const bool plain = c0[0] == 0 && c0[1] == 0 && c0[2] == 0 && c1[0] == 0xFF && c1[1] == 0xFF && c1[2] == 0xFF;
    for (uint32_t x = 0; x < width; ++x) {
        const bool white = (src[x / 8] & (0x80u >> (x % 8))) != 0;
        if (plain && white) continue;
        std::memcpy(dst + 3 * x, white ? c1 : c0, 3);
    }
}

void Row8To24(uint8_t *dst, uint32_t dstStride, const uint8_t *src, uint32_t width, const uint8_t *palette) {
    std::memset(dst, 0xFF, dstStride);
    for (uint32_t x = 0; x < width; ++x) std::memcpy(dst + 3 * x, palette + 4 * src[x], 3);
}

bool Served(int32_t from, int32_t to) {
    return (from == 1 && to == 8) || (from == 4 && to == 24) || (from == 8 && to == 24) || (from == 8 && to == 1) ||
           (from == 24 && to == 1);
}

}  // namespace

extern "C" {

KsRc ImgExpand1To24(uint8_t *dst, const uint8_t *src, const int32_t size[2]) {
    static const uint8_t black[3] = {0, 0, 0}, white[3] = {0xFF, 0xFF, 0xFF};
    const uint64_t ss = img::RowStride(size[0], 1), ds = img::RowStride(size[0], 24);
    for (int64_t r = 0; r < size[1]; ++r)
        Row1To24(dst + r * ds, static_cast<uint32_t>(ds), src + r * ss, static_cast<uint32_t>(size[0]), black, white);
    return KS_OK;
}

KsRc ImgExpand8To24(uint8_t *dst, const uint8_t *src, const uint8_t *palette, const int32_t size[2]) {
    const uint64_t ss = img::RowStride(size[0], 8), ds = img::RowStride(size[0], 24);
    for (int64_t r = 0; r < size[1]; ++r)
        Row8To24(dst + r * ds, static_cast<uint32_t>(ds), src + r * ss, static_cast<uint32_t>(size[0]), palette);
    return KS_OK;
}

KsRc ImgRowToGray(uint8_t *gray, const uint8_t *row, const uint8_t *palette, uint32_t width, int32_t bitsPerPixel) {
    switch (bitsPerPixel) {
    case 1:
        if (palette)
            Row1To8(gray, row, width, EntryGray(palette), EntryGray(palette + 4));
        else
            Row1To8(gray, row, width, 0x00, 0xFF);
        break;
    case 4:
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t v = (x & 1) ? (row[x / 2] & 0x0F) : (row[x / 2] >> 4);
            gray[x] = palette ? EntryGray(palette + 4 * v) : static_cast<uint8_t>(17 * v);
        }
        break;
    case 8:
        if (palette)
            for (uint32_t x = 0; x < width; ++x) gray[x] = EntryGray(palette + 4 * row[x]);
        else
            std::memcpy(gray, row, width);
        break;
    case 24:
        for (uint32_t x = 0; x < width; ++x) gray[x] = Gray(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
        break;
    default: break;
    }
    return KS_OK;
}

KsRc ImgConvert(ImageObject *dst, ImageObject *src, int32_t bitsPerPixel, int32_t percent) {
    IMG_CHECK_OBJECT(src);
    IMG_CHECK_OBJECT(dst);
    if (dst == src) {
        // The destination's raster would be reallocated before it is read.
        KS_FATAL("Image conversion into its own source not supported");
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    const int32_t from = src->bitsPerPixel;
    if (from == bitsPerPixel) {
        KsRc rc = ImgAssign(dst, src);
        return rc == KS_OK ? KS_OK : KS_REPORT(rc);
    }
    if (!Served(from, bitsPerPixel)) {
        // Refused before the destination changes.
        KS_FATAL("Image conversion vom '%d' bpp to '%d' bpp not supported", from, bitsPerPixel);
        return KSERR_NOT_IMPLEMENTED;
    }
    uint8_t *sr = nullptr;
    uint32_t ss = 0;
    KsRc rc = img::ObtainRaster(src, &sr, &ss);
    if (rc != KS_OK) return rc;

    SafePalette pal;
    uint8_t colorType = 0;
    if ((rc = ImgQueryColorTypeInternal(src, &colorType)) != KS_OK) return KS_REPORT(rc);
    bool havePalette = false;
    if (colorType == IMG_COLOR_PALETTE || (from == 1 && src->palette)) {
        uint8_t *p = nullptr;
        if ((rc = ImgQueryPaletteInternal(src, &p)) != KS_OK) return KS_REPORT(rc);
        pal.Take(p, from);
        havePalette = true;
    } else if (from == 4 || from == 8) {
        pal.Gray(from);
    }

    // A pending decoder of the destination would overwrite the conversion.
    if (dst->queryProc && (rc = ImgSetQueryCallback(dst, IMG_CODEC_NONE, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr)) != KS_OK)
        return KS_REPORT(rc);
    if ((rc = ImgSetBitsPerPixelInternal(dst, bitsPerPixel)) != KS_OK) return KS_REPORT(rc);
    if ((rc = ImgSetResolution(dst, &src->resolution)) != KS_OK) return KS_REPORT(rc);
    if ((rc = ImgSetSizeInternal(dst, src->size)) != KS_OK) return KS_REPORT(rc);
    dst->rowOrder = src->rowOrder;
    uint8_t *dr = nullptr;
    uint32_t ds = 0;
    if ((rc = img::ObtainRaster(dst, &dr, &ds)) != KS_OK) return rc;

    const uint32_t width = static_cast<uint32_t>(src->size[0]);
    const int64_t rows = src->size[1];
    uint8_t type = IMG_COLOR_BILEVEL;
    if (from == 1) {
        const uint8_t g0 = havePalette ? EntryGray(pal.e) : 0x00, g1 = havePalette ? EntryGray(pal.e + 4) : 0xFF;
        for (int64_t r = 0; r < rows; ++r) {
            uint8_t *d = dr + r * ds;
            Row1To8(d, sr + r * ss, width, g0, g1);
            std::memset(d + width, 0, ds - width);
        }
        type = IMG_COLOR_GRAY;
    } else if (bitsPerPixel == 24) {
        for (int64_t r = 0; r < rows; ++r) {
            uint8_t *d = dr + r * ds;
            const uint8_t *s = sr + r * ss;
            if (from == 8) {
                for (uint32_t x = 0; x < width; ++x) std::memcpy(d + 3 * x, pal.e + 4 * s[x], 3);
            } else {
                for (uint32_t x = 0; x < width; ++x) {
                    const uint8_t v = (x & 1) ? (s[x / 2] & 0x0F) : (s[x / 2] >> 4);
                    std::memcpy(d + 3 * x, pal.e + 4 * v, 3);
                }
            }
            std::memset(d + 3 * static_cast<uint64_t>(width), 0, ds - 3 * static_cast<uint64_t>(width));
        }
        type = IMG_COLOR_RGB;
    } else {
        // To 1 bpp: white where gray > t.
        const int64_t t = Threshold(percent);
        uint8_t white[256];
        for (int v = 0; v < 256; ++v) {
            const int64_t g = (from == 8 && havePalette) ? EntryGray(pal.e + 4 * v) : v;
            white[v] = g > t ? 1 : 0;
        }
        for (int64_t r = 0; r < rows; ++r) {
            uint8_t *d = dr + r * ds;
            const uint8_t *s = sr + r * ss;
            std::memset(d, 0, ds);
            uint32_t x = 0;
            if (from == 8) {
                for (; x + 8 <= width; x += 8) {
                    const uint8_t *q = s + x;
                    d[x / 8] = static_cast<uint8_t>(white[q[0]] << 7 | white[q[1]] << 6 | white[q[2]] << 5 |
                                                    white[q[3]] << 4 | white[q[4]] << 3 | white[q[5]] << 2 |
                                                    white[q[6]] << 1 | white[q[7]]);
                }
            }
            for (; x < width; ++x) {
                const uint8_t g = from == 8 ? s[x] : Gray(s[3 * x], s[3 * x + 1], s[3 * x + 2]);
                if (white[g]) d[x / 8] = static_cast<uint8_t>(d[x / 8] | (0x80u >> (x % 8)));
            }
        }
    }
    dst->colorType = type;
    img::InvalidateView(dst);
    return KS_OK;
}

KsRc ImgExpandTo24(ImageObject *obj) {
    IMG_CHECK_OBJECT(obj);
    const int32_t bpp = obj->bitsPerPixel;
    if (bpp != 1 && bpp != 8) return KS_OK;
    // The raster is obtained first, so that a decoder that changes the size has run.
    uint8_t *raster = nullptr;
    uint32_t stride = 0;
    KsRc rc = img::ObtainRaster(obj, &raster, &stride);
    if (rc != KS_OK) return rc;
    const int32_t size[2] = {obj->size[0], obj->size[1]};
    const uint64_t bytes = static_cast<uint64_t>(stride) * static_cast<uint64_t>(size[1]);
    ks::MemPtr<uint8_t> copy = ks::MemAllocZero(static_cast<uint32_t>(bytes));
    if (!copy) return KSERR_OUT_OF_MEMORY;
    std::memcpy(copy.get(), raster, bytes);

    SafePalette pal;
    const bool held = obj->palette != nullptr;
    if (bpp == 8 || held) {
        uint8_t *p = nullptr;
        if ((rc = ImgQueryPaletteInternal(obj, &p)) != KS_OK) return KS_REPORT(rc);
        pal.Take(p, bpp);
    }
    if ((rc = ImgSetBitsPerPixelInternal(obj, 24)) != KS_OK) return KS_REPORT(rc);
    uint8_t *fresh = nullptr;
    uint32_t freshStride = 0;
    if ((rc = img::ObtainRaster(obj, &fresh, &freshStride)) != KS_OK) return rc;
    if (bpp == 8) {
        ImgExpand8To24(fresh, copy.get(), pal.e, size);
    } else if (held) {
        for (int64_t r = 0; r < size[1]; ++r)
            Row1To24(fresh + r * freshStride, freshStride, copy.get() + r * stride, static_cast<uint32_t>(size[0]),
                     pal.e, pal.e + 4);
    } else {
        ImgExpand1To24(fresh, copy.get(), size);
    }
    img::InvalidateView(obj);
    return KS_OK;
}

}  // extern "C"
