/* Structural similarity (SSIM) of two images' luma, to judge how much of an image a lossy coding
   keeps: the index of Wang, Bovik, Sheikh and Simoncelli (IEEE Trans. Image Processing 13(4),
   2004) with an 11 x 11 Gaussian window of sigma 1.5 and the population (not the sample)
   covariance, averaged over the positions where the window lies wholly inside the image. */
#ifndef VARNEL_IMAGES_SSIM_H
#define VARNEL_IMAGES_SSIM_H

#include <stdint.h>

#ifdef __cplusplus

namespace images {

/* The window's side: an image narrower or lower than this has no position to measure. */
constexpr int32_t SSIM_WINDOW = 11;

enum : int {
    SSIM_OK = 0,
    SSIM_TOO_SMALL = -1,  // a side under SSIM_WINDOW (or a null plane)
    SSIM_NO_MEMORY = -2
};

/* The luma of w x h pixels of `comps` interleaved 8-bit samples, rows `stride` bytes apart:
   comps 1 is taken as it is, 3 (RGB) and 4 (RGBA, A ignored) as ITU-R BT.601 Y =
   0.299 R + 0.587 G + 0.114 B, unrounded. New buffer of w * h floats (malloc, caller frees), or
   null for a bad argument or without memory. */
[[nodiscard]] float *luma_plane(const uint8_t *px, int64_t stride, int comps, int32_t w, int32_t h);

/* The same in place: the w * h RGBA pixels of `rgba` become w * h floats of their luma in the
   same bytes (a float takes the four bytes of its pixel), for the decoded candidate of a coding
   without a second buffer. Returns the buffer as floats. */
float *luma_in_place(uint8_t *rgba, int32_t w, int32_t h);

/* The mean SSIM of two w x h luma planes on the 0..255 scale (C1 = (0.01 * 255)^2,
   C2 = (0.03 * 255)^2), over the (w - 10) x (h - 10) positions where the window fits. The
   window is applied separably, one row of partial sums at a time (scratch of about 65 * w floats).
   SSIM_OK with *out in [-1, 1]; SSIM_TOO_SMALL for a side under SSIM_WINDOW; SSIM_NO_MEMORY. */
[[nodiscard]] int ssim(const float *a, const float *b, int32_t w, int32_t h, double *out);
/* The same against an 8-bit plane b (a decoded luma plane, one byte a pixel), exactly as ssim of
   a and luma_plane(b, w, 1, w, h) gives, without the w * h floats of that plane. */
[[nodiscard]] int ssim_u8(const float *a, const uint8_t *b, int32_t w, int32_t h, double *out);

}  // namespace images

#endif /* __cplusplus */

#endif /* VARNEL_IMAGES_SSIM_H */
