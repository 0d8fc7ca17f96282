// KsBso: key/value pairs in an array sorted by key, found by binary search. Duplicates of a key
// hang in a chain behind the key's entry. Every operation holds the table's mutex when the table
// was created thread-safe.
//
// Beyond the plain rules: a removal also releases and frees the records chained behind the
// entry (nobody could reach them afterwards); taking or detaching an entry that has a chain is
// refused with 16, since those operations destroy nothing; a failed shrink keeps the larger array
// and the removal succeeds; a replace that is given the pointers it replaces destroys nothing;
// KsBsoInsertAt refuses an index outside 0..count.
#include "ksbso.h"

#include <cstring>

#include "ksascii.hpp"
#include "kslock.hpp"
#include "kssem.h"
#include "kstrace.h"

static const char KS_SRC[] = "ksbso";

namespace {

constexpr char kMagic[4] = {'K', 'B', 'S', 'O'};
constexpr char kEntryMagic[4] = {'B', 'S', 'O', 'E'};

// Holds the container's mutex for one operation.
class Lock : public ks::ContainerLock<KsBso> {
public:
    explicit Lock(KsBso *c) : ks::ContainerLock<KsBso>(c, KS_SRC) {}
};

// Binary search with the table's rule: probes start at (count - 1) / 2 and the search ends when
// the next probe would repeat the last one. *position is the key's index, or where it belongs.
bool Search(const KsBso *bso, const void *key, int32_t *position) {
    *position = 0;
    if (bso->count == 0) return false;
    int32_t lo = 0, hi = bso->count - 1, mid = (bso->count - 1) / 2;
    for (;;) {
        const int32_t c = bso->compare(key, bso->entries[mid].key);
        if (c == 0) {
            *position = mid;
            return true;
        }
        if (c < 0) {
            *position = mid;
            hi = mid;
        } else {
            lo = mid + 1;
            *position = mid + 1;
        }
        const int32_t next = (lo + hi) / 2;
        if (next == mid || lo > hi) return false;
        mid = next;
    }
}

// Destroys an entry's value (its own procedure, else the table's) and its key, then zeroes the
// entry. A failing procedure ends the release at once; 47 is reported only when `report47`.
KsRc Release(const KsBso *bso, KsBsoEntry *entry, bool report47) {
    if (entry->value) {
        KsDestroyProc destroy = entry->valueDestroy ? entry->valueDestroy : bso->valueDestroy;
        if (destroy) {
            KsRc rc = destroy(entry->value);
            if (rc != KS_OK) return (rc != KSERR_HANDLE_BUSY || report47) ? KS_REPORT(rc) : rc;
            entry->value = nullptr;
        }
    }
    if (bso->keyDestroy && entry->key) {
        KsRc rc = bso->keyDestroy(entry->key);
        if (rc != KS_OK) return (rc != KSERR_HANDLE_BUSY || report47) ? KS_REPORT(rc) : rc;
    }
    std::memset(entry, 0, sizeof *entry);
    return KS_OK;
}

// Releases and frees the records of a chain (47 counts as success: the record is abandoned).
KsRc ReleaseChain(const KsBso *bso, KsBsoEntry *chain) {
    while (chain) {
        KsBsoEntry *next = chain->next;
        KsRc rc = Release(bso, chain, false);
        if (rc != KS_OK && rc != KSERR_HANDLE_BUSY) return rc;
        bso->memTable->free(chain);
        chain = next;
    }
    return KS_OK;
}

// Makes room for one more entry: the array grows by the growth step when full.
KsRc Grow(KsBso *bso) {
    if (bso->count < bso->capacity) return KS_OK;
    const int64_t capacity = static_cast<int64_t>(bso->capacity) + bso->growth;
    const uint64_t bytes = static_cast<uint64_t>(capacity) * sizeof(KsBsoEntry);
    if (capacity > INT32_MAX || bytes > UINT32_MAX) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    auto *entries = static_cast<KsBsoEntry *>(bso->memTable->realloc(bso->entries, static_cast<uint32_t>(bytes)));
    if (!entries) {
        KS_FATAL("Error allocating '%llu' bytes", static_cast<unsigned long long>(bytes));
        return KS_REPORT(KSERR_OUT_OF_MEMORY);
    }
    bso->entries = entries;
    bso->capacity = static_cast<int32_t>(capacity);
    return KS_OK;
}

KsRc InsertNew(KsBso *bso, int32_t index, void *key, void *value, KsDestroyProc valueDestroy) {
    KsRc rc = Grow(bso);
    if (rc != KS_OK) return rc;
    KsBsoEntry *at = bso->entries + index;
    std::memmove(at + 1, at, static_cast<size_t>(bso->count - index) * sizeof(KsBsoEntry));
    std::memcpy(at->magic, kEntryMagic, 4);
    at->value = value;
    at->key = key;
    at->valueDestroy = valueDestroy;
    at->next = nullptr;
    ++bso->count;
    return KS_OK;
}

// Takes entry `index` out of the array and gives back a growth step of unused entries. A failed
// shrink keeps the larger array: the removal stands either way.
void CloseGap(KsBso *bso, int32_t index) {
    KsBsoEntry *at = bso->entries + index;
    std::memmove(at, at + 1, static_cast<size_t>(bso->count - index - 1) * sizeof(KsBsoEntry));
    --bso->count;
    std::memset(bso->entries + bso->count, 0, sizeof(KsBsoEntry));
    if (bso->capacity - bso->count <= bso->growth) return;
    const int32_t capacity = bso->capacity - bso->growth;
    if (capacity == 0) {
        bso->memTable->free(bso->entries);
        bso->entries = nullptr;
        bso->capacity = 0;
        return;
    }
    auto *entries = static_cast<KsBsoEntry *>(
        bso->memTable->realloc(bso->entries, static_cast<uint32_t>(capacity) * sizeof(KsBsoEntry)));
    if (!entries) return;
    bso->entries = entries;
    bso->capacity = capacity;
}

// Releases every entry and its chain, then frees the array. A failure ends the walk; the array
// is freed whatever happened.
KsRc Empty(KsBso *bso) {
    KsRc result = KS_OK;
    for (int32_t i = 0; i < bso->count && result == KS_OK; ++i) {
        KsBsoEntry *entry = bso->entries + i;
        KsBsoEntry *chain = entry->next;
        KsRc rc = Release(bso, entry, false);
        if (rc != KS_OK && rc != KSERR_HANDLE_BUSY) {
            result = rc;
            break;
        }
        result = ReleaseChain(bso, chain);
    }
    if (bso->entries) bso->memTable->free(bso->entries);
    bso->entries = nullptr;
    bso->count = 0;
    bso->capacity = 0;
    return result == KS_OK ? KS_OK : KS_REPORT(result);
}

KsRc CheckIndex(const KsBso *bso, int32_t index) {
    if (index < 0) return KSERR_OUT_OF_RANGE;
    if (index >= bso->count) return KSERR_NO_MORE_DATA;
    return KS_OK;
}

// Removes the entry of `key` without destroying anything. An entry with a chain is refused:
// the chained records could not be reached afterwards.
KsRc DetachKey(KsBso *bso, const void *key, void **value) {
    if (bso->count == 0) return KSERR_NOT_FOUND;
    int32_t index = 0;
    if (!Search(bso, key, &index)) return KS_REPORT(KSERR_NOT_FOUND);
    if (bso->entries[index].next) return KS_REPORT(KSERR_ILLEGAL_USAGE);
    if (value) *value = bso->entries[index].value;
    CloseGap(bso, index);
    return KS_OK;
}

// Releases the entry at `index` with its chain and removes it; 47 leaves it in place with 0.
KsRc RemoveIndex(KsBso *bso, int32_t index) {
    KsBsoEntry *entry = bso->entries + index;
    KsBsoEntry *chain = entry->next;
    KsRc rc = Release(bso, entry, false);
    if (rc == KSERR_HANDLE_BUSY) return KS_OK;
    if (rc != KS_OK) return rc;
    rc = ReleaseChain(bso, chain);
    CloseGap(bso, index);
    return rc == KS_OK ? KS_OK : KS_REPORT(rc);
}

int32_t Compare(const char *a, const char *b, bool fold) {
    if (!a) return b ? -1 : 0;
    if (!b) return 1;
    for (;; ++a, ++b) {
        int ca = ks::UC(*a), cb = ks::UC(*b);
        if (fold) {
            ca = ks::UC(ks::Lower(static_cast<char>(ca)));
            cb = ks::UC(ks::Lower(static_cast<char>(cb)));
        }
        if (ca != cb || cb == 0) return ca - cb;
    }
}

}  // namespace

