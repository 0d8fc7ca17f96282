// The XIO stream core: a stack of up to ten backend layers, pushed-back bytes, bookmarks,
// base offsets, a read filter and an owner count with an optional mutex.
//
// Ownership: the owner count belongs to XioShare and XioClose alone. Popping a layer (directly or
// by falling through at end of data) never touches it, so an owner's stream is never closed or
// freed while another owner still holds it; the last XioClose closes every layer and frees it.
#include "xio.h"

#include <cstring>

#include "kssem.h"
#include "ksstack.h"
#include "kstrace.h"
#include "xiohistory.hpp"

// Keeps a stack of backend layers behind one handle and passes reads, writes, seeks and position
// queries to the layer at the top. Reading moves down the stack: when an upper layer ends, it is
// popped and the same request goes on in the layer below. The history ring, filled by the
// character layer, is shared state: tell and seek use it to correct for characters delivered by a
// layer but still pending, and position queries and bookmarks take line and column from it. A
// handle must be created first and needs a pushed layer before it can transfer data; an index of
// -1 in top means the stack is empty.
static const char KS_SRC[] = "xiobase";

namespace {

// Written by XioCreate and compared by IsValid; XioFree spoils the first character before it gives
// the memory back.
constexpr char kMagic[4] = {'X', 'I', 'O', '\0'};

bool IsValid(const XioHandle *xio) { return xio && std::memcmp(xio->magic, kMagic, 4) == 0; }

// Logs the code in hex, decimal and text and hands it back unchanged, so a caller can log and
// return in one statement.
KsRc MutexFailure(const char *text, KsRc rc) {
    KS_FATAL("%s : rc=(0x%x,%d,%s)", text, rc, static_cast<int>(rc), KsRcString(rc));
    return rc;
}

// Copies text into buffer[0..size-1]: at most size-1 characters, zero-terminated, rest zero-filled.
void CopyName(char *buffer, int32_t size, const char *text) {
    // The size must be at least 1, which the callers check: with 0, size - 1 would turn into a
    // huge unsigned limit. With size 4, "stream" becomes "str" plus the terminator.
    size_t n = std::strlen(text);
    if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
    std::memcpy(buffer, text, n);
    std::memset(buffer + n, 0, static_cast<size_t>(size) - n);
}

// Maps an index outside the ring to 0, so a damaged index never reaches beyond the array.
int32_t RingIndex(int32_t i) { return (i >= 0 && i < XIO_HISTORY) ? i : 0; }

// Closes and drops the top layer. The layer always leaves the stack; the result is the first
// failure of its close procedure or of destroying its offset stack.
KsRc PopTop(XioHandle *xio) {
    XioLayer *layer = &xio->layers[xio->top];
    KsRc rc = KS_OK;
    // The close procedure runs first, while the layer's name and offset stack still exist.
    if (layer->close) rc = layer->close(layer);
    if (layer->offsetStack) {
        KsRc src = KsStackDestroy(layer->offsetStack);
        if (src != KS_OK) {
            KS_REPORT(src);
            if (rc == KS_OK) rc = src;
        }
        layer->offsetStack = nullptr;
    }
    if (layer->name) {
        if (layer->nameFree) layer->nameFree(layer->name);
        layer->name = nullptr;
    }
    // Zeroing leaves no stale procedures or pointers in the slot. Lowering top afterwards makes
    // ring entries of this layer point above the stack, which XioHistoryQuery answers with
    // "(closed)".
    std::memset(layer, 0, sizeof *layer);
    xio->top--;
    return rc;
}

// Runs the read filter over count bytes at p; returns the filter's first failure. *kept receives
// the number of bytes kept, moved up to the front.
KsRc RunFilter(XioHandle *xio, unsigned char *p, int32_t count, int32_t *kept) {
    int32_t w = 0;
    KsRc rc = KS_OK;
    for (int32_t i = 0; i < count; i++) {
        unsigned char byte = p[i];
        // The byte is moved before the filter runs, so the filter gets its final place and may
        // change it there. As w never passes i, no unread byte is overwritten. With A B C and B
        // dropped, C lands in slot 1 and kept is 2.
        p[w] = byte;
        int32_t drop = 0;
        rc = xio->readFilter(&p[w], byte, &drop, xio->readFilterData);
        // The byte the filter failed on is not counted; the bytes kept before it still are.
        if (rc != KS_OK) break;
        if (!drop) w++;
    }
    *kept = w;
    return rc;
}

}  // namespace

