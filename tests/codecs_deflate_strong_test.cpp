// The stronger encoder's streams, read back by system zlib: every effort, sizes from empty to
// several MB, data that favours each block type (stored for random bytes, fixed for short text,
// dynamic otherwise), long runs, far matches, and corpus files; and deflate_at, which chooses
// between it and nu_deflate by effort.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "codecs/flate.h"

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

// Encodes at `effort` and checks zlib gives the input back; returns the stream's size.
uint64_t round_trip(const bytes &in, int effort) {
    uint8_t *z = nullptr;
    uint64_t zl = 0;
    EXPECT_EQ(codecs::deflate_strong(in.data(), in.size(), &z, &zl, effort), 0);
    if (z == nullptr) return 0;
    bytes back(in.size() + 1);
    uLongf n = static_cast<uLongf>(back.size());
    const int rc = uncompress(back.data(), &n, z, static_cast<uLong>(zl));
    EXPECT_EQ(rc, Z_OK) << "size " << in.size() << " effort " << effort;
    EXPECT_EQ(n, in.size());
    EXPECT_TRUE(n == in.size() && (n == 0 || memcmp(back.data(), in.data(), n) == 0));
    free(z);
    return zl;
}

bytes text(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    const char *words[] = {"stream ",
                           "endobj ",
                           "0 0 1 rg ",
                           "BT /F1 12 Tf ",
                           "(Hello) Tj ",
                           "ET\n",
                           "q 1 0 0 1 72 720 cm ",
                           "Q\n",
                           "re f ",
                           "1.5 w "};
    bytes b;
    while (b.size() < n) {
        const char *w = words[rng() % 10];
        b.insert(b.end(), w, w + strlen(w));
        if (rng() % 7 == 0) b.push_back(static_cast<uint8_t>('0' + rng() % 10));
    }
    b.resize(n);
    return b;
}

TEST(DeflateStrong, EveryEffortOnMixedData) {
    std::mt19937 rng(1);
    bytes random(200000);
    for (auto &b : random) b = static_cast<uint8_t>(rng());
    bytes mixed = text(300000, 2);
    mixed.insert(mixed.end(), random.begin(), random.begin() + 50000);  // a stored stretch
    mixed.insert(mixed.end(), 100000, 0);                               // a long run
    const bytes t = text(120000, 3);
    mixed.insert(mixed.end(), t.begin(), t.end());  // matches reaching far back
    for (int effort = 0; effort <= 13; effort++) {
        SCOPED_TRACE("effort " + std::to_string(effort));
        round_trip(mixed, effort);
        // Random bytes go out stored: barely larger than the input.
        EXPECT_LT(round_trip(random, effort), random.size() + random.size() / 1000 + 64);
    }
}

TEST(DeflateStrong, SmallAndOddSizes) {
    const bytes t = text(70000, 4);
    for (size_t n = 0; n < 600; n++) {
        round_trip(bytes(t.begin(), t.begin() + static_cast<long>(n)), n % 2 == 0 ? 3 : 9);
        if (::testing::Test::HasFailure()) return;
    }
    for (size_t n : {size_t{1023}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{69999}})
        round_trip(bytes(t.begin(), t.begin() + static_cast<long>(n)), 10);
}

// More than one parsed piece of the largest size, by the near-optimal parse and by the lazy one
// (whose matches reach back across a piece's start), and a stream of several MB; at effort 5
// this is also where a search trusting the trees' order beyond its length went wrong.
TEST(DeflateStrong, LargeInputs) {
    bytes big = text(3u << 20, 5);
    std::mt19937 rng(6);
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<uint8_t>(rng());
    for (int effort : {5, 4, 1}) {
        SCOPED_TRACE("effort " + std::to_string(effort));
        round_trip(big, effort);
    }
}

