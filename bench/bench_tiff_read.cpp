// Times whole-page reads of the TIFF module (loaded with dlopen, as a host loads it) against
// libtiff in the same run: TIFFReadEncodedStrip for every strip plus the turn into the module's
// layout (bottom row first, rows padded to 32 bits, B, G, R, 1 = white), so both sides deliver the
// same bytes. Pages: an A4 300 dpi text page in MH, Group 3 and Group 4; 4000 x 3000 RGB and
// gray in none, LZW, LZW with predictor, PackBits, Deflate, Deflate with predictor and JPEG.
// The files are written by libtiff into a temporary folder first. The sides alternate round by
// round; each line gives the median ratio module time / libtiff time with its quartiles (below 1:
// the module is faster), and for uncompressed pages the module's speed against memcpy of the
// page's bytes.
//
//   bench_tiff_read [module-dir-or-file] [rounds]
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "rixframe.h"

namespace {

using rixbench::Api;
using rixbench::Now;

// Values go to libtiff as tags, except that WritePage stores RGB JPEG pages as YCbCr. A predictor
// of 1 means none. With 64 rows per strip, a page of 3000 rows has 47 strips and the last holds 56
// rows.
struct Page {
    const char *name;
    uint32_t width, height;
    uint16_t bits, samples, photometric, compression, predictor;
    uint32_t rowsPerStrip;
};

// Photo-like samples: gradients, rings, fine detail and a little noise.
uint8_t PhotoSample(uint32_t x, uint32_t y, uint32_t s, uint32_t w, uint32_t h, uint32_t &seed) {
    // The generator's state is the caller's, so the picture depends on the order of calls. Bits 16
    // to 18 give noise from -4 to 3.
    seed = seed * 1103515245u + 12345u;
    int noise = static_cast<int>((seed >> 16) & 7) - 4;
    // Signed 64-bit values are needed because pixels left of or above the centre have negative
    // distances: x = 0 at width 4000 gives -2000.
    int64_t dx = static_cast<int64_t>(x) - w / 2, dy = static_cast<int64_t>(y) - h / 2;
    // A sawtooth from 0 to 63 over the squared distance. It starts again every 65536, so the first
    // ring ends at radius 256.
    int ring = static_cast<int>(((dx * dx + dy * dy) >> 10) & 63);
    int detail = ((x % 64) < 2 || (y % 48) < 2) ? 80 : 0;
    int v = s == 0 ? static_cast<int>(x * 255 / w) + ring : s == 1 ? static_cast<int>(y * 255 / h) - ring / 2
                                                                   : static_cast<int>((x + y) * 255 / (w + h));
    // Without the clamp, dark samples with negative noise would wrap to nearly white.
    return static_cast<uint8_t>(std::clamp(v + noise + detail, 0, 255));
}

// A text-like bilevel page (1 = black, WhiteIsZero): lines of glyph-sized blocks with gaps.
bool TextBlack(uint32_t x, uint32_t y) {
    // The page is a grid of cells 30 pixels wide and 50 rows high; line and col are the position
    // inside the cell.
    const uint32_t line = y % 50, col = x % 30;
    if (y < 150 || y > 3350 || x < 150 || x > 2330) return false;
    // 36 rows of ink, then 14 blank rows between text lines.
    if (line >= 36) return false;
    // The same for all pixels of a cell, so a cell is blank or inked as a whole in the test below.
    const uint32_t glyph = (x / 30) * 7919u + (y / 50) * 104729u;
    if (glyph % 11 == 0) return false;  // spaces
    if (col >= 22) return false;
    // Divides the cell into blocks 4 pixels wide and 6 rows high that share a hash, so ink comes
    // in runs and not as single dots.
    const uint32_t hash = (glyph ^ (col / 4) * 31u ^ (line / 6) * 131u) * 2654435761u;
    // The top three bits give 0 to 7, so roughly three blocks in eight are black. The first three
    // columns and rows of each glyph are solid, like strokes.
    return (hash >> 29) < 3 || col < 3 || line < 3;
}

bool WritePage(const std::string &path, const Page &p) {
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.samples);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Must come before the predictor and JPEG tags below, which libtiff knows only once their
    // codec is selected.
    TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.photometric);
    if (p.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, p.predictor);
    if (p.compression == COMPRESSION_JPEG) {
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 75);
        if (p.samples == 3) {
            // The file stores YCbCr, but the RGB colour mode lets the loop below pass plain RGB
            // rows and leaves the conversion to libtiff.
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
    }
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // Asked for after the tags are set, because the row size follows from them.
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(t)));
    // Starts afresh for each page, so pages of the same size and sample count hold the same pixels
    // whatever their compression.
    uint32_t seed = 99;
    bool ok = true;
    for (uint32_t y = 0; y < p.height && ok; ++y) {
        // Bilevel pixels are only ever switched on below, so black bits of the previous row would
        // otherwise remain.
        std::fill(row.begin(), row.end(), 0);
        for (uint32_t x = 0; x < p.width; ++x) {
            if (p.bits == 1) {
                // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
                if (TextBlack(x, y)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            } else {
                for (uint32_t s = 0; s < p.samples; ++s)
                    row[static_cast<size_t>(x) * p.samples + s] = PhotoSample(x, y, s, p.width, p.height, seed);
            }
        }
        ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
    }
    TIFFClose(t);
    return ok;
}

