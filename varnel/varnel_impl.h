// What the compression pipeline's own files share. Nothing outside varnel/ (and its tests)
// includes this header.
#ifndef VARNEL_VARNEL_VARNEL_IMPL_H
#define VARNEL_VARNEL_VARNEL_IMPL_H

#include <stdint.h>

#include "folium/folium.h"
#include "varnel/varnel.h"

namespace varnel {

// ---- Settings of one call ----

// What varnel_file or varnel_compress was asked for, resolved from the options record.
struct settings {
    int level = 0;
    bool classic = true;  // varnel_file's output exactly; the fields below are then false
    bool object_streams = false;
    bool drop_unused = false;
    bool merge_duplicates = false;
    bool lossless = false;         // no image is re-encoded lossily
    const char *report = nullptr;  // the HTML report's path, or none
    int32_t target_ppi = 0;        // resample images drawn above 1.5 times this (0: never)
    int deflate_effort = 0;        // 0: nu_deflate's fixed stream; else deflate_strong's effort
    bool subset_fonts = false;     // embedded font programs keep only the glyphs shown
    int threads = 1;
};

// Whether an options record (null allowed) holds only accepted values; false with the error
// text set: a size too small for the size field, a flag field other than 0 or 1, or a negative
// thread count.
bool options_valid(const varnel_options *opts);
// varnel_file's settings.
settings classic_settings(int level);
// The settings an options record asks for (null: the recommended ones).
settings settings_from(const varnel_options *opts);

// What one successful run did, for the statistics text.
struct run_stats {
    int64_t input_size = 0;
    int64_t output_size = 0;
    int64_t streams_recompressed = 0;
    int64_t images_reencoded = 0;
    int64_t images_repacked = 0;
    int64_t images_resampled = 0;
    int64_t objects_dropped = 0;
    int64_t objects_merged = 0;
    int64_t objects_packed = 0;
    int64_t fonts_subset = 0;
    int64_t font_bytes_saved = 0;
};

// Compresses the file image input_bytes[0..input_size) (taken over: freed in every case) into
// *out (caller frees with folium::buf_free), filling *st. `name` names the input in messages.
// 0, or -1 with the error text set (or left empty for the fallback message).
int compress_bytes(uint8_t *input_bytes, int64_t input_size, const char *name, const settings &cfg,
                   folium_buf *out, run_stats *st);

// ---- Error and statistics texts ----

// Formats into the error text, replacing it; cut to 1023 characters.
void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Empties the error text.
void clear_error();
// Writes the statistics text of a successful run.
void format_stats(int64_t input_size, int64_t output_size, int64_t streams_recompressed,
                  int64_t images_reencoded);
// The same from a run's record; `extended` adds the counts only varnel_compress reports.
void format_stats(const run_stats &st, bool extended);

// ---- Parallel work within one call ----

// The most threads one call runs.
constexpr int MAX_THREADS = 256;
// The processors this process may run on (at least 1, at most MAX_THREADS).
int cpu_count();
// The workers for `count` items when `threads` are asked for (0: cpu_count()): between 1 and
// min(count, MAX_THREADS).
int worker_count(int threads, int64_t count);
// Calls body(ctx, worker, i) once for every i in [0, count), on `workers` threads of which the
// caller's is one (worker 0); `worker` (below `workers`) names the thread's private slot. Returns
// when every index is done. Threads that cannot be started leave their share to the others.
void parallel_for(int workers, int64_t count, void (*body)(void *ctx, int worker, int64_t index),
                  void *ctx);

// Filter chains and stream decoding live in the document core (folium/folium.h); the pipeline
// names them as its own.
using folium::decode_stream;
using folium::filter_kind;
using folium::filter_kind_by_name;
using folium::MAX_FILTERS;
using folium::parse_filter_chain;
using folium::parse_filter_chain_full;
using enum folium::filter_kind;

// ---- DEFLATE for the output ----

// The stronger encoder's effort under the recommended settings: a near-optimal parse within
// half a percent of the best this encoder reaches, at about a ninth of nu_deflate's speed.
constexpr int RECOMMENDED_DEFLATE_EFFORT = 6;

// One zlib stream of src: nu_deflate's exact bytes for effort 0 (varnel_file's output), else
// codecs::deflate_strong at that effort. 0 with *out a new malloc'd buffer (caller frees), or
// -1 with nothing allocated.
int deflate_at(int effort, const uint8_t *src, uint64_t len, uint8_t **out, uint64_t *out_len);

// ---- Stream dictionary rewriting ----

// Dictionary text is edited in the document core (folium/dict_edit.cpp).
using folium::rewrite_dict;
using folium::set_dict_entry;

// ---- Output ----

// The replacement chosen for one object record (same index as in objs). Owned by the driver.
struct replacement {
    char *new_dict;  // null: write the object unchanged
    uint8_t *new_data;
    int64_t new_len;
};

// The output buffer with a sticky failure flag: folium's buf drops its storage when it cannot
// grow and starts afresh on the next append, which would silently lose the bytes written so far.
struct out_buf {
    folium_buf b{};
    bool failed = false;
};
void put_bytes(out_buf *o, const void *p, int64_t n);
void put_str(out_buf *o, const char *s);
void put_int(out_buf *o, int64_t v);

// Appends a classic cross-reference table (ISO 32000-1 §7.5.4) for objects 0..size-1: entry i
// is in use at offsets[i] with generation gens[i] when i > 0 and offsets[i] >= 0, else free.
void put_xref_table(out_buf *o, const int64_t *offsets, const int32_t *gens, int64_t size);

// What a structural rewrite did beyond run_stats.
struct structure_stats {
    int64_t objects_dropped = 0;
    int64_t objects_merged = 0;
    int64_t objects_packed = 0;
};

// The structural writer (varnel_compress without `classic`): the objects reachable from the
// trailer (or all, without drop_unused), merged, renumbered 1..N, the page tree written from
// the walk, packed into object streams with a cross-reference stream (or written plainly with
// a table, without object_streams). Takes *out over as build_output does. 0, or -1 with the
// error text set and *out untouched.
int build_structured(const folium_doc *doc, const replacement *replacements, const settings &cfg,
                     folium_buf *out, structure_stats *st);

// Builds the output PDF into *out (which it takes over on success; caller frees with
// folium::buf_free). 0, or -1 with the error text set and *out untouched.
int build_output(const folium_doc *doc, const replacement *replacements, folium_buf *out);
// Builds the output PDF and writes it to output_path. 0 with *output_size, or -1 with the
// error text set.
int write_output(const folium_doc *doc, const replacement *replacements, const char *output_path,
                 int64_t *output_size);

// Writes all n bytes to what `path` names: a regular file (or nothing) is replaced through a
// temporary file beside it that keeps the old file's mode (a new file: 0666 less the umask); a
// symbolic link's final target is replaced the same way; a device, FIFO or socket is written
// into. 0, or -1 with the error text set; on failure no temporary file is left and a replaced
// file is untouched.
int write_file(const char *path, const uint8_t *bytes, int64_t n);
// Lists a temporary file for removal should the command be interrupted (see cleanup.h): the
// slot, or -1 when it could not be listed. release_temp_file(slot) takes it off the list
// (-1: nothing); call it once the file is renamed or removed.
int register_temp_file(const char *path);
void release_temp_file(int slot);

// ---- Image re-encoding ----
struct image_report;

enum image_outcome : int32_t {
    IMAGE_REPLACED = 0,
    IMAGE_UNCHANGED = 1,
    IMAGE_FALL_BACK = 2,
};

// The lossy branch for an image candidate. *images_reencoded is raised when replaced.
image_outcome try_image(const folium_doc *doc, const folium_obj *obj, int64_t bound, int level,
                        replacement *rep, int64_t *images_reencoded);
// Width and height from the first frame header of a JPEG stream (ITU-T T.81 §B.2.2), without
// decoding it; false when no frame header precedes the first scan.
bool jpeg_frame_size(const uint8_t *data, uint64_t len, int64_t *width, int64_t *height);
// Decoded pixels of one image may take IMAGE_BUDGET_PER_INPUT_BYTE bytes per input byte, and
// never less than IMAGE_BUDGET_FLOOR in all (RGBA, four bytes a pixel).
constexpr uint64_t IMAGE_BUDGET_PER_INPUT_BYTE = 16;
constexpr uint64_t IMAGE_BUDGET_FLOOR = uint64_t{256} << 20;
// Whether a width x height RGBA buffer fits the budget of an input of input_len bytes.
bool image_pixels_fit(int64_t width, int64_t height, int64_t input_len);

// Facts of the whole document that image decisions need: records by number, and the objects
// other images name as their /SMask or /Mask.
struct image_context {
    int32_t *by_num;  // record indices sorted by object number, count entries
    int32_t count;
    int64_t *masks;  // sorted object numbers, mask_count entries
    int32_t mask_count;
    // Where the pages draw each image, when resampling by resolution was asked for (borrowed
    // from the caller; null otherwise).
    const folium::placement_table *placements;
};
// 0, or -1 when out of memory (*ctx is then empty and image_context_free is still safe).
int image_context_init(image_context *ctx, const folium_doc *doc);
void image_context_free(image_context *ctx);

struct image_counts {
    int64_t images_reencoded = 0;  // lossy: re-encoded as JPEG
    int64_t images_repacked = 0;   // lossless: deflated again, with row filters where shorter
    int64_t images_resampled = 0;  // brought to a smaller size first (either way)
};

// ---- Font subsetting (fonts_used.cpp) ----

// The glyphs the document shows with each embedded font program, and whether that is certain.
struct font_plan;
struct font_counts {
    int64_t fonts_subset = 0;
    int64_t font_bytes_saved = 0;  // bytes the program would take otherwise, less the subset's
};
// Reads every content stream that can show text and builds the plan (*plan: new, release with
// font_plan_free). 0, or -1 when memory ran out (*plan null: no font is subset). A document
// the analysis cannot follow gives a plan that subsets nothing; it never fails the call.
int font_plan_build(const folium_doc *doc, font_plan **plan);
void font_plan_free(font_plan *plan);
// Whether object `num` is a font program whose shown glyphs are certain.
bool font_plan_covers(const font_plan *plan, int64_t num);
// For such a program: subsets it, deflates it and fills *rep when that is shorter than the
// stream as stored (counted in *counts). False leaves *rep untouched.
bool try_font_subset(const folium_doc *doc, const font_plan *plan, const folium_obj *obj,
                     int64_t bound, int deflate_effort, replacement *rep, font_counts *counts);

// ---- The visual report ----

// Whether a report could be written at path (its directory takes new files, and the path is no
// directory), asked before any work is done.
bool report_path_usable(const char *path);
// Writes the report of one run to path (report.cpp): logs and reps hold one entry per record
// of doc. 0, or -1 with the error text set ("cannot write %s" when the file cannot be written).
int write_report(const char *path, const char *input_name, const folium_doc *doc,
                 const replacement *reps, const image_report *logs, int32_t count,
                 const run_stats &st);

// The side of the square the report crops where an image changed most.
constexpr int32_t REPORT_CROP = 128;

// What the image routes decided for one image stream, for the report. Texts are
// NUL-terminated and cut to fit.
struct image_report {
    int32_t used;  // 1 when the route looked at this record as an image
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
};

// The routes of the recommended settings for one image stream (image_route.cpp). REPLACED
// with *rep filled, UNCHANGED to keep the stream as stored, FALL_BACK for the driver's plain
// DEFLATE path (streams that are not images this route can read). With a log, the decision
// is recorded there.
image_outcome route_image(const folium_doc *doc, const image_context *ctx, const folium_obj *obj,
                          int64_t bound, const settings &cfg, replacement *rep,
                          image_counts *counts, image_report *log);

// JPEG quality and longest side (0: no limit) for a compression level.
void image_level_params(int level, int32_t *quality, int32_t *max_side);
// The sides after shrinking to max_side (nearest-neighbour, sides at least 8); false and the
// sides unchanged when no shrinking applies.
bool image_shrink_size(int32_t w, int32_t h, int32_t max_side, int32_t *new_w, int32_t *new_h);

}  // namespace varnel

#endif  // VARNEL_VARNEL_VARNEL_IMPL_H
