// Deskew on synthetic pages: lines of text-like blocks drawn level, turned by known angles in
// both row orders; the detected angle lies within the vote's 0.25-degree step, the straightened
// page has the size its angle gives and measures level; pages without usable components stay.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "imgops_support.hpp"

namespace {

using namespace opstest;

// A level layout: words of blocks (width 8 to 16, height 14) on lines 40 pixels apart.
struct Layout {
    int w, h;
    std::vector<uint8_t> ink;  // one byte per pixel, row 0 at the top
    Layout(int w_, int h_, unsigned seed) : w(w_), h(h_), ink(size_t(w_) * h_, 0) {
        std::mt19937 gen(seed);
        for (int top = 60; top + 14 < h - 60; top += 40) {
            int x = 60 + int(gen() % 40);
            while (x < w - 80) {
                const int bw = 8 + int(gen() % 9);
                for (int y = top; y < top + 14; ++y)
                    for (int i = x; i < x + bw; ++i) ink[size_t(y) * w + i] = 1;
                x += bw + 5 + (gen() % 5 == 0 ? 14 : 0);
            }
        }
    }
    bool At(double x, double y) const {
        const long xi = std::lround(x), yi = std::lround(y);
        return xi >= 0 && yi >= 0 && xi < w && yi < h && ink[size_t(yi) * w + xi];
    }
};

// The layout turned counter-clockwise on screen by deg, as a bilevel raster in the given order.
std::vector<uint8_t> Page(const Layout &l, double deg, uint8_t order) {
    const double a = deg * 4.0 * std::atan(1.0) / 180.0, c = std::cos(a), s = std::sin(a);
    const size_t stride = CommonStride(l.w, 1);
    std::vector<uint8_t> r(stride * l.h, 0xFF);
    const double cx = l.w / 2.0, cy = l.h / 2.0;
    for (int y = 0; y < l.h; ++y) {
        const int row = order == IMG_ROWS_TOP_DOWN ? y : l.h - 1 - y;
        for (int x = 0; x < l.w; ++x) {
            // Screen coordinates with y up; turn back by -deg into the layout.
            const double dx = x - cx, dy = (l.h - 1 - y) - cy;
            const double lx = c * dx + s * dy + cx, ly = -s * dx + c * dy + cy;
            if (l.At(lx, l.h - 1 - ly)) SetBlack(&r[row * stride], x);
        }
    }
    return r;
}

float Detect(ImageObject *img) {
    uint8_t *r = nullptr;
    EXPECT_EQ(ImgQueryData(img, &r), 0u);
    ImgSkewState *st = nullptr;
    EXPECT_EQ(ImgSkewStateCreate(&st, img->size[1], 720, img->resolution.x, img->resolution.y), 0u);
    float a = 99.0f;
    EXPECT_EQ(ImgDetectSkew(st, img->size, r, &a), 0u);
    ImgSkewStateFree(st);
    return a;
}

struct PageCase {
    int w, h;
};

class Deskew : public ::testing::TestWithParam<PageCase> {};

TEST_P(Deskew, DetectsAndStraightensInBothRowOrders) {
    const PageCase pc = GetParam();
    const Layout layout(pc.w, pc.h, 17);
    for (double deg : {-5.0, -3.5, -2.0, -0.75, 0.0, 0.5, 1.25, 3.0, 4.25, 5.0}) {
        for (uint8_t order : {IMG_ROWS_BOTTOM_UP, IMG_ROWS_TOP_DOWN}) {
            const auto px = Page(layout, deg, order);
            Object img(MakeObject(pc.w, pc.h, 1, px, order));
            ASSERT_EQ(ImgSetRowOrder(img.get(), IMG_ROWS_BOTTOM_UP, 1), 0u);
            const float a = Detect(img.get());
            EXPECT_LE(std::fabs(a - deg), 0.25 + 1e-6) << deg << " order " << int(order) << ": " << a;

            Object page(MakeObject(pc.w, pc.h, 1, px, order));
            ASSERT_EQ(ImgDeskew(page.get()), 0u);
            int32_t want[2] = {pc.w, pc.h};
            const int32_t orig[2] = {pc.w, pc.h};
            if (a != 0.0f) ImgRotatedSize(want, orig, -static_cast<double>(a));
            int32_t size[2];
            ImgQuerySize(page.get(), size);
            EXPECT_EQ(size[0], want[0]) << deg;
            EXPECT_EQ(size[1], want[1]) << deg;
            uint8_t ro = 9;
            ImgQueryRowOrder(page.get(), &ro);
            EXPECT_EQ(ro, IMG_ROWS_BOTTOM_UP);
            EXPECT_LE(std::fabs(Detect(page.get())), 0.25 + 1e-6) << deg << " order " << int(order);
        }
    }
}

// A portrait page, and a landscape one that the detection reduces first.
INSTANTIATE_TEST_SUITE_P(Pages, Deskew, ::testing::Values(PageCase{1000, 1300}, PageCase{1400, 900}));

TEST(DeskewLeavesAlone, SpecksBlankPagesAndFrames) {
    const int w = 900, h = 1100;
    const size_t s = CommonStride(w, 1);
    std::mt19937 gen(5);
    std::vector<uint8_t> specks(s * h, 0xFF);
    // Specks of 3 x 3 in cells of 10 pixels, never touching one another.
    for (int cy = 0; cy + 10 <= h; cy += 10)
        for (int cx = 0; cx + 10 <= w; cx += 10) {
            if (gen() % 3) continue;
            const int x = cx + int(gen() % 5), y = cy + int(gen() % 5);
            for (int dy = 0; dy < 3; ++dy)
                for (int dx = 0; dx < 3; ++dx) SetBlack(&specks[(y + dy) * s], x + dx);
        }
    // Long thin strokes between the specks: wide but 1 pixel high; and a frame 2000 and more across.
    std::vector<uint8_t> strokes(specks);
    for (int y = 108; y < h - 100; y += 50)
        for (int x = 100; x < 400; ++x) SetBlack(&strokes[y * s], x);
    const int W = 2100, H = 2100;
    const size_t S = CommonStride(W, 1);
    std::vector<uint8_t> frame(S * H, 0xFF);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (x < 4 || y < 4 || x >= W - 4 || y >= H - 4) SetBlack(&frame[y * S], x);
    const struct {
        const std::vector<uint8_t> *px;
        int w, h;
    } cases[] = {{&specks, w, h}, {&strokes, w, h}, {nullptr, w, h}, {&frame, W, H}};
    for (const auto &c : cases) {
        Object img(MakeObject(c.w, c.h, 1, c.px ? *c.px : std::vector<uint8_t>{}));
        std::vector<uint8_t> before(CommonStride(c.w, 1) * c.h);
        ImgCopyDataOut(img.get(), before.data());
        ASSERT_EQ(ImgDeskew(img.get()), 0u);
        EXPECT_EQ(ImgQueryWidth(img.get()), c.w);
        EXPECT_EQ(ImgQueryHeight(img.get()), c.h);
        uint8_t *r = nullptr;
        ImgQueryData(img.get(), &r);
        EXPECT_EQ(std::memcmp(r, before.data(), before.size()), 0);
    }
    EXPECT_EQ(ImgDeskew(nullptr), KSERR_ILLEGAL_HANDLE);
}

TEST(DeskewParts, FillVoteAndWorkingCopy) {
    // 8-connected fill: a diagonal chain is one component; the box is its extent.
    uint8_t cells[5][6] = {{0, 1, 1, 1, 1, 1}, {1, 0, 1, 1, 1, 1}, {1, 1, 0, 1, 0, 1}, {1, 1, 1, 0, 1, 1},
                           {1, 1, 1, 1, 0, 1}};
    uint8_t *rows[5];
    for (int i = 0; i < 5; ++i) rows[i] = cells[i];
    int32_t stack[64], box[4];
    EXPECT_EQ(ImgFloodFill8(6, 5, rows, 0, 0, 2, 0, stack, box), 0u);
    EXPECT_EQ(box[0], 0);
    EXPECT_EQ(box[1], 0);
    EXPECT_EQ(box[2], 4);
    EXPECT_EQ(box[3], 4);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 6; ++j) EXPECT_NE(cells[i][j], 0) << i << "," << j;

