/* JPEG (ITU-T T.81) codec: baseline decoder, with progressive decoding on request, baseline
   and progressive encoder with optimal Huffman tables, 4:2:0 and CMYK, a lossless rewrite, and
   their file functions. */
#ifndef VARNEL_IMAGES_JPEG_H
#define VARNEL_IMAGES_JPEG_H

#include <stdint.h>

#ifndef VARNEL_EXPORT
#define VARNEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes a baseline JPEG stream held in memory into RGBA pixels (A = 255), rows top-down.
   Returns a new malloc'd buffer of width * height * 4 bytes, caller frees; or null, with
   *error pointing to the decoder's message (borrowed until the next failing decode in the same
   thread). A progressive frame (SOF2) is refused at its first scan header with "jpeg: missing
   Huffman table"; jpeg::decode_mem decodes it. A one-component frame is read in MCUs of its
   h x v blocks; where that places blocks other than T.81 does (§A.2.2: one block per MCU), the
   frame is refused with "jpeg: one component sampled other than 1 x 1" (or fails in the scan
   data), rather than decoded to misplaced samples. */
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

// How jpeg::decode_mem reads a stream. Zero-initialised fields give nu_jpeg_decode_impl's
// behaviour.
struct decode_options {
    // Decode every 8-bit Huffman-coded frame the way T.81 lays it out: progressive frames
    // (SOF2, Annex G), extended-sequential ones (SOF1, 16-bit quantisation entries included),
    // sequential frames coded in several scans, and one-component frames sampled other than
    // 1 x 1 (their scans are non-interleaved, §A.2.2). These, and sequential scan data that is
    // damaged or cut short, are read whole as coefficients (a scan cut short keeps what it
    // decoded, the rest stays 0), then transformed and converted as a sequential frame is; scans
    // beyond jpeg::MAX_SCAN_PASSES passes over the blocks are refused. Otherwise each of these
    // gets nu_jpeg_decode_impl's result (refused, or a one-component frame read as interleaved).
    bool progressive;
    // The output is one byte per pixel, the frame's luma: the samples of a grey frame, or the Y
    // of a YCbCr one (chroma is entropy-decoded but neither transformed nor converted). Any
    // other frame (RGB, CMYK, YCCK, as read above) is refused with "jpeg: no luma plane".
    bool luma;
};

// nu_jpeg_decode_impl with options: the same arguments, result, ownership and messages; null
// opts is the zero-initialised record.
[[nodiscard]] uint8_t *decode_mem(const uint8_t *data, uint64_t len, const decode_options *opts,
                                  int32_t *width, int32_t *height, const char **error);

// Encodes RGBA pixels (A ignored) as a one-component (greyscale) baseline JFIF stream: the luma
// Y of each pixel, computed as the three-component encoder computes it (so grey input keeps its
// value), with only the luminance quantisation and Huffman tables. Arguments, quality bands and
// failures as for nu_jpeg_write_mem. Returns a new malloc'd buffer of *out_len bytes, caller
// frees; or null.
[[nodiscard]] uint8_t *write_mem_grey(int32_t width, int32_t height, const uint8_t *rgba,
                                      int32_t quality, uint64_t *out_len);

// Runs body(body_ctx, worker, i) once for every i in [0, count) on at most `workers` threads,
// `worker` (below `workers`) naming the thread's private slot (two threads never use one slot at
// once), and returns when every call is done.
typedef void parallel_fn(void *parallel_ctx, int32_t workers, int64_t count,
                         void (*body)(void *body_ctx, int32_t worker, int64_t i), void *body_ctx);

