// Colour reduction held against a reference written from its definition: a histogram in 6553
// chains (new colours at the head, key (b0 * 33023 + b1 * 30013 + b2 * 27011) mod 6553) listed
// chain by chain, the precision halved while there are more than 32767 colours, the median cut
// with the weights 77, 150, 29 of bytes 0, 1, 2 (stable sorts for equal keys), pixel-weighted
// means, and Floyd-Steinberg diffusion in serpentine order in units of 1/1024 with noise
// rand() % 2048 - 1024 in the first row's arrays, the noise coming from srand/rand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "img.h"
#include "imgops3.h"
#include "imgreduce_int.hpp"
#include "ksmem.h"
#include "rixtest.hpp"

namespace {

using rixtest::CommonStride;
using Bytes = std::vector<uint8_t>;

// One distinct colour with the number of pixels that have it. The count is the weight in the box
// totals and the means, so it has to follow its colour through every sort.
struct Colour {
    uint8_t c[3];
    int32_t count;
};

// The largest possible sum is 255 * 90047 = 22961985, so the unsigned arithmetic cannot wrap and
// the mask leaves the sum as it is. For {1, 2, 3} the sum is 174082, which gives chain 3704.
uint32_t Key(const uint8_t *c) { return ((c[0] * 33023u + c[1] * 30013u + c[2] * 27011u) & 0x7FFFFFFFu) % 6553u; }

// The chain table's list of the colours of packed pixels; empty with *tooMany when there are more
// than maximum.
std::vector<Colour> RefHistogram(const Bytes &px, size_t n, size_t maximum, bool *tooMany) {
    // One vector per possible key. Position within a chain carries meaning, because it decides the
    // order of the final list.
    std::vector<std::vector<Colour>> chains(6553);
    size_t colours = 0;
    *tooMany = false;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *p = &px[3 * i];
        auto &chain = chains[Key(p)];
        auto it = std::find_if(chain.begin(), chain.end(),
                               [&](const Colour &e) { return e.c[0] == p[0] && e.c[1] == p[1] && e.c[2] == p[2]; });
        // The lookup comes before the limit test, so a colour already known is still counted when
        // the table is full.
        if (it != chain.end()) {
            ++it->count;
            continue;
        }
        // Tested before inserting: exactly maximum distinct colours are accepted, and the next new
        // one gives up and returns an empty list.
        if (colours == maximum) {
            *tooMany = true;
            return {};
        }
        // Inserting at the head puts the newest colour of a chain first. Appending would change
        // the order of equal keys in the stable sorts of the median cut, and with it the palette.
        chain.insert(chain.begin(), Colour{{p[0], p[1], p[2]}, 1});
        ++colours;
    }
    std::vector<Colour> list;
    for (auto &chain : chains) list.insert(list.end(), chain.begin(), chain.end());
    return list;
}

