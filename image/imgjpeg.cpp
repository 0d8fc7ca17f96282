// The image library's JPEG codec over libjpeg, with an in-memory source manager and a
// destination manager that hands every filled buffer to a write callback.
//
// Every function that calls setjmp works on a job record that lives in its caller's frame and
// holds nothing with a destructor, so a libjpeg error that jumps back leaves no C++ object
// half-destroyed and no local with an indeterminate value; the caller then cleans up.
#include "imgjpeg.h"

#include <jerror.h>

#include <cstring>

#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"

static const char KS_SRC[] = "imgjpeg";

// ---- Error manager ---------------------------------------------------------------------------

namespace {

// libjpeg's messages go to the trace: warnings at the warning level, trace messages low.
void OutputMessage(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    TrcWarn(nullptr, KS_SRC, __LINE__, "libjpeg: %s", text);
}

void EmitMessage(j_common_ptr cinfo, int msgLevel) {
    jpeg_error_mgr *err = cinfo->err;
    if (msgLevel < 0) {
        // As libjpeg does: the first warning (corrupt data usually brings many) is written,
        // every one when tracing was asked for; all are counted.
        if (err->num_warnings == 0 || err->trace_level >= 3) (*err->output_message)(cinfo);
        err->num_warnings++;
    } else if (err->trace_level >= msgLevel) {
        char text[JMSG_LENGTH_MAX];
        (*err->format_message)(cinfo, text);
        TrcLow(nullptr, KS_SRC, __LINE__, "libjpeg: %s", text);
    }
}

// Writes the message of the error that made libjpeg jump back.
void TraceJpegError(j_common_ptr cinfo, const char *what) {
    char text[JMSG_LENGTH_MAX];
    text[0] = '\0';
    (*cinfo->err->format_message)(cinfo, text);
    TrcFatal(nullptr, KS_SRC, __LINE__, "%s ('%s')", what, text);
}

}  // namespace

extern "C" void ImgJpegErrorExit(j_common_ptr cinfo) {
    ImgJpegErrorMgr *err = reinterpret_cast<ImgJpegErrorMgr *>(cinfo->err);
    longjmp(err->jump, 1);
}

extern "C" struct jpeg_error_mgr *ImgJpegStdError(ImgJpegErrorMgr *err) {
    jpeg_std_error(&err->pub);
    err->pub.error_exit = ImgJpegErrorExit;
    err->pub.output_message = OutputMessage;
    err->pub.emit_message = EmitMessage;
    return &err->pub;
}

// ---- Memory source ---------------------------------------------------------------------------

