// What the strip-codec fuzz targets share: a strip the encoder made is decoded again and must
// give back the rows it was made of.
#pragma once

#include <cstdint>
#include <cstring>

#include "ksmem.h"
#include "tifcodec.h"

namespace rixfuzz {

// Decodes coded (the encoding of rows) with the record of the first decode, turned downward into
// a fresh buffer, through decode(record); traps when it fails or the first rowBytes bytes of a
// row differ. Frees coded.
template <class Decode>
void DecodeAgainAndCompare(const TifStripDecode &first, uint8_t *coded, uint32_t codedLength, const uint8_t *rows,
                           uint32_t stride, uint32_t height, uint32_t rowBytes, uint32_t colorType, Decode decode) {
    auto *again = static_cast<uint8_t *>(KsMemAlloc(stride * height));
    if (again) {
        TifStripDecode back = first;
        back.data = coded;
        back.byteCount = codedLength;
        back.out = again;
        back.outStride = static_cast<int32_t>(stride);
        back.colorType = colorType;
        back.invert = 0;
        RixProgress progress{};
        back.progress = &progress;
        if (decode(&back) != 0) __builtin_trap();
        for (uint32_t y = 0; y < height; y++)
            if (std::memcmp(again + y * stride, rows + y * stride, rowBytes) != 0) __builtin_trap();
        KsMemFree(again);
    }
    KsMemFree(coded);
}

}  // namespace rixfuzz
