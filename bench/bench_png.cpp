// Times the PNG module against libpng called directly, in the same run: writing an RGB image
// (same libpng defaults for zlib level and filters both ways), reading RGB and palette images
// (the same file both ways, rows delivered bottom first, RGB as blue, green, red, palette rows as
// indices), and the whole open-read-close of a small file, where the fixed cost of an open
// shows. The two sides alternate round by round; each line gives the median ratio module /
// libpng and its quartiles.
//
//   bench_png [width height [rounds]]     (default 4000 x 3000, 7 rounds; small files 64 x 48)
#include <dlfcn.h>
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "rixframe.h"

namespace {

using rixbench::Api;
using rixbench::Now;

// A photo-like test image: smooth gradients with some noise, in the common layout.
std::vector<uint8_t> MakeImage(uint32_t w, uint32_t h, size_t stride) {
    std::vector<uint8_t> px(stride * h);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t *row = px.data() + y * stride;
        for (uint32_t x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            unsigned noise = (seed >> 16) & 7;
            row[3 * x + 0] = static_cast<uint8_t>((x * 255 / w + noise) & 0xFF);
            row[3 * x + 1] = static_cast<uint8_t>((y * 255 / h + noise) & 0xFF);
            row[3 * x + 2] = static_cast<uint8_t>(((x + y) / 16 + noise) & 0xFF);
        }
    }
    return px;
}

bool DirectWrite(const char *path, const std::vector<uint8_t> &px, uint32_t w, uint32_t h, size_t stride) {
    FILE *f = fopen(path, "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    for (uint32_t r = 0; r < h; ++r) png_write_row(png, px.data() + (h - 1 - r) * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0;
}

// A palette image of `depth` bits (all 2^depth entries but the last used, so the palette is
// shorter than the index range) written by libpng; the pixels are the indices in the common layout.
bool DirectWritePalette(const char *path, std::vector<uint8_t> &px, uint32_t w, uint32_t h, size_t stride,
                        int depth) {
    const int entries = (1 << depth) - 1;
    px.assign(stride * h, 0);
    uint32_t seed = 777;
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t *row = px.data() + y * stride;
        for (uint32_t x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            int v = static_cast<int>(((x / 37 + y / 23) + ((seed >> 20) & 1)) % static_cast<uint32_t>(entries));
            int bit = static_cast<int>(x) * depth;
            row[bit / 8] |= static_cast<uint8_t>(v << (8 - depth - bit % 8));
        }
    }
    FILE *f = fopen(path, "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color colors[256];
    for (int i = 0; i < entries; ++i)
        colors[i] = {static_cast<png_byte>(i * 3), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 7)};
    png_set_PLTE(png, info, colors, entries);
    png_write_info(png, info);
    for (uint32_t r = 0; r < h; ++r) png_write_row(png, px.data() + (h - 1 - r) * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0;
}

// Reads a PNG with libpng into bottom-up rows; RGB samples swapped to blue, green, red.
bool DirectRead(const char *path, std::vector<uint8_t> &px, uint32_t h, size_t stride) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB) png_set_bgr(png);
    for (uint32_t r = 0; r < h; ++r) png_read_row(png, px.data() + (h - 1 - r) * stride, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return true;
}

bool ModuleWrite(const Api &api, const char *path, const std::vector<uint8_t> &px, uint32_t w, uint32_t h) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    RixHandle *handle = nullptr;
    bool ok = api.open(fd, &handle, RIXOPEN_WRITE, 0) == 0;
    if (ok) {
        uint32_t v[4] = {w, h, 24, RIXCOLOR_RGB};
        api.set(handle, RIXATTR_WIDTH, 4, &v[0]);
        api.set(handle, RIXATTR_HEIGHT, 4, &v[1]);
        api.set(handle, RIXATTR_BITS_PER_PIXEL, 4, &v[2]);
        api.set(handle, RIXATTR_COLOR_TYPE, 4, &v[3]);
        ok = api.write(handle, px.data()) == 0;
        ok = api.close(handle) == 0 && ok;
    }
    return close(fd) == 0 && ok;
}

long FileSize(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return -1;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fclose(f);
    return n;
}


