// What the JPEG decoder and encoder share. Nothing outside images/ includes this header.
#ifndef VARNEL_IMAGES_JPEG_IMPL_H
#define VARNEL_IMAGES_JPEG_IMPL_H

#include <stddef.h>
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

// Instruction sets of the transforms and colour conversions; every level gives the same results.
inline constexpr int SIMD_PORTABLE = 0;
inline constexpr int SIMD_SSE2 = 1;
inline constexpr int SIMD_AVX2 = 2;

// The level in use: the best the processor has, unless set_simd_level chose another.
int simd_level();

// Selects the level for the whole process (meant for tests comparing the levels): a level the
// processor lacks, or -1, selects the best it has. Returns the level now in use.
int set_simd_level(int level);

// Dequantises (coef[i] * quant[i], both in natural order), inverse-transforms (T.81 §A.3.3, the
// separable product with the cosine table in double precision, sums in increasing index order)
// and writes the 8 x 8 samples, + 128, rounded and clamped to 0..255, at out with `stride` bytes
// between rows. |coef| < 2^31 and quant < 2^16.
void idct_block(const int32_t *coef, const int32_t *quant, uint8_t *out, size_t stride);

// Forward-transforms the 8 x 8 samples of `block` (rows of 8, level-shifted by -128 first) and
// quantises by q (natural order, entries >= 1), rounding half away from zero; z in zig-zag order.
void fdct_quant_block(const uint8_t *block, const int32_t *q, int32_t *z);

// JFIF RGB to YCbCr of n pixels `step` bytes apart (R, G, B first): Y rounded, Cb and Cr
// truncated after the + 128 offset, all clamped to 0..255. cb and cr null: Y alone.
void rgb_to_ycc(const uint8_t *px, size_t step, size_t n, uint8_t *y, uint8_t *cb, uint8_t *cr);

// JFIF YCbCr to RGBA (ITU-T T.871 §7) of n samples: each channel truncated (round: rounded, half
// up, by 0.5 added to Y first) and clamped to 0..255, A = 255.
void ycc_to_rgba(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, size_t n, uint8_t *out,
                 bool round);

// The decoder's message buffer (256 bytes, one per thread), shared with the file functions.
// Formats the message into it, cut to fit, and returns the buffer; it stays valid until the next
// failing decode overwrites it.
[[gnu::format(printf, 1, 2)]] const char *set_error(const char *fmt, ...);

// One component of a frame held as quantised DCT coefficients.
struct coef_comp {
    uint8_t id;      // Ci of the frame header
    uint8_t h, v;    // sampling factors, 1..4
    uint8_t tq;      // quantisation table selector
    int32_t bw, bh;  // blocks across and down, the frame's MCU grid times h and v
    int32_t cw, ch;  // blocks a non-interleaved scan covers (T.81 §A.2.2): ceil(xi/8), ceil(yi/8)
    uint16_t quant[64];  // the table in force at the component's first scan, zig-zag order
    int16_t *coef;       // bw * bh blocks of 64, raster order, zig-zag within a block; malloc'd
};

// A frame as coefficients, with what is kept of the segments around it.
struct coef_image {
    int32_t width, height, ncomp;
    int32_t mcus_x, mcus_y;
    coef_comp comp[4];
    uint8_t app14[64];  // the Adobe APP14 segment's contents, app14_len bytes (0: none)
    int32_t app14_len;
    uint8_t jfif[14];  // the JFIF APP0 header bytes, jfif_len bytes (0: none)
    int32_t jfif_len;
};

// The work budget of reading one frame's scans: the blocks all scans together visit may come to
// this many times the blocks of the frame. T.81 sets no bound on the number of progressive scans
// and every scan walks its components' blocks again, so without one a short stream of empty
// scans could keep the reader busy for minutes; common progressions take under 5 passes, and one
// scan per coefficient band of every component, each refined once, stays within 128.
inline constexpr uint64_t MAX_SCAN_PASSES = 128;

// Frees the coefficient arrays and zeroes the record.
void coef_release(coef_image *img);

// Allocates zeroed coefficient arrays for the MCU grid of img->width x height with the
// components' h and v already set; fills mcus_x/y, bw/bh, cw/ch. False on allocation failure.
[[nodiscard]] bool coef_alloc(coef_image *img);

// Reads a sequential (SOF0, SOF1) or progressive (SOF2) Huffman-coded JPEG stream into
// coefficients. Null on success (the caller releases *img), else the message (img released).
// strict: every block of every scan must decode without error and without reaching a marker,
// restart markers must come in sequence, and the stream must end with EOI (bytes between a
// scan's last block and the next marker are skipped, as decoders skip them). Not strict: a
// scan cut short by a marker keeps what it decoded and the walk goes on from the marker, and the
// image ends at EOI or the end of the data once a scan was read. Either way, the scan that would
// bring the blocks visited above MAX_SCAN_PASSES times the frame's blocks fails the read with
// "jpeg: scans exceed the work budget" before it is decoded.
[[nodiscard]] const char *read_coefficients(const uint8_t *data, uint64_t len, bool strict,
                                            coef_image *img);

