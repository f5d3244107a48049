// What the image routes' files share: the image as the gate reads it (image_gate.cpp), its
// 8-bit samples and their resampling, the codings that compete for it (image_lossless.cpp,
// image_lossy.cpp, image_jbig2.cpp) and the shortest result so far. Nothing outside varnel/routes/
// includes this header.
#ifndef VARNEL_ROUTES_IMAGE_IMPL_H
#define VARNEL_ROUTES_IMAGE_IMPL_H

#include <stdint.h>

#include "varnel/report/report.h"
#include "varnel/routes/routes.h"

namespace varnel {

// ---- The image as its dictionary describes it (image_gate.cpp) ----

enum space_class : int32_t {
    SPACE_UNKNOWN = 0,
    SPACE_GRAY = 1,
    SPACE_RGB = 2,
    SPACE_CMYK = 3,
    SPACE_PALETTE = 4,  // /Indexed, /Separation, /DeviceN, /Pattern: samples are not colours
};

// One raster image (ISO 32000-1 §8.9.5) as the gate read it, with its decoded data.
struct image_subject {
    int64_t stored_len;  // the stream's data as stored
    int64_t w, h;        // /Width and /Height
    int64_t bpc;         // bits per component (1 for a stencil mask, 8 for JPEG data without)
    int comps;           // colour components of a sample (1 for palette indices)
    space_class space;
    bool jpeg_source;     // the data end in DCTDecode: a JPEG stream
    bool fax_source;      // the data end in CCITTFaxDecode: 1-bit samples of its /Columns
    bool image_mask;      // a stencil mask
    bool colour_key;      // a colour-key /Mask array binds the samples
    const char *exact;    // why only lossless codings are open, or null
    const char *no_jpeg;  // why the JPEG coding is closed (exact included), or null
    uint8_t *decoded;     // the data with every filter undone (owned by the route)
    uint64_t decoded_len;
    bool decode_tried;  // the gate went as far as decoding the data
};

// The image routes undo RunLength and CCITT fax data too (their samples may take a shorter
// coding); the generic routes and the classic path leave such streams as stored.
constexpr uint32_t IMAGE_DECODE_FLAGS = folium::DECODE_RUNLENGTH | folium::DECODE_CCITT;

// Reads the image dictionary of job's object into *s and decides which codings are open
// (ISO 32000-1 §8.9.5, §8.9.6, §11.6.5): true to go on with s->decoded set (the caller frees
// it), false with *outcome set when the image stays as it is (ROUTE_KEPT) or is left to the next
// route (ROUTE_DECLINED), the reason noted.
bool gate_image(const route_job *job, image_subject *s, image_report *log, route_outcome *outcome);

// Replaces /Width and /Height of a rewritten dictionary text by new sides where they differ
// from the stored ones. False (the text unchanged or partly changed: the caller drops it) when a
// side cannot be set.
bool set_image_sides(char **dict, int64_t stored_w, int64_t stored_h, int32_t w, int32_t h);

// Bytes per row of w samples of comps components at bpc bits, or 0 on overflow.
uint64_t row_size(int64_t w, int comps, int64_t bpc);

// ---- Samples, resampling and the lossy coding (image_lossy.cpp) ----

// 8-bit interleaved samples from 8- or 16-bit ones (16 bits rounded to the nearest 8-bit
// level). New buffer, caller frees; null when out of memory.
uint8_t *to_8bit(const uint8_t *src, uint64_t count, int64_t bpc);
// Area-averaged comps-component pixels at nw x nh: new buffer, caller frees; or null.
uint8_t *resample(const uint8_t *src, int32_t w, int32_t h, int comps, int32_t nw, int32_t nh);

// Where and how large the pages draw one image, for the size it is brought to.
struct image_target {
    bool resamplable;  // averaging keeps the samples' meaning (8 or 16 bits of colour values)
    bool jpeg_ok;      // the JPEG coding is open
    int32_t max_side;  // the level's longest side (0: no limit)
    int32_t target_ppi;
    bool placed;  // every drawing of it is known
    double ppi_x, ppi_y;
    int64_t w, h;  // the stored sides the resolutions are of
    // The caller chose the JPEG quality: the Annex K tables scaled for it, not the level's preset.
    bool exact_quality;
};
// The sides to bring a sw x sh version of the image to: by the resolution it is drawn at where
// every drawing is known, else by the level's longest side for images the JPEG coding may take.
// False and the sides unchanged when it stays as it is.
bool target_size(const image_target &t, int32_t sw, int32_t sh, int32_t *nw, int32_t *nh);

// ---- The codings (image_lossless.cpp, image_lossy.cpp) ----

// The shortest coding found so far (data null: none yet).
struct image_best {
    uint8_t *data;  // owned
    uint64_t len;
    bool predicted;  // deflated after PNG row filters (/Predictor 15)
    bool lossy;      // a new JPEG
    bool rewritten;  // the stored JPEG with its entropy coding rewritten, pixels unchanged
    bool resampled;  // at a smaller size than stored
    bool jbig2;      // the 1-bit samples as a JBIG2 generic region (/JBIG2Decode)
    int bpc;         // of the coded samples
    int32_t w, h;    // of the coded samples
};

// Lossless, first: the samples row x rows deflated by nu_deflate as they are; it replaces *best
// (which must be empty), or leaves it empty without memory.
void lossless_candidate(image_best *best, const uint8_t *samples, uint64_t row, uint64_t rows);
// A JPEG candidate at most 1/JPEG_FAR of the plain lossless coding ends the lossless search.
constexpr uint64_t JPEG_FAR = 4;
// Lossless, last, after the JPEG candidate (if any): the samples (bpp bytes a pixel) deflated
// after PNG row filters chosen per row, the lossless coding when shorter than the plain one
// (`plain`: *best as lossless_candidate left it, its data borrowed, perhaps freed since), taken
// unless *best is a shorter JPEG; then the lossless winner coded again by the stronger encoder at
// `effort`, the shorter kept. Nothing is tried against a JPEG at most 1/JPEG_FAR of the plain
// coding; nothing is coded again at effort 0 or without memory.
void lossless_finish(image_best *best, const image_best &plain, const uint8_t *samples,
                     uint64_t row, uint64_t rows, uint64_t bpp, int effort);
// Lossless for bilevel images: the decoded samples of s (one component of 1 bit, stencil masks
// and grey images; row bytes ceil(w/8)) as one embedded JBIG2 stream, which decodes to the same
// samples under the same /Decode. It replaces *best when shorter (or when there is none yet);
// nothing changes for other images, for fewer samples than the sides declare, for sides past
// image_pixels_fit's budget of an input of input_len bytes, or without memory.
void jbig2_candidate(image_best *best, const image_subject &s, int64_t input_len);
// Lossless for JPEG data: the coefficients coded again with optimal tables (ITU-T T.81 Annex K),
// the pixels bit for bit; it replaces *best (which must be empty) when it can be made.
void jpeg_rewrite_candidate(image_best *best, const uint8_t *jpeg, uint64_t len);
// How the lossy coding chooses its quality: the level's preset or the caller's quality, or,
// with a floor, the lowest quality whose decoded luma keeps that SSIM against the samples.
struct jpeg_request {
    int32_t quality;     // the level's preset, or the caller's quality
    bool exact_quality;  // the caller's quality: the Annex K tables scaled for it, no search
    bool subsample;      // chroma at half resolution both ways
    double min_ssim;     // 0: no search
    // The highest quality the search takes: the level's preset (nominal) quality for the level's
    // floor, so no image is coded longer than without a search, where an image under the floor
    // at the cap keeps the cap's coding; 100 for a floor the caller gave, where an image under
    // it even at 100 gets no JPEG.
    int32_t cap;
    // A new JPEG replaces a coding already found only when it is at least this many percent
    // shorter: for JPEG data, whose lossless repack is the coding found, each lossy generation
    // loses detail again, so a small saving is not worth one (and compressing an output again
    // finds nothing more to take).
    int32_t min_gain_percent = 0;
};
// How much shorter than the lossless repack of JPEG data a new JPEG of its pixels must be.
constexpr int32_t JPEG_GENERATION_GAIN_PERCENT = 10;
// What the lossy coding chose for one image, for the report.
struct jpeg_choice {
    bool searched;     // the quality came from the SSIM search
    bool unreachable;  // even quality 100 stays under the floor: no JPEG candidate was made
    bool below_floor;  // under the floor at the cap, which was taken all the same
    int32_t quality;   // of the JPEG candidate made (0: none)
    double ssim;       // its SSIM, when searched
    int32_t encodes;   // full-size encodes the search spent
};
// Whether the search runs for a w x h image of comps components: a floor, no quality of the
// caller's, grey or RGB (CMYK keeps the preset) and both sides at least the SSIM window.
bool ssim_searchable(const jpeg_request &req, int32_t w, int32_t h, int comps);
// The search's cap for a floor: the nominal quality of the encoder's preset that codes `quality`
// (its bands: 45 below 58, 60 up to 66, 70 up to 77, else 85) for the level's floor, 100 for
// a floor the caller gave.
int32_t search_cap(int32_t quality, bool floor_given);
// Lossy: a JPEG of nw x nh 8-bit samples of comps components as `req` asks; it replaces *best
// when shorter (or when there is none yet). *choice says what was chosen; with the floor out of
// reach nothing is offered and *best stays as it was.
void jpeg_candidate(image_best *best, const uint8_t *samples, int32_t nw, int32_t nh, int comps,
                    const jpeg_request &req, bool resampled, jpeg_choice *choice);

}  // namespace varnel

#endif  // VARNEL_ROUTES_IMAGE_IMPL_H