std::string Temp(const char *dir, const char *name) { return std::string(dir) + "/" + name; }

}  // namespace

int main(int argc, char **argv) {
    uint32_t w = argc > 2 ? static_cast<uint32_t>(atoi(argv[1])) : 4000;
    uint32_t h = argc > 2 ? static_cast<uint32_t>(atoi(argv[2])) : 3000;
    int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 7;
    std::string modPath = std::string(RIX_MODULE_DIR) + "/librixpng.so";
    void *lib = dlopen(modPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", modPath.c_str(), dlerror());
        return 1;
    }
    Api api;
    if (!rixbench::LoadApi(lib, "Png", api)) {
        fprintf(stderr, "librixpng.so lacks an entry point\n");
        return 1;
    }
    char dir[] = "/tmp/bench_png.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string direct = Temp(dir, "direct.png"), module = Temp(dir, "module.png");
    bool same = true;

    // RGB: write and read.
    {
        const size_t stride = rixbench::RowBytes24(w);
        std::vector<uint8_t> px = MakeImage(w, h, stride);
        std::vector<uint8_t> inDirect(px.size()), inModule(px.size());
        auto writes = rixbench::AlternateRatios(
            rounds, [&] { return ModuleWrite(api, module.c_str(), px, w, h); },
            [&] { return DirectWrite(direct.c_str(), px, w, h, stride); });
        auto reads = rixbench::AlternateRatios(
            rounds, [&] { return rixbench::ModuleRead(api, direct.c_str(), inModule); },
            [&] { return DirectRead(direct.c_str(), inDirect, h, stride); });
        if (writes.empty() || reads.empty()) { fprintf(stderr, "an RGB write or read failed\n"); return 1; }
        same = same && inDirect == px && inModule == px;
        printf("PNG %ux%u; files: direct %ld bytes, module %ld bytes\n", w, h, FileSize(direct.c_str()),
               FileSize(module.c_str()));
        rixbench::Report("write RGB", writes);
        rixbench::Report("read RGB", reads);
    }
    // Palette reads at 8 and 4 bits, palette shorter than the index range.
    for (int depth : {8, 4}) {
        const size_t stride = ((static_cast<size_t>(w) * depth + 31) / 32) * 4;
        std::vector<uint8_t> px;
        if (!DirectWritePalette(direct.c_str(), px, w, h, stride, depth)) return 1;
        std::vector<uint8_t> inDirect(px.size()), inModule(px.size());
        auto reads = rixbench::AlternateRatios(
            rounds, [&] { return rixbench::ModuleRead(api, direct.c_str(), inModule); },
            [&] { return DirectRead(direct.c_str(), inDirect, h, stride); });
        if (reads.empty()) { fprintf(stderr, "a palette read failed\n"); return 1; }
        same = same && inDirect == px && inModule == px;
        rixbench::Report(depth == 8 ? "read palette 8-bit" : "read palette 4-bit", reads);
    }
    // Small files: open, read and close 64 x 48 RGB, 200 times per round.
    {
        const uint32_t sw = 64, sh = 48;
        const int batch = 200;
        const size_t stride = rixbench::RowBytes24(sw);
        std::vector<uint8_t> px = MakeImage(sw, sh, stride);
        std::vector<uint8_t> inDirect(px.size()), inModule(px.size());
        if (!DirectWrite(direct.c_str(), px, sw, sh, stride)) return 1;
        auto reads = rixbench::AlternateRatios(
            std::max(rounds, 15),
            [&] {
                for (int i = 0; i < batch; ++i)
                    if (!rixbench::ModuleRead(api, direct.c_str(), inModule)) return false;
                return true;
            },
            [&] {
                for (int i = 0; i < batch; ++i)
                    if (!DirectRead(direct.c_str(), inDirect, sh, stride)) return false;
                return true;
            });
        if (reads.empty()) { fprintf(stderr, "a small read failed\n"); return 1; }
        same = same && inDirect == px && inModule == px;
        rixbench::Report("open+read+close 64x48 RGB", reads);
    }
    printf("pixels read back %s\n", same ? "identical" : "DIFFER");
    unlink(direct.c_str());
    unlink(module.c_str());
    rmdir(dir);
    dlclose(lib);
    return same ? 0 : 1;
}
