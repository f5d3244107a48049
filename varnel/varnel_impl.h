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

// Filter chains and stream decoding live in the document core (folium/folium.h); the pipeline
// names them as its own.
using folium::decode_stream;
using folium::filter_kind;
using folium::filter_kind_by_name;
using folium::MAX_FILTERS;
using folium::parse_filter_chain;
using folium::parse_filter_chain_full;
using enum folium::filter_kind;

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
