// Both table-driven inflaters against their plain bit-at-a-time paths, byte for byte: status,
// length and the whole output buffer (so a fast path writes nothing the plain one does not), on
// zlib and corpus streams, every truncation, every short capacity, and damaged streams.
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
#include "codecs/inflate.h"
#include "support/plain_codecs.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes zlib_compress(const bytes &in, int level, int strategy, int window = 15) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window, 8, strategy), Z_OK);
    bytes out(deflateBound(&z, in.size()) + 16);
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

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

// Runs both stream inflaters on src[0..len) in exact-size heap blocks (ASan sees any stray
// access) and compares everything they leave.
void same_stream(const uint8_t *src, size_t len, uint64_t capacity) {
    uint8_t *s = static_cast<uint8_t *>(malloc(len == 0 ? 1 : len));
    if (len != 0) memcpy(s, src, len);
    uint8_t *a = static_cast<uint8_t *>(malloc(capacity == 0 ? 1 : capacity));
    uint8_t *b = static_cast<uint8_t *>(malloc(capacity == 0 ? 1 : capacity));
    memset(a, 0xa5, capacity);
    memset(b, 0xa5, capacity);
    uint64_t la = 7;
    uint64_t lb = 9;
    const codecs::inflate_status ra = codecs::inflate_run(s, len, a, capacity, &la);
    const codecs::inflate_status rb = plain::inflate_run(s, len, b, capacity, &lb);
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(la, lb);
    EXPECT_EQ(memcmp(a, b, capacity), 0);
    const int64_t na = nu_inflate(s, len, a, capacity);
    const int64_t nb = plain::nu_inflate(s, len, b, capacity);
    EXPECT_EQ(na, nb);
    if (na > 0) {
        EXPECT_EQ(memcmp(a, b, static_cast<size_t>(na)), 0);
    }
    free(s);
    free(a);
    free(b);
}

// Same, and the raw inflater on the body of a zlib stream.
void same_all(const bytes &z, uint64_t capacity) {
    same_stream(z.data(), z.size(), capacity);
    if (z.size() > 2) {
        const bytes raw(z.begin() + 2, z.end());
        bytes a(capacity + 1, 0x5a);
        bytes b(capacity + 1, 0x5a);
        const int64_t na = nu_inflate(raw.data(), raw.size(), a.data(), capacity);
        const int64_t nb = plain::nu_inflate(raw.data(), raw.size(), b.data(), capacity);
        EXPECT_EQ(na, nb);
        if (na > 0) {
            EXPECT_TRUE(std::equal(a.begin(), a.begin() + na, b.begin()));
        }
    }
}

// Mixed data: text, runs, random bytes, and repeats from far back.
bytes mixed(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    bytes b;
    while (b.size() < n) {
        const uint32_t kind = rng() % 4;
        const size_t len = 1 + rng() % 300;
        for (size_t k = 0; k < len && b.size() < n; k++) {
            if (kind == 0)
                b.push_back(static_cast<uint8_t>(rng()));
            else if (kind == 1)
                b.push_back(static_cast<uint8_t>('a' + rng() % 7));
            else if (kind == 2 || b.size() < 40000)
                b.push_back(static_cast<uint8_t>(len));
            else
                b.push_back(b[b.size() - 32768 + rng() % 30]);
        }
    }
    return b;
}

TEST(FastInflate, ZlibStreamsOfEveryKind) {
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    std::vector<bytes> inputs = {bytes{}, bytes{1}, mixed(1, 300000), mixed(2, 5000)};
    bytes skewed(80000);  // long codes: sub-tables
    std::mt19937 rng(5);
    for (auto &b : skewed) {
        uint32_t r = rng();
        int k = 0;
        while ((r & 1) != 0 && k < 40) {
            r = r >> 1 | (rng() & 0x80000000u);
            k++;
        }
        b = static_cast<uint8_t>(k * 5);
    }
    inputs.push_back(skewed);
    for (const bytes &in : inputs) {
        for (int level : {0, 1, 6, 9}) {
            for (int strategy : strategies) {
                SCOPED_TRACE("size " + std::to_string(in.size()) + " level " +
                             std::to_string(level) + " strategy " + std::to_string(strategy));
                const bytes z = zlib_compress(in, level, strategy);
                same_all(z, in.size());
                same_all(z, in.size() + 1000);
                if (!in.empty()) same_all(z, in.size() - 1);
            }
        }
    }
    // Our own encoder's streams too.
    for (const bytes &in : inputs) {
        uint8_t *z = nullptr;
        uint64_t zl = 0;
        ASSERT_EQ(nu_deflate(in.data(), in.size(), &z, &zl), 0);
        same_all(bytes(z, z + zl), in.size());
        free(z);
    }
}

