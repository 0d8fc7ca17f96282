// PNG fixtures for the module tests: files written and decoded by libpng called directly, and
// the module's exports as a host finds them with dlsym.
#ifndef PNG_FIXTURES_HPP
#define PNG_FIXTURES_HPP

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../include/rixframe.h"  // the host-facing records (this suite links no project library)
#include "rixtest.hpp"

namespace pngfix {

// What a test file holds, as libpng decodes it without transformations: packed rows of the
// file, top row first (palette indices, or red, green, blue samples).
struct Decoded {
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    size_t rowBytes = 0;
    std::vector<std::vector<uint8_t>> rows;
    std::vector<png_color> palette;
    std::vector<std::string> chunks;  // chunk names in file order
};

// Describes a file to write with libpng.
struct PngKind {
    uint32_t width = 1, height = 1;
    int bitDepth = 8;
    int colorType = PNG_COLOR_TYPE_RGB;
    int interlace = PNG_INTERLACE_NONE;
    int paletteEntries = 0;  // palette files: 0 means 2^bitDepth
    uint32_t seed = 1;
};

inline int Channels(int colorType) {
    switch (colorType) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
    }
}

// Writes a file of random pixels with libpng; answers the rows written (top row first).
inline std::vector<std::vector<uint8_t>> WritePng(const std::string &path, const PngKind &s,
                                                 std::vector<png_color> *paletteOut = nullptr) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::mt19937 rng(s.seed);
    size_t rowBytes = (static_cast<size_t>(s.width) * s.bitDepth * Channels(s.colorType) + 7) / 8;
    std::vector<std::vector<uint8_t>> rows(s.height, std::vector<uint8_t>(rowBytes));
    std::vector<png_color> palette;
    int entries = s.paletteEntries ? s.paletteEntries : (1 << s.bitDepth);
    if (s.colorType == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < entries; ++i)
            palette.push_back(png_color{static_cast<png_byte>(rng()), static_cast<png_byte>(rng()),
                                        static_cast<png_byte>(rng())});
    }
    for (auto &row : rows) {
        if (s.colorType == PNG_COLOR_TYPE_PALETTE) {
            // Indices below the entry count, packed high bits first; the pad bits stay 0.
            std::fill(row.begin(), row.end(), 0);
            for (uint32_t x = 0; x < s.width; ++x) {
                unsigned v = rng() % static_cast<unsigned>(entries);
                size_t bit = static_cast<size_t>(x) * s.bitDepth;
                row[bit / 8] |= static_cast<uint8_t>(v << (8 - s.bitDepth - bit % 8));
            }
        } else {
            for (auto &b : row) b = static_cast<uint8_t>(rng());
        }
    }
    std::vector<png_bytep> ptrs;
    for (auto &row : rows) ptrs.push_back(row.data());
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        throw std::runtime_error("libpng failed writing " + path);
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colorType, s.interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    png_write_info(png, info);
    png_write_image(png, ptrs.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
    if (paletteOut) *paletteOut = palette;
    return rows;
}

// Decodes a file with libpng: packed rows, no transformations.
inline Decoded ReadPng(const std::string &path) {
    Decoded d;
    std::vector<unsigned char> bytes = rixtest::ReadFile(path);
    for (size_t pos = 8; pos + 8 <= bytes.size();) {
        uint32_t len = (uint32_t(bytes[pos]) << 24) | (uint32_t(bytes[pos + 1]) << 16) |
                       (uint32_t(bytes[pos + 2]) << 8) | bytes[pos + 3];
        d.chunks.emplace_back(reinterpret_cast<const char *>(&bytes[pos + 4]), 4);
        pos += 12 + static_cast<size_t>(len);
    }
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open " + path);
    // The reference decoder keeps standard error clean too: tests watch it for the module.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr,
                                             [](png_structp, png_const_charp) {});
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(f);
        throw std::runtime_error("libpng failed reading " + path);
    }
    png_init_io(png, f);
    png_read_info(png, info);
    png_get_IHDR(png, info, &d.width, &d.height, &d.bitDepth, &d.colorType, &d.interlace, nullptr,
                 nullptr);
    png_colorp pal = nullptr;
    int n = 0;
    if (png_get_PLTE(png, info, &pal, &n)) d.palette.assign(pal, pal + n);
    if (d.interlace == PNG_INTERLACE_NONE) {
        d.rowBytes = png_get_rowbytes(png, info);
        d.rows.assign(d.height, std::vector<uint8_t>(d.rowBytes));
        for (auto &row : d.rows) png_read_row(png, row.data(), nullptr);
        png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return d;
}

// The module's entry points, found with dlsym.
struct Api {
    rixtest::Module mod{"librixpng.so"};
    RixOpenProc open = mod.get<RixOpenProc>("PngOpen");
    RixOpenProc rixOpen = mod.get<RixOpenProc>("RixOpen");
    RixOpenProc rixOpenAlias = mod.get<RixOpenProc>("_RixOpen");
    RixOpenXioProc openXio = mod.get<RixOpenXioProc>("RixOpenXio");
    RixCheckProc check = mod.get<RixCheckProc>("PngCheck");
    RixCheckProc rixCheck = mod.get<RixCheckProc>("RixCheck");
    RixCheckProc rixCheckAlias = mod.get<RixCheckProc>("_RixCheck");
    RixCloseProc close = mod.get<RixCloseProc>("PngClose");
    RixReadProc read = mod.get<RixReadProc>("PngRead");
    RixWriteProc write = mod.get<RixWriteProc>("PngWrite");
    RixQueryAttrProc query = mod.get<RixQueryAttrProc>("PngQueryAttr");
    RixSetAttrProc set = mod.get<RixSetAttrProc>("PngSetAttr");

    bool ok() const {
        return mod.ok() && open && rixOpen && rixOpenAlias && openXio && check && rixCheck &&
               rixCheckAlias && close && read && write && query && set;
    }
    uint32_t u32(RixHandle *h, uint32_t id, KsRc *rcOut = nullptr) const {
        uint32_t v = 0xDEADBEEF;
        KsRc rc = query(h, id, sizeof v, &v);
        if (rcOut) *rcOut = rc;
        return v;
    }
    KsRc setU32(RixHandle *h, uint32_t id, uint32_t v) const { return set(h, id, sizeof v, &v); }
};

}  // namespace pngfix

#endif
