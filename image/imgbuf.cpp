// Raster buffers and palettes of the image object.
#include <cstdint>
#include <cstring>
#include <mutex>

#include "imgbase_int.hpp"
#include "img.h"
#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"

// Manages the two buffers of an image object, the raster and the palette. Each is stored with a
// free procedure that records ownership: with one the object frees the buffer, without one the
// buffer is lent and merely dropped. reallocNeeded tells whether the raster matches the current
// size and depth; ImgAllocateDataInternal clears it, ImgFreeData and ImgDetachData set it. Byte
// counts are computed from size and depth, so these must be set before a raster is allocated or
// handed in. Handing in a new raster or palette marks the cached scaled view stale.
static const char KS_SRC[] = "imgbase";

namespace {

constexpr uint32_t kPaletteBytes = 1024;  // an own palette always has 256 entries

// The default gray palettes of 1, 4 and 8 bpp, shared by every object.  A caller may write into
// an answered table; the next answer puts the ramp back.  Only bytes that differ are rewritten,
// under a lock, so that answering an intact table never writes memory another thread reads.
uint8_t gGray2[2 * 4];
uint8_t gGray16[16 * 4];
uint8_t gGray256[256 * 4];
// Guards all three tables while GrayTable checks or repairs them; callers read an answered table
// without holding it.
std::mutex gGrayLock;

// Answers the gray ramp for 1, 4 or 8 bpp. The tables start as zeros, and the comparison that
// repairs a changed entry also fills them on first use. NULL means that the depth has no default
// palette. The tables are static, so callers must not free them.
uint8_t *GrayTable(int32_t bitsPerPixel) {
    uint8_t *table;
    int n;
    switch (bitsPerPixel) {
    case 1: table = gGray2; n = 2; break;
    case 4: table = gGray16; n = 16; break;
    case 8: table = gGray256; n = 256; break;
    default: return nullptr;
    }
    // 255 divides evenly in all three cases: the step is 255, 17 or 1 and the last entry is
    // exactly 255. Entry 5 of the 16-entry table is 85, 85, 85, 0.
    const int step = 255 / (n - 1);
    std::lock_guard<std::mutex> lock(gGrayLock);
    for (int i = 0; i < n; ++i) {
        const uint8_t want[4] = {static_cast<uint8_t>(i * step), static_cast<uint8_t>(i * step),
                                 static_cast<uint8_t>(i * step), 0};
        if (std::memcmp(table + 4 * i, want, 4) != 0) std::memcpy(table + 4 * i, want, 4);
    }
    return table;
}

// Entry bytes of a palette at a depth: 8, 64 or 1024; 0 for depths without a palette.
uint32_t PaletteBytes(int32_t bitsPerPixel) {
    switch (bitsPerPixel) {
    case 1: return 8;
    case 4: return 64;
    case 8: return 1024;
    default: return 0;
    }
}

// Both fields are cleared together, so that the free procedure of an old palette is not applied to
// a later one.
void ReleasePalette(ImageObject *img) {
    if (img->palette && img->paletteFreeProc) img->paletteFreeProc(img->palette);
    img->palette = nullptr;
    img->paletteFreeProc = nullptr;
}

}  // namespace

