// Query callback: a counting test decoder over a compressed-data container checks that the
// decoder runs exactly once before the raster is first used, that the container is released
// exactly once, and how scaled requests reach the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "img.h"
#include "ksmem.h"
#include "rixtest.hpp"

namespace {

struct Stats {
    int decodes = 0;
    int scaledCalls = 0;
    int dataFrees = 0;
    int failuresLeft = 0;           // the next n calls fail with 4
    bool handleTargets = false;     // fill a scaled target itself
    int32_t lastTarget[2] = {0, 0};
    int32_t targetBpp = -1;         // bits per pixel of the target when the decoder saw it
};
Stats gStats;

KsRc CountingFree(void *buffer) {
    ++gStats.dataFrees;
    return KsMemFree(buffer);
}

// Coded data of the test decoder: rows of 4 bytes of an 8-bpp 4 x 3 image.
RixCodecData *MakeContainer(const char *rows = "aaaabbbbcccc") {
    RixCodecData *c = nullptr;
    EXPECT_EQ(RixCodecDataCreate(&c, 0, 0), KS_OK);
    auto *bytes = static_cast<uint8_t *>(KsMemAlloc(12));
    std::memcpy(bytes, rows, 12);
    EXPECT_EQ(RixCodecDataSetBuffer(c, bytes, 12, CountingFree), KS_OK);
    return c;
}

KsRc TestDecoder(ImageObject *img, const int32_t size[2], void *data, ImageObject *target, int32_t scaled,
                 int32_t *handled) {
    uint8_t kind = 0;
    ImgQueryCallbackKind(img, &kind);
    if (kind != IMG_CODEC_RAW) return KSERR_ILLEGAL_FORMAT;
    if (gStats.failuresLeft > 0) {
        --gStats.failuresLeft;
        return KSERR_ILLEGAL_FORMAT;
    }
    if (scaled) {
        ++gStats.scaledCalls;
        gStats.lastTarget[0] = size[0];
        gStats.lastTarget[1] = size[1];
        gStats.targetBpp = target ? target->bitsPerPixel : -1;
        if (gStats.handleTargets && target && handled) {
            ImgSetBitsPerPixel(target, img->bitsPerPixel);
            ImgSetSize(target, size);
            ImgFillWhite(target);
            *handled = 1;
            return KS_OK;
        }
    }
    ++gStats.decodes;
    // The raster road from inside the decoder must not call the decoder again.
    uint8_t *raster = nullptr;
    KsRc rc = ImgQueryData(img, &raster);
    if (rc != KS_OK) return rc;
    auto *c = static_cast<RixCodecData *>(data);
    int32_t stride = 0;
    ImgQueryBytesPerLine(img, &stride);
    for (int32_t row = 0; row < std::min(img->size[1], 3); ++row)
        std::memcpy(raster + row * stride, c->data + 4 * row, std::min(img->size[0], 4));
    return KS_OK;
}

KsRc TestInfo(ImageObject *, int32_t *bpp, int32_t size[2], ImgResolution *res, uint8_t *colorType,
              uint8_t *rowOrder) {
    *bpp = 8;
    size[0] = 4;
    size[1] = 3;
    res->x = res->y = 300;
    *colorType = IMG_COLOR_GRAY;
    *rowOrder = IMG_ROWS_TOP_DOWN;
    return KS_OK;
}

class QueryCallback : public ::testing::Test {
protected:
    ImageObject *img = nullptr;
    void SetUp() override {
        gStats = Stats{};
        ASSERT_EQ(ImgCreate(&img), KS_OK);
    }
    void TearDown() override { ImgDestroyIfAny(img); }
    void Install(RixCodecData *c = nullptr) {
        ASSERT_EQ(ImgSetQueryCallback(img, IMG_CODEC_RAW, TestDecoder, TestInfo, c ? c : MakeContainer(),
                                      RixCodecDataRelease, RixCodecDataAddRef),
                  KS_OK);
    }
};

TEST_F(QueryCallback, InfoAnswersAreApplied) {
    Install();
    EXPECT_EQ(gStats.decodes, 0);  // installing decodes nothing
    EXPECT_EQ(img->bitsPerPixel, 8);
    EXPECT_EQ(img->size[0], 4);
    EXPECT_EQ(img->size[1], 3);
    EXPECT_EQ(img->nativeSize[0], 4);
    EXPECT_EQ(img->nativeSize[1], 3);
    EXPECT_EQ(img->resolution.x, 300);
    EXPECT_EQ(img->colorType, IMG_COLOR_GRAY);
    EXPECT_EQ(img->rowOrder, IMG_ROWS_TOP_DOWN);
    EXPECT_EQ(img->queryKind, IMG_CODEC_RAW);
}

TEST_F(QueryCallback, DecodesOnceAndReleasesTheContainerOnce) {
    Install();
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryData(img, &raster), KS_OK);
    EXPECT_EQ(std::memcmp(raster, "aaaabbbbcccc", 12), 0);
    EXPECT_EQ(gStats.decodes, 1);
    EXPECT_EQ(gStats.dataFrees, 1);  // full size reached: the container is gone
    EXPECT_EQ(img->queryProc, nullptr);
    EXPECT_EQ(img->queryData, nullptr);
    EXPECT_EQ(img->queryKind, IMG_CODEC_RAW);  // the kind stays
    ASSERT_EQ(ImgQueryData(img, &raster), KS_OK);
    EXPECT_EQ(gStats.decodes, 1);
    ImgDestroy(img);
    img = nullptr;
    EXPECT_EQ(gStats.dataFrees, 1);
}

