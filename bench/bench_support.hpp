// What the module benchmarks share: the module's entry points as loaded with dlopen, the clock,
// the common row size and a read through the module.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "rixframe.h"

namespace rixbench {

struct Api {
    RixOpenProc open;
    RixCloseProc close;
    RixReadProc read;
    RixWriteProc write;
    RixSetAttrProc set;
};

// The entry points named `prefix` + Open, Close, Read, Write, SetAttr ("Jpg" gives JpgOpen, ...);
// false when one is missing.
inline bool LoadApi(void *lib, const char *prefix, Api &api) {
    auto entry = [&](const char *name) { return dlsym(lib, (std::string(prefix) + name).c_str()); };
    api.open = reinterpret_cast<RixOpenProc>(entry("Open"));
    api.close = reinterpret_cast<RixCloseProc>(entry("Close"));
    api.read = reinterpret_cast<RixReadProc>(entry("Read"));
    api.write = reinterpret_cast<RixWriteProc>(entry("Write"));
    api.set = reinterpret_cast<RixSetAttrProc>(entry("SetAttr"));
    return api.open && api.close && api.read && api.write && api.set;
}

inline double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Bytes of one row of `w` pixels of 24 bits in the common layout (rows padded to 4 bytes).
inline size_t RowBytes24(uint32_t w) { return ((static_cast<size_t>(w) * 24 + 31) / 32) * 4; }

// Reads the file at `path` through the module into `px` (sized by the caller).
inline bool ModuleRead(const Api &api, const char *path, std::vector<uint8_t> &px) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    RixHandle *handle = nullptr;
    bool ok = api.open(fd, &handle, RIXOPEN_READ, 0) == 0;
    if (ok) {
        ok = api.read(handle, px.data()) == 0;
        ok = api.close(handle) == 0 && ok;
    }
    close(fd);
    return ok;
}

}  // namespace rixbench

#include <algorithm>
#include <functional>

namespace rixbench {

// Median and quartiles of a set of ratios (module time / library time).
struct Summary {
    double median = 0, low = 0, high = 0;
};

inline Summary Summarize(std::vector<double> v) {
    Summary s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)]; };
    s.median = at(0.5);
    s.low = at(0.25);
    s.high = at(0.75);
    return s;
}

// Times `module` and `library` `rounds` times each, alternating which side runs first, and
// answers the ratio of each round (module / library). A side that fails ends the run: the
// answer is then empty.
inline std::vector<double> AlternateRatios(int rounds, const std::function<bool()> &module,
                                           const std::function<bool()> &library) {
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
        double tm = 0, tl = 0;
        for (int k = 0; k < 2; ++k) {
            const bool moduleFirst = (i % 2 == 0);
            const bool runModule = (k == 0) == moduleFirst;
            double t = Now();
            if (!(runModule ? module() : library())) return {};
            (runModule ? tm : tl) = Now() - t;
        }
        ratios.push_back(tm / tl);
    }
    return ratios;
}

// One line of the report: "<what>: ratio <median> (quartiles <low>-<high>, <n> rounds)".
inline void Report(const char *what, const std::vector<double> &ratios) {
    Summary s = Summarize(ratios);
    std::printf("%-34s ratio %.3f (quartiles %.3f-%.3f, %zu rounds)\n", what, s.median, s.low, s.high,
                ratios.size());
}

}  // namespace rixbench
