// Fuzz harness for the PNG reader (ISO/IEC 15948), with a lossless write-read round trip.
//
// The reader takes a path, so the bytes go to a temporary file first. Inputs whose IHDR promises
// more than a few megapixels are skipped (the reader allows 2^30), as are round trips of larger
// images; a decoded image written by the PNG writer must read back to the same pixels.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz_temp.h"
#include "images/png.h"

namespace {

constexpr uint64_t MAX_PIXELS = uint64_t{1} << 22;
constexpr uint64_t MAX_ROUND_TRIP_PIXELS = uint64_t{1} << 18;

// True when some "IHDR" (ISO/IEC 15948 §11.2.2: width and height follow, 4 bytes each) claims
// more than MAX_PIXELS; every occurrence counts, since the reader keeps the last IHDR.
bool header_too_large(const uint8_t *data, size_t size) {
    for (size_t i = 0; i + 12 <= size; ++i) {
        if (memcmp(data + i, "IHDR", 4) != 0) continue;
        const uint8_t *p = data + i + 4;
        uint64_t w = uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3];
        uint64_t h = uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16 | uint64_t{p[6]} << 8 | p[7];
        if (w > MAX_PIXELS || h > MAX_PIXELS || w * h > MAX_PIXELS) return true;
    }
    return false;
}

void round_trip(const uint8_t *rgba, int32_t w, int32_t h) {
    uint64_t len = 0;
    uint8_t *png = nu_png_encode(w, h, rgba, &len);
    if (png == nullptr) abort();
    char path[512];
    if (fuzz::write_temp(path, sizeof path, ".png", png, len)) {
        int32_t w2 = 0, h2 = 0;
        const char *error = nullptr;
        uint8_t *back = nu_png_decode(path, &w2, &h2, &error);
        remove(path);
        const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
        if (back == nullptr || w2 != w || h2 != h || memcmp(back, rgba, bytes) != 0) abort();
        free(back);
    }
    free(png);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (header_too_large(data, size)) return 0;
    char path[512];
    if (!fuzz::write_temp(path, sizeof path, ".png", data, size)) return 0;
    int32_t w = -1, h = -1;
    const char *error = nullptr;
    uint8_t *rgba = nu_png_decode(path, &w, &h, &error);
    remove(path);
    if (rgba == nullptr) {
        if (error == nullptr || w != 0 || h != 0) abort();
        return 0;
    }
    if (w <= 0 || h <= 0) abort();
    const uint64_t npix = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    if (npix <= MAX_ROUND_TRIP_PIXELS) round_trip(rgba, w, h);
    free(rgba);
    return 0;
}
