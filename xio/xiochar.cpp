// The character layer: 16-bit code points over a stream in raw bytes, a registered code page,
// UTF-8 or UTF-16 (either byte order), with line and column counting per layer and the handle's
// ten-entry history ring for pushing characters back.
//
// Reading folds a carriage return followed by a line feed into one line feed. The character after
// a carriage return is looked at with one plain read (no folding, no recursion); when it is not a
// line feed it stays in the ring as the next character to deliver. A carriage return taken from
// the ring as its newest entry gets the same look, so CR CR LF reads as CR, LF.
//
// Special ring entries: end of data (XIO_CHAR_EOF with no bytes) answers 40 each time it is
// delivered; a sequence that failed while looking past a carriage return (XIO_CHAR_ERROR in
// column 0) answers 4 when its turn comes, so the failure is neither lost nor moved before the
// carriage return.
#include <cstring>

#include "kscodepage.h"
#include "kstrace.h"
#include "xio.h"
#include "xiohistory.hpp"
#include "xioutf8.hpp"

static const char KS_SRC[] = "xiounc";

namespace {

constexpr uint16_t kCR = 13;
constexpr uint16_t kLF = 10;

int32_t Ring(int32_t i) { return (i >= 0 && i < XIO_HISTORY) ? i : 0; }
int32_t RingNext(int32_t i) { return (Ring(i) + 1) % XIO_HISTORY; }
int32_t RingPrev(int32_t i) { return (Ring(i) + XIO_HISTORY - 1) % XIO_HISTORY; }

bool IsEofEntry(const XioHistoryEntry &e) { return e.codePoint == XIO_CHAR_EOF && e.bytes == 0 && e.layer >= 0; }
bool IsErrorEntry(const XioHistoryEntry &e) {
    return e.codePoint == XIO_CHAR_ERROR && e.column == 0 && e.layer >= 0;
}

bool IsCodePage(int32_t encoding) {
    return encoding != XIO_ENC_RAW && encoding != XIO_ENC_UTF8 && encoding != XIO_ENC_UTF16LE &&
           encoding != XIO_ENC_UTF16BE;
}

// Records a character taken from the stream as the newest ring entry, delivered.
void HistoryAdd(XioHandle *xio, uint16_t codePoint, int32_t column, int32_t bytes) {
    int32_t i = RingNext(xio->readIndex);
    xio->readIndex = i;
    xio->writeIndex = i;
    const XioLayer &layer = xio->layers[xio->top];
    xio->history[i] = XioHistoryEntry{codePoint, xio->top, layer.line, column, bytes};
}

// One byte: a byte pushed back on the handle first, else the stream.
KsRc ReadByte(XioHandle *xio, unsigned char *byte) {
    if (xio->pushedBackCount > 0 && xio->pushedBackCount <= XIO_PUSHBACK) {
        *byte = static_cast<unsigned char>(xio->pushedBack[--xio->pushedBackCount] & 0xFF);
        return KS_OK;
    }
    for (;;) {
        int32_t got = 0;
        KsRc rc = XioRead(xio, byte, 1, &got);
        if (rc != KS_OK) return rc;
        if (got == 1) return KS_OK;
        // A read filter dropped the byte: take the next one.
    }
}

struct ReadResult {
    KsRc rc;
    uint16_t codePoint;
    int32_t bytes;  // stream bytes taken, also on failure
    bool entry;     // a ring entry was made (a character or end of data)
};

// Reads one code point from the stream and records it in the ring; no line counting, no folding.
ReadResult ReadOne(XioHandle *xio) {
    ReadResult r{KS_OK, XIO_CHAR_ERROR, 0, false};
    if (xio->top < 0) {
        r.rc = KSERR_NO_MORE_DATA;
        return r;
    }
    for (;;) {
        unsigned char b1 = 0;
        KsRc rc = ReadByte(xio, &b1);
        // Take the layer after the read: end of an upper layer may have popped it.
        XioLayer *layer = &xio->layers[xio->top];
        int32_t column = layer->column;
        if (rc == KSERR_NO_MORE_DATA) {
            HistoryAdd(xio, XIO_CHAR_EOF, column + 1, 0);
            r.rc = rc;
            r.codePoint = XIO_CHAR_EOF;
            r.entry = true;
            return r;
        }
        if (rc != KS_OK) {
            r.rc = rc;
            return r;
        }
        r.bytes++;
        int32_t encoding = layer->encoding;
        uint16_t c = b1;
        if (encoding == XIO_ENC_UTF16LE || encoding == XIO_ENC_UTF16BE) {
            unsigned char b2 = 0;
            rc = ReadByte(xio, &b2);
            if (rc != KS_OK) {
                r.rc = rc == KSERR_NO_MORE_DATA ? KSERR_ILLEGAL_FORMAT : rc;
                return r;
            }
            r.bytes++;
            layer = &xio->layers[xio->top];
            if (layer->bomPending) {
                layer->bomPending = 0;
                if (b1 == 0xFE && b2 == 0xFF) {
                    layer->encoding = XIO_ENC_UTF16BE;
                    continue;  // the mark is no character; its bytes count into the next one
                }
                if (b1 == 0xFF && b2 == 0xFE) {
                    layer->encoding = XIO_ENC_UTF16LE;
                    continue;
                }
            }
            c = encoding == XIO_ENC_UTF16LE ? static_cast<uint16_t>(b1 | (b2 << 8))
                                            : static_cast<uint16_t>((b1 << 8) | b2);
        } else if (encoding == XIO_ENC_UTF8) {
            unc::Utf8Lead lead = unc::LeadOf(b1);
            if (lead.more < 0) {
                c = unc::kReplacement;
            } else if (lead.more > 0) {
                unsigned char seq[4] = {b1, 0, 0, 0};
                int n = 1;
                bool broken = false;
                for (int i = 1; i <= lead.more; i++) {
                    unsigned char b = 0;
                    rc = ReadByte(xio, &b);
                    if (rc != KS_OK) {
                        r.rc = rc == KSERR_NO_MORE_DATA ? KSERR_ILLEGAL_FORMAT : rc;
                        return r;
                    }
                    unsigned char lo = i == 1 ? lead.low : 0x80, hi = i == 1 ? lead.high : 0xBF;
                    if (b < lo || b > hi) {
                        // Not part of this sequence: it starts the next character.
                        XioUngetByte(xio, b);
                        broken = true;
                        break;
                    }
                    seq[n++] = b;
                    r.bytes++;
                }
                c = broken ? unc::kReplacement : unc::Assemble(seq, n);
            }
        } else if (IsCodePage(encoding) && layer->codePageTable) {
            // The EBCDIC line end reads back as the line feed it was written for.
            c = (b1 == 0x15 && UncIsEbcdic(encoding)) ? kLF : layer->codePageTable[b1];
        }
        layer = &xio->layers[xio->top];
        layer->column++;
        HistoryAdd(xio, c, column, r.bytes);
        r.codePoint = c;
        r.entry = true;
        return r;
    }
}

void EndLine(XioHandle *xio) {
    if (xio->top < 0) return;
    XioLayer &layer = xio->layers[xio->top];
    layer.line++;
    layer.column = 1;
}

// The carriage return just delivered from ring entry readIndex: fold it with a following line
// feed, or leave what follows it in the ring. Answers the code point to deliver.
uint16_t LookPastCR(XioHandle *xio) {
    int32_t cr = Ring(xio->readIndex);
    ReadResult next = ReadOne(xio);
    if (next.rc == KS_OK && next.codePoint == kLF) {
        int32_t lf = Ring(xio->readIndex);
        xio->history[cr].codePoint = kLF;
        xio->history[cr].bytes += xio->history[lf].bytes;  // the folded pair counts both
        xio->history[lf] = XioHistoryEntry{0, -1, 0, 0, 0};
        xio->readIndex = cr;
        xio->writeIndex = cr;
        EndLine(xio);
        return kLF;
    }
    if (!next.entry && (next.bytes > 0 || next.rc == KSERR_ILLEGAL_FORMAT) && xio->top >= 0) {
        // Keep the failure in the ring, behind the carriage return.
        HistoryAdd(xio, XIO_CHAR_ERROR, 0, next.bytes);
        next.entry = true;
    }
    if (next.entry) xio->readIndex = cr;  // what followed waits in the ring
    return kCR;
}

KsRc PutBytes(XioHandle *xio, const unsigned char *bytes, int32_t n) { return XioWrite(xio, bytes, n, nullptr); }

// The byte of c on a code page: the first byte with that code point; else the page's own '?'.
unsigned char PageByte(const uint16_t *table, uint16_t c) {
    for (int b = 0; b < 256; b++)
        if (table[b] == c) return static_cast<unsigned char>(b);
    for (int b = 0; b < 256; b++)
        if (table[b] == '?') return static_cast<unsigned char>(b);
    return '?';
}

KsRc PutOne(XioHandle *xio, uint16_t c) {
    XioLayer *layer = &xio->layers[xio->top];
    int32_t encoding = layer->encoding;
    if (c == kLF) {
        if (xio->mode & XIO_NO_LF) return KS_OK;
        if (IsCodePage(encoding) && UncIsEbcdic(encoding)) {
            const unsigned char nl = 0x15;
            return PutBytes(xio, &nl, 1);
        }
        if (!(xio->mode & XIO_LF_ONLY)) {
            KsRc rc = PutOne(xio, kCR);
            if (rc != KS_OK) return rc;
            layer = &xio->layers[xio->top];
        }
    }
    unsigned char out[4];
    int32_t n = 0;
    if (encoding == XIO_ENC_UTF8) {
        n = unc::Encode(c, out);
    } else if (encoding == XIO_ENC_UTF16LE || encoding == XIO_ENC_UTF16BE) {
        bool le = encoding == XIO_ENC_UTF16LE;
        if (layer->bomPending) {
            layer->bomPending = 0;
            out[n++] = le ? 0xFF : 0xFE;
            out[n++] = le ? 0xFE : 0xFF;
        }
        out[n++] = static_cast<unsigned char>(le ? c & 0xFF : c >> 8);
        out[n++] = static_cast<unsigned char>(le ? c >> 8 : c & 0xFF);
    } else if (IsCodePage(encoding) && layer->codePageTable) {
        out[n++] = PageByte(layer->codePageTable, c);
    } else {
        out[n++] = static_cast<unsigned char>(c & 0xFF);
    }
    return PutBytes(xio, out, n);
}

}  // namespace

