// What every room of the compression pipeline shares: the settings of one run, its statistics,
// the replacement chosen for one object, the output buffer, the threads of one call, and the
// library's one error convention. It uses the document core (folium) only; every room may
// include it, and it includes no room.
#ifndef VARNEL_COMMON_COMMON_H
#define VARNEL_COMMON_COMMON_H

#include <pthread.h>
#include <stdint.h>

#include "folium/folium.h"

namespace varnel {

// ---- The error convention ----
//
// Inside the library a function whose failure fails the call returns 0 or -1 (marked
// [[nodiscard]]); on -1 the calling thread's error text says why, set once, by the function
// that met the failure, with a literal message cut to 1023 characters. A step whose failure
// does not fail the call (a route that leaves an object as stored, an analysis that gives up)
// says so in its own result and leaves the text alone. Questions that cannot fail answer with
// bool. The exported functions keep their documented results (varnel_check's 1/0, folium_load's
// 1/0) and fill the same text.

// Formats into the calling thread's error text, replacing it; cut to 1023 characters.
void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Empties the error text.
void clear_error();
// The calling thread's error text (borrowed: the thread's own storage).
const char *error_text();

// ---- Progress of one call ----

// The stages a call reports (varnel.h's varnel_stage, whose values these are).
constexpr int PROGRESS_READ = 1;
constexpr int PROGRESS_ANALYSE = 2;
constexpr int PROGRESS_IMAGES = 3;
constexpr int PROGRESS_FONTS = 4;
constexpr int PROGRESS_STREAMS = 5;
constexpr int PROGRESS_WRITE = 6;
constexpr int PROGRESS_STAGES = 7;  // one past the last

// Where one call reports its progress: the caller's function and the counts of the stages.
// Made by the entry point on its stack; the lock makes the count and the call one step, so
// that the workers of one call reach the function one at a time and in the order they count.
struct progress_sink {
    void (*fn)(void *ctx, int stage, int64_t done, int64_t total) = nullptr;
    void *ctx = nullptr;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int64_t done[PROGRESS_STAGES] = {};
    int64_t total[PROGRESS_STAGES] = {};
};
// A stage begins with `total` items (0: none counted): the function is called with 0 of total.
// Null p, or a sink without a function: nothing.
void progress_begin(progress_sink *p, int stage, int64_t total);
// One more item of a stage is done: the function is called with the new count.
void progress_step(progress_sink *p, int stage);

// ---- Settings of one call ----

// The stronger DEFLATE encoder's effort under the recommended settings: a near-optimal parse
// within half a percent of the best this encoder reaches, at about a ninth of nu_deflate's speed.
constexpr int RECOMMENDED_DEFLATE_EFFORT = 6;

// What varnel_file or varnel_compress was asked for, resolved from the options record
// (api/settings.cpp is the one place that reads an options record).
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
    int32_t jpeg_quality = 0;      // 1..100: JPEG re-encoding at this quality; 0: the level's
    // The SSIM a lossy JPEG keeps against the samples it codes; its quality is searched for
    // per image. 0: no search (the classic path, or a quality the caller fixed).
    double min_ssim = 0;
    bool min_ssim_given =
        false;  // the caller's floor (searched up to quality 100), not the level's
    // Both below apply to the recommended settings only: the classic output always rewrites.
    bool unsign = false;          // a signed input is compressed, its signatures removed
    bool always_rewrite = false;  // the rewrite is written even when it is not smaller
    int threads = 1;
    bool decrypt = false;            // an encrypted input is opened and written unencrypted
    const char *password = nullptr;  // tried as the user and the owner password
    // The PDF/A part (ISO 19005) the output keeps, set by the pipeline from the document's
    // claim, 0 for none: part 1 is written as PDF 1.4 with a classic table, no object streams.
    int32_t pdfa_part = 0;
    progress_sink *progress = nullptr;  // the caller's progress function, or none
    bool write_nothing = false;         // varnel_estimate: the output's size alone is wanted
};

// ---- Statistics of one run ----

