// Compressed-data container: layout shared between the modules, items, buffers, references.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "img.h"
#include "ksmem.h"

// Pins the byte layout of the codec item and container at compile time, then exercises the
// container's create, append, set-buffer, reference and release calls. A container starts with one
// reference, is filled either by appending into its item table or by taking over a buffer, and
// goes away when the last reference is released. Who frees what is observed through two globals
// that CountingFree updates, so a test that counts frees has to reset gFrees first. The offsets
// hold only where pointers take 8 bytes: external at 24 is followed by length at 32.
static_assert(offsetof(RixCodecItem, offset) == 0);
static_assert(offsetof(RixCodecItem, band) == 4);
static_assert(offsetof(RixCodecItem, external) == 24);
static_assert(offsetof(RixCodecItem, length) == 32);
static_assert(offsetof(RixCodecItem, externalFree) == 40);
static_assert(sizeof(RixCodecItem) == 48);
static_assert(offsetof(RixCodecData, data) == 0);
static_assert(offsetof(RixCodecData, dataFree) == 8);
static_assert(offsetof(RixCodecData, length) == 16);
static_assert(offsetof(RixCodecData, itemCapacity) == 20);
static_assert(offsetof(RixCodecData, itemCount) == 24);
static_assert(offsetof(RixCodecData, samplesPerPixel) == 28);
static_assert(offsetof(RixCodecData, items) == 40);
static_assert(offsetof(RixCodecData, itemMode) == 48);
static_assert(offsetof(RixCodecData, auxBuffer) == 56);
static_assert(offsetof(RixCodecData, refCount) == 64);
static_assert(offsetof(RixCodecData, colorModel) == 68);
static_assert(offsetof(RixCodecData, kind) == 69);
static_assert(offsetof(RixCodecData, invert) == 72);
static_assert(offsetof(RixCodecData, predictor) == 76);
static_assert(sizeof(RixCodecData) == 88);

