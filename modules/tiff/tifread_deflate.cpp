// The Deflate road of TifRead: the page's strips loaded into a container (one item per strip),
// handed with the image library's Deflate decoder to a temporary image object bound to the
// caller's buffer, and decoded there. Each strip inflates into the rows of its own band, with
// the page's photometric interpretation and predictor; FillOrder 2 is undone on the strip
// bytes before inflating, as on every other road.
#include "imgcodecs.h"
#include "imgflip.h"
#include "kstrace.h"
#include "rixcommon.h"
#include "tifcodec.h"
#include "tifread.h"
#include "tifstrips.h"

static const char KS_SRC[] = "rixtif";

namespace {

// Reverses the bit order of every strip's bytes in the container.
void ReverseItems(RixCodecData *c) {
    const uint32_t items = c->items ? c->itemCount : 0;
    for (uint32_t i = 0; i < items; ++i) {
        RixCodecItem &item = c->items[i];
        if (item.external || static_cast<uint64_t>(item.offset) + item.length > c->length) continue;
        FaxReverseBits(c->data + item.offset, item.length);
    }
}

}  // namespace

KsRc TifReadDeflatePage(RixHandle *handle, void *pixels) {
    KsRc rc = TifCheckReadHandle(handle);
    if (rc != KS_OK) return rc;
    rc = TifCheckColorFormat(handle);
    if (rc != KS_OK) return rc;
    uint8_t kind = 0;
    rc = TifCheckCompression(handle, &kind);
    if (rc != KS_OK) return rc;
    TifHandle *tif = AsTif(handle);
    rc = TifCheckPage(tif);
    if (rc != KS_OK) return rc;
    ImgQueryProc decoder = nullptr;
    rc = TifFindImageDecoder(kind, handle->bitsPerPixel, &decoder);
    if (rc != KS_OK) return rc;

    RixCodecData *container = nullptr;
    rc = TifLoadStrips(tif, &container, kind);
    if (rc != KS_OK) return rc;
    if (TifDirGetValue(tif->directory, TIFROW_FILLORDER, 0) == 2) ReverseItems(container);

    ImageObject *img = nullptr;
    rc = ImgCreate(&img);
    if (rc != KS_OK) {
        RixCodecDataRelease(container);
        return KS_REPORT(rc);
    }
    rc = TifSetImageInfo(img, tif);
    if (rc == KS_OK) {
        // From here the image object owns the container.
        rc = ImgSetQueryCallback(img, kind, decoder, nullptr, container, RixCodecDataRelease, RixCodecDataAddRef);
        if (rc != KS_OK) RixCodecDataRelease(container);
    } else {
        RixCodecDataRelease(container);
    }
    if (rc == KS_OK) rc = ImgSetDataPointer(img, static_cast<uint8_t *>(pixels));
    uint8_t *raster = nullptr;
    if (rc == KS_OK) rc = ImgQueryData(img, &raster);
    if (rc == KS_OK && raster != pixels) {
        KS_FATAL("Deflate page decoded outside the caller's buffer");
        rc = RIXERR_DECODE;
    }
    ImgDestroy(img);
    if (rc != KS_OK) {
        KS_FATAL("Error decoding the Deflate page (%u)", rc);
        return rc == KSERR_ILLEGAL_FORMAT ? RIXERR_DATA_CORRUPT : rc;
    }
    // The decoder fills the rows in file order; the page's orientation decides the buffer's.
    if (TifOrientationBottomUp(tif)) {
        const int32_t size[2] = {static_cast<int32_t>(handle->width), static_cast<int32_t>(handle->height)};
        rc = ImgFlipBuffer(static_cast<uint8_t *>(pixels), size, static_cast<int32_t>(handle->bitsPerPixel));
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    return KS_OK;
}
