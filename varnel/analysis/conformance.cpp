// The document's PDF/A claim (ISO 19005) read from the catalog's XMP packet (ISO 16684-1), and
// what keeping the claim asks of the routes: the streams written as stored, the font programs
// the subsetter may cut.
//
// The packet is XML (RDF/XML, ISO 16684-1 §7): pdfaid:part and pdfaid:conformance are simple
// properties, written either as attributes of an rdf:Description or as its child elements, and
// the prefix is whatever the packet binds to http://www.aiim.org/pdfa/ns/id/. A two-pass scan of
// the markup reads them: the first collects the prefixes bound to that namespace, the second the
// properties. Tags are read one after another (comments, CDATA, processing instructions and
// declarations skipped whole), never nested, so the scan is linear and bounded by the packet.
// Scoping of namespace declarations is not followed: a prefix bound anywhere counts everywhere,
// which can only make a claim be found where a strict reader would find none. UTF-16 and UTF-32
// packets are read through their ASCII characters (every NUL byte dropped), which is all the
// names, the namespace and the values use.
#include "varnel/analysis/analysis.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "codecs/mem.h"

namespace varnel {

namespace {

constexpr char PDFAID_NS[] = "http://www.aiim.org/pdfa/ns/id/";
constexpr int MAX_PREFIXES = 8;

bool xml_space(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// XML 1.0 §2.3 NameChar, ASCII part, with every byte of a multi-byte character accepted.
bool xml_name_char(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':' || c >= 0x80;
}

int64_t find_bytes(const uint8_t *p, int64_t n, int64_t from, const char *s) {
    const int64_t k = static_cast<int64_t>(strlen(s));
    for (int64_t i = from; i + k <= n; ++i)
        if (p[i] == static_cast<uint8_t>(s[0]) && memcmp(p + i, s, static_cast<size_t>(k)) == 0)
            return i;
    return -1;
}

struct span {
    int64_t at;
    int64_t len;
};

enum property : int32_t { PROP_NONE, PROP_PART, PROP_CONFORMANCE };

struct scan {
    const uint8_t *p;
    int64_t n;
    bool collect;  // first pass: namespace prefixes; second: the properties
    span prefixes[MAX_PREFIXES];
    int32_t prefix_count;
    bool default_ns;      // the namespace is the default one (unprefixed element names)
    bool broken;          // markup cut off, or a property in a form the scan does not read
    int32_t part;         // -1 not seen, 0 an unreadable value, else the part
    int32_t conformance;  // -1 not seen, 0 an unreadable value, else the letter
};

bool span_is(const scan *s, span a, const char *text) {
    const int64_t k = static_cast<int64_t>(strlen(text));
    return a.len == k && memcmp(s->p + a.at, text, static_cast<size_t>(k)) == 0;
}

// Which property name `a` is: prefix:part or prefix:conformance with a prefix bound to the
// namespace, or an unprefixed element name under the default namespace.
property property_of(const scan *s, span a, bool element) {
    for (int32_t k = 0; k <= s->prefix_count; ++k) {
        int64_t local = 0;
        if (k < s->prefix_count) {
            const span pre = s->prefixes[k];
            if (a.len <= pre.len + 1 || s->p[a.at + pre.len] != ':' ||
                memcmp(s->p + a.at, s->p + pre.at, static_cast<size_t>(pre.len)) != 0)
                continue;
            local = pre.len + 1;
        } else if (!element || !s->default_ns) {
            continue;
        }
        const span rest{a.at + local, a.len - local};
        if (span_is(s, rest, "part")) return PROP_PART;
        if (span_is(s, rest, "conformance")) return PROP_CONFORMANCE;
    }
    return PROP_NONE;
}

// Records a property's value (white space around it ignored): the part is one digit 1..4
// (ISO 19005-1 §6.7.11 and its successors), the conformance one letter. A second, different
// value makes the claim unreadable.
void take_value(scan *s, property prop, span v) {
    while (v.len > 0 && xml_space(s->p[v.at])) ++v.at, --v.len;
    while (v.len > 0 && xml_space(s->p[v.at + v.len - 1])) --v.len;
    int32_t got = 0;
    const uint8_t c = v.len == 1 ? s->p[v.at] : 0;
    if (prop == PROP_PART && c >= '1' && c <= '4') got = c - '0';
    if (prop == PROP_CONFORMANCE && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
        got = c >= 'a' ? c - 'a' + 'A' : c;
    int32_t *slot = prop == PROP_PART ? &s->part : &s->conformance;
    if (*slot >= 0 && *slot != got) got = 0;
    *slot = got;
}

// One attribute of a start tag: a namespace binding in the first pass, a property in the
// second.
void take_attribute(scan *s, span name, span value) {
    if (s->collect) {
        const bool ns = value.len == static_cast<int64_t>(sizeof PDFAID_NS - 1) &&
                        memcmp(s->p + value.at, PDFAID_NS, sizeof PDFAID_NS - 1) == 0;
        if (!ns) return;
        if (span_is(s, name, "xmlns")) {
            s->default_ns = true;
        } else if (name.len > 6 && memcmp(s->p + name.at, "xmlns:", 6) == 0 &&
                   s->prefix_count < MAX_PREFIXES) {
            s->prefixes[s->prefix_count++] = span{name.at + 6, name.len - 6};
        }
        return;
    }
    const property prop = property_of(s, name, false);
    if (prop != PROP_NONE) take_value(s, prop, value);
}

// The end of the construct that starts at i with `open` and ends with `close`, one past it;
// -1 (and the scan broken) when it is cut off.
int64_t skip_to(scan *s, int64_t i, const char *close) {
    const int64_t e = find_bytes(s->p, s->n, i, close);
    if (e < 0) {
        s->broken = true;
        return -1;
    }
    return e + static_cast<int64_t>(strlen(close));
}

span read_name(const scan *s, int64_t *i) {
    const int64_t at = *i;
    while (*i < s->n && xml_name_char(s->p[*i])) ++*i;
    return span{at, *i - at};
}

void skip_space(const scan *s, int64_t *i) {
    while (*i < s->n && xml_space(s->p[*i])) ++*i;
}

// One pass over the markup.
void run_pass(scan *s) {
    property pending = PROP_NONE;  // a property element whose text is being read
    span pending_name{0, 0};
    int64_t text_at = 0;
    int64_t i = 0;
    while (i >= 0 && i < s->n && !s->broken) {
        const int64_t lt = find_bytes(s->p, s->n, i, "<");
        if (lt < 0) break;
        const uint8_t *p = s->p + lt;
        const int64_t left = s->n - lt;
        // A property element's value is its text up to the very next tag, which must be its
        // own end tag (a nested element or comment there is a form the scan does not read).
        if (pending != PROP_NONE) {
            int64_t j = lt + 2;
            const span end = left >= 2 && p[1] == '/' ? read_name(s, &j) : span{0, 0};
            if (end.len != pending_name.len ||
                memcmp(s->p + end.at, s->p + pending_name.at, static_cast<size_t>(end.len)) != 0) {
                s->broken = true;
                break;
            }
            take_value(s, pending, span{text_at, lt - text_at});
            pending = PROP_NONE;
        }
        if (left >= 4 && memcmp(p, "<!--", 4) == 0) {
            i = skip_to(s, lt + 4, "-->");
        } else if (left >= 9 && memcmp(p, "<![CDATA[", 9) == 0) {
            i = skip_to(s, lt + 9, "]]>");
        } else if (left >= 2 && p[1] == '?') {
            i = skip_to(s, lt + 2, "?>");
        } else if (left >= 2 && (p[1] == '!' || p[1] == '/')) {
            i = skip_to(s, lt + 2, ">");
        } else {
            int64_t j = lt + 1;
            const span name = read_name(s, &j);
            if (name.len == 0) {
                s->broken = true;
                break;
            }
            bool closed = false;
            bool empty = false;
            while (!s->broken) {
                skip_space(s, &j);
                if (j >= s->n) {
                    s->broken = true;
                } else if (s->p[j] == '>') {
                    closed = true;
                } else if (s->p[j] == '/' && j + 1 < s->n && s->p[j + 1] == '>') {
                    closed = true;
                    empty = true;
                    ++j;
                } else {
                    const span an = read_name(s, &j);
                    skip_space(s, &j);
                    if (an.len == 0 || j >= s->n || s->p[j] != '=') {
                        s->broken = true;
                        break;
                    }
                    ++j;
                    skip_space(s, &j);
                    if (j >= s->n || (s->p[j] != '"' && s->p[j] != '\'')) {
                        s->broken = true;
                        break;
                    }
                    const uint8_t q = s->p[j];
                    const int64_t v0 = j + 1;
                    int64_t v1 = v0;
                    while (v1 < s->n && s->p[v1] != q) ++v1;
                    if (v1 >= s->n) {
                        s->broken = true;
                        break;
                    }
                    take_attribute(s, an, span{v0, v1 - v0});
                    j = v1 + 1;
                    continue;
                }
                break;
            }
            if (!closed) break;
            i = j + 1;
            if (!s->collect && !empty) {
                pending = property_of(s, name, true);
                pending_name = name;
                text_at = i;
            }
        }
    }
    if (pending != PROP_NONE) s->broken = true;
}

void set_claim(pdfa_claim *claim, pdfa_read read, int32_t part, char conformance) {
    claim->read = read;
    claim->part = part;
    claim->conformance = conformance;
}

}  // namespace

void pdfa_claim_scan(const uint8_t *xmp, int64_t len, pdfa_claim *claim) {
    set_claim(claim, PDFA_NONE, 0, 0);
    if (xmp == nullptr || len <= 0) return;
    // UTF-16 and UTF-32 packets (ISO 16684-1 §7.1) carry their ASCII characters with NUL bytes
    // beside them; dropping the NULs leaves the markup the scan reads.
    mem::owner<uint8_t> narrow;
    if (memchr(xmp, 0, static_cast<size_t>(len)) != nullptr) {
        narrow.reset(mem::alloc_array<uint8_t>(static_cast<uint64_t>(len)));
        if (!narrow) {
            set_claim(claim, PDFA_UNREADABLE, 1, 0);
            return;
        }
        int64_t m = 0;
        for (int64_t i = 0; i < len; ++i)
            if (xmp[i] != 0) narrow[static_cast<size_t>(m++)] = xmp[i];
        xmp = narrow.get();
        len = m;
    }
    scan s{};
    s.p = xmp;
    s.n = len;
    s.collect = true;
    s.part = -1;
    s.conformance = -1;
    run_pass(&s);
    const bool names_ns = find_bytes(xmp, len, 0, PDFAID_NS) >= 0;
    if (s.broken) {
        // Markup that cannot be read says nothing certain; only a packet that names the
        // namespace may be claiming a part.
        if (names_ns) set_claim(claim, PDFA_UNREADABLE, 1, 0);
        return;
    }
    if (s.prefix_count == 0 && !s.default_ns) return;
    s.collect = false;
    run_pass(&s);
    if (s.broken || s.part == 0 || s.conformance == 0 || (s.part < 0 && s.conformance > 0)) {
        set_claim(claim, PDFA_UNREADABLE, 1, 0);
        return;
    }
    if (s.part < 0) return;
    set_claim(claim, PDFA_CLAIMED, s.part,
              s.conformance > 0 ? static_cast<char>(s.conformance) : 0);
}

void pdfa_claim_read(const folium_doc *doc, pdfa_claim *claim) {
    set_claim(claim, PDFA_NONE, 0, 0);
    claim->metadata = -1;
    const folium_obj *cat = folium::obj_find(&doc->objs, doc->root);
    folium::value_ref v{};
    folium::value_ref m{};
    if (cat == nullptr || !folium::obj_value(doc, cat, &v) || !folium::dict_get(&v, "Metadata", &m))
        return;
    const int64_t num = folium::value_ref_num(&m);
    const folium_obj *rec = num > 0 ? folium::obj_find(&doc->objs, num) : nullptr;
    if (rec == nullptr || !rec->has_stream) return;
    claim->metadata = num;
    uint64_t n = 0;
    int32_t predictor = 0;
    int64_t row_bytes = 0;
    mem::owner<uint8_t> xmp(
        folium::decode_stream(rec, doc->data, doc->len, &n, &predictor, &row_bytes));
    if (!xmp) {
        // A packet that cannot be decoded may hold a claim: keep it as the strictest part.
        set_claim(claim, PDFA_UNREADABLE, 1, 0);
        return;
    }
    pdfa_claim_scan(xmp.get(), static_cast<int64_t>(n), claim);
}

// ---- What a claim keeps ----

namespace {

// A growable array of object numbers.
struct nums {
    int64_t *v;
    int32_t count, cap;
    bool failed;
};

void nums_add(nums *a, int64_t num) {
    if (num <= 0 || a->failed) return;
    if (a->count == a->cap) {
        const int32_t cap = a->cap > 0 ? a->cap * 2 : 64;
        void *p = a->cap < (INT32_MAX / 2)
                      ? realloc(a->v, static_cast<size_t>(cap) * sizeof(int64_t))
                      : nullptr;
        if (p == nullptr) {
            a->failed = true;
            return;
        }
        a->v = static_cast<int64_t *>(p);
        a->cap = cap;
    }
    a->v[a->count++] = num;
}

// Sorts and drops repeats (equal numbers are the same, so ties cannot show).
void nums_settle(nums *a) {
    if (a->v == nullptr) return;
    std::sort(a->v, a->v + a->count);
    a->count = static_cast<int32_t>(std::unique(a->v, a->v + a->count) - a->v);
}

bool nums_has(const int64_t *v, int32_t count, int64_t num) {
    return v != nullptr && std::binary_search(v, v + count, num);
}

bool is_name(const folium::value_ref *d, const char *key, const char *name) {
    folium::value_ref v{};
    folium::token t{};
    return folium::dict_get(d, key, &v) && folium::value_token(&v, &t) &&
           t.kind == folium::TOK_NAME && folium::name_is(v.data, &t, name);
}

int64_t ref_of(const folium::value_ref *d, const char *key) {
    folium::value_ref v{};
    return folium::dict_get(d, key, &v) ? folium::value_ref_num(&v) : -1;
}

// A font descriptor (ISO 32000-1 §9.8) with its embedded program.
struct descriptor {
    int64_t num;  // the descriptor object, or the font holding it directly
    int64_t program;
    bool truetype;  // the program is a /FontFile2
    bool has_set;   // /CIDSet or /CharSet present
};

// The descriptor that dictionary d is, if it names an embedded program.
bool read_descriptor(const folium::value_ref *d, int64_t num, descriptor *out) {
    const char *const keys[] = {"FontFile", "FontFile2", "FontFile3"};
    for (int k = 0; k < 3; ++k) {
        const int64_t prog = ref_of(d, keys[k]);
        if (prog <= 0) continue;
        folium::value_ref v{};
        out->num = num;
        out->program = prog;
        out->truetype = k == 1;
        out->has_set = folium::dict_get(d, "CIDSet", &v) || folium::dict_get(d, "CharSet", &v);
        return true;
    }
    return false;
}

}  // namespace

int pdfa_keep_build(const folium_doc *doc, const pdfa_claim &claim, pdfa_keep *keep) {
    *keep = pdfa_keep{};
    keep->part = claim.part;
    nums stored{};
    nums simple_tt{};  // descriptors named by simple TrueType fonts
    nums cid{};        // descriptors named by CIDFonts
    nums allowed{};    // programs part 1 lets the subsetter cut
    nums whole{};      // programs part 1 keeps whole
    nums with_set{};   // programs whose descriptor has a /CIDSet or /CharSet
    mem::scope_exit free_all([&] {
        free(stored.v);
        free(simple_tt.v);
        free(cid.v);
        free(allowed.v);
        free(whole.v);
        free(with_set.v);
    });
    nums_add(&stored, claim.metadata);
    const int32_t n = doc->objs.count;
    // First the fonts' names for their descriptors and every metadata stream: ISO 19005-1
    // §6.7.2 forbids /Filter on any metadata stream, and later parts keep what the input had.
    for (int32_t i = 0; i < n; ++i) {
        const folium_obj *rec = &doc->objs.items[i];
        folium::value_ref d{};
        if (!folium::obj_value(doc, rec, &d)) continue;
        if (rec->has_stream && is_name(&d, "Type", "Metadata")) nums_add(&stored, rec->num);
        nums_add(&stored, ref_of(&d, "Metadata"));
        if (is_name(&d, "Subtype", "TrueType")) nums_add(&simple_tt, ref_of(&d, "FontDescriptor"));
        if (is_name(&d, "Subtype", "CIDFontType0") || is_name(&d, "Subtype", "CIDFontType2"))
            nums_add(&cid, ref_of(&d, "FontDescriptor"));
    }
    nums_settle(&simple_tt);
    nums_settle(&cid);
    for (int32_t i = 0; i < n; ++i) {
        const folium_obj *rec = &doc->objs.items[i];
        folium::value_ref d{};
        if (!folium::obj_value(doc, rec, &d)) continue;
        descriptor ds{};
        bool found = read_descriptor(&d, rec->num, &ds);
        bool direct = false;
        folium::value_ref fd{};
        if (!found && folium::dict_get(&d, "FontDescriptor", &fd) &&
            folium::value_ref_num(&fd) < 0) {
            found = read_descriptor(&fd, rec->num, &ds);
            direct = found;
        }
        if (!found) continue;
        // ISO 19005-2 §6.2.11.4.2 (and part 3): a /CIDSet or /CharSet present must name every
        // glyph of the program, which a subset would no longer have.
        if (ds.has_set) nums_add(&with_set, ds.program);
        // ISO 19005-1 §6.3.5: every Type 1 and CIDFont subset needs a /CharSet or /CIDSet, which
        // the subsetter does not write; only simple TrueType programs may be cut.
        const bool simple = direct ? is_name(&d, "Subtype", "TrueType")
                                   : nums_has(simple_tt.v, simple_tt.count, ds.num) &&
                                         !nums_has(cid.v, cid.count, ds.num);
        if (ds.truetype && !ds.has_set && simple)
            nums_add(&allowed, ds.program);
        else
            nums_add(&whole, ds.program);
    }
    nums_settle(&stored);
    nums_settle(&whole);
    nums_settle(&allowed);
    nums_settle(&with_set);
    if (stored.failed || simple_tt.failed || cid.failed || allowed.failed || whole.failed ||
        with_set.failed)
        return -1;
    // A program named by two descriptors may be cut only if no descriptor forbids it.
    int32_t kept = 0;
    for (int32_t k = 0; k < allowed.count; ++k)
        if (!nums_has(whole.v, whole.count, allowed.v[k])) allowed.v[kept++] = allowed.v[k];
    allowed.count = kept;
    keep->stored = stored.v;
    keep->stored_count = stored.count;
    stored.v = nullptr;
    nums *fonts = claim.part == 1 ? &allowed : &with_set;
    keep->fonts = fonts->v;
    keep->font_count = fonts->count;
    fonts->v = nullptr;
    return 0;
}

void pdfa_keep_free(pdfa_keep *keep) {
    free(keep->stored);
    free(keep->fonts);
    *keep = pdfa_keep{};
}

bool pdfa_keeps_stored(const pdfa_keep *keep, int64_t num) {
    return nums_has(keep->stored, keep->stored_count, num);
}

bool pdfa_may_subset(const pdfa_keep *keep, int64_t num) {
    const bool listed = nums_has(keep->fonts, keep->font_count, num);
    return keep->part == 1 ? listed : !listed;
}

}  // namespace varnel