extern "C" {

// Fits KsMemRealloc to the signed size that rasterReallocProc is called with. A negative size is
// refused because the cast would make it huge: -1 would ask for 4294967295 bytes.
void *ImgMemRealloc(void *buffer, int32_t size) {
    if (size < 0) return nullptr;
    return KsMemRealloc(buffer, static_cast<uint32_t>(size));
}

// ---- Raster --------------------------------------------------------------------------------

KsRc ImgAllocateDataInternal(ImageObject *img) {
    // A new object also has reallocNeeded 0, so the call succeeds and leaves raster NULL; callers
    // have to test the pointer before they write.
    if (!img->reallocNeeded) return KS_OK;
    // ImgComputeRasterSize accepts zeros, so an empty image is refused here, before a buffer is
    // freed or requested.
    if (img->bitsPerPixel <= 0) {
        KS_FATAL("Image bits per pixel isn't greater than 0");
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    if (img->size[0] <= 0) {
        KS_FATAL("Image x size isn't greater than 0");
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    if (img->size[1] <= 0) {
        KS_FATAL("Image y size isn't greater than 0");
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    uint32_t n = 0;
    if (!ImgComputeRasterSize(img->size[0], img->size[1], img->bitsPerPixel, nullptr, &n)) {
        // More than a signed 32-bit byte count: refused before anything is touched.
        uint64_t row = 0, total = UINT64_MAX;
        // Computed again only for the message, this time without the 32-bit limit. If the row
        // itself cannot be computed, total keeps UINT64_MAX.
        if (ks::RowBytes32(static_cast<uint64_t>(img->size[0]), static_cast<uint64_t>(img->bitsPerPixel), row))
            ks::MulU64(row, static_cast<uint64_t>(img->size[1]), total);
        KS_FATAL("Error allocating image buffer with size '%llu'", static_cast<unsigned long long>(total));
        return KS_REPORT(KSERR_OUT_OF_MEMORY);
    }
    uint8_t *fresh;
    // A raster that came with a realloc procedure is resized through it. If that fails, the
    // object's fields are left as they were and reallocNeeded stays set.
    if (img->rasterReallocProc && img->raster) {
        fresh = static_cast<uint8_t *>(img->rasterReallocProc(img->raster, static_cast<int32_t>(n)));
        if (!fresh) {
            KS_FATAL("Error allocating image buffer with '%d' bytes", static_cast<int32_t>(n));
            return KS_REPORT(KSERR_OUT_OF_MEMORY);
        }
        // Bytes beyond the old length are zeroed, as a fresh raster's are.
        if (n > img->rasterSize) std::memset(fresh + img->rasterSize, 0, n - img->rasterSize);
    } else {
        if (img->raster && img->rasterFreeProc) img->rasterFreeProc(img->raster);
        // A raster without free procedure stays its giver's and is simply replaced.
        img->raster = nullptr;
        img->rasterSize = 0;
        fresh = static_cast<uint8_t *>(KsMemQueryTable()->allocZero(n));
        if (!fresh) {
            // The procedures belonged to the buffer just dropped. The object is left without a
            // raster, with length 0 and reallocNeeded still set, so a later call tries again.
            img->rasterReallocProc = nullptr;
            img->rasterFreeProc = nullptr;
            KS_FATAL("Error allocating image buffer with size '%d'", static_cast<int32_t>(n));
            return KS_REPORT(KSERR_OUT_OF_MEMORY);
        }
        // With these two stored, the next change of size resizes this raster through the branch
        // above instead of replacing it.
        img->rasterReallocProc = ImgMemRealloc;
        img->rasterFreeProc = KsMemFree;
    }
    img->raster = fresh;
    img->rasterSize = n;
    img->reallocNeeded = 0;
    return KS_OK;
}

KsRc ImgAllocateData(ImageObject *img) {
    IMG_CHECK_OBJECT(img);
    KsRc rc = ImgAllocateDataInternal(img);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

// Sets each raster byte to 0xFF. At 24 bpp that is 255 in each channel; at 1, 4 and 8 bpp each
// pixel gets the highest index, which is white in the default gray tables but shows whatever the
// last entry holds in an own palette.
KsRc ImgFillWhite(ImageObject *img) {
    IMG_CHECK_OBJECT(img);
    KsRc rc = ImgAllocateDataInternal(img);
    if (rc != KS_OK) return KS_REPORT(rc);
    // A new object has no raster to fill.
    if (img->raster && img->rasterSize) std::memset(img->raster, 0xFF, img->rasterSize);
    return KS_OK;
}

// Forgets the raster and all that was recorded about it, freeing it only if it has a free
// procedure. The object is not checked. A caller that installs another buffer must do so after
// this call, which clears the pointer, the length and both procedures.
KsRc ImgFreeData(ImageObject *img) {
    if (img->raster) {
        if (img->rasterFreeProc) img->rasterFreeProc(img->raster);
        img->raster = nullptr;
    }
    img->rasterFreeProc = nullptr;
    img->rasterReallocProc = nullptr;
    img->rasterSize = 0;
    img->reallocNeeded = 1;
    return KS_OK;
}

// Declares the raster valid for the current size and depth. The length is computed from those; the
// buffer itself is not looked at. If the size is out of range, nothing is changed.
KsRc ImgSetDataValid(ImageObject *img) {
    uint32_t n = 0;
    if (!ImgComputeRasterSize(img->size[0], img->size[1], img->bitsPerPixel, nullptr, &n))
        return KSERR_ILLEGAL_PARAMETER;
    img->reallocNeeded = 0;
    img->rasterSize = n;
    return KS_OK;
}

// A buffer handed in from outside must be real and describe a raster that can be addressed.
static KsRc CheckGivenBuffer(ImageObject *img, const uint8_t *pixels) {
    if (!pixels) {
        KS_FATAL("Illegal parameter: pixel buffer is NULL");
        return KSERR_ILLEGAL_PARAMETER;
    }
    // Only the range is checked. The real length of the buffer cannot be seen here, so the caller
    // must supply at least the bytes that ImgQueryDataSize gives for the size and depth already
    // set. A size of 0 passes.
    if (!ImgComputeRasterSize(img->size[0], img->size[1], img->bitsPerPixel, nullptr, nullptr)) {
        KS_FATAL("Image of %d x %d pixels at %d bpp is too large", img->size[0], img->size[1],
                 img->bitsPerPixel);
        return KSERR_ILLEGAL_PARAMETER;
    }
    return KS_OK;
}

KsRc ImgSetDataPointer(ImageObject *img, uint8_t *pixels) {
    IMG_CHECK_OBJECT(img);
    KsRc rc = CheckGivenBuffer(img, pixels);
    if (rc != KS_OK) return KS_REPORT(rc);
    if (pixels == img->raster) {
        // Lending the object its own raster: it becomes the caller's, nothing is freed.
        img->rasterFreeProc = nullptr;
        img->rasterReallocProc = nullptr;
    } else {
        // Leaves both procedures NULL, which makes the new buffer a lent one. It also sets
        // reallocNeeded and clears the length, so ImgSetDataValid has to follow.
        ImgFreeData(img);
        img->raster = pixels;
    }
    // The result needs no test: CheckGivenBuffer has just passed the same size computation.
    ImgSetDataValid(img);
    img::InvalidateView(img);
    return KS_OK;
}

KsRc ImgSetDataEx(ImageObject *img, uint8_t *pixels, ImgReallocProc reallocProc, ImgFreeProc freeProc) {
    IMG_CHECK_OBJECT(img);
    KsRc rc = CheckGivenBuffer(img, pixels);
    if (rc != KS_OK) return KS_REPORT(rc);
    // A free procedure means that the object takes the buffer over. Without one the pixels are
    // copied into the object's raster and the caller keeps the buffer.
    if (freeProc) {
        // Handing in the raster already held must not free it; then only its length and procedures
        // are set anew.
        if (pixels != img->raster) {
            ImgFreeData(img);
            img->raster = pixels;
        }
        ImgSetDataValid(img);
        // Stored after ImgFreeData, which would clear them.
        img->rasterReallocProc = reallocProc;
        img->rasterFreeProc = freeProc;
    } else {
        // Brings the raster to the current size first, so that rasterSize is the number of bytes
        // to take from pixels.
        rc = ImgAllocateDataInternal(img);
        if (rc != KS_OK) return KS_REPORT(rc);
        if (img->raster && img->rasterSize && pixels != img->raster)
            std::memmove(img->raster, pixels, img->rasterSize);
    }
    img::InvalidateView(img);
    return KS_OK;
}

// Gives up the raster without freeing it. The caller receives the free procedure but not the
// pointer, which it must have fetched before. As raster is NULL and reallocNeeded set, the next
// allocation builds a fresh zeroed buffer.
KsRc ImgDetachData(ImageObject *img, ImgFreeProc *freeProc) {
    IMG_CHECK_OBJECT(img);
    if (freeProc) *freeProc = img->rasterFreeProc;
    img->raster = nullptr;
    img->rasterFreeProc = nullptr;
    img->reallocNeeded = 1;
    img::InvalidateView(img);
    return KS_OK;
}

KsRc ImgCopyDataOut(ImageObject *img, uint8_t *dst) {
    IMG_CHECK_OBJECT(img);
    if (!dst) {
        KS_FATAL("Illegal parameter: destination is NULL");
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    uint8_t *raster = nullptr;
    // The raster is asked for first and rasterSize read afterwards, as the query may still have to
    // produce the pixels. No length is passed in, so dst must have room for rasterSize bytes.
    KsRc rc = ImgQueryDataInternal(img, &raster);
    if (rc != KS_OK) return KS_REPORT(rc);
    if (raster && img->rasterSize) std::memcpy(dst, raster, img->rasterSize);
    return KS_OK;
}

// Depth is not compared: a change of depth shows only through reallocNeeded. The raster pointer is
// not tested either.
int32_t ImgHasDataOfSizeInternal(ImageObject *img, const int32_t size[2]) {
    return size[0] == img->size[0] && size[1] == img->size[1] && img->reallocNeeded == 0;
}

int32_t ImgHasDataOfSize(ImageObject *img, const int32_t size[2]) {
    if (!img::IsObject(img)) {
        KS_REPORT(KSERR_ILLEGAL_HANDLE);
        return 0;
    }
    if (!size) {
        KS_FATAL("Illegal parameter: psiPixel");
        KS_REPORT(KSERR_ILLEGAL_PARAMETER);
        return 0;
    }
    return ImgHasDataOfSizeInternal(img, size);
}

// ---- Palette -------------------------------------------------------------------------------

KsRc ImgQueryPaletteInternal(ImageObject *img, uint8_t **palette) {
    if (!palette) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    // A held palette goes before the gray table of the depth. The answer points at live storage,
    // not at a copy, so a held palette must not be used through it once it has been released.
    if (img->palette) {
        *palette = img->palette;
        return KS_OK;
    }
    if (uint8_t *table = GrayTable(img->bitsPerPixel)) {
        *palette = table;
        return KS_OK;
    }
    if (img->bitsPerPixel == 24)
        KS_FATAL("True color images don't have palette information");
    else
        KS_FATAL("Illegal bits per pixel encountered: '%d'", img->bitsPerPixel);
    return KS_REPORT(KSERR_NOT_SUPPORTED);
}

KsRc ImgQueryPalette(ImageObject *img, uint8_t **palette) {
    IMG_CHECK_OBJECT(img);
    KsRc rc = ImgQueryPaletteInternal(img, palette);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

KsRc ImgQueryPaletteCopy(ImageObject *img, uint8_t *dst) {
    IMG_CHECK_OBJECT(img);
    if (!dst) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    // 2, 16 or 256 entries: a palette never holds more than 256.
    uint8_t *palette = nullptr;
    KsRc rc = ImgQueryPaletteInternal(img, &palette);
    if (rc != KS_OK) return KS_REPORT(rc);
    // The count follows from the depth: dst needs 8, 64 or 1024 bytes. A 24 bpp image that holds a
    // palette gets through the query above but has no count, and is refused here.
    const uint32_t bytes = PaletteBytes(img->bitsPerPixel);
    if (bytes == 0) {
        KS_FATAL("Illegal bits per pixel encountered: '%d'", img->bitsPerPixel);
        return KS_REPORT(KSERR_NOT_SUPPORTED);
    }
    std::memcpy(dst, palette, bytes);
    return KS_OK;
}

// Lends a palette to the object. NULL takes the present one away, after which 1, 4 and 8 bpp
// images answer the gray tables again.
KsRc ImgSetPaletteInternal(ImageObject *img, uint8_t *palette) {
    if (palette != img->palette) ReleasePalette(img);
    // The caller keeps ownership (also of a buffer the object held until now).
    img->palette = palette;
    img->paletteFreeProc = nullptr;
    img::InvalidateView(img);
    return KS_OK;
}

KsRc ImgSetPalette(ImageObject *img, uint8_t *palette) {
    IMG_CHECK_OBJECT(img);
    return ImgSetPaletteInternal(img, palette);
}

KsRc ImgAllocPaletteInternal(ImageObject *img) {
    // A palette already held is kept with its entries. A new one starts with all 256 entries 0,
    // not with a gray ramp.
    if (img->palette) return KS_OK;
    auto *buffer = static_cast<uint8_t *>(KsMemQueryTable()->allocZero(kPaletteBytes));
    if (!buffer) {
        KS_FATAL("Error allocating image palette with '%d' entries", 256);
        return KSERR_OUT_OF_MEMORY;
    }
    img->palette = buffer;
    img->paletteFreeProc = KsMemFree;
    return KS_OK;
}

KsRc ImgAllocPalette(ImageObject *img) {
    IMG_CHECK_OBJECT(img);
    KsRc rc = ImgAllocPaletteInternal(img);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

// With a free procedure the object takes over the buffer itself; without one it makes a copy and
// the caller keeps the original. The entry count comes from the depth, which must therefore be set
// first; 24 bpp is refused.
KsRc ImgSetPaletteCopyInternal(ImageObject *img, uint8_t *palette, ImgFreeProc freeProc) {
    const uint32_t bytes = PaletteBytes(img->bitsPerPixel);
    if (bytes == 0) return KS_REPORT(KSERR_NOT_SUPPORTED);
    if (freeProc) {
        // Giving back the palette already held must not free it; only its free procedure changes.
        if (palette != img->palette) ReleasePalette(img);
        img->palette = palette;
        img->paletteFreeProc = freeProc;
        img::InvalidateView(img);
        return KS_OK;
    }
    return img::CopyPaletteAtDepth(img, palette, img->bitsPerPixel);
}

KsRc ImgSetPaletteCopy(ImageObject *img, uint8_t *palette, ImgFreeProc freeProc) {
    IMG_CHECK_OBJECT(img);
    KsRc rc = ImgSetPaletteCopyInternal(img, palette, freeProc);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

}  // extern "C"

namespace img {

// The number of bytes read follows the depth passed in, not the object's own, so palette must hold
// 8, 64 or 1024 bytes for that depth.
KsRc CopyPaletteAtDepth(ImageObject *img, const uint8_t *palette, int32_t bitsPerPixel) {
    if (!palette) return KS_OK;
    const uint32_t bytes = PaletteBytes(bitsPerPixel);
    if (bytes == 0) return KS_REPORT(KSERR_NOT_SUPPORTED);
    // The copy always goes into a fresh own 1024-byte buffer: a held buffer may be lent, a
    // shared default table, or adopted with fewer entries than this depth needs.  The old one is
    // released only after the copy, so a palette copied from itself stays intact.
    auto *buffer = static_cast<uint8_t *>(KsMemQueryTable()->allocZero(kPaletteBytes));
    // Nothing has been released yet, so on failure the object keeps the palette it had.
    if (!buffer) {
        KS_FATAL("Error allocating image palette with '%d' entries", 256);
        return KSERR_OUT_OF_MEMORY;
    }
    // At 4 bpp this copies 64 bytes and the other 960 stay 0.
    std::memcpy(buffer, palette, bytes);
    ReleasePalette(img);
    img->palette = buffer;
    img->paletteFreeProc = KsMemFree;
    InvalidateView(img);
    return KS_OK;
}

}  // namespace img
