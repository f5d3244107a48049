// The PDF standard security handler (ISO 32000-1 §7.6.3, ISO 32000-2 §7.6.4): checking the
// /Encrypt values, trying passwords, deriving the file and object keys, and encrypting or
// decrypting one string or stream.
//
// Revisions 2 to 4 derive the file key from MD5 over the padded password, /O, /P and the first
// /ID (algorithm 2) and check it by recomputing /U (algorithms 4 and 5); the owner password
// decrypts /O back to the user password (algorithm 7). Revision 5 (the deprecated Adobe
// extension level 3 form) and 6 check a salted SHA-256, or for 6 the iterated hash of ISO 32000-2
// algorithm 2.B, against /U or /O, and unwrap the file key from /UE or /OE with AES-256.
// Passwords for 5 and 6 are taken as UTF-8 bytes without SASLprep.
#include "codecs/crypt.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "codecs/mem.h"

namespace codecs {

namespace {

thread_local char t_msg[160];

__attribute__((format(printf, 1, 2))) void set_msg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_msg, sizeof t_msg, fmt, ap);
    va_end(ap);
}

// ISO 32000-1 §7.6.3.3 algorithm 2 step (a): the bytes a password is padded (or replaced) with.
constexpr uint8_t s_pad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                               0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                               0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

constexpr size_t R4_OU_LEN = 32;  // ISO 32000-1 Table 21: /O and /U for R <= 4
constexpr size_t R6_OU_LEN = 48;  // ISO 32000-2 Table 21: hash 32, validation salt 8, key salt 8
constexpr size_t R6_KEY_WRAP_LEN = 32;  // /OE and /UE
constexpr size_t PERMS_LEN = 16;
constexpr size_t SALT_LEN = 8;

void pad_password(const uint8_t *pw, size_t len, uint8_t out[32]) {
    if (len > 32) len = 32;
    if (len != 0) memcpy(out, pw, len);
    memcpy(out + len, s_pad, 32 - len);
}

// True when value[0..len) is at least `need` bytes and anything past them is zero: some writers
// pad /O and /U (tolerated; the first `need` bytes are the value).
bool fits(const uint8_t *value, size_t len, size_t need) {
    if (value == nullptr || len < need) return false;
    for (size_t i = need; i < len; ++i) {
        if (value[i] != 0) return false;
    }
    return true;
}

const char *method_name(crypt_method m) {
    switch (m) {
        case CRYPT_METHOD_NONE:
            return "None";
        case CRYPT_METHOD_RC4:
            return "V2";
        case CRYPT_METHOD_AESV2:
            return "AESV2";
        case CRYPT_METHOD_AESV3:
            return "AESV3";
    }
    return "unknown";
}

bool method_valid(crypt_method m) {
    return m == CRYPT_METHOD_NONE || m == CRYPT_METHOD_RC4 || m == CRYPT_METHOD_AESV2 ||
           m == CRYPT_METHOD_AESV3;
}

// ISO 32000-1 algorithm 2: the file key for revisions 2 to 4 from a password (n bytes).
void r4_file_key(const security_params *sp, size_t n, const uint8_t *pw, size_t pw_len,
                 uint8_t key[16]) {
    uint8_t padded[32];
    pad_password(pw, pw_len, padded);
    md5_state s;
    md5_init(&s);
    md5_update(&s, padded, 32);
    md5_update(&s, sp->o, R4_OU_LEN);
    uint32_t p = static_cast<uint32_t>(sp->p);
    uint8_t pb[4] = {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8),
                     static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 24)};
    md5_update(&s, pb, 4);
    md5_update(&s, sp->id0, sp->id0_len);
    // Step (f): revision 4 with metadata left in the clear hashes four 0xFF bytes more.
    if (sp->r >= 4 && sp->encrypt_metadata == 0) {
        constexpr uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        md5_update(&s, ff, 4);
    }
    uint8_t h[16];
    md5_final(&s, h);
    // Step (h): revision 3 and up rehash the first n bytes 50 times.
    if (sp->r >= 3) {
        for (int i = 0; i < 50; ++i) md5(h, n, h);
    }
    memcpy(key, h, 16);
}