namespace {

int gFrees;
void *gLastFreed;
// Counts the call, remembers the pointer and passes it on to KsMemFree, so blocks handed over with
// this procedure must come from KsMemAlloc.
KsRc CountingFree(void *p) {
    ++gFrees;
    gLastFreed = p;
    return KsMemFree(p);
}

TEST(CodecData, CreateRules) {
    struct Case {
        uint32_t capacity;
        uint8_t mode;
        KsRc rc;
    };
    // Capacity and mode have to agree: {5, 0} asks for entries without a mode and {0, 2} for a
    // mode without entries. UINT32_MAX entries of 48 bytes would need about 206 GB, a product that
    // does not fit 32 bits, and this is refused as a bad parameter, not as lack of memory.
    const Case cases[] = {{0, 0, KS_OK}, {5, 2, KS_OK}, {5, 0, KSERR_ILLEGAL_PARAMETER},
                          {0, 2, KSERR_ILLEGAL_PARAMETER}, {UINT32_MAX, 2, KSERR_ILLEGAL_PARAMETER}};
    for (const Case &c : cases) {
        // The marker is neither null nor a container, so a refused create that wrote null or
        // anything else to its out parameter would be noticed.
        RixCodecData *d = reinterpret_cast<RixCodecData *>(&gFrees);
        EXPECT_EQ(RixCodecDataCreate(&d, c.capacity, c.mode), c.rc) << c.capacity;
        if (c.rc != KS_OK) {
            EXPECT_EQ(d, reinterpret_cast<RixCodecData *>(&gFrees));  // untouched
            // Nothing was created, so going on to the release would treat the int gFrees as a
            // container.
            continue;
        }
        EXPECT_EQ(d->refCount, 1);
        EXPECT_EQ(d->itemCapacity, c.capacity);
        EXPECT_EQ(d->items != nullptr, c.capacity != 0);
        if (c.capacity == 0) {
            // Without a table there is no slot to describe the bytes, so even one byte is refused.
            EXPECT_EQ(RixCodecDataAppend(d, "x", nullptr, 1, nullptr), KSERR_ILLEGAL_PARAMETER);
        }
        RixCodecDataRelease(d);
    }
}

TEST(CodecData, AppendedItems) {
    RixCodecData *d = nullptr;
    ASSERT_EQ(RixCodecDataCreate(&d, 3, 2), KS_OK);
    const int32_t band[4] = {0, 0, 100, 9};
    ASSERT_EQ(RixCodecDataAppend(d, "0123456789", band, 10, nullptr), KS_OK);
    ASSERT_EQ(RixCodecDataAppend(d, "abcdef", nullptr, 6, nullptr), KS_OK);
    // An item's offset is the container length before its append: the first starts at 0, the
    // second at 10, and the total ends at 10 + 6 = 16.
    EXPECT_EQ(d->length, 16u);
    EXPECT_EQ(d->items[0].offset, 0u);
    EXPECT_EQ(d->items[0].length, 10u);
    EXPECT_EQ(d->items[0].band[3], 9);
    EXPECT_EQ(d->items[1].offset, 10u);
    EXPECT_EQ(d->items[1].length, 6u);
    EXPECT_EQ(std::memcmp(d->data, "0123456789abcdef", 16), 0);

    // An external item is freed once with the container.
    gFrees = 0;
    void *ext = KsMemAlloc(4);
    // With a free procedure the item keeps the pointer itself, and the release hands exactly that
    // pointer to the procedure.
    ASSERT_EQ(RixCodecDataAppend(d, ext, nullptr, 0, CountingFree), KS_OK);
    EXPECT_EQ(d->items[2].external, ext);
    // The table is full.
    EXPECT_EQ(RixCodecDataAppend(d, "z", nullptr, 1, nullptr), KSERR_ILLEGAL_PARAMETER);
    // The capacity is 3 and all slots are taken; the refused fourth append must not raise the
    // count.
    EXPECT_EQ(d->itemCount, 3u);
    RixCodecDataRelease(d);
    // The two text items were appended without a procedure, so the external block is the only one
    // counted.
    EXPECT_EQ(gFrees, 1);
    EXPECT_EQ(gLastFreed, ext);
}

TEST(CodecData, AppendThatWouldWrapIsRefused) {
    RixCodecData *d = nullptr;
    ASSERT_EQ(RixCodecDataCreate(&d, 2, 2), KS_OK);
    ASSERT_EQ(RixCodecDataAppend(d, "abcd", nullptr, 4, nullptr), KS_OK);
    d->length = UINT32_MAX - 2;  // as if nearly 4 GiB had been appended
    // A 32-bit sum would wrap: 4294967293 + 10 gives 7, which looks smaller than the present
    // length, so the check has to come before the sum is used as a size.
    EXPECT_EQ(RixCodecDataAppend(d, "0123456789", nullptr, 10, nullptr), KSERR_OUT_OF_MEMORY);
    EXPECT_EQ(d->itemCount, 1u);
    // The length again describes the four bytes really held before the container is released.
    d->length = 4;
    RixCodecDataRelease(d);
}

TEST(CodecData, ReferencesAndRelease) {
    gFrees = 0;
    RixCodecData *d = nullptr;
    ASSERT_EQ(RixCodecDataCreate(&d, 0, 0), KS_OK);
    ASSERT_EQ(RixCodecDataSetBuffer(d, KsMemAlloc(8), 8, CountingFree), KS_OK);
    void *again = nullptr;
    // The reference comes back through an out parameter as the same pointer, which lets this
    // function serve as the copy procedure of an image object.
    ASSERT_EQ(RixCodecDataAddRef(d, &again), KS_OK);
    EXPECT_EQ(again, d);
    EXPECT_EQ(d->refCount, 2);
    EXPECT_EQ(RixCodecDataRelease(d), KS_OK);
    EXPECT_EQ(gFrees, 0);
    EXPECT_EQ(d->length, 8u);  // still alive
    EXPECT_EQ(RixCodecDataRelease(d), KS_OK);
    EXPECT_EQ(gFrees, 1);  // the adopted buffer went by its own procedure

    // A container that holds no reference any more is not destroyed (again).
    RixCodecData stale{};
    // The container lives on the stack with a count of 0. Release must neither free it nor take
    // the count down to -1.
    EXPECT_EQ(RixCodecDataRelease(&stale), KS_OK);
    EXPECT_EQ(stale.refCount, 0);
}

TEST(CodecData, SetBufferReleasesWhatWasHeld) {
    gFrees = 0;
    RixCodecData *d = nullptr;
    ASSERT_EQ(RixCodecDataCreate(&d, 2, 2), KS_OK);
    void *adopted = KsMemAlloc(4);
    ASSERT_EQ(RixCodecDataSetBuffer(d, adopted, 4, CountingFree), KS_OK);
    // Releasing the old buffer before noticing that the new one is the same would leave the
    // container pointing at freed memory.
    ASSERT_EQ(RixCodecDataSetBuffer(d, adopted, 4, CountingFree), KS_OK);  // same buffer: kept
    EXPECT_EQ(gFrees, 0);
    // Growing an adopted buffer through the memory table is refused.
    EXPECT_EQ(RixCodecDataAppend(d, "ab", nullptr, 2, nullptr), KSERR_ILLEGAL_PARAMETER);
    // A copy replaces the adopted buffer, which goes by its procedure; the copy is the table's.
    ASSERT_EQ(RixCodecDataSetBuffer(d, const_cast<char *>("wxyz"), 4, nullptr), KS_OK);
    EXPECT_EQ(gFrees, 1);
    // A null dataFree marks the bytes as the container's own copy, which is why the append further
    // down works where the one on the adopted buffer was refused.
    EXPECT_EQ(d->dataFree, nullptr);
    EXPECT_EQ(std::memcmp(d->data, "wxyz", 4), 0);
    // Copying the held bytes onto themselves keeps them; appending grows the own copy.
    ASSERT_EQ(RixCodecDataSetBuffer(d, d->data, 4, nullptr), KS_OK);
    ASSERT_EQ(RixCodecDataAppend(d, "ab", nullptr, 2, nullptr), KS_OK);
    EXPECT_EQ(std::memcmp(d->data, "wxyzab", 6), 0);
    RixCodecDataRelease(d);
    // The container's own copy does not go through CountingFree, so the count stays at the one
    // adopted buffer.
    EXPECT_EQ(gFrees, 1);
}

TEST(CodecData, SharedByObjectCopies) {
    // Two objects holding one container through the copy procedure: each release takes one
    // reference, the last one destroys it.
    gFrees = 0;
    RixCodecData *d = nullptr;
    ASSERT_EQ(RixCodecDataCreate(&d, 0, 0), KS_OK);
    RixCodecDataSetBuffer(d, KsMemAlloc(4), 4, CountingFree);
    ImageObject *a = nullptr, *b = nullptr;
    ImgCreate(&a);
    ImgCreate(&b);
    // A decoder that no step here should reach; it would report a format error if one asked for
    // pixels.
    auto never = [](ImageObject *, const int32_t *, void *, ImageObject *, int32_t, int32_t *) -> KsRc {
        return KSERR_ILLEGAL_FORMAT;
    };
    ASSERT_EQ(ImgSetQueryCallback(a, IMG_CODEC_JPEG, never, nullptr, d, RixCodecDataRelease, RixCodecDataAddRef),
              KS_OK);
    void *shared = nullptr;
    // Calls the stored copy procedure directly to get a second reference. Object a has taken over
    // the one from the creation, so the count is now 2, one for each object.
    ASSERT_EQ(a->queryDataCopyProc(a->queryData, &shared), KS_OK);
    ASSERT_EQ(ImgSetQueryCallback(b, IMG_CODEC_JPEG, never, nullptr, shared, RixCodecDataRelease,
                                  RixCodecDataAddRef),
              KS_OK);
    ImgDestroy(a);
    EXPECT_EQ(gFrees, 0);
    EXPECT_EQ(d->refCount, 1);
    ImgDestroy(b);
    // The container is gone from here on, so d must not be read any more.
    EXPECT_EQ(gFrees, 1);
}

TEST(CodecData, Setters) {
    RixCodecData *d = nullptr;
    ASSERT_EQ(RixCodecDataCreate(&d, 0, 0), KS_OK);
    // The numbers 1, 2, 5 and 4 all differ, so a setter that wrote to a neighbouring field would
    // show.
    RixCodecDataSetInvert(d, 1);
    RixCodecDataSetPredictor(d, 2);
    RixCodecDataSetKind(d, IMG_CODEC_LZW);
    RixCodecDataSetColorModel(d, 5);
    RixCodecDataSetSamplesPerPixel(d, 4);
    EXPECT_EQ(d->invert, 1u);
    EXPECT_EQ(d->predictor, 2u);
    EXPECT_EQ(d->kind, IMG_CODEC_LZW);
    EXPECT_EQ(d->colorModel, 5);
    EXPECT_EQ(d->samplesPerPixel, 4u);
    RixCodecDataRelease(d);
}

}  // namespace
