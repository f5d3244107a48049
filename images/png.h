/* PNG reader and writer (ISO/IEC 15948). */
#ifndef VARNEL_IMAGES_PNG_H
#define VARNEL_IMAGES_PNG_H

#include <stdint.h>

#ifndef VARNEL_EXPORT
#define VARNEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Reads a PNG file into RGBA pixels. Returns a new malloc'd buffer of width * height * 4
   bytes, caller frees; or null with *error pointing to the reader's message. */
VARNEL_EXPORT uint8_t *nu_png_decode(const char *path, int32_t *width, int32_t *height,
                                     const char **error);

/* Encodes RGBA pixels as a whole PNG file in memory: new malloc'd buffer of *out_len bytes. */
VARNEL_EXPORT uint8_t *nu_png_encode(int32_t width, int32_t height, const uint8_t *rgba,
                                     uint64_t *out_len);

/* Encodes and writes a PNG file; 1 when the whole file was written, else 0. */
VARNEL_EXPORT int nu_png_write(const char *path, int32_t width, int32_t height,
                               const uint8_t *rgba);

#ifdef __cplusplus
}
#endif

#endif /* VARNEL_IMAGES_PNG_H */
