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
    const double pi = 4.0 * std::atan(1.0);
    const double dTheta = pi / steps;
    const int32_t cx0 = width / 2, cy0 = height / 2;
    const double w = width, h = height;
    const int32_t radius = static_cast<int32_t>(std::sqrt(w * w + h * h) * 0.5);
    const int32_t columns = 2 * radius + 1;
    int32_t **acc = ImgCounterMatrix(steps, columns);
    if (!acc) return KSERR_OUT_OF_RESOURCES;
    auto *cosT = static_cast<double *>(KsMemQueryTable()->alloc(static_cast<uint32_t>(steps) * sizeof(double)));
    auto *sinT = static_cast<double *>(KsMemQueryTable()->alloc(static_cast<uint32_t>(steps) * sizeof(double)));
    auto *s = static_cast<int64_t *>(KsMemQueryTable()->allocZero(static_cast<uint32_t>(steps) * sizeof(int64_t)));
    auto *t = static_cast<int64_t *>(KsMemQueryTable()->allocZero(static_cast<uint32_t>(steps / 2 + 1) * sizeof(int64_t)));
    KsRc rc = KS_OK;
    if (!cosT || !sinT || !s || !t) {
        rc = KSERR_OUT_OF_MEMORY;
    } else {
        for (int32_t j = 0; j < steps; ++j) {
            cosT[j] = std::cos(j * dTheta);
            sinT[j] = std::sin(j * dTheta);
        }
        int32_t m = 0;
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t *row = marks[y];
            const uint8_t *p = row;
            const uint8_t *end = row + width;
            while ((p = static_cast<const uint8_t *>(std::memchr(p, 1, static_cast<size_t>(end - p)))) != nullptr) {
                const long double dx = static_cast<int32_t>(p - row) - cx0, dy = y - cy0;
                for (int32_t j = 0; j < steps; ++j) {
                    const int32_t rho = static_cast<int32_t>(dx * cosT[j] + dy * sinT[j]);
                    const int32_t v = ++acc[j][rho + radius];
                    if (v > m) m = v;
                }
                if (++p >= end) break;
            }
        }
        const double half = 0.5 * m;
        for (int32_t j = 0; j < steps; ++j) {
            int64_t sum = 0;
            for (int32_t i = 0; i < columns; ++i)
                if (acc[j][i] >= half) sum += acc[j][i];
            s[j] = sum;
        }
        int32_t best = 0;
        for (int32_t j = 0; j < steps / 2; ++j) {
            t[j] = s[j] + s[j + steps / 2];
            if (t[j] >= t[best]) best = j;
        }
        *index = best;
    }
    KsMemQueryTable()->free(cosT);
    KsMemQueryTable()->free(sinT);
    KsMemQueryTable()->free(s);
    KsMemQueryTable()->free(t);
    ImgFreeMatrix(acc);
    return rc;
}

KsRc ImgDetectSkew(ImgSkewState *state, const int32_t size[2], const uint8_t *raster, float *angle) {
    if (angle) *angle = 0.0f;
    if (!state || !size || !raster || !angle) return KSERR_ILLEGAL_HANDLE;
    KsRc rc = ImgSkewWorkCopy(state, raster, size);
    if (rc != KS_OK) return rc;
    const int32_t w = state->width, h = state->height;
    uint8_t **cells = ImgByteMatrix(h, w);
    if (!cells) {
        FreeWork(state);
        return KSERR_OUT_OF_RESOURCES;
    }
    uint32_t black = 0, white = 0;
    ImgBitsToMatrix(w, h, state->bytesPerLine, state->raster, cells, &black, &white);
    FreeWork(state);

    const uint8_t colour = white < black ? 1 : 0;
    const uint64_t count = colour ? white : black;
    uint64_t stackBytes = 0;
    int32_t *stack = nullptr;
    if (count > 0 && ks::MulU64(count, 2 * sizeof(int32_t), stackBytes) && ks::FitsU32(stackBytes))
        stack = static_cast<int32_t *>(KsMemQueryTable()->alloc(static_cast<uint32_t>(stackBytes)));
    if (!stack) {
        ImgFreeMatrix(cells);
        return KSERR_OUT_OF_MEMORY;
    }
    uint8_t **marks = ImgByteMatrix(h, w);
    if (!marks) {
        KsMemQueryTable()->free(stack);
        ImgFreeMatrix(cells);
        return KSERR_OUT_OF_RESOURCES;
    }
    uint64_t marked = 0;
    for (int32_t r = 0; r < h; ++r) {
        uint8_t *row = cells[r];
        for (int32_t c = 0; c < w; ++c) {
            if (row[c] != colour) continue;
            int32_t box[4];
            ImgFloodFill8(w, h, cells, r, c, 2, colour, stack, box);
            const int32_t bw = box[2] - box[0], bh = box[3] - box[1];
            if (bw > kMinComponent && bw < kMaxComponent && bh > kMinComponent && bh < kMaxComponent) {
                marks[box[3]][(box[0] + box[2]) / 2] = 1;
                ++marked;
            }
        }
    }
    KsMemQueryTable()->free(stack);
    ImgFreeMatrix(cells);
    if (marked == 0) {
        // Nothing to measure: the page stays as it is.
        ImgFreeMatrix(marks);
        return KS_OK;
    }
    int32_t k = 0;
    if (ImgHoughSkew(w, h, marks, state->steps, &k) != KS_OK) k = 0;
    ImgFreeMatrix(marks);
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
