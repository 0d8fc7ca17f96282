// libFuzzer target of the PackBits decoder: arbitrary strips at arbitrary page layouts, in
// exactly sized heap blocks; rows that decode are packed again and must unpack to themselves.
//
// Input: width (2 bytes, big-endian), height (1 byte), layout byte, then the strip.
// Layout byte: bits 0-1 bpp (1, 4, 8, 24), bit 2 FillOrder 2, bit 3 invert, bit 4 16-bit
// samples (24 bpp), bit 7 rows upward.
#include <cstdint>
#include <cstring>

#include "ksmem.h"
#include "kstrace.h"
#include "rixframe.h"
#include "fuzz_strip_support.hpp"
#include "tifcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (TrcDisable(), true);
    (void)quiet;
    if (size < 4 || size > (1u << 20)) return 0;
    const uint32_t width = 1 + ((static_cast<uint32_t>(data[0]) << 8 | data[1]) % 3000);
    const uint32_t height = 1 + data[2] % 64;
    const uint8_t layout = data[3];
    static const uint32_t kBpp[4] = {1, 4, 8, 24};
    const uint32_t bpp = kBpp[layout & 3];
    const uint32_t stride = (width * bpp + 31) / 32 * 4;
    const size_t stripLength = size - 4;
    auto *strip = static_cast<uint8_t *>(KsMemAlloc(static_cast<uint32_t>(stripLength ? stripLength : 1)));
    auto *rows = static_cast<uint8_t *>(KsMemAlloc(stride * height));
    if (!strip || !rows) {
        KsMemFree(strip);
        KsMemFree(rows);
        return 0;
    }
    if (stripLength) std::memcpy(strip, data + 4, stripLength);

    TifStripDecode sd{};
    RixProgress progress{};
    sd.data = strip;
    sd.byteCount = static_cast<uint32_t>(stripLength);
    sd.width = sd.outWidth = width;
    sd.height = sd.outHeight = height;
    sd.endRow = height;
    sd.colorType = bpp == 24 ? RIXCOLOR_RGB : RIXCOLOR_GRAY;
    sd.bitsPerPixel = bpp;
    sd.samplesPerPixel = bpp == 24 ? 3 : 1;
    sd.bitsPerSample = bpp == 24 && (layout & 0x10) ? 16 : 8;
    sd.invert = (layout >> 3) & 1;
    sd.progress = &progress;
    const bool upward = (layout & 0x80) != 0;
    sd.out = upward ? rows + static_cast<size_t>(height - 1) * stride : rows;
    sd.outStride = upward ? -static_cast<int32_t>(stride) : static_cast<int32_t>(stride);
    TifStripOptions opt{};
    opt.reverse = (layout >> 2) & 1;
    opt.bigEndian = layout & 1;
    const KsRc rc = TifFindStripCodec(32773)->decode(&sd, &opt);

    if (rc == 0 && bpp != 24) {
        uint8_t *coded = nullptr;
        uint32_t codedLength = 0;
        RixProgress p2{};
        if (TifPackBitsEncode(&coded, rows, &codedLength, width, height, bpp, static_cast<int32_t>(stride), &p2,
                              nullptr) == 0) {
            rixfuzz::DecodeAgainAndCompare(sd, coded, codedLength, rows, stride, height, (width * bpp + 7) / 8,
                                           sd.colorType,
                                           [](TifStripDecode *back) { return TifPackBitsDecodeStrips(back, 0); });
        }
    }
    KsMemFree(strip);
    KsMemFree(rows);
    return 0;
}