    // Marks on a level row vote for index 0; on a rising diagonal of 1 in 4 for atan(0.25).
    for (double slope : {0.0, 0.25, -0.1}) {
        uint8_t **marks = ImgByteMatrix(300, 400);
        ASSERT_NE(marks, nullptr);
        for (int x = 20; x < 380; x += 9) marks[int(150 + slope * (x - 200))][x] = 1;
        int32_t k = -1;
        ASSERT_EQ(ImgHoughSkew(400, 300, marks, 720, &k), 0u);
        double a = k * 180.0 / 720;
        if (a > 45) a -= 90;
        EXPECT_LE(std::fabs(a - std::atan(slope) * 180 / (4 * std::atan(1.0))), 0.25) << slope << " " << k;
        ImgFreeMatrix(marks);
    }

    // A hostile resolution ratio is clamped: the working copy of a wide page stays bounded.
    std::vector<uint8_t> wide(CommonStride(400, 1) * 100, 0xFF);
    const int32_t size[2] = {400, 100};
    ImgSkewState *st = nullptr;
    ASSERT_EQ(ImgSkewStateCreate(&st, 100, 720, 100000, 1), 0u);
    ASSERT_EQ(ImgSkewWorkCopy(st, wide.data(), size), 0u);
    EXPECT_EQ(st->width, 100);
    EXPECT_EQ(st->height, 25 * 16);
    EXPECT_EQ(st->ownCopy, 1);
    EXPECT_EQ(ImgSkewStateFree(st), 0u);
    ASSERT_EQ(ImgSkewStateCreate(&st, 100, 720, -5, 3), 0u);
    ASSERT_EQ(ImgSkewWorkCopy(st, wide.data(), size), 0u);
    EXPECT_EQ(st->height, 25);
    EXPECT_EQ(ImgSkewStateFree(st), 0u);
    EXPECT_EQ(ImgSkewStateFree(nullptr), KSERR_ILLEGAL_HANDLE);
    float a = 1.0f;
    EXPECT_EQ(ImgDetectSkew(nullptr, size, wide.data(), &a), KSERR_ILLEGAL_HANDLE);
    EXPECT_EQ(a, 0.0f);
}

}  // namespace

