// libFuzzer target of the JPEG module's read path: arbitrary bytes in a memory file, opened
// through JpgOpen as a host would (the module is loaded with dlopen), every attribute queried with
// several buffer lengths and, when the declared image is of a bounded size, read with JpgRead into a
// buffer sized from the attributes, then closed.
//
// The module is taken from RIX_MODULE_DIR, or from the folder in the environment variable
// RIX_FUZZ_MODULE_DIR when that is set.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "rixframe.h"

namespace {

struct Api {
    RixOpenProc open = nullptr;
    int32_t (*check)(const void *) = nullptr;
    RixCheckProc rixCheck = nullptr;
    RixCloseProc close = nullptr;
    RixReadProc read = nullptr;
    RixQueryAttrProc query = nullptr;
    RixSetAttrProc set = nullptr;
};

Api g_api;

template <typename T>
T Entry(void *lib, const char *name) {
    void *p = dlsym(lib, name);
    if (!p) {
        fprintf(stderr, "librixjpg.so lacks %s\n", name);
        abort();
    }
    return reinterpret_cast<T>(p);
}

void LoadModule() {
    // Every refused input traces a FATAL line; keep tracing off while fuzzing.
    setenv("KSTRACE", "255", 0);
    const char *dir = getenv("RIX_FUZZ_MODULE_DIR");
    std::string path = std::string(dir && *dir ? dir : RIX_MODULE_DIR) + "/librixjpg.so";
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        abort();
    }
    g_api.open = Entry<RixOpenProc>(lib, "JpgOpen");
    g_api.check = Entry<int32_t (*)(const void *)>(lib, "JpgCheck");
    g_api.rixCheck = Entry<RixCheckProc>(lib, "RixCheck");
    g_api.close = Entry<RixCloseProc>(lib, "JpgClose");
    g_api.read = Entry<RixReadProc>(lib, "JpgRead");
    g_api.query = Entry<RixQueryAttrProc>(lib, "JpgQueryAttr");
    g_api.set = Entry<RixSetAttrProc>(lib, "JpgSetAttr");
}

uint32_t QueryU32(RixHandle *h, uint32_t id) {
    uint32_t v = 0;
    if (g_api.query(h, id, sizeof v, &v) != 0) return 0;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Loaded before the first input, so that the module's coverage counters are known from the start.
    LoadModule();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size >= 3) g_api.check(data);
    g_api.rixCheck(data, static_cast<uint32_t>(size));

    int fd = rixfuzz::MemoryFile("fuzz_jpeg", data, size);
    if (fd < 0) return 0;

    RixHandle *h = nullptr;
    if (g_api.open(fd, &h, RIXOPEN_READ, 0) == 0) {
        if (!h) abort();  // success hands out a handle
        uint32_t width = QueryU32(h, RIXATTR_WIDTH);
        uint32_t height = QueryU32(h, RIXATTR_HEIGHT);
        uint32_t bpp = QueryU32(h, RIXATTR_BITS_PER_PIXEL);
        uint32_t stride = QueryU32(h, RIXATTR_BYTES_PER_LINE);
        uint32_t color = QueryU32(h, RIXATTR_COLOR_TYPE);
        rixfuzz::QueryEveryId(g_api.query, h);

        // A JPEG handle is 8-bit gray or 24-bit RGB, in the common row layout.
        if (!((bpp == 8 && color == RIXCOLOR_GRAY) || (bpp == 24 && color == RIXCOLOR_RGB))) abort();
        uint64_t expect = rixfuzz::CommonRowBytes(width, bpp);
        if (stride != expect) abort();
        rixfuzz::ReadBounded(g_api.read, h, expect * height);
        if (g_api.close(h) != 0) abort();  // closing a read handle always succeeds
    } else if (h) {
        abort();  // a failed open hands out NULL
    }
    close(fd);
    return 0;
}