// RC4 with key[0..n) XOR i for i = first, first + step, ..., 20 times in all (algorithms 5 and
// 7 step (e)): buf is 16 or 32 bytes, transformed in place.
void rc4_rounds(const uint8_t *key, size_t n, uint8_t *buf, size_t len, bool up) {
    for (int k = 0; k < 20; ++k) {
        int i = up ? k : 19 - k;
        uint8_t kx[16];
        for (size_t b = 0; b < n; ++b) kx[b] = static_cast<uint8_t>(key[b] ^ i);
        rc4_state s;
        if (rc4_init(&s, kx, n) != 0) return;  // not reached: 5 <= n <= 16
        rc4_apply(&s, buf, buf, len);
    }
}

// Algorithm 6: is pw the user password? On success the file key is in key[0..n).
bool r4_user(const security_params *sp, size_t n, const uint8_t *pw, size_t pw_len,
             uint8_t key[16]) {
    r4_file_key(sp, n, pw, pw_len, key);
    rc4_state s;
    if (rc4_init(&s, key, n) != 0) return false;
    uint8_t u[32];
    if (sp->r == 2) {
        // Algorithm 4: the padding string encrypted, all 32 bytes compared.
        rc4_apply(&s, s_pad, u, 32);
        return memcmp(u, sp->u, 32) == 0;
    }
    // Algorithm 5: MD5 of the padding and the first /ID, encrypted 20 times; the first 16 bytes
    // count (the rest of /U is arbitrary).
    md5_state m;
    md5_init(&m);
    md5_update(&m, s_pad, 32);
    md5_update(&m, sp->id0, sp->id0_len);
    md5_final(&m, u);
    rc4_rounds(key, n, u, 16, true);
    return memcmp(u, sp->u, 16) == 0;
}

// Algorithm 7: is pw the owner password? /O decrypted with the key from the owner password
// (algorithm 3 steps a-d) gives the padded user password, which algorithm 6 then checks.
bool r4_owner(const security_params *sp, size_t n, const uint8_t *pw, size_t pw_len,
              uint8_t key[16]) {
    uint8_t padded[32], h[16];
    pad_password(pw, pw_len, padded);
    md5(padded, 32, h);
    if (sp->r >= 3) {
        for (int i = 0; i < 50; ++i) md5(h, 16, h);
    }
    uint8_t user[32];
    memcpy(user, sp->o, 32);
    if (sp->r == 2) {
        rc4_state s;
        if (rc4_init(&s, h, n) != 0) return false;
        rc4_apply(&s, user, user, 32);
    } else {
        rc4_rounds(h, n, user, 32, false);
    }
    return r4_user(sp, n, user, 32, key);
}

// The hash of a password, a salt and (for the owner) /U: SHA-256 for revision 5; for 6 the
// iterated hash of ISO 32000-2 §7.6.4.3.4 algorithm 2.B. out gets 32 bytes.
void r6_hash(int r, const uint8_t *pw, size_t pw_len, const uint8_t *salt, const uint8_t *udata,
             size_t udata_len, uint8_t out[32]) {
    sha256_state s;
    sha256_init(&s);
    sha256_update(&s, pw, pw_len);
    sha256_update(&s, salt, SALT_LEN);
    sha256_update(&s, udata, udata_len);
    uint8_t k[SHA512_LEN];
    sha256_final(&s, k);
    if (r == 5) {
        memcpy(out, k, 32);
        return;
    }
    size_t k_len = SHA256_LEN;
    // K1 is 64 copies of password, K and udata: at most (127 + 64 + 48) * 64 bytes.
    uint8_t k1[(CRYPT_MAX_PASSWORD + SHA512_LEN + R6_OU_LEN) * 64];
    for (int round = 0;; ++round) {
        size_t one = pw_len + k_len + udata_len;
        for (size_t c = 0; c < 64; ++c) {
            uint8_t *p = k1 + c * one;
            if (pw_len != 0) memcpy(p, pw, pw_len);
            memcpy(p + pw_len, k, k_len);
            if (udata_len != 0) memcpy(p + pw_len + k_len, udata, udata_len);
        }
        // Step (b): AES-128-CBC keyed with K's first 16 bytes, IV its second 16, no padding
        // (64 copies make a multiple of 16).
        aes_key ak;
        if (aes_init(&ak, k, 16) != 0 || aes_cbc_encrypt(&ak, k + 16, k1, k1, one * 64) != 0) {
            return;  // not reached
        }
        // Step (c): the first 16 bytes of E as a number mod 3; 256 = 1 (mod 3), so the sum of
        // the bytes mod 3.
        unsigned sum = 0;
        for (int i = 0; i < 16; ++i) sum += k1[i];
        size_t e_len = one * 64;
        switch (sum % 3) {
            case 0:
                sha256(k1, e_len, k);
                k_len = SHA256_LEN;
                break;
            case 1:
                sha384(k1, e_len, k);
                k_len = SHA384_LEN;
                break;
            default:
                sha512(k1, e_len, k);
                k_len = SHA512_LEN;
                break;
        }
        // Steps (e) and (f): at least 64 rounds, then on while E's last byte exceeds round - 32
        // (round counted from 1 here).
        int done = round + 1;
        if (done >= 64 && static_cast<int>(k1[e_len - 1]) <= done - 32) break;
    }
    memcpy(out, k, 32);
}