// What one successful run did, for the statistics text: the routes count what they replaced,
// the writer what it dropped, merged and packed. Every count the workers make is summed with
// stats_add; the signature fields below are the pipeline's own, set once per run.
struct run_stats {
    int64_t input_size = 0;
    int64_t output_size = 0;
    int64_t streams_recompressed = 0;  // streams deflated again
    int64_t images_reencoded = 0;      // images re-encoded lossily, as JPEG
    int64_t images_repacked = 0;       // images coded again losslessly
    int64_t images_resampled = 0;      // of those two, brought to a smaller size first
    int64_t images_jbig2 = 0;          // of the repacked, coded as JBIG2 (bilevel images)
    int64_t objects_dropped = 0;
    int64_t objects_merged = 0;
    int64_t objects_packed = 0;
    int64_t fonts_subset = 0;
    int64_t font_bytes_saved = 0;  // bytes the programs would take otherwise, less the subsets'
    int64_t fonts_merged = 0;      // programs dropped for another embedding of the same font
    // Inline images made image XObjects (ISO 32000-1 §8.9.7).
    int64_t inline_images_moved = 0;
    // The PDF/A claim the output keeps: part * 256 + the conformance letter (0 without one),
    // -1 for an XMP packet whose claim could not be read (kept as part 1), 0 for none. Not a
    // count: the pipeline sets it once, and stats_add leaves it alone.
    int64_t pdfa = 0;
    // Signatures (ISO 32000-1 §12.8) and the output kept as the input: set once per run by the
    // pipeline, never by the workers, so summing leaves them as they are.
    int64_t signatures = 0;          // signature fields whose value has /ByteRange
    int64_t signed_perms = 0;        // 1: the catalog has /Perms
    int64_t sig_no_byterange = 0;    // signature values without /ByteRange: not signatures
    int64_t signatures_removed = 0;  // signature values (and /Perms) removed under `unsign`
    int64_t signed_kept = 0;         // 1: the input was written unchanged because it is signed
    int64_t kept_original = 0;       // 1: the output is the input's bytes (signed, or the
                                     // rewrite was not smaller)
    int64_t rewrite_size = 0;        // the rewrite's size when it was made, else 0
    // An encrypted input (ISO 32000-1 §7.6.3), set once by the load phase: its /R (0: not
    // encrypted), the stream method (codecs::crypt_method) and key length, which password
    // opened it (1 user, 2 owner), and the strings and streams that did not decrypt.
    int64_t crypt_revision = 0;
    int64_t crypt_method = 0;
    int64_t crypt_key_bits = 0;
    int64_t crypt_opened_with = 0;
    int64_t crypt_damaged = 0;
    // The signed fields' full names as JSON strings joined by commas, cut whole to fit.
    char signed_fields[384] = {};
};
// Adds every field of `from` to `into`.
void stats_add(run_stats *into, const run_stats &from);

// ---- Replacements ----

// The replacement chosen for one object record (same index as in the document's objs): a new
// stream dictionary and the data it describes. new_dict null: the object is written as stored.
// Both buffers are malloc'd and owned by the run that holds the record.
struct replacement {
    char *new_dict;
    uint8_t *new_data;
    int64_t new_len;
    // The replacement is a font program converted to a bare CFF program (ISO 32000-1 §9.9,
    // /FontFile3 /Subtype /Type1C): the font descriptors that name it as /FontFile must name
    // it as /FontFile3 (pipeline/descriptors.cpp), or the replacement is dropped.
    bool now_type1c;
};

// ---- The output buffer ----

// A growable byte buffer with a sticky failure flag: folium's buf drops its storage when it
// cannot grow and starts afresh on the next append, which would silently lose the bytes written
// so far; here the first failure ends every later append, and one check at the end covers all.
struct out_buf {
    folium_buf b{};
    bool failed = false;
};
void put_bytes(out_buf *o, const void *p, int64_t n);
void put_str(out_buf *o, const char *s);
void put_int(out_buf *o, int64_t v);

// ---- Threads within one call ----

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

// A share of memory the workers of one loop take turns with: a worker asks for the bytes an item
// will hold, waits while other workers hold so much that it would not fit, and gives them back
// when done. An item larger than the whole share waits until it is alone, so every item runs,
// and a worker alone never waits. With one worker nothing ever waits; what the items compute
// does not depend on the waiting, only when they run.
struct memory_share {
    pthread_mutex_t lock;
    pthread_cond_t freed;
    uint64_t cap;   // the bytes the workers may hold at once
    uint64_t held;  // what they hold now
    int32_t holders;
};
void memory_share_init(memory_share *m, uint64_t cap);
void memory_share_free(memory_share *m);
// Waits until `bytes` fit (or nothing is held), then takes them.
void memory_share_take(memory_share *m, uint64_t bytes);
void memory_share_give(memory_share *m, uint64_t bytes);

}  // namespace varnel

#endif  // VARNEL_COMMON_COMMON_H
