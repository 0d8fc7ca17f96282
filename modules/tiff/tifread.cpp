// Reading the current page of a TIFF handle into a caller's buffer: the checks the read roads
// share, the strip layout of a page, and the strip road (uncompressed, LZW, PackBits, fax); the
// JPEG and Deflate roads are in tifread_jpeg.cpp and tifread_deflate.cpp.
//
// Every count, offset and size from the file is checked before it is used: RowsPerStrip is
// clamped to the page, the strips must cover the page, each strip must lie inside the file,
// and no row is written outside the rows of the page in the caller's buffer.
#include <algorithm>

#include <cstring>

#include "img.h"
#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"
#include "rixcommon.h"
#include "tifcodec.h"
#include "tifread.h"
#include "xio.h"

static const char KS_SRC[] = "rixtif";

namespace {

const KsMemTable *Mem() { return KsMemQueryTable(); }

constexpr uint32_t kMaxStrips = 16384;

uint32_t DirValue(const TifHandle *tif, int row, uint32_t element = 0) {
    return TifDirGetValue(tif->directory, row, element);
}

bool Present(const TifHandle *tif, int row) { return tif->directory[row].present != 0; }

bool IsFax(uint32_t compression) {
    return compression == RIXCOMP_CCITT || compression == RIXCOMP_FAXG3 || compression == RIXCOMP_FAXG4;
}

// The strip buffer of one read: grown to the largest strip, freed on every return.
class StripBuffer {
public:
    ~StripBuffer() {
        if (data_) Mem()->free(data_);
    }
    uint8_t *get(uint32_t size) {
        if (size <= capacity_ && data_) return data_;
        void *p = Mem()->realloc(data_, size);
        if (!p) return nullptr;
        data_ = static_cast<uint8_t *>(p);
        capacity_ = size;
        return data_;
    }

private:
    uint8_t *data_ = nullptr;
    uint32_t capacity_ = 0;
};

}  // namespace

KsRc TifCheckPage(TifHandle *tif) {
    RixHandle &h = tif->rix;
    uint32_t compression = h.compression;
    // The strip codecs of uncompressed, LZW and PackBits pages take the high byte of each 16-bit
    // sample in the file's byte order; no other road reads 16-bit samples.
    if (tif->bitsPerSample == 16 && compression != RIXCOMP_NONE && compression != RIXCOMP_LZW &&
        compression != RIXCOMP_PACKBITS) {
        KS_FATAL("Pages of 16-bit samples are read only uncompressed, LZW or PackBits");
        return RIXERR_FORMAT_NOT_SUPPORTED;
    }
    bool jpeg = compression == RIXCOMP_JPEG || compression == RIXCOMP_JPEG_NEW;
    if (h.colorType == RIXCOLOR_YCBCR && !jpeg) {
        KS_FATAL("YCbCr pages are read only with JPEG compression");
        return RIXERR_COLOR_NOT_SUPPORTED;
    }
    if (h.colorType == RIXCOLOR_CMYK && tif->samplesPerPixel < 4) {
        KS_FATAL("CMYK page with '%u' samples per pixel", tif->samplesPerPixel);
        return RIXERR_COMPONENTS_NOT_SUPPORTED;
    }
    if (h.bitsPerPixel == 24 && h.colorType != RIXCOLOR_CMYK && tif->samplesPerPixel < 3) {
        KS_FATAL("24-bit page with '%u' samples per pixel", tif->samplesPerPixel);
        return RIXERR_COMPONENTS_NOT_SUPPORTED;
    }
    if (tif->samplesPerPixel > 3 && h.colorType != RIXCOLOR_RGB && h.colorType != RIXCOLOR_CMYK) {
        KS_FATAL("Page of '%u' samples per pixel is neither RGB nor CMYK", tif->samplesPerPixel);
        return RIXERR_COMPONENTS_NOT_SUPPORTED;
    }
    if (h.bitsPerPixel < 24 && tif->samplesPerPixel > 1) {
        KS_FATAL("Page of '%u' bpp with '%u' samples per pixel", h.bitsPerPixel, tif->samplesPerPixel);
        return RIXERR_COMPONENTS_NOT_SUPPORTED;
    }
    uint32_t predictor = Present(tif, TIFROW_PREDICTOR) ? DirValue(tif, TIFROW_PREDICTOR) : 1;
    bool predicted = compression == RIXCOMP_LZW || compression == RIXCOMP_DEFLATE;
    if (predicted && predictor != 1 && (predictor != 2 || h.bitsPerPixel < 4)) {
        KS_FATAL("Predictor '%u' is not read for '%u' bpp", predictor, h.bitsPerPixel);
        return RIXERR_FORMAT_NOT_SUPPORTED;
    }
    // Only fax pages are delivered at a scaled size; any other page fills its own size.
    if (!IsFax(compression) && ((h.scaledWidth != 0 && h.scaledWidth != h.width) ||
                                (h.scaledHeight != 0 && h.scaledHeight != h.height))) {
        KS_FATAL("Scaled size %u x %u on a page that is not fax", h.scaledWidth, h.scaledHeight);
        return RIXERR_ILLEGAL_VALUE;
    }
    uint32_t stride, size;
    if (rix::PageBytes32(h.width, h.height, h.bitsPerPixel, stride, size) != KS_OK) {
        KS_FATAL("Page of %u x %u pixels at %u bpp is too large", h.width, h.height, h.bitsPerPixel);
        return RIXERR_ILLEGAL_VALUE;
    }
    return KS_OK;
}

