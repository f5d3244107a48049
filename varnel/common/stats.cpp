// The statistics record of one run: the counts of several workers summed into one.
#include "varnel/common/common.h"

namespace varnel {

// Plain additions without a lock, so no other thread may write either record meanwhile. A count
// added to run_stats needs its own line here, or the sum misses it.
void stats_add(run_stats *into, const run_stats &from) {
    // The sizes are summed too, so a partial record must leave them at 0 to keep the run's sizes
    // unchanged.
    into->input_size += from.input_size;
    into->output_size += from.output_size;
    into->streams_recompressed += from.streams_recompressed;
    into->images_reencoded += from.images_reencoded;
    into->images_repacked += from.images_repacked;
    into->images_resampled += from.images_resampled;
    into->images_jbig2 += from.images_jbig2;
    into->objects_dropped += from.objects_dropped;
    into->objects_merged += from.objects_merged;
    into->objects_packed += from.objects_packed;
    into->fonts_subset += from.fonts_subset;
    into->font_bytes_saved += from.font_bytes_saved;
    into->fonts_merged += from.fonts_merged;
    into->inline_images_moved += from.inline_images_moved;
}

}  // namespace varnel