namespace {

void MemInitSource(j_decompress_ptr) {}
void MemTermSource(j_decompress_ptr) {}

// Called when every byte was read.  An empty stream is an error; a stream that ends early gets
// a warning and a fake end-of-image marker (again on every further call), so that libjpeg
// delivers what was there.
boolean MemFillInputBuffer(j_decompress_ptr cinfo) {
    ImgJpegMemorySourceMgr *src = reinterpret_cast<ImgJpegMemorySourceMgr *>(cinfo->src);
    if (src->length == 0) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->eoi[0] = 0xFF;
    src->eoi[1] = JPEG_EOI;
    src->pub.next_input_byte = src->eoi;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
}

void MemSkipInputData(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr *src = cinfo->src;
    if (static_cast<unsigned long>(count) >= src->bytes_in_buffer) {
        src->next_input_byte += src->bytes_in_buffer;
        src->bytes_in_buffer = 0;
        (*src->fill_input_buffer)(cinfo);
        return;
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<size_t>(count);
}

}  // namespace

extern "C" void ImgJpegMemorySource(j_decompress_ptr cinfo, const uint8_t *bytes, uint32_t length) {
    ImgJpegMemorySourceMgr *src = reinterpret_cast<ImgJpegMemorySourceMgr *>(cinfo->src);
    // Reuse the manager of an earlier call; one that another manager left is not ours to reuse.
    if (src == nullptr || src->pub.init_source != MemInitSource) {
        src = static_cast<ImgJpegMemorySourceMgr *>(
            (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT,
                                       sizeof(ImgJpegMemorySourceMgr)));
        cinfo->src = &src->pub;
    }
    src->pub.init_source = MemInitSource;
    src->pub.fill_input_buffer = MemFillInputBuffer;
    src->pub.skip_input_data = MemSkipInputData;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = MemTermSource;
    src->data = bytes;
    src->length = length;
    src->eoi[0] = 0xFF;
    src->eoi[1] = JPEG_EOI;
    src->pub.next_input_byte = bytes;
    src->pub.bytes_in_buffer = length;
}

// ---- Callback destination --------------------------------------------------------------------

namespace {

void DestWrite(j_compress_ptr cinfo, const JOCTET *bytes, size_t count) {
    ImgJpegCallbackDestMgr *dest = reinterpret_cast<ImgJpegCallbackDestMgr *>(cinfo->dest);
    if ((*dest->write)(dest->user, bytes, static_cast<uint32_t>(count)) != 0) ERREXIT(cinfo, JERR_FILE_WRITE);
}

void DestInit(j_compress_ptr cinfo) {
    ImgJpegCallbackDestMgr *dest = reinterpret_cast<ImgJpegCallbackDestMgr *>(cinfo->dest);
    dest->buffer = static_cast<JOCTET *>((*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo),
                                                                   JPOOL_IMAGE, dest->bufferSize));
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = dest->bufferSize;
}

boolean DestEmpty(j_compress_ptr cinfo) {
    ImgJpegCallbackDestMgr *dest = reinterpret_cast<ImgJpegCallbackDestMgr *>(cinfo->dest);
    DestWrite(cinfo, dest->buffer, dest->bufferSize);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = dest->bufferSize;
    return TRUE;
}

void DestTerm(j_compress_ptr cinfo) {
    ImgJpegCallbackDestMgr *dest = reinterpret_cast<ImgJpegCallbackDestMgr *>(cinfo->dest);
    size_t filled = dest->bufferSize - dest->pub.free_in_buffer;
    if (filled > 0) DestWrite(cinfo, dest->buffer, filled);
}

}  // namespace

extern "C" void ImgJpegCallbackDest(j_compress_ptr cinfo, uint32_t bufferSize, void *user, ImgJpegWriteFn write) {
    ImgJpegCallbackDestMgr *dest = reinterpret_cast<ImgJpegCallbackDestMgr *>(cinfo->dest);
    if (dest == nullptr || dest->pub.init_destination != DestInit) {
        dest = static_cast<ImgJpegCallbackDestMgr *>(
            (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT,
                                       sizeof(ImgJpegCallbackDestMgr)));
        cinfo->dest = &dest->pub;
    }
    dest->pub.init_destination = DestInit;
    dest->pub.empty_output_buffer = DestEmpty;
    dest->pub.term_destination = DestTerm;
    dest->user = user;
    dest->bufferSize = bufferSize == 0 ? 1 : bufferSize;
    dest->write = write;
    dest->buffer = nullptr;
}

// ---- Colour tables ---------------------------------------------------------------------------

