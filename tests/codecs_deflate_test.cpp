// nu_deflate: zlib (RFC 1950) streams checked with system zlib and with a block parser that
// exposes each block's code lengths and LZ77 items, so the encoder's fixed choices are visible.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codecs/flate.h"
#include "codecs/flate_impl.h"

namespace {

using bytes = std::vector<uint8_t>;

// A match is at least 3 bytes long, so length 0 is free to mark a literal: {0, 'x'} is the byte x,
// {258, 1} repeats the previous byte 258 times.
struct item {
    int length;  // 0: literal
    int value;   // literal byte or distance
    bool operator==(const item &o) const { return length == o.length && value == o.value; }
};

struct block {
    bool last = false;
    int type = -1;
    std::vector<int> cl_lens;    // by code-length symbol 0..18
    std::vector<int> lit_lens;   // HLIT entries
    std::vector<int> dist_lens;  // HDIST entries
    std::vector<item> items;
    size_t start = 0;  // offset of the block's first output byte
};

// ok turns true only after the last block, the stream length and the checksum have all passed.
// After a failure, blocks holds the blocks completed before it, while data may also hold bytes of
// the block that failed.
struct parsed {
    bool ok = false;
    std::string error;
    std::vector<block> blocks;
    bytes data;
};

// A strict reader of the streams nu_deflate writes: dynamic blocks only, codes must be valid.
class parser {
  public:
    // Keeps a reference, so the stream must outlive the parser. Use one parser per stream: run()
    // resets the position but not the overrun flag.
    explicit parser(const bytes &s) : s_(s) {}

    parsed run() {
        parsed r;
        // Two header bytes and four checksum bytes are the least a stream can have. Only the
        // header 0x78 0x01 is accepted, although zlib itself allows others.
        if (s_.size() < 6 || s_[0] != 0x78 || s_[1] != 0x01) return fail(r, "header");
        pos_ = 16;
        for (bool last = false; !last;) {
            block b;
            b.start = r.data.size();
            // Past the end of the input bits() gives 0, so the type reads as 0 and the next check
            // ends the loop.
            b.last = last = bits(1) != 0;
            b.type = static_cast<int>(bits(2));
            if (b.type != 2) return fail(r, "not a dynamic block");
            if (!dynamic(b, r.data)) return fail(r, err_);
            r.blocks.push_back(std::move(b));
        }
        // The checksum starts on a byte boundary. For the empty input the block ends at bit 16 +
        // 92 = 108, which rounds up to 112, byte 14.
        pos_ = (pos_ + 7) / 8 * 8;
        size_t at = pos_ / 8;
        // Exactly four bytes must be left, so trailing bytes are an error and the four reads below
        // stay in range.
        if (at + 4 != s_.size()) return fail(r, "stream length");
        uint32_t want = (uint32_t{s_[at]} << 24) | (uint32_t{s_[at + 1]} << 16) |
                        (uint32_t{s_[at + 2]} << 8) | s_[at + 3];
        // Adler-32 starts from 1, which is also its value for no data. The stream stores it high
        // byte first, unlike the bit fields of the blocks.
        uLong a = adler32(1, r.data.data(), static_cast<uInt>(r.data.size()));
        if (want != a) return fail(r, "adler");
        r.ok = !over_;
        return r;
    }

  private:
    // A canonical Huffman code: count[l] is the number of codes of length l, and syms lists the
    // symbols by length, then by value. That order alone fixes the codes, so no code values are
    // stored.
    struct code {
        int count[16] = {};
        std::vector<int> syms;
    };

    parsed fail(parsed &r, const std::string &e) {
        r.ok = false;
        r.error = e;
        return r;
    }

