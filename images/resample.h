/* Area-averaging resampling of 8-bit interleaved image samples (a box filter with exact
   fractional coverage), used to bring an image down to the resolution it is drawn at. */
#ifndef VARNEL_IMAGES_RESAMPLE_H
#define VARNEL_IMAGES_RESAMPLE_H

#include <stdint.h>

#ifdef __cplusplus

namespace images {

/* Largest width or height accepted: the integer sums below stay within 64 bits. */
constexpr uint32_t RESAMPLE_MAX_SIDE = uint32_t{1} << 24;

enum : int {
    RESAMPLE_OK = 0,
    RESAMPLE_BAD_ARGS = -1,  // n not 1..4, a side 0 or above RESAMPLE_MAX_SIDE, or enlarging
    RESAMPLE_NO_MEMORY = -2
};

/* Shrinks w x h pixels of n interleaved 8-bit samples each (rows packed, w * n bytes) to
   nw x nh (1 <= nw <= w, 1 <= nh <= h). Every output sample is the mean of the input samples of
   its component under the output pixel's footprint, each weighted by the exact fraction of it
   covered, computed in integers and rounded to nearest (halves up): a constant image stays
   constant and the mean of the output differs from the input's by at most half a level.
   RESAMPLE_OK and *out a new buffer of nw * nh * n bytes (malloc, caller frees); otherwise *out
   is null. */
[[nodiscard]] int resample_area(const uint8_t *src, uint32_t w, uint32_t h, int n, uint32_t nw,
                                uint32_t nh, uint8_t **out);

}  // namespace images

#endif /* __cplusplus */

#endif /* VARNEL_IMAGES_RESAMPLE_H */
