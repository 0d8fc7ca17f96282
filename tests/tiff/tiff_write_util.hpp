// Helpers of the TIFF writing tests: pages written through the module as a host writes them,
// the pixels each page should carry, and libtiff reading them back.
#ifndef TIFF_WRITE_UTIL_HPP
#define TIFF_WRITE_UTIL_HPP

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "tifftest.hpp"

namespace tiffwrite {

using WriteFn = KsRc (*)(RixHandle *, const void *);

inline WriteFn Write() {
    static WriteFn fn = tifftest::Module().module.get<WriteFn>("TifWrite");
    return fn;
}

// What the host sets before a TifWrite.
struct PageDesc {
    uint32_t width = 16, height = 8, bpp = 1, color = RIXCOLOR_BILEVEL, compression = 0;
    uint32_t rowsPerStrip = 0, widthAlignment = 0, heightAlignment = 0;
    uint32_t xres = 0, yres = 0, quality = 0;
    uint32_t level = 6;
    bool smooth = false;  // a gentle gradient (JPEG pages) instead of a busy pattern
    uint32_t seed = 1;
};

inline std::vector<uint8_t> TestPalette(uint32_t entries) {
    std::vector<uint8_t> p(entries * 4);
    for (uint32_t i = 0; i < entries; ++i) {
        p[4 * i] = static_cast<uint8_t>(i * 3 + 1);      // blue
        p[4 * i + 1] = static_cast<uint8_t>(255 - i);    // green
        p[4 * i + 2] = static_cast<uint8_t>(i * 7 + 5);  // red
        p[4 * i + 3] = 0;
    }
    return p;
}

inline size_t Stride(uint32_t w, uint32_t bpp) { return rixtest::CommonStride(w, bpp); }

// Pixels of a page in the common layout (bottom row first, B, G, R), exactly stride x height
// bytes so that a read past them is caught by the sanitizer build.
inline std::vector<uint8_t> MakePixels(const PageDesc &d) {
    const size_t stride = Stride(d.width, d.bpp);
    std::vector<uint8_t> px(stride * d.height);
    uint32_t s = d.seed * 2654435761u;
    for (uint32_t y = 0; y < d.height; ++y) {
        uint8_t *row = px.data() + static_cast<size_t>(d.height - 1 - y) * stride;  // image row y from the top
        for (uint32_t x = 0; x < d.width; ++x) {
            s = s * 1103515245u + 12345u;
            uint32_t noise = s >> 16;
            uint32_t v;
            if (d.smooth)
                v = x * 200 / (d.width > 1 ? d.width - 1 : 1) + y * 40 / (d.height > 1 ? d.height - 1 : 1) + d.seed * 5;
            else
                v = (x / (1 + (y + d.seed) % 5) + y / 3 + (noise % 17 == 0 ? 1 : 0)) * 37 + d.seed;
            if (d.bpp == 1) {
                if ((v / 37) & 1) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            } else if (d.bpp == 4) {
                row[x / 2] |= static_cast<uint8_t>((v & 0x0F) << (x % 2 ? 0 : 4));
            } else if (d.bpp == 8) {
                row[x] = static_cast<uint8_t>(v);
            } else {
                row[3 * x] = static_cast<uint8_t>(v);
                row[3 * x + 1] = static_cast<uint8_t>(d.smooth ? 255 - v : v * 5 + y);
                row[3 * x + 2] = static_cast<uint8_t>(d.smooth ? (y * 255 / (d.height > 1 ? d.height - 1 : 1)) : v ^ 0x5A);
            }
        }
        // Row padding holds junk: it is no pixel and must not show anywhere.
        for (size_t b = (static_cast<size_t>(d.width) * d.bpp + 7) / 8; b < stride; ++b) row[b] = 0xA5;
        if (d.bpp < 8 && (d.width * d.bpp) % 8) {
            uint32_t used = (d.width * d.bpp) % 8;
            row[(d.width * d.bpp) / 8] |= static_cast<uint8_t>(0xA5 >> used) & static_cast<uint8_t>(0xFF >> used);
        }
    }
    return px;
}

// The page as written: the caller's pixels, widened and heightened by white pixels.
struct Expected {
    uint32_t width, height, bpp;
    std::vector<uint8_t> rows;  // top row first, (width x bpp + 7) / 8 bytes a row, B, G, R
    size_t rowBytes() const { return (static_cast<size_t>(width) * bpp + 7) / 8; }
};

inline uint32_t AlignedWidth(const PageDesc &d) {
    uint32_t n = d.bpp == 24 ? 0 : d.widthAlignment;
    if (d.bpp == 1 && n) return d.width + n - d.width % n;
    if (d.bpp == 8 && n >= 8) return d.width + n / 8 - d.width % (n / 8);
    return d.width;
}
inline uint32_t AlignedHeight(const PageDesc &d) {
    uint32_t n = d.bpp == 1 ? d.heightAlignment : 0;
    return n ? d.height + n - d.height % n : d.height;
}

inline Expected ExpectedPage(const PageDesc &d, const std::vector<uint8_t> &px) {
    Expected e{AlignedWidth(d), AlignedHeight(d), d.bpp, {}};
    const size_t rb = e.rowBytes(), stride = Stride(d.width, d.bpp);
    e.rows.assign(rb * e.height, 0xFF);
    const uint32_t added = e.height - d.height;
    for (uint32_t y = added; y < e.height; ++y) {
        const uint8_t *src = px.data() + static_cast<size_t>(d.height - 1 - (y - added)) * stride;
        uint8_t *dst = e.rows.data() + static_cast<size_t>(y) * rb;
        for (uint32_t x = 0; x < d.width; ++x) {
            if (d.bpp == 1) {
                if (!(src[x / 8] & (0x80 >> (x % 8)))) dst[x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
            } else if (d.bpp == 4) {
                dst[x / 2] = static_cast<uint8_t>((dst[x / 2] & (x % 2 ? 0xF0 : 0x0F)) |
                                                  (src[x / 2] & (x % 2 ? 0x0F : 0xF0)));
            } else {
                memcpy(dst + x * (d.bpp / 8), src + x * (d.bpp / 8), d.bpp / 8);
            }
        }
    }
    return e;
}

// Messages libtiff gives while a test reads a file.
inline std::vector<std::string> &PeerMessages() {
    static std::vector<std::string> messages;
    return messages;
}
inline void CollectMessage(const char *module, const char *fmt, va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    PeerMessages().push_back(std::string(module ? module : "") + ": " + buf);
}
struct PeerMessageCatcher {
    TIFFErrorHandler oldWarning, oldError;
    PeerMessageCatcher() {
        PeerMessages().clear();
        oldWarning = TIFFSetWarningHandler(CollectMessage);
        oldError = TIFFSetErrorHandler(CollectMessage);
    }
    ~PeerMessageCatcher() {
        TIFFSetWarningHandler(oldWarning);
        TIFFSetErrorHandler(oldError);
    }
};

// One page as libtiff reads it: rows top first in the file's sample order (R, G, B), or, for
// JPEG pages, RGBA pixels from libtiff's RGBA interface.
struct PeerPage {
    uint32_t width = 0, height = 0, bps = 0, spp = 0, photometric = 0, compression = 0, rowsPerStrip = 0;
    uint32_t strips = 0;
    std::vector<uint8_t> rows;
    std::vector<uint32_t> rgba;
    bool ok = false;
};

inline std::vector<PeerPage> PeerRead(const std::string &path) {
    std::vector<PeerPage> pages;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t) return pages;
    do {
        PeerPage p;
        uint16_t v16 = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.height);
        TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &v16);
        p.bps = v16;
        TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &v16);
        p.spp = v16;
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &v16);
        p.photometric = v16;
        TIFFGetField(t, TIFFTAG_COMPRESSION, &v16);
        p.compression = v16;
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &p.rowsPerStrip);
        p.strips = TIFFNumberOfStrips(t);
        p.ok = true;
        if (p.compression == COMPRESSION_OJPEG) {
            p.rgba.resize(static_cast<size_t>(p.width) * p.height);
            p.ok = TIFFReadRGBAImageOriented(t, p.width, p.height, p.rgba.data(), ORIENTATION_TOPLEFT, 0) == 1;
        } else {
            const size_t line = static_cast<size_t>(TIFFScanlineSize(t));
            p.rows.resize(line * p.height);
            for (uint32_t y = 0; y < p.height && p.ok; ++y)
                p.ok = TIFFReadScanline(t, p.rows.data() + y * line, y, 0) == 1;
        }
        pages.push_back(std::move(p));
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return pages;
}

