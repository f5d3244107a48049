// The exported entry points' room (varnel_file, varnel_compress, varnel_compress_mem,
// varnel_options_init, varnel_check, varnel_estimate, the texts and the version): what its files
// share. The room reads an options record into a run's settings (settings.cpp, the one place that
// does), hands the run to the pipeline, and reports the outcome through the thread's texts. It uses
// the pipeline and common rooms; no other room includes this header.
#ifndef VARNEL_API_API_H
#define VARNEL_API_API_H

#include "varnel/common/common.h"
#include "varnel/varnel.h"

namespace varnel {

// Whether an options record (null allowed) holds only accepted values; false with the error
// text set: a size too small for the size field, a flag field other than 0 or 1, or a negative
// thread count.
bool options_valid(const varnel_options *opts);
// varnel_file's settings.
settings classic_settings(int level);
// The settings an options record asks for (null: the recommended ones).
settings settings_from(const varnel_options *opts);

// Points cfg->progress at *sink, made ready for the record's progress function, when the
// record (null allowed) has one; the sink must live as long as the call.
void attach_progress(const varnel_options *opts, settings *cfg, progress_sink *sink);

// Writes the statistics text of a successful run: the six counts every run reports, and with
// `extended` those only varnel_compress reports (what the routes and the writer did, whether
// the input was kept, and the document's signatures).
void format_stats(int64_t input_size, int64_t output_size, int64_t streams_recompressed,
                  int64_t images_reencoded);
void format_stats(const run_stats &st, bool extended);

// The end of every exported compression call: on success (rc 0) the statistics text is written
// and the error text emptied; on failure an empty error text gets the fallback message
// "compression failed". Returns rc.
int finish_call(int rc, const run_stats &st, const settings &cfg);

}  // namespace varnel

#endif  // VARNEL_API_API_H
