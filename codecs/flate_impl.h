// What the DEFLATE codecs' own files share: the constants and tables of RFC 1950/1951 (both
// encoders and the raw-DEFLATE image-data inflater), the match-length helper and Adler-32, and
// the encoders' Huffman part (flate_trees.cpp). The encoders' bit writer is in flate_bits.h.
#ifndef VARNEL_CODECS_FLATE_IMPL_H
#define VARNEL_CODECS_FLATE_IMPL_H

#include <stdint.h>
#include <string.h>

namespace flate {

// RFC 1951 §3.2.5: base length and extra bits of the length symbols 257..285. Symbol 285 codes
// exactly 258 with no extra bits, although 284 with its 5 extra bits could reach it too.
constexpr uint32_t d_len_base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                     15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                     67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint32_t d_len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// RFC 1951 §3.2.5: base distance and extra bits of the distance symbols 0..29.
constexpr uint32_t d_dist_base[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint32_t d_dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// RFC 1951 §3.2.7: the code-length code lengths are sent in this order, the rarely used ones last.
constexpr uint32_t d_bl_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                     11, 4,  12, 3, 13, 2, 14, 1, 15};

// RFC 1951 §3.2.1, §3.2.5: the window back-references reach into, the match lengths, and the
// alphabets: 286 literal/length symbols (256 ends a block), 30 distance and 19 code-length
// symbols.
constexpr uint32_t WINDOW_SIZE = 32768;
constexpr uint32_t MIN_MATCH = 3;
constexpr uint32_t MAX_MATCH = 258;
constexpr int L_CODES = 286;
constexpr int D_CODES = 30;
constexpr int BL_CODES = 19;
constexpr int END_BLOCK = 256;

// The length symbol (0..28, sent as 257 + it) of each match length 3..258, and the distance
// symbol (0..29) of each distance 1..32768: the last base not above it.
inline constexpr auto s_len_code = [] {
    struct table {
        uint8_t v[MAX_MATCH + 1];
    } t{};
    int code = 0;
    for (uint32_t len = MIN_MATCH; len <= MAX_MATCH; len++) {
        while (code < 28 && d_len_base[code + 1] <= len) code++;
        t.v[len] = static_cast<uint8_t>(code);
    }
    return t;
}();
static_assert(s_len_code.v[258] == 28 && s_len_code.v[257] == 27 && s_len_code.v[3] == 0);

inline constexpr auto s_dist_code = [] {
    struct table {
        uint8_t v[WINDOW_SIZE + 1];
    } t{};
    uint32_t d = 0;
    for (uint32_t dist = 1; dist <= WINDOW_SIZE; dist++) {
        while (d < D_CODES - 1 && d_dist_base[d + 1] <= dist) d++;
        t.v[dist] = static_cast<uint8_t>(d);
    }
    return t;
}();
static_assert(s_dist_code.v[1] == 0 && s_dist_code.v[5] == 4 && s_dist_code.v[32768] == 29);

// The length of the common prefix of a and b, known to be at least `from`, up to max_len:
// eight bytes at a time while a whole word lies within max_len, then byte by byte. Both
// encoders' match finders measure their candidates with it.
inline uint32_t common_length(const uint8_t *a, const uint8_t *b, uint32_t from, uint32_t max_len) {
    uint32_t l = from;
    while (l + 8 <= max_len) {
        uint64_t x;
        uint64_t y;
        memcpy(&x, a + l, 8);
        memcpy(&y, b + l, 8);
        x ^= y;
        if (x != 0) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            return l + static_cast<uint32_t>(__builtin_clzll(x)) / 8;
#else
            return l + static_cast<uint32_t>(__builtin_ctzll(x)) / 8;
#endif
        }
        l += 8;
    }
    while (l < max_len && a[l] == b[l]) l++;
    return l;
}

// RFC 1950 §8.2: the Adler-32 checksum that ends a zlib stream.
uint32_t adler32(const uint8_t *p, uint64_t n);

// ---- Huffman codes and the dynamic block header (flate_trees.cpp) ----
//
// Both encoders build their codes and write their dynamic headers through these, so that a given
// set of frequencies always gives the same code and the same header bits.

