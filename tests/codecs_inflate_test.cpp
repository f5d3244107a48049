// Stream inflater against system zlib and hand-made DEFLATE blocks, and the PNG row unfilter.
#include "codecs/inflate.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The bare `window bits` value of 15 asks zlib for its own wrapper: a 2-byte header before the
// DEFLATE data and a 4-byte Adler-32 after it. Callers that cut off the last 4 bytes or leave the
// first 2 alone depend on that layout.
bytes zlib_compress(const bytes &in, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    // deflateBound must run after deflateInit2, since the bound depends on the level and window
    // set there. With that much room one deflate call with Z_FINISH has to reach Z_STREAM_END, so
    // no output loop is needed.
    bytes out(deflateBound(&z, in.size()) + 16);
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Trims the buffer to what was written, so that the size of the returned vector is the true
    // stream length.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Runs the inflater with src and dst in exact-size heap blocks, so that ASan sees any access past
// either end.
struct result {
    int rc;
    // The length the inflater reported, kept even when it exceeds the capacity, so that a test can
    // check it.
    uint64_t len;
    bytes out;
};
result run(const bytes &src, uint64_t capacity) {
    // malloc(0) may return null, so an empty block still gets one byte. The sizes handed to the
    // inflater stay 0.
    uint8_t *s = static_cast<uint8_t *>(malloc(src.empty() ? 1 : src.size()));
    if (!src.empty()) memcpy(s, src.data(), src.size());
    uint8_t *d = static_cast<uint8_t *>(malloc(capacity == 0 ? 1 : capacity));
    // A start value that no test expects: a length of 0 after a failure shows that the inflater
    // wrote it.
    uint64_t len = 12345;
    const int rc = inflate_decompress(s, src.size(), d, capacity, &len);
    // A reported length beyond the capacity copies nothing, because reading that far would leave
    // the block d.
    result r{rc, len, bytes(d, d + (len <= capacity ? len : 0))};
    free(s);
    free(d);
    return r;
}

bytes text(const char *s) {
    return bytes(s, s + strlen(s));
}

// A file that cannot be opened gives an empty vector, just like a file with no content.
bytes read_file(const std::string &path) {
    bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    fclose(f);
    return out;
}

// Corpus: random, repetitive and real text.
std::vector<std::pair<std::string, bytes>> corpus() {
    std::vector<std::pair<std::string, bytes>> c;
    // The fixed seed gives the same corpus on every run, so a failing case can be repeated.
    std::mt19937 rng(7);
    // More than 65535 bytes, the most one stored block can hold, so level 0 has to write several
    // blocks.
    bytes random(70000);
    for (auto &b : random) b = static_cast<uint8_t>(rng());
    c.emplace_back("random", random);
    bytes skewed(50000);  // few distinct symbols: long dynamic codes
    // The literal has 13 characters before its terminator, so the index runs from 0 to 12 and the
    // terminator is never picked. 'a' comes up in 7 of 13 draws.
    for (auto &b : skewed) b = static_cast<uint8_t>("aaaaaaabbbcd\n"[rng() % 13]);
    c.emplace_back("skewed", skewed);
    bytes runs;
    // All runs use the same letter and so join into one long run. A match covers at most 258
    // bytes, so it takes many matches in a row.
    for (int i = 0; i < 300; i++) runs.insert(runs.end(), static_cast<size_t>(rng() % 700), 'x');
    c.emplace_back("runs", runs);
    bytes repeat;
    // The period of 3 invites copies at distance 3 that are longer than 3 and so read bytes they
    // have just written.
    for (int i = 0; i < 5000; i++) repeat.insert(repeat.end(), {'a', 'b', 'c'});
    c.emplace_back("abc", repeat);
    c.emplace_back("empty", bytes{});
    c.emplace_back("one", bytes{0x42});
    // VARNEL_SOURCE_DIR has to be a string literal, because it is joined to the path by literal
    // concatenation.
    c.emplace_back("source", read_file(VARNEL_SOURCE_DIR "/codecs/inflate.cpp"));
    c.emplace_back("readme", read_file(VARNEL_SOURCE_DIR "/README.md"));
    return c;
}

TEST(InflateDecompress, DecodesWhatZlibWrites) {
    // The strategies steer zlib to different blocks: Z_HUFFMAN_ONLY writes no matches, Z_RLE only
    // matches at distance 1, and Z_FIXED no dynamic codes. Level 0 stores the data.
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (const auto &[name, data] : corpus()) {
        for (int level : {0, 1, 6, 9}) {
            for (int strategy : strategies) {
                SCOPED_TRACE(name + " level " + std::to_string(level) + " strategy " +
                             std::to_string(strategy));
                const bytes z = zlib_compress(data, level, strategy);
                // The capacity is exactly the size of the data, so the inflater may not ask for
                // any slack.
                result r = run(z, data.size());
                ASSERT_EQ(r.rc, 0);
                ASSERT_EQ(r.out, data);
                // The guard also keeps size() - 1 from wrapping round to a huge capacity for the
                // empty entry.
                if (!data.empty()) {  // one byte short of room fails
                    r = run(z, data.size() - 1);
                    EXPECT_EQ(r.rc, -1);
                    EXPECT_EQ(r.len, 0u);
                }
            }
        }
    }
}

// Input that ends too early must fail with -1 and length 0. That differs from a data error inside
// a block, which succeeds with the bytes decoded so far.
TEST(InflateDecompress, FailsOnEveryTruncation) {
    // Mixed content so that stored, fixed and dynamic blocks all occur across the levels.
    bytes data = read_file(VARNEL_SOURCE_DIR "/codecs/inflate.cpp");
    // Cuts or zero-fills the text to a fixed size. Each cut below decodes from the start again, so
    // the total work grows with the square of the stream length.
    data.resize(6000);
    std::mt19937 rng(3);
    for (int i = 0; i < 600; i++) data.push_back(static_cast<uint8_t>(rng()));
    for (int level : {0, 1, 9}) {
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
            SCOPED_TRACE("level " + std::to_string(level) + " strategy " +
                         std::to_string(strategy));
            const bytes z = zlib_compress(data, level, strategy);
            // The final block ends in the last byte before the 4-byte Adler-32 trailer.
            const size_t deflate_end = z.size() - 4;
            // The upper end is included, so the whole stream is tried as well. With a stream of
            // 100 bytes, cuts 0 to 95 must fail and 96 to 100 must succeed.
            for (size_t cut = 0; cut <= z.size(); cut++) {
                const result r =
                    run(bytes(z.begin(), z.begin() + static_cast<long>(cut)), data.size());
                if (cut < deflate_end) {
                    ASSERT_EQ(r.rc, -1) << "cut " << cut;
                    ASSERT_EQ(r.len, 0u) << "cut " << cut;
                } else {  // without trailer, or a partial one: nothing more is read
                    ASSERT_EQ(r.rc, 0) << "cut " << cut;
                    ASSERT_EQ(r.out, data) << "cut " << cut;
                }
            }
        }
    }
}