// Each box is a contiguous range of list, and a split sorts that range and cuts it in two. The
// list is taken by value because the sorting reorders it. The result has exactly wanted entries,
// with values from 0 to maxValue.
std::vector<std::array<int, 3>> RefMedianCut(std::vector<Colour> list, int pixels, int maxValue, int wanted) {
    struct Box {
        int first, colors, pixels;
    };
    std::vector<Box> boxes = {{0, static_cast<int>(list.size()), pixels}};
    while (static_cast<int>(boxes.size()) < wanted) {
        // The boxes are kept in descending order of pixels, so the first one with two or more
        // colours is the most populous box that can still be split.
        auto it = std::find_if(boxes.begin(), boxes.end(), [](const Box &b) { return b.colors >= 2; });
        // Every box is down to one colour or fewer: there are fewer colours than wanted, and the
        // remaining palette entries stay zero.
        if (it == boxes.end()) break;
        Box &b = *it;
        int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
        for (int i = b.first; i < b.first + b.colors; ++i)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min<int>(lo[k], list[i].c[k]);
                hi[k] = std::max<int>(hi[k], list[i].c[k]);
            }
        const int s0 = (hi[0] - lo[0]) * 77, s1 = (hi[1] - lo[1]) * 150, s2 = (hi[2] - lo[2]) * 29;
        // Byte 0 wins a tie with either of the others, and byte 1 wins a tie with byte 2. Spreads
        // of 10, 5 and 0 weigh 770, 750 and 0, so byte 0 is chosen.
        const int axis = (s0 >= s1 && s0 >= s2) ? 0 : (s1 < s2 ? 2 : 1);
        std::stable_sort(list.begin() + b.first, list.begin() + b.first + b.colors,
                         [axis](const Colour &x, const Colour &y) { return x.c[axis] < y.c[axis]; });
        // The lower part starts with one colour and grows until it holds half of the pixels.
        // Stopping at colors - 1 leaves at least one colour for the upper part. With four colours
        // of one pixel each, sum goes from 1 to 2, which reaches 4 / 2, and the box is cut two and
        // two.
        long long sum = list[b.first].count;
        int l = 1;
        while (l < b.colors - 1 && sum < b.pixels / 2) sum += list[b.first + l++].count;
        // Built from the old colors and pixels of b, so it must come before b is shrunk. The
        // reference b must not be used after the push_back below, which may move the boxes.
        const Box added = {b.first + l, b.colors - l, static_cast<int>(b.pixels - sum)};
        b.colors = l;
        b.pixels = static_cast<int>(sum);
        boxes.push_back(added);
        // Stable, so boxes with equal pixel totals keep their order and the box just added goes
        // behind its equals. This order is also the order of the palette entries.
        std::stable_sort(boxes.begin(), boxes.end(), [](const Box &x, const Box &y) { return x.pixels > y.pixels; });
    }
    // Entries without a box stay black, and the nearest-colour search in RefQuantize still
    // considers them.
    std::vector<std::array<int, 3>> pal(wanted, {0, 0, 0});
    for (size_t j = 0; j < boxes.size(); ++j) {
        long long s[3] = {0, 0, 0}, t = 0;
        for (int i = boxes[j].first; i < boxes[j].first + boxes[j].colors; ++i) {
            for (int k = 0; k < 3; ++k) s[k] += static_cast<long long>(list[i].count) * list[i].c[k];
            t += list[i].count;
        }
        // The division truncates, so a mean of 2.5 becomes 2. A box without pixels gives 0 instead
        // of dividing by zero.
        for (int k = 0; k < 3; ++k) pal[j][k] = static_cast<int>(std::min<long long>(t ? s[k] / t : 0, maxValue));
    }
    return pal;
}

// The expected result: one palette index per pixel, the palette, and the largest byte value that
// was left after the precision was reduced.
struct Quantized {
    Bytes index;
    std::vector<std::array<int, 3>> palette;  // scaled back to 0..255
    int maxValue = 255;
};

