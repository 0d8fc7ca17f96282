// The strip codecs of the CCITT fax compressions, for the codec table of the page reader and
// writer: modified Huffman (Compression 2), Group 3 (Compression 3) and Group 4 (Compression 4).
#ifndef TIF_FAXCODEC_H
#define TIF_FAXCODEC_H

#include "tifcodec.h"

extern const TifStripCodec TifFaxMhCodec;
extern const TifStripCodec TifFaxG3Codec;
extern const TifStripCodec TifFaxG4Codec;

#endif
