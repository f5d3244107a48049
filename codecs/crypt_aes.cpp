// AES block cipher (FIPS 197) with 128-, 192- and 256-bit keys, CBC mode (SP 800-38A §6.2) and
// the PDF form of it: the IV in front, PKCS #5 padding (ISO 32000-1 §7.6.2).
//
// Byte-oriented: the cipher runs on the 4x4 state as FIPS 197 §5.1 and §5.3 describe it, with
// the S-box and the GF(2^8) products built at compile time from their definitions (§5.1.1,
// §4.2). Lookups are indexed by secret bytes, so this is not constant-time.
#include "codecs/crypt.h"

#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"

namespace codecs {

namespace {

// Multiplication by x (FIPS 197 §4.2.1), without a branch on the byte.
constexpr uint8_t xtime(uint8_t x) {
    return static_cast<uint8_t>((x << 1) ^ (0x1b & -(x >> 7)));
}

// FIPS 197 §4.2: the product in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b != 0) {
        if ((b & 1) != 0) r = static_cast<uint8_t>(r ^ a);
        a = xtime(a);
        b = static_cast<uint8_t>(b >> 1);
    }
    return r;
}

struct tables {
    uint8_t sbox[256];
    uint8_t inv_sbox[256];
    uint8_t mul9[256], mul11[256], mul13[256], mul14[256];
};

// FIPS 197 §5.1.1: the S-box is the multiplicative inverse (0 for 0) followed by the affine map
// b ^ rotl(b,1) ^ rotl(b,2) ^ rotl(b,3) ^ rotl(b,4) ^ 0x63.
constexpr tables make_tables() {
    tables t{};
    for (int x = 0; x < 256; ++x) {
        // x^254 is the inverse in GF(2^8) (x^255 = 1), and 0 for 0.
        uint8_t inv = 1, sq = static_cast<uint8_t>(x);
        for (int e = 254; e != 0; e >>= 1) {
            if ((e & 1) != 0) inv = gmul(inv, sq);
            sq = gmul(sq, sq);
        }
        unsigned b = inv, s = b;
        for (int k = 1; k <= 4; ++k) s ^= ((b << k) | (b >> (8 - k))) & 0xff;
        s ^= 0x63;
        t.sbox[x] = static_cast<uint8_t>(s);
        t.inv_sbox[s] = static_cast<uint8_t>(x);
        t.mul9[x] = gmul(static_cast<uint8_t>(x), 9);
        t.mul11[x] = gmul(static_cast<uint8_t>(x), 11);
        t.mul13[x] = gmul(static_cast<uint8_t>(x), 13);
        t.mul14[x] = gmul(static_cast<uint8_t>(x), 14);
    }
    return t;
}

constexpr tables s_tab = make_tables();
static_assert(s_tab.sbox[0x00] == 0x63 && s_tab.sbox[0x53] == 0xed, "FIPS 197 Figure 7");

inline void add_round_key(uint8_t st[16], const uint8_t *rk) {
    for (int i = 0; i < 16; ++i) st[i] ^= rk[i];
}

// The state is kept column by column as the input bytes come (FIPS 197 §3.4): st[4c + r].
inline void sub_shift(uint8_t st[16]) {
    uint8_t t[16];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) t[4 * c + r] = s_tab.sbox[st[4 * ((c + r) & 3) + r]];
    }
    memcpy(st, t, 16);
}

inline void inv_shift_sub(uint8_t st[16]) {
    uint8_t t[16];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) t[4 * ((c + r) & 3) + r] = s_tab.inv_sbox[st[4 * c + r]];
    }
    memcpy(st, t, 16);
}

inline void mix_columns(uint8_t st[16]) {
    for (int c = 0; c < 4; ++c) {
        uint8_t *p = st + 4 * c;
        uint8_t a0 = p[0], a1 = p[1], a2 = p[2], a3 = p[3];
        uint8_t all = static_cast<uint8_t>(a0 ^ a1 ^ a2 ^ a3);
        // §5.1.3: 2a0 + 3a1 + a2 + a3 = a0 ^ all ^ 2(a0 ^ a1), and so on around.
        p[0] = static_cast<uint8_t>(a0 ^ all ^ xtime(static_cast<uint8_t>(a0 ^ a1)));
        p[1] = static_cast<uint8_t>(a1 ^ all ^ xtime(static_cast<uint8_t>(a1 ^ a2)));
        p[2] = static_cast<uint8_t>(a2 ^ all ^ xtime(static_cast<uint8_t>(a2 ^ a3)));
        p[3] = static_cast<uint8_t>(a3 ^ all ^ xtime(static_cast<uint8_t>(a3 ^ a0)));
    }
}

