// The LZW decoder's string-copying path against the plain chain-walking decoder, byte for byte:
// code sequences that an encoder writes, corrupt ones (codes past the next free one, a generation
// that starts with a string code and so reaches stale chains), and every short capacity.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "codecs/lzw.h"
#include "support/plain_codecs.h"

namespace {

using bytes = std::vector<uint8_t>;

// Writes codes most significant bit first with the width the decoder expects (EarlyChange 1),
// tracking its next free code.
struct code_stream {
    bytes out;
    uint64_t acc = 0;
    int cnt = 0;
    int next_free = 258;
    int width = 9;
    bool first = true;
    void bits(int code, int w) {
        acc = acc << w | static_cast<uint64_t>(code);
        cnt += w;
        while (cnt >= 8) {
            out.push_back(static_cast<uint8_t>(acc >> (cnt - 8)));
            cnt -= 8;
        }
    }
    void put(int code) {
        bits(code, width);
        if (code == 256) {
            next_free = 258;
            width = 9;
            first = true;
            return;
        }
        if (code == 257) return;
        if (first) {
            first = false;
            return;
        }
        if (next_free < 4096) next_free++;
        if (width < 12 && next_free + 1 >= (1 << width)) width++;
    }
    bytes done() {
        if (cnt > 0) out.push_back(static_cast<uint8_t>(acc << (8 - cnt)));
        cnt = 0;
        return out;
    }
};

void same(const bytes &src, uint64_t capacity) {
    bytes a(capacity + 1, 0x11);
    bytes b(capacity + 1, 0x11);
    uint64_t la = 3;
    uint64_t lb = 3;
    const int ra = lzw_decompress(src.data(), src.size(), a.data(), capacity, &la);
    const int rb = plain::lzw_decompress(src.data(), src.size(), b.data(), capacity, &lb);
    ASSERT_EQ(ra, rb);
    ASSERT_EQ(la, lb);
    if (ra == 0) {
        ASSERT_TRUE(std::equal(a.begin(), a.begin() + static_cast<long>(la), b.begin()));
    }
}

// Random code sequences: mostly codes that exist (as an encoder would write), some literals,
// some one past the table (KwKwK), some far past it, and clears, some followed by a string code.
bytes random_codes(std::mt19937 &rng, int count, int corrupt_per_mille) {
    code_stream w;
    w.put(256);
    for (int i = 0; i < count; i++) {
        const uint32_t r = rng() % 1000;
        int code;
        if (w.first && r < static_cast<uint32_t>(corrupt_per_mille)) {
            code = 258 + static_cast<int>(rng() % 3000);  // a string code opening a generation
        } else if (r < static_cast<uint32_t>(corrupt_per_mille)) {
            code = w.next_free + 1 + static_cast<int>(rng() % 50);
        } else if (r < 15) {
            code = 256;
        } else if (r < 80 || w.first || w.next_free == 258) {
            code = static_cast<int>(rng() % 256);
        } else if (r < 130) {
            code = w.next_free;
        } else {
            code = 258 + static_cast<int>(rng() % static_cast<uint32_t>(w.next_free - 258));
        }
        if (code >= (1 << w.width)) code = (1 << w.width) - 1;
        w.put(code);
    }
    if (rng() % 2 == 0) w.put(257);
    return w.done();
}

TEST(FastLzw, MatchesThePlainDecoder) {
    std::mt19937 rng(2);
    for (int i = 0; i < 3000; i++) {
        const int count = static_cast<int>(rng() % (i < 100 ? 20000 : 900));
        const int corrupt = i % 3 == 0 ? 0 : static_cast<int>(rng() % 40);
        const bytes z = random_codes(rng, count, corrupt);
        SCOPED_TRACE("case " + std::to_string(i));
        same(z, i < 100 ? 1 << 22 : 1 << 17);
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(FastLzw, EveryTruncationAndShortCapacity) {
    std::mt19937 rng(3);
    const bytes z = random_codes(rng, 3000, 0);
    uint64_t full = 0;
    bytes out(1 << 22);
    ASSERT_EQ(lzw_decompress(z.data(), z.size(), out.data(), out.size(), &full), 0);
    for (size_t cut = 0; cut <= z.size(); cut++)
        same(bytes(z.begin(), z.begin() + static_cast<long>(cut)), full);
    for (uint64_t cap = 0; cap <= full; cap += 1 + cap / 50) same(z, cap);
}

TEST(FastLzw, RandomBytes) {
    std::mt19937 rng(4);
    for (int i = 0; i < 3000; i++) {
        bytes src(rng() % 2000);
        for (auto &b : src) b = static_cast<uint8_t>(rng());
        same(src, 1 + rng() % 20000);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
