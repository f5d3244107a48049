// CCITT fax decoder (ITU-T T.4 one- and two-dimensional coding, ITU-T T.6) for PDF
// CCITTFaxDecode data (ISO 32000-1 §7.4.6).
//
// Each row is decoded into its changing elements (T.4 §4.2: the pixels whose colour
// differs from the pixel before them, the row starting white), kept in increasing order; the
// previous row's list is the reference line of two-dimensional coding, and the list is then
// drawn into the packed output row. Run-length codes (T.4 Tables 2 and 3 with the extended
// make-up codes) are looked up 13 bits at a time in tables built at compile time from the code
// lists below; the two-dimensional mode codes (T.4 Table 4) 7 bits at a time. Bits are read
// most significant first, and reads past the end give zero bits: after each row the position
// is compared with the data's length, so a row that needed them is known to be cut short.
//
// Nothing recurses; every loop consumes input bits or stops at the row's end, and the output
// grows by doubling up to the caller's limit.
//
// Tolerance, as careful readers have it:
// - An EOL (T.4 §4.1.2, with any number of zero fill bits before it) is accepted before every
//   row in every coding; two in a row end the data (EOFB, RTC). Data that end at a row's start
//   (only zero bits left) end successfully without them; data that end inside a row do not.
// - EncodedByteAlign: a row without an EOL before it starts on the next byte; after an EOL of
//   T.4 data the row, or its tag bit, starts on the next byte, which is where it already is
//   when the fill bits end the EOL on a byte (the layout TIFF's Group3Options bit 2 gives).
// - K > 0: the tag bit after the EOL (T.4 §4.2) decides each row's coding, so the limit of K - 1
//   two-dimensional rows after a one-dimensional one is not enforced; rows without an EOL
//   still begin with their tag bit.
// - Two-dimensional coding: a1 equal to a0 (no pixels) is accepted, a1 left of a0 is not.
#include "codecs/ccitt.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"