inline void inv_mix_columns(uint8_t st[16]) {
    for (int c = 0; c < 4; ++c) {
        uint8_t *p = st + 4 * c;
        uint8_t a0 = p[0], a1 = p[1], a2 = p[2], a3 = p[3];
        // §5.3.3: the rows of the inverse matrix are {0e 0b 0d 09} rotated.
        p[0] = static_cast<uint8_t>(s_tab.mul14[a0] ^ s_tab.mul11[a1] ^ s_tab.mul13[a2] ^
                                    s_tab.mul9[a3]);
        p[1] = static_cast<uint8_t>(s_tab.mul9[a0] ^ s_tab.mul14[a1] ^ s_tab.mul11[a2] ^
                                    s_tab.mul13[a3]);
        p[2] = static_cast<uint8_t>(s_tab.mul13[a0] ^ s_tab.mul9[a1] ^ s_tab.mul14[a2] ^
                                    s_tab.mul11[a3]);
        p[3] = static_cast<uint8_t>(s_tab.mul11[a0] ^ s_tab.mul13[a1] ^ s_tab.mul9[a2] ^
                                    s_tab.mul14[a3]);
    }
}

}  // namespace

int aes_init(aes_key *k, const uint8_t *key, size_t key_len) {
    if (key_len != 16 && key_len != 24 && key_len != 32) return -1;
    // FIPS 197 §5.2: Nk words of key, Nr = Nk + 6 rounds, 4 (Nr + 1) words in all.
    size_t nk = key_len / 4;
    k->rounds = static_cast<int>(nk) + 6;
    size_t words = 4 * (nk + 7);
    memcpy(k->rk, key, key_len);
    uint8_t rcon = 1;
    for (size_t i = nk; i < words; ++i) {
        uint8_t t[4];
        memcpy(t, k->rk + 4 * (i - 1), 4);
        if (i % nk == 0) {
            uint8_t t0 = t[0];
            t[0] = static_cast<uint8_t>(s_tab.sbox[t[1]] ^ rcon);
            t[1] = s_tab.sbox[t[2]];
            t[2] = s_tab.sbox[t[3]];
            t[3] = s_tab.sbox[t0];
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            for (int b = 0; b < 4; ++b) t[b] = s_tab.sbox[t[b]];
        }
        for (int b = 0; b < 4; ++b)
            k->rk[4 * i + static_cast<size_t>(b)] =
                k->rk[4 * (i - nk) + static_cast<size_t>(b)] ^ t[b];
    }
    return 0;
}

void aes_encrypt_block(const aes_key *k, const uint8_t in[AES_BLOCK], uint8_t out[AES_BLOCK]) {
    uint8_t st[16];
    memcpy(st, in, 16);
    add_round_key(st, k->rk);
    for (int r = 1; r < k->rounds; ++r) {
        sub_shift(st);
        mix_columns(st);
        add_round_key(st, k->rk + 16 * r);
    }
    sub_shift(st);
    add_round_key(st, k->rk + 16 * k->rounds);
    memcpy(out, st, 16);
}

void aes_decrypt_block(const aes_key *k, const uint8_t in[AES_BLOCK], uint8_t out[AES_BLOCK]) {
    // FIPS 197 §5.3, the inverse cipher in its straightforward order.
    uint8_t st[16];
    memcpy(st, in, 16);
    add_round_key(st, k->rk + 16 * k->rounds);
    for (int r = k->rounds - 1; r >= 1; --r) {
        inv_shift_sub(st);
        add_round_key(st, k->rk + 16 * r);
        inv_mix_columns(st);
    }
    inv_shift_sub(st);
    add_round_key(st, k->rk);
    memcpy(out, st, 16);
}

