// KsCollection: growth, ownership and the 47 answers, blocks, text and locking.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kscol.h"

namespace {

// Exercises an array of item pointers whose slots may be null and whose destroy procedure, when
// given, makes the collection the owner of its items. The fixture supplies records that answer
// destruction with a chosen status and log their ids, so a test can compare the slots, the log and
// the returned status after each call. Later tests use heap strings or plain pointers to cover
// cloning, joining, splitting, visiting and use from several threads.
static_assert(offsetof(KsCollection, threadSafe) == 4);
// The offsets hold for 8-byte pointers: three 4-byte numbers from 24 to 36 leave four bytes of
// padding before `items` at 40. Reordering or resizing a field stops the build here.
static_assert(offsetof(KsCollection, mutex) == 8);
static_assert(offsetof(KsCollection, memTable) == 16);
static_assert(offsetof(KsCollection, count) == 24);
static_assert(offsetof(KsCollection, capacity) == 28);
static_assert(offsetof(KsCollection, growth) == 32);
static_assert(offsetof(KsCollection, items) == 40);
static_assert(offsetof(KsCollection, destroy) == 48);
static_assert(offsetof(KsCollection, copy) == 56);
static_assert(sizeof(KsCollection) == 64);

// Items are small records whose destroy answer the test chooses; destroyed ones are logged.
struct Item {
    int id;
    KsRc answer;
};
std::vector<int> g_destroyed;
// Logs a null item as -1, so a call made for an empty slot can be seen. An item that refuses is
// not logged, which keeps the log to items really given up.
KsRc DestroyItem(void *p) {
    auto *item = static_cast<Item *>(p);
    if (!item) {
        g_destroyed.push_back(-1);
        return KS_OK;
    }
    if (item->answer != KS_OK) return item->answer;
    g_destroyed.push_back(item->id);
    return KS_OK;
}

// Item i is &items[i].
struct ColTest : ::testing::Test {
    // The records belong to the fixture, so "destroying" one frees nothing and the same record may
    // sit in several collections.
    Item items[16];
    KsCollection *col = nullptr;
    void SetUp() override {
        g_destroyed.clear();
        for (int i = 0; i < 16; i++) items[i] = {i, KS_OK};
    }
    void TearDown() override {
        if (col) {
            // Items are kept so that chosen failure answers cannot disturb the cleanup. A test
            // that destroys the collection itself must set `col` to null.
            EXPECT_EQ(KsColDestroyKeepItems(col), KS_OK);
        }
    }
    void Make(int n, KsDestroyProc destroy = DestroyItem, int threadSafe = 0) {
        ASSERT_EQ(KsColCreate(&col, destroy, threadSafe), KS_OK);
        for (int i = 0; i < n; i++) ASSERT_EQ(KsColAdd(col, &items[i]), KS_OK);
    }
    // Slot contents as item ids, -1 for NULL, over the whole capacity.
    std::vector<int> Slots() const {
        std::vector<int> v;
        for (int i = 0; i < col->capacity; i++)
            v.push_back(col->items[i] ? static_cast<Item *>(col->items[i])->id : -1);
        // Cut to the used slots; the loop below then checks that the spare ones are null.
        v.resize(static_cast<size_t>(col->count));
        for (int i = col->count; i < col->capacity; i++) EXPECT_EQ(col->items[i], nullptr) << i;
        return v;
    }
};

// A growing array gets the slots needed plus the step, not a multiple of the step.
TEST_F(ColTest, GrowthAddsTheStepToTheNeed) {
    ASSERT_EQ(KsColCreate(&col, nullptr, 0), KS_OK);
    EXPECT_EQ(std::memcmp(col->magic, "KCOL", 4), 0);
    EXPECT_EQ(col->growth, 32);
    EXPECT_EQ(col->items, nullptr);
    // Index 5 needs 6 slots, and 6 + 32 gives the capacity of 38. The five slots skipped are
    // filled with null.
    ASSERT_EQ(KsColSetAt(col, 5, &items[5]), KS_OK);
    EXPECT_EQ(col->count, 6);
    EXPECT_EQ(col->capacity, 38);
    // Set to a real item first, so the null read below must have been written by the call.
    void *out = &items[0];
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(KsColGet(col, i, &out), KS_OK);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(KsColGet(col, 6, &out), KSERR_NO_MORE_DATA);
    EXPECT_EQ(KsColGet(col, -1, &out), KSERR_OUT_OF_RANGE);
    EXPECT_EQ(KsColSetAt(col, -1, nullptr), KSERR_OUT_OF_RANGE);
    ASSERT_EQ(KsColDetachAll(col), KS_OK);
    EXPECT_EQ(col->capacity, 0);
    ASSERT_EQ(KsColAdd(col, nullptr), KS_OK);
    // Detaching all items also gave up the array, so this starts anew with 1 + 32.
    EXPECT_EQ(col->capacity, 33);
    EXPECT_EQ(KsColSetGrowth(col, 0), KSERR_ILLEGAL_PARAMETER);
    ASSERT_EQ(KsColSetGrowth(col, 1), KS_OK);
    int32_t index = -1;
    // Fills the 33 slots exactly. The 34th item then needs a new array, which with a step of 1 has
    // 34 + 1 = 35 slots.
    for (int i = 1; i < 33; i++) ASSERT_EQ(KsColAdd(col, nullptr), KS_OK);
    ASSERT_EQ(KsColAddEx(col, &index, &items[1]), KS_OK);
    EXPECT_EQ(index, 33);
    EXPECT_EQ(col->capacity, 35);
}

TEST_F(ColTest, IndexesThatCannotBeHeldAreRefused) {
    Make(3);
    // Adding 1 and the step of 32 takes the first two past a signed 32-bit count. The other two
    // still fit as counts, but at 8 bytes a slot they pass 4 GiB: the last needs 0x20000001 slots.
    // A refusal must leave the collection as it was.
    for (int32_t index : {INT32_MAX, INT32_MAX - 32, 0x20000000, 0x1FFFFFFF - 31}) {
        EXPECT_EQ(KsColSetAt(col, index, &items[9]), KSERR_OUT_OF_RANGE) << index;
        EXPECT_EQ(KsColInsertAt(col, index, &items[9]), KSERR_OUT_OF_RANGE) << index;
    }
    EXPECT_EQ(col->count, 3);
    EXPECT_EQ(col->capacity, 33);
    EXPECT_EQ(Slots(), (std::vector<int>{0, 1, 2}));
}

TEST_F(ColTest, SetAtAndInsertAt) {
    Make(3);
    ASSERT_EQ(KsColSetAt(col, 1, &items[7]), KS_OK);  // replaced, not destroyed
    EXPECT_TRUE(g_destroyed.empty());
    // Inserting at the front shifts the rest and gives 8, 0, 7, 2. The insertion at 6 then lies
    // past the count of 4, so slots 4 and 5 are filled with null.
    ASSERT_EQ(KsColInsertAt(col, 0, &items[8]), KS_OK);
    ASSERT_EQ(KsColInsertAt(col, 6, &items[9]), KS_OK);
    EXPECT_EQ(Slots(), (std::vector<int>{8, 0, 7, 2, -1, -1, 9}));
}

TEST_F(ColTest, RemovalsAndTheBusyAnswer) {
    // The calls treat a busy item differently. RemoveAt leaves it in place and still succeeds,
    // ClearAt, RemoveFirst and Truncate return the busy status, and RemoveAll drops it without
    // destroying it. When a bulk call stops halfway, the items already destroyed leave null slots
    // and nothing is shifted.
    struct Case {
        const char *what;
        KsRc (*op)(KsCollection *);
        int busy;  // item answering 47, -1 none
        KsRc rc;
        std::vector<int> slots, destroyed;
    } cases[] = {
        {"RemoveAt busy stays", [](KsCollection *c) { return KsColRemoveAt(c, 1); }, 1, KS_OK, {0, 1, 2, 3}, {}},
        {"RemoveAt", [](KsCollection *c) { return KsColRemoveAt(c, 1); }, -1, KS_OK, {0, 2, 3}, {1}},
        {"DetachAt", [](KsCollection *c) { return KsColDetachAt(c, 3); }, -1, KS_OK, {0, 1, 2}, {}},
        {"RemoveAt range", [](KsCollection *c) { return KsColRemoveAt(c, 4); }, -1, KSERR_OUT_OF_RANGE,
         {0, 1, 2, 3}, {}},
        {"ClearAt busy fails", [](KsCollection *c) { return KsColClearAt(c, 2); }, 2, KSERR_HANDLE_BUSY,
         {0, 1, 2, 3}, {}},
        {"ClearAt", [](KsCollection *c) { return KsColClearAt(c, 2); }, -1, KS_OK, {0, 1, -1, 3}, {2}},
        {"RemoveFirst", [](KsCollection *c) { return KsColRemoveFirst(c, 2); }, -1, KS_OK, {2, 3}, {0, 1}},
        {"RemoveFirst busy fails", [](KsCollection *c) { return KsColRemoveFirst(c, 2); }, 1,
         KSERR_HANDLE_BUSY, {-1, 1, 2, 3}, {0}},
        {"RemoveFirst too many", [](KsCollection *c) { return KsColRemoveFirst(c, 5); }, -1,
         KSERR_ILLEGAL_USAGE, {0, 1, 2, 3}, {}},
        {"Truncate", [](KsCollection *c) { return KsColTruncate(c, 1); }, -1, KS_OK, {0}, {1, 2, 3}},
        {"Truncate at count", [](KsCollection *c) { return KsColTruncate(c, 4); }, -1, KS_OK, {0, 1, 2, 3}, {}},
        {"Truncate past count", [](KsCollection *c) { return KsColTruncate(c, 5); }, -1, KSERR_ILLEGAL_USAGE,
         {0, 1, 2, 3}, {}},
        {"Truncate busy fails", [](KsCollection *c) { return KsColTruncate(c, 1); }, 3, KSERR_HANDLE_BUSY,
         {0, -1, -1, 3}, {1, 2}},
        {"RemoveAll busy dropped", [](KsCollection *c) { return KsColRemoveAll(c); }, 2, KS_OK, {}, {0, 1, 3}},
        {"RemoveAll failure stops", [](KsCollection *c) { return KsColRemoveAll(c); }, -2, KSERR_ERROR,
         {-1, -1, 2, 3}, {0, 1}},
    };
    for (const Case &c : cases) {
        // The framework sets the fixture up once per test, so each case renews the answers and the
        // log itself.
        SetUp();
        Make(4);
        if (c.busy >= 0) items[c.busy].answer = KSERR_HANDLE_BUSY;
        // The value -2 stands for a failure other than busy, which RemoveAll does not pass over.
        if (c.busy == -2) items[2].answer = KSERR_ERROR;
        EXPECT_EQ(c.op(col), c.rc) << c.what;
        EXPECT_EQ(Slots(), c.slots) << c.what;
        EXPECT_EQ(g_destroyed, c.destroyed) << c.what;
        TearDown();
        // Keeps the next TearDown from freeing the same collection again.
        col = nullptr;
    }
}

TEST_F(ColTest, ClearAtDestroysEvenAnEmptySlot) {
    Make(0);
    ASSERT_EQ(KsColSetAt(col, 0, nullptr), KS_OK);
    ASSERT_EQ(KsColClearAt(col, 0), KS_OK);
    // The destroy procedure is called for the null item as well, so it has to accept null.
    EXPECT_EQ(g_destroyed, std::vector<int>{-1});
    EXPECT_EQ(KsColClearAt(col, 1), KSERR_OUT_OF_RANGE);
}

TEST_F(ColTest, RemoveFirstOfAllKeepsTheArray) {
    Make(5);
    ASSERT_EQ(KsColRemoveFirst(col, 5), KS_OK);
    EXPECT_EQ(col->count, 0);
    // Unlike detaching all, emptying from the front keeps the 5 + 32 - 4 = 33 slots made by the
    // first insertion for reuse.
    EXPECT_EQ(col->capacity, 33);
    EXPECT_NE(col->items, nullptr);
}

// A failed destroy leaves a usable collection, so the caller can clear the cause and call again. A
// busy item does not hold the second call up.
TEST_F(ColTest, DestroyStopsAtAFailureAndKeepsTheRest) {
    Make(4);
    items[2].answer = KSERR_ILLEGAL_HANDLE;
    EXPECT_EQ(KsColDestroy(col), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(Slots(), (std::vector<int>{-1, -1, 2, 3}));
    items[2].answer = KSERR_HANDLE_BUSY;
    EXPECT_EQ(KsColDestroy(col), KS_OK);
    col = nullptr;
    // The second call met two null slots and logged no -1 for them: destroying skips empty slots,
    // where KsColClearAt does not.
    EXPECT_EQ(g_destroyed, (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(KsColDestroy(nullptr), KS_OK);
    EXPECT_EQ(KsColDestroyKeepItems(nullptr), KS_OK);
    EXPECT_EQ(KsColRemoveAll(nullptr), KS_OK);
    EXPECT_EQ(KsColDetachAll(nullptr), KS_OK);
    EXPECT_EQ(KsColCount(nullptr), 0);
}

TEST_F(ColTest, Compact) {
    Make(0);
    // Null slots at the front, in the middle and at the end, so that compacting has to close each
    // kind of gap and keep the order.
    int layout[] = {-1, 0, -1, -1, 1, -1};
    for (int id : layout) ASSERT_EQ(KsColAdd(col, id < 0 ? nullptr : &items[id]), KS_OK);
    ASSERT_EQ(KsColCompact(col), KS_OK);
    EXPECT_EQ(Slots(), (std::vector<int>{0, 1}));
}

TEST_F(ColTest, MoveBlocks) {
    // Flag 1 empties the slots the block came from, except where it now lies. Moving slots 1 to 4
    // to position 3 overlaps: 3 to 6 receive items 1 to 4, and just slots 1 and 2 are cleared. A
    // block that would reach past the count is refused: 2 + 9 is 11, with 10 items.
    struct Case {
        int32_t dst, src, n;
        uint32_t flags;
        bool owning;
        KsRc rc;
        std::vector<int> slots;
    } cases[] = {
        {0, 2, 8, 1, false, KS_OK, {2, 3, 4, 5, 6, 7, 8, 9, -1, -1}},
        {0, 2, 9, 1, false, KSERR_ILLEGAL_USAGE, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {10, 0, 1, 0, false, KSERR_ILLEGAL_USAGE, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {0, -1, 1, 0, false, KSERR_ILLEGAL_USAGE, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // The cleared range reaches beyond the block (kept as it is).
        {0, 5, 2, 1, false, KS_OK, {5, 6, -1, -1, -1, -1, -1, -1, -1, -1}},
        {3, 1, 4, 1, false, KS_OK, {0, -1, -1, 1, 2, 3, 4, 7, 8, 9}},
        // Without the flag a plain collection holds the block twice ...
        {6, 1, 3, 0, false, KS_OK, {0, 1, 2, 3, 4, 5, 1, 2, 3, 9}},
        {0, 2, 3, 0, false, KS_OK, {2, 3, 4, 3, 4, 5, 6, 7, 8, 9}},
        // ... an owning one never does.
        {6, 1, 3, 0, true, KS_OK, {0, -1, -1, -1, 4, 5, 1, 2, 3, 9}},
        {0, 2, 3, 0, true, KS_OK, {2, 3, 4, -1, -1, 5, 6, 7, 8, 9}},
    };
    for (const Case &c : cases) {
        SetUp();
        // A destroy procedure is what makes the collection an owner.
        Make(10, c.owning ? DestroyItem : nullptr);
        EXPECT_EQ(KsColMove(col, c.dst, c.src, c.n, c.flags), c.rc) << c.dst << "," << c.src << "," << c.n;
        EXPECT_EQ(Slots(), c.slots) << c.dst << "," << c.src << "," << c.n;
        // Items overwritten by the block are not destroyed, even in an owning collection.
        EXPECT_TRUE(g_destroyed.empty());
        TearDown();
        col = nullptr;
    }
}

TEST_F(ColTest, AppendNeverLeavesAnItemWithTwoOwners) {
    Make(3, nullptr);
    ASSERT_EQ(KsColAppend(col, col), KS_OK);  // a plain collection may double itself
    EXPECT_EQ(Slots(), (std::vector<int>{0, 1, 2, 0, 1, 2}));

    KsCollection *owning = nullptr, *other = nullptr;
    ASSERT_EQ(KsColCreate(&owning, DestroyItem, 1), KS_OK);
    ASSERT_EQ(KsColCreate(&other, DestroyItem, 0), KS_OK);
    ASSERT_EQ(KsColAdd(owning, &items[9]), KS_OK);
    ASSERT_EQ(KsColAdd(other, &items[10]), KS_OK);
    // Both calls would leave an item with two owners, and so with two destructions later.
    EXPECT_EQ(KsColAppend(owning, owning), KSERR_ILLEGAL_USAGE);
    EXPECT_EQ(KsColAppend(owning, other), KSERR_ILLEGAL_USAGE);
    EXPECT_EQ(KsColCount(owning), 1);
    ASSERT_EQ(KsColAppend(owning, col), KS_OK);  // the plain source owns nothing
    // One item of its own and six from the plain source, which keeps its six as well.
    EXPECT_EQ(KsColCount(owning), 7);
    EXPECT_EQ(KsColCount(col), 6);
    ASSERT_EQ(KsColDetachAll(other), KS_OK);
    ASSERT_EQ(KsColAppend(owning, other), KS_OK);  // empty source: nothing shared
    ASSERT_EQ(KsColDestroyKeepItems(other), KS_OK);
    ASSERT_EQ(KsColDestroyKeepItems(owning), KS_OK);
}

// Copies come from the same memory table that KsMemFree belongs to, so the clone can free them.
// The text "bad" stands for an item that cannot be copied.
KsRc CopyText(void *item, void **copy) {
    if (item && std::strcmp(static_cast<char *>(item), "bad") == 0) return KSERR_ILLEGAL_FORMAT;
    *copy = item ? KsMemQueryTable()->strdup(static_cast<char *>(item)) : nullptr;
    return KS_OK;
}

TEST_F(ColTest, Clone) {
    ASSERT_EQ(KsColCreate(&col, KsMemFree, 1), KS_OK);
    // A marker value shows that a refused clone does not touch the output.
    KsCollection *out = reinterpret_cast<KsCollection *>(1);
    // Without a copy procedure the items cannot be duplicated, and an owning clone may not share
    // them.
    EXPECT_EQ(KsColClone(col, &out), KSERR_ILLEGAL_USAGE);
    EXPECT_EQ(out, reinterpret_cast<KsCollection *>(1));
    ASSERT_EQ(KsColSetCopyProc(col, CopyText), KS_OK);
    for (const char *t : {"one", "two"}) ASSERT_EQ(KsColAdd(col, KsMemQueryTable()->strdup(t)), KS_OK);
    ASSERT_EQ(KsColAdd(col, nullptr), KS_OK);
    ASSERT_EQ(KsColClone(col, &out), KS_OK);
    EXPECT_EQ(out->count, 3);
    // Three items, the null one included, plus the step of 32.
    EXPECT_EQ(out->capacity, 35);
    EXPECT_EQ(out->threadSafe, 1);
    EXPECT_EQ(out->destroy, col->destroy);
    EXPECT_STREQ(static_cast<char *>(out->items[1]), "two");
    EXPECT_NE(out->items[1], col->items[1]);
    EXPECT_EQ(out->items[2], nullptr);
    ASSERT_EQ(KsColDestroy(out), KS_OK);
    // A failing copy hands nothing out (and frees the copies made so far).
    ASSERT_EQ(KsColAdd(col, KsMemQueryTable()->strdup("bad")), KS_OK);
    out = nullptr;
    EXPECT_EQ(KsColClone(col, &out), KSERR_ILLEGAL_FORMAT);
    EXPECT_EQ(out, nullptr);
    // These strings are on the heap, and TearDown would keep them, so the test destroys the
    // collection itself.
    ASSERT_EQ(KsColDestroy(col), KS_OK);
    col = nullptr;
}

TEST_F(ColTest, Join) {
    // The room check counts the separator for the first item too. "abc" with "--" needs 2 + 3 + 1
    // = 6 bytes though no separator is written, so 5 fails with an empty text. When an item does
    // not fit, the text ends after the last whole one: "a, b" in 7 bytes.
    struct Case {
        std::vector<const char *> texts;
        const char *separator;
        int32_t size;
        KsRc rc;
        const char *result;
    } cases[] = {
        {{"a", "b", "c"}, ", ", 8, KS_OK, "a, b, c"},
        {{"a", "b", "c"}, ", ", 7, KSERR_OUT_OF_RESOURCES, "a, b"},
        {{"abc"}, "--", 6, KS_OK, "abc"},
        {{"abc"}, "--", 5, KSERR_OUT_OF_RESOURCES, ""},
        {{"a", "b"}, nullptr, 3, KS_OK, "ab"},
        {{"a", "b"}, "", 3, KS_OK, "ab"},
        {{"a", nullptr, "b"}, "/", 8, KS_OK, "a//b"},
        {{}, "/", 1, KS_OK, ""},
        {{"a"}, "/", 0, KSERR_ILLEGAL_PARAMETER, "untouched"},
        {{"a"}, "/", -4, KSERR_ILLEGAL_PARAMETER, "untouched"},
    };
    for (const Case &c : cases) {
        Make(0, nullptr);
        // Literals may be held here because this collection has no destroy procedure.
        for (const char *t : c.texts) ASSERT_EQ(KsColAdd(col, const_cast<char *>(t)), KS_OK);
        char buffer[32];
        // Sizes of zero or less must leave this text in place.
        std::strcpy(buffer, "untouched");
        EXPECT_EQ(KsColJoin(col, buffer, c.size, c.separator), c.rc) << c.size;
        EXPECT_STREQ(buffer, c.result) << c.size;
        TearDown();
        col = nullptr;
    }
    EXPECT_EQ(KsColJoin(nullptr, nullptr, 8, ","), KSERR_ILLEGAL_PARAMETER);
}

TEST_F(ColTest, Split) {
    ASSERT_EQ(KsColSplit(&col, nullptr, ','), KS_OK);
    EXPECT_EQ(col, nullptr);  // nothing to split: no collection made
    // Empty pieces are left out, so the doubled and the trailing comma add nothing.
    ASSERT_EQ(KsColSplit(&col, "a,,b,", ','), KS_OK);
    ASSERT_NE(col, nullptr);
    ASSERT_EQ(KsColCount(col), 2);
    EXPECT_STREQ(static_cast<char *>(col->items[0]), "a");
    EXPECT_STREQ(static_cast<char *>(col->items[1]), "b");
    // An existing collection is reused and its old pieces go: the count is 2 again, not 4.
    ASSERT_EQ(KsColSplit(&col, ",x y,z", ','), KS_OK);
    ASSERT_EQ(KsColCount(col), 2);
    EXPECT_STREQ(static_cast<char *>(col->items[0]), "x y");
    ASSERT_EQ(KsColSplit(&col, "", ','), KS_OK);
    EXPECT_EQ(KsColCount(col), 0);
    ASSERT_EQ(KsColDestroy(col), KS_OK);
    col = nullptr;
}

// Stops at the item equal to `user2`. With `user2` null it would stop at an empty slot, so the
// full walk below also proves that null items are not visited.
KsRc Visit(void *item, void *user1, void *user2) {
    ++*static_cast<int *>(user1);
    return item == user2 ? KSERR_CANCELED : KS_OK;
}

TEST_F(ColTest, DumpVisitsTheItems) {
    Make(4, nullptr);
    ASSERT_EQ(KsColSetAt(col, 1, nullptr), KS_OK);
    int calls = 0;
    EXPECT_EQ(KsColDump(col, Visit, &calls, nullptr), KS_OK);
    EXPECT_EQ(calls, 3);
    calls = 0;
    EXPECT_EQ(KsColDump(col, Visit, &calls, &items[2]), KSERR_CANCELED);
    // Items 0 and 2 were visited; slot 1 is empty and was passed over.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(KsColDump(col, nullptr, nullptr, nullptr), KS_OK);
}

TEST_F(ColTest, ThreadSafeCollectionsSerialiseTheirUsers) {
    Make(0, nullptr, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this] {
            // Four threads add 500 items each, so any lost update would leave the count below
            // 2000.
            for (int i = 0; i < 500; i++) ASSERT_EQ(KsColAdd(col, &items[i % 16]), KS_OK);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(KsColCount(col), 2000);
    ASSERT_EQ(KsColAppend(col, col), KS_OK);  // the owner may take its mutex twice
    EXPECT_EQ(KsColCount(col), 4000);
    ASSERT_EQ(KsColDestroy(col), KS_OK);
    col = nullptr;
}

}  // namespace
