// Overlay: one image object pasted into another after the source was brought to the
// destination's depth (and, on request, scaled).  Everything that can be refused (depths, sizes,
// the mask) is refused before the source is converted.
#include <cstdint>
#include <cstring>

#include "imgbase_int.hpp"
#include "imgdither_int.hpp"
#include "imgops.h"
#include "imgops3.h"
#include "ksbutil.h"
#include "ksmem.h"
#include "kstrace.h"

// Pastes one image object into another in place. Both are decoded first, then depths, sizes and
// mask are checked, and only then is the source converted and, if asked, scaled into a temporary
// object. With both rasters bottom-up, the raw pixels go to ImgCopyRegion24 or ImgCopyBW, which
// clip the region and write it. The depth conversion changes the caller's source object itself;
// the scaling works on a copy.
static const char KS_SRC[] = "imgbase";

namespace {

// Runs a pending decoder, so that the depth and size read next are the decoded ones.
KsRc Decode(ImageObject *img) {
    if (!img->queryProc) return KS_OK;
    KsRc rc = ImgQueryDataInternal(img, nullptr);
    return rc == KS_OK ? KS_OK : KS_REPORT(rc);
}

}  // namespace

extern "C" {

KsRc ImgOverlay(ImageObject *dst, ImageObject *src, const RECT *pos, const int32_t size[2], const int32_t origin[2],
                const int32_t extent[2], int32_t merge, ImageObject *mask) {
    IMG_CHECK_OBJECT(src);
    IMG_CHECK_OBJECT(dst);
    if (!pos) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    if (mask && !img::IsObject(mask)) return KS_REPORT(KSERR_ILLEGAL_HANDLE);
    KsRc rc;
    if ((rc = Decode(dst)) != KS_OK || (rc = Decode(src)) != KS_OK) return KS_REPORT(rc);

    const int32_t dbpp = dst->bitsPerPixel, sbpp = src->bitsPerPixel;
    // Only 24-bit and 1-bit destinations have a copy; nothing is converted for the others.
    bool served = false;
    if (dbpp == 24) served = sbpp == 24 || sbpp == 1 || sbpp == 8;
    if (dbpp == 1) served = sbpp == 1 || sbpp == 8 || sbpp == 24;
    if (!served) {
        KS_FATAL("Overlay of a %d bpp image into a %d bpp image not supported", sbpp, dbpp);
        return KS_REPORT(KSERR_NOT_SUPPORTED);
    }
    if ((origin && (origin[0] < 0 || origin[1] < 0)) || (extent && (extent[0] < 0 || extent[1] < 0))) {
        KS_FATAL("Negative source origin or extent");
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    // A size equal to the source's counts as no scaling, so no temporary object is made.
    const bool scale = size && (size[0] != src->size[0] || size[1] != src->size[1]);
    if (scale && (size[0] < 1 || size[1] < 1)) {
        KS_FATAL("Target pixel size must be > 0");
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    // The mask must fit the source as pasted: a source of 100 x 50 scaled to 200 x 100 needs a 200
    // x 100 mask.
    const int32_t effective[2] = {scale ? size[0] : src->size[0], scale ? size[1] : src->size[1]};
    if (mask && dbpp == 1) {
        if ((rc = Decode(mask)) != KS_OK) return KS_REPORT(rc);
        if (mask->bitsPerPixel != 1 || mask->size[0] != effective[0] || mask->size[1] != effective[1]) {
            KS_FATAL("Mask of %d x %d at %d bpp does not fit a source of %d x %d", mask->size[0], mask->size[1],
                     mask->bitsPerPixel, effective[0], effective[1]);
            return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
        }
    }

    // The source keeps its new depth afterwards, also when a later step fails.
    if (sbpp != dbpp) {
        rc = dbpp == 1 ? ImgDitherInPlace(src, 4, IMG_DITHER_CLUSTERED) : ImgExpandTo24(src);
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    ImageObject *from = src;
    ImageObject *temp = nullptr;
    if (scale) {
        if ((rc = ImgCreateObject(&temp)) != KS_OK) return KS_REPORT(rc);
        if ((rc = ImgScaleInternal(temp, src, size, 1)) != KS_OK) {
            ImgCallDestroyProc(temp);
            return KS_REPORT(rc);
        }
        from = temp;
        // Without an extent, the copies bound the region by the scaled size.
        extent = nullptr;
    }
    // From here on an error return has to release the temporary object; the caller's two objects
    // are not freed.
    auto fail = [&](KsRc code) {
        if (temp) ImgCallDestroyProc(temp);
        return KS_REPORT(code);
    };
    // The copies pair rows by index, so both rasters must run the same way. The order is set
    // before the raster pointers are fetched, so these refer to the reordered rows.
    if ((rc = ImgSetRowOrderInternal(dst, IMG_ROWS_BOTTOM_UP, 1)) != KS_OK) return fail(rc);
    if ((rc = ImgSetRowOrderInternal(from, IMG_ROWS_BOTTOM_UP, 1)) != KS_OK) return fail(rc);
    uint8_t *to = nullptr;
    if ((rc = ImgQueryDataInternal(dst, &to)) != KS_OK) return fail(rc);
    uint8_t *palette = nullptr;
    if (dbpp != 24 && (rc = ImgQueryPaletteInternal(from, &palette)) != KS_OK) return fail(rc);
    uint8_t *pixels = nullptr;
    if ((rc = ImgQueryDataInternal(from, &pixels)) != KS_OK) return fail(rc);
    const int32_t dstSize[2] = {dst->size[0], dst->size[1]};
    const int32_t srcSize[2] = {from->size[0], from->size[1]};
    if (dbpp == 24) {
        rc = ImgCopyRegion24(to, dstSize, pixels, srcSize, pos, origin, extent);
    } else {
        // A white entry 0 makes ImgCopyBW set destination bits where the source is 0, whatever
        // merge says: source 0xF3 over destination 0x10 gives 0x10 | 0x0C = 0x1C.
        const int32_t whiteZero = palette[0] == 255 && palette[1] == 255 && palette[2] == 255;
        rc = ImgCopyBW(to, dstSize, pixels, srcSize, pos, origin, extent, whiteZero, merge, mask);
    }
    if (rc != KS_OK) return fail(rc);
    // ImgQueryDataScaled could otherwise answer from a cached view that shows the pixels before
    // the paste.
    img::InvalidateView(dst);
    if (temp) ImgCallDestroyProc(temp);
    return KS_OK;
}

}  // extern "C"
