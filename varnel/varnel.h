/* varnel: makes PDF files smaller.

   varnel_file reads a PDF whole, finds every object by scanning, expands object streams,
   re-encodes streams and suitable raster images, and writes a self-contained PDF 1.4 file.

   Threads: every call's working state is its own, so any function may be called from several
   threads at once, on the same or on different files, and gives the bytes and statistics of
   the same call made alone. The error and statistics texts are kept per thread: each thread
   reads those of its own last call. */
#ifndef VARNEL_VARNEL_H
#define VARNEL_VARNEL_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header; varnel_version() gives the library's. The build reads the
   project's version from these three lines. */
#define VARNEL_VERSION_MAJOR 0
#define VARNEL_VERSION_MINOR 1
#define VARNEL_VERSION_PATCH 0
#define VARNEL_VERSION_STRING "0.1.0"

#ifndef VARNEL_EXPORT
#define VARNEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Empties the calling thread's error and statistics texts; returns 1. Optional. */
VARNEL_EXPORT int varnel_init(void);
/* Empties the calling thread's error and statistics texts. Optional. */
VARNEL_EXPORT void varnel_cleanup(void);

/* Compresses input_path into output_path. level < 1: JPEG quality 85; 1: 70; >= 2: 55 and
   images shrunk to 1536 px on their longer side. 0 on success (varnel_stats describes the run),
   -1 on failure (varnel_last_error says why; an existing output file is left untouched). Its
   output is a fixed form: a signed document is rewritten (its signatures no longer verify) and
   a small file may come out larger; varnel_compress with the recommended settings does neither. */
VARNEL_EXPORT int varnel_file(const char *input_path, const char *output_path, int level);

/* The settings of varnel_compress. Fill a record with varnel_options_init, then change what
   you need: the library reads only the fields that the `size` given to varnel_options_init
   covers, so a program compiled against an older, shorter record keeps working when fields are
   added at the end. */
typedef struct varnel_options {
    size_t size;              /* set by varnel_options_init: sizeof the caller's record */
    int32_t level;            /* as varnel_file's level (default 0) */
    int32_t classic;          /* 1: exactly varnel_file's output; every field below is ignored */
    int32_t object_streams;   /* 1: PDF 1.5 output, objects packed into object streams */
    int32_t drop_unused;      /* 1: objects unreachable from the trailer are not written */
    int32_t merge_duplicates; /* 1: identical objects are written once */
    int32_t threads;          /* threads for one file: 0 one per core, 1 (default) none besides
                                 the caller's; the output is the same whatever the number;
                                 negative: refused */
    int32_t lossless;         /* 1: no image is re-encoded lossily; JPEGs may be repacked */
    const char *report;       /* a path: also write an HTML report of every image decision */
    int32_t target_ppi;       /* images drawn above 1.5 times this many pixels per inch are
                                 resampled to it; 0: never; negative (default): by the level,
                                 none at 0, 300 at 1, 150 at 2 and above */
    int32_t subset_fonts;     /* 1 (default): embedded fonts keep only the glyphs shown */
    int32_t unsign;           /* 0 (default): a signed document (a signature field whose value
                                 has /ByteRange, or a catalog /Perms) is written unchanged, its
                                 input bytes, so its signatures stay valid; 1: it is compressed
                                 and its signatures are removed (the fields stay, unsigned) */
    int32_t always_rewrite;   /* 0 (default): when the rewrite is not smaller than the input, the
                                 input's bytes are written instead; 1: the rewrite is written
                                 (to repair a damaged file, say) */
    int32_t decrypt;          /* 0 (default): an encrypted document (the standard security
                                 handler) is written protected as it was; 1: it is written
                                 unencrypted, when the owner password was given or the document
                                 restricts nothing (printing, copying, changes), else refused */
    const char *password;     /* the user or owner password of an encrypted document (UTF-8
                                 for AES-256); null or "": only the empty user password */
    int32_t jpeg_quality;     /* 0 (default): images re-encoded as JPEG take the level's quality;
                                 1..100: this quality, the quantisation tables of ITU-T T.81
                                 Annex K scaled for it */
    /* Called as the call passes its stages (null, the default: never), with progress_ctx, a
       varnel_stage, and how far the stage is: `done` of `total` items (images, fonts, streams),
       or 0 of the input's bytes (read), or 0 of 0 (a stage without a count). Taken under
       `classic` too; it changes nothing in the output. It is called from one thread at a time,
       never two at once: with `threads` 1 from the calling thread, otherwise from whichever of
       the call's threads finished the item, under a lock the call holds while it runs (so it
       should return quickly, and must not make another call of this library on the same
       record). Within a stage `done` grows by one at each call, up to `total`. */
    void (*progress)(void *ctx, int stage, int64_t done, int64_t total);
    void *progress_ctx;
    double min_ssim; /* 0 (default): the level's floor (0.98 at 0, 0.97 at 1, 0.93 at 2),
                        searched up to the level's own quality, so no image is coded
                        longer than that quality codes it (an image under the floor
                        there keeps it); 0 < x < 1: this floor, searched up to quality
                        100, and an image that cannot keep it even there is not
                        re-encoded lossily. Each image re-encoded as JPEG takes the
                        lowest quality found whose luma keeps this SSIM (11 x 11
                        Gaussian window) against its samples. A jpeg_quality given
                        wins: no search. Other values: refused */
} varnel_options;