namespace {

// YCbCr to RGB in 16-bit fixed point (the standard JPEG equations), and a clamp table:
// clamp[x + 256] is x limited to 0..255.
struct ImgJpegTables {
    int32_t crToR[256];
    int32_t cbToB[256];
    int32_t crToG[256];  // added to cbToG, then shifted right by 16
    int32_t cbToG[256];
    uint8_t clamp[768];
};

ImgJpegTables *ImgJpegAllocTables() {
    auto *t = static_cast<ImgJpegTables *>(KsMemQueryTable()->allocZero(sizeof(ImgJpegTables)));
    if (t == nullptr) return nullptr;
    for (int32_t i = 0; i < 256; ++i) {
        t->crToR[i] = (i * 91881 - 11728000) >> 16;
        t->cbToB[i] = (i * 116130 - 14831872) >> 16;
        t->crToG[i] = 5990656 - i * 46802;
        t->cbToG[i] = 2919680 - i * 22554;
    }
    for (int i = 0; i < 256; ++i) {
        t->clamp[i] = 0;
        t->clamp[256 + i] = static_cast<uint8_t>(i);
        t->clamp[512 + i] = 255;
    }
    return t;
}

void ImgJpegFreeTables(ImgJpegTables *t) {
    if (t != nullptr) KsMemQueryTable()->free(t);
}

// One row of Y, Cb, Cr samples to pixels; r, g, b are the byte offsets of red, green, blue.
inline void YccRow(const JSAMPLE *in, uint8_t *out, JDIMENSION width, const ImgJpegTables *t, int r, int g,
                   int b) {
    const uint8_t *clamp = t->clamp + 256;
    for (JDIMENSION x = 0; x < width; ++x, in += 3, out += 3) {
        int y = in[0], cb = in[1], cr = in[2];
        out[r] = clamp[y + t->crToR[cr]];
        out[g] = clamp[y + ((t->cbToG[cb] + t->crToG[cr]) >> 16)];
        out[b] = clamp[y + t->cbToB[cb]];
    }
}

inline uint8_t InkToByte(int ink, int k) {
    int v = ink + k;
    return static_cast<uint8_t>(255 - (v > 255 ? 255 : v));
}

// YCCK samples: Y, Cb, Cr give R, G, B, complemented to C, M, Y; K darkens each.  A file with an
// Adobe marker stores its inks inverted (0 is full ink), so C, M, Y and K are inverted back first.
inline void YcckRow(const JSAMPLE *in, uint8_t *out, JDIMENSION width, const ImgJpegTables *t, bool adobe) {
    const uint8_t *clamp = t->clamp + 256;
    const int flip = adobe ? 255 : 0;
    for (JDIMENSION x = 0; x < width; ++x, in += 4, out += 3) {
        int y = in[0], cb = in[1], cr = in[2], k = flip ^ in[3];
        int red = clamp[y + t->crToR[cr]];
        int green = clamp[y + ((t->cbToG[cb] + t->crToG[cr]) >> 16)];
        int blue = clamp[y + t->cbToB[cb]];
        out[2] = InkToByte(flip ^ (255 - red), k);
        out[1] = InkToByte(flip ^ (255 - green), k);
        out[0] = InkToByte(flip ^ (255 - blue), k);
    }
}

// CMYK samples: K darkens each of C, M, Y; inverted back first in a file with an Adobe marker.
inline void CmykRow(const JSAMPLE *in, uint8_t *out, JDIMENSION width, bool adobe) {
    const int flip = adobe ? 255 : 0;
    for (JDIMENSION x = 0; x < width; ++x, in += 4, out += 3) {
        int k = flip ^ in[3];
        out[2] = InkToByte(flip ^ in[0], k);
        out[1] = InkToByte(flip ^ in[1], k);
        out[0] = InkToByte(flip ^ in[2], k);
    }
}

inline void RgbRow(const JSAMPLE *in, uint8_t *out, JDIMENSION width) {
    for (JDIMENSION x = 0; x < width; ++x, in += 3, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
    }
}

}  // namespace

// ---- Decoding --------------------------------------------------------------------------------

namespace {

// Scanlines asked of libjpeg per call.
constexpr int kBatchRows = 16;

// Scans of a progressive file beyond which decoding stops. Every scan is a pass over the whole
// coefficient buffer, so a small file of many (even empty) scans over a large image would keep the
// decoder busy for minutes; real encoders write about ten.
constexpr int kMaxScans = 500;

struct ScanLimit {
    jpeg_progress_mgr pub;
    int exceeded;
};

// libjpeg's progress monitor, called while input is absorbed: ends the decode of a file with too
// many scans through the decoder's recovery point.
void LimitScans(j_common_ptr cinfo) {
    auto *d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->progressive_mode && d->input_scan_number > kMaxScans) {
        reinterpret_cast<ScanLimit *>(cinfo->progress)->exceeded = 1;
        longjmp(reinterpret_cast<ImgJpegErrorMgr *>(cinfo->err)->jump, 1);
    }
}

struct DecodeJob {
    // arguments
    const uint8_t *bytes;
    uint32_t length;
    uint8_t colorModel;
    ImageObject *img;
    uint8_t *pixels;
    uint64_t capacity;  // bytes behind pixels; UINT64_MAX when the caller did not say
    uint8_t rowOrder;
    j_decompress_ptr started;  // a caller's decompressor whose header is read, or NULL
    // state, cleaned up by the caller
    jpeg_decompress_struct cinfo;
    ImgJpegErrorMgr err;
    ScanLimit scanLimit;
    int created;
    ImgJpegTables *tables;
};

