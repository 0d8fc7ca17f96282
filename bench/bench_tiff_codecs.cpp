// The TIFF strip codecs against libtiff: a 4000 x 3000 RGB and a gray image coded in LZW, LZW
// with the horizontal predictor and PackBits, decoded and encoded by both in the same run. The
// sides alternate from one repetition to the next; printed is the median of libtiff's time over
// ours (throughput ratio, above 1 = ours faster) with its lowest and highest value.
//
//   bench_tiff_codecs [repetitions (default 7)] [width height]
//   RIX_BENCH_ONLY="RGB LZW" runs one line of the table only.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_support.hpp"
#include "ksmem.h"
#include "tifcodec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- libtiff over a memory file -----------------------------------------------------------------

struct MemFile {
    // The whole file; its size is the file's length, and MemWrite extends it as needed.
    Bytes data;
    uint64_t pos = 0;
};

// The callbacks below get the MemFile that MemOpen passed to libtiff as their handle. A read near
// the end gives a short count, and one at the end gives 0.
tmsize_t MemRead(thandle_t h, void *buf, tmsize_t size) {
    auto *f = static_cast<MemFile *>(h);
    // The inner min keeps the unsigned subtraction from wrapping when pos lies past the end: with
    // 1000 bytes and pos 1200 it gives 1000 - 1000 = 0. With pos 950 a request for 100 bytes gets
    // 50.
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), f->data.size() - std::min<uint64_t>(f->pos, f->data.size()));
    std::memcpy(buf, f->data.data() + f->pos, n);
    f->pos += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t MemWrite(thandle_t h, void *buf, tmsize_t size) {
    auto *f = static_cast<MemFile *>(h);
    // Grows only when the write passes the end, so going back to patch earlier bytes keeps the
    // length. A gap left by a seek past the end is filled with zeros by resize.
    if (f->pos + static_cast<uint64_t>(size) > f->data.size()) f->data.resize(f->pos + static_cast<uint64_t>(size));
    std::memcpy(f->data.data() + f->pos, buf, static_cast<size_t>(size));
    f->pos += static_cast<uint64_t>(size);
    return size;
}
// The offset is unsigned, so a negative one arrives wrapped and the 64-bit addition wraps it back:
// from pos 100, an offset of 2^64 - 20 leads to 80. Seeking never changes the data.
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    auto *f = static_cast<MemFile *>(h);
    if (whence == SEEK_SET) f->pos = off;
    else if (whence == SEEK_CUR) f->pos += off;
    else f->pos = f->data.size() + off;
    return f->pos;
}
// Nothing to release: the MemFile belongs to the caller and must survive TIFFClose, since the same
// data is opened again for reading.
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile *>(h)->data.size(); }
// Answering 0 tells libtiff that the file cannot be mapped, so it reads through MemRead.
int MemMap(thandle_t, void **, toff_t *) { return 0; }
void MemUnmap(thandle_t, void *, toff_t) {}

// Rewinds but does not clear the data, so a MemFile opened for writing should be empty. It must
// outlive the returned TIFF, which keeps its address. In mode "wl" the l asks for little-endian
// output.
TIFF *MemOpen(MemFile &f, const char *mode) {
    f.pos = 0;
    return TIFFClientOpen("mem", mode, &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

// One row of the table: bpp is 24 (RGB) or 8 (gray), and predictor uses the TIFF values, 1 for
// none and 2 for horizontal differencing.
struct Setup {
    uint32_t width, height, bpp;
    uint16_t compression, predictor;
};

void SetFields(TIFF *t, const Setup &s) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.bpp == 24 ? 3 : 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.bpp == 24 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.height);  // one strip, as the module writes pages
    // The predictor tag belongs to the codec, so libtiff knows it only once the compression is
    // set; this line has to stay after that one. PackBits has no such tag and always comes here
    // with 1.
    if (s.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, s.predictor);
}

