// Fuzz harness for the baseline JPEG decoder (ITU-T T.81), with an encode-decode round trip.
//
// The decoder refuses only frames above 200 megapixels, so inputs whose frame headers promise
// more than a few megapixels are skipped before decoding: they would spend the fuzzer's time and
// memory on pixels, not on parsing. Small decoded images are encoded again by both encoders,
// whose output the decoder must read back at the same size.
#include <stdint.h>
#include <stdlib.h>

#include "images/jpeg.h"

namespace {

constexpr uint64_t MAX_PIXELS = uint64_t{1} << 22;
constexpr uint64_t MAX_ROUND_TRIP_PIXELS = uint64_t{1} << 16;

// True when some SOFn marker segment (T.81 §B.2.2: FF Cn, length, P, Y, X) claims more than
// MAX_PIXELS. Every FF Cn byte pair counts, wherever it stands, so no frame slips past.
bool frame_too_large(const uint8_t *data, size_t size) {
    for (size_t i = 0; i + 9 <= size; ++i) {
        if (data[i] != 0xFF) continue;
        uint8_t m = data[i + 1];
        if (m < 0xC0 || m > 0xCF || m == 0xC4 || m == 0xC8 || m == 0xCC) continue;
        uint64_t h = uint64_t{data[i + 5]} << 8 | data[i + 6];
        uint64_t w = uint64_t{data[i + 7]} << 8 | data[i + 8];
        if (w * h > MAX_PIXELS) return true;
    }
    return false;
}

void round_trip(const uint8_t *rgba, int32_t w, int32_t h) {
    for (int grey = 0; grey < 2; ++grey) {
        uint64_t len = 0;
        uint8_t *jpg = grey != 0 ? jpeg::write_mem_grey(w, h, rgba, 55, &len)
                                 : nu_jpeg_write_mem(w, h, rgba, 55, &len);
        if (jpg == nullptr) abort();
        int32_t w2 = 0, h2 = 0;
        const char *error = nullptr;
        uint8_t *back = nu_jpeg_decode_impl(jpg, len, &w2, &h2, &error);
        if (back == nullptr || w2 != w || h2 != h) abort();
        free(back);
        free(jpg);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (frame_too_large(data, size)) return 0;
    int32_t w = -1, h = -1;
    const char *error = nullptr;
    uint8_t *rgba = nu_jpeg_decode_impl(data, size, &w, &h, &error);
    if (rgba == nullptr) {
        if (error == nullptr || error[0] == '\0' || w != 0 || h != 0) abort();
        return 0;
    }
    if (w <= 0 || h <= 0) abort();
    const uint64_t npix = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    // Every pixel is opaque; reading all of them also shows an undersized buffer to ASan.
    for (uint64_t i = 0; i < npix; ++i)
        if (rgba[i * 4 + 3] != 255) abort();
    if (npix <= MAX_ROUND_TRIP_PIXELS) round_trip(rgba, w, h);
    free(rgba);
    return 0;
}