// The decode itself.  Holds no object with a destructor and changes no local after setjmp.
KsRc RunDecode(DecodeJob *job) {
    std::memset(&job->cinfo, 0, sizeof(job->cinfo));
    // A caller's decompressor runs under this decode's error manager and scan limit (the caller
    // puts its own back afterwards).
    j_decompress_ptr const cinfo = job->started ? job->started : &job->cinfo;
    cinfo->err = ImgJpegStdError(&job->err);
    job->scanLimit.exceeded = 0;
    if (setjmp(job->err.jump) != 0) {
        if (job->scanLimit.exceeded)
            KS_FATAL("Error processing jpeg image ('progressive image has more than %d scans')", kMaxScans);
        else
            TraceJpegError(reinterpret_cast<j_common_ptr>(cinfo), "Error processing jpeg image");
        return KSERR_ILLEGAL_FORMAT;
    }
    if (!job->started) {
        job->created = 1;
        jpeg_CreateDecompress(cinfo, JPEG_LIB_VERSION, sizeof(*cinfo));
    }
    job->scanLimit.pub.progress_monitor = LimitScans;
    cinfo->progress = &job->scanLimit.pub;
    if (!job->started) {
        ImgJpegMemorySource(cinfo, job->bytes, job->length);
        jpeg_read_header(cinfo, TRUE);
    }

    const int components = cinfo->num_components;
    if (components != 1 && components != 3 && components != 4) return KSERR_ILLEGAL_FORMAT;
    uint8_t model = job->colorModel;
    if (model == IMG_JPEG_MODEL_DERIVE) {
        model = cinfo->jpeg_color_space == JCS_RGB    ? IMG_JPEG_MODEL_RGB
                : cinfo->jpeg_color_space == JCS_YCCK ? IMG_JPEG_MODEL_YCCK
                                                      : IMG_JPEG_MODEL_YCC;
    }
    // The samples are delivered as stored and converted by the tables below.  Where libjpeg's
    // own conversion computes exactly the same bytes (its YCbCr equations are these 16-bit
    // fixed-point tables; RGB to B, G, R is a byte swap) it writes the pixels straight into
    // the raster rows, which saves a pass over the image.
    J_COLOR_SPACE direct = JCS_UNKNOWN;
    if (components == 1) {
        direct = JCS_GRAYSCALE;
    } else if (components == 3 && cinfo->jpeg_color_space == JCS_YCbCr && model == IMG_JPEG_MODEL_YCC) {
        direct = JCS_EXT_BGR;
    } else if (components == 3 && cinfo->jpeg_color_space == JCS_YCbCr && model == IMG_JPEG_MODEL_YCC_RGB) {
        direct = JCS_EXT_RGB;
    } else if (components == 3 && cinfo->jpeg_color_space == JCS_RGB && model == IMG_JPEG_MODEL_RGB) {
        direct = JCS_EXT_BGR;
    }
    cinfo->out_color_space = direct != JCS_UNKNOWN ? direct : cinfo->jpeg_color_space;
    cinfo->dct_method = JDCT_IFAST;

    const int32_t bpp = components == 1 ? 8 : 24;
    uint32_t stride32 = 0, rasterBytes = 0;
    if (cinfo->image_width > INT32_MAX || cinfo->image_height > INT32_MAX ||
        !ImgComputeRasterSize(static_cast<int32_t>(cinfo->image_width), static_cast<int32_t>(cinfo->image_height),
                              bpp, &stride32, &rasterBytes)) {
        KS_FATAL("Image of %u x %u pixels at %d bpp is too large", static_cast<unsigned>(cinfo->image_width),
                 static_cast<unsigned>(cinfo->image_height), static_cast<int>(bpp));
        return KS_REPORT(KSERR_ILLEGAL_FORMAT);
    }
    if (job->pixels != nullptr && rasterBytes > job->capacity) {
        KS_FATAL("Image of %u x %u pixels needs %u bytes, the buffer holds %llu",
                 static_cast<unsigned>(cinfo->image_width), static_cast<unsigned>(cinfo->image_height),
                 static_cast<unsigned>(rasterBytes), static_cast<unsigned long long>(job->capacity));
        return KS_REPORT(KSERR_BUFFER_TOO_SMALL);
    }

    ImageObject *img = job->img;
    const int32_t size[2] = {static_cast<int32_t>(cinfo->image_width), static_cast<int32_t>(cinfo->image_height)};
    KsRc rc = ImgSetSize(img, size);
    if (rc == KS_OK) rc = ImgSetBitsPerPixel(img, bpp);
    if (rc == KS_OK && job->pixels != nullptr) rc = ImgSetDataPointer(img, job->pixels);
    if (rc == KS_OK) rc = ImgSetColorType(img, components == 1 ? IMG_COLOR_GRAY : IMG_COLOR_RGB);
    int32_t stride = 0;
    if (rc == KS_OK) rc = ImgQueryBytesPerLine(img, &stride);
    uint8_t *raster = nullptr;
    if (rc == KS_OK) rc = ImgQueryData(img, &raster);
    if (rc != KS_OK) return KS_REPORT(rc);
    // Every row written below lies inside the raster the object holds.
    if (raster == nullptr || stride != static_cast<int32_t>(stride32) || img->rasterSize < rasterBytes) {
        KS_FATAL("Raster of %u bytes does not hold %u rows of %d bytes", static_cast<unsigned>(img->rasterSize),
                 static_cast<unsigned>(cinfo->image_height), static_cast<int>(stride));
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }

    jpeg_start_decompress(cinfo);
    const JDIMENSION width = cinfo->output_width;
    const JDIMENSION height = cinfo->output_height;
    if (width != cinfo->image_width || height != cinfo->image_height ||
        cinfo->output_components != components) {
        KS_FATAL("Unexpected output of %u x %u pixels", static_cast<unsigned>(width), static_cast<unsigned>(height));
        return KS_REPORT(KSERR_ILLEGAL_FORMAT);
    }

    if (direct == JCS_UNKNOWN) {
        job->tables = ImgJpegAllocTables();
        if (job->tables == nullptr) {
            KS_FATAL("Error allocating %u bytes for colour tables", static_cast<unsigned>(sizeof(ImgJpegTables)));
            return KS_REPORT(KSERR_OUT_OF_MEMORY);
        }
    }
    // A sample buffer of a batch of rows from the image pool, unless libjpeg writes the rows.
    JSAMPARRAY samples = nullptr;
    if (direct == JCS_UNKNOWN)
        samples = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                              width * static_cast<JDIMENSION>(components), kBatchRows);

    // Bottom-up order puts the first scanline into the last raster row.
    const ptrdiff_t step = job->rowOrder == IMG_ROWS_BOTTOM_UP ? -static_cast<ptrdiff_t>(stride) : stride;
    uint8_t *const first = job->rowOrder == IMG_ROWS_BOTTOM_UP
                               ? raster + static_cast<ptrdiff_t>(height - 1) * static_cast<ptrdiff_t>(stride)
                               : raster;
    const ImgJpegTables *tables = job->tables;
    // Files written by Adobe's convention (an Adobe marker) store CMYK and YCCK inks inverted.
    const bool adobe = cinfo->saw_Adobe_marker != 0;
    while (cinfo->output_scanline < height) {
        const JDIMENSION y0 = cinfo->output_scanline;
        JDIMENSION want = height - y0;
        if (want > static_cast<JDIMENSION>(kBatchRows)) want = kBatchRows;
        if (direct != JCS_UNKNOWN) {
            JSAMPROW rows[kBatchRows];
            for (JDIMENSION i = 0; i < want; ++i) rows[i] = first + static_cast<ptrdiff_t>(y0 + i) * step;
            jpeg_read_scanlines(cinfo, rows, want);
            continue;
        }
        JDIMENSION got = jpeg_read_scanlines(cinfo, samples, want);
        for (JDIMENSION i = 0; i < got; ++i) {
            const JSAMPLE *in = samples[i];
            uint8_t *out = first + static_cast<ptrdiff_t>(y0 + i) * step;
            if (components == 3) {
                switch (model) {
                case IMG_JPEG_MODEL_YCC: YccRow(in, out, width, tables, 2, 1, 0); break;
                case IMG_JPEG_MODEL_YCC_RGB: YccRow(in, out, width, tables, 0, 1, 2); break;
                case IMG_JPEG_MODEL_RGB: RgbRow(in, out, width); break;
                default: break;  // other models leave the row as it was
                }
            } else if (model == IMG_JPEG_MODEL_YCCK) {
                YcckRow(in, out, width, tables, adobe);
            } else {
                CmykRow(in, out, width, adobe);
            }
        }
    }
    jpeg_finish_decompress(cinfo);
    return KS_OK;
}