extern "C" {

KsRc KsBsoCreate(KsBso **out, KsCompareProc compare, KsDestroyProc valueDestroy, KsDestroyProc keyDestroy,
                 int32_t threadSafe) {
    if (!out) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    const KsMemTable *table = KsMemQueryTable();
    auto *bso = static_cast<KsBso *>(table->allocZero(sizeof(KsBso)));
    if (!bso) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    bso->memTable = table;
    bso->threadSafe = threadSafe ? 1 : 0;
    if (bso->threadSafe) {
        HMTX mutex = 0;
        int created = 0;
        KsRc rc = SemCreateMutex(&mutex, nullptr, 1, &created);
        if (rc != KS_OK || !created) {
            if (rc == KS_OK) SemCloseMutex(mutex);
            table->free(bso);
            return KS_REPORT(rc != KS_OK ? rc : KSERR_BUSY);
        }
        bso->mutex = mutex;
    }
    std::memcpy(bso->magic, kMagic, 4);
    bso->growth = KSBSO_GROWTH;
    bso->compare = compare;
    bso->valueDestroy = valueDestroy;
    bso->keyDestroy = keyDestroy;
    *out = bso;
    if (bso->threadSafe) {
        KsRc rc = SemReleaseMutex(bso->mutex);
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    return KS_OK;
}

KsRc KsBsoDestroy(KsBso *bso) {
    if (!bso) return KS_OK;
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    KsRc rc = Empty(bso);
    if (rc != KS_OK) return rc;
    const bool threadSafe = bso->threadSafe != 0;
    const HMTX mutex = bso->mutex;
    const bool held = lock.Forget();
    std::memset(bso->magic, 0, sizeof bso->magic);
    bso->memTable->free(bso);
    if (threadSafe) {
        KsRc r = held ? SemReleaseMutex(mutex) : KS_OK;
        if (r != KS_OK) {
            KS_REPORT(r);
        } else if ((r = SemCloseMutex(mutex)) != KS_OK) {
            KS_REPORT(r);
        }
    }
    return KS_OK;
}

KsRc KsBsoRemoveAll(KsBso *bso) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    return Empty(bso);
}

KsRc KsBsoInsert(KsBso *bso, void *key, void *value, KsDestroyProc valueDestroy, int32_t replace) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    int32_t index = 0;
    if (!Search(bso, key, &index)) return InsertNew(bso, index, key, value, valueDestroy);
    KsBsoEntry *entry = bso->entries + index;
    if (replace) {
        // What is given again is not destroyed: the table would keep a dangling pointer.
        KsBsoEntry old = *entry;
        if (old.value == value) old.value = nullptr;
        if (old.key == key) old.key = nullptr;
        KsRc rc = Release(bso, &old, true);
        if (rc != KS_OK) {
            // What the release did destroy is gone from the entry too.
            if (!old.value && entry->value != value) entry->value = nullptr;
            return rc;
        }
        std::memcpy(entry->magic, kEntryMagic, 4);
        entry->value = value;
        entry->key = key;
        entry->valueDestroy = valueDestroy;
        return KS_OK;
    }
    if (!bso->duplicates) return KSERR_EXISTS;
    KsBsoEntry *last = entry;
    while (last->next) last = last->next;
    auto *record = static_cast<KsBsoEntry *>(bso->memTable->allocZero(sizeof(KsBsoEntry)));
    if (!record) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    std::memcpy(record->magic, kEntryMagic, 4);
    record->key = key;
    record->value = value;
    record->valueDestroy = last->valueDestroy;
    last->next = record;
    return KS_OK;
}

