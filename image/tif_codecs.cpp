// The table of TIFF strip codecs: the page reader and writer find a codec by its Compression
// value here. A codec is added by one entry (and its two adapters) without touching the others.
#include "ksmem.h"
#include "kstrace.h"
#include "tif_codecs_int.hpp"
#include "tif_faxcodec.h"
#include "tifcodec.h"

namespace {

// ---- Uncompressed (1) --------------------------------------------------------------------------

KsRc DecodeNone(TifStripDecode *sd, const TifStripOptions *o) {
    // Without options the strip is taken as not reversed and its 16-bit samples as low byte first;
    // the other two decode adapters here use the same defaults.
    return tifcodec::CopyReadStrip(sd, o ? o->reverse : 0, o ? o->bigEndian : 0);
}

KsRc EncodeNone(const TifStripEncode *a, uint8_t **out, uint32_t *outLength) {
    // The rows go straight into a->xio, so there is no block to hand out: the caller gets null
    // here and the byte count in outLength.
    if (out) *out = nullptr;
    return TifCopyWrite(a->xio, a->pixels, outLength, a->width, a->height, a->bitsPerPixel, a->step,
                        a->progress, a->progressProc);
}

// ---- LZW (5) -----------------------------------------------------------------------------------

// A strip still in FillOrder 2 is decoded from a reversed copy.
KsRc DecodeLzw(TifStripDecode *sd, const TifStripOptions *o) {
    const int32_t predictor = o ? o->predictor : 0;
    const uint32_t bigEndian = o ? o->bigEndian : 0;
    // The copy is made only when there are bytes to reverse. A null record, null data or an empty
    // strip goes on to LzwDecodeStrip as it is, and its answer is returned.
    if (o == nullptr || !o->reverse || sd == nullptr || sd->data == nullptr || sd->byteCount == 0)
        return tifcodec::LzwDecodeStrip(sd, predictor, bigEndian);
    auto *copy = static_cast<uint8_t *>(KsMemAlloc(sd->byteCount));
    if (copy == nullptr) {
        TrcFatal(nullptr, "tiflzw", __LINE__, "Error allocating '%u' bytes", sd->byteCount);
        return RIXERR_OUT_OF_MEMORY;
    }
    // LZW codes cross byte boundaries, so the bits must be in order before the first code is read.
    // Byte 0x01 becomes 0x80, for example. The strip itself is read through a const pointer and
    // stays unchanged.
    for (uint32_t i = 0; i < sd->byteCount; i++) copy[i] = tifcodec::kReverse[sd->data[i]];
    const uint8_t *data = sd->data;
    sd->data = copy;
    KsRc rc = tifcodec::LzwDecodeStrip(sd, predictor, bigEndian);
    // The record gets its own pointer back before the copy is freed, after a failed decode too;
    // otherwise sd->data would point at freed memory. That is why rc is held instead of returned
    // at once.
    sd->data = data;
    KsMemFree(copy);
    return rc;
}

KsRc EncodeLzw(const TifStripEncode *a, uint8_t **out, uint32_t *outLength) {
    return TifLzwEncode(out, a->pixels, outLength, a->width, a->height, a->bitsPerPixel, a->step, a->predictor,
                        a->progress, a->progressProc);
}

// ---- PackBits (32773) ----------------------------------------------------------------------------

KsRc DecodePackBits(TifStripDecode *sd, const TifStripOptions *o) {
    // The reverse flag is passed down here, so unlike DecodeLzw this adapter needs no reversed
    // copy.
    return tifcodec::PackBitsDecodeStrip(sd, o ? o->reverse : 0, o ? o->bigEndian : 0);
}

KsRc EncodePackBits(const TifStripEncode *a, uint8_t **out, uint32_t *outLength) {
    return TifPackBitsEncode(out, a->pixels, outLength, a->width, a->height, a->bitsPerPixel, a->step,
                             a->progress, a->progressProc);
}

// One line per codec.
const TifStripCodec kCodecs[] = {
    {1, RIXCOMP_NONE, "None", DecodeNone, EncodeNone, 1},
    {2, RIXCOMP_CCITT, "CCITT", TifFaxMhStripDecode, TifFaxMhStripEncode, 0},
    {3, RIXCOMP_FAXG3, "FaxG3", TifFaxG3StripDecode, TifFaxG3StripEncode, 0},
    {4, RIXCOMP_FAXG4, "FaxG4", TifFaxG4StripDecode, TifFaxG4StripEncode, 0},
    {5, RIXCOMP_LZW, "LZW", DecodeLzw, EncodeLzw, 0},
    {32773, RIXCOMP_PACKBITS, "PackBits", DecodePackBits, EncodePackBits, 0},
};

}  // namespace

const TifStripCodec *TifFindStripCodec(uint32_t compression) {
    // Compares the TIFF number, the first field of an entry: 32773 finds PackBits, while 6 finds
    // nothing and answers null. The result points into the static table, so it stays valid and
    // must not be freed.
    for (const TifStripCodec &c : kCodecs)
        if (c.compression == compression) return &c;
    return nullptr;
}
