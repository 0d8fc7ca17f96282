// Helpers of the TIFF tests: the module loaded as a host loads it, files built byte by byte, and
// fixtures made by libtiff.
#ifndef TIFFTEST_HPP
#define TIFFTEST_HPP

#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rixframe.h"
#include "rixtest.hpp"

namespace tifftest {

using OpenFn = KsRc (*)(int32_t, RixHandle **, uint32_t, uint32_t);
using OpenXioFn = KsRc (*)(struct XioHandle *, RixHandle **, uint32_t);
using CheckFn = int32_t (*)(const void *, uint32_t);
using CloseFn = KsRc (*)(RixHandle *);
using QueryFn = KsRc (*)(RixHandle *, uint32_t, uint32_t, void *);
using SetFn = KsRc (*)(RixHandle *, uint32_t, uint32_t, const void *);

// librixtif.so and its exports, found with dlsym.
struct Tif {
    rixtest::Module module{"librixtif.so"};
    OpenFn open = module.get<OpenFn>("TifOpen");
    OpenXioFn openXio = module.get<OpenXioFn>("TifOpenXio");
    CheckFn check = module.get<CheckFn>("TifCheck");
    CloseFn close = module.get<CloseFn>("TifClose");
    QueryFn query = module.get<QueryFn>("TifQueryAttr");
    SetFn set = module.get<SetFn>("TifSetAttr");
};

// Loaded once per program and never unloaded, as a host keeps its modules: the trace instance
// that a failed open leaves initialised stays reachable.
inline Tif &Module() {
    static Tif *tif = new Tif;
    return *tif;
}

// One u32 attribute through the handle's QueryAttr slot; ~0u when the query fails.
inline uint32_t Query(RixHandle *h, uint32_t id, KsRc *rc = nullptr) {
    uint32_t v = 0;
    KsRc r = h->procs.QueryAttr(h, id, 4, &v);
    if (rc) *rc = r;
    return r == KS_OK ? v : ~0u;
}

inline std::string QueryText(RixHandle *h, uint32_t id, uint32_t length = 256) {
    std::vector<char> buf(length, 'x');
    if (h->procs.QueryAttr(h, id, length, buf.data()) != KS_OK) return "<error>";
    return std::string(buf.data());
}

inline KsRc SetPage(RixHandle *h, uint32_t page) { return h->procs.SetAttr(h, RIXATTR_PAGE, 4, &page); }

// Opens a file through TifOpen on a descriptor; the descriptor stays open for the handle's life.
struct Opened {
    rixtest::Fd fd;
    RixHandle *handle = nullptr;
    KsRc rc = 0;
    Opened(const std::string &path, uint32_t mode) : fd(path) { rc = Module().open(fd.get(), &handle, mode, 0); }
    ~Opened() {
        if (handle) handle->procs.Close(handle);
    }
};

// A TIFF file built byte by byte in either byte order: header, then blocks placed by the test.
class Bytes {
public:
    explicit Bytes(bool bigEndian) : be_(bigEndian) {}
    bool bigEndian() const { return be_; }
    size_t size() const { return data_.size(); }
    std::vector<unsigned char> &data() { return data_; }
    void u8(uint32_t v) { data_.push_back(static_cast<unsigned char>(v)); }
    void u16(uint32_t v) {
        if (be_) {
            u8(v >> 8);
            u8(v);
        } else {
            u8(v);
            u8(v >> 8);
        }
    }
    void u32(uint32_t v) {
        if (be_) {
            u16(v >> 16);
            u16(v & 0xFFFF);
        } else {
            u16(v & 0xFFFF);
            u16(v >> 16);
        }
    }
    void raw(const void *p, size_t n) {
        auto *b = static_cast<const unsigned char *>(p);
        data_.insert(data_.end(), b, b + n);
    }
    void header(uint32_t firstIfd) {
        raw(be_ ? "MM" : "II", 2);
        u16(42);
        u32(firstIfd);
    }
    void put32(size_t at, uint32_t v) {
        Bytes t(be_);
        t.u32(v);
        memcpy(&data_[at], t.data_.data(), 4);
    }
    void pad(size_t to) {
        while (data_.size() < to) u8(0);
    }

