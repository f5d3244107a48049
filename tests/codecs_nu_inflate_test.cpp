// nu_inflate: raw DEFLATE from system zlib at several levels and strategies, hand-built blocks
// for the corner cases, and hostile bytes; every problem must come back as -1.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "codecs/flate.h"

namespace {

using bytes = std::vector<uint8_t>;

// Window bits of -15 make zlib write a raw DEFLATE stream, with no header or checksum, which is
// the form nu_inflate reads. The checks are EXPECT because ASSERT can't be used in a function that
// returns a value.
bytes zlib_raw(const bytes &in, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    // deflateBound covers the worst case for this stream's settings, so a single deflate call with
    // Z_FINISH can end the stream. Anything but Z_STREAM_END below would mean a cut stream.
    bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // total_out has to be read before deflateEnd. The trim matters too, since spare bytes at the
    // end would spoil the truncation test.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The size of dst is passed as the capacity, so callers set the limit by sizing the vector. The
// result is the decoded length, or -1.
int64_t inflate_into(const bytes &src, bytes &dst) {
    return nu_inflate(src.data(), src.size(), dst.data(), dst.size());
}

// Decodes with exactly enough room and checks the result; also that one byte less fails.
void expect_decodes(const bytes &src, const bytes &want) {
    bytes dst(want.size());
    ASSERT_EQ(inflate_into(src, dst), static_cast<int64_t>(want.size()));
    EXPECT_EQ(dst, want);
    // An empty result has no smaller buffer to try, and size() - 1 would wrap around to a huge
    // value.
    if (!want.empty()) {
        bytes small(want.size() - 1);
        EXPECT_EQ(inflate_into(src, small), -1);
    }
}

// The same kind, size and seed give the same bytes on each run, so a failure can be repeated. The
// kinds range from noise, which hardly compresses, to long runs, which compress very well.
bytes sample(int kind, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes b(n);
    const char *text = "the quick brown fox jumps over the lazy dog; ";
    for (size_t i = 0; i < n; i++) {
        switch (kind) {
            case 0:
                b[i] = static_cast<uint8_t>(rng());
                break;
            case 1:
                // The text has 45 characters and 7 shares no factor with 45, so the steps visit
                // all of them. The i / 50 term shifts the pattern every 50 bytes: index 49 takes
                // character 28, and index 50 takes 36 instead of 35.
                b[i] = static_cast<uint8_t>(text[(i * 7 + i / 50) % 45]);
                break;
            case 2:
                // Runs of 1000 equal bytes. The value wraps at index 256000, so the 300000-byte
                // sample starts again from 0.
                b[i] = static_cast<uint8_t>(i / 1000);
                break;
            default:
                // Stretches of 3000 bytes alternate between repeating text and random values from
                // 0 to 4, so the symbol statistics change along the data.
                b[i] = (i / 3000) % 2 ? static_cast<uint8_t>(rng() % 5) : text[i % 45];
        }
    }
    return b;
}

TEST(NuInflate, DecodesZlibRawDeflate) {
    const int levels[] = {0, 1, 6, 9};
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    // 0 and 1 are the edge cases. 70000 and 300000 exceed both the 32 KiB window and the 65535
    // bytes a stored block can hold, so level 0 has to emit several blocks.
    const size_t sizes[] = {0, 1, 300, 70000, 300000};
    for (int kind = 0; kind < 4; kind++) {
        for (size_t n : sizes) {
            bytes in = sample(kind, n, static_cast<uint32_t>(kind * 1000 + n));
            for (int level : levels) {
                for (int strategy : strategies) {
                    SCOPED_TRACE("kind " + std::to_string(kind) + " size " + std::to_string(n) +
                                 " level " + std::to_string(level) + " strategy " +
                                 std::to_string(strategy));
                    expect_decodes(zlib_raw(in, level, strategy), in);
                }
            }
        }
    }
}

TEST(NuInflate, DecodesOwnEncoderWithoutWrapper) {
    bytes in = sample(3, 200000, 5);
    uint8_t *z = nullptr;
    uint64_t zlen = 0;
    ASSERT_EQ(nu_deflate(in.data(), in.size(), &z, &zlen), 0);
    // The zlib wrapper is a 2-byte header and a 4-byte Adler-32 trailer; what lies between is raw
    // DEFLATE. The bytes are copied out before free(z), because the caller owns the block
    // nu_deflate returned.
    bytes raw(z + 2, z + zlen - 4);
    free(z);
    expect_decodes(raw, in);
}

TEST(NuInflate, EveryTruncationFails) {
    // Stored, fixed and dynamic blocks, and a stream of several blocks.
    const bytes streams[] = {
        zlib_raw(sample(1, 3000, 1), 0, Z_DEFAULT_STRATEGY),
        zlib_raw(sample(1, 3000, 1), 9, Z_FIXED),
        zlib_raw(sample(3, 6000, 2), 9, Z_DEFAULT_STRATEGY),
        zlib_raw(sample(0, 40000, 3), 1, Z_HUFFMAN_ONLY),
    };
    for (const bytes &s : streams) {
        // 50000 bytes is more than the largest sample here, 40000, so a -1 below comes from the
        // missing input and not from lack of room.
        bytes dst(50000);
        // The whole stream must decode first, or the loop below would pass for a stream that is
        // bad at any length.
        ASSERT_GT(nu_inflate(s.data(), s.size(), dst.data(), dst.size()), 0);
        // The cuts run from no input at all to one byte short of the full stream.
        for (size_t cut = 0; cut < s.size(); cut++) {
            ASSERT_EQ(nu_inflate(s.data(), cut, dst.data(), dst.size()), -1) << "cut " << cut;
        }
    }
}

TEST(NuInflate, IgnoresBytesAfterTheLastBlock) {
    bytes in = sample(1, 5000, 4);
    bytes s = zlib_raw(in, 6, Z_DEFAULT_STRATEGY);
    // Decoding ends with the block marked last, so these five bytes must neither cause an error
    // nor add output.
    s.insert(s.end(), {0x12, 0x34, 0x56, 0x78, 0xff});
    expect_decodes(s, in);
}

// Least-significant-bit-first writer for hand-built blocks; Huffman codes go most significant
// bit first (RFC 1951 §3.1.1).
struct bitw {
    // Bits fill each byte from the bottom up. For example, put(1, 1).put(2, 2), a last block of
    // type 2, gives the bits 1, 0, 1 and so the byte 0x05.
    bytes out;
    int nbits = 0;
    bitw &put(uint32_t v, int n) {
        for (int i = 0; i < n; i++, nbits++) {
            // A new zero byte is added only when a bit needs it, so unused high bits of the last
            // byte stay zero and act as padding.
            if (nbits % 8 == 0) out.push_back(0);
            out.back() = static_cast<uint8_t>(out.back() | (((v >> i) & 1u) << (nbits % 8)));
        }
        return *this;
    }
    // Reverses the bit order by sending one bit at a time: code(2, 2) writes 1 then 0 and gives
    // 0x01 in an empty byte, where put(2, 2) gives 0x02.
    bitw &code(uint32_t c, int len) {
        for (int i = len - 1; i >= 0; i--) put((c >> i) & 1u, 1);
        return *this;
    }
    // RFC 1951 §3.2.6 fixed literal/length code.
    bitw &fixed_lit(int s) {
        // Each range starts from its own base code: 'a' (97) is 0x30 + 97 = 0x91 in 8 bits, and
        // end of block (256) is seven zero bits. Symbols 286 and 287 have codes here as well,
        // which lets a test send one.
        if (s < 144) return code(static_cast<uint32_t>(0x30 + s), 8);
        if (s < 256) return code(static_cast<uint32_t>(0x190 + s - 144), 9);
        if (s < 280) return code(static_cast<uint32_t>(s - 256), 7);
        return code(static_cast<uint32_t>(0xc0 + s - 280), 8);
    }
    // Dynamic block header whose code-length code gives all 19 symbols 5 bits (incomplete,
    // which this decoder accepts), so code-length symbol k is the 5-bit code k.
    bitw &dyn_header(bool last, int hlit, int hdist) {
        // The counts are stored as offsets: hlit less 257, hdist less 1, and the number of
        // code-length codes less 4, so 15 means all 19.
        put(last, 1).put(2, 2).put(static_cast<uint32_t>(hlit - 257), 5);
        put(static_cast<uint32_t>(hdist - 1), 5).put(15, 4);
        // With all lengths equal, the special order in which DEFLATE sends them makes no
        // difference.
        for (int i = 0; i < 19; i++) put(5, 3);
        return *this;
    }
    // Symbols 16, 17 and 18 are repeats and need 2, 3 and 7 extra bits. For plain lengths the
    // default extra_n of 0 writes nothing more.
    bitw &cl(int sym, uint32_t extra = 0, int extra_n = 0) {
        return code(static_cast<uint32_t>(sym), 5).put(extra, extra_n);
    }
};

// A dynamic last block with literal/length lengths 'a' = 1 and 256 = 2, and one distance code
// of length 1: both codes incomplete. 'a' is code 0, end of block code 10.
bitw incomplete_block() {
    bitw w;
    w.dyn_header(true, 257, 1);
    // Canonical codes go by length and then symbol: 'a' takes 0, and 256 takes the next code, 1,
    // shifted to two bits, which is 10. Code 11 belongs to no symbol.
    for (int s = 0; s < 257; s++) w.cl(s == 'a' ? 1 : s == 256 ? 2 : 0);
    // The only distance code is a single 0 bit for distance symbol 0, which means distance 1.
    w.cl(1);
    return w;
}

TEST(NuInflate, HandBuiltStreams) {
    struct tcase {
        const char *name;
        bytes src;
        int64_t want;  // -1 or the decoded length
        std::string text;
    };
    // Writes the header of a last block with fixed codes, then lets the body add symbols. The body
    // must write end of block itself.
    auto fixed = [](auto body) {
        bitw w;
        w.put(1, 1).put(1, 2);
        body(w);
        return w.out;
    };
    // Several bad streams end in extra zero bits, so that a decoder which missed the fault would
    // not fail merely by running out of input. In the overlapping copy, length symbol 264 means 10
    // bytes at distance 1, which with the first 'a' makes 11. In "repeat past the last length",
    // two repeats of 138 give 276 lengths where 258 are declared.
    const std::vector<tcase> cases = {
        {"empty input", {}, -1, ""},
        {"stored last block of length 0", {0x01, 0x00, 0x00, 0xff, 0xff}, 0, ""},
        {"stored block then fixed", {0x00, 0x02, 0x00, 0xfd, 0xff, 'h', 'i', 0x03, 0x00}, 2, "hi"},
        {"stored length complement wrong", {0x01, 0x02, 0x00, 0xfd, 0xfe, 'h', 'i'}, -1, ""},
        {"stored longer than the input", {0x01, 0x03, 0x00, 0xfc, 0xff, 'h', 'i'}, -1, ""},
        {"stored header cut", {0x01, 0x02, 0x00, 0xfd}, -1, ""},
        {"type 3", bitw().put(1, 1).put(3, 2).out, -1, ""},
        {"type 3 after output",
         [] {
             bytes b = {0x00, 0x02, 0x00, 0xfd, 0xff, 'h', 'i'};
             // 0x07 is the bits 1, 1, 1: a last block of type 3. The two bytes already written
             // must not turn the error into a length.
             b.push_back(0x07);
             return b;
         }(),
         -1, ""},
        {"overlapping copy",
         fixed([](bitw &w) { w.fixed_lit('a').fixed_lit(264).code(0, 5).fixed_lit(256); }), 11,
         "aaaaaaaaaaa"},
        {"distance beyond the output",
         fixed([](bitw &w) { w.fixed_lit('a').fixed_lit(257).code(1, 5).fixed_lit(256); }), -1, ""},
        {"length symbol 286",
         fixed([](bitw &w) { w.fixed_lit('a').fixed_lit(286).code(0, 5).fixed_lit(256); }), -1, ""},
        {"distance symbol 30", fixed([](bitw &w) {
             // Fixed distance codes are five bits wide, so 30 can be written although it stands
             // for no distance. The 16 zero bits keep the input from ending there.
             w.fixed_lit('a').fixed_lit(257).code(30, 5).put(0, 16).fixed_lit(256);
         }),
         -1, ""},
        {"incomplete codes", incomplete_block().code(0, 1).code(0, 1).code(0, 1).code(2, 2).out, 3,
         "aaa"},
        {"missing code of an incomplete table",
         incomplete_block().code(0, 1).code(3, 2).put(0, 16).out, -1, ""},
        {"HLIT 287", bitw().put(1, 1).put(2, 2).put(30, 5).put(0, 5).put(0, 4).put(0, 16).out, -1,
         ""},
        {"HDIST 31", bitw().put(1, 1).put(2, 2).put(0, 5).put(30, 5).put(0, 4).put(0, 16).out, -1,
         ""},
        // Both would decode "a" if over-subscription were let through.
        {"over-subscribed code-length code",
         [] {
             bitw w;
             w.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(15, 4);
             for (int i = 0; i < 19; i++) w.put(1, 3);  // symbol 0 is code 0, symbol 1 code 1
             // Only 'a' and end of block get length 1, so a decoder that kept the first two of the
             // 19 one-bit codes would read a valid block.
             for (int s = 0; s < 257; s++) w.code(s == 'a' || s == 256 ? 1 : 0, 1);
             return w.code(1, 1).code(0, 1).code(1, 1).out;
         }(),
         -1, ""},
        {"over-subscribed literal/length code",
         [] {
             bitw w;
             w.dyn_header(true, 257, 1);
             // Lengths 1, 1 and 2 claim 1/2 + 1/2 + 1/4 of the code space, more than the whole.
             for (int s = 0; s < 257; s++) w.cl(s == 'a' || s == 256 ? 1 : s == 'b' ? 2 : 0);
             return w.cl(1).code(0, 1).code(1, 1).out;
         }(),
         -1, ""},
        {"repeat at the first length", bitw().dyn_header(true, 257, 1).cl(16, 0, 2).put(0, 32).out,
         -1, ""},
        {"repeat past the last length",
         bitw().dyn_header(true, 257, 1).cl(18, 127, 7).cl(18, 127, 7).put(0, 32).out, -1, ""},
        {"input ends inside a repeat's extra bits",
         [] {
             bitw w;
             // 30 distance lengths remain after the 257 literal ones, so even the shortest repeat
             // of symbol 18, 11 zeros, would fit. The stream has 1364 bits and its last byte 4
             // bits of padding, fewer than the 7 extra bits needed.
             w.dyn_header(true, 257, 30);
             for (int s = 0; s < 257; s++) w.cl(0);
             w.code(18, 5);
             return w.out;
         }(),
         -1, ""},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        // The fill value differs from the expected text, so bytes the decoder never wrote can't
        // pass for output.
        bytes dst(64, 0xee);
        EXPECT_EQ(inflate_into(c.src, dst), c.want);
        // Skips both failures and empty results; for a length of 0, want - 1 would convert to a
        // huge size.
        if (c.want > 0) {
            EXPECT_EQ(std::string(dst.begin(), dst.begin() + c.want), c.text);
            bytes exact(static_cast<size_t>(c.want));
            EXPECT_EQ(inflate_into(c.src, exact), c.want);
            bytes small(static_cast<size_t>(c.want - 1));
            EXPECT_EQ(inflate_into(c.src, small), -1);
        }
    }
}

TEST(NuInflate, CallsAreIndependent) {
    bytes in = sample(1, 2000, 9);
    bytes good = zlib_raw(in, 0, Z_DEFAULT_STRATEGY);  // stored: needs an empty bit buffer
    bytes fixed = zlib_raw(in, 9, Z_FIXED);
    bytes dst(in.size());
    // The elements are all spelled as size_t because the braced list needs a single type. The cuts
    // stop the decoder early in the block and halfway through.
    for (size_t cut : {size_t{1}, size_t{3}, fixed.size() / 2}) {
        SCOPED_TRACE(cut);
        // A failed call stops with bits still buffered; the next one must not see them.
        ASSERT_EQ(nu_inflate(fixed.data(), cut, dst.data(), dst.size()), -1);
        // A stored block starts at a byte boundary, so bits left over from the failed call would
        // shift its length field.
        ASSERT_EQ(inflate_into(good, dst), static_cast<int64_t>(in.size()));
        EXPECT_EQ(dst, in);
        ASSERT_EQ(inflate_into(fixed, dst), static_cast<int64_t>(in.size()));
        EXPECT_EQ(dst, in);
    }
}

TEST(NuInflate, HostileBytesStayInBounds) {
    std::mt19937 rng(1234);
    bytes valid = zlib_raw(sample(3, 4000, 6), 9, Z_DEFAULT_STRATEGY);
    bytes fixed = zlib_raw(sample(1, 4000, 7), 9, Z_FIXED);
    for (int round = 0; round < 20000; round++) {
        bytes src;
        switch (round % 4) {
            case 0:  // random bytes; a dynamic or fixed header now and then
                src.resize(rng() % 300);
                for (auto &b : src) b = static_cast<uint8_t>(rng());
                // Bit 2 is the upper bit of the block type, so setting it leaves type 2 (dynamic)
                // or type 3 (invalid). 0x01 becomes 0x05, a last dynamic block.
                if (!src.empty() && round % 8 == 0) src[0] = static_cast<uint8_t>(src[0] | 0x04);
                break;
            case 1:
            case 2: {  // valid streams with a few flipped bits
                src = round % 4 == 1 ? valid : fixed;
                int flips = 1 + static_cast<int>(rng() % 4);
                for (int f = 0; f < flips; f++) {
                    // Picks a bit anywhere in the stream. The same bit may be drawn twice, which
                    // undoes the first flip.
                    size_t bit = rng() % (src.size() * 8);
                    src[bit / 8] = static_cast<uint8_t>(src[bit / 8] ^ (1u << (bit % 8)));
                }
                break;
            }
            default:  // a valid stream cut short
                // The remainder is below the full size, so at least one byte is missing.
                src.assign(valid.begin(), valid.begin() + static_cast<long>(rng() % valid.size()));
        }
        // An exact-size heap buffer, so ASan sees any write past the capacity.
        size_t cap = rng() % 3 == 0 ? rng() % 64 : 5000;
        bytes dst(cap);
        int64_t r = nu_inflate(src.data(), src.size(), dst.data(), dst.size());
        // Damaged input may still decode to something, so only the range of the result is checked:
        // -1, or a length within the capacity.
        ASSERT_GE(r, -1);
        ASSERT_LE(r, static_cast<int64_t>(cap));
    }
    // With no room at all, a stream that has output must fail, while one that decodes to nothing
    // succeeds with 0. The null pointer is fine as there is nothing to write.
    EXPECT_EQ(nu_inflate(valid.data(), valid.size(), nullptr, 0), -1);
    const uint8_t empty_stored[] = {0x01, 0x00, 0x00, 0xff, 0xff};
    EXPECT_EQ(nu_inflate(empty_stored, sizeof empty_stored, nullptr, 0), 0);
}

}  // namespace
