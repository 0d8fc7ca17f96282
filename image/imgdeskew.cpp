// Deskew of scanned bilevel pages: the skew of the text is estimated from one point per
// character-sized connected component (its middle column on its last raster row) by a Hough vote
// over 0.25-degree steps, and the page is turned back by that angle.
//
// The page is brought into bottom-up order before the detection, so the angle means the same for
// either row order; the working size is computed in 64 bits from a clamped resolution ratio and
// is the size the vote runs on; a page without a usable component is left unturned.
#include "imgops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include "imgbase_int.hpp"
#include "imgstat_int.hpp"
#include "ksmem.h"
#include "kssize.hpp"
#include "kstrace.h"

static const char KS_SRC[] = "imgdeskew";

namespace {

// Component box limits: width and height each above the first and below the second.
constexpr int32_t kMinComponent = 5;
constexpr int32_t kMaxComponent = 2000;
// Resolution ratios beyond these are taken as these.
constexpr double kMinRatio = 1.0 / 16.0;
constexpr double kMaxRatio = 16.0;

// For every byte value the 8 cells of its bits, most significant first: 1 white, 0 black.
struct CellExpansion {
    uint8_t b[256][8];
    constexpr CellExpansion() : b{} {
        for (int v = 0; v < 256; ++v)
            for (int i = 0; i < 8; ++i) b[v][i] = (v & (0x80 >> i)) ? 1 : 0;
    }
};
constexpr CellExpansion kCells;

// Row pointers followed by rows x columns zeroed elements of T, in one block.
template <typename T>
T **Matrix(int32_t rows, int32_t columns) {
    if (rows < 1 || columns < 1) return nullptr;
    uint64_t cells = 0, bytes = 0;
    if (!ks::MulU64(static_cast<uint64_t>(rows), static_cast<uint64_t>(columns), cells) ||
        !ks::MulU64(cells, sizeof(T), bytes) || !ks::AddU64(bytes, static_cast<uint64_t>(rows) * sizeof(T *), bytes) ||
        !ks::FitsU32(bytes))
        return nullptr;
    auto *block = static_cast<uint8_t *>(KsMemQueryTable()->allocZero(static_cast<uint32_t>(bytes)));
    if (!block) return nullptr;
    T **rowPtr = reinterpret_cast<T **>(block);
    T *data = reinterpret_cast<T *>(block + static_cast<uint64_t>(rows) * sizeof(T *));
    for (int32_t r = 0; r < rows; ++r) rowPtr[r] = data + static_cast<uint64_t>(r) * static_cast<uint64_t>(columns);
    return rowPtr;
}

void FreeWork(ImgSkewState *state) {
    if (state->ownCopy && state->raster) KsMemQueryTable()->free(state->raster);
    state->raster = nullptr;
    state->ownCopy = 0;
}

// One marked point, relative to the vote's centre.
struct Mark {
    int32_t dx, dy;
};

// The counters of one angle: rho = trunc(dx cos + dy sin) as computed in extended precision.
// The double sum differs from the extended one by far less than 1e-7 at these magnitudes, so it
// decides unless it lies that close to an integer, where the extended sum is formed.
struct AngleRow {
    const double *dx, *dy;
    const int32_t *ix, *iy;
    size_t n;
    int32_t *rho;
    int32_t *counters;
    uint32_t columns;
    int32_t radius;
    double boxX0, boxX1, boxY0, boxY1;  // the extremes of the marks' dx and dy
    uint32_t dirtyFrom = 0, dirtyTo = 0;  // outside these counters of both halves are 0

