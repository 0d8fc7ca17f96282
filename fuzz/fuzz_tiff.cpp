// libFuzzer target of the TIFF module's open path: arbitrary bytes in a memory file, checked,
// opened through TifOpen with page counting as a host would (the module is loaded with dlopen),
// every page selected and every attribute queried with several buffer lengths, then closed.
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
    RixQueryAttrProc query = nullptr;
    RixSetAttrProc set = nullptr;
};

Api LoadModule() {
    Api a;
    // Every refused input traces a FATAL line; keep tracing off while fuzzing.
    setenv("KSTRACE", "255", 0);
    std::string path = std::string(RIX_MODULE_DIR) + "/librixtif.so";
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        abort();
    }
    a.open = reinterpret_cast<RixOpenProc>(dlsym(lib, "TifOpen"));
    a.check = reinterpret_cast<RixCheckProc>(dlsym(lib, "TifCheck"));
    a.close = reinterpret_cast<RixCloseProc>(dlsym(lib, "TifClose"));
    a.query = reinterpret_cast<RixQueryAttrProc>(dlsym(lib, "TifQueryAttr"));
    a.set = reinterpret_cast<RixSetAttrProc>(dlsym(lib, "TifSetAttr"));
    if (!a.open || !a.check || !a.close || !a.query || !a.set) abort();
    return a;
}

Api api;

void Drive(int fd, uint32_t mode) {
    RixHandle *h = nullptr;
    if (lseek(fd, 0, SEEK_SET) != 0) abort();
    if (api.open(fd, &h, mode, 0) != 0) {
        if (h) abort();
        return;
    }
    uint32_t pages = 0;
    api.query(h, RIXATTR_PAGE_COUNT, 4, &pages);
    if (pages > 64) pages = 64;
    rixfuzz::QueryEveryId(api.query, h);
    for (uint32_t page = pages; page >= 1; --page) {
        if (api.set(h, RIXATTR_PAGE, 4, &page) == 0) rixfuzz::QueryEveryId(api.query, h);
    }
    if (api.close(h) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    api = LoadModule();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    api.check(data, static_cast<uint32_t>(size));
    int fd = rixfuzz::MemoryFile("fuzz_tiff", data, size);
    if (fd < 0) abort();
    Drive(fd, RIXOPEN_READ | RIXOPEN_COUNT_PAGES);
    Drive(fd, RIXOPEN_READ);
    close(fd);
    return 0;
}
