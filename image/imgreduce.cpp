// Colour reduction: 24-bit images to at most 255 palette colours by median cut over the colour
// histogram, mapped with Floyd-Steinberg error diffusion in serpentine order.
//
// The histogram and the mapping cache of the quantiser are open-addressed tables keyed by the
// three colour bytes, direct tables over all colours once the precision was reduced; the colour
// list they give is in the order of the 6553-chain table of the interface (chain by chain, newest
// entry first), so both roads reduce alike.  The pixels are read in place: the reduced precision
// and the diffused values are computed on the fly.  Sums of the palette means are 64-bit, buffer
// sizes are checked in 64 bits, and the object is changed only once the new raster and palette
// exist.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "imgbase_int.hpp"
#include "imgdither_int.hpp"
#include "imgops3.h"
#include "imgreduce_int.hpp"
#include "ksmem.h"
#include "kstrace.h"

static const char KS_SRC[] = "imgbase";

struct ImgColorHash {
    ImgColorHashEntry *buckets[IMG_COLOR_HASH_SIZE];
    ImgColorHashEntry *block;  // entries come from blocks chained through their first entry's next
    int32_t used;              // entries taken from the current block
    int32_t count;             // entries in the table
};

namespace {

constexpr int32_t kBlockEntries = 1024;

// Frees through the memory table; the wrapper for std::unique_ptr-free cleanup lists.
void Free(void *p) {
    if (p) KsMemFree(p);
}

void *AllocBytes(uint64_t bytes, bool zero) {
    if (bytes == 0) bytes = 1;
    if (bytes > 0x7FFFFFFF) return nullptr;
    return zero ? KsMemQueryTable()->allocZero(static_cast<uint32_t>(bytes))
                : KsMemQueryTable()->alloc(static_cast<uint32_t>(bytes));
}

inline uint32_t Pack(const uint8_t *c) {
    return static_cast<uint32_t>(c[0]) | static_cast<uint32_t>(c[1]) << 8 | static_cast<uint32_t>(c[2]) << 16;
}

inline uint32_t Mix(uint32_t packed) { return (packed * 0x9E3779B1u) >> 8; }

// ---- Fast histogram: colours with their counts in the order of their first pixel --------------

// Colours are found through an open-addressed table of compact indexes + 1, or, once the
// precision was reduced to at most 128 levels, through a direct table over all colours.
struct Histogram {
    uint32_t *colour = nullptr;  // packed colours, in the order of their first pixel
    int32_t *count = nullptr;
    int32_t n = 0;
    int32_t room = 0;
    uint32_t *slots = nullptr;  // hash: compact index + 1, 0 = empty
    uint32_t mask = 0;
    uint16_t *direct = nullptr;  // direct: compact index + 1 per colour of (levels)^3
    uint32_t levels = 0;

