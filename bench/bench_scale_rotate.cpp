// Scaling and rotation of this library against Leptonica on an A4 300 dpi bilevel page and a
// 4000 x 3000 colour image, in one run, alternating sides.  Each side allocates its result as it
// does in use (Leptonica makes a new image; here a zeroed raster of the table).  Ratio = this
// library's time / Leptonica's time (below 1: faster).
#include <leptonica/allheaders.h>

#include <cmath>
#include <cstring>
#include <random>

#include "bench_support.hpp"
#include "lept_support.hpp"
#include "img.h"
#include "imgops.h"
#include "ksmem.h"

namespace {

using rixbench::Stride;

// A text-like page: lines of short black strokes on white.
std::vector<uint8_t> Page(int cx, int cy) {
    // A set bit is white here, so the page starts all white and the strokes below clear bits.
    std::vector<uint8_t> px(Stride(cx, 1) * cy, 0xFF);
    // The seed is fixed, so each run draws the same page and its times can be compared with
    // earlier ones.
    std::mt19937 gen(1);
    const size_t s = Stride(cx, 1);
    // Strokes are 10 to 39 rows high and lines start 55 rows apart, so two lines of text never
    // overlap; the bound keeps the tallest stroke above the lower margin.
    for (int line = 150; line + 40 < cy - 150; line += 55) {
        // The widest stroke is 27 pixels, well inside the 150 pixel margin, so the inner loop
        // needs no clipping at the row's end.
        for (int x = 150; x < cx - 150;) {
            const int w = 3 + static_cast<int>(gen() % 25), h = 10 + static_cast<int>(gen() % 30);
            // The leftmost pixel is the highest bit: for k = 10 the byte is k / 8 = 1 and the mask
            // is ~(0x80 >> 2) = 0xDF.
            for (int y = line; y < line + h; ++y)
                for (int k = x; k < x + w; ++k) px[y * s + k / 8] &= static_cast<uint8_t>(~(0x80 >> (k % 8)));
            x += w + 2 + static_cast<int>(gen() % 12);
        }
    }
    return px;
}

// Fills the whole buffer, row padding included, with a slow ramp whose low four bits are disturbed
// by noise. The value steps every 7 bytes and wraps after 1792 bytes. The pattern runs over bytes,
// not pixels, so it takes no notice of rows or channels.
std::vector<uint8_t> Photo(int cx, int cy, int bpp) {
    std::vector<uint8_t> px(Stride(cx, bpp) * cy);
    std::mt19937 gen(2);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i / 7) ^ (gen() & 15));
    return px;
}

// A zeroed raster of the memory table, released at once: the allocation counts like Leptonica's.
struct Out {
    // Owned by this object and given back to the same table by the destructor, so an Out must not
    // be copied.
    uint8_t *p = nullptr;
    explicit Out(size_t n) { p = static_cast<uint8_t *>(KsMemQueryTable()->allocZero(static_cast<uint32_t>(n))); }
    ~Out() { KsMemQueryTable()->free(p); }
};

// Set once by main from the first argument, before Bench reads it.
int rounds = 15;

// The memory reference: a copy of n bytes into a fresh zeroed raster, as the operations allocate.
void CopyBaseline(const char *what, const std::vector<uint8_t> &px) {
    std::vector<double> t;
    for (int i = 0; i < 7; ++i) {
        // The clock starts before the allocation and is read while o still lives, so allocating
        // and zeroing count but the release does not. In the callables given to Bench the release
        // falls inside the timed call.
        const double t0 = rixbench::Now();
        Out o(px.size());
        std::memcpy(o.p, px.data(), px.size());
        t.push_back(rixbench::Now() - t0);
    }
    std::sort(t.begin(), t.end());
    // t[3] is the median of the seven sorted times. The bytes count twice, once read and once
    // written: 36 MB copied in 10 ms would print 7.20 GB/s.
    std::printf("%-34s   %.2f ms, %.2f GB/s read + written (memcpy into a new raster)\n", what, t[3] * 1e3,
                2.0 * static_cast<double>(px.size()) / t[3] / 1e9);
}