KsRc KsBsoInsertAt(KsBso *bso, void *key, void *value, int32_t index) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    if (index < 0 || index > bso->count) return KSERR_OUT_OF_RANGE;
    return InsertNew(bso, index, key, value, nullptr);
}

KsRc KsBsoFind(KsBso *bso, const void *key, void **value) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    int32_t index = 0;
    if (!Search(bso, key, &index)) return KSERR_NOT_FOUND;
    if (value) *value = bso->entries[index].value;
    return KS_OK;
}

KsRc KsBsoFindIndex(KsBso *bso, const void *key, void **value, int32_t *index) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    int32_t position = 0;
    const bool found = Search(bso, key, &position);
    *index = position;
    if (!found) return KSERR_NOT_FOUND;
    *value = bso->entries[position].value;
    return KS_OK;
}

KsRc KsBsoFindEntry(KsBso *bso, const void *key, KsBsoEntry **entry) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    int32_t index = 0;
    if (!Search(bso, key, &index)) return KSERR_NOT_FOUND;
    *entry = bso->entries + index;
    return KS_OK;
}

KsRc KsBsoFindMatch(KsBso *bso, const void *key, KsCompareProc match, void **value) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    if (bso->count > 0 && !match) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    for (int32_t i = 0; i < bso->count; ++i) {
        if (match(key, bso->entries[i].key) == 0) {
            if (value) *value = bso->entries[i].value;
            return KS_OK;
        }
    }
    return KSERR_NOT_FOUND;
}