// The pixels are taken by value because both the precision loop and the diffusion overwrite them.
// The steps are histogram, median cut at the reduced precision, diffusion against that palette,
// and only then scaling the palette back to 0..255.
Quantized RefQuantize(Bytes px, int w, int h, int colours, unsigned seed) {
    Quantized q;
    const size_t n = static_cast<size_t>(w) * h;
    int M = 255;
    bool tooMany = false;
    std::vector<Colour> list;
    // M goes 255, 127, 63, 31, 15. At 31 there can still be 32 * 32 * 32 = 32768 colours, one too
    // many, but at 15 there are at most 4096, so the loop ends there at the latest.
    for (;;) {
        list = RefHistogram(px, n, 32767, &tooMany);
        if (!tooMany) break;
        const int next = M / 2;
        // Each pass works on the bytes the previous pass already reduced, so the truncation
        // accumulates. A byte of 200 becomes 200 * 127 / 255 = 99 in the first pass.
        for (auto &b : px) b = static_cast<uint8_t>(b * next / M);
        M = next;
    }
    q.maxValue = M;
    auto pal = RefMedianCut(list, w * h, M, colours);
    std::vector<int> err[2][3];
    // One spare cell on each side: pixel x uses cell x + 1, so the shares pushed past either edge
    // of a row need no bounds test.
    for (auto &side : err)
        for (auto &e : side) e.assign(w + 2, 0);
    // The order of the draws is part of the expected result: three values per cell, one for each
    // byte, moving through the cells from left to right and including the spare ones.
    std::srand(seed);
    for (int i = 0; i < w + 2; ++i)
        for (int k = 0; k < 3; ++k) err[0][k][i] = std::rand() % 2048 - 1024;
    // The palette is fixed by now, so the nearest entry depends on the colour alone and
    // remembering it cannot change a result.
    std::map<uint32_t, int> cache;
    q.index.assign(n, 0);
    int cur = 0;
    bool ltr = true;
    for (int y = 0; y < h; ++y) {
        auto &th = err[cur];
        auto &nx = err[1 - cur];
        // This side still holds the errors of an earlier row, or nothing yet, and must be zero
        // before the current row adds its shares.
        for (auto &e : nx) std::fill(e.begin(), e.end(), 0);
        for (int step = 0; step < w; ++step) {
            const int x = ltr ? step : w - 1 - step;
            uint8_t *p = &px[3 * (static_cast<size_t>(y) * w + x)];
            int v[3];
            for (int k = 0; k < 3; ++k) {
                // The stored errors are in units of 1/1024 and the division truncates towards
                // zero, so an error of -1023 changes nothing while -1024 lowers the byte by one.
                // The clamp keeps the value within the reduced range.
                v[k] = std::clamp(p[k] + th[k][x + 1] / 1024, 0, M);
                p[k] = static_cast<uint8_t>(v[k]);
            }
            const uint32_t key = v[0] | v[1] << 8 | v[2] << 16;
            int idx;
            if (cache.count(key)) {
                idx = cache[key];
            } else {
                int best = 2000000000;
                idx = 0;
                // The strict comparison below keeps the lowest index when distances are equal. A
                // black filler entry at the end is therefore taken only when it is nearer than
                // every entry before it.
                for (int j = 0; j < colours; ++j) {
                    const int d0 = v[0] - pal[j][0], d1 = v[1] - pal[j][1], d2 = v[2] - pal[j][2];
                    const int d = d0 * d0 + d1 * d1 + d2 * d2;
                    if (d < best) {
                        best = d;
                        idx = j;
                    }
                }
                cache[key] = idx;
            }
            q.index[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(idx);
            for (int k = 0; k < 3; ++k) {
                // The factor 1024 is divisible by 16, so the four shares are exact and add up to
                // e. A difference of 4 gives 4096, split into 1792, 768, 1280 and 256.
                const int e = (v[k] - pal[idx][k]) * 1024;
                if (ltr) {
                    th[k][x + 2] += e * 7 / 16;
                    nx[k][x] += e * 3 / 16;
                    nx[k][x + 1] += e * 5 / 16;
                    nx[k][x + 2] += e * 1 / 16;
                } else {
                    // Going right to left the pattern is mirrored: 7/16 goes to the pixel on the
                    // left, which is the next one visited.
                    th[k][x] += e * 7 / 16;
                    nx[k][x + 2] += e * 3 / 16;
                    nx[k][x + 1] += e * 5 / 16;
                    nx[k][x] += e * 1 / 16;
                }
            }
        }
        cur = 1 - cur;
        ltr = !ltr;
    }
    // Done after the diffusion, which compares in the reduced range. With M = 127 an entry of 99
    // becomes 198; with M = 255 nothing changes.
    for (auto &e : pal)
        for (int &b : e) b = b * 255 / M;
    q.palette = pal;
    return q;
}

// Smooth colours with noise: many distinct colours close to one another.
Bytes Photo(int w, int h, unsigned seed, int noise) {
    std::mt19937 gen(seed);
    Bytes px(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *p = &px[3 * (static_cast<size_t>(y) * w + x)];
            // The divisors are at least 1, so images one pixel wide or high do not divide by zero.
            const int base[3] = {x * 255 / std::max(w - 1, 1), y * 255 / std::max(h - 1, 1), (x + y) * 127 / std::max(w + h - 2, 1)};
            for (int k = 0; k < 3; ++k)
                p[k] = static_cast<uint8_t>(std::clamp(base[k] + static_cast<int>(gen() % (2 * noise + 1)) - noise, 0, 255));
        }
    return px;
}

// Runs the reference and the quantiser with the same seed and requires identical palettes and
// indices. The 0xEE fill makes entries that were left unwritten stand out.
void ExpectQuantizeMatches(const Bytes &px, int w, int h, int colours, unsigned seed) {
    const Quantized want = RefQuantize(px, w, h, colours, seed);
    Bytes out(static_cast<size_t>(w) * h, 0xEE);
    uint8_t c[3][256];
    std::memset(c, 0xEE, sizeof c);
    ASSERT_EQ(ImgQuantizeRgbSeeded(px.data(), w, h, colours, out.data(), c[0], c[1], c[2], seed), KS_OK);
    for (int j = 0; j < colours; ++j)
        for (int k = 0; k < 3; ++k) ASSERT_EQ(c[k][j], want.palette[j][k]) << "entry " << j << " byte " << k;
    ASSERT_EQ(out, want.index);
}

// ---- Generator -------------------------------------------------------------------------------

TEST(ReduceRandom, SameSequenceAsSrandRand) {
    // The last seed changes from run to run; the failure message prints it so that a failing
    // sequence can be repeated.
    for (unsigned seed : {0u, 1u, 0xE4F5u, 12345u, 0xFFFFFFFFu, static_cast<unsigned>(time(nullptr)) ^ 0xE4F5u}) {
        img::Random r;
        img::RandomSeed(r, seed);
        std::srand(seed);
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(img::RandomNext(r), std::rand()) << "seed " << seed << " value " << i;
    }
}

// Draws from a and from the C library's generator happen between seeding b and its first draw.
// That draw must still equal the first value of a, which had the same seed.
TEST(ReduceRandom, GeneratorsDoNotShareState) {
    img::Random a, b;
    img::RandomSeed(a, 7);
    img::RandomSeed(b, 7);
    std::srand(99);
    const int first = img::RandomNext(a);
    std::rand();
    img::RandomNext(a);
    EXPECT_EQ(img::RandomNext(b), first);
}

// ---- Hash table, histogram, median cut -------------------------------------------------------------

TEST(ReduceHash, KeyLookupInsertAndListOrder) {
    const uint8_t a[3] = {1, 2, 3}, b[3] = {255, 255, 255};
    EXPECT_EQ(ImgColorHashKey(a), (1u * 33023 + 2u * 30013 + 3u * 27011) % 6553);
    EXPECT_EQ(ImgColorHashKey(b), Key(b));
    ImgColorHash *t = ImgColorHashCreate();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ImgColorHashLookup(t, a), -1);
    ASSERT_EQ(ImgColorHashInsert(t, a, 17), KS_OK);
    EXPECT_EQ(ImgColorHashLookup(t, a), 17);
    // Colours of one chain: the newest first.  Find a colour that shares a's chain.
    uint8_t same[3] = {0, 0, 0};
    // Searches the 65536 colours with byte 0 equal to 0 for one with the key of a. If none were
    // found, the ASSERT after the loop would stop the test.
    for (int v = 0; v < 256 * 256; ++v) {
        same[1] = static_cast<uint8_t>(v);
        same[2] = static_cast<uint8_t>(v >> 8);
        if (ImgColorHashKey(same) == ImgColorHashKey(a) && !(same[1] == 2 && same[2] == 3)) break;
    }
    ASSERT_EQ(ImgColorHashKey(same), ImgColorHashKey(a));
    ASSERT_EQ(ImgColorHashInsert(t, same, 5), KS_OK);
    ASSERT_EQ(ImgColorHashInsert(t, b, 9), KS_OK);
    ImgColorCount *list = ImgColorHashToList(t, 32767);
    ASSERT_NE(list, nullptr);
    std::vector<std::pair<uint32_t, int>> got;
    // The three counts 17, 5 and 9 differ, so each identifies its colour in the list whatever its
    // position.
    for (int i = 0; i < 3; ++i) got.push_back({ImgColorHashKey(list[i].color), list[i].count});
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](auto &x, auto &y) { return x.first < y.first; }));
    auto pos = [&](int count) {
        for (int i = 0; i < 3; ++i)
            if (list[i].count == count) return i;
        return -1;
    };
    EXPECT_EQ(pos(5) + 1, pos(17));  // same chain: newest first
    ImgColorListFree(list);
    ImgColorHashFree(t);
}