    bool Init(int32_t maximum) {
        room = maximum;
        uint32_t n2 = 1024;
        while (n2 < 2ull * static_cast<uint64_t>(maximum) + 2 && n2 < (1u << 30)) n2 *= 2;
        mask = n2 - 1;
        colour = static_cast<uint32_t *>(AllocBytes(uint64_t(std::max(maximum, 1)) * 4, false));
        count = static_cast<int32_t *>(AllocBytes(uint64_t(std::max(maximum, 1)) * 4, false));
        slots = static_cast<uint32_t *>(AllocBytes(uint64_t{n2} * 4, true));
        return colour && count && slots;
    }
    // Switches to a direct table for bytes 0..maxValue (maximum below 65536); false: no memory.
    bool UseDirect(int32_t maxValue) {
        Free(direct);
        levels = static_cast<uint32_t>(maxValue) + 1;
        direct = static_cast<uint16_t *>(AllocBytes(uint64_t{levels} * levels * levels * 2, true));
        return direct != nullptr;
    }
    void Clear() {
        if (direct)
            std::memset(direct, 0, uint64_t{levels} * levels * levels * 2);
        else
            std::memset(slots, 0, (uint64_t{mask} + 1) * 4);
        n = 0;
    }
    ~Histogram() {
        Free(colour);
        Free(count);
        Free(slots);
        Free(direct);
    }
};

// Counts the colours of rows; false when there are more than the histogram's room.  With a
// direct table every byte goes through map first (the reduced precision).
bool CountColours(Histogram &h, uint8_t *const *rows, int32_t width, int32_t height, const uint8_t *map = nullptr) {
    h.Clear();
    if (h.direct) {
        const uint32_t L = h.levels;
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t *p = rows[y];
            for (int32_t x = 0; x < width; ++x, p += 3) {
                const uint8_t c[3] = {map[p[0]], map[p[1]], map[p[2]]};
                uint16_t &e = h.direct[(c[0] * L + c[1]) * L + c[2]];
                if (e) {
                    ++h.count[e - 1];
                    continue;
                }
                if (h.n >= h.room) return false;
                h.colour[h.n] = Pack(c);
                h.count[h.n] = 1;
                e = static_cast<uint16_t>(++h.n);
            }
        }
        return true;
    }
    uint32_t lastKey = 0xFFFFFFFFu;
    int32_t last = 0;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *p = rows[y];
        for (int32_t x = 0; x < width; ++x, p += 3) {
            const uint32_t key = Pack(p);
            if (key == lastKey) {
                ++h.count[last];
                continue;
            }
            uint32_t slot = Mix(key) & h.mask;
            int32_t found = -1;
            while (h.slots[slot] != 0) {
                const int32_t i = static_cast<int32_t>(h.slots[slot] - 1);
                if (h.colour[i] == key) {
                    found = i;
                    break;
                }
                slot = (slot + 1) & h.mask;
            }
            if (found < 0) {
                if (h.n >= h.room) return false;
                found = h.n++;
                h.colour[found] = key;
                h.count[found] = 0;
                h.slots[slot] = static_cast<uint32_t>(found + 1);
            }
            ++h.count[found];
            lastKey = key;
            last = found;
        }
    }
    return true;
}

// The colour list in the order of the chain table: by chain key, the newest colour of a chain
// first.
ImgColorCount *HistogramToList(const Histogram &h, int32_t room) {
    struct Item {
        uint32_t chain;
        int32_t order;
    };
    auto *items = static_cast<Item *>(AllocBytes(uint64_t(h.n) * sizeof(Item), false));
    auto *list = static_cast<ImgColorCount *>(AllocBytes(uint64_t(std::max(room, h.n)) * sizeof(ImgColorCount), true));
    if (!items || !list) {
        Free(items);
        Free(list);
        return nullptr;
    }
    for (int32_t i = 0; i < h.n; ++i) {
        const uint32_t c = h.colour[i];
        const uint8_t bytes[3] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16)};
        items[i] = Item{ImgColorHashKey(bytes), i};
    }
    std::sort(items, items + h.n, [](const Item &a, const Item &b) {
        return a.chain != b.chain ? a.chain < b.chain : a.order > b.order;
    });
    for (int32_t i = 0; i < h.n; ++i) {
        const uint32_t c = h.colour[items[i].order];
        list[i].color[0] = static_cast<uint8_t>(c);
        list[i].color[1] = static_cast<uint8_t>(c >> 8);
        list[i].color[2] = static_cast<uint8_t>(c >> 16);
        list[i].count = h.count[items[i].order];
    }
    Free(items);
    return list;
}

// ---- Mapping cache: colour -> palette index ------------------------------------------------------

struct Cache {
    uint32_t *keys = nullptr;  // packed colour + 1, 0 = empty
    uint8_t *values = nullptr;
    uint32_t mask = 0;
    uint32_t used = 0;

    bool Init(uint32_t slots) {
        mask = slots - 1;
        keys = static_cast<uint32_t *>(AllocBytes(uint64_t{slots} * 4, true));
        values = static_cast<uint8_t *>(AllocBytes(slots, false));
        return keys && values;
    }
    ~Cache() {
        Free(keys);
        Free(values);
    }
    // The slot of key: its own or the empty one where it belongs.
    uint32_t Find(uint32_t key) const {
        uint32_t slot = Mix(key) & mask;
        while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) & mask;
        return slot;
    }
    bool Grow() {
        Cache bigger;
        if (!bigger.Init((mask + 1) * 2)) return false;
        for (uint32_t s = 0; s <= mask; ++s) {
            if (!keys[s]) continue;
            const uint32_t t = bigger.Find(keys[s]);
            bigger.keys[t] = keys[s];
            bigger.values[t] = values[s];
        }
        bigger.used = used;
        std::swap(keys, bigger.keys);
        std::swap(values, bigger.values);
        std::swap(mask, bigger.mask);
        return true;
    }
};

