// libFuzzer target of the fax decoders: arbitrary strips with arbitrary widths, heights and
// output sizes through the modified Huffman, Group 3, Group 4 and MMR strip decoders, the
// line-width probe and the image library's Group 4 and MMR decoders.
//
// Input: byte 0 picks the decoder, bytes 1-2 the width, byte 3 the height, bytes 4-5 the output
// width and height (0: unscaled), byte 6 flags (bit 0 invert, bit 1 bottom-up rows, bits 2-3
// rows per strip: whole, 1, 3 or 8); the rest is the coded data, split into strips at 0xFF 0xFE.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imgcodecs.h"
#include "imgfax.h"
#include "kstrace.h"
#include "tifcodec.h"

namespace {

// Splits the data into strips at the two bytes FF FE.
std::vector<std::vector<uint8_t>> Strips(const uint8_t *p, size_t n) {
    // Starting with one strip means the result is never empty, and callers index strips[0] and
    // divide by the count on that ground. Data of only FF FE gives two empty strips.
    std::vector<std::vector<uint8_t>> out(1);
    for (size_t i = 0; i < n; ++i) {
        // An FF as the very last byte has no partner and stays in the strip as data.
        if (p[i] == 0xFF && i + 1 < n && p[i + 1] == 0xFE) {
            out.emplace_back();
            ++i;
            continue;
        }
        out.back().push_back(p[i]);
    }
    return out;
}

// Decodes the strips in order into one shared area. The same sd serves every call, so whatever a
// decoder keeps in it carries over to the next strip, and the first failure ends the run.
void StripDecoders(int which, uint32_t width, uint32_t height, uint32_t outWidth,
                   uint32_t outHeight, uint8_t flags, const std::vector<std::vector<uint8_t>> &strips) {
    static const uint32_t kRows[4] = {0, 1, 3, 8};
    const uint32_t rps = kRows[(flags >> 2) & 3] ? kRows[(flags >> 2) & 3] : height;
    // Output rows hold 1 bit per pixel, padded to 32 bits: a width of 33 takes 8 bytes.
    const uint32_t stride = (outWidth + 31) / 32 * 4;
    std::vector<uint8_t> area(size_t{stride} * outHeight);
    RixProgress progress{};
    TifStripDecode sd{};
    sd.width = width;
    sd.height = height;
    sd.outWidth = outWidth;
    sd.outHeight = outHeight;
    sd.invert = flags & 1;
    sd.progress = &progress;
    if (flags & 2) {
        // For bottom-up output, out points at the last row in memory and the negative stride walks
        // back towards the start of area. This needs outHeight to be at least 1, which the entry
        // point ensures.
        sd.out = area.data() + size_t{stride} * (outHeight - 1);
        sd.outStride = -static_cast<int32_t>(stride);
    } else {
        sd.out = area.data();
        sd.outStride = static_cast<int32_t>(stride);
    }
    uint32_t first = 0;
    for (const auto &s : strips) {
        if (first >= height) break;
        // An exact copy, so that any read past the strip is seen.
        std::vector<uint8_t> strip(s);
        static const uint8_t kEmpty[1] = {0};
        // data() of an empty vector may be null, so an empty strip gets a real address with a
        // count of 0.
        sd.data = strip.empty() ? kEmpty : strip.data();
        sd.byteCount = static_cast<uint32_t>(strip.size());
        sd.firstRow = first;
        // endRow is exclusive and cut to the height: with 10 rows at 8 per strip, the second strip
        // covers rows 8 and 9.
        sd.endRow = first + rps < height ? first + rps : height;
        KsRc rc = 0;
        switch (which) {
        case 0: rc = TifFaxDecodeMh(&sd); break;
        case 1: rc = TifFaxDecodeG3(&sd); break;
        case 2: rc = TifFaxDecodeG4(&sd, 0); break;
        default: rc = TifFaxDecodeG4(&sd, 1); break;
        }
        if (rc != 0) break;
        first += rps;
    }
    // Whatever the decoders returned, the output row they leave behind must still lie inside area.
    if (sd.outRow >= outHeight) abort();
}

void ImageDecoders(int which, uint32_t width, uint32_t height, uint32_t outWidth, uint32_t outHeight,
                   const std::vector<std::vector<uint8_t>> &strips) {
    // This road takes a single block of data, so only the first strip is used.
    if (which == 2) {
        const int32_t size[2] = {static_cast<int32_t>(width), static_cast<int32_t>(height)};
        const int32_t req[2] = {static_cast<int32_t>(outWidth), static_cast<int32_t>(outHeight)};
        ImageObject *img = nullptr;
        const auto &s = strips[0];
        static const uint8_t kEmpty[1] = {0};
        if (ImgFaxCreateImage(s.empty() ? kEmpty : s.data(), static_cast<uint32_t>(s.size()), size,
                              outWidth != width ? req : nullptr, &img, nullptr) == 0)
            ImgDestroy(img);
        return;
    }
    const uint8_t kind = which == 0 ? IMG_CODEC_G4 : IMG_CODEC_FAX2D;
    RixCodecData *c = nullptr;
    if (RixCodecDataCreate(&c, static_cast<uint32_t>(strips.size() + 2), 2) != 0) return;
    RixCodecDataSetKind(c, kind);
    // Rounds up so that the strips cover all rows: 10 rows in 3 strips give 4 each, and the last
    // band, 8 to 11, reaches past the height.
    const uint32_t rps = (height + static_cast<uint32_t>(strips.size()) - 1) / static_cast<uint32_t>(strips.size());
    int32_t firstRow = 0;
    for (const auto &s : strips) {
        const int32_t band[4] = {0, firstRow, static_cast<int32_t>(width), firstRow + static_cast<int32_t>(rps) - 1};
        // An empty strip adds no entry, but firstRow still advances, so later strips keep their
        // own rows.
        if (!s.empty()) RixCodecDataAppend(c, s.data(), band, static_cast<uint32_t>(s.size()), nullptr);
        firstRow += static_cast<int32_t>(rps);
    }
    ImageObject *img = nullptr;
    if (ImgCreate(&img) != 0) {
        // No image holds c yet, so it is released directly; further down, the image receives the
        // release function along with c.
        RixCodecDataRelease(c);
        return;
    }
    const int32_t size[2] = {static_cast<int32_t>(outWidth), static_cast<int32_t>(outHeight)};
    const int32_t native[2] = {static_cast<int32_t>(width), static_cast<int32_t>(height)};
    ImgSetBitsPerPixel(img, 1);
    ImgSetSize(img, size);
    ImgSetNativeSize(img, native);
    ImgSetQueryCallback(img, kind, which == 0 ? ImgFaxQueryG4 : ImgFaxQueryKind7, nullptr, c,
                        RixCodecDataRelease, RixCodecDataAddRef);
    uint8_t *raster = nullptr;
    ImgQueryData(img, &raster);
    ImgDestroy(img);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        TrcDisable();
        return true;
    }();
    (void)once;
    // Seven header bytes are required; with exactly seven, the coded data is one empty strip.
    if (size < 7) return 0;
    const uint8_t pick = data[0] % 8;
    // The range is 1 to 4000: bytes 0F A0 make 4000, which wraps to 0 and gives width 1.
    const uint32_t width = 1 + ((uint32_t{data[1]} << 8 | data[2]) % 4000);
    const uint32_t height = 1 + data[3] % 96;
    // A zero byte keeps the width unscaled. Otherwise 200 gives 3200 % 3000 + 1 = 201, so output
    // can be narrower or wider than the source.
    const uint32_t outWidth = data[4] ? 1 + (uint32_t{data[4]} * 16) % 3000 : width;
    const uint32_t outHeight = data[5] ? 1 + data[5] % 150 : height;
    const auto strips = Strips(data + 7, size - 7);
    // Picks 0 to 3 go to the strip decoders, 4 to 6 to the image decoders as 0 to 2, and 7 to the
    // width probe.
    if (pick < 4) {
        StripDecoders(pick, width, height, outWidth, outHeight, data[6], strips);
    } else if (pick < 7) {
        ImageDecoders(pick - 4, width, height, outWidth, outHeight, strips);
    } else {
        // The exact-size copy puts the end of the allocation at the end of the data, where a
        // memory checker can notice an overrun.
        std::vector<uint8_t> s(strips[0]);
        uint32_t w = 0;
        static const uint8_t kEmpty[1] = {0};
        FaxMeasureLineWidth(s.empty() ? kEmpty : s.data(), &w, static_cast<uint32_t>(s.size()));
    }
    return 0;
}
