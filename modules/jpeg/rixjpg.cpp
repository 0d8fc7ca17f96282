// The JPEG module: recognising a file, opening it on a file handle or a stream, attributes and
// close. Reading is in jpgread.cpp, writing in jpgwrite.cpp.
#include <cstring>

#include "jpghandle.h"
#include "kstrace.h"
#include "ksmem.h"
#include "rixcommon.h"
#include "xio.h"

// Opens, describes and closes JPEG handles and supplies the error handling that the module's
// libjpeg calls share. An open allocates a zeroed JpgHandle, parses the header at once in read
// mode, and fills the procedure table through which the handle is later read, written, queried and
// closed. libjpeg errors leave by longjmp to the buffer in the handle, so each function that calls
// libjpeg arms its own setjmp first. JpgClose completes a written file, destroys the libjpeg
// object of the handle's mode, closes an owned stream and frees the handle.
static const char KS_SRC[] = "rixjpg";

namespace {

constexpr uint32_t kFormatId = 200;
constexpr uint32_t kFeatures = 3;

// libjpeg does not expect error_exit to return. The cast works because pub is the first member of
// JpgErrorMgr, and the jump is valid only while the function that last called setjmp on this
// buffer is still running.
[[noreturn]] void JpgErrorExit(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<JpgErrorMgr *>(cinfo->err)->jump, 1);
}

// libjpeg's warnings and notes go to the trace, never to standard error.
void JpgOutputMessage(j_common_ptr cinfo) {
    // format_message writes without knowing the buffer's size, so the array must hold at least
    // JMSG_LENGTH_MAX characters.
    char text[kJpgMessageSize];
    (*cinfo->err->format_message)(cinfo, text);
    TrcWarn(nullptr, KS_SRC, __LINE__, "libjpeg: %s", text);
}

KsRc JpgOpenXio(XioHandle *xio, RixHandle **out, uint32_t mode);

// Runs after the header was read, so a handle whose header was refused never gets its procedures
// or its stream.
void FillCommon(JpgHandle *h, uint32_t mode, XioHandle *xio) {
    RixHandle &c = h->common;
    rix::InitIdentity(c, RIXSIG_JPG, "JPG", "Independent JPEG Group's JFIF Format", kFormatId, mode);
    c.fileHandle = 0;
    c.compression = RIXCOMP_JPEG;
    c.procs.Close = JpgClose;
    c.procs.Read = JpgRead;
    c.procs.Write = JpgWrite;
    c.procs.QueryAttr = JpgQueryAttr;
    c.procs.SetAttr = JpgSetAttr;
    c.procs.ReadImageExt = JpgReadImageExt;
    c.xio = xio;
}

// Pixels per metre from a JFIF density.
uint32_t DensityToPpm(uint8_t unit, uint16_t density) {
    switch (unit) {
    // Dots per inch, rounded to the nearest: 72 gives 720127 / 254 = 2835, which PpmToDpi turns
    // back into 72. The largest density, 65535, still fits the int product.
    case 1: return static_cast<uint32_t>((density * 10000 + 127) / 254);
    // Dots per centimetre: 118 becomes 11800 per metre.
    case 2: return static_cast<uint32_t>(density) * 100;
    // Unit 0 states only an aspect ratio, so there is no resolution to report.
    default: return 0;
    }
}