TEST_F(QueryCallback, ReducedDecodesRunEveryTimeAndReleaseAtDestruction) {
    Install();
    const int32_t small[2] = {2, 2};
    ImgSetSize(img, small);
    uint8_t *raster = nullptr;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(ImgQueryData(img, &raster), KS_OK);
        EXPECT_EQ(gStats.decodes, i);
    }
    EXPECT_EQ(raster[0], 'a');
    EXPECT_EQ(raster[4], 'b');
    EXPECT_EQ(gStats.dataFrees, 0);
    ImgDestroy(img);
    img = nullptr;
    EXPECT_EQ(gStats.dataFrees, 1);
}

TEST_F(QueryCallback, AFailingDecoderIsTriedAgain) {
    Install();
    gStats.failuresLeft = 1;
    uint8_t *raster = reinterpret_cast<uint8_t *>(&gStats);
    EXPECT_EQ(ImgQueryData(img, &raster), KSERR_ILLEGAL_FORMAT);
    EXPECT_EQ(raster, reinterpret_cast<uint8_t *>(&gStats));  // untouched
    EXPECT_NE(img->queryProc, nullptr);
    EXPECT_EQ(gStats.dataFrees, 0);
    ASSERT_EQ(ImgQueryData(img, &raster), KS_OK);
    EXPECT_EQ(gStats.decodes, 1);
    EXPECT_EQ(gStats.dataFrees, 1);
}

TEST_F(QueryCallback, AnotherKindIsRefusedByTheDecoder) {
    Install();
    ImgSetCallbackKind(img, IMG_CODEC_JPEG);
    uint8_t *raster = nullptr;
    EXPECT_EQ(ImgQueryData(img, &raster), KSERR_ILLEGAL_FORMAT);
}

TEST_F(QueryCallback, ReplacingReleasesTheEarlierData) {
    Install();
    Install();
    EXPECT_EQ(gStats.dataFrees, 1);
    // The same data installed again is kept.
    ASSERT_EQ(ImgSetQueryProcs(img, TestDecoder, img->queryData, RixCodecDataRelease, RixCodecDataAddRef), KS_OK);
    EXPECT_EQ(gStats.dataFrees, 1);
}

TEST_F(QueryCallback, ADecoderMayInstallItsSuccessor) {
    static ImageObject *self;
    self = img;
    ImgQueryProc second = [](ImageObject *, const int32_t *, void *, ImageObject *, int32_t, int32_t *) -> KsRc {
        return KS_OK;
    };
    static ImgQueryProc secondProc;
    secondProc = second;
    ImgQueryProc first = [](ImageObject *o, const int32_t *, void *, ImageObject *, int32_t, int32_t *) -> KsRc {
        static int token;
        return ImgSetQueryProcs(o, secondProc, &token, nullptr, nullptr);
    };
    ImgSetCallbackKind(img, IMG_CODEC_RAW);
    const int32_t s[2] = {4, 4}, small[2] = {2, 2};
    ImgSetSize(img, s);
    ImgSetSize(img, small);  // below native: nothing is released
    ImgSetBitsPerPixel(img, 8);
    ASSERT_EQ(ImgSetQueryProcs(img, first, nullptr, nullptr, nullptr), KS_OK);
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryData(self, &raster), KS_OK);
    EXPECT_EQ(img->queryProc, secondProc);
}

