// The table of TIFF strip codecs: the page reader and writer find a codec by its Compression
// value here. A codec is added by one entry (and its two adapters) without touching the others.
#include "tif_codecs_int.hpp"
#include "tifcodec.h"

namespace {

// ---- Uncompressed (1) --------------------------------------------------------------------------

KsRc DecodeNone(TifStripDecode *sd, const TifStripOptions *o) {
    return tifcodec::CopyReadStrip(sd, o ? o->reverse : 0, o ? o->bigEndian : 0);
}

KsRc EncodeNone(const TifStripEncode *a, uint8_t **out, uint32_t *outLength) {
    if (out) *out = nullptr;
    return TifCopyWrite(a->xio, a->pixels, outLength, a->width, a->height, a->bitsPerPixel, a->step,
                        a->progress, a->progressProc);
}

// ---- LZW (5) -----------------------------------------------------------------------------------

KsRc DecodeLzw(TifStripDecode *sd, const TifStripOptions *o) {
    return tifcodec::LzwDecodeStrip(sd, o ? o->predictor : 0, o ? o->bigEndian : 0);
}

KsRc EncodeLzw(const TifStripEncode *a, uint8_t **out, uint32_t *outLength) {
    return TifLzwEncode(out, a->pixels, outLength, a->width, a->height, a->bitsPerPixel, a->step, a->predictor,
                        a->progress, a->progressProc);
}

// ---- PackBits (32773) ----------------------------------------------------------------------------

KsRc DecodePackBits(TifStripDecode *sd, const TifStripOptions *o) {
    return tifcodec::PackBitsDecodeStrip(sd, o ? o->reverse : 0, o ? o->bigEndian : 0);
}

KsRc EncodePackBits(const TifStripEncode *a, uint8_t **out, uint32_t *outLength) {
    return TifPackBitsEncode(out, a->pixels, outLength, a->width, a->height, a->bitsPerPixel, a->step,
                             a->progress, a->progressProc);
}

const TifStripCodec kCodecs[] = {
    {1, RIXCOMP_NONE, "None", DecodeNone, EncodeNone, 1},
    {5, RIXCOMP_LZW, "LZW", DecodeLzw, EncodeLzw, 0},
    {32773, RIXCOMP_PACKBITS, "PackBits", DecodePackBits, EncodePackBits, 0},
};

}  // namespace

const TifStripCodec *TifFindStripCodec(uint32_t compression) {
    for (const TifStripCodec &c : kCodecs)
        if (c.compression == compression) return &c;
    return nullptr;
}
