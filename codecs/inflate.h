/* zlib stream inflater for PDF FlateDecode data (RFC 1950/1951) and PNG row unfiltering. */
#ifndef VARNEL_CODECS_INFLATE_H
#define VARNEL_CODECS_INFLATE_H

#include <stdint.h>

#ifndef VARNEL_EXPORT
#define VARNEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes the zlib stream src[0..src_len) into dst (capacity at most 2^30 bytes).
   0: success, *out_len bytes written (a data error ends decoding early but still succeeds).
   -1: failure (bad header, input or output exhausted); *out_len is 0. Allocates nothing. */
VARNEL_EXPORT int inflate_decompress(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                     uint64_t dst_capacity, uint64_t *out_len);

/* Undoes PNG row filters in place with a filter step of one byte and squeezes out the type
   bytes: afterwards the first (buffer_len / (row_len + 1)) * row_len bytes hold the rows.
   0: done; -1: row_len not positive, or a filter type above 4. */
VARNEL_EXPORT int inflate_png_unfilter(uint8_t *buffer, uint64_t buffer_len, int row_len);

#ifdef __cplusplus
} /* extern "C" */

namespace codecs {

/* What inflate_run ended with: OK (a data error also ends decoding early with success, as in
   inflate_decompress); NO_ROOM when the output space ran out, so a larger buffer may succeed;
   BAD for a bad header, input cut short or a capacity above 2^30, which no retry mends. */
enum inflate_status : int {
    INFLATE_OK = 0,
    INFLATE_NO_ROOM = 1,
    INFLATE_BAD = 2,
};

/* inflate_decompress with the reason of a failure; *out_len is 0 unless INFLATE_OK. */
[[nodiscard]] inflate_status inflate_run(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                         uint64_t dst_capacity, uint64_t *out_len);

/* ISO/IEC 15948 §9.2-9.4: what a PNG row filter of `type` adds to a byte, from its reconstructed
   neighbours (0 where there is none): nothing for type 0 and any type above 4, left for Sub,
   above for Up, their mean rounded down for Average, and the Paeth predictor, whose ties go to
   left, then above. Shared by every PNG-style unfilter: PDF predictors 10-15 and PNG images. */
inline int png_filter_add(int type, int left, int above, int upper_left) {
    switch (type) {
        case 1:
            return left;
        case 2:
            return above;
        case 3:
            return (left + above) / 2;
        case 4: {
            const int p = left + above - upper_left;
            const int pa = p > left ? p - left : left - p;
            const int pb = p > above ? p - above : above - p;
            const int pc = p > upper_left ? p - upper_left : upper_left - p;
            if (pa <= pb && pa <= pc) return left;
            return pb <= pc ? above : upper_left;
        }
        default:
            return 0;
    }
}

}  // namespace codecs

#endif /* __cplusplus */

#endif /* VARNEL_CODECS_INFLATE_H */
