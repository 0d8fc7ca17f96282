// Fuzz target of the character layer and the text conversions: reads characters from arbitrary
// bytes in every encoding over a memory layer or a file stream, with push-back mixed in; converts
// the bytes as UTF-8 and code-page text; and writes code points and reads them back.
//
// Input: byte 0 chooses the encoding and the stream, byte 1 the push-back pattern, the rest is
// the stream's content.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kscodepage.h"
#include "ksmem.h"
#include "ksunicode.h"
#include "xio.h"

namespace {

// Drives the character streams and text conversions with one input in three passes: reading it as
// a stream, converting it as text, then writing characters derived from it and reading them back.
// A Memory backs a stream made by MemoryStream; its address travels in the layer's first data
// word, so it has to outlive the stream. Check traps on a broken expectation, which turns a wrong
// result into a crash the fuzzer can record.
struct Memory {
    std::vector<unsigned char> bytes;
    size_t pos = 0;
};

Memory *Of(XioLayer *l) { return reinterpret_cast<Memory *>(l->data.word[0]); }

KsRc MemRead(XioLayer *l, void *buf, int32_t size, int32_t *read) {
    Memory *m = Of(l);
    // The subtraction cannot wrap, because neither this function nor MemSeek ever moves pos past
    // the end of bytes.
    size_t left = m->bytes.size() - m->pos;
    size_t n = left < static_cast<size_t>(size) ? left : static_cast<size_t>(size);
    if (n) std::memcpy(buf, m->bytes.data() + m->pos, n);
    m->pos += n;
    *read = static_cast<int32_t>(n);
    // A short read delivers its bytes together with the end code: with 3 bytes left and size 8,
    // the caller gets 3 and KSERR_NO_MORE_DATA. A read that takes exactly the remaining bytes
    // still returns KS_OK.
    return n < static_cast<size_t>(size) ? KSERR_NO_MORE_DATA : KS_OK;
}

KsRc MemWrite(XioLayer *l, const void *data, int32_t size, int32_t *written) {
    Memory *m = Of(l);
    auto *p = static_cast<const unsigned char *>(data);
    // Written data goes to the end wherever pos stands, and pos does not move.
    m->bytes.insert(m->bytes.end(), p, p + size);
    if (written) *written = size;
    return KS_OK;
}

KsRc MemSeek(XioLayer *l, int32_t offset, int32_t origin) {
    Memory *m = Of(l);
    int64_t base = origin == XIO_SEEK_SET ? 0 : origin == XIO_SEEK_CUR ? static_cast<int64_t>(m->pos)
                                                                       : static_cast<int64_t>(m->bytes.size());
    int64_t to = base + offset;
    // A position equal to the size is allowed and means end of data; a refused seek leaves pos as
    // it was.
    if (to < 0 || to > static_cast<int64_t>(m->bytes.size())) return KSERR_OUT_OF_RANGE;
    m->pos = static_cast<size_t>(to);
    return KS_OK;
}

int32_t MemTell(XioLayer *l) { return static_cast<int32_t>(Of(l)->pos); }

XioHandle *MemoryStream(Memory *m, uint32_t mode) {
    XioHandle *xio = nullptr;
    if (XioCreate(&xio, mode) != KS_OK) return nullptr;
    XioLayer layer;
    // Zeroing first leaves every layer member not set below at null or 0.
    std::memset(&layer, 0, sizeof layer);
    layer.data.word[0] = reinterpret_cast<uintptr_t>(m);
    layer.read = MemRead;
    layer.write = MemWrite;
    layer.seek = MemSeek;
    layer.tell = MemTell;
    XioPushLayer(xio, &layer, "mem", 0);
    return xio;
}

// RoundTrip takes a value above zero for a code page number and looks up its table.
constexpr int32_t kEncodings[] = {XIO_ENC_RAW, XIO_ENC_UTF8, XIO_ENC_UTF16LE, XIO_ENC_UTF16BE, 437, 850, 500};
constexpr int kEncodingCount = sizeof kEncodings / sizeof kEncodings[0];

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// Reads every character, pushing back as the pattern says; the stream never reports a position
// outside the data and end of data stays end of data.
void ReadAll(XioHandle *xio, size_t size, unsigned pattern) {
    int ends = 0;
    // Push-back makes characters come round again, so the step limit is what guarantees an end:
    // 104 steps for 10 bytes. Going on until the third end report tests that the end can be
    // reported repeatedly.
    for (size_t step = 0; step < 4 * size + 64 && ends < 3; step++) {
        uint16_t c = 0;
        KsRc rc = XioGetChar(xio, &c);
        if (rc == KSERR_NO_MORE_DATA) ends++;
        if (rc != KS_OK) Check(c == XIO_CHAR_ERROR);
        int32_t tell = XioTell(xio);
        Check(tell >= -1 && tell <= static_cast<int32_t>(size));
        int32_t line = 0, column = 0;
        char name[8];
        Check(XioQueryPosition(xio, &line, &column, name, sizeof name) == KS_OK);
        // Bit step % 8 of the pattern decides whether to push back, and n runs from 1 to 11.
        // Pattern 5 acts at steps 0 and 2, with n = 6 and then 9.
        if ((pattern >> (step % 8)) & 1) {
            int n = 1 + static_cast<int>((step * 7 + pattern) % 11);
            for (int k = 0; k < n; k++)
                if (XioUngetChar(xio) != KS_OK) break;
        }
    }
}

void Conversions(const unsigned char *text, size_t size) {
    std::vector<unsigned char> z(text, text + size);
    // The conversions called without a length need a terminator, which the input itself may lack.
    z.push_back(0);
    int32_t n = UncUtf8Len(z.data());
    std::vector<uint16_t> ucs(static_cast<size_t>(n) + 1);
    Check(UncUtf8ToUcs2(ucs.data(), n + 1, z.data(), -1) == KS_OK);
    Check(UncStrLen(ucs.data()) <= n);
    // A UCS-2 unit takes at most three bytes in UTF-8, and one more byte holds the terminator.
    std::vector<char> back(3 * ucs.size() + 1);
    UncUcs2ToUtf8(back.data(), static_cast<int32_t>(back.size()), ucs.data(), -1);
    UncUcs2ToUtf8Xml(back.data(), static_cast<int32_t>(back.size()), ucs.data(), -1);
    std::vector<char> cp(size + 2);
    for (int32_t page : {437, 850, 500}) {
        Check(UncUtf8ToCp(cp.data(), static_cast<int32_t>(cp.size()), z.data(), page, static_cast<int32_t>(size), '?') <=
              static_cast<int32_t>(size));
        char *u = UncCpToUtf8(text, page, static_cast<int32_t>(size));
        if (u) KsMemFree(u);
    }
}

// Code points from the bytes, written on a layer of the encoding and read back the same.
void RoundTrip(const unsigned char *text, size_t size, int32_t encoding) {
    const uint16_t *table = encoding > 0 ? UncQueryTable(encoding) : nullptr;
    bool wide = encoding == XIO_ENC_UTF8 || encoding == XIO_ENC_UTF16LE || encoding == XIO_ENC_UTF16BE;
    std::vector<uint16_t> cps;
    // Wide encodings take two bytes per character, the others one. The shared bound keeps text[i +
    // 1] inside the input, so 5 bytes give 2 wide characters or 4 narrow ones.
    for (size_t i = 0; i + 1 < size && cps.size() < 2048; i += wide ? 2 : 1) {
        // Narrow code page characters come out of the page's own table, so that each one can be
        // expressed in that page when written.
        uint16_t c = wide ? static_cast<uint16_t>(text[i] | (text[i + 1] << 8)) : table ? table[text[i]] : text[i];
        if (c == 13) c = 'x';  // a CR LF pair written would read back as one line feed
        // A lone surrogate has no valid UTF-8 form and could not be expected back unchanged.
        if (encoding == XIO_ENC_UTF8 && c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        if (table && UncIsEbcdic(encoding) && c == 0x85) c = 'x';  // 0x15 reads as the line end
        cps.push_back(c);
    }
    Memory m;
    XioHandle *w = MemoryStream(&m, XIO_WRITE | XIO_LF_ONLY);
    Check(w && XioSetEncoding(w, encoding) == KS_OK);
    for (uint16_t c : cps) Check(XioPutChar(w, c) == KS_OK);
    // The writer is closed before m is read, so nothing it may still hold back is missing.
    XioClose(w);
    m.pos = 0;
    XioHandle *r = MemoryStream(&m, XIO_READ);
    Check(r && XioSetEncoding(r, encoding) == KS_OK);
    for (uint16_t want : cps) {
        uint16_t c = 0;
        Check(XioGetChar(r, &c) == KS_OK && c == want);
    }
    uint16_t c = 0;
    // Exactly as many characters must come back as were written; a surplus one fails here.
    Check(XioGetChar(r, &c) == KSERR_NO_MORE_DATA);
    XioClose(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool registered = [] {
        UncRegisterCp437();
        UncRegisterCp850();
        UncRegisterCp500();
        return true;
    }();
    (void)registered;
    if (size < 2) return 0;
    int32_t encoding = kEncodings[data[0] % kEncodingCount];
    // Bit 4 also counts in the modulo above: 0x13 is 19, which selects index 5, code page 850,
    // over a file stream.
    bool file = (data[0] >> 4) & 1;
    unsigned pattern = data[1];
    const unsigned char *text = data + 2;
    size_t n = size - 2;

    XioHandle *xio = nullptr;
    Memory m{std::vector<unsigned char>(text, text + n), 0};
    int fd = -1;
    if (file) {
        fd = memfd_create("fuzz_chars", MFD_CLOEXEC);
        if (fd < 0) return 0;
        if (n && write(fd, text, n) != static_cast<ssize_t>(n)) {
            close(fd);
            return 0;
        }
        // The write left the offset at the end of the file, where the reader would find nothing.
        lseek(fd, 0, SEEK_SET);
        if (XioCreate(&xio, XIO_READ) != KS_OK) {
            close(fd);
            return 0;
        }
        XioPushFile(xio, "fuzz", 0, fd);
    } else {
        xio = MemoryStream(&m, XIO_READ);
    }
    if (xio) {
        Check(XioSetEncoding(xio, encoding) == KS_OK);
        ReadAll(xio, n, pattern);
        XioClose(xio);
    }
    if (fd >= 0) close(fd);

    Conversions(text, n);
    // At 4096 bytes a wide encoding yields exactly the 2048 characters RoundTrip accepts.
    if (n <= 4096) RoundTrip(text, n, encoding);
    return 0;
}