namespace {

constexpr uint64_t kReadPiece = 262144;

// Rows of an uncompressed page that need no more than a byte swap or a complement (at most three
// samples of 8 bits or fewer), read a whole strip at a time: one read for the strip, then each
// row turned into the caller's layout, with the progress rule of the strip codecs (the result
// tested before each row, the count raised and the procedure asked after it).
bool IsStraightRows(const TifHandle *tif) {
    const RixHandle &h = tif->rix;
    return h.compression == RIXCOMP_NONE && tif->samplesPerPixel <= 3 && tif->bitsPerSample <= 8 &&
           h.colorType != RIXCOLOR_CMYK && h.colorType != RIXCOLOR_YCBCR;
}

// Rows of a strip read into `data`, turned into the caller's layout: the complement and the bit
// reversal done on the strip's bytes (both commute with the byte swap), then the one copy into
// the page, R and B swapped on the way for 24-bit rows.
KsRc CopyStraightRows(TifStripDecode &sd, uint8_t *data, uint64_t rowBytes, bool reverse, bool stream) {
    const uint32_t n = static_cast<uint32_t>(rowBytes);
    for (uint32_t row = sd.firstRow; row < sd.endRow; ++row) {
        if (sd.progress && sd.progress->result != 0) return RIXERR_CANCELED;
        if (sd.invert)
            for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(~data[i]);
        if (reverse) FaxReverseBits(data, n);
        if (sd.bitsPerPixel == 24)
            TifSwapRgbRow(sd.out, data, n, stream ? 1 : 0);
        else
            TifCopyRow(sd.out, data, n, stream ? 1 : 0);
        data += n;
        sd.out += sd.outStride;
        if (sd.progress) {
            sd.progress->rowsDone++;
            if (sd.progressProc) sd.progress->result = sd.progressProc(sd.progress);
        }
    }
    return KS_OK;
}

// The strip road: each strip decoded by the strip codec of the page's compression.
KsRc ReadStrips(TifHandle *tif, uint8_t *pixels, const TifStripPlan &plan) {
    RixHandle &h = tif->rix;
    const uint32_t tiffCompression = DirValue(tif, TIFROW_COMPRESSION);
    const TifStripCodec *codec = TifFindStripCodec(tiffCompression);
    if (!codec || !codec->decode) {
        KS_FATAL("The strip decoder of compression '%u' is not built", tiffCompression);
        return KSERR_NOT_IMPLEMENTED;
    }
    const bool fax = IsFax(h.compression);
    const bool reverse = DirValue(tif, TIFROW_FILLORDER) == 2;
    const bool uncompressed = h.compression == RIXCOMP_NONE;

    TifStripDecode sd{};
    sd.width = h.width;
    sd.height = h.height;
    // Fax pages are delivered at the scaled size when one is set: the fax decoders map every
    // coded row and run onto the output rows.
    sd.outWidth = fax && h.scaledWidth != 0 ? h.scaledWidth : h.width;
    sd.outHeight = fax && h.scaledHeight != 0 ? h.scaledHeight : h.height;
    sd.colorType = h.colorType;
    sd.bitsPerPixel = h.bitsPerPixel;
    sd.samplesPerPixel = tif->samplesPerPixel;
    sd.bitsPerSample = tif->bitsPerSample;
    sd.invert = DirValue(tif, TIFROW_PHOTOMETRIC) == 0 && h.colorType != RIXCOLOR_PALETTE ? 1 : 0;
    sd.progress = &h.progress;
    sd.progressProc = h.progress.proc;
    sd.xio = h.xio;

    uint32_t stride;
    if (rix::Stride32(sd.outWidth, h.bitsPerPixel, stride) != KS_OK) return RIXERR_ILLEGAL_VALUE;
    const TifPageLayout layout = TifLayout(tif, pixels, stride, sd.outHeight);
    const uint64_t area = static_cast<uint64_t>(stride) * layout.rows;
    // Fax decoders paint the coded black runs into a prefilled page: 0 bits on a page of 1s for
    // WhiteIsZero, 1 bits on a page of 0s for BlackIsZero, where the coded colours stand for the
    // sample values 0 and 1 as in every TIFF reader; both come out with 1 = white.
    if (fax) memset(pixels, sd.invert ? 0xFF : 0x00, area);
    sd.out = layout.first;
    sd.outStride = layout.step;

    TifStripOptions options{};
    options.predictor = h.compression == RIXCOMP_LZW && DirValue(tif, TIFROW_PREDICTOR) == 2 ? 1 : 0;
    // The bytes of a strip are reversed once, before decoding: here for strips read into memory,
    // by the reader of uncompressed rows for the rows it takes from the stream.
    options.reverse = uncompressed && reverse ? 1 : 0;
    options.mmr = 0;
    options.bigEndian = tif->byteOrder;
    options.group3Options = DirValue(tif, TIFROW_GROUP3OPTIONS);

    const bool straight = IsStraightRows(tif);
    // Pages larger than the caches are written with stores that go past them.
    const bool stream = area >= TIF_STREAM_PAGE_BYTES;
    uint64_t rowBytes = 0;
    ks::RowBytes8(h.width, h.bitsPerPixel, rowBytes);

    StripBuffer buffer;
    KsRc rc = KS_OK;
    uint32_t firstRow = 0;
    for (uint32_t i = 0; i < plan.strips && firstRow < h.height; ++i) {
        const uint32_t endRow = h.height - firstRow > plan.rowsPerStrip ? firstRow + plan.rowsPerStrip : h.height;
        uint32_t offset = 0, byteCount = 0;
        rc = TifStripExtent(tif, plan, i, &offset, &byteCount);
        if (rc != KS_OK) break;
        sd.firstRow = firstRow;
        sd.endRow = endRow;
        sd.byteCount = byteCount;
        if (straight) {
            // The directory check made sure the strip holds its rows.
            const uint64_t need = rowBytes * (endRow - firstRow);
            if (need > byteCount) {
                KS_FATAL("Error allocating '%d' bytes", static_cast<int>(need));
                rc = RIXERR_FILE_READ;
                break;
            }
            // Read in pieces of whole rows of about 256 KB, which stay in the caches between the
            // read and the copy into the page.
            const uint32_t chunkRows =
                rowBytes == 0 ? endRow - firstRow
                              : static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(endRow - firstRow, kReadPiece / rowBytes)));
            const uint64_t chunkBytes = rowBytes * chunkRows;
            uint8_t *data = buffer.get(static_cast<uint32_t>(chunkBytes ? chunkBytes : 1));
            if (!data) {
                KS_FATAL("Error allocating '%d' bytes", static_cast<int>(chunkBytes));
                rc = RIXERR_OUT_OF_MEMORY;
                break;
            }
            uint64_t at = offset;
            for (uint32_t row = firstRow; row < endRow && rc == KS_OK; row += chunkRows) {
                const uint32_t rows = std::min(chunkRows, endRow - row);
                rc = TifReadAt(tif, static_cast<uint32_t>(at), data, static_cast<uint32_t>(rowBytes * rows));
                sd.firstRow = row;
                sd.endRow = row + rows;
                if (rc == KS_OK) rc = CopyStraightRows(sd, data, rowBytes, reverse, stream);
                at += rowBytes * rows;
            }
            if (rc != KS_OK) break;
            firstRow = endRow;
            continue;
        }
        if (uncompressed) {
            sd.data = nullptr;
            if (XioSeek(h.xio, static_cast<int32_t>(offset), XIO_SEEK_SET) != KS_OK) {
                KS_FATAL("Error positioning the stream at strip %u (offset %u)", i, offset);
                rc = RIXERR_FILE_READ;
                break;
            }
        } else {
            uint8_t *data = buffer.get(byteCount + 4);
            if (!data) {
                KS_FATAL("Error allocating '%d' bytes", static_cast<int>(byteCount + 4));
                rc = RIXERR_OUT_OF_MEMORY;
                break;
            }
            rc = TifReadAt(tif, offset, data, byteCount);
            if (rc != KS_OK) break;
            memset(data + byteCount, 0, 4);
            if (reverse) FaxReverseBits(data, byteCount);
            sd.data = data;
        }
        rc = codec->decode(&sd, &options);
        if (rc != KS_OK) break;
        firstRow = endRow;
    }
    return rc;
}

}  // namespace