namespace {

// ---- Code tables (ITU-T T.4 Tables 2 and 3, Table 4) ----

struct code_def {
    uint8_t len;
    uint16_t bits;
    int16_t run;
};

// Terminating (0..63) and make-up (64..1728) codes of white runs, T.4 Tables 2a and 3a.
constexpr code_def s_white[] = {
    {8, 0b00110101, 0},     {6, 0b000111, 1},       {4, 0b0111, 2},         {4, 0b1000, 3},
    {4, 0b1011, 4},         {4, 0b1100, 5},         {4, 0b1110, 6},         {4, 0b1111, 7},
    {5, 0b10011, 8},        {5, 0b10100, 9},        {5, 0b00111, 10},       {5, 0b01000, 11},
    {6, 0b001000, 12},      {6, 0b000011, 13},      {6, 0b110100, 14},      {6, 0b110101, 15},
    {6, 0b101010, 16},      {6, 0b101011, 17},      {7, 0b0100111, 18},     {7, 0b0001100, 19},
    {7, 0b0001000, 20},     {7, 0b0010111, 21},     {7, 0b0000011, 22},     {7, 0b0000100, 23},
    {7, 0b0101000, 24},     {7, 0b0101011, 25},     {7, 0b0010011, 26},     {7, 0b0100100, 27},
    {7, 0b0011000, 28},     {8, 0b00000010, 29},    {8, 0b00000011, 30},    {8, 0b00011010, 31},
    {8, 0b00011011, 32},    {8, 0b00010010, 33},    {8, 0b00010011, 34},    {8, 0b00010100, 35},
    {8, 0b00010101, 36},    {8, 0b00010110, 37},    {8, 0b00010111, 38},    {8, 0b00101000, 39},
    {8, 0b00101001, 40},    {8, 0b00101010, 41},    {8, 0b00101011, 42},    {8, 0b00101100, 43},
    {8, 0b00101101, 44},    {8, 0b00000100, 45},    {8, 0b00000101, 46},    {8, 0b00001010, 47},
    {8, 0b00001011, 48},    {8, 0b01010010, 49},    {8, 0b01010011, 50},    {8, 0b01010100, 51},
    {8, 0b01010101, 52},    {8, 0b00100100, 53},    {8, 0b00100101, 54},    {8, 0b01011000, 55},
    {8, 0b01011001, 56},    {8, 0b01011010, 57},    {8, 0b01011011, 58},    {8, 0b01001010, 59},
    {8, 0b01001011, 60},    {8, 0b00110010, 61},    {8, 0b00110011, 62},    {8, 0b00110100, 63},
    {5, 0b11011, 64},       {5, 0b10010, 128},      {6, 0b010111, 192},     {7, 0b0110111, 256},
    {8, 0b00110110, 320},   {8, 0b00110111, 384},   {8, 0b01100100, 448},   {8, 0b01100101, 512},
    {8, 0b01101000, 576},   {8, 0b01100111, 640},   {9, 0b011001100, 704},  {9, 0b011001101, 768},
    {9, 0b011010010, 832},  {9, 0b011010011, 896},  {9, 0b011010100, 960},  {9, 0b011010101, 1024},
    {9, 0b011010110, 1088}, {9, 0b011010111, 1152}, {9, 0b011011000, 1216}, {9, 0b011011001, 1280},
    {9, 0b011011010, 1344}, {9, 0b011011011, 1408}, {9, 0b010011000, 1472}, {9, 0b010011001, 1536},
    {9, 0b010011010, 1600}, {6, 0b011000, 1664},    {9, 0b010011011, 1728},
};

// Terminating and make-up codes of black runs, T.4 Tables 2b and 3b.
constexpr code_def s_black[] = {
    {10, 0b0000110111, 0},
    {3, 0b010, 1},
    {2, 0b11, 2},
    {2, 0b10, 3},
    {3, 0b011, 4},
    {4, 0b0011, 5},
    {4, 0b0010, 6},
    {5, 0b00011, 7},
    {6, 0b000101, 8},
    {6, 0b000100, 9},
    {7, 0b0000100, 10},
    {7, 0b0000101, 11},
    {7, 0b0000111, 12},
    {8, 0b00000100, 13},
    {8, 0b00000111, 14},
    {9, 0b000011000, 15},
    {10, 0b0000010111, 16},
    {10, 0b0000011000, 17},
    {10, 0b0000001000, 18},
    {11, 0b00001100111, 19},
    {11, 0b00001101000, 20},
    {11, 0b00001101100, 21},
    {11, 0b00000110111, 22},
    {11, 0b00000101000, 23},
    {11, 0b00000010111, 24},
    {11, 0b00000011000, 25},
    {12, 0b000011001010, 26},
    {12, 0b000011001011, 27},
    {12, 0b000011001100, 28},
    {12, 0b000011001101, 29},
    {12, 0b000001101000, 30},
    {12, 0b000001101001, 31},
    {12, 0b000001101010, 32},
    {12, 0b000001101011, 33},
    {12, 0b000011010010, 34},
    {12, 0b000011010011, 35},
    {12, 0b000011010100, 36},
    {12, 0b000011010101, 37},
    {12, 0b000011010110, 38},
    {12, 0b000011010111, 39},
    {12, 0b000001101100, 40},
    {12, 0b000001101101, 41},
    {12, 0b000011011010, 42},
    {12, 0b000011011011, 43},
    {12, 0b000001010100, 44},
    {12, 0b000001010101, 45},
    {12, 0b000001010110, 46},
    {12, 0b000001010111, 47},
    {12, 0b000001100100, 48},
    {12, 0b000001100101, 49},
    {12, 0b000001010010, 50},
    {12, 0b000001010011, 51},
    {12, 0b000000100100, 52},
    {12, 0b000000110111, 53},
    {12, 0b000000111000, 54},
    {12, 0b000000100111, 55},
    {12, 0b000000101000, 56},
    {12, 0b000001011000, 57},
    {12, 0b000001011001, 58},
    {12, 0b000000101011, 59},
    {12, 0b000000101100, 60},
    {12, 0b000001011010, 61},
    {12, 0b000001100110, 62},
    {12, 0b000001100111, 63},
    {10, 0b0000001111, 64},
    {12, 0b000011001000, 128},
    {12, 0b000011001001, 192},
    {12, 0b000001011011, 256},
    {12, 0b000000110011, 320},
    {12, 0b000000110100, 384},
    {12, 0b000000110101, 448},
    {13, 0b0000001101100, 512},
    {13, 0b0000001101101, 576},
    {13, 0b0000001001010, 640},
    {13, 0b0000001001011, 704},
    {13, 0b0000001001100, 768},
    {13, 0b0000001001101, 832},
    {13, 0b0000001110010, 896},
    {13, 0b0000001110011, 960},
    {13, 0b0000001110100, 1024},
    {13, 0b0000001110101, 1088},
    {13, 0b0000001110110, 1152},
    {13, 0b0000001110111, 1216},
    {13, 0b0000001010010, 1280},
    {13, 0b0000001010011, 1344},
    {13, 0b0000001010100, 1408},
    {13, 0b0000001010101, 1472},
    {13, 0b0000001011010, 1536},
    {13, 0b0000001011011, 1600},
    {13, 0b0000001100100, 1664},
    {13, 0b0000001100101, 1728},
};

// Extended make-up codes (T.4 Table 3, 1792..2560), the same for both colours.
constexpr code_def s_extended[] = {
    {11, 0b00000001000, 1792},  {11, 0b00000001100, 1856},  {11, 0b00000001101, 1920},
    {12, 0b000000010010, 1984}, {12, 0b000000010011, 2048}, {12, 0b000000010100, 2112},
    {12, 0b000000010101, 2176}, {12, 0b000000010110, 2240}, {12, 0b000000010111, 2304},
    {12, 0b000000011100, 2368}, {12, 0b000000011101, 2432}, {12, 0b000000011110, 2496},
    {12, 0b000000011111, 2560},
};

constexpr int RUN_BITS = 13;  // the longest run code
constexpr int MAKEUP_MIN = 64;

struct run_entry {
    int16_t run;  // -1: no code starts with these bits
    uint8_t len;  // 0 with run -1
};

struct run_table {
    run_entry e[1 << RUN_BITS];
    bool ok;  // every code fits and none is a prefix of another
};

// Each code fills the 2^(13 - len) entries whose first len bits are the code.
template <size_t N>
constexpr run_table build_runs(const code_def (&own)[N]) {
    run_table t{};
    t.ok = true;
    for (run_entry &x : t.e) x = {-1, 0};
    auto add = [&t](const code_def &c) {
        if (c.len == 0 || c.len > RUN_BITS || c.bits >= (1u << c.len)) {
            t.ok = false;
            return;
        }
        const int shift = RUN_BITS - c.len;
        const int first = c.bits << shift;
        for (int i = 0; i < (1 << shift); ++i) {
            if (t.e[first + i].len != 0) t.ok = false;
            t.e[first + i] = {c.run, c.len};
        }
    };
    for (const code_def &c : own) add(c);
    for (const code_def &c : s_extended) add(c);
    return t;
}

constexpr run_table s_white_runs = build_runs(s_white);
constexpr run_table s_black_runs = build_runs(s_black);
static_assert(s_white_runs.ok && s_black_runs.ok, "run-length codes overlap");
static_assert(sizeof s_white / sizeof s_white[0] == 91 && sizeof s_black / sizeof s_black[0] == 91);

enum mode : uint8_t {
    M_NONE,  // 0000000: an EOL, or no code
    M_PASS,
    M_HORIZONTAL,
    M_VERTICAL,
    M_EXTENSION,  // 0000001xxx: uncompressed mode and other extensions
};

struct mode_entry {
    uint8_t mode;
    uint8_t len;
    int8_t delta;  // vertical modes: a1 - b1
};

struct mode_def {
    uint8_t len;
    uint8_t bits;
    mode_entry entry;
};

constexpr int MODE_BITS = 7;

// T.4 Table 4 (T.6 Table 1).
constexpr mode_def s_modes[] = {
    {1, 0b1, {M_VERTICAL, 1, 0}},        {3, 0b011, {M_VERTICAL, 3, 1}},
    {3, 0b010, {M_VERTICAL, 3, -1}},     {6, 0b000011, {M_VERTICAL, 6, 2}},
    {6, 0b000010, {M_VERTICAL, 6, -2}},  {7, 0b0000011, {M_VERTICAL, 7, 3}},
    {7, 0b0000010, {M_VERTICAL, 7, -3}}, {3, 0b001, {M_HORIZONTAL, 3, 0}},
    {4, 0b0001, {M_PASS, 4, 0}},         {7, 0b0000001, {M_EXTENSION, 7, 0}},
};

struct mode_table {
    mode_entry e[1 << MODE_BITS];
    bool ok;
};

constexpr mode_table build_modes() {
    mode_table t{};
    t.ok = true;
    for (mode_entry &x : t.e) x = {M_NONE, 0, 0};
    for (const mode_def &c : s_modes) {
        const int shift = MODE_BITS - c.len;
        for (int i = 0; i < (1 << shift); ++i) {
            const int at = (c.bits << shift) + i;
            if (t.e[at].len != 0 || c.entry.len != c.len) t.ok = false;
            t.e[at] = c.entry;
        }
    }
    return t;
}

constexpr mode_table s_mode_table = build_modes();
static_assert(s_mode_table.ok, "mode codes overlap");

constexpr int EOL_ZEROS = 11;  // T.4 §4.1.2: EOL is 000000000001, after any fill of zeros

// ---- Bits ----

struct bit_reader {
    const uint8_t *src;
    uint64_t len;   // bytes
    uint64_t pos;   // next bit
    uint64_t end;   // bits past the last 1 bit of the data: only zeros follow
    uint64_t bits;  // len * 8
};

// The 32 bits from the position on, first bit highest; zeros past the data.
inline uint32_t peek32(const bit_reader *br) {
    const uint64_t byte = br->pos >> 3;
    uint64_t v = 0;
    if (byte + 8 <= br->len) {
        memcpy(&v, br->src + byte, 8);
        v = __builtin_bswap64(v);
    } else {
        for (uint64_t i = 0; i < 8; ++i) {
            v <<= 8;
            if (byte + i < br->len) v |= br->src[byte + i];
        }
    }
    return static_cast<uint32_t>((v << (br->pos & 7)) >> 32);
}

inline uint32_t peek(const bit_reader *br, int n) {
    return peek32(br) >> (32 - n);
}

// How many zero bits start at the position, counted up to the last 1 bit of the data (so the
// count reaches br->end - pos when no 1 bit follows).
uint64_t zeros_ahead(const bit_reader *br) {
    bit_reader r = *br;
    uint64_t n = 0;
    while (r.pos < r.end) {
        const uint32_t v = peek32(&r);
        if (v != 0) return n + static_cast<uint64_t>(__builtin_clz(v));
        n += 32;
        r.pos += 32;
    }
    return br->end - br->pos;
}

// Whether an EOL (at least 11 zeros, then a 1) starts at the position: true with its length.
bool eol_ahead(const bit_reader *br, uint64_t *length) {
    if (br->pos >= br->end) return false;
    const uint64_t z = zeros_ahead(br);
    if (z < EOL_ZEROS || br->pos + z >= br->end) return false;
    *length = z + 1;
    return true;
}

// ---- Decoding state ----

struct cf_state {
    bit_reader br;
    int32_t columns;
    int32_t *ref;  // reference line: nref changes, then 3 entries of `columns`
    int32_t nref;
    int32_t *cur;  // the row being decoded
    int32_t ncur;
};

// Adds a changing element at p (never below the last). Two at the same place cancel: the
// pixels there keep their colour. Elements at the row's end are not changes.
inline void push_change(cf_state *s, int32_t p) {
    if (p >= s->columns) return;
    if (s->ncur > 0 && s->cur[s->ncur - 1] == p) {
        --s->ncur;
    } else {
        s->cur[s->ncur++] = p;
    }
}

// One run: make-up codes, then a terminating code; -1 for a code not in the table or a run
// longer than `room`.
int32_t read_run(bit_reader *br, const run_table &t, int32_t room) {
    int32_t total = 0;
    for (;;) {
        const run_entry e = t.e[peek(br, RUN_BITS)];
        if (e.len == 0) return -1;
        br->pos += e.len;
        total += e.run;
        if (total > room) return -1;
        if (e.run < MAKEUP_MIN) return total;
    }
}

// T.4 §4.1: alternating white and black runs from a white one, until the row is full.
bool row_1d(cf_state *s) {
    s->ncur = 0;
    int32_t a0 = 0;
    bool black = false;
    while (a0 < s->columns) {
        const int32_t r = read_run(&s->br, black ? s_black_runs : s_white_runs, s->columns - a0);
        if (r < 0) return false;
        a0 += r;
        push_change(s, a0);
        black = !black;
    }
    return true;
}

// T.4 §4.2 (T.6 §2): each mode places a1 (and a2) from a0 and the reference line's b1
// and b2. a0 starts on an imaginary white pixel before the row (-1).
bool row_2d(cf_state *s) {
    s->ncur = 0;
    const int32_t columns = s->columns;
    const int32_t *ref = s->ref;
    int32_t a0 = -1;
    int32_t color = 0;  // of a0: 0 white, 1 black
    int32_t i = 0;      // ref[i] is b1
    while (a0 < columns) {
        // b1: the first change right of a0 to the opposite colour of a0's; changes at even
        // positions of the list turn to black, at odd ones back to white. a0 may have moved
        // left of the last b1 (vertical modes left of it), so first step back.
        while (i > 0 && ref[i - 1] > a0) --i;
        while (ref[i] <= a0) ++i;
        if ((i & 1) != color) ++i;
        const int32_t b1 = ref[i];
        const int32_t b2 = ref[i + 1];
        const mode_entry m = s_mode_table.e[peek(&s->br, MODE_BITS)];
        s->br.pos += m.len;
        switch (m.mode) {
            case M_PASS:
                a0 = b2;
                break;
            case M_HORIZONTAL: {
                const int32_t start = a0 < 0 ? 0 : a0;
                const run_table &first = color ? s_black_runs : s_white_runs;
                const run_table &second = color ? s_white_runs : s_black_runs;
                const int32_t r1 = read_run(&s->br, first, columns - start);
                if (r1 < 0) return false;
                const int32_t r2 = read_run(&s->br, second, columns - start - r1);
                if (r2 < 0) return false;
                push_change(s, start + r1);
                push_change(s, start + r1 + r2);
                a0 = start + r1 + r2;
                break;
            }
            case M_VERTICAL: {
                const int32_t a1 = b1 + m.delta;
                // a1 left of a0, or past the row, is no picture; a1 == a0 (a run of no
                // pixels) is accepted.
                if (a1 < (a0 < 0 ? 0 : a0) || a1 > columns) return false;
                push_change(s, a1);
                a0 = a1;
                color ^= 1;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

// Sets bits [a, b) of the packed row.
inline void fill_ones(uint8_t *row, int32_t a, int32_t b) {
    if (a >= b) return;
    const int32_t first = a >> 3;
    const int32_t last = (b - 1) >> 3;
    const uint8_t head = static_cast<uint8_t>(0xFFu >> (a & 7));
    const uint8_t tail = static_cast<uint8_t>(0xFFu << (7 - ((b - 1) & 7)));
    if (first == last) {
        row[first] = static_cast<uint8_t>(row[first] | (head & tail));
        return;
    }
    row[first] = static_cast<uint8_t>(row[first] | head);
    if (last > first + 1) memset(row + first + 1, 0xFF, static_cast<size_t>(last - first - 1));
    row[last] = static_cast<uint8_t>(row[last] | tail);
}

// Draws the changes into a zeroed row: 1 bits for the runs of one colour (black with
// black_is_1, else white), which start at even changes for black and odd ones (and 0) for
// white.
void draw_row(const int32_t *ch, int32_t n, int32_t columns, bool black_is_1, uint8_t *row) {
    int32_t at = 0;
    bool black = false;
    for (int32_t j = 0; j <= n; ++j) {
        const int32_t next = j < n ? ch[j] : columns;
        if (black == black_is_1) fill_ones(row, at, next);
        at = next;
        black = !black;
    }
}

// Moves to the first EOL at or after `from` (leaving it unread): false when none follows.
bool seek_eol(bit_reader *br, uint64_t from) {
    br->pos = from;
    while (br->pos < br->end) {
        uint64_t len = 0;
        if (eol_ahead(br, &len)) return true;
        const uint64_t z = zeros_ahead(br);
        br->pos += z + 1;  // past the zeros and the 1 that ends them
    }
    return false;
}

// Room for `need` bytes in the growing output (doubling, up to limit).
ccitt_status reserve(mem::owner<uint8_t> *buf, uint64_t *cap, uint64_t need, uint64_t limit) {
    if (need <= *cap) return CCITT_OK;
    if (need > limit) return CCITT_TOO_LARGE;
    uint64_t grown = *cap < 4096 ? 4096 : *cap;
    while (grown < need) {
        if (!mem::mul_ok(grown, uint64_t{2}, &grown)) grown = need;
    }
    if (grown > limit) grown = limit;
    if (grown > static_cast<uint64_t>(SIZE_MAX)) return CCITT_NO_MEMORY;
    void *p = realloc(buf->get(), static_cast<size_t>(grown));
    if (p == nullptr) return CCITT_NO_MEMORY;
    (void)buf->release();
    buf->reset(static_cast<uint8_t *>(p));
    *cap = grown;
    return CCITT_OK;
}

}  // namespace

extern "C" {

void ccitt_params_default(ccitt_params *p) {
    memset(p, 0, sizeof *p);
    p->columns = 1728;
    p->end_of_block = 1;
}

int ccitt_decode(const uint8_t *src, uint64_t src_len, const ccitt_params *params, uint64_t max_out,
                 uint8_t **out, uint64_t *out_len, int64_t *rows_out) {
    *out = nullptr;
    *out_len = 0;
    *rows_out = 0;
    const ccitt_params p = *params;
    if (p.columns < 1 || p.rows < 0 || p.damaged_rows_before_error < 0) return CCITT_BAD_PARAMS;
    if (p.columns > CCITT_MAX_COLUMNS) return CCITT_TOO_LARGE;
    if (src == nullptr) src_len = 0;
    if (src_len > UINT64_MAX / 8) return CCITT_TOO_LARGE;
    const uint64_t row_bytes = (static_cast<uint64_t>(p.columns) + 7) / 8;
    uint64_t limit = max_out;
    if (p.rows > 0) {
        uint64_t all = 0;
        if (!mem::mul_ok(row_bytes, static_cast<uint64_t>(p.rows), &all) || all > max_out)
            return CCITT_TOO_LARGE;
        limit = all;
    }
    if (row_bytes > limit) return CCITT_TOO_LARGE;

    // Two change lists of at most `columns` entries, plus the reference line's end marks.
    const uint64_t list = static_cast<uint64_t>(p.columns) + 4;
    mem::owner<int32_t> lists(mem::alloc_array<int32_t>(2 * list));
    if (!lists) return CCITT_NO_MEMORY;
    mem::owner<uint8_t> buf;
    uint64_t cap = 0;

    cf_state s{};
    s.br.src = src;
    s.br.len = src_len;
    s.br.bits = src_len * 8;
    uint64_t last = src_len;
    while (last > 0 && src[last - 1] == 0) --last;
    s.br.end = last == 0 ? 0 : last * 8 - static_cast<uint64_t>(__builtin_ctz(src[last - 1]));
    s.columns = p.columns;
    s.ref = lists.get();
    s.cur = lists.get() + list;
    s.nref = 0;
    for (int j = 0; j < 3; ++j) s.ref[j] = p.columns;

    const bool tolerant = p.k >= 0 && p.end_of_line != 0 && p.damaged_rows_before_error > 0;
    int32_t damaged = 0;
    int64_t rows = 0;
    bit_reader &br = s.br;
    for (;;) {
        if (p.rows > 0 && rows == p.rows) break;
        // Nothing but zero bits left: the data end here (a missing EOFB or RTC is accepted).
        if (br.pos >= br.end) break;
        const uint64_t row_start = br.pos;
        bool good = true;
        bool two_d = p.k < 0;
        uint64_t eol = 0;
        if (eol_ahead(&br, &eol)) {
            br.pos += eol;
            // TIFF and T.4 writers align the EOL's end to a byte; others align the row that
            // follows it. Both start the row (or its tag bit) on the next byte boundary.
            if (p.encoded_byte_align && p.k >= 0) br.pos = (br.pos + 7) & ~uint64_t{7};
            if (p.k > 0) {
                two_d = peek(&br, 1) == 0;
                ++br.pos;
            }
            // A second EOL straight after: EOFB (T.6) or the RTC (T.4 §4.1.4).
            uint64_t again = 0;
            if (br.pos >= br.end || eol_ahead(&br, &again)) break;
        } else {
            // ISO 32000-1 Table 11: EndOfLine makes the EOL required (the first row's is
            // forgiven: some writers start the data with the row).
            if (p.end_of_line && p.k >= 0 && rows > 0) good = false;
            if (p.encoded_byte_align) br.pos = (br.pos + 7) & ~uint64_t{7};
            if (p.k > 0) {
                two_d = peek(&br, 1) == 0;
                ++br.pos;
            }
        }
        if (good) good = two_d ? row_2d(&s) : row_1d(&s);
        // A row that read past the data's end was cut short.
        if (good && br.pos > br.bits) good = false;
        bool resume = true;
        if (!good) {
            if (!tolerant || damaged >= p.damaged_rows_before_error) return CCITT_BAD_DATA;
            ++damaged;
            // The damaged row repeats the row above it; decoding resumes at the next EOL.
            memcpy(s.cur, s.ref, static_cast<size_t>(s.nref) * sizeof(int32_t));
            s.ncur = s.nref;
            resume = seek_eol(&br, row_start + eol);
        }

        uint64_t need = 0;
        if (!mem::mul_ok(row_bytes, static_cast<uint64_t>(rows + 1), &need)) return CCITT_TOO_LARGE;
        const ccitt_status st = reserve(&buf, &cap, need, limit);
        if (st != CCITT_OK) return st;
        uint8_t *row = buf.get() + need - row_bytes;
        memset(row, 0, static_cast<size_t>(row_bytes));
        draw_row(s.cur, s.ncur, p.columns, p.black_is_1 != 0, row);
        ++rows;

        int32_t *t = s.ref;
        s.ref = s.cur;
        s.cur = t;
        s.nref = s.ncur;
        for (int j = 0; j < 3; ++j) s.ref[s.nref + j] = p.columns;
        if (!resume) break;
    }

    const uint64_t total = row_bytes * static_cast<uint64_t>(rows);
    if (!buf) {
        buf.reset(static_cast<uint8_t *>(malloc(1)));
        if (!buf) return CCITT_NO_MEMORY;
    } else if (total < cap) {
        void *shrunk = realloc(buf.get(), static_cast<size_t>(total == 0 ? 1 : total));
        if (shrunk != nullptr) {
            (void)buf.release();
            buf.reset(static_cast<uint8_t *>(shrunk));
        }
    }
    *out = buf.release();
    *out_len = total;
    *rows_out = rows;
    return CCITT_OK;
}

}  // extern "C"
