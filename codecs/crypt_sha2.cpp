// SHA-256, SHA-384 and SHA-512 (FIPS 180-4), for the PDF standard security handler's revisions
// 5 and 6 (ISO 32000-2 §7.6.4.3.3 algorithm 2.B hashes with all three).
//
// Big-endian words throughout (FIPS 180-4 §3.1); the message schedule is computed in place in a
// 16-word ring. SHA-384 is SHA-512 with other initial values, its output cut to 48 bytes (§6.5).
#include "codecs/crypt.h"
#include "codecs/crypt_impl.h"

#include <string.h>

namespace codecs {

namespace {

// FIPS 180-4 §4.2.2: the first 32 bits of the fractional parts of the cube roots of the first 64
// primes.
constexpr uint32_t s_k256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// FIPS 180-4 §4.2.3: the first 64 bits of the fractional parts of the cube roots of the first 80
// primes.
constexpr uint64_t s_k512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// n must lie in 1..31: a count of 0 would shift left by the full 32 bits, which C++ leaves
// undefined. The callers pass constants from 2 to 25.
inline uint32_t rotr32(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}
// The same rule with n in 1..63.
inline uint64_t rotr64(uint64_t x, int n) {
    return (x >> n) | (x << (64 - n));
}

// Folds the 64 bytes at p into the chaining value h. Bytes are read singly, so p needs no
// alignment and the result doesn't depend on the host's byte order.
void sha256_block(uint32_t h[8], const uint8_t *p) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
        // The cast comes before the shift because a uint8_t promotes to signed int, where 0x80 <<
        // 24 doesn't fit.
        w[i] = static_cast<uint32_t>(p[4 * i]) << 24 | static_cast<uint32_t>(p[4 * i + 1]) << 16 |
               static_cast<uint32_t>(p[4 * i + 2]) << 8 | static_cast<uint32_t>(p[4 * i + 3]);
    }
    // The rounds work on copies, since the old h is needed again for the additions at the end. The
    // eighth variable is hh because h is the parameter.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 64; ++t) {
        if (t >= 16) {
            // §6.2.2 step 1: W_t from W_{t-2}, W_{t-7}, W_{t-15}, W_{t-16}.
            uint32_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
            uint32_t s0 = rotr32(w15, 7) ^ rotr32(w15, 18) ^ (w15 >> 3);
            uint32_t s1 = rotr32(w2, 17) ^ rotr32(w2, 19) ^ (w2 >> 10);
            // Slot t & 15 still holds W_{t-16}, so += supplies that term and overwrites a word no
            // later round needs. For t = 16, slot 0 holds W_0 and gains s0 of W_1 (slot 1), W_9
            // (slot 9) and s1 of W_14 (slot 14).
            w[t & 15] += s0 + w[(t - 7) & 15] + s1;
        }
        uint32_t s1 = rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25);
        // Each bit of e selects the bit of f where it is 1 and that of g where it is 0.
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = hh + s1 + ch + s_k256[t] + w[t & 15];
        uint32_t s0 = rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22);
        // Each result bit is the value that at least two of a, b and c have.
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = s0 + maj;
        // The shift runs from hh up to a so that each variable is read before it is overwritten;
        // t1 and t2 were computed from the old values beforehand.
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

// Same structure as sha256_block on 128-byte blocks, with 64-bit words, 80 rounds and its own
// rotation counts; a change to the ring or the round order in one usually belongs in the other.
void sha512_block(uint64_t h[8], const uint8_t *p) {
    uint64_t w[16];
    for (int i = 0; i < 16; ++i) {
        uint64_t v = 0;
        for (int j = 0; j < 8; ++j) v = v << 8 | p[8 * i + j];
        w[i] = v;
    }
    uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 80; ++t) {
        if (t >= 16) {
            // §6.4.2 step 1.
            uint64_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
            uint64_t s0 = rotr64(w15, 1) ^ rotr64(w15, 8) ^ (w15 >> 7);
            uint64_t s1 = rotr64(w2, 19) ^ rotr64(w2, 61) ^ (w2 >> 6);
            // As in sha256_block, the slot's old content is the W_{t-16} term, so this must be +=
            // and must run before the round reads w[t & 15].
            w[t & 15] += s0 + w[(t - 7) & 15] + s1;
        }
        uint64_t s1 = rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41);
        uint64_t ch = (e & f) ^ (~e & g);
        uint64_t t1 = hh + s1 + ch + s_k512[t] + w[t & 15];
        uint64_t s0 = rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39);
        uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint64_t t2 = s0 + maj;
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

}  // namespace

// Must run before the first update, and again before a state is reused after sha256_final. buf
// isn't cleared: total & 63 says how many of its bytes count, and that is now 0.
void sha256_init(sha256_state *s) {
    // FIPS 180-4 §5.3.3.
    constexpr uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(s->h, iv, sizeof iv);
    s->total = 0;
}