// The ratio line, then this library's median time and the bytes it read and wrote per second.
void Bench(const char *what, const std::function<bool()> &ours, const std::function<bool()> &lept,
           double bytesMoved = 0) {
    ours();
    lept();  // warm both sides
    // If a side answers false, AlternateRatios returns an empty vector and the line shows ratio
    // 0.000 with 0 rounds.
    rixbench::Report(what, rixbench::AlternateRatios(rounds, ours, lept));
    std::vector<double> t;
    // AlternateRatios keeps only ratios, so the absolute time needs five more runs of its own;
    // t[2] is their median.
    for (int i = 0; i < 5; ++i) {
        const double t0 = rixbench::Now();
        ours();
        t.push_back(rixbench::Now() - t0);
    }
    std::sort(t.begin(), t.end());
    if (bytesMoved > 0)
        std::printf("%-34s   %.2f ms, %.2f GB/s read + written\n", "", t[2] * 1e3, bytesMoved / t[2] / 1e9);
    else
        std::printf("%-34s   %.2f ms\n", "", t[2] * 1e3);
}

// Turns a Leptonica result into the answer Bench expects, null meaning failure, and frees it
// within the timed call, as Out does on the other side.
bool Done(PIX *p) {
    if (!p) return false;
    pixDestroy(&p);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) rounds = std::max(3, std::atoi(argv[1]));
    setMsgSeverity(L_SEVERITY_NONE);
    // Leptonica takes its angles in radians, while the Img functions are given degrees.
    const double pi = 4.0 * std::atan(1.0);

    // A4 at 300 dpi, bilevel.
    const int bw = 2480, bh = 3508;
    // Not const, because the 180 degree rotation writes into this buffer.
    auto page = Page(bw, bh);
    PIX *pageL = rixbench::ToPix(page, bw, bh, 1);
    const int32_t pageSize[2] = {bw, bh};
    std::printf("bilevel page %d x %d\n", bw, bh);
    CopyBaseline("bilevel copy", page);

    // A quarter turn swaps the sides: the result has bw rows of bh pixels.
    Bench("bilevel rotate 90", [&] {
        Out o(Stride(bh, 1) * bw);
        return ImgRotateRaster90(o.p, page.data(), pageSize, 1) == 0;
    }, [&] { return Done(pixRotate90(pageL, 1)); }, 2.0 * page.size());
    // No Out here: each side overwrites its source, and every call turns it once more, so later
    // lines start from whichever orientation the last call left.
    Bench("bilevel rotate 180 (in place)", [&] { return ImgRotateRaster180(page.data(), pageSize, 1) == 0; },
          [&] { return pixRotate180(pageL, pageL) != nullptr; }, 2.0 * page.size());
    // The last argument of Bench counts the source once plus the result: half of each side is a
    // quarter of the area, hence 1.25. The 1.5 scale below gives 1 + 2.25 = 3.25.
    Bench("bilevel scale 0.5 (sampling)", [&] {
        const int32_t t[2] = {bw / 2, bh / 2};
        Out o(Stride(t[0], 1) * t[1]);
        return ImgResample(o.p, t, page.data(), pageSize, 1) == 0;
    }, [&] { return Done(pixScaleBySampling(pageL, 0.5f, 0.5f)); }, 1.25 * page.size());
    Bench("bilevel scale 1.5 (sampling)", [&] {
        const int32_t t[2] = {bw * 3 / 2, bh * 3 / 2};
        Out o(Stride(t[0], 1) * t[1]);
        return ImgResample(o.p, t, page.data(), pageSize, 1) == 0;
    }, [&] { return Done(pixScaleBySampling(pageL, 1.5f, 1.5f)); }, 3.25 * page.size());
    Bench("bilevel scale to gray 2x2", [&] {
        ImageObject *img = nullptr;
        if (ImgCreate(&img) != 0) return false;
        // The chain stops at the first call that fails, and ImgDestroy still runs after it.
        // Creating and destroying the object is part of the measured time.
        bool ok = ImgSetSize(img, pageSize) == 0 && ImgSetBitsPerPixel(img, 1) == 0 &&
                  ImgSetDataPointer(img, page.data()) == 0 && ImgScaleToGray(img) == 0;
        ImgDestroy(img);
        return ok;
    }, [&] { return Done(pixScaleToGray2(pageL)); }, 1.5 * page.size());
    for (double deg : {7.0, 33.0}) {
        int32_t rs[2];
        // The size of the rotated box is worked out once, outside the timed calls.
        ImgRotatedSize(rs, pageSize, deg);
        const std::string name = "bilevel rotate " + std::to_string(static_cast<int>(deg)) + " deg (sampling)";
        Bench(name.c_str(), [&] {
            const size_t n = Stride(rs[0], 1) * rs[1];
            Out o(n);
            // Out delivers zeros, which are black in this page. Filling with ones first makes
            // pixels that the rotation leaves untouched white, as L_BRING_IN_WHITE does on the
            // other side.
            std::memset(o.p, 0xFF, n);
            return ImgRotateBWAngle(o.p, page.data(), rs, pageSize, deg, 1) == 0;
        }, [&] {
            // Leptonica embeds the page into the rotated box first, as the result here has that size.
            return Done(pixRotate(pageL, static_cast<float>(deg * pi / 180.0), L_ROTATE_SAMPLING, L_BRING_IN_WHITE, bw, bh));
        });
    }
    pixDestroy(&pageL);

    // 4000 x 3000 colour (24 bpp here, 32 bpp RGBA in Leptonica) and its gray channel.
    const int cw = 4000, ch = 3000;
    auto rgb = Photo(cw, ch, 24);
    auto gray = Photo(cw, ch, 8);
    PIX *rgbL = rixbench::ToPix(rgb, cw, ch, 24);
    PIX *grayL = rixbench::ToPix(gray, cw, ch, 8);
    const int32_t cs[2] = {cw, ch};
    std::printf("colour image %d x %d\n", cw, ch);
    CopyBaseline("rgb copy", rgb);
    CopyBaseline("gray copy", gray);
    Bench("rgb rotate 90", [&] {
        Out o(Stride(ch, 24) * cw);
        return ImgRotateRaster90(o.p, rgb.data(), cs, 24) == 0;
    }, [&] { return Done(pixRotate90(rgbL, 1)); }, 2.0 * rgb.size());
    Bench("rgb rotate 180 (in place)", [&] { return ImgRotateRaster180(rgb.data(), cs, 24) == 0; },
          [&] { return pixRotate180(rgbL, rgbL) != nullptr; }, 2.0 * rgb.size());
    // The result is 2400 x 1800, 0.36 of the pixels. Only sampled pixels are counted as read, so
    // the factor is 2 x 0.36 = 0.72.
    Bench("rgb scale 0.6 (sampling)", [&] {
        const int32_t t[2] = {cw * 3 / 5, ch * 3 / 5};
        Out o(Stride(t[0], 24) * t[1]);
        return ImgResample(o.p, t, rgb.data(), cs, 24) == 0;
    }, [&] { return Done(pixScaleBySampling(rgbL, 0.6f, 0.6f)); }, 0.72 * rgb.size());
    // The result is 5000 x 3750, so the factor is 1 for the source plus 1.25 x 1.25 = 1.5625 for
    // the result.
    Bench("rgb scale 1.25 (sampling)", [&] {
        const int32_t t[2] = {cw * 5 / 4, ch * 5 / 4};
        Out o(Stride(t[0], 24) * t[1]);
        return ImgResample(o.p, t, rgb.data(), cs, 24) == 0;
    }, [&] { return Done(pixScaleBySampling(rgbL, 1.25f, 1.25f)); }, 2.5625 * rgb.size());
    Bench("gray rotate 90", [&] {
        Out o(Stride(ch, 8) * cw);
        return ImgRotateRaster90(o.p, gray.data(), cs, 8) == 0;
    }, [&] { return Done(pixRotate90(grayL, 1)); }, 2.0 * gray.size());
    Bench("gray scale 0.6 (sampling)", [&] {
        const int32_t t[2] = {cw * 3 / 5, ch * 3 / 5};
        Out o(Stride(t[0], 8) * t[1]);
        return ImgResample(o.p, t, gray.data(), cs, 8) == 0;
    }, [&] { return Done(pixScaleBySampling(grayL, 0.6f, 0.6f)); }, 0.72 * gray.size());
    {
        const double deg = 7.0;
        int32_t rs[2];
        // One box serves both the gray and the colour rotation below, which share source size and
        // angle.
        ImgRotatedSize(rs, cs, deg);
        Bench("gray rotate 7 deg (sampling)", [&] {
            Out o(Stride(rs[0], 8) * rs[1]);
            return ImgRotate8Angle(o.p, gray.data(), rs, cs, deg) == 0;
        }, [&] {
            return Done(pixRotate(grayL, static_cast<float>(deg * pi / 180.0), L_ROTATE_SAMPLING, L_BRING_IN_WHITE, cw, ch));
        });
        // Both sides blend neighbouring source pixels here instead of picking one, so bilinear is
        // set against area mapping and not against sampling.
        Bench("rgb rotate 7 deg (bilinear / area map)", [&] {
            Out o(Stride(rs[0], 24) * rs[1]);
            return ImgRotate24AngleBilinear(o.p, rgb.data(), rs, cs, deg) == 0;
        }, [&] {
            return Done(pixRotate(rgbL, static_cast<float>(deg * pi / 180.0), L_ROTATE_AREA_MAP, L_BRING_IN_WHITE, cw, ch));
        });
    }
    pixDestroy(&rgbL);
    pixDestroy(&grayL);
    return 0;
}