// libtiff encodes the file-order pixels into one strip; answers the strip bytes.
Bytes LibtiffEncode(const Setup &s, const Bytes &filePixels) {
    MemFile f;
    TIFF *t = MemOpen(f, "wl");
    SetFields(t, s);
    TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t *>(filePixels.data()), static_cast<tmsize_t>(filePixels.size()));
    TIFFClose(t);
    // The strip is fetched by reopening the finished file and reading it raw, without decoding.
    t = MemOpen(f, "r");
    // libtiff owns the array it returns here, and it is valid only until TIFFClose. With one strip
    // per file, counts[0] is the whole coded length.
    uint64_t *counts = nullptr;
    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
    Bytes raw(counts[0]);
    TIFFReadRawStrip(t, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
    TIFFClose(t);
    return raw;
}

// A memory file that holds the strip, for libtiff's decoder.
void MakeFile(MemFile &f, const Setup &s, const Bytes &strip) {
    // The strip is stored as it is, so the fields must describe how it was coded, or the decoder
    // will misread it.
    TIFF *t = MemOpen(f, "wl");
    SetFields(t, s);
    TIFFWriteRawStrip(t, 0, const_cast<uint8_t *>(strip.data()), static_cast<tmsize_t>(strip.size()));
    TIFFClose(t);
}

// ---- Our side ------------------------------------------------------------------------------------

KsRc OursDecode(const Setup &s, const Bytes &strip, Bytes &rows, size_t stride) {
    TifStripDecode sd{};
    RixProgress progress{};
    sd.data = strip.data();
    sd.byteCount = static_cast<uint32_t>(strip.size());
    sd.out = rows.data() + (s.height - 1) * stride;  // first file row into the last buffer row
    // Negative, so that each further file row lands one buffer row earlier. For 3000 rows of 12000
    // bytes, output starts at offset 35988000 and ends with the row at offset 0.
    sd.outStride = -static_cast<int32_t>(stride);
    sd.width = sd.outWidth = s.width;
    sd.height = sd.outHeight = s.height;
    sd.firstRow = 0;
    sd.endRow = s.height;
    sd.colorType = s.bpp == 24 ? RIXCOLOR_RGB : RIXCOLOR_GRAY;
    sd.bitsPerPixel = s.bpp;
    sd.samplesPerPixel = s.bpp == 24 ? 3 : 1;
    sd.bitsPerSample = 8;
    sd.progress = &progress;
    TifStripOptions opt{};
    opt.predictor = s.predictor == 2;
    // The codec is looked up by its TIFF compression number and used at once, so s.compression
    // must be one that has a codec.
    return TifFindStripCodec(s.compression)->decode(&sd, &opt);
}

// Encodes the bottom-up buffer from its last row backwards, so the strip comes out top row first.
// The encoder's block is copied into strip and then freed; both steps are part of the time main
// measures.
KsRc OursEncode(const Setup &s, const Bytes &rows, size_t stride, Bytes &strip) {
    RixProgress progress{};
    TifStripEncode e{};
    e.pixels = rows.data() + (s.height - 1) * stride;
    e.width = s.width;
    e.height = s.height;
    e.bitsPerPixel = s.bpp;
    e.step = -static_cast<int32_t>(stride);
    e.predictor = s.predictor == 2;
    e.progress = &progress;
    // Null and 0 to begin with, so an encode that sets neither leaves strip empty.
    uint8_t *block = nullptr;
    uint32_t length = 0;
    KsRc rc = TifFindStripCodec(s.compression)->encode(&e, &block, &length);
    strip.assign(block, block + length);
    KsMemFree(block);
    return rc;
}

// ---- Pictures ----------------------------------------------------------------------------------

