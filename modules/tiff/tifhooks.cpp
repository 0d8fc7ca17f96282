// The image-object slots of a TIFF handle: coded page data moved between a TIFF file and an image
// object without decoding it in the module. The read slot attaches the strips of an old-style
// JPEG page to a host's object for lazy decoding; the write slot writes an object whose pending
// data is a baseline JPEG stream as an old-style JPEG page, byte for byte.
#include <cstring>

#include "img.h"
#include "kssize.hpp"
#include "kstrace.h"
#include "rixcommon.h"
#include "tifhandle.h"
#include "tifstrips.h"
#include "tifwrite_strip.h"
#include "xio.h"

static const char KS_SRC[] = "rixtif";

namespace {

// What the frame header of a JPEG stream says about the image it codes.
struct JpegFrame {
    uint32_t width;
    uint32_t height;
    uint32_t components;
};

// Walks the marker segments of a JPEG stream up to its frame header, never past length, and
// reads the frame's size and components. False when no frame header is found within the bytes.
// *baseline tells a baseline or extended sequential Huffman frame (SOF0, SOF1) of 8-bit samples
// with one or three components and a height of its own: a TIFF page of Compression 6 says
// JPEGProc 1, which other frames (progressive, lossless, arithmetic) are not.
bool FindFrame(const uint8_t *data, uint32_t length, JpegFrame &frame, bool *baseline) {
    *baseline = false;
    if (length < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    uint64_t pos = 2;
    for (;;) {
        if (pos + 2 > length || data[pos] != 0xFF) return false;
        const uint8_t code = data[pos + 1];
        if (code == 0xFF) {  // fill byte before a marker
            ++pos;
            continue;
        }
        // Markers without a segment, or the scan, before any frame header: not a usable stream.
        if (code == 0x01 || (code >= 0xD0 && code <= 0xDA)) return false;
        if (pos + 4 > length) return false;
        const uint32_t segment = static_cast<uint32_t>(data[pos + 2]) << 8 | data[pos + 3];
        if (segment < 2 || pos + 2 + segment > length) return false;
        const bool sof = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (sof) {
            if (segment < 8) return false;
            const uint8_t *f = data + pos + 4;
            frame.height = static_cast<uint32_t>(f[1]) << 8 | f[2];
            frame.width = static_cast<uint32_t>(f[3]) << 8 | f[4];
            frame.components = f[5];
            *baseline = (code == 0xC0 || code == 0xC1) && f[0] == 8 && frame.width != 0 && frame.height != 0 &&
                        (frame.components == 1 || frame.components == 3) && segment >= 8 + 3 * frame.components;
            return true;
        }
        pos += 2 + static_cast<uint64_t>(segment);
    }
}

// JPEGQTables, JPEGDCTables and JPEGACTables: the stream position p plus the offset of the table
// segment of the first component, then (three components) that of the chroma tables twice.
bool SetJpegTables(TifTagEntry *dir, uint32_t components, uint32_t p, const int32_t m[10]) {
    struct Row {
        int row;
        int first, second;
    };
    const Row rows[] = {{TIFROW_JPEGQTABLES, 0, 1}, {TIFROW_JPEGDCTABLES, 6, 7}, {TIFROW_JPEGACTABLES, 3, 4}};
    bool ok = true;
    for (const Row &r : rows) {
        ok = TifDirSetCount(dir, r.row, components) && ok;
        ok = TifDirSetValue(dir, r.row, 0, p + static_cast<uint32_t>(m[r.first])) && ok;
        for (uint32_t i = 1; i < components; ++i)
            ok = TifDirSetValue(dir, r.row, i, p + static_cast<uint32_t>(m[r.second])) && ok;
    }
    return ok;
}

// Writes the JPEG stream held by the image's container as one page: the stream as its only
// strip, then the IFD, linked from the previous one. 1 when the data cannot be passed on as it
// is (the caller then writes the decoded pixels through Write).
KsRc WriteJpegPage(TifHandle *tif, ImageObject *image) {
    RixHandle &h = tif->rix;
    // Level 0 would write an IFD without entries, which no reader accepts (as for TifWrite).
    if (tif->level < 1) {
        KS_FATAL("Illegal TIFF level '%u'", tif->level);
        return RIXERR_ILLEGAL_VALUE;
    }
    void *pending = nullptr;
    if (ImgQueryCallbackData(image, &pending) != KS_OK || !pending) return 1;
    const auto *container = static_cast<const RixCodecData *>(pending);
    // Items appended by reference lie outside the data: the data alone is not the whole stream.
    for (uint32_t i = 0; container->items && i < container->itemCount; ++i)
        if (container->items[i].external) return 1;
    const uint8_t *data = container->data;
    const uint32_t length = container->length;
    JpegFrame frame{};
    bool baseline = false;
    if (!data || !FindFrame(data, length, frame, &baseline) || !baseline) {
        TrcWarn(nullptr, KS_SRC, __LINE__, "The image's JPEG data is not a baseline stream; it is not written as it is");
        return 1;
    }

    // The page takes the geometry of the stream itself, which may differ from a size the image
    // object was asked to deliver.
    int32_t size[2], native[2], bpp = 0;
    ImgResolution res{};
    KsRc rc;
    if ((rc = ImgQuerySize(image, size)) != KS_OK || (rc = ImgQueryNativeSize(image, native)) != KS_OK ||
        (rc = ImgQueryBitsPerPixel(image, &bpp)) != KS_OK || (rc = ImgQueryResolution(image, &res)) != KS_OK)
        return KS_REPORT(rc);
    const uint32_t pageBpp = frame.components == 3 ? 24 : 8;
    if (static_cast<uint32_t>(native[0]) != frame.width || static_cast<uint32_t>(native[1]) != frame.height ||
        static_cast<uint32_t>(bpp) != pageBpp)
        TrcWarn(nullptr, KS_SRC, __LINE__,
                "JPEG stream of %u x %u pixels at %u bpp, image object %d x %d at %d bpp: the stream's are written",
                frame.width, frame.height, pageBpp, native[0], native[1], bpp);

    XioHandle *xio = h.xio;
    const int32_t p = XioTell(xio);
    if (p < 0 || !ks::FitsI32(static_cast<uint64_t>(p) + length)) {
        KS_FATAL("A JPEG stream of %u bytes does not fit the file at offset %d", length, static_cast<int>(p));
        return RIXERR_FILE_WRITE;
    }
    const uint32_t offset = static_cast<uint32_t>(p);

    TifTagEntry *dir = tif->directory;
    TifDirFree(dir);
    TifDirReset(dir);
    bool ok = TifDirSetValue(dir, TIFROW_FILLORDER, 0, 1) != 0;
    ok = TifDirSetValue(dir, TIFROW_ORIENTATION, 0, 1) && ok;
    ok = TifDirSetValue(dir, TIFROW_OSUBFILETYPE, 0, 1) && ok;
    ok = TifDirSetValue(dir, TIFROW_SUBFILETYPE, 0, 0) && ok;
    ok = TifDirSetString(dir, TIFROW_SOFTWARE, "Harvlen Raster Image Exchange") && ok;
    ok = TifDirSetValue(dir, TIFROW_COMPRESSION, 0, 6) && ok;
    ok = TifDirSetValue(dir, TIFROW_IMAGEWIDTH, 0, frame.width) && ok;
    ok = TifDirSetValue(dir, TIFROW_IMAGELENGTH, 0, frame.height) && ok;
    ok = TifDirSetValue(dir, TIFROW_ROWSPERSTRIP, 0, frame.height) && ok;
    if (frame.components == 3) {
        ok = TifDirSetValue(dir, TIFROW_SAMPLESPERPIXEL, 0, 3) && ok;
        ok = TifDirSetCount(dir, TIFROW_BITSPERSAMPLE, 3) && ok;
        for (uint32_t i = 0; i < 3; ++i) ok = TifDirSetValue(dir, TIFROW_BITSPERSAMPLE, i, 8) && ok;
        ok = TifDirSetValue(dir, TIFROW_PLANARCONFIG, 0, 1) && ok;
        ok = TifDirSetValue(dir, TIFROW_PHOTOMETRIC, 0, 6) && ok;
    } else {
        ok = TifDirSetValue(dir, TIFROW_BITSPERSAMPLE, 0, 8) && ok;
        ok = TifDirSetValue(dir, TIFROW_PHOTOMETRIC, 0, 1) && ok;
    }
    // The object keeps dots per inch.
    const uint32_t xdpi = res.x > 0 ? static_cast<uint32_t>(res.x) : 0;
    const uint32_t ydpi = res.y > 0 ? static_cast<uint32_t>(res.y) : 0;
    if (xdpi || ydpi) {
        ok = TifDirSetValue(dir, TIFROW_RESOLUTIONUNIT, 0, 2) && ok;
        if (xdpi) ok = TifDirSetRational(dir, TIFROW_XRESOLUTION, xdpi, 1) && ok;
        if (ydpi) ok = TifDirSetRational(dir, TIFROW_YRESOLUTION, ydpi, 1) && ok;
    }
    ok = TifDirSetValue(dir, TIFROW_STRIPOFFSETS, 0, offset) && ok;
    ok = TifDirSetValue(dir, TIFROW_STRIPBYTECOUNTS, 0, length) && ok;
    ok = TifDirSetValue(dir, TIFROW_JPEGPROCMODE, 0, 1) && ok;
    ok = TifDirSetValue(dir, TIFROW_JPEGFORMAT, 0, offset) && ok;
    ok = TifDirSetValue(dir, TIFROW_JPEGFORMATLENGTH, 0, length) && ok;
    int32_t markers[10] = {};
    TifJpegTableOffsets(data, length, markers);
    ok = SetJpegTables(dir, frame.components, offset, markers) && ok;
    if (!ok) return RIXERR_OUT_OF_MEMORY;

    int32_t written = 0;
    rc = XioWrite(xio, data, static_cast<int32_t>(length), &written);
    if (rc != KS_OK || written != static_cast<int32_t>(length)) {
        KS_FATAL("Error writing the JPEG stream of %u bytes at offset %u", length, offset);
        return RIXERR_FILE_WRITE;
    }
    return TifWriteIfdAndLink(tif);
}

// Attaches the strips of the current old-style JPEG page to the image object, to be decoded by
// the image library when its pixels are first asked for.
KsRc AttachCompressed(TifHandle *tif, ImageObject *image) {
    RixHandle *handle = &tif->rix;
    KsRc rc = TifCheckColorFormat(handle);
    if (rc != KS_OK) return rc;
    uint8_t kind = 0;
    if ((rc = TifCheckCompression(handle, &kind)) != KS_OK) return rc;
    ImgQueryProc decoder = nullptr;
    if ((rc = TifFindImageDecoder(kind, handle->bitsPerPixel, &decoder)) != KS_OK) return rc;
    // A foreign object is refused before anything is read for it.
    uint8_t pending = 0;
    if ((rc = ImgQueryCallbackKind(image, &pending)) != KS_OK) return KS_REPORT(rc);

    RixCodecData *strips = nullptr;
    if ((rc = TifLoadStrips(tif, &strips, kind)) != KS_OK) return rc;
    // The decoder fills the object at the size of the JPEG frame: it must be the page's, as on
    // the page reading road.
    JpegFrame frame{};
    bool baseline = false;
    if (strips->data && FindFrame(strips->data, strips->length, frame, &baseline) &&
        (frame.width != handle->width || (frame.height != 0 && frame.height != handle->height) ||
         frame.components != (handle->bitsPerPixel == 8 ? 1u : 3u))) {
        KS_FATAL("JPEG data of %u x %u pixels with %u components does not fit the page of %u x %u at %u bpp",
                 frame.width, frame.height, frame.components, handle->width, handle->height, handle->bitsPerPixel);
        RixCodecDataRelease(strips);
        return RIXERR_DATA_CORRUPT;
    }
    if ((rc = TifSetImageInfo(image, tif)) != KS_OK ||
        (rc = ImgSetQueryCallback(image, kind, decoder, nullptr, strips, RixCodecDataRelease, RixCodecDataAddRef)) !=
            KS_OK) {
        RixCodecDataRelease(strips);
        return KS_REPORT(rc);
    }
    // The object holds the strips from here.
    return KS_OK;
}

}  // namespace

KsRc TifReadCompressedHook(RixHandle *handle, struct ImageObject *image) {
    if (!handle || !image) return KSERR_ILLEGAL_HANDLE;
    KsRc rc = TifCheckReadHandle(handle);
    if (rc != KS_OK) return rc;
    TifHandle *tif = AsTif(handle);
    // Only old-style JPEG pages are served; the caller reads every other page through Read.
    if (TifDirGetValue(tif->directory, TIFROW_COMPRESSION, 0) != 6) return 1;
    return AttachCompressed(tif, image);
}

KsRc TifWriteCompressedHook(RixHandle *handle, struct ImageObject *image) {
    if (!handle || !image) return KSERR_ILLEGAL_HANDLE;
    if (!TifIsHandle(handle)) {
        KS_FATAL("RIX handle is not valid");
        return RIXERR_ILLEGAL_HANDLE;
    }
    if (!(handle->mode & RIXOPEN_WRITE) || !handle->xio) {
        KS_FATAL("Illegal mode for writing an image object: handle not opened for writing");
        return RIXERR_ILLEGAL_MODE;
    }
    uint8_t kind = 0;
    KsRc rc = ImgQueryCallbackKind(image, &kind);
    if (rc != KS_OK) return KS_REPORT(rc);
    if (kind != IMG_CODEC_JPEG) return 1;
    return WriteJpegPage(AsTif(handle), image);
}
