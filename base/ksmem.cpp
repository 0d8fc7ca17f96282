// The default memory-function table over the runtime heap.
#include "ksmem.h"

#include <cstdlib>
#include <cstring>

#include "kstrace.h"

static const char KS_SRC[] = "ksmem";

namespace {

void *AllocZero(uint32_t size) { return std::calloc(1, size); }
void *Alloc(uint32_t size) { return std::malloc(size); }
// A reallocation to 0 bytes keeps a 1-byte block: the runtime would free the caller's block and
// answer NULL, which callers take for a failure that left their block valid.
void *Realloc(void *block, uint32_t size) { return std::realloc(block, size ? size : 1); }
void Free(void *block) { std::free(block); }

char *StrDup(const char *text);

constexpr KsMemTable kDefaultTable = {AllocZero, Alloc, Realloc, Free, Free, StrDup};

char *StrDup(const char *text) {
    if (!text) return nullptr;
    size_t len = std::strlen(text);
    if (len >= UINT32_MAX) return nullptr;
    auto *copy = static_cast<char *>(kDefaultTable.allocZero(static_cast<uint32_t>(len + 1)));
    if (copy) std::memcpy(copy, text, len + 1);
    return copy;
}

}  // namespace

extern "C" {

const KsMemTable *KsMemQueryTable(void) { return &kDefaultTable; }

void *KsMemAlloc(uint32_t size) { return kDefaultTable.allocZero(size); }

void *KsMemRealloc(void *block, uint32_t size) { return kDefaultTable.realloc(block, size); }

KsRc KsMemFree(void *block) {
    kDefaultTable.free(block);
    return KS_OK;
}

void KsMemFreeRuntime(void *block) { std::free(block); }

KsRc KsMemDestroyHandle(KsDestroyProc destroy, void **object) {
    if (!object) {
        KS_FATAL("Adress of memory handle == NULL");
        return KSERR_ILLEGAL_PARAMETER;
    }
    if (!*object) return KS_OK;
    if (!destroy) {
        KS_FATAL("Destroy function == NULL");
        return KSERR_ILLEGAL_PARAMETER;
    }
    KsRc rc = destroy(*object);
    if (rc != KS_OK) return KS_REPORT(rc);
    *object = nullptr;
    return KS_OK;
}

}  // extern "C"