// RFC 1951 §3.2.6: the fixed literal/length code has 288 symbols (286 and 287 take part in making
// it, although they never occur). RFC 1951 §3.2.7: code lengths are at most 15, and the
// code-length code's own lengths, sent in 3 bits, at most 7.
constexpr int FIXED_L_CODES = 288;
constexpr int MAX_BITS = 15;
constexpr int MAX_BL_BITS = 7;

// A prefix code over up to FIXED_L_CODES symbols: each symbol's length (0: no code) and its code,
// bit-reversed, for the least-significant-bit-first writer (RFC 1951 §3.1.1 sends Huffman codes
// from their most significant bit).
struct huff_code {
    uint16_t len[FIXED_L_CODES];
    uint16_t bits[FIXED_L_CODES];
    int max_code;  // the largest symbol with a code
};

// Code lengths (at most max_length) for symbols 0..elems-1 (3 to 286, and at most 2^max_length)
// of the given frequencies, written to lens, by a frequency heap with depth tie-breaks: symbols
// without frequency get 0, and at least two symbols always get a code. Returns the largest symbol
// with a code, or -1 when elems or max_length is out of range or the frequencies sum past 32 bits
// (lens untouched). nu_deflate's bytes depend on every length this gives.
int code_lengths(const uint32_t *freq, int elems, int max_length, uint16_t *lens);

// RFC 1951 §3.2.2: the canonical codes of lens[0..elems), consecutive within a length in symbol
// order, written bit-reversed to bits (0 for a symbol without a code). The lengths must satisfy
// the Kraft inequality.
void canonical_codes(const uint16_t *lens, int elems, uint16_t *bits);

// code_lengths, then canonical_codes, into c for symbols 0..elems-1; c's entries from elems on
// are left alone. The arguments must be in code_lengths' range.
void build_code(huff_code *c, const uint32_t *freq, int elems, int max_length);

// One code-length symbol (RFC 1951 §3.2.7): a length 0..15 as it is, or 16 (repeat the previous
// length 3..6 times), 17 (3..10 zeros) or 18 (11..138 zeros) with its extra-bits value.
struct rle_sym {
    uint8_t sym;
    uint8_t extra;
};

// Run-length codes lens[0..n) into out (room for n symbols); returns how many. Each run of one
// length is coded alone, greedily: zeros as 18s of up to 138, then a 17 for 3..10 left over, then
// single zeros; any other length once as itself, then 16s of up to 6 repeats, then the 1..2
// repeats left as themselves. That is the coding of a run cut at a maximum count (138 zeros; 7
// of another length, 6 when it repeats the length just sent) whose pieces below a minimum (3; 4
// when the length must be sent first) go out as single lengths, which nu_deflate's bytes have
// always been made of.
uint32_t rle_lengths(const uint16_t *lens, int n, rle_sym *out);

// A dynamic block's header after its three type bits (RFC 1951 §3.2.7): HLIT, HDIST, HCLEN, the
// code-length code's lengths, and both codes' lengths run-length coded with it.
struct dyn_header {
    huff_code bl;  // the code-length code
    rle_sym rle[L_CODES + D_CODES];
    uint32_t nrle;
    int nlit;       // literal/length code lengths sent, 257..286
    int ndist;      // distance code lengths sent, 1..30
    int nbl;        // code-length code lengths sent in d_bl_order, 4..19
    uint64_t bits;  // the header's size in bits
};

// Plans the header of a block coded with lit (a literal/length code with symbol 256) and dist.
// RFC 1951 §3.2.7 lets a repeat run from the literal/length lengths on into the distance lengths
// (they form one sequence); with runs_cross false each code's lengths are coded as a sequence of
// their own, which is what nu_deflate's fixed bytes are made of.
void plan_header(dyn_header *h, const huff_code &lit, const huff_code &dist, bool runs_cross);

struct bit_writer;

// Writes the planned header (h.bits bits).
void put_header(bit_writer *w, const dyn_header &h);

}  // namespace flate

#endif  // VARNEL_CODECS_FLATE_IMPL_H