// Nearest palette entry by squared distance, the lowest index winning among equal distances
// (what a scan of every entry from index 0 with the bound 2000000000 gives).  The entries are
// searched outwards from the query's byte 0 in the order of byte 0.
struct Nearest {
    int32_t n = 0;
    int32_t b0[256], b1[256], b2[256], index[256];

    void Init(const ImgColorCount *palette, int32_t wanted) {
        n = wanted;
        int32_t idx[256];
        for (int32_t i = 0; i < n; ++i) idx[i] = i;
        std::stable_sort(idx, idx + n, [&](int32_t a, int32_t b) { return palette[a].color[0] < palette[b].color[0]; });
        for (int32_t i = 0; i < n; ++i) {
            index[i] = idx[i];
            b0[i] = palette[idx[i]].color[0];
            b1[i] = palette[idx[i]].color[1];
            b2[i] = palette[idx[i]].color[2];
        }
    }
    int32_t Find(int32_t v0, int32_t v1, int32_t v2) const {
        int32_t best = 2000000000, bestIndex = 256;
        auto consider = [&](int32_t i) {
            const int32_t d0 = b0[i] - v0, d1 = b1[i] - v1, d2 = b2[i] - v2;
            const int32_t d = d0 * d0 + d1 * d1 + d2 * d2;
            if (d < best || (d == best && index[i] < bestIndex)) {
                best = d;
                bestIndex = index[i];
            }
        };
        // Outwards in both directions while byte 0 alone is no farther than the best so far.
        const int32_t start = static_cast<int32_t>(std::lower_bound(b0, b0 + n, v0) - b0);
        for (int32_t i = start; i < n && (b0[i] - v0) * (b0[i] - v0) <= best; ++i) consider(i);
        for (int32_t i = start - 1; i >= 0 && (v0 - b0[i]) * (v0 - b0[i]) <= best; --i) consider(i);
        return bestIndex;
    }
};

// ---- Error diffusion of one row ----------------------------------------------------------------

// What the rows of the mapping share: the palette (at the working precision), the nearest search
// and the cache.  Error rows hold the three bytes of each index together: [3 * (x + 1) + k] is byte
// k of pixel x.
struct Mapper {
    const Nearest *nearest;
    int32_t pal[256][3];
    int32_t maxValue;
    uint16_t *direct;  // index + 1 per colour of levels^3, or NULL: the hash cache
    uint32_t levels;
    Cache *cache;
    const uint8_t *reduced;  // the bytes of the pixels at the working precision

    // The palette index of a diffused colour; -1 when the cache cannot grow.
    template <bool Direct>
    int32_t Index(const int32_t v[3]) const {
        if (Direct) {
            uint16_t &e = direct[(static_cast<uint32_t>(v[0]) * levels + static_cast<uint32_t>(v[1])) * levels +
                                 static_cast<uint32_t>(v[2])];
            if (e) return e - 1;
            const int32_t index = nearest->Find(v[0], v[1], v[2]);
            e = static_cast<uint16_t>(index + 1);
            return index;
        }
        const uint32_t key = (static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 8 |
                              static_cast<uint32_t>(v[2]) << 16) + 1;
        uint32_t slot = cache->Find(key);
        if (cache->keys[slot] == key) return cache->values[slot];
        const int32_t index = nearest->Find(v[0], v[1], v[2]);
        if (cache->used * 2 >= cache->mask) {
            if (!cache->Grow()) return -1;
            slot = cache->Find(key);
        }
        cache->keys[slot] = key;
        cache->values[slot] = static_cast<uint8_t>(index);
        ++cache->used;
        return index;
    }