// ISO 32000-2 algorithms 11 and 12 with the file-key unwrap of algorithm 2.A steps (d)/(e).
bool r6_try(const security_params *sp, const uint8_t *pw, size_t pw_len, bool owner,
            uint8_t key[32]) {
    const uint8_t *ou = owner ? sp->o : sp->u;
    const uint8_t *udata = owner ? sp->u : nullptr;
    size_t udata_len = owner ? R6_OU_LEN : 0;
    uint8_t h[32];
    r6_hash(sp->r, pw, pw_len, ou + 32, udata, udata_len, h);
    if (memcmp(h, ou, 32) != 0) return false;
    r6_hash(sp->r, pw, pw_len, ou + 40, udata, udata_len, h);
    aes_key ak;
    constexpr uint8_t zero_iv[16] = {};
    if (aes_init(&ak, h, 32) != 0) return false;
    return aes_cbc_decrypt(&ak, zero_iv, owner ? sp->oe : sp->ue, key, R6_KEY_WRAP_LEN) == 0;
}

}  // namespace

const char *crypt_status_text(int status) {
    switch (status) {
        case CRYPT_OK:
            return "success";
        case CRYPT_WRONG_PASSWORD:
            return "the password is neither the user nor the owner password";
        case CRYPT_BAD_PARAMS:
            return "damaged or unsupported encryption dictionary";
        case CRYPT_BAD_LENGTH:
            return "encrypted data of an impossible length";
        case CRYPT_BAD_PADDING:
            return "encrypted data with damaged padding";
        case CRYPT_PERMS_MISMATCH:
            return "the encrypted permissions disagree with /P";
        case CRYPT_NO_MEMORY:
            return "out of memory";
        default:
            return "unknown status";
    }
}

const char *crypt_last_error() {
    return t_msg;
}

void security_params_init(security_params *sp) {
    memset(sp, 0, sizeof *sp);
    sp->encrypt_metadata = 1;
    sp->stm_method = CRYPT_METHOD_RC4;
    sp->str_method = CRYPT_METHOD_RC4;
}

