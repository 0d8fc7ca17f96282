/* XIO streams: a stack of up to ten backend layers with byte and character access, bookmarks,
   base offsets and sharing between owners; and the system-file backend over file descriptors.

   The records below are shared with hosts that build streams or layers themselves. They keep
   natural x86-64 alignment: pointers and procedures are 8 bytes, the 32-bit fields stay 32-bit.
   The six backend words of a layer are pointer-sized so that a backend can keep pointers there. */
#ifndef XIO_H
#define XIO_H

#include <stdint.h>
#include "ksrc.h"
#include "ksmem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stream mode bits (XioCreate) */
#define XIO_READ        0x01u
#define XIO_WRITE       0x02u
#define XIO_FALLTHROUGH 0x04u /* set by XioCreate: end of data of an upper layer pops it */
#define XIO_LF_ONLY     0x08u /* character output: line feed without carriage return */
#define XIO_APPEND      0x10u /* XioOpenFile appends; refused together with XIO_READ */
#define XIO_NO_LF       0x20u /* character output drops line feeds */

/* Seek origins */
#define XIO_SEEK_SET 0
#define XIO_SEEK_CUR 1
#define XIO_SEEK_END 2

#define XIO_MAX_LAYERS    10
#define XIO_BOOKMARKS     16
#define XIO_HISTORY       10
#define XIO_PUSHBACK      10
#define XIO_FILE_BUFFER 4096 /* read-ahead of the system-file backend */

/* Character layer encodings and special code points */
#define XIO_ENC_RAW       0
#define XIO_ENC_UTF8    (-100)
#define XIO_ENC_UTF16LE (-101)
#define XIO_ENC_UTF16BE (-102)
#define XIO_CHAR_EOF   0xF8FFu
#define XIO_CHAR_ERROR 0xF8EFu

struct XioHandle;
struct XioLayer;
struct KsStack;

typedef KsRc (*XioReadProc)(struct XioLayer *layer, void *buffer, int32_t size, int32_t *read);
typedef KsRc (*XioWriteProc)(struct XioLayer *layer, const void *data, int32_t size, int32_t *written);
typedef KsRc (*XioSeekProc)(struct XioLayer *layer, int32_t offset, int32_t origin);
typedef int32_t (*XioTellProc)(struct XioLayer *layer);
typedef KsRc (*XioCloseProc)(struct XioLayer *layer);

typedef KsRc (*XioHandleProc)(struct XioHandle *xio);
typedef KsRc (*XioBookmarkProc)(struct XioHandle *xio, int32_t slot);

/* Called for every byte just read: may change *out in place, sets *drop nonzero to remove it. */
typedef KsRc (*XioReadFilterProc)(unsigned char *out, unsigned char byte, int32_t *drop, void *data);

/* The six backend words. Only the backend interprets them; `file` is the system-file view. */
typedef union XioLayerData {
    uintptr_t word[6];
    struct {
        intptr_t fileHandle;       /* descriptor; -1 after an owned descriptor was closed */
        unsigned char *buffer;     /* read-ahead, NULL until the first read */
        intptr_t bytesInBuffer;    /* bytes the last fill delivered */
        intptr_t positionInBuffer; /* index of the next byte to hand out */
        intptr_t logicalPosition;  /* file position of the next byte the stream delivers */
        KsDestroyProc bufferFree;  /* frees the buffer (KsMemFree) */
    } file;
} XioLayerData;

typedef struct XioLayer {
    XioLayerData data;          /* 1-6: backend words */
    char *name;                 /* 7: copy of the push name, "(null)" for none */
    KsDestroyProc nameFree;     /* 8 */
    int32_t owns;               /* 9: the backend closes its resource at close */
    int32_t bomPending;         /* 10 */
    int32_t line;               /* 11 */
    int32_t column;             /* 12 */
    const uint16_t *codePageTable; /* 13 */
    int32_t encoding;           /* 14 */
    struct KsStack *offsetStack;   /* 15: base-offset steps, NULL until the first XioPushOffset */
    int32_t baseOffset;         /* 16: sum of the steps */
    int32_t deleteOnClose;      /* 17 */
    XioReadProc read;           /* 18 */
    XioWriteProc write;         /* 19 */
    XioSeekProc seek;           /* 20 */
    XioTellProc tell;           /* 21 */
    XioCloseProc close;         /* 22 */
} XioLayer;

typedef struct XioBookmark {
    char *name; /* owned, NULL when unset */
    int32_t line;
    int32_t column;
} XioBookmark;

typedef struct XioHistoryEntry {
    uint16_t codePoint;
    int32_t layer;  /* index of the layer that delivered it */
    int32_t line;
    int32_t column;
    int32_t bytes;  /* stream bytes it took */
} XioHistoryEntry;