    // One row in its direction; false when memory ran out.  The 7/16 share for the next pixel of
    // the row is carried in registers: no other pixel reads that entry of the this-row array.
    template <bool LeftToRight, bool Direct>
    bool Row(const uint8_t *row, uint8_t *out, int32_t w, const int32_t *te, int32_t *ne) const {
        int32_t carry[3] = {0, 0, 0};
        for (int32_t i = 0; i < w; ++i) {
            const int32_t x = LeftToRight ? i : w - 1 - i;
            const uint8_t *p = row + 3 * static_cast<int64_t>(x);
            const int32_t *t = te + 3 * static_cast<int64_t>(x);  // t[3 + k]: this pixel
            int32_t *n = ne + 3 * static_cast<int64_t>(x);
            int32_t v[3];
            for (int k = 0; k < 3; ++k) {
                const int32_t c = reduced[p[k]] + (t[3 + k] + carry[k]) / 1024;
                v[k] = c < 0 ? 0 : c > maxValue ? maxValue : c;
            }
            const int32_t index = Index<Direct>(v);
            if (index < 0) return false;
            out[x] = static_cast<uint8_t>(index);
            for (int k = 0; k < 3; ++k) {
                // err = (v - palette) * 1024 is a multiple of 16, so each share err * m / 16 is exactly
                // (v - palette) * 64 * m.  The share for the next pixel (the entry of index x + 2 to
                // the right, x to the left) is carried.
                const int32_t d = v[k] - pal[index][k];
                carry[k] = d * 448;
                if (LeftToRight) {
                    n[k] += d * 192;
                    n[3 + k] += d * 320;
                    n[6 + k] += d * 64;
                } else {
                    n[6 + k] += d * 192;
                    n[3 + k] += d * 320;
                    n[k] += d * 64;
                }
            }
        }
        return true;
    }
};

// ---- The quantiser over a working copy ---------------------------------------------------------