// An empty stored final block: 01 00 00 FF FF.
const bytes EMPTY_BLOCK = {0x01, 0x00, 0x00, 0xff, 0xff};

// The low four bits of the first byte must be 8 and the preset dictionary flag 0x20 in the second
// must be clear. The check bits are ignored, as the accepted pair 78 00 shows.
TEST(InflateDecompress, HeaderChecks) {
    struct row {
        uint8_t cmf, flg;
        int rc;
    };
    // Both dictionary rows have correct check bits, for instance 0x7820 = 30752 = 31 * 992, so a
    // decoder cannot reject them on that ground instead of the flag.
    const row rows[] = {
        {0x78, 0x01, 0},  {0x78, 0x9c, 0},  {0x78, 0xda, 0},  {0x78, 0x00, 0},  // bad FCHECK too
        {0x08, 0x1d, 0},  {0x78, 0x20, -1}, {0x78, 0xbb, -1},                   // FDICT
        {0x77, 0x01, -1}, {0x79, 0x01, -1}, {0x7f, 0x01, -1}, {0x00, 0x00, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.cmf) + " " + std::to_string(r.flg));
        bytes z = {r.cmf, r.flg};
        // A valid empty block follows each header, so the header alone decides the result.
        z.insert(z.end(), EMPTY_BLOCK.begin(), EMPTY_BLOCK.end());
        const result res = run(z, 16);
        EXPECT_EQ(res.rc, r.rc);
        EXPECT_EQ(res.len, 0u);
    }
    // No header, half a header, and a header with no block behind it.
    for (const bytes &z : {bytes{}, bytes{0x78}, bytes{0x78, 0x9c}}) {
        const result res = run(z, 16);
        EXPECT_EQ(res.rc, -1);
        EXPECT_EQ(res.len, 0u);
    }
}