TEST(ReduceHistogram, ListsLikeTheChainTable) {
    const int w = 90, h = 70;
    const Bytes px = Photo(w, h, 3, 6);
    // The histogram functions take an array of row pointers to writable bytes, hence the copy of
    // the constant pixels.
    std::vector<uint8_t *> rows(h);
    Bytes copy = px;
    for (int y = 0; y < h; ++y) rows[y] = &copy[static_cast<size_t>(y) * w * 3];
    bool tooMany = false;
    const auto want = RefHistogram(px, static_cast<size_t>(w) * h, 32767, &tooMany);
    ASSERT_FALSE(tooMany);
    int32_t n = 0;
    ImgColorCount *list = ImgColorHistogramList(rows.data(), w, h, 32767, &n);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(n, static_cast<int32_t>(want.size()));
    ImgColorHash *table = ImgColorHistogram(rows.data(), w, h, 32767, &n);
    ASSERT_NE(table, nullptr);
    ImgColorCount *fromTable = ImgColorHashToList(table, 32767);
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(std::memcmp(list[i].color, want[i].c, 3), 0) << i;
        ASSERT_EQ(list[i].count, want[i].count) << i;
        ASSERT_EQ(std::memcmp(fromTable[i].color, want[i].c, 3), 0) << i;
        ASSERT_EQ(fromTable[i].count, want[i].count) << i;
    }
    ImgColorListFree(fromTable);
    ImgColorHashFree(table);
    ImgColorListFree(list);
    // Too many colours: NULL, told apart from running out of memory.
    n = 99;
    EXPECT_EQ(ImgColorHistogramList(rows.data(), w, h, 10, &n), nullptr);
    // n held 99 before the call, so the 0 must have been written by it.
    EXPECT_EQ(n, 0);
    n = 99;
    EXPECT_EQ(ImgColorHistogram(rows.data(), w, h, 10, &n), nullptr);
    EXPECT_EQ(n, 0);
}