// Smooth shading with fine noise, flat areas and sharp-edged blocks: something like a scan.
Bytes Picture(uint32_t w, uint32_t h, uint32_t channels) {
    Bytes p(static_cast<size_t>(w) * h * channels);
    // A fixed seed gives the same picture, and so the same strip sizes, on every run.
    std::mt19937 rng(42);
    size_t i = 0;
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            // Flat areas are tiles of 400 x 300 pixels and win over blocks, which are 37 x 23. At
            // x = 400, y = 0 the tile sum is 1, so not flat; 400 / 37 = 10 is a multiple of 5 and
            // y / 23 is 0, so the pixel belongs to a block.
            const bool flat = ((x / 400) + (y / 300)) % 3 == 0;
            const bool block = ((x / 37) % 5 == 0) && ((y / 23) % 4 == 0);
            for (uint32_t c = 0; c < channels; c++) {
                int v;
                // In gray this makes long runs of the byte 240. In RGB the bytes repeat as 240,
                // 220, 200, so neighbouring bytes differ and PackBits finds no run there.
                if (flat) v = 240 - 20 * static_cast<int>(c);
                else if (block) v = 20 + 30 * static_cast<int>(c);
                else v = 128 + static_cast<int>(70 * std::sin(x / (60.0 + 15 * c)) * std::cos(y / 80.0)) +
                         static_cast<int>(rng() % 5) - 2;
                // The formulas stay between 20 and 240, so the clamp matters only if they are
                // changed.
                p[i++] = static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
        }
    }
    return p;
}

struct Stat {
    double median, low, high;
};

// Needs at least one value, which main ensures by running at least one repetition. For an even
// count the upper of the two middle values is taken: the third of four.
Stat Summarise(std::vector<double> r) {
    std::sort(r.begin(), r.end());
    return {r[r.size() / 2], r.front(), r.back()};
}

}  // namespace