TEST(FastInflate, EveryTruncationAndEveryShortCapacity) {
    const bytes in = mixed(3, 9000);
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
        const bytes z = zlib_compress(in, 9, strategy);
        for (size_t cut = 0; cut <= z.size(); cut++) {
            SCOPED_TRACE("cut " + std::to_string(cut));
            same_all(bytes(z.begin(), z.begin() + static_cast<long>(cut)), in.size());
        }
        for (uint64_t cap = 0; cap <= in.size(); cap += 1 + cap / 64) {
            SCOPED_TRACE("capacity " + std::to_string(cap));
            same_all(z, cap);
        }
    }
}

// Real streams damaged: flipped bits, overwritten bytes, and spliced tails give every data error
// (bad codes, distances too far back, bad block headers) at every depth of a stream.
TEST(FastInflate, DamagedStreams) {
    std::mt19937 rng(11);
    const bytes base[] = {zlib_compress(mixed(4, 60000), 6, Z_DEFAULT_STRATEGY),
                          zlib_compress(mixed(5, 20000), 9, Z_FIXED),
                          zlib_compress(mixed(6, 20000), 1, Z_HUFFMAN_ONLY)};
    for (const bytes &z : base) {
        for (int i = 0; i < 400; i++) {
            bytes d = z;
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; e++) {
                const size_t at = 2 + rng() % (d.size() - 2);
                if (rng() % 2 == 0)
                    d[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                else
                    d[at] = static_cast<uint8_t>(rng());
            }
            same_all(d, 70000);
            if (::testing::Test::HasFailure()) return;
        }
    }
    // Random bytes after a valid header.
    for (int i = 0; i < 2000; i++) {
        bytes d(2 + rng() % 600);
        for (auto &b : d) b = static_cast<uint8_t>(rng());
        d[0] = 0x78;
        d[1] = 0x9c;
        same_all(d, 1 + rng() % 5000);
        if (::testing::Test::HasFailure()) return;
    }
}

// Every place in every corpus PDF that looks like a zlib header, inflated with the whole rest of
// the file as input: FlateDecode streams with whatever follows them.
TEST(FastInflate, CorpusStreams) {
    const std::string dir = std::string(VARNEL_SHARED_DIR) + "/corpus";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) GTEST_SKIP() << "no corpus";
    int streams = 0;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 4 || name.substr(name.size() - 4) != ".pdf") continue;
        const bytes f = read_file(dir + "/" + name);
        for (size_t i = 0; i + 2 < f.size(); i++) {
            if ((f[i] & 0x0f) != 8 || (f[i] >> 4) > 7 || ((f[i] << 8) | f[i + 1]) % 31 != 0)
                continue;
            const size_t n = f.size() - i;
            uint8_t *a = static_cast<uint8_t *>(malloc(1 << 22));
            uint8_t *b = static_cast<uint8_t *>(malloc(1 << 22));
            uint64_t la = 0;
            uint64_t lb = 0;
            const auto ra = codecs::inflate_run(f.data() + i, n, a, 1 << 22, &la);
            const auto rb = plain::inflate_run(f.data() + i, n, b, 1 << 22, &lb);
            EXPECT_EQ(ra, rb) << name << " at " << i;
            EXPECT_EQ(la, lb) << name << " at " << i;
            EXPECT_EQ(memcmp(a, b, la), 0) << name << " at " << i;
            const int64_t na = nu_inflate(f.data() + i + 2, n - 2, a, 1 << 22);
            const int64_t nb = plain::nu_inflate(f.data() + i + 2, n - 2, b, 1 << 22);
            EXPECT_EQ(na, nb) << name << " at " << i;
            if (na > 0) {
                EXPECT_EQ(memcmp(a, b, static_cast<size_t>(na)), 0);
            }
            if (ra == codecs::INFLATE_OK && la > 100) {
                streams++;
                // A short capacity and a cut in the middle, on real data.
                same_stream(f.data() + i, n, la / 2);
                same_stream(f.data() + i, (n < 4000 ? n : 4000) / 2, la);
            }
            free(a);
            free(b);
            if (::testing::Test::HasFailure()) {
                closedir(d);
                return;
            }
        }
    }
    closedir(d);
    EXPECT_GT(streams, 100);
}

}  // namespace
