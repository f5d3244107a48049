// The codecs' straightforward reference implementations, kept for tests and fuzz harnesses: each
// fast path must give exactly what its plain path gives, on good and bad input alike.
#ifndef VARNEL_TESTS_SUPPORT_PLAIN_CODECS_H
#define VARNEL_TESTS_SUPPORT_PLAIN_CODECS_H

#include <stdint.h>

#include "codecs/inflate.h"

namespace plain {

// As codecs::inflate_run: decoding canonically one bit at a time.
codecs::inflate_status inflate_run(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                   uint64_t dst_capacity, uint64_t *out_len);

// As nu_inflate.
int64_t nu_inflate(const uint8_t *src, uint64_t src_len, uint8_t *dst, uint64_t dst_capacity);

// As nu_deflate: byte-wise match comparison and a byte-at-a-time bit writer.
int nu_deflate(const uint8_t *src, uint64_t src_len, uint8_t **out, uint64_t *out_len);

// As lzw_decompress: strings rebuilt by walking prefix chains onto a stack.
int lzw_decompress(const uint8_t *src, uint64_t src_len, uint8_t *dst, uint64_t dst_capacity,
                   uint64_t *out_len);

}  // namespace plain

#endif  // VARNEL_TESTS_SUPPORT_PLAIN_CODECS_H
