// PNG row unfiltering in place (ISO/IEC 15948 §9), one byte per pixel, filter bytes squeezed out.
//
// The contract describes the result as if each row's filter-type byte were removed by moving the
// whole rest of the buffer one place down. That costs rows × buffer length; here the rows are
// instead compacted in one forward pass and the bytes that the moves would have left behind are
// then put in place, so the whole buffer ends exactly as the moves would leave it, in linear time:
// after k moves, the input from offset k × (row_len + 1) on stands k places lower, and the last
// k bytes all repeat the buffer's last byte (each move leaves the final byte where it was).
#include "codecs/inflate.h"

#include <stdint.h>
#include <string.h>

namespace {

// ISO/IEC 15948 §9.4: the predictor nearest to left + above - upper_left, ties to left, then above.
// Unfilters row `cur` (n bytes) against `prev` (null for the first row).
void unfilter_row(uint8_t *cur, const uint8_t *prev, uint64_t n, int type) {
    for (uint64_t i = 0; i < n; i++) {
        const int left = i > 0 ? cur[i - 1] : 0;
        const int above = prev != nullptr ? prev[i] : 0;
        const int upper_left = prev != nullptr && i > 0 ? prev[i - 1] : 0;
        const int add = codecs::png_filter_add(type, left, above, upper_left);
        cur[i] = static_cast<uint8_t>(cur[i] + add);
    }
}

// Leaves the buffer as `moved` single-place moves would have: the input from `from` on stands at
// `to` = from - moved, and the last `moved` bytes repeat the final byte.
void settle_tail(uint8_t *buffer, uint64_t buffer_len, uint64_t from, uint64_t to, uint64_t moved) {
    if (moved == 0) return;
    const uint8_t final_byte = buffer[buffer_len - 1];
    memmove(buffer + to, buffer + from, buffer_len - from);
    memset(buffer + buffer_len - moved, final_byte, moved);
}

}  // namespace

extern "C" {

int inflate_png_unfilter(uint8_t *buffer, uint64_t buffer_len, int row_len) {
    if (row_len <= 0) return -1;
    const uint64_t n = static_cast<uint64_t>(row_len);
    const uint64_t stride = n + 1;
    if (buffer_len < stride) return 0;
    const uint64_t rows = buffer_len / stride;

    // Row k reads from k × stride and writes to k × n, always below what it still has to read,
    // and never reaches the input of row k + 1 nor the buffer's final byte.
    for (uint64_t k = 0; k < rows; k++) {
        const uint64_t in = k * stride;
        const uint64_t out = k * n;
        const int type = buffer[in];
        if (type > 4) {
            settle_tail(buffer, buffer_len, in, out, k);
            return -1;
        }
        memmove(buffer + out, buffer + in + 1, n);
        unfilter_row(buffer + out, k > 0 ? buffer + out - n : nullptr, n, type);
    }
    settle_tail(buffer, buffer_len, rows * stride, rows * n, rows);
    return 0;
}

}  // extern "C"
