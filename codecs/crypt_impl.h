// What the hash functions' own files share: feeding a message to a compression function a block
// at a time (RFC 1321 §3.4, FIPS 180-4 §6), the partial block kept between calls.
#ifndef VARNEL_CODECS_CRYPT_IMPL_H
#define VARNEL_CODECS_CRYPT_IMPL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace codecs {

// Adds data[0..len) to the message whose first *total bytes were fed: whole blocks of B bytes
// go to block(h, ...), the rest waits in buf (B bytes) for the next call. data may be null when
// len is 0.
template <size_t B, typename Word>
void feed_blocks(Word *h, uint8_t *buf, uint64_t *total, const uint8_t *data, size_t len,
                 void (*block)(Word *, const uint8_t *)) {
    if (len == 0) return;
    size_t have = static_cast<size_t>(*total % B);
    *total += len;
    if (have != 0) {
        const size_t take = B - have < len ? B - have : len;
        memcpy(buf + have, data, take);
        data += take;
        len -= take;
        if (have + take < B) return;
        block(h, buf);
    }
    for (; len >= B; data += B, len -= B) block(h, data);
    if (len != 0) memcpy(buf, data, len);
}

}  // namespace codecs

#endif  // VARNEL_CODECS_CRYPT_IMPL_H
