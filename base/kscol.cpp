// KsCollection: a growable array of item pointers that owns its items through an item destroy
// procedure and serialises every operation with its own mutex when created thread-safe.
//
// Sizes are computed in 64 bits: an index whose slot array could not be held is refused before
// anything is touched. Two collections that both destroy their items never end up holding the
// same item (KsColAppend refuses, KsColMove clears the slots it vacates).
#include "kscol.h"

#include <cstring>

#include "kslock.hpp"
#include "kssem.h"
#include "ksstring.h"
#include "kstrace.h"

// Keeps item pointers in slots 0 to count - 1, where a slot may be empty, and leaves the spare
// slots up to capacity null. Operations that change the array take the mutex through a Lock and
// check its result before they touch the slots. Grow makes room, CloseGap takes one slot out, and
// Empty or DestroyRange runs the destroy procedure. Remove calls destroy items while detach calls
// just let go of them. KsColJoin and KsColSplit handle collections of strings and are built on the
// public calls.
static const char KS_SRC[] = "kscol";

namespace {

// Four bytes without a terminator, hence the explicit length where they are copied. KsColCreate
// stamps them and FreeRecord zeroes them before the record is freed.
constexpr char kMagic[4] = {'K', 'C', 'O', 'L'};

// Holds the container's mutex for one operation.
class Lock : public ks::ContainerLock<KsCollection> {
public:
    // A constructor cannot return a code, so callers must read Result() before they go on.
    explicit Lock(KsCollection *c) : ks::ContainerLock<KsCollection>(c, KS_SRC) {}
};

// Grows the slot array to hold `need` slots (capacity need + growth). `tooLarge` is the answer
// when the array could not be held at all: 7 for a caller's index, 44 otherwise.
KsRc Grow(KsCollection *col, int64_t need, KsRc tooLarge) {
    // The growth margin is added to what is needed, not to the old capacity. With a growth of 10,
    // a need of 5 allocates 15 slots, and the next ten additions do not reallocate.
    if (col->capacity >= need) return KS_OK;
    int64_t capacity = need + col->growth;
    uint64_t bytes = static_cast<uint64_t>(capacity) * sizeof(void *);
    // The allocator takes a 32-bit byte count, so with 8-byte pointers the limit is 536870911
    // slots, well below what the index type could express.
    if (need > INT32_MAX || capacity > INT32_MAX || bytes > UINT32_MAX) {
        if (tooLarge == KSERR_OUT_OF_RANGE) return KSERR_OUT_OF_RANGE;
        KS_FATAL("Error allocating '%llu' bytes", static_cast<unsigned long long>(bytes));
        return KS_REPORT(KSERR_OUT_OF_MEMORY);
    }
    // Kept apart from col->items, so that after a failure the collection still holds its old
    // array.
    auto **items = static_cast<void **>(col->memTable->realloc(col->items, static_cast<uint32_t>(bytes)));
    if (!items) {
        KS_FATAL("Error allocating '%d' bytes", static_cast<int>(bytes));
        return KS_REPORT(KSERR_OUT_OF_MEMORY);
    }
    // Keeps the slots from count upward null. KsColSetAt and KsColInsertAt rely on this when they
    // skip slots, and KsColClone when it stops halfway.
    for (int64_t i = col->count; i < capacity; i++) items[i] = nullptr;
    col->items = items;
    col->capacity = static_cast<int32_t>(capacity);
    return KS_OK;
}

// Leaves the items alone; without a pointer and capacity, the next addition starts a new array.
void FreeArray(KsCollection *col) {
    if (col->items) col->memTable->free(col->items);
    col->items = nullptr;
    col->count = 0;
    col->capacity = 0;
}

// Destroys every item in index order (47: dropped without being freed), then frees the array.
// A failure stops with the array and count unchanged.
KsRc Empty(KsCollection *col) {
    // Without a destroy procedure the items belong to someone else and are just forgotten.
    if (col->destroy) {
        for (int32_t i = 0; i < col->count; i++) {
            if (!col->items[i]) continue;
            KsRc rc = col->destroy(col->items[i]);
            if (rc != KS_OK && rc != KSERR_HANDLE_BUSY) return KS_REPORT(rc);
            // Marks the item as done, so that another attempt after a failure skips it instead of
            // destroying it twice.
            col->items[i] = nullptr;
        }
    }
    FreeArray(col);
    return KS_OK;
}

// Destroys the non-NULL items of [from, to); any nonzero result (47 included) is a failure.
KsRc DestroyRange(KsCollection *col, int32_t from, int32_t to) {
    // Does not change count. After a failure the items already destroyed are null slots, and the
    // caller can try again.
    if (!col->destroy) return KS_OK;
    for (int32_t i = from; i < to; i++) {
        if (!col->items[i]) continue;
        KsRc rc = col->destroy(col->items[i]);
        if (rc != KS_OK) return KS_REPORT(rc);
        col->items[i] = nullptr;
    }
    return KS_OK;
}

// Removes slot index: the items behind move down one place.
void CloseGap(KsCollection *col, int32_t index) {
    // index must be below count. With 5 items and index 1, the three pointers behind it move, and
    // the last slot, now a duplicate, is cleared. The removed item is not destroyed here.
    std::memmove(col->items + index, col->items + index + 1,
                 static_cast<size_t>(col->count - index - 1) * sizeof(void *));
    col->items[--col->count] = nullptr;
}

// Frees the record and then releases and closes its mutex (which lives outside the record).
void FreeRecord(KsCollection *col, bool locked) {
    // These are copied out first because they are still needed once the record is gone.
    bool threadSafe = col->threadSafe != 0;
    HMTX mutex = col->mutex;
    const KsMemTable *table = col->memTable;
    std::memset(col->magic, 0, sizeof col->magic);
    table->free(col);
    if (threadSafe) {
        // Releases just when the caller still held the mutex. From here on errors are reported but
        // not returned, since the record no longer exists.
        KsRc rc = locked ? SemReleaseMutex(mutex) : KS_OK;
        if (rc != KS_OK) {
            KS_REPORT(rc);
            return;
        }
        rc = SemCloseMutex(mutex);
        if (rc != KS_OK) KS_REPORT(rc);
    }
}

}  // namespace

