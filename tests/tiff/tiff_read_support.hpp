// Helpers of the page-reading tests: a page read through the module as a host reads it, the same
// page read by libtiff and turned into the common pixel layout, a comparison of the two, and
// pages written by libtiff with every layout the reader knows.
#ifndef TIFF_READ_SUPPORT_HPP
#define TIFF_READ_SUPPORT_HPP

#include <tiffio.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tifftest.hpp"

namespace tifread {

using tifftest::Opened;
using tifftest::Query;

// A page read through the module: the open's and the read's status, the page as the module
// describes it and the caller's buffer (with guard bytes behind it checked).
struct ModulePage {
    // openRc also takes the status of selecting a later page. readRc keeps its initial 0 when the
    // open or the selection failed, so openRc has to be looked at first.
    KsRc openRc = 0, readRc = 0;
    uint32_t width = 0, height = 0, bpp = 0, stride = 0;
    std::vector<uint8_t> pixels;
    bool guardIntact = true;
};

// A write that runs up to 64 bytes past the last row lands here and shows, unless it happens to
// store the fill value.
constexpr size_t kGuard = 64;

// Opens, selects the page, asks for its geometry and sizes the buffer from those answers. An early
// return leaves the geometry 0 and the pixels empty.
inline ModulePage ReadWithModule(const std::string &path, uint32_t page = 1, RixProgressProc progress = nullptr) {
    ModulePage m;
    Opened o(path, RIXOPEN_READ | RIXOPEN_COUNT_PAGES);
    m.openRc = o.rc;
    if (o.rc != KS_OK) return m;
    RixHandle *h = o.handle;
    // Selecting comes before the queries, which must describe the page that is going to be read.
    if (page != 1) {
        m.openRc = tifftest::SetPage(h, page);
        if (m.openRc != KS_OK) return m;
    }
    h->progress.proc = progress;
    m.width = Query(h, RIXATTR_WIDTH);
    m.height = Query(h, RIXATTR_HEIGHT);
    m.bpp = Query(h, RIXATTR_BITS_PER_PIXEL);
    m.stride = static_cast<uint32_t>(rixtest::CommonStride(m.width, m.bpp));
    // Widened before the multiplication, so the size of a huge page does not wrap at 32 bits and
    // slip under the limit below.
    size_t size = static_cast<size_t>(m.stride) * m.height;
    // A page too large to hold is read into a small buffer: it must be refused before any write.
    if (size > (256u << 20)) size = 4096;
    std::vector<uint8_t> buf(size + kGuard, 0xA5);
    m.readRc = h->procs.Read(h, buf.data());
    for (size_t i = size; i < buf.size(); ++i)
        if (buf[i] != 0xA5) m.guardIntact = false;
    // Cuts the guard off again. After the small-buffer case pixels is shorter than stride *
    // height, so such a page must not be given to Difference.
    buf.resize(size);
    m.pixels = std::move(buf);
    return m;
}

// A page read by libtiff (TIFFReadEncodedStrip), turned into the module's layout: rows of the
// common stride, bottom row first for Orientation 1 (the orientations the module fills
// bottom-up), 1 = white for bilevel pages, gray 0 = black, B, G, R for colour, CMYK through the
// module's conversion. JPEG YCbCr pages are converted to RGB by libtiff.
struct PeerPage {
    // Stays false for a file that does not open, a missing page, tiles, separate planes, an
    // unhandled depth or a strip that fails to decode.
    bool ok = false;
    uint32_t width = 0, height = 0, bpp = 0, stride = 0;
    bool jpeg = false;
    std::vector<uint8_t> pixels;
};

// The handlers are global to libtiff: after the first call its messages stay off for the rest of
// the process.
inline void QuietLibtiff() {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
}

// Decodes all strips into one block of stored rows, then rearranges that block row by row into the
// common layout.
inline PeerPage ReadWithLibtiff(const std::string &path, uint32_t page = 1) {
    QuietLibtiff();
    PeerPage p;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t) return p;
    // libtiff counts directories from 0, the callers count pages from 1.
    if (!TIFFSetDirectory(t, static_cast<tdir_t>(page - 1)) || TIFFIsTiled(t)) {
        TIFFClose(t);
        return p;
    }
    uint32_t w = 0, h = 0;
    uint16_t bps = 1, spp = 1, photometric = 1, compression = 1, orientation = 1, planar = 1;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    // Photometric has no libtiff default, so a missing tag is caught by the return value and read
    // as 1, black is zero.
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = 1;
    // 16-bit samples are compared by their high bytes (RGB only).
    if (planar != 1 || (bps != 1 && bps != 4 && bps != 8 && !(bps == 16 && spp == 3))) {
        TIFFClose(t);
        return p;
    }
    p.jpeg = compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG;
    // Has to come before the size calls below: in RGB mode libtiff reports and delivers three full
    // samples per pixel instead of subsampled YCbCr data.
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    const tmsize_t scanline = TIFFScanlineSize(t);
    // One strip more than the rows need: the loop may start a strip just before the end of the
    // rows, and a whole decoded strip must still fit behind that point.
    std::vector<uint8_t> raw(static_cast<size_t>(scanline) * h + TIFFStripSize(t));
    size_t at = 0;
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(t) && at < static_cast<size_t>(scanline) * h; ++s) {
        tmsize_t n = TIFFReadEncodedStrip(t, s, raw.data() + at, -1);
        if (n < 0) {
            TIFFClose(t);
            return p;
        }
        at += static_cast<size_t>(n);
    }
    TIFFClose(t);
    p.width = w;
    p.height = h;
    // One-sample pages keep their depth. Everything else becomes 24 bits, including CMYK and
    // 16-bit RGB.
    p.bpp = spp == 1 ? bps : 24;
    const bool wide = bps == 16;
    p.stride = static_cast<uint32_t>(rixtest::CommonStride(w, p.bpp));
    p.pixels.assign(static_cast<size_t>(p.stride) * h, 0);
    // Stored row 0 goes to the last row of the buffer here: with 23 rows, row 0 lands in row 22
    // and row 22 in row 0.
    const bool bottomUp = orientation == 1 || orientation == 6 || orientation == 8;
    const size_t rowBytes = (static_cast<size_t>(w) * p.bpp + 7) / 8;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t *src = raw.data() + static_cast<size_t>(y) * scanline;
        uint8_t *dst = p.pixels.data() + static_cast<size_t>(bottomUp ? h - 1 - y : y) * p.stride;
        if (spp == 1) {
            // The inversion also flips the unused bits of the last byte, which Difference masks
            // out.
            for (size_t i = 0; i < rowBytes; ++i)
                dst[i] = photometric == PHOTOMETRIC_MINISWHITE ? static_cast<uint8_t>(~src[i]) : src[i];
        } else if (photometric == PHOTOMETRIC_SEPARATED) {
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t *s = src + static_cast<size_t>(x) * spp;
                // Three quarters of the black are added to each ink, capped at 255. Cyan 100 with
                // black 80 gives k = 60 and red 255 - 160 = 95.
                uint32_t k = 3u * s[3] / 4;
                auto ink = [k](uint32_t v) { return static_cast<uint8_t>(255 - std::min<uint32_t>(v + k, 255)); };
                dst[3 * x] = ink(s[2]);
                dst[3 * x + 1] = ink(s[1]);
                dst[3 * x + 2] = ink(s[0]);
            }
        } else if (wide) {
            // libtiff hands out 16-bit samples in the machine's byte order, so the shift yields
            // the high byte for either file order: 0x1234 becomes 0x12.
            const uint16_t *s16 = reinterpret_cast<const uint16_t *>(src);
            for (uint32_t x = 0; x < w; ++x) {
                dst[3 * x] = static_cast<uint8_t>(s16[3 * x + 2] >> 8);
                dst[3 * x + 1] = static_cast<uint8_t>(s16[3 * x + 1] >> 8);
                dst[3 * x + 2] = static_cast<uint8_t>(s16[3 * x] >> 8);
            }
        } else {
            // Converted JPEG pixels are 3 bytes apart whatever spp says. Other pages step by spp,
            // which skips extra samples behind the first three.
            const uint32_t step = (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR) ? 3 : spp;
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t *s = src + static_cast<size_t>(x) * step;
                dst[3 * x] = s[2];
                dst[3 * x + 1] = s[1];
                dst[3 * x + 2] = s[0];
            }
        }
    }
    p.ok = true;
    return p;
}