// Bytes per row in the module's layout: 312 for a fax page, 4000 for gray and 12000 for RGB. Both
// result buffers and the comparison in main rely on it.
size_t Stride(const Page &p) {
    const uint32_t bpp = p.samples == 1 ? p.bits : 24;
    return ((static_cast<size_t>(p.width) * bpp + 31) / 32) * 4;
}

// libtiff's read of the page into the module's layout.
bool LibtiffRead(const char *path, const Page &p, std::vector<uint8_t> &out, std::vector<uint8_t> &strip) {
    // Opening the file and parsing its directory are part of each timed read.
    TIFF *t = TIFFOpen(path, "r");
    if (!t) return false;
    uint16_t photometric = 0;
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    // Has to precede the size queries, since in this mode libtiff delivers three full bytes per
    // pixel instead of subsampled YCbCr.
    if (photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    const size_t scanline = static_cast<size_t>(TIFFScanlineSize(t));
    const size_t stride = Stride(p);
    // The caller keeps this buffer between rounds, so after the first read of a page it needs no
    // new allocation.
    strip.resize(static_cast<size_t>(TIFFStripSize(t)));
    uint32_t y = 0;
    bool ok = true;
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(t) && ok; ++s) {
        tmsize_t n = TIFFReadEncodedStrip(t, s, strip.data(), static_cast<tmsize_t>(strip.size()));
        if (n < 0) {
            ok = false;
            break;
        }
        // Derived from the bytes delivered, because the last strip can be shorter: 672000 bytes at
        // 12000 per row are 56 rows.
        const uint32_t rows = static_cast<uint32_t>(static_cast<size_t>(n) / scanline);
        for (uint32_t r = 0; r < rows && y < p.height; ++r, ++y) {
            const uint8_t *src = strip.data() + r * scanline;
            // File row 0 goes to the last row of out. Padding bytes at the row ends aren't
            // written.
            uint8_t *dst = out.data() + static_cast<size_t>(p.height - 1 - y) * stride;
            if (p.samples == 3) {
                for (uint32_t x = 0; x < p.width; ++x) {
                    dst[3 * x] = src[3 * x + 2];
                    dst[3 * x + 1] = src[3 * x + 1];
                    dst[3 * x + 2] = src[3 * x];
                }
            } else if (p.bits == 1) {
                // Turns the fax pages' 1 = black into the module's 1 = white.
                for (size_t i = 0; i < scanline; ++i) dst[i] = static_cast<uint8_t>(~src[i]);
            } else {
                memcpy(dst, src, scanline);
            }
        }
    }
    TIFFClose(t);
    return ok;
}

