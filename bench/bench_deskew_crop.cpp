// Skew detection, deskew, cropping and depth conversions of this library against Leptonica, in
// one run, alternating sides; then both libraries' detected angles on the same synthetic pages.
// Ratio = this library's time / Leptonica's time (below 1: faster).
//
// Pages are text-like: lines of letter-sized blocks, turned by a known angle (counter-clockwise
// on screen for a positive one).  This library gets them bottom-up (its default order),
// Leptonica top-down (its own).  In-place operations here (deskew, crop) start every round from
// a fresh copy of the page that is made outside the timing; Leptonica makes new images, whose
// allocation is timed.
#include <leptonica/allheaders.h>

#include <cmath>
#include <cstring>
#include <random>

#include "bench_support.hpp"
#include "lept_support.hpp"
#include "img.h"
#include "imgops.h"
#include "ksbutil.h"

namespace {

using rixbench::Stride;

// The displayed page, top row first, one byte per pixel (1 = ink), turned by deg.
std::vector<uint8_t> Ink(int w, int h, double deg, unsigned seed) {
    std::vector<uint8_t> level(static_cast<size_t>(w) * h, 0);
    std::mt19937 gen(seed);
    const int lineGap = h / 60, xh = lineGap / 3;
    for (int top = h / 12; top + xh < h - h / 12; top += lineGap) {
        int x = w / 12 + static_cast<int>(gen() % 40);
        while (x < w - w / 12) {
            const int bw = xh / 2 + static_cast<int>(gen() % (xh / 2 + 1));
            const int up = gen() % 4 == 0 ? xh / 2 : 0;  // some letters rise above the others
            for (int y = top - up; y < top + xh; ++y)
                for (int i = x; i < x + bw && i < w; ++i) level[static_cast<size_t>(y) * w + i] = 1;
            x += bw + xh / 3 + (gen() % 5 == 0 ? xh : 0);
        }
    }
    if (deg == 0.0) return level;
    std::vector<uint8_t> out(level.size(), 0);
    const double a = deg * 4.0 * std::atan(1.0) / 180.0, c = std::cos(a), s = std::sin(a);
    const double cx = w / 2.0, cy = h / 2.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = x - cx, dy = cy - y;  // y up
            const long lx = std::lround(c * dx + s * dy + cx), ly = std::lround(cy - (-s * dx + c * dy));
            if (lx >= 0 && ly >= 0 && lx < w && ly < h && level[static_cast<size_t>(ly) * w + lx])
                out[static_cast<size_t>(y) * w + x] = 1;
        }
    return out;
}

// The page in this library's layout: bottom-up rows, 1 = white.
std::vector<uint8_t> Raster(const std::vector<uint8_t> &ink, int w, int h) {
    const size_t s = Stride(w, 1);
    std::vector<uint8_t> r(s * h, 0xFF);
    for (int y = 0; y < h; ++y) {
        uint8_t *row = &r[static_cast<size_t>(h - 1 - y) * s];
        for (int x = 0; x < w; ++x)
            if (ink[static_cast<size_t>(y) * w + x]) row[x / 8] = static_cast<uint8_t>(row[x / 8] & ~(0x80u >> (x % 8)));
    }
    return r;
}