// The first difference of two pages over the pixels of each row (padding bits left out);
// "" when every sample is within `tolerance`.
inline std::string Difference(const ModulePage &m, const PeerPage &p, int tolerance = 0) {
    // Equal geometry is what lets the loops below index both buffers alike. Two failed reads are
    // both 0x0x0 and compare as equal, so the status fields need checking separately.
    if (m.width != p.width || m.height != p.height || m.bpp != p.bpp)
        return "geometry " + std::to_string(m.width) + "x" + std::to_string(m.height) + "x" + std::to_string(m.bpp) +
               " vs " + std::to_string(p.width) + "x" + std::to_string(p.height) + "x" + std::to_string(p.bpp);
    const uint64_t bits = static_cast<uint64_t>(m.width) * m.bpp;
    const size_t full = bits / 8;
    // Keeps the used high bits of a partial last byte: 37 bits leave 5, and 0xFF00 >> 5 cut to a
    // byte is 0xF8. With no bits left over the mask is 0.
    const uint8_t lastMask = static_cast<uint8_t>(0xFF00u >> (bits % 8));
    int worst = 0;
    std::string first;
    for (uint32_t y = 0; y < m.height; ++y) {
        const uint8_t *a = m.pixels.data() + static_cast<size_t>(y) * m.stride;
        const uint8_t *b = p.pixels.data() + static_cast<size_t>(y) * p.stride;
        // Runs one past the full bytes to reach the partial one. The break on mask 0 comes before
        // the access, since that byte may lie behind the row.
        for (size_t i = 0; i <= full; ++i) {
            uint8_t mask = i < full ? 0xFF : lastMask;
            if (mask == 0) break;
            int d = std::abs(int(a[i] & mask) - int(b[i] & mask));
            // The largest difference is taken over the whole page, the message from the first byte
            // above the tolerance: differences 1, 5, 9 at tolerance 2 report the 5 and a largest
            // of 9.
            if (d > worst) worst = d;
            if (d > tolerance && first.empty())
                first = "row " + std::to_string(y) + " byte " + std::to_string(i) + ": " + std::to_string(a[i] & mask) +
                        " vs " + std::to_string(b[i] & mask);
        }
    }
    return first.empty() ? "" : first + " (largest difference " + std::to_string(worst) + ")";
}