extern "C" {

KsRc XioSetEncoding(XioHandle *xio, int32_t encoding) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    const uint16_t *table = nullptr;
    if (IsCodePage(encoding)) {
        table = UncQueryTable(encoding);
        if (!table) return KSERR_NOT_FOUND;
    }
    if (xio->top >= 0) {
        xio->layers[xio->top].codePageTable = table;
        xio->layers[xio->top].encoding = encoding;
    } else {
        xio->codePageTable = table;
        xio->encoding = encoding;
    }
    return KS_OK;
}

int32_t XioQueryEncoding(XioHandle *xio) {
    if (XioCheckHandle(xio) != KS_OK) return 0;
    return xio->top >= 0 ? xio->layers[xio->top].encoding : xio->encoding;
}

KsRc XioPutChar(XioHandle *xio, uint16_t codePoint) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (xio->top < 0) return KSERR_NOT_INITIALIZED;
    return PutOne(xio, codePoint);
}

KsRc XioPutText(XioHandle *xio, const unsigned char *text, int32_t codePage) {
    if (!text) return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    // Bytes of the given page become its code points; a page that is not registered, or a byte
    // it gives no code point, passes the byte value on.
    const uint16_t *table = codePage != XIO_ENC_RAW ? UncQueryTable(codePage) : nullptr;
    for (; *text; text++) {
        uint16_t c = table && table[*text] ? table[*text] : *text;
        KsRc rc = XioPutChar(xio, c);
        if (rc != KS_OK) return rc;
    }
    return KS_OK;
}