// Quantises rows of w pixels of 3 bytes (not changed: the reduced precision and the diffused
// values are computed on the fly instead of being written into a working copy).
KsRc QuantizeRows(uint8_t *const *rows, int32_t w, int32_t h, int32_t colours, uint8_t *out, uint64_t outStride,
                  uint8_t *c0, uint8_t *c1, uint8_t *c2, uint32_t seed) {

    // Histogram; while there are too many colours the precision is halved.
    int32_t maxValue = 255;
    uint8_t reduced[256];  // every byte at the working precision
    ImgColorCount *list = nullptr;
    int32_t found = 0;
    {
        Histogram hist;
        if (!hist.Init(IMG_COLOR_LIST_MAX)) return KS_REPORT(KSERR_OUT_OF_MEMORY);
        // Each halving maps every byte b to b * M' / M; the maps are composed and the working copy
        // is changed once, at the precision that fits.
        uint8_t map[256];
        for (int32_t b = 0; b < 256; ++b) map[b] = static_cast<uint8_t>(b);
        while (!CountColours(hist, rows, w, h, map)) {
            const int32_t next = maxValue / 2;
            for (int32_t b = 0; b < 256; ++b) map[b] = static_cast<uint8_t>(map[b] * next / maxValue);
            maxValue = next;
            if (!hist.UseDirect(maxValue)) return KS_REPORT(KSERR_OUT_OF_MEMORY);
        }
        std::memcpy(reduced, map, sizeof reduced);
        found = hist.n;
        list = HistogramToList(hist, IMG_COLOR_LIST_MAX);
    }
    if (!list) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    ImgColorCount *palette =
        ImgMedianCut(list, found, static_cast<int32_t>(static_cast<int64_t>(w) * h), static_cast<uint8_t>(maxValue), colours);
    ImgColorListFree(list);
    if (!palette) return KS_REPORT(KSERR_OUT_OF_MEMORY);

    // Error rows: this and next, three bytes per index, index x + 1 for pixel x.
    const uint64_t errLen = (static_cast<uint64_t>(w) + 2) * 3;
    auto *errors = static_cast<int32_t *>(AllocBytes(errLen * 2 * sizeof(int32_t), true));
    // The cache: a direct table over all colours once the precision is at most 128 levels.
    Cache cache;
    uint16_t *direct = nullptr;
    const uint32_t levels = static_cast<uint32_t>(maxValue) + 1;
    const bool cacheMade = maxValue <= 127
                               ? (direct = static_cast<uint16_t *>(AllocBytes(uint64_t{levels} * levels * levels * 2, true))) != nullptr
                               : cache.Init(1u << 16);
    if (!errors || !cacheMade) {
        Free(errors);
        Free(direct);
        ImgColorListFree(palette);
        return KS_REPORT(KSERR_OUT_OF_MEMORY);
    }
    int32_t *thisErr = errors, *nextErr = errors + errLen;
    // Noise in the first row: for every index the values of bytes 0, 1, 2 in turn.
    img::Random rng;
    img::RandomSeed(rng, seed);
    for (uint64_t i = 0; i < errLen; ++i) thisErr[i] = img::RandomNext(rng) % 2048 - 1024;

    Nearest nearest;
    nearest.Init(palette, colours);
    Mapper mapper{&nearest, {}, maxValue, direct, levels, &cache, reduced};
    for (int32_t i = 0; i < colours; ++i)
        for (int k = 0; k < 3; ++k) mapper.pal[i][k] = palette[i].color[k];

    KsRc rc = KS_OK;
    for (int32_t y = 0; y < h; ++y) {
        std::memset(nextErr, 0, errLen * sizeof(int32_t));
        uint8_t *outRow = out + outStride * static_cast<uint64_t>(y);
        const bool ltr = y % 2 == 0;
        const bool ok = direct ? (ltr ? mapper.Row<true, true>(rows[y], outRow, w, thisErr, nextErr)
                                      : mapper.Row<false, true>(rows[y], outRow, w, thisErr, nextErr))
                               : (ltr ? mapper.Row<true, false>(rows[y], outRow, w, thisErr, nextErr)
                                      : mapper.Row<false, false>(rows[y], outRow, w, thisErr, nextErr));
        if (!ok) {
            rc = KS_REPORT(KSERR_OUT_OF_MEMORY);
            break;
        }
        std::swap(thisErr, nextErr);
    }
    if (rc == KS_OK) {
        for (int32_t i = 0; i < colours; ++i) {
            c0[i] = static_cast<uint8_t>(palette[i].color[0] * 255 / maxValue);
            c1[i] = static_cast<uint8_t>(palette[i].color[1] * 255 / maxValue);
            c2[i] = static_cast<uint8_t>(palette[i].color[2] * 255 / maxValue);
        }
    }
    Free(errors);
    Free(direct);
    ImgColorListFree(palette);
    return rc;
}

KsRc CheckQuantizeArgs(const uint8_t *pixels, int32_t width, int32_t height, int32_t colours, const uint8_t *out,
                       const uint8_t *c0, const uint8_t *c1, const uint8_t *c2) {
    // The indexes are bytes: at most 256 colours.
    if (colours < 2 || colours > 256) return KSERR_ILLEGAL_PARAMETER;
    if (!pixels || !out || !c0 || !c1 || !c2 || width < 0 || height < 0) return KSERR_ILLEGAL_PARAMETER;
    if (static_cast<uint64_t>(width) * 3 * static_cast<uint64_t>(height) > 0x7FFFFFFF) return KSERR_ILLEGAL_PARAMETER;
    return KS_OK;
}

uint32_t TimeSeed() { return static_cast<uint32_t>(std::time(nullptr)) ^ 0xE4F5u; }

}  // namespace