TEST(ReduceMedianCut, MatchesTheReference) {
    std::mt19937 gen(11);
    for (int round = 0; round < 20; ++round) {
        // Between 2 and 256 entries are wanted from 1 to 600 colours, so the rounds can cover both
        // real splitting and palettes padded with zero entries.
        const int n = 1 + static_cast<int>(gen() % 600), wanted = 2 + static_cast<int>(gen() % 255);
        std::vector<Colour> list(n);
        int pixels = 0;
        for (auto &c : list) {
            for (auto &b : c.c) b = static_cast<uint8_t>(gen() % (round % 2 ? 8 : 256));  // many equal keys
            c.count = 1 + static_cast<int>(gen() % 50);
            pixels += c.count;
        }
        const auto want = RefMedianCut(list, pixels, 255, wanted);
        std::vector<ImgColorCount> ours(n);
        for (int i = 0; i < n; ++i) {
            std::memcpy(ours[i].color, list[i].c, 3);
            ours[i].count = list[i].count;
        }
        ImgColorCount *pal = ImgMedianCut(ours.data(), n, pixels, 255, wanted);
        ASSERT_NE(pal, nullptr);
        for (int j = 0; j < wanted; ++j)
            for (int k = 0; k < 3; ++k) ASSERT_EQ(pal[j].color[k], want[j][k]) << round << ": " << j << "," << k;
        ImgColorListFree(pal);
    }
}

TEST(ReduceMedianCut, MeansOfHugeBoxesIn64Bits) {
    // 2^30 pixels of each colour: a 32-bit sum of count x byte would overflow.
    ImgColorCount list[2] = {{{255, 200, 255}, 1 << 30}, {{255, 200, 255}, 1 << 30}};
    list[1].color[1] = 100;
    // The true total of 2^31 does not fit a signed 32-bit integer, so the largest one is passed.
    // With one entry wanted there is nothing to split, and byte 1 must average (200 + 100) / 2 =
    // 150.
    ImgColorCount *pal = ImgMedianCut(list, 2, 0x7FFFFFFF, 255, 1);
    ASSERT_NE(pal, nullptr);
    EXPECT_EQ(pal[0].color[0], 255);
    EXPECT_EQ(pal[0].color[1], 150);
    EXPECT_EQ(pal[0].color[2], 255);
    ImgColorListFree(pal);
}