int security_check(const security_params *sp, size_t *key_len) {
    t_msg[0] = '\0';
    const int r = sp->r, v = sp->v;
    if (r < 2 || r > 6) {
        set_msg("/R %d is not a standard security handler revision (2 to 6)", r);
        return CRYPT_BAD_PARAMS;
    }
    // ISO 32000-1 Table 21 and ISO 32000-2 Table 21: R 2 and 3 go with V 1 or 2, R 4 with V 4,
    // R 5 and 6 with V 5.
    bool v_ok = r <= 3 ? (v == 1 || v == 2) : r == 4 ? v == 4 : v == 5;
    if (!v_ok) {
        set_msg("/V %d does not go with /R %d", v, r);
        return CRYPT_BAD_PARAMS;
    }
    if (!method_valid(sp->stm_method) || !method_valid(sp->str_method)) {
        set_msg("unknown crypt filter method");
        return CRYPT_BAD_PARAMS;
    }
    size_t n = 0;
    if (r >= 5) {
        n = 32;
        for (crypt_method m : {sp->stm_method, sp->str_method}) {
            if (m != CRYPT_METHOD_NONE && m != CRYPT_METHOD_AESV3) {
                set_msg("crypt filter method /%s with /R %d (needs /AESV3)", method_name(m), r);
                return CRYPT_BAD_PARAMS;
            }
        }
        // 32 is a crypt filter's /Length in bytes (see below for revision 4).
        if (sp->length_bits != 0 && sp->length_bits != 256 && sp->length_bits != 32) {
            set_msg("key length %d bits with /R %d (needs 256)", sp->length_bits, r);
            return CRYPT_BAD_PARAMS;
        }
    } else {
        bool aes = false;
        for (crypt_method m : {sp->stm_method, sp->str_method}) {
            if (m == CRYPT_METHOD_AESV3 || (m != CRYPT_METHOD_RC4 && r < 4)) {
                set_msg("crypt filter method /%s with /R %d", method_name(m), r);
                return CRYPT_BAD_PARAMS;
            }
            aes = aes || m == CRYPT_METHOD_AESV2;
        }
        // /Length defaults to 40 (ISO 32000-1 Table 20); V 1 is 40 bits whatever it says, and
        // revision 2 always uses 5 bytes (algorithm 2 step i).
        int bits = sp->length_bits != 0 ? sp->length_bits : (v == 4 ? 128 : 40);
        // A crypt filter's /Length is often written in bytes (16 for AESV2) though ISO 32000-1
        // Table 25 says bits; values of 5 to 16 cannot be bits and are read as bytes.
        if (bits >= 5 && bits <= 16) bits *= 8;
        if (v == 1 || r == 2) bits = 40;
        if (bits < 40 || bits > 128 || bits % 8 != 0) {
            set_msg("key length %d bits (needs 40 to 128 in steps of 8)", bits);
            return CRYPT_BAD_PARAMS;
        }
        if (aes && bits != 128) {
            set_msg("key length %d bits with /AESV2 (needs 128)", bits);
            return CRYPT_BAD_PARAMS;
        }
        n = static_cast<size_t>(bits / 8);
        if (sp->id0 == nullptr) {
            set_msg("no /ID in the trailer (revision %d needs its first string)", r);
            return CRYPT_BAD_PARAMS;
        }
    }
    size_t ou_need = r >= 5 ? R6_OU_LEN : R4_OU_LEN;
    if (!fits(sp->o, sp->o_len, ou_need)) {
        set_msg("/O is %zu bytes, revision %d needs %zu", sp->o == nullptr ? 0 : sp->o_len, r,
                ou_need);
        return CRYPT_BAD_PARAMS;
    }
    if (!fits(sp->u, sp->u_len, ou_need)) {
        set_msg("/U is %zu bytes, revision %d needs %zu", sp->u == nullptr ? 0 : sp->u_len, r,
                ou_need);
        return CRYPT_BAD_PARAMS;
    }
    if (r >= 5) {
        if (sp->oe == nullptr || sp->oe_len != R6_KEY_WRAP_LEN) {
            set_msg("/OE is %zu bytes, revision %d needs 32", sp->oe == nullptr ? 0 : sp->oe_len,
                    r);
            return CRYPT_BAD_PARAMS;
        }
        if (sp->ue == nullptr || sp->ue_len != R6_KEY_WRAP_LEN) {
            set_msg("/UE is %zu bytes, revision %d needs 32", sp->ue == nullptr ? 0 : sp->ue_len,
                    r);
            return CRYPT_BAD_PARAMS;
        }
    }
    if (key_len != nullptr) *key_len = n;
    return CRYPT_OK;
}

int security_open(const security_params *sp, const uint8_t *password, size_t password_len,
                  uint8_t key[CRYPT_MAX_KEY], size_t *key_len, int *which) {
    memset(key, 0, CRYPT_MAX_KEY);
    *key_len = 0;
    *which = CRYPT_AS_NONE;
    size_t n = 0;
    int st = security_check(sp, &n);
    if (st != CRYPT_OK) return st;
    if (password == nullptr) password_len = 0;
    uint8_t k[CRYPT_MAX_KEY] = {};
    int as = CRYPT_AS_NONE;
    if (sp->r <= 4) {
        if (r4_user(sp, n, password, password_len, k)) {
            as = CRYPT_AS_USER;
        } else if (r4_owner(sp, n, password, password_len, k)) {
            as = CRYPT_AS_OWNER;
        }
    } else {
        size_t len = password_len > CRYPT_MAX_PASSWORD ? CRYPT_MAX_PASSWORD : password_len;
        if (r6_try(sp, password, len, false, k)) {
            as = CRYPT_AS_USER;
        } else if (r6_try(sp, password, len, true, k)) {
            as = CRYPT_AS_OWNER;
        }
    }
    if (as == CRYPT_AS_NONE) {
        memset(k, 0, sizeof k);
        set_msg("the password is neither the user nor the owner password");
        return CRYPT_WRONG_PASSWORD;
    }
    memcpy(key, k, n);
    memset(k, 0, sizeof k);
    *key_len = n;
    *which = as;
    return CRYPT_OK;
}

