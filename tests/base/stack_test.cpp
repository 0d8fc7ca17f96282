/*
 * Checks a stack of untyped pointers through its calls and by reading its struct fields. The
 * parameterised cases run with the thread-safe flag 0 and 1, on a fixture that fills stacks with
 * the numbers 1 to n cast to pointers. Its destroy procedure logs each item and can be made to
 * fail on one value, so a case can compare the order of destruction and what a failure leaves
 * behind. Log and failure value are globals, reset before each such case. The copy case uses heap
 * boxes and a count of live ones instead, and the last test works from eight threads at once.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "ksmem.h"
#include "ksstack.h"

// A field that is moved or resized stops the build here. The eight bytes between destroy and count
// are what a 64-bit function pointer needs.
static_assert(offsetof(KsStack, magic) == 0);
static_assert(offsetof(KsStack, threadSafe) == 4);
static_assert(offsetof(KsStack, mutex) == 8);
static_assert(offsetof(KsStack, memTable) == 16);
static_assert(offsetof(KsStack, items) == 24);
static_assert(offsetof(KsStack, destroy) == 32);
static_assert(offsetof(KsStack, count) == 40);
static_assert(offsetof(KsStack, capacity) == 44);

namespace {

// Items are small integers boxed by the test; the destroy procedure logs them.
std::vector<intptr_t> g_destroyed;
// Item value on which the callbacks fail. The items are positive, so -1 matches none of them.
intptr_t g_failOn = -1;

// A refused item is not logged, so the log holds just the items whose destruction succeeded. The
// log has no lock and is meant for one thread.
KsRc LogDestroy(void *item) {
    auto v = reinterpret_cast<intptr_t>(item);
    if (v == g_failOn) return KSERR_HANDLE_BUSY;
    g_destroyed.push_back(v);
    return KS_OK;
}

// The result is never dereferenced, only compared or cast back to the number.
void *Item(intptr_t v) { return reinterpret_cast<void *>(v); }

class StackTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        g_destroyed.clear();
        g_failOn = -1;
    }
    // Index i then holds i + 1, and the highest number is on top. The caller must destroy the
    // stack. EXPECT is used because ASSERT needs a function that returns void.
    KsStack *Make(int items, KsDestroyProc destroy = LogDestroy) {
        KsStack *s = nullptr;
        EXPECT_EQ(KsStackCreate(&s, destroy, GetParam()), KS_OK);
        for (int i = 1; i <= items; ++i) EXPECT_EQ(KsStackPush(s, Item(i)), KS_OK);
        return s;
    }
    // Lists from the bottom to the top, so the oldest item comes first.
    static std::vector<intptr_t> Items(KsStack *s) {
        std::vector<intptr_t> v;
        for (int i = 0; i < KsStackCount(s); ++i) {
            void *p = nullptr;
            EXPECT_EQ(KsStackGetAt(s, i, &p), KS_OK);
            v.push_back(reinterpret_cast<intptr_t>(p));
        }
        return v;
    }
};

}  // namespace

TEST_P(StackTest, CreateGrowsBySixteen) {
    KsStack *s = Make(0);
    // Compared by length, as the four bytes before threadSafe leave no room for a terminator.
    EXPECT_EQ(std::memcmp(s->magic, "STAC", 4), 0);
    EXPECT_EQ(s->capacity, 16);
    EXPECT_EQ(s->threadSafe, GetParam());
    for (int i = 1; i <= 16; ++i) KsStackPush(s, Item(i));
    EXPECT_EQ(s->capacity, 16);
    // The seventeenth push finds all 16 slots used and makes the array grow.
    KsStackPush(s, Item(17));
    EXPECT_EQ(s->capacity, 32);
    EXPECT_EQ(KsStackCount(s), 17);
    EXPECT_EQ(KsStackDestroy(s), KS_OK);
    EXPECT_EQ(g_destroyed.size(), 17u);
    EXPECT_EQ(g_destroyed.front(), 17);  // from the top down
}

TEST_P(StackTest, PopPeekGetAt) {
    KsStack *s = Make(0);
    void *p = nullptr;
    EXPECT_EQ(KsStackPop(s, &p), KSERR_NO_MORE_DATA);
    EXPECT_EQ(KsStackPeek(s, &p), KSERR_NO_MORE_DATA);
    KsStackPush(s, Item(1));
    KsStackPush(s, Item(2));
    EXPECT_EQ(KsStackGetAt(s, -1, &p), KSERR_OUT_OF_RANGE);
    // Index 2 equals the count, one past the top, and gives another code than a negative index.
    EXPECT_EQ(KsStackGetAt(s, 2, &p), KSERR_NO_MORE_DATA);
    EXPECT_EQ(KsStackGetAt(s, 0, &p), KS_OK);
    EXPECT_EQ(p, Item(1));
    EXPECT_EQ(KsStackPeek(s, &p), KS_OK);
    EXPECT_EQ(p, Item(2));
    // A null output pointer is accepted and the item still leaves the stack: the next pop returns
    // 1.
    EXPECT_EQ(KsStackPop(s, nullptr), KS_OK);
    EXPECT_EQ(KsStackPop(s, &p), KS_OK);
    EXPECT_EQ(p, Item(1));
    EXPECT_EQ(KsStackCount(s), 0);
    EXPECT_EQ(KsStackDestroy(s), KS_OK);
    EXPECT_TRUE(g_destroyed.empty());  // popped items are handed out, not destroyed
}

TEST(Stack, NullStack) {
    EXPECT_EQ(KsStackCount(nullptr), 0);
    EXPECT_EQ(KsStackDestroy(nullptr), KS_OK);
}

TEST_P(StackTest, TruncateKeepsNewest) {
    KsStack *s = Make(5);
    EXPECT_EQ(KsStackTruncate(s, 5), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(KsStackTruncate(s, -1), KSERR_ILLEGAL_PARAMETER);
    // The argument is the number to keep and must be below the count. From 5 items 3 go, the
    // newest of them first, then 4 and 5 move down to index 0 and 1.
    EXPECT_EQ(KsStackTruncate(s, 2), KS_OK);
    EXPECT_EQ(Items(s), (std::vector<intptr_t>{4, 5}));
    EXPECT_EQ(g_destroyed, (std::vector<intptr_t>{3, 2, 1}));
    KsStackDestroy(s);
}

TEST_P(StackTest, TruncateFailureKeepsUndestroyed) {
    KsStack *s = Make(6);
    g_failOn = 2;  // destroys 3, then fails on 2: 1 and 2 stay, 3 leaves the array
    // Keeping 2 of 6 means that 4, 3, 2 and 1 have to go. The failure on 2 ends the loop, and 5
    // and 6 close the gap behind the items left.
    EXPECT_EQ(KsStackTruncate(s, 2), KSERR_HANDLE_BUSY);
    EXPECT_EQ(g_destroyed, (std::vector<intptr_t>{4, 3}));
    EXPECT_EQ(Items(s), (std::vector<intptr_t>{1, 2, 5, 6}));
    // Without this the final destroy would fail on 2 as well and leave the stack allocated.
    g_failOn = -1;
    KsStackDestroy(s);
}

TEST_P(StackTest, DestroyFailureLeavesItemsBelow) {
    KsStack *s = Make(4);
    g_failOn = 3;  // second from the top
    EXPECT_EQ(KsStackDestroy(s), KSERR_HANDLE_BUSY);
    EXPECT_EQ(g_destroyed, (std::vector<intptr_t>{4}));
    // Unlike in a truncate, the item that failed is gone from the stack too, although it was not
    // destroyed.
    EXPECT_EQ(Items(s), (std::vector<intptr_t>{1, 2}));
    EXPECT_EQ(std::memcmp(s->magic, "STAC", 4), 0);
    g_failOn = -1;
    // Clear empties the stack but does not free it, so a destroy must still follow.
    EXPECT_EQ(KsStackClear(s), KS_OK);
    EXPECT_EQ(KsStackCount(s), 0);
    EXPECT_EQ(KsStackDestroy(s), KS_OK);
}

TEST_P(StackTest, AssignIsShallowAndDestroysOnce) {
    KsStack *src = Make(20);
    KsStack *dst = Make(0);
    KsStackPush(dst, Item(99));  // dropped without being destroyed
    EXPECT_EQ(KsStackAssign(src, dst), KS_OK);
    EXPECT_EQ(Items(dst), Items(src));
    // Twenty items took the source to 32 slots while the destination began with 16, so the
    // capacity is taken over too.
    EXPECT_EQ(dst->capacity, src->capacity);
    EXPECT_EQ(KsStackDestroy(dst), KS_OK);
    EXPECT_TRUE(g_destroyed.empty());  // the shared items belong to the source
    EXPECT_EQ(KsStackDestroy(src), KS_OK);
    EXPECT_EQ(g_destroyed.size(), 20u);
}

namespace {
// Number of live boxes: raised by each successful copy, lowered by each free.
int g_copies;
// The failure test comes before the allocation, so a failed call leaves nothing to free.
KsRc CopyBox(void *item, void **copy) {
    auto v = reinterpret_cast<intptr_t>(item);
    if (v == g_failOn) return KSERR_OUT_OF_MEMORY;
    auto *box = static_cast<intptr_t *>(KsMemAlloc(sizeof(intptr_t)));
    *box = v;
    *copy = box;
    ++g_copies;
    return KS_OK;
}
KsRc FreeBox(void *item) {
    KsMemFree(item);
    --g_copies;
    return KS_OK;
}
}  // namespace

TEST_P(StackTest, CopyWithProcedure) {
    // Boxed items so that destroying copies frees real memory (checked by the sanitizer build).
    KsStack *src = nullptr;
    ASSERT_EQ(KsStackCreate(&src, FreeBox, GetParam()), KS_OK);
    g_copies = 0;
    for (intptr_t i = 1; i <= 3; ++i) {
        void *box = nullptr;
        CopyBox(Item(i), &box);
        KsStackPush(src, box);
    }
    KsStack *dst = nullptr;
    // Created without a destroy procedure. The drop from 6 to 3 boxes below shows that a
    // successful copy gives it the one of the source.
    ASSERT_EQ(KsStackCreate(&dst, nullptr, GetParam()), KS_OK);
    g_failOn = -1;
    // The items of the source are addresses of boxes, while CopyBox expects the number itself, so
    // it is read out first.
    auto copyDeref = [](void *item, void **copy) -> KsRc {
        return CopyBox(Item(*static_cast<intptr_t *>(item)), copy);
    };
    EXPECT_EQ(KsStackCopy(src, dst, copyDeref), KS_OK);
    EXPECT_EQ(g_copies, 6);
    for (int i = 0; i < 3; ++i) {
        void *a, *b;
        KsStackGetAt(src, i, &a);
        KsStackGetAt(dst, i, &b);
        EXPECT_NE(a, b);
        EXPECT_EQ(*static_cast<intptr_t *>(a), *static_cast<intptr_t *>(b));
    }
    EXPECT_EQ(KsStackDestroy(dst), KS_OK);
    EXPECT_EQ(g_copies, 3);

    // A copy that fails on the bottom item: the copies made are freed, the destination is shallow.
    ASSERT_EQ(KsStackCreate(&dst, nullptr, GetParam()), KS_OK);
    g_failOn = 1;
    EXPECT_EQ(KsStackCopy(src, dst, copyDeref), KSERR_OUT_OF_MEMORY);
    EXPECT_EQ(g_copies, 3);
    EXPECT_EQ(Items(dst), Items(src));
    // Both stacks now point to the same boxes. With a destroy procedure here each box would be
    // freed twice.
    EXPECT_EQ(dst->destroy, nullptr);
    EXPECT_EQ(KsStackDestroy(dst), KS_OK);
    EXPECT_EQ(g_copies, 3);
    EXPECT_EQ(KsStackDestroy(src), KS_OK);
    EXPECT_EQ(g_copies, 0);
}

TEST_P(StackTest, ShallowCopyDoesNotShareDestroy) {
    KsStack *src = Make(3);
    KsStack *dst = Make(0);
    EXPECT_EQ(KsStackCopy(src, dst, nullptr), KS_OK);
    // The destination was made with LogDestroy and loses it, otherwise the log would hold 6
    // entries instead of 3.
    EXPECT_EQ(dst->destroy, nullptr);
    KsStackDestroy(dst);
    KsStackDestroy(src);
    EXPECT_EQ(g_destroyed.size(), 3u);
}

// The value reaches the create call through GetParam, so every TEST_P case above runs once for
// each of these two lines.
INSTANTIATE_TEST_SUITE_P(Plain, StackTest, ::testing::Values(0));
INSTANTIATE_TEST_SUITE_P(ThreadSafe, StackTest, ::testing::Values(1));

TEST(Stack, ThreadSafePushesFromManyThreads) {
    KsStack *s = nullptr;
    ASSERT_EQ(KsStackCreate(&s, nullptr, 1), KS_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([s] {
            for (int i = 0; i < 1000; ++i) KsStackPush(s, Item(i + 1));
            // Each thread finishes its 1000 pushes before it pops 500, so no pop can meet an empty
            // stack and the final count is exact whatever the interleaving.
            for (int i = 0; i < 500; ++i) KsStackPop(s, nullptr);
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(KsStackCount(s), 8 * 500);
    EXPECT_EQ(KsStackDestroy(s), KS_OK);
}
