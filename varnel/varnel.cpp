// The library interface: the exported entry points that report state, the error text and the
// statistics text, the version, and the check of an options record's values.
//
// The texts are per thread, so concurrent calls never see each other's messages or counts.
#include "varnel/varnel.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "varnel/varnel_impl.h"

namespace {

// Both texts are zero-filled when a thread starts and always NUL-terminated.
constinit thread_local char g_err[1024] = {};
constinit thread_local char g_stats[512] = {};

#ifndef VARNEL_VERSION_TEXT
#error "VARNEL_VERSION_TEXT is set by the build from the project version"
#endif
constexpr const char VERSION[] = VARNEL_VERSION_TEXT;

// Sets the error text for a flag field that is neither 0 nor 1; false.
bool flag_ok(const char *name, int32_t value) {
    if (value == 0 || value == 1) return true;
    varnel::set_error("option %s must be 0 or 1 (got %d)", name, static_cast<int>(value));
    return false;
}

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
             ",\"images_repacked\":%" PRId64 ",\"images_resampled\":%" PRId64
             ",\"objects_dropped\":%" PRId64 ",\"objects_merged\":%" PRId64
             ",\"objects_packed\":%" PRId64 ",\"fonts_subset\":%" PRId64
             ",\"font_bytes_saved\":%" PRId64 "}",
             st.images_repacked, st.images_resampled, st.objects_dropped, st.objects_merged,
             st.objects_packed, st.fonts_subset, st.font_bytes_saved);
}

bool options_valid(const varnel_options *opts) {
    if (opts == nullptr) return true;
    if (opts->size < sizeof opts->size) {
        set_error("options record too small (size %zu)", opts->size);
        return false;
    }
    // Only the fields the caller's record covers are read; the rest keep their defaults.
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    const size_t n = opts->size < sizeof o ? opts->size : sizeof o;
    memcpy(reinterpret_cast<char *>(&o) + sizeof o.size,
           reinterpret_cast<const char *>(opts) + sizeof o.size, n - sizeof o.size);
    if (!flag_ok("classic", o.classic) || !flag_ok("object_streams", o.object_streams) ||
        !flag_ok("drop_unused", o.drop_unused) ||
        !flag_ok("merge_duplicates", o.merge_duplicates) || !flag_ok("lossless", o.lossless) ||
        !flag_ok("subset_fonts", o.subset_fonts))
        return false;
    if (o.threads < 0) {
        set_error("option threads must be 0 (one per core) or more (got %d)",
                  static_cast<int>(o.threads));
        return false;
    }
    return true;
}

}  // namespace varnel

extern "C" {

const char *varnel_version(void) {
    return VERSION;
}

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