namespace img {

void RandomSeed(Random &r, uint32_t seed) {
    std::memset(&r, 0, sizeof r);
    initstate_r(seed, r.state, sizeof r.state, &r.data);
}

int32_t RandomNext(Random &r) {
    int32_t v = 0;
    random_r(&r.data, &v);
    return v;
}

KsRc ReduceColors(ImageObject *img) {
    uint8_t *raster = nullptr;
    KsRc rc = ImgQueryDataInternal(img, &raster);
    if (rc != KS_OK) return KS_REPORT(rc);
    // A decoder may have changed the depth while it ran.
    if (img->bitsPerPixel != 24) return KSERR_ILLEGAL_PARAMETER;
    const int32_t w = img->size[0], h = img->size[1];
    uint32_t stride24 = 0, stride8 = 0, size8 = 0;
    if (!ImgComputeRasterSize(w, h, 24, &stride24, nullptr) || !ImgComputeRasterSize(w, h, 8, &stride8, &size8))
        return KS_REPORT(KSERR_ILLEGAL_PARAMETER);
    // The rows are read where they are; the indexes go straight into the new raster.  The palette
    // and the new raster exist before the object is changed.
    auto **rows = static_cast<uint8_t **>(AllocBytes(static_cast<uint64_t>(h) * sizeof(uint8_t *), false));
    uint8_t *palette = static_cast<uint8_t *>(AllocBytes(1024, true));
    uint8_t *fresh = static_cast<uint8_t *>(AllocBytes(size8, true));
    uint8_t arrays[3][256] = {};
    auto cleanup = [&]() {
        Free(rows);
        Free(palette);
        Free(fresh);
    };
    if (!rows || !palette || !fresh) {
        cleanup();
        return KSERR_OUT_OF_MEMORY;
    }
    for (int32_t y = 0; y < h; ++y) rows[y] = raster + static_cast<uint64_t>(stride24) * static_cast<uint64_t>(y);
    rc = QuantizeRows(rows, w, h, 255, fresh, stride8, arrays[0], arrays[1], arrays[2], TimeSeed());
    if (rc != KS_OK) {
        cleanup();
        return KS_REPORT(rc);
    }
    for (int i = 0; i < 256; ++i) {
        palette[4 * i] = arrays[0][i];
        palette[4 * i + 1] = arrays[1][i];
        palette[4 * i + 2] = arrays[2][i];
    }

    ImgFreeData(img);
    ImgSetBitsPerPixelInternal(img, 8);
    img->colorType = IMG_COLOR_PALETTE;
    img->raster = fresh;
    img->rasterSize = size8;
    img->rasterFreeProc = KsMemFree;
    img->rasterReallocProc = ImgMemRealloc;
    img->reallocNeeded = 0;
    fresh = nullptr;
    rc = ImgSetPaletteCopyInternal(img, palette, KsMemFree);  // adopts it: cannot fail at 8 bpp
    palette = nullptr;
    Free(rows);
    rows = nullptr;
    cleanup();
    img::InvalidateView(img);
    return rc == KS_OK ? KS_OK : KS_REPORT(rc);
}

}  // namespace img