namespace xio {

void ClearHistoryRing(XioHandle *handle) {
    // Layer -1 marks a slot that holds no character. XioUngetChar refuses to step back over such a
    // slot, and equal indexes mean nothing is pending.
    for (XioHistoryEntry &entry : handle->history) entry = XioHistoryEntry{0, -1, 0, 0, 0};
    handle->readIndex = 0;
    handle->writeIndex = 0;
}

}  // namespace xio

extern "C" {

// A null handle is refused quietly, while a non-null one with the wrong mark is also logged.
KsRc XioCheckHandle(const XioHandle *xio) {
    if (!xio) return KSERR_ILLEGAL_HANDLE;
    if (!IsValid(xio)) {
        KS_FATAL("hXio at %p is not valid!", static_cast<const void *>(xio));
        return KSERR_ILLEGAL_HANDLE;
    }
    return KS_OK;
}

KsRc XioCreate(XioHandle **out, uint32_t mode) {
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    *out = nullptr;
    uint32_t rw = mode & (XIO_READ | XIO_WRITE);
    // Exactly one of read and write must be set, and append goes only with write.
    if ((rw != XIO_READ && rw != XIO_WRITE) || ((mode & XIO_READ) && (mode & XIO_APPEND)))
        return KSERR_ILLEGAL_PARAMETER;
    auto *xio = static_cast<XioHandle *>(KsMemQueryTable()->allocZero(sizeof(XioHandle)));
    if (!xio) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    std::memcpy(xio->magic, kMagic, 4);
    xio->freeProc = XioFree;
    xio->resetProc = XioReset;
    xio->bookmarkProc = XioStoreBookmark;
    // Fall-through is switched on for each handle, whatever mode the caller passed.
    xio->mode = mode | XIO_FALLTHROUGH;
    xio->top = -1;
    xio->refCount = 1;
    xio::ClearHistoryRing(xio);
    *out = xio;
    return KS_OK;
}

// Both owners get the same pointer; only the count grows. The mutex is made on the first share, so
// a stream with a single owner does without locking.
KsRc XioShare(XioHandle **out, XioHandle *xio) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    if (xio->mutex == 0) {
        HMTX mutex = 0;
        int created = 0;
        rc = SemCreateMutex(&mutex, nullptr, 1, &created);
        if (rc != KS_OK) return MutexFailure("Error creating mtx semaphore", rc);
        // The mutex is asked for with initial ownership. If the call reports that it was not newly
        // created, ownership has to be requested separately, because the count below is changed
        // and the mutex released as its holder.
        if (!created) {
            rc = SemRequestMutex(mutex, SEM_INDEFINITE_WAIT);
            if (rc != KS_OK) return MutexFailure("Error requesting mtx semaphore", rc);
        }
        xio->mutex = mutex;
    } else {
        rc = SemRequestMutex(xio->mutex, SEM_INDEFINITE_WAIT);
        if (rc != KS_OK) return MutexFailure("Error requesting mtx semaphore", rc);
    }
    xio->refCount++;
    rc = SemReleaseMutex(xio->mutex);
    if (rc != KS_OK) return MutexFailure("Error releasing mtx semaphore", rc);
    *out = xio;
    return KS_OK;
}

// Copies the template into the next slot, then replaces the fields that belong to this stack. The
// name is duplicated and top is raised last, so a refused push leaves the stack as it was.
KsRc XioPushLayer(XioHandle *xio, const XioLayer *templ, const char *name, int32_t owns) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (!templ) return KSERR_ILLEGAL_PARAMETER;
    if (xio->top >= XIO_MAX_LAYERS - 1) return KSERR_OUT_OF_RESOURCES;
    char *copy = KsMemQueryTable()->strdup(name ? name : "(null)");
    if (!copy) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    int32_t index = xio->top + 1;
    XioLayer *layer = &xio->layers[index];
    *layer = *templ;
    layer->name = copy;
    layer->nameFree = KsMemFree;
    layer->owns = owns;
    // Lets the character layer handle a UTF-16 byte order mark once, at the first character it
    // reads or writes on this layer.
    layer->bomPending = 1;
    layer->line = 1;
    layer->column = 1;
    if (index > 0) {
        // A new layer takes the encoding of the one below it, and the bottom layer takes the
        // handle's default, so an encoding set before the first push still applies.
        layer->codePageTable = xio->layers[index - 1].codePageTable;
        layer->encoding = xio->layers[index - 1].encoding;
    } else {
        layer->codePageTable = xio->codePageTable;
        layer->encoding = xio->encoding;
    }
    // A template's offset fields belong to no stack of ours.
    layer->offsetStack = nullptr;
    layer->baseOffset = 0;
    xio->top = index;
    return KS_OK;
}