KsRc Decode(uint8_t *bytes, uint32_t length, uint8_t colorModel, ImageObject *img, uint8_t *pixels,
            uint64_t capacity, uint8_t rowOrder) {
    // A stream that ends in a start-of-image marker ends in an end-of-image marker instead.
    if (bytes != nullptr && length >= 2 && bytes[length - 2] == 0xFF && bytes[length - 1] == 0xD8)
        bytes[length - 1] = JPEG_EOI;
    if (img == nullptr) return KS_REPORT(KSERR_ILLEGAL_HANDLE);
    if (bytes == nullptr) length = 0;

    DecodeJob job;
    std::memset(&job, 0, sizeof(job));
    job.bytes = bytes;
    job.length = length;
    job.colorModel = colorModel;
    job.img = img;
    job.pixels = pixels;
    job.capacity = capacity;
    job.rowOrder = rowOrder;
    KsRc rc = RunDecode(&job);
    ImgJpegFreeTables(job.tables);
    if (job.created) jpeg_destroy_decompress(&job.cinfo);
    return rc;
}

}  // namespace

extern "C" KsRc ImgJpegDecode(uint8_t *bytes, uint32_t length, uint8_t colorModel, ImageObject *img,
                              uint8_t *pixels, uint8_t rowOrder) {
    return Decode(bytes, length, colorModel, img, pixels, UINT64_MAX, rowOrder);
}

