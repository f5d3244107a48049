/* The DEFLATE encoders (RFC 1950/1951 zlib streams) and the raw-DEFLATE image-data inflater.
   nu_deflate gives fixed bytes, on one thread or several (codecs::deflate_threads);
   codecs::deflate_strong gives smaller streams; codecs::deflate_at chooses between them by an
   effort setting. The zlib-stream inflater for FlateDecode is in inflate.h. */
#ifndef VARNEL_CODECS_FLATE_H
#define VARNEL_CODECS_FLATE_H

#include <stdint.h>

#ifndef VARNEL_EXPORT
#define VARNEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Compresses src[0..src_len) into a new zlib stream (header 78 01, Adler-32 trailer).
   0: success, *out is a new malloc'd buffer of *out_len bytes, caller frees.
   -1: failure; *out is null and nothing is left allocated. */
VARNEL_EXPORT int nu_deflate(const uint8_t *src, uint64_t src_len, uint8_t **out,
                             uint64_t *out_len);

/* Decodes raw DEFLATE data (no zlib wrapper) into dst.
   Returns the number of bytes written, or -1 on any problem (no partial results). */
VARNEL_EXPORT int64_t nu_inflate(const uint8_t *src, uint64_t src_len, uint8_t *dst,
                                 uint64_t dst_capacity);

#ifdef __cplusplus
}

namespace codecs {

// Most threads deflate_threads starts besides the caller's.
constexpr int MAX_DEFLATE_THREADS = 64;

// nu_deflate's exact bytes, its 64 KiB chunks encoded on up to `threads` threads (the caller's
// among them; pthreads). A thread that cannot start leaves its chunks to the others, so the
// caller's thread alone still finishes. 0: *out is a new malloc'd buffer of *out_len bytes;
// -1: failure (a missing argument or memory), nothing allocated.
int deflate_threads(const uint8_t *src, uint64_t src_len, uint8_t **out, uint64_t *out_len,
                    int threads);

// A stronger encoder than nu_deflate, for callers that want the smallest stream rather than
// fixed bytes: a standard zlib stream (header 78 DA) of src, whose bytes may differ between
// versions. effort 1..12 (clamped): up to 4 a lazy parse over ever longer hash chains, above it
// a near-optimal parse iterated over a cost model; blocks are split where the statistics change.
// Inputs of 2 GiB or more get nu_deflate's stream. 0: *out is a new malloc'd buffer of *out_len
// bytes; -1: failure (a missing argument or memory), nothing allocated.
int deflate_strong(const uint8_t *src, uint64_t len, uint8_t **out, uint64_t *out_len, int effort);

// One zlib stream of src by effort, for callers that let a setting choose: effort 0 or below
// gives nu_deflate's exact bytes, 1 and above deflate_strong's at that effort (above 12 as 12).
// 0: *out is a new malloc'd buffer of *out_len bytes, caller frees; -1: failure (a missing
// argument or memory), nothing allocated.
int deflate_at(int effort, const uint8_t *src, uint64_t len, uint8_t **out, uint64_t *out_len);

}  // namespace codecs
#endif

#endif /* VARNEL_CODECS_FLATE_H */
