// Fax strip codecs against libtiff on an A4 page at 300 dpi (2480 x 3508) of text-like lines:
// modified Huffman, Group 3 one-dimensional and Group 4, decoding and encoding the same strip
// on both sides in one run. The sides alternate; printed are the medians of the per-round
// throughput ratios (ours / libtiff, above 1 is faster) and their spread.
//
// Usage: bench_tiff_fax [rounds] [seed]
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/image/tif_fax_support.hpp"
#include "bench_support.hpp"

namespace {

using namespace faxtest;

// A TIFF file in memory for libtiff's client procedures.
struct MemFile {
    // Holds the file's whole contents. MemWrite grows it, and it outlives the TIFF handle, so one
    // encoded page can be opened again for each decode.
    std::vector<uint8_t> bytes;
    // Shared by read, write and seek, and set back to 0 by MemOpen. It may lie beyond the end of
    // bytes after a seek.
    uint64_t pos = 0;
};

// Cuts the request to what is left: with 100 bytes held and pos at 90, asking for 16 copies 10 and
// returns 10. At or past the end the count is 0.
tmsize_t MemRead(thandle_t h, void *buf, tmsize_t n) {
    auto *f = static_cast<MemFile *>(h);
    uint64_t left = f->pos < f->bytes.size() ? f->bytes.size() - f->pos : 0;
    uint64_t k = std::min<uint64_t>(left, static_cast<uint64_t>(n));
    std::memcpy(buf, f->bytes.data() + f->pos, k);
    f->pos += k;
    return static_cast<tmsize_t>(k);
}
// Overwrites in place and grows the vector only when the write runs past its end. Both are needed,
// because libtiff goes back to patch the header once it knows where the directory lies. A gap left
// by a seek is filled with zeros.
tmsize_t MemWrite(thandle_t h, void *buf, tmsize_t n) {
    auto *f = static_cast<MemFile *>(h);
    if (f->pos + n > f->bytes.size()) f->bytes.resize(f->pos + n);
    std::memcpy(f->bytes.data() + f->pos, buf, static_cast<size_t>(n));
    f->pos += n;
    return n;
}
// off is unsigned, so a negative offset arrives wrapped and the addition wraps it back to the
// right position. A whence other than SEEK_SET and SEEK_CUR counts from the end.
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    auto *f = static_cast<MemFile *>(h);
    uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->bytes.size();
    f->pos = base + off;
    return f->pos;
}
// Frees nothing, since the bytes belong to the caller's MemFile and are read again after
// TIFFClose.
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile *>(h)->bytes.size(); }
// Returning 0 tells libtiff that the file can't be mapped, so it fetches its data through MemRead.
int MemMap(thandle_t, void **, toff_t *) { return 0; }
void MemUnmap(thandle_t, void *, toff_t) {}

// The handle keeps the address of f, so f must stay in place until TIFFClose. Only the position is
// reset here; dropping old contents is left to LibtiffEncode.
TIFF *MemOpen(MemFile &f, const char *mode) {
    f.pos = 0;
    return TIFFClientOpen("mem", mode, &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap,
                          MemUnmap);
}

void SetFields(TIFF *t, const Page &page, uint16_t compression) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    // As many rows per strip as the page has puts the whole page into strip 0, the one strip the
    // rest of the benchmark reads and writes.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, page.height);
}

// libtiff encodes the page as one strip into a memory file.
double LibtiffEncode(const Page &page, uint16_t compression, MemFile &file) {
    // Done before the clock starts. clear() keeps the vector's capacity, so later rounds on the
    // same MemFile seldom have to grow it.
    file.bytes.clear();
    double t0 = rixbench::Now();
    TIFF *t = MemOpen(file, "w");
    SetFields(t, page, compression);
    TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t *>(page.bits.data()),
                          static_cast<tmsize_t>(page.bits.size()));
    // Closing is part of the measured time because libtiff writes the directory then.
    TIFFClose(t);
    return rixbench::Now() - t0;
}

// libtiff decodes the strip of a memory file.
double LibtiffDecode(MemFile &file, std::vector<uint8_t> &out) {
    double t0 = rixbench::Now();
    TIFF *t = MemOpen(file, "r");
    // The size of out sets how much is decoded, so the caller must size it for the full page.
    TIFFReadEncodedStrip(t, 0, out.data(), static_cast<tmsize_t>(out.size()));
    TIFFClose(t);
    return rixbench::Now() - t0;
}

// The three format fields of an entry must name the same format: compression drives libtiff, coder
// picks the branch in ourEncode, and decode is called by ourDecode.
struct Codec {
    const char *name;
    uint16_t compression;
    Coder coder;
    KsRc (*decode)(TifStripDecode *, int32_t);
};

// Takes a copy because it sorts. An even count averages the middle pair, so 1, 2, 3, 10 gives 2.5.
// The vector must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ours and theirs are mean seconds per round while the ratio is a median of rounds, so dividing
// the two printed times need not give the printed ratio.
void Report(const char *what, const char *codec, const std::vector<double> &ratios, double ours,
            double theirs) {
    std::vector<double> s = ratios;
    std::sort(s.begin(), s.end());
    // With the default 21 rounds these are the sorted elements 5 and 15.
    double q1 = s[s.size() / 4], q3 = s[(s.size() * 3) / 4];
    printf("%-6s %-4s  ratio %.2f  (quartiles %.2f..%.2f, min %.2f, max %.2f)  ours %.2f ms  libtiff %.2f ms\n",
           what, codec, Median(ratios), q1, q3, s.front(), s.back(), ours * 1e3, theirs * 1e3);
}

}  // namespace