extern "C" {

// ---- Chain table -----------------------------------------------------------------------------------

uint32_t ImgColorHashKey(const uint8_t color[3]) {
    const uint32_t sum = color[0] * 33023u + color[1] * 30013u + color[2] * 27011u;
    return (sum & 0x7FFFFFFFu) % IMG_COLOR_HASH_SIZE;
}

ImgColorHash *ImgColorHashCreate(void) {
    return static_cast<ImgColorHash *>(AllocBytes(sizeof(ImgColorHash), true));
}

void ImgColorHashFree(ImgColorHash *table) {
    if (!table) return;
    ImgColorHashEntry *block = table->block;
    while (block) {
        ImgColorHashEntry *next = block->next;
        KsMemFree(block);
        block = next;
    }
    KsMemFree(table);
}

int32_t ImgColorHashLookup(const ImgColorHash *table, const uint8_t color[3]) {
    for (const ImgColorHashEntry *e = table->buckets[ImgColorHashKey(color)]; e; e = e->next)
        if (e->color[0] == color[0] && e->color[1] == color[1] && e->color[2] == color[2]) return e->value;
    return -1;
}

KsRc ImgColorHashInsert(ImgColorHash *table, const uint8_t color[3], int32_t value) {
    // Entry 0 of every block links the blocks; the others are handed out.
    if (!table->block || table->used == kBlockEntries) {
        auto *block = static_cast<ImgColorHashEntry *>(AllocBytes(sizeof(ImgColorHashEntry) * kBlockEntries, false));
        if (!block) return KSERR_OUT_OF_MEMORY;
        block->next = table->block;
        table->block = block;
        table->used = 1;
    }
    ImgColorHashEntry *e = table->block + table->used++;
    std::memcpy(e->color, color, 3);
    e->value = value;
    ImgColorHashEntry *&head = table->buckets[ImgColorHashKey(color)];
    e->next = head;
    head = e;
    ++table->count;
    return KS_OK;
}

ImgColorCount *ImgColorHashToList(const ImgColorHash *table, int32_t maximum) {
    if (!table || maximum < 0) return nullptr;
    auto *list = static_cast<ImgColorCount *>(AllocBytes(uint64_t(maximum) * sizeof(ImgColorCount), true));
    if (!list) return nullptr;
    int32_t n = 0;
    for (int32_t b = 0; b < IMG_COLOR_HASH_SIZE; ++b)
        for (const ImgColorHashEntry *e = table->buckets[b]; e && n < maximum; e = e->next) {
            std::memcpy(list[n].color, e->color, 3);
            list[n].count = e->value;
            ++n;
        }
    return list;
}

void ImgColorListFree(ImgColorCount *list) { Free(list); }

ImgColorHash *ImgColorHistogram(uint8_t *const *rows, int32_t width, int32_t height, int32_t maximum,
                                int32_t *colours) {
    int32_t dummy = 0;
    if (!colours) colours = &dummy;
    ImgColorHash *table = ImgColorHashCreate();
    if (!table) {
        *colours = -1;
        return nullptr;
    }
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *p = rows[y];
        for (int32_t x = 0; x < width; ++x, p += 3) {
            ImgColorHashEntry *e = table->buckets[ImgColorHashKey(p)];
            while (e && !(e->color[0] == p[0] && e->color[1] == p[1] && e->color[2] == p[2])) e = e->next;
            if (e) {
                ++e->value;
                continue;
            }
            if (table->count >= maximum) {
                ImgColorHashFree(table);
                *colours = 0;
                return nullptr;
            }
            if (ImgColorHashInsert(table, p, 1) != KS_OK) {
                ImgColorHashFree(table);
                *colours = -1;
                return nullptr;
            }
        }
    }
    *colours = table->count;
    return table;
}

ImgColorCount *ImgColorHistogramList(uint8_t *const *rows, int32_t width, int32_t height, int32_t maximum,
                                     int32_t *colours) {
    int32_t dummy = 0;
    if (!colours) colours = &dummy;
    if (maximum < 0 || width < 0 || height < 0) {
        *colours = -1;
        return nullptr;
    }
    Histogram hist;
    if (!hist.Init(maximum)) {
        *colours = -1;
        return nullptr;
    }
    if (!CountColours(hist, rows, width, height)) {
        *colours = 0;
        return nullptr;
    }
    ImgColorCount *list = HistogramToList(hist, maximum);
    *colours = list ? hist.n : -1;
    return list;
}

// ---- Median cut --------------------------------------------------------------------------------------

int ImgCompareBoxPixels(const void *a, const void *b) {
    const int32_t pa = static_cast<const ImgColorBox *>(a)->pixels, pb = static_cast<const ImgColorBox *>(b)->pixels;
    return (pb > pa) - (pb < pa);
}

int ImgCompareByte0(const void *a, const void *b) {
    return static_cast<const ImgColorCount *>(a)->color[0] - static_cast<const ImgColorCount *>(b)->color[0];
}

int ImgCompareByte1(const void *a, const void *b) {
    return static_cast<const ImgColorCount *>(a)->color[1] - static_cast<const ImgColorCount *>(b)->color[1];
}

int ImgCompareByte2(const void *a, const void *b) {
    return static_cast<const ImgColorCount *>(a)->color[2] - static_cast<const ImgColorCount *>(b)->color[2];
}