// Reads the header of a read handle. Runs under the handle's recovery point; volatile because
// the caller's locals must survive the jump.
KsRc ReadHeader(JpgHandle *h, XioHandle *xio) {
    jpeg_decompress_struct *d = &h->decompressor;
    // The error manager must be in place before the create call, which can already fail and which
    // keeps err when it clears the struct.
    d->err = JpgStdError(h);
    if (setjmp(h->error.jump)) {
        JpgTraceError(reinterpret_cast<j_common_ptr>(d), __LINE__);
        // Destroying is harmless even if the create call itself failed, since the memory manager
        // pointer is then still null. The handle is left for JpgOpenXio to free.
        jpeg_destroy_decompress(d);
        return RIXERR_DECODE;
    }
    jpeg_CreateDecompress(d, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
    // Taken before libjpeg reads ahead in blocks. JpgRead goes on with this decompressor only if
    // the position was 0; otherwise the file is read again from its start.
    h->startPosition = xio ? XioTell(xio) : 0;
    JpgXioSrc(d, xio);
    // TRUE makes a stream that holds tables but no image an error, so the fields below are valid
    // once this returns.
    jpeg_read_header(d, TRUE);

    h->width = static_cast<int32_t>(d->image_width);
    h->height = static_cast<int32_t>(d->image_height);
    h->bitsPerSample = 8;
    // The file's own count is kept, so a four component image has components 4 although the handle
    // shows 24 bits RGB. JpgRead derives the same 24 bits from any count other than 1.
    h->components = d->num_components;
    RixHandle &c = h->common;
    switch (d->num_components) {
    case 1:
        c.bitsPerPixel = 8;
        c.colorType = RIXCOLOR_GRAY;
        break;
    case 3:
    case 4:
        c.bitsPerPixel = 24;
        c.colorType = RIXCOLOR_RGB;
        break;
    default:
        jpeg_destroy_decompress(d);
        return RIXERR_COMPONENTS_NOT_SUPPORTED;
    }
    // The size is held twice: JpgSetAttr can change this copy, while h->width and h->height keep
    // the file's, and JpgRead refuses to decode if they differ.
    c.width = d->image_width;
    c.height = d->image_height;
    c.pageCount = 1;
    // Without a JFIF marker the density fields are only libjpeg's defaults, so the resolution is
    // not taken from them.
    if (d->saw_JFIF_marker) {
        c.xResolution = DensityToPpm(d->density_unit, d->X_density);
        c.yResolution = DensityToPpm(d->density_unit, d->Y_density);
    }
    // Set last, so that only a completely accepted header lets JpgRead continue from this
    // decompressor.
    h->headerRead = 1;
    return KS_OK;
}

KsRc JpgOpenXio(XioHandle *xio, RixHandle **out, uint32_t mode) {
    TrcInitExtended("rixjpg", nullptr, 0, "rixjpg.trc");
    TrcSetLevelFromEnv(nullptr);
    TrcSetDate(nullptr, 1);
    TrcSetTime(nullptr, 1);
    if (!out) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    *out = nullptr;

    // The zeroed block matters: quality 0 stands for the default, imageStarted 0 allows the one
    // write, and an untouched compressor can be destroyed by JpgClose.
    auto *h = static_cast<JpgHandle *>(KsMemQueryTable()->allocZero(sizeof(JpgHandle)));
    if (!h) {
        KS_FATAL("Error allocating '%d' bytes for jpeg data", static_cast<int>(sizeof(JpgHandle)));
        return RIXERR_OUT_OF_MEMORY;
    }
    KsRc rc = KS_OK;
    // Reading takes precedence: a mode with both read and write bits parses a header here, is
    // refused by JpgWrite and is closed as a read handle.
    if (mode & RIXOPEN_READ) {
        rc = ReadHeader(h, xio);
    } else if (!(mode & (RIXOPEN_WRITE | RIXOPEN_ATTRIBUTES))) {
        rc = RIXERR_ILLEGAL_MODE;
    }
    if (rc != KS_OK) {
        // ReadHeader has already destroyed its decompressor on each failure, so only the block is
        // left to free. The stream is not closed here.
        KsMemQueryTable()->free(h);
        return KS_REPORT(rc);
    }
    FillCommon(h, mode, xio);
    *out = &h->common;
    return KS_OK;
}

}  // namespace

jpeg_error_mgr *JpgStdError(JpgHandle *h) {
    // jpeg_std_error fills in every default method, so the two replacements have to follow it.
    jpeg_error_mgr *err = jpeg_std_error(&h->error.pub);
    err->error_exit = JpgErrorExit;
    err->output_message = JpgOutputMessage;
    return err;
}

void JpgTraceError(j_common_ptr cinfo, int line) {
    char text[kJpgMessageSize];
    (*cinfo->err->format_message)(cinfo, text);
    TrcFatal(nullptr, KS_SRC, line, "Error processing jpeg image ('%s')", text);
}

JpgHandle *JpgCheckHandle(RixHandle *handle) {
    // The cast relies on common being the first member of JpgHandle.
    return rix::HasSignature(handle, RIXSIG_JPG) ? reinterpret_cast<JpgHandle *>(handle) : nullptr;
}