    // Fills the counters of the angle (two halves, even and odd marks, so that runs of marks on
    // one line do not wait for one another; a counter is the sum of its two halves); answers
    // the largest.
    int32_t Fill(double c, double s) {
        // Four marks at a time: v = dx c + dy s, t = trunc(v), near when |v - t| is within 1e-7 of 0 or 1.
        const __m128d vc = _mm_set1_pd(c), vs = _mm_set1_pd(s), lo = _mm_set1_pd(1e-7), hi = _mm_set1_pd(0.9999999);
        const __m128d sign = _mm_set1_pd(-0.0);
        const __m128i shift = _mm_set1_epi32(radius);
        // The near test is only gathered here; the few marks it catches are found again below.
        __m128d anyNear = _mm_setzero_pd();
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const __m128d v0 = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(dx + i), vc), _mm_mul_pd(_mm_loadu_pd(dy + i), vs));
            const __m128d v1 =
                _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(dx + i + 2), vc), _mm_mul_pd(_mm_loadu_pd(dy + i + 2), vs));
            const __m128i t0 = _mm_cvttpd_epi32(v0), t1 = _mm_cvttpd_epi32(v1);
            const __m128d f0 = _mm_andnot_pd(sign, _mm_sub_pd(v0, _mm_cvtepi32_pd(t0)));
            const __m128d f1 = _mm_andnot_pd(sign, _mm_sub_pd(v1, _mm_cvtepi32_pd(t1)));
            anyNear = _mm_or_pd(anyNear, _mm_or_pd(_mm_or_pd(_mm_cmplt_pd(f0, lo), _mm_cmpgt_pd(f0, hi)),
                                                   _mm_or_pd(_mm_cmplt_pd(f1, lo), _mm_cmpgt_pd(f1, hi))));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(rho + i), _mm_add_epi32(_mm_unpacklo_epi64(t0, t1), shift));
        }
        int nearAny = _mm_movemask_pd(anyNear);
        for (; i < n; ++i) {
            const double v = dx[i] * c + dy[i] * s;
            const int32_t t = static_cast<int32_t>(v);
            const double f = std::fabs(v - static_cast<double>(t));
            rho[i] = t + radius;
            nearAny |= (f < 1e-7) | (f > 0.9999999);
        }
        if (nearAny)
            for (size_t k = 0; k < n; ++k) {
                const double v = dx[k] * c + dy[k] * s;
                const double f = std::fabs(v - static_cast<double>(static_cast<int32_t>(v)));
                if ((f < 1e-7) | (f > 0.9999999))
                    rho[k] = radius + static_cast<int32_t>(static_cast<long double>(ix[k]) * c +
                                                           static_cast<long double>(iy[k]) * s);
            }
        // The counters the angle can touch: the projection of the marks' box, widened; only
        // they and those of the angle before are cleared, only they are summed.
        const double p0 = boxX0 * c + boxY0 * s, p1 = boxX0 * c + boxY1 * s, p2 = boxX1 * c + boxY0 * s,
                     p3 = boxX1 * c + boxY1 * s;
        const double pLo = std::min(std::min(p0, p1), std::min(p2, p3)), pHi = std::max(std::max(p0, p1), std::max(p2, p3));
        const uint32_t from = static_cast<uint32_t>(std::clamp<int64_t>(static_cast<int64_t>(std::floor(pLo)) - 2 + radius, 0, columns));
        const uint32_t to = static_cast<uint32_t>(std::clamp<int64_t>(static_cast<int64_t>(std::ceil(pHi)) + 3 + radius, from, columns));
        int32_t *even = counters, *odd = counters + columns;
        const uint32_t clearFrom = std::min(from, dirtyFrom), clearTo = std::max(to, dirtyTo);
        std::memset(even + clearFrom, 0, static_cast<size_t>(clearTo - clearFrom) * sizeof(int32_t));
        std::memset(odd + clearFrom, 0, static_cast<size_t>(clearTo - clearFrom) * sizeof(int32_t));
        dirtyFrom = from;
        dirtyTo = to;
        size_t k = 0;
        for (; k + 2 <= n; k += 2) {
            ++even[rho[k]];
            ++odd[rho[k + 1]];
        }
        if (k < n) ++even[rho[k]];
        // Sums and their largest, four counters at a time.
        __m128i top = _mm_setzero_si128();
        uint32_t j = from;
        for (; j + 4 <= to; j += 4) {
            const __m128i sum = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(even + j)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(odd + j)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(even + j), sum);
            const __m128i more = _mm_cmpgt_epi32(sum, top);
            top = _mm_or_si128(_mm_and_si128(more, sum), _mm_andnot_si128(more, top));
        }
        int32_t lanes[4];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), top);
        int32_t best = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
        for (; j < to; ++j) {
            even[j] += odd[j];
            best = std::max(best, even[j]);
        }
        return best;
    }
};

