// Image object: the layout hosts build, creation and destruction, attribute rules.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "img.h"
#include "ksmem.h"

// The record hosts build with their own copy of the library: natural x86-64 alignment.
static_assert(sizeof(ImgResolution) == 12);
static_assert(offsetof(ImgResolution, unit) == 8);
static_assert(offsetof(ImageObject, signature) == 0);
static_assert(offsetof(ImageObject, raster) == 8);
static_assert(offsetof(ImageObject, bitsPerPixel) == 16);
static_assert(offsetof(ImageObject, size) == 20);
static_assert(offsetof(ImageObject, nativeSize) == 28);
static_assert(offsetof(ImageObject, resolution) == 36);
static_assert(offsetof(ImageObject, nativeResolution) == 48);
// nativeResolution takes 12 bytes from offset 48 and ends at 60. The pointer needs an offset that
// is a multiple of 8, so bytes 60 to 63 are a gap.
static_assert(offsetof(ImageObject, palette) == 64);
static_assert(offsetof(ImageObject, colorType) == 72);
static_assert(offsetof(ImageObject, rowOrder) == 73);
static_assert(offsetof(ImageObject, reallocNeeded) == 76);
static_assert(offsetof(ImageObject, rasterSize) == 80);
static_assert(offsetof(ImageObject, rasterReallocProc) == 88);
static_assert(offsetof(ImageObject, rasterFreeProc) == 96);
static_assert(offsetof(ImageObject, paletteFreeProc) == 104);
static_assert(offsetof(ImageObject, destroyProc) == 112);
static_assert(offsetof(ImageObject, queryProc) == 120);
static_assert(offsetof(ImageObject, queryData) == 128);
static_assert(offsetof(ImageObject, queryDataFreeProc) == 136);
static_assert(offsetof(ImageObject, queryDataCopyProc) == 144);
static_assert(offsetof(ImageObject, maxZoom) == 152);
static_assert(offsetof(ImageObject, view) == 160);
static_assert(offsetof(ImageObject, mutex) == 168);
static_assert(offsetof(ImageObject, queryKind) == 172);
// The pointers align the struct to 8 bytes, so the end behind queryKind at 172 rounds up to 176. A
// small field slipped into that tail could leave the size as it is, so the offsets are pinned as
// well as the size.
static_assert(sizeof(ImageObject) == 176);