namespace {

using namespace opstest;

// The detection by its definition: the pixel matrix, a depth-first fill of every component, a
// marks matrix, and the vote over the full accumulator with rho in extended precision.
float ReferenceAngle(const std::vector<uint8_t> &raster, int w, int h) {
    uint8_t **cells = ImgByteMatrix(h, w);
    uint32_t black = 0, white = 0;
    ImgBitsToMatrix(w, h, int32_t(CommonStride(w, 1)), raster.data(), cells, &black, &white);
    const uint8_t colour = white < black ? 1 : 0;
    if ((colour ? white : black) == 0) {
        ImgFreeMatrix(cells);
        return 0.0f;
    }
    std::vector<int32_t> stack(2 * size_t(colour ? white : black));
    uint8_t **marks = ImgByteMatrix(h, w);
    int marked = 0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            if (cells[r][c] != colour) continue;
            int32_t box[4];
            ImgFloodFill8(w, h, cells, r, c, 2, colour, stack.data(), box);
            const int bw = box[2] - box[0], bh = box[3] - box[1];
            if (bw > 5 && bw < 2000 && bh > 5 && bh < 2000) marks[box[3]][(box[0] + box[2]) / 2] = 1, ++marked;
        }
    ImgFreeMatrix(cells);
    float a = 0.0f;
    if (marked) {
        const int steps = 720;
        const double pi = 4.0 * std::atan(1.0), dt = pi / steps;
        const int cx0 = w / 2, cy0 = h / 2, R = int(std::sqrt(double(w) * w + double(h) * h) * 0.5);
        std::vector<std::vector<int>> acc(steps, std::vector<int>(2 * R + 1));
        int m = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (!marks[y][x]) continue;
                for (int j = 0; j < steps; ++j) {
                    const long double v = (long double)(x - cx0) * std::cos(j * dt) + (long double)(y - cy0) * std::sin(j * dt);
                    m = std::max(m, ++acc[j][int(v) + R]);
                }
            }
        std::vector<long> S(steps);
        for (int j = 0; j < steps; ++j)
            for (int v : acc[j])
                if (v >= 0.5 * m) S[j] += v;
        int k = 0;
        long best = -1;
        for (int j = 0; j < steps / 2; ++j)
            if (S[j] + S[j + steps / 2] >= best) best = S[j] + S[j + steps / 2], k = j;
        a = float(k * 180.0 / steps);
        if (a > 45.0f) a = float(a - 90.0);
    }
    ImgFreeMatrix(marks);
    return a;
}