KsRc TifCheckReadHandle(RixHandle *handle) {
    if (!TifIsHandle(handle)) {
        KS_FATAL("RIX handle is not valid");
        return RIXERR_ILLEGAL_HANDLE;
    }
    if (!(handle->mode & RIXOPEN_READ)) {
        KS_FATAL("Not read mode specified");
        return RIXERR_ILLEGAL_MODE;
    }
    if (handle->width == 0) {
        KS_FATAL("X dimension is 0");
        return RIXERR_ILLEGAL_VALUE;
    }
    if (handle->height == 0) {
        KS_FATAL("Y dimension is 0");
        return RIXERR_ILLEGAL_VALUE;
    }
    return KS_OK;
}

KsRc TifCheckColorFormat(RixHandle *handle) {
    const uint32_t bpp = handle->bitsPerPixel;
    switch (handle->colorType) {
    case RIXCOLOR_BILEVEL:
        if (bpp == 1) return KS_OK;
        KS_FATAL("Unsupported color format: monochrome and 1 bpp");
        break;
    case RIXCOLOR_GRAY:
    case RIXCOLOR_PALETTE:
        if (bpp == 4 || bpp == 8) return KS_OK;
        KS_FATAL("Unsupported color format: (grayscale or palette) and (4 or 8 bpp)");
        break;
    case RIXCOLOR_RGB:
        if (bpp == 24) return KS_OK;
        KS_FATAL("Unsupported color format: RGB and not 24 bpp)");
        break;
    case RIXCOLOR_CMYK:
        if (bpp == 24) return KS_OK;
        KS_FATAL("Unsupported color format: CMYK and not 24 bpp)");
        break;
    case RIXCOLOR_YCBCR:
        if (bpp == 24) return KS_OK;
        KS_FATAL("Unsupported color format: YCBCR and not 24 bpp)");
        break;
    default:
        KS_FATAL("Unsupported color format: type '%d' not known)", static_cast<int>(handle->colorType));
        break;
    }
    return RIXERR_COLOR_NOT_SUPPORTED;
}

