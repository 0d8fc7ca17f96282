// libFuzzer target of the PNG module's read path: arbitrary bytes in a memory file, opened
// through PngOpen as a host would (the module is loaded with dlopen), every attribute queried with
// several buffer lengths and, when the declared image is of a bounded size, read with PngRead into a
// buffer sized from the attributes, then closed.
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
    RixCheckProc check = nullptr;
    RixCloseProc close = nullptr;
    RixReadProc read = nullptr;
    RixQueryAttrProc query = nullptr;
};

const Api &Module() {
    static Api api = [] {
        Api a;
        // Every refused input traces a FATAL line; keep the trace file out of the way.
        setenv("KSTRACE", "255", 0);
        std::string path = std::string(RIX_MODULE_DIR) + "/librixpng.so";
        void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
            abort();
        }
        a.open = reinterpret_cast<RixOpenProc>(dlsym(lib, "PngOpen"));
        a.check = reinterpret_cast<RixCheckProc>(dlsym(lib, "PngCheck"));
        a.close = reinterpret_cast<RixCloseProc>(dlsym(lib, "PngClose"));
        a.read = reinterpret_cast<RixReadProc>(dlsym(lib, "PngRead"));
        a.query = reinterpret_cast<RixQueryAttrProc>(dlsym(lib, "PngQueryAttr"));
        if (!a.open || !a.check || !a.close || !a.read || !a.query) abort();
        return a;
    }();
    return api;
}

uint32_t QueryU32(const Api &api, RixHandle *h, uint32_t id) {
    uint32_t v = 0;
    if (api.query(h, id, sizeof v, &v) != 0) return 0;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Api &api = Module();
    api.check(data, static_cast<uint32_t>(size));

    int fd = rixfuzz::MemoryFile("fuzz_png", data, size);
    if (fd < 0) return 0;

    RixHandle *h = nullptr;
    if (api.open(fd, &h, RIXOPEN_READ, 0) == 0 && h != nullptr) {
        uint32_t width = QueryU32(api, h, RIXATTR_WIDTH);
        uint32_t height = QueryU32(api, h, RIXATTR_HEIGHT);
        uint32_t bpp = QueryU32(api, h, RIXATTR_BITS_PER_PIXEL);
        uint32_t stride = QueryU32(api, h, RIXATTR_BYTES_PER_LINE);
        rixfuzz::QueryEveryId(api.query, h);
        uint64_t expect = rixfuzz::CommonRowBytes(width, bpp);
        if (stride != expect) abort();  // the answered layout must be the common one
        rixfuzz::ReadBounded(api.read, h, expect * height);
        api.close(h);
    }
    close(fd);
    return 0;
}