TEST(ReduceMedianCut, SplitAxisWeights) {
    // Byte 0 spread 10 (x 77 = 770) beats byte 1 spread 5 (x 150 = 750): split by byte 0.
    ImgColorCount list[4] = {{{0, 0, 0}, 1}, {{10, 5, 0}, 1}, {{0, 5, 0}, 1}, {{10, 0, 0}, 1}};
    ImgColorCount *pal = ImgMedianCut(list, 4, 4, 255, 2);
    ASSERT_NE(pal, nullptr);
    EXPECT_EQ(pal[0].color[0] != pal[1].color[0], true);
    // Each half holds one colour with byte 1 = 0 and one with 5, so the mean is 5 / 2 = 2. A split
    // by byte 1 would give 0 and 5 instead.
    EXPECT_EQ(pal[0].color[1], 2);
    EXPECT_EQ(pal[1].color[1], 2);
    ImgColorListFree(pal);
    // Byte 2 spread 30 (x 29 = 870) beats byte 1 spread 5 (750): split by byte 2.
    ImgColorCount l2[4] = {{{0, 0, 0}, 1}, {{0, 5, 30}, 1}, {{0, 5, 0}, 1}, {{0, 0, 30}, 1}};
    pal = ImgMedianCut(l2, 4, 4, 255, 2);
    ASSERT_NE(pal, nullptr);
    EXPECT_NE(pal[0].color[2], pal[1].color[2]);
    EXPECT_EQ(pal[0].color[1], 2);
    ImgColorListFree(pal);
}

// ---- Quantiser --------------------------------------------------------------------------------

TEST(ReduceQuantize, SmallImagesMatchTheReference) {
    ExpectQuantizeMatches(Photo(31, 17, 1, 20), 31, 17, 255, 42);
    ExpectQuantizeMatches(Photo(64, 9, 2, 3), 64, 9, 16, 7);
    ExpectQuantizeMatches(Photo(5, 40, 3, 90), 5, 40, 2, 0xE4F5);
    // The smallest case: one black pixel and 255 entries wanted, so all the others are filler.
    ExpectQuantizeMatches(Photo(1, 1, 4, 0), 1, 1, 255, 1);
}

TEST(ReduceQuantize, PrecisionHalvedAbove32767Colours) {
    // 200 x 200 colours all different: M = 127 (and further when needed).
    const int w = 200, h = 200;
    Bytes px(static_cast<size_t>(w) * h * 3);
    std::mt19937 gen(8);
    // 40000 random colours out of 2^24 are nearly all different, well over the limit of 32767, so
    // the precision is halved at least once.
    for (auto &b : px) b = static_cast<uint8_t>(gen());
    ExpectQuantizeMatches(px, w, h, 255, 99);
}