// The vote over the marks.  Each angle's counters are filled in a row of their own: first every
// angle's largest counter, then, for the angles whose largest reaches half of the overall one,
// the sum of the counters that do; the other angles sum to 0.  The counters are those of the
// full accumulator, which is never held.
KsRc Vote(const Mark *marks, size_t n, int32_t width, int32_t height, int32_t steps, int32_t *index) {
    if (steps < 2 || width < 1 || height < 1) return KSERR_ILLEGAL_PARAMETER;
    const double pi = 4.0 * std::atan(1.0);
    const double dTheta = pi / steps;
    const double w = width, h = height;
    const int32_t radius = static_cast<int32_t>(std::sqrt(w * w + h * h) * 0.5);
    const uint32_t columns = 2u * static_cast<uint32_t>(radius) + 1;
    uint64_t perMark = 2 * sizeof(double) + 3 * sizeof(int32_t), bytes = 0;
    if (!ks::MulU64(n ? n : 1, perMark, bytes) || !ks::FitsU32(bytes)) return KSERR_OUT_OF_MEMORY;
    const KsMemTable *mem = KsMemQueryTable();
    auto *counters = static_cast<int32_t *>(mem->allocZero(2 * columns * sizeof(int32_t)));
    auto *work = static_cast<uint8_t *>(mem->alloc(static_cast<uint32_t>(bytes)));
    auto *cosT = static_cast<double *>(mem->alloc(static_cast<uint32_t>(steps) * sizeof(double)));
    auto *sinT = static_cast<double *>(mem->alloc(static_cast<uint32_t>(steps) * sizeof(double)));
    auto *top = static_cast<int32_t *>(mem->allocZero(static_cast<uint32_t>(steps) * sizeof(int32_t)));
    auto *s = static_cast<int64_t *>(mem->allocZero(static_cast<uint32_t>(steps) * sizeof(int64_t)));
    KsRc rc = KS_OK;
    if (!counters) {
        rc = KSERR_OUT_OF_RESOURCES;
    } else if (!work || !cosT || !sinT || !top || !s) {
        rc = KSERR_OUT_OF_MEMORY;
    } else {
        const size_t m8 = n ? n : 1;
        auto *dx = reinterpret_cast<double *>(work);
        auto *dy = dx + m8;
        auto *ix = reinterpret_cast<int32_t *>(dy + m8);
        auto *iy = ix + m8;
        auto *rho = iy + m8;
        for (size_t i = 0; i < n; ++i) {
            ix[i] = marks[i].dx;
            iy[i] = marks[i].dy;
            dx[i] = marks[i].dx;
            dy[i] = marks[i].dy;
        }
        AngleRow row{dx, dy, ix, iy, n, rho, counters, columns, radius, 0, 0, 0, 0};
        for (size_t i = 0; i < n; ++i) {
            row.boxX0 = std::min(row.boxX0, dx[i]);
            row.boxX1 = std::max(row.boxX1, dx[i]);
            row.boxY0 = std::min(row.boxY0, dy[i]);
            row.boxY1 = std::max(row.boxY1, dy[i]);
        }
        for (int32_t j = 0; j < steps; ++j) {
            cosT[j] = std::cos(j * dTheta);
            sinT[j] = std::sin(j * dTheta);
        }
        int32_t m = 0;
        for (int32_t j = 0; j < steps; ++j) m = std::max(m, top[j] = row.Fill(cosT[j], sinT[j]));
        const double half = 0.5 * m;
        for (int32_t j = 0; j < steps; ++j) {
            if (top[j] < half) continue;
            row.Fill(cosT[j], sinT[j]);
            int64_t sum = 0;
            for (uint32_t i = 0; i < columns; ++i)
                if (counters[i] >= half) sum += counters[i];
            s[j] = sum;
        }
        int32_t best = 0;
        int64_t bestT = -1;
        for (int32_t j = 0; j < steps / 2; ++j) {
            const int64_t t = s[j] + s[j + steps / 2];
            if (t >= bestT) {
                bestT = t;
                best = j;
            }
        }
        *index = best;
    }
    mem->free(counters);
    mem->free(work);
    mem->free(cosT);
    mem->free(sinT);
    mem->free(top);
    mem->free(s);
    return rc;
}

