// Whole TIFF pages written through the module (loaded with dlopen, as a host loads it) against
// libtiff writing the same page in the same run: MH, Group 3 and Group 4 on an A4 page at 300 dpi
// of text-like lines, and a 4000 x 3000 photo-like page in RGB and gray, uncompressed, LZW, LZW
// with the horizontal predictor, PackBits, Deflate and JPEG. Both sides write one strip per page
// into a file and get their pixels in their own layout, prepared beforehand (the module the
// common layout, bottom row first, B, G, R; libtiff its rows top first, R, G, B). The sides
// alternate; printed is the median of the per-round time ratios (module / libtiff, below 1 is
// faster) with its quartiles.
//
// Differences the formats impose: the module writes old-style JPEG (Compression 6, one
// interchange stream, fast integer DCT), libtiff new-style JPEG (Compression 7, its default
// DCT); both at quality 75 with 2x2 chroma subsampling for RGB. LZW without predictor on the
// gray page is the module's 8-bit palette page (the module predicts every 8-bit gray page).
//
// Two reference lines help to read the figures: "+rows" adds to libtiff's time what a host
// spends turning the common layout into libtiff's rows (the module does that work inside its
// write), and for Deflate "zlib" is compress2 at the same level over the same rows (Debian's
// libtiff deflates through libdeflate, the module through zlib).
//
// Usage: bench_tiff_write [rounds] [module] [only: a case name such as "RGB/none"]
#include <dlfcn.h>
#include <zlib.h>
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../tests/image/tif_fax_support.hpp"
#include "bench_support.hpp"

namespace {

using rixbench::Now;

struct Page {
    uint32_t width, height, bpp, colorType;
    std::vector<uint8_t> common;  // the module's input
    std::vector<uint8_t> tiff;    // libtiff's input, top row first
};

size_t CommonStride(uint32_t w, uint32_t bpp) { return (static_cast<size_t>(w) * bpp + 31) / 32 * 4; }

// A photo-like picture: gradients, rings, a fine grid and a little noise.
Page PhotoPage(uint32_t w, uint32_t h, bool rgb) {
    Page p{w, h, rgb ? 24u : 8u, rgb ? static_cast<uint32_t>(RIXCOLOR_RGB) : static_cast<uint32_t>(RIXCOLOR_GRAY), {}, {}};
    const size_t stride = CommonStride(w, p.bpp), rowBytes = static_cast<size_t>(w) * (p.bpp / 8);
    p.common.assign(stride * h, 0);
    p.tiff.assign(rowBytes * h, 0);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t *c = p.common.data() + static_cast<size_t>(h - 1 - y) * stride;
        uint8_t *t = p.tiff.data() + static_cast<size_t>(y) * rowBytes;
        for (uint32_t x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            int noise = static_cast<int>((seed >> 16) & 7) - 4;
            int64_t dx = static_cast<int64_t>(x) - w / 2, dy = static_cast<int64_t>(y) - h / 2;
            int ring = static_cast<int>(((dx * dx + dy * dy) >> 9) & 63);
            int detail = ((x % 64) < 2 || (y % 48) < 2) ? 90 : 0;
            int b = std::clamp(static_cast<int>(x * 255 / w) + ring + noise - detail, 0, 255);
            int g = std::clamp(static_cast<int>(y * 255 / h) - ring / 2 + noise + detail, 0, 255);
            int r = std::clamp(static_cast<int>((x + y) * 255 / (w + h)) + ((x / 200 + y / 150) % 2 ? 40 : -40), 0, 255);
            if (rgb) {
                c[3 * x] = static_cast<uint8_t>(b);
                c[3 * x + 1] = static_cast<uint8_t>(g);
                c[3 * x + 2] = static_cast<uint8_t>(r);
                t[3 * x] = static_cast<uint8_t>(r);
                t[3 * x + 1] = static_cast<uint8_t>(g);
                t[3 * x + 2] = static_cast<uint8_t>(b);
            } else {
                c[x] = t[x] = static_cast<uint8_t>((b + g + r) / 3);
            }
        }
    }
    return p;
}