KsRc TifCheckCompression(RixHandle *handle, uint8_t *kind) {
    const uint32_t c = handle->compression;
    const uint32_t bpp = handle->bitsPerPixel;
    if (bpp == 1) {
        if (c != RIXCOMP_NONE && c != RIXCOMP_LZW && c != RIXCOMP_PACKBITS && c != RIXCOMP_CCITT &&
            c != RIXCOMP_FAXG3 && c != RIXCOMP_FAXG4 && c != RIXCOMP_DEFLATE) {
            KS_FATAL("Unsupported compression '%d' for monochrome images", static_cast<int>(c));
            return RIXERR_COMPRESSION_NOT_SUPPORTED;
        }
    } else if (bpp == 4 || bpp == 8 || bpp == 24) {
        if (c != RIXCOMP_NONE && c != RIXCOMP_LZW && c != RIXCOMP_PACKBITS && c != RIXCOMP_JPEG &&
            c != RIXCOMP_JPEG_NEW && c != RIXCOMP_DEFLATE) {
            KS_FATAL("Unsupported compression '%d' for non-monochrome images", static_cast<int>(c));
            return RIXERR_COMPRESSION_NOT_SUPPORTED;
        }
    }
    if (kind) {
        switch (c) {
        case RIXCOMP_LZW: *kind = IMG_CODEC_LZW; break;
        case RIXCOMP_FAXG4: *kind = IMG_CODEC_G4; break;
        case RIXCOMP_JPEG: *kind = IMG_CODEC_JPEG; break;
        case RIXCOMP_JPEG_NEW: *kind = IMG_CODEC_JPEG_NEW; break;
        case RIXCOMP_DEFLATE: *kind = IMG_CODEC_DEFLATE; break;
        default: *kind = IMG_CODEC_RAW; break;
        }
    }
    return KS_OK;
}

