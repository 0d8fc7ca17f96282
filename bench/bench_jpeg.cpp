// Times the JPEG module against libjpeg called directly, in the same run, on one large RGB image.
// Both roads use the same settings: quality 75, fast integer DCT, 2x2 chroma subsampling,
// baseline, JFIF density unit 0. Writing takes the image bottom row first as blue, green, red
// (the common layout); reading delivers it the same way (libjpeg writes JCS_EXT_BGR rows through
// row pointers that run from the buffer's end). The two sides alternate round by round; each
// line gives the median ratio module / direct and its quartiles, for writing, reading, and the
// whole open-read-close of a small file.
//
//   bench_jpeg [module-dir-or-file] [width height [repeats]]
//
// The module is librixjpg.so in RIX_MODULE_DIR unless a folder or a file is given (default
// 4000 x 3000, 5 rounds).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench_support.hpp"
#include "rixframe.h"

namespace {

using rixbench::Api;
using rixbench::Now;

constexpr int kQuality = 75;

// A deterministic photo-like picture in the common layout: smooth gradients and a soft ring
// pattern, sharp detail (a fine grid and diagonal lines) and a little noise.
std::vector<uint8_t> MakeImage(uint32_t w, uint32_t h, size_t stride) {
    std::vector<uint8_t> px(stride * h);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t *row = px.data() + y * stride;
        for (uint32_t x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            int noise = static_cast<int>((seed >> 16) & 15) - 8;
            int64_t dx = static_cast<int64_t>(x) - w / 2, dy = static_cast<int64_t>(y) - h / 2;
            int ring = static_cast<int>(((dx * dx + dy * dy) >> 9) & 63);
            int detail = ((x % 64) < 2 || (y % 48) < 2 || ((x + 2 * y) % 97) < 3) ? 90 : 0;
            int b = static_cast<int>(x * 255 / w) + ring + noise - detail;
            int g = static_cast<int>(y * 255 / h) - ring / 2 + noise + detail;
            int r = static_cast<int>((x + y) * 255 / (w + h)) + ((x / 200 + y / 150) % 2 ? 40 : -40) + noise;
            row[3 * x + 0] = static_cast<uint8_t>(std::clamp(b, 0, 255));
            row[3 * x + 1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
            row[3 * x + 2] = static_cast<uint8_t>(std::clamp(r, 0, 255));
        }
    }
    return px;
}

struct ErrorMgr {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    fprintf(stderr, "libjpeg: %s\n", text);
    longjmp(reinterpret_cast<ErrorMgr *>(cinfo->err)->jump, 1);
}

// Row pointers for a buffer that holds the bottom row first: pointer r addresses image row r.
std::vector<JSAMPROW> BottomUpRows(uint8_t *base, uint32_t h, size_t stride) {
    std::vector<JSAMPROW> rows(h);
    for (uint32_t r = 0; r < h; ++r) rows[r] = base + static_cast<size_t>(h - 1 - r) * stride;
    return rows;
}

bool DirectWrite(const char *path, std::vector<uint8_t> &px, uint32_t w, uint32_t h, size_t stride) {
    FILE *f = fopen(path, "wb");
    if (!f) return false;
    std::vector<JSAMPROW> rows = BottomUpRows(px.data(), h, stride);
    jpeg_compress_struct cinfo;
    ErrorMgr err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = ErrorExit;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        fclose(f);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&cinfo);  // YCbCr with 2x2 chroma subsampling, JFIF density unit 0
    cinfo.dct_method = JDCT_IFAST;
    jpeg_set_quality(&cinfo, kQuality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height)
        jpeg_write_scanlines(&cinfo, rows.data() + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return fclose(f) == 0;
}

bool DirectRead(const char *path, std::vector<uint8_t> &px, uint32_t w, uint32_t h, size_t stride) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    std::vector<JSAMPROW> rows = BottomUpRows(px.data(), h, stride);
    jpeg_decompress_struct cinfo;
    ErrorMgr err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = ErrorExit;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        fclose(f);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_BGR;
    cinfo.dct_method = JDCT_IFAST;
    jpeg_start_decompress(&cinfo);
    bool ok = cinfo.output_width == w && cinfo.output_height == h && cinfo.output_components == 3;
    while (ok && cinfo.output_scanline < cinfo.output_height)
        jpeg_read_scanlines(&cinfo, rows.data() + cinfo.output_scanline, cinfo.output_height - cinfo.output_scanline);
    if (ok) jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    fclose(f);
    return ok;
}

bool ModuleWrite(const Api &api, const char *path, const std::vector<uint8_t> &px, uint32_t w, uint32_t h) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    RixHandle *handle = nullptr;
    bool ok = api.open(fd, &handle, RIXOPEN_WRITE, 0) == 0;
    if (ok) {
        const uint32_t v[] = {w, h, 24, RIXCOLOR_RGB, kQuality, 0};
        ok = api.set(handle, RIXATTR_WIDTH, 4, &v[0]) == 0 && api.set(handle, RIXATTR_HEIGHT, 4, &v[1]) == 0 &&
             api.set(handle, RIXATTR_BITS_PER_PIXEL, 4, &v[2]) == 0 &&
             api.set(handle, RIXATTR_COLOR_TYPE, 4, &v[3]) == 0 && api.set(handle, RIXATTR_QUALITY, 4, &v[4]) == 0 &&
             api.set(handle, RIXATTR_PROGRESSIVE, 4, &v[5]) == 0;
        ok = ok && api.write(handle, px.data()) == 0;
        ok = api.close(handle) == 0 && ok;
    }
    return close(fd) == 0 && ok;
}