// ---- Pages written by libtiff ----------------------------------------------------------------

enum class Kind { Bilevel, Gray4, Gray8, Palette4, Palette8, Rgb, Cmyk };

inline const char *KindName(Kind k) {
    switch (k) {
    case Kind::Bilevel: return "1-bit";
    case Kind::Gray4: return "gray4";
    case Kind::Gray8: return "gray8";
    case Kind::Palette4: return "palette4";
    case Kind::Palette8: return "palette8";
    case Kind::Rgb: return "rgb";
    case Kind::Cmyk: return "cmyk";
    }
    return "?";
}

struct Codec {
    const char *name;
    uint16_t compression;
    uint16_t predictor;  // 1 none, 2 horizontal differencing
};

struct Layout {
    Kind kind;
    Codec codec;
    bool bigEndian;
    bool manyStrips;
    bool fillOrder2;
    // Matters for bilevel and gray pages; WritePage replaces the photometric value for the other
    // kinds.
    bool whiteIsZero;
    // 37 pixels leave a partial last byte at 1 and 4 bits, and 23 rows in strips of 5 leave a last
    // strip of 3.
    uint32_t width = 37, height = 23;
    bool smooth = false;  // gradients without edges (for JPEG), whatever the compression
};

// Bits per sample, not per pixel: an RGB page gives 8 here and 24 in the page structures.
inline uint16_t Bits(Kind k) {
    switch (k) {
    case Kind::Bilevel: return 1;
    case Kind::Gray4:
    case Kind::Palette4: return 4;
    default: return 8;
    }
}

// Pixel values with runs and edges (for the fax and run-length coders) and smooth gradients
// (for JPEG): sample s of pixel (x, y).
inline uint8_t Sample(const Layout &l, uint32_t x, uint32_t y, uint32_t s) {
    // At the default size the largest RGB value is 20 + 36 * 3 + 22 * 2 + 2 * 20 = 212, so the
    // gradient does not wrap into an edge that lossy coding would blur.
    if (l.smooth || l.codec.compression == COMPRESSION_JPEG) return static_cast<uint8_t>(20 + x * 3 + y * 2 + s * 20);
    switch (l.kind) {
    // Blocks of 5 by 3 pixels plus a diagonal. Pixel (10, 3) gives 2 + 1 = 3 and is set, (7, 4)
    // gives 1 + 1 = 2 and is not.
    case Kind::Bilevel: return ((x / 5 + y / 3) % 3 == 0 || x == y) ? 1 : 0;
    case Kind::Gray4:
    case Kind::Palette4: return static_cast<uint8_t>(((x / 3) * 5 + y + s) & 15);
    default: return static_cast<uint8_t>(((x / 2) * 37 + y * 11 + s * 71) & 0xFF);
    }
}

