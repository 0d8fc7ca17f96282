/*
 * Exercises block handling both through the function table and by direct calls: zeroed and copied
 * blocks, null input, a resize to zero, and destroying an object through the variable that holds
 * it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ksmem.h"

TEST(MemoryTable, SlotsAndDuplicate) {
    const KsMemTable *t = KsMemQueryTable();
    EXPECT_EQ(t, KsMemQueryTable());
    auto *z = static_cast<unsigned char *>(t->allocZero(64));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(z[i], 0);
    t->free(z);
    char *d = t->strdup("");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[0], '\0');
    t->free2(d);
    EXPECT_EQ(t->strdup(nullptr), nullptr);
    EXPECT_EQ(KsMemFree(nullptr), KS_OK);
}

TEST(MemoryTable, ReallocToZeroKeepsABlock) {
    void *p = KsMemAlloc(16);
    ASSERT_NE(p, nullptr);
    void *q = KsMemRealloc(p, 0);
    ASSERT_NE(q, nullptr);  // never frees the caller's block while answering NULL
    KsMemFree(q);
}

namespace {
int g_calls;
KsRc Fails(void *) { ++g_calls; return KSERR_OUT_OF_MEMORY; }
}  // namespace

TEST(MemoryTable, DestroyHandleOrder) {
    void *obj = nullptr;
    // An empty variable counts as already destroyed, so even a null function gives KS_OK; once the
    // variable is set, the same null function is refused.
    EXPECT_EQ(KsMemDestroyHandle(nullptr, &obj), KS_OK);
    EXPECT_EQ(KsMemDestroyHandle(KsMemFree, nullptr), KSERR_ILLEGAL_PARAMETER);
    int dummy;
    obj = &dummy;
    EXPECT_EQ(KsMemDestroyHandle(nullptr, &obj), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(obj, &dummy);
    // A failing function leaves the variable pointing at the object; it becomes null only after
    // success.
    EXPECT_EQ(KsMemDestroyHandle(Fails, &obj), KSERR_OUT_OF_MEMORY);
    EXPECT_EQ(obj, &dummy);
    EXPECT_EQ(g_calls, 1);
    obj = KsMemAlloc(8);
    EXPECT_EQ(KsMemDestroyHandle(KsMemFree, &obj), KS_OK);
    EXPECT_EQ(obj, nullptr);
}