KsRc KsBsoGetKeyAt(KsBso *bso, int32_t index, void **key) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    KsRc rc = CheckIndex(bso, index);
    if (rc == KS_OK) *key = bso->entries[index].key;
    return rc;
}

KsRc KsBsoGetValueAt(KsBso *bso, int32_t index, void **value) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    KsRc rc = CheckIndex(bso, index);
    if (rc == KS_OK) *value = bso->entries[index].value;
    return rc;
}

KsRc KsBsoGetEntryAt(KsBso *bso, int32_t index, KsBsoEntry **entry) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    KsRc rc = CheckIndex(bso, index);
    if (rc == KS_OK) *entry = bso->entries + index;
    return rc;
}

KsRc KsBsoEntryGetValue(KsBsoEntry *entry, void **value) {
    *value = entry->value;
    return KS_OK;
}

KsRc KsBsoEntryGetKey(KsBsoEntry *entry, void **key) {
    *key = entry->key;
    return KS_OK;
}

int32_t KsBsoGetCount(KsBso *bso) {
    if (!bso) return 0;
    Lock lock(bso);
    if (lock.Result() != KS_OK) return 0;
    return bso->count;
}

KsRc KsBsoCount(KsBso *bso, int32_t *count) {
    if (bso->count == 0) return KSERR_NO_MORE_DATA;
    *count = bso->count;
    return KS_OK;
}

KsRc KsBsoRemove(KsBso *bso, const void *key) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    if (bso->count == 0) return KSERR_NOT_FOUND;
    int32_t index = 0;
    if (!Search(bso, key, &index)) return KSERR_NOT_FOUND;
    return RemoveIndex(bso, index);
}

KsRc KsBsoRemoveAt(KsBso *bso, int32_t index) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    if (index < 0 || index >= bso->count) return KSERR_OUT_OF_RANGE;
    return RemoveIndex(bso, index);
}

KsRc KsBsoTake(KsBso *bso, const void *key, void **value) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    return DetachKey(bso, key, value);
}

KsRc KsBsoDetach(KsBso *bso, const void *key) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    return DetachKey(bso, key, nullptr);
}

KsRc KsBsoDetachAt(KsBso *bso, int32_t index) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    if (bso->count == 0 || index < 0 || index >= bso->count) return KSERR_NOT_FOUND;
    if (bso->entries[index].next) return KS_REPORT(KSERR_ILLEGAL_USAGE);
    CloseGap(bso, index);
    return KS_OK;
}

KsRc KsBsoForEach(KsBso *bso, KsVisitProc valueVisitor, KsVisitProc keyVisitor, void *user1, void *user2) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    // The count is read each round: the walk never reads past the array a visitor changed.
    for (int32_t i = 0; i < bso->count; ++i) {
        if (keyVisitor) {
            KsRc rc = keyVisitor(bso->entries[i].key, user1, user2);
            if (rc != KS_OK) return KS_REPORT(rc);
        }
        if (valueVisitor && i < bso->count) {
            KsRc rc = valueVisitor(bso->entries[i].value, user1, user2);
            if (rc != KS_OK) return KS_REPORT(rc);
        }
    }
    return KS_OK;
}

KsRc KsBsoSetGrowth(KsBso *bso, int32_t growth) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    if (growth <= 0) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    bso->growth = growth;
    return KS_OK;
}

KsRc KsBsoSetCompare(KsBso *bso, KsCompareProc compare, KsCompareProc *previous) {
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    if (previous) *previous = bso->compare;
    bso->compare = compare;
    return KS_OK;
}

KsRc KsBsoSetDuplicates(KsBso *bso, int32_t allow) {
    if (!bso) return KS_OK;
    Lock lock(bso);
    if (lock.Result() != KS_OK) return lock.Result();
    bso->duplicates = allow;
    return KS_OK;
}

int32_t KsStrCmp(const char *a, const char *b) { return Compare(a, b, false); }

int32_t KsStrICmp(const char *a, const char *b) { return Compare(a, b, true); }

}  // extern "C"