extern "C" KsRc ImgJpegDecodeToBuffer(uint8_t *bytes, uint32_t length, uint8_t colorModel, ImageObject *img,
                                      uint8_t *pixels, uint64_t capacity, uint8_t rowOrder) {
    if (pixels == nullptr) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    return Decode(bytes, length, colorModel, img, pixels, capacity, rowOrder);
}

extern "C" KsRc ImgJpegDecodeStarted(j_decompress_ptr cinfo, uint8_t colorModel, ImageObject *img,
                                     uint8_t *pixels, uint64_t capacity, uint8_t rowOrder) {
    if (img == nullptr) return KS_REPORT(KSERR_ILLEGAL_HANDLE);
    if (cinfo == nullptr || pixels == nullptr || cinfo->global_state == 0) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    DecodeJob job;
    std::memset(&job, 0, sizeof(job));
    job.colorModel = colorModel;
    job.img = img;
    job.pixels = pixels;
    job.capacity = capacity;
    job.rowOrder = rowOrder;
    job.started = cinfo;
    jpeg_error_mgr *const err = cinfo->err;
    jpeg_progress_mgr *const progress = cinfo->progress;
    KsRc rc = RunDecode(&job);
    ImgJpegFreeTables(job.tables);
    cinfo->err = err;
    cinfo->progress = progress;
    return rc;
}

