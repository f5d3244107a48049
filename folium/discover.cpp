// Object discovery: every "num gen obj" header in the file image (ISO 32000-1 §7.3.10) becomes
// a record, whatever the cross-reference data says, so damaged offsets and incremental updates
// load the same way.
//
// scan_pass1 records each header with its dictionary, stream keyword and end as far as they can
// be told without stream lengths; scan_pass2 settles stream extents from /Length, confirmed by
// "endstream" (§7.3.8.1), and optionally prunes records that cannot be real objects.
//
// An object ends at the first "endobj" outside its strings and comments, or, when that keyword
// was lost, at the next header outside them; a dictionary object followed by anything but white
// space before its "endobj" ends after its ">>". So every byte of an object's body is what the
// writer copies, and a header that stands inside a body (in a string or a comment) is pruned:
// it is no object, in the file or in an output that copies the body.
//
// Hostile files must not make these passes quadratic. Every forward keyword search is answered
// from a list of the keyword's whole-word occurrences (found once, in one linear pass), and the
// closing ">>" of a header's dictionary is answered from a memo of the last full dictionary scan:
// a run of unclosed "<<" costs one scan to the end of the file, not one per header. The answers
// are exactly those of find_kw and find_dict_close, except that the scans from a "<<" which the
// last scan met inside a string or a comment (a header written there) share a budget of a
// multiple of the file: once it is spent, a close not yet known is taken as missing.
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "folium/folium_impl.h"

