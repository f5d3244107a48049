// The JBIG2 coding of bilevel images (ITU-T T.88 generic region, ISO 32000-1 §7.4.7): the
// 1-bit samples of stencil masks and grey images coded losslessly by codecs/jbig2.h, for the
// image route to weigh against the deflated samples.
//
// Bit sense: a JBIG2 bitmap's 1 pixels are black (T.88 §5.6), and readers of /JBIG2Decode
// hand each black pixel on as sample 0, the way /DeviceGray reads 0 as black (ISO 32000-1
// §7.4.7's example is a /DeviceGray image without /Decode). So the samples are coded inverted,
// and the filter's output is the stored samples themselves: /Decode, /ImageMask and every
// other entry keep their meaning unchanged (checked by rendering /DeviceGray images and
// stencil masks with /Decode [0 1] and [1 0] before and after). Palette images (/Indexed with
// 1-bit indices) are not offered: ISO 32000-1 §7.4.7 gives the filter monochrome images, and
// a palette's two colours need not be black and white.
#include "varnel/routes/image_impl.h"

#include <stdlib.h>

#include "codecs/jbig2.h"
#include "codecs/mem.h"

namespace varnel {

void jbig2_candidate(image_best *best, const image_subject &s, int64_t input_len) {
    if (s.jpeg_source || s.bpc != 1 || s.comps != 1 || s.space != SPACE_GRAY) return;
    // The encoder's time grows with the pixels: the route's own budget bounds it.
    if (!image_pixels_fit(s.w, s.h, input_len)) return;
    const uint64_t row = row_size(s.w, 1, 1);
    uint64_t need = 0;
    if (row == 0 || !mem::mul_ok(row, static_cast<uint64_t>(s.h), &need) || s.decoded == nullptr ||
        s.decoded_len < need)
        return;
    uint8_t *j = nullptr;
    uint64_t len = 0;
    if (jbig2_encode_generic(s.decoded, row, static_cast<uint32_t>(s.w), static_cast<uint32_t>(s.h),
                             JBIG2_INVERT, &j, &len) != 0)
        return;
    if (best->data != nullptr && len >= best->len) {
        free(j);
        return;
    }
    free(best->data);
    best->data = j;
    best->len = len;
    best->predicted = false;
    best->lossy = false;
    best->rewritten = false;
    best->jbig2 = true;
    best->bpc = 1;
    best->w = static_cast<int32_t>(s.w);
    best->h = static_cast<int32_t>(s.h);
}

}  // namespace varnel
