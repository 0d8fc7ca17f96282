// The strips of a TIFF page as the coded data of an image object, the image-library decoder for
// a kind of data, and the walks through JPEG marker segments that written JPEG pages and
// restart intervals need.
#ifndef TIFSTRIPS_H
#define TIFSTRIPS_H

#include <cstdint>

#include "img.h"
#include "tifhandle.h"

// Most strips a page may have, for every kind of data.
constexpr uint32_t TIF_MAX_STRIPS = 16384;

// Reads every strip of the current page into a new container, one item per strip with the band
// {0, first row, width, last row}; for old-style JPEG pages with a separate header (J not the
// first strip offset) the items are: header, DRI segment, strip 0, RST0, strip 1, RST1, ...
// The container carries the kind; non-JPEG kinds carry invert (PhotometricInterpretation 0),
// predictor (1 for Predictor 2), the samples per pixel and, as colour model, the photometric
// interpretation; JPEG data carries the colour model of the TIFF reading road (1 gray, 2 RGB,
// 4 YCbCr, else 0).  LZW strips get 4 zero bytes behind their data.
// Statuses: RIXERR_ILLEGAL_VALUE (strip count outside 1..TIF_MAX_STRIPS, a strip offset of 0,
// strips that do not lie inside the file or together exceed it, a page too large),
// RIXERR_OUT_OF_MEMORY, RIXERR_FILE_READ (a short read, a JPEG header without sampling factors),
// or the container's status.  On failure *out is NULL.
KsRc TifLoadStrips(TifHandle *tif, RixCodecData **out, uint8_t kind);

// Native size, size (the scaled size when both are set), bits per pixel and row order
// (bottom-up for Orientation 1 or 6, else top-down; no reordering) of the current page.
// 3 (KSERR_ILLEGAL_HANDLE) for NULL arguments, else the status of the setter that failed.
KsRc TifSetImageInfo(ImageObject *img, TifHandle *tif);

// The decoder of a kind of data at a depth: *proc receives it, or RIXERR_COMPRESSION_NOT_SUPPORTED
// (reported) when the table has none.
KsRc TifFindImageDecoder(uint8_t kind, uint32_t bitsPerPixel, ImgQueryProc *proc);

// Offsets (of the 0xFF byte, from the start of the stream) of the marker segments a written
// JPEG page records.  Entries of tables not met are left as they were.
enum : int {
    TIFJPEG_DQT = 0,    // [0..2] DQT by quantisation table id
    TIFJPEG_DHT_AC = 3, // [3..5] DHT of AC tables by table id
    TIFJPEG_DHT_DC = 6, // [6..8] DHT of DC tables by table id
    TIFJPEG_SOS = 9,
    TIFJPEG_OFFSETS = 10,
};
struct TifJpegMarkerOffsets {
    int32_t offset[TIFJPEG_OFFSETS];
};

// Walks the marker segments of a JPEG stream of length bytes (after SOI, else from offset 1)
// and records the first table of each DQT and DHT segment (table ids above 2 are ignored) and
// the SOS segment.  Never reads past length.  Always 0.
KsRc TifJpegScanMarkers(const uint8_t *stream, uint32_t length, TifJpegMarkerOffsets *offsets);

// The sampling of a JPEG header: *sampling = H * 16 + V, the largest factors of three
// components or those of the only/first component, from the SOF0 or SOF1 segment.  Segments
// before the SOF that carry a length (APPn, COM, DQT, DHT, DRI, ...) are passed over.
// 1: found, or the walk reached SOS or the end of the bytes first (*sampling then unchanged);
// 0: not a usable stream (no 0xFF where a marker belongs, another frame type, a marker without
// segment before the SOF, a SOF that does not fit the bytes, zero sampling factors).
int32_t TifJpegQuerySampling(const uint8_t *bytes, uint32_t length, uint8_t *sampling);

#endif