// Compares libtiff's page with the expected one: exactly, bits beyond the width masked;
// photometric 0 pages carry 1-bit pixels inverted; 24-bit rows are R, G, B in the file.
inline ::testing::AssertionResult SamePixels(const Expected &e, const PeerPage &p) {
    if (p.width != e.width || p.height != e.height)
        return ::testing::AssertionFailure() << "size " << p.width << "x" << p.height << ", expected " << e.width << "x"
                                             << e.height;
    const size_t rb = e.rowBytes();
    for (uint32_t y = 0; y < e.height; ++y) {
        const uint8_t *want = e.rows.data() + y * rb;
        const uint8_t *got = p.rows.data() + y * rb;
        for (size_t b = 0; b < rb; ++b) {
            uint8_t w = want[b], g = got[b];
            if (e.bpp == 24) {
                size_t px = b / 3, c = b % 3;
                w = want[px * 3 + 2 - c];
            }
            if (e.bpp == 1 && p.photometric == PHOTOMETRIC_MINISWHITE) g = static_cast<uint8_t>(~g);
            uint8_t mask = 0xFF;
            if (b == rb - 1 && (static_cast<size_t>(e.width) * e.bpp) % 8)
                mask = static_cast<uint8_t>(0xFF << (8 - (e.width * e.bpp) % 8));
            if ((w & mask) != (g & mask))
                return ::testing::AssertionFailure() << "row " << y << " byte " << b << ": " << int(g & mask)
                                                     << ", expected " << int(w & mask);
        }
    }
    return ::testing::AssertionSuccess();
}

