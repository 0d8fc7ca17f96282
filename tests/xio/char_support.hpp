// What the character-layer tests share: a stream layer over bytes in memory, and the system's
// iconv as the peer for code pages and UTF-8.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "xio.h"

namespace chartest {

using Bytes = std::vector<unsigned char>;

// Bytes in memory behind one stream layer; the layer's first backend word points here.
struct MemoryFile {
    Bytes bytes;
    size_t pos = 0;
};

inline MemoryFile *FileOf(XioLayer *layer) { return reinterpret_cast<MemoryFile *>(layer->data.word[0]); }

inline KsRc MemRead(XioLayer *layer, void *buffer, int32_t size, int32_t *read) {
    MemoryFile *f = FileOf(layer);
    size_t left = f->bytes.size() - std::min(f->pos, f->bytes.size());
    size_t n = std::min(left, static_cast<size_t>(size));
    if (n) std::memcpy(buffer, f->bytes.data() + f->pos, n);
    f->pos += n;
    if (read) *read = static_cast<int32_t>(n);
    return n < static_cast<size_t>(size) ? KSERR_NO_MORE_DATA : KS_OK;
}

inline KsRc MemWrite(XioLayer *layer, const void *data, int32_t size, int32_t *written) {
    MemoryFile *f = FileOf(layer);
    auto *p = static_cast<const unsigned char *>(data);
    if (f->pos > f->bytes.size()) f->bytes.resize(f->pos);
    size_t n = static_cast<size_t>(size);
    if (f->pos + n > f->bytes.size()) f->bytes.resize(f->pos + n);
    std::memcpy(f->bytes.data() + f->pos, p, n);
    f->pos += n;
    if (written) *written = size;
    return KS_OK;
}

inline KsRc MemSeek(XioLayer *layer, int32_t offset, int32_t origin) {
    MemoryFile *f = FileOf(layer);
    int64_t base = origin == XIO_SEEK_SET ? 0 : origin == XIO_SEEK_CUR ? static_cast<int64_t>(f->pos)
                                                                       : static_cast<int64_t>(f->bytes.size());
    if (base + offset < 0) return KSERR_OUT_OF_RANGE;
    f->pos = static_cast<size_t>(base + offset);
    return KS_OK;
}

inline int32_t MemTell(XioLayer *layer) { return static_cast<int32_t>(FileOf(layer)->pos); }

// A stream of one memory layer named `name`.
inline XioHandle *MemoryStream(MemoryFile *file, uint32_t mode, const char *name = "mem") {
    XioHandle *xio = nullptr;
    EXPECT_EQ(XioCreate(&xio, mode), KS_OK);
    XioLayer layer;
    std::memset(&layer, 0, sizeof layer);
    layer.data.word[0] = reinterpret_cast<uintptr_t>(file);
    layer.read = MemRead;
    layer.write = MemWrite;
    layer.seek = MemSeek;
    layer.tell = MemTell;
    EXPECT_EQ(XioPushLayer(xio, &layer, name, 0), KS_OK);
    return xio;
}

// Converts with iconv; false when iconv refuses any of the input.
inline bool Iconv(const char *to, const char *from, const Bytes &in, Bytes *out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv cannot convert " << from << " to " << to;
        return false;
    }
    out->assign(in.size() * 4 + 16, 0);
    char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(in.data()));
    size_t il = in.size();
    char *op = reinterpret_cast<char *>(out->data());
    size_t ol = out->size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return false;
    out->resize(out->size() - ol);
    return true;
}

// The code point iconv gives a byte of the named page.
inline uint16_t IconvCodePoint(const char *page, unsigned char byte) {
    Bytes out;
    if (!Iconv("UTF-16LE", page, {byte}, &out) || out.size() != 2) return 0xFFFF;
    return static_cast<uint16_t>(out[0] | (out[1] << 8));
}

// The byte iconv gives a code point in the named page, or -1 when the page has none.
inline int IconvByte(const char *page, uint16_t c) {
    Bytes out;
    Bytes in = {static_cast<unsigned char>(c & 0xFF), static_cast<unsigned char>(c >> 8)};
    if (!Iconv(page, "UTF-16LE", in, &out) || out.size() != 1) return -1;
    return out[0];
}

}  // namespace chartest
