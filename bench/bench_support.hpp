// What the module benchmarks share: the module's entry points as loaded with dlopen, the clock,
// the common row size and a read through the module.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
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
