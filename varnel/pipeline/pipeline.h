// The pipeline room: one run's phases in order (input, load, analyse, decide, write, report),
// each a call that reads the run's record and adds its part (run.cpp). It uses every room below
// the entry points: common, analysis, routes, write and report; only the api room includes this
// header.
#ifndef VARNEL_PIPELINE_PIPELINE_H
#define VARNEL_PIPELINE_PIPELINE_H

#include <stdint.h>

#include "varnel/common/common.h"

namespace varnel {

// Compresses the file at input_path into output_path (atomically replaced, write/), filling *st.
// An output that is the input kept (st->kept_original) is not written when output_path names
// the input file itself, which so stays as it was. 0, or -1 with the error text set (or left
// empty for the caller's fallback message).
[[nodiscard]] int compress_path(const char *input_path, const char *output_path,
                                const settings &cfg, run_stats *st);

// Compresses the file image input_bytes[0..input_size) (taken over: freed in every case) into
// *out (caller frees with folium::buf_free), filling *st. `name` names the input in messages.
// 0, or -1 with the error text set (or left empty for the caller's fallback message).
[[nodiscard]] int compress_bytes(uint8_t *input_bytes, int64_t input_size, const char *name,
                                 const settings &cfg, folium_buf *out, run_stats *st);

}  // namespace varnel

#endif  // VARNEL_PIPELINE_PIPELINE_H
