// TIFF strip codecs: the record every strip decoder gets, the codec entry points, and the table
// through which the page reader and writer find a codec by its TIFF Compression value.
//
// The codecs live in the image library because its LZW and fax decoders share their code
// readers and tables; the TIFF module calls them through this header.
#ifndef TIFCODEC_H
#define TIFCODEC_H

#include <cstdint>

#include "ksrc.h"
#include "rixframe.h"

struct XioHandle;

// What TifRead fills and hands, by address, to every strip decoder. The field order is fixed.
struct TifStripDecode {
    const uint8_t *data;          // the current strip's bytes (bit-reversed for FillOrder 2);
                                  // NULL for uncompressed pages, whose decoder reads `xio`
    uint8_t *out;                 // where the next output row goes; moved by outStride per row
    uint32_t byteCount;           // bytes of the current strip
    uint32_t width;               // page width in pixels
    uint32_t height;              // page height in rows
    uint32_t outWidth;            // scaledWidth of the handle, or width
    uint32_t outHeight;           // scaledHeight of the handle, or height
    uint32_t codeWidth;           // pixels per coded Group 4 line; 0 = width
    uint32_t firstRow;            // first row of the current strip
    uint32_t endRow;              // row after the strip's last row
    uint32_t outRow;              // output rows delivered so far on the page (fax decoders)
    uint32_t colorType;           // RIXCOLOR_* of the page
    uint32_t bitsPerPixel;        // 1, 4, 8 or 24
    uint32_t samplesPerPixel;
    uint32_t bitsPerSample;
    int32_t outStride;            // bytes from one output row to the next; negative upward
    uint32_t invert;              // 1: WhiteIsZero on a page that is not a palette page
    RixProgress *progress;        // the handle's progress record
    RixProgressProc progressProc; // the handle's progress callback or NULL
    XioHandle *xio;               // the handle's stream
};

