// Constants and tables of RFC 1950/1951 shared by the DEFLATE encoders and the raw-DEFLATE
// image-data inflater.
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

// The encoder's Huffman construction on its own: code lengths (at most max_length) for symbols
// 0..elems-1 (3 to 286, and at most 2^max_length) of the given frequencies, written to lens;
// returns the largest symbol with a code, or -1 when elems is out of range. Exposed so that length
// limiting can be checked on distributions no LZ77 parse produces.
int code_lengths(const uint32_t *freq, int elems, int max_length, uint16_t *lens);

}  // namespace flate

#endif  // VARNEL_CODECS_FLATE_IMPL_H