namespace {

// Owns one library object for the length of a test. The constructor uses EXPECT because ASSERT
// returns from the function, which a constructor cannot do. The destructor goes through
// ImgDestroyIfAny, which accepts the null pointer left by a failed creation. Do not copy an Obj:
// both copies would destroy the same pointer.
struct Obj {
    ImageObject *p = nullptr;
    Obj() { EXPECT_EQ(ImgCreate(&p), KS_OK); }
    ~Obj() { ImgDestroyIfAny(p); }
};

TEST(ImageObject, NewObjectDefaults) {
    Obj o;
    EXPECT_EQ(std::memcmp(o.p, "IMGE", 4), 0);  // the bytes in memory order
    EXPECT_EQ(o.p->raster, nullptr);
    EXPECT_EQ(o.p->maxZoom, -1);
    EXPECT_EQ(o.p->destroyProc, ImgFreeObject);
    EXPECT_EQ(o.p->reallocNeeded, 0);
    // The outputs start with values the queries must not return here, so a query that reports
    // KS_OK without writing is caught.
    int32_t size[2] = {7, 7}, bpp = 7;
    uint8_t order = 9, type = 9;
    EXPECT_EQ(ImgQuerySize(o.p, size), KS_OK);
    EXPECT_EQ(size[0], 0);
    EXPECT_EQ(size[1], 0);
    EXPECT_EQ(ImgQueryBitsPerPixel(o.p, &bpp), KS_OK);
    EXPECT_EQ(bpp, 0);
    EXPECT_EQ(ImgQueryRowOrder(o.p, &order), KS_OK);
    EXPECT_EQ(order, IMG_ROWS_BOTTOM_UP);
    EXPECT_EQ(ImgQueryColorType(o.p, &type), KS_OK);  // bpp 0 cannot be derived
    EXPECT_EQ(type, 0);
}

TEST(ImageObject, BadObjectsAreRefused) {
    ImageObject fake{};
    std::memcpy(fake.signature, "EGMI", 4);  // 'IMGE' as a little-endian integer
    // A valid size, so the refusal in the loop can only come from the object itself.
    int32_t size[2] = {1, 1};
    for (ImageObject *bad : {static_cast<ImageObject *>(nullptr), &fake}) {
        EXPECT_EQ(ImgSetSize(bad, size), KSERR_ILLEGAL_HANDLE);
        EXPECT_EQ(ImgDestroy(bad), KSERR_ILLEGAL_HANDLE);
        // These two return their value directly and have no room for an error code, so a bad
        // object reads as 0.
        EXPECT_EQ(ImgQueryWidth(bad), 0);
        EXPECT_EQ(ImgHasPalette(bad), 0);
    }
    // Null is where the two differ: ImgDestroy reports an illegal handle, ImgDestroyIfAny counts
    // it as success.
    EXPECT_EQ(ImgDestroyIfAny(nullptr), KS_OK);
}

TEST(ImageObject, DestroyWithoutDestroyProcedure) {
    // A host-built object without destroy procedure: nothing to run, no crash.
    ImageObject host{};
    std::memcpy(host.signature, "IMGE", 4);
    // The record lives on the stack, so ImgDestroy must not release its memory itself. That is
    // left to the destroy procedure, which is null here.
    EXPECT_EQ(ImgDestroy(&host), KS_OK);
}

TEST(ImageObject, DestroyRunsTheObjectsOwnProcedure) {
    // The lambda has to convert to a plain function pointer and so cannot capture. A static local
    // can be used without capture.
    static int calls;
    // The static keeps its value when the tests are repeated in one process, so each run starts
    // again from zero.
    calls = 0;
    ImageObject host{};
    std::memcpy(host.signature, "IMGE", 4);
    host.destroyProc = [](ImageObject *) -> KsRc {
        ++calls;
        return KSERR_ERROR;  // ignored
    };
    EXPECT_EQ(ImgDestroy(&host), KS_OK);
    EXPECT_EQ(calls, 1);
}

TEST(ImageObject, SizeFillsNativeSizeAxisByAxis) {
    Obj o;
    // A native axis is filled only while it is 0. After a it is (0, 100). Then b supplies the
    // missing 50, but its 60 does not replace the 100.
    const int32_t a[2] = {0, 100}, b[2] = {50, 60};
    EXPECT_EQ(ImgSetSize(o.p, a), KS_OK);
    EXPECT_EQ(ImgSetSize(o.p, b), KS_OK);
    int32_t native[2];
    ImgQueryNativeSize(o.p, native);
    EXPECT_EQ(native[0], 50);
    EXPECT_EQ(native[1], 100);

    // Cleared by hand, since the size changes above may have raised it. Only then does a 0 below
    // show that setting an equal size leaves it alone.
    o.p->reallocNeeded = 0;
    EXPECT_EQ(ImgSetSize(o.p, b), KS_OK);  // same size: the flag keeps its value
    EXPECT_EQ(ImgIsReallocNeeded(o.p), 0);

    // One negative axis refuses the whole call: neither the valid 5 nor the flag may be stored.
    const int32_t neg[2] = {-1, 5};
    EXPECT_EQ(ImgSetSize(o.p, neg), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgQueryWidth(o.p), 50);
    EXPECT_EQ(ImgIsReallocNeeded(o.p), 0);
}

TEST(ImageObject, BitsPerPixelSetsColourType) {
    struct Case {
        int32_t bpp;
        KsRc rc;
        uint8_t stored, derived;
    };
    const Case cases[] = {
        {1, KS_OK, IMG_COLOR_BILEVEL, IMG_COLOR_BILEVEL},
        {4, KS_OK, IMG_COLOR_PALETTE, IMG_COLOR_PALETTE},
        {8, KS_OK, IMG_COLOR_DERIVE, IMG_COLOR_GRAY},
        {24, KS_OK, IMG_COLOR_RGB, IMG_COLOR_RGB},
        {32, KS_OK, IMG_COLOR_32BPP, IMG_COLOR_32BPP},
        {16, KSERR_NOT_SUPPORTED, IMG_COLOR_DERIVE, 0},
        {2, KSERR_NOT_SUPPORTED, IMG_COLOR_DERIVE, IMG_COLOR_GRAY},
    };
    for (const Case &c : cases) {
        Obj o;
        EXPECT_EQ(ImgSetBitsPerPixel(o.p, c.bpp), c.rc) << c.bpp;
        int32_t bpp = 0;
        ImgQueryBitsPerPixel(o.p, &bpp);
        EXPECT_EQ(bpp, c.bpp);  // a refused value stays stored
        // The stored type and the queried one can differ. At 8 bpp the field holds
        // IMG_COLOR_DERIVE and the query works out gray from the depth. At 16 bpp nothing can be
        // derived, and the query still succeeds with 0.
        EXPECT_EQ(o.p->colorType, c.stored) << c.bpp;
        uint8_t type = 99;
        EXPECT_EQ(ImgQueryColorType(o.p, &type), KS_OK);
        EXPECT_EQ(type, c.derived) << c.bpp;
    }
    Obj o;
    ImgSetBitsPerPixel(o.p, 8);
    // Setting 8 bpp normally stores IMG_COLOR_DERIVE, so running that step again for an unchanged
    // depth would lose this explicit type.
    ImgSetColorType(o.p, IMG_COLOR_GRAY);
    EXPECT_EQ(ImgSetBitsPerPixel(o.p, 8), KS_OK);  // same value: type kept
    EXPECT_EQ(o.p->colorType, IMG_COLOR_GRAY);
}

TEST(ImageObject, ResolutionInDotsPerInch) {
    Obj o;
    // One inch is 0.0254 m: 11811 gives 299.9994 and 3937 gives 99.9998. The conversion must
    // round, as cutting off would yield 299 and 99.
    const ImgResolution dpm{11811, 3937, IMG_RES_DPM};
    EXPECT_EQ(ImgSetResolution(o.p, &dpm), KS_OK);
    ImgResolution r{}, n{};
    ImgQueryResolution(o.p, &r);
    ImgQueryNativeResolution(o.p, &n);
    EXPECT_EQ(r.x, 300);
    EXPECT_EQ(r.y, 100);
    EXPECT_EQ(r.unit, IMG_RES_DPI);
    EXPECT_EQ(n.x, 300);
    EXPECT_EQ(n.y, 100);

    const ImgResolution dpi{600, 600, IMG_RES_DPI};
    ImgSetResolution(o.p, &dpi);
    ImgQueryNativeResolution(o.p, &n);
    EXPECT_EQ(n.x, 300);  // the native resolution is set once

    // Extreme dots-per-metre values convert without overflow.
    const ImgResolution huge{INT32_MAX, INT32_MIN, IMG_RES_DPM};
    ImgSetResolution(o.p, &huge);
    ImgQueryResolution(o.p, &r);
    // The exact products are about 54546084.63 and -54546084.66. The results fit adding one half
    // and then cutting toward zero, which is why the negative one is not rounded away from zero.
    EXPECT_EQ(r.x, 54546085);
    EXPECT_EQ(r.y, -54546084);
}

TEST(ImageObject, RowAndRasterSizes) {
    Obj o;
    const int32_t s13[2] = {13, 3};
    ImgSetSize(o.p, s13);
    int32_t bytes = 0;
    ImgSetBitsPerPixel(o.p, 1);
    ImgQueryBytesPerLine(o.p, &bytes);
    // 13 bits need 2 bytes, and rows are padded to a multiple of 4.
    EXPECT_EQ(bytes, 4);
    ImgSetBitsPerPixel(o.p, 24);
    ImgQueryBytesPerLine(o.p, &bytes);
    // 13 pixels take 39 bytes, padded to 40. Three such rows make the 120 below.
    EXPECT_EQ(bytes, 40);
    ImgQueryDataSize(o.p, &bytes);
    EXPECT_EQ(bytes, 120);

    // The JPEG header case: 65500 x 21858 at 24 bpp wraps in 32 bits; it is refused.
    const int32_t big[2] = {65500, 21858};
    ImgSetSize(o.p, big);
    // 196500 bytes times 21858 rows is 4295097000. Wrapped to 32 bits that would be 129704, a
    // plausible but far too small size.
    EXPECT_EQ(ImgQueryDataSize(o.p, &bytes), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgQueryBytesPerLine(o.p, &bytes), KS_OK);
    EXPECT_EQ(bytes, 196500);
    const int32_t wide[2] = {INT32_MAX, 1};
    ImgSetSize(o.p, wide);
    // The depth is still 24, so a single row would need over 6 thousand million bytes, more than
    // int32_t holds.
    EXPECT_EQ(ImgQueryBytesPerLine(o.p, &bytes), KSERR_ILLEGAL_PARAMETER);
}

TEST(ImageObject, CallbackKindAndData) {
    Obj o;
    void *data = &o;
    EXPECT_EQ(ImgQueryCallbackData(o.p, &data), KSERR_ILLEGAL_FORMAT);
    EXPECT_EQ(data, &o);  // untouched
    uint8_t kind = 9;
    ImgSetCallbackKind(o.p, IMG_CODEC_LZW);
    ImgQueryCallbackKind(o.p, &kind);
    EXPECT_EQ(kind, IMG_CODEC_LZW);
}

TEST(ImageObject, RowOrderWithAndWithoutReordering) {
    Obj o;
    const int32_t size[2] = {4, 3};
    ImgSetSize(o.p, size);
    ImgSetBitsPerPixel(o.p, 8);
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryData(o.p, &raster), KS_OK);
    // At 8 bpp a row of 4 pixels is exactly 4 bytes, so the 12 bytes hold no padding and can be
    // compared whole.
    for (int row = 0; row < 3; ++row) std::memset(raster + 4 * row, 'a' + row, 4);

