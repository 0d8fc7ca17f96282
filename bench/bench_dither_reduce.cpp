// Dithering, colour reduction and overlay of this library against Leptonica on a 4000 x 3000
// image, in one run, alternating sides.  Each side allocates its result as it does in use
// (Leptonica makes a new image; here the library's own buffers).  Ratio = this library's time /
// Leptonica's time (below 1: faster).
//
//   dither:  ordered dither of 8-bit gray to 1 bit (dispersed 8 levels, clustered 4 levels)
//            against pixDitherToBinary (Leptonica's error diffusion; its only 8 -> 1 bpp dither).
//   reduce:  24 bits to 255 colours with error diffusion (ImgReduceColors on an object, the raster
//            copied in every round) against pixMedianCutQuant and pixOctreeColorQuant, dithering.
//   overlay: a 24-bit image pasted with its white transparent against pixRasterop PIX_SRC (a
//            plain copy) on 32-bit RGBA, and a 1-bit page merged at an odd offset against
//            pixRasterop PIX_PAINT.
#include <leptonica/allheaders.h>

#include <cmath>
#include <cstring>
#include <random>

#include "bench_support.hpp"
#include "lept_support.hpp"
#include "img.h"
#include "imgops3.h"
#include "ksbutil.h"
#include "ksmem.h"

namespace {

using rixbench::Stride;

// A photo-like image: smooth shading in each channel with a little grain.
std::vector<uint8_t> Photo(int cx, int cy) {
    std::vector<uint8_t> px(Stride(cx, 24) * cy);
    std::mt19937 gen(3);
    const size_t s = Stride(cx, 24);
    for (int y = 0; y < cy; ++y)
        for (int x = 0; x < cx; ++x) {
            uint8_t *p = &px[y * s + 3 * x];
            const double u = x / static_cast<double>(cx), v = y / static_cast<double>(cy);
            const double c[3] = {128 + 110 * std::sin(6.0 * u + 2.0 * v), 128 + 110 * std::cos(4.0 * v - 3.0 * u),
                                 128 + 100 * std::sin(9.0 * u * v + 1.0)};
            for (int k = 0; k < 3; ++k) {
                const int n = static_cast<int>(c[k]) + static_cast<int>(gen() % 9) - 4;
                p[k] = static_cast<uint8_t>(std::clamp(n, 0, 255));
            }
        }
    return px;
}

std::vector<uint8_t> Gray(const std::vector<uint8_t> &rgb, int cx, int cy) {
    std::vector<uint8_t> g(Stride(cx, 8) * cy);
    for (int y = 0; y < cy; ++y)
        for (int x = 0; x < cx; ++x) {
            const uint8_t *p = &rgb[y * Stride(cx, 24) + 3 * x];
            g[y * Stride(cx, 8) + x] = static_cast<uint8_t>((76 * p[2] + 150 * p[1] + 30 * p[0]) >> 8);
        }
    return g;
}

// A text-like bilevel page: lines of short black strokes on white.
std::vector<uint8_t> Page(int cx, int cy) {
    std::vector<uint8_t> px(Stride(cx, 1) * cy, 0xFF);
    std::mt19937 gen(1);
    const size_t s = Stride(cx, 1);
    for (int line = 150; line + 40 < cy - 150; line += 55)
        for (int x = 150; x < cx - 150;) {
            const int w = 3 + static_cast<int>(gen() % 25), h = 10 + static_cast<int>(gen() % 30);
            for (int y = line; y < line + h; ++y)
                for (int k = x; k < x + w; ++k) px[y * s + k / 8] &= static_cast<uint8_t>(~(0x80 >> (k % 8)));
            x += w + 2 + static_cast<int>(gen() % 12);
        }
    return px;
}

// A zeroed raster of the memory table, released at once: the allocation counts like Leptonica's.
struct Out {
    uint8_t *p = nullptr;
    explicit Out(size_t n) { p = static_cast<uint8_t *>(KsMemQueryTable()->allocZero(static_cast<uint32_t>(n))); }
    ~Out() { KsMemQueryTable()->free(p); }
};

ImageObject *Object(int cx, int cy, int bpp, const std::vector<uint8_t> &px) {
    ImageObject *img = nullptr;
    const int32_t size[2] = {cx, cy};
    if (ImgCreate(&img) != 0 || ImgSetSize(img, size) != 0 || ImgSetBitsPerPixel(img, bpp) != 0 ||
        ImgSetDataEx(img, const_cast<uint8_t *>(px.data()), nullptr, nullptr) != 0)
        return nullptr;
    return img;
}

int rounds = 11;

void Bench(const char *what, const std::function<bool()> &ours, const std::function<bool()> &lept) {
    if (!ours() || !lept()) {  // warm both sides
        std::printf("%-34s failed\n", what);
        return;
    }
    rixbench::Report(what, rixbench::AlternateRatios(rounds, ours, lept));
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
        const double t0 = rixbench::Now();
        ours();
        t.push_back(rixbench::Now() - t0);
    }
    std::sort(t.begin(), t.end());
    std::printf("%-34s   %.1f ms here\n", "", t[1] * 1e3);
}