// The text page: libtiff gets 1 bits black (WhiteIsZero), the module 1 bits white.
Page FaxPage() {
    faxtest::Page f = faxtest::TextPage(2480, 3508, 7);
    Page p{f.width, f.height, 1, RIXCOLOR_BILEVEL, {}, f.bits};
    const size_t stride = CommonStride(f.width, 1);
    p.common.assign(stride * f.height, 0xFF);
    for (uint32_t y = 0; y < f.height; ++y) {
        uint8_t *c = p.common.data() + static_cast<size_t>(f.height - 1 - y) * stride;
        const uint8_t *src = f.row(y);
        for (uint32_t b = 0; b < f.rowBytes; ++b) c[b] = static_cast<uint8_t>(~src[b]);
    }
    return p;
}

struct Case {
    const char *name;
    uint32_t flag;        // the module's compression
    uint16_t compression; // libtiff's
    uint16_t predictor;   // libtiff's predictor (the module predicts 8-bit gray and RGB LZW pages)
    bool palette;         // the module writes the gray page as a palette page (no predictor)
};

struct Module {
    rixbench::Api api;
    RixQueryAttrProc query = nullptr;
};

double WriteModule(const Module &m, const Page &p, const Case &c, const std::string &path) {
    double t0 = Now();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    RixHandle *h = nullptr;
    if (fd < 0 || m.api.open(fd, &h, RIXOPEN_WRITE, 0) != 0) {
        fprintf(stderr, "module open failed\n");
        exit(1);
    }
    auto set = [&](uint32_t id, uint32_t v) { m.api.set(h, id, 4, &v); };
    set(RIXATTR_WIDTH, p.width);
    set(RIXATTR_HEIGHT, p.height);
    set(RIXATTR_BITS_PER_PIXEL, p.bpp);
    set(RIXATTR_COLOR_TYPE, c.palette ? RIXCOLOR_PALETTE : p.colorType);
    set(RIXATTR_COMPRESSION, c.flag);
    set(RIXATTR_QUALITY, 75);
    if (c.palette) {
        std::vector<uint8_t> ramp(1024);
        for (int i = 0; i < 256; ++i) ramp[4 * i] = ramp[4 * i + 1] = ramp[4 * i + 2] = static_cast<uint8_t>(i);
        m.api.set(h, RIXATTR_COLOR_MAP, 1024, ramp.data());
    }
    KsRc rc = m.api.write(h, p.common.data());
    m.api.close(h);
    close(fd);
    if (rc != 0) {
        fprintf(stderr, "module write of %s failed: 0x%x\n", c.name, static_cast<unsigned>(rc));
        exit(1);
    }
    return Now() - t0;
}

double WriteLibtiff(const Page &p, const Case &c, const std::string &path) {
    double t0 = Now();
    TIFF *t = TIFFOpen(path.c_str(), "wl");
    if (!t) exit(1);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bpp == 24 ? 8 : p.bpp);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.bpp == 24 ? 3 : 1);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
    uint16_t photometric = p.bpp == 1 ? PHOTOMETRIC_MINISWHITE : p.bpp == 24 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (c.compression == COMPRESSION_JPEG) {
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 75);
        if (p.bpp == 24) {
            photometric = PHOTOMETRIC_YCBCR;
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
    }
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    if (c.predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, c.predictor);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.height);
    if (TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t *>(p.tiff.data()), static_cast<tmsize_t>(p.tiff.size())) < 0) {
        fprintf(stderr, "libtiff write of %s failed\n", c.name);
        exit(1);
    }
    TIFFClose(t);
    return Now() - t0;
}

// What a host does to hand the common layout to libtiff: rows top first, R, G, B.
double ConvertRows(const Page &p, std::vector<uint8_t> &rows) {
    double t0 = Now();
    const size_t stride = CommonStride(p.width, p.bpp), rowBytes = (static_cast<size_t>(p.width) * p.bpp + 7) / 8;
    rows.resize(rowBytes * p.height);
    for (uint32_t y = 0; y < p.height; ++y) {
        const uint8_t *src = p.common.data() + static_cast<size_t>(p.height - 1 - y) * stride;
        uint8_t *dst = rows.data() + static_cast<size_t>(y) * rowBytes;
        if (p.bpp == 24) {
            for (uint32_t x = 0; x < p.width; ++x) {
                dst[3 * x] = src[3 * x + 2];
                dst[3 * x + 1] = src[3 * x + 1];
                dst[3 * x + 2] = src[3 * x];
            }
        } else if (p.bpp == 1) {
            for (size_t b = 0; b < rowBytes; ++b) dst[b] = static_cast<uint8_t>(~src[b]);
        } else {
            memcpy(dst, src, rowBytes);
        }
    }
    return Now() - t0;
}