TEST_F(QueryCallback, RowOrderChangeDecodesThenFlips) {
    Install();  // top-down, pending
    ASSERT_EQ(ImgSetRowOrder(img, IMG_ROWS_BOTTOM_UP, 1), KS_OK);
    EXPECT_EQ(gStats.decodes, 1);
    EXPECT_EQ(gStats.dataFrees, 1);
    EXPECT_EQ(img->rowOrder, IMG_ROWS_BOTTOM_UP);
    EXPECT_EQ(std::memcmp(img->raster, "ccccbbbbaaaa", 12), 0);
}

TEST_F(QueryCallback, InternalRowOrderChangeOfAReducedImageDecodesTwice) {
    Install();
    const int32_t small[2] = {4, 2};
    ImgSetSize(img, small);
    ASSERT_EQ(ImgSetRowOrderInternal(img, IMG_ROWS_BOTTOM_UP, 1), KS_OK);
    EXPECT_EQ(gStats.decodes, 2);  // once itself, once more through the flip
    EXPECT_EQ(std::memcmp(img->raster, "bbbbaaaa", 8), 0);
    EXPECT_EQ(gStats.dataFrees, 0);
}

TEST_F(QueryCallback, ScaledRequestAtTheOwnSizeAnswersTheObject) {
    Install();
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryData(img, &raster), KS_OK);
    ImageObject *view = nullptr;
    uint8_t *scaled = nullptr;
    const int32_t own[2] = {4, 3};
    ASSERT_EQ(ImgQueryDataScaled(img, &scaled, own, 0, &view), KS_OK);
    EXPECT_EQ(view, img);
    EXPECT_EQ(scaled, raster);

    uint8_t out[12] = {};
    ASSERT_EQ(ImgCopyDataOutScaled(img, out, own, &view), KS_OK);
    EXPECT_EQ(view, img);
    EXPECT_EQ(std::memcmp(out, "aaaabbbbcccc", 12), 0);
}

TEST_F(QueryCallback, ScaledViewIsCached) {
    Install();
    gStats.handleTargets = true;
    const int32_t half[2] = {2, 2};
    ImageObject *view = nullptr;
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryDataScaled(img, &raster, half, 0, &view), KS_OK);
    ASSERT_NE(view, nullptr);
    EXPECT_NE(view, img);
    EXPECT_EQ(view, img->view);
    EXPECT_EQ(gStats.scaledCalls, 1);
    EXPECT_EQ(gStats.targetBpp, 8);
    EXPECT_EQ(raster, view->raster);
    ASSERT_EQ(ImgQueryDataScaled(img, &raster, half, 0, &view), KS_OK);
    EXPECT_EQ(gStats.scaledCalls, 1);  // the cache hit decodes nothing
    EXPECT_EQ(gStats.decodes, 0);
    EXPECT_EQ(gStats.dataFrees, 0);    // a handled target never releases the data
}

TEST_F(QueryCallback, ScaledCopyKnowsItsDepthBeforeTheDecoder) {
    Install();
    gStats.handleTargets = true;
    const int32_t size[2] = {8, 6};
    ImageObject *copy = nullptr;
    ASSERT_EQ(ImgScaleCopy(&copy, img, size), KS_OK);
    EXPECT_EQ(gStats.targetBpp, 8);
    EXPECT_EQ(copy->size[0], 8);
    EXPECT_EQ(copy->rowOrder, IMG_ROWS_TOP_DOWN);
    ImgDestroy(copy);

    const int32_t zero[2] = {0, 6};
    EXPECT_EQ(ImgScaleCopy(&copy, img, zero), KSERR_ILLEGAL_PARAMETER);
}

TEST_F(QueryCallback, ZoomLimitNeverExceedsTheRequest) {
    // 100 x 50 at 24 bpp, limit 2000 per mille: a request of 500 x 10 may shrink in width but
    // must not grow to 200 x 100, which would overrun a destination sized for the request.
    ImgSetCallbackKind(img, IMG_CODEC_RAW);
    const int32_t s[2] = {100, 50};
    ImgSetSize(img, s);
    ImgSetBitsPerPixel(img, 24);
    ImgSetMaxZoom(img, 2000);
    ASSERT_EQ(ImgSetQueryProcs(img, TestDecoder, MakeContainer(), RixCodecDataRelease, RixCodecDataAddRef), KS_OK);
    gStats.handleTargets = true;
    const int32_t request[2] = {500, 10};
    std::vector<uint8_t> dst(1500 * 10);
    ImageObject *view = nullptr;
    ASSERT_EQ(ImgCopyDataOutScaled(img, dst.data(), request, &view), KS_OK);
    EXPECT_EQ(gStats.lastTarget[0], 200);
    EXPECT_EQ(gStats.lastTarget[1], 10);
    EXPECT_LE(view->rasterSize, dst.size());
}