extern "C" {
// The decoders answer 0, RIXERR_OUT_OF_MEMORY, RIXERR_CANCELED, RIXERR_DATA_CORRUPT (with a
// trace line; no row outside firstRow..endRow - 1 is written and nothing past byteCount is
// read), RIXERR_FILE_READ (uncompressed), RIXERR_COMPRESSION_NOT_SUPPORTED (old-style LZW),
// RIXERR_COLOR_NOT_SUPPORTED (YCbCr pages) or RIXERR_FORMAT_NOT_SUPPORTED (sample layouts
// they do not read). The direct entry points below take 16-bit samples high byte first (MM
// files); the codec table's `decode` takes the byte order and FillOrder from TifStripOptions.

// LZW (Compression 5). The progress result is tested after each row.
KsRc TifLzwDecodeStrips(TifStripDecode *sd, int32_t predictor);
KsRc TifLzwEncode(uint8_t **out, const void *pixels, uint32_t *outLength, uint32_t width,
                  uint32_t height, uint32_t bpp, int32_t step, int32_t predictor,
                  RixProgress *progress, RixProgressProc progressProc);

// PackBits (Compression 32773) and uncompressed strips (Compression 1). The progress result
// is tested before each row. `reverse` 1: the strip bytes are still in FillOrder 2 (the
// decoder reverses each byte as it reads it, as libtiff does); pass 0 for a strip that was
// reversed already. TifCopyReadStrips reads FillOrder 1 rows; the table's decoder for
// Compression 1 reverses rows when options->reverse is set.
KsRc TifPackBitsDecodeStrips(TifStripDecode *sd, int32_t reverse);
KsRc TifPackBitsEncode(uint8_t **out, const void *pixels, uint32_t *outLength, uint32_t width,
                       uint32_t height, uint32_t bpp, int32_t step, RixProgress *progress,
                       RixProgressProc progressProc);
KsRc TifCopyReadStrips(TifStripDecode *sd);
KsRc TifCopyWrite(XioHandle *xio, const void *pixels, uint32_t *outLength, uint32_t width,
                  uint32_t height, uint32_t bpp, int32_t step, RixProgress *progress,
                  RixProgressProc progressProc);

// CCITT one-dimensional: modified Huffman (Compression 2) and Group 3 (Compression 3).
KsRc TifFaxDecodeMh(TifStripDecode *sd);
KsRc TifFaxDecodeG3(TifStripDecode *sd);
KsRc TifFaxEncodeMh(uint8_t **out, const void *pixels, uint32_t *outLength, uint32_t width,
                    uint32_t height, int32_t step, int32_t white, RixProgress *progress,
                    RixProgressProc progressProc);
KsRc TifFaxEncodeG3(uint8_t **out, const void *pixels, uint32_t *outLength, uint32_t width,
                    uint32_t lineWidth, uint32_t height, int32_t step, int32_t white,
                    RixProgress *progress, RixProgressProc progressProc);
// Width of the first coded line of MH/G3 data: 0, RIXERR_FAX_LINE or RIXERR_OUT_OF_MEMORY.
KsRc FaxMeasureLineWidth(const uint8_t *data, uint32_t *width, uint32_t length);
// Reverses the bit order of every byte (FillOrder 2).
void FaxReverseBits(uint8_t *bytes, uint32_t count);

// One row of n bytes into a page: R and B swapped in every 3-byte pixel (TifSwapRgbRow) or as it
// is (TifCopyRow); `stream` set for pages too large for the caches, whose memory is then written
// without being read first (dst and src must not overlap then).
void TifSwapRgbRow(uint8_t *dst, const uint8_t *src, uint32_t n, int32_t stream);
void TifCopyRow(uint8_t *dst, const uint8_t *src, uint32_t n, int32_t stream);
// Pages of at least this many bytes are streamed: larger than the last-level cache of common
// machines (smaller pages are still in the cache when the caller looks at them).
#define TIF_STREAM_PAGE_BYTES (static_cast<uint64_t>(32) << 20)

// CCITT two-dimensional: Group 4 (Compression 4) and MMR.
KsRc TifFaxDecodeG4(TifStripDecode *sd, int32_t mmr);
KsRc TifFaxEncodeG4(uint8_t **out, const void *pixels, uint32_t *outLength, uint32_t width,
                    uint32_t height, int32_t step, int32_t white, RixProgress *progress,
                    RixProgressProc progressProc, int32_t mmr);
}

// Options a page gives a strip decoder besides the record.
struct TifStripOptions {
    int32_t predictor;      // 1 when Predictor is 2 (LZW)
    int32_t reverse;        // 1 when FillOrder is 2 and the data was not reversed yet
    int32_t mmr;            // Group 4 decoder option; 0 from TifRead
    uint32_t group3Options; // T4Options of a Group 3 page
    uint32_t bigEndian;     // 1 for a big-endian (MM) file: 16-bit samples high byte first
                            // (LZW, PackBits and uncompressed 16-bit RGB)
};

// What a page gives a strip encoder.
struct TifStripEncode {
    const void *pixels;     // first source row
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel;
    int32_t step;           // signed bytes from one source row to the next
    int32_t predictor;      // 1: horizontal differencing (LZW)
    int32_t white;          // fax: 1 when 1 bits are white
    RixProgress *progress;
    RixProgressProc progressProc;
    XioHandle *xio;         // uncompressed rows go straight to the stream
};

// One strip codec. `decode` decodes the strip in the record; `encode` builds one strip of the
// whole page into a block of the memory-function table (*out, *outLength), or, for a codec
// with `writesStream` set, writes the rows to args->xio and answers their length.
struct TifStripCodec {
    uint32_t compression;   // TIFF Compression value
    uint32_t rixCompression; // RIXCOMP_* flag
    const char *name;
    KsRc (*decode)(TifStripDecode *sd, const TifStripOptions *options);
    KsRc (*encode)(const TifStripEncode *args, uint8_t **out, uint32_t *outLength);
    uint32_t writesStream;
};

// The codec of a TIFF Compression value, or NULL when no strip codec serves it.
const TifStripCodec *TifFindStripCodec(uint32_t compression);

#endif
