/* CCITT fax decoder for PDF CCITTFaxDecode data (ITU-T T.4 and T.6, ISO 32000-1 §7.4.6). */
#ifndef VARNEL_CODECS_CCITT_H
#define VARNEL_CODECS_CCITT_H

#include <stdint.h>

#ifndef VARNEL_EXPORT
#define VARNEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The widest row decoded: rows wider than this are refused as too large. */
#define CCITT_MAX_COLUMNS (1 << 20)

/* The /DecodeParms entries of ISO 32000-1 Table 11, with their defaults from
   ccitt_params_default. Flags are 0 or 1 (any non-zero value counts as 1). */
typedef struct ccitt_params {
    int32_t k;                         /* <0: T.6; 0: T.4 one-dimensional; >0: T.4 mixed (0) */
    int32_t columns;                   /* pixels per row, 1..CCITT_MAX_COLUMNS (1728) */
    int32_t rows;                      /* rows to decode; 0: until the data or EOFB end (0) */
    int32_t encoded_byte_align;        /* each row starts on a byte boundary (0) */
    int32_t end_of_line;               /* an EOL is required before each row (0) */
    int32_t end_of_block;              /* the data end with EOFB or RTC (1); see below */
    int32_t black_is_1;                /* 1 bits are black in the output (0) */
    int32_t damaged_rows_before_error; /* damaged rows tolerated, K >= 0 with EOLs only (0) */
} ccitt_params;

/* What ccitt_decode ended with. BAD_DATA: a code not in the tables, a run past the row's end,
   a row cut short, a missing required EOL (no retry mends it). TOO_LARGE: the output would
   pass max_out, or the row is wider than CCITT_MAX_COLUMNS (a larger budget may succeed).
   NO_MEMORY: an allocation failed. BAD_PARAMS: columns below 1, rows or
   damaged_rows_before_error below 0. */
typedef enum ccitt_status {
    CCITT_OK = 0,
    CCITT_BAD_DATA = 1,
    CCITT_TOO_LARGE = 2,
    CCITT_NO_MEMORY = 3,
    CCITT_BAD_PARAMS = 4,
} ccitt_status;

/* Fills *p with the defaults of ISO 32000-1 Table 11. */
VARNEL_EXPORT void ccitt_params_default(ccitt_params *p);

/* Decodes src[0..src_len) into packed rows, most significant bit first, each ceil(columns / 8)
   bytes with the bits past the last column 0; a pixel is 0 for black unless black_is_1 (the
   samples of a 1-bit image, as a PDF reader hands them on). At most max_out bytes are produced.
   CCITT_OK: *out is a new malloc'd buffer of *out_len = *rows_out * ceil(columns / 8) bytes
   (at least one byte is allocated, so *out is not null even for no rows); the caller frees it.
   Any other status: *out is null, *out_len and *rows_out are 0.

   Decoding stops after `rows` rows when rows > 0, at EOFB (T.6) or RTC (T.4) (two EOLs in a
   row, which hold no row, so whatever end_of_block says), or where only zero bits are left at
   the start of a row: a missing EOFB or RTC is
   accepted, so *rows_out may be below `rows`, and the caller judges whether that is enough.
   Data that ends inside a row is BAD_DATA unless damaged rows are tolerated. EOLs, with any
   number of fill bits before them, are accepted before every row whatever end_of_line says.
   With damaged_rows_before_error > 0, K >= 0 and end_of_line, a row with bad codes (or no
   EOL) is replaced by the row above it and decoding resumes after the next EOL, up to that
   many times. The optional uncompressed mode of T.4 and T.6 is not supported (BAD_DATA). */
VARNEL_EXPORT int ccitt_decode(const uint8_t *src, uint64_t src_len, const ccitt_params *params,
                               uint64_t max_out, uint8_t **out, uint64_t *out_len,
                               int64_t *rows_out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARNEL_CODECS_CCITT_H */
