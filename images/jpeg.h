/* Baseline JPEG (ITU-T T.81) decoder and encoder, and their file functions. */
#ifndef VARNEL_IMAGES_JPEG_H
#define VARNEL_IMAGES_JPEG_H

#include <stdint.h>

#ifndef VARNEL_EXPORT
#define VARNEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes a JPEG stream held in memory into RGBA pixels (A = 255), rows top-down.
   Returns a new malloc'd buffer of width * height * 4 bytes, caller frees; or null, with
   *error pointing to the decoder's message (borrowed until the next failing decode in the same
   thread). */
VARNEL_EXPORT uint8_t *nu_jpeg_decode_impl(const uint8_t *data, uint64_t len, int32_t *width,
                                           int32_t *height, const char **error);

/* Encodes RGBA pixels (A ignored) as a baseline JFIF stream at the given quality.
   Returns a new malloc'd buffer of *out_len bytes, caller frees; or null. */
VARNEL_EXPORT uint8_t *nu_jpeg_write_mem(int32_t width, int32_t height, const uint8_t *rgba,
                                         int32_t quality, uint64_t *out_len);

/* File forms of the above. */
VARNEL_EXPORT uint8_t *nu_jpeg_decode(const char *path, int32_t *width, int32_t *height,
                                      const char **error);
VARNEL_EXPORT int nu_jpeg_write(const char *path, int32_t width, int32_t height,
                                const uint8_t *rgba);
VARNEL_EXPORT int nu_jpeg_info(const char *path, int32_t *width, int32_t *height,
                               int32_t *components);

#ifdef __cplusplus
} /* extern "C" */

namespace jpeg {

// Encodes RGBA pixels (A ignored) as a one-component (greyscale) baseline JFIF stream: the luma
// Y of each pixel, computed as the three-component encoder computes it (so grey input keeps its
// value), with only the luminance quantisation and Huffman tables. Arguments, quality bands and
// failures as for nu_jpeg_write_mem. Returns a new malloc'd buffer of *out_len bytes, caller
// frees; or null.
[[nodiscard]] uint8_t *write_mem_grey(int32_t width, int32_t height, const uint8_t *rgba,
                                      int32_t quality, uint64_t *out_len);

}  // namespace jpeg

#endif /* __cplusplus */

#endif /* VARNEL_IMAGES_JPEG_H */