KsRc XioPutText437(XioHandle *xio, const unsigned char *text) { return XioPutText(xio, text, 437); }

KsRc XioGetChar(XioHandle *xio, uint16_t *codePoint) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (!codePoint) return KSERR_ILLEGAL_PARAMETER;
    *codePoint = XIO_CHAR_ERROR;
    if (Ring(xio->readIndex) != Ring(xio->writeIndex)) {
        int32_t i = RingNext(xio->readIndex);
        xio->readIndex = i;
        const XioHistoryEntry &entry = xio->history[i];
        if (IsEofEntry(entry)) return KSERR_NO_MORE_DATA;
        if (IsErrorEntry(entry)) return KSERR_ILLEGAL_FORMAT;
        uint16_t c = entry.codePoint;
        // A carriage return that nothing has been read after has not been looked past yet.
        if (c == kCR && i == Ring(xio->writeIndex)) c = LookPastCR(xio);
        *codePoint = c;
        return KS_OK;
    }
    ReadResult r = ReadOne(xio);
    if (r.rc != KS_OK) return r.rc;
    uint16_t c = r.codePoint;
    if (c == kCR) c = LookPastCR(xio);
    else if (c == kLF) EndLine(xio);
    *codePoint = c;
    return KS_OK;
}

uint16_t XioGetCharValue(XioHandle *xio) {
    uint16_t c = XIO_CHAR_ERROR;
    KsRc rc = XioGetChar(xio, &c);
    if (rc == KSERR_NO_MORE_DATA) return XIO_CHAR_EOF;
    if (rc != KS_OK) return XIO_CHAR_ERROR;
    return c;
}

