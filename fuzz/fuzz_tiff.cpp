// libFuzzer target of the TIFF module's open and read paths: arbitrary bytes in a memory file,
// checked, opened through TifOpen with page counting as a host would (the module is loaded with
// dlopen), every page selected, every attribute queried with several buffer lengths and the page
// read into a buffer of the size the module answers, then closed.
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
    RixReadProc read = nullptr;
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
    a.read = reinterpret_cast<RixReadProc>(dlsym(lib, "TifRead"));
    if (!a.open || !a.check || !a.close || !a.query || !a.set || !a.read) abort();
    return a;
}

Api api;

// Reads the current page into a buffer of the answered row size times the answered height.
void ReadPage(RixHandle *h) {
    uint32_t stride = 0, height = 0;
    if (api.query(h, RIXATTR_BYTES_PER_LINE, 4, &stride) != 0 || api.query(h, RIXATTR_HEIGHT, 4, &height) != 0) return;
    rixfuzz::ReadBounded(api.read, h, static_cast<uint64_t>(stride) * height);
}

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
    ReadPage(h);
    for (uint32_t page = pages; page >= 1; --page) {
        if (api.set(h, RIXATTR_PAGE, 4, &page) == 0) {
            rixfuzz::QueryEveryId(api.query, h);
            ReadPage(h);
        }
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