// The largest accepted capacity is 2^30; one more is refused before the stream matters, with the
// length set to 0.
TEST(InflateDecompress, CapacityBounds) {
    bytes z = {0x78, 0x9c};
    z.insert(z.end(), EMPTY_BLOCK.begin(), EMPTY_BLOCK.end());
    uint8_t dst[1];
    uint64_t len = 99;
    // The capacity is a promise about dst, which the empty stream never touches.
    EXPECT_EQ(inflate_decompress(z.data(), z.size(), dst, uint64_t{1} << 30, &len), 0);
    EXPECT_EQ(len, 0u);
    // Set again, because the call before left 0 here and the next check would otherwise prove
    // nothing.
    len = 99;
    EXPECT_EQ(inflate_decompress(z.data(), z.size(), dst, (uint64_t{1} << 30) + 1, &len), -1);
    EXPECT_EQ(len, 0u);

    // A capacity of 0 is valid in itself and fails only when there is a byte to write. It is tried
    // with a compressed block and a stored one, since the two put out bytes in different ways.
    EXPECT_EQ(run(z, 0).rc, 0);
    const bytes one = zlib_compress({'q'}, 6, Z_DEFAULT_STRATEGY);
    EXPECT_EQ(run(one, 0).rc, -1);
    const bytes stored = zlib_compress({'q'}, 0, Z_DEFAULT_STRATEGY);
    EXPECT_EQ(run(stored, 0).rc, -1);
}

TEST(InflateDecompress, IgnoresTrailer) {
    const bytes data = text("trailer bytes are never read; trailer bytes are never read");
    const bytes z = zlib_compress(data, 9, Z_DEFAULT_STRATEGY);
    bytes garbage = z;
    garbage.insert(garbage.end(), {0xde, 0xad, 0xbe, 0xef, 0x00});
    bytes wrong_adler = z;
    // XOR with a nonzero value always changes the byte, so the checksum is certain to be wrong.
    wrong_adler.back() ^= 0x5a;
    for (const bytes &v : {garbage, wrong_adler, bytes(z.begin(), z.end() - 4)}) {
        const result r = run(v, data.size());
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, data);
    }
}

TEST(InflateDecompress, FixedTablesSurviveRepeatedCalls) {
    const bytes data = text("fixed Huffman codes, fixed Huffman codes, fixed Huffman codes");
    const bytes z = zlib_compress(data, 9, Z_FIXED);
    // All three calls run in one process, so anything the first call leaves behind that spoils the
    // fixed codes would show in the later ones.
    for (int i = 0; i < 3; i++) EXPECT_EQ(run(z, 100).out, data);
}

// Writes DEFLATE bits: fields lowest bit first, Huffman codes most significant bit first.
struct bit_writer {
    // Starts with a valid zlib header, so a finished stream can go straight to run().
    bytes out = {0x78, 0x9c};
    // Pending bits, the oldest in bit 0. Between calls n stays below 8, as a full byte is flushed
    // at once.
    uint32_t acc = 0;
    int n = 0;
    // Lowest bit first: put(2, 2) writes 0, then 1.
    void put(uint32_t v, int count) {
        for (int i = 0; i < count; i++) bit((v >> i) & 1);
    }
    // Highest bit first: code(4, 5) writes 0, 0, 1, 0, 0.
    void code(uint32_t c, int len) {
        for (int i = len - 1; i >= 0; i--) bit((c >> i) & 1);
    }
    void bit(uint32_t b) {
        acc |= b << n;
        if (++n == 8) flush();
    }
    // Fills a partial byte with zero bits. On a byte boundary it does nothing, so aligning twice
    // adds no stray byte.
    void flush() {
        if (n == 0) return;
        out.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        n = 0;
    }
    // The 3 header bits are followed by padding to a byte boundary, then the length and its
    // complement, low byte first. From a boundary, a non-final "ok" becomes 00 02 00 FD FF 'o'
    // 'k'. The text must fit a 16-bit length.
    void stored(const char *s, bool last) {
        put(last ? 1 : 0, 1);
        put(0, 2);
        flush();
        const uint16_t len = static_cast<uint16_t>(strlen(s));
        out.insert(out.end(), {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                               static_cast<uint8_t>(~len), static_cast<uint8_t>(~len >> 8)});
        out.insert(out.end(), s, s + len);
    }
    // RFC 1951 §3.2.6 fixed codes.
    void fixed_lit(int sym) {
        // Examples: 'z' (122) gives 0xaa in 8 bits, 256 gives 0 in 7 bits, and 285 gives 0xc5 in 8
        // bits. Symbol 286 can be written too, which an error case needs. Extra bits of length
        // symbols are left to the caller.
        if (sym < 144)
            code(static_cast<uint32_t>(0x30 + sym), 8);
        else if (sym < 256)
            code(static_cast<uint32_t>(0x190 + sym - 144), 9);
        else if (sym < 280)
            code(static_cast<uint32_t>(sym - 256), 7);
        else
            code(static_cast<uint32_t>(0xc0 + sym - 280), 8);
    }
    bytes done() {
        // Called once per stream, since each call appends the padding again. Without it a decoder
        // could run out of input while looking ahead and return -1 where a data error should give
        // 0.
        flush();
        out.insert(out.end(), 8, 0);  // padding: errors must not be masked by an input escape
        return out;
    }
};