// Writes one page of the layout with libtiff; false when libtiff refuses it.
inline bool WritePage(TIFF *t, const Layout &l) {
    const uint16_t bits = Bits(l.kind);
    uint16_t spp = 1, photometric = l.whiteIsZero ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
    if (l.kind == Kind::Palette4 || l.kind == Kind::Palette8) photometric = PHOTOMETRIC_PALETTE;
    if (l.kind == Kind::Rgb) spp = 3, photometric = PHOTOMETRIC_RGB;
    if (l.kind == Kind::Cmyk) spp = 4, photometric = PHOTOMETRIC_SEPARATED;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Set before the predictor and the JPEG tags, which belong to the codec and are unknown to
    // libtiff until it is chosen.
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.codec.compression);
    if (l.fillOrder2) TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    if (l.codec.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, l.codec.predictor);
    if (l.codec.compression == COMPRESSION_JPEG) {
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
        // The file stores YCbCr, while the RGB colour mode lets the rows below be handed over as
        // plain RGB; libtiff converts them.
        if (l.kind == Kind::Rgb) {
            photometric = PHOTOMETRIC_YCBCR;
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
    }
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    if (l.kind == Kind::Rgb && l.codec.compression == COMPRESSION_JPEG)
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    uint32_t rps = l.height;
    // JPEG strips need a multiple of 16 rows, the height of a coded block group with 2x2
    // subsampling.
    if (l.manyStrips) rps = l.codec.compression == COMPRESSION_JPEG ? 16 : 5;
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
    if (photometric == PHOTOMETRIC_PALETTE) {
        uint32_t n = 1u << bits;
        std::vector<uint16_t> r(n), g(n), b(n);
        for (uint32_t i = 0; i < n; ++i) {
            // Red rises, green falls and blue jumps, so exchanged channels show. Entry 3 of 16 is
            // 13107, 52428, 23757.
            r[i] = static_cast<uint16_t>(i * 65535 / (n - 1));
            g[i] = static_cast<uint16_t>((n - 1 - i) * 65535 / (n - 1));
            b[i] = static_cast<uint16_t>((i * 7919) & 0xFFFF);
        }
        TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    const tmsize_t scanline = TIFFScanlineSize(t);
    std::vector<uint8_t> row(static_cast<size_t>(scanline));
    for (uint32_t y = 0; y < l.height; ++y) {
        // Samples below 8 bits are ORed into the row, so bits of the row before must be gone.
        std::fill(row.begin(), row.end(), 0);
        for (uint32_t x = 0; x < l.width; ++x)
            for (uint32_t s = 0; s < spp; ++s) {
                uint8_t v = Sample(l, x, y, s);
                if (bits == 8) {
                    row[static_cast<size_t>(x) * spp + s] = v;
                } else if (bits == 4) {
                    row[x / 2] |= static_cast<uint8_t>(x % 2 ? v : v << 4);
                } else if (v) {
                    // Pixels are packed from the high bit down even for FillOrder 2; libtiff
                    // reverses the bits when it writes.
                    row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                }
            }
        if (TIFFWriteScanline(t, row.data(), y, 0) < 0) return false;
    }
    // Finishes this page, so another call on the same handle appends the next one.
    return TIFFWriteDirectory(t) != 0;
}

inline bool WriteLayout(const std::string &path, const Layout &l) {
    QuietLibtiff();
    // The second letter of the mode sets the file's byte order: b for big-endian, l for
    // little-endian.
    TIFF *t = TIFFOpen(path.c_str(), l.bigEndian ? "wb" : "wl");
    if (!t) return false;
    bool ok = WritePage(t, l);
    TIFFClose(t);
    return ok;
}

// Label for test messages, such as "gray8 lzw II strips". Size and smooth are not part of it, so
// layouts differing just there read alike.
inline std::string Describe(const Layout &l) {
    return std::string(KindName(l.kind)) + " " + l.codec.name + (l.bigEndian ? " MM" : " II") +
           (l.manyStrips ? " strips" : " one-strip") + (l.fillOrder2 ? " fill2" : "") +
           (l.whiteIsZero ? " white-is-zero" : "");
}

}  // namespace tifread

#endif
