// The report room: one self-contained HTML page showing what a run did to every image, with
// pictures before and after, so that a level can be chosen by eye. The image routes fill one
// image_report record per image as they decide (they hold the decoded pixels then); the report
// writes the page from those records, and from the input and the output measured by kind,
// after the run. It uses the common room, the image codecs (PNG for the pictures) and the
// document core (its loader and content-stream walker).
#ifndef VARNEL_REPORT_REPORT_H
#define VARNEL_REPORT_REPORT_H

#include <stdint.h>

#include "folium/folium.h"
#include "varnel/common/common.h"

namespace varnel {

// The side of the square the report crops where an image changed most and the longest side of
// a thumbnail, so that each image's pictures are bounded by themselves; and how many images get
// them, those that saved most first: every decoded image of a document with hundreds of them
// gets its thumbnails, the crops go to the lossy images that saved most, and a document with
// thousands of images still gives a report of bounded size, made in bounded memory.
constexpr int32_t REPORT_CROP = 128;
constexpr int32_t REPORT_THUMB = 160;
constexpr int32_t REPORT_THUMB_IMAGES = 512;
constexpr int32_t REPORT_CROP_IMAGES = 32;

// What the image routes decided for one image stream. Texts are NUL-terminated and cut to fit.
struct image_report {
    int32_t used;  // 1 when a route looked at this record as an image
    int32_t lossy;
    int64_t num;
    int32_t w0, h0, w1, h1;  // pixels as stored and as written
    int32_t comps, bpc, palette;
    int32_t jpeg_source;  // the stored data are a JPEG stream
    char space[32];
    char filter0[48];
    char filter1[48];
    int64_t bytes0, bytes1;  // stream data as stored and as written
    char reason[112];
    int32_t has_psnr;
    double psnr;             // lossy outcomes: of the new pixels against the old
    int32_t crop_x, crop_y;  // the REPORT_CROP square that changed most, at the stored size
    double ppi;              // the resolution it is drawn at (the lower axis), 0: not known
    int32_t first_page, last_page, pages;  // pages that draw it (0: not known)
    int32_t pictured;  // its stored pixels could be shown (its pictures went to the gallery)
    // The lossy coding's quality: that of the JPEG made (0: none), and whether an SSIM search
    // chose it (0: the preset or the caller's quality, 1: the floor kept, 2: the floor out of
    // reach even at quality 100, 3: a JPEG under the floor was already longer than the other
    // coding, with 2 and 3 no JPEG offered; 4: under the level's floor at its preset quality,
    // which was taken), the floor and the SSIM reached.
    int32_t jpeg_quality;
    int32_t ssim_state;
    double ssim_floor;
    double ssim;
};

// Formats the record's reason (replacing it); nothing without a record.
void report_reason(image_report *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Pictures (pictures.cpp) ----

// w x h RGBA pixels (owned), null when they could not be made.
struct picture {
    uint8_t *rgba;
    int32_t w, h;
};
// One image's pictures: thumbnails before and after, and for a lossy result the REPORT_CROP
// squares before and after where it changed most.
struct report_pictures {
    picture thumb0, thumb1, crop0, crop1;
};

// RGBA of 8- or 16-bit samples of 1, 3 or 4 components (16 bits by their high byte, CMYK shown
// by the naive conversion), as the report shows stored samples: new buffer, caller frees; null
// for anything else (palette indices among them) or when the samples are too few.
uint8_t *report_samples_rgba(const uint8_t *s, uint64_t len, int32_t w, int32_t h, int comps,
                             int bpc, bool palette);
// Makes the pictures of one image from its stored pixels (w x h RGBA) and, for a new coding,
// its new pixels (nw x nh RGBA; null: the stored ones stand for both). Crops are made for a
// lossy record at its crop_x, crop_y.
void report_make_pictures(const image_report *r, const uint8_t *stored, int32_t w, int32_t h,
                          const uint8_t *now, int32_t nw, int32_t nh, report_pictures *out);
void report_pictures_free(report_pictures *p);

// The pictures the report can show, gathered while the routes decide, on several threads at
// once: it keeps those of every image the report's walk may still show, and frees the others.
struct report_gallery;
// A new, empty gallery (gallery_free releases it), or null without memory.
report_gallery *gallery_new();
void gallery_free(report_gallery *g);
// Offers the pictures of record `index`, whose record r is final (bytes saved and lossy set);
// *p is taken over (and emptied) in every case.
void gallery_offer(report_gallery *g, int32_t index, const image_report *r, report_pictures *p);
// The pictures kept for record `index` (borrowed from the gallery), or null.
const report_pictures *gallery_find(const report_gallery *g, int32_t index);

// ---- Bytes by kind (page_bytes.cpp) ----

// What an object was first reached as from a page.
enum : uint8_t { REACHED_NONE = 0, REACHED_CONTENT, REACHED_IMAGE, REACHED_FONT };

// Stream data bytes one page's contents and resources reach, each object at its first page.
struct page_bytes {
    int64_t content, images, fonts;
};

struct doc_bytes {
    page_bytes *pages;  // owned, page_count entries in page-tree order
    int32_t page_count;
    int32_t pages_read;              // pages the walk reached (the rest: its budget ran out)
    int64_t content, images, fonts;  // the pages' sums
    int64_t streams;  // the data of every stream but object and cross-reference streams
    int64_t max_num;
    uint8_t *kinds;  // owned, max_num + 1 entries: KIND_ of each object number
};

// Measures doc (*out is overwritten; doc_bytes_free releases it): 0, or -1 without memory.
[[nodiscard]] int measure_doc(const folium_doc *doc, doc_bytes *out);
void doc_bytes_free(doc_bytes *b);

// Whether a report could be written at path (its directory takes new files, and the path is no
// directory), asked before any work is done.
bool report_path_usable(const char *path);

// Writes the report of one run to path: logs and reps hold one entry per record of doc, the
// gallery the pictures the routes made (null: none), and output the file written (output_len
// bytes, measured by kind when it loads again). 0, or -1 with the error text set
// ("cannot write %s" when the file cannot be written).
[[nodiscard]] int write_report(const char *path, const char *input_name, const folium_doc *doc,
                               const replacement *reps, const image_report *logs, int32_t count,
                               const report_gallery *gallery, const uint8_t *output,
                               int64_t output_len, const run_stats &st);

}  // namespace varnel

#endif  // VARNEL_REPORT_REPORT_H
