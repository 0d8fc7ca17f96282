// The reference-counted compressed-data container handed to the query callbacks.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "img.h"
#include "ksmem.h"
#include "kssize.hpp"

namespace {

// Items of a table whose byte size fits a signed 32-bit count.
constexpr uint32_t kMaxItems = static_cast<uint32_t>(INT32_MAX / sizeof(RixCodecItem));

// Drops the coded buffer by the rule it came with: a set dataFree marks an adopted buffer, a null
// one marks memory from the table. Both fields are cleared afterwards, so a second call returns at
// once and the container can take a new buffer.
void FreeData(RixCodecData *c) {
    if (!c->data) return;
    if (c->dataFree)
        c->dataFree(c->data);
    else
        KsMemQueryTable()->free(c->data);
    c->data = nullptr;
    c->dataFree = nullptr;
}

// Runs once the last reference is gone. External item memory goes first, because its pointers and
// free procedures are stored in the table that is freed next; the container itself goes last.
void Destroy(RixCodecData *c) {
    const KsMemTable *mem = KsMemQueryTable();
    if (c->itemMode != 0 && c->items) {
        // Walking the capacity instead of the count is fine because the table was allocated
        // zeroed: slots never filled have a null externalFree and are skipped.
        for (uint32_t i = 0; i < c->itemCapacity; ++i) {
            RixCodecItem &item = c->items[i];
            if (item.externalFree) item.externalFree(item.external);
        }
    }
    if (c->items) mem->free(c->items);
    c->items = nullptr;
    if (c->auxBuffer) mem->free(c->auxBuffer);
    c->auxBuffer = nullptr;
    FreeData(c);
    mem->free(c);
}

}  // namespace