    // The first bit read becomes bit 0 of the result: the bits 0, 1, 1 give 6. Zero bits give 0
    // and move nothing. Running out drops the bits already collected, returns 0 and sets over_,
    // which stays set so that callers can check it later.
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, pos_++) {
            if (pos_ / 8 >= s_.size()) {
                over_ = true;
                return 0;
            }
            v |= ((s_[pos_ / 8] >> (pos_ % 8)) & 1u) << i;
        }
        return v;
    }

    // Lengths must be 0 to 15, the range of count. Lengths {2, 1, 0, 2} give syms {1, 0, 3}, which
    // stand for the codes 0, 10 and 11; symbol 2 has length 0 and gets no code.
    static code make(const std::vector<int> &lens) {
        code c;
        for (int l : lens) c.count[l]++;
        c.count[0] = 0;
        for (int l = 1; l < 16; l++) {
            for (size_t s = 0; s < lens.size(); s++) {
                if (lens[s] == l) c.syms.push_back(static_cast<int>(s));
            }
        }
        return c;
    }

    // Reads one bit at a time, high bit of the code first. first is the lowest code of the current
    // length and index the place of its symbol in syms. With the code of lengths {2, 1, 0, 2}, the
    // bits 1, 1 miss at length 1, then at length 2 give cd = 3, first = 2, index = 1, so syms[2] =
    // 3. Returns -1 at the end of input or when 15 bits match no code.
    int decode(const code &c) {
        int cd = 0, first = 0, index = 0;
        for (int l = 1; l < 16; l++) {
            cd |= static_cast<int>(bits(1));
            if (over_) return -1;
            if (cd - c.count[l] < first) return c.syms[static_cast<size_t>(index + cd - first)];
            index += c.count[l];
            // A miss means cd >= first + count[l], so after both are doubled cd is still at least
            // first, and the index into syms cannot fall below index.
            first = (first + c.count[l]) << 1;
            cd <<= 1;
        }
        return -1;
    }

    // Reads one block after its 3 header bits: the counts, the code-length code, the two sets of
    // lengths, then the items up to end-of-block. Output goes onto out, which already holds the
    // earlier blocks. Returns false with the reason in err_.
    bool dynamic(block &b, bytes &out) {
        // Code-length lengths are sent in this order, with the rarely needed ones last, so the
        // sender can stop early; those not sent stay 0.
        static const int order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};
        // Indexed by symbol - 257. Length 94 is symbol 278, base 83 plus 11 in 4 extra bits.
        // Length 258 has its own symbol 285 with no extra bits.
        static const int lbase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const int lext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        // Indexed by distance symbol. Symbol 4 has base 5 and one extra bit, so it covers 5 and 6;
        // symbol 29 has base 24577 and 13 extra bits, up to 32768.
        static const int dbase[30] = {
            1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
            193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static const int dext[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        int hlit = static_cast<int>(bits(5)) + 257;
        int hdist = static_cast<int>(bits(5)) + 1;
        int hclen = static_cast<int>(bits(4)) + 4;
        // The 5-bit fields could give up to 288 and 32, but only 286 literal/length and 30
        // distance symbols have a meaning.
        if (hlit > 286 || hdist > 30) return set("counts");
        b.cl_lens.assign(19, 0);
        for (int i = 0; i < hclen; i++)
            b.cl_lens[static_cast<size_t>(order[i])] = static_cast<int>(bits(3));
        code clc = make(b.cl_lens);
        std::vector<int> lens;
        // Literal/length and distance lengths form one sequence, so a repeat may run from the
        // first set into the second. They are split only when all have been read.
        while (static_cast<int>(lens.size()) < hlit + hdist) {
            int sym = decode(clc);
            if (sym < 0) return set("code-length symbol");
            if (sym < 16) {
                lens.push_back(sym);
                continue;
            }
            // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18
            // writes 11 to 138 zeros; v stays 0 for the last two.
            int n, v = 0;
            if (sym == 16) {
                if (lens.empty()) return set("repeat at start");
                v = lens.back();
                n = 3 + static_cast<int>(bits(2));
            } else if (sym == 17) {
                n = 3 + static_cast<int>(bits(3));
            } else {
                n = 11 + static_cast<int>(bits(7));
            }
            // A repeat must end within the announced total, so both slices below come out at
            // exactly hlit and hdist entries.
            if (static_cast<int>(lens.size()) + n > hlit + hdist) return set("repeat too long");
            lens.insert(lens.end(), static_cast<size_t>(n), v);
        }
        b.lit_lens.assign(lens.begin(), lens.begin() + hlit);
        b.dist_lens.assign(lens.begin() + hlit, lens.end());
        code lc = make(b.lit_lens), dc = make(b.dist_lens);
        // Ends only at symbol 256 or on an error. At the end of input decode() returns -1, so a
        // cut stream cannot loop.
        for (;;) {
            int sym = decode(lc);
            if (sym < 0) return set("literal/length symbol");
            if (sym < 256) {
                b.items.push_back({0, sym});
                out.push_back(static_cast<uint8_t>(sym));
                continue;
            }
            if (sym == 256) return true;
            if (sym > 285) return set("length symbol");
            // The order is fixed: length symbol, its extra bits, distance symbol, its extra bits.
            int len = lbase[sym - 257] + static_cast<int>(bits(lext[sym - 257]));
            int ds = decode(dc);
            if (ds < 0 || ds > 29) return set("distance symbol");
            int dist = dbase[ds] + static_cast<int>(bits(dext[ds]));
            // This test is against the output of all blocks, as the format allows. The encoder's
            // stricter limit, the start of the match's own block, is tested in check_structure.
            if (static_cast<size_t>(dist) > out.size()) return set("distance too far");
            b.items.push_back({len, dist});
            // Copying byte by byte lets a match read what it has just written: with distance 1 and
            // length 258 the last byte is repeated 258 times.
            for (int i = 0; i < len; i++)
                out.push_back(out[out.size() - static_cast<size_t>(dist)]);
        }
    }

    bool set(const char *e) {
        err_ = e;
        return false;
    }

    const bytes &s_;
    size_t pos_ = 0;
    bool over_ = false;
    std::string err_;
};

