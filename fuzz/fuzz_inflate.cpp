// Fuzz harness for the zlib stream inflater (RFC 1950/1951), with a DEFLATE round trip.
//
// Any bytes are inflated into a 1 MiB buffer and the documented results are checked; the
// table-driven inflater must leave exactly what the plain one leaves (status, length and every
// byte of the buffer), also with a capacity cut to half the output. The same
// bytes, taken as data, are then compressed by the encoder and must come back whole through both
// inflaters (the zlib one, and the raw one on the stream's body), which fuzzes the encoder too;
// so must the stronger encoder's stream, at an effort the first byte picks.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/flate.h"
#include "codecs/inflate.h"
#include "tests/support/plain_codecs.h"

namespace {

constexpr uint64_t CAPACITY = uint64_t{1} << 20;
// Round trips stay short so that the encoder's per-call table reset does not dominate.
constexpr size_t MAX_ROUND_TRIP = 65536;

void round_trip(const uint8_t *data, size_t size, uint8_t *dst) {
    uint8_t *z = nullptr;
    uint64_t z_len = 0;
    if (nu_deflate(data, size, &z, &z_len) != 0) {
        if (z != nullptr) abort();  // a failure leaves nothing allocated
        return;
    }
    // The encoder's fast path gives the plain path's bytes.
    uint8_t *ref = nullptr;
    uint64_t ref_len = 0;
    if (plain::nu_deflate(data, size, &ref, &ref_len) != 0 || ref_len != z_len ||
        memcmp(ref, z, z_len) != 0)
        abort();
    free(ref);
    // RFC 1950: two header bytes, the DEFLATE body, a four-byte Adler-32.
    if (z_len < 6) abort();
    uint64_t out_len = 0;
    if (inflate_decompress(z, z_len, dst, CAPACITY, &out_len) != 0 || out_len != size ||
        memcmp(dst, data, size) != 0)
        abort();
    int64_t raw = nu_inflate(z + 2, z_len - 6, dst, CAPACITY);
    if (raw != static_cast<int64_t>(size) || memcmp(dst, data, size) != 0) abort();
    free(z);

    const int effort = size == 0 ? 1 : 1 + data[0] % 12;
    z = nullptr;
    if (codecs::deflate_strong(data, size, &z, &z_len, effort) != 0) {
        if (z != nullptr) abort();
        return;
    }
    if (inflate_decompress(z, z_len, dst, CAPACITY, &out_len) != 0 || out_len != size ||
        memcmp(dst, data, size) != 0)
        abort();
    free(z);
}

// Both inflaters into buffers of `capacity` that start alike must leave them alike.
void same_as_plain(const uint8_t *data, size_t size, uint64_t capacity) {
    uint8_t *a = static_cast<uint8_t *>(malloc(capacity + 1));
    uint8_t *b = static_cast<uint8_t *>(malloc(capacity + 1));
    if (a != nullptr && b != nullptr) {
        memset(a, 0x5a, capacity);
        memset(b, 0x5a, capacity);
        uint64_t la = 1;
        uint64_t lb = 2;
        if (codecs::inflate_run(data, size, a, capacity, &la) !=
                plain::inflate_run(data, size, b, capacity, &lb) ||
            la != lb || memcmp(a, b, capacity) != 0)
            abort();
    }
    free(a);
    free(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t *dst = static_cast<uint8_t *>(malloc(CAPACITY));
    if (dst == nullptr) return 0;
    uint64_t out_len = 12345;
    int rc = inflate_decompress(data, size, dst, CAPACITY, &out_len);
    if (rc == 0 ? out_len > CAPACITY : rc != -1 || out_len != 0) abort();
    same_as_plain(data, size, CAPACITY);
    if (rc == 0) same_as_plain(data, size, out_len / 2);
    if (size <= MAX_ROUND_TRIP) round_trip(data, size, dst);
    free(dst);
    return 0;
}