uint64_t TifFileRowBytes(const TifHandle *tif) {
    const RixHandle &h = tif->rix;
    uint64_t n = 0;
    if (h.bitsPerPixel == 24 && tif->samplesPerPixel > 3)
        n = static_cast<uint64_t>(tif->samplesPerPixel) * h.width;
    else if (h.bitsPerPixel == 24 && tif->bitsPerSample == 16)
        n = 6ull * h.width;
    else
        ks::RowBytes8(h.width, h.bitsPerPixel, n);
    return n;
}

KsRc TifPlanStrips(TifHandle *tif, TifStripPlan *plan) {
    const RixHandle &h = tif->rix;
    const uint32_t strips = TifDirGetValueCount(tif->directory, TIFROW_STRIPOFFSETS);
    if (strips == 0 || strips > kMaxStrips) {
        KS_FATAL("Page has '%u' strips; 1 to %u are read", strips, kMaxStrips);
        return RIXERR_ILLEGAL_VALUE;
    }
    uint32_t r = Present(tif, TIFROW_ROWSPERSTRIP) ? DirValue(tif, TIFROW_ROWSPERSTRIP) : 0;
    if (r == 0 || r > h.height) r = h.height;
    if (r == 0) return RIXERR_ILLEGAL_VALUE;
    const uint32_t needed = h.height / r + (h.height % r ? 1 : 0);
    if (strips < needed) {
        KS_FATAL("'%u' strips of '%u' rows do not cover the '%u' rows of the page", strips, r, h.height);
        return RIXERR_ILLEGAL_VALUE;
    }
    if (Present(tif, TIFROW_STRIPBYTECOUNTS)) {
        const uint32_t counts = TifDirGetValueCount(tif->directory, TIFROW_STRIPBYTECOUNTS);
        if (counts < needed) {
            KS_FATAL("'%u' strip byte counts for '%u' strips", counts, needed);
            return RIXERR_ILLEGAL_VALUE;
        }
    }
    plan->strips = needed;
    plan->rowsPerStrip = r;
    return KS_OK;
}

