// Structural similarity of two luma planes (Wang, Bovik, Sheikh, Simoncelli 2004).
//
// At each position the window gives the weighted means mu_a, mu_b, the variances s_a, s_b and
// the covariance s_ab (population moments: E[x^2] - E[x]^2 under the window's weights), and
//   SSIM = (2 mu_a mu_b + C1) (2 s_ab + C2) / ((mu_a^2 + mu_b^2 + C1) (s_a + s_b + C2)).
// The window is the 11 x 11 Gaussian of sigma 1.5 (radius 5, weights normalised to sum 1),
// which factors into one 11-tap filter along x and one along y. Only positions whose window lies
// inside the image are averaged, so no border rule is needed. Each row of the five moments
// (a, b, a^2, b^2, ab) is filtered along x once into a ring of the last 11 rows; the vertical
// taps then run over the ring, so the scratch is about 65 rows of w floats whatever the height.
// Floats hold the sums: the largest term, 255^2, keeps an absolute error near 0.004 in a
// variance, far under C2 = 58.5.
#include "images/ssim.h"

#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"

namespace images {

namespace {

constexpr int TAPS = SSIM_WINDOW;
constexpr int RADIUS = TAPS / 2;
constexpr int MOMENTS = 5;  // a, b, a^2, b^2, ab
constexpr double C1 = (0.01 * 255) * (0.01 * 255);
constexpr double C2 = (0.03 * 255) * (0.03 * 255);

// The Gaussian's taps, exp(-x^2 / (2 sigma^2)) for x = -5..5, normalised.
struct taps {
    float g[TAPS];
};

taps gaussian_taps() {
    taps t{};
    double w[TAPS];
    double sum = 0;
    for (int k = 0; k < TAPS; ++k) {
        const double x = k - RADIUS;
        w[k] = exp(-x * x / (2 * 1.5 * 1.5));
        sum += w[k];
    }
    for (int k = 0; k < TAPS; ++k) t.g[k] = static_cast<float>(w[k] / sum);
    return t;
}

// out[i] = g[5] * r[5][i] + g[0] * (r[0][i] + r[10][i]) + ... + g[4] * (r[4][i] + r[6][i]),
// the terms added in that order: the 11 taps over 11 rows (or, with r[k] = in + k, along one
// row) in one pass, so each input is loaded once and the sum stays in a register. Eight floats
// at a time in a vector of the compiler's own (the avx2 clone keeps it in one register); the
// tail takes the same operations in the same order, so every lane gives the scalar result.
typedef float v8f __attribute__((vector_size(32)));

// Each routine below is written once as an always-inlined body and compiled twice, for AVX2
// and for the baseline, the copy chosen at run time by the processor (as jpeg_dct.cpp chooses
// its transforms). Resolvers that run while the program is being loaded (ifuncs) are avoided:
// a sanitizer's runtime is not yet there to serve them.
//
// Read each time (a load of the processor model libgcc fills at start-up): a function-local
// static would need the C++ runtime's guards, which a C program linking the static library
// lacks.
bool has_avx2() {
    return __builtin_cpu_supports("avx2");
}

__attribute__((always_inline)) inline void taps11_body(float *__restrict out,
                                                       const float *const r[TAPS], const taps &t,
                                                       size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8f acc, lo, hi;
        memcpy(&acc, r[RADIUS] + i, sizeof acc);
        acc *= t.g[RADIUS];
        for (int k = 0; k < RADIUS; ++k) {
            memcpy(&lo, r[k] + i, sizeof lo);
            memcpy(&hi, r[TAPS - 1 - k] + i, sizeof hi);
            acc += t.g[k] * (lo + hi);
        }
        memcpy(out + i, &acc, sizeof acc);
    }
    for (; i < n; ++i) {
        float acc = t.g[RADIUS] * r[RADIUS][i];
        for (int k = 0; k < RADIUS; ++k) acc += t.g[k] * (r[k][i] + r[TAPS - 1 - k][i]);
        out[i] = acc;
    }
}

__attribute__((noinline, target("avx2"))) void taps11_avx2(float *__restrict out,
                                                           const float *const r[TAPS],
                                                           const taps &t, size_t n) {
    taps11_body(out, r, t, n);
}
__attribute__((noinline)) void taps11_plain(float *__restrict out, const float *const r[TAPS],
                                            const taps &t, size_t n) {
    taps11_body(out, r, t, n);
}
void taps11(float *__restrict out, const float *const r[TAPS], const taps &t, size_t n) {
    if (has_avx2())
        taps11_avx2(out, r, t, n);
    else
        taps11_plain(out, r, t, n);
}

// The products a^2, b^2 and ab of one row, into three rows of w; compiled twice as taps11 is,
// the result the same for both.
__attribute__((always_inline)) inline void products_body(const float *__restrict a,
                                                         const float *__restrict b, size_t w,
                                                         float *__restrict aa, float *__restrict bb,
                                                         float *__restrict ab) {
    for (size_t x = 0; x < w; ++x) {
        aa[x] = a[x] * a[x];
        bb[x] = b[x] * b[x];
        ab[x] = a[x] * b[x];
    }
}

__attribute__((noinline, target("avx2"))) void products_avx2(const float *a, const float *b,
                                                             size_t w, float *aa, float *bb,
                                                             float *ab) {
    products_body(a, b, w, aa, bb, ab);
}
__attribute__((noinline)) void products_plain(const float *a, const float *b, size_t w, float *aa,
                                              float *bb, float *ab) {
    products_body(a, b, w, aa, bb, ab);
}
void products(const float *a, const float *b, size_t w, float *aa, float *bb, float *ab) {
    if (has_avx2())
        products_avx2(a, b, w, aa, bb, ab);
    else
        products_plain(a, b, w, aa, bb, ab);
}

// Row y of a and b filtered along x into the five moment rows at `out` (each vw wide); the
// products are first made in `prod` (3 rows of w), a and b are filtered where they lie.
void filter_row(const float *a, const float *b, int32_t w, const taps &t, float *prod, float *out) {
    const size_t uw = static_cast<size_t>(w), vw = uw - (TAPS - 1);
    products(a, b, uw, prod, prod + uw, prod + 2 * uw);
    const float *in[MOMENTS] = {a, b, prod, prod + uw, prod + 2 * uw};
    for (int c = 0; c < MOMENTS; ++c) {
        float *__restrict o = out + static_cast<size_t>(c) * vw;
        // The taps are symmetric: tap k and tap 10 - k share a weight.
        const float *r[TAPS];
        for (int k = 0; k < TAPS; ++k) r[k] = in[c] + k;
        taps11(o, r, t, vw);
    }
}

// The index at each position of a row from its five filtered moments, in floats.
__attribute__((always_inline)) inline void index_row_body(const float *__restrict m, size_t vw,
                                                          float *__restrict map) {
    const float *ma = m, *mb = ma + vw, *maa = mb + vw, *mbb = maa + vw, *mab = mbb + vw;
    const float c1 = static_cast<float>(C1), c2 = static_cast<float>(C2);
    for (size_t x = 0; x < vw; ++x) {
        const float ua = ma[x], ub = mb[x];
        const float va = maa[x] - ua * ua, vb = mbb[x] - ub * ub, cab = mab[x] - ua * ub;
        map[x] =
            ((2 * ua * ub + c1) * (2 * cab + c2)) / ((ua * ua + ub * ub + c1) * (va + vb + c2));
    }
}

__attribute__((noinline, target("avx2"))) void index_row_avx2(const float *m, size_t vw,
                                                              float *map) {
    index_row_body(m, vw, map);
}
__attribute__((noinline)) void index_row_plain(const float *m, size_t vw, float *map) {
    index_row_body(m, vw, map);
}
void index_row(const float *m, size_t vw, float *map) {
    if (has_avx2())
        index_row_avx2(m, vw, map);
    else
        index_row_plain(m, vw, map);
}

}  // namespace