KsRc XioUngetChar(XioHandle *xio) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (xio->top < 0) return KSERR_NOT_INITIALIZED;
    int32_t i = Ring(xio->readIndex);
    int32_t before = RingPrev(i);
    // At most nine pending characters, and only characters actually read since the ring was
    // last emptied.
    if (before == Ring(xio->writeIndex) || xio->history[i].layer < 0) return KSERR_OUT_OF_RESOURCES;
    xio->readIndex = before;
    return KS_OK;
}

KsRc XioClearHistory(XioHandle *xio) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    xio::ClearHistoryRing(xio);
    return KS_OK;
}

KsRc XioQueryPosition(XioHandle *xio, int32_t *line, int32_t *column, char *name, int32_t size) {
    return XioHistoryQuery(xio, line, column, name, size);
}

KsRc XioSetPosition(XioHandle *xio, int32_t line, int32_t column, const char *name) {
    KsRc rc = XioCheckHandle(xio);
    if (rc != KS_OK) return rc;
    if (xio->top < 0) return KSERR_NOT_INITIALIZED;
    XioLayer &layer = xio->layers[xio->top];
    if (line) layer.line = line;
    if (column) layer.column = column;
    if (name) {
        char *copy = KsMemQueryTable()->strdup(name);
        if (!copy) return KS_REPORT(KSERR_OUT_OF_MEMORY);
        if (layer.name && layer.nameFree) layer.nameFree(layer.name);
        layer.name = copy;
        layer.nameFree = KsMemFree;
    }
    XioHistoryEntry &entry = xio->history[Ring(xio->readIndex)];
    if (!IsErrorEntry(entry)) {
        if (line) entry.line = line;
        if (column) entry.column = column;
    }
    return KS_OK;
}

}  // extern "C"