TEST(DeskewDetection, EqualsTheMatrixFillAndTheFullVote) {
    std::mt19937 gen(23);
    for (int t = 0; t < 24; ++t) {
        const int w = 60 + int(gen() % 300), h = 50 + int(gen() % 300);
        const size_t s = CommonStride(w, 1);
        std::vector<uint8_t> r(s * h, 0xFF);
        // Blobs, strokes, touching shapes, rings; every fourth page mostly black.
        const int shapes = 5 + int(gen() % 60);
        for (int i = 0; i < shapes; ++i) {
            const int x0 = int(gen() % w), y0 = int(gen() % h), bw = 1 + int(gen() % 20), bh = 1 + int(gen() % 20);
            const bool ring = gen() % 4 == 0;
            for (int y = y0; y < std::min(h, y0 + bh); ++y)
                for (int x = x0; x < std::min(w, x0 + bw); ++x)
                    if (!ring || y == y0 || x == x0 || y == y0 + bh - 1 || x == x0 + bw - 1) SetBlack(&r[y * s], x);
        }
        for (int i = 0; i < 40; ++i) SetBlack(&r[(gen() % h) * s], int(gen() % w));
        if (t % 4 == 3)
            for (auto &b : r) b = uint8_t(~b);
        const int32_t size[2] = {w, h};
        ImgSkewState *st = nullptr;
        ASSERT_EQ(ImgSkewStateCreate(&st, std::max(w, h), 720, 0, 0), 0u);
        float a = 99.0f;
        const KsRc rc = ImgDetectSkew(st, size, r.data(), &a);
        ImgSkewStateFree(st);
        EXPECT_TRUE(rc == 0u || rc == KSERR_OUT_OF_MEMORY);
        EXPECT_EQ(a, ReferenceAngle(r, w, h)) << "page " << t << " " << w << " x " << h;
    }
}

}  // namespace

namespace {

using namespace opstest;

// A skewed page read as bits out of an 8-bit raster: the rotation refuses the depth (9), and
// the image stays as it was.
TEST(DeskewDepth, EightBitPageWithAnAngleIsRefusedByTheRotation) {
    const Layout layout(1000, 900, 3);
    const auto bits = Page(layout, 2.0, IMG_ROWS_BOTTOM_UP);
    std::vector<uint8_t> px(CommonStride(1000, 8) * 900, 0xFF);
    std::memcpy(px.data(), bits.data(), bits.size());
    Object img(MakeObject(1000, 900, 8, px));
    EXPECT_EQ(ImgDeskew(img.get()), KSERR_NOT_SUPPORTED);
    EXPECT_EQ(ImgQueryWidth(img.get()), 1000);
    uint8_t *r = nullptr;
    ImgQueryData(img.get(), &r);
    EXPECT_EQ(std::memcmp(r, px.data(), px.size()), 0);
}

}  // namespace