    EXPECT_EQ(ImgSetRowOrder(o.p, IMG_ROWS_TOP_DOWN, 0), KS_OK);  // the byte only
    EXPECT_EQ(std::memcmp(raster, "aaaabbbbcccc", 12), 0);
    EXPECT_EQ(o.p->rowOrder, IMG_ROWS_TOP_DOWN);

    // With the last argument 1 the rows are really swapped, and the middle one stays. The checks
    // go on using the pointer fetched above, so the swap has to happen in place.
    EXPECT_EQ(ImgSetRowOrder(o.p, IMG_ROWS_BOTTOM_UP, 1), KS_OK);
    EXPECT_EQ(std::memcmp(raster, "ccccbbbbaaaa", 12), 0);
    EXPECT_EQ(o.p->rowOrder, IMG_ROWS_BOTTOM_UP);
    EXPECT_EQ(ImgSetRowOrder(o.p, IMG_ROWS_BOTTOM_UP, 1), KS_OK);  // same order: nothing
    EXPECT_EQ(std::memcmp(raster, "ccccbbbbaaaa", 12), 0);

    EXPECT_EQ(ImgSetRowOrderInternal(o.p, IMG_ROWS_TOP_DOWN, 1), KS_OK);
    EXPECT_EQ(std::memcmp(raster, "aaaabbbbcccc", 12), 0);
}

TEST(ImageObject, RowOrderFailureKeepsTheOrder) {
    Obj o;
    const int32_t size[2] = {4, 3};
    ImgSetSize(o.p, size);  // no bits per pixel: the raster cannot be had
    EXPECT_EQ(ImgSetRowOrder(o.p, IMG_ROWS_TOP_DOWN, 1), KSERR_ILLEGAL_PARAMETER);
    // The order may only be recorded once the rows have been turned. Otherwise it would no longer
    // describe the raster.
    EXPECT_EQ(o.p->rowOrder, IMG_ROWS_BOTTOM_UP);
}

}  // namespace
