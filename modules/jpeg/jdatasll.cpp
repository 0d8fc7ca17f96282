// libjpeg source and destination managers over XIO streams.
#include "jpghandle.h"

#include <jerror.h>
#include "kstrace.h"
#include "xio.h"

// Connects libjpeg's pull and push buffers to an XIO stream, so that coded data is read in blocks
// of 4096 bytes and written in blocks of 8192. JpgXioSrc and JpgXioDest only install callbacks and
// an empty buffer state; libjpeg then calls the init, fill or empty, and terminate functions while
// it decodes or encodes. Failures leave through ERREXIT, so the caller needs a recovery point
// armed before libjpeg runs. The source also counts its bytes and remembers a failed read, which
// JpgXioSrcState reports afterwards.
static const char KS_SRC[] = "jdatasll";

namespace {

constexpr int32_t kInputSize = 4096;
constexpr int32_t kOutputSize = 8192;

struct JpgXioSourceMgr {
    // pub has to stay the first member: libjpeg hands back only cinfo->src, and the callbacks cast
    // that address to the whole struct.
    jpeg_source_mgr pub;
    XioHandle *xio;
    JOCTET *buffer;
    boolean startOfFile;
    int64_t bytesRead;   // bytes taken from the stream since the source was attached
    int32_t readFailed;  // a read of the stream failed (the decoder then saw an end of image)
};

struct JpgXioDestMgr {
    jpeg_destination_mgr pub;
    XioHandle *xio;
    JOCTET *buffer;
};

void JpgXioInitSource(j_decompress_ptr cinfo) {
    reinterpret_cast<JpgXioSourceMgr *>(cinfo->src)->startOfFile = TRUE;
}

boolean JpgXioFillInput(j_decompress_ptr cinfo) {
    auto *src = reinterpret_cast<JpgXioSourceMgr *>(cinfo->src);
    int32_t got = 0;
    KsRc rc = XioRead(src->xio, src->buffer, kInputSize, &got);
    // KSERR_NO_MORE_DATA is no failure: the bytes in got are still used, as for the last 1808
    // bytes of a 10000 byte stream.
    if (rc != KS_OK && rc != KSERR_NO_MORE_DATA) {
        KS_FATAL("Error reading '%d' bytes with XIO (Rc = '%ld')", kInputSize, static_cast<long>(rc));
        got = 0;
        src->readFailed = 1;
    }
    if (got > 0) src->bytesRead += got;
    if (got <= 0) {
        // A stream without a single byte is an error, not a cut file; ERREXIT does not return
        // here.
        if (src->startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        // A cut file ends with an end-of-image marker, so the decoder stops cleanly.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        // The two marker bytes are handed to the decoder but not added to bytesRead, which has to
        // stay comparable with the stream position.
        got = 2;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = static_cast<size_t>(got);
    src->startOfFile = FALSE;
    return TRUE;
}

void JpgXioSkipInput(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr *src = cinfo->src;
    // Skips by reading on instead of seeking, so bytesRead stays right. With 1000 bytes buffered
    // and count 5000, 4000 remain after the first round, the refill brings 4096, and 96 are left
    // after the skip. Past the end each refill still yields two bytes, so the loop ends.
    while (count > static_cast<long>(src->bytes_in_buffer)) {
        count -= static_cast<long>(src->bytes_in_buffer);
        JpgXioFillInput(cinfo);
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<size_t>(count);
}

void JpgXioTermSource(j_decompress_ptr) {}

// Writes count bytes of the buffer; a short or failed write is libjpeg's write error.
void WriteOut(j_compress_ptr cinfo, JpgXioDestMgr *dest, int32_t count) {
    int32_t written = 0;
    // Both callers pass a count above zero, so setting written to 0 turns a failed status into the
    // write error below.
    if (XioWrite(dest->xio, dest->buffer, count, &written) != KS_OK) written = 0;
    if (written < count) ERREXIT(cinfo, JERR_FILE_WRITE);
}

void JpgXioInitDest(j_compress_ptr cinfo) {
    auto *dest = reinterpret_cast<JpgXioDestMgr *>(cinfo->dest);
    // The image pool is released when the compression finishes or is destroyed, so the buffer is
    // allocated anew for each image.
    dest->buffer = static_cast<JOCTET *>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, kOutputSize));
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kOutputSize;
}

boolean JpgXioEmptyBuffer(j_compress_ptr cinfo) {
    auto *dest = reinterpret_cast<JpgXioDestMgr *>(cinfo->dest);
    // libjpeg expects the whole buffer to be written here, whatever free_in_buffer says at this
    // moment.
    WriteOut(cinfo, dest, kOutputSize);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kOutputSize;
    return TRUE;
}

void JpgXioTermDest(j_compress_ptr cinfo) {
    auto *dest = reinterpret_cast<JpgXioDestMgr *>(cinfo->dest);
    // Writes the rest: with 8000 bytes free, 192 are pending. libjpeg gets here through
    // jpeg_finish_compress; destroying the compressor without it drops these bytes.
    auto count = static_cast<int32_t>(kOutputSize - dest->pub.free_in_buffer);
    if (count > 0) WriteOut(cinfo, dest, count);
}

}  // namespace

void JpgXioSrc(j_decompress_ptr cinfo, XioHandle *xio) {
    // A source already attached is reused, so it has to be one made here. The permanent pool keeps
    // it until the decompressor is destroyed.
    if (!cinfo->src) {
        auto *src = static_cast<JpgXioSourceMgr *>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(JpgXioSourceMgr)));
        src->buffer = static_cast<JOCTET *>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, kInputSize));
        cinfo->src = &src->pub;
    }
    auto *src = reinterpret_cast<JpgXioSourceMgr *>(cinfo->src);
    src->pub.init_source = JpgXioInitSource;
    src->pub.fill_input_buffer = JpgXioFillInput;
    src->pub.skip_input_data = JpgXioSkipInput;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = JpgXioTermSource;
    src->xio = xio;
    src->bytesRead = 0;
    src->readFailed = 0;
    src->pub.next_input_byte = nullptr;
    // Zero bytes make libjpeg call the fill function on its first access; nothing is read from the
    // stream yet.
    src->pub.bytes_in_buffer = 0;
}

bool JpgXioSrcState(j_decompress_ptr cinfo, int64_t *bytesRead, bool *readFailed) {
    auto *src = reinterpret_cast<JpgXioSourceMgr *>(cinfo->src);
    // The fill function's address identifies the manager, so the fields behind pub are not read
    // from a foreign source.
    if (!src || src->pub.fill_input_buffer != JpgXioFillInput) return false;
    *bytesRead = src->bytesRead;
    *readFailed = src->readFailed != 0;
    return true;
}

void JpgXioDest(j_compress_ptr cinfo, XioHandle *xio) {
    if (!cinfo->dest) {
        cinfo->dest = static_cast<jpeg_destination_mgr *>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(JpgXioDestMgr)));
    }
    auto *dest = reinterpret_cast<JpgXioDestMgr *>(cinfo->dest);
    dest->pub.init_destination = JpgXioInitDest;
    dest->pub.empty_output_buffer = JpgXioEmptyBuffer;
    dest->pub.term_destination = JpgXioTermDest;
    dest->xio = xio;
    // There is no buffer until libjpeg calls JpgXioInitDest at the start of the compression.
    dest->pub.next_output_byte = nullptr;
    dest->pub.free_in_buffer = 0;
}
