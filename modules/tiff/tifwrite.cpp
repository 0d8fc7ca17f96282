// Writing one page to a TIFF handle opened for writing: the page checks, alignment of the rows,
// the strips through the strip encoders, the page's directory, and the link from the previous IFD.
#include <cstring>

#include "kssize.hpp"
#include "ksmem.h"
#include "kstrace.h"
#include "rixcommon.h"
#include "tifhandle.h"
#include "tifwrite_strip.h"
#include "xio.h"

static const char KS_SRC[] = "rixtif";

namespace {

const KsMemTable *Mem() { return KsMemQueryTable(); }

// The reader refuses pages of more strips than this, so the writer never makes one.
constexpr uint64_t kMaxStrips = 16384;

// A block of the memory-function table, freed when the write ends on any road.
struct Block {
    uint8_t *data = nullptr;
    ~Block() {
        if (data) Mem()->free(data);
    }
};

bool IsValidAlignment(uint32_t n) { return n == 0 || n == 2 || n == 4 || n == 8 || n == 16 || n == 24; }

// The TIFF Compression value of a compression flag (0 when the flag is not allowed for the bpp).
// JPEG is refused for 4-bpp pages (the JPEG encoder has no 4-bit form) and for palette pages
// (JPEG would code the palette indices as gray levels).
uint32_t CompressionCode(uint32_t flag, uint32_t bpp, uint32_t colorType) {
    const bool bilevel = bpp == 1;
    switch (flag) {
    case RIXCOMP_NONE: return 1;
    case RIXCOMP_CCITT: return bilevel ? 2 : 0;
    case RIXCOMP_FAXG3: return bilevel ? 3 : 0;
    case RIXCOMP_FAXG4: return bilevel ? 4 : 0;
    case RIXCOMP_LZW: return 5;
    case RIXCOMP_JPEG: return (bpp == 8 || bpp == 24) && colorType != RIXCOLOR_PALETTE ? 6 : 0;
    case RIXCOMP_JPEG_NEW: return 0;
    case RIXCOMP_DEFLATE: return bilevel ? 0 : 8;
    case RIXCOMP_PACKBITS: return 32773;
    default: return bilevel ? 4 : 32773;
    }
}

// Checks the colour type against the bpp; 0 or RIXERR_COLOR_NOT_SUPPORTED with its message.
KsRc CheckColor(uint32_t bpp, uint32_t colorType) {
    switch (bpp) {
    case 1:
        if (colorType == RIXCOLOR_BILEVEL) return KS_OK;
        KS_FATAL("Unsupported color format: 1 bpp and not monochrome");
        break;
    case 4:
    case 8:
        if (colorType == RIXCOLOR_GRAY || colorType == RIXCOLOR_PALETTE) return KS_OK;
        KS_FATAL("Unsupported color format: 4 or 8 bpp and not (grayscale or palette)");
        break;
    case 24:
        if (colorType == RIXCOLOR_RGB || colorType == RIXCOLOR_YCBCR) return KS_OK;
        KS_FATAL("Unsupported color format: 24 bpp and not RGB");
        break;
    default:
        KS_FATAL("Unsupported color format: '%d' bpp", static_cast<int>(bpp));
        break;
    }
    return RIXERR_COLOR_NOT_SUPPORTED;
}

// Sets a SHORT row, or the row as LONG when the value does not fit 16 bits (page sizes).
bool SetSize(TifTagEntry *dir, int row, uint32_t value) {
    dir[row].type = value > 0xFFFFu ? TIF_LONG : TIF_SHORT;
    return TifDirSetValue(dir, row, 0, value) != 0;
}

// Fills the page's directory (everything but the strip values and the JPEG table offsets).
KsRc SetDirectory(TifHandle *tif, const TifPageLayout &page) {
    TifTagEntry *dir = tif->directory;
    const RixHandle &h = tif->rix;
    TifDirFree(dir);
    TifDirReset(dir);
    bool ok = true;
    if (tif->comment) ok = TifDirSetString(dir, TIFROW_DESCRIPTION, tif->comment) && ok;
    if (tif->targetPrinterLength)
        ok = TifDirSetBytes(dir, TIFROW_TARGETPRINTER, tif->targetPrinter, tif->targetPrinterLength) && ok;
    ok = TifDirSetValue(dir, TIFROW_OSUBFILETYPE, 0, 1) && ok;
    ok = TifDirSetValue(dir, TIFROW_SUBFILETYPE, 0, 0) && ok;
    ok = TifDirSetString(dir, TIFROW_SOFTWARE, "Harvlen Raster Image Exchange") && ok;
    if (page.compression == 5) ok = TifDirSetValue(dir, TIFROW_PREDICTOR, 0, page.predictor ? 2 : 1) && ok;
    if (tif->level < 5) {
        ok = TifDirSetValue(dir, TIFROW_FILLORDER, 0, 1) && ok;
        ok = TifDirSetValue(dir, TIFROW_ORIENTATION, 0, 1) && ok;
        if (page.compression == 3) ok = TifDirSetValue(dir, TIFROW_GROUP3OPTIONS, 0, 0) && ok;
        if (page.compression == 4) ok = TifDirSetValue(dir, TIFROW_GROUP4OPTIONS, 0, 0) && ok;
    }
    ok = SetSize(dir, TIFROW_IMAGEWIDTH, page.width) && ok;
    ok = SetSize(dir, TIFROW_IMAGELENGTH, page.height) && ok;
    ok = TifDirSetValue(dir, TIFROW_COMPRESSION, 0, page.compression) && ok;
    ok = TifDirSetValue(dir, TIFROW_ROWSPERSTRIP, 0, page.rowsPerStrip) && ok;
    ok = TifDirSetCount(dir, TIFROW_STRIPOFFSETS, page.strips) && ok;
    ok = TifDirSetCount(dir, TIFROW_STRIPBYTECOUNTS, page.strips) && ok;
    if (page.bpp == 24) {
        ok = TifDirSetValue(dir, TIFROW_SAMPLESPERPIXEL, 0, 3) && ok;
        ok = TifDirSetCount(dir, TIFROW_BITSPERSAMPLE, 3) && ok;
        for (uint32_t i = 0; i < 3; ++i) ok = TifDirSetValue(dir, TIFROW_BITSPERSAMPLE, i, 8) && ok;
    } else {
        ok = TifDirSetValue(dir, TIFROW_BITSPERSAMPLE, 0, page.bpp) && ok;
    }
    if (h.xResolution || h.yResolution) {
        ok = TifDirSetValue(dir, TIFROW_RESOLUTIONUNIT, 0, 2) && ok;
        // Pixels per metre to dots per inch, rounded.
        auto dpi = [](uint32_t ppm) { return static_cast<uint32_t>((static_cast<uint64_t>(ppm) * 254 + 5000) / 10000); };
        if (h.xResolution) ok = TifDirSetRational(dir, TIFROW_XRESOLUTION, dpi(h.xResolution), 1) && ok;
        if (h.yResolution) ok = TifDirSetRational(dir, TIFROW_YRESOLUTION, dpi(h.yResolution), 1) && ok;
    }
    if (page.photometric == 2) {
        ok = TifDirSetValue(dir, TIFROW_PLANARCONFIG, 0, 1) && ok;
        ok = TifDirSetValue(dir, TIFROW_SAMPLESPERPIXEL, 0, 3) && ok;
    } else if (tif->level < 5) {
        ok = TifDirSetValue(dir, TIFROW_PLANARCONFIG, 0, 1) && ok;
        if (page.bpp < 24) ok = TifDirSetValue(dir, TIFROW_SAMPLESPERPIXEL, 0, 1) && ok;
    }
    ok = TifDirSetValue(dir, TIFROW_PHOTOMETRIC, 0, page.photometric) && ok;
    return ok ? KS_OK : RIXERR_OUT_OF_MEMORY;
}

// ColorMap of a palette page: the reds, then the greens, then the blues, each byte x 256.
KsRc SetColorMap(TifHandle *tif) {
    TifTagEntry *dir = tif->directory;
    const uint32_t n = tif->paletteEntries;
    if (!TifDirSetCount(dir, TIFROW_COLORMAP, 3 * n)) return RIXERR_OUT_OF_MEMORY;
    bool ok = true;
    for (uint32_t i = 0; i < n; ++i) {
        ok = TifDirSetValue(dir, TIFROW_COLORMAP, i, tif->palette[i][2] * 256u) && ok;
        ok = TifDirSetValue(dir, TIFROW_COLORMAP, n + i, tif->palette[i][1] * 256u) && ok;
        ok = TifDirSetValue(dir, TIFROW_COLORMAP, 2 * n + i, tif->palette[i][0] * 256u) && ok;
    }
    return ok ? KS_OK : RIXERR_OUT_OF_MEMORY;
}

// Copies the caller's rows into a new buffer for alignment: `outHeight` rows of `outStride`
// bytes, every added pixel white (set bits at 1 bpp, 0xFF at 8 bpp), whether it lies right of
// the page (width alignment, also the unused bits of the last partial byte) or above it (height
// alignment: the rows are stored bottom first, so the added rows are the buffer's last ones).
KsRc PrepareAligned(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t bpp, uint32_t stride,
                    uint32_t outHeight, uint32_t outStride, Block &out) {
    uint32_t size;
    if (!ks::MulU32(outStride, outHeight, size) || !ks::FitsI32(size)) return RIXERR_OUT_OF_MEMORY;
    out.data = static_cast<uint8_t *>(Mem()->alloc(size));
    if (!out.data) {
        KS_FATAL("Error allocating '%u' bytes for the aligned page", size);
        return RIXERR_OUT_OF_MEMORY;
    }
    memset(out.data, 0xFF, size);
    const uint64_t bits = static_cast<uint64_t>(width) * bpp;
    const uint32_t used = static_cast<uint32_t>((bits + 7) / 8);
    const uint32_t tail = static_cast<uint32_t>(bits % 8);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t *row = out.data + static_cast<size_t>(y) * outStride;
        memcpy(row, pixels + static_cast<size_t>(y) * stride, used);
        if (tail) row[used - 1] |= static_cast<uint8_t>(0xFFu >> tail);
    }
    return KS_OK;
}

