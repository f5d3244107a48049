// Fuzz harness for the CCITT fax decoder (ITU-T T.4, T.6; ISO 32000-1 §7.4.6) under a 1 MiB
// output budget. The first five bytes choose the parameters, the rest is the coded data:
//   byte 0: bits 0-1 K (-1, 0, 1 or 4), 2 EncodedByteAlign, 3 EndOfLine, 4 BlackIs1,
//           5 EndOfBlock, 6-7 DamagedRowsBeforeError (0-3);
//   bytes 1-2: Columns - 1 (little-endian, modulo 4096); bytes 3-4: Rows (modulo 1024).
// Besides the sanitizers' checks: the result's size is its rows' and within the budget, the pad
// bits are 0, BlackIs1 complements the pixels, and without /Rows the rows given with it come
// first. The seeds (seeds/ccitt) are T.4 and T.6 strips made by libtiff's tiffcp from bilevel
// images, behind their parameter bytes; they are kept as they are.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/ccitt.h"

namespace {

constexpr uint64_t BUDGET = uint64_t{1} << 20;

struct run {
    int status;
    uint8_t *out;
    uint64_t len;
    int64_t rows;
};

run decode(const uint8_t *data, size_t size, const ccitt_params &p) {
    run r{};
    r.status = ccitt_decode(data, size, &p, BUDGET, &r.out, &r.len, &r.rows);
    if (r.status < CCITT_OK || r.status > CCITT_NO_MEMORY) abort();
    if (r.status != CCITT_OK && (r.out != nullptr || r.len != 0 || r.rows != 0)) abort();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    ccitt_params p;
    ccitt_params_default(&p);
    static constexpr int32_t ks[] = {-1, 0, 1, 4};
    p.k = ks[data[0] & 3];
    p.encoded_byte_align = (data[0] >> 2) & 1;
    p.end_of_line = (data[0] >> 3) & 1;
    p.black_is_1 = (data[0] >> 4) & 1;
    p.end_of_block = (data[0] >> 5) & 1;
    p.damaged_rows_before_error = data[0] >> 6;
    p.columns = 1 + ((data[1] | data[2] << 8) % 4096);
    p.rows = (data[3] | data[4] << 8) % 1024;
    const uint8_t *src = data + 5;
    const size_t n = size - 5;

    const run a = decode(src, n, p);
    if (a.status == CCITT_OK) {
        const uint64_t row = (static_cast<uint64_t>(p.columns) + 7) / 8;
        if (a.len != row * static_cast<uint64_t>(a.rows) || a.len > BUDGET) abort();
        if (p.rows > 0 && a.rows > p.rows) abort();
        const int pad = (8 - p.columns % 8) % 8;
        for (int64_t r = 0; r < a.rows; ++r) {
            if ((a.out[static_cast<uint64_t>(r + 1) * row - 1] & ((1u << pad) - 1)) != 0) abort();
        }
        ccitt_params inv = p;
        inv.black_is_1 = !p.black_is_1;
        const run b = decode(src, n, inv);
        if (b.status != CCITT_OK || b.len != a.len) abort();
        for (uint64_t i = 0; i < a.len; ++i) {
            const auto mask = static_cast<uint8_t>(i % row == row - 1 ? 0xFF << pad : 0xFF);
            if (b.out[i] != (~a.out[i] & mask)) abort();
        }
        free(b.out);
        if (p.rows > 0) {
            ccitt_params open = p;
            open.rows = 0;
            const run c = decode(src, n, open);
            if (c.status == CCITT_OK && (c.rows < a.rows || memcmp(c.out, a.out, a.len) != 0))
                abort();
            free(c.out);
        }
    }
    free(a.out);
    return 0;
}