// Grows a block of the memory table to hold at least n elements (doubling); false when it cannot.
template <typename T>
bool Reserve(T *&p, size_t &capacity, size_t n) {
    if (n <= capacity) return true;
    size_t c = capacity ? capacity : 1024;
    while (c < n) c *= 2;
    uint64_t bytes = 0;
    if (!ks::MulU64(c, sizeof(T), bytes) || !ks::FitsU32(bytes)) return false;
    auto *q = static_cast<T *>(KsMemQueryTable()->realloc(p, static_cast<uint32_t>(bytes)));
    if (!q) return false;
    p = q;
    capacity = c;
    return true;
}

// A run of component-coloured pixels of one row and the component it belongs to.
struct Run {
    int32_t start, end;  // columns start .. end - 1
    int32_t label;
};
struct Box {
    int32_t parent;
    int32_t minC, minR, maxC, maxR;
};

int32_t Find(Box *b, int32_t i) {
    while (b[i].parent != i) {
        b[i].parent = b[b[i].parent].parent;
        i = b[i].parent;
    }
    return i;
}

void Unite(Box *b, int32_t x, int32_t y) {
    x = Find(b, x);
    y = Find(b, y);
    if (x == y) return;
    if (y < x) std::swap(x, y);
    b[y].parent = x;
    b[x].minC = std::min(b[x].minC, b[y].minC);
    b[x].minR = std::min(b[x].minR, b[y].minR);
    b[x].maxC = std::max(b[x].maxC, b[y].maxC);
    b[x].maxR = std::max(b[x].maxR, b[y].maxR);
}

// The 8-connected components of the pixels of colour (1 white, 0 black) of a bilevel raster,
// from runs joined with those of the row before; the marks of the usable ones (the middle column
// of the box on its last row, each point once), relative to the vote's centre.  The same marks
// as filling every component of the pixel matrix.  false when memory runs out.
bool ComponentMarks(const uint8_t *raster, int32_t width, int32_t height, int32_t bytesPerLine, uint8_t colour,
                    Mark *&marks, size_t &count) {
    Run *prev = nullptr, *cur = nullptr;
    size_t prevCap = 0, curCap = 0, prevN = 0;
    Box *boxes = nullptr;
    size_t boxCap = 0, boxN = 0;
    bool ok = true;
    const uint8_t flip = colour ? 0x00 : 0xFF;  // set bits = component colour after the flip
    for (int32_t r = 0; r < height && ok; ++r) {
        const uint8_t *row = raster + static_cast<uint64_t>(r) * static_cast<uint64_t>(bytesPerLine);
        size_t curN = 0;
        // The first column from x on whose pixel is (want 1) or is not (want 0) of the colour;
        // width when there is none.
        auto seek = [&](int32_t from, bool want) {
            const uint64_t invert = (want ? 0 : ~uint64_t{0}) ^ (flip ? ~uint64_t{0} : 0);
            for (int64_t i = from; i < width; i += 64) {
                const size_t byte = static_cast<size_t>(i) >> 3;
                uint64_t w = 0;
                uint8_t next = 0;
                if (byte + 9 <= static_cast<size_t>(bytesPerLine)) {
                    std::memcpy(&w, row + byte, 8);
                    w = __builtin_bswap64(w);
                    next = row[byte + 8];
                } else {
                    for (size_t k = 0; k < 9; ++k) {
                        const uint8_t v = byte + k < static_cast<size_t>(bytesPerLine) ? row[byte + k] : 0;
                        if (k < 8)
                            w = (w << 8) | v;
                        else
                            next = v;
                    }
                }
                const unsigned sh = static_cast<unsigned>(i & 7);
                if (sh) w = (w << sh) | (next >> (8 - sh));
                w ^= invert;
                if (w) return static_cast<int32_t>(std::min<int64_t>(width, i + __builtin_clzll(w)));
            }
            return width;
        };
        int32_t x = 0;
        while (x < width && ok) {
            x = seek(x, true);
            if (x >= width) break;
            const int32_t start = x;
            x = seek(x, false);
            if (!(ok = Reserve(cur, curCap, curN + 1) && Reserve(boxes, boxCap, boxN + 1))) break;
            const int32_t label = static_cast<int32_t>(boxN);
            boxes[boxN++] = Box{label, start, r, x - 1, r};
            cur[curN++] = Run{start, x, label};
        }
        // Join with the runs of the row before that touch, diagonals included.
        size_t p = 0;
        for (size_t i = 0; i < curN && ok; ++i) {
            while (p < prevN && prev[p].end < cur[i].start) ++p;  // ends before start - 1 + 1
            for (size_t q = p; q < prevN && prev[q].start <= cur[i].end; ++q) Unite(boxes, cur[i].label, prev[q].label);
        }
        std::swap(prev, cur);
        std::swap(prevCap, curCap);
        prevN = curN;
    }
    KsMemQueryTable()->free(prev);
    KsMemQueryTable()->free(cur);
    count = 0;
    marks = nullptr;
    size_t markCap = 0;
    const int32_t cx0 = width / 2, cy0 = height / 2;
    for (size_t i = 0; i < boxN && ok; ++i) {
        if (boxes[i].parent != static_cast<int32_t>(i)) continue;
        const Box &b = boxes[i];
        const int32_t bw = b.maxC - b.minC, bh = b.maxR - b.minR;
        if (bw > kMinComponent && bw < kMaxComponent && bh > kMinComponent && bh < kMaxComponent) {
            if (!(ok = Reserve(marks, markCap, count + 1))) break;
            marks[count++] = Mark{(b.minC + b.maxC) / 2 - cx0, b.maxR - cy0};
        }
    }
    KsMemQueryTable()->free(boxes);
    if (!ok) {
        KsMemQueryTable()->free(marks);
        marks = nullptr;
        count = 0;
        return false;
    }
    // A point marked by two components counts once.
    std::sort(marks, marks + count, [](const Mark &a, const Mark &b) { return a.dy != b.dy ? a.dy < b.dy : a.dx < b.dx; });
    count = static_cast<size_t>(std::unique(marks, marks + count, [](const Mark &a, const Mark &b) {
                                    return a.dx == b.dx && a.dy == b.dy;
                                }) - marks);
    return true;
}

}  // namespace

