// KsStack: a growable stack of pointers with an optional destroy procedure and an optional mutex.
#include "ksstack.h"

#include <cstring>

#include "kssem.h"
#include "kssize.hpp"
#include "kstrace.h"

static const char KS_SRC[] = "ksstack";

namespace {

constexpr char kMagic[4] = {'S', 'T', 'A', 'C'};

// Holds the mutex of a thread-safe stack for one operation.
class Lock {
public:
    explicit Lock(KsStack *stack) : stack_(stack) {
        if (stack_->threadSafe) {
            rc_ = SemRequestMutex(stack_->mutex, -1);
            if (rc_ != KS_OK) KS_REPORT(rc_);
            held_ = rc_ == KS_OK;
        }
    }
    ~Lock() {
        if (held_) {
            KsRc rc = SemReleaseMutex(stack_->mutex);
            if (rc != KS_OK) KS_REPORT(rc);
        }
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    KsRc rc() const { return rc_; }

private:
    KsStack *stack_;
    KsRc rc_ = KS_OK;
    bool held_ = false;
};

// Sets the item array to `slots` slots through the stack's table; the stack is unchanged on failure.
KsRc Resize(KsStack *stack, int64_t slots) {
    uint32_t bytes;
    if (slots < 0 || !ks::FitsI32(static_cast<uint64_t>(slots)) ||
        !ks::MulU32(static_cast<uint64_t>(slots), sizeof(void *), bytes))
        return KSERR_OUT_OF_MEMORY;
    void *items = stack->memTable->realloc(stack->items, bytes);
    if (!items) return KSERR_OUT_OF_MEMORY;
    stack->items = static_cast<void **>(items);
    stack->capacity = static_cast<int32_t>(slots);
    return KS_OK;
}

KsRc Grow(KsStack *stack) { return Resize(stack, int64_t{stack->capacity} + KSSTACK_GROWTH); }

// Destroys the items from the top down, lowering the count before each call; stops at the first
// failure, which is reported and returned.
KsRc DestroyItems(KsStack *stack) {
    if (!stack->destroy) {
        stack->count = 0;
        return KS_OK;
    }
    while (stack->count > 0) {
        --stack->count;
        KsRc rc = stack->destroy(stack->items[stack->count]);
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    return KS_OK;
}

// Makes the destination hold the source's item pointers; the destination's former items are dropped.
KsRc AssignItems(KsStack *source, KsStack *destination) {
    if (source == destination) return KS_OK;
    // The array is reallocated first, so a failure leaves the destination as it was.
    KsRc rc = Resize(destination, source->capacity);
    if (rc != KS_OK) return KS_REPORT(rc);
    if (source->count > 0)
        std::memcpy(destination->items, source->items, sizeof(void *) * static_cast<size_t>(source->count));
    destination->count = source->count;
    // Both stacks now hold the same pointers: only the source destroys them.
    destination->destroy = nullptr;
    return KS_OK;
}

}  // namespace

extern "C" {

KsRc KsStackCreate(KsStack **out, KsDestroyProc destroy, int threadSafe) {
    if (!out) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    const KsMemTable *table = KsMemQueryTable();
    auto *stack = static_cast<KsStack *>(table->allocZero(sizeof(KsStack)));
    if (!stack) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    stack->memTable = table;
    if (threadSafe) {
        HMTX mutex = 0;
        int created = 0;
        KsRc rc = SemCreateMutex(&mutex, nullptr, 1, &created);
        if (rc != KS_OK) {
            table->free(stack);
            return KS_REPORT(rc);
        }
        if (!created) {
            // A mutex that this call did not create belongs to somebody else.
            SemCloseMutex(mutex);
            table->free(stack);
            return KS_REPORT(KSERR_BUSY);
        }
        stack->threadSafe = 1;
        stack->mutex = mutex;
    }
    std::memcpy(stack->magic, kMagic, sizeof kMagic);
    stack->count = 0;
    stack->capacity = 0;
    stack->destroy = destroy;
    KsRc rc = Grow(stack);
    if (rc != KS_OK) {
        if (stack->threadSafe) {
            SemReleaseMutex(stack->mutex);
            SemCloseMutex(stack->mutex);
        }
        table->free(stack);
        return KS_REPORT(rc);
    }
    *out = stack;
    if (stack->threadSafe) {
        rc = SemReleaseMutex(stack->mutex);
        if (rc != KS_OK) KS_REPORT(rc);
    }
    return KS_OK;
}

KsRc KsStackDestroy(KsStack *stack) {
    if (!stack) return KS_OK;
    if (stack->threadSafe) {
        KsRc rc = SemRequestMutex(stack->mutex, -1);
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    KsRc rc = DestroyItems(stack);
    if (rc != KS_OK) {
        if (stack->threadSafe) SemReleaseMutex(stack->mutex);
        return rc;
    }
    // The handle is kept before the record goes.
    const int threadSafe = stack->threadSafe;
    const HMTX mutex = stack->mutex;
    const KsMemTable *table = stack->memTable;
    table->free(stack->items);
    stack->items = nullptr;
    std::memset(stack->magic, 0, sizeof stack->magic);
    table->free(stack);
    if (threadSafe) {
        rc = SemReleaseMutex(mutex);
        if (rc != KS_OK) KS_REPORT(rc);
        rc = SemCloseMutex(mutex);
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    return KS_OK;
}

KsRc KsStackPush(KsStack *stack, void *item) {
    Lock lock(stack);
    if (lock.rc() != KS_OK) return lock.rc();
    if (stack->count >= stack->capacity) {
        KsRc rc = Grow(stack);
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    stack->items[stack->count++] = item;
    return KS_OK;
}

KsRc KsStackPop(KsStack *stack, void **out) {
    Lock lock(stack);
    if (lock.rc() != KS_OK) return lock.rc();
    if (stack->count <= 0) return KSERR_NO_MORE_DATA;
    --stack->count;
    if (out) *out = stack->items[stack->count];
    return KS_OK;
}

KsRc KsStackPeek(KsStack *stack, void **out) {
    Lock lock(stack);
    if (lock.rc() != KS_OK) return lock.rc();
    if (stack->count <= 0) return KSERR_NO_MORE_DATA;
    if (out) *out = stack->items[stack->count - 1];
    return KS_OK;
}

KsRc KsStackGetAt(KsStack *stack, int index, void **out) {
    Lock lock(stack);
    if (lock.rc() != KS_OK) return lock.rc();
    if (index < 0) return KSERR_OUT_OF_RANGE;
    if (index >= stack->count) return KSERR_NO_MORE_DATA;
    if (out) *out = stack->items[index];
    return KS_OK;
}

int KsStackCount(KsStack *stack) {
    if (!stack) return 0;
    Lock lock(stack);
    return stack->count;
}

KsRc KsStackTruncate(KsStack *stack, int newCount) {
    Lock lock(stack);
    if (lock.rc() != KS_OK) return lock.rc();
    if (newCount < 0 || newCount >= stack->count) return KSERR_ILLEGAL_PARAMETER;
    const int drop = stack->count - newCount;  // the oldest items, indices 0 .. drop-1
    int kept = 0;                              // bottom items that stay because a destroy failed
    KsRc rc = KS_OK;
    if (stack->destroy) {
        for (int i = drop - 1; i >= 0; --i) {
            rc = stack->destroy(stack->items[i]);
            if (rc != KS_OK) {
                kept = i + 1;  // items 0 .. i were not destroyed
                break;
            }
        }
    }
    // Items kept..drop-1 are gone; the newest newCount items move down behind the kept ones.
    std::memmove(stack->items + kept, stack->items + drop, sizeof(void *) * static_cast<size_t>(newCount));
    stack->count = kept + newCount;
    if (rc != KS_OK) return KS_REPORT(rc);
    return KS_OK;
}

KsRc KsStackClear(KsStack *stack) {
    Lock lock(stack);
    if (lock.rc() != KS_OK) return lock.rc();
    return DestroyItems(stack);
}

KsRc KsStackAssign(KsStack *source, KsStack *destination) {
    Lock sourceLock(source);
    if (sourceLock.rc() != KS_OK) return sourceLock.rc();
    Lock destinationLock(destination);
    if (destinationLock.rc() != KS_OK) return destinationLock.rc();
    return AssignItems(source, destination);
}

KsRc KsStackCopy(KsStack *source, KsStack *destination, KsStackCopyProc copy) {
    Lock sourceLock(source);
    if (sourceLock.rc() != KS_OK) return sourceLock.rc();
    Lock destinationLock(destination);
    if (destinationLock.rc() != KS_OK) return destinationLock.rc();
    if (source == destination) return KS_OK;
    KsRc rc = AssignItems(source, destination);
    if (rc != KS_OK || !copy) return rc;
    for (int i = destination->count - 1; i >= 0; --i) {
        rc = copy(source->items[i], &destination->items[i]);
        if (rc != KS_OK) {
            // The copies made so far are destroyed again; the destination stays a shallow copy of the
            // source, without a destroy procedure of its own.
            for (int j = i + 1; j < destination->count; ++j) {
                if (source->destroy) source->destroy(destination->items[j]);
                destination->items[j] = source->items[j];
            }
            destination->items[i] = source->items[i];
            return KS_REPORT(rc);
        }
    }
    // Every item is the destination's own copy now.
    destination->destroy = source->destroy;
    return KS_OK;
}

}  // extern "C"