TEST_F(QueryCallback, ZoomLimitsOfTheViewAndTheCopy) {
    ImgSetCallbackKind(img, IMG_CODEC_RAW);
    const int32_t s[2] = {100, 50};
    ImgSetSize(img, s);
    ImgSetBitsPerPixel(img, 8);
    ASSERT_EQ(ImgSetQueryProcs(img, TestDecoder, MakeContainer(), RixCodecDataRelease, RixCodecDataAddRef), KS_OK);
    gStats.handleTargets = true;

    // The view: maxZoom per mille of the native size.
    ImgSetMaxZoom(img, 2000);
    const int32_t request[2] = {500, 100};
    uint8_t *raster = nullptr;
    ImageObject *view = nullptr;
    ASSERT_EQ(ImgQueryDataScaled(img, &raster, request, 0, &view), KS_OK);
    EXPECT_EQ(view->size[0], 200);
    EXPECT_EQ(view->size[1], 100);

    // The copy: a plain product with the current size.
    ImgSetMaxZoom(img, 2);
    const int32_t copyRequest[2] = {300, 60};
    ImageObject *copy = nullptr;
    ASSERT_EQ(ImgScaleCopy(&copy, img, copyRequest), KS_OK);
    EXPECT_EQ(copy->size[0], 200);
    EXPECT_EQ(copy->size[1], 100);
    ImgDestroy(copy);

    // A limit that would give an empty target still answers a raster.
    ImgSetMaxZoom(img, 1);
    const int32_t tiny[2] = {10, 10};
    ASSERT_EQ(ImgQueryDataScaled(img, &raster, tiny, 0, &view), KS_OK);
    EXPECT_NE(raster, nullptr);
    EXPECT_EQ(view->size[0], 1);
}

TEST_F(QueryCallback, ScalingWithoutPixelsIsRefused) {
    const int32_t s[2] = {4, 4}, half[2] = {2, 2};
    ImgSetSize(img, s);
    ImgSetBitsPerPixel(img, 8);
    uint8_t *raster = nullptr;
    ImageObject *view = nullptr;
    EXPECT_NE(ImgQueryDataScaled(img, &raster, half, 0, &view), KS_OK);
    EXPECT_EQ(raster, nullptr);
    const int32_t bad[2] = {0, 2};
    EXPECT_EQ(ImgQueryDataScaled(img, &raster, bad, 0, &view), KSERR_ILLEGAL_PARAMETER);
}

// A decoder that fills a scaled target at the depth the target already has.
KsRc TargetAtItsDepth(ImageObject *, const int32_t size[2], void *, ImageObject *target, int32_t scaled,
                      int32_t *handled) {
    if (!scaled || !target || !handled) return KSERR_ILLEGAL_FORMAT;
    ImgSetSize(target, size);
    ImgFillWhite(target);
    *handled = 1;
    return KS_OK;
}

TEST_F(QueryCallback, BilevelAsGrayCopiesOnlyThePaletteOfTheObjectsDepth) {
    // A 1-bpp object lends a palette of exactly two entries that ends where a page without access
    // begins: the 4-bpp view must not read the 16 entries of its own depth from it.
    const uint8_t twoEntries[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
    rixtest::GuardedBytes lent(twoEntries, sizeof twoEntries);
    const int32_t s[2] = {16, 16}, half[2] = {8, 8};
    ASSERT_EQ(ImgSetBitsPerPixel(img, 1), KS_OK);
    ASSERT_EQ(ImgSetSize(img, s), KS_OK);
    ASSERT_EQ(ImgSetPalette(img, lent.get()), KS_OK);
    ImgSetCallbackKind(img, IMG_CODEC_RAW);
    ASSERT_EQ(ImgSetQueryProcs(img, TargetAtItsDepth, nullptr, nullptr, nullptr), KS_OK);
    uint8_t *raster = nullptr;
    ImageObject *view = nullptr;
    ImgQueryDataScaled(img, &raster, half, IMG_SCALED_BILEVEL_AS_GRAY, &view);
    ASSERT_NE(img->view, nullptr);
    ASSERT_NE(img->view->palette, nullptr);
    EXPECT_NE(img->view->palette, lent.get());
    EXPECT_EQ(std::memcmp(img->view->palette, twoEntries, sizeof twoEntries), 0);
    for (int i = 8; i < 64; ++i) EXPECT_EQ(img->view->palette[i], 0) << i;
    ImgDestroy(img);  // the lent palette stays the test's
    img = nullptr;
}

}  // namespace
