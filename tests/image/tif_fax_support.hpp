// Helpers of the fax codec tests and benchmark: text-like 1-bpp pages, TIFF files written and
// read through libtiff, and our strip decoders run over a page's strips.
#ifndef TIF_FAX_SUPPORT_HPP
#define TIF_FAX_SUPPORT_HPP

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ksmem.h"
#include "tifcodec.h"

namespace faxtest {

// A packed page, (width + 7) / 8 bytes a row, 1 bits black (bits past the width are 0).
struct Page {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rowBytes = 0;
    std::vector<uint8_t> bits;
    // The offset is widened to size_t before multiplying, so a large page does not wrap at 32
    // bits.
    uint8_t *row(uint32_t y) { return bits.data() + size_t{y} * rowBytes; }
    const uint8_t *row(uint32_t y) const { return bits.data() + size_t{y} * rowBytes; }
    // The leftmost pixel is the top bit: x = 10 sets 0x20 in byte 1. There is no range check, so
    // callers must clip.
    void Set(uint32_t x, uint32_t y) { row(y)[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7)); }
    void Box(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
        // Clipping at the right edge also keeps the unused bits of the last byte 0, which
        // whole-byte compares rely on.
        for (uint32_t y = y0; y < y0 + h && y < height; ++y)
            for (uint32_t x = x0; x < x0 + w && x < width; ++x) Set(x, y);
    }
};

inline Page Blank(uint32_t width, uint32_t height) {
    Page p;
    p.width = width;
    p.height = height;
    // Rounds up to whole bytes: width 33 takes 5 bytes.
    p.rowBytes = (width + 7) / 8;
    p.bits.assign(size_t{p.rowBytes} * height, 0);
    return p;
}

// Lines of "text": glyphs of strokes and dots in rows of words, with margins, like a letter.
inline Page TextPage(uint32_t width, uint32_t height, uint32_t seed, uint32_t lineHeight = 50) {
    Page p = Blank(width, height);
    std::mt19937 rng(seed);
    // A range of 0 yields 0 without drawing, which avoids a modulo by zero on tiny pages. The
    // draws form one sequence, so adding or moving one changes everything painted after it. The
    // Box calls below hold at most one draw each, because C++ leaves the evaluation order of
    // arguments open.
    auto rnd = [&](uint32_t n) { return n ? static_cast<uint32_t>(rng() % n) : 0u; };
    const uint32_t margin = width / 12;
    const uint32_t glyphH = lineHeight * 3 / 5;
    // With 1728 x 300 and the default line height, margin is 144, so lines start at 72, 122 and
    // 172; the next, at 222, would end past the limit of 228.
    for (uint32_t y = margin / 2; y + lineHeight < height - margin / 2; y += lineHeight) {
        if (rnd(10) == 0) continue; // a blank line
        // The right edge is ragged: at width 1728 a line ends somewhere from 1009 to 1584.
        uint32_t end = width - margin - rnd(width / 3);
        for (uint32_t x = margin; x + 30 < end;) {
            uint32_t word = 2 + rnd(8);
            for (uint32_t c = 0; c < word && x + 30 < end; ++c) {
                // For a line height of 50, glyphH is 30 and glyphs are 15 to 24 pixels wide.
                uint32_t gw = glyphH / 2 + rnd(glyphH / 3);
                uint32_t stroke = 2 + rnd(3);
                uint32_t top = y + rnd(glyphH / 4);
                // One to three strokes: stems, bars and a dot.
                uint32_t kinds = 1 + rnd(3);
                for (uint32_t k = 0; k < kinds; ++k) {
                    switch (rnd(4)) {
                    // The height shrinks by as much as top was lowered, so stems end on the same
                    // baseline, y + glyphH.
                    case 0: p.Box(x + rnd(gw), top, stroke, glyphH - (top - y)); break;
                    case 1: p.Box(x, top + rnd(glyphH / 2), gw, stroke); break;
                    case 2: p.Box(x + rnd(gw / 2), top, gw / 2, stroke); break;
                    default: p.Box(x + gw / 2, y + glyphH + 2, stroke, stroke); break;
                    }
                }
                x += gw + 3 + rnd(3);
            }
            x += glyphH / 2 + rnd(glyphH / 2);
        }
    }
    return p;
}