namespace folium {

namespace {

// Whole-word occurrences of one keyword in data[0..len), ascending; built on first use.
struct kw_list {
    const char *kw;
    int64_t *pos;
    int64_t count;
    bool built;
    bool failed;  // no memory: answer with find_kw
};

void kw_list_free(kw_list *l) {
    free(l->pos);
    l->pos = nullptr;
    l->count = 0;
}

void kw_list_build(kw_list *l, const uint8_t *data, int64_t len) {
    l->built = true;
    int64_t cap = 0;
    for (int64_t p = find_kw(data, len, 0, l->kw); p >= 0; p = find_kw(data, len, p + 1, l->kw)) {
        if (l->count == cap) {
            int64_t ncap = cap ? cap * 2 : 256;
            auto *n = static_cast<int64_t *>(realloc(l->pos, static_cast<size_t>(ncap) * 8));
            if (n == nullptr) {
                kw_list_free(l);
                l->failed = true;
                return;
            }
            l->pos = n;
            cap = ncap;
        }
        l->pos[l->count++] = p;
    }
}

// find_kw(data, len, start, kw) for the list's keyword.
int64_t kw_next(kw_list *l, const uint8_t *data, int64_t len, int64_t start) {
    if (!l->built) kw_list_build(l, data, len);
    if (l->failed) return find_kw(data, len, start, l->kw);
    int64_t lo = 0, hi = l->count;  // first index whose position is >= start
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (l->pos[mid] < start)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < l->count ? l->pos[lo] : -1;
}

// Memo of one full dictionary scan with the rules of find_dict_close, bounded by len. The scan
// started at a "<<" records every "<<" it meets as a token, with the offset of its matching
// ">>" (-1 when the scan ran out first). A later query at a "<<" that the scan met as a token
// follows the same tokens from there on, so its answer is that token's match.
struct close_memo {
    int64_t *open;   // "<<" token offsets, ascending
    int64_t *match;  // matching ">>" offset, or -1
    int64_t *stack;  // indices into open of the unmatched "<<"
    int64_t count, cap;
    int64_t from, to;        // the scan covered [from, to)
    int64_t gt_from, gt_at;  // the first '>' at or after gt_from is gt_at (-1: none)
    int64_t budget;          // bytes the scans may still read
    bool failed;
};

void close_memo_free(close_memo *m) {
    free(m->open);
    free(m->match);
    free(m->stack);
    *m = close_memo{};
}

int64_t next_gt(close_memo *m, const uint8_t *data, int64_t len, int64_t q) {
    if (q >= m->gt_from && (m->gt_at < 0 || q <= m->gt_at)) return m->gt_at;
    const void *hit = q < len ? memchr(data + q, '>', static_cast<size_t>(len - q)) : nullptr;
    m->gt_from = q;
    m->gt_at = hit ? static_cast<const uint8_t *>(hit) - data : -1;
    return m->gt_at;
}

bool memo_grow(close_memo *m) {
    int64_t ncap = m->cap ? m->cap * 2 : 1024;
    auto *o = static_cast<int64_t *>(realloc(m->open, static_cast<size_t>(ncap) * 8));
    if (o == nullptr) return false;
    m->open = o;
    auto *x = static_cast<int64_t *>(realloc(m->match, static_cast<size_t>(ncap) * 8));
    if (x == nullptr) return false;
    m->match = x;
    auto *s = static_cast<int64_t *>(realloc(m->stack, static_cast<size_t>(ncap) * 8));
    if (s == nullptr) return false;
    m->stack = s;
    m->cap = ncap;
    return true;
}

// A new memo scan from the "<<" at `start`; false when memory ran out.
bool memo_scan(close_memo *m, const uint8_t *data, int64_t len, int64_t start) {
    m->count = 0;
    m->from = start;
    m->to = len;
    int64_t sp = 0;
    int64_t i = start;
    while (i < len) {
        uint8_t c = data[i];
        if (c == '<') {
            if (i + 1 >= len) break;
            if (data[i + 1] == '<') {
                if (m->count == m->cap && !memo_grow(m)) return false;
                m->open[m->count] = i;
                m->match[m->count] = -1;
                m->stack[sp++] = m->count++;
                i += 2;
                continue;
            }
            int64_t j = next_gt(m, data, len, i + 1);
            i = j >= 0 ? j + 1 : i + 1;
        } else if (c == '>') {
            if (i + 1 >= len) break;
            if (data[i + 1] != '>') {
                i++;
                continue;
            }
            if (sp > 0) {
                m->match[m->stack[--sp]] = i;
                if (sp == 0) {
                    m->to = i + 2;
                    return true;
                }
            }
            i += 2;
        } else if (c == '(') {
            if (i + 1 >= len) break;
            int64_t close = skip_literal(data, i, len);
            if (close < 0) break;
            i = close + 1;
        } else if (c == '%') {
            int64_t j = skip_ws_comments(data, i, len);
            if (j >= len) break;
            i = j;
        } else {
            i++;
        }
    }
    return true;  // ran out: every unmatched "<<" answers -1
}

// find_dict_close(data, len, start, len) for a "<<" at start, while the budget lasts.
int64_t memo_close(close_memo *m, const uint8_t *data, int64_t len, int64_t start) {
    if (m->failed) {
        if (m->budget <= 0) return -1;
        int64_t c = find_dict_close(data, len, start, len);
        m->budget -= (c >= 0 ? c + 2 : len) - start;
        return c;
    }
    for (int round = 0; round < 2; round++) {
        if (m->count > 0 && start >= m->from && start < m->to) {
            int64_t lo = 0, hi = m->count;
            while (lo < hi) {
                int64_t mid = lo + (hi - lo) / 2;
                if (m->open[mid] < start)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            if (lo < m->count && m->open[lo] == start) return m->match[lo];
        }
        // A "<<" that the last scan did not meet as a token (it stood in a string or a comment
        // there) needs a scan of its own; headers inside one long string or comment would each
        // scan it again, so their scans share a budget, past which a close not yet known is
        // taken as missing.
        if (m->budget <= 0) return -1;
        if (round == 0 && !memo_scan(m, data, len, start)) {
            int64_t budget = m->budget;
            close_memo_free(m);
            m->failed = true;
            m->budget = budget;
            return memo_close(m, data, len, start);
        }
        m->budget -= m->to - m->from;
    }
    return -1;  // unreachable: a fresh scan always holds its own start
}

struct pair64 {
    int64_t start, end;
};

// Where an object's body ends: the first whole-word "endobj" after `from` that lies outside
// literal strings, hex strings and comments (ISO 32000-1 §7.2.3, §7.3.4), and the first object
// header met outside them before it (its first digit, or -1). A '(' that does not close before
// the next "endobj" followed by a header and a '<' that begins no hex string are bytes like
// others. The
// walk costs the bytes it passes and those its failed searches read, taken from *budget (a multiple
// of the file for the whole pass, so that headers whose ends lie far away cannot make the pass
// quadratic); once that is spent, the answer is the next "endobj" as it stands.
bool is_hex(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

struct body_end {
    int64_t endobj;  // -1: none
    int64_t header;  // -1: none
};

// Whether a header "num gen obj" that parse_obj_head accepts starts at q.
bool header_at(const uint8_t *data, int64_t len, int64_t q) {
    int64_t p = q;
    for (int part = 0; part < 2; part++) {
        int64_t d = p;
        while (p < len && data[p] >= '0' && data[p] <= '9') p++;
        if (p == d) return false;
        int64_t w = p;
        p = skip_ws(data, p, len);
        if (p == w) return false;
    }
    int64_t num = 0, gen = 0;
    return kw_at(data, p, len, "obj") != 0 && parse_obj_head(data, p, &num, &gen) == q;
}

// Where the next object begins as the bytes stand: the first whole-word "endobj" at or after q
// that white space and a header follow (the offset of the keyword), or len. The last answer is
// remembered, so that the strings of one body ask for it once.
struct boundary_memo {
    int64_t from = -1;  // the answer holds for every q in [from, at]
    int64_t at = -1;
};

int64_t next_boundary(boundary_memo *m, kw_list *endobj, const uint8_t *data, int64_t len,
                      int64_t q) {
    if (m->from >= 0 && q >= m->from && q <= m->at) return m->at;
    m->from = q;
    m->at = len;
    for (int64_t e = kw_next(endobj, data, len, q); e >= 0; e = kw_next(endobj, data, len, e + 1)) {
        if (header_at(data, len, skip_ws(data, e + 6, len))) {
            m->at = e;
            break;
        }
    }
    return m->at;
}

body_end find_body_end(const uint8_t *data, int64_t len, int64_t from, kw_list *endobj,
                       kw_list *objkw, boundary_memo *bm, int64_t *budget) {
    body_end r{kw_next(endobj, data, len, from), -1};
    if (r.endobj < 0 || *budget <= 0) return r;
    int64_t o = kw_next(objkw, data, len, from);
    int64_t i = from;
    int64_t extra = 0;  // bytes read past i by searches that found nothing
    auto done = mem::scope_exit([&] { *budget -= i - from + extra; });
    for (;;) {
        // Keywords that a skipped string or comment covered are looked for again after it.
        if (r.endobj >= 0 && r.endobj < i) r.endobj = kw_next(endobj, data, len, i);
        if (r.endobj < 0) return r;
        if (o >= 0 && o < i) o = kw_next(objkw, data, len, i);
        int64_t stop = o >= 0 && o < r.endobj ? o : r.endobj;
        while (i < stop && data[i] != '(' && data[i] != '<' && data[i] != '%') i++;
        if (i == stop) {
            if (stop == r.endobj) return r;
            int64_t num = 0, gen = 0;
            int64_t head = parse_obj_head(data, o, &num, &gen);
            if (head >= from && num > 0) {
                r.header = head;
                return r;
            }
            i = o + 3;
            continue;
        }
        uint8_t c = data[i];
        if (c == '(') {
            // A '(' that no ')' closes before the next object begins ("endobj" and a header)
            // begins no string: it is a byte of a damaged body. Copied into an output, the body
            // is followed by "endobj" and the next object, which then cannot close it either.
            int64_t bound = next_boundary(bm, endobj, data, len, i + 1);
            int64_t close = bound > i ? skip_literal(data, i, bound) : -1;
            if (close < 0) {
                extra += bound - i;
                i++;
                if (i - from + extra >= *budget) return r;
                continue;
            }
            i = close + 1;
        } else if (c == '<') {
            if (i + 1 < len && data[i + 1] == '<') {
                i += 2;
                continue;
            }
            // A hex string holds hex digits and white space only; any other '<' is a byte.
            int64_t j = i + 1;
            while (j < len && (is_hex(data[j]) || is_ws(data[j]))) j++;
            if (j < len && data[j] == '>') {
                i = j + 1;
            } else {
                extra += j - i;
                i++;
            }
        } else {
            while (i < len && data[i] != '\r' && data[i] != '\n') i++;
        }
    }
}

}  // namespace

int64_t indirect_length(const uint8_t *data, int64_t len, const folium_obj *t) {
    if (t == nullptr) return -1;
    if (t->in_objstm) {
        int64_t q = 0;
        return t->text ? parse_int_at(t->text, t->text_len, &q) : -1;
    }
    if (t->has_stream || t->head_pos < 0) return -1;
    int64_t q = t->head_pos;
    (void)parse_int_at(data, len, &q);
    q = skip_ws(data, q, len);
    if (q < len && data[q] >= '0' && data[q] <= '9') (void)parse_int_at(data, len, &q);
    q = skip_ws(data, q, len);
    if (kw_at(data, q, len, "obj")) q = skip_ws_comments(data, q + 3, len);
    return parse_int_at(data, len, &q);
}

int nu_rng_cmp(const void *a, const void *b) {
    int64_t x = static_cast<const pair64 *>(a)->start;
    int64_t y = static_cast<const pair64 *>(b)->start;
    return x < y ? -1 : (x > y ? 1 : 0);
}

void scan_pass1(const uint8_t *data, int64_t len, objvec *objs, const folium_xref *xref) {
    if (len <= 3) return;
    // The offsets the cross-reference data gives plain objects, sorted, for glued headers.
    mem::owner<int64_t> named;
    int64_t named_count = 0;
    if (xref != nullptr && xref->cap > 0) {
        named.reset(mem::alloc_array<int64_t>(static_cast<uint64_t>(xref->cap)));
        for (int64_t k = 0; named && k < xref->cap; k++) {
            if (xref->in_use[k] == XREF_PLAIN && xref->offsets[k] >= 0 && xref->offsets[k] < len)
                named[static_cast<size_t>(named_count++)] = xref->offsets[k];
        }
        if (named_count > 1)
            qsort(named.get(), static_cast<size_t>(named_count), sizeof(int64_t),
                  [](const void *a, const void *b) {
                      const int64_t x = *static_cast<const int64_t *>(a);
                      const int64_t y = *static_cast<const int64_t *>(b);
                      return x < y ? -1 : (x > y ? 1 : 0);
                  });
    }
    auto is_named = [&](int64_t pos) {
        int64_t lo = 0, hi = named_count;
        while (lo < hi) {
            int64_t mid = lo + (hi - lo) / 2;
            if (named[static_cast<size_t>(mid)] < pos)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo < named_count && named[static_cast<size_t>(lo)] == pos;
    };
    kw_list endobj{"endobj", nullptr, 0, false, false};
    kw_list objkw{"obj", nullptr, 0, false, false};
    close_memo memo{};
    memo.gt_from = -1;
    memo.budget = 16 * len + (int64_t{1} << 20);
    blank_memo blanks{};
    int64_t body_budget = 16 * len + (int64_t{1} << 20);
    boundary_memo boundaries;
    auto done = mem::scope_exit([&] {
        kw_list_free(&endobj);
        kw_list_free(&objkw);
        close_memo_free(&memo);
    });

    for (int64_t i = 0; i <= len - 4; i++) {
        if (data[i] != 'o' || !kw_at(data, i, len, "obj")) continue;
        int64_t num = 0, gen = 0;
        int64_t head = parse_obj_head(data, i, &num, &gen);
        if (head < 0 && named_count > 0) {
            head = parse_obj_head(data, i, &num, &gen, true);
            if (head >= 0 && !is_named(head)) head = -1;
        }
        if (head < 0 || num <= 0) continue;
        folium_obj r{};
        r.num = num;
        r.gen = gen;
        r.head_pos = head;
        r.dict_pos = r.stream_kw_pos = r.data_start = r.data_end = -1;
        r.endobj_pos = r.obj_end = r.data_len = -1;

        // A comment after the keyword (ISO 32000-1 §7.2.3) stands for white space.
        int64_t p = skip_ws_comments(data, i + 3, len, &blanks);
        if (!(p + 1 < len && data[p] == '<' && data[p + 1] == '<')) {
            // An object without dictionary whose "endobj" was lost ends at the next header, as
            // a dictionary object does below, rather than taking that object in.
            body_end be =
                find_body_end(data, len, i + 3, &endobj, &objkw, &boundaries, &body_budget);
            if (be.endobj < 0) continue;
            r.endobj_pos = be.header >= 0 ? be.header : be.endobj;
            r.obj_end = r.endobj_pos + 6;
            (void)objvec_push(objs, &r);
            continue;
        }

        r.dict_pos = p;
        // The dictionary's close with the file as bound; dict_stream_kw and both closes below
        // follow from it (a close found before a nearer bound e is found before len too, and
        // is the answer for bound e exactly when both of its bytes lie before e).
        int64_t close = memo_close(&memo, data, len, p);
        int64_t k = -1;
        if (close >= 0) {
            int64_t q = skip_ws_comments(data, close + 2, len, &blanks);
            if (kw_at(data, q, len, "stream")) k = q;
        }
        if (k >= 0) {
            r.stream_kw_pos = k;
            r.has_stream = 1;
            int64_t e = k + 6;
            if (e >= len) {
                r.data_start = e;
            } else {
                int64_t q = e;
                while (q < len && (data[q] == ' ' || data[q] == '\t')) q++;
                if (q < len && (data[q] == '\r' || data[q] == '\n')) e = q;
                r.data_start =
                    (data[e] == '\r' && e + 1 < len && data[e + 1] == '\n') ? e + 2 : e + 1;
            }
            (void)objvec_push(objs, &r);
            continue;
        }

        // A string of the dictionary may hold the word "endobj": it does not end the object.
        body_end be = find_body_end(data, len, p, &endobj, &objkw, &boundaries, &body_budget);
        int64_t e = be.endobj;
        if (e > 0) {
            int64_t f = (close >= 0 && close + 1 < e) ? close : -1;
            r.endobj_pos = e;
            // A dictionary that never closes ends at the next object's header.
            if (close < 0 && be.header > p) r.endobj_pos = be.header;
            // Anything but white space between the dictionary's close and "endobj" (another
            // header, a lost keyword's remains) is not part of the object: it ends after ">>",
            // so what the core reads of it is what is written of it.
            if (f > 0 && skip_ws(data, f + 2, e) < e) r.endobj_pos = f + 2;
        } else {
            if (close <= 0) continue;
            r.endobj_pos = close + 2;
        }
        r.obj_end = r.endobj_pos + 6;
        (void)objvec_push(objs, &r);
    }
}

namespace {

// First offset at or after p that is not a Space-class byte, with the last answer remembered:
// stream ends that land in one long run of spaces cost one walk over it.
struct space_memo {
    int64_t from = -1, to = -1;
};

int64_t skip_spaces(space_memo *m, const uint8_t *data, int64_t len, int64_t p) {
    if (p >= m->from && p <= m->to) return m->to;
    int64_t q = p;
    while (q < len && is_space(data[q])) q++;
    m->from = p;
    m->to = q;
    return q;
}

void prune(objvec *objs) {
    int32_t n = objs->count;
    folium_obj *v = objs->items;
    // The ranges no real header lies in: every stream's data, and every plain object's body
    // after its own header (up to its "stream" keyword or its end), where a header can only
    // stand in a string or a comment, since bodies end at the next header outside them. Such
    // text is no object in this file, nor in an output that copies the body.
    auto body_end_of = [](const folium_obj &r) {
        return r.has_stream ? r.stream_kw_pos : r.endobj_pos;
    };
    mem::owner<pair64> pairs(mem::alloc_array<pair64>(2 * static_cast<uint64_t>(n) + 1));
    mem::owner<int64_t> maxend(mem::alloc_array<int64_t>(2 * static_cast<uint64_t>(n) + 1));
    int64_t np = 0;
    if (pairs && maxend) {
        for (int32_t i = 0; i < n; i++) {
            if (v[i].has_stream && v[i].data_start >= 0 && v[i].data_start < v[i].data_end)
                pairs[static_cast<size_t>(np++)] = {v[i].data_start, v[i].data_end};
            if (v[i].head_pos >= 0 && body_end_of(v[i]) > v[i].head_pos + 1)
                pairs[static_cast<size_t>(np++)] = {v[i].head_pos + 1, body_end_of(v[i])};
        }
        // Ties in start cannot show: a lookup always lands on the last pair of a run of equal
        // starts, whose prefix maximum covers the whole run.
        qsort(pairs.get(), static_cast<size_t>(np), sizeof(pair64), nu_rng_cmp);
        for (int64_t j = 0; j < np; j++) {
            int64_t e = pairs[static_cast<size_t>(j)].end;
            maxend[static_cast<size_t>(j)] = j > 0 && maxend[static_cast<size_t>(j - 1)] > e
                                                 ? maxend[static_cast<size_t>(j - 1)]
                                                 : e;
        }
    }
    bool fast = pairs && maxend;
    // Every decision reads the vector as it was: a dropped record is only marked (number 0,
    // which no discovered record has) and its stream still counts for the others.
    for (int32_t i = 0; i < n; i++) {
        const folium_obj *r = &v[i];
        bool drop = r->has_stream && r->endobj_pos == -1;
        if (!drop && r->head_pos >= 0) {
            if (fast) {
                int64_t lo = 0, hi = np;  // first pair whose start is above head_pos
                while (lo < hi) {
                    int64_t mid = lo + (hi - lo) / 2;
                    if (pairs[static_cast<size_t>(mid)].start <= r->head_pos)
                        lo = mid + 1;
                    else
                        hi = mid;
                }
                drop = lo > 0 && r->head_pos < maxend[static_cast<size_t>(lo - 1)];
            } else {
                for (int32_t j = 0; j < n && !drop; j++) {
                    const folium_obj *s = &v[j];
                    drop = j != i && ((s->has_stream && s->data_start >= 0 &&
                                       s->data_start <= r->head_pos && s->data_end > r->head_pos) ||
                                      (s->head_pos >= 0 && s->head_pos < r->head_pos &&
                                       body_end_of(*s) > r->head_pos));
                }
            }
        }
        if (drop) v[i].num = 0;
    }
    // Survivors keep their order: the vector stays in file order, whatever is removed.
    int32_t kept = 0;
    for (int32_t i = 0; i < n; i++)
        if (v[i].num != 0) v[kept++] = v[i];
    objs->count = kept;
}

}  // namespace

void scan_pass2(const uint8_t *data, int64_t len, objvec *objs, int prune_flag) {
    kw_list endstream{"endstream", nullptr, 0, false, false};
    kw_list endobj{"endobj", nullptr, 0, false, false};
    obj_index ix{};
    space_memo spaces;
    name_index length_names{"Length", nullptr, 0, 0};
    auto done = mem::scope_exit([&] {
        name_index_free(&length_names);
        kw_list_free(&endstream);
        kw_list_free(&endobj);
        obj_index_free(&ix);
    });
    bool ix_built = false;
    blank_memo blanks{};
    // The value of each record that holds a length, once read: a comment before it (which the
    // reading walks) is then not walked again for every stream that names the record. Without
    // memory for the table every stream asks anew.
    constexpr int64_t LENGTH_UNREAD = -2;
    mem::owner<int64_t> lengths;

    for (int32_t i = 0; i < objs->count; i++) {
        folium_obj *r = &objs->items[i];
        if (!r->has_stream) continue;
        int64_t direct = -1, ref = -1;
        // parse_length from the first /Length of the range gives the answer it gives from
        // the dictionary's start; without one there is nothing to read.
        int64_t first = name_index_find(&length_names, data, len, r->dict_pos, r->stream_kw_pos);
        if (first >= 0) parse_length(data, len, first, r->stream_kw_pos, &direct, &ref, &blanks);
        if (direct < 0 && ref >= 0) {
            if (!ix_built) {
                obj_index_build(&ix, objs);
                ix_built = true;
                lengths.reset(mem::alloc_array<int64_t>(static_cast<uint64_t>(objs->count)));
                if (lengths)
                    for (int32_t k = 0; k < objs->count; k++)
                        lengths[static_cast<size_t>(k)] = LENGTH_UNREAD;
            }
            const folium_obj *t = obj_index_find(&ix, objs, ref);
            int64_t *slot =
                t != nullptr && lengths ? &lengths[static_cast<size_t>(t - objs->items)] : nullptr;
            if (slot != nullptr && *slot != LENGTH_UNREAD) {
                direct = *slot;
            } else {
                direct = indirect_length(data, len, t);
                if (slot != nullptr) *slot = direct;
            }
        }
        // A length that is missing or cannot be resolved is treated like one that does not
        // land on "endstream": the data is delimited by searching for the keyword, so that a
        // stream with a lost /Length keeps its object.
        int64_t end = -1;
        if (direct >= 0 && mem::add_ok(r->data_start, direct, &end) && end <= len) {
            int64_t q = skip_spaces(&spaces, data, len, end);
            if (!(len - q >= 9 && memcmp(data + q, "endstream", 9) == 0)) end = -1;
        } else {
            end = -1;
        }
        if (end < 0) {
            int64_t k = kw_next(&endstream, data, len, r->data_start + 1);
            if (k < 0) {
                end = len;
                r->no_endstream = 1;
            } else if (k >= 2 && data[k - 2] == '\r' && data[k - 1] == '\n' &&
                       k - 1 > r->data_start) {
                end = k - 2;
            } else if (k >= 1 && (data[k - 1] == '\n' || data[k - 1] == '\r')) {
                end = k - 1;
            } else {
                end = k;
            }
        }
        r->data_end = end > r->data_start ? end : r->data_start;
        r->data_len = r->data_end - r->data_start;
        r->endobj_pos = kw_next(&endobj, data, len, r->data_end + 1);
        if (r->endobj_pos >= 0) r->obj_end = r->endobj_pos + 6;
    }
    if (prune_flag) prune(objs);
}

// ---- Name occurrences ----

namespace {

// First offset at or after `from` where the n bytes of pat stand, or -1. A memchr for the first
// byte, then a compare: memmem would do, but sanitizer builds check its whole haystack on every
// call, which makes collecting many occurrences quadratic there.
int64_t find_bytes(const uint8_t *data, int64_t from, int64_t len, const char *pat, int64_t n) {
    while (from + n <= len) {
        const void *hit = memchr(data + from, pat[0], static_cast<size_t>(len - n + 1 - from));
        if (hit == nullptr) return -1;
        int64_t a = static_cast<const uint8_t *>(hit) - data;
        if (memcmp(data + a, pat, static_cast<size_t>(n)) == 0) return a;
        from = a + 1;
    }
    return -1;
}

}  // namespace

int64_t name_index_find(name_index *ix, const uint8_t *data, int64_t len, int64_t start,
                        int64_t end) {
    if (end > len) end = len;
    auto nlen = static_cast<int64_t>(strlen(ix->name));
    if (ix->state == 0) {
        ix->state = 1;
        char pat[64];
        if (nlen + 1 > static_cast<int64_t>(sizeof pat)) {
            ix->state = -1;
        } else {
            pat[0] = '/';
            memcpy(pat + 1, ix->name, static_cast<size_t>(nlen));
            int64_t cap = 0;
            int64_t p = 0;
            while (p < len) {
                int64_t a = find_bytes(data, p, len, pat, nlen + 1);
                if (a < 0) break;
                p = a + 1;
                int64_t after = a + 1 + nlen;
                if (after < len && !is_name_stop(data[after])) continue;
                if (ix->count == cap) {
                    int64_t ncap = cap ? cap * 2 : 64;
                    auto *np =
                        static_cast<int64_t *>(realloc(ix->pos, static_cast<size_t>(ncap) * 8));
                    if (np == nullptr) {
                        name_index_free(ix);
                        ix->state = -1;
                        break;
                    }
                    ix->pos = np;
                    cap = ncap;
                }
                ix->pos[ix->count++] = a;
            }
        }
    }
    if (ix->state < 0) return find_name(data, len, start, end, ix->name);
    int64_t lo = 0, hi = ix->count;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (ix->pos[mid] < start)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < ix->count && ix->pos[lo] + 1 + nlen <= end) return ix->pos[lo];
    // A name that ends exactly at `end` counts whatever follows it.
    int64_t a = end - 1 - nlen;
    if (a >= start && a >= 0 && data[a] == '/' &&
        memcmp(data + a + 1, ix->name, static_cast<size_t>(nlen)) == 0)
        return a;
    return -1;
}

void name_index_free(name_index *ix) {
    free(ix->pos);
    ix->pos = nullptr;
    ix->count = 0;
    ix->state = 0;
}

// ---- Object index ----

namespace {

struct num_at {
    int64_t num;
    int32_t idx;
};

int num_at_cmp(const void *a, const void *b) {
    const auto *x = static_cast<const num_at *>(a);
    const auto *y = static_cast<const num_at *>(b);
    if (x->num != y->num) return x->num < y->num ? -1 : 1;
    return x->idx < y->idx ? -1 : (x->idx > y->idx ? 1 : 0);
}

}  // namespace

int obj_index_build(obj_index *ix, const objvec *vec) {
    obj_index_free(ix);
    int32_t n = vec->count;
    if (n <= 0) return 0;
    mem::owner<num_at> all(mem::alloc_array<num_at>(static_cast<uint64_t>(n)));
    mem::owner<int64_t> nums(mem::alloc_array<int64_t>(static_cast<uint64_t>(n)));
    mem::owner<int32_t> idx(mem::alloc_array<int32_t>(static_cast<uint64_t>(n)));
    if (!all || !nums || !idx) return -1;
    for (int32_t i = 0; i < n; i++) all[static_cast<size_t>(i)] = {vec->items[i].num, i};
    // (num, index) pairs are distinct, so the order is total and the first index of each
    // number comes first in its run.
    qsort(all.get(), static_cast<size_t>(n), sizeof(num_at), num_at_cmp);
    int32_t k = 0;
    for (int32_t i = 0; i < n; i++) {
        const num_at &a = all[static_cast<size_t>(i)];
        if (k > 0 && nums[static_cast<size_t>(k - 1)] == a.num) continue;
        nums[static_cast<size_t>(k)] = a.num;
        idx[static_cast<size_t>(k)] = a.idx;
        k++;
    }
    ix->nums = nums.release();
    ix->idx = idx.release();
    ix->count = k;
    return 0;
}

folium_obj *obj_index_find(const obj_index *ix, const objvec *vec, int64_t num) {
    if (ix->nums == nullptr) return vec->count > 0 ? obj_find(vec, num) : nullptr;
    int32_t lo = 0, hi = ix->count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (ix->nums[mid] < num)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < ix->count && ix->nums[lo] == num) return &vec->items[ix->idx[lo]];
    return nullptr;
}

void obj_index_free(obj_index *ix) {
    free(ix->nums);
    free(ix->idx);
    *ix = obj_index{};
}

}  // namespace folium