std::vector<uint8_t> FileBytes(const char *path) {
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path, "rb");
    if (!f) return bytes;
    uint8_t block[65536];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0) bytes.insert(bytes.end(), block, block + n);
    fclose(f);
    return bytes;
}

// Largest difference of two pixel buffers, for the report.
int MaxDiff(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    int m = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

bool IsNumber(const char *s) { return *s && strspn(s, "0123456789") == strlen(s); }

}  // namespace

int main(int argc, char **argv) {
    int arg = 1;
    std::string modPath = std::string(RIX_MODULE_DIR) + "/librixjpg.so";
    if (argc > arg && !IsNumber(argv[arg])) {
        struct stat st;
        modPath = argv[arg];
        if (stat(argv[arg], &st) == 0 && S_ISDIR(st.st_mode)) modPath += "/librixjpg.so";
        ++arg;
    }
    uint32_t w = 4000, h = 3000;
    int repeats = 5;
    if (argc > arg + 1) {
        w = static_cast<uint32_t>(atoi(argv[arg]));
        h = static_cast<uint32_t>(atoi(argv[arg + 1]));
        if (argc > arg + 2) repeats = std::max(1, atoi(argv[arg + 2]));
    }
    if (w == 0 || h == 0 || w > 20000 || h > 20000) {
        fprintf(stderr, "usage: bench_jpeg [module-dir-or-file] [width height [repeats]]\n");
        return 2;
    }
    void *lib = dlopen(modPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", modPath.c_str(), dlerror());
        return 1;
    }
    Api api;
    if (!rixbench::LoadApi(lib, "Jpg", api)) {
        fprintf(stderr, "%s lacks an entry point\n", modPath.c_str());
        return 1;
    }

    const size_t stride = rixbench::RowBytes24(w);
    std::vector<uint8_t> px = MakeImage(w, h, stride);
    std::vector<uint8_t> inDirect(px.size()), inModule(px.size());
    char dirTmpl[] = "/tmp/bench_jpeg.XXXXXX";
    if (!mkdtemp(dirTmpl)) return 1;
    std::string direct = std::string(dirTmpl) + "/direct.jpg", module = std::string(dirTmpl) + "/module.jpg";

    auto writes = rixbench::AlternateRatios(
        repeats, [&] { return ModuleWrite(api, module.c_str(), px, w, h); },
        [&] { return DirectWrite(direct.c_str(), px, w, h, stride); });
    auto reads = rixbench::AlternateRatios(
        repeats, [&] { return rixbench::ModuleRead(api, direct.c_str(), inModule); },
        [&] { return DirectRead(direct.c_str(), inDirect, w, h, stride); });
    if (writes.empty() || reads.empty()) {
        fprintf(stderr, "a write or read failed\n");
        return 1;
    }
    std::vector<uint8_t> fileDirect = FileBytes(direct.c_str()), fileModule = FileBytes(module.c_str());
    int diff = MaxDiff(inDirect, inModule);
    printf("JPEG %ux%u RGB, quality %d, fast DCT, 2x2, baseline, %d rounds\n", w, h, kQuality, repeats);
    printf("files: libjpeg %zu bytes, module %zu bytes, %s\n", fileDirect.size(), fileModule.size(),
           fileDirect == fileModule ? "identical" : "DIFFERENT");
    rixbench::Report("write", writes);
    rixbench::Report("read", reads);
    printf("pixels read back: %s (largest difference %d; vs. original %d)\n", diff == 0 ? "identical" : "DIFFERENT",
           diff, MaxDiff(px, inDirect));

    // Small files: open, read and close a 64 x 48 image, 200 times per round, where the fixed
    // cost of an open shows.
    {
        const uint32_t sw = 64, sh = 48;
        const int batch = 200;
        const size_t sstride = rixbench::RowBytes24(sw);
        std::vector<uint8_t> spx = MakeImage(sw, sh, sstride);
        std::vector<uint8_t> sDirect(spx.size()), sModule(spx.size());
        if (!DirectWrite(direct.c_str(), spx, sw, sh, sstride)) return 1;
        auto small = rixbench::AlternateRatios(
            std::max(repeats, 15),
            [&] {
                for (int i = 0; i < batch; ++i)
                    if (!rixbench::ModuleRead(api, direct.c_str(), sModule)) return false;
                return true;
            },
            [&] {
                for (int i = 0; i < batch; ++i)
                    if (!DirectRead(direct.c_str(), sDirect, sw, sh, sstride)) return false;
                return true;
            });
        if (small.empty()) {
            fprintf(stderr, "a small read failed\n");
            return 1;
        }
        rixbench::Report("open+read+close 64x48", small);
        if (MaxDiff(sDirect, sModule) != 0) diff = 1;
    }
    unlink(direct.c_str());
    unlink(module.c_str());
    rmdir(dirTmpl);
    dlclose(lib);
    return diff == 0 ? 0 : 1;
}