extern "C" {

uint8_t **ImgByteMatrix(int32_t rows, int32_t columns) { return Matrix<uint8_t>(rows, columns); }
int32_t **ImgCounterMatrix(int32_t rows, int32_t columns) { return Matrix<int32_t>(rows, columns); }
void ImgFreeMatrix(void *matrix) {
    if (matrix) KsMemQueryTable()->free(matrix);
}

KsRc ImgSkewStateCreate(ImgSkewState **out, int32_t maxDimension, int32_t steps, int32_t resolutionX,
                        int32_t resolutionY) {
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    auto *state = static_cast<ImgSkewState *>(KsMemQueryTable()->allocZero(sizeof(ImgSkewState)));
    *out = state;
    if (!state) return KSERR_OUT_OF_MEMORY;
    state->maxDimension = maxDimension;
    state->steps = steps;
    state->resolutionX = resolutionX;
    state->resolutionY = resolutionY;
    return KS_OK;
}

KsRc ImgSkewStateFree(ImgSkewState *state) {
    if (!state) return KSERR_ILLEGAL_HANDLE;
    FreeWork(state);
    KsMemQueryTable()->free(state);
    return KS_OK;
}

KsRc ImgSkewWorkCopy(ImgSkewState *state, const uint8_t *raster, const int32_t size[2]) {
    const int64_t cx = size[0], cy = size[1], d = state->maxDimension;
    if (cx < 1 || cy < 1) return KSERR_ILLEGAL_PARAMETER;
    if (cx <= d && cy <= d) {
        state->width = static_cast<int32_t>(cx);
        state->height = static_cast<int32_t>(cy);
        state->bytesPerLine = static_cast<int32_t>(img::RowStride(cx, 1));
        state->raster = const_cast<uint8_t *>(raster);
        state->ownCopy = 0;
        return KS_OK;
    }
    double r = 1.0;
    if (state->resolutionX > 0 && state->resolutionY > 0)
        r = std::clamp(static_cast<double>(state->resolutionX) / state->resolutionY, kMinRatio, kMaxRatio);
    double w, h;
    if (cy >= cx) {
        h = std::trunc(static_cast<double>(d) * r);
        w = std::trunc(static_cast<double>(cx) * static_cast<double>(d) / static_cast<double>(cy));
    } else {
        w = static_cast<double>(d);
        h = std::trunc(static_cast<double>(cy) * static_cast<double>(d) / static_cast<double>(cx) * r);
    }
    if (!(w >= 1.0 && h >= 1.0 && w <= INT32_MAX && h <= INT32_MAX)) return KSERR_ILLEGAL_PARAMETER;
    uint32_t stride = 0, bytes = 0;
    // The working raster, its pixel matrix and its marks must each fit a signed 32-bit count.
    uint64_t cells = 0;
    if (!ImgComputeRasterSize(static_cast<int32_t>(w), static_cast<int32_t>(h), 1, &stride, &bytes) ||
        !ks::MulU64(static_cast<uint64_t>(w), static_cast<uint64_t>(h), cells) || !ks::FitsI32(cells))
        return KSERR_OUT_OF_MEMORY;
    auto *copy = static_cast<uint8_t *>(KsMemQueryTable()->allocZero(bytes));
    if (!copy) return KSERR_OUT_OF_MEMORY;
    const int32_t workSize[2] = {static_cast<int32_t>(w), static_cast<int32_t>(h)};
    ImgResample(copy, workSize, raster, size, 1);
    state->width = workSize[0];
    state->height = workSize[1];
    state->bytesPerLine = static_cast<int32_t>(stride);
    state->raster = copy;
    state->ownCopy = 1;
    return KS_OK;
}

void ImgBitsToMatrix(int32_t width, int32_t height, int32_t bytesPerLine, const uint8_t *raster, uint8_t **matrix,
                     uint32_t *black, uint32_t *white) {
    const uint32_t whole = static_cast<uint32_t>(width) / 8, k = static_cast<uint32_t>(width) % 8;
    uint64_t w = 0;
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t *row = raster + static_cast<uint64_t>(r) * static_cast<uint64_t>(bytesPerLine);
        uint8_t *cells = matrix[r];
        for (uint32_t i = 0; i < whole; ++i) {
            std::memcpy(cells + 8 * i, kCells.b[row[i]], 8);
            w += static_cast<uint64_t>(__builtin_popcount(row[i]));
        }
        if (k) {
            std::memcpy(cells + 8 * whole, kCells.b[row[whole]], k);
            w += static_cast<uint64_t>(__builtin_popcount(row[whole] & (0xFF00u >> k) & 0xFFu));
        }
    }
    *white = static_cast<uint32_t>(w);
    *black = static_cast<uint32_t>(static_cast<uint64_t>(width) * static_cast<uint64_t>(height) - w);
}