// The page as a Leptonica image: top-down rows, 1 = black.
PIX *InkPix(const std::vector<uint8_t> &ink, int w, int h) {
    PIX *p = pixCreate(w, h, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (ink[static_cast<size_t>(y) * w + x]) pixSetPixel(p, x, y, 1);
    return p;
}

ImageObject *Object(const std::vector<uint8_t> &px, int cx, int cy, int bpp) {
    ImageObject *img = nullptr;
    const int32_t size[2] = {cx, cy};
    uint8_t *r = nullptr;
    if (ImgCreate(&img) != 0 || ImgSetSize(img, size) != 0 || ImgSetBitsPerPixel(img, bpp) != 0 ||
        ImgQueryData(img, &r) != 0)
        return nullptr;
    std::memcpy(r, px.data(), px.size());
    return img;
}

bool Done(PIX *p) {
    if (!p) return false;
    pixDestroy(&p);
    return true;
}

int rounds = 11;

// Median time of each side, printed under the ratio line.
void Times(const std::vector<double> &ours, const std::vector<double> &lept) {
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::printf("%-34s   %.2f ms here, %.2f ms Leptonica\n", "", median(ours) * 1e3, median(lept) * 1e3);
}

std::vector<double> lastOurs, lastLept;

// Alternating rounds as rixbench::AlternateRatios, with an untimed preparation before each side.
std::vector<double> PreparedRatios(const std::function<void()> &prepare, const std::function<bool()> &ours,
                                   const std::function<bool()> &lept) {
    std::vector<double> ratios, to, tl2;
    for (int i = 0; i < rounds; ++i) {
        double tm = 0, tl = 0;
        for (int k = 0; k < 2; ++k) {
            const bool runOurs = (k == 0) == (i % 2 == 0);
            prepare();
            const double t = rixbench::Now();
            if (!(runOurs ? ours() : lept())) return {};
            (runOurs ? tm : tl) = rixbench::Now() - t;
        }
        ratios.push_back(tm / tl);
        to.push_back(tm);
        tl2.push_back(tl);
    }
    lastOurs = to;
    lastLept = tl2;
    return ratios;
}

void Report(const char *what, const std::vector<double> &ratios) {
    rixbench::Report(what, ratios);
    Times(lastOurs, lastLept);
}

void Bench(const char *what, const std::function<bool()> &ours, const std::function<bool()> &lept) {
    ours();
    lept();
    Report(what, PreparedRatios([] {}, ours, lept));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) rounds = std::max(3, std::atoi(argv[1]));
    setMsgSeverity(L_SEVERITY_NONE);

    // A4 at 300 dpi, turned by 2.5 degrees.
    const int w = 2480, h = 3508;
    const auto ink = Ink(w, h, 2.5, 1);
    const auto page = Raster(ink, w, h);
    PIX *pageL = InkPix(ink, w, h);
    const int32_t size[2] = {w, h};
    std::printf("bilevel page %d x %d turned by 2.5 degrees\n", w, h);

    float oursAngle = 0;
    Bench("skew detection", [&] {
        ImgSkewState *st = nullptr;
        if (ImgSkewStateCreate(&st, h, 720, 300, 300) != 0) return false;
        const bool ok = ImgDetectSkew(st, size, page.data(), &oursAngle) == 0;
        ImgSkewStateFree(st);
        return ok;
    }, [&] {
        l_float32 a = 0, conf = 0;
        return pixFindSkew(pageL, &a, &conf) == 0;
    });

    ImageObject *work = Object(page, w, h, 1);
    auto restore = [&] {
        ImgSetSize(work, size);
        ImgSetBitsPerPixel(work, 1);
        uint8_t *r = nullptr;
        ImgQueryData(work, &r);
        std::memcpy(r, page.data(), page.size());
    };
    Report("deskew", PreparedRatios(restore, [&] { return ImgDeskew(work) == 0; },
                                              [&] { return Done(pixDeskew(pageL, 0)); }));

    // Crops of the page and of a 4000 x 3000 colour image.
    const RECT pageRect{123, 301, 2000, 2900};
    Report("crop bilevel (unaligned x)", PreparedRatios(restore, [&] {
        RECT r = pageRect;
        return ImgCrop(work, &r) == 0;
    }, [&] {
        BOX *b = boxCreate(pageRect.x, h - pageRect.y - pageRect.cy, pageRect.cx, pageRect.cy);
        const bool ok = Done(pixClipRectangle(pageL, b, nullptr));
        boxDestroy(&b);
        return ok;
    }));
    ImgDestroy(work);

    const int cw = 4000, ch = 3000;
    std::vector<uint8_t> rgb(Stride(cw, 24) * ch), gray(Stride(cw, 8) * ch);
    std::mt19937 gen(2);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>((i / 7) ^ (gen() & 15));
    for (size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<uint8_t>((i / 5) ^ (gen() & 63));
    PIX *rgbL = rixbench::ToPix(rgb, cw, ch, 24), *grayL = rixbench::ToPix(gray, cw, ch, 8);
    const int32_t cs[2] = {cw, ch};
    std::printf("colour image %d x %d\n", cw, ch);
    ImageObject *photo = Object(rgb, cw, ch, 24);
    auto restorePhoto = [&] {
        ImgSetSize(photo, cs);
        uint8_t *r = nullptr;
        ImgQueryData(photo, &r);
        std::memcpy(r, rgb.data(), rgb.size());
    };
    const RECT photoRect{250, 400, 3000, 2000};
    Report("crop rgb", PreparedRatios(restorePhoto, [&] {
        RECT r = photoRect;
        return ImgCrop(photo, &r) == 0;
    }, [&] {
        BOX *b = boxCreate(photoRect.x, photoRect.y, photoRect.cx, photoRect.cy);
        const bool ok = Done(pixClipRectangle(rgbL, b, nullptr));
        boxDestroy(&b);
        return ok;
    }));
    ImgDestroy(photo);

    // Conversions into new images on both sides.
    ImageObject *bil = Object(page, w, h, 1), *rgbO = Object(rgb, cw, ch, 24), *grayO = Object(gray, cw, ch, 8);
    auto convert = [](ImageObject *src, int bpp, int percent) {
        ImageObject *dst = nullptr;
        if (ImgCreate(&dst) != 0) return false;
        const bool ok = ImgConvert(dst, src, bpp, percent) == 0;
        ImgDestroy(dst);
        return ok;
    };
    Bench("convert 1 -> 8", [&] { return convert(bil, 8, 0); },
          [&] { return Done(pixConvert1To8(nullptr, pageL, 255, 0)); });
    Bench("rgb -> gray rows", [&] {
        std::vector<uint8_t> out(Stride(cw, 8) * ch);
        for (int y = 0; y < ch; ++y) ImgRowToGray(&out[y * Stride(cw, 8)], &rgb[y * Stride(cw, 24)], nullptr, cw, 24);
        return !out.empty();
    }, [&] { return Done(pixConvertRGBToGray(rgbL, 0.0f, 0.0f, 0.0f)); });
    Bench("convert 8 -> 1 (threshold)", [&] { return convert(grayO, 1, 50); },
          [&] { return Done(pixThresholdToBinary(grayL, 129)); });
    Bench("convert 24 -> 1 (threshold)", [&] { return convert(rgbO, 1, 50); }, [&] {
        PIX *g = pixConvertRGBToGray(rgbL, 0.0f, 0.0f, 0.0f);
        const bool ok = Done(pixThresholdToBinary(g, 129));
        pixDestroy(&g);
        return ok;
    });
    ImgDestroy(bil);
    ImgDestroy(rgbO);
    ImgDestroy(grayO);
    pixDestroy(&rgbL);
    pixDestroy(&grayL);
    pixDestroy(&pageL);

    // Detected angles on the same pages (A4 at 150 dpi).
    std::printf("\nangle  this library  Leptonica (pixFindSkew, confidence)\n");
    const int aw = 1240, ah = 1754;
    const int32_t as[2] = {aw, ah};
    for (double deg : {-5.0, -3.7, -2.25, -1.0, -0.4, 0.0, 0.3, 1.1, 2.5, 3.9, 5.0}) {
        const auto pi = Ink(aw, ah, deg, 7);
        const auto pr = Raster(pi, aw, ah);
        PIX *pl = InkPix(pi, aw, ah);
        ImgSkewState *st = nullptr;
        float a = 0;
        if (ImgSkewStateCreate(&st, ah, 720, 150, 150) == 0) ImgDetectSkew(st, as, pr.data(), &a);
        ImgSkewStateFree(st);
        l_float32 la = 0, conf = 0;
        const int lrc = pixFindSkew(pl, &la, &conf);
        std::printf("%5.2f  %12.2f  %9.2f (%.1f)%s\n", deg, a, la, conf, lrc ? " failed" : "");
        pixDestroy(&pl);
    }
    std::printf("(A4 page above: this library %.2f degrees)\n", oursAngle);
    return 0;
}