// JPEG pages: every sample within `tolerance`, and the mean difference small.
inline ::testing::AssertionResult ClosePixels(const Expected &e, const PeerPage &p, int tolerance) {
    if (p.width != e.width || p.height != e.height || p.rgba.size() != static_cast<size_t>(e.width) * e.height)
        return ::testing::AssertionFailure() << "size " << p.width << "x" << p.height;
    const size_t rb = e.rowBytes();
    double sum = 0;
    int worst = 0;
    for (uint32_t y = 0; y < e.height; ++y) {
        for (uint32_t x = 0; x < e.width; ++x) {
            const uint32_t px = p.rgba[static_cast<size_t>(y) * e.width + x];
            const uint8_t *w = e.rows.data() + y * rb + x * (e.bpp / 8);
            int want[3], got[3] = {static_cast<int>(TIFFGetR(px)), static_cast<int>(TIFFGetG(px)),
                                   static_cast<int>(TIFFGetB(px))};
            if (e.bpp == 24) {
                want[0] = w[2];
                want[1] = w[1];
                want[2] = w[0];
            } else {
                want[0] = want[1] = want[2] = w[0];
            }
            for (int c = 0; c < 3; ++c) {
                int d = std::abs(want[c] - got[c]);
                worst = std::max(worst, d);
                sum += d;
            }
        }
    }
    const double mean = sum / (3.0 * e.width * e.height);
    if (worst > tolerance || mean > tolerance / 6.0)
        return ::testing::AssertionFailure() << "worst difference " << worst << ", mean " << mean;
    return ::testing::AssertionSuccess();
}

// A file opened for writing through TifOpen on a descriptor.
struct Writer {
    int fd = -1;
    RixHandle *h = nullptr;
    KsRc rc = 0;
    explicit Writer(const std::string &path) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        rc = tifftest::Module().open(fd, &h, RIXOPEN_WRITE, 0);
    }
    ~Writer() { close(); }
    KsRc close() {
        KsRc r = 0;
        if (h) r = h->procs.Close(h);
        h = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
        return r;
    }
    KsRc set(uint32_t id, uint32_t v) { return h->procs.SetAttr(h, id, 4, &v); }
    // Sets the page description (and a palette for palette pages) and writes the pixels.
    KsRc page(const PageDesc &d, const std::vector<uint8_t> &px) {
        set(RIXATTR_WIDTH, d.width);
        set(RIXATTR_HEIGHT, d.height);
        set(RIXATTR_BITS_PER_PIXEL, d.bpp);
        set(RIXATTR_COLOR_TYPE, d.color);
        set(RIXATTR_COMPRESSION, d.compression);
        set(RIXATTR_TIFF_ROWS_PER_STRIP, d.rowsPerStrip);
        set(RIXATTR_TIFF_WIDTH_ALIGNMENT, d.widthAlignment);
        set(RIXATTR_TIFF_HEIGHT_ALIGNMENT, d.heightAlignment);
        set(RIXATTR_X_RESOLUTION, d.xres);
        set(RIXATTR_Y_RESOLUTION, d.yres);
        set(RIXATTR_QUALITY, d.quality);
        set(RIXATTR_TIFF_LEVEL, d.level);
        if (d.color == RIXCOLOR_PALETTE) {
            std::vector<uint8_t> pal = TestPalette(1u << d.bpp);
            h->procs.SetAttr(h, RIXATTR_COLOR_MAP, static_cast<uint32_t>(pal.size()), pal.data());
        }
        return Write()(h, px.data());
    }
};

// Runs a peer tool on the file; answers its output (standard error included) and exit status.
inline int Tool(const std::string &cmd, const std::string &path, std::string &out) {
    return rixtest::Run(cmd + " '" + path + "'", &out);
}

// The one warning every old-style JPEG page (Compression 6, as the module writes JPEG) gets
// from libtiff and the tools built on it.
inline bool IsOldJpegNotice(const std::string &line) {
    return line.find("Deprecated and troublesome old-style JPEG") != std::string::npos;
}

// Whether the output of a peer tool carries a warning or an error (other than the notice above).
inline bool Complains(const std::string &out) {
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        const std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        if (IsOldJpegNotice(line)) continue;
        if (line.find("arning") != std::string::npos || line.find("rror") != std::string::npos ||
            line.find("nknown") != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace tiffwrite

#endif