// How jpeg::encode codes an image. Zero-initialised fields give the defaults noted.
struct encode_params {
    // Selects one of the encoder's four quantisation presets, in the bands of nu_jpeg_write_mem,
    // or with continuous_quality the Annex K tables scaled for this quality (1..100) itself.
    int32_t quality;
    bool continuous_quality;
    // Bytes per pixel of the samples and components of the output:
    //   1  grey, written as one component with a JFIF APP0;
    //   3  RGB, converted to YCbCr as nu_jpeg_write_mem does, with a JFIF APP0;
    //   4  CMYK, written as it is (no transform) with an Adobe APP14 marker, see adobe_cmyk.
    int32_t components;
    // 3 components only: Cb and Cr at half resolution both ways (Y 2 x 2, chroma 1 x 1 in the
    // frame header); each chroma sample is the rounded mean of a 2 x 2 square, the last row and
    // column repeated where the image side is odd.
    bool subsample_420;
    // Huffman tables computed for this image (ITU-T T.81 Annex K.2, code lengths at most 16)
    // instead of the example tables of Annex K.3. Changes only the entropy coding: the decoded
    // samples stay the same.
    bool optimize_huffman;
    // 4 components only: write the Adobe APP14 segment (transform 0, "no colour transform").
    //
    // CMYK convention. The samples are written as given, 0 = no ink, 255 = full ink: the
    // meaning of /DeviceCMYK samples in ISO 32000-1 §8.6.4.4. Adobe's own applications write
    // CMYK JPEG files inverted (255 = no ink) and put /Decode [1 0 1 0 1 0 1 0] in the image
    // dictionary to undo it; readers of DCTDecode in PDF apply the APP14 transform flag but never
    // invert by themselves (libjpeg hands back the stored samples; mutool draw, pdftoppm and
    // Ghostscript render a transform-0 DCTDecode /DeviceCMYK image from the stored samples and
    // honour /Decode). So with this encoder's output the image dictionary must hold no /Decode
    // (or the default [0 1 0 1 0 1 0 1]); copying a source's [1 0 1 0 1 0 1 0] onto non-inverted
    // samples would invert the image in every reader.
    bool adobe_cmyk;
    // The frame's coding (T.81 Annex G): PROGRESSIVE_OFF one baseline scan, as without this
    // field; PROGRESSIVE_ON a progressive frame (SOF2) of several scans with successive
    // approximation, each scan with Huffman tables optimal for its own symbols whatever
    // optimize_huffman says; PROGRESSIVE_SHORTER both, the shorter stream kept (the baseline one
    // when they are equal). The decoded samples are the same either way.
    int32_t progressive;
    // Threads for the strips of MCU rows (colour conversion, chroma halving, transform,
    // quantisation and the Huffman statistics): with `parallel` set and workers above 1, up to
    // `workers` run at once; otherwise the caller's thread does all. The output is the same
    // whatever the number.
    int32_t workers;
    // Null: the strip threads set for the calling thread by set_thread_encode_workers, if any.
    parallel_fn *parallel;
    void *parallel_ctx;
};

// The strip threads of every jpeg::encode on the calling thread whose params name none
// (parallel null), and of every progressive coding (encode's and optimize_lossless_mode's, whose
// scans they code side by side): workers, parallel and ctx as in encode_params. They stay set
// for the thread until set again; workers below 2 or a null parallel set none. For a caller
// whose encodes come from code that does not take a thread count (an image route over its
// candidate codings); the output is the same with or without them.
void set_thread_encode_workers(int32_t workers, parallel_fn *parallel, void *ctx);

// Values of encode_params.progressive and of the mode of optimize_lossless_mode.
inline constexpr int32_t PROGRESSIVE_OFF = 0;
inline constexpr int32_t PROGRESSIVE_ON = 1;
inline constexpr int32_t PROGRESSIVE_SHORTER = 2;

// Encodes w x h samples (rows top-down, `params->components` bytes per pixel, no padding) as a
// baseline JPEG stream (or a progressive one, see encode_params.progressive). True with *out a new
// malloc'd buffer of *out_len bytes (caller frees); false, with *out null and *out_len 0, for a bad
// argument (null pointers, a side outside 1..65535, a component count other than 1, 3 or 4, 4:2:0
// without 3 components) or a failed allocation. The entropy-coded data ends with 1-bit padding
// (T.81 §F.1.2.3) and has no restart markers.
[[nodiscard]] bool encode(const uint8_t *samples, int32_t w, int32_t h, const encode_params *params,
                          uint8_t **out, uint64_t *out_len);

