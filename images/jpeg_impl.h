// What the JPEG decoder and encoder share. Nothing outside images/ includes this header.
#ifndef VARNEL_IMAGES_JPEG_IMPL_H
#define VARNEL_IMAGES_JPEG_IMPL_H

#include <stdint.h>

#include "images/jpeg.h"

namespace jpeg {

// ITU-T T.81 Figure A.6: ZZ[k] is the natural (row-major, row = vertical frequency) index of
// the coefficient that comes k-th in zig-zag order.
inline constexpr uint8_t ZZ[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// The decoder's message buffer (256 bytes, one per thread), shared with the file functions.
// Formats the message into it, cut to fit, and returns the buffer; it stays valid until the next
// failing decode overwrites it.
[[gnu::format(printf, 1, 2)]] const char *set_error(const char *fmt, ...);

// A whole file in memory: `data` malloc'd and owned by whoever holds the record.
struct jpg_image {
    uint8_t *data;
    uint64_t len;
};

// Reads the file at `path` whole into `image`. 1 on success (the caller owns image->data); 0 for a
// file that cannot be opened, sized or read, or that holds 1 byte or less (image->data null).
[[nodiscard]] int jpg_read_file(const char *path, jpg_image *image);

}  // namespace jpeg

#endif  // VARNEL_IMAGES_JPEG_IMPL_H