// RFC 1951 §3.2.2 canonical codes from lengths.
std::vector<uint32_t> canonical(const std::vector<int> &lengths) {
    // Lengths must lie in 0 to 15. Nothing checks that the code is complete or fits, as the error
    // cases need broken ones.
    int bl_count[16] = {};
    for (int l : lengths) bl_count[l]++;
    // Unused symbols take up no code space; counting them would shift every code.
    bl_count[0] = 0;
    uint32_t next[16] = {};
    uint32_t c = 0;
    for (int b = 1; b < 16; b++) {
        // The first code of each length follows the last of the length before, with one bit added.
        // Lengths {2, 1, 3, 3} give first codes 0, 2 and 6, so the symbols get 10, 0, 110 and 111.
        c = (c + static_cast<uint32_t>(bl_count[b - 1])) << 1;
        next[b] = c;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t i = 0; i < lengths.size(); i++)
        if (lengths[i] != 0) codes[i] = next[lengths[i]]++;
    return codes;
}

// A dynamic block header. The code-length code gives 4 bits to 0..12, 16, 17 and 18 (complete);
// `seq` holds code-length symbols with the value of their extra bits.
struct cl_item {
    int sym;
    // Written only for symbols 16, 17 and 18; ignored for plain lengths.
    uint32_t extra;
};
// The caller must make seq cover hlit + hdist lengths for a valid block; this is not checked, so
// error cases can pass too few or too many. A non-empty cl_lengths replaces the default code and
// needs 19 entries.
void dynamic_header(bit_writer &w, bool last, int hlit, int hdist, const std::vector<cl_item> &seq,
                    const std::vector<int> &cl_lengths = {}) {
    // The order in which the format sends the code-length lengths.
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<int> cl(19, 0);
    for (int s = 0; s <= 12; s++) cl[static_cast<size_t>(s)] = 4;
    // With these there are 16 codes of 4 bits, which fill the code space exactly. Lengths 13 to 15
    // have no code here and cannot be used in seq.
    cl[16] = cl[17] = cl[18] = 4;
    if (!cl_lengths.empty()) cl = cl_lengths;
    const std::vector<uint32_t> cc = canonical(cl);
    w.put(last ? 1 : 0, 1);
    w.put(2, 2);
    // The counts are stored less their minimum: 257 literal/length codes are sent as 0, and one
    // distance code as 0.
    w.put(static_cast<uint32_t>(hlit - 257), 5);
    w.put(static_cast<uint32_t>(hdist - 1), 5);
    // The field holds the count less 4, so 15 announces all 19 lengths.
    w.put(15, 4);
    for (int i : order) w.put(static_cast<uint32_t>(cl[static_cast<size_t>(i)]), 3);
    for (const cl_item &it : seq) {
        w.code(cc[static_cast<size_t>(it.sym)], cl[static_cast<size_t>(it.sym)]);
        // Symbol 16 repeats the previous length 3 to 6 times; 17 writes 3 to 10 zeros and 18
        // writes 11 to 138.
        if (it.sym == 16) w.put(it.extra, 2);
        if (it.sym == 17) w.put(it.extra, 3);
        if (it.sym == 18) w.put(it.extra, 7);
    }
}

