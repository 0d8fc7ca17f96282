// Fixtures of the JPEG module tests: source images, peer tools, BMP pixels and the module's
// entry points as a host loads them.
#ifndef JPEG_SUPPORT_HPP
#define JPEG_SUPPORT_HPP

#include <cstdio>
#include <jpeglib.h>

#include <cstring>
#include <string>
#include <vector>

#include "rixframe.h"
#include "libjpeg_peer.hpp"
#include "rixtest.hpp"

namespace jpegtest {

using rixtest::ReadFile;
inline int Sh(const std::string &cmd) { return rixtest::Run(cmd); }
using rixtest::WriteFile;

// A deterministic test picture: smooth gradients with some detail, so JPEG has work to do.
inline std::vector<unsigned char> Picture(int w, int h, int channels) {
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                px[(static_cast<size_t>(y) * w + x) * channels + c] =
                    static_cast<unsigned char>((x * (3 + c * 2) + y * (5 - c) + ((x ^ y) & 15) * 4) & 0xFF);
    return px;
}

// Writes a binary PPM (3 channels) or PGM (1 channel), top row first.
inline void WritePnm(const std::string &path, int w, int h, int channels, const std::vector<unsigned char> &px) {
    std::string head = (channels == 3 ? "P6\n" : "P5\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<unsigned char> file(head.begin(), head.end());
    file.insert(file.end(), px.begin(), px.end());
    WriteFile(path, file);
}

using rixtest::CommonStride;

// Pixels of a top-down PNM picture in the common layout: bottom row first, B, G, R, padded rows.
inline std::vector<unsigned char> ToCommonLayout(int w, int h, int channels, const std::vector<unsigned char> &px) {
    uint32_t stride = CommonStride(w, channels * 8);
    std::vector<unsigned char> out(static_cast<size_t>(stride) * h, 0);
    for (int y = 0; y < h; ++y) {
        unsigned char *row = &out[static_cast<size_t>(h - 1 - y) * stride];
        const unsigned char *src = &px[static_cast<size_t>(y) * w * channels];
        for (int x = 0; x < w; ++x) {
            if (channels == 1) {
                row[x] = src[x];
            } else {
                row[3 * x] = src[3 * x + 2];
                row[3 * x + 1] = src[3 * x + 1];
                row[3 * x + 2] = src[3 * x];
            }
        }
    }
    return out;
}

struct Bmp {
    int width = 0, height = 0, bpp = 0;
    std::vector<unsigned char> pixels;  // rows as stored: bottom row first, padded to 4 bytes
};

inline uint32_t Le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The pixel array of an uncompressed bottom-up BMP (what djpeg -bmp writes).
inline bool ReadBmp(const std::string &path, Bmp &bmp) {
    auto f = ReadFile(path);
    if (f.size() < 54 || f[0] != 'B' || f[1] != 'M') return false;
    uint32_t off = Le32(&f[10]);
    bmp.width = static_cast<int>(Le32(&f[18]));
    bmp.height = static_cast<int>(Le32(&f[22]));
    bmp.bpp = f[28] | f[29] << 8;
    size_t size = CommonStride(bmp.width, bmp.bpp) * bmp.height;
    if (off + size > f.size()) return false;
    bmp.pixels.assign(f.begin() + off, f.begin() + off + size);
    return true;
}

// djpeg -dct fast -bmp of a file.
inline bool DjpegBmp(const std::string &jpg, const std::string &bmpPath, Bmp &bmp) {
    if (rixtest::Run("djpeg -dct fast -bmp -outfile '" + bmpPath + "' '" + jpg + "'") != 0) return false;
    return ReadBmp(bmpPath, bmp);
}

// Entry points of librixjpg.so as a host finds them.
struct JpgModule {
    rixtest::Module module{"librixjpg.so"};
    RixOpenProc open = module.get<RixOpenProc>("JpgOpen");
    RixOpenXioProc openXio = module.get<RixOpenXioProc>("RixOpenXio");
    RixCheckProc rixCheck = module.get<RixCheckProc>("RixCheck");
    int32_t (*check)(const void *) = module.get<int32_t (*)(const void *)>("JpgCheck");
    RixQueryAttrProc query = module.get<RixQueryAttrProc>("JpgQueryAttr");
    RixSetAttrProc set = module.get<RixSetAttrProc>("JpgSetAttr");
    RixReadProc read = module.get<RixReadProc>("JpgRead");
    RixWriteProc write = module.get<RixWriteProc>("JpgWrite");
    RixCloseProc close = module.get<RixCloseProc>("JpgClose");
    RixImageExtProc readImageExt = module.get<RixImageExtProc>("JpgReadImageExt");

    uint32_t Attr(RixHandle *h, uint32_t id) const {
        uint32_t v = 0xDEADBEEF;
        KsRc rc = h->procs.QueryAttr(h, id, sizeof v, &v);
        EXPECT_EQ(rc, KS_OK) << "attribute " << id;
        return v;
    }
    KsRc Set(RixHandle *h, uint32_t id, uint32_t v) const { return h->procs.SetAttr(h, id, sizeof v, &v); }
};

// An 8-bit-per-sample JPEG written by libjpeg directly with any component count (JCS_UNKNOWN).
inline std::vector<unsigned char> EncodeRawComponents(int w, int h, int components) {
    std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * components, 99);
    return rixtest::LibjpegEncode(w, h, components, JCS_UNKNOWN, JCS_UNKNOWN, pixels.data());
}

}  // namespace jpegtest

#endif