KsRc XioPopLayer(XioHandle *xio) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (xio->top < 0) return KSERR_NOT_INITIALIZED;
    return PopTop(xio);
}

// Each owner calls this once, and must not use the handle afterwards. Earlier owners only lower
// the count; the last one tears down the mutex, the layers and the handle.
KsRc XioClose(XioHandle *xio) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return KS_REPORT(rc);
    if (xio->mutex) {
        rc = SemRequestMutex(xio->mutex, SEM_INDEFINITE_WAIT);
        if (rc != KS_OK) return MutexFailure("Error requesting mtx semaphore", rc);
    }
    xio->refCount--;
    if (xio->mutex) {
        if (xio->refCount > 0) {
            rc = SemReleaseMutex(xio->mutex);
            if (rc != KS_OK) return MutexFailure("Error releasing mtx semaphore", rc);
            return KS_OK;
        }
        // The handle forgets the mutex before it is released and closed, so the teardown below
        // cannot reach it. A failure here is only logged, since the layers must still be closed.
        HMTX mutex = xio->mutex;
        xio->mutex = 0;
        KsRc r1 = SemReleaseMutex(mutex);
        KsRc r2 = SemCloseMutex(mutex);
        if (r1 != KS_OK || r2 != KS_OK) MutexFailure("Error closing mtx semaphore", r1 != KS_OK ? r1 : r2);
    }
    if (xio->refCount > 0) return KS_OK;
    // The last owner: close the top layer (its result is what the owner learns), then free.
    if (xio->top >= 0) rc = PopTop(xio);
    // XioReset, reached through the default free procedure, pops the remaining layers and ignores
    // their results. That is why the top layer was popped separately.
    KsRc rd = XioDestroy(xio);
    if (rc != KS_OK) return KS_REPORT(rc);
    if (rd != KS_OK) return KS_REPORT(rd);
    return KS_OK;
}

// Does not lower the owner count: with the default procedure, a handle that still has owners is
// left untouched and the answer is KS_OK.
KsRc XioDestroy(XioHandle *xio) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    return xio->freeProc ? xio->freeProc(xio) : XioFree(xio);
}

// Goes through the handle's reset procedure, which XioCreate sets to XioReset.
KsRc XioResetHandle(XioHandle *xio) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    return xio->resetProc ? xio->resetProc(xio) : XioReset(xio);
}

KsRc XioFree(XioHandle *xio) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (xio->refCount > 0) return KS_OK;
    // Bookmark names and layers hang off the handle, so they must go before its memory does.
    XioReset(xio);
    xio->magic[0] = ' ';
    KsMemQueryTable()->free(xio);
    return KS_OK;
}

// Empties bookmarks, layers and ring but keeps the mode, encoding default, read filter and owner
// count, so new layers can be pushed on the same handle.
KsRc XioReset(XioHandle *xio) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    for (XioBookmark &mark : xio->bookmarks) {
        if (mark.name) KsMemFree(mark.name);
        mark.name = nullptr;
        mark.line = 0;
        mark.column = 0;
    }
    // Every layer leaves, whatever its close answers.
    while (xio->top >= 0) PopTop(xio);
    xio::ClearHistoryRing(xio);
    return KS_OK;
}

