// LZW decoder: the ISO 32000-1 example, code-width timing, clear codes, a full table, and
// round trips through a small EarlyChange-1 encoder written here.
#include "codecs/lzw.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr int CLEAR = 256;
constexpr int EOD = 257;

// Packs codes most significant bit first.
struct code_writer {
    bytes out;
    uint32_t acc = 0;
    int n = 0;
    void put(int code, int width) {
        for (int i = width - 1; i >= 0; i--) {
            acc = (acc << 1) | ((static_cast<uint32_t>(code) >> i) & 1);
            if (++n == 8) {
                out.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                n = 0;
            }
        }
    }
    bytes done() {
        if (n != 0) out.push_back(static_cast<uint8_t>(acc << (8 - n)));
        n = 0;
        return out;
    }
};

// EarlyChange 1 encoder: the width grows as soon as the next code to assign reaches 2^width.
// With `clear_when_full` a clear code follows the 4096th entry; otherwise the table stays full.
bytes lzw_encode(const bytes &in, bool clear_when_full = true, bool eod = true) {
    code_writer w;
    std::map<uint32_t, int> dict;
    int next = 258;
    int width = 9;
    int emitted = 0;  // codes since the last clear
    auto emit = [&](int code) {
        w.put(code, width);
        emitted++;
    };
    auto grow = [&] {
        if (next < 4096) next++;
        if (width < 12 && next >= (1 << width)) width++;
    };
    emit(CLEAR);
    emitted = 0;
    int cur = -1;
    for (uint8_t c : in) {
        if (cur < 0) {
            cur = c;
            continue;
        }
        const uint32_t key = static_cast<uint32_t>(cur) << 8 | c;
        auto it = dict.find(key);
        if (it != dict.end()) {
            cur = it->second;
            continue;
        }
        emit(cur);
        if (next < 4096) dict[key] = next;
        grow();
        if (next == 4096 && clear_when_full) {
            emit(CLEAR);
            emitted = 0;
            dict.clear();
            next = 258;
            width = 9;
        }
        cur = c;
    }
    if (cur >= 0) {
        emit(cur);
        // The decoder adds an entry for this last code too (unless it is the first after a
        // clear), and may widen before reading the end-of-data code.
        if (emitted > 1) grow();
    }
    if (eod) w.put(EOD, width);
    return w.done();
}

// Width of the n-th code after a clear: the first 10-bit code comes once entry 510 exists, the
// first 11-bit one once entry 1022 exists, the first 12-bit one once 2046 exists. Code n (n >= 1)
// adds entry 257 + n.
int width_of(int n) {
    if (257 + (n - 1) < 510) return 9;
    if (257 + (n - 1) < 1022) return 10;
    if (257 + (n - 1) < 2046) return 11;
    return 12;
}

struct result {
    int rc;
    uint64_t len;
    bytes out;
};

// src and dst in exact-size heap blocks, so that ASan sees any access past either end.
result run(const bytes &src, uint64_t capacity) {
    uint8_t *s = static_cast<uint8_t *>(malloc(src.empty() ? 1 : src.size()));
    if (!src.empty()) memcpy(s, src.data(), src.size());
    uint8_t *d = static_cast<uint8_t *>(malloc(capacity == 0 ? 1 : capacity));
    uint64_t len = 777;
    const int rc = lzw_decompress(s, src.size(), d, capacity, &len);
    result r{rc, len, rc == 0 ? bytes(d, d + len) : bytes{}};
    free(s);
    free(d);
    return r;
}

bytes str(const std::string &s) {
    return bytes(s.begin(), s.end());
}

bytes read_file(const char *path) {
    bytes out;
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return out;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    fclose(f);
    return out;
}

TEST(LzwDecompress, StandardExample) {
    // ISO 32000-1 §7.4.4.2: codes 256 45 258 258 65 259 66 257.
    const bytes src = {0x80, 0x0b, 0x60, 0x50, 0x22, 0x0c, 0x0c, 0x85, 0x01};
    const bytes want = {0x2d, 0x2d, 0x2d, 0x2d, 0x2d, 0x41, 0x2d, 0x2d, 0x2d, 0x42};
    result r = run(src, want.size());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(run(src, want.size() - 1).rc, -1);
    uint8_t dst[16];
    EXPECT_EQ(lzw_decompress(src.data(), src.size(), dst, sizeof dst, nullptr), 0);
    // The encoder below reproduces the example exactly.
    EXPECT_EQ(lzw_encode(want), src);
}