// For an even count this is the upper of the two middle values. The vector must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char **argv) {
    std::string module = std::string(RIX_MODULE_DIR) + "/librixtif.so";
    if (argc > 1) {
        struct stat st;
        module = argv[1];
        // A folder gets the library's name appended; any other argument goes to dlopen as it
        // stands.
        if (stat(argv[1], &st) == 0 && S_ISDIR(st.st_mode)) module += "/librixtif.so";
    }
    const int rounds = argc > 2 ? std::max(3, atoi(argv[2])) : 7;
    // Set ahead of dlopen so that it is in the environment when the module loads. The final 0
    // keeps a value the user has already set.
    setenv("KSTRACE", "255", 0);
    void *lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    Api api{};
    // Two failures share this branch. dlerror is asked only when dlopen itself failed; otherwise
    // the library loaded but lacks an expected function.
    if (!lib || !rixbench::LoadApi(lib, "Tif", api)) {
        fprintf(stderr, "cannot load %s: %s\n", module.c_str(), lib ? "missing entry points" : dlerror());
        return 1;
    }
    TIFFSetWarningHandler(nullptr);

    const uint32_t faxW = 2480, faxH = 3508, w = 4000, h = 3000;
    const Page pages[] = {
        {"A4 fax MH", faxW, faxH, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTRLE, 1, faxH},
        {"A4 fax G3", faxW, faxH, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3, 1, faxH},
        {"A4 fax G4", faxW, faxH, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 1, faxH},
        {"RGB none", w, h, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 64},
        {"RGB LZW", w, h, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 1, 64},
        {"RGB LZW+pred", w, h, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 2, 64},
        {"RGB PackBits", w, h, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, 1, 64},
        {"RGB Deflate", w, h, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 1, 64},
        {"RGB Deflate+pred", w, h, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 2, 64},
        {"RGB JPEG", w, h, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_JPEG, 1, 64},
        {"gray none", w, h, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 1, 64},
        {"gray LZW", w, h, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 1, 64},
        {"gray LZW+pred", w, h, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 2, 64},
        {"gray PackBits", w, h, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, 1, 64},
        {"gray Deflate", w, h, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, 1, 64},
        {"gray Deflate+pred", w, h, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, 2, 64},
        {"gray JPEG", w, h, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_JPEG, 1, 64},
    };

    // A writable array, because mkdtemp puts the folder's final name into it.
    char tmpl[] = "/tmp/bench_tiff_read.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    printf("%-18s %10s %10s %8s %8s %8s %s\n", "page", "module ms", "libtiff ms", "ratio", "q1", "q3", "notes");
    int failures = 0;
    for (const Page &p : pages) {
        const std::string path = dir + "/page.tif";
        if (!WritePage(path, p)) {
            fprintf(stderr, "%s: libtiff could not write the page\n", p.name);
            ++failures;
            continue;
        }
        const size_t bytes = Stride(p) * p.height;
        std::vector<uint8_t> mine(bytes), theirs(bytes), strip;
        // These untimed reads supply the data for the check and also warm the file cache and
        // buffers for both sides.
        if (!rixbench::ModuleRead(api, path.c_str(), mine) || !LibtiffRead(path.c_str(), p, theirs, strip)) {
            fprintf(stderr, "%s: a read failed\n", p.name);
            ++failures;
            continue;
        }
        // The module's result is checked once (JPEG: the fast DCT against libtiff's default one).
        const int tolerance = p.compression == COMPRESSION_JPEG ? 6 : 0;
        // Counted before the timing, since the memcpy measurement further down overwrites theirs.
        size_t bad = 0;
        // Leaves out the row padding, so a fax row compares 310 of its 312 bytes.
        const size_t rowBytes = (static_cast<size_t>(p.width) * (p.samples == 1 ? p.bits : 24) + 7) / 8;
        for (uint32_t y = 0; y < p.height; ++y)
            for (size_t i = 0; i < rowBytes; ++i) {
                size_t k = y * Stride(p) + i;
                if (std::abs(int(mine[k]) - int(theirs[k])) > tolerance) ++bad;
            }
        std::vector<double> tm, tl, ratio;
        for (int r = 0; r < rounds; ++r) {
            const bool moduleFirst = r % 2 == 0;
            double a = 0, b = 0;
            for (int side = 0; side < 2; ++side) {
                // In even rounds the module is side 0 and libtiff side 1; in odd rounds the order
                // is reversed.
                const bool doModule = (side == 0) == moduleFirst;
                const double t0 = Now();
                if (doModule)
                    rixbench::ModuleRead(api, path.c_str(), mine);
                else
                    LibtiffRead(path.c_str(), p, theirs, strip);
                (doModule ? a : b) = Now() - t0;
            }
            tm.push_back(a);
            tl.push_back(b);
            ratio.push_back(a / b);
        }
        char notes[128] = "";
        if (p.compression == COMPRESSION_NONE) {
            std::vector<double> tc;
            for (int r = 0; r < rounds; ++r) {
                const double t0 = Now();
                memcpy(theirs.data(), mine.data(), bytes);
                tc.push_back(Now() - t0);
            }
            // Times are inverse to speed, so memcpy's time goes on top: 5 ms against a module time
            // of 20 ms prints 0.25.
            snprintf(notes, sizeof notes, "memcpy %.1f ms: module at %.2f of memcpy speed", Median(tc) * 1e3,
                     Median(tc) / Median(tm));
        }
        if (bad) {
            // Appends at the current end of notes, so an uncompressed page keeps its memcpy figure
            // as well.
            snprintf(notes + strlen(notes), sizeof notes - strlen(notes), " %zu bytes differ", bad);
            ++failures;
        }
        printf("%-18s %10.2f %10.2f %8.3f %8.3f %8.3f %s\n", p.name, Median(tm) * 1e3, Median(tl) * 1e3,
               Median(ratio), Quantile(ratio, 0.25), Quantile(ratio, 0.75), notes);
        // Shows each page's result at once even when the output goes to a pipe or file.
        fflush(stdout);
        std::filesystem::remove(path);
    }
    // Also removes a page.tif left behind when a failed read skipped the removal in the loop.
    std::filesystem::remove_all(dir);
    return failures ? 1 : 0;
}
