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

// ---- Filter chains and stream decoding ----

enum filter_kind : int32_t {
    FILTER_NONE = 0,
    FILTER_FLATE = 1,
    FILTER_LZW = 2,
    FILTER_ASCIIHEX = 3,
    FILTER_ASCII85 = 4,
    FILTER_DCT = 5,
    FILTER_JPX = 6,
    FILTER_OTHER = 7,
};
constexpr int MAX_FILTERS = 4;

filter_kind filter_kind_by_name(const uint8_t *name, int64_t length);
// Reads /Filter of the span dict_pos..bound into kinds; returns how many were stored (0..4).
int parse_filter_chain(const uint8_t *data, int64_t bound, int64_t dict_pos,
                       filter_kind kinds[MAX_FILTERS]);
// The same, and *whole tells whether the /Filter value was read completely: true when there is
// no /Filter, for a single name, and for an array of at most four names closed by ']'; false
// for an indirect reference or any other value, an element that is not a name, or more than
// four names, or when the first /Filter found is not a key of the dictionary itself (it lies
// in a nested dictionary or a string). A chain that is not whole must not be decoded.
int parse_filter_chain_full(const uint8_t *data, int64_t bound, int64_t dict_pos,
                            filter_kind kinds[MAX_FILTERS], bool *whole);
// Decodes a plain stream object through its filter chain and predictor. New malloc'd buffer of
// *decoded_len bytes plus a NUL, caller frees; or null with *decoded_len 0.
uint8_t *decode_stream(const folium_obj *obj, const uint8_t *data, int64_t len,
                       uint64_t *decoded_len, int32_t *predictor, int64_t *row_bytes);

// ---- Stream dictionary rewriting ----

// New dictionary text for replacement data (malloc'd, NUL-terminated, caller frees), or null.
char *rewrite_dict(const uint8_t *data, int64_t bound, int64_t dict_pos, int64_t new_len,
                   const char *filter_name);
int rd_append(char **block, int64_t *length, int64_t *capacity, const char *s);
int64_t dict_int(const uint8_t *data, int64_t bound, int64_t start, const char *name);

// ---- Output ----

// The replacement chosen for one object record (same index as in objs). Owned by the driver.
struct replacement {
    char *new_dict;  // null: write the object unchanged
    uint8_t *new_data;
    int64_t new_len;
};

// Builds the output PDF into *out (which it takes over on success; caller frees with
// folium::buf_free). 0, or -1 with the error text set and *out untouched.
int build_output(const folium_doc *doc, const replacement *replacements, folium_buf *out);
// Builds the output PDF and writes it to output_path. 0 with *output_size, or -1 with the
// error text set.
int write_output(const folium_doc *doc, const replacement *replacements, const char *output_path,
                 int64_t *output_size);

// Writes all n bytes to a new file beside `path` and renames it over `path`. 0, or -1 with the
// error text set; on failure the temporary file is gone and `path` is untouched.
int write_file(const char *path, const uint8_t *bytes, int64_t n);

// ---- Image re-encoding ----

enum image_outcome : int32_t {
    IMAGE_REPLACED = 0,
    IMAGE_UNCHANGED = 1,
    IMAGE_FALL_BACK = 2,
};

// The lossy branch for an image candidate. *images_reencoded is raised when replaced.
image_outcome try_image(const folium_doc *doc, const folium_obj *obj, int64_t bound, int level,
                        replacement *rep, int64_t *images_reencoded);
// JPEG quality and longest side (0: no limit) for a compression level.
void image_level_params(int level, int32_t *quality, int32_t *max_side);
// The sides after shrinking to max_side (nearest-neighbour, sides at least 8); false and the
// sides unchanged when no shrinking applies.
bool image_shrink_size(int32_t w, int32_t h, int32_t max_side, int32_t *new_w, int32_t *new_h);

}  // namespace varnel

#endif  // VARNEL_VARNEL_VARNEL_IMPL_H
