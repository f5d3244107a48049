// The routes room: one contract for "what can be done with this object". Each route is handed
// one stream object with the run's settings and the facts of the whole document, and answers
// with one of three outcomes; the pipeline offers an object to the routes of its settings in
// order (pipeline/decide.cpp) until one replaces or keeps it. A new coding (JBIG2 generic coding
// of bilevel images, say) is a new file here with this entry and one more name in that list;
// a new image coding that competes with JPEG and DEFLATE is a new candidate in image.cpp.
//
// The routes use the common room, the analysis room (which glyphs each font shows), the report
// room (its per-image record, which the image routes fill), the document core, the font
// programs, the image codecs and the DEFLATE encoders. Nothing a route does fails the call: an
// object a route cannot improve is written as stored.
#ifndef VARNEL_ROUTES_ROUTES_H
#define VARNEL_ROUTES_ROUTES_H

#include <stdint.h>

#include "folium/folium.h"
#include "varnel/common/common.h"

namespace varnel {

struct font_plan;
struct image_report;
struct report_gallery;

// ---- Facts of the whole document ----

// What the image routes need to know beyond one image: records by number, the objects other
// images name as their /SMask or /Mask, and where the pages draw each image.
struct image_facts {
    folium::obj_index by_num;
    int64_t *masks;  // owned, sorted object numbers, mask_count entries
    int32_t mask_count;
    // Where the pages draw each image, when resampling by resolution or a report was asked for
    // (borrowed from the run; null otherwise).
    const folium::placement_table *placements;
};
// Builds the facts of doc. 0, or -1 when out of memory (the facts are then empty, and
// image_facts_free is still safe).
[[nodiscard]] int image_facts_build(image_facts *facts, const folium_doc *doc);
void image_facts_free(image_facts *facts);

// The facts a route may use; each may be missing (null), and a route that needs a missing fact
// declines or takes its fallback.
struct route_facts {
    const image_facts *images;
    const font_plan *fonts;
};

// ---- The contract ----

enum route_outcome : int32_t {
    ROUTE_REPLACED = 0,  // out->rep is filled and the route counted it in out->stats
    ROUTE_KEPT = 1,      // the object stays as stored, and no later route is offered it
    ROUTE_DECLINED = 2,  // not this route's object, or nothing it could do: the next route
};

// One stream object offered to the routes.
struct route_job {
    const folium_doc *doc;
    const folium_obj *obj;  // has_stream, dict_pos >= 0
    int64_t bound;          // its dictionary span, folium::span_bound(obj, doc->len)
    const settings *cfg;
    const route_facts *facts;
    int32_t index;  // the object's record index in doc->objs
};

// Where a route puts what it did: the replacement (filled only with ROUTE_REPLACED), the
// counts of the worker that runs it, and, with a report, the report's record of this object and
// the gallery of pictures (null without a report; the image routes fill both, whatever they
// decide, from the pixels they decoded).
struct route_out {
    replacement *rep;
    run_stats *stats;
    image_report *log;
    report_gallery *pictures;
};

typedef route_outcome route_fn(const route_job *job, const route_out *out);

// Embedded font programs cut to the glyphs the pages show (font_subset.cpp).
route_fn route_font_subset;
// Raster images under the recommended settings (image.cpp): re-encoded as JPEG, resampled, or
// packed losslessly, whichever is shortest; without image facts, the classic path.
route_fn route_image;
// Raster images under varnel_file's settings (classic_image.cpp): baseline JPEG at the level's
// quality when shorter.
route_fn route_classic_image;
// Any stream whose filters can be undone, deflated again as one zlib stream (deflate.cpp).
route_fn route_deflate;

// ---- What more than one route uses ----

// Whether the object's dictionary names /Width, /Height and /Subtype: the image routes are
// offered only such streams.
bool image_candidate(const route_job *job);

// JPEG quality and longest side (0: no limit) for a compression level.
void image_level_params(int level, int32_t *quality, int32_t *max_side);
// The sides after shrinking to max_side (sides at least 8); false and the sides unchanged when
// no shrinking applies.
bool image_shrink_size(int32_t w, int32_t h, int32_t max_side, int32_t *new_w, int32_t *new_h);

// Decoded pixels of one image may take IMAGE_BUDGET_PER_INPUT_BYTE bytes per input byte, and
// never less than IMAGE_BUDGET_FLOOR in all (RGBA, four bytes a pixel).
constexpr uint64_t IMAGE_BUDGET_PER_INPUT_BYTE = 16;
constexpr uint64_t IMAGE_BUDGET_FLOOR = uint64_t{256} << 20;
// Whether a width x height RGBA buffer fits the budget of an input of input_len bytes.
bool image_pixels_fit(int64_t width, int64_t height, int64_t input_len);

}  // namespace varnel

#endif  // VARNEL_ROUTES_ROUTES_H
