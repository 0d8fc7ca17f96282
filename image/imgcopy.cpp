// Copying image objects, lending one object's pixels to another, the object lock, the memory
// an object holds and a text dump of a bilevel image.
//
// Copies share coded data (through the source's copy procedure), never rasters. Beyond the plain
// steps: a source whose callback data has no copy procedure gives a copy without callback (both
// objects would release the same data); the raster is copied only from a source whose raster is
// valid, and never more than both rasters hold; the callback kind is copied for every kind, so
// raw copies still decode; a palette is copied only for depths that hold one; an object made
// from another's information lends a raster that has been obtained first (a pending decoder
// runs); the lock is created without a race.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "imgbase_int.hpp"
#include "kssem.h"
#include "kssize.hpp"

static const char KS_SRC[] = "imgbase";

extern "C" {

KsRc ImgAssign(ImageObject *dst, ImageObject *src) {
    KsRc rc = ImgSetSizeInternal(dst, src->size);
    if (rc != KS_OK) return KS_REPORT(rc);
    if ((rc = ImgSetBitsPerPixelInternal(dst, src->bitsPerPixel)) != KS_OK) return KS_REPORT(rc);
    if ((rc = ImgSetResolution(dst, &src->resolution)) != KS_OK) return KS_REPORT(rc);
    if ((rc = ImgSetRowOrderInternal(dst, src->rowOrder, 0)) != KS_OK) return KS_REPORT(rc);
    if (src->palette && src->bitsPerPixel > 0 && src->bitsPerPixel <= 8 &&
        (rc = ImgSetPaletteCopyInternal(dst, src->palette, nullptr)) != KS_OK)
        return KS_REPORT(rc);

    void *data = nullptr;
    ImgQueryProc proc = src->queryProc;
    ImgDataFreeProc freeProc = src->queryDataFreeProc;
    uint8_t kind = src->queryKind;
    if (src->queryDataCopyProc) {
        if ((rc = src->queryDataCopyProc(src->queryData, &data)) != KS_OK) return KS_REPORT(rc);
    } else if (src->queryData) {
        // The data could only be shared, and both objects would release it.
        proc = nullptr;
        freeProc = nullptr;
        kind = IMG_CODEC_NONE;
    }
    if ((rc = ImgSetQueryCallback(dst, kind, proc, nullptr, data, freeProc, src->queryDataCopyProc)) != KS_OK)
        return KS_REPORT(rc);

    if (src->raster && !src->reallocNeeded && src->rasterSize) {
        if ((rc = ImgAllocateDataInternal(dst)) != KS_OK) return KS_REPORT(rc);
        if (dst->raster && dst->raster != src->raster)
            std::memmove(dst->raster, src->raster, std::min(dst->rasterSize, src->rasterSize));
        img::InvalidateView(dst);
    }
    return KS_OK;
}

KsRc ImgDuplicate(ImageObject **out, ImageObject *src) {
    IMG_CHECK_OBJECT(src);
    if (!out) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    KsRc rc = ImgCreate(out);
    if (rc != KS_OK) return KS_REPORT(rc);
    rc = ImgAssign(*out, src);
    return rc == KS_OK ? KS_OK : KS_REPORT(rc);
}

KsRc ImgCreateFromInfo(ImageObject **out, ImageObject *src) {
    IMG_CHECK_OBJECT(src);
    if (!out) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    // The raster lent must be the source's current one: a pending decoder runs first.
    uint8_t *raster = nullptr;
    KsRc rc = ImgQueryDataInternal(src, &raster);
    if (rc != KS_OK) return KS_REPORT(rc);
    if (!raster) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    if ((rc = ImgCreate(out)) != KS_OK) return KS_REPORT(rc);
    ImageObject *img = *out;
    if ((rc = ImgSetSize(img, src->size)) != KS_OK || (rc = ImgSetBitsPerPixel(img, src->bitsPerPixel)) != KS_OK ||
        (rc = ImgSetResolution(img, &src->resolution)) != KS_OK ||
        (src->palette && (rc = ImgSetPalette(img, src->palette)) != KS_OK) ||
        (rc = ImgSetDataPointer(img, raster)) != KS_OK)
        return KS_REPORT(rc);
    return KS_OK;
}

KsRc ImgLock(ImageObject *img) {
    IMG_CHECK_OBJECT(img);
    uint32_t mutex = __atomic_load_n(&img->mutex, __ATOMIC_ACQUIRE);
    if (mutex == 0) {
        // Two first callers at once: one semaphore wins, the other is closed unused.
        HMTX created = 0;
        int owned = 0;
        KsRc rc = SemCreateMutex(&created, nullptr, 1, &owned);
        if (rc != KS_OK) return KS_REPORT(rc);
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(&img->mutex, &expected, created, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            if (owned) return KS_OK;
            mutex = created;
        } else {
            if (owned) SemReleaseMutex(created);
            SemCloseMutex(created);
            mutex = expected;
        }
    }
    KsRc rc = SemRequestMutex(mutex, SEM_INDEFINITE_WAIT);
    return rc == KS_OK ? KS_OK : KS_REPORT(rc);
}

KsRc ImgUnlock(ImageObject *img) {
    IMG_CHECK_OBJECT(img);
    const uint32_t mutex = __atomic_load_n(&img->mutex, __ATOMIC_ACQUIRE);
    if (mutex == 0) return KS_OK;
    KsRc rc = SemReleaseMutex(mutex);
    if (rc != KS_OK) {
        KS_FATAL("%s : rc=(0x%x,%d,%s)", "Error releasing mutex semaphore", static_cast<unsigned>(rc),
                 static_cast<int>(rc), KsRcString(rc));
        return rc;
    }
    return KS_OK;
}

KsRc ImgQueryMemorySize(ImageObject *img, int32_t *out) {
    IMG_CHECK_OBJECT(img);
    if (!out) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    uint64_t total = 0;
    // The chain of views is walked without recursion; a sum beyond 31 bits is refused.
    for (ImageObject *o = img; o; o = o->view) {
        total += o->rasterSize;
        if (!ks::FitsI32(total)) {
            KS_FATAL("Memory of %llu bytes does not fit the answer", static_cast<unsigned long long>(total));
            return KS_REPORT(KSERR_OUT_OF_RANGE);
        }
    }
    *out = static_cast<int32_t>(total);
    return KS_OK;
}

KsRc ImgDumpBW(ImageObject *img, void *, int32_t maxColumns, int32_t maxRows) {
    int32_t bpp = 0;
    KsRc rc = ImgQueryBitsPerPixel(img, &bpp);
    if (rc != KS_OK) return rc;
    if (bpp != 1) return KSERR_NOT_SUPPORTED;
    int32_t size[2] = {0, 0};
    uint8_t *raster = nullptr;
    if ((rc = ImgQuerySize(img, size)) != KS_OK) return rc;
    if ((rc = ImgQueryData(img, &raster)) != KS_OK) return rc;
    const int32_t columns = std::min(size[0], maxColumns), rows = std::min(size[1], maxRows);
    const int64_t stride = ((int64_t{size[0]} + 31) / 32) * 4;
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t *row = raster + (size[1] - 1 - r) * stride;
        for (int32_t x = 0; x < columns; ++x) std::printf("%c", (row[x >> 3] & (0x80 >> (x & 7))) ? '.' : '*');
        std::printf("\n");
    }
    return KS_OK;
}

}  // extern "C"
