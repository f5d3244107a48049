/* Cryptographic primitives and the PDF standard security handler (ISO 32000-1 §7.6, ISO 32000-2
   §7.6.4): MD5 (RFC 1321), RC4, AES-128/256 (FIPS 197) in CBC mode (SP 800-38A), SHA-256/384/512
   (FIPS 180-4), and the password checks and key derivation of revisions 2 to 6.

   Internal to the library (nothing here is exported): the document core decrypts with it when it
   loads and the writer encrypts with it. No PDF parsing happens here: the caller reads the
   /Encrypt dictionary and the trailer's /ID and hands their values over in security_params.

   Written for correctness and bounds on hostile values; not hardened against timing: keys and
   passwords are compared with memcmp and AES uses lookup tables. Every function is reentrant;
   working state lives in the caller's records or on the stack. */
#ifndef VARNEL_CODECS_CRYPT_H
#define VARNEL_CODECS_CRYPT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus

namespace codecs {

// ---- Hashes -------------------------------------------------------------------------------

constexpr size_t MD5_LEN = 16;
constexpr size_t SHA256_LEN = 32;
constexpr size_t SHA384_LEN = 48;
constexpr size_t SHA512_LEN = 64;

// Incremental MD5 (RFC 1321): init, update any number of times, final once.
typedef struct md5_state {
    uint32_t h[4];
    uint64_t total;  // bytes hashed so far
    uint8_t buf[64];
} md5_state;

void md5_init(md5_state *s);
void md5_update(md5_state *s, const uint8_t *data, size_t len);
void md5_final(md5_state *s, uint8_t out[MD5_LEN]);
void md5(const uint8_t *data, size_t len, uint8_t out[MD5_LEN]);

// Incremental SHA-256 (FIPS 180-4 §6.2).
typedef struct sha256_state {
    uint32_t h[8];
    uint64_t total;
    uint8_t buf[64];
} sha256_state;

void sha256_init(sha256_state *s);
void sha256_update(sha256_state *s, const uint8_t *data, size_t len);
void sha256_final(sha256_state *s, uint8_t out[SHA256_LEN]);
void sha256(const uint8_t *data, size_t len, uint8_t out[SHA256_LEN]);

// Incremental SHA-512 and SHA-384 (FIPS 180-4 §6.4, §6.5): one record, the variant chosen at
// init; final writes 64 or 48 bytes.
typedef struct sha512_state {
    uint64_t h[8];
    uint64_t total;  // bytes; messages of 2^61 bytes or more are not supported
    uint8_t buf[128];
    size_t out_len;  // SHA512_LEN or SHA384_LEN
} sha512_state;

void sha512_init(sha512_state *s);
void sha384_init(sha512_state *s);
void sha512_update(sha512_state *s, const uint8_t *data, size_t len);
void sha512_final(sha512_state *s, uint8_t *out);  // s->out_len bytes
void sha512(const uint8_t *data, size_t len, uint8_t out[SHA512_LEN]);
void sha384(const uint8_t *data, size_t len, uint8_t out[SHA384_LEN]);

// ---- Ciphers ------------------------------------------------------------------------------

// RC4 keystream state; a key of 1 to 256 bytes.
typedef struct rc4_state {
    uint8_t s[256];
    uint8_t i, j;
} rc4_state;

// 0: ready; -1: key length 0 or above 256.
[[nodiscard]] int rc4_init(rc4_state *s, const uint8_t *key, size_t key_len);
// XORs len bytes of keystream into src, writing dst (dst == src is allowed).
void rc4_apply(rc4_state *s, const uint8_t *src, uint8_t *dst, size_t len);

constexpr size_t AES_BLOCK = 16;

// An expanded AES key (FIPS 197 §5.2), used in both directions.
typedef struct aes_key {
    uint8_t rk[240];  // (rounds + 1) round keys of 16 bytes
    int rounds;       // 10, 12 or 14
} aes_key;

// 0: ready; -1: key length not 16, 24 or 32 bytes.
[[nodiscard]] int aes_init(aes_key *k, const uint8_t *key, size_t key_len);
void aes_encrypt_block(const aes_key *k, const uint8_t in[AES_BLOCK], uint8_t out[AES_BLOCK]);
void aes_decrypt_block(const aes_key *k, const uint8_t in[AES_BLOCK], uint8_t out[AES_BLOCK]);
// Plain CBC (SP 800-38A §6.2) over len bytes, a multiple of 16 (else -1 and nothing written);
// dst == src is allowed. 0 on success.
[[nodiscard]] int aes_cbc_encrypt(const aes_key *k, const uint8_t iv[AES_BLOCK], const uint8_t *src,
                                  uint8_t *dst, size_t len);
[[nodiscard]] int aes_cbc_decrypt(const aes_key *k, const uint8_t iv[AES_BLOCK], const uint8_t *src,
                                  uint8_t *dst, size_t len);

// ---- Statuses -----------------------------------------------------------------------------

enum crypt_status {
    CRYPT_OK = 0,
    CRYPT_WRONG_PASSWORD,  // the password is neither the user nor the owner password
    CRYPT_BAD_PARAMS,      // the /Encrypt values are damaged or not supported
    CRYPT_BAD_LENGTH,      // encrypted data whose length AES cannot have produced
    CRYPT_BAD_PADDING,     // AES data whose last block is not PKCS #5 padding
    CRYPT_PERMS_MISMATCH,  // /Perms decrypts but disagrees with /P or /EncryptMetadata
    CRYPT_NO_MEMORY,
};

// A fixed text for the status (never holds a key or password).
const char *crypt_status_text(int status);

// The thread's last message from security_check / security_open / security_check_perms: which
// value was wrong and why, e.g. "/U is 31 bytes, revision 3 needs 32". Borrowed until the next
// call on this thread; never holds a key, a password or a hash.
const char *crypt_last_error();

// ---- PDF encryption with the IV at the front (ISO 32000-1 §7.6.2) ------------------------

// AES-CBC as PDF stores it: a 16-byte IV, then the data padded per PKCS #5 (RFC 8018 §6.1.1:
// 1 to 16 bytes each holding the pad length). key_len 16 or 32.
// Encrypt: 0 and a new malloc'd buffer of 16 + (len / 16 + 1) * 16 bytes, caller frees.
// Decrypt: 0 and a new malloc'd buffer of the plaintext (may be 0 bytes; never null on 0).
// Errors (nothing allocated): CRYPT_BAD_PARAMS (key length), CRYPT_BAD_LENGTH (input not 16 +
// a positive multiple of 16), CRYPT_BAD_PADDING, CRYPT_NO_MEMORY.
[[nodiscard]] int aes_pdf_encrypt(const uint8_t *key, size_t key_len, const uint8_t iv[AES_BLOCK],
                                  const uint8_t *src, uint64_t len, uint8_t **out,
                                  uint64_t *out_len);
[[nodiscard]] int aes_pdf_decrypt(const uint8_t *key, size_t key_len, const uint8_t *src,
                                  uint64_t len, uint8_t **out, uint64_t *out_len);

// ---- The standard security handler -------------------------------------------------------

// How a crypt filter encrypts (ISO 32000-1 §7.6.5 Table 25 /CFM).
enum crypt_method : int {   // fixed type: a value read from a file may be none of these
    CRYPT_METHOD_NONE = 0,  // /Identity or /CFM /None: bytes kept as they are
    CRYPT_METHOD_RC4,       // /V2, and every string and stream when /V is 1 or 2
    CRYPT_METHOD_AESV2,     // AES-128-CBC
    CRYPT_METHOD_AESV3,     // AES-256-CBC (revisions 5 and 6)
};

constexpr size_t CRYPT_MAX_KEY = 32;        // the longest file or object key, in bytes
constexpr size_t CRYPT_MAX_PASSWORD = 127;  // ISO 32000-2 §7.6.4.3.2: R5/R6 passwords are cut here

// Which password matched.
enum crypt_which { CRYPT_AS_NONE = 0, CRYPT_AS_USER = 1, CRYPT_AS_OWNER = 2 };

// What the /Encrypt dictionary (/Filter /Standard) and the trailer give, as values. Pointers are
// borrowed for the duration of each call. Fill with security_params_init, then set what the
// document has; the caller resolves /CF, /StmF and /StrF into the two methods (for /V 1 and 2
// both are RC4; a filter named /Identity is CRYPT_METHOD_NONE).
typedef struct security_params {
    int v;            // /V: 1, 2, 4 or 5
    int r;            // /R: 2 to 6
    int length_bits;  // /Length or the filter's (5..16, and 32 for R >= 5, as bytes); 0: by /V
    int32_t p;        // /P, as the signed 32-bit value it is
    const uint8_t *o;
    size_t o_len;
    const uint8_t *u;
    size_t u_len;
    const uint8_t *oe;  // R >= 5
    size_t oe_len;
    const uint8_t *ue;  // R >= 5
    size_t ue_len;
    const uint8_t *perms;  // R >= 5
    size_t perms_len;
    int encrypt_metadata;  // /EncryptMetadata, 1 when absent
    crypt_method stm_method;
    crypt_method str_method;
    const uint8_t *id0;  // the first /ID string; needed for R <= 4
    size_t id0_len;
} security_params;

// Zeroes *sp and sets encrypt_metadata 1 and both methods RC4.
void security_params_init(security_params *sp);

// Validates the values as the handler needs them: revision and version pairing, key length
// (40..128 bits in steps of 8 for RC4, 128 for AESV2, 256 for AESV3), /O and /U lengths (32 bytes
// for R <= 4, 48 for R >= 5; longer values are accepted when the extra bytes are zero, as some
// writers pad them), /OE and /UE of 32 bytes and /Perms of 16 for R >= 5, /ID present for
// R <= 4, methods that fit the revision. CRYPT_OK, or CRYPT_BAD_PARAMS with crypt_last_error()
// naming the value. Sets *key_len (file key bytes) on success; key_len may be null.
[[nodiscard]] int security_check(const security_params *sp, size_t *key_len);

// Tries password[0..password_len) as the user password, then as the owner password (ISO 32000-1
// §7.6.3.4 algorithms 6 and 7; ISO 32000-2 §7.6.4.4 algorithms 11 and 12). The caller tries the
// empty password first by passing password_len 0. For R <= 4 the password is taken as bytes (the
// first 32 count); for R 5 and 6 as UTF-8 bytes cut to 127, without SASLprep (RFC 4013), so a
// password whose normalisation differs from its bytes fails to open.
// CRYPT_OK: key[0..*key_len) holds the file key and *which says which password matched (user
// wins when it is both). CRYPT_WRONG_PASSWORD, CRYPT_BAD_PARAMS (see security_check),
// CRYPT_NO_MEMORY. On failure key is zeroed and *which is CRYPT_AS_NONE.
[[nodiscard]] int security_open(const security_params *sp, const uint8_t *password,
                                size_t password_len, uint8_t key[CRYPT_MAX_KEY], size_t *key_len,
                                int *which);

// R >= 5 only (ISO 32000-2 §7.6.4.4 algorithm 13): decrypts /Perms with the file key and compares
// it with /P and /EncryptMetadata. CRYPT_OK; CRYPT_PERMS_MISMATCH when it decrypts to the
// expected form ("adb" at bytes 9..11) but another /P or metadata flag, or not to that form;
// CRYPT_BAD_PARAMS for R <= 4 or a /Perms that is not 16 bytes. Not fatal to opening: ISO 32000-2
// leaves the choice to the reader.
[[nodiscard]] int security_check_perms(const security_params *sp, const uint8_t *key,
                                       size_t key_len);

// The key for one object (ISO 32000-1 §7.6.2 algorithm 1): MD5 of the file key, the low 3 bytes
// of num and low 2 of gen (little-endian), and "sAlT" for AESV2, cut to key_len + 5 bytes (at
// most 16). AESV3 uses the file key itself (ISO 32000-2 §7.6.3.2). CRYPT_METHOD_NONE gives the
// file key too (unused). 0; -1 when key_len is 0 or above CRYPT_MAX_KEY.
[[nodiscard]] int object_key(const uint8_t *file_key, size_t key_len, uint32_t num, uint32_t gen,
                             crypt_method method, uint8_t out[CRYPT_MAX_KEY], size_t *out_len);

// Decrypts src[0..len) encrypted under method with an object key from object_key: RC4 over the
// bytes, AES per aes_pdf_decrypt, NONE a copy. An empty input gives an empty output for every
// method (empty strings are written unencrypted by some producers; nothing is lost). Results
// and errors as aes_pdf_decrypt; the output is a new malloc'd buffer, caller frees.
[[nodiscard]] int crypt_decrypt(crypt_method method, const uint8_t *obj_key, size_t obj_key_len,
                                const uint8_t *src, uint64_t len, uint8_t **out, uint64_t *out_len);

// Encrypts src[0..len) under method. iv (16 bytes) is used by the AES methods only and may be
// null for the others; take it from an iv_gen so that outputs are reproducible.
[[nodiscard]] int crypt_encrypt(crypt_method method, const uint8_t *obj_key, size_t obj_key_len,
                                const uint8_t *iv, const uint8_t *src, uint64_t len, uint8_t **out,
                                uint64_t *out_len);

enum crypt_direction : int { CRYPT_DECRYPT = 0, CRYPT_ENCRYPT = 1 };

// A string or a stream of object (num, gen): the object key from the file key and the method
// sp gives for strings (/StrF) or streams (/StmF), then crypt_decrypt or crypt_encrypt. Whether
// a /Metadata stream is encrypted at all (encrypt_metadata) and the streams with their own
// /Crypt filter are the caller's choice: it passes those with CRYPT_METHOD_NONE through
// crypt_buffer, or skips them, as it skips what ISO 32000-1 §7.6.1 leaves unencrypted: the
// strings of the /Encrypt dictionary and cross-reference streams.
[[nodiscard]] int crypt_string(const security_params *sp, const uint8_t *file_key, size_t key_len,
                               uint32_t num, uint32_t gen, crypt_direction dir, const uint8_t *iv,
                               const uint8_t *src, uint64_t len, uint8_t **out, uint64_t *out_len);
[[nodiscard]] int crypt_stream(const security_params *sp, const uint8_t *file_key, size_t key_len,
                               uint32_t num, uint32_t gen, crypt_direction dir, const uint8_t *iv,
                               const uint8_t *src, uint64_t len, uint8_t **out, uint64_t *out_len);
// The same for an explicit method.
[[nodiscard]] int crypt_buffer(crypt_method method, const uint8_t *file_key, size_t key_len,
                               uint32_t num, uint32_t gen, crypt_direction dir, const uint8_t *iv,
                               const uint8_t *src, uint64_t len, uint8_t **out, uint64_t *out_len);

// A deterministic source of AES IVs: the 16 first bytes of SHA-256(seed digest || counter), the
// counter big-endian and counting up from 0. Seeded by the caller (the writer seeds it with
// the file key and the output's first /ID, so equal inputs give equal outputs and the IVs are
// not predictable without the key); one generator per output, not shared between threads.
typedef struct iv_gen {
    uint8_t seed[SHA256_LEN];
    uint64_t counter;
} iv_gen;

void iv_gen_init(iv_gen *g, const uint8_t *seed, size_t seed_len);
void iv_gen_next(iv_gen *g, uint8_t iv[AES_BLOCK]);

}  // namespace codecs

#endif /* __cplusplus */

#endif /* VARNEL_CODECS_CRYPT_H */