// The count in read is valid on failure too: end of data in the bottom layer may come together
// with bytes. KS_OK may also come with fewer bytes than asked for, even none when the filter drops
// them. Bytes pushed back on the handle are not looked at here.
KsRc XioRead(XioHandle *xio, void *buffer, int32_t size, int32_t *read) {
    if (read) *read = 0;
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return KS_REPORT(rc);
    if (!(xio->mode & XIO_READ)) return KSERR_ILLEGAL_USAGE;
    if (xio->top < 0) return KSERR_NO_MORE_DATA;
    if (!xio->layers[xio->top].read) return KSERR_NOT_SUPPORTED;
    if (size < 0) return KSERR_ILLEGAL_PARAMETER;
    if (size == 0) return KS_OK;
    if (!buffer) {
        KS_FATAL("XIO:Readbuffer = NULL");
        return KSERR_ILLEGAL_PARAMETER;
    }
    auto *out = static_cast<unsigned char *>(buffer);
    int32_t total = 0;
    for (;;) {
        // Fetched anew each round, because a pop changes which layer is on top. The layer below
        // may lack a read procedure, hence the second check.
        XioLayer *layer = &xio->layers[xio->top];
        if (!layer->read) {
            rc = KSERR_NOT_SUPPORTED;
            break;
        }
        int32_t want = size - total;
        int32_t got = 0;
        rc = layer->read(layer, out + total, want, &got);
        // Clamping keeps total within size, whatever count the backend reports.
        if (got < 0) got = 0;
        if (got > want) got = want;
        // The filter sees every delivered byte, also those that come with end of data.
        if (got > 0 && xio->readFilter && (rc == KS_OK || rc == KSERR_NO_MORE_DATA)) {
            int32_t kept = 0;
            KsRc frc = RunFilter(xio, out + total, got, &kept);
            got = kept;
            if (frc != KS_OK) rc = frc;
        }
        total += got;
        // End of an upper layer: drop it and go on below, behind the bytes already delivered.
        if (rc == KSERR_NO_MORE_DATA && xio->top > 0 && (xio->mode & XIO_FALLTHROUGH)) {
            // Asked for 10 bytes, an upper layer that ends after 4 is popped and the next is asked
            // for the other 6. If the buffer is already full, the end of this layer is no end for
            // the caller, so the result becomes KS_OK.
            PopTop(xio);
            if (total < size) continue;
            rc = KS_OK;
        }
        break;
    }
    if (read) *read = total;
    return rc;
}

KsRc XioReadByte(XioHandle *xio, unsigned char *byte) { return XioRead(xio, byte, 1, nullptr); }

int32_t XioGetByte(XioHandle *xio) {
    if (XioCheckHandle(xio) != KS_OK) return -1;
    // Pushed-back bytes come out last in, first out: after ungetting 1 and then 2, the next call
    // returns 2.
    if (xio->pushedBackCount > 0 && xio->pushedBackCount <= XIO_PUSHBACK)
        return xio->pushedBack[--xio->pushedBackCount];
    unsigned char byte = 0;
    if (XioReadByte(xio, &byte) != KS_OK) return -1;
    return byte;
}

KsRc XioUngetByte(XioHandle *xio, int32_t byte) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (xio->pushedBackCount < 0) xio->pushedBackCount = 0;
    if (xio->pushedBackCount >= XIO_PUSHBACK) return KSERR_OUT_OF_RESOURCES;
    xio->pushedBack[xio->pushedBackCount++] = byte;
    return KS_OK;
}

// Writes to the top layer only; nothing falls through. The written pointer is passed on as it is,
// so a layer's write procedure must cope with null, which XioWriteByte hands in.
KsRc XioWrite(XioHandle *xio, const void *data, int32_t size, int32_t *written) {
    if (written) *written = 0;
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (!(xio->mode & XIO_WRITE)) return KSERR_ILLEGAL_USAGE;
    if (xio->top < 0) return KSERR_NOT_INITIALIZED;
    XioLayer *layer = &xio->layers[xio->top];
    if (!layer->write) return KSERR_NOT_SUPPORTED;
    if (size < 0) return KSERR_ILLEGAL_PARAMETER;
    if (size == 0) return KS_OK;
    if (!data) return KSERR_ILLEGAL_PARAMETER;
    return layer->write(layer, data, size, written);
}

KsRc XioWriteByte(XioHandle *xio, int32_t byte) {
    unsigned char b = static_cast<unsigned char>(byte & 0xFF);
    return XioWrite(xio, &b, 1, nullptr);
}

