// Area-averaging downsampling of 8-bit interleaved samples: an exact box filter.
//
// Both axes are measured on a common integer grid: along x, input pixel i spans
// [i * nw, (i + 1) * nw) and output pixel k spans [k * w, (k + 1) * w), so the overlap of the
// two is an integer weight and the weights under one output pixel sum to w (h along y). An
// output sample is sum(weight_x * weight_y * sample) / (w * h), rounded; with both sides at most
// 2^24 the sums stay below 2^56. The work is separable: each input row is summed horizontally
// once (a row straddling two output rows is reused), then added into the output row's
// accumulators with its vertical weight.
#include "images/resample.h"

#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"

namespace images {

namespace {

uint64_t overlap(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) {
    uint64_t lo = a0 > b0 ? a0 : b0, hi = a1 < b1 ? a1 : b1;
    return hi > lo ? hi - lo : 0;
}

// Horizontal weighted sums of one input row into sums[nw * n].
void sum_row(const uint8_t *row, uint32_t w, uint32_t nw, int n, uint64_t *sums) {
    const auto un = static_cast<uint64_t>(n);
    for (uint64_t k = 0; k < nw; k++) {
        uint64_t k0 = k * w, k1 = k0 + w;
        uint64_t x0 = k0 / nw, x1 = (k1 + nw - 1) / nw;
        uint64_t acc[4] = {0, 0, 0, 0};
        for (uint64_t x = x0; x < x1; x++) {
            uint64_t wt = overlap(x * nw, x * nw + nw, k0, k1);
            const uint8_t *px = row + x * un;
            for (uint64_t c = 0; c < un; c++) acc[c] += wt * px[c];
        }
        for (uint64_t c = 0; c < un; c++) sums[k * un + c] = acc[c];
    }
}

}  // namespace

int resample_area(const uint8_t *src, uint32_t w, uint32_t h, int n, uint32_t nw, uint32_t nh,
                  uint8_t **out) {
    *out = nullptr;
    if (src == nullptr || n < 1 || n > 4 || w == 0 || h == 0 || nw == 0 || nh == 0 || nw > w ||
        nh > h || w > RESAMPLE_MAX_SIDE || h > RESAMPLE_MAX_SIDE)
        return RESAMPLE_BAD_ARGS;
    const auto un = static_cast<uint64_t>(n);
    uint64_t row_bytes = 0, out_bytes = 0, sums_n = 0;
    if (!mem::mul_ok(uint64_t{w}, un, &row_bytes) || !mem::mul_ok(uint64_t{nw}, un, &sums_n) ||
        !mem::mul_ok(sums_n, uint64_t{nh}, &out_bytes))
        return RESAMPLE_BAD_ARGS;
    mem::owner<uint8_t> dst(mem::alloc_array<uint8_t>(out_bytes));
    mem::owner<uint64_t> hsum(mem::alloc_array<uint64_t>(sums_n));
    mem::owner<uint64_t> acc(mem::alloc_array<uint64_t>(sums_n));
    if (!dst || !hsum || !acc) return RESAMPLE_NO_MEMORY;
    const uint64_t total = uint64_t{w} * h;
    uint64_t have = UINT64_MAX;  // the input row whose sums are in hsum
    for (uint64_t j = 0; j < nh; j++) {
        uint64_t j0 = j * h, j1 = j0 + h;
        uint64_t y0 = j0 / nh, y1 = (j1 + nh - 1) / nh;
        memset(acc.get(), 0, static_cast<size_t>(sums_n * sizeof(uint64_t)));
        for (uint64_t y = y0; y < y1; y++) {
            uint64_t wt = overlap(y * nh, y * nh + nh, j0, j1);
            if (y != have) {
                sum_row(src + y * row_bytes, w, nw, n, hsum.get());
                have = y;
            }
            for (uint64_t i = 0; i < sums_n; i++) acc[i] += wt * hsum[i];
        }
        uint8_t *o = dst.get() + j * sums_n;
        for (uint64_t i = 0; i < sums_n; i++)
            o[i] = static_cast<uint8_t>((acc[i] + total / 2) / total);
    }
    *out = dst.release();
    return RESAMPLE_OK;
}

}  // namespace images
