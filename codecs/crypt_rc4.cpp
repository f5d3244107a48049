// RC4 stream cipher, for the PDF standard security handler's revisions 2 to 4 (ISO 32000-1
// §7.6.2, crypt filter method /V2).
//
// The key-scheduling and output loops as published; keystream vectors in RFC 6229.
#include "codecs/crypt.h"

namespace codecs {

int rc4_init(rc4_state *s, const uint8_t *key, size_t key_len) {
    if (key_len == 0 || key_len > 256) return -1;
    for (int i = 0; i < 256; ++i) s->s[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (size_t i = 0; i < 256; ++i) {
        j = static_cast<uint8_t>(j + s->s[i] + key[i % key_len]);
        uint8_t t = s->s[i];
        s->s[i] = s->s[j];
        s->s[j] = t;
    }
    s->i = 0;
    s->j = 0;
    return 0;
}

void rc4_apply(rc4_state *s, const uint8_t *src, uint8_t *dst, size_t len) {
    uint8_t i = s->i, j = s->j;
    for (size_t n = 0; n < len; ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + s->s[i]);
        uint8_t t = s->s[i];
        s->s[i] = s->s[j];
        s->s[j] = t;
        dst[n] = static_cast<uint8_t>(src[n] ^ s->s[static_cast<uint8_t>(s->s[i] + s->s[j])]);
    }
    s->i = i;
    s->j = j;
}

}  // namespace codecs
