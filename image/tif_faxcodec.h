// The strip codecs of the CCITT fax compressions, for the codec table of the page reader and
// writer: modified Huffman (Compression 2), Group 3 (Compression 3) and Group 4 (Compression 4).
//
// The decoders read the record's byteCount bytes and never past them. With options->reverse
// set they decode a bit-reversed copy of the strip (FillOrder 2 data not yet reversed); the
// page reader that reverses the strip itself passes 0. The Group 3 decoder refuses two-
// dimensionally coded pages (options->group3Options bit 0) with
// RIXERR_COMPRESSION_NOT_SUPPORTED. The Group 4 decoder takes its MMR option from options->mmr.
// The decoders paint black runs into rows that the page reader filled white: 0xFF with
// sd->invert set (black painted as 0 bits), else 0.
#ifndef TIF_FAXCODEC_H
#define TIF_FAXCODEC_H

#include "tifcodec.h"

KsRc TifFaxMhStripDecode(TifStripDecode *sd, const TifStripOptions *options);
KsRc TifFaxMhStripEncode(const TifStripEncode *args, uint8_t **out, uint32_t *outLength);
KsRc TifFaxG3StripDecode(TifStripDecode *sd, const TifStripOptions *options);
KsRc TifFaxG3StripEncode(const TifStripEncode *args, uint8_t **out, uint32_t *outLength);
KsRc TifFaxG4StripDecode(TifStripDecode *sd, const TifStripOptions *options);
KsRc TifFaxG4StripEncode(const TifStripEncode *args, uint8_t **out, uint32_t *outLength);

extern const TifStripCodec TifFaxMhCodec;
extern const TifStripCodec TifFaxG3Codec;
extern const TifStripCodec TifFaxG4Codec;

#endif