// Writes img as a baseline stream, one scan, no restart markers: SOI, img's APP0 and APP14 if
// present, DQT, SOF0, DHT, SOS, data, EOI. Huffman tables optimal for the image (T.81 Annex K.2)
// when `optimal`, else the Annex K.3 examples (component 0 luminance, the others chrominance).
// False, with nothing allocated, for coefficients outside the baseline ranges (DC difference
// category above 11, AC above 10), quantisation entries above 255, more than 10 blocks per MCU,
// or a failed allocation.
[[nodiscard]] bool write_baseline(const coef_image *img, bool optimal, uint8_t **out,
                                  uint64_t *out_len);

// Writes img as a progressive stream (T.81 Annex G, SOF2): SOI, img's APP0 and APP14 if present,
// DQT, SOF2, then for each scan (DC first with Al 1; each component's AC bands with successive
// approximation and their refinements, or each band whole, whichever is shorter for it; the DC
// refinement) DHT with tables optimal for that scan, SOS and its data; EOI. No restart markers.
// Decoders reconstruct from it exactly the coefficients of img, so exactly the samples of
// write_baseline's stream of the same image. The scans are coded on the calling thread's strip
// threads, when it has them, with the same result. False, with nothing allocated, where
// write_baseline fails for its ranges (values beyond baseline's categories, quantisation entries
// above 255, components sharing a table selector with different tables) or on a failed allocation;
// an MCU of more than 10 blocks gets one DC scan per component.
[[nodiscard]] bool write_progressive(const coef_image *img, uint8_t **out, uint64_t *out_len);
// write_progressive with its scans on up to `workers` threads of `run` (null: the caller's).
[[nodiscard]] bool write_progressive_on(const coef_image *img, int32_t workers, parallel_fn *run,
                                        void *run_ctx, uint8_t **out, uint64_t *out_len);

// The calling thread's strip threads, as jpeg::set_thread_encode_workers left them (workers 0
// and null: none). write_progressive codes its scans on them.
void thread_encode_workers(int32_t *workers, parallel_fn **parallel, void **ctx);

// T.81 Annex K.2 for one table: from the counts freq[0..255] of the symbols, the DHT form of an
// optimal code with lengths at most 16 and no all-1 code: counts[0..15] codes per length, the
// *nsyms symbols (those of non-zero count) in code order in syms.
void huffman_table(const uint64_t *freq, uint8_t *counts, uint8_t *syms, int32_t *nsyms);

// A whole file in memory: `data` malloc'd and owned by whoever holds the record.
struct jpg_image {
    uint8_t *data;
    uint64_t len;
};

// Reads the file at `path` whole into `image`. 1 on success (the caller owns image->data); 0 for a
// file that cannot be opened, sized or read, or that holds 1 byte or less (image->data null).
[[nodiscard]] int jpg_read_file(const char *path, jpg_image *image);

// ---- The byte writer and the marker segments both entropy codings write (jpeg_encode.cpp) ----

// A growing output with a sticky failure: after a growth fails nothing more is written, and
// one check at the end covers every byte.
constexpr uint64_t OUT_START_CAP = 65536;
struct jpeg_out {
    uint8_t *data;  // malloc'd, owned by whoever made the record
    uint64_t len;
    uint64_t cap;
    bool failed;
};
// Doubles the room (OUT_START_CAP at first); false when it cannot.
bool out_grow(jpeg_out *o);
inline void put_byte(jpeg_out *o, uint8_t b) {
    if (o->failed) return;
    if (o->len == o->cap && !out_grow(o)) {
        o->failed = true;
        return;
    }
    o->data[o->len++] = b;
}
void put_bytes(jpeg_out *o, const uint8_t *p, size_t n);
void put_u16(jpeg_out *o, uint32_t v);
// A marker segment's marker and length field for `body` bytes after it (T.81 §B.1.1.4).
void put_segment_head(jpeg_out *o, uint8_t marker, uint64_t body);
// What comes before the first scan: SOI, the image's APP0 and APP14, one DQT with the tables
// qt[0..3] that are set (8-bit entries, Pq 0: T.81 §B.2.4.1) and the frame header with marker
// `sof` (0xC0 baseline, 0xC2 progressive; §B.2.2). False, with nothing written, when an entry
// exceeds 255.
bool put_frame_head(jpeg_out *o, const coef_image *img, const uint16_t *const qt[4], uint8_t sof);

}  // namespace jpeg

#endif  // VARNEL_IMAGES_JPEG_IMPL_H