extern "C" {

int32_t JpgCheck(const void *bytes) {
    const auto *b = static_cast<const uint8_t *>(bytes);
    // Matches the start-of-image marker FF D8 and the FF that opens the next marker. No length is
    // passed, so a non-null pointer must have three readable bytes; RixCheck makes sure of that
    // from its count.
    return b && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF ? 1 : 0;
}

// The caller's length is honoured: fewer than three bytes never match.
int32_t RixCheck(const void *bytes, uint32_t count) { return count >= 3 ? JpgCheck(bytes) : 0; }

KsRc JpgOpen(int32_t fileHandle, RixHandle **out, uint32_t mode, uint32_t) {
    uint32_t owns = 0;
    KsRc rc = RixOpenFileHandle(fileHandle, out, mode, JpgOpenXio, nullptr, &owns);
    if (rc != KS_OK) return KS_REPORT(rc);
    // Only this road can set ownsStream. A handle from RixOpenXio keeps 0, so JpgClose leaves the
    // caller's stream open.
    reinterpret_cast<JpgHandle *>(*out)->ownsStream = static_cast<int32_t>(owns);
    return KS_OK;
}

KsRc RixOpen(int32_t fileHandle, RixHandle **out, uint32_t mode, uint32_t reserved) {
    return JpgOpen(fileHandle, out, mode, reserved);
}

// The alias gives the same function a second exported name; it needs the target defined in this
// source file under its unmangled C name.
RIX_EXPORT KsRc _RixOpen(int32_t, RixHandle **, uint32_t, uint32_t) __attribute__((alias("RixOpen")));
RIX_EXPORT int32_t _RixCheck(const void *, uint32_t) __attribute__((alias("RixCheck")));

KsRc RixOpenXio(XioHandle *xio, RixHandle **out, uint32_t mode) {
    KsRc rc = JpgOpenXio(xio, out, mode);
    return rc == KS_OK ? rc : KS_REPORT(rc);
}

KsRc JpgSetAttr(RixHandle *handle, uint32_t id, uint32_t length, const void *value) {
    JpgHandle *h = JpgCheckHandle(handle);
    if (!h) return RIXERR_ILLEGAL_HANDLE;
    RixHandle &c = h->common;
    // Every settable id takes a number (the procedure a pointer): an id the module does not take is
    // answered before the value is looked at, and a NULL value of a settable id is refused.
    switch (id) {
    case RIXATTR_WIDTH:
    case RIXATTR_HEIGHT:
    case RIXATTR_BITS_PER_PIXEL:
    case RIXATTR_COMPRESSION:
    case RIXATTR_X_RESOLUTION:
    case RIXATTR_Y_RESOLUTION:
    case RIXATTR_COLOR_TYPE:
    case RIXATTR_PROGRESS_USER:
    case RIXATTR_PROGRESS_RESULT:
    case RIXATTR_PROGRESS_PROC:
    case RIXATTR_PROGRESSIVE:
    case RIXATTR_COLOR_MAP:
    case RIXATTR_PAGE:
    case RIXATTR_QUALITY:
        break;
    default:
        return RIXERR_ATTR_NOT_SUPPORTED;
    }
    if (!value) return RIXERR_ILLEGAL_VALUE;
    // The procedure is a pointer and must leave before ValueU32 reads the value as a 32-bit
    // number.
    if (id == RIXATTR_PROGRESS_PROC) return rix::SetProgressProc(&c, length, value);
    if (id == RIXATTR_COLOR_MAP) return KS_OK;  // accepted and ignored: JPEG has no palette
    const uint32_t v = rix::ValueU32(value, length);
    switch (id) {
    case RIXATTR_WIDTH: c.width = v; break;
    case RIXATTR_HEIGHT: c.height = v; break;
    case RIXATTR_BITS_PER_PIXEL: c.bitsPerPixel = v; break;
    case RIXATTR_COMPRESSION: c.compression = v; break;
    case RIXATTR_X_RESOLUTION: c.xResolution = v; break;
    case RIXATTR_Y_RESOLUTION: c.yResolution = v; break;
    case RIXATTR_COLOR_TYPE: c.colorType = v; break;
    case RIXATTR_PROGRESS_USER: c.progress.user = v; break;
    case RIXATTR_PROGRESS_RESULT: c.progress.result = static_cast<int32_t>(v); break;
    case RIXATTR_PROGRESSIVE: h->progressive = v; break;
    case RIXATTR_PAGE:
        // A JPEG handle has one page, counted from 1, so 0 and 2 are both refused.
        if (v != 1) return RIXERR_ATTR_NOT_SUPPORTED;
        c.currentPage = v;
        break;
    // Quality is the only id left: the first switch rejected unknown ids, and the procedure and
    // colour map have returned. An id added there needs its own case here, or it would overwrite
    // the quality.
    default:  // RIXATTR_QUALITY
        if (v > 100) return RIXERR_ATTR_NOT_SUPPORTED;
        // 0 is accepted and stored; JpgWrite replaces it with 75, which a later query then
        // returns.
        h->quality = v;
        break;
    }
    return KS_OK;
}

KsRc JpgQueryAttr(RixHandle *handle, uint32_t id, uint32_t length, void *answer) {
    JpgHandle *h = JpgCheckHandle(handle);
    if (!h) return RIXERR_ILLEGAL_HANDLE;
    KsRc rc = RixQueryAttrCommon(handle, id, length, answer, nullptr);
    // Only "not supported" from the common query falls through to the module's own ids; success or
    // another error is final.
    if (rc != RIXERR_ATTR_NOT_SUPPORTED) return rc;
    uint32_t v;
    const RixHandle &c = h->common;
    switch (id) {
    case RIXATTR_FEATURES:
    case RIXATTR_FEATURES_EX:
        v = kFeatures;
        break;
    case RIXATTR_DEFAULT_COMPRESSION:
    case RIXATTR_SUPPORTED_COMPRESSIONS:
        // Depends on the handle's present attributes: 24 bits or 8 bit gray answer RIXCOMP_JPEG,
        // while 8 bit palette answers 0.
        v = c.bitsPerPixel == 24 || (c.bitsPerPixel == 8 && c.colorType == RIXCOLOR_GRAY) ? RIXCOMP_JPEG : 0;
        break;
    case RIXATTR_COMPRESSED_SIZE: v = 0; break;
    case RIXATTR_QUALITY: v = h->quality; break;
    case RIXATTR_PROGRESSIVE: v = h->progressive; break;
    default:
        return RIXERR_ATTR_NOT_SUPPORTED;
    }
    // Checked after the id, so an unknown id is reported as such even with a null answer.
    if (!answer || length < sizeof v) return RIXERR_ILLEGAL_VALUE;
    std::memcpy(answer, &v, sizeof v);
    return KS_OK;
}

KsRc JpgClose(RixHandle *handle) {
    JpgHandle *h = JpgCheckHandle(handle);
    if (!h) {
        TrcTerminate(nullptr);
        return RIXERR_ILLEGAL_HANDLE;
    }
    volatile KsRc result = KS_OK;
    // 0 none, 1 decompressor, 2 compressor: the object a libjpeg failure belongs to.
    volatile int inUse = 0;
    // Armed anew because the buffer still refers to ReadHeader or JpgWrite, which have returned.
    // After a jump the other branches are skipped, but the stream and the handle are still
    // released below.
    if (setjmp(h->error.jump)) {
        if (inUse == 1) {
            JpgTraceError(reinterpret_cast<j_common_ptr>(&h->decompressor), __LINE__);
            jpeg_destroy_decompress(&h->decompressor);
        } else if (inUse == 2) {
            JpgTraceError(reinterpret_cast<j_common_ptr>(&h->compressor), __LINE__);
            jpeg_destroy_compress(&h->compressor);
        } else {
            KS_FATAL("Error processing jpeg image no decompress neither compress struct");
        }
        result = RIXERR_ATTR_NOT_SUPPORTED;
    } else if (h->common.mode & RIXOPEN_READ) {
        inUse = 1;
        jpeg_destroy_decompress(&h->decompressor);
    } else if (h->common.mode & RIXOPEN_WRITE) {
        inUse = 2;
        // JpgWrite records the size just before it creates the compressor, so a zero size means
        // there is nothing to finish. After a cancelled write rows are missing,
        // jpeg_finish_compress raises an error, and the jump branch destroys the compressor.
        if (h->width != 0 && h->height != 0) jpeg_finish_compress(&h->compressor);
        if (h->common.pageCount == 0) result = RIXERR_NO_IMAGE;
        jpeg_destroy_compress(&h->compressor);
    }
    // Must follow the finish above, which still writes the last buffered bytes to this stream.
    if (h->ownsStream && h->common.xio) XioClose(h->common.xio);
    h->common.xio = nullptr;
    KsMemQueryTable()->free(h);
    TrcTerminate(nullptr);
    return result;
}

}  // extern "C"