// Copies the result into a vector and frees the encoder's buffer, so the tests own nothing. A
// failed call is recorded but does not stop the test.
bytes deflate_ok(const bytes &in) {
    uint8_t *out = nullptr;
    uint64_t len = 0;
    EXPECT_EQ(nu_deflate(in.data(), in.size(), &out, &len), 0);
    bytes r(out, out + len);
    free(out);
    return r;
}

bytes zlib_inflate(const bytes &z, size_t expect) {
    // The spare byte lets a result one byte too long come back and fail the caller's comparison,
    // and keeps the buffer from being empty when nothing is expected. An error from zlib gives an
    // empty vector.
    bytes out(expect + 1);
    uLongf n = static_cast<uLongf>(out.size());
    int rc = uncompress(out.data(), &n, z.data(), static_cast<uLong>(z.size()));
    EXPECT_EQ(rc, Z_OK);
    out.resize(rc == Z_OK ? n : 0);
    return out;
}

// Kraft sum of the nonzero lengths in units of 2^-15; a complete code sums to 1 << 15.
long kraft(const std::vector<int> &lens) {
    // Lengths {1, 2, 2} give 16384 + 8192 + 8192 = 32768, a complete code. A smaller sum leaves
    // bit patterns without a symbol; a larger one means codes collide.
    long k = 0;
    for (int l : lens) {
        if (l > 0) k += 1L << (15 - l);
    }
    return k;
}

// The list must not be empty, since the iterator is dereferenced without a check.
int max_len(const std::vector<int> &lens) {
    return *std::max_element(lens.begin(), lens.end());
}