// Random noise of a given black density (in percent): the worst case for fax coding.
inline Page NoisePage(uint32_t width, uint32_t height, uint32_t seed, uint32_t percent) {
    Page p = Blank(width, height);
    std::mt19937 rng(seed);
    // One draw per pixel in row order, so the page depends only on size, seed and percent. With
    // percent 30, remainders 0 to 29 paint black.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            if (rng() % 100 < percent) p.Set(x, y);
    return p;
}

// WriteTiff codes pixels according to these options; WriteRawTiff only records them as tags that
// must match strips coded beforehand.
struct TiffOptions {
    uint16_t compression = COMPRESSION_CCITTFAX4;
    uint32_t rowsPerStrip = 0; // 0: the whole page
    uint32_t group3Options = 0;
    uint16_t fillOrder = FILLORDER_MSB2LSB;
};

// Writes page as a MinIsWhite TIFF through libtiff's encoders (TIFFWriteEncodedStrip).
inline bool WriteTiff(const std::string &path, const Page &page, const TiffOptions &o) {
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    uint32_t rps = o.rowsPerStrip ? o.rowsPerStrip : page.height;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    // With this photometric a 1 bit is black, as in Page, so rows go to libtiff without inversion.
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, o.fillOrder);
    TIFFSetField(t, TIFFTAG_COMPRESSION, o.compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
    // The tag belongs to libtiff's fax codec, so it can be set only after the compression has been
    // chosen.
    if (o.compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, o.group3Options);
    bool ok = true;
    for (uint32_t y = 0, s = 0; y < page.height; y += rps, ++s) {
        // The last strip takes what is left, so libtiff is not handed rows past the end of the
        // page.
        uint32_t rows = std::min(rps, page.height - y);
        if (TIFFWriteEncodedStrip(t, s, const_cast<uint8_t *>(page.row(y)),
                                  static_cast<tmsize_t>(rows) * page.rowBytes) < 0)
            ok = false;
    }
    TIFFClose(t);
    return ok;
}

// Writes coded strips as they are (TIFFWriteRawStrip).
inline bool WriteRawTiff(const std::string &path, uint32_t width, uint32_t height,
                         const std::vector<std::vector<uint8_t>> &strips, const TiffOptions &o) {
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    uint32_t rps = o.rowsPerStrip ? o.rowsPerStrip : height;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    // This only labels the data: a raw write does not reorder bits, so the strips must already be
    // in this order.
    TIFFSetField(t, TIFFTAG_FILLORDER, o.fillOrder);
    TIFFSetField(t, TIFFTAG_COMPRESSION, o.compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
    if (o.compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, o.group3Options);
    bool ok = true;
    // The index in the vector is the strip number, so strips must come in page order, top band
    // first.
    for (size_t s = 0; s < strips.size(); ++s)
        if (TIFFWriteRawStrip(t, static_cast<uint32_t>(s), const_cast<uint8_t *>(strips[s].data()),
                              static_cast<tmsize_t>(strips[s].size())) < 0)
            ok = false;
    TIFFClose(t);
    return ok;
}

struct TiffStrips {
    uint32_t width = 0, height = 0, rowsPerStrip = 0;
    uint16_t compression = 0, fillOrder = 1, photometric = 0;
    uint32_t group3Options = 0;
    std::vector<std::vector<uint8_t>> strips;
};

// The raw strips of a file's first page (TIFFReadRawStrip).
inline bool ReadRawStrips(const std::string &path, TiffStrips &out) {
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &out.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &out.height);
    if (!TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &out.rowsPerStrip)) out.rowsPerStrip = out.height;
    // A file may declare more rows per strip than it has: 64 for a 20-row page becomes 20. Callers
    // can then use the value as a real band height.
    if (out.rowsPerStrip > out.height) out.rowsPerStrip = out.height;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &out.compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &out.fillOrder);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &out.photometric);
    if (out.compression == COMPRESSION_CCITTFAX3) TIFFGetFieldDefaulted(t, TIFFTAG_GROUP3OPTIONS, &out.group3Options);
    // The array belongs to the TIFF handle and is valid only until TIFFClose.
    uint64_t *counts = nullptr;
    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
    for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
        std::vector<uint8_t> b(counts[s]);
        if (TIFFReadRawStrip(t, s, b.data(), static_cast<tmsize_t>(b.size())) < 0) {
            TIFFClose(t);
            return false;
        }
        // Strips are appended, so out should arrive with an empty list.
        out.strips.push_back(std::move(b));
    }
    TIFFClose(t);
    return true;
}