extern "C" KsRc ImgJpegQuery(ImageObject *img, const int32_t *, void *data, ImageObject *, int32_t,
                             int32_t *handled) {
    uint8_t kind = IMG_CODEC_NONE;
    KsRc rc = ImgQueryCallbackKind(img, &kind);
    if (rc != KS_OK) return KS_REPORT(rc);
    if (kind != IMG_CODEC_JPEG) return KS_REPORT(KSERR_ILLEGAL_FORMAT);
    auto *container = static_cast<RixCodecData *>(data);
    if (container == nullptr) return KS_REPORT(KSERR_ILLEGAL_FORMAT);
    rc = ImgJpegDecode(container->data, container->length, container->colorModel, img, nullptr, img->rowOrder);
    if (rc != KS_OK) return KS_REPORT(rc);  // the kind stays, so a later request tries again
    if (handled != nullptr) *handled = 0;
    rc = ImgSetCallbackKind(img, IMG_CODEC_NONE);
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

// ---- Header query ----------------------------------------------------------------------------

namespace {

struct InfoJob {
    const uint8_t *bytes;
    uint32_t length;
    jpeg_decompress_struct cinfo;
    ImgJpegErrorMgr err;
    int created;
};

KsRc RunReadHeader(InfoJob *job) {
    std::memset(&job->cinfo, 0, sizeof(job->cinfo));
    job->cinfo.err = ImgJpegStdError(&job->err);
    if (setjmp(job->err.jump) != 0) {
        TraceJpegError(reinterpret_cast<j_common_ptr>(&job->cinfo), "Error processing jpeg image");
        return KSERR_ILLEGAL_FORMAT;
    }
    job->created = 1;
    jpeg_CreateDecompress(&job->cinfo, JPEG_LIB_VERSION, sizeof(job->cinfo));
    ImgJpegMemorySource(&job->cinfo, job->bytes, job->length);
    jpeg_read_header(&job->cinfo, TRUE);
    return KS_OK;
}

}  // namespace

extern "C" KsRc ImgJpegQueryInfo(ImageObject *img, int32_t *bitsPerPixel, int32_t size[2], ImgResolution *resolution,
                                 uint8_t *colorType, uint8_t *rowOrder) {
    void *data = nullptr;
    KsRc rc = ImgQueryCallbackData(img, &data);
    if (rc != KS_OK) return KS_REPORT(rc);
    auto *container = static_cast<RixCodecData *>(data);

    InfoJob job;
    std::memset(&job, 0, sizeof(job));
    job.bytes = container->data;
    job.length = container->data != nullptr ? container->length : 0;
    rc = RunReadHeader(&job);
    if (rc == KS_OK) {
        const int components = job.cinfo.num_components;
        if (components != 1 && components != 3 && components != 4) {
            rc = KSERR_ILLEGAL_FORMAT;
        } else if (job.cinfo.image_width > INT32_MAX || job.cinfo.image_height > INT32_MAX) {
            rc = KS_REPORT(KSERR_ILLEGAL_FORMAT);
        } else {
            *bitsPerPixel = components == 1 ? 8 : 24;
            size[0] = static_cast<int32_t>(job.cinfo.image_width);
            size[1] = static_cast<int32_t>(job.cinfo.image_height);
            resolution->x = 0;
            resolution->y = 0;
            *colorType = components == 1 ? IMG_COLOR_GRAY : IMG_COLOR_RGB;
            *rowOrder = IMG_ROWS_TOP_DOWN;
        }
    }
    if (job.created) jpeg_destroy_decompress(&job.cinfo);
    return rc;
}

// ---- Encoding --------------------------------------------------------------------------------

namespace {

// The growing output block of the encoder and its length.
struct OutBlock {
    uint8_t *data;
    uint32_t length;
};

// Appends count bytes to the block; non-zero when the block cannot grow (libjpeg then stops
// with a write error).
int32_t ImgJpegAppendBlock(void *user, const uint8_t *bytes, uint32_t count) {
    auto *block = static_cast<OutBlock *>(user);
    uint64_t total = 0;
    if (!ks::AddU64(block->length, count, total) || !ks::FitsU32(total)) return 1;
    auto *grown = static_cast<uint8_t *>(KsMemQueryTable()->realloc(block->data, static_cast<uint32_t>(total)));
    if (grown == nullptr) return 1;
    std::memcpy(grown + block->length, bytes, count);
    block->data = grown;
    block->length = static_cast<uint32_t>(total);
    return 0;
}

struct EncodeJob {
    const uint8_t *pixels;
    int32_t width;
    int32_t height;
    int32_t bpp;
    int32_t stride;
    int32_t quality;
    uint8_t *rowBuffer;  // memory table; the caller frees it
    OutBlock block;      // memory table; the caller frees it on failure
    jpeg_compress_struct cinfo;
    ImgJpegErrorMgr err;
    int created;
};

KsRc RunEncode(EncodeJob *job) {
    std::memset(&job->cinfo, 0, sizeof(job->cinfo));
    job->cinfo.err = ImgJpegStdError(&job->err);
    if (setjmp(job->err.jump) != 0) {
        TraceJpegError(reinterpret_cast<j_common_ptr>(&job->cinfo), "Error encoding jpeg image");
        return KSERR_ILLEGAL_FORMAT;
    }
    job->created = 1;
    jpeg_CreateCompress(&job->cinfo, JPEG_LIB_VERSION, sizeof(job->cinfo));
    jpeg_compress_struct *cinfo = &job->cinfo;
    ImgJpegCallbackDest(cinfo, 8192, &job->block, ImgJpegAppendBlock);

    const bool rgb = job->bpp == 24;
    cinfo->image_width = static_cast<JDIMENSION>(job->width);
    cinfo->image_height = static_cast<JDIMENSION>(job->height);
    cinfo->input_components = job->bpp / 8;
    cinfo->in_color_space = rgb ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(cinfo);
    cinfo->dct_method = JDCT_IFAST;
    if (job->quality != 0) jpeg_set_quality(cinfo, job->quality, TRUE);
    if (rgb) jpeg_set_colorspace(cinfo, JCS_YCbCr);
    cinfo->write_JFIF_header = FALSE;  // after jpeg_set_colorspace, which turns it back on
    jpeg_start_compress(cinfo, TRUE);

    const size_t rowBytes = static_cast<size_t>(job->width) * static_cast<size_t>(job->bpp / 8);
    const uint8_t *src = job->pixels;
    while (cinfo->next_scanline < cinfo->image_height) {
        JSAMPROW row;
        if (rgb) {
            uint8_t *out = job->rowBuffer;
            const uint8_t *in = src;
            for (size_t x = 0; x < rowBytes; x += 3) {
                out[x] = in[x + 2];
                out[x + 1] = in[x + 1];
                out[x + 2] = in[x];
            }
            row = out;
        } else {
            row = const_cast<JSAMPROW>(src);
        }
        jpeg_write_scanlines(cinfo, &row, 1);
        src += job->stride;
    }
    jpeg_finish_compress(cinfo);
    return KS_OK;
}

}  // namespace

extern "C" KsRc ImgJpegEncode(const uint8_t *pixels, int32_t width, int32_t height, int32_t bitsPerPixel,
                              int32_t stride, void *, int32_t quality, uint8_t **out, uint32_t *length) {
    if (pixels == nullptr || out == nullptr || length == nullptr) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    if (bitsPerPixel != 8 && bitsPerPixel != 24) {
        KS_FATAL("Illegal value for bits per pixel encountered: '%d'", static_cast<int>(bitsPerPixel));
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    if (width < 1 || height < 1 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
        KS_FATAL("Illegal image size %d x %d for jpeg", static_cast<int>(width), static_cast<int>(height));
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }
    const int64_t rowBytes = static_cast<int64_t>(width) * (bitsPerPixel / 8);
    const int64_t absStride = stride < 0 ? -static_cast<int64_t>(stride) : stride;
    if (height > 1 && absStride < rowBytes) {
        KS_FATAL("Row distance %d is shorter than a row of %lld bytes", static_cast<int>(stride),
                 static_cast<long long>(rowBytes));
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    }

    EncodeJob job;
    std::memset(&job, 0, sizeof(job));
    job.pixels = pixels;
    job.width = width;
    job.height = height;
    job.bpp = bitsPerPixel;
    job.stride = stride;
    job.quality = quality;
    if (bitsPerPixel == 24) {
        // A row buffer of the absolute stride (at least one row).
        const uint64_t bytes = static_cast<uint64_t>(absStride > rowBytes ? absStride : rowBytes);
        job.rowBuffer = static_cast<uint8_t *>(KsMemQueryTable()->alloc(static_cast<uint32_t>(bytes)));
        if (job.rowBuffer == nullptr) {
            KS_FATAL("Error allocating '%llu' bytes for row buffer", static_cast<unsigned long long>(bytes));
            return KS_REPORT(KSERR_OUT_OF_MEMORY);
        }
    }
    KsRc rc = RunEncode(&job);
    if (job.created) jpeg_destroy_compress(&job.cinfo);
    if (job.rowBuffer != nullptr) KsMemQueryTable()->free(job.rowBuffer);
    if (rc != KS_OK) {
        if (job.block.data != nullptr) KsMemQueryTable()->free(job.block.data);
        return KS_REPORT(rc);
    }
    *out = job.block.data;
    *length = job.block.length;
    return KS_OK;
}