// What every block of every stream must satisfy: complete codes within their limits, and no
// match reaching before the start of its own block (each 64 KiB chunk has a fresh history).
void check_structure(const parsed &p, size_t input_size) {
    ASSERT_TRUE(p.ok) << p.error;
    // Rounds up: 65536 bytes make one block, 65537 make two, and empty input still needs one to
    // carry the end-of-block.
    size_t want_blocks = input_size == 0 ? 1 : (input_size + 65535) / 65536;
    ASSERT_EQ(p.blocks.size(), want_blocks);
    for (size_t i = 0; i < p.blocks.size(); i++) {
        const block &b = p.blocks[i];
        SCOPED_TRACE("block " + std::to_string(i));
        EXPECT_EQ(b.start, i * 65536);
        EXPECT_EQ(b.last, i + 1 == p.blocks.size());
        EXPECT_EQ(kraft(b.lit_lens), 1L << 15);
        // This holds even for a block without matches, because the encoder then still sends two
        // distance codes of one bit.
        EXPECT_EQ(kraft(b.dist_lens), 1L << 15);
        EXPECT_EQ(kraft(b.cl_lens), 1L << 15);
        EXPECT_LE(max_len(b.lit_lens), 15);
        EXPECT_LE(max_len(b.dist_lens), 15);
        // Code-length lengths are sent in 3 bits, so 7 is the largest that fits.
        EXPECT_LE(max_len(b.cl_lens), 7);
        EXPECT_GT(b.lit_lens.back(), 0) << "HLIT must end at the largest coded symbol";
        EXPECT_GT(b.dist_lens.back(), 0) << "HDIST must end at the largest coded symbol";
        // Position within this block, not within the whole output; it is what a match distance is
        // measured against.
        size_t at = 0;
        for (const item &it : b.items) {
            if (it.length > 0) {
                // position 0 of a block is never a match source, nor anything before it
                ASSERT_LT(static_cast<size_t>(it.value), at) << "match source outside the block";
                // The format allows a distance of 32768, but the encoder stops one short of it.
                ASSERT_LT(it.value, 32768);
            }
            at += it.length == 0 ? 1 : static_cast<size_t>(it.length);
        }
    }
}

std::vector<item> literals(const std::string &s) {
    std::vector<item> r;
    // Through unsigned char, bytes from 0x80 up become 128 to 255 and not negative values.
    for (unsigned char c : s) r.push_back({0, c});
    return r;
}