int security_check_perms(const security_params *sp, const uint8_t *key, size_t key_len) {
    t_msg[0] = '\0';
    if (sp->r < 5 || key_len != 32) {
        set_msg("/Perms belongs to revisions 5 and 6 with a 32-byte key");
        return CRYPT_BAD_PARAMS;
    }
    if (sp->perms == nullptr || sp->perms_len != PERMS_LEN) {
        set_msg("/Perms is %zu bytes, needs 16", sp->perms == nullptr ? 0 : sp->perms_len);
        return CRYPT_BAD_PARAMS;
    }
    aes_key ak;
    if (aes_init(&ak, key, key_len) != 0) return CRYPT_BAD_PARAMS;
    uint8_t b[16];
    aes_decrypt_block(&ak, sp->perms, b);
    // ISO 32000-2 Table 25 / algorithm 10: /P little-endian in bytes 0-3, 0xFF in 4-7, 'T' or
    // 'F' for /EncryptMetadata in 8, "adb" in 9-11, random in 12-15.
    if (b[9] != 'a' || b[10] != 'd' || b[11] != 'b') {
        set_msg("/Perms does not decrypt to its expected form");
        return CRYPT_PERMS_MISMATCH;
    }
    uint32_t p = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                 static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    if (p != static_cast<uint32_t>(sp->p)) {
        set_msg("/Perms holds other permissions than /P");
        return CRYPT_PERMS_MISMATCH;
    }
    if ((b[8] == 'T') != (sp->encrypt_metadata != 0)) {
        set_msg("/Perms disagrees with /EncryptMetadata");
        return CRYPT_PERMS_MISMATCH;
    }
    return CRYPT_OK;
}

int object_key(const uint8_t *file_key, size_t key_len, uint32_t num, uint32_t gen,
               crypt_method method, uint8_t out[CRYPT_MAX_KEY], size_t *out_len) {
    *out_len = 0;
    if (key_len == 0 || key_len > CRYPT_MAX_KEY) return -1;
    if (method == CRYPT_METHOD_AESV3 || method == CRYPT_METHOD_NONE) {
        memcpy(out, file_key, key_len);
        *out_len = key_len;
        return 0;
    }
    if (key_len > 16) return -1;
    md5_state s;
    md5_init(&s);
    md5_update(&s, file_key, key_len);
    uint8_t ng[5] = {static_cast<uint8_t>(num), static_cast<uint8_t>(num >> 8),
                     static_cast<uint8_t>(num >> 16), static_cast<uint8_t>(gen),
                     static_cast<uint8_t>(gen >> 8)};
    md5_update(&s, ng, 5);
    if (method == CRYPT_METHOD_AESV2) {
        constexpr uint8_t salt[4] = {0x73, 0x41, 0x6C, 0x54};  // "sAlT"
        md5_update(&s, salt, 4);
    }
    uint8_t h[16];
    md5_final(&s, h);
    size_t n = key_len + 5 < 16 ? key_len + 5 : 16;
    memcpy(out, h, n);
    *out_len = n;
    return 0;
}

namespace {

int copy_out(const uint8_t *src, uint64_t len, uint8_t **out, uint64_t *out_len) {
    if (len > SIZE_MAX) return CRYPT_NO_MEMORY;
    mem::owner<uint8_t> buf(mem::alloc_array<uint8_t>(len));
    if (!buf) return CRYPT_NO_MEMORY;
    if (len != 0) memcpy(buf.get(), src, static_cast<size_t>(len));
    *out_len = len;
    *out = buf.release();
    return CRYPT_OK;
}

int rc4_out(const uint8_t *key, size_t key_len, const uint8_t *src, uint64_t len, uint8_t **out,
            uint64_t *out_len) {
    rc4_state s;
    if (rc4_init(&s, key, key_len) != 0) return CRYPT_BAD_PARAMS;
    int st = copy_out(src, len, out, out_len);
    if (st != CRYPT_OK) return st;
    rc4_apply(&s, *out, *out, static_cast<size_t>(len));
    return CRYPT_OK;
}

}  // namespace

