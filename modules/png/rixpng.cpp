// The PNG format module: recognises, opens and reads PNG files with a palette of 1, 2, 4 or 8
// bits or 8-bit RGB colour, and writes 8-bit RGB files, through libpng with read and write
// functions over an XIO stream.
//
// libpng reports its errors by jumping back to a recovery point (setjmp) in the operation that
// called it. The functions that set a recovery point hold no C++ objects with destructors, and
// every local they change after setjmp and use on the recovery path is volatile.
#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"
#include "rixcommon.h"
#include "rixframe.h"
#include "xio.h"

static const char KS_SRC[] = "rixpng";

namespace {

constexpr uint32_t kPaletteEntries = 256;

// The one member libpng's I/O pointer needs: the stream of the handle (NULL without stream).
struct PngIoContext {
    XioHandle *xio;
};

struct PngHandle {
    RixHandle common;
    int32_t width;                          // IHDR width
    int32_t height;                         // IHDR height
    int32_t paletteCount;                   // PLTE entries (palette files)
    uint8_t palette[kPaletteEntries * 4];   // blue, green, red, 0
    png_structp readStruct;                 // of a read handle, NULL when none exists
    png_infop readInfo;
    PngIoContext *io;
    int32_t ownsStream;                     // 1 when PngOpen built the stream
    int32_t imageWritten;                   // 1 once PngWrite started an image
};

bool ValidHandle(const RixHandle *handle) { return rix::HasSignature(handle, RIXSIG_PNG); }

PngHandle *AsPng(RixHandle *handle) { return reinterpret_cast<PngHandle *>(handle); }

// libpng's error function: back to the recovery point of the running operation, nothing printed.
extern "C" void PngErrorFn(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// libpng's warning function: the text goes to the trace, never to standard error.
extern "C" void PngWarningFn(png_structp, png_const_charp message) {
    TrcWarn(nullptr, KS_SRC, __LINE__, "libpng warning: %s", message ? message : "");
}

// libpng's read function: exactly length bytes from the stream, else a libpng error.
extern "C" void PngXioRead(png_structp png, png_bytep data, size_t length) {
    auto *io = static_cast<PngIoContext *>(png_get_io_ptr(png));
    if (io == nullptr || io->xio == nullptr || length > static_cast<size_t>(INT32_MAX))
        png_error(png, "Read Error");
    int32_t got = 0;
    KsRc rc = XioRead(io->xio, data, static_cast<int32_t>(length), &got);
    if (rc != KS_OK && rc != KSERR_NO_MORE_DATA) got = 0;
    if (got < 0 || static_cast<size_t>(got) != length) png_error(png, "Read Error");
}

// libpng's write function: exactly length bytes to the stream, else a libpng error.
extern "C" void PngXioWrite(png_structp png, png_bytep data, size_t length) {
    auto *io = static_cast<PngIoContext *>(png_get_io_ptr(png));
    if (io == nullptr || io->xio == nullptr || length > static_cast<size_t>(INT32_MAX))
        png_error(png, "Write Error");
    int32_t put = 0;
    KsRc rc = XioWrite(io->xio, data, static_cast<int32_t>(length), &put);
    if (rc != KS_OK) put = 0;
    if (put < 0 || static_cast<size_t>(put) != length) png_error(png, "Write Error");
}

// libpng's default flush would take the I/O pointer for a FILE; the stream has nothing to flush.
extern "C" void PngXioFlush(png_structp) {}

// Creates a read and an info structure; false (nothing left behind) when either fails.
bool CreateRead(png_structp *png, png_infop *info) {
    *png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngErrorFn, PngWarningFn);
    *info = nullptr;
    if (*png == nullptr) return false;
    *info = png_create_info_struct(*png);
    if (*info == nullptr) {
        png_destroy_read_struct(png, nullptr, nullptr);
        *png = nullptr;
        return false;
    }
    return true;
}

// The module needs IHDR, PLTE and the image data only. Every other chunk is skipped unread:
// libpng would otherwise allocate the length an ancillary chunk's header declares (up to 2 GiB)
// before finding that the file does not hold it, and decompress text and profile chunks.
void SkipAncillaryChunks(png_structp png) {
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
}

void DestroyRead(PngHandle *h) {
    if (h->readStruct != nullptr) {
        png_structp png = h->readStruct;
        png_infop info = h->readInfo;
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
    h->readStruct = nullptr;
    h->readInfo = nullptr;
}

// What a file's IHDR says, and whether the module reads that kind of file.
struct PngKind {
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel;
    uint32_t colorType;
};

bool AcceptedKind(png_structp png, png_infop info, PngKind *kind) {
    png_uint_32 width = 0, height = 0;
    int depth = 0, color = 0, interlace = 0;
    if (!png_get_IHDR(png, info, &width, &height, &depth, &color, &interlace, nullptr, nullptr))
        return false;
    kind->width = width;
    kind->height = height;
    if (interlace != PNG_INTERLACE_NONE) return false;
    if (color == PNG_COLOR_TYPE_PALETTE) {
        kind->bitsPerPixel = static_cast<uint32_t>(depth) * png_get_channels(png, info);
        kind->colorType = RIXCOLOR_PALETTE;
        return kind->bitsPerPixel == 1 || kind->bitsPerPixel == 2 || kind->bitsPerPixel == 4 ||
               kind->bitsPerPixel == 8;
    }
    if (color == PNG_COLOR_TYPE_RGB && depth == 8) {
        kind->bitsPerPixel = 24;
        kind->colorType = RIXCOLOR_RGB;
        return true;
    }
    return false;
}

void FillCommon(PngHandle *h, XioHandle *xio, uint32_t mode) {
    RixHandle &c = h->common;
    rix::InitIdentity(c, RIXSIG_PNG, "PNG", "Portable Network Graphics", 0, mode);
    c.fileHandle = 0;
    c.compression = 0;
    c.xio = xio;
}

}  // namespace

extern "C" {

RIX_EXPORT KsRc PngClose(RixHandle *handle);
RIX_EXPORT KsRc PngRead(RixHandle *handle, void *pixels);
RIX_EXPORT KsRc PngWrite(RixHandle *handle, const void *pixels);
RIX_EXPORT KsRc PngQueryAttr(RixHandle *handle, uint32_t id, uint32_t length, void *answer);
RIX_EXPORT KsRc PngSetAttr(RixHandle *handle, uint32_t id, uint32_t length, const void *value);
RIX_EXPORT int32_t PngCheck(const void *bytes, uint32_t count);
RIX_EXPORT KsRc PngOpen(int32_t fileHandle, RixHandle **out, uint32_t mode, uint32_t reserved);

// The header read of a read open, under its own recovery point. On success the handle holds the
// structures; on failure they are destroyed and the status is returned.
static KsRc PngReadHeader(PngHandle *h) {
    png_structp png;
    png_infop info;
    if (!CreateRead(&png, &info)) return RIXERR_DECODE;
    h->readStruct = png;
    h->readInfo = info;
    if (setjmp(png_jmpbuf(png))) {
        DestroyRead(h);
        return RIXERR_DECODE;
    }
    png_set_read_fn(png, h->io, PngXioRead);
    SkipAncillaryChunks(png);
    png_set_sig_bytes(png, 0);
    png_read_info(png, info);

    PngKind kind{};
    bool accepted = AcceptedKind(png, info, &kind);
    // The module part holds the IHDR size as i32; libpng limits it to 2^31 - 1 already.
    h->width = static_cast<int32_t>(kind.width);
    h->height = static_cast<int32_t>(kind.height);
    h->common.width = kind.width;
    h->common.height = kind.height;
    h->common.pageCount = 1;
    if (!accepted) {
        DestroyRead(h);
        return RIXERR_DECODE;
    }
    if (kind.colorType == RIXCOLOR_PALETTE) {
        png_colorp entries = nullptr;
        int count = 0;
        if (!png_get_PLTE(png, info, &entries, &count) || entries == nullptr || count <= 0) {
            DestroyRead(h);
            return RIXERR_DECODE;
        }
        if (count > static_cast<int>(kPaletteEntries)) count = kPaletteEntries;
        h->paletteCount = count;
        for (int i = 0; i < count; ++i) {
            h->palette[i * 4 + 0] = entries[i].blue;
            h->palette[i * 4 + 1] = entries[i].green;
            h->palette[i * 4 + 2] = entries[i].red;
            h->palette[i * 4 + 3] = 0;
        }
    }
    h->common.bitsPerPixel = kind.bitsPerPixel;
    h->common.colorType = kind.colorType;
    return KS_OK;
}

// The open on a stream (reached through RixOpenXio and PngOpen).
static KsRc PngOpenXio(XioHandle *xio, RixHandle **out, uint32_t mode) {
    if (out != nullptr) *out = nullptr;
    TrcInitExtended("rixpng", nullptr, 0, "rixpng.trc");
    TrcSetLevelFromEnv(nullptr);
    TrcSetDate(nullptr, 1);
    TrcSetTime(nullptr, 1);
    if (out == nullptr) return KS_REPORT(RIXERR_ILLEGAL_VALUE);

    const KsMemTable *mem = KsMemQueryTable();
    auto *h = static_cast<PngHandle *>(mem->allocZero(sizeof(PngHandle)));
    if (h == nullptr) return RIXERR_OUT_OF_MEMORY;
    h->io = static_cast<PngIoContext *>(mem->allocZero(sizeof(PngIoContext)));
    if (h->io == nullptr) {
        mem->free(h);
        return RIXERR_OUT_OF_MEMORY;
    }
    h->common.xio = xio;
    if (xio != nullptr) {
        XioSeek(xio, 0, XIO_SEEK_SET);
        h->io->xio = xio;
    }

    KsRc rc = KS_OK;
    if (mode & RIXOPEN_READ)
        rc = PngReadHeader(h);
    else if (!(mode & (RIXOPEN_WRITE | RIXOPEN_ATTRIBUTES)))
        rc = RIXERR_ILLEGAL_MODE;
    if (rc != KS_OK) {
        DestroyRead(h);
        mem->free(h->io);
        mem->free(h);
        return rc;
    }

    FillCommon(h, xio, mode);
    RixHandleProcs &p = h->common.procs;
    p.Close = PngClose;
    p.Read = PngRead;
    p.Write = PngWrite;
    p.QueryAttr = PngQueryAttr;
    p.SetAttr = PngSetAttr;
    *out = &h->common;
    return KS_OK;
}

KsRc PngOpen(int32_t fileHandle, RixHandle **out, uint32_t mode, uint32_t) {
    uint32_t owns = 0;
    KsRc rc = RixOpenFileHandle(fileHandle, out, mode, PngOpenXio, nullptr, &owns);
    if (rc != KS_OK) {
        if (out != nullptr) *out = nullptr;
        return rc;
    }
    AsPng(*out)->ownsStream = owns ? 1 : 0;
    return KS_OK;
}

int32_t PngCheck(const void *bytes, uint32_t count) {
    if (bytes == nullptr || count < 4) return 0;
    return png_sig_cmp(static_cast<png_const_bytep>(bytes), 0, 4) == 0 ? 1 : 0;
}

KsRc PngSetAttr(RixHandle *handle, uint32_t id, uint32_t length, const void *value) {
    if (!ValidHandle(handle)) return RIXERR_ILLEGAL_HANDLE;
    RixHandle &c = *handle;
    // The procedure is pointer-sized; every other value is one u32 (a NULL value counts as 0), read
    // only for the ids that take one.
    if (id == RIXATTR_PROGRESS_PROC) return rix::SetProgressProc(handle, length, value);
    const auto number = [&] { return rix::ValueU32(value, length); };
    switch (id) {
    case RIXATTR_WIDTH: c.width = number(); return KS_OK;
    case RIXATTR_HEIGHT: c.height = number(); return KS_OK;
    case RIXATTR_X_RESOLUTION: c.xResolution = number(); return KS_OK;
    case RIXATTR_Y_RESOLUTION: c.yResolution = number(); return KS_OK;
    case RIXATTR_COLOR_TYPE: c.colorType = number(); return KS_OK;
    case RIXATTR_PROGRESS_USER: c.progress.user = number(); return KS_OK;
    case RIXATTR_PROGRESS_RESULT: c.progress.result = static_cast<int32_t>(number()); return KS_OK;
    case RIXATTR_BITS_PER_PIXEL: {
        const uint32_t v = number();
        if (v != 24) {
            KS_FATAL("PNG supports currently only 24 bit color depth (not '%d')", static_cast<int>(v));
            return RIXERR_COLOR_NOT_SUPPORTED;
        }
        c.bitsPerPixel = v;
        return KS_OK;
    }
    case RIXATTR_PAGE:
        if (number() != 1) return RIXERR_ATTR_NOT_SUPPORTED;
        c.currentPage = 1;
        return KS_OK;
    default:
        return RIXERR_ATTR_NOT_SUPPORTED;
    }
}

KsRc PngQueryAttr(RixHandle *handle, uint32_t id, uint32_t length, void *answer) {
    if (!ValidHandle(handle)) return RIXERR_ILLEGAL_HANDLE;
    KsRc rc = RixQueryAttrCommon(handle, id, length, answer, AsPng(handle)->palette);
    if (rc != RIXERR_ATTR_NOT_SUPPORTED) return rc;
    uint32_t v;
    switch (id) {
    case RIXATTR_FEATURES:
    case RIXATTR_FEATURES_EX: v = 3; break;
    case RIXATTR_SUPPORTED_COMPRESSIONS: v = RIXCOMP_NONE | RIXCOMP_LZW; break;
    default: return RIXERR_ATTR_NOT_SUPPORTED;
    }
    // The common query has checked the length (at least 4) of these ids.
    std::memcpy(answer, &v, sizeof v);
    return KS_OK;
}

// The row loop of PngRead under its recovery point.
static KsRc PngReadRows(PngHandle *h, uint8_t *pixels) {
    png_structp png;
    png_infop info;
    if (!CreateRead(&png, &info)) return KS_REPORT(RIXERR_DECODE);
    h->readStruct = png;
    h->readInfo = info;
    if (setjmp(png_jmpbuf(png))) {
        DestroyRead(h);
        return KS_REPORT(RIXERR_DECODE);
    }
    png_set_read_fn(png, h->io, PngXioRead);
    SkipAncillaryChunks(png);
    png_set_sig_bytes(png, 4);
    png_read_info(png, info);

    PngKind kind{};
    if (!AcceptedKind(png, info, &kind)) {
        DestroyRead(h);
        return KS_REPORT(RIXERR_DECODE);
    }
    // The caller's buffer is laid out from the handle's attributes: every decoded row must fit
    // one of its rows, and it holds exactly the file's rows.
    const RixHandle &c = h->common;
    uint64_t stride = 0, fileStride = 0;
    size_t rowBytes = png_get_rowbytes(png, info);
    if (!ks::RowBytes32(c.width, c.bitsPerPixel, stride) ||
        !ks::RowBytes32(kind.width, kind.bitsPerPixel, fileStride) || stride != fileStride ||
        rowBytes > stride || c.height != kind.height) {
        KS_FATAL("PNG row layout %ux%u at %u bpp does not match the file's %ux%u at %u bpp",
                 c.width, c.height, c.bitsPerPixel, kind.width, kind.height, kind.bitsPerPixel);
        DestroyRead(h);
        return RIXERR_ILLEGAL_VALUE;
    }
    // Rows are decoded straight into the caller's buffer. libpng keeps the bits of a row's last
    // byte that no pixel covers: that byte is cleared first, so the pad bits are 0.
    // Only RGB samples are swapped: any transform makes libpng run its per-row transform pass,
    // which for palette rows would only check indices.
    if (kind.colorType != RIXCOLOR_PALETTE) png_set_bgr(png);
    const bool partialByte = (static_cast<uint64_t>(kind.width) * kind.bitsPerPixel) % 8 != 0;
    uint8_t *dst = pixels + static_cast<ptrdiff_t>(stride) * (kind.height - 1);
    for (uint32_t r = 0; r < kind.height; ++r) {
        if (partialByte) dst[rowBytes - 1] = 0;
        png_read_row(png, dst, nullptr);
        dst -= stride;
    }
    png_read_end(png, nullptr);
    return KS_OK;
}

KsRc PngRead(RixHandle *handle, void *pixels) {
    if (!ValidHandle(handle)) return RIXERR_ILLEGAL_HANDLE;
    PngHandle *h = AsPng(handle);
    if (!(handle->mode & RIXOPEN_READ)) return RIXERR_ILLEGAL_MODE;
    if (pixels == nullptr) return KS_REPORT(RIXERR_ILLEGAL_VALUE);
    if (handle->xio != nullptr) XioSeek(handle->xio, 4, XIO_SEEK_SET);
    DestroyRead(h);
    return PngReadRows(h, static_cast<uint8_t *>(pixels));
}

// One complete PNG stream from the caller's rows, under its own recovery point.
static KsRc PngWriteImage(PngHandle *h, const uint8_t *pixels, uint64_t stride) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngErrorFn, PngWarningFn);
    if (png == nullptr) return KS_REPORT(RIXERR_FILE_WRITE);
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return KS_REPORT(RIXERR_FILE_WRITE);
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return KS_REPORT(RIXERR_FILE_WRITE);
    }
    const uint32_t width = h->common.width, height = h->common.height;
    png_set_write_fn(png, h->io, PngXioWrite, PngXioFlush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // From here on bytes reach the stream: the handle holds its one image, complete or not.
    h->imageWritten = 1;
    png_write_info(png, info);
    png_set_bgr(png);
    const uint8_t *src = pixels + static_cast<ptrdiff_t>(stride) * (height - 1);
    for (uint32_t r = 0; r < height; ++r) {
        png_write_row(png, src);
        src -= stride;
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return KS_OK;
}

KsRc PngWrite(RixHandle *handle, const void *pixels) {
    if (!ValidHandle(handle)) return RIXERR_ILLEGAL_HANDLE;
    PngHandle *h = AsPng(handle);
    const RixHandle &c = *handle;
    if (!(c.mode & RIXOPEN_WRITE) || (c.mode & RIXOPEN_READ)) {
        KS_FATAL("PNG handle is not open for writing (mode %u)", c.mode);
        return RIXERR_ILLEGAL_MODE;
    }
    if (h->imageWritten) {
        KS_FATAL("PNG handle holds an image already");
        return RIXERR_ILLEGAL_MODE;
    }
    // Only 24-bit RGB rows are written; 0 means not set (24 is the only depth SetAttr takes).
    if ((c.bitsPerPixel != 0 && c.bitsPerPixel != 24) ||
        (c.colorType != 0 && c.colorType != RIXCOLOR_RGB)) {
        KS_FATAL("PNG supports currently only 24 bit color depth (not '%d')",
                 static_cast<int>(c.bitsPerPixel));
        return RIXERR_COLOR_NOT_SUPPORTED;
    }
    if (c.width == 0 || c.height == 0) return KS_REPORT(RIXERR_TYPE_NOT_SET);
    if (pixels == nullptr) return KS_REPORT(RIXERR_ILLEGAL_VALUE);
    uint64_t stride = 0, total = 0;
    if (c.width > PNG_UINT_31_MAX || c.height > PNG_UINT_31_MAX || !ks::RowBytes32(c.width, 24, stride) ||
        !ks::MulU64(stride, c.height, total) || total > static_cast<uint64_t>(PTRDIFF_MAX))
        return KS_REPORT(RIXERR_ILLEGAL_VALUE);
    if (c.xio == nullptr) return KS_REPORT(RIXERR_FILE_WRITE);
    return PngWriteImage(h, static_cast<const uint8_t *>(pixels), stride);
}

KsRc PngClose(RixHandle *handle) {
    if (!ValidHandle(handle)) {
        TrcTerminate(nullptr);
        return RIXERR_ILLEGAL_HANDLE;
    }
    PngHandle *h = AsPng(handle);
    DestroyRead(h);
    if (h->ownsStream && handle->xio != nullptr) XioClose(handle->xio);
    handle->xio = nullptr;
    const KsMemTable *mem = KsMemQueryTable();
    mem->free(h->io);
    std::memset(handle->signature, 0, sizeof handle->signature);
    mem->free(h);
    TrcTerminate(nullptr);
    return KS_OK;
}

// Generic entry points.
KsRc RixOpen(int32_t fileHandle, RixHandle **out, uint32_t mode, uint32_t reserved) {
    return PngOpen(fileHandle, out, mode, reserved);
}
RIX_EXPORT KsRc _RixOpen(int32_t, RixHandle **, uint32_t, uint32_t) __attribute__((alias("RixOpen")));

KsRc RixOpenXio(XioHandle *xio, RixHandle **out, uint32_t mode) { return PngOpenXio(xio, out, mode); }

int32_t RixCheck(const void *bytes, uint32_t count) { return PngCheck(bytes, count); }
RIX_EXPORT int32_t _RixCheck(const void *, uint32_t) __attribute__((alias("RixCheck")));

}  // extern "C"