typedef struct XioHandle {
    char magic[4];                 /* "XIO\0" */
    XioHandleProc freeProc;        /* XioFree */
    XioHandleProc resetProc;       /* XioReset */
    XioBookmarkProc bookmarkProc;  /* XioStoreBookmark */
    uint32_t mode;
    const uint16_t *codePageTable; /* used while no layer is pushed */
    int32_t encoding;
    XioBookmark bookmarks[XIO_BOOKMARKS]; /* slots 1..16 */
    XioHistoryEntry history[XIO_HISTORY];
    int32_t readIndex;             /* ring entry last delivered */
    int32_t writeIndex;            /* ring entry last taken from the stream */
    int32_t pushedBack[XIO_PUSHBACK];
    int32_t pushedBackCount;
    XioLayer layers[XIO_MAX_LAYERS];
    int32_t top;                   /* -1 without layer */
    int32_t refCount;
    uint32_t mutex;                /* HMTX, 0 until the first XioShare */
    XioReadFilterProc readFilter;
    void *readFilterData;
} XioHandle;

/* Stream core */
KsRc XioCheckHandle(const XioHandle *xio);
KsRc XioCreate(XioHandle **out, uint32_t mode);
KsRc XioShare(XioHandle **out, XioHandle *xio);
KsRc XioPushLayer(XioHandle *xio, const XioLayer *templ, const char *name, int32_t owns);
KsRc XioPopLayer(XioHandle *xio);
KsRc XioClose(XioHandle *xio);
KsRc XioDestroy(XioHandle *xio);
KsRc XioResetHandle(XioHandle *xio);
KsRc XioRead(XioHandle *xio, void *buffer, int32_t size, int32_t *read);
KsRc XioReadByte(XioHandle *xio, unsigned char *byte);
int32_t XioGetByte(XioHandle *xio);
KsRc XioUngetByte(XioHandle *xio, int32_t byte);
KsRc XioWrite(XioHandle *xio, const void *data, int32_t size, int32_t *written);
KsRc XioWriteByte(XioHandle *xio, int32_t byte);
KsRc XioSeek(XioHandle *xio, int32_t offset, int32_t origin);
int32_t XioTell(XioHandle *xio);
KsRc XioPushOffset(XioHandle *xio, int32_t step);
KsRc XioPopOffset(XioHandle *xio, int32_t *step);
KsRc XioSetReadFilter(XioHandle *xio, XioReadFilterProc *oldProc, void **oldData, XioReadFilterProc proc,
                      void *data);
KsRc XioMarkPosition(XioHandle *xio, int32_t slot);
KsRc XioQueryBookmark(XioHandle *xio, int32_t slot, int32_t *line, int32_t *column, char *name, int32_t size);
KsRc XioQueryName(XioHandle *xio, char *buffer, int32_t size);
KsRc XioSetDeleteOnClose(XioHandle *xio, int32_t flag);

/* Handle procedures (kept in the handle's slots) */
KsRc XioFree(XioHandle *xio);
KsRc XioReset(XioHandle *xio);
KsRc XioStoreBookmark(XioHandle *xio, int32_t slot);

/* History ring access shared with the character layer: line, column and layer name of the ring
   entry at the read index (the character last delivered). A layer that has been popped gives
   "(closed)". Name buffer optional (size >= 1 with a buffer, else 2); at most size-1 characters,
   zero-terminated, the rest zero-filled. */
KsRc XioHistoryQuery(XioHandle *xio, int32_t *line, int32_t *column, char *name, int32_t size);
/* Sum of the byte counts of the pending ring entries (pushed back, not yet delivered again). */
int32_t XioHistoryPendingBytes(const XioHandle *xio);

/* System-file backend */
KsRc XioPushFile(XioHandle *xio, const char *name, int32_t owns, int32_t fileHandle);
KsRc XioOpenFile(XioHandle *xio, const char *path);
KsRc XioResync(XioHandle *xio);
KsRc XioDetachFile(XioHandle *xio, int32_t *fileHandle);
int32_t XioQueryFileHandle(XioHandle *xio);

KsRc XioFileRead(XioLayer *layer, void *buffer, int32_t size, int32_t *read);
KsRc XioFileWrite(XioLayer *layer, const void *data, int32_t size, int32_t *written);
KsRc XioFileSeek(XioLayer *layer, int32_t offset, int32_t origin);
int32_t XioFileTell(XioLayer *layer);
KsRc XioFileClose(XioLayer *layer);

/* Character layer */
KsRc XioSetEncoding(XioHandle *xio, int32_t encoding);
int32_t XioQueryEncoding(XioHandle *xio);
KsRc XioPutChar(XioHandle *xio, uint16_t codePoint);
KsRc XioPutText(XioHandle *xio, const unsigned char *text, int32_t codePage);
KsRc XioPutText437(XioHandle *xio, const unsigned char *text);
KsRc XioGetChar(XioHandle *xio, uint16_t *codePoint);
uint16_t XioGetCharValue(XioHandle *xio);
KsRc XioUngetChar(XioHandle *xio);
KsRc XioClearHistory(XioHandle *xio);
KsRc XioQueryPosition(XioHandle *xio, int32_t *line, int32_t *column, char *name, int32_t size);
KsRc XioSetPosition(XioHandle *xio, int32_t line, int32_t column, const char *name);

#ifdef __cplusplus
}
#endif
#endif
