// The DEFLATE encoder against its plain reference path, byte for byte: every small size, sizes
// around and across the 64 KiB chunk boundaries, data that stresses the match finder (long runs,
// ties between equally long candidates, matches reaching the window's edge), and corpus files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "codecs/flate.h"
#include "support/plain_codecs.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes read_file(const std::string &path) {
    bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    fclose(f);
    return out;
}

// Compares the two encoders on src[0..n), the input in an exact-size heap block.
void same(const uint8_t *src, size_t n) {
    uint8_t *in = static_cast<uint8_t *>(malloc(n == 0 ? 1 : n));
    if (n != 0) memcpy(in, src, n);
    uint8_t *a = nullptr;
    uint8_t *b = nullptr;
    uint64_t la = 0;
    uint64_t lb = 0;
    ASSERT_EQ(nu_deflate(in, n, &a, &la), 0);
    ASSERT_EQ(plain::nu_deflate(in, n, &b, &lb), 0);
    EXPECT_EQ(la, lb) << "size " << n;
    EXPECT_TRUE(la == lb && memcmp(a, b, la) == 0) << "size " << n;
    free(a);
    free(b);
    free(in);
}

// Inputs of several kinds: text-like, runs, random, and sparse repeats from up to 32 KiB back.
bytes kind(int k, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes b(n);
    for (size_t i = 0; i < n; i++) {
        switch (k) {
            case 0:
                b[i] = static_cast<uint8_t>("the quick brown fox  \n"[rng() % 22]);
                break;
            case 1:
                b[i] = static_cast<uint8_t>((i / (1 + rng() % 300)) % 3);
                break;
            case 2:
                b[i] = static_cast<uint8_t>(rng());
                break;
            default:
                // Copies from exactly 32767, 32768 and 32769 back, and periodic ties.
                b[i] = i >= 32769 && rng() % 4 != 0 ? b[i - 32767 - rng() % 3]
                                                    : static_cast<uint8_t>(i % 97 ^ (i >> 9));
                break;
        }
    }
    return b;
}

TEST(FastDeflate, EverySmallSize) {
    const bytes data = kind(0, 1500, 1);
    const bytes runs = kind(1, 1500, 2);
    for (size_t n = 0; n <= 1500; n++) {
        same(data.data(), n);
        same(runs.data(), n);
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(FastDeflate, SizesAcrossChunks) {
    constexpr size_t CHUNK = 65536;
    for (int k = 0; k < 4; k++) {
        const bytes data = kind(k, 4 * CHUNK + 1000, static_cast<uint32_t>(10 + k));
        std::vector<size_t> sizes;
        for (size_t n = CHUNK - 40; n <= CHUNK + 40; n++) sizes.push_back(n);
        for (size_t n = 2 * CHUNK - 3; n <= 2 * CHUNK + 3; n++) sizes.push_back(n);
        for (size_t n = 1; n < 4 * CHUNK + 1000; n = n * 3 / 2 + 7919) sizes.push_back(n);
        sizes.push_back(4 * CHUNK + 1000);
        for (size_t n : sizes) same(data.data(), n);
        if (::testing::Test::HasFailure()) return;
    }
}

// Long equal runs and repeated patterns: chains full of equally long candidates, where only
// the nearest may win, and matches cut at the chunk's end.
TEST(FastDeflate, TiesAndLongMatches) {
    bytes b;
    for (int r = 0; r < 3000; r++) {
        const char *w[] = {"abcabcabd", "abcabcabc", "zzzzzzzzzzzzzzzzz", "abcab"};
        b.insert(b.end(), w[r % 4], w[r % 4] + strlen(w[r % 4]));
    }
    b.insert(b.end(), 70000, 'q');
    same(b.data(), b.size());
    bytes zeros(300000, 0);
    same(zeros.data(), zeros.size());
}

// Chunks encoded on several threads and joined bit by bit give nu_deflate's bytes exactly.
TEST(FastDeflate, ThreadsGiveTheSameBytes) {
    constexpr size_t CHUNK = 65536;
    const bytes data = kind(0, 9 * CHUNK + 123, 21);
    const bytes mixed = kind(3, 5 * CHUNK, 22);
    for (const bytes *in : {&data, &mixed}) {
        for (size_t n : {size_t{0}, size_t{5}, CHUNK, CHUNK + 1, 3 * CHUNK - 1, in->size()}) {
            uint8_t *want = nullptr;
            uint64_t want_len = 0;
            ASSERT_EQ(nu_deflate(in->data(), n, &want, &want_len), 0);
            for (int threads : {0, 1, 2, 3, 8, 100}) {
                uint8_t *got = nullptr;
                uint64_t got_len = 0;
                ASSERT_EQ(codecs::deflate_threads(in->data(), n, &got, &got_len, threads), 0);
                EXPECT_TRUE(got_len == want_len && memcmp(got, want, want_len) == 0)
                    << "size " << n << " threads " << threads;
                free(got);
            }
            free(want);
        }
    }
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    EXPECT_EQ(codecs::deflate_threads(nullptr, 5, &out, &out_len, 4), -1);
    EXPECT_EQ(codecs::deflate_threads(data.data(), data.size(), nullptr, &out_len, 4), -1);
}

TEST(FastDeflate, CorpusFiles) {
    const std::string dir = std::string(VARNEL_SHARED_DIR) + "/corpus";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) GTEST_SKIP() << "no corpus";
    int files = 0;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 4 || name.substr(name.size() - 4) != ".pdf") continue;
        const bytes f = read_file(dir + "/" + name);
        SCOPED_TRACE(name);
        same(f.data(), f.size() < 600000 ? f.size() : 600000);
        files++;
        if (::testing::Test::HasFailure()) break;
    }
    closedir(d);
    EXPECT_GT(files, 10);
}

}  // namespace