// The template argument must equal the bytes sha256_block reads, and sha256_final's mask of 63
// depends on the same size.
void sha256_update(sha256_state *s, const uint8_t *data, size_t len) {
    feed_blocks<64>(s->h, s->buf, &s->total, data, len, sha256_block);
}

// Finishes by sending the padding through sha256_update, which alters h, buf and total. The length
// and the fill count are therefore taken from total first, and the state can't be continued
// afterwards. The bit count fits 64 bits only while total is below 2^61 bytes.
void sha256_final(sha256_state *s, uint8_t out[SHA256_LEN]) {
    // FIPS 180-4 §5.1.1: a 1 bit, zeros to 56 mod 64, the bit length big-endian.
    uint64_t bits = s->total << 3;
    // 72 bytes cover the worst case, have = 56: 64 bytes of padding plus the 8-byte length. The
    // initializer zeroes everything after the 0x80.
    uint8_t pad[72] = {0x80};
    size_t have = static_cast<size_t>(s->total & 63);
    // With 3 bytes pending, pad_len is 53 and 3 + 53 + 8 = 64. With 60 pending the length no
    // longer fits in this block, so pad_len is 60 and 60 + 60 + 8 = 128. The smallest value is 1
    // (have = 55), so the length never overwrites the 0x80.
    size_t pad_len = (have < 56 ? 56 : 120) - have;
    for (size_t i = 0; i < 8; ++i) pad[pad_len + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // The message now ends exactly on a block boundary, so no input is left pending when h is read
    // below.
    sha256_update(s, pad, pad_len + 8);
    for (size_t i = 0; i < 8; ++i) {
        for (size_t j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<uint8_t>(s->h[i] >> (24 - 8 * j));
    }
}

void sha256(const uint8_t *data, size_t len, uint8_t out[SHA256_LEN]) {
    sha256_state s;
    sha256_init(&s);
    sha256_update(&s, data, len);
    sha256_final(&s, out);
}

void sha512_init(sha512_state *s) {
    // FIPS 180-4 §5.3.5.
    constexpr uint64_t iv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    memcpy(s->h, iv, sizeof iv);
    s->total = 0;
    s->out_len = SHA512_LEN;
}

// Shares sha512_state, sha512_update and sha512_final with SHA-512; the initial values and out_len
// are all that differ, so the choice of init function decides which hash comes out.
void sha384_init(sha512_state *s) {
    // FIPS 180-4 §5.3.4.
    constexpr uint64_t iv[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
    memcpy(s->h, iv, sizeof iv);
    s->total = 0;
    s->out_len = SHA384_LEN;
}

void sha512_update(sha512_state *s, const uint8_t *data, size_t len) {
    feed_blocks<128>(s->h, s->buf, &s->total, data, len, sha512_block);
}

// out must have room for the out_len bytes set by the init function, 48 or 64; the signature
// doesn't show this.
void sha512_final(sha512_state *s, uint8_t *out) {
    // FIPS 180-4 §5.1.2: a 1 bit, zeros to 112 mod 128, the bit length as 128 bits big-endian
    // (its high 64 bits are zero for the lengths supported).
    uint64_t bits = s->total << 3;
    // The worst case is have = 112: 128 bytes of padding plus the 16-byte length.
    uint8_t pad[144] = {0x80};
    size_t have = static_cast<size_t>(s->total & 127);
    // With 3 bytes pending, pad_len is 109 and 3 + 109 + 16 = 128; with 120 pending it is 120 and
    // the total is 256, two blocks.
    size_t pad_len = (have < 112 ? 112 : 240) - have;
    // Only the low half of the length is written, 8 bytes past pad_len; the high half keeps the
    // zeros of the initializer.
    for (size_t i = 0; i < 8; ++i)
        pad[pad_len + 8 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    sha512_update(s, pad, pad_len + 16);
    // out_len / 8 is 8 words for SHA-512 and 6 for SHA-384, which leaves out h[6] and h[7].
    for (size_t i = 0; i < s->out_len / 8; ++i) {
        for (size_t j = 0; j < 8; ++j)
            out[8 * i + j] = static_cast<uint8_t>(s->h[i] >> (56 - 8 * j));
    }
}

void sha512(const uint8_t *data, size_t len, uint8_t out[SHA512_LEN]) {
    sha512_state s;
    sha512_init(&s);
    sha512_update(&s, data, len);
    sha512_final(&s, out);
}

void sha384(const uint8_t *data, size_t len, uint8_t out[SHA384_LEN]) {
    sha512_state s;
    sha384_init(&s);
    sha512_update(&s, data, len);
    sha512_final(&s, out);
}

}  // namespace codecs
