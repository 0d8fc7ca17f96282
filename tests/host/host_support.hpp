// What the tests of rixconv's image operations share: running the built rixconv with its trace
// files in the test's folder, and an image's pixels as ImageMagick reads them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "rixtest.hpp"

namespace hosttest {

inline const std::string kHost = std::string(RIX_MODULE_DIR) + "/rixconv";

inline std::string Q(const std::string &s) { return "'" + s + "'"; }

// Runs rixconv in dir with its trace files kept there; the exit status, the output in *out.
inline int Host(const rixtest::TempDir &dir, const std::string &args, std::string *out = nullptr) {
    return rixtest::Run("cd " + Q(dir.path().string()) + " && KSTRACEPATH=" + Q(dir.path().string()) + " " + Q(kHost) +
                            " " + args,
                        out);
}

// Width, height and the top-down pixels of an image as ImageMagick reads it (channels 1 or 3).
struct Raw {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
};

inline bool Read(const rixtest::TempDir &dir, const std::string &file, int channels, Raw &raw) {
    std::string size;
    if (rixtest::Run("identify -format '%w %h' " + Q(file), &size) != 0) return false;
    if (sscanf(size.c_str(), "%d %d", &raw.w, &raw.h) != 2) return false;
    const std::string tmp = dir.file("dump.raw");
    if (rixtest::Run("convert " + Q(file) + " -depth 8 " + (channels == 3 ? "rgb:" : "gray:") + Q(tmp)) != 0) return false;
    raw.px = rixtest::ReadFile(tmp);
    return raw.px.size() == static_cast<size_t>(raw.w) * raw.h * channels;
}

}  // namespace hosttest