bool Done(PIX *p) {
    if (!p) return false;
    pixDestroy(&p);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) rounds = std::max(3, std::atoi(argv[1]));
    setMsgSeverity(L_SEVERITY_NONE);
    const int cw = 4000, ch = 3000;
    const int32_t cs[2] = {cw, ch};
    const auto rgb = Photo(cw, ch);
    const auto gray = Gray(rgb, cw, ch);
    PIX *rgbL = rixbench::ToPix(rgb, cw, ch, 24);
    PIX *grayL = rixbench::ToPix(gray, cw, ch, 8);
    std::printf("image %d x %d, %d rounds\n", cw, ch, rounds);

    // Dithering to 1 bit.
    Bench("dither gray, dispersed 8 levels", [&] {
        Out o(Stride(cw, 1) * ch);
        return ImgDitherDispersed(o.p, gray.data(), nullptr, cs, 8, 8) == 0;
    }, [&] { return Done(pixDitherToBinary(grayL)); });
    Bench("dither gray, clustered 4 levels", [&] {
        Out o(Stride(cw, 1) * ch);
        return ImgDitherClustered(o.p, gray.data(), nullptr, cs, 8, 4) == 0;
    }, [&] { return Done(pixDitherToBinary(grayL)); });
    Bench("dither rgb object, dispersed 8", [&] {
        ImageObject *img = Object(cw, ch, 24, rgb);
        const bool ok = img && ImgDither(img, 8, IMG_DITHER_DISPERSED) == 0;
        ImgDestroy(img);
        return ok;
    }, [&] {
        PIX *g = pixConvertRGBToLuminance(rgbL);
        const bool ok = Done(pixDitherToBinary(g));
        pixDestroy(&g);
        return ok;
    });

    // Colour reduction, 24 bits to 255 / 256 colours with error diffusion.
    auto reduce = [&] {
        ImageObject *img = Object(cw, ch, 24, rgb);
        const bool ok = img && ImgReduceColors(img) == 0;
        ImgDestroy(img);
        return ok;
    };
    Bench("reduce vs pixMedianCutQuant", reduce, [&] { return Done(pixMedianCutQuant(rgbL, 1)); });
    Bench("reduce vs pixOctreeColorQuant", reduce, [&] { return Done(pixOctreeColorQuant(rgbL, 240, 1)); });

    // Overlay of a 24-bit image (white transparent here, a plain copy in Leptonica).
    {
        const int sw = 3000, sh = 2000;
        const auto srcPx = Photo(sw, sh);
        ImageObject *dst = Object(cw, ch, 24, rgb);
        ImageObject *src = Object(sw, sh, 24, srcPx);
        PIX *dstL = pixCopy(nullptr, rgbL);
        PIX *srcL = rixbench::ToPix(srcPx, sw, sh, 24);
        const RECT pos = {500, 400, 0, 0};
        Bench("overlay 24-bit 3000 x 2000", [&] {
            return ImgOverlay(dst, src, &pos, nullptr, nullptr, nullptr, 0, nullptr) == 0;
        }, [&] { return pixRasterop(dstL, 500, 400, sw, sh, PIX_SRC, srcL, 0, 0) == 0; });
        ImgDestroy(dst);
        ImgDestroy(src);
        pixDestroy(&dstL);
        pixDestroy(&srcL);
    }
    // Overlay of a bilevel page, merged at an offset that is not byte-aligned.
    {
        const auto pageA = Page(cw, ch), pageB = Page(cw, ch);
        ImageObject *dst = Object(cw, ch, 1, pageA);
        ImageObject *src = Object(cw, ch, 1, pageB);
        PIX *dstL = rixbench::ToPix(pageA, cw, ch, 1);
        PIX *srcL = rixbench::ToPix(pageB, cw, ch, 1);
        const RECT pos = {3, 5, 0, 0};
        Bench("overlay 1-bit merge, full page", [&] {
            return ImgOverlay(dst, src, &pos, nullptr, nullptr, nullptr, 1, nullptr) == 0;
        }, [&] { return pixRasterop(dstL, 3, 5, cw, ch, PIX_PAINT, srcL, 0, 0) == 0; });
        ImgDestroy(dst);
        ImgDestroy(src);
        pixDestroy(&dstL);
        pixDestroy(&srcL);
    }
    pixDestroy(&rgbL);
    pixDestroy(&grayL);
    return 0;
}
