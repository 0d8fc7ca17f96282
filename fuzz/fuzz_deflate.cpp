// libFuzzer target of the Deflate codec and the JPEG marker walks, driven directly through the
// static libraries.  The first byte picks the road:
//   0: ZipInflateBuffer (bit 4 of the byte: raw Deflate data) over the rest;
//   1: ZipInflate into a raster whose width, height and depth come from the next three bytes;
//   2: ImgZipQuery over a container of strips: the next bytes give depth, native and current
//      size, rows per strip, invert and predictor, then each strip is a u16 length and its bytes;
//   3: TifJpegScanMarkers and TifJpegQuerySampling over the rest.
// Every buffer handed over is exactly as long as its data, so reads past the end show.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "img.h"
#include "imgcodecs.h"
#include "ksmem.h"
#include "tifstrips.h"

namespace {

struct Reader {
    const uint8_t *p;
    size_t n;
    uint32_t u8() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint32_t u16() { return u8() << 8 | u8(); }
};

void InflateBuffer(const uint8_t *data, size_t size, int32_t raw, uint32_t chunk) {
    std::vector<uint8_t> copy(data, data + size);
    uint8_t *out = nullptr;
    uint32_t length = chunk;
    ZipInflateBuffer(&out, &length, copy.data(), static_cast<uint32_t>(copy.size()), raw);
    if (out) KsMemFree(out);
}

void InflateRaster(Reader r) {
    static const uint32_t depths[4] = {1, 4, 8, 24};
    const uint32_t width = r.u8() % 64 + 1, height = r.u8() % 64 + 1, bpp = depths[r.u8() % 4];
    std::vector<uint8_t> raster(size_t{(width * bpp + 31) / 32 * 4} * height);
    std::vector<uint8_t> copy(r.p, r.p + r.n);
    ZipInflate(raster.data(), width, height, bpp, copy.data(), static_cast<uint32_t>(copy.size()));
}

void QueryImage(Reader r) {
    static const int32_t depths[5] = {1, 4, 8, 24, 32};
    const int32_t bpp = depths[r.u8() % 5];
    const int32_t native[2] = {static_cast<int32_t>(r.u8() % 80 + 1), static_cast<int32_t>(r.u8() % 80 + 1)};
    const int32_t current[2] = {static_cast<int32_t>(r.u8() % 80 + 1), static_cast<int32_t>(r.u8() % 80 + 1)};
    const int32_t rows = static_cast<int32_t>(r.u8() % 40 + 1);
    const uint32_t flags = r.u8();
    ImageObject *img = nullptr;
    if (ImgCreate(&img) != KS_OK) return;
    RixCodecData *c = nullptr;
    if (ImgSetBitsPerPixel(img, bpp) != KS_OK || ImgSetNativeSize(img, native) != KS_OK ||
        ImgSetSize(img, current) != KS_OK || RixCodecDataCreate(&c, 18, 2) != KS_OK) {
        ImgDestroy(img);
        return;
    }
    RixCodecDataSetKind(c, IMG_CODEC_DEFLATE);
    RixCodecDataSetInvert(c, flags & 1);
    RixCodecDataSetPredictor(c, flags >> 1 & 1);
    for (int32_t i = 0; i < 16 && r.n > 0; ++i) {
        const uint32_t n = std::min<size_t>(r.u16(), r.n);
        const int32_t band[4] = {0, i * rows, native[0], i * rows + rows - 1};
        RixCodecDataAppend(c, r.p, band, n, nullptr);
        r.p += n;
        r.n -= n;
    }
    ImgSetQueryCallback(img, IMG_CODEC_DEFLATE, ImgZipQuery, nullptr, c, RixCodecDataRelease, RixCodecDataAddRef);
    uint8_t *raster = nullptr;
    ImgQueryData(img, &raster);
    ImgDestroy(img);
}

void Markers(const uint8_t *data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    TifJpegMarkerOffsets m{};
    TifJpegScanMarkers(copy.data(), static_cast<uint32_t>(copy.size()), &m);
    for (int32_t v : m.offset)
        if (v < 0 || (size != 0 && static_cast<size_t>(v) >= size)) abort();
    uint8_t sampling = 0;
    if (TifJpegQuerySampling(copy.data(), static_cast<uint32_t>(copy.size()), &sampling) == 1 && sampling != 0 &&
        ((sampling >> 4) == 0 || (sampling & 15) == 0))
        abort();  // a sampling byte with a zero factor is never answered
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Refused inputs trace FATAL lines; keep the trace file out of the way.
    setenv("KSTRACE", "255", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t road = data[0];
    Reader r{data + 1, size - 1};
    switch (road & 3) {
    case 0: InflateBuffer(r.p, r.n, road >> 4 & 1, (road >> 5) * 97); break;
    case 1: InflateRaster(r); break;
    case 2: QueryImage(r); break;
    case 3: Markers(r.p, r.n); break;
    }
    return 0;
}
