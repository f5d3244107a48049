// What the PNG reader and writer expose to the rest of images/ and to its tests.
#ifndef VARNEL_IMAGES_PNG_IMPL_H
#define VARNEL_IMAGES_PNG_IMPL_H

#include <stdint.h>

#include "images/png.h"

namespace png {

// Appends one chunk to a growable file image (ISO/IEC 15948 §5.3): 4-byte big-endian length,
// the 4 bytes of chunk_type, the data, and the CRC-32 of type and data. *file_image is a malloc'd
// block of *file_len bytes (or null with *file_len 0); it is reallocated to fit. False when the
// size overflows or the image cannot grow; *file_image and *file_len are then unchanged.
[[nodiscard]] bool png_chunk(uint8_t **file_image, uint64_t *file_len, const char *chunk_type,
                             const uint8_t *chunk_data, uint32_t chunk_len);

// CRC-32 of ISO 3309 (reflected 0xEDB88320, preset and complement all ones) over p[0..n),
// continuing from crc (0 to start). The table is a compile-time constant.
[[nodiscard]] uint32_t crc32_update(uint32_t crc, const uint8_t *p, uint64_t n);

}  // namespace png

#endif  // VARNEL_IMAGES_PNG_IMPL_H
