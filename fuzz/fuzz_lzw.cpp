// libFuzzer target of the LZW decoders: arbitrary strips at arbitrary page layouts through the
// strip decoder (exactly sized heap blocks for the strip and the rows, so any overread or
// overwrite shows) and through the image library's decoder; rows that decode are encoded again
// and must decode to themselves.
//
// Input: width (2 bytes, big-endian), height (1 byte), layout byte, then the strip.
// Layout byte: bits 0-1 bpp (1, 4, 8, 24), bit 2 predictor, bit 3 invert, bit 4 CMYK (24 bpp),
// bit 5 16-bit samples (24 bpp RGB), bit 6 extra sample, bit 7 rows upward.
#include <cstdint>
#include <cstring>
#include <vector>

#include "imgcodecs.h"
#include "ksmem.h"
#include "kstrace.h"
#include "rixframe.h"
#include "fuzz_strip_support.hpp"
#include "tifcodec.h"

namespace {

uint8_t *Block(const uint8_t *bytes, size_t n) {
    auto *p = static_cast<uint8_t *>(KsMemAlloc(static_cast<uint32_t>(n ? n : 1)));
    if (p && n) std::memcpy(p, bytes, n);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (TrcDisable(), true);
    (void)quiet;
    if (size < 4 || size > (1u << 20)) return 0;
    const uint32_t width = 1 + ((static_cast<uint32_t>(data[0]) << 8 | data[1]) % 3000);
    const uint32_t height = 1 + data[2] % 64;
    const uint8_t layout = data[3];
    static const uint32_t kBpp[4] = {1, 4, 8, 24};
    const uint32_t bpp = kBpp[layout & 3];
    const int32_t predictor = (layout >> 2) & 1;
    const uint32_t invert = (layout >> 3) & 1;
    const uint32_t colorType = bpp == 24 ? ((layout & 0x10) ? RIXCOLOR_CMYK : RIXCOLOR_RGB)
                                         : bpp == 1 ? RIXCOLOR_BILEVEL : RIXCOLOR_GRAY;
    const uint32_t spp = bpp == 24 ? ((layout & 0x40) ? 4 : 3) + ((layout & 0x10) ? 1 : 0) : 1;
    const uint32_t bitsPerSample = bpp == 24 && !(layout & 0x10) && (layout & 0x20) ? 16 : 8;
    const uint32_t stride = (width * bpp + 31) / 32 * 4;
    const size_t stripLength = size - 4;
    uint8_t *strip = Block(data + 4, stripLength);
    uint8_t *rows = static_cast<uint8_t *>(KsMemAlloc(stride * height));
    if (!strip || !rows) {
        KsMemFree(strip);
        KsMemFree(rows);
        return 0;
    }

    TifStripDecode sd{};
    RixProgress progress{};
    sd.data = strip;
    sd.byteCount = static_cast<uint32_t>(stripLength);
    sd.width = sd.outWidth = width;
    sd.height = sd.outHeight = height;
    sd.firstRow = 0;
    sd.endRow = height;
    sd.colorType = colorType;
    sd.bitsPerPixel = bpp;
    sd.samplesPerPixel = spp;
    sd.bitsPerSample = bitsPerSample;
    sd.invert = invert;
    sd.progress = &progress;
    const bool upward = (layout & 0x80) != 0;
    sd.out = upward ? rows + static_cast<size_t>(height - 1) * stride : rows;
    sd.outStride = upward ? -static_cast<int32_t>(stride) : static_cast<int32_t>(stride);
    TifStripOptions opt{};
    opt.predictor = predictor;
    opt.bigEndian = layout & 1;
    const KsRc rc = TifFindStripCodec(5)->decode(&sd, &opt);

    ImgLzwDecode(rows, strip, width, height, bpp, static_cast<uint32_t>(stripLength), static_cast<int32_t>(stride),
                 spp, colorType == RIXCOLOR_CMYK ? 5 : 2, invert, static_cast<uint32_t>(predictor));

    // Plain gray rows: what the encoder makes of them decodes back to them.
    if (rc == 0 && bpp == 8 && !invert) {
        uint8_t *coded = nullptr;
        uint32_t codedLength = 0;
        RixProgress p2{};
        if (TifLzwEncode(&coded, rows, &codedLength, width, height, 8, static_cast<int32_t>(stride), predictor, &p2,
                         nullptr) == 0) {
            rixfuzz::DecodeAgainAndCompare(sd, coded, codedLength, rows, stride, height, width, RIXCOLOR_GRAY,
                                           [&](TifStripDecode *back) { return TifLzwDecodeStrips(back, predictor); });
        }
    }
    KsMemFree(strip);
    KsMemFree(rows);
    return 0;
}