// Rewrites a baseline, extended-sequential (8-bit Huffman) or progressive JPEG stream as one
// baseline scan with Huffman tables optimal for its own coefficients, without decoding to
// samples: the quantised coefficients, quantisation tables, frame size, component identifiers
// and sampling factors are kept, so every decoder reconstructs exactly the samples it
// reconstructed from the source. Restart intervals are dropped. Of the segments before the frame
// only the Adobe APP14 is kept (byte for byte: its transform flag decides the colour
// conversion); a JFIF APP0 is kept only where a reader's colour interpretation depends on it (3
// components with identifiers other than 1, 2, 3 and no APP14, which libjpeg would otherwise
// take for RGB), cut to its 14 header bytes; all other APPn and COM segments are dropped.
// Progressive sources become baseline: the single sequential scan is what every reader takes
// (it can be longer than the progressive source; the caller keeps whichever is shorter). The
// samples keep their meaning, so the image dictionary, /Decode included, stays as it was.
// True with *out a new malloc'd buffer of *out_len bytes (caller frees). False, with nothing
// allocated, for anything that cannot be reproduced exactly: samples other than 8-bit,
// arithmetic coding, lossless or hierarchical processes, DNL, 2 components, more than 10 blocks
// per MCU, damaged or truncated entropy-coded data, a component that no scan codes,
// coefficients outside the baseline ranges, quantisation entries above 255.
[[nodiscard]] bool optimize_lossless(const uint8_t *src, uint64_t len, uint8_t **out,
                                     uint64_t *out_len);

// optimize_lossless with the coding chosen by `mode` (encode_params.progressive's values):
// PROGRESSIVE_OFF is optimize_lossless; PROGRESSIVE_ON writes the kept coefficients, tables,
// identifiers, sampling factors and segments as a progressive frame (SOF2) of several scans,
// each with tables optimal for it; PROGRESSIVE_SHORTER writes both and keeps the shorter (the
// baseline one when equal). Every decoder reconstructs the same samples from either. Inputs,
// results and refusals as optimize_lossless; any other mode is refused.
[[nodiscard]] bool optimize_lossless_mode(const uint8_t *src, uint64_t len, int32_t mode,
                                          uint8_t **out, uint64_t *out_len);

// ---- Markers (jpeg_file.cpp) ----

// A walk over the marker segments of a JPEG stream (ITU-T T.81 §B.1.1), without decoding: the
// same walk the decoder takes to its first scan. Start it with at = 2 (after SOI).
struct marker_walk {
    const uint8_t *data;
    uint64_t len;
    uint64_t at;  // where the next marker is expected
};
// One marker met on the walk: its code, the offset of the 0xFF before it and, for a segment, its
// length field L (big-endian after the code, covering itself and the parameters); L is 0 for the
// markers without parameters (RSTm, SOI, EOI, TEM) and for a stuffed 0x00 byte.
struct marker {
    uint8_t code;
    uint64_t pos;
    uint64_t length;
};
// The next marker: true with *m, and the walk advanced past it; false at the end of the bytes,
// where no 0xFF stands where a marker is expected (so in the entropy-coded data after a scan
// header), or when a segment runs past the end. Fill bytes 0xFF before a code are skipped.
bool next_marker(marker_walk *w, marker *m);
// The sides of the first frame header (SOFn, any n but the DHT, JPG and DAC codes that share the
// range) before the first scan, from the walk above; false when a scan or the end comes first.
bool frame_size(const uint8_t *data, uint64_t len, int64_t *width, int64_t *height);

}  // namespace jpeg

#endif /* __cplusplus */

#endif /* VARNEL_IMAGES_JPEG_H */