TEST(ReduceQuantize, ArgumentsAndInputUnchanged) {
    Bytes px = Photo(8, 8, 5, 10);
    const Bytes before = px;
    Bytes out(64);
    uint8_t c[3][256];
    // 1 and 257 lie just outside the accepted range of colour counts.
    EXPECT_EQ(ImgQuantizeRgb(px.data(), 8, 8, 1, out.data(), c[0], c[1], c[2]), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgQuantizeRgb(px.data(), 8, 8, 257, out.data(), c[0], c[1], c[2]), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(ImgQuantizeRgb(px.data(), 8, 8, 255, out.data(), c[0], c[1], c[2]), KS_OK);
    EXPECT_EQ(px, before);
}

TEST(ReduceQuantize, TwoThreadsGiveTheSingleThreadResults) {
    const int w = 160, h = 120;
    const Bytes a = Photo(w, h, 21, 30), b = Photo(w, h, 22, 60);
    auto run = [&](const Bytes &px, Bytes &out, std::array<Bytes, 3> &pal) {
        out.assign(static_cast<size_t>(w) * h, 0);
        for (auto &p : pal) p.assign(256, 0);
        // The same seed a global generator would be given; each call must use only its own.
        EXPECT_EQ(ImgQuantizeRgbSeeded(px.data(), w, h, 255, out.data(), pal[0].data(), pal[1].data(),
                                       pal[2].data(), 0x1234),
                  KS_OK);
    };
    Bytes oa, ob;
    std::array<Bytes, 3> pa, pb;
    // The results of running one after the other are the yardstick for the threaded rounds below,
    // where each thread writes only to its own buffers.
    run(a, oa, pa);
    run(b, ob, pb);
    for (int round = 0; round < 3; ++round) {
        Bytes ta, tb;
        std::array<Bytes, 3> qa, qb;
        std::thread t1([&] { run(a, ta, qa); });
        std::thread t2([&] { run(b, tb, qb); });
        t1.join();
        t2.join();
        EXPECT_EQ(ta, oa);
        EXPECT_EQ(tb, ob);
        EXPECT_EQ(qa, pa);
        EXPECT_EQ(qb, pb);
    }
}

// ---- Objects -----------------------------------------------------------------------------------

struct Object {
    ImageObject *img = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    Object() { EXPECT_EQ(ImgCreate(&img), KS_OK); }
    ~Object() { ImgDestroy(img); }
};

// Sets size and depth before asking for the raster, then lets pixel write the three bytes of each
// position. Rows are addressed by their stride, not by 3 * cx. A failed ASSERT leaves only this
// helper, not the calling test.
void Make24(ImageObject *img, int cx, int cy, const std::function<void(int, int, uint8_t *)> &pixel) {
    const int32_t size[2] = {cx, cy};
    ASSERT_EQ(ImgSetSize(img, size), KS_OK);
    ASSERT_EQ(ImgSetBitsPerPixel(img, 24), KS_OK);
    uint8_t *r = nullptr;
    ASSERT_EQ(ImgQueryData(img, &r), KS_OK);
    for (int y = 0; y < cy; ++y)
        for (int x = 0; x < cx; ++x) pixel(x, y, r + y * CommonStride(cx, 24) + 3 * x);
}

TEST(ImgReduceColors, TwoColoursGiveTwoEntriesLargerFirst) {
    Object o;
    Make24(o.img, 13, 5, [](int x, int, uint8_t *p) {
        // The first colour covers 4 * 5 = 20 pixels and the second 9 * 5 = 45, so the second must
        // become entry 0.
        const uint8_t blue[3] = {200, 10, 20}, other[3] = {5, 100, 250};
        std::memcpy(p, x < 4 ? blue : other, 3);
    });
    ASSERT_EQ(ImgReduceColors(o.img), KS_OK);
    EXPECT_EQ(o.img->bitsPerPixel, 8);
    EXPECT_EQ(o.img->colorType, IMG_COLOR_PALETTE);
    ASSERT_NE(o.img->palette, nullptr);
    EXPECT_EQ(o.img->rasterSize, CommonStride(13, 8) * 5);
    const uint8_t *pal = o.img->palette;
    EXPECT_EQ(pal[0], 5);
    EXPECT_EQ(pal[1], 100);
    EXPECT_EQ(pal[2], 250);
    EXPECT_EQ(pal[4], 200);
    EXPECT_EQ(pal[5], 10);
    EXPECT_EQ(pal[6], 20);
    for (int i = 2; i < 256; ++i)
        for (int k = 0; k < 4; ++k) ASSERT_EQ(pal[4 * i + k], 0) << i;
    // A row of 13 one-byte pixels is padded to 16 bytes.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 13; ++x) EXPECT_EQ(o.img->raster[y * 16 + x], x < 4 ? 1 : 0) << x << "," << y;
}

TEST(ImgReduceColors, OnlyTwentyFourBits) {
    Object o;
    const int32_t size[2] = {4, 4};
    ASSERT_EQ(ImgSetSize(o.img, size), KS_OK);
    ASSERT_EQ(ImgSetBitsPerPixel(o.img, 8), KS_OK);
    uint8_t *r = nullptr;
    ASSERT_EQ(ImgQueryData(o.img, &r), KS_OK);
    r[0] = 77;
    EXPECT_EQ(ImgReduceColors(o.img), KSERR_ILLEGAL_PARAMETER);
    EXPECT_EQ(o.img->bitsPerPixel, 8);
    // The refusal must leave the object as it was: same depth, same raster address, same content.
    EXPECT_EQ(o.img->raster, r);
    EXPECT_EQ(r[0], 77);
    EXPECT_EQ(ImgReduceColors(nullptr), KSERR_ILLEGAL_HANDLE);
}

TEST(ImgReduceColors, ManyColoursScaledBack) {
    Object o;
    std::mt19937 gen(4);
    Make24(o.img, 250, 200, [&](int, int, uint8_t *p) {
        for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(gen());
    });
    ASSERT_EQ(ImgReduceColors(o.img), KS_OK);
    // A palette of 255 entries spread over the whole range, and black at 255.
    int maxByte = 0;
    for (int i = 0; i < 255; ++i)
        for (int k = 0; k < 3; ++k) maxByte = std::max<int>(maxByte, o.img->palette[4 * i + k]);
    // With 50000 random pixels the precision drops to 127 or less, so a byte above 200 can only
    // appear if the palette was scaled back.
    EXPECT_GT(maxByte, 200);
    EXPECT_EQ(o.img->palette[4 * 255] | o.img->palette[4 * 255 + 1] | o.img->palette[4 * 255 + 2], 0);
    // Index 255 belongs to the extra black entry and must not be used by a pixel. 252 is the
    // stride of 250 one-byte pixels.
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 250; ++x) ASSERT_LT(o.img->raster[y * 252 + x], 255);
}