/* The stages a call reports to varnel_options.progress, in the order they begin. The images,
   fonts and streams of a document are decided in one pass in object order, so their counts
   grow side by side. */
enum varnel_stage {
    VARNEL_STAGE_READ = 1,    /* parsing the input: 0 of its size in bytes */
    VARNEL_STAGE_ANALYSE = 2, /* the document's facts: signatures, image placements, glyphs */
    VARNEL_STAGE_IMAGES = 3,  /* images decided and re-encoded: done of total */
    VARNEL_STAGE_FONTS = 4,   /* embedded font programs subset: done of total */
    VARNEL_STAGE_STREAMS = 5, /* the other streams re-encoded: done of total */
    VARNEL_STAGE_WRITE = 6    /* the output written and loaded again */
};

/* Fills *opts with the recommended settings (what the varnel command uses). `size` is
   sizeof(varnel_options) as the caller was compiled with; fields past it are not touched. */
VARNEL_EXPORT void varnel_options_init(varnel_options *opts, size_t size);

/* Compresses input_path into output_path with the given settings (null: the recommended
   ones). Returns, reports statistics and errors, and leaves the output as varnel_file does.
   Unless `classic` is set, the output is the input's bytes when the document is signed (and
   `unsign` is 0) or when the rewrite is not smaller than the input (and `always_rewrite` is
   0); the statistics say so ("kept_original":1, and "signed_kept":1 for a signed document),
   and an output_path naming the input file itself then leaves that file as it was. */
VARNEL_EXPORT int varnel_compress(const char *input_path, const char *output_path,
                                  const varnel_options *opts);

/* Compresses the PDF file image input[0..input_len) with the given settings (null: the
   recommended ones) into a new buffer: 0 with *output (release it with varnel_free) and
   *output_len set, the bytes varnel_compress would write to a file, and the statistics text
   set; -1 with the error text set and *output, *output_len untouched. A null or empty input or
   a null output pointer fails at once and allocates nothing. */
VARNEL_EXPORT int varnel_compress_mem(const void *input, size_t input_len, void **output,
                                      size_t *output_len, const varnel_options *opts);
/* Releases a buffer returned by varnel_compress_mem; null is ignored. */
VARNEL_EXPORT void varnel_free(void *p);

/* The library's version, "MAJOR.MINOR.PATCH" (static storage). */
VARNEL_EXPORT const char *varnel_version(void);

/* 1 when the PDF holds a stream stored plain or with LZW or ASCII filters, else 0. */
VARNEL_EXPORT int varnel_check(const char *path);

/* Runs varnel_compress on input_path in memory and writes nothing: 0 with *output_size the size
   in bytes the output file would have (the input's size when the input would be kept) and the
   statistics text as varnel_compress would leave it; -1 with the error text and status set,
   *output_size untouched (a null argument: VARNEL_E_ARGUMENT). `report` is ignored. It takes
   the time and memory of the compression itself. */
VARNEL_EXPORT int varnel_estimate(const char *input_path, const varnel_options *opts,
                                  int64_t *output_size);

/* One-line JSON summary of the calling thread's last successful compression (borrowed: the
   thread's own storage, valid while the thread lives; changed by its next call). */
VARNEL_EXPORT const char *varnel_stats(void);
/* One-line message of the calling thread's last failure (borrowed as varnel_stats; empty after
   a success). */
VARNEL_EXPORT const char *varnel_last_error(void);

/* What kind of failure the calling thread's last call met, beside the message. */
enum varnel_status {
    VARNEL_OK = 0,                /* the last call succeeded (or there was none) */
    VARNEL_E_ARGUMENT = 1,        /* a null pointer or an option out of range */
    VARNEL_E_NOT_PDF = 2,         /* the input is no PDF file (or is empty) */
    VARNEL_E_DAMAGED = 3,         /* a PDF damaged beyond what the library repairs */
    VARNEL_E_ENCRYPTED = 4,       /* an encrypted PDF the library does not open */
    VARNEL_E_PASSWORD_NEEDED = 5, /* the PDF needs a password to open */
    VARNEL_E_WRONG_PASSWORD = 6,  /* the password given does not open it */
    VARNEL_E_READ = 7,            /* the input cannot be opened or read */
    VARNEL_E_WRITE = 8,           /* the output cannot be written */
    VARNEL_E_NO_MEMORY = 9        /* memory ran out */
};
/* The varnel_status of the calling thread's last call (VARNEL_OK after a success). */
VARNEL_EXPORT int varnel_last_status(void);

#ifdef __cplusplus
}
#endif

#endif /* VARNEL_VARNEL_H */
