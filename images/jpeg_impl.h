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

}  // namespace jpeg

#endif  // VARNEL_IMAGES_JPEG_IMPL_H