// Writes the IFD behind the strips and links it from the previous IFD (or the header). Every
// seek and write is checked; the link is patched only when the whole IFD is in the file, so a
// failure leaves the chain ending at the last complete page.
KsRc WriteIfdAndLink(TifHandle *tif) {
    XioHandle *xio = tif->rix.xio;
    const int32_t ifd = XioTell(xio);
    if (ifd < 0) {
        KS_FATAL("Error taking the position of the IFD");
        return RIXERR_FILE_WRITE;
    }
    uint32_t nextLink = 0;
    if (TifGatheredDirWrite(xio, tif->directory, &nextLink, tif->byteOrder, tif->level) != KS_OK) {
        KS_FATAL("Error writing the IFD at offset %d", static_cast<int>(ifd));
        return RIXERR_FILE_WRITE;
    }
    const int32_t end = XioTell(xio);
    if (end < 0 || !ks::FitsI32(tif->lastLinkOffset) ||
        XioSeek(xio, static_cast<int32_t>(tif->lastLinkOffset), XIO_SEEK_SET) != KS_OK) {
        KS_FATAL("Error positioning the stream at the link at offset %u", tif->lastLinkOffset);
        return RIXERR_FILE_WRITE;
    }
    const bool linked = XioWriteU32(xio, static_cast<uint32_t>(ifd), static_cast<int>(tif->byteOrder)) != 0;
    // Back to the end in any case: the next page goes behind this one, never over the file.
    const bool back = XioSeek(xio, end, XIO_SEEK_SET) == KS_OK;
    if (!linked || !back) {
        KS_FATAL("Error linking the IFD at offset %d from offset %u", static_cast<int>(ifd), tif->lastLinkOffset);
        return RIXERR_FILE_WRITE;
    }
    tif->lastLinkOffset = nextLink;
    return KS_OK;
}

}  // namespace

