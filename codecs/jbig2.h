/* JBIG2 generic-region encoder (ITU-T T.88) for bilevel images, lossless, as the embedded
   stream ISO 32000-1 §7.4.7 wants for /JBIG2Decode: no file header and no global segments, a
   page information segment and one immediate lossless generic region segment coded with the MQ
   arithmetic coder (T.88 Annex E), template 0 with its nominal adaptive pixels and typical
   prediction. No symbol or pattern matching: the decoded page is the input, bit for bit. */
#ifndef VARNEL_CODECS_JBIG2_H
#define VARNEL_CODECS_JBIG2_H

#include <stdint.h>

#ifndef VARNEL_EXPORT
#define VARNEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The input's 1 bits are white: each bit is inverted before coding. In a JBIG2 bitmap a 1
   pixel is black (T.88 §5.6), and readers of /JBIG2Decode (ISO 32000-1 §7.4.7, whose example
   is a /DeviceGray image without /Decode) hand each black pixel on as sample 0, the way
   /DeviceGray reads 0 as black. So the samples of a PDF image are coded with this flag set and
   decode to the same samples, whatever their /Decode or /ImageMask. */
#define JBIG2_INVERT 1u

/* Codes the w x h bilevel image whose rows start `stride` bytes apart at `rows` (each row
   ceil(w/8) bytes, the first pixel in the high bit of its first byte; the bits after the w-th
   of a row are ignored) as one embedded JBIG2 stream for page 1. `flags`: JBIG2_INVERT or 0.
   0: *out is a new malloc'd buffer of *out_len bytes, caller frees; -1: a missing argument, a
   side of 0, stride shorter than a row, or no memory (*out null, nothing left allocated). */
VARNEL_EXPORT int jbig2_encode_generic(const uint8_t *rows, uint64_t stride, uint32_t w, uint32_t h,
                                       uint32_t flags, uint8_t **out, uint64_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* VARNEL_CODECS_JBIG2_H */