int aes_cbc_encrypt(const aes_key *k, const uint8_t iv[AES_BLOCK], const uint8_t *src, uint8_t *dst,
                    size_t len) {
    if (len % AES_BLOCK != 0) return -1;
    uint8_t chain[16];
    memcpy(chain, iv, 16);
    for (size_t off = 0; off < len; off += 16) {
        for (int i = 0; i < 16; ++i) chain[i] ^= src[off + static_cast<size_t>(i)];
        aes_encrypt_block(k, chain, chain);
        memcpy(dst + off, chain, 16);
    }
    return 0;
}

int aes_cbc_decrypt(const aes_key *k, const uint8_t iv[AES_BLOCK], const uint8_t *src, uint8_t *dst,
                    size_t len) {
    if (len % AES_BLOCK != 0) return -1;
    uint8_t chain[16], next[16], plain[16];
    memcpy(chain, iv, 16);
    for (size_t off = 0; off < len; off += 16) {
        memcpy(next, src + off, 16);  // before dst overwrites it when dst == src
        aes_decrypt_block(k, next, plain);
        for (int i = 0; i < 16; ++i) dst[off + static_cast<size_t>(i)] = plain[i] ^ chain[i];
        memcpy(chain, next, 16);
    }
    return 0;
}

int aes_pdf_encrypt(const uint8_t *key, size_t key_len, const uint8_t iv[AES_BLOCK],
                    const uint8_t *src, uint64_t len, uint8_t **out, uint64_t *out_len) {
    *out = nullptr;
    *out_len = 0;
    aes_key k;
    if ((key_len != 16 && key_len != 32) || aes_init(&k, key, key_len) != 0) {
        return CRYPT_BAD_PARAMS;
    }
    // RFC 8018 §6.1.1: 16 - len % 16 bytes of that value, so a whole block when len fits.
    uint64_t pad = AES_BLOCK - len % AES_BLOCK, body = 0, total = 0;
    if (!mem::add_ok(len, pad, &body) || !mem::add_ok(body, AES_BLOCK, &total) ||
        total > SIZE_MAX) {
        return CRYPT_NO_MEMORY;
    }
    mem::owner<uint8_t> buf(mem::alloc_array<uint8_t>(total));
    if (!buf) return CRYPT_NO_MEMORY;
    memcpy(buf.get(), iv, AES_BLOCK);
    if (len != 0) memcpy(buf.get() + AES_BLOCK, src, static_cast<size_t>(len));
    memset(buf.get() + AES_BLOCK + len, static_cast<int>(pad), static_cast<size_t>(pad));
    if (aes_cbc_encrypt(&k, iv, buf.get() + AES_BLOCK, buf.get() + AES_BLOCK,
                        static_cast<size_t>(body)) != 0) {
        return CRYPT_BAD_LENGTH;  // not reached: body is a multiple of 16
    }
    *out_len = total;
    *out = buf.release();
    return CRYPT_OK;
}

int aes_pdf_decrypt(const uint8_t *key, size_t key_len, const uint8_t *src, uint64_t len,
                    uint8_t **out, uint64_t *out_len) {
    *out = nullptr;
    *out_len = 0;
    aes_key k;
    if ((key_len != 16 && key_len != 32) || aes_init(&k, key, key_len) != 0) {
        return CRYPT_BAD_PARAMS;
    }
    // The IV and at least one block, since padding always adds one (ISO 32000-1 §7.6.2).
    if (len < 2 * AES_BLOCK || len % AES_BLOCK != 0 || len > SIZE_MAX) return CRYPT_BAD_LENGTH;
    size_t body = static_cast<size_t>(len) - AES_BLOCK;
    mem::owner<uint8_t> buf(mem::alloc_array<uint8_t>(body));
    if (!buf) return CRYPT_NO_MEMORY;
    if (aes_cbc_decrypt(&k, src, src + AES_BLOCK, buf.get(), body) != 0) return CRYPT_BAD_LENGTH;
    uint8_t pad = buf[body - 1];
    if (pad == 0 || pad > AES_BLOCK) return CRYPT_BAD_PADDING;
    for (size_t i = body - pad; i < body; ++i) {
        if (buf[i] != pad) return CRYPT_BAD_PADDING;
    }
    *out_len = body - pad;
    *out = buf.release();
    return CRYPT_OK;
}

}  // namespace codecs
