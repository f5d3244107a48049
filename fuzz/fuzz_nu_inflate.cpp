// Fuzz harness for the raw DEFLATE image-data inflater (RFC 1951) behind the PNG reader.
#include <stdint.h>
#include <stdlib.h>

#include "codecs/flate.h"

namespace {

constexpr uint64_t CAPACITY = uint64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t *dst = static_cast<uint8_t *>(malloc(CAPACITY));
    if (dst == nullptr) return 0;
    int64_t n = nu_inflate(data, size, dst, CAPACITY);
    if (n < -1 || n > static_cast<int64_t>(CAPACITY)) abort();
    // A capacity of a single byte must fail or agree with the full-size result.
    uint8_t one = 0;
    int64_t small = nu_inflate(data, size, &one, 1);
    if (small != -1 && (small != n || (n == 1 && one != dst[0]))) abort();
    free(dst);
    return 0;
}
