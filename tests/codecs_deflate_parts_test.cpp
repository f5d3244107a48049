// The DEFLATE encoders' shared parts on their own: the run-length coder of code lengths against
// the run rule nu_deflate's bytes were made with, canonical codes against RFC 1951's own
// examples, and the bit writer against a bit-at-a-time packer across buffer growth.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codecs/flate_bits.h"
#include "codecs/flate_impl.h"

namespace {

using runs = std::vector<std::pair<int, int>>;  // code-length symbol, extra-bits value

runs rle(const std::vector<uint16_t> &lens) {
    std::vector<flate::rle_sym> out(lens.size() + 1);
    const uint32_t k = flate::rle_lengths(lens.data(), static_cast<int>(lens.size()), out.data());
    runs r;
    for (uint32_t j = 0; j < k; j++) r.emplace_back(out[j].sym, out[j].extra);
    return r;
}

// The rule nu_deflate has always coded each code's lengths by: a run ends at a maximum count,
// and what comes next sets the next run's maximum and minimum counts (6 and 3 after a run of
// the same length, 138 and 3 before zeros, 7 and 4 otherwise); a run below its minimum goes out
// as single lengths, and a repeat of a length not just sent sends that length first.
runs run_limit_rule(const std::vector<uint16_t> &lens) {
    runs r;
    int prev = -1;
    int count = 0;
    int max_count = lens[0] == 0 ? 138 : 7;
    int min_count = lens[0] == 0 ? 3 : 4;
    for (size_t n = 0; n < lens.size(); n++) {
        const int cur = lens[n];
        const int next = n + 1 < lens.size() ? lens[n + 1] : -1;
        if (++count < max_count && cur == next) continue;
        if (count < min_count) {
            for (int i = 0; i < count; i++) r.emplace_back(cur, 0);
        } else if (cur != 0) {
            if (cur != prev) {
                r.emplace_back(cur, 0);
                count--;
            }
            r.emplace_back(16, count - 3);
        } else if (count <= 10) {
            r.emplace_back(17, count - 3);
        } else {
            r.emplace_back(18, count - 11);
        }
        count = 0;
        prev = cur;
        max_count = next == 0 ? 138 : cur == next ? 6 : 7;
        min_count = next == 0 || cur == next ? 3 : 4;
    }
    return r;
}

TEST(DeflateParts, RunLengthCoderFollowsTheRunLimitRule) {
    // Every short sequence over three lengths: how runs meet and how a repeat follows a repeat.
    const uint16_t alphabet[3] = {0, 3, 8};
    for (size_t n = 1; n <= 10; n++) {
        std::vector<uint16_t> lens(n);
        size_t combos = 1;
        for (size_t i = 0; i < n; i++) combos *= 3;
        for (size_t c = 0; c < combos; c++) {
            size_t v = c;
            for (size_t i = 0; i < n; i++, v /= 3) lens[i] = alphabet[v % 3];
            ASSERT_EQ(rle(lens), run_limit_rule(lens)) << "sequence " << c << " of length " << n;
        }
    }
    // Every run length up to past two of the longest zero repeat, between other lengths.
    const std::vector<std::vector<uint16_t>> sides = {{}, {0}, {5}, {2, 2}};
    for (uint16_t v : {uint16_t{0}, uint16_t{5}}) {
        for (int run = 1; run <= 300; run++) {
            for (const auto &before : sides) {
                for (const auto &after : sides) {
                    std::vector<uint16_t> lens = before;
                    lens.insert(lens.end(), static_cast<size_t>(run), v);
                    lens.insert(lens.end(), after.begin(), after.end());
                    ASSERT_EQ(rle(lens), run_limit_rule(lens))
                        << "run of " << run << " lengths " << v;
                }
            }
        }
    }
    // Sequences as codes have them: long stretches of zeros and of equal short lengths.
    std::mt19937 rng(3);
    for (int t = 0; t < 2000; t++) {
        std::vector<uint16_t> lens;
        const size_t n = 1 + rng() % 316;
        while (lens.size() < n) {
            const uint16_t l = rng() % 3 == 0 ? 0 : static_cast<uint16_t>(1 + rng() % 15);
            const size_t run = rng() % 4 == 0 ? rng() % 160 : rng() % 8;
            for (size_t i = 0; i <= run && lens.size() < n; i++) lens.push_back(l);
        }
        ASSERT_EQ(rle(lens), run_limit_rule(lens)) << "trial " << t;
    }
}

// Sixteen equally frequent symbols in each code, so that all their lengths are 4: the
// literal/length code's last four meet the distance code's sixteen.
TEST(DeflateParts, RepeatsCrossFromOneCodeIntoTheOtherOnlyWhenAsked) {
    flate::huff_code lit{};
    flate::huff_code dist{};
    std::vector<uint32_t> lf(flate::L_CODES, 0);
    std::vector<uint32_t> df(flate::D_CODES, 0);
    for (int s = 0; s < 12; s++) lf[static_cast<size_t>(s)] = 10;
    for (int s = 255; s <= 258; s++) lf[static_cast<size_t>(s)] = 10;
    for (int s = 0; s < 16; s++) df[static_cast<size_t>(s)] = 10;
    flate::build_code(&lit, lf.data(), flate::L_CODES, flate::MAX_BITS);
    flate::build_code(&dist, df.data(), flate::D_CODES, flate::MAX_BITS);
    ASSERT_EQ(lit.max_code, 258);
    ASSERT_EQ(dist.max_code, 15);

    std::vector<uint16_t> l(lit.len, lit.len + 259);
    std::vector<uint16_t> d(dist.len, dist.len + 16);
    std::vector<uint16_t> both = l;
    both.insert(both.end(), d.begin(), d.end());
    runs apart = rle(l);
    const runs dr = rle(d);
    apart.insert(apart.end(), dr.begin(), dr.end());
    const runs joined = rle(both);
    ASSERT_NE(apart, joined) << "the fixture must have a run across the two codes";

    for (bool cross : {false, true}) {
        SCOPED_TRACE(cross ? "one sequence" : "two sequences");
        flate::dyn_header h;
        flate::plan_header(&h, lit, dist, cross);
        EXPECT_EQ(h.nlit, 259);
        EXPECT_EQ(h.ndist, 16);
        runs got;
        for (uint32_t j = 0; j < h.nrle; j++) got.emplace_back(h.rle[j].sym, h.rle[j].extra);
        EXPECT_EQ(got, cross ? joined : apart);
        // The planned size is what put_header writes.
        flate::bit_writer w{};
        ASSERT_TRUE(flate::reserve(&w, 4096));
        flate::put_header(&w, h);
        EXPECT_EQ(w.len * 8 + w.cnt, h.bits);
        free(w.buf);
    }
}

TEST(DeflateParts, CanonicalCodesAreThoseOfRfc1951) {
    // RFC 1951 §3.2.2: lengths (3, 3, 3, 3, 3, 2, 4, 4) give 010 011 100 101 110 00 1110 1111.
    struct tcase {
        std::vector<uint16_t> lens;
        std::vector<uint32_t> codes;  // as written in the RFC, most significant bit first
    };
    const tcase cases[] = {
        {{3, 3, 3, 3, 3, 2, 4, 4}, {2, 3, 4, 5, 6, 0, 14, 15}},
        {{2, 1, 3, 3}, {2, 0, 6, 7}},  // RFC 1951 §3.2.2's A B C D example
        {{0, 1, 0, 2, 2}, {0, 0, 0, 2, 3}},
    };
    for (const tcase &c : cases) {
        std::vector<uint16_t> bits(c.lens.size(), 0xffff);
        flate::canonical_codes(c.lens.data(), static_cast<int>(c.lens.size()), bits.data());
        for (size_t s = 0; s < c.lens.size(); s++) {
            uint32_t reversed = 0;
            for (int b = 0; b < c.lens[s]; b++) reversed = reversed << 1 | (bits[s] >> b & 1u);
            EXPECT_EQ(reversed, c.codes[s]) << "symbol " << s;
        }
    }
    // RFC 1951 §3.2.6: the fixed literal/length code's first code of each length.
    std::vector<uint16_t> lens(flate::FIXED_L_CODES);
    for (int s = 0; s < flate::FIXED_L_CODES; s++)
        lens[static_cast<size_t>(s)] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    std::vector<uint16_t> bits(lens.size());
    flate::canonical_codes(lens.data(), flate::FIXED_L_CODES, bits.data());
    const std::pair<int, uint32_t> firsts[] = {{0, 0x30}, {143, 0xbf}, {144, 0x190}, {255, 0x1ff},
                                               {256, 0},  {279, 0x17}, {280, 0xc0},  {287, 0xc7}};
    for (const auto &[sym, code] : firsts) {
        const size_t s = static_cast<size_t>(sym);
        uint32_t reversed = 0;
        for (int b = 0; b < lens[s]; b++) reversed = reversed << 1 | (bits[s] >> b & 1u);
        EXPECT_EQ(reversed, code) << "symbol " << sym;
    }
}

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