// Code-length symbols for a list of lengths, zeros run-length coded with 18/17.
std::vector<cl_item> plain_lengths(const std::vector<int> &lengths) {
    std::vector<cl_item> seq;
    for (size_t i = 0; i < lengths.size();) {
        // Counts zeros from here, capped at the 138 that one symbol 18 can hold. 256 zeros become
        // {18, 127} and {18, 107}, that is 138 + 118.
        size_t run = 0;
        while (i + run < lengths.size() && lengths[i + run] == 0 && run < 138) run++;
        if (run >= 11) {
            seq.push_back({18, static_cast<uint32_t>(run - 11)});
            i += run;
        } else if (run >= 3) {
            seq.push_back({17, static_cast<uint32_t>(run - 3)});
            i += run;
        } else {
            // Also takes runs of one or two zeros, too short for symbol 17, one zero at a time.
            seq.push_back({lengths[i], 0});
            i++;
        }
    }
    return seq;
}

TEST(InflateDecompress, HandMadeBlocks) {
    struct row {
        const char *name;
        bytes stream;
        std::string want;
    };
    std::vector<row> rows;
    {  // distance 1, length 258: the last byte repeated
        bit_writer w;
        w.put(1, 1);
        w.put(1, 2);
        w.fixed_lit('z');
        w.fixed_lit(285);
        // Distance code 0 means distance 1 and has no extra bits. One literal and 258 copies make
        // the 259 letters expected.
        w.code(0, 5);
        w.fixed_lit(256);
        rows.push_back({"dist1 len258", w.done(), std::string(259, 'z')});
    }
    {  // an end-of-block-only literal/length code of one 1-bit code, then a stored block
        bit_writer w;
        std::vector<int> lit(257, 0);
        lit[256] = 1;
        lit.push_back(0);  // the one distance length: no distance codes
        // A lone 1-bit code leaves half the code space unused, yet it must be accepted.
        dynamic_header(w, false, 257, 1, plain_lengths(lit));
        w.code(0, 1);
        w.stored("xy", true);
        rows.push_back({"single 1-bit code", w.done(), "xy"});
    }
    {  // the same code with length 2 is a data error before the stored block
        bit_writer w;
        w.stored("ok", false);
        std::vector<int> lit(257, 0);
        lit[256] = 2;
        lit.push_back(0);
        // The block is refused while its codes are being set up, so the bits written after this
        // are never decoded, and "ok" remains with a return of 0.
        dynamic_header(w, false, 257, 1, plain_lengths(lit));
        w.code(0, 2);
        w.stored("xy", true);
        rows.push_back({"single 2-bit code", w.done(), "ok"});
    }
    {  // a repeat running from the literal/length lengths into the distance lengths
        bit_writer w;
        // 'a' 'b' 256 257 get 2 bits, the four distance codes 2 bits as well.
        std::vector<cl_item> seq = {{18, 97 - 11}, {2, 0}, {2, 0}, {18, 138 - 11},
                                    {18, 19 - 11}, {2, 0}, {16, 2}};
        // The lengths add up to 97 + 2 + 138 + 19 + 1 + 5 = 262 = 258 + 4. The last item repeats 2
        // five times: once for symbol 257 and four times for the distance codes.
        dynamic_header(w, true, 258, 4, seq);
        const std::vector<uint32_t> lc = {0, 1, 2, 3};  // a, b, 256, 257
        w.code(lc[0], 2);
        w.code(lc[1], 2);
        w.code(lc[3], 2);  // length 3
        // The copy starts at the 'b' just written and repeats it three times, which gives "abbbb".
        w.code(0, 2);      // distance 1
        w.code(lc[2], 2);
        rows.push_back({"repeat across border", w.done(), "abbbb"});
    }
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const result res = run(r.stream, 1000);
        EXPECT_EQ(res.rc, 0);
        EXPECT_EQ(std::string(res.out.begin(), res.out.end()), r.want);
    }
}

