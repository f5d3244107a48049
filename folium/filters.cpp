// Stream filter chains and decoding (ISO 32000-1 §7.4): the /Filter reader, the ASCIIHex,
// ASCII85 and RunLength decoders, the PNG and TIFF predictors, and the chain walk that hands
// FlateDecode, LZWDecode and CCITTFaxDecode to the codecs. Every stream the core or the pipeline
// decodes (object streams, page contents, streams to re-encode, images) goes through decode_stream.
//
// Each filter step decodes the current bytes into a fresh buffer and frees the previous one: at
// most two copies of a stream exist at once. Without a budget the buffer has a fixed capacity (a
// multiple of the input length, so the codecs never grow their output); with one, a step whose
// output does not fit is retried in a larger buffer, up to the budget, only when the codec
// reports that output space ran out. DCTDecode and JPXDecode data passes through
// unchanged because the image path wants the coded bytes themselves. RunLengthDecode and
// CCITTFaxDecode are undone only for callers that ask (decode_options): the others keep such
// streams as they are, as they did before these filters were known here.
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "codecs/ccitt.h"
#include "codecs/inflate.h"
#include "codecs/lzw.h"
#include "codecs/mem.h"
#include "folium/folium_impl.h"

namespace folium {

namespace {

struct name_row {
    const char *name;
    filter_kind kind;
};

// Searched in this order. The other abbreviations ISO 32000-1 §8.9.7 allows for inline images
// (Fl, LZW, DCT, RL, CCF) are deliberately absent and count as FILTER_OTHER.
constexpr name_row s_names[] = {
    {"FlateDecode", FILTER_FLATE},
    {"LZWDecode", FILTER_LZW},
    {"ASCIIHexDecode", FILTER_ASCIIHEX},
    {"AHx", FILTER_ASCIIHEX},
    {"ASCII85Decode", FILTER_ASCII85},
    {"A85", FILTER_ASCII85},
    {"DCTDecode", FILTER_DCT},
    {"JPXDecode", FILTER_JPX},
    {"RunLengthDecode", FILTER_RUNLENGTH},
    {"CCITTFaxDecode", FILTER_CCITT},
};

// CCITTFaxDecode without a budget: its output is bounded by this rather than by a multiple of
// its input (a white T.6 row is one bit).
constexpr uint64_t CCITT_MAX_OUTPUT = uint64_t{1} << 30;

// The inflater's documented ceiling on its output capacity.
constexpr uint64_t INFLATE_MAX_CAPACITY = uint64_t{1} << 30;

bool is_name_char(uint8_t c) {
    return is_word(c) || c == '+' || c == '-' || c == '_';
}

int64_t name_end(const uint8_t *data, int64_t pos, int64_t bound) {
    while (pos < bound && is_name_char(data[pos])) ++pos;
    return pos;
}

int hex_nibble(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// ASCIIHexDecode (ISO 32000-1 §7.4.2): stops at '>' or the end; non-digits are skipped; an odd
// final nibble is the high half of a last byte. dst holds at least n / 2 + 1 bytes.
uint64_t hex_decode(const uint8_t *src, uint64_t n, uint8_t *dst) {
    uint64_t out = 0;
    bool high = true;
    for (uint64_t i = 0; i < n && src[i] != '>'; ++i) {
        int v = hex_nibble(src[i]);
        if (v < 0) continue;
        if (high) {
            dst[out++] = static_cast<uint8_t>(v << 4);
        } else {
            dst[out - 1] = static_cast<uint8_t>(dst[out - 1] | v);
        }
        high = !high;
    }
    return out;
}

// ASCII85Decode (ISO 32000-1 §7.4.3). '~' or the end stops; 'z' at a group start is four
// zeros, inside a group a digit of value 0; bytes outside '!'..'u' are skipped. A final group
// of k = 2..4 digits is completed with 'u' digits and yields k - 1 bytes. Every input byte
// yields at most four output bytes, so dst holds at least 4 * n bytes.
uint64_t a85_decode(const uint8_t *src, uint64_t n, uint8_t *dst) {
    uint64_t out = 0;
    uint32_t value = 0;
    int digits = 0;
    for (uint64_t i = 0; i < n && src[i] != '~'; ++i) {
        uint8_t c = src[i];
        uint32_t d = 0;
        if (c == 'z' && digits == 0) {
            for (int k = 0; k < 4; ++k) dst[out++] = 0;
            continue;
        }
        if (c == 'z') {
            d = 0;
        } else if (c >= '!' && c <= 'u') {
            d = static_cast<uint32_t>(c - '!');
        } else {
            continue;
        }
        value = value * 85u + d;  // modulo 2^32 by unsigned arithmetic
        if (++digits == 5) {
            for (int k = 3; k >= 0; --k) dst[out++] = static_cast<uint8_t>(value >> (8 * k));
            value = 0;
            digits = 0;
        }
    }
    if (digits >= 2) {
        for (int k = digits; k < 5; ++k) value = value * 85u + 84u;
        for (int k = 0; k < digits - 1; ++k) {
            dst[out++] = static_cast<uint8_t>(value >> (8 * (3 - k)));
        }
    }
    return out;
}

// RunLengthDecode (ISO 32000-1 §7.4.5): a length byte n is followed by n + 1 bytes to copy
// (n < 128) or by one byte to repeat 257 - n times (n > 128); 128 ends the data. Data that end
// inside a run give what they hold, as readers do. With dst null only counts the output.
uint64_t rl_decode(const uint8_t *src, uint64_t n, uint8_t *dst) {
    uint64_t out = 0;
    uint64_t i = 0;
    while (i < n) {
        const uint8_t c = src[i++];
        if (c == 128) break;
        if (c < 128) {
            uint64_t k = uint64_t{c} + 1;
            if (k > n - i) k = n - i;
            if (dst != nullptr) memcpy(dst + out, src + i, static_cast<size_t>(k));
            i += k;
            out += k;
        } else {
            if (i == n) break;
            const uint64_t k = 257 - uint64_t{c};
            if (dst != nullptr) memset(dst + out, src[i], static_cast<size_t>(k));
            ++i;
            out += k;
        }
    }
    return out;
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// Whether the dictionary at data[dict_pos, bound) gives `key` more than once, which ISO 32000-1
// §7.3.7 does not allow. Readers take the last value, the lookups here the first: a chain or
// parameters given twice are not to be trusted.
bool key_repeated(const uint8_t *data, int64_t dict_pos, int64_t bound, const char *key) {
    const value_ref d{data, dict_pos, bound};
    value_ref v{};
    int n = 0;
    return dict_get(&d, key, &v, &n) && n > 1;
}

// True when the bytes at p (after white space) are "gen R", the tail of an indirect reference
// whose object number was just read.
bool ref_tail_at(const uint8_t *data, int64_t p, int64_t bound) {
    p = skip_ws_comments(data, p, bound);
    if (p >= bound || !is_digit(data[p])) return false;
    while (p < bound && is_digit(data[p])) ++p;
    p = skip_ws_comments(data, p, bound);
    return p < bound && data[p] == 'R';
}

// The integer after the key /name, -1 when absent or not a number; *present tells whether the
// key exists, *indirect whether its value is an indirect reference (whose number was read).
int64_t param(const uint8_t *data, int64_t start, int64_t bound, const char *name, bool *present,
              bool *indirect) {
    *indirect = false;
    int64_t a = find_name(data, bound, start, bound, name);
    *present = a >= 0;
    if (a < 0) return -1;
    int64_t p = skip_ws_comments(data, a + 1 + static_cast<int64_t>(strlen(name)), bound);
    int64_t v = parse_int_at(data, bound, &p);
    if (v >= 0 && ref_tail_at(data, p, bound)) *indirect = true;
    return v;
}

// Decoding parameters are read only where they are written directly: a /DecodeParms given by
// reference, or an array holding references, would hide a predictor, and the stream would be
// relabelled without undoing it.
bool decode_parms_direct(const uint8_t *data, int64_t dict_pos, int64_t bound) {
    int64_t a = find_name(data, bound, dict_pos, bound, "DecodeParms");
    if (a < 0) return true;
    if (key_repeated(data, dict_pos, bound, "DecodeParms")) return false;
    int64_t p = skip_ws_comments(data, a + 12, bound);
    if (p >= bound) return true;
    if (is_digit(data[p])) return false;
    if (data[p] != '[') return true;
    int depth = 0;
    for (++p; p < bound; ++p) {
        if (data[p] == '<' && p + 1 < bound && data[p + 1] == '<') {
            ++depth;
            ++p;
        } else if (data[p] == '>' && p + 1 < bound && data[p + 1] == '>') {
            if (depth > 0) --depth;
            ++p;
        } else if (depth == 0 && data[p] == ']') {
            return true;
        } else if (depth == 0 && is_digit(data[p])) {
            return false;
        }
    }
    return true;
}

// Undoes PNG row filters (ISO/IEC 15948 §9) in place: rows of 1 + row bytes in, row bytes
// out. Each output row lands at or before its input row, and a byte is read before any write
// reaches it, so one buffer suffices. Returns the output length, or -1 for a type above 4.
int64_t png_unpredict(uint8_t *buf, int64_t len, int64_t row, int64_t bpp) {
    int64_t rows = len / (row + 1);
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t in = r * (row + 1);
        uint8_t *out = buf + r * row;
        const uint8_t *prev = r > 0 ? out - row : nullptr;
        const uint8_t type = buf[in];
        if (type > 4) return -1;
        for (int64_t i = 0; i < row; ++i) {
            const uint8_t x = buf[in + 1 + i];
            const int left = i >= bpp ? out[i - bpp] : 0;
            const int up = prev ? prev[i] : 0;
            const int upleft = prev && i >= bpp ? prev[i - bpp] : 0;
            const int add = codecs::png_filter_add(type, left, up, upleft);
            out[i] = static_cast<uint8_t>(x + add);
        }
    }
    return rows * row;
}

// The /Predictor of ISO 32000-1 §7.4.4.4 over the decoded bytes. Returns the new length, or -1
// when the predictor or its parameters are unsupported. *pr and *row report what was undone
// (both 0 when nothing was).
int64_t undo_predictor(const uint8_t *data, int64_t dict_pos, int64_t bound, uint8_t *buf,
                       int64_t len, int32_t *pr_out, int64_t *row_out) {
    bool present = false;
    bool indirect = false;
    int64_t pr = param(data, dict_pos, bound, "Predictor", &present, &indirect);
    if (indirect) return -1;
    if (!present || pr <= 1) return len;
    bool any_indirect = false;
    int64_t colors = param(data, dict_pos, bound, "Colors", &present, &indirect);
    if (!present) colors = 1;
    any_indirect |= indirect;
    int64_t bpc = param(data, dict_pos, bound, "BitsPerComponent", &present, &indirect);
    if (!present) bpc = 8;
    any_indirect |= indirect;
    int64_t columns = param(data, dict_pos, bound, "Columns", &present, &indirect);
    if (!present) columns = 1;
    any_indirect |= indirect;
    if (any_indirect) return -1;
    if (colors < 1 || colors > 32 || bpc < 1 || bpc > 16) return -1;
    if (present && columns > 1000000) return -1;
    if (columns <= 0) columns = 1;
    // Bounded above: 32 * 16 * 1000000 bits.
    const int64_t bpp = (colors * bpc + 7) / 8;
    const int64_t row = (colors * bpc * columns + 7) / 8;
    int64_t out_len = len;
    if (pr >= 10 && pr <= 15) {
        out_len = png_unpredict(buf, len, row, bpp);
        if (out_len < 0) return -1;
    } else if (pr == 2) {
        if (bpc != 8) return -1;
        const int64_t rows = len / row;
        for (int64_t r = 0; r < rows; ++r) {
            uint8_t *p = buf + r * row;
            for (int64_t i = bpp; i < row; ++i) p[i] = static_cast<uint8_t>(p[i] + p[i - bpp]);
        }
    } else {
        return -1;
    }
    *pr_out = static_cast<int32_t>(pr);
    *row_out = row;
    return out_len;
}

// One CCITTFaxDecode parameter of ISO 32000-1 Table 11 from the dictionary `parms`: an integer,
// or for the flags a boolean (read as 0 or 1). False when the key is given twice or its value is
// of another kind (a reference, say); an absent key leaves *out as it was.
bool ccitt_key(const value_ref *parms, const char *key, bool flag, int32_t *out) {
    value_ref v{};
    int n = 0;
    if (!dict_get(parms, key, &v, &n)) return n == 0;
    token t{};
    if (n > 1 || !value_token(&v, &t)) return false;
    if (flag) {
        if (t.kind != TOK_KEYWORD) return false;
        if (token_is(v.data, &t, "true")) {
            *out = 1;
        } else if (token_is(v.data, &t, "false")) {
            *out = 0;
        } else {
            return false;
        }
        return true;
    }
    if (t.kind != TOK_NUMBER || !t.is_int || t.value < INT32_MIN || t.value > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(t.value);
    return true;
}

// The CCITTFaxDecode parameters of filter `index` of a chain of `count`: /DecodeParms a
// dictionary (one filter), or an array whose element `index` is a dictionary or null; absent
// or null, the defaults. False for anything else, which cannot be decoded as its writer meant.
bool ccitt_params_of(const uint8_t *data, int64_t dict_pos, int64_t bound, int index, int count,
                     ccitt_params *p) {
    ccitt_params_default(p);
    const value_ref d{data, dict_pos, bound};
    value_ref v{};
    if (!dict_get(&d, "DecodeParms", &v)) return true;
    token t{};
    if (!value_token(&v, &t) || t.unclosed) return false;
    if (t.kind == TOK_ARRAY) {
        lexer lx = lex_inside(data, &t);
        for (int i = 0; i <= index; ++i) {
            if (!lex_value(&lx, &t)) return false;
        }
    } else if (count != 1) {
        return false;
    }
    if (t.kind == TOK_KEYWORD && token_is(data, &t, "null")) return true;
    if (t.kind != TOK_DICT || t.unclosed) return false;
    const value_ref parms{data, t.start, t.end};
    return ccitt_key(&parms, "K", false, &p->k) &&
           ccitt_key(&parms, "Columns", false, &p->columns) &&
           ccitt_key(&parms, "Rows", false, &p->rows) &&
           ccitt_key(&parms, "EncodedByteAlign", true, &p->encoded_byte_align) &&
           ccitt_key(&parms, "EndOfLine", true, &p->end_of_line) &&
           ccitt_key(&parms, "EndOfBlock", true, &p->end_of_block) &&
           ccitt_key(&parms, "BlackIs1", true, &p->black_is_1) &&
           ccitt_key(&parms, "DamagedRowsBeforeError", false, &p->damaged_rows_before_error);
}

// The LZW codec decodes with early change 1 only (ISO 32000-1 §7.4.4.2, the default); a stream
// that asks for anything else would come out wrong.
bool lzw_params_supported(const uint8_t *data, int64_t dict_pos, int64_t bound) {
    bool present = false;
    bool indirect = false;
    int64_t early = param(data, dict_pos, bound, "EarlyChange", &present, &indirect);
    return !present || (early == 1 && !indirect);
}

}  // namespace

filter_kind filter_kind_by_name(const uint8_t *name, int64_t length) {
    for (const name_row &row : s_names) {
        if (static_cast<int64_t>(strlen(row.name)) == length &&
            memcmp(row.name, name, static_cast<size_t>(length)) == 0) {
            return row.kind;
        }
    }
    return FILTER_OTHER;
}

int parse_filter_chain_full(const uint8_t *data, int64_t bound, int64_t dict_pos,
                            filter_kind kinds[MAX_FILTERS], bool *whole) {
    *whole = true;
    if (dict_pos < 0 || dict_pos >= bound) return 0;
    int64_t a = find_name(data, bound, dict_pos, bound, "Filter");
    if (a < 0) return 0;
    *whole = false;
    // The first /Filter may lie in a nested dictionary or a string: then it says nothing about
    // this stream's own chain (which the dictionary rewrite replaces), and the value read below
    // is not to be trusted.
    const bool own_key = find_name_top(data, bound, dict_pos, bound, "Filter") == a &&
                         !key_repeated(data, dict_pos, bound, "Filter");
    int64_t p = skip_ws_comments(data, a + 7, bound);
    if (p >= bound) return 0;
    if (data[p] == '/') {
        int64_t e = name_end(data, p + 1, bound);
        kinds[0] = filter_kind_by_name(data + p + 1, e - p - 1);
        *whole = own_key;
        return 1;
    }
    if (data[p] != '[') return 0;
    int64_t q = p + 1;
    if (q >= bound) return 0;
    int n = 0;
    for (;;) {
        if (data[q] == ']' || n == MAX_FILTERS) break;
        q = skip_ws_comments(data, q, bound);
        if (q >= bound || data[q] != '/') break;
        int64_t e = name_end(data, q + 1, bound);
        kinds[n++] = filter_kind_by_name(data + q + 1, e - q - 1);
        q = skip_ws_comments(data, e, bound);
        if (q >= bound) break;
    }
    // The array was read whole when its closing bracket is where the reading stopped.
    q = skip_ws_comments(data, q, bound);
    *whole = own_key && q < bound && data[q] == ']';
    return n;
}

int parse_filter_chain(const uint8_t *data, int64_t bound, int64_t dict_pos,
                       filter_kind kinds[MAX_FILTERS]) {
    bool whole = false;
    return parse_filter_chain_full(data, bound, dict_pos, kinds, &whole);
}

uint8_t *decode_stream(const folium_obj *obj, const uint8_t *data, int64_t len,
                       uint64_t *decoded_len, int32_t *predictor, int64_t *row_bytes,
                       uint64_t budget, uint64_t *work) {
    const decode_options opts{budget, work, 0, nullptr};
    return decode_stream(obj, data, len, decoded_len, predictor, row_bytes, &opts);
}

uint8_t *decode_stream(const folium_obj *obj, const uint8_t *data, int64_t len,
                       uint64_t *decoded_len, int32_t *predictor, int64_t *row_bytes,
                       const decode_options *opts) {
    const uint64_t budget = opts->budget;
    uint64_t *const work = opts->work;
    if (opts->shape != nullptr) *opts->shape = ccitt_shape{0, 0};
    ccitt_shape shape{0, 0};
    bool ccitt_done = false;
    *decoded_len = 0;
    if (work != nullptr) *work = 0;
    *predictor = 0;
    *row_bytes = 0;
    const int64_t n = obj->data_end - obj->data_start;
    if (n <= 0 || obj->data_start < 0 || obj->data_end > len) return nullptr;
    const int64_t bound = span_bound(obj, len);
    const int64_t dict_pos = obj->dict_pos;

    filter_kind kinds[MAX_FILTERS] = {};
    int count = 0;
    if (dict_pos >= 0) {
        bool whole = false;
        count = parse_filter_chain_full(data, bound, dict_pos, kinds, &whole);
        // A /Filter that cannot be read whole (indirect, a non-name element, more than four
        // filters) would leave bytes still coded: refuse rather than mislabel them.
        if (!whole || !decode_parms_direct(data, dict_pos, bound)) return nullptr;
    }
    if (count == 0) {
        kinds[0] = FILTER_NONE;
        count = 1;
    }

    mem::owner<uint8_t> cur(mem::alloc_array<uint8_t>(static_cast<uint64_t>(n) + 1));
    if (!cur) return nullptr;
    memcpy(cur.get(), data + obj->data_start, static_cast<size_t>(n));
    uint64_t cur_len = static_cast<uint64_t>(n);

    for (int f = 0; f < count; ++f) {
        if (kinds[f] == FILTER_CCITT) {
            // Images use it as their last filter, on the fax data itself.
            if ((opts->flags & DECODE_CCITT) == 0 || f != count - 1 || dict_pos < 0) return nullptr;
            ccitt_params cp{};
            if (!ccitt_params_of(data, dict_pos, bound, f, count, &cp)) return nullptr;
            uint8_t *raw = nullptr;
            uint64_t produced = 0;
            int64_t rows = 0;
            const uint64_t limit = budget > 0 ? budget : CCITT_MAX_OUTPUT;
            const int st = ccitt_decode(cur.get(), cur_len, &cp, limit, &raw, &produced, &rows);
            if (st != CCITT_OK) return nullptr;
            mem::owner<uint8_t> next(raw);
            if (work != nullptr) *work += produced;
            // Fewer rows than /Rows says: the image would come out short.
            if (cp.rows > 0 && rows < cp.rows) return nullptr;
            cur = std::move(next);
            cur_len = produced;
            shape = ccitt_shape{cp.columns, rows};
            ccitt_done = true;
            continue;
        }
        uint64_t cap = 0;
        bool ok = true;
        switch (kinds[f]) {
            case FILTER_NONE:
            case FILTER_DCT:
            case FILTER_JPX:
                ok = mem::add_ok(cur_len, uint64_t{1}, &cap);
                break;
            case FILTER_FLATE:
                ok = mem::mul_ok(cur_len, uint64_t{20}, &cap) &&
                     mem::add_ok(cap, uint64_t{4096}, &cap);
                if (ok && cap > INFLATE_MAX_CAPACITY) cap = INFLATE_MAX_CAPACITY;
                break;
            case FILTER_LZW:
                if (dict_pos < 0 || !lzw_params_supported(data, dict_pos, bound)) return nullptr;
                ok = mem::mul_ok(cur_len, uint64_t{4}, &cap) &&
                     mem::add_ok(cap, uint64_t{4096}, &cap);
                break;
            case FILTER_ASCIIHEX:
                cap = cur_len / 2 + 1;
                break;
            case FILTER_ASCII85:
                ok = mem::mul_ok(cur_len, uint64_t{4}, &cap) && mem::add_ok(cap, uint64_t{8}, &cap);
                break;
            case FILTER_RUNLENGTH:
                if ((opts->flags & DECODE_RUNLENGTH) == 0) return nullptr;
                // The exact size is cheap to count; at most 128 bytes for every 2 of input.
                cap = rl_decode(cur.get(), cur_len, nullptr);
                if (budget > 0 && cap > budget) return nullptr;
                cap += 1;
                break;
            default:
                return nullptr;
        }
        if (!ok) return nullptr;
        const bool codec = kinds[f] == FILTER_FLATE || kinds[f] == FILTER_LZW;
        // Under a budget the codecs' output may grow up to it (the inflater's own ceiling
        // included); the other steps never produce more than their fixed capacity anyway.
        uint64_t limit = cap;
        if (budget > 0 && codec) {
            limit = budget;
            if (kinds[f] == FILTER_FLATE && limit > INFLATE_MAX_CAPACITY)
                limit = INFLATE_MAX_CAPACITY;
            if (cap > limit) cap = limit;
        }
        mem::owner<uint8_t> next;
        uint64_t produced = 0;
        for (;;) {
            next.reset(mem::alloc_array<uint8_t>(cap));
            if (!next) return nullptr;
            if (work != nullptr && codec) *work += cap;
            bool room = false;  // failed only for want of output space
            switch (kinds[f]) {
                case FILTER_FLATE: {
                    const codecs::inflate_status st =
                        codecs::inflate_run(cur.get(), cur_len, next.get(), cap, &produced);
                    if (st == codecs::INFLATE_NO_ROOM) room = true;
                    ok = st == codecs::INFLATE_OK;
                    break;
                }
                case FILTER_LZW:
                    // The LZW decoder does not tell a full buffer from corrupt data: one retry
                    // at the whole budget settles it.
                    ok = lzw_decompress(cur.get(), cur_len, next.get(), cap, &produced) == 0;
                    room = !ok;
                    break;
                case FILTER_ASCIIHEX:
                    produced = hex_decode(cur.get(), cur_len, next.get());
                    break;
                case FILTER_ASCII85:
                    produced = a85_decode(cur.get(), cur_len, next.get());
                    break;
                case FILTER_RUNLENGTH:
                    produced = rl_decode(cur.get(), cur_len, next.get());
                    break;
                default:
                    memcpy(next.get(), cur.get(), static_cast<size_t>(cur_len));
                    produced = cur_len;
                    break;
            }
            if (ok) break;
            if (!room || cap >= limit) return nullptr;
            // The buffer that proved too small goes before the next, four times larger, one.
            next.reset();
            uint64_t grown = 0;
            cap = kinds[f] == FILTER_LZW || !mem::mul_ok(cap, uint64_t{4}, &grown) || grown > limit
                      ? limit
                      : grown;
        }
        if (produced > cap) return nullptr;
        if (budget > 0 && produced > budget) return nullptr;
        if (budget > 0 && codec && produced + 1 < cap) {
            // A buffer sized for the budget is given back before the next step.
            void *shrunk = realloc(next.get(), static_cast<size_t>(produced) + 1);
            if (shrunk != nullptr) {
                (void)next.release();
                next.reset(static_cast<uint8_t *>(shrunk));
            }
        }
        cur = std::move(next);
        cur_len = produced;
    }

    int32_t undone_pr = 0;
    int64_t undone_row = 0;
    if (dict_pos >= 0) {
        if (cur_len > static_cast<uint64_t>(INT64_MAX)) return nullptr;
        int32_t pr = 0;
        int64_t row = 0;
        int64_t out = undo_predictor(data, dict_pos, bound, cur.get(),
                                     static_cast<int64_t>(cur_len), &pr, &row);
        if (out < 0) return nullptr;
        // A predictor is no part of fax data: the samples would come out changed.
        if (ccitt_done && pr != 0) return nullptr;
        cur_len = static_cast<uint64_t>(out);
        undone_pr = pr;
        undone_row = row;
    }

    void *shrunk = realloc(cur.get(), static_cast<size_t>(cur_len) + 1);
    if (!shrunk) return nullptr;
    cur.release();
    uint8_t *result = static_cast<uint8_t *>(shrunk);
    result[cur_len] = 0;
    *decoded_len = cur_len;
    *predictor = undone_pr;
    *row_bytes = undone_row;
    if (opts->shape != nullptr) *opts->shape = shape;
    return result;
}

}  // namespace folium