KsRc ImgFloodFill8(int32_t width, int32_t height, uint8_t **matrix, int32_t row, int32_t col, uint8_t newValue,
                   uint8_t colour, int32_t *stack, int32_t box[4]) {
    static const int32_t kDr[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
    static const int32_t kDc[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
    matrix[row][col] = newValue;
    int32_t minC = col, minR = row, maxC = col, maxR = row;
    uint64_t sp = 0;
    int32_t r = row, c = col;
    for (;;) {
        int32_t n = 0, rr = 0, cc = 0;
        for (; n < 8; ++n) {
            rr = r + kDr[n];
            cc = c + kDc[n];
            if (rr < 0 || rr >= height || cc < 0 || cc >= width) continue;
            if (matrix[rr][cc] == colour) break;
        }
        if (n < 8) {
            matrix[rr][cc] = newValue;
            stack[2 * sp] = r;
            stack[2 * sp + 1] = c;
            ++sp;
            minC = std::min(minC, cc);
            maxC = std::max(maxC, cc);
            minR = std::min(minR, rr);
            maxR = std::max(maxR, rr);
            r = rr;
            c = cc;
            continue;
        }
        if (sp == 0) break;
        --sp;
        r = stack[2 * sp];
        c = stack[2 * sp + 1];
    }
    box[0] = minC;
    box[1] = minR;
    box[2] = maxC;
    box[3] = maxR;
    return KS_OK;
}

KsRc ImgHoughSkew(int32_t width, int32_t height, uint8_t **marks, int32_t steps, int32_t *index) {
    if (steps < 2 || width < 1 || height < 1) return KSERR_ILLEGAL_PARAMETER;
    Mark *list = nullptr;
    size_t n = 0, capacity = 0;
    const int32_t cx0 = width / 2, cy0 = height / 2;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *row = marks[y], *p = row, *end = row + width;
        while ((p = static_cast<const uint8_t *>(std::memchr(p, 1, static_cast<size_t>(end - p)))) != nullptr) {
            if (!Reserve(list, capacity, n + 1)) {
                KsMemQueryTable()->free(list);
                return KSERR_OUT_OF_MEMORY;
            }
            list[n++] = Mark{static_cast<int32_t>(p - row) - cx0, y - cy0};
            if (++p >= end) break;
        }
    }
    const KsRc rc = Vote(list, n, width, height, steps, index);
    KsMemQueryTable()->free(list);
    return rc;
}

KsRc ImgDetectSkew(ImgSkewState *state, const int32_t size[2], const uint8_t *raster, float *angle) {
    if (angle) *angle = 0.0f;
    if (!state || !size || !raster || !angle) return KSERR_ILLEGAL_HANDLE;
    KsRc rc = ImgSkewWorkCopy(state, raster, size);
    if (rc != KS_OK) return rc;
    const int32_t w = state->width, h = state->height;
    uint64_t white = 0;
    for (int32_t r = 0; r < h; ++r)
        white += ImgCountRowBits(state->raster + static_cast<uint64_t>(r) * static_cast<uint64_t>(state->bytesPerLine), w);
    const uint64_t black = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) - white;
    // Components of the rarer colour (equal counts: black); a page of one colour has none.
    const uint8_t colour = white < black ? 1 : 0;
    if ((colour ? white : black) == 0) {
        FreeWork(state);
        return KSERR_OUT_OF_MEMORY;
    }
    Mark *marks = nullptr;
    size_t n = 0;
    const bool found = ComponentMarks(state->raster, w, h, state->bytesPerLine, colour, marks, n);
    FreeWork(state);
    if (!found) return KSERR_OUT_OF_RESOURCES;
    if (n == 0) {
        // Nothing to measure: the page stays as it is.
        KsMemQueryTable()->free(marks);
        return KS_OK;
    }
    int32_t k = 0;
    if (Vote(marks, n, w, h, state->steps, &k) != KS_OK) k = 0;
    KsMemQueryTable()->free(marks);
    float a = static_cast<float>(k * 180.0 / state->steps);
    if (a > 45.0f) a = static_cast<float>(a - 90.0);
    *angle = a;
    return KS_OK;
}

KsRc ImgDeskew(ImageObject *obj) {
    IMG_CHECK_OBJECT(obj);
    // The angle is measured on the bottom-up raster, the order in which rotation defines its turn.
    KsRc rc = ImgSetRowOrderInternal(obj, IMG_ROWS_BOTTOM_UP, 1);
    if (rc != KS_OK) return KS_REPORT(rc);
    uint8_t *raster = nullptr;
    if ((rc = img::ObtainRaster(obj, &raster, nullptr)) != KS_OK) return rc;
    ImgSkewState *state = nullptr;
    float angle = 0.0f;
    if (ImgSkewStateCreate(&state, obj->size[1], 720, obj->resolution.x, obj->resolution.y) == KS_OK) {
        // Bits are read at the bilevel stride, which no raster of this size is shorter than.
        ImgDetectSkew(state, obj->size, raster, &angle);
    }
    if (state) ImgSkewStateFree(state);
    if (angle != 0.0f) {
        rc = ImgRotate(obj, -static_cast<double>(angle));
        if (rc != KS_OK) return KS_REPORT(rc);
    }
    return KS_OK;
}

}  // extern "C"