// Each stream: a stored block "ok", then a block with one data error: decoding stops there and
// succeeds with what came before.
TEST(InflateDecompress, DataErrorsKeepTheBytesSoFar) {
    struct row {
        const char *name;
        std::string want;
        // Appends the faulty block. The lambdas capture nothing, so they convert to a plain
        // function pointer.
        void (*body)(bit_writer &);
    };
    const row rows[] = {
        {"block type 3", "ok",
         [](bit_writer &w) {
             w.put(1, 1);
             w.put(3, 2);
         }},
        {"NLEN mismatch", "ok",
         [](bit_writer &w) {
             w.put(1, 1);
             w.put(0, 2);
             w.flush();
             // The complement of length 2 is 0xfffd, stored as fd ff; here its high byte is fe.
             // The "no" behind it must not reach the output.
             w.out.insert(w.out.end(), {0x02, 0x00, 0xfd, 0xfe, 'n', 'o'});
         }},
        {"HLIT 287", "ok",
         [](bit_writer &w) {
             w.put(1, 1);
             w.put(2, 2);
             // 30 + 257 = 287 literal/length codes, above the limit of 286.
             w.put(30, 5);
             w.put(0, 5);
             w.put(15, 4);
         }},
        {"HDIST 31", "ok",
         [](bit_writer &w) {
             w.put(1, 1);
             w.put(2, 2);
             w.put(0, 5);
             // 30 + 1 = 31 distance codes, above the limit of 30.
             w.put(30, 5);
             w.put(15, 4);
         }},
        {"incomplete code-length code", "ok",
         [](bit_writer &w) {
             std::vector<int> cl(19, 0);
             cl[0] = 1;
             // 1/2 + 1/4 fills only three quarters of the code space.
             cl[18] = 2;
             dynamic_header(w, true, 257, 1, {}, cl);
         }},
        {"over-subscribed code-length code", "ok",
         [](bit_writer &w) {
             // Nineteen 1-bit codes, where there is room for two.
             std::vector<int> cl(19, 1);
             dynamic_header(w, true, 257, 1, {}, cl);
         }},
        {"empty code-length code", "ok",
         [](bit_writer &w) { dynamic_header(w, true, 257, 1, {}, std::vector<int>(19, 0)); }},
        {"repeat first", "ok",
         [](bit_writer &w) {
             // Symbol 16 repeats the previous length, and at the start there is none.
             dynamic_header(w, true, 257, 1, {{16, 0}});
         }},
        {"repeat past the end", "ok",
         [](bit_writer &w) {
             dynamic_header(w, true, 257, 1, {{18, 127}, {18, 127}});  // 276 > 258
         }},
        {"no end-of-block code", "ok",
         [](bit_writer &w) {
             std::vector<int> lit(258, 0);
             // Two 1-bit codes make a complete code, so the missing symbol 256 is the only error.
             // The last of the 258 entries is the single distance length.
             lit[65] = 1;
             lit[66] = 1;
             dynamic_header(w, true, 257, 1, plain_lengths(lit));
         }},
        {"over-subscribed literal code", "ok",
         [](bit_writer &w) {
             std::vector<int> lit(258, 0);
             lit[65] = lit[66] = lit[256] = 1;
             dynamic_header(w, true, 257, 1, plain_lengths(lit));
         }},
        {"incomplete literal code", "ok",
         [](bit_writer &w) {
             std::vector<int> lit(258, 0);
             lit[65] = 1;
             // Three quarters full with two codes, so the exception for a lone 1-bit code does not
             // apply.
             lit[256] = 2;
             dynamic_header(w, true, 257, 1, plain_lengths(lit));
         }},
        {"incomplete distance code", "ok",
         [](bit_writer &w) {
             std::vector<int> lit(259, 0);
             // The literal code is complete, which leaves the distance code as the only error.
             lit[65] = lit[256] = 1;
             lit[257] = 2;  // distance 0 gets a 2-bit code: incomplete
             dynamic_header(w, true, 257, 2, plain_lengths(lit));
         }},
        {"literal/length 286", "okx",
         [](bit_writer &w) {
             w.put(1, 1);
             w.put(1, 2);
             w.fixed_lit('x');
             w.fixed_lit(286);
         }},
        {"distance code 30", "okx",
         [](bit_writer &w) {
             w.put(1, 1);
             w.put(1, 2);
             w.fixed_lit('x');
             w.fixed_lit(257);
             // The 5-bit code itself can be read, but distance symbols 30 and 31 have no meaning.
             // The length before it must not cause any copying.
             w.code(30, 5);
         }},
        {"distance too far", "okx",
         [](bit_writer &w) {
             w.put(1, 1);
             w.put(1, 2);
             w.fixed_lit('x');
             w.fixed_lit(257);
             w.code(4, 5);  // distance 5 or 6, with 3 bytes written
             w.put(0, 1);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bit_writer w;
        // Not marked as last, so decoding goes on into the faulty block, which starts on a byte
        // boundary.
        w.stored("ok", false);
        r.body(w);
        const result res = run(w.done(), 100);
        EXPECT_EQ(res.rc, 0);
        EXPECT_EQ(std::string(res.out.begin(), res.out.end()), r.want);
    }
}

TEST(InflateDecompress, DataErrorInZlibStreamKeepsFirstPart) {
    // A full flush ends the first part on a byte boundary; turning the next block header into
    // a reserved type 3 must leave exactly the first part.
    const bytes a = read_file(VARNEL_SOURCE_DIR "/codecs/inflate.cpp");
    const bytes b = text("second part, never seen");
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    bytes out(a.size() + b.size() + 1024);
    z.next_in = const_cast<Bytef *>(a.data());
    z.avail_in = static_cast<uInt>(a.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    ASSERT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    // The offset of the next block's first byte, taken before the second deflate call moves
    // total_out on.
    const size_t cut = z.total_out;
    // Only the input is set again; the output pointer and the room left carry on from the first
    // call.
    z.next_in = const_cast<Bytef *>(b.data());
    z.avail_in = static_cast<uInt>(b.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    // The low three bits are the last-block flag and the block type, so setting all of them gives
    // a final block of type 3.
    out[cut] = static_cast<uint8_t>(out[cut] | 0x07);
    // There is room for both parts, so only the bad header can end the output early.
    const result r = run(out, a.size() + b.size());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, a);
}

// What damaged input decodes to cannot be foretold, so only the contract is checked: the return is
// 0 or -1, the length stays within the capacity, and a failure reports 0. The exact-size blocks in
// run() let ASan catch stray accesses.
TEST(InflateDecompress, HostileInputStaysInBounds) {
    std::mt19937 rng(11);
    const bytes data = read_file(VARNEL_SOURCE_DIR "/codecs/inflate.cpp");
    const bytes good[] = {zlib_compress(data, 9, Z_DEFAULT_STRATEGY),
                          zlib_compress(data, 1, Z_FIXED), zlib_compress(data, 0, 0)};
    for (int i = 0; i < 3000; i++) {
        bytes z;
        if (i % 2 == 0) {  // random bytes behind a valid header
            z = {0x78, 0x9c};
            const size_t n = rng() % 200;
            for (size_t k = 0; k < n; k++) z.push_back(static_cast<uint8_t>(rng()));
        } else {  // a few flipped bits in a real stream
            z = good[rng() % 3];
            // The limit is drawn anew on each pass, which gives one to four flips. They start at
            // offset 2, so the zlib header stays valid.
            for (int k = 0; k < 1 + static_cast<int>(rng() % 4); k++)
                z[2 + rng() % (z.size() - 2)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        // Half of the cases get fewer than 64 bytes of room, to make the output run out often.
        const uint64_t cap = rng() % 2 == 0 ? data.size() : rng() % 64;
        const result r = run(z, cap);
        ASSERT_TRUE(r.rc == 0 || r.rc == -1);
        ASSERT_LE(r.len, cap);
        if (r.rc == -1) {
            ASSERT_EQ(r.len, 0u);
        }
    }
}

// Reference for the unfilter: each type byte removed by moving the rest of the buffer down.
int unfilter_by_moves(uint8_t *buf, uint64_t len, int row_len) {
    if (row_len <= 0) return -1;
    const uint64_t n = static_cast<uint64_t>(row_len);
    // Without one whole row, type byte included, this succeeds and changes nothing.
    if (len < n + 1) return 0;
    const uint64_t rows = len / (n + 1);
    for (uint64_t k = 0; k < rows; k++) {
        uint8_t *row = buf + k * n;
        const int t = row[0];
        // Checked before the move, so on failure the earlier rows stay decoded and the bad row
        // keeps its type byte.
        if (t > 4) return -1;
        // After k type bytes are gone, row k starts at k * n and the row above lies exactly n
        // bytes back. Any incomplete row at the end moves down too but is never decoded.
        memmove(row, row + 1, len - k * n - 1);
        for (uint64_t i = 0; i < n; i++) {
            // Neighbours are one byte apart; those left of the row or above the first row count as
            // 0.
            const int a = i > 0 ? row[i - 1] : 0;
            const int b = k > 0 ? row[i - n] : 0;
            const int c = k > 0 && i > 0 ? row[i - n - 1] : 0;
            int pred = 0;
            if (t == 1) pred = a;
            if (t == 2) pred = b;
            if (t == 3) pred = (a + b) / 2;
            if (t == 4) {
                const int p = a + b - c;
                const int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
                // Ties go to a first, then b, then c. With a = 11, b = 20 and c = 10, p is 21 and
                // the differences are 10, 1 and 11, so b is chosen.
                pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            row[i] = static_cast<uint8_t>(row[i] + pred);
        }
    }
    return 0;
}

TEST(InflatePngUnfilter, Examples) {
    struct row {
        const char *name;
        int row_len;
        bytes in;
        int rc;
        // Only the start of the buffer is compared, so the bytes left over behind the decoded rows
        // need not be listed.
        bytes want_prefix;
    };
    // In the average row, the second line gives 4 + (0 + 10) / 2 = 9, then 4 + (9 + 20) / 2 = 18,
    // as the halves round down.
    const row rows[] = {
        {"row_len 0", 0, {1, 2, 3, 4}, -1, {1, 2, 3, 4}},
        {"row_len -1", -1, {1, 2, 3, 4}, -1, {1, 2, 3, 4}},
        {"shorter than a row", 3, {2, 9, 9}, 0, {2, 9, 9}},
        {"empty", 3, {}, 0, {}},
        {"types 0 and 2", 3, {0, 1, 2, 3, 2, 1, 1, 1}, 0, {1, 2, 3, 2, 3, 4}},
        {"sub, one-byte step", 3, {1, 5, 1, 1}, 0, {5, 6, 7}},
        {"up in row 0", 3, {2, 5, 1, 1}, 0, {5, 1, 1}},
        {"paeth in row 0 is sub", 3, {4, 5, 1, 1}, 0, {5, 6, 7}},
        {"average", 2, {0, 10, 20, 3, 4, 4}, 0, {10, 20, 9, 18}},
        {"paeth picks above", 2, {0, 10, 20, 4, 1, 1}, 0, {10, 20, 11, 21}},
        {"wraps mod 256", 2, {1, 200, 100}, 0, {200, 44}},
        {"type 5 after two rows", 2, {0, 1, 2, 1, 1, 1, 5, 0, 0}, -1, {1, 2, 1, 2}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bytes buf = r.in;
        EXPECT_EQ(inflate_png_unfilter(buf.data(), buf.size(), r.row_len), r.rc);
        // Needed before the comparison, which would otherwise build a range past the end of buf.
        ASSERT_GE(buf.size(), r.want_prefix.size());
        EXPECT_EQ(bytes(buf.begin(), buf.begin() + static_cast<long>(r.want_prefix.size())),
                  r.want_prefix);
    }
}

TEST(InflatePngUnfilter, TenRowsWithLeftOver) {
    bytes buf;
    // Each row is a type byte and one data byte. The byte has no left neighbour, so type 1 leaves
    // it unchanged.
    for (int k = 0; k < 10; k++) buf.insert(buf.end(), {1, static_cast<uint8_t>(k)});
    buf.push_back(9);  // left over, and an invalid type if it were read
    EXPECT_EQ(inflate_png_unfilter(buf.data(), buf.size(), 1), 0);
    for (int k = 0; k < 10; k++) EXPECT_EQ(buf[static_cast<size_t>(k)], k);
}

TEST(InflatePngUnfilter, WholeBufferMatchesMovingReference) {
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; i++) {
        const int row_len = 1 + static_cast<int>(rng() % 7);
        // Up to 59 bytes, so empty buffers and ones shorter than a row occur as well.
        bytes buf(rng() % 60);
        for (auto &b : buf) b = static_cast<uint8_t>(rng());
        // Mostly valid types, now and then a bad one.
        for (size_t k = 0; k * static_cast<size_t>(row_len + 1) < buf.size(); k++)
            buf[k * static_cast<size_t>(row_len + 1)] =
                static_cast<uint8_t>(rng() % 40 == 0 ? 5 + rng() % 250 : rng() % 5);
        // The whole buffer is compared, also after a bad type, so the unfilter must leave the same
        // bytes behind the decoded rows as the moves do.
        bytes want = buf;
        const int want_rc = unfilter_by_moves(want.data(), want.size(), row_len);
        uint8_t *heap = static_cast<uint8_t *>(malloc(buf.empty() ? 1 : buf.size()));
        if (!buf.empty()) memcpy(heap, buf.data(), buf.size());
        ASSERT_EQ(inflate_png_unfilter(heap, buf.size(), row_len), want_rc);
        ASSERT_EQ(bytes(heap, heap + buf.size()), want);
        free(heap);
    }
}

}  // namespace