int crypt_decrypt(crypt_method method, const uint8_t *obj_key, size_t obj_key_len,
                  const uint8_t *src, uint64_t len, uint8_t **out, uint64_t *out_len) {
    *out = nullptr;
    *out_len = 0;
    if (len == 0 || method == CRYPT_METHOD_NONE) return copy_out(src, len, out, out_len);
    if (method == CRYPT_METHOD_RC4) return rc4_out(obj_key, obj_key_len, src, len, out, out_len);
    if (method == CRYPT_METHOD_AESV2 || method == CRYPT_METHOD_AESV3) {
        return aes_pdf_decrypt(obj_key, obj_key_len, src, len, out, out_len);
    }
    return CRYPT_BAD_PARAMS;
}

int crypt_encrypt(crypt_method method, const uint8_t *obj_key, size_t obj_key_len,
                  const uint8_t *iv, const uint8_t *src, uint64_t len, uint8_t **out,
                  uint64_t *out_len) {
    *out = nullptr;
    *out_len = 0;
    if (method == CRYPT_METHOD_NONE) return copy_out(src, len, out, out_len);
    if (method == CRYPT_METHOD_RC4) return rc4_out(obj_key, obj_key_len, src, len, out, out_len);
    if (method == CRYPT_METHOD_AESV2 || method == CRYPT_METHOD_AESV3) {
        if (iv == nullptr) return CRYPT_BAD_PARAMS;
        return aes_pdf_encrypt(obj_key, obj_key_len, iv, src, len, out, out_len);
    }
    return CRYPT_BAD_PARAMS;
}

int crypt_buffer(crypt_method method, const uint8_t *file_key, size_t key_len, uint32_t num,
                 uint32_t gen, crypt_direction dir, const uint8_t *iv, const uint8_t *src,
                 uint64_t len, uint8_t **out, uint64_t *out_len) {
    *out = nullptr;
    *out_len = 0;
    uint8_t ok[CRYPT_MAX_KEY];
    size_t ok_len = 0;
    if (object_key(file_key, key_len, num, gen, method, ok, &ok_len) != 0) {
        return CRYPT_BAD_PARAMS;
    }
    int st = dir == CRYPT_ENCRYPT ? crypt_encrypt(method, ok, ok_len, iv, src, len, out, out_len)
                                  : crypt_decrypt(method, ok, ok_len, src, len, out, out_len);
    memset(ok, 0, sizeof ok);
    return st;
}

int crypt_string(const security_params *sp, const uint8_t *file_key, size_t key_len, uint32_t num,
                 uint32_t gen, crypt_direction dir, const uint8_t *iv, const uint8_t *src,
                 uint64_t len, uint8_t **out, uint64_t *out_len) {
    return crypt_buffer(sp->str_method, file_key, key_len, num, gen, dir, iv, src, len, out,
                        out_len);
}

int crypt_stream(const security_params *sp, const uint8_t *file_key, size_t key_len, uint32_t num,
                 uint32_t gen, crypt_direction dir, const uint8_t *iv, const uint8_t *src,
                 uint64_t len, uint8_t **out, uint64_t *out_len) {
    return crypt_buffer(sp->stm_method, file_key, key_len, num, gen, dir, iv, src, len, out,
                        out_len);
}

void iv_gen_init(iv_gen *g, const uint8_t *seed, size_t seed_len) {
    sha256(seed, seed_len, g->seed);
    g->counter = 0;
}

void iv_gen_next(iv_gen *g, uint8_t iv[AES_BLOCK]) {
    sha256_state s;
    sha256_init(&s);
    sha256_update(&s, g->seed, sizeof g->seed);
    uint8_t c[8];
    for (int i = 0; i < 8; ++i) c[i] = static_cast<uint8_t>(g->counter >> (56 - 8 * i));
    sha256_update(&s, c, 8);
    uint8_t h[SHA256_LEN];
    sha256_final(&s, h);
    memcpy(iv, h, AES_BLOCK);
    ++g->counter;
}

}  // namespace codecs
