/* LZW decoder for PDF LZWDecode data (ISO 32000-1 §7.4.4), early change 1. */
#ifndef VARNEL_CODECS_LZW_H
#define VARNEL_CODECS_LZW_H

#include <stdint.h>

#ifndef VARNEL_EXPORT
#define VARNEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes src[0..src_len) into dst. 0: success with *out_len bytes (out_len may be null);
   -1: output capacity exceeded, corrupt data, or no memory. */
VARNEL_EXPORT int lzw_decompress(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                 uint64_t dst_capacity, uint64_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* VARNEL_CODECS_LZW_H */
