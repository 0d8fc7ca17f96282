// libtiff as the peer of the strip codecs: it writes strips whose raw bytes the decoders get,
// and decodes raw strips that the encoders made.
#ifndef TIF_STRIP_PEER_HPP
#define TIF_STRIP_PEER_HPP

#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rixtest.hpp"

namespace tifpeer {

using Bytes = std::vector<uint8_t>;

// One description of the image drives both directions. SetFields turns it into tags, while
// EncodeStrips and DecodeStrips take the row size and the rows per strip from the same object, so
// tags and buffers agree. bigEndian is no tag: it only picks the mode in which the file is
// created.
struct Layout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bitsPerSample = 8;
    uint16_t samplesPerPixel = 1;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t compression = COMPRESSION_LZW;
    uint16_t predictor = 1;
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    uint32_t rowsPerStrip = 0;  // 0: the whole height
    bool bigEndian = false;

    // Rounds a row up to whole bytes: width 9 at 1 bit and one sample gives (9 + 7) / 8 = 2. The
    // cast comes first so that the product is formed in size_t.
    size_t RowBytes() const {
        return (static_cast<size_t>(width) * bitsPerSample * samplesPerPixel + 7) / 8;
    }
    uint32_t Rows() const { return rowsPerStrip ? rowsPerStrip : height; }
};

// The handlers belong to the whole process, not to one file. With them off, refusals show only in
// the return values.
inline void SilenceLibtiff() {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
}

// Needs a handle open for writing, before its first strip. Compression is set ahead of the
// predictor because libtiff knows the predictor tag only once a codec that has it is chosen.
inline void SetFields(TIFF *t, const Layout &l) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bitsPerSample);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samplesPerPixel);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    TIFFSetField(t, TIFFTAG_FILLORDER, l.fillOrder);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.Rows());
    if (l.samplesPerPixel == 4 && l.photometric == PHOTOMETRIC_RGB) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (l.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, l.predictor);
}

// libtiff encodes `pixels` (file layout, rows packed, first row first) strip by strip; answers
// the raw bytes of every strip as stored.
inline std::vector<Bytes> EncodeStrips(const Layout &l, const Bytes &pixels) {
    rixtest::TempDir dir;
    const std::string path = dir.file("peer.tif");
    std::vector<Bytes> strips;
    // In libtiff modes the second letter is the byte order of the file: "wb" is big-endian, not
    // binary, and "wl" is little-endian.
    TIFF *t = TIFFOpen(path.c_str(), l.bigEndian ? "wb" : "wl");
    if (!t) return strips;
    SetFields(t, l);
    const size_t rowBytes = l.RowBytes();
    const uint32_t rows = l.Rows();
    uint32_t strip = 0;
    for (uint32_t y = 0; y < l.height; y += rows, strip++) {
        // The last strip may be short: height 7 with 3 rows per strip gives 3, 3 and 1.
        uint32_t n = std::min(rows, l.height - y);
        // pixels must hold height times RowBytes() bytes. The copy gives libtiff a buffer it may
        // change in place.
        Bytes chunk(pixels.begin() + static_cast<ptrdiff_t>(y * rowBytes),
                    pixels.begin() + static_cast<ptrdiff_t>((y + n) * rowBytes));
        if (TIFFWriteEncodedStrip(t, strip, chunk.data(), static_cast<tmsize_t>(chunk.size())) < 0) {
            TIFFClose(t);
            return {};
        }
    }
    // Closing writes out the directory, which the second open needs to find the strips.
    TIFFClose(t);
    t = TIFFOpen(path.c_str(), "r");
    if (!t) return strips;
    for (uint32_t s = 0; s < TIFFNumberOfStrips(t); s++) {
        uint64_t *counts = nullptr;
        TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
        Bytes raw(counts[s]);
        tmsize_t got = TIFFReadRawStrip(t, s, raw.data(), static_cast<tmsize_t>(raw.size()));
        // A strip that cannot be read stays in the list as an empty one, so that index and strip
        // number still match.
        raw.resize(got < 0 ? 0 : static_cast<size_t>(got));
        strips.push_back(std::move(raw));
    }
    TIFFClose(t);
    return strips;
}

// libtiff decodes raw strips of the layout; answers the pixels in file layout, or an empty
// vector when libtiff refuses a strip.
inline Bytes DecodeStrips(const Layout &l, const std::vector<Bytes> &strips) {
    rixtest::TempDir dir;
    const std::string path = dir.file("ours.tif");
    TIFF *t = TIFFOpen(path.c_str(), l.bigEndian ? "wb" : "wl");
    if (!t) return {};
    SetFields(t, l);
    // The strips are stored as they are, so they must already be coded with the compression,
    // predictor and fill order of the layout.
    for (uint32_t s = 0; s < strips.size(); s++)
        TIFFWriteRawStrip(t, s, const_cast<uint8_t *>(strips[s].data()), static_cast<tmsize_t>(strips[s].size()));
    TIFFClose(t);
    t = TIFFOpen(path.c_str(), "r");
    if (!t) return {};
    const size_t rowBytes = l.RowBytes();
    Bytes out(rowBytes * l.height);
    const uint32_t rows = l.Rows();
    // There must be no more strips than the height needs, as l.height - y is unsigned. Rows that
    // no strip covers stay zero.
    for (uint32_t s = 0, y = 0; s < strips.size(); s++, y += rows) {
        uint32_t n = std::min(rows, l.height - y);
        if (TIFFReadEncodedStrip(t, s, out.data() + y * rowBytes, static_cast<tmsize_t>(n * rowBytes)) < 0) {
            TIFFClose(t);
            return {};
        }
    }
    TIFFClose(t);
    return out;
}

// Pixels with runs, ramps and noise, so that every code path of the coders is used.
inline Bytes TestPixels(size_t count, uint32_t seed) {
    // The generator is used without a distribution, so a count and seed give the same bytes with
    // every standard library.
    Bytes p(count);
    std::mt19937 rng(seed);
    size_t i = 0;
    while (i < count) {
        const uint32_t mode = rng() % 4;
        // Stretches are 1 to 300 long, cut at the end of the buffer. Beyond 256 a ramp passes
        // through every byte value and wraps.
        const size_t len = std::min<size_t>(count - i, 1 + rng() % 300);
        const uint8_t base = static_cast<uint8_t>(rng());
        for (size_t k = 0; k < len; k++, i++) {
            switch (mode) {
            case 0: p[i] = base; break;
            case 1: p[i] = static_cast<uint8_t>(base + k); break;
            case 2: p[i] = static_cast<uint8_t>(rng()); break;
            default: p[i] = static_cast<uint8_t>(base + (rng() % 4)); break;
            }
        }
    }
    return p;
}

}  // namespace tifpeer

#endif
