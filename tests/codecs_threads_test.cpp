// The codecs run from several threads at once give exactly the sequential results: no call
// shares working state with another.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <thread>
#include <vector>

#include "codecs/flate.h"
#include "codecs/inflate.h"
#include "codecs/lzw.h"

namespace {

using bytes = std::vector<uint8_t>;

// What one round of every codec gives for one input.
struct outcome {
    bytes deflated;
    bytes inflated;
    int64_t raw = 0;
    bytes raw_out;
    int lzw_rc = 0;
    bytes lzw_out;
    bool operator==(const outcome &) const = default;
};

// Text-like data: words from a small alphabet, so that matches of every length and distance occur.
bytes make_input(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    bytes b;
    b.reserve(n);
    while (b.size() < n) {
        if (!b.empty() && rng() % 3 == 0) {
            const size_t dist = 1 + rng() % (b.size() < 4000 ? b.size() : 4000);
            const size_t len = 3 + rng() % 40;
            for (size_t k = 0; k < len && b.size() < n; k++) b.push_back(b[b.size() - dist]);
        } else {
            b.push_back(static_cast<uint8_t>('a' + rng() % 12));
        }
    }
    return b;
}

outcome run_all(const bytes &in) {
    outcome o;
    uint8_t *z = nullptr;
    uint64_t z_len = 0;
    if (nu_deflate(in.data(), in.size(), &z, &z_len) != 0) return o;
    o.deflated.assign(z, z + z_len);
    free(z);

    bytes out(in.size() + 16);
    uint64_t len = 0;
    if (inflate_decompress(o.deflated.data(), o.deflated.size(), out.data(), out.size(), &len) == 0)
        o.inflated.assign(out.begin(), out.begin() + static_cast<long>(len));
    o.raw = nu_inflate(o.deflated.data() + 2, o.deflated.size() - 6, out.data(), out.size());
    if (o.raw > 0) o.raw_out.assign(out.begin(), out.begin() + o.raw);

    // The input bytes as LZW codes: whatever they decode to is the same on every thread.
    len = 0;
    o.lzw_rc = lzw_decompress(in.data(), in.size(), out.data(), out.size(), &len);
    if (o.lzw_rc == 0) o.lzw_out.assign(out.begin(), out.begin() + static_cast<long>(len));
    return o;
}

TEST(CodecThreads, ConcurrentCallsMatchSequentialOnes) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 6;
    std::vector<bytes> inputs;
    std::vector<outcome> expected;
    for (int t = 0; t < THREADS; t++) {
        // Sizes across one and several 64 KiB chunks; fixed blocks come from zlib-free data too.
        inputs.push_back(
            make_input(static_cast<uint32_t>(t + 1), 20000 + 37000 * static_cast<size_t>(t)));
        expected.push_back(run_all(inputs.back()));
        ASSERT_EQ(expected.back().inflated, inputs.back());
        ASSERT_EQ(expected.back().raw_out, inputs.back());
    }
    std::vector<int> mismatches(THREADS, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < THREADS; t++) {
        pool.emplace_back([&, t] {
            for (int r = 0; r < ROUNDS; r++) {
                // Each thread takes every input in its own order.
                const int k = (t + r) % THREADS;
                if (!(run_all(inputs[static_cast<size_t>(k)]) == expected[static_cast<size_t>(k)]))
                    mismatches[static_cast<size_t>(t)]++;
            }
        });
    }
    for (auto &th : pool) th.join();
    for (int t = 0; t < THREADS; t++) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << t;
}

}  // namespace