extern "C" RIX_EXPORT KsRc TifWrite(RixHandle *handle, const void *pixels) {
    if (!TifIsHandle(handle)) return RIXERR_ILLEGAL_HANDLE;
    TifHandle *tif = AsTif(handle);
    RixHandle &h = *handle;
    if (!(h.mode & RIXOPEN_WRITE)) return RIXERR_ILLEGAL_MODE;
    if (h.colorType == 0 || h.bitsPerPixel == 0 || h.width == 0 || h.height == 0) return RIXERR_TYPE_NOT_SET;
    if (!pixels || !h.xio) return KSERR_ILLEGAL_PARAMETER;
    // Level 0 would write an IFD without entries, which no reader accepts.
    if (tif->level < 1) {
        KS_FATAL("Illegal TIFF level '%u'", tif->level);
        return RIXERR_ILLEGAL_VALUE;
    }
    const uint32_t bpp = h.bitsPerPixel;
    if (h.colorType == RIXCOLOR_PALETTE &&
        ((bpp == 4 && tif->paletteEntries != 16) || (bpp == 8 && tif->paletteEntries != 256))) {
        KS_FATAL("Image type is palette, but cBpp='%d' and colors='%d'", static_cast<int>(bpp),
                 static_cast<int>(tif->paletteEntries));
        return RIXERR_TYPE_NOT_SET;
    }
    KsRc rc = CheckColor(bpp, h.colorType);
    if (rc != KS_OK) return rc;

    TifPageLayout page{};
    page.bpp = bpp;
    page.compression = CompressionCode(h.compression, bpp, h.colorType);
    if (page.compression == 0) return RIXERR_COMPRESSION_NOT_SUPPORTED;
    page.predictor = (bpp == 8 && h.colorType == RIXCOLOR_GRAY) || bpp == 24;
    const bool jpeg = page.compression == 6;

    // Height alignment (1 bpp): the page grows by rows of white on top. The handle keeps the
    // caller's height, so the next page from a buffer of that height is read within its bounds.
    uint32_t stride;
    if (rix::Stride32(h.width, bpp, stride) != KS_OK || !ks::FitsI32(stride)) {
        KS_FATAL("Page of %u pixels at %u bpp is too wide", h.width, bpp);
        return RIXERR_ILLEGAL_VALUE;
    }
    uint64_t height = h.height;
    if (bpp == 1 && tif->heightAlignment && IsValidAlignment(tif->heightAlignment))
        height = h.height + tif->heightAlignment - h.height % tif->heightAlignment;

    // Width alignment: 1 bpp in pixels, 8 bpp in bytes (N / 8; 2 and 4 give no alignment there),
    // never at 4 or 24 bpp. An alignment the page does not allow is cleared in the handle.
    if (!IsValidAlignment(tif->widthAlignment) || bpp == 24) tif->widthAlignment = 0;
    const uint32_t wa = tif->widthAlignment;
    uint64_t width = h.width;
    if (wa && bpp == 1) width = h.width + static_cast<uint64_t>(wa) - h.width % wa;
    if (wa >= 8 && bpp == 8) width = h.width + static_cast<uint64_t>(wa / 8) - h.width % (wa / 8);
    uint32_t outStride;
    if (!ks::FitsU32(width) || !ks::FitsU32(height) || rix::Stride32(static_cast<uint32_t>(width), bpp, outStride) != KS_OK ||
        !ks::FitsI32(outStride)) {
        KS_FATAL("Aligned page of %llu x %llu pixels is too large", static_cast<unsigned long long>(width),
                 static_cast<unsigned long long>(height));
        return RIXERR_ILLEGAL_VALUE;
    }
    page.width = static_cast<uint32_t>(width);
    page.height = static_cast<uint32_t>(height);

    const auto *src = static_cast<const uint8_t *>(pixels);
    Block aligned;
    if (page.width != h.width || page.height != h.height) {
        rc = PrepareAligned(src, h.width, h.height, bpp, stride, page.height, outStride, aligned);
        if (rc != KS_OK) return rc;
        src = aligned.data;
        stride = outStride;
    }

    h.progress.totalRows = page.height;
    h.progress.rowsDone = 0;
    h.progress.result = 0;

    // Rows per strip: automatic and JPEG pages take the height rounded up to 16 (one strip);
    // never more strips than a reader of the module accepts.
    uint64_t r = tif->rowsPerStrip;
    if (r == 0 || jpeg) r = (static_cast<uint64_t>(page.height) + 15) / 16 * 16;
    if (r == 0) r = 1;
    if (r > page.height) r = page.height;
    if ((page.height + r - 1) / r > kMaxStrips) r = (page.height + kMaxStrips - 1) / kMaxStrips;
    page.rowsPerStrip = static_cast<uint32_t>(r);
    page.strips = static_cast<uint32_t>((page.height + r - 1) / r);

    switch (h.colorType) {
    case RIXCOLOR_BILEVEL:
        page.photometric = page.compression >= 2 && page.compression <= 4 ? 0 : 1;
        break;
    case RIXCOLOR_GRAY: page.photometric = 1; break;
    case RIXCOLOR_PALETTE: page.photometric = 3; break;
    // YCbCr samples exist only inside JPEG data; without JPEG the rows are RGB and say so.
    case RIXCOLOR_RGB:
    case RIXCOLOR_YCBCR: page.photometric = jpeg ? 6 : 2; break;
    default:
        KS_FATAL("Invalid type specified: '%d'", static_cast<int>(h.colorType));
        page.photometric = 0;
        break;
    }
    rc = SetDirectory(tif, page);
    if (rc != KS_OK) return rc;

    // The source walks upward from the buffer's last row, which is the page's top row.
    page.pixels = src + static_cast<size_t>(page.height - 1) * stride;
    page.stride = static_cast<int32_t>(stride);
    rc = TifWriteStrips(tif, page);
    if (rc != KS_OK) return rc;

    if (h.colorType == RIXCOLOR_PALETTE) {
        rc = SetColorMap(tif);
        if (rc != KS_OK) return rc;
    }
    return WriteIfdAndLink(tif);
}

// Writing an image object's pending coded data as a page: not served yet, the caller falls back
// to Write.
KsRc TifWriteCompressedHook(RixHandle *handle, struct ImageObject *image) {
    if (!handle || !image) return KSERR_ILLEGAL_HANDLE;
    if (!TifIsHandle(handle)) return RIXERR_ILLEGAL_HANDLE;
    return 1;
}