KsRc TifStripExtent(TifHandle *tif, const TifStripPlan &plan, uint32_t strip, uint32_t *offset,
                    uint32_t *byteCount) {
    const RixHandle &h = tif->rix;
    const uint32_t o = DirValue(tif, TIFROW_STRIPOFFSETS, strip);
    if (o == 0) {
        KS_FATAL("Strip %u has offset 0", strip);
        return RIXERR_ILLEGAL_VALUE;
    }
    if (o >= tif->fileSize) {
        KS_FATAL("Strip %u at offset %u lies beyond the end of the file (%u bytes)", strip, o, tif->fileSize);
        return RIXERR_FILE_READ;
    }
    const uint32_t room = tif->fileSize - o;
    uint64_t n = Present(tif, TIFROW_STRIPBYTECOUNTS) ? DirValue(tif, TIFROW_STRIPBYTECOUNTS, strip) : 0;
    if (n == 0) {
        if (h.compression == RIXCOMP_NONE) {
            const uint64_t firstRow = static_cast<uint64_t>(strip) * plan.rowsPerStrip;
            const uint64_t rows = h.height - firstRow < plan.rowsPerStrip ? h.height - firstRow : plan.rowsPerStrip;
            n = TifFileRowBytes(tif) * rows;
        } else if (plan.strips > 1) {
            KS_FATAL("Strip %u has no byte count", strip);
            return RIXERR_ILLEGAL_VALUE;
        } else if (h.compression == RIXCOMP_JPEG) {
            n = DirValue(tif, TIFROW_JPEGFORMATLENGTH);
        } else {
            n = room;
        }
    }
    if (n > room) {
        KS_FATAL("Error reading '%d' bytes ('%d' bytes read)", static_cast<int>(n > 0x7FFFFFFF ? 0x7FFFFFFF : n),
                 static_cast<int>(room));
        return RIXERR_FILE_READ;
    }
    *offset = o;
    *byteCount = static_cast<uint32_t>(n);
    return KS_OK;
}

KsRc TifCheckUncompressedStrips(TifHandle *tif) {
    const RixHandle &h = tif->rix;
    if (h.compression != RIXCOMP_NONE || h.width == 0 || h.height == 0 || h.bitsPerPixel == 0) return KS_OK;
    TifStripPlan plan;
    KsRc rc = TifPlanStrips(tif, &plan);
    if (rc != KS_OK) return rc;
    const uint64_t rowBytes = TifFileRowBytes(tif);
    for (uint32_t i = 0; i < plan.strips; ++i) {
        uint32_t offset = 0, byteCount = 0;
        rc = TifStripExtent(tif, plan, i, &offset, &byteCount);
        if (rc != KS_OK) return rc;
        const uint64_t firstRow = static_cast<uint64_t>(i) * plan.rowsPerStrip;
        const uint64_t rows = h.height - firstRow < plan.rowsPerStrip ? h.height - firstRow : plan.rowsPerStrip;
        const uint64_t need = rowBytes * rows;
        if (byteCount < need) {
            KS_FATAL("Strip %u holds %u bytes; its %llu rows need %llu", i, byteCount,
                     static_cast<unsigned long long>(rows), static_cast<unsigned long long>(need));
            return RIXERR_DATA_CORRUPT;
        }
    }
    return KS_OK;
}

bool TifOrientationBottomUp(const TifHandle *tif) {
    const uint32_t o = Present(tif, TIFROW_ORIENTATION) ? DirValue(tif, TIFROW_ORIENTATION) : 1;
    return o == 1 || o == 6 || o == 8;
}

TifPageLayout TifLayout(const TifHandle *tif, uint8_t *pixels, uint32_t stride, uint32_t rows) {
    TifPageLayout l;
    l.stride = stride;
    l.rows = rows;
    l.bottomUp = TifOrientationBottomUp(tif);
    l.first = l.bottomUp ? pixels + static_cast<size_t>(rows - 1) * stride : pixels;
    l.step = l.bottomUp ? -static_cast<int32_t>(stride) : static_cast<int32_t>(stride);
    return l;
}

