// The DEFLATE encoders' shared bit writer against a bit-at-a-time packer across buffer growth.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <vector>

#include "codecs/flate_bits.h"

namespace {

// Fields of every width from a tiny first buffer: the eight-byte path, the byte-at-a-time path
// at a full buffer and its doubling, padding, and bytes copied at a boundary.
TEST(DeflateParts, BitWriterPacksLeastSignificantBitFirstAcrossGrowth) {
    std::mt19937 rng(9);
    std::vector<uint8_t> want;
    uint64_t nbits = 0;
    auto ref_put = [&](uint32_t v, uint32_t n) {
        for (uint32_t b = 0; b < n; b++, nbits++) {
            if (nbits % 8 == 0) want.push_back(0);
            want.back() |= static_cast<uint8_t>((v >> b & 1u) << (nbits % 8));
        }
    };
    flate::bit_writer w{};
    ASSERT_TRUE(flate::reserve(&w, 3));
    EXPECT_EQ(w.cap, 3u);
    std::vector<uint64_t> caps = {3};  // each size the buffer had after a put
    for (int i = 0; i < 5000; i++) {
        const uint32_t n = 1 + rng() % 32;
        const uint32_t v = n == 32 ? static_cast<uint32_t>(rng()) : rng() & ((1u << n) - 1);
        flate::put_bits(&w, v, n);
        ref_put(v, n);
        if (w.cap != caps.back()) caps.push_back(w.cap);
        if (i == 2500) {
            flate::pad_to_byte(&w);
            ref_put(0, (8 - nbits % 8) % 8);
            flate::drain(&w);
            ASSERT_EQ(w.cnt, 0u);
            const uint8_t raw[5] = {1, 2, 3, 250, 255};
            flate::copy_bytes(&w, raw, sizeof raw);
            for (uint8_t b : raw) ref_put(b, 8);
        }
    }
    flate::pad_to_byte(&w);
    ref_put(0, (8 - nbits % 8) % 8);
    flate::drain(&w);
    ASSERT_FALSE(w.failed);
    EXPECT_EQ(w.cnt, 0u);
    ASSERT_EQ(w.len, want.size());
    EXPECT_EQ(std::vector<uint8_t>(w.buf, w.buf + w.len), want);
    // The buffer grew by doubling, and only when a byte met a full buffer: it ends as the first
    // doubling of 3 that holds the stream.
    uint64_t cap = 3;
    while (cap < w.len) cap *= 2;
    EXPECT_EQ(w.cap, cap);
    for (size_t k = 1; k < caps.size(); k++) EXPECT_EQ(caps[k] % caps[k - 1], 0u);
    EXPECT_GT(caps.size(), 5u);
    free(w.buf);
}

}  // namespace
