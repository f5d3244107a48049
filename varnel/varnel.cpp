// The library interface: the exported entry points that report state, the error text and the
// statistics text.
#include "varnel/varnel.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "varnel/varnel_impl.h"

namespace {

// Both texts are zero-filled at load time and always NUL-terminated.
constinit char g_err[1024] = {};
constinit char g_stats[512] = {};

}  // namespace

namespace varnel {

void set_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // vsnprintf cuts a longer message to 1023 characters and the NUL.
    vsnprintf(g_err, sizeof g_err, fmt, args);
    va_end(args);
}

void clear_error() {
    g_err[0] = '\0';
}

void format_stats(int64_t input_size, int64_t output_size, int64_t streams_recompressed,
                  int64_t images_reencoded) {
    char ratio[32];
    // An empty input cannot reach here (the driver refuses it); the guard keeps the text a
    // JSON number all the same.
    double r = input_size > 0
                   ? static_cast<double>(output_size) * 100.0 / static_cast<double>(input_size)
                   : 0.0;
    snprintf(ratio, sizeof ratio, "%.2f", r);
    snprintf(g_stats, sizeof g_stats,
             "{\"input_size\":%" PRId64 ",\"output_size\":%" PRId64
             ",\"ratio\":%s,"
             "\"saved_bytes\":%" PRId64 ",\"streams_recompressed\":%" PRId64
             ",\"images_reencoded\":%" PRId64 "}",
             input_size, output_size, ratio, input_size - output_size, streams_recompressed,
             images_reencoded);
}

void format_stats(const run_stats &st, bool extended) {
    format_stats(st.input_size, st.output_size, st.streams_recompressed, st.images_reencoded);
    if (!extended) return;
    // The counts only varnel_compress reports join as further keys of the same object.
    const size_t n = strlen(g_stats);
    if (n == 0 || g_stats[n - 1] != '}') return;
    snprintf(g_stats + n - 1, sizeof g_stats - (n - 1),
             ",\"images_repacked\":%" PRId64 ",\"objects_dropped\":%" PRId64
             ",\"objects_merged\":%" PRId64 ",\"objects_packed\":%" PRId64 "}",
             st.images_repacked, st.objects_dropped, st.objects_merged, st.objects_packed);
}

}  // namespace varnel

extern "C" {

int varnel_init(void) {
    g_err[0] = '\0';
    g_stats[0] = '\0';
    return 1;
}

void varnel_cleanup(void) {
    g_err[0] = '\0';
    g_stats[0] = '\0';
}

const char *varnel_stats(void) {
    return g_stats;
}

const char *varnel_last_error(void) {
    return g_err;
}

}  // extern "C"
