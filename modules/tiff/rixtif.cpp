// The TIFF module's entry points: open on a file handle or a stream, check, close, the generic
// exports, the TIFF file header and the IFD chain.
#include <cstring>

#include "kscol.h"
#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"
#include "rixcommon.h"
#include "tifhandle.h"
#include "xio.h"

static const char KS_SRC[] = "rixtif";

namespace {

const KsMemTable *Mem() { return KsMemQueryTable(); }

void InitTrace(const char *fileName) {
    TrcInitExtended("rixtif", nullptr, 0, fileName);
    TrcSetLevelFromEnv(nullptr);
    TrcSetDate(nullptr, 1);
    TrcSetTime(nullptr, 1);
}

// The IFD offsets seen while walking the chain, in an open-addressing table, so that a chain
// that returns to an IFD already registered ends the scan.
class OffsetSet {
public:
    ~OffsetSet() {
        if (slots_) Mem()->free(slots_);
    }
    bool contains(uint32_t offset) const {
        if (!slots_) return false;
        for (uint32_t i = Hash(offset) & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
            if (slots_[i] == 0) return false;
            if (slots_[i] == offset) return true;
        }
    }
    // Offsets are never 0 here (0 ends the chain). False when memory is short.
    bool insert(uint32_t offset) {
        if ((used_ + 1) * 2 > capacity_ && !grow()) return false;
        uint32_t i = Hash(offset) & (capacity_ - 1);
        while (slots_[i] != 0 && slots_[i] != offset) i = (i + 1) & (capacity_ - 1);
        if (slots_[i] == 0) {
            slots_[i] = offset;
            ++used_;
        }
        return true;
    }

private:
    static uint32_t Hash(uint32_t v) { return v * 2654435761u; }
    bool grow() {
        uint32_t capacity = capacity_ ? capacity_ * 2 : 64;
        if (capacity < capacity_ || capacity > (1u << 29)) return false;
        auto *slots = static_cast<uint32_t *>(Mem()->allocZero(capacity * 4));
        if (!slots) return false;
        uint32_t *old = slots_;
        uint32_t oldCapacity = capacity_;
        slots_ = slots;
        capacity_ = capacity;
        used_ = 0;
        for (uint32_t i = 0; i < oldCapacity; ++i)
            if (old[i]) insert(old[i]);
        if (old) Mem()->free(old);
        return true;
    }
    uint32_t *slots_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t used_ = 0;
};

bool ReadExact(XioHandle *xio, void *buffer, int32_t size) {
    int32_t got = 0;
    KsRc rc = XioRead(xio, buffer, size, &got);
    return (rc == KS_OK || rc == KSERR_NO_MORE_DATA) && got == size;
}

uint16_t Get16(const uint8_t *p, uint32_t bigEndian) {
    return bigEndian ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

uint32_t Get32(const uint8_t *p, uint32_t bigEndian) {
    return bigEndian ? uint32_t(Get16(p, 1)) << 16 | Get16(p + 2, 1) : uint32_t(Get16(p + 2, 0)) << 16 | Get16(p, 0);
}

// Write mode: the file header "II", 42 and a first-IFD offset of 0 at the start of the file.
KsRc OpenWrite(TifHandle *tif) {
    XioHandle *xio = tif->rix.xio;
    memset(tif->palette[0], 255, 3);
    memset(tif->palette[1], 0, 3);
    tif->level = 6;
    tif->byteOrder = 0;
    // Links are patched at absolute offsets, so the header goes to the start of the file.
    if (xio && XioSeek(xio, 0, XIO_SEEK_SET) != KS_OK) {
        KS_FATAL("Error positioning the stream at the start of the file");
        return RIXERR_FILE_WRITE;
    }
    bool ok = XioWriteU16LE(xio, 0x4949) != 0;
    ok = XioWriteU16(xio, 42, 0) != 0 && ok;
    ok = XioWriteU32LE(xio, 0) != 0 && ok;
    if (!ok) return RIXERR_FILE_WRITE;
    tif->lastLinkOffset = 4;
    return KS_OK;
}

// Registers one page's IFD offset at index pageCount.
KsRc RegisterPage(TifHandle *tif, uint32_t offset) {
    auto *item = static_cast<uint32_t *>(Mem()->allocZero(sizeof(uint32_t)));
    if (!item) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    *item = offset;
    KsRc rc = KsColSetAt(tif->pageList, static_cast<int32_t>(tif->rix.pageCount), item);
    if (rc != KS_OK) {
        Mem()->free(item);
        return KS_REPORT(rc);
    }
    return KS_OK;
}

// Read mode: the header, the IFD chain (the first IFD, or all of them with RIXOPEN_COUNT_PAGES)
// and the directory of page 1.
KsRc OpenRead(TifHandle *tif, uint32_t mode) {
    XioHandle *xio = tif->rix.xio;
    // Offsets in a TIFF file count from its start, and every one of them must lie inside it.
    tif->fileSize = 0x7FFFFFFFu;
    if (xio) {
        if (XioSeek(xio, 0, XIO_SEEK_END) == KS_OK) {
            int32_t end = XioTell(xio);
            if (end >= 0) tif->fileSize = static_cast<uint32_t>(end);
        }
        // A stream that cannot go back to the start would have its header read from wherever it
        // stands (and could not reach any IFD either).
        if (XioSeek(xio, 0, XIO_SEEK_SET) != KS_OK) {
            KS_FATAL("Error positioning the stream at the start of the file");
            return RIXERR_FILE_READ;
        }
    }
    uint16_t mark = XioReadU16LE(xio);
    if (mark == 0x4949) {
        tif->byteOrder = 0;
    } else if (mark == 0x4D4D) {
        tif->byteOrder = 1;
    } else {
        KS_FATAL("Illegal format - first byte wrong");
        return RIXERR_ILLEGAL_FORMAT;
    }
    if (XioReadU16(xio, static_cast<int>(tif->byteOrder)) != 42) {
        KS_FATAL("Illegal format (2)");
        return RIXERR_ILLEGAL_FORMAT;
    }
    KsRc rc = KsColCreate(&tif->pageList, KsMemFree, 0);
    if (rc != KS_OK) return KS_REPORT(rc);

    OffsetSet seen;
    uint32_t offset = XioReadU32(xio, static_cast<int>(tif->byteOrder));
    while (offset != 0) {
        if (seen.contains(offset)) {
            KS_FATAL("IFD chain returns to offset %u; the page scan ends after %u pages", offset,
                     tif->rix.pageCount);
            break;
        }
        if (!seen.insert(offset)) return KS_REPORT(KSERR_OUT_OF_MEMORY);
        rc = RegisterPage(tif, offset);
        if (rc != KS_OK) return rc;
        uint8_t raw[4];
        if (static_cast<uint64_t>(offset) + 2 > tif->fileSize) {
            KS_FATAL("IFD offset %u lies beyond the end of the file (%u bytes)", offset, tif->fileSize);
            return RIXERR_FILE_READ;
        }
        if (XioSeek(xio, static_cast<int32_t>(offset), XIO_SEEK_SET) != KS_OK || !ReadExact(xio, raw, 2)) {
            KS_FATAL("Error reading the IFD at offset %u", offset);
            return RIXERR_FILE_READ;
        }
        uint32_t entries = Get16(raw, tif->byteOrder);
        if (entries == 0) {
            KS_FATAL("No Directory entries");
            return RIXERR_FILE_READ;
        }
        const uint64_t linkAt = static_cast<uint64_t>(offset) + 2 + 12ull * entries;
        if (linkAt > tif->fileSize) {
            KS_FATAL("IFD at offset %u with %u entries exceeds the file (%u bytes)", offset, entries,
                     tif->fileSize);
            return RIXERR_FILE_READ;
        }
        // An IFD that ends at the end of the file without its next-IFD field is the last one, as a
        // short read of the link ends the chain.
        uint32_t next = 0;
        if (linkAt + 4 <= tif->fileSize) {
            if (XioSeek(xio, static_cast<int32_t>(entries * 12), XIO_SEEK_CUR) != KS_OK || !ReadExact(xio, raw, 4)) {
                KS_FATAL("Error reading the next-IFD offset of the IFD at offset %u", offset);
                return RIXERR_FILE_READ;
            }
            next = Get32(raw, tif->byteOrder);
        }
        tif->rix.pageCount += 1;
        if (!(mode & RIXOPEN_COUNT_PAGES)) break;
        offset = next;
    }
    if (tif->rix.pageCount == 0) {
        KS_FATAL("No image found (cPages == 0)");
        return RIXERR_NO_IMAGE;
    }
    return TifReadDirectory(tif, 0);
}

void FreeHandle(TifHandle *tif) {
    TifDirFree(tif->directory);
    KsColDestroy(tif->pageList);
    tif->pageList = nullptr;
    if (tif->comment) Mem()->free(tif->comment);
    if (tif->targetPrinter) Mem()->free(tif->targetPrinter);
    Mem()->free(tif);
}

}  // namespace

bool TifIsHandle(const RixHandle *handle) { return rix::HasSignature(handle, RIXSIG_TIF); }

extern "C" {

RIX_EXPORT KsRc TifOpenXio(XioHandle *xio, RixHandle **handle, uint32_t mode) {
    InitTrace("rixtif.trc");
    if (!handle) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    *handle = nullptr;
    auto *tif = static_cast<TifHandle *>(Mem()->allocZero(sizeof(TifHandle)));
    if (!tif) {
        KS_FATAL("Error allocating '%d' bytes for TIFF structure", static_cast<int>(sizeof(TifHandle)));
        return RIXERR_OUT_OF_MEMORY;
    }
    tif->rix.xio = xio;
    TifDirReset(tif->directory);
    KsRc rc = KS_OK;
    if (mode & RIXOPEN_WRITE) {
        rc = OpenWrite(tif);
    } else if (mode & RIXOPEN_READ) {
        rc = OpenRead(tif, mode);
    } else if (!(mode & RIXOPEN_ATTRIBUTES)) {
        rc = RIXERR_ILLEGAL_MODE;
    }
    if (rc != KS_OK) {
        FreeHandle(tif);
        return rc;
    }
    RixHandle &h = tif->rix;
    rix::InitIdentity(h, RIXSIG_TIF, "TIF", "Tagged Image File Format", 200, mode);
    h.procs.Close = TifClose;
    h.procs.Read = TifRead;
    h.procs.Write = TifWrite;
    h.procs.QueryAttr = TifQueryAttr;
    h.procs.SetAttr = TifSetAttr;
    h.procs.ReadImageExt = TifReadCompressedHook;
    h.procs.WriteImageExt = TifWriteCompressedHook;
    *handle = &h;
    return KS_OK;
}

RIX_EXPORT KsRc TifOpen(int32_t fileHandle, RixHandle **handle, uint32_t mode, uint32_t reserved) {
    (void)reserved;
    uint32_t owns = 0;
    KsRc rc = RixOpenFileHandle(fileHandle, handle, mode, TifOpenXio, "Illegal TIF mode", &owns);
    if (rc == KS_OK && handle && *handle) AsTif(*handle)->ownsXio = owns;
    return rc;
}

RIX_EXPORT int32_t TifCheck(const void *bytes, uint32_t count) {
    InitTrace("rixtifch.trc");
    int32_t answer = 0;
    if (bytes && count >= 4) {
        const auto *b = static_cast<const uint8_t *>(bytes);
        if ((b[0] == 0x49 && b[1] == 0x49 && b[2] == 0x2A && b[3] == 0x00) ||
            (b[0] == 0x4D && b[1] == 0x4D && b[2] == 0x00 && b[3] == 0x2A))
            answer = 1;
    }
    TrcTerminate(nullptr);
    return answer;
}

RIX_EXPORT KsRc TifClose(RixHandle *handle) {
    if (!TifIsHandle(handle)) {
        TrcTerminate(nullptr);
        return RIXERR_ILLEGAL_HANDLE;
    }
    TifHandle *tif = AsTif(handle);
    if (tif->comment) Mem()->free(tif->comment);
    tif->comment = nullptr;
    if (tif->targetPrinter) Mem()->free(tif->targetPrinter);
    tif->targetPrinter = nullptr;
    tif->targetPrinterLength = 0;
    KsColDestroy(tif->pageList);
    tif->pageList = nullptr;
    TifDirFree(tif->directory);
    if (tif->ownsXio && handle->xio) XioClose(handle->xio);
    handle->xio = nullptr;
    // A stale pointer to a closed handle must not pass the signature test.
    handle->signature[0] = '\0';
    Mem()->free(tif);
    TrcTerminate(nullptr);
    return KS_OK;
}

// The generic entry points every module carries.
RIX_EXPORT KsRc RixOpen(int32_t fileHandle, RixHandle **handle, uint32_t mode, uint32_t reserved) {
    return TifOpen(fileHandle, handle, mode, reserved);
}

RIX_EXPORT KsRc RixOpenXio(XioHandle *xio, RixHandle **handle, uint32_t mode) {
    return TifOpenXio(xio, handle, mode);
}

RIX_EXPORT int32_t RixCheck(const void *bytes, uint32_t count) { return TifCheck(bytes, count); }

// _RixOpen and _RixCheck: the same functions under a second name.
RIX_EXPORT KsRc RixOpenUnderscore(int32_t, RixHandle **, uint32_t, uint32_t) __asm__("_RixOpen")
    __attribute__((alias("RixOpen")));
RIX_EXPORT int32_t RixCheckUnderscore(const void *, uint32_t) __asm__("_RixCheck")
    __attribute__((alias("RixCheck")));

}  // extern "C"
