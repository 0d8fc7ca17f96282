// Times the PNG module against libpng called directly, in the same run, on one large RGB image:
// writing (same libpng defaults for zlib level and filters both ways) and reading (the same file
// both ways, rows delivered bottom first as blue, green, red). Prints the ratio module / direct.
//
//   bench_png [width height [repeats]]     (default 4000 x 3000, best of 3)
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
    png_set_bgr(png);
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

}  // namespace

int main(int argc, char **argv) {
    uint32_t w = argc > 2 ? static_cast<uint32_t>(atoi(argv[1])) : 4000;
    uint32_t h = argc > 2 ? static_cast<uint32_t>(atoi(argv[2])) : 3000;
    int repeats = argc > 3 ? atoi(argv[3]) : 3;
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

    const size_t stride = rixbench::RowBytes24(w);
    std::vector<uint8_t> px = MakeImage(w, h, stride);
    std::vector<uint8_t> inDirect(px.size()), inModule(px.size());
    char dirTmpl[] = "/tmp/bench_png.XXXXXX";
    if (!mkdtemp(dirTmpl)) return 1;
    std::string direct = std::string(dirTmpl) + "/direct.png", module = std::string(dirTmpl) + "/module.png";

    double wd = 1e30, wm = 1e30, rd = 1e30, rm = 1e30;
    for (int i = 0; i < repeats; ++i) {
        double t = Now();
        if (!DirectWrite(direct.c_str(), px, w, h, stride)) return 1;
        wd = std::min(wd, Now() - t);
        t = Now();
        if (!ModuleWrite(api, module.c_str(), px, w, h)) { fprintf(stderr, "module write failed\n"); return 1; }
        wm = std::min(wm, Now() - t);
        t = Now();
        if (!DirectRead(direct.c_str(), inDirect, h, stride)) return 1;
        rd = std::min(rd, Now() - t);
        t = Now();
        if (!rixbench::ModuleRead(api, direct.c_str(), inModule)) { fprintf(stderr, "module read failed\n"); return 1; }
        rm = std::min(rm, Now() - t);
    }
    bool same = inDirect == px && inModule == px;
    printf("PNG %ux%u RGB, best of %d; files: direct %ld bytes, module %ld bytes\n", w, h, repeats,
           FileSize(direct.c_str()), FileSize(module.c_str()));
    printf("write: module %.3f s, libpng %.3f s, ratio %.3f\n", wm, wd, wm / wd);
    printf("read:  module %.3f s, libpng %.3f s, ratio %.3f\n", rm, rd, rm / rd);
    printf("pixels read back %s\n", same ? "identical" : "DIFFER");
    unlink(direct.c_str());
    unlink(module.c_str());
    rmdir(dirTmpl);
    dlclose(lib);
    return same ? 0 : 1;
}