    // One IFD entry whose 4-byte field is given as bytes (left-justified).
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<unsigned char> field;  // 4 bytes, already in file order
    };
    // An entry with an inline SHORT, LONG or an offset.
    Entry shortEntry(uint16_t tag, uint32_t v) const {
        Bytes t(be_);
        t.u16(v);
        t.u16(0);
        return {tag, 3, 1, t.data_};
    }
    Entry longEntry(uint16_t tag, uint32_t v, uint16_t type = 4, uint32_t count = 1) const {
        Bytes t(be_);
        t.u32(v);
        return {tag, type, count, t.data_};
    }
    // Writes an IFD here: count, entries, next offset. Answers the offset of its next field.
    size_t ifd(const std::vector<Entry> &entries, uint32_t next = 0) {
        u16(static_cast<uint32_t>(entries.size()));
        for (const auto &e : entries) {
            u16(e.tag);
            u16(e.type);
            u32(e.count);
            raw(e.field.data(), 4);
        }
        size_t link = size();
        u32(next);
        return link;
    }
    // A minimal valid page of 8 x 2 pixels at 1 bpp, no compression, its strip at `strip`.
    std::vector<Entry> page(uint32_t strip, uint32_t width = 8, uint32_t height = 2) const {
        return {shortEntry(256, width),  shortEntry(257, height), shortEntry(258, 1),
                shortEntry(259, 1),      shortEntry(262, 1),      longEntry(273, strip),
                shortEntry(277, 1),      longEntry(278, height),  longEntry(279, height)};
    }

private:
    bool be_;
    std::vector<unsigned char> data_;
};

// What tiffinfo reports of each page of a file.
struct PeerPage {
    uint32_t width = 0, height = 0, bitsPerSample = 0, samples = 1;
    std::string photometric, compression;
    double xres = 0, yres = 0;
    std::string unit;  // "pixels/inch", "pixels/cm" or ""
};

inline std::vector<PeerPage> TiffInfo(const std::string &path) {
    std::string out;
    rixtest::Run("tiffinfo '" + path + "'", &out);
    std::vector<PeerPage> pages;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        while (!line.empty() && line[0] == ' ') line.erase(0, 1);
        if (line.rfind("TIFF Directory", 0) == 0) {
            pages.emplace_back();
            continue;
        }
        if (pages.empty()) continue;
        PeerPage &p = pages.back();
        unsigned a, b;
        double x, y;
        char unit[32] = "";
        if (sscanf(line.c_str(), "Image Width: %u Image Length: %u", &a, &b) == 2) {
            p.width = a;
            p.height = b;
        } else if (sscanf(line.c_str(), "Bits/Sample: %u", &a) == 1) {
            p.bitsPerSample = a;
        } else if (sscanf(line.c_str(), "Samples/Pixel: %u", &a) == 1) {
            p.samples = a;
        } else if (line.rfind("Photometric Interpretation: ", 0) == 0) {
            p.photometric = line.substr(28);
        } else if (line.rfind("Compression Scheme: ", 0) == 0) {
            p.compression = line.substr(20);
        } else if (sscanf(line.c_str(), "Resolution: %lf, %lf %31s", &x, &y, unit) >= 2) {
            p.xres = x;
            p.yres = y;
            p.unit = unit;
        }
    }
    return pages;
}

// A page for libtiff to write.
struct PageSpec {
    uint32_t width = 16, height = 8;
    uint16_t bitsPerSample = 8, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t compression = COMPRESSION_NONE;
    float xres = 0, yres = 0;
    uint16_t unit = RESUNIT_INCH;
    const char *description = nullptr;
};

// Writes the pages with libtiff; mode "w" plus 'b' or 'l' for the byte order.
inline bool WriteTiff(const std::string &path, const std::vector<PageSpec> &pages, bool bigEndian) {
    TIFF *t = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
    if (!t) return false;
    for (const PageSpec &p : pages) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bitsPerSample);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.samples);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.photometric);
        TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2u);
        if (p.xres > 0) {
            TIFFSetField(t, TIFFTAG_XRESOLUTION, p.xres);
            TIFFSetField(t, TIFFTAG_YRESOLUTION, p.yres);
            TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, p.unit);
        }
        if (p.description) TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, p.description);
        if (p.photometric == PHOTOMETRIC_PALETTE) {
            uint32_t n = 1u << p.bitsPerSample;
            std::vector<uint16_t> r(n), g(n), b(n);
            for (uint32_t i = 0; i < n; ++i) {
                r[i] = static_cast<uint16_t>(i * 257);
                g[i] = static_cast<uint16_t>((n - 1 - i) * 257);
                b[i] = static_cast<uint16_t>(0x1200);
            }
            TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
        }
        tmsize_t row = TIFFScanlineSize(t);
        std::vector<unsigned char> line(static_cast<size_t>(row));
        for (uint32_t y = 0; y < p.height; ++y) {
            for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<unsigned char>(i * 7 + y * 13);
            if (TIFFWriteScanline(t, line.data(), y, 0) < 0) {
                TIFFClose(t);
                return false;
            }
        }
        if (!TIFFWriteDirectory(t)) {
            TIFFClose(t);
            return false;
        }
    }
    TIFFClose(t);
    return true;
}

}  // namespace tifftest

#endif