extern "C" {

KsRc KsColCreate(KsCollection **out, KsDestroyProc destroy, int32_t threadSafe) {
    if (!out) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    const KsMemTable *table = KsMemQueryTable();
    auto *col = static_cast<KsCollection *>(table->allocZero(sizeof(KsCollection)));
    if (!col) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    col->memTable = table;
    col->threadSafe = threadSafe ? 1 : 0;
    if (col->threadSafe) {
        HMTX mutex = 0;
        int created = 0;
        KsRc rc = SemCreateMutex(&mutex, nullptr, 1, &created);
        // Success without `created` means the mutex was not newly made; it is closed again and the
        // call is refused, so that the collection does not share a lock.
        if (rc != KS_OK || !created) {
            if (rc == KS_OK) SemCloseMutex(mutex);
            table->free(col);
            return KS_REPORT(rc != KS_OK ? rc : KSERR_BUSY);
        }
        col->mutex = mutex;
    }
    std::memcpy(col->magic, kMagic, 4);
    col->count = 0;
    col->capacity = 0;
    col->destroy = destroy;
    col->growth = KSCOL_GROWTH;
    *out = col;
    // The mutex was held since its creation and is given up now that the record is complete. If
    // that fails, *out is already set although an error is returned.
    if (col->threadSafe) {
        KsRc rc = SemReleaseMutex(col->mutex);
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    return KS_OK;
}


// A destroy procedure that fails keeps the collection alive with its remaining items, so the call
// can be repeated.
KsRc KsColDestroy(KsCollection *col) {
    if (!col) return KS_OK;
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    KsRc rc = Empty(col);
    if (rc != KS_OK) return rc;
    // Forget detaches the Lock from the record, so its destructor does not use freed memory; its
    // result tells FreeRecord whether the mutex is held.
    FreeRecord(col, lock.Forget());
    return KS_OK;
}

// For items that are owned elsewhere or have been handed on: the array and the record go, the
// items stay.
KsRc KsColDestroyKeepItems(KsCollection *col) {
    if (!col) return KS_OK;
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    FreeArray(col);
    FreeRecord(col, lock.Forget());
    return KS_OK;
}

// Has the shape of an item destroy procedure, so a collection can be an item of another container.
KsRc KsColDestroyProc(void *col) { return KsColDestroy(static_cast<KsCollection *>(col)); }

KsRc KsColRemoveAll(KsCollection *col) {
    if (!col) return KS_OK;
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    return Empty(col);
}

// Empties the collection but gives up the items undestroyed; the caller must own them from then
// on.
KsRc KsColDetachAll(KsCollection *col) {
    if (!col) return KS_OK;
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    FreeArray(col);
    return KS_OK;
}

// Counts empty slots too. A null collection or a failed lock also gives 0, so 0 does not prove
// that the collection is empty.
int32_t KsColCount(KsCollection *col) {
    if (!col) return 0;
    Lock lock(col);
    if (lock.Result() != KS_OK) return 0;
    return col->count;
}

KsRc KsColGet(KsCollection *col, int32_t index, void **item) {
    if (index < 0) return KSERR_OUT_OF_RANGE;
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    // An index past the end has its own code, so a caller can walk upward until it appears. The
    // item pointer is not written on failure.
    if (index >= col->count) return KSERR_NO_MORE_DATA;
    *item = col->items[index];
    return KS_OK;
}

// Stores into any slot and extends the collection when needed: with 3 items, index 5 leaves slots
// 3 and 4 empty and makes the count 6. An item already in the slot is replaced without being
// destroyed.
KsRc KsColSetAt(KsCollection *col, int32_t index, void *item) {
    if (index < 0) return KSERR_OUT_OF_RANGE;
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    // Widened before adding 1, which would overflow for the largest index.
    KsRc rc = Grow(col, static_cast<int64_t>(index) + 1, KSERR_OUT_OF_RANGE);
    if (rc != KS_OK) return rc;
    col->items[index] = item;
    if (index >= col->count) col->count = index + 1;
    return KS_OK;
}

// Appends at the end and reports the position used; index may be null.
KsRc KsColAddEx(KsCollection *col, int32_t *index, void *item) {
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    KsRc rc = Grow(col, static_cast<int64_t>(col->count) + 1, KSERR_OUT_OF_MEMORY);
    if (rc != KS_OK) return rc;
    col->items[col->count] = item;
    if (index) *index = col->count;
    col->count++;
    return KS_OK;
}

KsRc KsColAdd(KsCollection *col, void *item) { return KsColAddEx(col, nullptr, item); }

// Within the collection the items from index on move up one place. At or past the end it behaves
// like KsColSetAt, including the empty slots in between.
KsRc KsColInsertAt(KsCollection *col, int32_t index, void *item) {
    if (index < 0) return KSERR_OUT_OF_RANGE;
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    if (index < col->count) {
        KsRc rc = Grow(col, static_cast<int64_t>(col->count) + 1, KSERR_OUT_OF_MEMORY);
        if (rc != KS_OK) return rc;
        std::memmove(col->items + index + 1, col->items + index,
                     static_cast<size_t>(col->count - index) * sizeof(void *));
        col->items[index] = item;
        col->count++;
    } else {
        KsRc rc = Grow(col, static_cast<int64_t>(index) + 1, KSERR_OUT_OF_RANGE);
        if (rc != KS_OK) return rc;
        col->items[index] = item;
        col->count = index + 1;
    }
    return KS_OK;
}

// Empties the slot but keeps it, so the other items keep their positions. If the destroy procedure
// fails, with 47 too, the slot stays as it was.
KsRc KsColClearAt(KsCollection *col, int32_t index) {
    if (index < 0) return KSERR_OUT_OF_RANGE;
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    if (index >= col->count) return KSERR_OUT_OF_RANGE;
    if (col->destroy) {
        KsRc rc = col->destroy(col->items[index]);
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    col->items[index] = nullptr;
    return KS_OK;
}

// Destroys the item and closes the gap. A result of 0 does not prove that the count went down,
// because an item that answers 47 stays in place.
KsRc KsColRemoveAt(KsCollection *col, int32_t index) {
    if (index < 0) return KSERR_OUT_OF_RANGE;
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    if (index >= col->count) return KSERR_OUT_OF_RANGE;
    if (col->destroy && col->items[index]) {
        KsRc rc = col->destroy(col->items[index]);
        if (rc == KSERR_HANDLE_BUSY) return KS_OK;  // still in use elsewhere: it stays
        if (rc != KS_OK) return KS_REPORT(rc);
        col->items[index] = nullptr;
    }
    CloseGap(col, index);
    return KS_OK;
}

// Takes the slot out without destroying its item; a caller that needs the pointer must fetch it
// first.
KsRc KsColDetachAt(KsCollection *col, int32_t index) {
    if (index < 0) return KSERR_OUT_OF_RANGE;
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    if (index >= col->count) return KSERR_OUT_OF_RANGE;
    CloseGap(col, index);
    return KS_OK;
}

// Destroys before anything moves, so a failure leaves positions and count unchanged, with empty
// slots where items were already destroyed.
KsRc KsColRemoveFirst(KsCollection *col, int32_t n) {
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    if (n < 0 || n > col->count) return KS_REPORT(KSERR_ILLEGAL_USAGE);
    KsRc rc = DestroyRange(col, 0, n);
    if (rc != KS_OK) return rc;
    if (n > 0) {
        // With 5 items and n 2, three pointers move to the front and slots 3 and 4 are cleared, as
        // they still hold copies.
        int32_t rest = col->count - n;
        std::memmove(col->items, col->items + n, static_cast<size_t>(rest) * sizeof(void *));
        for (int32_t i = rest; i < col->count; i++) col->items[i] = nullptr;
        col->count = rest;
    }
    return KS_OK;
}

// index becomes the new count: 0 removes everything, and the current count removes nothing.
KsRc KsColTruncate(KsCollection *col, int32_t index) {
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    if (index < 0 || index > col->count) {
        KS_FATAL("Invalid index to clear from specified: '%d' ('%d' items)", index, col->count);
        return KS_REPORT(KSERR_ILLEGAL_USAGE);
    }
    KsRc rc = DestroyRange(col, index, col->count);
    if (rc != KS_OK) return rc;
    // Needed when there is no destroy procedure, since DestroyRange then returns without clearing
    // anything.
    for (int32_t i = index; i < col->count; i++) col->items[i] = nullptr;
    col->count = index;
    return KS_OK;
}

// Closes up the empty slots in one pass and keeps the order: A, null, B becomes A, B with a count
// of 2. Writing never overtakes reading because kept is at most i.
KsRc KsColCompact(KsCollection *col) {
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    int32_t kept = 0;
    for (int32_t i = 0; i < col->count; i++)
        if (col->items[i]) col->items[kept++] = col->items[i];
    for (int32_t i = kept; i < col->count; i++) col->items[i] = nullptr;
    col->count = kept;
    return KS_OK;
}

// Moves a block of n slots within the collection; the count stays the same. Items that the block
// overwrites are not destroyed, so their pointers are simply no longer held here.
KsRc KsColMove(KsCollection *col, int32_t destination, int32_t source, int32_t n, uint32_t flags) {
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    int32_t count = col->count;
    if (destination < 0 || destination >= count) {
        KS_FATAL("Illegal destination index = '%d', items count = '%d'", destination, count);
        return KS_REPORT(KSERR_ILLEGAL_USAGE);
    }
    if (source < 0 || source >= count) {
        KS_FATAL("Illegal source index = '%d', items count = '%d'", source, count);
        return KS_REPORT(KSERR_ILLEGAL_USAGE);
    }
    // The block must fit behind both indexes. With 10 items, source 6 and destination 2 allow
    // min(4, 8) = 4.
    int32_t available = count - source < count - destination ? count - source : count - destination;
    if (n < 0 || n > available) {
        KS_FATAL("Illegal move.count = '%d', max. available = '%d'", n, available);
        return KS_REPORT(KSERR_ILLEGAL_USAGE);
    }
    std::memmove(col->items + destination, col->items + source, static_cast<size_t>(n) * sizeof(void *));
    // Moving up clears from source to destination, including slots that lie between the block and
    // its new place: source 1, destination 5 clears 1 to 4. Otherwise it clears what follows the
    // moved block: source 6, destination 2 and n 4 clears 6 to 9.
    if (flags & KSCOL_MOVE_CLEAR) {
        if (destination > source) {
            for (int32_t i = source; i < destination; i++) col->items[i] = nullptr;
        } else {
            for (int32_t i = destination + n; i < count; i++) col->items[i] = nullptr;
        }
    } else if (col->destroy) {
        // A collection that destroys its items must not hold one twice: the source slots that
        // the block left (outside its new place) become empty.
        for (int32_t i = source; i < source + n; i++)
            if (i < destination || i >= destination + n) col->items[i] = nullptr;
    }
    return KS_OK;
}

// Adds the source's pointers to the destination; the source keeps them as well. After this at most
// one of the two may destroy the items, and the other must not use them beyond that.
KsRc KsColAppend(KsCollection *destination, KsCollection *source) {
    if (!destination || !source) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    Lock first(destination);
    if (first.Result() != KS_OK) return first.Result();
    Lock second(source);
    if (second.Result() != KS_OK) return second.Result();
    int32_t n = source->count;
    if (destination->destroy && source->destroy) {
        // Both would destroy the same items: refuse rather than free them twice later.
        for (int32_t i = 0; i < n; i++)
            if (source->items[i]) return KS_REPORT(KSERR_ILLEGAL_USAGE);
    }
    // Comes before the copy, so a failed allocation leaves both collections unchanged.
    KsRc rc = Grow(destination, static_cast<int64_t>(destination->count) + n, KSERR_OUT_OF_MEMORY);
    if (rc != KS_OK) return rc;
    // With nothing to copy, either array may still be a null pointer.
    if (n > 0)
        std::memmove(destination->items + destination->count, source->items, static_cast<size_t>(n) * sizeof(void *));
    destination->count += n;
    first.Release();
    second.Release();
    return KS_OK;
}

// Builds a second collection by passing each slot through the copy procedure. It inherits the
// destroy and copy procedures and thread safety, but starts with the default growth.
KsRc KsColClone(KsCollection *source, KsCollection **out) {
    if (!source->copy) return KS_REPORT(KSERR_ILLEGAL_USAGE);
    Lock lockSource(source);
    if (lockSource.Result() != KS_OK) return lockSource.Result();
    KsCollection *clone = nullptr;
    KsRc rc = KsColCreate(&clone, source->destroy, source->threadSafe);
    if (rc != KS_OK) return rc;
    {
        // This scope ends the clone's lock before the clone is destroyed or handed out below.
        Lock lockClone(clone);
        rc = lockClone.Result();
        if (rc == KS_OK) {
            clone->copy = source->copy;
            rc = Grow(clone, source->count, KSERR_OUT_OF_MEMORY);
        }
        if (rc == KS_OK) {
            // Set before the copying starts, so that KsColDestroy reaches the copies made so far;
            // slots not yet filled are null and skipped.
            clone->count = source->count;
            for (int32_t i = 0; i < source->count; i++) {
                rc = source->copy(source->items[i], &clone->items[i]);
                if (rc != KS_OK) {
                    // Whatever a failed copy left in the slot must not reach the destroy
                    // procedure.
                    clone->items[i] = nullptr;
                    KS_REPORT(rc);
                    break;
                }
            }
        }
        lockSource.Release();
    }
    if (rc != KS_OK) {
        // Not handed out: its copies so far go with it.
        KsColDestroy(clone);
        return rc;
    }
    *out = clone;
    return KS_OK;
}

// Takes effect when the array next grows; the present array is not resized.
KsRc KsColSetGrowth(KsCollection *col, int32_t growth) {
    if (growth <= 0) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    col->growth = growth;
    return KS_OK;
}

// KsColClone is refused until a copy procedure is set, and a null one disables it again.
KsRc KsColSetCopyProc(KsCollection *col, KsCopyProc copy) {
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    col->copy = copy;
    return KS_OK;
}

// Traces each slot and hands the nonempty ones to the visitor with the mutex held. The first
// visitor that fails ends the walk.
KsRc KsColDump(KsCollection *col, KsVisitProc visit, void *user1, void *user2) {
    Lock lock(col);
    if (lock.Result() != KS_OK) return lock.Result();
    for (int32_t i = 0; i < col->count; i++) {
        void *item = col->items[i];
        TrcPrintEx(nullptr, KS_SRC, __LINE__, 6, TRC_FMT_FILTER | TRC_FMT_RAW, "[%d,%lx]:", i,
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(item)));
        if (item && visit) {
            KsRc rc = visit(item, user1, user2);
            if (rc != KS_OK) return KS_REPORT(rc);
        }
    }
    return KS_OK;
}

// Writes the items, which must be C strings, into the buffer with the separator between them. The
// lock is taken for each call, not for the whole loop, so a collection shortened by another thread
// meanwhile makes KsColGet fail and ends the join.
KsRc KsColJoin(KsCollection *col, char *buffer, int32_t size, const char *separator) {
    if (!buffer || size < 1) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    size_t sepLen = KsStrIsEmpty(separator) ? 0 : std::strlen(separator);
    int32_t count = KsColCount(col);
    // Gives an empty collection the result "".
    buffer[0] = '\0';
    size_t len = 0;
    for (int32_t i = 0; i < count; i++) {
        void *item = nullptr;
        KsRc rc = KsColGet(col, i, &item);
        if (rc != KS_OK) return KS_REPORT(rc);
        const char *text = item ? static_cast<const char *>(item) : "";  // an empty slot joins as ""
        size_t itemLen = std::strlen(text);
        // The separator is counted for the first item too, and the terminator needs one byte more,
        // so equality is refused. On failure the buffer holds the terminated join of the earlier
        // items.
        if (static_cast<uint64_t>(size) <= static_cast<uint64_t>(len) + sepLen + itemLen)
            return KS_REPORT(KSERR_OUT_OF_RESOURCES);
        if (i > 0 && sepLen) {
            std::memcpy(buffer + len, separator, sepLen);
            len += sepLen;
        }
        // Copies the terminator along; the next separator or item overwrites it.
        std::memcpy(buffer + len, text, itemLen + 1);
        len += itemLen;
    }
    return KS_OK;
}

// Fills a collection with copies of the tokens in text. An existing collection is emptied and
// reused with its own destroy procedure, which must suit strings from the memory table.
KsRc KsColSplit(KsCollection **col, const char *text, char separator) {
    if (!col) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    if (*col) {
        KsRc rc = KsColRemoveAll(*col);
        if (rc != KS_OK) return rc;
    }
    // Tested after the clearing, so empty text leaves an existing collection empty and does not
    // create a new one.
    if (KsStrIsEmpty(text)) return KS_OK;
    if (!*col) {
        // KsMemFree is the destroy procedure because the collection will own the duplicated
        // strings.
        KsRc rc = KsColCreate(col, KsMemFree, 0);
        if (rc != KS_OK) return rc;
    }
    STRTOKDATA *tok = nullptr;
    // Copy mode: the text is not written to.
    KsRc rc = KsStrTokCreate(&tok, const_cast<char *>(text), 1);
    if (rc != KS_OK) return KS_REPORT(rc);
    const char delimiters[2] = {separator, '\0'};
    for (;;) {
        char *token = nullptr;
        rc = KsStrTokNext(tok, delimiters, &token);
        if (rc != KS_OK) {
            KS_REPORT(rc);
            break;
        }
        if (!token) break;
        // The token comes from the tokenizer, which is destroyed below, so the collection gets its
        // own copy.
        char *copy = KsMemQueryTable()->strdup(token);
        if (!copy) {
            rc = KS_REPORT(KSERR_OUT_OF_MEMORY);
            break;
        }
        rc = KsColAdd(*col, copy);
        if (rc != KS_OK) {
            // The collection did not take the copy, so nobody else would free it.
            KsMemFree(copy);
            KS_REPORT(rc);
            break;
        }
    }
    // Errors in the loop break instead of returning, so the tokenizer is released on those paths
    // too. The tokens added before a failure stay in the collection.
    KsStrTokDestroy(&tok);
    return rc;
}

}  // extern "C"