double ZlibAlone(const Page &p) {
    double t0 = Now();
    uLongf size = compressBound(static_cast<uLong>(p.tiff.size()));
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, p.tiff.data(), static_cast<uLong>(p.tiff.size()), Z_DEFAULT_COMPRESSION);
    return Now() - t0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

off_t SizeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

const char *gOnly = nullptr;

void Run(const Module &m, const char *label, const Page &p, const Case &c, int rounds, const std::string &dir) {
    if (gOnly && std::string(label) + "/" + c.name != gOnly) return;
    const std::string ours = dir + "/module.tif", theirs = dir + "/libtiff.tif";
    std::vector<double> ratios, withRows, tm, tl, tz;
    std::vector<uint8_t> rows;
    WriteModule(m, p, c, ours);  // warm-up of both sides
    WriteLibtiff(p, c, theirs);
    for (int r = 0; r < rounds; ++r) {
        double a, b;
        if (r % 2 == 0) {
            a = WriteModule(m, p, c, ours);
            b = WriteLibtiff(p, c, theirs);
        } else {
            b = WriteLibtiff(p, c, theirs);
            a = WriteModule(m, p, c, ours);
        }
        tm.push_back(a);
        tl.push_back(b);
        ratios.push_back(a / b);
        withRows.push_back(a / (b + ConvertRows(p, rows)));
        if (c.compression == COMPRESSION_ADOBE_DEFLATE) tz.push_back(ZlibAlone(p));
    }
    std::vector<double> s = ratios;
    std::sort(s.begin(), s.end());
    printf("%-5s %-10s ratio %.2f (quartiles %.2f..%.2f)  module %8.2f ms %9lld B  libtiff %8.2f ms %9lld B\n", label,
           c.name, Median(ratios), s[s.size() / 4], s[(s.size() * 3) / 4], Median(tm) * 1e3,
           static_cast<long long>(SizeOf(ours)), Median(tl) * 1e3, static_cast<long long>(SizeOf(theirs)));
    printf("%-16s +rows: ratio %.2f", "", Median(withRows));
    if (!tz.empty()) printf("   zlib compress2 alone %8.2f ms", Median(tz) * 1e3);
    printf("\n");
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const std::string modPath = argc > 2 ? argv[2] : std::string(RIX_MODULE_DIR) + "/librixtif.so";
    if (argc > 3) gOnly = argv[3];
    void *lib = dlopen(modPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    Module m;
    if (!lib || !rixbench::LoadApi(lib, "Tif", m.api)) {
        fprintf(stderr, "cannot load %s: %s\n", modPath.c_str(), lib ? "entry point missing" : dlerror());
        return 1;
    }
    TIFFSetWarningHandler(nullptr);
    char tmpl[] = "/tmp/bench_tiff_write.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    printf("TIFF page writing, module / libtiff time per page (below 1: the module is faster), %d rounds\n", rounds);

    const Page fax = FaxPage();
    const Case faxCases[] = {{"MH", RIXCOMP_CCITT, COMPRESSION_CCITTRLE, 0, false},
                             {"G3", RIXCOMP_FAXG3, COMPRESSION_CCITTFAX3, 0, false},
                             {"G4", RIXCOMP_FAXG4, COMPRESSION_CCITTFAX4, 0, false}};
    for (const Case &c : faxCases) Run(m, "A4", fax, c, rounds, dir);

    for (bool rgb : {true, false}) {
        const Page photo = PhotoPage(4000, 3000, rgb);
        const Case cases[] = {
            {"none", RIXCOMP_NONE, COMPRESSION_NONE, 0, false},
            {"LZW", RIXCOMP_LZW, COMPRESSION_LZW, 1, true},
            {"LZW+pred", RIXCOMP_LZW, COMPRESSION_LZW, 2, false},
            {"PackBits", RIXCOMP_PACKBITS, COMPRESSION_PACKBITS, 0, false},
            {"Deflate", RIXCOMP_DEFLATE, COMPRESSION_ADOBE_DEFLATE, 0, false},
            {"JPEG", RIXCOMP_JPEG, COMPRESSION_JPEG, 0, false},
        };
        for (const Case &c : cases) {
            if (rgb && c.palette) continue;  // every RGB LZW page is predicted
            Run(m, rgb ? "RGB" : "gray", photo, c, rounds, dir);
        }
    }
    unlink((dir + "/module.tif").c_str());
    unlink((dir + "/libtiff.tif").c_str());
    rmdir(dir.c_str());
    return 0;
}
