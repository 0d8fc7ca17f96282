// The sorted key/value table: binary-search positions and probes, growth and shrinking,
// replacing, duplicates, removal and the string compare procedures.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ksbso.h"

namespace {

// Keys are small integers carried in the pointer; every compare is recorded.
std::vector<intptr_t> gProbes;

// Logs the second argument. The expected probe lists hold entry keys, so these tests also fix the
// argument order: the searched key first, the table's key second.
int32_t NumCompare(const void *a, const void *b) {
    const intptr_t x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
    gProbes.push_back(y);
    return x < y ? -1 : x > y ? 1 : 0;
}

void *K(intptr_t v) { return reinterpret_cast<void *>(v); }

// Keys equal modulo 1000, so that an equal key can come in another pointer.
int32_t ModCompare(const void *a, const void *b) {
    return NumCompare(K(reinterpret_cast<intptr_t>(a) % 1000), K(reinterpret_cast<intptr_t>(b) % 1000));
}

std::vector<std::string> gDestroyed;
// The prefix in the log tells which procedure ran: "v:" for the one given to the table, "own:" for
// the one given with a single insertion, "k:" for the key's.
KsRc DestroyValue(void *v) {
    gDestroyed.push_back(std::string("v:") + static_cast<const char *>(v));
    return KS_OK;
}
KsRc DestroyOwn(void *v) {
    gDestroyed.push_back(std::string("own:") + static_cast<const char *>(v));
    return KS_OK;
}
KsRc DestroyKey(void *k) {
    gDestroyed.push_back("k:" + std::to_string(reinterpret_cast<intptr_t>(k)));
    return KS_OK;
}
// Refuses each release, which shows what the table does with an entry it may not destroy.
KsRc DestroyBusy(void *) { return KSERR_HANDLE_BUSY; }

class Bso : public ::testing::Test {
protected:
    void SetUp() override {
        gProbes.clear();
        gDestroyed.clear();
    }
    // Runs after each test, so destroying must succeed even for a table whose destroy procedure
    // answers busy.
    void TearDown() override { EXPECT_EQ(KsBsoDestroy(t_), KS_OK); }
    // Keys 0, 2, ..., 18.
    void MakeEvens(int32_t threadSafe = 0) {
        ASSERT_EQ(KsBsoCreate(&t_, NumCompare, nullptr, nullptr, threadSafe), KS_OK);
        // Each value is its key plus 100, so a wrong entry shows up in the value as well.
        for (intptr_t k = 0; k < 20; k += 2) ASSERT_EQ(KsBsoInsert(t_, K(k), K(k + 100), nullptr, 0), KS_OK);
        // The insertions above compare keys too, and their probes would spoil the lists expected
        // later.
        gProbes.clear();
    }
    KsBso *t_ = nullptr;
};

// Ten entries are halved from index 4, which holds key 8. Looking for 5 then visits index 2 (key
// 4) and index 3 (key 6), and ends at 3, the place where 5 would have to be inserted. Keys beyond
// either end give 0 or the count.
TEST_F(Bso, BinarySearchPositionsAndProbes) {
    MakeEvens();
    struct Case {
        intptr_t key;
        KsRc rc;
        int32_t index;
        std::vector<intptr_t> probes;  // entry keys compared, in order
    } cases[] = {
        {5, KSERR_NOT_FOUND, 3, {8, 4, 6}},
        {-1, KSERR_NOT_FOUND, 0, {8, 4, 2, 0}},
        {100, KSERR_NOT_FOUND, 10, {8, 14, 16, 18}},
        {4, KS_OK, 2, {8, 4}},
        {0, KS_OK, 0, {8, 4, 2, 0}},
        {18, KS_OK, 9, {8, 14, 16, 18}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        gProbes.clear();
        void *value = nullptr;
        // A start value no search can return shows that the index is written for missing keys too.
        int32_t index = -5;
        EXPECT_EQ(KsBsoFindIndex(t_, K(c.key), &value, &index), c.rc);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(gProbes, c.probes);
        if (c.rc == KS_OK) {
            EXPECT_EQ(value, K(c.key + 100));
        }
    }
}

// Capacity moves in steps of 32, up when an entry no longer fits and down once a whole step is
// free.
TEST_F(Bso, GrowsAndShrinksInSteps) {
    ASSERT_EQ(KsBsoCreate(&t_, NumCompare, nullptr, nullptr, 1), KS_OK);
    int32_t n = -1;
    // An empty table answers with a status and leaves the output alone, while KsBsoGetCount
    // plainly returns 0.
    EXPECT_EQ(KsBsoCount(t_, &n), KSERR_NO_MORE_DATA);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(KsBsoGetCount(t_), 0);
    EXPECT_EQ(KsBsoInsert(t_, K(50), K(1), nullptr, 0), KS_OK);
    EXPECT_TRUE(gProbes.empty());  // the first insertion compares nothing
    EXPECT_EQ(t_->capacity, 32);
    // With key 50 already present, the last of these 32 insertions is the 33rd entry and forces
    // the second step.
    for (intptr_t k = 0; k < 32; ++k) ASSERT_EQ(KsBsoInsert(t_, K(k), K(k), nullptr, 0), KS_OK);
    EXPECT_EQ(t_->count, 33);
    EXPECT_EQ(t_->capacity, 64);
    for (intptr_t i = 0; i < 33; ++i) {  // ascending order kept
        void *key = nullptr;
        ASSERT_EQ(KsBsoGetKeyAt(t_, static_cast<int32_t>(i), &key), KS_OK);
        // Key 50 came first but sorts behind 0 to 31, so it ends at index 32.
        EXPECT_EQ(key, K(i < 32 ? i : 50));
    }
    // 64 entries with 31 in use shrink to 32, and never below one step.
    while (t_->count > 31) ASSERT_EQ(KsBsoRemoveAt(t_, 0), KS_OK);
    EXPECT_EQ(t_->capacity, 32);
    while (t_->count > 0) ASSERT_EQ(KsBsoRemoveAt(t_, 0), KS_OK);
    EXPECT_EQ(t_->capacity, 32);
    EXPECT_EQ(KsBsoSetGrowth(t_, 0), KSERR_ILLEGAL_PARAMETER);
}

TEST_F(Bso, IndexRulesAndAbsentKeys) {
    MakeEvens();
    void *p = nullptr;
    // The getters tell a negative index from one past the end, so a caller can loop until
    // KSERR_NO_MORE_DATA. Removing and detaching at the same index 10 give other statuses.
    EXPECT_EQ(KsBsoGetKeyAt(t_, -1, &p), KSERR_OUT_OF_RANGE);
    EXPECT_EQ(KsBsoGetKeyAt(t_, 10, &p), KSERR_NO_MORE_DATA);
    EXPECT_EQ(KsBsoGetValueAt(t_, 10, &p), KSERR_NO_MORE_DATA);
    EXPECT_EQ(KsBsoRemoveAt(t_, 10), KSERR_OUT_OF_RANGE);
    EXPECT_EQ(KsBsoDetachAt(t_, 10), KSERR_NOT_FOUND);
    EXPECT_EQ(KsBsoInsertAt(t_, K(30), nullptr, 11), KSERR_OUT_OF_RANGE);  // outside 0..count
    // The position is the caller's choice here. Index 0 suits -2, which is smaller than the keys
    // present, and the searches below still work.
    EXPECT_EQ(KsBsoInsertAt(t_, K(-2), K(1), 0), KS_OK);
    EXPECT_EQ(KsBsoRemove(t_, K(7)), KSERR_NOT_FOUND);
    EXPECT_EQ(KsBsoTake(t_, K(7), &p), KSERR_NOT_FOUND);
    EXPECT_EQ(KsBsoTake(t_, K(6), &p), KS_OK);
    EXPECT_EQ(p, K(106));
    EXPECT_EQ(KsBsoFind(t_, K(6), nullptr), KSERR_NOT_FOUND);
    // With a last argument of 0 an existing key is refused instead of replaced.
    EXPECT_EQ(KsBsoInsert(t_, K(8), K(1), nullptr, 0), KSERR_EXISTS);
    EXPECT_EQ(KsBsoFindMatch(t_, K(12), NumCompare, &p), KS_OK);
    EXPECT_EQ(p, K(112));
}

// Keys 1 and 1001 compare equal under ModCompare but are different pointers, so replacing has both
// an old value and an old key to release. The procedure given with the old entry is used for its
// value, ahead of the table's, and the value goes before the key.
TEST_F(Bso, ReplacingDestroysTheOldValueAndKey) {
    ASSERT_EQ(KsBsoCreate(&t_, ModCompare, DestroyValue, DestroyKey, 0), KS_OK);
    char a[] = "a", b[] = "b", c[] = "c";
    ASSERT_EQ(KsBsoInsert(t_, K(1), a, DestroyOwn, 0), KS_OK);
    ASSERT_EQ(KsBsoInsert(t_, K(1001), b, nullptr, 1), KS_OK);
    EXPECT_EQ(gDestroyed, (std::vector<std::string>{"own:a", "k:1"}));
    // The same value and key given again are kept, not destroyed.
    gDestroyed.clear();
    ASSERT_EQ(KsBsoInsert(t_, K(1001), b, nullptr, 1), KS_OK);
    EXPECT_EQ(gDestroyed, (std::vector<std::string>{}));
    void *v = nullptr;
    // The entry now carries key 1001, yet a search for 1 still reaches it.
    ASSERT_EQ(KsBsoFind(t_, K(1), &v), KS_OK);
    EXPECT_EQ(v, b);
    ASSERT_EQ(KsBsoInsert(t_, K(2), c, nullptr, 0), KS_OK);
    gDestroyed.clear();
    EXPECT_EQ(KsBsoRemove(t_, K(2)), KS_OK);
    // This entry came without a procedure of its own, so the table's DestroyValue is used.
    EXPECT_EQ(gDestroyed, (std::vector<std::string>{"v:c", "k:2"}));
    gDestroyed.clear();
}

// Equal keys share one entry: the count stays 1, a search gives the first value, and later values
// hang from `next` in the order they came.
TEST_F(Bso, DuplicatesChainAndLeaveWithTheirEntry) {
    ASSERT_EQ(KsBsoCreate(&t_, NumCompare, DestroyValue, nullptr, 0), KS_OK);
    ASSERT_EQ(KsBsoSetDuplicates(t_, 1), KS_OK);
    char a[] = "a", b[] = "b", c[] = "c";
    ASSERT_EQ(KsBsoInsert(t_, K(3), a, DestroyOwn, 0), KS_OK);
    ASSERT_EQ(KsBsoInsert(t_, K(3), b, DestroyValue, 0), KS_OK);
    ASSERT_EQ(KsBsoInsert(t_, K(3), c, nullptr, 0), KS_OK);
    EXPECT_EQ(t_->count, 1);
    void *v = nullptr;
    ASSERT_EQ(KsBsoFind(t_, K(3), &v), KS_OK);
    EXPECT_EQ(v, a);
    KsBsoEntry *e = nullptr;
    ASSERT_EQ(KsBsoFindEntry(t_, K(3), &e), KS_OK);
    ASSERT_NE(e->next, nullptr);
    ASSERT_NE(e->next->next, nullptr);
    // The chain follows its first entry: DestroyOwn is kept although the second insertion passed
    // DestroyValue and the third passed null.
    EXPECT_EQ(e->next->valueDestroy, reinterpret_cast<KsDestroyProc>(DestroyOwn));
    EXPECT_EQ(e->next->next->valueDestroy, reinterpret_cast<KsDestroyProc>(DestroyOwn));
    // Taking an entry with a chain would lose the chain: refused.
    EXPECT_EQ(KsBsoTake(t_, K(3), &v), KSERR_ILLEGAL_USAGE);
    EXPECT_EQ(KsBsoDetachAt(t_, 0), KSERR_ILLEGAL_USAGE);
    // Removing releases the whole chain (the sanitizer build sees no leak).
    EXPECT_EQ(KsBsoRemove(t_, K(3)), KS_OK);
    EXPECT_EQ(gDestroyed, (std::vector<std::string>{"own:a", "own:b", "own:c"}));
    EXPECT_EQ(t_->count, 0);
}

TEST_F(Bso, BusyDestroyKeepsTheEntry) {
    ASSERT_EQ(KsBsoCreate(&t_, NumCompare, DestroyBusy, nullptr, 0), KS_OK);
    ASSERT_EQ(KsBsoInsert(t_, K(1), K(9), nullptr, 0), KS_OK);
    // Removal reports success although the entry stays, as the next search shows. Replacing the
    // value does report the busy status.
    EXPECT_EQ(KsBsoRemove(t_, K(1)), KS_OK);
    EXPECT_EQ(KsBsoFind(t_, K(1), nullptr), KS_OK);
    EXPECT_EQ(KsBsoInsert(t_, K(1), K(8), nullptr, 1), KSERR_HANDLE_BUSY);
}

KsRc VisitKey(void *item, void *user1, void *) {
    auto *log = static_cast<std::vector<std::string> *>(user1);
    log->push_back("k" + std::to_string(reinterpret_cast<intptr_t>(item)));
    // A status other than KS_OK ends the walk and becomes the result of KsBsoForEach.
    return reinterpret_cast<intptr_t>(item) == 4 ? 99 : KS_OK;
}
KsRc VisitValue(void *item, void *user1, void *) {
    static_cast<std::vector<std::string> *>(user1)->push_back("v" + std::to_string(reinterpret_cast<intptr_t>(item)));
    return KS_OK;
}

// The value procedure is passed first, but the key is visited first. The stop at key 4 comes
// before its value, so "v104" is absent.
TEST_F(Bso, ForEachVisitsKeyThenValueInOrderAndStops) {
    MakeEvens();
    std::vector<std::string> log;
    EXPECT_EQ(KsBsoForEach(t_, VisitValue, VisitKey, &log, nullptr), 99u);
    EXPECT_EQ(log, (std::vector<std::string>{"k0", "v100", "k2", "v102", "k4"}));
}

TEST(BsoCompare, StringProcedures) {
    EXPECT_EQ(KsStrCmp(nullptr, nullptr), 0);
    EXPECT_EQ(KsStrCmp(nullptr, ""), -1);
    EXPECT_EQ(KsStrCmp("", nullptr), 1);
    // The result is the difference of the first unequal bytes: the terminator 0 against 'c', which
    // is 99.
    EXPECT_EQ(KsStrCmp("ab", "abc"), -99);
    EXPECT_EQ(KsStrCmp("abc", "ab"), 99);
    // Bytes compare as unsigned: 0xE4 is 228 and sorts after 'a' at 97, where a signed char would
    // put it before.
    EXPECT_GT(KsStrCmp("\xE4", "a"), 0);
    EXPECT_EQ(KsStrICmp("ABC", "abc"), 0);
    EXPECT_LT(KsStrICmp("abc", "ABD"), 0);
    EXPECT_EQ(KsStrICmp(nullptr, "x"), -1);
    // Only ASCII letters fold: bytes from 0x80 compare as they are.
    EXPECT_NE(KsStrICmp("\xC4", "\xE4"), 0);
}

}  // namespace
