// ImgCopyDataOutScaled with decoders that change the object's size or depth while they decode:
// the destination, sized for the request at the object's depth, is never written past.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "img.h"
#include "ksmem.h"

namespace {

struct Change {
    int32_t bpp;
    int32_t size[2];
};
Change gChange;

// Decodes into the object itself at the size and depth of gChange, filling it with 0x5A; a
// scaled call fills the target the same way and reports it handled.
KsRc GrowingDecoder(ImageObject *img, const int32_t *, void *, ImageObject *target, int32_t scaled, int32_t *handled) {
    ImageObject *into = scaled && target ? target : img;
    ImgSetBitsPerPixel(into, gChange.bpp);
    ImgSetSize(into, gChange.size);
    KsRc rc = ImgFillWhite(into);
    if (rc != KS_OK) return rc;
    std::memset(into->raster, 0x5A, into->rasterSize);
    if (scaled && target && handled) *handled = 1;
    return KS_OK;
}

ImageObject *Pending(int32_t w, int32_t h, int32_t bpp) {
    ImageObject *img = nullptr;
    EXPECT_EQ(ImgCreate(&img), KS_OK);
    const int32_t size[2] = {w, h};
    ImgSetBitsPerPixel(img, bpp);
    ImgSetSize(img, size);
    ImgSetNativeSize(img, size);
    RixCodecData *c = nullptr;
    EXPECT_EQ(RixCodecDataCreate(&c, 0, 0), KS_OK);
    EXPECT_EQ(ImgSetQueryCallback(img, IMG_CODEC_RAW, GrowingDecoder, nullptr, c, RixCodecDataRelease,
                                  RixCodecDataAddRef),
              KS_OK);
    return img;
}

TEST(CopyDataOutScaled, DecoderThatGrowsTheImageIsRefused) {
    struct Case {
        const char *name;
        int32_t request[2];  // the object is 8 x 4 at 8 bpp
        Change change;
        KsRc rc;
    };
    const Case cases[] = {
        {"own size, decoded larger", {8, 4}, {8, {16, 8}}, KSERR_BUFFER_TOO_SMALL},
        {"own size, decoded deeper", {8, 4}, {24, {8, 4}}, KSERR_BUFFER_TOO_SMALL},
        {"own size, as expected", {8, 4}, {8, {8, 4}}, KS_OK},
        {"own size, decoded smaller", {8, 4}, {8, {4, 2}}, KS_OK},
        {"scaled, target grown", {4, 2}, {24, {40, 20}}, KSERR_BUFFER_TOO_SMALL},
        {"scaled, as requested", {4, 2}, {8, {4, 2}}, KS_OK},
    };
    for (const Case &c : cases) {
        gChange = c.change;
        ImageObject *img = Pending(8, 4, 8);
        const size_t capacity = size_t((c.request[0] * 8 + 31) / 32 * 4) * c.request[1];
        std::vector<uint8_t> dst(capacity, 0x11);  // exactly sized: an overrun shows under ASan
        ImageObject *view = nullptr;
        EXPECT_EQ(ImgCopyDataOutScaled(img, dst.data(), c.request, &view), c.rc) << c.name;
        if (c.rc == KS_OK) {
            EXPECT_LE(view->rasterSize, capacity) << c.name;
            EXPECT_EQ(dst[0], 0x5A) << c.name;
        } else {
            EXPECT_EQ(dst[0], 0x11) << c.name;  // nothing copied
        }
        ImgDestroy(img);
    }
}

}  // namespace