extern "C" {

KsRc RixCodecDataCreate(RixCodecData **out, uint32_t itemCapacity, uint8_t itemMode) {
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    // Capacity and mode must be both zero or both nonzero: (0, 0) gives a container without an
    // item table, (5, 0) and (0, 1) are refused.
    if ((itemCapacity == 0) != (itemMode == 0)) return KSERR_ILLEGAL_PARAMETER;
    if (itemCapacity > kMaxItems) return KSERR_ILLEGAL_PARAMETER;
    const KsMemTable *mem = KsMemQueryTable();
    auto *c = static_cast<RixCodecData *>(mem->allocZero(sizeof(RixCodecData)));
    if (!c) return KSERR_OUT_OF_MEMORY;
    c->refCount = 1;
    if (itemCapacity != 0) {
        c->items = static_cast<RixCodecItem *>(
            mem->allocZero(static_cast<uint32_t>(uint64_t{itemCapacity} * sizeof(RixCodecItem))));
        if (!c->items) {
            // The container is not yet published through out, so a plain free is enough and the
            // caller's pointer stays untouched.
            mem->free(c);
            return KSERR_OUT_OF_MEMORY;
        }
        c->itemCapacity = itemCapacity;
        c->itemMode = itemMode;
    }
    *out = c;
    return KS_OK;
}

// Hands back the same container with one more reference, not a duplicate. The untyped signature
// fits the copy procedure that ImgAssign calls, which is how image copies share coded data.
KsRc RixCodecDataAddRef(void *container, void **out) {
    auto *c = static_cast<RixCodecData *>(container);
    if (!c || !out) return KSERR_ILLEGAL_PARAMETER;
    // Copies of an image object may live on different threads.
    std::atomic_ref<int32_t>(c->refCount).fetch_add(1, std::memory_order_relaxed);
    *out = c;
    return KS_OK;
}

KsRc RixCodecDataRelease(void *container) {
    auto *c = static_cast<RixCodecData *>(container);
    if (!c) return KS_OK;
    std::atomic_ref<int32_t> count(c->refCount);
    int32_t v = count.load(std::memory_order_relaxed);
    // A failed exchange reloads v, so the check for zero is repeated on the current count. With v
    // = 2 the count becomes 1 and the container lives on; only the caller that moves it from 1 to
    // 0 destroys it.
    do {
        // More releases than references: the container was destroyed by the release that
        // reached 0 (or never counted), so nothing happens.
        if (v <= 0) return KS_OK;
    } while (!count.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    if (v == 1) Destroy(c);
    return KS_OK;
}

// Fills the next free slot in one of two ways. With a free procedure the item keeps the caller's
// pointer, and length and band are ignored; without one the bytes are copied to the end of the
// shared buffer.
KsRc RixCodecDataAppend(RixCodecData *container, const void *bytes, const int32_t band[4], uint32_t length,
                        RixCodecFreeProc freeProc) {
    RixCodecData *c = container;
    if (!c || c->itemMode == 0 || !c->items) return KSERR_ILLEGAL_PARAMETER;
    if (c->itemCount >= c->itemCapacity) return KSERR_ILLEGAL_PARAMETER;
    RixCodecItem &item = c->items[c->itemCount];
    if (freeProc) {
        item.external = const_cast<void *>(bytes);
        item.externalFree = freeProc;
        c->itemCount += 1;
        return KS_OK;
    }
    if (length != 0 && !bytes) return KSERR_ILLEGAL_PARAMETER;
    // An adopted buffer was allocated by somebody else: it cannot grow through the memory table.
    if (c->data && c->dataFree) return KSERR_ILLEGAL_PARAMETER;
    uint64_t total = 0;
    // The sum is checked in 64 bits before anything changes: 4294967280 held plus 32 new bytes
    // would wrap to 16 in 32 bits, so it is refused.
    if (!ks::AddU64(c->length, length, total) || !ks::FitsU32(total)) return KSERR_OUT_OF_MEMORY;
    if (length != 0 || !c->data) {
        auto *grown = static_cast<uint8_t *>(KsMemQueryTable()->realloc(c->data, static_cast<uint32_t>(total)));
        if (!grown) return KSERR_OUT_OF_MEMORY;
        // Stored only after success, so a failed growth leaves the container with its former
        // pointer, length and count.
        c->data = grown;
    }
    if (length != 0) std::memcpy(c->data + c->length, bytes, length);
    // Items hold offsets because growing may move the buffer. Appending 100 and then 40 bytes
    // gives offsets 0 and 100 and a total length of 140.
    item.offset = c->length;
    item.length = length;
    if (band) std::memcpy(item.band, band, sizeof item.band);
    c->length = static_cast<uint32_t>(total);
    c->itemCount += 1;
    return KS_OK;
}

KsRc RixCodecDataSetBuffer(RixCodecData *container, void *bytes, uint32_t length, RixCodecFreeProc freeProc) {
    RixCodecData *c = container;
    if (!c) return KSERR_ILLEGAL_PARAMETER;
    if (freeProc) {
        // Passing the pointer already held only replaces its free procedure and length; releasing
        // it first would leave the container with freed memory.
        if (bytes != c->data) FreeData(c);
        c->data = static_cast<uint8_t *>(bytes);
        c->dataFree = freeProc;
    } else {
        if (length != 0 && !bytes) return KSERR_ILLEGAL_PARAMETER;
        // At least one byte is requested, so an empty buffer still gives a non-null pointer and a
        // null result means failure.
        auto *copy = static_cast<uint8_t *>(KsMemQueryTable()->allocZero(length ? length : 1));
        if (!copy) return KSERR_OUT_OF_MEMORY;
        if (length != 0) std::memcpy(copy, bytes, length);
        // The buffer held before goes by its own rule, after the copy (it may be the source).
        FreeData(c);
        c->data = copy;
        c->dataFree = nullptr;
    }
    c->length = length;
    return KS_OK;
}

// Stores the value as given and refuses only a null container; the four setters below work the
// same way.
KsRc RixCodecDataSetInvert(RixCodecData *container, uint32_t invert) {
    if (!container) return KSERR_ILLEGAL_PARAMETER;
    container->invert = invert;
    return KS_OK;
}

KsRc RixCodecDataSetPredictor(RixCodecData *container, uint32_t predictor) {
    if (!container) return KSERR_ILLEGAL_PARAMETER;
    container->predictor = predictor;
    return KS_OK;
}

KsRc RixCodecDataSetKind(RixCodecData *container, uint8_t kind) {
    if (!container) return KSERR_ILLEGAL_PARAMETER;
    container->kind = kind;
    return KS_OK;
}

KsRc RixCodecDataSetColorModel(RixCodecData *container, uint8_t colorModel) {
    if (!container) return KSERR_ILLEGAL_PARAMETER;
    container->colorModel = colorModel;
    return KS_OK;
}

KsRc RixCodecDataSetSamplesPerPixel(RixCodecData *container, uint32_t samplesPerPixel) {
    if (!container) return KSERR_ILLEGAL_PARAMETER;
    container->samplesPerPixel = samplesPerPixel;
    return KS_OK;
}

}  // extern "C"