int main(int argc, char **argv) {
    int reps = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    // Width and height are used only when both are given; a width alone is ignored.
    uint32_t width = argc > 3 ? static_cast<uint32_t>(atoi(argv[2])) : 4000;
    uint32_t height = argc > 3 ? static_cast<uint32_t>(atoi(argv[3])) : 3000;
    // RIX_BENCH_ONLY="RGB LZW" (say) runs one line only, for profiling.
    const char *only = getenv("RIX_BENCH_ONLY");
    TIFFSetWarningHandler(nullptr);
    printf("TIFF strip codecs, %u x %u, %d repetitions; ratio = libtiff time / our time (median [low, high])\n",
           width, height, reps);
    printf("%-22s %10s %10s %8s %22s %10s %10s %8s %22s\n", "image / codec", "dec ours", "dec tiff", "ratio",
           "spread", "enc ours", "enc tiff", "ratio", "spread");
    // A mismatch is remembered for the exit status, and the remaining codecs still run.
    bool failed = false;
    for (uint32_t bpp : {24u, 8u}) {
        const uint32_t channels = bpp / 8;
        const Bytes file = Picture(width, height, channels);  // file order: R, G, B
        const size_t rowBytes = static_cast<size_t>(width) * channels;
        // Rounds each row up to 4 bytes: 5 RGB pixels are 120 bits, (120 + 31) / 32 = 4 words, so
        // 16 bytes for 15 used.
        const size_t ourStride = (static_cast<size_t>(width) * bpp + 31) / 32 * 4;
        // Our layout: padded rows, bottom row first, B, G, R.
        Bytes ours(ourStride * height, 0);
        for (uint32_t y = 0; y < height; y++) {
            uint8_t *dst = ours.data() + (height - 1 - y) * ourStride;
            std::memcpy(dst, file.data() + y * rowBytes, rowBytes);
            if (bpp == 24)
                for (size_t i = 0; i + 2 < rowBytes; i += 3) std::swap(dst[i], dst[i + 2]);
        }
        const struct {
            const char *name;
            uint16_t compression, predictor;
        } codecs[] = {{"LZW", COMPRESSION_LZW, 1}, {"LZW+predictor", COMPRESSION_LZW, 2},
                      {"PackBits", COMPRESSION_PACKBITS, 1}};
        for (const auto &c : codecs) {
            char name[64];
            snprintf(name, sizeof name, "%s %s", bpp == 24 ? "RGB" : "gray", c.name);
            // The whole printed name must match, so "RGB LZW" does not also select "RGB
            // LZW+predictor".
            if (only != nullptr && strcmp(only, name) != 0) continue;
            const Setup s{width, height, bpp, c.compression, c.predictor};
            const Bytes peerStrip = LibtiffEncode(s, file);
            MemFile peerFile;
            MakeFile(peerFile, s, peerStrip);
            // The buffers start zeroed like the padding in ours, because the comparison below
            // covers whole rows, padding included.
            Bytes decoded(ourStride * height), peerDecoded(file.size()), ourStrip, peerEncoded;

            // Both must agree before anything is timed.
            if (OursDecode(s, peerStrip, decoded, ourStride) != 0 || decoded != ours) {
                printf("%s: our decoder does not give libtiff's pixels\n", c.name);
                failed = true;
                continue;
            }
            std::vector<double> decRatio, encRatio, decOurs, decPeer, encOurs, encPeer;
            for (int r = 0; r < reps; r++) {
                for (int side = 0; side < 2; side++) {
                    // Even repetitions start with our side, odd ones with libtiff, so neither
                    // gains from always running second.
                    const bool oursNow = (side == 0) == (r % 2 == 0);
                    double t0 = rixbench::Now();
                    if (oursNow) {
                        OursDecode(s, peerStrip, decoded, ourStride);
                        decOurs.push_back(rixbench::Now() - t0);
                    } else {
                        // Opening the memory file and reading its directory count towards
                        // libtiff's decode time.
                        TIFF *t = MemOpen(peerFile, "r");
                        TIFFReadEncodedStrip(t, 0, peerDecoded.data(), static_cast<tmsize_t>(peerDecoded.size()));
                        TIFFClose(t);
                        decPeer.push_back(rixbench::Now() - t0);
                    }
                }
                for (int side = 0; side < 2; side++) {
                    const bool oursNow = (side == 0) == (r % 2 == 0);
                    double t0 = rixbench::Now();
                    if (oursNow) {
                        OursEncode(s, ours, ourStride, ourStrip);
                        encOurs.push_back(rixbench::Now() - t0);
                    } else {
                        // This times the whole helper: encoding, writing the file, reopening it
                        // and copying the raw strip out.
                        peerEncoded = LibtiffEncode(s, file);
                        encPeer.push_back(rixbench::Now() - t0);
                    }
                }
                // Each side adds exactly one time per repetition, so the two back() values belong
                // to the same repetition.
                decRatio.push_back(decPeer.back() / decOurs.back());
                encRatio.push_back(encPeer.back() / encOurs.back());
            }
            if (peerDecoded != file) {
                printf("%s: libtiff's decode differs\n", c.name);
                failed = true;
            }
            // libtiff must read what we wrote.
            MemFile check;
            // The two encoders may produce different bytes for the same picture, so our strip is
            // judged by the pixels libtiff decodes from it.
            MakeFile(check, s, ourStrip);
            TIFF *t = MemOpen(check, "r");
            Bytes back(file.size());
            TIFFReadEncodedStrip(t, 0, back.data(), static_cast<tmsize_t>(back.size()));
            TIFFClose(t);
            if (back != file) {
                printf("%s: libtiff does not read our strip back\n", c.name);
                failed = true;
            }
            Stat d = Summarise(decRatio), e = Summarise(encRatio);
            char ds[32], es[32];
            snprintf(ds, sizeof ds, "[%.2f, %.2f]", d.low, d.high);
            snprintf(es, sizeof es, "[%.2f, %.2f]", e.low, e.high);
            // The ratio is the median of the ratios per repetition, so it can differ slightly from
            // the quotient of the two median times printed beside it.
            printf("%-22s %8.1fms %8.1fms %8.2f %22s %8.1fms %8.1fms %8.2f %22s   (strip ours %zu, libtiff %zu bytes)\n",
                   name, 1e3 * Summarise(decOurs).median, 1e3 * Summarise(decPeer).median, d.median, ds,
                   1e3 * Summarise(encOurs).median, 1e3 * Summarise(encPeer).median, e.median, es,
                   ourStrip.size(), peerStrip.size());
            fflush(stdout);
        }
    }
    return failed ? 1 : 0;
}