TEST(LzwDecompress, HandMadeCodeSequences) {
    struct row {
        const char *name;
        std::vector<int> codes;  // 9-bit codes
        std::string want;
    };
    const row rows[] = {
        {"only a clear", {CLEAR}, ""},
        {"no end-of-data", {CLEAR, 'A', 'B', 258}, "ABAB"},
        {"no leading clear", {'A', 258, EOD}, "AAA"},
        {"clear restarts the table", {CLEAR, 'A', 'B', 258, CLEAR, 'C', 258, EOD}, "ABABCCC"},
        {"code past the next free one", {CLEAR, 'A', 300, 259, EOD}, "AAAAAA"},
        {"end-of-data stops reading", {CLEAR, 'A', EOD, 'B'}, "A"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        code_writer w;
        for (int c : r.codes) w.put(c, 9);
        const result res = run(w.done(), 100);
        EXPECT_EQ(res.rc, 0);
        EXPECT_EQ(std::string(res.out.begin(), res.out.end()), r.want);
    }
    EXPECT_EQ(run({}, 10).rc, 0);
    EXPECT_EQ(run({}, 10).len, 0u);
}

// Literal codes only, with the widths fixed by the timing rule: the decoder must switch at
// exactly these places, and a KwKwK code right after each switch must decode.
TEST(LzwDecompress, WidthChangesAndFullTable) {
    for (int first_wide : {254, 766, 1790}) {
        SCOPED_TRACE(first_wide);
        code_writer w;
        bytes want;
        w.put(CLEAR, 9);
        for (int n = 0; n < first_wide; n++) {
            const int c = (n * 7) & 0xff;
            w.put(c, width_of(n));
            want.push_back(static_cast<uint8_t>(c));
        }
        ASSERT_EQ(width_of(first_wide - 1) + 1, width_of(first_wide));
        // The next free code: the previous string plus its own first byte.
        w.put(257 + first_wide, width_of(first_wide));
        want.push_back(want.back());
        want.push_back(want.back());
        w.put(EOD, width_of(first_wide + 1));
        const result r = run(w.done(), want.size());
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, want);
    }

    // 5000 codes: the table fills at code 3839 and stays at 12 bits; then a clear returns to
    // 9-bit codes with a fresh table.
    code_writer w;
    bytes want;
    w.put(CLEAR, 9);
    for (int n = 0; n < 5000; n++) {
        const int c = (n * 13 + 5) & 0xff;
        w.put(c, width_of(n));
        want.push_back(static_cast<uint8_t>(c));
    }
    w.put(4095, 12);  // the last entry: the string of the codes 3837 and 3838's first byte
    want.push_back(static_cast<uint8_t>((3837 * 13 + 5) & 0xff));
    want.push_back(static_cast<uint8_t>((3838 * 13 + 5) & 0xff));
    w.put(CLEAR, 12);
    w.put('x', 9);
    w.put(258, 9);
    w.put(EOD, 9);
    want.insert(want.end(), {'x', 'x', 'x'});
    const result r = run(w.done(), want.size());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, want);
}

std::vector<std::pair<std::string, bytes>> corpus() {
    std::vector<std::pair<std::string, bytes>> c;
    std::mt19937 rng(9);
    bytes random(30000);
    for (auto &b : random) b = static_cast<uint8_t>(rng());
    c.emplace_back("random", random);
    c.emplace_back("runs", bytes(20000, 'a'));  // KwKwK at every step
    bytes skewed(60000);
    for (auto &b : skewed) b = static_cast<uint8_t>("aaaabbc"[rng() % 7]);
    c.emplace_back("skewed", skewed);
    c.emplace_back("text", read_file(VARNEL_SOURCE_DIR "/README.md"));
    c.emplace_back("one byte", str("z"));
    c.emplace_back("two bytes", str("zz"));
    return c;
}

TEST(LzwDecompress, RoundTrips) {
    for (const auto &[name, data] : corpus()) {
        for (bool clear_when_full : {true, false}) {
            SCOPED_TRACE(name + (clear_when_full ? " clearing" : " full table"));
            const bytes z = lzw_encode(data, clear_when_full);
            result r = run(z, data.size());
            ASSERT_EQ(r.rc, 0);
            ASSERT_EQ(r.out, data);
            EXPECT_EQ(run(z, data.size() - 1).rc, -1);
            // Without the end-of-data code all complete codes still decode.
            r = run(lzw_encode(data, clear_when_full, false), data.size());
            ASSERT_EQ(r.rc, 0);
            ASSERT_EQ(r.out, data);
        }
    }
}

TEST(LzwDecompress, OverlongChainFails) {
    // Table run 1 leaves entry 300 with prefix 258. After a clear, a (corrupt) first code 300
    // makes the new entry 258 point at 300, and code 258 then walks 258 -> 300 -> 258 -> ...
    code_writer w;
    w.put(CLEAR, 9);
    for (int n = 0; n < 42; n++) w.put('a' + n % 20, 9);
    w.put(258, 9);
    w.put('q', 9);
    w.put(CLEAR, 9);
    w.put(300, 9);
    w.put('A', 9);
    w.put(258, 9);
    w.put(EOD, 9);
    EXPECT_EQ(run(w.done(), 100000).rc, -1);
}

TEST(LzwDecompress, HostileInputStaysInBounds) {
    const bytes data = read_file(VARNEL_SOURCE_DIR "/codecs/lzw.cpp");
    const bytes z = lzw_encode(data);
    for (size_t cut = 0; cut <= z.size(); cut++) {
        const result r = run(bytes(z.begin(), z.begin() + static_cast<long>(cut)), data.size());
        ASSERT_EQ(r.rc, 0) << "cut " << cut;
        ASSERT_LE(r.out.size(), data.size());
        ASSERT_TRUE(std::equal(r.out.begin(), r.out.end(), data.begin())) << "cut " << cut;
    }
    std::mt19937 rng(21);
    for (int i = 0; i < 3000; i++) {
        bytes src(rng() % 400);
        for (auto &b : src) b = static_cast<uint8_t>(rng());
        if (i % 2 == 1) {  // flipped bits in a real stream
            src = z;
            for (int k = 0; k < 3; k++)
                src[rng() % src.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        const uint64_t cap = rng() % 2 == 0 ? 1u << 16 : rng() % 64;
        const result r = run(src, cap);
        ASSERT_TRUE(r.rc == 0 || r.rc == -1);
        if (r.rc == 0) {
            ASSERT_LE(r.len, cap);
        }
    }
}

}  // namespace
