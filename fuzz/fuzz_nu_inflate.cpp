// Fuzz harness for the raw DEFLATE image-data inflater (RFC 1951) behind the PNG reader: the
// table-driven inflater must give exactly what the plain bit-at-a-time one gives.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/flate.h"
#include "tests/support/plain_codecs.h"

namespace {

constexpr uint64_t CAPACITY = uint64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t *dst = static_cast<uint8_t *>(malloc(CAPACITY));
    if (dst == nullptr) return 0;
    int64_t n = nu_inflate(data, size, dst, CAPACITY);
    if (n < -1 || n > static_cast<int64_t>(CAPACITY)) abort();
    uint8_t *ref = static_cast<uint8_t *>(malloc(CAPACITY));
    if (ref != nullptr) {
        if (plain::nu_inflate(data, size, ref, CAPACITY) != n) abort();
        if (n > 0 && memcmp(ref, dst, static_cast<size_t>(n)) != 0) abort();
        free(ref);
    }
    // A capacity of a single byte must fail or agree with the full-size result.
    uint8_t one = 0;
    int64_t small = nu_inflate(data, size, &one, 1);
    if (small != -1 && (small != n || (n == 1 && one != dst[0]))) abort();
    free(dst);
    return 0;
}