TEST(ImgReduceColors, TwoThreadsAtOnceLikeOneAfterTheOther) {
    // Exact colours well apart: the result does not depend on the time-seeded noise.
    auto fill = [](ImageObject *img, int shift) {
        Make24(img, 120, 90, [shift](int x, int y, uint8_t *p) {
            // Tiles of 10 x 10 pixels in nine colours; shift only changes which tile gets which
            // colour, giving the two objects different images.
            const int c = ((x / 10) + (y / 10) * 3 + shift) % 9;
            p[0] = static_cast<uint8_t>(c * 28);
            p[1] = static_cast<uint8_t>(255 - c * 28);
            p[2] = static_cast<uint8_t>((c * 90) % 256);
        });
    };
    Object s1, s2;
    fill(s1.img, 0);
    fill(s2.img, 4);
    ASSERT_EQ(ImgReduceColors(s1.img), KS_OK);
    ASSERT_EQ(ImgReduceColors(s2.img), KS_OK);
    for (int round = 0; round < 3; ++round) {
        Object t1, t2;
        fill(t1.img, 0);
        fill(t2.img, 4);
        KsRc r1 = 1, r2 = 1;
        std::thread a([&] { r1 = ImgReduceColors(t1.img); });
        std::thread b([&] { r2 = ImgReduceColors(t2.img); });
        a.join();
        b.join();
        // The return codes are checked here, after the joins, because a fatal assertion inside a
        // thread's lambda would leave only that lambda.
        ASSERT_EQ(r1, KS_OK);
        ASSERT_EQ(r2, KS_OK);
        EXPECT_EQ(Bytes(t1.img->raster, t1.img->raster + t1.img->rasterSize),
                  Bytes(s1.img->raster, s1.img->raster + s1.img->rasterSize));
        EXPECT_EQ(Bytes(t2.img->raster, t2.img->raster + t2.img->rasterSize),
                  Bytes(s2.img->raster, s2.img->raster + s2.img->rasterSize));
        // 1024 bytes are the 256 palette entries of 4 bytes each.
        EXPECT_EQ(std::memcmp(t1.img->palette, s1.img->palette, 1024), 0);
        EXPECT_EQ(std::memcmp(t2.img->palette, s2.img->palette, 1024), 0);
    }
}

TEST(ImgReduceColors, HostGeneratorUntouched) {
    Object o;
    // The values run up to 29 * 8 + 29 = 261 and wrap in the cast, so 261 is stored as 5.
    Make24(o.img, 30, 30, [](int x, int y, uint8_t *p) { p[0] = p[1] = p[2] = static_cast<uint8_t>(x * 8 + y); });
    std::srand(555);
    const int first = std::rand();
    // Seeding again restarts the sequence, so the next rand() returns first unless the reduction
    // in between reseeds the shared generator or draws from it.
    std::srand(555);
    ASSERT_EQ(ImgReduceColors(o.img), KS_OK);
    EXPECT_EQ(std::rand(), first);
}

}  // namespace
