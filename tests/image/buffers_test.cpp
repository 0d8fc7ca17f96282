// Raster buffers and palettes: own, lent and adopted buffers through a whole object life.
// Run under the sanitizer build, a double free, a leak or a write into a lent or static buffer
// fails these tests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "img.h"
#include "ksmem.h"

namespace {

struct Obj {
    ImageObject *p = nullptr;
    Obj(int32_t cx = 0, int32_t cy = 0, int32_t bpp = 0) {
        EXPECT_EQ(ImgCreate(&p), KS_OK);
        if (cx || cy) {
            const int32_t s[2] = {cx, cy};
            ImgSetSize(p, s);
        }
        if (bpp) ImgSetBitsPerPixel(p, bpp);
    }
    ~Obj() { ImgDestroyIfAny(p); }
};

// A free procedure that counts and remembers what it freed.
int gFrees;
void *gFreed;
KsRc CountingFree(void *buffer) {
    ++gFrees;
    gFreed = buffer;
    return KsMemFree(buffer);
}

TEST(RasterBuffers, AllocationFollowsSizeAndDepth) {
    Obj o;
    EXPECT_EQ(ImgAllocateData(o.p), KS_OK);  // a new object has nothing to allocate
    EXPECT_EQ(o.p->raster, nullptr);
    EXPECT_EQ(ImgFillWhite(o.p), KS_OK);     // and nothing to fill

    const int32_t s[2] = {8, 2};
    ImgSetSize(o.p, s);
    EXPECT_EQ(ImgAllocateData(o.p), KSERR_ILLEGAL_PARAMETER);  // bits per pixel never set
    ImgSetBitsPerPixel(o.p, 1);
    ASSERT_EQ(ImgAllocateData(o.p), KS_OK);
    EXPECT_EQ(o.p->rasterSize, 8u);
    EXPECT_EQ(o.p->rasterFreeProc, KsMemFree);
    EXPECT_EQ(std::vector<uint8_t>(o.p->raster, o.p->raster + 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(ImgFillWhite(o.p), KS_OK);
    EXPECT_EQ(o.p->raster[7], 0xFF);

    // Growing reallocates through the object's procedure; the new bytes are zero.
    ImgSetBitsPerPixel(o.p, 24);
    ASSERT_EQ(ImgAllocateData(o.p), KS_OK);
    EXPECT_EQ(o.p->rasterSize, 48u);
    EXPECT_EQ(o.p->raster[7], 0xFF);
    EXPECT_EQ(o.p->raster[47], 0);
}

TEST(RasterBuffers, SizesThatDoNotFitAreRefused) {
    struct Case {
        int32_t cx, cy, bpp;
    };
    const Case cases[] = {{65500, 21858, 24}, {INT32_MAX, 1, 32}, {70000, 70000, 8}};
    for (const Case &c : cases) {
        Obj o(c.cx, c.cy, c.bpp);
        EXPECT_EQ(ImgAllocateData(o.p), KSERR_OUT_OF_MEMORY) << c.cx << "x" << c.cy;
        EXPECT_EQ(o.p->raster, nullptr);
        EXPECT_EQ(ImgIsReallocNeeded(o.p), 1);
        uint8_t px[4];
        EXPECT_EQ(ImgSetDataPointer(o.p, px), KSERR_ILLEGAL_PARAMETER);
    }
}

TEST(RasterBuffers, FailedReallocationKeepsTheOldRaster) {
    Obj o(4, 4, 8);
    uint8_t *own = static_cast<uint8_t *>(KsMemAlloc(16));
    ASSERT_EQ(ImgSetDataEx(o.p, own, [](void *, int32_t) -> void * { return nullptr; }, KsMemFree), KS_OK);
    const int32_t s[2] = {8, 8};
    ImgSetSize(o.p, s);
    EXPECT_EQ(ImgAllocateData(o.p), KSERR_OUT_OF_MEMORY);
    EXPECT_EQ(o.p->raster, own);  // still held, freed with the object
    EXPECT_EQ(o.p->rasterFreeProc, KsMemFree);
    EXPECT_EQ(ImgIsReallocNeeded(o.p), 1);
}

TEST(RasterBuffers, LentBufferIsNeitherFreedNorWritten) {
    uint8_t lent[16];
    std::memset(lent, 0x5A, sizeof lent);
    {
        Obj o(4, 4, 8);
        ASSERT_EQ(ImgSetDataPointer(o.p, lent), KS_OK);
        EXPECT_EQ(ImgIsReallocNeeded(o.p), 0);
        EXPECT_EQ(o.p->rasterSize, 16u);
        EXPECT_EQ(o.p->rasterFreeProc, nullptr);
        const int32_t s[2] = {8, 8};
        ImgSetSize(o.p, s);
        uint8_t *raster = nullptr;
        ASSERT_EQ(ImgQueryData(o.p, &raster), KS_OK);
        EXPECT_NE(raster, lent);  // an own raster replaces the lent one
        std::memset(raster, 0, 64);
    }  // destroying frees the own raster only (a free of `lent` would trip the sanitizer)
    EXPECT_EQ(std::vector<uint8_t>(lent, lent + 16), std::vector<uint8_t>(16, 0x5A));
}

TEST(RasterBuffers, NullBufferIsRefused) {
    Obj o(4, 4, 8);
    EXPECT_EQ(ImgSetDataPointer(o.p, nullptr), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgSetDataEx(o.p, nullptr, nullptr, KsMemFree), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgIsReallocNeeded(o.p), 1);
}

TEST(RasterBuffers, AdoptedBufferIsFreedOnceWithTheObject) {
    gFrees = 0;
    auto *buffer = static_cast<uint8_t *>(KsMemAlloc(16));
    {
        Obj o(4, 4, 8);
        ASSERT_EQ(ImgSetDataEx(o.p, buffer, ImgMemRealloc, CountingFree), KS_OK);
        // Handing the same buffer again must not free it (it would then be adopted freed).
        ASSERT_EQ(ImgSetDataEx(o.p, buffer, ImgMemRealloc, CountingFree), KS_OK);
        EXPECT_EQ(gFrees, 0);
        EXPECT_EQ(o.p->raster, buffer);
    }
    EXPECT_EQ(gFrees, 1);
    EXPECT_EQ(gFreed, buffer);
}

TEST(RasterBuffers, LendingTheObjectsOwnRasterGivesItAway) {
    uint8_t *raster = nullptr;
    {
        Obj o(4, 4, 8);
        ASSERT_EQ(ImgQueryData(o.p, &raster), KS_OK);
        ASSERT_EQ(ImgSetDataPointer(o.p, raster), KS_OK);  // no free before adopting
        EXPECT_EQ(o.p->raster, raster);
        EXPECT_EQ(o.p->rasterFreeProc, nullptr);
        raster[15] = 1;
    }
    KsMemFree(raster);  // now the caller's
}

TEST(RasterBuffers, CopyInWithoutFreeProcedure) {
    Obj o(4, 2, 8);
    uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(ImgSetDataEx(o.p, src, nullptr, nullptr), KS_OK);
    EXPECT_NE(o.p->raster, src);
    EXPECT_EQ(std::memcmp(o.p->raster, src, 8), 0);
    EXPECT_EQ(ImgSetDataEx(o.p, o.p->raster, nullptr, nullptr), KS_OK);  // onto itself
    EXPECT_EQ(std::memcmp(o.p->raster, src, 8), 0);
}

TEST(RasterBuffers, DetachHandsTheRasterOut) {
    Obj o(4, 4, 8);
    uint8_t *raster = nullptr;
    ASSERT_EQ(ImgQueryData(o.p, &raster), KS_OK);
    ImgFreeProc proc = nullptr;
    EXPECT_EQ(ImgDetachData(o.p, &proc), KS_OK);
    EXPECT_EQ(proc, KsMemFree);
    EXPECT_EQ(o.p->raster, nullptr);
    EXPECT_EQ(ImgIsReallocNeeded(o.p), 1);
    uint8_t *next = nullptr;
    ASSERT_EQ(ImgQueryData(o.p, &next), KS_OK);
    EXPECT_NE(next, nullptr);
    proc(raster);
}

TEST(RasterBuffers, CopyOutAndSizeTest) {
    Obj o(3, 2, 24);  // stride 12
    const int32_t s[2] = {3, 2};
    EXPECT_EQ(ImgHasDataOfSize(o.p, s), 0);
    EXPECT_EQ(ImgCopyDataOut(o.p, nullptr), KSERR_ILLEGAL_PARAMETER);
    uint8_t out[24];
    std::memset(out, 0x11, sizeof out);
    ASSERT_EQ(ImgCopyDataOut(o.p, out), KS_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 24), std::vector<uint8_t>(24, 0));
    EXPECT_EQ(ImgHasDataOfSize(o.p, s), 1);
    EXPECT_EQ(ImgHasDataOfSize(o.p, nullptr), 0);
}

TEST(Palettes, DefaultGrayTables) {
    Obj o(1, 1, 4);
    uint8_t *pal = nullptr;
    ASSERT_EQ(ImgQueryPalette(o.p, &pal), KS_OK);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(pal[4 * i], 17 * i);
        EXPECT_EQ(pal[4 * i + 2], 17 * i);
        EXPECT_EQ(pal[4 * i + 3], 0);
    }
    pal[4] = 99;  // a caller's change is undone by the next answer
    ASSERT_EQ(ImgQueryPalette(o.p, &pal), KS_OK);
    EXPECT_EQ(pal[4], 17);
    EXPECT_EQ(o.p->palette, nullptr);  // never stored in the object

    uint8_t copy[8] = {};
    Obj bw(1, 1, 1);
    ASSERT_EQ(ImgQueryPaletteCopy(bw.p, copy), KS_OK);
    const uint8_t blackWhite[8] = {0, 0, 0, 0, 255, 255, 255, 0};
    EXPECT_EQ(std::memcmp(copy, blackWhite, 8), 0);

    Obj rgb(1, 1, 24);
    EXPECT_EQ(ImgQueryPalette(rgb.p, &pal), KSERR_NOT_SUPPORTED);
}

TEST(Palettes, CopyOutNeverExceeds256Entries) {
    Obj o(1, 1, 8);
    ASSERT_EQ(ImgAllocPalette(o.p), KS_OK);
    ImgSetBitsPerPixel(o.p, 24);  // a held palette at 24 bpp
    std::vector<uint8_t> dst(1024);
    EXPECT_EQ(ImgQueryPaletteCopy(o.p, dst.data()), KSERR_NOT_SUPPORTED);
    ImgSetBitsPerPixel(o.p, 32);
    EXPECT_EQ(ImgQueryPaletteCopy(o.p, dst.data()), KSERR_NOT_SUPPORTED);
}

TEST(Palettes, CopyInGoesToAnOwnBuffer) {
    Obj o(1, 1, 1);
    uint8_t pal[8] = {1, 2, 3, 0, 4, 5, 6, 0};
    ASSERT_EQ(ImgSetPaletteCopy(o.p, pal, nullptr), KS_OK);
    ASSERT_NE(o.p->palette, nullptr);
    EXPECT_NE(o.p->palette, pal);
    EXPECT_EQ(o.p->paletteFreeProc, KsMemFree);
    EXPECT_EQ(std::memcmp(o.p->palette, pal, 8), 0);
    // Copying the held palette onto itself keeps it.
    ASSERT_EQ(ImgSetPaletteCopy(o.p, o.p->palette, nullptr), KS_OK);
    EXPECT_EQ(std::memcmp(o.p->palette, pal, 8), 0);
    EXPECT_EQ(ImgSetPaletteCopy(o.p, pal, nullptr), KS_OK);

    Obj rgb(1, 1, 24);
    EXPECT_EQ(ImgSetPaletteCopy(rgb.p, pal, nullptr), KSERR_NOT_SUPPORTED);
    EXPECT_EQ(rgb.p->palette, nullptr);
}

TEST(Palettes, ALentDefaultTableIsNeverWritten) {
    // A 1-bpp object answers the shared 8-byte table; lent back and copied into at 8 bpp, the
    // 1024 bytes must go to an own buffer, not over the library's static data.
    Obj o(1, 1, 1);
    uint8_t *table = nullptr;
    ASSERT_EQ(ImgQueryPalette(o.p, &table), KS_OK);
    ASSERT_EQ(ImgSetPalette(o.p, table), KS_OK);
    ImgSetBitsPerPixel(o.p, 8);
    std::vector<uint8_t> pal(1024, 0x77);
    ASSERT_EQ(ImgSetPaletteCopy(o.p, pal.data(), nullptr), KS_OK);
    EXPECT_NE(o.p->palette, table);
    EXPECT_EQ(o.p->palette[1023], 0x77);
    EXPECT_EQ(table[4], 255);
}

TEST(Palettes, AdoptedPaletteIsFreedOnce) {
    gFrees = 0;
    auto *pal = static_cast<uint8_t *>(KsMemAlloc(1024));
    {
        Obj o(1, 1, 8);
        ASSERT_EQ(ImgSetPaletteCopy(o.p, pal, CountingFree), KS_OK);
        ASSERT_EQ(ImgSetPaletteCopy(o.p, pal, CountingFree), KS_OK);  // same pointer again
        EXPECT_EQ(gFrees, 0);
        EXPECT_EQ(ImgHasPalette(o.p), 1);
        uint8_t type = 0;
        ImgQueryColorType(o.p, &type);
        EXPECT_EQ(type, IMG_COLOR_PALETTE);
    }
    EXPECT_EQ(gFrees, 1);
    EXPECT_EQ(gFreed, pal);

    // Lending replaces (and frees) an own palette; the lent one stays the caller's.
    uint8_t lent[1024] = {};
    Obj o(1, 1, 8);
    ASSERT_EQ(ImgAllocPalette(o.p), KS_OK);
    ASSERT_EQ(ImgSetPalette(o.p, lent), KS_OK);
    EXPECT_EQ(o.p->palette, lent);
    EXPECT_EQ(o.p->paletteFreeProc, nullptr);
}

}  // namespace