ImgColorCount *ImgMedianCut(ImgColorCount *list, int32_t n, int32_t pixels, uint8_t maxValue, int32_t wanted) {
    if (wanted < 1 || n < 0 || (n > 0 && !list)) return nullptr;
    auto *boxes = static_cast<ImgColorBox *>(AllocBytes(uint64_t(wanted) * sizeof(ImgColorBox), true));
    auto *palette = static_cast<ImgColorCount *>(AllocBytes(uint64_t(wanted) * sizeof(ImgColorCount), true));
    if (!boxes || !palette) {
        Free(boxes);
        Free(palette);
        return nullptr;
    }
    boxes[0] = ImgColorBox{0, n, pixels};
    int32_t count = 1;
    // Equal keys keep their order (stable sorts), so that the cut can be reproduced.
    while (count < wanted) {
        int32_t bi = 0;
        while (bi < count && boxes[bi].colors < 2) ++bi;
        if (bi == count) break;
        ImgColorBox &box = boxes[bi];
        ImgColorCount *c = list + box.first;
        int32_t lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
        for (int32_t i = 0; i < box.colors; ++i)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min<int32_t>(lo[k], c[i].color[k]);
                hi[k] = std::max<int32_t>(hi[k], c[i].color[k]);
            }
        // The weights of bytes 0 and 2 are those of red and blue: byte 0 (blue) counts 77 times.
        const int32_t s0 = (hi[0] - lo[0]) * 77, s1 = (hi[1] - lo[1]) * 150, s2 = (hi[2] - lo[2]) * 29;
        int axis = (s0 >= s1 && s0 >= s2) ? 0 : (s1 < s2 ? 2 : 1);
        std::stable_sort(c, c + box.colors,
                         [axis](const ImgColorCount &a, const ImgColorCount &b) { return a.color[axis] < b.color[axis]; });
        int64_t sum = c[0].count;
        int32_t l = 1;
        const int64_t half = box.pixels / 2;
        while (l < box.colors - 1 && sum < half) sum += c[l++].count;
        boxes[count] = ImgColorBox{box.first + l, box.colors - l, static_cast<int32_t>(box.pixels - sum)};
        box.colors = l;
        box.pixels = static_cast<int32_t>(sum);
        ++count;
        std::stable_sort(boxes, boxes + count,
                         [](const ImgColorBox &a, const ImgColorBox &b) { return a.pixels > b.pixels; });
    }
    for (int32_t j = 0; j < count; ++j) {
        int64_t sums[3] = {0, 0, 0}, total = 0;
        const ImgColorCount *c = list + boxes[j].first;
        for (int32_t i = 0; i < boxes[j].colors; ++i) {
            for (int k = 0; k < 3; ++k) sums[k] += static_cast<int64_t>(c[i].count) * c[i].color[k];
            total += c[i].count;
        }
        for (int k = 0; k < 3; ++k) {
            const int64_t mean = total > 0 ? sums[k] / total : 0;
            palette[j].color[k] = static_cast<uint8_t>(std::min<int64_t>(mean, maxValue));
        }
    }
    Free(boxes);
    return palette;
}

// ---- Quantiser and reduction ---------------------------------------------------------------------------

KsRc ImgQuantizeRgbSeeded(const uint8_t *pixels, int32_t width, int32_t height, int32_t colours, uint8_t *out,
                          uint8_t *c0, uint8_t *c1, uint8_t *c2, uint32_t seed) {
    KsRc rc = CheckQuantizeArgs(pixels, width, height, colours, out, c0, c1, c2);
    if (rc != KS_OK) return rc;
    auto **rows = static_cast<uint8_t **>(AllocBytes(static_cast<uint64_t>(height) * sizeof(uint8_t *), false));
    if (!rows) return KS_REPORT(KSERR_OUT_OF_MEMORY);
    for (int32_t y = 0; y < height; ++y)
        rows[y] = const_cast<uint8_t *>(pixels) + static_cast<uint64_t>(width) * 3 * static_cast<uint64_t>(y);
    rc = QuantizeRows(rows, width, height, colours, out, static_cast<uint64_t>(width), c0, c1, c2, seed);
    Free(rows);
    return rc;
}

KsRc ImgQuantizeRgb(const uint8_t *pixels, int32_t width, int32_t height, int32_t colours, uint8_t *out,
                    uint8_t *c0, uint8_t *c1, uint8_t *c2) {
    return ImgQuantizeRgbSeeded(pixels, width, height, colours, out, c0, c1, c2, TimeSeed());
}

KsRc ImgReduceColors(ImageObject *img) {
    IMG_CHECK_OBJECT(img);
    if (img->bitsPerPixel != 24) return KSERR_ILLEGAL_PARAMETER;
    return img::ReduceColors(img);
}

}  // extern "C"
