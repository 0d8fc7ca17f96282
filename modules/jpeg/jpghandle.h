// The JPEG module's handle and the pieces its source files share.
#ifndef JPGHANDLE_H
#define JPGHANDLE_H

#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "rixframe.h"
#include "rixjpg.h"

struct XioHandle;

// libjpeg's error manager with the recovery point of the running call directly behind it, so that
// the error exit finds the jump buffer from the error manager's address.
struct JpgErrorMgr {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

struct JpgHandle {
    RixHandle common;
    int32_t width;          // libjpeg image size: read from the header, or recorded by JpgWrite
    int32_t height;
    int32_t bitsPerSample;
    int32_t components;
    uint32_t quality;       // 0..100, 0 = 75
    uint32_t progressive;
    int32_t startPosition;
    jpeg_decompress_struct decompressor;
    jpeg_compress_struct compressor;
    JpgErrorMgr error;
    int32_t ownsStream;
    int32_t imageStarted;   // JpgWrite created the compressor
    int32_t headerRead;     // the decompressor holds the header the open read, nothing more
};

// Size of the buffer libjpeg messages are formatted into.
constexpr int kJpgMessageSize = JMSG_LENGTH_MAX > 200 ? JMSG_LENGTH_MAX : 200;

// Attaches the handle's error manager: error_exit returns to the jump buffer, messages go to the
// trace.
jpeg_error_mgr *JpgStdError(JpgHandle *h);

// Traces libjpeg's last message as "Error processing jpeg image ('%s')".
void JpgTraceError(j_common_ptr cinfo, int line);

// The handle when it is a JPEG handle, else NULL.
JpgHandle *JpgCheckHandle(RixHandle *handle);

// Stream managers over XIO.
void JpgXioSrc(j_decompress_ptr cinfo, XioHandle *xio);
void JpgXioDest(j_compress_ptr cinfo, XioHandle *xio);
// Bytes the XIO source of cinfo took from its stream and whether a read failed; false when
// cinfo has no XIO source.
bool JpgXioSrcState(j_decompress_ptr cinfo, int64_t *bytesRead, bool *readFailed);

#endif