// A random block repeated at a distance near the window's reach: found just inside it by both
// match finders (hash chains at effort 4, binary trees above), never reached from outside it.
TEST(DeflateStrong, MatchesAtTheWindowsEdge) {
    std::mt19937 rng(8);
    bytes block(1000);
    for (auto &b : block) b = static_cast<uint8_t>(rng());
    for (uint32_t dist : {32000u, 32767u, 32769u, 40000u}) {
        bytes in = block;
        while (in.size() < dist) in.push_back(static_cast<uint8_t>(rng()));
        in.insert(in.end(), block.begin(), block.end());
        for (int effort : {4, 8, 12}) {
            SCOPED_TRACE("distance " + std::to_string(dist) + " effort " + std::to_string(effort));
            const uint64_t size = round_trip(in, effort);
            if (dist < 32768)
                EXPECT_LT(size, in.size() - 900);  // the repeat costs a few matches
            else
                EXPECT_GT(size, in.size() - 100);  // the repeat is stored again
        }
    }
}

TEST(DeflateStrong, SmallerThanTheFixedEncoderAndZlib) {
    const bytes t = text(500000, 7);
    uint8_t *z = nullptr;
    uint64_t fixed = 0;
    ASSERT_EQ(nu_deflate(t.data(), t.size(), &z, &fixed), 0);
    free(z);
    uLongf z9 = compressBound(static_cast<uLong>(t.size()));
    bytes zb(z9);
    ASSERT_EQ(compress2(zb.data(), &z9, t.data(), static_cast<uLong>(t.size()), 9), Z_OK);
    const uint64_t strong = round_trip(t, 9);
    EXPECT_LT(strong, fixed);
    EXPECT_LT(strong, z9);
}

TEST(DeflateStrong, CorpusFiles) {
    const std::string dir = std::string(VARNEL_SHARED_DIR) + "/corpus";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) GTEST_SKIP() << "no corpus";
    int files = 0;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 4 || name.substr(name.size() - 4) != ".pdf") continue;
        bytes f = read_file(dir + "/" + name);
        if (f.size() > 400000) f.resize(400000);
        SCOPED_TRACE(name);
        round_trip(f, 2 + files % 10);
        files++;
        if (::testing::Test::HasFailure()) break;
    }
    closedir(d);
    EXPECT_GT(files, 10);
}

// deflate_at is nu_deflate at effort 0 and below, and the stronger encoder above, clamped as it
// clamps; its failures allocate nothing.
TEST(DeflateAt, ChoosesTheEncoderByEffort) {
    const bytes t = text(150000, 9);
    auto encode = [&](auto f) {
        uint8_t *z = nullptr;
        uint64_t zl = 0;
        EXPECT_EQ(f(&z, &zl), 0);
        bytes r(z, z + zl);
        free(z);
        return r;
    };
    const bytes fixed =
        encode([&](uint8_t **z, uint64_t *zl) { return nu_deflate(t.data(), t.size(), z, zl); });
    for (int effort : {-5, 0, 1, 4, 6, 12, 30}) {
        SCOPED_TRACE("effort " + std::to_string(effort));
        const bytes got = encode([&](uint8_t **z, uint64_t *zl) {
            return codecs::deflate_at(effort, t.data(), t.size(), z, zl);
        });
        if (effort <= 0) {
            EXPECT_EQ(got, fixed);
        } else {
            EXPECT_EQ(got, encode([&](uint8_t **z, uint64_t *zl) {
                          return codecs::deflate_strong(t.data(), t.size(), z, zl, effort);
                      }));
            EXPECT_NE(got, fixed);
        }
    }
    for (int effort : {0, 6}) {
        uint8_t sentinel = 0;
        uint8_t *z = &sentinel;
        uint64_t zl = 5;
        EXPECT_EQ(codecs::deflate_at(effort, nullptr, 3, &z, &zl), -1);
        EXPECT_EQ(codecs::deflate_at(effort, t.data(), 3, nullptr, &zl), -1);
        EXPECT_EQ(z, &sentinel);
        EXPECT_EQ(zl, 5u);
    }
}

TEST(DeflateStrong, RefusesMissingArguments) {
    uint8_t *z = nullptr;
    uint64_t zl = 0;
    EXPECT_EQ(codecs::deflate_strong(nullptr, 3, &z, &zl, 5), -1);
    EXPECT_EQ(codecs::deflate_strong(reinterpret_cast<const uint8_t *>("abc"), 3, nullptr, &zl, 5),
              -1);
    EXPECT_EQ(z, nullptr);
}

}  // namespace
