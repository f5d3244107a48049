// Fuzz harness for the LZWDecode decoder (ISO 32000-1 §7.4.4), into a 1 MiB buffer: the
// string-copying decoder must give exactly what the plain chain-walking one gives.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/lzw.h"
#include "tests/support/plain_codecs.h"

namespace {

constexpr uint64_t CAPACITY = uint64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t *dst = static_cast<uint8_t *>(malloc(CAPACITY));
    if (dst == nullptr) return 0;
    uint64_t out_len = 0;
    int rc = lzw_decompress(data, size, dst, CAPACITY, &out_len);
    if (rc != 0 && rc != -1) abort();
    uint8_t *ref = static_cast<uint8_t *>(malloc(CAPACITY));
    if (ref != nullptr) {
        uint64_t ref_len = 0;
        if (plain::lzw_decompress(data, size, ref, CAPACITY, &ref_len) != rc) abort();
        if (rc == 0 && (ref_len != out_len || memcmp(ref, dst, out_len) != 0)) abort();
        free(ref);
    }
    if (rc == 0) {
        if (out_len > CAPACITY) abort();
        // Exactly the room the output needs must be enough, and give the same bytes.
        uint8_t *exact = static_cast<uint8_t *>(malloc(out_len + 1));
        if (exact != nullptr) {
            uint64_t again = 0;
            if (lzw_decompress(data, size, exact, out_len, &again) != 0 || again != out_len ||
                memcmp(exact, dst, out_len) != 0)
                abort();
            free(exact);
        }
    }
    free(dst);
    return 0;
}
