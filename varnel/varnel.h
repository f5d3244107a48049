/* varnel: makes PDF files smaller.

   varnel_file reads a PDF whole, finds every object by scanning, expands object streams,
   re-encodes streams and suitable raster images, and writes a self-contained PDF 1.4 file.
   All state is process-wide and unguarded: call the library from one thread at a time. */
#ifndef VARNEL_VARNEL_H
#define VARNEL_VARNEL_H

#ifndef VARNEL_EXPORT
#define VARNEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Empties the error and statistics texts; returns 1. Optional. */
VARNEL_EXPORT int varnel_init(void);
/* Empties the error and statistics texts. Optional. */
VARNEL_EXPORT void varnel_cleanup(void);

/* Compresses input_path into output_path. level < 1: JPEG quality 85; 1: 70; >= 2: 55 and
   images shrunk to 1536 px on their longer side. 0 on success (varnel_stats describes the run),
   -1 on failure (varnel_last_error says why; an existing output file is left untouched). */
VARNEL_EXPORT int varnel_file(const char *input_path, const char *output_path, int level);

/* 1 when the PDF holds a stream stored plain or with LZW or ASCII filters, else 0. */
VARNEL_EXPORT int varnel_check(const char *path);

/* One-line JSON summary of the last successful varnel_file (borrowed, static storage). */
VARNEL_EXPORT const char *varnel_stats(void);
/* One-line message of the last failure (borrowed, static storage; empty after a success). */
VARNEL_EXPORT const char *varnel_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* VARNEL_VARNEL_H */