float *luma_plane(const uint8_t *px, int64_t stride, int comps, int32_t w, int32_t h) {
    if (px == nullptr || w <= 0 || h <= 0 || (comps != 1 && comps != 3 && comps != 4))
        return nullptr;
    float *out = mem::alloc_array<float>(static_cast<uint64_t>(w) * static_cast<uint64_t>(h));
    if (out == nullptr) return nullptr;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t *row = px + static_cast<ptrdiff_t>(y) * stride;
        float *o = out + static_cast<size_t>(y) * static_cast<size_t>(w);
        if (comps == 1) {
            for (int32_t x = 0; x < w; ++x) o[x] = row[x];
            continue;
        }
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t *p = row + static_cast<size_t>(x) * static_cast<size_t>(comps);
            o[x] = static_cast<float>(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]);
        }
    }
    return out;
}

float *luma_in_place(uint8_t *rgba, int32_t w, int32_t h) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    // Pixel i's float goes into the four bytes pixel i was read from, so nothing unread is
    // overwritten.
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *p = rgba + 4 * i;
        const float y = static_cast<float>(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]);
        memcpy(rgba + 4 * i, &y, sizeof y);
    }
    return reinterpret_cast<float *>(rgba);
}

namespace {

// ssim over plane a and either the float plane b or the 8-bit plane b8 (whose rows are turned
// into floats one at a time, as luma_plane turns one-component samples).
int ssim_planes(const float *a, const float *b, const uint8_t *b8, int32_t w, int32_t h,
                double *out) {
    *out = 0;
    if (a == nullptr || (b == nullptr && b8 == nullptr) || w < SSIM_WINDOW || h < SSIM_WINDOW)
        return SSIM_TOO_SMALL;
    const int32_t vw = w - (TAPS - 1);
    const size_t row_floats = static_cast<size_t>(vw) * MOMENTS;
    mem::owner<float> ring(mem::alloc_array<float>(row_floats * TAPS));
    mem::owner<float> acc(mem::alloc_array<float>(row_floats));
    mem::owner<float> prod(mem::alloc_array<float>(static_cast<uint64_t>(w) * MOMENTS));
    mem::owner<float> b_row(b8 != nullptr ? mem::alloc_array<float>(static_cast<uint64_t>(w))
                                          : nullptr);
    if (!ring || !acc || !prod || (b8 != nullptr && !b_row)) return SSIM_NO_MEMORY;
    const taps t = gaussian_taps();
    const size_t uw = static_cast<size_t>(w);
    float *__restrict sums = acc.get();
    double total = 0;
    for (int32_t y = 0; y < h; ++y) {
        float *slot = ring.get() + static_cast<size_t>(y % TAPS) * row_floats;
        const float *brow = nullptr;
        if (b8 != nullptr) {
            const uint8_t *src = b8 + static_cast<size_t>(y) * uw;
            for (size_t x = 0; x < uw; ++x) b_row[x] = static_cast<float>(src[x]);
            brow = b_row.get();
        } else {
            brow = b + static_cast<size_t>(y) * uw;
        }
        filter_row(a + static_cast<size_t>(y) * uw, brow, w, t, prod.get(), slot);
        if (y < TAPS - 1) continue;
        // Rows y - 10 .. y are in the ring: the window centred on row y - 5.
        const float *rows[TAPS];
        for (int k = 0; k < TAPS; ++k)
            rows[k] = ring.get() + static_cast<size_t>((y - (TAPS - 1) + k) % TAPS) * row_floats;
        // The vertical taps over whole rows (contiguous, so the compiler can vectorise them).
        taps11(sums, rows, t, row_floats);
        // The index in floats, in one vectorised pass; the row's sum in double, in order.
        float *map = prod.get();
        index_row(sums, static_cast<size_t>(vw), map);
        double row_sum = 0;
        for (int32_t x = 0; x < vw; ++x) row_sum += map[x];
        total += row_sum;
    }
    const int32_t vh = h - (TAPS - 1);
    *out = total / (static_cast<double>(vw) * static_cast<double>(vh));
    return SSIM_OK;
}

}  // namespace

int ssim(const float *a, const float *b, int32_t w, int32_t h, double *out) {
    return ssim_planes(a, b, nullptr, w, h, out);
}

int ssim_u8(const float *a, const uint8_t *b, int32_t w, int32_t h, double *out) {
    return ssim_planes(a, nullptr, b, w, h, out);
}

}  // namespace images