KsRc TifReadAt(TifHandle *tif, uint32_t offset, void *buffer, uint32_t count) {
    XioHandle *xio = tif->rix.xio;
    uint64_t end;
    if (!ks::AddU64(offset, count, end) || end > tif->fileSize || !ks::FitsI32(end)) {
        KS_FATAL("Error reading '%d' bytes ('%d' bytes read)", static_cast<int>(count & 0x7FFFFFFF), 0);
        return RIXERR_FILE_READ;
    }
    if (XioSeek(xio, static_cast<int32_t>(offset), XIO_SEEK_SET) != KS_OK) {
        KS_FATAL("Error positioning the stream at offset %u", offset);
        return RIXERR_FILE_READ;
    }
    if (count == 0) return KS_OK;
    int32_t got = 0;
    KsRc rc = XioRead(xio, buffer, static_cast<int32_t>(count), &got);
    if ((rc != KS_OK && rc != KSERR_NO_MORE_DATA) || got != static_cast<int32_t>(count)) {
        KS_FATAL("Error reading '%d' bytes ('%d' bytes read)", static_cast<int>(count), static_cast<int>(got));
        return RIXERR_FILE_READ;
    }
    return KS_OK;
}

extern "C" RIX_EXPORT KsRc TifRead(RixHandle *handle, void *pixels) {
    if (!TifIsHandle(handle)) {
        KS_FATAL("RIX handle is not valid");
        return RIXERR_ILLEGAL_HANDLE;
    }
    TifHandle *tif = AsTif(handle);
    if (!pixels) {
        KS_FATAL("No pixel buffer given");
        return KSERR_ILLEGAL_PARAMETER;
    }
    const uint32_t tiffCompression = DirValue(tif, TIFROW_COMPRESSION);
    if (tiffCompression == 8 || tiffCompression == 32946) return TifReadDeflatePage(handle, pixels);

    KsRc rc = TifCheckReadHandle(handle);
    if (rc != KS_OK) return rc;
    rc = TifCheckColorFormat(handle);
    if (rc != KS_OK) return rc;
    const uint32_t c = handle->compression;
    const uint32_t bpp = handle->bitsPerPixel;
    bool allowed = c == RIXCOMP_NONE || c == RIXCOMP_LZW || c == RIXCOMP_PACKBITS;
    if (bpp == 1) {
        allowed = allowed || IsFax(c);
    } else {
        allowed = allowed || c == RIXCOMP_JPEG || c == RIXCOMP_JPEG_NEW;
    }
    if (!allowed) {
        if (bpp == 1)
            KS_FATAL("Unsupported compression '%d' for monochrome images", static_cast<int>(c));
        else
            KS_FATAL("Unsupported compression '%d' for non-monochrome images", static_cast<int>(c));
        return RIXERR_COMPRESSION_NOT_SUPPORTED;
    }
    if ((c == RIXCOMP_JPEG || c == RIXCOMP_JPEG_NEW) && bpp == 4) {
        KS_FATAL("Unsupported compression '%d' for 4 bpp images", static_cast<int>(c));
        return RIXERR_COMPRESSION_NOT_SUPPORTED;
    }
    rc = TifCheckPage(tif);
    if (rc != KS_OK) return rc;
    TifStripPlan plan;
    rc = TifPlanStrips(tif, &plan);
    if (rc != KS_OK) return rc;

    handle->progress.totalRows = handle->height;
    handle->progress.result = 0;
    handle->progress.rowsDone = 0;

    auto *out = static_cast<uint8_t *>(pixels);
    if (c == RIXCOMP_JPEG) return TifReadJpegOld(tif, out, plan);
    if (c == RIXCOMP_JPEG_NEW) return TifReadJpegNew(tif, out, plan);
    return ReadStrips(tif, out, plan);
}