TEST(Deflate, EmptyInputIsOneBlockWithOnlyTheEndOfBlock) {
    // The 92 bits are 3 of block header, 14 of counts, 18 * 3 of code-length lengths, 20 of coded
    // lengths and 1 for end-of-block. The 20 are four one-bit codes for the 1s and two runs of 1 +
    // 7 bits, which cover the 255 zeros as 138 + 117.
    bytes z = deflate_ok({});
    // Header, a 92-bit block (worked out by hand from the layout), zero padding, Adler-32 of "".
    const bytes want = {0x78, 0x01, 0x05, 0xc1, 0x81, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x10, 0xff, 0xd5, 0x08, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(z, want);
    parsed p = parser(z).run();
    check_structure(p, 0);
    const block &b = p.blocks[0];
    EXPECT_TRUE(b.items.empty());
    std::vector<int> lit(257, 0);
    // Only symbol 256 is used; symbol 0 is added so that the code has two entries and is complete.
    lit[0] = lit[256] = 1;
    EXPECT_EQ(b.lit_lens, lit);
    // No distance is used at all, so symbols 0 and 1 are filled in.
    EXPECT_EQ(b.dist_lens, (std::vector<int>{1, 1}));
    // The lengths go out as "1", two runs of zeros (symbol 18), "1", then "1", "1".
    std::vector<int> cl(19, 0);
    cl[1] = cl[18] = 1;
    EXPECT_EQ(b.cl_lens, cl);
    EXPECT_TRUE(zlib_inflate(z, 0).empty());
}

TEST(Deflate, ChosenItems) {
    struct tcase {
        const char *name;
        bytes input;
        std::vector<item> items;
        std::vector<int> dist_lens;  // empty: not checked
    };
    bytes abcde;
    for (int i = 0; i < 100; i++) abcde.push_back(static_cast<uint8_t>('a' + i % 5));
    // The sixth byte is still a literal because its source would be position 0. From position 6
    // the source is position 1, distance 5, and one match takes the remaining 94 bytes.
    std::vector<item> abcde_items = literals("abcdea");
    abcde_items.push_back({94, 5});
    std::vector<item> near_items = literals("xabcd");
    near_items.push_back({3, 4});
    near_items.push_back({0, 'e'});
    near_items.push_back({3, 4});
    near_items.push_back({0, 'f'});
    // The second x would have to copy from position 0, so it stays a literal. Then 2 + 3 * 258 =
    // 776, which leaves 224.
    std::vector<item> run_items = {{0, 'x'}, {0, 'x'}, {258, 1}, {258, 1}, {258, 1}, {224, 1}};
    const std::vector<tcase> cases = {
        // the second "abc" could only come from position 0, which is never a source
        {"abcabc", bytes{'a', 'b', 'c', 'a', 'b', 'c'}, literals("abcabc"), {1, 1}},
        {"ab", bytes{'a', 'b'}, literals("ab"), {1, 1}},
        // the last "abc" has two sources of length 3: the nearer wins
        {"nearest of equals",
         bytes{'x', 'a', 'b', 'c', 'd', 'a', 'b', 'c', 'e', 'a', 'b', 'c', 'f'},
         near_items,
         {}},
        // one used distance symbol 0: the code holds it and symbol 1
        {"1000 equal bytes", bytes(1000, 'x'), run_items, {1, 1}},
        // one used distance symbol 4 (distance 5): the code holds it and symbol 0
        {"period 5", abcde, abcde_items, {1, 0, 0, 0, 1}},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        bytes z = deflate_ok(c.input);
        parsed p = parser(z).run();
        check_structure(p, c.input.size());
        ASSERT_EQ(p.data, c.input);
        // Every input here is shorter than 65536 bytes, so the first block is the only one.
        EXPECT_EQ(p.blocks[0].items, c.items);
        if (!c.dist_lens.empty()) {
            EXPECT_EQ(p.blocks[0].dist_lens, c.dist_lens);
        }
    }
}

TEST(Deflate, HashChainsStopAfter128Candidates) {
    // "_abcYZ", then n times "abc" and a distinct byte, then "abcYZ!": the final "abc" meets the
    // n recent length-3 sources first and the length-5 one at the start as candidate n + 1.
    for (int n : {126, 127, 128}) {
        SCOPED_TRACE(n);
        std::string in = "_abcYZ";
        // The bytes 0x80 to 0xff are distinct and differ from Y, so each of these sources matches
        // the final "abc" for exactly 3 bytes.
        for (int i = 0; i < n; i++) in += std::string("abc") + static_cast<char>(0x80 + i);
        // The final "abc" starts here and the first one at position 1, so the long match has
        // distance last - 1; for n = 127 that is 514 - 1 = 513.
        const size_t last = in.size();
        in += "abcYZ!";
        bytes z = deflate_ok(bytes(in.begin(), in.end()));
        parsed p = parser(z).run();
        check_structure(p, in.size());
        std::vector<item> tail = p.blocks[0].items;
        while (!tail.empty() && tail.back().length == 0) tail.pop_back();
        ASSERT_FALSE(tail.empty());
        // With n = 127 the long source is candidate 128 and is still tried. With n = 128 it is
        // candidate 129, so the nearest source wins, 3 bytes from 4 back.
        const item want = n < 128 ? item{5, static_cast<int>(last - 1)} : item{3, 4};
        EXPECT_EQ(tail.back(), want);
    }
}

TEST(Deflate, MatchesReachAtMost32767Back) {
    std::mt19937 rng(5);
    // No filler byte is a letter, so position 1 is the only source for the second "QWERT". The
    // input stays below 65536 bytes, in one block, so the distance alone decides.
    for (size_t dist : {size_t{32767}, size_t{32768}}) {
        SCOPED_TRACE(dist);
        // "QWERT" at position 1 and again dist bytes later, filler bytes 0..63 in between.
        bytes in = {'_', 'Q', 'W', 'E', 'R', 'T'};
        while (in.size() < 1 + dist) in.push_back(static_cast<uint8_t>(rng() & 63));
        for (char c : std::string("QWERT")) in.push_back(static_cast<uint8_t>(c));
        bytes z = deflate_ok(in);
        parsed p = parser(z).run();
        check_structure(p, in.size());
        const std::vector<item> &items = p.blocks[0].items;
        if (dist == 32767) {
            EXPECT_EQ(items.back(), (item{5, 32767}));
        } else {
            // Guards the end() - 5 below. One step further back than the limit, the five letters
            // must all come out as literals.
            ASSERT_GE(items.size(), 5u);
            EXPECT_EQ(std::vector<item>(items.end() - 5, items.end()), literals("QWERT"));
        }
    }
}

TEST(Deflate, ChunksAreBlocksWithFreshHistory) {
    // The fixed seed gives the same bytes on every run. This matters because a chance repeat of
    // three bytes within the tail would be a valid match and break the expectation of literals
    // only.
    std::mt19937 rng(7);
    bytes first(65536);
    for (auto &b : first) b = static_cast<uint8_t>(rng());
    // Tail 0 shows that a full chunk is not followed by an empty block; tail 1 is the smallest
    // second block.
    for (size_t tail : {size_t{0}, size_t{1}, size_t{1000}}) {
        SCOPED_TRACE(tail);
        // The tail repeats the start of the first chunk: with shared history it would be one match.
        bytes in = first;
        in.insert(in.end(), first.begin(), first.begin() + static_cast<long>(tail));
        bytes z = deflate_ok(in);
        parsed p = parser(z).run();
        check_structure(p, in.size());
        ASSERT_EQ(p.data, in);
        if (tail > 0) {
            ASSERT_EQ(p.blocks.size(), 2u);
            for (const item &it : p.blocks[1].items) EXPECT_EQ(it.length, 0);
            EXPECT_EQ(p.blocks[1].items.size(), tail);
        }
    }
}

// Depth of an optimal, unlimited Huffman code for the given frequencies.
int huffman_depth(const std::vector<uint32_t> &freq) {
    // Pairs of weight and depth of subtree. Sorting by both takes the shallower subtree on equal
    // weights, which keeps the depth as small as an optimal code allows: frequencies {1, 1, 2, 2}
    // give 2, not 3.
    std::vector<std::pair<uint64_t, int>> nodes;
    for (uint32_t f : freq) {
        if (f > 0) nodes.push_back({f, 0});
    }
    while (nodes.size() > 1) {
        std::sort(nodes.begin(), nodes.end());
        auto a = nodes[0], b = nodes[1];
        nodes.erase(nodes.begin(), nodes.begin() + 2);
        nodes.push_back({a.first + b.first, std::max(a.second, b.second) + 1});
    }
    return nodes.empty() ? 0 : nodes[0].second;
}

TEST(Deflate, LengthLimitingKeepsCodesCompleteAndShort) {
    // Fibonacci frequencies are the classic worst case: an unlimited code is as deep as there
    // are symbols. No LZ77 parse yields them (matches absorb the frequent bytes), so the tree
    // builder is driven directly, at the literal/length limit 15 and the code-length limit 7.
    struct tcase {
        // elems is the alphabet size, used the number of symbols with a frequency, and max_length
        // the limit given to the builder.
        int elems, used, max_length;
        uint32_t first;  // symbol of the rarest frequency; the others follow it
        bool needs_limit;
    };
    // The pairs just below and above the limit are exact: 8 Fibonacci frequencies give depth 7,
    // which fits in 7, and 9 give depth 8; likewise 16 give 15.
    const tcase cases[] = {
        {286, 25, 15, 0, true},  {286, 30, 15, 200, true}, {30, 30, 15, 0, true},
        {19, 19, 7, 0, true},    {19, 12, 7, 5, true},     {286, 16, 15, 0, false},
        {286, 286, 15, 0, true}, {19, 9, 7, 10, true},     {19, 8, 7, 0, false}};
    for (const tcase &c : cases) {
        SCOPED_TRACE(std::to_string(c.elems) + "/" + std::to_string(c.used) + "/" +
                     std::to_string(c.max_length));
        std::vector<uint32_t> freq(static_cast<size_t>(c.elems), 0);
        uint32_t a = 1, b = 1;
        for (int k = 0; k < c.used; k++) {
            size_t sym = (c.first + static_cast<uint32_t>(k)) % static_cast<uint32_t>(c.elems);
            // The cap keeps the sums from overflowing when all 286 symbols are used; from there on
            // the frequencies are equal.
            freq[sym] = std::min<uint32_t>(a, 1u << 20);
            uint32_t t = a + b;
            a = b;
            b = std::min<uint32_t>(t, 1u << 20);
        }
        // 99 is no valid length, so an unused symbol that the builder leaves unwritten shows up
        // below, where it must be 0.
        std::vector<uint16_t> lens(static_cast<size_t>(c.elems), 99);
        int max_code = flate::code_lengths(freq.data(), c.elems, c.max_length, lens.data());
        std::vector<int> l(lens.begin(), lens.end());
        int want_max = 0;
        for (size_t s = 0; s < freq.size(); s++) {
            if (freq[s] > 0) want_max = static_cast<int>(s);
            EXPECT_EQ(l[s] > 0, freq[s] > 0) << "symbol " << s;
        }
        EXPECT_EQ(max_code, want_max);
        EXPECT_EQ(kraft(l), 1L << 15) << "code must be complete";
        EXPECT_LE(max_len(l), c.max_length);
        // Checks the table itself: each case must really exceed the limit, or stay within it, as
        // its needs_limit says.
        ASSERT_EQ(huffman_depth(freq) > c.max_length, c.needs_limit);
        if (c.needs_limit) {
            EXPECT_EQ(max_len(l), c.max_length);
        }
        // A more frequent symbol never gets a longer code.
        for (size_t s = 0; s < freq.size(); s++) {
            // Only strictly greater frequencies are compared; symbols of equal frequency may
            // differ in length.
            for (size_t t = 0; t < freq.size(); t++) {
                if (freq[s] > 0 && freq[t] > freq[s]) {
                    EXPECT_LE(l[t], l[s]);
                }
            }
        }
    }
}

TEST(Deflate, TreeBuilderFillsInTwoCodes) {
    // fewer than two used symbols: the next symbols while the largest is below 2, else symbol 0
    struct tcase {
        std::vector<uint32_t> used;
        std::vector<int> coded;
    };
    const tcase cases[] = {
        {{}, {0, 1}}, {{0}, {0, 1}}, {{1}, {1, 2}}, {{2}, {0, 2}}, {{29}, {0, 29}}};
    for (const tcase &c : cases) {
        std::vector<uint32_t> freq(30, 0);
        for (uint32_t s : c.used) freq[s] = 5;
        std::vector<uint16_t> lens(30, 99);
        int max_code = flate::code_lengths(freq.data(), 30, 15, lens.data());
        std::vector<int> want(30, 0);
        for (int s : c.coded) want[static_cast<size_t>(s)] = 1;
        EXPECT_EQ(std::vector<int>(lens.begin(), lens.end()), want);
        // coded is in ascending order, so its last entry is the largest coded symbol, filled-in
        // ones included.
        EXPECT_EQ(max_code, c.coded.back());
    }
}

bytes read_file(const std::string &path) {
    bytes r;
    FILE *f = fopen(path.c_str(), "rb");
    // A file that cannot be opened counts as empty.
    if (!f) return r;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.insert(r.end(), buf, buf + n);
    fclose(f);
    return r;
}

// The repository's own sources, concatenated: real text.
bytes source_text() {
    bytes r;
    for (const char *dir : {"/codecs", "/folium", "/images", "/varnel", "/tests"}) {
        std::string d = std::string(VARNEL_SOURCE_DIR) + dir;
        DIR *h = opendir(d.c_str());
        if (!h) continue;
        std::vector<std::string> names;
        while (dirent *e = readdir(h)) {
            std::string n = e->d_name;
            if (n.size() > 2 && (n.ends_with(".cpp") || n.ends_with(".h"))) names.push_back(n);
        }
        closedir(h);
        // readdir gives no fixed order; sorting makes the text the same for the same files.
        std::sort(names.begin(), names.end());
        for (const auto &n : names) {
            bytes f = read_file(d + "/" + n);
            r.insert(r.end(), f.begin(), f.end());
        }
    }
    return r;
}

TEST(Deflate, RoundTripsThroughZlib) {
    std::mt19937 rng(11);
    bytes text = source_text();
    // Also keeps the doubling below from running forever on an empty text. It ends with at least
    // 3,000,000 bytes, enough for text[i] at every size used.
    ASSERT_GT(text.size(), 10000u);
    while (text.size() < 3'000'000) text.insert(text.end(), text.begin(), text.end());

    // rng is captured by reference, so the random kinds give different data on each call, yet the
    // same sequence in every run.
    auto make = [&](int kind, size_t n) {
        bytes b(n);
        for (size_t i = 0; i < n; i++) {
            switch (kind) {
                case 0:
                    b[i] = static_cast<uint8_t>(rng());
                    break;  // random
                case 1:
                    // Each letter comes three times, so the data repeats every 24 bytes.
                    b[i] = static_cast<uint8_t>("abcdefgh"[(i / 3) % 8]);
                    break;  // repetitive
                case 2:
                    b[i] = text[i];
                    break;  // real text
                default:    // mixed: text, runs and noise in stretches
                    // Stretches of 5000 bytes take turns: text, then runs of one value up to 700
                    // long, then noise of only eight values.
                    b[i] = (i / 5000) % 3 == 0   ? text[i]
                           : (i / 5000) % 3 == 1 ? static_cast<uint8_t>(i / 700)
                                                 : static_cast<uint8_t>(rng() & 7);
            }
        }
        return b;
    };
    // The sizes sit around the encoder's edges: the shortest match 3, the longest 258, the window
    // of 32768 and the chunk of 65536.
    const size_t sizes[] = {0,     1,     2,     3,     4,     257,    258,    259,      1000,
                            32768, 32769, 65535, 65536, 65537, 131072, 200003, 3'000'000};
    for (int kind = 0; kind < 4; kind++) {
        for (size_t n : sizes) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " size " + std::to_string(n));
            bytes in = make(kind, n);
            bytes z = deflate_ok(in);
            EXPECT_EQ(zlib_inflate(z, in.size()), in);
            // The two header bytes, read as one number, must be a multiple of 31: 0x7801 is 31 *
            // 991.
            EXPECT_EQ(((z[0] << 8) | z[1]) % 31, 0);
            // The block parser works bit by bit; the 3,000,000-byte inputs are checked through
            // zlib alone.
            if (n <= 200003) check_structure(parser(z).run(), n);
            EXPECT_EQ(deflate_ok(in), z) << "a second call must give the same bytes";
        }
    }
}

TEST(Deflate, RefusesMissingArguments) {
    uint8_t *out = nullptr;
    uint64_t len = 0;
    const uint8_t b = 1;
    EXPECT_EQ(nu_deflate(nullptr, 1, &out, &len), -1);
    EXPECT_EQ(nu_deflate(&b, 1, nullptr, &len), -1);
    EXPECT_EQ(nu_deflate(&b, 1, &out, nullptr), -1);
    // None of the refused calls may have stored a pointer, so there is nothing to free yet.
    EXPECT_EQ(out, nullptr);
    // A null input is accepted when its size is 0 and gives the same 18 bytes as the empty input
    // above.
    ASSERT_EQ(nu_deflate(nullptr, 0, &out, &len), 0);
    EXPECT_EQ(len, 18u);
    free(out);
}

}  // namespace