// Adds up the stream bytes of the ring entries after readIndex up to writeIndex, which the layer
// has delivered but the caller has yet to take again. With readIndex 8 and writeIndex 1 it visits
// slots 9, 0 and 1.
int32_t XioHistoryPendingBytes(const XioHandle *xio) {
    if (!IsValid(xio)) return 0;
    int32_t sum = 0;
    int32_t i = RingIndex(xio->readIndex);
    int32_t end = RingIndex(xio->writeIndex);
    for (int steps = 0; i != end && steps < XIO_HISTORY; steps++) {
        i = (i + 1) % XIO_HISTORY;
        sum += xio->history[i].bytes;
    }
    return sum;
}

KsRc XioSeek(XioHandle *xio, int32_t offset, int32_t origin) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (xio->top < 0) return KSERR_NOT_INITIALIZED;
    if (origin < XIO_SEEK_SET || origin > XIO_SEEK_END) return KSERR_ILLEGAL_PARAMETER;
    XioLayer *layer = &xio->layers[xio->top];
    if (!layer->seek) return KSERR_NOT_SUPPORTED;
    // Computed in 64 bits so the corrections cannot overflow before the range check. With base
    // 100, an absolute offset of 20 becomes 120; with 3 bytes pending, a relative offset of 0
    // becomes -3.
    int64_t target = offset;
    if (origin == XIO_SEEK_SET) target += layer->baseOffset;
    // Relative to the position the caller sees, which excludes characters pushed back.
    if (origin == XIO_SEEK_CUR) target -= XioHistoryPendingBytes(xio);
    if (target < INT32_MIN || target > INT32_MAX) return KSERR_OUT_OF_RANGE;
    rc = layer->seek(layer, static_cast<int32_t>(target), origin);
    if (rc == KS_OK) {
        // Pending characters and bytes belong to the old position, so they are dropped, but only
        // once the move has succeeded.
        xio::ClearHistoryRing(xio);
        xio->pushedBackCount = 0;
    }
    return rc;
}

int32_t XioTell(XioHandle *xio) {
    if (!IsValid(xio)) {
        KS_FATAL("XIO handle is NULLHANDLE");
        return -1;
    }
    if (xio->top < 0) return -1;
    XioLayer *layer = &xio->layers[xio->top];
    if (!layer->tell) return -1;
    int32_t p = layer->tell(layer);
    if (p < 0) return -1;
    // The inverse of the corrections in XioSeek: layer position 150 with 3 pending bytes and base
    // 100 gives 47. A position before the base answers -1.
    int64_t pos = static_cast<int64_t>(p) - XioHistoryPendingBytes(xio) - layer->baseOffset;
    if (pos < 0 || pos > INT32_MAX) return -1;
    return static_cast<int32_t>(pos);
}

// Moves the layer's zero point by step from the previous base, not from the current position, and
// goes there. Steps of 100 and then 20 give base 120, where XioTell answers 0.
KsRc XioPushOffset(XioHandle *xio, int32_t step) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (xio->top < 0) return KSERR_NOT_INITIALIZED;
    XioLayer *layer = &xio->layers[xio->top];
    int64_t base = static_cast<int64_t>(layer->baseOffset) + step;
    if (base < INT32_MIN || base > INT32_MAX) return KS_REPORT(KSERR_OUT_OF_RANGE);
    if (!layer->offsetStack) {
        // The steps are kept as values in the stack's slots; the stack owns no items.
        rc = KsStackCreate(&layer->offsetStack, nullptr, 0);
        if (rc != KS_OK) {
            layer->offsetStack = nullptr;
            return KS_REPORT(rc);
        }
    }
    rc = KsStackPush(layer->offsetStack, reinterpret_cast<void *>(static_cast<intptr_t>(step)));
    if (rc != KS_OK) return KS_REPORT(rc);
    // Changed only after the push succeeded, so the base stays the sum of the steps on the stack.
    // The step remains in force even when the seek below fails.
    layer->baseOffset = static_cast<int32_t>(base);
    return XioSeek(xio, 0, XIO_SEEK_SET);
}