// libtiff's decode of a file's first page, rows of (width + 7) / 8 bytes as stored (MinIsWhite
// pages: 1 bits black).
inline bool ReadDecoded(const std::string &path, Page &out) {
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    uint32_t w = 0, h = 0, rps = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    if (!TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rps) || rps > h) rps = h;
    out = Blank(w, h);
    bool ok = true;
    for (uint32_t y = 0, s = 0; y < h; y += rps, ++s) {
        uint32_t rows = std::min(rps, h - y);
        // Strips decode straight into the page because libtiff's packed 1-bit rows have the same
        // length as Page rows. A failed strip marks the result false, but the loop goes on and the
        // file is still closed.
        if (TIFFReadEncodedStrip(t, s, out.row(y), static_cast<tmsize_t>(rows) * out.rowBytes) < 0)
            ok = false;
    }
    TIFFClose(t);
    return ok;
}

using StripDecoder = KsRc (*)(TifStripDecode *sd, int32_t option);

// Runs one of our strip decoders over the strips of a page the way the page reader does: the
// output area starts black-free (0 bytes, black painted as 1 bits), rows top-down unless
// bottomUp, and the record carries out and outRow across strips.  Returns the page packed.
struct DecodeResult {
    KsRc rc = 0;
    Page page;
    uint32_t rowsDone = 0;
};

// An output size of 0 means unscaled. On a failure the remaining strips are skipped, and the page
// still returns whatever was painted, with rc telling the caller.
inline DecodeResult DecodeStrips(KsRc (*decode)(TifStripDecode *, int32_t), int32_t option,
                                 const std::vector<std::vector<uint8_t>> &strips, uint32_t width,
                                 uint32_t height, uint32_t rowsPerStrip, uint32_t outWidth = 0,
                                 uint32_t outHeight = 0, uint32_t invert = 0,
                                 RixProgressProc proc = nullptr) {
    DecodeResult r;
    outWidth = outWidth ? outWidth : width;
    outHeight = outHeight ? outHeight : height;
    // Output rows are padded to 32 bits, unlike Page rows: width 100 takes 16 bytes here but 13 in
    // a Page.
    const uint32_t stride = (outWidth + 31) / 32 * 4;
    // Inverted output has white as 1 bits, so its blank background is 0xFF.
    std::vector<uint8_t> area(size_t{stride} * outHeight, invert ? 0xFF : 0x00);
    RixProgress progress{};
    progress.totalRows = height;
    // One record serves the whole page. Creating it inside the loop would lose the output position
    // that carries over between strips.
    TifStripDecode sd{};
    sd.out = area.data();
    sd.width = width;
    sd.height = height;
    sd.outWidth = outWidth;
    sd.outHeight = outHeight;
    sd.outStride = static_cast<int32_t>(stride);
    sd.invert = invert;
    sd.progress = &progress;
    sd.progressProc = proc;
    sd.bitsPerPixel = 1;
    uint32_t first = 0;
    for (const auto &strip : strips) {
        // Strips that start below the page are ignored.
        if (first >= height) break;
        // The page reader's strip buffer holds four spare bytes.
        std::vector<uint8_t> buf(strip.size() + 4, 0xEE);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!strip.empty()) std::memcpy(buf.data(), strip.data(), strip.size());
        // The buffer lives for one pass of the loop, so the pointer is set anew for each strip;
        // byteCount leaves out the spare bytes.
        sd.data = buf.data();
        sd.byteCount = static_cast<uint32_t>(strip.size());
        sd.firstRow = first;
        // endRow is exclusive and capped: with 200 rows in strips of 64, the last strip covers 192
        // up to 200.
        sd.endRow = std::min(first + rowsPerStrip, height);
        r.rc = decode(&sd, option);
        if (r.rc != 0) break;
        first += rowsPerStrip;
    }
    r.rowsDone = progress.rowsDone;
    r.page = Blank(outWidth, outHeight);
    for (uint32_t y = 0; y < outHeight; ++y) {
        // Copies only the packed part of each row and drops the 32-bit padding.
        std::memcpy(r.page.row(y), area.data() + size_t{y} * stride, r.page.rowBytes);
        if (invert)
            for (uint32_t i = 0; i < r.page.rowBytes; ++i) r.page.row(y)[i] ^= 0xFF;
        // Clears the bits past the width; for width 33 the mask is 0x80, leaving one pixel. It
        // must follow the inversion, which would turn cleared bits back into 1s.
        if (outWidth & 7) r.page.row(y)[r.page.rowBytes - 1] &= static_cast<uint8_t>(0xFF00 >> (outWidth & 7));
    }
    return r;
}