int main(int argc, char **argv) {
    // Text that isn't a number becomes 0 in atoi and is then raised to 3, so the statistics have
    // values to work on.
    const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : 21;
    const uint32_t seed = argc > 2 ? static_cast<uint32_t>(atoi(argv[2])) : 7;
    TIFFSetWarningHandler(nullptr);
    Page page = TextPage(2480, 3508, seed, 42);
    size_t black = 0;
    for (uint8_t b : page.bits) black += static_cast<size_t>(__builtin_popcount(b));
    printf("page 2480 x 3508, %.1f%% black, %d rounds\n", 100.0 * black / (2480.0 * 3508), rounds);

    const Codec codecs[] = {
        {"mh", COMPRESSION_CCITTRLE, Coder::Mh, DecodeMh},
        {"g3", COMPRESSION_CCITTFAX3, Coder::G3, DecodeG3},
        {"g4", COMPRESSION_CCITTFAX4, Coder::G4, DecodeG4},
    };
    int failures = 0;
    for (const Codec &c : codecs) {
        MemFile file;
        LibtiffEncode(page, c.compression, file);
        // The strip as libtiff wrote it, for our decoder.
        TIFF *t = MemOpen(file, "r");
        // The vector is four zero bytes longer than the strip. They are taken off again for the
        // raw read and for byteCount, so the decoder is told the true length.
        std::vector<uint8_t> strip(static_cast<size_t>(TIFFRawStripSize(t, 0)) + 4);
        TIFFReadRawStrip(t, 0, strip.data(), static_cast<tmsize_t>(strip.size() - 4));
        TIFFClose(t);
        const uint32_t stripBytes = static_cast<uint32_t>(strip.size() - 4);
        printf("%s: libtiff strip %u bytes, ours %zu bytes\n", c.name, stripBytes,
               Encode(c.coder, page, 0, page.height).size());

        // Rows of our decoder are padded to 32 bits: 2480 pixels need 310 bytes and get 312.
        const uint32_t stride = (page.width + 31) / 32 * 4;
        std::vector<uint8_t> area(size_t{stride} * page.height);
        std::vector<uint8_t> theirs(page.bits.size());
        auto ourDecode = [&]() {
            double t0 = rixbench::Now();
            // Clears the previous round's picture, so each decode starts from the same state. The
            // cost counts as part of our time.
            std::memset(area.data(), 0, area.size());
            RixProgress progress{};
            TifStripDecode sd{};
            sd.data = strip.data();
            sd.byteCount = stripBytes;
            sd.out = area.data();
            sd.width = sd.outWidth = page.width;
            sd.height = sd.outHeight = page.height;
            sd.endRow = page.height;
            sd.outStride = static_cast<int32_t>(stride);
            sd.progress = &progress;
            KsRc rc = c.decode(&sd, 0);
            double dt = rixbench::Now() - t0;
            if (rc != 0) ++failures;
            return dt;
        };
        auto ourEncode = [&]() {
            double t0 = rixbench::Now();
            uint8_t *out = nullptr;
            uint32_t len = 0;
            const int32_t step = static_cast<int32_t>(page.rowBytes);
            KsRc rc = 0;
            switch (c.coder) {
            case Coder::Mh: rc = TifFaxEncodeMh(&out, page.bits.data(), &len, page.width, page.height, step, 0, nullptr, nullptr); break;
            case Coder::G3: rc = TifFaxEncodeG3(&out, page.bits.data(), &len, page.width, 0, page.height, step, 0, nullptr, nullptr); break;
            default: rc = TifFaxEncodeG4(&out, page.bits.data(), &len, page.width, page.height, step, 0, nullptr, nullptr, 0); break;
            }
            double dt = rixbench::Now() - t0;
            if (rc != 0) ++failures;
            // The encoder hands its buffer back through out. It is released after the clock has
            // stopped, so freeing isn't measured.
            KsMemFree(out);
            return dt;
        };

        // Both decodes must agree before they are timed.
        ourDecode();
        LibtiffDecode(file, theirs);
        // Compares row by row because the two buffers have different strides, and only rowBytes of
        // each row, which leaves our padding out. A difference counts as a failure, but the timing
        // still runs.
        for (uint32_t y = 0; y < page.height; ++y)
            if (std::memcmp(area.data() + size_t{y} * stride, theirs.data() + size_t{y} * page.rowBytes,
                            page.rowBytes) != 0) {
                printf("%s: decodes differ in row %u\n", c.name, y);
                ++failures;
                break;
            }

        std::vector<double> dr, er;
        double dOurs = 0, dTheirs = 0, eOurs = 0, eTheirs = 0;
        // Separate from file, which must keep the encoded page that LibtiffDecode reads in each
        // round.
        MemFile scratch;
        for (int r = 0; r < rounds; ++r) {
            double a, b;
            // Odd rounds let libtiff go first, so neither side always profits from caches the
            // other has warmed.
            if (r & 1) {
                b = LibtiffDecode(file, theirs);
                a = ourDecode();
            } else {
                a = ourDecode();
                b = LibtiffDecode(file, theirs);
            }
            // Each ratio pairs two runs made back to back, so a slow drift in machine speed
            // affects both: 6 ms against our 3 ms gives 2.
            dr.push_back(b / a);
            dOurs += a;
            dTheirs += b;
            if (r & 1) {
                b = LibtiffEncode(page, c.compression, scratch);
                a = ourEncode();
            } else {
                a = ourEncode();
                b = LibtiffEncode(page, c.compression, scratch);
            }
            er.push_back(b / a);
            eOurs += a;
            eTheirs += b;
        }
        Report("decode", c.name, dr, dOurs / rounds, dTheirs / rounds);
        Report("encode", c.name, er, eOurs / rounds, eTheirs / rounds);
    }
    return failures ? 1 : 0;
}