// Restores the earlier base without moving the stream: at layer position 120, popping a step of 20
// from base 120 leaves base 100, and XioTell then answers 20.
KsRc XioPopOffset(XioHandle *xio, int32_t *step) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (xio->top < 0) return KSERR_NOT_INITIALIZED;
    XioLayer *layer = &xio->layers[xio->top];
    if (!layer->offsetStack) return KSERR_NO_MORE_DATA;
    void *item = nullptr;
    rc = KsStackPop(layer->offsetStack, &item);
    // An empty stack is an ordinary answer and is not reported as an error.
    if (rc != KS_OK) return rc == KSERR_NO_MORE_DATA ? rc : KS_REPORT(rc);
    auto value = static_cast<int32_t>(reinterpret_cast<intptr_t>(item));
    layer->baseOffset -= value;
    if (step) *step = value;
    return KS_OK;
}

KsRc XioSetReadFilter(XioHandle *xio, XioReadFilterProc *oldProc, void **oldData, XioReadFilterProc proc,
                      void *data) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    // The old pair is handed out before it is replaced, so a caller can put it back later. A null
    // proc removes the filter, and its data pointer is cleared with it.
    if (oldProc) *oldProc = xio->readFilter;
    if (oldData) *oldData = xio->readFilterData;
    xio->readFilter = proc;
    xio->readFilterData = proc ? data : nullptr;
    return KS_OK;
}

KsRc XioHistoryQuery(XioHandle *xio, int32_t *line, int32_t *column, char *name, int32_t size) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (name && size < 1) return KSERR_ILLEGAL_PARAMETER;
    const XioHistoryEntry &entry = xio->history[RingIndex(xio->readIndex)];
    if (line) *line = entry.line;
    if (column) *column = entry.column;
    if (name) {
        const char *text = "(closed)";
        if (entry.layer >= 0 && entry.layer <= xio->top && entry.layer < XIO_MAX_LAYERS) {
            const char *layerName = xio->layers[entry.layer].name;
            text = layerName ? layerName : "";
        }
        CopyName(name, size, text);
    }
    return KS_OK;
}

KsRc XioStoreBookmark(XioHandle *xio, int32_t slot) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (slot < 1 || slot > XIO_BOOKMARKS) return KSERR_OUT_OF_RANGE;
    int32_t line = 0, column = 0;
    char name[256];
    rc = XioHistoryQuery(xio, &line, &column, name, sizeof name);
    if (rc != KS_OK) return rc;
    // The new name is copied before the old one is freed, so running out of memory leaves the
    // previous bookmark whole. Slots count from 1, and names are cut to 255 characters.
    char *copy = KsMemQueryTable()->strdup(name);
    if (!copy) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    XioBookmark &mark = xio->bookmarks[slot - 1];
    if (mark.name) KsMemFree(mark.name);
    mark.name = copy;
    mark.line = line;
    mark.column = column;
    return KS_OK;
}

// Calls the handle's bookmark procedure, so a replacement takes effect here, while
// XioStoreBookmark called directly bypasses it.
KsRc XioMarkPosition(XioHandle *xio, int32_t slot) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    return xio->bookmarkProc ? xio->bookmarkProc(xio, slot) : XioStoreBookmark(xio, slot);
}

KsRc XioQueryBookmark(XioHandle *xio, int32_t slot, int32_t *line, int32_t *column, char *name, int32_t size) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    // Two bytes are the least that hold "?" and its terminator, the name given for a slot never
    // set or emptied by a reset.
    if (name && size < 2) return KSERR_ILLEGAL_PARAMETER;
    if (slot < 1 || slot > XIO_BOOKMARKS) return KSERR_OUT_OF_RANGE;
    const XioBookmark &mark = xio->bookmarks[slot - 1];
    if (line) *line = mark.line;
    if (column) *column = mark.column;
    if (name) CopyName(name, size, mark.name ? mark.name : "?");
    return KS_OK;
}

KsRc XioQueryName(XioHandle *xio, char *buffer, int32_t size) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (!buffer || size < 1) return KSERR_ILLEGAL_PARAMETER;
    if (xio->top < 0) return KSERR_NOT_INITIALIZED;
    const char *name = xio->layers[xio->top].name;
    CopyName(buffer, size, name ? name : "");
    return KS_OK;
}

KsRc XioSetDeleteOnClose(XioHandle *xio, int32_t flag) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (xio->top < 0) return KSERR_NOT_INITIALIZED;
    // The flag lives in the top layer's record and goes with it when popped; a layer pushed later
    // starts with its template's value.
    xio->layers[xio->top].deleteOnClose = flag;
    return KS_OK;
}

}  // extern "C"