inline KsRc DecodeMh(TifStripDecode *sd, int32_t) { return TifFaxDecodeMh(sd); }
inline KsRc DecodeG3(TifStripDecode *sd, int32_t) { return TifFaxDecodeG3(sd); }
// These wrappers give the decoders one signature, so tables and DecodeStrips can hold any of them.
// Only this one uses the option, passing it on as the MMR switch.
inline KsRc DecodeG4(TifStripDecode *sd, int32_t mmr) { return TifFaxDecodeG4(sd, mmr); }

// One of our encoders over a band of rows of a page (1 bits black, so white is 0).
enum class Coder { Mh, G3, G4, Mmr };

inline std::vector<uint8_t> Encode(Coder c, const Page &page, uint32_t y0, uint32_t rows,
                                   KsRc *rcOut = nullptr) {
    uint8_t *out = nullptr;
    uint32_t len = 0;
    KsRc rc = 0;
    // The encoder starts at the band's first row and reads rows from there, so y0 + rows must stay
    // within the page.
    const uint8_t *px = page.row(y0);
    const int32_t step = static_cast<int32_t>(page.rowBytes);
    switch (c) {
    case Coder::Mh: rc = TifFaxEncodeMh(&out, px, &len, page.width, rows, step, 0, nullptr, nullptr); break;
    case Coder::G3: rc = TifFaxEncodeG3(&out, px, &len, page.width, 0, rows, step, 0, nullptr, nullptr); break;
    case Coder::G4: rc = TifFaxEncodeG4(&out, px, &len, page.width, rows, step, 0, nullptr, nullptr, 0); break;
    case Coder::Mmr: rc = TifFaxEncodeG4(&out, px, &len, page.width, rows, step, 0, nullptr, nullptr, 1); break;
    }
    if (rcOut) *rcOut = rc;
    std::vector<uint8_t> v;
    // A failure yields an empty vector; callers that need the code pass rcOut.
    if (rc == 0 && out) v.assign(out, out + len);
    // The encoder allocates the output, so it is released here once copied, also when an error
    // left a buffer behind.
    if (out) KsMemFree(out);
    return v;
}

// Each band gets its own encoder call, so a strip can be decoded without its neighbours. rps must
// not be 0, and the last band may be shorter. A failed band leaves an empty strip, which keeps the
// numbering in step with the rows.
inline std::vector<std::vector<uint8_t>> EncodeStrips(Coder c, const Page &page, uint32_t rps) {
    std::vector<std::vector<uint8_t>> strips;
    for (uint32_t y = 0; y < page.height; y += rps)
        strips.push_back(Encode(c, page, y, std::min(rps, page.height - y)));
    return strips;
}

}  // namespace faxtest

#endif
